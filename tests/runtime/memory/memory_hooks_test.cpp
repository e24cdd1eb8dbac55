// The memory module toward the GPU side: hooks, backing copies, range
// queries and GPU write watches. Reserves the guest range and installs the
// hooks once, so it runs on its own.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/memory/memory.h"
#include "runtime/memory/memory_guest.h"
#include "runtime/memory/memory_internal.h"
#include "tests/support/host_maps.h"

using namespace guest_memory;

namespace {

constexpr uint64_t kBase = 0x10'0000'0000ull;
constexpr uint64_t kPage = 0x4000;
constexpr int32_t kFixed = 0x10;
constexpr int32_t kRW = 0x33;

struct Notice {
    char kind;
    uint64_t address;
    uint64_t size;
    bool mapped_then = false; // what the module answered from inside the hook
    bool operator==(const Notice& o) const {
        return kind == o.kind && address == o.address && size == o.size;
    }
};
std::vector<Notice> notices;

void on_map(uint64_t a, uint64_t s) {
    // A hook may call back into the module.
    notices.push_back({'m', a, s, runtime_memory_is_mapped(a, s)});
}
void on_unmap(uint64_t a, uint64_t s) {
    notices.push_back({'u', a, s, false});
}
bool on_invalidate(uint64_t a, uint64_t s) {
    notices.push_back({'i', a, s, false});
    return true;
}

using TestSupport::HostPerms;

uint64_t direct_block(uint64_t length) {
    uint64_t off = 0;
    EXPECT_EQ(direct_allocate(0, 1ll << 40, length, 0, 0, &off), 0);
    return off;
}

uint64_t map_at(uint64_t address, uint64_t length, int32_t prot, uint64_t offset) {
    uint64_t a = address;
    EXPECT_EQ(direct_map(&a, length, prot, kFixed, static_cast<int64_t>(offset), 0), 0);
    return a;
}

// Runs first: the hooks are installed once for the whole binary.
TEST(GpuHooks, InstallReplaysExistingMappingsInAddressOrder) {
    setenv("TARVEX_DMEM_MB", "2048", 1); // the size the tests expect, also when run by hand
    runtime_memory_reserve();
    // The report's counts start here, also in a repeated run.
    auto& c = memory_internal::stats;
    for (auto* counter :
         {&c.allocations, &c.maps, &c.live_bytes, &c.flexible_maps, &c.flexible_bytes, &c.protects,
          &c.queries, &c.fixed_replaced, &c.gpu_protect_failures}) {
        counter->store(0);
    }
    const uint64_t off = direct_block(3 * kPage);
    map_at(kBase + 0x30'0000, kPage, kRW, off);
    map_at(kBase + 0x10'0000, kPage, kRW, off + kPage);
    uint64_t flex = kBase + 0x20'0000;
    ASSERT_EQ(map_flexible(&flex, 2 * kPage, kRW, kFixed), 0);
    uint64_t reserved = kBase + 0x40'0000;
    ASSERT_EQ(reserve_range(&reserved, kPage, kFixed, 0), 0); // not a GPU mapping

    notices.clear(); // a repeated run already has hooks, which saw the maps above
    runtime_memory_set_gpu_hooks(on_map, on_unmap, on_invalidate);
    const std::vector<Notice> expected = {
        {'m', kBase + 0x10'0000, kPage, true},
        {'m', kBase + 0x20'0000, 2 * kPage, true},
        {'m', kBase + 0x30'0000, kPage, true},
    };
    EXPECT_EQ(notices, expected);
    for (const Notice& n : notices) {
        EXPECT_TRUE(n.mapped_then);
    }
    ASSERT_EQ(direct_unmap(kBase, 0x100'0000), 0);
    ASSERT_EQ(direct_release(static_cast<int64_t>(off), 3 * kPage), 0);
}

TEST(GpuHooks, ChangesAreDeliveredInOrder) {
    const uint64_t off = direct_block(2 * kPage);
    const uint64_t x = kBase + 0x100'0000;
    notices.clear();
    map_at(x, 2 * kPage, kRW, off);
    map_at(x + kPage, kPage, kRW, off); // fixed over a mapping: the unmap comes first
    ASSERT_EQ(kernel_mprotect(x, 0, 0x11), 0);
    ASSERT_EQ(direct_unmap(x, 2 * kPage), 0); // told once, directly
    const std::vector<Notice> expected = {
        {'m', x, 2 * kPage}, {'u', x + kPage, kPage}, {'m', x + kPage, kPage},
        {'i', x, 0},         {'u', x, 2 * kPage},
    };
    EXPECT_EQ(notices, expected);
    ASSERT_EQ(direct_release(static_cast<int64_t>(off), 2 * kPage), 0);
}

TEST(GpuHooks, BackingCopiesAndRangeQueries) {
    const uint64_t off = direct_block(2 * kPage);
    const uint64_t r = kBase + 0x200'0000;
    uint64_t reserved = r;
    ASSERT_EQ(reserve_range(&reserved, kPage, kFixed, 0), 0);
    const uint64_t m = map_at(r + kPage, kPage, kRW, off);
    std::memset(reinterpret_cast<void*>(m), 0xAB, kPage);

    // [reserved, mapped, gap] reads as zeros, data, zeros.
    std::vector<uint8_t> buf(3 * kPage, 0xFF);
    runtime_memory_read_backing(r, buf.data(), buf.size());
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[kPage - 1], 0);
    EXPECT_EQ(buf[kPage], 0xAB);
    EXPECT_EQ(buf[2 * kPage - 1], 0xAB);
    EXPECT_EQ(buf[2 * kPage], 0);
    EXPECT_EQ(buf[3 * kPage - 1], 0);

    // A write that runs into the gap says so and keeps the first part.
    std::vector<uint8_t> src(2 * kPage, 0x11);
    EXPECT_FALSE(runtime_memory_write_backing(m + kPage - 8, src.data(), 16));
    EXPECT_EQ(reinterpret_cast<uint8_t*>(m)[kPage - 1], 0x11);
    EXPECT_TRUE(runtime_memory_write_backing(m, src.data(), 0));
    EXPECT_FALSE(runtime_memory_write_backing(r, src.data(), 4)); // reserved

    // Two adjacent mappings clamp whole; a reservation in between stops it.
    const uint64_t m2 = map_at(m + kPage, kPage, kRW, off + kPage);
    EXPECT_EQ(runtime_memory_clamp(m, 2 * kPage), 2 * kPage);
    EXPECT_TRUE(runtime_memory_is_mapped(m, 2 * kPage));
    EXPECT_EQ(runtime_memory_clamp(m, 3 * kPage), 2 * kPage);
    EXPECT_EQ(runtime_memory_clamp(r, kPage), 0u);
    uint64_t blocker = m2;
    ASSERT_EQ(direct_unmap(m2, kPage), 0);
    ASSERT_EQ(reserve_range(&blocker, kPage, kFixed, 0), 0);
    map_at(m2 + kPage, kPage, kRW, off + kPage);
    EXPECT_EQ(runtime_memory_clamp(m, 3 * kPage), kPage);
    EXPECT_FALSE(runtime_memory_is_mapped(m, 3 * kPage));

    // The per-thread cache never outlives an unmap.
    uint64_t s = 0, e = 0;
    int32_t mapped = -1;
    ASSERT_TRUE(runtime_memory_region(m + 16, &s, &e, &mapped));
    EXPECT_EQ(mapped, 1);
    ASSERT_TRUE(runtime_memory_region(m + 32, &s, &e, &mapped)); // from the cache
    ASSERT_EQ(direct_unmap(m, kPage), 0);
    ASSERT_TRUE(runtime_memory_region(m + 16, &s, &e, &mapped));
    EXPECT_EQ(mapped, 0);
    EXPECT_EQ(s, r + kPage); // the gap: from the reservation's end...
    EXPECT_EQ(e, m2);        // ...to the next mapping
    EXPECT_FALSE(runtime_memory_region(0xFB'0000'0000ull, &s, &e, &mapped));

    ASSERT_EQ(direct_unmap(r, 4 * kPage), 0);
    ASSERT_EQ(direct_release(static_cast<int64_t>(off), 2 * kPage), 0);
}

TEST(GpuHooks, GpuProtectNeverGoesAboveTheMappingsOwnAccess) {
    const uint64_t off = direct_block(2 * kPage);
    const uint64_t rw = map_at(kBase + 0x300'0000, kPage, kRW, off);
    const uint64_t ro = map_at(kBase + 0x300'0000 + kPage, kPage, 0x11, off + kPage);
    struct Case {
        int32_t read, write;
        const char* rw_perms;
        const char* ro_perms;
    } cases[] = {
        {1, 0, "r--", "r--"},
        {0, 0, "---", "---"},
        {1, 1, "rw-", "r--"},
    };
    for (const Case& c : cases) {
        runtime_memory_gpu_protect(rw, 2 * kPage, c.read, c.write);
        EXPECT_EQ(HostPerms(rw), c.rw_perms) << c.read << c.write;
        EXPECT_EQ(HostPerms(ro), c.ro_perms) << c.read << c.write;
    }
    ASSERT_EQ(direct_unmap(rw, 2 * kPage), 0);
    ASSERT_EQ(direct_release(static_cast<int64_t>(off), 2 * kPage), 0);
}

TEST(GpuHooks, ReportAndWatchSyntax) {
    ::testing::internal::CaptureStdout();
    runtime_memory_report();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Runtime: direct memory allocations="), std::string::npos) << out;
    EXPECT_NE(out.find(", budget=2147483648\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Runtime: flexible maps=1, in use=0,"), std::string::npos) << out;
    EXPECT_NE(out.find("Runtime: fixed maps over mapped memory=1\n"), std::string::npos) << out;

    struct Case {
        const char* value;
        bool ok;
    } cases[] = {{"1000000000:4", true}, {"10:256", true},  {"10:6", false},
                 {"10:0", false},        {"10:260", false}, {"zz", false}};
    for (const Case& c : cases) {
        uint64_t a = 0;
        uint32_t b = 0;
        EXPECT_EQ(memory_internal::parse_watch(c.value, &a, &b), c.ok) << c.value;
    }
}

} // namespace
