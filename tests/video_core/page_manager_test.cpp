// Watcher counters, protection runs and the fault handler of the page
// manager, over an implementation that records its Protect calls.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include "common/port_stats.h"
#include "runtime/kernel/setjmp.h"
#include "tests/video_core/page_tracking_doubles.h"

using namespace VideoCore;
using namespace VideoCore::Testing;

// Allocations made by the calling thread, to show that the fault handler
// makes none. The replacements pair malloc with free.
thread_local u64 g_allocations = 0;
void* operator new(std::size_t size) {
    ++g_allocations;
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc{};
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

constexpr u64 kBase = 0x20'0000'0000ull; // a 16 MiB region boundary
constexpr u64 kPage = 4096;
constexpr auto W = PageOp::Add;
constexpr auto R = PageOp::Remove;
constexpr auto N = PageOp::None;

u64 Page(u64 n) {
    return kBase + n * kPage;
}

struct Step {
    u64 address, size;
    PageOp write, read;
};

class PageManagerTest : public testing::Test {
protected:
    FakeRasterizer rasterizer;
    RecordingPageManager pm{&rasterizer};
    PageManager& manager = *pm.manager;

    void SetUp() override { manager.OnGpuMap(kBase, 64 * kPage); }
    void Run(const Step& s) { manager.UpdatePageWatchers(s.address, s.size, s.write, s.read); }
};

// Each row: steps that set the scene (their calls are dropped), then one
// update whose Protect calls are compared.
TEST_F(PageManagerTest, UpdatesCoalesceProtectionIntoStretches) {
    const struct {
        const char* name;
        std::vector<Step> setup;
        Step update;
        std::vector<ProtectCall> expected;
    } cases[] = {
        {"write watcher makes read-only",
         {},
         {Page(0), kPage, W, N},
         {{Page(0), kPage, Perm::Read}}},
        {"read watcher takes all access", {}, {Page(0), 1, N, W}, {{Page(0), kPage, Perm::None}}},
        {"last read watcher leaves read-only",
         {{Page(0), kPage, W, W}},
         {Page(0), kPage, N, R},
         {{Page(0), kPage, Perm::Read}}},
        {"two pages, one call", {}, {Page(3) + 5, kPage, W, N}, {{Page(3), 2 * kPage, Perm::Read}}},
        {"alternating ends: one call per stretch",
         {{Page(0), 4 * kPage, W, N}, {Page(1), kPage, W, N}, {Page(3), kPage, W, N}},
         {Page(0), 4 * kPage, R, N},
         {{Page(0), kPage, Perm::ReadWrite}, {Page(2), kPage, Perm::ReadWrite}}},
        {"unchanged ends left out",
         {{Page(0), kPage, W, N}, {Page(4), kPage, W, N}},
         {Page(0), 5 * kPage, W, N},
         {{Page(1), 3 * kPage, Perm::Read}}},
        {"unchanged page inside a stretch is re-protected",
         {{Page(1), kPage, W, N}},
         {Page(0), 3 * kPage, W, N},
         {{Page(0), 3 * kPage, Perm::Read}}},
        {"different ends split the stretch",
         {{Page(1), kPage, N, W}},
         {Page(0), 3 * kPage, W, N},
         {{Page(0), kPage, Perm::Read}, {Page(2), kPage, Perm::Read}}},
        {"nothing changes protection", {{Page(0), kPage, W, N}}, {Page(0), kPage, W, N}, {}},
        {"zero size, unaligned: one page",
         {},
         {Page(2) + 1, 0, W, N},
         {{Page(2), kPage, Perm::Read}}},
        {"zero size, aligned: nothing", {}, {Page(2), 0, W, N}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingPageManager fresh{&rasterizer};
        fresh.manager->OnGpuMap(kBase, 64 * kPage);
        for (const Step& s : c.setup) {
            fresh.manager->UpdatePageWatchers(s.address, s.size, s.write, s.read);
        }
        fresh.recorder->Take();
        fresh.manager->UpdatePageWatchers(c.update.address, c.update.size, c.update.write,
                                          c.update.read);
        EXPECT_EQ(fresh.recorder->Take(), c.expected);
    }
}

TEST_F(PageManagerTest, UnmappedRangesAreReservedAndTracked) {
    rasterizer.mapped = false;
    const u64 far = 0x80'0000'0000ull + 3 * kPage; // never reported by the map hook
    EXPECT_EQ(manager.StateOf(far).Writes(), 0);
    Run({far, kPage, W, N});
    EXPECT_EQ(pm.recorder->Take(), (std::vector<ProtectCall>{{far, kPage, Perm::Read}}));
    EXPECT_EQ(manager.StateOf(far).Writes(), 1);
    // The guest range's last page.
    const u64 top = 0xfb'ffff'f000ull;
    Run({top, kPage, W, N});
    EXPECT_EQ(pm.recorder->Take(), (std::vector<ProtectCall>{{top, kPage, Perm::Read}}));
    EXPECT_EQ(manager.StateOf(top).Writes(), 1);
    // At and past 1 TiB there is nothing to track.
    Run({TrackedAddressEnd - kPage, 2 * kPage, W, N});
    EXPECT_EQ(pm.recorder->Take(),
              (std::vector<ProtectCall>{{TrackedAddressEnd - kPage, kPage, Perm::Read}}));
}

TEST_F(PageManagerTest, RegionFormChangesMaskedPagesOnly) {
    RegionBits writes{};
    RegionBits reads{};
    writes.words[0] = 0b1011; // pages 0, 1, 3
    reads.words[1] = 1;       // page 64
    Bounds bounds;
    bounds.Include(0, writes.words[0]);
    bounds.Include(1, reads.words[1]);
    manager.UpdatePageWatchersForRegion(kBase, bounds, writes, reads, W, W);
    EXPECT_EQ(pm.recorder->Take(), (std::vector<ProtectCall>{{Page(0), 2 * kPage, Perm::Read},
                                                             {Page(3), kPage, Perm::Read},
                                                             {Page(64), kPage, Perm::None}}));
    // A None operation ignores its mask; page 2 already has the stretch's
    // protection and is carried along.
    manager.UpdatePageWatchersForRegion(kBase, bounds, writes, reads, R, N);
    EXPECT_EQ(pm.recorder->Take(),
              (std::vector<ProtectCall>{{Page(0), 4 * kPage, Perm::ReadWrite}}));
    EXPECT_EQ(manager.StateOf(Page(64)).Reads(), 1);
    // Pages of a region never reserved are skipped.
    Bounds one;
    one.Include(0, 1);
    manager.UpdatePageWatchersForRegion(0x90'0000'0000ull, one, writes, reads, W, N);
    EXPECT_TRUE(pm.recorder->Take().empty());
}

// Many images over one page: counts past 8 bits neither wrap nor lose the
// protection; the stop comes at the counter's limit.
TEST_F(PageManagerTest, CountersHoldManyWatchers) {
    for (int i = 0; i < 300; ++i) {
        Run({Page(5), kPage, W, N});
    }
    for (int i = 0; i < 299; ++i) {
        Run({Page(5), kPage, R, N});
    }
    EXPECT_EQ(manager.StateOf(Page(5)).Writes(), 1);
    EXPECT_EQ(pm.recorder->Take(), (std::vector<ProtectCall>{{Page(5), kPage, Perm::Read}}));
}

using PageManagerDeathTest = PageManagerTest;

TEST_F(PageManagerDeathTest, CounterLimitsStopTheProgram) {
    EXPECT_EXIT(Run({Page(0), kPage, R, N}), testing::ExitedWithCode(23), "Not enough watchers");
    EXPECT_EXIT(
        {
            for (u32 i = 0; i <= PageState::MaxWatchers; ++i) {
                Run({Page(0), kPage, N, W});
            }
        },
        testing::ExitedWithCode(23), "Too many watchers");
}

// Standard output of a block, read back through a temporary file.
template <typename Fn>
std::string CaptureStdout(Fn&& fn) {
    std::fflush(stdout);
    FILE* file = std::tmpfile();
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(file), STDOUT_FILENO);
    fn();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;) {
        text.push_back(static_cast<char>(c));
    }
    std::fclose(file);
    return text;
}

