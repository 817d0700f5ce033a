#pragma once

// An in-process TeamTalk 5 server for tests and local runs.
//
// A `LocalServer` lives in the process under a host and TCP port (several may exist at once); clients
// reach it through `LocalLibrary` (local_library.h), which implements `sdk::Library`/`sdk::Instance`
// exactly as the vendor's client library behaves against a real server:
//
// - `connect` starts an attempt and answers true; CON_SUCCESS follows as an event. An unknown or
//   unreachable host/port answers CON_FAILED, an encrypted client against a plain server CON_CRYPT_ERROR,
//   a plain client against an encrypted server nothing at all. After CON_FAILED or CON_LOST, `connect` on
//   the same instance answers false until `disconnect`. The user id is assigned on connection.
// - Every command answers its id (1, 2, 3 … per instance, 16 bits, wrapping to 1) or -1 when the instance
//   has no live connection. Its events: CMD_PROCESSING (active), the result events, CMD_SUCCESS or
//   CMD_ERROR, CMD_PROCESSING (not active); all four carry the command id as `source`. Other events carry 0.
// - Login answers MYSELF_LOGGEDIN, then CHANNEL_NEW for every channel (root first), USER_LOGGEDIN and
//   USER_JOINED for the users already there. Others see USER_LOGGEDIN / USER_JOINED / USER_LEFT /
//   USER_LOGGEDOUT / USER_UPDATE; channel changes arrive as CHANNEL_NEW / CHANNEL_UPDATE / CHANNEL_REMOVE.
// - Channel text goes to everyone in the channel, the sender included; a received private text carries
//   `to_user_id` 0. Files go to the channel's file area (names unique per channel, quota in bytes, a quota
//   of 0 stores nothing); FILE_NEW / FILE_REMOVE reach the users in that channel.
// - Error numbers: 2001 wrong channel password, 2002 invalid account, 2006 not authorized (join to an
//   unknown channel id, channel text while in no channel or to another channel, an upload into a channel
//   the user is not in, deleting another user's file; administrators, user type 2, may do the last three),
//   2008 quota exceeded or 0, 2014 flood (see `set_flood_rule`), 3000 not logged in, 3001 already logged
//   in, 3003 already in channel, 3005 channel not found (file commands), 3006 user not found, 3011 file not
//   found, 3012 file already exists. (3000 and 3011 are the stand-in's numbers for cases the measurements of the
//   real server do not cover; the program does not rely on them.)
// - Audio: each client has a queue of 3 s that drains as time passes. Blocks are accepted only while the
//   client is in a channel with voice transmission off; a block that would overflow the queue is refused
//   (offer it again later). The format is fixed per stream id; a null block ends the stream. Switching voice
//   transmission on is refused (false, nothing changes) while an inserted stream is active, that is from
//   its first accepted block until its end.
// - Voice states: a client with a sound output device (`set_sound_output`, the library's virtual device)
//   receives USER_STATECHANGE for the other users of its channel: the voice bit on when a user's first
//   block is accepted, off half a second (`VOICE_OFF_DELAY`) after that user's queued audio has played.
//   The off events are due at a time, with no thread of the server's own: they are pushed by
//   `settle_voice`, which every client instance calls while it waits for its events, and before every block.
//   A user who leaves the channel, or a listener who closes its device, ends its states without an event.
//   A client without a sound output device receives none.
//
// Set-up is what a server's administrator configures: accounts, channels with passwords and quotas, the
// server's name and its flood rule. The test control surface — acting as other users, breaking
// connections, moving time, recording and inspecting what the instances sent — is a separate class that
// extends this one (tests/support/local_teamtalk_driver.h); the server itself keeps no record of what was
// sent, it only reports each command and audio block to the hooks below.
//
// The test build of the vendor library (tests/teamtalk/shim) reaches these same servers, so a test can go
// through the real library adapter: `sdk::load_sdk(PlatformRuntime::detect_for("linux",
// VELMORA_TEST_SDK_ARCH, VELMORA_TEST_SDK_ROOT, VELMORA_TEST_SDK_ROOT))`.
//
// Locking: one mutex guards the whole server; client event queues have their own lock, always taken after
// the server's. Nothing here starts a thread: draining and flood windows are computed from the clock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "teamtalk/local/event_queue.h"
#include "teamtalk/sdk/sdk.h"

