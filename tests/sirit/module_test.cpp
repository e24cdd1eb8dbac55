/*
 * Checks the SPIR-V words that Sirit::Module assembles, without running them on a device. A
 * typical test emits instructions, often through ComputeModule, which wraps a body in a minimal
 * compute shader, then splits the words with SpvTest::Instructions to count or compare them, or
 * hands them to the validator. The later tests cover state that a thread passes from one module to
 * the next. They use threads of their own for a start with nothing to reuse, and end one module's
 * scope before making the next, so the order of those lifetimes matters.
 */
#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sirit/sirit.h"
#include "tests/sirit/sample_modules.h"
#include "tests/sirit/spv_words.h"
#include "tests/support/vulkan/spirv_check.h"

namespace {

using Sirit::Id;
using spv::StorageClass;
using SpvTest::Instruction;

// A module with the usual header and an empty compute entry "main"; body()
// emits into its single block.
std::vector<std::uint32_t> ComputeModule(Sirit::Module& m, const std::function<void()>& body = {}) {
    // Takes a module that may already hold types or constants, but no open function. The
    // capability, the memory model, the entry point and the return are supplied here, so a body
    // should not repeat them.
    m.AddCapability(spv::Capability::Shader);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const Id void_type = m.OpTypeVoid();
    const Id main =
        m.OpFunction(void_type, spv::FunctionControlMask::MaskNone, m.OpTypeFunction(void_type));
    m.AddLabel();
    // The body runs after the label, so its instructions land in the entry block. It may end that
    // block with a branch, but must then place another label, because the OpReturn below needs an
    // open block.
    if (body) {
        body();
    }
    m.OpReturn();
    m.OpFunctionEnd();
    // No interface ids are listed. From SPIR-V 1.4 on, a body that uses a module-level variable
    // would therefore not validate; the bodies here that are validated only declare such
    // variables.
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main");
    m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, 1u, 1u, 1u);
    return m.Assemble();
}

const Instruction* FindResult(const std::vector<Instruction>& instructions, spv::Op op, Id id) {
    // Matches instructions laid out as result type, result id, then the rest, such as OpConstant.
    // Types and labels carry their result id in operand 0 and are not found this way. The pointer
    // refers into the caller's vector, which must outlive it; null means no match.
    for (const Instruction& inst : instructions) {
        if (inst.op == op && inst.operands.size() >= 2 && inst.operands[1] == id.value) {
            return &inst;
        }
    }
    return nullptr;
}

// Asks for the same declaration twice and expects the same id, then changes one part, such as
// signedness, vector size or storage class, and expects a different one. The counts at the end
// confirm that the repeats were not written either.
TEST(SpvModule, DedupTypesAndConstants) {
    Sirit::Module m(0x10600);
    const Id u32 = m.OpTypeInt(32, false);
    const Id i32 = m.OpTypeInt(32, true);
    const Id f32 = m.OpTypeFloat(32);
    EXPECT_EQ(m.OpTypeInt(32, false), u32);
    EXPECT_NE(i32, u32);
    EXPECT_EQ(m.OpTypeVector(u32, 4), m.OpTypeVector(u32, 4));
    EXPECT_NE(m.OpTypeVector(u32, 4), m.OpTypeVector(u32, 3));
    EXPECT_EQ(m.OpTypePointer(StorageClass::Function, u32),
              m.OpTypePointer(StorageClass::Function, u32));
    EXPECT_NE(m.OpTypePointer(StorageClass::Function, u32),
              m.OpTypePointer(StorageClass::Private, u32));
    EXPECT_EQ(m.OpTypeStruct(u32, f32), m.OpTypeStruct(u32, f32));
    EXPECT_EQ(m.OpTypeFunction(u32, f32), m.OpTypeFunction(u32, f32));

    // Same value of the same type: one constant; the type or the bits differ: two.
    const Id one = m.OpConstant(u32, 1u);
    EXPECT_EQ(m.OpConstant(u32, 1), one);
    EXPECT_NE(m.OpConstant(i32, 1), one);
    // The two zeros compare equal as floats but differ in bits, 0x00000000 and 0x80000000, so
    // constants have to be matched by their bits.
    EXPECT_NE(m.OpConstant(f32, 0.0f), m.OpConstant(f32, -0.0f));
    // An integer or a double given for a float type is converted first, so both calls ask for
    // 0x3F800000.
    EXPECT_EQ(m.OpConstant(f32, 1), m.OpConstant(f32, 1.0));
    const Id vec2 = m.OpTypeVector(u32, 2);
    EXPECT_EQ(m.OpConstantComposite(vec2, one, one), m.OpConstantComposite(vec2, one, one));
    EXPECT_EQ(m.OpConstantNull(vec2), m.OpConstantNull(vec2));
    const Id bool_type = m.OpTypeBool();
    // A boolean constant has its own opcode, so it does not add to the OpConstant count below.
    EXPECT_EQ(m.OpConstantTrue(bool_type), m.OpConstant(bool_type, 1));

    const auto words = ComputeModule(m);
    EXPECT_EQ(TestSupport::ValidateSpirv(words), "");
    const auto instructions = SpvTest::Instructions(words);
    EXPECT_EQ(SpvTest::Count(instructions, spv::Op::OpTypeInt), 2u);
    EXPECT_EQ(SpvTest::Count(instructions, spv::Op::OpTypeVoid), 1u);
    // One is the u32(f32) type requested twice above, the other the void() type that ComputeModule
    // makes.
    EXPECT_EQ(SpvTest::Count(instructions, spv::Op::OpTypeFunction), 2u);
    // The five are u32 1, i32 1 and the f32 values 0.0, -0.0 and 1.0. Composite and null constants
    // have opcodes of their own.
    EXPECT_EQ(SpvTest::Count(instructions, spv::Op::OpConstant), 5u);
}

