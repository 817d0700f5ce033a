/*
 * Loads the TeamTalk client library at run time and adapts its C functions to the Library and
 * Instance interfaces. open_vendor_library checks the binding against this program, opens the
 * module, resolves its functions and compares record sizes before it hands out a VendorLibrary.
 * That object creates instances, whose calls pass through with_handle, which keeps a handle open
 * while the library works on it; Text, RecordBuffer and the codec translate arguments and results.
 * Open handles are also listed process-wide, so close_open_instances can close them at exit while
 * other threads still own the instance objects.
 */
#include "teamtalk/sdk/vendor_library.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "logging/logger.h"
#include "teamtalk/sdk/record_codec.h"
#include "util/text.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace velmora::teamtalk::sdk {

namespace {

// Our declarations of the vendor's C API (from the measured facts: sizes of TTBOOL, INT32 and TTCHAR).
#ifdef _WIN32
using TTCHAR = wchar_t;
#else
using TTCHAR = char;
#endif
using TTBOOL = std::int32_t;
using INT32 = std::int32_t;
using Handle = void*;

// Entry points looked up by name in the loaded module. Once resolve_all has returned, the pointers
// it requires are set and can be called without a test; the two for the sound output device may be
// null and are tested before use. A signature here must match the vendor's exactly, since the
// lookup by name cannot check it.
struct Functions {
    const TTCHAR* (*get_version)() = nullptr;
    Handle (*init_poll)() = nullptr;
    TTBOOL (*close)(Handle) = nullptr;
    TTBOOL (*connect)(Handle, const TTCHAR*, INT32, INT32, INT32, INT32, TTBOOL) = nullptr;
    TTBOOL (*disconnect)(Handle) = nullptr;
    TTBOOL (*get_message)(Handle, void*, const INT32*) = nullptr;
    INT32 (*do_login_ex)(Handle, const TTCHAR*, const TTCHAR*, const TTCHAR*, const TTCHAR*) = nullptr;
    INT32 (*do_change_status)(Handle, INT32, const TTCHAR*) = nullptr;
    INT32 (*do_change_nickname)(Handle, const TTCHAR*) = nullptr;
    INT32 (*do_join_channel_by_id)(Handle, INT32, const TTCHAR*) = nullptr;
    INT32 (*do_text_message)(Handle, const void*) = nullptr;
    INT32 (*do_send_file)(Handle, INT32, const TTCHAR*) = nullptr;
    INT32 (*do_delete_file)(Handle, INT32, INT32) = nullptr;
    INT32 (*get_my_user_id)(Handle) = nullptr;
    INT32 (*get_my_channel_id)(Handle) = nullptr;
    INT32 (*get_channel_id_from_path)(Handle, const TTCHAR*) = nullptr;
    TTBOOL (*get_channel_path)(Handle, INT32, TTCHAR*) = nullptr;
    TTBOOL (*get_user)(Handle, INT32, void*) = nullptr;
    TTBOOL (*get_channel)(Handle, INT32, void*) = nullptr;
    TTBOOL (*get_server_channels)(Handle, void*, INT32*) = nullptr;
    TTBOOL (*get_server_properties)(Handle, void*) = nullptr;
    TTBOOL (*get_channel_files)(Handle, INT32, void*, INT32*) = nullptr;
    TTBOOL (*insert_audio_block)(Handle, const void*) = nullptr;
    TTBOOL (*enable_voice_transmission)(Handle, TTBOOL) = nullptr;
    // Answers the size the library itself gives a record type, which open_vendor_library compares
    // with the binding.
    INT32 (*dbg_sizeof)(INT32) = nullptr;
    // Optional: a library without them loads, and its instances hear no voice states. Their signatures come
    // from the public API documentation; not yet measured against the library itself.
    TTBOOL (*init_sound_output_device)(Handle, INT32) = nullptr;
    TTBOOL (*close_sound_output_device)(Handle) = nullptr;
};

// What instances share with their library: the functions and the codec. Kept alive by every instance.
struct Shared {
    Functions fn;
    RecordCodec codec;
    // Decoded once at load, so asking for the version later does not call into the library.
    std::string version;
};

// A text argument in the library's own character type, cut to a field's room.
class Text {
public:
    Text(const RecordCodec& codec, std::string_view utf8) {
        // string_length counts the terminator, so a field of 512 characters leaves room for 511.
        const std::size_t room = codec.binding().string_length - 1;
#ifdef _WIN32
        // The cut is made in UTF-16 units, after the conversion, because the room is counted in
        // them. With room for 511, a surrogate pair at units 511 and 512 is dropped whole and 510
        // units remain.
        const std::u16string units = utf8_to_utf16(utf8);
        const std::u16string_view cut = utf16_prefix(units, room);
        // wchar_t and char16_t have the same width on Windows but are distinct types, so the units
        // are copied one by one.
        value_.assign(cut.begin(), cut.end());
#else
        // The cut is the last step, so the result fits the room whatever length sanitising leaves.
        value_ = std::string(util::utf8_prefix(util::sanitize_utf8(utf8), room));
#endif
    }
    // The pointer belongs to this object. Callers write text(x).get() inside the call's argument
    // list, where the temporary lives until the whole expression ends; keeping the pointer beyond
    // that statement would leave it dangling.
    const TTCHAR* get() const { return value_.c_str(); }

private:
    std::basic_string<TTCHAR> value_;
};

// Copies a terminated string of the library into our UTF-8; a null pointer becomes an empty
// string. The result owns its bytes, so it does not depend on how long the library keeps its own
// text.
std::string from_native(const TTCHAR* text) {
    if (!text) return {};
#ifdef _WIN32
    std::u16string units;
    for (const wchar_t* p = text; *p; ++p) units += static_cast<char16_t>(*p);
    return utf16_to_utf8(units);
#else
    return util::sanitize_utf8(text);
#endif
}

// ----- loading -----

#ifdef _WIN32
std::string last_error_text() {
    wchar_t* buffer = nullptr;
    // Read before FormatMessageW, which can replace the thread's last error with its own.
    const DWORD code = GetLastError();
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in buffer, which
    // is why the address of the pointer is passed under a cast and why LocalFree must follow.
    // IGNORE_INSERTS leaves placeholders such as %1 as they are, since no arguments are supplied
    // for them.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // buffer stays null when the system has no text for the code; the message then carries the
    // number, for example "erro 126".
    std::string text = buffer ? from_native(buffer) : "erro " + std::to_string(code);
    if (buffer) LocalFree(buffer);
    // System messages end with a line break, which would otherwise split the exception text.
    return util::trim(text);
}

void* open_library(const std::filesystem::path& path) {
    // The library's own dependencies (codecs, runtime) lie beside it: its folder joins the search path for
    // the life of the process, and this load searches it with the default folders.
    AddDllDirectory(path.parent_path().wstring().c_str());
    // These search flags need a full path. load_sdk passes one that it has already resolved.
    HMODULE module = LoadLibraryExW(path.wstring().c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!module) {
        throw SdkLoadError("Não foi possível carregar a biblioteca do TeamTalk " + path_text(path) + ": " +
                           last_error_text());
    }
    return module;
}

void* find_symbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
#else
// RTLD_NOW binds the library's symbols at once, so an unresolved one fails here and becomes an
// SdkLoadError instead of ending the process at the first call that needs it.
void* open_library(const std::filesystem::path& path) {
    // Global symbols: the library's codec plug-ins resolve against it.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
        // dlerror clears its message when read, so it is called once and the result kept; it may
        // also be null.
        const char* why = dlerror();
        throw SdkLoadError("Não foi possível carregar a biblioteca do TeamTalk " + path_text(path) + ": " +
                           (why ? why : "erro desconhecido"));
    }
    return handle;
}

