#pragma once
// Test doubles around the video-out driver: a presenter with token frames
// that records what it was asked to show, a command-processor queue that the
// test drains on its own thread, and event queues that record triggers.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/thread.h"
#include "core/libraries/videoout/video_out.h"

namespace VideoOutTest {

using namespace Libraries::VideoOut;
using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds{20};

// Waits with a generous deadline until pred holds under the lock.
template <typename Pred>
bool WaitFor(std::mutex& m, std::condition_variable& cv, Pred pred) {
    std::unique_lock lock{m};
    return cv.wait_for(lock, kDeadline, pred);
}

// A call that blocks in the driver, on a thread of its own. Finish waits for
// it until the deadline; past it, release runs until the call returns, so a
// broken driver fails the test instead of holding the binary.
class BlockingCall {
public:
    BlockingCall(std::function<void()> call, std::function<void()> release)
        : release_{std::move(release)}, worker_{[this, call = std::move(call)] {
              call();
              {
                  std::scoped_lock lock{mutex_};
                  done_ = true;
              }
              cv_.notify_all();
          }} {}
    ~BlockingCall() {
        if (worker_.joinable()) {
            Finish();
        }
    }
    BlockingCall(const BlockingCall&) = delete;
    BlockingCall& operator=(const BlockingCall&) = delete;

    // True when the call returned before the deadline.
    bool Finish() {
        std::unique_lock lock{mutex_};
        const bool in_time = cv_.wait_for(lock, kDeadline, [this] { return done_; });
        while (!done_) {
            lock.unlock();
            release_();
            lock.lock();
            cv_.wait_for(lock, std::chrono::milliseconds{10}, [this] { return done_; });
        }
        lock.unlock();
        worker_.join();
        return in_time;
    }

private:
    std::function<void()> release_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread worker_; // last: starts once the rest is built
};

// Ends a missed vblank wait on the port: counts one more vblank.
inline void ReleaseVblankWaiters(VideoOutPort* port) {
    {
        std::scoped_lock lock{port->vo_mutex};
        ++port->vblank_status.count;
    }
    port->vblank_cv.notify_all();
}

// sceVideoOutWaitVblank within the deadline: its result, or nullopt when no
// vblank came (the waiter is then released).
inline std::optional<s32> WaitVblankWithin(s32 handle) {
    s32 result = 0;
    VideoOutPort* port = Driver()->GetPort(handle);
    BlockingCall call{[&result, handle] { result = sceVideoOutWaitVblank(handle); },
                      [port] {
                          if (port != nullptr) {
                              ReleaseVblankWaiters(port);
                          }
                      }};
    if (!call.Finish()) {
        return std::nullopt;
    }
    return result;
}

class TestPresenter final : public FramePresenter {
public:
    struct Shown {
        u64 address; // 0: blank
        bool reused;
        bool paced;
        std::string thread;
        Clock::time_point when;
    };

    Vulkan::Frame* PrepareBlankFrame(bool) override { return Token(0); }
    Vulkan::Frame* PrepareFrame(const BufferAttributeGroup&, u64 address) override {
        return Token(address);
    }
    Vulkan::Frame* PrepareLastFrame() override {
        std::scoped_lock lock{mutex};
        return last == ~0ull ? nullptr : Token(last);
    }
    void Present(Vulkan::Frame* frame, bool reused, bool paced) override {
        {
            std::scoped_lock lock{mutex};
            const u64 address = Address(frame);
            shown.push_back({address, reused, paced, Common::GetCurrentThreadName(), Clock::now()});
            if (!reused) {
                last = address;
            }
        }
        cv.notify_all();
    }
    void RegisterVideoOutSurface(const BufferAttributeGroup&, u64 address) override {
        std::scoped_lock lock{mutex};
        surfaces.push_back(address);
    }
    bool HdrAvailable() const override { return hdr_available; }
    void SetHdr(bool hdr) override { hdr_on = hdr; }
    void SetGamma(f32 g) override { gamma = g; }