TEST_F(PageManagerTest, BigTrackReportAboveQuarterGiB) {
    setenv("TARVEX_BIG_TRACK_LOG", "", 1);
    const u64 big = 256ull << 20;
    const u64 start = 0x40'0000'0000ull;
    manager.OnGpuMap(start, 2 * big);
    const std::string exact = CaptureStdout([&] { Run({start, big, W, N}); });
    EXPECT_EQ(exact, "");
    const std::string over = CaptureStdout([&] { Run({start, big + 1, W, N}); });
    EXPECT_EQ(over.rfind(
                  "Big track: write 1 read 0 0x4000000000 size 256 MiB\nBacktrace (big track):", 0),
              0u)
        << over;
    EXPECT_EQ(over.back(), '\n');
    unsetenv("TARVEX_BIG_TRACK_LOG");
}

// A signal context as the fault path hands it over.
struct FakeFault {
    ucontext_t context{};
    FakeFault(u64 rip, bool write) {
        context.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(rip);
        context.uc_mcontext.gregs[REG_ERR] = write ? 2 : 0;
    }
    bool Raise(u64 address) {
        return PageManager::Impl::GuestFaultSignalHandler(&context,
                                                          reinterpret_cast<void*>(address));
    }
};

class FaultHandlerTest : public PageManagerTest {
protected:
    std::vector<std::tuple<char, u64, u64, bool>> Calls() {
        return std::exchange(rasterizer.calls, {});
    }
};

