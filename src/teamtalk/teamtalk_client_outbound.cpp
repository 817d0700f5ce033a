// Outbound work of the session: queuing from any thread, and carrying it out on the loop thread under
// the command pacing.

#include <utility>

#include "logging/logger.h"
#include "platform/build_constants.h"
#include "teamtalk/message_splitter.h"
#include "teamtalk/session_settings.h"
#include "teamtalk/teamtalk_client.h"

namespace velmora::teamtalk {

namespace {

// Identity values the session keeps in its settings.
constexpr const char* IDENTITY_KEYS[] = {"nickname", "status_message", "gender"};

// Builds the status line. State "paused" with title "Rádio X" and `now_playing` "A - B" gives
// "Pausado: Rádio X — A - B". States other than "stopped", "preparing" and "paused" count as
// playing; without an item the configured status message is shown.
std::string playback_status_text(const std::string& state, const std::optional<config::Json>& item,
                                 const std::string& status_message) {
    if (state == "stopped" || state == "preparing" || !item || item->is_null()) return status_message;
    std::string title;
    if (item->is_object()) {
        auto found = item->find("title");
        // A title of another JSON type is left out instead of making `get` throw; the placeholder
        // below then takes its place.
        if (found != item->end() && found->is_string()) title = found->get<std::string>();
    }
    if (title.empty()) title = "Sem título";
    // A radio's song of the moment follows its station: "Reproduzindo: Rádio X — Artista - Música".
    if (auto song = item->is_object() ? item->find("now_playing") : item->end();
        item->is_object() && song != item->end() && song->is_string() && !song->get<std::string>().empty())
        title += " — " + song->get<std::string>();
    return std::string(state == "paused" ? "Pausado" : "Reproduzindo") + ": " + title;
}

}  // namespace

// ---- queuing (any thread) -------------------------------------------------------------------------

void TeamTalkClient::enqueue(outbound::Action action) {
    // A closed session never carries anything out again.
    if (stop_.stop_requested()) return;
    // Pushed before the wake, so that the loop finds the action when it looks.
    outbound_.push(std::move(action));
    inbox_.wake();
}

void TeamTalkClient::send_private(const TeamTalkUser& user, std::string text) {
    enqueue(outbound::PrivateText{user.id, std::move(text)});
}

void TeamTalkClient::send_private_id(int user_id, std::string text) {
    enqueue(outbound::PrivateText{user_id, std::move(text)});
}

void TeamTalkClient::send_channel(std::string text) { enqueue(outbound::ChannelText{std::move(text)}); }

void TeamTalkClient::update_playback_status(std::string state, std::optional<config::Json> item) {
    enqueue(outbound::PlaybackStatus{std::move(state), std::move(item)});
}

void TeamTalkClient::change_identity(config::Json values) {
    enqueue(outbound::IdentityChange{std::move(values)});
}

void TeamTalkClient::join_channel(int channel_id, const std::string& password, std::function<void()> on_refused) {
    enqueue(outbound::JoinChannel{channel_id, password, std::move(on_refused)});
}

// ---- carrying out (loop thread) -------------------------------------------------------------------

void TeamTalkClient::settle_pending_join(bool refused) {
    if (!pending_join_) return;
    // Taken out and cleared before the call, so the callback runs at most once and finds no
    // pending join left behind. Without a refusal the callback is simply dropped.
    auto on_refused = std::move(pending_join_->on_refused);
    pending_join_.reset();
    if (refused && on_refused) {
        try {
            on_refused();
        } catch (...) {
            vlog::exception(logging::Level::error, "Falha no observador de eventos TeamTalk");
        }
    }
}

void TeamTalkClient::send_for_session(PacedSend send) { session_sends_.push_back(std::move(send)); }

void TeamTalkClient::send_when_logged_in(PacedSend send) { work_sends_.push_back(std::move(send)); }

// Answers the positive command id, or 0 for every kind of failure: no instance, an exception, or a
// result such as -1. Callers therefore only test for `> 0`, and a failing command does not end the
// loop.
int TeamTalkClient::run_command(const char* label, const Command& command) {
    if (!instance_) return 0;
    int result = 0;
    try {
        // The shared hold keeps the instance in place until the command returns. It ends with the
        // `try` block, before anything is logged or any `on_sent` callback runs.
        std::shared_lock lock(instance_mutex_);
        if (!instance_) return 0;
        result = command(*instance_);
    } catch (...) {
        vlog::exception(logging::Level::error, "Falha ao executar comando TeamTalk: %s", label);
        return 0;
    }
    if (result <= 0) {
        vlog::warning("Comando TeamTalk não retornou identificador positivo: %s -> %d", label, result);
        return 0;
    }
    vlog::debug("Comando TeamTalk enviado: %s -> %d", label, result);
    return result;
}

std::deque<TeamTalkClient::PacedSend>* TeamTalkClient::next_sends() {
    if (!session_sends_.empty()) return &session_sends_;
    // Work waits for a logged-in session: before login, and while reconnecting, every command would be
    // refused and the reply lost.
    if (!logged_in_) return nullptr;
    // Queued work is taken apart one action at a time, only once the sends of the previous one are gone,
    // so actions keep their order (a file listing after a text waits for the text).
    while (work_sends_.empty()) {
        std::optional<outbound::Action> action = outbound_.pop();
        if (!action) return nullptr;
        // An action may leave no paced send behind (file listings and channel queries answer
        // directly, a failing action is dropped), hence the loop. With a three-part text followed
        // by a listing, the listing runs only after the third part has left `work_sends_`.
        execute(*action);
    }
    return &work_sends_;
}

std::optional<util::Clock::time_point> TeamTalkClient::send_due() {
    if (!instance_ || stop_.stop_requested()) return std::nullopt;
    std::deque<PacedSend>* from = next_sends();
    if (!from) return std::nullopt;
    // The slot is not due yet: the send stays at the front of its queue and the loop learns when
    // to come back.
    if (std::optional<util::Clock::time_point> due = pacer_.hold(from->front().label)) return due;
    // Removed from the queue before it runs, so that a failure in the command or its callback
    // can't send it a second time.
    PacedSend send = std::move(from->front());
    from->pop_front();
    const auto started = stall_clock_->now();
    int command = 0;
    if (!send.still_wanted || send.still_wanted()) {
        // The slot is taken only for a send that is still wanted, but before its outcome is known,
        // so a failed command uses one up as well.
        pacer_.take();
        command = run_command(send.label, send.command);
    }
    // Also called for a send that was dropped, with command 0; callbacks that must tell this from
    // a failure keep their own flag, as the upload does.
    if (send.on_sent) {
        try {
            send.on_sent(command);
        } catch (...) {
            vlog::exception(logging::Level::error, "Falha ao concluir comando TeamTalk: %s", send.label);
        }
    }
    note_busy(send.label, started);
    // The next send's slot is usually the interval away: the loop looks again then, handling events
    // meanwhile. A send passed over took no slot, so the next may be due at once.
    std::deque<PacedSend>* rest = next_sends();
    if (!rest) return std::nullopt;
    // Only looks at the next send and leaves it queued. If the pacer holds it, the answer is that
    // due time, otherwise the present moment, which makes the loop call again right away.
    return pacer_.hold(rest->front().label).value_or(clock_->now());
}

void TeamTalkClient::execute(outbound::Action& action) {
    try {
        // Picks the overload for the action's type. A new kind of action needs its own overload,
        // or this line doesn't compile. An error costs only this action; sends it had already
        // queued stay queued.
        std::visit([this](auto& item) { execute(item); }, action);
    } catch (...) {
        vlog::exception(logging::Level::error, "Falha ao executar ação TeamTalk pendente");
    }
}

void TeamTalkClient::execute(outbound::PrivateText& action) {
    // Each part becomes a paced send of its own, so a long text takes several slots and its parts
    // go out in order.
    for (std::string& part : split_message(action.text)) {
        send_when_logged_in({"mensagem privada", [user_id = action.user_id, part = std::move(part)](sdk::Instance& instance) {
            sdk::TextMessage message;
            message.type = sdk::TextMsgType::user;
            // Asked when the part is sent, not when it is queued: a reconnect in between can give
            // the bot another user id.
            message.from_user_id = instance.my_user_id();
            message.to_user_id = user_id;
            message.message = part;
            return instance.do_text_message(message);
        }, {}, {}});
    }
}

void TeamTalkClient::execute(outbound::ChannelText& action) {
    for (std::string& part : split_message(action.text)) {
        send_when_logged_in({"mensagem no canal", [part = std::move(part)](sdk::Instance& instance) {
            sdk::TextMessage message;
            message.type = sdk::TextMsgType::channel;
            message.from_user_id = instance.my_user_id();
            // The text goes to the channel the bot is in when the part is sent, which a join
            // carried out earlier may have changed.
            message.channel_id = instance.my_channel_id();
            message.message = part;
            return instance.do_text_message(message);
        }, {}, {}});
    }
}

void TeamTalkClient::execute(outbound::PlaybackStatus& action) {
    // The settings are read when the action is taken apart, so an identity change queued earlier
    // has already been stored and shows up here.
    std::string text = playback_status_text(action.state, action.item, settings_.text("status_message"));
    int mode = status_mode_for_gender(settings_.text("gender", "neutral"));
    send_when_logged_in({"atualizar status de reprodução", [mode, text = std::move(text)](sdk::Instance& instance) {
                             return instance.do_change_status(mode, text);
                         }, {}, {}});
}

void TeamTalkClient::execute(outbound::IdentityChange& action) {
    if (action.values.is_object()) {
        // Only the keys listed above are stored; others in `values` are ignored, and a key that is
        // absent keeps its present setting.
        for (const char* key : IDENTITY_KEYS) {
            auto found = action.values.find(key);
            if (found != action.values.end()) settings_.set(key, *found);
        }
    }
    // Read back from the settings rather than from `values`: a change of the gender alone still
    // sends a complete nickname and status, as two paced commands.
    std::string nickname = settings_.text("nickname");
    if (nickname.empty()) nickname = platform::CLIENT_NAME;
    send_when_logged_in({"alterar apelido", [nickname = std::move(nickname)](sdk::Instance& instance) {
                             return instance.do_change_nickname(nickname);
                         }, {}, {}});
    int mode = status_mode_for_gender(settings_.text("gender", "neutral"));
    send_when_logged_in({"alterar status", [mode, status_message = settings_.text("status_message")](
                                               sdk::Instance& instance) {
                             return instance.do_change_status(mode, status_message);
                         }, {}, {}});
}

void TeamTalkClient::execute(outbound::JoinChannel& action) {
    const int channel_id = action.channel_id;
    send_when_logged_in(
        {"entrar no canal",
         [channel_id, password = std::move(action.password)](sdk::Instance& instance) {
             return instance.do_join_channel_by_id(channel_id, password);
         },
         {},
         [this, channel_id, on_refused = std::move(action.on_refused)](int command) mutable {
             vlog::info("Mudança para o canal %d enviada como comando %d", channel_id, command);
             settle_pending_join(true);  // an older change still unanswered is superseded
             if (command > 0) {
                 // The session number is kept beside the command id, since an id alone says
                 // nothing about which instance it came from. This runs on the loop thread right
                 // after the send, so the join is recorded before the loop can handle the server's
                 // answer.
                 pending_join_ = PendingJoin{session_, command, std::move(on_refused)};
             } else if (on_refused) {
                 // Nothing was sent, so no answer will come to settle this join; the callback has
                 // to be told here. An exception from it is caught in `send_due`.
                 on_refused();
             }
             emit_status("Solicitação de entrada no canal enviada...");
         }});
}

}  // namespace velmora::teamtalk
