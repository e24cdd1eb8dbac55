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

// Runs the definitions that later instructions build on. The workgroup index is set up only for
// programs that read it.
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
    // Divides both positions by their w, takes previous minus current and scales the result. With
    // prev x = 1, w = 2 and cur x = 0.5, w = 2 the difference is 0.5 - 0.25 = 0.25, so the vector
    // points back to where the surface was.
    const auto delta = [&](u32 axis, u32 scale_member) {
        const Id before = ctx.OpFDiv(f32, comp(prev, axis), comp(prev, 3));
        const Id now = ctx.OpFDiv(f32, comp(cur, axis), comp(cur, 3));
        return ctx.OpFMul(f32, ctx.OpFSub(f32, before, now), push_float(scale_member));
    };
    // The bit pattern of 1e-5. Both w values must exceed it; the ordered comparison also rejects
    // NaN. The divisions in delta are executed regardless, and or_zero then drops their result.
    const Id epsilon = ctx.Constant(f32, std::bit_cast<float>(0x3727C5ACu));
    const Id valid =
        ctx.OpLogicalAnd(ctx.bool_id, ctx.OpFOrdGreaterThan(ctx.bool_id, comp(prev, 3), epsilon),
                         ctx.OpFOrdGreaterThan(ctx.bool_id, comp(cur, 3), epsilon));
    const auto or_zero = [&](Id value) {
        return ctx.OpSelect(f32, valid, value, ctx.f32_zero_value);
    };
    const Id depth =
        ctx.OpLoad(f32, ctx.OpAccessChain(ctx.input_f32, ctx.frag_coord, U32C(ctx, 2)));
    // Component 2 of prev is not a depth: EmitMotionCapture replaced it with a 0 or 1 flag, which
    // arrives here interpolated. The fragment depth is written even when the motion is zeroed.
    const std::array<Id, 4> parts{or_zero(delta(0, 2)), or_zero(delta(1, 3)),
                                  or_zero(comp(prev, 2)), depth};
    ctx.OpStore(ctx.motion_vector, ctx.OpCompositeConstruct(ctx.F32[4], parts));
}

// One of the two motion addresses, the last members of the push block.
Id PushU64(EmitContext& ctx, u32 member) {
    const Id pointer_type = ctx.OpTypePointer(spv::StorageClass::PushConstant, ctx.U64);
    return ctx.OpLoad(ctx.U64,
                      ctx.OpAccessChain(pointer_type, ctx.push_data_block, U32C(ctx, member)));
}

Id PhysicalPointer(EmitContext& ctx, Id type, Id address) {
    return ctx.OpConvertUToPtr(ctx.OpTypePointer(spv::StorageClass::PhysicalStorageBuffer, type),
                               address);
}

// The product is formed in 32 bits before widening, so index must stay below 2^28.
Id At16(EmitContext& ctx, Id base, Id index) {
    return ctx.OpIAdd(ctx.U64, base,
                      ctx.OpUConvert(ctx.U64, ctx.OpIMul(ctx.U32[1], index, U32C(ctx, 16))));
}

