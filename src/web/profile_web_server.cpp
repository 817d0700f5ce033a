/*
 * Builds, runs and ends the HTTP server. The constructor does the work that may fail for the user
 * to see: it loads the page files, picks plain or TLS, installs handlers and routes, and binds the
 * address. start then runs the accepting loop on its own thread, which hands connections to
 * BoundedPool, whose workers run the routes over the shared WebContext. close ends the loop, or
 * just releases the socket when start never ran.
 */
#include "web/profile_web_server.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "logging/logger.h"
#include "profiles/profile_store.h"
#include "storage/bot_database.h"
#include "util/thread.h"
#include "web/web_app.h"

namespace velmora::web {

namespace fs = std::filesystem;

namespace {

// A fixed set of request threads with a bounded queue: when it is full, the accepting thread waits for
// room, so a flood of connections waits in the system's backlog instead of growing memory.
class BoundedPool final : public httplib::TaskQueue {
public:
    // Zero workers or a zero limit would leave enqueue waiting for ever, so both are raised to
    // one. The threads start in the body, when the mutex and conditions they use already exist.
    BoundedPool(std::size_t workers, std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {
        for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) {
            threads_.emplace_back([this] { util::run_named("VelmoraBotWebRequest", [this] { work(); }); });
        }
    }
    ~BoundedPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        std::unique_lock lock(mutex_);
        // Shutdown also ends this wait, so the accepting thread is not left blocked on a full
        // queue.
        room_.wait(lock, [&] { return jobs_.size() < limit_ || stopping_; });
        jobs_.push_back(std::move(fn));
        ready_.notify_one();
    }

    // Runs what is queued, then ends the threads.
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        // Idle workers wait on ready_ and a blocked enqueue on room_, so both are woken. The lock
        // is already released here, because workers need it to empty the queue before they can be
        // joined.
        ready_.notify_all();
        room_.notify_all();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        // Lets shutdown run again from the destructor with nothing left to join.
        threads_.clear();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
                // Tests the queue and not stopping_, so jobs queued before the shutdown still run.
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
                room_.notify_one();
            }
            try {
                // Runs outside the lock, so other workers can take jobs meanwhile. An exception
                // that escaped here would end this worker's loop and shrink the pool.
                job();
            } catch (...) {
                vlog::exception(vlog::Level::error, "Falha inesperada numa requisição da interface web");
            }
        }
    }

    const std::size_t limit_;
    std::mutex mutex_;  // guards jobs_ and stopping_
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The server with a way to release its listening socket when its loop never ran.
template <typename Base>
class Listener final : public Base {
public:
    using Base::Base;
    void close_socket() {
        // The exchange hands the socket to one caller only, so it is not closed twice.
        const auto socket = this->svr_sock_.exchange(INVALID_SOCKET);
        if (socket != INVALID_SOCKET) ::close(socket);
    }
};
using PlainListener = Listener<httplib::Server>;
using TlsListener = Listener<httplib::SSLServer>;

// Nothing means the file could not be opened; an empty file gives an empty text.
std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace

struct ProfileWebServer::Impl {
    // Declared before the server and so destroyed after it, since the routes are registered with
    // this context.
    WebContext context;
    std::unique_ptr<httplib::Server> server;
    std::function<void()> close_socket;
    // Set however the loop ends, so that start stops waiting when listening fails at once.
    std::atomic<bool> loop_ended{false};
    std::string host;
    int port = 0;
    std::thread thread;  // the accepting loop, between start and close
    std::mutex mutex;    // guards thread and closed
    bool closed = false;

    Impl(std::shared_ptr<profiles::ProfileStore> store, std::shared_ptr<profiles::ProfileSupervisor> supervisor,
         config::Json record, const WebServerOptions& options, std::string secret)
        : context{std::move(store),
                  std::move(supervisor),
                  options,
                  LiveWebConfig(record),
                  SessionKeeper(std::move(secret), options.session, options.clock),
                  LoginThrottle(options.throttle, options.clock),
                  options.tls.has_value(),
                  {},
                  {},
                  {0}} {}
};

