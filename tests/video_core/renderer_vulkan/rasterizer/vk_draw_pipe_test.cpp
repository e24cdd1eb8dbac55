// The draw pipe's ring without a device: slot placement at the 16 MiB
// boundary, the slot limit, drains with their reasons, the spin-time switch,
// destruction with queued packets and a two-thread stress that carries a
// register file as dirty blocks and checks every packet against a full
// copy. Built once more under ThreadSanitizer.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/thread_state.h"
#include "video_core/renderer_vulkan/rasterizer/vk_constant_ring.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_pipe_packet.h"

namespace {

using Vulkan::DrawPipe;

// Checks the condition before the clock, so one that already holds succeeds at once, and gives up
// with false after 60 seconds instead of hanging the test run.
template <typename F>
bool WaitUntil(F&& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Records every payload's first u64 (a sequence number) and checks that the
// rest of the payload holds that number's fill byte.
struct Recorder {
    // Filled on the pipe's consuming thread without a lock, so a test may read it only after a
    // drain or after the pipe is destroyed.
    std::vector<u64> seen;
    std::atomic<bool> hold{false};
    // Consume sets this but nothing there clears it. A test that waits for a second packet has to
    // reset it first.
    std::atomic<bool> entered{false};
    std::atomic<u32> bad{0};

    static void Consume(void* user, const u8* payload, u32 size) {
        auto& self = *static_cast<Recorder*>(user);
        // Set before the hold loop: a test that sees it knows the packet has been taken and, with
        // hold set, is still unfinished.
        self.entered = true;
        while (self.hold.load()) {
            std::this_thread::yield();
        }
        u64 number = 0;
        std::memcpy(&number, payload, sizeof(number));
        // The first 8 bytes are the number itself. The rest repeat its low byte, so number 300 is
        // followed by bytes of 44. The break makes bad count packets instead of bytes.
        for (u32 i = sizeof(number); i < size; ++i) {
            if (payload[i] != u8(number)) {
                self.bad.fetch_add(1);
                break;
            }
        }
        self.seen.push_back(number);
    }
};

// Reserves capacity bytes but commits only written, which may be much less. written must be at
// least 8, or the fill length below wraps around, and at most capacity.
void Post(DrawPipe& pipe, u32 capacity, u64 number, u32 written) {
    u8* out = pipe.Begin(capacity);
    std::memcpy(out, &number, sizeof(number));
    std::memset(out + sizeof(number), u8(number), written - sizeof(number));
    pipe.Commit(written);
}

TEST(DrawPipe, SlotEndingAtTheBoundaryHasNoWrapMarker) {
    Recorder recorder;
    DrawPipe pipe{&Recorder::Consume, &recorder};
    for (u64 i = 0; i < 4; ++i) {
        // Only 4096 bytes are written, yet the position moves by the whole reservation: 4194296
        // bytes of payload plus 8 more is exactly 4 MiB.
        Post(pipe, DrawPipe::MaxPayload, i, 4096);
    }
    EXPECT_EQ(pipe.Produced(), DrawPipe::RingBytes) << "four 4 MiB slots end at 16 MiB";
    Post(pipe, 56, 4, 56);
    // 56 bytes of payload take 64 bytes of ring. Anything added at the boundary would show up here
    // as a larger sum.
    EXPECT_EQ(pipe.Produced(), DrawPipe::RingBytes + 64);
    pipe.Drain(0, __LINE__, "test");
    EXPECT_EQ(recorder.seen, (std::vector<u64>{0, 1, 2, 3, 4}));
    EXPECT_EQ(recorder.bad, 0u);
}

TEST(DrawPipe, SlotCrossingTheBoundaryStartsThere) {
    Recorder recorder;
    DrawPipe pipe{&Recorder::Consume, &recorder};
    Post(pipe, 56, 0, 56);
    for (u64 i = 1; i <= 3; ++i) {
        Post(pipe, DrawPipe::MaxPayload, i, DrawPipe::MaxPayload);
    }
    // 64 + 12 MiB written; the next 4 MiB slot would cross 16 MiB.
    Post(pipe, DrawPipe::MaxPayload, 4, 100);
    // The last slot would have run from 12 MiB + 64 to 16 MiB + 64. It starts at 16 MiB instead
    // and ends at 20 MiB, so the skipped tail counts as produced although it carries no packet.
    EXPECT_EQ(pipe.Produced(), DrawPipe::RingBytes + DrawPipe::MaxSlotBytes);
    pipe.Drain(0, __LINE__, "test");
    EXPECT_EQ(recorder.seen, (std::vector<u64>{0, 1, 2, 3, 4}));
    EXPECT_EQ(recorder.bad, 0u);
}

TEST(DrawPipeDeathTest, PayloadAboveTheSlotLimitStops) {
    // The pipe already has a second thread when the death test starts. This style runs the test
    // again in a fresh process instead of continuing in a bare fork, where that thread would be
    // absent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Recorder recorder;
    DrawPipe pipe{&Recorder::Consume, &recorder};
    EXPECT_EQ(DrawPipe::MaxPayload, 4194296u);
    // The largest capacity must still be accepted; one byte more, below, ends the process with
    // code 23.
    Post(pipe, 4194296, 0, 8);
    pipe.Drain(0, __LINE__, "test");
    EXPECT_EXIT(pipe.Begin(4194297), testing::ExitedWithCode(23), "");
}

TEST(DrawPipe, DrainsCountOnlyWhenTheyWait) {
    Recorder recorder;
    DrawPipe pipe{&Recorder::Consume, &recorder};
    pipe.Drain(0x47, __LINE__, "idle");
    EXPECT_EQ(pipe.drains_waited.load(), 0u) << "nothing posted: nothing counted";

    // Set before the post, so the packet cannot finish before Drain looks and the drain has to
    // wait.
    recorder.hold = true;
    Post(pipe, 16, 1, 16);
    ASSERT_TRUE(WaitUntil([&] { return recorder.entered.load(); }));
    std::jthread release{[&] {
        // The packet is let go only once Drain has counted itself as waiting. A release on a timer
        // could come first, and Drain would then find nothing to wait for and leave the counters
        // at 0.
        WaitUntil([&] { return pipe.drains_waited.load() != 0; });
        recorder.hold = false;
    }};
    pipe.Drain(0x47, __LINE__, "busy");
    EXPECT_TRUE(pipe.Idle());
    EXPECT_EQ(pipe.drains_waited.load(), 1u);
    EXPECT_EQ(pipe.drain_counts[0x47], 1u);
    EXPECT_GT(pipe.drain_cycles[0x47], 0u);

    recorder.hold = true;
    // Still true from the first packet; without the reset the wait below would return before the
    // second packet is taken.
    recorder.entered = false;
    Post(pipe, 16, 2, 16);
    ASSERT_TRUE(WaitUntil([&] { return recorder.entered.load(); }));
    std::jthread release2{[&] {
        // The first drain left the count at 1, so waiting for non-zero as above would release this
        // packet too early.
        WaitUntil([&] { return pipe.drains_waited.load() != 1; });
        recorder.hold = false;
    }};
    pipe.Drain(999, __LINE__, "busy");
    EXPECT_EQ(pipe.drain_counts[261], 1u) << "a reason past the last counts as the last";
}

// Stage A's waits for stage B (a drain, a full ring, and an idle wait from
// another thread) sleep until stage B has consumed what they wait for,
// instead of keeping a processor busy while a long packet records.
TEST(DrawPipe, WaitsForStageBSleep) {
    struct Case {
        const char* name;
        void (*wait)(DrawPipe& pipe);
        // Packets recorded by the end of the case. The "room" wait is itself a post, which adds a
        // fifth to the four that fill the ring.
        std::size_t packets;
    };
    const Case cases[] = {
        {"drain", [](DrawPipe& pipe) { pipe.Drain(0x47, __LINE__, "test"); }, 4},
        {"room", [](DrawPipe& pipe) { Post(pipe, DrawPipe::MaxPayload, 4, 64); }, 5},
        {"idle", [](DrawPipe& pipe) { pipe.WaitIdle(); }, 4},
    };
    for (const Case& c : cases) {
        Recorder recorder;
        DrawPipe pipe{&Recorder::Consume, &recorder};
        recorder.hold = true;
        // Four 4 MiB slots fill the ring; stage B holds the first.
        for (u64 i = 0; i < 4; ++i) {
            // The reservation fills the ring, not the data: 64 bytes written still occupy a 4 MiB
            // slot, and four of them leave no room for another.
            Post(pipe, DrawPipe::MaxPayload, i, 64);
        }
        ASSERT_TRUE(WaitUntil([&] { return recorder.entered.load(); })) << c.name;
        std::atomic<pid_t> waiter{0};
        std::jthread waiting{[&] {
            // The thread id has to be published before the wait, because the thread does not get
            // past the next line until stage B is released.
            waiter = gettid();
            c.wait(pipe);
        }};
        ASSERT_TRUE(WaitUntil([&] { return waiter.load() != 0; })) << c.name;
        // A failure here must not leave the test body: the hold still has to be lifted, or the
        // join of the waiting thread would never finish.
        EXPECT_TRUE(TestSupport::WaitUntilAsleep(waiter)) << c.name << " kept running";
        recorder.hold = false;
        waiting.join();
        // The join only proves that the wait ended. In the "room" case the fifth packet may still
        // be queued, and this drain makes seen complete before it is read.
        pipe.Drain(0, __LINE__, "test");
        EXPECT_EQ(recorder.seen.size(), c.packets) << c.name;
        EXPECT_EQ(recorder.bad, 0u) << c.name;
    }
}

TEST(DrawPipe, ReasonNames) {
    // A reason without a name of its own prints as two hex digits, as 0x01 does, and 400, past the
    // last reason 261, shares the name of 261.
    const std::pair<u32, const char*> cases[] = {
        {0x47, "EventWriteEop"}, {0x2D, "DrawIndexAuto"}, {0x01, "0x01"},      {256, "ConstRam"},
        {259, "submission end"}, {261, "rasterizer"},     {400, "rasterizer"},
    };
    for (const auto& [reason, name] : cases) {
        EXPECT_EQ(DrawPipe::ReasonName(reason), name) << reason;
    }
}

TEST(DrawPipe, SpinTimeSwitch) {
    struct Case {
        const char* value;
        u32 processors;
        u32 us;
    };
    // A valid number wins over the processor count, and a negative one becomes 0. Without one, 11
    // processors give 50 and 12 give 200. Text after the digits voids the whole value, so "30us"
    // with 8 processors gives 50, not 30.
    const Case cases[] = {{nullptr, 8, 50}, {nullptr, 11, 50}, {nullptr, 12, 200}, {"0", 16, 0},
                          {"-5", 16, 0},    {"300", 2, 300},   {"", 12, 200}, // empty is unset
                          {"abc", 12, 200}, {"30us", 8, 50}};                 // no number: as unset
    for (const Case& c : cases) {
        EXPECT_EQ(DrawPipe::SpinMicroseconds(c.value, c.processors), c.us)
            << (c.value ? c.value : "unset") << " " << c.processors;
    }
}

TEST(DrawPipe, DestructionRecordsEveryQueuedPacket) {
    Recorder recorder;
    {
        DrawPipe pipe{&Recorder::Consume, &recorder};
        recorder.hold = true;
        // With the first packet held, all 1000 must fit for the loop to end: 208 bytes each is
        // about 203 KiB of the 16 MiB ring. The written sizes run from 8 to 197, within the 200
        // reserved.
        for (u64 i = 0; i < 1000; ++i) {
            Post(pipe, 200, i, 8 + i % 190);
        }
        // Has to come before the pipe goes out of scope. Destruction waits for the queued packets,
        // and with the hold still set the first one would never return.
        recorder.hold = false;
    }
    ASSERT_EQ(recorder.seen.size(), 1000u);
    for (u64 i = 0; i < 1000; ++i) {
        EXPECT_EQ(recorder.seen[i], i);
    }
    EXPECT_EQ(recorder.bad, 0u);
}

// Stage A changes random registers and posts the dirty blocks with a full
// copy; stage B applies the blocks to its own file and compares.
struct RegisterReplay {
#if defined(__SANITIZE_THREAD__)
    // The sanitizer checks every copied byte: a smaller file keeps the
    // 200,000 packets within the time limit.
    static constexpr u32 Words = 0x800;
#else
    static constexpr u32 Words = 0xD000;
#endif
    // 0xD000 words make 1664 blocks, so a block number fits the u16 used in the packet.
    static constexpr u32 Blocks = Words / 32;
    // Carried over from packet to packet and changed only by dirty blocks, so a lost, repeated or
    // reordered packet leaves a difference that later packets keep showing.
    std::vector<u32> mine = std::vector<u32>(Words, 0);
    u64 packets = 0;
    u64 differing = 0;

    // Reads in exactly the order the stress test writes: head, block numbers, padding to 8 bytes,
    // block contents, full copy. A change to either side needs the same change in the other.
    static void Consume(void* user, const u8* payload, u32 size) {
        auto& self = *static_cast<RegisterReplay*>(user);
        Vulkan::DrawPacket::PacketReader in{payload, size};
        Vulkan::DrawPacket::PacketHead head{};
        in.Get(&head, sizeof(head));
        const u16* blocks = in.Take<u16>(head.num_blocks);
        in.Pad8();
        for (u32 i = 0; i < head.num_blocks; ++i) {
            // A block number counts groups of 32 registers: block 3 lands on words 96 to 127.
            in.Get(&self.mine[blocks[i] * 32u], Vulkan::DrawPacket::BlockBytes);
        }
        const u32* full = in.Take<u32>(Words);
        self.differing += std::memcmp(full, self.mine.data(), Words * 4) != 0;
        // Counts only packets for which the reader reports Done, so the final comparison with
        // Packets also checks the layout of each one.
        self.packets += in.Done();
    }
};

TEST(DrawPipe, RegisterBlocksStressMatchesFullCopies) {
    RegisterReplay replay;
    std::vector<u32> live(RegisterReplay::Words, 0);
    std::vector<bool> dirty(RegisterReplay::Blocks, false);
    std::mt19937 random{1234};
    constexpr u32 Packets = 200000;
    {
        DrawPipe pipe{&RegisterReplay::Consume, &replay};
        std::vector<u16> blocks;
        for (u32 p = 0; p < Packets; ++p) {
            // Zero to seven writes, so some packets carry no blocks at all and only the full copy.
            for (u32 writes = random() % 8; writes-- != 0;) {
                const u32 index = random() % RegisterReplay::Words;
                live[index] = random();
                dirty[index / 32] = true;
            }
            blocks.clear();
            for (u32 b = 0; b < RegisterReplay::Blocks; ++b) {
                if (dirty[b]) {
                    blocks.push_back(u16(b));
                    // Cleared as soon as the block is listed: the next packet carries only what
                    // changed after this one.
                    dirty[b] = false;
                }
            }
            // Must add up the same parts as the writes below. Three blocks, for instance, need 6
            // bytes of numbers, padded to 8. The full copy alone is 212,992 bytes at 0xD000 words,
            // so at most 78 such packets fit one lap and the run crosses the boundary many times.
            const u64 capacity = Vulkan::DrawPacket::HeadBytes +
                                 Vulkan::DrawPacket::Align8(blocks.size() * 2) +
                                 blocks.size() * Vulkan::DrawPacket::BlockBytes + live.size() * 4;
            Vulkan::DrawPacket::PacketWriter out{pipe.Begin(u32(capacity))};
            Vulkan::DrawPacket::PacketHead head{};
            head.num_blocks = u16(blocks.size());
            head.verify = 1;
            out.Put(&head, sizeof(head));
            out.Put(blocks.data(), blocks.size() * 2);
            out.Pad8();
            for (const u16 b : blocks) {
                out.Put(&live[b * 32u], Vulkan::DrawPacket::BlockBytes);
            }
            out.Put(live.data(), live.size() * 4);
            pipe.Commit(out.Written());
        }
    }
    // Read after the inner scope has destroyed the pipe, which finishes the queue; before that the
    // replay still belongs to the consuming thread.
    EXPECT_EQ(replay.packets, Packets);
    EXPECT_EQ(replay.differing, 0u);
    EXPECT_EQ(replay.mine, live);
}

// ---- Constant ring positions ----

struct FakeClock final : VideoCore::RingClock {
    // Starts one ahead of gpu, so work recorded under tick 1 counts as unfinished until a test
    // moves gpu.
    u64 current = 1;
    u64 gpu = 0;
    u32 refreshes = 0;
    u64 CurrentTick() const override { return current; }
    u64 KnownGpuTick() const override { return gpu; }
    // Leaves gpu where it is: a test can see that the book asked for news and still got no space.
    void Refresh() override { ++refreshes; }
    void Wait(u64 tick) override { gpu = std::max(gpu, tick); }
};

using Book = Vulkan::ConstantRingBook;

TEST(ConstantRing, AlignsAndStartsTheNextLapInsteadOfStraddling) {
    FakeClock clock;
    Book book{clock};
    const auto first = book.Allocate(100, 256);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->offset, 0u);
    const auto second = book.Allocate(16, 256);
    ASSERT_TRUE(second);
    // The first 100 bytes end at 100, and the next multiple of 256 is 256.
    EXPECT_EQ(second->offset, 256u);
    // Fill to 100 bytes before the end; a 16384-byte copy goes to the next
    // lap, which needs the first lap's start retired.
    ASSERT_TRUE(book.Allocate(Book::Capacity - 100 - book.Head(), 1));
    EXPECT_FALSE(book.Allocate(16384, 256)) << "nothing retired yet";
    EXPECT_GT(clock.refreshes, 0u);
    EXPECT_FALSE(book.Allocate(0, 16));
    EXPECT_FALSE(book.Allocate(Book::Capacity + 1, 16));
    EXPECT_FALSE(book.Allocate(16, 3)) << "alignment must be a power of two";
}

TEST(ConstantRing, SpaceComesBackOnceTheGpuPassedItsTick) {
    FakeClock clock;
    Book book{clock};
    // Packet at position 1 MiB recorded under tick 1; the next packet,
    // under tick 2, pushes that record.
    ASSERT_TRUE(book.Allocate(1 << 20, 16));
    book.NotePacketPosition(book.Head());
    ASSERT_TRUE(book.Allocate(Book::Capacity - book.Head(), 16));
    clock.current = 2;
    book.NotePacketPosition(book.Head());
    // Only the position noted under tick 1 is pushed, by the first note under a new tick. The one
    // for tick 2 is still pending.
    EXPECT_EQ(book.Pushed(), 1u);
    EXPECT_FALSE(book.Allocate(4096, 16)) << "the GPU has not passed tick 1";
    clock.gpu = 1;
    const auto again = book.Allocate(4096, 16);
    ASSERT_TRUE(again);
    // The head stood exactly at the end of the ring, so the next allocation opens the second lap
    // at offset 0.
    EXPECT_EQ(again->offset, 0u);
    EXPECT_EQ(book.Retired(), u64{1} << 20);
    EXPECT_EQ(book.Taken(), 1u);
    // 4096 bytes of the retired 1 MiB are used again already; another 1 MiB would end 4096 bytes
    // past it.
    EXPECT_FALSE(book.Allocate(1 << 20, 16)) << "past the retired position";
}

TEST(ConstantRing, FullRetireRecordsDropNewOnes) {
    FakeClock clock;
    Book book{clock};
    // Every note has a new tick and the GPU stays at 0, so no record is ever retired and the table
    // has to fill up.
    for (u64 i = 1; i <= Book::MaxRecords + 10; ++i) {
        clock.current = i;
        book.NotePacketPosition(i * 64);
    }
    EXPECT_EQ(book.Pushed(), Book::MaxRecords);
}

} // namespace
