// Instruction emitters that go into the current block.
#include <spirv/unified1/AMD_gcn_shader.h>
#include <spirv/unified1/AMD_shader_explicit_vertex_parameter.h>
#include <spirv/unified1/AMD_shader_trinary_minmax.h>
#include <spirv/unified1/GLSL.std.450.h>
#include <spirv/unified1/NonSemanticDebugPrintf.h>

#include "sirit/module_impl.h"

namespace Sirit {

namespace {
// Names under which ExtInst and ImportedSet look up an instruction set. They must match the
// registered spelling exactly, since SPIR-V consumers recognise a set by this string.
constexpr std::string_view kGlsl = "GLSL.std.450";
constexpr std::string_view kTrinaryMinMax = "SPV_AMD_shader_trinary_minmax";
constexpr std::string_view kGcnShader = "SPV_AMD_gcn_shader";
constexpr std::string_view kExplicitVertexParameter = "SPV_AMD_shader_explicit_vertex_parameter";
constexpr std::string_view kDebugPrintf = "NonSemantic.DebugPrintf";

// An absent mask turns into 0, but the emitters below call this only when a mask is present, so no
// stray zero word is written for a missing one.
std::uint32_t MaskWord(std::optional<spv::ImageOperandsMask> mask) {
    return mask ? static_cast<std::uint32_t>(*mask) : 0u;
}
} // namespace

// The name is pasted into both the method and the opcode, so a list entry has to be the SPIR-V
// opcode name without its Op prefix. A misspelled entry fails to compile.
#define SIRIT_DEFINE_UNARY(name)                                                                   \
    Id Module::Op##name(Id result_type, Id operand) {                                              \
        return impl->Result(spv::Op::Op##name, result_type, {operand});                            \
    }
// Operands are emitted in parameter order, which matters for operations such as subtraction,
// division and shifts.
#define SIRIT_DEFINE_BINARY(name)                                                                  \
    Id Module::Op##name(Id result_type, Id operand_1, Id operand_2) {                              \
        return impl->Result(spv::Op::Op##name, result_type, {operand_1, operand_2});               \
    }
// Each list macro applies the definition it is given to its names, producing one method per
// opcode. The helpers are undefined afterwards so they can't leak into later code.
SIRIT_UNARY_OPS(SIRIT_DEFINE_UNARY)
SIRIT_BINARY_OPS(SIRIT_DEFINE_BINARY)
#undef SIRIT_DEFINE_UNARY
#undef SIRIT_DEFINE_BINARY

Id Module::OpSelect(Id result_type, Id condition, Id true_value, Id false_value) {
    // Both values are already computed when the select runs; it chooses between results and does
    // not skip work as a branch would.
    return impl->Result(spv::Op::OpSelect, result_type, {condition, true_value, false_value});
}

Id Module::OpBitFieldInsert(Id result_type, Id base, Id insert, Id offset, Id count) {
    // Bits outside the inserted range come from base. Base 0xFF00, insert 0x5, offset 4 and count
    // 4 give 0xFF50. The result is undefined if offset plus count exceeds the bit width.
    return impl->Result(spv::Op::OpBitFieldInsert, result_type, {base, insert, offset, count});
}

Id Module::OpBitFieldSExtract(Id result_type, Id base, Id offset, Id count) {
    // The top bit of the field is copied upwards: base 0xF0, offset 4, count 4 gives -1. A count
    // of 0 gives 0.
    return impl->Result(spv::Op::OpBitFieldSExtract, result_type, {base, offset, count});
}

Id Module::OpBitFieldUExtract(Id result_type, Id base, Id offset, Id count) {
    // Upper bits are filled with zeros, so the same input as for the signed form, 0xF0 with offset
    // 4 and count 4, gives 15.
    return impl->Result(spv::Op::OpBitFieldUExtract, result_type, {base, offset, count});
}

// --- Memory and composites ----------------------------------------------------------------

Id Module::OpLoad(Id result_type, Id pointer, std::optional<spv::MemoryAccessMask> access,
                  std::span<const std::uint32_t> access_operands) {
    Words& out = impl->BlockCode();
    const Id id = impl->NewId();
    Writer w(out, spv::Op::OpLoad);
    w.Ref(result_type).Ref(id).Ref(pointer);
    // The extra words are literals that belong to the mask and are written only with it. An
    // Aligned load with alignment 16 appends the words 2 and 16, making six words in all.
    if (access) {
        w.Word(static_cast<std::uint32_t>(*access)).Literals(access_operands);
    }
    w.End();
    return id;
}

void Module::OpStore(Id pointer, Id object, std::optional<spv::MemoryAccessMask> access,
                     std::span<const std::uint32_t> access_operands) {
    // A store has no result, so no id is taken and the operands start directly with the pointer.
    Writer w(impl->BlockCode(), spv::Op::OpStore);
    w.Ref(pointer).Ref(object);
    if (access) {
        w.Word(static_cast<std::uint32_t>(*access)).Literals(access_operands);
    }
    w.End();
}

Id Module::OpAccessChain(Id result_type, Id base, std::span<const Id> indexes) {
    // Indexes are ids, not literals, so array indexes may be computed at run time; an index that
    // picks a struct member must be a constant. The result type is a pointer to the element
    // reached, not the element's own type.
    return impl->ResultIds(spv::Op::OpAccessChain, result_type, {base}, indexes);
}

Id Module::OpInBoundsAccessChain(Id result_type, Id base, std::span<const Id> indexes) {
    // Promises the consumer that every index is within bounds, so use it only where that holds;
    // otherwise behaviour is undefined.
    return impl->ResultIds(spv::Op::OpInBoundsAccessChain, result_type, {base}, indexes);
}

Id Module::OpImageTexelPointer(Id result_type, Id image, Id coordinate, Id sample) {
    // The pointer exists to feed atomic instructions on a texel. For an image that isn't
    // multisampled, sample must be the id of a constant 0.
    return impl->Result(spv::Op::OpImageTexelPointer, result_type, {image, coordinate, sample});
}

Id Module::OpCopyObject(Id result_type, Id operand) {
    return impl->Result(spv::Op::OpCopyObject, result_type, {operand});
}

// Every call emits a new instruction with its own id; an earlier undefined value of the same type
// is not reused.
Id Module::OpUndef(Id result_type) {
    // Inside a function the value goes to the current block, elsewhere to the
    // declarations; both places are allowed.
    Words& out = impl->in_function ? impl->BlockCode() : impl->declarations;
    const Id id = impl->NewId();
    Writer(out, spv::Op::OpUndef).Ref(result_type).Ref(id).End();
    return id;
}

Id Module::OpCompositeConstruct(Id result_type, std::span<const Id> constituents) {
    // There are no fixed operands, so the constituents follow the result id directly. They must be
    // in member order and together fill the whole result type.
    return impl->ResultIds(spv::Op::OpCompositeConstruct, result_type, {}, constituents);
}

Id Module::OpCompositeExtract(Id result_type, Id composite,
                              std::span<const std::uint32_t> indexes) {
    Words& out = impl->BlockCode();
    const Id id = impl->NewId();
    // The path consists of literal numbers fixed when the module is built. Indexes 1, 2 pick
    // member 1 and then its element 2; a vector index known only at run time needs
    // OpVectorExtractDynamic.
    Writer(out, spv::Op::OpCompositeExtract)
        .Ref(result_type)
        .Ref(id)
        .Ref(composite)
        .Literals(indexes)
        .End();
    return id;
}

Id Module::OpCompositeInsert(Id result_type, Id object, Id composite,
                             std::span<const std::uint32_t> indexes) {
    Words& out = impl->BlockCode();
    const Id id = impl->NewId();
    // The new part comes before the composite it goes into. The result is a modified copy, and the
    // id of the original composite keeps its old value.
    Writer(out, spv::Op::OpCompositeInsert)
        .Ref(result_type)
        .Ref(id)
        .Ref(object)
        .Ref(composite)
        .Literals(indexes)
        .End();
    return id;
}

Id Module::OpVectorShuffle(Id result_type, Id vector_1, Id vector_2,
                           std::span<const std::uint32_t> components) {
    Words& out = impl->BlockCode();
    const Id id = impl->NewId();
    // Components are numbered across both vectors in sequence. With two four-component inputs, 0,
    // 1, 4, 5 takes the first two components of each. The number of literals must equal the
    // component count of the result type.
    Writer(out, spv::Op::OpVectorShuffle)
        .Ref(result_type)
        .Ref(id)
        .Ref(vector_1)
        .Ref(vector_2)
        .Literals(components)
        .End();
    return id;
}

Id Module::OpVectorExtractDynamic(Id result_type, Id vector, Id index) {
    // The index is an id and may vary at run time; a value outside the vector gives an undefined
    // result.
    return impl->Result(spv::Op::OpVectorExtractDynamic, result_type, {vector, index});
}

Id Module::OpVectorInsertDynamic(Id result_type, Id vector, Id component, Id index) {
    // Here the vector comes first and the new component second, the reverse of OpCompositeInsert.
    return impl->Result(spv::Op::OpVectorInsertDynamic, result_type, {vector, component, index});
}

// --- Extended instruction sets ----------------------------------------------------------------

#define SIRIT_DEFINE_GLSL_UNARY(name)                                                              \
    Id Module::Op##name(Id result_type, Id operand) {                                              \
        return impl->ExtInst(*this, kGlsl, result_type, GLSLstd450##name, {operand});              \
    }
// The pasted GLSLstd450 enumerator is the instruction number within the set, so the list names
// must follow the spelling of the GLSL.std.450 header.
#define SIRIT_DEFINE_GLSL_BINARY(name)                                                             \
    Id Module::Op##name(Id result_type, Id operand_1, Id operand_2) {                              \
        return impl->ExtInst(*this, kGlsl, result_type, GLSLstd450##name, {operand_1, operand_2}); \
    }
// Operand order is that of the instruction set; for clamps this means the value, then the lower
// bound, then the upper.
#define SIRIT_DEFINE_GLSL_TERNARY(name)                                                            \
    Id Module::Op##name(Id result_type, Id operand_1, Id operand_2, Id operand_3) {                \
        return impl->ExtInst(*this, kGlsl, result_type, GLSLstd450##name,                          \
                             {operand_1, operand_2, operand_3});                                   \
    }
