#pragma once
// The texts of the download side that users see: the status lines, the progress of a fetch and the
// download part of the information command.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::downloads {

inline constexpr std::string_view STATUS_IDLE = "Nenhum download em andamento.";
inline constexpr std::string_view STATUS_WAITING_FOR_NEXT = "Aguardando próximo download da fila.";
inline constexpr std::string_view STATUS_FETCHING = "Baixando arquivo...";
inline constexpr std::string_view STATUS_FINISHING = "Finalizando arquivo no formato escolhido...";
inline constexpr std::string_view STATUS_FINISHING_LIST = "Finalizando arquivos no formato escolhido...";
inline constexpr std::string_view STATUS_PACKING_LIST = "Compactando download da lista...";
inline constexpr std::string_view STATUS_UPLOADING = "Enviando arquivo para o canal...";

// "2/5: name": which item of how many, and its title or file name.
std::string item_progress_text(std::size_t index, std::size_t total, std::string_view name);

// The title a progress line names for the item being fetched: its `title`, else `display_title`, else "item".
std::string progress_title(const nlohmann::ordered_json& source);

// The progress text of one progress record of the extractor, or nothing when the record does not count (its
// `status` is not "downloading"): "index/total: title", then " — " and `_percent_str`, then " — " and
// `_speed_str`, each only when not empty. The extractor's fields lose their terminal colour codes and
// control characters and are trimmed.
std::optional<std::string> extractor_progress_text(const nlohmann::ordered_json& record, std::size_t index,
                                                   std::size_t total, std::string_view title);

// The text of the bot's status event for a status change: the status, then a blank and the progress when
// there is one.
std::string status_event_text(std::string_view status, std::string_view progress);

// What the information command shows about downloads.
struct DownloadInfo {
    std::string status{STATUS_IDLE};
    std::string progress;         // empty: no progress at the moment
    std::size_t waiting_jobs = 0;
    long long uploaded_file_ttl_seconds = 0;  // 0 or less: uploads stay in the channel
    std::string last_uploaded;    // empty until a file was uploaded
};

// "Downloads:", "Estado: ...", "Progresso: ...", "Na fila: N", "Tempo de disponibilidade no canal: ..." and,
// once a file was uploaded, "Último arquivo enviado: ...", one per line.
std::string info_status_text(const DownloadInfo& info);

}  // namespace velmora::downloads
