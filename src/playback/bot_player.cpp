// Construction, callbacks and the control operations that chat commands call.
#include "playback/bot_player.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "logging/logger.h"
#include "util/text.h"

namespace velmora::playback {

namespace {

std::string text_of(const Json& item, const char* key) {
    if (!item.is_object() || !item.contains(key) || item[key].is_null()) return {};
    const Json& value = item[key];
    return value.is_string() ? value.get<std::string>() : value.dump();
}

double number_of(const Json& item, const char* key) {
    if (!item.is_object() || !item.contains(key) || !item[key].is_number()) return 0;
    return item[key].get<double>();
}

}  // namespace

std::shared_ptr<BotPlayer> BotPlayer::create(config::ConfigSection settings, std::filesystem::path base_dir,
                                             std::string instance_name, PlayerOptions options) {
    return std::shared_ptr<BotPlayer>(
        new BotPlayer(std::move(settings), std::move(base_dir), std::move(instance_name), std::move(options)));
}

BotPlayer::BotPlayer(config::ConfigSection settings, std::filesystem::path base_dir, std::string instance_name,
                     PlayerOptions options)
    : settings_(std::move(settings)),
      instance_name_(std::move(instance_name)),
      options_(std::move(options)),
      selector_(
          [&] {
              FfmpegSources sources = options_.ffmpeg;
              if (sources.base_dir.empty()) sources.base_dir = base_dir;
              return sources;
          }(),
          instance_name_),
      random_(std::random_device{}()) {
    maximum_volume_ = static_cast<int>(settings_.get("maximum_volume").get<double>());
    volume_ = std::min(maximum_volume_, static_cast<int>(settings_.get("default_volume").get<double>()));
    volume_fading_ = settings_.get("volume_fading").get<bool>();
    volume_fading_interval_ = std::max(0.001, settings_.get("volume_fading_interval").get<double>());
    fade_.effective = fade_.target = volume_;
    seek_step_ = static_cast<int>(settings_.get("seek_step").get<double>());
    prefetch_delay_ = std::max(0.25, settings_.number("prefetch_delay_seconds", 0.75));
    prefetch_pool_ = std::make_unique<util::ThreadPool>("VelmoraBotPrefetch-" + instance_name_, 1,
                                                        util::ThreadPoolOptions{.clock = options_.clock});
}

BotPlayer::~BotPlayer() {
    try {
        close();
    } catch (...) {
        vlog::exception(vlog::Level::error, "Falha ao fechar o player %s", instance_name_);
    }
}

void BotPlayer::set_state_callback(StateCallback callback) {
    std::lock_guard lock(lock_);
    on_state_ = std::move(callback);
}
void BotPlayer::set_audio_sink(AudioSink sink) {
    std::lock_guard lock(lock_);
    sink_ = std::move(sink);
}
void BotPlayer::set_stream_refresher(StreamRefresher refresher) {
    std::lock_guard lock(lock_);
    refresher_ = std::move(refresher);
}
void BotPlayer::set_queue_provider(QueueProvider provider) {
    std::lock_guard lock(lock_);
    queue_provider_ = std::move(provider);
}
void BotPlayer::set_error_callback(ErrorCallback callback) {
    std::lock_guard lock(lock_);
    on_error_ = std::move(callback);
}

void BotPlayer::notify(const Notice& notice) {
    StateCallback on_state;
    ErrorCallback on_error;
    {
        std::lock_guard lock(lock_);
        on_state = on_state_;
        on_error = on_error_;
    }
    try {
        if (notice.error && on_error) on_error(*notice.error);
        if (notice.state && on_state) on_state(*notice.state, notice.item);
    } catch (const std::exception&) {
        vlog::exception(vlog::Level::error, "Falha no aviso do player %s", instance_name_);
    }
}

void BotPlayer::initialize() {
    if (!selector_.executable()) throw PlaybackError("Não foi possível preparar o áudio desta mídia.");
}

std::optional<std::filesystem::path> BotPlayer::ffmpeg_executable() { return selector_.executable(); }

std::map<std::string, std::optional<std::string>> BotPlayer::ffmpeg_environment() const {
    return playback::ffmpeg_environment(selector_.selected(), options_.ffmpeg.getenv);
}

std::optional<Json> BotPlayer::current_item_locked() const {
    if (!current_) return std::nullopt;
    return current_->item;
}

double BotPlayer::audible_position_locked() const {
    return std::max(0.0, position_ - TEAMTALK_PREROLL_BLOCKS * BLOCK_SECONDS);
}

double BotPlayer::audible_position() {
    std::lock_guard lock(lock_);
    return audible_position_locked();
}

int BotPlayer::volume() {
    std::lock_guard lock(lock_);
    return volume_;
}

int BotPlayer::maximum_volume() {
    std::lock_guard lock(lock_);
    return maximum_volume_;
}

void BotPlayer::clear_list_locked() {
    items_.clear();
    item_index_ = -1;
    resolver_ = nullptr;
    prefetched_.clear();
    items_auto_continue_ = true;
    queue_identity_.clear();
    source_collection_.reset();
}

void BotPlayer::play(const Json& item, const media::StreamRecord& stream, bool keep_queue) {
    std::shared_ptr<util::Process> old;
    {
        std::lock_guard lock(lock_);
        if (closed_) return;
        ++generation_;
        old = take_child_locked();
        current_ = std::make_shared<PlayingItem>(PlayingItem{item, stream});
        early_end_retries_ = 0;
        duration_ = stream.duration > 0 ? stream.duration : number_of(item, "duration");
        if (!keep_queue) clear_list_locked();
    }
    terminate(old);
    start_run(0, false, true);
}

void BotPlayer::play_items(const std::vector<Json>& items, int index, Resolver resolver,
                           const media::StreamRecord& selected_stream, std::optional<Json> source_collection,
                           bool auto_continue, const std::string& queue_identity) {
    std::vector<Json> list = items;
    if (list.empty() || index < 0 || index >= static_cast<int>(list.size()))
        throw PlaybackError("Não foi possível reproduzir este item da lista.");
    Json selected;
    {
        std::lock_guard lock(lock_);
        if (settings_.boolean("shuffle", false) && list.size() > 1) {
            Json first = list[static_cast<std::size_t>(index)];
            list.erase(list.begin() + index);
            std::shuffle(list.begin(), list.end(), random_);
            list.insert(list.begin(), std::move(first));
            index = 0;
        }
        items_ = list;
        item_index_ = index;
        resolver_ = std::move(resolver);
        prefetched_.clear();
        prefetched_[index] = selected_stream;
        items_auto_continue_ = auto_continue;
        queue_identity_ = queue_identity;
        source_collection_ = std::move(source_collection);
        selected = items_[static_cast<std::size_t>(index)];
    }
    play(selected, selected_stream, true);
    prefetch_next();
}

std::string BotPlayer::toggle() {
    std::string state;
    std::optional<Json> item;
    {
        std::lock_guard lock(lock_);
        if (!current_) return "Nada está tocando.";
        paused_ = !paused_;
        if (paused_) sink_close_locked();
        state = paused_ ? "paused" : "playing";
        item = current_item_locked();
    }
    report(state, item);
    return state == "paused" ? "Reprodução pausada." : "Reprodução retomada.";
}

std::string BotPlayer::stop() {
    std::shared_ptr<util::Process> old;
    {
        std::lock_guard lock(lock_);
        if (!current_) return "Nada está tocando.";
        ++generation_;
        ++prefetch_generation_;
        old = take_child_locked();
        current_.reset();
        clear_list_locked();
    }
    terminate(old);
    {
        std::lock_guard lock(lock_);
        sink_close_locked();
    }
    report("stopped", std::nullopt);
    return "Reprodução parada.";
}

std::string BotPlayer::seek(double seconds) {
    std::shared_ptr<util::Process> old;
    double target = 0;
    bool paused = false;
    std::optional<Json> item;
    {
        std::lock_guard lock(lock_);
        if (!current_) return "Nada está tocando.";
        ++generation_;
        old = take_child_locked();
        target = std::max(0.0, audible_position_locked() + std::trunc(seconds));
        if (duration_ > 0) target = std::min(target, duration_);
        paused = paused_;
        item = current_item_locked();
    }
    terminate(old);
    start_run(target, paused);
    if (paused) report("paused", item);
    return "Posição alterada.";
}

std::string BotPlayer::change_volume(double value) {
    std::lock_guard lock(lock_);
    const int target = std::clamp(static_cast<int>(value), 0, std::max(0, maximum_volume_));
    volume_ = target;
    fade_.change(target, volume_fading_, volume_fading_interval_);
    return "Volume: " + std::to_string(target) + "%.";
}

std::string format_media_time(double seconds) {
    const long long total = std::max(0LL, static_cast<long long>(std::trunc(seconds)));
    const long long hours = total / 3600, minutes = total % 3600 / 60, secs = total % 60;
    if (hours > 0) return fmt::format("{}:{:02}:{:02}", hours, minutes, secs);
    return fmt::format("{}:{:02}", minutes, secs);
}

std::string BotPlayer::time_status() {
    std::lock_guard lock(lock_);
    if (!current_) return "Nada está tocando.";
    return "Tempo: " + format_media_time(audible_position_locked()) + " de " + format_media_time(duration_) + ".";
}

std::string BotPlayer::info_status() {
    static const std::map<std::string, std::string> services = {
        {"youtube", "YouTube"}, {"youtube_music", "YouTube Music"}, {"spotify", "Spotify"}};
    static const std::map<std::string, std::string> kinds = {
        {"video", "Vídeo"},       {"song", "Música"},   {"track", "Música"},  {"episode", "Episódio"},
        {"playlist", "Playlist"}, {"channel", "Canal"}, {"album", "Álbum"},   {"show", "Podcast"},
        {"podcast", "Podcast"},   {"queue", "Fila"},    {"favorites", "Favoritos"}};
    std::lock_guard lock(lock_);
    if (!current_) return "Nada está tocando.";
    const Json& item = current_->item;
    std::vector<std::string> lines{"Informações do conteúdo atual:"};
    std::string title = text_of(item, "title");
    if (title.empty()) title = text_of(item, "display_title");
    lines.push_back("Título: " + (title.empty() ? std::string("Sem título") : title));
    lines.push_back(std::string("Estado: ") + (paused_ ? "pausado" : "reproduzindo"));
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
    lines.push_back("Tempo: " + format_media_time(audible_position_locked()) + " de " + format_media_time(duration_));
    lines.push_back("Volume: " + std::to_string(volume_) + "%.");
    static const std::pair<const char*, const char*> labels[] = {
        {"artist", "Artista"}, {"channel", "Canal"}, {"album", "Álbum"}};
    for (const auto& [key, label] : labels) {
        const std::string value = text_of(item, key);
        if (!value.empty()) lines.push_back(std::string(label) + ": " + value);
    }
    if (items_.size() > 1 && item_index_ >= 0)
        lines.push_back("Posição na lista: " + std::to_string(item_index_ + 1) + " de " +
                        std::to_string(items_.size()) + ".");
    if (source_collection_) {
        std::string name = text_of(*source_collection_, "title");
        if (name.empty()) name = text_of(*source_collection_, "display_title");
        lines.push_back("Lista atual: " + (name.empty() ? std::string("Sem título") : name) + ".");
    }
    if (const std::string url = text_of(item, "url"); !url.empty()) lines.push_back("Link: " + url);
    std::string joined;
    for (const auto& line : lines) joined += (joined.empty() ? "" : "\n") + line;
    return joined;
}

Json BotPlayer::playback_snapshot() {
    std::lock_guard lock(lock_);
    Json stream = nullptr;
    if (current_) {
        Json headers = Json::object();
        for (const auto& [name, value] : current_->stream.http_headers) headers[name] = value;
        stream = Json{{"stream_url", current_->stream.stream_url},
                      {"http_headers", headers},
                      {"duration", current_->stream.duration},
                      {"transport", current_->stream.transport},
                      {"title", current_->stream.title}};
    }
    return Json{{"current", current_ ? current_->item : Json(nullptr)},
                {"stream", stream},
                {"items", Json(items_)},
                {"index", item_index_},
                {"source_collection", source_collection_ ? *source_collection_ : Json(nullptr)},
                {"paused", paused_},
                {"position", position_},
                {"duration", duration_}};
}

bool BotPlayer::suspend_for_reconnect() {
    std::shared_ptr<util::Process> old;
    double position = 0;
    std::optional<Json> item;
    {
        std::lock_guard lock(lock_);
        if (!current_) return false;
        const bool running = !paused_;
        ++generation_;
        ++prefetch_generation_;
        old = take_child_locked();
        paused_ = true;
        resume_after_reconnect_ = running;
        position = audible_position_locked();
        item = current_item_locked();
    }
    terminate(old);
    {
        std::lock_guard lock(lock_);
        position_ = position;
        sink_close_locked();
    }
    report("paused", item);
    vlog::info("Reprodução suspensa para reconexão no perfil %s em %.3fs", instance_name_, position);
    return true;
}

bool BotPlayer::resume_after_reconnect() {
    double position = 0;
    std::optional<Json> item;
    std::optional<std::string> again;
    {
        std::lock_guard lock(lock_);
        if (!current_) return false;
        item = current_item_locked();
        if (!resume_after_reconnect_ || (!paused_ && process_)) {
            again = paused_ ? "paused" : "playing";
        } else {
            paused_ = false;
            resume_after_reconnect_ = false;
            position = position_;
        }
    }
    if (again) {
        report(*again, item);
        return false;
    }
    start_run(position, false);
    vlog::info("Reprodução retomada após reconexão no perfil %s em %.3fs", instance_name_, position);
    return true;
}

void BotPlayer::apply_runtime_option(const std::string& key, const Json& value) {
    std::lock_guard lock(lock_);
    settings_.set(key, value);
    if (key == "play_full_search_results" && value.is_boolean()) {
        items_auto_continue_ = value.get<bool>() || source_collection_.has_value();
    } else if (key == "shuffle" && value.is_boolean() && value.get<bool>() && item_index_ >= 0 &&
               item_index_ + 1 < static_cast<int>(items_.size())) {
        std::shuffle(items_.begin() + item_index_ + 1, items_.end(), random_);
        prefetched_.clear();
    } else if (key == "maximum_volume" && value.is_number()) {
        maximum_volume_ = static_cast<int>(value.get<double>());
    } else if (key == "volume_fading" && value.is_boolean()) {
        volume_fading_ = value.get<bool>();
    } else if (key == "volume_fading_interval" && value.is_number()) {
        volume_fading_interval_ = std::max(0.001, value.get<double>());
    }
}

void BotPlayer::close() {
    std::shared_ptr<util::Process> old;
    {
        std::lock_guard lock(lock_);
        if (closed_) return;
        closed_ = true;
        ++generation_;
        ++prefetch_generation_;
        old = take_child_locked();
        current_.reset();
        sink_close_locked();
    }
    terminate(old);
    if (prefetch_pool_) prefetch_pool_->close(std::chrono::seconds(0));
}

}  // namespace velmora::playback
