// tarvex-shaderprobe: see USAGE in probe.cpp.

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "tools/shaderprobe/probe.h"

namespace {

// Indexed by the numeric value of buffer_kind, so the order must follow that enum: value 2 prints
// "BDA page table", and a value of 7 or more prints "unknown".
constexpr std::string_view KIND_NAMES[] = {
    "guest", "flattened user data", "BDA page table", "fault",
    "GDS",   "shared memory",       "clip planes"};

void PrintBuffers(const ShaderProbe::Translation& t) {
    fmt::print("== buffers\n");
    for (std::size_t i = 0; i < t.info.buffers.size(); ++i) {
        const Shader::BufferResource& buffer = t.info.buffers[i];
        const auto kind = std::size_t(buffer.buffer_kind);
        fmt::print("buffer {}: {}{}\n", i,
                   kind < std::size(KIND_NAMES) ? KIND_NAMES[kind] : "unknown",
                   buffer.is_written ? ", written" : "");
    }
}

int Probe(const std::vector<std::string>& args) {
    std::string error;
    const auto options = ShaderProbe::ParseOptions(args, error);
    if (!options) {
        fmt::print(stderr, "tarvex-shaderprobe: {}\n{}", error, ShaderProbe::USAGE);
        return 2;
    }
    const auto code = ShaderProbe::LoadCode(*options, error);
    if (!code) {
        fmt::print(stderr, "tarvex-shaderprobe: {}\n", error);
        return 2;
    }
    // Comes before Translate, because translation may read tables in guest memory through the
    // user-data pointers.
    if (!ShaderProbe::PlaceMemory(*options, error)) {
        fmt::print(stderr, "tarvex-shaderprobe: {}\n", error);
        return 2;
    }
    // A copy, since the subgroup size may still be filled in. Zero means none was given: a run
    // then takes the size of its device, so that the module is translated for the hardware it runs
    // on, while without --run Translate falls back to 64.
    ShaderProbe::Options opts = *options;
    if (opts.run && opts.subgroup == 0) {
        const auto subgroup = ShaderProbe::DeviceSubgroupSize(error);
        if (!subgroup) {
            fmt::print(stderr, "tarvex-shaderprobe: run failed: {}\n", error);
            return 3;
        }
        opts.subgroup = *subgroup;
    }
    auto translation = std::make_unique<ShaderProbe::Translation>();
    if (!ShaderProbe::Translate(opts, *code, *translation, error)) {
        fmt::print(stderr, "tarvex-shaderprobe: {}\n", error);
        return 2;
    }
    if (opts.show_ir) {
        fmt::print("== IR\n{}", translation->ir);
    }
    PrintBuffers(*translation);
    // Shown before emission, which stops the program on what it cannot emit.
    std::fflush(stdout);
    ShaderProbe::Emit(*translation);
    if (opts.show_spirv) {
        fmt::print("== SPIR-V\n{}", translation->disassembly);
    }
    // An empty verdict means valid. An invalid module ends here with 1 and is not run.
    fmt::print("== validator: {}\n{}", translation->verdict.empty() ? "valid" : "invalid",
               translation->verdict);
    if (!translation->verdict.empty()) {
        return 1;
    }
    if (!opts.run) {
        return 0;
    }
    std::string log;
    // The log is printed before the failure is looked at, so a failed run still shows what it
    // logged.
    const std::string failure = ShaderProbe::RunCompute(opts, *translation, log);
    fmt::print("== run\n{}", log);
    if (!failure.empty()) {
        fmt::print(stderr, "tarvex-shaderprobe: run failed: {}\n", failure);
        return 3;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Installed before any guest memory is mapped or read.
    ShaderProbe::ForwardFaults();
    return Probe(std::vector<std::string>(argv + 1, argv + argc));
}
