/*
 * Simulates a TeamTalk server inside the process: clients connect, log in, join channels, send
 * texts and list files, and learn the effects as messages in their EventQueue. Each client command
 * locks mutex_ and hands a body to run_command, which frames the body's events with processing,
 * success or error messages. The do_*, push and find helpers expect mutex_ to be held already and
 * don't lock it themselves. The registry of servers by host and port has its own mutex and holds
 * weak pointers, so it keeps no server alive. Commands and connection changes end in `changed`,
 * which wakes waiters on changed_cv_.
 */
#include "teamtalk/local/local_server.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>

#include "teamtalk/local/local_connection.h"

namespace velmora::teamtalk::local {

using sdk::ClientEvent;
namespace sdk_errors = sdk::errors;

namespace {

// A bit to test, not a value to compare: open logins get user_type 1, and 1 & 2 is 0, so they
// aren't admins.
constexpr std::uint32_t USER_TYPE_ADMIN = 2;

std::mutex& registry_mutex() {
    static std::mutex& mutex = *new std::mutex();  // outlives threads still running at exit
    return mutex;
}

// Guarded by registry_mutex(). A server can die while registered, so a lookup must lock() the weak
// pointer and accept null.
std::map<std::pair<std::string, int>, std::weak_ptr<LocalServer>>& registry() {
    static auto& servers = *new std::map<std::pair<std::string, int>, std::weak_ptr<LocalServer>>();
    return servers;
}

std::string error_text(int code) {
    switch (code) {
        case sdk_errors::WRONG_CHANNEL_PASSWORD: return "Incorrect channel password";
        case sdk_errors::INVALID_ACCOUNT: return "Invalid username or password";
        case sdk_errors::NOT_AUTHORIZED: return "Command not authorized";
        case sdk_errors::DISK_QUOTA_EXCEEDED: return "Maximum disk usage exceeded";
        case sdk_errors::COMMAND_FLOOD: return "Command flooding prevented by server";
        case errors::NOT_LOGGED_IN: return "Not logged in";
        case sdk_errors::ALREADY_LOGGED_IN: return "Already logged in";
        case sdk_errors::ALREADY_IN_CHANNEL: return "Already in channel";
        case sdk_errors::CHANNEL_NOT_FOUND: return "Channel not found";
        case sdk_errors::USER_NOT_FOUND: return "User not found";
        case errors::FILE_NOT_FOUND: return "File not found";
        case sdk_errors::FILE_ALREADY_EXISTS: return "File already exists";
        default: return "Command failed";
    }
}

sdk::Message event(ClientEvent kind, int source = 0) {
    sdk::Message message;
    message.event = kind;
    message.source = source;
    return message;
}

// With two arguments, a bare int picks the non-template overload above, which wins the tie, and
// becomes `source`; records such as sdk::User come here as payload. The inner call relies on this
// too, or it would call itself forever.
template <typename Payload>
sdk::Message event(ClientEvent kind, Payload payload, int source = 0) {
    sdk::Message message = event(kind, source);
    message.payload = std::move(payload);
    return message;
}

// Reads the system clock, not now(), so a replaced clock_ doesn't affect it. localtime_r writes to
// a local buffer, where localtime would use a shared one.
std::string upload_time_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M", &local);
    return text;
}

}  // namespace

LocalServerError::LocalServerError(int code, const std::string& message)
    : std::runtime_error(message + " (" + std::to_string(code) + ")"), code_(code) {}

// ----- life -----

LocalServer::LocalServer(LocalServerOptions options) : options_(std::move(options)) {
    // The root, whose parent_id 0 ends the recursion in path_of. Id 0 must stay unused, because
    // channel_id 0 on a connection means it is in no channel.
    channels_.push_back(ChannelState{1, 0, "", "", 0});
}

std::shared_ptr<LocalServer> LocalServer::start(LocalServerOptions options) {
    std::shared_ptr<LocalServer> server(new LocalServer(std::move(options)));
    listen(server);
    return server;
}

