/*
 * Emits the shader arithmetic that converts components between what the host format delivers and
 * what the guest shader works with. An F32 here holds either a number or the raw bits of an
 * integer, and the chosen conversion decides which. Read conversions go from host to guest and
 * write conversions go back; the Vec4 forms split a vector, convert each component and rebuild it.
 */
#include "shader_recompiler/ir/reinterpret.h"

#include <array>

namespace Shader::IR {

namespace {

using NC = AmdGpu::NumberConversion;

U32 Bits(IREmitter& ir, const F32& value) {
    return ir.BitCast<U32, F32>(value);
}

F32 FromBits(IREmitter& ir, const U32& value) {
    return ir.BitCast<F32, U32>(value);
}

// float(2 * i + 1) / max, i the value's bits as a signed integer.
F32 SintToSnormNz(IREmitter& ir, const F32& value, f32 max) {
    // With max 255, i = 127 gives 255 / 255 = 1 and i = -128 gives -255 / 255 = -1. Zero has no
    // encoding: i = 0 gives 1 / 255.
    const U32 doubled = U32{ir.IMul(Bits(ir, value), ir.Imm32(2u))};
    const U32 odd = U32{ir.IAdd(doubled, ir.Imm32(1u))};
    return F32{ir.FPDiv(F32{ir.ConvertSToF(32, 32, odd)}, ir.Imm32(max))};
}

// signed integer((clamp(x, -1, 1) * max - 1) / 2), as bits.
F32 SnormNzToSint(IREmitter& ir, const F32& value, f32 max) {
    // Undoes SintToSnormNz: with max 255, x = 1 gives (255 - 1) / 2 = 127 and x = -1 gives (-255 -
    // 1) / 2 = -128. The clamp holds larger inputs to those ends.
    const F32 clamped = F32{ir.FPClamp(value, ir.Imm32(-1.0f), ir.Imm32(1.0f))};
    const F32 scaled = F32{ir.FPMul(clamped, ir.Imm32(max))};
    const F32 halved = F32{ir.FPDiv(F32{ir.FPSub(scaled, ir.Imm32(1.0f))}, ir.Imm32(2.0f))};
    return FromBits(ir, ir.ConvertFToS(32, halved));
}

template <typename Convert>
Value PerComponent(IREmitter& ir, const Value& value, Convert&& convert) {
    std::array<Value, 4> components;
    for (size_t i = 0; i < components.size(); ++i) {
        // The index is passed along so that a converter can treat one component differently, as
        // ApplyForceDegamma does with the last.
        components[i] = convert(F32{ir.CompositeExtract(value, i)}, i);
    }
    return ir.CompositeConstruct(components);
}

} // namespace

F32 ApplyGammaToLinear(IREmitter& ir, const F32& x) {
    const F32 base = F32{ir.FPMul(F32{ir.FPAdd(x, ir.Imm32(0.055f))}, ir.Imm32(0.94786733f))};
    const F32 curve = ir.FPPow(base, ir.Imm32(2.4f));
    const F32 linear = F32{ir.FPMul(x, ir.Imm32(0.07739938f))};
    // Both forms are computed and Select picks one, so no control flow is added. Up to 0.04045 the
    // sRGB curve is a line, x / 12.92; above it, 0.5 gives (0.555 / 1.055) ^ 2.4, about 0.214.
    const U1 use_curve = ir.FPGreaterThan(x, ir.Imm32(0.04045f));
    return F32{ir.Select(use_curve, curve, linear)};
}

F32 ApplyReadNumberConversion(IREmitter& ir, const F32& value,
                              AmdGpu::NumberConversion conversion) {
    switch (conversion) {
    case NC::None:
        return value;
    case NC::UintToUscaled:
        return F32{ir.ConvertUToF(32, 32, Bits(ir, value))};
    case NC::SintToSscaled:
        return F32{ir.ConvertSToF(32, 32, Bits(ir, value))};
    case NC::UnormToUbnorm:
        // Stretches 0..1 over -1..1, so 0.25 becomes -0.5; the write side undoes it.
        return F32{ir.FPSub(F32{ir.FPMul(value, ir.Imm32(2.0f))}, ir.Imm32(1.0f))};
    case NC::Sint8ToSnormNz:
        return SintToSnormNz(ir, value, 255.0f);
    case NC::Sint16ToSnormNz:
        return SintToSnormNz(ir, value, 65535.0f);
    case NC::Uint32ToUnorm:
        // The divisor is 2^32, so the bits 0x80000000 read as 0.5.
        return F32{ir.FPDiv(F32{ir.ConvertUToF(32, 32, Bits(ir, value))}, ir.Imm32(4294967296.0f))};
    case NC::GammaToLinear:
        return ApplyGammaToLinear(ir, value);
    }
    UNREACHABLE();
}

F32 ApplyWriteNumberConversion(IREmitter& ir, const F32& value,
                               AmdGpu::NumberConversion conversion) {
    switch (conversion) {
    case NC::None:
        return value;
    case NC::UintToUscaled:
        return FromBits(ir, ir.ConvertFToU(32, value));
    case NC::SintToSscaled:
        return FromBits(ir, ir.ConvertFToS(32, value));
    case NC::UnormToUbnorm:
        return F32{ir.FPDiv(F32{ir.FPAdd(value, ir.Imm32(1.0f))}, ir.Imm32(2.0f))};
    case NC::Sint8ToSnormNz:
        return SnormNzToSint(ir, value, 255.0f);
    case NC::Sint16ToSnormNz:
        return SnormNzToSint(ir, value, 65535.0f);
    case NC::Uint32ToUnorm: {
        const F32 clamped = F32{ir.FPClamp(value, ir.Imm32(0.0f), ir.Imm32(1.0f))};
        const F32 scaled = F32{ir.FPMul(clamped, ir.Imm32(4294967296.0f))};
        return FromBits(ir, ir.ConvertFToU(32, scaled));
    }
    case NC::GammaToLinear:
        // Gamma has no write conversion; asking for one ends in UNREACHABLE.
        break;
    }
    UNREACHABLE();
}

Value ApplyReadNumberConversionVec4(IREmitter& ir, const Value& value,
                                    AmdGpu::NumberConversion conversion) {
    if (conversion == NC::None) {
        // Returned as it came, so no extract or construct instructions are emitted.
        return value;
    }
    return PerComponent(ir, value, [&](const F32& component, size_t) {
        return ApplyReadNumberConversion(ir, component, conversion);
    });
}

Value ApplyWriteNumberConversionVec4(IREmitter& ir, const Value& value,
                                     AmdGpu::NumberConversion conversion) {
    if (conversion == NC::None) {
        return value;
    }
    return PerComponent(ir, value, [&](const F32& component, size_t) {
        return ApplyWriteNumberConversion(ir, component, conversion);
    });
}

Value ApplyForceDegamma(IREmitter& ir, const Value& value) {
    return PerComponent(ir, value, [&](const F32& component, size_t index) {
        return index == 3 ? component : ApplyGammaToLinear(ir, component);
    });
}

} // namespace Shader::IR
