/*
 * Runs one TeamTalk session: connects an instance, logs in, joins the configured channel, passes
 * library messages on to callbacks and reconnects after a loss. run() is the loop; a reader fills
 * the inbox, handle() dispatches each entry, and the handlers give their login, status and join
 * commands to send_for_session(). Using the installed instance takes instance_mutex_ shared,
 * replacing it takes it exclusively, and sound_mutex_ or audio_mutex_ is locked only after it.
 * session_ numbers the installed instances, so entries of an earlier one can be recognised.
 * Callbacks and events go out after the instance lock is released.
 */
#include "teamtalk/teamtalk_client.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "logging/logger.h"
#include "platform/build_constants.h"
#include "teamtalk/sdk/sdk_loader.h"
#include "teamtalk/session_settings.h"
#include "logging/thread_name.h"
#include "util/loop_guard.h"
#include "util/text.h"
#include "util/thread.h"

namespace velmora::teamtalk {

namespace {

// The reader's name follows the loop thread's ("VelmoraBotProfile-{id}" → "VelmoraBotEvents-{id}"), so its
// log lines still belong to the profile.
std::string reader_thread_name() {
    const std::string& loop = logging::thread_name();
    auto dash = loop.find('-');
    // The suffix is taken from the first dash on, dash included; a loop name without one gives the
    // bare prefix.
    return "VelmoraBotEvents" + (dash == std::string::npos ? std::string() : loop.substr(dash));
}

std::string shown_path(const std::string& path) { return path.empty() ? "/" : path; }

// Deleter of the shared instance. It runs on whichever thread drops the last reference, possibly
// the reader's, and must not throw there; a failed close is logged and the object is deleted all
// the same.
void close_instance(sdk::Instance* instance) noexcept {
    try {
        instance->close();
    } catch (...) {
        vlog::exception(logging::Level::debug, "Falha ao fechar instância TeamTalk anterior");
    }
    delete instance;
}

}  // namespace

// Some initialisers read other members: pacer_ needs clock_ and settings_, and stall_clock_ falls
// back to clock_. Members are initialised in the order the class declares them, so settings_ and
// clock_ must stay declared before those two.
TeamTalkClient::TeamTalkClient(config::ConfigSection settings, platform::PlatformRuntime runtime,
                               MessageHandler on_message, UserLeftHandler on_user_left, EventHandler on_event,
                               Options options)
    : settings_(std::move(settings)),
      runtime_(std::move(runtime)),
      on_message_(std::move(on_message)),
      on_user_left_(std::move(on_user_left)),
      on_event_(std::move(on_event)),
      library_provider_(options.library ? std::move(options.library) : LibraryProvider(sdk::load_sdk)),
      clock_(options.clock ? std::move(options.clock) : util::steady_clock()),
      abort_on_loop_thread_wait_(options.abort_on_loop_thread_wait),
      pacer_(clock_, command_interval_seconds(settings_.get_or("teamtalk_command_interval_seconds", nullptr))),
      stall_threshold_(options.stall_threshold),
      stall_clock_(options.stall_clock ? std::move(options.stall_clock) : clock_),
      event_wait_(options.event_wait) {}

TeamTalkClient::~TeamTalkClient() {
    // Requested before detaching, so a connect() that checks the token from here on installs
    // nothing.
    stop_.request_stop();
    release_instance(detach_instance());
}

// ---- connection -----------------------------------------------------------------------------------

std::shared_ptr<sdk::Instance> TeamTalkClient::detach_instance() {
    // The reader lets go of the inbox at once and of the instance when its wait ends.
    reader_.reset();
    // Exclusive: every call into the instance that other threads began has ended, and none can begin.
    std::unique_lock lock(instance_mutex_);
    {
        std::lock_guard sound(sound_mutex_);
        sound_output_ = false;  // the device goes with its instance
    }
    std::lock_guard audio(audio_mutex_);
    transmitting_ = false;
    audio_.reset();
    // instance_ becomes null in the same exclusive hold and the session's reference goes to the
    // caller, which can then disconnect without any lock held while other threads already find no
    // instance.
    return std::exchange(instance_, nullptr);
}

// Accepts null, as on the first connect(). A failed disconnect is only logged, so it neither
// blocks a reconnect nor escapes the destructor.
void TeamTalkClient::release_instance(const std::shared_ptr<sdk::Instance>& instance) {
    if (!instance) return;
    try {
        instance->disconnect();
    } catch (...) {
        vlog::exception(logging::Level::debug, "Falha ao desconectar instância TeamTalk anterior");
    }
    // Closed by its last holder (see `connect`).
}

// Replaces the current instance and starts a connection. A normal return means only that the
// attempt has begun: the outcome arrives as an event, and login follows from on_connected().
// Throws after a stop, on an unusable setting, or when the library gives no instance or refuses to
// start.
void TeamTalkClient::connect() {
    logged_in_ = false;
    reconnect_wanted_ = false;
    // The login and join of an older instance mean nothing to the new one.
    session_sends_.clear();
    // A change asked of the old instance can no longer be confirmed.
    settle_pending_join(true);
    // Out of reach of other threads first, then closed.
    release_instance(detach_instance());
    // An early way out only. The token is tested again under the lock below, because a stop can
    // still arrive while the instance is being made.
    if (stop_.stop_requested()) throw TeamTalkError("O cliente TeamTalk foi encerrado.");

    // Loaded at the first connection and kept for later ones. If the provider throws, library_
    // stays empty and the next attempt asks again.
    if (!library_) library_ = library_provider_(runtime_);
    // The settings are read before an instance is created, so a bad value throws without leaving
    // one behind, and they are read anew at each connection.
    const std::string host = required_text(settings_, "host");
    const int tcp_port = required_int(settings_, "tcp_port");
    const int udp_port = required_int(settings_, "udp_port");
    const bool encrypted = required_bool(settings_, "encrypted");
    emit_status("Inicializando SDK TeamTalk...");
    vlog::info("Creating TeamTalk SDK instance %s", library_->version());
    std::unique_ptr<sdk::Instance> made = library_->create_instance();
    if (!made) throw TeamTalkError("Não foi possível criar a instância do TeamTalk.");
    // Closed by whoever lets go of it last: the session, or its reader once the library's event wait in
    // progress has ended. So neither a reconnect nor a stop waits for that wait, and no call can follow
    // the close.
    std::shared_ptr<sdk::Instance> created(made.release(), close_instance);
    emit_status("Instância TeamTalk criada; iniciando conexão...");
    vlog::info("TeamTalk instance created; starting connection to %s:%d/%d", host, tcp_port, udp_port);

    bool installed = false;
    bool started = false;
    {
        // Installed and started in one exclusive hold, checked against the stop: a `close` that came while
        // the instance was being made either sees it installed (and disconnects it) or keeps it out.
        std::unique_lock lock(instance_mutex_);
        if (!stop_.stop_requested()) {
            instance_ = created;
            // Raised in the same hold that installs the instance. run() compares it with each
            // entry and on_command_error() with the pending join, so nothing from the previous
            // instance is taken for the new one.
            ++session_;
            installed = true;
            {
                // Every instance opens the device again: it belongs to the instance.
                std::lock_guard sound(sound_mutex_);
                // Must be reset before the next call, which returns early when the flag already
                // equals the wish: a leftover true would leave the new instance without its
                // device.
                sound_output_ = false;
                apply_listening_locked();
            }
            started = instance_->connect(host, tcp_port, udp_port, 0, 0, encrypted);
        }
    }
    if (!installed) {
        // This instance was never visible to close() or detach_instance(), so it has to be let go
        // here; the local reference then closes it as the exception leaves.
        release_instance(created);
        throw TeamTalkError("O cliente TeamTalk foi encerrado.");
    }
    reader_.emplace(inbox_, created, session_, event_wait_, reader_thread_name());
    // The refused instance stays installed with its reader; the next connect() detaches both, or
    // the loop does when it ends.
    if (!started) throw TeamTalkError("Não foi possível iniciar a conexão com o TeamTalk.");
}

void TeamTalkClient::close() {
    // The stop has to come before the disconnect. In the other order, connect() could install a
    // new instance between the two, and nothing here would disconnect it.
    stop_.request_stop();
    outbound_.clear();
    // Only disconnects: the loop takes the instance out and closes it when it ends (or the destructor does).
    std::shared_lock lock(instance_mutex_);
    if (!instance_) return;
    try {
        instance_->disconnect();
    } catch (...) {
        vlog::exception(logging::Level::error, "Falha ao encerrar TeamTalk");
    }
}

// Stored without a lock although on_user_state() reads it on the loop thread, so set it before
// run() starts.
void TeamTalkClient::set_voice_handler(VoiceHandler handler) { on_voice_ = std::move(handler); }

void TeamTalkClient::set_listening_to_talkers(bool on) {
    // The wish is stored even when no instance exists; connect() applies it to the next one.
    listen_ = on;
    std::shared_lock lock(instance_mutex_);
    std::lock_guard sound(sound_mutex_);
    apply_listening_locked();
}

// Tells whether the device is really open, not whether it was asked for: false without an instance
// or after a failed start.
bool TeamTalkClient::listening_to_talkers() {
    std::shared_lock lock(instance_mutex_);
    std::lock_guard sound(sound_mutex_);
    return sound_output_;
}

// The caller holds instance_mutex_, for which a shared hold is enough, and sound_mutex_. The wish
// is read inside that hold, so when two threads switch it at once, the last one through still
// applies the latest value.
void TeamTalkClient::apply_listening_locked() {
    const bool wanted = listen_.load();
    if (!instance_ || wanted == sound_output_) return;
    try {
        if (wanted) {
            // A refusal leaves the flag false, so the next call with the same wish tries again.
            sound_output_ = instance_->init_sound_output_device(sdk::SOUND_DEVICE_VIRTUAL);
            if (sound_output_) {
                // The exchange lets this warning out once per client, so a device that fails at
                // each reconnect doesn't fill the log.
                vlog::info("TeamTalk virtual sound output device initialised: the session hears who talks");
            } else if (!std::exchange(sound_output_warned_, true)) {
                vlog::warning("Não foi possível iniciar o dispositivo de som virtual do TeamTalk: a música não vai "
                              "abaixar quando alguém falar no canal.");
            }
        } else {
            // Cleared before the library is asked, so an unconfirmed or throwing close still
            // counts as off and a later wish opens the device again.
            sound_output_ = false;
            if (!instance_->close_sound_output_device()) {
                vlog::debug("TeamTalk did not confirm closing the sound output device");
            }
        }
    } catch (...) {
        vlog::exception(logging::Level::warning, "Falha ao mudar o dispositivo de som virtual do TeamTalk");
    }
}

// Gives 0 for no instance, no channel or a failed read, so callers need to test only for a
// positive id.
int TeamTalkClient::current_channel_id() {
    try {
        std::shared_lock lock(instance_mutex_);
        if (!instance_) return 0;
        int id = instance_->my_channel_id();
        return id > 0 ? id : 0;
    } catch (...) {
        vlog::exception(logging::Level::warning, "Não foi possível ler o canal atual do bot");
        return 0;
    }
}

// ---- event loop -----------------------------------------------------------------------------------

void TeamTalkClient::run() {
    loop_thread_ = std::this_thread::get_id();
    const util::SessionLoopMark loop_mark;
    // Runs on every way out of run(), a handler's exception included, so the loop never ends with
    // its instance still installed. Being declared after loop_mark, it is destroyed first, while
    // the mark still stands.
    struct ReleaseOnExit {
        TeamTalkClient& client;
        ~ReleaseOnExit() {
            client.loop_thread_ = std::thread::id();
            release_instance(client.detach_instance());
        }
    } release{*this};

    // One wait for everything: the next event, queued work, and the time the next paced send is due. At
    // most one command is sent per turn, so a refusal (a flood pause) is handled before the next one goes.
    std::stop_token stop = stop_.get_token();
    while (!stop.stop_requested()) {
        if (!instance_ || reconnect_wanted_) {
            reconnect_until_stopped();
            // The call returns both after a connection and after a stop, so the loop condition has
            // to be tested again.
            continue;
        }
        const std::optional<util::Clock::time_point> due = send_due();
        std::optional<EventInbox::Entry> entry = inbox_.wait(stop, *clock_, due);
        // Events of an instance already replaced are stale (a success queued before a disconnect, say).
        if (!entry || stop.stop_requested() || entry->session != session_) continue;
        // Timing starts after the wait, so an idle loop doesn't count as a stall.
        const auto started = stall_clock_->now();
        handle(entry->message);
        note_busy("evento", started);
    }
}

void TeamTalkClient::note_busy(const char* what, util::Clock::time_point started) {
    const auto busy = stall_clock_->now() - started;
    auto longest = longest_stall_.load();
    // Lock-free maximum. A failed exchange reloads longest: with 40 stored and 55 measured, 55 is
    // written, but if another thread has stored 60 in the meantime, the loop sees 60 and stops.
    while (busy.count() > longest && !longest_stall_.compare_exchange_weak(longest, busy.count())) {
    }
#ifndef NDEBUG
    if (busy > stall_threshold_) {
        vlog::warning("Loop da sessão TeamTalk ocupado por %.1f ms em %s",
                      std::chrono::duration<double, std::milli>(busy).count(), what);
    }
#else
    (void)what;
#endif
}

// Guard for calls that block until the loop has served them. Elsewhere it returns at once; on the
// loop thread it never returns, but aborts or throws according to the option, so callers have no
// result to test.
void TeamTalkClient::refuse_on_loop_thread(const char* call) const {
    if (!on_loop_thread()) return;
    if (abort_on_loop_thread_wait_) {
        std::fprintf(stderr,
                     "TeamTalkClient::%s called on the session's loop thread: it would wait for the loop, that is "
                     "for itself. Hand this call to a worker thread.\n",
                     call);
        std::fflush(stderr);
        std::abort();
    }
    vlog::error("TeamTalkClient::%s chamado na thread da sessão TeamTalk; recusado", call);
    throw TeamTalkError("Esta operação do TeamTalk não pode ser feita pela própria sessão do bot.");
}

// Runs on the loop thread, for entries of the current session. Payloads are fetched with get_if,
// so a message carrying another type is skipped or reported with code 0 and an empty text, and
// doesn't throw.
void TeamTalkClient::handle(const sdk::Message& message) {
    using sdk::ClientEvent;
    switch (message.event) {
        case ClientEvent::con_success:
            on_connected();
            break;
        case ClientEvent::con_crypt_error: {
            const auto* error = std::get_if<sdk::ClientErrorMsg>(&message.payload);
            int code = error ? error->error_no : 0;
            std::string text = error ? error->message : std::string();
            vlog::error("TeamTalk encryption failure %d: %s", code, text);
            emit("error", "Falha na conexão criptografada: " + text);
            break;
        }
        case ClientEvent::cmd_error:
            on_command_error(message);
            break;
        case ClientEvent::cmd_myself_loggedin:
            on_logged_in();
            break;
        case ClientEvent::cmd_myself_loggedout:
            // A logout alone doesn't ask for a reconnect; only con_failed and con_lost do.
            logged_in_ = false;
            emit_status("Desconectado do servidor TeamTalk.");
            break;
        case ClientEvent::cmd_user_joined:
            if (const auto* user = std::get_if<sdk::User>(&message.payload)) on_user_joined(*user);
            break;
        case ClientEvent::user_statechange:
            if (const auto* user = std::get_if<sdk::User>(&message.payload)) on_user_state(*user);
            break;
        case ClientEvent::cmd_user_textmsg:
            if (const auto* text = std::get_if<sdk::TextMessage>(&message.payload)) on_text_message(*text);
            break;
        case ClientEvent::cmd_file_new:
            if (const auto* file = std::get_if<sdk::RemoteFile>(&message.payload)) {
                std::string own = settings_.text("username");
                // Only files uploaded under the bot's own account are recorded. With no username
                // configured there is nothing to compare with, so every new file is.
                if (own.empty() || util::equals_folded(file->username, own)) {
                    records_.add_file({file->channel_id, file->file_id, file->file_name, file->username,
                                       file->file_size, file->upload_time});
                }
            }
            break;
        case ClientEvent::cmd_user_left:
        case ClientEvent::cmd_user_loggedout:
            // Leaving a channel and logging out share one callback, which must therefore accept
            // the same id twice.
            if (const auto* user = std::get_if<sdk::User>(&message.payload); user && on_user_left_) {
                on_user_left_(user->id);
            }
            break;
        case ClientEvent::cmd_channel_new:
        case ClientEvent::cmd_channel_update:
        case ClientEvent::cmd_channel_remove:
            // Whatever changed, the whole tree is sent again, so observers can replace theirs and
            // need not merge.
            emit_channels();
            break;
        case ClientEvent::con_failed:
        case ClientEvent::con_lost:
            on_connection_lost();
            break;
        default:
            break;
    }
}

void TeamTalkClient::on_connected() {
    emit_status("Conexão estabelecida; efetuando login...");
    const std::string nickname = required_text(settings_, "nickname");
    const std::string username = required_text(settings_, "username");
    const std::string password = required_text(settings_, "password");
    // The lambda holds copies of the three values, so it depends neither on these locals nor on a
    // later settings change when it runs.
    send_for_session({"login",
                      [nickname, username, password](sdk::Instance& instance) {
                          return instance.do_login(nickname, username, password, platform::CLIENT_NAME);
                      },
                      {},
                      [](int command) { vlog::info("TeamTalk connection established; login sent as command %d", command); }});
}

void TeamTalkClient::on_command_error(const sdk::Message& message) {
    const auto* error = std::get_if<sdk::ClientErrorMsg>(&message.payload);
    TeamTalkCommandError record{message.source, error ? error->error_no : 0, error ? error->message : ""};
    // Both the session and the command id must match: an id alone could belong to a command of an
    // earlier instance. The refused join is settled at once, not left waiting for a confirmation.
    if (pending_join_ && pending_join_->session == session_ && pending_join_->command_id == message.source)
        settle_pending_join(true);
    vlog::warning("TeamTalk command %d failed with code %d: %s", record.command_id, record.code, record.message);
    bool flood = record.code == sdk::errors::COMMAND_FLOOD;
    std::string refusal = "O servidor recusou uma operação: " + record.message;
    // Takes the record by move, which is why the flood test and the refusal text are prepared
    // above.
    records_.add_error(session_, std::move(record));
    if (flood) {
        pacer_.pause_for_flood();
        vlog::warning("Proteção contra flood acionada pelo TeamTalk; pausando envios normais por alguns segundos");
        emit("error", "O servidor pediu uma pausa nas ações do bot. Vou aguardar alguns segundos e continuar com calma.");
    } else {
        emit("error", refusal);
    }
}

// Hands over the initial status first and the channel join second, then publishes the tree. The
// join is only requested here; on_user_joined() reports it once the server confirms.
void TeamTalkClient::on_logged_in() {
    logged_in_ = true;
    int mode = status_mode_for_gender(settings_.text("gender", "neutral"));
    std::string status_message = settings_.text("status_message");
    send_for_session({"alterar status inicial", [mode, status_message](sdk::Instance& instance) {
                          return instance.do_change_status(mode, status_message);
                      },
                      {},
                      {}});

    std::string channel = required_text(settings_, "channel");
    std::string password = required_text(settings_, "channel_password");
    std::optional<int> channel_id = channel_id_from_setting(channel);
    // A setting of "42" is used as the id directly, while "/Lobby" is looked up on the instance.
    // Without an instance the id is 0.
    if (!channel_id) {
        std::shared_lock lock(instance_mutex_);
        channel_id = instance_ ? instance_->channel_id_from_path(channel) : 0;
    }
    send_for_session({"entrar no canal inicial",
                      [id = *channel_id, password](sdk::Instance& instance) {
                          return instance.do_join_channel_by_id(id, password);
                      },
                      {},
                      [this, id = *channel_id](int command) {
                          vlog::info("TeamTalk login completed; join channel %d sent as command %d", id, command);
                          emit_status("Login concluído; entrando no canal configurado...");
                      }});
    emit_channels();
}

void TeamTalkClient::on_user_joined(const sdk::User& user) {
    std::string path;
    {
        std::shared_lock lock(instance_mutex_);
        // The event comes for other users too; only the bot's own join goes on to settle the
        // pending one.
        if (!instance_ || user.id != instance_->my_user_id()) return;
        path = instance_->channel_path(user.channel_id).value_or("");
    }
    vlog::info("TeamTalk channel join confirmed: %s", shown_path(path));
    settle_pending_join(false);
    // Sent after the lock's scope has ended: an observer that calls current_channel_id() would
    // otherwise lock instance_mutex_ a second time on the same thread, which std::shared_mutex
    // does not allow.
    emit("joined", config::Json{{"channel_id", user.channel_id}, {"path", path}});
    emit_status("Conectado e presente no canal " + shown_path(path) + ".");
}

void TeamTalkClient::on_user_state(const sdk::User& user) {
    if (!on_voice_) return;
    bool own = false;
    int channel = 0;
    {
        std::shared_lock lock(instance_mutex_);
        if (!instance_) return;
        own = user.id == instance_->my_user_id();
        channel = instance_->my_channel_id();
    }
    const bool talking = (user.state & sdk::USERSTATE_VOICE) != 0;
    // A voice counts in the bot's own channel; its end counts wherever it comes from.
    if (talking && !own && (channel <= 0 || user.channel_id != channel)) return;
    on_voice_(TeamTalkVoice{{user.id, user.nickname, user.username, user.user_type, user.channel_id}, talking, own});
}

void TeamTalkClient::on_text_message(const sdk::TextMessage& message) {
    bool is_private = message.type == sdk::TextMsgType::user;
    if (!is_private && message.type != sdk::TextMsgType::channel) return;
    TeamTalkUser sender;
    {
        std::shared_lock lock(instance_mutex_);
        // The bot's own messages come back as events as well; without this test it could answer
        // itself.
        if (!instance_ || message.from_user_id == instance_->my_user_id()) return;
        if (std::optional<sdk::User> user = instance_->user(message.from_user_id)) {
            sender = {user->id, user->nickname, user->username, user->user_type, user->channel_id};
        } else {
            // Gone from the server's user list already: what the message itself says.
            sender = {message.from_user_id, message.from_username, message.from_username, 0, 0};
        }
        // A channel message counts only from a sender in the bot's channel. One who has left the
        // user list has channel 0, so that channel message is dropped, while a private one is
        // still delivered.
        if (!is_private && (sender.channel_id == 0 || sender.channel_id != instance_->my_channel_id())) return;
    }
    if (on_message_) on_message_(sender, message.message, is_private ? "private" : "channel");
}

// Entries still queued from the lost connection need no clearing: connect() raises session_, and
// run() then skips them.
void TeamTalkClient::on_connection_lost() {
    logged_in_ = false;
    vlog::warning("TeamTalk connection lost; reconnect will be attempted");
    emit_status("Conexão perdida; aguardando nova tentativa...");
    emit("connection_lost");
    // The loop reconnects once this handler has returned.
    reconnect_wanted_ = true;
}

// Waits before each attempt, the first included, so a server that drops connections isn't called
// again at once. Returns when a connection has started or a stop is requested; a failed attempt is
// logged and followed by another.
void TeamTalkClient::reconnect_until_stopped() {
    std::stop_token stop = stop_.get_token();
    for (;;) {
        // Read again each round, so a changed interval applies from the next wait.
        int interval = reconnect_interval_seconds(settings_.get_or("reconnect_seconds", nullptr));
        {
            // The loop's own wait: no session exists, so there is nothing else for it to serve.
            const util::AllowLoopWait between_sessions;
            if (!clock_->sleep_for(util::Clock::seconds(interval), stop)) return;
        }
        emit_status("Tentando reconectar ao servidor TeamTalk...");
        try {
            connect();
            return;
        } catch (...) {
            // connect() also throws when the client is stopped, and that is no failed attempt to
            // report.
            if (stop.stop_requested()) return;
            vlog::exception(logging::Level::warning, "TeamTalk reconnect attempt failed; retrying in %d second(s)",
                            interval);
            emit_status("Reconexão falhou; nova tentativa em " + std::to_string(interval) + " segundo(s).");
        }
    }
}

// ---- events ---------------------------------------------------------------------------------------

void TeamTalkClient::emit_channels() {
    // Nothing escapes from here: a tree that can't be read is logged, and the session goes on
    // without it.
    try {
        std::string server_name;
        std::optional<std::vector<sdk::Channel>> channels;
        {
            std::shared_lock lock(instance_mutex_);
            if (!instance_) return;
            // Has its own handler so that a failed name costs only the name; the channels are
            // still read and the host stands in.
            try {
                if (auto properties = instance_->server_properties()) server_name = properties->server_name;
            } catch (...) {
                vlog::exception(logging::Level::warning, "Não foi possível ler o nome do servidor TeamTalk");
            }
            channels = instance_->server_channels();
        }
        if (!channels) throw TeamTalkError("A lista de canais do servidor não está disponível.");
        if (server_name.empty()) server_name = settings_.text("host");
        if (server_name.empty()) server_name = "Servidor TeamTalk";
        config::Json items = config::Json::array();
        for (const sdk::Channel& channel : *channels) {
            // A channel without a name, as the root can be, is shown as "/".
            items.push_back({{"id", channel.channel_id},
                             {"parent_id", channel.parent_id},
                             {"name", channel.name.empty() ? "/" : channel.name},
                             {"password", channel.has_password}});
        }
        emit("channels", config::Json{{"server_name", server_name}, {"items", std::move(items)}});
    } catch (...) {
        vlog::exception(logging::Level::warning, "Falha ao obter árvore de canais");
    }
}

// An observer's exception stops here, so it can't break off the step that reported, such as a
// connect() halfway through or the loop itself.
void TeamTalkClient::emit(std::string kind, config::Json payload) {
    if (!on_event_) return;
    try {
        on_event_(SessionEvent{std::move(kind), std::move(payload)});
    } catch (...) {
        vlog::exception(logging::Level::error, "Falha no observador de eventos TeamTalk");
    }
}

void TeamTalkClient::emit_status(std::string text) { emit("status", std::move(text)); }

}  // namespace velmora::teamtalk
