/*
 * Adds guests to the in-process server: Connection entries marked `driver` that no client instance
 * owns. Guest actions lock mutex_ and call the inherited do_* bodies directly, so they bypass
 * run_command and its command records, flood count and processing events. A refused login, move or
 * text becomes a LocalServerError. Texts sent to a guest wait in its own EventQueue until
 * take_texts drains it.
 */
#include "teamtalk/local/local_playground.h"

#include "teamtalk/local/local_connection.h"

namespace velmora::teamtalk::local {

namespace sdk_errors = sdk::errors;

std::shared_ptr<LocalPlayground> LocalPlayground::start(const std::string& host, int tcp_port) {
    LocalServerOptions options;
    options.host = host;
    options.tcp_port = tcp_port;
    options.server_name = SERVER_NAME;
    options.open_accounts = true;
    // make_shared can't reach the private constructor, and a shared_ptr must exist before `listen`
    // can register the server.
    std::shared_ptr<LocalPlayground> server(new LocalPlayground(std::move(options)));
    listen(server);
    server->add_channel(server->root_channel_id(), "Música");
    server->add_channel(server->root_channel_id(), "Conversa");
    return server;
}

LocalPlayground::LocalPlayground(LocalServerOptions options) : LocalServer(std::move(options)) {}

// The caller must hold mutex_, as the reference points into an entry of connections_. A client's
// user id counts as not found, so guest actions can't speak for a client.
LocalServer::Connection& LocalPlayground::guest(int user_id) {
    Connection* c = find_logged_in(user_id);
    if (!c || !c->driver) throw LocalServerError(sdk_errors::USER_NOT_FOUND, "Usuário local não encontrado.");
    return *c;
}

int LocalPlayground::add_guest(const std::string& nickname) {
    std::lock_guard lock(mutex_);
    auto c = std::make_shared<Connection>();
    c->user_id = next_user_id_++;
    c->driver = true;
    c->events = std::make_shared<EventQueue>();
    connections_.push_back(c);
    if (const int error = do_login(*c, nickname, "visitante-" + std::to_string(c->user_id), "", "velmora-web");
        error != 0) {
        c->live = false;
        // Still the last entry, since mutex_ has been held from the push_back on. The user id
        // stays spent.
        connections_.pop_back();
        throw LocalServerError(error, "O visitante local não conseguiu entrar no servidor.");
    }
    changed();
    return c->user_id;
}

void LocalPlayground::remove_guest(int user_id) {
    std::lock_guard lock(mutex_);
    Connection* c = find_logged_in(user_id);
    if (!c || !c->driver) return;
    do_drop(*c, false);
    changed();
}

void LocalPlayground::move_guest(int user_id, int channel_id) {
    std::lock_guard lock(mutex_);
    Connection& c = guest(user_id);
    // do_join would answer ALREADY_IN_CHANNEL here and turn a repeated move into an exception.
    if (c.channel_id == channel_id) return;
    if (const int error = do_join(c, channel_id, ""); error != 0)
        throw LocalServerError(error, "O visitante local não conseguiu entrar no canal do bot.");
    changed();
}

void LocalPlayground::guest_private(int from_user_id, int to_user_id, const std::string& text) {
    std::lock_guard lock(mutex_);
    if (const int error = do_private_text(guest(from_user_id), to_user_id, text); error != 0)
        throw LocalServerError(error, "A mensagem privada não foi entregue.");
    changed();
}

void LocalPlayground::guest_channel(int from_user_id, const std::string& text) {
    std::lock_guard lock(mutex_);
    if (const int error = do_channel_text(guest(from_user_id), text); error != 0)
        throw LocalServerError(error, "A mensagem do canal não foi entregue.");
    changed();
}

std::vector<GuestText> LocalPlayground::take_texts(int user_id) {
    std::shared_ptr<EventQueue> events;
    {
        std::lock_guard lock(mutex_);
        Connection* c = find_logged_in(user_id);
        if (!c || !c->driver) return {};
        events = c->events;
    }
    std::vector<sdk::TextMessage> texts;
    // Drained without mutex_; the shared_ptr keeps the queue alive even if the guest is removed
    // meanwhile. Login, join and other notices are discarded on the way.
    while (auto message = events->pop(0)) {
        if (message->event == sdk::ClientEvent::cmd_user_textmsg)
            texts.push_back(std::get<sdk::TextMessage>(message->payload));
    }
    std::vector<GuestText> out;
    std::lock_guard lock(mutex_);
    for (const auto& t : texts) {
        GuestText g;
        g.private_text = t.type == sdk::TextMsgType::user;
        g.from_user_id = t.from_user_id;
        const Connection* from = find_logged_in(t.from_user_id);
        // A sender who has gone is shown by username, such as visitante-7 for guest 7.
        g.from_nickname = from ? from->nickname : t.from_username;
        g.text = t.message;
        out.push_back(std::move(g));
    }
    return out;
}

std::optional<int> LocalPlayground::channel_at(const std::string& path) const {
    std::lock_guard lock(mutex_);
    for (const auto& channel : channels_) {
        std::string own = path_of(channel.id);
        // path_of ends in a slash, so the last test accepts "/Conversa" for "/Conversa/" and an
        // empty path for the root.
        if (own == path || own + "/" == path || own == path + "/") return channel.id;
    }
    return std::nullopt;
}

std::optional<int> LocalPlayground::client_in_channel(int channel_id, const std::string& nickname) const {
    std::lock_guard lock(mutex_);
    std::optional<int> any;
    for (const auto& c : connections_) {
        if (c->driver || !c->logged_in || c->channel_id != channel_id) continue;
        if (c->nickname == nickname) return c->user_id;
        // The first client in connection order, returned only when no nickname matches exactly.
        if (!any) any = c->user_id;
    }
    return any;
}

}  // namespace velmora::teamtalk::local