// Past the first few hundred keys (the tables grow): every constant and
// decoration asked for again is the one made first, and nothing is written
// twice.
TEST(SpvModule, ManyConstantsAndDecorationsStayDeduplicated) {
    Sirit::Module m(0x10600);
    std::vector<Id> constants;
    const auto words = ComputeModule(m, [&] {
        const Id u32 = m.OpTypeInt(32, false);
        for (std::uint32_t value = 0; value < 1500; ++value) {
            constants.push_back(m.OpConstant(u32, value));
        }
        // A separate pass, so that the early values are looked up after all the later ones went
        // in, not right after they were made.
        for (std::uint32_t value = 0; value < 1500; ++value) {
            EXPECT_EQ(m.OpConstant(u32, value), constants[value]);
        }
        // This module is only counted, not validated, so the block can do without its layout
        // decorations.
        const Id pointer =
            m.OpTypePointer(StorageClass::StorageBuffer, m.OpTypeStruct(m.OpTypeRuntimeArray(u32)));
        for (std::uint32_t binding = 0; binding < 400; ++binding) {
            const Id buffer = m.AddGlobalVariable(pointer, StorageClass::StorageBuffer);
            // The second round repeats both decorations exactly, which must be accepted and add
            // nothing.
            for (int twice = 0; twice < 2; ++twice) {
                m.Decorate(buffer, spv::Decoration::DescriptorSet, 0u);
                m.Decorate(buffer, spv::Decoration::Binding, binding);
            }
            // Binding already has another value on this variable. The refused call must also leave
            // nothing behind, or the count of 800 below would be exceeded.
            EXPECT_THROW(m.Decorate(buffer, spv::Decoration::Binding, binding + 1),
                         std::logic_error);
        }
    });
    const auto instructions = SpvTest::Instructions(words);
    EXPECT_EQ(SpvTest::Count(instructions, spv::Op::OpConstant), 1500u);
    // 400 buffers with DescriptorSet and Binding each.
    EXPECT_EQ(SpvTest::Count(instructions, spv::Op::OpDecorate), 800u);
}

// Two users of one array or block shape each decorate it: the module carries
// every decoration once and validates.
TEST(SpvModule, DecorationsOnSharedTypesAreWrittenOnce) {
    Sirit::Module m(0x10600);
    const auto words = ComputeModule(m, [&] {
        // On the second pass the float, array, struct and pointer requests give back the ids of
        // the first, so their decorations are repeats.
        for (int user = 0; user < 2; ++user) {
            const Id f32 = m.OpTypeFloat(32);
            const Id array = m.OpTypeRuntimeArray(f32);
            m.Decorate(array, spv::Decoration::ArrayStride, 4u);
            const Id block = m.OpTypeStruct(array);
            m.Decorate(block, spv::Decoration::Block);
            m.MemberDecorate(block, 0, spv::Decoration::Offset, 0u);
            const Id pointer = m.OpTypePointer(StorageClass::StorageBuffer, block);
            // Variables are not shared: each pass gets a new one. If both passes got the same id,
            // the second Binding value would conflict with the first.
            const Id buffer = m.AddGlobalVariable(pointer, StorageClass::StorageBuffer);
            m.Decorate(buffer, spv::Decoration::DescriptorSet, 0u);
            m.Decorate(buffer, spv::Decoration::Binding, static_cast<std::uint32_t>(user));
        }
    });
    EXPECT_EQ(TestSupport::ValidateSpirv(words), "") << TestSupport::DisassembleSpirv(words);
    const auto instructions = SpvTest::Instructions(words);
    EXPECT_EQ(SpvTest::Count(instructions, spv::Op::OpMemberDecorate), 1u);
    // One ArrayStride and one Block for the shared types, plus DescriptorSet and Binding on each
    // of the two variables: 1 + 1 + 2 * 2 = 6.
    EXPECT_EQ(SpvTest::Count(instructions, spv::Op::OpDecorate), 6u);
}

// The section of the logical layout an instruction belongs to.
int Section(spv::Op op, bool in_functions) {
    // Comes before the switch because OpVariable occurs both at module level and inside functions.
    // Judged by opcode alone, a local variable would get 10 after the function's 11 and look out
    // of order.
    if (in_functions) {
        return 11;
    }
    switch (op) {
    case spv::Op::OpCapability:
        return 1;
    case spv::Op::OpExtension:
        return 2;
    case spv::Op::OpExtInstImport:
        return 3;
    case spv::Op::OpMemoryModel:
        return 4;
    case spv::Op::OpEntryPoint:
        return 5;
    case spv::Op::OpExecutionMode:
        return 6;
    // Debug instructions take two numbers, 7 and 8, because the layout puts strings before names.
    case spv::Op::OpString:
        return 7;
    case spv::Op::OpName:
    case spv::Op::OpMemberName:
        return 8;
    case spv::Op::OpDecorate:
    case spv::Op::OpMemberDecorate:
        return 9;
    default:
        return 10; // types, constants, global variables
    }
}

