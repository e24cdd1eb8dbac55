/*
 * Resets a register file to its power-on values, carries changed blocks from one copy to another,
 * and derives sample counts, number formats and swizzles for depth and colour targets. A reset
 * writes a prebuilt run of defaults and a table of single registers over a zeroed file. Capture
 * gathers the dirty blocks into a RegDelta, and Apply repeats any reset on the receiving copy
 * before it writes those blocks.
 */
#include "video_core/amdgpu/regs.h"

#include <algorithm>
#include <cstring>

#include "video_core/amdgpu/resource.h"

namespace AmdGpu {

namespace {
// Bit 31 is window_offset_disable in WindowScissor, so this is a corner at 0, 0 with that flag
// set. The bottom right default has 0x4000 in both halves, which is 16384 by 16384.
constexpr u32 ScissorTlDefault = 0x80000000;
constexpr u32 ScissorBrDefault = 0x40004000;
constexpr u32 FloatOne = 0x3F800000;

// Entry i belongs to register 0xA080 + i, so entries must stay in register order without gaps; one
// added or dropped would shift those after it. The count is 4 + 8 + 8 + 32 + 32 + 1 = 85.
constexpr std::array<u32, 85> MakeDefaultBlock() {
    std::array<u32, 85> block{};
    u32 i = 0;
    block[i++] = 0;                // PA_SC_WINDOW_OFFSET
    block[i++] = ScissorTlDefault; // PA_SC_WINDOW_SCISSOR_TL
    block[i++] = ScissorBrDefault; // PA_SC_WINDOW_SCISSOR_BR
    block[i++] = 0xDEADBEEF;       // PA_SC_CLIPRECT_RULE
    for (u32 rect = 0; rect < 4; ++rect) {
        block[i++] = 0;
        block[i++] = ScissorBrDefault;
    }
    block[i++] = 0xAA99AAAA; // PA_SC_EDGERULE
    block[i++] = 0;          // PA_SU_HARDWARE_SCREEN_OFFSET
    block[i++] = 0xDEADBEEF; // CB_TARGET_MASK
    block[i++] = 0xDEADBEEF; // CB_SHADER_MASK
    block[i++] = ScissorTlDefault;
    block[i++] = ScissorBrDefault;
    block[i++] = 0;
    block[i++] = 0;
    for (u32 vp = 0; vp < 16; ++vp) {
        block[i++] = ScissorTlDefault;
        block[i++] = ScissorBrDefault;
    }
    for (u32 vp = 0; vp < 16; ++vp) {
        block[i++] = 0;
        block[i++] = FloatOne;
    }
    block[i++] = 0x2A00161A; // PA_SC_RASTER_CONFIG
    return block;
}

} // namespace

const std::array<u32, 85> REG_ARRAY_DEFAULT = MakeDefaultBlock();

void Regs::SetDefaults() {
    // Zeroing has to come first, or it would wipe the defaults. The block and the singles touch
    // different registers, so their order is free. No dirty bits are set here.
    reg_array.fill(0);
    std::copy(REG_ARRAY_DEFAULT.begin(), REG_ARRAY_DEFAULT.end(), reg_array.begin() + 0xA080);
    static constexpr std::pair<u32, u32> singles[] = {
        {0xA00D, ScissorBrDefault}, // PA_SC_SCREEN_SCISSOR_BR
        {0xA1B6, 2},                // SPI_PS_IN_CONTROL
        {0xA204, 0x00090000},       // PA_CL_CLIP_CNTL
        {0xA205, 4},                // PA_SU_SC_MODE_CNTL
        {0xA295, 0x100},            // VGT_GS_PER_ES
        {0xA296, 0x80},             // VGT_ES_PER_GS
        {0xA297, 2},                // VGT_GS_PER_VS
        {0xA2AA, 0x1000},           // IA_MULTI_VGT_PARAM
        {0xA2F7, 0x1000},           // PA_SC_LINE_CNTL
        {0xA2F9, 5},                // PA_SU_VTX_CNTL
        {0xA2FA, FloatOne},         // PA_CL_GB_VERT_CLIP_ADJ
        {0xA2FB, FloatOne},         // PA_CL_GB_VERT_DISC_ADJ
        {0xA2FC, FloatOne},         // PA_CL_GB_HORZ_CLIP_ADJ
        {0xA2FD, FloatOne},         // PA_CL_GB_HORZ_DISC_ADJ
        {0xA316, 0xE},              // VGT_VERTEX_REUSE_BLOCK_CNTL
        {0xA317, 0x10},             // VGT_OUT_DEALLOC_CNTL
    };
    for (const auto& [index, value] : singles) {
        reg_array[index] = value;
    }
}

void RegDelta::Capture(const Regs& regs, const RegDirty& dirty) {
    full_clear = dirty.full;
    blocks.clear();
    values.clear();
    for (u32 block = 0; block < NumRegBlocks; ++block) {
        if (dirty.IsBlockDirty(block)) {
            blocks.push_back(static_cast<u16>(block));
            const auto first = regs.reg_array.begin() + block * 32;
            // The whole block is copied even if one register changed, with the values it holds now
            // rather than those at the time of marking.
            values.insert(values.end(), first, first + 32);
        }
    }
}

void RegDelta::Apply(Regs& regs) const {
    // The reset must precede the blocks, because it would erase them. Blocks absent from the delta
    // are then left at their defaults.
    if (full_clear) {
        regs.SetDefaults();
    }
    for (std::size_t i = 0; i < blocks.size() && (i + 1) * 32 <= values.size(); ++i) {
        if (blocks[i] < NumRegBlocks) {
            std::memcpy(&regs.reg_array[blocks[i] * 32u], &values[i * 32], 32 * sizeof(u32));
        }
    }
}

u32 DepthBuffer::NumSamples() const {
    return no_msaa ? 1u : 1u << z_info.num_samples;
}

NumberFormat ColorBuffer::GetNumberFmt() const {
    const NumberFormat raw = GetRawNumberFmt();
    return raw == NumberFormat::Srgb ? raw : RefineNumberFormat(raw, GetDataFmt());
}

u32 ColorBuffer::NumSamples() const {
    return no_msaa ? 1u : 1u << attrib.num_samples_log2;
}

u32 ColorBuffer::NumFragments() const {
    return no_msaa ? 1u : 1u << attrib.num_fragments_log2;
}

CompMapping ColorBuffer::Swizzle() const {
    using enum CompSwizzle;
    // [component swap][number of components - 1]
    static constexpr CompMapping mrt_swizzles[4][4] = {
        {{Red, Zero, Zero, Zero},
         {Red, Green, Zero, Zero},
         {Red, Green, Blue, Zero},
         {Red, Green, Blue, Alpha}},
        {{Green, Zero, Zero, Zero},
         {Red, Alpha, Zero, Zero},
         {Red, Green, Alpha, Zero},
         {Blue, Green, Red, Alpha}},
        {{Blue, Zero, Zero, Zero},
         {Green, Red, Zero, Zero},
         {Blue, Green, Red, Zero},
         {Alpha, Blue, Green, Red}},
        {{Alpha, Zero, Zero, Zero},
         {Alpha, Red, Zero, Zero},
         {Alpha, Green, Red, Zero},
         {Alpha, Red, Green, Blue}},
    };
    const DataFormat format = GetDataFmt();
    const u32 components = NumComponents(format);
    // With no components the unsigned subtraction would wrap and index outside the table. Four
    // components with comp_swap 1 pick Blue, Green, Red, Alpha.
    const u32 column = components == 0 ? 3 : components - 1;
    return RemapSwizzle(format, mrt_swizzles[info.comp_swap][column]);
}

} // namespace AmdGpu
