/*
 * Checks how titles become file names and how downloads are put into words. A raw title is cleaned
 * into a stem by safe_filename, unique_stem also numbers the stems that clash within one job, and
 * output_template builds the path pattern that yt-dlp fills in. The other tests pin the Portuguese
 * texts for titles, collections, progress and the info status. Several tests are tables run in a
 * loop under SCOPED_TRACE, so that a failure shows its case. The unique-stem test instead makes
 * its calls on one shared set, so their order matters.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "downloads/download_names.h"
#include "downloads/download_texts.h"
#include "util/process.h"
#include "util/text.h"

namespace {

using velmora::downloads::Json;
namespace dl = velmora::downloads;

// The count is in pieces, not bytes: 130 times "é" is 130 characters but 260 bytes, which lets the
// length cases tell a character limit from a byte limit.
std::string repeat_for_names(std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

// Valid UTF-8 all through: every character decodes to itself.
bool names_valid_utf8(const std::string& text) { return velmora::util::sanitize_utf8(text) == text; }

TEST(DownloadNames, SafeFileNames) {
    struct Case {
        const char* name;
        std::string title;
        std::string stem;
    };
    // In the first case the slash, colon and question mark of "AC/DC: Back?" turn into blanks, the
    // two blanks before "Back" collapse into one and the last one is trimmed, which leaves "AC DC
    // Back". A title with nothing left after this becomes "download", so a stem is not empty.
    const Case cases[] = {
        {"invalid characters become blanks, runs collapse, ends trimmed", "AC/DC: Back?", "AC DC Back"},
        {"all nine invalid characters", "a<b>c:d\"e/f\\g|h?i*j", "a b c d e f g h i j"},
        {"empty", "", "download"},
        {"only blanks", " \t ", "download"},
        {"only invalid characters and dots", " <.>. * ", "download"},
        {"dots and blanks leave both ends", " ..Hidden name.. ", "Hidden name"},
        {"white-space controls are blanks", "Line\none\ttab\r\nend", "Line one tab end"},
        {"other controls are dropped", "Be\x01\x1b[31mll\x7f\xc2\x85x\xc2\x9f", "Be[31mll x"},
        {"no-break and ideographic spaces are blanks", "Olá\xc2\xa0mundo\xe3\x80\x80!", "Olá mundo !"},
        {"a right-to-left override cannot disguise the extension", "song\xe2\x80\xae" "gpj.exe", "songgpj.exe"},
        {"an invalid byte reads as U+FFFD", "caf\xe9 bar", "caf\xef\xbf\xbd bar"},
        {"accents and symbols stay", "Canção — Ação & Cia", "Canção — Ação & Cia"},
        {"120 characters of two bytes", repeat_for_names("é", 130), repeat_for_names("é", 120)},
        {"120 characters of four bytes", repeat_for_names("🎵", 121), repeat_for_names("🎵", 120)},
        {"a cut that ends on a blank or dot loses it", repeat_for_names("a", 118) + " .b", repeat_for_names("a", 118)},
        {"a cut after ASCII keeps the whole multi-byte character", repeat_for_names("a", 119) + "çb", repeat_for_names("a", 119) + "ç"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stem = dl::safe_filename(c.title);
        EXPECT_EQ(stem, c.stem);
        EXPECT_TRUE(names_valid_utf8(stem));
        // The limit is on characters: 120 notes of four bytes each are 480 bytes and still pass. A
        // cut counted in bytes could split a character and would fail the UTF-8 check above.
        EXPECT_LE(velmora::util::count_characters(stem), dl::MAX_STEM_CHARACTERS);
    }
}

// Each call adds the stem it returns to the set, so later expectations depend on the earlier
// calls. Moving or removing a line can change the numbers below it.
TEST(DownloadNames, UniqueStemsWithinOneJob) {
    std::set<std::string> used;
    // Duplicates count case-folded, with Unicode's full folding.
    EXPECT_EQ(dl::unique_stem("Song", used), "Song");
    EXPECT_EQ(dl::unique_stem("Song", used), "Song (2)");
    // The numbers are shared across spellings, since "song" and "song (2)" are both taken by now.
    // The returned stem still keeps the capitals of its own title.
    EXPECT_EQ(dl::unique_stem("SONG", used), "SONG (3)");
    EXPECT_EQ(dl::unique_stem("Canção", used), "Canção");
    EXPECT_EQ(dl::unique_stem("CANÇÃO", used), "CANÇÃO (2)");
    EXPECT_EQ(dl::unique_stem("Straße", used), "Straße");
    // Full case folding turns "ß" into "ss", so both spellings have the key "strasse". Plain
    // lowercasing would miss this clash.
    EXPECT_EQ(dl::unique_stem("STRASSE", used), "STRASSE (2)");
    // A title that looks like a numbered stem takes that number's place.
    EXPECT_EQ(dl::unique_stem("Hit (2)", used), "Hit (2)");
    EXPECT_EQ(dl::unique_stem("Hit", used), "Hit");
    // "Hit" was taken by the call before and "Hit (2)" by the title that looked numbered, so the
    // first free number is 3.
    EXPECT_EQ(dl::unique_stem("Hit", used), "Hit (3)");
    // Titles that make the same stem are duplicates too.
    EXPECT_EQ(dl::unique_stem("AC/DC", used), "AC DC");
    // The comparison is made on the cleaned stem: the colon becomes a blank and the question mark
    // disappears at the end, which gives "AC DC" again.
    EXPECT_EQ(dl::unique_stem("AC:DC?", used), "AC DC (2)");
    // The set holds the folded form of the numbered stem, "strasse (2)", so a lookup has to fold
    // its text first.
    EXPECT_TRUE(used.contains(velmora::util::casefold("STRASSE (2)")));

    // Long titles: the base is cut so that base and suffix stay within 120 characters.
    const std::string long_title = repeat_for_names("é", 125);
    EXPECT_EQ(dl::unique_stem(long_title, used), repeat_for_names("é", 120));
    const std::string second = dl::unique_stem(long_title, used);
    // The suffix " (2)" takes 4 of the 120 characters, which leaves 116 for the base.
    EXPECT_EQ(second, repeat_for_names("é", 116) + " (2)");
    EXPECT_TRUE(names_valid_utf8(second));
    // These eight calls take the numbers 3 to 10, so that the next one gets the first two-digit
    // number tested here. Its suffix " (11)" has 5 characters, and the base shrinks to 115.
    for (int i = 3; i <= 10; ++i) dl::unique_stem(long_title, used);
    const std::string eleventh = dl::unique_stem(long_title, used);
    EXPECT_EQ(eleventh, repeat_for_names("é", 115) + " (11)");
    EXPECT_EQ(velmora::util::count_characters(eleventh), 120u);
    // A cut that ends on a blank leaves one blank before the suffix.
    const std::string spaced = repeat_for_names("a", 115) + " bbbb";
    // 115 letters, a blank and four more letters are exactly 120 characters, so the first use is
    // not cut. For the second, the cut at 116 ends on the blank; that blank is dropped and the
    // suffix brings its own, for 119 characters in total.
    EXPECT_EQ(dl::unique_stem(spaced, used), spaced);
    EXPECT_EQ(dl::unique_stem(spaced, used), repeat_for_names("a", 115) + " (2)");
}

// The order of preference alternates between the two records: the item's title, the source's
// title, the item's display title, the source's display title. A source may be null, and with no
// usable title the result is "Sem titulo".
TEST(DownloadNames, DisplayTitles) {
    struct Case {
        const char* name;
        Json item;
        Json source;
        std::string title;
    };
    // A marker is a word such as "Vídeo" or "Música" between spaced dashes, and the title ends
    // where the first one begins: "Hino — Vídeo — Canal Oficial" becomes "Hino". When the marker
    // stands at the very start nothing would remain, so the trimmed title is kept whole.
    const Case cases[] = {
        {"the item's title", {{"title", "Own"}, {"display_title", "Shown"}}, {{"title", "Source"}}, "Own"},
        {"then the source's title", {{"display_title", "Shown"}}, {{"title", "Source"}}, "Source"},
        {"then the item's display title", {{"display_title", "Shown"}}, {{"display_title", "Other"}}, "Shown"},
        {"then the source's display title", Json::object(), {{"display_title", "Other"}}, "Other"},
        {"blank and non-text titles do not count", {{"title", "  "}, {"display_title", 7}}, {{"title", "B"}}, "B"},
        {"nothing", Json::object(), Json(), "Sem titulo"},
        {"cut before a marker", {{"display_title", "Hino — Vídeo — Canal Oficial"}}, Json(), "Hino"},
        {"each marker cuts", {{"title", " Faixa — Áudio — Podcast X"}}, Json(), "Faixa"},
        {"the earliest marker wins", {{"title", "A — Music — B — Video — C"}}, Json(), "A"},
        {"a marker at the end cuts too", {{"title", "A — Música — "}}, Json(), "A"},
        {"a cut that leaves nothing keeps the title", {{"title", " — Música — Artista"}}, Json(), "— Música — Artista"},
        {"a dash without the blanks is no marker", {{"title", "Antes—Vídeo—Depois"}}, Json(), "Antes—Vídeo—Depois"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dl::display_title(c.item, c.source), c.title);
    }
}

TEST(DownloadNames, CollectionLabels) {
    struct Case {
        Json collection;
        std::string label;
    };
    // A title wins over the kind, and the display title wins over the title, the reverse of the
    // order for single items. The kind is matched without regard to case, and an unknown kind or a
    // null collection reads "lista".
    const Case cases[] = {
        {{{"display_title", " Minha lista "}, {"title", "Outra"}, {"kind", "playlist"}}, "Minha lista"},
        {{{"title", "Álbum X"}, {"kind", "album"}}, "Álbum X"},
        {{{"kind", "PlayList"}}, "playlist"}, {{{"kind", "channel"}}, "canal"},
        {{{"kind", "album"}}, "álbum"},       {{{"kind", "show"}}, "podcast"},
        {{{"kind", "podcast"}}, "podcast"},   {{{"kind", "artist"}}, "artista"},
        {{{"kind", "favorites"}}, "favoritos"}, {{{"kind", "queue"}}, "fila"},
        {{{"kind", "mix"}}, "lista"},         {Json(), "lista"},
    };
    for (const auto& c : cases) {
        // The cases have no name of their own, so the JSON text of the collection identifies the
        // one that failed.
        SCOPED_TRACE(c.collection.dump());
        EXPECT_EQ(dl::collection_label(c.collection), c.label);
    }
}

// The extractor's own template engine must give the stem back literally.
TEST(DownloadNames, OutputTemplateKeepsPercentSignsLiteral) {
    EXPECT_EQ(dl::escape_output_template("100% Hits %(id)s"), "100%% Hits %%(id)s");
    const std::string stem = dl::safe_filename("100% Hits %(id)s %%");
    // Only the stem is escaped: its two final percent signs become four, while the "%(ext)s" added
    // at the end stays a live field for yt-dlp to fill in.
    const std::string tmpl = dl::output_template("/tmp/velmora-bot-download-x", stem);
    EXPECT_EQ(tmpl, "/tmp/velmora-bot-download-x/100%% Hits %%(id)s %%%%.%(ext)s");

    // The import runs on its own first, so that a missing yt-dlp skips the rest while an error in
    // the template run below still fails the test.
    const velmora::util::RunResult probe =
        velmora::util::run_process({.argv = {"/usr/bin/python3", "-c", "import yt_dlp"}});
    if (!probe.ok()) GTEST_SKIP() << "the system's yt-dlp is not installed";
    const velmora::util::RunResult named = velmora::util::run_process(
        {.argv = {"/usr/bin/python3", "-c",
                  "import sys, yt_dlp\n"
                  "ydl = yt_dlp.YoutubeDL({'outtmpl': sys.argv[1], 'quiet': True})\n"
                  "print(ydl.prepare_filename({'id': 'XYZ', 'ext': 'mp3', 'title': 'T'}), end='')\n",
                  tmpl}});
    ASSERT_TRUE(named.ok()) << named.error;
    // The id passed in is "XYZ", so an unescaped "%(id)s" would show up here as "XYZ". Printing
    // with an empty end keeps a newline out of the output, which allows an exact comparison.
    EXPECT_EQ(named.output, "/tmp/velmora-bot-download-x/100% Hits %(id)s %%.mp3");
}

TEST(DownloadTexts, ExtractorProgress) {
    struct Case {
        const char* name;
        Json record;
        std::optional<std::string> text;
    };
    // Blanks and terminal colour codes are stripped from each field before the parts are joined,
    // so " 42.0%" gives "2/5: Música — 42.0% — 1.20MiB/s". A blank or null field is left out
    // together with its dash.
    const Case cases[] = {
        {"percent and speed", {{"status", "downloading"}, {"_percent_str", " 42.0%"}, {"_speed_str", "1.20MiB/s "}},
         "2/5: Música — 42.0% — 1.20MiB/s"},
        {"terminal colours go", {{"status", "downloading"}, {"_percent_str", "\x1b[0;94m  7.5%\x1b[0m"},
                                 {"_speed_str", "\x1b[0;32m300KiB/s\x1b[0m"}},
         "2/5: Música — 7.5% — 300KiB/s"},
        {"empty fields are left out", {{"status", "downloading"}, {"_percent_str", "  "}, {"_speed_str", "9KiB/s"}},
         "2/5: Música — 9KiB/s"},
        {"no fields", {{"status", "downloading"}, {"_speed_str", nullptr}}, "2/5: Música"},
        {"finished records do not count", {{"status", "finished"}, {"_percent_str", "100%"}}, std::nullopt},
        {"records without status do not count", {{"_percent_str", "1%"}}, std::nullopt},
        {"not a record", Json("downloading"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty optional means that the record is no progress at all, which differs from a
        // downloading record without fields: that one still gives "2/5: Música".
        EXPECT_EQ(dl::extractor_progress_text(c.record, 2, 5, "Música"), c.text);
    }
    EXPECT_EQ(dl::progress_title({{"title", "A"}, {"display_title", "B"}}), "A");
    EXPECT_EQ(dl::progress_title({{"display_title", "B"}}), "B");
    EXPECT_EQ(dl::progress_title(Json()), "item");
    EXPECT_EQ(dl::item_progress_text(1, 1, "Faixa.mp3"), "1/1: Faixa.mp3");
    EXPECT_EQ(dl::status_event_text(dl::STATUS_FETCHING, "1/3: X"), "Baixando arquivo... 1/3: X");
    // Empty progress adds nothing after the status, not even the joining blank.
    EXPECT_EQ(dl::status_event_text(dl::STATUS_UPLOADING, ""), "Enviando arquivo para o canal...");
}

TEST(DownloadTexts, InfoStatus) {
    // A default DownloadInfo stands for an idle service, and the line for the last uploaded file
    // is missing because there is none.
    EXPECT_EQ(dl::info_status_text({}),
              "Downloads:\nEstado: Nenhum download em andamento.\nProgresso: sem progresso no momento\nNa fila: 0\n"
              "Tempo de disponibilidade no canal: desativado");
    dl::DownloadInfo info;
    info.status = "Baixando arquivo...";
    info.progress = "1/2: Hino — 10.0%";
    info.waiting_jobs = 3;
    info.uploaded_file_ttl_seconds = 600;
    info.last_uploaded = "Hino.mp3";
    EXPECT_EQ(dl::info_status_text(info),
              "Downloads:\nEstado: Baixando arquivo...\nProgresso: 1/2: Hino — 10.0%\nNa fila: 3\n"
              "Tempo de disponibilidade no canal: 600 segundo(s)\nÚltimo arquivo enviado: Hino.mp3");
    // A negative lifetime reads as switched off, like the default, instead of showing "-5
    // segundo(s)".
    info.uploaded_file_ttl_seconds = -5;
    EXPECT_NE(dl::info_status_text(info).find("canal: desativado"), std::string::npos);
}

}  // namespace
