#pragma once
// What the player opens: a media URL with the request headers it needs. Produced by stream resolution,
// consumed by the decode pipeline.
#include <string>
#include <utility>
#include <vector>

namespace velmora::media {

struct StreamRecord {
  std::string stream_url;
  std::string title;
  double duration = 0;  // seconds; 0 when unknown
  // Sent with every request for stream_url, in this order; empty for direct media files.
  std::vector<std::pair<std::string, std::string>> http_headers;
  std::string youtube_client;  // the player client that produced the URL; may be empty
  // "direct_youtube", "direct_stream", or empty for direct media files and feed media.
  std::string transport;
  bool cache_hit = false;
};

}  // namespace velmora::media
