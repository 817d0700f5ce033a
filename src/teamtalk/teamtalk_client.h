#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "config/bot_config.h"
#include "platform/platform_runtime.h"
#include "teamtalk/audio_stream.h"
#include "teamtalk/command_pacer.h"
#include "teamtalk/event_inbox.h"
#include "teamtalk/event_reader.h"
#include "teamtalk/outbound_queue.h"
#include "teamtalk/sdk/sdk.h"
#include "teamtalk/types.h"
#include "teamtalk/upload_records.h"
#include "util/clock.h"

namespace velmora::teamtalk {

// How a TeamTalkClient is built (besides its settings and handlers).
struct TeamTalkClientOptions {
    using LibraryProvider = std::function<std::shared_ptr<sdk::Library>(const platform::PlatformRuntime&)>;

    // Loads the library; empty: the process-wide table of loaded libraries (`sdk::load_sdk`).
    LibraryProvider library;
    // Time of pacing, flood pauses, reconnect intervals, reply deadlines and upload waits.
    util::ClockPtr clock = util::steady_clock();
    // What a waiting call made on the loop thread does: abort with a message (debug builds), or throw
    // TeamTalkError at once (release builds; tests of that behaviour switch it off).
#ifdef NDEBUG
    bool abort_on_loop_thread_wait = false;
#else
    bool abort_on_loop_thread_wait = true;
#endif
    // A handler or send of the loop that takes longer than this (on `stall_clock`) is a stall: logged in
    // debug builds, and the longest is kept (`longest_stall`) in every build.
    util::Clock::duration stall_threshold = std::chrono::milliseconds(50);
    // How long one wait for the library's next event lasts. Nothing waits for it to end (see EventReader),
    // so it is long: an idle session's reader wakes once per wait.
    std::chrono::milliseconds event_wait{2000};
    // What stalls are measured on; `clock` when empty (a benchmark that moves `clock` to skip the pacing
    // measures on real time).
    util::ClockPtr stall_clock;
};

// One bot's session with its TeamTalk server: connection, login, the configured channel, the event loop
// that hands users' texts to the bot and reconnects after a loss, paced outbound commands, the voice
// stream and channel files.
//
// Threads and locks:
// - The reader thread of the current instance (EventReader, started when the instance is installed) only
//   waits for the library's events and hands them to the loop through `inbox_`, where queued outbound
//   work also wakes the loop. It holds the instance itself, outside `instance_mutex_`.
// - The loop thread (the bot's thread) runs `connect` and `run`. It alone installs and replaces the
//   library instance, runs library commands and touches the pacer, `library_`, `logged_in_`,
//   `pending_join_` and the event handlers. It may read `instance_` without a lock (it is the only writer).
// - Any thread may queue outbound work, insert audio, ask for files or the current channel, and `close`.
//   Queued work goes through `outbound_` (own lock), upload outcomes through `records_` (own lock).
// - `instance_mutex_` guards the instance's lifetime (`instance_`, `session_`). Every call into the
//   instance but the reader's event wait holds it shared, so the loop's commands, the audio thread's inserts
//   and the current-channel query never wait for each other on our side; the library serialises what it
//   must itself. Installing and taking out an instance hold it exclusive (taking out waits for the calls in
//   progress, never for the reader's event wait), and an instance is closed only by its last holder, so no
//   call can reach an instance that is closed.
// - `audio_mutex_` guards the voice stream's state (`audio_`, `transmitting_`), `sound_mutex_` the sound
//   output device's. Each is taken inside a hold of `instance_mutex_`, never the other way round, and the
//   two are never held together.
// - Order: the player's lock, then `instance_mutex_`, then `audio_mutex_` or `sound_mutex_`. Nothing is
//   called back while any of them is held, and no thread takes `instance_mutex_` twice.
// - The calls that wait for the loop (`upload_file`, `wait_uploaded_file`, `delete_file`,
//   `list_channel_files`, `try_list_channel_files`, `channel_info`) must not be made on the loop thread, where they would wait for
//   themselves until their time-out: there they abort in debug builds and throw TeamTalkError at once in
//   release builds.
class TeamTalkClient {
public:
    using MessageHandler =
        std::function<void(const TeamTalkUser& user, const std::string& text, const std::string& source)>;
    using UserLeftHandler = std::function<void(int user_id)>;
    using EventHandler = std::function<void(const SessionEvent& event)>;
    using VoiceHandler = std::function<void(const TeamTalkVoice& voice)>;
    using LibraryProvider = TeamTalkClientOptions::LibraryProvider;
    using Options = TeamTalkClientOptions;

