// Programs read back from the blob store: metas become permutations without
// modules, stored SPIR-V becomes modules on first use.
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <xxhash.h>

#include "common/log.h"
#include "video_core/cache_storage/storage.h"
#include "video_core/renderer_vulkan/pipeline/vk_face_depth.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_warmup.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_programs.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_stats.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace Vulkan {

namespace {

// Upper bound on permutation indices per program: it ends the scan in LoadCachedProgram, and
// LoadStage refuses a meta whose recorded index is at or above it before that index is used to
// grow a module list.
constexpr u64 MaxPermutations = 4096;

// On by default: the variable turns it off when its value starts with '0'. The environment is read
// once, so later changes have no effect in a running process.
bool LazyShaderCache() {
    static const bool on = [] {
        const char* value = std::getenv("TARVEX_LAZY_SHADER_CACHE");
        return value == nullptr || value[0] != '0';
    }();
    return on;
}

// Presence alone counts here, so setting the variable to "0" still turns the log on, unlike the
// switch above.
bool PermutationLogOn() {
    static const bool on = std::getenv("TARVEX_PERMUTATION_LOG") != nullptr;
    return on;
}

// Compares the sizes of the four lists and not their contents. The loaders use it to refuse a
// stored permutation whose resource counts differ from those of the program it would join.
bool SameResourceCounts(const Shader::Info& a, const Shader::Info& b) {
    return a.buffers.size() == b.buffers.size() && a.images.size() == b.images.size() &&
           a.samplers.size() == b.samplers.size() && a.fmasks.size() == b.fmasks.size();
}

// A specialization always carries a fetch shader member; size zero together with no attributes is
// how "no fetch shader" is told apart from a real one.
std::optional<Shader::Gcn::FetchShaderData> StoredFetch(const Shader::StageSpecialization& spec) {
    if (spec.fetch_shader_data.size == 0 && spec.fetch_shader_data.attributes.empty()) {
        return std::nullopt;
    }
    return spec.fetch_shader_data;
}

// The words of a stored permutation when they are whole and match the hash
// its meta recorded; words that do not are refused by the store (said once,
// with the file and the permutation's key) and made again.
std::vector<u32> StoredSpirv(u64 program_hash, u64 index, u64 spirv_hash) {
    const std::string name = SpirvName(program_hash, index);
    std::vector<u32> words = LoadStoredWords(Storage::BlobType::ShaderSpirv, name);
    // Absent words are a plain miss and are not reported to the store as refused.
    if (words.empty()) {
        return {};
    }
    // The hash covers the words as bytes and is compared first, so the structure check runs only
    // on words that match their meta.
    if (XXH3_64bits(words.data(), words.size() * sizeof(u32)) != spirv_hash ||
        !SpirvStructureSound(words)) {
        Storage::DataBase::Instance()->Refuse(
            Storage::BlobType::ShaderSpirv, name,
            {reinterpret_cast<const u8*>(words.data()), words.size() * sizeof(u32)},
            fmt::format("not the SPIR-V its meta {} names",
                        MetaName(StageKey(program_hash, index))));
        return {};
    }
    return words;
}

} // namespace

// The index goes in twice, inside the stage key and as a value of its own; the loader compares the
// recorded one with the slot it asked for. The driver flag passed here is the same one the loading
// calls pass.
void ShaderPrograms::StoreMeta(const Shader::Info& info, const Shader::StageSpecialization& spec,
                               u64 hash, u64 index, u64 spirv_hash) const {
    RegisterShaderMeta(info, std::nullopt, spec, StageKey(hash, index), index, spirv_hash,
                       profile.nvidia_driver_extra);
}

// An engaged result from meta_source wins even if its vector is empty, which LoadCachedProgram
// then takes as no meta. Only a nullopt falls through to the blob store.
std::vector<u8> ShaderPrograms::ReadMeta(u64 permutation_key) {
    if (meta_source) {
        if (std::optional<std::vector<u8>> bytes = meta_source(permutation_key)) {
            return std::move(*bytes);
        }
    }
    return LoadStoredBytes(Storage::BlobType::ShaderMeta, MetaName(permutation_key));
}

// Reserves a slot for a permutation whose stored meta was refused. The published flag says whether
// other threads can reach the program through the map: if so the mutex is taken here, so the
// caller must not hold it already.
void ShaderPrograms::MarkRefused(Program& program, u64 index, bool published) {
    std::unique_lock lock{program_mutex, std::defer_lock};
    if (published) {
        lock.lock();
    }
    // Growing keeps slot numbers equal to stored indices: index 3 in a list of two gives four
    // slots. The new version marks that the list changed.
    if (program.modules.size() <= index) {
        program.modules.resize(index + 1);
        program.version = Program::NewVersion();
    }
    Program::Module& slot = program.modules[index];
    // A slot that has gained a module, a pending build or a specialization in the meantime keeps
    // it and is not marked.
    if (!slot.module && !slot.pending && slot.spec.info == nullptr) {
        slot.refused = true;
    }
}

