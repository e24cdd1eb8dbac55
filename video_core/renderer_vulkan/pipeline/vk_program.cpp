/*
 * Keeps a program's permutation list and works out which permutations can share pipelines.
 * AddPermut and InsertPermut fill a slot, take a new version and then ask StagePipelinePermutation
 * for the earliest interchangeable slot, which it stores in the slot as a memo. The const overload
 * finds the same answer without writing, so it suits readers that may not change the program.
 * RefusedSlot finds a slot whose code has to be made again.
 */
#include "video_core/renderer_vulkan/pipeline/vk_program.h"

#include <atomic>

namespace Vulkan {

// Relaxed order is enough, since the counter only has to hand out distinct numbers. It starts at
// 1, so 0 is not handed out.
u64 Program::NewVersion() {
    static std::atomic<u64> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

void Program::AddPermut(vk::ShaderModule module, Shader::StageSpecialization&& spec,
                        u64 spirv_hash) {
    version = NewVersion();
    Module& slot = modules.emplace_back();
    slot.module = module;
    slot.spec = std::move(spec);
    slot.spirv_hash = spirv_hash;
    slot.present = true;
    StagePipelinePermutation(modules.size() - 1);
}

void Program::InsertPermut(vk::ShaderModule module, Shader::StageSpecialization&& spec, u64 index,
                           u64 spirv_hash) {
    version = NewVersion();
    if (modules.size() <= index) {
        // Growing may move the slots, so the reference below is taken only afterwards. With 2
        // slots and index 4 the list grows to 5, and slots 2 and 3 stay empty.
        modules.resize(index + 1);
    }
    Module& slot = modules[index];
    slot.module = module;
    slot.spec = std::move(spec);
    slot.spirv_hash = spirv_hash;
    slot.present = false;
    slot.pending = false;
    slot.refused = false;
    slot.compatible_permutation.reset();
    slot.info.reset();
    StagePipelinePermutation(index);
}

std::optional<u64> Program::RefusedSlot() const {
    for (u64 i = 0; i < modules.size(); ++i) {
        const Module& slot = modules[i];
        if (slot.refused && !slot.pending && !slot.module) {
            return i;
        }
    }
    return std::nullopt;
}

bool Program::CompatibleStagePermutation(u64 a, u64 b) const {
    if (a >= modules.size() || b >= modules.size()) {
        return false;
    }
    const Module& x = modules[a];
    const Module& y = modules[b];
    // A zero hash means unknown code, so two such slots must not count as equal.
    if (x.spirv_hash == 0 || x.spirv_hash != y.spirv_hash || x.spec.info == nullptr ||
        y.spec.info == nullptr) {
        return false;
    }
    const Shader::RuntimeInfo& rx = x.spec.runtime_info;
    const Shader::RuntimeInfo& ry = y.spec.runtime_info;
    return rx.hw_stage == ry.hw_stage && rx.sw_stage == ry.sw_stage &&
           rx.stage_word == ry.stage_word && rx.HasSameSwInfo(ry.sw) && rx.HasSameHwInfo(ry.hw) &&
           x.spec.start_bindings.unified == y.spec.start_bindings.unified &&
           x.spec.start_bindings.buffer == y.spec.start_bindings.buffer &&
           x.spec.fetch_shader_data == y.spec.fetch_shader_data &&
           x.spec.vs_attribs == y.spec.vs_attribs &&
           x.spec.buffers.size() == y.spec.buffers.size() &&
           x.spec.samplers.size() == y.spec.samplers.size() &&
           x.spec.fmasks.size() == y.spec.fmasks.size() && x.spec.images == y.spec.images;
}

// Needs a known slot with code and an Info; otherwise the slot stands alone.
u64 Program::FindPipelinePermutation(u64 index) const {
    const Module& slot = modules[index];
    // The memo is checked again because InsertPermut can overwrite the slot it names.
    if (slot.compatible_permutation &&
        CompatibleStagePermutation(index, *slot.compatible_permutation)) {
        return *slot.compatible_permutation;
    }
    // Scanning upwards gives the earliest match: with hashes A, B, A and equal interfaces, slot 2
    // answers 0.
    for (u64 i = 0; i < index; ++i) {
        if (CompatibleStagePermutation(index, i)) {
            return i;
        }
    }
    return index;
}

u64 Program::StagePipelinePermutation(u64 index) const {
    if (index >= modules.size() || modules[index].spirv_hash == 0 ||
        modules[index].spec.info == nullptr) {
        return index;
    }
    return FindPipelinePermutation(index);
}

u64 Program::StagePipelinePermutation(u64 index) {
    const u64 answer = std::as_const(*this).StagePipelinePermutation(index);
    if (index < modules.size() && modules[index].spirv_hash != 0 &&
        modules[index].spec.info != nullptr) {
        modules[index].compatible_permutation = answer;
    }
    return answer;
}

u64 Program::ComputePipelinePermutation(u64 index) {
    return info.sw_stage == Shader::SwStage::Compute ? StagePipelinePermutation(index) : index;
}

} // namespace Vulkan
