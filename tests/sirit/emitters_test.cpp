// Every family of emitters the shader back end relies on, each assembled into
// a small module of its own that must pass the validator for Vulkan 1.3.
#include <algorithm>
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "sirit/sirit.h"
#include "tests/support/vulkan/spirv_check.h"

namespace {

using Sirit::Id;
using spv::Capability;
using spv::ImageOperandsMask;
using spv::StorageClass;

// Builds one small SPIR-V module per row of a table and checks each with the validator; the
// shaders are never run, so only their form matters. A kit first declares the shared types,
// constants and resources, then a row's optional prelude adds capabilities or declarations, and
// its body emits instructions into an open entry function. The entry point is added last, because
// bodies may still create global variables that its interface must list. Results are mostly
// chained and stored to a buffer. A second test disassembles two of the rows and looks for AMD
// instruction names.
enum class Stage { Compute, Fragment, Geometry };

// The declarations every row may use: scalar and vector types, a few
// constants, a u32 and an f32 storage buffer, a storage image, a sampled
// texture with its sampler, a depth texture and workgroup memory.
struct Kit {
    // In the layout of SPIR-V's version word this is version 1.6, the highest that Vulkan 1.3
    // accepts. Some rows need it, such as the demote row, which declares no extension.
    Sirit::Module m{0x10600};
    // Holds the variables made through Global. Since SPIR-V 1.4 an entry point must list every
    // global variable it uses, buffers and images included, not just inputs and outputs.
    std::vector<Id> interfaces;

    Id void_t, bool_t, u32, i32, f32, uvec2, uvec3, uvec4, ivec2, vec2, vec3, vec4;
    Id zero, one, two, f_zero, f_one, f_half;
    Id scope_device, scope_workgroup, scope_subgroup, relaxed;
    Id buffer, u32_ptr, fbuffer, f32_ptr;
    Id storage_image_type, storage_image, image_u32_ptr;
    Id texture_type, sampled_type, texture, sampler_type, sampler;
    Id depth_type, depth_sampled_type, depth_texture;
    Id shared, shared_u32_ptr;
    Id helper; // whatever a row's prelude wants to hand to its body

    // Runs before any row code, so a prelude can use all of these ids. Descriptor bindings 0 to 5
    // in set 0 are taken here; a row that needs a new resource picks another number, as the
    // multisampled row does with 6.
    Kit() {
        m.AddCapability(Capability::Shader);
        m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
        void_t = m.OpTypeVoid();
        bool_t = m.OpTypeBool();
        u32 = m.OpTypeInt(32, false);
        i32 = m.OpTypeInt(32, true);
        f32 = m.OpTypeFloat(32);
        uvec2 = m.OpTypeVector(u32, 2);
        uvec3 = m.OpTypeVector(u32, 3);
        uvec4 = m.OpTypeVector(u32, 4);
        ivec2 = m.OpTypeVector(i32, 2);
        vec2 = m.OpTypeVector(f32, 2);
        vec3 = m.OpTypeVector(f32, 3);
        vec4 = m.OpTypeVector(f32, 4);
        zero = m.OpConstant(u32, 0u);
        one = m.OpConstant(u32, 1u);
        two = m.OpConstant(u32, 2u);
        f_zero = m.OpConstant(f32, 0.0f);
        f_one = m.OpConstant(f32, 1.0f);
        f_half = m.OpConstant(f32, 0.5f);
        // SPIR-V takes scopes and memory semantics as ids of constants, not as literals, so each
        // scope used below needs a constant of its own.
        scope_device = m.OpConstant(u32, static_cast<std::uint32_t>(spv::Scope::Device));
        scope_workgroup = m.OpConstant(u32, static_cast<std::uint32_t>(spv::Scope::Workgroup));
        scope_subgroup = m.OpConstant(u32, static_cast<std::uint32_t>(spv::Scope::Subgroup));
        // Relaxed memory semantics have the value 0, so the zero constant serves for them too.
        relaxed = zero;

        std::tie(buffer, u32_ptr) = StorageBuffer(u32, 0);
        std::tie(fbuffer, f32_ptr) = StorageBuffer(f32, 1);

        // Sampled = 2 marks an image used without a sampler. The explicit R32ui format matches the
        // u32 texel pointers of the image atomics and lets the image be read and written without
        // the capabilities for unknown formats.
        storage_image_type =
            m.OpTypeImage(u32, spv::Dim::Dim2D, 0, false, false, 2, spv::ImageFormat::R32ui);
        storage_image = Resource(storage_image_type, 2);
        // Texel pointers have a storage class of their own, Image, which differs from the
        // UniformConstant class of the image variable.
        image_u32_ptr = m.OpTypePointer(StorageClass::Image, u32);
        // Sampled = 1 marks an image read through a sampler or by fetch; the format may then stay
        // Unknown.
        texture_type =
            m.OpTypeImage(f32, spv::Dim::Dim2D, 0, false, false, 1, spv::ImageFormat::Unknown);
        sampled_type = m.OpTypeSampledImage(texture_type);
        texture = Resource(texture_type, 3);
        sampler_type = m.OpTypeSampler();
        sampler = Resource(sampler_type, 4);
        // Differs from texture_type only in its depth flag of 1, which makes it a separate type
        // with a sampled image type of its own. The depth comparison instructions use it.
        depth_type =
            m.OpTypeImage(f32, spv::Dim::Dim2D, 1, false, false, 1, spv::ImageFormat::Unknown);
        depth_sampled_type = m.OpTypeSampledImage(depth_type);
        depth_texture = Resource(depth_type, 5);

        shared_u32_ptr = m.OpTypePointer(StorageClass::Workgroup, u32);
        // The array length is itself the id of a constant, as SPIR-V demands.
        const Id shared_array = m.OpTypeArray(u32, m.OpConstant(u32, 64u));
        shared =
            Global(m.OpTypePointer(StorageClass::Workgroup, shared_array), StorageClass::Workgroup);
    }

