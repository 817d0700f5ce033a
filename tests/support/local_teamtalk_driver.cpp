/*
 * Lets a test act on the in-process server and look at what reached it. Actions such as join and
 * send_private take the server's mutex, find the acting user, run the server's own do_ step and
 * then call changed(), which lets wait_until look again; a refusal throws before changed() is
 * reached. The overridden hooks fill the record lists while that mutex is held, and the accessors
 * copy them out under it. wait_until ties both sides together by re-evaluating a test's condition
 * as the server changes.
 */
#include "support/local_teamtalk_driver.h"

#include <cstdio>
#include <filesystem>

#include <algorithm>
#include <iterator>

#include "teamtalk/local/local_connection.h"

namespace velmora::testing {

using namespace teamtalk;
using local::AudioEntry;
using local::CommandRecord;
using local::LocalServerError;
using sdk::ClientEvent;
namespace sdk_errors = sdk::errors;

std::shared_ptr<LocalServerDriver> LocalServerDriver::start(local::LocalServerOptions options) {
    // The constructor is private, so std::make_shared could not call it. listen() takes the
    // finished shared pointer, which is why it cannot run inside the constructor.
    std::shared_ptr<LocalServerDriver> server(new LocalServerDriver(std::move(options)));
    listen(server);
    return server;
}

LocalServerDriver::LocalServerDriver(local::LocalServerOptions options) : LocalServer(std::move(options)) {}

// Call with mutex_ held. Accepts just logged-in users created by login_user; the id of a real
// instance throws USER_NOT_FOUND like an unknown one, so a test cannot act in the name of the
// client it is testing.
LocalServerDriver::Connection& LocalServerDriver::driver_user(int user_id) {
    Connection* c = find_logged_in(user_id);
    if (!c || !c->driver) throw LocalServerError(sdk_errors::USER_NOT_FOUND, "no driver user " + std::to_string(user_id));
    return *c;
}

// Runs with mutex_ already held, so it takes no lock. The content of an accepted upload is read
// right here, so the test may delete the local file afterwards.
void LocalServerDriver::command_executed(const CommandRecord& record) {
    commands_.push_back(record);
    if (record.kind == CommandRecord::Kind::send_file && record.error == 0) {
        std::string content;
        if (std::FILE* file = std::fopen(record.value.c_str(), "rb")) {
            char buffer[65536];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) content.append(buffer, n);
            std::fclose(file);
        }
        // Keyed by the bare file name: "dir/a.mp3" is kept as "a.mp3", and a later upload of that
        // name replaces it, whatever the channel. A file that could not be opened is kept as an
        // empty string.
        uploaded_contents_[std::filesystem::path(record.value).filename().string()] = std::move(content);
    }
}

std::optional<std::string> LocalServerDriver::uploaded_content(const std::string& file_name) const {
    std::lock_guard lock(mutex_);
    const auto found = uploaded_contents_.find(file_name);
    // No value means that no accepted upload had this name; an empty string means that one did but
    // no bytes were read.
    if (found == uploaded_contents_.end()) return std::nullopt;
    return found->second;
}

void LocalServerDriver::audio_inserted(const AudioEntry& entry) { audio_.push_back(entry); }

void LocalServerDriver::audio_refused() { ++refused_audio_; }

// ----- the network, time and the audio queue -----

void LocalServerDriver::set_reachable(bool reachable) {
    std::lock_guard lock(mutex_);
    reachable_ = reachable;
    changed();
}

void LocalServerDriver::set_audio_queue_capacity(std::chrono::milliseconds capacity) {
    std::lock_guard lock(mutex_);
    // Waiters are not notified here or in set_clock; wait_until notices the effect at its next
    // periodic look.
    audio_capacity_ = capacity;
}

void LocalServerDriver::set_clock(std::function<Clock::time_point()> clock) {
    std::lock_guard lock(mutex_);
    // The timeout of wait_until does not use this clock, so a test can freeze server time and
    // still have its waits end.
    clock_ = std::move(clock);
}

// ----- acting as other users -----