void* find_symbol(void* library, const char* name) { return dlsym(library, name); }
#endif

// Answers false (leaving `target` empty) when the library lacks the function.
template <typename Fn>
bool resolve_optional(void* library, const char* name, Fn& target) {
    void* symbol = find_symbol(library, name);
    if (!symbol) return false;
    // A direct cast from an object pointer to a function pointer is only conditionally supported
    // in C++, so the bytes of the address are copied instead. That requires both kinds of pointer
    // to have the same size.
    static_assert(sizeof(Fn) == sizeof(void*));
    std::memcpy(&target, &symbol, sizeof target);
    return true;
}

// Turns a missing required function into an error that names the file and the function, so an
// incompatible library is refused at load and no null pointer is left to be called in the middle
// of a session.
template <typename Fn>
void resolve(void* library, const std::filesystem::path& path, const char* name, Fn& target) {
    if (!resolve_optional(library, name, target)) {
        throw SdkLoadError("A biblioteca do TeamTalk " + path_text(path) + " não oferece a função " + name +
                           "; ela não é uma versão compatível do SDK.");
    }
}

// Looks up the functions in one pass and stops at the first required one that is missing. The
// pointer type comes from the member passed in, so a name paired with the wrong member compiles
// without complaint; a new function needs its member, its signature and its name kept in step.
Functions resolve_all(void* library, const std::filesystem::path& path) {
    Functions f;
    resolve(library, path, "TT_GetVersion", f.get_version);
    resolve(library, path, "TT_InitTeamTalkPoll", f.init_poll);
    resolve(library, path, "TT_CloseTeamTalk", f.close);
    resolve(library, path, "TT_Connect", f.connect);
    resolve(library, path, "TT_Disconnect", f.disconnect);
    resolve(library, path, "TT_GetMessage", f.get_message);
    resolve(library, path, "TT_DoLoginEx", f.do_login_ex);
    resolve(library, path, "TT_DoChangeStatus", f.do_change_status);
    resolve(library, path, "TT_DoChangeNickname", f.do_change_nickname);
    resolve(library, path, "TT_DoJoinChannelByID", f.do_join_channel_by_id);
    resolve(library, path, "TT_DoTextMessage", f.do_text_message);
    resolve(library, path, "TT_DoSendFile", f.do_send_file);
    resolve(library, path, "TT_DoDeleteFile", f.do_delete_file);
    resolve(library, path, "TT_GetMyUserID", f.get_my_user_id);
    resolve(library, path, "TT_GetMyChannelID", f.get_my_channel_id);
    resolve(library, path, "TT_GetChannelIDFromPath", f.get_channel_id_from_path);
    resolve(library, path, "TT_GetChannelPath", f.get_channel_path);
    resolve(library, path, "TT_GetUser", f.get_user);
    resolve(library, path, "TT_GetChannel", f.get_channel);
    resolve(library, path, "TT_GetServerChannels", f.get_server_channels);
    resolve(library, path, "TT_GetServerProperties", f.get_server_properties);
    resolve(library, path, "TT_GetChannelFiles", f.get_channel_files);
    resolve(library, path, "TT_InsertAudioBlock", f.insert_audio_block);
    resolve(library, path, "TT_EnableVoiceTransmission", f.enable_voice_transmission);
    resolve(library, path, "TT_DBG_SIZEOF", f.dbg_sizeof);
    // Both lookups run before the test below, so the pair is judged as a whole.
    const bool init = resolve_optional(library, "TT_InitSoundOutputDevice", f.init_sound_output_device);
    const bool close = resolve_optional(library, "TT_CloseSoundOutputDevice", f.close_sound_output_device);
    if (!init || !close) {
        // Both or neither: one without the other could open a device that is never closed.
        f.init_sound_output_device = nullptr;
        f.close_sound_output_device = nullptr;
    }
    return f;
}

