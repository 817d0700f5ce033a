/*
 * Converts a StreamRecord to the JSON map the cache stores and back. Writing leaves out empty or
 * false optional fields, and reading checks the type of each value, so a damaged or older map
 * yields defaults instead of an exception. public_only is in neither direction and has to be set
 * again by whoever hands the record out.
 */
#include "media/stream_record_json.h"

#include "media/json_fields.h"

namespace velmora::media {

using Json = nlohmann::ordered_json;

Json stream_record_to_json(const StreamRecord& record) {
    Json headers = Json::object();
    // The ordered map keeps the sending order. A name that occurs twice keeps its first position
    // but takes the last value.
    for (const auto& [name, value] : record.http_headers) headers[name] = value;
    Json json = {{"stream_url", record.stream_url},
                 {"title", record.title},
                 {"duration", record.duration},
                 {"http_headers", std::move(headers)}};
    if (!record.youtube_client.empty()) json["youtube_client"] = record.youtube_client;
    if (!record.transport.empty()) json["transport"] = record.transport;
    if (record.cache_hit) json["_cache_hit"] = true;
    if (record.live) json["live"] = true;
    if (record.hls) json["hls"] = true;
    return json;
}

StreamRecord stream_record_from_json(const Json& json) {
    StreamRecord record;
    // Anything but an object gives a default record, whose empty stream_url marks it as unusable.
    if (!json.is_object()) return record;
    auto text = [&](const char* key) { return member_text(json, key); };
    record.stream_url = text("stream_url");
    record.title = text("title");
    if (const Json* duration = member(json, "duration"); duration && duration->is_number())
        record.duration = duration->get<double>();
    // Header values that are not strings are skipped one by one; the rest keep their order.
    if (const Json* headers = member(json, "http_headers"); headers && headers->is_object())
        for (auto h = headers->begin(); h != headers->end(); ++h)
            if (h.value().is_string()) record.http_headers.emplace_back(h.key(), h.value().get<std::string>());
    record.youtube_client = text("youtube_client");
    record.transport = text("transport");
    if (const Json* hit = member(json, "_cache_hit"); hit && hit->is_boolean()) record.cache_hit = hit->get<bool>();
    if (const Json* live = member(json, "live"); live && live->is_boolean()) record.live = live->get<bool>();
    if (const Json* hls = member(json, "hls"); hls && hls->is_boolean()) record.hls = hls->get<bool>();
    return record;
}

}  // namespace velmora::media