    // Presents of new frames (not blank, not reused).
    std::vector<Shown> Flips() {
        std::scoped_lock lock{mutex};
        std::vector<Shown> out;
        for (const Shown& s : shown) {
            if (s.paced && !s.reused) {
                out.push_back(s);
            }
        }
        return out;
    }
    bool WaitFlips(size_t n) {
        std::unique_lock lock{mutex};
        return cv.wait_for(lock, kDeadline, [&] {
            size_t count = 0;
            for (const Shown& s : shown) {
                count += s.paced && !s.reused ? 1 : 0;
            }
            return count >= n;
        });
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Shown> shown;
    std::vector<u64> surfaces;
    u64 last = ~0ull;
    bool hdr_available = false;
    std::atomic<bool> hdr_on{false};
    std::atomic<f32> gamma{0.0f};

private:
    // Frame tokens: the buffer address, offset so that address 0 is a valid
    // token too.
    static Vulkan::Frame* Token(u64 address) {
        return reinterpret_cast<Vulkan::Frame*>(address + 1);
    }
    static u64 Address(Vulkan::Frame* frame) { return reinterpret_cast<u64>(frame) - 1; }
};

// The command processor's command queue, run only when the test says so.
class TestCommandQueue {
public:
    static void Post(void* owner, Common::UniqueFunction<void> command) {
        auto* self = static_cast<TestCommandQueue*>(owner);
        std::scoped_lock lock{self->mutex};
        self->commands.push_back(std::move(command));
    }
    // Runs what is queued on a thread of its own, as the command processor would.
    size_t Drain() {
        std::deque<Common::UniqueFunction<void>> taken;
        {
            std::scoped_lock lock{mutex};
            taken.swap(commands);
        }
        const size_t n = taken.size();
        BlockingCall run{[&taken] {
                             for (auto& c : taken) {
                                 c();
                             }
                         },
                         [] {
                             // Nothing can end a stuck command; stop the binary with a reason.
                             std::fputs("command-processor commands did not finish within the "
                                        "deadline\n",
                                        stderr);
                             std::abort();
                         }};
        run.Finish();
        return n;
    }
    size_t Size() {
        std::scoped_lock lock{mutex};
        return commands.size();
    }

private:
    std::mutex mutex;
    std::deque<Common::UniqueFunction<void>> commands;
};

inline PacingConfig TestPacing(bool swap_thread = true) {
    PacingConfig c;
    c.vblank_hz = 60;
    c.env_limit_mode = false;
    c.use_swap_thread = swap_thread;
    c.frame_stats = false;
    return c;
}

inline BufferAttribute Attribute(u32 width = 1920, u32 height = 1080) {
    BufferAttribute a{};
    sceVideoOutSetBufferAttribute(&a, PixelFormat::A8R8G8B8Srgb, 1, 0, width, height, width);
    return a;
}

} // namespace VideoOutTest

namespace VideoOutTest {

// Event queues with handles 100..199 that record adds and triggers.
struct RecordingQueues {
    struct Trigger {
        s64 queue;
        u64 ident;
        u64 data;
        u64 vblank_count; // the port's count when the trigger ran
        Clock::time_point when;
    };
    static inline std::mutex mutex;
    static inline std::condition_variable cv;
    static inline std::map<s64, std::vector<u64>> added;
    static inline std::vector<Trigger> triggers;
    static inline std::atomic<VideoOutPort*> port{nullptr};

    static bool Exists(s64 queue) { return queue >= 100 && queue < 200; }
    static bool Add(s64 queue, u64 ident, void*, void*) {
        if (!Exists(queue)) {
            return false;
        }
        std::scoped_lock lock{mutex};
        added[queue].push_back(ident);
        return true;
    }
    static bool Remove(s64 queue, u64 ident) {
        if (!Exists(queue)) {
            return false;
        }
        std::scoped_lock lock{mutex};
        std::erase(added[queue], ident);
        return true;
    }
    // Runs on the present thread with the port's vblank mutex held.
    static void Record(s64 queue, u64 ident, u64 data) {
        VideoOutPort* p = port.load();
        {
            std::scoped_lock lock{mutex};
            triggers.push_back({queue, ident, data, p ? p->vblank_status.count : 0, Clock::now()});
        }
        cv.notify_all();
    }
    static void Reset() {
        std::scoped_lock lock{mutex};
        added.clear();
        triggers.clear();
    }
    static std::vector<Trigger> Of(u64 ident) {
        std::scoped_lock lock{mutex};
        std::vector<Trigger> out;
        for (const Trigger& t : triggers) {
            if (t.ident == ident) {
                out.push_back(t);
            }
        }
        return out;
    }
    static bool WaitCount(u64 ident, size_t n) {
        std::unique_lock lock{mutex};
        return cv.wait_for(lock, kDeadline, [&] {
            size_t count = 0;
            for (const Trigger& t : triggers) {
                count += t.ident == ident ? 1 : 0;
            }
            return count >= n;
        });
    }
    static const EventQueueAccess* Access() {
        static const EventQueueAccess access{Exists, Add, Remove, Record};
        return &access;
    }
};

} // namespace VideoOutTest
