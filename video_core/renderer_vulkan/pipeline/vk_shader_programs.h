#pragma once
// Guest shaders as programs: each GCN program, found by its hash, is
// compiled once per permutation (the surroundings it was specialised for).
// GetProgram serves a stage of a draw from an existing permutation or
// compiles a new one, and always advances the pipeline's binding counters
// past the stage's resources exactly as emitting it would. The command-
// processor thread is the only writer; draw-preparation workers read under
// the shared programs lock and only use permutations that exist.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/specialization.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_key.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/pipeline/vk_program.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_stats.h"

namespace Shader {
struct Pools;
} // namespace Shader

namespace Vulkan {

struct WarmStage;

// The 64-bit key of program hash h in permutation i.
constexpr u64 StageKey(u64 h, u64 i) {
    return h ^ (i + 0x9E3779B9ull + (h << 12) + (h >> 4));
}

// Moves the counters past a stage's resources as its emission does: one
// binding per buffer, NumBindings per image, one per sampler.
void AdvanceBindings(const Shader::Info& info, Shader::Backend::Bindings& bindings);

// One stage a draw-preparation worker served.
struct PreparedStageRecord {
    Program* program = nullptr;
    u64 hash = 0;
    Shader::HwStage hw{};
    u64 code_address = 0;
    std::vector<u32> flat_user_data;
};

// A draw-preparation worker's own state for one draw: private Info copies
// (never the program's own Info, which the command-processor thread
// rewrites), the stages it served and whether it must give the draw back.
struct PreparedDrawContext {
    std::unordered_map<const Program*, std::unique_ptr<Shader::Info>> infos;
    std::array<PreparedStageRecord, 6> stages{};
    u32 num_stages = 0;
    bool failed = false;
};

// What the command-processor thread's program lookup served one graphics
// stage from, with the descriptor words its specialization read: a later
// draw whose stage reads the same words is served again from it
// (ShaderPrograms::ServeAgain) without building the specialization.
struct ServedStage {
    bool valid = false;
    Program* program = nullptr;
    u64 version = 0;
    u64 permutation = 0; // the one that matched
    vk::ShaderModule module{};
    Shader::RuntimeInfo runtime{};
    Shader::Backend::Bindings start{};
    std::vector<u32> inputs;
    // Whether the program has descriptors at all (its list is fixed with
    // its version): without, the inputs are always empty.
    bool has_descriptors = false;
};

// The words a stage's specialization reads from its user data and flat
// buffer (each resource's descriptor as the specialization takes it); false
// when the specialization also reads guest memory itself (a fetch shader or
// tessellation constants), which these words do not stand for.
bool SpecializationInputs(const Shader::Info& info, std::vector<u32>& out);

// What the program lookup asks of the pipeline cache's background work.
class BackgroundShaders {
public:
    virtual ~BackgroundShaders() = default;
    // A graphics stage may compile in the background.
    virtual bool AsyncStage(const PipelineSelection& selection) const = 0;
    // A recurring dispatch of this program may be skipped while it compiles.
    virtual bool AsyncCompute(const Shader::Info& program_info) const = 0;
    virtual bool QueueShader(Program& program, Shader::HwStage hw, Shader::SwStage sw,
                             const ShaderParams& params, Shader::RuntimeInfo runtime,
                             const Shader::Backend::Bindings& bindings, u64 perm_index,
                             bool new_program, std::optional<Shader::StageSpecialization> spec) = 0;
    // Waits for the program's compilations in flight and publishes them.
    virtual void WaitCompiles(Program& program) = 0;
    // The compute permutation that is not ready and what it was wanted for.
    virtual void SetComputeFallback(u64 hash, const Shader::StageSpecialization& spec) = 0;
};

class ShaderPrograms : public ProgramSource {
public:
    ShaderPrograms(vk::Device device, const Shader::Profile& profile);
    ~ShaderPrograms() override;
    ShaderPrograms(const ShaderPrograms&) = delete;
    ShaderPrograms& operator=(const ShaderPrograms&) = delete;

    // On the command-processor thread when selection.prepared_context is
    // null, else on a worker (the context is a PreparedDrawContext).
    StageProgram GetProgram(PipelineSelection& selection, Shader::HwStage hw, Shader::SwStage sw,
                            const ShaderParams& params,
                            Shader::Backend::Bindings& bindings) override;

    // Compiles one permutation now; the translation fills info, the
    // emission advances bindings.
    vk::ShaderModule CompileModule(Shader::Info& info, Shader::RuntimeInfo& runtime,
                                   std::span<const u32> code, u64 permutation,
                                   Shader::Backend::Bindings& bindings, u64& spirv_hash);

    // Replaces a module in every permutation that uses it by one built
    // from spirv; the last new module and whether anything was replaced.
    std::pair<vk::ShaderModule, bool> ReplaceShader(vk::ShaderModule old,
                                                    std::span<const u32> spirv);

    // "fs_0x00000000418001f4_2", or without permutation "fs_0x00000000418001f4".
    static std::string GetShaderName(Shader::HwStage hw, u64 hash,
                                     std::optional<u64> permutation = std::nullopt);
    // Writes words to dumps/<name>.<extension> in the shader folder when
    // TARVEX_DUMP_SHADERS is on.
    static void DumpShader(std::span<const u32> words, u64 hash, Shader::HwStage hw,
                           u64 permutation, std::string_view extension);
    // The words of patch/<name>.<extension>, or nothing. Read only: no
    // caller applies a patch.
    static std::optional<std::vector<u32>>
    GetShaderPatch(u64 hash, Shader::HwStage hw, u64 permutation, std::string_view extension);
    // With TARVEX_PERMUTATION_LOG: the closest earlier permutation and what
    // differs from it.
    static void LogNewPermutation(u64 hash, u64 index, const Shader::StageSpecialization& spec,
                                  std::span<const Program::Module> modules);