// Takes the shared_ptr because the registry needs a weak_ptr, which a constructor couldn't supply.
// The address of a dead server can be taken again: its expired entry locks to null and is
// overwritten.
void LocalServer::listen(const std::shared_ptr<LocalServer>& server) {
    const auto key = std::make_pair(server->options_.host, server->options_.tcp_port);
    std::lock_guard lock(registry_mutex());
    auto& servers = registry();
    if (auto existing = servers[key].lock(); existing) {
        throw std::logic_error("a local TeamTalk server already listens at " + key.first + ":" +
                               std::to_string(key.second));
    }
    servers[key] = server;
}

std::shared_ptr<LocalServer> LocalServer::find(const std::string& host, int tcp_port) {
    std::lock_guard lock(registry_mutex());
    auto& servers = registry();
    const auto found = servers.find({host, tcp_port});
    return found == servers.end() ? nullptr : found->second.lock();
}

// Once the last shared_ptr is gone, this server's weak_ptr has expired, so the sweep removes it.
// Sweeping by expiry instead of by key spares a newer server that took over the address.
LocalServer::~LocalServer() {
    std::lock_guard lock(registry_mutex());
    std::erase_if(registry(), [](const auto& entry) { return entry.second.expired(); });
}

// Leaves the registry first, so new lookups no longer find the server, then drops the connections
// with con_lost. The registry lock is released before mutex_ is taken. Afterwards open_connection
// answers con_failed to whoever still holds a pointer.
void LocalServer::shutdown() {
    {
        std::lock_guard lock(registry_mutex());
        auto& servers = registry();
        const auto found = servers.find({options_.host, options_.tcp_port});
        if (found != servers.end() && found->second.lock().get() == this) servers.erase(found);
    }
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    // Iterates over a copy: do_drop erases from connections_, and the copied shared_ptrs keep each
    // connection alive until its drop is finished.
    for (const auto& c : std::vector(connections_)) do_drop(*c, true);
    changed();
}

// ----- helpers (under mutex_) -----

Clock::time_point LocalServer::now() const { return clock_ ? clock_() : Clock::now(); }

void LocalServer::changed() {
    ++version_;
    changed_cv_.notify_all();
}

// A dropped connection gets nothing more, so do_drop has to send con_lost while `live` is still
// true.
void LocalServer::push(Connection& c, sdk::Message message) {
    if (c.live) c.events->push(std::move(message));
}

void LocalServer::push_logged_in(const sdk::Message& message, const Connection* except) {
    for (const auto& c : connections_) {
        if (c->logged_in && c.get() != except) push(*c, message);
    }
}

void LocalServer::push_in_channel(int channel_id, const sdk::Message& message) {
    for (const auto& c : connections_) {
        if (c->logged_in && c->channel_id == channel_id) push(*c, message);
    }
}

// The pointer is good only while mutex_ is held, since a drop erases the entry. A connection that
// hasn't logged in isn't found.
LocalServer::Connection* LocalServer::find_logged_in(int user_id) {
    for (const auto& c : connections_) {
        if (c->logged_in && c->user_id == user_id) return c.get();
    }
    return nullptr;
}

const LocalServer::Connection* LocalServer::find_logged_in(int user_id) const {
    return const_cast<LocalServer*>(this)->find_logged_in(user_id);
}

sdk::User LocalServer::user_record(const Connection& c) const {
    return sdk::User{c.user_id, c.username, c.user_type, c.channel_id, c.nickname, 0};
}

// Clients learn that a password exists, not what it is.
sdk::Channel LocalServer::channel_record(const ChannelState& channel) const {
    return sdk::Channel{channel.parent_id, channel.id, channel.name, !channel.password.empty(), channel.disk_quota};
}

// Builds the path by recursion up to the root: "Conversa" under the root gives "/" plus "Conversa"
// plus "/", so "/Conversa/". An unknown id gives an empty string.
std::string LocalServer::path_of(int channel_id) const {
    for (const auto& channel : channels_) {
        if (channel.id != channel_id) continue;
        if (channel.parent_id == 0) return "/";
        return path_of(channel.parent_id) + channel.name + "/";
    }
    return {};
}

std::int64_t LocalServer::used_bytes(int channel_id) const {
    std::int64_t used = 0;
    if (const auto found = files_.find(channel_id); found != files_.end()) {
        for (const auto& file : found->second) used += file.file_size;
    }
    return used;
}

