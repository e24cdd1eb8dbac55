/*
 * Finds or compiles the Vulkan module of a guest shader for the state of one draw or dispatch.
 * GetProgram is the entry: calls with a prepared context go to WorkerProgram, an unknown program
 * is loaded, compiled or queued, and a known one goes to ExistingProgram, which looks its
 * specialization up and ends in Serve once a module exists. The bindings are carried by reference
 * from stage to stage, and a specialization records where they started, so the stage order affects
 * which permutation matches. Worker calls hold program_mutex shared and work on copies of
 * published_info; insertions into and removals from the program map here take the mutex
 * exclusively.
 */
#include "video_core/renderer_vulkan/pipeline/vk_shader_programs.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <xxhash.h>

#include "common/emulator_settings.h"
#include "common/io_file.h"
#include "common/log.h"
#include "common/path_util.h"
#include "common/string_util.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/recompiler.h"
#include "video_core/renderer_vulkan/pipeline/vk_async_compiler.h"
#include "video_core/cache_storage/storage.h"
#include "video_core/renderer_vulkan/pipeline/vk_face_depth.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/pipeline/vk_particle_srt.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "host/sleep.h"
#include "video_core/renderer_vulkan/pipeline/vk_permutation_log.h"

namespace Vulkan {

namespace {

// Program hashes that WorkerProgram turns away unless FaceWorkersAllowed says otherwise;
// IsFaceShader searches the list.
constexpr std::array<u64, 9> FaceShaders{0x193274A4, 0x0E4FEE1C, 0xF049DBF2, 0x418001F4, 0xF5C17EEC,
                                         0x39E98E7C, 0xDC16510F, 0x02108015, 0x0A54A188};
// Indexed by the numeric value of HwStage, so the order here has to follow that enum.
// GetShaderName falls back to "xs" beyond the end, while CompileModule wraps the index.
constexpr std::array<std::string_view, 7> HwStageNames{"fs", "vs", "gs", "es", "hs", "ls", "cs"};

// Adds the time since construction to a counter, also when unwinding.
class ScopedTime {
public:
    explicit ScopedTime(std::atomic<u64>& counter_)
        : counter{counter_}, start{Host::MonotonicNs()} {}
    ~ScopedTime() {
        counter.fetch_add(u64(Host::MonotonicNs() - start), std::memory_order_relaxed);
    }
    ScopedTime(const ScopedTime&) = delete;
    ScopedTime& operator=(const ScopedTime&) = delete;

private:
    std::atomic<u64>& counter;
    s64 start;
};

// Charges one compilation to the counters when it goes out of scope, also when an exception
// unwinds it. Time spent on an AsyncCompiler worker is left out of g_sync_build_ns, which
// therefore holds only the time that the requesting threads spent compiling themselves.
class CompileTime {
public:
    CompileTime() : start{Host::MonotonicNs()} {}
    ~CompileTime() {
        const u64 ns = u64(Host::MonotonicNs() - start);
        g_port_compile_ns.fetch_add(ns, std::memory_order_relaxed);
        if (!AsyncCompiler::on_worker) {
            g_sync_build_ns.fetch_add(ns, std::memory_order_relaxed);
        }
        g_port_compiles.fetch_add(1, std::memory_order_relaxed);
    }
    CompileTime(const CompileTime&) = delete;
    CompileTime& operator=(const CompileTime&) = delete;

private:
    s64 start;
};

// On unless the value's first character is '0'; read once by the caller.
bool OnUnlessZero(const char* name) {
    // An unset variable counts as on. "0" and "0x" switch the feature off, "1" and "off" leave it
    // on, because only the first character is looked at.
    const char* value = std::getenv(name);
    return value == nullptr || value[0] != '0';
}

// The static keeps the first answer for the whole process, so changing the variable later has no
// effect. The switches below work the same way.
bool StageContentReuse() {
    static const bool on = OnUnlessZero("TARVEX_STAGE_CONTENT_REUSE");
    return on;
}

bool MultiStageQueue() {
    static const bool on = OnUnlessZero("TARVEX_MULTI_STAGE_QUEUE");
    return on;
}

bool MultiPermutationQueue() {
    static const bool on = OnUnlessZero("TARVEX_MULTI_PERMUTATION_QUEUE");
    return on;
}

bool RecurringComputeAsync() {
    static const bool on = OnUnlessZero("TARVEX_RECURRING_COMPUTE_ASYNC");
    return on;
}

bool ComputePipelineReuse() {
    static const bool on = OnUnlessZero("TARVEX_COMPUTE_PIPELINE_REUSE");
    return on;
}

bool WarmLoadProgram() {
    static const bool on = OnUnlessZero("TARVEX_WARM_LOAD_PROGRAM");
    return on;
}

// A failure to create the folder is ignored and the path is returned all the same, so callers have
// to cope with a folder that does not exist.
std::filesystem::path ShaderSubfolder(std::string_view name) {
    const auto folder = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / name;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    return folder;
}

// A specialization holds its fetch data by value, so an empty attribute list is what stands for
// "no fetch shader" and becomes nullopt here.
std::optional<Shader::Gcn::FetchShaderData> FetchDataOf(const Shader::StageSpecialization& spec) {
    if (spec.fetch_shader_data.attributes.empty()) {
        return std::nullopt;
    }
    return spec.fetch_shader_data;
}

// This is a view of guest memory and not a copy. It is valid only while the code stays mapped and
// unchanged, and the length is in dwords, not bytes.
std::span<const u32> CodeOf(const ShaderParams& params) {
    return {reinterpret_cast<const u32*>(params.code_address), params.length_dwords};
}

Shader::Info FreshInfo(Shader::HwStage hw, Shader::SwStage sw, const ShaderParams& params) {
    return Shader::Info{sw, hw, params.hash, params.code_address, params.user_data};
}

// The order matters: Normalize works on the Info after its flat buffer was read again. Each
// specialization built in this code comes after this pair, so that equal draws produce equal
// specializations; skipping it on one path would make the lookup miss permutations that exist.
void RefreshAndNormalize(Shader::Info& info) {
    info.RefreshFlatBuf();
    if (WyParticleSrt::Enabled()) {
        WyParticleSrt::Normalize(info);
    }
}

// The answer may be a slot that is still pending or has no module yet, so callers must test both
// before using it. Trying the last permutation first makes the usual case of repeated draws a
// single comparison; otherwise the lowest matching index wins.
std::optional<u64> FindPermutation(const Program& program, const Shader::StageSpecialization& spec,
                                   bool try_last_first) {
    const auto& modules = program.modules;
    if (try_last_first && program.last_permutation < modules.size() &&
        modules[program.last_permutation].spec == spec) {
        return program.last_permutation;
    }
    for (u64 i = 0; i < modules.size(); ++i) {
        if (modules[i].spec == spec) {
            return i;
        }
    }
    return std::nullopt;
}

// The parts of an earlier permutation's specialization a that differ from
// the new one b, by the comparisons of the permutation test.
std::vector<std::string> Differences(const Shader::StageSpecialization& a,
                                     const Shader::StageSpecialization& b) {
    std::vector<std::string> parts;
    const Shader::RuntimeInfo& ra = a.runtime_info;
    const Shader::RuntimeInfo& rb = b.runtime_info;
    if (!std::ranges::equal(a.vs_attribs, b.vs_attribs)) {
        parts.emplace_back("vs_attribs");
    }
    if (ra.stage_word != rb.stage_word) {
        parts.emplace_back("props");
    }
    if (ra.sw_stage != rb.sw_stage || ra.hw_stage != rb.hw_stage || !ra.HasSameHwInfo(rb.hw)) {
        if (rb.hw_stage == Shader::HwStage::cs) {
            const auto& wa = ra.hw.cs_info.workgroup_size;
            const auto& wb = rb.hw.cs_info.workgroup_size;
            parts.push_back(fmt::format("cs workgroup {}x{}x{} vs {}x{}x{}", wa[0], wa[1], wa[2],
                                        wb[0], wb[1], wb[2]));
        } else {
            parts.emplace_back("hw runtime info");
        }
    }
    if (!ra.HasSameSwInfo(rb.sw)) {
        parts.emplace_back("sw runtime info");
    }
    if (!(a.fetch_shader_data == b.fetch_shader_data)) {
        parts.emplace_back("fetch shader");
    }
    // Runs to the longer of the two lists. An entry missing on one side is shown with default
    // values and is reported even if those happen to equal the other side's.
    for (std::size_t i = 0; i < std::max(a.fmasks.size(), b.fmasks.size()); ++i) {
        const Shader::FMaskSpecialization fa =
            i < a.fmasks.size() ? a.fmasks[i] : Shader::FMaskSpecialization{};
        const Shader::FMaskSpecialization fb =
            i < b.fmasks.size() ? b.fmasks[i] : Shader::FMaskSpecialization{};
        if (!(fa == fb) || i >= a.fmasks.size() || i >= b.fmasks.size()) {
            parts.push_back(fmt::format("fmask {} {}x{} vs {}x{}", i, fa.width, fa.height, fb.width,
                                        fb.height));
        }
    }
    if (a.start_bindings.unified != b.start_bindings.unified ||
        a.start_bindings.buffer != b.start_bindings.buffer) {
        parts.emplace_back("start bindings");
    }
    // Bit number in valid_sharps, which counts the buffers first and the images after them.
    std::size_t position = 0;
    for (std::size_t i = 0; i < std::min(a.buffers.size(), b.buffers.size()); ++i, ++position) {
        const Shader::BufferSpecialization& ba = a.buffers[i];
        const Shader::BufferSpecialization& bb = b.buffers[i];
        if (b.valid_sharps.test(position) && !Shader::SameBuffer(ba, bb)) {
            parts.push_back(fmt::format(
                "buffer {} stride {} vs {}, formatted {}/{}, fmt {}/{} "
                "vs {}/{}",
                i, u32(ba.stride), u32(bb.stride), u32(ba.is_formatted), u32(bb.is_formatted),
                u32(ba.data_format), u32(ba.num_format), u32(bb.data_format), u32(bb.num_format)));
        }
    }
    // Set anew because the loop above stops at the shorter buffer list. If a has 2 buffers and b
    // has 3, it ends with position 2, but the bit of b's first image is 3.
    position = b.buffers.size();
    for (std::size_t i = 0; i < std::min(a.images.size(), b.images.size()); ++i, ++position) {
        const Shader::ImageSpecialization& ia = a.images[i];
        const Shader::ImageSpecialization& ib = b.images[i];
        // An image without a valid descriptor in the new specialization is compared by its binding
        // count alone, since its other fields describe nothing that is bound.
        const bool differs =
            b.valid_sharps.test(position) ? !(ia == ib) : ia.num_bindings != ib.num_bindings;
        if (!differs) {
            continue;
        }
        AmdGpu::Image sharp{};
        if (b.info != nullptr && i < b.info->images.size()) {
            sharp = b.info->images[i].GetSharp(*b.info);
        }
        parts.push_back(fmt::format(
            "image {} type {}/{} int {}/{} storage {}/{} fmask {}/{} srgb {}/{} bindings {}/{} "
            "(T# {:#x} {}x{}x{} fmt {}/{} mips {}-{})",
            i, ia.type, ib.type, ia.is_integer, ib.is_integer, ia.is_storage, ib.is_storage,
            ia.is_fmask, ib.is_fmask, ia.is_srgb, ib.is_srgb, ia.num_bindings, ib.num_bindings,
            sharp.Address(), sharp.Width(), sharp.Height(), sharp.Depth(), u32(sharp.data_format),
            u32(sharp.num_format), u32(sharp.base_level), u32(sharp.last_level)));
    }
    for (std::size_t i = 0; i < std::min(a.samplers.size(), b.samplers.size()); ++i) {
        if (!(a.samplers[i] == b.samplers[i])) {
            parts.push_back(fmt::format("sampler {}", i));
        }
    }
    return parts;
}

// Logs where a permutation's own translation disagrees with the program's Info and changes
// nothing. The specialization was built from the program's Info, while the new module was
// translated with the fresh one, so a difference here means that the two describe different
// resources. Images are compared only up to the shorter list.
void WarnResourceCounts(const Shader::Info& fresh, const Shader::Info& program, u64 n) {
    if (fresh.buffers.size() != program.buffers.size() ||
        fresh.images.size() != program.images.size() ||
        fresh.samplers.size() != program.samplers.size() ||
        fresh.fmasks.size() != program.fmasks.size()) {
        LOG_WARNING(LogClass,
                    "port: shader {:#x} permutation {} resources {}/{}/{}/{} "
                    "(buffers/images/samplers/fmasks), program {}/{}/{}/{}",
                    fresh.pgm_hash, n, fresh.buffers.size(), fresh.images.size(),
                    fresh.samplers.size(), fresh.fmasks.size(), program.buffers.size(),
                    program.images.size(), program.samplers.size(), program.fmasks.size());
    }
    const std::size_t images = std::min(fresh.images.size(), program.images.size());
    for (std::size_t i = 0; i < images; ++i) {
        const auto& a = fresh.images[i];
        const auto& b = program.images[i];
        const u32 na = a.NumBindings(fresh);
        const u32 nb = b.NumBindings(program);
        if (na != nb || a.mip_mode != b.mip_mode || a.is_written != b.is_written) {
            LOG_WARNING(LogClass,
                        "port: shader {:#x} permutation {} image {}: bindings {}/{}, mip mode "
                        "{}/{}, written {}/{} (permutation/program)",
                        fresh.pgm_hash, n, i, na, nb, u32(a.mip_mode), u32(b.mip_mode),
                        a.is_written, b.is_written);
        }
    }
}

// Counts the exceptions caught in WorkerProgram, so that only the first eight are logged.
std::atomic<u32> worker_exceptions{0};

} // namespace

// Moves the bindings past a stage that is not compiled now, so that the next stage starts at the
// right numbers. Buffers count in both totals, images and samplers only in unified. With 2
// buffers, images of 1 and 3 bindings and 1 sampler, unified grows by 7 and buffer by 2. An
// image's count is asked with the Info at hand, so callers point that Info at the draw first.
void AdvanceBindings(const Shader::Info& info, Shader::Backend::Bindings& bindings) {
    const u32 buffers = u32(info.buffers.size());
    u32 images = 0;
    for (const Shader::ImageResource& image : info.images) {
        images += image.NumBindings(info);
    }
    bindings.unified += buffers + images + u32(info.samplers.size());
    bindings.buffer += buffers;
}

ShaderPrograms::ShaderPrograms(vk::Device device_, const Shader::Profile& profile_)
    : device{device_}, profile{profile_}, pools{std::make_unique<Shader::Pools>()} {
}

// The programs own their modules. The handles passed out in a StageProgram are borrowed and end
// here at the latest, and the device has to outlive this object.
ShaderPrograms::~ShaderPrograms() {
    for (auto& [hash, program] : programs) {
        for (Program::Module& module : program->modules) {
            if (module.module) {
                device.destroyShaderModule(module.module);
            }
        }
    }
}

bool ShaderPrograms::IsFaceShader(u64 hash) {
    return std::ranges::find(FaceShaders, hash) != FaceShaders.end();
}

// Off unless the variable begins with '1'. WY_FACE_WORKERS is read only when TARVEX_FACE_WORKERS
// is not set at all, so a '0' in the latter wins over a '1' in the former. The answer is fixed at
// the first call.
bool ShaderPrograms::FaceWorkersAllowed() {
    static const bool allowed = [] {
        const char* value = std::getenv("TARVEX_FACE_WORKERS");
        if (value == nullptr) {
            value = std::getenv("WY_FACE_WORKERS");
        }
        return value != nullptr && value[0] == '1';
    }();
    return allowed;
}

// Builds the stage name, the hash in hexadecimal and, if one is given, the permutation in decimal,
// joined by underscores: permutation 2 of a fragment shader is "fs_", the hash, then "_2". Dump
// and patch files use the same name, so changing the format stops existing patch files from being
// found.
std::string ShaderPrograms::GetShaderName(Shader::HwStage hw, u64 hash,
                                          std::optional<u64> permutation) {
    const std::size_t index = std::size_t(hw);
    const std::string_view stage = index < HwStageNames.size() ? HwStageNames[index] : "xs";
    // Formed for every module and pipeline name, so without the formatter.
    std::string name;
    name.reserve(stage.size() + 24);
    name += stage;
    name += '_';
    Common::AppendHex64(name, hash);
    if (permutation) {
        name += '_';
        name += std::to_string(*permutation);
    }
    return name;
}

void ShaderPrograms::DumpShader(std::span<const u32> words, u64 hash, Shader::HwStage hw,
                                u64 permutation, std::string_view extension) {
    if (!EmulatorSettingsImpl::IsDumpShaders()) {
        return;
    }
    const auto file = ShaderSubfolder("dumps") /
                      fmt::format("{}.{}", GetShaderName(hw, hash, permutation), extension);
    const Common::FS::IOFile out{file, Common::FS::FileAccessMode::Create};
    out.WriteSpan(words);
}

// Returns nullopt only when there is no regular file of that name; a file whose size cannot be
// read gives an empty vector instead. A trailing part of a word is dropped, so 10 bytes become 2
// words.
std::optional<std::vector<u32>> ShaderPrograms::GetShaderPatch(u64 hash, Shader::HwStage hw,
                                                               u64 permutation,
                                                               std::string_view extension) {
    const auto file = ShaderSubfolder("patch") /
                      fmt::format("{}.{}", GetShaderName(hw, hash, permutation), extension);
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) {
        return std::nullopt;
    }
    std::ifstream in{file, std::ios::binary};
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    std::vector<u32> words(error ? 0 : size / 4);
    in.read(reinterpret_cast<char*>(words.data()), std::streamsize(words.size() * 4));
    return words;
}