    // `settings` is the profile's live `teamtalk` section. Nothing is loaded or connected yet.
    TeamTalkClient(config::ConfigSection settings, platform::PlatformRuntime runtime, MessageHandler on_message,
                   UserLeftHandler on_user_left = {}, EventHandler on_event = {}, Options options = {});
    // Releases the library instance. The loop must have returned (the owner joins the bot's thread first).
    ~TeamTalkClient();
    TeamTalkClient(const TeamTalkClient&) = delete;
    TeamTalkClient& operator=(const TeamTalkClient&) = delete;

    // Starts a connection attempt with a fresh library instance; throws when it cannot start.
    void connect();
    // The event loop; returns once `close` was called. An error of a message handler ends it.
    void run();
    // Stops the session: any thread, any time; ends every wait of the loop and of reply waiters at once.
    void close();
    bool closed() const { return stop_.stop_requested(); }
    // The longest time one event handler or one paced send kept the loop busy so far.
    util::Clock::duration longest_stall() const { return util::Clock::duration(longest_stall_.load()); }
    // The channel the bot is in; 0 when not connected or in no channel.
    int current_channel_id();

    // Outbound work: queued at once, carried out by the loop once the session is logged in.
    void send_private(const TeamTalkUser& user, std::string text);
    void send_private_id(int user_id, std::string text);
    void send_channel(std::string text);
    void update_playback_status(std::string state, std::optional<config::Json> item);
    void change_identity(config::Json values);

    // One PCM block (interleaved signed 16-bit, `samples` frames of `channels`) of the voice stream, or
    // nothing to end the stream. False without an instance, for a block whose size is not what it claims,
    // and when the library refuses the block (offer it again later).
    bool insert_audio(std::optional<std::span<const std::uint8_t>> pcm, int sample_rate, int channels,
                      int samples);
    // Who talks: set before `connect`; called on the loop thread (quick work only) when the voice of a user
    // in the bot's channel goes on, or of any user goes off. Only while the bot listens for talkers.
    void set_voice_handler(VoiceHandler handler);
    // Listening for talkers: the library's virtual sound output device, on every instance (each reconnect
    // opens it again) while `on`. It costs the library the decoding of every talker's stream, so only
    // profiles that use it switch it on. Any thread; takes effect at once on the current instance.
    void set_listening_to_talkers(bool on);
    // Whether the current instance has the device open.
    bool listening_to_talkers();

    // Switches the library's ordinary voice transmission. Answers the library's verdict: false when it
    // refused (it does while an inserted stream is active) or failed, and then nothing changed. Without an
    // instance only the flag is set.
    bool set_transmitting(bool on);

    // Channel files; a channel id of 0 means the bot's current channel. Each waits for the loop: never call
    // them on the loop thread (see above).
    TeamTalkUploadTicket upload_file(const std::string& local_path, int channel_id = 0,
                                     double timeout_seconds = 10.0);
    TeamTalkRemoteFile wait_uploaded_file(const TeamTalkUploadTicket& upload, const std::string& file_name,
                                          double timeout_seconds = 600.0);
    int delete_file(int channel_id, int file_id, double timeout_seconds = 5.0);
    std::vector<TeamTalkRemoteFile> list_channel_files(int channel_id = 0, double timeout_seconds = 5.0);
    // The same listing, but nothing when it failed or did not come in time, where an empty channel answers
    // an empty sequence: for callers that act on a file's absence.
    std::optional<std::vector<TeamTalkRemoteFile>> try_list_channel_files(int channel_id = 0,
                                                                          double timeout_seconds = 5.0);
    std::optional<TeamTalkChannelInfo> channel_info(int channel_id = 0, double timeout_seconds = 5.0);
    // Success shows as the `joined` event. `on_refused`, when given, is called on the loop thread when the
    // server refuses this join or it could not be sent (the session was lost before it was confirmed).
    void join_channel(int channel_id, const std::string& password = "", std::function<void()> on_refused = {});

private:
    // Session (teamtalk_client.cpp).
    std::shared_ptr<sdk::Instance> detach_instance();
    bool on_loop_thread() const { return loop_thread_.load() == std::this_thread::get_id(); }
    void refuse_on_loop_thread(const char* call) const;
    static void release_instance(const std::shared_ptr<sdk::Instance>& instance);
    void handle(const sdk::Message& message);
    void on_connected();
    void on_command_error(const sdk::Message& message);
    void on_logged_in();
    void on_user_joined(const sdk::User& user);
    void on_user_state(const sdk::User& user);
    // Opens or closes the current instance's sound output device as `listen_` asks. Holds `instance_mutex_`
    // (shared or exclusive) and `sound_mutex_`.
    void apply_listening_locked();
    void on_text_message(const sdk::TextMessage& message);
    void on_connection_lost();
    void reconnect_until_stopped();
    void emit_channels();
    void emit(std::string kind, config::Json payload = nullptr);
    void emit_status(std::string text);