// Spends the id that do_add_file put in the record without advancing the counter. Both must run
// under one hold of mutex_, or two files could carry the same id.
void LocalServer::store_file(const sdk::RemoteFile& file) {
    ++next_file_id_;
    files_[file.channel_id].push_back(file);
    push_in_channel(file.channel_id, event(ClientEvent::cmd_file_new, file));
}

bool LocalServer::erase_file(int channel_id, int file_id) {
    auto& files = files_[channel_id];
    const auto file = std::find_if(files.begin(), files.end(), [&](const sdk::RemoteFile& f) { return f.file_id == file_id; });
    if (file == files.end()) return false;
    // Copied before the erase, which invalidates the iterator, because the event still needs the
    // record.
    const sdk::RemoteFile removed = *file;
    files.erase(file);
    push_in_channel(channel_id, event(ClientEvent::cmd_file_remove, removed));
    return true;
}

// Sliding window per connection; refused commands count too, so steady hammering prolongs the
// refusal. With at most 2 commands in 10 s, sent at 0, 4 and 8 s, the third makes 3 > 2 and is
// refused. At 14 s the entries 0 and 4 expire, leaving 8 and 14, and the command passes.
bool LocalServer::flooded(Connection& c) {
    if (!flood_rule_) return false;
    const auto [max_commands, window] = *flood_rule_;
    const auto t = now();
    while (!c.recent_commands.empty() && c.recent_commands.front() + window <= t) c.recent_commands.pop_front();
    c.recent_commands.push_back(t);
    return static_cast<int>(c.recent_commands.size()) > max_commands;
}

// Runs one command under the caller's lock and frames it: processing with `active` set, the body's
// own events, error or success, then processing with `active` left at its default. The framing
// messages carry command_id in `source`. A flood refusal skips the body, so the command has no
// effect, but it is still recorded and reported as an error.
template <typename Body>
void LocalServer::run_command(Connection& c, int command_id, CommandRecord record, Body body) {
    record.time = now();
    record.command_id = command_id;
    record.user_id = c.user_id;
    // login fills in the attempted username itself, as the connection has none before its first
    // successful login.
    if (record.username.empty()) record.username = c.username;
    sdk::Message started = event(ClientEvent::cmd_processing, command_id);
    started.active = true;
    push(c, started);
    const int error = flooded(c) ? sdk_errors::COMMAND_FLOOD : body();
    record.error = error;
    command_executed(record);
    if (error != 0) {
        push(c, event(ClientEvent::cmd_error, sdk::ClientErrorMsg{error, error_text(error)}, command_id));
    } else {
        push(c, event(ClientEvent::cmd_success, command_id));
    }
    push(c, event(ClientEvent::cmd_processing, command_id));
    changed();
}

// ----- connections -----

std::shared_ptr<LocalServer::Connection> LocalServer::open_connection(const std::shared_ptr<EventQueue>& events,
                                                                      bool encrypted, bool sound_output) {
    std::lock_guard lock(mutex_);
    if (shut_down_ || !reachable_) {
        // Pushed straight to the queue because there is no Connection yet to give to push().
        events->push(event(ClientEvent::con_failed));
        return nullptr;
    }
    if (encrypted && !options_.encrypted) {
        events->push(event(ClientEvent::con_crypt_error,
                           sdk::ClientErrorMsg{0, "SSL handshake failed: wrong version number"}));
        return nullptr;
    }
    // A plain client against an encrypted server never hears back.
    if (!encrypted && options_.encrypted) return nullptr;
    auto c = std::make_shared<Connection>();
    c->user_id = next_user_id_++;
    c->events = events;
    c->sound_output = sound_output;
    connections_.push_back(c);
    push(*c, event(ClientEvent::con_success));
    changed();
    return c;
}

// The client's own close, so no con_lost is pushed. A second call drops nothing, as `live` is
// already false.
void LocalServer::close_connection(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    if (connection && connection->live) do_drop(*connection, false);
    changed();
}

bool LocalServer::is_live(const std::shared_ptr<Connection>& connection) const {
    std::lock_guard lock(mutex_);
    return connection && connection->live;
}

