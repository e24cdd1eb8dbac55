#pragma once
// The video-out driver: the display port with its buffer slots, labels and
// status records, the flip queue, and the present pacing of an emulated
// vertical blank, a frame-rate limit and the game's flip rate.
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/types.h"
#include "common/unique_function.h"
#include "core/libraries/videoout/buffer.h"
#include "core/libraries/videoout/frame_stats.h"
#include "core/libraries/videoout/presenter_hooks.h"

namespace Libraries::VideoOut {

constexpr u32 kMaxDisplayBuffers = 16;
constexpr u32 kMaxAttributeGroups = 4;
// A new buffer flip is refused while more than this many are pending.
constexpr s32 kMaxPendingFlips = 16;
constexpr s64 kLastFrameRedrawNs = 16'000'000;

struct VideoOutBuffer {
    s32 group_index = -1;
    u64 address_left = 0;
    u64 address_right = 0;
};

struct VideoOutPort {
    explicit VideoOutPort(u32 width, u32 height);

    SceVideoOutResolutionStatus resolution{};
    std::array<VideoOutBuffer, kMaxDisplayBuffers> buffer_slots{};
    std::array<std::atomic<u64>, kMaxDisplayBuffers> buffer_labels{};
    std::array<BufferAttributeGroup, kMaxAttributeGroups> groups{};
    FlipStatus flip_status{};
    SceVideoOutVblankStatus vblank_status{};
    std::vector<s64> flip_events;
    std::vector<s64> vblank_events;
    std::mutex vo_mutex;   // vblank status, label condition, event lists
    std::mutex flip_mutex; // flip status, attribute groups
    std::condition_variable label_cv;
    std::condition_variable vblank_cv;
    std::atomic<s32> flip_rate{0};
    std::atomic<s32> prev_index{-1};
    std::atomic<bool> is_open{false};
    std::atomic<bool> hdr_requested{false};

    // Waits under the vblank mutex until pred() holds; pred runs with it held.
    template <typename Pred>
    void WaitVoLabel(Pred&& pred) {
        std::unique_lock lock{vo_mutex};
        label_cv.wait(lock, std::forward<Pred>(pred));
    }

    s32 FindFreeGroup() const;
    bool IsSlotRegistered(s32 index) const {
        return buffer_slots[static_cast<u32>(index)].group_index >= 0;
    }
};

// How the present thread paces: fixed at its start, apart from the settings'
// frame limit, which is read again at every vblank.
struct PacingConfig {
    u32 vblank_hz = 60;
    // The frame limit comes from the environment (TARVEX_FPS_LIMIT set, or a
    // 480 Hz vblank) rather than the settings.
    bool env_limit_mode = false;
    u32 env_limit = 0;
    bool use_swap_thread = true;
    bool frame_stats = true;
    const char* frame_csv = nullptr;

    static PacingConfig FromEnvironment();
};

class VideoOutDriver {
public:
    struct Request {
        Vulkan::Frame* frame;
        VideoOutPort* port;
        s64 flip_arg;
        s32 index;
        bool eop;
        bool prepared; // false only when no presenter is attached
    };

    VideoOutDriver(u32 width, u32 height, const PacingConfig& config,
                   FramePresenter* presenter = nullptr);
    ~VideoOutDriver();
    VideoOutDriver(const VideoOutDriver&) = delete;
    VideoOutDriver& operator=(const VideoOutDriver&) = delete;

    // Attached by their owners; null detaches.
    void SetEventQueues(const EventQueueAccess* access);
    void SetCommandPoster(CommandPoster poster, void* owner);
    const EventQueueAccess* EventQueues() const { return events.load(); }
    FramePresenter* Presenter() const { return presenter; }

    s32 Open();
    void Close(s32 handle);
    VideoOutPort* GetPort(s32 handle);

    s32 RegisterBuffers(VideoOutPort* port, s32 start, const void* const* addresses, s32 count,
                        const BufferAttribute* attribute);
    s32 UnregisterBuffers(VideoOutPort* port, s32 group);
    s32 ChangeBufferAttribute(VideoOutPort* port, s32 group, const BufferAttribute* attribute);

    // False when the flip queue is full (buffer flips only).
    bool SubmitFlip(VideoOutPort* port, s32 index, s64 flip_arg, bool eop);

    // The time a flip is allowed under the frame limit; exposed for tests.
    u32 CurrentFrameLimit() const;

private:
    // Posts a flip to the command processor's queue; false without a queue.
    bool PostFlip(VideoOutPort* port, s32 index, s64 flip_arg);
    void SubmitFlipInternal(VideoOutPort* port, s32 index, s64 flip_arg, bool eop);
    void Flip(const Request& request);
    void PresentThread(std::stop_token stop);
    void SwapThread(std::stop_token stop);
    void RunPresenter(Common::UniqueFunction<void> job, bool droppable);
    void DrawBlankFrame();
    void DrawLastFrame();
    void Vblank();
    std::optional<Request> PopRequest();
    void TriggerAll(const std::vector<s64>& queues, u64 ident, u64 data);

    PacingConfig config;
    FramePresenter* presenter;
    std::atomic<const EventQueueAccess*> events{nullptr};
    // Held while posting, so that a detach waits for a post in progress.
    std::mutex poster_mutex;
    CommandPoster poster = nullptr;
    void* poster_owner = nullptr;
    // Flips posted and not yet run or discarded by the command queue.
    std::atomic<u32> posted_flips{0};

    std::mutex swap_mutex;
    std::condition_variable_any swap_cv;
    std::deque<Common::UniqueFunction<void>> swap_jobs;
    bool swap_busy = false;

    std::mutex mutex;
    std::condition_variable_any submit_cv;
    VideoOutPort main_port;
    std::deque<Request> requests;
    std::unique_ptr<FrameStats> stats;
    u64 flip_count = 0;

    std::jthread swap_thread;
    std::jthread present_thread;
};

} // namespace Libraries::VideoOut