    static bool IsFaceShader(u64 hash);
    // TARVEX_FACE_WORKERS, else WY_FACE_WORKERS; off when neither is set.
    static bool FaceWorkersAllowed();

    // Where new permutations may compile in the background; null: always
    // at once.
    void SetBackground(BackgroundShaders* background_) { background = background_; }

    // Stored programs (the blob store, when open). LoadCachedProgram reads
    // the metas of h's permutations 0, 1, ... up to the first gap into a new
    // program, or into the existing one; permutations come without module
    // until LoadDeferredModule makes it from the stored SPIR-V (on failure
    // the permutation is wiped so it is compiled again). LoadStage reads one
    // meta with its SPIR-V and module, for rebuilding a stored pipeline. A
    // meta the store refused is no gap: its slot is left refused (the next
    // translation fills it) and the metas after it are read.
    bool LoadCachedProgram(u64 hash, Shader::HwStage hw);
    vk::ShaderModule LoadDeferredModule(Program& program, u64 permutation);
    bool LoadStage(Serialization::Archive& meta, u64 stage_key, StageProgram& out,
                   Shader::RuntimeInfo& runtime);
    // Where LoadCachedProgram takes a meta before asking the store: the
    // bytes (empty when absent) or nothing to ask the store.
    // Makes a stage a warm-up read part of the programs (the command-
    // processor thread); false with the stage's reason set.
    bool MergeWarmStage(WarmStage& stage);
    using MetaSource = std::function<std::optional<std::vector<u8>>(u64 permutation_key)>;
    void SetMetaSource(MetaSource source) { meta_source = std::move(source); }

    // The stage the last GetProgram for sw on the command-processor thread
    // served from an existing permutation, when it can be served again.
    const ServedStage& Served(Shader::SwStage sw) const { return served[std::size_t(sw)]; }
    // Serves a stage again as GetProgram would for this runtime
    // information, these parameters and start bindings: points the Infos at
    // the draw and advances the bindings. False (bindings untouched) when
    // the program, its permutations, the runtime information, the bindings
    // or the words its specialization reads differ; the caller then takes
    // GetProgram.
    bool ServeAgain(const ServedStage& stage, const Shader::RuntimeInfo& runtime,
                    const ShaderParams& params, Shader::Backend::Bindings& bindings);

    // For the pipeline cache and tests.
    Program* FindProgram(u64 hash);
    std::size_t ProgramCount() const;
    std::shared_mutex& ProgramMutex() { return program_mutex; }

private:
    // Leaves slot index of the program (published: under program_mutex)
    // to the next translation.
    void MarkRefused(Program& program, u64 index, bool published);
    StageProgram WorkerProgram(PipelineSelection& selection, Shader::HwStage hw, Shader::SwStage sw,
                               const ShaderParams& params, const Shader::RuntimeInfo& runtime,
                               Shader::Backend::Bindings& bindings);
    StageProgram NewProgram(PipelineSelection& selection, Shader::HwStage hw, Shader::SwStage sw,
                            const ShaderParams& params, const Shader::RuntimeInfo& selected,
                            Shader::Backend::Bindings& bindings);
    // Queues permutation 0 of a program without one; the pending stage or
    // nothing.
    StageProgram QueueFirst(PipelineSelection& selection, Program& program, Shader::HwStage hw,
                            Shader::SwStage sw, const ShaderParams& params,
                            const Shader::RuntimeInfo& selected,
                            Shader::Backend::Bindings& bindings);
    StageProgram Pending(PipelineSelection& selection, Program& program, Shader::SwStage sw,
                         u64 index, u64 hash);
    StageProgram ExistingProgram(PipelineSelection& selection, Program& program, Shader::HwStage hw,
                                 Shader::SwStage sw, const ShaderParams& params,
                                 const Shader::RuntimeInfo& selected,
                                 Shader::Backend::Bindings& bindings, bool async_stage,
                                 bool async_compute);
    // The Info returned is the served permutation's own translation.
    StageProgram Serve(PipelineSelection& selection, Program& program, Shader::SwStage sw,
                       u64 found, const ShaderParams& params);
    // Points an Info at the stage's parameters and refreshes its flat
    // user data (with the particle fix).
    static void PointAt(Shader::Info& info, const ShaderParams& params);
    // Remembers a stage ExistingProgram serves from permutation found.
    void NoteServed(Program& program, Shader::SwStage sw, u64 found,
                    const Shader::RuntimeInfo& runtime, const Shader::Backend::Bindings& start);

    // FindProgram with the command-processor thread's last answers kept:
    // consecutive draws mostly ask for the same programs.
    Program* LookUp(u64 hash);

    // The last two programs found: a draw's stages alternate between them.
    struct LastLookup {
        struct Entry {
            u64 hash = 0;
            Program* program = nullptr;
        };
        std::array<Entry, 2> entries{};
        u32 next = 0;
    };

    std::vector<u8> ReadMeta(u64 permutation_key);
    void StoreMeta(const Shader::Info& info, const Shader::StageSpecialization& spec, u64 hash,
                   u64 index, u64 spirv_hash) const;

    vk::Device device;
    const Shader::Profile& profile;
    BackgroundShaders* background = nullptr;
    MetaSource meta_source;
    LastLookup last_lookup{};
    std::array<ServedStage, 6> served{};
    std::vector<u32> scratch_inputs;
    // Behind a pointer: its header is heavy and few includers need it.
    std::unique_ptr<Shader::Pools> pools;
    std::unordered_map<u64, std::unique_ptr<Program>> programs;
    mutable std::shared_mutex program_mutex;
};

} // namespace Vulkan
