/*
 * Runs the operator's checks on the parts a bot depends on: the SDK, a player's FFmpeg, and a bot
 * joined to its channel. run_requested_check picks one check, which takes its settings from the
 * profile store under data_root, builds the pieces it tests, closes them and returns a status.
 * That status is 0 for success, 2 for missing SDK paths, 3 for FFmpeg or playback failure, 4 when
 * no channel was joined and 5 for refused audio. The playback and audio checks use helper threads
 * and share data with them through a join or a mutex. Exceptions pass through to the caller
 * instead of becoming a status.
 */
#include "diagnostics/diagnostics.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <iostream>
#include <thread>

#include "bot/velmora_bot.h"
#include "logging/logger.h"
#include "media/media_search.h"
#include "playback/ffmpeg_command.h"
#include "playback/http_feeder.h"
#include "profiles/profile_store.h"
#include "teamtalk/sdk/sdk_loader.h"
#include "util/process.h"
#include "util/text.h"
#include "util/thread.h"
#include "util/thread_handle.h"

namespace velmora::diagnostics {

namespace {

std::ostream& output(const CheckContext& context) { return context.out ? *context.out : std::cout; }

// BotConfig has no public default constructor, so a Profile must start with some document;
// check_playback starts with the template and replaces both members once a stored profile is
// found.
struct Profile {
    std::string id;
    config::BotConfig document;
};

}  // namespace

// `start` is an absolute frame index, so a block that begins where the previous one ended
// continues the wave without a jump. At 48000 Hz and 440 Hz, frame 1 gives sin(0.0576) * 4200 =
// 241.8, cut to 241 and stored as the bytes F1 00 once per channel. A block of 960 stereo frames
// takes 3840 bytes.
std::vector<std::uint8_t> tone_block(int sample_rate, int channels, int samples, long long start, double frequency) {
    std::vector<std::uint8_t> block;
    block.reserve(static_cast<std::size_t>(samples * channels * 2));
    for (long long n = start; n < start + samples; ++n) {
        const auto value = static_cast<std::int16_t>(
            std::trunc(std::sin(2 * M_PI * frequency * static_cast<double>(n) / sample_rate) * 4200));
        for (int c = 0; c < channels; ++c) {
            // Low byte first. Going through uint16_t keeps the two's complement bits of a negative
            // sample: -241 becomes 0xFF0F and is stored as 0F FF.
            block.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) & 0xFF));
            block.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8));
        }
    }
    return block;
}

int check_runtime(const CheckContext& context) {
    const std::string description = context.runtime.describe();
    // Both paths must be known before load_sdk is tried; with either one absent, the description
    // alone is printed.
    if (!context.runtime.library_path || !context.runtime.binding_path) {
        output(context) << description << std::endl;
        return 2;
    }
    const std::string version = teamtalk::sdk::load_sdk(context.runtime)->version();
    // Declared outside the block so that the result outlives the player and the store, which are
    // gone before the line is printed.
    std::optional<std::filesystem::path> ffmpeg;
    {
        profiles::ProfileStore store(context.data_root);
        auto rows = store.list();
        // FFmpeg is looked up with the player settings of the first listed profile, enabled or
        // not; a machine without profiles is checked with the template.
        config::BotConfig document = rows.empty() ? store.template_config() : store.config(rows.front().id);
        auto player = playback::BotPlayer::create(document.section("player"), context.resource_folder, "runtime-check",
                                                  context.player_options);
        ffmpeg = player->ffmpeg_executable();
        player->close();
    }
    if (!ffmpeg) {
        output(context) << description << " — SDK " << version << " carregado; FFmpeg interno não encontrado" << std::endl;
        return 3;
    }
    output(context) << description << " — SDK " << version << " carregado; FFmpeg " << ffmpeg->string() << " validado"
                    << std::endl;
    return 0;
}

