/*
 * Relays chat lines between the page and the local server, pulling replies instead of being
 * notified of them. Incoming texts wait in the server until a send or a transcript request runs
 * collect, which appends them to the profile's bounded list. A profile's guest is created by its
 * first send and lives until forget or the destructor removes it.
 */
#include "web/local_chat.h"

#include "teamtalk/local/local_playground.h"
#include "util/text.h"

namespace velmora::web {

using teamtalk::local::LocalServerError;

LocalChat::LocalChat(std::shared_ptr<teamtalk::local::LocalPlayground> server) : server_(std::move(server)) {}

LocalChat::~LocalChat() {
    std::lock_guard lock(mutex_);
    for (auto& [id, conversation] : conversations_) {
        if (conversation.guest != 0) server_->remove_guest(conversation.guest);
    }
}

// Creates an empty entry on first use, which only send wants; transcript and forget look the
// profile up with find instead.
LocalChat::Conversation& LocalChat::conversation(const std::string& profile_id) { return conversations_[profile_id]; }

void LocalChat::add(Conversation& conversation, config::Json line) {
    conversation.lines.push_back(std::move(line));
    while (conversation.lines.size() > MAX_LINES) conversation.lines.pop_front();
}

void LocalChat::collect(Conversation& conversation) {
    // Guest 0 means that no guest has been created yet, so there is nothing to fetch.
    if (conversation.guest == 0) return;
    for (auto& text : server_->take_texts(conversation.guest)) {
        if (text.from_user_id == conversation.guest) continue;  // the echo of our own channel text
        add(conversation, {{"from", text.from_nickname},
                           {"kind", text.private_text ? "private" : "channel"},
                           {"mine", false},
                           {"text", text.text}});
    }
}

void LocalChat::send(const std::string& profile_id, const std::string& bot_nickname, const std::string& channel_path,
                     const std::string& text, bool private_text) {
    const std::string message = util::trim(text);
    if (message.empty()) throw ChatError("Digite uma mensagem para enviar.");
    // The limit counts bytes, not letters: 600 times "ã" in UTF-8 is 1200 bytes and is refused.
    if (message.size() > MAX_TEXT_BYTES) throw ChatError("A mensagem é longa demais.");
    if (channel_path.empty()) throw ChatError("O perfil precisa estar conectado a um canal para conversar.");
    // Channel and bot are resolved before the conversation is touched, so a request refused here
    // creates neither an entry nor a guest.
    const auto channel = server_->channel_at(channel_path);
    if (!channel) throw ChatError("O canal do bot não foi encontrado no servidor local.");
    const auto bot = server_->client_in_channel(*channel, bot_nickname);
    if (!bot) throw ChatError("O bot não está no canal informado.");

    std::lock_guard lock(mutex_);
    Conversation& c = conversation(profile_id);
    try {
        if (c.guest == 0) c.guest = server_->add_guest("Visitante");
        // Replies already waiting go into the transcript before the new message, which keeps the
        // oldest first.
        collect(c);
        server_->move_guest(c.guest, *channel);
        if (private_text) server_->guest_private(c.guest, *bot, util::sanitize_utf8(message));
        else server_->guest_channel(c.guest, util::sanitize_utf8(message));
    } catch (const LocalServerError& error) {
        throw ChatError(error.what());
    }
    // Reached only when the server calls did not throw, so a failed send leaves no line of its
    // own.
    add(c, {{"from", "Você"}, {"kind", private_text ? "private" : "channel"}, {"mine", true}, {"text", message}});
}

config::Json LocalChat::transcript(const std::string& profile_id) {
    std::lock_guard lock(mutex_);
    const auto it = conversations_.find(profile_id);
    config::Json lines = config::Json::array();
    if (it == conversations_.end()) return lines;
    collect(it->second);
    for (const auto& line : it->second.lines) lines.push_back(line);
    return lines;
}

void LocalChat::forget(const std::string& profile_id) {
    std::lock_guard lock(mutex_);
    const auto it = conversations_.find(profile_id);
    if (it == conversations_.end()) return;
    // The entry holds the guest's id, so the guest has to go before the entry is erased.
    if (it->second.guest != 0) server_->remove_guest(it->second.guest);
    conversations_.erase(it);
}

}  // namespace velmora::web
