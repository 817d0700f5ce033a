#include "profiles/profile_log_sink.h"

#include <condition_variable>
#include <cstdio>
#include <deque>

#include "storage/bot_database.h"
#include "util/thread.h"

namespace velmora::profiles {

struct SQLiteProfileLogHandler::Shared {
    Shared(std::shared_ptr<storage::BotDatabase> db, std::string id, std::size_t cap)
        : database(std::move(db)), profile_id(std::move(id)), marker("-" + profile_id), capacity(cap == 0 ? 1 : cap) {}

    const std::shared_ptr<storage::BotDatabase> database;
    const std::string profile_id;
    const std::string marker;  // "-{profile id}"
    const std::size_t capacity;

    std::mutex mutex;  // guards queue, closing and dropping
    std::condition_variable wake;
    std::deque<std::string> queue;
    bool closing = false;
    bool dropping = false;  // a drop was noted since the writer last made room

    void run() {
        for (;;) {
            std::deque<std::string> batch;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return !queue.empty() || closing; });
                if (queue.empty()) return;  // closing and drained
                batch.swap(queue);
                dropping = false;
            }
            for (const auto& line : batch) {
                try {
                    database->add_event(profile_id, EVENT_KIND, line);
                } catch (const std::exception& e) {
                    // Reported as the log framework reports a failing destination: a note on standard error.
                    std::fprintf(stderr, "velmora-bot: falha ao gravar log do perfil %s no banco local: %s\n",
                                 profile_id.c_str(), e.what());
                }
            }
        }
    }
};

SQLiteProfileLogHandler::SQLiteProfileLogHandler(std::shared_ptr<storage::BotDatabase> database,
                                                 std::string profile_id, std::size_t queue_capacity)
    : shared_(std::make_shared<Shared>(std::move(database), std::move(profile_id), queue_capacity)) {
    writer_ = util::start_thread(WRITER_THREAD_NAME, [shared = shared_](std::stop_token) { shared->run(); });
}

SQLiteProfileLogHandler::~SQLiteProfileLogHandler() { close(); }

const std::string& SQLiteProfileLogHandler::profile_id() const { return shared_->profile_id; }

bool SQLiteProfileLogHandler::accepts(const logging::Record& record) const {
    return record.thread.find(shared_->marker) != std::string::npos;
}

void SQLiteProfileLogHandler::write(const logging::Record& record, const std::string& formatted) {
    if (!accepts(record)) return;
    bool note_drop = false;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->closing) return;
        if (shared_->queue.size() >= shared_->capacity) {
            note_drop = !shared_->dropping;
            shared_->dropping = true;
        } else {
            shared_->queue.push_back(formatted);
        }
    }
    if (note_drop) {
        std::fprintf(stderr, "velmora-bot: fila do log do perfil %s cheia; registros descartados\n",
                     shared_->profile_id.c_str());
        return;
    }
    shared_->wake.notify_one();
}

void SQLiteProfileLogHandler::close() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closing = true;
    }
    shared_->wake.notify_all();
    std::lock_guard lock(close_mutex_);
    if (writer_.joinable()) writer_.join();
}

}  // namespace velmora::profiles
