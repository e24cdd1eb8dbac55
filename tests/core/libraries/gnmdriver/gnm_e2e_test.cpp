// End to end in one process: the registered driver hands a command buffer to
// the real command processor, which writes the buffer's values, raises the
// end-of-pipe interrupt that reaches a kernel event queue, reaches the flip
// marker and raises the flip interrupt that video output completes; the
// GPU-idle interrupt releases the submission lock of the frame.
#include <array>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/gnm_driver.h"
#include "core/libraries/gnmdriver/gnm_eq_events.h"
#include "core/libraries/kernel/equeue_entries.h"
#include "core/libraries/videoout/video_out.h"
#include "gpu/shim/symbols.h"
#include "video_core/amdgpu/liverpool.h"

namespace {

using namespace Libraries;
using Clock = std::chrono::steady_clock;
constexpr auto Deadline = std::chrono::seconds{20};

template <typename Pred>
bool Eventually(Pred pred) {
    const auto end = Clock::now() + Deadline;
    while (!pred()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

class GnmEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        VideoOut::PacingConfig pacing;
        pacing.use_swap_thread = false;
        pacing.frame_stats = false;
        VideoOut::CreateDriver(64, 64, pacing, nullptr);
        handle = VideoOut::sceVideoOutOpen(255, 0, 0, nullptr);
        ASSERT_EQ(handle, 1);
        ASSERT_EQ(VideoOut::sceVideoOutGetBufferLabelAddress(handle, &labels), 16);
        VideoOut::BufferAttribute attribute{};
        VideoOut::sceVideoOutSetBufferAttribute(&attribute, VideoOut::PixelFormat::A8R8G8B8Srgb, 1,
                                                0, 64, 64, 64);
        const void* buffers[] = {pixels.data()};
        ASSERT_EQ(VideoOut::sceVideoOutRegisterBuffers(handle, 0, buffers, 1, &attribute), 0);
        Core::Loader::SymbolsResolver resolver;
        GnmDriver::RegisterLib(&resolver);
        AmdGpu::Liverpool* liverpool = GnmDriver::RegisteredLiverpool();
        ASSERT_NE(liverpool, nullptr);
        // The test's memory stands for guest memory, with the port's labels.
        liverpool->guest_memory_check = [this](u64 address, u64 size) {
            const auto in = [&](const void* base, u64 bytes) {
                const u64 b = reinterpret_cast<u64>(base);
                return address >= b && size <= bytes && address - b <= bytes - size;
            };
            return in(arena.data(), sizeof(arena)) || in(reinterpret_cast<void*>(labels), 16 * 8);
        };
        GnmDriver::ResetDriverState();
    }
    void TearDown() override {
        // The command processor goes first: its interrupts reach video out.
        AmdGpu::Liverpool* liverpool = GnmDriver::RegisteredLiverpool();
        if (liverpool != nullptr) {
            ASSERT_TRUE(Eventually([] { return GnmDriver::sceGnmAreSubmitsAllowed() == 1; }));
        }
        VideoOut::sceVideoOutClose(handle);
        VideoOut::DestroyDriver();
    }

    u64 FlipCount() {
        VideoOut::FlipStatus status{};
        EXPECT_EQ(VideoOut::sceVideoOutGetFlipStatus(handle, &status), 0);
        return status.count;
    }

    std::array<u32, 8> arena{};
    std::array<u32, 64 * 64> pixels{};
    s32 handle = -1;
    u64 labels = 0;
};

TEST_F(GnmEndToEnd, SubmittedBufferRunsAndItsFlipCompletes) {
    const u64 target = reinterpret_cast<u64>(&arena[1]);
    const u64 flip_label = reinterpret_cast<u64>(&arena[4]);
    Kernel::SceKernelEqueue queue = 0;
    ASSERT_EQ(Kernel::sceKernelCreateEqueue(&queue, "gnm eop"), 0);
    int tag = 0;
    ASSERT_EQ(GnmDriver::sceGnmAddEqEvent(queue, 64, &tag), 0);
    std::array<u32, 11 + 64> dcb{};
    // WRITE_DATA of 0x1234 to the arena, an end-of-pipe interrupt, then the
    // flip request with a label.
    const u32 head[] = {0xC0033700, 0x500, u32(target), u32(target >> 32), 0x1234,
                        0xC0044700, 0x504, 0,           1u << 24,          0,
                        0};
    std::copy(std::begin(head), std::end(head), dcb.begin());
    u32* flip = dcb.data() + 11;
    std::fill_n(flip, 64, 0x80000000u); // type-2 fillers
    flip[0] = 0xC03E1000;
    flip[1] = 0x68750778;
    flip[2] = u32(flip_label);
    flip[3] = u32(flip_label >> 32);
    flip[4] = 7;
    u32* addrs[] = {dcb.data()};
    const u32 sizes[] = {u32(dcb.size() * 4)};

    ASSERT_EQ(GnmDriver::sceGnmSubmitAndFlipCommandBuffers(1, addrs, sizes, nullptr, nullptr,
                                                           u32(handle), 0, 1, 5),
              0);
    ASSERT_EQ(GnmDriver::sceGnmSubmitDone(), 0);
    std::atomic_ref<u32> written{arena[1]};
    std::atomic_ref<u32> label{arena[4]};
    EXPECT_TRUE(Eventually([&] { return written.load() == 0x1234; }));
    EXPECT_TRUE(Eventually([&] { return label.load() == 7; }));
    Kernel::OrbisKernelEvent event{};
    s32 count = 0;
    const u32 timeout_us = 20'000'000;
    ASSERT_EQ(Kernel::sceKernelWaitEqueue(queue, &event, 1, &count, &timeout_us), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(event.ident, 64u);
    EXPECT_EQ(event.udata, &tag);
    EXPECT_EQ(GnmDriver::sceGnmGetEqEventType(&event), 64u);
    EXPECT_EQ(GnmDriver::sceGnmDeleteEqEvent(queue, 64), 0);
    EXPECT_EQ(Kernel::sceKernelDeleteEqueue(queue), 0);
    EXPECT_TRUE(Eventually([&] {
        VideoOut::sceVideoOutWaitVblank(handle);
        return FlipCount() == 1;
    }));
    // The frame's idle notice releases the lock; a second frame goes through.
    EXPECT_TRUE(Eventually([] { return GnmDriver::sceGnmAreSubmitsAllowed() == 1; }));
    std::array<u32, 5> second{0xC0033700, 0x500, u32(target), u32(target >> 32), 0x5678};
    const u32* second_addrs[] = {second.data()};
    const u32 second_sizes[] = {20};
    ASSERT_EQ(
        GnmDriver::sceGnmSubmitCommandBuffers(1, second_addrs, second_sizes, nullptr, nullptr), 0);
    ASSERT_EQ(GnmDriver::sceGnmSubmitDone(), 0);
    EXPECT_TRUE(Eventually([&] { return written.load() == 0x5678; }));
}

TEST_F(GnmEndToEnd, DoorbellRunsTheRingOnItsComputeQueue) {
    struct alignas(256) Ring {
        u32 words[64];
    };
    static Ring ring;
    std::fill(std::begin(ring.words), std::end(ring.words), 0x80000000u);
    // The read pointer lives in (what stands for) guest memory too.
    u32& read_pointer = arena[6];
    read_pointer = 99;
    const u64 base = reinterpret_cast<u64>(ring.words);
    const s32 vqid = GnmDriver::sceGnmMapComputeQueue(0, 0, base, 64, &read_pointer);
    ASSERT_EQ(vqid, 1);
    EXPECT_EQ(read_pointer, 0u);
    // Two WRITE_DATA packets, rung one at a time.
    const auto write = [&](u32 at, u32 index, u32 value) {
        const u64 target = reinterpret_cast<u64>(&arena[index]);
        const u32 packet[] = {0xC0033700, 0x500, u32(target), u32(target >> 32), value};
        std::copy(std::begin(packet), std::end(packet), ring.words + at);
    };
    std::atomic_ref<u32> first{arena[2]};
    std::atomic_ref<u32> second{arena[3]};
    write(0, 2, 0xAA);
    GnmDriver::sceGnmDingDong(u32(vqid), 5);
    EXPECT_TRUE(Eventually([&] { return first.load() == 0xAA; }));
    write(5, 3, 0xBB);
    GnmDriver::sceGnmDingDong(u32(vqid), 10);
    EXPECT_TRUE(Eventually([&] { return second.load() == 0xBB; }));
    std::atomic_ref<u32> rptr{read_pointer};
    EXPECT_TRUE(Eventually([&] { return rptr.load() == 10; }));
    EXPECT_EQ(GnmDriver::sceGnmUnmapComputeQueue(u32(vqid)), 0);
    EXPECT_EQ(GnmDriver::sceGnmMapComputeQueue(0, 0, base, 64, &read_pointer), 1);
    EXPECT_EQ(GnmDriver::sceGnmUnmapComputeQueue(1), 0);
}

// Many short frames from two threads: each frame's lock is released by the
// GPU-idle interrupt, whatever the interleaving, and the last writes land.
TEST_F(GnmEndToEnd, ShortFramesNeverStallOnTheSubmissionLock) {
    constexpr u32 Frames = 300;
    const auto run = [this](u32 index) {
        const u64 target = reinterpret_cast<u64>(&arena[index]);
        for (u32 frame = 1; frame <= Frames; ++frame) {
            const std::array<u32, 5> words{0xC0033700, 0x500, u32(target), u32(target >> 32),
                                           frame};
            const u32* addrs[] = {words.data()};
            const u32 sizes[] = {20};
            ASSERT_EQ(GnmDriver::sceGnmSubmitCommandBuffers(1, addrs, sizes, nullptr, nullptr), 0);
            ASSERT_EQ(GnmDriver::sceGnmSubmitDone(), 0);
            // The words are read on the command processor's thread.
            std::atomic_ref<u32> value{arena[index]};
            ASSERT_TRUE(Eventually([&] { return value.load() == frame; }));
        }
    };
    std::thread other{run, 2};
    run(3);
    other.join();
    // The request-flip entry ends a frame of its own.
    std::array<u32, 64> request{};
    ASSERT_EQ(GnmDriver::sceGnmRequestFlipAndSubmitDone(request.data(), 256, u32(handle), 0, 1, 9),
              0);
    EXPECT_TRUE(Eventually([&] {
        VideoOut::sceVideoOutWaitVblank(handle);
        return FlipCount() == 1;
    }));
}

} // namespace
