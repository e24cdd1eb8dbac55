#pragma once
// Test oracle: runs the instructions of one block in lock step over a wave
// of 1 to 64 lanes, before or after SSA construction. Each opcode's meaning
// is a few lines of plain C++ over the lanes' bits, written from the public
// GCN ISA document and the GLSL definitions the IR borrows.

#include <array>
#include <map>
#include <span>
#include <unordered_map>
#include <vector>

#include "shader_recompiler/ir/program.h"

namespace Shader::IR::Test {

// One lane's value: up to four 32-bit words (64-bit scalars use two).
struct LaneValue {
    std::array<u32, 4> words{};
    u64 U64() const { return u64(words[0]) | (u64(words[1]) << 32); }
    bool operator==(const LaneValue&) const = default;
};

// Guest memory for constant and buffer reads: byte ranges at addresses.
class TestMemory {
public:
    void Map(u64 address, std::vector<u8> bytes) { regions[address] = std::move(bytes); }
    void MapDwords(u64 address, std::span<const u32> dwords);
    // False when any byte lies outside the mapped ranges.
    bool Read(u64 address, std::span<u8> out) const;
    bool Write(u64 address, std::span<const u8> in);

private:
    u8* Find(u64 address, size_t size);
    std::map<u64, std::vector<u8>> regions;
};

// Per-lane machine state that register reads and writes go through.
struct LaneRegisters {
    std::array<u32, NUM_SCALAR_REGS> sgpr{};
    std::array<u32, NUM_VECTOR_REGS> vgpr{};
    bool scc = false;
    bool exec = true;
    u32 vcc_lo = 0;
    u32 vcc_hi = 0;
    u32 m0 = 0;
    // Structurizer goto variables and virtual registers (number, type).
    std::map<u32, bool> goto_vars;
    std::map<std::pair<u32, u32>, LaneValue> virtual_regs;
    // Integer system values (attribute number, component); unset ones read 0.
    std::map<std::pair<u32, u32>, u32> attributes;
    // Output attributes written (attribute number, component), and whether
    // the invocation was discarded.
    std::map<std::pair<u32, u32>, u32> outputs;
    bool discarded = false;
};

class IrEval {
public:
    static constexpr u32 MAX_LANES = 64;
    // After resource patching a buffer instruction names its binding by an
    // immediate index and addresses it in units of its access size (bytes
    // for U8 and constant reads' dwords times 4); binding i's bytes are the
    // test memory at this address.
    static constexpr u64 BindingAddress(u32 binding) {
        return 0x7000'0000'0000ull + (u64(binding) << 32);
    }
    static constexpr size_t SHARED_BYTES = 64 * 1024;

    explicit IrEval(u32 lane_count = 1);

    // Evaluates every instruction of the block in order. An opcode without a
    // reference here fails the calling test and stops the run.
    void Run(const Block& block);

    // Runs a program from its first block along uniform branches: a block
    // with two successors takes the first (the true edge) when its cond
    // holds, the second otherwise; phis take the operand of the edge
    // entered by. Returns the blocks in the order they ran.
    std::vector<const Block*> Run(const Program& program, u32 max_steps = 10000);

    // Runs a program along its structured syntax list as one wave (or one
    // workgroup) in lock step under an execution mask: an if's body runs for
    // the lanes whose cond holds, a loop repeats while any lane stays in it,
    // a break takes its lanes to the loop's merge, and the others wait there;
    // each lane's phis take the operand of the edge it came by. A barrier
    // reached by only part of the live lanes fails. Returns the blocks in
    // the order they ran.
    std::vector<const Block*> RunStructured(const Program& program, u32 max_steps = 10000);

    // The result of an instruction (or an immediate) in one lane.
    LaneValue Get(const Value& value, u32 lane = 0) const;
    u32 U32(const Value& value, u32 lane = 0) const { return Get(value, lane).words[0]; }
    u64 U64(const Value& value, u32 lane = 0) const { return Get(value, lane).U64(); }
    f32 F32(const Value& value, u32 lane = 0) const;
    f64 F64(const Value& value, u32 lane = 0) const;

    u32 LaneCount() const { return lane_count; }
    LaneRegisters& Registers(u32 lane) { return registers[lane]; }
    std::array<u32, 16>& UserData() { return user_data; }
    TestMemory& Memory() { return memory; }
    std::vector<u8>& Shared() { return shared; }
    // Append/consume counters by dword index.
    std::map<u32, u32>& Counters() { return counters; }
    // Lane operations (ReadLane, Ballot, shuffles, LaneId) act within host
    // subgroups of this many lanes; by default the whole wave is one.
    void SetSubgroupSize(u32 size) { subgroup_size = size == 0 ? MAX_LANES : size; }
    u32 SubgroupSize() const { return subgroup_size; }
    u64 pc_base = 0;

    // Opcodes with a reference, for coverage checks.
    static std::vector<Opcode> SupportedOpcodes();

private:
    // False when an instruction had no reference; only the lanes of mask run.
    bool RunInstructions(const Block& block, bool phis_done, u64 mask);
    void EnterFrom(const Block& block, const Block* predecessor);
    bool EnterLanes(const Block& block, std::span<const Block* const> from, u64 mask);
    void Store(const Inst& inst, std::vector<LaneValue> lanes, u64 mask);
    u64 AllLanes() const { return lane_count >= 64 ? ~u64{0} : (u64{1} << lane_count) - 1; }

    u32 lane_count;
    std::vector<LaneRegisters> registers;
    std::array<u32, 16> user_data{};
    TestMemory memory;
    std::vector<u8> shared;
    std::map<u32, u32> counters;
    u32 subgroup_size = MAX_LANES;
    std::unordered_map<const Inst*, std::vector<LaneValue>> results;
    // Lanes that have not returned; a barrier waits for all of them.
    u64 live_lanes;

    friend struct WaveContext;
    friend struct StructuredWalk;
};

} // namespace Shader::IR::Test