// Explains in the log why a new permutation was needed, by naming the existing one with the fewest
// differences. Slots without a module are passed over, and on a tie the lower index stays. It has
// to be called before the new slot is added, or the new permutation would be found as its own
// closest.
void ShaderPrograms::LogNewPermutation(u64 hash, u64 index, const Shader::StageSpecialization& spec,
                                       std::span<const Program::Module> modules) {
    if (!PermutationLog()) {
        return;
    }
    std::optional<u64> closest;
    std::vector<std::string> closest_parts;
    for (u64 i = 0; i < modules.size(); ++i) {
        if (!modules[i].module) {
            continue;
        }
        std::vector<std::string> parts = Differences(modules[i].spec, spec);
        if (!closest || parts.size() < closest_parts.size()) {
            closest = i;
            closest_parts = std::move(parts);
        }
    }
    if (!closest) {
        return;
    }
    const std::string list = closest_parts.empty()
                                 ? std::string{"no field difference found"}
                                 : fmt::format("{}", fmt::join(closest_parts, ", "));
    LOG_WARNING(LogClass, "port: shader {:#x} permutation {}: closest {} ({} fields): {}", hash,
                index, *closest, closest_parts.size(), list);
}

Program* ShaderPrograms::FindProgram(u64 hash) {
    const auto it = programs.find(hash);
    return it == programs.end() ? nullptr : it->second.get();
}