// Resolves the URL to a stream, has FFmpeg decode one second of it and counts the PCM bytes that
// come out. The child's output is read on this thread, its errors on a second one and, for a piped
// stream, its input is fed by a third.
int check_playback(const CheckContext& context, const std::string& url) {
    profiles::ProfileStore store(context.data_root);
    auto rows = store.list();
    Profile profile{"diagnostic", store.template_config()};
    if (!rows.empty()) {
        profile = {rows.front().id, store.config(rows.front().id)};
    } else {
        vlog::info("Diagnóstico interno de reprodução usando configuração temporária porque nenhum perfil foi criado.");
    }
    // Must come before configure_logging, which reads this key and resolves it against data_root.
    // `set` also notes the key for the document's next save, but this function does not call save
    // itself.
    profile.document.section("logging").set("file", "velmora-bot.log");
    profile.document.configure_logging(context.data_root);
    vlog::info("Iniciando diagnóstico interno de reprodução: perfil=%s", profile.id);

    const config::Json item = {{"url", url}, {"title", "Diagnóstico de reprodução"}, {"source", "youtube"}};
    media::StreamRecord stream;
    // A supplied resolver replaces the media search completely, so no MediaSearch is built in that
    // case.
    if (context.resolve_stream) {
        stream = context.resolve_stream(item);
    } else {
        // The operator named this URL on the command line, so private addresses are allowed.
        media::MediaSearch search({.config = profile.document, .data_dir = context.data_root,
                                   .database = store.database(), .profile_id = profile.id});
        stream = search.stream(item, {}, true, media::LinkOrigin::operator_command);
    }

    auto player = playback::BotPlayer::create(profile.document.section("player"), context.resource_folder,
                                              "diagnostic-" + profile.id, context.player_options);
    player->initialize();
    // This one decision must hold for the command, the child's input mode, the feeder and the read
    // limit below; if they disagreed, FFmpeg could wait for input that nobody writes.
    const bool piped = playback::should_pipe_stream(stream);
    auto command = playback::ffmpeg_command(player->ffmpeg_executable()->string(), stream, 0, piped);
    playback::limit_duration(command, "1");

    // Shared ownership, because the feeder keeps its own reference and may still be running when
    // this function gives up waiting for it.
    auto process = std::make_shared<util::Process>(util::ProcessSpec{.argv = command,
                         .environment = player->ffmpeg_environment(),
                         .input = piped ? util::StreamMode::pipe : util::StreamMode::null,
                         .output = util::StreamMode::pipe,
                         .error = util::StreamMode::pipe});
    util::Process& child = *process;
    std::string error_text;
    // Errors are drained on their own thread: if nobody emptied that pipe, a talkative child could
    // block on it while this thread waits for its output. The thread appends to error_text without
    // a lock, so the text may be read only after the join.
    std::jthread error_reader = util::start_thread("VelmoraBotDiagnosticFFmpegLog", [&](std::stop_token) {
        char buffer[4096];
        while (true) {
            auto read = child.read(util::Stream::error, buffer);
            if (read.status != util::IoStatus::ok) break;
            error_text.append(buffer, read.size);
        }
    });
    // An error that escapes below leaves the reader running: the child is stopped first, so that the reader's read
    // ends and joining it cannot hang, and the reader ends before what it uses.
    struct EndReader {
        util::Process& child;
        std::jthread& reader;
        ~EndReader() {
            // On the normal path the reader has been joined already, so the child is not
            // terminated here.
            if (!reader.joinable()) return;
            child.terminate();
            reader.join();
        }
    } end_reader{child, error_reader};
    std::shared_ptr<util::ThreadHandle> feeder;
    // The feeder's lambda copies `process` and `stream`, so both stay valid if the transfer
    // outlasts the five-second wait near the end.
    if (piped) {
        // Unbound: it runs until the child exits or the transfer ends.
        feeder = util::ThreadHandle::start("VelmoraBotDiagnosticHTTPPipe", [process, stream] {
            playback::feed_http_stream(*process, stream, playback::FeedHooks{});
        });
    }
    std::size_t pcm_bytes = 0;
    {
        // 48000 frames of 2 channels at 2 bytes are 192000 bytes.
        constexpr std::size_t ONE_SECOND = 48000 * 2 * 2;
        std::vector<char> buffer(65536);
        // One deadline covers the whole loop, not each read, so a stream that trickles in cannot
        // extend the check.
        const auto deadline = util::Deadline::after(std::chrono::seconds(30), context.clock);
        // A piped stream stops at 192000 bytes; otherwise reading goes on until a read is not ok,
        // with the output bounded by the duration limit in the command.
        while (!piped || pcm_bytes < ONE_SECOND) {
            // The last piped read is cut to what is left: after two full reads of 65536 bytes,
            // 60928 remain. Without the cap, pcm_bytes could pass ONE_SECOND and the subtraction
            // would wrap around.
            const std::size_t want = piped ? std::min(buffer.size(), ONE_SECOND - pcm_bytes) : buffer.size();
            auto read = child.read(util::Stream::output, std::span<char>(buffer.data(), want), deadline);
            if (read.status != util::IoStatus::ok) break;
            pcm_bytes += read.size;
        }
    }
    // The child gets a fresh 30 seconds to exit, apart from the time spent reading; after that it
    // is terminated and that call supplies the status.
    auto status = child.wait(util::Deadline::after(std::chrono::seconds(30), context.clock));
    if (!status) status = child.terminate(std::chrono::seconds(5));
    // Makes error_text complete and safe to read from this thread, and turns EndReader into a
    // no-op.
    error_reader.join();
    // The feeder ends with the child (its writes fail) or with the transfer.
    if (feeder) feeder->wait_for(std::chrono::seconds(5));
    player->close();

    const int code = playback::end_code_of(*status);
    const std::string errors = util::trim(util::sanitize_utf8(error_text));
    vlog::info("Diagnóstico interno de reprodução concluído: código=%s pcm_bytes=%s transporte=%s stream=%s", code,
               pcm_bytes, stream.transport.empty() ? "direto" : stream.transport,
               playback::safe_stream_label(stream.stream_url));
    if (!errors.empty())
        vlog::warning("Diagnóstico interno de reprodução recebeu stderr do FFmpeg: %s",
                      playback::redact_secrets(std::string(util::utf8_prefix(errors, 2000))));
    output(context) << "playback_check returncode=" << code << " pcm_bytes=" << pcm_bytes
                    << " transport=" << (stream.transport.empty() ? "direct" : stream.transport) << std::endl;
    // A zero exit code is not enough, since FFmpeg may end without having decoded anything; a
    // single byte of PCM suffices, not the full second.
    return code == 0 && pcm_bytes > 0 ? 0 : 3;
}