TEST_F(FaultHandlerTest, ReadsAreServedUpToTheEndOfThePage) {
    Run({Page(1), kPage, N, W});
    const struct {
        u64 address, size;
    } cases[] = {{Page(1), 8}, {Page(2) - 1, 1}, {Page(2) - 5, 5}, {Page(2) - 9, 8}};
    for (const auto& c : cases) {
        EXPECT_TRUE(FakeFault(0x1234, false).Raise(c.address));
        EXPECT_EQ(Calls(),
                  (std::vector<std::tuple<char, u64, u64, bool>>{{'r', c.address, c.size, false}}));
    }
    const u64 before = PortStats::gpu_signal_faults.load();
    rasterizer.gpu_side = true;
    rasterizer.answer = false; // e.g. not GPU-mapped: passed on
    EXPECT_FALSE(FakeFault(0x1234, false).Raise(Page(1)));
    EXPECT_EQ(PortStats::gpu_signal_faults.load(), before + 1);
    EXPECT_EQ(Calls(), (std::vector<std::tuple<char, u64, u64, bool>>{{'r', Page(1), 8, true}}));
}

TEST_F(FaultHandlerTest, WritesNameTheirInstructionWhileServed) {
    Run({Page(2), kPage, W, N});
    EXPECT_TRUE(FakeFault(0xABC0, true).Raise(Page(2) + 16));
    EXPECT_EQ(Calls(),
              (std::vector<std::tuple<char, u64, u64, bool>>{{'w', Page(2) + 16, 8, false}}));
    EXPECT_EQ(rasterizer.rips_seen,
              (std::vector<const void*>{reinterpret_cast<const void*>(0xABC0)}));
    EXPECT_EQ(port_fault_rip, nullptr);
    // A write to a page that only has read watchers is theirs too.
    Run({Page(3), kPage, N, W});
    EXPECT_TRUE(FakeFault(0xABC0, true).Raise(Page(3)));
    EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(FaultHandlerTest, DrawPreparationWorkersWithRecoveryPointsAreLeftAlone) {
    Run({Page(2), kPage, W, N});
    port_jmp_buf point{};
    runtime_fault_recover = &point;
    rasterizer.worker = true;
    EXPECT_FALSE(FakeFault(1, true).Raise(Page(2)));
    rasterizer.worker = false;
    EXPECT_TRUE(FakeFault(1, true).Raise(Page(2)));
    runtime_fault_recover = nullptr;
    EXPECT_EQ(Calls().size(), 1u);
}

// A fault the watchers did not cause: retried once (another thread may
// have lifted the protection first), declined when it repeats unchanged.
TEST_F(FaultHandlerTest, FaultsNotCausedByWatchersAreDeclined) {
    FakeFault write{0x5000, true};
    EXPECT_TRUE(write.Raise(Page(4)));
    EXPECT_FALSE(write.Raise(Page(4)));
    // Watchers came and went between two faults: retried again.
    EXPECT_TRUE(write.Raise(Page(4)));
    Run({Page(4), kPage, W, N});
    Run({Page(4), kPage, R, N});
    EXPECT_TRUE(write.Raise(Page(4)));
    EXPECT_FALSE(write.Raise(Page(4)));
    // A read fault on a page with only write watchers is not theirs.
    Run({Page(4), kPage, W, N});
    FakeFault read{0x5008, false};
    EXPECT_TRUE(read.Raise(Page(4)));
    EXPECT_FALSE(read.Raise(Page(4)));
    // Pages never reserved, and addresses past 1 TiB.
    EXPECT_FALSE(write.Raise(0x90'0000'0000ull));
    EXPECT_FALSE(write.Raise(TrackedAddressEnd + 8));
    EXPECT_TRUE(Calls().empty());
}

TEST_F(FaultHandlerTest, DeclinesOnceThePageManagerIsGone) {
    auto gone = std::make_unique<RecordingPageManager>(&rasterizer);
    gone->manager->OnGpuMap(kBase, kPage);
    gone->manager->UpdatePageWatchers(kBase, kPage, W, N);
    EXPECT_TRUE(FakeFault(1, true).Raise(kBase));
    gone.reset();
    EXPECT_FALSE(FakeFault(2, true).Raise(kBase));
    EXPECT_EQ(Calls().size(), 1u);
}

// The handler runs inside a signal handler: it allocates nothing, also when
// it reports a new faulting instruction.
TEST_F(FaultHandlerTest, ServesWithoutAllocating) {
    struct QuietRasterizer : PageFaultRasterizer {
        bool IsMapped(u64, u64) override { return true; }
        bool IsGpuSideThread() override { return false; }
        bool OnDrawPreparationWorker() override { return false; }
        bool OnWriteFault(u64, bool) override { return true; }
        bool ReadMemory(u64, u64, bool) override { return true; }
    } quiet;
    RecordingPageManager own{&quiet};
    own.manager->OnGpuMap(kBase, kPage);
    own.manager->UpdatePageWatchers(kBase, kPage, W, W);
    static u64 round = 0; // a new instruction each time, so that it is reported
    const u64 rip = 0xA1100 + 0x10 * ++round;
    FakeFault read{rip, false};
    FakeFault write{0xA110D, true};
    FakeFault stray{0xA110E, true};
    const std::string out = CaptureStdout([&] {
        const u64 inside = g_allocations;
        EXPECT_TRUE(read.Raise(kBase + 8));
        EXPECT_TRUE(write.Raise(kBase + 16));
        EXPECT_FALSE(stray.Raise(0x90'0000'0000ull));
        EXPECT_EQ(g_allocations, inside);
    });
    char expected[64];
    std::snprintf(expected, sizeof(expected), "Read fault: rip %#llx reads 0x2000000008\n",
                  static_cast<unsigned long long>(rip));
    EXPECT_NE(out.find(expected), std::string::npos) << out;
}

// The first 64 distinct instructions are reported, the 65th is not. In a
// child process, so that the set starts empty.
TEST_F(FaultHandlerTest, ReadFaultReportStopsAfter64Instructions) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    Run({Page(6), kPage, N, W});
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            for (u64 i = 1; i <= 65; ++i) {
                FakeFault(0x7000 + i, false).Raise(Page(6) + i);
                FakeFault(0x7000 + i, false).Raise(Page(6) + i); // known: silent
            }
            rasterizer.gpu_side = true; // GPU-side threads are never reported
            FakeFault(0x9999, false).Raise(Page(6));
            std::fprintf(stderr, "END\n");
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        "Read fault: rip 0x7001 reads 0x2000006001\n(Read fault: [^\n]*\n){62}"
        "Read fault: rip 0x7040 reads 0x2000006040\nEND\n");
}

} // namespace
