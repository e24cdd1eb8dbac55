// Built under AddressSanitizer: 20,000 random requests (address, size,
// format, levels, layers, samples, view range) and S#s through FindImage,
// ClampViewRange and GetSampler; mutated T#s and colour registers through
// FindImage and UpdateImage. Requests a guest cannot make are refused
// first, as every caller does; every answer names a live registered image
// and a view range inside it.
#include <cstring>
#include <random>

#include "shader_recompiler/info.h"
#include "tests/video_core/texture_cache/texture_cache_fixture.h"

namespace VideoCore::Testing {
namespace {

constexpr int Requests = 20'000;
// The cache is rebuilt after this many requests, which bounds the images
// alive at once.
constexpr int PerCache = 2'500;

constexpr std::array<std::pair<vk::Format, u32>, 10> Formats{{
    {vk::Format::eR8Unorm, 0},
    {vk::Format::eR8G8B8A8Unorm, 0},
    {vk::Format::eR8G8B8A8Srgb, 0},
    {vk::Format::eB8G8R8A8Unorm, 0},
    {vk::Format::eR16G16B16A16Sfloat, 0},
    {vk::Format::eR32Sfloat, 0},
    {vk::Format::eR32G32B32A32Uint, 0},
    {vk::Format::eBc1RgbaUnormBlock, ImageInfo::BlockCompressed},
    {vk::Format::eBc3UnormBlock, ImageInfo::BlockCompressed},
    {vk::Format::eD32Sfloat, ImageInfo::IsDepthProperty},
}};

TEST_F(TextureCacheTest, RandomRequestsStayInsideGuestMemoryAndTables) {
    std::mt19937_64 rng{0x7E47C0DE};
    const auto below = [&](u64 n) { return n == 0 ? 0 : rng() % n; };
    int refused = 0;
    int found = 0;
    for (int i = 0; i < Requests; ++i) {
        if (i % PerCache == PerCache - 1) {
            Settle();
            MakeCache();
        }
        const auto& [format, properties] = Formats[below(Formats.size())];
        const u32 width = 1 + static_cast<u32>(below(64));
        const u32 height = 1 + static_cast<u32>(below(64));
        // Now and then a level or layer count of 0, as a broken descriptor has.
        const auto count = [&] { return static_cast<u16>(below(16) == 0 ? 0 : 1 + below(8)); };
        Desc desc = MakeDesc(0, format, width, height, count(), count(), properties);
        // Mostly 256-byte-aligned addresses in a few pages, so images meet.
        u64 address = 0x10'0000'0000ull + (below(64) << 12) + (below(4) << 8);
        switch (below(16)) {
        case 0:
            address = 0;
            break;
        case 1:
            address = rng() & ((u64{1} << 41) - 1);
            break;
        case 2:
            address |= below(256);
            break;
        default:
            break;
        }
        desc.info.guest_address = address;
        desc.info.guest_size = static_cast<u32>(below(16) == 0 ? rng() : below(1u << 20));
        desc.info.samples = below(4) == 0 ? 1u << below(5) : 1;
        desc.binding = static_cast<Binding>(below(5));
        desc.allow_partial_view = static_cast<u32>(below(2));
        desc.view_info.range = {{static_cast<u16>(below(12)), static_cast<u16>(below(12))},
                                {static_cast<u16>(below(12)), static_cast<u16>(below(12))}};
        if (IsRefusedRequest(desc.info)) {
            ++refused;
        } else {
            const ImageId id = cache->FindImage(desc, below(2) == 0);
            ASSERT_TRUE(cache->IsImageLive(id));
            const Image& image = At(id);
            ASSERT_TRUE(image.flags & ImageFlagBits::Registered);
            const SubresourceRange& range = desc.view_info.range;
            ASSERT_LE(range.base.level + range.extent.levels, std::max<u32>(image.info.levels, 1));
            ASSERT_LE(range.base.layer + range.extent.layers, std::max<u32>(image.info.layers, 1));
            ASSERT_GE(range.extent.levels, 1);
            ++found;
        }

        std::array<u64, 2> words{rng(), rng()};
        AmdGpu::Sampler sharp;
        std::memcpy(&sharp, words.data(), sizeof(sharp));
        const AmdGpu::BorderColorBuffer table{static_cast<u32>(rng())};
        ASSERT_TRUE(cache->GetSampler(sharp, table, below(2) == 0,
                                      static_cast<float>(below(33)) / 4.0f - 4.0f));
        if (i % 64 == 0) {
            cache->RunGarbageCollector();
        }
    }
    EXPECT_GT(refused, Requests / 8);
    EXPECT_GT(found, Requests / 2);
}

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

// Uploads read the guest range (unmapped here: zeros) into staging and
// detile it; larger images only go through the lookup, for time.
constexpr u32 UploadedSizeLimit = 8u << 20;

TEST_F(TextureCacheTest, MutatedDescriptionsLookUpAndUpload) {
    std::mt19937_64 rng{0x5EED65};
    u32 uploaded = 0;
    for (u32 round = 0; round < 3000; ++round) {
        if (round % 500 == 499) {
            Settle();
            MakeCache();
        }
        Desc desc{};
        if (round % 2 == 0) {
            AmdGpu::Image sharp = Mutated<AmdGpu::Image>(rng);
            // Mostly small extents, so that many descriptions are uploaded.
            if (rng() % 4 != 0) {
                sharp.width &= 255;
                sharp.height &= 255;
                sharp.pitch &= 255;
                sharp.depth &= 7;
                sharp.last_array &= 7;
            }
            desc.info = ImageInfo(sharp, Shader::ImageResource{});
        } else {
            const auto buffer = Mutated<AmdGpu::ColorBuffer>(rng);
            desc.info = ImageInfo(buffer, static_cast<u32>(rng()));
            desc.binding = Binding::RenderTarget;
        }
        // Mostly into a few guest pages, so that images meet.
        if (rng() % 8 != 0) {
            desc.info.guest_address = 0x10'0000'0000ull + ((rng() % 1024) << 8);
        }
        desc.view_info.format = desc.info.pixel_format;
        desc.view_info.type = desc.info.type;
        // Formats the device cannot make images of are the image objects'
        // concern, not the lookups'.
        constexpr auto Needed = vk::FormatFeatureFlagBits2::eSampledImage |
                                vk::FormatFeatureFlagBits2::eTransferDst |
                                vk::FormatFeatureFlagBits2::eTransferSrc;
        if (IsRefusedRequest(desc.info) ||
            !Shared().IsFormatSupported(desc.info.pixel_format, Needed)) {
            continue;
        }
        const ImageId id = cache->FindImage(desc);
        ASSERT_TRUE(cache->IsImageLive(id));
        if (At(id).info.guest_size <= UploadedSizeLimit) {
            cache->UpdateImage(id);
            ++uploaded;
        }
        if (round % 64 == 0) {
            cache->InvalidateMemory(0x10'0000'0000ull + ((rng() % 1024) << 8), rng() % 8192);
            Settle();
        }
    }
    EXPECT_GT(uploaded, 100u);
}

} // namespace
} // namespace VideoCore::Testing