// Looks in a small cache of recent programs before searching the map. The entries are raw
// pointers, so whoever erases a program must reset last_lookup, as GetProgram does. Misses are not
// remembered, which lets a program added later be found without a reset.
Program* ShaderPrograms::LookUp(u64 hash) {
    for (const LastLookup::Entry& entry : last_lookup.entries) {
        if (entry.program != nullptr && entry.hash == hash) {
            return entry.program;
        }
    }
    Program* const program = FindProgram(hash);
    if (program != nullptr) {
        last_lookup.entries[last_lookup.next] = {hash, program};
        // Flips between 0 and 1, so the older of the two entries is replaced.
        last_lookup.next ^= 1;
    }
    return program;
}

std::size_t ShaderPrograms::ProgramCount() const {
    std::shared_lock lock{program_mutex};
    return programs.size();
}

// Ties an Info to the current draw. It has to run before a specialization is built from the Info,
// before its bindings are counted and before it is handed out, because all of these read guest
// state through it.
void ShaderPrograms::PointAt(Shader::Info& info, const ShaderParams& params) {
    // Unchanged fields are not stored again: the recording thread reads
    // their neighbours.
    if (info.user_data.data() != params.user_data.data() ||
        info.user_data.size() != params.user_data.size()) {
        info.user_data = params.user_data;
    }
    if (info.pgm_base != params.code_address) {
        info.pgm_base = params.code_address;
    }
    // Runs even if neither field changed: the user data or the memory it leads to may hold new
    // values at the same address.
    RefreshAndNormalize(info);
}

