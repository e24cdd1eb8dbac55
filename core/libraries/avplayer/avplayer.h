/*
 * Fixes the binary contract between the game and the player: the records that cross the guest
 * boundary, the callback types they carry, and the handle-based entry points. An init record goes
 * in and an AvPlayer handle comes out; the entry points that act on a player take that handle
 * back. Stream and frame records are then filled for the game to read. Field order, padding and
 * widths are part of the contract, and the static_asserts further down stop the build when one of
 * the checked sizes or offsets moves.
 */
#pragma once
// The guest's media-player library: its records, byte by byte as the game
// lays them out, and the entry points it imports by NID.
#include <cstddef>
#include <string_view>

#include "common/guest_abi.h"
#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::AvPlayer {

// The error codes have their top bit set, so as s32 they are negative. That lets a call such as
// the stream count return either a count from 0 up or an error in the same value.
inline constexpr s32 kErrorInvalidParams = static_cast<s32>(0x806A0001);
inline constexpr s32 kErrorOperationFailed = static_cast<s32>(0x806A0002);
inline constexpr s32 kErrorNotSupported = static_cast<s32>(0x806A0004);
// Not a return code: the demuxer hands this to OnWarning each time it reaches the end of a looping
// source, hence u32 like that parameter.
inline constexpr u32 kWarningLooping = 0x806A00A1;

using AllocateFn = void*(GUEST_ABI*)(void* object, u32 alignment, u32 size);
using DeallocateFn = void(GUEST_ABI*)(void* object, void* pointer);
using OpenFileFn = s32(GUEST_ABI*)(void* object, const char* name);
using CloseFileFn = s32(GUEST_ABI*)(void* object);
using ReadOffsetFileFn = s32(GUEST_ABI*)(void* object, u8* buffer, u64 position, u32 length);
using SizeFileFn = u64(GUEST_ABI*)(void* object);
using EventCallback = void(GUEST_ABI*)(void* object, s32 event_id, s32 source_id, void* data);

// Two pairs sharing one object pointer. Video output buffers come from the texture pair and audio
// buffers from the plain pair, and each buffer must go back through the pair it came from.
struct AvPlayerMemAllocator {
    void* object;
    AllocateFn allocate;
    DeallocateFn deallocate;
    AllocateFn allocate_texture;
    DeallocateFn deallocate_texture;
};

// Used as a set: unless all four functions are present the player clears the whole record and
// opens the path on the host instead. Only open receives a name; the others identify the file by
// object alone.
struct AvPlayerFileReplacement {
    void* object;
    OpenFileFn open;
    CloseFileFn close;
    ReadOffsetFileFn read_offset;
    SizeFileFn size;
};

struct AvPlayerEventReplacement {
    void* object;
    EventCallback callback;
};

struct AvPlayerInitData {
    AvPlayerMemAllocator memory_replacement;
    AvPlayerFileReplacement file_replacement;
    AvPlayerEventReplacement event_replacement;
    s32 debug_level;
    s32 base_priority;
    s32 num_output_video_framebuffers;
    bool auto_start;
    const char* default_language;
};

// Holds the same three callback records as AvPlayerInitData, but 8 bytes further on because of
// this_size, and with the later fields at other offsets. The two cannot be cast to each other.
struct AvPlayerInitDataEx {
    u64 this_size;
    AvPlayerMemAllocator memory_replacement;
    AvPlayerFileReplacement file_replacement;
    AvPlayerEventReplacement event_replacement;
    const char* default_language;
    // Keeps the next field at its place: default_language ends at 0x70 and the framebuffer count
    // sits at 0xA4, so 0x34 (52) bytes lie between them.
    u8 unread[0xA4 - 0x70];
    s32 num_output_video_framebuffers;
    bool auto_start;
    u8 tail[7];
};

struct AvPlayerPostInitData {
    u8 bytes[132];
};

// Unknown asks the player to work the type out from the path; Hls is refused with
// kErrorNotSupported.
enum class AvPlayerSourceType : u32 { Unknown = 0, FileMp4 = 1, Hls = 8 };

struct AvPlayerSourceDetails {
    const char* uri;
    u32 uri_length;
    u8 reserved[0x50 - 0x0C];
    AvPlayerSourceType source_type;
    u8 tail[4];
};

enum class AvPlayerStreamType : u32 { Video = 0, Audio = 1, TimedText = 2, Unknown = 3 };

struct AvPlayerVideoInfo {
    u32 width;
    u32 height;
    f32 aspect_ratio;
    char language_code[4];
};

struct AvPlayerAudioInfo {
    u16 channel_count;
    u8 reserved[2];
    u32 sample_rate;
    u32 size;
    char language_code[4];
};

struct AvPlayerTimedTextInfo {
    char language_code[4];
    u8 reserved[12];
};

// Each member is 16 bytes, which is what keeps AvPlayerStreamInfo and AvPlayerFrameInfo at 40. The
// union does not say which member is live: for a stream the type field beside it does, for a frame
// the call that delivered it.
union AvPlayerStreamDetails {
    AvPlayerVideoInfo video;
    AvPlayerAudioInfo audio;
    AvPlayerTimedTextInfo subs;
};

struct AvPlayerStreamInfo {
    AvPlayerStreamType type;
    u8 reserved[4];
    AvPlayerStreamDetails details;
    u64 duration;
    u64 start_time;
};

struct AvPlayerFrameInfo {
    // Points into a buffer from the game's allocator that the player still owns. It is reused
    // after the next frame of the same kind is delivered, and freed when playback stops.
    u8* data;
    u8 reserved[8];
    u64 timestamp;
    AvPlayerStreamDetails details;
};