    // Global variables must be created here rather than directly on the module, or the entry
    // point's interface would lack them and validation would fail. This also works inside a body,
    // since the interface is read only after the body has run.
    Id Global(Id pointer_type, StorageClass storage) {
        const Id variable = m.AddGlobalVariable(pointer_type, storage);
        interfaces.push_back(variable);
        return variable;
    }
    // For opaque types such as images and samplers, which Vulkan places in UniformConstant. A
    // descriptor set and a binding are required on each such variable.
    Id Resource(Id type, std::uint32_t binding) {
        const Id variable = Global(m.OpTypePointer(StorageClass::UniformConstant, type),
                                   StorageClass::UniformConstant);
        m.Decorate(variable, spv::Decoration::DescriptorSet, 0u);
        m.Decorate(variable, spv::Decoration::Binding, binding);
        return variable;
    }
    // Wraps a runtime array in a Block struct, the shape Vulkan asks of a storage buffer, and
    // returns the variable with the pointer type for one element. The stride is fixed at 4, so
    // only 32-bit elements fit; the 64-bit atomics row builds its own view with a stride of 8.
    std::pair<Id, Id> StorageBuffer(Id element, std::uint32_t binding) {
        const Id array =
            m.Decorate(m.OpTypeRuntimeArray(element), spv::Decoration::ArrayStride, 4u);
        const Id block = m.Decorate(m.OpTypeStruct(array), spv::Decoration::Block);
        m.MemberDecorate(block, 0, spv::Decoration::Offset, 0u);
        const Id variable = Global(m.OpTypePointer(StorageClass::StorageBuffer, block),
                                   StorageClass::StorageBuffer);
        m.Decorate(variable, spv::Decoration::DescriptorSet, 0u);
        m.Decorate(variable, spv::Decoration::Binding, binding);
        return {variable, m.OpTypePointer(StorageClass::StorageBuffer, element)};
    }
    // The first index, zero, picks the struct's only member and the second the array element. It
    // emits an instruction, so it may be called only while a block is open.
    Id Element(Id index) { return m.OpAccessChain(u32_ptr, buffer, zero, index); }
    // Element 0 is the output slot and element 1 the input, so storing a result does not overwrite
    // what Input reads.
    void Store(Id value) { m.OpStore(Element(zero), value); }
    // A u32 that depends on the buffer, so that nothing folds away.
    Id Input() { return m.OpLoad(u32, Element(one)); }
    Id FloatInput() { return m.OpLoad(f32, m.OpAccessChain(f32_ptr, fbuffer, zero, zero)); }
    // SPIR-V requires a sampled image to be consumed in the block that creates it, so this is
    // called in the body next to its uses and not in a prelude.
    Id Sampled(Id image_var, Id image_type, Id sampled_image_type) {
        return m.OpSampledImage(sampled_image_type, m.OpLoad(image_type, image_var),
                                m.OpLoad(sampler_type, sampler));
    }
};

// The name labels failures and is also the key by which the second test finds a row, so renaming a
// row there means changing both places.
struct Row {
    const char* name;
    Stage stage;
    std::function<void(Kit&)> prelude; // declarations before the entry function
    // Runs with the entry function's first block open and must leave a block open at its end,
    // because Build appends the return.
    std::function<void(Kit&)> body;
};

std::vector<std::uint32_t> Build(const Row& row) {
    Kit k;
    Sirit::Module& m = k.m;
    // Runs before the entry function opens, since a prelude may define a whole function and
    // functions cannot nest. Rows with nothing to declare leave it empty, and calling an empty
    // std::function would throw.
    if (row.prelude) {
        row.prelude(k);
    }
    const Id main =
        m.OpFunction(k.void_t, spv::FunctionControlMask::MaskNone, m.OpTypeFunction(k.void_t));
    m.AddLabel();
    row.body(k);
    m.OpReturn();
    m.OpFunctionEnd();
    // Comes after the body on purpose: by now the interface list also holds the variables that the
    // body created.
    switch (row.stage) {
    case Stage::Compute:
        m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", k.interfaces);
        m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, 64u, 1u, 1u);
        break;
    case Stage::Fragment:
        m.AddEntryPoint(spv::ExecutionModel::Fragment, main, "main", k.interfaces);
        // Vulkan requires this origin for fragment shaders.
        m.AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
        break;
    case Stage::Geometry:
        m.AddCapability(Capability::Geometry);
        m.AddEntryPoint(spv::ExecutionModel::Geometry, main, "main", k.interfaces);
        m.AddExecutionMode(main, spv::ExecutionMode::InputPoints);
        m.AddExecutionMode(main, spv::ExecutionMode::OutputPoints);
        // One vertex covers the single EmitVertex of the geometry row; a row that emits more must
        // raise this limit.
        m.AddExecutionMode(main, spv::ExecutionMode::OutputVertices, 1u);
        m.AddExecutionMode(main, spv::ExecutionMode::Invocations, 1u);
        break;
    }
    return m.Assemble();
}

