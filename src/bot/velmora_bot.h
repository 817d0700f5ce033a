#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>

#include "bot/profile_bot.h"
#include "commands/command_host.h"
#include "downloads/bot_download_manager.h"
#include "media/extraction.h"
#include "playback/bot_player.h"
#include "playback/talk_ducking.h"
#include "teamtalk/teamtalk_client.h"

namespace velmora::commands {
class CommandController;
class ListCommands;
class MediaCommands;
class MediaProvider;
class PlayerCommands;
class PlayerControls;
class QuickSettings;
}
namespace velmora::downloads {
class DownloadCommands;
class TeamTalkChannelFiles;
}
namespace velmora::lists {
class FavoritesStore;
class MediaQueueStore;
}  // namespace velmora::lists
namespace velmora::media {
class MediaSearch;
}
namespace velmora::menus {
class MenuCoordinator;
}

namespace velmora::bot {

// One bot: the running form of one profile. It wires its parts, connects, runs the TeamTalk event loop
// on the thread that calls `run`, decides which incoming texts are meant for it (message gating) and
// answers by private message or in the channel according to the interaction mode.
//
// Threads: `run`, the gating and the TeamTalk event hook run on the bot's thread, which is the session
// loop: they do only quick work (no database reads, no waits; debug builds abort on either, see
// util/loop_guard.h), and anything slow goes to the command workers or the player's own thread. `reply`,
// `emit` and the menu notifier are called from many threads; they only queue outbound work and call the
// owner's event callback. `forced_private_mutex_` guards the forced-private set;
// `close_mutex_` guards `closed_`.
//
// Closing (`close`, from any thread, idempotent) never hangs. It first stops what others wait on: the
// TeamTalk session (ending its event loop and every reply wait of the command workers) and the menus'
// expiry tasks on the process's timer. Then the command workers: queued work is dropped, running work is asked to stop and
// waited for at most COMMAND_CLOSE_GRACE (a child program it runs through util::Process with its stop
// token is killed at once); work still stuck in a slow call after that is abandoned
// (commands::CommandController). The rest follows.
class VelmoraBot final : public ProfileBot, public commands::CommandHost {
public:
    static constexpr const char* GREETING_MARKER = "__activation_greeting__";

    // `extraction` reaches the bot's media search (the process-wide extractor workers when left empty);
    // `downloads` bounds the download manager's work.
    explicit VelmoraBot(BotParams params, teamtalk::TeamTalkClient::Options teamtalk_options = {},
                        playback::PlayerOptions player_options = {}, media::ExtractionService::Parts extraction = {},
                        downloads::DownloadManagerOptions downloads = {});
    ~VelmoraBot() override;
    VelmoraBot(const VelmoraBot&) = delete;
    VelmoraBot& operator=(const VelmoraBot&) = delete;

    // The factory the supervisor uses; the options reach every bot's TeamTalk client.
    static BotFactory factory(teamtalk::TeamTalkClient::Options teamtalk_options = {},
                              playback::PlayerOptions player_options = {},
                              media::ExtractionService::Parts extraction = {},
                              downloads::DownloadManagerOptions downloads = {});

    // ProfileBot
    void run() override;
    void close() override;
    config::BotConfig config() const override { return config_; }
    void join_channel(int channel_id, const std::string& password, std::function<void()> on_refused) override;
    void change_identity(const config::Json& values) override;
    void apply_setting(const std::string& section, const std::string& key, const config::Json& value) override;
    std::shared_ptr<listen::ListenStream> listen_stream() override { return listen_; }

    // CommandHost
    void reply(const teamtalk::TeamTalkUser& user, std::string message) override;
    void emit(std::string_view kind, config::Json payload) override;
    platform::PlatformRuntime runtime() const override { return runtime_; }
    std::string instance_name() const override { return instance_name_; }
    menus::MenuCoordinator& menus() override { return *menus_; }

    // Asks the owner to end the whole application (the supervisor's close), or closes this bot.
    void shutdown_application();

    teamtalk::TeamTalkClient& teamtalk() { return *teamtalk_; }
    commands::CommandController& commands() { return *commands_; }
    playback::BotPlayer& player() { return *player_; }
    media::MediaSearch& search() { return *search_; }
    downloads::BotDownloadManager& downloads() { return *downloads_; }