void LocalServer::do_leave(Connection& c) {
    if (c.channel_id == 0) return;
    // Taken before channel_id is cleared, so the event names the channel that was left.
    const sdk::User left = user_record(c);
    c.channel_id = 0;
    push_logged_in(event(ClientEvent::cmd_user_left, left));
}

// Leaving comes first, while logged_in is still true, so the user receives its own cmd_user_left
// and the others see it before cmd_user_loggedout.
void LocalServer::do_logout(Connection& c) {
    if (!c.logged_in) return;
    do_leave(c);
    c.logged_in = false;
    push_logged_in(event(ClientEvent::cmd_user_loggedout, user_record(c)), &c);
}

// Logs out, sends con_lost if asked, then clears `live`, in that order because push() ignores a
// dead connection. The erase may release the last reference to c, so nothing may touch c
// afterwards unless the caller holds a shared_ptr.
void LocalServer::do_drop(Connection& c, bool lost) {
    do_logout(c);
    if (lost) push(c, event(ClientEvent::con_lost));
    c.live = false;
    std::erase_if(connections_, [&](const auto& other) { return other.get() == &c; });
}

// ----- command bodies -----

int LocalServer::do_login(Connection& c, const std::string& nickname, const std::string& username,
                          const std::string& password, const std::string& client_name) {
    if (c.logged_in) return sdk_errors::ALREADY_LOGGED_IN;
    const auto account = accounts_.find(username);
    // Open mode only admits names without an account; a registered name still needs its password.
    const bool open = options_.open_accounts && account == accounts_.end();
    if (!open && (account == accounts_.end() || account->second.first != password)) return sdk_errors::INVALID_ACCOUNT;
    c.logged_in = true;
    c.username = username;
    c.nickname = nickname;
    c.client_name = client_name;
    c.user_type = open ? 1 : account->second.second;
    c.channel_id = 0;
    // The newcomer hears of its own login, then the channels, then the users who sit in them; the
    // others are told last.
    push(c, event(ClientEvent::cmd_myself_loggedin, user_record(c)));
    for (const auto& channel : channels_) push(c, event(ClientEvent::cmd_channel_new, channel_record(channel)));
    for (const auto& other : connections_) {
        if (!other->logged_in || other.get() == &c) continue;
        push(c, event(ClientEvent::cmd_user_loggedin, user_record(*other)));
        if (other->channel_id != 0) push(c, event(ClientEvent::cmd_user_joined, user_record(*other)));
    }
    push_logged_in(event(ClientEvent::cmd_user_loggedin, user_record(c)), &c);
    return 0;
}

// The checks come before do_leave, so a refused join leaves the user in the old channel. An
// unknown channel answers NOT_AUTHORIZED here, while do_text and do_add_file answer
// CHANNEL_NOT_FOUND. A move sends cmd_user_left, then cmd_user_joined, to all logged-in users, the
// mover included.
int LocalServer::do_join(Connection& c, int channel_id, const std::string& password) {
    if (!c.logged_in) return errors::NOT_LOGGED_IN;
    const auto channel = std::find_if(channels_.begin(), channels_.end(),
                                      [&](const ChannelState& ch) { return ch.id == channel_id; });
    if (channel == channels_.end()) return sdk_errors::NOT_AUTHORIZED;
    if (c.channel_id == channel_id) return sdk_errors::ALREADY_IN_CHANNEL;
    if (!channel->password.empty() && channel->password != password) return sdk_errors::WRONG_CHANNEL_PASSWORD;
    do_leave(c);
    c.channel_id = channel_id;
    push_logged_in(event(ClientEvent::cmd_user_joined, user_record(c)));
    return 0;
}

int LocalServer::do_private_text(Connection& c, int to_user_id, const std::string& text) {
    sdk::TextMessage message;
    message.type = sdk::TextMsgType::user;
    message.to_user_id = to_user_id;
    message.message = text;
    return do_text(c, message);
}

int LocalServer::do_channel_text(Connection& c, const std::string& text) {
    sdk::TextMessage message;
    message.type = sdk::TextMsgType::channel;
    message.channel_id = c.channel_id;
    message.message = text;
    return do_text(c, message);
}