// Built once on first use and returned by reference, so iterators taken from separate calls belong
// to the same vector, as the lookup in the second test needs.
const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = {
        {"integer arithmetic",
         Stage::Compute,
         {},
         [](Kit& k) {
             auto& m = k.m;
             const Id a = k.Input();
             // Each result feeds the next instruction, so the final store depends on the whole
             // chain. Signed and unsigned forms can share u32 operands because SPIR-V puts the
             // signedness in the opcode.
             Id r = m.OpIAdd(k.u32, a, k.one);
             r = m.OpISub(k.u32, r, k.two);
             r = m.OpIMul(k.u32, r, a);
             r = m.OpUDiv(k.u32, r, k.two);
             r = m.OpSDiv(k.u32, r, k.two);
             r = m.OpUMod(k.u32, r, a);
             r = m.OpSMod(k.u32, r, a);
             r = m.OpSNegate(k.u32, r);
             r = m.OpShiftLeftLogical(k.u32, r, k.one);
             r = m.OpShiftRightLogical(k.u32, r, k.one);
             r = m.OpShiftRightArithmetic(k.u32, r, k.one);
             r = m.OpBitwiseXor(k.u32, m.OpBitwiseOr(k.u32, m.OpBitwiseAnd(k.u32, r, a), k.one), a);
             r = m.OpNot(k.u32, r);
             // An extended multiply returns a struct with the low word at index 0 and the high
             // word at index 1. For 0x80000000 times 4 the low word is 0 and the high word is 2.
             const Id wide = m.OpUMulExtended(m.OpTypeStruct(k.u32, k.u32), r, a);
             const Id high = m.OpCompositeExtract(k.u32, wide, 1u);
             // Operands and struct members must share one type, so the signed form with i32
             // members needs both operands bitcast first.
             const Id signed_wide = m.OpSMulExtended(
                 m.OpTypeStruct(k.i32, k.i32), m.OpBitcast(k.i32, high), m.OpBitcast(k.i32, a));
             k.Store(m.OpBitcast(k.u32, m.OpCompositeExtract(k.i32, signed_wide, 1u)));
         }},
        {"bit fields, scans and integer min/max",
         Stage::Compute,
         {},
         [](Kit& k) {
             auto& m = k.m;
             const Id a = k.Input();
             // Replaces the upper 16 bits with the value 1. With a = 0x1FE the result is 0x101FE.
             Id r = m.OpBitFieldInsert(k.u32, a, k.one, m.OpConstant(k.u32, 16u),
                                       m.OpConstant(k.u32, 16u));
             // Takes 8 bits starting at bit 1: 0x101FE gives 0xFF.
             r = m.OpBitFieldUExtract(k.u32, r, k.one, m.OpConstant(k.u32, 8u));
             // Takes the low 8 bits and extends the sign from bit 7, so 0xFF becomes 0xFFFFFFFF.
             r = m.OpBitFieldSExtract(k.u32, r, k.zero, m.OpConstant(k.u32, 8u));
             // For 0xFFFFFFFF the reversed value is the same and the bit count is 32, so the sum
             // wraps to 31.
             r = m.OpIAdd(k.u32, m.OpBitReverse(k.u32, r), m.OpBitCount(k.u32, r));
             // For 31 the lowest set bit is 0 and the highest is 4, giving 4; the signed search on
             // the next line then adds 2 and makes it 6.
             r = m.OpIAdd(k.u32, m.OpFindILsb(k.u32, r), m.OpFindUMsb(k.u32, r));
             r = m.OpIAdd(k.u32, r, m.OpFindSMsb(k.u32, r));
             r = m.OpUMin(k.u32, m.OpUMax(k.u32, r, a), k.two);
             r = m.OpSMin(k.u32, m.OpSMax(k.u32, r, a), k.two);
             // The inner clamp is signed and the outer one unsigned. With a = 0x1FE the value
             // reaching this line is 2, and both leave it at 2.
             r = m.OpUClamp(k.u32, m.OpSClamp(k.u32, r, k.zero, k.two), k.zero, a);
             k.Store(m.OpSAbs(k.u32, r));
         }},
        {"float arithmetic and GLSL functions",
         Stage::Compute,
         {},
         [](Kit& k) {
             auto& m = k.m;
             const Id x = k.FloatInput();
             // Decorate returns the id it was given, so it can wrap the instruction. NoContraction
             // forbids fusing this add with a neighbouring multiply.
             Id r = m.Decorate(m.OpFAdd(k.f32, x, k.f_one), spv::Decoration::NoContraction);
             r = m.OpFDiv(k.f32, m.OpFMul(k.f32, m.OpFSub(k.f32, r, x), x), k.f_half);
             r = m.OpFma(k.f32, r, x, m.OpFNegate(k.f32, r));
             // NMin and NMax return the other operand when one is NaN, a promise that FMin and
             // FMax on the next line do not make.
             r = m.OpNMin(k.f32, m.OpNMax(k.f32, r, x), m.OpFClamp(k.f32, r, k.f_zero, k.f_one));
             r = m.OpFMin(k.f32, m.OpFMax(k.f32, r, x), m.OpSin(k.f32, m.OpCos(k.f32, r)));
             r = m.OpPow(k.f32, m.OpExp2(k.f32, r), m.OpLog2(k.f32, m.OpFAbs(k.f32, r)));
             r = m.OpInverseSqrt(k.f32, m.OpSqrt(k.f32, r));
             r = m.OpFract(
                 k.f32,
                 m.OpRoundEven(k.f32, m.OpTrunc(k.f32, m.OpCeil(k.f32, m.OpFloor(k.f32, r)))));
             // The exponent operand is made a signed integer by the bitcast, and an exponent of 2
             // multiplies r by 4.
             r = m.OpLdexp(k.f32, r, m.OpBitcast(k.i32, k.two));
             // Returns significand and exponent together in a struct: 8.0 gives 0.5 and 4, which
             // the next line adds up to 4.5.
             const Id frexp = m.OpFrexpStruct(m.OpTypeStruct(k.f32, k.i32), r);
             r = m.OpFAdd(k.f32, m.OpCompositeExtract(k.f32, frexp, 0u),
                          m.OpConvertSToF(k.f32, m.OpCompositeExtract(k.i32, frexp, 1u)));
             // Ordered comparisons are false when an operand is NaN and unordered ones are true,
             // so both kinds are emitted along with the explicit NaN and infinity tests.
             Id flag = m.OpLogicalOr(k.bool_t, m.OpIsNan(k.bool_t, r), m.OpIsInf(k.bool_t, r));
             flag = m.OpLogicalAnd(k.bool_t, flag, m.OpFOrdLessThan(k.bool_t, r, x));
             flag = m.OpLogicalNotEqual(k.bool_t, flag, m.OpFUnordGreaterThanEqual(k.bool_t, r, x));
             flag = m.OpLogicalNot(k.bool_t,
                                   m.OpLogicalOr(k.bool_t, flag, m.OpFOrdNotEqual(k.bool_t, r, x)));
             k.Store(m.OpSelect(k.u32, flag, m.OpConvertFToU(k.u32, r), m.OpConvertFToS(k.u32, r)));
         }},
        {"64-bit integers and floats", Stage::Compute,
         [](Kit& k) {
             k.m.AddCapability(Capability::Int64);
             k.m.AddCapability(Capability::Float64);
         },
         [](Kit& k) {
             auto& m = k.m;
             const Id u64 = m.OpTypeInt(64, false);
             const Id f64 = m.OpTypeFloat(64);
             // In this bitcast the first component becomes the low word, so the value is the input
             // plus 2^32.
             const Id wide = m.OpBitcast(u64, m.OpCompositeConstruct(k.uvec2, k.Input(), k.one));
             // With an input of 6 the sum is 6 + 2^32 + 2^40, and the shift gives 3 + 2^31 + 2^39:
             // low word 0x80000003, high word 0x80.
             const Id shifted = m.OpShiftRightLogical(
                 u64, m.OpIAdd(u64, wide, m.OpConstant(u64, 1ull << 40)), k.one);
             const Id words = m.OpBitcast(k.uvec2, shifted);
             const Id d = m.OpFMul(f64, m.OpFConvert(f64, k.FloatInput()), m.OpConstant(f64, 2.5));
             // Reinterprets the two words as the bits of a double, first component low; no numeric
             // conversion takes place.
             const Id packed = m.OpPackDouble2x32(f64, words);
             const Id sum = m.OpIAdd(k.u32, m.OpConvertFToS(k.u32, m.OpFAdd(f64, d, packed)),
                                     m.OpUConvert(k.u32, shifted));
             // Component 1 is the upper half of the double, which holds the sign, the exponent and
             // the top of the mantissa.
             k.Store(m.OpIAdd(k.u32, sum,
                              m.OpCompositeExtract(k.u32, m.OpUnpackDouble2x32(k.uvec2, d), 1u)));
         }},
        {"16- and 8-bit conversions", Stage::Compute,
         [](Kit& k) {
             k.m.AddCapability(Capability::Float16);
             k.m.AddCapability(Capability::Int16);
             k.m.AddCapability(Capability::Int8);
         },
         [](Kit& k) {
             auto& m = k.m;
             const Id f16 = m.OpTypeFloat(16);
             const Id u16 = m.OpTypeInt(16, false);
             const Id i16 = m.OpTypeInt(16, true);
             const Id u8 = m.OpTypeInt(8, false);
             const Id half = m.OpFConvert(f16, k.FloatInput());
             // The bitcast needs equal widths, so the 16-bit float goes to u16 first and is
             // widened to u32 afterwards.
             const Id half_bits = m.OpBitcast(u16, m.OpFAdd(f16, half, m.OpConstant(f16, 1.5f)));
             const Id narrow = m.OpUConvert(u8, k.Input());
             Id r = m.OpIAdd(k.u32, m.OpUConvert(k.u32, half_bits), m.OpUConvert(k.u32, narrow));
             // Sign extension turns the 16-bit -3 into 0xFFFFFFFD, so the addition takes 3 away
             // modulo 2^32.
             r = m.OpIAdd(k.u32, r, m.OpSConvert(k.u32, m.OpConstant(i16, -3)));
             // The inner conversion keeps the low 16 bits of r. Each such value is exact in a
             // 32-bit float, so the trip through f32 changes nothing further.
             r = m.OpIAdd(k.u32, r,
                          m.OpConvertFToU(k.u32, m.OpConvertUToF(k.f32, m.OpUConvert(u16, r))));
             // Rounds to half precision but takes and returns a 32-bit float, so no 16-bit type is
             // involved.
             k.Store(m.OpIAdd(k.u32, r,
                              m.OpConvertFToU(k.u32, m.OpQuantizeToF16(k.f32, k.FloatInput()))));
         }},
        {"packing",
         Stage::Compute,
         {},
         [](Kit& k) {
             auto& m = k.m;
             const Id x = k.FloatInput();
             const Id v2 = m.OpCompositeConstruct(k.vec2, x, k.f_half);
             const Id v4 = m.OpCompositeConstruct(k.vec4, x, x, k.f_half, k.f_one);
             // The first component lands in the low half. With x = 1.0 the half-float pack gives
             // 0x38003C00, as 1.0 is 0x3C00 and 0.5 is 0x3800.
             Id r = m.OpIAdd(k.u32, m.OpPackHalf2x16(k.u32, v2), m.OpPackUnorm2x16(k.u32, v2));
             r = m.OpIAdd(k.u32, r, m.OpPackSnorm2x16(k.u32, v2));
             r = m.OpIAdd(k.u32, r, m.OpPackUnorm4x8(k.u32, v4));
             r = m.OpIAdd(k.u32, r, m.OpPackSnorm4x8(k.u32, v4));
             const Id back =
                 m.OpFAdd(k.vec2, m.OpUnpackHalf2x16(k.vec2, r), m.OpUnpackUnorm2x16(k.vec2, r));
             const Id back4 =
                 m.OpFAdd(k.vec4, m.OpUnpackUnorm4x8(k.vec4, r), m.OpUnpackSnorm4x8(k.vec4, r));
             // The dot product with a vector of four x values folds all of back4 into one scalar,
             // x times the sum of its components.
             const Id sum =
                 m.OpFAdd(k.f32, m.OpCompositeExtract(k.f32, back, 1u),
                          m.OpDot(k.f32, back4, m.OpCompositeConstruct(k.vec4, x, x, x, x)));
             k.Store(m.OpIAdd(
                 k.u32, r,
                 m.OpConvertFToU(k.u32, m.OpFAdd(k.f32, sum,
                                                 m.OpCompositeExtract(
                                                     k.f32, m.OpUnpackSnorm2x16(k.vec2, r), 0u)))));
         }},
        {"composites",
         Stage::Compute,
         {},
         [](Kit& k) {
             auto& m = k.m;
             const Id a = k.Input();
             const Id v = m.OpCompositeConstruct(k.uvec4, a, k.one, k.two, a);
             const Id c = m.OpConstantComposite(k.uvec4, k.zero, k.one, k.two, k.zero);
             // Indices 0 to 3 select from v and 4 to 7 from c, so 0, 5, 2, 7 give (a, 1, 2, 0).
             Id s = m.OpVectorShuffle(k.uvec4, v, c, 0u, 5u, 2u, 7u);
             s = m.OpCompositeInsert(k.uvec4, a, s, 3u);
             // Writes 2 at an index known only at run time. With a = 1 the vector goes from (1, 1,
             // 2, 1) to (1, 2, 2, 1).
             s = m.OpVectorInsertDynamic(k.uvec4, s, k.two, a);
             // A construct can join smaller vectors: the first two components of s are followed by
             // 2 and 0 from c.
             const Id pair =
                 m.OpCompositeConstruct(k.uvec4, m.OpVectorShuffle(k.uvec2, s, s, 0u, 1u),
                                        m.OpVectorShuffle(k.uvec2, c, c, 2u, 3u));
             const Id scaled = m.OpVectorTimesScalar(
                 k.vec3, m.OpCompositeConstruct(k.vec3, k.f_one, k.f_half, k.f_zero),
                 k.FloatInput());
             Id r = m.OpIAdd(k.u32, m.OpCompositeExtract(k.u32, pair, 2u),
                             m.OpVectorExtractDynamic(k.u32, s, a));
             r = m.OpIAdd(k.u32, r,
                          m.OpConvertFToU(k.u32, m.OpCompositeExtract(k.f32, scaled, 1u)));
             // The OpUndef component leaves the stored number undefined, which does no harm
             // because the module is only validated.
             k.Store(m.OpIAdd(
                 k.u32, r,
                 m.OpCopyObject(k.u32, m.OpCompositeExtract(k.u32, m.OpUndef(k.uvec4), 0u))));
         }},
        {"functions, calls and local variables", Stage::Compute,
         [](Kit& k) {
             auto& m = k.m;
             // twice(x) = x + x, defined before the entry function.
             const Id fn = m.OpFunction(k.u32, spv::FunctionControlMask::Pure,
                                        m.OpTypeFunction(k.u32, k.u32));
             // Parameters must directly follow the function's opening, ahead of its first label.
             const Id x = m.OpFunctionParameter(k.u32);
             m.AddLabel();
             m.OpReturnValue(m.OpIAdd(k.u32, x, x));
             m.OpFunctionEnd();
             m.Name(fn, "twice");
             // The id has to outlive the prelude, and the body picks it up from here for its call.
             k.helper = fn;
         },
         [](Kit& k) {
             auto& m = k.m;
             // SPIR-V wants function variables at the head of the function's first block, so this
             // comes before the other instructions. The initializer must be a constant.
             const Id local = m.AddLocalVariable(m.OpTypePointer(StorageClass::Function, k.u32),
                                                 StorageClass::Function, k.one);
             m.OpStore(local, m.OpFunctionCall(k.u32, k.helper, k.Input()));
             k.Store(m.OpLoad(k.u32, local));
         }},
        {"buffer atomics",
         Stage::Compute,
         {},
         [](Kit& k) {
             auto& m = k.m;
             // This is the element that Input reads, so v is loaded plainly before the atomics
             // begin to change it.
             const Id p = k.Element(k.one);
             const Id v = k.Input();
             // Each atomic returns the value that was in memory before it ran, and that old value
             // becomes the operand of the next one.
             Id r = m.OpAtomicIAdd(k.u32, p, k.scope_device, k.relaxed, v);
             r = m.OpAtomicISub(k.u32, p, k.scope_device, k.relaxed, r);
             r = m.OpAtomicSMin(k.u32, p, k.scope_device, k.relaxed, r);
             r = m.OpAtomicUMin(k.u32, p, k.scope_device, k.relaxed, r);
             r = m.OpAtomicSMax(k.u32, p, k.scope_device, k.relaxed, r);
             r = m.OpAtomicUMax(k.u32, p, k.scope_device, k.relaxed, r);
             r = m.OpAtomicAnd(k.u32, p, k.scope_device, k.relaxed, r);
             r = m.OpAtomicOr(k.u32, p, k.scope_device, k.relaxed, r);
             r = m.OpAtomicXor(k.u32, p, k.scope_device, k.relaxed, r);
             r = m.OpAtomicExchange(k.u32, p, k.scope_device, k.relaxed, r);
             // Takes two semantics, for a match and for a mismatch, then the new value r and after
             // it the comparator v.
             r = m.OpAtomicCompareExchange(k.u32, p, k.scope_device, k.relaxed, k.relaxed, r, v);
             // Increment and decrement take no value operand.
             r = m.OpIAdd(k.u32, r, m.OpAtomicIIncrement(k.u32, p, k.scope_device, k.relaxed));
             r = m.OpIAdd(k.u32, r, m.OpAtomicIDecrement(k.u32, p, k.scope_device, k.relaxed));
             m.OpAtomicStore(k.Element(k.two), k.scope_device, k.relaxed, r);
             k.Store(m.OpAtomicLoad(k.u32, k.Element(k.two), k.scope_device, k.relaxed));
         }},
        {"64-bit buffer atomics", Stage::Compute,
         [](Kit& k) {
             k.m.AddCapability(Capability::Int64);
             k.m.AddCapability(Capability::Int64Atomics);
         },
         [](Kit& k) {
             auto& m = k.m;
             const Id u64 = m.OpTypeInt(64, false);
             // A u64 view of the same binding, as typed buffer views alias.
             const Id array =
                 m.Decorate(m.OpTypeRuntimeArray(u64), spv::Decoration::ArrayStride, 8u);
             const Id block = m.Decorate(m.OpTypeStruct(array), spv::Decoration::Block);
             m.MemberDecorate(block, 0, spv::Decoration::Offset, 0u);
             // Created through Global although the entry function is already open, so that the
             // interface lists this second variable on binding 0 too.
             const Id view = k.Global(m.OpTypePointer(StorageClass::StorageBuffer, block),
                                      StorageClass::StorageBuffer);
             m.Decorate(view, spv::Decoration::DescriptorSet, 0u);
             m.Decorate(view, spv::Decoration::Binding, 0u);
             // Element 1 of this view covers bytes 8 to 15, the same memory as elements 2 and 3 of
             // the u32 buffer.
             const Id p = m.OpAccessChain(m.OpTypePointer(StorageClass::StorageBuffer, u64), view,
                                          k.zero, k.one);
             const Id v = m.OpUConvert(u64, k.Input());
             Id r = m.OpAtomicIAdd(u64, p, k.scope_device, k.relaxed, v);
             r = m.OpAtomicUMax(u64, p, k.scope_device, k.relaxed, r);
             r = m.OpAtomicSMin(u64, p, k.scope_device, k.relaxed, r);
             r = m.OpAtomicCompareExchange(u64, p, k.scope_device, k.relaxed, k.relaxed, r, v);
             // Narrowing keeps the low 32 bits.
             k.Store(m.OpUConvert(k.u32, r));
         }},
        {"shared memory atomics and barriers",
         Stage::Compute,
         {},
         [](Kit& k) {
             auto& m = k.m;
             // Turns a byte offset into a dword index: 8 becomes 2.
             const Id index = m.OpShiftRightLogical(k.u32, k.Input(), k.two);
             const Id p = m.OpAccessChain(k.shared_u32_ptr, k.shared, index);
             m.OpStore(p, k.one);
             // The sum of AcquireRelease, 0x8, and WorkgroupMemory, 0x100.
             const Id acq_rel_workgroup = m.OpConstant(k.u32, 0x108u);
             // The operands are execution scope, memory scope and semantics. Invocations of the
             // workgroup wait for each other here, and the plain store above is made visible
             // before the atomics start.
             m.OpControlBarrier(k.scope_workgroup, k.scope_workgroup, acq_rel_workgroup);
             Id r = m.OpAtomicIAdd(k.u32, p, k.scope_device, k.relaxed, k.two);
             r = m.OpAtomicUMax(k.u32, p, k.scope_device, k.relaxed, r);
             r = m.OpAtomicCompareExchange(k.u32, p, k.scope_device, k.relaxed, k.relaxed, r,
                                           k.one);
             m.OpMemoryBarrier(k.scope_subgroup, acq_rel_workgroup);
             // Adds to AcquireRelease the bits for uniform, workgroup, atomic counter and image
             // memory: 0x8 + 0x40 + 0x100 + 0x400 + 0x800.
             m.OpMemoryBarrier(k.scope_device, m.OpConstant(k.u32, 0xD48u));
             k.Store(m.OpIAdd(k.u32, r, m.OpLoad(k.u32, p)));
         }},
        {"image atomics through texel pointers",
         Stage::Compute,
         {},
         [](Kit& k) {
             auto& m = k.m;
             const Id coord =
                 m.OpBitcast(k.ivec2, m.OpCompositeConstruct(k.uvec2, k.Input(), k.zero));
             // Takes the image variable itself and not a loaded image. The last operand is the
             // sample index, which must be 0 for an image that is not multisampled.
             const Id p = m.OpImageTexelPointer(k.image_u32_ptr, k.storage_image, coord, k.zero);
             Id r = m.OpAtomicIAdd(k.u32, p, k.scope_device, k.relaxed, k.one);
             r = m.OpAtomicUMin(k.u32, p, k.scope_device, k.relaxed, r);
             r = m.OpAtomicExchange(k.u32, p, k.scope_device, k.relaxed, r);
             k.Store(m.OpAtomicCompareExchange(k.u32, p, k.scope_device, k.relaxed, k.relaxed, r,
                                               k.one));
         }},
        {"float atomic min and max", Stage::Compute,
         [](Kit& k) {
             // Float minimum and maximum atomics are not in core SPIR-V, so both the extension and
             // its capability have to be declared.
             k.m.AddExtension("SPV_EXT_shader_atomic_float_min_max");
             k.m.AddCapability(Capability::AtomicFloat32MinMaxEXT);
         },
         [](Kit& k) {
             auto& m = k.m;
             // Element 1 is used because FloatInput reads element 0.
             const Id p = m.OpAccessChain(k.f32_ptr, k.fbuffer, k.zero, k.one);
             const Id r = m.OpAtomicFMin(k.f32, p, k.scope_device, k.relaxed, k.f_half);
             k.Store(m.OpBitcast(k.u32, m.OpAtomicFMax(k.f32, p, k.scope_device, k.relaxed, r)));
         }},
        {"subgroup operations", Stage::Compute,
         [](Kit& k) {
             for (const Capability c :
                  {Capability::GroupNonUniform, Capability::GroupNonUniformBallot,
                   Capability::GroupNonUniformShuffle, Capability::GroupNonUniformQuad,
                   Capability::GroupNonUniformVote}) {
                 k.m.AddCapability(c);
             }
         },
         [](Kit& k) {
             auto& m = k.m;
             // A built-in input made in the body; Global puts it on the interface list in time for
             // the entry point.
             const Id lane_var =
                 k.Global(m.OpTypePointer(StorageClass::Input, k.u32), StorageClass::Input);
             m.Decorate(lane_var, spv::Decoration::BuiltIn,
                        spv::BuiltIn::SubgroupLocalInvocationId);
             const Id lane = m.OpLoad(k.u32, lane_var);
             const Id odd = m.OpINotEqual(k.bool_t, m.OpBitwiseAnd(k.u32, lane, k.one), k.zero);
             // The ballot has one bit per invocation. With eight active lanes the odd ones give
             // 0xAA.
             const Id ballot = m.OpGroupNonUniformBallot(k.uvec4, k.scope_subgroup, odd);
             const Id low_words = m.OpVectorShuffle(k.uvec2, ballot, ballot, 0u, 1u);
             // Keeps the lower 64 bits of the ballot and clears the rest. For 0xAA the search on
             // the next line finds bit 1.
             const Id mask =
                 m.OpCompositeConstruct(k.uvec4, m.OpCompositeExtract(k.u32, low_words, 0u),
                                        m.OpCompositeExtract(k.u32, low_words, 1u), k.zero, k.zero);
             Id r = m.OpGroupNonUniformBallotFindLSB(k.u32, k.scope_subgroup, mask);
             r = m.OpIAdd(k.u32, r,
                          m.OpGroupNonUniformBroadcastFirst(k.u32, k.scope_subgroup, lane));
             r = m.OpIAdd(k.u32, r,
                          m.OpGroupNonUniformBroadcast(k.u32, k.scope_subgroup, lane, k.one));
             r = m.OpIAdd(k.u32, r, m.OpGroupNonUniformShuffle(k.u32, k.scope_subgroup, r, lane));
             // Reads the value of the lane whose number is the own number with bit 0 flipped, so
             // lanes 0 and 1 swap, as do 2 and 3.
             r = m.OpIAdd(k.u32, r,
                          m.OpGroupNonUniformShuffleXor(k.u32, k.scope_subgroup, r, k.one));
             r = m.OpIAdd(k.u32, r,
                          m.OpGroupNonUniformQuadBroadcast(k.u32, k.scope_subgroup, r, k.two));
             // Reduce counts the bits over the whole ballot, 4 for 0xAA; the scan forms would
             // count only those of lower lanes.
             r = m.OpIAdd(k.u32, r,
                          m.OpGroupNonUniformBallotBitCount(k.u32, k.scope_subgroup,
                                                            spv::GroupOperation::Reduce, ballot));
             // Tells each lane whether its own bit is set in the mask.
             Id flag = m.OpGroupNonUniformInverseBallot(k.bool_t, k.scope_subgroup, mask);
             flag = m.OpLogicalOr(k.bool_t, flag,
                                  m.OpGroupNonUniformAny(k.bool_t, k.scope_subgroup, odd));
             flag = m.OpLogicalAnd(k.bool_t, flag,
                                   m.OpGroupNonUniformAll(k.bool_t, k.scope_subgroup, odd));
             flag = m.OpLogicalOr(k.bool_t, flag,
                                  m.OpGroupNonUniformElect(k.bool_t, k.scope_subgroup));
             k.Store(m.OpSelect(k.u32, flag, r, k.zero));
         }},
        {"shader clock", Stage::Compute,
         [](Kit& k) {
             k.m.AddExtension("SPV_KHR_shader_clock");
             k.m.AddCapability(Capability::ShaderClockKHR);
             // The clock is read as one 64-bit integer, so its type needs this capability as well.
             k.m.AddCapability(Capability::Int64);
         },
         [](Kit& k) {
             auto& m = k.m;
             const Id u64 = m.OpTypeInt(64, false);
             k.Store(m.OpUConvert(k.u32, m.OpReadClockKHR(u64, k.scope_subgroup)));
         }},
        {"sampling, gathers and queries", Stage::Fragment,
         [](Kit& k) {
             // Needed for the gather below whose offset is computed at run time; constant offsets
             // do without it.
             k.m.AddCapability(Capability::ImageGatherExtended);
             k.m.AddCapability(Capability::ImageQuery);
         },
         [](Kit& k) {
             auto& m = k.m;
             const Id uv = m.OpCompositeConstruct(k.vec2, k.FloatInput(), k.f_half);
             // ConstOffset accepts only a constant, so the vector is a constant composite rather
             // than one constructed in the body.
             const Id offset =
                 m.OpConstantComposite(k.ivec2, m.OpConstant(k.i32, 1), m.OpConstant(k.i32, -1));
             const Id si = k.Sampled(k.texture, k.texture_type, k.sampled_type);
             // Implicit level of detail comes from screen-space derivatives, which is why this row
             // is a fragment shader. Bias, on the next sample, is allowed only with the implicit
             // form.
             Id c = m.OpImageSampleImplicitLod(k.vec4, si, uv);
             c = m.OpFAdd(
                 k.vec4, c,
                 m.OpImageSampleImplicitLod(k.vec4, si, uv, ImageOperandsMask::Bias, k.f_half));
             // Image operands follow the order of their mask bits, so the level comes before the
             // offset.
             c = m.OpFAdd(
                 k.vec4, c,
                 m.OpImageSampleExplicitLod(k.vec4, si, uv,
                                            ImageOperandsMask::Lod | ImageOperandsMask::ConstOffset,
                                            k.f_zero, offset));
             // Grad takes two operands, the derivatives in x and in y; null vectors stand for zero
             // change.
             c = m.OpFAdd(k.vec4, c,
                          m.OpImageSampleExplicitLod(k.vec4, si, uv, ImageOperandsMask::Grad,
                                                     m.OpConstantNull(k.vec2),
                                                     m.OpConstantNull(k.vec2)));
             c = m.OpFAdd(k.vec4, c,
                          m.OpImageGather(k.vec4, si, uv, k.one, ImageOperandsMask::ConstOffset,
                                          std::array{offset}));
             const Id runtime_offset =
                 m.OpBitcast(k.ivec2, m.OpCompositeConstruct(k.uvec2, k.Input(), k.zero));
             c = m.OpFAdd(k.vec4, c,
                          m.OpImageGather(k.vec4, si, uv, k.zero, ImageOperandsMask::Offset,
                                          std::array{runtime_offset}));
             // Fetches and the size and level queries want the plain image, so it is taken back
             // out of the sampled image.
             const Id image = m.OpImage(k.texture_type, si);
             // A fetch takes an integer level of detail, here the u32 zero, while sampling above
             // takes the float f_zero.
             c = m.OpFAdd(k.vec4, c,
                          m.OpImageFetch(k.vec4, image, offset, ImageOperandsMask::Lod, k.zero));
             const Id dsi = k.Sampled(k.depth_texture, k.depth_type, k.depth_sampled_type);
             // A depth comparison returns a single float and not a vector, so its results are
             // summed apart from c.
             Id d = m.OpImageSampleDrefImplicitLod(k.f32, dsi, uv, k.f_half);
             d = m.OpFAdd(k.f32, d,
                          m.OpImageSampleDrefExplicitLod(k.f32, dsi, uv, k.f_half,
                                                         ImageOperandsMask::Lod,
                                                         std::array{k.f_zero}));
             // Gathers four comparison results into a vector, with the sum d serving as the
             // reference value.
             c = m.OpFAdd(k.vec4, c, m.OpImageDrefGather(k.vec4, dsi, uv, d));
             // Depends on derivatives like the implicit samples, and takes the sampled image
             // instead of the plain one.
             const Id lod = m.OpImageQueryLod(k.vec2, si, uv);
             const Id size = m.OpImageQuerySizeLod(k.ivec2, image, k.zero);
             const Id levels = m.OpImageQueryLevels(k.u32, image);
             Id r = m.OpIAdd(k.u32, levels,
                             m.OpCompositeExtract(k.u32, m.OpBitcast(k.uvec2, size), 0u));
             r = m.OpIAdd(k.u32, r, m.OpConvertFToU(k.u32, m.OpCompositeExtract(k.f32, lod, 0u)));
             // The dot product of c with itself brings all four components into the stored value.
             k.Store(m.OpIAdd(k.u32, r, m.OpConvertFToU(k.u32, m.OpDot(k.f32, c, c))));
         }},
        {"storage image read, write and size", Stage::Compute,
         [](Kit& k) { k.m.AddCapability(Capability::ImageQuery); },
         [](Kit& k) {
             auto& m = k.m;
             const Id image = m.OpLoad(k.storage_image_type, k.storage_image);
             const Id coord =
                 m.OpBitcast(k.ivec2, m.OpCompositeConstruct(k.uvec2, k.Input(), k.one));
             // The result has four components although the format holds one.
             const Id texel = m.OpImageRead(k.uvec4, image, coord);
             m.OpImageWrite(image, coord, m.OpIAdd(k.uvec4, texel, texel));
             // A storage image has no level argument, so the query without Lod applies; component
             // 1 is the height.
             const Id size = m.OpImageQuerySize(k.ivec2, image);
             k.Store(m.OpBitcast(k.u32, m.OpCompositeExtract(k.i32, size, 1u)));
         }},
        {"multisampled fetch and sample count", Stage::Fragment,
         [](Kit& k) { k.m.AddCapability(Capability::ImageQuery); },
         [](Kit& k) {
             auto& m = k.m;
             // Only the multisampled flag differs from the kit's texture type. Such an image is
             // fetched by sample index, not filtered through a sampler.
             const Id ms_type = m.OpTypeImage(k.f32, spv::Dim::Dim2D, 0, false, true, 1,
                                              spv::ImageFormat::Unknown);
             const Id ms = k.Resource(ms_type, 6);
             const Id image = m.OpLoad(ms_type, ms);
             const Id samples = m.OpImageQuerySamples(k.u32, image);
             // The remainder keeps the index below the sample count: an input of 6 with 4 samples
             // gives 2.
             const Id sample = m.OpUMod(k.u32, k.Input(), samples);
             const Id coord = m.OpConstantNull(k.ivec2);
             const Id texel =
                 m.OpImageFetch(k.vec4, image, coord, ImageOperandsMask::Sample, sample);
             k.Store(m.OpConvertFToU(k.u32, m.OpCompositeExtract(k.f32, texel, 3u)));
         }},
        {"demote to helper invocation", Stage::Fragment,
         [](Kit& k) { k.m.AddCapability(Capability::DemoteToHelperInvocation); },
         [](Kit& k) {
             auto& m = k.m;
             // Both label ids are made ahead of time because the branch names its targets before
             // their blocks exist; AddLabel later places them.
             const Id then_label = m.OpLabel();
             const Id merge = m.OpLabel();
             const Id negative = m.OpFOrdLessThan(k.bool_t, k.FloatInput(), k.f_zero);
             // The merge instruction must stand directly before the conditional branch and names
             // the block where both paths meet.
             m.OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
             m.OpBranchConditional(negative, then_label, merge);
             m.AddLabel(then_label);
             m.OpDemoteToHelperInvocationEXT();
             // Demoting does not end the block, unlike a kill, so the block still needs its own
             // branch.
             m.OpBranch(merge);
             // This block stays open at the end of the body and receives the return from Build.
             m.AddLabel(merge);
             k.Store(m.OpSelect(k.u32, m.OpIsHelperInvocationEXT(k.bool_t), k.one, k.zero));
         }},
        {"vertex emission",
         Stage::Geometry,
         {},
         [](Kit& k) {
             // Emits the one vertex that the entry point's OutputVertices allows. No outputs are
             // declared, and the row touches no buffer.
             k.m.OpEmitVertex();
             k.m.OpEndPrimitive();
         }},
        {"debug printf",
         Stage::Compute,
         {},
         [](Kit& k) {
             auto& m = k.m;
             // The format string is the id of a module-level string. Its placeholders match the
             // argument types: %u for the u32 and %f for the float.
             const Id fmt = m.OpString("value %u %f");
             m.OpDebugPrintf(fmt, k.Input(), k.FloatInput());
         }},
        {"AMD trinary min/max",
         Stage::Compute,
         {},
         [](Kit& k) {
             auto& m = k.m;
             const Id a = k.Input();
             // With a = 5 the minimum of 5, 1 and 2 is 1, the maximum of 1, 5 and 1 is 5, and the
             // middle of 5, 5 and 2 is 5. A float input of 3 adds the middle of 3, 1 and 0.5, so 6
             // is stored.
             Id r = m.OpUMin3AMD(k.u32, a, k.one, k.two);
             r = m.OpSMax3AMD(k.u32, r, a, k.one);
             r = m.OpUMid3AMD(k.u32, r, a, k.two);
             k.Store(m.OpIAdd(
                 k.u32, r,
                 m.OpConvertFToU(k.u32, m.OpFMid3AMD(k.f32, k.FloatInput(), k.f_one, k.f_half))));
         }},
        {"integer and float comparisons",
         Stage::Compute,
         {},
         [](Kit& k) {
             auto& m = k.m;
             using Compare = Id (Sirit::Module::*)(Id, Id, Id);
             // The emitters share one signature, so member pointers let a single loop cover them
             // all. A comparison added to the module needs only a new entry here.
             static constexpr Compare integer[] = {&Sirit::Module::OpIEqual,
                                                   &Sirit::Module::OpINotEqual,
                                                   &Sirit::Module::OpUGreaterThan,
                                                   &Sirit::Module::OpSGreaterThan,
                                                   &Sirit::Module::OpUGreaterThanEqual,
                                                   &Sirit::Module::OpSGreaterThanEqual,
                                                   &Sirit::Module::OpULessThan,
                                                   &Sirit::Module::OpSLessThan,
                                                   &Sirit::Module::OpULessThanEqual,
                                                   &Sirit::Module::OpSLessThanEqual};
             static constexpr Compare floating[] = {&Sirit::Module::OpFOrdEqual,
                                                    &Sirit::Module::OpFUnordEqual,
                                                    &Sirit::Module::OpFOrdNotEqual,
                                                    &Sirit::Module::OpFUnordNotEqual,
                                                    &Sirit::Module::OpFOrdLessThan,
                                                    &Sirit::Module::OpFUnordLessThan,
                                                    &Sirit::Module::OpFOrdGreaterThan,
                                                    &Sirit::Module::OpFUnordGreaterThan,
                                                    &Sirit::Module::OpFOrdLessThanEqual,
                                                    &Sirit::Module::OpFUnordLessThanEqual,
                                                    &Sirit::Module::OpFOrdGreaterThanEqual,
                                                    &Sirit::Module::OpFUnordGreaterThanEqual};
             const Id a = k.Input();
             const Id x = k.FloatInput();
             Id r = k.zero;
             for (const Compare compare : integer) {
                 // Adds 1 for each comparison that holds. With a = 2 the equality and the four
                 // or-equal forms hold, which makes 5.
                 r = m.OpIAdd(k.u32, r,
                              m.OpSelect(k.u32, (m.*compare)(k.bool_t, a, k.two), k.one, k.zero));
             }
             // With x = 0.5 six of these hold, the ordered and unordered forms of equal,
             // less-or-equal and greater-or-equal. With a NaN it is six again, the unordered ones.
             for (const Compare compare : floating) {
                 r = m.OpIAdd(
                     k.u32, r,
                     m.OpSelect(k.u32, (m.*compare)(k.bool_t, x, k.f_half), k.one, k.zero));
             }
             k.Store(r);
         }},
        {"AMD cube coordinates and per-vertex interpolation", Stage::Fragment,
         [](Kit& k) {
             auto& m = k.m;
             k.helper = k.Global(m.OpTypePointer(StorageClass::Input, k.vec4), StorageClass::Input);
             m.Decorate(k.helper, spv::Decoration::Location, 0u);
             // InterpolateAtVertexAMD accepts only an input with this decoration, so it belongs to
             // the variable's declaration in the prelude.
             m.Decorate(k.helper, spv::Decoration::ExplicitInterpAMD);
         },
         [](Kit& k) {
             auto& m = k.m;
             const Id direction = m.OpCompositeConstruct(k.vec3, k.FloatInput(), k.f_half, k.f_one);
             // The face index comes back as a float, so it can be added to the coordinates without
             // a conversion.
             const Id face = m.OpCubeFaceIndexAMD(k.f32, direction);
             const Id st = m.OpCubeFaceCoordAMD(k.vec2, direction);
             // Vertices count from 0, so index 2 reads the raw attribute of the third vertex.
             const Id third = m.OpInterpolateAtVertexAMD(k.vec4, k.helper, k.two);
             Id r = m.OpFAdd(k.f32, face, m.OpCompositeExtract(k.f32, st, 1u));
             r = m.OpFAdd(k.f32, r, m.OpCompositeExtract(k.f32, third, 3u));
             k.Store(m.OpConvertFToU(k.u32, r));
         }},
        {"physical storage buffer pointers", Stage::Compute,
         [](Kit& k) {
             k.m.AddCapability(Capability::PhysicalStorageBufferAddresses);
             k.m.AddCapability(Capability::Int64);
             // Takes the place of the Logical model set by the kit's constructor; a module has
             // just one memory model, and 64-bit buffer addresses need this one.
             k.m.SetMemoryModel(spv::AddressingModel::PhysicalStorageBuffer64,
                                spv::MemoryModel::GLSL450);
         },
         [](Kit& k) {
             auto& m = k.m;
             const Id u64 = m.OpTypeInt(64, false);
             const Id pointer_type = m.OpTypePointer(StorageClass::PhysicalStorageBuffer, k.u32);
             // The input is the low word and 1 the high word, so an input of 16 makes the address
             // 0x100000010.
             const Id address = m.OpBitcast(u64, m.OpCompositeConstruct(k.uvec2, k.Input(), k.one));
             const Id pointer = m.OpConvertUToPtr(pointer_type, address);
             // Loads and stores through a physical storage buffer pointer must state their
             // alignment; 4 is the size of the u32 behind this one.
             const std::uint32_t alignment[] = {4};
             const Id value = m.OpLoad(k.u32, pointer, spv::MemoryAccessMask::Aligned, alignment);
             m.OpStore(pointer, k.one, spv::MemoryAccessMask::Aligned, alignment);
             k.Store(m.OpIAdd(k.u32, value, m.OpUConvert(k.u32, m.OpConvertPtrToU(u64, pointer))));
         }},
    };
    return rows;
}