// Reads metas from index 0 upwards until one is absent or unusable, and enters their
// specializations without modules; LoadDeferredModule makes a module later. With a program already
// in the map it fills that program's free slots and returns whether it added one. Otherwise it
// builds a private program and publishes it at the end, returning false if not even the first meta
// was usable.
bool ShaderPrograms::LoadCachedProgram(u64 hash, Shader::HwStage hw) {
    if (!LazyShaderCache() || !Storage::DataBase::Instance()->IsOpened()) {
        return false;
    }
    // The clock is read only for the permutation log.
    const auto start = PermutationLogOn() ? std::chrono::steady_clock::now()
                                          : std::chrono::steady_clock::time_point{};
    Program* existing = FindProgram(hash);
    std::unique_ptr<Program> made;
    bool inserted = false;
    std::string_view reason = "limit";
    for (u64 i = 0; i < MaxPermutations; ++i) {
        std::vector<u8> bytes = ReadMeta(StageKey(hash, i));
        Program* const holder = existing != nullptr ? existing : made.get();
        // Marking needs a program to hold the slot, so a refused meta at index 0 with no program
        // yet falls through to the break below.
        if (bytes.empty() && holder != nullptr &&
            Storage::DataBase::Instance()->Refused(Storage::BlobType::ShaderMeta,
                                                   MetaName(StageKey(hash, i)))) {
            // A refused meta leaves its slot to the next translation; the
            // stored permutations after it are still read.
            MarkRefused(*holder, i, holder == existing);
            continue;
        }
        if (bytes.empty()) {
            reason = "no meta";
            break;
        }
        Serialization::Archive archive{std::move(bytes)};
        Shader::Info info{};
        info.pgm_hash = hash;
        Shader::StageSpecialization spec;
        u64 index = 0;
        u64 spirv_hash = 0;
        if (!LoadShaderMeta(archive, StageKey(hash, i), info, spec, index, spirv_hash,
                            profile.nvidia_driver_extra)) {
            reason = "meta version";
            break;
        }
        // The meta must name the very index, program and stage it was looked up for. Slot numbers
        // are also the keys of the stored words, so a mismatched entry would tie a specialization
        // to another permutation's SPIR-V.
        if (index != i || info.pgm_hash != hash || info.hw_stage != hw) {
            reason = "meta of another program or stage";
            break;
        }
        Program* target = existing != nullptr ? existing : made.get();
        if (target == nullptr) {
            made = std::make_unique<Program>(info);
            made->published_info = std::make_unique<Shader::Info>(made->info);
            target = made.get();
        } else if (!SameResourceCounts(info, target->info)) {
            reason = existing ? "resources differ from existing program"
                              : "resources differ from the program's first permutation";
            break;
        }
        // A program from the map is shared, so its slots are touched under the mutex; the one
        // being built here is still private. The lock lasts for the rest of one iteration, which
        // leaves the next meta read outside it.
        std::unique_lock lock{program_mutex, std::defer_lock};
        if (existing != nullptr) {
            lock.lock();
            if (i < existing->modules.size()) {
                const Program::Module& slot = existing->modules[i];
                // Slots already in use stay as they are. If a warm stage has filled slot 2, the
                // scan adds 0 and 1, passes over 2 and goes on with 3.
                if (slot.module || slot.pending || slot.spec.info != nullptr) {
                    continue;
                }
            }
        }
        // The first permutation of a new program shares the program's own info, which was built
        // from it. Any other gets a copy of its own in the slot, and a null slot info means "use
        // the program's".
        const bool own_info = target != made.get() || i != 0;
        // This pointer stays valid after publishing, because moving the unique_ptr into the map
        // does not move the Program it owns.
        spec.info = &target->info;
        // The empty module with a recorded SPIR-V hash is what marks a deferred permutation; the
        // hash is later checked against the stored words.
        target->InsertPermut(vk::ShaderModule{}, std::move(spec), i, spirv_hash);
        if (own_info) {
            target->modules[i].info = std::make_shared<Shader::Info>(std::move(info));
        }
        inserted = true;
    }
    if (PermutationLogOn()) {
        const Program* program = existing != nullptr ? existing : made.get();
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        LOG_WARNING(LogClass,
                    "port: cached program {:#x} ({}): {} permutations in {:.1f} ms, "
                    "stopped: {}",
                    hash, Shader::NameOf(hw), program ? program->modules.size() : 0, ms, reason);
    }
    if (existing != nullptr) {
        // The stored metas have now been scanned, so the program no longer counts as partial, even
        // when nothing was inserted. LoadStage and MergeWarmStage set the flag when they publish a
        // program with a single permutation.
        existing->partial = false;
        return inserted;
    }
    if (!made) {
        return false;
    }
    std::unique_lock lock{program_mutex};
    programs[hash] = std::move(made);
    // Reset wherever a program is put into the map here, so that an earlier lookup result does not
    // outlive the change.
    last_lookup = {};
    return true;
}

