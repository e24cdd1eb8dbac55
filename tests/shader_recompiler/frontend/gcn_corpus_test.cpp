// Differential check of the decoder against an independent assembler: every
// line of the corpus was assembled by llvm-mc at build time, and the decoder
// must agree with the assembler's own text on opcode, format, length and
// operands.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gcn_test_util.h"
#include "shader_recompiler/frontend/format.h"
#include "tests/support/asm_listing.h"
#include "tests/support/regex_check.h"

namespace {

using namespace Shader::Gcn;
using namespace GcnTest;

// The decoder is checked in two ways: against a corpus of llvm-mc output, and against words
// encoded here for forms that assembler refuses. For a corpus line, Identify turns the mnemonic
// into an opcode and encoding, the words are decoded, SlotOrder pairs the printed operands with
// decoded slots, and CheckOperand and CheckControl compare the values. Opcodes that IsRejected
// names must fail with IncompleteFormat instead. The last test joins the opcodes seen by both ways
// and requires that no named opcode is left out.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// How the assembler spells one of our opcode names.
std::string LlvmSpelling(std::string_view name) {
    // These spellings follow no rule, so they are looked up before the general one. The
    // transparent std::less<> lets find take a string_view without building a string.
    static const std::map<std::string, std::string, std::less<>> kAlias = {
        {"V_QSAD_U8", "v_qsad_pk_u16_u8"},
        {"V_MQSAD_U8", "v_mqsad_pk_u16_u8"},
        {"BUFFER_WBINVL1_SC", "buffer_wbinvl1_vol"},
    };
    if (auto it = kAlias.find(name); it != kAlias.end()) {
        return it->second;
    }
    std::string m = Lower(name);
    // Integer compares: LG is spelt NE and TRU is spelt T.
    constexpr std::string_view kIntCmp = R"(^(v_cmpx?_)(lg|tru)(_[iu](32|64))$)";
    TestSupport::RegexGroups match;
    // V_CMP_LG_I32 becomes v_cmp_ne_i32 and V_CMPX_TRU_U64 becomes v_cmpx_t_u64. Float compares
    // such as V_CMP_LG_F32 do not match, because the pattern asks for an i or u type, and keep
    // their lower-case name.
    if (TestSupport::RegexMatch(m, kIntCmp, match)) {
        m = match[1] + (match[2] == "lg" ? "ne" : "t") + match[3];
    }
    return m;
}

// The encoding an opcode has when written without a size suffix.
InstEncoding NativeEncoding(Opcode op) {
    const u32 v = static_cast<u32>(op);
    struct Range {
        u32 base;
        InstEncoding encoding;
    };
    static constexpr Range kRanges[] = {
        {OpBase::VOP3P, InstEncoding::VOP3P}, {OpBase::EXP, InstEncoding::EXP},
        {OpBase::MIMG, InstEncoding::MIMG},   {OpBase::MTBUF, InstEncoding::MTBUF},
        {OpBase::MUBUF, InstEncoding::MUBUF}, {OpBase::DS, InstEncoding::DS},
        {OpBase::SMRD, InstEncoding::SMRD},   {OpBase::VINTRP, InstEncoding::VINTRP},
        {OpBase::VOP3, InstEncoding::VOP3},   {OpBase::VOP1, InstEncoding::VOP1},
        {OpBase::VOP2, InstEncoding::VOP2},   {OpBase::VOPC, InstEncoding::VOPC},
        {OpBase::SOPP, InstEncoding::SOPP},   {OpBase::SOPC, InstEncoding::SOPC},
        {OpBase::SOP1, InstEncoding::SOP1},   {OpBase::SOPK, InstEncoding::SOPK},
        {OpBase::SOP2, InstEncoding::SOP2},
    };
    // The first base not above the opcode wins, so kRanges must stay sorted from the highest base
    // to the lowest. A lower base placed earlier would claim the opcodes of the encodings above
    // it.
    for (const Range& r : kRanges) {
        if (v >= r.base) {
            return r.encoding;
        }
    }
    return InstEncoding::ILLEGAL;
}

// The opcodes, in the given form, that the format tables leave without types
// and the decoder therefore refuses.
bool IsRejected(std::string_view name, bool vop3_form) {
    // clang-format off
    static const std::set<std::string, std::less<>> kAlways = {
        "S_CBRANCH_G_FORK", "S_CBRANCH_I_FORK", "S_GETREG_REGRD_B32", "S_CBRANCH_JOIN",
        "S_MOV_REGRD_B32", "S_SETKILL", "S_SETVSKIP", "S_DCACHE_INV", "V_CLREXCP",
        "V_LOG_LEGACY_F32", "V_EXP_LEGACY_F32", "DS_NOP", "DS_GWS_SEMA_RELEASE_ALL",
        "DS_GWS_INIT", "DS_GWS_SEMA_V", "DS_GWS_SEMA_BR", "DS_GWS_SEMA_P", "DS_GWS_BARRIER",
        "DS_WRITE_B96", "DS_WRITE_B128", "DS_CONDXCHG32_RTN_B128", "DS_READ_B96", "DS_READ_B128",
        "BUFFER_WBINVL1_SC", "BUFFER_WBINVL1", "IMAGE_SAMPLE_CD_CL", "IMAGE_SAMPLE_C_CD",
        "IMAGE_SAMPLE_C_CD_CL", "IMAGE_SAMPLE_CD_O", "IMAGE_SAMPLE_CD_CL_O",
        "IMAGE_SAMPLE_C_CD_O", "IMAGE_SAMPLE_C_CD_CL_O"};
    // clang-format on
    static const std::set<std::string, std::less<>> kNativeForm = {"V_SUBREV_F16", "V_CMP_LT_U16"};
    // clang-format off
    static const std::set<std::string, std::less<>> kVop3Form = {
        "V_NOP", "V_CVT_F32_UBYTE0", "V_CVT_F32_UBYTE1", "V_CVT_F32_UBYTE2", "V_CVT_F32_UBYTE3",
        "V_TRUNC_F64", "V_CEIL_F64", "V_RNDNE_F64", "V_FLOOR_F64", "V_CMP_LT_U16", "V_CMP_EQ_U16",
        "V_CMP_LE_U16", "V_CMP_GT_U16", "V_CMP_NE_U16", "V_CMP_GE_U16"};
    // clang-format on
    if (kAlways.contains(name)) {
        return true;
    }
    // The two remaining lists are separate because an opcode may decode in one form and not in the
    // other: V_NOP is refused only as VOP3, V_SUBREV_F16 only in its native form. Callers pass
    // false for an operation whose native encoding is already VOP3.
    return vop3_form ? kVop3Form.contains(name) : kNativeForm.contains(name);
}

// ---- The assembler's text -------------------------------------------------

using TestSupport::AsmLine;
using TestSupport::SplitTopLevel;

std::vector<AsmLine> LoadCorpus() {
    bool ok = false;
    std::vector<AsmLine> lines = TestSupport::LoadAsmListing(GCN_ENCODINGS_FILE, &ok);
    // This failure does not stop the caller; the corpus test's own size assertion does that.
    EXPECT_TRUE(ok) << "missing " << GCN_ENCODINGS_FILE;
    return lines;
}

// ---- Operands ---------------------------------------------------------------

struct Expect {
    OperandKind kind = OperandKind::Undefined;
    // The register number for s and v registers, the source-operand code for inline constants and
    // named registers, and the low 32 bits of the value for literals.
    u32 code = 0;
    bool neg = false;
    bool abs = false;
    u32 first_reg = 0; // register number for register operands
    // Width of the operand in registers: s[4:7] gives 4. CheckControl compares it with the decoded
    // transfer counts.
    u32 reg_count = 1;
    bool skip = false; // "off"
};

std::optional<long long> ParseInteger(std::string_view s) {
    bool negative = false;
    // The sign is taken off first because from_chars knows no 0x prefix, and the prefix can only
    // be found once the sign is gone.
    if (!s.empty() && s[0] == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    int base = 10;
    if (s.starts_with("0x")) {
        base = 16;
        s.remove_prefix(2);
    }
    long long value = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    // Text left over after the digits makes the whole token no integer, so v7, 0.5 and hwreg(...)
    // give no value, and callers can use this to tell numbers from other operands.
    if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

Expect ParseOperand(std::string token) {
    Expect e;
    if (token == "off") {
        e.skip = true;
        return e;
    }
    // Float constants come before the sign handling below, so that -0.5 is the constant 241 and
    // not a negated operand.
    static const std::map<std::string, u32> kFloats = {{"0.5", 240},  {"-0.5", 241}, {"1.0", 242},
                                                       {"-1.0", 243}, {"2.0", 244},  {"-2.0", 245},
                                                       {"4.0", 246},  {"-4.0", 247}};
    if (auto it = kFloats.find(token); it != kFloats.end()) {
        e.kind = static_cast<OperandKind>(it->second);
        e.code = it->second;
        return e;
    }
    // Integers are also tried before the sign is stripped, because in -5 the minus belongs to the
    // value, while in -v5 it is a source modifier.
    if (auto value = ParseInteger(token)) {
        const long long v = *value;
        if (v == 0) {
            e.kind = OperandKind::ConstZero;
            e.code = 128;
        } else if (v >= 1 && v <= 64) {
            e.kind = OperandKind::IntPos;
            // The inline range 1 to 64 takes codes 129 to 192, so 64 gives 192 and 65 already
            // needs a literal.
            e.code = static_cast<u32>(128 + v);
        } else if (v >= -16 && v <= -1) {
            e.kind = OperandKind::IntNeg;
            // Subtracting the negative value counts upwards: -1 gives 193 and -16 gives 208. -17
            // falls through to a literal.
            e.code = static_cast<u32>(192 - v);
        } else {
            e.kind = OperandKind::Literal;
            // The conversion keeps the low 32 bits, so -17 is expected as 0xFFFFFFEF.
            e.code = static_cast<u32>(v);
        }
        return e;
    }
    if (token.starts_with('-')) {
        e.neg = true;
        token.erase(0, 1);
    }
    // The bars are looked for after the minus is gone, so -|v3| sets both neg and abs.
    if (token.size() > 2 && token.front() == '|' && token.back() == '|') {
        e.abs = true;
        token = token.substr(1, token.size() - 2);
    }
    static const std::map<std::string, u32> kNamed = {
        {"vcc", 106},     {"vcc_lo", 106},  {"vcc_hi", 107}, {"m0", 124},    {"exec", 126},
        {"exec_lo", 126}, {"exec_hi", 127}, {"vccz", 251},   {"execz", 252}, {"scc", 253}};
    if (auto it = kNamed.find(token); it != kNamed.end()) {
        e.kind = static_cast<OperandKind>(it->second);
        e.code = it->second;
        e.first_reg = it->second;
        // Written without _lo or _hi, vcc and exec stand for a 64-bit pair.
        e.reg_count = token == "vcc" || token == "exec" ? 2 : 1;
        return e;
    }
    constexpr std::string_view kReg = R"(^([sv])(\d+)$|^([sv])\[(\d+):(\d+)\]$)";
    TestSupport::RegexGroups m;
    if (TestSupport::RegexMatch(token, kReg, m)) {
        // Groups 1 and 2 belong to the single form, 3 to 5 to the range form, and only one set
        // matches. For s[4:7] the first register is 4, the last 7 and the count 4.
        const bool vector = (m.matched(1) ? m[1] : m[3]) == "v";
        const u32 first = static_cast<u32>(std::stoul(m.matched(2) ? m[2] : m[4]));
        const u32 last = m.matched(5) ? static_cast<u32>(std::stoul(m[5])) : first;
        e.kind = vector ? OperandKind::VectorReg : OperandKind::ScalarReg;
        e.code = first;
        e.first_reg = first;
        e.reg_count = last - first + 1;
        return e;
    }
    // The returned kind stays Undefined, so the comparison that follows will normally fail as
    // well.
    ADD_FAILURE() << "unparsed operand " << token;
    return e;
}

// S0 to S3 must stay first and in this order, since CheckOperand uses their numeric values as
// indices into inst.src.
enum class Slot { S0, S1, S2, S3, D0, D1, Skip };

std::string Describe(const InstOperand& op) {
    char buf[96];
    std::snprintf(buf, sizeof(buf), "kind %u code %#x neg %d abs %d", static_cast<u32>(op.kind()),
                  op.code, op.neg, op.abs);
    return buf;
}

void CheckOperand(const GcnInst& inst, Slot slot, const Expect& e, const std::string& where) {
    // Operands printed as off have nothing to compare; for exports, CheckControl tests them
    // through the enable bits.
    if (slot == Slot::Skip || e.skip) {
        return;
    }
    const InstOperand& op = slot == Slot::D0   ? inst.dst[0]
                            : slot == Slot::D1 ? inst.dst[1]
                                               : inst.src[static_cast<int>(slot)];
    EXPECT_EQ(op.kind(), e.kind) << where << ": " << Describe(op);
    EXPECT_EQ(op.code, e.code) << where << ": " << Describe(op);
    EXPECT_EQ(op.neg, e.neg) << where;
    EXPECT_EQ(op.abs, e.abs) << where;
}

bool Has(const AsmLine& line, std::string_view word) {
    return std::find(line.modifiers.begin(), line.modifiers.end(), word) != line.modifiers.end();
}

std::optional<u32> ModifierValue(const AsmLine& line, std::string_view key) {
    for (const std::string& m : line.modifiers) {
        // The character after the key must be a colon, so asking for offset does not pick up
        // offset0:4. A modifier whose value is no integer gives the same empty result as a missing
        // one.
        if (m.starts_with(key) && m.size() > key.size() && m[key.size()] == ':') {
            const auto value = ParseInteger(m.substr(key.size() + 1));
            return value ? std::optional<u32>(static_cast<u32>(*value)) : std::nullopt;
        }
    }
    return std::nullopt;
}

u32 HwRegImm(const std::string& text) {
    static const std::map<std::string, u32> kIds = {
        {"HW_REG_MODE", 1},  {"HW_REG_STATUS", 2},    {"HW_REG_TRAPSTS", 3},
        {"HW_REG_HW_ID", 4}, {"HW_REG_GPR_ALLOC", 5}, {"HW_REG_LDS_ALLOC", 6},
        {"HW_REG_IB_STS", 7}};
    // The cut drops hwreg( at the front (6 characters) and the closing bracket, 7 in total.
    const auto args = SplitTopLevel(text.substr(6, text.size() - 7), ',');
    const u32 id = kIds.at(args[0]);
    const u32 offset = args.size() > 1 ? static_cast<u32>(std::stoul(args[1])) : 0;
    // Without explicit arguments the whole register is meant: offset 0 and size 32.
    const u32 size = args.size() > 2 ? static_cast<u32>(std::stoul(args[2])) : 32;
    // The size is stored less one. HW_REG_MODE with offset 4 and size 8 gives 1 | 4 << 6 | 7 << 11
    // = 0x3901, and the name alone gives 0xF801.
    return id | (offset << 6) | ((size - 1) << 11);
}

u32 SoppImm(const std::string& mnemonic, const std::vector<std::string>& operands) {
    if (operands.empty()) {
        return 0;
    }
    if (mnemonic == "s_waitcnt") {
        // A counter that the text leaves out keeps all its bits set, so vmcnt(0) alone gives 0 |
        // 0x70 | 0xF00 = 0xF70.
        u32 vm = 0xF, exp = 0x7, lgkm = 0xF;
        constexpr std::string_view kCounter = R"((\w+)\((\d+)\))";
        for (const std::string& op : operands) {
            TestSupport::RegexGroups m;
            EXPECT_TRUE(TestSupport::MatchesRegex(op, kCounter, m));
            const u32 v = static_cast<u32>(std::stoul(m[2]));
            (m[1] == "vmcnt" ? vm : m[1] == "expcnt" ? exp : lgkm) = v;
        }
        return vm | (exp << 4) | (lgkm << 8);
    }
    if (operands[0].starts_with("sendmsg(")) {
        static const std::map<std::string, u32> kNames = {
            {"MSG_INTERRUPT", 1}, {"MSG_GS", 2},    {"MSG_GS_DONE", 3}, {"MSG_SYSMSG", 15},
            {"GS_OP_NOP", 0},     {"GS_OP_CUT", 1}, {"GS_OP_EMIT", 2},  {"GS_OP_EMIT_CUT", 3}};
        // The cut drops sendmsg( at the front (8 characters) and the closing bracket. MSG_GS with
        // GS_OP_CUT and stream 1 then gives 2 | 1 << 4 | 1 << 8 = 0x112.
        const auto args = SplitTopLevel(operands[0].substr(8, operands[0].size() - 9), ',');
        u32 v = kNames.at(args[0]);
        if (args.size() > 1) {
            v |= kNames.at(args[1]) << 4;
        }
        if (args.size() > 2) {
            v |= static_cast<u32>(std::stoul(args[2])) << 8;
        }
        return v;
    }
    // Masking turns a negative branch offset into its 16-bit field, so -1 is expected as 0xFFFF.
    // The operand must be an integer here, because the result of the parse is used without a test.
    return static_cast<u32>(*ParseInteger(operands[0])) & 0xFFFF;
}

u32 ExportTarget(const std::string& name) {
    constexpr std::string_view kTarget = R"(^(mrt|pos|param)(\d+)$)";
    TestSupport::RegexGroups m;
    // mrtz and null carry no number and would fail the pattern below, so they are settled first.
    if (name == "mrtz") {
        return 8;
    }
    if (name == "null") {
        return 9;
    }
    EXPECT_TRUE(TestSupport::MatchesRegex(name, kTarget, m));
    const u32 n = static_cast<u32>(std::stoul(m[2]));
    // Each kind of target has its own base: mrt3 is 3, pos1 is 13 and param2 is 34.
    return m[1] == "mrt" ? n : m[1] == "pos" ? 12 + n : 32 + n;
}

// Which decoded slot each of the assembler's operands lands in.
std::vector<Slot> SlotOrder(const GcnInst& inst, const AsmLine& line) {
    using enum Slot;
    const Opcode op = inst.opcode;
    const std::size_t n = line.operands.size();
    switch (inst.encoding()) {
    case InstEncoding::SOP2:
        return {D0, S0, S1};
    case InstEncoding::SOP1:
        // With a single operand, the text alone does not say whether it is read or written.
        // S_GETPC_B64 only writes its register; the others are taken to read it.
        if (n == 1) {
            return {op == Opcode::S_GETPC_B64 ? D0 : S0};
        }
        return {D0, S0};
    case InstEncoding::SOPC:
        return {S0, S1};
    case InstEncoding::SMRD:
        return {D0, S0, S1};
    case InstEncoding::VOP1:
        return {D0, S0};
    case InstEncoding::VOP2:
        switch (op) {
        case Opcode::V_ADD_I32:
        case Opcode::V_SUB_I32:
        case Opcode::V_SUBREV_I32:
        case Opcode::V_ADDC_U32:
        case Opcode::V_SUBB_U32:
        case Opcode::V_SUBBREV_U32:
            return {D0, D1, S0, S1, Skip}; // trailing VCC is the implicit carry-in
        case Opcode::V_MADMK_F32:
            // The constant of MADMK is printed before the last register but decoded into src[2],
            // so the last two slots are swapped. MADAK prints its constant last and needs no swap.
            return {D0, S0, S2, S1};
        case Opcode::V_MADAK_F32:
            return {D0, S0, S1, S2};
        default:
            return {D0, S0, S1, Skip};
        }
    case InstEncoding::VOPC:
        // A compare writes a mask, not a vector register, and the decoder puts that in dst[1].
        return {D1, S0, S1};
    case InstEncoding::VOP3:
        // An opcode keeps its own number whatever form it is written in, so the VOP3 form of a
        // compare still lies between the VOPC and VOP2 bases.
        if (static_cast<u32>(op) >= OpBase::VOPC && static_cast<u32>(op) < OpBase::VOP2) {
            return {D1, S0, S1};
        }
        // These forms print a carry or mask destination after the result. The three carry
        // operations are named as well so that their order does not depend on IsVop3BEncoding.
        if (IsVop3BEncoding(op) || op == Opcode::V_ADDC_U32 || op == Opcode::V_SUBB_U32 ||
            op == Opcode::V_SUBBREV_U32) {
            return {D0, D1, S0, S1, S2};
        }
        return {D0, S0, S1, S2};
    case InstEncoding::VINTRP:
        return {D0, S0, Skip};
    case InstEncoding::DS: {
        const std::string_view name = NameOf(op);
        // DS prints a result register only for operations that return data. When there is none,
        // the first printed operand is already src[0], so a wrong answer here would shift all the
        // operands by one.
        const bool has_dst = name.starts_with("DS_READ") || name.find("_RTN_") != name.npos ||
                             name == "DS_SWIZZLE_B32" || name == "DS_CONSUME" ||
                             name == "DS_APPEND" || name == "DS_ORDERED_COUNT";
        if (has_dst) {
            return {D0, S0, S1, S2};
        }
        return {S0, S1, S2};
    }
    case InstEncoding::MUBUF:
    case InstEncoding::MTBUF:
        // The data register is printed first but held in src[1], for loads and stores alike; the
        // address after it is src[0].
        return {S1, S0, S2, S3};
    case InstEncoding::MIMG:
        return {D0, S0, S2, S3};
    case InstEncoding::EXP:
        // The first operand names the export target, which is no register and is compared in
        // CheckControl.
        return {Skip, S0, S1, S2, S3};
    default:
        // An encoding not handled above gets no slots, so the caller's bounds assertion fails as
        // soon as such a line has an operand.
        return {};
    }
}

// Compares the fields that are not plain operands: immediates, flags, counts and descriptor
// indices. For SOPK and SOPP this is the only operand check, because the caller does not go
// through the slots for them.
void CheckControl(const GcnInst& inst, const AsmLine& line, const std::string& where) {
    const InstControl& c = inst.control;
    switch (inst.encoding()) {
    case InstEncoding::SOPK: {
        const auto& ops = line.operands;
        if (inst.opcode == Opcode::S_SETREG_B32 || inst.opcode == Opcode::S_SETREG_IMM32_B32) {
            EXPECT_EQ(c.sopk.simm, HwRegImm(ops[0])) << where;
            if (inst.opcode == Opcode::S_SETREG_B32) {
                // The register that S_SETREG_B32 reads sits in the field that other SOPK
                // operations use for their destination, hence D0.
                CheckOperand(inst, Slot::D0, ParseOperand(ops[1]), where);
            } else {
                // The value is always a literal dword, even when it is small.
                EXPECT_EQ(inst.src[0].kind(), OperandKind::Literal) << where;
                EXPECT_EQ(inst.src[0].code, static_cast<u32>(*ParseInteger(ops[1]))) << where;
            }
        } else {
            CheckOperand(inst, Slot::D0, ParseOperand(ops[0]), where);
            const u32 imm = ops[1].starts_with("hwreg(") ? HwRegImm(ops[1])
                                                         : static_cast<u32>(*ParseInteger(ops[1]));
            // The field is 16 bits wide, so a printed -2 is expected as 0xFFFE.
            EXPECT_EQ(c.sopk.simm, imm & 0xFFFF) << where;
        }
        break;
    }
    case InstEncoding::SOPP:
        EXPECT_EQ(c.sopp.simm, SoppImm(line.mnemonic, line.operands)) << where;
        break;
    case InstEncoding::SMRD:
        // S_MEMTIME has no base or offset, so the reads of operands 1 and 2 below would run past
        // its list.
        if (inst.opcode != Opcode::S_MEMTIME) {
            // The sbase operand names a register pair by its index.
            EXPECT_EQ(inst.src[0].code, ParseOperand(line.operands[1]).first_reg / 2) << where;
            const Expect dst = ParseOperand(line.operands[0]);
            const u32 loaded = dst.reg_count;
            EXPECT_EQ(c.smrd.count, loaded) << where;
            const auto imm = ParseInteger(line.operands[2]);
            // Values from 0 to 255 fit the offset field of the instruction. Anything else, a
            // register or a literal, clears the imm bit and is compared as an ordinary operand by
            // the caller.
            if (imm && *imm >= 0 && *imm <= 255) {
                EXPECT_EQ(c.smrd.imm, 1u) << where;
                EXPECT_EQ(c.smrd.offset, static_cast<u32>(*imm)) << where;
            } else {
                EXPECT_EQ(c.smrd.imm, 0u) << where;
            }
        }
        break;
    case InstEncoding::VOP3: {
        const bool vop3b = IsVop3BEncoding(inst.opcode);
        EXPECT_EQ(inst.dst[0].clamp, Has(line, "clamp")) << where;
        // 0 stands for no output modifier, mul:2 gives 2.0, and div gives 0.5.
        float omod = 0.0f;
        if (auto v = ModifierValue(line, "mul")) {
            omod = static_cast<float>(*v);
        } else if (ModifierValue(line, "div")) {
            omod = 0.5f;
        }
        EXPECT_EQ(inst.dst[0].omod(), omod) << where;
        if (vop3b) {
            // The two 64-bit multiply-adds are expected to report one destination; the other VOP3B
            // operations count the mask as a second one.
            EXPECT_EQ(inst.dst_count, static_cast<u32>(inst.opcode == Opcode::V_MAD_U64_U32 ||
                                                               inst.opcode == Opcode::V_MAD_I64_I32
                                                           ? 1
                                                           : 2))
                << where;
        }
        break;
    }
    case InstEncoding::VINTRP: {
        constexpr std::string_view kAttr = R"(^attr(\d+)\.([xyzw])$)";
        TestSupport::RegexGroups m;
        const std::string& attr = line.operands.back();
        // A failed ASSERT leaves only this function, and the caller goes on to the next line of
        // the corpus.
        ASSERT_TRUE(TestSupport::MatchesRegex(attr, kAttr, m)) << where;
        EXPECT_EQ(c.vintrp.attr, std::stoul(m[1])) << where;
        // The channel is the position in the string, so x is 0 and w is 3.
        EXPECT_EQ(c.vintrp.chan, std::string("xyzw").find(m[2][0])) << where;
        break;
    }
    case InstEncoding::DS:
        EXPECT_EQ(c.ds.gds, Has(line, "gds")) << where;
        if (auto off = ModifierValue(line, "offset")) {
            // A single printed offset covers both 8-bit fields: 0x1234 means offset0 0x34 and
            // offset1 0x12.
            EXPECT_EQ(c.ds.offset0 | (c.ds.offset1 << 8), *off) << where;
        } else if (inst.opcode != Opcode::DS_SWIZZLE_B32) { // swizzle patterns print symbolically
            EXPECT_EQ(c.ds.offset0, ModifierValue(line, "offset0").value_or(0)) << where;
            EXPECT_EQ(c.ds.offset1, ModifierValue(line, "offset1").value_or(0)) << where;
        }
        break;
    case InstEncoding::MUBUF:
    case InstEncoding::MTBUF: {
        // Buffer lines of both encodings are read through the mubuf view of the control word; only
        // the lds flag is limited to MUBUF.
        const auto& m = c.mubuf;
        EXPECT_EQ(m.offset, ModifierValue(line, "offset").value_or(0)) << where;
        EXPECT_EQ(m.offen, Has(line, "offen")) << where;
        EXPECT_EQ(m.idxen, Has(line, "idxen")) << where;
        EXPECT_EQ(m.glc, Has(line, "glc")) << where;
        EXPECT_EQ(m.addr64, Has(line, "addr64")) << where;
        EXPECT_EQ(m.slc, Has(line, "slc")) << where;
        EXPECT_EQ(m.tfe, Has(line, "tfe")) << where;
        if (inst.encoding() == InstEncoding::MUBUF) {
            EXPECT_EQ(m.lds, Has(line, "lds")) << where;
        }
        // The derived count is the number of data registers for whole-dword
        // and format transfers.
        const std::string_view name = NameOf(inst.opcode);
        if (name.find("DWORD") != name.npos || name.find("FORMAT") != name.npos) {
            EXPECT_EQ(m.count, ParseOperand(line.operands[0]).reg_count) << where;
        }
        // The descriptor is four scalar registers wide and is stored as an index in units of four,
        // so s[8:11] is expected as 2.
        EXPECT_EQ(inst.src[2].code, ParseOperand(line.operands[2]).first_reg / 4) << where;
        break;
    }
    case InstEncoding::MIMG: {
        const auto& m = c.mimg;
        EXPECT_EQ(m.dmask, ModifierValue(line, "dmask").value_or(0)) << where;
        EXPECT_EQ(m.unorm, Has(line, "unorm")) << where;
        EXPECT_EQ(m.glc, Has(line, "glc")) << where;
        EXPECT_EQ(m.da, Has(line, "da")) << where;
        EXPECT_EQ(m.slc, Has(line, "slc")) << where;
        EXPECT_EQ(inst.src[2].code, ParseOperand(line.operands[2]).first_reg / 4) << where;
        if (line.operands.size() > 3) {
            // The sampler is optional in the text and uses the same unit of four registers.
            EXPECT_EQ(inst.src[3].code, ParseOperand(line.operands[3]).first_reg / 4) << where;
        }
        break;
    }
    case InstEncoding::EXP: {
        const auto& e = c.exp;
        EXPECT_EQ(e.target, ExportTarget(line.operands[0])) << where;
        EXPECT_EQ(e.done, Has(line, "done")) << where;
        EXPECT_EQ(e.vm, Has(line, "vm")) << where;
        for (u32 i = 0; i < 4; ++i) {
            // Bit i of the mask belongs to component i, and operand 0 is the target, hence the 1 +
            // i. An export of v0, off, off, v1 needs the mask 0b1001.
            EXPECT_EQ((e.en >> i) & 1, line.operands[1 + i] != "off" ? 1u : 0u) << where;
        }
        break;
    }
    default:
        break;
    }
}

// Opcode of each corpus line, by the assembler's mnemonic.
struct CorpusEntry {
    Opcode opcode;
    InstEncoding encoding;
};

std::map<std::string, Opcode> SpellingTable() {
    std::map<std::string, Opcode> by_spelling;
    for (u32 v = 0; v < OpcodeLimit; ++v) {
        const auto op = static_cast<Opcode>(v);
        if (!NameOf(op).empty()) {
            // emplace leaves an existing entry alone, so if two opcodes shared a spelling the
            // lower number would be kept.
            by_spelling.emplace(LlvmSpelling(NameOf(op)), op);
        }
    }
    return by_spelling;
}

std::optional<CorpusEntry> Identify(const std::map<std::string, Opcode>& table,
                                    std::string mnemonic) {
    bool e64 = false;
    // The suffix decides the encoding: v_add_f32_e64 is looked up as v_add_f32 and expected as
    // VOP3, while _e32 or no suffix means the native encoding. A name not in the table gives no
    // entry, and the caller chooses how serious that is.
    if (mnemonic.ends_with("_e64")) {
        e64 = true;
        mnemonic.resize(mnemonic.size() - 4);
    } else if (mnemonic.ends_with("_e32")) {
        mnemonic.resize(mnemonic.size() - 4);
    }
    const auto found = table.find(mnemonic);
    if (found == table.end()) {
        return std::nullopt;
    }
    return CorpusEntry{found->second, e64 ? InstEncoding::VOP3 : NativeEncoding(found->second)};
}

TEST(GcnDecoderCorpus, AgreesWithAssembler) {
    const std::vector<AsmLine> corpus = LoadCorpus();
    // Without a lower limit, an empty or shortened listing would pass because the loop would have
    // nothing to compare.
    ASSERT_GT(corpus.size(), 1000u);

    const auto table = SpellingTable();
    std::set<u32> opcodes;
    u32 rejected = 0;
    for (const AsmLine& line : corpus) {
        const std::string& where = line.text;
        const auto entry = Identify(table, line.mnemonic);
        ASSERT_TRUE(entry) << "no opcode spelt " << line.mnemonic;
        const Opcode expected = entry->opcode;
        const InstEncoding native = NativeEncoding(expected);
        InstEncoding encoding = entry->encoding;
        // The assembler prints the VOP3 form of an operand-less operation
        // without a suffix; its length tells it apart.
        if (line.operands.empty() && line.bytes == 8 &&
            (native == InstEncoding::VOP1 || native == InstEncoding::VOP2 ||
             native == InstEncoding::VOPC)) {
            encoding = InstEncoding::VOP3;
        }
        opcodes.insert(static_cast<u32>(expected));

        GcnInst inst;
        u32 consumed = 0;
        const DecodeError error = TryDecode(line.words, inst, &consumed);
        // The form flag is set only when an operation from another encoding is written as VOP3;
        // native VOP3 operations count as being in their own form.
        if (IsRejected(NameOf(expected),
                       encoding == InstEncoding::VOP3 && native != InstEncoding::VOP3)) {
            EXPECT_EQ(error, DecodeError::IncompleteFormat) << where;
            ++rejected;
            continue;
        }
        ASSERT_EQ(error, DecodeError::None) << where;
        EXPECT_EQ(NameOf(inst.opcode), NameOf(expected)) << where;
        EXPECT_EQ(inst.encoding(), encoding) << where;
        EXPECT_EQ(inst.length, line.bytes) << where;
        // TryDecode reports what it consumed in dwords, while the listing and inst.length count
        // bytes.
        EXPECT_EQ(consumed * 4, line.bytes) << where;
        // Class and category come from the opcode's format row.
        const InstFormat row =
            InstructionFormat(encoding, GcnDecodeContext::mapEncodingOp(encoding, expected));
        EXPECT_EQ(inst.inst_class, row.inst_class) << where;
        EXPECT_EQ(inst.category, row.category) << where;

        // SlotOrder has no entry for these two encodings, so their operands must be dealt with
        // before the loop.
        if (inst.encoding() == InstEncoding::SOPK || inst.encoding() == InstEncoding::SOPP) {
            CheckControl(inst, line, where);
            continue;
        }
        const std::vector<Slot> slots = SlotOrder(inst, line);
        // An export target such as mrt0 is not a register, and ParseOperand would report it as a
        // failure.
        const std::size_t first = inst.encoding() == InstEncoding::EXP ? 1 : 0;
        for (std::size_t i = first; i < line.operands.size(); ++i) {
            // More operands than slots means that SlotOrder is wrong for this opcode, and indexing
            // further would run past the vector.
            ASSERT_LT(i, slots.size()) << where;
            const std::string& token = line.operands[i];
            if (slots[i] == Slot::Skip) {
                continue;
            }
            if (inst.encoding() == InstEncoding::SMRD && i == 2) {
                const auto imm = ParseInteger(token);
                if (imm && *imm >= 0 && *imm <= 255) {
                    continue; // an immediate offset lives in the control word
                }
            }
            if (inst.encoding() == InstEncoding::SMRD && i == 1) {
                continue; // register-pair index, checked with the control word
            }
            // Operand 2 is the resource descriptor in all three encodings. Operand 3 is a real
            // scalar offset for buffers, which sits in S3 and is still compared; for MIMG it is
            // the sampler, which the next condition skips.
            if ((inst.encoding() == InstEncoding::MUBUF || inst.encoding() == InstEncoding::MTBUF ||
                 inst.encoding() == InstEncoding::MIMG) &&
                (i == 2 || i == 3) && slots[i] != Slot::S3) {
                continue; // descriptor index, checked with the control word
            }
            if (inst.encoding() == InstEncoding::MIMG && i == 3) {
                continue;
            }
            if (inst.encoding() == InstEncoding::VINTRP && i == 1 && token.starts_with('p')) {
                // Parameter selects of the move form: p10, p20, p0.
                const u32 code = token == "p10" ? 0 : token == "p20" ? 1 : 2;
                EXPECT_EQ(inst.src[0].kind(), OperandKind::VectorReg) << where;
                EXPECT_EQ(inst.src[0].code, code) << where;
                continue;
            }
            CheckOperand(inst, slots[i], ParseOperand(token), where + " operand " + token);
        }
        CheckControl(inst, line, where);
    }
    std::printf("corpus: %zu instructions, %zu opcodes, %u refused as specified\n", corpus.size(),
                opcodes.size(), rejected);
}

// ---- Instructions the assembler cannot produce for this generation ----------

struct Built {
    InstEncoding encoding;
    u32 number; // opcode number inside the encoding (10-bit for VOP3)
    const char* name;
};

// Operation forms that the assembler refuses for this generation: they are
// encoded here from their fields with fixed, recognisable operands.
constexpr Built kBuilt[] = {
    {InstEncoding::SOPK, 20, "S_GETREG_REGRD_B32"},
    {InstEncoding::SOP1, 51, "S_MOV_REGRD_B32"},
    {InstEncoding::SOP1, 53, "S_MOV_FED_B32"},
    {InstEncoding::VOP1, 9, "V_MOV_FED_B32"},
    {InstEncoding::VOP1, 84, "V_RCP_F16"},
    {InstEncoding::VOP1, 85, "V_SQRT_F16"},
    {InstEncoding::VOP2, 50, "V_ADD_F16"},
    {InstEncoding::VOP2, 51, "V_SUB_F16"},
    {InstEncoding::VOP2, 52, "V_SUBREV_F16"},
    {InstEncoding::VOP2, 53, "V_MUL_F16"},
    {InstEncoding::VOP2, 57, "V_MAX_F16"},
    {InstEncoding::VOP2, 58, "V_MIN_F16"},
    {InstEncoding::VOP2, 59, "V_LDEXP_F16"},
    {InstEncoding::VOPC, 137, "V_CMP_LT_I16"},
    {InstEncoding::VOPC, 138, "V_CMP_EQ_I16"},
    {InstEncoding::VOPC, 139, "V_CMP_LE_I16"},
    {InstEncoding::VOPC, 140, "V_CMP_GT_I16"},
    {InstEncoding::VOPC, 141, "V_CMP_NE_I16"},
    {InstEncoding::VOPC, 142, "V_CMP_GE_I16"},
    {InstEncoding::VOPC, 169, "V_CMP_LT_U16"},
    {InstEncoding::VOPC, 170, "V_CMP_EQ_U16"},
    {InstEncoding::VOPC, 171, "V_CMP_LE_U16"},
    {InstEncoding::VOPC, 172, "V_CMP_GT_U16"},
    {InstEncoding::VOPC, 173, "V_CMP_NE_U16"},
    {InstEncoding::VOPC, 174, "V_CMP_GE_U16"},
    {InstEncoding::VOPC, 200, "V_CMP_F_F16"},
    {InstEncoding::VOPC, 201, "V_CMP_LT_F16"},
    {InstEncoding::VOPC, 202, "V_CMP_EQ_F16"},
    {InstEncoding::VOPC, 203, "V_CMP_LE_F16"},
    {InstEncoding::VOPC, 204, "V_CMP_GT_F16"},
    {InstEncoding::VOPC, 205, "V_CMP_LG_F16"},
    {InstEncoding::VOPC, 206, "V_CMP_GE_F16"},
    {InstEncoding::VOPC, 207, "V_CMP_O_F16"},
    // VOP3 forms: additions, and forms the assembler lacks.
    {InstEncoding::VOP3, 140, "V_CMP_GT_I16"},
    {InstEncoding::VOP3, 170, "V_CMP_EQ_U16"},
    {InstEncoding::VOP3, 205, "V_CMP_LG_F16"},
    {InstEncoding::VOP3, 306, "V_ADD_F16"},
    {InstEncoding::VOP3, 308, "V_SUBREV_F16"},
    {InstEncoding::VOP3, 315, "V_LDEXP_F16"},
    {InstEncoding::VOP3, 386, "V_READFIRSTLANE_B32"},
    {InstEncoding::VOP3, 468, "V_RCP_F16"},
    {InstEncoding::VOP3, 771, "V_ADD_NC_U16"},
    {InstEncoding::VOP3, 775, "V_LSHRREV_B16"},
    {InstEncoding::VOP3, 776, "V_ASHRREV_I16"},
    {InstEncoding::VOP3, 781, "V_ADD_NC_I16"},
    {InstEncoding::VOP3, 782, "V_SUB_NC_I16"},
    {InstEncoding::VOP3, 784, "V_SUB_CO_U32"},
    {InstEncoding::VOP3, 788, "V_LSHLREV_B16"},
    {InstEncoding::VOP3, 833, "V_MAD_F16"},
    {InstEncoding::VOP3, 838, "V_LSHL_ADD_U32"},
    {InstEncoding::VOP3, 839, "V_ADD_LSHL_U32"},
    {InstEncoding::VOP3, 849, "V_MIN3_F16"},
    {InstEncoding::VOP3, 852, "V_MAX3_F16"},
    {InstEncoding::VOP3, 855, "V_MED3_F16"},
    {InstEncoding::VOP3, 862, "V_MAD_I16"},
    {InstEncoding::VOP3, 877, "V_ADD3_U32"},
    {InstEncoding::VOP3, 879, "V_LSHL_OR_B32"},
    {InstEncoding::VOP3, 881, "V_AND_OR_B32"},
    {InstEncoding::VOP3, 882, "V_OR3_B32"},
    {InstEncoding::VOP3P, 0, "V_PK_MAD_I16"},
    {InstEncoding::VOP3P, 1, "V_PK_MUL_LO_U16"},
    {InstEncoding::VOP3P, 2, "V_PK_ADD_I16"},
    {InstEncoding::VOP3P, 3, "V_PK_SUB_I16"},
    {InstEncoding::VOP3P, 4, "V_PK_LSHLREV_B16"},
    {InstEncoding::VOP3P, 5, "V_PK_LSHRREV_B16"},
    {InstEncoding::VOP3P, 6, "V_PK_ASHRREV_I16"},
    {InstEncoding::VOP3P, 7, "V_PK_MAX_I16"},
    {InstEncoding::VOP3P, 8, "V_PK_MIN_I16"},
    {InstEncoding::VOP3P, 9, "V_PK_MAD_U16"},
    {InstEncoding::VOP3P, 10, "V_PK_ADD_U16"},
    {InstEncoding::VOP3P, 11, "V_PK_SUB_U16"},
    {InstEncoding::VOP3P, 12, "V_PK_MAX_U16"},
    {InstEncoding::VOP3P, 13, "V_PK_MIN_U16"},
    {InstEncoding::VOP3P, 14, "V_PK_FMA_F16"},
    {InstEncoding::VOP3P, 15, "V_PK_ADD_F16"},
    {InstEncoding::VOP3P, 16, "V_PK_MUL_F16"},
    {InstEncoding::VOP3P, 17, "V_PK_MIN_F16"},
    {InstEncoding::VOP3P, 18, "V_PK_MAX_F16"},
    {InstEncoding::VOP3P, 32, "V_MAD_MIX_F32"},
    {InstEncoding::VOP3P, 33, "V_MAD_MIXLO_F16"},
    {InstEncoding::VOP3P, 34, "V_MAD_MIXHI_F16"},
    {InstEncoding::DS, 253, "DS_CONDXCHG32_RTN_B128"},
};

// Fixed operands: v5 / s4 destinations, sources v7, s3 (or v8), 1.0 (or v9).
std::vector<u32> Encode(const Built& b) {
    switch (b.encoding) {
    case InstEncoding::SOPK:
        return {Sopk(b.number, 4, 0x1234)};
    case InstEncoding::SOP1:
        return {Sop1(b.number, 4, 6)};
    case InstEncoding::VOP1:
        return {Vop1(b.number, 5, 256 + 7)};
    case InstEncoding::VOP2:
        // The operands mix register types on purpose: the first source is s3 and the second v9, so
        // an exchange of the two would show up. Source codes from 256 up name vector registers,
        // which is why v7 is written as 256 + 7 elsewhere.
        return {Vop2(b.number, 5, 3, 9)};
    case InstEncoding::VOPC:
        return {Vopc(b.number, 256 + 7, 9)};
    case InstEncoding::VOP3:
        // Code 242 is the constant 1.0, and the mask 4 sets bit 2, so only the third source is
        // negated.
        return Vop3({.op = b.number, .vdst = 5, .src0 = 256 + 7, .src1 = 3, .src2 = 242, .neg = 4});
    case InstEncoding::VOP3P:
        // The masks differ so that mixed-up fields are noticed: neg_hi 1 marks source 0, op_sel 2
        // marks source 1, op_sel_hi 5 marks sources 0 and 2, and neg 4 marks source 2.
        return Vop3p({.op = b.number,
                      .vdst = 5,
                      .src0 = 256 + 7,
                      .src1 = 256 + 8,
                      .src2 = 256 + 9,
                      .neg_hi = 1,
                      .op_sel = 2,
                      .op_sel_hi = 5,
                      .neg = 4,
                      .clamp = true});
    case InstEncoding::DS:
        return Ds(b.number, 1, 2, 3, 4);
    default:
        return {};
    }
}

TEST(GcnDecoderCorpus, EncodedForms) {
    for (const Built& b : kBuilt) {
        const std::string where = std::string(b.name) + " #" + std::to_string(b.number);
        const std::vector<u32> words = Encode(b);
        GcnInst inst;
        const bool vop3_form = b.encoding == InstEncoding::VOP3;
        // Numbers below 320 are the VOP3 forms of compares and two-operand operations. The
        // one-operand forms 386 and 468 pass this test too, which changes nothing because neither
        // name is in a list that depends on the form.
        const bool native_vop3 = b.number >= 320;
        const DecodeError error = TryDecode(words, inst);
        // V_LDEXP_F16 is handled here and not in IsRejected: its VOP2 form is refused while its
        // VOP3 form, number 315, must decode.
        const bool rejected =
            IsRejected(b.name, vop3_form && !native_vop3) ||
            (b.encoding == InstEncoding::VOP2 && std::string_view(b.name) == "V_LDEXP_F16");
        if (rejected) {
            EXPECT_EQ(error, DecodeError::IncompleteFormat) << where;
            continue;
        }
        ASSERT_EQ(error, DecodeError::None) << where;
        EXPECT_EQ(NameOf(inst.opcode), b.name) << where;
        EXPECT_EQ(inst.encoding(), b.encoding) << where;
        EXPECT_EQ(inst.length, words.size() * 4) << where;
        switch (b.encoding) {
        case InstEncoding::VOP1:
            EXPECT_EQ(inst.dst[0].kind(), OperandKind::VectorReg) << where;
            EXPECT_EQ(inst.dst[0].code, 5u) << where;
            EXPECT_EQ(inst.src[0].kind(), OperandKind::VectorReg) << where;
            EXPECT_EQ(inst.src[0].code, 7u) << where;
            break;
        case InstEncoding::VOP2:
            EXPECT_EQ(inst.dst[0].code, 5u) << where;
            EXPECT_EQ(inst.src[0].kind(), OperandKind::ScalarReg) << where;
            EXPECT_EQ(inst.src[1].kind(), OperandKind::VectorReg) << where;
            EXPECT_EQ(inst.src[1].code, 9u) << where;
            break;
        case InstEncoding::VOPC:
            EXPECT_EQ(inst.dst[1].kind(), OperandKind::VccLo) << where;
            // The VCC result of a compare is implied by the encoding, so it is present in dst[1]
            // but not counted as a destination.
            EXPECT_EQ(inst.dst_count, 0u) << where;
            EXPECT_EQ(inst.src[1].code, 9u) << where;
            break;
        case InstEncoding::VOP3:
            EXPECT_EQ(inst.src[0].kind(), OperandKind::VectorReg) << where;
            EXPECT_EQ(inst.src[1].kind(), OperandKind::ScalarReg) << where;
            EXPECT_EQ(inst.src[2].kind(), OperandKind::ConstFloatPos_1_0) << where;
            EXPECT_TRUE(inst.src[2].neg) << where;
            // For the compares in the table, the destination field names the scalar mask, so the 5
            // that is v5 elsewhere turns up in dst[1].
            if (b.number < 248) {
                EXPECT_EQ(inst.dst[1].code, 5u) << where; // the scalar mask destination
            } else if (std::string_view(b.name) == "V_READFIRSTLANE_B32") {
                EXPECT_EQ(inst.dst[0].kind(), OperandKind::ScalarReg) << where;
                EXPECT_EQ(inst.dst[0].data_type, OperandDataType::Uint32) << where;
            } else {
                EXPECT_EQ(inst.dst[0].kind(), OperandKind::VectorReg) << where;
            }
            break;
        case InstEncoding::VOP3P:
            for (u32 i = 0; i < 3; ++i) {
                // The sources are v7, v8 and v9, so the expected code follows from the index, and
                // the lines below unpack the masks chosen in Encode.
                EXPECT_EQ(inst.src[i].code, 7 + i) << where;
                EXPECT_EQ(inst.src[i].neg_hi, i == 0) << where;
                EXPECT_EQ(inst.src[i].op_sel, i == 1) << where;
                EXPECT_EQ(inst.src[i].op_sel_hi, i != 1) << where;
                EXPECT_EQ(inst.src[i].neg, i == 2) << where;
            }
            EXPECT_TRUE(inst.dst[0].clamp) << where;
            EXPECT_EQ(inst.dst[0].code, 5u) << where;
            break;
        default:
            // Of the remaining entries only S_MOV_FED_B32 gets here, with s4 as its destination;
            // the SOPK, DS and other SOP1 entries are refused above.
            EXPECT_EQ(inst.dst[0].code, 4u) << where;
            break;
        }
    }
}

TEST(GcnDecoderCorpus, CoversEveryListedOpcode) {
    const auto table = SpellingTable();
    std::set<u32> corpus;
    for (const AsmLine& line : LoadCorpus()) {
        // Unknown mnemonics are passed over here because AgreesWithAssembler already fails on
        // them. An opcode counts as covered once it appears, including those the decoder must
        // refuse.
        if (const auto entry = Identify(table, line.mnemonic)) {
            corpus.insert(static_cast<u32>(entry->opcode));
        }
    }
    std::set<u32> built;
    for (const Built& b : kBuilt) {
        // VOP3 numbers below 320 or from 384 to 511 repeat operations of other encodings:
        // V_ADD_F16 is 50 in VOP2 and 256 + 50 = 306 here, V_RCP_F16 is 84 in VOP1 and 384 + 84 =
        // 468 here. Adding the VOP3 offset to them would not give the operation's own opcode.
        const bool other_form = b.encoding == InstEncoding::VOP3 &&
                                (b.number < 320 || (b.number >= 384 && b.number < 512));
        if (other_form) {
            continue; // the VOP3 form of an operation counted by its own encoding
        }
        const u32 flat = GcnDecodeContext::getOpMapOffset(b.encoding) + b.number;
        // Opcodes the corpus already has are left out, so the two sets do not overlap and the
        // printed counts can be added.
        if (!corpus.contains(flat)) {
            built.insert(flat);
        }
    }
    u32 named = 0;
    std::vector<std::string> missing;
    for (u32 v = 0; v < OpcodeLimit; ++v) {
        if (NameOf(static_cast<Opcode>(v)).empty()) {
            continue;
        }
        ++named;
        if (!corpus.contains(v) && !built.contains(v)) {
            missing.emplace_back(NameOf(static_cast<Opcode>(v)));
        }
    }
    // The exact count catches a name that was lost or added by mistake, which the list of missing
    // opcodes cannot show. It has to be changed together with the opcode table.
    EXPECT_EQ(named, 906u);
    EXPECT_TRUE(missing.empty()) << "not covered: " << ::testing::PrintToString(missing);
    std::printf("coverage: %zu of %u opcodes from the assembler, %zu more encoded here\n",
                corpus.size(), named, built.size());
}

} // namespace
