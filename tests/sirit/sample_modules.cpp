/*
 * Builds four small SPIR-V modules through Sirit and returns each one as assembled 32-bit words:
 * two compute shaders and a vertex and fragment pair. Each builder creates its own module, so no
 * ids or state pass between calls. Types, decorations and global variables are declared first,
 * then the body is emitted block by block, and the entry point with its interface list is added
 * just before assembly. The vertex and fragment modules are linked only by a vec4 at location 0,
 * which both must keep in agreement.
 */
#include "tests/sirit/sample_modules.h"

#include "sirit/sirit.h"

namespace SpvTest {

using Sirit::Id;
using spv::StorageClass;

namespace {

// SPIR-V 1.6 in the standard version-word layout. From 1.4 on, an entry point must list every
// global variable it uses, not only inputs and outputs, which is why the buffer, push constant and
// image variables appear in the AddEntryPoint calls.
constexpr std::uint32_t kVersion = 0x10600;

// A storage buffer of u32 elements at set 0 / binding 0.
struct U32Buffer {
    Id variable;
    // Pointer type to a single u32 in the StorageBuffer class, the result type needed by an access
    // chain that reaches one element.
    Id element_pointer;
};

// Wraps a runtime array in a Block struct, as a storage buffer requires. The stride of 4 is the
// byte size of one u32, so element n lies at byte 4 * n. The returned ids are valid only in the
// module passed in.
U32Buffer DeclareU32Buffer(Sirit::Module& m, Id u32) {
    const Id array = m.Decorate(m.OpTypeRuntimeArray(u32), spv::Decoration::ArrayStride, 4u);
    const Id block = m.Decorate(m.OpTypeStruct(array), spv::Decoration::Block);
    m.MemberDecorate(block, 0, spv::Decoration::Offset, 0u);
    const Id variable = m.AddGlobalVariable(m.OpTypePointer(StorageClass::StorageBuffer, block),
                                            StorageClass::StorageBuffer);
    m.Decorate(variable, spv::Decoration::DescriptorSet, 0u);
    m.Decorate(variable, spv::Decoration::Binding, 0u);
    m.Name(variable, "results");
    return {variable, m.OpTypePointer(StorageClass::StorageBuffer, u32)};
}

} // namespace

// Each invocation sums the integers below its x id in a loop and stores the total in its own
// buffer element. For id 4 the body adds 0, 1, 2 and 3, so results[4] is 6; for id 0 the body
// never runs and 0 is stored. The u32 addition wraps on overflow.
std::vector<std::uint32_t> LoopSumModule() {
    Sirit::Module m(kVersion);
    m.AddCapability(spv::Capability::Shader);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const Id void_type = m.OpTypeVoid();
    const Id bool_type = m.OpTypeBool();
    const Id u32 = m.OpTypeInt(32, false);
    const Id uvec3 = m.OpTypeVector(u32, 3);
    const Id zero = m.OpConstant(u32, 0u);
    const Id one = m.OpConstant(u32, 1u);
    const U32Buffer results = DeclareU32Buffer(m, u32);
    const Id invocation_id =
        m.AddGlobalVariable(m.OpTypePointer(StorageClass::Input, uvec3), StorageClass::Input);
    m.Decorate(invocation_id, spv::Decoration::BuiltIn, spv::BuiltIn::GlobalInvocationId);

    const Id main =
        m.OpFunction(void_type, spv::FunctionControlMask::MaskNone, m.OpTypeFunction(void_type));
    // Label ids are reserved up front because branches and phis name blocks that are placed only
    // later by AddLabel.
    const Id entry = m.OpLabel();
    const Id header = m.OpLabel();
    const Id check = m.OpLabel();
    const Id body = m.OpLabel();
    const Id continue_block = m.OpLabel();
    const Id merge = m.OpLabel();

    m.AddLabel(entry);
    const Id id = m.OpCompositeExtract(u32, m.OpLoad(uvec3, invocation_id), 0u);
    m.OpBranch(header);

    m.AddLabel(header);
    // Phis must open the block. They are deferred because their back-edge values, next_counter and
    // next_sum, are not created until the body is emitted.
    const Id counter = m.DeferredOpPhi(u32, std::array{entry, continue_block});
    const Id sum = m.DeferredOpPhi(u32, std::array{entry, continue_block});
    // The merge instruction must directly precede the block's terminator. The exit test sits in
    // the separate check block, so the header ends in a plain branch.
    m.OpLoopMerge(merge, continue_block, spv::LoopControlMask::MaskNone);
    m.OpBranch(check);

    m.AddLabel(check);
    m.OpBranchConditional(m.OpULessThan(bool_type, counter, id), body, merge);

    m.AddLabel(body);
    // Adds the counter's value from before the increment, so the last term is id - 1.
    const Id next_sum = m.OpIAdd(u32, sum, counter);
    const Id next_counter = m.OpIAdd(u32, counter, one);
    m.OpBranch(continue_block);

    m.AddLabel(continue_block);
    m.OpBranch(header);

    m.AddLabel(merge);
    // The first index picks member 0 of the block struct and the second picks the array element.
    // The sum phi can be used here because the header dominates the merge block.
    m.OpStore(m.OpAccessChain(results.element_pointer, results.variable, zero, id), sum);
    m.OpReturn();
    m.OpFunctionEnd();

    // Operand 0 of each phi comes from the entry block, operand 1 from the
    // back edge; the phis were emitted counter first, then sum.
    int phi = -1;
    // Index 0 marks the start of the next phi, so the count rises from -1 to 0 for counter and to
    // 1 for sum. Emitting the phis in another order, or listing the entry block second, would pair
    // them with the wrong values. This has to run before Assemble.
    m.PatchDeferredPhi([&](std::size_t index, Id block) -> std::pair<Id, Id> {
        if (index == 0) {
            ++phi;
            return {zero, block};
        }
        return {phi == 0 ? next_counter : next_sum, block};
    });

    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", results.variable, invocation_id);
    m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, 64u, 1u, 1u);
    return m.Assemble();
}