// Overwrites the sender fields with the connection's own, so the values a client supplied for them
// don't count. Private and custom texts go to one user, channel texts to the users in that
// channel, broadcasts to all logged in. A sender who is among the receivers gets the text too.
int LocalServer::do_text(Connection& c, const sdk::TextMessage& message) {
    if (!c.logged_in) return errors::NOT_LOGGED_IN;
    sdk::TextMessage delivered = message;
    delivered.from_user_id = c.user_id;
    delivered.from_username = c.username;
    const bool admin = (c.user_type & USER_TYPE_ADMIN) != 0;
    switch (message.type) {
        case sdk::TextMsgType::user:
        case sdk::TextMsgType::custom: {
            Connection* target = find_logged_in(message.to_user_id);
            if (!target) return sdk_errors::USER_NOT_FOUND;
            delivered.to_user_id = 0;
            delivered.channel_id = 0;
            push(*target, event(ClientEvent::cmd_user_textmsg, delivered));
            return 0;
        }
        case sdk::TextMsgType::channel: {
            // Applies to admins as well: they may write to another channel, but only while they
            // are in one themselves.
            if (c.channel_id == 0) return sdk_errors::NOT_AUTHORIZED;
            const bool exists = std::any_of(channels_.begin(), channels_.end(),
                                            [&](const ChannelState& ch) { return ch.id == message.channel_id; });
            if (!exists) return sdk_errors::CHANNEL_NOT_FOUND;
            if (message.channel_id != c.channel_id && !admin) return sdk_errors::NOT_AUTHORIZED;
            delivered.to_user_id = 0;
            push_in_channel(message.channel_id, event(ClientEvent::cmd_user_textmsg, delivered));
            return 0;
        }
        case sdk::TextMsgType::broadcast:
            if (!admin) return sdk_errors::NOT_AUTHORIZED;
            delivered.to_user_id = 0;
            delivered.channel_id = 0;
            push_logged_in(event(ClientEvent::cmd_user_textmsg, delivered));
            return 0;
        default:
            return sdk_errors::NOT_AUTHORIZED;
    }
}

// Checks an upload and fills `added` if given, but stores nothing; that is left to store_file.
// With a quota of 1000 and 700 used, 300 more bytes fit exactly and 301 are refused. A quota of 0
// or less admits no file, not even an empty one.
int LocalServer::do_add_file(Connection& c, int channel_id, const std::string& name, std::int64_t size,
                             sdk::RemoteFile* added) {
    if (!c.logged_in) return errors::NOT_LOGGED_IN;
    const auto channel = std::find_if(channels_.begin(), channels_.end(),
                                      [&](const ChannelState& ch) { return ch.id == channel_id; });
    if (channel == channels_.end()) return sdk_errors::CHANNEL_NOT_FOUND;
    if (c.channel_id != channel_id && (c.user_type & USER_TYPE_ADMIN) == 0) return sdk_errors::NOT_AUTHORIZED;
    auto& files = files_[channel_id];
    if (std::any_of(files.begin(), files.end(), [&](const sdk::RemoteFile& f) { return f.file_name == name; })) {
        return sdk_errors::FILE_ALREADY_EXISTS;
    }
    if (channel->disk_quota <= 0 || used_bytes(channel_id) + size > channel->disk_quota) {
        return sdk_errors::DISK_QUOTA_EXCEEDED;
    }
    if (added) *added = sdk::RemoteFile{channel_id, next_file_id_, name, size, c.username, upload_time_now()};
    return 0;
}

int LocalServer::do_delete_file(Connection& c, int channel_id, int file_id) {
    if (!c.logged_in) return errors::NOT_LOGGED_IN;
    const bool exists = std::any_of(channels_.begin(), channels_.end(),
                                    [&](const ChannelState& ch) { return ch.id == channel_id; });
    if (!exists) return sdk_errors::CHANNEL_NOT_FOUND;
    const auto& files = files_[channel_id];
    const auto file = std::find_if(files.begin(), files.end(), [&](const sdk::RemoteFile& f) { return f.file_id == file_id; });
    if (file == files.end()) return errors::FILE_NOT_FOUND;
    // Ownership goes by username, not user id, so uploaders can still delete their files after
    // reconnecting.
    if (file->username != c.username && (c.user_type & USER_TYPE_ADMIN) == 0) return sdk_errors::NOT_AUTHORIZED;
    erase_file(channel_id, file_id);
    return 0;
}