// Translates the guest code, emits SPIR-V and creates the module, dumping both forms if that is
// switched on. The callers here do not call AdvanceBindings afterwards, so bindings moves on only
// through EmitSPIRV; a caller that needs the start values must keep a copy. The new hash comes
// back in spirv_hash.
vk::ShaderModule ShaderPrograms::CompileModule(Shader::Info& info, Shader::RuntimeInfo& runtime,
                                               std::span<const u32> code, u64 permutation,
                                               Shader::Backend::Bindings& bindings,
                                               u64& spirv_hash) {
    const CompileTime time;
    const u64 hash = info.pgm_hash;
    const Shader::HwStage hw = info.hw_stage;
    LOG_INFO(LogClass, "Compiling {} shader {:#x} {}", HwStageNames[std::size_t(hw) % 7], hash,
             permutation != 0 ? "(permutation)" : "");
    DumpShader(code, hash, hw, permutation, "bin");
    std::vector<u32> spirv;
    {
        // Lives to the end of the block, so its counter includes the emission, which the second
        // timer also counts by itself.
        const ScopedTime translate{g_port_translate_ns};
        g_port_translations.fetch_add(1, std::memory_order_relaxed);
        const Shader::IR::Program program =
            Shader::TranslateProgram(code, *pools, info, runtime, profile);
        const ScopedTime emit{g_port_emit_ns};
        spirv = Shader::Backend::SPIRV::EmitSPIRV(profile, runtime, program, bindings);
    }
    DumpShader(spirv, hash, hw, permutation, "spv");
    // Looked up and left unapplied: what a patch should replace is not settled.
    static_cast<void>(GetShaderPatch(hash, hw, permutation, "spv"));
    const vk::ShaderModule module = CompileSPV(spirv, device);
    if (info.sw_stage == Shader::SwStage::Vertex) {
        WyFaceDepth::Register(module, spirv, hash);
    }
    SetObjectName(device, module, GetShaderName(hw, hash, permutation));
    // Takes the words over, so it must stay behind the dump, the module creation and the
    // face-depth registration, which still read them.
    spirv_hash = RegisterShaderBinary(std::move(spirv), hash, permutation);
    return module;
}

