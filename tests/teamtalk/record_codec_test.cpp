// The binding file and the record codec on their own, including the Windows layouts (UTF-16 text), which
// this machine cannot load a library for.

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "teamtalk/sdk/binding.h"
#include "teamtalk/sdk/record_codec.h"

namespace {

using namespace velmora::teamtalk::sdk;

// Checks the TeamTalk binding file and the record codec on plain byte buffers, so Windows layouts
// can be tested without a Windows library. The shipped JSON text is read once, kept in a function
// static and shared; a test that needs a broken binding parses its own copy and alters that. Codec
// tests take their buffer sizes and field offsets from the parsed binding, write a record, then
// read it back through the codec or directly at the offsets.
const std::string& shipped_binding() {
    static const std::string text =
        velmora::testing::read_file(std::filesystem::path(VELMORA_SOURCE_DIR) / "vendor" / "TeamTalk5.json");
    return text;
}

// Gives the text of the BindingError, or an empty string when parsing succeeds, so comparing the
// result with a message also fails if a bad binding is accepted. Another exception type is not
// caught and fails the test.
std::string binding_error(const std::string& text, const std::string& system, const std::string& architecture) {
    try {
        Binding::parse(text, system, architecture, "TeamTalk5.json");
    } catch (const BindingError& error) {
        return error.what();
    }
    return {};
}

TEST(Binding, shipped_file_describes_every_platform_we_ship) {
    for (const auto& [system, architecture, char_size] :
         std::vector<std::tuple<std::string, std::string, std::size_t>>{
             {"linux", "x86_64", 1}, {"linux", "arm64", 1}, {"windows", "x86_64", 2}, {"windows", "x86", 2}}) {
        SCOPED_TRACE(system + "/" + architecture);
        const Binding binding = Binding::parse(shipped_binding(), system, architecture);
        // Text fields hold UTF-8 bytes on Linux and two-byte UTF-16 units on Windows, so this
        // number scales the size of every string field.
        EXPECT_EQ(binding.char_size, char_size);
        EXPECT_EQ(binding.sdk_version, "5.23.0.5202");
        for (const RecordLayout* record : binding.records()) EXPECT_GT(record->size, 0u) << record->name;
    }
}

TEST(Binding, refuses_unknown_platforms_and_fields_outside_their_record) {
    EXPECT_EQ(binding_error(shipped_binding(), "freebsd", "x86_64"),
              "A vinculação do SDK TeamTalk em TeamTalk5.json não descreve a plataforma freebsd/x86_64.");
    EXPECT_EQ(binding_error("{ não é json", "linux", "x86_64"),
              "A vinculação do SDK TeamTalk em TeamTalk5.json não é um documento JSON válido.");

    auto doc = nlohmann::json::parse(shipped_binding());
    // The Linux User record is 3176 bytes and a text field takes 512, so a nickname at 3000 would
    // end at 3512, past the record.
    doc["platforms"]["linux/x86_64"]["records"]["User"]["fields"]["szNickname"] = 3000;
    EXPECT_EQ(binding_error(doc.dump(), "linux", "x86_64"),
              "A vinculação do SDK TeamTalk em TeamTalk5.json é inválida: o campo User.szNickname passa do fim do "
              "registro.");
    // Starts again from the intact text; otherwise the nickname offset above would still be wrong
    // and could be the error reported.
    doc = nlohmann::json::parse(shipped_binding());
    doc["platforms"]["linux/x86_64"]["records"].erase("RemoteFile");
    EXPECT_NE(binding_error(doc.dump(), "linux", "x86_64").find("RemoteFile não está descrito"), std::string::npos);
}

TEST(Binding, load_reads_the_file_and_names_a_missing_one) {
    velmora::testing::TempDir dir;
    velmora::testing::write_file(dir / "TeamTalk5.json", shipped_binding());
    EXPECT_EQ(Binding::load(dir / "TeamTalk5.json", "linux", "x86_64").user.size, 3176u);
    // A missing file raises the same exception type as bad content, so a caller needs a single
    // catch for both.
    EXPECT_THROW(Binding::load(dir / "ausente.json", "linux", "x86_64"), BindingError);
}

// The parameter is the system name. The architecture stays x86_64, so pointers in the records have
// the width of those on a 64-bit test machine.
class CodecTest : public ::testing::TestWithParam<std::string> {
protected:
    RecordCodec codec{Binding::parse(shipped_binding(), GetParam(), "x86_64")};
};

TEST_P(CodecTest, text_message_round_trips_through_the_record) {
    const auto& layout = codec.binding().text_message;
    RecordBuffer record(layout.size);
    // The text mixes characters of one, two, three and four UTF-8 bytes; the last becomes a
    // surrogate pair in the Windows layout.
    const TextMessage sent{TextMsgType::channel, 12, "ana", 0, 34, "Canção “nova” 🎵", true};
    codec.encode_text_message(sent, record.data());
    const TextMessage back = codec.decode_text_message(record.data());
    EXPECT_EQ(back.type, sent.type);
    EXPECT_EQ(back.from_user_id, 12);
    EXPECT_EQ(back.from_username, "ana");
    EXPECT_EQ(back.channel_id, 34);
    EXPECT_EQ(back.message, sent.message);
    EXPECT_TRUE(back.more);
}

TEST_P(CodecTest, long_text_is_cut_to_the_field_without_splitting_a_character) {
    // 510 ASCII characters then one that needs two units (UTF-8 bytes, or a UTF-16 pair): only the ASCII
    // part fits the field's 511 units.
    const std::string wide_char = GetParam() == "linux" ? "ã" : "🎵";
    const std::string text = std::string(510, 'a') + wide_char + "fim";
    RecordBuffer record(codec.binding().text_message.size);
    codec.encode_text_message({TextMsgType::user, 1, "", 2, 0, text, false}, record.data());
    // One unit stays unused. The "f" of "fim" would fit there, so this also shows that the text
    // ends at the cut instead of skipping the wide character and going on.
    EXPECT_EQ(codec.decode_text_message(record.data()).message, std::string(510, 'a'));

    // A field without terminator (a faulty library) still reads at most the field.
    RecordBuffer full(codec.binding().text_message.size);
    std::memset(full.data() + codec.binding().text_message.message, 'x',
                codec.binding().string_length * codec.binding().char_size);
    // On Windows each pair of 'x' bytes reads as the unit 0x7878, which takes three bytes in
    // UTF-8; hence the factor 3. On Linux the result is at most one byte per unit.
    EXPECT_LE(codec.decode_text_message(full.data()).message.size(), 3 * codec.binding().string_length);
}

TEST_P(CodecTest, message_payload_follows_its_type_number) {
    const auto& m = codec.binding().message;
    const auto& f = codec.binding().remote_file;
    RecordBuffer record(m.size);
    write_i32(record.data(), m.client_event, static_cast<int>(ClientEvent::cmd_file_new));
    // The type number selects the payload alternative. With a wrong choice the std::get below
    // throws and the test fails.
    write_i32(record.data(), m.tt_type, f.type);
    std::byte* payload = record.data() + m.payload;
    write_i32(payload, f.file_id, 99);
    // Needs more than 32 bits: cut to the low 32 it would come back as 1,705,032,704.
    const std::int64_t size = 6'000'000'000;
    std::memcpy(payload + f.file_size, &size, sizeof size);
    codec.write_text(payload + f.file_name, "Ação.mp3");
    const Message message = codec.decode_message(record.data());
    EXPECT_EQ(message.event, ClientEvent::cmd_file_new);
    const auto file = std::get<RemoteFile>(message.payload);
    EXPECT_EQ(file.file_id, 99);
    EXPECT_EQ(file.file_size, size);
    EXPECT_EQ(file.file_name, "Ação.mp3");
}

TEST_P(CodecTest, audio_block_fields_land_at_their_offsets) {
    const auto& a = codec.binding().audio_block;
    RecordBuffer record(a.size);
    // Four samples stand behind a block that claims 960 per channel, so the encoder may store the
    // address but must not read through it.
    std::int16_t samples[4] = {};
    codec.encode_audio_block({5, 48000, 2, samples, 960, 1920, STREAMTYPE_VOICE}, record.data());
    EXPECT_EQ(read_i32(record.data(), a.stream_id), 5);
    EXPECT_EQ(read_i32(record.data(), a.samples), 960);
    EXPECT_EQ(read_i32(record.data(), a.sample_index), 1920);
    EXPECT_EQ(read_i32(record.data(), a.stream_types), 1);
    const void* pointer = nullptr;
    std::memcpy(&pointer, record.data() + a.raw_audio, sizeof pointer);
    EXPECT_EQ(pointer, samples);
}

TEST_P(CodecTest, state_change_carries_the_voice_bit_after_the_status_text) {
    const auto& m = codec.binding().message;
    const auto& u = codec.binding().user;
    // After szStatusMsg, which ends one string field after nStatusMode (4 bytes after szNickname's end).
    const std::size_t field = codec.binding().string_length * codec.binding().char_size;
    // On Linux 1052 + 512 + 4 + 512 = 2080; on Windows, with fields twice as wide, 2076 + 1024 + 4
    // + 1024 = 4128.
    EXPECT_EQ(u.user_state, u.nickname + field + 4 + field);
    EXPECT_EQ(u.user_state, GetParam() == "linux" ? 2080u : 4128u);
    // Voice is bit 0x1 alone: 0x2 must not count as talking, and 0x3 must, so the state has to be
    // masked and not compared whole.
    for (const auto& [bits, voice] : std::vector<std::pair<std::uint32_t, bool>>{{0x0, false}, {0x1, true}, {0x2, false}, {0x3, true}}) {
        SCOPED_TRACE(bits);
        RecordBuffer record(m.size);
        write_i32(record.data(), m.client_event, static_cast<int>(ClientEvent::user_statechange));
        write_i32(record.data(), m.tt_type, u.type);
        std::byte* payload = record.data() + m.payload;
        write_i32(payload, u.user_id, 7);
        codec.write_text(payload + u.nickname, "Bruna");
        // A status text that fills its whole field, right up to the state.
        std::memset(payload + u.user_state - field, 'x', field);
        write_i32(payload, u.user_state, static_cast<std::int32_t>(bits));
        const Message message = codec.decode_message(record.data());
        EXPECT_EQ(static_cast<int>(message.event), 500);
        const auto user = std::get<User>(message.payload);
        EXPECT_EQ(user.id, 7);
        EXPECT_EQ(user.nickname, "Bruna");
        EXPECT_EQ(user.state, bits);
        EXPECT_EQ((user.state & USERSTATE_VOICE) != 0, voice);
    }
}

// Runs each CodecTest once per layout. The tests compare these exact strings to pick their
// expected values.
INSTANTIATE_TEST_SUITE_P(Platforms, CodecTest, ::testing::Values("linux", "windows"));

TEST(Utf16, converts_both_ways_and_replaces_lone_surrogates) {
    // U+1F3B5 less 0x10000 is 0xF3B5; its upper ten bits, 0x3C, give 0xD83C and its lower ten,
    // 0x3B5, give 0xDFB5.
    EXPECT_EQ(utf8_to_utf16("aé🎵"), (std::u16string{u'a', u'é', 0xD83C, 0xDFB5}));
    EXPECT_EQ(utf16_to_utf8(u"aé\U0001F3B5"), "aé🎵");
    // The high surrogate has no partner, so it alone is replaced; the "b" after it must survive.
    EXPECT_EQ(utf16_to_utf8(std::u16string{u'a', 0xD83C, u'b'}), "a\uFFFDb");
    // Three units would end between the two halves of the pair, so the prefix gives up one unit
    // and stops at two.
    EXPECT_EQ(utf16_prefix(u"ab\U0001F3B5", 3), u"ab");
}

}  // namespace
