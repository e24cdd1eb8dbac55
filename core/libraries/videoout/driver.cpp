#include "core/libraries/videoout/driver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/log.h"
#include "common/port_stats.h"
#include "common/thread.h"
#include "gpu/shim/kernel_shims.h"
#include "gpu/shim/services.h"
#include "host/sleep.h"
#include "port/port_settings.h"
#include "video_core/renderer_vulkan/device/vk_frame_capture.h"

namespace Libraries::VideoOut {

namespace {

using SteadyNs = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

s64 Now() {
    return Host::MonotonicNs();
}

SteadyNs AsTimePoint(s64 ns) {
    return SteadyNs{std::chrono::nanoseconds{ns}};
}

// The checks every attribute passes on registration and on change.
s32 CheckAttribute(const BufferAttribute& a) {
    if (a.reserved0 != 0 || a.reserved1 != 0) {
        LOG_ERROR("Lib.VideoOut", "Invalid reserved members");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    if (a.aspect_ratio != 0) {
        LOG_ERROR("Lib.VideoOut", "Invalid aspect ratio = {}", a.aspect_ratio);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ASPECT_RATIO;
    }
    if (a.pitch_in_pixel < a.width) {
        LOG_ERROR("Lib.VideoOut", "Buffer width {} is larger than pitch {}", a.width,
                  a.pitch_in_pixel);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_PITCH;
    }
    if (a.tiling_mode >= 2) {
        LOG_ERROR("Lib.VideoOut", "Invalid tilingMode = {}", a.tiling_mode);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_TILING_MODE;
    }
    return 0;
}

bool ValidGroup(const VideoOutPort& port, s32 group) {
    return group >= 0 && group < static_cast<s32>(kMaxAttributeGroups) &&
           port.groups[static_cast<u32>(group)].is_occupied;
}

// A flip leaves the pending counts. A close in between has already reset
// them, so they never go below 0.
void RetireFlip(FlipStatus& status, bool eop) {
    if (eop && status.gc_queue_num > 0) {
        --status.gc_queue_num;
    }
    if (status.flip_pending_num > 0) {
        --status.flip_pending_num;
    }
}

bool ShouldPrint(u64 count) {
    return count <= 30 || count % 60 == 0;
}

} // namespace

VideoOutPort::VideoOutPort(u32 width, u32 height) {
    resolution.full_width = width;
    resolution.full_height = height;
    resolution.pane_width = width;
    resolution.pane_height = height;
    resolution.refresh_rate = 3;
    resolution.screen_size_in_inch = 50.0f;
    flip_status.flip_arg = -1;
    flip_status.current_buffer = -1;
}

s32 VideoOutPort::FindFreeGroup() const {
    for (u32 i = 0; i < kMaxAttributeGroups; ++i) {
        if (!groups[i].is_occupied) {
            return static_cast<s32>(i);
        }
    }
    return -1;
}

PacingConfig PacingConfig::FromEnvironment() {
    PacingConfig c;
    c.vblank_hz = static_cast<u32>(EmulatorSettingsImpl::GetVblankFrequency());
    const int limit = EmulatorSettingsImpl::GetFrameLimit();
    c.env_limit_mode = limit >= 0 || c.vblank_hz == 480;
    c.env_limit = static_cast<u32>(std::max(0, limit));
    const char* present = std::getenv("TARVEX_PRESENT_THREAD");
    c.use_swap_thread = present == nullptr || present[0] != '0';
    c.frame_stats = EmulatorSettingsImpl::Flag("TARVEX_FRAME_STATS", true);
    c.frame_csv = EmulatorSettingsImpl::NonEmpty("TARVEX_FRAME_CSV");
    return c;
}

VideoOutDriver::VideoOutDriver(u32 width, u32 height, const PacingConfig& config_,
                               FramePresenter* presenter_)
    : config{config_}, presenter{presenter_}, main_port{width, height} {
    if (config.frame_stats) {
        stats = std::make_unique<FrameStats>(
            FrameStats::Options{&ProcessStats(), stdout, config.frame_csv, config.vblank_hz});
    }
    if (config.use_swap_thread) {
        swap_thread = std::jthread{[this](std::stop_token stop) { SwapThread(stop); }};
    }
    present_thread = std::jthread{[this](std::stop_token stop) { PresentThread(stop); }};
}

VideoOutDriver::~VideoOutDriver() {
    // Posted flips hold this driver: wait until the command queue has run or
    // dropped each of them.
    SetCommandPoster(nullptr, nullptr);
    for (u32 n = posted_flips.load(); n != 0; n = posted_flips.load()) {
        posted_flips.wait(n);
    }
    present_thread.request_stop();
    if (present_thread.joinable()) {
        present_thread.join();
    }
    swap_thread.request_stop();
    if (swap_thread.joinable()) {
        swap_thread.join();
    }
}

void VideoOutDriver::SetEventQueues(const EventQueueAccess* access) {
    events.store(access);
}

void VideoOutDriver::SetCommandPoster(CommandPoster poster_, void* owner) {
    std::scoped_lock lock{poster_mutex};
    poster = poster_;
    poster_owner = owner;
}

s32 VideoOutDriver::Open() {
    if (main_port.is_open.exchange(true)) {
        LOG_ERROR("Lib.VideoOut", "All available handles are open");
        return ORBIS_VIDEO_OUT_ERROR_RESOURCE_BUSY;
    }
    return 1;
}

void VideoOutDriver::Close(s32) {
    VideoOutPort& port = main_port;
    {
        std::scoped_lock lock{mutex};
        port.is_open = false;
        port.flip_rate = 0;
        port.prev_index = -1;
    }
    {
        std::scoped_lock lock{port.flip_mutex};
        port.groups = {};
        port.flip_status = {};
        port.flip_status.flip_arg = -1;
        port.flip_status.current_buffer = -1;
        port.buffer_slots = {};
    }
    std::vector<s64> flips;
    std::vector<s64> vblanks;
    {
        std::scoped_lock lock{port.vo_mutex};
        port.vblank_status = {};
        for (auto& label : port.buffer_labels) {
            label = 0;
        }
        flips.swap(port.flip_events);
        vblanks.swap(port.vblank_events);
    }
    port.label_cv.notify_all();
    if (const EventQueueAccess* access = events.load()) {
        for (const s64 queue : flips) {
            access->remove(queue, kFlipEventIdent);
        }
        for (const s64 queue : vblanks) {
            access->remove(queue, kVblankEventIdent);
        }
    }
}

VideoOutPort* VideoOutDriver::GetPort(s32 handle) {
    return handle == 1 ? &main_port : nullptr;
}

s32 VideoOutDriver::RegisterBuffers(VideoOutPort* port, s32 start, const void* const* addresses,
                                    s32 count, const BufferAttribute* attribute) {
    std::unique_lock flip_lock{port->flip_mutex};
    const s32 group = port->FindFreeGroup();
    if (group < 0) {
        return ORBIS_VIDEO_OUT_ERROR_NO_EMPTY_SLOT;
    }
    const u32 ustart = static_cast<u32>(start);
    const u32 ucount = static_cast<u32>(count);
    if (ucount > kMaxDisplayBuffers || ustart > kMaxDisplayBuffers ||
        ustart + ucount > kMaxDisplayBuffers) {
        LOG_ERROR("Lib.VideoOut",
                  "Attempted to register too many buffers startIndex = {}, bufferNum = {}", start,
                  count);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    for (u32 i = ustart; i < ustart + ucount; ++i) {
        if (port->buffer_slots[i].group_index >= 0) {
            return ORBIS_VIDEO_OUT_ERROR_SLOT_OCCUPIED;
        }
    }
    if (const s32 error = CheckAttribute(*attribute); error != 0) {
        return error;
    }
    const BufferAttribute& a = *attribute;
    LOG_INFO("Lib.VideoOut",
             "startIndex = {}, bufferNum = {}, pixelFormat = {}, aspectRatio = {}, tilingMode = "
             "{}, width = {}, height = {}, pitchInPixel = {}, option = {:#x}",
             start, count, GetPixelFormatString(PixelFormat{a.pixel_format}), a.aspect_ratio,
             a.tiling_mode, a.width, a.height, a.pitch_in_pixel, a.option);
    BufferAttributeGroup& entry = port->groups[static_cast<u32>(group)];
    entry.is_occupied = true;
    entry.attrib = a;
    const BufferAttributeGroup group_copy = entry;
    for (u32 i = 0; i < ucount; ++i) {
        const u64 address = reinterpret_cast<u64>(addresses[i]);
        port->buffer_slots[ustart + i] = {group, address, 0};
    }
    flip_lock.unlock();
    for (u32 i = 0; i < ucount; ++i) {
        const u64 address = reinterpret_cast<u64>(addresses[i]);
        {
            std::scoped_lock lock{port->vo_mutex};
            port->buffer_labels[ustart + i] = 0;
        }
        port->label_cv.notify_all();
        // A draw into a display buffer closes the scene of a frame.
        Vulkan::FrameCapture::AddDisplayBuffer(address);
        if (presenter != nullptr) {
            presenter->RegisterVideoOutSurface(group_copy, address);
        }
        LOG_INFO("Lib.VideoOut", "buffers[{}] = {:#x}", ustart + i, address);
    }
    return group;
}

s32 VideoOutDriver::UnregisterBuffers(VideoOutPort* port, s32 group) {
    std::scoped_lock lock{port->flip_mutex};
    if (!ValidGroup(*port, group)) {
        LOG_ERROR("Lib.VideoOut", "Invalid attribute index {}", group);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    port->groups[static_cast<u32>(group)].is_occupied = false;
    for (auto& slot : port->buffer_slots) {
        if (slot.group_index == group) {
            slot.group_index = -1;
        }
    }
    return 0;
}

s32 VideoOutDriver::ChangeBufferAttribute(VideoOutPort* port, s32 group,
                                          const BufferAttribute* attribute) {
    std::scoped_lock lock{port->flip_mutex};
    if (!ValidGroup(*port, group)) {
        LOG_ERROR("Lib.VideoOut", "Invalid attribute index {}", group);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    if (const s32 error = CheckAttribute(*attribute); error != 0) {
        return error;
    }
    const BufferAttribute& a = *attribute;
    LOG_INFO("Lib.VideoOut",
             "attributeIndex = {}, pixelFormat = {}, aspectRatio = {}, tilingMode = {}, width = "
             "{}, height = {}, pitchInPixel = {}, option = {:#x}",
             group, GetPixelFormatString(PixelFormat{a.pixel_format}), a.aspect_ratio,
             a.tiling_mode, a.width, a.height, a.pitch_in_pixel, a.option);
    port->groups[static_cast<u32>(group)].attrib = a;
    return 0;
}

bool VideoOutDriver::SubmitFlip(VideoOutPort* port, s32 index, s64 flip_arg, bool eop) {
    {
        std::scoped_lock lock{port->flip_mutex};
        if (index != -1 && port->flip_status.flip_pending_num > kMaxPendingFlips) {
            std::printf("VideoOut: SubmitFlip rejected: queue full (pending=%d)\n",
                        port->flip_status.flip_pending_num);
            std::fflush(stdout);
            LOG_ERROR("Lib.VideoOut", "Flip queue is full");
            return false;
        }
        if (eop) {
            ++port->flip_status.gc_queue_num;
        }
        ++port->flip_status.flip_pending_num;
        port->flip_status.submit_tsc = Libraries::Kernel::sceKernelReadTsc();
    }
    if (eop || !PostFlip(port, index, flip_arg)) {
        SubmitFlipInternal(port, index, flip_arg, eop);
    }
    return true;
}

bool VideoOutDriver::PostFlip(VideoOutPort* port, s32 index, s64 flip_arg) {
    // Counts the flip until the command runs or the queue drops it.
    struct Posted {
        std::atomic<u32>* count;
        explicit Posted(std::atomic<u32>* c) : count{c} { count->fetch_add(1); }
        Posted(Posted&& other) noexcept : count{std::exchange(other.count, nullptr)} {}
        Posted(const Posted&) = delete;
        ~Posted() {
            if (count != nullptr) {
                count->fetch_sub(1);
                count->notify_all();
            }
        }
    };
    std::scoped_lock lock{poster_mutex};
    if (poster == nullptr) {
        return false;
    }
    poster(poster_owner, [this, port, index, flip_arg, token = Posted{&posted_flips}] {
        SubmitFlipInternal(port, index, flip_arg, false);
    });
    return true;
}

void VideoOutDriver::SubmitFlipInternal(VideoOutPort* port, s32 index, s64 flip_arg, bool eop) {
    Vulkan::Frame* frame = nullptr;
    if (index == -1) {
        frame = presenter != nullptr ? presenter->PrepareBlankFrame(false) : nullptr;
    } else {
        std::unique_lock lock{port->flip_mutex};
        const VideoOutBuffer slot = port->buffer_slots[static_cast<u32>(index)];
        if (slot.group_index < 0) {
            // Freed since the submission: drop the flip instead of stopping.
            RetireFlip(port->flip_status, eop);
            lock.unlock();
            static std::atomic<bool> logged{false};
            if (!logged.exchange(true)) {
                LOG_ERROR("Lib.VideoOut", "Dropped a flip of unregistered buffer {}", index);
            }
            return;
        }
        const BufferAttributeGroup group = port->groups[static_cast<u32>(slot.group_index)];
        lock.unlock();
        if (presenter != nullptr) {
            frame = presenter->PrepareFrame(group, slot.address_left);
        }
    }
    // Frame preparation counts the flips it prepares.
    if (presenter == nullptr || index == -1) {
        PortStats::flips.fetch_add(1, std::memory_order_relaxed);
    }
    {
        std::scoped_lock lock{mutex};
        requests.push_back({frame, port, flip_arg, index, eop, presenter != nullptr});
    }
    submit_cv.notify_all();
}

std::optional<VideoOutDriver::Request> VideoOutDriver::PopRequest() {
    std::scoped_lock lock{mutex};
    if (requests.empty()) {
        return std::nullopt;
    }
    Request request = requests.front();
    requests.pop_front();
    return request;
}

u32 VideoOutDriver::CurrentFrameLimit() const {
    if (config.env_limit_mode) {
        return config.env_limit;
    }
    const PortSettings::Values* settings = PortSettings::Get();
    const int limit = settings->fps_limit.load();
    if (limit <= 0) {
        return 0;
    }
    return static_cast<u32>(std::min(limit, settings->active_engine_fps.load()));
}

void VideoOutDriver::TriggerAll(const std::vector<s64>& queues, u64 ident, u64 data) {
    const EventQueueAccess* access = events.load();
    if (access == nullptr) {
        return;
    }
    for (const s64 queue : queues) {
        access->trigger(queue, ident, data);
    }
}

void VideoOutDriver::Vblank() {
    VideoOutPort& port = main_port;
    {
        std::scoped_lock lock{port.vo_mutex};
        TriggerAll(port.vblank_events, kVblankEventIdent,
                   (port.vblank_status.count << 16) | kVblankEventIdent);
        ++port.vblank_status.count;
        port.vblank_status.process_time = Libraries::Kernel::sceKernelGetProcessTime();
        port.vblank_status.tsc = Libraries::Kernel::sceKernelReadTsc();
    }
    port.vblank_cv.notify_all();
}

namespace {

// The left address of the flipped buffer; 0 for a blank flip.
u64 ShownAddress(VideoOutPort& port, s32 index) {
    if (index < 0) {
        return 0;
    }
    std::scoped_lock lock{port.flip_mutex};
    return port.buffer_slots[static_cast<u32>(index)].address_left;
}

} // namespace

void VideoOutDriver::Flip(const Request& request) {
    VideoOutPort* port = request.port;
    ++flip_count;
    if (ShouldPrint(flip_count)) {
        s32 pending = 0;
        {
            std::scoped_lock lock{port->flip_mutex};
            pending = port->flip_status.flip_pending_num;
        }
        std::printf("VideoOut: Flip #%llu index=%d arg=%lld prev=%d pending=%d\n",
                    static_cast<unsigned long long>(flip_count), request.index,
                    static_cast<long long>(request.flip_arg), port->prev_index.load(), pending);
        std::fflush(stdout);
    }
    if (presenter != nullptr && request.frame != nullptr) {
        RunPresenter(
            [this, frame = request.frame, hdr = port->hdr_requested.load()] {
                if (presenter->HdrAvailable()) {
                    presenter->SetHdr(hdr);
                }
                presenter->Present(frame, false, true);
            },
            false);
    }
    Vulkan::FrameCapture::OnFlip(ShownAddress(*port, request.index));
    if (stats) {
        stats->OnFlip(flip_count, Now());
    }
    {
        std::scoped_lock lock{port->flip_mutex};
        FlipStatus& status = port->flip_status;
        ++status.count;
        status.process_time = Libraries::Kernel::sceKernelGetProcessTime();
        status.tsc = Libraries::Kernel::sceKernelReadTsc();
        status.flip_arg = request.flip_arg;
        status.current_buffer = request.index;
        RetireFlip(status, request.eop);
    }
    {
        std::scoped_lock lock{port->vo_mutex};
        TriggerAll(port->flip_events, kFlipEventIdent,
                   (static_cast<u64>(request.flip_arg) << 16) | kFlipEventIdent);
    }
    if (const s32 prev = port->prev_index.exchange(request.index); prev >= 0) {
        {
            std::scoped_lock lock{port->vo_mutex};
            port->buffer_labels[static_cast<u32>(prev)] = 0;
        }
        port->label_cv.notify_one();
    }
}

void VideoOutDriver::RunPresenter(Common::UniqueFunction<void> job, bool droppable) {
    if (!config.use_swap_thread) {
        job();
        return;
    }
    {
        std::scoped_lock lock{swap_mutex};
        if (droppable && (swap_busy || !swap_jobs.empty())) {
            return;
        }
        swap_jobs.push_back(std::move(job));
    }
    swap_cv.notify_one();
}

void VideoOutDriver::SwapThread(std::stop_token stop) {
    Common::SetCurrentThreadName("port:Present");
    for (;;) {
        Common::UniqueFunction<void> job;
        {
            std::unique_lock lock{swap_mutex};
            swap_busy = false;
            swap_cv.wait(lock, stop, [this] { return !swap_jobs.empty(); });
            if (swap_jobs.empty()) {
                return;
            }
            job = std::move(swap_jobs.front());
            swap_jobs.pop_front();
            swap_busy = true;
        }
        job();
    }
}

void VideoOutDriver::DrawBlankFrame() {
    if (presenter == nullptr) {
        return;
    }
    // On this thread frames only come back through Present: with none free
    // the blank frame is dropped, not waited for.
    RunPresenter(
        [this] {
            if (Vulkan::Frame* frame = presenter->PrepareBlankFrame(true)) {
                presenter->Present(frame, false, false);
            }
        },
        true);
}

void VideoOutDriver::DrawLastFrame() {
    if (presenter == nullptr) {
        return;
    }
    RunPresenter(
        [this] {
            if (Vulkan::Frame* frame = presenter->PrepareLastFrame()) {
                presenter->Present(frame, true, true);
            }
        },
        true);
}

void VideoOutDriver::PresentThread(std::stop_token stop) {
    const u32 vblank_hz = config.vblank_hz;
    const s64 period = 1'000'000'000 / static_cast<s64>(vblank_hz);
    Common::SetCurrentThreadName("Corvane:PresentThread");
    Common::SetCurrentThreadRealtime(std::chrono::nanoseconds{period});
    Common::AccurateTimer timer{std::chrono::nanoseconds{period}};

    u32 limit = CurrentFrameLimit();
    const auto frame_period = [](u32 l) { return l != 0 ? 1'000'000'000 / s64{l} : s64{0}; };
    s64 frame_ns = frame_period(limit);
    s64 next_frame = Now();
    std::printf("VideoOut: vblank %u Hz, frame limit %u FPS\n", vblank_hz, limit);
    std::fflush(stdout);
    s64 last_frame_due = Now();
    // With no presenter a request carries no frame and is still flipped.
    const auto flippable = [](const Request& r) { return r.frame != nullptr || !r.prepared; };
    const auto take_flip = [&](const Request& r, s64 t) {
        next_frame = std::max(next_frame + frame_ns, t - frame_ns);
        Flip(r);
    };

    while (!stop.stop_requested()) {
        if (const u32 l = CurrentFrameLimit(); l != limit) {
            limit = l;
            frame_ns = frame_period(limit);
            next_frame = Now();
            std::printf("VideoOut: frame limit %u FPS\n", limit);
            std::fflush(stdout);
        }
        timer.Start();
        const s64 vblank_end = Now() + period;
        const s64 t = Now();
        // The rate is the game's value: a negative one counts as 0 rather
        // than dividing by zero.
        const u64 rate = static_cast<u64>(std::max(main_port.flip_rate.load(), 0));
        const bool skip =
            (limit != 0 && t < next_frame) || main_port.vblank_status.count % (rate + 1) != 0;
        std::optional<Request> request = skip ? std::nullopt : PopRequest();
        if (request && flippable(*request)) {
            if (limit != 0) {
                take_flip(*request, t);
            } else {
                Flip(*request);
            }
        } else if (timer.Balance().count() < 0) {
            if (!main_port.is_open) {
                DrawBlankFrame();
            } else if (Bridge::GamePaused() && t >= last_frame_due) {
                DrawLastFrame();
                last_frame_due = t + kLastFrameRedrawNs;
            }
        }
        Vblank();
        if (rate != 0) {
            timer.End();
            continue;
        }
        // Flip rate 0: flip as soon as a frame is ready within this vblank.
        while (!stop.stop_requested()) {
            {
                std::unique_lock lock{mutex};
                if (!submit_cv.wait_until(lock, stop, AsTimePoint(vblank_end),
                                          [this] { return !requests.empty(); })) {
                    break;
                }
            }
            if (Now() < next_frame) {
                if (next_frame >= vblank_end) {
                    break;
                }
                Host::SleepUntilNs(next_frame, false);
            }
            const s64 now = Now();
            std::optional<Request> more = PopRequest();
            if (!more || !flippable(*more)) {
                continue;
            }
            take_flip(*more, now);
        }
        Host::SleepUntilNs(vblank_end, false);
    }
}

} // namespace Libraries::VideoOut
