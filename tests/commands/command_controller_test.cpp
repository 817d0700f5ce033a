/*
 * Feeds chat texts to a CommandController standing on a FakeCommandHost and compares the replies,
 * events and saved settings the host recorded. Texts go in through handle(), and their replies are
 * read right after it returns, since dispatch runs on the calling thread. Work passed to submit()
 * or submit_reply() runs on pool threads, as does saving the settings, so those tests wait with
 * eventually() or close() before they look. Host and controller share the configuration and the
 * open menu, which some tests change directly to set a scene. Pool tests put a manual clock in
 * place of real time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "commands/command_controller.h"
#include "commands/links.h"
#include "logging/thread_name.h"
#include "menus/menu_coordinator.h"
#include "support/log_capture.h"
#include "support/fake_command_host.h"
#include "support/gate.h"
#include "util/clock.h"

using velmora::commands::CommandController;
using velmora::commands::is_url;
using velmora::config::Json;
using velmora::teamtalk::TeamTalkUser;
using namespace std::chrono_literals;
using velmora::testing::eventually;
using velmora::testing::FakeCommandHost;
using Reply = FakeCommandHost::Reply;

namespace {

// The answer to a word that no command claims. A refused update gets it as well, so the user
// cannot tell that such a command exists.
constexpr const char* UNKNOWN = "Comando desconhecido. Envie h ou help para conhecer os comandos disponíveis.";

TeamTalkUser user(int id, std::string username = "", std::string nickname = "") {
    TeamTalkUser u;
    u.id = id;
    u.username = std::move(username);
    u.nickname = std::move(nickname);
    return u;
}

// A host, a controller on top of it and one sample command that records its calls. The handler
// captures this, so an instance has to stay at the address where it was built.
struct Dispatch {
    // The system name decides whether updates exist, and the pool options let a test supply its
    // own clock and closing grace.
    explicit Dispatch(const Json& stored = Json::object(), std::string system = "linux",
                      velmora::util::ThreadPoolOptions pool = {})
        : host(stored, std::move(system)), commands(host, std::move(pool)) {
        // One handler under two words. "PLAY" is registered in capitals while the tests send
        // "play", so the registered words have to be folded as well as the received ones.
        commands.register_command({"p", "PLAY"}, [this](const TeamTalkUser& u, const std::string& argument) {
            played.emplace_back(u.id, argument);
        });
    }
    // Declared before the controller because members are built in this order and the controller is
    // constructed from the host.
    FakeCommandHost host;
    CommandController commands;
    std::vector<std::pair<int, std::string>> played;
};

}  // namespace

// Blanks around the text, a leading slash (even with a blank after it) and the case of the word
// are ignored. Only the word is folded: "P ABC" still hands over "ABC".
TEST(CommandDispatch, SlashBlanksAndWordCaseDoNotChangeTheCommand) {
    Dispatch d;
    // The literal with the no-break space is split in two because a hex escape takes in each hex
    // digit that follows, and the "a" of "abc" is one.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/p abc", "abc"},   {"p abc", "abc"},        {"/ p abc", "abc"},     {"  p   abc  ", "abc"},
        {"P ABC", "ABC"},    {"play Música Boa", "Música Boa"}, {"Play", ""}, {"/p", ""},
        {"p\tabc", "abc"},  {"p\xC2\xA0" "abc", "abc"},  // any white space ends the command word
    };
    for (const auto& [text, argument] : cases) {
        // Emptied for each case, so that a size of one means this text ran the command exactly
        // once.
        d.played.clear();
        d.commands.handle(user(7), text);
        ASSERT_EQ(d.played.size(), 1u) << text;
        EXPECT_EQ(d.played[0], std::make_pair(7, argument)) << text;
    }
    EXPECT_TRUE(d.host.replies().empty());
}

// A word has to match whole: "pabc" and "p/abc" do not run "p". "update" is unknown here because
// no update command was registered, and "0" because no menu is open to read it as a number.
TEST(CommandDispatch, UnknownWordsAndEmptyTexts) {
    Dispatch d;
    for (const char* text : {"xyz", "pabc", "p/abc", "update", "0"}) d.commands.handle(user(1), text);
    for (const char* text : {"", "   ", "/", " / "}) d.commands.handle(user(1), text);
    // Five replies for nine texts: the four that are empty once blanks and the slash are gone get
    // no answer.
    EXPECT_EQ(d.host.replies(), std::vector<Reply>(5, Reply{1, UNKNOWN}));
    EXPECT_TRUE(d.played.empty());
}

TEST(CommandDispatch, LinkDetection) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"https://www.youtube.com/watch?v=abc", true},
        {"HTTP://x.y", true},
        {"  hTTps://x.y/path  ", true},
        {"http://x", true},
        {"http:/x", false},
        {"http://", false},
        {"http:///path", false},
        {"ftp://x", false},
        {"www.youtube.com/watch", false},
        {"p https://x.y", false},
        {"https://x.y e mais", false},
        {"https://x.y\xC2\xA0" "e mais", false},
        {"https://x.y/caminho-com-acentuação", true},
        {"", false},
    };
    for (const auto& [text, link] : cases) EXPECT_EQ(is_url(text), link) << text;
}

TEST(CommandDispatch, BareLinksGoToTheLinkOpenerAndAreNeverUnknown) {
    Dispatch d;
    d.commands.handle(user(1), "HTTPS://youtu.be/abc");
    EXPECT_TRUE(d.host.replies().empty()) << "without an opener a link gets no answer";

    std::vector<std::string> opened;
    d.commands.set_link_opener([&](const TeamTalkUser& u, const std::string& link) {
        opened.push_back(link);
        d.host.reply(u, "Abrindo link...");
    });
    // The slash and the blanks come off before the text is tested for being a link, so the opener
    // receives the bare address.
    d.commands.handle(user(1), " /https://youtu.be/abc ");
    EXPECT_EQ(opened, std::vector<std::string>{"https://youtu.be/abc"});
    EXPECT_EQ(d.host.replies(), (std::vector<Reply>{{1, "Abrindo link..."}}));
    EXPECT_TRUE(d.played.empty());
}

// Both the stored names and the user's name are trimmed and folded before they are compared. Blank
// entries in the list must not match, or a user without a name would become an administrator.
TEST(CommandDispatch, AdministratorsAreMatchedByFoldedTrimmedUserName) {
    Dispatch d(Json{{"administration", {{"users", {" Admin ", "", "  ", "ANA"}}}}});
    const std::vector<std::pair<std::string, bool>> cases{
        {"admin", true}, {" ADMIN ", true}, {"ana", true}, {"bob", false}, {"", false}, {"  ", false},
    };
    for (const auto& [name, admin] : cases) EXPECT_EQ(d.commands.is_bot_admin(user(1, name)), admin) << name;

    // Even a string equal to the user name grants nothing, because the setting has to be a list.
    Dispatch none(Json{{"administration", {{"users", "admin"}}}});  // not a list: nobody
    EXPECT_FALSE(none.commands.is_bot_admin(user(1, "admin")));
}

// The command runs when the system is Windows and the user is an administrator. If either
// condition fails, the text is treated like an unknown word.
TEST(CommandDispatch, UpdateIsOnlyForAdministratorsOnWindows) {
    const Json admins{{"administration", {{"users", {"admin"}}}}};
    struct Case {
        std::string system;
        std::string username;
        bool runs;
    };
    const std::vector<Case> cases{
        {"windows", "admin", true},
        {"windows", "bob", false},
        {"windows", "", false},
        {"linux", "admin", false},
    };
    for (const auto& c : cases) {
        Dispatch d(admins, c.system);
        int runs = 0;
        d.commands.register_update_command([&](const TeamTalkUser&, const std::string&) { ++runs; });
        // Sent in capitals to show that this command's word is folded like the others.
        d.commands.handle(user(1, c.username), "UPDATE");
        EXPECT_EQ(runs, c.runs ? 1 : 0) << c.system << " " << c.username;
        const std::vector<Reply> expected = c.runs ? std::vector<Reply>{} : std::vector<Reply>{{1, UNKNOWN}};
        EXPECT_EQ(d.host.replies(), expected)
            << c.system << " " << c.username;
        // Support depends on the system alone: it is true for "bob" on Windows, although he may
        // not run the command.
        EXPECT_EQ(d.commands.updates_supported(), c.system == "windows");
    }
}

// An exception from a handler ends as an error log record with its trace, a general answer to the
// user and one error event for the host. It must not leave handle(), and the next command has to
// work as usual.
TEST(CommandDispatch, FailingHandlerIsAnsweredReportedAndContained) {
    Dispatch d;
    d.commands.register_command({"boom"}, [](const TeamTalkUser&, const std::string&) {
        throw std::runtime_error("falhou");
    });
    // Has to exist before the failing command runs in order to catch its record.
    velmora::testing::LogCapture log;
    d.commands.handle(user(3), "BOOM");
    // The record names the command as it was registered, "boom", not as the user typed it.
    const auto record = log.find("Failed to process command boom from user 3");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->level, velmora::logging::Level::error);
    EXPECT_NE(record->trace.find("falhou"), std::string::npos);
    // Taking the replies also removes them, so the later check sees just the answer to the menu
    // failure. The events are not removed, which is why their count reaches two further down.
    EXPECT_EQ(d.host.take_replies(), (std::vector<Reply>{{3, "Não foi possível concluir esta ação."}}));
    const auto events = d.host.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "error");
    EXPECT_EQ(events[0].payload, "Falha ao processar um comando recebido.");

    d.commands.handle(user(3), "p depois");
    EXPECT_EQ(d.played, (std::vector<std::pair<int, std::string>>{{3, "depois"}}));

    // A menu callback failing is the same failure.
    d.host.menus().open(3, "Menu:", {"a"}, [](size_t, const Json&) -> std::string { throw std::runtime_error("x"); });
    d.commands.handle(user(3), "1");
    EXPECT_EQ(d.host.take_replies(), (std::vector<Reply>{{3, "Não foi possível concluir esta ação."}}));
    EXPECT_EQ(d.host.events().size(), 2u);
    // Reaching the command shows that the failed menu no longer holds this user's texts.
    d.commands.handle(user(3), "p ok");
    EXPECT_EQ(d.played.back(), std::make_pair(3, std::string("ok")));
}

// While a menu is open, another user's commands and links are answered with the owner's nickname,
// and the owner's are read as a choice. "/2" arrives as index 1, because the slash is dropped and
// indexes start at zero. That choice closes the menu, so the second "p abc" from user 1 is the one
// that plays.
TEST(CommandDispatch, TheOpenMenuSeesEveryTextFirst) {
    Dispatch d;
    std::vector<size_t> chosen;
    d.host.menus().open(1, "Menu:", {"a", "b"}, [&](size_t index, const Json&) {
        chosen.push_back(index);
        return std::string("feito");
    }, {.owner_nickname = "Ana"});
    d.commands.handle(user(2), "p abc");
    d.commands.handle(user(2), "https://x.y");
    d.commands.handle(user(1), "p abc");
    d.commands.handle(user(1), "/2");
    d.commands.handle(user(1), "p abc");
    EXPECT_EQ(d.host.replies(), (std::vector<Reply>{{2, "Ocupado por Ana."},
                                                    {2, "Ocupado por Ana."},
                                                    {1, "Escolha um número da lista ou envie s para cancelar."},
                                                    {1, "feito"}}));
    EXPECT_EQ(chosen, std::vector<size_t>{1});
    EXPECT_EQ(d.played, (std::vector<std::pair<int, std::string>>{{1, "abc"}}));

    // No callback is needed here, since cancelling ends the menu without a choice.
    d.host.menus().open(1, "Menu:", {"a"}, {});
    d.commands.handle(user(1), "STOP");
    EXPECT_EQ(d.host.replies().back(), (Reply{1, "Operação cancelada."}));
}

// The stored service is trimmed and folded. Names that are not supported, an empty text and values
// that are not text fall back to youtube, and each service brings its own default search type.
TEST(SearchContext, NewContextsStartFromTheLastService) {
    const std::vector<std::pair<Json, std::string>> cases{
        {"youtube_music", "youtube_music"}, {" Spotify ", "spotify"}, {"deezer", "youtube"},
        {"", "youtube"},                    {42, "youtube"},          {nullptr, "youtube"},
    };
    for (const auto& [stored, service] : cases) {
        Dispatch d;
        d.host.config().section("services").set("last_service", stored);  // as changed live, after loading
        const auto context = d.commands.context(5);
        EXPECT_EQ(context.service, service) << stored.dump();
        EXPECT_EQ(context.type_for("youtube"), "video");
        EXPECT_EQ(context.type_for("youtube_music"), "song");
        EXPECT_EQ(context.type_for("spotify"), "track");
    }
}

// Choosing a service changes that user's context and, unless persist is false, the default from
// which later contexts start. Contexts that already exist are not touched.
TEST(SearchContext, ChoosingAServicePersistsItForLaterUsers) {
    Dispatch d;
    d.commands.context(1);  // created while last_service is youtube
    d.commands.set_service(2, " SPOTIFY ");
    EXPECT_EQ(d.commands.context(2).service, "spotify");
    // Saved on a worker.
    ASSERT_TRUE(eventually([&] { return d.host.saved().size() == 1u; }));
    EXPECT_EQ(d.host.saved()[0]["services"]["last_service"], "spotify");
    EXPECT_EQ(d.commands.context(1).service, "youtube") << "existing contexts keep their service";
    EXPECT_EQ(d.commands.context(3).service, "spotify");

    d.commands.set_service(3, "spotify");  // unchanged: no save
    d.commands.set_service(3, "napster", /*persist=*/false);
    // User 3 was on spotify, so an unsupported name switches to youtube instead of leaving the
    // choice as it was.
    EXPECT_EQ(d.commands.context(3).service, "youtube");
    // User 4's new context starts from the saved spotify, so the fallback to youtube is a real
    // change and is written.
    d.commands.set_service(4, "napster");
    // One more save only: the unchanged and the unpersisted choices saved nothing.
    ASSERT_TRUE(eventually([&] { return d.host.saved().size() >= 2u; }));
    ASSERT_EQ(d.host.saved().size(), 2u);
    EXPECT_EQ(d.host.saved()[1]["services"]["last_service"], "youtube");

    // A search type belongs to one user: user 5 still gets the default.
    d.commands.set_search_type(4, "youtube", "channel");
    EXPECT_EQ(d.commands.context(4).type_for("youtube"), "channel");
    EXPECT_EQ(d.commands.context(5).type_for("youtube"), "video");
}

