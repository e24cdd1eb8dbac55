// Module shape: every emitted module passes the validator, and the
// disassembly shows the constructs each IR program asks for.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "spirv_test_util.h"
#include "tests/support/vulkan/spirv_check.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

using IR::Opcode;
using IR::Value;
using Node = IR::AbstractSyntaxNode;

// The node keeps only the pointer, so the block has to stay alive until the program has been
// emitted.
IR::AbstractSyntaxNode BlockNode(IR::Block* block) {
    Node node{};
    node.type = Node::Type::Block;
    node.data.block = block;
    return node;
}
// Node{} leaves the data empty. That is enough for Return; for If, EndIf, Loop and Repeat the
// caller has to fill in the matching data member before the node goes into a syntax list.
IR::AbstractSyntaxNode Simple(Node::Type type) {
    Node node{};
    node.type = type;
    return node;
}

// The words go to the validator, while the text is what the tests search for instruction and
// decoration names.
struct Emitted {
    std::vector<u32> words;
    std::string text;
};

// Runs the usual path for a single module: collect flags, emit, disassemble, validate. info comes
// in by value, so whatever CollectFlags sets stays in this copy and a test can reuse its own Info
// for a second module. A validation failure is recorded with EXPECT, so the result is still
// returned and the caller's text checks run as well.
Emitted Emit(IR::Program& program, Info info, RuntimeInfo runtime = {},
             Profile profile = TestProfile()) {
    // Fresh for each call, so every module emitted through here numbers its bindings from the
    // start. A test about numbering across stages has to call EmitWithInfo with its own Bindings.
    Bindings bindings;
    // Has to run before EmitWithInfo, which takes the filled info to decide what the module
    // declares.
    CollectFlags(program, info);
    Emitted out;
    out.words = EmitWithInfo(profile, runtime, program, info, bindings);
    out.text = TestSupport::DisassembleSpirv(out.words);
    EXPECT_EQ(TestSupport::ValidateSpirv(out.words), "") << out.text;
    return out;
}

// A compute program with one u32 buffer that stores value at address 0.
Info StoreInfo() {
    Info info = ComputeInfo();
    info.buffers.push_back(TestBuffer(IR::Type::U32, true));
    return info;
}

TEST(SpirvEmit, BlockThenReturn) {
    ProgramBuilder b;
    RuntimeInfo runtime;
    // Three different sizes, so a swapped dimension would show in the LocalSize line.
    runtime.hw.cs_info.workgroup_size = {8, 2, 1};
    const Emitted out = Emit(b.SingleBlock(), ComputeInfo(), runtime);
    EXPECT_NE(out.text.find("OpEntryPoint GLCompute"), std::string::npos);
    EXPECT_NE(out.text.find("LocalSize 8 2 1"), std::string::npos);
    EXPECT_NE(out.text.find("OpString \"0x0\""), std::string::npos);
    EXPECT_NE(out.text.find("\"AuxData\""), std::string::npos);
}

// The two blocks stand next to each other in the syntax list with no control node between them.
// SPIR-V has no implicit fall-through, since each block must end in a terminator, so the emitter
// has to add the OpBranch itself.
TEST(SpirvEmit, TwoBlocksFallThrough) {
    ProgramBuilder b;
    IR::Block* second = b.NewBlock();
    b.Op(second, Opcode::StoreBufferU32, {Value{0u}, Value{0u}, Value{7u}});
    b.program.syntax_list = {BlockNode(b.entry), BlockNode(second), Simple(Node::Type::Return)};
    const Emitted out = Emit(b.program, StoreInfo());
    EXPECT_NE(out.text.find("OpBranch"), std::string::npos);
}

