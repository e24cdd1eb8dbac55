#pragma once
// The guest's video output library: open the display port, register display
// buffers, submit flips, wait for and query flip and vblank progress, and
// subscribe to flip and vblank events. Every entry answers with the
// console's error numbers and never throws.
#include "common/types.h"
#include "core/libraries/videoout/buffer.h"
#include "core/libraries/videoout/driver.h"
#include "common/guest_abi.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Kernel {
struct OrbisKernelEvent;
}

namespace Libraries::VideoOut {

struct SceVideoOutMode;

// The process-wide driver; null before RegisterLib.
VideoOutDriver* Driver();
// Replaces the driver (tests build theirs with a test presenter).
void CreateDriver(u32 width, u32 height, const PacingConfig& config, FramePresenter* presenter);
void DestroyDriver();
// The presenter the next RegisterLib hands to its driver; null: none.
void SetFramePresenter(FramePresenter* presenter);
// The event queues the drivers use (set before or after creation).
void SetEventQueueAccess(const EventQueueAccess* access);
// The command processor's command queue, to which flips that do not come
// from an end-of-pipe interrupt are posted (set before or after creation;
// null detaches: flips are then prepared on the submitting thread).
void SetCommandQueue(CommandPoster poster, void* owner);

// Creates the driver and adds every entry to the symbol table.
void RegisterLib(Core::Loader::SymbolsResolver* sym);
// The symbol registrations alone.
void RegisterSymbols(Core::Loader::SymbolsResolver* sym);

s32 GUEST_ABI sceVideoOutOpen(s32 user_id, s32 bus_type, s32 index, const void* param);
s32 GUEST_ABI sceVideoOutClose(s32 handle);
void GUEST_ABI sceVideoOutSetBufferAttribute(BufferAttribute* attribute, PixelFormat pixel_format,
                                             u32 tiling_mode, u32 aspect_ratio, u32 width,
                                             u32 height, u32 pitch_in_pixel);
s32 GUEST_ABI sceVideoOutRegisterBuffers(s32 handle, s32 start_index, const void* const* addresses,
                                         s32 buffer_num, const BufferAttribute* attribute);
s32 GUEST_ABI sceVideoOutUnregisterBuffers(s32 handle, s32 attribute_index);
s32 GUEST_ABI sceVideoOutSubmitChangeBufferAttribute(s32 handle, s32 attribute_index,
                                                     const BufferAttribute* attribute);
s32 GUEST_ABI sceVideoOutSetFlipRate(s32 handle, s32 rate);
s32 GUEST_ABI sceVideoOutSubmitFlip(s32 handle, s32 buffer_index, s32 flip_mode, s64 flip_arg);
s32 GUEST_ABI sceVideoOutIsFlipPending(s32 handle);
s32 GUEST_ABI sceVideoOutGetFlipStatus(s32 handle, FlipStatus* status);
s32 GUEST_ABI sceVideoOutGetVblankStatus(s32 handle, SceVideoOutVblankStatus* status);
s32 GUEST_ABI sceVideoOutWaitVblank(s32 handle);
s32 GUEST_ABI sceVideoOutGetResolutionStatus(s32 handle, SceVideoOutResolutionStatus* status);
s32 GUEST_ABI sceVideoOutGetBufferLabelAddress(s32 handle, u64* label_address);
s32 GUEST_ABI sceVideoOutAddFlipEvent(s64 equeue, s32 handle, void* udata);
s32 GUEST_ABI sceVideoOutAddVblankEvent(s64 equeue, s32 handle, void* udata);
s32 GUEST_ABI sceVideoOutDeleteFlipEvent(s64 equeue, s32 handle);
s32 GUEST_ABI sceVideoOutDeleteVblankEvent(s64 equeue, s32 handle);
s32 GUEST_ABI sceVideoOutGetEventId(const Libraries::Kernel::OrbisKernelEvent* event);
s32 GUEST_ABI sceVideoOutGetEventData(const Libraries::Kernel::OrbisKernelEvent* event, s64* data);
s32 GUEST_ABI sceVideoOutGetEventCount(const Libraries::Kernel::OrbisKernelEvent* event);
s32 GUEST_ABI sceVideoOutGetDeviceCapabilityInfo(s32 handle, SceVideoOutDeviceCapabilityInfo* info);
s32 GUEST_ABI sceVideoOutColorSettingsSetGamma(SceVideoOutColorSettings* settings, f32 gamma);
s32 GUEST_ABI sceVideoOutAdjustColor(s32 handle, const SceVideoOutColorSettings* settings);
void GUEST_ABI sceVideoOutModeSetAny_(SceVideoOutMode* mode, u32 size);
s32 GUEST_ABI sceVideoOutConfigureOutputMode_(s32 handle, u32 reserved, const SceVideoOutMode* mode,
                                              const void* options, u32 a, u32 b);
s32 GUEST_ABI sceVideoOutSetWindowModeMargins(s32 handle, s32 top, s32 bottom);

// Host entry of the graphics driver: a flip that waits for the end of the
// GPU work (the flip interrupt).
s32 sceVideoOutSubmitEopFlip(s32 handle, u32 buffer_index, u32 flip_mode, s64 flip_arg,
                             void** unused);
// The flip interrupt's part of an end-of-pipe flip: waits up to 20 ms for the
// buffer's label, then submits the flip.
void RunEopFlip(VideoOutDriver& driver, VideoOutPort* port, s32 index, s64 flip_arg);

} // namespace Libraries::VideoOut
