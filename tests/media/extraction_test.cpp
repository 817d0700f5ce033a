#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <thread>

#include "media/cookies_store.h"
#include "media/errors.h"
#include "media/extraction.h"
#include "media/format_selection.h"
#include "media/stand_in.h"
#include "storage/bot_database.h"

using velmora::media::ClientCounters;
using velmora::media::ExtractionService;
using velmora::media::ExtractorError;
using velmora::media::GlobalCookiesStore;
using velmora::media::Json;
using velmora::media::MediaError;
using velmora::media::PoTokenCache;
using velmora::media::PoTokenRecord;
using velmora::media::probe_options;
using velmora::media::YouTubeSettings;
using velmora::testing::client_of;
using velmora::testing::rule;
using velmora::testing::StandIn;

namespace {

const std::string VIDEO = "https://www.youtube.com/watch?v=abc123";

Json failure(const std::string& message, bool download_error = true) {
    return {{"error", {{"kind", "extractor"}, {"message", message}, {"download_error", download_error}}}};
}
const Json AUDIO_INFO = {{"title", "Música"},
                         {"formats", {{{"format_id", "140"}, {"url", "https://cdn/a"}, {"acodec", "mp4a"},
                                       {"vcodec", "none"}, {"protocol", "https"}}}}};
const Json STORYBOARD_INFO = {{"title", "Música"},
                              {"formats", {{{"format_id", "sb0"}, {"url", "https://cdn/sb.jpg"}, {"ext", "mhtml"},
                                            {"acodec", "none"}, {"vcodec", "none"}}}}};

struct Fixture {
    StandIn stand_in;
    YouTubeSettings settings;
    std::shared_ptr<ClientCounters> counters = std::make_shared<ClientCounters>();
    std::shared_ptr<PoTokenCache> tokens = std::make_shared<PoTokenCache>();
    std::shared_ptr<GlobalCookiesStore> cookies;
    double now = 2000000000;

    Fixture() { settings.source_address = "system"; }
    std::unique_ptr<ExtractionService> service() {
        return std::make_unique<ExtractionService>(ExtractionService::Parts{
            .pool = stand_in.pool(), .settings = settings, .cookies = cookies, .counters = counters,
            .token_cache = tokens, .wall_clock = [this] { return now; }});
    }
    std::vector<std::string> clients() const {
        std::vector<std::string> out;
        for (const auto& request : stand_in.requests()) out.push_back(client_of(request));
        return out;
    }
};

TEST(YouTubeExtraction, FirstExtractionTriesEveryClientTwiceInOrderThenRaisesTheLastError) {
    Fixture f;
    f.stand_in.rules({rule(Json::object(), failure("HTTP Error 403: Forbidden"))});
    try {
        f.service()->extract(VIDEO, Json::object());
        FAIL();
    } catch (const ExtractorError& error) {
        EXPECT_STREQ(error.what(), "HTTP Error 403: Forbidden");
    }
    EXPECT_EQ(f.clients(), (std::vector<std::string>{"web", "web", "android", "android", "ios", "ios", "mweb", "mweb",
                                                     "tv", "tv"}));
}

TEST(YouTubeExtraction, ClientOrderFollowsRememberedBalances) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, bool>> history;
        std::string preferred;
        std::vector<std::string> extra;
        std::set<std::string> skip;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"configured order without positive balance", {{"web", false}}, "", {}, {}, {"web", "android", "ios", "mweb", "tv"}},
        {"a working client rises",
         {{"android", true}, {"android", true}, {"android", true}, {"web", false}, {"web", false}},
         "", {}, {}, {"android", "ios", "mweb", "tv", "web"}},
        {"equal balances keep configured order", {{"tv", true}, {"ios", true}}, "", {}, {},
         {"ios", "tv", "web", "android", "mweb"}},
        {"preferred first", {}, "mweb", {}, {}, {"mweb", "web", "android", "ios", "tv"}},
        {"unknown preferred ignored", {}, "tv_embedded", {}, {}, {"web", "android", "ios", "mweb", "tv"}},
        {"extra clients appended", {}, "", {"tv_embedded"}, {"web"}, {"android", "ios", "mweb", "tv", "tv_embedded"}},
        {"skipping everything falls back to all", {}, "", {}, {"web", "android", "ios", "mweb", "tv"},
         {"web", "android", "ios", "mweb", "tv"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        for (const auto& [client, ok] : c.history) f.counters->record(client, ok);
        EXPECT_EQ(f.service()->ordered_youtube_clients(c.preferred, c.extra, c.skip), c.expected);
    }
}

