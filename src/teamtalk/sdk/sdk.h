#pragma once

// Our own narrow view of the TeamTalk 5 client library: plain records and two interfaces. The vendor's
// types never leave the library adapter; the local server stand-in implements the same interfaces.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmora::teamtalk::sdk {

enum class ClientEvent : int {
    none = 0,
    con_success = 10,
    con_crypt_error = 15,
    con_failed = 20,
    con_lost = 30,
    cmd_processing = 200,
    cmd_error = 210,
    cmd_success = 220,
    cmd_myself_loggedin = 230,
    cmd_myself_loggedout = 240,
    cmd_myself_kicked = 250,
    cmd_user_loggedin = 260,
    cmd_user_loggedout = 270,
    cmd_user_update = 280,
    cmd_user_joined = 290,
    cmd_user_left = 300,
    cmd_user_textmsg = 310,
    cmd_channel_new = 320,
    cmd_channel_update = 330,
    cmd_channel_remove = 340,
    cmd_file_new = 370,
    cmd_file_remove = 380,
    // A user's state (`User::state`) changed. Only while a sound output device is initialised. The number
    // comes from the library's public API documentation; not yet measured against the library itself.
    user_statechange = 500,
};

enum class TextMsgType : int { none = 0, user = 1, channel = 2, broadcast = 3, custom = 4 };

inline constexpr std::uint32_t STREAMTYPE_VOICE = 1;
// `User::state` bit: the user's voice is heard (USERSTATE_VOICE).
inline constexpr std::uint32_t USERSTATE_VOICE = 0x1;
// The library's virtual sound device: no sound hardware, yet the library receives and decodes what others
// say and reports their voice states (TT_SOUNDDEVICE_ID_TEAMTALK_VIRTUAL, from the public API
// documentation; not yet measured against the library itself).
inline constexpr int SOUND_DEVICE_VIRTUAL = 1978;
inline constexpr int STATUS_MALE = 0;
inline constexpr int STATUS_FEMALE = 256;
inline constexpr int STATUS_NEUTRAL = 4096;
// Bytes of UTF-8 a text field holds (512 characters with the terminator).
inline constexpr std::size_t TEXT_FIELD_BYTES = 511;

// Server error numbers the program reacts to.
namespace errors {
inline constexpr int WRONG_CHANNEL_PASSWORD = 2001;
inline constexpr int INVALID_ACCOUNT = 2002;
inline constexpr int NOT_AUTHORIZED = 2006;
inline constexpr int DISK_QUOTA_EXCEEDED = 2008;
inline constexpr int COMMAND_FLOOD = 2014;
inline constexpr int ALREADY_LOGGED_IN = 3001;
inline constexpr int ALREADY_IN_CHANNEL = 3003;
inline constexpr int CHANNEL_NOT_FOUND = 3005;
inline constexpr int USER_NOT_FOUND = 3006;
inline constexpr int FILE_ALREADY_EXISTS = 3012;
}  // namespace errors

struct User {
    int id = 0;
    std::string username;
    std::uint32_t user_type = 0;
    int channel_id = 0;
    std::string nickname;
    std::uint32_t state = 0;  // USERSTATE_* bits, as this client hears the user
};

struct Channel {
    int parent_id = 0;
    int channel_id = 0;
    std::string name;
    bool has_password = false;  // the channel asks for a password to join
    std::int64_t disk_quota = 0;
};

struct TextMessage {
    TextMsgType type = TextMsgType::none;
    int from_user_id = 0;
    std::string from_username;
    int to_user_id = 0;
    int channel_id = 0;
    std::string message;
    bool more = false;
};

struct RemoteFile {
    int channel_id = 0;
    int file_id = 0;
    std::string file_name;
    std::int64_t file_size = 0;
    std::string username;
    std::string upload_time;  // "YYYY/MM/DD HH:MM"
};

struct ClientErrorMsg {
    int error_no = 0;
    std::string message;
};

struct ServerProperties {
    std::string server_name;
};

struct AudioBlock {
    int stream_id = 0;
    int sample_rate = 0;
    int channels = 0;
    const void* raw_audio = nullptr;  // interleaved signed 16-bit samples
    int samples = 0;                  // sample frames per channel
    std::uint32_t sample_index = 0;
    std::uint32_t stream_types = STREAMTYPE_VOICE;
};

struct Message {
    ClientEvent event = ClientEvent::none;
    int source = 0;  // the command id for command events
    bool active = false;  // CMD_PROCESSING: true when the command starts, false when it has finished
    std::variant<std::monostate, User, Channel, TextMessage, RemoteFile, ClientErrorMsg> payload;
};

// One client instance. Its calls may come from several threads at once (the session's loop, the audio
// thread, a query for the current channel); an implementation serialises what it must itself, as the
// vendor's library does. No call may overlap or follow `close`: the session keeps to that.
class Instance {
public:
    virtual ~Instance() = default;

    virtual bool connect(const std::string& host, int tcp_port, int udp_port, int local_tcp_port,
                         int local_udp_port, bool encrypted) = 0;
    virtual bool disconnect() = 0;
    virtual bool close() = 0;
    // The next event, waiting at most `wait_ms` (negative waits forever); nothing when the wait ran out.
    virtual std::optional<Message> get_message(int wait_ms) = 0;

    // Commands answer their command id, or -1 when nothing was sent.
    virtual int do_login(const std::string& nickname, const std::string& username, const std::string& password,
                         const std::string& client_name) = 0;
    virtual int do_change_status(int status_mode, const std::string& status_message) = 0;
    virtual int do_change_nickname(const std::string& nickname) = 0;
    virtual int do_join_channel_by_id(int channel_id, const std::string& password) = 0;
    virtual int do_text_message(const TextMessage& message) = 0;
    virtual int do_send_file(int channel_id, const std::string& local_path) = 0;
    virtual int do_delete_file(int channel_id, int file_id) = 0;

    virtual int my_user_id() = 0;
    virtual int my_channel_id() = 0;
    virtual int channel_id_from_path(const std::string& path) = 0;
    virtual std::optional<std::string> channel_path(int channel_id) = 0;
    virtual std::optional<User> user(int user_id) = 0;
    virtual std::optional<Channel> channel(int channel_id) = 0;
    virtual std::optional<std::vector<Channel>> server_channels() = 0;
    virtual std::optional<ServerProperties> server_properties() = 0;
    virtual std::optional<std::vector<RemoteFile>> channel_files(int channel_id) = 0;

    // Nullptr ends the current stream.
    virtual bool insert_audio_block(const AudioBlock* block) = 0;
    virtual bool enable_voice_transmission(bool enable) = 0;

    // The sound output device (`SOUND_DEVICE_VIRTUAL` on a machine without sound): while one is
    // initialised, other users' voice states arrive as `user_statechange`, and the library decodes what
    // they say. False when it could not be initialised (or closed), or the library lacks the functions.
    virtual bool init_sound_output_device(int device_id) = 0;
    virtual bool close_sound_output_device() = 0;
};

// A loaded client library.
class Library {
public:
    virtual ~Library() = default;
    virtual std::string version() = 0;
    virtual std::unique_ptr<Instance> create_instance() = 0;
    // Whether its instances can initialise a sound output device (a library may lack the functions).
    virtual bool has_sound_output() = 0;
};

}  // namespace velmora::teamtalk::sdk