int LocalServerDriver::login_user(const std::string& nickname, const std::string& username, const std::string& password) {
    std::lock_guard lock(mutex_);
    auto c = std::make_shared<Connection>();
    // The number is used up even if the login is refused: when 5 is refused, the next login gets
    // 6.
    c->user_id = next_user_id_++;
    // The mark that lets driver_user and events_of accept this connection, and makes
    // drop_all_connections and connection_count pass over it.
    c->driver = true;
    c->events = std::make_shared<local::EventQueue>();
    // The connection is listed before the login is tried, so a refusal has to take it out again.
    // The lock is held throughout, which keeps other threads from adding an entry behind it before
    // pop_back.
    connections_.push_back(c);
    if (const int error = do_login(*c, nickname, username, password, "velmora-test"); error != 0) {
        c->live = false;
        connections_.pop_back();
        throw LocalServerError(error, "login of " + username + " refused");
    }
    changed();
    return c->user_id;
}

void LocalServerDriver::join(int user_id, int channel_id, const std::string& password) {
    std::lock_guard lock(mutex_);
    // driver_user throws by itself for an unknown user; a non-zero answer of do_join becomes the
    // error number of the exception.
    if (const int error = do_join(driver_user(user_id), channel_id, password); error != 0) {
        throw LocalServerError(error, "join refused");
    }
    changed();
}

void LocalServerDriver::leave(int user_id) {
    std::lock_guard lock(mutex_);
    do_leave(driver_user(user_id));
    changed();
}

void LocalServerDriver::logout(int user_id) {
    std::lock_guard lock(mutex_);
    // The flag is what separates this from drop_connection, which passes true to end the
    // connection as a network failure would.
    do_drop(driver_user(user_id), false);
    changed();
}

void LocalServerDriver::send_private(int from_user_id, int to_user_id, const std::string& text) {
    std::lock_guard lock(mutex_);
    if (const int error = do_private_text(driver_user(from_user_id), to_user_id, text); error != 0) {
        throw LocalServerError(error, "private text refused");
    }
    changed();
}

void LocalServerDriver::send_channel(int from_user_id, const std::string& text) {
    std::lock_guard lock(mutex_);
    if (const int error = do_channel_text(driver_user(from_user_id), text); error != 0)
        throw LocalServerError(error, "channel text refused");
    changed();
}

bool LocalServerDriver::send_audio(int user_id, const sdk::AudioBlock* block) {
    std::lock_guard lock(mutex_);
    // A refused block is reported as false instead of an exception, but a user the driver does not
    // act as still throws.
    return do_insert_audio(driver_user(user_id), block);
}

sdk::RemoteFile LocalServerDriver::upload_file(int user_id, int channel_id, const std::string& name, std::int64_t size) {
    std::lock_guard lock(mutex_);
    sdk::RemoteFile added;
    // do_add_file fills `added` through the pointer, and the file is stored only once it has been
    // accepted, so a refusal leaves nothing behind in the channel from this call.
    if (const int error = do_add_file(driver_user(user_id), channel_id, name, size, &added); error != 0) {
        throw LocalServerError(error, "upload refused");
    }
    store_file(added);
    changed();
    return added;
}

void LocalServerDriver::remove_file(int channel_id, int file_id) {
    std::lock_guard lock(mutex_);
    // Works on channel and file ids alone, so no acting user is needed and no user's rights are
    // consulted here.
    if (!erase_file(channel_id, file_id)) {
        throw LocalServerError(local::errors::FILE_NOT_FOUND, "no file " + std::to_string(file_id));
    }
    changed();
}

void LocalServerDriver::drop_connection(int user_id) {
    std::lock_guard lock(mutex_);
    // Searches all connections, those of instances as well as those the driver acts as, and does
    // not ask for a login as driver_user does.
    for (const auto& c : connections_) {
        if (c->user_id == user_id) {
            do_drop(*c, true);
            changed();
            // Leave the loop at once: do_drop may change connections_, which would invalidate the
            // iteration.
            return;
        }
    }
    throw LocalServerError(sdk_errors::USER_NOT_FOUND, "no connection of user " + std::to_string(user_id));
}

void LocalServerDriver::drop_all_connections() {
    std::lock_guard lock(mutex_);
    // Loops over a copy, since do_drop may change connections_ meanwhile; the shared pointers in
    // the copy also keep each connection alive until the loop is done.
    for (const auto& c : std::vector(connections_)) {
        if (!c->driver) do_drop(*c, true);
    }
    changed();
}

// ----- what happened -----

std::vector<CommandRecord> LocalServerDriver::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::vector<CommandRecord> LocalServerDriver::sent_texts() const {
    std::lock_guard lock(mutex_);
    std::vector<CommandRecord> texts;
    // Selects by kind alone and keeps the order, so a text whose record carries an error is
    // included too.
    std::copy_if(commands_.begin(), commands_.end(), std::back_inserter(texts),
                 [](const CommandRecord& r) { return r.kind == CommandRecord::Kind::text; });
    return texts;
}