// ----- client commands -----

void LocalServer::login(Connection& c, int command_id, const std::string& nickname, const std::string& username,
                        const std::string& password, const std::string& client_name) {
    std::lock_guard lock(mutex_);
    // A command on a dropped connection vanishes: no events, no record, no place in the flood
    // window.
    if (!c.live) return;
    CommandRecord record;
    record.kind = CommandRecord::Kind::login;
    record.username = username;
    record.value = nickname;
    run_command(c, command_id, record, [&] { return do_login(c, nickname, username, password, client_name); });
}

void LocalServer::change_status(Connection& c, int command_id, int status_mode, const std::string& status_message) {
    std::lock_guard lock(mutex_);
    if (!c.live) return;
    CommandRecord record;
    record.kind = CommandRecord::Kind::change_status;
    record.status_mode = status_mode;
    record.value = status_message;
    run_command(c, command_id, record, [&] {
        if (!c.logged_in) return errors::NOT_LOGGED_IN;
        c.status_mode = status_mode;
        c.status_message = status_message;
        push_logged_in(event(ClientEvent::cmd_user_update, user_record(c)));
        return 0;
    });
}

void LocalServer::change_nickname(Connection& c, int command_id, const std::string& nickname) {
    std::lock_guard lock(mutex_);
    if (!c.live) return;
    CommandRecord record;
    record.kind = CommandRecord::Kind::change_nickname;
    record.value = nickname;
    run_command(c, command_id, record, [&] {
        if (!c.logged_in) return errors::NOT_LOGGED_IN;
        c.nickname = nickname;
        // Sent after the change, so the record carries the new nickname.
        push_logged_in(event(ClientEvent::cmd_user_update, user_record(c)));
        return 0;
    });
}

void LocalServer::join_channel(Connection& c, int command_id, int channel_id, const std::string& password) {
    std::lock_guard lock(mutex_);
    if (!c.live) return;
    CommandRecord record;
    record.kind = CommandRecord::Kind::join;
    record.channel_id = channel_id;
    record.value = password;
    run_command(c, command_id, record, [&] { return do_join(c, channel_id, password); });
}

void LocalServer::text_message(Connection& c, int command_id, const sdk::TextMessage& message) {
    std::lock_guard lock(mutex_);
    if (!c.live) return;
    CommandRecord record;
    record.kind = CommandRecord::Kind::text;
    record.text = message;
    record.channel_id = message.channel_id;
    run_command(c, command_id, record, [&] { return do_text(c, message); });
}

void LocalServer::send_file(Connection& c, int command_id, int channel_id, const std::string& local_path,
                            std::int64_t size) {
    std::lock_guard lock(mutex_);
    if (!c.live) return;
    CommandRecord record;
    record.kind = CommandRecord::Kind::send_file;
    record.channel_id = channel_id;
    record.value = local_path;
    // Just the last path part names the file: /tmp/a/song.mp3 becomes song.mp3.
    const std::string name = std::filesystem::path(local_path).filename().string();
    sdk::RemoteFile added;
    bool accepted = false;
    run_command(c, command_id, record, [&] {
        const int error = do_add_file(c, channel_id, name, size, &added);
        accepted = error == 0;
        return error;
    });
    // False after a failed check and also when the flood rule skipped the body; run_command has
    // reported the error either way.
    if (!accepted) return;
    // The transfer itself follows the command's success: the new file is announced afterwards.
    store_file(added);
    // A second wake-up, because the one in run_command came before the file was stored.
    changed();
}

void LocalServer::delete_file(Connection& c, int command_id, int channel_id, int file_id) {
    std::lock_guard lock(mutex_);
    if (!c.live) return;
    CommandRecord record;
    record.kind = CommandRecord::Kind::delete_file;
    record.channel_id = channel_id;
    record.file_id = file_id;
    // Unlike an upload, the removal is announced from inside the body, so cmd_file_remove arrives
    // before cmd_success.
    run_command(c, command_id, record, [&] { return do_delete_file(c, channel_id, file_id); });
}

}  // namespace velmora::teamtalk::local
