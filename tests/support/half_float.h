// Reading back half-float images: one IEEE 754 binary16 value as a float.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace TestSupport {

inline float HalfToFloat(std::uint16_t half) {
    const std::uint32_t sign = std::uint32_t(half >> 15) << 31;
    const std::uint32_t exponent = (half >> 10) & 0x1F;
    const std::uint32_t mantissa = half & 0x3FF;
    if (exponent == 0) {
        const float value = std::ldexp(float(mantissa), -24);
        return sign != 0 ? -value : value;
    }
    if (exponent == 31) {
        return std::bit_cast<float>(sign | 0x7F800000u | mantissa << 13);
    }
    return std::bit_cast<float>(sign | (exponent + 112) << 23 | mantissa << 13);
}

} // namespace TestSupport
