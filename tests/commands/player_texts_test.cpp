/*
 * Pins down the Portuguese replies built from a playback status, a control answer or a volume. One
 * status object is filled and then altered in place, so the live-stream expectations still rely on
 * the values set for the first ones. Apart from the two fragment searches at the end of that test,
 * texts are compared whole, so a changed word, line break or line order in a formatter has to be
 * changed here too.
 */
#include <gtest/gtest.h>

#include "commands/player_texts.h"

namespace {

using velmora::commands::control_text;
using velmora::commands::format_media_time;
using velmora::commands::info_text;
using velmora::commands::move_text;
using velmora::commands::time_text;
using velmora::commands::volume_text;
using velmora::config::Json;
using velmora::playback::ControlAnswer;
using velmora::playback::PlaybackStatus;

TEST(PlayerTexts, MediaTimeInMinutesAndHours) {
    // Fractions are cut, not rounded (65.9 gives 1:05), and a negative time reads as zero. Minutes
    // get two digits once hours show: 3725 = 1 × 3600 + 2 × 60 + 5 gives 1:02:05, while 200 stays
    // 3:20.
    const std::pair<double, const char*> cases[] = {{0, "0:00"},      {-3, "0:00"},       {65.9, "1:05"},
                                                    {200, "3:20"},    {3725, "1:02:05"},  {7200, "2:00:00"}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(format_media_time(seconds), text) << seconds;
}

TEST(PlayerTexts, TimeAndInformationShowTheLengthOnlyWhenKnown) {
    PlaybackStatus status;
    EXPECT_EQ(time_text(status), "Nada está tocando.");
    EXPECT_EQ(info_text(status), "Nada está tocando.");
    status.item = Json{{"title", "Faixa"}, {"service", "YouTube_Music"}, {"kind", "song"}, {"artist", "Ana"},
                       {"url", "https://m/1"}};
    status.position = 65.9;
    status.duration = 200;
    status.volume = 80;
    // The index counts from zero, so 1 in a list of 3 is shown as "2 de 3".
    status.list_index = 1;
    status.list_size = 3;
    status.collection = Json{{"display_title", "Minha lista"}};
    EXPECT_EQ(time_text(status), "Tempo: 1:05 de 3:20.");
    EXPECT_EQ(info_text(status),
              "Informações do conteúdo atual:\nTítulo: Faixa\nEstado: reproduzindo\nServiço: YouTube Music\n"
              "Tipo: Música\nTempo: 1:05 de 3:20\nVolume: 80%.\nArtista: Ana\nPosição na lista: 2 de 3.\n"
              "Lista atual: Minha lista.\nLink: https://m/1");
    // A live stream: only the position.
    status.duration = 0;
    status.paused = true;
    EXPECT_EQ(time_text(status), "Tempo: 1:05.");
    EXPECT_NE(info_text(status).find("\nEstado: pausado\n"), std::string::npos);
    // The line break right after 1:05 proves that no " de ..." length follows the position.
    EXPECT_NE(info_text(status).find("\nTempo: 1:05\nVolume: 80%."), std::string::npos);
}

TEST(PlayerTexts, ControlAnswersInWords) {
    const std::pair<ControlAnswer, const char*> cases[] = {
        {ControlAnswer::nothing_playing, "Nada está tocando."},   {ControlAnswer::paused, "Reprodução pausada."},
        {ControlAnswer::resumed, "Reprodução retomada."},         {ControlAnswer::stopped, "Reprodução parada."},
        {ControlAnswer::position_changed, "Posição alterada."},  {ControlAnswer::no_next_track, "Não há próxima faixa."},
        {ControlAnswer::no_previous_track, "Não há faixa anterior."}};
    for (const auto& [answer, text] : cases) EXPECT_EQ(control_text(answer), text);
    EXPECT_EQ(move_text({ControlAnswer::moved, Json{{"title", "Faixa 2"}}}), "Reproduzindo: Faixa 2");
    EXPECT_EQ(move_text({ControlAnswer::moved, Json::object()}), "Reproduzindo: Sem título");
    // An answer other than a move gets its ordinary control wording, and the empty item is not
    // read as an untitled track.
    EXPECT_EQ(move_text({ControlAnswer::no_next_track, {}}), "Não há próxima faixa.");
    EXPECT_EQ(volume_text(150), "Volume: 150%.");
}

}  // namespace
