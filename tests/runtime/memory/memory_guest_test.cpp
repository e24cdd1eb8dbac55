// The guest address range, placement and the guest's memory entries. This
// binary reserves the whole guest range, so it runs on its own.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <signal.h>
#include <sys/mman.h>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/kernel/errno.h"
#include "runtime/memory/memory.h"
#include "runtime/memory/memory_guest.h"
#include "runtime/memory/memory_internal.h"
#include "tests/support/host_maps.h"

using namespace guest_memory;

namespace {

constexpr uint64_t kBase = 0x10'0000'0000ull;
constexpr uint64_t kEnd = 0xFC'0000'0000ull;
constexpr uint64_t kPage = 0x4000;
constexpr uint64_t k2M = 0x20'0000;
constexpr int32_t kInval = static_cast<int32_t>(0x80020016);
constexpr int32_t kNoMem = static_cast<int32_t>(0x8002000C);
constexpr int32_t kAgain = static_cast<int32_t>(0x80020023);
constexpr int32_t kAccess = static_cast<int32_t>(0x8002000D);
constexpr int32_t kFixed = 0x10;
constexpr int32_t kNoOverwrite = 0x80;
constexpr int32_t kRW = 0x3;
constexpr int32_t kRO = 0x1;

// Mapped by "someone else" before the range is reserved; not 64 KiB
// aligned, so the foreign range is widened around it.
constexpr uint64_t kForeignPage = 0x20'0000'4000ull;
std::string reserve_output;

class ReserveEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("TARVEX_DMEM_MB", "2048", 1); // the size the tests expect, also when run by hand
        void* p = mmap(reinterpret_cast<void*>(kForeignPage), kPage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        ASSERT_EQ(p, reinterpret_cast<void*>(kForeignPage));
        std::memset(p, 0x5A, kPage);
        ::testing::internal::CaptureStdout();
        runtime_memory_reserve();
        reserve_output = ::testing::internal::GetCapturedStdout();
    }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new ReserveEnvironment);

using TestSupport::HostPerms;

uint8_t* at(uint64_t address) {
    return reinterpret_cast<uint8_t*>(address);
}

uint64_t allocate(uint64_t length, int32_t type = 0) {
    uint64_t offset = ~0ull;
    EXPECT_EQ(direct_allocate(0, static_cast<int64_t>(direct_size()), length, 0, type, &offset), 0);
    return offset;
}

uint64_t map_at(uint64_t address, uint64_t length, int32_t prot, uint64_t offset,
                int32_t flags = kFixed) {
    uint64_t a = address;
    EXPECT_EQ(direct_map(&a, length, prot, flags, static_cast<int64_t>(offset), 0), 0);
    return a;
}

class GuestMemory : public ::testing::Test {
protected:
    // Every test starts from an empty table and no direct memory in use.
    void TearDown() override {
        ASSERT_EQ(direct_unmap(kBase, kEnd - kBase), 0);
        // Allocations are first fit from 0: the tests stay in the first 256 MiB.
        for (uint64_t off = 0; off < (256ull << 20);) {
            uint64_t s = 0, e = 0;
            if (direct_memory_type(static_cast<int64_t>(off), nullptr, &s, &e) == 0) {
                ASSERT_EQ(direct_release(static_cast<int64_t>(s), e - s), 0);
                off = e;
            } else {
                off += kPage;
            }
        }
    }
};

TEST(GuestMemoryPool, SizeFromEnvironment) {
    using memory_internal::dmem_megabytes;
    struct Case {
        const char* karven;
        const char* tarvex;
        uint64_t mib;
    } cases[] = {
        {nullptr, nullptr, 5056}, {nullptr, "2048", 2048},  {nullptr, "16384", 16384},
        {nullptr, "2047", 5056},  {nullptr, "16385", 5056}, {nullptr, "8g", 5056},
        {"4096", "8192", 4096},   {"junk", "8192", 5056},   {nullptr, "", 5056},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dmem_megabytes(c.karven, c.tarvex), c.mib)
            << (c.karven ? c.karven : "-") << " " << (c.tarvex ? c.tarvex : "-");
    }
    // A size not taken is named with the one used, under the name it came by.
    testing::internal::CaptureStdout();
    EXPECT_EQ(dmem_megabytes(nullptr, "abc"), 5056u);
    EXPECT_EQ(dmem_megabytes("1024", "8192"), 5056u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Settings: TARVEX_DMEM_MB=abc is not a number; using the default 5056\n"
              "Settings: KARVEN_DMEM_MB=1024 is out of range 2048..16384; using 5056\n");
    EXPECT_EQ(direct_size(), 2048ull << 20);
}