// The vertex's clip position goes to this draw's slot of the capture buffer
// and the previous frame's one, when captured, comes back; vertices outside
// the draw's record neither write nor read.
void EmitMotionCapture(EmitContext& ctx) {
    const Id uint = ctx.U32[1];
    const Id pos = ctx.OpLoad(ctx.F32[4], ctx.output_position);
    const Id push_u32 = ctx.OpTypePointer(spv::StorageClass::PushConstant, uint);
    // Push block layout around scene_size_member: the record index sits one member before it, the
    // two 64-bit addresses one and two members after it.
    const Id record_index =
        ctx.OpLoad(uint, ctx.OpAccessChain(push_u32, ctx.push_data_block,
                                           U32C(ctx, ctx.scene_size_member - 1)));
    const Id params = PushU64(ctx, ctx.scene_size_member + 1);
    const Id positions = PushU64(ctx, ctx.scene_size_member + 2);
    const std::array<u32, 1> align16{16};
    // A record is 32 bytes, read as two four-word halves: the second half of record 3 starts at 3
    // * 32 + 16 = 112. The aligned load needs params to be a multiple of 16.
    const auto record = [&](u32 offset) {
        const Id address = ctx.OpIAdd(
            ctx.U64, params,
            ctx.OpUConvert(ctx.U64, ctx.OpIAdd(uint, ctx.OpIMul(uint, record_index, U32C(ctx, 32)),
                                               U32C(ctx, offset))));
        return ctx.OpLoad(ctx.U32[4], PhysicalPointer(ctx, ctx.U32[4], address),
                          spv::MemoryAccessMask::Aligned, align16);
    };
    // As used below, r0 holds the write base, read base, vertex count and flags; r1 holds the
    // first vertex, first instance and instance count.
    const Id r0 = record(0);
    const Id r1 = record(16);
    const auto field = [&](Id vector, u32 i) { return ctx.OpCompositeExtract(uint, vector, i); };
    // An index below the record's first one wraps to a huge unsigned value and so fails the range
    // test: 5 - 8 gives 0xFFFFFFFD. One comparison thus covers both ends.
    const Id vi = ctx.OpISub(uint, ctx.OpLoad(uint, ctx.vertex_index), field(r1, 0));
    const Id ii = ctx.OpISub(uint, ctx.OpLoad(uint, ctx.instance_index), field(r1, 1));
    const Id in_range =
        ctx.OpLogicalAnd(ctx.bool_id, ctx.OpULessThan(ctx.bool_id, vi, field(r0, 2)),
                         ctx.OpULessThan(ctx.bool_id, ii, field(r1, 2)));
    // Instances follow one another: with 100 vertices, vertex 7 of instance 2 takes slot 207.
    const Id slot = ctx.OpIAdd(uint, vi, ctx.OpIMul(uint, ii, field(r0, 2)));
    const auto flag = [&](u32 bit) {
        const Id set = ctx.OpINotEqual(
            ctx.bool_id, ctx.OpBitwiseAnd(uint, field(r0, 3), U32C(ctx, bit)), ctx.u32_zero_value);
        return ctx.OpLogicalAnd(ctx.bool_id, in_range, set);
    };
    const Id write = flag(1);
    const Id read = flag(2);

    const Id write_label = ctx.OpLabel();
    const Id after_write = ctx.OpLabel();
    ctx.OpSelectionMerge(after_write, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(write, write_label, after_write);
    ctx.AddLabel(write_label);
    const Id target = At16(ctx, positions, ctx.OpIAdd(uint, field(r0, 0), slot));
    const Id device = U32C(ctx, u32(spv::Scope::Device));
    // A vertex may be shaded more than once, and atomic exchanges keep overlapping writes to a
    // word from being a data race. The old values are ignored. The four words are exchanged one by
    // one, not as a unit.
    for (u32 c = 0; c < 4; ++c) {
        const Id address = ctx.OpIAdd(ctx.U64, target, ctx.Constant(ctx.U64, u64{c} * 4));
        ctx.OpAtomicExchange(uint, PhysicalPointer(ctx, uint, address), device, ctx.u32_zero_value,
                             ctx.OpBitcast(uint, ctx.OpCompositeExtract(ctx.F32[1], pos, c)));
    }
    ctx.OpBranch(after_write);
    ctx.AddLabel(after_write);

    const Id read_label = ctx.OpLabel();
    const Id after_read = ctx.OpLabel();
    // The phi below needs the block that branches past the read, so this label must be taken
    // before read_label opens a new block.
    const Id before_read = ctx.last_label;
    ctx.OpSelectionMerge(after_read, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(read, read_label, after_read);
    ctx.AddLabel(read_label);
    const Id source = At16(ctx, positions, ctx.OpIAdd(uint, field(r0, 1), slot));
    const Id loaded = ctx.OpLoad(ctx.F32[4], PhysicalPointer(ctx, ctx.F32[4], source),
                                 spv::MemoryAccessMask::Aligned, align16);
    ctx.OpBranch(after_read);
    ctx.AddLabel(after_read);
    // Without a read, the current position stands in for the previous one, which makes the
    // computed motion zero.
    const std::array<Id, 4> operands{loaded, read_label, pos, before_read};
    Id prev = ctx.OpPhi(ctx.F32[4], operands);
    // Overwrites the previous z with the captured flag that EmitMotionVector passes on; x, y and w
    // are kept for its divisions.
    prev = ctx.OpCompositeInsert(
        ctx.F32[4], ctx.OpSelect(ctx.F32[1], read, ctx.f32_one_value, ctx.f32_zero_value), prev, 2);
    ctx.OpStore(ctx.motion_cur, pos);
    ctx.OpStore(ctx.motion_prev, prev);
}

} // namespace

// The guest's clip depth runs from -w to w, the host's from 0 to w.
void ConvertDepthMode(EmitContext& ctx) {
    const Id f32 = ctx.F32[1];
    const Id pos = ctx.OpLoad(ctx.F32[4], ctx.output_position);
    const Id z = ctx.OpCompositeExtract(f32, pos, 2U);
    const Id w = ctx.OpCompositeExtract(f32, pos, 3U);
    // Computes (z + w) / 2. For w = 2, z = -2 becomes 0, z = 0 becomes 1 and z = 2 stays 2.
    const Id depth = ctx.OpFMul(f32, ctx.OpFAdd(f32, z, w), ctx.Constant(f32, 0.5f));
    ctx.OpStore(ctx.output_position, ctx.OpCompositeInsert(ctx.F32[4], depth, pos, 2U));
}

// Positions in window coordinates (clipping off, rectangle lists) back to
// clip space through the one viewport's offset and scale in the push block.
void ConvertPositionToClipSpace(EmitContext& ctx) {
    const Id f32 = ctx.F32[1];
    const Id pos = ctx.OpLoad(ctx.F32[4], ctx.output_position);
    const auto push_float = [&](u32 member) {
        const Id pointer_type = ctx.OpTypePointer(spv::StorageClass::PushConstant, f32);
        return ctx.OpLoad(f32,
                          ctx.OpAccessChain(pointer_type, ctx.push_data_block, U32C(ctx, member)));
    };
    // Half the viewport limit, held at 8192 for larger devices: 8192 gives 4096, 32768 gives 8192.
    const auto half = [](u32 limit) { return limit > 16383 ? 8192.0f : float(limit) / 2.0f; };
    // Applies scale and offset to reach window space, then maps 0 to twice the half extent onto -1
    // to 1. With scale 1, offset 0 and a half extent of 8192, a coordinate of 4096 becomes -0.5. z
    // and w pass through unchanged.
    const auto axis = [&](u32 component, u32 offset_member, u32 scale_member, u32 limit) {
        const Id window = ctx.OpFAdd(
            f32,
            ctx.OpFMul(f32, ctx.OpCompositeExtract(f32, pos, component), push_float(scale_member)),
            push_float(offset_member));
        return ctx.OpFSub(f32, ctx.OpFDiv(f32, window, ctx.Constant(f32, half(limit))),
                          ctx.Constant(f32, 1.0f));
    };
    const Id x = axis(0, 0, 2, ctx.profile.max_viewport_width);
    const Id y = axis(1, 1, 3, ctx.profile.max_viewport_height);
    const Id converted =
        ctx.OpCompositeInsert(ctx.F32[4], y, ctx.OpCompositeInsert(ctx.F32[4], x, pos, 0U), 1U);
    ctx.OpStore(ctx.output_position, converted);
}

void EmitEpilogue(EmitContext& ctx) {
    // Capture has to come before the conversions below, since they overwrite output_position and
    // the recorded position is the unconverted one. Both motion steps are switched on by the
    // validity of their variables.
    if (ctx.motion_cur.IsValid()) {
        EmitMotionCapture(ctx);
    }
    if (ctx.motion_vector.IsValid()) {
        EmitMotionVector(ctx);
    }
    if (ctx.runtime_info.hw_stage != HwStage::vs) {
        return;
    }
    const VertexHwRuntimeInfo& vs = ctx.runtime_info.hw.vs_info;
    // The two conversions are independent of each other: this one changes z, the next one x and y.
    if (vs.emulate_depth_negative_one_to_one()) {
        ConvertDepthMode(ctx);
    }
    if (vs.clip_disable()) {
        // The push block carries one viewport's offset and scale.
        ASSERT_MSG(!ctx.output_viewport_index.IsValid(),
                   "Multi-viewport with shader clip space conversion not yet implemented.");
        ConvertPositionToClipSpace(ctx);
    }
}

// Demotion leaves the invocation running as a helper, so derivatives in neighbouring pixels still
// work. It does not end the block either, so code may follow directly.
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
    // Demotion is no block terminator, so the branch to the merge block is still required.
    ctx.OpBranch(merge);
    ctx.AddLabel(merge);
}
// The flag word says how many of the four arguments are printed.
void EmitDebugPrint(EmitContext& ctx, Inst* inst, Id fmt, Id a0, Id a1, Id a2, Id a3) {
    const std::array<Id, 4> args{a0, a1, a2, a3};
    // Clamped to the four arguments there are: a flag word of 2 prints a0 and a1, one of 9 prints
    // all four.
    const size_t count = std::min<size_t>(inst->RawFlags(), args.size());
    ctx.OpDebugPrintf(fmt, std::span<const Id>(args.data(), count));
}

