#pragma once
// Stream records for tests, named field by field.
#include <string>
#include <utility>
#include <vector>

#include "media/stream_record.h"

namespace velmora::testing {

struct StreamSpec {
    std::string url = {};
    double duration = 0;
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::string transport = {};
};

inline media::StreamRecord stream(const StreamSpec& spec) {
    media::StreamRecord record;
    record.stream_url = spec.url;
    record.duration = spec.duration;
    record.http_headers = spec.headers;
    record.transport = spec.transport;
    return record;
}

}  // namespace velmora::testing
