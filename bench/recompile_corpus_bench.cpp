// GCN to validated SPIR-V over the regression corpus, beside the driver's own
// cost for the same modules: vkCreateShaderModule plus a compute pipeline on
// lavapipe, the part of a shader's first use we cannot go under.
//
// Each round runs every shader once on both sides, interleaved; each figure
// is a shader's median over the rounds. Printed: our median and worst per
// shader over the whole corpus, then per compute shader ours beside the
// driver's with our translation and emission apart, and on the last lines:
// the growth of translation and emission at twice the code (two corpus
// shaders, each also run with its code twice in a row; limit 2.2x each) with
// the worst of them, translation + emission alone per compute shader
// (median, aim 50 us), the ratio of translation + emission to the driver's
// time without the validator (aim under 0.20), and the ratio with it.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "corpus.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "tests/support/vulkan/spirv_check.h"
#include "tools/shaderprobe/compute_device.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int ROUNDS = 15;
constexpr double AIM_RATIO = 0.20;
constexpr double AIM_MEDIAN_US = 50.0;
constexpr double GROWTH_LIMIT = 2.2;

double Median(std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
}

double Micros(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Module and pipeline created and destroyed on lavapipe; the time of the
// creation.
double DriverMicros(ShaderProbe::ComputeDevice& driver, const std::vector<u32>& spirv,
                    VkPipelineLayout layout) {
    const auto start = Clock::now();
    const VkPipeline pipeline = driver.CreatePipeline(spirv, layout);
    const double us = Micros(start);
    vkDestroyPipeline(driver.device, pipeline, nullptr);
    return us;
}

struct Subject {
    std::unique_ptr<Corpus::Case> c;
    std::vector<u32> spirv;
    VkPipelineLayout layout = VK_NULL_HANDLE; // compute shaders with buffers only
    std::vector<double> ours_us;
    std::vector<double> driver_us;
    // The parts of ours: translation, emission, validation.
    std::array<std::vector<double>, 3> part_us;
    std::size_t instructions = 0; // GCN instructions of the shader
};

// GCN words to a module the validator accepts; the time of all of it.
double RecompileOnce(Subject& s) {
    const auto start = Clock::now();
    Shader::IR::Program program = s.c->Translate();
    const auto translated = Clock::now();
    s.instructions = program.gcn_instructions.size();
    Shader::Backend::Bindings bindings;
    s.spirv = Shader::Backend::SPIRV::EmitSPIRV(s.c->profile, s.c->runtime_info, program, bindings);
    const auto emitted = Clock::now();
    if (!TestSupport::ValidateSpirv(s.spirv).empty()) {
        throw std::runtime_error("the validator rejects " + std::string(s.c->entry.name));
    }
    const auto us = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double, std::micro>(to - from).count();
    };
    s.part_us[0].push_back(us(start, translated));
    s.part_us[1].push_back(us(translated, emitted));
    s.part_us[2].push_back(Micros(emitted));
    return Micros(start);
}

// The code without its final s_endpgm, then the code again; branches are
// relative, so each copy keeps its own targets.
void DoubleCode(Corpus::Case& c) {
    std::vector<Corpus::u32> code = c.code;
    code.pop_back();
    code.insert(code.end(), c.code.begin(), c.code.end());
    c.code = std::move(code);
}

