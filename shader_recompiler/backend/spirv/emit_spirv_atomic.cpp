// Shared memory, shared and buffer atomics. Atomics are relaxed at device
// scope; barriers are separate instructions.

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {
namespace {

// Device scope makes an atomic indivisible against invocations on the whole device, not just those
// of one workgroup. Every atomic in this file takes its scope from here, shared memory included.
Id Scope(EmitContext& ctx) {
    return ctx.Constant(ctx.U32[1], u32(spv::Scope::Device));
}
// Zero sets no ordering and no storage-class bits. Compare-exchanges pass it twice, for the equal
// and the unequal outcome.
Id Semantics(EmitContext& ctx) {
    return ctx.u32_zero_value;
}

// Turns a byte offset into an element index by shifting out log2 of the element size. With shift
// 2, offset 12 gives element 3, and so do 13 to 15, because the low bits are dropped. The shift
// must fit the view's element size; nothing here checks one against the other.
Id SharedPointer(EmitContext& ctx, const EmitContext::SharedView& view, Id offset, u32 shift) {
    ASSERT_MSG(view.var.IsValid(), "Shared memory access without a declared view");
    const Id index = ctx.OpShiftRightLogical(ctx.U32[1], offset, ctx.Constant(ctx.U32[1], shift));
    // Aliased views have one more level, member 0 of a wrapping struct. Without the extra zero the
    // element index would be taken as a member index.
    if (ctx.shared_aliased) {
        return ctx.OpAccessChain(view.element_pointer, view.var, ctx.u32_zero_value, index);
    }
    return ctx.OpAccessChain(view.element_pointer, view.var, index);
}

Id Shared32(EmitContext& ctx, Id offset) {
    return SharedPointer(ctx, ctx.shared_u32, offset, 2);
}
Id Shared64(EmitContext& ctx, Id offset) {
    return SharedPointer(ctx, ctx.shared_u64, offset, 3);
}

EmitContext::BufferDefinition& Buffer(EmitContext& ctx, u32 handle) {
    ASSERT_MSG(handle < ctx.buffers.size(), "Buffer index {} outside the shader's {} buffers",
               handle, ctx.buffers.size());
    return ctx.buffers[handle];
}

// Address and offset both count elements of the view, not bytes, and the offset is added only when
// the buffer has one: address 5 with offset 2 points at element 7. The zero selects the array
// inside the block.
Id BufferPointer(EmitContext& ctx, const EmitContext::View& view, Id offset, Id address) {
    ASSERT_MSG(view.var.IsValid(), "Buffer access without a declared view");
    const Id index = offset.IsValid() ? ctx.OpIAdd(ctx.U32[1], address, offset) : address;
    return ctx.OpAccessChain(view.pointer_type, view.var, ctx.u32_zero_value, index);
}

// View and offset must be of the same unit, here dwords; a mixed pair would point at another
// element without any error.
Id Buffer32(EmitContext& ctx, u32 handle, Id address) {
    auto& buffer = Buffer(ctx, handle);
    return BufferPointer(ctx, buffer.u32_view, buffer.offset_dwords, address);
}
Id Buffer64(EmitContext& ctx, u32 handle, Id address) {
    auto& buffer = Buffer(ctx, handle);
    return BufferPointer(ctx, buffer.u64_view, buffer.offset_qwords, address);
}

using AtomicOp = Id (Sirit::Module::*)(Id, Id, Id, Id, Id);

// Emits one read-modify-write and returns the value held before it. The opcode arrives as a
// pointer to a Sirit member, so this serves the operations that share the operand order;
// compare-exchange takes more operands and is emitted by its callers.
Id Atomic(EmitContext& ctx, AtomicOp op, Id type, Id pointer, Id value) {
    return (ctx.*op)(type, pointer, Scope(ctx), Semantics(ctx), value);
}

// Float min/max from integer atomics: non-negative floats order like signed
// integers; for negative ones the order of the unsigned bits is reversed.
Id FloatMinMaxFallback(EmitContext& ctx, Id u32_pointer, Id value, bool is_max) {
    // The sign tested is that of the new value, not of memory, which suffices because each integer
    // operation is also right when the signs differ. Max with -1.0 (0xBF800000) uses an unsigned
    // min: against -2.0 (0xC0000000) it stores -1.0, and against 1.0 (0x3F800000) it keeps 1.0.
    const Id bits = ctx.OpBitcast(ctx.U32[1], value);
    const Id sign =
        ctx.OpBitFieldUExtract(ctx.U32[1], bits, ctx.Constant(ctx.U32[1], 31U), ctx.u32_one_value);
    const Id negative = ctx.OpINotEqual(ctx.bool_id, sign, ctx.u32_zero_value);
    const Id then_label = ctx.OpLabel();
    const Id else_label = ctx.OpLabel();
    const Id merge_label = ctx.OpLabel();
    // Real branches are needed: a select between two results would execute both atomics and change
    // memory twice.
    ctx.OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(negative, then_label, else_label);
    ctx.AddLabel(then_label);
    const Id neg_old =
        Atomic(ctx, is_max ? &Sirit::Module::OpAtomicUMin : &Sirit::Module::OpAtomicUMax,
               ctx.U32[1], u32_pointer, bits);
    const Id neg_result = EmitBitCastF32U32(ctx, neg_old);
    ctx.OpBranch(merge_label);
    ctx.AddLabel(else_label);
    const Id pos_old =
        Atomic(ctx, is_max ? &Sirit::Module::OpAtomicSMax : &Sirit::Module::OpAtomicSMin,
               ctx.U32[1], u32_pointer, bits);
    const Id pos_result = EmitBitCastF32U32(ctx, pos_old);
    ctx.OpBranch(merge_label);
    ctx.AddLabel(merge_label);
    // Yields the old memory value as a float. The phi names then_label and else_label as
    // predecessors, which holds only while neither arm opens a block of its own.
    return ctx.OpPhi(ctx.F32[1], neg_result, then_label, pos_result, else_label);
}

// The native path needs the f32 view declared, the fallback the u32 view. Both use the dword
// offset, so an address names the same four bytes either way.
Id BufferFloatMinMax(EmitContext& ctx, u32 handle, Id address, Id value, bool is_max) {
    auto& buffer = Buffer(ctx, handle);
    if (ctx.profile.support_buffer_fp32_atomic_min_max) {
        const Id pointer = BufferPointer(ctx, buffer.f32_view, buffer.offset_dwords, address);
        return Atomic(ctx, is_max ? &Sirit::Module::OpAtomicFMax : &Sirit::Module::OpAtomicFMin,
                      ctx.F32[1], pointer, value);
    }
    return FloatMinMaxFallback(ctx, Buffer32(ctx, handle, address), value, is_max);
}

// Texel pointer for image atomics; 1D views are declared as 2D.
Id TexelPointer(EmitContext& ctx, u32 handle, Id coords, bool is_float) {
    const u32 index = handle & 0xFFFF;
    ASSERT_MSG(index < ctx.images.size(), "Image index {} outside the shader's {} images", index,
               ctx.images.size());
    const auto& image = ctx.images[index];
    Id coordinates = coords;
    // A 1D coordinate x becomes (x, 0), and (x, layer) becomes (x, 0, layer). The layer has to
    // move to the third component, or it would be read as y.
    if (image.view_type == AmdGpu::ImageType::Color1D) {
        coordinates = ctx.OpCompositeConstruct(ctx.U32[2], coords, ctx.u32_zero_value);
    } else if (image.view_type == AmdGpu::ImageType::Color1DArray) {
        const Id x = ctx.OpCompositeExtract(ctx.U32[1], coords, 0U);
        const Id layer = ctx.OpCompositeExtract(ctx.U32[1], coords, 1U);
        coordinates = ctx.OpCompositeConstruct(ctx.U32[3], x, ctx.u32_zero_value, layer);
    }
    ASSERT_MSG(ctx.image_u32_pointer.IsValid(), "Image {} used by atomics without the flag", index);
    return ctx.OpImageTexelPointer(is_float ? ctx.image_f32_pointer : ctx.image_u32_pointer,
                                   image.var, coordinates, ctx.u32_zero_value);
}

// GCN's wrapping increment and decrement, unsigned against data: inc
// stores old >= data ? 0 : old + 1, dec old == 0 || old > data ? data :
// old - 1. SPIR-V has neither, so a compare-exchange loop stores the update
// of the value it last saw until no other invocation came between.
Id WrapUpdate(EmitContext& ctx, Id type, Id old, Id data, bool is_inc) {
    const bool wide = type == ctx.U64;
    const Id zero = wide ? ctx.Constant(type, u64{0}) : ctx.u32_zero_value;
    const Id one = wide ? ctx.Constant(type, u64{1}) : ctx.u32_one_value;
    // With data 3, old 2 gives 3 and old 3 gives 0. The sum is computed in either case, but it
    // overflows only for the largest old value, and then old >= data holds and zero is picked.
    if (is_inc) {
        const Id wraps = ctx.OpUGreaterThanEqual(ctx.bool_id, old, data);
        return ctx.OpSelect(type, wraps, zero, ctx.OpIAdd(type, old, one));
    }
    // With data 3, old 2 gives 1, while 0 and 5 both give 3. For old 0 the subtraction wraps, and
    // the select discards its result.
    const Id wraps = ctx.OpLogicalOr(ctx.bool_id, ctx.OpIEqual(ctx.bool_id, old, zero),
                                     ctx.OpUGreaterThan(ctx.bool_id, old, data));
    return ctx.OpSelect(type, wraps, data, ctx.OpISub(type, old, one));
}

// Returns the value in memory just before the successful exchange, as the single-instruction
// atomics do. The type must be that of both data and the pointed-to element.
Id WrappingAtomic(EmitContext& ctx, Id type, Id pointer, Id data, bool is_inc) {
    // This variable carries the last seen value from pass to pass, in place of a phi in the
    // header. The load is only a first guess; if it is stale, the exchange fails and the loop
    // repeats.
    const Id seen = ctx.AddLocalVariable(ctx.OpTypePointer(spv::StorageClass::Function, type));
    ctx.OpStore(seen, ctx.OpAtomicLoad(type, pointer, Scope(ctx), Semantics(ctx)));
    const Id header = ctx.OpLabel();
    const Id body = ctx.OpLabel();
    const Id next = ctx.OpLabel();
    const Id merge = ctx.OpLabel();
    ctx.OpBranch(header);
    ctx.AddLabel(header);
    ctx.OpLoopMerge(merge, next, spv::LoopControlMask::MaskNone);
    ctx.OpBranch(body);
    ctx.AddLabel(body);
    const Id expected = ctx.OpLoad(type, seen);
    const Id desired = WrapUpdate(ctx, type, expected, data, is_inc);
    // Stores desired only if memory still equals expected, and returns what it found in either
    // case. If expected is 4 and another invocation has made it 5, observed is 5, nothing is
    // written, and the next pass updates from 5.
    const Id observed = ctx.OpAtomicCompareExchange(type, pointer, Scope(ctx), Semantics(ctx),
                                                    Semantics(ctx), desired, expected);
    // A failed pass depends on this store: without it each retry would compare against the same
    // outdated value.
    ctx.OpStore(seen, observed);
    ctx.OpBranchConditional(ctx.OpIEqual(ctx.bool_id, observed, expected), merge, next);
    ctx.AddLabel(next);
    ctx.OpBranch(header);
    ctx.AddLabel(merge);
    return observed;
}

Id ImageFloatMinMax(EmitContext& ctx, u32 handle, Id coords, Id value, bool is_max) {
    if (ctx.profile.support_image_fp32_atomic_min_max) {
        return Atomic(ctx, is_max ? &Sirit::Module::OpAtomicFMax : &Sirit::Module::OpAtomicFMin,
                      ctx.F32[1], TexelPointer(ctx, handle, coords, true), value);
    }
    return FloatMinMaxFallback(ctx, TexelPointer(ctx, handle, coords, false), value, is_max);
}

} // namespace

// Each use defines one emitter on u32 texels. Signed and unsigned variants share the type, since
// the opcode alone decides how the bits compare.
#define IMAGE_ATOMIC(name, op)                                                                     \
    Id EmitImageAtomic##name(EmitContext& ctx, Inst*, u32 handle, Id coords, Id value) {           \
        return Atomic(ctx, &Sirit::Module::op, ctx.U32[1],                                         \
                      TexelPointer(ctx, handle, coords, false), value);                            \
    }