// ----- instance -----

// One library handle, shared by its instance object and the process-wide list of open handles, so that
// the process can close every instance before it leaves even while a thread still holds one.
struct OpenHandle {
    OpenHandle(std::shared_ptr<const Shared> library, Handle library_handle)
        : shared(std::move(library)), handle(library_handle) {}

    // Keeps the function table and the codec alive as long as the handle's record, even if the
    // VendorLibrary that created it is gone.
    const std::shared_ptr<const Shared> shared;
    const Handle handle;
    // Every call holds it shared and finds `closed` false; closing holds it exclusive. So a close waits for
    // the calls in progress (the event wait included), and no call reaches a closed handle.
    std::shared_mutex mutex;
    bool closed = false;  // guarded by mutex

    // Closes the library's handle at most once. The first caller gets the library's answer; later
    // callers get false without reaching the library. Dropping the last pointer to an OpenHandle
    // does not close it, so its owner must call this.
    bool close() {
        std::unique_lock lock(mutex);
        if (closed) return false;
        // Set before the library is called, so a handle whose close reports failure is not used or
        // closed again.
        closed = true;
        return shared->fn.close(handle) != 0;
    }
};

// The handles an exit may still have to close. The entries are weak, so being listed does not keep
// a handle's record alive after its instance is destroyed.
struct OpenHandles {
    std::mutex mutex;  // guards handles
    std::vector<std::weak_ptr<OpenHandle>> handles;
};

