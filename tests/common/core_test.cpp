/*
 * Exercises the common library and a few host helpers: text conversion, containers, locks, thread
 * names and priorities, timing, environment switches, instruction decoding and fault handling.
 * Tests mostly build their own objects and check results directly. Where the process is expected
 * to stop, or where process-wide state would leak into later tests, the work runs through
 * EXPECT_EXIT in a child process. The child's exit code is then the verdict: 23 for a failed
 * assertion, 0 for a check that held. Nothing the child changes in memory reaches the parent. The
 * fault and dispatch tests pass results through globals, because their handlers are plain
 * functions and cannot capture.
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common/bump_arena.h"
#include "common/decoder.h"
#include "common/elf_info.h"
#include "common/emulator_settings.h"
#include "common/error.h"
#include "common/lru_cache.h"
#include "common/object_pool.h"
#include "common/page_table.h"
#include "common/recursive_lock.h"
#include "common/shared_first_mutex.h"
#include "common/signal_context.h"
#include "common/signal_dispatch.h"
#include "common/singleton.h"
#include "common/slot_vector.h"
#include "common/string_util.h"
#include "common/thread.h"
#include "common/unique_function.h"
#include "host/thread_name.h"
#include "host/thread_priority.h"

namespace {

using namespace std::chrono_literals;

// Text -------------------------------------------------------------------

TEST(CommonCore, SplitStringReadsLikeALineReader) {
    // Empty pieces at the front and in the middle are kept, but a separator at the very end adds
    // no empty piece: "a,b," gives two parts, while ",a" also gives two, the first of them empty.
    struct Case {
        std::string text;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {"a,,b", {"a", "", "b"}}, {"a,b,", {"a", "b"}}, {"", {}},
        {",a", {"", "a"}},        {"abc", {"abc"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Common::SplitString(c.text, ','), c.parts) << c.text;
    }
    // Only the ASCII letters A and C change. The non-ASCII letter must come through untouched, so
    // the lowering cannot depend on a locale.
    EXPECT_EQ(Common::ToLower("AbC-Ä1"), "abc-Ä1");
}

TEST(CommonCore, Utf16ConversionRoundTripsAndRejectsBrokenInput) {
    // One character of each UTF-8 length, 1 to 4 bytes. The ten bytes become five UTF-16 units,
    // because U+1F600 needs a pair: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits give 0xD800 +
    // 0x3D = 0xD83D and lower ten bits 0xDC00 + 0x200 = 0xDE00.
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"; // a, é, €, U+1F600
    const std::u16string wide = Common::UTF8ToUTF16W(text);
    EXPECT_EQ(wide, (std::u16string{u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00}));
    EXPECT_EQ(Common::UTF16ToUTF8(wide), text);
    // wchar_t has 32 bits on this platform, so U+1F600 stays one element and the result has four.
    EXPECT_EQ(Common::UTF8ToWide(text), (std::wstring{L'a', 0x00E9, 0x20AC, 0x1F600}));

    // In order: a lead byte without its continuation, an overlong form of '/', an encoded
    // surrogate (U+D800), a byte that UTF-8 never uses, and a stray continuation byte. The last
    // follows a valid 'a', so an empty result also proves that no valid prefix is returned.
    const std::string broken_utf8[] = {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xFF", "a\x80"};
    for (const auto& b : broken_utf8) {
        EXPECT_TRUE(Common::UTF8ToUTF16W(b).empty());
        EXPECT_TRUE(Common::UTF8ToWide(b).empty());
    }
    // A high surrogate with nothing after it, then a low surrogate with no high one before it.
    // Both strings also hold a valid 'a', which must not survive on its own.
    EXPECT_TRUE(Common::UTF16ToUTF8(std::u16string{u'a', 0xD800}).empty());
    EXPECT_TRUE(Common::UTF16ToUTF8(std::u16string{0xDC00, u'a'}).empty());
}

TEST(CommonCore, NativeErrorText) {
    EXPECT_EQ(Common::NativeErrorToString(ENOENT), "No such file or directory");
    // No errno value has this number, so the fixed fallback text is expected instead of a system
    // message.
    EXPECT_EQ(Common::NativeErrorToString(99999), "(FormatMessageA failed to format error)");
    // Set directly before the call, since the message is built from the current errno and a
    // library call in between could overwrite it.
    errno = EACCES;
    EXPECT_EQ(Common::GetLastErrorMsg(), "Permission denied");
}

// Containers -------------------------------------------------------------

struct Big {
    // The size decides the capacity expected below: 2818 elements take 2818 * 744 = 2,096,592
    // bytes, and one more would pass 2 MiB (2,097,152). Changing it means recomputing 2818 in the
    // test.
    char bytes[744];
};

TEST(CommonCore, SlotVectorHandlesAndCapacity) {
    Common::SlotVector<Big> slots(1);
    EXPECT_EQ(slots.Insert(), 0u);
    EXPECT_EQ(slots.Insert(), 1u);
    EXPECT_EQ(slots.Insert(), 2u);
    // The constructor was asked for 1, yet the capacity is that of a whole chunk. The argument is
    // therefore no upper limit in this mode, unlike FixedCapacity in the next test.
    EXPECT_EQ(slots.Capacity(), 2818u);
    // The freed slot is reused before a new one is opened: the next insert returns 1, not 3. Ids 0
    // to 2 are then all occupied, which is why the filling loop starts at 3.
    slots.Erase(1);
    EXPECT_FALSE(slots.IsOccupied(1));
    EXPECT_EQ(slots.Insert(), 1u);
    // The whole chunk fills, then the next insert stops the process.
    for (int i = 3; i < 2818; ++i) {
        slots.Insert();
    }
    // The insert runs in a child process, so the full vector here is not changed by it.
    EXPECT_EXIT(slots.Insert(), testing::ExitedWithCode(23), "Assertion Failed!\nRun out of space");
}

TEST(CommonCore, SlotVectorFixedModeAndDestroy) {
    // Static because a local class cannot use the automatic variables of its enclosing function.
    // Statics outlive a single run of the test, hence the resets before use.
    static int destroyed;
    static std::vector<int> order;
    struct Tracked {
        int id;
        ~Tracked() {
            ++destroyed;
            order.push_back(id);
        }
    };
    destroyed = 0;
    order.clear();
    {
        Common::SlotVector<Tracked> slots(Common::SlotVector<Tracked>::FixedCapacity{64});
        for (int i = 0; i < 64; ++i) {
            // Handles come out as 0 to 63 in insertion order, so the id stored in each element
            // equals its slot. The order checks at the end rely on this.
            ASSERT_EQ(slots.Insert(Tracked{i}), static_cast<Common::SlotId>(i));
        }
        destroyed = 0; // the temporaries above
        order.clear();
        // Exactly 64 elements fit: the capacity is not rounded up to a chunk. The temporary built
        // for this call lives in the child, so the parent's counters stay at zero.
        EXPECT_EXIT(slots.Insert(Tracked{0}), testing::ExitedWithCode(23), "Run out of space");
        slots.Erase(10);
        // Slot 10 is the only hole, so it must be the one returned, and its element now carries id
        // 99. The erased element and this call's temporary were both counted, so the counters are
        // cleared once more before the vector goes out of scope.
        EXPECT_EQ(slots.Insert(Tracked{99}), 10u);
        destroyed = 0;
        order.clear();
    }
    // The vector's destructor runs each occupied slot's destructor once: 63 original elements plus
    // the replacement in slot 10.
    EXPECT_EQ(destroyed, 64);
    ASSERT_EQ(order.size(), 64u);
    EXPECT_EQ(order[9], 9);
    EXPECT_EQ(order[10], 99); // ascending slot sequence
}

TEST(CommonCore, BumpArenaAlignsAndReleasesIntoOneChunk) {
    Common::BumpArena arena(256);
    EXPECT_EQ(arena.UsedBytes(), 0u);
    for (int i = 0; i < 10; ++i) {
        // A single byte leaves the arena's position off a 64-byte boundary, so the following
        // request only passes the alignment check if padding is inserted.
        auto* byte = static_cast<std::byte*>(arena.Allocate(1, 1));
        const auto line = reinterpret_cast<std::uintptr_t>(arena.Allocate(64, 64));
        EXPECT_EQ(line % 64, 0u);
        *byte = std::byte{1};
    }
    // Larger than a chunk: a chunk of its own.
    EXPECT_NE(arena.Allocate(1000, 8), nullptr);
    // The ten rounds alone ask for 10 * 65 = 650 bytes before padding, more than one 256-byte
    // chunk can hold.
    EXPECT_GT(arena.ChunkCount(), 1u);

    // Pointers handed out earlier must not be used after this call. The surviving chunk has to be
    // large enough for the whole sequence, at least 1650 bytes plus padding, or the repeat below
    // would add a second chunk.
    arena.Release();
    EXPECT_EQ(arena.ChunkCount(), 1u);
    EXPECT_EQ(arena.UsedBytes(), 0u);
    // The one chunk holds a whole round again without growing.
    for (int i = 0; i < 10; ++i) {
        (void)arena.Allocate(1, 1);
        (void)arena.Allocate(64, 64);
    }
    (void)arena.Allocate(1000, 8);
    EXPECT_EQ(arena.ChunkCount(), 1u);
}

TEST(CommonCore, ObjectPoolReleaseContents) {
    static int alive;
    struct Obj {
        Obj() { ++alive; }
        ~Obj() { --alive; }
    };
    alive = 0;
    Common::ObjectPool<Obj> pool(8);
    for (int i = 0; i < 20; ++i) {
        pool.Create();
    }
    // Twenty objects in chunks of 8 fill two chunks and put 4 in a third.
    EXPECT_EQ(pool.ChunkCount(), 3u);
    pool.ReleaseContents();
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(pool.ChunkCount(), 1u);
    // Merging sizes the new chunk by the capacity of the old ones, 3 * 8 = 24, not by the 20
    // objects that were in use.
    EXPECT_EQ(pool.FirstChunkCapacity(), 24u);
    EXPECT_EQ(pool.LiveObjects(), 0u);

    // A first chunk that was not full keeps its size.
    for (int i = 0; i < 5; ++i) {
        pool.Create();
    }
    pool.ReleaseContents();
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(pool.FirstChunkCapacity(), 24u);
    for (int i = 0; i < 3; ++i) {
        pool.Create();
    }
    // The count was 0 after the release, so these three come from the last loop alone: the pool
    // still constructs objects in its kept chunk.
    EXPECT_EQ(alive, 3);
}

// A page number has 40 - 12 = 28 bits. With 65536 first-level entries, 16 bits pick the block and
// the remaining 12 bits pick one of 4096 entries in it, so page 0x5123 is entry 0x123 of block 5.
struct SmallTraits {
    using Entry = u16;
    static constexpr u64 AddressSpaceBits = 40;
    static constexpr u64 PageBits = 12;
};

TEST(CommonCore, PageTableMakesBlocksOnFirstTouch) {
    auto table = std::make_unique<Common::MultiLevelPageTable<SmallTraits>>();
    EXPECT_EQ(table->NumFirstLevelEntries(), 65536u);
    // The arguments are page numbers, not addresses. Both ends lie in block 1 (0x1000 >> 12 and
    // 0x1FFF >> 12), so its neighbours must remain unmade.
    table->reserve(0x1000, 0x1FFF);
    EXPECT_FALSE(table->HasBlock(0));
    EXPECT_TRUE(table->HasBlock(1));
    EXPECT_FALSE(table->HasBlock(2));
    u16* first = &(*table)[0x1000];
    table->reserve(0x1000, 0x1FFF);
    // Reserving a present block again must not replace it, or pointers to its entries would dangle
    // and stored values would be lost.
    EXPECT_EQ(&(*table)[0x1000], first);
    EXPECT_EQ((*table)[0x1FFF], 0);
    (*table)[0x5123] = 7;
    // No reserve was made for this page: indexing created the block itself.
    EXPECT_TRUE(table->HasBlock(5));
    EXPECT_EQ((*table)[0x5123], 7);
    table->reserve(0x3000, 0x2000); // reversed range: nothing
    EXPECT_FALSE(table->HasBlock(2));
    // The guest range's last page; a reserve past the table's end stops at
    // its last block, and pages past it have no entry.
    const u64 top = 0xfb'ffff'f000ull >> SmallTraits::PageBits;
    (*table)[top] = 9;
    // The page is 0xfbfffff, in block 0xfbff = 64511, still below the 65536 first-level entries.
    EXPECT_EQ(*table->Find(top), 9);
    const u64 pages = u64{1} << (SmallTraits::AddressSpaceBits - SmallTraits::PageBits);
    // The range starts on the last valid page and ends 0x10000 pages, or 16 blocks, past the
    // table. Without a stop at the last block the loop would index beyond the first level.
    table->reserve(pages - 1, pages + 0x10000);
    EXPECT_TRUE(table->HasBlock(table->NumFirstLevelEntries() - 1));
    EXPECT_NE(table->Find(pages - 1), nullptr);
    EXPECT_EQ(table->Find(pages), nullptr);
}

TEST(CommonCore, UniqueFunctionIsMoveOnly) {
    static_assert(!std::is_copy_constructible_v<Common::UniqueFunction<int, int>>);
    auto owned = std::make_unique<int>(40);
    // The captured unique_ptr makes the lambda itself move-only, so a wrapper that needs copyable
    // targets, such as std::function, could not hold it.
    Common::UniqueFunction<int, int> f{[p = std::move(owned)](int x) { return *p + x; }};
    Common::UniqueFunction<int, int> g{std::move(f)};
    // Reading f after the move is intended: a moved-from function must be empty and test as false,
    // while g still reaches the captured 40.
    EXPECT_FALSE(static_cast<bool>(f));
    EXPECT_EQ(g(2), 42);
}

// The list is intrusive: links, tick and membership flag live in the item, and the cache works on
// pointers to it. An item must therefore stay at its address for as long as it is linked.
struct LruItem {
    int id;
    LruItem* lru_prev = nullptr;
    LruItem* lru_next = nullptr;
    u64 lru_tick = 0;
    bool in_lru = false;
};

TEST(CommonCore, LruVisitsOldestFirstAndAllowsUnlinking) {
    LruItem items[4] = {{0}, {1}, {2}, {3}};
    Common::LRUCache<LruItem> lru;
    for (int i = 0; i < 4; ++i) {
        // Ids 0 to 3 get ticks 1 to 4, so the list starts in ascending tick order, oldest at the
        // head.
        lru.Push(&items[i], i + 1);
    }
    lru.Touch(&items[0], 9); // now the tail
    std::vector<int> seen;
    // After the touch the order is 1, 2, 3, 0 with ticks 2, 3, 4, 9. The bound is exclusive, so
    // item 3 with tick 4 ends the walk. The callback unlinks the item it was given, so the walk
    // cannot depend on that item's links afterwards.
    lru.ForEachItemBelow(4, [&](LruItem* item) {
        seen.push_back(item->id);
        lru.Remove(item);
    });
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_EQ(lru.Head(), &items[3]);
    EXPECT_EQ(lru.Tail(), &items[0]);
    EXPECT_FALSE(items[1].in_lru);
    // Both items ahead of it were removed, so the new head must have no link left to either.
    EXPECT_EQ(items[3].lru_prev, nullptr);
}

// Locks -------------------------------------------------------------------

TEST(CommonCore, RecursiveSharedLockTakesTheRealLockOnce) {
    Common::SharedFirstMutex mutex;
    {
        Common::RecursiveSharedLock outer{mutex};
        {
            Common::RecursiveSharedLock inner{mutex};
            // The nested lock of the same thread only raises a recursion count. The mutex itself
            // still sees one reader, and keeps it until the outer lock ends.
            EXPECT_EQ(mutex.ReaderCount(), 1);
        }
        EXPECT_EQ(mutex.ReaderCount(), 1);
    }
    EXPECT_EQ(mutex.ReaderCount(), 0);

    using Common::Detail::RecursiveLockType;
    // Both scopes have closed, so no hold is recorded for this mutex and the decrement has nothing
    // to take back.
    EXPECT_EXIT(Common::Detail::DecrementRecursiveLock(&mutex, RecursiveLockType::Shared),
                testing::ExitedWithCode(23), "Assertion Failed!");
    // The first call records a shared hold, the second asks for the same mutex with None and must
    // hit the assertion. Both run in the child, so no recorded hold is left behind in the parent.
    EXPECT_EXIT(
        {
            Common::Detail::IncrementRecursiveLock(&mutex, RecursiveLockType::Shared);
            Common::Detail::IncrementRecursiveLock(&mutex, RecursiveLockType::None);
        },
        testing::ExitedWithCode(23), "Assertion Failed!");
}

TEST(CommonCore, ReadersPassAWaitingWriter) {
    Common::SharedFirstMutex mutex;
    mutex.lock_shared();
    std::atomic<bool> writer_in{false};
    std::thread writer([&] {
        mutex.lock();
        writer_in = true;
        mutex.unlock();
    });
    // Gives the writer time to reach lock() and wait there. The main thread's shared hold keeps it
    // out however long this takes.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(writer_in);
    // Another reader gets in although the writer waits.
    auto reader = std::async(std::launch::async, [&] {
        mutex.lock_shared();
        mutex.unlock_shared();
    });
    // The time limit turns a blocked reader into a failed check instead of a hang. The unlock that
    // follows lets writer and reader finish, which also matters because the future's destructor
    // waits for its task.
    EXPECT_EQ(reader.wait_for(2s), std::future_status::ready);
    // Must come before the join: the writer cannot finish while this shared hold exists.
    mutex.unlock_shared();
    writer.join();
    EXPECT_TRUE(writer_in);
}

// Threads and timers ------------------------------------------------------

TEST(CommonCore, ThreadNamesKeepTheFullTextForReports) {
    // Runs in a thread of its own so that the test runner's thread keeps its name.
    std::thread([] {
        // The kernel keeps 15 bytes plus the terminator. Fourteen letters and the two-byte é would
        // need 16, and cutting at 15 would split the é, so the whole character is dropped.
        EXPECT_EQ(Host::KernelThreadName("abcdefghijklmn\xC3\xA9x"), "abcdefghijklmn");
        Common::SetCurrentThreadName("port:VeryLongWorkerName7");
        EXPECT_EQ(Common::GetCurrentThreadName(), "port:VeryLongWorkerName7");
        char kernel[16] = {};
        pthread_getname_np(pthread_self(), kernel, sizeof(kernel));
        EXPECT_STREQ(kernel, "port:VeryLongWo");
    }).join();

    // Named from outside: the full name is reported while the kernel still
    // holds its short form.
    std::atomic<bool> named{false};
    // Needs no lock: only the thread writes it, and it is read here after the join. The flag is
    // set after SetThreadName returns, so the thread cannot look up its name too early.
    std::string seen;
    std::thread t([&] {
        while (!named) {
            std::this_thread::yield();
        }
        seen = Common::GetCurrentThreadName();
    });
    Common::SetThreadName(t.native_handle(), "Corvane:PresentThread");
    named = true;
    t.join();
    EXPECT_EQ(seen, "Corvane:PresentThread");
}

TEST(CommonCore, PriorityOutsideTheTableIsNormal) {
    struct Case {
        u32 level;
        int nice;
    };
    for (const Case c : {Case{7, 0}, Case{1, 0}, Case{0, 5}}) {
        // A new thread for each case, because the nice value belongs to the thread and raising it
        // is not freely undone. Level 7 lies outside the table and gets nice 0, the same as level
        // 1, while level 0 gets 5 and so yields to the others.
        std::thread([c] {
            Common::SetCurrentThreadPriority(static_cast<Common::ThreadPriority>(c.level));
            EXPECT_EQ(Host::CurrentThreadNice(), c.nice) << c.level;
        }).join();
    }
}

TEST(CommonCore, AccurateSleepReportsNothingRemainingWhenItFired) {
    // Starts at a nonzero value, so the zero checked below must have been written by the call.
    std::chrono::nanoseconds remaining{123};
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(Common::AccurateSleep(2ms, &remaining, false));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 2ms);
    EXPECT_EQ(remaining.count(), 0);
}

TEST(CommonCore, AccurateTimerKeepsTheAverageAndRepaysOverruns) {
    // Checked by its accounting, not by wall-clock tolerances: sleeps on a
    // loaded machine overshoot by any amount, and the timer then owes time.
    constexpr auto target = std::chrono::nanoseconds{16'666'667};
    constexpr auto work = 10ms;
    Common::AccurateTimer timer{target};
    // This first interval only gives the timer a starting balance. The measurement below works
    // with differences from it.
    timer.Start();
    std::this_thread::sleep_for(work);
    timer.End();

    constexpr int intervals = 6;
    const auto balance_before = timer.Balance();
    const auto begin = std::chrono::steady_clock::now();
    // The balance counts unused time as positive. sleep_for does not return early, so an interval
    // can leave at most 16,666,667 - 10,000,000 = 6,666,667 ns of credit, and the bound adds 100
    // ns of slack.
    for (int i = 0; i < intervals; ++i) {
        timer.Start();
        std::this_thread::sleep_for(work);
        timer.End();
        // Start slept off any credit, so an interval leaves at most its own.
        EXPECT_LE(timer.Balance(), target - work + 100ns) << "interval " << i;
    }
    // Six intervals should take 100,000,002 ns. If the balance grew by 2 ms over the loop, that
    // much was not yet slept, and about 98 ms is enough to pass.
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    // The intervals never ran short of their target by more than the credit
    // the balance still holds.
    EXPECT_GE(elapsed, intervals * target - (timer.Balance() - balance_before));

    // One long interval leaves a debt: the next Start does not sleep (a sleep
    // would last the missing part of an interval).
    timer.Start();
    // The Start above already slept off any credit, so after 25 ms of work the balance is at most
    // 16.67 - 25 = -8.33 ms, whatever the earlier intervals left.
    std::this_thread::sleep_for(25ms);
    timer.End();
    EXPECT_LT(timer.Balance().count(), 0);
    const auto before = std::chrono::steady_clock::now();
    timer.Start();
    EXPECT_LT(std::chrono::steady_clock::now() - before, target / 2);
    timer.End();
}

// Switches ---------------------------------------------------------------

TEST(CommonCore, CachedSwitchReadersEachInAChild) {
    struct Case {
        const char* variable;
        const char* value; // null: unset
        int (*read)();
        int expected;
    };
    // The words "1", "t", "y" and "true" switch a setting on, but the capital "Y" reads as off.
    // The two marker readers share one variable.
    const Case cases[] = {
        {"TARVEX_PIPELINE_CACHE", nullptr,
         [] { return int{EmulatorSettingsImpl::IsPipelineCacheEnabled()}; }, 1},
        {"TARVEX_PIPELINE_CACHE", "no",
         [] { return int{EmulatorSettingsImpl::IsPipelineCacheEnabled()}; }, 0},
        {"TARVEX_HDR", "1", [] { return int{EmulatorSettingsImpl::IsHdrAllowed()}; }, 1},
        {"TARVEX_NULL_GPU", "t", [] { return int{EmulatorSettingsImpl::IsNullGPU()}; }, 1},
        {"TARVEX_VK_MARKERS", "y",
         [] { return int{EmulatorSettingsImpl::IsVkGuestMarkersEnabled()}; }, 1},
        {"TARVEX_VK_MARKERS", "y",
         [] { return int{EmulatorSettingsImpl::IsVkHostMarkersEnabled()}; }, 1},
        {"TARVEX_VK_VALIDATION_SYNC", "Y",
         [] { return int{EmulatorSettingsImpl::IsVkValidationSyncEnabled()}; }, 0},
        {"TARVEX_DUMP_SHADERS", "1", [] { return int{EmulatorSettingsImpl::IsDumpShaders()}; }, 1},
        {"TARVEX_READBACK_LINEAR", nullptr,
         [] { return int{EmulatorSettingsImpl::IsReadbackLinearImagesEnabled()}; }, 0},
        {"TARVEX_READBACKS", nullptr, [] { return EmulatorSettingsImpl::GetReadbacksMode(); }, 1},
        {"TARVEX_READBACKS", "0", [] { return EmulatorSettingsImpl::GetReadbacksMode(); }, 0},
        {"TARVEX_READBACKS", "2", [] { return EmulatorSettingsImpl::GetReadbacksMode(); }, 2},
        // Only 0, 1 and 2 mean something: anything else keeps the default.
        {"TARVEX_READBACKS", "-1", [] { return EmulatorSettingsImpl::GetReadbacksMode(); }, 1},
        {"TARVEX_READBACKS", "abc", [] { return EmulatorSettingsImpl::GetReadbacksMode(); }, 1},
        {"TARVEX_READBACKS", "99999999999999999999",
         [] { return EmulatorSettingsImpl::GetReadbacksMode(); }, 1},
        {"TARVEX_GPU_ID", nullptr, [] { return EmulatorSettingsImpl::GetGpuId(); }, -1},
        {"TARVEX_GPU_ID", "2", [] { return EmulatorSettingsImpl::GetGpuId(); }, 2},
        // Empty is unset: the automatic choice, as scaleprobe reads it.
        {"TARVEX_GPU_ID", "", [] { return EmulatorSettingsImpl::GetGpuId(); }, -1},
        {"TARVEX_VK_VALIDATION", "true",
         [] { return int{EmulatorSettingsImpl::IsVkValidationEnabled()}; }, 1},
        {"TARVEX_VK_CRASH_DIAGNOSTIC", nullptr,
         [] { return int{EmulatorSettingsImpl::IsVkCrashDiagnosticEnabled()}; }, 0},
    };
    for (const auto& c : cases) {
        // The readers cache their first result for the life of the process, so cases for the same
        // variable would spoil each other without a child each. Exit code 0 needs both the
        // expected first value and the same value after the variable was changed.
        EXPECT_EXIT(
            {
                c.value ? setenv(c.variable, c.value, 1) : unsetenv(c.variable);
                const int first = c.read();
                // Cached: a later change has no effect.
                setenv(c.variable, c.value ? "" : "0", 1);
                std::exit(first == c.expected && c.read() == first ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << c.variable << "=" << (c.value ? c.value : "(unset)");
    }
}

// Read-trap mode: only 0, 1 and 2 mean something; anything else is named and
// keeps the default, trapping on.
TEST(CommonCore, ReadbacksModeNamesABadValue) {
    // The line is the entire expected output, compared exactly. A value too large for 64 bits
    // still counts as a number and is reported as out of range, unlike "abc".
    const struct {
        const char* value;
        const char* line;
    } cases[] = {
        {"-1", "Settings: TARVEX_READBACKS=-1 is out of range 0..2; using 1\n"},
        {"abc", "Settings: TARVEX_READBACKS=abc is not a number; using the default 1\n"},
        {"99999999999999999999",
         "Settings: TARVEX_READBACKS=99999999999999999999 is out of range 0..2; using 1\n"},
        {"2", ""},
    };
    for (const auto& c : cases) {
        // The variable must be set before the first read. Output is captured and compared inside
        // the child, with a flush first so that buffered text reaches the capture, and only the
        // exit code goes back.
        EXPECT_EXIT(
            {
                setenv("TARVEX_READBACKS", c.value, 1);
                testing::internal::CaptureStdout();
                EmulatorSettingsImpl::GetReadbacksMode();
                std::fflush(stdout);
                std::exit(testing::internal::GetCapturedStdout() == c.line ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << c.value;
    }
}

// Game information -------------------------------------------------------

TEST(CommonCore, GameInformationStopsBeforeItIsFilled) {
    EXPECT_EXIT(Common::ElfInfo::GameSerial(), testing::ExitedWithCode(23), "Assertion Failed!");
    // Fill changes the process-wide instance, so it runs in the child. The parent's instance stays
    // unfilled, as the check above needs, and GameSerial reads the same instance that is filled
    // here.
    EXPECT_EXIT(
        {
            auto* info = Common::Singleton<Common::ElfInfo>::Instance();
            info->Fill("", "Some Title", 0x4508101, 0x2);
            const bool ok = Common::ElfInfo::GameSerial() == "UNKNOWN" &&
                            info->Title() == "Some Title" && info->AppVer().empty() &&
                            info->GetPSFAttributes() == 2;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Instruction decoder ----------------------------------------------------

TEST(CommonCore, DecoderFormatsKnownInstructions) {
    // Bytes as llvm-mc -triple=x86_64 --show-encoding gives them.
    struct Case {
        std::vector<u8> bytes;
        u64 address;
        const char* text;
    };
    // The call case shows why the address matters: the target is relative to the next instruction,
    // 0x1000 + 5 + 0 = 0x1005. In the gs case the last four bytes are a little-endian absolute
    // offset, 0x1480.
    const Case cases[] = {
        {{0x48, 0x89, 0xC8}, 0, "mov rax, rcx"},
        {{0x0F, 0x38, 0xF0, 0x07}, 0, "movbe eax, [rdi]"},
        {{0xE8, 0x00, 0x00, 0x00, 0x00}, 0x1000, "call 0x0000000000001005"},
        {{0x65, 0x48, 0x8B, 0x04, 0x25, 0x80, 0x14, 0x00, 0x00},
         0,
         "mov rax, gs:[0x0000000000001480]"},
    };
    Common::DecoderImpl decoder;
    for (const auto& c : cases) {
        ZydisDecodedInstruction instruction;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        std::vector<u8> code = c.bytes;
        ASSERT_TRUE(ZYAN_SUCCESS(
            decoder.decodeInstruction(instruction, operands, code.data(), code.size())));
        // The decoder must consume all the bytes, with none left over.
        EXPECT_EQ(instruction.length, code.size());
        EXPECT_EQ(decoder.disassembleInst(instruction, operands, c.address), c.text);
    }
    ZydisDecodedInstruction instruction;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    // A REX prefix and the mov opcode without the operand byte that has to follow. Decoding must
    // fail within the two bytes given.
    u8 truncated[] = {0x48, 0x89};
    EXPECT_FALSE(ZYAN_SUCCESS(decoder.decodeInstruction(instruction, operands, truncated, 2)));
}

// Fault context ----------------------------------------------------------

u8* fault_page;
// Holds -1 until a fault is seen, then 1 for a write and 0 for a read. Atomic because the signal
// handler stores it and the interrupted code reads it.
std::atomic<int> fault_write{-1};
std::atomic<u64> fault_rip{0};

// Returning from the handler restarts the faulting instruction, so the page is opened first.
// Without that mprotect the same access would fault again without end.
void OnFault(int, siginfo_t*, void* context) {
    fault_write = Common::IsWriteError(context) ? 1 : 0;
    fault_rip = Common::GetRip(context);
    mprotect(fault_page, 4096, PROT_READ | PROT_WRITE);
}

TEST(CommonCore, FaultContextGivesWriteAndInstruction) {
    // Replacing the SIGSEGV handler is confined to the child. The page is closed again and the
    // flag reset between the two accesses, so the read has to raise its own fault. It reads offset
    // 8, which the write at offset 0 did not touch, and gets the zero of a fresh anonymous page.
    EXPECT_EXIT(
        {
            fault_page = static_cast<u8*>(
                mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            struct sigaction sa {};
            sa.sa_sigaction = OnFault;
            sa.sa_flags = SA_SIGINFO;
            sigaction(SIGSEGV, &sa, nullptr);
            Common::DecoderImpl decoder;
            const auto faulting_is_load_or_store = [&] {
                ZydisDecodedInstruction instruction;
                ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
                // Fifteen bytes is the longest x86 instruction, so the window covers whatever
                // faulted. A byte store or load may be encoded as mov or movzx, so either one is
                // accepted.
                return ZYAN_SUCCESS(decoder.decodeInstruction(
                           instruction, operands, reinterpret_cast<void*>(fault_rip.load()), 15)) &&
                       (instruction.mnemonic == ZYDIS_MNEMONIC_MOV ||
                        instruction.mnemonic == ZYDIS_MNEMONIC_MOVZX);
            };

            *reinterpret_cast<volatile u8*>(fault_page) = 1;
            const bool write_ok = fault_write == 1 && faulting_is_load_or_store();

            mprotect(fault_page, 4096, PROT_NONE);
            fault_write = -1;
            const u8 value = *reinterpret_cast<volatile u8*>(fault_page + 8);
            const bool read_ok = fault_write == 0 && value == 0 && faulting_is_load_or_store();
            std::exit(write_ok && read_ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Serves twice: it records the order of the calls, and its address is the context value that the
// handlers expect to receive unchanged.
std::vector<int> dispatch_calls;

template <int Id, bool Claims>
bool RecordingHandler(void* context, void* address) {
    // Recorded before the claim is decided, so handlers that decline show up in the order too.
    dispatch_calls.push_back(Id);
    return Claims && context == &dispatch_calls && address == reinterpret_cast<void*>(0x1000);
}

TEST(CommonCore, SignalDispatchAsksByAscendingPriorityOnePerPriority) {
    Core::SignalDispatch dispatch;
    EXPECT_FALSE(dispatch.DispatchAccessViolation(&dispatch_calls, nullptr));
    // Inserted as priorities 5, 1, 0, so the ascending call order seen later cannot come from
    // insertion order.
    EXPECT_TRUE(dispatch.InsertAccessViolationHandler(&RecordingHandler<3, false>, 5));
    EXPECT_TRUE(dispatch.InsertAccessViolationHandler(&RecordingHandler<2, true>, 1));
    EXPECT_TRUE(dispatch.InsertAccessViolationHandler(&RecordingHandler<1, false>, 0));
    // A second entry of a present priority leaves the set unchanged.
    EXPECT_FALSE(dispatch.InsertAccessViolationHandler(&RecordingHandler<9, true>, 1));

    dispatch_calls.clear();
    // Priority 0 (Id 1) declines, priority 1 (Id 2) claims, and priority 5 is not asked. The
    // refused Id 9 would also have claimed, but it does not appear in the record.
    EXPECT_TRUE(dispatch.DispatchAccessViolation(&dispatch_calls, reinterpret_cast<void*>(0x1000)));
    EXPECT_EQ(dispatch_calls, (std::vector<int>{1, 2})); // the first claim ends the walk
    dispatch_calls.clear();
    // With a null address Id 2 declines as well, so the walk reaches the last handler and reports
    // the fault as unhandled.
    EXPECT_FALSE(dispatch.DispatchAccessViolation(&dispatch_calls, nullptr));
    EXPECT_EQ(dispatch_calls, (std::vector<int>{1, 2, 3}));

    Core::SignalDispatch* shared = Common::Singleton<Core::SignalDispatch>::Instance();
    EXPECT_EQ(shared, Common::Singleton<Core::SignalDispatch>::Instance());
}

} // namespace
