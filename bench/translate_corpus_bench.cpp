// The recompiler over its regression corpus: GCN words to the finished IR
// program for every corpus shader, timed whole and step by step through the
// step trace. Rounds interleave the shaders; each figure is the median of
// its rounds.
//
// Printed: per-shader time (median over the corpus, 90th percentile,
// worst), time per GCN instruction, and each step's share. The aim of
// 200 us per shader is printed beside the corpus median. Growth: two
// corpus shaders (one long straight run, one with forty branches) are
// translated at their size and with their code twice in a row; every
// step's doubled median must stay under 2.2 times its base median,
// measured in the same run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corpus.h"

using Clock = std::chrono::steady_clock;

namespace {

// Enough rounds that a step's median, and so its growth ratio, is settled
// to a few percent on a shared machine.
constexpr int ROUNDS = 63;
constexpr double AIM_US = 200.0;
constexpr double GROWTH_LIMIT = 2.2;
// Steps faster than this are too short for a growth ratio to mean much.
constexpr double GROWTH_FLOOR_US = 50.0;

double Median(std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
}

double Percentile(std::vector<double> v, double p) {
    std::ranges::sort(v);
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

// The times of one translation: whole, and per step in pipeline order
// (steps that run twice are told apart by their position).
struct Timing {
    double total_us = 0;
    std::vector<double> step_us;
};

struct Subject {
    std::string name;
    std::unique_ptr<Corpus::Case> c;
    std::size_t instructions = 0;
    std::vector<std::string> steps;
    std::vector<double> total_us;
    std::vector<std::vector<double>> step_us;
};

Timing TranslateOnce(Corpus::Case& c) {
    Timing t;
    auto last = Clock::now();
    const auto start = last;
    Shader::SetStepTrace([&](std::string_view, Shader::IR::Program&) {
        const auto now = Clock::now();
        t.step_us.push_back(std::chrono::duration<double, std::micro>(now - last).count());
        last = Clock::now();
    });
    (void)c.Translate();
    t.total_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    Shader::SetStepTrace({});
    return t;
}

std::unique_ptr<Subject> MakeSubject(const Corpus::Entry& entry, bool doubled) {
    auto s = std::make_unique<Subject>();
    s->name = std::string(entry.name) + (doubled ? " x2" : "");
    s->c = std::make_unique<Corpus::Case>(entry);
    if (doubled) {
        // The code without its final s_endpgm, then the code again; branches
        // are relative, so each copy keeps its own targets.
        std::vector<Corpus::u32> code = s->c->code;
        code.pop_back();
        code.insert(code.end(), s->c->code.begin(), s->c->code.end());
        s->c->code = std::move(code);
    }
    for (const auto step : Shader::PipelineSteps(entry.sw_stage, s->c->profile)) {
        s->steps.emplace_back(step);
    }
    s->step_us.resize(s->steps.size());
    s->instructions = s->c->Translate().gcn_instructions.size();
    return s;
}

void Record(Subject& s) {
    const Timing t = TranslateOnce(*s.c);
    s.total_us.push_back(t.total_us);
    for (std::size_t i = 0; i < t.step_us.size() && i < s.step_us.size(); ++i) {
        s.step_us[i].push_back(t.step_us[i]);
    }
}

} // namespace

int main() {
    std::vector<std::unique_ptr<Subject>> corpus;
    for (const Corpus::Entry& entry : Corpus::Entries()) {
        corpus.push_back(MakeSubject(entry, false));
    }
    std::vector<std::pair<std::unique_ptr<Subject>, std::unique_ptr<Subject>>> growth;
    for (const char* name : {"cs_alu_2000", "cs_branchy_long"}) {
        const Corpus::Entry* entry = Corpus::Find(name);
        growth.emplace_back(MakeSubject(*entry, false), MakeSubject(*entry, true));
    }
    for (int round = 0; round < ROUNDS; ++round) {
        for (auto& s : corpus) {
            Record(*s);
        }
        for (auto& [base, twice] : growth) {
            Record(*base);
            Record(*twice);
        }
    }

    std::printf("%-22s %6s %10s %12s\n", "shader", "insts", "median us", "ns per inst");
    std::vector<double> medians, per_inst;
    std::map<std::string, double> step_share;
    std::vector<std::string> step_order;
    std::size_t all_insts = 0;
    for (const auto& s : corpus) {
        const double m = Median(s->total_us);
        medians.push_back(m);
        per_inst.push_back(1000.0 * m / double(s->instructions));
        all_insts += s->instructions;
        std::printf("%-22s %6zu %10.1f %12.1f\n", s->name.c_str(), s->instructions, m,
                    per_inst.back());
        std::map<std::string, int> seen;
        for (std::size_t i = 0; i < s->steps.size(); ++i) {
            // Steps that run twice are listed once per run.
            const int n = ++seen[s->steps[i]];
            const std::string key = s->steps[i] + (n > 1 ? " #" + std::to_string(n) : "");
            if (!step_share.contains(key)) {
                step_order.push_back(key);
            }
            step_share[key] += Median(s->step_us[i]);
        }
    }
    double corpus_total = 0;
    for (const double m : medians) {
        corpus_total += m;
    }
    std::printf("\nsteps over the whole corpus (sum of per-shader medians):\n");
    for (const std::string& step : step_order) {
        std::printf("  %-34s %9.1f us %6.1f%% %8.2f ns/inst\n", step.c_str(), step_share[step],
                    100.0 * step_share[step] / corpus_total,
                    1000.0 * step_share[step] / double(all_insts));
    }

    std::printf("\ngrowth at twice the code (limit %.1fx per step of at least %.0f us):\n",
                GROWTH_LIMIT, GROWTH_FLOOR_US);
    double worst_growth = 0;
    std::string worst_step;
    for (auto& [base, twice] : growth) {
        std::printf("  %s: %zu -> %zu instructions, %.1f -> %.1f us\n", base->name.c_str(),
                    base->instructions, twice->instructions, Median(base->total_us),
                    Median(twice->total_us));
        for (std::size_t i = 0; i < base->steps.size(); ++i) {
            const double b = Median(base->step_us[i]);
            const double d = Median(twice->step_us[i]);
            if (b < GROWTH_FLOOR_US) {
                continue;
            }
            const double ratio = d / b;
            std::printf("    %-34s %8.1f -> %8.1f us  %.2fx%s\n", base->steps[i].c_str(), b, d,
                        ratio, ratio > GROWTH_LIMIT ? "  OVER" : "");
            if (ratio > worst_growth) {
                worst_growth = ratio;
                worst_step = base->name + " " + base->steps[i];
            }
        }
    }

    const double median = Median(medians);
    std::printf("\nshaders %zu, instructions %zu\n", corpus.size(), all_insts);
    std::printf("per shader: median %.1f us, p90 %.1f us, worst %.1f us\n", median,
                Percentile(medians, 0.9), *std::ranges::max_element(medians));
    std::printf("per instruction: median %.1f ns\n", Median(per_inst));
    std::printf("median per shader / aim: %.1f us / %.1f us = %.2f\n", median, AIM_US,
                median / AIM_US);
    std::printf("worst step growth at twice the code / limit: %.2f / %.1f = %.2f (%s)\n",
                worst_growth, GROWTH_LIMIT, worst_growth / GROWTH_LIMIT, worst_step.c_str());
    return 0;
}
