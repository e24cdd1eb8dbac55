// Recording into chunks, the recorder thread, kick thresholds, direct mode
// and the switches that turn chunks off.
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/video_core/renderer_vulkan/scheduler_fixture.h"

namespace {

using SchedulerTesting::SchedulerTest;
using Vulkan::RecordChunk;
using Vulkan::Scheduler;

// Checks how the scheduler stores commands in chunks and replays them on its recorder thread.
// Record places a closure in the open chunk and RecordData places an array beside it; a full chunk
// is retired and a kick hands one over early. SyncRecording waits for the replay and leaves a
// fresh open chunk, so tests call it before reading what closures wrote. Asking for the command
// buffer switches to direct mode, in which closures run at once on the caller until the next kick
// or sync.
std::string CurrentThreadName() {
    // Linux thread names take at most 16 bytes with the terminator. The expected "port:VkRecorder"
    // is 15 characters long and just fits.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

class RecordChunkTest : public SchedulerTest {};

TEST_F(RecordChunkTest, ClosuresRunInOrderOnTheRecorderThread) {
    auto scheduler = Make(true);
    ASSERT_TRUE(scheduler->HasRecorder());
    constexpr u32 Count = 200000;
    std::vector<u32> order;
    order.reserve(Count);
    std::thread::id runner;
    std::string runner_name;
    for (u32 i = 0; i < Count; ++i) {
        // The closure writes the test's locals from the other thread without a lock. That holds
        // only because nothing here reads them before SyncRecording returns.
        scheduler->Record([i, &order, &runner, &runner_name](vk::CommandBuffer) {
            if (i == 0) {
                runner = std::this_thread::get_id();
                runner_name = CurrentThreadName();
            }
            order.push_back(i);
        });
    }
    // Counted when a command is recorded, not when it runs, so the full number is there before the
    // sync.
    EXPECT_EQ(scheduler->RecordedCommands(), Count);
    scheduler->SyncRecording();
    ASSERT_EQ(order.size(), Count);
    for (u32 i = 0; i < Count; ++i) {
        ASSERT_EQ(order[i], i);
    }
    EXPECT_NE(runner, std::this_thread::get_id());
    EXPECT_EQ(runner_name, "port:VkRecorder");
    // Chunks are recycled, never freed: 200000 closures filled several.
    EXPECT_GE(scheduler->CountChunks().spare, 1u);
}

// Tries both sides of two limits: an array may take up to the arena less 1032 bytes, a reservation
// up to the arena less 1024. One byte more does not fail but puts the scheduler into direct mode.
TEST_F(RecordChunkTest, ArrayAndReserveBoundaries) {
    auto scheduler = Make(true);
    constexpr u64 Arena = RecordChunk::ArenaSize;
    struct Case {
        const char* what;
        u64 bytes;
        bool reserve; // ReserveRecordData instead of RecordData
        bool direct_after;
    };
    const Case cases[] = {
        {"largest array", Arena - 1032, false, false},
        {"array one byte too large", Arena - 1031, false, true},
        {"largest reservation", Arena - 1024, true, false},
        {"reservation one byte too large", Arena - 1023, true, true},
    };
    std::vector<u8> source(Arena, 0x5A);
    for (const Case& c : cases) {
        scheduler->SyncRecording(); // ends direct mode, fresh open chunk
        ASSERT_FALSE(scheduler->InDirectMode());
        if (c.reserve) {
            scheduler->ReserveRecordData(c.bytes);
        } else {
            const std::span<const u8> in{source.data(), c.bytes};
            const std::span<const u8> out = scheduler->RecordData(in);
            EXPECT_EQ(out.size(), in.size()) << c.what;
            // A fitting array is copied into the chunk, so the returned span points elsewhere. In
            // direct mode nothing has to outlive the call, and the caller's own span comes back.
            EXPECT_EQ(out.data() == in.data(), c.direct_after) << c.what;
            if (out.data() != in.data()) {
                // The first and last byte show that the copy covers the whole span.
                EXPECT_EQ(out.front(), 0x5A);
                EXPECT_EQ(out.back(), 0x5A);
            }
        }
        EXPECT_EQ(scheduler->InDirectMode(), c.direct_after) << c.what;
    }
    // An empty span comes back as it is.
    scheduler->SyncRecording();
    const std::span<const u8> none{source.data(), 0};
    EXPECT_EQ(scheduler->RecordData(none).data(), source.data());
}

TEST_F(RecordChunkTest, ArraysThatDoNotFitStartAFreshChunkInOrder) {
    auto scheduler = Make(true);
    // Two halves would fill an arena exactly, but the closures take room as well, so the second
    // half no longer fits and must open a new chunk.
    std::vector<u8> half(RecordChunk::ArenaSize / 2, 1);
    std::vector<int> order;
    scheduler->Record([&](vk::CommandBuffer) { order.push_back(1); });
    scheduler->RecordData(std::span<const u8>{half});
    scheduler->Record([&](vk::CommandBuffer) { order.push_back(2); });
    scheduler->RecordData(std::span<const u8>{half});
    EXPECT_EQ(scheduler->CountChunks().retired, 1u);
    scheduler->Record([&](vk::CommandBuffer) { order.push_back(3); });
    scheduler->SyncRecording();
    // Closures 1 and 2 sit in the retired chunk and 3 in the new one; replay has to finish the
    // older chunk first.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(RecordChunkTest, KickHandsOverFrom32KiB) {
    auto scheduler = Make(true);
    std::vector<u8> pad(RecordChunk::ArenaSize, 0);
    struct Noop {
        void operator()(vk::CommandBuffer) const {}
    };
    // The stored size covers the closure and what the chunk keeps with it, so the array can fill
    // up to an exact total.
    constexpr u64 CommandSize = sizeof(RecordChunk::TypedCommand<Noop>);
    // One bare command, then an array pads to the total.
    const auto fill = [&](u64 total) {
        // The sync opens an empty chunk, without which the bytes of the previous round would be
        // added to the total.
        scheduler->SyncRecording();
        scheduler->Record(Noop{});
        scheduler->RecordData(std::span<const u8>{pad.data(), total - CommandSize});
        ASSERT_EQ(scheduler->CountChunks().open_used_bytes, total);
    };
    // The limit is 32 KiB, or 32768 bytes: one byte less leaves the chunk open, while the exact
    // value below hands it over.
    fill(32767);
    scheduler->KickRecording(false);
    EXPECT_EQ(scheduler->CountChunks().open_used_bytes, 32767u) << "a small chunk stays open";

    fill(32768);
    scheduler->KickRecording(false);
    EXPECT_EQ(scheduler->CountChunks().open_used_bytes, 0u) << "handed over, fresh one open";

    // A forced kick with nothing recorded does nothing.
    scheduler->SyncRecording();
    // Data without a command: 64 bytes are used, yet there is nothing to replay. Even the forced
    // kick goes by commands, not by bytes, and keeps the chunk.
    scheduler->RecordData(std::span<const u8>{pad.data(), 64});
    scheduler->KickRecording(true);
    EXPECT_EQ(scheduler->CountChunks().open_used_bytes, 64u);
}

TEST_F(RecordChunkTest, CommandEndingOnTheArenaEndFits) {
    auto scheduler = Make(true);
    // The command has to be larger than 1032 bytes. The padding array takes all the rest of the
    // arena, and with a smaller command it would pass the array limit and end in direct mode.
    struct Big {
        std::array<u8, 4096 - 16> bytes{}; // 4096 bytes with vtable and link
        std::vector<int>* order;
        void operator()(vk::CommandBuffer) const { order->push_back(1); }
    };
    std::vector<int> order;
    constexpr u64 CommandSize = sizeof(RecordChunk::TypedCommand<Big>);
    std::vector<u8> pad(RecordChunk::ArenaSize - CommandSize, 0);
    scheduler->RecordData(std::span<const u8>{pad});
    scheduler->Record(Big{{}, &order});
    auto counts = scheduler->CountChunks();
    // Used bytes equal to the arena size with no chunk retired: the fit check includes the very
    // last byte.
    EXPECT_EQ(counts.open_used_bytes, RecordChunk::ArenaSize);
    EXPECT_EQ(counts.retired, 0u);
    scheduler->Record([&](vk::CommandBuffer) { order.push_back(2); });
    counts = scheduler->CountChunks();
    EXPECT_EQ(counts.retired, 1u) << "the next command retires the full chunk";
    scheduler->SyncRecording();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// As large as the arena by itself, so with the stored command's own fields it cannot fit even into
// an empty chunk.
struct Huge {
    std::array<u8, RecordChunk::ArenaSize> bytes;
    void operator()(vk::CommandBuffer) const {}
};

// Builds the object on the heap, which keeps an arena-sized local out of this function's frame.
void RecordHuge(Scheduler& scheduler) {
    auto huge = std::make_unique<Huge>();
    scheduler.Record(std::move(*huge));
}

TEST_F(RecordChunkTest, OversizedCommandStops) {
    // In this style the child process starts the test binary anew instead of only forking, which
    // matters in a program that runs several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The scheduler is made inside the statement, so it and its thread exist only in the child
    // that exits.
    EXPECT_EXIT(RecordHuge(*Make(true)), testing::ExitedWithCode(23), "Assertion Failed!");
}

// The first four cases leave no recorder thread at all. The last keeps the thread but turns the
// chunks off, and closures still run on the caller.
TEST_F(RecordChunkTest, SwitchesThatRecordDirectly) {
    struct Case {
        const char* what;
        const char* env; // TARVEX_VK_RECORD_THREAD, null for unset
        bool use_recorder;
        u64 mask;
        bool has_recorder;
    };
    const Case cases[] = {
        {"variable 0", "0", true, 0, false},
        {"variable 0x", "0x", true, 0, false},
        {"no recorder asked", nullptr, false, 0, false},
        {"variable 1 without recorder", "1", false, 0, false},
        {"chunks switched off", nullptr, true, Vulkan::SchedulerBits::NoRecordChunks, true},
    };
    for (const Case& c : cases) {
        if (c.env) {
            setenv("TARVEX_VK_RECORD_THREAD", c.env, 1);
        } else {
            // The last rows have no value, so the loop also ends with the variable unset for the
            // tests that follow.
            unsetenv("TARVEX_VK_RECORD_THREAD");
        }
        SchedulerTesting::test_mask = c.mask;
        auto scheduler = Make(c.use_recorder);
        EXPECT_EQ(scheduler->HasRecorder(), c.has_recorder) << c.what;
        const std::thread::id caller = std::this_thread::get_id();
        std::thread::id ran_on;
        scheduler->Record([&](vk::CommandBuffer) { ran_on = std::this_thread::get_id(); });
        EXPECT_EQ(ran_on, caller) << c.what << ": the closure ran at once";
        EXPECT_EQ(scheduler->RecordedCommands(), 1u) << c.what;
        // Kick and sync must stay callable when there is nothing to hand over.
        scheduler->KickRecording(true);
        scheduler->SyncRecording();
        SchedulerTesting::test_mask = 0;
    }
}

TEST_F(RecordChunkTest, DirectModeUntilTheNextKick) {
    auto scheduler = Make(true);
    // The counter belongs to the whole process, so only its growth from here on is compared.
    const u64 before = Scheduler::direct_recordings.load();
    int seen = 0;
    scheduler->Record([&](vk::CommandBuffer) { ++seen; });
    const vk::CommandBuffer first = scheduler->CommandBuffer();
    EXPECT_EQ(seen, 1) << "entering direct mode replays what was recorded";
    EXPECT_EQ(scheduler->CommandBuffer(), first);
    EXPECT_EQ(Scheduler::direct_recordings.load(), before + 1) << "the second call is free";
    scheduler->Record([&](vk::CommandBuffer) { ++seen; });
    EXPECT_EQ(seen, 2) << "direct mode records at once";
    // This kick is not forced and little was recorded, yet it ends direct mode. The next request
    // for the command buffer is then a new entry and counts again.
    scheduler->KickRecording(false);
    EXPECT_FALSE(scheduler->InDirectMode());
    scheduler->CommandBuffer();
    EXPECT_EQ(Scheduler::direct_recordings.load(), before + 2);
}

TEST_F(RecordChunkTest, DestroyingReplaysQueuedWork) {
    // Declared outside the block because the scheduler's destructor still runs closures that add
    // to it.
    std::atomic<int> ran{0};
    {
        auto scheduler = Make(true);
        for (int i = 0; i < 1000; ++i) {
            scheduler->Record([&](vk::CommandBuffer) { ran.fetch_add(1); });
        }
        // Hands over the first 1000 closures, while the 10 below stay in the open chunk.
        // Destruction has to run both groups, 1010 in all.
        scheduler->KickRecording(true);
        for (int i = 0; i < 10; ++i) {
            scheduler->Record([&](vk::CommandBuffer) { ran.fetch_add(1); });
        }
    }
    EXPECT_EQ(ran.load(), 1010);
}

// A new chunk comes empty, on a 64-byte boundary, with its arena all zeros.
TEST(RecordChunkMemory, NewChunkIsEmptyAlignedAndZero) {
    // The first round leaves its arena full of 0xAB. If the allocator gives the same memory out
    // again, the second round shows whether a new chunk really comes zeroed.
    for (int round = 0; round < 2; ++round) {
        // Plain new without parentheses does not zero an object by itself as make_unique would, so
        // the zeros have to come from RecordChunk.
        const std::unique_ptr<RecordChunk> chunk{new RecordChunk};
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(chunk.get()) % 64, 0u);
        EXPECT_TRUE(chunk->Empty());
        EXPECT_EQ(chunk->used_bytes, 0u);
        EXPECT_EQ(chunk->FreeBytes(), RecordChunk::ArenaSize);
        std::size_t nonzero = 0;
        for (const std::byte b : chunk->arena) {
            nonzero += b != std::byte{0} ? 1 : 0;
        }
        EXPECT_EQ(nonzero, 0u);
        std::fill(chunk->arena.begin(), chunk->arena.end(), std::byte{0xAB});
    }
}

} // namespace