// Uses AMD's own set and enumerator prefix, so these numbers mean nothing if paired with kGlsl.
// The middle-value instructions return the median: 3, 9, 5 gives 5.
#define SIRIT_DEFINE_AMD_TRINARY(name)                                                             \
    Id Module::Op##name(Id result_type, Id operand_1, Id operand_2, Id operand_3) {                \
        return impl->ExtInst(*this, kTrinaryMinMax, result_type, AMD_shader_trinary_minmax##name,  \
                             {operand_1, operand_2, operand_3});                                   \
    }
SIRIT_GLSL_UNARY_OPS(SIRIT_DEFINE_GLSL_UNARY)
SIRIT_GLSL_BINARY_OPS(SIRIT_DEFINE_GLSL_BINARY)
SIRIT_GLSL_TERNARY_OPS(SIRIT_DEFINE_GLSL_TERNARY)
SIRIT_AMD_TRINARY_OPS(SIRIT_DEFINE_AMD_TRINARY)
#undef SIRIT_DEFINE_GLSL_UNARY
#undef SIRIT_DEFINE_GLSL_BINARY
#undef SIRIT_DEFINE_GLSL_TERNARY
#undef SIRIT_DEFINE_AMD_TRINARY

Id Module::OpFrexp(Id result_type, Id x, Id exponent_pointer) {
    // Two results come out of one call: the significand is returned and the exponent is stored
    // through the pointer. An input of 8.0 returns 0.5 and stores 4.
    return impl->ExtInst(*this, kGlsl, result_type, GLSLstd450Frexp, {x, exponent_pointer});
}