// Gives each slot that holds the old module a new one of its own, created from the same words. The
// old handle is destroyed once, at the first match. The result is the last module made and whether
// there was a match.
std::pair<vk::ShaderModule, bool> ShaderPrograms::ReplaceShader(vk::ShaderModule old,
                                                                std::span<const u32> spirv) {
    vk::ShaderModule last{};
    bool replaced = false;
    std::unique_lock lock{program_mutex};
    for (auto& [hash, program] : programs) {
        for (Program::Module& module : program->modules) {
            // Without the test for a null handle, a null argument would match the slots that have
            // no module yet.
            if (!old || module.module != old) {
                continue;
            }
            if (!replaced) {
                device.destroyShaderModule(old);
            }
            module.module = CompileSPV(spirv, device);
            // A new version makes ServeAgain reject what it remembered about this program, which
            // still names the destroyed module.
            program->version = Program::NewVersion();
            if (program->info.sw_stage == Shader::SwStage::Vertex) {
                WyFaceDepth::Register(module.module, spirv, hash);
            }
            last = module.module;
            replaced = true;
        }
    }
    return {last, replaced};
}

StageProgram ShaderPrograms::GetProgram(PipelineSelection& selection, Shader::HwStage hw,
                                        Shader::SwStage sw, const ShaderParams& params,
                                        Shader::Backend::Bindings& bindings) {
    const Shader::RuntimeInfo& selected = selection.runtime_infos[std::size_t(sw)];
    // Must come first: the code below writes served and last_lookup without a lock, and a worker
    // may not touch either.
    if (selection.prepared_context != nullptr) {
        return WorkerProgram(selection, hw, sw, params, selected, bindings);
    }
    // Forgets the remembered stage before anything can change. Only NoteServed makes it valid
    // again, so paths that compile, queue or fail leave nothing for ServeAgain.
    served[std::size_t(sw) % served.size()].valid = false;
    Program* program = LookUp(params.hash);
    if (program == nullptr && LoadCachedProgram(params.hash, hw)) {
        last_lookup = {};
        program = LookUp(params.hash);
    }
    const bool compute = sw == Shader::SwStage::Compute;
    const bool async_stage = background != nullptr && !compute && background->AsyncStage(selection);
    // Compute goes to the background only if the program already has a permutation, so the first
    // compilation of a compute shader is done on the spot.
    const bool async_compute = background != nullptr && compute && RecurringComputeAsync() &&
                               program != nullptr && !program->modules.empty() &&
                               background->AsyncCompute(program->info);
    // A synchronous request needs the result now, so it waits for the compilations in flight
    // instead of starting a second one of the same shader.
    if (!async_stage && !async_compute && program != nullptr && !program->compiles.empty()) {
        background->WaitCompiles(*program);
    }
    // A program without permutations, failure or compilations in flight is
    // an earlier compilation that never finished: start over.
    if (!async_stage && program != nullptr && program->modules.empty() &&
        !program->capture_failed && program->compiles.empty()) {
        // The cached lookup has to go together with the program, or LookUp would return a pointer
        // to freed memory.
        std::unique_lock lock{program_mutex};
        programs.erase(params.hash);
        last_lookup = {};
        program = nullptr;
    }
    if (program == nullptr) {
        if (async_stage) {
            auto fresh = std::make_unique<Program>(FreshInfo(hw, sw, params));
            // Taken before the move below. Moving the unique_ptr leaves the Program where it is,
            // so the reference stays good and can be given to the queue once the map owns the
            // program.
            Program& stored = *fresh;
            {
                std::unique_lock lock{program_mutex};
                programs[params.hash] = std::move(fresh);
            }
            last_lookup = {};
            return QueueFirst(selection, stored, hw, sw, params, selected, bindings);
        }
        return NewProgram(selection, hw, sw, params, selected, bindings);
    }
    if (program->capture_failed) {
        return {};
    }
    if (program->modules.empty()) {
        if (!program->compiles.empty()) {
            // The module is still being built, but the resources are already known. Moving the
            // bindings past them lets the following stages get the same start values as they will
            // once this stage is ready.
            if (program->published_info) {
                PointAt(program->info, params);
                AdvanceBindings(program->info, bindings);
            }
            return {};
        }
        return async_stage ? QueueFirst(selection, *program, hw, sw, params, selected, bindings)
                           : StageProgram{};
    }
    return ExistingProgram(selection, *program, hw, sw, params, selected, bindings, async_stage,
                           async_compute);
}

// Queues permutation 0 of a program that has none. If the queue call leaves published_info and a
// slot behind, the bindings move on and the stage is reported as pending; otherwise the caller
// gets an empty result. Both are tested only after the call, because a fresh program has neither
// before it.
StageProgram ShaderPrograms::QueueFirst(PipelineSelection& selection, Program& program,
                                        Shader::HwStage hw, Shader::SwStage sw,
                                        const ShaderParams& params,
                                        const Shader::RuntimeInfo& selected,
                                        Shader::Backend::Bindings& bindings) {
    const bool queued =
        background->QueueShader(program, hw, sw, params, selected, bindings, 0, true, std::nullopt);
    if (!queued || !program.published_info) {
        return {};
    }
    PointAt(program.info, params);
    AdvanceBindings(program.info, bindings);
    if (!MultiStageQueue() || !MultiPermutationQueue() || program.modules.empty()) {
        return {};
    }
    return Pending(selection, program, sw, 0, params.hash);
}

// Answers for a stage whose module is still being compiled: the module is null, but the Info, the
// fetch data and the key are filled in, so that the caller can go on to the remaining stages. The
// key uses the slot's own index, not the shared one that Serve looks for. The slot must already
// exist.
StageProgram ShaderPrograms::Pending(PipelineSelection& selection, Program& program,
                                     Shader::SwStage sw, u64 index, u64 hash) {
    selection.programs[std::size_t(sw)] = &program;
    selection.permutations[std::size_t(sw)] = index;
    selection.program_recorded = true;
    return {&program.info, vk::ShaderModule{}, FetchDataOf(program.modules[index].spec),
            StageKey(hash, index)};
}