IMAGE_ATOMIC(IAdd32, OpAtomicIAdd)
IMAGE_ATOMIC(SMin32, OpAtomicSMin)
IMAGE_ATOMIC(UMin32, OpAtomicUMin)
IMAGE_ATOMIC(SMax32, OpAtomicSMax)
IMAGE_ATOMIC(UMax32, OpAtomicUMax)
IMAGE_ATOMIC(And32, OpAtomicAnd)
IMAGE_ATOMIC(Or32, OpAtomicOr)
IMAGE_ATOMIC(Xor32, OpAtomicXor)
IMAGE_ATOMIC(Exchange32, OpAtomicExchange)
#undef IMAGE_ATOMIC

Id EmitImageAtomicInc32(EmitContext& ctx, Inst*, u32 handle, Id coords, Id value) {
    return WrappingAtomic(ctx, ctx.U32[1], TexelPointer(ctx, handle, coords, false), value, true);
}
Id EmitImageAtomicDec32(EmitContext& ctx, Inst*, u32 handle, Id coords, Id value) {
    return WrappingAtomic(ctx, ctx.U32[1], TexelPointer(ctx, handle, coords, false), value, false);
}

Id EmitImageAtomicFMin32(EmitContext& ctx, Inst*, u32 handle, Id coords, Id value) {
    return ImageFloatMinMax(ctx, handle, coords, value, false);
}
Id EmitImageAtomicFMax32(EmitContext& ctx, Inst*, u32 handle, Id coords, Id value) {
    return ImageFloatMinMax(ctx, handle, coords, value, true);
}
// The value is what gets stored, cmp what the texel must equal. The old texel comes back whether
// or not the swap happened, so success shows only by comparing it with cmp.
Id EmitImageAtomicCmpSwap32(EmitContext& ctx, Inst*, u32 handle, Id coords, Id value, Id cmp) {
    return ctx.OpAtomicCompareExchange(ctx.U32[1], TexelPointer(ctx, handle, coords, false),
                                       Scope(ctx), Semantics(ctx), Semantics(ctx), value, cmp);
}

