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
  // A live transmission (an internet radio, a live stream): it has no end and no position to seek to; a
  // dropped connection is made again from the start of the transmission, never resumed by byte range.
  bool live = false;
  // An HLS playlist (master or media): our feeder reads it and writes its segments, never FFmpeg itself.
  bool hls = false;
  // From a user's link on a profile that does not accept private addresses: every connection made to fetch
  // it is checked (never stored with the record; set each time the record is handed out).
  bool public_only = false;
};

}  // namespace velmora::media