Id Module::OpModf(Id result_type, Id x, Id whole_pointer) {
    // The fraction is returned and the whole part is stored through the pointer, both with the
    // sign of the input: -3.25 returns -0.25 and stores -3.0.
    return impl->ExtInst(*this, kGlsl, result_type, GLSLstd450Modf, {x, whole_pointer});
}

Id Module::OpCubeFaceIndexAMD(Id result_type, Id coordinate) {
    // The face number comes back as a floating-point scalar, so result_type must be a float type,
    // not an integer.
    return impl->ExtInst(*this, kGcnShader, result_type, AMD_gcn_shaderCubeFaceIndexAMD,
                         {coordinate});
}

Id Module::OpCubeFaceCoordAMD(Id result_type, Id coordinate) {
    // Yields the two-component position on the face that OpCubeFaceIndexAMD reports for the same
    // coordinate; use both to address a cube as layers.
    return impl->ExtInst(*this, kGcnShader, result_type, AMD_gcn_shaderCubeFaceCoordAMD,
                         {coordinate});
}

Id Module::OpTimeAMD(Id result_type) {
    // Takes no operands, so two calls differ only in their ids and in where they stand in the
    // block. The result is a 64-bit unsigned integer.
    return impl->ExtInst(*this, kGcnShader, result_type, AMD_gcn_shaderTimeAMD, {});
}

