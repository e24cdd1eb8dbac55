/*
 * Recovers the layout of the geometry ring from a copy shader without running it. One pass over
 * the code tracks scalar constants, notes which ring offset each vector register was loaded from,
 * and at each export ties that offset to the exported attribute and component. The pass follows
 * program order, so a constant must be set before the load that uses it, and a load must precede
 * its export. The totals are derived from the collected map and the highest export target.
 */
#include "shader_recompiler/frontend/copy_shader.h"

#include <algorithm>
#include <array>

#include "common/assert.h"
#include "shader_recompiler/frontend/decode.h"

namespace Shader {

namespace {

using Gcn::GcnInst;
using Gcn::Opcode;
using Gcn::OperandKind;

constexpr u32 OPENING_WORD = 0xBEEB03FF; // s_mov_b32 vcc_hi, literal
constexpr u32 FIRST_POSITION = 12;
constexpr u32 FIRST_PARAM = 32;
constexpr u32 SOFFSET_ZERO = 128;

// The scalar constants and ring offsets known so far.
struct Parser {
    // Indexed by operand code, while offsets is indexed by vector register number. In both, -1
    // means nothing is known yet.
    std::array<s32, 256> sources;
    std::array<s32, 64> offsets;
    u32 max_target = FIRST_POSITION;
    CopyShaderData data;

    Parser() {
        sources.fill(-1);
        offsets.fill(-1);
    }
    s32& Source(const Gcn::InstOperand& operand) {
        ASSERT(operand.code < sources.size());
        return sources[operand.code];
    }
};

// Only the low 16 bits count: 0xFFF0 becomes -16.
s32 SignExtend16(u64 simm) {
    return static_cast<s16>(static_cast<u16>(simm));
}

// An inline positive integer's value.
u32 InlineInt(const Gcn::InstOperand& operand) {
    ASSERT(operand.kind() == OperandKind::IntPos);
    // Inline integers are encoded from 128 upwards, so code 144 stands for 16.
    return operand.code - SOFFSET_ZERO;
}

void MovK(Parser& p, const GcnInst& inst) {
    p.Source(inst.dst[0]) = SignExtend16(inst.control.sopk.simm);
}
void AddK(Parser& p, const GcnInst& inst) {
    p.Source(inst.dst[0]) += SignExtend16(inst.control.sopk.simm);
}
void Mov(Parser& p, const GcnInst& inst) {
    p.Source(inst.dst[0]) = static_cast<s32>(inst.src[0].code);
}
void Lshl(Parser& p, const GcnInst& inst) {
    const u32 value = InlineInt(inst.src[0]);
    const u32 shift = InlineInt(inst.src[1]) & 31;
    p.Source(inst.dst[0]) = static_cast<s32>(value << shift);
}
void Bfm(Parser& p, const GcnInst& inst) {
    // Masking to five bits keeps both shifts below 32, where they are defined. Width 4 and shift 8
    // give 0xF00.
    const u32 width = InlineInt(inst.src[0]) & 31;
    const u32 shift = InlineInt(inst.src[1]) & 31;
    p.Source(inst.dst[0]) = static_cast<s32>(((1u << width) - 1) << shift);
}

void LoadDword(Parser& p, const GcnInst& inst) {
    const u32 vdata = inst.src[1].code;
    ASSERT_MSG(vdata < p.offsets.size(), "offsets array for geometry shaders is too short");
    s32 offset = static_cast<s32>(inst.control.mubuf.offset);
    // Code 128 is the inline constant 0 and adds nothing. Any other offset operand must already
    // have a tracked value, or the ring position is unknown.
    if (inst.src[3].code != SOFFSET_ZERO) {
        const s32 soffset = p.Source(inst.src[3]);
        ASSERT(soffset != -1);
        offset += soffset;
    }
    p.offsets[vdata] = offset;
    ++p.data.num_dwords;
}

void Export(Parser& p, const GcnInst& inst) {
    const u32 target = inst.control.exp.target;
    for (u32 i = 0; i < inst.src_count; ++i) {
        const u32 vgpr = inst.src[i].code;
        // Registers past the table were never loaded from the ring.
        if (((inst.control.exp.en >> i) & 1) == 0 || vgpr >= p.offsets.size()) {
            continue;
        }
        const s32 offset = p.offsets[vgpr];
        if (offset == -1) {
            continue;
        }
        p.data.attr_map[static_cast<u32>(offset)] = {static_cast<IR::Attribute>(target), i};
        p.max_target = std::max(p.max_target, target);
    }
}

// Pairs an opcode with its effect on the parser. Instructions without a rule are skipped and leave
// the tracked state as it was.
struct Rule {
    Opcode opcode;
    void (*apply)(Parser&, const GcnInst&);
};
constexpr std::array RULES{
    Rule{Opcode::S_MOVK_I32, MovK}, Rule{Opcode::S_ADDK_I32, AddK},
    Rule{Opcode::S_MOV_B32, Mov},   Rule{Opcode::S_LSHL_B32, Lshl},
    Rule{Opcode::S_BFM_B32, Bfm},   Rule{Opcode::BUFFER_LOAD_DWORD, LoadDword},
    Rule{Opcode::EXP, Export},
};

} // namespace

CopyShaderData ParseCopyShader(std::span<const u32> code) {
    ASSERT_MSG(!code.empty() && code.front() == OPENING_WORD,
               "First instruction is not s_mov_b32 vcc_hi, #imm");
    Parser p;
    Gcn::GcnDecodeContext decoder;
    Gcn::GcnCodeSlice slice(code.data(), code.data() + code.size());
    while (!slice.atEnd()) {
        const GcnInst inst = decoder.decodeInstruction(slice);
        for (const Rule& rule : RULES) {
            if (rule.opcode == inst.opcode) {
                rule.apply(p, inst);
                break;
            }
        }
    }
    // Targets between the positions and the parameters are not exports a
    // copy shader makes; they count no parameter slots.
    if (p.max_target >= FIRST_PARAM) {
        // The highest target sets the count, gaps included: 32 gives 1 and 35 gives 4.
        p.data.num_attrs = p.max_target - (FIRST_PARAM - 1);
    }
    if (p.data.attr_map.size() >= 2) {
        const auto first = p.data.attr_map.begin();
        // The distance between the first two mapped offsets, in steps of 64, is the vertex count:
        // 0 and 256 give 4. With fewer than two entries the field keeps its initial value.
        p.data.output_vertices = (std::next(first)->first - first->first) >> 6;
    }
    // A member of a local is not moved implicitly on return, so the move avoids copying the map.
    return std::move(p.data);
}

} // namespace Shader
