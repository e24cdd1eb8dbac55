#pragma once
// Test oracle: runs the instructions of one block in lock step over a wave
// of lanes. Each opcode's meaning is a line of plain C++ over the lane's bits.

#include <array>
#include <unordered_map>
#include <vector>

#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR::Test {

// One lane's value: up to four 32-bit words (64-bit scalars use two).
struct LaneValue {
    std::array<u32, 4> words{};
};

class IrEval {
public:
    explicit IrEval(u32 lane_count_ = 1) : lane_count{lane_count_} {}

    // Evaluates every instruction of the block in order. An opcode without a
    // reference here fails the calling test.
    void Run(const Block& block);

    // The result of an instruction (or an immediate) in one lane.
    LaneValue Get(const Value& value, u32 lane = 0) const;
    u32 U32(const Value& value, u32 lane = 0) const { return Get(value, lane).words[0]; }
    f32 F32(const Value& value, u32 lane = 0) const;

private:
    u32 lane_count;
    std::unordered_map<const Inst*, std::vector<LaneValue>> results;
};

} // namespace Shader::IR::Test
