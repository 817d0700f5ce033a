/*
 * Builds one bot from its profile, carries its session and routes each incoming text to an answer.
 * The constructor creates the parts and joins them with callbacks, so nothing may connect before
 * it has ended. `run` then retries the first connection and stays in the session's event loop. A
 * text passes the sender check and `prepare` before the command controller gets it, and answers
 * come back through `reply`, which picks the channel or a private message. Session events pause
 * and resume the player, and `close` takes the parts down in a fixed order.
 */
#include "bot/velmora_bot.h"

#include "commands/command_controller.h"
#include "commands/help_text.h"
#include "commands/list_commands.h"
#include "commands/media_commands.h"
#include "commands/media_services.h"
#include "commands/player_commands.h"
#include "commands/quick_settings.h"
#include "downloads/channel_file_session.h"
#include "downloads/download_commands.h"
#include "listen/listen_stream.h"
#include "lists/favorites_store.h"
#include "lists/media_queue_store.h"
#include "logging/logger.h"
#include "media/media_search.h"
#include "media/pot_provider.h"
#include "menus/menu_coordinator.h"
#include "teamtalk/session_settings.h"
#include "updates/server_monitor.h"
#include "util/text.h"

namespace velmora::bot {

using config::Json;
using teamtalk::TeamTalkUser;

namespace {

// A text setting, empty when absent or no text.
std::string text_setting(const config::BotConfig& config, const char* section, const char* key) {
    // A value of another type, such as a number, counts as absent, so the callers' fallbacks apply
    // to it too.
    if (!config.has_section(section)) return {};
    const Json value = config.section(section).get(key);
    return value.is_string() ? util::trim(value.get<std::string>()) : std::string();
}

// The first word of a text, case-folded, after one leading slash.
std::string first_word_folded(std::string_view raw) {
    // " / Help me" becomes "help": trimmed, one slash taken off, trimmed again, then the first
    // word folded. A second slash stays, so "//h" gives "/h" and matches no plain word.
    std::string text = util::trim(raw);
    if (!text.empty() && text[0] == '/') text = util::trim(std::string_view(text).substr(1));
    return util::casefold(util::split_first_word(text).first);
}

}  // namespace

// The configuration, runtime and name are moved out of `params` here, so the body reads them from
// the members. The folders, the database and the server monitor are still taken from `params`.
VelmoraBot::VelmoraBot(BotParams params, teamtalk::TeamTalkClient::Options teamtalk_options,
                       playback::PlayerOptions player_options, media::ExtractionService::Parts extraction,
                       downloads::DownloadManagerOptions download_options)
    : config_(std::move(params.config)),
      runtime_(std::move(params.runtime)),
      instance_name_(std::move(params.instance_name)),
      on_event_(std::move(params.on_event)),
      shutdown_(std::move(params.shutdown)),
      clock_(params.clock ? std::move(params.clock) : util::steady_clock()) {
    // The notifier can be called only once the menus exist, but the client it sends through is
    // built later; `notify_menu_user` checks for that.
    menus_ = std::make_unique<menus::MenuCoordinator>(
        config_.section("interaction").get("menu_timeout_seconds").get<long long>(),
        [this](int user_id, const std::string& message) { notify_menu_user(user_id, message); }, instance_name_,
        clock_);
    // The token provider serves every bot of the process; the first bot starts it.
    try {
        // A failure here is logged and the bot is built all the same.
        media::start_shared_pot_provider(params.resource_folder, runtime_);
    } catch (const std::exception&) {
        vlog::exception(vlog::Level::warning, "Não foi possível iniciar o provedor de tokens do YouTube");
    }
    player_ = playback::BotPlayer::create(config_.section("player"), params.resource_folder, instance_name_,
                                          std::move(player_options));
    // Stored playback options go through the same call as live changes in `apply_setting`, one key
    // at a time.
    if (config_.has_section("playback")) {
        const Json playback = config_.section("playback").snapshot();
        if (playback.is_object())
            for (const auto& [key, value] : playback.items()) player_->apply_playback_option(key, value);
    }
    listen_ = listen::ListenStream::create(instance_name_);
    player_->set_audio_tap(listen_->tap());
    // A monitor handed in belongs to its giver. Only one made here sets the flag that lets `close`
    // close it.
    server_monitor_ = params.server_monitor;
    if (!server_monitor_) {
        server_monitor_ = std::make_shared<updates::ServerMonitor>();
        owns_server_monitor_ = true;
    }
    search_ = std::make_shared<media::MediaSearch>(media::MediaSearchParts{
        .config = config_,
        .data_dir = params.cache_folder.empty() ? params.data_folder : params.cache_folder,
        .database = params.database,
        .profile_id = instance_name_,
        .extraction = std::move(extraction),
    });
    // The scopes fall back in a chain: a blank queue scope takes the favorites scope, and a blank
    // favorites scope takes USER_SCOPE. With both blank, both use USER_SCOPE.
    std::string favorites_scope = text_setting(config_, "favorites", "scope");
    if (favorites_scope.empty()) favorites_scope = lists::USER_SCOPE;
    std::string queue_scope = text_setting(config_, "queue", "scope");
    if (queue_scope.empty()) queue_scope = favorites_scope;
    queue_ = std::make_shared<lists::MediaQueueStore>(queue_scope);
    // Without a database `favorites_` stays null, and `wire_commands` takes that as the sign to
    // leave out the list commands and the player's queue provider.
    if (params.database) {
        std::string favorites_file = text_setting(config_, "favorites", "file");
        if (favorites_file.empty()) favorites_file = "favorites/favorites.json";
        favorites_ = std::make_shared<lists::FavoritesStore>(config::BotConfig::resolve(favorites_file, params.data_folder),
                                                             favorites_scope, params.database, instance_name_);
    }
    // These callbacks hold a plain `this` and reach `ducking_` and `commands_`, which are created
    // further down. The client must therefore stay unconnected until the constructor has finished.
    teamtalk_ = std::make_unique<teamtalk::TeamTalkClient>(
        config_.section("teamtalk"), runtime_,
        [this](const TeamTalkUser& user, const std::string& text, const std::string& source) {
            on_message(user, text, source);
        },
        [this](int user_id) { forget_user(user_id); },
        [this](const teamtalk::SessionEvent& event) { on_session_event(event); }, std::move(teamtalk_options));
    channel_files_ = std::make_shared<downloads::TeamTalkChannelFiles>(*teamtalk_, config_.section("teamtalk"));
    // The snapshot and FFmpeg lambdas share ownership of the player, while the reply and status
    // lambdas hold a plain `this` and so need the bot itself to be alive.
    downloads_ = std::make_unique<downloads::BotDownloadManager>(
        downloads::DownloadManagerParts{
            .profile_id = instance_name_,
            .config = config_,
            .search = search_,
            .snapshot = [player = player_] { return player->playback_snapshot(); },
            .ffmpeg =
                [player = player_] {
                    // When the player knows no FFmpeg executable, the setup carries an empty path.
                    return downloads::FfmpegSetup{player->ffmpeg_executable().value_or(std::filesystem::path()),
                                                  player->ffmpeg_environment()};
                },
            .session = channel_files_,
            .database = params.database,
            .reply = [this](const TeamTalkUser& user, std::string text) { reply(user, std::move(text)); },
            .on_status = [this](std::string text) { emit("status", std::move(text)); },
        },
        std::move(download_options));
    // Must exist before the controller, whose thread pool receives it as `keep_alive`.
    services_ = std::make_shared<CommandServices>(
        CommandServices{commands::media_provider(search_), commands::player_controls(player_)});
    commands_ = std::make_unique<commands::CommandController>(
        *this, util::ThreadPoolOptions{
                   .clock = clock_, .close_grace = commands::COMMAND_CLOSE_GRACE, .keep_alive = services_});
    // The wiring comes last because it uses the finished player, client, download manager and
    // controller.
    wire_player();
    wire_ducking();
    wire_commands();
}

void VelmoraBot::wire_ducking() {
    const playback::DuckingSettings settings = playback::DuckingSettings::from(config_);
    // The flag passed along records whether the timer is this bot's own; `close` stops the timer
    // only then.
    ducking_timer_ = util::Timer::for_clock(clock_, owns_ducking_timer_);
    // The callback holds the player and not the bot, so a late step of the volume does not depend
    // on the bot's lifetime.
    ducking_ = playback::TalkDucking::create(
        settings, [player = player_](double share) { player->set_duck_share(share); }, clock_, ducking_timer_,
        "VelmoraBotDucking-" + instance_name_);
    // On the session loop: the ducking only decides and hands the share to the player, which answers at once.
    teamtalk_->set_voice_handler([ducking = ducking_](const teamtalk::TeamTalkVoice& voice) {
        ducking->voice(voice.user.id, voice.user.nickname, voice.talking, voice.own);
    });
    // Hearing talkers costs the library the decoding of their streams: only profiles that duck listen.
    teamtalk_->set_listening_to_talkers(settings.percent > 0);
}

void VelmoraBot::apply_ducking_setting(const std::string& key, const Json& value) {
    // The percentage also decides whether the session listens to talkers at all: going from 0 to
    // 30 turns listening on, going back to 0 turns it off. The other two keys change only the
    // ducking, and an unknown key does nothing.
    if (key == "duck_percent") {
        const int percent = playback::DuckingSettings::percent_from(value);
        ducking_->set_percent(percent);
        teamtalk_->set_listening_to_talkers(percent > 0);
    } else if (key == "duck_release_ms") {
        ducking_->set_release(playback::DuckingSettings::release_from(value));
    } else if (key == "duck_ignore") {
        ducking_->set_ignored(playback::DuckingSettings::ignored_from(value));
    }
}

void VelmoraBot::wire_commands() {
    // Both references point into `services_`, so they are valid only as long as something holds
    // that shared bundle.
    commands::MediaProvider& media = *services_->media;
    commands::PlayerControls& player = *services_->player;
    // The order follows the constructor arguments: the list commands need the media commands, and
    // the player commands need the quick settings. The shared bundle goes along with the
    // references into it.
    media_commands_ = std::make_unique<commands::MediaCommands>(*commands_, media, player, clock_, services_);
    if (favorites_) {
        list_commands_ = std::make_unique<commands::ListCommands>(*commands_, *media_commands_, favorites_, queue_);
        // Holds the commands weakly: the player must not keep them alive.
        player_->set_queue_provider(list_commands_->queue_provider());
    }
    quick_settings_ = std::make_unique<commands::QuickSettings>(*commands_, player, media);
    // The lambda holds a plain pointer to the download manager. By member order the manager is
    // destroyed before `player_commands_`, so the status may be asked for only while the bot is
    // whole.
    player_commands_ = std::make_unique<commands::PlayerCommands>(
        *commands_, player, *quick_settings_, [manager = downloads_.get()] { return manager->info_status(); });
    download_commands_ = std::make_unique<downloads::DownloadCommands>(*commands_, player, *downloads_);
}

void VelmoraBot::wire_player() {
    // Set before the callbacks are installed, since a null `bot` makes them return without doing
    // anything.
    player_hooks_->bot = this;
    // The callbacks hold the hooks weakly and check twice: a failed lock means the bot is gone, a
    // null `bot` means it has been closed.
    std::weak_ptr<PlayerHooks> hooks = player_hooks_;
    player_->set_state_callback([hooks](const std::string& state, const std::optional<Json>& item) {
        auto held = hooks.lock();
        if (!held) return;
        // Held for the whole callback, so `close` waits for it before clearing the pointer. The
        // mutex is not recursive: nothing called from here may run `close` on the same thread.
        std::lock_guard lock(held->mutex);
        if (!held->bot) return;
        held->bot->teamtalk_->update_playback_status(state, item);
        // Null until `wire_commands` has run, which is after these callbacks are set.
        if (held->bot->media_commands_) held->bot->media_commands_->on_player_state(state, item);
    });
    player_->set_error_callback([hooks](const std::string& message) {
        auto held = hooks.lock();
        if (!held) return;
        std::lock_guard lock(held->mutex);
        if (!held->bot) return;
        // The owner's event callback runs under the hooks' mutex here, so the rule against calling
        // `close` holds for it too.
        held->bot->emit("error", message);
        if (held->bot->media_commands_) held->bot->media_commands_->on_player_error(message);
    });
    // A stream that expired mid-track is resolved again, bypassing the caches; not once the player closed.
    player_->set_stream_refresher([search = search_](const Json& item, std::stop_token stop) {
        // The token is looked at only before the refresh starts; it is not passed on to the
        // search.
        if (stop.stop_requested()) throw playback::PlaybackError("Não foi possível renovar o fluxo da mídia.");
        return search->refresh_stream(item);
    });
    // Called under the player's lock; the player is closed before the client goes away.
    teamtalk::TeamTalkClient* client = teamtalk_.get();
    player_->set_audio_sink([client](std::optional<std::span<const std::uint8_t>> pcm, int rate, int channels,
                                     int samples) { return client->insert_audio(pcm, rate, channels, samples); });
}

VelmoraBot::~VelmoraBot() {
    // Covers an owner that never called `close`; after an earlier call this returns at once. An
    // exception leaving a destructor would end the process, so it is logged instead.
    try {
        close();
    } catch (...) {
        vlog::exception(vlog::Level::error, "Falha ao fechar o bot %s", instance_name_);
    }
}

BotFactory VelmoraBot::factory(teamtalk::TeamTalkClient::Options teamtalk_options,
                               playback::PlayerOptions player_options, media::ExtractionService::Parts extraction,
                               downloads::DownloadManagerOptions download_options) {
    // The options are captured by copy and copied again for each bot, so one factory can build
    // several bots and none uses up the options of another.
    return [teamtalk_options, player_options, extraction,
            download_options](BotParams params) -> std::shared_ptr<ProfileBot> {
        return std::make_shared<VelmoraBot>(std::move(params), teamtalk_options, player_options, extraction,
                                            download_options);
    };
}

void VelmoraBot::run() {
    // A machine without a usable FFmpeg does not start the bot.
    player_->initialize();
    emit("status", "Conectando ao servidor TeamTalk...");
    const std::stop_token stop = stop_.get_token();
    // Retries only the first connection. Once `connect` succeeds, the loop ends and the session's
    // own event loop takes over.
    while (!stop.stop_requested()) {
        try {
            teamtalk_->connect();
            break;
        } catch (const std::exception&) {
            // Read again at each failure, so a changed interval counts from the next retry. An
            // absent setting reaches the helper as null.
            const int interval = teamtalk::reconnect_interval_seconds(
                config_.section("teamtalk").get_or("reconnect_seconds", nullptr));
            vlog::exception(vlog::Level::warning, "Initial TeamTalk connection failed; retrying in %s second(s)",
                            interval);
            emit("status", "Não foi possível conectar; nova tentativa em " + std::to_string(interval) +
                               " segundo(s).");
            // The wait gets the stop token so that `close` need not sit out the interval; a false
            // result ends `run` without another attempt.
            if (!clock_->sleep_for(std::chrono::seconds(interval), stop)) return;
        }
    }
    // A stop may arrive while `connect` is succeeding. Without this check the event loop would be
    // entered for a bot that is already closing.
    if (stop.stop_requested()) return;
    vlog::info("Velmora-bot TeamTalk connection loop started");
    teamtalk_->run();
}

void VelmoraBot::close() {
    {
        // Guards only the flag and is released before the slow work. A second caller therefore
        // returns at once, even while the first is still closing the parts.
        std::lock_guard lock(close_mutex_);
        if (closed_) return;
        closed_ = true;
    }
    stop_.request_stop();
    // The page's listeners hear the end at once.
    if (listen_) listen_->close();
    // What others wait on goes first: the session's end releases the command workers' reply waits, and
    // nothing is carried out for them any more.
    if (teamtalk_) teamtalk_->close();
    {
        // Waits for a player callback in progress, then cuts off later ones. The lock is released
        // before the player closes, because a player thread could be waiting for it inside a
        // callback.
        std::lock_guard lock(player_hooks_->mutex);
        player_hooks_->bot = nullptr;
    }
    // The ducking goes before the timer it uses and before the player whose volume it steps.
    if (ducking_) ducking_->close();
    if (ducking_timer_ && owns_ducking_timer_) ducking_timer_->stop();
    if (player_) player_->close();
    if (menus_) menus_->close();
    if (commands_) commands_->close();
    // After the session: an upload it waits for has ended with it.
    if (downloads_) downloads_->close();
    // Follows the download manager, which uploads through this object.
    if (channel_files_) channel_files_->detach();
    if (server_monitor_ && owns_server_monitor_) server_monitor_->close();
}

void VelmoraBot::shutdown_application() {
    // With an owner's callback this bot is not closed here; that is left to the callback.
    if (shutdown_) {
        shutdown_();
    } else {
        close();
    }
}

void VelmoraBot::emit(std::string_view kind, Json payload) {
    if (!on_event_) return;
    // Callers include player callbacks and the session loop, so whatever the owner's callback
    // throws is logged and goes no further.
    try {
        on_event_(std::string(kind), payload);
    } catch (...) {
        vlog::exception(vlog::Level::error, "Bot instance event callback failed");
    }
}

void VelmoraBot::on_session_event(const teamtalk::SessionEvent& event) {
    // Whoever talked before is not heard any more: after a loss, or in the channel the bot has just joined.
    if (event.kind == "connection_lost" || event.kind == "joined") ducking_->clear();
    // Playback pauses while the session is re-established and picks up where it was at the rejoin. Both answer
    // at once: the player's own thread stops and starts FFmpeg.
    if (event.kind == "connection_lost") {
        // The exception is caught here so that the owner still receives the event below.
        try {
            player_->suspend_for_reconnect();
        } catch (const std::exception&) {
            vlog::exception(vlog::Level::error, "Failed to suspend playback during reconnect");
        }
    } else if (event.kind == "joined") {
        try {
            player_->resume_after_reconnect();
        } catch (const std::exception&) {
            vlog::exception(vlog::Level::error, "Failed to resume playback after reconnect");
        }
    }
    // Every kind is passed on, including those that need no action here, and only after the player
    // has been told.
    emit(event.kind, event.payload);
}

bool VelmoraBot::is_admin(const TeamTalkUser& user) const { return commands_->is_bot_admin(user); }

bool VelmoraBot::accepts_sender(const TeamTalkUser& user) {
    // Administrators are accepted from any channel or none, so this test comes before the channel
    // comparison.
    if (is_admin(user)) return true;
    // A bot in no channel (refused join, reconnecting) has channel 0; so has a user in no channel. Only a
    // real shared channel lets an ordinary user in.
    const int channel = teamtalk_->current_channel_id();
    // With the bot in channel 5, a user in 5 is accepted and one in 7 is not. With both at 0 the
    // numbers match, but the first test refuses.
    return channel != 0 && user.channel_id == channel;
}

bool VelmoraBot::channel_mode() const { return commands::channel_mode(config_); }

std::string VelmoraBot::activation_command() const { return commands::activation_command(config_); }

std::string VelmoraBot::greeting() const {
    // A nickname of blanks only counts as missing.
    std::string name = util::trim(config_.section("teamtalk").text("nickname", ""));
    if (name.empty()) name = "Velmora-bot";
    const std::string activation = activation_command();
    return "Olá! Eu sou o " + name + ". Para falar comigo aqui no canal, comece sua mensagem com " + activation +
           ". Exemplo: " + activation + " p nome da música. Para ver todos os comandos, envie h ou help.";
}

std::string VelmoraBot::rejection_text() const {
    const std::string activation = activation_command();
    return "Agora estou atendendo pelo chat do canal. Para falar comigo, escreva no canal começando com " +
           activation + ". Exemplo: " + activation +
           " p nome da música. Se precisar, você ainda pode pedir ajuda por aqui com h ou help.";
}

// Names the private texts still served while private messages are rejected. "/Help" passes for
// anyone; "update" only from an administrator and only where updates are supported.
bool VelmoraBot::is_help_or_admin_text(const TeamTalkUser& user, const std::string& text) {
    const std::string word = first_word_folded(text);
    if (word == "h" || word == "help") return true;
    return word == "update" && is_admin(user) && commands_->updates_supported();
}

VelmoraBot::Prepared VelmoraBot::prepare(const TeamTalkUser& user, const std::string& text,
                                         const std::string& source) {
    const std::string raw = util::trim(text);
    // Outside channel mode only private texts count. The empty result has the outcome `drop`,
    // which `on_message` takes as silence.
    if (!channel_mode()) {
        if (source == "private") return {Outcome::text, raw};
        return {};
    }
    if (source == "channel") {
        const std::string activation = activation_command();
        // The match runs on folded copies and the cut on the original, so the command keeps its
        // letter case. With the activation "!v", "!V p Song" yields "p Song".
        const std::string folded_raw = util::casefold(raw);
        const std::string folded_activation = util::casefold(activation);
        if (folded_raw == folded_activation) return {Outcome::greeting, {}};
        if (folded_raw.size() > folded_activation.size() && folded_raw.starts_with(folded_activation)) {
            // The activation must end at a space or a slash: with "!v", "!v/p x" yields "/p x",
            // while "!version" is dropped. Decoding a whole character also recognises spaces
            // longer than one byte.
            const char32_t next = util::decode_utf8(folded_raw, folded_activation.size()).value;
            if (next == U'/' || util::is_space(next)) {
                // Counted in characters, because folding can change the number of bytes and a
                // folded byte length could cut the original in the wrong place.
                std::string rest =
                    util::trim(util::drop_characters(raw, util::count_characters(activation)));
                if (rest.empty()) return {Outcome::greeting, {}};
                return {Outcome::text, rest};
            }
        }
        return {};
    }
    // A private text in channel mode.
    if (!config_.section("interaction").boolean("reject_private_when_channel", false)) return {Outcome::text, raw};
    if (is_help_or_admin_text(user, raw)) {
        // The mark sends the answers to this user privately although channel mode is on. It lasts
        // until an accepted channel text from the user or until the user leaves.
        std::lock_guard lock(forced_private_mutex_);
        forced_private_.insert(user.id);
        return {Outcome::text, raw};
    }
    // Sent directly, since `reply` would put it in the channel for a user without a mark. The text
    // is then dropped without a message event.
    teamtalk_->send_private(user, rejection_text());
    return {};
}

void VelmoraBot::on_message(const TeamTalkUser& user, const std::string& text, const std::string& source) {
    if (!accepts_sender(user)) {
        vlog::info("Ignored message from user outside the bot channel: %s (%s)", user.nickname, user.username);
        return;
    }
    // Runs before the activation is checked, so any channel text from an accepted user clears the
    // mark, even one not meant for the bot.
    if (source == "channel") {
        std::lock_guard lock(forced_private_mutex_);
        forced_private_.erase(user.id);
    }
    Prepared prepared = prepare(user, text, source);
    if (prepared.outcome == Outcome::drop) return;
    // A greeting carries no text of its own, so the event shows the marker in its place.
    const std::string shown = prepared.outcome == Outcome::greeting ? GREETING_MARKER : prepared.text;
    emit("message", "Recebida de " + user.nickname + " (" + user.username + ") pelo " +
                        (source == "channel" ? "canal" : "privado") + ": " + shown);
    if (prepared.outcome == Outcome::greeting) {
        reply(user, greeting());
        return;
    }
    commands_->handle(user, prepared.text);
}

void VelmoraBot::forget_user(int user_id) {
    menus_->cancel_user(user_id);
    ducking_->forget(user_id);
    // User ids are never reused while the server runs: a departed user's mark would only pile up.
    std::lock_guard lock(forced_private_mutex_);
    forced_private_.erase(user_id);
}

bool VelmoraBot::in_forced_private(int user_id) {
    std::lock_guard lock(forced_private_mutex_);
    return forced_private_.contains(user_id);
}

void VelmoraBot::reply(const TeamTalkUser& user, std::string message) {
    if (message.empty()) return;
    emit("message", "Enviada para " + user.nickname + ": " + message);
    // Asked before the mode, because a mark must win over channel mode. The check takes and
    // releases the mutex itself, so nothing is sent while it is held.
    if (in_forced_private(user.id)) {
        teamtalk_->send_private(user, std::move(message));
    } else if (channel_mode()) {
        teamtalk_->send_channel(std::move(message));
    } else {
        teamtalk_->send_private(user, std::move(message));
    }
}

void VelmoraBot::notify_menu_user(int user_id, const std::string& message) {
    // The menus are built before the client, so a notice could come while there is nothing to send
    // through.
    if (!teamtalk_) return;
    emit("message", "Enviada para o usuário " + std::to_string(user_id) + ": " + message);
    if (channel_mode()) {
        teamtalk_->send_channel(message);
    } else {
        teamtalk_->send_private_id(user_id, message);
    }
}

void VelmoraBot::join_channel(int channel_id, const std::string& password, std::function<void()> on_refused) {
    teamtalk_->join_channel(channel_id, password, std::move(on_refused));
}

void VelmoraBot::change_identity(const Json& values) { teamtalk_->change_identity(values); }

void VelmoraBot::apply_setting(const std::string& section, const std::string& key, const Json& value) {
    if (section == "interaction" && key == "menu_timeout_seconds" && value.is_number()) {
        // The time-out has a floor of five seconds: 2 becomes 5, 60 stays 60. A value that is not
        // a number leaves the current one in place.
        menus_->set_timeout_seconds(std::max<long long>(5, value.get<long long>()));
    }
    if (section == "player") player_->apply_runtime_option(key, value);
    if (section == "playback") player_->apply_playback_option(key, value);
    // A `duck_` key has already gone to the player in the line above; this passes it to the
    // ducking as well.
    if (section == "playback" && key.starts_with("duck_")) apply_ducking_setting(key, value);
    const std::string text = value.is_string() ? value.get<std::string>() : std::string();
    // Switching the scope moves nothing: the other lists stay stored and show again when switched back.
    if (section == "favorites" && key == "scope" && favorites_) favorites_->set_scope(text);
    if (section == "queue" && key == "scope") queue_->set_scope(text);
    // Any key of this section empties both caches, so tokens and streams obtained under the old
    // settings are not used again.
    if (section == "youtube") {
        search_->clear_po_token_cache();
        search_->stream_cache().clear();
    }
}

}  // namespace velmora::bot
