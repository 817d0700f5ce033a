#pragma once
// The stream record as a JSON map: how the stream cache stores it.
#include <nlohmann/json.hpp>

#include "media/stream_record.h"

namespace velmora::media {

nlohmann::ordered_json stream_record_to_json(const StreamRecord& record);
// Missing fields keep their defaults; a duration given as text reads as 0.
StreamRecord stream_record_from_json(const nlohmann::ordered_json& record);

}  // namespace velmora::media
