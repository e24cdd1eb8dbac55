// Random words must never crash the decoder or make it read past the code it
// is given. The code is placed right before an inaccessible page, so any read
// beyond its end faults even without a sanitizer.

#include <cstring>
#include <random>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shader_recompiler/frontend/decode.h"

namespace {

using namespace Shader::Gcn;

class GuardedCode {
public:
    explicit GuardedCode(std::size_t words) {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        data_bytes_ = (words * 4 + page_ - 1) / page_ * page_;
        base_ = mmap(nullptr, data_bytes_ + page_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(base_, MAP_FAILED);
        mprotect(static_cast<char*>(base_) + data_bytes_, page_, PROT_NONE);
    }
    ~GuardedCode() { munmap(base_, data_bytes_ + page_); }
    // The last n words before the guard page.
    u32* Tail(std::size_t n) {
        return reinterpret_cast<u32*>(static_cast<char*>(base_) + data_bytes_) - n;
    }

private:
    void* base_ = nullptr;
    std::size_t page_ = 0;
    std::size_t data_bytes_ = 0;
};

TEST(GcnDecoderFuzz, RandomWords) {
    constexpr std::size_t kWords = 300'000;
    GuardedCode code(kWords);
    u32* const words = code.Tail(kWords);
    std::mt19937 rng(0x6C6E7F11u);
    for (std::size_t i = 0; i < kWords; ++i) {
        words[i] = rng();
    }

    GcnDecodeContext ctx;
    std::size_t decoded = 0;
    std::size_t errors[5] = {};
    // Decode from every word position: each start is its own stream.
    for (std::size_t start = 0; start < kWords; ++start) {
        GcnCodeSlice slice(words + start, words + kWords);
        GcnInst inst;
        const DecodeError error = ctx.tryDecodeInstruction(slice, inst);
        ++errors[static_cast<u32>(error)];
        if (error == DecodeError::None) {
            ++decoded;
            ASSERT_GE(inst.length, 4u);
            ASSERT_LE(inst.length, 12u);
            ASSERT_EQ(slice.cursor, words + start + inst.length / 4);
            ASSERT_LE(inst.src_count, 4u);
            ASSERT_LE(inst.dst_count, 2u);
        } else {
            ASSERT_EQ(slice.cursor, words + start);
        }
    }
    EXPECT_GT(decoded, kWords / 4);
    EXPECT_GT(errors[static_cast<u32>(DecodeError::IllegalEncoding)], 0u);
    EXPECT_GT(errors[static_cast<u32>(DecodeError::IncompleteFormat)], 0u);
}

// Every instruction with a trailing dword, cut at each possible length, right
// at the guard page.
TEST(GcnDecoderFuzz, EndsAtEveryLength) {
    GuardedCode code(8);
    std::mt19937 rng(7);
    GcnDecodeContext ctx;
    std::size_t truncated = 0;
    for (int round = 0; round < 100'000; ++round) {
        const u32 first = rng();
        for (std::size_t n = 1; n <= 3; ++n) {
            u32* tail = code.Tail(n);
            tail[0] = first;
            for (std::size_t i = 1; i < n; ++i) {
                tail[i] = rng();
            }
            GcnCodeSlice slice(tail, tail + n);
            GcnInst inst;
            const DecodeError error = ctx.tryDecodeInstruction(slice, inst);
            truncated += error == DecodeError::Truncated;
            if (error == DecodeError::None) {
                ASSERT_LE(inst.length, n * 4);
            }
        }
    }
    EXPECT_GT(truncated, 0u);
}

} // namespace