// Writes one of two push constants to each texel, chosen by comparing a linear index with a
// threshold. With x = 3 and y = 2 the index is 3 + 2 * 8 = 19, so a threshold of 20 selects low,
// while 19 selects high because the comparison is strict.
std::vector<std::uint32_t> SelectionImageModule() {
    Sirit::Module m(kVersion);
    m.AddCapability(spv::Capability::Shader);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const Id void_type = m.OpTypeVoid();
    const Id bool_type = m.OpTypeBool();
    const Id u32 = m.OpTypeInt(32, false);
    const Id i32 = m.OpTypeInt(32, true);
    const Id uvec3 = m.OpTypeVector(u32, 3);
    const Id uvec4 = m.OpTypeVector(u32, 4);
    const Id ivec2 = m.OpTypeVector(i32, 2);

    const Id push_block = m.OpTypeStruct(u32, u32, u32);
    m.Decorate(push_block, spv::Decoration::Block);
    m.Name(push_block, "Push");
    const char* member_names[] = {"threshold", "low", "high"};
    for (std::uint32_t i = 0; i < 3; ++i) {
        // Three tightly packed u32 members at byte offsets 0, 4 and 8; the host must push its data
        // in this layout.
        m.MemberDecorate(push_block, i, spv::Decoration::Offset, 4 * i);
        m.MemberName(push_block, i, member_names[i]);
    }
    const Id push = m.AddGlobalVariable(m.OpTypePointer(StorageClass::PushConstant, push_block),
                                        StorageClass::PushConstant);
    const Id push_u32 = m.OpTypePointer(StorageClass::PushConstant, u32);

    const Id image_type =
        m.OpTypeImage(u32, spv::Dim::Dim2D, 0, false, false, 2, spv::ImageFormat::R32ui);
    const Id image = m.AddGlobalVariable(m.OpTypePointer(StorageClass::UniformConstant, image_type),
                                         StorageClass::UniformConstant);
    m.Decorate(image, spv::Decoration::DescriptorSet, 0u);
    m.Decorate(image, spv::Decoration::Binding, 0u);
    const Id invocation_id =
        m.AddGlobalVariable(m.OpTypePointer(StorageClass::Input, uvec3), StorageClass::Input);
    m.Decorate(invocation_id, spv::Decoration::BuiltIn, spv::BuiltIn::GlobalInvocationId);

    const Id main =
        m.OpFunction(void_type, spv::FunctionControlMask::MaskNone, m.OpTypeFunction(void_type));
    m.AddLabel();
    const Id gid = m.OpLoad(uvec3, invocation_id);
    const Id x = m.OpCompositeExtract(u32, gid, 0u);
    const Id y = m.OpCompositeExtract(u32, gid, 1u);
    const Id index = m.OpIAdd(u32, x, m.OpIMul(u32, y, m.OpConstant(u32, 8u)));
    // Emits an access chain and a load into whichever block is current, so where it is called
    // decides which branch performs the load.
    auto member = [&](std::uint32_t i) {
        return m.OpLoad(u32, m.OpAccessChain(push_u32, push, m.OpConstant(u32, i)));
    };
    const Id threshold = member(0);
    const Id then_label = m.OpLabel();
    const Id else_label = m.OpLabel();
    const Id merge_label = m.OpLabel();
    const Id below = m.OpULessThan(bool_type, index, threshold);
    m.OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
    m.OpBranchConditional(below, then_label, else_label);
    m.AddLabel(then_label);
    const Id low = member(1);
    m.OpBranch(merge_label);
    m.AddLabel(else_label);
    // Adding zero leaves the loaded value unchanged.
    const Id high = m.OpIAdd(u32, member(2), m.OpConstant(u32, 0u));
    m.OpBranch(merge_label);
    m.AddLabel(merge_label);
    // Each value is paired with the block that branches here. Neither low nor high dominates the
    // merge block, so only a phi can bring them together.
    const Id value = m.OpPhi(u32, low, then_label, high, else_label);
    const Id coord = m.OpBitcast(ivec2, m.OpCompositeConstruct(m.OpTypeVector(u32, 2), x, y));
    // The texel operand has four components, but R32ui stores only the first.
    m.OpImageWrite(m.OpLoad(image_type, image), coord,
                   m.OpCompositeConstruct(uvec4, value, value, value, value));
    m.OpReturn();
    m.OpFunctionEnd();

    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", push, image, invocation_id);
    m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, 8u, 8u, 1u);
    return m.Assemble();
}