// Users 1 to MAX_USER_CONTEXTS fill the store exactly, and one more pushes out the context that
// was used longest ago. Reading a context counts as using it.
TEST(SearchContext, ContextsAreBoundedAndTheLeastRecentlyUsedGoesFirst) {
    Dispatch d;
    // Not persisted, so the default stays youtube. That is how a kept context (spotify) can be
    // told from one that was dropped and created again (youtube).
    d.commands.set_service(1, "spotify", /*persist=*/false);
    d.commands.set_service(2, "spotify", /*persist=*/false);
    for (int id = 3; id <= static_cast<int>(velmora::commands::MAX_USER_CONTEXTS); ++id) {
        d.commands.context(id);
        if (id == 500) d.commands.context(1);  // user 1 came back: user 2 is now the oldest
    }
    d.commands.context(100000);  // one past the bound
    EXPECT_EQ(d.commands.context(1).service, "spotify") << "recently used: kept";
    EXPECT_EQ(d.commands.context(2).service, "youtube") << "least recently used: dropped, starts afresh";
}

// What a worker returns becomes the reply, an exception becomes the failure text plus an error
// event, and an empty string sends nothing.
TEST(CommandWorkers, AnswersOfWorkersReachTheUserAndFailuresAreAnswered) {
    Dispatch d;
    std::string thread;
    ASSERT_TRUE(d.commands.submit_reply(user(4), "search", [&](std::stop_token) {
        thread = velmora::logging::thread_name();
        return std::string("Resultado pronto.");
    }));
    ASSERT_TRUE(d.commands.submit_reply(user(4), "search", [](std::stop_token) -> std::string {
        throw std::runtime_error("rede fora");
    }));
    ASSERT_TRUE(d.commands.submit_reply(user(4), "silent", [](std::stop_token) { return std::string(); }));
    ASSERT_TRUE(eventually([&] { return d.host.replies().size() == 2 && d.host.events().size() == 1; }));
    d.commands.close();  // the silent one has ended too
    EXPECT_EQ(thread, "VelmoraBotCommand-fake");
    // Workers may finish in any order, so the replies are sorted by text before they are compared.
    auto replies = d.host.replies();
    std::sort(replies.begin(), replies.end(), [](const Reply& a, const Reply& b) { return a.text < b.text; });
    EXPECT_EQ(replies, (std::vector<Reply>{{4, "Não foi possível concluir esta ação."}, {4, "Resultado pronto."}}));
    EXPECT_EQ(d.host.events()[0].payload, "Falha ao processar um comando recebido.");
}

