/*
 * Translates the guest GPU's register enums, formats and clear colors into their Vulkan
 * counterparts. Most functions are stateless switches: a mode without an exact counterpart logs a
 * warning and takes a near one, while a value outside the known set usually stops the program.
 * Clear colors go through a table that cuts the clear word into bit fields, decodes each into a
 * 32-bit pattern and then applies the buffer's component mapping. Surface formats come from one
 * list of rows, which is served as a span and is also expanded at compile time into a lookup table
 * indexed by data format and number format.
 */
#include "video_core/amdgpu/liverpool_to_vk.h"

#include <array>
#include <bit>
#include <initializer_list>

namespace Vulkan::LiverpoolToVK {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

// These pin the exact bits of the feature sets that the format rows below hand out, so an edit to
// a set's definition fails the build until the number here is changed too. The full and the packed
// color sets differ only in 0x40, the vertex buffer bit.
static_assert(u64(VkFormatFeatureFlags2(FullColorFeatures)) == 0x18000c0c3);
static_assert(u64(VkFormatFeatureFlags2(PackedColorFeatures)) == 0x18000c083);
static_assert(u64(VkFormatFeatureFlags2(SampledVertexFeatures)) == 0xc041);
static_assert(u64(VkFormatFeatureFlags2(SampledRenderFeatures)) == 0xc081);
static_assert(u64(VkFormatFeatureFlags2(SampledCopyFeatures)) == 0xc001);
static_assert(u64(VkFormatFeatureFlags2(DepthStencilFeatures)) == 0x200);

// The switch has no default, so a compiler that checks enum switches can point out an unhandled
// enumerator. A raw value that matches none falls through to the stop at the end.
vk::StencilOp StencilOp(AmdGpu::StencilFunc op) {
    using F = AmdGpu::StencilFunc;
    switch (op) {
    case F::Keep:
        return vk::StencilOp::eKeep;
    case F::Zero:
        return vk::StencilOp::eZero;
    case F::Ones:
        // Vulkan has no operation that writes all ones. Replace writes the reference value, so the
        // result agrees only when the reference is itself all ones.
        LOG_WARNING("Render.Vulkan", "Unsupported stencil op {}, using Replace.", u32(op));
        return vk::StencilOp::eReplace;
    // Vulkan has a single replace operation, which takes the one reference value, so the two guest
    // variants become the same thing here.
    case F::ReplaceTest:
    case F::ReplaceOp:
        return vk::StencilOp::eReplace;
    case F::AddClamp:
        return vk::StencilOp::eIncrementAndClamp;
    case F::SubClamp:
        return vk::StencilOp::eDecrementAndClamp;
    case F::Invert:
        return vk::StencilOp::eInvert;
    case F::AddWrap:
        return vk::StencilOp::eIncrementAndWrap;
    case F::SubWrap:
        return vk::StencilOp::eDecrementAndWrap;
    case F::And:
    case F::Or:
    case F::Xor:
    case F::Nand:
    case F::Nor:
    case F::Xnor:
        // Vulkan's stencil operations include no bitwise combination with the reference, so these
        // leave the stencil value as it was.
        LOG_WARNING("Render.Vulkan", "Unsupported bitwise stencil op {}, using Keep.", u32(op));
        return vk::StencilOp::eKeep;
    }
    UNREACHABLE();
}

// The value is cast, not mapped, which relies on the guest enum using Vulkan's numbering from 0
// (never) to 7 (always); for example 3 becomes less-or-equal. Anything above 7 has no Vulkan
// meaning and stops before the cast.
vk::CompareOp CompareOp(AmdGpu::CompareFunc func) {
    const auto value = static_cast<u32>(func);
    if (value > 7) {
        UNREACHABLE();
    }
    return static_cast<vk::CompareOp>(value);
}

// Works by the same cast as CompareOp but for a separate guest enum, so the numbering of both
// enums has to stay in step with Vulkan's.
vk::CompareOp DepthCompare(AmdGpu::DepthCompare func) {
    const auto value = static_cast<u32>(func);
    if (value > 7) {
        UNREACHABLE();
    }
    return static_cast<vk::CompareOp>(value);
}

// The result is only the topology. For types that become patch lists, the caller also has to
// supply tessellation stages and a patch size, since Vulkan cannot draw patches without them.
vk::PrimitiveTopology PrimitiveType(AmdGpu::PrimitiveType type) {
    using T = AmdGpu::PrimitiveType;
    switch (type) {
    case T::PointList:
        return vk::PrimitiveTopology::ePointList;
    case T::LineList:
        return vk::PrimitiveTopology::eLineList;
    case T::LineStrip:
        return vk::PrimitiveTopology::eLineStrip;
    case T::TriangleList:
        return vk::PrimitiveTopology::eTriangleList;
    case T::TriangleFan:
        return vk::PrimitiveTopology::eTriangleFan;
    case T::TriangleStrip:
        return vk::PrimitiveTopology::eTriangleStrip;
    case T::Patch:
        return vk::PrimitiveTopology::ePatchList;
    case T::AdjLineList:
        return vk::PrimitiveTopology::eLineListWithAdjacency;
    case T::AdjLineStrip:
        return vk::PrimitiveTopology::eLineStripWithAdjacency;
    case T::AdjTriangleList:
        return vk::PrimitiveTopology::eTriangleListWithAdjacency;
    case T::AdjTriangleStrip:
        return vk::PrimitiveTopology::eTriangleStripWithAdjacency;
    case T::RectList:
    case T::QuadList:
        // Drawn through the auxiliary tessellation stages.
        return vk::PrimitiveTopology::ePatchList;
    case T::QuadStrip:
        // A triangle strip over the same vertex order covers the same quads, each as two
        // triangles.
        LOG_WARNING("Render.Vulkan", "Unimplemented primitive type, using TriangleStrip.");
        return vk::PrimitiveTopology::eTriangleStrip;
    case T::Polygon:
        // A fan around the first vertex fills a convex polygon: five vertices give three
        // triangles.
        return vk::PrimitiveTopology::eTriangleFan;
    default:
        UNREACHABLE_MSG("Unimplemented primitive type: {}", u32(type));
    }
}

// Works on the raw number, not on enumerators. Every accepted value is listed under one of the two
// answers, so the gaps (7, 8, 14 to 16) and anything above 21 stop instead of getting a default
// answer.
bool IsPrimitiveCulled(AmdGpu::PrimitiveType type) {
    switch (u32(type)) {
    case 4:
    case 5:
    case 6:
    case 9:
    case 12:
    case 13:
    case 19:
    case 20:
    case 21:
        return true;
    case 0:
    case 1:
    case 2:
    case 3:
    case 10:
    case 11:
    case 17:
    case 18:
        return false;
    default:
        UNREACHABLE();
    }
}

vk::PolygonMode PolygonMode(AmdGpu::PolygonMode mode) {
    switch (mode) {
    case AmdGpu::PolygonMode::Point:
        return vk::PolygonMode::ePoint;
    case AmdGpu::PolygonMode::Line:
        return vk::PolygonMode::eLine;
    case AmdGpu::PolygonMode::Fill:
        return vk::PolygonMode::eFill;
    }
    UNREACHABLE();
}

// The result is a single flag bit type, yet front-and-back still fits because Vulkan names that
// combination as a value of its own.
vk::CullModeFlagBits CullMode(AmdGpu::CullMode mode) {
    switch (mode) {
    case AmdGpu::CullMode::None:
        return vk::CullModeFlagBits::eNone;
    case AmdGpu::CullMode::Front:
        return vk::CullModeFlagBits::eFront;
    case AmdGpu::CullMode::Back:
        return vk::CullModeFlagBits::eBack;
    case AmdGpu::CullMode::FrontAndBack:
        return vk::CullModeFlagBits::eFrontAndBack;
    }
    UNREACHABLE();
}

// The winding passes through unchanged. If a viewport is flipped, the correction has to be made
// outside this function.
vk::FrontFace FrontFace(AmdGpu::FrontFace face) {
    switch (face) {
    case AmdGpu::FrontFace::CounterClockwise:
        return vk::FrontFace::eCounterClockwise;
    case AmdGpu::FrontFace::Clockwise:
        return vk::FrontFace::eClockwise;
    }
    UNREACHABLE();
}

// The factors that read the second source color are valid in Vulkan only with the dualSrcBlend
// device feature; IsDualSourceBlendFactor lets a caller find them before building a pipeline.
vk::BlendFactor BlendFactor(AmdGpu::BlendControl::BlendFactor factor) {
    using F = AmdGpu::BlendControl::BlendFactor;
    switch (factor) {
    case F::Zero:
        return vk::BlendFactor::eZero;
    case F::One:
        return vk::BlendFactor::eOne;
    case F::SrcColor:
        return vk::BlendFactor::eSrcColor;
    case F::OneMinusSrcColor:
        return vk::BlendFactor::eOneMinusSrcColor;
    case F::SrcAlpha:
        return vk::BlendFactor::eSrcAlpha;
    case F::OneMinusSrcAlpha:
        return vk::BlendFactor::eOneMinusSrcAlpha;
    case F::DstAlpha:
        return vk::BlendFactor::eDstAlpha;
    case F::OneMinusDstAlpha:
        return vk::BlendFactor::eOneMinusDstAlpha;
    case F::DstColor:
        return vk::BlendFactor::eDstColor;
    case F::OneMinusDstColor:
        return vk::BlendFactor::eOneMinusDstColor;
    case F::SrcAlphaSaturate:
        return vk::BlendFactor::eSrcAlphaSaturate;
    case F::ConstantColor:
        return vk::BlendFactor::eConstantColor;
    case F::OneMinusConstantColor:
        return vk::BlendFactor::eOneMinusConstantColor;
    case F::Src1Color:
        return vk::BlendFactor::eSrc1Color;
    case F::InvSrc1Color:
        return vk::BlendFactor::eOneMinusSrc1Color;
    case F::Src1Alpha:
        return vk::BlendFactor::eSrc1Alpha;
    case F::InvSrc1Alpha:
        return vk::BlendFactor::eOneMinusSrc1Alpha;
    case F::ConstantAlpha:
        return vk::BlendFactor::eConstantAlpha;
    case F::OneMinusConstantAlpha:
        return vk::BlendFactor::eOneMinusConstantAlpha;
    }
    UNREACHABLE_MSG("Unknown blend factor: {}", u32(factor));
}

// Tests the raw number against the inclusive range 15 to 18, so it depends on the second-source
// factors staying contiguous in the guest enum. Renumbering that enum would change the answer here
// without a build error.
bool IsDualSourceBlendFactor(AmdGpu::BlendControl::BlendFactor factor) {
    const auto value = static_cast<u32>(factor);
    return value >= 15 && value <= 18;
}

// Operand order matters for the two subtractions: in Vulkan, subtract is source minus destination
// and reverse subtract is destination minus source. With terms of 0.75 and 0.25 they give 0.5 and
// -0.5.
vk::BlendOp BlendOp(AmdGpu::BlendControl::BlendFunc func) {
    using F = AmdGpu::BlendControl::BlendFunc;
    switch (func) {
    case F::Add:
        return vk::BlendOp::eAdd;
    case F::Subtract:
        return vk::BlendOp::eSubtract;
    case F::Min:
        return vk::BlendOp::eMin;
    case F::Max:
        return vk::BlendOp::eMax;
    case F::ReverseSubtract:
        return vk::BlendOp::eReverseSubtract;
    }
    UNREACHABLE_MSG("Unknown blend op: {}", u32(func));
}

// Vulkan ignores the blend factors for min and max, so a guest state that relies on a zero factor
// there would come out wrong. This rewrites such a state in place as an equivalent add, whose
// factors do count. It handles one operation with its factor pair per call, so color and alpha
// need separate calls.
void NormalizeMinMaxBlend(vk::BlendOp& op, vk::BlendFactor& src, vk::BlendFactor& dst,
                          AmdGpu::NumberFormat format) {
    const auto selects = [](vk::BlendFactor f) {
        return f == vk::BlendFactor::eZero || f == vk::BlendFactor::eOne;
    };
    // Everything else is left untouched. Only unorm and sRGB targets qualify, because the rewrite
    // needs values that are never negative. Factors other than zero and one are not covered, and
    // one with one already matches what Vulkan's min and max do.
    if ((format != NumberFormat::Unorm && format != NumberFormat::Srgb) ||
        (op != vk::BlendOp::eMin && op != vk::BlendOp::eMax) || !selects(src) || !selects(dst) ||
        (src == vk::BlendFactor::eOne && dst == vk::BlendFactor::eOne)) {
        return;
    }
    // min(x, 0) is 0 and max(x, 0) is x when nothing is negative.
    if (op == vk::BlendOp::eMin) {
        // At least one factor is zero at this point, so the minimum is 0 whatever the other side
        // holds. Zeroing both factors makes the add below produce that 0.
        src = vk::BlendFactor::eZero;
        dst = vk::BlendFactor::eZero;
    }
    // For max the factors stay as they are. At most one of them is one, so the sum equals the
    // larger term: a source of 0.6 with factors one and zero gives 0.6 + 0 = 0.6.
    op = vk::BlendOp::eAdd;
}

// The result belongs in a reduction mode structure chained to the sampler's create info, since
// Vulkan's basic sampler description has no field for it.
vk::SamplerReductionMode FilterMode(AmdGpu::FilterMode mode) {
    switch (mode) {
    case AmdGpu::FilterMode::WeightedAverage:
        return vk::SamplerReductionMode::eWeightedAverage;
    case AmdGpu::FilterMode::Min:
        return vk::SamplerReductionMode::eMin;
    case AmdGpu::FilterMode::Max:
        return vk::SamplerReductionMode::eMax;
    }
    UNREACHABLE();
}

vk::LogicOp LogicOp(AmdGpu::ColorControl::LogicOp op) {
    using L = AmdGpu::ColorControl::LogicOp;
    // One raw value is caught before the enumerators are looked at: 0x5A is approximated by xor
    // with a warning. All other values go on to the second switch.
    switch (u32(op)) {
    case 0x5A:
        LOG_WARNING("Render.Vulkan", "Unimplemented logic op {:#x}, using closest equivalent",
                    u32(op));
        return vk::LogicOp::eXor;
    default:
        break;
    }
    switch (op) {
    case L::Clear:
        return vk::LogicOp::eClear;
    case L::Nor:
        return vk::LogicOp::eNor;
    case L::AndInverted:
        return vk::LogicOp::eAndInverted;
    case L::CopyInverted:
        return vk::LogicOp::eCopyInverted;
    case L::AndReverse:
        return vk::LogicOp::eAndReverse;
    case L::Invert:
        return vk::LogicOp::eInvert;
    case L::Xor:
        return vk::LogicOp::eXor;
    case L::Nand:
        return vk::LogicOp::eNand;
    case L::And:
        return vk::LogicOp::eAnd;
    case L::Equiv:
        return vk::LogicOp::eEquivalent;
    case L::Noop:
        return vk::LogicOp::eNoOp;
    case L::OrInverted:
        return vk::LogicOp::eOrInverted;
    case L::Copy:
        return vk::LogicOp::eCopy;
    case L::OrReverse:
        return vk::LogicOp::eOrReverse;
    case L::Or:
        return vk::LogicOp::eOr;
    case L::Set:
        return vk::LogicOp::eSet;
    }
    UNREACHABLE_MSG("Unknown logic op {}", u32(op));
}

// Vulkan reads the border color only in the clamp-to-border mode, so BorderColor matters just for
// the guest modes that end up there.
vk::SamplerAddressMode ClampMode(AmdGpu::ClampMode mode) {
    using C = AmdGpu::ClampMode;
    switch (mode) {
    case C::Wrap:
        return vk::SamplerAddressMode::eRepeat;
    case C::Mirror:
        return vk::SamplerAddressMode::eMirroredRepeat;
    case C::ClampLastTexel:
        return vk::SamplerAddressMode::eClampToEdge;
    case C::MirrorOnceLastTexel:
        return vk::SamplerAddressMode::eMirrorClampToEdge;
    case C::ClampHalfBorder:
        // Vulkan has no half-border clamp. The nearest mode that still blends in the border color
        // is the full border clamp.
        LOG_WARNING("Render.Vulkan", "Unimplemented clamp mode {}, using closest equivalent.",
                    u32(mode));
        return vk::SamplerAddressMode::eClampToBorder;
    case C::MirrorOnceHalfBorder:
    case C::MirrorOnceBorder:
        // Vulkan's only mirror-once mode clamps to the edge, so with either of these guest modes
        // the border color is lost.
        LOG_WARNING("Render.Vulkan", "Unimplemented clamp mode {}, using closest equivalent.",
                    u32(mode));
        return vk::SamplerAddressMode::eMirrorClampToEdge;
    case C::ClampBorder:
        return vk::SamplerAddressMode::eClampToBorder;
    }
    UNREACHABLE();
}

// Vulkan's filter enum carries no anisotropy, so the anisotropic variants fall back to their base
// filter. The caller has to switch anisotropy on separately in the sampler, or that part of the
// setting is dropped.
vk::Filter Filter(AmdGpu::Filter filter) {
    switch (filter) {
    case AmdGpu::Filter::Point:
    case AmdGpu::Filter::AnisoPoint:
        return vk::Filter::eNearest;
    case AmdGpu::Filter::Bilinear:
    case AmdGpu::Filter::AnisoLinear:
        return vk::Filter::eLinear;
    }
    UNREACHABLE();
}

vk::SamplerMipmapMode MipFilter(AmdGpu::MipFilter filter) {
    switch (filter) {
    case AmdGpu::MipFilter::None:
    // Vulkan has no mode that turns mipmapping off. With None mapped to nearest, sampling stays on
    // the base level only if the sampler's level-of-detail range is limited elsewhere.
    case AmdGpu::MipFilter::Point:
        return vk::SamplerMipmapMode::eNearest;
    case AmdGpu::MipFilter::Linear:
        return vk::SamplerMipmapMode::eLinear;
    }
    UNREACHABLE();
}

// Only the floating-point variants are produced, whatever the format of the sampled image.
vk::BorderColor BorderColor(AmdGpu::BorderColor color) {
    switch (color) {
    case AmdGpu::BorderColor::TransparentBlack:
        return vk::BorderColor::eFloatTransparentBlack;
    case AmdGpu::BorderColor::OpaqueBlack:
        return vk::BorderColor::eFloatOpaqueBlack;
    case AmdGpu::BorderColor::White:
        return vk::BorderColor::eFloatOpaqueWhite;
    case AmdGpu::BorderColor::Custom:
        // This value requires the custom border color extension, and the color itself has to be
        // chained to the sampler's create info by the caller.
        return vk::BorderColor::eFloatCustomEXT;
    }
    UNREACHABLE();
}

namespace {

// A selector outside the six known ones becomes identity, which in Vulkan means that the component
// keeps its own channel. SelectBits, which reads the same enum for clear colors, stops on such a
// value instead.
vk::ComponentSwizzle ComponentSwizzle(AmdGpu::CompSwizzle swizzle) {
    switch (swizzle) {
    case AmdGpu::CompSwizzle::Zero:
        return vk::ComponentSwizzle::eZero;
    case AmdGpu::CompSwizzle::One:
        return vk::ComponentSwizzle::eOne;
    case AmdGpu::CompSwizzle::Red:
        return vk::ComponentSwizzle::eR;
    case AmdGpu::CompSwizzle::Green:
        return vk::ComponentSwizzle::eG;
    case AmdGpu::CompSwizzle::Blue:
        return vk::ComponentSwizzle::eB;
    case AmdGpu::CompSwizzle::Alpha:
        return vk::ComponentSwizzle::eA;
    }
    return vk::ComponentSwizzle::eIdentity;
}

} // namespace

vk::ComponentMapping ComponentMapping(AmdGpu::CompMapping mapping) {
    return {ComponentSwizzle(mapping.r), ComponentSwizzle(mapping.g), ComponentSwizzle(mapping.b),
            ComponentSwizzle(mapping.a)};
}

// Accepts only the powers of two from 1 to 16. Zero, 3 or 32 stop, so a count has to be a real
// sample count before it gets here.
vk::SampleCountFlagBits RawNumSamples(u32 count) {
    switch (count) {
    case 1:
        return vk::SampleCountFlagBits::e1;
    case 2:
        return vk::SampleCountFlagBits::e2;
    case 4:
        return vk::SampleCountFlagBits::e4;
    case 8:
        return vk::SampleCountFlagBits::e8;
    case 16:
        return vk::SampleCountFlagBits::e16;
    default:
        UNREACHABLE();
    }
}

// Halves the count until the device supports it: a request for 8 with only 1 and 4 supported ends
// at 4. The count must be one that RawNumSamples accepts, since it is converted before the first
// test.
vk::SampleCountFlagBits NumSamples(u32 count, vk::SampleCountFlags supported) {
    vk::SampleCountFlagBits result = RawNumSamples(count);
    // The count >= 2 test ends the loop at one sample, so 0 never reaches RawNumSamples. One
    // sample is then returned even if the supported set lacks it.
    while (!(supported & result) && count >= 2) {
        count /= 2;
        result = RawNumSamples(count);
    }
    return result;
}

namespace {

// Staging components are carried as 32-bit patterns so that floats and integers can share one
// array; 1.0f becomes 0x3F800000.
constexpr u32 FloatBits(float value) {
    return std::bit_cast<u32>(value);
}

// Moves the field's top bit up to bit 31 and shifts back arithmetically, which also discards
// anything above the field. In 10 bits 0x3FF becomes -1 and 0x200 becomes -512. The width must be
// 1 to 32, because a width of 0 would shift by 32, which is undefined.
s32 SignExtend(u32 value, u32 bits) {
    return s32(value << (32 - bits)) >> (32 - bits);
}

// A mapping selector over staging components taken as 32-bit patterns.
u32 SelectBits(const std::array<u32, 4>& c, AmdGpu::CompSwizzle swizzle) {
    // Picks from the decoded components, so a mapping can repeat or reorder them without knowing
    // how they were packed.
    switch (swizzle) {
    case AmdGpu::CompSwizzle::Zero:
        return FloatBits(0.0f);
    case AmdGpu::CompSwizzle::One:
        return FloatBits(1.0f);
    case AmdGpu::CompSwizzle::Red:
        return c[0];
    case AmdGpu::CompSwizzle::Green:
        return c[1];
    case AmdGpu::CompSwizzle::Blue:
        return c[2];
    case AmdGpu::CompSwizzle::Alpha:
        return c[3];
    }
    UNREACHABLE();
}

// Decoders from a field of the clear word to a staging component.
using Decoder = u32 (*)(u32 field);

// Integer fields, and 32-bit floats that already have their final bit pattern, need no conversion.
u32 Raw(u32 v) {
    return v;
}
// The unorm decoders share one pattern: narrow the field to the type the NumberUtils helper takes,
// convert it to a float, and keep that float's bits. Fields of up to 8 bits go through u8 and
// wider ones through u16.
u32 Unorm2(u32 v) {
    return FloatBits(NumberUtils::U2ToUnorm(u8(v)));
}
u32 Unorm4(u32 v) {
    return FloatBits(NumberUtils::U4ToUnorm(u8(v)));
}
u32 Unorm5(u32 v) {
    return FloatBits(NumberUtils::U5ToUnorm(u8(v)));
}
u32 Unorm6(u32 v) {
    return FloatBits(NumberUtils::U6ToUnorm(u8(v)));
}
u32 Unorm8(u32 v) {
    return FloatBits(NumberUtils::U8ToUnorm(u8(v)));
}
u32 Unorm10(u32 v) {
    return FloatBits(NumberUtils::U10ToUnorm(u16(v)));
}
u32 Unorm16(u32 v) {
    return FloatBits(NumberUtils::U16ToUnorm(u16(v)));
}
// The snorm decoders must sign-extend first, because a field arrives zero-extended: the 2-bit
// value 3 means -1 and 2 means -2. Without this step every negative value would be read as a
// positive one.
u32 Snorm2(u32 v) {
    return FloatBits(NumberUtils::S2ToSnorm(s8(SignExtend(v, 2))));
}
u32 Snorm8(u32 v) {
    return FloatBits(NumberUtils::S8ToSnorm(s8(SignExtend(v, 8))));
}
// Ten bits span -512 to 511, which does not fit in s8, so this one narrows to s16.
u32 Snorm10(u32 v) {
    return FloatBits(NumberUtils::S10ToSnorm(s16(SignExtend(v, 10))));
}
u32 Snorm16(u32 v) {
    return FloatBits(NumberUtils::S16ToSnorm(s16(SignExtend(v, 16))));
}
u32 Half(u32 v) {
    return FloatBits(NumberUtils::Uf16ToF32(u16(v)));
}
// The two small float formats differ in width, so the 11-bit and 10-bit fields of a packed word
// need separate decoders.
u32 Float11(u32 v) {
    return FloatBits(NumberUtils::Uf11ToF32(u16(v)));
}
u32 Float10(u32 v) {
    return FloatBits(NumberUtils::Uf10ToF32(u16(v)));
}
// Any set bit in the field counts as 1.0, so the field may be wider than one bit.
u32 Flag(u32 v) {
    return FloatBits(v != 0 ? 1.0f : 0.0f);
}

// One staging component: bits [first, first + bits) of the 64-bit clear
// word through a decoder. No decoder: the component keeps its start value.
struct Component {
    u8 first = 0;
    // At most 32, since a decoder takes its field as a u32.
    u8 bits = 0;
    Decoder decode = nullptr;
};
using Components = std::array<Component, 4>;

// `count` equal fields side by side from bit 0.
constexpr Components Fields(u32 count, u8 bits, Decoder decode) {
    // Fields(4, 16, Half) places fields at bits 0, 16, 32 and 48. Components past the count keep a
    // null decoder and therefore their start value. The count may not exceed 4, the size of the
    // array.
    Components c{};
    for (u32 i = 0; i < count; ++i) {
        c[i] = {u8(i * bits), bits, decode};
    }
    return c;
}

// Builds a set with one bit per number format, so a table row can cover several at once and be
// tested with a single AND. The enumerators used must be below 32 to fit the mask.
constexpr u32 Numbers(std::initializer_list<NumberFormat> numbers) {
    u32 mask = 0;
    for (const NumberFormat n : numbers) {
        mask |= 1u << u32(n);
    }
    return mask;
}
constexpr u32 IntNumbers = Numbers({NumberFormat::Uint, NumberFormat::Sint});
constexpr u32 UnormNumbers = Numbers({NumberFormat::Unorm});
constexpr u32 UnormSrgbNumbers = Numbers({NumberFormat::Unorm, NumberFormat::Srgb});
constexpr u32 SnormNumbers = Numbers({NumberFormat::Snorm});
constexpr u32 FloatNumbers = Numbers({NumberFormat::Float});
constexpr u32 RawNumbers = IntNumbers | FloatNumbers;
// Has every bit set, so a row that uses it matches its data format under whatever number type the
// register holds.
constexpr u32 AnyNumber = ~0u;

// The component layout of a data format for a set of number types. A format
// listed only for some number types warns for the others.
struct ClearLayout {
    DataFormat format;
    // A mask built by Numbers: bit n is set when the row applies to the number format with value
    // n.
    u32 numbers;
    Components components;
};

using DF = DataFormat;
// Fields are listed from the lowest bit up, and the buffer's swizzle later assigns them to
// channels. For Format2_10_10_10 as unorm, the word 0xC00003FF splits into 0x3FF, 0, 0 and 3,
// which is 1, 0, 0, 1. The number sets of rows with the same format do not overlap, so at most one
// row can match; a new row should keep it that way.
constexpr ClearLayout clear_layouts[] = {
    {DF::Format8, IntNumbers, {{{0, 32, Raw}}}},
    {DF::Format8, UnormSrgbNumbers, Fields(1, 8, Unorm8)},
    {DF::Format8, SnormNumbers, Fields(1, 8, Snorm8)},
    {DF::Format16, IntNumbers, {{{0, 32, Raw}}}},
    {DF::Format16, UnormNumbers, Fields(1, 16, Unorm16)},
    {DF::Format16, SnormNumbers, Fields(1, 16, Snorm16)},
    {DF::Format16, FloatNumbers, Fields(1, 16, Half)},
    {DF::Format8_8, IntNumbers, Fields(2, 8, Raw)},
    {DF::Format8_8, UnormSrgbNumbers, Fields(2, 8, Unorm8)},
    {DF::Format8_8, SnormNumbers, Fields(2, 8, Snorm8)},
    {DF::Format32, RawNumbers, Fields(1, 32, Raw)},
    {DF::Format16_16, IntNumbers, Fields(2, 16, Raw)},
    {DF::Format16_16, UnormNumbers, Fields(2, 16, Unorm16)},
    {DF::Format16_16, SnormNumbers, Fields(2, 16, Snorm16)},
    {DF::Format16_16, FloatNumbers, Fields(2, 16, Half)},
    {DF::Format10_11_11, AnyNumber, {{{0, 11, Float11}, {11, 11, Float11}, {22, 10, Float10}}}},
    {DF::Format11_11_10, AnyNumber, {{{0, 10, Float10}, {10, 11, Float11}, {21, 11, Float11}}}},
    {DF::Format10_10_10_2, IntNumbers, {{{0, 2, Raw}, {2, 10, Raw}, {12, 10, Raw}, {22, 10, Raw}}}},
    {DF::Format10_10_10_2,
     UnormNumbers,
     {{{0, 2, Unorm2}, {2, 10, Unorm10}, {12, 10, Unorm10}, {22, 10, Unorm10}}}},
    {DF::Format10_10_10_2,
     SnormNumbers,
     {{{0, 2, Snorm2}, {2, 10, Snorm10}, {12, 10, Snorm10}, {22, 10, Snorm10}}}},
    {DF::Format2_10_10_10,
     IntNumbers,
     {{{0, 10, Raw}, {10, 10, Raw}, {20, 10, Raw}, {30, 2, Raw}}}},
    {DF::Format2_10_10_10,
     UnormNumbers,
     {{{0, 10, Unorm10}, {10, 10, Unorm10}, {20, 10, Unorm10}, {30, 2, Unorm2}}}},
    {DF::Format2_10_10_10,
     SnormNumbers,
     {{{0, 10, Snorm10}, {10, 10, Snorm10}, {20, 10, Snorm10}, {30, 2, Snorm2}}}},
    {DF::Format8_8_8_8, IntNumbers, Fields(4, 8, Raw)},
    {DF::Format8_8_8_8, UnormSrgbNumbers, Fields(4, 8, Unorm8)},
    {DF::Format8_8_8_8, SnormNumbers, Fields(4, 8, Snorm8)},
    {DF::Format32_32, RawNumbers, Fields(2, 32, Raw)},
    {DF::Format16_16_16_16, IntNumbers, Fields(4, 16, Raw)},
    {DF::Format16_16_16_16, UnormNumbers, Fields(4, 16, Unorm16)},
    {DF::Format16_16_16_16, SnormNumbers, Fields(4, 16, Snorm16)},
    {DF::Format16_16_16_16, FloatNumbers, Fields(4, 16, Half)},
    // Word 0 fills the first three components.
    {DF::Format32_32_32_32,
     RawNumbers,
     {{{0, 32, Raw}, {0, 32, Raw}, {0, 32, Raw}, {32, 32, Raw}}}},
    // The top fields of these packed formats take every higher bit of word 0
    // (cut to 8 bits before decoding, or tested for any bit set).
    {DF::Format5_6_5, AnyNumber, {{{0, 5, Unorm5}, {5, 6, Unorm6}, {11, 8, Unorm5}}}},
    {DF::Format1_5_5_5,
     AnyNumber,
     {{{0, 5, Unorm5}, {5, 5, Unorm5}, {10, 5, Unorm5}, {15, 17, Flag}}}},
    {DF::Format5_5_5_1,
     AnyNumber,
     {{{0, 1, Flag}, {1, 5, Unorm5}, {6, 5, Unorm5}, {11, 5, Unorm5}}}},
    {DF::Format4_4_4_4,
     AnyNumber,
     {{{0, 4, Unorm4}, {4, 4, Unorm4}, {8, 4, Unorm4}, {12, 8, Unorm4}}}},
};

} // namespace

// Finds the row for the buffer's format and number type, decodes the clear word's fields over a
// default color, then sends the result through the swizzle. For Format8_8_8_8 unorm, the word
// 0x800000FF decodes to 1, 0, 0 and about 0.502; a mapping that swaps red and blue turns that into
// 0, 0, 1, 0.502.
vk::ClearColorValue ColorBufferClearValue(const AmdGpu::ColorBuffer& color_buffer) {
    const DataFormat format = color_buffer.GetDataFmt();
    const NumberFormat number = color_buffer.GetRawNumberFmt();
    const u64 w = color_buffer.ClearWord();
    const bool is_int = number == NumberFormat::Uint || number == NumberFormat::Sint;

    // The default is 0, 0, 0, 1, with the 1 written as an integer or a float to suit the number
    // type. A format with fewer than four fields keeps these values for the rest, so a
    // single-channel clear still has 1 in its last component.
    std::array<u32, 4> c = {0, 0, 0, is_int ? 1u : FloatBits(1.0f)};
    bool format_known = false;
    const ClearLayout* layout = nullptr;
    for (const ClearLayout& entry : clear_layouts) {
        if (entry.format == format) {
            // Records that the format has a row even if its number type does not match, so that
            // the two error messages below can tell these cases apart. The search goes on because
            // a format can have several rows.
            format_known = true;
            if (entry.numbers & (1u << u32(number))) {
                layout = &entry;
                break;
            }
        }
    }
    if (layout) {
        for (u32 i = 0; i < 4; ++i) {
            const Component& field = layout->components[i];
            if (field.decode) {
                // The mask is computed in 64 bits because fields can be 32 bits wide: (1 << 32) -
                // 1 gives 0xFFFFFFFF, whereas a 32-bit shift by 32 would be undefined.
                c[i] = field.decode(u32((w >> field.first) & ((u64{1} << field.bits) - 1)));
            }
        }
    } else if (format_known) {
        // An unsupported combination does not stop the program. The default color goes through the
        // swizzle and is returned.
        LOG_ERROR("Render.Vulkan", "Unsupported number type {} for format {}", number, format);
    } else {
        LOG_ERROR("Render.Vulkan", "Unsupported color buffer format: {}", format);
    }

    const AmdGpu::CompMapping mapping = color_buffer.Swizzle();
    vk::ClearColorValue value;
    // The clear value is a union, so storing raw patterns through uint32 serves float, signed and
    // unsigned formats alike; Vulkan reads the member that fits the image's format.
    value.uint32 = std::array<u32, 4>{SelectBits(c, mapping.r), SelectBits(c, mapping.g),
                                      SelectBits(c, mapping.b), SelectBits(c, mapping.a)};
    return value;
}

namespace {

// Chooses features by number format alone, which suits the plain color formats. Formats whose
// limits come from their layout, such as block-compressed ones, pass an explicit set to the second
// Row overload instead.
constexpr vk::FormatFeatureFlags2 FeaturesOf(NumberFormat number) {
    switch (number) {
    case NumberFormat::Unorm:
    case NumberFormat::Snorm:
    case NumberFormat::Uint:
    case NumberFormat::Sint:
    case NumberFormat::Float:
        return FullColorFeatures;
    case NumberFormat::Uscaled:
    case NumberFormat::Sscaled:
    case NumberFormat::SnormNz:
        return SampledVertexFeatures;
    case NumberFormat::Srgb:
        return SampledRenderFeatures;
    default:
        // The number formats not named above get the smallest color set, for sampling and copying
        // only.
        return SampledCopyFeatures;
    }
}

// A row whose feature set follows its number format.
constexpr SurfaceFormatEntry Row(DataFormat data, NumberFormat number, vk::Format format) {
    return {data, number, format, FeaturesOf(number)};
}
constexpr SurfaceFormatEntry Row(DataFormat data, NumberFormat number, vk::Format format,
                                 vk::FormatFeatureFlags2 features) {
    // The explicit set replaces the derived one: FormatBc1 unorm would otherwise get the full
    // color set, including use as a render target.
    return {data, number, format, features};
}

} // namespace

using DF = DataFormat;
using NF = NumberFormat;
using VF = vk::Format;

// clang-format off
constexpr std::array<SurfaceFormatEntry, 80> formats = {{
    Row(DF::FormatInvalid, NF::Unorm, VF::eUndefined),
    Row(DF::FormatInvalid, NF::Snorm, VF::eUndefined),
    Row(DF::FormatInvalid, NF::Uscaled, VF::eUndefined),
    Row(DF::FormatInvalid, NF::Sscaled, VF::eUndefined),
    Row(DF::FormatInvalid, NF::Uint, VF::eUndefined),
    Row(DF::FormatInvalid, NF::Sint, VF::eUndefined),
    Row(DF::FormatInvalid, NF::SnormNz, VF::eUndefined),
    Row(DF::FormatInvalid, NF::Float, VF::eUndefined),
    Row(DF::FormatInvalid, NF::Srgb, VF::eUndefined),
    Row(DF::FormatInvalid, NF::Ubnorm, VF::eUndefined),
    Row(DF::FormatInvalid, NF::UbnormNz, VF::eUndefined),
    Row(DF::FormatInvalid, NF::Ubint, VF::eUndefined),
    Row(DF::FormatInvalid, NF::Unscaled, VF::eUndefined),
    Row(DF::Format8, NF::Unorm, VF::eR8Unorm),
    Row(DF::Format8, NF::Snorm, VF::eR8Snorm),
    Row(DF::Format8, NF::Uint, VF::eR8Uint),
    Row(DF::Format8, NF::Sint, VF::eR8Sint),
    Row(DF::Format8, NF::Srgb, VF::eR8Srgb),
    Row(DF::Format16, NF::Unorm, VF::eR16Unorm),
    Row(DF::Format16, NF::Snorm, VF::eR16Snorm),
    Row(DF::Format16, NF::Uint, VF::eR16Uint),
    Row(DF::Format16, NF::Sint, VF::eR16Sint),
    Row(DF::Format16, NF::Float, VF::eR16Sfloat),
    Row(DF::Format8_8, NF::Unorm, VF::eR8G8Unorm),
    Row(DF::Format8_8, NF::Snorm, VF::eR8G8Snorm),
    Row(DF::Format8_8, NF::Uint, VF::eR8G8Uint),
    Row(DF::Format8_8, NF::Sint, VF::eR8G8Sint),
    Row(DF::Format8_8, NF::Srgb, VF::eR8G8Srgb),
    Row(DF::Format32, NF::Uint, VF::eR32Uint),
    Row(DF::Format32, NF::Sint, VF::eR32Sint),
    Row(DF::Format32, NF::Float, VF::eR32Sfloat),
    Row(DF::Format16_16, NF::Unorm, VF::eR16G16Unorm),
    Row(DF::Format16_16, NF::Snorm, VF::eR16G16Snorm),
    Row(DF::Format16_16, NF::Uint, VF::eR16G16Uint),
    Row(DF::Format16_16, NF::Sint, VF::eR16G16Sint),
    Row(DF::Format16_16, NF::Float, VF::eR16G16Sfloat),
    Row(DF::Format10_11_11, NF::Float, VF::eB10G11R11UfloatPack32),
    Row(DF::Format2_10_10_10, NF::Unorm, VF::eA2B10G10R10UnormPack32),
    Row(DF::Format2_10_10_10, NF::Snorm, VF::eA2B10G10R10SnormPack32),
    Row(DF::Format2_10_10_10, NF::Uint, VF::eA2B10G10R10UintPack32),
    Row(DF::Format2_10_10_10, NF::Sint, VF::eA2B10G10R10SintPack32),
    Row(DF::Format8_8_8_8, NF::Unorm, VF::eR8G8B8A8Unorm),
    Row(DF::Format8_8_8_8, NF::Snorm, VF::eR8G8B8A8Snorm),
    Row(DF::Format8_8_8_8, NF::Uint, VF::eR8G8B8A8Uint),
    Row(DF::Format8_8_8_8, NF::Sint, VF::eR8G8B8A8Sint),
    Row(DF::Format8_8_8_8, NF::Srgb, VF::eR8G8B8A8Srgb),
    Row(DF::Format32_32, NF::Uint, VF::eR32G32Uint),
    Row(DF::Format32_32, NF::Sint, VF::eR32G32Sint),
    Row(DF::Format32_32, NF::Float, VF::eR32G32Sfloat),
    Row(DF::Format16_16_16_16, NF::Unorm, VF::eR16G16B16A16Unorm),
    Row(DF::Format16_16_16_16, NF::Snorm, VF::eR16G16B16A16Snorm),
    Row(DF::Format16_16_16_16, NF::Uint, VF::eR16G16B16A16Uint),
    Row(DF::Format16_16_16_16, NF::Sint, VF::eR16G16B16A16Sint),
    Row(DF::Format16_16_16_16, NF::SnormNz, VF::eR16G16B16A16Snorm),
    Row(DF::Format16_16_16_16, NF::Float, VF::eR16G16B16A16Sfloat),
    Row(DF::Format32_32_32, NF::Uint, VF::eR32G32B32Uint, SampledVertexFeatures),
    Row(DF::Format32_32_32, NF::Sint, VF::eR32G32B32Sint, SampledVertexFeatures),
    Row(DF::Format32_32_32, NF::Float, VF::eR32G32B32Sfloat, SampledVertexFeatures),
    Row(DF::Format32_32_32_32, NF::Uint, VF::eR32G32B32A32Uint),
    Row(DF::Format32_32_32_32, NF::Sint, VF::eR32G32B32A32Sint),
    Row(DF::Format32_32_32_32, NF::Float, VF::eR32G32B32A32Sfloat),
    Row(DF::Format5_6_5, NF::Unorm, VF::eR5G6B5UnormPack16, PackedColorFeatures),
    Row(DF::Format1_5_5_5, NF::Unorm, VF::eA1R5G5B5UnormPack16, PackedColorFeatures),
    Row(DF::Format5_5_5_1, NF::Unorm, VF::eR5G5B5A1UnormPack16, PackedColorFeatures),
    Row(DF::Format4_4_4_4, NF::Unorm, VF::eB4G4R4A4UnormPack16, PackedColorFeatures),
    Row(DF::Format5_9_9_9, NF::Float, VF::eE5B9G9R9UfloatPack32, SampledCopyFeatures),
    Row(DF::FormatBc1, NF::Unorm, VF::eBc1RgbaUnormBlock, SampledCopyFeatures),
    Row(DF::FormatBc1, NF::Srgb, VF::eBc1RgbaSrgbBlock, SampledCopyFeatures),
    Row(DF::FormatBc2, NF::Unorm, VF::eBc2UnormBlock, SampledCopyFeatures),
    Row(DF::FormatBc2, NF::Srgb, VF::eBc2SrgbBlock, SampledCopyFeatures),
    Row(DF::FormatBc3, NF::Unorm, VF::eBc3UnormBlock, SampledCopyFeatures),
    Row(DF::FormatBc3, NF::Srgb, VF::eBc3SrgbBlock, SampledCopyFeatures),
    Row(DF::FormatBc4, NF::Unorm, VF::eBc4UnormBlock, SampledCopyFeatures),
    Row(DF::FormatBc4, NF::Snorm, VF::eBc4SnormBlock, SampledCopyFeatures),
    Row(DF::FormatBc5, NF::Unorm, VF::eBc5UnormBlock, SampledCopyFeatures),
    Row(DF::FormatBc5, NF::Snorm, VF::eBc5SnormBlock, SampledCopyFeatures),
    Row(DF::FormatBc6, NF::Unorm, VF::eBc6HUfloatBlock, SampledCopyFeatures),
    Row(DF::FormatBc6, NF::Snorm, VF::eBc6HSfloatBlock, SampledCopyFeatures),
    Row(DF::FormatBc7, NF::Unorm, VF::eBc7UnormBlock, SampledCopyFeatures),
    Row(DF::FormatBc7, NF::Srgb, VF::eBc7SrgbBlock, SampledCopyFeatures),
}};
// clang-format on

namespace {

// Expands the row list into a table indexed by data format and then number format, so a lookup
// needs no search. Data formats must stay below 64 and number formats below 16. The table is built
// at compile time, so a row outside these limits fails the build instead of writing past the
// array.
constexpr std::array<std::array<vk::Format, 16>, 64> BuildSurfaceFormatTable() {
    std::array<std::array<vk::Format, 16>, 64> table{};
    for (auto& row : table) {
        // A pair without a row stays undefined, which lets a reader of the table recognize an
        // unsupported combination.
        row.fill(vk::Format::eUndefined);
    }
    for (const SurfaceFormatEntry& entry : formats) {
        // If two rows share the same pair, the later one wins here, while SurfaceFormats still
        // lists both.
        table[u32(entry.data_format)][u32(entry.number_format)] = entry.vk_format;
    }
    return table;
}

} // namespace

// Constant initialization fills the table before any dynamic initializer runs, so code in other
// static constructors can read it. It is not const: a later write would change lookups but not the
// rows that SurfaceFormats returns.
constinit std::array<std::array<vk::Format, 16>, 64> surface_format_table =
    BuildSurfaceFormatTable();

// The span views a constant with static storage, so it stays valid for the whole run.
std::span<const SurfaceFormatEntry> SurfaceFormats() {
    return formats;
}

std::span<const DepthFormatEntry> DepthFormats() {
    using Z = AmdGpu::DepthBuffer::ZFormat;
    using S = AmdGpu::DepthBuffer::StencilFormat;
    // The array must be static because the returned span points into it. Stencil without depth
    // shares a Vulkan format with 32-bit depth plus stencil, so the guest pair cannot be recovered
    // from the Vulkan format alone.
    static constexpr std::array<DepthFormatEntry, 6> formats = {{
        {Z::Invalid, S::Invalid, VF::eUndefined, DepthStencilFeatures},
        {Z::Invalid, S::Stencil8, VF::eD32SfloatS8Uint, DepthStencilFeatures},
        {Z::Z16, S::Invalid, VF::eD16Unorm, DepthStencilFeatures},
        {Z::Z16, S::Stencil8, VF::eD16UnormS8Uint, DepthStencilFeatures},
        {Z::Z32Float, S::Invalid, VF::eD32Sfloat, DepthStencilFeatures},
        {Z::Z32Float, S::Stencil8, VF::eD32SfloatS8Uint, DepthStencilFeatures},
    }};
    return formats;
}

vk::Format DepthFormat(AmdGpu::DepthBuffer::ZFormat z_format,
                       AmdGpu::DepthBuffer::StencilFormat stencil_format) {
    // A linear search is enough for six rows. Each pair appears once, so the order of the rows
    // does not affect the result.
    for (const DepthFormatEntry& entry : DepthFormats()) {
        if (entry.z_format == z_format && entry.stencil_format == stencil_format) {
            return entry.vk_format;
        }
    }
    ASSERT_MSG(false, "Unknown z_format={} and stencil_format={}", u32(z_format),
               u32(stencil_format));
    // Reached only if the failed assertion returns; the caller then gets the same undefined format
    // as for a buffer with neither depth nor stencil.
    return vk::Format::eUndefined;
}

} // namespace Vulkan::LiverpoolToVK
