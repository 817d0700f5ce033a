/*
 * Turns the JSON description of the SDK's records into a Binding for one platform. load reads the
 * file and hands its text to parse, which checks the document's shape, picks the platform's
 * section, takes the basic sizes and then goes through the records with a Reader. Selecting a
 * record sets the state that the following field calls check against, so the order of those calls
 * matters. Bad or missing JSON values end in a BindingError instead of a partly filled result.
 */
#include "teamtalk/sdk/binding.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace velmora::teamtalk::sdk {

namespace {

using Json = nlohmann::json;

// Keeps references to the platform's JSON and to the binding being filled, so both must outlive
// it. The character, string and pointer sizes must be in the binding before field is called,
// because widths are computed from them.
class Reader {
public:
    Reader(const Json& platform, const Binding& binding, std::string origin)
        : platform_(platform), binding_(binding), origin_(std::move(origin)) {}

    // Reads one record's type and size and starts checking its fields against that size.
    void record(const char* name, RecordLayout& layout) {
        // A missing key read through at() throws a JSON exception, which parse turns into a
        // BindingError.
        const auto& records = platform_.at("records");
        if (!records.contains(name)) fail("o registro " + std::string(name) + " não está descrito");
        // Points into the parsed document, and is null until the first call of record; field
        // relies on it.
        current_ = &records.at(name);
        layout.name = name;
        layout.type = current_->at("type").get<int>();
        layout.size = current_->at("size").get<std::size_t>();
        size_ = layout.size;
        record_ = name;
    }

    enum class Kind { int32, int64, text, pointer };

    // Returns the field's offset in the current record once its full width is known to fit. With
    // 512 characters of 2 bytes, a text field is 1024 bytes wide, so at offset 8 it needs a record
    // of at least 1032 bytes.
    std::size_t field(const char* name, Kind kind) {
        const auto& fields = current_->at("fields");
        if (!fields.contains(name)) fail("o campo " + record_ + "." + name + " não está descrito");
        const auto offset = fields.at(name).get<std::size_t>();
        // The width for int32, which the tests below replace for the other kinds.
        std::size_t width = 4;
        if (kind == Kind::int64) width = 8;
        if (kind == Kind::text) width = binding_.string_length * binding_.char_size;
        if (kind == Kind::pointer) width = binding_.pointer_size;
        // A field may end exactly at the record's end.
        if (offset + width > size_) fail("o campo " + record_ + "." + name + " passa do fim do registro");
        return offset;
    }

    // BindingError is not a JSON exception, so it passes through the catch in parse with its text
    // unchanged.
    [[noreturn]] void fail(const std::string& why) const {
        throw BindingError("A vinculação do SDK TeamTalk em " + origin_ + " é inválida: " + why + ".");
    }

private:
    const Json& platform_;
    const Binding& binding_;
    std::string origin_;
    const Json* current_ = nullptr;
    std::size_t size_ = 0;
    std::string record_;
};

}  // namespace

std::string path_text(const std::filesystem::path& path) {
    // u8string yields char8_t, which std::string does not accept directly; the bytes are copied
    // one by one.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

Binding Binding::load(const std::filesystem::path& file, const std::string& system, const std::string& architecture) {
    // Binary mode hands the parser the bytes as they are stored, without line-end translation.
    std::ifstream in(file, std::ios::binary);
    if (!in) throw BindingError("Não foi possível ler a vinculação do SDK TeamTalk em " + path_text(file) + ".");
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str(), system, architecture, file);
}

