// The pending-readback queue over a backend of the test's own: a GPU whose
// ticks the test completes, guest memory in a vector, and per-page watcher
// counts. Its rules one by one, then seeded interleavings of queueing,
// resolution, cancellation and retirement from several threads against a
// plain model (built again under AddressSanitizer and ThreadSanitizer).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/texture_cache/image_meta.h"
#include "video_core/texture_cache/readback_queue.h"

namespace {

using namespace VideoCore;

// Staging as the queue sees it: an id that lets a test trace the record to its release, and the
// bytes that count as the GPU's result. Copies of the struct share one immutable buffer.
struct FakeStaging {
    u32 record = 0;
    std::shared_ptr<const std::vector<u8>> bytes;
};
using FakeQueue = ReadbackQueue<FakeStaging>;

// Page-aligned, so offsets in the tests that are multiples of 0x1000 are page starts too. `Offset`
// subtracts this base without a range check, so each address used must lie within the 8 MiB from
// here.
constexpr u64 GuestBase = 0x100000;
constexpr u64 GuestBytes = 8ull << 20;
constexpr u64 PageSize = 4096;

// Stands in for GPU, guest memory and page protection. Time moves only when a test or the queue
// completes a tick, so a copy stays in flight for as long as a test needs it to.
class FakeBackend final : public FakeQueue::Backend {
public:
    FakeBackend() : guest(GuestBytes) {}

    u64 CurrentTick() override { return submitted.load(); }
    bool TickDone(u64 tick) override { return completed.load() >= tick; }
    // A wait completes the tick at once instead of blocking, so a single-threaded test cannot hang
    // here. It leaves `finishes` alone, which keeps a wait for one tick distinct from a full
    // finish.
    void WaitTick(u64 tick) override { Complete(tick); }
    void FinishGpu() override {
        ++finishes;
        Complete(submitted.load());
    }
    void Watch(u64 address, u64 size, int write, int read) override {
        std::scoped_lock lock{state_mutex};
        // The last page is the one holding the final byte, so a range ending exactly on a page
        // boundary does not touch the next page. For example 4096 bytes at 0x100100 end at
        // 0x1010FF and cover pages 0x100 and 0x101.
        for (u64 page = address / PageSize; page <= (address + size - 1) / PageSize; ++page) {
            auto& [w, r] = watchers[page];
            w += write;
            r += read;
            // The flag stays set once a count has gone below zero. A later increment could bring
            // the count back to zero, and the check at the end of a test would then miss the
            // unbalanced removal.
            if (w < 0 || r < 0) {
                negative = true;
            }
        }
    }
    void ReadGuest(u64 address, u8* destination, u64 size) override {
        std::scoped_lock lock{state_mutex};
        std::copy_n(guest.begin() + Offset(address), size, destination);
    }
    const u8* Data(const FakeStaging& staging) override { return staging.bytes->data(); }
    bool WriteGuest(u64 address, const u8* source, u64 size) override {
        std::scoped_lock lock{state_mutex};
        // Only the start address is compared. With the default limit of ~0 the tests' writes
        // succeed; lowering the limit makes landings from that address on fail.
        if (address >= unmapped_from) {
            return false;
        }
        std::copy_n(source, size, guest.begin() + Offset(address));
        return true;
    }
    void Published(u64, u64, u64 generation) override {
        std::scoped_lock lock{state_mutex};
        published.push_back(generation);
    }
    void Release(const FakeStaging& staging) override {
        std::scoped_lock lock{state_mutex};
        // Landed and cancelled records both end up here, in release order. The list alone cannot
        // tell them apart; the random test combines it with its model's `cancelled` flag.
        landed_or_dropped.push_back(staging.record);
        ++releases;
    }