// Looks up one of three fixed corners by vertex index and emits it with a constant colour. Index
// 1, for example, gives position (0.5, -0.5, 0, 1). The array holds three corners, so a draw must
// keep the index within 0 to 2.
std::vector<std::uint32_t> TriangleVertexModule() {
    Sirit::Module m(kVersion);
    m.AddCapability(spv::Capability::Shader);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const Id void_type = m.OpTypeVoid();
    const Id f32 = m.OpTypeFloat(32);
    const Id u32 = m.OpTypeInt(32, false);
    const Id i32 = m.OpTypeInt(32, true);
    const Id vec2 = m.OpTypeVector(f32, 2);
    const Id vec4 = m.OpTypeVector(f32, 4);

    const Id per_vertex = m.OpTypeStruct(vec4);
    m.Decorate(per_vertex, spv::Decoration::Block);
    m.MemberDecorate(per_vertex, 0, spv::Decoration::BuiltIn, spv::BuiltIn::Position);
    const Id out_block = m.AddGlobalVariable(m.OpTypePointer(StorageClass::Output, per_vertex),
                                             StorageClass::Output);
    const Id out_color =
        m.AddGlobalVariable(m.OpTypePointer(StorageClass::Output, vec4), StorageClass::Output);
    m.Decorate(out_color, spv::Decoration::Location, 0u);
    const Id vertex_index =
        m.AddGlobalVariable(m.OpTypePointer(StorageClass::Input, i32), StorageClass::Input);
    m.Decorate(vertex_index, spv::Decoration::BuiltIn, spv::BuiltIn::VertexIndex);

    // An array length must be the id of a constant, not a literal.
    const Id corners_type = m.OpTypeArray(vec2, m.OpConstant(u32, 3u));
    auto corner = [&](float x, float y) {
        return m.OpConstantComposite(vec2, m.OpConstant(f32, x), m.OpConstant(f32, y));
    };
    const Id corners = m.OpConstantComposite(corners_type, corner(-0.5f, -0.5f),
                                             corner(0.5f, -0.5f), corner(0.0f, 0.5f));

    const Id main =
        m.OpFunction(void_type, spv::FunctionControlMask::MaskNone, m.OpTypeFunction(void_type));
    m.AddLabel();
    // Constant arrays can only be indexed dynamically through a variable.
    const Id local = m.AddLocalVariable(m.OpTypePointer(StorageClass::Function, corners_type),
                                        StorageClass::Function, corners);
    const Id index = m.OpLoad(i32, vertex_index);
    const Id xy = m.OpLoad(
        vec2, m.OpAccessChain(m.OpTypePointer(StorageClass::Function, vec2), local, index));
    const Id position = m.OpCompositeConstruct(vec4, m.OpCompositeExtract(f32, xy, 0u),
                                               m.OpCompositeExtract(f32, xy, 1u),
                                               m.OpConstant(f32, 0.0f), m.OpConstant(f32, 1.0f));
    // Position is member 0 of the output block, so it is reached through an access chain, while
    // the colour variable is stored to directly.
    m.OpStore(m.OpAccessChain(m.OpTypePointer(StorageClass::Output, vec4), out_block,
                              m.OpConstant(i32, 0)),
              position);
    m.OpStore(out_color,
              m.OpConstantComposite(vec4, m.OpConstant(f32, 0.25f), m.OpConstant(f32, 0.5f),
                                    m.OpConstant(f32, 0.75f), m.OpConstant(f32, 1.0f)));
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModel::Vertex, main, "main", out_block, out_color, vertex_index);
    return m.Assemble();
}

