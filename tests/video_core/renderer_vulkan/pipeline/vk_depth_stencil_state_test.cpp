// The effective depth-stencil state: which tests a draw really needs and
// whether it needs its attachment, from the guest's depth registers.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/pipeline/vk_depth_stencil_state.h"

namespace Vulkan {
namespace {

// These are indices into the register array and not byte addresses: neighbouring registers such as
// Z_INFO and STENCIL_INFO differ by one.
constexpr u32 RENDER_CONTROL = 0xA000;
constexpr u32 RENDER_OVERRIDE = 0xA003;
constexpr u32 Z_INFO = 0xA010;
constexpr u32 STENCIL_INFO = 0xA011;
constexpr u32 Z_READ_BASE = 0xA012;
constexpr u32 STENCIL_READ_BASE = 0xA013;
constexpr u32 STENCIL_CONTROL = 0xA10B;
constexpr u32 STENCILREFMASK = 0xA10C;
constexpr u32 STENCILREFMASK_BF = 0xA10D;
constexpr u32 DEPTH_CONTROL = 0xA200;

// Flags and fields of DEPTH_CONTROL. The compare functions are three bits wide, with the depth one
// at bit 4, the front stencil one at bit 8 and the back one at bit 20. A function a case leaves
// out is 0 and not 7, so it does not read as "always".
constexpr u32 STENCIL_ENABLE = 1u << 0;
constexpr u32 Z_ENABLE = 1u << 1;
constexpr u32 Z_WRITE = 1u << 2;
constexpr u32 BOUNDS = 1u << 3;
constexpr u32 BACKFACE = 1u << 7;
constexpr u32 ZFUNC_ALWAYS = 7u << 4;
constexpr u32 ZFUNC_LESS = 1u << 4;
constexpr u32 STENCILFUNC_ALWAYS = 7u << 8;
constexpr u32 STENCILFUNC_BF_ALWAYS = 7u << 20;

// One row of the table: the registers to write and the state they should lead to. The expected
// values stand in the order attachment needed, depth test, depth write, depth bounds, stencil
// test; empty braces mean that the draw needs none of them.
struct Case {
    std::string name;
    std::vector<std::pair<u32, u32>> regs;
    EffectiveDepthStencilState expected;
};

// A depth and a stencil buffer are bound unless a case clears them.
std::vector<std::pair<u32, u32>> Bound(std::vector<std::pair<u32, u32>> extra) {
    // A format of 1 and a read base other than zero make a buffer count as bound. Cases that test
    // a missing buffer do not call this function and list their registers in full.
    std::vector<std::pair<u32, u32>> r{
        {Z_INFO, 1}, {Z_READ_BASE, 0x100}, {STENCIL_INFO, 1}, {STENCIL_READ_BASE, 0x200}};
    // The extra registers go last and the test writes them in order, so a case could also replace
    // one of the four defaults.
    r.insert(r.end(), extra.begin(), extra.end());
    return r;
}

// A test counts only if it can reject a sample or change the buffer. "Always" without a write
// needs nothing, while "less", a write, or colour writes that depend on the result keep the test
// on. The attachment can be needed with each test off, as when the override register forces the
// buffer valid and dirty.
TEST(DepthStencilState, Table) {
    // In the stencil cases STENCIL_CONTROL holds one operation per hex digit, the three front ones
    // in the low 12 bits and the back ones above. The write mask sits in bits 16 to 23 of the
    // reference register. So 0x020 with mask 0xFF0000 is a front write and enables stencil, while
    // 0x222000 acts on the back face only and counts only when BACKFACE is set.
    const std::vector<Case> cases{
        {"nothing enabled", Bound({}), {}},
        {"z always, no write: attachment not needed",
         Bound({{DEPTH_CONTROL, Z_ENABLE | ZFUNC_ALWAYS}}),
         {}},
        {"z less",
         Bound({{DEPTH_CONTROL, Z_ENABLE | ZFUNC_LESS}}),
         {true, true, false, false, false}},
        {"z always with write",
         Bound({{DEPTH_CONTROL, Z_ENABLE | Z_WRITE | ZFUNC_ALWAYS}}),
         {true, true, true, false, false}},
        {"z always, colour writes off on pass",
         Bound({{DEPTH_CONTROL, Z_ENABLE | ZFUNC_ALWAYS | (1u << 31)}}),
         {true, true, false, false, false}},
        {"z less, colour writes on depth fail",
         Bound({{DEPTH_CONTROL, Z_ENABLE | ZFUNC_LESS | (1u << 30)}}),
         {}},
        {"z enabled without read base",
         {{Z_INFO, 1}, {DEPTH_CONTROL, Z_ENABLE | Z_WRITE | ZFUNC_LESS}},
         {}},
        {"z enabled with invalid format",
         {{Z_READ_BASE, 0x100}, {DEPTH_CONTROL, Z_ENABLE | ZFUNC_LESS}},
         {}},
        {"depth bounds alone", Bound({{DEPTH_CONTROL, BOUNDS}}), {true, false, false, true, false}},
        {"stencil always, write mask 0, no backface",
         Bound({{DEPTH_CONTROL, STENCIL_ENABLE | STENCILFUNC_ALWAYS}, {STENCIL_CONTROL, 0x222222}}),
         {}},
        {"stencil always, front writes",
         Bound({{DEPTH_CONTROL, STENCIL_ENABLE | STENCILFUNC_ALWAYS},
                {STENCIL_CONTROL, 0x020},
                {STENCILREFMASK, 0xFF0000}}),
         {true, false, false, false, true}},
        {"stencil always, back ops ignored without backface",
         Bound({{DEPTH_CONTROL, STENCIL_ENABLE | STENCILFUNC_ALWAYS},
                {STENCIL_CONTROL, 0x222000},
                {STENCILREFMASK_BF, 0xFF0000}}),
         {}},
        {"stencil backface writes",
         Bound({{DEPTH_CONTROL,
                 STENCIL_ENABLE | STENCILFUNC_ALWAYS | BACKFACE | STENCILFUNC_BF_ALWAYS},
                {STENCIL_CONTROL, 0x002000},
                {STENCILREFMASK_BF, 0x010000}}),
         {true, false, false, false, true}},
        {"stencil backface compare",
         Bound({{DEPTH_CONTROL, STENCIL_ENABLE | STENCILFUNC_ALWAYS | BACKFACE}}),
         {true, false, false, false, true}},
        {"stencil enabled without stencil buffer", {{DEPTH_CONTROL, STENCIL_ENABLE}}, {}},
        {"forced z valid and dirty, every test off",
         Bound({{RENDER_OVERRIDE, (1u << 29) | (1u << 27)}}),
         {true, false, false, false, false}},
        {"forced z valid with resummarize",
         Bound({{RENDER_OVERRIDE, 1u << 29}, {RENDER_CONTROL, 1u << 4}}),
         {true, false, false, false, false}},
        {"forced z valid with limit summary makes z always count",
         Bound({{RENDER_OVERRIDE, (1u << 29) | (1u << 19)},
                {DEPTH_CONTROL, Z_ENABLE | ZFUNC_ALWAYS}}),
         {true, true, false, false, false}},
        {"forced z valid needs a depth buffer", {{RENDER_OVERRIDE, (1u << 29) | (1u << 27)}}, {}},
        {"forced stencil dirty needs the attachment, not the test",
         Bound({{RENDER_OVERRIDE, (1u << 30) | (1u << 28)},
                {DEPTH_CONTROL, STENCIL_ENABLE | STENCILFUNC_ALWAYS}}),
         {true, false, false, false, false}},
        {"forced stencil dirty without valid does nothing",
         Bound({{RENDER_OVERRIDE, 1u << 28}}),
         {}},
    };
    for (const Case& c : cases) {
        // Each case starts from a new register block, so nothing carries over from the case
        // before. It lives on the heap because an array reaching index 0xA200 has more than 41,000
        // entries, which is a lot for the stack.
        auto regs = std::make_unique<AmdGpu::Regs>();
        for (const auto& [index, value] : c.regs) {
            regs->reg_array[index] = value;
        }
        EXPECT_EQ(GetEffectiveDepthStencilState(*regs), c.expected) << c.name;
    }
}

// The first text that is a finite number wins, the primary one before the fallback, and 128 is
// used when neither is. Unset and empty texts are passed over silently; a text that is no number
// is passed over with a message.
TEST(RedrawDepthBias, FirstNonEmptyTextElse128) {
    struct Case {
        const char* primary;
        const char* fallback;
        float expected;
    };
    // For example "32.5" wins over "64", while "deep" falls through to 64. "inf" has no fallback
    // beside it and so ends at the default.
    const Case cases[] = {
        {nullptr, nullptr, 128.0f}, {nullptr, "64", 64.0f}, {"", "64", 64.0f},
        {"32.5", "64", 32.5f},      {"", "", 128.0f},       {"deep", "64", 64.0f},
        {"inf", nullptr, 128.0f}, // no number, as "deep" is not: never 0 (off)
    };
    // Started before the loop so that the check below sees the output of all the rows: exactly two
    // lines, and none for an unset or empty text.
    testing::internal::CaptureStdout();
    for (const Case& c : cases) {
        // Streaming a null char pointer is undefined, so an unset text is replaced before it is
        // printed.
        EXPECT_EQ(ParseRedrawDepthBias(c.primary, c.fallback), c.expected)
            << (c.primary ? c.primary : "(unset)") << " / "
            << (c.fallback ? c.fallback : "(unset)");
    }
    // Text that is no number reads as if that switch were not given, named
    // with the bias used.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Settings: TARVEX_REDRAW_DEPTH_BIAS=deep is not a number; using 64\n"
              "Settings: TARVEX_REDRAW_DEPTH_BIAS=inf is not a number; using the default 128\n");
}

} // namespace
} // namespace Vulkan