    // Gating and preparation of an incoming text, exposed for the session's message handler.
    void on_message(const teamtalk::TeamTalkUser& user, const std::string& text, const std::string& source);

private:
    enum class Outcome { drop, greeting, text };
    struct Prepared {
        Outcome outcome = Outcome::drop;
        std::string text;
    };

    bool accepts_sender(const teamtalk::TeamTalkUser& user);
    Prepared prepare(const teamtalk::TeamTalkUser& user, const std::string& text, const std::string& source);
    bool is_help_or_admin_text(const teamtalk::TeamTalkUser& user, const std::string& text);
    bool is_admin(const teamtalk::TeamTalkUser& user) const;
    bool channel_mode() const;
    std::string activation_command() const;
    std::string greeting() const;
    std::string rejection_text() const;
    void notify_menu_user(int user_id, const std::string& message);
    void on_session_event(const teamtalk::SessionEvent& event);
    bool in_forced_private(int user_id);
    // A user left the channel or the server: drops what the bot kept for that user id.
    void forget_user(int user_id);
    void wire_player();
    void wire_commands();
    // The music stepping back while someone talks: its settings, read at start and changed live.
    void wire_ducking();
    void apply_ducking_setting(const std::string& key, const config::Json& value);

    // What the player's state and error callbacks reach. Cleared by `close` (waiting for a callback in
    // progress), so a player thread that outlives the bot never touches it.
    struct PlayerHooks {
        std::mutex mutex;
        VelmoraBot* bot = nullptr;  // guarded by mutex
    };

    // The chat features hold references to the dispatcher, the menus and each other, and the dispatcher
    // and menus hold callbacks into them: declared first, they are destroyed last.
    // The search service and player as the chat commands reach them. Shared with the command workers and
    // the player's resolver: an abandoned worker or a resolver call still running when the bot goes
    // keeps them alive until it returns.
    struct CommandServices {
        std::unique_ptr<commands::MediaProvider> media;
        std::unique_ptr<commands::PlayerControls> player;
    };
    std::shared_ptr<CommandServices> services_;
    std::unique_ptr<commands::MediaCommands> media_commands_;
    std::unique_ptr<commands::ListCommands> list_commands_;  // none for a bot without the local database
    std::unique_ptr<commands::QuickSettings> quick_settings_;
    std::unique_ptr<commands::PlayerCommands> player_commands_;
    std::unique_ptr<downloads::DownloadCommands> download_commands_;

    config::BotConfig config_;
    platform::PlatformRuntime runtime_;
    std::string instance_name_;
    BotEventCallback on_event_;
    std::function<void()> shutdown_;

    std::mutex forced_private_mutex_;
    std::set<int> forced_private_;  // users in reach: a mark goes when its user leaves

    util::ClockPtr clock_;
    std::stop_source stop_;  // requested by close: ends the initial connection retries
    std::mutex close_mutex_;
    bool closed_ = false;

    std::unique_ptr<menus::MenuCoordinator> menus_;
    std::shared_ptr<PlayerHooks> player_hooks_ = std::make_shared<PlayerHooks>();
    std::shared_ptr<playback::BotPlayer> player_;
    std::shared_ptr<listen::ListenStream> listen_;  // what the player sends, for the page's listeners
    std::shared_ptr<updates::ServerMonitor> server_monitor_;
    bool owns_server_monitor_ = false;
    std::shared_ptr<media::MediaSearch> search_;
    // Favorites live in the database, so a bot given none (only tests of its other parts) has no favorites
    // store and no queue or favorites commands.
    std::shared_ptr<lists::FavoritesStore> favorites_;
    std::shared_ptr<lists::MediaQueueStore> queue_;
    std::unique_ptr<teamtalk::TeamTalkClient> teamtalk_;
    // Fed by the session's voice reports; steps the player's volume back. Its timer ends the holds: the
    // process's one, or one of its own for another clock (stopped by close).
    std::shared_ptr<util::Timer> ducking_timer_;
    bool owns_ducking_timer_ = false;
    std::shared_ptr<playback::TalkDucking> ducking_;
    // Uploads through the session above: goes before it, and is cut off from it by close.
    std::shared_ptr<downloads::TeamTalkChannelFiles> channel_files_;
    std::unique_ptr<downloads::BotDownloadManager> downloads_;
    std::unique_ptr<commands::CommandController> commands_;
};

}  // namespace velmora::bot
