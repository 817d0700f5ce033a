/*
 * Stands in for the SDK client instance so that tests can run without a server or the vendor's
 * library. A test sets expectations and actions on the mock, then passes it to code that takes a
 * `teamtalk::sdk::Instance`. A call with no action set returns gMock's default: false, 0 or an
 * empty optional.
 */
#pragma once

#include <gmock/gmock.h>

#include "teamtalk/sdk/sdk.h"

namespace velmora::testing {

// Each entry is marked `override`, so a signature changed in `Instance` breaks the build here
// instead of leaving a mock that is never called.
class MockInstance : public teamtalk::sdk::Instance {
public:
    using Message = teamtalk::sdk::Message;
    MOCK_METHOD(bool, connect, (const std::string&, int, int, int, int, bool), (override));
    MOCK_METHOD(bool, disconnect, (), (override));
    MOCK_METHOD(bool, close, (), (override));
    MOCK_METHOD(std::optional<Message>, get_message, (int), (override));
    MOCK_METHOD(int, do_login, (const std::string&, const std::string&, const std::string&, const std::string&),
                (override));
    MOCK_METHOD(int, do_change_status, (int, const std::string&), (override));
    MOCK_METHOD(int, do_change_nickname, (const std::string&), (override));
    MOCK_METHOD(int, do_join_channel_by_id, (int, const std::string&), (override));
    MOCK_METHOD(int, do_text_message, (const teamtalk::sdk::TextMessage&), (override));
    MOCK_METHOD(int, do_send_file, (int, const std::string&), (override));
    MOCK_METHOD(int, do_delete_file, (int, int), (override));
    MOCK_METHOD(int, my_user_id, (), (override));
    MOCK_METHOD(int, my_channel_id, (), (override));
    MOCK_METHOD(int, channel_id_from_path, (const std::string&), (override));
    MOCK_METHOD(std::optional<std::string>, channel_path, (int), (override));
    MOCK_METHOD(std::optional<teamtalk::sdk::User>, user, (int), (override));
    MOCK_METHOD(std::optional<teamtalk::sdk::Channel>, channel, (int), (override));
    MOCK_METHOD(std::optional<std::vector<teamtalk::sdk::Channel>>, server_channels, (), (override));
    MOCK_METHOD(std::optional<teamtalk::sdk::ServerProperties>, server_properties, (), (override));
    MOCK_METHOD(std::optional<std::vector<teamtalk::sdk::RemoteFile>>, channel_files, (int), (override));
    // gMock records just the pointer. A test that checks the samples after the call must copy them
    // inside an action, while the block is still alive.
    MOCK_METHOD(bool, insert_audio_block, (const teamtalk::sdk::AudioBlock*), (override));
    MOCK_METHOD(bool, enable_voice_transmission, (bool), (override));
    MOCK_METHOD(bool, init_sound_output_device, (int), (override));
    MOCK_METHOD(bool, close_sound_output_device, (), (override));
};

}  // namespace velmora::testing
