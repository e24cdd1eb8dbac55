// Whole translation of random branchy programs: N blocks of scalar and vector
// adds, each ending in s_cbranch_scc1 to a label drawn from a seed (forward
// or backward, so loops and irreducible jumps both occur). The structurizer
// adds goto variables for most of those branches, which is where SSA
// construction used to grow with the cube of the program.
//
// Rounds interleave the sizes; each figure is the median of its rounds.
// Printed on the last lines: the 250-block program's time against its aim of
// 50 ms, and the growth from 200 to 400 blocks against a limit of 2.5x.
// Usage: branchy_translate_bench [rounds] [seed]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "corpus.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr double AIM_MS = 50.0;
constexpr double GROWTH_LIMIT = 2.5;

double Median(std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const Corpus::u32 seed = argc > 2 ? Corpus::u32(std::strtoul(argv[2], nullptr, 0)) : 20261214;
    const std::vector<Corpus::u32> sizes = {100, 200, 250, 400};
    const Corpus::Entry* entry = Corpus::Find("cs_branchy_long");
    std::map<Corpus::u32, std::unique_ptr<Corpus::Case>> cases;
    std::map<Corpus::u32, std::vector<double>> ms;
    // Per size, each step's times in pipeline order.
    std::map<Corpus::u32, std::vector<std::vector<double>>> step_ms;
    for (const Corpus::u32 n : sizes) {
        cases[n] = std::make_unique<Corpus::Case>(*entry);
        cases[n]->code = Corpus::BranchyProgram(n, seed);
    }
    const auto steps = Shader::PipelineSteps(entry->sw_stage, cases[sizes[0]]->profile);
    for (int round = 0; round < rounds; ++round) {
        for (const Corpus::u32 n : sizes) {
            std::vector<double> times;
            auto last = Clock::now();
            const auto start = last;
            Shader::SetStepTrace([&](std::string_view, Shader::IR::Program&) {
                const auto now = Clock::now();
                times.push_back(std::chrono::duration<double, std::milli>(now - last).count());
                last = Clock::now();
            });
            (void)cases[n]->Translate();
            ms[n].push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            Shader::SetStepTrace({});
            auto& per_step = step_ms[n];
            per_step.resize(times.size());
            for (std::size_t i = 0; i < times.size(); ++i) {
                per_step[i].push_back(times[i]);
            }
        }
    }
    std::printf("random branchy programs, seed %u, medians of %d interleaved rounds\n", seed,
                rounds);
    for (const Corpus::u32 n : sizes) {
        std::printf("  %4u blocks (%5zu words): %10.2f ms\n", n, cases[n]->code.size(),
                    Median(ms[n]));
    }
    std::printf("steps at 200 and 400 blocks (those over 1 ms at 400):\n");
    for (std::size_t i = 0; i < steps.size() && i < step_ms[400].size(); ++i) {
        const double a = Median(step_ms[200][i]);
        const double b = Median(step_ms[400][i]);
        if (b >= 1.0) {
            std::printf("  %-34.*s %9.2f -> %9.2f ms  %.2fx\n", int(steps[i].size()),
                        steps[i].data(), a, b, b / a);
        }
    }
    const double at_250 = Median(ms[250]);
    const double growth = Median(ms[400]) / Median(ms[200]);
    std::printf("250 blocks / aim: %.2f ms / %.1f ms = %.2f\n", at_250, AIM_MS, at_250 / AIM_MS);
    std::printf("growth 200 -> 400 blocks / limit: %.2fx / %.1fx = %.2f\n", growth, GROWTH_LIMIT,
                growth / GROWTH_LIMIT);
    return 0;
}
