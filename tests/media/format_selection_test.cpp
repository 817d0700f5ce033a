/*
 * Checks which of an extractor's formats are picked for sound and for video, and the options,
 * error test and log texts that go with the choice. Small builders make format records as JSON and
 * wrap them in an info record, which a table of cases then passes to best_selector once per kind.
 * Further tests look at the chosen stream itself, at where candidates are collected from and at
 * input that is null, empty or of the wrong type. The tests share no state, and the URLs in the
 * records serve only as values to compare.
 */
#include <gtest/gtest.h>

#include "media/format_selection.h"

using namespace velmora::media;

namespace {

Json audio(const std::string& id, double abr, const std::string& protocol = "https", Json extra = Json::object()) {
    Json f = {{"format_id", id}, {"url", "https://cdn/" + id}, {"acodec", "opus"}, {"vcodec", "none"},
              {"abr", abr}, {"protocol", protocol}, {"ext", "webm"}};
    // Extra fields go in last, so they replace a default of the same name: a case can give its own
    // url, as the one with a shared id does.
    for (auto it = extra.begin(); it != extra.end(); ++it) f[it.key()] = it.value();
    return f;
}
// Without sound the acodec is "none", which makes a picture-only format that needs a sound format
// beside it; with sound it is a combined one.
Json video(const std::string& id, double height, bool with_audio, double fps = 30) {
    return {{"format_id", id}, {"url", "https://cdn/" + id}, {"vcodec", "avc1"}, {"acodec", with_audio ? "mp4a" : "none"},
            {"height", height}, {"fps", fps}, {"protocol", "https"}, {"ext", "mp4"}};
}
// Pushing the formats one by one onto an explicit array keeps "formats" a list even for one format
// or none, whatever a braced initialiser would be read as.
Json info(const std::vector<Json>& formats) {
    Json list = Json::array();
    for (const auto& format : formats) list.push_back(format);
    return {{"formats", list}};
}

TEST(FormatSelection, SelectorsForTypicalFormatLists) {
    struct Case {
        const char* name;
        Json info;
        std::string audio_selector;
        std::string video_selector;
    };
    // The last two strings are the expected sound and video selectors; "137+140" joins a picture
    // format with a sound format. In the first case the 48 kbps original wins over the 160 kbps
    // dub, and a list without pictures gives the video request its sound format too. In the last
    // case one id serves both, so the selector is "x" and not "x+x".
    const Case cases[] = {
        {"original track beats a louder dub",
         info({audio("dub", 160, "https", {{"format_note", "Dublado"}}), audio("orig", 48, "https", {{"format_note", "original"}})}),
         "orig", "orig"},
        {"https beats a manifest whatever the bitrate", info({audio("hls", 320, "m3u8_native"), audio("plain", 64)}), "plain", "plain"},
        {"storyboards are never chosen",
         info({{{"format_id", "sb"}, {"url", "https://cdn/sb/M0.jpg"}, {"acodec", "opus"}, {"vcodec", "none"}}}), "", ""},
        {"id without url is selectable", info({{{"format_id", "140"}, {"acodec", "mp4a"}, {"vcodec", "none"}}}), "140", "140"},
        // A page's <audio> element or a file the generic extractor found names no codec: it is sound.
        {"no codec fields: taken for sound", info({{{"format_id", "x"}, {"url", "https://cdn/x"}}}), "x", "x"},
        {"codecs said to be none: nothing",
         info({{{"format_id", "n"}, {"url", "https://cdn/n"}, {"acodec", "none"}, {"vcodec", "none"}}}), "", ""},
        {"1080p split beats 720p combined", info({video("137", 1080, false), audio("140", 128), video("22", 720, true)}), "140",
         "137+140"},
        {"combined of the same class does not beat the split pair",
         info({video("137", 1080, false), audio("140", 128), video("37", 1080, true)}), "140", "137+140"},
        {"only combined", info({video("18", 360, true)}), "18", "18"},
        {"same id for video and audio", info({video("x", 720, false), audio("x", 128, "https", {{"url", "https://cdn/xa"}})}), "x", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(best_selector(c.info, "audio"), c.audio_selector);
        // The upper-case kind is deliberate input: it must be understood like the lower-case one.
        EXPECT_EQ(best_selector(c.info, "VIDEO"), c.video_selector);
    }
}

// What the generic extractor reports for a page's <audio src>: a URL without format id or sound codec.
TEST(FormatSelection, AnAudioElementsFileIsTheStreamToPlay) {
    // Only the picture codec is given, as "none"; the absent acodec must count as sound, unlike an
    // acodec that says "none".
    const Json element = {{"url", "https://site/tone.mp3"}, {"vcodec", "none"}, {"ext", "mp3"}};
    const auto chosen = selected_stream_format(info({element}), "audio");
    ASSERT_TRUE(chosen);
    EXPECT_EQ((*chosen)["url"], "https://site/tone.mp3");
    // A picture-only format gives no stream for sound, rather than a silent one.
    EXPECT_FALSE(selected_stream_format(info({video("v", 720, false)}), "audio"));
}

TEST(FormatSelection, CandidatesComeFromFormatsRequestedFormatsAndTheRecordItself) {
    const Json same = audio("251", 160);
    // Format 251 stands in both lists and counts once, so three entries give two candidates.
    Json record = {{"formats", {same}}, {"requested_formats", {same, audio("250", 64)}}};
    EXPECT_EQ(formats_from_info(record).size(), 2u);
    // Without a formats list the record itself is the one candidate, handed back unchanged.
    const Json single = {{"url", "https://media.example/a.mp3"}, {"acodec", "mp3"}, {"vcodec", "none"}, {"ext", "mp3"}};
    ASSERT_EQ(formats_from_info(single).size(), 1u);
    EXPECT_EQ(formats_from_info(single)[0], single);
    // A record that is a string and not an object yields no candidates and does not throw.
    EXPECT_TRUE(formats_from_info(Json("texto")).empty());
}

TEST(FormatSelection, ProbeOptionsAndErrorsAndSummaries) {
    // The caller's format and outtmpl are dropped, since a probe neither picks nor writes
    // anything; quiet is kept and the probe's own four settings are added.
    const Json probe = probe_options({{"format", "best"}, {"outtmpl", "x"}, {"quiet", true}});
    EXPECT_EQ(probe, Json({{"quiet", true}, {"skip_download", true}, {"noplaylist", true}, {"extract_flat", false},
                           {"_velmora_probe_only", true}}));
    // The decision rests on the error's text, so a missing format can be told apart from another
    // failure such as a 403.
    EXPECT_TRUE(is_format_unavailable_error("ERROR: Requested format is not available"));
    EXPECT_FALSE(is_format_unavailable_error("HTTP Error 403"));
    EXPECT_EQ(probe_summary(Json()), "total=0, selecionáveis=0, áudio=0, vídeo_com_áudio=0, vídeo_sem_áudio=0, "
                                     "imagem/storyboard=0, amostras=[sem amostras]");
    const Json f = audio("251", 160);
    // The summary leaves out the url. The bit rate is a double, which is why it prints as 160.0. A
    // null pointer and an empty record get different texts below.
    EXPECT_EQ(format_summary(&f), "format_id=251, ext=webm, acodec=opus, vcodec=none, abr=160.0, protocol=https");
    EXPECT_EQ(format_summary(nullptr), "nenhum formato");
    const Json empty = Json::object();
    EXPECT_EQ(format_summary(&empty), "formato sem detalhes");
}

}  // namespace
