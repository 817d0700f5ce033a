#include "profiles/profile_log_sink.h"

#include <cstdio>

namespace velmora::profiles {

namespace {

EventWriter::Options writer_options(const std::string& profile_id, std::size_t capacity) {
    EventWriter::Options options;
    options.thread_name = SQLiteProfileLogHandler::WRITER_THREAD_NAME;
    options.capacity = capacity;
    // Reported as the log framework reports a failing destination: a note on standard error.
    options.on_drop = [profile_id] {
        std::fprintf(stderr, "velmora-bot: fila do log do perfil %s cheia; registros descartados\n",
                     profile_id.c_str());
    };
    options.on_failure = [profile_id](const EventWriter::Row&, const std::string& error) {
        std::fprintf(stderr, "velmora-bot: falha ao gravar log do perfil %s no banco local: %s\n",
                     profile_id.c_str(), error.c_str());
    };
    return options;
}

}  // namespace

SQLiteProfileLogHandler::SQLiteProfileLogHandler(std::shared_ptr<storage::BotDatabase> database,
                                                 std::string profile_id, std::size_t queue_capacity)
    : profile_id_(std::move(profile_id)),
      marker_("-" + profile_id_),
      writer_(std::move(database), writer_options(profile_id_, queue_capacity)) {}

SQLiteProfileLogHandler::~SQLiteProfileLogHandler() { close(); }

bool SQLiteProfileLogHandler::accepts(const logging::Record& record) const {
    return record.thread.find(marker_) != std::string::npos;
}

void SQLiteProfileLogHandler::write(const logging::Record& record, const std::string& formatted) {
    if (accepts(record)) writer_.add({profile_id_, EVENT_KIND, formatted});
}

void SQLiteProfileLogHandler::close() { writer_.close(); }

}  // namespace velmora::profiles
