/*
 * Reduces the raw depth and stencil registers of a draw to the tests that can affect its result,
 * and from those decides whether the attachment is needed at all. Presence of each surface is
 * settled first, then whether its test can reject or write anything, and last the override bits,
 * which can demand the attachment but turn no test on. A separate parser picks the depth bias of
 * redraw passes from two texts.
 */
#include "video_core/renderer_vulkan/pipeline/vk_depth_stencil_state.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "host/switch_rules.h"
#include "video_core/amdgpu/regs.h"

namespace Vulkan {
namespace {

constexpr u32 DB_RENDER_CONTROL = 0xA000;
constexpr u32 DB_RENDER_OVERRIDE = 0xA003;
constexpr u32 DB_Z_INFO = 0xA010;
constexpr u32 DB_STENCIL_INFO = 0xA011;
constexpr u32 DB_Z_READ_BASE = 0xA012;
constexpr u32 DB_STENCIL_READ_BASE = 0xA013;
constexpr u32 DB_STENCIL_CONTROL = 0xA10B;
constexpr u32 DB_STENCILREFMASK = 0xA10C;
constexpr u32 DB_STENCILREFMASK_BF = 0xA10D;
constexpr u32 DB_DEPTH_CONTROL = 0xA200;

constexpr u32 COMPARE_NEVER = 0;
constexpr u32 COMPARE_ALWAYS = 7;

// count must stay below 32, since shifting a 32-bit one by 32 is undefined. Bits(0x72, 4, 3)
// shifts to 7 and masks to 7.
constexpr u32 Bits(u32 word, u32 first, u32 count) {
    return (word >> first) & ((1u << count) - 1);
}
constexpr bool Bit(u32 word, u32 bit) {
    return ((word >> bit) & 1) != 0;
}

// Three 4-bit stencil ops (fail, z-pass, z-fail) from bit first on; 0 keeps.
bool AnyOpWrites(u32 stencil_control, u32 first) {
    return Bits(stencil_control, first, 12) != 0;
}

} // namespace

EffectiveDepthStencilState GetEffectiveDepthStencilState(const AmdGpu::Regs& regs) {
    const auto reg = [&regs](u32 index) { return regs.reg_array[index]; };
    const u32 depth_control = reg(DB_DEPTH_CONTROL);
    const u32 override_word = reg(DB_RENDER_OVERRIDE);
    // A surface counts as present only with both a base address and a non-zero format field;
    // otherwise its enable bits in DB_DEPTH_CONTROL are ignored.
    const bool depth_present = reg(DB_Z_READ_BASE) != 0 && Bits(reg(DB_Z_INFO), 0, 2) != 0;
    const bool stencil_present = reg(DB_STENCIL_READ_BASE) != 0 && Bit(reg(DB_STENCIL_INFO), 0);

    const bool depth_test_on = Bit(depth_control, 1) && depth_present;
    const bool depth_write = depth_test_on && Bit(depth_control, 2);
    const u32 zfunc = Bits(depth_control, 4, 3);
    // A test that always passes and writes nothing has no effect unless bit 31 is set. With a
    // depth surface, a control word of 0x72 (test on, function 7, no write) leaves this false, and
    // 0x76 adds the write bit and makes it true.
    bool depth_matters =
        depth_test_on && ((zfunc != COMPARE_ALWAYS && !Bit(depth_control, 30)) ||
                          (zfunc != COMPARE_NEVER && Bit(depth_control, 31)) || depth_write);
    const bool depth_bounds = Bit(depth_control, 3) && depth_present;

    bool stencil_matters = false;
    if (Bit(depth_control, 0) && stencil_present) {
        const u32 ops = reg(DB_STENCIL_CONTROL);
        const bool backface = Bit(depth_control, 7);
        // Stencil values change only if the write mask is non-zero and at least one operation is
        // something other than keep.
        const bool front_writes = Bits(reg(DB_STENCILREFMASK), 16, 8) != 0 && AnyOpWrites(ops, 0);
        const bool back_writes =
            backface && Bits(reg(DB_STENCILREFMASK_BF), 16, 8) != 0 && AnyOpWrites(ops, 12);
        stencil_matters = front_writes || Bits(depth_control, 8, 3) != COMPARE_ALWAYS ||
                          (backface && Bits(depth_control, 20, 3) != COMPARE_ALWAYS) || back_writes;
    }

    bool forced = false;
    if (depth_present && Bit(override_word, 29)) {
        if (Bit(override_word, 27) || Bit(reg(DB_RENDER_CONTROL), 4)) {
            forced = true;
        } else if (Bits(override_word, 19, 2) != 0) {
            // This has the same effect as forced: both only feed attachment_needed, and the depth
            // test itself still follows depth_test_on.
            depth_matters = true;
        }
    }
    // Kept apart from stencil_matters so that the override can require the attachment without
    // enabling the stencil test.
    bool stencil_counts = stencil_matters;
    if (stencil_present && Bit(override_word, 30) && Bit(override_word, 28)) {
        stencil_counts = true;
    }

    EffectiveDepthStencilState state;
    state.attachment_needed = forced || depth_matters || stencil_counts || depth_bounds;
    // A depth test that always passes is dropped when nothing needs the attachment, but stays on
    // when stencil or depth bounds keep it bound. The write and bounds flags need no such check,
    // since either one already makes attachment_needed true.
    state.depth_test = depth_test_on && state.attachment_needed;
    state.depth_write = depth_write;
    state.depth_bounds_test = depth_bounds;
    state.stencil_test = stencil_matters && state.attachment_needed;
    return state;
}

float ParseRedrawDepthBias(const char* primary, const char* fallback) {
    const std::pair<const char*, const char*> given[] = {{"TARVEX_REDRAW_DEPTH_BIAS", primary},
                                                         {"WY_REDRAW_DEPTH_BIAS", fallback}};
    // Text that is no number ("deep", "inf") reads as if that switch were
    // not given, never as 0, which turns the bias off: the older name, else
    // the default. A fraction is a bias too.
    std::vector<std::pair<const char*, const char*>> no_number;
    std::optional<float> bias;
    // The first text that is a number wins. With "deep" and "64" the first is put aside for a
    // message, the second gives 64, and 64 is returned.
    for (const auto& [name, text] : given) {
        if (text == nullptr || text[0] == '\0') {
            continue;
        }
        if (Host::ReadNumber(text).form == Host::NumberForm::Text) {
            no_number.emplace_back(name, text);
            continue;
        }
        bias = static_cast<float>(Host::LeadingReal(text));
        break;
    }
    // The messages wait until the loop is done because they name the value that is used in place
    // of the bad text.
    char used[32];
    std::snprintf(used, sizeof(used), "%g", bias.value_or(0.0f));
    for (const auto& [name, text] : no_number) {
        Host::SayBadValue(name, text, Host::NotANumber, bias ? used : "the default 128");
    }
    return bias.value_or(128.0f);
}

} // namespace Vulkan