// Turns a slot entered by LoadCachedProgram into one with a module. The stored words are read and
// verified before the mutex is taken, then the module is created and the slot updated under it.
// The caller must not hold the mutex. An empty result means the slot was cleared for a new
// translation, or the index is out of range.
vk::ShaderModule ShaderPrograms::LoadDeferredModule(Program& program, u64 permutation) {
    const u64 hash = program.info.pgm_hash;
    const u64 expected =
        permutation < program.modules.size() ? program.modules[permutation].spirv_hash : 0;
    const std::vector<u32> words = StoredSpirv(hash, permutation, expected);
    std::unique_lock lock{program_mutex};
    // The range is tested again because the first test, made for the expected hash, ran without
    // the lock.
    if (permutation >= program.modules.size()) {
        return {};
    }
    Program::Module& slot = program.modules[permutation];
    // The slot changes on both paths below, either gaining a module or being emptied, so the
    // version is renewed before they part.
    program.version = Program::NewVersion();
    const vk::ShaderModule module =
        words.empty() ? vk::ShaderModule{} : TryCompileSPV(words, device);
    if (!module) {
        // Compiled afresh: no lookup matches an empty specialization.
        slot.spec = Shader::StageSpecialization{};
        slot.spirv_hash = 0;
        slot.info.reset();
        slot.compatible_permutation.reset();
        slot.refused = true;
        return {};
    }
    slot.module = module;
    g_port_stored_modules.fetch_add(1, std::memory_order_relaxed);
    program.StagePipelinePermutation(permutation);
    // Registration needs the SPIR-V words next to the module, so it happens here while they are
    // still at hand.
    if (program.info.sw_stage == Shader::SwStage::Vertex) {
        WyFaceDepth::Register(module, words, hash);
    }
    SetObjectName(device, module, GetShaderName(program.info.hw_stage, hash, permutation));
    return module;
}

// Loads one stage from its meta with its module at once, without scanning the program's other
// permutations. On success out points at an info owned by the program or its slot. The runtime
// info is written before the later checks, so it means something only when the result is true.
bool ShaderPrograms::LoadStage(Serialization::Archive& meta, u64 stage_key, StageProgram& out,
                               Shader::RuntimeInfo& runtime) {
    Shader::Info info{};
    Shader::StageSpecialization spec;
    u64 index = 0;
    u64 spirv_hash = 0;
    if (!LoadShaderMeta(meta, stage_key, info, spec, index, spirv_hash,
                        profile.nvidia_driver_extra) ||
        index >= MaxPermutations) {
        return false;
    }
    const u64 hash = info.pgm_hash;
    const std::vector<u32> words = StoredSpirv(hash, index, spirv_hash);
    if (words.empty()) {
        return false;
    }
    // Both are copied out now, since spec is moved into the program further down.
    runtime = spec.runtime_info;
    std::optional<Shader::Gcn::FetchShaderData> fetch = StoredFetch(spec);
    Program* program = FindProgram(hash);
    if (program != nullptr) {
        if (!SameResourceCounts(info, program->info)) {
            return false;
        }
        // Must be set before the search, so that the specialization compared and later inserted
        // refers to the program's info and not to the local one.
        spec.info = &program->info;
        const auto found =
            std::ranges::find_if(program->modules, [&](const auto& m) { return m.spec == spec; });
        if (found != program->modules.end()) {
            const u64 j = u64(found - program->modules.begin());
            // The stage key contains the index, so an equal specialization elsewhere cannot stand
            // in: a meta for index 5 that matches slot 2 is skipped.
            if (j != index) {
                LOG_WARNING(LogClass,
                            "Cached permutation {} of {}_{:x} conflicts with index {}, "
                            "skipping preload",
                            index, Shader::NameOf(info.hw_stage), hash, j);
                return false;
            }
            if (!found->module && !LoadDeferredModule(*program, j)) {
                return false;
            }
            const Program::Module& slot = program->modules[j];
            out = {slot.info ? slot.info.get() : &program->info, slot.module, fetch,
                   StageKey(hash, index)};
            return true;
        }
        // No slot has this specialization, yet the wanted index holds or awaits a different
        // module, which must not be replaced.
        if (index < program->modules.size() &&
            (program->modules[index].module || program->modules[index].pending)) {
            return false;
        }
    }
    const vk::ShaderModule module = TryCompileSPV(words, device);
    if (!module) {
        return false;
    }
    g_port_stored_modules.fetch_add(1, std::memory_order_relaxed);
    if (info.sw_stage == Shader::SwStage::Vertex) {
        WyFaceDepth::Register(module, words, hash);
    }
    SetObjectName(device, module, GetShaderName(info.hw_stage, hash, index));
    std::unique_lock lock{program_mutex};
    if (program == nullptr) {
        auto made = std::make_unique<Program>(info);
        // Just one permutation is known at this point; the flag stays set until LoadCachedProgram
        // has scanned the stored metas.
        made->partial = true;
        made->published_info = std::make_unique<Shader::Info>(made->info);
        spec.info = &made->info;
        made->InsertPermut(module, std::move(spec), index, spirv_hash);
        // Taken before the program moves into the map; the address of its info does not change
        // with the move.
        out = {&made->info, module, fetch, StageKey(hash, index)};
        programs[hash] = std::move(made);
        last_lookup = {};
        return true;
    }
    program->InsertPermut(module, std::move(spec), index, spirv_hash);
    auto& own = program->modules[index].info;
    // The local info is moved from here on, so out refers to the copy the slot owns.
    own = std::make_shared<Shader::Info>(std::move(info));
    out = {own.get(), module, fetch, StageKey(hash, index)};
    return true;
}

