/*
 * Computes, from sizes and frame settings alone, the group counts of each pass and the bytes of
 * the constant buffers. For the numbered passes the output size is rounded up to a multiple of 8
 * and then halved as often as the level tables say. The block builders start from zeroed arrays
 * and place values at fixed byte offsets. Nothing here keeps state, and the sizes must not be
 * zero, since the blocks divide by them.
 */
#include "video_core/renderer_vulkan/upscalers/fsr411/fsr411_tables.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace Fsr411 {
namespace {

constexpr std::array<std::uint32_t, 17> kShift{1, 0, 1, 1, 2, 2, 2, 3, 3, 3, 2, 2, 1, 1, 0, 0, 0};
// Indexed by the N of passN, and kPostLevel by the N of passN_post: how many times the rounded
// output size is halved there.
constexpr std::array<std::uint32_t, 13> kRunLevel{1, 1, 1, 2, 2, 2, 3, 3, 3, 3, 2, 2, 1};
constexpr std::array<std::uint32_t, 13> kPostLevel{1, 1, 1, 2, 2, 2, 3, 3, 3, 2, 2, 1, 1};

// The sum is made in 64 bits so that it can't wrap; a divisor of 0 gives 0.
constexpr std::uint32_t CeilDiv(std::uint32_t a, std::uint32_t b) {
    return b == 0 ? 0 : static_cast<std::uint32_t>((std::uint64_t{a} + b - 1) / b);
}
constexpr std::uint32_t Up8(std::uint32_t v) {
    return static_cast<std::uint32_t>((std::uint64_t{v} + 7) / 8 * 8);
}

// The number N of "passN" or "passN_post", or -1.
int PassNumber(std::string_view name) {
    if (!name.starts_with("pass")) {
        return -1;
    }
    int n = 0;
    std::size_t at = 4;
    for (; at < name.size() && name[at] >= '0' && name[at] <= '9'; ++at) {
        n = n * 10 + (name[at] - '0');
    }
    return at == 4 || n > 12 ? -1 : n;
}

// For 1920x1080 at level 1, p = 960 - 960 + 1 = 1, r = 962 and m = 540 * 2 + 962 + 962 = 3004,
// which with a local_x of 64 gives 47 groups in one row. At 1280x720 the gap is 321, so p is set
// to 5. Signed values let the gap go below 0 before that test.
Grid PostGrid(std::uint32_t s, std::uint32_t w8, std::uint32_t h8, bool large,
              std::uint32_t local_x) {
    const std::int64_t tw = (large ? 3840 : 1920) >> s;
    const std::int64_t th = (large ? 2160 : 1080) >> s;
    const std::int64_t a = w8 >> s;
    const std::int64_t b = h8 >> s;
    std::int64_t p = tw - a + 1;
    if (p > 5 || p < 0) {
        p = 5;
    }
    const std::int64_t r = a + p + 1;
    const std::int64_t m = b * (1 + p) + r + (b == th + 1 ? 0 : r);
    return {CeilDiv(static_cast<std::uint32_t>(m), local_x), 1};
}

// The number of bytes written follows the type of value, so callers widen a bool to 32 bits first.
// Nothing checks the offset: offset plus size must stay within N.
template <typename T, std::size_t N>
void Put(std::array<std::uint8_t, N>& block, std::size_t offset, T value) {
    std::memcpy(block.data() + offset, &value, sizeof(T));
}

} // namespace

// Both sides must fit: 1920x1200 is already "t2160".
std::string_view Tier(std::uint32_t width, std::uint32_t height) {
    return width <= 1920 && height <= 1080 ? "t1080" : "t2160";
}

Grid DispatchGrid(std::size_t pass, std::uint32_t w, std::uint32_t h, std::uint32_t rw,
                  std::uint32_t rh, std::uint32_t local_x) {
    const std::string_view name = kPasses[pass];
    const std::uint32_t w8 = Up8(w);
    const std::uint32_t h8 = Up8(h);
    if (name == "spd") {
        return {CeilDiv(rw, 64), CeilDiv(rh, 64)};
    }
    if (name == "prepass" || name == "rcas") {
        return {CeilDiv(w, 16), CeilDiv(h, 16)};
    }
    if (name == "postpass") {
        return {CeilDiv(w, 32), CeilDiv(h, 32)};
    }
    // The names left here are passN or passN_post with N from 0 to 12, so n is a valid index into
    // both tables.
    const int n = PassNumber(name);
    if (name.ends_with("_post")) {
        return PostGrid(kPostLevel[n], w8, h8, Tier(w, h) == "t2160", local_x);
    }
    const std::uint32_t s = kRunLevel[n];
    // One group per row: pass1 at 1920x1080 gets 960 / 64 = 15 by 540 groups.
    return {CeilDiv(w8 >> s, 64), h8 >> s};
}