OpenHandles& open_handles() {
    // Never destroyed: threads may still close instances while the process exits.
    static OpenHandles& instance = *new OpenHandles();
    return instance;
}

void remember(const std::shared_ptr<OpenHandle>& handle) {
    auto& open = open_handles();
    std::lock_guard lock(open.mutex);
    // Drops entries of destroyed instances on each addition, so a process that keeps reconnecting
    // does not grow the list without end.
    std::erase_if(open.handles, [](const auto& entry) { return entry.expired(); });
    open.handles.push_back(handle);
}

// Atomic because it is read without a lock, possibly while another thread loads a library.
std::atomic<bool> any_library_loaded{false};

class VendorInstance final : public Instance {
public:
    // Registers the member, not the parameter, which is empty after the move.
    explicit VendorInstance(std::shared_ptr<OpenHandle> open) : open_(std::move(open)) { remember(open_); }
    // Does nothing more if the instance was closed explicitly or by close_open_instances.
    // Otherwise it waits for calls in progress, as any close does.
    ~VendorInstance() override { close(); }

    bool connect(const std::string& host, int tcp_port, int udp_port, int local_tcp_port, int local_udp_port,
                 bool encrypted) override {
        return with_handle(false, [&](Handle h) {
            return fn().connect(h, text(host).get(), tcp_port, udp_port, local_tcp_port, local_udp_port,
                                encrypted ? 1 : 0) != 0;
        });
    }
    bool disconnect() override {
        return with_handle(false, [&](Handle h) { return fn().disconnect(h) != 0; });
    }
    bool close() override { return open_->close(); }
    // Gives nothing both when the wait runs out and when the handle is closed, so a caller cannot
    // tell the two apart from the answer. The lock is shared, so commands and audio from other
    // threads go on during the wait.
    std::optional<Message> get_message(int wait_ms) override {
        return with_handle(std::optional<Message>{}, [&](Handle h) -> std::optional<Message> {
            RecordBuffer record(codec().binding().message.size);
            // The library takes the wait by address, so it needs a variable of the library's own
            // integer type.
            const INT32 wait = wait_ms;
            if (fn().get_message(h, record.data(), &wait) == 0) return std::nullopt;
            return codec().decode_message(record.data());
        });
    }

    int do_login(const std::string& nickname, const std::string& username, const std::string& password,
                 const std::string& client_name) override {
        // -1 is the interface's answer for a command that was not sent, which is just what a
        // closed handle means; the other commands answer the same way.
        return with_handle(-1, [&](Handle h) {
            return fn().do_login_ex(h, text(nickname).get(), text(username).get(), text(password).get(),
                                    text(client_name).get());
        });
    }
    int do_change_status(int status_mode, const std::string& status_message) override {
        return with_handle(-1, [&](Handle h) { return fn().do_change_status(h, status_mode, text(status_message).get()); });
    }
    int do_change_nickname(const std::string& nickname) override {
        return with_handle(-1, [&](Handle h) { return fn().do_change_nickname(h, text(nickname).get()); });
    }
    int do_join_channel_by_id(int channel_id, const std::string& password) override {
        return with_handle(-1, [&](Handle h) { return fn().do_join_channel_by_id(h, channel_id, text(password).get()); });
    }
    int do_text_message(const TextMessage& message) override {
        return with_handle(-1, [&](Handle h) {
            // A fresh buffer for each message gives the codec the zeroed bytes it requires and
            // lets several threads send at once without sharing storage.
            RecordBuffer record(codec().binding().text_message.size);
            codec().encode_text_message(message, record.data());
            return fn().do_text_message(h, record.data());
        });
    }
    int do_send_file(int channel_id, const std::string& local_path) override {
        return with_handle(-1, [&](Handle h) { return fn().do_send_file(h, channel_id, text(local_path).get()); });
    }
    int do_delete_file(int channel_id, int file_id) override {
        return with_handle(-1, [&](Handle h) { return fn().do_delete_file(h, channel_id, file_id); });
    }

