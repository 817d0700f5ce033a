// The local server's answers to a client's queries, its audio queue, and its set-up.

#include <algorithm>
#include <cstring>

#include "teamtalk/local/local_connection.h"
#include "teamtalk/local/local_server.h"

namespace velmora::teamtalk::local {

using sdk::ClientEvent;
namespace sdk_errors = sdk::errors;

namespace {

// Empty parts are dropped, so "/a//b/" gives {a, b}, while "/" and an empty string give no parts.
// A leading or trailing slash makes no difference to the result.
std::vector<std::string> path_parts(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

// ----- queries of a client -----

int LocalServer::user_id_of(const Connection& c) const {
    std::lock_guard lock(mutex_);
    // Needs only a live connection, not a login, because the id is assigned on connection.
    return c.live ? c.user_id : 0;
}

int LocalServer::channel_of(const Connection& c) const {
    std::lock_guard lock(mutex_);
    return c.live && c.logged_in ? c.channel_id : 0;
}

// Walks down from the root, matching one name per level among the children of the current channel.
// "/" has no parts and so answers 1, the root; an empty path or a name with no match answers 0.
// Names are compared exactly, case included.
int LocalServer::channel_id_from_path(const Connection& c, const std::string& path) const {
    std::lock_guard lock(mutex_);
    if (!c.live || !c.logged_in || path.empty()) return 0;
    int current = 1;
    for (const auto& part : path_parts(path)) {
        const auto child = std::find_if(channels_.begin(), channels_.end(), [&](const ChannelState& ch) {
            return ch.parent_id == current && ch.name == part;
        });
        if (child == channels_.end()) return 0;
        current = child->id;
    }
    return current;
}

std::optional<std::string> LocalServer::channel_path(const Connection& c, int channel_id) const {
    std::lock_guard lock(mutex_);
    if (!c.live || !c.logged_in) return std::nullopt;
    std::string path = path_of(channel_id);
    // An empty path from path_of is taken to mean that there is no such channel.
    if (path.empty()) return std::nullopt;
    return path;
}

std::optional<sdk::User> LocalServer::user(const Connection& c, int user_id) const {
    std::lock_guard lock(mutex_);
    if (!c.live || !c.logged_in) return std::nullopt;
    const Connection* other = find_logged_in(user_id);
    if (!other) return std::nullopt;
    return user_record(*other);
}

std::optional<sdk::Channel> LocalServer::channel(const Connection& c, int channel_id) const {
    std::lock_guard lock(mutex_);
    if (!c.live || !c.logged_in) return std::nullopt;
    for (const auto& ch : channels_) {
        if (ch.id == channel_id) return channel_record(ch);
    }
    return std::nullopt;
}

std::optional<std::vector<sdk::Channel>> LocalServer::channels(const Connection& c) const {
    std::lock_guard lock(mutex_);
    if (!c.live || !c.logged_in) return std::nullopt;
    std::vector<sdk::Channel> list;
    for (const auto& ch : channels_) list.push_back(channel_record(ch));
    return list;
}

std::optional<sdk::ServerProperties> LocalServer::properties(const Connection& c) const {
    std::lock_guard lock(mutex_);
    if (!c.live || !c.logged_in) return std::nullopt;
    return sdk::ServerProperties{options_.server_name};
}

std::optional<std::vector<sdk::RemoteFile>> LocalServer::files(const Connection& c, int channel_id) const {
    std::lock_guard lock(mutex_);
    if (!c.live || !c.logged_in) return std::nullopt;
    // An unknown channel answers nothing, whereas a known one without an entry in files_ answers
    // an empty list, so callers can tell the two apart.
    if (std::none_of(channels_.begin(), channels_.end(), [&](const ChannelState& ch) { return ch.id == channel_id; })) {
        return std::nullopt;
    }
    const auto found = files_.find(channel_id);
    if (found == files_.end()) return std::vector<sdk::RemoteFile>{};
    return found->second;
}

// ----- audio -----

bool LocalServer::insert_audio(Connection& c, const sdk::AudioBlock* block) {
    std::lock_guard lock(mutex_);
    return do_insert_audio(c, block);
}

// Runs under mutex_, which is not recursive, so it must not call the public methods that lock.
// Every check comes before the client's queue is touched: a refused block leaves stream_active and
// audio_queue_end as they were, and the same block can be offered again.
bool LocalServer::do_insert_audio(Connection& c, const sdk::AudioBlock* block) {
    if (!c.live || !c.logged_in) return false;
    // Offs that fell due before this block go first.
    settle_voice_locked();
    const auto t = now();
    AudioEntry entry;
    entry.user_id = c.user_id;
    entry.username = c.username;
    entry.inserted_at = t;
    if (!block) {
        // Ending a stream needs only a login, not a channel or an active stream. Audio already
        // queued still plays, since audio_queue_end is left alone.
        c.stream_active = false;
        entry.end_of_stream = true;
        // The end falls where the queued audio runs out, or now if the queue has already drained.
        entry.plays_at = std::max(t, c.audio_queue_end);
        audio_inserted(entry);
        changed();
        return true;
    }
    const bool valid = block->raw_audio && block->samples > 0 && block->sample_rate > 0 &&
                       (block->channels == 1 || block->channels == 2);
    bool accepted = valid && c.channel_id != 0 && !c.voice_transmission;
    if (accepted) {
        // try_emplace keeps an existing entry, so the first format seen for a stream id stays and
        // a later block with another rate or channel count is refused.
        const auto format = c.stream_formats.try_emplace(block->stream_id, block->sample_rate, block->channels).first;
        accepted = format->second == std::make_pair(block->sample_rate, block->channels);
    }
    // Samples are counted per channel, so the channel count plays no part: 960 samples at 48000 Hz
    // last 20 ms. The product is widened to 64 bits because 960 × 1,000,000,000 does not fit in
    // 32. Invalid blocks get here too, hence the floor of 1 under the divisor.
    const auto duration = std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(block->samples) * 1'000'000'000 /
                                 std::max(block->sample_rate, 1)));
    // A drained queue has its end in the past, so the block starts now; otherwise it starts right
    // behind the audio still waiting.
    const auto start = std::max(t, c.audio_queue_end);
    // start - t is the audio still queued. With a capacity of 3000 ms, a 20 ms block is accepted
    // on top of 2980 ms, which fills the queue exactly, but refused on top of 2990 ms.
    if (accepted && (start - t) + duration > audio_capacity_) accepted = false;
    if (!accepted) {
        audio_refused();
        changed();
        return false;
    }
    c.stream_active = true;
    // Must be set before voice_heard, which derives the time of the voice-off from it.
    c.audio_queue_end = start + duration;
    voice_heard(c);
    entry.stream_id = block->stream_id;
    entry.sample_rate = block->sample_rate;
    entry.channels = block->channels;
    entry.samples = block->samples;
    entry.sample_index = block->sample_index;
    entry.stream_types = block->stream_types;
    // One value per sample and channel: 960 stereo samples make 1920 values, or 3840 bytes. The
    // entry holds its own copy of the caller's buffer.
    entry.pcm.resize(static_cast<std::size_t>(block->samples) * static_cast<std::size_t>(block->channels));
    std::memcpy(entry.pcm.data(), block->raw_audio, entry.pcm.size() * sizeof(std::int16_t));
    entry.plays_at = start;
    audio_inserted(entry);
    changed();
    return true;
}

bool LocalServer::enable_voice_transmission(Connection& c, bool enable) {
    std::lock_guard lock(mutex_);
    // Switching off succeeds on any live connection, even while a stream is active.
    if (!c.live) return false;
    // As the vendor's library: ordinary transmission does not start over an inserted stream.
    if (enable && c.stream_active) return false;
    c.voice_transmission = enable;
    changed();
    return true;
}

void LocalServer::set_sound_output(Connection& c, bool on) {
    std::lock_guard lock(mutex_);
    c.sound_output = on;
    // With the set emptied, a reopened device gets a new voice-on event at the talker's next
    // accepted block.
    if (!on) c.hearing.clear();
    changed();
}

// ----- voice states -----

void LocalServer::voice_heard(Connection& talker) {
    // Moves with each accepted block: if the queue ends at 100 ms the voice goes off at 600 ms,
    // and another 20 ms block makes that 620 ms.
    talker.voice_until = talker.audio_queue_end + VOICE_OFF_DELAY;
    for (const auto& listener : connections_) {
        // The insert must stay last in this condition: it runs only for a listener that passes the
        // other tests. It fails when the listener already hears the talker, so a run of blocks
        // gives one voice-on event.
        if (listener.get() == &talker || !listener->live || !listener->logged_in || !listener->sound_output ||
            listener->channel_id != talker.channel_id || !listener->hearing.insert(talker.user_id).second) {
            continue;
        }
        sdk::User record = user_record(talker);
        record.state = sdk::USERSTATE_VOICE;
        push(*listener, sdk::Message{ClientEvent::user_statechange, 0, false, record});
    }
}

// Goes through each listener's set of heard users, drops pairs that no longer share a channel,
// pushes the offs that are due and keeps the rest. The iterator advances by erase or by the
// explicit increment, never both.
std::optional<Clock::duration> LocalServer::settle_voice_locked() {
    const auto t = now();
    std::optional<Clock::time_point> next;
    bool pushed = false;
    for (const auto& listener : connections_) {
        for (auto id = listener->hearing.begin(); id != listener->hearing.end();) {
            const Connection* talker = find_logged_in(*id);
            // Gone from the channel (either of them): the state ends with the user's departure.
            if (!talker || !listener->logged_in || talker->channel_id != listener->channel_id) {
                id = listener->hearing.erase(id);
                continue;
            }
            if (t < talker->voice_until) {
                // Keeps the earliest pending off over all listeners, which decides how long the
                // caller may wait.
                next = next ? std::min(*next, talker->voice_until) : talker->voice_until;
                ++id;
                continue;
            }
            push(*listener, sdk::Message{ClientEvent::user_statechange, 0, false, user_record(*talker)});
            pushed = true;
            id = listener->hearing.erase(id);
        }
    }
    // A pass that pushes nothing does not count as a change, so repeated polling wakes nobody.
    if (pushed) changed();
    if (!next) return std::nullopt;
    // Always above zero, because only times later than t are kept in next.
    return *next - t;
}

std::optional<Clock::duration> LocalServer::settle_voice() {
    std::lock_guard lock(mutex_);
    return settle_voice_locked();
}

// ----- set-up -----

void LocalServer::add_account(const std::string& username, const std::string& password, std::uint32_t user_type) {
    std::lock_guard lock(mutex_);
    // An existing user name gets the new password and type in place of the old ones.
    accounts_[username] = {password, user_type};
}

int LocalServer::add_channel(int parent_id, const std::string& name, const std::string& password,
                             std::int64_t disk_quota) {
    std::lock_guard lock(mutex_);
    if (std::none_of(channels_.begin(), channels_.end(), [&](const ChannelState& ch) { return ch.id == parent_id; })) {
        throw LocalServerError(sdk_errors::CHANNEL_NOT_FOUND, "no parent channel " + std::to_string(parent_id));
    }
    // Appending after the parent check keeps every parent ahead of its children in channels_, an
    // order remove_channel relies on.
    channels_.push_back(ChannelState{next_channel_id_++, parent_id, name, password, disk_quota});
    push_logged_in(sdk::Message{ClientEvent::cmd_channel_new, 0, false, channel_record(channels_.back())});
    changed();
    return channels_.back().id;
}

void LocalServer::set_channel_password(int channel_id, const std::string& password) {
    std::lock_guard lock(mutex_);
    for (auto& ch : channels_) {
        if (ch.id != channel_id) continue;
        ch.password = password;
        push_logged_in(sdk::Message{ClientEvent::cmd_channel_update, 0, false, channel_record(ch)});
        changed();
        return;
    }
    throw LocalServerError(sdk_errors::CHANNEL_NOT_FOUND, "no channel " + std::to_string(channel_id));
}

void LocalServer::set_disk_quota(int channel_id, std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    for (auto& ch : channels_) {
        if (ch.id != channel_id) continue;
        // Changes only the limit; files already stored stay, even if they exceed it.
        ch.disk_quota = bytes;
        push_logged_in(sdk::Message{ClientEvent::cmd_channel_update, 0, false, channel_record(ch)});
        changed();
        return;
    }
    throw LocalServerError(sdk_errors::CHANNEL_NOT_FOUND, "no channel " + std::to_string(channel_id));
}

// An unknown id ends quietly, with no error and no event, unlike the two setters above, which
// throw.
void LocalServer::remove_channel(int channel_id) {
    std::lock_guard lock(mutex_);
    if (channel_id == root_channel_id()) throw LocalServerError(sdk_errors::NOT_AUTHORIZED, "the root stays");
    std::vector<int> doomed{channel_id};
    // Children were created after their parents, so one pass in creation order finds the whole subtree.
    for (const auto& ch : channels_) {
        if (std::find(doomed.begin(), doomed.end(), ch.parent_id) != doomed.end()) doomed.push_back(ch.id);
    }
    // Goes backwards so that sub-channels are removed before their parents. With 2 under the root
    // and 3 under 2, removing 2 collects {2, 3} and announces 3 first, while its parent still
    // exists.
    for (auto id = doomed.rbegin(); id != doomed.rend(); ++id) {
        const auto found = std::find_if(channels_.begin(), channels_.end(), [&](const ChannelState& ch) { return ch.id == *id; });
        if (found == channels_.end()) continue;
        for (const auto& c : connections_) {
            // Users leave while the channel is still listed, before its record and files go.
            if (c->logged_in && c->channel_id == *id) do_leave(*c);
        }
        // Copied before the erase, which invalidates found.
        const sdk::Channel record = channel_record(*found);
        channels_.erase(found);
        files_.erase(*id);
        push_logged_in(sdk::Message{ClientEvent::cmd_channel_remove, 0, false, record});
    }
    changed();
}

void LocalServer::set_server_name(const std::string& name) {
    std::lock_guard lock(mutex_);
    // No event goes out; clients see the new name when they next query the properties.
    options_.server_name = name;
    changed();
}

void LocalServer::set_flood_rule(int max_commands, std::chrono::milliseconds window) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier rule as a whole, count and window together.
    flood_rule_ = std::make_pair(max_commands, window);
}

void LocalServer::clear_flood_rule() {
    std::lock_guard lock(mutex_);
    flood_rule_.reset();
}
}  // namespace velmora::teamtalk::local
