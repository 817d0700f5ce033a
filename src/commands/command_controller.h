#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "commands/command_host.h"
#include "commands/search_context.h"
#include "teamtalk/types.h"
#include "util/thread_pool.h"

namespace velmora::commands {

inline constexpr const char* UNKNOWN_COMMAND_TEXT =
    "Comando desconhecido. Envie h ou help para conhecer os comandos disponíveis.";
inline constexpr const char* COMMAND_FAILED_TEXT = "Não foi possível concluir esta ação.";
inline constexpr const char* COMMAND_FAILED_EVENT = "Falha ao processar um comando recebido.";
inline constexpr std::size_t COMMAND_WORKERS = 3;
// Search contexts kept at most; past it the least recently used goes.
inline constexpr std::size_t MAX_USER_CONTEXTS = 1024;
// How long closing waits for running command work after asking it to stop.
inline constexpr std::chrono::seconds COMMAND_CLOSE_GRACE{2};

// Turns a text a user sent to the bot into an action: the open menu sees it first, then a bare link goes
// to the link opener, then the command word is looked up in the public table and, for bot
// administrators, in the administrators' table. Features plug their handlers in by word; the
// dispatcher itself only knows h/help.
//
// Also keeps each user's search context, decides who is a bot administrator, and owns the pool of
// command workers ("VelmoraBotCommand-{instance name}") for work that waits on the network; a worker
// starts with the work and ends after a while without any (util/thread_pool.h), so an idle bot holds none.
//
// Work on the workers and closing: `close` drops queued work, asks running work to stop (the stop token
// each task gets) and waits for it at most the grace time of the pool options; work still running then
// is abandoned and its bot may be gone when it returns. Work started with `submit_reply` is safe in
// that case: its answer goes through a link to the host that `close` cuts, so it is dropped. Work given
// to `submit` must hold shared ownership of what it touches, or leave its host alone once its token asks
// it to stop.
//
// Locking: `commands_mutex_` guards both command tables and the link opener (handlers run outside it);
// `context_mutex_` guards the search contexts. Neither is held while calling into the host. The host
// link's own mutex is held while a worker's answer is handed to the host, so `close` waits for an answer
// being handed over and none follows.
class CommandController {
public:
    // A command handler gets the sender and the argument (the text after the command word, trimmed) and
    // answers through the host's reply. A failure it raises is answered by the dispatcher.
    using Handler = std::function<void(const teamtalk::TeamTalkUser& user, const std::string& argument)>;
    // Opens a link sent alone (the whole text, trimmed).
    using LinkOpener = std::function<void(const teamtalk::TeamTalkUser& user, const std::string& link)>;

    // Turns a worker's result into its answer (empty: no answer). Failures are answered by the dispatcher.
    using Work = std::function<std::string(std::stop_token stop)>;

    // `pool` sets the clock and grace time of the workers' bounded close.
    explicit CommandController(CommandHost& host, util::ThreadPoolOptions pool = {});
    ~CommandController();  // close()

    CommandController(const CommandController&) = delete;
    CommandController& operator=(const CommandController&) = delete;

    // Dispatches one text of a user (called on the TeamTalk event thread).
    void handle(const teamtalk::TeamTalkUser& user, std::string_view text);

    // Adds a command to the public table under each word (case-folded); a word given again is replaced.
    void register_command(std::initializer_list<std::string_view> words, Handler handler);
    // The administrators' `update` command. Where bot updates are not supported it is not kept, so
    // "update" stays an unknown command for everybody.
    void register_update_command(Handler handler);
    // Without an opener a bare link gets no answer (it is not an unknown command either).
    void set_link_opener(LinkOpener opener);

    // The user's search context, created from `services`.`last_service` on first use (a copy).
    SearchContext context(int user_id);
    // Sets the user's service (trimmed, case-folded; anything unknown is youtube). With `persist` the
    // profile's `services`.`last_service` follows and the configuration is saved when it changed, on a
    // worker (`save_config_later`).
    void set_service(int user_id, std::string_view service, bool persist = true);
    // Sets the user's search type for a service (memory only).
    void set_search_type(int user_id, std::string_view service, std::string_view type);

    bool is_bot_admin(const teamtalk::TeamTalkUser& user) const;
    // Bot updates exist only on Windows.
    bool updates_supported() const;
    // The help text for this user (the administrators' lines where they apply).
    std::string help(const teamtalk::TeamTalkUser& user) const;

    // Hands work to the command workers; false (the task dropped) once closed.
    bool submit(util::ThreadPool::Task task);
    bool submit(std::function<void()> task);
    // Runs `work` on a worker and answers `user` with its text, unless the controller was closed or its
    // stop requested meanwhile. A failure is logged, reported as the `error` event and answered with
    // the failure text, as a failed command is. False (nothing runs) once closed.
    bool submit_reply(const teamtalk::TeamTalkUser& user, std::string what, Work work);
    // Saves the host's configuration on a worker, one save at a time; a failure is logged with `what`
    // (the running bot keeps the change, noted for the next save).
    void save_config_later(std::string what);
    // Drops queued work, asks running work to stop and waits for it a bounded time (never for the caller's
    // own task); then cuts the host link. Idempotent.
    void close();

    CommandHost& host() { return host_; }

private:
    // Runs one handler or menu answer; a failure is logged, reported as the `error` event and answered.
    void run_guarded(const teamtalk::TeamTalkUser& user, std::string_view what, const std::function<void()>& body);
    Handler find_handler(const teamtalk::TeamTalkUser& user, const std::string& word);
    SearchContext& context_locked(int user_id, const std::string& starting_service);
    std::string starting_service() const;

    // The host as workers reach it: cut (null) once the controller is closed.
    struct HostLink {
        std::mutex mutex;
        CommandHost* host = nullptr;
    };

    CommandHost& host_;
    std::shared_ptr<HostLink> link_;

    std::mutex commands_mutex_;
    std::map<std::string, Handler, std::less<>> public_commands_;
    std::map<std::string, Handler, std::less<>> admin_commands_;
    LinkOpener link_opener_;

    std::mutex context_mutex_;
    std::map<int, SearchContext> user_context_;
    std::map<int, std::uint64_t> context_used_;  // user id → use stamp, for dropping the least recently used
    std::uint64_t context_clock_ = 0;
    std::shared_ptr<std::mutex> save_mutex_ = std::make_shared<std::mutex>();

    util::ThreadPool pool_;
};

}  // namespace velmora::commands
