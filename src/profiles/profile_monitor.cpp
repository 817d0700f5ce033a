/*
 * Sends each monitor line two ways, to the registry's rings for display and to the journal writer
 * for storage, and keeps private server notices out of the rings. The free functions supply the
 * time prefix, the text of a payload and the test for such notices. journal_writer builds the
 * writer with hooks that choose their output by row kind: log rows are reported on standard error,
 * other rows through the log.
 */
#include "profiles/profile_monitor.h"

#include <cstdio>
#include <ctime>

#include "logging/logger.h"
#include "profiles/profile_log_sink.h"
#include "profiles/profile_registry.h"
#include "util/text.h"

namespace velmora::profiles {

std::string monitor_time_prefix() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The text takes 10 characters and a terminator, as in "[09:05:07]", so strftime has room; if
    // it had not, the contents would be undefined.
    char text[16];
    std::strftime(text, sizeof text, "[%H:%M:%S]", &local);
    return text;
}

std::string event_text(const config::Json& payload) {
    // Taken out directly because dump would add quotation marks and escapes to a string.
    if (payload.is_string()) return payload.get<std::string>();
    if (payload.is_null()) return {};
    return payload.dump();
}

bool is_private_server_notice(const std::string& text) {
    const std::string folded = util::casefold(text);
    static const char* subjects[] = {"servidor da velmora", "servidor velmora", "velmora server"};
    static const char* problems[] = {"não foi possível conectar", "nao foi possivel conectar", "desativado",
                                     "indisponível", "indisponivel"};
    bool subject = false, problem = false;
    for (const char* s : subjects) subject = subject || util::contains(folded, s);
    for (const char* p : problems) problem = problem || util::contains(folded, p);
    // One phrase from each list must occur: "velmora server desativado" is a notice, while
    // "velmora server" or "desativado" alone is not.
    return subject && problem;
}

std::shared_ptr<EventWriter> journal_writer(std::shared_ptr<storage::BotDatabase> database, std::size_t capacity) {
    EventWriter::Options options;
    options.capacity = capacity;
    options.on_drop = [](const EventWriter::Row& row) {
        // For a log row this hook runs inside SQLiteProfileLogHandler::write, which still holds
        // its mutex. Logging here could enter write again on the same thread and lock that mutex
        // twice.
        if (row.kind == SQLiteProfileLogHandler::EVENT_KIND) {
            // The temporary string from value_or lives until the end of the whole call, so its
            // c_str() stays valid while fprintf reads it.
            std::fprintf(stderr, "velmora-bot: fila do log do perfil %s cheia; registros descartados\n",
                         row.profile_id.value_or("").c_str());
        } else {
            vlog::warning("Fila de eventos dos perfis cheia; eventos descartados do banco local.");
        }
    };
    // Called on the writer thread, whose name carries no profile id: a record goes to the main log only.
    options.on_failure = [](const EventWriter::Row& row, const std::string& error) {
        if (row.kind == SQLiteProfileLogHandler::EVENT_KIND) {
            std::fprintf(stderr, "velmora-bot: falha ao gravar log do perfil %s no banco local: %s\n",
                         row.profile_id.value_or("").c_str(), error.c_str());
        } else {
            vlog::exception(vlog::Level::error, "Não foi possível registrar evento do perfil %s no banco local",
                            row.profile_id.value_or(""));
        }
    };
    return std::make_shared<EventWriter>(std::move(database), std::move(options));
}

ProfileMonitor::ProfileMonitor(ProfileRegistry& registry, std::shared_ptr<EventWriter> writer)
    : registry_(registry), writer_(std::move(writer)) {}

void ProfileMonitor::add(const std::string& id, const std::string& kind, const std::string& text) {
    if (kind == "detail" && is_private_server_notice(text)) {
        vlog::info("Aviso interno omitido da interface do perfil %s: %s", id, text);
    } else {
        registry_.append_line(id, kind, text);
    }
    writer_->add({id, kind, text});
}

bool ProfileMonitor::flush(std::chrono::milliseconds limit) { return writer_->flush(limit); }

void ProfileMonitor::close() { writer_->close(); }

}  // namespace velmora::profiles
