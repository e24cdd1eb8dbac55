// Structurizer and the SSA passes: structurize + SSA + constant propagation,
// read-lane elimination, phi simplification and inverse-ballot elimination
// (the recompiler's order, dead-code elimination included) on two kinds of
// program, each at a size and at twice that size:
//   - chains of seeded random graphs (loops, shared exits, irreducible
//     jumps), 64 graphs long and the same 64 twice in a row;
//   - one straight-line block of 2,000 and 4,000 instructions.
// The limit of each doubled size is 2.2 times the median of its base size,
// measured in the same run; the two sizes alternate round by round.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "random_cfg.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

using namespace Shader;
using namespace Shader::IR;
using namespace CfgTest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int ROUNDS = 21;
constexpr double GROWTH_LIMIT = 2.2;

// Seeded random graphs, repeated times in a row, each one's exits continuing
// into the next: the repeated chain is exactly twice the program.
Graph ChainedGraphs(u32 count, u32 repeat, u32 seed) {
    std::mt19937 rng(seed);
    std::vector<Graph> parts;
    for (u32 g = 0; g < count; ++g) {
        parts.push_back(RandomGraph(rng, 12));
    }
    Graph chain;
    for (u32 r = 0; r < repeat; ++r) {
        for (u32 g = 0; g < count; ++g) {
            const bool last = r + 1 == repeat && g + 1 == count;
            const u32 offset = u32(chain.size());
            const u32 next = offset + u32(parts[g].size());
            for (GraphBlock block : parts[g]) {
                if (block.kind == GraphBlock::Kind::Exit) {
                    if (!last) {
                        block = {GraphBlock::Kind::Jump, next};
                    }
                } else {
                    block.target += offset;
                }
                chain.push_back(block);
            }
        }
    }
    return chain;
}

std::size_t CountInstructions(const Program& program) {
    std::size_t n = 0;
    for (const Block* block : program.blocks) {
        n += block->size();
    }
    return n;
}

// The recompiler's passes from the first SSA construction to the second
// dead-code elimination, as far as they exist.
void RunPipeline(GraphProgram& g) {
    Program& p = g.program;
    Optimization::SsaRewritePass(p);
    Optimization::ConstantPropagationPass(p.post_order_blocks);
    Optimization::ReadLaneEliminationPass(p);
    Optimization::PhiSimplificationPass(p);
    Optimization::InverseBallotEliminationPass(p);
    for (Block* block : p.blocks) {
        block->ssa_reg_values.fill(Value{});
    }
    Optimization::LowerPhisToRegsPass(p);
    g.Structurize();
    Optimization::SsaRepairPass(p);
    Optimization::SsaRewritePass(p);
    Optimization::DeadCodeEliminationPass(p);
    Optimization::ConstantPropagationPass(p.post_order_blocks);
    Optimization::DeadCodeEliminationPass(p);
}

struct Sample {
    double seconds;
    std::size_t instructions;
};

// One program built outside the clock, then the pipeline timed. The pools
// are reused from one program to the next, as the recompiler's caller does.
Sample Measure(Pools& pools, const Graph& graph, u32 extra) {
    pools.ReleaseContents();
    GraphProgram g{pools, graph, 24, extra};
    const std::size_t instructions = CountInstructions(g.program);
    const auto start = Clock::now();
    RunPipeline(g);
    return {std::chrono::duration<double>(Clock::now() - start).count(), instructions};
}

double Median(std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
}

struct Series {
    const char* name;
    std::function<Sample()> base;
    std::function<Sample()> doubled;
    std::vector<double> base_s, doubled_s;
    std::size_t base_insts = 0, doubled_insts = 0;
};

} // namespace

int main() {
    // A single block whose filler is 2 instructions per step, plus the
    // block's own 12 or so: about 2,000 and 4,000 instructions.
    const Graph one_block{{GraphBlock::Kind::Exit, 0}};
    const Graph chain64 = ChainedGraphs(64, 1, 1);
    const Graph chain128 = ChainedGraphs(64, 2, 1);
    Pools pools;
    std::vector<Series> series;
    series.push_back({"random graph chains (64 -> 128 graphs)",
                      [&] { return Measure(pools, chain64, 0); },
                      [&] { return Measure(pools, chain128, 0); }});
    series.push_back({"straight line (2,000 -> 4,000 instructions)",
                      [&] { return Measure(pools, one_block, 994); },
                      [&] { return Measure(pools, one_block, 1994); }});
    for (Series& s : series) {
        s.doubled(); // warm-up: the pools grow to the largest program
        s.base();
        s.doubled();
    }
    for (int round = 0; round < ROUNDS; ++round) {
        for (Series& s : series) {
            const bool base_first = round % 2 == 0;
            for (int half = 0; half < 2; ++half) {
                const bool run_base = (half == 0) == base_first;
                const Sample sample = run_base ? s.base() : s.doubled();
                (run_base ? s.base_s : s.doubled_s).push_back(sample.seconds);
                (run_base ? s.base_insts : s.doubled_insts) = sample.instructions;
            }
        }
    }
    std::vector<double> ratios;
    for (const Series& s : series) {
        const double base = Median(s.base_s);
        const double doubled = Median(s.doubled_s);
        std::printf("%s: %zu instructions %.1f ns/instruction, %zu instructions %.1f "
                    "ns/instruction (median of %d)\n",
                    s.name, s.base_insts, base * 1e9 / double(s.base_insts), s.doubled_insts,
                    doubled * 1e9 / double(s.doubled_insts), ROUNDS);
        // Scale the limit by the actual growth of the instruction count.
        const double growth = double(s.doubled_insts) / double(s.base_insts);
        const double limit = base * GROWTH_LIMIT * growth / 2.0;
        std::printf("  doubled time %.3f ms, limit %.3f ms (%.1fx the instructions, %.1fx the "
                    "time allowed)\n",
                    doubled * 1e3, limit * 1e3, growth, GROWTH_LIMIT * growth / 2.0);
        ratios.push_back(doubled / base);
    }
    for (std::size_t i = 0; i < series.size(); ++i) {
        std::printf("ratio doubled/base time, %s: %.2f (limit %.2f)\n", series[i].name, ratios[i],
                    GROWTH_LIMIT * double(series[i].doubled_insts) / double(series[i].base_insts) /
                        2.0);
    }
    return 0;
}