StageProgram ShaderPrograms::NewProgram(PipelineSelection& selection, Shader::HwStage hw,
                                        Shader::SwStage sw, const ShaderParams& params,
                                        const Shader::RuntimeInfo& selected,
                                        Shader::Backend::Bindings& bindings) {
    // The compilation and the specialization use this copy.
    Shader::RuntimeInfo runtime = selected;
    auto program = std::make_unique<Program>(FreshInfo(hw, sw, params));
    // CompileModule changes bindings, but the specialization must hold the values the stage began
    // with. If unified is 5 on entry and 9 afterwards, the next equal draw arrives with 5 again,
    // and a specialization with 9 would not match it.
    const Shader::Backend::Bindings start = bindings;
    u64 spirv_hash = 0;
    const vk::ShaderModule module =
        CompileModule(program->info, runtime, CodeOf(params), 0, bindings, spirv_hash);
    // The specialization of the draw as GetProgram sees it next time.
    RefreshAndNormalize(program->info);
    Shader::StageSpecialization spec{program->info, runtime, profile, start};
    StoreMeta(program->info, spec, params.hash, 0, spirv_hash);
    // Filled in here because AddPermut moves the specialization away. The pointer to the Info
    // stays good, since the Program itself does not move when the map takes it over.
    StageProgram result{&program->info, module, FetchDataOf(spec), StageKey(params.hash, 0)};
    program->AddPermut(module, std::move(spec), spirv_hash);
    // The workers' copy is made before the program enters the map, so a worker does not find this
    // program without one.
    program->published_info = std::make_unique<Shader::Info>(program->info);
    Program* const stored = program.get();
    {
        std::unique_lock lock{program_mutex};
        programs[params.hash] = std::move(program);
    }
    selection.program_recorded = true;
    // A compute program is reported only through the returned key and program_recorded; the
    // selection's arrays are left alone.
    if (sw != Shader::SwStage::Compute) {
        selection.programs[std::size_t(sw)] = stored;
        selection.permutations[std::size_t(sw)] = 0;
    }
    return result;
}

// Serves a program that has permutations. It builds the specialization of this draw and looks for
// an equal slot: a pending one gives a pending or empty answer, one with a module is served, and
// one with only a stored hash loads its module first. If nothing usable is found, the permutation
// is queued or compiled here. An empty result still moves the bindings on, so later stages keep
// their numbering.
StageProgram ShaderPrograms::ExistingProgram(PipelineSelection& selection, Program& program,
                                             Shader::HwStage hw, Shader::SwStage sw,
                                             const ShaderParams& params,
                                             const Shader::RuntimeInfo& selected,
                                             Shader::Backend::Bindings& bindings, bool async_stage,
                                             bool async_compute) {
    // Copied before PointAt ties the Info to this draw, and under the lock because workers test
    // and read this pointer.
    if (!program.published_info) {
        std::unique_lock lock{program_mutex};
        program.published_info = std::make_unique<Shader::Info>(program.info);
    }
    PointAt(program.info, params);
    // Reads the bindings as they stand on entry, so it has to come before each step below that
    // moves them.
    Shader::StageSpecialization spec{program.info, selected, profile, bindings};
    const bool compute = sw == Shader::SwStage::Compute;
    std::optional<u64> found = FindPermutation(program, spec, true);
    // The warm-up made this program with only the permutations of the
    // pipelines it rebuilt: the others stored are read before compiling.
    if (!found && program.partial && WarmLoadProgram() && LoadCachedProgram(params.hash, hw)) {
        found = FindPermutation(program, spec, true);
    }
    if (found && program.modules[*found].pending) {
        if (async_compute) {
            // Names the specialization the queue needs when compute work arrives before its module
            // is ready. It is set on each compute path here that returns without one.
            background->SetComputeFallback(params.hash, program.modules[*found].spec);
        }
        AdvanceBindings(program.info, bindings);
        if (!compute && MultiStageQueue()) {
            return Pending(selection, program, sw, *found, params.hash);
        }
        return {};
    }
    // A stored permutation gets its module on first use.
    if (found && !program.modules[*found].module && program.modules[*found].spirv_hash != 0) {
        LoadDeferredModule(program, *found);
    }
    if (found && program.modules[*found].module) {
        // The next lookup starts with this slot, and ServeAgain works only while it is still the
        // last one served.
        program.last_permutation = *found;
        // Has to stand before AdvanceBindings, because it records the start bindings that
        // ServeAgain compares.
        NoteServed(program, sw, *found, selected, bindings);
        AdvanceBindings(program.info, bindings);
        return Serve(selection, program, sw, *found, params);
    }
    // A specialization whose background compilation failed is not tried again.
    if (std::ranges::any_of(program.deferred_specs,
                            [&spec](const auto& failed) { return failed == spec; })) {
        AdvanceBindings(program.info, bindings);
        return {};
    }
    // Without the multi-permutation queue a program has only one compilation in flight, so another
    // new specialization gets nothing until that one is done.
    if (!MultiPermutationQueue() && !program.compiles.empty()) {
        if (async_compute) {
            background->SetComputeFallback(params.hash, spec);
        }
        AdvanceBindings(program.info, bindings);
        return {};
    }
    // A slot whose stored code was refused is filled again: the store keeps
    // one meta and one module per permutation.
    const std::optional<u64> refill = program.RefusedSlot();
    // With 4 slots and slot 2 refused, n is 2 and the list keeps its length; with none refused, n
    // is 4 and the list grows.
    const u64 n = refill.value_or(program.modules.size());
    if (n != 0 && !refill) {
        LogNewPermutation(params.hash, n, spec, {program.modules.data(), program.modules.size()});
    }
    if (async_stage || async_compute) {
        if (async_compute) {
            background->SetComputeFallback(params.hash, spec);
        }
        // Gets the start bindings, so they are moved on only afterwards.
        const bool queued =
            background->QueueShader(program, hw, sw, params, selected, bindings, n, false, spec);
        AdvanceBindings(program.info, bindings);
        // The slot can be reported as pending only if the queue has really added it, hence the
        // check of n against the list.
        if (!compute && queued && MultiPermutationQueue() && MultiStageQueue() &&
            n < program.modules.size()) {
            return Pending(selection, program, sw, n, params.hash);
        }
        return {};
    }
    // A new permutation: compiled from a fresh Info, so the program's own
    // keeps describing the permutations it already has.
    Shader::Info fresh = FreshInfo(hw, sw, params);
    Shader::RuntimeInfo runtime = selected;
    u64 spirv_hash = 0;
    const vk::ShaderModule module =
        CompileModule(fresh, runtime, CodeOf(params), n, bindings, spirv_hash);
    if (PermutationLog()) {
        WarnResourceCounts(fresh, program.info, n);
    }
    RefreshAndNormalize(fresh);
    // Needs the specialization and the fresh Info whole, and both are moved away below.
    StoreMeta(fresh, spec, params.hash, n, spirv_hash);
    {
        std::unique_lock lock{program_mutex};
        if (refill) {
            program.InsertPermut(module, std::move(spec), n, spirv_hash);
            // InsertPermut leaves this flag clear, unlike AddPermut, so a slot that was just
            // compiled has to set it itself.
            program.modules[n].present = true;
        } else {
            program.AddPermut(module, std::move(spec), spirv_hash);
        }
        program.modules[n].info = std::make_shared<Shader::Info>(std::move(fresh));
    }
    return Serve(selection, program, sw, n, params);
}

