/*
 * Gives the game its C-style entry points to the video player. sceAvPlayerInit and
 * sceAvPlayerInitEx create an AvPlayer and hand its pointer out as the handle; the later calls
 * check that handle for null and pass the work to the object's methods. sceAvPlayerClose deletes
 * the object, so the handle must not be used after it. GetSourceType stands apart from the handles
 * and sorts a path by its extension, while RegisterLib makes the entry points known to the loader.
 */
#include "core/libraries/avplayer/avplayer.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "common/log.h"
#include "core/libraries/avplayer/avplayer_common.h"
#include "core/libraries/avplayer/avplayer_impl.h"
#include "gpu/shim/symbols.h"

namespace Libraries::AvPlayer {

namespace {

// The sizes are compared first, because std::equal takes only the start of b and would read past a
// shorter one.
bool IEquals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values other than EOF, and a plain char may be
               // negative for bytes above 0x7F, hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Both init functions ask this before they create a player, so an AvPlayer made here has all four
// memory callbacks. The file and event callbacks are not checked.
bool HasAllocators(const AvPlayerMemAllocator& m) {
    if (m.allocate == nullptr || m.deallocate == nullptr || m.allocate_texture == nullptr ||
        m.deallocate_texture == nullptr) {
        LOG_ERROR(kLogClass, "All allocators are required for AvPlayer Initialisation.");
        return false;
    }
    return true;
}

} // namespace

AvPlayerSourceType GetSourceType(std::string_view path) {
    if (path.empty()) {
        return AvPlayerSourceType::Unknown;
    }
    if (path.find("://") != std::string_view::npos) {
        path = path.substr(0, path.find_first_of("#?"));
        // A text that begins with '#' or '?', such as "#://a", is cut down to nothing.
        if (path.empty()) {
            return AvPlayerSourceType::Unknown;
        }
    }
    const std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) {
        return AvPlayerSourceType::Unknown;
    }
    // The last dot of the whole path counts, and the extension ends at the next slash if there is
    // one: "clip.mp4/0" gives ".mp4", while "dir.d/movie" gives ".d" and so Unknown.
    const std::size_t slash = path.find('/', dot);
    const std::string_view extension =
        path.substr(dot, slash == std::string_view::npos ? std::string_view::npos : slash - dot);
    for (const std::string_view mp4 : {".mp4", ".m4v", ".m3d", ".m4a", ".mov"}) {
        if (IEquals(extension, mp4)) {
            return AvPlayerSourceType::FileMp4;
        }
    }
    if (IEquals(extension, ".m3u8")) {
        return AvPlayerSourceType::Hls;
    }
    return AvPlayerSourceType::Unknown;
}

s32 GUEST_ABI sceAvPlayerAddSource(AvPlayer* handle, const char* filename) {
    // The formatter cannot take a null pointer as text, and this line runs before the null check.
    LOG_TRACE(kLogClass, "filename = {}", filename != nullptr ? filename : "(null)");
    if (handle == nullptr || filename == nullptr) {
        return kErrorInvalidParams;
    }
    return handle->AddSource(filename);
}

// Accepts only uri_type 0. The copied path ends at the first zero byte or after uri_length bytes,
// whichever comes first: "a.mp4?x" with length 5 becomes "a.mp4". The source type comes from the
// caller's details.
s32 GUEST_ABI sceAvPlayerAddSourceEx(AvPlayer* handle, u32 uri_type,
                                     const AvPlayerSourceDetails* details) {
    LOG_TRACE(kLogClass, "called");
    if (handle == nullptr || uri_type != 0 || details == nullptr || details->uri == nullptr) {
        return kErrorInvalidParams;
    }
    // Exactly the given length, ended here rather than where the game's
    // text happens to end.
    const std::string path{details->uri, strnlen(details->uri, details->uri_length)};
    return handle->AddSourceEx(path, details->source_type);
}

s32 GUEST_ABI sceAvPlayerChangeStream() {
    LOG_ERROR(kLogClass, "(STUBBED) called");
    return 0;
}

// Close runs while the object still exists; the delete then matches the new in the two init
// functions.
s32 GUEST_ABI sceAvPlayerClose(AvPlayer* handle) {
    LOG_TRACE(kLogClass, "called");
    if (handle == nullptr) {
        return kErrorInvalidParams;
    }
    handle->Close();
    delete handle;
    return 0;
}

// Time and error share the one u64 result. A negative code widens with its sign, so -2 would come
// out as 0xFFFFFFFFFFFFFFFE, and a caller has to tell such values from a time.
u64 GUEST_ABI sceAvPlayerCurrentTime(AvPlayer* handle) {
    LOG_TRACE(kLogClass, "called");
    if (handle == nullptr) {
        return static_cast<u64>(static_cast<s64>(kErrorInvalidParams));
    }
    return handle->CurrentTime();
}