Id Module::OpInterpolateAtVertexAMD(Id result_type, Id interpolant, Id vertex_index) {
    // Reads the value one vertex of the primitive wrote, without interpolation. The interpolant is
    // a pointer to an input variable, not a loaded value.
    return impl->ExtInst(*this, kExplicitVertexParameter, result_type,
                         AMD_shader_explicit_vertex_parameterInterpolateAtVertexAMD,
                         {interpolant, vertex_index});
}

Id Module::OpDebugPrintf(Id format, std::span<const Id> arguments) {
    // The void type and the set are resolved before the Writer starts, so anything they add to the
    // module can't fall inside a half-written instruction.
    const Id void_type = OpTypeVoid();
    const Id set = impl->ImportedSet(kDebugPrintf, *this);
    Words& out = impl->BlockCode();
    const Id id = impl->NewId();
    // OpExtInst always carries a result id, even with a void type. The format is the id of a
    // string, and the arguments vary in number, so they are appended with Refs.
    Writer(out, spv::Op::OpExtInst)
        .Ref(void_type)
        .Ref(id)
        .Ref(set)
        .Word(NonSemanticDebugPrintfDebugPrintf)
        .Ref(format)
        .Refs(arguments)
        .End();
    return id;
}

// --- Images ---------------------------------------------------------------------------------------

Id Module::Impl::Image(spv::Op op, Id result_type, std::initializer_list<Id> fixed,
                       std::optional<spv::ImageOperandsMask> mask, std::span<const Id> operands) {
    // Operands without a mask could not be decoded by a consumer. Throwing before the Writer is
    // opened leaves the block without a partial instruction.
    if (!mask && !operands.empty()) {
        throw std::invalid_argument("SPIR-V builder: image operands without a mask");
    }
    Words& out = BlockCode();
    const Id id = NewId();
    Writer w(out, op);
    w.Ref(result_type).Ref(id).Refs(fixed);
    if (mask) {
        // The ids must follow the order of the mask bits from lowest to highest. Lod (2) with
        // ConstOffset (8) gives mask 10, then the level, then the offset; Grad takes two ids. The
        // count is not checked against the mask.
        w.Word(MaskWord(mask)).Refs(operands);
    }
    w.End();
    return id;
}

