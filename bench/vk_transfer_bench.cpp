// Transfers on the machine's Vulkan device (lavapipe here):
// 1. 64 MiB of host data uploaded through the staging pool into a
//    device-local buffer (request, memcpy, recorded copy, Finish), against a
//    plain memcpy of 64 MiB, which is the limit on a software driver.
// 2. Small-copy batching: 16-byte regions recorded per second by the
//    runtime, as one copy of 5,000 regions and as 5,000 single-region copies,
//    against the same copies recorded straight into a command buffer with
//    vkCmdCopyBuffer on the same thread (the driver's own recording cost).
// Rounds alternate; medians are compared.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

using Clock = std::chrono::steady_clock;

namespace {

// UploadBytes is a whole number of chunks, 64 / 16 = 4, so Upload makes four staging requests and
// its last copy ends exactly at the end of source and target. A size that is not a multiple of
// Chunk would read and copy past that end.
constexpr u64 MiB = 1ull << 20;
constexpr u64 UploadBytes = 64 * MiB;
constexpr u64 Chunk = 16 * MiB;
constexpr int Rounds = 7;
constexpr std::size_t Regions = 5000;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The vector is taken by value, so sorting leaves the caller's samples in round order. With 7
// rounds the result is element 3 of the sorted copy; an even count would give the upper of the two
// middle values. At least one sample is required, since v[0] does not exist in an empty vector.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Upload(Vulkan::Runtime& runtime, const VideoCore::Buffer& target,
              const std::vector<u8>& source) {
    const auto start = Clock::now();
    for (u64 at = 0; at < UploadBytes; at += Chunk) {
        const auto staging =
            runtime.GetStagingPool().Request(Chunk, VideoCore::MemoryType::HostUncached);
        std::memcpy(staging.mapped_data, source.data() + at, Chunk);
        // The source offset is the request's place in its staging buffer and the destination
        // offset is at, so the four chunks land at 0, 16, 32 and 48 MiB.
        const vk::BufferCopy region{staging.offset, at, Chunk};
        runtime.CopyBuffer(staging.buffer, &target, {&region, 1});
    }
    // Finish is inside the timed span because CopyBuffer only records; without it the result would
    // leave out the device's share of the upload.
    runtime.GetScheduler().Finish();
    return Seconds(start);
}

double Memcpy(std::vector<u8>& target, const std::vector<u8>& source) {
    const auto start = Clock::now();
    std::memcpy(target.data(), source.data(), UploadBytes);
    // The empty asm takes the target's address and claims to touch memory, so the compiler must
    // treat the copied bytes as used and cannot drop the memcpy.
    asm volatile("" ::"r"(target.data()) : "memory");
    return Seconds(start);
}

double Batched(Vulkan::Runtime& runtime, const VideoCore::Buffer& src, const VideoCore::Buffer& dst,
               const std::vector<vk::BufferCopy>& regions) {
    const auto start = Clock::now();
    runtime.CopyBuffer(&src, &dst, regions);
    // The clock stops before Finish, so the figure covers the CopyBuffer call and not the
    // submission or the device's work. Finish then clears the pending work, so that it does not
    // run into the next measurement.
    const double seconds = Seconds(start);
    runtime.GetScheduler().Finish();
    return seconds;
}

double Single(Vulkan::Runtime& runtime, const VideoCore::Buffer& src, const VideoCore::Buffer& dst,
              const std::vector<vk::BufferCopy>& regions) {
    const auto start = Clock::now();
    for (const vk::BufferCopy& region : regions) {
        // Each call gets a view of one element, so the runtime's fixed cost per call is paid 5,000
        // times here against once in Batched.
        runtime.CopyBuffer(&src, &dst, {&region, 1});
    }
    const double seconds = Seconds(start);
    runtime.GetScheduler().Finish();
    return seconds;
}

// The limit of recording: the copies recorded straight into a command
// buffer (begin, copies, end; never submitted).
class DirectRecorder {
public:
    // The pool is created with eResetCommandBuffer because Record resets its one command buffer on
    // each call, which Vulkan allows only for pools with that flag.
    explicit DirectRecorder(const Vulkan::Instance& instance) : device{instance.GetDevice()} {
        const vk::CommandPoolCreateInfo pool_info{
            vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
            instance.GetGraphicsQueueFamilyIndex()};
        Check(device.createCommandPool(&pool_info, nullptr, &pool));
        const vk::CommandBufferAllocateInfo info{pool, vk::CommandBufferLevel::ePrimary, 1};
        Check(device.allocateCommandBuffers(&info, &cmd));
    }
    // Destroying the pool also frees the command buffer allocated from it. The device belongs to
    // the instance, which must outlive this object.
    ~DirectRecorder() { device.destroyCommandPool(pool); }
    // A copy would hold the same pool handle and destroy it a second time.
    DirectRecorder(const DirectRecorder&) = delete;
    DirectRecorder& operator=(const DirectRecorder&) = delete;