// Copies the interpolated colour from input location 0 to colour output 0. Since the vertex module
// gives every vertex the same colour, the pair shades the triangle uniformly with (0.25, 0.5,
// 0.75, 1).
std::vector<std::uint32_t> TriangleFragmentModule() {
    Sirit::Module m(kVersion);
    m.AddCapability(spv::Capability::Shader);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const Id void_type = m.OpTypeVoid();
    const Id f32 = m.OpTypeFloat(32);
    const Id vec4 = m.OpTypeVector(f32, 4);
    const Id in_color =
        m.AddGlobalVariable(m.OpTypePointer(StorageClass::Input, vec4), StorageClass::Input);
    m.Decorate(in_color, spv::Decoration::Location, 0u);
    const Id frag_color =
        m.AddGlobalVariable(m.OpTypePointer(StorageClass::Output, vec4), StorageClass::Output);
    m.Decorate(frag_color, spv::Decoration::Location, 0u);
    m.Name(frag_color, "frag_color0");

    const Id main =
        m.OpFunction(void_type, spv::FunctionControlMask::MaskNone, m.OpTypeFunction(void_type));
    m.AddLabel();
    m.OpStore(frag_color, m.OpLoad(vec4, in_color));
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModel::Fragment, main, "main", in_color, frag_color);
    // A fragment entry point has to declare its origin, and Vulkan accepts only the upper left.
    m.AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
    return m.Assemble();
}

} // namespace SpvTest