Id Module::OpSampledImage(Id result_type, Id image, Id sampler) {
    // The result must be used in the same block that creates it, so emit this again in each block
    // that samples.
    return impl->Result(spv::Op::OpSampledImage, result_type, {image, sampler});
}

Id Module::OpImage(Id result_type, Id sampled_image) {
    // Gets the plain image back out of a combined one, as needed for fetches and size queries,
    // which don't accept a sampled image.
    return impl->Result(spv::Op::OpImage, result_type, {sampled_image});
}

Id Module::OpImageSampleImplicitLod(Id result_type, Id sampled_image, Id coordinate,
                                    std::optional<spv::ImageOperandsMask> mask,
                                    std::span<const Id> operands) {
    // The level comes from derivatives between neighbouring invocations, which ties this form to
    // stages that have them, chiefly fragment shaders.
    return impl->Image(spv::Op::OpImageSampleImplicitLod, result_type, {sampled_image, coordinate},
                       mask, operands);
}

Id Module::OpImageSampleExplicitLod(Id result_type, Id sampled_image, Id coordinate,
                                    spv::ImageOperandsMask mask, std::span<const Id> operands) {
    // The mask is a required parameter here because the instruction must carry either Lod or Grad.
    return impl->Image(spv::Op::OpImageSampleExplicitLod, result_type, {sampled_image, coordinate},
                       mask, operands);
}

Id Module::OpImageSampleDrefImplicitLod(Id result_type, Id sampled_image, Id coordinate, Id dref,
                                        std::optional<spv::ImageOperandsMask> mask,
                                        std::span<const Id> operands) {
    // The depth reference follows the coordinate, and the result is the scalar outcome of the
    // comparison rather than a texel.
    return impl->Image(spv::Op::OpImageSampleDrefImplicitLod, result_type,
                       {sampled_image, coordinate, dref}, mask, operands);
}

Id Module::OpImageSampleDrefExplicitLod(Id result_type, Id sampled_image, Id coordinate, Id dref,
                                        spv::ImageOperandsMask mask, std::span<const Id> operands) {
    // Combines the depth comparison with a mandatory Lod or Grad, so the mask again can't be left
    // out.
    return impl->Image(spv::Op::OpImageSampleDrefExplicitLod, result_type,
                       {sampled_image, coordinate, dref}, mask, operands);
}

Id Module::OpImageFetch(Id result_type, Id image, Id coordinate,
                        std::optional<spv::ImageOperandsMask> mask, std::span<const Id> operands) {
    // Takes an image without a sampler and integer texel coordinates, so there is no filtering; a
    // mip level is chosen through the Lod operand.
    return impl->Image(spv::Op::OpImageFetch, result_type, {image, coordinate}, mask, operands);
}

Id Module::OpImageGather(Id result_type, Id sampled_image, Id coordinate, Id component,
                         std::optional<spv::ImageOperandsMask> mask, std::span<const Id> operands) {
    // Returns one component from each of the four texels a bilinear lookup would touch. The
    // component is an id with a value from 0 to 3, not a literal.
    return impl->Image(spv::Op::OpImageGather, result_type, {sampled_image, coordinate, component},
                       mask, operands);
}

Id Module::OpImageDrefGather(Id result_type, Id sampled_image, Id coordinate, Id dref,
                             std::optional<spv::ImageOperandsMask> mask,
                             std::span<const Id> operands) {
    // The reference takes the place of the component id, and the four results are comparison
    // outcomes.
    return impl->Image(spv::Op::OpImageDrefGather, result_type, {sampled_image, coordinate, dref},
                       mask, operands);
}

Id Module::OpImageRead(Id result_type, Id image, Id coordinate,
                       std::optional<spv::ImageOperandsMask> mask, std::span<const Id> operands) {
    return impl->Image(spv::Op::OpImageRead, result_type, {image, coordinate}, mask, operands);
}

