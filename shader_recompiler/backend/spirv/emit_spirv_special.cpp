// Prologue/epilogue, discard, barriers, geometry emission and undefined values.

#include <algorithm>
#include <array>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {
namespace {

Id U32C(EmitContext& ctx, u32 value) {
    return ctx.Constant(ctx.U32[1], value);
}

constexpr u32 ACQ_REL_WORKGROUP = 0x108;  // AcquireRelease | WorkgroupMemory
constexpr u32 ACQ_REL_ALL_MEMORY = 0xD48; // plus Uniform, AtomicCounter, Image

void MemoryBarrier(EmitContext& ctx, spv::Scope scope, u32 semantics) {
    ctx.OpMemoryBarrier(U32C(ctx, u32(scope)), U32C(ctx, semantics));
}

} // namespace

void EmitPrologue(EmitContext& ctx) {
    if (ctx.info.Reads(IR::Attribute::WorkgroupIndex)) {
        ctx.DefineWorkgroupIndex();
    }
    ctx.DefineBufferProperties();
    ctx.DefineAmdPerVertexAttribs();
}
void EmitEpilogue(EmitContext&) {
}

void EmitDiscard(EmitContext& ctx) {
    ctx.OpDemoteToHelperInvocation();
}
void EmitDiscardCond(EmitContext& ctx, Id condition) {
    const Id demote = ctx.OpLabel();
    const Id merge = ctx.OpLabel();
    ctx.OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(condition, demote, merge);
    ctx.AddLabel(demote);
    ctx.OpDemoteToHelperInvocation();
    ctx.OpBranch(merge);
    ctx.AddLabel(merge);
}
// The flag word says how many of the four arguments are printed.
void EmitDebugPrint(EmitContext& ctx, Inst* inst, Id fmt, Id a0, Id a1, Id a2, Id a3) {
    const std::array<Id, 4> args{a0, a1, a2, a3};
    const size_t count = std::min<size_t>(inst->RawFlags(), args.size());
    ctx.OpDebugPrintf(fmt, std::span<const Id>(args.data(), count));
}

void EmitBarrier(EmitContext& ctx) {
    const Id workgroup = U32C(ctx, u32(spv::Scope::Workgroup));
    if (ctx.l_stage == SwStage::TessellationControl) {
        ctx.OpControlBarrier(workgroup, U32C(ctx, u32(spv::Scope::Invocation)), ctx.u32_zero_value);
        return;
    }
    ctx.OpControlBarrier(workgroup, workgroup, U32C(ctx, ACQ_REL_WORKGROUP));
}
void EmitWorkgroupMemoryBarrier(EmitContext& ctx) {
    MemoryBarrier(ctx, spv::Scope::Workgroup, ACQ_REL_ALL_MEMORY);
}
void EmitDeviceMemoryBarrier(EmitContext& ctx) {
    MemoryBarrier(ctx, spv::Scope::Device, ACQ_REL_ALL_MEMORY);
}
void EmitSubgroupBarrier(EmitContext& ctx) {
    MemoryBarrier(ctx, spv::Scope::Subgroup, ACQ_REL_WORKGROUP);
}

void EmitEmitVertex(EmitContext& ctx) {
    ctx.OpEmitVertex();
}
void EmitEmitPrimitive(EmitContext& ctx) {
    ctx.OpEndPrimitive();
}

Id EmitUndefU1(EmitContext& ctx) {
    return ctx.OpUndef(ctx.bool_id);
}
Id EmitUndefU8(EmitContext&) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}
Id EmitUndefU16(EmitContext&) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}
Id EmitUndefU32(EmitContext& ctx) {
    return ctx.OpUndef(ctx.U32[1]);
}
Id EmitUndefU32x2(EmitContext& ctx) {
    return ctx.OpUndef(ctx.U32[2]);
}
Id EmitUndefU32x3(EmitContext& ctx) {
    return ctx.OpUndef(ctx.U32[3]);
}
Id EmitUndefU32x4(EmitContext& ctx) {
    return ctx.OpUndef(ctx.U32[4]);
}
Id EmitUndefF32(EmitContext& ctx) {
    return ctx.OpUndef(ctx.F32[1]);
}
Id EmitUndefU64(EmitContext& ctx) {
    return ctx.OpUndef(ctx.U64);
}
// Without a shader clock every read gives 1.
Id EmitMemtime(EmitContext& ctx) {
    if (!ctx.profile.support_subgroup_clock) {
        return ctx.u64_one_value;
    }
    return ctx.OpReadClockKHR(ctx.U64, U32C(ctx, u32(spv::Scope::Subgroup)));
}

} // namespace Shader::Backend::SPIRV