namespace velmora::teamtalk::local {

using Clock = std::chrono::steady_clock;

namespace errors {
inline constexpr int NOT_LOGGED_IN = 3000;
inline constexpr int FILE_NOT_FOUND = 3011;
}  // namespace errors

// A set-up or driver action the server refused; `code` is the error number a client would have received.
class LocalServerError : public std::runtime_error {
public:
    LocalServerError(int code, const std::string& message);
    int code() const { return code_; }

private:
    int code_;
};

struct LocalServerOptions {
    std::string host = "127.0.0.1";
    int tcp_port = 10333;
    std::string server_name = "Servidor local";
    bool encrypted = false;
    // Local runs: any user name and password log in as an ordinary user.
    bool open_accounts = false;
};

// One command an instance sent, as the server saw it (reported to `command_executed`).
struct CommandRecord {
    enum class Kind { login, change_status, change_nickname, join, text, send_file, delete_file };
    Kind kind = Kind::login;
    Clock::time_point time;
    int user_id = 0;
    std::string username;   // the sender's account (the one logging in for `login`)
    int command_id = 0;
    int error = 0;          // 0 when the command succeeded
    sdk::TextMessage text;  // `text`: as sent
    int status_mode = 0;    // `change_status`
    std::string value;      // status text, nickname, channel password, local path or file name
    int channel_id = 0;     // `join`, `send_file`, `delete_file`
    int file_id = 0;        // `delete_file`
};

// One audio block a client inserted, or the end of its stream (reported to `audio_inserted`).
struct AudioEntry {
    int user_id = 0;
    std::string username;
    bool end_of_stream = false;
    int stream_id = 0;
    int sample_rate = 0;
    int channels = 0;
    int samples = 0;
    std::uint32_t sample_index = 0;
    std::uint32_t stream_types = 0;
    std::vector<std::int16_t> pcm;  // interleaved, samples × channels
    Clock::time_point inserted_at;
    Clock::time_point plays_at;  // when the block leaves the queue's front (start of its playback)
};

class LocalServer : public std::enable_shared_from_this<LocalServer> {
public:
    struct Connection;  // one client (an instance's connection, or a user a driver acts as)

    // Creates a server and makes it reachable at options.host:options.tcp_port. Throws std::logic_error when
    // a live server already holds that address. The root channel (id 1, path "/") exists from the start,
    // with a disk quota of 0.
    static std::shared_ptr<LocalServer> start(LocalServerOptions options = {});
    // The live server at that address, if any.
    static std::shared_ptr<LocalServer> find(const std::string& host, int tcp_port);

    virtual ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    // Drops every client (CON_LOST) and frees the address.
    void shutdown();

    // ----- client side (used by LocalInstance) -----
    // Opens a connection and queues CON_SUCCESS (or CON_CRYPT_ERROR / CON_FAILED / nothing; see above).
    // Answers the connection, or nullptr when none was made.
    // `sound_output`: the client initialised a sound output device before it connected.
    std::shared_ptr<Connection> open_connection(const std::shared_ptr<EventQueue>& events, bool encrypted,
                                                bool sound_output = false);
    void close_connection(const std::shared_ptr<Connection>& connection);
    bool is_live(const std::shared_ptr<Connection>& connection) const;

    void login(Connection& c, int command_id, const std::string& nickname, const std::string& username,
               const std::string& password, const std::string& client_name);
    void change_status(Connection& c, int command_id, int status_mode, const std::string& status_message);
    void change_nickname(Connection& c, int command_id, const std::string& nickname);
    void join_channel(Connection& c, int command_id, int channel_id, const std::string& password);
    void text_message(Connection& c, int command_id, const sdk::TextMessage& message);
    void send_file(Connection& c, int command_id, int channel_id, const std::string& local_path,
                   std::int64_t size);
    void delete_file(Connection& c, int command_id, int channel_id, int file_id);

    int user_id_of(const Connection& c) const;
    int channel_of(const Connection& c) const;
    int channel_id_from_path(const Connection& c, const std::string& path) const;
    std::optional<std::string> channel_path(const Connection& c, int channel_id) const;
    std::optional<sdk::User> user(const Connection& c, int user_id) const;
    std::optional<sdk::Channel> channel(const Connection& c, int channel_id) const;
    std::optional<std::vector<sdk::Channel>> channels(const Connection& c) const;
    std::optional<sdk::ServerProperties> properties(const Connection& c) const;
    std::optional<std::vector<sdk::RemoteFile>> files(const Connection& c, int channel_id) const;
    bool insert_audio(Connection& c, const sdk::AudioBlock* block);
    bool enable_voice_transmission(Connection& c, bool enable);
    void set_sound_output(Connection& c, bool on);
    // Pushes the voice-off events that are due; answers how long until the next one (on the server's clock),
    // nothing when none is pending.
    std::optional<Clock::duration> settle_voice();

    static constexpr std::chrono::milliseconds VOICE_OFF_DELAY{500};