int Run() {
    ShaderProbe::ComputeDevice driver{"recompile_corpus_bench", true};
    // Growth subjects: a shader at its size and twice it.
    std::vector<std::pair<Subject, Subject>> growth;
    for (const char* name : {"cs_alu_2000", "cs_branchy_long"}) {
        auto& [base, twice] = growth.emplace_back();
        base.c = std::make_unique<Corpus::Case>(*Corpus::Find(name));
        twice.c = std::make_unique<Corpus::Case>(*Corpus::Find(name));
        DoubleCode(*twice.c);
        RecompileOnce(base);
        RecompileOnce(twice);
    }
    std::vector<Subject> subjects;
    for (const Corpus::Entry& entry : Corpus::Entries()) {
        Subject& s = subjects.emplace_back();
        s.c = std::make_unique<Corpus::Case>(entry);
        RecompileOnce(s);
        const bool plain_compute = entry.sw_stage == Shader::SwStage::Compute &&
                                   s.c->info.images.empty() && s.c->info.samplers.empty();
        if (plain_compute) {
            VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
            s.layout = driver.StorageBufferLayout(u32(s.c->info.buffers.size()), &set_layout);
        }
    }
    for (int round = 0; round < ROUNDS; ++round) {
        for (Subject& s : subjects) {
            s.ours_us.push_back(RecompileOnce(s));
            if (s.layout) {
                s.driver_us.push_back(DriverMicros(driver, s.spirv, s.layout));
            }
        }
        for (auto& [base, twice] : growth) {
            RecompileOnce(base);
            RecompileOnce(twice);
        }
    }
    std::vector<double> ours;
    std::array<double, 3> parts{};
    std::size_t instructions = 0;
    double compute_ours = 0, compute_driver = 0, compute_unvalidated = 0;
    std::vector<double> unvalidated_per_shader;
    std::printf("%-24s %12s %12s %8s %12s %9s\n", "compute shader", "ours us", "driver us", "ratio",
                "translate us", "emit us");
    for (const Subject& s : subjects) {
        const double mine = Median(s.ours_us);
        ours.push_back(mine);
        for (std::size_t p = 0; p < parts.size(); ++p) {
            parts[p] += Median(s.part_us[p]);
        }
        instructions += s.instructions;
        if (!s.layout) {
            continue;
        }
        const double theirs = Median(s.driver_us);
        const double unvalidated = Median(s.part_us[0]) + Median(s.part_us[1]);
        compute_unvalidated += unvalidated;
        unvalidated_per_shader.push_back(unvalidated);
        compute_ours += mine;
        compute_driver += theirs;
        std::printf("%-24.*s %12.1f %12.1f %8.3f %12.1f %9.1f\n", int(s.c->entry.name.size()),
                    s.c->entry.name.data(), mine, theirs, mine / theirs, Median(s.part_us[0]),
                    Median(s.part_us[1]));
    }
    std::printf("corpus: %zu shaders, ours per shader median %.1f us, worst %.1f us\n", ours.size(),
                Median(ours), *std::ranges::max_element(ours));
    const double whole = parts[0] + parts[1] + parts[2];
    std::printf("ours split: translate %.0f%%, emit %.0f%%, validate %.0f%%\n",
                100 * parts[0] / whole, 100 * parts[1] / whole, 100 * parts[2] / whole);
    std::printf("translate per GCN instruction: %.1f ns (%zu instructions)\n",
                1000 * parts[0] / double(instructions), instructions);
    std::printf("compute shaders: ours %.1f us (translation + emission %.1f us), driver %.1f us "
                "in total\n",
                compute_ours, compute_unvalidated, compute_driver);
    std::printf("growth at twice the code (limit %.1fx):\n", GROWTH_LIMIT);
    double worst = 0;
    std::string worst_name;
    for (const auto& [base, twice] : growth) {
        for (std::size_t p = 0; p < 2; ++p) {
            const double b = Median(base.part_us[p]);
            const double d = Median(twice.part_us[p]);
            const char* part = p == 0 ? "translation" : "emission";
            std::printf("  %-16.*s %-12s %9.1f -> %9.1f us  %.2fx%s\n",
                        int(base.c->entry.name.size()), base.c->entry.name.data(), part, b, d,
                        d / b, d / b > GROWTH_LIMIT ? "  OVER" : "");
            if (d / b > worst) {
                worst = d / b;
                worst_name = std::string(base.c->entry.name) + " " + part;
            }
        }
    }
    std::printf("worst growth at twice the code / limit: %.2f / %.1f = %.2f (%s)\n", worst,
                GROWTH_LIMIT, worst / GROWTH_LIMIT, worst_name.c_str());
    const double median_unvalidated = Median(unvalidated_per_shader);
    std::printf("translation + emission per compute shader: median %.1f us / aim %.1f us = %.2f\n",
                median_unvalidated, AIM_MEDIAN_US, median_unvalidated / AIM_MEDIAN_US);
    std::printf("ratio translation + emission / driver %.3f (aim under %.2f)\n",
                compute_unvalidated / compute_driver, AIM_RATIO);
    std::printf("ratio ours with the validator / driver %.3f\n", compute_ours / compute_driver);
    return 0;
}

} // namespace

int main() {
    try {
        return Run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "recompile_corpus_bench: %s\n", error.what());
        return 1;
    }
}