// Three waiting tasks occupy the workers and the fourth stays queued. close() has to signal the
// running tasks, wait until they return, discard the queued one and send no answers. Later
// submissions are refused with false.
TEST(CommandWorkers, CloseDropsQueuedWorkAndStopsRunningWorkWithoutAnswering) {
    auto clock = std::make_shared<velmora::util::ManualClock>();  // never moved: stopping must be enough
    Dispatch d(Json::object(), "linux", {.clock = clock, .close_grace = 60s});
    // Workers write to these through references, and they are destroyed before d, so the work has
    // to end inside close().
    std::atomic<int> started{0}, stopped{0};
    std::atomic<bool> queued_ran{false};
    for (int i = 0; i < 3; ++i)
        d.commands.submit_reply(user(1), "wait", [&](std::stop_token stop) {
            ++started;
            std::mutex mutex;
            std::condition_variable_any cv;
            std::unique_lock lock(mutex);
            // The predicate never becomes true, so a stop request is what ends this wait.
            cv.wait(lock, stop, [] { return false; });  // a child program or a network answer
            ++stopped;
            return std::string("tarde demais");
        });
    d.commands.submit([&] { queued_ran = true; });
    ASSERT_TRUE(eventually([&] { return started.load() == 3; }));
    d.commands.close();
    EXPECT_EQ(stopped.load(), 3);
    EXPECT_FALSE(queued_ran.load());
    EXPECT_TRUE(d.host.replies().empty()) << "nobody waits for the answers of stopped work";
    EXPECT_FALSE(d.commands.submit([] {}));
    EXPECT_FALSE(d.commands.submit_reply(user(1), "late", [](std::stop_token) { return std::string("x"); }));
}

