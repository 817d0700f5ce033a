#pragma once
// The road from a user's words to sound: the play command (p, play), links sent to the bot, text
// searches with their numbered results and "Ver mais" step, the action menus of single items and of
// collections, the listing and playing of collections, and playback preparation, which resolves the
// chosen item's stream with retries and hands the item list to the player. It also tells the asker
// "Reproduzindo: ..." once the item asked for really plays, and turns failures into the texts users see
// (never the service's own message, which may carry signed links or cookies; that goes to the log,
// redacted).
//
// Threads: handlers and menu answers run on the TeamTalk event thread and never wait for the network;
// that work goes to the controller's command workers, after a short status reply. Every worker task
// answers its user, with its result or its failure text. The player's state and error hooks are called
// from the player's threads.
//
// Lifetime: the controller, provider and player must outlive this object's use. What the handlers,
// menus, worker tasks and the player's resolver hold is a shared core, so none of them touches a
// destroyed object; once this object is destroyed or the controller closed, they stop at their next
// step and answer nothing more, and the resolver's retry waits end at once.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "commands/command_controller.h"
#include "commands/list_actions.h"
#include "commands/media_services.h"
#include "commands/stream_retry.h"
#include "menus/menu.h"
#include "util/clock.h"

namespace velmora::commands {

inline constexpr const char* SEARCHING_TEXT = "Pesquisando...";
inline constexpr const char* OPENING_LINK_TEXT = "Abrindo link...";
inline constexpr const char* LOADING_MORE_TEXT = "Carregando mais resultados...";
inline constexpr const char* PREPARING_PLAYBACK_TEXT = "Preparando reprodução...";
inline constexpr const char* SPOTIFY_SWITCHED_TEXT =
    "Spotify indisponível no momento. O último serviço disponível foi selecionado.";
inline constexpr const char* SPOTIFY_UNAVAILABLE_TEXT = "Spotify indisponível no momento.";
inline constexpr const char* NO_RESULTS_TEXT = "Nenhum resultado encontrado.";
inline constexpr const char* SEARCH_FAILED_TEXT = "Não foi possível concluir a pesquisa.";
inline constexpr const char* NO_OPEN_SEARCH_TEXT = "Não há pesquisa aberta para carregar mais resultados.";
inline constexpr const char* LIMIT_REACHED_TEXT = "O limite configurado de resultados já foi alcançado.";
inline constexpr const char* NO_MORE_RESULTS_TEXT = "Não há mais resultados disponíveis.";
inline constexpr const char* LOAD_MORE_FAILED_TEXT = "Não foi possível carregar mais resultados.";
inline constexpr const char* MORE_ENTRY_ACTION_TEXT = "Essa opção serve apenas para carregar mais resultados.";
inline constexpr const char* LINK_FAILED_TEXT = "Não foi possível abrir este link.";
inline constexpr const char* EMPTY_COLLECTION_TEXT = "Esta lista não contém itens disponíveis.";
inline constexpr const char* COLLECTION_OPEN_FAILED_TEXT = "Não foi possível abrir esta lista.";
inline constexpr const char* COLLECTION_PREPARE_FAILED_TEXT = "Não foi possível preparar esta lista.";
inline constexpr const char* RESULTS_TITLE = "Resultados da pesquisa:";
inline constexpr const char* LINK_ROWS_TITLE = "Escolha um item:";

inline constexpr int DEFAULT_SEARCH_RESULT_LIMIT = 50;
// Users whose last search ("Ver mais") is kept at most; past it the oldest search goes.
inline constexpr std::size_t MAX_SEARCH_SESSIONS = 256;
inline constexpr int MIN_SEARCH_RESULT_LIMIT = 10;
inline constexpr int MAX_SEARCH_RESULT_LIMIT = 200;

// `services`.`search_result_limit`: an integer (or the text of one) clamped to 10 .. 200; 50 when it is
// missing, empty, zero or no number.
int search_result_limit(const config::BotConfig& config);

class MediaCommands {
public:
    // Registers p/play and the link opener on `controller`. `clock` times the retry waits. `keep_alive`
    // is held as long as any task or resolver of these commands runs: the owner of `provider` and
    // `player` may put them there.
    MediaCommands(CommandController& controller, MediaProvider& provider, PlayerControls& player,
                  util::ClockPtr clock = util::steady_clock(), std::shared_ptr<const void> keep_alive = {});
    ~MediaCommands();

    MediaCommands(const MediaCommands&) = delete;
    MediaCommands& operator=(const MediaCommands&) = delete;

    // Connects the favorites and the queue (see ListActions); menus opened later use them.
    void set_list_actions(ListActions actions);

    // p / play: without argument pause or resume, with a link open it, else search.
    void play_command(const teamtalk::TeamTalkUser& user, const std::string& argument);
    // A link sent alone, or with the play command.
    void open_link(const teamtalk::TeamTalkUser& user, const std::string& link);

    // Selects an entry of a list the user was shown (results, a link's rows, a collection's items, the
    // favorites): a collection gets its item action menu, a single item starts playback preparation
    // with `list` (or the entry alone when empty) and `index`. Returns the reply still to send: the
    // menu's rendering, or empty when the status reply was already sent (so that it precedes whatever
    // the worker answers).
    std::string select(const teamtalk::TeamTalkUser& user, const Json& entry, Items list, int index,
                       std::optional<Json> source_collection = std::nullopt);
    // The letter actions ("f"/"q" N) of media lists; empty when no hook is connected.
    menus::ActionCallback letter_actions(const teamtalk::TeamTalkUser& user) const;
    // Plays `item` alone, replacing the player's list (the queue's "Reproduzir somente"): replies
    // "Preparando reprodução..." and resolves the stream on a worker.
    void play_single(const teamtalk::TeamTalkUser& user, const Json& item);

    // For list playback elsewhere (queue, favorites), on a command worker: the retrying resolution, and
    // handing a list to the player with the playback notice armed for the resolved item. `play_list`
    // raises the player's failure, or returns false when the notice already told the user of it.
    ResolvedStream resolve_stream(const Items& list, int index, std::stop_token stop) const;
    bool play_list(const teamtalk::TeamTalkUser& user, const Items& list, const ResolvedStream& resolved,
                   std::optional<Json> source_collection, bool auto_continue);
    // What the player calls to resolve the next items of a list (with retries; raises when it cannot).
    PlayerControls::Resolver resolver() const;

    // Player hooks, from the player's threads.
    void on_player_state(const std::string& state, const std::optional<Json>& item);
    void on_player_error(const std::string& message);

    class Core;
    // For features built on these commands (the queue and favorites), which hold it as the handlers do.
    std::shared_ptr<Core> core() const { return core_; }

private:
    std::shared_ptr<Core> core_;
};

}  // namespace velmora::commands