    int my_user_id() override {
        return with_handle(0, [&](Handle h) { return fn().get_my_user_id(h); });
    }
    int my_channel_id() override {
        return with_handle(0, [&](Handle h) { return fn().get_my_channel_id(h); });
    }
    int channel_id_from_path(const std::string& path) override {
        return with_handle(0, [&](Handle h) { return fn().get_channel_id_from_path(h, text(path).get()); });
    }
    std::optional<std::string> channel_path(int channel_id) override {
        return with_handle(std::optional<std::string>{}, [&](Handle h) -> std::optional<std::string> {
            // With a string_length of 512 the buffer has 513 zeroed units. The last is set to zero
            // again after the call, so from_native finds a terminator inside the buffer even if
            // the library fills all 512 units before it.
            std::basic_string<TTCHAR> buffer(codec().binding().string_length + 1, TTCHAR{});
            if (fn().get_channel_path(h, channel_id, buffer.data()) == 0) return std::nullopt;
            buffer.back() = TTCHAR{};
            return from_native(buffer.c_str());
        });
    }
    std::optional<User> user(int user_id) override {
        return with_handle(std::optional<User>{}, [&](Handle h) -> std::optional<User> {
            RecordBuffer record(codec().binding().user.size);
            if (fn().get_user(h, user_id, record.data()) == 0) return std::nullopt;
            return codec().decode_user(record.data());
        });
    }
    std::optional<Channel> channel(int channel_id) override {
        return with_handle(std::optional<Channel>{}, [&](Handle h) -> std::optional<Channel> {
            RecordBuffer record(codec().binding().channel.size);
            if (fn().get_channel(h, channel_id, record.data()) == 0) return std::nullopt;
            return codec().decode_channel(record.data());
        });
    }
    std::optional<std::vector<Channel>> server_channels() override {
        // Both calls of read_array, for the count and for the records, run under the one lock
        // taken here, so a close cannot come between them. channel_files works the same way.
        return with_handle(std::optional<std::vector<Channel>>{}, [&](Handle h) {
            return read_array<Channel>(
                codec().binding().channel.size,
                [&](void* array, INT32* count) { return fn().get_server_channels(h, array, count); },
                [&](const std::byte* record) { return codec().decode_channel(record); });
        });
    }
    std::optional<ServerProperties> server_properties() override {
        return with_handle(std::optional<ServerProperties>{}, [&](Handle h) -> std::optional<ServerProperties> {
            RecordBuffer record(codec().binding().server_properties.size);
            if (fn().get_server_properties(h, record.data()) == 0) return std::nullopt;
            return codec().decode_server_properties(record.data());
        });
    }
    std::optional<std::vector<RemoteFile>> channel_files(int channel_id) override {
        return with_handle(std::optional<std::vector<RemoteFile>>{}, [&](Handle h) {
            return read_array<RemoteFile>(
                codec().binding().remote_file.size,
                [&](void* array, INT32* count) { return fn().get_channel_files(h, channel_id, array, count); },
                [&](const std::byte* record) { return codec().decode_remote_file(record); });
        });
    }