    void Submit() { submitted.fetch_add(1); }
    void Complete(u64 tick) {
        u64 seen = completed.load();
        // Raises `completed` to `tick` but never lowers it. A failed exchange reloads `seen`, so
        // if another thread has already gone further, the loop ends without a write.
        while (seen < tick && !completed.compare_exchange_weak(seen, tick)) {
        }
    }
    std::vector<u8> Guest(u64 address, u64 size) {
        std::scoped_lock lock{state_mutex};
        return {guest.begin() + Offset(address), guest.begin() + Offset(address) + size};
    }
    void Poke(u64 address, std::vector<u8> bytes) {
        std::scoped_lock lock{state_mutex};
        std::ranges::copy(bytes, guest.begin() + Offset(address));
    }
    std::pair<int, int> WatchersOf(u64 address) {
        std::scoped_lock lock{state_mutex};
        // Indexing adds a {0, 0} entry for a page that was never watched, which `AllWatchersGone`
        // still accepts.
        return watchers[address / PageSize];
    }
    bool AllWatchersGone() {
        std::scoped_lock lock{state_mutex};
        // Entries are not erased when their counts drop, so "gone" means each count is back to
        // zero, not that the map is empty.
        return std::ranges::all_of(watchers, [](const auto& entry) {
            return entry.second == std::pair<int, int>{0, 0};
        });
    }

    // Starts one ahead of `completed`, so work queued under tick 1 is still pending until
    // something completes that tick.
    std::atomic<u64> submitted{1};
    std::atomic<u64> completed{0};
    std::atomic<u64> finishes{0};
    // Separate from the fixture's `mutex`, because the queue calls the backend while a test holds
    // that one. The order is `mutex` first, then this. It is not recursive, so methods that take
    // it must not call each other.
    std::mutex state_mutex;
    std::vector<u8> guest;
    std::map<u64, std::pair<int, int>> watchers;
    std::vector<u64> published;
    std::vector<u32> landed_or_dropped;
    u64 releases = 0;
    u64 unmapped_from = ~u64{0};
    bool negative = false;

private:
    static std::ptrdiff_t Offset(u64 address) {
        return static_cast<std::ptrdiff_t>(address - GuestBase);
    }
};

std::shared_ptr<const std::vector<u8>> Bytes(u64 size, u8 value) {
    return std::make_shared<const std::vector<u8>>(size, value);
}

class ReadbackQueueTest : public ::testing::Test {
protected:
    // Replaces the queue, so a test that wants stale mode calls this before queueing anything.
    void MakeQueue(bool stale) { queue = std::make_unique<FakeQueue>(backend, mutex, stale); }
    void SetUp() override { MakeQueue(false); }

    // Queued in the current submission, which is then submitted.
    void Queue(u64 address, u64 size, u8 value, u64 generation = 0, bool snapshot = true) {
        std::scoped_lock lock{mutex};
        queue->Retire();
        // Room has to be made before the push: a full queue finishes the GPU here, and the new
        // record must not be among those it waits for.
        queue->MakeRoom(size);
        queue->Push(address, size, FakeStaging{next_record++, Bytes(size, value)}, generation,
                    snapshot);
        // Submitting raises `submitted` only. The record stays in flight until a test completes
        // its tick or the queue waits for it.
        backend.Submit();
    }

