// Prologue/epilogue, discard, barriers, geometry emission and undefined values.

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {
namespace {

Id U32C(EmitContext& ctx, u32 value) {
    return ctx.Constant(ctx.U32[1], value);
}

void ControlBarrier(EmitContext& ctx, spv::Scope memory_scope, spv::MemorySemanticsMask memory) {
    const u32 semantics = u32(spv::MemorySemanticsMask::AcquireRelease) | u32(memory);
    ctx.OpControlBarrier(U32C(ctx, u32(spv::Scope::Workgroup)), U32C(ctx, u32(memory_scope)),
                         U32C(ctx, semantics));
}

void MemoryBarrier(EmitContext& ctx, spv::Scope scope, u32 memory) {
    const u32 semantics = u32(spv::MemorySemanticsMask::AcquireRelease) | memory;
    ctx.OpMemoryBarrier(U32C(ctx, u32(scope)), U32C(ctx, semantics));
}

} // namespace

void EmitPrologue(EmitContext& ctx) {
    if (ctx.l_stage == SwStage::Compute) {
        ctx.DefineWorkgroupIndex();
    }
    ctx.DefineBufferProperties();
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
void EmitDebugPrint(EmitContext& ctx, Inst*, Id fmt, Id a0, Id a1, Id a2, Id a3) {
    ctx.OpDebugPrintf(fmt, a0, a1, a2, a3);
}

void EmitBarrier(EmitContext& ctx) {
    ControlBarrier(ctx, spv::Scope::Workgroup, spv::MemorySemanticsMask::WorkgroupMemory);
}
void EmitWorkgroupMemoryBarrier(EmitContext& ctx) {
    MemoryBarrier(ctx, spv::Scope::Workgroup, u32(spv::MemorySemanticsMask::WorkgroupMemory));
}
void EmitDeviceMemoryBarrier(EmitContext& ctx) {
    MemoryBarrier(ctx, spv::Scope::Device,
                  u32(spv::MemorySemanticsMask::UniformMemory) |
                      u32(spv::MemorySemanticsMask::ImageMemory));
}
void EmitSubgroupBarrier(EmitContext& ctx) {
    ctx.OpControlBarrier(U32C(ctx, u32(spv::Scope::Subgroup)), U32C(ctx, u32(spv::Scope::Subgroup)),
                         ctx.u32_zero_value);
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
Id EmitUndefU8(EmitContext& ctx) {
    return ctx.OpUndef(ctx.U8);
}
Id EmitUndefU16(EmitContext& ctx) {
    return ctx.OpUndef(ctx.U16);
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
Id EmitMemtime(EmitContext& ctx) {
    ASSERT_MSG(ctx.profile.support_subgroup_clock, "Memtime without a shader clock");
    return ctx.OpReadClockKHR(ctx.U64, U32C(ctx, u32(spv::Scope::Subgroup)));
}

} // namespace Shader::Backend::SPIRV
