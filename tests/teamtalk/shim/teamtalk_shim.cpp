// A stand-in for the vendor's libTeamTalk5.so, for tests only.
//
// It exports the vendor's C functions with the record layouts we measured (written here as C structs whose
// offsets are checked at compile time) and forwards every call to the in-process local server
// (teamtalk/local). The test suite loads it through the real adapter — dlopen, binding file, size check,
// record decoding — exactly as it would load the vendor library.
//
// Shared state: the shim carries no server of its own. The test executable is linked with exported
// symbols and defines the C entry point `velmora_local_teamtalk_library` (tests/support/local_teamtalk_entry.cpp),
// which answers its process-wide `LocalLibrary`; the shim finds it with dlsym(RTLD_DEFAULT) on first use.
// So servers that a test starts (`LocalServer::start`, or a test driver's `start`) are the very ones the shim's
// clients reach.
//
// Built three times: as is; with VELMORA_SHIM_WRONG_SIZE, which answers a wrong TT_DBG_SIZEOF for User (and
// another version text) so that tests can see the adapter refuse it; and with VELMORA_SHIM_NO_SOUND, which
// lacks the sound output functions, as a library the adapter must still load.

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "teamtalk/sdk/sdk.h"

namespace {

namespace sdk = velmora::teamtalk::sdk;

// Counts bytes, terminator included, so a field holds at most 511 bytes of text. The offsets
// asserted below, the cut in put and the read bound in get all depend on this value.
constexpr std::size_t TT_STRLEN = 512;
using TTCHAR = char;
using TTBOOL = std::int32_t;
using INT32 = std::int32_t;
using INT64 = std::int64_t;

// A gap is sized as the offset where it ends minus the offset where it begins: uUserType ends at
// 524 and nChannelID starts at 1040, hence 1040 - 524. Write a new field into a gap by splitting
// that gap, so that the later offsets stay put.
struct ShimUser {
    INT32 nUserID;
    TTCHAR szUsername[TT_STRLEN];
    std::uint8_t reserved1[4];
    std::uint32_t uUserType;
    std::uint8_t reserved2[1040 - 524];
    INT32 nChannelID;
    std::uint8_t reserved3[8];
    TTCHAR szNickname[TT_STRLEN];
    INT32 nStatusMode;
    TTCHAR szStatusMsg[TT_STRLEN];
    std::uint32_t uUserState;
    std::uint8_t reserved4[3176 - 2084];
};
// The reader of these records goes by byte offset, not by this struct, so a shifted field would
// show up as wrong data at run time. The assertion turns that into a build error.
static_assert(offsetof(ShimUser, szUsername) == 4 && offsetof(ShimUser, uUserType) == 520 &&
              offsetof(ShimUser, nChannelID) == 1040 && offsetof(ShimUser, szNickname) == 1052 &&
              offsetof(ShimUser, szStatusMsg) == 1568 && offsetof(ShimUser, uUserState) == 2080 &&
              sizeof(ShimUser) == 3176);

// nDiskQuota needs 8-byte alignment. bPassword ends at 1548 and the 12 reserved bytes bring it to
// 1560, a multiple of 8, so the compiler inserts no padding of its own.
struct ShimChannel {
    INT32 nParentID;
    INT32 nChannelID;
    TTCHAR szName[TT_STRLEN];
    std::uint8_t reserved1[1544 - 520];
    TTBOOL bPassword;
    std::uint8_t reserved2[12];
    INT64 nDiskQuota;
    std::uint8_t reserved3[3240 - 1568];
};
static_assert(offsetof(ShimChannel, szName) == 8 && offsetof(ShimChannel, bPassword) == 1544 &&
              offsetof(ShimChannel, nDiskQuota) == 1560 && sizeof(ShimChannel) == 3240);

// Travels both ways: TT_GetMessage fills it for the caller, and TT_DoTextMessage reads one that
// the caller filled. A change to a field has to be made in both places.
struct ShimTextMessage {
    INT32 nMsgType;
    INT32 nFromUserID;
    TTCHAR szFromUsername[TT_STRLEN];
    INT32 nToUserID;
    INT32 nChannelID;
    TTCHAR szMessage[TT_STRLEN];
    TTBOOL bMore;
};
static_assert(offsetof(ShimTextMessage, nToUserID) == 520 && offsetof(ShimTextMessage, nChannelID) == 524 &&
              offsetof(ShimTextMessage, szMessage) == 528 && offsetof(ShimTextMessage, bMore) == 1040 &&
              sizeof(ShimTextMessage) == 1044);

// The two ids and the name take 520 bytes, already a multiple of 8, so nFileSize follows without
// padding.
struct ShimRemoteFile {
    INT32 nChannelID;
    INT32 nFileID;
    TTCHAR szFileName[TT_STRLEN];
    INT64 nFileSize;
    TTCHAR szUsername[TT_STRLEN];
    TTCHAR szUploadTime[TT_STRLEN];
};
static_assert(offsetof(ShimRemoteFile, nFileSize) == 520 && offsetof(ShimRemoteFile, szUsername) == 528 &&
              offsetof(ShimRemoteFile, szUploadTime) == 1040 && sizeof(ShimRemoteFile) == 1552);

// The three leading integers end at 12, and the pointer's alignment moves lpRawAudio to 16; the
// tail is padded from 36 to 40. These offsets hold only where pointers are 8 bytes wide, so the
// assertion stops a 32-bit build.
struct ShimAudioBlock {
    INT32 nStreamID;
    INT32 nSampleRate;
    INT32 nChannels;
    const void* lpRawAudio;
    INT32 nSamples;
    std::uint32_t uSampleIndex;
    std::uint32_t uStreamTypes;
};
static_assert(offsetof(ShimAudioBlock, lpRawAudio) == 16 && offsetof(ShimAudioBlock, nSamples) == 24 &&
              offsetof(ShimAudioBlock, uSampleIndex) == 28 && offsetof(ShimAudioBlock, uStreamTypes) == 32 &&
              sizeof(ShimAudioBlock) == 40);

struct ShimServerProperties {
    TTCHAR szServerName[TT_STRLEN];
    std::uint8_t reserved[3128 - 512];
};
static_assert(sizeof(ShimServerProperties) == 3128);

struct ShimClientErrorMsg {
    INT32 nErrorNo;
    TTCHAR szErrorMsg[TT_STRLEN];
};
static_assert(sizeof(ShimClientErrorMsg) == 516);

// ttType says which union member is filled. The four header integers take 16 bytes, which suits
// the 8-byte alignment of the union, and the largest member, the channel at 3240 bytes, gives the
// total of 3256. bActive has no type number of its own: it goes with the cmd_processing event.
struct ShimMessage {
    INT32 nClientEvent;
    INT32 nSource;
    INT32 ttType;
    std::uint32_t reserved;
    union {
        ShimUser user;
        ShimChannel channel;
        ShimTextMessage textmessage;
        ShimRemoteFile remotefile;
        ShimClientErrorMsg clienterrormsg;
        TTBOOL bActive;
    };
};
static_assert(offsetof(ShimMessage, user) == 16 && sizeof(ShimMessage) == 3256);

// The same numbers serve as the argument of TT_DBG_SIZEOF and as ttType in a message. They have
// gaps, so give each one explicitly.
enum TypeNumber : INT32 {
    TYPE_CHANNEL = 5,
    TYPE_REMOTEFILE = 7,
    TYPE_SERVERPROPERTIES = 10,
    TYPE_TEXTMESSAGE = 14,
    TYPE_TTMESSAGE = 16,
    TYPE_USER = 17,
    TYPE_AUDIOBLOCK = 25,
    TYPE_CLIENTERRORMSG = 28,
};

#ifdef VELMORA_SHIM_WRONG_SIZE
constexpr const char* SHIM_VERSION = "5.99.1.9999-shim-incompativel";
// Added only to the size reported for a user: 3176 + 8 = 3184. The record itself, and the message
// that contains it, keep their real size.
constexpr INT32 USER_SIZE_SKEW = 8;
#else
constexpr const char* SHIM_VERSION = "5.23.0.5202-shim";
constexpr INT32 USER_SIZE_SKEW = 0;
#endif

sdk::Library* local_library() {
    using Entry = sdk::Library* (*)();
    // The initializer runs once, even when several threads arrive together, and its result is kept
    // for the life of the process. That includes a null: if the symbol is not found the first
    // time, later calls do not look again.
    static sdk::Library* library = [] {
        void* symbol = dlsym(RTLD_DEFAULT, "velmora_local_teamtalk_library");
        if (!symbol) return static_cast<sdk::Library*>(nullptr);
        Entry entry = nullptr;
        // dlsym answers an object pointer, and C++ does not guarantee a cast from that to a
        // function pointer. Copying the bits avoids the cast.
        std::memcpy(&entry, &symbol, sizeof entry);
        return entry();
    }();
    return library;
}

// The box behind the opaque handle. TT_InitTeamTalkPoll allocates it and TT_CloseTeamTalk deletes
// it; in between, the caller holds the only pointer to it.
struct ShimInstance {
    std::unique_ptr<sdk::Instance> instance;
};

// The handle must come from TT_InitTeamTalkPoll and not have been closed yet, since the cast
// cannot check either.
sdk::Instance& of(void* handle) { return *static_cast<ShimInstance*>(handle)->instance; }

// Copies at most 511 bytes, never splitting a UTF-8 character, as the real library fills its fields.
void put(TTCHAR (&field)[TT_STRLEN], const std::string& text) {
    // If the text is longer than the field, the loop steps back while the first byte left out is a
    // UTF-8 continuation byte. With a two-byte "é" at bytes 510 and 511, length starts at 511,
    // finds the second half there and drops to 510, so both halves are left out. A text that fits
    // skips the loop.
    std::size_t length = std::min(text.size(), TT_STRLEN - 1);
    while (length > 0 && length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    std::memcpy(field, text.data(), length);
    // Bytes after the terminator keep whatever they held, which is why callers clear a whole
    // record before filling it.
    field[length] = '\0';
}

// Reads at most TT_STRLEN bytes, so a field with no terminator is not read past its end. Null
// becomes an empty string, and a longer argument is cut to its first 512 bytes.
std::string get(const TTCHAR* text) { return text ? std::string(text, strnlen(text, TT_STRLEN)) : std::string(); }

// Leaves nStatusMode, szStatusMsg and the reserved bytes alone. They read as zero and empty
// because TT_GetMessage and TT_GetUser clear the record first.
void fill(ShimUser& out, const sdk::User& user) {
    out.nUserID = user.id;
    put(out.szUsername, user.username);
    out.uUserType = user.user_type;
    out.nChannelID = user.channel_id;
    put(out.szNickname, user.nickname);
    out.uUserState = user.state;
}

void fill(ShimChannel& out, const sdk::Channel& channel) {
    out.nParentID = channel.parent_id;
    out.nChannelID = channel.channel_id;
    put(out.szName, channel.name);
    out.bPassword = channel.has_password ? 1 : 0;
    out.nDiskQuota = channel.disk_quota;
}

// TT_DoTextMessage holds the reverse of this mapping; keep the two in step.
void fill(ShimTextMessage& out, const sdk::TextMessage& message) {
    out.nMsgType = static_cast<INT32>(message.type);
    out.nFromUserID = message.from_user_id;
    put(out.szFromUsername, message.from_username);
    out.nToUserID = message.to_user_id;
    out.nChannelID = message.channel_id;
    put(out.szMessage, message.message);
    out.bMore = message.more ? 1 : 0;
}

void fill(ShimRemoteFile& out, const sdk::RemoteFile& file) {
    out.nChannelID = file.channel_id;
    out.nFileID = file.file_id;
    put(out.szFileName, file.file_name);
    out.nFileSize = file.file_size;
    put(out.szUsername, file.username);
    put(out.szUploadTime, file.upload_time);
}

}  // namespace

// C linkage keeps the plain function name, so that a lookup by name finds it, and default
// visibility exports it even when the build hides symbols by default.
#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

SHIM_EXPORT const TTCHAR* TT_GetVersion() { return SHIM_VERSION; }

// Answers the size of each record as compiled here, and -1 for a number that has no record.
SHIM_EXPORT INT32 TT_DBG_SIZEOF(INT32 type) {
    switch (type) {
        case TYPE_CHANNEL: return sizeof(ShimChannel);
        case TYPE_REMOTEFILE: return sizeof(ShimRemoteFile);
        case TYPE_SERVERPROPERTIES: return sizeof(ShimServerProperties);
        case TYPE_TEXTMESSAGE: return sizeof(ShimTextMessage);
        case TYPE_TTMESSAGE: return sizeof(ShimMessage);
        case TYPE_USER: return static_cast<INT32>(sizeof(ShimUser)) + USER_SIZE_SKEW;
        case TYPE_AUDIOBLOCK: return sizeof(ShimAudioBlock);
        case TYPE_CLIENTERRORMSG: return sizeof(ShimClientErrorMsg);
        default: return -1;
    }
}

// Answers null when the test executable does not offer the entry point. Otherwise each call makes
// a separate instance, which the caller must give back through TT_CloseTeamTalk.
SHIM_EXPORT void* TT_InitTeamTalkPoll() {
    sdk::Library* library = local_library();
    if (!library) return nullptr;
    return new ShimInstance{library->create_instance()};
}

SHIM_EXPORT TTBOOL TT_CloseTeamTalk(void* handle) {
    if (!handle) return 0;
    // The instance is closed while it still exists, and only then is the box freed. The handle
    // dangles afterwards and must not be used again, not even for a second close.
    of(handle).close();
    delete static_cast<ShimInstance*>(handle);
    return 1;
}

SHIM_EXPORT TTBOOL TT_Connect(void* handle, const TTCHAR* host, INT32 tcp_port, INT32 udp_port, INT32 local_tcp,
                              INT32 local_udp, TTBOOL encrypted) {
    return of(handle).connect(get(host), tcp_port, udp_port, local_tcp, local_udp, encrypted != 0) ? 1 : 0;
}

SHIM_EXPORT TTBOOL TT_Disconnect(void* handle) { return of(handle).disconnect() ? 1 : 0; }

SHIM_EXPORT TTBOOL TT_GetMessage(void* handle, ShimMessage* out, const INT32* wait_ms) {
    // A null wait_ms is passed on as -1. When no message comes, the function answers 0 and leaves
    // the caller's record untouched.
    auto message = of(handle).get_message(wait_ms ? *wait_ms : -1);
    if (!message) return 0;
    // Clears the whole union, not just the member about to be filled, so nothing from an earlier,
    // larger record shows through and fields that fill skips read as zero.
    std::memset(static_cast<void*>(out), 0, sizeof *out);
    out->nClientEvent = static_cast<INT32>(message->event);
    out->nSource = message->source;
    // bActive shares its bytes with the start of every other union member, so it is written for
    // this event only.
    if (message->event == sdk::ClientEvent::cmd_processing) out->bActive = message->active ? 1 : 0;
    // The payload's type, not the event number, picks the record. A message whose payload is none
    // of the types tested here goes out with ttType 0 and only its header, plus bActive where that
    // applies.
    if (const auto* user = std::get_if<sdk::User>(&message->payload)) {
        out->ttType = TYPE_USER;
        fill(out->user, *user);
    } else if (const auto* channel = std::get_if<sdk::Channel>(&message->payload)) {
        out->ttType = TYPE_CHANNEL;
        fill(out->channel, *channel);
    } else if (const auto* text = std::get_if<sdk::TextMessage>(&message->payload)) {
        out->ttType = TYPE_TEXTMESSAGE;
        fill(out->textmessage, *text);
    } else if (const auto* file = std::get_if<sdk::RemoteFile>(&message->payload)) {
        out->ttType = TYPE_REMOTEFILE;
        fill(out->remotefile, *file);
    } else if (const auto* error = std::get_if<sdk::ClientErrorMsg>(&message->payload)) {
        out->ttType = TYPE_CLIENTERRORMSG;
        out->clienterrormsg.nErrorNo = error->error_no;
        put(out->clienterrormsg.szErrorMsg, error->message);
    }
    return 1;
}

SHIM_EXPORT INT32 TT_DoLoginEx(void* handle, const TTCHAR* nickname, const TTCHAR* username, const TTCHAR* password,
                               const TTCHAR* client_name) {
    return of(handle).do_login(get(nickname), get(username), get(password), get(client_name));
}

SHIM_EXPORT INT32 TT_DoChangeStatus(void* handle, INT32 mode, const TTCHAR* text) {
    return of(handle).do_change_status(mode, get(text));
}

SHIM_EXPORT INT32 TT_DoChangeNickname(void* handle, const TTCHAR* nickname) {
    return of(handle).do_change_nickname(get(nickname));
}

SHIM_EXPORT INT32 TT_DoJoinChannelByID(void* handle, INT32 channel_id, const TTCHAR* password) {
    return of(handle).do_join_channel_by_id(channel_id, get(password));
}

SHIM_EXPORT INT32 TT_DoTextMessage(void* handle, const ShimTextMessage* message) {
    // A null record is answered with -1 here, before the instance is reached.
    if (!message) return -1;
    sdk::TextMessage text;
    text.type = static_cast<sdk::TextMsgType>(message->nMsgType);
    text.from_user_id = message->nFromUserID;
    text.from_username = get(message->szFromUsername);
    text.to_user_id = message->nToUserID;
    text.channel_id = message->nChannelID;
    text.message = get(message->szMessage);
    text.more = message->bMore != 0;
    return of(handle).do_text_message(text);
}

SHIM_EXPORT INT32 TT_DoSendFile(void* handle, INT32 channel_id, const TTCHAR* path) {
    return of(handle).do_send_file(channel_id, get(path));
}

SHIM_EXPORT INT32 TT_DoDeleteFile(void* handle, INT32 channel_id, INT32 file_id) {
    return of(handle).do_delete_file(channel_id, file_id);
}

SHIM_EXPORT INT32 TT_GetMyUserID(void* handle) { return of(handle).my_user_id(); }
SHIM_EXPORT INT32 TT_GetMyChannelID(void* handle) { return of(handle).my_channel_id(); }

SHIM_EXPORT INT32 TT_GetChannelIDFromPath(void* handle, const TTCHAR* path) {
    return of(handle).channel_id_from_path(get(path));
}

// The caller passes room for TT_STRLEN characters.
SHIM_EXPORT TTBOOL TT_GetChannelPath(void* handle, INT32 channel_id, TTCHAR* out) {
    auto path = of(handle).channel_path(channel_id);
    if (!path || !out) return 0;
    // put needs a real array of TT_STRLEN, while out is a bare pointer. Going through a local
    // field gives the path the same cut at a whole character as any record text.
    TTCHAR field[TT_STRLEN];
    put(field, *path);
    // Copies the text and its terminator only: for "/a/" that is 4 bytes, and the rest of the
    // caller's buffer stays as it was.
    std::memcpy(out, field, strnlen(field, TT_STRLEN) + 1);
    return 1;
}

SHIM_EXPORT TTBOOL TT_GetUser(void* handle, INT32 user_id, ShimUser* out) {
    auto user = of(handle).user(user_id);
    if (!user || !out) return 0;
    std::memset(static_cast<void*>(out), 0, sizeof *out);
    fill(*out, *user);
    return 1;
}

SHIM_EXPORT TTBOOL TT_GetChannel(void* handle, INT32 channel_id, ShimChannel* out) {
    auto channel = of(handle).channel(channel_id);
    if (!channel || !out) return 0;
    std::memset(static_cast<void*>(out), 0, sizeof *out);
    fill(*out, *channel);
    return 1;
}

// Works in two steps: with a null out it only reports how many channels there are; with an array,
// count gives its room on entry and the number written on return. Each call takes the list afresh,
// so a caller should trust the second count, not the first.
SHIM_EXPORT TTBOOL TT_GetServerChannels(void* handle, ShimChannel* out, INT32* count) {
    auto channels = of(handle).server_channels();
    if (!channels || !count) return 0;
    if (!out) {
        *count = static_cast<INT32>(channels->size());
        return 1;
    }
    // A negative room is raised to 0 before the cast, because -1 as an unsigned size would be huge
    // and min would then choose the full list. With 5 channels and room for 3, the first 3 are
    // written and count stays 3.
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(std::max(*count, 0)), channels->size());
    for (std::size_t i = 0; i < n; ++i) {
        std::memset(static_cast<void*>(&out[i]), 0, sizeof out[i]);
        fill(out[i], (*channels)[i]);
    }
    *count = static_cast<INT32>(n);
    return 1;
}

