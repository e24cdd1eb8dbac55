#pragma once
// A command buffer for builder tests: filled with a marker word before each
// call, with guard words after the reserved size, so a test sees exactly
// which dwords a builder wrote and that it wrote nothing past the end.
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "common/types.h"
#include "tests/core/libraries/gnmdriver/pm4_walker.h"

namespace Pm4Test {

// What an untouched dword holds.
inline constexpr u32 K = 0xDEADBEEF;
// Guard words after the reserved size; the AddressSanitizer build has none,
// so that a write past the end is caught there as an overflow.
#ifndef PM4_TEST_GUARD_WORDS
#define PM4_TEST_GUARD_WORDS 16
#endif
inline constexpr u32 Guard = PM4_TEST_GUARD_WORDS;

struct Buffer {
    std::vector<u32> words;
    u32 size = 0;

    // Runs call on a fresh buffer of `reserved` dwords.
    s32 Run(u32 reserved, const std::function<s32(u32*, u32)>& call) {
        size = reserved;
        words = std::vector<u32>(reserved + Guard, K); // fresh, exactly this long
        return call(words.data(), reserved);
    }
    std::vector<u32> Reserved() const { return {words.begin(), words.begin() + size}; }
    bool GuardIntact() const {
        for (u32 i = size; i < words.size(); ++i) {
            if (words[i] != K) {
                return false;
            }
        }
        return true;
    }
    bool Untouched() const { return GuardIntact() && Reserved() == std::vector<u32>(size, K); }
};

// Expected words padded with K up to the reserved size.
inline std::vector<u32> Padded(std::vector<u32> expected, u32 reserved) {
    expected.resize(reserved, K);
    return expected;
}

// The stream from 0 to `end` decodes into whole packets ending exactly there.
inline ::testing::AssertionResult EndsExactlyAt(const std::vector<u32>& words, u32 end) {
    std::string why;
    if (!Walk(std::span<const u32>{words.data(), end}, &why)) {
        return ::testing::AssertionFailure() << why;
    }
    return ::testing::AssertionSuccess();
}

} // namespace Pm4Test
