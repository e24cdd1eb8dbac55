/*
 * Implements the video output calls a guest program makes and holds the single driver behind them.
 * A call turns its handle into a port through the current driver, checks its arguments, then reads
 * or changes the port's state under the matching mutex or passes the work to the driver; failures
 * go back as error codes. End-of-pipe flips take a longer path: they wait for a one-shot
 * interrupt, then for the buffer's label, then for room in the flip queue. RegisterLib creates the
 * driver and fills the symbol table, so the presenter has to be attached before it runs, while
 * event queues and the command poster can also be changed later.
 */
#include "core/libraries/videoout/video_out.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <immintrin.h>
#include <memory>
#include <mutex>
#include <optional>

#include "common/assert.h"
#include "common/elf_info.h"
#include "common/emulator_settings.h"
#include "common/log.h"
#include "common/singleton.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/irq_controller.h"
#include "core/libraries/videoout/kernel_events.h"
#include "gpu/shim/services.h"
#include "gpu/shim/symbols.h"

namespace Libraries::VideoOut {

namespace {

// Guards which driver is current and the poster pair, not what happens inside a driver.
std::mutex g_driver_mutex;
std::unique_ptr<VideoOutDriver> g_driver;
// Read by RegisterLib when it creates a driver; storing another presenter afterwards does not
// reach a driver that already exists.
std::atomic<FramePresenter*> g_presenter{nullptr};
// Starts with the kernel's queues, so events work without anyone attaching a table.
std::atomic<const EventQueueAccess*> g_events{KernelEventQueues()};
// Guarded by g_driver_mutex.
CommandPoster g_poster = nullptr;
void* g_poster_owner = nullptr;

// The filter is narrowed to 16 signed bits before the comparison, so a negative filter matches
// however the event's field stores it.
bool IsVideoOutEvent(const Libraries::Kernel::OrbisKernelEvent& event) {
    return static_cast<s16>(event.filter) == kVideoOutFilter;
}

// How long an end-of-pipe flip may wait for a place in the queue, about 15 vblanks at 60 Hz.
constexpr std::chrono::milliseconds kEopRoomWait{250};

// The game's PSF attribute bit that allows HDR output.
constexpr u32 kHdrAttributeBit = 1u << 29;

// Without loaded game information the answer is no, and the attributes are not looked at.
bool GameAllowsHdr() {
    const Common::ElfInfo* info = Common::Singleton<Common::ElfInfo>::Instance();
    return info->IsFilled() && (info->GetPSFAttributes() & kHdrAttributeBit) != 0;
}

// Gives null both without a driver and for a handle the driver does not accept, so callers answer
// both with the invalid-handle error. It does not test is_open; OpenPortFor is for calls that need
// an open port.
VideoOutPort* PortFor(s32 handle) {
    VideoOutDriver* driver = Driver();
    return driver != nullptr ? driver->GetPort(handle) : nullptr;
}

VideoOutPort* OpenPortFor(s32 handle) {
    VideoOutPort* port = PortFor(handle);
    return port != nullptr && port->is_open ? port : nullptr;
}

// Low 16 bits of an event's ident -> the id the game sees.
struct EventIdRow {
    u16 ident;
    s32 id;
};
// Several idents can share an id, as 7 and 0x63 both give 1, so the table can't be read backwards.
constexpr EventIdRow kEventIds[]{{6, 0}, {7, 1}, {0x63, 1}, {0x59, 2}, {0x51, 8}, {0x58, 12}};

// Registers with the queue first and lists the queue in the port only when that worked, so a
// handle that names no queue does not enter the lists. There is no search for duplicates: adding a
// queue twice lists it twice, and DeleteEvent takes out one entry per call.
s32 AddEvent(s64 equeue, s32 handle, void* udata, u64 ident) {
    VideoOutPort* port = PortFor(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    const EventQueueAccess* access = g_events.load();
    if (access == nullptr || !access->add(equeue, ident, udata, port)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT_QUEUE;
    }
    std::scoped_lock lock{port->vo_mutex};
    // Every ident other than the flip ident selects the vblank list, so a third kind of event
    // would need its own case here and in DeleteEvent.
    auto& list = ident == kFlipEventIdent ? port->flip_events : port->vblank_events;
    list.push_back(equeue);
    return 0;
}

s32 DeleteEvent(s64 equeue, s32 handle, u64 ident) {
    VideoOutPort* port = PortFor(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    const EventQueueAccess* access = g_events.load();
    if (access == nullptr || !access->exists(equeue)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT_QUEUE;
    }
    // The result is ignored because the queue can vanish after the check above; the port's list
    // must be cleaned in that case too.
    access->remove(equeue, ident);
    std::scoped_lock lock{port->vo_mutex};
    auto& list = ident == kFlipEventIdent ? port->flip_events : port->vblank_events;
    if (const auto it = std::find(list.begin(), list.end(), equeue); it != list.end()) {
        list.erase(it);
    }
    return 0;
}

} // namespace

// The value comes from the guest and may match no enumerator, so unlisted values are printed in
// hex: 0x1234 becomes Unknown(0x1234).
std::string GetPixelFormatString(PixelFormat format) {
    struct Row {
        PixelFormat format;
        const char* name;
    };
    static constexpr Row kNames[]{
        {PixelFormat::A8R8G8B8Srgb, "A8R8G8B8Srgb"},
        {PixelFormat::A8B8G8R8Srgb, "A8B8G8R8Srgb"},
        {PixelFormat::A2R10G10B10Srgb, "A2R10G10B10Srgb"},
        {PixelFormat::A2R10G10B10, "A2R10G10B10"},
        {PixelFormat::A2R10G10B10Bt2020Pq, "A2R10G10B10Bt2020Pq"},
        {PixelFormat::A16R16G16B16Float, "A16R16G16B16Float"},
    };
    for (const Row& row : kNames) {
        if (row.format == format) {
            return row.name;
        }
    }
    return fmt::format("Unknown({:#x})", static_cast<u32>(format));
}

// The lock covers only the reading of the pointer. The caller does not own the driver, and the
// pointer is good only until CreateDriver or DestroyDriver replaces it.
VideoOutDriver* Driver() {
    std::scoped_lock lock{g_driver_mutex};
    return g_driver.get();
}

void CreateDriver(u32 width, u32 height, const PacingConfig& config, FramePresenter* presenter) {
    auto driver = std::make_unique<VideoOutDriver>(width, height, config, presenter);
    driver->SetEventQueues(g_events.load());
    // Declared outside the locked block so that the previous driver is destroyed after the mutex
    // is released. Its destructor joins threads, and anything calling Driver() meanwhile would
    // otherwise wait on a mutex held by the joining thread.
    std::unique_ptr<VideoOutDriver> old;
    {
        // Setting the poster and publishing the driver under one lock leaves no gap for
        // SetCommandQueue: it runs before, and the new values are read here, or after, and it
        // finds the new driver.
        std::scoped_lock lock{g_driver_mutex};
        driver->SetCommandPoster(g_poster, g_poster_owner);
        old = std::exchange(g_driver, std::move(driver));
    }
}

// Takes the driver out under the lock and destroys it after the lock is gone, as CreateDriver does
// with the old one. Without a driver it does nothing, so a second call is harmless.
void DestroyDriver() {
    std::unique_ptr<VideoOutDriver> old;
    {
        std::scoped_lock lock{g_driver_mutex};
        old = std::move(g_driver);
    }
}

void SetFramePresenter(FramePresenter* presenter) {
    g_presenter.store(presenter);
}

void SetEventQueueAccess(const EventQueueAccess* access) {
    // Stored before the current driver is told, so a driver created later starts with the same
    // table.
    g_events.store(access);
    if (VideoOutDriver* driver = Driver()) {
        driver->SetEventQueues(access);
    }
}

// Remembers the pair for future drivers and passes it to the current one in a single locked step,
// so the function and its owner are not seen mismatched by CreateDriver.
void SetCommandQueue(CommandPoster poster, void* owner) {
    std::scoped_lock lock{g_driver_mutex};
    g_poster = poster;
    g_poster_owner = owner;
    if (g_driver) {
        g_driver->SetCommandPoster(poster, owner);
    }
}

// Only bus type 0 with index 0 is accepted. The user id and the parameter block are not used.
s32 GUEST_ABI sceVideoOutOpen(s32 user_id, s32 bus_type, s32 index, const void* param) {
    LOG_INFO("Lib.VideoOut", "called");
    if (bus_type != 0) {
        // A guest's bad argument is an error answer, not a reason to stop.
        LOG_ERROR("Lib.VideoOut", "Invalid bus type {}", bus_type);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    if (index != 0) {
        LOG_ERROR("Lib.VideoOut", "Index != 0");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    VideoOutDriver* driver = Driver();
    // With no driver the guest gets an error in place of a handle.
    return driver != nullptr ? driver->Open() : ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
}

// Answers 0 whatever the handle is, also when there is no driver.
s32 GUEST_ABI sceVideoOutClose(s32 handle) {
    if (VideoOutDriver* driver = Driver()) {
        driver->Close(handle);
    }
    return 0;
}

// Only fills in the caller's structure; nothing reaches the driver until the structure is passed
// to a register or change call. The three fields after the pitch are set to 0, so old contents do
// not survive.
void GUEST_ABI sceVideoOutSetBufferAttribute(BufferAttribute* attribute, PixelFormat pixel_format,
                                             u32 tiling_mode, u32 aspect_ratio, u32 width,
                                             u32 height, u32 pitch_in_pixel) {
    LOG_INFO("Lib.VideoOut",
             "pixelFormat = {}, tilingMode = {}, aspectRatio = {}, width = {}, height = {}, "
             "pitchInPixel = {}",
             GetPixelFormatString(pixel_format), tiling_mode, aspect_ratio, width, height,
             pitch_in_pixel);
    if (attribute == nullptr) {
        return;
    }
    *attribute = {static_cast<u32>(pixel_format),
                  tiling_mode,
                  aspect_ratio,
                  width,
                  height,
                  pitch_in_pixel,
                  0,
                  0,
                  0};
}

// The message is printed before the arguments are checked, which is why it handles a null
// attribute itself and shows 0 for the sizes and -1 for the format.
s32 GUEST_ABI sceVideoOutRegisterBuffers(s32 handle, s32 start_index, const void* const* addresses,
                                         s32 buffer_num, const BufferAttribute* attribute) {
    std::printf("VideoOut: sceVideoOutRegisterBuffers(handle=%d, start=%d, num=%d, w=%u, h=%u, "
                "pixelFormat=%d)\n",
                handle, start_index, buffer_num, attribute ? attribute->width : 0,
                attribute ? attribute->height : 0,
                attribute ? static_cast<s32>(attribute->pixel_format) : -1);
    std::fflush(stdout);
    if (addresses == nullptr || attribute == nullptr) {
        LOG_ERROR("Lib.VideoOut", "Addresses are null");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    // Registration needs a port that is open, while submitting a flip accepts what PortFor
    // returns.
    VideoOutPort* port = OpenPortFor(handle);
    if (port == nullptr) {
        LOG_ERROR("Lib.VideoOut", "Invalid handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    return Driver()->RegisterBuffers(port, start_index, addresses, buffer_num, attribute);
}

// The index names the attribute group, and with it the set of buffers registered together, not a
// single buffer slot.
s32 GUEST_ABI sceVideoOutUnregisterBuffers(s32 handle, s32 attribute_index) {
    VideoOutPort* port = OpenPortFor(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    return Driver()->UnregisterBuffers(port, attribute_index);
}

s32 GUEST_ABI sceVideoOutSubmitChangeBufferAttribute(s32 handle, s32 attribute_index,
                                                     const BufferAttribute* attribute) {
    VideoOutPort* port = OpenPortFor(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    if (attribute == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    return Driver()->ChangeBufferAttribute(port, attribute_index, attribute);
}

// Stores the rate in the port's atomic, so no lock is needed here. A forced rate replaces the
// guest's value on each call, but takes effect only once the guest makes such a call.
s32 GUEST_ABI sceVideoOutSetFlipRate(s32 handle, s32 rate) {
    std::printf("VideoOut: sceVideoOutSetFlipRate(handle=%d, rate=%d)\n", handle, rate);
    LOG_TRACE("Lib.VideoOut", "called");
    // Read once, on the first call; unset, and text that is no number, keep
    // the game's rate (-1).
    static const std::optional<s32> forced = []() -> std::optional<s32> {
        // Zero is a valid forced rate, which is why the test is for negative values and the result
        // is an optional instead of a plain number.
        const s32 rate = EmulatorSettingsImpl::Number("TARVEX_FLIP_RATE");
        return rate >= 0 ? std::optional<s32>{rate} : std::nullopt;
    }();
    if (forced) {
        rate = *forced;
        std::printf("VideoOut: flip rate forced to %d (TARVEX_FLIP_RATE)\n", rate);
    }
    std::fflush(stdout);
    VideoOutPort* port = PortFor(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    port->flip_rate = rate;
    return 0;
}

// Checks a flip request and queues it. The slot must be registered at this point, except for index
// -1, which asks for a blank flip and has no slot.
s32 GUEST_ABI sceVideoOutSubmitFlip(s32 handle, s32 buffer_index, s32 flip_mode, s64 flip_arg) {
    // Comes first so that a pause holds the game's thread before anything is counted or queued.
    // Both the hook table and the single hook may be absent.
    if (const Bridge::OverlayHooks* overlay = Bridge::Overlay();
        overlay != nullptr && overlay->wait_while_paused != nullptr) {
        overlay->wait_while_paused("frame");
    }
    VideoOutPort* port = PortFor(handle);
    if (port == nullptr) {
        LOG_ERROR("Lib.VideoOut", "Invalid handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    static std::atomic<u64> calls{0};
    const u64 call = ++calls;
    // Prints the first 30 calls and then one in 60, so calls 1 to 30, 60, 120 and so on.
    if (call <= 30 || call % 60 == 0) {
        std::printf(
            "VideoOut: sceVideoOutSubmitFlip #%llu (handle=%d, buf=%d, mode=%d, arg=%lld)\n",
            static_cast<unsigned long long>(call), handle, buffer_index, flip_mode,
            static_cast<long long>(flip_arg));
        std::fflush(stdout);
    }
    static std::atomic<s32> reported_mode{-1};
    // The exchange remembers the last unusual mode, so a warning appears only when it changes:
    // modes 2, 2, 3 warn twice. Mode 1 is not stored, so 2, 1, 2 warns once.
    if (flip_mode != 1 && reported_mode.exchange(flip_mode) != flip_mode) {
        LOG_WARNING("Lib.VideoOut", "flipmode = {}", flip_mode);
    }
    // Accepts -1 to 15. This has to come before the slot lookup, which casts the index to unsigned
    // and uses it on the array without a check.
    if (buffer_index < -1 || buffer_index >= static_cast<s32>(kMaxDisplayBuffers)) {
        LOG_ERROR("Lib.VideoOut", "Invalid bufferIndex = {}", buffer_index);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX;
    }
    if (buffer_index != -1) {
        bool registered = false;
        {
            // Held for the lookup alone and released before the driver is called, since flip_mutex
            // also guards the flip status and is not recursive.
            std::scoped_lock lock{port->flip_mutex};
            registered = port->IsSlotRegistered(buffer_index);
        }
        if (!registered) {
            LOG_ERROR("Lib.VideoOut", "Slot in bufferIndex = {} is not registered", buffer_index);
            return ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX;
        }
    }
    LOG_DEBUG("Lib.VideoOut", "bufferIndex = {}, flipMode = {}, flipArg = {}", buffer_index,
              flip_mode, flip_arg);
    // The last argument marks a flip from the CPU side. A full queue is reported to the guest at
    // once, unlike an end-of-pipe flip, which waits for room.
    if (!Driver()->SubmitFlip(port, buffer_index, flip_arg, false)) {
        std::printf("VideoOut: sceVideoOutSubmitFlip rejected! Flip queue full!\n");
        std::fflush(stdout);
        LOG_ERROR("Lib.VideoOut", "Flip queue is full");
        return ORBIS_VIDEO_OUT_ERROR_FLIP_QUEUE_FULL;
    }
    return 0;
}

// The number of pending flips is the return value itself, so a caller has to tell a count from an
// error code.
s32 GUEST_ABI sceVideoOutIsFlipPending(s32 handle) {
    LOG_TRACE("Lib.VideoOut", "called");
    VideoOutPort* port = PortFor(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    std::scoped_lock lock{port->flip_mutex};
    return port->flip_status.flip_pending_num;
}

// Copies the whole record under the lock so that its fields belong together, then does the slower
// logging from the copy without holding up the thread that updates it.
s32 GUEST_ABI sceVideoOutGetFlipStatus(s32 handle, FlipStatus* status) {
    if (status == nullptr) {
        LOG_ERROR("Lib.VideoOut", "Flip status is null");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    VideoOutPort* port = PortFor(handle);
    if (port == nullptr) {
        LOG_ERROR("Lib.VideoOut", "Invalid port handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    {
        std::scoped_lock lock{port->flip_mutex};
        *status = port->flip_status;
    }
    static std::atomic<u64> calls{0};
    const u64 call = ++calls;
    // Games may poll this, so only the first 10 calls and then one in 300 are printed.
    if (call <= 10 || call % 300 == 0) {
        std::printf("VideoOut: sceVideoOutGetFlipStatus #%llu (handle=%d count=%llu pending=%d "
                    "current=%d)\n",
                    static_cast<unsigned long long>(call), handle,
                    static_cast<unsigned long long>(status->count), status->flip_pending_num,
                    status->current_buffer);
        std::fflush(stdout);
    }
    LOG_TRACE("Lib.VideoOut",
              "count = {}, processTime = {}, tsc = {}, submitTsc = {}, flipArg = {}, gcQueueNum = "
              "{}, flipPendingNum = {}, currentBuffer = {}",
              status->count, status->process_time, status->tsc, status->submit_tsc,
              status->flip_arg, status->gc_queue_num, status->flip_pending_num,
              status->current_buffer);
    return 0;
}

s32 GUEST_ABI sceVideoOutGetVblankStatus(s32 handle, SceVideoOutVblankStatus* status) {
    if (status == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    VideoOutPort* port = PortFor(handle);
    if (port == nullptr) {
        LOG_ERROR("Lib.VideoOut", "Invalid port handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // The vblank record belongs to vo_mutex, not to the flip_mutex used for the flip status.
    std::scoped_lock lock{port->vo_mutex};
    *status = port->vblank_status;
    return 0;
}

// Blocks until the next vblank after the call. There is no timeout, so it returns only once the
// count has moved.
s32 GUEST_ABI sceVideoOutWaitVblank(s32 handle) {
    VideoOutPort* port = PortFor(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    std::unique_lock lock{port->vo_mutex};
    // Read under the same lock the wait releases, so a vblank can't slip in between unnoticed.
    // Comparing counts also sends a spurious wake-up back to waiting.
    const u64 count = port->vblank_status.count;
    port->vblank_cv.wait(lock, [&] { return port->vblank_status.count != count; });
    return 0;
}

s32 GUEST_ABI sceVideoOutGetResolutionStatus(s32 handle, SceVideoOutResolutionStatus* status) {
    LOG_INFO("Lib.VideoOut", "called");
    VideoOutPort* port = OpenPortFor(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    if (status == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    // Copies kResolutionStatusBytes and not the size of the C++ type, so that constant decides how
    // much of the guest's memory is written.
    std::memcpy(status, &port->resolution, kResolutionStatusBytes);
    return 0;
}

// Gives the guest a direct pointer to the port's labels, which RunEopFlip later polls. The array
// must therefore stay plain consecutive 64-bit values, and the port must not move while the guest
// holds the address. Success returns the number of labels, 16, and not 0.
s32 GUEST_ABI sceVideoOutGetBufferLabelAddress(s32 handle, u64* label_address) {
    if (label_address == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    VideoOutPort* port = PortFor(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    *label_address = reinterpret_cast<u64>(port->buffer_labels.data());
    return static_cast<s32>(kMaxDisplayBuffers);
}

s32 GUEST_ABI sceVideoOutAddFlipEvent(s64 equeue, s32 handle, void* udata) {
    // The queue handle is shortened to 32 bits for this message only; the registration below uses
    // all of it.
    std::printf("VideoOut: sceVideoOutAddFlipEvent(eq=%d, handle=%d, udata=%p)\n",
                static_cast<s32>(equeue), handle, udata);
    std::fflush(stdout);
    LOG_INFO("Lib.VideoOut", "handle = {}", handle);
    return AddEvent(equeue, handle, udata, kFlipEventIdent);
}

s32 GUEST_ABI sceVideoOutAddVblankEvent(s64 equeue, s32 handle, void* udata) {
    LOG_INFO("Lib.VideoOut", "handle = {}", handle);
    return AddEvent(equeue, handle, udata, kVblankEventIdent);
}

s32 GUEST_ABI sceVideoOutDeleteFlipEvent(s64 equeue, s32 handle) {
    return DeleteEvent(equeue, handle, kFlipEventIdent);
}

s32 GUEST_ABI sceVideoOutDeleteVblankEvent(s64 equeue, s32 handle) {
    return DeleteEvent(equeue, handle, kVblankEventIdent);
}

s32 GUEST_ABI sceVideoOutGetEventId(const Libraries::Kernel::OrbisKernelEvent* event) {
    if (event == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    if (!IsVideoOutEvent(*event)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT;
    }
    // Only the low 16 bits select the row: an ident of 0x10006 is looked up as 6 and gives id 0.
    // Anything the table lacks is an invalid event.
    const u16 low = static_cast<u16>(event->ident & 0xFFFF);
    for (const EventIdRow& row : kEventIds) {
        if (row.ident == low) {
            return row.id;
        }
    }
    return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT;
}

// The flip argument sits above the low 16 bits of the event's data, which are dropped: 0x50003
// gives 5.
s32 GUEST_ABI sceVideoOutGetEventData(const Libraries::Kernel::OrbisKernelEvent* event, s64* data) {
    if (event == nullptr || data == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    if (!IsVideoOutEvent(*event)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT;
    }
    // The flip argument may be negative: an arithmetic shift keeps its sign.
    *data = static_cast<s64>(event->data) >> 16;
    return 0;
}

s32 GUEST_ABI sceVideoOutGetEventCount(const Libraries::Kernel::OrbisKernelEvent* event) {
    if (event == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    return IsVideoOutEvent(*event) ? 0 : ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT;
}

s32 GUEST_ABI sceVideoOutGetDeviceCapabilityInfo(s32 handle,
                                                 SceVideoOutDeviceCapabilityInfo* info) {
    if (info == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    // Cleared first, so the guest reads a defined value also when there is no driver or presenter.
    // The handle is not checked.
    info->capability = 0;
    VideoOutDriver* driver = Driver();
    FramePresenter* presenter = driver != nullptr ? driver->Presenter() : nullptr;
    // All three must agree: a presenter is attached, its output can do HDR, and the game's
    // attributes allow it.
    if (presenter != nullptr && presenter->HdrAvailable() && GameAllowsHdr()) {
        info->capability |= 0x80;
    }
    return 0;
}

// Only records the value in the guest's structure; sceVideoOutAdjustColor applies it. Both limits,
// 0.1 and 2.0, are accepted, and a gamma out of range is reported before a null pointer.
s32 GUEST_ABI sceVideoOutColorSettingsSetGamma(SceVideoOutColorSettings* settings, f32 gamma) {
    if (gamma < 0.1f || gamma > 2.0f) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    if (settings == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    settings->gamma = gamma;
    return 0;
}

s32 GUEST_ABI sceVideoOutAdjustColor(s32 handle, const SceVideoOutColorSettings* settings) {
    if (settings == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    VideoOutPort* port = PortFor(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // Without a presenter there is nothing to adjust, and the call still succeeds.
    if (FramePresenter* presenter = Driver()->Presenter()) {
        presenter->SetGamma(settings->gamma);
    }
    return 0;
}

void GUEST_ABI sceVideoOutModeSetAny_(SceVideoOutMode* mode, u32 size) {
    // The first four bytes will hold the size, so a smaller structure is refused before anything
    // is written.
    if (mode == nullptr || size < sizeof(u32)) {
        return;
    }
    // The fill must come before the size is written, or it would wipe it out. For a size of 16 the
    // result is the number 16 in four bytes, followed by twelve bytes of 0xFF.
    std::memset(mode, 0xFF, size);
    std::memcpy(mode, &size, sizeof(size));
}

// Records whether the guest wants HDR; the output itself is not switched here. The arguments are
// checked in the order handle, reserved value, mode pointer, which decides the error when several
// are wrong.
s32 GUEST_ABI sceVideoOutConfigureOutputMode_(s32 handle, u32 reserved, const SceVideoOutMode* mode,
                                              const void* options, u32 a, u32 b) {
    VideoOutPort* port = PortFor(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    if (reserved != 0) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    if (mode == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    // Only this one byte of the mode is examined, through a byte pointer, so the other fields do
    // not affect the result.
    const u8 kind = reinterpret_cast<const u8*>(mode)[kModeKindOffset];
    if (kind == kModeKindAny) {
        port->hdr_requested = false;
        return 0;
    }
    if (kind == kModeKindHdr) {
        // A game whose attributes do not allow HDR still gets 0, and the earlier request stays as
        // it was.
        if (GameAllowsHdr()) {
            port->hdr_requested = true;
        }
        return 0;
    }
    return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
}

s32 GUEST_ABI sceVideoOutSetWindowModeMargins(s32 handle, s32 top, s32 bottom) {
    LOG_ERROR("Lib.VideoOut", "(STUBBED) called top = {}, bottom = {}", top, bottom);
    return 0;
}

// Queues nothing by itself: it leaves a one-shot handler for the next GfxFlip interrupt, and the
// flip is submitted from there. The result therefore tells only that the arguments were accepted,
// not that the flip found room in the queue.
s32 sceVideoOutSubmitEopFlip(s32 handle, u32 buffer_index, u32 flip_mode, s64 flip_arg,
                             void** unused) {
    VideoOutDriver* driver = Driver();
    VideoOutPort* port = PortFor(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // The unsigned index is turned back to signed so that 0xFFFFFFFF becomes -1, the blank flip,
    // and passes the range check.
    const s32 index = static_cast<s32>(buffer_index);
    if (index < -1 || index >= static_cast<s32>(kMaxDisplayBuffers)) {
        LOG_ERROR("Lib.VideoOut", "Invalid bufferIndex = {}", index);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX;
    }
    // The handler runs after this function has returned, so it captures by value. The driver and
    // port are plain pointers and must still exist when the interrupt comes.
    Common::Singleton<Platform::IrqController>::Instance()->RegisterOneShot(
        Platform::InterruptId::GfxFlip, [driver, port, index, flip_arg](Platform::InterruptId irq) {
            ASSERT_MSG(irq == Platform::InterruptId::GfxFlip, "An unexpected IRQ occured");
            RunEopFlip(*driver, port, index, flip_arg);
        });
    return 0;
}

namespace {

// A full queue waits for room for a while rather than stopping the process;
// the present thread drains it at the vblank rate.
void SubmitEopFlipWithRoom(VideoOutDriver& driver, VideoOutPort* port, s32 index, s64 flip_arg) {
    // The deadline is looked at only after a failed attempt, so the flip is tried at least once.
    // When the time is up the flip is dropped with a warning, and the caller is not told.
    const auto give_up = std::chrono::steady_clock::now() + kEopRoomWait;
    while (!driver.SubmitFlip(port, index, flip_arg, true)) {
        if (std::chrono::steady_clock::now() >= give_up) {
            LOG_WARNING("Lib.VideoOut", "EOP flip of buffer {} dropped: flip queue full", index);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
}

} // namespace

// Runs when the interrupt fires: waits briefly for the buffer's label to become 1, then submits
// the flip whether or not it did, so that a late label delays a frame but does not stop the
// output.
void RunEopFlip(VideoOutDriver& driver, VideoOutPort* port, s32 index, s64 flip_arg) {
    using Clock = std::chrono::steady_clock;
    if (index < 0) {
        // A blank flip has no label to wait for.
        SubmitEopFlipWithRoom(driver, port, index, flip_arg);
        return;
    }
    std::atomic<u64>& label = port->buffer_labels[static_cast<u32>(index)];
    const auto deadline = Clock::now() + std::chrono::milliseconds{20};
    // Spins instead of sleeping because the label is expected soon, for 20 ms at most, a little
    // over one vblank at 60 Hz. The acquire load keeps the reads that follow from moving ahead of
    // the label.
    while (label.load(std::memory_order_acquire) != 1 && Clock::now() < deadline) {
        _mm_pause();
    }
    // Loaded again because the label may have turned 1 just as the deadline passed; the warning
    // then stays out.
    if (const u64 value = label.load(std::memory_order_acquire); value != 1) {
        static std::atomic<u32> late{0};
        // fetch_add returns the count before the increase, so values 0 to 4 pass and five warnings
        // are logged over all ports and buffers.
        if (late.fetch_add(1) < 5) {
            LOG_WARNING("Lib.VideoOut",
                        "Out of order flip IRQ on buffer {} (label={:#x}), flipping anyway", index,
                        value);
        }
    }
    SubmitEopFlipWithRoom(driver, port, index, flip_arg);
}

void RegisterSymbols(Core::Loader::SymbolsResolver*) {
    using Core::Loader::FunctionAddress;
    // Three functions are listed under two keys each, so a change to one of them affects both
    // entries. sceVideoOutSubmitEopFlip has no entry and no GUEST_ABI mark, as it is meant for
    // callers inside the emulator.
    const Core::Loader::FunctionEntry entries[]{
        {"SbU3dwp80lQ", FunctionAddress(sceVideoOutGetFlipStatus)},
        {"U46NwOiJpys", FunctionAddress(sceVideoOutSubmitFlip)},
        {"w3BY+tAEiQY", FunctionAddress(sceVideoOutRegisterBuffers)},
        {"HXzjK9yI30k", FunctionAddress(sceVideoOutAddFlipEvent)},
        {"Xru92wHJRmg", FunctionAddress(sceVideoOutAddVblankEvent)},
        {"CBiu4mCE1DA", FunctionAddress(sceVideoOutSetFlipRate)},
        {"i6-sR91Wt-4", FunctionAddress(sceVideoOutSetBufferAttribute)},
        {"6kPnj51T62Y", FunctionAddress(sceVideoOutGetResolutionStatus)},
        {"8XGijEoThE0", FunctionAddress(sceVideoOutGetResolutionStatus)},
        {"Ek+VR4lcJQI", FunctionAddress(sceVideoOutAddVblankEvent)},
        {"Up36PTk687E", FunctionAddress(sceVideoOutOpen)},
        {"zgXifHT9ErY", FunctionAddress(sceVideoOutIsFlipPending)},
        {"N5KDtkIjjJ4", FunctionAddress(sceVideoOutUnregisterBuffers)},
        {"OcQybQejHEY", FunctionAddress(sceVideoOutGetBufferLabelAddress)},
        {"uquVH4-Du78", FunctionAddress(sceVideoOutClose)},
        {"1FZBKy8HeNU", FunctionAddress(sceVideoOutGetVblankStatus)},
        {"d1AjT2uZJn0", FunctionAddress(sceVideoOutGetVblankStatus)},
        {"kGVLc3htQE8", FunctionAddress(sceVideoOutGetDeviceCapabilityInfo)},
        {"j6RaAUlaLv0", FunctionAddress(sceVideoOutWaitVblank)},
        {"U2JJtSqNKZI", FunctionAddress(sceVideoOutGetEventId)},
        {"rWUTcKdkUzQ", FunctionAddress(sceVideoOutGetEventData)},
        {"Mt4QHHkxkOc", FunctionAddress(sceVideoOutGetEventCount)},
        {"DYhhWbJSeRg", FunctionAddress(sceVideoOutColorSettingsSetGamma)},
        {"pv9CI5VC+R0", FunctionAddress(sceVideoOutAdjustColor)},
        {"-Ozn0F1AFRg", FunctionAddress(sceVideoOutDeleteFlipEvent)},
        {"oNOQn3knW6s", FunctionAddress(sceVideoOutDeleteVblankEvent)},
        {"pjkDsgxli6c", FunctionAddress(sceVideoOutModeSetAny_)},
        {"N1bEoJ4SRw4", FunctionAddress(sceVideoOutConfigureOutputMode_)},
        {"MTxxrOCeSig", FunctionAddress(sceVideoOutSetWindowModeMargins)},
        {"IOdgHlCGU-k", FunctionAddress(sceVideoOutSubmitChangeBufferAttribute)},
    };
    Core::Loader::AddFunctions(entries, "libSceVideoOut", "libSceVideoOut");
}

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // The size is read from the settings once; if this function runs again, the new driver gets
    // the same size.
    static const u32 width =
        static_cast<u32>(EmulatorSettingsImpl::Number("TARVEX_INTERNAL_WIDTH"));
    static const u32 height =
        static_cast<u32>(EmulatorSettingsImpl::Number("TARVEX_INTERNAL_HEIGHT"));
    // This is the moment the choice of presenter is fixed. Null is allowed: the driver is created
    // all the same and flips still complete.
    FramePresenter* presenter = g_presenter.load();
    if (presenter == nullptr) {
        std::printf("VideoOut: no presenter attached; flips complete without showing an image\n");
        std::fflush(stdout);
    }
    // Comes before the symbols are registered, so a guest call that is reached through them finds
    // a driver. A driver from an earlier call is replaced and destroyed.
    CreateDriver(width, height, PacingConfig::FromEnvironment(), presenter);
    // Stops the driver's threads at exit before the event-queue table and the
    // other statics they use are destroyed (those were made before this
    // registration, so they are destroyed after it runs).
    static const bool stop_at_exit = [] {
        // The static makes this registration happen once however often the library is registered;
        // the handler destroys whichever driver is current at exit.
        std::atexit([] { DestroyDriver(); });
        return true;
    }();
    (void)stop_at_exit;

    RegisterSymbols(sym);
}

} // namespace Libraries::VideoOut
