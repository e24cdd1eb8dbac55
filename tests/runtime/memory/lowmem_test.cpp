// Low memory: the loader's low mappings and the handle allocator.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "runtime/memory/lowmem.h"

namespace {

// Reads the block's header, which starts 64 bytes before the pointer handed out: a marker word,
// then the class. A wrong marker only records a failure, and the second word is returned either
// way.
uint32_t size_class(void* p) {
    uint32_t header[2];
    std::memcpy(header, static_cast<uint8_t*>(p) - 64, sizeof(header));
    EXPECT_EQ(header[0], 0x4C4F5748u);
    return header[1];
}

// The limits fit blocks of 128 << class bytes that include the 64-byte header: class 2 holds 512 -
// 64 = 448 bytes and class 6 holds 8192 - 64 = 8128. Longer requests are class 7.
TEST(LowMemory, SizeClasses) {
    struct Case {
        uint64_t length;
        uint32_t size_class;
    } cases[] = {{1, 0}, {64, 0}, {65, 1}, {448, 2}, {8128, 6}, {8129, 7}, {100000, 7}};
    for (const Case& c : cases) {
        void* p = runtime_low_alloc(c.length);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(size_class(p), c.size_class) << c.length;
        const uint64_t a = reinterpret_cast<uint64_t>(p);
        EXPECT_GE(a, 0xF'0000'0000ull) << c.length;
        EXPECT_LE(a + c.length, 0x10'0000'0000ull) << c.length;
        EXPECT_EQ(a % 64, 0u);
        for (uint64_t i = 0; i < c.length; ++i) {
            ASSERT_EQ(static_cast<uint8_t*>(p)[i], 0);
        }
        // Dirties the block before it is freed, so the zero check above would catch a later case
        // that got it back uncleared.
        std::memset(p, 0xCD, c.length);
        runtime_low_free(p);
    }
    // Rounding a length this close to 2^64 up to a page would wrap to a tiny size, so it has to be
    // refused.
    EXPECT_EQ(runtime_low_alloc(~0ull - 100), nullptr);
    runtime_low_free(nullptr);
}

TEST(LowMemory, FreedBlocksComeBackZeroed) {
    // Lengths 200 and 250 both fall between 193 and 448, class 2. Byte 249 lies past the 200 bytes
    // dirtied here, byte 0 inside them.
    void* a = runtime_low_alloc(200);
    std::memset(a, 0xEE, 200);
    runtime_low_free(a);
    void* b = runtime_low_alloc(250); // same class, newest first
    EXPECT_EQ(a, b);
    EXPECT_EQ(static_cast<uint8_t*>(b)[0], 0);
    EXPECT_EQ(static_cast<uint8_t*>(b)[249], 0);
    runtime_low_free(b);
}

// Handles are checked against what the allocator handed out before they
// are read: only that memory (freed blocks included) counts as ours.
TEST(LowMemory, OwnsOnlyWhatItHandedOut) {
    auto* small = static_cast<uint8_t*>(runtime_low_alloc(100));
    auto* large = static_cast<uint8_t*>(runtime_low_alloc(20000)); // its own mapping
    ASSERT_NE(small, nullptr);
    ASSERT_NE(large, nullptr);
    static uint64_t outside[8];
    // Two cases sit on the edges: 0xE'FFFF'FFC0 plus 64 ends exactly where the handle range
    // begins, and 0xF'FFFF'FFC0 plus 128 ends 64 bytes past 64 GiB.
    struct Case {
        const char* what;
        const void* pointer;
        uint64_t length;
        bool owned;
    } cases[] = {
        {"small block", small, 100, true},
        {"large block", large, 20000, true},
        {"empty range", small, 0, false},
        {"wrapping range", small, ~0ull, false},
        {"host memory", outside, sizeof(outside), false},
        {"never mapped handle page", reinterpret_cast<void*>(0xF'FFFF'0000ull), 64, false},
        {"below the handle range", reinterpret_cast<void*>(0xE'FFFF'FFC0ull), 64, false},
        {"from a block past the range", reinterpret_cast<void*>(0xF'FFFF'FFC0ull), 128, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runtime_low_owns(c.pointer, c.length), c.owned) << c.what;
    }
    // Freed blocks stay mapped, so reading them stays safe.
    runtime_low_free(small);
    EXPECT_TRUE(runtime_low_owns(small, 100));
    runtime_low_free(large);
}

TEST(LowMemory, LowMappingsStayBelowSixtyGiB) {
    auto* a = static_cast<uint8_t*>(runtime_low_map(100, 3));
    auto* b = static_cast<uint8_t*>(runtime_low_map(0x4000, 3));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const uint64_t x = reinterpret_cast<uint64_t>(a);
    EXPECT_GE(x, 0x8'0000'0000ull);
    EXPECT_LT(reinterpret_cast<uint64_t>(b) + 0x4000, 0xF'0000'0000ull);
    // The 100 bytes take a full 0x4000, so b lies at least 0x14000 above a.
    EXPECT_GE(b - a, 0x4000 + 0x10000); // a 64 KiB gap between
    a[0x3FFF] = 1;                      // rounded up to 16 KiB, writable
    EXPECT_EQ(runtime_low_map(1ull << 40, 3), nullptr);
}

TEST(LowMemoryDeath, DoubleFreeStops) {
    // This style runs the binary anew for each child, so the frees made there do not touch this
    // process's allocator.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            void* p = runtime_low_alloc(32);
            runtime_low_free(p);
            runtime_low_free(p);
        },
        ::testing::ExitedWithCode(21), "STOP: runtime_low_free\\(0x[0-9a-f]+\\): not a low block");
    // Element 16 is 128 bytes in, so the 64 bytes before it, where a header would be, are readable
    // and hold zeros.
    static uint64_t not_a_block[32];
    EXPECT_EXIT(runtime_low_free(&not_a_block[16]), ::testing::ExitedWithCode(21),
                "not a low block");
    EXPECT_EXIT(runtime_low_free(reinterpret_cast<void*>(0x1234'5678'0040ull)),
                ::testing::ExitedWithCode(21),
                "not a low block"); // unmapped: refused, not read
}

TEST(LowMemoryDeath, HostHeapWhenSwitchedOff) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The variable is set in the child before its first allocation. Class 8 marks a block from the
    // host heap, which unlike a small low block is no longer owned once freed.
    EXPECT_EXIT(
        {
            setenv("TARVEX_LOW_HANDLES", "0", 1);
            void* p = runtime_low_alloc(32);
            const bool heap = size_class(p) == 8 && runtime_low_owns(p, 32);
            runtime_low_free(p);
            const bool gone = !runtime_low_owns(p, 32); // heap blocks count only while in use
            std::fprintf(stderr, "class ok=%d\n", heap && gone);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "class ok=1");
}

} // namespace