Id EmitLoadSharedU16(EmitContext& ctx, Id offset) {
    return ctx.OpLoad(ctx.U16, SharedPointer(ctx, ctx.shared_u16, offset, 1));
}
Id EmitLoadSharedU32(EmitContext& ctx, Id offset) {
    return ctx.OpLoad(ctx.U32[1], Shared32(ctx, offset));
}
Id EmitLoadSharedU64(EmitContext& ctx, Id offset) {
    return ctx.OpLoad(ctx.U64, Shared64(ctx, offset));
}
void EmitWriteSharedU16(EmitContext& ctx, Id offset, Id value) {
    ctx.OpStore(SharedPointer(ctx, ctx.shared_u16, offset, 1), value);
}
void EmitWriteSharedU32(EmitContext& ctx, Id offset, Id value) {
    ctx.OpStore(Shared32(ctx, offset), value);
}
void EmitWriteSharedU64(EmitContext& ctx, Id offset, Id value) {
    ctx.OpStore(Shared64(ctx, offset), value);
}

// Defines a 32-bit and a 64-bit emitter per operation. Result type and pointer change together,
// because an atomic's result type must equal the type pointed to.
#define SHARED_ATOMIC(name, op)                                                                    \
    Id EmitSharedAtomic##name##32(EmitContext & ctx, Id offset, Id value) {                        \
        return Atomic(ctx, &Sirit::Module::op, ctx.U32[1], Shared32(ctx, offset), value);          \
    }                                                                                              \
    Id EmitSharedAtomic##name##64(EmitContext & ctx, Id offset, Id value) {                        \
        return Atomic(ctx, &Sirit::Module::op, ctx.U64, Shared64(ctx, offset), value);             \
    }