// Joins a stage prepared outside the map, with its own Program and module, to the shared programs,
// all under one lock. On success the result fields name the info and module to use, and
// module_handed_over tells whether the program took the stage's module. On refusal a reason is set
// and the stage keeps what it had.
bool ShaderPrograms::MergeWarmStage(WarmStage& stage) {
    std::unique_lock lock{program_mutex};
    Shader::Info& info = stage.program->info;
    // Copied by value because the stage's program may be moved into the map before the hash is
    // used as the key.
    const u64 hash = info.pgm_hash;
    Program* existing = FindProgram(hash);
    const auto hand_over = [&stage](const Shader::Info* result, vk::ShaderModule module) {
        stage.result_info = result;
        stage.result_module = module;
        stage.merged = true;
        return true;
    };
    if (existing == nullptr) {
        Program& program = *stage.program;
        program.partial = true;
        program.published_info = std::make_unique<Shader::Info>(program.info);
        Shader::StageSpecialization spec = stage.spec;
        spec.info = &program.info;
        program.InsertPermut(stage.module, std::move(spec), stage.index, stage.spirv_hash);
        stage.module_handed_over = true;
        programs[hash] = std::move(stage.program);
        last_lookup = {};
        return hand_over(&program.info, stage.module);
    }
    if (!existing->compiles.empty()) {
        stage.reason = "program compiling";
        return false;
    }
    if (!SameResourceCounts(info, existing->info)) {
        stage.reason = "resources differ from the program's";
        return false;
    }
    Shader::StageSpecialization spec = stage.spec;
    spec.info = &existing->info;
    auto& modules = existing->modules;
    std::optional<u64> found;
    // The stage's own index is preferred when it matches; otherwise the first equal slot serves.
    // Unlike LoadStage, a match at another index is accepted.
    if (stage.index < modules.size() && modules[stage.index].spec == spec) {
        found = stage.index;
    }
    for (u64 i = 0; i < modules.size() && !found; ++i) {
        if (modules[i].spec == spec) {
            found = i;
        }
    }
    if (!found) {
        if (stage.index < modules.size() &&
            (modules[stage.index].module || modules[stage.index].pending)) {
            stage.reason = "index holds another permutation";
            return false;
        }
        existing->InsertPermut(stage.module, std::move(spec), stage.index, stage.spirv_hash);
        auto& own = modules[stage.index].info;
        // info refers into the stage's own program, so this empties that program's info; the
        // slot's copy is the one to use afterwards.
        own = std::make_shared<Shader::Info>(std::move(info));
        stage.module_handed_over = true;
        return hand_over(own.get(), stage.module);
    }
    Program::Module& slot = modules[*found];
    // An equal permutation that was still deferred takes the stage's module. If it already has
    // one, that module is the result and the stage's is not handed over.
    if (!slot.module) {
        slot.module = stage.module;
        slot.spirv_hash = stage.spirv_hash;
        slot.compatible_permutation.reset();
        existing->StagePipelinePermutation(*found);
        stage.module_handed_over = true;
    }
    return hand_over(slot.info ? slot.info.get() : &existing->info, slot.module);
}

} // namespace Vulkan
