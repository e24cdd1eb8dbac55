// GCN decoding speed: decodes a large stream of valid instructions and prints
// instructions per second next to a plain copy of the same bytes.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "shader_recompiler/frontend/decode.h"

using namespace Shader::Gcn;
using Clock = std::chrono::steady_clock;

int main() {
    // A corpus of decodable instructions, drawn from random words.
    constexpr std::size_t kTargetWords = 4u << 20; // 16 MiB of code
    std::vector<u32> code;
    code.reserve(kTargetWords + 3);
    std::mt19937 rng(2024);
    GcnDecodeContext ctx;
    std::size_t instructions = 0;
    while (code.size() < kTargetWords) {
        const u32 words[3] = {static_cast<u32>(rng()), static_cast<u32>(rng()), static_cast<u32>(rng())};
        GcnCodeSlice slice(words, words + 3);
        GcnInst inst;
        if (ctx.tryDecodeInstruction(slice, inst) == DecodeError::None) {
            code.insert(code.end(), words, words + inst.length / 4);
            ++instructions;
        }
    }
    const std::size_t bytes = code.size() * 4;

    constexpr int kRounds = 5;
    u64 checksum = 0;
    const auto t0 = Clock::now();
    for (int r = 0; r < kRounds; ++r) {
        GcnCodeSlice slice(code.data(), code.data() + code.size());
        while (!slice.atEnd()) {
            const GcnInst inst = ctx.decodeInstruction(slice);
            checksum += static_cast<u32>(inst.opcode) + inst.src[0].code;
        }
    }
    const auto t1 = Clock::now();
    std::vector<u32> copy(code.size());
    for (int r = 0; r < kRounds; ++r) {
        std::memcpy(copy.data(), code.data(), bytes);
        checksum += copy[static_cast<std::size_t>(r) * 7919 % copy.size()];
    }
    const auto t2 = Clock::now();

    const double decode_s = std::chrono::duration<double>(t1 - t0).count();
    const double copy_s = std::chrono::duration<double>(t2 - t1).count();
    const double total_inst = static_cast<double>(instructions) * kRounds;
    const double total_bytes = static_cast<double>(bytes) * kRounds;
    std::printf("corpus: %zu instructions, %zu bytes\n", instructions, bytes);
    std::printf("decode: %.1f M instructions/s (%.1f MB/s)\n", total_inst / decode_s / 1e6,
                total_bytes / decode_s / 1e6);
    std::printf("copy:   %.1f MB/s, %.1f M instruction-equivalents/s\n", total_bytes / copy_s / 1e6,
                total_inst / copy_s / 1e6);
    std::printf("decode takes %.1fx the time of the copy (checksum %llu)\n", decode_s / copy_s,
                static_cast<unsigned long long>(checksum));
    return 0;
}