SHARED_ATOMIC(IAdd, OpAtomicIAdd)
SHARED_ATOMIC(ISub, OpAtomicISub)
SHARED_ATOMIC(SMin, OpAtomicSMin)
SHARED_ATOMIC(UMin, OpAtomicUMin)
SHARED_ATOMIC(SMax, OpAtomicSMax)
SHARED_ATOMIC(UMax, OpAtomicUMax)
SHARED_ATOMIC(And, OpAtomicAnd)
SHARED_ATOMIC(Or, OpAtomicOr)
SHARED_ATOMIC(Xor, OpAtomicXor)
#undef SHARED_ATOMIC

Id EmitSharedAtomicInc32(EmitContext& ctx, Id offset, Id value) {
    return WrappingAtomic(ctx, ctx.U32[1], Shared32(ctx, offset), value, true);
}
Id EmitSharedAtomicInc64(EmitContext& ctx, Id offset, Id value) {
    return WrappingAtomic(ctx, ctx.U64, Shared64(ctx, offset), value, true);
}
Id EmitSharedAtomicDec32(EmitContext& ctx, Id offset, Id value) {
    return WrappingAtomic(ctx, ctx.U32[1], Shared32(ctx, offset), value, false);
}
Id EmitSharedAtomicDec64(EmitContext& ctx, Id offset, Id value) {
    return WrappingAtomic(ctx, ctx.U64, Shared64(ctx, offset), value, false);
}
Id EmitSharedAtomicCmpSwap32(EmitContext& ctx, Id offset, Id value, Id cmp) {
    return ctx.OpAtomicCompareExchange(ctx.U32[1], Shared32(ctx, offset), Scope(ctx),
                                       Semantics(ctx), Semantics(ctx), value, cmp);
}
Id EmitSharedAtomicCmpSwap64(EmitContext& ctx, Id offset, Id value, Id cmp) {
    return ctx.OpAtomicCompareExchange(ctx.U64, Shared64(ctx, offset), Scope(ctx), Semantics(ctx),
                                       Semantics(ctx), value, cmp);
}

