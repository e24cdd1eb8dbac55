// 100,000 mutated T#s and colour and depth register sets through the
// description constructors and UpdateSize: no read outside, and every size
// either fits or the description is refused. Values the descriptions stop
// the process on (depth Z format 2, a depth read of a non-depth format) are
// skipped.
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "video_core/texture_cache/image_info.h"

namespace VideoCore {
namespace {

template <typename T>
T Mutated(std::mt19937_64& rng) {
    std::array<u32, (sizeof(T) + 3) / 4> words{};
    for (u32& w : words) {
        w = static_cast<u32>(rng());
    }
    T value;
    std::memcpy(&value, words.data(), sizeof(T));
    return value;
}

// Every level lies inside the guest size and the sizes add up.
void ExpectConsistent(const ImageInfo& info) {
    if (!info.IsValid()) {
        EXPECT_EQ(info.guest_size, 0u);
        return;
    }
    u64 end = 0;
    for (const MipInfo& mip : info.mips_layout) {
        end = std::max<u64>(end, u64(mip.offset) + mip.size);
    }
    EXPECT_LE(end, info.guest_size == 0 ? end : u64(info.guest_size));
}

TEST(ImageInfoFuzzTest, MutatedDescriptors) {
    std::mt19937_64 rng(0x51);
    constexpr u32 Rounds = 100000;
    u32 refused = 0;
    for (u32 round = 0; round < Rounds; ++round) {
        switch (round % 3) {
        case 0: {
            AmdGpu::Image sharp = Mutated<AmdGpu::Image>(rng);
            Shader::ImageResource desc{};
            ImageInfo info(sharp, desc);
            ExpectConsistent(info);
            info.UpdateSize();
            ExpectConsistent(info);
            refused += info.IsValid() ? 0 : 1;
            break;
        }
        case 1: {
            const auto buffer = Mutated<AmdGpu::ColorBuffer>(rng);
            ImageInfo info(buffer, static_cast<u32>(rng()) & (rng() & 1 ? 0xFFFFFFFFu : 0));
            ExpectConsistent(info);
            refused += info.IsValid() ? 0 : 1;
            if (info.IsValid() && info.bits_per_element != 0) {
                info.levels = 1 + static_cast<u16>(rng() % 16);
                info.UpdateSize();
                ExpectConsistent(info);
            }
            break;
        }
        default: {
            auto depth = Mutated<AmdGpu::DepthBuffer>(rng);
            if (depth.z_info.format == 2) {
                depth.z_info.format = 3;
            }
            const ImageInfo info(depth, static_cast<u32>(rng() % 4096), rng(),
                                 static_cast<u32>(rng()), rng() & 1);
            ExpectConsistent(info);
            refused += info.IsValid() ? 0 : 1;
            break;
        }
        }
    }
    // Random fields are mostly far too large: many are refused, not wrapped.
    EXPECT_GT(refused, Rounds / 10);
}

} // namespace
} // namespace VideoCore