// Remembers what a successful lookup depended on, one record for each software stage, so that
// ServeAgain can skip building the specialization. Compute is not remembered, nor are stages for
// which SpecializationInputs gives no answer.
void ShaderPrograms::NoteServed(Program& program, Shader::SwStage sw, u64 found,
                                const Shader::RuntimeInfo& runtime,
                                const Shader::Backend::Bindings& start) {
    ServedStage& stage = served[std::size_t(sw) % served.size()];
    // Cleared first because SpecializationInputs overwrites the stored words even when it then
    // returns false.
    stage.valid = false;
    // The reuse log of Serve prints for every draw it serves.
    if (sw == Shader::SwStage::Compute || PermutationLog() ||
        !SpecializationInputs(program.info, stage.inputs)) {
        return;
    }
    stage.valid = true;
    stage.program = &program;
    stage.version = program.version;
    stage.permutation = found;
    stage.module = program.modules[found].module;
    stage.runtime = runtime;
    stage.start = start;
    const Shader::Info& info = program.info;
    stage.has_descriptors = !info.buffers.empty() || !info.images.empty() ||
                            !info.samplers.empty() || !info.fmasks.empty();
}

// What GetProgram does for a program with permutations whose lookup finds
// permutation `found` with its module: with the program and its list
// unchanged, equal runtime information (byte for byte), start bindings and
// descriptor words the specialization is equal, so the lookup (last
// permutation first) finds that permutation again.
bool ShaderPrograms::ServeAgain(const ServedStage& stage, const Shader::RuntimeInfo& runtime,
                                const ShaderParams& params, Shader::Backend::Bindings& bindings) {
    // The tests that only compare remembered values come first, so a stage that changed is
    // rejected before guest memory is read. Bindings are moved only on success; after a false
    // answer the caller can go to GetProgram with the same start values.
    if (!stage.valid || LookUp(params.hash) != stage.program) {
        return false;
    }
    Program& program = *stage.program;
    const u64 found = stage.permutation;
    if (program.version != stage.version || program.capture_failed || !program.compiles.empty() ||
        !program.published_info || program.last_permutation != found ||
        found >= program.modules.size() || program.modules[found].pending ||
        program.modules[found].module != stage.module || !stage.module ||
        bindings.unified != stage.start.unified || bindings.buffer != stage.start.buffer ||
        (&runtime != &stage.runtime &&
         std::memcmp(&runtime, &stage.runtime, sizeof(runtime)) != 0)) {
        return false;
    }
    // The descriptors below are read through the Info, so it must point at this draw first. If
    // they then differ, GetProgram points it at the draw again, and nothing has to be undone.
    PointAt(program.info, params);
    if (stage.has_descriptors &&
        (!SpecializationInputs(program.info, scratch_inputs) || scratch_inputs != stage.inputs)) {
        return false;
    }
    AdvanceBindings(program.info, bindings);
    // Serve hands out the permutation's own Info if it has one, so that one must follow the draw
    // too.
    if (const auto& own = program.modules[found].info) {
        PointAt(*own, params);
    }
    return true;
}

// Collects the descriptor words a specialization is built from, in the order buffers, images,
// fmasks, samplers. No counts or separators are needed, because the lists compared come from the
// same program and version, where each word has a fixed place. Returns false for tessellation
// stages and for vertex stages with a fetch shader, whose specialization depends on more than
// these words. The output is cleared even then.
bool SpecializationInputs(const Shader::Info& info, std::vector<u32>& out) {
    out.clear();
    const Shader::SwStage sw = info.sw_stage;
    if ((sw == Shader::SwStage::Vertex && info.has_fetch_shader) ||
        sw == Shader::SwStage::TessellationControl || sw == Shader::SwStage::TessellationEval) {
        return false;
    }
    const auto put = [&out](const auto& sharp) {
        std::array<u32, sizeof(sharp) / 4> words;
        std::memcpy(words.data(), &sharp, sizeof(sharp));
        out.insert(out.end(), words.begin(), words.end());
    };
    for (const Shader::BufferResource& resource : info.buffers) {
        put(resource.GetSharp(info));
    }
    for (const Shader::ImageResource& resource : info.images) {
        put(resource.GetSharp(info));
    }
    const std::span<const u32> flat = info.CurrentFlatBuffer();
    for (const Shader::FMaskResource& resource : info.fmasks) {
        std::array<u32, 8> words{};
        // A descriptor that does not fit into the flat buffer counts as zeros: with offset 20 and
        // 24 words present, 28 exceeds 24 and nothing is copied.
        if (resource.flat_offset + words.size() <= flat.size()) {
            std::copy_n(flat.begin() + resource.flat_offset, words.size(), words.begin());
        }
        out.insert(out.end(), words.begin(), words.end());
    }
    for (const Shader::SamplerResource& resource : info.samplers) {
        put(resource.GetSharp(info, false));
    }
    return true;
}