TEST(SpvModule, LogicalLayoutOrder) {
    // Everything is requested in an order the layout does not allow: the
    // function first, module-level declarations afterwards, a local variable
    // after other instructions of the block.
    Sirit::Module m(0x10600);
    const Id void_type = m.OpTypeVoid();
    const Id f32 = m.OpTypeFloat(32);
    const Id main =
        m.OpFunction(void_type, spv::FunctionControlMask::MaskNone, m.OpTypeFunction(void_type));
    m.AddLabel();
    // The first use of an extended instruction also brings in its import, here from the middle of
    // a function, although the import belongs near the start of the module.
    const Id sine = m.OpSin(f32, m.OpConstant(f32, 0.5f));
    const Id local = m.AddLocalVariable(m.OpTypePointer(StorageClass::Function, f32));
    m.OpStore(local, sine);
    // Requested while the function is open, so the declaration has to go to the module-level
    // section and not into the block.
    const Id out =
        m.AddGlobalVariable(m.OpTypePointer(StorageClass::Private, f32), StorageClass::Private);
    m.OpStore(out, m.OpLoad(f32, local));
    m.OpReturn();
    m.OpFunctionEnd();
    // Annotations, names and strings come after the function has closed, although the layout
    // places them ahead of it.
    m.Decorate(sine, spv::Decoration::NoContraction);
    m.Name(main, "main");
    m.OpString("0x1234abcd");
    // The Private variable is listed as interface because the function stores to it and the module
    // is SPIR-V 1.6; the validator requires this from version 1.4 on.
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", out);
    m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, 1u, 1u, 1u);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    m.AddExtension("SPV_KHR_float_controls");
    m.AddCapability(spv::Capability::Shader);
    // Added twice on purpose; the count below expects one OpCapability.
    m.AddCapability(spv::Capability::Shader);

    const auto words = m.Assemble();
    ASSERT_EQ(TestSupport::ValidateSpirv(words), "");
    // The checked header words are the magic number, the version and, at index 3, the id bound.
    EXPECT_EQ(words[0], spv::MagicNumber);
    EXPECT_EQ(words[1], 0x10600u);
    EXPECT_EQ(words[3], m.Bound());

    const auto instructions = SpvTest::Instructions(words);
    int last = 0;
    bool in_functions = false;
    for (const Instruction& inst : instructions) {
        // Updated before Section is called, so OpFunction itself already counts as 11. It never
        // goes back to false, so a module-level declaration placed after a function would pass as
        // 11 here and is left to the validator above.
        in_functions = in_functions || inst.op == spv::Op::OpFunction;
        const int section = Section(inst.op, in_functions);
        // Equal sections may follow each other, so the order must be non-decreasing, not strictly
        // rising.
        EXPECT_GE(section, last) << "opcode " << static_cast<int>(inst.op) << " out of order";
        last = section;
    }
    EXPECT_EQ(SpvTest::Count(instructions, spv::Op::OpCapability), 1u);
    EXPECT_EQ(SpvTest::Count(instructions, spv::Op::OpExtInstImport), 1u);

    // The local variable leads the block although it was requested later.
    for (std::size_t i = 0; i < instructions.size(); ++i) {
        // Looks at the first block only, which is the function's entry block, where SPIR-V
        // requires local variables to stand.
        if (instructions[i].op == spv::Op::OpLabel) {
            ASSERT_LT(i + 1, instructions.size());
            EXPECT_EQ(instructions[i + 1].op, spv::Op::OpVariable);
            // Operand 0 of OpVariable is the pointer type, operand 1 the result id.
            EXPECT_EQ(instructions[i + 1].operands[1], local.value);
            break;
        }
    }
}

TEST(SpvModule, DeferredPhiBackEdge) {
    // The loop's phis name a value defined after them; the module must be
    // complete and valid once the phis are patched.
    const auto words = SpvTest::LoopSumModule();
    EXPECT_EQ(TestSupport::ValidateSpirv(words), "");
    const auto instructions = SpvTest::Instructions(words);
    std::size_t phis = 0;
    for (const Instruction& inst : instructions) {
        if (inst.op != spv::Op::OpPhi) {
            continue;
        }
        ++phis;
        // Result type, result id, then a value and a parent block for each of two predecessors: 2
        // + 2 * 2 = 6.
        ASSERT_EQ(inst.operands.size(), 6u);
        // Starts past the type and the result id. Id 0 is never valid in SPIR-V, so a zero here
        // means a slot that was not filled in.
        for (std::size_t i = 2; i < inst.operands.size(); ++i) {
            EXPECT_NE(inst.operands[i], 0u) << "unpatched phi operand " << i;
        }
    }
    EXPECT_EQ(phis, 2u);
}

