#pragma once
// The check of a user's link where the connection is made: every socket a libcurl transfer opens, for the
// first request and for each redirect or reconnect, is refused when its address is private, so a name that
// resolves anew or a redirect to the local network never gets a single byte sent.
#include <curl/curl.h>

#include <string>

namespace velmora::media {

class ConnectGuard {
public:
    ConnectGuard() = default;
    ~ConnectGuard();
    ConnectGuard(const ConnectGuard&) = delete;
    ConnectGuard& operator=(const ConnectGuard&) = delete;

    // Guards the transfer of `url` on `curl` (only http and https, redirects included). The guard must
    // outlive the transfer.
    void apply(CURL* curl, const std::string& url);
    // True when a connection was refused; the address it would have reached.
    bool refused() const { return !refused_address_.empty(); }
    const std::string& refused_address() const { return refused_address_; }

private:
    static curl_socket_t open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);

    std::string refused_address_;
    curl_slist* pinned_ = nullptr;  // the test resolver's answer for the URL's host
};

}  // namespace velmora::media