// The width picks view, offset unit and result type, and must be kept in step with the digits in
// the name by hand: a 64-bit name given width 32 would still compile and touch four bytes.
#define BUFFER_ATOMIC(name, op, width)                                                             \
    Id EmitBufferAtomic##name(EmitContext& ctx, Inst*, u32 handle, Id address, Id value) {         \
        if constexpr (width == 32) {                                                               \
            return Atomic(ctx, &Sirit::Module::op, ctx.U32[1], Buffer32(ctx, handle, address),     \
                          value);                                                                  \
        } else {                                                                                   \
            return Atomic(ctx, &Sirit::Module::op, ctx.U64, Buffer64(ctx, handle, address),        \
                          value);                                                                  \
        }                                                                                          \
    }
BUFFER_ATOMIC(IAdd32, OpAtomicIAdd, 32)
BUFFER_ATOMIC(IAdd64, OpAtomicIAdd, 64)
BUFFER_ATOMIC(ISub32, OpAtomicISub, 32)
BUFFER_ATOMIC(SMin32, OpAtomicSMin, 32)
BUFFER_ATOMIC(SMin64, OpAtomicSMin, 64)
BUFFER_ATOMIC(UMin32, OpAtomicUMin, 32)
BUFFER_ATOMIC(UMin64, OpAtomicUMin, 64)
BUFFER_ATOMIC(SMax32, OpAtomicSMax, 32)
BUFFER_ATOMIC(SMax64, OpAtomicSMax, 64)
BUFFER_ATOMIC(UMax32, OpAtomicUMax, 32)
BUFFER_ATOMIC(UMax64, OpAtomicUMax, 64)
BUFFER_ATOMIC(And32, OpAtomicAnd, 32)
BUFFER_ATOMIC(Or32, OpAtomicOr, 32)
BUFFER_ATOMIC(Xor32, OpAtomicXor, 32)
BUFFER_ATOMIC(Swap32, OpAtomicExchange, 32)
#undef BUFFER_ATOMIC

Id EmitBufferAtomicFMin32(EmitContext& ctx, Inst*, u32 handle, Id address, Id value) {
    return BufferFloatMinMax(ctx, handle, address, value, false);
}
Id EmitBufferAtomicFMax32(EmitContext& ctx, Inst*, u32 handle, Id address, Id value) {
    return BufferFloatMinMax(ctx, handle, address, value, true);
}
Id EmitBufferAtomicInc32(EmitContext& ctx, Inst*, u32 handle, Id address, Id value) {
    return WrappingAtomic(ctx, ctx.U32[1], Buffer32(ctx, handle, address), value, true);
}
Id EmitBufferAtomicDec32(EmitContext& ctx, Inst*, u32 handle, Id address, Id value) {
    return WrappingAtomic(ctx, ctx.U32[1], Buffer32(ctx, handle, address), value, false);
}
Id EmitBufferAtomicCmpSwap32(EmitContext& ctx, Inst*, u32 handle, Id address, Id value, Id cmp) {
    return ctx.OpAtomicCompareExchange(ctx.U32[1], Buffer32(ctx, handle, address), Scope(ctx),
                                       Semantics(ctx), Semantics(ctx), value, cmp);
}
// Compares bit patterns: +0 and -0 differ, an identical NaN matches.
Id EmitBufferAtomicFCmpSwap32(EmitContext& ctx, Inst*, u32 handle, Id address, Id value, Id cmp) {
    // The SPIR-V compare-exchange works on integers only, so both operands are bit-cast on the way
    // in and the old value on the way out.
    const Id old = ctx.OpAtomicCompareExchange(
        ctx.U32[1], Buffer32(ctx, handle, address), Scope(ctx), Semantics(ctx), Semantics(ctx),
        ctx.OpBitcast(ctx.U32[1], value), ctx.OpBitcast(ctx.U32[1], cmp));
    return ctx.OpBitcast(ctx.F32[1], old);
}

} // namespace Shader::Backend::SPIRV
