// Shader-stage builders against the dwords their description gives.
#include <array>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/pm4_builders.h"
#include "core/libraries/gnmdriver/pm4_builtin_programs.h"
#include "tests/core/libraries/gnmdriver/pm4_test_support.h"
#include "video_core/amdgpu/liverpool.h"

namespace {

using namespace Libraries::GnmDriver;
using namespace Pm4Test;

// A record with recognisable words: R[n] = 0xA0000000 + n from word 2 on.
constexpr u32 R0 = 0x00ABCDEF;
// Word 1 stays zero from the initialiser. The builders refuse a record where it is set, so it must
// not get a recognisable value like the others.
std::array<u32, 12> Record() {
    std::array<u32, 12> r{};
    r[0] = R0;
    for (u32 n = 2; n < r.size(); ++n) {
        r[n] = 0xA0000000 + n;
    }
    return r;
}
// Must stand before R: both are set up at start-up in the order they are declared, and R takes its
// pointer from this array.
const std::array<u32, 12> Rec = Record();
const u32* R = Rec.data();
// Passed to the hull shader builders and expected back unchanged as the value for register 0x2D6.
constexpr u32 Cfg = 0x5A5A;

// One builder call with its outcome. A case that leaves out the last two fields is a refusal,
// since packet_size then stays 0.
struct ShaderCase {
    std::string name;
    // The size in dwords handed to the builder, which may be larger than the packet:
    // VsShaderSize64 reserves 64 for a packet of 29.
    u32 reserved;
    std::function<s32(u32*, u32)> call;
    std::vector<u32> expected{}; // padded with untouched words to the packet size
    u32 packet_size = 0;         // 0: refused
};

// The p1 parameter is the value for register 0x4A, which a modifier may change. The writes take 4
// + 4 + 3 + 3 + 3 = 17 dwords, and the closing NOP 0xC00A1000 has a count of 10, so it spans 10 +
// 2 = 12 and brings the packet to 29. Of the NOP's body just the first word is listed, because the
// builder leaves the rest alone.
std::vector<u32> VertexSet(u32 p1) {
    return {0xC0027600, 0x48,       R0,    0,          0xC0027600, 0x4A,  p1,
            R[3],       0xC0016900, 0x207, R[6],       0xC0016900, 0x1B1, R[4],
            0xC0016900, 0x1C3,      R[5],  0xC00A1000, 0};
}

// Takes the record as a parameter so that the embedded pixel shader test can reuse it with the
// built-in records. Four packets of 4 dwords and four of 3 make 28, and the NOP of 12 ends the
// packet at 40. The value of r[11] therefore lands at index 27.
std::vector<u32> PixelSet(const u32* r) {
    return {0xC0027600, 0x08,       r[0],  0,          0xC0027600, 0x0A,  r[2],       r[3],
            0xC0026900, 0x1C4,      r[4],  r[5],       0xC0026900, 0x1B3, r[6],       r[7],
            0xC0016900, 0x1B6,      r[8],  0xC0016900, 0x1B8,      r[9],  0xC0016900, 0x203,
            r[10],      0xC0016900, 0x08F, r[11],      0xC00A1000, 0};
}

// Covers, per stage, a good record and a selection of sizes, modifiers, null records and bad
// addresses. The update forms carry the same values as the set forms, but each context register
// write becomes a NOP with a hint word: 0xC0016900, 0x207 turns into 0xC0011000, 0xC01E0207. The
// lengths do not change, so both forms have the same packet size.
std::vector<ShaderCase> ShaderCases() {
    // Differs from Rec in word 1 alone, so a refusal can have no other cause than that word.
    const auto bad_address = [] {
        auto r = Rec;
        r[1] = 1;
        return r;
    };
    // Static because the lambdas in the returned cases use it without capturing it, and they run
    // after this function has returned.
    static const auto BadAddress = bad_address();
    // Modifiers replace bit fields rather than adding to them: with R[2] = 0xA0000002, clearing
    // 0x030003C0 and setting 0x01000040 gives 0xA1000042. A null record is refused for the
    // compute, vertex and export stages, but for the pixel stage it is a valid request that writes
    // address zero. The 350 forms then also write 0xF to register 0x08F, so their NOP shrinks from
    // 33 dwords to 30 and the packet still ends at 40.
    return {
        {"CsShader",
         25,
         [](u32* b, u32 s) { return sceGnmSetCsShader(b, s, R); },
         {0xC0027600, 0x20C, R0, 0, 0xC0027600, 0x212, R[2], R[3], 0xC0037600, 0x207, R[4], R[5],
          R[6], 0xC00A1000, 0},
         25},
        {"CsShaderNullRecord", 25, [](u32* b, u32 s) { return sceGnmSetCsShader(b, s, nullptr); }},
        {"CsShaderWideModifierRefused", 25,
         [](u32* b, u32 s) { return sceGnmSetCsShaderWithModifier(b, s, R, 0x01000040); }},
        {"CsShaderModifier",
         25,
         [](u32* b, u32 s) { return sceGnmSetCsShaderWithModifier(b, s, R, 0x40); },
         {0xC0027600, 0x20C, R0, 0, 0xC0027600, 0x212, (R[2] & ~0x3C0u) | 0x40, R[3], 0xC0037600,
          0x207, R[4], R[5], R[6], 0xC00A1000, 0},
         25},
        {"CsShaderBadAddress", 25,
         [](u32* b, u32 s) { return sceGnmSetCsShader(b, s, BadAddress.data()); }},
        {"VsShaderSize64", 64, [](u32* b, u32 s) { return sceGnmSetVsShader(b, s, R, 0); },
         VertexSet(R[2]), 29},
        {"VsShaderSize28", 28, [](u32* b, u32 s) { return sceGnmSetVsShader(b, s, R, 0); }},
        {"VsShaderModifier", 29,
         [](u32* b, u32 s) { return sceGnmSetVsShader(b, s, R, 0x01000040); },
         VertexSet((R[2] & ~0x030003C0u) | 0x01000040), 29},
        {"VsShaderModifierOutsideMask", 29,
         [](u32* b, u32 s) { return sceGnmSetVsShader(b, s, R, 0x04000000); }},
        {"VsShaderBadAddress", 29,
         [](u32* b, u32 s) { return sceGnmSetVsShader(b, s, BadAddress.data(), 0); }},
        {"VsShaderNullRecord", 29,
         [](u32* b, u32 s) { return sceGnmSetVsShader(b, s, nullptr, 0); }},
        {"VsShaderUpdateHints",
         29,
         [](u32* b, u32 s) { return sceGnmUpdateVsShader(b, s, R, 0); },
         {0xC0027600, 0x48, R0, 0, 0xC0027600, 0x4A, R[2], R[3], 0xC0011000, 0xC01E0207, R[6],
          0xC0011000, 0xC01E01B1, R[4], 0xC0011000, 0xC01E01C3, R[5], 0xC00A1000, 0},
         29},
        {"PsShader", 40, [](u32* b, u32 s) { return sceGnmSetPsShader(b, s, R); }, PixelSet(R), 40},
        {"PsShader350WithRecord", 40, [](u32* b, u32 s) { return sceGnmSetPsShader350(b, s, R); },
         PixelSet(R), 40},
        {"PsShaderBadAddress", 40,
         [](u32* b, u32 s) { return sceGnmSetPsShader(b, s, BadAddress.data()); }},
        {"PsShaderSize39", 39, [](u32* b, u32 s) { return sceGnmSetPsShader(b, s, R); }},
        {"PsShaderUpdateHints",
         40,
         [](u32* b, u32 s) { return sceGnmUpdatePsShader(b, s, R); },
         {0xC0027600, 0x08,       R0,         0,          0xC0027600, 0x0A,
          R[2],       R[3],       0xC0021000, 0xC01E01C4, R[4],       R[5],
          0xC0021000, 0xC01E01B3, R[6],       R[7],       0xC0011000, 0xC01E01B6,
          R[8],       0xC0011000, 0xC01E01B8, R[9],       0xC0011000, 0xC01E0203,
          R[10],      0xC0011000, 0xC01E008F, R[11],      0xC00A1000, 0},
         40},
        {"PsShaderNull",
         40,
         [](u32* b, u32 s) { return sceGnmSetPsShader(b, s, nullptr); },
         {0xC0027600, 0x08, 0, 0, 0xC0016900, 0x203, 0, 0xC01F1000, 0},
         40},
        {"PsShader350Null",
         40,
         [](u32* b, u32 s) { return sceGnmSetPsShader350(b, s, nullptr); },
         {0xC0027600, 0x08, 0, 0, 0xC0016900, 0x203, 0, 0xC0016900, 0x08F, 0xF, 0xC01C1000, 0},
         40},
        {"PsShaderUpdateNull",
         40,
         [](u32* b, u32 s) { return sceGnmUpdatePsShader(b, s, nullptr); },
         {0xC0027600, 0x08, 0, 0, 0xC0011000, 0xC01E0203, 0, 0xC01F1000, 0},
         40},
        {"PsShaderUpdate350Null",
         40,
         [](u32* b, u32 s) { return sceGnmUpdatePsShader350(b, s, nullptr); },
         {0xC0027600, 0x08, 0, 0, 0xC0011000, 0xC01E0203, 0, 0xC0016900, 0x08F, 0xF, 0xC01C1000, 0},
         40},
        {"EsShader",
         20,
         [](u32* b, u32 s) { return sceGnmSetEsShader(b, s, R, 0); },
         {0xC0027600, 0xC8, R0, 0, 0xC0027600, 0xCA, R[2], R[3], 0xC00A1000, 0},
         20},
        {"EsShaderNullRecord", 20,
         [](u32* b, u32 s) { return sceGnmSetEsShader(b, s, nullptr, 0); }},
        {"GsShader",
         29,
         [](u32* b, u32 s) { return sceGnmSetGsShader(b, s, R); },
         {0xC0027600, 0x88, R0, 0, 0xC0027600, 0x8A, R[2], R[3], 0xC0016900, 0x2E5, R[4],
          0xC0016900, 0x29B, R[5], 0xC0016900, 0x2E4, R[6], 0xC00A1000, 0},
         29},
        {"GsShaderUpdateHints",
         29,
         [](u32* b, u32 s) { return sceGnmUpdateGsShader(b, s, R); },
         {0xC0027600, 0x88, R0, 0, 0xC0027600, 0x8A, R[2], R[3], 0xC0011000, 0xC01E02E5, R[4],
          0xC0011000, 0xC01E029B, R[5], 0xC0011000, 0xC01E02E4, R[6], 0xC00A1000, 0},
         29},
        {"HsShader",
         30,
         [](u32* b, u32 s) { return sceGnmSetHsShader(b, s, R, Cfg); },
         {0xC0027600, 0x108,      R0,    0,    0xC0027600, 0x10A,      R[2],
          R[3],       0xC0026900, 0x286, R[5], R[6],       0xC0016900, 0x2DB,
          R[4],       0xC0016900, 0x2D6, Cfg,  0xC00A1000, 0},
         30},
        {"HsShaderUpdateHints",
         30,
         [](u32* b, u32 s) { return sceGnmUpdateHsShader(b, s, R, Cfg); },
         {0xC0027600, 0x108,      R0,         0,    0xC0027600, 0x10A,      R[2],
          R[3],       0xC0021000, 0xC01E0286, R[5], R[6],       0xC0011000, 0xC01E02DB,
          R[4],       0xC0011000, 0xC01E02D6, Cfg,  0xC00A1000, 0},
         30},
        {"HsShaderSize29", 29, [](u32* b, u32 s) { return sceGnmSetHsShader(b, s, R, Cfg); }},
        {"LsShader",
         23,
         [](u32* b, u32 s) { return sceGnmSetLsShader(b, s, R, 0); },
         {0xC0027600, 0x148, R0, 0, 0xC0017600, 0x14B, R[3], 0xC0027600, 0x14A, R[2], R[3],
          0xC00A1000, 0},
         23},
        {"LsShaderBadAddress", 23,
         [](u32* b, u32 s) { return sceGnmSetLsShader(b, s, BadAddress.data(), 0); }},
    };
}

TEST(Pm4Golden, ShaderStages) {
    // One buffer serves all the cases. Refused cases follow accepted ones, so the Untouched check
    // relies on Run putting the fill pattern back first.
    Buffer buf;
    for (const ShaderCase& c : ShaderCases()) {
        SCOPED_TRACE(c.name);
        const s32 result = buf.Run(c.reserved, c.call);
        // A refusal has to return -1 and leave the whole buffer as it was; a half-written packet
        // would fail here.
        if (c.packet_size == 0) {
            EXPECT_EQ(result, -1);
            EXPECT_TRUE(buf.Untouched());
            continue;
        }
        EXPECT_EQ(result, 0);
        // The padding goes up to the reserved size, so in VsShaderSize64 the dwords from 29 to 63
        // must be untouched too.
        EXPECT_EQ(buf.Reserved(), Padded(c.expected, c.reserved));
        EXPECT_TRUE(buf.GuardIntact());
        // Follows the packet headers instead of comparing words, which also proves that the counts
        // in the expected lists add up to the stated size.
        EXPECT_TRUE(EndsExactlyAt(buf.words, c.packet_size));
    }
}

TEST(Pm4Golden, ShaderStagesRefuseNullBuffer) {
    for (const ShaderCase& c : ShaderCases()) {
        SCOPED_TRACE(c.name);
        // Calls the builder directly because Run would supply a buffer. No case in the table
        // reserves more than 64, so the size given here is not too short for any of them.
        EXPECT_EQ(c.call(nullptr, 64), -1);
    }
}

// Resource word 1 of a local shader: bits 24-25 stay unless the modifier
// sets one of them.
TEST(Pm4Golden, LocalShaderModifierClearsUpperFieldsOnlyWhenItSetsThem) {
    // Four words are enough, as the local shader builder uses words 0 to 3. Word 2 has both bits
    // 24-25 and some of the bits in 0x3C0 set, so that clearing either field is visible.
    std::array<u32, 4> rec{R0, 0, 0x03000385, 7};
    const struct {
        u32 modifier;
        u32 word;
    } cases[] = {{0, 0x03000385}, {0x40, 0x03000045}, {0x01000040, 0x01000045}};
    Buffer buf;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modifier);
        ASSERT_EQ(
            buf.Run(23,
                    [&](u32* b, u32 s) { return sceGnmSetLsShader(b, s, rec.data(), c.modifier); }),
            0);
        // Index 9 follows the 4-dword address write and the 3-dword write of register 0x14B, then
        // the header and register offset of the last pair.
        EXPECT_EQ(buf.words[9], c.word);
    }
    // The size and the record are the ones accepted above, so the refusal comes from bit 3 of the
    // modifier.
    EXPECT_EQ(buf.Run(23, [&](u32* b, u32 s) { return sceGnmSetLsShader(b, s, rec.data(), 0x8); }),
              -1);
}