TEST_F(GuestMemory, FreePlacementTakesTheLowestFittingAlignedGap) {
    const uint64_t off = allocate(4 * kPage);
    EXPECT_EQ(map_at(0, kPage, kRW, off, 0), kBase);
    uint64_t a = 0;
    ASSERT_EQ(direct_map(&a, kPage, kRW, 0, static_cast<int64_t>(off), k2M), 0);
    EXPECT_EQ(a, kBase + k2M);
    EXPECT_EQ(map_at(0, kPage, kRW, off, 0), kBase + kPage);                 // first gap
    EXPECT_EQ(map_at(kBase + k2M, kPage, kRW, off, 0), kBase + k2M + kPage); // at or above the hint
}

TEST_F(GuestMemory, DirectAllocationIsFirstFit) {
    struct Step {
        int64_t search_start;
        uint64_t length, alignment, expected;
    } steps[] = {
        {0, kPage, 0, 0},             // alignment 0 means 16 KiB
        {0, kPage, 0x10000, 0x10000}, // aligned past the first block
        {0, 2 * kPage, 0, kPage},     // the gap before it fits
        {0, 2 * kPage, 0, 0x14000},   // no longer: after the aligned block
        {0x4001, kPage, 0, 0xC000},   // search start aligned up; the last one-page gap
    };
    for (const Step& s : steps) {
        uint64_t off = ~0ull;
        ASSERT_EQ(direct_allocate(s.search_start, 1ll << 40, s.length, s.alignment, 0, &off), 0);
        EXPECT_EQ(off, s.expected) << s.length << " " << s.alignment;
    }
}

TEST_F(GuestMemory, FixedMapOverTheMiddleKeepsHeadAndTail) {
    const uint64_t old_off = allocate(3 * kPage);
    const uint64_t new_off = allocate(kPage);
    const uint64_t x = kBase + 0x100'0000;
    map_at(x, 3 * kPage, kRW, old_off);
    for (int i = 0; i < 3; ++i) {
        std::memset(at(x + i * kPage), 0x10 + i, kPage);
    }
    ASSERT_EQ(kernel_mprotect(x, 3 * kPage, kRO), 0);
    map_at(x + kPage, kPage, kRW, new_off);

    EXPECT_EQ(at(x)[kPage - 1], 0x10);
    EXPECT_EQ(at(x + 2 * kPage)[0], 0x12);
    EXPECT_EQ(at(x + kPage)[0], 0x00); // the new offset's bytes
    EXPECT_EQ(HostPerms(x), "r--");
    EXPECT_EQ(HostPerms(x + kPage), "rw-");
    EXPECT_EQ(HostPerms(x + 2 * kPage), "r--");

    query_record r{};
    ASSERT_EQ(virtual_query(x + 2 * kPage, 0, &r, sizeof(r)), 0);
    EXPECT_EQ(r.start, x + 2 * kPage);
    EXPECT_EQ(r.offset, old_off + 2 * kPage);
    EXPECT_EQ(r.protection, static_cast<uint32_t>(kRO));
    uint64_t s = 0, e = 0;
    uint32_t prot = 0;
    ASSERT_EQ(query_protection(x, &s, &e, &prot), 0);
    EXPECT_EQ(s, x);
    EXPECT_EQ(e, x + kPage);
}

TEST_F(GuestMemory, TwoMapsOfOneOffsetAlias) {
    const uint64_t off = allocate(kPage);
    const uint64_t a = map_at(0, kPage, kRW, off, 0);
    const uint64_t b = map_at(0, kPage, kRW, off, 0);
    ASSERT_NE(a, b);
    std::memcpy(at(a) + 100, "alias", 6);
    EXPECT_STREQ(reinterpret_cast<const char*>(at(b) + 100), "alias");
}