TEST(SpvEmitters, EveryFamilyValidates) {
    for (const Row& row : Rows()) {
        std::vector<std::uint32_t> words;
        // Caught for each row, so that a throw while assembling is reported under the row's name
        // and the remaining rows still run.
        try {
            words = Build(row);
        } catch (const std::exception& e) {
            ADD_FAILURE() << row.name << ": " << e.what();
            // There are no words to validate after a throw.
            continue;
        }
        const std::string errors = TestSupport::ValidateSpirv(words);
        // An empty string means the module is valid. The disassembly is made only when the check
        // fails, because the message is not evaluated otherwise.
        EXPECT_EQ(errors, "") << row.name << "\n" << TestSupport::DisassembleSpirv(words);
    }
}

// The validator does not check the AMD instruction sets' operands; the
// disassembler names each instruction by its number, which shows that the
// numbers are the ones of the sets.
TEST(SpvEmitters, AmdInstructionsCarryTheirNumbers) {
    // The first string has to equal a row's name exactly, since the search below compares the full
    // text.
    const std::pair<const char*, std::vector<std::string>> expected[] = {
        {"AMD cube coordinates and per-vertex interpolation",
         {"CubeFaceIndexAMD", "CubeFaceCoordAMD", "InterpolateAtVertexAMD"}},
        {"AMD trinary min/max", {"UMin3AMD", "SMax3AMD", "UMid3AMD", "FMid3AMD"}},
    };
    for (const auto& [name, instructions] : expected) {
        const auto row = std::find_if(Rows().begin(), Rows().end(), [&](const Row& r) {
            return std::string_view(r.name) == name;
        });
        // Stops the test if the name is not found, because the iterator is dereferenced right
        // after.
        ASSERT_NE(row, Rows().end()) << name;
        const std::string text = TestSupport::DisassembleSpirv(Build(*row));
        for (const std::string& instruction : instructions) {
            // The spaces on both sides make it match a whole word, so a longer name that merely
            // contains this one does not count.
            EXPECT_NE(text.find(" " + instruction + " "), std::string::npos) << instruction << "\n"
                                                                             << text;
        }
    }
}

} // namespace