std::vector<CommandRecord> LocalServerDriver::status_changes() const {
    std::lock_guard lock(mutex_);
    std::vector<CommandRecord> changes;
    std::copy_if(commands_.begin(), commands_.end(), std::back_inserter(changes),
                 [](const CommandRecord& r) { return r.kind == CommandRecord::Kind::change_status; });
    return changes;
}

std::vector<AudioEntry> LocalServerDriver::audio() const {
    std::lock_guard lock(mutex_);
    return audio_;
}

int LocalServerDriver::refused_audio_blocks() const {
    std::lock_guard lock(mutex_);
    return refused_audio_;
}

std::vector<sdk::User> LocalServerDriver::users() const {
    std::lock_guard lock(mutex_);
    std::vector<sdk::User> list;
    for (const auto& c : connections_) {
        // Connections that have not logged in are left out; users the driver acts as are included.
        if (c->logged_in) list.push_back(user_record(*c));
    }
    return list;
}

std::optional<sdk::User> LocalServerDriver::find_user(const std::string& username) const {
    std::lock_guard lock(mutex_);
    for (const auto& c : connections_) {
        if (c->logged_in && c->username == username) return user_record(*c);
    }
    return std::nullopt;
}

std::optional<sdk::Channel> LocalServerDriver::find_channel(int channel_id) const {
    std::lock_guard lock(mutex_);
    for (const auto& ch : channels_) {
        if (ch.id == channel_id) return channel_record(ch);
    }
    return std::nullopt;
}

std::vector<sdk::RemoteFile> LocalServerDriver::files_in(int channel_id) const {
    std::lock_guard lock(mutex_);
    const auto found = files_.find(channel_id);
    // An unknown channel gives an empty list, the same as a channel without files.
    return found == files_.end() ? std::vector<sdk::RemoteFile>{} : found->second;
}

bool LocalServerDriver::voice_transmission(int user_id) const {
    std::lock_guard lock(mutex_);
    for (const auto& c : connections_) {
        // An unknown user also gives false, so check that the user exists before reading anything
        // into that answer; sound_output behaves the same.
        if (c->user_id == user_id) return c->voice_transmission;
    }
    return false;
}

bool LocalServerDriver::sound_output(int user_id) const {
    std::lock_guard lock(mutex_);
    for (const auto& c : connections_) {
        if (c->user_id == user_id) return c->sound_output;
    }
    return false;
}

int LocalServerDriver::connection_count() const {
    std::lock_guard lock(mutex_);
    // Counts connections that have not logged in as well, so the number can be higher than that of
    // the instances' users.
    return static_cast<int>(std::count_if(connections_.begin(), connections_.end(),
                                          [](const auto& c) { return !c->driver; }));
}

std::vector<sdk::Message> LocalServerDriver::events_of(int user_id) const {
    // The lock covers just the search; the shared pointer keeps the queue alive for the snapshot
    // taken after it is released. An unknown user or one of an instance gives an empty list, not
    // an exception.
    std::shared_ptr<local::EventQueue> events;
    {
        std::lock_guard lock(mutex_);
        for (const auto& c : connections_) {
            if (c->driver && c->user_id == user_id) events = c->events;
        }
    }
    return events ? events->snapshot() : std::vector<sdk::Message>{};
}

std::vector<sdk::TextMessage> LocalServerDriver::texts_received_by(int user_id) const {
    std::vector<sdk::TextMessage> texts;
    for (const auto& message : events_of(user_id)) {
        // The event kind is checked first because std::get throws when the payload holds another
        // type.
        if (message.event == ClientEvent::cmd_user_textmsg) texts.push_back(std::get<sdk::TextMessage>(message.payload));
    }
    return texts;
}

bool LocalServerDriver::wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(mutex_);
            // Read before the predicate runs. If the server changes during the predicate, version_
            // already differs from `seen` and the wait below returns at once; read afterwards,
            // that change would go unnoticed until the next periodic look.
            seen = version_;
        }
        if (predicate()) return true;
        std::unique_lock lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            // The lock is released because the predicate may call accessors that take it. This
            // last look counts a condition that came true after the previous check, even though
            // time has run out.
            lock.unlock();
            return predicate();
        }
        // Audio drains with time alone, so a predicate may turn true without any change: look again soon.
        changed_cv_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(20)),
                               [&] { return version_ != seen; });
    }
}

}  // namespace velmora::testing