// Two indices are at work here. The module, Info and fetch data come from the permutation found,
// while the key and the selection use the earliest interchangeable one, so that equal code leads
// to one pipeline. If slot 3 shares with slot 1, the caller gets module 3 under the key of
// permutation 1.
StageProgram ShaderPrograms::Serve(PipelineSelection& selection, Program& program,
                                   Shader::SwStage sw, u64 found, const ShaderParams& params) {
    const u64 hash = params.hash;
    u64 index = found;
    const bool compute = sw == Shader::SwStage::Compute;
    // Permutation 0 has no earlier one to share pipelines with.
    if (found != 0 && (compute ? ComputePipelineReuse() : StageContentReuse())) {
        // Read before the call below, which sets the memo. For compute it keeps the log line from
        // being printed at each dispatch.
        const bool memoised = program.modules[found].compatible_permutation.has_value();
        const u64 reused = compute ? program.ComputePipelinePermutation(found)
                                   : program.StagePipelinePermutation(found);
        if (reused != found && PermutationLog() && (!compute || !memoised)) {
            std::printf("%s: shader %016llx permutation %zu -> %zu (SPIR-V %016llx)\n",
                        compute ? "Compute pipeline reuse" : "Stage content reuse",
                        static_cast<unsigned long long>(hash), std::size_t(found),
                        std::size_t(reused),
                        static_cast<unsigned long long>(program.modules[found].spirv_hash));
        }
        index = reused;
    }
    if (!compute) {
        selection.programs[std::size_t(sw)] = &program;
        selection.permutations[std::size_t(sw)] = index;
    }
    // Only ever turned on, so one stage whose slot is marked present is enough for the whole
    // selection.
    selection.program_recorded |= program.modules[index].present;
    const Program::Module& chosen = program.modules[found];
    const Shader::Info* info = &program.info;
    if (chosen.info) {
        PointAt(*chosen.info, params);
        info = chosen.info.get();
    }
    return {info, chosen.module, FetchDataOf(chosen.spec), StageKey(hash, index)};
}

// Prepares a stage on a worker thread from what is already in memory. It does not load, compile or
// queue: whatever it cannot serve sets context.failed and returns an empty result. The shared lock
// is held to the end, because the program and its slots are read until the return value is built.
StageProgram ShaderPrograms::WorkerProgram(PipelineSelection& selection, Shader::HwStage hw,
                                           Shader::SwStage sw, const ShaderParams& params,
                                           const Shader::RuntimeInfo& runtime,
                                           Shader::Backend::Bindings& bindings) {
    auto& context = *const_cast<PreparedDrawContext*>(
        static_cast<const PreparedDrawContext*>(selection.prepared_context));
    std::shared_lock lock{program_mutex};
    const auto it = programs.find(params.hash);
    if (it == programs.end() || !it->second->published_info ||
        (!FaceWorkersAllowed() && IsFaceShader(params.hash))) {
        context.failed = true;
        return {};
    }
    Program& program = *it->second;
    // One private copy for each program in this context. The program's own Info cannot be used,
    // since the command-processor thread points it at other draws without taking the lock.
    std::unique_ptr<Shader::Info>& copy = context.infos[&program];
    if (!copy) {
        copy = std::make_unique<Shader::Info>(*program.published_info);
    }
    // No recovery point here: a fault would jump over these frames and the
    // held lock. Guest reads below read unreadable memory as zeros.
    std::optional<Shader::StageSpecialization> spec;
    try {
        PointAt(*copy, params);
        spec.emplace(*copy, runtime, profile, bindings);
    } catch (const std::exception& error) {
        // The counter gives back its old value, so the values 0 to 7 let the first eight messages
        // through.
        if (worker_exceptions.fetch_add(1, std::memory_order_relaxed) < 8) {
            LOG_WARNING(LogClass, "Draw preparation ahead of the GPU thread stopped: {}",
                        error.what());
        }
        context.failed = true;
        return {};
    }
    std::optional<u64> found;
    // Searches from the start without trying last_permutation, which the command-processor thread
    // writes outside the lock.
    for (u64 i = 0; i < program.modules.size() && !found; ++i) {
        if (program.modules[i].spec == *spec) {
            found = i;
        }
    }
    // A permutation with its own translation is served on the command-
    // processor thread, which points that Info at the draw.
    if (!found || !program.modules[*found].module || program.modules[*found].info ||
        context.num_stages >= context.stages.size()) {
        context.failed = true;
        return {};
    }
    AdvanceBindings(*copy, bindings);
    const u64 index =
        StageContentReuse() ? std::as_const(program).StagePipelinePermutation(*found) : *found;
    // Records which program, code address and flat buffer this answer was based on, in the order
    // the stages were prepared.
    context.stages[context.num_stages++] =
        PreparedStageRecord{&program, params.hash, hw, params.code_address, copy->flat_buffer};
    selection.program_recorded |= program.modules[index].present;
    const Program::Module& chosen = program.modules[*found];
    return {copy.get(), chosen.module, FetchDataOf(chosen.spec), StageKey(params.hash, index)};
}

} // namespace Vulkan