TEST(Pm4Golden, EmbeddedShadersBindTheBuiltInPrograms) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow holds the low memory the programs need";
#endif
    // The expected address words are read from the records, because they depend on where the
    // programs were placed.
    const auto& records = Builtin::GetRecords();
    Buffer buf;
    // The last argument, 0x123, leaves no mark in the expected words: register 0x4A gets plain
    // 0xC0000.
    ASSERT_EQ(buf.Run(29, [](u32* b, u32 s) { return sceGnmSetEmbeddedVsShader(b, s, 0, 0x123); }),
              0);
    const auto& vs = records.vertex;
    EXPECT_EQ(buf.Reserved(),
              (std::vector<u32>{0xC0027600, 0x48, vs[0],      0,     0xC0027600, 0x4A,
                                0xC0000,    0x4,  0xC0016900, 0x207, 0,          0xC0016900,
                                0x1B1,      0,    0xC0016900, 0x1C3, 0x4,        0xC00A1000,
                                0,          K,    K,          K,     K,          K,
                                K,          K,    K,          K,     K}));
    // The record holds the address in units of 256 bytes. It has to be widened before the shift,
    // or the top 8 bits would be lost.
    EXPECT_EQ(u64{vs[0]} << 8, Builtin::VertexShaderAddress());

    ASSERT_EQ(buf.Run(40, [](u32* b, u32 s) { return sceGnmSetEmbeddedPsShader(b, s, 1, 0); }), 0);
    EXPECT_EQ(buf.Reserved(), Padded(PixelSet(records.pixel[1].data()), 40));
    EXPECT_EQ(buf.words[27], 3u); // colour mask of pixel shader 1
    // Index 6 is the first value of the second packet, which is word 2 of the record.
    EXPECT_EQ(buf.words[6], 0x2000u);
    ASSERT_EQ(buf.Run(40, [](u32* b, u32 s) { return sceGnmSetEmbeddedPsShader(b, s, 0, 0); }), 0);
    EXPECT_EQ(buf.words[27], 0xFu);
    EXPECT_EQ(u64{buf.words[2]} << 8, Builtin::PixelShaderAddress(0));

    // An unknown shader number gives its own error code, distinct from the -1 for a bad buffer.
    // Two pixel shaders exist (0 and 1) but one vertex shader (0), so number 1 is refused further
    // down.
    EXPECT_EQ(buf.Run(40, [](u32* b, u32 s) { return sceGnmSetEmbeddedPsShader(b, s, 2, 0); }),
              static_cast<s32>(0x8EEE00FF));
    EXPECT_TRUE(buf.Untouched());
    EXPECT_EQ(buf.Run(29, [](u32* b, u32 s) { return sceGnmSetEmbeddedVsShader(b, s, 1, 0); }),
              static_cast<s32>(0x8EEE00FF));
    // A short or missing buffer is refused rather than overrun.
    EXPECT_EQ(buf.Run(28, [](u32* b, u32 s) { return sceGnmSetEmbeddedVsShader(b, s, 0, 0); }), -1);
    EXPECT_TRUE(buf.Untouched());
    EXPECT_EQ(sceGnmSetEmbeddedPsShader(nullptr, 40, 0, 0), -1);
}

