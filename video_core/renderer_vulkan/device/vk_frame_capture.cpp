#include "video_core/renderer_vulkan/device/vk_frame_capture.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <vector>

namespace Vulkan::FrameCapture {

namespace {

constexpr u32 ListSize = 16;

std::mutex display_mutex;
std::vector<u64> display_buffers; // every address, under display_mutex
// The first addresses, each stored before the count that publishes it.
std::array<std::atomic<u64>, ListSize> display_list{};
std::atomic<u32> display_count{0};

} // namespace

void AddDisplayBuffer(u64 address) {
    std::scoped_lock lock{display_mutex};
    if (std::ranges::find(display_buffers, address) != display_buffers.end()) {
        return;
    }
    display_buffers.push_back(address);
    const u32 count = display_count.load(std::memory_order_relaxed);
    if (count < ListSize) {
        display_list[count].store(address, std::memory_order_relaxed);
        display_count.store(count + 1, std::memory_order_release);
    }
}

bool IsDisplayBuffer(u64 address) {
    const u32 count = display_count.load(std::memory_order_acquire);
    for (u32 i = 0; i < count; ++i) {
        if (display_list[i].load(std::memory_order_relaxed) == address) {
            return true;
        }
    }
    if (count < ListSize) {
        return false;
    }
    std::scoped_lock lock{display_mutex};
    return std::ranges::find(display_buffers, address) != display_buffers.end();
}

} // namespace Vulkan::FrameCapture