// Fixes the contract of PatchDeferredPhi's callback: which index and block it receives, in which
// order, and that a patched phi is not offered again. The assembled words are not looked at; the
// checks sit inside the body.
TEST(SpvModule, PatchVisitsPhisInEmissionOrderAndOnlyOnce) {
    Sirit::Module m(0x10600);
    std::vector<std::pair<std::size_t, std::uint32_t>> seen;
    const Id u32 = m.OpTypeInt(32, false);
    ComputeModule(m, [&] {
        // Phis need predecessors; build a diamond of blocks around them.
        const Id a = m.OpLabel();
        const Id b = m.OpLabel();
        const Id c = m.OpLabel();
        const Id join = m.OpLabel();
        // ComputeModule has already opened the entry block, so the body leaves it with a branch
        // before placing its own labels.
        m.OpBranch(a);
        m.AddLabel(a);
        const Id bool_type = m.OpTypeBool();
        m.OpSelectionMerge(join, spv::SelectionControlMask::MaskNone);
        m.OpBranchConditional(m.OpConstantTrue(bool_type), b, c);
        m.AddLabel(b);
        m.OpBranch(join);
        m.AddLabel(c);
        m.OpBranch(join);
        m.AddLabel(join);
        m.DeferredOpPhi(u32, std::array{b, c});
        // The parents are swapped against the first phi, so the recorded blocks tell the two phis
        // apart.
        m.DeferredOpPhi(u32, std::array{c, b});
        const Id value = m.OpConstant(u32, 7u);
        // The index is the parent's position within its own phi, not the number of the phi. The
        // returned pair supplies the value and the parent block for that slot.
        m.PatchDeferredPhi([&](std::size_t index, Id block) {
            seen.emplace_back(index, block.value);
            return std::pair{value, block};
        });
        // A second patch finds nothing left to do.
        m.PatchDeferredPhi([&](std::size_t, Id block) {
            ADD_FAILURE() << "phi patched twice";
            return std::pair{value, block};
        });
        // Two phis with two parents each give four calls. A fatal failure here leaves only this
        // lambda; ComputeModule still closes the function and assembles.
        ASSERT_EQ(seen.size(), 4u);
        EXPECT_EQ(seen[0], (std::pair<std::size_t, std::uint32_t>{0, b.value}));
        EXPECT_EQ(seen[1], (std::pair<std::size_t, std::uint32_t>{1, c.value}));
        // The second phi starts again at index 0, with c as its first parent.
        EXPECT_EQ(seen[2], (std::pair<std::size_t, std::uint32_t>{0, c.value}));
        EXPECT_EQ(seen[3], (std::pair<std::size_t, std::uint32_t>{1, b.value}));
    });
}

// Checks the literal words of constants by type. Narrow integers are cut to their width and then
// widened to a word by sign or by zeros: 300 in u8 is 300 - 256 = 44, while 0x80 in s8 becomes
// 0xFFFFFF80. 64-bit values take two words, low word first.
TEST(SpvModule, ConstantEncodings) {
    // make builds one constant and returns its id; words holds the literal expected after the
    // result type and the result id.
    struct Case {
        const char* name;
        std::function<Id(Sirit::Module&)> make;
        std::vector<std::uint32_t> words;
    };
    // The half-float cases sit on rounding borders. 65520 lies midway between 65504, the largest
    // finite value, and 65536, and ties to infinity. 2^-25 is midway between zero and the smallest
    // subnormal 2^-24 and ties to zero. 1 + 2^-11 is midway between 0x3C00 and 0x3C01 and goes to
    // the even 0x3C00.
    const std::vector<Case> cases = {
        {"u8 truncates", [](auto& m) { return m.OpConstant(m.OpTypeInt(8, false), 300u); }, {44}},
        {"s8 sign-extends",
         [](auto& m) { return m.OpConstant(m.OpTypeInt(8, true), 0x80u); },
         {0xFFFFFF80u}},
        {"s16 -1", [](auto& m) { return m.OpConstant(m.OpTypeInt(16, true), -1); }, {0xFFFFFFFFu}},
        {"u16 keeps high bits zero",
         [](auto& m) { return m.OpConstant(m.OpTypeInt(16, false), -1); },
         {0xFFFFu}},
        {"s32 -5", [](auto& m) { return m.OpConstant(m.OpTypeInt(32, true), -5); }, {0xFFFFFFFBu}},
        {"u64 low word first",
         [](auto& m) { return m.OpConstant(m.OpTypeInt(64, false), std::uint64_t{0x100000002}); },
         {2, 1}},
        {"s64 -2",
         [](auto& m) { return m.OpConstant(m.OpTypeInt(64, true), -2); },
         {0xFFFFFFFEu, 0xFFFFFFFFu}},
        {"f32 from an integer is a number",
         [](auto& m) { return m.OpConstant(m.OpTypeFloat(32), 1); },
         {0x3F800000u}},
        {"f64 1.0", [](auto& m) { return m.OpConstant(m.OpTypeFloat(64), 1.0); }, {0, 0x3FF00000u}},
        {"f16 1.0", [](auto& m) { return m.OpConstant(m.OpTypeFloat(16), 1.0f); }, {0x3C00u}},
        {"f16 -2.5", [](auto& m) { return m.OpConstant(m.OpTypeFloat(16), -2.5f); }, {0xC100u}},
        {"f16 65520 rounds to infinity",
         [](auto& m) { return m.OpConstant(m.OpTypeFloat(16), 65520.0f); },
         {0x7C00u}},
        {"f16 65504 is the largest",
         [](auto& m) { return m.OpConstant(m.OpTypeFloat(16), 65504.0f); },
         {0x7BFFu}},
        {"f16 smallest subnormal",
         [](auto& m) { return m.OpConstant(m.OpTypeFloat(16), 0x1p-24f); },
         {0x0001u}},
        {"f16 half the smallest subnormal ties to zero",
         [](auto& m) { return m.OpConstant(m.OpTypeFloat(16), 0x1p-25f); },
         {0x0000u}},
        {"f16 1 + 2^-11 ties to even",
         [](auto& m) { return m.OpConstant(m.OpTypeFloat(16), 1.0f + 0x1p-11f); },
         {0x3C00u}},
    };
    for (const Case& c : cases) {
        Sirit::Module m(0x10600);
        const Id id = c.make(m);
        // Assemble throws without a memory model. Capabilities for the 8-, 16- and 64-bit types
        // are left out because this module is parsed but not validated.
        m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
        const auto instructions = SpvTest::Instructions(m.Assemble());
        // The result points into instructions, which is why that vector is a named local.
        const Instruction* constant = FindResult(instructions, spv::Op::OpConstant, id);
        ASSERT_NE(constant, nullptr) << c.name;
        // Skips the result type and the result id, leaving the literal words.
        EXPECT_EQ(
            std::vector<std::uint32_t>(constant->operands.begin() + 2, constant->operands.end()),
            c.words)
            << c.name;
    }
}