TEST_F(GuestMemory, ReleasingTheMiddleOfABlockLeavesTwoBlocksAndZeros) {
    const uint64_t off = allocate(3 * kPage, 5);
    const uint64_t x = map_at(0, 3 * kPage, kRW, off, 0);
    std::memset(at(x), 0xEE, 3 * kPage);
    ASSERT_EQ(direct_release(static_cast<int64_t>(off + kPage), kPage), 0);

    struct Expect {
        uint64_t offset;
        int32_t result;
        uint64_t start, end;
    } expect[] = {
        {off, 0, off, off + kPage},
        {off + kPage, kAccess, 0, 0},
        {off + 2 * kPage, 0, off + 2 * kPage, off + 3 * kPage},
    };
    for (const Expect& c : expect) {
        int32_t type = -1;
        uint64_t s = 0, e = 0;
        EXPECT_EQ(direct_memory_type(static_cast<int64_t>(c.offset), &type, &s, &e), c.result);
        if (c.result == 0) {
            EXPECT_EQ(type, 5);
            EXPECT_EQ(s, c.start);
            EXPECT_EQ(e, c.end);
        }
    }
    // The view of the released page is gone; head and tail keep their data.
    query_record r{};
    EXPECT_EQ(virtual_query(x + kPage, 0, &r, sizeof(r)), kAccess);
    EXPECT_EQ(at(x)[0], 0xEE);
    EXPECT_EQ(at(x + 2 * kPage)[0], 0xEE);
    // The released bytes come back zero-filled.
    uint64_t again = ~0ull;
    ASSERT_EQ(direct_allocate(static_cast<int64_t>(off + kPage),
                              static_cast<int64_t>(off + 2 * kPage), kPage, 0, 0, &again),
              0);
    EXPECT_EQ(again, off + kPage);
    const uint64_t y = map_at(0, kPage, kRW, again, 0);
    for (uint64_t i = 0; i < kPage; i += 512) {
        ASSERT_EQ(at(y)[i], 0);
    }
}

// A release zero-fills its range; a backing copy in flight over that range
// must see either all of the old bytes or none of them, never a mix.
TEST_F(GuestMemory, ReleaseNeverOverlapsABackingCopy) {
    constexpr uint64_t kSpan = 256 * kPage;
    constexpr int kRounds = 200;
    const uint64_t fixed = 0x40'0000'0000ull; // away from the other tests
    std::atomic<int> round{0};
    std::atomic<int> seen{-1}; // last round whose bytes a reader saw
    std::atomic<bool> done{false};
    std::atomic<uint64_t> torn{0}, copies{0}, started{0};

    auto reader = [&] {
        std::vector<uint8_t> buffer(kSpan);
        while (!done.load(std::memory_order_acquire)) {
            const int r = round.load(std::memory_order_acquire);
            started.fetch_add(1, std::memory_order_release);
            runtime_memory_read_backing(fixed, buffer.data(), kSpan);
            const uint8_t first = buffer[0];
            for (uint64_t i = 1; i < kSpan; ++i) {
                if (buffer[i] != first) {
                    torn.fetch_add(1);
                    break;
                }
            }
            if (first == static_cast<uint8_t>(r % 255 + 1)) {
                // Only forward: a reader held up since an older round must
                // not take back what another already reported.
                int previous = seen.load();
                while (previous < r && !seen.compare_exchange_weak(previous, r)) {
                }
            }
            copies.fetch_add(1, std::memory_order_relaxed);
        }
    };
    ::testing::internal::CaptureStdout();
    std::thread readers[] = {std::thread(reader), std::thread(reader)};
    int r = 0;
    for (; r < kRounds; ++r) {
        const uint64_t off = allocate(kSpan);
        // Fill through a second view before the checked address is mapped,
        // so that readers only ever see whole rounds.
        const uint64_t alias = map_at(0, kSpan, kRW, off, 0);
        std::memset(at(alias), r % 255 + 1, kSpan);
        round.store(r, std::memory_order_release);
        map_at(fixed, kSpan, kRW, off);
        // Release once a reader has copied this round's bytes and has just
        // begun another copy, so that releases meet copies in flight.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (seen.load(std::memory_order_acquire) < r &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        const uint64_t before = started.load(std::memory_order_acquire);
        while (started.load(std::memory_order_acquire) == before &&
               std::chrono::steady_clock::now() < deadline) {
        }
        if (seen.load() < r || direct_release(static_cast<int64_t>(off), kSpan) != 0) {
            break;
        }
    }
    done.store(true, std::memory_order_release);
    for (auto& t : readers) {
        t.join();
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, kRounds) << "round " << r << " was not seen or not released";
    EXPECT_EQ(torn.load(), 0u) << "of " << copies.load() << " copies";
}

