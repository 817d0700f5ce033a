// A listener's whole road over the TeamTalk stand-in: search, choose, hear; links; player commands; quick
// settings that survive a restart. Real FFmpeg, the stand-in extractor worker, media on a loopback server.
#include "bot/bot_end_to_end.h"
#include "downloads/media_files.h"
#include "downloads/zip_reading.h"
#include "media/po_tokens.h"
#include "media/stand_in.h"
#include "playback/fault_server.h"

namespace {

using namespace std::chrono_literals;
using namespace velmora::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using velmora::config::Json;

class ChatCommandsEndToEnd : public BotEndToEnd {
protected:
    void SetUp() override {
        BotEndToEnd::SetUp();
        for (int i = 1; i <= 3; ++i) {
            const std::string name = "t" + std::to_string(i) + ".wav";
            // The tones last only 1.5 s, so a test can wait for one to end and the next to begin.
            media.serve("/" + name, read_file(bot_tone(dir / name, 1.5)));
        }
        Json rows = Json::array();
        for (int i = 1; i <= 3; ++i)
            rows.push_back({{"id", "t" + std::to_string(i)}, {"url", media.url("/t" + std::to_string(i) + ".wav")},
                            {"title", "Tom " + std::to_string(i)}, {"duration", 1.5}});
        // The rules match on the address: "ytsearch" answers a search with bare rows, "list="
        // answers with the same rows under the title Minha lista. Links that match neither, such
        // as a plain /t2.wav, get nothing from here.
        stand_in.rules({{{"match", {{"url_contains", "ytsearch"}}}, {"info", {{"entries", rows}}}},
                        {{"match", {{"url_contains", "list="}}}, {"info", {{"title", "Minha lista"}, {"entries", rows}}}}});
        extraction.pool = stand_in.pool();
        // A new cache for each test, so no token is carried over from another one.
        extraction.token_cache = std::make_shared<velmora::media::PoTokenCache>();
    }

    // Sends `text` privately and returns the bot's answers once `count` new ones arrived.
    std::vector<std::string> say(const std::string& text, std::size_t count = 1) {
        return say_as(ana, bot_user, text, count);
    }
    std::size_t audio_blocks() { return server->audio().size(); }