// The registers take the sizes in units of 256 bytes: 0x400000 >> 8 is 0x4000.
TEST(Pm4Golden, GsRingSizesGoToTheCommandProcessorRegisters) {
    AmdGpu::Liverpool liverpool;
    auto& regs = liverpool.regs.reg_array;
    // Cleared first so that the values checked below can come from nothing but the call.
    regs[0xC240] = regs[0xC241] = 0;
    EXPECT_EQ(SetGsRingSizes(&liverpool, 0x400000, 0x800000), 0);
    EXPECT_EQ(regs[0xC240], 0x4000u);
    EXPECT_EQ(regs[0xC241], 0x8000u);
    const struct {
        u32 esgs, gsvs;
    } refused[] = {{0x480000, 0x400000}, {0x300000, 0x400000}, {0x400000, 0x900000}};
    for (const auto& r : refused) {
        EXPECT_EQ(SetGsRingSizes(&liverpool, r.esgs, r.gsvs), 0x08000000);
    }
    EXPECT_EQ(regs[0xC240], 0x4000u);
    // Without a target, good sizes still report success; there is just no register to write.
    EXPECT_EQ(SetGsRingSizes(nullptr, 0x500000, 0x600000), 0);

    // The exported entry has no parameter for the target, so it has to be registered beforehand.
    SetGsRingTarget(&liverpool);
    EXPECT_EQ(sceGnmSetGsRingSizes(0x500000, 0x600000), 0);
    EXPECT_EQ(regs[0xC240], 0x5000u);
    EXPECT_EQ(regs[0xC241], 0x6000u);
    // The target is a local object, so the registration must be taken back before it goes out of
    // scope.
    SetGsRingTarget(nullptr);
}

} // namespace
