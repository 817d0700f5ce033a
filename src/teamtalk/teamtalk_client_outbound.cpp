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

std::string playback_status_text(const std::string& state, const std::optional<config::Json>& item,
                                 const std::string& status_message) {
    if (state == "stopped" || state == "preparing" || !item || item->is_null()) return status_message;
    std::string title;
    if (item->is_object()) {
        auto found = item->find("title");
        if (found != item->end() && found->is_string()) title = found->get<std::string>();
    }
    if (title.empty()) title = "Sem título";
    return std::string(state == "paused" ? "Pausado" : "Reproduzindo") + ": " + title;
}

}  // namespace

// ---- queuing (any thread) -------------------------------------------------------------------------

void TeamTalkClient::enqueue(outbound::Action action) {
    // A closed session never carries anything out again.
    if (stop_.stop_requested()) return;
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

int TeamTalkClient::run_command(const char* label, const Command& command, const std::function<bool()>& still_wanted) {
    if (!instance_) return 0;
    if (!pacer_.acquire(label, stop_.get_token())) return 0;
    if (still_wanted && !still_wanted()) return 0;
    int result = 0;
    try {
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

void TeamTalkClient::execute_pending() {
    // Work waits for a logged-in session: before login, and while reconnecting, every command would be
    // refused and the reply lost.
    std::stop_token stop = stop_.get_token();
    while (logged_in_ && !stop.stop_requested()) {
        std::optional<outbound::Action> action = outbound_.pop();
        if (!action) return;
        execute(*action);
    }
}

void TeamTalkClient::execute(outbound::Action& action) {
    try {
        std::visit([this](auto& item) { execute(item); }, action);
    } catch (...) {
        vlog::exception(logging::Level::error, "Falha ao executar ação TeamTalk pendente");
    }
}

void TeamTalkClient::execute(outbound::PrivateText& action) {
    for (const std::string& part : split_message(action.text)) {
        run_command("mensagem privada", [&](sdk::Instance& instance) {
            sdk::TextMessage message;
            message.type = sdk::TextMsgType::user;
            message.from_user_id = instance.my_user_id();
            message.to_user_id = action.user_id;
            message.message = part;
            return instance.do_text_message(message);
        });
    }
}

void TeamTalkClient::execute(outbound::ChannelText& action) {
    for (const std::string& part : split_message(action.text)) {
        run_command("mensagem no canal", [&](sdk::Instance& instance) {
            sdk::TextMessage message;
            message.type = sdk::TextMsgType::channel;
            message.from_user_id = instance.my_user_id();
            message.channel_id = instance.my_channel_id();
            message.message = part;
            return instance.do_text_message(message);
        });
    }
}

void TeamTalkClient::execute(outbound::PlaybackStatus& action) {
    std::string text = playback_status_text(action.state, action.item, settings_.text("status_message"));
    int mode = status_mode_for_gender(settings_.text("gender", "neutral"));
    run_command("atualizar status de reprodução",
                [&](sdk::Instance& instance) { return instance.do_change_status(mode, text); });
}

void TeamTalkClient::execute(outbound::IdentityChange& action) {
    if (action.values.is_object()) {
        for (const char* key : IDENTITY_KEYS) {
            auto found = action.values.find(key);
            if (found != action.values.end()) settings_.set(key, *found);
        }
    }
    std::string nickname = settings_.text("nickname");
    if (nickname.empty()) nickname = platform::CLIENT_NAME;
    run_command("alterar apelido", [&](sdk::Instance& instance) { return instance.do_change_nickname(nickname); });
    int mode = status_mode_for_gender(settings_.text("gender", "neutral"));
    std::string status_message = settings_.text("status_message");
    run_command("alterar status",
                [&](sdk::Instance& instance) { return instance.do_change_status(mode, status_message); });
}

void TeamTalkClient::execute(outbound::JoinChannel& action) {
    int command = run_command("entrar no canal", [&](sdk::Instance& instance) {
        return instance.do_join_channel_by_id(action.channel_id, action.password);
    });
    vlog::info("Mudança para o canal %d enviada como comando %d", action.channel_id, command);
    settle_pending_join(true);  // an older change still unanswered is superseded
    if (command > 0) {
        pending_join_ = PendingJoin{session_, command, std::move(action.on_refused)};
    } else if (action.on_refused) {
        action.on_refused();
    }
    emit_status("Solicitação de entrada no canal enviada...");
}

}  // namespace velmora::teamtalk