// Each case makes one mistake that has to end in an exception, either at the faulty call or at
// Assemble. Any exception satisfies the check, so a case should be correct in every other respect,
// or it could pass for the wrong reason.
TEST(SpvModule, MisuseThrowsInsteadOfWritingABrokenModule) {
    struct Case {
        const char* name;
        std::function<void(Sirit::Module&)> misuse;
    };
    // Leaves the module with a function open but no label placed yet, so the cases that need a
    // block must add one.
    auto open_function = [](Sirit::Module& m) {
        const Id void_type = m.OpTypeVoid();
        return m.OpFunction(void_type, spv::FunctionControlMask::MaskNone,
                            m.OpTypeFunction(void_type));
    };
    const std::vector<Case> cases = {
        {"instruction outside a function",
         [](Sirit::Module& m) { m.OpIAdd(m.OpTypeInt(32, false), Id{1}, Id{1}); }},
        {"instruction before the first label",
         [&](Sirit::Module& m) {
             open_function(m);
             // The function is open but has no block that could hold the instruction.
             m.OpReturn();
         }},
        {"nested function",
         [&](Sirit::Module& m) {
             open_function(m);
             open_function(m);
         }},
        {"assemble with an open function",
         [&](Sirit::Module& m) {
             open_function(m);
             m.AddLabel();
             // Set so that the open function is the one thing left for Assemble to object to.
             m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
             m.Assemble();
         }},
        {"assemble with an unpatched phi",
         [&](Sirit::Module& m) {
             open_function(m);
             const Id entry = m.AddLabel();
             // The phi is never patched, while the rest of the module is finished properly, so the
             // throw has to come from the open phi slots.
             m.DeferredOpPhi(m.OpTypeInt(32, false), std::array{entry});
             m.OpReturn();
             m.OpFunctionEnd();
             m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
             m.Assemble();
         }},
        {"assemble without a memory model", [](Sirit::Module& m) { m.Assemble(); }},
        {"local variable outside a function",
         [](Sirit::Module& m) {
             m.AddLocalVariable(m.OpTypePointer(StorageClass::Function, m.OpTypeBool()));
         }},
        {"global variable in Function storage",
         [](Sirit::Module& m) {
             // The pointer type and the storage argument agree; what is wrong is Function storage
             // at module level.
             m.AddGlobalVariable(m.OpTypePointer(StorageClass::Function, m.OpTypeBool()),
                                 StorageClass::Function);
         }},
        {"phi patched with id 0",
         [&](Sirit::Module& m) {
             open_function(m);
             const Id entry = m.AddLabel();
             m.DeferredOpPhi(m.OpTypeInt(32, false), std::array{entry});
             // A default Id is 0, which names nothing in SPIR-V, so the patch itself must refuse
             // it.
             m.PatchDeferredPhi([](std::size_t, Id block) { return std::pair{Id{}, block}; });
         }},
        {"string with a NUL", [](Sirit::Module& m) { m.Name(Id{1}, std::string_view("a\0b", 3)); }},
        {"conflicting decoration",
         [](Sirit::Module& m) {
             const Id array = m.OpTypeRuntimeArray(m.OpTypeFloat(32));
             m.Decorate(array, spv::Decoration::ArrayStride, 4u);
             // Asking for the array type again returns the id decorated above, so strides 4 and 8
             // meet on one type.
             m.Decorate(m.OpTypeRuntimeArray(m.OpTypeFloat(32)), spv::Decoration::ArrayStride, 8u);
         }},
        {"conflicting member decoration",
         [](Sirit::Module& m) {
             const Id block = m.OpTypeStruct(m.OpTypeFloat(32));
             m.MemberDecorate(block, 0, spv::Decoration::Offset, 0u);
             // Same struct, same member and same decoration, but another value than the line
             // before.
             m.MemberDecorate(block, 0, spv::Decoration::Offset, 4u);
         }},
        {"constant of a vector type",
         [](Sirit::Module& m) { m.OpConstant(m.OpTypeVector(m.OpTypeFloat(32), 2), 1.0f); }},
        {"decoration on an id not handed out",
         [](Sirit::Module& m) { m.Decorate(Id{1u << 30}, spv::Decoration::Flat); }},
        {"text for a string that was never made",
         [](Sirit::Module& m) {
             m.SetStringText(m.OpString("a"), "b");
             // The module has made a single string and nothing else, so id 7 belongs to no string.
             // Replacing the text of a real string, as in the line above, is allowed.
             m.SetStringText(Id{7}, "c");
         }},
    };
    for (const Case& c : cases) {
        Sirit::Module m(0x10600);
        EXPECT_ANY_THROW(c.misuse(m)) << c.name;
    }
}

