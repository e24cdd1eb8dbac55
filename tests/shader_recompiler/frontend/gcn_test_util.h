/*
 * Packs instruction fields into 32-bit words by shifting and OR-ing them over a fixed encoding
 * prefix, and runs such words through the decoder. One-word encodings return a plain u32, two-word
 * ones a vector in low, high order that TryDecode takes directly. Most fields are not masked, so
 * an oversized value spills into its neighbour.
 */
#pragma once
// Small helpers shared by the decoder tests: building instruction words from
// their fields, and decoding a word sequence with the reporting entry.

#include <vector>

#include "shader_recompiler/frontend/decode.h"

namespace GcnTest {

using namespace Shader::Gcn;

inline u32 Vop2(u32 op, u32 vdst, u32 src0, u32 vsrc1) {
    return (op << 25) | (vdst << 17) | (vsrc1 << 9) | src0;
}
inline u32 Vop1(u32 op, u32 vdst, u32 src0) {
    return 0x7E000000u | (vdst << 17) | (op << 9) | src0;
}
inline u32 Vopc(u32 op, u32 src0, u32 vsrc1) {
    return 0x7C000000u | (op << 17) | (vsrc1 << 9) | src0;
}
inline u32 Sop1(u32 op, u32 sdst, u32 ssrc0) {
    return 0xBE800000u | (sdst << 16) | (op << 8) | ssrc0;
}
inline u32 Sop2(u32 op, u32 sdst, u32 ssrc0, u32 ssrc1) {
    return 0x80000000u | (op << 23) | (sdst << 16) | (ssrc1 << 8) | ssrc0;
}
inline u32 Sopk(u32 op, u32 sdst, u32 simm) {
    return 0xB0000000u | (op << 23) | (sdst << 16) | (simm & 0xFFFF);
}
// The mask lets a negative branch offset be passed as u32: 0xFFFFFFFF becomes 0xFFFF instead of
// overwriting the opcode.
inline u32 Sopp(u32 op, u32 simm) {
    return 0xBF800000u | (op << 16) | (simm & 0xFFFF);
}

struct Vop3Fields {
    u32 op = 0; // 10-bit VOP3 opcode
    u32 vdst = 0;
    u32 src0 = 256, src1 = 256, src2 = 256;
    // As a 7-bit sdst this overlaps clamp (bit 11) and op_sel, which are OR-ed into the same word.
    u32 abs_or_sdst = 0; // bits 14:8 for VOP3b, ABS 10:8 otherwise
    bool clamp = false;
    u32 op_sel = 0; // bits 15:12
    u32 omod = 0;
    u32 neg = 0;
};
inline std::vector<u32> Vop3(const Vop3Fields& f) {
    // Opcode bit 9 wraps round to bit 16, below the other nine: op 0x201 gives 0xD0030000 before
    // the remaining fields.
    const u32 lo = 0xD0000000u | ((f.op & 0x1FF) << 17) | ((f.op >> 9) << 16) | (f.op_sel << 12) |
                   (u32{f.clamp} << 11) | (f.abs_or_sdst << 8) | f.vdst;
    const u32 hi = (f.neg << 29) | (f.omod << 27) | (f.src2 << 18) | (f.src1 << 9) | f.src0;
    return {lo, hi};
}

struct Vop3pFields {
    u32 op = 0;
    u32 vdst = 0;
    u32 src0 = 256, src1 = 256, src2 = 256;
    u32 neg_hi = 0, op_sel = 0, op_sel_hi = 0, neg = 0; // 3 bits each
    bool clamp = false;
};
inline std::vector<u32> Vop3p(const Vop3pFields& f) {
    // op_sel_hi is split across the words: bit 2 goes to bit 14 here, bits 1:0 to bits 28:27 of
    // the high word.
    const u32 lo = 0xCC000000u | (f.op << 16) | (u32{f.clamp} << 15) |
                   (((f.op_sel_hi >> 2) & 1) << 14) | (f.op_sel << 11) | (f.neg_hi << 8) | f.vdst;
    const u32 hi =
        (f.neg << 29) | ((f.op_sel_hi & 3) << 27) | (f.src2 << 18) | (f.src1 << 9) | f.src0;
    return {lo, hi};
}

inline std::vector<u32> Ds(u32 op, u32 addr, u32 data0, u32 data1, u32 vdst, u32 offset = 0,
                           bool gds = false) {
    // An offset above 0xFFFF would run into bit 16 and then the gds bit.
    return {0xD8000000u | (op << 18) | (u32{gds} << 17) | offset,
            (vdst << 24) | (data1 << 16) | (data0 << 8) | addr};
}

// Decodes the whole sequence as one instruction with the reporting entry.
inline DecodeError TryDecode(const std::vector<u32>& words, GcnInst& inst,
                             u32* consumed = nullptr) {
    GcnDecodeContext ctx;
    GcnCodeSlice slice(words.data(), words.data() + words.size());
    const DecodeError error = ctx.tryDecodeInstruction(slice, inst);
    // Counted in words, and written even when decoding reports an error.
    if (consumed) {
        *consumed = static_cast<u32>(slice.cursor - words.data());
    }
    return error;
}

} // namespace GcnTest