    bool insert_audio_block(const AudioBlock* block) override {
        return with_handle(false, [&](Handle h) {
            // A null block is passed on as null, since that is how a stream is ended; there is
            // nothing to encode.
            if (!block) return fn().insert_audio_block(h, nullptr) != 0;
            // Called every 20 ms: the record lives on the stack.
            alignas(8) std::byte record[64] = {};
            // A record of up to 64 bytes uses the stack array, and a larger layout, say 72 bytes,
            // gets a heap buffer. Both are zeroed and aligned to 8 bytes, as the codec needs.
            if (codec().binding().audio_block.size > sizeof record) {
                RecordBuffer large(codec().binding().audio_block.size);
                codec().encode_audio_block(*block, large.data());
                return fn().insert_audio_block(h, large.data()) != 0;
            }
            codec().encode_audio_block(*block, record);
            return fn().insert_audio_block(h, record) != 0;
        });
    }
    bool enable_voice_transmission(bool enable) override {
        return with_handle(false, [&](Handle h) { return fn().enable_voice_transmission(h, enable ? 1 : 0) != 0; });
    }
    bool init_sound_output_device(int device_id) override {
        // Tested without the lock, because the function table does not change after loading.
        if (!fn().init_sound_output_device) return false;
        return with_handle(false, [&](Handle h) { return fn().init_sound_output_device(h, device_id) != 0; });
    }
    bool close_sound_output_device() override {
        if (!fn().close_sound_output_device) return false;
        return with_handle(false, [&](Handle h) { return fn().close_sound_output_device(h) != 0; });
    }

private:
    const Functions& fn() const { return open_->shared->fn; }
    const RecordCodec& codec() const { return open_->shared->codec; }
    Text text(std::string_view value) const { return Text(codec(), value); }

    // Runs `body` with the handle while it is open; `closed_answer` once it is closed.
    template <typename Result, typename Body>
    Result with_handle(Result closed_answer, Body body) {
        // The shared lock is held until body returns, and the closed test is made under it, so the
        // handle stays open for the whole call. body must not call close or another method that
        // goes through with_handle: the mutex is not recursive, and a thread waiting for its own
        // lock would hang. fn, codec and text take no lock and may be used freely.
        std::shared_lock lock(open_->mutex);
        if (open_->closed) return closed_answer;
        return body(open_->handle);
    }

    // The library's count-in/count-out arrays: ask the count, then read with some room for growth.
    template <typename Record, typename Call, typename Decode>
    std::optional<std::vector<Record>> read_array(std::size_t record_size, Call call, Decode decode) {
        INT32 count = 0;
        // A null array asks only for the number of records. A zero answer is a failure and gives
        // nothing, while a count of zero is a success and gives an empty list.
        if (call(nullptr, &count) == 0) return std::nullopt;
        if (count <= 0) return std::vector<Record>{};
        // Records may be added between the two calls. If the first reports 3, room for 19 is
        // allocated and offered, so up to 16 more still fit.
        INT32 capacity = count + 16;
        RecordBuffer array(record_size * static_cast<std::size_t>(capacity));
        count = capacity;
        if (call(array.data(), &count) == 0) return std::nullopt;
        // Keeps the loop inside the buffer whatever count comes back: with a capacity of 19, a
        // reported 25 is read as 19.
        count = std::min(count, capacity);
        std::vector<Record> records;
        // A negative count converted to size_t would ask for a huge allocation, so it is raised to
        // zero; the loop then does not run either.
        records.reserve(static_cast<std::size_t>(std::max(count, 0)));
        // Records lie back to back at the binding's record size. With 100-byte records, number 2
        // starts at byte 200, which is why that size must equal the library's own.
        for (INT32 i = 0; i < count; ++i) records.push_back(decode(array.data() + record_size * static_cast<std::size_t>(i)));
        return records;
    }

    // Shared rather than owned alone, so close_open_instances can hold the handle's record while
    // this object is being destroyed on another thread.
    std::shared_ptr<OpenHandle> open_;
};

