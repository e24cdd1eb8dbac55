// Wave operations as SPIR-V subgroup operations.

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {
namespace {

Id SubgroupScope(EmitContext& ctx) {
    return ctx.Constant(ctx.U32[1], u32(spv::Scope::Subgroup));
}

Id LaneIndex(EmitContext& ctx) {
    ASSERT_MSG(ctx.subgroup_local_invocation_id.IsValid(),
               "Lane index read without the group-operation flag");
    return ctx.OpLoad(ctx.U32[1], ctx.subgroup_local_invocation_id);
}

// A 64-bit mask as the four-word ballot vector (lanes past 63 clear).
Id MaskVector(EmitContext& ctx, Id mask) {
    const Id words = ctx.OpBitcast(ctx.U32[2], mask);
    return ctx.OpCompositeConstruct(ctx.U32[4], ctx.OpCompositeExtract(ctx.U32[1], words, 0U),
                                    ctx.OpCompositeExtract(ctx.U32[1], words, 1U),
                                    ctx.u32_zero_value, ctx.u32_zero_value);
}

} // namespace

Id EmitLaneId(EmitContext& ctx) {
    return LaneIndex(ctx);
}
void EmitWarpId(EmitContext&) {
    UNREACHABLE();
}
Id EmitQuadBroadcast(EmitContext& ctx, Id value, Id index) {
    return ctx.OpGroupNonUniformQuadBroadcast(ctx.U32[1], SubgroupScope(ctx), value, index);
}
Id EmitShuffle(EmitContext& ctx, Id value, Id index) {
    return ctx.OpGroupNonUniformShuffle(ctx.U32[1], SubgroupScope(ctx), value, index);
}
Id EmitShuffleXor(EmitContext& ctx, Id value, Id mask) {
    return ctx.OpGroupNonUniformShuffleXor(ctx.U32[1], SubgroupScope(ctx), value, mask);
}
// The first lane whose EXEC bit is set; with every active lane's set (EXEC
// known to be whole) that is the first active lane. No lane's set reads lane
// 0, which the subgroup search leaves undefined.
Id EmitReadFirstLane(EmitContext& ctx, Inst* inst, Id value, Id exec) {
    const IR::Value exec_arg = inst->Arg(1);
    if (exec_arg.IsImmediate() && exec_arg.U1()) {
        return ctx.OpGroupNonUniformBroadcastFirst(ctx.U32[1], SubgroupScope(ctx), value);
    }
    const Id ballot = ctx.OpGroupNonUniformBallot(ctx.U32[4], SubgroupScope(ctx), exec);
    const Id first = ctx.OpGroupNonUniformBallotFindLSB(ctx.U32[1], SubgroupScope(ctx), ballot);
    const Id count = ctx.OpGroupNonUniformBallotBitCount(ctx.U32[1], SubgroupScope(ctx),
                                                         spv::GroupOperation::Reduce, ballot);
    const Id none = ctx.OpIEqual(ctx.bool_id, count, ctx.u32_zero_value);
    const Id lane = ctx.OpSelect(ctx.U32[1], none, ctx.u32_zero_value, first);
    return ctx.OpGroupNonUniformBroadcast(ctx.U32[1], SubgroupScope(ctx), value, lane);
}
Id EmitReadLane(EmitContext& ctx, Id value, Id lane) {
    return ctx.OpGroupNonUniformBroadcast(ctx.U32[1], SubgroupScope(ctx), value, lane);
}
// The lane named (modulo 64, a constant or an SGPR) takes the written value;
// the others keep theirs.
Id EmitWriteLane(EmitContext& ctx, Id value, Id write_value, Id lane) {
    const Id target = ctx.OpBitwiseAnd(ctx.U32[1], lane, ctx.Constant(ctx.U32[1], 63U));
    const Id is_lane = ctx.OpIEqual(ctx.bool_id, LaneIndex(ctx), target);
    return ctx.OpSelect(ctx.U32[1], is_lane, write_value, value);
}
Id EmitBallot(EmitContext& ctx, Id bit) {
    const Id ballot = ctx.OpGroupNonUniformBallot(ctx.U32[4], SubgroupScope(ctx), bit);
    const Id low = ctx.OpVectorShuffle(ctx.U32[2], ballot, ballot, 0U, 1U);
    return ctx.OpBitcast(ctx.U64, low);
}
// The lowest set bit of the 64-bit mask, -1 when none: a plain search, since
// the subgroup form ignores bits past the host subgroup's size.
Id EmitBallotFindLsb(EmitContext& ctx, Id mask) {
    const Id words = ctx.OpBitcast(ctx.U32[2], mask);
    const Id low = ctx.OpCompositeExtract(ctx.U32[1], words, 0U);
    const Id high = ctx.OpCompositeExtract(ctx.U32[1], words, 1U);
    const Id low_bit = ctx.OpFindILsb(ctx.U32[1], low);
    const Id high_bit = ctx.OpFindILsb(ctx.U32[1], high);
    const Id in_high = ctx.OpBitwiseOr(ctx.U32[1], high_bit, ctx.Constant(ctx.U32[1], 32U));
    const Id from_high = ctx.OpSelect(
        ctx.U32[1], ctx.OpIEqual(ctx.bool_id, high, ctx.u32_zero_value), high_bit, in_high);
    return ctx.OpSelect(ctx.U32[1], ctx.OpIEqual(ctx.bool_id, low, ctx.u32_zero_value), from_high,
                        low_bit);
}
Id EmitInverseBallot(EmitContext& ctx, Id mask) {
    return ctx.OpGroupNonUniformInverseBallot(ctx.bool_id, SubgroupScope(ctx),
                                              MaskVector(ctx, mask));
}
void EmitDataAppend(EmitContext&) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}
void EmitDataConsume(EmitContext&) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}
// Votes need a capability of their own that no information flag stands for.
Id EmitGroupAny(EmitContext& ctx, Id bit) {
    ctx.AddCapability(spv::Capability::GroupNonUniformVote);
    return ctx.OpGroupNonUniformAny(ctx.bool_id, SubgroupScope(ctx), bit);
}

} // namespace Shader::Backend::SPIRV