ProfileWebServer::ProfileWebServer(std::shared_ptr<profiles::ProfileStore> store,
                                   std::shared_ptr<profiles::ProfileSupervisor> supervisor, config::Json record,
                                   WebServerOptions options)
    : impl_(std::make_unique<Impl>(store, std::move(supervisor), record, options,
                                   load_or_create_session_secret(*store->database()))) {
    WebContext& context = impl_->context;
    const fs::path& assets = context.options.assets_dir;
    // Checked before the address is bound, so a missing file fails the constructor without taking
    // the port.
    for (const char* required : {"login.html", "index.html", "app.js", "ui.js", "listen.js", "app.css"}) {
        auto content = read_file(assets / required);
        if (!content)
            throw std::runtime_error("Os arquivos da interface web não foram encontrados em " + assets.string() + ".");
        context.pages[required] = std::move(*content);
    }
    for (const char* optional : {"vendor/bootstrap.min.css", "vendor/bootstrap.bundle.min.js"}) {
        if (auto content = read_file(assets / optional)) context.pages[optional] = std::move(*content);
        else vlog::warning("Arquivo %s da interface web ausente; a página usa seu próprio estilo", optional);
    }

    if (context.options.tls) {
        auto tls = std::make_unique<TlsListener>(context.options.tls->certificate.c_str(),
                                                 context.options.tls->private_key.c_str());
        if (!tls->is_valid())
            throw std::runtime_error("O certificado ou a chave HTTPS da interface web não puderam ser carregados.");
        // close_socket exists only on the concrete listener, so its raw pointer is captured before
        // ownership moves to the base type. The object itself stays where it is, and the pointer
        // remains valid while the server lives.
        impl_->close_socket = [server = tls.get()] { server->close_socket(); };
        impl_->server = std::move(tls);
    } else {
        auto plain = std::make_unique<PlainListener>();
        impl_->close_socket = [server = plain.get()] { server->close_socket(); };
        impl_->server = std::move(plain);
    }
    httplib::Server& server = *impl_->server;
    const std::size_t workers = context.options.workers;
    const std::size_t limit = context.options.queue_limit;
    // httplib calls this when the loop starts and deletes the pool itself. The sizes are copied,
    // so the factory refers to nothing local to the constructor.
    server.new_task_queue = [workers, limit] { return new BoundedPool(workers, limit); };
    server.set_payload_max_length(context.options.max_body_bytes);
    // A kept-alive connection occupies a worker while it idles, so short timeouts give the workers
    // back to waiting clients.
    server.set_keep_alive_timeout(3);
    server.set_read_timeout(10);
    server.set_write_timeout(10);
    server.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        add_security_headers(req, res);
    });
    server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
        try {
            // Rethrown to make it the current exception for the logger; the client sees only the
            // general sentence.
            if (error) std::rethrow_exception(error);
        } catch (...) {
            vlog::exception(vlog::Level::error, "Falha na rota %s %s da interface web", req.method, req.path);
        }
        send_error(res, 500, "Não foi possível concluir esta ação.");
    });
    server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        // A body already present is the route's own error text and must not be replaced.
        if (!res.body.empty()) return;
        if (res.status == 413) return send_error(res, 413, "A requisição é grande demais.");
        // An unknown path under "/api/" is answered through send_error, while a page such as
        // "/abc" gets plain text.
        if (res.status == 404 && req.path.rfind("/api/", 0) == 0) return send_error(res, 404, "Rota não encontrada.");
        if (res.status == 404) return res.set_content("Página não encontrada.", "text/plain; charset=utf-8");
        if (res.status == 400) return send_error(res, 400, "Requisição inválida.");
    });

    register_page_routes(server, context);
    register_profile_routes(server, context);
    register_program_routes(server, context);
    register_listen_routes(server, context);

    impl_->host = record.value("host", "");
    // An absent host and an empty one both end up as loopback.
    if (impl_->host.empty()) impl_->host = LOOPBACK;
    context.started_host = impl_->host;
    const int wanted = record_port(record);  // 0: any free port (tests)
    if (wanted == 0) {
        impl_->port = server.bind_to_any_port(impl_->host);
        if (impl_->port <= 0) throw std::runtime_error("Não foi possível abrir a interface web em " + impl_->host + ".");
    } else {
        // Cleared so that an older error is not reported as the cause. If binding fails without
        // setting errno, the text falls back to "address in use".
        errno = 0;
        if (!server.bind_to_port(impl_->host, wanted))
            throw std::runtime_error("Não foi possível abrir a interface web em " + impl_->host + ":" +
                                     std::to_string(wanted) + ": " + std::strerror(errno ? errno : EADDRINUSE));
        impl_->port = wanted;
    }
}

ProfileWebServer::~ProfileWebServer() { close(); }

const std::string& ProfileWebServer::host() const { return impl_->host; }
int ProfileWebServer::port() const { return impl_->port; }

void ProfileWebServer::start() {
    // Held until the loop runs, so a close from another thread waits and then finds a loop it can
    // stop.
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed || impl_->thread.joinable()) return;
    // The thread uses Impl through a raw pointer, which holds because the destructor calls close,
    // and close joins the thread before Impl is freed.
    impl_->thread = std::thread([impl = impl_.get()] {
        util::run_named("VelmoraBotWebUI", [impl] {
            try {
                impl->server->listen_after_bind();
            } catch (...) {
                vlog::exception(vlog::Level::error, "O servidor da interface web parou com erro");
            }
            impl->loop_ended = true;
        });
    });
    // `stop` only reaches a loop that runs: wait until it does, so a close right after start never hangs.
    while (!impl_->server->is_running() && !impl_->loop_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    vlog::info("Interface web do Velmora-bot ouvindo em %s:%s", impl_->host, impl_->port);
}

void ProfileWebServer::close() {
    std::thread thread;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->closed) return;
        impl_->closed = true;
        // Taken out under the lock and joined outside it. With closed already set, a later start
        // does nothing and a second close returns at once.
        thread = std::move(impl_->thread);
    }
    // The destructor comes through here, so no exception may leave.
    try {
        if (thread.joinable()) {
            impl_->server->stop();
            thread.join();
        } else {
            // The constructor bound the socket but no loop ever ran, so it is closed directly.
            impl_->close_socket();
        }
    } catch (...) {
        vlog::exception(vlog::Level::error, "Failed to shut down Velmora-bot web interface");
    }
}

}  // namespace velmora::web
