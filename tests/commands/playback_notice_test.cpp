/*
 * Checks the path from a chat request for playback to the one answer it ends in, first on the
 * parts and then through the media commands. PlaybackNotice is driven by hand in its order: arm,
 * handed, then a report by on_state or on_error, with withdraw deciding whether the worker still
 * has to answer. Stream resolving runs against a scripted provider and a clock that moves only
 * when a test advances it, so retry waits pass without real time. The closing tests first bring
 * work to a known blocked point, a gate or a clock wait, then close or destroy the commands and
 * count the replies.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/media_fixture.h"
#include "commands/playback_notice.h"
#include "commands/stream_retry.h"
#include "media/errors.h"
#include "media/link_guard.h"
#include "support/log_capture.h"

using namespace velmora::commands;
using namespace std::chrono_literals;
using velmora::config::Json;
using velmora::testing::chat_user;
using velmora::testing::eventually;
using velmora::testing::FakeMediaProvider;
using velmora::testing::Gate;
using velmora::testing::LogCapture;
using velmora::testing::media_item;
using velmora::testing::media_rows;
using velmora::testing::MediaFixture;
using velmora::testing::RecordingClock;
using Delivery = PlaybackNotice::Delivery;

namespace {

const auto alice_login = chat_user(1, "alice");
const auto bruno_login = chat_user(2, "bruno");

// Runs the work on a fresh thread and blocks in get() until it ends, so the test stays sequential
// while the call comes from a different thread. The launch policy matters: a deferred task would
// run inside get() on the calling thread, which is the very case these calls must differ from.
template <typename F>
auto on_other_thread(F&& work) {
    return std::async(std::launch::async, std::forward<F>(work)).get();
}

// Reduces a delivery to the recipient's id and the text. An absent delivery stays nullopt, so
// "nothing was delivered" can be expected with the same comparison as a delivery.
std::optional<std::pair<int, std::string>> who_what(const std::optional<Delivery>& delivery) {
    if (!delivery) return std::nullopt;
    return std::make_pair(delivery->user.id, delivery->text);
}

}  // namespace

// The text and the decision to stop are checked separately because neither follows from the other:
// "cookies expired" stops the retries but gets the general text, while a refused session has its
// own text and is still retried.
TEST(PlaybackTexts, FailureTextsAndRetryStops) {
    struct Case {
        std::string failure;
        std::string text;
        bool stops;
    };
    // Rows in capitals, one with accented letters, hold the matching to ignoring case beyond
    // ASCII. YouTube together with cookies has its own text, whereas the rows with only one of the
    // two words fall back to the general one.
    const std::vector<Case> cases{
        {"O YouTube recusou a sessão atual.", SESSION_REFUSED_TEXT, false},
        {"Falhou. ATUALIZE OS COOKIES.", SESSION_REFUSED_TEXT, true},
        {"O YouTube pediu CONFIRMAÇÃO DE LOGIN", LOGIN_CONFIRMATION_TEXT, true},
        {"Sign in to confirm you're Not A Bot", LOGIN_CONFIRMATION_TEXT, true},
        {"YouTube: use --cookies-from-browser", YOUTUBE_COOKIES_TEXT, true},
        {"cookies expired", PLAYBACK_FAILED_TEXT, true},
        {"The page needs to be reloaded.", PLAYBACK_FAILED_TEXT, true},
        {"Video needs to be reloaded", PLAYBACK_FAILED_TEXT, true},
        {"HTTP Error 403: Forbidden (youtube)", PLAYBACK_FAILED_TEXT, false},
        {"", PLAYBACK_FAILED_TEXT, false},
        // A refused address says why and is not asked again.
        {velmora::media::PRIVATE_LINK_REFUSED, velmora::media::PRIVATE_LINK_REFUSED, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(playback_error_text(c.failure), c.text) << c.failure;
        EXPECT_EQ(ends_stream_retries(c.failure), c.stops) << c.failure;
    }
    // The second argument replaces the general text when nothing in the failure is recognised, so
    // a caller can name what it was preparing.
    EXPECT_EQ(playback_error_text("qualquer", "Não foi possível preparar esta lista."),
              "Não foi possível preparar esta lista.");
}

TEST(PlaybackNoticeRules, WhatCompletesANoticeInEachPhase) {
    enum class Report { asked_start, other_start, start_without_url, error };
    // on_handing is compared only in rows that are not handed over beforehand. The pending check
    // at the end reads it for all rows, so rows with handed set must leave it empty.
    struct Case {
        bool handed;
        bool handing_thread;  // reported on the thread that hands the request over
        Report report;
        std::optional<std::string> now;        // delivered by the report
        std::optional<std::string> on_handing; // delivered when the request is handed over afterwards
    };
    const std::string started = "Reproduzindo: Pedido";
    const std::vector<Case> cases{
        // While the request is being handed over, reports of other threads come from what played before,
        // except the start of the asked item itself, which is kept for the handing.
        {false, false, Report::asked_start, std::nullopt, started},
        {false, false, Report::other_start, std::nullopt, std::nullopt},
        {false, false, Report::start_without_url, std::nullopt, std::nullopt},
        {false, false, Report::error, std::nullopt, std::nullopt},
        // Inside the player call on the handing thread they belong to this request.
        {false, true, Report::asked_start, started, std::nullopt},
        {false, true, Report::other_start, std::nullopt, std::nullopt},
        {false, true, Report::start_without_url, "Reproduzindo: Sem link", std::nullopt},
        {false, true, Report::error, PLAYBACK_FAILED_TEXT, std::nullopt},
        // Once handed over, any start of the asked item (or of an item without URL) and any error count.
        {true, false, Report::asked_start, started, std::nullopt},
        {true, false, Report::other_start, std::nullopt, std::nullopt},
        {true, false, Report::start_without_url, "Reproduzindo: Sem link", std::nullopt},
        {true, false, Report::error, PLAYBACK_FAILED_TEXT, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        PlaybackNotice notice;
        // Arming and handing over both happen on the test's thread. A report made directly
        // therefore comes from the handing thread, and one made through on_other_thread does not.
        const auto token = notice.arm(alice_login, media_item("Pedido"));
        if (c.handed) {
            // No report has come in yet, so handing over has nothing kept back to deliver.
            EXPECT_FALSE(notice.handed(token));
        }
        auto report = [&] {
            switch (c.report) {
            case Report::asked_start: return notice.on_state("playing", media_item("Pedido"));
            case Report::other_start: return notice.on_state("playing", media_item("Anterior"));
            // Written as bare Json because the item must carry a title but no URL, which leaves
            // nothing to match against the asked item.
            case Report::start_without_url:
                return notice.on_state("playing", Json{{"title", "Sem link"}});
            case Report::error: return notice.on_error("Falha ao decodificar o áudio da mídia atual.");
            }
            // The lambda's return type is deduced, so this return has to spell out the same
            // optional type as the calls above; a plain nullopt would not compile beside them.
            return std::optional<Delivery>();
        };
        const auto now = c.handing_thread ? report() : on_other_thread(report);
        EXPECT_EQ(who_what(now), c.now ? std::optional(std::make_pair(1, *c.now)) : std::nullopt) << "case " << i;
        if (!c.handed) {
            // In the first row the start of "Pedido" on another thread returns nothing at once, is
            // kept, and comes out here for user 1 as "Reproduzindo: Pedido". In the fifth row the
            // same start was already delivered on the handing thread, so this call must return
            // nothing or the user would be told twice.
            const auto later = notice.handed(token);
            EXPECT_EQ(who_what(later), c.on_handing ? std::optional(std::make_pair(1, *c.on_handing)) : std::nullopt)
                << "case " << i;
        }
        // Whatever was not delivered is still pending for the request and completes with its start.
        EXPECT_EQ(notice.pending(), !c.now && !c.on_handing) << "case " << i;
    }
}

// Arming for bruno replaces alice's notice and makes her token stale. Her worker may still call in
// with it, and neither handed nor withdraw may then complete or remove the notice that belongs to
// bruno.
TEST(PlaybackNoticeRules, OlderRequestsNeverTouchANewerNotice) {
    PlaybackNotice notice;
    const auto first = notice.arm(alice_login, media_item("A"));
    const auto second = notice.arm(bruno_login, media_item("B"));
    EXPECT_FALSE(notice.handed(first));
    EXPECT_TRUE(notice.withdraw(first)) << "alice was never told: her worker must still answer";
    EXPECT_TRUE(notice.pending());
    // The newer request is not handed over: a start without URL from elsewhere is not its own.
    EXPECT_FALSE(on_other_thread([&] { return notice.on_state("playing", Json{{"title", "?"}}); }));
    EXPECT_FALSE(notice.handed(second));
    EXPECT_EQ(who_what(notice.on_state("playing", media_item("B"))), std::make_pair(2, std::string("Reproduzindo: B")));
    // withdraw settles who answers: true means the user has heard nothing and the worker must
    // reply, false means a report already reached them. This is what keeps a failing request from
    // being answered twice or not at all.
    EXPECT_FALSE(notice.withdraw(second)) << "bruno was told already";
    EXPECT_FALSE(notice.on_error("late"));
}

// The title is looked up in a fixed order: title of the playing item, its display_title, the title
// of the asked item, then "Sem título". An empty title counts as missing, so the second row goes
// on to "Exibido". The URL is the same throughout, so the start is recognised as the asked item
// whatever its title.
TEST(PlaybackNoticeRules, TitleOfThePlayingItemElseOfTheAskedOne) {
    struct Case {
        Json asked;
        Json playing;
        std::string text;
    };
    const Json no_title{{"url", "https://x.test/1"}};
    const std::vector<Case> cases{
        {media_item("Pedido", "https://x.test/1"), Json{{"url", "https://x.test/1"}, {"title", "Tocando"}},
         "Reproduzindo: Tocando"},
        {media_item("Pedido", "https://x.test/1"),
         Json{{"url", "https://x.test/1"}, {"title", ""}, {"display_title", "Exibido"}}, "Reproduzindo: Exibido"},
        {media_item("Pedido", "https://x.test/1"), no_title, "Reproduzindo: Pedido"},
        {no_title, no_title, "Reproduzindo: Sem título"},
    };
    for (const auto& c : cases) {
        PlaybackNotice notice;
        notice.handed(notice.arm(alice_login, c.asked));
        EXPECT_EQ(who_what(notice.on_state("playing", c.playing)), std::make_pair(1, c.text));
    }
}

// Two threads report the same start and only the one that takes the notice may get a delivery, so
// the two results add up to 1. It is repeated because in a single round the threads may happen to
// run one after the other.
TEST(PlaybackNoticeRules, SimultaneousStartsDeliverOnce) {
    for (int round = 0; round < 20; ++round) {
        PlaybackNotice notice;
        notice.handed(notice.arm(alice_login, media_item("A")));
        // Holds both threads until both have been created; otherwise the first could finish before
        // the second exists.
        Gate go;
        auto start = [&] {
            go.wait();
            return notice.on_state("playing", media_item("A")).has_value();
        };
        auto one = std::async(std::launch::async, start);
        auto two = std::async(std::launch::async, start);
        go.open();
        EXPECT_EQ(int(one.get()) + int(two.get()), 1);
    }
}

// The index 7 lies past a list of two and is clamped to the last item, "b". Resolving needs its
// own thread because it blocks on the manual clock, which this thread has to advance.
TEST(StreamRetries, ThreeAttemptsWithGrowingWaitsAndTokenClearing) {
    FakeMediaProvider provider;
    RecordingClock clock;
    provider.on_stream = [](const Json&, bool) -> velmora::media::StreamRecord {
        throw velmora::media::MediaError("HTTP Error 403: Forbidden");
    };
    LogCapture log;
    auto resolving = std::async(std::launch::async, [&] {
        return resolve_stream_with_retries(provider, clock, {media_item("a"), media_item("b")}, 7, {});
    });
    for (std::size_t wait = 1; wait <= 2; ++wait) {
        // The recorded length has to be there first, so that back() is the current wait: 1.6
        // seconds in the second round, not the 0.8 of the first. The clock records a wait before
        // entering it, so the next line also makes sure that the thread is really waiting.
        ASSERT_TRUE(eventually([&] { return clock.waits().size() == wait; }));
        ASSERT_TRUE(clock.manual.wait_for_waiters(1));
        clock.manual.advance(clock.waits().back());
    }
    // get() also joins the thread, so the waits, calls and log below are complete when they are
    // read. The third failure is thrown on directly, without another wait.
    EXPECT_THROW(resolving.get(), velmora::media::MediaError);
    EXPECT_EQ(clock.waits(), (std::vector<velmora::util::Clock::duration>{velmora::util::Clock::seconds(0.8),
                                                                           velmora::util::Clock::seconds(1.6)}));
    // Flattens the calls into one ordered list, with the title and a "fresh" mark on stream calls.
    // The order matters: the token cache is cleared before each retry, and only the retries force
    // a refresh.
    std::vector<std::string> calls;
    for (const auto& call : provider.calls())
        calls.push_back(call.what + (call.what == "stream" ? " " + call.arguments["item"]["title"].get<std::string>() +
                                                                 (call.arguments["force_refresh"].get<bool>() ? " fresh" : "")
                                                           : ""));
    EXPECT_EQ(calls, (std::vector<std::string>{"stream b", "clear_po_token_cache", "stream b fresh",
                                               "clear_po_token_cache", "stream b fresh"}))
        << "the index is clamped and only that item is tried";
    EXPECT_EQ(log.count("tentativa"), 3u);
    EXPECT_EQ(log.count("(tentativa 3/3) de b"), 1u);
}

// A resolved stream and a failure with a stop word both end after one attempt, without clearing
// the token cache or waiting. That is why this test can resolve on its own thread: nothing ever
// blocks on the clock.
TEST(StreamRetries, StopWordsEndAfterOneAttemptAndSuccessReturnsAtOnce) {
    struct Case {
        std::string failure;  // empty: the stream resolves
        std::size_t attempts;
    };
    const std::vector<Case> cases{
        {"", 1}, {"Sign in to confirm you're not a bot", 1}, {"Use --cookies", 1}, {"The page needs to be reloaded", 1}};
    for (const auto& c : cases) {
        FakeMediaProvider provider;
        RecordingClock clock;
        // The row with an empty failure leaves on_stream unset, so the provider's own answer is
        // used.
        if (!c.failure.empty())
            provider.on_stream = [&](const Json&, bool) -> velmora::media::StreamRecord {
                throw velmora::media::MediaError(c.failure);
            };
        const Json more{{"kind", "more"}, {"title", "Ver mais"}};
        try {
            // The playable item sits at position 1 of the list, yet index 0 selects it and is
            // reported back. Positions count only what remains once the "more" rows are dropped.
            const auto resolved = resolve_stream_with_retries(provider, clock, {more, media_item("a"), more}, 0, {});
            // Catches a failure row that resolves by mistake. The opposite mistake shows in the
            // catch block, where the message would be compared with an empty string.
            EXPECT_TRUE(c.failure.empty());
            EXPECT_EQ(resolved.index, 0);
            EXPECT_EQ(resolved.item, media_item("a"));
            EXPECT_EQ(resolved.stream.stream_url, "http://127.0.0.1:9/a");
        } catch (const velmora::media::MediaError& e) {
            EXPECT_EQ(e.what(), c.failure);
        }
        EXPECT_EQ(provider.calls_of("stream").size(), c.attempts) << c.failure;
        EXPECT_TRUE(provider.calls_of("clear_po_token_cache").empty()) << c.failure;
        EXPECT_TRUE(clock.waits().empty()) << c.failure;
    }
    FakeMediaProvider provider;
    RecordingClock clock;
    // With nothing but a "more" row there is no item to resolve, so it throws before the provider
    // is asked at all.
    EXPECT_THROW(resolve_stream_with_retries(provider, clock, {Json{{"kind", "more"}}}, 0, {}), velmora::media::MediaError);
    EXPECT_TRUE(provider.calls().empty());
}

// The same three attempts, now started from chat. The search gives two replies and the choice "2"
// one, so the failure is the reply at index 3. It is the general text, which keeps the signature
// in the provider's error out of the chat.
TEST(MediaPlaybackRetries, ChatRequestRetriesThenAnswersTheFailure) {
    MediaFixture f;
    f.provider.on_search = [](auto&&...) { return media_rows(0, 3); };
    f.provider.on_stream = [](const Json&, bool) -> velmora::media::StreamRecord {
        throw velmora::media::MediaError("YouTube: HTTP Error 403 &sig=SEGREDO");
    };
    f.say(alice_login, "p abc", 2);
    EXPECT_EQ(f.say(alice_login, "2", 1), std::vector<std::string>{PREPARING_PLAYBACK_TEXT});
    for (std::size_t wait = 1; wait <= 2; ++wait) {
        ASSERT_TRUE(eventually([&] { return f.clock->waits().size() == wait; }));
        ASSERT_TRUE(f.clock->manual.wait_for_waiters(1));
        f.clock->manual.advance(f.clock->waits().back());
    }
    EXPECT_EQ(f.wait_replies(3, 1), std::vector<std::string>{PLAYBACK_FAILED_TEXT});
    EXPECT_EQ(f.provider.calls_of("stream").size(), 3u);
    EXPECT_TRUE(f.player.played().empty()) << "no other item is tried in its place";
}

// Covers the orders in which player and worker can both have something to say about one request.
// During the call the player's script runs on the worker's thread, and each case must end in a
// single reply after the preparing text.
TEST(MediaPlaybackNotice, PlayerReportsAroundTheHandOver) {
    struct Case {
        std::string name;
        // What the player does inside play_items.
        std::function<void(MediaFixture&)> during_play;
        std::vector<std::string> answers;  // after "Preparando reprodução..."
        bool plays;
        std::string settled_log = {};  // logged once the worker is done
    };
    const std::vector<Case> cases{
        // A late error of the previous run, from its own thread, while the request is handed over.
        {"stale error",
         [](MediaFixture& f) { on_other_thread([&] { f.media->on_player_error("Falha antiga"); }); },
         {"Reproduzindo: v1"}, true},
        // The player fails at once on the worker's own thread and then raises: told once.
        {"failure inside the call",
         [](MediaFixture& f) {
             // Reported on the handing thread, so this error already answers the user. When the
             // exception follows, the worker finds the notice used up and only logs it.
             f.media->on_player_error("Não foi possível iniciar a reprodução desta mídia.");
             throw std::runtime_error("FFmpeg não iniciou");
         },
         {PLAYBACK_FAILED_TEXT}, false, "Falha do player já avisada"},
        // The player raises without reporting: the worker answers, and the withdrawn notice stays quiet.
        {"refused", [](MediaFixture&) { throw std::runtime_error("recusado"); }, {PLAYBACK_FAILED_TEXT}, false},
    };
    for (const auto& c : cases) {
        // Declared before the fixture so that it is destroyed after it, since the fixture's
        // workers may log until they end.
        LogCapture log;
        MediaFixture f;
        f.provider.on_search = [](auto&&...) { return media_rows(0, 3); };
        f.player.during_play = [&] { c.during_play(f); };
        f.say(alice_login, "p abc", 2);
        f.say(alice_login, "2", 1);
        if (c.plays) {
            ASSERT_TRUE(eventually([&] { return f.player.played().size() == 1; })) << c.name;
            // The start may arrive before or after the worker has handed the request over. Both
            // orders end in the same reply, because an early start of the asked item is kept for
            // the handing.
            f.media->on_player_state("playing", media_item("v1"));
        } else {
            // Four replies are two for the search, one for preparing and one for the failure.
            ASSERT_TRUE(eventually([&] { return f.host.replies().size() == 4; })) << c.name;
            if (!c.settled_log.empty()) {
                // The reply goes out before the player raises, so the count above can be reached
                // while the worker is still inside the call. Waiting for the log line makes the
                // reports below truly late ones.
                ASSERT_TRUE(eventually([&] { return log.count(c.settled_log) == 1; })) << c.name;
            }
            // What the player reports afterwards belongs to nobody.
            f.media->on_player_state("playing", Json{{"title", "outro"}});
            f.media->on_player_error("depois");
        }
        // Returns everything from index 3 on, so a surplus reply makes the list longer and fails
        // the comparison.
        EXPECT_EQ(f.wait_replies(3, 1), c.answers) << c.name;
    }
}

TEST(MediaCommandsClosing, ClosingEndsRetryWaitsAndSilencesRunningWork) {
    // The controller's close waits on a clock nobody moves: it returns only once the work has ended.
    auto close_clock = std::make_shared<velmora::util::ManualClock>();
    MediaFixture f(Json::object(), velmora::util::ThreadPoolOptions{close_clock, std::chrono::hours(1)});
    f.provider.on_search = [](auto&&...) { return media_rows(0, 3); };
    f.provider.on_stream = [](const Json&, bool) -> velmora::media::StreamRecord {
        throw velmora::media::MediaError("HTTP Error 500");
    };
    f.say(alice_login, "p abc", 2);
    f.say(alice_login, "1", 1);
    // Closing has to hit the worker inside its first retry wait, so the test goes on only once
    // that wait is recorded and entered.
    ASSERT_TRUE(eventually([&] { return f.clock->waits().size() == 1; }));
    ASSERT_TRUE(f.clock->manual.wait_for_waiters(1));

    // close runs on its own thread so that a hang is noticed after ten real seconds. Nobody moves
    // the retry clock, so only the stop request can end the wait.
    auto closing = std::async(std::launch::async, [&] { f.commands.close(); });
    ASSERT_EQ(closing.wait_for(10s), std::future_status::ready) << "the retry wait ends at the stop request";
    EXPECT_EQ(f.provider.calls_of("stream").size(), 1u);
    EXPECT_EQ(f.host.replies().size(), 3u) << "closing answers nothing more";
    f.media->on_player_state("playing", media_item("v0"));
    EXPECT_EQ(f.host.replies().size(), 3u);
}

TEST(MediaCommandsClosing, WorkThatOutlivesCloseLeavesTheUserAlone) {
    auto close_clock = std::make_shared<velmora::util::ManualClock>();
    MediaFixture f(Json::object(), velmora::util::ThreadPoolOptions{close_clock, std::chrono::hours(1)});
    Gate search_answers;
    std::atomic<bool> searching{false};
    f.provider.on_search = [&](auto&&...) {
        searching = true;
        search_answers.wait();
        return media_rows(0, 3);
    };
    // Waits for one reply only, because the menu that would be the second is held back by the
    // gate.
    f.say(alice_login, "p abc", 1);
    ASSERT_TRUE(eventually([&] { return searching.load(); }));
    auto closing = std::async(std::launch::async, [&] { f.commands.close(); });
    // The gate may open only after close has begun waiting. Opened earlier, the search could
    // finish in time and send its menu legitimately.
    ASSERT_TRUE(close_clock->wait_for_waiters(1)) << "close waits for the running search";
    search_answers.open();
    ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.host.replies().size(), 1u) << "no results menu after close";
    // An open menu would take "1" as a choice, so an unhandled answer shows that none was left
    // behind for the user.
    EXPECT_EQ(f.host.menus().handle(alice_login.id, "1").handled, false) << "no menu was opened";
}

// The resolver is called on a thread outside the command pool, as a player would call it. Its wait
// must therefore end when the media commands are destroyed, not just when the controller closes.
TEST(MediaCommandsClosing, DestroyingTheCommandsEndsThePlayersResolverWait) {
    MediaFixture f;
    f.provider.on_stream = [](const Json&, bool) -> velmora::media::StreamRecord {
        throw velmora::media::MediaError("HTTP Error 500");
    };
    auto resolver = f.media->resolver();
    auto resolving = std::async(std::launch::async, [&] {
        // Turns either outcome into a string, so the future can be compared without throwing.
        try {
            resolver(media_item("x"));
            return std::string("resolved");
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    });
    ASSERT_TRUE(eventually([&] { return f.clock->waits().size() == 1; }));
    ASSERT_TRUE(f.clock->manual.wait_for_waiters(1));
    f.media.reset();
    ASSERT_EQ(resolving.wait_for(10s), std::future_status::ready);
    // The interrupted wait ends with the provider's last failure, and no second attempt follows.
    EXPECT_EQ(resolving.get(), "HTTP Error 500");
    EXPECT_EQ(f.provider.calls_of("stream").size(), 1u);
    // The handlers it registered outlive it and stay quiet.
    f.commands.handle(alice_login, "p abc");
    EXPECT_TRUE(f.host.replies().empty());
}