    FakeBackend backend;
    std::mutex mutex;
    // Declared after the backend and the mutex it was built with, so it is destroyed before them.
    std::unique_ptr<FakeQueue> queue;
    u32 next_record = 0;
};

TEST_F(ReadbackQueueTest, OverlapIsPageGranularAndSizeZeroFindsNothing) {
    Queue(GuestBase + 0x1000, 0x80, 0xAB); // ends in the middle of its page
    std::scoped_lock lock{mutex};
    EXPECT_FALSE(queue->WaitTick(GuestBase + 0x1000, 0));
    EXPECT_TRUE(queue->WaitTick(GuestBase + 0x1F00, 4)); // a later byte of that page
    EXPECT_FALSE(queue->WaitTick(GuestBase + 0x2000, 4));
    // Ends at 0x1000 exclusive, so its last byte is 0xFFF, on the page before the record.
    EXPECT_FALSE(queue->WaitTick(GuestBase + 0xF00, 0x100));
    // Outside stale mode a pending copy holds one read watcher and no write watcher; stale mode
    // has it the other way round.
    EXPECT_EQ(backend.WatchersOf(GuestBase + 0x1000), (std::pair{0, 1}));
    // Waiting lands exactly that copy and drops its watcher.
    const FakeQueue::WaitResult result = queue->WaitFor(GuestBase + 0x1F00, 4);
    EXPECT_TRUE(result.found);
    EXPECT_TRUE(result.gpu_busy);
    EXPECT_EQ(backend.Guest(GuestBase + 0x1000, 0x80), std::vector<u8>(0x80, 0xAB));
    // Matching goes by page, but landing writes only the record's own 0x80 bytes; the byte right
    // after them keeps its zero.
    EXPECT_EQ(backend.Guest(GuestBase + 0x1080, 1), std::vector<u8>(1, 0));
    EXPECT_EQ(backend.WatchersOf(GuestBase + 0x1000), (std::pair{0, 0}));
    EXPECT_FALSE(queue->Pending());
}

TEST_F(ReadbackQueueTest, BudgetOfSixtyFourRecordsFinishesTheGpuFirst) {
    for (u32 i = 0; i < 64; ++i) {
        Queue(GuestBase + i * PageSize, 16, u8(i));
    }
    EXPECT_EQ(backend.finishes.load(), 0u);
    // The 65th record. No tick has completed so far, so the 64 before it are all still held and
    // room can only come from finishing the GPU.
    Queue(GuestBase + 64 * PageSize, 16, 0x40);
    EXPECT_EQ(backend.finishes.load(), 1u);
    std::scoped_lock lock{mutex};
    // Just the new record: the 64 older ones landed before it was pushed, as the last one's value
    // of 63 in guest memory shows.
    EXPECT_EQ(queue->Size(), 1u);
    EXPECT_EQ(queue->Stats().waits, 1u);
    EXPECT_EQ(backend.Guest(GuestBase + 63 * PageSize, 1), std::vector<u8>(1, 63));
}

TEST_F(ReadbackQueueTest, ARecordOverSixtyFourMiBAlwaysFinishesFirst) {
    std::scoped_lock lock{mutex};
    EXPECT_EQ(queue->Size(), 0u);
    // Size alone forces the finish, even with an empty queue. The limit is inclusive: exactly 64
    // MiB passes below without another finish.
    queue->MakeRoom((64ull << 20) + 1);
    EXPECT_EQ(backend.finishes.load(), 1u);
    queue->MakeRoom(64ull << 20);
    EXPECT_EQ(backend.finishes.load(), 1u);
}

TEST_F(ReadbackQueueTest, GenerationsArePublishedAfterLanding) {
    Queue(GuestBase, 64, 1, 7);
    Queue(GuestBase + PageSize, 64, 2, 0);
    backend.FinishGpu();
    std::scoped_lock lock{mutex};
    EXPECT_FALSE(queue->Retire());
    // Generation 0 is not published, though that record lands and releases its staging like the
    // other.
    EXPECT_EQ(backend.published, std::vector<u64>{7});
    EXPECT_EQ(backend.releases, 2u);
}

TEST_F(ReadbackQueueTest, StaleModeByteRuleLetsANeighbouringWriteGoOn) {
    MakeQueue(true);
    const u64 record = GuestBase + 0x100; // 4 KiB, ends 0x100 into the next page
    Queue(record, PageSize, 0x5A);
    EXPECT_EQ(backend.WatchersOf(record), (std::pair{1, 0}));
    std::scoped_lock lock{mutex};
    // The record ends at offset 0x1100 and this write starts at 0x1164: same page, but 100 bytes
    // past the record's last byte.
    queue->ApplyByteRule(record + PageSize + 100, 4);
    EXPECT_EQ(queue->Stats().byte_rule, 1u);
    EXPECT_EQ(backend.WatchersOf(record + PageSize), (std::pair{0, 0}));
    EXPECT_FALSE(queue->WaitTick(record + PageSize + 100, 4)); // nobody waits for it
    // A write inside the record's bytes is no case for the rule.
    queue->ApplyByteRule(record + 8, 4);
    EXPECT_EQ(queue->Stats().byte_rule, 1u);
    // Cancelling it now removes no second watcher; it never lands.
    queue->Cancel(record, PageSize);
    // A second removal on the page the rule already unwatched would take its count to -1 and set
    // this flag.
    EXPECT_FALSE(backend.negative);
    EXPECT_EQ(queue->Stats().canceled, 1u);
    backend.FinishGpu();
    queue->Retire();
    EXPECT_EQ(backend.Guest(record, 1), std::vector<u8>(1, 0));
    EXPECT_TRUE(backend.AllWatchersGone());
}

TEST_F(ReadbackQueueTest, AByteRuledRecordStillLands) {
    MakeQueue(true);
    Queue(GuestBase + 0x100, PageSize, 0x5A);
    std::scoped_lock lock{mutex};
    // The rule gives up the watcher, not the copy: all 4096 bytes still land, including the 0x100
    // on the page the neighbouring write touched.
    queue->ApplyByteRule(GuestBase + 0x100 + PageSize + 100, 4);
    backend.FinishGpu();
    queue->Retire();
    EXPECT_EQ(backend.Guest(GuestBase + 0x100, PageSize), std::vector<u8>(PageSize, 0x5A));
    EXPECT_TRUE(backend.AllWatchersGone());
}

TEST_F(ReadbackQueueTest, GuardKeepsChunksTheGameChangedAndLandsTheRest) {
    Queue(GuestBase, 256, 0x77);
    // After queueing, the game rewrites chunk 1 with the GPU's own bytes and
    // chunk 2 with other bytes.
    backend.Poke(GuestBase + 64, std::vector<u8>(64, 0x77));
    backend.Poke(GuestBase + 128, std::vector<u8>(64, 0x33));
    // The counter is static and outlives a single test, so tests compare it with a reading taken
    // beforehand.
    const u32 lines = ReadbackGuardCounters::lines.load();
    backend.FinishGpu();
    std::scoped_lock lock{mutex};
    queue->Retire();
    const std::vector<u8> guest = backend.Guest(GuestBase, 256);
    EXPECT_TRUE(std::all_of(guest.begin(), guest.begin() + 128, [](u8 b) { return b == 0x77; }));
    EXPECT_TRUE(
        std::all_of(guest.begin() + 128, guest.begin() + 192, [](u8 b) { return b == 0x33; }));
    EXPECT_TRUE(std::all_of(guest.begin() + 192, guest.end(), [](u8 b) { return b == 0x77; }));
    EXPECT_EQ(ReadbackGuardCounters::lines.load(), lines + 1);
}

// Two copies of one range in flight: the later one lands over the earlier
// one; the earlier landing is no game write.
TEST_F(ReadbackQueueTest, ASecondCopyOfTheSameRangeLandsOverTheFirst) {
    Queue(GuestBase, 256, 0x11);
    // Both copies are queued while the range holds zeros. Once 0x11 has landed, the range differs
    // from what the second copy saw at queueing, and the guard must not take that for a change by
    // the game.
    Queue(GuestBase, 256, 0x22);
    const u32 lines = ReadbackGuardCounters::lines.load();
    backend.FinishGpu();
    std::scoped_lock lock{mutex};
    queue->Retire();
    EXPECT_EQ(backend.Guest(GuestBase, 256), std::vector<u8>(256, 0x22));
    EXPECT_EQ(ReadbackGuardCounters::lines.load(), lines);
}

TEST_F(ReadbackQueueTest, AFailedWriteIsCountedNotTakenAsLanded) {
    backend.unmapped_from = GuestBase + PageSize;
    Queue(GuestBase + PageSize, 64, 0x44, 9);
    backend.FinishGpu();
    // Capture has to start before `Retire`, since the message is printed while the failed landing
    // is handled.
    testing::internal::CaptureStdout();
    {
        std::scoped_lock lock{mutex};
        queue->Retire();
        EXPECT_EQ(queue->Stats().failed_writes, 1u);
    }
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Readback: could not write 64 bytes"),
              std::string::npos);
    // A failed landing must still drop its watcher, or the page would stay watched with no record
    // left to remove it.
    EXPECT_TRUE(backend.AllWatchersGone());
}

