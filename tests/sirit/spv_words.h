// Splits an assembled module into its instructions, for tests that look at
// the words themselves.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <spirv/unified1/spirv.hpp11>

namespace SpvTest {

struct Instruction {
    spv::Op op;
    std::vector<std::uint32_t> operands; // the words after the opcode word
};

inline std::vector<Instruction> Instructions(std::span<const std::uint32_t> words) {
    std::vector<Instruction> result;
    std::size_t i = 5; // header
    while (i < words.size()) {
        const std::uint32_t count = words[i] >> 16;
        if (count == 0 || i + count > words.size()) {
            break;
        }
        result.push_back(
            {static_cast<spv::Op>(words[i] & 0xFFFF),
             std::vector<std::uint32_t>(words.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                        words.begin() + static_cast<std::ptrdiff_t>(i + count))});
        i += count;
    }
    return result;
}

inline std::size_t Count(std::span<const Instruction> instructions, spv::Op op) {
    std::size_t n = 0;
    for (const Instruction& inst : instructions) {
        n += inst.op == op ? 1 : 0;
    }
    return n;
}

} // namespace SpvTest
