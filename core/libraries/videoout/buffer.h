#pragma once
// Guest-visible records of the video output library and its error numbers.
#include <cstddef>
#include <string>

#include "common/types.h"

namespace Libraries::VideoOut {

constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE = static_cast<s32>(0x80290001);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS = static_cast<s32>(0x80290002);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_PITCH = static_cast<s32>(0x80290004);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_TILING_MODE = static_cast<s32>(0x80290007);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_ASPECT_RATIO = static_cast<s32>(0x80290008);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_RESOURCE_BUSY = static_cast<s32>(0x80290009);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX = static_cast<s32>(0x8029000A);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE = static_cast<s32>(0x8029000B);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT_QUEUE = static_cast<s32>(0x8029000C);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT = static_cast<s32>(0x8029000D);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_NO_EMPTY_SLOT = static_cast<s32>(0x8029000F);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_SLOT_OCCUPIED = static_cast<s32>(0x80290010);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_FLIP_QUEUE_FULL = static_cast<s32>(0x80290012);

enum class PixelFormat : u32 {
    A8R8G8B8Srgb = 0x80000000,
    A8B8G8R8Srgb = 0x80002200,
    A2R10G10B10Srgb = 0x88000000,
    A2R10G10B10 = 0x88060000,
    A2R10G10B10Bt2020Pq = 0x88740000,
    A16R16G16B16Float = 0xC1060000,
};

struct BufferAttribute {
    u32 pixel_format;
    u32 tiling_mode;
    u32 aspect_ratio;
    u32 width;
    u32 height;
    u32 pitch_in_pixel;
    u32 option;
    u32 reserved0;
    u64 reserved1;
};
static_assert(sizeof(BufferAttribute) == 40);

struct FlipStatus {
    u64 count;
    u64 process_time;
    u64 tsc;
    s64 flip_arg;
    u64 submit_tsc;
    u64 reserved0;
    s32 gc_queue_num;
    s32 flip_pending_num;
    s32 current_buffer;
    u32 reserved1;
};
static_assert(sizeof(FlipStatus) == 64);

struct SceVideoOutVblankStatus {
    u64 count;
    u64 process_time;
    u64 tsc;
    u64 reserved;
    u8 flags;
    u8 pad[7];
};
static_assert(sizeof(SceVideoOutVblankStatus) == 40);

struct SceVideoOutResolutionStatus {
    u32 full_width;
    u32 full_height;
    u32 pane_width;
    u32 pane_height;
    u64 refresh_rate;
    f32 screen_size_in_inch;
    u16 flags;
    u16 reserved0;
    u32 reserved1[3];
};
// The guest's record ends after reserved1; the host struct is padded.
constexpr size_t kResolutionStatusBytes = 44;
static_assert(offsetof(SceVideoOutResolutionStatus, reserved1) + 12 == kResolutionStatusBytes);

struct SceVideoOutDeviceCapabilityInfo {
    u64 capability;
};

struct SceVideoOutColorSettings {
    f32 gamma;
};

// Only the size (offset 0) and the output kind (byte 6) are interpreted.
constexpr size_t kModeKindOffset = 6;
constexpr u8 kModeKindAny = 0xFF;
constexpr u8 kModeKindHdr = 12;

struct BufferAttributeGroup {
    bool is_occupied;
    BufferAttribute attrib;
};

// Event identifiers on the video-out filter.
constexpr u64 kFlipEventIdent = 6;
constexpr u64 kVblankEventIdent = 7;
constexpr s16 kVideoOutFilter = -13;

// Name of a pixel format for log lines; "Unknown(0x...)" for others.
std::string GetPixelFormatString(PixelFormat format);

} // namespace Libraries::VideoOut
