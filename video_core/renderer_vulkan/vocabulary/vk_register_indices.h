/*
 * Gives names to positions in the register array, plus a bit test for the values read from it. The
 * constants are element indices, not byte offsets, and are listed in rising order. Repeated
 * register blocks have a first index and a stride, from which the caller computes the others.
 */
#pragma once
// Indices into the register file of the registers draw and dispatch
// recording and the pipeline lookups read directly.

#include "common/types.h"

namespace Vulkan::RegisterIndices {

// Bit `bit` of a register value.
constexpr bool Bit(u32 value, u32 bit) {
    // Bit(0x6, 1) shifts to 0x3 and yields true, while Bit(0x6, 0) yields false. The bit number
    // must be below 32, as a larger shift is undefined.
    return ((value >> bit) & 1) != 0;
}

inline constexpr u32 DbRenderControl = 0xA000;
inline constexpr u32 DbDepthView = 0xA002;
inline constexpr u32 DbRenderOverride = 0xA003;
inline constexpr u32 DbDepthBoundsMin = 0xA008;
inline constexpr u32 DbDepthBoundsMax = 0xA009;
inline constexpr u32 DbStencilClear = 0xA00A;
inline constexpr u32 DbDepthClear = 0xA00B;
inline constexpr u32 PaScScreenScissorTl = 0xA00C;
inline constexpr u32 PaScScreenScissorBr = 0xA00D;
inline constexpr u32 DbZInfo = 0xA010;
inline constexpr u32 DbStencilInfo = 0xA011;
inline constexpr u32 DbZReadBase = 0xA012;
inline constexpr u32 DbStencilReadBase = 0xA013;
inline constexpr u32 DbZWriteBase = 0xA014;
inline constexpr u32 DbStencilWriteBase = 0xA015;
inline constexpr u32 PaScWindowOffset = 0xA080;
inline constexpr u32 PaScWindowScissorTl = 0xA081;
inline constexpr u32 PaScWindowScissorBr = 0xA082;
inline constexpr u32 CbTargetMask = 0xA08E;
inline constexpr u32 PaScGenericScissorTl = 0xA090;
inline constexpr u32 PaScGenericScissorBr = 0xA091;
inline constexpr u32 PaScVportScissor0Tl = 0xA094;
inline constexpr u32 VgtIndxOffset = 0xA102;
inline constexpr u32 VgtMultiPrimIbResetIndx = 0xA103;
inline constexpr u32 CbBlendRed = 0xA105;
inline constexpr u32 DbStencilControl = 0xA10B;
inline constexpr u32 DbStencilRefMask = 0xA10C;
inline constexpr u32 DbStencilRefMaskBf = 0xA10D;
inline constexpr u32 PaClVportXScale = 0xA10F;
inline constexpr u32 PaClVportYScale = 0xA111;
inline constexpr u32 PaClUcp0X = 0xA16F;
inline constexpr u32 SpiPsInputAddr = 0xA1B4;
inline constexpr u32 CbBlend0Control = 0xA1E0;
// The high part has the lower index, so the pair cannot be read as one little-endian 64-bit value.
inline constexpr u32 VgtDmaBaseHi = 0xA1F9;
inline constexpr u32 VgtDmaBase = 0xA1FA;
inline constexpr u32 DbDepthControl = 0xA200;
inline constexpr u32 CbColorControl = 0xA202;
inline constexpr u32 PaClClipCntl = 0xA204;
inline constexpr u32 PaSuScModeCntl = 0xA205;
inline constexpr u32 PaClVteCntl = 0xA206;
inline constexpr u32 PaSuLineCntl = 0xA282;
inline constexpr u32 PaScModeCntl0 = 0xA292;
inline constexpr u32 VgtDmaMaxSize = 0xA29E;
inline constexpr u32 VgtDmaIndexType = 0xA29F;
inline constexpr u32 VgtMultiPrimIbResetEn = 0xA2A5;
// vk_rasterizer_vertex.cpp defines this index and the next one again for itself; the values must
// stay equal.
inline constexpr u32 VgtInstanceStepRate0 = 0xA2A8;
inline constexpr u32 VgtInstanceStepRate1 = 0xA2A9;
inline constexpr u32 VgtShaderStagesEn = 0xA2D5;
inline constexpr u32 PaSuPolyOffsetClamp = 0xA2DF;
// Target n is at this index plus n times CbColorStride: target 2 is at 0xA318 + 30 = 0xA336.
inline constexpr u32 CbColor0Base = 0xA318;
// Registers from one colour target's to the next one's.
inline constexpr u32 CbColorStride = 15;
// The pixel stage's program address low word; the other hardware stages'
// follow, one stride apart, in hardware stage order.
inline constexpr u32 SpiShaderPgmLoPs = 0x2C08;
// The stage after the pixel stage is thus at 0x2C48 and the one after that at 0x2C88.
inline constexpr u32 SpiShaderStageStride = 0x40;
inline constexpr u32 VgtPrimitiveType = 0xC242;
inline constexpr u32 VgtNumIndices = 0xC24C;
// The highest index here, so an array indexed with these constants needs at least 0xC24E elements.
inline constexpr u32 VgtNumInstances = 0xC24D;

} // namespace Vulkan::RegisterIndices
