/*
 * Stands in for the TeamTalk library by turning its instance calls into calls on an in-process
 * server. Each instance moves between idle, connected, failed and closed, and holds a link to its
 * server and connection while connected. Commands first obtain that link with a fresh command id,
 * queries obtain the link alone, and both talk to the server after the instance's mutex is
 * released. Events come back through a queue that the instance hands to the server on connecting
 * and reads in its event wait.
 */
#include "teamtalk/local/local_library.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "util/text.h"

namespace velmora::teamtalk::local {

namespace {

// What fits a text field of the real library.
std::string field(const std::string& text) { return std::string(util::utf8_prefix(text, sdk::TEXT_FIELD_BYTES)); }

}  // namespace

LocalLibrary::LocalLibrary(std::string version) : version_(std::move(version)) {}

std::string LocalLibrary::version() { return version_; }

std::unique_ptr<sdk::Instance> LocalLibrary::create_instance() {
    std::lock_guard lock(route_mutex_);
    return std::make_unique<LocalInstance>(first_command_id_.load(), every_address_);
}

void LocalLibrary::set_first_command_id(int id) { first_command_id_ = id; }

// Applies to instances created afterwards; an existing instance keeps the route it was built with.
void LocalLibrary::route_every_address_to(std::shared_ptr<LocalServer> server) {
    std::lock_guard lock(route_mutex_);
    every_address_ = std::move(server);
}

// Stores one less than the wanted first id, because the counter is raised before use: 100 is kept
// as 99 and the first command gets 100. Values outside 2 to 65535 store 0, so counting starts at
// 1.
LocalInstance::LocalInstance(int first_command_id, std::shared_ptr<LocalServer> every_address)
    : every_address_(std::move(every_address)),
      last_command_id_(first_command_id <= 1 || first_command_id > 0xFFFF ? 0 : first_command_id - 1) {}

// After an explicit close this does nothing, as disconnect answers false on a closed instance.
LocalInstance::~LocalInstance() { close(); }

// Answers a copy of the link, so callers can use it without holding mutex_, even if another thread
// disconnects meanwhile. The state alone is not enough: a connection the server has dropped still
// reads as connected here, so the server is asked too.
std::optional<LocalInstance::Link> LocalInstance::live_link() {
    std::lock_guard lock(mutex_);
    if (state_ != State::connected || !link_.server->is_live(link_.connection)) return std::nullopt;
    return link_;
}

// Checks the link and draws the id under one lock, so two threads cannot get the same id, and a
// call without a live link uses none up.
std::optional<std::pair<LocalInstance::Link, int>> LocalInstance::begin_command() {
    std::lock_guard lock(mutex_);
    if (state_ != State::connected || !link_.server->is_live(link_.connection)) return std::nullopt;
    // Ids run from 1 to 65535 and then start again at 1, so 0 is not handed out.
    last_command_id_ = last_command_id_ >= 0xFFFF ? 1 : last_command_id_ + 1;
    return std::make_pair(link_, last_command_id_);
}

bool LocalInstance::connect(const std::string& host, int tcp_port, int /*udp_port*/, int /*local_tcp_port*/,
                            int /*local_udp_port*/, bool encrypted) {
    std::lock_guard lock(mutex_);
    // A connected, failed or lost instance must be disconnected before it connects again.
    if (state_ != State::idle) return false;
    // With a route set, host and port are ignored; otherwise they select the server.
    auto server = every_address_ ? every_address_ : LocalServer::find(host, tcp_port);
    // An unknown server is still answered with true: the attempt began, and its failure arrives as
    // an event, as it would from an asynchronous connect. The failed state then blocks another
    // connect until disconnect brings the instance back to idle.
    if (!server) {
        sdk::Message failed;
        failed.event = sdk::ClientEvent::con_failed;
        events_->push(failed);
        state_ = State::failed;
        return true;
    }
    // The server gets the same event queue that get_message reads, and the sound output setting
    // made before connecting.
    auto connection = server->open_connection(events_, encrypted, sound_output_);
    if (!connection) {
        state_ = State::failed;
        return true;
    }
    link_ = Link{std::move(server), std::move(connection)};
    state_ = State::connected;
    return true;
}

bool LocalInstance::disconnect() {
    Link link;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::closed) return false;
        // The link is taken out under the lock and closed after it, so mutex_ is free during the
        // server call. A second disconnect finds an empty link, skips the server and still answers
        // true. Events already queued stay readable.
        link = std::exchange(link_, Link{});
        state_ = State::idle;
    }
    if (link.server) link.server->close_connection(link.connection);
    return true;
}