TEST(SpvModule, ExtendedSetsAreImportedOnceWithTheirExtensions) {
    // SPIR-V 1.5 on purpose: non-semantic instruction sets became part of the core in 1.6, and
    // with that version the second extension would not be expected.
    Sirit::Module m(0x10500);
    const auto words = ComputeModule(m, [&] {
        const Id u32 = m.OpTypeInt(32, false);
        const Id a = m.OpConstant(u32, 3u);
        m.OpUMin(u32, a, a);
        // OpUMin and OpUMax come from the same set, so the second use must not import it again.
        m.OpUMax(u32, a, a);
        m.OpUMin3AMD(u32, a, a, a);
        // Needs both the import of its set and an extension whose name differs from the set's. For
        // the AMD instruction above, the two names are the same.
        m.OpDebugPrintf(m.OpString("%u"), a);
    });
    const auto instructions = SpvTest::Instructions(words);
    std::vector<std::string> imports;
    std::vector<std::string> extensions;
    for (const Instruction& inst : instructions) {
        auto text = [](const std::vector<std::uint32_t>& ops, std::size_t first) {
            // A SPIR-V string is packed into words from the lowest byte up and ends with a NUL, so
            // on a little-endian host the words can be read as a C string.
            return std::string(reinterpret_cast<const char*>(ops.data() + first));
        };
        // OpExtInstImport has its result id in operand 0 and the text from operand 1 on;
        // OpExtension has no result, so its text starts at 0.
        if (inst.op == spv::Op::OpExtInstImport) {
            imports.push_back(text(inst.operands, 1));
        } else if (inst.op == spv::Op::OpExtension) {
            extensions.push_back(text(inst.operands, 0));
        }
    }
    // Imports and extensions are expected in the order of first use.
    EXPECT_EQ(imports, (std::vector<std::string>{"GLSL.std.450", "SPV_AMD_shader_trinary_minmax",
                                                 "NonSemantic.DebugPrintf"}));
    // Before SPIR-V 1.6 the non-semantic sets need their extension too.
    EXPECT_EQ(extensions, (std::vector<std::string>{"SPV_AMD_shader_trinary_minmax",
                                                    "SPV_KHR_non_semantic_info"}));
}

// Extensions are a set by name: one added again is written once, one whose
// name starts another's is its own.
TEST(SpvModule, ExtensionsAddedAgainAreWrittenOnce) {
    Sirit::Module m;
    // The second name is the first without its last letter, so comparing only a common prefix
    // would drop it. The module is never validated, so the name need not be a real extension.
    for (const char* name : {"SPV_KHR_float_controls", "SPV_KHR_float_control",
                             "SPV_KHR_float_controls", "SPV_KHR_float_control"}) {
        m.AddExtension(name);
    }
    std::vector<std::string> extensions;
    for (const Instruction& inst : SpvTest::Instructions(ComputeModule(m))) {
        if (inst.op == spv::Op::OpExtension) {
            extensions.emplace_back(reinterpret_cast<const char*>(inst.operands.data()));
        }
    }
    // The order is that of the first additions; the repeats do not move anything.
    EXPECT_EQ(extensions,
              (std::vector<std::string>{"SPV_KHR_float_controls", "SPV_KHR_float_control"}));
}

TEST(SpvModule, EveryPlacedLabelReachesTheOverride) {
    // Overrides the virtual AddLabel to note each label on its way to the base class.
    // ComputeModule sees only a Sirit::Module reference, so its calls show whether the virtual
    // path is taken.
    struct Recording : Sirit::Module {
        using Sirit::Module::AddLabel;
        std::vector<Id> placed;
        Id AddLabel(Id label) override {
            placed.push_back(label);
            // The qualified call does the actual placing; without the qualifier it would call this
            // override again without end.
            return Sirit::Module::AddLabel(label);
        }
    };
    Recording m;
    // OpLabel only reserves an id, so it can be called before a function exists and the branch can
    // name a block placed later.
    const Id forward = m.OpLabel();
    const auto words = ComputeModule(m, [&] {
        // Ends the entry block; the OpReturn that ComputeModule adds then closes the forward
        // block.
        m.OpBranch(forward);
        m.AddLabel(forward);
    });
    EXPECT_EQ(TestSupport::ValidateSpirv(words), "");
    ASSERT_EQ(m.placed.size(), 2u); // the entry block from AddLabel(), then the forward one
    EXPECT_EQ(m.placed[1], forward);
}

