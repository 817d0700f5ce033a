/*
 * Builds a media::StreamRecord from a StreamSpec whose defaults let a test name only the fields it
 * cares about; a duration left out stays 0, which stands for a length nobody gave.
 */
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

inline media::StreamRecord stream(const StreamSpec& given) {
    media::StreamRecord record;
    record.stream_url = given.url;
    record.duration = given.duration;
    record.http_headers = given.headers;
    record.transport = given.transport;
    return record;
}

}  // namespace velmora::testing
