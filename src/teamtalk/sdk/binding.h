#pragma once

// The binding file (TeamTalk5.json): the vendor library's record layouts per system and architecture,
// which the adapter reads and writes by offset. Nothing here knows the vendor's headers.

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::teamtalk::sdk {

// A binding that cannot be read or does not describe this platform; the text is for the user.
class BindingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A path as UTF-8 text, for messages (whatever the system's own path encoding).
std::string path_text(const std::filesystem::path& path);

struct RecordLayout {
    std::string name;  // the vendor's record name, for messages
    int type = 0;      // the vendor's type number (TT_DBG_SIZEOF and TTMessage.ttType)
    std::size_t size = 0;
};

struct MessageLayout : RecordLayout {
    std::size_t client_event = 0, source = 0, tt_type = 0, active = 0, payload = 0;
};
struct UserLayout : RecordLayout {
    std::size_t user_id = 0, username = 0, user_type = 0, channel_id = 0, nickname = 0, user_state = 0;
};
struct ChannelLayout : RecordLayout {
    std::size_t parent_id = 0, channel_id = 0, name = 0, password = 0, disk_quota = 0;
};
struct TextMessageLayout : RecordLayout {
    std::size_t msg_type = 0, from_user_id = 0, from_username = 0, to_user_id = 0, channel_id = 0, message = 0,
                more = 0;
};
struct RemoteFileLayout : RecordLayout {
    std::size_t channel_id = 0, file_id = 0, file_name = 0, file_size = 0, username = 0, upload_time = 0;
};
struct AudioBlockLayout : RecordLayout {
    std::size_t stream_id = 0, sample_rate = 0, channels = 0, raw_audio = 0, samples = 0, sample_index = 0,
                stream_types = 0;
};
struct ServerPropertiesLayout : RecordLayout {
    std::size_t server_name = 0;
};
struct ClientErrorLayout : RecordLayout {
    std::size_t error_no = 0, error_msg = 0;
};

struct Binding {
    std::filesystem::path path;
    std::string platform;     // "linux/x86_64"
    std::string sdk_version;  // the SDK version the layouts were measured with
    std::size_t char_size = 1;       // bytes of one TTCHAR: 1 (UTF-8) or 2 (UTF-16)
    std::size_t string_length = 512;  // TTCHARs of a string field, terminator included
    std::size_t pointer_size = sizeof(void*);
    MessageLayout message;
    UserLayout user;
    ChannelLayout channel;
    TextMessageLayout text_message;
    RemoteFileLayout remote_file;
    AudioBlockLayout audio_block;
    ServerPropertiesLayout server_properties;
    ClientErrorLayout client_error;

    // Reads the layouts of `system`/`architecture` from the file; throws BindingError. Every field is
    // checked to lie inside its record.
    static Binding load(const std::filesystem::path& file, const std::string& system, const std::string& architecture);
    static Binding parse(const std::string& text, const std::string& system, const std::string& architecture,
                         const std::filesystem::path& origin = {});

    // The record layouts, for size checks.
    std::vector<const RecordLayout*> records() const;
};

}  // namespace velmora::teamtalk::sdk
