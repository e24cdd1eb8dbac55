// Flip pacing: the jitter of the video-out driver's flip intervals at 60 Hz
// against the ideal 16.667 ms, beside the jitter of a plain reference pacer
// in the same run (a host thread sleeping to absolute 16.667 ms deadlines,
// the best this machine's timer allows). 600 flips in interleaved rounds;
// figures are medians over the rounds. Aim: standard deviation under 1 ms.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/libraries/videoout/video_out.h"
#include "host/sleep.h"

using namespace Libraries::VideoOut;

namespace {

constexpr int kRounds = 3;
constexpr int kFlipsPerRound = 200;
// Flips left out at the start of each round: the driver sat idle during the
// reference round, and the frame clock may catch up by one frame after idling.
constexpr int kWarmUp = 4;
constexpr double kIdealMs = 1000.0 / 60.0;

struct Jitter {
    double stddev_ms;
    double worst_ms;
    double mean_ms;
};

Jitter Measure(const std::vector<s64>& times) {
    std::vector<double> intervals;
    for (size_t i = 1; i < times.size(); ++i) {
        intervals.push_back(static_cast<double>(times[i] - times[i - 1]) / 1e6);
    }
    double sum = 0;
    double sq = 0;
    double worst = 0;
    for (const double v : intervals) {
        sum += v;
        // Deviation from the ideal period, not from the mean.
        sq += (v - kIdealMs) * (v - kIdealMs);
        worst = std::max(worst, std::abs(v - kIdealMs));
    }
    const double n = static_cast<double>(intervals.size());
    return {std::sqrt(sq / n), worst, sum / n};
}

// Flip times, taken on the present thread when the flip event is raised.
std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<s64> g_flips;

bool Exists(s64) {
    return true;
}
bool Add(s64, u64, void*, void*) {
    return true;
}
bool Remove(s64, u64) {
    return true;
}
void Trigger(s64, u64 ident, u64) {
    if (ident != kFlipEventIdent) {
        return;
    }
    const s64 now = Host::MonotonicNs();
    {
        std::scoped_lock lock{g_mutex};
        g_flips.push_back(now);
    }
    g_cv.notify_all();
}
constexpr EventQueueAccess kTimes{Exists, Add, Remove, Trigger};

// One round of the driver: a guest that keeps two flips queued, so that every
// vblank flips one.
std::vector<s64> DriverRound() {
    {
        std::scoped_lock lock{g_mutex};
        g_flips.clear();
    }
    s64 arg = 0;
    for (;;) {
        {
            std::unique_lock lock{g_mutex};
            if (g_flips.size() >= kFlipsPerRound + kWarmUp) {
                return {g_flips.begin() + kWarmUp, g_flips.begin() + kFlipsPerRound + kWarmUp};
            }
        }
        while (sceVideoOutIsFlipPending(1) < 2) {
            sceVideoOutSubmitFlip(1, static_cast<s32>(arg % 2), 1, arg);
            ++arg;
        }
        sceVideoOutWaitVblank(1);
    }
}

std::vector<s64> ReferenceRound() {
    std::vector<s64> times;
    const s64 period = 1'000'000'000 / 60;
    s64 deadline = Host::MonotonicNs() + period;
    for (int i = 0; i < kFlipsPerRound; ++i) {
        Host::SleepUntilNs(deadline, false);
        times.push_back(Host::MonotonicNs());
        deadline += period;
    }
    return times;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
    // The driver's lines on standard output would drown the figures.
    std::fflush(stdout);
    const int saved = dup(1);
    std::freopen("/dev/null", "w", stdout);

    PacingConfig config;
    // A 60 FPS limit on the 60 Hz vblank: with flip rate 0 a queued frame
    // would otherwise flip as soon as it is ready, however early.
    config.vblank_hz = 60;
    config.env_limit_mode = true;
    config.env_limit = 60;
    config.frame_stats = false;
    SetEventQueueAccess(&kTimes);
    CreateDriver(1920, 1080, config, nullptr);
    sceVideoOutOpen(255, 0, 0, nullptr);
    sceVideoOutAddFlipEvent(1, 1, nullptr);
    BufferAttribute a{};
    sceVideoOutSetBufferAttribute(&a, PixelFormat::A8R8G8B8Srgb, 1, 0, 64, 64, 64);
    const void* addresses[2]{reinterpret_cast<const void*>(0x10'0000'0000ull),
                             reinterpret_cast<const void*>(0x10'0000'1000ull)};
    sceVideoOutRegisterBuffers(1, 0, addresses, 2, &a);

    std::vector<double> d_std, d_worst, d_mean, r_std, r_worst;
    for (int round = 0; round < kRounds; ++round) {
        const Jitter d = Measure(DriverRound());
        const Jitter r = Measure(ReferenceRound());
        d_std.push_back(d.stddev_ms);
        d_worst.push_back(d.worst_ms);
        d_mean.push_back(d.mean_ms);
        r_std.push_back(r.stddev_ms);
        r_worst.push_back(r.worst_ms);
    }
    DestroyDriver();

    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::printf("flip pacing at 60 Hz: %d rounds of %d flips (%d in all), ideal %.3f ms\n", kRounds,
                kFlipsPerRound, kRounds * kFlipsPerRound, kIdealMs);
    std::printf("driver:    mean %.3f ms, stddev from ideal %.3f ms, worst deviation %.3f ms\n",
                Median(d_mean), Median(d_std), Median(d_worst));
    std::printf("reference: stddev from ideal %.3f ms, worst deviation %.3f ms (plain absolute "
                "sleeps)\n",
                Median(r_std), Median(r_worst));
    std::printf("aim: driver stddev under 1 ms: %s\n", Median(d_std) < 1.0 ? "met" : "NOT met");
    std::printf("ratio stddev driver/reference: %.2f\n", Median(d_std) / Median(r_std));
    std::printf("ratio worst driver/reference: %.2f\n", Median(d_worst) / Median(r_worst));
    return 0;
}