// A thread hands a finished module's buffers to its next module: the words
// must not depend on what was built before, even a large module or one
// abandoned with a function, locals and unpatched phis still open.
TEST(SpvModule, ReusedBuilderStateGivesTheSameWords) {
    using Sample = std::vector<std::uint32_t> (*)();
    const std::vector<Sample> samples{SpvTest::LoopSumModule, SpvTest::SelectionImageModule,
                                      SpvTest::TriangleVertexModule,
                                      SpvTest::TriangleFragmentModule};
    std::vector<std::vector<std::uint32_t>> fresh;
    for (const Sample sample : samples) {
        // A new thread has no earlier module to take buffers from, so these words serve as the
        // reference. Joining at once keeps the push_back calls from overlapping and the results in
        // the order of samples.
        std::thread{[&] { fresh.push_back(sample()); }}.join();
    }
    // Leaves as much state behind as it can: another version, memory model and capability than
    // usual, a string, a decoration, and an open function with a local and an unpatched phi. It is
    // destroyed without Assemble.
    const auto abandoned = [] {
        Sirit::Module m(0x10300);
        m.AddCapability(spv::Capability::Int64);
        m.AddExtension("SPV_KHR_storage_buffer_storage_class");
        m.OpExtInstImport("GLSL.std.450");
        m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::Simple);
        m.OpString("left behind");
        const Id u32 = m.OpTypeInt(32, false);
        m.Decorate(m.OpTypeRuntimeArray(u32), spv::Decoration::ArrayStride, 4u);
        const Id void_type = m.OpTypeVoid();
        m.OpFunction(void_type, spv::FunctionControlMask::MaskNone, m.OpTypeFunction(void_type));
        const Id block = m.AddLabel();
        m.AddLocalVariable(m.OpTypePointer(StorageClass::Function, u32), StorageClass::Function);
        const std::array<Id, 2> parents{block, block};
        m.DeferredOpPhi(u32, parents);
    };
    // 5000 additions over the constants 0 to 5000, to leave large buffers and tables to the next
    // module.
    const auto large = [] {
        Sirit::Module m;
        ComputeModule(m, [&] {
            const Id u32 = m.OpTypeInt(32, false);
            for (std::uint32_t i = 0; i < 5000; ++i) {
                m.OpIAdd(u32, m.Constant(u32, i), m.Constant(u32, i + 1));
            }
        });
    };
    for (std::size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        // Each sample is built after an abandoned module, after a large one and after a finished
        // module of its own kind, and must give the reference words all three times.
        abandoned();
        EXPECT_EQ(samples[i](), fresh[i]);
        large();
        EXPECT_EQ(samples[i](), fresh[i]);
        EXPECT_EQ(samples[i](), fresh[i]);
    }
}