TEST_F(ReadbackQueueTest, CancelledRecordsNeverLandButReleaseTheirStaging) {
    Queue(GuestBase, 64, 0x66);
    Queue(GuestBase + 3 * PageSize, 64, 0x67);
    std::scoped_lock lock{mutex};
    // Bytes 100 to 107 miss the record's bytes 0 to 63, but share its page.
    queue->Cancel(GuestBase + 100, 8); // page-granular: the first record
    EXPECT_EQ(backend.WatchersOf(GuestBase), (std::pair{0, 0}));
    EXPECT_FALSE(queue->WaitTick(GuestBase, 64));
    backend.FinishGpu();
    queue->Retire();
    EXPECT_EQ(backend.Guest(GuestBase, 1), std::vector<u8>(1, 0));
    EXPECT_EQ(backend.Guest(GuestBase + 3 * PageSize, 1), std::vector<u8>(1, 0x67));
    EXPECT_EQ(backend.releases, 2u);
}

TEST(ReadbackSourceStatsTest, ValuesPastTheLastCountAsUnknown) {
    ReadbackSourceStats stats;
    stats.Note(static_cast<ReadbackSource>(11), 16, std::nullopt);
    EXPECT_EQ(stats.Of(ReadbackSource::Unknown).hits.load(), 1u);
    EXPECT_EQ(NameOf(static_cast<ReadbackSource>(42)), "unknown");
}

