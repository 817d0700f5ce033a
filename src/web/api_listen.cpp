// The page's "Ouvir": a profile's audio as a live Ogg Opus stream, for as long as the listener's connection lasts.
//
// Each listener holds one of the server's request threads for the whole time it listens, so besides each
// profile's own limit the server keeps half of its threads for everything else.

#include <atomic>
#include <memory>

#include "listen/listen_stream.h"
#include "profiles/profile_store.h"
#include "profiles/profile_supervisor.h"
#include "web/web_app.h"

namespace velmora::web {

namespace {

// How long a listener's thread waits for audio before it looks whether the connection is still open.
constexpr std::chrono::milliseconds LISTEN_WAIT{250};

constexpr const char* LISTEN_NOT_RUNNING_TEXT = "Este perfil não está em execução. Ligue o perfil para ouvi-lo.";
constexpr const char* LISTEN_BUSY_TEXT = "Muitas pessoas já estão ouvindo este perfil.";
constexpr const char* LISTEN_SERVER_BUSY_TEXT =
    "O gerenciador já transmite o máximo de áudio que consegue. Pare de ouvir outro perfil e tente novamente.";

// One of the server's listening places, given back when the listener's answer is over.
std::shared_ptr<void> take_listen_place(WebContext& context) {
    const int limit = std::max(1, static_cast<int>(context.options.workers / 2));
    int current = context.listening.load();
    do {
        if (current >= limit) return nullptr;
    } while (!context.listening.compare_exchange_weak(current, current + 1));
    return std::shared_ptr<void>(&context.listening, [](void* count) { --*static_cast<std::atomic<int>*>(count); });
}

void listen_to_profile(WebContext& context, httplib::Response& res, const std::string& id) {
    if (!context.store->get(id)) throw HttpError(404, "Perfil não encontrado.");
    const auto stream = context.supervisor->listen_stream(id);
    if (!stream) throw HttpError(409, LISTEN_NOT_RUNNING_TEXT);
    auto place = take_listen_place(context);
    if (!place) throw HttpError(503, LISTEN_SERVER_BUSY_TEXT);
    auto joined = stream->join();
    if (!joined.listener) {
        if (joined.refusal == listen::ListenStream::Refusal::busy) throw HttpError(429, LISTEN_BUSY_TEXT);
        throw HttpError(409, LISTEN_NOT_RUNNING_TEXT);
    }
    std::shared_ptr<listen::Listener> listener(std::move(joined.listener));
    // The whole stream, whatever range the media element asks for, until the connection closes (no chunks: a
    // live stream has no length, and its end is the connection's).
    res.status = 200;
    res.set_header("Connection", "close");
    // A write that fails, or a connection found closed while waiting, ends the answer; the listener leaves
    // when the answer is dropped.
    res.set_content_provider("audio/ogg", [listener, place](std::size_t, httplib::DataSink& sink) {
        const auto bytes = listener->next(LISTEN_WAIT);
        if (!bytes) {
            sink.done();
            return true;
        }
        if (bytes->empty()) return sink.is_writable();
        return sink.write(bytes->data(), bytes->size());
    });
}

}  // namespace

void register_listen_routes(httplib::Server& server, WebContext& context) {
    api(server, context, "GET", R"(/api/profile/([^/]+)/listen)", [&context](const auto& req, auto& res, ApiCall&) {
        listen_to_profile(context, res, req.matches[1]);
    });
}

}  // namespace velmora::web