void Module::OpImageWrite(Id image, Id coordinate, Id texel,
                          std::optional<spv::ImageOperandsMask> mask,
                          std::span<const Id> operands) {
    // Repeats the check from Impl::Image, which can't be shared because it always writes a result
    // type and id, and a write has neither.
    if (!mask && !operands.empty()) {
        throw std::invalid_argument("SPIR-V builder: image operands without a mask");
    }
    Writer w(impl->BlockCode(), spv::Op::OpImageWrite);
    w.Ref(image).Ref(coordinate).Ref(texel);
    if (mask) {
        w.Word(MaskWord(mask)).Refs(operands);
    }
    w.End();
}

Id Module::OpImageQuerySizeLod(Id result_type, Id image, Id level_of_detail) {
    // The size is that of the given level, with the layer count last for arrays: a 256 by 128
    // array of 6 layers gives 64, 32, 6 at level 2.
    return impl->Result(spv::Op::OpImageQuerySizeLod, result_type, {image, level_of_detail});
}

Id Module::OpImageQuerySize(Id result_type, Id image) {
    // For images without a choice of level, such as multisampled or storage images; sampled images
    // with mips use OpImageQuerySizeLod.
    return impl->Result(spv::Op::OpImageQuerySize, result_type, {image});
}

Id Module::OpImageQueryLod(Id result_type, Id sampled_image, Id coordinate) {
    // Needs derivatives like implicit sampling does. It returns two floats, the mip level that
    // would be accessed and the computed level of detail.
    return impl->Result(spv::Op::OpImageQueryLod, result_type, {sampled_image, coordinate});
}

Id Module::OpImageQueryLevels(Id result_type, Id image) {
    return impl->Result(spv::Op::OpImageQueryLevels, result_type, {image});
}

Id Module::OpImageQuerySamples(Id result_type, Id image) {
    return impl->Result(spv::Op::OpImageQuerySamples, result_type, {image});
}

// --- Atomics and barriers ----------------------------------------------------------------------------

Id Module::OpAtomicLoad(Id result_type, Id pointer, Id scope, Id semantics) {
    // Scope and semantics are ids of integer constants in all atomics and barriers here, so
    // passing the raw enumerator value would name an unrelated id.
    return impl->Result(spv::Op::OpAtomicLoad, result_type, {pointer, scope, semantics});
}

void Module::OpAtomicStore(Id pointer, Id scope, Id semantics, Id value) {
    // Unlike the other atomics here it returns nothing, and the value comes last, after scope and
    // semantics.
    impl->NoResult(spv::Op::OpAtomicStore, {pointer, scope, semantics, value});
}

Id Module::OpAtomicCompareExchange(Id result_type, Id pointer, Id scope, Id equal_semantics,
                                   Id unequal_semantics, Id value, Id comparator) {
    // The new value comes before the comparator. Memory changes only if it equals the comparator,
    // and the old value is returned either way, so success is found by comparing the result with
    // the comparator.
    return impl->Result(spv::Op::OpAtomicCompareExchange, result_type,
                        {pointer, scope, equal_semantics, unequal_semantics, value, comparator});
}

Id Module::OpAtomicIIncrement(Id result_type, Id pointer, Id scope, Id semantics) {
    // Returns the value before the change: a counter at 7 returns 7 and then holds 8.
    return impl->Result(spv::Op::OpAtomicIIncrement, result_type, {pointer, scope, semantics});
}

Id Module::OpAtomicIDecrement(Id result_type, Id pointer, Id scope, Id semantics) {
    // Also returns the old value; decrementing a 32-bit 0 wraps to 0xFFFFFFFF.
    return impl->Result(spv::Op::OpAtomicIDecrement, result_type, {pointer, scope, semantics});
}