    // ----- set-up -----
    int root_channel_id() const { return 1; }
    void add_account(const std::string& username, const std::string& password, std::uint32_t user_type = 1);
    // A new channel under `parent_id`; CHANNEL_NEW to everyone logged in. Answers its id.
    int add_channel(int parent_id, const std::string& name, const std::string& password = {},
                    std::int64_t disk_quota = 0);
    void set_channel_password(int channel_id, const std::string& password);  // CHANNEL_UPDATE
    void set_disk_quota(int channel_id, std::int64_t bytes);                 // CHANNEL_UPDATE
    // Removes the channel and its sub-channels (users inside leave first); CHANNEL_REMOVE for each.
    void remove_channel(int channel_id);
    void set_server_name(const std::string& name);
    // More than `max_commands` commands from one client within `window` (the new one included) are refused
    // with 2014 and not executed. Refused commands count too.
    void set_flood_rule(int max_commands, std::chrono::milliseconds window);
    void clear_flood_rule();

protected:
    struct ChannelState {
        int id = 0;
        int parent_id = 0;
        std::string name;
        std::string password;
        std::int64_t disk_quota = 0;
    };

    explicit LocalServer(LocalServerOptions options);
    // Makes `server` reachable at its address (see `start`).
    static void listen(const std::shared_ptr<LocalServer>& server);

    // What the server reports as it happens, under mutex_; it keeps none of it. A command an instance sent
    // (after it ran), an audio block an instance inserted or the end of its stream, a block it refused.
    virtual void command_executed(const CommandRecord& /*record*/) {}
    virtual void audio_inserted(const AudioEntry& /*entry*/) {}
    virtual void audio_refused() {}

    // Everything below runs under mutex_.
    Clock::time_point now() const;
    void changed();
    void push(Connection& c, sdk::Message message);
    void push_logged_in(const sdk::Message& message, const Connection* except = nullptr);
    void push_in_channel(int channel_id, const sdk::Message& message);
    Connection* find_logged_in(int user_id);
    const Connection* find_logged_in(int user_id) const;
    sdk::User user_record(const Connection& c) const;
    sdk::Channel channel_record(const ChannelState& channel) const;
    std::string path_of(int channel_id) const;
    std::int64_t used_bytes(int channel_id) const;
    bool flooded(Connection& c);
    // Adds a file that do_add_file accepted and announces it (FILE_NEW) in its channel.
    void store_file(const sdk::RemoteFile& file);
    // Removes a file and announces it (FILE_REMOVE); false when there is no such file.
    bool erase_file(int channel_id, int file_id);

    // Command bodies: answer 0 or the error number, and push their result events.
    int do_login(Connection& c, const std::string& nickname, const std::string& username,
                 const std::string& password, const std::string& client_name);
    int do_join(Connection& c, int channel_id, const std::string& password);
    int do_text(Connection& c, const sdk::TextMessage& message);
    // A private text to one user, or a text into the sender's own channel.
    int do_private_text(Connection& c, int to_user_id, const std::string& text);
    int do_channel_text(Connection& c, const std::string& text);
    int do_add_file(Connection& c, int channel_id, const std::string& name, std::int64_t size,
                    sdk::RemoteFile* added);
    int do_delete_file(Connection& c, int channel_id, int file_id);
    void do_leave(Connection& c);
    void do_logout(Connection& c);
    void do_drop(Connection& c, bool lost);
    bool do_insert_audio(Connection& c, const sdk::AudioBlock* block);
    // Voice states (see above): the talker's listeners hear its voice go on; due offs are pushed.
    void voice_heard(Connection& talker);
    std::optional<Clock::duration> settle_voice_locked();

    LocalServerOptions options_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_cv_;  // notified with every change (version_ counts them)
    std::uint64_t version_ = 0;
    bool reachable_ = true;
    bool shut_down_ = false;
    std::function<Clock::time_point()> clock_;  // empty: the steady clock
    std::map<std::string, std::pair<std::string, std::uint32_t>> accounts_;  // user name → password, type
    std::vector<ChannelState> channels_;  // creation order, root first
    int next_channel_id_ = 2;
    std::map<int, std::vector<sdk::RemoteFile>> files_;  // channel id → files in upload order
    int next_file_id_ = 1;
    std::vector<std::shared_ptr<Connection>> connections_;  // live ones, in connection order
    int next_user_id_ = 1;
    std::optional<std::pair<int, std::chrono::milliseconds>> flood_rule_;
    std::chrono::milliseconds audio_capacity_{3000};

private:
    // Runs a client command: processing, body, success or error, processing finished.
    template <typename Body>
    void run_command(Connection& c, int command_id, CommandRecord record, Body body);
};

}  // namespace velmora::teamtalk::local