SHIM_EXPORT TTBOOL TT_GetServerProperties(void* handle, ShimServerProperties* out) {
    auto properties = of(handle).server_properties();
    if (!properties || !out) return 0;
    std::memset(static_cast<void*>(out), 0, sizeof *out);
    put(out->szServerName, properties->server_name);
    return 1;
}

// Follows the same two-step protocol as TT_GetServerChannels, for the files of one channel.
SHIM_EXPORT TTBOOL TT_GetChannelFiles(void* handle, INT32 channel_id, ShimRemoteFile* out, INT32* count) {
    auto files = of(handle).channel_files(channel_id);
    if (!files || !count) return 0;
    if (!out) {
        *count = static_cast<INT32>(files->size());
        return 1;
    }
    // Clamped as for channels: room of 0 or less writes nothing, sets count to 0 and still answers
    // 1.
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(std::max(*count, 0)), files->size());
    for (std::size_t i = 0; i < n; ++i) {
        std::memset(static_cast<void*>(&out[i]), 0, sizeof out[i]);
        fill(out[i], (*files)[i]);
    }
    *count = static_cast<INT32>(n);
    return 1;
}

SHIM_EXPORT TTBOOL TT_InsertAudioBlock(void* handle, const ShimAudioBlock* block) {
    // A null block is handed on as null, not refused as a null text message is, so the instance
    // decides what it means.
    if (!block) return of(handle).insert_audio_block(nullptr) ? 1 : 0;
    // Copies only the description of the block. lpRawAudio still points at the caller's samples,
    // which must stay valid during the call. The values are matched by position, so their order
    // has to follow the fields of sdk::AudioBlock.
    sdk::AudioBlock copy{block->nStreamID, block->nSampleRate, block->nChannels, block->lpRawAudio,
                         block->nSamples,  block->uSampleIndex, block->uStreamTypes};
    return of(handle).insert_audio_block(&copy) ? 1 : 0;
}

SHIM_EXPORT TTBOOL TT_EnableVoiceTransmission(void* handle, TTBOOL enable) {
    return of(handle).enable_voice_transmission(enable != 0) ? 1 : 0;
}

#ifndef VELMORA_SHIM_NO_SOUND
// This function and the closing one are left out together, so in a build without sound a lookup of
// either name finds nothing, whereas a stub would be found and would merely fail.
SHIM_EXPORT TTBOOL TT_InitSoundOutputDevice(void* handle, INT32 device_id) {
    return of(handle).init_sound_output_device(device_id) ? 1 : 0;
}

SHIM_EXPORT TTBOOL TT_CloseSoundOutputDevice(void* handle) { return of(handle).close_sound_output_device() ? 1 : 0; }
#endif