// The opcode is a separate argument, so a method's name may differ from its opcode's. The result
// is the value memory held before the operation.
#define SIRIT_DEFINE_ATOMIC(name, opcode)                                                          \
    Id Module::Op##name(Id result_type, Id pointer, Id scope, Id semantics, Id value) {            \
        return impl->Result(spv::Op::opcode, result_type, {pointer, scope, semantics, value});     \
    }
SIRIT_ATOMIC_OPS(SIRIT_DEFINE_ATOMIC)
#undef SIRIT_DEFINE_ATOMIC

void Module::OpControlBarrier(Id execution_scope, Id memory_scope, Id semantics) {
    // Makes invocations in the execution scope wait for one another; memory is ordered only as far
    // as memory scope and semantics ask.
    impl->NoResult(spv::Op::OpControlBarrier, {execution_scope, memory_scope, semantics});
}

void Module::OpMemoryBarrier(Id memory_scope, Id semantics) {
    // Orders memory accesses without making any invocation wait.
    impl->NoResult(spv::Op::OpMemoryBarrier, {memory_scope, semantics});
}

// --- Subgroups -------------------------------------------------------------------------------------------

Id Module::OpGroupNonUniformElect(Id result_type, Id scope) {
    // True for exactly one active invocation, the one with the lowest id.
    return impl->Result(spv::Op::OpGroupNonUniformElect, result_type, {scope});
}

Id Module::OpGroupNonUniformAll(Id result_type, Id scope, Id predicate) {
    return impl->Result(spv::Op::OpGroupNonUniformAll, result_type, {scope, predicate});
}

Id Module::OpGroupNonUniformAny(Id result_type, Id scope, Id predicate) {
    return impl->Result(spv::Op::OpGroupNonUniformAny, result_type, {scope, predicate});
}

Id Module::OpGroupNonUniformAllEqual(Id result_type, Id scope, Id value) {
    return impl->Result(spv::Op::OpGroupNonUniformAllEqual, result_type, {scope, value});
}

Id Module::OpGroupNonUniformBroadcast(Id result_type, Id scope, Id value, Id id) {
    // All invocations must name the same id; for a source that differs between them, use
    // OpGroupNonUniformShuffle.
    return impl->Result(spv::Op::OpGroupNonUniformBroadcast, result_type, {scope, value, id});
}

Id Module::OpGroupNonUniformBroadcastFirst(Id result_type, Id scope, Id value) {
    return impl->Result(spv::Op::OpGroupNonUniformBroadcastFirst, result_type, {scope, value});
}

Id Module::OpGroupNonUniformBallot(Id result_type, Id scope, Id predicate) {
    // Yields a vector of four 32-bit words with one bit per invocation: invocation 37 is bit 5 of
    // word 1. Inactive invocations leave 0.
    return impl->Result(spv::Op::OpGroupNonUniformBallot, result_type, {scope, predicate});
}

Id Module::OpGroupNonUniformInverseBallot(Id result_type, Id scope, Id value) {
    // Each invocation reads its own bit, turning a ballot back into a per-invocation condition.
    return impl->Result(spv::Op::OpGroupNonUniformInverseBallot, result_type, {scope, value});
}

Id Module::OpGroupNonUniformBallotBitExtract(Id result_type, Id scope, Id value, Id index) {
    return impl->Result(spv::Op::OpGroupNonUniformBallotBitExtract, result_type,
                        {scope, value, index});
}

Id Module::OpGroupNonUniformBallotBitCount(Id result_type, Id scope, spv::GroupOperation operation,
                                           Id value) {
    Words& out = impl->BlockCode();
    const Id id = impl->NewId();
    // The operation is a literal between two ids, so the instruction is written by hand. For
    // ballot 1011 in binary, invocation 3 gets 3 for Reduce, 3 for InclusiveScan and 2 for
    // ExclusiveScan.
    Writer(out, spv::Op::OpGroupNonUniformBallotBitCount)
        .Ref(result_type)
        .Ref(id)
        .Ref(scope)
        .Word(static_cast<std::uint32_t>(operation))
        .Ref(value)
        .End();
    return id;
}