// The condition comes from a buffer load, so it is not a constant known while emitting. The value
// loaded in the entry block is used again inside the body, which is valid because the entry
// dominates it.
TEST(SpirvEmit, IfEndIf) {
    ProgramBuilder b;
    IR::Block* body = b.NewBlock();
    IR::Block* merge = b.NewBlock();
    const Value value = b.Op(Opcode::LoadBufferU32, {Value{0u}, Value{0u}});
    const Value cond = b.Op(Opcode::IEqual32, {value, Value{3u}});
    b.Op(body, Opcode::StoreBufferU32, {Value{0u}, Value{1u}, value});
    Node if_node = Simple(Node::Type::If);
    if_node.data.if_node = {IR::U1{cond}, body, merge};
    Node end_if = Simple(Node::Type::EndIf);
    // The same merge block as in the If node: the If declares it as the target of the selection,
    // and the EndIf closes the body by branching to it.
    end_if.data.end_if.merge = merge;
    // Order matters: the If node follows the block that computes its condition, and the EndIf
    // follows the last block of the body, before the merge block.
    b.program.syntax_list = {BlockNode(b.entry), if_node,
                             BlockNode(body),    end_if,
                             BlockNode(merge),   Simple(Node::Type::Return)};
    const Emitted out = Emit(b.program, StoreInfo());
    EXPECT_NE(out.text.find("OpSelectionMerge"), std::string::npos);
    EXPECT_NE(out.text.find("OpBranchConditional"), std::string::npos);
}

// entry -> header(phi) -> body -> continue -(repeat)-> header | merge
TEST(SpirvEmit, LoopWithBackEdgePhi) {
    ProgramBuilder b;
    IR::Block* header = b.NewBlock();
    IR::Block* body = b.NewBlock();
    IR::Block* cont = b.NewBlock();
    IR::Block* merge = b.NewBlock();
    // Created without operands because the loop is circular: next is computed from the phi, and
    // the phi takes next. The operands are added once both exist. The result type travels in the
    // flags argument, as there is no operand yet to take it from.
    IR::Inst* phi = &*header->PrependNewInst(header->end(), Opcode::Phi, {}, u32(IR::Type::U32));
    // As written, the phi runs through 0, 1, 2, 3 and next through 1, 2, 3, 4. The comparison with
    // 4 first fails when next is 4, so the loop would leave with the phi at 3. The program is only
    // validated here, not run.
    const Value next = b.Op(cont, Opcode::IAdd32, {Value{phi}, Value{1u}});
    const Value again = b.Op(cont, Opcode::ULessThan32, {next, Value{4u}});
    phi->AddPhiOperand(b.entry, Value{0u});
    // next belongs to the continue block, which is emitted after the header, so the OpPhi has to
    // refer to an id whose instruction comes later in the module.
    phi->AddPhiOperand(cont, next);
    b.Op(merge, Opcode::StoreBufferU32, {Value{0u}, Value{0u}, Value{phi}});
    Node loop = Simple(Node::Type::Loop);
    // Body, continue block and merge block, in that order. OpLoopMerge has to name the last two in
    // the header, before either has been emitted.
    loop.data.loop = {body, cont, merge};
    Node repeat = Simple(Node::Type::Repeat);
    // The back edge: to the header while the condition holds, otherwise on to the merge block.
    repeat.data.repeat = {IR::U1{again}, header, merge};
    b.program.syntax_list = {BlockNode(b.entry), BlockNode(header),         loop,
                             BlockNode(body),    BlockNode(cont),           repeat,
                             BlockNode(merge),   Simple(Node::Type::Return)};
    const Emitted out = Emit(b.program, StoreInfo());
    EXPECT_NE(out.text.find("OpLoopMerge"), std::string::npos);
    EXPECT_NE(out.text.find("OpPhi %u32_id"), std::string::npos) << out.text;
}