    // Seconds to record the regions as one command, or one command each.
    double Record(const VideoCore::Buffer& src, const VideoCore::Buffer& dst,
                  const std::vector<vk::BufferCopy>& regions, bool one_command) {
        // The reset comes before the clock starts, so throwing away the previous round's commands
        // is not charged to this one. It needs no wait, because the buffer is never submitted and
        // so is never in use by the device.
        cmd.reset({});
        const auto start = Clock::now();
        const vk::CommandBufferBeginInfo begin{vk::CommandBufferUsageFlagBits::eOneTimeSubmit};
        Check(cmd.begin(&begin));
        if (one_command) {
            cmd.copyBuffer(src.Handle(), dst.Handle(), regions);
        } else {
            for (const vk::BufferCopy& region : regions) {
                cmd.copyBuffer(src.Handle(), dst.Handle(), region);
            }
        }
        cmd.end();
        return Seconds(start);
    }

private:
    // The pointer forms of the Vulkan-Hpp calls return a result code instead of throwing, so each
    // one is passed through here. A failure ends the benchmark with exit code 1.
    static void Check(vk::Result result) {
        if (result != vk::Result::eSuccess) {
            std::fprintf(stderr, "vk_transfer_bench: %s\n", vk::to_string(result).c_str());
            std::exit(1);
        }
    }

    vk::Device device;
    vk::CommandPool pool;
    vk::CommandBuffer cmd;
};

} // namespace

int main() {
    const Vulkan::Instance instance(-1, false);
    Vulkan::Scheduler scheduler(instance, true);
    Vulkan::Runtime runtime(instance, scheduler);
    const VideoCore::Buffer target(instance, 0, UploadBytes, VideoCore::MemoryType::DeviceLocal,
                                   "upload target");
    std::vector<u8> source(UploadBytes);
    std::vector<u8> plain(UploadBytes);
    // Both host buffers are written in full before the timed rounds, so Memcpy measures copying
    // and not the first touch of pages. The product is cut to its low byte: i = 2 gives 262,
    // stored as 6.
    for (u64 i = 0; i < UploadBytes; ++i) {
        source[i] = static_cast<u8>(i * 131);
    }
    std::memset(plain.data(), 1, plain.size());
    Upload(runtime, target, source); // warm: staging blocks exist from here on

    std::vector<double> upload, copy;
    for (int i = 0; i < Rounds; ++i) {
        upload.push_back(Upload(runtime, target, source));
        copy.push_back(Memcpy(plain, source));
    }

    const VideoCore::Buffer small_src(instance, 0, Regions * 32,
                                      VideoCore::MemoryType::DeviceLocal);
    const VideoCore::Buffer small_dst(instance, 0, Regions * 32,
                                      VideoCore::MemoryType::DeviceLocal);
    std::vector<vk::BufferCopy> regions(Regions);
    for (u64 i = 0; i < Regions; ++i) {
        // Slots are 32 bytes apart but only 16 are copied, and the destinations run backwards, so
        // no two regions adjoin and they cannot be merged into a larger copy. Region 0 goes from
        // offset 0 to 4999 * 32 = 159,968 and ends at 159,984, inside the 160,000-byte buffer.
        regions[i] = vk::BufferCopy{i * 32, (Regions - 1 - i) * 32, 16};
    }
    DirectRecorder direct(instance);
    std::vector<double> batched, single, direct_batched, direct_single;
    // Each runtime measurement is followed at once by its direct counterpart on the same regions,
    // so a slow drift of the machine's speed affects both sides of a ratio alike.
    for (int i = 0; i < Rounds; ++i) {
        batched.push_back(Batched(runtime, small_src, small_dst, regions));
        direct_batched.push_back(direct.Record(small_src, small_dst, regions, true));
        single.push_back(Single(runtime, small_src, small_dst, regions));
        direct_single.push_back(direct.Record(small_src, small_dst, regions, false));
    }

    // The integer division is exact and gives 64, which is then divided by seconds: a median of
    // 0.02 s gives 3,200 MiB/s.
    const double up_mib = UploadBytes / MiB / Median(upload);
    const double cp_mib = UploadBytes / MiB / Median(copy);
    // Rates are the inverse of times: 5,000 regions in 0.001 s are 5,000,000 per second. A ratio
    // of 0.50 below therefore means that the runtime took twice as long as direct recording.
    const double batched_rate = Regions / Median(batched);
    const double single_rate = Regions / Median(single);
    const double direct_batched_rate = Regions / Median(direct_batched);
    const double direct_single_rate = Regions / Median(direct_single);
    std::printf("device: %s; medians of %d interleaved rounds\n",
                instance.GetProperties().deviceName.data(), Rounds);
    std::printf("upload 64 MiB via staging pool + copy + Finish: %9.1f MiB/s\n", up_mib);
    std::printf("plain memcpy of 64 MiB (limit):                 %9.1f MiB/s\n", cp_mib);
    std::printf("5,000-region copy recorded:                  %12.0f regions/s\n", batched_rate);
    std::printf("  one vkCmdCopyBuffer of them (limit):       %12.0f regions/s\n",
                direct_batched_rate);
    std::printf("5,000 one-region copies recorded:            %12.0f regions/s\n", single_rate);
    std::printf("  5,000 vkCmdCopyBuffer of one (limit):      %12.0f regions/s\n",
                direct_single_rate);
    std::printf("upload / memcpy throughput: %.2fx\n", up_mib / cp_mib);
    std::printf("batched regions / direct recording (aim >= 0.50): %.2fx\n",
                batched_rate / direct_batched_rate);
    std::printf("single-region copies / direct recording (aim >= 0.50): %.2fx\n",
                single_rate / direct_single_rate);
    return 0;
}