    // Outbound work (teamtalk_client_outbound.cpp). Every library command goes through the pacer as a
    // paced send: queued on the loop, sent once its slot is due, between the loop's event waits.
    using Command = std::function<int(sdk::Instance&)>;
    struct PacedSend {
        const char* label = "";
        Command command;
        std::function<bool()> still_wanted;  // optional: asked just before sending; false drops the send
        std::function<void(int)> on_sent;    // optional: the command id, 0 when it was not sent or failed
    };
    // The session's own commands (login, the first status and join): they need no login and go first.
    void send_for_session(PacedSend send);
    // Commands of queued outbound work: they wait for a logged-in session.
    void send_when_logged_in(PacedSend send);
    int run_command(const char* label, const Command& command);
    // Sends the first paced command if its slot is due (at most one per call), taking queued outbound
    // work apart into paced sends as needed. Answers when the loop must look again: the next send's due
    // time, or nothing when no send is waiting.
    std::optional<util::Clock::time_point> send_due();
    // The queue whose first send goes next; nothing when none waits.
    std::deque<PacedSend>* next_sends();
    void execute(outbound::Action& action);
    void execute(outbound::PrivateText& action);
    void execute(outbound::ChannelText& action);
    void execute(outbound::PlaybackStatus& action);
    void execute(outbound::IdentityChange& action);
    void execute(outbound::JoinChannel& action);
    void execute(outbound::SendFile& action);
    void execute(outbound::DeleteFile& action);
    void execute(outbound::ListFiles& action);
    void execute(outbound::ChannelInfoQuery& action);
    void enqueue(outbound::Action action);
    util::Clock::time_point reply_deadline(double timeout_seconds) const;

    config::ConfigSection settings_;
    const platform::PlatformRuntime runtime_;
    const MessageHandler on_message_;
    const UserLeftHandler on_user_left_;
    const EventHandler on_event_;
    const LibraryProvider library_provider_;
    const util::ClockPtr clock_;
    const bool abort_on_loop_thread_wait_;
    std::stop_source stop_;
    std::atomic<std::thread::id> loop_thread_;  // while `run` runs

    std::shared_ptr<sdk::Library> library_;  // loop thread
    CommandPacer pacer_;                     // loop thread
    bool logged_in_ = false;                 // loop thread
    bool reconnect_wanted_ = false;          // loop thread: the connection was lost
    std::deque<PacedSend> session_sends_;    // loop thread
    std::deque<PacedSend> work_sends_;       // loop thread
    // How long the loop's longest handler or send took (on `clock_`), and what counts as a stall.
    const util::Clock::duration stall_threshold_;
    const util::ClockPtr stall_clock_;
    std::atomic<util::Clock::duration::rep> longest_stall_{0};
    void note_busy(const char* what, util::Clock::time_point started);
    // The channel change waiting for its confirmation or refusal (loop thread).
    struct PendingJoin {
        std::uint64_t session = 0;
        int command_id = 0;
        std::function<void()> on_refused;
    };
    std::optional<PendingJoin> pending_join_;
    void settle_pending_join(bool refused);

    mutable std::shared_mutex instance_mutex_;
    std::shared_ptr<sdk::Instance> instance_;
    std::uint64_t session_ = 0;  // number of the current instance, counted from 1

    std::mutex audio_mutex_;
    AudioStream audio_;
    bool transmitting_ = false;

    VoiceHandler on_voice_;            // set before the loop starts
    std::atomic<bool> listen_{false};  // the wanted state of the sound output device
    std::mutex sound_mutex_;  // guards the two below
    bool sound_output_ = false;
    bool sound_output_warned_ = false;

    OutboundQueue outbound_;
    EventInbox inbox_;
    UploadRecords records_;
    const std::chrono::milliseconds event_wait_;
    std::optional<EventReader> reader_;  // loop thread: the current instance's reader, after the inbox it fills
};

}  // namespace velmora::teamtalk