// Each row emits an empty program for one stage and looks for a mode or capability which that
// stage has to declare. It calls EmitWithInfo directly, so these modules are neither passed
// through CollectFlags nor validated; only the text is checked.
TEST(SpirvEmit, StageModes) {
    struct Row {
        SwStage stage;
        HwStage hw;
        const char* expected;
    };
    // The vertex and tessellation evaluation rows share the hardware stage vs, so it is the
    // software stage that has to tell them apart.
    const Row rows[] = {
        {SwStage::Fragment, HwStage::fs, "OriginUpperLeft"},
        {SwStage::Vertex, HwStage::vs, "DrawParameters"},
        {SwStage::Geometry, HwStage::gs, "OutputTriangleStrip"},
        {SwStage::TessellationEval, HwStage::vs, "SpacingEqual"},
    };
    for (const Row& row : rows) {
        ProgramBuilder b;
        Info info = ComputeInfo();
        info.sw_stage = row.stage;
        info.hw_stage = row.hw;
        RuntimeInfo runtime;
        if (row.stage == SwStage::Geometry) {
            runtime.hw.gs_info.input_primitive = 4; // triangle list
            runtime.hw.gs_info.out_primitives[0] = 2;
            // Three vertices are just enough for one triangle of the strip.
            runtime.hw.gs_info.max_output_vertices = 3;
            runtime.hw.gs_info.num_invocations = 1;
        } else if (row.stage == SwStage::TessellationEval) {
            runtime.sw.te_info.tess_type = 1; // triangles
        }
        // The lambda gives each row its own Bindings and lets the words be const.
        const std::vector<u32> words = [&] {
            Bindings bindings;
            return EmitWithInfo(TestProfile(), runtime, b.SingleBlock(), info, bindings);
        }();
        const std::string text = TestSupport::DisassembleSpirv(words);
        EXPECT_NE(text.find(row.expected), std::string::npos) << text;
    }
}

// Two modules from one Info: the first is marked as storing depth, the second is not but has the
// flag for early tests set.
TEST(SpirvEmit, FragmentDepthModes) {
    ProgramBuilder b;
    Info info = ComputeInfo();
    info.sw_stage = SwStage::Fragment;
    info.hw_stage = HwStage::fs;
    // The program itself contains no depth write, so this mark alone has to bring out
    // DepthReplacing.
    info.stores[size_t(IR::Attribute::Depth)] = 1;
    const Emitted out = Emit(b.SingleBlock(), info);
    EXPECT_NE(out.text.find("DepthReplacing"), std::string::npos);

    ProgramBuilder early;
    // info is reused from the first module, so the depth mark has to be taken back. Otherwise the
    // second module would ask for early tests and a replaced depth at once.
    info.stores[size_t(IR::Attribute::Depth)] = 0;
    RuntimeInfo runtime;
    runtime.hw.fs_info.flags |= 1u << 19;
    const Emitted early_out = Emit(early.SingleBlock(), info, runtime);
    EXPECT_NE(early_out.text.find("EarlyFragmentTests"), std::string::npos);
}