// close() waits for the grace period and then gives up on work that ignores its stop token. The
// abandoned task goes on running, and its late result must not touch the controller or the host,
// which no longer exist.
TEST(CommandWorkers, WorkStuckPastTheGraceIsAbandonedAndItsAnswerNeverReachesTheGoneHost) {
    auto clock = std::make_shared<velmora::util::ManualClock>();
    auto d = std::make_unique<Dispatch>(Json::object(), "linux",
                                        velmora::util::ThreadPoolOptions{.clock = clock, .close_grace = 2s});
    // Shared with the task by value, because it still uses them after the controller is gone. The
    // started flag can be a plain reference: it is written before the gate, and the test waits for
    // it.
    auto gate = std::make_shared<velmora::testing::Gate>();
    auto returned = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> started{false};
    d->commands.submit_reply(user(1), "stuck", [gate, returned, &started](std::stop_token) {
        started = true;
        gate->wait();  // a slow call that does not look at the token
        *returned = true;
        return std::string("resposta de um bot que já se foi");
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    // Runs on its own thread because close() blocks until this test moves the clock.
    std::thread closer([&] { d->commands.close(); });
    // The clock may move only once close() is waiting on it. Moved earlier, the two seconds could
    // pass before the grace period began, and the join would never return.
    ASSERT_TRUE(clock->wait_for_waiters(1));
    clock->advance(2s);
    closer.join();
    d.reset();  // the bot and its dispatcher go away while the work still runs
    gate->open();
    EXPECT_TRUE(eventually([&] { return returned->load(); }));
    // Had the answer been delivered, the sanitizers would report the use of the destroyed host.
}
