// Prologue/epilogue, discard, barriers, geometry emission and undefined values.

#include <algorithm>
#include <bit>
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
namespace {

// Screen-space motion from the interpolated previous and current clip
// positions; z carries whether the previous position was captured, w the
// fragment depth. Positions behind the eye give no motion.
void EmitMotionVector(EmitContext& ctx) {
    const Id f32 = ctx.F32[1];
    const Id cur = ctx.OpLoad(ctx.F32[4], ctx.motion_cur_input);
    const Id prev = ctx.OpLoad(ctx.F32[4], ctx.motion_prev_input);
    const auto comp = [&](Id vector, u32 i) { return ctx.OpCompositeExtract(f32, vector, i); };
    const auto push_float = [&](u32 member) {
        const Id pointer_type = ctx.OpTypePointer(spv::StorageClass::PushConstant, f32);
        return ctx.OpLoad(f32,
                          ctx.OpAccessChain(pointer_type, ctx.push_data_block, U32C(ctx, member)));
    };
    const auto delta = [&](u32 axis, u32 scale_member) {
        const Id before = ctx.OpFDiv(f32, comp(prev, axis), comp(prev, 3));
        const Id now = ctx.OpFDiv(f32, comp(cur, axis), comp(cur, 3));
        return ctx.OpFMul(f32, ctx.OpFSub(f32, before, now), push_float(scale_member));
    };
    const Id epsilon = ctx.Constant(f32, std::bit_cast<float>(0x3727C5ACu));
    const Id valid =
        ctx.OpLogicalAnd(ctx.bool_id, ctx.OpFOrdGreaterThan(ctx.bool_id, comp(prev, 3), epsilon),
                         ctx.OpFOrdGreaterThan(ctx.bool_id, comp(cur, 3), epsilon));
    const auto or_zero = [&](Id value) {
        return ctx.OpSelect(f32, valid, value, ctx.f32_zero_value);
    };
    const Id depth =
        ctx.OpLoad(f32, ctx.OpAccessChain(ctx.input_f32, ctx.frag_coord, U32C(ctx, 2)));
    const std::array<Id, 4> parts{or_zero(delta(0, 2)), or_zero(delta(1, 3)),
                                  or_zero(comp(prev, 2)), depth};
    ctx.OpStore(ctx.motion_vector, ctx.OpCompositeConstruct(ctx.F32[4], parts));
}

} // namespace

void EmitEpilogue(EmitContext& ctx) {
    if (ctx.motion_vector.IsValid()) {
        EmitMotionVector(ctx);
    }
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