Id Module::OpGroupNonUniformBallotFindLSB(Id result_type, Id scope, Id value) {
    // Ballot 1010 in binary gives 1 here and 3 for the MSB form; a ballot with no bit set gives an
    // undefined result.
    return impl->Result(spv::Op::OpGroupNonUniformBallotFindLSB, result_type, {scope, value});
}

Id Module::OpGroupNonUniformBallotFindMSB(Id result_type, Id scope, Id value) {
    return impl->Result(spv::Op::OpGroupNonUniformBallotFindMSB, result_type, {scope, value});
}

Id Module::OpGroupNonUniformShuffle(Id result_type, Id scope, Id value, Id id) {
    return impl->Result(spv::Op::OpGroupNonUniformShuffle, result_type, {scope, value, id});
}

Id Module::OpGroupNonUniformShuffleXor(Id result_type, Id scope, Id value, Id mask) {
    // Reads from the invocation whose id is the own id xor mask: with mask 1, invocation 5 reads
    // from 4 and 4 from 5.
    return impl->Result(spv::Op::OpGroupNonUniformShuffleXor, result_type, {scope, value, mask});
}

Id Module::OpGroupNonUniformShuffleUp(Id result_type, Id scope, Id value, Id delta) {
    // Values move towards higher ids: with delta 2, invocation 5 reads from 3. Invocations with an
    // id below delta get an undefined value.
    return impl->Result(spv::Op::OpGroupNonUniformShuffleUp, result_type, {scope, value, delta});
}

Id Module::OpGroupNonUniformShuffleDown(Id result_type, Id scope, Id value, Id delta) {
    // The opposite direction: with delta 2, invocation 5 reads from 7, and the result is undefined
    // if that lies past the group or is inactive.
    return impl->Result(spv::Op::OpGroupNonUniformShuffleDown, result_type, {scope, value, delta});
}

Id Module::OpGroupNonUniformQuadBroadcast(Id result_type, Id scope, Id value, Id index) {
    return impl->Result(spv::Op::OpGroupNonUniformQuadBroadcast, result_type,
                        {scope, value, index});
}

Id Module::OpGroupNonUniformQuadSwap(Id result_type, Id scope, Id value, Id direction) {
    // Direction is the id of a constant: 0 swaps horizontally, 1 vertically, 2 diagonally. With 0,
    // quad members 0 and 1 trade values, as do 2 and 3.
    return impl->Result(spv::Op::OpGroupNonUniformQuadSwap, result_type, {scope, value, direction});
}

// --- Geometry stage and miscellany -----------------------------------------------------------------

void Module::OpEmitVertex() {
    // Output variables are undefined after this, so every output must be stored again before the
    // next vertex.
    impl->NoResult(spv::Op::OpEmitVertex, {});
}

void Module::OpEndPrimitive() {
    impl->NoResult(spv::Op::OpEndPrimitive, {});
}

void Module::OpEmitStreamVertex(Id stream) {
    // The stream is the id of a constant. Ending the strip on that stream takes
    // OpEndStreamPrimitive with the same number.
    impl->NoResult(spv::Op::OpEmitStreamVertex, {stream});
}

void Module::OpEndStreamPrimitive(Id stream) {
    impl->NoResult(spv::Op::OpEndStreamPrimitive, {stream});
}

Id Module::OpReadClockKHR(Id result_type, Id scope) {
    // Scope is an id and decides among which invocations the readings are comparable; the result
    // is a 64-bit integer or a pair of 32-bit ones.
    return impl->Result(spv::Op::OpReadClockKHR, result_type, {scope});
}

Id Module::OpIsHelperInvocationEXT(Id result_type) {
    // Evaluated where it stands, so it also reports an invocation that was demoted to a helper
    // earlier in the shader.
    return impl->Result(spv::Op::OpIsHelperInvocationEXT, result_type, {});
}

} // namespace Sirit
