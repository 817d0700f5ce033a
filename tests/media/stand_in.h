/*
 * Tests write a JSON script into a temporary folder, and a Python worker started by the pool
 * answers from it and logs each request as one JSON line. The tests then read that log back to
 * check what was sent and by which process. The script has to be set before the requests it should
 * answer, and the StandIn must outlive its pools, as its folder holds both files.
 */
#pragma once
// The stand-in extractor worker for tests: scripted answers over the worker protocol, every request
// recorded.
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "media/worker_pool.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace velmora::testing {

using Json = nlohmann::ordered_json;

class StandIn {
public:
    explicit StandIn(Json script = {{"rules", Json::array()}}) { set(std::move(script)); }

    std::filesystem::path script_path() const { return dir_ / "script.json"; }
    std::filesystem::path log_path() const { return dir_ / "requests.log"; }
    // Tests wait for this file before they move the clock or kill the worker, since it shows that
    // the hanging request has arrived.
    std::filesystem::path hang_marker() const { return dir_ / "requests.log.hang"; }
    const std::filesystem::path& dir() const { return dir_.path(); }

    // Replaces the whole script. A script that sets only another key, such as "start", still gets
    // an empty rule list.
    void set(Json script) {
        if (!script.contains("rules")) script["rules"] = Json::array();
        write_file(script_path(), script.dump());
    }
    void rules(Json rules) { set({{"rules", std::move(rules)}}); }

    // Before the first request there is no log; the stream then fails to open and the result is
    // empty.
    std::vector<Json> requests() const {
        std::vector<Json> out;
        std::ifstream in(log_path());
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(Json::parse(line));
        return out;
    }
    void clear_requests() const { std::filesystem::remove(log_path()); }

    media::WorkerPoolSettings settings(std::size_t workers = 1, util::ClockPtr clock = util::steady_clock()) const {
        media::WorkerPoolSettings s;
        s.command = {"/usr/bin/python3", "-u", VELMORA_SOURCE_DIR "/tests/media/fixtures/stand_in_worker.py",
                     script_path().string(), log_path().string()};
        s.workers = workers;
        s.clock = std::move(clock);
        return s;
    }
    std::shared_ptr<media::WorkerPool> pool(std::size_t workers = 1, util::ClockPtr clock = util::steady_clock()) const {
        return std::make_shared<media::WorkerPool>(settings(workers, std::move(clock)));
    }

private:
    TempDir dir_;
};

// The player_client of a recorded request, empty when none.
inline std::string client_of(const Json& request) {
    const auto& options = request["options"];
    if (!options.contains("extractor_args") || !options["extractor_args"].contains("youtube")) return {};
    for (const auto& entry : options["extractor_args"]["youtube"]) {
        const std::string text = entry.get<std::string>();
        if (text.rfind("player_client=", 0) == 0) return text.substr(14);
    }
    return {};
}

// A scripted answer of the stand-in worker for the requests that match `match`.
inline Json rule(Json match, Json answer) {
    // The match joins the answer's own keys in one flat object: an answer {"info": ...} becomes
    // {"info": ..., "match": ...}.
    answer["match"] = std::move(match);
    return answer;
}

}  // namespace velmora::testing
