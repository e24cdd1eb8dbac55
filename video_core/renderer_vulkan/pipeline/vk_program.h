#pragma once
// One guest shader's record in the pipeline cache: the persistent copy of
// its information and its permutations, each a module with the
// specialization it was compiled for and the hash of its SPIR-V. Permutations
// whose SPIR-V and pipeline interface agree are interchangeable for pipeline
// building: the pipeline permutation names the earliest of them, so their
// pipeline keys coincide. No lock of its own: the pipeline cache's programs
// lock serialises access.

#include <list>
#include <memory>
#include <optional>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/specialization.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

// A compilation queued in the background; defined by the compile queue.
struct BackgroundCompile;

struct Program {
    struct Module {
        vk::ShaderModule module{};
        Shader::StageSpecialization spec{};
        u64 spirv_hash = 0; // 0 while no code is known
        bool present = false;
        bool pending = false;
        // Its stored code could not be used: the next translation of the
        // program fills this slot again rather than growing the list (and
        // the store with it).
        bool refused = false;
        std::optional<u64> compatible_permutation{};
        // This permutation's own translation when it is not the program's
        // Info (later permutations may translate differently).
        std::shared_ptr<Shader::Info> info;
    };

    Shader::Info info;
    boost::container::small_vector<Module, 8> modules;
    u64 last_permutation = 0;
    std::unique_ptr<Shader::Info> published_info;
    std::shared_ptr<BackgroundCompile> first_compile;
    std::vector<std::shared_ptr<BackgroundCompile>> compiles;
    bool capture_failed = false;
    // Made by a warm-up with only the permutations of the pipelines it
    // rebuilt; the other stored ones are read at the first lookup miss.
    bool partial = false;
    std::list<Shader::StageSpecialization> deferred_specs;
    // Taken afresh from one process-wide sequence whenever the permutation
    // list changes, so no two states of any programs share one: what a
    // program served is remembered against it.
    u64 version = NewVersion();

    explicit Program(const Shader::Info& info_) : info{info_} {}

    static u64 NewVersion();

    // Appends a present slot and memoises its pipeline permutation.
    void AddPermut(vk::ShaderModule module, Shader::StageSpecialization&& spec, u64 spirv_hash);
    // Grows the list to index + 1 slots (new ones empty), overwrites slot
    // index with both flags clear, and memoises its pipeline permutation.
    void InsertPermut(vk::ShaderModule module, Shader::StageSpecialization&& spec, u64 index,
                      u64 spirv_hash);
    // The smallest permutation interchangeable with index for pipeline use;
    // index itself when there is none or the question does not apply.
    u64 StagePipelinePermutation(u64 index);
    u64 StagePipelinePermutation(u64 index) const;
    // StagePipelinePermutation for a compute program; index for any other.
    u64 ComputePipelinePermutation(u64 index);
    bool CompatibleStagePermutation(u64 a, u64 b) const;
    // The first refused slot that nothing fills yet.
    std::optional<u64> RefusedSlot() const;

private:
    u64 FindPipelinePermutation(u64 index) const;
};

} // namespace Vulkan