// Seeded interleavings: each thread queues, cancels and resolves in its own
// guest region, and moves the GPU on; all share the queue. A record lands
// at most once, never after a cancellation that found it pending, always
// when nothing cancelled it; a resolution that found a copy leaves the
// thread's region equal to its landed records applied in order; at the end
// every watcher is gone and every staging buffer released.
TEST_F(ReadbackQueueTest, RandomInterleavingsMatchThePlainModel) {
    constexpr u32 Threads = 4;
    constexpr u32 Operations = 1500;
    // 64 whole pages, starting on a page boundary. Page-granular matching in one thread's region
    // therefore cannot reach another thread's records, and each model can be checked alone.
    constexpr u64 Region = 256ull << 10;
    struct ModelRecord {
        u32 id;
        u64 address;
        u64 size;
        u8 value;
        bool cancelled = false;
    };
    // Sized before the threads start, so each thread's reference to its own model stays valid. The
    // main thread reads the models only after joining.
    std::vector<std::vector<ModelRecord>> models(Threads);
    std::atomic<u32> next_id{0};
    std::atomic<u64> failures{0};
    const u32 guard_lines = ReadbackGuardCounters::lines.load();
    const auto landed_set = [this] {
        std::scoped_lock lock{backend.state_mutex};
        return backend.landed_or_dropped;
    };
    // Landed records (as opposed to dropped cancelled ones) are those whose
    // bytes the region must show; the queue lands in queue order.
    const auto expected_region = [&](const std::vector<ModelRecord>& model, u64 base,
                                     const std::vector<u32>& released) {
        std::vector<u8> bytes(Region, 0);
        // Model order is the thread's push order, so where records overlap the later fill wins, as
        // the later landing does in guest memory.
        for (const ModelRecord& record : model) {
            if (record.cancelled || std::ranges::find(released, record.id) == released.end()) {
                continue;
            }
            std::fill_n(bytes.begin() + std::ptrdiff_t(record.address - base), record.size,
                        record.value);
        }
        return bytes;
    };
    std::vector<std::thread> threads;
    for (u32 t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            // A fixed seed per thread makes its random sequence repeatable; how the threads
            // interleave still varies between runs.
            std::mt19937_64 random{0x5EED0000u + t};
            const u64 base = GuestBase + t * Region;
            std::vector<ModelRecord>& model = models[t];
            for (u32 op = 0; op < Operations; ++op) {
                // `%` binds before `&`, so the offset is reduced first and then rounded down to 4.
                // The largest offset is 0x3CFFC and the largest size 0x3003, which ends at
                // 0x3FFFF, one byte short of the region's end.
                const u64 offset = random() % (Region - 0x3000) & ~u64{3};
                const u64 size = 4 + random() % 0x3000;
                switch (random() % 6) {
                case 0:
                case 1: {
                    const u32 id = next_id.fetch_add(1);
                    // Never zero, so a landed record always differs from untouched guest memory.
                    const u8 value = u8(1 + random() % 255);
                    // One hold of the lock covers room, push and submission, so no other thread's
                    // record can slip in between a push and its submit.
                    std::scoped_lock lock{mutex};
                    queue->Retire();
                    queue->MakeRoom(size);
                    queue->Push(base + offset, size, FakeStaging{id, Bytes(size, value)}, 0, true);
                    backend.Submit();
                    model.push_back({id, base + offset, size, value});
                    break;
                }
                case 2: {
                    std::scoped_lock lock{mutex};
                    queue->Cancel(base + offset, size);
                    // Read under the same lock as the cancel, so no other thread can retire a
                    // record in between. This relies on `Cancel` leaving the staging to a later
                    // retire; a release inside it would make the record look landed.
                    const std::vector<u32> released = landed_set();
                    for (ModelRecord& record : model) {
                        // Still queued: cancelled now. Already retired: landed.
                        if (!record.cancelled &&
                            PagesOverlap(record.address, record.size, base + offset, size) &&
                            std::ranges::find(released, record.id) == released.end()) {
                            record.cancelled = true;
                        }
                    }
                    break;
                }
                case 3: {
                    std::scoped_lock lock{mutex};
                    if (queue->WaitFor(base + offset, size).found) {
                        // Every copy over the range has landed, and the
                        // region shows the landed copies in order.
                        const std::vector<u32> released = landed_set();
                        for (const ModelRecord& record : model) {
                            if (!record.cancelled &&
                                PagesOverlap(record.address, record.size, base + offset, size) &&
                                std::ranges::find(released, record.id) == released.end()) {
                                // Threads only count mismatches; the total is asserted after they
                                // have joined.
                                failures.fetch_add(1);
                            }
                        }
                        // Compares the whole region, not just the range waited for, so a stray
                        // write or a cancelled copy that landed elsewhere in it shows up too.
                        if (backend.Guest(base, Region) != expected_region(model, base, released)) {
                            failures.fetch_add(1);
                        }
                    }
                    break;
                }
                default: {
                    // Moves the GPU on by 0 to 2 ticks without holding `mutex`, so ticks can
                    // complete while another thread is inside the queue.
                    backend.Complete(backend.completed.load() + random() % 3);
                    std::scoped_lock lock{mutex};
                    queue->Retire();
                    break;
                }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    backend.FinishGpu();
    {
        std::scoped_lock lock{mutex};
        queue->Retire();
        EXPECT_EQ(queue->Size(), 0u);
        EXPECT_FALSE(queue->Pending());
    }
    EXPECT_EQ(failures.load(), 0u);
    // Nothing but the queue writes guest memory here, so any guard line would mean one of its own
    // overlapping landings was taken for a game write.
    EXPECT_EQ(ReadbackGuardCounters::lines.load(), guard_lines);
    EXPECT_FALSE(backend.negative);
    EXPECT_TRUE(backend.AllWatchersGone());
    const std::vector<u32> released = landed_set();
    // As many releases as ids handed out; with no duplicates among them below, each record was
    // released exactly once.
    EXPECT_EQ(released.size(), next_id.load());
    std::vector<u32> sorted = released;
    std::ranges::sort(sorted);
    EXPECT_EQ(std::ranges::adjacent_find(sorted), sorted.end()); // each once
    u64 expected_landed = 0;
    for (u32 t = 0; t < Threads; ++t) {
        const u64 base = GuestBase + t * Region;
        EXPECT_EQ(backend.Guest(base, Region), expected_region(models[t], base, released))
            << "thread " << t;
        expected_landed +=
            std::ranges::count_if(models[t], [](const ModelRecord& r) { return !r.cancelled; });
    }
    std::scoped_lock lock{mutex};
    // Cancelled records release their staging too but must not count as completed, so this equals
    // the uncancelled records over all threads.
    EXPECT_EQ(queue->Stats().completed, expected_landed);
}

} // namespace