std::array<std::uint8_t, 512> TensorSizes(std::uint32_t w, std::uint32_t h) {
    std::array<std::uint8_t, 512> bytes{};
    // The 17 entries fill the 272 bytes of kTensorSizesRange; the last 8 bytes of each entry stay
    // zero.
    for (std::size_t k = 0; k < kShift.size(); ++k) {
        Put(bytes, 16 * k, Up8(w) >> kShift[k]);
        Put(bytes, 16 * k + 4, Up8(h) >> kShift[k]);
    }
    return bytes;
}

std::uint16_t HalfFromFloat(float value) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000);
    const std::uint32_t exponent = (bits >> 23) & 0xff;
    const std::uint32_t mantissa = bits & 0x7fffff;
    // Exponent 113 is 2^-14, the smallest normal half, and anything smaller becomes a signed zero;
    // from 143, or 2^16, the result is infinity. 1.0 has exponent 127 and gives 15 << 10 = 0x3c00.
    if (exponent < 113) {
        return sign;
    }
    if (exponent >= 143) {
        return sign | 0x7c00;
    }
    // Rebias and round the 13 dropped bits to nearest, ties to even; a carry
    // into the exponent is the correct next value (up to infinity).
    std::uint32_t half = ((exponent - 112) << 10) | (mantissa >> 13);
    const std::uint32_t dropped = mantissa & 0x1fff;
    if (dropped > 0x1000 || (dropped == 0x1000 && (half & 1) != 0)) {
        ++half;
    }
    return static_cast<std::uint16_t>(sign | std::min<std::uint32_t>(half, 0x7c00));
}

std::array<std::uint8_t, kMainRange> MainBlock(const BlockInput& in) {
    const float w = float(in.w), h = float(in.h), rw = float(in.rw), rh = float(in.rh);
    std::array<std::uint8_t, kMainRange> b{};
    const float floats[] = {1.0f / w,
                            1.0f / h,
                            w / rw,
                            h / rh,
                            rw / w,
                            rh / h,
                            in.jitter_x,
                            in.jitter_y,
                            in.mv_scale_x / rw,
                            in.mv_scale_y / rh,
                            w,
                            h,
                            w,
                            h};
    for (std::size_t i = 0; i < std::size(floats); ++i) {
        Put(b, 4 * i, floats[i]);
    }
    Put(b, 64, in.w);
    Put(b, 68, in.h);
    Put(b, 72, std::uint32_t{in.reset});
    Put(b, 76, in.rw);
    Put(b, 80, in.rh);
    Put(b, 84, in.pre_exposure);
    Put(b, 88, in.previous_pre_exposure);
    Put(b, 92, std::uint32_t{in.sharpen});
    Put(b, 96, in.sharpness);
    return b;
}

std::array<std::uint8_t, kSpdRange> SpdBlock(const BlockInput& in) {
    const std::uint32_t largest = std::max(in.rw, in.rh);
    // bit_width minus 1 is the whole part of log2: 1280 gives 10.
    const std::uint32_t mips =
        largest < 2 ? 0 : std::min<std::uint32_t>(std::bit_width(largest) - 1, 12);
    std::array<std::uint8_t, kSpdRange> b{};
    Put(b, 0, mips);
    // Equals the number of groups DispatchGrid gives for "spd", and the two must change together:
    // 1280x720 is 20 * 12 = 240.
    Put(b, 4, CeilDiv(in.rw, 64) * CeilDiv(in.rh, 64));
    Put(b, 16, 1.0f / float(in.rw));
    Put(b, 20, 1.0f / float(in.rh));
    Put(b, 24, in.pre_exposure);
    return b;
}

std::array<std::uint8_t, kRcasRange> RcasBlock(const BlockInput& in) {
    // Sharpness is held to 0..1 and turned into 2 to 0 halvings: 0 gives e = 0.25, 0.5 gives 0.5
    // and 1 gives 1.0.
    const float a = in.sharpness < 0.0f   ? 2.0f
                    : in.sharpness > 1.0f ? 0.0f
                                          : 2.0f - 2.0f * in.sharpness;
    const float e = std::exp2(-a);
    const std::uint32_t half = HalfFromFloat(e);
    std::array<std::uint8_t, kRcasRange> b{};
    Put(b, 0, e);
    Put(b, 4, half | (half << 16));
    Put(b, 16, in.pre_exposure);
    return b;
}

} // namespace Fsr411
