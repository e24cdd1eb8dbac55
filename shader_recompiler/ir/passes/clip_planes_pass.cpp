/*
 * Adds clip tests to shader IR in two independent ways. For fragment shaders, one more input
 * vector is read just after the prologue, and the fragment is discarded when a component is
 * negative. For hardware vertex shaders, the code looks for the last write of each position
 * component and, after the last of them all, emits one dot product per enabled plane, stored as a
 * clip distance. The first transform changes the runtime info by counting the new input; the
 * second only reads it, but appends a buffer to the program's info.
 */
#include "shader_recompiler/ir/passes/clip_planes.h"

#include <algorithm>
#include <array>
#include <optional>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader {
namespace {

constexpr u32 ClipDistanceEmulationBit = 18;
constexpr u32 NumParams = 32;
constexpr u32 NumUserClipPlanes = 6;
constexpr u8 ClipDist0 = 15;
constexpr u8 ClipDist7 = 22;

IR::Attribute Param(u32 n) {
    return static_cast<IR::Attribute>(static_cast<u32>(IR::Attribute::Param0) + n);
}

} // namespace

void InjectClipDistanceAttributes(IR::Program& program, RuntimeInfo& runtime_info) {
    FragmentRuntimeInfo& fs = runtime_info.hw.fs_info;
    if (((fs.flags >> ClipDistanceEmulationBit) & 1) == 0 || program.info == nullptr ||
        program.info->sw_stage != SwStage::Fragment) {
        return;
    }
    ASSERT(!program.blocks.empty());
    IR::Block& first = *program.blocks.front();
    auto it = std::find_if(first.begin(), first.end(), [](const IR::Inst& inst) {
        return inst.GetOpcode() == IR::Opcode::Prologue;
    });
    ASSERT(it != first.end() && std::next(it) != first.end());
    // The clip distances follow the stage's own inputs.
    ASSERT_MSG(fs.num_inputs < NumParams, "No parameter slot left for clip distances");
    // Two past the prologue is still in range because of the assertion above; with a single
    // instruction after the prologue this is end(), and the reads are appended.
    IR::IREmitter ir{first, std::next(it, 2)};
    const IR::Attribute attr = Param(fs.num_inputs);
    for (u32 c = 0; c < 4; ++c) {
        const IR::F32 v = ir.GetAttribute(attr, c, 0);
        ir.Discard(ir.FPLessThan(v, ir.Imm32(0.0f), true));
    }
    // Counted only now because Param above needs the old value: with 3 inputs the distances take
    // Param3 and the count becomes 4. A second call with the same runtime info would take another
    // slot.
    ++fs.num_inputs;
}

} // namespace Shader

namespace Shader::Optimization {
namespace {

bool ExportsOwnClipDistances(const VertexHwRuntimeInfo& vs) {
    // Bounded by the array size as well, so a larger output count can't read past it.
    for (u32 row = 0; row < std::min<u32>(vs.num_outputs, vs.outputs.size()); ++row) {
        for (const u8 kind : vs.outputs[row]) {
            if (kind >= ClipDist0 && kind <= ClipDist7) {
                return true;
            }
        }
    }
    return false;
}

BufferResource ClipPlaneBinding() {
    BufferResource binding{};
    binding.sharp_source = SharpSource::PerDword;
    binding.used_types = static_cast<u32>(IR::Type::F32);
    binding.buffer_kind = BufferKind::ClipPlanes;
    return binding;
}

} // namespace

void LowerUserClipPlanes(IR::Program& program, const RuntimeInfo& runtime_info) {
    Info& info = *program.info;
    if (info.hw_stage != HwStage::vs) {
        return;
    }
    // Appended before the checks below, so a hardware vertex stage gets this buffer even when no
    // plane is lowered. The returned index is what the loads use.
    const u32 binding = info.buffers.push_back(ClipPlaneBinding());
    const VertexHwRuntimeInfo& vs = runtime_info.hw.vs_info;
    if (vs.clip_plane_mask == 0) {
        return;
    }
    if (ExportsOwnClipDistances(vs)) {
        LOG_WARNING("Render.Vulkan",
                    "Skipping user clip plane lowering: shader {:#x} exports its own clip "
                    "distances",
                    info.pgm_hash);
        return;
    }
    std::array<std::optional<IR::F32>, 4> position{};
    IR::Block* insert_block = nullptr;
    IR::Block::iterator insert_at{};
    for (IR::Block* block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            if (it->GetOpcode() != IR::Opcode::SetAttribute ||
                it->Arg(0).AttributeValue() != IR::Attribute::Position0) {
                continue;
            }
            const u32 component = it->Arg(2).U32();
            ASSERT(component < 4);
            // Later writes replace earlier ones, so the values and the insertion point end up at
            // the last writes in block list order.
            position[component] = IR::F32{it->Arg(1)};
            insert_block = block;
            insert_at = std::next(it);
        }
    }
    // The dot product needs x, y, z and w. Passing this test also means that insert_block is set.
    if (!std::all_of(position.begin(), position.end(), [](const auto& v) { return v; })) {
        return;
    }
    IR::IREmitter ir{*insert_block, insert_at};
    for (u32 j = 0; j < NumUserClipPlanes; ++j) {
        if (((vs.clip_plane_mask >> j) & 1) == 0) {
            continue;
        }
        // Planes keep their own slot whatever the mask: with mask 0b101, planes 0 and 2 are read
        // at offsets 0 and 8 and written to distances 0 and 2.
        const IR::Value plane = ir.LoadBufferF32(4, ir.Imm32(binding), ir.Imm32(4 * j), {});
        const auto p = [&](u32 i) { return IR::F32{ir.CompositeExtract(plane, i)}; };
        IR::F32 d{ir.FPMul(*position[0], p(0))};
        for (u32 i = 1; i < 4; ++i) {
            d = IR::F32{ir.FPFma(*position[i], p(i), d)};
        }
        ir.SetAttribute(IR::Attribute::ClipDistance, d, j);
    }
}

} // namespace Shader::Optimization