Binding Binding::parse(const std::string& text, const std::string& system, const std::string& architecture,
                       const std::filesystem::path& origin) {
    Binding binding;
    binding.path = origin;
    // Forms the key looked up under "platforms", such as "linux/x86_64".
    binding.platform = system + "/" + architecture;
    const std::string where = origin.empty() ? std::string("(texto)") : path_text(origin);
    // The false argument makes a syntax error return a discarded value instead of throwing, so it
    // shares the message below with a document of the wrong shape.
    Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("platforms")) {
        throw BindingError("A vinculação do SDK TeamTalk em " + where + " não é um documento JSON válido.");
    }
    const auto& platforms = doc.at("platforms");
    if (!platforms.is_object() || !platforms.contains(binding.platform)) {
        throw BindingError("A vinculação do SDK TeamTalk em " + where + " não descreve a plataforma " +
                           binding.platform + ".");
    }
    // From here on a missing key or a value of the wrong type throws inside the JSON library; the
    // catch adds the origin to its message.
    try {
        // The version is optional, unlike the sizes read with at().
        binding.sdk_version = doc.value("sdk_version", "");
        const auto& platform = platforms.at(binding.platform);
        binding.char_size = platform.at("ttchar_size").get<std::size_t>();
        binding.string_length = platform.at("string_length").get<std::size_t>();
        binding.pointer_size = platform.at("pointer_size").get<std::size_t>();
        Reader read(platform, binding, where);
        // RecordCodec has one path for 1-byte and one for 2-byte characters, so other sizes are
        // refused here.
        if (binding.char_size != 1 && binding.char_size != 2) read.fail("ttchar_size deve ser 1 ou 2");
        // Two is the least that holds a character and its terminator.
        if (binding.string_length < 2) read.fail("string_length é pequeno demais");
        using K = Reader::Kind;

        auto& m = binding.message;
        read.record("TTMessage", m);
        m.client_event = read.field("nClientEvent", K::int32);
        m.source = read.field("nSource", K::int32);
        m.tt_type = read.field("ttType", K::int32);
        m.active = read.field("bActive", K::int32);
        // Only the first four bytes of the payload are checked here; whether whole records fit
        // after this offset is tested once their sizes are known.
        m.payload = read.field("payload", K::int32);

        auto& u = binding.user;
        read.record("User", u);
        u.user_id = read.field("nUserID", K::int32);
        u.username = read.field("szUsername", K::text);
        u.user_type = read.field("uUserType", K::int32);
        u.channel_id = read.field("nChannelID", K::int32);
        u.nickname = read.field("szNickname", K::text);
        u.user_state = read.field("uUserState", K::int32);

        auto& c = binding.channel;
        read.record("Channel", c);
        c.parent_id = read.field("nParentID", K::int32);
        c.channel_id = read.field("nChannelID", K::int32);
        c.name = read.field("szName", K::text);
        c.password = read.field("bPassword", K::int32);
        // An int64 field reserves eight bytes, matching the read_i64 used to decode it.
        c.disk_quota = read.field("nDiskQuota", K::int64);

        auto& t = binding.text_message;
        read.record("TextMessage", t);
        t.msg_type = read.field("nMsgType", K::int32);
        t.from_user_id = read.field("nFromUserID", K::int32);
        t.from_username = read.field("szFromUsername", K::text);
        t.to_user_id = read.field("nToUserID", K::int32);
        t.channel_id = read.field("nChannelID", K::int32);
        t.message = read.field("szMessage", K::text);
        t.more = read.field("bMore", K::int32);

        auto& f = binding.remote_file;
        read.record("RemoteFile", f);
        f.channel_id = read.field("nChannelID", K::int32);
        f.file_id = read.field("nFileID", K::int32);
        f.file_name = read.field("szFileName", K::text);
        f.file_size = read.field("nFileSize", K::int64);
        f.username = read.field("szUsername", K::text);
        f.upload_time = read.field("szUploadTime", K::text);

        auto& a = binding.audio_block;
        read.record("AudioBlock", a);
        a.stream_id = read.field("nStreamID", K::int32);
        a.sample_rate = read.field("nSampleRate", K::int32);
        a.channels = read.field("nChannels", K::int32);
        // Checked with the platform's pointer size, the same value that decides how
        // encode_audio_block stores the address.
        a.raw_audio = read.field("lpRawAudio", K::pointer);
        a.samples = read.field("nSamples", K::int32);
        a.sample_index = read.field("uSampleIndex", K::int32);
        a.stream_types = read.field("uStreamTypes", K::int32);

        auto& s = binding.server_properties;
        read.record("ServerProperties", s);
        s.server_name = read.field("szServerName", K::text);

        auto& e = binding.client_error;
        read.record("ClientErrorMsg", e);
        e.error_no = read.field("nErrorNo", K::int32);
        e.error_msg = read.field("szErrorMsg", K::text);

        // Every payload must fit the message's union.
        for (const RecordLayout* record : std::initializer_list<const RecordLayout*>{
                 &binding.user, &binding.channel, &binding.text_message, &binding.remote_file, &binding.client_error}) {
            // A payload offset of 16 and a record of 100 bytes need a message of at least 116. The
            // list holds the five records that decode_message can take from a message; audio
            // blocks and server properties are not among them.
            if (m.payload + record->size > m.size) {
                read.fail("o registro " + record->name + " não cabe na mensagem");
            }
        }
    } catch (const Json::exception& error) {
        throw BindingError("A vinculação do SDK TeamTalk em " + where + " é inválida: " + error.what());
    }
    return binding;
}

// The pointers lead into this object, so they are valid only as long as it lives.
std::vector<const RecordLayout*> Binding::records() const {
    return {&message, &user, &channel, &text_message, &remote_file, &audio_block, &server_properties, &client_error};
}

}  // namespace velmora::teamtalk::sdk
