/*
 * Forwards the channel file operations to a TeamTalkClient through a pointer that can be cut at
 * run time. Each forwarded call takes the mutex shared and checks the pointer first, so calls may
 * overlap one another, while `detach` takes it exclusively to clear the pointer. The login name
 * and the server come from the settings alone and still answer after that.
 */
#include "downloads/channel_file_session.h"

#include "teamtalk/teamtalk_client.h"
#include "util/text.h"

namespace velmora::downloads {

namespace {
constexpr const char* SESSION_GONE_TEXT = "A sessão do TeamTalk foi encerrada.";
}

TeamTalkChannelFiles::TeamTalkChannelFiles(teamtalk::TeamTalkClient& client, config::ConfigSection settings)
    : client_(&client), settings_(std::move(settings)) {}

// The exclusive lock is granted only once no call holds the shared one, so on return no thread is
// still inside the client.
void TeamTalkChannelFiles::detach() {
    std::unique_lock lock(mutex_);
    client_ = nullptr;
}

std::string TeamTalkChannelFiles::login_name() const { return settings_.text("username"); }

ServerAddress TeamTalkChannelFiles::server() const {
    const long long port = settings_.integer("tcp_port", 0);
    // " Example.ORG " and "example.org" give equal addresses. A missing port and 70000 both become
    // 0.
    return {util::to_lower_ascii(util::trim(settings_.text("host"))),
            port > 0 && port <= 65535 ? static_cast<int>(port) : 0};
}

int TeamTalkChannelFiles::current_channel_id() {
    std::shared_lock lock(mutex_);
    return client_ ? client_->current_channel_id() : 0;
}

std::optional<teamtalk::TeamTalkChannelInfo> TeamTalkChannelFiles::channel_info(int channel_id) {
    std::shared_lock lock(mutex_);
    if (!client_) return std::nullopt;
    return client_->channel_info(channel_id);
}

std::optional<std::vector<teamtalk::TeamTalkRemoteFile>> TeamTalkChannelFiles::list_files(int channel_id) {
    std::shared_lock lock(mutex_);
    if (!client_) return std::nullopt;
    return client_->try_list_channel_files(channel_id);
}

teamtalk::TeamTalkUploadTicket TeamTalkChannelFiles::upload_file(const std::string& local_path, int channel_id) {
    std::shared_lock lock(mutex_);
    if (!client_) throw teamtalk::TeamTalkError(SESSION_GONE_TEXT);
    return client_->upload_file(local_path, channel_id);
}

teamtalk::TeamTalkRemoteFile TeamTalkChannelFiles::wait_uploaded_file(const teamtalk::TeamTalkUploadTicket& upload,
                                                                      const std::string& file_name) {
    // The lock stays held for the whole wait, so a `detach` meanwhile blocks until it ends.
    std::shared_lock lock(mutex_);
    if (!client_) throw teamtalk::TeamTalkError(SESSION_GONE_TEXT);
    return client_->wait_uploaded_file(upload, file_name);
}

int TeamTalkChannelFiles::delete_file(int channel_id, int file_id) {
    std::shared_lock lock(mutex_);
    return client_ ? client_->delete_file(channel_id, file_id) : 0;
}

}  // namespace velmora::downloads
