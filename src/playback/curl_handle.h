/*
 * Ties the lifetime of a libcurl handle and its headers to one object that cannot be copied, as a
 * copy would free both twice.
 */
#pragma once
// One libcurl easy handle with its request header list, freed together.
#include <curl/curl.h>

#include <mutex>
#include <string>
#include <vector>

namespace velmora::playback {

struct CurlHandle {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    CurlHandle() {
        static std::once_flag once;
        // Global setup must come before the first handle; call_once makes threads creating their
        // first handles together wait for it.
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        curl = curl_easy_init();
    }
    ~CurlHandle() {
        if (headers) curl_slist_free_all(headers);
        if (curl) curl_easy_cleanup(curl);
    }
    CurlHandle(const CurlHandle&) = delete;
    CurlHandle& operator=(const CurlHandle&) = delete;
    void set_headers(const std::vector<std::string>& lines) {
        for (const auto& line : lines) headers = curl_slist_append(headers, line.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    }
};

}  // namespace velmora::playback