    FaultServer media;
    StandIn stand_in;
    int ana = 0, bot_user = 0;
};

TEST_F(ChatCommandsEndToEnd, SearchChooseHearControlAndKeepQuickSettingsAcrossARestart) {
    const auto [id, listener, bot_id] = start_media_bot();
    ASSERT_NE(bot_id, 0);
    ana = listener;
    bot_user = bot_id;

    // Two answers are awaited because the progress text and the result list arrive as separate
    // messages.
    auto answers = say("p tom", 2);
    ASSERT_GE(answers.size(), 2u);
    EXPECT_EQ(answers[0], "Pesquisando...");
    EXPECT_THAT(answers[1], HasSubstr("Resultados da pesquisa:"));
    EXPECT_THAT(answers[1], HasSubstr("Tom 3"));

    answers = say("1", 2);
    ASSERT_GE(answers.size(), 2u);
    EXPECT_EQ(answers[0], "Preparando reprodução...");
    EXPECT_EQ(answers[1], "Reproduzindo: Tom 1");
    // The reply alone does not prove sound; more than 20 blocks must have reached the server.
    ASSERT_TRUE(server->wait_until([&] { return audio_blocks() > 20; }, 15s));

    EXPECT_EQ(say("v 30").back(), "Volume: 30%.");
    EXPECT_THAT(say("timer").back(), HasSubstr("Tempo: "));
    EXPECT_THAT(say("info").back(), HasSubstr("Tom"));
    EXPECT_EQ(say("sf 10").back(), "Posição alterada.");
    // Only the beginning of the title is compared for n and b, so the test does not fix which of
    // the three tones they land on.
    EXPECT_THAT(say("n").back(), HasSubstr("Reproduzindo: Tom"));
    EXPECT_THAT(say("b").back(), HasSubstr("Reproduzindo: Tom"));
    EXPECT_EQ(say("s").back(), "Reprodução parada.");
    // The second stop finds nothing playing and has its own answer, which shows that the first one
    // really ended playback.
    EXPECT_EQ(say("s").back(), "Nada está tocando.");

    // A direct link to a loopback file plays; a playlist link opens the collection's menu.
    answers = say(media.url("/t2.wav"), 2);
    ASSERT_GE(answers.size(), 2u);
    EXPECT_EQ(answers[0], "Abrindo link...");
    EXPECT_THAT(answers[1], HasSubstr("O que deseja fazer com t2.wav?"));
    answers = say("1", 2);
    ASSERT_GE(answers.size(), 2u);
    EXPECT_EQ(answers[0], "Preparando reprodução...");
    EXPECT_EQ(answers[1], "Reproduzindo: t2.wav");
    say("s");
    answers = say("https://www.youtube.com/playlist?list=PL1", 2);
    ASSERT_GE(answers.size(), 2u);
    EXPECT_THAT(answers[1], HasSubstr("O que deseja fazer com Minha lista?"));
    EXPECT_THAT(answers[1], HasSubstr("Abrir playlist"));
    say("s");  // closes the menu

    // Quick settings: the service and the repetition change live and stay after a restart.
    EXPECT_THAT(say("menu").back(), HasSubstr("Configurações rápidas do Velmora-bot:"));
    // The digits answer the open menu: 1 opens the service choice and 2 picks YouTube Music, then
    // 3 opens repetition and 1 turns it on, without sending "menu" again in between.
    say("1");
    EXPECT_THAT(say("2").back(), HasSubstr("Serviço selecionado: YouTube Music."));
    say("3");
    EXPECT_THAT(say("1").back(), HasSubstr("Modo de repetição: ativado."));
    say("s");
    supervisor->stop(id);
    // The profile must have come to rest before it is started again; the state text is printed if
    // it does not.
    ASSERT_TRUE(wait_state(id, "Parado")) << state(id);
    supervisor->start(id);
    ASSERT_TRUE(wait_state(id, "Ligado")) << state(id);
    // The restarted bot logs in anew, so its user id is looked up again; say() would otherwise
    // write to the old one.
    bot_user = server->find_user("bot")->id;
    const std::string menu = say("menu").back();
    EXPECT_THAT(menu, HasSubstr("Escolher serviço de pesquisa. Atual: YouTube Music"));
    EXPECT_THAT(menu, HasSubstr("Configurar repetição. Atual: ativado"));
}

TEST_F(ChatCommandsEndToEnd, QueuePlaysNextAndFavoritesSurviveRestartsInBothScopes) {
    const auto [id, listener, bot_id] = start_media_bot();
    ASSERT_NE(bot_id, 0);
    ana = listener;
    bot_user = bot_id;
    // Searches are cached process-wide: a query of its own, so no other test's rows (and media port) answer.

    // A queued entry plays when the chosen result ends, before the rest of the results, and leaves the queue.
    say("p tons", 2);
    // The number picks a row of the latest result list, here Tom 3. The search is repeated before
    // each pick so that the number refers to a list just shown.
    EXPECT_EQ(say("q 3").back(), "Item adicionado à fila. Total na fila: 1.");
    say("p tons", 2);
    EXPECT_EQ(say("f 3").back(), "Favorito adicionado.");
    say("p tons", 2);
    EXPECT_EQ(say("1", 2).back(), "Reproduzindo: Tom 1");
    // Gives an empty title when nothing is current, so the wait below can poll it between two
    // items.
    auto playing = [&] {
        const Json current = bot()->player().playback_snapshot()["current"];
        return current.is_object() ? current.value("title", std::string()) : std::string();
    };
    // Tom 1 ends after 1.5 s and Tom 2 would follow it in the results. Tom 3 becoming current is
    // not enough by itself, since the results reach it too; the empty queue checked next shows
    // that the queued entry was used up.
    ASSERT_TRUE(server->wait_until([&] { return playing() == "Tom 3"; }, 15s)) << playing();
    EXPECT_EQ(say("q").back(), "A fila está vazia.");
    say("s");

    // Switching the scope live shows the other list and moves nothing.
    EXPECT_THAT(say("f buscar tom").back(), HasSubstr("1. Tom 3"));
    say("s");
    // Tom 3 was saved in the user's list, so the global list must still be empty.
    supervisor->apply_setting(id, "favorites", "scope", "global");
    EXPECT_EQ(say("f").back(), "A lista de favoritos está vazia.");
    say("p tons", 2);
    // Tom 1 goes into the global list while the user's list holds Tom 3. With different titles in
    // the two, the checks after the restarts can tell which list answered.
    EXPECT_EQ(say("f 1").back(), "Favorito adicionado.");

    // A restart of the profile, then of the whole program, keeps both lists.
    supervisor->stop(id);
    ASSERT_TRUE(wait_state(id, "Parado")) << state(id);
    supervisor->start(id);
    ASSERT_TRUE(wait_state(id, "Ligado")) << state(id);
    bot_user = server->find_user("bot")->id;
    // The scope is still global after the profile restart, hence Tom 1 and not Tom 3.
    EXPECT_THAT(say("f tom").back(), HasSubstr("1. Tom 1"));
    say("s");
    // The old supervisor is closed and destroyed before a new store is opened on the same folder,
    // as in a new run of the program: what the old objects held in memory is gone, and the lists
    // must come from what was saved.
    supervisor->close();
    supervisor.reset();
    store = std::make_shared<velmora::profiles::ProfileStore>(dir.path());
    start_supervisor();
    supervisor->start(id);
    ASSERT_TRUE(wait_state(id, "Ligado")) << state(id);
    bot_user = server->find_user("bot")->id;
    const std::string global = say("f tom").back();
    EXPECT_THAT(global, HasSubstr("1. Tom 1"));
    EXPECT_THAT(global, Not(HasSubstr("Tom 3")));
    say("s");
    // Back to the user's scope, where Tom 3 must have survived both restarts without Tom 1 mixed
    // in.
    supervisor->apply_setting(id, "favorites", "scope", "user");
    const std::string own = say("f tom").back();
    EXPECT_THAT(own, HasSubstr("1. Tom 3"));
    EXPECT_THAT(own, Not(HasSubstr("Tom 1")));
}

// "dl" while something plays puts it into the channel in the profile's format; while a list plays, the
// whole list arrives as one ZIP. `info` tells the last upload.
TEST_F(ChatCommandsEndToEnd, DownloadWhatPlaysIntoTheChannel) {
    const std::string id = create_local_media_profile("Velmora");
    // Gives the channel room for the uploads before the bot starts.
    server->set_disk_quota(sala, 50'000'000);
    start_supervisor();
    supervisor->start(id);
    ASSERT_TRUE(wait_state(id, "Ligado")) << state(id);
    ana = user("Ana", "ana", "a", sala);
    bot_user = server->find_user("bot")->id;
    // Writes an upload to disk, because the media probe and the ZIP reader are given a path. A
    // missing upload fails the expectation but does not stop the test: an empty file is written
    // and its path returned.
    auto received_file = [&](const std::string& name) {
        const auto bytes = server->uploaded_content(name);
        EXPECT_TRUE(bytes) << name;
        const auto copy = dir.path() / ("recebido-" + name);
        write_file(copy, bytes.value_or(""));
        return copy;
    };

    EXPECT_EQ(say("dl").back(), "Nada está tocando.");
    // A query that the other tests do not use, since cached results would point at another test's
    // media port.
    say("p baixar tom", 2);
    EXPECT_EQ(say("1", 2).back(), "Reproduzindo: Tom 1");
    const std::string modes = say("dl").back();
    EXPECT_THAT(modes, HasSubstr("Como deseja baixar o conteúdo atual?"));
    EXPECT_THAT(modes, HasSubstr("1. Baixar como áudio"));
    EXPECT_THAT(modes, HasSubstr("2. Baixar como vídeo"));
    // A single result is playing, so choosing audio starts the download at once, without the
    // second menu that a playlist brings below.
    auto answers = say("1", 2);
    ASSERT_GE(answers.size(), 2u);
    EXPECT_EQ(answers[0], "Download iniciado: Tom 1.");
    EXPECT_EQ(answers[1], "Download concluído e enviado ao canal: Tom 1.mp3");
    EXPECT_EQ(server->files_in(sala).size(), 1u);
    // The source is a WAV, so probing the codec proves a real conversion and not just a new file
    // extension.
    EXPECT_EQ(probe_media(received_file("Tom 1.mp3")).codec["audio"], "mp3");
    EXPECT_THAT(say("info").back(), HasSubstr("Último arquivo enviado: Tom 1.mp3"));
    say("s");

    // A playlist: the second menu offers the list or the item, and the list arrives as one ZIP.
    say("https://www.youtube.com/playlist?list=PL1", 2);
    // Three answers are awaited here, and the last one announces the first item of the list.
    EXPECT_THAT(say("2", 3).back(), HasSubstr("Reproduzindo: Tom 1"));
    say("dl");
    // Audio is chosen as before, but with a playlist playing the bot asks for the scope before it
    // starts anything.
    const std::string scope = say("1").back();
    EXPECT_THAT(scope, HasSubstr("Escolha o que deseja baixar:"));
    EXPECT_THAT(scope, HasSubstr("1. Baixar a playlist Minha lista"));
    EXPECT_THAT(scope, HasSubstr("2. Baixar somente Tom 1"));
    answers = say("1", 2);
    ASSERT_GE(answers.size(), 2u);
    EXPECT_EQ(answers[0], "Download iniciado: Minha lista.");
    EXPECT_EQ(answers[1], "Download concluído e enviado ao canal: Minha lista.zip");
    std::vector<std::string> names;
    for (const auto& [name, entry] : read_back_zip(received_file("Minha lista.zip"))) names.push_back(name);
    // The whole vector is compared, so a missing, extra or reordered entry fails, as does one
    // outside the folder named after the list.
    EXPECT_EQ(names, (std::vector<std::string>{"Minha lista/Tom 1.mp3", "Minha lista/Tom 2.mp3",
                                               "Minha lista/Tom 3.mp3"}));
}

// Pages of other sites go to the extractor: what it finds plays under the site's name, and the site's own
// refusals (sign-in, bot challenge) reach the chat only as our Portuguese failures.
TEST_F(ChatCommandsEndToEnd, OtherSitesPlayAndTheirRefusalsSpeakPortuguese) {
    const std::string page = "<!doctype html><title>Página</title>";
    // The three addresses serve HTML, not media, so the bot has to ask the extractor what they
    // hold.
    for (const char* path : {"/pagina/faixa", "/pagina/restrita", "/pagina/desafio"}) media.serve(path, page);
    // The only format is sound without video and points at the first loopback tone, so playing
    // this track needs no outside site.
    const Json track = {{"title", "Faixa da Banda"}, {"extractor_key", "Soundcloud"}, {"duration", 1.5},
                        {"webpage_url", media.url("/pagina/faixa")},
                        {"formats", {{{"format_id", "wav"}, {"url", media.url("/t1.wav")}, {"acodec", "pcm_s16le"},
                                      {"vcodec", "none"}, {"protocol", "http"}}}}};
    const std::string sign_in = "ERROR: [vimeo] 76979871: This video is only available for registered users. Use "
                                "--cookies-from-browser or --cookies for the authentication.";
    const std::string challenge = "ERROR: [generic] Sign in to confirm you're not a bot";
    // The restricted page fails on the first lookup. The challenge page has two rules: the first
    // is good for one use and describes a playable item, after which the second answers with the
    // error. So its link opens a menu, and only the attempt to play it fails.
    stand_in.rules({{{"match", {{"url_contains", "/pagina/faixa"}}}, {"info", track}},
                    {{"match", {{"url_contains", "/pagina/restrita"}}},
                     {"error", {{"kind", "extractor"}, {"message", sign_in}, {"download_error", true}}}},
                    {{"match", {{"url_contains", "/pagina/desafio"}}}, {"times", 1},
                     {"info", {{"title", "Show"}, {"extractor", "generic"}, {"webpage_url", media.url("/pagina/desafio")}}}},
                    {{"match", {{"url_contains", "/pagina/desafio"}}},
                     {"error", {{"kind", "extractor"}, {"message", challenge}, {"download_error", true}}}}});
    const auto [id, listener, bot_id] = start_media_bot();
    ASSERT_NE(bot_id, 0);
    ana = listener;
    bot_user = bot_id;

    EXPECT_THAT(say(media.url("/pagina/faixa"), 2).back(), HasSubstr("O que deseja fazer com Faixa da Banda?"));
    EXPECT_EQ(say("1", 2).back(), "Reproduzindo: Faixa da Banda");
    ASSERT_TRUE(server->wait_until([&] { return audio_blocks() > 20; }, 15s));
    EXPECT_THAT(say("info").back(), HasSubstr("Serviço: soundcloud"));
    say("s");

    // Refused while the link is being opened, so no menu appears and the English text of the
    // extractor is replaced.
    EXPECT_EQ(say(media.url("/pagina/restrita"), 2).back(), "Não foi possível abrir este link.");
    EXPECT_THAT(say(media.url("/pagina/desafio"), 2).back(), HasSubstr("O que deseja fazer com Show?"));
    const auto answers = say("1", 2);
    EXPECT_EQ(answers.back(), "Não foi possível reproduzir este item.");
    // The challenge came from a generic page, so no answer may speak of YouTube.
    for (const auto& answer : answers) EXPECT_THAT(answer, Not(HasSubstr("YouTube")));
}

}  // namespace