bool LocalInstance::close() {
    // disconnect takes mutex_ itself, so it has to run before the lock here. The queue is cleared
    // last, which also discards events that closing the connection may have pushed.
    if (!disconnect()) return false;
    std::lock_guard lock(mutex_);
    state_ = State::closed;
    events_->clear();
    return true;
}

std::optional<sdk::Message> LocalInstance::get_message(int wait_ms) {
    using namespace std::chrono;
    // The deadline is fixed once, so the slices below add up to about wait_ms however often the
    // loop turns. For a negative wait it goes unused.
    const auto deadline = steady_clock::now() + milliseconds(std::max(wait_ms, 0));
    for (;;) {
        // The wait is cut at the next voice-off that falls due, which the next turn then pushes.
        std::optional<Clock::duration> until_due;
        // Settling comes before the pop, so a voice-off that is due now can be answered in this
        // same turn.
        if (auto link = live_link()) until_due = link->server->settle_voice();
        int slice = wait_ms < 0 ? -1 : static_cast<int>(std::max<std::int64_t>(
                                           duration_cast<milliseconds>(deadline - steady_clock::now()).count(), 0));
        if (until_due) {
            // The cast drops fractions, so one millisecond is added to wake after the due time and
            // not just before it: 40.3 ms becomes 41, and with 100 ms left the slice is 41. The
            // lower bound of 1 keeps the loop from spinning.
            const auto due_ms = std::max<std::int64_t>(1, duration_cast<milliseconds>(*until_due).count() + 1);
            slice = slice < 0 ? static_cast<int>(due_ms) : static_cast<int>(std::min<std::int64_t>(slice, due_ms));
        }
        if (auto message = events_->pop(slice)) return message;
        // Without a pending voice-off the pop has already waited the whole time, so there is
        // nothing more to wait for. With one, an endless wait goes round again, and a limited wait
        // does so until its deadline; a wait of 0 ends after one look.
        if (!until_due || (wait_ms >= 0 && steady_clock::now() >= deadline)) return std::nullopt;
    }
}

// The commands below share this pattern: draw a link and an id, cut the texts to the field size,
// pass the id to the server and return it. -1 means nothing was sent; an id means the command was
// handed over, not that the server agreed to it.
int LocalInstance::do_login(const std::string& nickname, const std::string& username, const std::string& password,
                            const std::string& client_name) {
    auto command = begin_command();
    if (!command) return -1;
    auto& [link, id] = *command;
    link.server->login(*link.connection, id, field(nickname), field(username), field(password), field(client_name));
    return id;
}

int LocalInstance::do_change_status(int status_mode, const std::string& status_message) {
    auto command = begin_command();
    if (!command) return -1;
    auto& [link, id] = *command;
    link.server->change_status(*link.connection, id, status_mode, field(status_message));
    return id;
}

int LocalInstance::do_change_nickname(const std::string& nickname) {
    auto command = begin_command();
    if (!command) return -1;
    auto& [link, id] = *command;
    link.server->change_nickname(*link.connection, id, field(nickname));
    return id;
}

int LocalInstance::do_join_channel_by_id(int channel_id, const std::string& password) {
    auto command = begin_command();
    if (!command) return -1;
    auto& [link, id] = *command;
    link.server->join_channel(*link.connection, id, channel_id, field(password));
    return id;
}

int LocalInstance::do_text_message(const sdk::TextMessage& message) {
    auto command = begin_command();
    if (!command) return -1;
    auto& [link, id] = *command;
    // The caller's message is const, so the texts are cut in a copy; the other fields go out as
    // given.
    sdk::TextMessage sent = message;
    sent.from_username = field(sent.from_username);
    sent.message = field(sent.message);
    link.server->text_message(*link.connection, id, sent);
    return id;
}

