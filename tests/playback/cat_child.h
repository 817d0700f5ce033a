#pragma once
// A feeder's child for tests: `cat`, whose output is exactly what the feeder wrote into its input.
#include <functional>
#include <string>
#include <thread>

#include "playback/http_feeder.h"
#include "util/process.h"

namespace velmora::testing {

// Runs `feed` on a `cat` child and answers what the child received; `result` is what `feed` returned.
inline std::string collect_through_cat(const std::function<playback::FeedResult(util::Process&)>& feed,
                                       playback::FeedResult& result) {
    util::Process child({.argv = {"cat"},
                         .input = util::StreamMode::pipe,
                         .output = util::StreamMode::pipe,
                         .error = util::StreamMode::null});
    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        while (true) {
            auto r = child.read(util::Stream::output, buffer);
            if (r.status != util::IoStatus::ok) break;
            received.append(buffer, r.size);
        }
    });
    result = feed(child);
    reader.join();
    return received;
}

}  // namespace velmora::testing