// A string's text set again reads as if it had been made with that text,
// whether it takes as many words as the old one or not.
TEST(SpvModule, StringTextSetAgainAsIfMadeWithIt) {
    const auto module = [](std::string_view first, std::string_view second) {
        Sirit::Module m;
        const Id string = m.OpString(first);
        // A second string stands behind the one under test, so text that grows and overwrites or
        // misplaces what follows it shows up in the comparison.
        m.OpString("after");
        // An empty second text means no replacement, which is how the expected words are made.
        if (!second.empty()) {
            m.SetStringText(string, second);
        }
        return ComputeModule(m);
    };
    // With its NUL, the old text takes 2 words. The new ones take 2, 2, 3 and 5; "0x12" fills just
    // 5 of 8 bytes, so the leftover characters of the old text must be cleared.
    for (const std::string_view text : {"0x1234", "0x12", "0x1234567", "0x123456789abcdef0"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(module("0x9876", text), module(text, {}));
    }
}

// A module's start that later modules resume from instead of making it
// again, and what each of them adds after it.
void ResumableStart(Sirit::Module& m) {
    // Has to stay the first id made here, because AfterStart refers to this string as Id{1}.
    m.OpString("0x1234");
    // Name returns the id it was given, so the type can be made and named in one expression.
    const Id u32 = m.Name(m.OpTypeInt(32, false), "u32");
    m.Constant(u32, 1u);
    // AfterStart asks for this array type and this stride again, so a resumed module must still
    // know both.
    m.Decorate(m.OpTypeRuntimeArray(u32), spv::Decoration::ArrayStride, 4u);
}

std::vector<std::uint32_t> AfterStart(Sirit::Module& m, std::uint32_t constants) {
    // Replaces a text from before the resume point by a longer one: 3 words with the NUL instead
    // of 2.
    m.SetStringText(Id{1}, "0x9abcdef0");
    m.AddExtension("SPV_KHR_storage_buffer_storage_class");
    m.Constant(m.OpTypeFloat(32), 0.5f);
    const Id u32 = m.OpTypeInt(32, false);
    m.Decorate(u32, spv::Decoration::RelaxedPrecision);
    const Id array = m.OpTypeRuntimeArray(u32);
    // Already decorated by ResumableStart with the same value, so this adds nothing.
    m.Decorate(array, spv::Decoration::ArrayStride, 4u);
    m.Decorate(m.OpTypeStruct(array), spv::Decoration::Block);
    return ComputeModule(m, [&] {
        // The count controls how many distinct constants are added, and with it how far the tables
        // grow. For i = 1 the constant is the one from the start.
        for (std::uint32_t i = 0; i < constants; ++i) {
            m.OpIAdd(u32, m.Constant(u32, i), m.Constant(u32, 1u));
        }
    });
}

// A module resumed at the point the module before it saved gives the words
// of one made from nothing, whatever that module added after the point or
// left open.
TEST(SpvModule, ResumedModuleGivesTheWordsOfAMadeOne) {
    constexpr std::uint64_t TAG = 7;
    std::vector<std::uint32_t> made;
    // Built in a thread of its own, so the reference owes nothing to an earlier module.
    std::thread{[&] {
        Sirit::Module m;
        ResumableStart(m);
        made = AfterStart(m, 10);
    }}.join();
    // All these modules share one thread, since the resume point passes between modules of the
    // same thread. The inner scopes destroy each module before the next one is constructed.
    std::thread{[&] {
        {
            Sirit::Module first(spv::Version, TAG);
            // Nothing has been saved in this thread yet, so asking for the tag is harmless and the
            // module starts empty.
            EXPECT_FALSE(first.Resumed());
            ResumableStart(first);
            // Saved before AfterStart, so all that follows in this module must be gone when the
            // next one resumes.
            first.SaveResumePoint(TAG);
            // Ten times as many constants as in the compared modules, so leftovers would change
            // their words or ids.
            AfterStart(first, 100);
        }
        {
            Sirit::Module abandoned(spv::Version, TAG);
            ASSERT_TRUE(abandoned.Resumed());
            // Everything from here on is added after the point and never finished: a capability, a
            // decoration on a type from the start, an open function and an unpatched phi.
            abandoned.AddCapability(spv::Capability::Int64);
            const Id u32 = abandoned.OpTypeInt(32, false);
            abandoned.Decorate(u32, spv::Decoration::NonWritable);
            const Id void_type = abandoned.OpTypeVoid();
            abandoned.OpFunction(void_type, spv::FunctionControlMask::MaskNone,
                                 abandoned.OpTypeFunction(void_type));
            const Id block = abandoned.AddLabel();
            const std::array<Id, 2> parents{block, block};
            abandoned.DeferredOpPhi(u32, parents);
        }
        // The first round resumes after an abandoned module, the second after one that was resumed
        // and finished. None of them saves again, so the same point must last through them all.
        for (int i = 0; i < 2; ++i) {
            Sirit::Module resumed(spv::Version, TAG);
            ASSERT_TRUE(resumed.Resumed());
            // The ids the modules before gave types are no types now.
            for (std::uint32_t next = 0; next < 3; ++next) {
                // Bound() is the first id not in use, so these ids were handed out only by earlier
                // modules. The refused calls must leave no trace either, since the words are
                // compared right after.
                EXPECT_THROW(resumed.Constant(Id{resumed.Bound() + next}, 1u),
                             std::invalid_argument);
            }
            // Ten constants, as in the reference, so the words can be compared directly.
            EXPECT_EQ(AfterStart(resumed, 10), made);
        }
    }}.join();
}

// The next module starts empty when it asks for another tag or version, asks
// for none, or when the module before grew its tables past the point.
TEST(SpvModule, ResumePointIsLeftWhereItNoLongerHolds) {
    constexpr std::uint64_t TAG = 7;
    struct Case {
        const char* what;
        std::uint32_t version;
        std::uint64_t tag;
        // How many constants the earlier module adds after saving its point.
        std::uint32_t constants_before;
    };
    // Only the first row should resume. The next three ask for something other than what was
    // saved; the last asks for the same, but 2000 constants have made the table outgrow the point.
    constexpr Case CASES[] = {
        {"same point", spv::Version, TAG, 10},    {"other tag", spv::Version, TAG + 1, 10},
        {"other version", 0x10300, TAG, 10},      {"no tag", spv::Version, 0, 10},
        {"grown table", spv::Version, TAG, 2000},
    };
    // The words of a module with no content of its own, compared below with modules that must not
    // have resumed.
    std::vector<std::uint32_t> empty;
    std::thread{[&] {
        Sirit::Module m;
        empty = ComputeModule(m);
    }}.join();
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.what);
        // A thread for each case, so no resume point from the case before can be found.
        std::thread{[&] {
            {
                Sirit::Module before(spv::Version, TAG);
                ResumableStart(before);
                before.SaveResumePoint(TAG);
                AfterStart(before, c.constants_before);
            }
            Sirit::Module next(c.version, c.tag);
            // The limit of 100 just separates the two amounts used in CASES, 10 and 2000; it is
            // not the size at which a table grows.
            const bool resumes =
                c.tag == TAG && c.version == spv::Version && c.constants_before < 100;
            EXPECT_EQ(next.Resumed(), resumes);
            // The row with another version is left out, because its header would differ from the
            // reference even with no leftovers.
            if (!resumes && c.version == spv::Version) {
                EXPECT_EQ(ComputeModule(next), empty);
            }
        }}.join();
    }
    Sirit::Module open;
    open.OpFunction(open.OpTypeVoid(), spv::FunctionControlMask::MaskNone,
                    open.OpTypeFunction(open.OpTypeVoid()));
    // A point cannot be saved while a function is open.
    EXPECT_THROW(open.SaveResumePoint(TAG), std::logic_error);
    // Tag 0 stands for asking for no resume point, so it cannot name one.
    EXPECT_THROW(Sirit::Module{}.SaveResumePoint(0), std::logic_error);
}

TEST(SpvModule, SampleModulesValidate) {
    // The loop sample is not in this list because DeferredPhiBackEdge validates it.
    for (const auto& words : {SpvTest::SelectionImageModule(), SpvTest::TriangleVertexModule(),
                              SpvTest::TriangleFragmentModule()}) {
        EXPECT_EQ(TestSupport::ValidateSpirv(words), "") << TestSupport::DisassembleSpirv(words);
    }
}

} // namespace