s32 GUEST_ABI sceAvPlayerDisableStream(AvPlayer* handle, u32 stream_id) {
    LOG_ERROR(kLogClass, "(STUBBED) called");
    return handle == nullptr ? kErrorInvalidParams : 0;
}

s32 GUEST_ABI sceAvPlayerEnableStream(AvPlayer* handle, u32 stream_id) {
    LOG_TRACE(kLogClass, "stream_id = {}", stream_id);
    if (handle == nullptr) {
        return kErrorInvalidParams;
    }
    return handle->EnableStream(stream_id);
}

// False stands for a null argument as well as for a player that delivered no data. The order of
// the tests keeps null pointers from being dereferenced.
bool GUEST_ABI sceAvPlayerGetAudioData(AvPlayer* handle, AvPlayerFrameInfo* info) {
    LOG_TRACE(kLogClass, "called");
    return handle != nullptr && info != nullptr && handle->GetAudioData(*info);
}

s32 GUEST_ABI sceAvPlayerGetStreamInfo(AvPlayer* handle, u32 stream_id, AvPlayerStreamInfo* info) {
    LOG_TRACE(kLogClass, "stream_id = {}", stream_id);
    if (handle == nullptr || info == nullptr) {
        return kErrorInvalidParams;
    }
    return handle->GetStreamInfo(stream_id, *info);
}

bool GUEST_ABI sceAvPlayerGetVideoData(AvPlayer* handle, AvPlayerFrameInfo* info) {
    LOG_TRACE(kLogClass, "called");
    return handle != nullptr && info != nullptr && handle->GetVideoData(*info);
}

// Differs from sceAvPlayerGetVideoData only in the struct it passes on, so the type of info alone
// decides which form of frame GetVideoData fills.
bool GUEST_ABI sceAvPlayerGetVideoDataEx(AvPlayer* handle, AvPlayerFrameInfoEx* info) {
    LOG_TRACE(kLogClass, "called");
    return handle != nullptr && info != nullptr && handle->GetVideoData(*info);
}

// Null is the only sign of failure, for missing data and missing allocators alike. The caller owns
// the result and gives it back through sceAvPlayerClose.
AvPlayer* GUEST_ABI sceAvPlayerInit(const AvPlayerInitData* data) {
    LOG_TRACE(kLogClass, "called");
    if (data == nullptr || !HasAllocators(data->memory_replacement)) {
        return nullptr;
    }
    return new AvPlayer(*data);
}

// Reports failure by code where sceAvPlayerInit returns null; *out is written only on success, so
// on an error it keeps its earlier value.
s32 GUEST_ABI sceAvPlayerInitEx(const AvPlayerInitDataEx* data, AvPlayer** out) {
    LOG_TRACE(kLogClass, "called");
    if (data == nullptr || out == nullptr) {
        return kErrorInvalidParams;
    }
    if (!HasAllocators(data->memory_replacement)) {
        return kErrorInvalidParams;
    }
    // Copies the settings into the plain init struct so that both ways of creating a player share
    // one constructor. A field of data that is not copied here has no effect on the player. The
    // struct ends with this call, so the player must not keep a reference to it.
    AvPlayerInitData init{};
    init.memory_replacement = data->memory_replacement;
    init.file_replacement = data->file_replacement;
    init.event_replacement = data->event_replacement;
    init.default_language = data->default_language;
    init.num_output_video_framebuffers = data->num_output_video_framebuffers;
    init.auto_start = data->auto_start;
    *out = new AvPlayer(init);
    return 0;
}

// A null handle counts as inactive, as a bool has no room for an error code.
bool GUEST_ABI sceAvPlayerIsActive(AvPlayer* handle) {
    LOG_TRACE(kLogClass, "called");
    return handle != nullptr && handle->IsActive();
}

s32 GUEST_ABI sceAvPlayerJumpToTime(AvPlayer* handle, u64 time) {
    LOG_ERROR(kLogClass, "(STUBBED) called, time (msec) = {}", time);
    return handle == nullptr ? kErrorInvalidParams : 0;
}

s32 GUEST_ABI sceAvPlayerPause(AvPlayer* handle) {
    LOG_TRACE(kLogClass, "called");
    return handle == nullptr ? kErrorInvalidParams : handle->Pause();
}

s32 GUEST_ABI sceAvPlayerPostInit(AvPlayer* handle, const AvPlayerPostInitData* data) {
    LOG_TRACE(kLogClass, "called");
    if (handle == nullptr || data == nullptr) {
        return kErrorInvalidParams;
    }
    return handle->PostInit(*data);
}

s32 GUEST_ABI sceAvPlayerResume(AvPlayer* handle) {
    LOG_TRACE(kLogClass, "called");
    return handle == nullptr ? kErrorInvalidParams : handle->Resume();
}

