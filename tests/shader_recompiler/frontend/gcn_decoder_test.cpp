// Decoder and format-table behaviour that the assembler corpus cannot show:
// opcode numbering, literals and destination counts, SDWA and DPP dwords,
// truncated code and the stops.

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gcn_test_util.h"
#include "shader_recompiler/frontend/format.h"

namespace {

using namespace Shader::Gcn;
using namespace GcnTest;

// EXPECT_EQ does not end the test, so after a failed decode the instruction still comes back, in
// whatever state TryDecode left it, and the caller's own checks run on it. When a test reports
// many failures, read the first one.
GcnInst Decode(const std::vector<u32>& words) {
    GcnInst inst;
    const DecodeError error = TryDecode(words, inst);
    EXPECT_EQ(error, DecodeError::None);
    return inst;
}

// Opcode values run through one numbering shared by the encodings, so a flat value is the
// encoding's base plus its own op number. The figures below give base 165 for VOPC, 413 for VOP2
// and 559 for VOP3.
u32 Flat(Opcode op) {
    return static_cast<u32>(op);
}

TEST(GcnDecoder, OpcodesLiteralsAndDestinations) {
    // S_MOV_B32 vcc_hi, literal.
    GcnInst mov = Decode({0xBEEB03FFu, 0xCAFEF00Du});
    // 0xBEEB03FF holds destination 0x6B (107) in bits 16 to 22, op 3 in bits 8 to 15 and source
    // 255, the code that asks for a literal dword.
    EXPECT_EQ(mov.opcode, Opcode::S_MOV_B32);
    EXPECT_EQ(mov.dst[0].kind(), OperandKind::VccHi);
    EXPECT_EQ(mov.dst[0].code, 107u);
    EXPECT_EQ(mov.src[0].kind(), OperandKind::Literal);
    // For a plain literal the operand's code is replaced by the dword's value, so 255 no longer
    // shows after decoding.
    EXPECT_EQ(mov.src[0].code, 0xCAFEF00Du);
    EXPECT_EQ(mov.length, 8u);

    // Bit 16 of a VOP3 word is the opcode's high bit.
    GcnInst or3 = Decode(Vop3({.op = 882, .vdst = 1, .src0 = 258, .src1 = 259, .src2 = 260}));
    // An operation without a short encoding sits at the VOP3 base plus its ten-bit op number: 559
    // + 882 = 1441. V_MAD_F32 below follows the same sum, 559 + 321 = 880.
    EXPECT_EQ(or3.opcode, Opcode::V_OR3_B32);
    EXPECT_EQ(Flat(or3.opcode), 1441u);

    // The same operation has one flat value in every encoding.
    EXPECT_EQ(Flat(Decode({Vop2(3, 1, 258, 3)}).opcode), 416u);
    // VOP3 numbers a VOP2 operation 256 higher, so 259 is op 3 and folds back to 413 + 3 = 416.
    // Compares keep their number in VOP3: op 2 gives 165 + 2 = 167 both ways.
    EXPECT_EQ(Flat(Decode(Vop3({.op = 259, .vdst = 1})).opcode), 416u);
    EXPECT_EQ(Flat(Decode({Vopc(2, 258, 3)}).opcode), 167u);
    EXPECT_EQ(Flat(Decode(Vop3({.op = 2, .vdst = 106})).opcode), 167u);

    // V_ADD_I32: carry to the scalar destination in VOP3, to VCC in VOP2.
    GcnInst add3 = Decode(Vop3({.op = 293, .vdst = 1, .abs_or_sdst = 12}));
    // Op 293 is 256 + 37, the VOP3 form of VOP2 op 37. The field that otherwise holds the abs bits
    // names the scalar destination here.
    EXPECT_EQ(add3.opcode, Opcode::V_ADD_I32);
    EXPECT_EQ(add3.dst_count, 2u);
    EXPECT_EQ(add3.dst[1].kind(), OperandKind::ScalarReg);
    EXPECT_EQ(add3.dst[1].code, 12u);
    EXPECT_EQ(add3.dst[1].data_type, OperandDataType::Uint64);
    GcnInst add2 = Decode({Vop2(37, 1, 258, 3)});
    // The implied carry is filled in at dst[1] but not counted, so a loop bounded by dst_count
    // misses it in the VOP2 form and finds it in the VOP3 form.
    EXPECT_EQ(add2.dst_count, 1u);
    EXPECT_EQ(add2.dst[1].kind(), OperandKind::VccLo);
    EXPECT_EQ(add2.dst[1].data_type, OperandDataType::Uint64);

    // V_MAD_F32 also counts two destinations; V_MAD_U64_U32 one.
    GcnInst mad = Decode(Vop3({.op = 321, .vdst = 1}));
    EXPECT_EQ(Flat(mad.opcode), 880u);
    EXPECT_EQ(mad.dst_count, 2u);
    // The counted second destination has no register here, so code that walks dst_count must also
    // look at the operand's kind.
    EXPECT_EQ(mad.dst[1].kind(), OperandKind::Undefined);
    EXPECT_EQ(mad.dst[1].data_type, OperandDataType::Uint64);
    GcnInst mad64 = Decode(Vop3({.op = 374, .vdst = 1, .src2 = 260, .abs_or_sdst = 4}));
    EXPECT_EQ(mad64.dst_count, 1u);
    // The format row of this operation has one source type, Uint32. The decoder has to widen
    // source 2 by itself, because the addend is 64 bits.
    EXPECT_EQ(mad64.src[2].data_type, OperandDataType::Uint64);

    // V_MADAK_F32 with a literal source 0: the constant still goes to index 2.
    GcnInst madak = Decode({Vop2(33, 1, 255, 3), 0x41200000u});
    // The format row counts two sources. The appended constant is added by the decoder and raises
    // the count to three.
    EXPECT_EQ(madak.src_count, 3u);
    EXPECT_EQ(madak.src[2].kind(), OperandKind::Literal);
    EXPECT_EQ(madak.src[2].code, 0x41200000u);
    EXPECT_EQ(madak.src[2].data_type, OperandDataType::Float32);
    // One trailing dword serves the instruction, hence length 8 and not 12. Source 0 keeps the
    // marker code 255 in place of the value, so a reader that needs the constant has to take it
    // from src[2].
    EXPECT_EQ(madak.src[0].kind(), OperandKind::Literal);
    EXPECT_EQ(madak.src[0].code, 255u);
    EXPECT_EQ(madak.length, 8u);

    // S_SETREG_IMM32_B32 carries exactly one source, the literal.
    GcnInst setreg = Decode({Sopk(21, 0, 0x1801), 3});
    // The format row lists no sources at all, so this one comes from the decoder's handling of the
    // appended dword.
    EXPECT_EQ(setreg.src_count, 1u);
    EXPECT_EQ(setreg.src[0].code, 3u);
    EXPECT_EQ(setreg.length, 8u);

    // Branch targets, 32-bit arithmetic.
    GcnInst execz = Decode({Sopp(8, 0xFFFF)});
    EXPECT_EQ(execz.opcode, Opcode::S_CBRANCH_EXECZ);
    // The 16-bit offset is signed, counts dwords and starts from the next instruction. 0xFFFF is
    // -1, so 0x40 + 4 - 4 branches to itself, and 0x7FFF from address 0 gives 4 + 0x1FFFC =
    // 0x20000.
    EXPECT_EQ(execz.BranchTarget(0x40), 0x40u);
    EXPECT_TRUE(execz.IsConditionalBranch());
    EXPECT_TRUE(execz.IsTerminateInstruction());
    EXPECT_EQ(Decode({Sopp(2, 0x7FFF)}).BranchTarget(0), 0x20000u);
}

TEST(GcnDecoder, DerivedControlWords) {
    // SMRD loads carry their dword count; S_MEMTIME keeps its raw bits.
    const u32 memtime = 0xC7800000u | (0x1Eu << 9) | 0x55;
    EXPECT_EQ(Decode({memtime}).control.raw, memtime);
    // The load op is 3, in bits 22 to 26, and the count is 1 << 3 = 8 dwords.
    EXPECT_EQ(Decode({0xC0C00310u}).control.smrd.count, 8u); // s_load_dwordx8

    // MUBUF counts and sizes.
    struct {
        // Size is in bytes for the whole access. It is four times the count for dword elements, as
        // in 3 and 12, but ops 9 and 26 move one element of 1 and 2 bytes.
        u32 op;
        u32 count, size;
    } buffers[] = {{31, 3, 12}, {81, 2, 8}, {3, 4, 16}, {9, 1, 1}, {26, 1, 2}, {50, 1, 4}};
    for (const auto& b : buffers) {
        const u32 lo = 0xE0000000u | (b.op << 18);
        const GcnInst inst = Decode({lo, 0xFF000000u});
        EXPECT_EQ(inst.control.mubuf.count, b.count) << b.op;
        EXPECT_EQ(inst.control.mubuf.size, b.size) << b.op;
    }

    // MTBUF component counts.
    for (u32 op = 0; op < 8; ++op) {
        // Ops 0 to 3 and 4 to 7 each run from one to four components, so op 5 gives 5 - 3 = 2.
        EXPECT_EQ(Decode({0xE8000000u | (op << 16), 0}).control.mtbuf.count,
                  op < 4 ? op + 1 : op - 3);
    }

    // Image suffix flags replace the operand fields.
    EXPECT_EQ(GcnDecodeContext::getMimgModifier(Opcode::IMAGE_SAMPLE_C_LZ_O), 224u);
    // The modifier is a sum of one bit per suffix. C is 64, the bit that 224 and 70 share; O adds
    // 128, which is the step from 70 to 198; LZ is then 32, and B with CL make up the remaining 6.
    EXPECT_EQ(GcnDecodeContext::getMimgModifier(Opcode::IMAGE_GATHER4_C_B_CL), 70u);
    EXPECT_EQ(GcnDecodeContext::getMimgModifier(Opcode::IMAGE_SAMPLE_C_B_CL_O), 198u);
    EXPECT_EQ(GcnDecodeContext::getMimgModifier(Opcode::IMAGE_SAMPLE_CD), 16u);
    EXPECT_EQ(GcnDecodeContext::getMimgModifier(Opcode::IMAGE_GET_LOD), 0u);
    EXPECT_EQ(GcnDecodeContext::getMimgModifier(Opcode::IMAGE_SAMPLE), 0u);
    EXPECT_EQ(GcnDecodeContext::getMimgModifier(Opcode::IMAGE_LOAD), 0u);
    const GcnInst sample = Decode({0xF0000000u | (63u << 18) | 0xF00, 0xFFFFFFFFu});
    EXPECT_EQ(sample.control.mimg.mod, 224u);
    // The second dword was all ones, so zeros in bits 34 to 57 can only come from the decoder
    // overwriting the register fields. The six bits above them must keep the ones they were
    // encoded with.
    EXPECT_EQ((sample.control.raw >> 34) & 0xFFFFFF, 0u);
    EXPECT_EQ(sample.control.raw >> 58, 0x3Fu);

    // DS flags.
    struct {
        // Each row sets exactly one of the four width flags. The ST64 form sets stride and leaves
        // dual clear, so dual alone does not pick out the operations with two offsets.
        u32 op;
        bool dual, sign, relative, stride, byte, half, dword, qword;
    } ds[] = {
        {14, true, false, false, false, false, false, true, false},  // DS_WRITE2_B32
        {15, false, false, false, true, false, false, true, false},  // DS_WRITE2ST64_B32
        {119, true, false, false, false, false, false, false, true}, // DS_READ2_B64
        {57, false, true, false, false, true, false, false, false},  // DS_READ_I8
        {31, false, false, false, false, false, true, false, false}, // DS_WRITE_B16
        {5, false, true, false, false, false, false, true, false},   // DS_MIN_I32
        {133, false, true, true, false, false, false, true, false},  // DS_MIN_SRC2_I32
        {203, false, false, true, false, false, false, false, true}, // DS_XOR_SRC2_B64
    };
    for (const auto& d : ds) {
        // Binding a reference to a data member of the temporary keeps the whole decoded
        // instruction alive until the end of the loop body.
        const auto& c = Decode(Ds(d.op, 1, 2, 3, 4, 0xFFFF, true)).control.ds;
        EXPECT_EQ(c.dual, d.dual) << d.op;
        EXPECT_EQ(c.sign, d.sign) << d.op;
        EXPECT_EQ(c.relative, d.relative) << d.op;
        EXPECT_EQ(c.stride, d.stride) << d.op;
        EXPECT_EQ(c.byte, d.byte) << d.op;
        EXPECT_EQ(c.half, d.half) << d.op;
        EXPECT_EQ(c.dword, d.dword) << d.op;
        EXPECT_EQ(c.qword, d.qword) << d.op;
        // The two offset bytes are joined again to show that the derived flags were not written
        // over them.
        EXPECT_EQ(c.offset0 | (c.offset1 << 8), 0xFFFFu);
        EXPECT_TRUE(c.gds);
    }
}

TEST(GcnDecoder, SubDwordAndDataParallelDwords) {
    // VOP2 with SDWA: src0 is s5 (bit 23), byte 2 signed and negated; src1 is
    // vector word 1 with abs; destination word 0, preserve, clamp, omod 4.0.
    const u32 sdwa = 5 | (1u << 23) | (2u << 16) | (1u << 19) | (1u << 20) | (5u << 24) |
                     (1u << 29) | (4u << 8) | (2u << 11) | (1u << 13) | (2u << 14);
    // Source code 249 only says that an SDWA dword follows. The real source 0 is in that dword's
    // low byte, and bit 23 makes it scalar. Selectors 0 to 3 are bytes, 4 and 5 are words.
    GcnInst add = Decode({Vop2(3, 1, 249, 3), sdwa});
    EXPECT_EQ(add.length, 8u);
    EXPECT_EQ(add.src[0].kind(), OperandKind::ScalarReg);
    EXPECT_EQ(add.src[0].code, 5u);
    EXPECT_EQ(add.src[0].sdwa_sel, 2u);
    EXPECT_TRUE(add.src[0].sext);
    EXPECT_TRUE(add.src[0].neg);
    EXPECT_FALSE(add.src[0].abs);
    EXPECT_EQ(add.src[1].kind(), OperandKind::VectorReg);
    EXPECT_EQ(add.src[1].sdwa_sel, 5u);
    EXPECT_TRUE(add.src[1].abs);
    EXPECT_EQ(add.dst[0].sdwa_sel, 4u);
    EXPECT_EQ(add.dst[0].sdwa_dst_unused, 2u);
    EXPECT_TRUE(add.dst[0].clamp);
    // omod() returns the factor, not the field: the encoded 2 becomes 4.0.
    EXPECT_EQ(add.dst[0].omod(), 4.0f);

    // VOPC with SDWA: a scalar destination when bit 15 is set.
    GcnInst cmp = Decode({Vopc(2, 249, 3), 7u | (1u << 15) | (20u << 8)});
    // For compares, bits 8 to 14 are a register number. Read with the VOP2 layout, the same 20 <<
    // 8 would mean word 0 with preserve, so the decoder must choose the layout by encoding before
    // it unpacks these bits.
    EXPECT_EQ(cmp.dst[0].kind(), OperandKind::ScalarReg);
    EXPECT_EQ(cmp.dst[0].code, 20u);
    EXPECT_EQ(cmp.src[0].kind(), OperandKind::VectorReg);
    EXPECT_EQ(cmp.src[0].code, 7u);

    // SDWA named by a scalar encoding is consumed and left as it is.
    GcnInst sop = Decode({Sop2(0, 1, 249, 2), 0x12345678u});
    // The extra dword has to count towards the length even though it is not applied. Otherwise the
    // next decode would start on it and read it as an instruction.
    EXPECT_EQ(sop.length, 8u);
    EXPECT_EQ(sop.src[0].kind(), OperandKind::Sdwa);

    // A literal and an SDWA dword together: the literal comes first.
    GcnInst both = Decode({Sop2(0, 1, 249, 255), 0xAAAAu, 0xBBBBu});
    // Trailing dwords are taken in a fixed order. Swapping the two reads would give source 1 the
    // value 0xBBBB while the length stayed the same.
    EXPECT_EQ(both.length, 12u);
    EXPECT_EQ(both.src[1].code, 0xAAAAu);

    // An SDWA dword whose source 0 is the DPP code brings a DPP dword too.
    GcnInst chained = Decode({Vop2(3, 1, 249, 3), (1u << 23) | 250, 6u | (0x1Bu << 8)});
    // With bit 23 set, the low byte 250 is read as a scalar source code, which is the DPP marker.
    // The third dword then supplies the register, v6, and the length reaches three dwords.
    EXPECT_EQ(chained.length, 12u);
    EXPECT_EQ(chained.src[0].kind(), OperandKind::VectorReg);
    EXPECT_EQ(chained.src[0].code, 6u);

    // DPP: quad permutation 0x1B on v9, source modifiers, masks.
    const u32 dpp =
        9 | (0x1Bu << 8) | (1u << 19) | (1u << 21) | (1u << 22) | (0x5u << 24) | (0xAu << 28);
    GcnInst mov = Decode({Vop1(1, 2, 250), dpp});
    EXPECT_EQ(mov.length, 8u);
    EXPECT_EQ(mov.src[0].kind(), OperandKind::VectorReg);
    EXPECT_EQ(mov.src[0].code, 9u);
    EXPECT_TRUE(mov.src[0].abs);
    EXPECT_FALSE(mov.src[0].neg);
    // The modifier bits of source 1 are copied even though a VOP1 instruction has just one source,
    // so modifiers beyond src_count carry no meaning.
    EXPECT_TRUE(mov.src[1].neg);
    // This one is an ASSERT because the lines below dereference the optional, which is undefined
    // behaviour when it is empty.
    ASSERT_TRUE(mov.dpp().has_value());
    EXPECT_EQ(mov.dpp()->kind, DppCtrl::DppQuadPerm);
    // A quad permutation keeps its whole control byte as the value, two bits per lane from the
    // bottom. 0x1B is 00 01 10 11, so lanes 0 to 3 read lanes 3, 2, 1 and 0.
    EXPECT_EQ(mov.dpp()->value, 0x1Bu);
    EXPECT_EQ(mov.dpp()->bound_ctrl, 1u);
    EXPECT_EQ(mov.dpp()->bank_mask, 0x5u);
    EXPECT_EQ(mov.dpp()->row_mask, 0xAu);

    // The control has nine bits. Values with the top bit clear are quad permutations; for the row
    // shifts and the rotation the low four bits are the amount, so 0x125 is a rotation by 5. The
    // mirrors have no amount and report 0.
    struct {
        u32 ctrl;
        DppCtrl kind;
        u16 value;
    } ops[] = {{0x101, DppCtrl::DppRowShl, 1},        {0x11F, DppCtrl::DppRowShr, 15},
               {0x125, DppCtrl::DppRowRor, 5},        {0x140, DppCtrl::DppRowMirror, 0},
               {0x141, DppCtrl::DppRowHalfMirror, 0}, {0x00, DppCtrl::DppQuadPerm, 0}};
    for (const auto& o : ops) {
        // GetOperation takes the whole DPP dword, in which the control starts at bit 8.
        const DppOperation op = Dpp::GetOperation(o.ctrl << 8);
        EXPECT_EQ(op.kind, o.kind) << o.ctrl;
        EXPECT_EQ(op.value, o.value) << o.ctrl;
    }
    EXPECT_EQ(NameOf(DppCtrl::DppQuadPerm), "DppQuadPerm");
    // An empty name is an accepted result for this kind. It is also why the report for a row
    // shift, checked in the death test below, has two spaces before the bracket.
    EXPECT_EQ(NameOf(DppCtrl::DppRowShl), "");

    // Malformed controls are refused before anything is consumed.
    for (u32 ctrl : {0x100u, 0x110u, 0x120u, 0x130u, 0x138u, 0x13Fu, 0x142u, 0x1FFu}) {
        // 0x100, 0x110 and 0x120 are shifts and a rotation by zero, which are refused because
        // amounts start at 1. The others lie outside the accepted ranges, on either side of the
        // two mirror codes.
        GcnInst inst;
        // Starting from 7 makes the check below meaningful: the zero has to be written by
        // TryDecode.
        u32 consumed = 7;
        EXPECT_EQ(TryDecode({Vop1(1, 2, 250), ctrl << 8}, inst, &consumed),
                  DecodeError::MalformedDpp)
            << ctrl;
        EXPECT_EQ(consumed, 0u);
    }
}

// The two reports that decoding goes on after, with their exact texts. The
// suite runs with the log at critical, so each report is made in a child
// with warnings on.
TEST(GcnDecoderDeathTest, DppAndMisplacedSdwaReports) {
    // In this style the child is a fresh run of the test binary, not just a fork, so it starts
    // with the environment as it is set below. GoogleTest restores its own flags after each test,
    // so only the environment variable needs undoing by hand.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* old_threshold = std::getenv("TARVEX_GPU_LOG");
    // The text is copied before setenv, which may invalidate the pointer that getenv returned.
    // After that the pointer serves only to tell whether the variable was set.
    const std::string saved = old_threshold ? old_threshold : "";
    setenv("TARVEX_GPU_LOG", "warning", 1);
    // Exit code 0 is reached only if decodeInstruction returns, so it proves that decoding went on
    // after the report. A fatal stop would end the child with 23 instead. The words are taken by
    // value because the slice points into them.
    const auto report = [](std::vector<u32> words) {
        GcnDecodeContext ctx;
        GcnCodeSlice slice(words.data(), words.data() + words.size());
        ctx.decodeInstruction(slice);
        std::exit(0);
    };
    const u32 row_shl = 9 | (0x101u << 8) | (0xAu << 28) | (0x5u << 24);
    // The masks print in binary without leading zeros, so bank mask 5 appears as 0b101. Bit 19 is
    // clear in the dword, which gives bc 0.
    EXPECT_EXIT(
        report({Vop1(1, 2, 250), row_shl}), ::testing::ExitedWithCode(0),
        "GPU \\[Render\\.Recompiler\\] <Error> decode\\.cpp:[0-9]+ [A-Za-z]+: unhandled DPP "
        "operation:  \\(0x101\\), value 1, bc 0, row_mask 0b1010, bank_mask 0b101\n");
    const u32 quad_perm = 9 | (0x1Bu << 8) | (1u << 19) | (0xFu << 28) | (0xFu << 24);
    // The bracketed number is not the raw control: 0x1B shows up as the value 27, while the
    // bracket holds 0x0.
    EXPECT_EXIT(report({Vop1(1, 2, 250), quad_perm}), ::testing::ExitedWithCode(0),
                "unhandled DPP operation: DppQuadPerm \\(0x0\\), value 27, bc 1, row_mask 0b1111, "
                "bank_mask 0b1111\n");
    // This report has Warning level where the DPP one has Error, so raising the threshold above
    // warning would silence it and fail this check.
    EXPECT_EXIT(report({Sop2(0, 1, 249, 2), 0x12345678u}), ::testing::ExitedWithCode(0),
                "GPU \\[Render\\.Recompiler\\] <Warning> decode\\.cpp:[0-9]+ [A-Za-z]+: illegal "
                "instruction: SDWA used outside VOP1/VOP2/VOPC\n");
    // A variable that was unset must become unset again, not empty. The EXPECT_EXIT checks above
    // do not return early on failure, so this point is reached in the parent either way.
    if (old_threshold) {
        setenv("TARVEX_GPU_LOG", saved.c_str(), 1);
    } else {
        unsetenv("TARVEX_GPU_LOG");
    }
}

TEST(GcnDecoder, VOP3PModifiers) {
    // In each mask, bit i belongs to source i. neg = 1 marks source 0, neg_hi = 2 source 1, op_sel
    // = 4 source 2, and op_sel_hi = 3 sources 0 and 1 but not 2.
    GcnInst fma = Decode(Vop3p({.op = 14,
                                .vdst = 3,
                                .src0 = 256,
                                .src1 = 257,
                                .src2 = 258,
                                .neg_hi = 2,
                                .op_sel = 4,
                                .op_sel_hi = 3,
                                .neg = 1}));
    EXPECT_EQ(fma.opcode, Opcode::V_PK_FMA_F16);
    EXPECT_EQ(fma.src_count, 3u);
    EXPECT_EQ(fma.src[0].data_type, OperandDataType::Float16);
    EXPECT_TRUE(fma.src[0].neg);
    EXPECT_TRUE(fma.src[1].neg_hi);
    EXPECT_TRUE(fma.src[2].op_sel);
    EXPECT_TRUE(fma.src[0].op_sel_hi);
    EXPECT_TRUE(fma.src[1].op_sel_hi);
    EXPECT_FALSE(fma.src[2].op_sel_hi);
    EXPECT_TRUE(fma.control.vop3p.get_op_sel_hi(1));
    // The VOP3P format stores this bit for source 2 apart from the bits for sources 0 and 1, so
    // the accessor has to be checked at index 2 separately.
    EXPECT_FALSE(fma.control.vop3p.get_op_sel_hi(2));
}

TEST(GcnDecoder, TruncatedCodeIsAnError) {
    // Each case ends just before the dword it names. The last three hold one trailing dword but
    // need two, so a length check that stops after the first trailing dword would let them
    // through.
    struct {
        const char* what;
        std::vector<u32> words;
    } cases[] = {
        {"empty", {}},
        {"second dword of VOP3", {Vop3({.op = 259})[0]}},
        {"second dword of EXP", {0xF800000Fu}},
        {"literal of SOP2", {Sop2(0, 1, 255, 2)}},
        {"literal of SMRD offset", {0xC0000000u | (1u << 15) | 0xFF}},
        {"appended literal of V_MADAK_F32", {Vop2(33, 1, 258, 3)}},
        {"appended literal of S_SETREG_IMM32_B32", {Sopk(21, 0, 1)}},
        {"SDWA dword", {Vop2(3, 1, 249, 3)}},
        {"DPP dword", {Vop1(1, 2, 250)}},
        {"SDWA after a literal", {Sop2(0, 1, 249, 255), 0xAAAAu}},
        {"DPP after a literal", {Vop2(33, 1, 250, 3), 0x1234u}},
        {"DPP named by the SDWA dword", {Vop2(3, 1, 249, 3), (1u << 23) | 250}},
    };
    for (const auto& c : cases) {
        GcnInst inst;
        // 99 is a marker: a decode that fails must leave the caller's instruction untouched as
        // well as consume nothing.
        inst.length = 99;
        u32 consumed = 7;
        EXPECT_EQ(TryDecode(c.words, inst, &consumed), DecodeError::Truncated) << c.what;
        EXPECT_EQ(consumed, 0u) << c.what;
        EXPECT_EQ(inst.length, 99u) << c.what;
    }
}

TEST(GcnDecoder, EncodingClassifier) {
    // The prefixes differ in length and the short ones contain the long ones. SOP1, SOPC and SOPP
    // lie inside the range of the SOPK prefix, and VOPC and VOP1 inside that of VOP2, so longer
    // prefixes must win. Pairs such as 0xBE7FFFFF and 0xBE800000 test both sides of a border.
    struct {
        u32 word;
        InstEncoding encoding;
    } cases[] = {
        {0xBE800000u, InstEncoding::SOP1},    {0xBF000000u, InstEncoding::SOPC},
        {0xBF800000u, InstEncoding::SOPP},    {0xBFFFFFFFu, InstEncoding::SOPP},
        {0x7C000000u, InstEncoding::VOPC},    {0x7E000000u, InstEncoding::VOP1},
        {0x7BFFFFFFu, InstEncoding::VOP2},    {0x00000000u, InstEncoding::VOP2},
        {0xC8000000u, InstEncoding::VINTRP},  {0xCC000000u, InstEncoding::VOP3P},
        {0xD3FFFFFFu, InstEncoding::VOP3},    {0xD8000000u, InstEncoding::DS},
        {0xE0000000u, InstEncoding::MUBUF},   {0xE8000000u, InstEncoding::MTBUF},
        {0xF0000000u, InstEncoding::MIMG},    {0xF8000000u, InstEncoding::EXP},
        {0xC7FFFFFFu, InstEncoding::SMRD},    {0xB0000000u, InstEncoding::SOPK},
        {0xBE7FFFFFu, InstEncoding::SOPK},    {0x80000000u, InstEncoding::SOP2},
        {0xAFFFFFFFu, InstEncoding::SOP2},    {0xD4000000u, InstEncoding::ILLEGAL},
        {0xDC000000u, InstEncoding::ILLEGAL}, {0xE4000000u, InstEncoding::ILLEGAL},
        {0xEC000000u, InstEncoding::ILLEGAL}, {0xF4000000u, InstEncoding::ILLEGAL},
        {0xFFFFFFFFu, InstEncoding::ILLEGAL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetInstructionEncoding(c.word), c.encoding) << std::hex << c.word;
    }
    // A caller that advances by this length would not move at all, so it has to test for ILLEGAL
    // first.
    EXPECT_EQ(GcnDecodeContext::getEncodingLength(InstEncoding::ILLEGAL), 0u);
    EXPECT_EQ(GcnDecodeContext::getOpMapOffset(InstEncoding::ILLEGAL), 0u);
    // This is the way back from a flat opcode to the number inside one encoding. For VOP3,
    // compares keep their number, VOP2 operations add 256 (3 becomes 259), VOP1 operations add 384
    // (84 becomes 468), and the rest subtract the base: 880 - 559 = 321.
    EXPECT_EQ(GcnDecodeContext::mapEncodingOp(InstEncoding::VOP3, Opcode::V_CMP_EQ_F32), 2u);
    EXPECT_EQ(GcnDecodeContext::mapEncodingOp(InstEncoding::VOP3, Opcode::V_ADD_F32), 259u);
    EXPECT_EQ(GcnDecodeContext::mapEncodingOp(InstEncoding::VOP3, Opcode::V_RCP_F16), 468u);
    EXPECT_EQ(GcnDecodeContext::mapEncodingOp(InstEncoding::VOP3, Opcode::V_MAD_F32), 321u);
    EXPECT_EQ(GcnDecodeContext::mapEncodingOp(InstEncoding::DS, Opcode::DS_READ_B32), 54u);
}

TEST(GcnFormatTables, RowsAndTellingEntries) {
    // A row count is the highest row index plus one, not the number of named operations. VOP3 has
    // 883 rows because V_OR3_B32 is op 882.
    struct {
        InstEncoding encoding;
        u32 rows;
    } sizes[] = {{InstEncoding::SOP2, 45},  {InstEncoding::SOPK, 22},   {InstEncoding::SOP1, 54},
                 {InstEncoding::SOPC, 17},  {InstEncoding::SOPP, 27},   {InstEncoding::SMRD, 32},
                 {InstEncoding::VOP2, 59},  {InstEncoding::VOP1, 86},   {InstEncoding::VOPC, 248},
                 {InstEncoding::VOP3, 883}, {InstEncoding::VOP3P, 35},  {InstEncoding::VINTRP, 3},
                 {InstEncoding::DS, 256},   {InstEncoding::MUBUF, 114}, {InstEncoding::MTBUF, 8},
                 {InstEncoding::MIMG, 112}, {InstEncoding::EXP, 1}};
    for (const auto& s : sizes) {
        EXPECT_EQ(InstructionFormatRows(s.encoding), s.rows);
        // The first index past the table must give an Undefined row and not read beyond the array.
        // The decoder depends on this to report an op that has no row, such as VOP2 op 59.
        const InstFormat beyond = InstructionFormat(s.encoding, s.rows);
        EXPECT_EQ(beyond.src_type, OperandDataType::Undefined);
        EXPECT_EQ(beyond.category, InstCategory::Undefined);
    }

    using T = OperandDataType;
    using C = InstCategory;
    // These are the raw table values, before the decoder adjusts them. V_MADAK_F32 has 2 sources
    // here and 3 once decoded, and V_MAD_U64_U32 shows Uint32 although its third source decodes as
    // Uint64. The count can also follow the encoding's fields: DS_READ_B32 lists 3.
    struct {
        Opcode op;
        InstEncoding encoding;
        C category;
        u32 srcs;
        T src, dst;
    } rows[] = {
        {Opcode::S_ADD_U32, InstEncoding::SOP2, C::ScalarALU, 2, T::Uint32, T::Uint32},
        {Opcode::S_MOVK_I32, InstEncoding::SOPK, C::ScalarALU, 0, T::Sint32, T::Sint32},
        {Opcode::S_SETREG_IMM32_B32, InstEncoding::SOPK, C::FlowControl, 0, T::Uint32, T::Uint32},
        {Opcode::S_BCNT1_I32_B64, InstEncoding::SOP1, C::ScalarALU, 1, T::Uint64, T::Sint32},
        {Opcode::S_GETPC_B64, InstEncoding::SOP1, C::FlowControl, 0, T::Uint64, T::Uint64},
        {Opcode::S_SETPC_B64, InstEncoding::SOP1, C::FlowControl, 1, T::Uint64, T::Uint64},
        {Opcode::S_SWAPPC_B64, InstEncoding::SOP1, C::FlowControl, 1, T::Uint64, T::Uint64},
        {Opcode::S_ENDPGM, InstEncoding::SOPP, C::FlowControl, 0, T::Any, T::Any},
        {Opcode::S_WAITCNT, InstEncoding::SOPP, C::FlowControl, 0, T::Any, T::Any},
        {Opcode::S_BRANCH, InstEncoding::SOPP, C::FlowControl, 0, T::Any, T::Any},
        {Opcode::S_TTRACEDATA, InstEncoding::SOPP, C::DebugProfile, 0, T::Any, T::Any},
        {Opcode::S_LOAD_DWORDX4, InstEncoding::SMRD, C::ScalarMemory, 1, T::Uint32, T::Uint32},
        {Opcode::S_BUFFER_LOAD_DWORD, InstEncoding::SMRD, C::ScalarMemory, 1, T::Float32,
         T::Float32},
        {Opcode::S_MEMTIME, InstEncoding::SMRD, C::ScalarMemory, 0, T::Any, T::Uint64},
        {Opcode::V_CNDMASK_B32, InstEncoding::VOP2, C::VectorALU, 2, T::Uint32, T::Uint32},
        {Opcode::V_MADMK_F32, InstEncoding::VOP2, C::VectorALU, 2, T::Float32, T::Float32},
        {Opcode::V_MADAK_F32, InstEncoding::VOP2, C::VectorALU, 2, T::Float32, T::Float32},
        {Opcode::V_CVT_PKRTZ_F16_F32, InstEncoding::VOP2, C::VectorALU, 2, T::Float32, T::Uint32},
        {Opcode::V_CVT_F32_F16, InstEncoding::VOP1, C::VectorALU, 1, T::Float16, T::Float32},
        {Opcode::V_NOP, InstEncoding::VOP1, C::VectorALU, 0, T::Any, T::Any},
        {Opcode::V_CMP_EQ_F32, InstEncoding::VOPC, C::VectorALU, 2, T::Float32, T::Float32},
        {Opcode::V_CMP_EQ_F64, InstEncoding::VOPC, C::VectorALU, 2, T::Float64, T::Float64},
        {Opcode::V_MAD_F32, InstEncoding::VOP3, C::VectorALU, 3, T::Float32, T::Float32},
        {Opcode::V_MAD_U64_U32, InstEncoding::VOP3, C::VectorALU, 3, T::Uint32, T::Uint64},
        {Opcode::V_MAD_I64_I32, InstEncoding::VOP3, C::VectorALU, 3, T::Sint32, T::Sint64},
        {Opcode::V_OR3_B32, InstEncoding::VOP3, C::VectorALU, 3, T::Uint32, T::Uint32},
        {Opcode::V_LDEXP_F16, InstEncoding::VOP3, C::VectorALU, 2, T::Float16, T::Float16},
        {Opcode::V_QSAD_U8, InstEncoding::VOP3, C::Undefined, 3, T::Uint64, T::Uint64},
        {Opcode::V_PK_FMA_F16, InstEncoding::VOP3P, C::VectorALU, 3, T::Float16, T::Float16},
        {Opcode::V_PK_ADD_U16, InstEncoding::VOP3P, C::VectorALU, 2, T::Uint16, T::Uint16},
        {Opcode::V_MAD_MIX_F32, InstEncoding::VOP3P, C::VectorALU, 3, T::Float32, T::Float32},
        {Opcode::V_INTERP_P1_F32, InstEncoding::VINTRP, C::VectorInterpolation, 1, T::Float32,
         T::Float32},
        {Opcode::DS_READ_B32, InstEncoding::DS, C::DataShare, 3, T::Uint32, T::Uint32},
        {Opcode::DS_READ_B64, InstEncoding::DS, C::DataShare, 3, T::Uint64, T::Uint64},
        {Opcode::BUFFER_LOAD_DWORD, InstEncoding::MUBUF, C::VectorMemory, 4, T::Uint32, T::Float32},
        {Opcode::BUFFER_ATOMIC_ADD, InstEncoding::MUBUF, C::VectorMemory, 4, T::Uint32, T::Uint32},
        {Opcode::TBUFFER_LOAD_FORMAT_X, InstEncoding::MTBUF, C::VectorMemory, 4, T::Uint32,
         T::Float32},
        {Opcode::IMAGE_SAMPLE, InstEncoding::MIMG, C::VectorMemory, 4, T::Float32, T::Float32},
        {Opcode::IMAGE_LOAD, InstEncoding::MIMG, C::VectorMemory, 4, T::Uint32, T::Float32},
        {Opcode::IMAGE_GET_RESINFO, InstEncoding::MIMG, C::VectorMemory, 4, T::Uint32, T::Uint32},
        {Opcode::EXP, InstEncoding::EXP, C::Export, 4, T::Float32, T::Any},
    };
    for (const auto& r : rows) {
        // Rows are indexed by the encoding's own op number, not the flat opcode. V_LDEXP_F16 is
        // therefore found through VOP3, at 256 + 59 = 315, although its VOP2 number has no row.
        const InstFormat f =
            InstructionFormat(r.encoding, GcnDecodeContext::mapEncodingOp(r.encoding, r.op));
        const std::string name(NameOf(r.op));
        EXPECT_EQ(f.category, r.category) << name;
        EXPECT_EQ(f.src_count, r.srcs) << name;
        EXPECT_EQ(f.src_type, r.src) << name;
        EXPECT_EQ(f.dst_type, r.dst) << name;
        // Even operations without a result, such as S_WAITCNT and EXP, have a destination count of
        // 1, so this field does not tell whether anything is written.
        EXPECT_EQ(f.dst_count, 1u) << name;
    }
    // A number without an opcode gives an empty name. The loops in the tests below rely on this to
    // skip holes in the numbering.
    EXPECT_EQ(NameOf(static_cast<Opcode>(1500)), "");
    EXPECT_EQ(NameOf(static_cast<Opcode>(OpcodeLimit)), "");
    EXPECT_EQ(NameOf(InstCategory::VectorInterpolation), "VectorInterpolation");
}

TEST(GcnFormatTables, CategoriesByEncoding) {
    // Flow operations among the scalar ALU encodings, and the few without one.
    const std::set<std::string> flow = {"S_GETPC_B64",    "S_SETPC_B64",      "S_SWAPPC_B64",
                                        "S_CBRANCH_JOIN", "S_CBRANCH_G_FORK", "S_CBRANCH_I_FORK",
                                        "S_GETREG_B32",   "S_SETREG_B32",     "S_SETREG_IMM32_B32",
                                        "S_SETVSKIP"};
    const std::set<std::string> undefined = {"S_RFE_B64",
                                             "S_MOV_FED_B32",
                                             "V_MOV_FED_B32",
                                             "S_SETHALT",
                                             "S_CBRANCH_CDBGSYS",
                                             "S_CBRANCH_CDBGUSER",
                                             "S_CBRANCH_CDBGSYS_OR_USER",
                                             "S_CBRANCH_CDBGSYS_AND_USER",
                                             "V_QSAD_U8",
                                             "V_MQSAD_U8"};
    const InstEncoding scalar_alu[] = {InstEncoding::SOP2, InstEncoding::SOPK, InstEncoding::SOP1,
                                       InstEncoding::SOPC};
    for (InstEncoding encoding : scalar_alu) {
        // The same operation is reached in two ways in this loop: its name by the flat number base
        // + i, its format row by i alone.
        const u32 base = GcnDecodeContext::getOpMapOffset(encoding);
        for (u32 i = 0; i < InstructionFormatRows(encoding); ++i) {
            const std::string name(NameOf(static_cast<Opcode>(base + i)));
            if (name.empty()) {
                continue;
            }
            // Anything in neither set is expected to be plain scalar ALU work, so a newly named
            // operation of another category fails here until it is added to a set.
            const InstCategory expected = undefined.contains(name) ? InstCategory::Undefined
                                          : flow.contains(name)    ? InstCategory::FlowControl
                                                                   : InstCategory::ScalarALU;
            EXPECT_EQ(InstructionFormat(encoding, i).category, expected) << name;
        }
    }
    // This DS row is flow control, so the category has to be read from the table and cannot be
    // inferred from the encoding.
    EXPECT_EQ(InstructionFormat(InstEncoding::DS, 29).category, InstCategory::FlowControl);
}

TEST(GcnDecoder, Predicates) {
    // Only the opcode is filled in, so the predicates must find their answer without operands,
    // control bits or a length.
    const auto op = [](Opcode o) {
        GcnInst inst;
        inst.opcode = o;
        return inst;
    };
    EXPECT_TRUE(op(Opcode::S_SETPC_B64).IsUnconditionalBranch());
    EXPECT_TRUE(op(Opcode::S_BRANCH).IsTerminateInstruction());
    EXPECT_FALSE(op(Opcode::S_SWAPPC_B64).IsTerminateInstruction());
    EXPECT_TRUE(op(Opcode::S_CBRANCH_JOIN).IsFork());
    EXPECT_TRUE(op(Opcode::S_CBRANCH_I_FORK).IsTerminateInstruction());
    EXPECT_TRUE(op(Opcode::S_ENDPGM).IsTerminateInstruction());
    EXPECT_FALSE(op(Opcode::S_NOP).IsConditionalBranch());
    u32 cmpx = 0;
    // Flat numbers of one encoding are contiguous, so this range covers the VOPC block: 165 up to
    // but not including 413, which is 248 values.
    for (u32 v = OpBase::VOPC; v < OpBase::VOP2; ++v) {
        const auto o = static_cast<Opcode>(v);
        const std::string name(NameOf(o));
        if (name.empty()) {
            continue;
        }
        const bool x = name.starts_with("V_CMPX_") || name.starts_with("V_CMPSX_");
        EXPECT_EQ(op(o).IsCmpx(), x) << name;
        cmpx += x;
    }
    // The fixed total guards against an empty pass: if the names went missing, the loop would skip
    // every value and compare nothing.
    EXPECT_EQ(cmpx, 98u);
    EXPECT_FALSE(op(Opcode::V_ADD_F32).IsCmpx());
}

// ---- Stops --------------------------------------------------------------------

void DecodeFatal(std::vector<u32> words) {
    // There is no exit call here, unlike in the report helper above. If decoding returns, the
    // child does not exit with the expected status and the check fails.
    GcnDecodeContext ctx;
    GcnCodeSlice slice(words.data(), words.data() + words.size());
    ctx.decodeInstruction(slice);
}

TEST(GcnDecoderDeathTest, Stops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Fatal stops end the process with status 23, which sets them apart from a crash by signal and
    // from a normal exit.
    const auto exit23 = ::testing::ExitedWithCode(23);
    EXPECT_EXIT(DecodeFatal({0xD4000000u, 0}), exit23, "illegal encoding: 0xd4000000");
    // The printed number is the flat opcode: SOPK starts at 45, so op 20 gives 65.
    EXPECT_EXIT(DecodeFatal({Sopk(20, 1, 0)}), exit23,
                "Instruction format table incomplete for opcode S_GETREG_REGRD_B32 \\(65, "
                "encoding = 0xb0000000\\)");
    // Cache invalidation has no format row: the decoder stops before the
    // translator could call it a missing opcode.
    EXPECT_EXIT(DecodeFatal({0xE1C40000u, 0}), exit23,
                "Instruction format table incomplete for opcode BUFFER_WBINVL1 \\(1987, "
                "encoding = 0xe0000000\\)");
    // The flat value is 413 + 59 = 472, and the encoding prints as 0x0 because the VOP2 prefix is
    // a single zero bit.
    EXPECT_EXIT(DecodeFatal({Vop2(59, 1, 258, 3)}), exit23,
                "incomplete for opcode V_LDEXP_F16 \\(472, encoding = 0x0\\)");
    // The same word makes TryDecode return MalformedDpp. decodeInstruction has no error result, so
    // here it becomes a stop.
    EXPECT_EXIT(DecodeFatal({Vop1(1, 2, 250), 0x138u << 8}), exit23,
                "Unreachable code!\nmalformed dpp_ctrl");
    EXPECT_EXIT(DecodeFatal({Sop2(0, 1, 255, 2)}), exit23, "truncated instruction");
    EXPECT_EXIT(Dpp::GetOperation(0x138u << 8), exit23, "malformed dpp_ctrl");
    // An illegal encoding stops the process, while an index that is too large for a valid encoding
    // just yields an Undefined row.
    EXPECT_EXIT(InstructionFormat(InstEncoding::ILLEGAL, 0), exit23, "Unreachable code!");
    // The accessor takes a source index from 0 to 2. A larger one stops and prints the index
    // instead of reading an unrelated bit.
    EXPECT_EXIT(
        {
            InstControlVOP3P c{};
            (void)c.get_op_sel_hi(3);
        },
        exit23, "get_op_sel_hi: 3");
    // For this debug branch the predicate stops instead of answering false, so code that scans
    // opcodes with it must be ready for the process to end.
    EXPECT_EXIT(
        {
            GcnInst inst;
            inst.opcode = Opcode::S_CBRANCH_CDBGUSER;
            (void)inst.IsConditionalBranch();
        },
        exit23, "Unimplemented code!");
}

} // namespace
