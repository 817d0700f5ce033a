#pragma once

// The test control surface of the in-process TeamTalk server: a `LocalServer` that a test also drives. It
// acts as other users (no client instance needed), breaks connections, sets the server's clock and audio
// queue, and records what the instances sent for the test to inspect. Every change of the server wakes
// `wait_until`, so tests need no sleeps. Actions the server refuses throw LocalServerError with the error
// number a client would have received.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "teamtalk/local/local_server.h"

namespace velmora::testing {

class LocalServerDriver final : public teamtalk::local::LocalServer {
public:
    using Clock = teamtalk::local::Clock;
    using CommandRecord = teamtalk::local::CommandRecord;
    using AudioEntry = teamtalk::local::AudioEntry;

    // Starts a server at options.host:options.tcp_port, as `LocalServer::start` does.
    static std::shared_ptr<LocalServerDriver> start(teamtalk::local::LocalServerOptions options = {});

    // ----- the network, time and the audio queue -----
    // While unreachable, new connection attempts answer CON_FAILED; existing connections stay.
    void set_reachable(bool reachable);
    // Ends a connection as a network failure would: the client gets CON_LOST, the others see it leave.
    void drop_connection(int user_id);
    void drop_all_connections();  // every instance's connection (users the driver acts as stay)
    void set_audio_queue_capacity(std::chrono::milliseconds capacity);
    // Replaces the clock of timestamps, flood windows and audio draining (the steady clock by default).
    void set_clock(std::function<Clock::time_point()> clock);

    // ----- acting as other users -----
    // Logs a user in and answers its user id; throws LocalServerError.
    int login_user(const std::string& nickname, const std::string& username, const std::string& password);
    void join(int user_id, int channel_id, const std::string& password = {});
    void leave(int user_id);
    void logout(int user_id);
    void send_private(int from_user_id, int to_user_id, const std::string& text);
    void send_channel(int from_user_id, const std::string& text);
    // Inserts an audio block as the user, as a client inserts one (false: refused); nothing ends the stream.
    bool send_audio(int user_id, const teamtalk::sdk::AudioBlock* block);
    // Adds a file of `size` bytes as uploaded by the user into the channel; answers the file record.
    teamtalk::sdk::RemoteFile upload_file(int user_id, int channel_id, const std::string& name, std::int64_t size);
    void remove_file(int channel_id, int file_id);

    // ----- what happened -----
    std::vector<CommandRecord> commands() const;        // everything instances sent, in order
    std::vector<CommandRecord> sent_texts() const;      // the `text` commands among them
    std::vector<CommandRecord> status_changes() const;  // the `change_status` commands among them
    std::vector<AudioEntry> audio() const;              // every accepted block and end of stream
    int refused_audio_blocks() const;
    std::vector<teamtalk::sdk::User> users() const;                        // logged-in users
    std::optional<teamtalk::sdk::User> find_user(const std::string& username) const;  // the first logged in
    std::optional<teamtalk::sdk::Channel> find_channel(int channel_id) const;
    std::vector<teamtalk::sdk::RemoteFile> files_in(int channel_id) const;
    // The bytes of the last accepted upload of that file name (the server keeps no content itself).
    std::optional<std::string> uploaded_content(const std::string& file_name) const;
    bool voice_transmission(int user_id) const;
    // Whether the user's client has a sound output device initialised (and so hears voice states).
    bool sound_output(int user_id) const;
    int connection_count() const;  // live connections of instances (users the driver acts as not counted)
    // Events a user the driver acts as received so far (texts, joins, files …), oldest first.
    std::vector<teamtalk::sdk::Message> events_of(int user_id) const;
    std::vector<teamtalk::sdk::TextMessage> texts_received_by(int user_id) const;

    // Waits until `predicate` holds (checked without the server's lock, so it may call the accessors above),
    // at every change of the server and at least every 20 ms; false when `timeout` ran out first.
    bool wait_until(const std::function<bool()>& predicate,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    explicit LocalServerDriver(teamtalk::local::LocalServerOptions options);

    // Under mutex_.
    Connection& driver_user(int user_id);
    void command_executed(const CommandRecord& record) override;
    void audio_inserted(const AudioEntry& entry) override;
    void audio_refused() override;

    // Guarded by the server's mutex_.
    std::vector<CommandRecord> commands_;
    std::map<std::string, std::string> uploaded_contents_;
    std::vector<AudioEntry> audio_;
    int refused_audio_ = 0;
};

}  // namespace velmora::testing