void EmitBarrier(EmitContext& ctx) {
    const Id workgroup = U32C(ctx, u32(spv::Scope::Workgroup));
    // Tessellation control gets a pure execution barrier with no memory semantics; other stages
    // also order workgroup memory.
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
// Like the two barriers above, this orders memory accesses but does not make invocations wait for
// one another. It covers workgroup memory alone.
void EmitSubgroupBarrier(EmitContext& ctx) {
    MemoryBarrier(ctx, spv::Scope::Subgroup, ACQ_REL_WORKGROUP);
}

void EmitEmitVertex(EmitContext& ctx) {
    ctx.OpEmitVertex();
}
void EmitEmitPrimitive(EmitContext& ctx) {
    ctx.OpEndPrimitive();
}

// Each use of an OpUndef result may see a different value, so nothing may rely on two uses
// agreeing.
Id EmitUndefU1(EmitContext& ctx) {
    return ctx.OpUndef(ctx.bool_id);
}
// Undefined values of 8 and 16 bits have no emission here and must not reach this backend.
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
    // The difference between two reads is then 0.
    if (!ctx.profile.support_subgroup_clock) {
        return ctx.u64_one_value;
    }
    return ctx.OpReadClockKHR(ctx.U64, U32C(ctx, u32(spv::Scope::Subgroup)));
}

} // namespace Shader::Backend::SPIRV