int LocalInstance::do_send_file(int channel_id, const std::string& local_path) {
    // The library opens the file before it sends anything: a missing file sends no command.
    std::error_code ec;
    // Both checks use the cut path that is also sent, so an overlong path is judged by its
    // shortened form. They come before begin_command, so a missing file or a directory uses up no
    // command id.
    const auto size = std::filesystem::file_size(field(local_path), ec);
    if (ec || !std::filesystem::is_regular_file(field(local_path), ec)) return -1;
    auto command = begin_command();
    if (!command) return -1;
    auto& [link, id] = *command;
    link.server->send_file(*link.connection, id, channel_id, field(local_path), static_cast<std::int64_t>(size));
    return id;
}

int LocalInstance::do_delete_file(int channel_id, int file_id) {
    auto command = begin_command();
    if (!command) return -1;
    auto& [link, id] = *command;
    link.server->delete_file(*link.connection, id, channel_id, file_id);
    return id;
}

// Without a live link the id queries below answer 0 and the others an empty optional, so a caller
// cannot tell a lost connection from an unknown entry by the answer alone.
int LocalInstance::my_user_id() {
    auto link = live_link();
    return link ? link->server->user_id_of(*link->connection) : 0;
}

int LocalInstance::my_channel_id() {
    auto link = live_link();
    return link ? link->server->channel_of(*link->connection) : 0;
}

int LocalInstance::channel_id_from_path(const std::string& path) {
    auto link = live_link();
    return link ? link->server->channel_id_from_path(*link->connection, field(path)) : 0;
}

std::optional<std::string> LocalInstance::channel_path(int channel_id) {
    auto link = live_link();
    return link ? link->server->channel_path(*link->connection, channel_id) : std::nullopt;
}

std::optional<sdk::User> LocalInstance::user(int user_id) {
    auto link = live_link();
    return link ? link->server->user(*link->connection, user_id) : std::nullopt;
}

std::optional<sdk::Channel> LocalInstance::channel(int channel_id) {
    auto link = live_link();
    return link ? link->server->channel(*link->connection, channel_id) : std::nullopt;
}

std::optional<std::vector<sdk::Channel>> LocalInstance::server_channels() {
    auto link = live_link();
    return link ? link->server->channels(*link->connection) : std::nullopt;
}

std::optional<sdk::ServerProperties> LocalInstance::server_properties() {
    auto link = live_link();
    return link ? link->server->properties(*link->connection) : std::nullopt;
}

std::optional<std::vector<sdk::RemoteFile>> LocalInstance::channel_files(int channel_id) {
    auto link = live_link();
    return link ? link->server->files(*link->connection, channel_id) : std::nullopt;
}

// The block goes on unchecked for null, because a null block is how AudioStream::end closes a
// stream.
bool LocalInstance::insert_audio_block(const sdk::AudioBlock* block) {
    auto link = live_link();
    return link && link->server->insert_audio(*link->connection, block);
}

// Opening works once, and for the virtual device alone; a second call answers false until the
// device is closed. The setting is kept while idle and given to the server by the next connect,
// whereas a connected server is told at once.
bool LocalInstance::init_sound_output_device(int device_id) {
    std::lock_guard lock(mutex_);
    if (state_ == State::closed || sound_output_ || device_id != sdk::SOUND_DEVICE_VIRTUAL) return false;
    sound_output_ = true;
    if (state_ == State::connected) link_.server->set_sound_output(*link_.connection, true);
    return true;
}

// Answers false when no device is open. Like opening, it works without a connection and then
// changes just the stored setting.
bool LocalInstance::close_sound_output_device() {
    std::lock_guard lock(mutex_);
    if (state_ == State::closed || !sound_output_) return false;
    sound_output_ = false;
    if (state_ == State::connected) link_.server->set_sound_output(*link_.connection, false);
    return true;
}

bool LocalInstance::enable_voice_transmission(bool enable) {
    auto link = live_link();
    return link && link->server->enable_voice_transmission(*link->connection, enable);
}

}  // namespace velmora::teamtalk::local
