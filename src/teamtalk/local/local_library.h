#pragma once

// The stand-in for the vendor's client library: `sdk::Library` and `sdk::Instance` over the in-process
// servers of local_server.h. An instance reaches the server registered under the host and TCP port given to
// `connect`; an unknown address behaves as an unreachable server (CON_FAILED).
//
// Like the real library, every text handed in is cut to the room of its field (511 bytes, on a character
// boundary), instances are safe to use from several threads (events, commands and audio may overlap), and
// command ids are 16-bit per instance: 1, 2, … 65535, then 1 again. While an instance waits for its events
// it also lets its server push the voice-off events that fall due (see LocalServer).

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "teamtalk/local/event_queue.h"
#include "teamtalk/local/local_server.h"
#include "teamtalk/sdk/sdk.h"

namespace velmora::teamtalk::local {

class LocalLibrary final : public sdk::Library {
public:
    explicit LocalLibrary(std::string version = "5.23.0.5202-local");
    std::string version() override;
    std::unique_ptr<sdk::Instance> create_instance() override;
    bool has_sound_output() override { return true; }
    // Instances created afterwards hand out this id first (1 by default), so tests reach the wrap quickly.
    void set_first_command_id(int id);
    // Local runs: instances created afterwards reach `server` whatever address they are given.
    void route_every_address_to(std::shared_ptr<LocalServer> server);

private:
    std::string version_;
    std::atomic<int> first_command_id_{1};
    mutable std::mutex route_mutex_;  // guards every_address_
    std::shared_ptr<LocalServer> every_address_;
};

class LocalInstance final : public sdk::Instance {
public:
    // `every_address`: the server every `connect` reaches; null for the one registered at the address.
    explicit LocalInstance(int first_command_id = 1, std::shared_ptr<LocalServer> every_address = nullptr);
    ~LocalInstance() override;

    bool connect(const std::string& host, int tcp_port, int udp_port, int local_tcp_port, int local_udp_port,
                 bool encrypted) override;
    bool disconnect() override;
    bool close() override;
    std::optional<sdk::Message> get_message(int wait_ms) override;

    int do_login(const std::string& nickname, const std::string& username, const std::string& password,
                 const std::string& client_name) override;
    int do_change_status(int status_mode, const std::string& status_message) override;
    int do_change_nickname(const std::string& nickname) override;
    int do_join_channel_by_id(int channel_id, const std::string& password) override;
    int do_text_message(const sdk::TextMessage& message) override;
    int do_send_file(int channel_id, const std::string& local_path) override;
    int do_delete_file(int channel_id, int file_id) override;

    int my_user_id() override;
    int my_channel_id() override;
    int channel_id_from_path(const std::string& path) override;
    std::optional<std::string> channel_path(int channel_id) override;
    std::optional<sdk::User> user(int user_id) override;
    std::optional<sdk::Channel> channel(int channel_id) override;
    std::optional<std::vector<sdk::Channel>> server_channels() override;
    std::optional<sdk::ServerProperties> server_properties() override;
    std::optional<std::vector<sdk::RemoteFile>> channel_files(int channel_id) override;

    bool insert_audio_block(const sdk::AudioBlock* block) override;
    bool enable_voice_transmission(bool enable) override;
    // Only the virtual device exists (a machine without sound hardware); a second initialisation, or a close
    // without one, answers false.
    bool init_sound_output_device(int device_id) override;
    bool close_sound_output_device() override;

private:
    enum class State { idle, connected, failed, closed };
    struct Link {
        std::shared_ptr<LocalServer> server;
        std::shared_ptr<LocalServer::Connection> connection;
    };

    // The live link, or nothing (the instance is idle, failed, closed, or its connection was dropped).
    std::optional<Link> live_link();
    // The next command id when a live link exists; the id is spent only then.
    std::optional<std::pair<Link, int>> begin_command();

    const std::shared_ptr<LocalServer> every_address_;
    std::shared_ptr<EventQueue> events_ = std::make_shared<EventQueue>();
    std::mutex mutex_;  // guards everything below
    State state_ = State::idle;
    Link link_;
    int last_command_id_ = 0;
    bool sound_output_ = false;  // kept across connections, as the library's sound devices are
};

}  // namespace velmora::teamtalk::local