// Starts a whole bot on its own thread, waits until it reports that it joined a channel, then
// inserts two seconds of tone and counts the refused blocks.
int check_teamtalk_audio(const CheckContext& context) {
    profiles::ProfileStore store(context.data_root);
    auto rows = store.list();
    if (rows.empty()) throw std::runtime_error("Nenhum perfil foi criado para testar o envio de áudio ao TeamTalk.");
    // The first enabled profile is preferred; when all are disabled, the first listed one is used
    // anyway.
    auto chosen = std::find_if(rows.begin(), rows.end(), [](const auto& row) { return row.enabled; });
    const auto& row = chosen != rows.end() ? *chosen : rows.front();
    config::BotConfig document = store.config(row.id);
    document.section("logging").set("file", "velmora-bot.log");
    document.configure_logging(context.data_root);

    struct Recorder {
        std::mutex mutex;
        std::condition_variable_any changed;
        std::vector<std::string> events;
        bool joined = false;
    };
    // Shared with the event callback, which holds its own reference and so can still record events
    // if the bot outlives this function.
    auto recorder = std::make_shared<Recorder>();
    bot::BotParams params{.config = document};
    params.runtime = context.runtime;
    params.resource_folder = context.resource_folder;
    params.data_folder = context.data_root;
    params.database = store.database();
    params.instance_name = "diagnostic-" + row.id;
    params.clock = context.clock;
    params.on_event = [recorder](const std::string& kind, const config::Json& payload) {
        std::lock_guard lock(recorder->mutex);
        recorder->events.push_back(kind + ": " + (payload.is_string() ? payload.get<std::string>() : payload.dump()));
        // The flag stays set, so a join that happens before the wait below begins is not missed.
        if (kind == "joined") recorder->joined = true;
        recorder->changed.notify_all();
    };
    auto bot = std::make_shared<bot::VelmoraBot>(std::move(params), context.teamtalk_options, context.player_options);
    // The thread's lambda holds the bot too, so a `run` that outlasts the five-second waits below
    // still has a live object.
    auto runner = util::ThreadHandle::start("VelmoraBotTeamTalkAudioCheck-" + row.id, [bot] { bot->run(); });
    vlog::info("Iniciando diagnóstico de áudio TeamTalk: perfil=%s", row.id);

    bool joined = false;
    {
        std::unique_lock lock(recorder->mutex);
        joined = context.clock->wait_for(lock, recorder->changed, context.join_wait, {}, [&] { return recorder->joined; });
        if (!joined) {
            std::string last;
            const auto& events = recorder->events;
            // Keeps the last ten events: with 12 recorded, it starts at index 2.
            for (std::size_t i = events.size() > 10 ? events.size() - 10 : 0; i < events.size(); ++i)
                last += (last.empty() ? "" : " | ") + events[i];
            vlog::error("Diagnóstico de áudio TeamTalk não confirmou entrada em canal; eventos=%s", last);
        }
    }
    // Handled after the recorder's lock is released, because events raised while the bot closes
    // need that lock.
    if (!joined) {
        bot->close();
        runner->wait_for(std::chrono::seconds(5));
        output(context) << "teamtalk_audio_check joined=0 accepted=0 rejected=0" << std::endl;
        return 4;
    }
    int accepted = 0, rejected = 0;
    for (int i = 0; i < 100; ++i) {
        // Each block is 960 / 48000 s = 20 ms long and starts at frame i * 960, so the 100 blocks
        // form one unbroken two-second tone.
        const auto block = tone_block(48000, 2, 960, static_cast<long long>(i) * 960);
        if (bot->teamtalk().insert_audio(std::span<const std::uint8_t>(block), 48000, 2, 960)) {
            ++accepted;
        } else {
            ++rejected;
        }
        // Paces the blocks at about their playing time. This is a real sleep, not one on
        // context.clock.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    bot->teamtalk().insert_audio(std::nullopt, 48000, 2, 0);
    bot->close();
    runner->wait_for(std::chrono::seconds(5));
    vlog::info("Diagnóstico de áudio TeamTalk concluído: aceitos=%s recusados=%s", accepted, rejected);
    output(context) << "teamtalk_audio_check joined=1 accepted=" << accepted << " rejected=" << rejected << std::endl;
    // One refused block out of the 100 is enough to fail the check.
    return accepted > 0 && rejected == 0 ? 0 : 5;
}

// The order of the tests is the priority: with several checks requested, only the first runs. A
// playback URL counts as requested whenever it is present, even if empty.
std::optional<int> run_requested_check(bool check_runtime_flag, const std::optional<std::string>& playback_url,
                                       bool check_teamtalk_audio_flag, const CheckContext& context) {
    if (check_runtime_flag) return check_runtime(context);
    if (playback_url) return check_playback(context, *playback_url);
    if (check_teamtalk_audio_flag) return check_teamtalk_audio(context);
    return std::nullopt;
}

}  // namespace velmora::diagnostics
