// Images, views, backing switches, the blit passes and image release on
// lavapipe with the validation layer silent; pixels against values computed
// here.
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>

#include "shader_recompiler/info.h"
#include "tests/video_core/page_tracking_doubles.h"
#include "tests/video_core/texture_cache/image_objects_fixture.h"
#include "video_core/texture_cache/image_meta.h"

namespace VideoCore::Testing {
namespace {

using AmdGpu::ImageType;

// Size of the images in the pixel tests: 32 texels, or 128 components with four channels.
constexpr u32 W = 8;
constexpr u32 H = 4;

// Values rise in steps of 0.25, which floats hold exactly. Seed 1 runs from -2.75 to 29.0, so
// negative values and values above one are covered, and results can be compared for equality.
std::vector<float> Pattern(u32 seed) {
    std::vector<float> texels(W * H * 4);
    for (u32 i = 0; i < texels.size(); ++i) {
        texels[i] = static_cast<float>(seed + i) * 0.25f - 3.0f;
    }
    return texels;
}

// Reinterprets downloaded bytes by copying, which avoids alignment trouble. Trailing bytes that do
// not fill a whole T are dropped.
template <typename T>
std::vector<T> As(const std::vector<u8>& bytes) {
    std::vector<T> out(bytes.size() / sizeof(T));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

// An image without a format still becomes an object, but it gets no backing and must not use up a
// number from the global uid counter. Other tests here rely on this for cheap images.
TEST_F(ImageObjectsTest, UndefinedFormatHasNoBackingAndNoUid) {
    const u64 before = Image::global_image_uid.load();
    Image& image = Make(MakeInfo(vk::Format::eUndefined, 4, 4));
    EXPECT_EQ(image.backing, nullptr);
    EXPECT_EQ(image.uid, 0u);
    EXPECT_EQ(Image::global_image_uid.load(), before);
    EXPECT_EQ(image.flags, 7u);
    EXPECT_EQ(image.last_use_tick, ~u64{0});
}

// State is kept once for the whole image until a transition covers just part of it. Then it is
// split into one entry per level and layer, and a later transition of the whole image joins it
// again.
TEST_F(ImageObjectsTest, PartialTransitionSplitsStateAndWholeOneJoinsIt) {
    Image& image = Make(MakeInfo(vk::Format::eR8G8B8A8Unorm, 16, 16, 1, 3, 2));
    ASSERT_NE(image.backing, nullptr);
    EXPECT_NE(image.uid, 0u);
    Image::Barriers barriers;
    // The range starts at level 1, layer 0 and covers one level and two layers. That gives two
    // barriers, one per layer, while the split state has 3 levels times 2 layers, or 6 entries.
    image.GetBarriers(barriers, vk::ImageLayout::eTransferDstOptimal, Access::eTransferWrite,
                      Stage::eCopy, SubresourceRange{{1, 0}, {1, 2}});
    ASSERT_EQ(barriers.size(), 2u);
    EXPECT_EQ(image.backing->subresource_states.size(), 6u);
    EXPECT_EQ(barriers[0].subresourceRange.baseMipLevel, 1u);
    EXPECT_EQ(barriers[0].subresourceRange.baseArrayLayer, 0u);
    EXPECT_EQ(barriers[1].subresourceRange.baseArrayLayer, 1u);
    barriers.clear();
    // Without a range the transition covers the whole image. Two entries come from the transfer
    // layout and four from the initial one, and each needs its own barrier.
    image.GetBarriers(barriers, vk::ImageLayout::eShaderReadOnlyOptimal, Access::eShaderRead,
                      Stage::eFragmentShader);
    EXPECT_EQ(barriers.size(), 6u); // every subresource changed layout
    EXPECT_TRUE(image.backing->subresource_states.empty());
    EXPECT_EQ(image.backing->state.layout, vk::ImageLayout::eShaderReadOnlyOptimal);
    // Recorded for real: the barriers must satisfy the validation layer.
    Image& recorded = Make(MakeInfo(vk::Format::eR8G8B8A8Unorm, 16, 16, 1, 3, 2));
    runtime->Transit(&recorded, vk::ImageLayout::eShaderReadOnlyOptimal, Stage::eFragmentShader,
                     Access::eShaderRead);
    runtime->FlushBarriers();
    // Moves just level 2, layer 1 to the general layout, so the next whole transition has to start
    // from two different old layouts.
    runtime->Transit(&recorded, vk::ImageLayout::eGeneral, Stage::eComputeShader,
                     Access::eShaderWrite, SubresourceRange{{2, 1}, {1, 1}});
    runtime->FlushBarriers();
    runtime->Transit(&recorded, vk::ImageLayout::eShaderReadOnlyOptimal, Stage::eFragmentShader,
                     Access::eShaderRead);
    runtime->FlushBarriers();
    EXPECT_TRUE(recorded.backing->subresource_states.empty());
}

// Transit tells through its result whether it added a barrier. Repeating the same layout with read
// access has nothing to wait for, so the second call must return false.
TEST_F(ImageObjectsTest, RepeatedReadOnlyTransitionAppendsNothing) {
    Image& image = Make(MakeInfo(vk::Format::eR8G8B8A8Unorm, 4, 4));
    EXPECT_TRUE(runtime->Transit(&image, vk::ImageLayout::eShaderReadOnlyOptimal,
                                 Stage::eFragmentShader, Access::eShaderRead));
    EXPECT_FALSE(runtime->Transit(&image, vk::ImageLayout::eShaderReadOnlyOptimal,
                                  Stage::eFragmentShader, Access::eShaderRead));
    runtime->FlushBarriers();
    EXPECT_EQ(runtime->GetBackingLayout(&image), vk::ImageLayout::eShaderReadOnlyOptimal);
}

// Views are remembered per backing. Looking up an equal description must return the same object,
// and the position of the last hit is kept.
TEST_F(ImageObjectsTest, FindViewRemembersAndStoresViews) {
    Image& image = Make(MakeInfo(vk::Format::eR8G8B8A8Unorm, 16, 16, 1, 4, 1));
    std::array<ImageViewInfo, 5> infos{};
    for (u16 i = 0; i < infos.size(); ++i) {
        infos[i].range.base.level = static_cast<u16>(i % 4);
        // Entries 0 to 3 name levels 0 to 3 with a zero minimum; entry 4 is level 0 again with a
        // minimum of 1. Entries 0 and 4 thus differ in min_lod alone, and must still get separate
        // views.
        infos[i].min_lod = i / 4;
    }
    std::array<ImageView*, 5> made{};
    for (u32 i = 0; i < infos.size(); ++i) {
        // These addresses are compared after all five views exist, so adding a view must not move
        // the earlier ones.
        made[i] = &image.FindView(infos[i]);
    }
    EXPECT_EQ(image.backing->image_view_ids.size(), 5u);
    EXPECT_EQ(image.backing->last_view, 0u); // new views leave it alone
    // A hit on the fourth view moves last_view to 3, and the repeated lookup then starts from a
    // remembered view. Neither lookup may add an entry.
    EXPECT_EQ(&image.FindView(infos[3]), made[3]);
    EXPECT_EQ(image.backing->last_view, 3u);
    EXPECT_EQ(&image.FindView(infos[3]), made[3]);
    EXPECT_EQ(image.backing->image_view_ids.size(), 5u);
    EXPECT_NE(made[0], made[4]);
}

// One view request against one image, with the format, aspect, type and storage usage that the
// finished view must report.
struct RepairCase {
    const char* name;
    vk::Format image_format;
    u32 properties;
    ImageType view_type;
    vk::Format view_format;
    bool written;
    vk::Format expect_format;
    vk::ImageAspectFlags expect_aspect;
    vk::ImageViewType expect_type;
    bool expect_storage;
};

// A requested view may not fit its image. FindView then adjusts the request, and the test reads
// the outcome from the finished view.
TEST_F(ImageObjectsTest, ViewRepairs) {
    using Aspect = vk::ImageAspectFlagBits;
    const u32 depth_stencil = ImageInfo::IsDepthProperty | ImageInfo::HasStencil;
    // Color formats on a depth-stencil image keep the image's own format and select an aspect: R32
    // float picks depth, R8 uint picks stencil. An sRGB request keeps its format for reading but
    // falls back to Unorm when written, and a 3D request on a 2D image becomes a 2D view.
    const std::array<RepairCase, 5> cases{{
        {"depth read as R32F", vk::Format::eD32SfloatS8Uint, depth_stencil, ImageType::Color2D,
         vk::Format::eR32Sfloat, false, vk::Format::eD32SfloatS8Uint, Aspect::eDepth,
         vk::ImageViewType::e2D, false},
        {"stencil read as R8", vk::Format::eD32SfloatS8Uint, depth_stencil, ImageType::Color2D,
         vk::Format::eR8Uint, false, vk::Format::eD32SfloatS8Uint, Aspect::eStencil,
         vk::ImageViewType::e2D, false},
        {"written sRGB", vk::Format::eR8G8B8A8Unorm, 0, ImageType::Color2D,
         vk::Format::eR8G8B8A8Srgb, true, vk::Format::eR8G8B8A8Unorm, Aspect::eColor,
         vk::ImageViewType::e2D, true},
        {"read sRGB", vk::Format::eR8G8B8A8Unorm, 0, ImageType::Color2D, vk::Format::eR8G8B8A8Srgb,
         false, vk::Format::eR8G8B8A8Srgb, Aspect::eColor, vk::ImageViewType::e2D, false},
        {"3D view of a 2D image", vk::Format::eR8G8B8A8Unorm, 0, ImageType::Color3D,
         vk::Format::eR8G8B8A8Unorm, false, vk::Format::eR8G8B8A8Unorm, Aspect::eColor,
         vk::ImageViewType::e2D, false},
    }};
    for (const RepairCase& c : cases) {
        SCOPED_TRACE(c.name);
        Image& image = Make(MakeInfo(c.image_format, 8, 8, 1, 1, 1, c.properties));
        ImageViewInfo info{};
        info.type = c.view_type;
        info.format = c.view_format;
        // The write flag decides whether the view gets storage usage, so the written sRGB case is
        // the one that expects it.
        info.is_written = c.written;
        const ImageView& view = image.FindView(info);
        EXPECT_EQ(view.view_format, c.expect_format);
        EXPECT_EQ(view.aspect, c.expect_aspect);
        EXPECT_EQ(view.view_type, c.expect_type);
        EXPECT_EQ(bool(view.usage & vk::ImageUsageFlagBits::eStorage), c.expect_storage);
    }
}

// Builds an image descriptor whose address, size and format are fixed, so the cases vary just the
// type, the depth and the range of array slices. Both ends of that range are inclusive.
AmdGpu::Image Sharp(ImageType type, u32 depth, u32 base_array, u32 last_array) {
    AmdGpu::Image sharp{};
    sharp.base_address = 0x1000;
    sharp.data_format = static_cast<u64>(AmdGpu::DataFormat::Format8_8_8_8);
    sharp.num_format = static_cast<u64>(AmdGpu::NumberFormat::Unorm);
    sharp.width = 63;
    sharp.height = 63;
    sharp.type = static_cast<u64>(type);
    sharp.depth = depth;
    sharp.base_array = base_array;
    sharp.last_array = last_array;
    sharp.dst_sel_x = 4;
    sharp.dst_sel_y = 5;
    sharp.dst_sel_z = 6;
    sharp.dst_sel_w = 7;
    return sharp;
}

struct SharpCase {
    const char* name;
    AmdGpu::Image sharp;
    bool is_array;
    ImageType type;
    u16 base_layer;
    u16 layers;
};

// View descriptions are derived from guest descriptors without a device, so this is a plain test
// without the fixture.
TEST(ImageViewInfoTest, FromTsharps) {
    // This is a global setting. It is set here so that the multisampled case does not depend on
    // what ran before.
    AmdGpu::no_msaa = false;
    // The layer count is last minus base plus one: slices 2 to 5 give 4 layers from layer 2. When
    // the shader does not use the resource as an array, the same descriptor shrinks to one layer,
    // still starting at 2. The depth field of 7 must not influence either result.
    const std::array<SharpCase, 4> cases{{
        {"2D array read without array use", Sharp(ImageType::Color2DArray, 7, 2, 5), false,
         ImageType::Color2D, 2, 1},
        {"cube read as array", Sharp(ImageType::Cube, 0, 0, 5), true, ImageType::Cube, 0, 6},
        {"2D array read as array", Sharp(ImageType::Color2DArray, 7, 2, 5), true,
         ImageType::Color2DArray, 2, 4},
        // A multisampled array read as an array gets a 2D-array view.
        {"multisampled array read as array", Sharp(ImageType::Color2DMsaaArray, 3, 0, 3), true,
         ImageType::Color2DArray, 0, 4},
    }};
    for (const SharpCase& c : cases) {
        SCOPED_TRACE(c.name);
        Shader::ImageResource desc{};
        desc.is_array = c.is_array;
        const ImageViewInfo info{c.sharp, desc};
        EXPECT_EQ(info.type, c.type);
        EXPECT_EQ(info.range.base.layer, c.base_layer);
        EXPECT_EQ(info.range.extent.layers, c.layers);
        // Each derived type must also be one that the conversion to a Vulkan view type accepts.
        EXPECT_NO_FATAL_FAILURE((void)ConvertImageViewType(info.type));
    }
    // Cubes are viewed as 2D arrays, which matches the six layers expected for the cube case
    // above.
    EXPECT_EQ(ConvertImageViewType(ImageType::Cube), vk::ImageViewType::e2DArray);

    AmdGpu::Image srgb = Sharp(ImageType::Color2D, 0, 0, 0);
    srgb.num_format = static_cast<u64>(AmdGpu::NumberFormat::Srgb);
    // The raw value is passed through unchanged here; the clamping test shows it turned into
    // levels when the view is made.
    srgb.min_lod = 0x180;
    Shader::ImageResource written{};
    written.is_written = 1;
    // A shader that writes gets the Unorm format in place of sRGB, while a reading one keeps sRGB.
    // The choice is already made in the description, before any image is involved.
    EXPECT_EQ(ImageViewInfo(srgb, written).format, vk::Format::eR8G8B8A8Unorm);
    EXPECT_EQ(ImageViewInfo(srgb, Shader::ImageResource{}).format, vk::Format::eR8G8B8A8Srgb);
    EXPECT_EQ(ImageViewInfo(srgb, Shader::ImageResource{}).min_lod, 0x180u);

    AmdGpu::ColorBuffer target{};
    target.view.slice_start = 2;
    target.view.slice_max = 5;
    // Color targets use inclusive slices as well: 2 to 5 is 4 layers. More than one layer makes
    // the view a 2D array.
    const ImageViewInfo color{target};
    EXPECT_EQ(color.type, ImageType::Color2DArray);
    EXPECT_EQ(color.range.base.layer, 2);
    EXPECT_EQ(color.range.extent.layers, 4);

    AmdGpu::DepthBuffer depth{};
    depth.z_info.format = static_cast<u32>(AmdGpu::DepthBuffer::ZFormat::Z32Float);
    depth.stencil_info.format = static_cast<u32>(AmdGpu::DepthBuffer::StencilFormat::Stencil8);
    AmdGpu::DepthView depth_view{};
    depth_view.slice_start = 1;
    depth_view.slice_max = 1;
    AmdGpu::DepthControl control{};
    control.depth_write_enable = 1;
    // Separate depth and stencil formats combine into one Vulkan format. Slices 1 to 1 are a
    // single layer, so the type stays plain 2D, and the depth write enable becomes the written
    // flag.
    const ImageViewInfo target_depth{depth, depth_view, control};
    EXPECT_EQ(target_depth.format, vk::Format::eD32SfloatS8Uint);
    EXPECT_EQ(target_depth.type, ImageType::Color2D);
    EXPECT_EQ(target_depth.range.base.layer, 1);
    EXPECT_EQ(target_depth.range.extent.layers, 1);
    EXPECT_EQ(target_depth.is_written, 1);
}

// The raw minimum has 8 fraction bits, so 0x180 is 384 / 256 = 1.5.
TEST_F(ImageObjectsTest, MinLodIsClampedToTheLastLevel) {
    if (!Shared().Caps().image_view_min_lod) {
        GTEST_SKIP() << "no VK_EXT_image_view_min_lod";
    }
    Image& image = Make(MakeInfo(vk::Format::eR8G8B8A8Unorm, 16, 16, 1, 4, 1));
    ImageViewInfo info{};
    info.range.extent.levels = 4;
    info.min_lod = 0x180;
    EXPECT_FLOAT_EQ(image.FindView(info).min_lod, 1.5f);
    // 0xFFF would be just under 16, far beyond an image of 4 levels, so the view must get 3.0, the
    // index of its last level.
    info.min_lod = 0xFFF;
    EXPECT_FLOAT_EQ(image.FindView(info).min_lod, 3.0f);
}

// An image that cannot be created must not stop the program. It gets a 1x1 backing and a logged
// message, and stays usable for views and transitions.
TEST_F(ImageObjectsTest, ImpossibleImagesFallBackToOneTexel) {
    const auto& limits = Shared().GetLimits();
    struct Case {
        const char* name;
        ImageInfo info;
    };
    // Far larger than any heap lavapipe reports.
    ImageInfo huge = MakeInfo(vk::Format::eR32G32B32A32Sfloat, 16384, 16384, 1, 1,
                              static_cast<u16>(std::min<u32>(limits.maxImageArrayLayers, 2048)));
    // A zero dimension is not allowed in Vulkan, so this has to be caught before an image is
    // created.
    ImageInfo empty = MakeInfo(vk::Format::eR8G8B8A8Unorm, 0, 16);
    // A 4x4 image has at most three levels (4, 2 and 1), so nine is impossible.
    ImageInfo too_many_levels = MakeInfo(vk::Format::eR8G8B8A8Unorm, 4, 4, 1, 9);
    ImageInfo too_wide = MakeInfo(vk::Format::eR8G8B8A8Unorm, limits.maxImageDimension2D + 1, 1);
    // Just past the heap: 64 MiB layers, one more than the heap holds.
    const u64 heap = Shared().GetMemoryProperties().memoryHeaps[0].size;
    // 2048 x 2048 texels of 16 bytes are 64 MiB per layer. An 8 GiB heap holds 128 such layers, so
    // 129 would be asked for, unless the device's layer limit is lower.
    const u32 past_heap_layers =
        std::min<u32>(static_cast<u32>(heap / (64ull << 20)) + 1, limits.maxImageArrayLayers);
    ImageInfo past_heap = MakeInfo(vk::Format::eR32G32B32A32Sfloat, 2048, 2048, 1, 1,
                                   static_cast<u16>(past_heap_layers));
    const std::array<Case, 5> cases{{{"past the heap", past_heap},
                                     {"huge", huge},
                                     {"zero width", empty},
                                     {"levels past the size", too_many_levels},
                                     {"past the width limit", too_wide}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The message is part of what is checked, so stderr is captured around the creation alone.
        // The captured text is attached to the expectation in case it fails.
        testing::internal::CaptureStderr();
        Image& image = Make(c.info);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("falling back to 1x1 dummy"), std::string::npos) << log;
        ASSERT_NE(image.backing, nullptr);
        EXPECT_TRUE(image.backing->image.IsFallback());
        EXPECT_EQ(image.backing->image.CreateInfo().extent, (vk::Extent3D{1, 1, 1}));
        // Usable: a view and a transition of the stand-in.
        ImageViewInfo view{};
        // Takes the format from the backing itself, so the view request matches the image that
        // really exists.
        view.format = image.backing->image.CreateInfo().format;
        EXPECT_TRUE(image.FindView(view).image_view);
        runtime->Transit(&image, vk::ImageLayout::eShaderReadOnlyOptimal, Stage::eFragmentShader,
                         Access::eShaderRead);
        runtime->FlushBarriers();
    }
    scheduler->Finish();
}

// Carries contents from the single-sample backing to a 4-sample one and back, checking pixels,
// layouts and the memory count at each stop.
TEST_F(ImageObjectsTest, Rgba32fCarriedOneToFourToOne) {
    Image& image = Make(MakeInfo(vk::Format::eR32G32B32A32Sfloat, W, H));
    std::atomic<u64> counter{0};
    // Attached after the image was made, so it sees just the memory of backings added later.
    image.memory_counter = &counter;
    const std::vector<float> texels = Pattern(1);
    Upload(image, texels.data(), texels.size() * 4);

    // The last argument asks for the contents to be carried over. The old backing is kept, which
    // is why there are two afterwards.
    runtime->SetBackingSamples(&image, 4, true);
    ASSERT_EQ(image.backing_images.size(), 2u);
    EXPECT_EQ(image.backing->image.CreateInfo().samples, vk::SampleCountFlagBits::e4);
    // The carry draws into the new backing, so it is left in the layout of a color attachment.
    EXPECT_EQ(runtime->GetBackingLayout(&image), vk::ImageLayout::eColorAttachmentOptimal);
    // The count moves in multiples of 1024, so it can exceed the backing's real size but must not
    // fall below it.
    EXPECT_GE(counter.load(), image.backing->image.MemorySize());
    EXPECT_EQ(counter.load() % 1024, 0u);

    // Every sample got the texel: their average is the texel exactly.
    Image& resolved = Make(MakeInfo(vk::Format::eR32G32B32A32Sfloat, W, H));
    runtime->Transit(&image, vk::ImageLayout::eTransferSrcOptimal, Stage::eResolve,
                     Access::eTransferRead);
    runtime->Transit(&resolved, vk::ImageLayout::eTransferDstOptimal, Stage::eResolve,
                     Access::eTransferWrite);
    runtime->FlushBarriers();
    const vk::ImageResolve region{{vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                  {},
                                  {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                  {},
                                  {W, H, 1}};
    // A float resolve averages the samples of a pixel. Four equal multiples of 0.25 average
    // without rounding, so any sample that missed its texel would show up as a difference.
    scheduler->Record(
        [src = image.Handle(), dst = resolved.Handle(), region](vk::CommandBuffer cmd) {
            cmd.resolveImage(src, vk::ImageLayout::eTransferSrcOptimal, dst,
                             vk::ImageLayout::eTransferDstOptimal, region);
        });
    EXPECT_EQ(As<float>(Download(resolved, texels.size() * 4)), texels);

    const u64 counted = counter.load();
    // Returning to one sample finds the first backing again. No third backing appears and the
    // memory count stays put, but the contents are still drawn across.
    runtime->SetBackingSamples(&image, 1, true);
    EXPECT_EQ(image.backing_images.size(), 2u);
    EXPECT_EQ(&*image.backing, &image.backing_images.front());
    EXPECT_EQ(counter.load(), counted);
    EXPECT_EQ(runtime->GetBackingLayout(&image), vk::ImageLayout::eColorAttachmentOptimal);
    EXPECT_EQ(As<float>(Download(image, texels.size() * 4)), texels);
}

// The 1x1 stand-in carries its one texel, not the description's extent.
TEST_F(ImageObjectsTest, FallbackImageCarriesItsOwnExtent) {
    // The fallback message is expected here, so it is captured and dropped to keep it out of the
    // test output.
    testing::internal::CaptureStderr();
    Image& image = Make(MakeInfo(vk::Format::eR32G32B32A32Sfloat, 0, 4));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(image.backing->image.IsFallback());
    runtime->Transit(&image, vk::ImageLayout::eShaderReadOnlyOptimal, Stage::eFragmentShader,
                     Access::eShaderRead);
    runtime->FlushBarriers();
    // Both directions go through drawing passes, whose size has to come from the 1x1 backing; the
    // description's width is zero.
    runtime->SetBackingSamples(&image, 4, true);
    runtime->SetBackingSamples(&image, 1, true);
    scheduler->Finish();
    EXPECT_EQ(image.backing_images.size(), 2u);
}

// Integer texels must pass through integer shaders. Going through float would lose low bits of
// large values.
TEST_F(ImageObjectsTest, IntegerCopiesKeepTheirBits) {
    for (const vk::Format format : {vk::Format::eR32G32B32A32Uint, vk::Format::eR32G32B32A32Sint}) {
        SCOPED_TRACE(vk::to_string(format));
        Image& image = Make(MakeInfo(format, W, H));
        std::vector<u32> words(W * H * 4);
        for (u32 i = 0; i < words.size(); ++i) {
            // Spreads bits over the whole word and flips every third one. Word 0 is 0x7FFFFFFF,
            // the largest signed value, and word 1 is 0x1E3779B9; words with the top bit set occur
            // as well, which exercises the sign.
            words[i] = 0x80000000u ^ (i * 0x9E3779B9u) ^ (i % 3 == 0 ? 0xFFFFFFFFu : 0);
        }
        Upload(image, words.data(), words.size() * 4);
        runtime->SetBackingSamples(&image, 4, true);
        runtime->SetBackingSamples(&image, 1, true);
        EXPECT_EQ(As<u32>(Download(image, words.size() * 4)), words);
    }
    // Two formats times two directions. The helper belongs to the runtime made in SetUp, so
    // pipelines of other tests do not count.
    EXPECT_EQ(runtime->GetBlitHelper().CopyPipelines(), 4u);
}

// A backing remembers the sample count that was asked for apart from the count its Vulkan image
// has. Lookups go by the first, while the way contents are copied depends on the second.
TEST_F(ImageObjectsTest, EightSamplesMapToFourAndEqualCountsCopy) {
    Image& image = Make(MakeInfo(vk::Format::eR32G32B32A32Sfloat, W, H));
    // The mapping from 8 to 4 applies where the format lacks 8 samples, so devices that have them
    // cannot run this test.
    if (image.supported_samples & vk::SampleCountFlagBits::e8) {
        GTEST_SKIP() << "the device has 8 samples for this format";
    }
    const std::vector<float> texels = Pattern(5);
    Upload(image, texels.data(), texels.size() * 4);
    runtime->SetBackingSamples(&image, 8, true);
    // Asking for 8 leaves 8 in the backing's own field, while the image is created with 4.
    EXPECT_EQ(image.backing->samples, 8u);
    EXPECT_EQ(image.backing->image.CreateInfo().samples, vk::SampleCountFlagBits::e4);
    // The existing backing is filed under 8, so asking for 4 makes a third one. Both images really
    // have 4 samples, hence the transfer copy, which shows in the layout it leaves.
    runtime->SetBackingSamples(&image, 4, true); // another 4-sample backing: plain copy
    EXPECT_EQ(image.backing_images.size(), 3u);
    EXPECT_EQ(runtime->GetBackingLayout(&image), vk::ImageLayout::eTransferDstOptimal);
    runtime->SetBackingSamples(&image, 1, true);
    EXPECT_EQ(As<float>(Download(image, texels.size() * 4)), texels);
}

// Covers switches that leave the contents behind, and the view lookup that switches on its own.
TEST_F(ImageObjectsTest, SwitchesWithoutCarryAndFromViewLookups) {
    int calls = 0;
    // The hook counts its calls in the local variable passed as its argument.
    runtime->SetPreBarrierHook([](void* arg) { ++*static_cast<int*>(arg); }, &calls);
    Image& none = Make(MakeInfo(vk::Format::eUndefined, 4, 4));
    runtime->SetBackingSamples(&none, 4, true);
    // The hook runs even when the image has no backing to switch.
    EXPECT_EQ(calls, 1);
    Image& layered = Make(MakeInfo(vk::Format::eR8G8B8A8Unorm, 4, 4, 1, 1, 2));
    // Two layers are accepted because nothing is carried; the fatal misuse test asks for the same
    // switch with a carry and expects an assertion. The new backing has no contents, so its layout
    // is still undefined.
    runtime->SetBackingSamples(&layered, 4, false);
    EXPECT_EQ(layered.backing_images.size(), 2u);
    EXPECT_EQ(runtime->GetBackingLayout(&layered), vk::ImageLayout::eUndefined);
    // The hook must be removed before this test returns, because its argument points to a local
    // variable.
    runtime->SetPreBarrierHook(nullptr, nullptr);

    // A view lookup that ensures samples switches back to the image's own
    // count, carrying the contents; views belong to the backing.
    Image& single = Make(MakeInfo(vk::Format::eR8G8B8A8Unorm, 4, 4));
    const ImageView& own = single.FindView(ImageViewInfo{});
    runtime->SetBackingSamples(&single, 4, false);
    // The same description gives a different view now, since the lookup searches the current
    // 4-sample backing.
    EXPECT_NE(&single.FindView(ImageViewInfo{}), &own);
    // The second argument makes the lookup restore the image's own sample count first, and so it
    // finds the view made at the start.
    EXPECT_EQ(&single.FindView(ImageViewInfo{}, true), &own);
    EXPECT_EQ(&*single.backing, &single.backing_images.front());
    // The color attachment layout shows that the switch drew the contents across.
    EXPECT_EQ(runtime->GetBackingLayout(&single), vk::ImageLayout::eColorAttachmentOptimal);
    scheduler->Finish();
}

// A packed (r,g,b,a) texel into a 4-sample D32 image and back.
TEST_F(ImageObjectsTest, PackedTexelThroughMultisampledDepth) {
    Image& packed = Make(MakeInfo(vk::Format::eR32G32B32A32Sfloat, W, H));
    std::vector<float> texels(W * H * 4);
    for (u32 i = 0; i < texels.size(); ++i) {
        // The remainder lies between 0 and 100, so values lie between 0.0 and 1.0: component 1 is
        // 0.37 and component 3 is 0.10. As 101 is prime, the first 101 components all differ, so
        // swapped channels or texels would be noticed.
        texels[i] = static_cast<float>((i * 37) % 101) / 100.0f; // inside the depth range
    }
    Upload(packed, texels.data(), texels.size() * 4);
    Image& depth =
        Make(MakeInfo(vk::Format::eD32Sfloat, W, H, 4, 1, 1, ImageInfo::IsDepthProperty));
    // The depth image needs four real samples, one for each channel of a packed texel.
    ASSERT_EQ(depth.backing->image.CreateInfo().samples, vk::SampleCountFlagBits::e4);
    runtime->Transit(&packed, vk::ImageLayout::eShaderReadOnlyOptimal, Stage::eFragmentShader,
                     Access::eShaderRead);
    runtime->Transit(&depth, vk::ImageLayout::eDepthAttachmentOptimal,
                     Stage::eEarlyFragmentTests | Stage::eLateFragmentTests,
                     Access::eDepthStencilAttachmentWrite);
    runtime->FlushBarriers();
    auto& blit = runtime->GetBlitHelper();
    // Draws the packed color into the depth image, storing the channels of a texel as the depth
    // samples of the matching pixel.
    blit.ReinterpretColorAsMsDepth(W, H, 4, false, vk::Format::eR32G32B32A32Sfloat,
                                   vk::Format::eD32Sfloat, packed.Handle(), depth.Handle());

    Image& back = Make(MakeInfo(vk::Format::eR32G32B32A32Sfloat, W, H));
    runtime->Transit(&depth, vk::ImageLayout::eShaderReadOnlyOptimal, Stage::eFragmentShader,
                     Access::eShaderRead);
    runtime->Transit(&back, vk::ImageLayout::eColorAttachmentOptimal, Stage::eColorAttachmentOutput,
                     Access::eColorAttachmentWrite);
    runtime->FlushBarriers();
    // The opposite pass reads four depth samples and writes them as one color texel.
    blit.CopyBetweenMsImages(W, H, 1, vk::Format::eR32G32B32A32Sfloat, true, depth.Handle(),
                             back.Handle(), true);
    EXPECT_EQ(As<float>(Download(back, texels.size() * 4)), texels);
    EXPECT_EQ(blit.ColorToDepthPipelines(), 1u);

    // The same key again builds nothing; another sample count builds one more.
    runtime->Transit(&packed, vk::ImageLayout::eShaderReadOnlyOptimal, Stage::eFragmentShader,
                     Access::eShaderRead);
    // The round trip left both images in other layouts, so they are moved back before the pass is
    // recorded again.
    runtime->Transit(&depth, vk::ImageLayout::eDepthAttachmentOptimal,
                     Stage::eEarlyFragmentTests | Stage::eLateFragmentTests,
                     Access::eDepthStencilAttachmentWrite);
    runtime->FlushBarriers();
    blit.ReinterpretColorAsMsDepth(W, H, 4, false, vk::Format::eR32G32B32A32Sfloat,
                                   vk::Format::eD32Sfloat, packed.Handle(), depth.Handle());
    // Formats and sample count are as before, so the pipeline is found again and the total stays
    // at one.
    EXPECT_EQ(blit.ColorToDepthPipelines(), 1u);
    // The pass records its own dynamic state into the command buffer. Marking everything dirty
    // makes later draws set theirs again and not inherit what the pass left.
    EXPECT_EQ(scheduler->GetDynamicState().dirty, Vulkan::DynamicState::AllDirty);
    scheduler->Finish();
}

// Debug names as set through the dispatcher, recorded on the way.
PFN_vkSetDebugUtilsObjectNameEXT original_namer = nullptr;
// Pairs of handle and name in the order they were set, filled by the recording function below.
std::vector<std::pair<u64, std::string>> names_seen;
// Notes the name and then forwards the call, so the object is still named. The original function
// pointer must be stored before this one is installed.
VKAPI_ATTR VkResult VKAPI_CALL RecordName(VkDevice device,
                                          const VkDebugUtilsObjectNameInfoEXT* info) {
    names_seen.emplace_back(info->objectHandle, info->pObjectName);
    return original_namer(device, info);
}

// Searches from the newest entry, so a handle that was named more than once gives its latest name.
// A handle without a name gives an empty string.
std::string NameOf(u64 handle) {
    for (auto it = names_seen.rbegin(); it != names_seen.rend(); ++it) {
        if (it->first == handle) {
            return it->second;
        }
    }
    return {};
}

TEST_F(ImageObjectsTest, NamesSayWhatWasMade) {
    auto& dispatcher = VULKAN_HPP_DEFAULT_DISPATCHER;
    ASSERT_NE(dispatcher.vkSetDebugUtilsObjectNameEXT, nullptr);
    original_namer = dispatcher.vkSetDebugUtilsObjectNameEXT;
    // The dispatcher is global, so the original pointer has to be put back at the end. Between the
    // two assignments use EXPECT and not ASSERT, since a fatal failure would return early and
    // leave the recorder installed.
    dispatcher.vkSetDebugUtilsObjectNameEXT = &RecordName;
    names_seen.clear();

    const u32 depth_stencil = ImageInfo::IsDepthProperty | ImageInfo::HasStencil;
    Image& depth = Make(MakeInfo(vk::Format::eD32SfloatS8Uint, 8, 8, 1, 1, 1, depth_stencil));
    ImageViewInfo read_depth{};
    // An R32 float view of a depth-stencil image selects the depth aspect, which is where the
    // ending of the view's name comes from.
    read_depth.format = vk::Format::eR32Sfloat;
    const ImageView& view = depth.FindView(read_depth);
    const std::string view_name =
        NameOf(reinterpret_cast<u64>(static_cast<VkImageView>(*view.image_view)));
    // The address is the fixed one from MakeInfo, and the size is 8 * 8 * 16 = 1024, or 0x400.
    EXPECT_TRUE(view_name.starts_with("ImageView 8x8x1 0x100000:0x400 0:0 0:0")) << view_name;
    EXPECT_TRUE(view_name.ends_with("(Depth)")) << view_name;

    Image& color = Make(MakeInfo(vk::Format::eR8G8B8A8Unorm, 8, 8));
    const std::string first = NameOf(reinterpret_cast<u64>(static_cast<VkImage>(color.Handle())));
    EXPECT_NE(first.find(" f0 Image 8x8x1 "), std::string::npos) << first;
    EXPECT_TRUE(first.ends_with("L:1 M:1 S:1")) << first;
    runtime->SetBackingSamples(&color, 8, false);
    // Handle() follows the current backing, so this reads the name of the new multisampled image.
    // The 8 in it is the count asked for, even on a device that has to use fewer.
    const std::string backing = NameOf(reinterpret_cast<u64>(static_cast<VkImage>(color.Handle())));
    EXPECT_TRUE(backing.starts_with("Image 8x8x1 ")) << backing;
    EXPECT_TRUE(backing.ends_with("S:8 (backing)")) << backing;
    runtime->SetBackingSamples(&color, 1, false);
    // Counted after the step back to one sample, so that the following switch alone is measured.
    const std::size_t count = names_seen.size();
    runtime->SetBackingSamples(&color, 8, false); // found again: nothing made or named
    EXPECT_EQ(names_seen.size(), count);
    EXPECT_EQ(color.backing_images.size(), 2u);

    dispatcher.vkSetDebugUtilsObjectNameEXT = original_namer;
}

// The first component of the format chooses between the float, unsigned and signed shaders, and
// the multisample flag chooses the direction. Choosing wrongly would pair an integer image with a
// float shader.
TEST(BlitHelperKeys, CopyShaderByFirstComponent) {
    using Key = BlitHelper::MsPipelineKey;
    struct Case {
        vk::Format format;
        bool msaa;
        bool depth;
        u32 module;
    };
    // Unsigned gives 6 or 7, signed gives 8 or 9, and the rest gives 4 or 3, the second number
    // being the multisampled one. D24 with S8 counts as float because depth comes first, and an
    // undefined format does too. The depth flag overrides the format, so the last row gives 5
    // despite its unsigned format.
    const std::array<Case, 9> cases{{
        {vk::Format::eR8G8B8A8Uint, false, false, 6},
        {vk::Format::eR8G8B8A8Uint, true, false, 7},
        {vk::Format::eA2B10G10R10SintPack32, false, false, 8},
        {vk::Format::eR32Sint, true, false, 9},
        {vk::Format::eD24UnormS8Uint, false, false, 4},
        {vk::Format::eUndefined, true, false, 3},
        {vk::Format::eB10G11R11UfloatPack32, false, false, 4},
        {vk::Format::eS8Uint, false, false, 6},
        {vk::Format::eR8G8B8A8Uint, true, true, 5},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(vk::to_string(c.format));
        EXPECT_EQ(BlitHelper::CopyShaderIndex(Key{4, c.format, c.msaa, c.depth}), c.module);
    }
}

// Metadata refers to its image by slot and uid. A lookup must give nothing once the image is
// unregistered, erased or replaced.
TEST_F(ImageObjectsTest, MetadataOnlyForLiveRegisteredImages) {
    Common::SlotVector<Image> slots{1};
    // With no format the image makes no backing, which is enough here because just the slot, uid
    // and flags matter.
    const ImageInfo none = MakeInfo(vk::Format::eUndefined, 4, 4);
    const Common::SlotId id = slots.Insert(Shared(), *runtime, *views, none);
    // Such an image keeps uid 0, so the test assigns one that the metadata entry can match.
    slots[id].uid = 41;
    slots[id].flags |= ImageFlagBits::Registered;
    MetaDataMap map;
    map[0x5000] = MetaDataInfo{MetaType::HTile, id, 41, 4, 0xF, true, false};
    ASSERT_TRUE(GetMetaInfo(map, slots, 0x5000).has_value());
    EXPECT_EQ(GetMetaInfo(map, slots, 0x5000)->type, MetaType::HTile);
    EXPECT_FALSE(GetMetaInfo(map, slots, 0x6000).has_value());
    // The uid still matches at this point, so the missing flag alone has to hide the entry.
    slots[id].flags &= ~ImageFlagBits::Registered;
    EXPECT_FALSE(GetMetaInfo(map, slots, 0x5000).has_value());
    // Freed, and the slot reused by another image.
    slots.Erase(id);
    EXPECT_FALSE(GetMetaInfo(map, slots, 0x5000).has_value());
    const Common::SlotId again = slots.Insert(Shared(), *runtime, *views, none);
    // The new image must land in the same slot for the last check to mean anything. The slot then
    // matches and the image is registered, leaving uid 42 against the stored 41 as the sole
    // difference.
    ASSERT_EQ(again, id);
    slots[again].uid = 42;
    slots[again].flags |= ImageFlagBits::Registered;
    EXPECT_FALSE(GetMetaInfo(map, slots, 0x5000).has_value());
}

// An image holds one write watcher on each page it tracks. Dropping them must leave watchers
// placed by others and clear the tracked range.
TEST_F(ImageObjectsTest, DroppingWatchersRemovesOneWriteWatcherPerPage) {
    FakeRasterizer rasterizer;
    RecordingPageManager pages{&rasterizer};
    constexpr u64 Base = 0x10000000;
    pages.manager->OnGpuMap(Base, 0x10000);
    // The first call watches three pages and the second watches the first page once more, so the
    // write counts start at 2, 1, 1.
    pages.manager->UpdatePageWatchers(Base, 0x3000, PageOp::Add, PageOp::None);
    pages.manager->UpdatePageWatchers(Base, 0x1000, PageOp::Add, PageOp::None);
    Image& image = Make(MakeInfo(vk::Format::eUndefined, 4, 4));
    struct Case {
        u64 begin;
        u64 end;
        std::array<int, 3> writes_after;
    };
    // The cases share one page manager and run in order. The first two must leave the counts
    // alone, so that the third takes exactly one watcher from each page and ends at 1, 0, 0.
    const std::array<Case, 3> cases{{
        {0, Base + 0x3000, {2, 1, 1}},             // no start: untouched
        {Base + 0x1000, Base + 0x1000, {2, 1, 1}}, // empty: untouched
        {Base, Base + 0x3000, {1, 0, 0}},
    }};
    for (const Case& c : cases) {
        image.track_address = c.begin;
        image.track_address_end = c.end;
        DropImageWatchers(image, *pages.manager);
        // The range is cleared in all three cases, including those where no watcher was removed.
        EXPECT_EQ(image.track_address, 0u);
        EXPECT_EQ(image.track_address_end, 0u);
        for (u32 page = 0; page < 3; ++page) {
            EXPECT_EQ(pages.manager->StateOf(Base + page * 0x1000).Writes(), c.writes_after[page]);
        }
    }
}

TEST(ReadbackSourceStatsTest, ReportPrintsSourcesWithHitsAndClears) {
    EXPECT_EQ(NameOf(ReadbackSource::ImageFree), "image-free");
    // A value outside the named sources gets a fallback name and must not read past a table.
    EXPECT_EQ(NameOf(static_cast<ReadbackSource>(11)), "unknown");
    ReadbackSourceStats stats;
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    // With no hits noted nothing is written, so the file position stays at zero.
    stats.Report(out);
    EXPECT_EQ(std::ftell(out), 0);
    // The three reads add up to 1,572,864 bytes, which is 1.50 MiB. Just the second has a wait
    // time, so there are three hits but one wait, of 2,500,000 ns or 2.500 ms.
    stats.Note(ReadbackSource::CpuRead, 1'048'576, std::nullopt);
    stats.Note(ReadbackSource::CpuRead, 262'144, 2'500'000);
    stats.Note(ReadbackSource::CpuRead, 262'144, std::nullopt);
    // An out of range source is counted under the unknown entry, which the report prints first.
    // Its single byte rounds to 0.00 MiB.
    stats.Note(static_cast<ReadbackSource>(99), 1, std::nullopt);
    stats.Report(out);
    // A stream that was written must be repositioned before it is read.
    std::rewind(out);
    std::array<char, 512> text{};
    const std::size_t got = std::fread(text.data(), 1, text.size() - 1, out);
    std::fclose(out);
    EXPECT_EQ(std::string(text.data(), got),
              "Readback source unknown: hits 1, waits 0, wait 0.000 ms, max 0.000 ms, 0.00 MiB\n"
              "Readback source cpu-read: hits 3, waits 1, wait 2.500 ms, max 2.500 ms, 1.50 "
              "MiB\n");
    // Reporting also resets the counters, the maximum wait included, so the next report starts
    // from nothing.
    EXPECT_EQ(stats.Of(ReadbackSource::CpuRead).hits.load(), 0u);
    EXPECT_EQ(stats.Of(ReadbackSource::CpuRead).max_wait_ns.load(), 0u);
}

using ImageObjectsDeathTest = ImageObjectsTest;

// Each misuse has to end the process with exit code 23 and its own message. GoogleTest runs suites
// whose names end in DeathTest ahead of the others.
TEST_F(ImageObjectsDeathTest, FatalMisuse) {
    // The threadsafe style starts the test binary again for each check and does not continue in a
    // bare fork, where threads of the parent would be missing.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Depth images must be refused even without a carry.
    EXPECT_EXIT(
        {
            Image& depth =
                Make(MakeInfo(vk::Format::eD32Sfloat, 4, 4, 1, 1, 1, ImageInfo::IsDepthProperty));
            runtime->SetBackingSamples(&depth, 4, false);
        },
        testing::ExitedWithCode(23), "Swapping samples is only valid for color images");
    // Carrying contents is limited to images simpler than this two-layer one; the same switch
    // without a carry is accepted in an earlier test.
    EXPECT_EXIT(
        {
            Image& layered = Make(MakeInfo(vk::Format::eR8G8B8A8Unorm, 4, 4, 1, 1, 2));
            runtime->SetBackingSamples(&layered, 4, true);
        },
        testing::ExitedWithCode(23), "Assertion Failed!");
    // A count of 3 is not a Vulkan sample count, so the helper has to stop. The images are valid,
    // which leaves the count as the reason for the exit.
    EXPECT_EXIT(
        {
            Image& a = Make(MakeInfo(vk::Format::eR8G8B8A8Unorm, 4, 4));
            Image& b = Make(MakeInfo(vk::Format::eR8G8B8A8Unorm, 4, 4));
            runtime->GetBlitHelper().CopyBetweenMsImages(4, 4, 3, vk::Format::eR8G8B8A8Unorm, false,
                                                         a.Handle(), b.Handle(), false);
        },
        testing::ExitedWithCode(23), "Unknown samples count = 3");
}

} // namespace
} // namespace VideoCore::Testing