s32 GUEST_ABI sceAvPlayerSetAvSyncMode(AvPlayer* handle, AvPlayerAvSyncMode mode) {
    LOG_TRACE(kLogClass, "called");
    return handle == nullptr ? kErrorInvalidParams : handle->SetAvSyncMode(mode);
}

s32 GUEST_ABI sceAvPlayerSetLogCallback() {
    LOG_ERROR(kLogClass, "(STUBBED) called");
    return 0;
}

s32 GUEST_ABI sceAvPlayerSetLooping(AvPlayer* handle, bool loop) {
    LOG_TRACE(kLogClass, "called, looping = {}", loop);
    return handle == nullptr ? kErrorInvalidParams : handle->SetLooping(loop);
}

s32 GUEST_ABI sceAvPlayerSetTrickSpeed(AvPlayer* handle, s32 speed) {
    LOG_ERROR(kLogClass, "(STUBBED) called speed = {}", speed);
    return handle == nullptr ? kErrorInvalidParams : 0;
}

s32 GUEST_ABI sceAvPlayerStart(AvPlayer* handle) {
    LOG_TRACE(kLogClass, "called");
    return handle == nullptr ? kErrorInvalidParams : handle->Start();
}

s32 GUEST_ABI sceAvPlayerStop(AvPlayer* handle) {
    LOG_TRACE(kLogClass, "called");
    return handle == nullptr ? kErrorInvalidParams : handle->Stop();
}

// Count and error code share the s32 result, so a caller checks for the error before using it as a
// number of streams.
s32 GUEST_ABI sceAvPlayerStreamCount(AvPlayer* handle) {
    LOG_TRACE(kLogClass, "called");
    return handle == nullptr ? kErrorInvalidParams : handle->GetStreamCount();
}

s32 GUEST_ABI sceAvPlayerVprintf() {
    LOG_ERROR(kLogClass, "(STUBBED) called");
    return 0;
}

void RegisterLib(Core::Loader::SymbolsResolver*) {
    using Core::Loader::FunctionAddress;
    // An identifier and its function must stay paired: with two rows swapped, a call would reach a
    // function that expects other parameters. A new entry point needs its own row here to be
    // registered.
    const Core::Loader::FunctionEntry entries[]{
        {"KMcEa+rHsIo", FunctionAddress(sceAvPlayerAddSource)},
        {"x8uvuFOPZhU", FunctionAddress(sceAvPlayerAddSourceEx)},
        {"buMCiJftcfw", FunctionAddress(sceAvPlayerChangeStream)},
        {"NkJwDzKmIlw", FunctionAddress(sceAvPlayerClose)},
        {"wwM99gjFf1Y", FunctionAddress(sceAvPlayerCurrentTime)},
        {"BOVKAzRmuTQ", FunctionAddress(sceAvPlayerDisableStream)},
        {"ODJK2sn9w4A", FunctionAddress(sceAvPlayerEnableStream)},
        {"Wnp1OVcrZgk", FunctionAddress(sceAvPlayerGetAudioData)},
        {"d8FcbzfAdQw", FunctionAddress(sceAvPlayerGetStreamInfo)},
        {"o3+RWnHViSg", FunctionAddress(sceAvPlayerGetVideoData)},
        {"JdksQu8pNdQ", FunctionAddress(sceAvPlayerGetVideoDataEx)},
        {"aS66RI0gGgo", FunctionAddress(sceAvPlayerInit)},
        {"o9eWRkSL+M4", FunctionAddress(sceAvPlayerInitEx)},
        {"UbQoYawOsfY", FunctionAddress(sceAvPlayerIsActive)},
        {"XC9wM+xULz8", FunctionAddress(sceAvPlayerJumpToTime)},
        {"9y5v+fGN4Wk", FunctionAddress(sceAvPlayerPause)},
        {"HD1YKVU26-M", FunctionAddress(sceAvPlayerPostInit)},
        {"w5moABNwnRY", FunctionAddress(sceAvPlayerResume)},
        {"k-q+xOxdc3E", FunctionAddress(sceAvPlayerSetAvSyncMode)},
        {"eBTreZ84JFY", FunctionAddress(sceAvPlayerSetLogCallback)},
        {"OVths0xGfho", FunctionAddress(sceAvPlayerSetLooping)},
        {"av8Z++94rs0", FunctionAddress(sceAvPlayerSetTrickSpeed)},
        {"ET4Gr-Uu07s", FunctionAddress(sceAvPlayerStart)},
        {"ZC17w3vB5Lo", FunctionAddress(sceAvPlayerStop)},
        {"hdTyRzCXQeQ", FunctionAddress(sceAvPlayerStreamCount)},
        {"yN7Jhuv8g24", FunctionAddress(sceAvPlayerVprintf)},
    };
    Core::Loader::AddFunctions(entries, "libSceAvPlayer", "libSceAvPlayer");
}

} // namespace Libraries::AvPlayer