// A fault inside a backing copy (its destination is protected) whose handler
// queries the tables and copies again while a writer waits for that copy:
// the handler must not queue behind the writer, nor end the outer copy's
// hold on the tables.
struct NestedCopy {
    uint64_t guest = 0;
    uint8_t* page = nullptr;
    std::atomic<bool> fault_seen{false};
    int32_t query = -1;
    uint8_t inner[16] = {};
    bool held_after = false;
};
NestedCopy* nested_copy = nullptr;

void NestedCopyHandler(int, siginfo_t*, void*) {
    NestedCopy& n = *nested_copy;
    n.fault_seen.store(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!memory_internal::writer_intent.load() && std::chrono::steady_clock::now() < deadline) {
    }
    uint64_t start = 0, end = 0;
    uint32_t protection = 0;
    n.query = query_protection(n.guest, &start, &end, &protection);
    runtime_memory_read_backing(n.guest, n.inner, sizeof(n.inner));
    n.held_after = memory_internal::in_copy();
    mprotect(n.page, kPage, PROT_READ | PROT_WRITE);
}

TEST_F(GuestMemory, FaultInsideACopyNeitherWaitsForTheWriterNorEndsTheCopy) {
    NestedCopy n;
    nested_copy = &n;
    const uint64_t off = allocate(kPage);
    n.guest = map_at(0, kPage, kRW, off, 0);
    std::memset(at(n.guest), 0x3C, kPage);
    n.page =
        static_cast<uint8_t*>(mmap(nullptr, kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(n.page, MAP_FAILED);
    struct sigaction action {
    }, previous{};
    action.sa_sigaction = NestedCopyHandler;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &action, &previous);

    ::testing::internal::CaptureStdout();
    uint64_t mapped = 0;
    std::thread writer([&] {
        while (!n.fault_seen.load()) {
            std::this_thread::yield();
        }
        mapped = map_at(0, kPage, kRW, off, 0); // waits for the copy in flight
    });
    runtime_memory_read_backing(n.guest, n.page, kPage);
    writer.join();
    ::testing::internal::GetCapturedStdout();
    sigaction(SIGSEGV, &previous, nullptr);

    EXPECT_EQ(n.query, 0);
    EXPECT_EQ(n.inner[0], 0x3C);
    EXPECT_TRUE(n.held_after) << "the nested copy ended the outer one's hold";
    EXPECT_EQ(n.page[kPage - 1], 0x3C);
    EXPECT_NE(mapped, 0u);
    munmap(n.page, kPage);
}

TEST_F(GuestMemory, BlockTableLimit) {
    // One three-page block and 4095 one-page blocks fill the table.
    const uint64_t big = allocate(3 * kPage);
    for (int i = 1; i < 4096; ++i) {
        allocate(kPage);
    }
    uint64_t off = 0;
    EXPECT_EQ(direct_allocate(0, static_cast<int64_t>(direct_size()), kPage, 0, 0, &off), kAgain);
    // Cutting the big block in the middle needs a free entry for its tail:
    // it fails before anything changes.
    const uint64_t x = map_at(0, 3 * kPage, kRW, big, 0);
    std::memset(at(x), 0x77, 3 * kPage);
    EXPECT_EQ(direct_release(static_cast<int64_t>(big + kPage), kPage), kNoMem);
    uint64_t s = 0, e = 0;
    ASSERT_EQ(direct_memory_type(static_cast<int64_t>(big + 2 * kPage), nullptr, &s, &e), 0);
    EXPECT_EQ(s, big);
    EXPECT_EQ(e, big + 3 * kPage);
    EXPECT_EQ(at(x + kPage)[0], 0x77);
    // Releasing its head needs no new entry.
    EXPECT_EQ(direct_release(static_cast<int64_t>(big), kPage), 0);
}

TEST_F(GuestMemory, BatchStopsAtTheFailedEntry) {
    const uint64_t off = allocate(2 * kPage);
    const uint64_t x = kBase + 0x200'0000;
    batch_entry entries[4] = {};
    entries[0] = {x, off, kPage, kRW, 0, 0, 0};
    entries[1] = {x + kPage, 0, kPage, kRW, 0, 0, 3};
    entries[2] = {x + 2 * kPage, off + 0x100'0000, kPage, kRW, 0, 0, 0}; // offset in no block
    entries[3] = {x + 3 * kPage, off, kPage, kRW, 0, 0, 0};
    int32_t done = -1;
    EXPECT_EQ(batch_map(entries, 4, &done), kInval);
    EXPECT_EQ(done, 2);
    query_record r{};
    ASSERT_EQ(virtual_query(x, 0, &r, sizeof(r)), 0);
    EXPECT_STREQ(r.name, "direct");
    ASSERT_EQ(virtual_query(x + kPage, 0, &r, sizeof(r)), 0);
    EXPECT_STREQ(r.name, "flexible");
    EXPECT_EQ(virtual_query(x + 3 * kPage, 0, &r, sizeof(r)), kAccess);
}

TEST_F(GuestMemory, ForeignRangeIsReportedAndNeverHandedOut) {
    EXPECT_NE(reserve_output.find("of the PS4 address range was already in use (private memory)"),
              std::string::npos)
        << reserve_output;
    const uint64_t off = allocate(2 * kPage);
    uint64_t a = kForeignPage;
    EXPECT_EQ(direct_map(&a, kPage, kRW, kFixed, static_cast<int64_t>(off), 0), kNoMem);
    // The foreign range is widened to 64 KiB; placement goes around it.
    a = 0x20'0000'0000ull - kPage;
    ASSERT_EQ(direct_map(&a, 2 * kPage, kRW, 0, static_cast<int64_t>(off), 0), 0);
    EXPECT_EQ(a, 0x20'0001'0000ull);
    a = 0x20'0000'0000ull - kPage;
    ASSERT_EQ(direct_map(&a, kPage, kRW, 0, static_cast<int64_t>(off), 0), 0);
    EXPECT_EQ(a, 0x20'0000'0000ull - kPage);
    EXPECT_EQ(at(kForeignPage)[0], 0x5A); // untouched
}

TEST_F(GuestMemory, BadRequestsGetTheConsolesErrors) {
    const uint64_t off = allocate(kPage);
    const uint64_t mapped = map_at(kBase + 0x300'0000, kPage, kRW, off);
    struct Case {
        const char* what;
        uint64_t address;
        uint64_t length;
        int32_t protection;
        int32_t flags;
        uint64_t offset;
        int32_t expected;
    } cases[] = {
        {"below the range", 0x8'0000'0000ull, kPage, kRW, kFixed, off, kInval},
        {"past the end", kEnd - kPage, 2 * kPage, kRW, kFixed, off, kInval},
        {"wrapping", ~0ull - kPage + 1, 2 * kPage, kRW, kFixed, off, kInval},
        {"misaligned", kBase + 0x1000, kPage, kRW, kFixed, off, kInval},
        {"length 0", kBase, 0, kRW, kFixed, off, kInval},
        {"bad protection", kBase, kPage, 0x40, kFixed, off, kInval},
        {"offset outside blocks", kBase, kPage, kRW, kFixed, off + kPage, kInval},
        {"oversized", kBase, 2 * kPage, kRW, kFixed, off, kInval},
        {"no overwrite", mapped, kPage, kRW, kFixed | kNoOverwrite, off, kNoMem},
    };
    for (const Case& c : cases) {
        uint64_t a = c.address;
        EXPECT_EQ(
            direct_map(&a, c.length, c.protection, c.flags, static_cast<int64_t>(c.offset), 0),
            c.expected)
            << c.what;
    }
    // A free placement without room above its hint.
    const uint64_t big = allocate(2 * kPage);
    uint64_t a = kEnd - kPage;
    EXPECT_EQ(direct_map(&a, 2 * kPage, kRW, 0, static_cast<int64_t>(big), 0), kNoMem);

    uint64_t o = 0;
    EXPECT_EQ(direct_allocate(0, 1 << 30, kPage, 3 * kPage, 0, &o), kInval); // not a power of two
    EXPECT_EQ(direct_allocate(0, 1 << 30, kPage + 1, 0, 0, &o), kInval);     // length
    EXPECT_EQ(direct_allocate(0, 1 << 30, kPage, 0, 11, &o), kInval);        // memory type
    EXPECT_EQ(direct_allocate(-1, 1 << 30, kPage, 0, 0, &o), kInval);        // negative start
    EXPECT_EQ(direct_allocate(0, 1ll << 40, 4ull << 30, 0, 0, &o), kAgain);  // beyond the pool
    EXPECT_EQ(direct_allocate(0, 1ll << 40, kPage, 0, 0, nullptr), kInval);

    uint64_t f = 0;
    EXPECT_EQ(map_flexible(&f, 2ull << 30, kRW, 0), kNoMem);
    EXPECT_EQ(kernel_mprotect(~0ull - kPage + 1, 2 * kPage, kRW), kInval);
    EXPECT_EQ(kernel_mprotect(kBase + 0x400'0000, kPage, kRW), kInval); // nothing mapped there
    EXPECT_EQ(kernel_mprotect(mapped, 0, kRW), 0);
    EXPECT_EQ(direct_unmap(kBase + 0x1000, kPage), kInval);
    EXPECT_EQ(direct_unmap(~0ull - kPage + 1, 2 * kPage), kInval);
    query_record r{};
    EXPECT_EQ(virtual_query(mapped, 0, &r, 64), kInval);
    EXPECT_EQ(direct_release(static_cast<int64_t>(off + 0x100'0000), kPage), kInval);

    // POSIX forms set the guest errno and return -1.
    *runtime_errno() = 0;
    EXPECT_EQ(posix_munmap(kBase + 0x1000, kPage), -1);
    EXPECT_EQ(*runtime_errno(), 22);
    EXPECT_EQ(posix_mmap(nullptr, kPage, kRW, 0, 3, 0), reinterpret_cast<void*>(-1));
    EXPECT_EQ(*runtime_errno(), 19);
    void* anon = posix_mmap(nullptr, 100, kRW, 0x1000, -1, 0);
    ASSERT_NE(anon, reinterpret_cast<void*>(-1));
    at(reinterpret_cast<uint64_t>(anon))[kPage - 1] = 1; // rounded up to a page
}

TEST_F(GuestMemory, QueriesFindMappingsGapsAndReservations) {
    uint64_t r0 = kBase + 0x500'0000;
    ASSERT_EQ(reserve_range(&r0, 2 * kPage, kFixed, 0), 0);
    uint64_t r1 = r0;
    EXPECT_EQ(reserve_range(&r1, kPage, kFixed, 0), kNoMem); // fixed over a reservation in use
    const uint64_t off = allocate(kPage, 3);
    const uint64_t m = map_at(r0 + 4 * kPage, kPage, 0x33, off);

    query_record r{};
    ASSERT_EQ(virtual_query(r0, 0, &r, sizeof(r)), 0);
    EXPECT_STREQ(r.name, "reserved");
    EXPECT_EQ(r.flags, 0u);
    EXPECT_EQ(virtual_query(r0 + 2 * kPage, 0, &r, sizeof(r)), kAccess); // gap
    ASSERT_EQ(virtual_query(r0 + 2 * kPage, 1, &r, sizeof(r)), 0);       // find next
    EXPECT_EQ(r.start, m);
    EXPECT_EQ(r.offset, off);
    EXPECT_EQ(r.memory_type, 3);
    EXPECT_EQ(r.flags, 0x12u);
    EXPECT_STREQ(r.name, "direct");
    EXPECT_EQ(query_protection(r0, nullptr, nullptr, nullptr), kAccess); // reserved

    // No-overwrite only protects mappings: a reservation may be mapped over.
    uint64_t fixed_over = r0;
    EXPECT_EQ(
        direct_map(&fixed_over, kPage, kRW, kFixed | kNoOverwrite, static_cast<int64_t>(off), 0),
        0);
}

} // namespace