// Ten 4-byte fields, two depth bytes and 38 reserved bytes make 80. Behind the 24-byte head of
// AvPlayerFrameInfoEx that gives the asserted total of 104, with pitch at 24 + 36 = 0x3C.
struct AvPlayerVideoInfoEx {
    u32 width;
    u32 height;
    f32 aspect_ratio;
    char language_code[4];
    u32 framerate;
    u32 crop_left_offset;
    u32 crop_right_offset;
    u32 crop_top_offset;
    u32 crop_bottom_offset;
    u32 pitch;
    u8 luma_bit_depth;
    u8 chroma_bit_depth;
    u8 reserved[38];
};

struct AvPlayerFrameInfoEx {
    u8* data;
    u8 reserved[8];
    u64 timestamp;
    union {
        AvPlayerVideoInfoEx video;
        AvPlayerAudioInfo audio;
    } details;
};

// Default holds a picture back until the playback clock reaches its timestamp; None delivers
// pictures as soon as they are decoded.
enum class AvPlayerAvSyncMode : u32 { Default = 0, None = 1 };

enum class AvPlayerEvents : s32 {
    StateStop = 0x01,
    StateReady = 0x02,
    StatePlay = 0x03,
    StatePause = 0x04,
    StateBuffering = 0x05,
    TimedTextDelivery = 0x10,
    WarningId = 0x20,
    Encryption = 0x30,
    DrmError = 0x40,
};

static_assert(sizeof(AvPlayerMemAllocator) == 40 && sizeof(AvPlayerFileReplacement) == 40);
static_assert(sizeof(AvPlayerInitData) == 120 && offsetof(AvPlayerInitData, auto_start) == 0x6C &&
              offsetof(AvPlayerInitData, default_language) == 0x70);
static_assert(offsetof(AvPlayerInitDataEx, file_replacement) == 0x30 &&
              offsetof(AvPlayerInitDataEx, event_replacement) == 0x58 &&
              offsetof(AvPlayerInitDataEx, default_language) == 0x68 &&
              offsetof(AvPlayerInitDataEx, num_output_video_framebuffers) == 0xA4 &&
              offsetof(AvPlayerInitDataEx, auto_start) == 0xA8);
static_assert(offsetof(AvPlayerSourceDetails, source_type) == 0x50);
static_assert(sizeof(AvPlayerStreamInfo) == 40 && sizeof(AvPlayerFrameInfo) == 40);
static_assert(sizeof(AvPlayerFrameInfoEx) == 104 &&
              offsetof(AvPlayerFrameInfoEx, details.video.pitch) == 0x3C);

class AvPlayer;

// The source type a path names by its extension (0 when it names none).
AvPlayerSourceType GetSourceType(std::string_view path);

// Entry points (guest calling convention).
s32 GUEST_ABI sceAvPlayerAddSource(AvPlayer* handle, const char* filename);
s32 GUEST_ABI sceAvPlayerAddSourceEx(AvPlayer* handle, u32 uri_type,
                                     const AvPlayerSourceDetails* details);
s32 GUEST_ABI sceAvPlayerChangeStream();
s32 GUEST_ABI sceAvPlayerClose(AvPlayer* handle);
u64 GUEST_ABI sceAvPlayerCurrentTime(AvPlayer* handle);
s32 GUEST_ABI sceAvPlayerDisableStream(AvPlayer* handle, u32 stream_id);
s32 GUEST_ABI sceAvPlayerEnableStream(AvPlayer* handle, u32 stream_id);
bool GUEST_ABI sceAvPlayerGetAudioData(AvPlayer* handle, AvPlayerFrameInfo* info);
s32 GUEST_ABI sceAvPlayerGetStreamInfo(AvPlayer* handle, u32 stream_id, AvPlayerStreamInfo* info);
bool GUEST_ABI sceAvPlayerGetVideoData(AvPlayer* handle, AvPlayerFrameInfo* info);
bool GUEST_ABI sceAvPlayerGetVideoDataEx(AvPlayer* handle, AvPlayerFrameInfoEx* info);
AvPlayer* GUEST_ABI sceAvPlayerInit(const AvPlayerInitData* data);
s32 GUEST_ABI sceAvPlayerInitEx(const AvPlayerInitDataEx* data, AvPlayer** out);
bool GUEST_ABI sceAvPlayerIsActive(AvPlayer* handle);
s32 GUEST_ABI sceAvPlayerJumpToTime(AvPlayer* handle, u64 time);
s32 GUEST_ABI sceAvPlayerPause(AvPlayer* handle);
s32 GUEST_ABI sceAvPlayerPostInit(AvPlayer* handle, const AvPlayerPostInitData* data);
s32 GUEST_ABI sceAvPlayerResume(AvPlayer* handle);
s32 GUEST_ABI sceAvPlayerSetAvSyncMode(AvPlayer* handle, AvPlayerAvSyncMode mode);
s32 GUEST_ABI sceAvPlayerSetLogCallback();
s32 GUEST_ABI sceAvPlayerSetLooping(AvPlayer* handle, bool loop);
s32 GUEST_ABI sceAvPlayerSetTrickSpeed(AvPlayer* handle, s32 speed);
s32 GUEST_ABI sceAvPlayerStart(AvPlayer* handle);
s32 GUEST_ABI sceAvPlayerStop(AvPlayer* handle);
s32 GUEST_ABI sceAvPlayerStreamCount(AvPlayer* handle);
s32 GUEST_ABI sceAvPlayerVprintf();

void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::AvPlayer
