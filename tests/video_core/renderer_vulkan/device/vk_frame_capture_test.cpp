// The display-buffer registry: each address once, the first 16 found without
// the lock and later ones through it; registration beside lookups on other
// threads (also built under ThreadSanitizer).
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/device/vk_frame_capture.h"

namespace {

using Vulkan::FrameCapture::AddDisplayBuffer;
using Vulkan::FrameCapture::IsDisplayBuffer;

// The registry is process-wide and never shrinks: each run of a test uses
// addresses of its own.
u64 Fresh() {
    static std::atomic<u64> runs{0};
    return 0x10'0000'0000ull + runs.fetch_add(1) * 0x1'0000'0000ull;
}

// First: the lock-free list fills while readers look.
TEST(DisplayBuffers, RegistrationBesideLookups) {
    constexpr u32 Count = 64;
    const u64 first = Fresh();
    std::atomic<u32> registered{0};
    std::atomic<bool> wrong{false};
    std::vector<std::jthread> readers;
    for (u32 r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (registered.load(std::memory_order_acquire) < Count) {
                const u32 done = registered.load(std::memory_order_acquire);
                // Every address registered before is found; later ones may
                // or may not be yet.
                for (u32 i = 0; i < done; ++i) {
                    if (!IsDisplayBuffer(first + i * 0x1000)) {
                        wrong = true;
                    }
                }
                IsDisplayBuffer(first + done * 0x1000);
            }
        });
    }
    for (u32 i = 0; i < Count; ++i) {
        AddDisplayBuffer(first + i * 0x1000);
        registered.store(i + 1, std::memory_order_release);
    }
    readers.clear();
    EXPECT_FALSE(wrong);
    for (u32 i = 0; i < Count; ++i) {
        EXPECT_TRUE(IsDisplayBuffer(first + i * 0x1000)) << i;
    }
}

TEST(DisplayBuffers, TheSeventeenthIsFoundThroughTheList) {
    const u64 base = Fresh();
    const auto Display = [base](u32 i) { return base + u64(i) * 0x80'0000; };
    for (u32 i = 0; i < 17; ++i) {
        EXPECT_FALSE(IsDisplayBuffer(Display(i))) << i;
        AddDisplayBuffer(Display(i));
        AddDisplayBuffer(Display(i)); // once per address
    }
    for (u32 i = 0; i < 17; ++i) {
        EXPECT_TRUE(IsDisplayBuffer(Display(i))) << i;
    }
    EXPECT_FALSE(IsDisplayBuffer(Display(17)));
    EXPECT_FALSE(IsDisplayBuffer(0));
}

} // namespace
