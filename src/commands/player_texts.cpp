/*
 * Turns the player's answers and status into the Portuguese text that chat users read. Short
 * answers come from a switch over the control's result, while the timer and info texts are built
 * from a PlaybackStatus and share the same time helpers. Both give the same answer when the status
 * has no item. Item fields are read as loosely typed JSON, so missing values fall back to default
 * words or drop their line.
 */
#include "commands/player_texts.h"

#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/text.h"

namespace velmora::commands {

namespace {

using playback::ControlAnswer;

constexpr const char* NOTHING_PLAYING = "Nada está tocando.";

// Missing keys, null values and non-objects all give an empty string, so callers need one test for
// absence. A value that is not a string is written as JSON: the number 7 becomes "7".
std::string text_of(const config::Json& item, const char* key) {
    if (!item.is_object() || !item.contains(key) || item[key].is_null()) return {};
    const config::Json& value = item[key];
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// "1:05 de 3:20", or "1:05" for a live stream.
std::string time_of(const playback::PlaybackStatus& status) {
    const std::string position = format_media_time(status.position);
    // A duration of zero or less counts as unknown, and the total is left out.
    return status.duration > 0 ? position + " de " + format_media_time(status.duration) : position;
}

// A live transmission has no position, only the time the bot has been playing it.
std::string time_label(const playback::PlaybackStatus& status) { return status.live ? "Tempo no ar: " : "Tempo: "; }

}  // namespace

std::string control_text(ControlAnswer answer) {
    // No default case, so a compiler that checks enum switches can report an enumerator left out
    // here. The empty return below serves values outside the enumerators.
    switch (answer) {
        case ControlAnswer::nothing_playing: return NOTHING_PLAYING;
        case ControlAnswer::paused: return "Reprodução pausada.";
        case ControlAnswer::resumed: return "Reprodução retomada.";
        case ControlAnswer::stopped: return "Reprodução parada.";
        case ControlAnswer::position_changed: return "Posição alterada.";
        case ControlAnswer::live_not_seekable: return "Não é possível avançar ou retroceder em uma transmissão ao vivo.";
        case ControlAnswer::moved: return "Reproduzindo:";
        case ControlAnswer::no_next_track: return "Não há próxima faixa.";
        case ControlAnswer::no_previous_track: return "Não há faixa anterior.";
    }
    return {};
}

std::string move_text(const playback::MoveAnswer& move) {
    if (move.answer != ControlAnswer::moved) return control_text(move.answer);
    // Unlike text_of, a title that is not a string counts as missing here.
    const std::string title = move.item.is_object() && move.item.contains("title") && move.item["title"].is_string()
                                  ? move.item["title"].get<std::string>()
                                  : std::string();
    return "Reproduzindo: " + (title.empty() ? std::string("Sem título") : title);
}

std::string volume_text(int volume) { return "Volume: " + std::to_string(volume) + "%."; }

std::string format_media_time(double seconds) {
    // Fractions are dropped and negatives become 0. 3725.9 gives 3725: 1 hour, 125 / 60 = 2
    // minutes and 5 seconds, so "1:02:05".
    const long long total = std::max(0LL, static_cast<long long>(std::trunc(seconds)));
    const long long hours = total / 3600, minutes = total % 3600 / 60, secs = total % 60;
    if (hours > 0) return fmt::format("{}:{:02}:{:02}", hours, minutes, secs);
    return fmt::format("{}:{:02}", minutes, secs);
}

std::string time_text(const playback::PlaybackStatus& status) {
    if (!status.item) return NOTHING_PLAYING;
    return time_label(status) + time_of(status) + ".";
}

std::string info_text(const playback::PlaybackStatus& status) {
    // Keys are lower case because the lookups below casefold first: "YouTube" finds "youtube". A
    // name not in the table is shown as the item wrote it.
    static const std::map<std::string, std::string> services = {
        {"youtube", "YouTube"}, {"youtube_music", "YouTube Music"}, {"spotify", "Spotify"}, {"radio", "Rádio"}};
    static const std::map<std::string, std::string> kinds = {
        {"video", "Vídeo"},       {"song", "Música"},   {"track", "Música"},  {"episode", "Episódio"},
        {"playlist", "Playlist"}, {"channel", "Canal"}, {"album", "Álbum"},   {"show", "Podcast"},
        {"podcast", "Podcast"},   {"queue", "Fila"},    {"favorites", "Favoritos"}, {"radio", "Rádio ao vivo"}};
    if (!status.item) return NOTHING_PLAYING;
    const config::Json& item = *status.item;
    std::vector<std::string> lines{"Informações do conteúdo atual:"};
    std::string title = text_of(item, "title");
    // An empty title is treated like a missing one, so display_title gets its turn before the
    // default words.
    if (title.empty()) title = text_of(item, "display_title");
    lines.push_back("Título: " + (title.empty() ? std::string("Sem título") : title));
    if (const std::string song = text_of(item, "now_playing"); !song.empty()) lines.push_back("Tocando agora: " + song);
    lines.push_back(std::string("Estado: ") + (status.paused ? "pausado" : "reproduzindo"));
    const std::string service = text_of(item, "service");
    auto found_service = services.find(util::casefold(service));
    lines.push_back("Serviço: " + (found_service != services.end() ? found_service->second
                                   : service.empty()                ? std::string("desconhecido")
                                                                    : service));
    const std::string kind = text_of(item, "kind");
    auto found_kind = kinds.find(util::casefold(kind));
    lines.push_back("Tipo: " + (found_kind != kinds.end() ? found_kind->second
                                : kind.empty()             ? std::string("mídia")
                                                           : kind));
    lines.push_back(time_label(status) + time_of(status));
    lines.push_back(volume_text(status.volume));
    static const std::pair<const char*, const char*> labels[] = {
        {"artist", "Artista"}, {"channel", "Canal"}, {"album", "Álbum"}};
    for (const auto& [key, label] : labels) {
        const std::string value = text_of(item, key);
        if (!value.empty()) lines.push_back(std::string(label) + ": " + value);
    }
    // list_index counts from 0 and users count from 1: index 0 of 3 reads "1 de 3". A list of one,
    // or a negative index, gets no line.
    if (status.list_size > 1 && status.list_index >= 0)
        lines.push_back("Posição na lista: " + std::to_string(status.list_index + 1) + " de " +
                        std::to_string(status.list_size) + ".");
    if (status.collection) {
        std::string name = text_of(*status.collection, "title");
        if (name.empty()) name = text_of(*status.collection, "display_title");
        lines.push_back("Lista atual: " + (name.empty() ? std::string("Sem título") : name) + ".");
    }
    if (const std::string url = text_of(item, "url"); !url.empty()) lines.push_back("Link: " + url);
    std::string joined;
    // The heading is never empty, so joined is empty just for the first line and no newline leads
    // the text.
    for (const auto& line : lines) joined += (joined.empty() ? "" : "\n") + line;
    return joined;
}

}  // namespace velmora::commands