// Stages of one pipeline continue each other's numbering.
TEST(SpirvEmit, BindingsTwoStages) {
    // One object is passed to both EmitWithInfo calls. unified counts every bound resource, while
    // buffer counts only the buffers, which also take an offset slot.
    Bindings bindings;
    Info first = ComputeInfo();
    for (int i = 0; i < 2; ++i) {
        first.buffers.push_back(TestBuffer(IR::Type::U32, false));
    }
    ImageResource image{};
    AmdGpu::Image sharp{};
    sharp.type = u64(AmdGpu::ImageType::Color2D);
    SetSharp(image, sharp);
    first.images.push_back(image);
    first.samplers.push_back({});
    ProgramBuilder a;
    const auto words_a =
        EmitWithInfo(TestProfile(), RuntimeInfo{}, a.SingleBlock(), first, bindings);
    EXPECT_EQ(TestSupport::ValidateSpirv(words_a), "");
    EXPECT_NE(TestSupport::DisassembleSpirv(words_a).find("Binding 2"), std::string::npos);
    EXPECT_NE(TestSupport::DisassembleSpirv(words_a).find("\"cs_samp0\""), std::string::npos);
    // Two buffers, one image and one sampler take the four numbers 0 to 3, so the next free one is
    // 4. Only the two buffers move the second counter.
    EXPECT_EQ(bindings.unified, 4u);
    EXPECT_EQ(bindings.buffer, 2u);
    Info second = ComputeInfo();
    // Two used types make the emitter declare two variables over the same memory, yet the buffer
    // still takes a single binding number and a single slot: unified goes from 4 to 5 and buffer
    // from 2 to 3.
    second.buffers.push_back(TestBuffer(IR::Type::U32 | IR::Type::F32, false));
    ProgramBuilder b;
    const auto words_b =
        EmitWithInfo(TestProfile(), RuntimeInfo{}, b.SingleBlock(), second, bindings);
    EXPECT_EQ(bindings.unified, 5u);
    EXPECT_EQ(bindings.buffer, 3u);
    const std::string text = TestSupport::DisassembleSpirv(words_b);
    EXPECT_EQ(TestSupport::ValidateSpirv(words_b), "");
    // Two views of the one buffer share binding 4; it took slot 2.
    size_t count = 0;
    // Starting again at the position after each match counts every decoration once.
    for (size_t at = text.find("Binding 4"); at != std::string::npos;
         at = text.find("Binding 4", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 2u) << text;
    EXPECT_NE(text.find("\"ssbo_3\""), std::string::npos);
}

// A predecessor that an emitter split into several SPIR-V blocks: the phi
// must name the block that actually branches (the validator checks it).
TEST(SpirvEmit, PhiNamesTheLastLabelOfASplitPredecessor) {
    ProgramBuilder b;
    IR::Block* body = b.NewBlock();
    IR::Block* merge = b.NewBlock();
    const Value value = b.Op(Opcode::LoadBufferU32, {Value{0u}, Value{0u}});
    const Value cond = b.Op(Opcode::IEqual32, {value, Value{3u}});
    // The test profile is left as it is, and the buffer is declared with a u32 view only, so the
    // float minimum has to be built from integer atomics. That is what splits this block.
    const Value old = b.Op(body, Opcode::BufferAtomicFMin32, {Value{0u}, Value{1u}, Value{2.0f}});
    // The phi is a u32, so the float result has to be cast first. The cast follows the atomic and
    // therefore lands in the last of the split blocks.
    const Value old_bits = b.Op(body, Opcode::BitCastU32F32, {old});
    IR::Inst* phi = &*merge->PrependNewInst(merge->end(), Opcode::Phi, {}, u32(IR::Type::U32));
    phi->AddPhiOperand(b.entry, Value{0u});
    phi->AddPhiOperand(body, old_bits);
    b.Op(merge, Opcode::StoreBufferU32, {Value{0u}, Value{2u}, Value{phi}});
    Node if_node = Simple(Node::Type::If);
    if_node.data.if_node = {IR::U1{cond}, body, merge};
    Node end_if = Simple(Node::Type::EndIf);
    end_if.data.end_if.merge = merge;
    b.program.syntax_list = {BlockNode(b.entry), if_node,
                             BlockNode(body),    end_if,
                             BlockNode(merge),   Simple(Node::Type::Return)};
    const Emitted out = Emit(b.program, StoreInfo());
    // Among negative floats the order of the bits, read as unsigned, is reversed: -1.0 is
    // 0xBF800000 and -2.0 is 0xC0000000. A float minimum there is an unsigned maximum, so this
    // instruction shows that the integer form was used.
    EXPECT_NE(out.text.find("OpAtomicUMax"), std::string::npos);
}

// GCN's minimum and maximum return the other operand when one is NaN; of
// the extended instructions only NMin and NMax define that (FMin and FMax
// leave it to the device, and some happen to agree).
TEST(SpirvEmit, MinimumAndMaximumAreTheNanAwareForms) {
    struct Row {
        Opcode op;
        std::vector<Value> args;
        // The blanks around each name keep it from matching inside a longer word.
        const char* expected;
        const char* forbidden;
    };
    const std::vector<Row> rows{
        {Opcode::FPMin32, {Value{1.0f}, Value{2.0f}}, " NMin ", " FMin "},
        {Opcode::FPMax32, {Value{1.0f}, Value{2.0f}}, " NMax ", " FMax "},
        {Opcode::FPMin64, {Value{1.0}, Value{2.0}}, " NMin ", " FMin "},
        {Opcode::FPMax64, {Value{1.0}, Value{2.0}}, " NMax ", " FMax "},
        {Opcode::FPMinTri32, {Value{1.0f}, Value{2.0f}, Value{3.0f}}, " NMin ", " FMin "},
        {Opcode::FPMaxTri32, {Value{1.0f}, Value{2.0f}, Value{3.0f}}, " NMax ", " FMax "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(IR::NameOf(row.op));
        ProgramBuilder b;
        // Inserting before end() appends. Nothing uses the result, so the check also relies on the
        // emitter not dropping an unused instruction.
        b.entry->PrependNewInst(b.entry->end(), row.args, row.op);
        const Emitted out = Emit(b.SingleBlock(), ComputeInfo());
        EXPECT_NE(out.text.find(row.expected), std::string::npos) << out.text;
        EXPECT_EQ(out.text.find(row.forbidden), std::string::npos) << out.text;
    }
}

// Each row pairs a stage word with a device profile and lists what must and must not appear. The
// first two rows use the same word 0x30, so the difference between them, flushing and rounding to
// zero, comes from the profile alone.
TEST(SpirvEmit, FloatControls) {
    struct Row {
        u32 stage_word;
        Profile profile;
        std::vector<const char*> expected;
        std::vector<const char*> absent;
    };
    Profile flush = TestProfile();
    flush.support_fp32_denorm_flush = true;
    flush.support_fp32_round_to_zero = true;
    Profile none = TestProfile();
    // All three widths are switched off, which is why the third row can demand that
    // SignedZeroInfNanPreserve is absent without naming a width. The extension itself is still
    // expected there.
    none.support_fp32_signed_zero_nan_preserve = false;
    none.support_fp16_signed_zero_nan_preserve = false;
    none.support_fp64_signed_zero_nan_preserve = false;
    const std::vector<Row> rows{
        {0x30,
         flush,
         {"DenormFlushToZero 32", "RoundingModeRTZ 32", "SignedZeroInfNanPreserve 32"},
         {}},
        {0x30, TestProfile(), {"SignedZeroInfNanPreserve 32"}, {"DenormFlushToZero", "RTZ"}},
        {0x0F, none, {"SPV_KHR_float_controls"}, {"SignedZeroInfNanPreserve", "Denorm"}},
    };
    // The absent strings are fragments on purpose: "Denorm" rules out both the flushing and the
    // preserving mode, at any width.
    for (const Row& row : rows) {
        ProgramBuilder b;
        RuntimeInfo runtime;
        runtime.stage_word = row.stage_word;
        const Emitted out = Emit(b.SingleBlock(), ComputeInfo(), runtime, row.profile);
        for (const char* text : row.expected) {
            EXPECT_NE(out.text.find(text), std::string::npos) << text << "\n" << out.text;
        }
        for (const char* text : row.absent) {
            EXPECT_EQ(out.text.find(text), std::string::npos) << text << "\n" << out.text;
        }
    }
}

TEST(SpirvEmit, SharedViewsAliasOnlyWithExplicitLayouts) {
    ProgramBuilder b;
    // The same address is written as 32 bits and read as 16 bits, so the module needs two
    // differently typed views of the shared memory.
    b.Op(Opcode::WriteSharedU32, {Value{4u}, Value{1u}});
    const Value half = b.Op(Opcode::LoadSharedU16, {Value{4u}});
    // Widened and stored so that the 16-bit load has a use.
    b.Op(Opcode::StoreBufferU32, {Value{0u}, Value{0u}, b.Op(Opcode::ConvertU32U16, {half})});
    Info info = StoreInfo();
    info.extra_shared_memory_size = 64;
    Profile profile = TestProfile();
    // Overlapping workgroup blocks are allowed in SPIR-V only with the explicit layout extension,
    // and they have to carry the Aliased decoration. Both are looked for below.
    profile.support_explicit_workgroup_layout = true;
    const Emitted out = Emit(b.SingleBlock(), info, RuntimeInfo{}, profile);
    EXPECT_NE(out.text.find("WorkgroupMemoryExplicitLayoutKHR"), std::string::npos);
    EXPECT_NE(out.text.find("Aliased"), std::string::npos);
}

// With device support the float min/max atomics are one instruction on the
// f32 view, behind the extension and capability.
TEST(SpirvEmit, NativeFloatAtomicMinMax) {
    ProgramBuilder b;
    b.Op(Opcode::BufferAtomicFMax32, {Value{0u}, Value{0u}, Value{1.0f}});
    Info info = StoreInfo();
    // StoreInfo declares only a u32 view. The native instruction needs a pointer to a float, so
    // the f32 view has to be added here.
    info.buffers[0].used_types = u32(IR::Type::U32 | IR::Type::F32);
    Profile profile = TestProfile();
    profile.support_buffer_fp32_atomic_min_max = true;
    const Emitted out = Emit(b.SingleBlock(), info, RuntimeInfo{}, profile);
    EXPECT_NE(out.text.find("OpAtomicFMaxEXT"), std::string::npos);
    EXPECT_NE(out.text.find("AtomicFloat32MinMaxEXT"), std::string::npos);
    // Rules out that a signed integer maximum on the bits is emitted in place of, or next to, the
    // float instruction.
    EXPECT_EQ(out.text.find("OpAtomicSMax"), std::string::npos);
}

// The arguments of SetAttribute are the attribute, the value and the component. Unlike the depth
// test, info.stores is not filled in by hand, so the outputs have to follow from the instructions.
TEST(SpirvEmit, VertexBlockBuiltIns) {
    using IR::Attribute;
    ProgramBuilder b;
    b.Op(Opcode::SetAttribute, {Value{Attribute::Position0}, Value{1.0f}, Value{3u}});
    b.Op(Opcode::SetAttribute, {Value{Attribute::ClipDistance}, Value{0.5f}, Value{1u}});
    b.Op(Opcode::SetAttribute, {Value{Attribute::PointSize}, Value{2.0f}, Value{0u}});
    b.Op(Opcode::SetAttribute, {Value{Attribute::RenderTargetIndex}, Value{0.0f}, Value{0u}});
    Info info = ComputeInfo();
    info.sw_stage = SwStage::Vertex;
    info.hw_stage = HwStage::vs;
    const Emitted out = Emit(b.SingleBlock(), info);
    for (const char* text : {"BuiltIn ClipDistance", "BuiltIn PointSize", "BuiltIn Layer",
                             "OpCapability ShaderLayer", "OpCapability DrawParameters"}) {
        EXPECT_NE(out.text.find(text), std::string::npos) << text;
    }
    // No cull distance is written, so none may be declared.
    EXPECT_EQ(out.text.find("CullDistance"), std::string::npos);
}

using SpirvEmitDeathTest = ::testing::Test;

// Small 32-bit constants are remembered by the context: asking again, or
// asking the builder itself, gives the one id, and the next module's context
// (made in another order) gives that module's ids.
TEST(SpirvEmit, RememberedConstantsAreTheBuildersOwn) {
    const Profile profile = TestProfile();
    const RuntimeInfo runtime{};
    const Info info = ComputeInfo();
    // The first constant requested differs between the two contexts, so the ids are handed out in
    // a different order. An id kept from the first context would then fail the comparison in the
    // second.
    for (const u32 first : {5u, 1000u}) {
        Bindings bindings;
        EmitContext ctx{profile, runtime, info, bindings};
        ctx.Constant(ctx.U32[1], first);
        // 5 and 63 appear twice and 1000 is far above the rest, so first requests, repeated
        // requests and large values are all compared with the builder's own answer. In the first
        // context 5 already exists before ConstU32 is asked for it.
        for (const u32 value : {5u, 63u, 64u, 0u, 5u, 1000u, 63u}) {
            const Id remembered = ctx.ConstU32(value);
            EXPECT_EQ(remembered, ctx.Constant(ctx.U32[1], value)) << value;
            EXPECT_EQ(ctx.ConstU32(value), remembered) << value;
        }
    }
}

// EXPECT_EXIT runs the statement in a child process and passes only if that process ends with code
// 23 and its error output matches the message. The parent survives, so the loop can go on to the
// next row.
TEST(SpirvEmitDeathTest, Stops) {
    struct Row {
        Opcode op;
        std::vector<Value> args;
        const char* message;
    };
    const std::vector<Row> rows{
        {Opcode::GetScc, {}, "Unreachable instruction"},
        {Opcode::FPCmpClass32, {Value{1.0f}, Value{1u}}, "Unreachable code!"},
        {Opcode::ImageHandle, {Value{0u}, Value{0u}}, "Unreachable instruction"},
        {Opcode::LoadBufferFormatF32, {Value{0u}, Value{0u}}, "SPIR-V instruction"},
    };
    for (const Row& row : rows) {
        // The whole program is built inside the lambda, so everything the emitter touches belongs
        // to the child process.
        const auto emit = [&] {
            ProgramBuilder b;
            b.entry->PrependNewInst(b.entry->end(), row.args, row.op);
            Bindings bindings;
            (void)EmitWithInfo(TestProfile(), RuntimeInfo{}, b.SingleBlock(), StoreInfo(),
                               bindings);
        };
        EXPECT_EXIT(emit(), ::testing::ExitedWithCode(23), row.message);
    }
}

// This is a function and not a block inside EXPECT_EXIT because the preprocessor does not treat
// braces as grouping: the commas in the syntax list would split it into several macro arguments.
void EmitHalfPhi() {
    ProgramBuilder b;
    IR::Block* next = b.NewBlock();
    IR::Inst* phi = &*next->PrependNewInst(next->end(), Opcode::Phi, {}, u32(IR::Type::F16));
    // 0x3C00 is 1.0 as a half float.
    phi->AddPhiOperand(b.entry, Value::F16Bits(0x3C00));
    b.program.syntax_list = {BlockNode(b.entry), BlockNode(next), Simple(Node::Type::Return)};
    Info info = ComputeInfo();
    // Half floats are enabled, so the stop comes from the type of the phi and not from a missing
    // feature.
    info.uses_fp16 = true;
    Bindings bindings;
    (void)EmitWithInfo(TestProfile(), RuntimeInfo{}, b.program, info, bindings);
}

TEST(SpirvEmitDeathTest, PhiOfHalfType) {
    EXPECT_EXIT(EmitHalfPhi(), ::testing::ExitedWithCode(23), "Phi node type F16");
}

// StoreInfo has one buffer, which takes exactly the slot given here, while its binding number
// still starts at 0.
void EmitWithSlots(u32 first_slot) {
    ProgramBuilder b;
    Bindings bindings{.unified = 0, .buffer = first_slot};
    (void)EmitWithInfo(TestProfile(), RuntimeInfo{}, b.SingleBlock(), StoreInfo(), bindings);
}

// Every slot the host side can write is declared; one more stops.
TEST(SpirvEmitDeathTest, BufferSlotsPastThePushBlock) {
    // Called directly, in the test's own process, so it has to return. With 56 slots this uses
    // number 55, the last one; the next line asks for 56 and has to stop.
    EmitWithSlots(NUM_OFFSET_SLOTS - 1);
    EXPECT_EXIT(EmitWithSlots(NUM_OFFSET_SLOTS), ::testing::ExitedWithCode(23),
                "more than 56 buffer offset slots");
}

void EmitHalfImmediate() {
    ProgramBuilder b;
    b.Op(Opcode::StoreBufferU16, {Value{0u}, Value{0u}, Value{u16{1}}});
    Info info = StoreInfo();
    // The buffer gets a u16 view, so the store itself can be expressed and it is the immediate
    // operand that stops the emitter.
    info.buffers[0].used_types = u32(IR::Type::U16);
    Bindings bindings;
    (void)EmitWithInfo(TestProfile(), RuntimeInfo{}, b.SingleBlock(), info, bindings);
}

TEST(SpirvEmitDeathTest, ImmediateOfAnUnexpressedType) {
    EXPECT_EXIT(EmitHalfImmediate(), ::testing::ExitedWithCode(23), "Immediate type U16");
}

// The program has no 64-bit instruction. The flag in info, set against a profile that denies the
// feature, has to be enough to stop the emitter.
TEST(SpirvEmitDeathTest, Int64AtomicsWithoutSupport) {
    EXPECT_EXIT(
        {
            ProgramBuilder b;
            Info info = ComputeInfo();
            info.uses_buffer_int64_atomics = true;
            Profile profile = TestProfile();
            profile.support_buffer_int64_atomics = false;
            Bindings bindings;
            (void)EmitWithInfo(profile, RuntimeInfo{}, b.SingleBlock(), info, bindings);
        },
        ::testing::ExitedWithCode(23), "atomic Int64 buffer operations");
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test