TEST(YouTubeExtraction, AProbeWithOnlyStoryboardsCountsAsAFailedAttempt) {
    Fixture f;
    f.stand_in.rules({rule({{"client", "web"}}, {{"info", STORYBOARD_INFO}}), rule({{"client", "android"}}, {{"info", AUDIO_INFO}})});
    const Json info = f.service()->extract(VIDEO, probe_options());
    EXPECT_EQ(info["_velmora_youtube_client"], "android");
    EXPECT_EQ(f.clients(), (std::vector<std::string>{"web", "web", "android"}));
    for (const auto& request : f.stand_in.requests()) EXPECT_EQ(request["process"], false);
    EXPECT_FALSE(f.stand_in.requests()[0]["options"].contains("_velmora_probe_only"));
    EXPECT_EQ(f.counters->score("android"), 1);
    EXPECT_EQ(f.counters->score("web"), -2);
}

TEST(YouTubeExtraction, SomeErrorsEndTheRotationAtOnce) {
    struct Case {
        const char* name;
        Json answer;
    };
    const Case cases[] = {
        {"format not available", failure("Requested format is not available. Use --list-formats")},
        {"not an extraction failure", failure("TypeError: boom", false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.stand_in.rules({rule(Json::object(), c.answer)});
        EXPECT_THROW(f.service()->extract(VIDEO, Json::object()), ExtractorError);
        EXPECT_EQ(f.stand_in.requests().size(), 1u);
    }
}

TEST(YouTubeExtraction, OptionsAreComposedAndMarkersNeverReachTheExtractor) {
    Fixture f;
    f.settings.source_address = "auto_ipv4";
    f.stand_in.rules({rule(Json::object(), {{"info", AUDIO_INFO}})});
    auto service = f.service();
    service->extract(VIDEO, {{"_preferred_youtube_client", "IOS "}, {"noplaylist", true},
                             {"extractor_args", {{"youtube", {"player_client=tv", "lang=pt"}}}}});
    service->extract("http://media.example/page", {{"_skip_youtube_clients", {"web"}}});
    const auto requests = f.stand_in.requests();
    ASSERT_EQ(requests.size(), 2u);
    const Json& yt = requests[0]["options"];
    EXPECT_EQ(yt["source_address"], "0.0.0.0");
    EXPECT_EQ(yt["quiet"], true);
    EXPECT_EQ(yt["proxy"], "");
    EXPECT_EQ(yt["noplaylist"], true);
    EXPECT_EQ(yt["extractor_args"]["youtube"], Json({"lang=pt", "player_client=ios"}));
    EXPECT_EQ(yt["extractor_args"]["youtubepot-bgutilhttp"], Json({"base_url=http://127.0.0.1:4416"}));
    EXPECT_FALSE(yt.contains("_preferred_youtube_client"));
    const Json& other = requests[1]["options"];
    EXPECT_FALSE(other.contains("source_address"));
    EXPECT_FALSE(other.contains("extractor_args"));
    EXPECT_FALSE(other.contains("_skip_youtube_clients"));
}

struct CookieFixture : Fixture {
    velmora::testing::TempDir db_dir;
    std::shared_ptr<velmora::storage::BotDatabase> database =
        std::make_shared<velmora::storage::BotDatabase>(db_dir / "velmora-bot.db");
    CookieFixture() {
        cookies = std::make_shared<GlobalCookiesStore>(database);
        cookies->save_content(".youtube.com\tTRUE\t/\tTRUE\t0\tSID\tsegredo\n");
        settings.page_reload_clients = {"tv_embedded"};
    }
};

TEST(YouTubeExtraction, PageReloadFallsBackToOtherClientsKeepingCookiesOnce) {
    CookieFixture f;
    const Json reload = failure("The page needs to be reloaded.");
    f.stand_in.rules({rule({{"client", "tv_embedded"}}, {{"info", AUDIO_INFO}}), rule(Json::object(), reload)});
    EXPECT_EQ(f.service()->extract(VIDEO, Json::object())["_velmora_youtube_client"], "tv_embedded");
    const auto requests = f.stand_in.requests();
    ASSERT_EQ(requests.size(), 11u);  // ten failures, then the fallback client
    EXPECT_EQ(client_of(requests.back()), "tv_embedded");
    for (const auto& request : requests) {
        // The cookie file exists, owner-only, while the extractor uses it, and is gone afterwards.
        EXPECT_EQ(request["cookiefile_mode"], "0o600");
        EXPECT_FALSE(std::filesystem::exists(request["options"]["cookiefile"].get<std::string>()));
        EXPECT_EQ(request["options"].dump().find("segredo"), std::string::npos);
    }

    f.stand_in.clear_requests();
    f.stand_in.rules({rule(Json::object(), reload)});
    try {
        f.service()->extract(VIDEO, Json::object());
        FAIL();
    } catch (const MediaError& error) {
        EXPECT_STREQ(error.what(), "O YouTube recusou a sessão atual. Atualize os cookies e tente novamente.");
    }
    EXPECT_EQ(f.stand_in.requests().size(), 12u);
}

// A token server on 127.0.0.1 answering what the test sets, counting requests.
class TokenServer {
public:
    explicit TokenServer(Json answer, int status = 200) : answer_(std::move(answer)), status_(status) {
        server_.Post("/token", [this](const httplib::Request& request, httplib::Response& response) {
            ++hits;
            last_body = Json::parse(request.body);
            last_authorization = request.get_header_value("Authorization");
            response.status = status_;
            response.set_content(answer_.dump(), "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~TokenServer() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }

    std::atomic<int> hits{0};
    Json last_body;
    std::string last_authorization;

private:
    httplib::Server server_;
    Json answer_;
    int status_;
    int port_ = 0;
    std::thread thread_;
};

std::vector<std::string> token_entries(const Json& args) {
    std::vector<std::string> out;
    for (const auto& entry : args["youtube"])
        if (entry.get<std::string>().rfind("po_token=", 0) == 0) out.push_back(entry.get<std::string>());
    return out;
}

TEST(YouTubeTokens, ServerTokensAreCachedUntilFifteenSecondsBeforeTheirEnd) {
    Fixture f;
    TokenServer server({{"po_tokens", {{{"context", "player"}, {"po_token", "PlayerTok_-="}}}},
                        {"expires_at", f.now + 100}});
    f.settings.token_server = {.url = server.url(), .key = "chave"};
    auto service = f.service();
    const Json args = service->youtube_extractor_args(VIDEO, Json::object(), "web");
    EXPECT_EQ(token_entries(args), std::vector<std::string>{"po_token=web.player+PlayerTok_-="});
    EXPECT_EQ(server.last_body["video_id"], "abc123");
    EXPECT_EQ(server.last_body["contexts"], Json({"gvs", "player"}));
    EXPECT_TRUE(server.last_body["visitor_data"].is_null());
    EXPECT_EQ(server.last_authorization, "Bearer chave");

    service->youtube_extractor_args(VIDEO, Json::object(), "web");
    EXPECT_EQ(server.hits, 1);
    f.now += 90;  // 10 s of life left: fetched again
    service->youtube_extractor_args(VIDEO, Json::object(), "web");
    EXPECT_EQ(server.hits, 2);
}

TEST(YouTubeTokens, TokensOutsideTheirAlphabetAreRefused) {
    // Each token, from the server or configured, ends up inside one extractor argument: one with a
    // character outside its alphabet could add arguments of its own, so it is dropped and the others stay.
    struct Case {
        const char* name;
        Json answer;  // null: no token server
        std::string fixed_gvs, fixed_player, visitor;
        std::vector<std::string> tokens;
    };
    const std::string evil = "abc,player_client=evil";
    const Case cases[] = {
        {"server gvs", {{"tokens", {{"gvs", evil}, {"player", "ok"}}}}, "", "", "", {"po_token=web.player+ok"}},
        {"server player", {{"tokens", {{"gvs", "ok"}, {"player", evil}}}}, "", "", "", {"po_token=web.gvs+ok"}},
        {"server player in a row", {{"po_tokens", {{{"context", "player"}, {"po_token", "a b"}}}}, {"po_token", "ok"}},
         "", "", "", {"po_token=web.gvs+ok"}},
        {"server visitor data", {{"tokens", {{"gvs", "ok"}}}, {"visitor_data", "v;x"}}, "", "", "",
         {"po_token=web.gvs+ok"}},
        {"configured gvs", nullptr, evil, "ok", "", {"po_token=web.player+ok"}},
        {"configured player", nullptr, "ok", evil, "", {"po_token=web.gvs+ok"}},
        {"configured visitor data", nullptr, "ok", "", "v\nx", {"po_token=web.gvs+ok"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        std::optional<TokenServer> server;
        if (!c.answer.is_null()) {
            server.emplace(c.answer);
            f.settings.token_server.url = server->url();
        }
        f.settings.fixed_gvs_token = c.fixed_gvs;
        f.settings.fixed_player_token = c.fixed_player;
        f.settings.visitor_data = c.visitor;
        const Json args = f.service()->youtube_extractor_args(VIDEO, Json::object(), "web");
        EXPECT_EQ(token_entries(args), c.tokens);
        for (const auto& entry : args["youtube"]) {
            const std::string text = entry.get<std::string>();
            EXPECT_EQ(text.find("visitor_data"), std::string::npos) << text;
            EXPECT_EQ(text.find("evil"), std::string::npos) << text;
        }
    }
    for (const char* text : {"AbZz09-_+/=%.", "x"})
        EXPECT_TRUE(velmora::media::valid_token_text(text)) << text;
    for (const std::string& text : {std::string(), std::string("a,b"), std::string("a b"), std::string("a\"b"),
                                     std::string("a;b"), std::string("á"), std::string(4097, 'a')})
        EXPECT_FALSE(velmora::media::valid_token_text(text)) << text;
    EXPECT_TRUE(velmora::media::valid_token_text(std::string(4096, 'a')));
}

TEST(YouTubeTokens, RequiredTokensFailTheExtractionWithTheirSentence) {
    struct Case {
        const char* name;
        bool server_up;
        Json answer;
        const char* message;
    };
    const Case cases[] = {
        {"server down", false, Json::object(), "Não foi possível obter a assinatura exigida pelo YouTube."},
        {"no usable token", true, {{"tokens", Json::object()}}, "O servidor de assinatura do YouTube não retornou um token válido."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        std::optional<TokenServer> server;
        if (c.server_up) server.emplace(c.answer);
        f.settings.token_server = {.url = server ? server->url() : "http://127.0.0.1:1/token", .required = true};
        f.stand_in.rules({rule(Json::object(), {{"info", AUDIO_INFO}})});
        try {
            f.service()->extract(VIDEO, Json::object());
            FAIL();
        } catch (const MediaError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
        EXPECT_TRUE(f.stand_in.requests().empty());
    }
}

TEST(YouTubeTokens, TheTokenCacheIsBounded) {
    PoTokenCache cache(3);
    for (int i = 0; i < 5; ++i) cache.put("k" + std::to_string(i), PoTokenRecord{.gvs = "t", .expires_at = 100});
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_FALSE(cache.get("k0", 0));
    EXPECT_TRUE(cache.get("k4", 0));
}

}  // namespace
