// Reading the tessellation constants through their V#: from user data,
// behind a pointer in user data, through the thread's snapshot, and zeros
// for everything that cannot be read.

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"

namespace Shader {
namespace {

// Memory below 2^40, where a V# base can point.
class LowPages {
public:
    static constexpr u64 ADDRESS = 0x23'4500'0000ull;
    LowPages() {
        size = static_cast<size_t>(sysconf(_SC_PAGESIZE)) * 2;
        void* p = mmap(reinterpret_cast<void*>(ADDRESS), size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        EXPECT_EQ(p, reinterpret_cast<void*>(ADDRESS));
        base = p == MAP_FAILED ? nullptr : static_cast<u8*>(p);
        // The second page stays unreadable.
        if (base) {
            mprotect(base + size / 2, size / 2, PROT_NONE);
        }
    }
    ~LowPages() {
        if (base) {
            munmap(base, size);
        }
    }
    u32* Dwords(u64 byte_offset) { return reinterpret_cast<u32*>(base + byte_offset); }
    u64 Unreadable() const { return ADDRESS + size / 2; }

    u8* base = nullptr;
    size_t size = 0;
};

constexpr std::array<u32, 9> CONSTANTS{16, 32, 3, 0x40, 5, 0x80, 7, 8, 9};

class TessConstants : public ::testing::Test {
protected:
    TessConstants() {
        if (memory.base) {
            std::memcpy(memory.Dwords(0x100), CONSTANTS.data(), sizeof(CONSTANTS));
        }
        info.user_data = user_data;
    }
    ~TessConstants() override { Info::num_ud_snapshots = 0; }

    // A V# whose base is the constants (or another address).
    static std::array<u32, 4> Sharp(u64 address) {
        return {u32(address), u32(address >> 32) & 0xFF, 36, 0};
    }
    std::array<u32, 9> Read() const {
        TessellationDataConstantBuffer out;
        std::memset(&out, 0xCD, sizeof(out));
        info.ReadTessConstantBuffer(out);
        std::array<u32, 9> dwords;
        std::memcpy(dwords.data(), &out, sizeof(out));
        return dwords;
    }

    LowPages memory;
    std::array<u32, 16> user_data{};
    Info info;
};

TEST_F(TessConstants, InUserData) {
    ASSERT_NE(memory.base, nullptr);
    const auto sharp = Sharp(LowPages::ADDRESS + 0x100);
    std::copy(sharp.begin(), sharp.end(), user_data.begin() + 6);
    info.tess_consts_dword_offset = 6;
    EXPECT_EQ(Read(), CONSTANTS);
    // Fewer than four dwords left: a zero V#, so zero constants.
    info.tess_consts_dword_offset = 13;
    EXPECT_EQ(Read(), (std::array<u32, 9>{}));
}

TEST_F(TessConstants, BehindPointer) {
    ASSERT_NE(memory.base, nullptr);
    const auto sharp = Sharp(LowPages::ADDRESS + 0x100);
    std::copy(sharp.begin(), sharp.end(), memory.Dwords(0x40 + 4 * 3));
    const u64 table = LowPages::ADDRESS + 0x40;
    user_data[2] = u32(table);
    user_data[3] = u32(table >> 32) | 0xABCD0000; // above bit 47: ignored
    info.tess_consts_ptr_base = 2;
    info.tess_consts_dword_offset = 3;
    EXPECT_EQ(Read(), CONSTANTS);
    // The pointer's second register past the user data: zeros.
    info.tess_consts_ptr_base = 15;
    EXPECT_EQ(Read(), (std::array<u32, 9>{}));
}

TEST_F(TessConstants, SnapshotUserDataWins) {
    ASSERT_NE(memory.base, nullptr);
    std::array<u32, 16> snapshot{};
    const auto sharp = Sharp(LowPages::ADDRESS + 0x100);
    std::copy(sharp.begin(), sharp.end(), snapshot.begin());
    info.tess_consts_dword_offset = 0;
    EXPECT_EQ(Read(), (std::array<u32, 9>{}));
    Info::ud_snapshots[0] = {.info = &info, .user_data = snapshot};
    Info::num_ud_snapshots = 1;
    EXPECT_EQ(Read(), CONSTANTS);
}

TEST_F(TessConstants, UnreadableGivesZeros) {
    ASSERT_NE(memory.base, nullptr);
    const auto sharp = Sharp(memory.Unreadable());
    std::copy(sharp.begin(), sharp.end(), user_data.begin());
    info.tess_consts_dword_offset = 0;
    EXPECT_EQ(Read(), (std::array<u32, 9>{}));
    // A pointer to an unreadable table.
    user_data[0] = u32(memory.Unreadable());
    user_data[1] = u32(memory.Unreadable() >> 32);
    info.tess_consts_ptr_base = 0;
    info.tess_consts_dword_offset = 2;
    EXPECT_EQ(Read(), (std::array<u32, 9>{}));
}

TEST(TessConstantsDeath, NoLocationStops) {
    const Info info;
    TessellationDataConstantBuffer out;
    EXPECT_EXIT(info.ReadTessConstantBuffer(out), ::testing::ExitedWithCode(23),
                "Assertion Failed!");
}

} // namespace
} // namespace Shader