// Hands out instances that each share the functions and the codec, so they remain usable after
// this object is gone.
class VendorLibrary final : public Library {
public:
    explicit VendorLibrary(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
    std::string version() override { return shared_->version; }
    // Testing one pointer is enough, because resolve_all clears both when either is missing.
    bool has_sound_output() override { return shared_->fn.init_sound_output_device != nullptr; }
    std::unique_ptr<Instance> create_instance() override {
        Handle handle = shared_->fn.init_poll();
        // A null handle is refused here, so no VendorInstance is built around one.
        if (!handle) throw SdkLoadError("A biblioteca do TeamTalk não conseguiu criar uma instância de cliente.");
        return std::make_unique<VendorInstance>(std::make_shared<OpenHandle>(shared_, handle));
    }

private:
    std::shared_ptr<const Shared> shared_;
};

}  // namespace

// Runs its checks from the cheapest to the most telling and throws SdkLoadError at the first that
// fails. The binding's character and pointer sizes are compared before the module is opened: a
// binding with 2-byte characters, for example, is refused in a build whose TTCHAR is char.
std::shared_ptr<Library> open_vendor_library(const std::filesystem::path& library_path, const Binding& binding) {
    if (binding.char_size != sizeof(TTCHAR) || binding.pointer_size != sizeof(void*)) {
        throw SdkLoadError("A vinculação do SDK TeamTalk em " + path_text(binding.path) +
                           " não corresponde a este programa: a plataforma " + binding.platform +
                           " descreve caracteres de " + std::to_string(binding.char_size) + " byte(s) e ponteiros de " +
                           std::to_string(binding.pointer_size) + " bytes.");
    }
    void* library = open_library(library_path);
    const Functions functions = resolve_all(library, library_path);
    // Read before the record check, so that an error there can name the version found.
    const std::string version = from_native(functions.get_version());
    // The codec reads and writes by the binding's offsets, and the library writes whole records
    // into buffers of the binding's size. If the binding said 72 bytes and the library 80, a call
    // could write 8 bytes past the record, so any difference refuses the library.
    for (const RecordLayout* record : binding.records()) {
        const int actual = functions.dbg_sizeof(record->type);
        // The sign is tested first, so a negative answer is not converted into a large unsigned
        // size.
        if (actual < 0 || static_cast<std::size_t>(actual) != record->size) {
            throw SdkLoadError("A biblioteca do TeamTalk versão " + version + " (" + path_text(library_path) +
                               ") não é compatível com a vinculação do SDK: o registro " + record->name + " tem " +
                               std::to_string(actual) + " bytes na biblioteca e " + std::to_string(record->size) +
                               " na vinculação (feita para a versão " + binding.sdk_version +
                               "). Use a biblioteca que acompanha o pacote do bot.");
        }
    }
    // A missing pair is only a warning: connecting, commands and audio do not need it.
    if (!functions.init_sound_output_device) {
        vlog::warning("A biblioteca do TeamTalk versão %s (%s) não oferece TT_InitSoundOutputDevice e "
                      "TT_CloseSoundOutputDevice: a música não vai abaixar quando alguém falar no canal.",
                      version, path_text(library_path));
    }
    auto shared = std::make_shared<const Shared>(Shared{functions, RecordCodec(binding), version});
    // Set only after the checks have passed, so a refused library does not count as loaded.
    any_library_loaded = true;
    return std::make_shared<VendorLibrary>(std::move(shared));
}

bool vendor_library_loaded() { return any_library_loaded; }

// Closes the handles still open and returns how many the library reported as closed by this call.
// A handle that its instance closed first is not counted.
int close_open_instances() {
    std::vector<std::shared_ptr<OpenHandle>> open;
    {
        auto& all = open_handles();
        std::lock_guard lock(all.mutex);
        for (const auto& entry : all.handles) {
            // An entry whose instance is already destroyed gives no pointer and is skipped. The
            // strong pointers keep the others valid until the loop below is done.
            if (auto handle = entry.lock()) open.push_back(std::move(handle));
        }
        all.handles.clear();
    }
    int closed = 0;
    // Runs after the list's mutex is released, because a close may wait for an event wait to end;
    // holding the mutex meanwhile would block each thread creating an instance in remember.
    for (const auto& handle : open) {
        if (handle->close()) ++closed;
    }
    return closed;
}

}  // namespace velmora::teamtalk::sdk
