// Shader IR building and rewriting: a program of 100,000 instructions is
// emitted through the emitter (each instruction using the one before it),
// then every instruction's uses are replaced. The limit is the same shape of
// work on plain records in a reserved array: write each record with a
// pointer to the one before, then repoint every record. Rounds of the two
// alternate; medians are compared. Heap allocations are counted after the
// pools have warmed up.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "bench/allocation_counter.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/program.h"

using namespace Shader;
using namespace Shader::IR;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t COUNT = 100'000;
constexpr int ROUNDS = 9;

// Builds the chain and replaces every use; returns a value to keep.
u32 BuildAndRewrite(Pools& pools) {
    pools.ReleaseContents();
    Block* block = pools.block_pool.Create(pools.inst_pool);
    IREmitter ir{*block};
    U32 last = ir.GetM0();
    for (std::size_t i = 1; i < COUNT; ++i) {
        last = U32{ir.IAdd(last, ir.Imm32(u32(i)))};
    }
    // Each instruction hands its uses to its own first operand.
    for (Inst& inst : *block) {
        if (inst.GetOpcode() == Opcode::IAdd32) {
            inst.ReplaceUsesWith(inst.Arg(0));
        }
    }
    return u32(block->size());
}

struct Plain {
    Plain* arg;
    u32 op;
    u32 imm;
};

u32 PlainBuildAndRewrite(std::vector<Plain>& records) {
    records.clear();
    records.push_back({nullptr, 0, 0});
    for (std::size_t i = 1; i < COUNT; ++i) {
        records.push_back({&records[i - 1], 1, u32(i)});
    }
    for (std::size_t i = 1; i + 1 < COUNT; ++i) {
        records[i + 1].arg = records[i].arg;
        records[i].op = 0;
    }
    return u32(records.size());
}

template <typename F>
double Seconds(F&& f) {
    const auto start = Clock::now();
    volatile u32 sink = f();
    (void)sink;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
}

} // namespace

int main() {
    Pools pools;
    std::vector<Plain> records;
    records.reserve(COUNT);
    // Warm-up: the pools grow to one chunk that holds the whole program.
    BuildAndRewrite(pools);
    BuildAndRewrite(pools);

    std::vector<double> ours, limit;
    std::size_t allocations = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        const std::size_t before = BenchSupport::HeapAllocations();
        ours.push_back(Seconds([&] { return BuildAndRewrite(pools); }));
        allocations += BenchSupport::HeapAllocations() - before;
        limit.push_back(Seconds([&] { return PlainBuildAndRewrite(records); }));
    }
    const double ours_rate = double(COUNT) / Median(ours);
    const double limit_rate = double(COUNT) / Median(limit);
    const double bytes_per_inst = double(pools.inst_pool.UsedBytes()) / double(COUNT);
    std::printf("IR build+rewrite: %.0f instructions/s (%zu instructions, median of %d)\n",
                ours_rate, COUNT, ROUNDS);
    std::printf("plain records (limit): %.0f records/s\n", limit_rate);
    std::printf("bytes per instruction: %.1f (instruction record %zu, value %zu)\n", bytes_per_inst,
                sizeof(Inst), sizeof(Value));
    std::printf("heap allocations per instruction after warm-up: %.4f\n",
                double(allocations) / double(COUNT * ROUNDS));
    std::printf("ratio IR/limit (speed): %.3f\n", ours_rate / limit_rate);
    std::printf("ratio bytes per instruction / plain record: %.2f\n",
                bytes_per_inst / double(sizeof(Plain)));
    return 0;
}
