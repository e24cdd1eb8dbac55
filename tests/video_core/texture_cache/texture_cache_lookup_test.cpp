// Lookups on lavapipe with the validation layer silent: the memo, exact
// matches, the three view lookups with their metadata records, stencil
// placeholders, images read by copies, samplers and view clamping.
#include <cstring>
#include <mutex>
#include <string>

#include "tests/support/disabled_optimizations.h"
#include "tests/video_core/texture_cache/texture_cache_fixture.h"

namespace {
// Guest bytes of the border-colour table; everything else reads as zero.
constexpr u64 BorderTable = 0x5500;
// Guards border_bytes between a test that changes it and the reader below. It is not recursive, so
// a test has to release it before it asks for a sampler.
std::mutex guest_mutex;
std::array<u8, 64> border_bytes{};
} // namespace

extern "C" void __real__Z27runtime_memory_read_backingmPvm(u64 address, void* destination,
                                                           u64 size);
// Answers the runtime's guest reads byte by byte: 0x5510 gives border_bytes[16], while 0x5540 is
// past the 64 bytes and gives 0. The lower bound is tested first because the unsigned subtraction
// would wrap for smaller addresses.
extern "C" void __wrap__Z27runtime_memory_read_backingmPvm(u64 address, void* destination,
                                                           u64 size) {
    std::scoped_lock lock{guest_mutex};
    auto* out = static_cast<u8*>(destination);
    for (u64 i = 0; i < size; ++i) {
        const u64 at = address + i;
        out[i] = at >= BorderTable && at - BorderTable < border_bytes.size()
                     ? border_bytes[at - BorderTable]
                     : 0;
    }
}

namespace VideoCore::Testing {
namespace {

using vk::Format;
constexpr u64 Base = 0x10'0000'0000ull;

using TestSupport::DisabledOptimizations;

TEST_F(TextureCacheTest, RepeatedLookupIsServedByTheMemo) {
    Desc desc = MakeDesc(Base, Format::eR8G8B8A8Unorm, 64, 64);
    const ImageId id = cache->FindImage(desc);
    // The scan counter tells a memo hit from a full lookup, as both return the same image. It is
    // read after the first lookup, which had to scan.
    const u64 scans = cache->OverlapScans();
    // A second description with equal values shows that a hit rests on the contents and not on the
    // object.
    Desc again = MakeDesc(Base, Format::eR8G8B8A8Unorm, 64, 64);
    EXPECT_EQ(cache->FindImage(again), id);
    EXPECT_EQ(cache->OverlapScans(), scans);

    // Another registration makes the entry stale; without overrides it still
    // hits because its image is registered with the same surface.
    Desc other = MakeDesc(Base + Page, Format::eR8G8B8A8Unorm, 64, 64);
    cache->FindImage(other);
    const u64 before = cache->OverlapScans();
    EXPECT_EQ(cache->FindImage(again), id);
    EXPECT_EQ(cache->OverlapScans(), before);

    // With the memo switched off every lookup scans.
    {
        // Bit 7 turns the memo off until the end of this block, so the same request costs exactly
        // one more scan.
        DisabledOptimizations off{1ull << 7};
        EXPECT_EQ(cache->FindImage(again), id);
        EXPECT_EQ(cache->OverlapScans(), before + 1);
    }

    // A freed image is never the memo's answer.
    {
        std::scoped_lock lock{cache->ImageMutex()};
        cache->FreeImage(id);
    }
    // The freed image's slot has not been reclaimed, since no collection ran in between. The new
    // image therefore has another id and the two can be told apart.
    const ImageId replacement = cache->FindImage(again);
    EXPECT_NE(replacement, id);
    EXPECT_TRUE(At(replacement).flags & ImageFlagBits::Registered);
    EXPECT_EQ(cache->FindImage(again), replacement);
}

TEST_F(TextureCacheTest, ExactMatchesAndExactFormat) {
    // Two images start at one address; the one registered later matches.
    Desc wide = MakeDesc(Base, Format::eR8G8B8A8Unorm, 64, 64);
    Desc srgb = MakeDesc(Base, Format::eR8G8B8A8Srgb, 64, 64);
    const ImageId first = cache->FindImage(wide);
    // Passing true demands the exact format. Without it the UNORM image at this address could
    // serve the sRGB request.
    const ImageId second = cache->FindImage(srgb, true);
    EXPECT_NE(first, second) << "the exact-format flag makes a second image";
    EXPECT_TRUE(cache->IsImageLive(first));
    // This asks for UNORM without demanding it, and gets the later sRGB image although a UNORM one
    // of the same size is still live.
    Desc lookup = MakeDesc(Base, Format::eR8G8B8A8Unorm, 64, 64);
    lookup.binding = Binding::Storage;
    EXPECT_EQ(cache->FindImage(lookup), second) << "later registered wins";

    // A 1x1x1 request matches a cached 1x1x1 image of another type.
    Desc dot = MakeDesc(Base + 4 * Page, Format::eR32Sfloat, 1, 1);
    // With a single texel the image type makes no difference to the data, so the 2D request below
    // may be given this 1D image.
    dot.info.type = AmdGpu::ImageType::Color1D;
    const ImageId dot_id = cache->FindImage(dot);
    Desc dot2d = MakeDesc(Base + 4 * Page, Format::eR32Sfloat, 1, 1);
    dot2d.binding = Binding::Storage;
    EXPECT_EQ(cache->FindImage(dot2d), dot_id);
}

// Here the cached image has one level and the request three. The overlap cannot be resolved, so
// the old image is unregistered and a new one with three levels takes its place.
TEST_F(TextureCacheTest, ImageWithTooFewLevelsIsReplaced) {
    Desc one = MakeDesc(Base, Format::eR8G8B8A8Unorm, 64, 64, 1);
    const ImageId small = cache->FindImage(one);
    Desc three = MakeDesc(Base, Format::eR8G8B8A8Unorm, 64, 64, 3);
    testing::internal::CaptureStderr();
    const ImageId grown = cache->FindImage(three);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(grown, small);
    EXPECT_NE(err.find("Image overlap resolve failed"), std::string::npos) << err;
    // The old image can still be inspected: it has left the registry, but its slot is not yet
    // reclaimed.
    EXPECT_FALSE(At(small).flags & ImageFlagBits::Registered);
    EXPECT_EQ(At(grown).info.levels, 3);
}

TEST_F(TextureCacheTest, ViewsForTexturesAndTargets) {
    Desc texture = MakeDesc(Base, Format::eR8G8B8A8Unorm, 64, 64, 2);
    const ImageId id = cache->FindImage(texture);
    // The memo is filled by the first FindTexture with the image and view ids; the next call with
    // the same description must return the very same view object, even with the last argument
    // changed.
    TextureCache::ViewMemo memo;
    ImageView& view = cache->FindTexture(id, texture, &memo, true);
    EXPECT_TRUE(view.image_view);
    EXPECT_EQ(memo.image, id);
    EXPECT_EQ(&cache->GetImageView(memo.view), &view);
    EXPECT_EQ(&cache->FindTexture(id, texture, &memo, false), &view);
    // Looking an image up for reading leaves it unmodified, in contrast to the render target
    // below.
    EXPECT_FALSE(At(id).flags & ImageFlagBits::GpuModified);

    Desc target = MakeDesc(Base + Page, Format::eR8G8B8A8Unorm, 64, 64);
    target.binding = Binding::RenderTarget;
    // The metadata lies several pages past the images, so its address cannot be mistaken for one
    // of theirs.
    target.info.cmask_address = Base + 8 * Page;
    const ImageId rt = cache->FindImage(target);
    EXPECT_TRUE(cache->FindRenderTarget(rt, target).image_view);
    EXPECT_TRUE(At(rt).flags & ImageFlagBits::GpuModified);
    // The colour target lookup leaves bit 0x4 in guest_usage, and the depth target lookup at the
    // end of the test leaves 0x8.
    EXPECT_EQ(At(rt).guest_usage & 0x4, 0x4u);
    // The CMASK record is found by its own address and leads back to the image it belongs to.
    auto meta = cache->GetMetaInfo(Base + 8 * Page);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->type, MetaType::CMask);
    EXPECT_EQ(meta->image_id, rt);
    // A moved CMASK drops the old record; address 0 registers nothing.
    target.info.cmask_address = 0;
    cache->FindRenderTarget(rt, target);
    EXPECT_FALSE(cache->GetMetaInfo(Base + 8 * Page));

    Desc depth =
        MakeDesc(Base + 2 * Page, Format::eD32Sfloat, 64, 64, 1, 1, ImageInfo::IsDepthProperty);
    depth.binding = Binding::DepthTarget;
    depth.view_info.format = Format::eD32Sfloat;
    depth.info.htile_address = Base + 9 * Page;
    // An arbitrary mask that should travel from the description into the HTILE record, where it is
    // checked at the end.
    depth.info.htile_clear_mask = 0xF0F0;
    const ImageId ds = cache->FindImage(depth);
    EXPECT_TRUE(cache->FindDepthTarget(ds, depth).image_view);
    EXPECT_TRUE(cache->GetMetaInfo(Base + 9 * Page));
    // A moved HTILE is announced and registered in place of the old one.
    depth.info.htile_address = Base + 10 * Page;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(cache->FindDepthTarget(ds, depth).image_view);
    const std::string out = testing::internal::GetCapturedStdout();
    // A page is 0x40000 bytes, so ten pages past Base is 0x1000280000 and the depth image, two
    // pages past it, is at 0x1000080000.
    EXPECT_NE(out.find("HTILE meta: 0x1000280000 for depth 0x1000080000 64x64"), std::string::npos)
        << out;
    EXPECT_FALSE(cache->GetMetaInfo(Base + 9 * Page));
    meta = cache->GetMetaInfo(Base + 10 * Page);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->type, MetaType::HTile);
    EXPECT_EQ(meta->clear_mask, 0xF0F0u);
    EXPECT_EQ(At(ds).guest_usage & 0x8, 0x8u);
}

// Slot ids are reused, so an id alone does not prove that a memo still belongs to the image at
// hand. The test frees an image, has its slot handed out again and looks up a view with the old
// memo; the unique id reveals that the image is another one.
TEST_F(TextureCacheTest, ViewMemoNeverOutlivesItsImage) {
    Desc desc = MakeDesc(Base, Format::eR8G8B8A8Unorm, 64, 64);
    const ImageId first = cache->FindImage(desc);
    TextureCache::ViewMemo memo;
    cache->FindTexture(first, desc, &memo, false);
    {
        std::scoped_lock lock{cache->ImageMutex()};
        cache->FreeImage(first);
    }
    // Both steps are needed to empty the slot: Settle lets the release pass the GPU's tick, and
    // the collection then reclaims the image.
    Settle();
    cache->RunGarbageCollector();
    ASSERT_FALSE(cache->IsImageLive(first));
    // The freed slot is the next one handed out.
    const ImageId second = cache->FindImage(desc);
    ASSERT_EQ(second, first);
    ImageView& view = cache->FindTexture(second, desc, &memo, false);
    // The new image owns exactly one view and the lookup returned it, so nothing was taken over
    // from the image that had the slot before.
    const auto& ids = At(second).backing->image_view_ids;
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(&cache->GetImageView(ids[0]), &view);
    EXPECT_EQ(memo.image_uid, At(second).uid);
}

TEST_F(TextureCacheTest, StorageWritesMarkTheImage) {
    Desc storage = MakeDesc(Base, Format::eR8G8B8A8Unorm, 8, 8);
    storage.binding = Binding::Storage;
    // A storage binding that is written marks the image as GPU-modified as soon as its view is
    // looked up.
    storage.view_info.is_written = 1;
    const ImageId id = cache->FindImage(storage);
    cache->FindTexture(id, storage, nullptr, false);
    EXPECT_TRUE(At(id).flags & ImageFlagBits::GpuModified);
    // Membership in the download set has to follow the configured readback of linear images, so
    // the comparison holds with that setting on or off.
    EXPECT_EQ(cache->InDownloadSet(id), cache->ReadbackLinear());
}

TEST_F(TextureCacheTest, DepthWithSeparateStencilGetsAPlaceholder) {
    // Builds the same depth request with a chosen stencil address. The stencil plane takes one
    // byte a pixel, 1024 bytes for 32x32.
    const auto depth_desc = [](u64 stencil) {
        Desc depth = MakeDesc(Base, Format::eD32Sfloat, 32, 32, 1, 1, ImageInfo::IsDepthProperty);
        depth.binding = Binding::DepthTarget;
        depth.view_info.format = Format::eD32Sfloat;
        depth.info.stencil_address = stencil;
        depth.info.stencil_size = 32 * 32;
        return depth;
    };
    Desc none = depth_desc(0);
    const ImageId ds = cache->FindImage(none);
    // A changed generation would mean that something was registered. A stencil address of 0 and
    // one equal to the depth address must both leave it alone.
    const u64 generation = cache->RegistryGeneration();
    cache->FindDepthTarget(ds, none);
    Desc same = depth_desc(Base);
    cache->FindDepthTarget(ds, same);
    EXPECT_EQ(cache->RegistryGeneration(), generation) << "no stencil image";

    Desc with = depth_desc(Base + 3 * Page);
    cache->FindDepthTarget(ds, with);
    const ImageId stencil = cache->FindImageFromRange(Base + 3 * Page, 32 * 32, false);
    ASSERT_NE(stencil, NullImageId);
    // The placeholder covers the stencil's guest range but has no format and no unique id of its
    // own. It forwards to the depth image instead.
    EXPECT_EQ(At(stencil).info.pixel_format, Format::eUndefined);
    EXPECT_EQ(At(stencil).uid, 0u);
    EXPECT_EQ(At(stencil).forward_id, ds);
    // The unique id is stored next to the slot id, so a forward can be told from one to a later
    // image in the same slot.
    EXPECT_EQ(At(stencil).forward_uid, At(ds).uid);
    // Repeating the lookup must find the existing placeholder and not make another one.
    cache->FindDepthTarget(ds, with);
    EXPECT_EQ(cache->FindImageFromRange(Base + 3 * Page, 32 * 32, false), stencil);
}

TEST_F(TextureCacheTest, ImageFromRangeForCopies) {
    Desc one = MakeDesc(Base, Format::eR8G8B8A8Unorm, 64, 64);
    const ImageId a = cache->FindImage(one);
    EXPECT_EQ(cache->FindImageFromRange(Base, 1, false), a) << "one candidate, any size";
    // The last argument restricts the search to images the GPU has written.
    EXPECT_EQ(cache->FindImageFromRange(Base, 1, true), NullImageId) << "not GPU-written";
    // The address must be the image's start: Base + 256 lies inside its 16384 bytes and still
    // finds nothing.
    EXPECT_EQ(cache->FindImageFromRange(Base + 256, 1, false), NullImageId);

    // This second image at the address has 32 * 32 * 4 = 4096 bytes against 16384 for the first.
    // With two candidates the size decides, and a size of 12 matches neither, which is logged.
    Desc two = MakeDesc(Base, Format::eR32Uint, 32, 32);
    const ImageId b = cache->FindImage(two);
    EXPECT_EQ(cache->FindImageFromRange(Base, two.info.guest_size, false), b);
    EXPECT_EQ(cache->FindImageFromRange(Base, one.info.guest_size, false), a);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cache->FindImageFromRange(Base, 12, false), NullImageId);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to find exact image match"),
              std::string::npos);
}

// The descriptor, the compare flag and the extra LOD bias each distinguish one sampler from
// another, and so do the border colour's bytes when a custom colour is used.
TEST_F(TextureCacheTest, SamplersAreCachedByDescriptorAndBias) {
    AmdGpu::Sampler sharp{};
    sharp.xy_mag_filter = AmdGpu::Filter::Bilinear;
    sharp.max_lod = 0xFFF;
    // The register holds the table address in units of 256 bytes, so 0x5500 is stored as 0x55.
    const AmdGpu::BorderColorBuffer table{static_cast<u32>(BorderTable >> 8)};
    const vk::Sampler a = cache->GetSampler(sharp, table, false, 0.0f);
    EXPECT_EQ(cache->GetSampler(sharp, table, false, 0.0f), a);
    EXPECT_NE(cache->GetSampler(sharp, table, false, 0.5f), a);
    EXPECT_NE(cache->GetSampler(sharp, table, true, 0.0f), a);
    EXPECT_EQ(cache->CachedSamplers(), 3u);

    // A custom border colour is read from guest memory: other bytes, another
    // sampler; a table in unmapped memory reads as zeros.
    sharp.border_color_type = AmdGpu::BorderColor::Custom;
    // Table entries are 16 bytes, four floats each, so entry 1 is at 0x5510. That is why the
    // colour is copied to offset 16 of the bytes.
    sharp.border_color_ptr = 1;
    const float red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    {
        // The lock is confined to this block because GetSampler reads the colour through the
        // wrapped reader, which takes the same mutex.
        std::scoped_lock lock{guest_mutex};
        std::memcpy(border_bytes.data() + 16, red, sizeof(red));
    }
    const vk::Sampler red_border = cache->GetSampler(sharp, table, false, 0.0f);
    {
        std::scoped_lock lock{guest_mutex};
        border_bytes.fill(0);
    }
    // The descriptor has not changed, yet the answer must: the colour is read again on this call
    // instead of being remembered for its address.
    const vk::Sampler black_border = cache->GetSampler(sharp, table, false, 0.0f);
    EXPECT_NE(red_border, black_border);
    // This table starts at 0xFFFF0000, outside the test's bytes. Its entry reads as zeros, the
    // same colour as the cleared table, and so gives the same sampler.
    const AmdGpu::BorderColorBuffer unmapped{0x00FFFF00u};
    EXPECT_EQ(cache->GetSampler(sharp, unmapped, false, 0.0f), black_border);
}

// Out-of-range fields must still lead to a valid sampler: mip filter 3, a ratio exponent of 6, and
// a minimum LOD of 8.0 above a maximum of 1.0.
TEST_F(TextureCacheTest, GuestSamplerWithReservedFieldsStillMakesASampler) {
    AmdGpu::Sampler sharp{};
    sharp.mip_filter = static_cast<AmdGpu::MipFilter>(3);
    sharp.xy_min_filter = AmdGpu::Filter::AnisoLinear;
    sharp.max_aniso = 6;
    sharp.min_lod = 0x800;
    sharp.max_lod = 0x100;
    EXPECT_TRUE(cache->GetSampler(sharp, {}, false, 0.0f));
}

// A two-level, four-layer description whose host image fell back to the 1x1
// stand-in: transitions, clears and views stay inside the one level and
// layer the stand-in has (the validation layer stays silent), also when a
// whole-image transition follows the partial ones.
TEST_F(TextureCacheTest, AFallbackImageIsUsedWithinWhatItHas) {
    ImageInfo info{};
    info.pixel_format = Format::eR8G8B8A8Unorm;
    info.type = AmdGpu::ImageType::Color2D;
    // One pixel more than the device allows makes the fallback certain, whatever the device's
    // limit is.
    info.width = Shared().GetLimits().maxImageDimension2D + 1; // past the width limit
    info.height = 1;
    info.levels = 2;
    info.layers = 4;
    auto views = std::make_unique<Common::SlotVector<ImageView>>(4);
    // Capturing stderr keeps the output of the expected failure out of the test log.
    testing::internal::CaptureStderr();
    Image image{Shared(), *runtime, *views, info};
    testing::internal::GetCapturedStderr();
    ASSERT_NE(image.backing, nullptr);
    ASSERT_TRUE(image.backing->image.IsFallback());
    EXPECT_EQ(image.Levels(), 1u);
    EXPECT_EQ(image.Layers(), 1u);

    const SubresourceRange described{{0, 0}, {2, 4}};
    runtime->Transit(&image, vk::ImageLayout::eTransferDstOptimal,
                     vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite,
                     std::optional<SubresourceRange>{SubresourceRange{{1, 2}, {1, 1}}});
    runtime->FlushBarriers();
    runtime->ClearImage(&image, described, vk::ClearValue{});
    TextureCache::ImageDesc desc{};
    desc.view_info.type = AmdGpu::ImageType::Color2DArray;
    desc.view_info.format = info.pixel_format;
    desc.view_info.range = described;
    testing::internal::CaptureStdout();
    // Clamping rewrites the range in the description, and the view and the next transition are
    // then made from the clamped one.
    ClampViewRange(desc, image);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(desc.view_info.range, (SubresourceRange{{0, 0}, {1, 1}}));
    EXPECT_TRUE(image.FindView(desc.view_info).image_view);
    runtime->Transit(&image, vk::ImageLayout::eShaderReadOnlyOptimal,
                     vk::PipelineStageFlagBits2::eFragmentShader, vk::AccessFlagBits2::eShaderRead,
                     std::optional<SubresourceRange>{desc.view_info.range});
    runtime->FlushBarriers();
    // Without a range the whole image is transitioned, after its parts were moved separately.
    runtime->Transit(&image, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                     vk::AccessFlagBits2::eShaderStorageWrite);
    runtime->FlushBarriers();
    // The recorded commands use the local image, so they have to complete before it goes out of
    // scope.
    scheduler->Finish();
    // The views are destroyed here, ahead of the image they were made from. Left to scope order
    // the image would go first, as it was declared later.
    views.reset();
}

TEST(TextureCacheViewClamp, RangesMoveInsideTheImage) {
    struct Case {
        u16 mips, layers;
        SubresourceRange in, want;
    };
    // A base past the end moves to the last level or layer, then the extent shrinks to what is
    // left but not below one. With 4 levels, base 9 and extent 0 become 3 and 1. Counts of 0 are
    // treated as 1. The last case ends exactly at the image's edge, 1 + 4 = 5 and 2 + 4 = 6, and
    // stays as it is.
    const Case cases[] = {
        {1, 1, {{0, 0}, {1, 1}}, {{0, 0}, {1, 1}}}, {2, 1, {{3, 0}, {2, 1}}, {{1, 0}, {1, 1}}},
        {1, 1, {{0, 0}, {1, 6}}, {{0, 0}, {1, 1}}}, {4, 2, {{9, 1}, {0, 1}}, {{3, 1}, {1, 1}}},
        {0, 0, {{0, 0}, {2, 2}}, {{0, 0}, {1, 1}}}, {5, 6, {{1, 2}, {4, 4}}, {{1, 2}, {4, 4}}},
    };
    Vulkan::Instance& instance = TestSupport::VulkanInstanceTest::SharedForTests();
    Vulkan::Scheduler scheduler{instance, false};
    Vulkan::Runtime runtime{instance, scheduler};
    Common::SlotVector<ImageView> views{1};
    // Clamping prints a line for some of these cases; the output is captured and discarded.
    testing::internal::CaptureStdout();
    for (const Case& c : cases) {
        ImageInfo info{};
        info.levels = c.mips;
        info.layers = c.layers;
        const Image image{instance, runtime, views, info};
        TextureCache::ImageDesc desc{};
        desc.view_info.range = c.in;
        ClampViewRange(desc, image);
        EXPECT_EQ(desc.view_info.range, c.want) << c.in.base.level << "+" << c.in.extent.levels;
    }
    testing::internal::GetCapturedStdout();
}

// Clamps twelve requests of one image and counts the printed lines.
int CountClampLines() {
    Vulkan::Instance& instance = TestSupport::VulkanInstanceTest::SharedForTests();
    Vulkan::Scheduler scheduler{instance, false};
    Vulkan::Runtime runtime{instance, scheduler};
    Common::SlotVector<ImageView> views{1};
    const Image image{instance, runtime, views, ImageInfo{}};
    testing::internal::CaptureStdout();
    for (int i = 0; i < 12; ++i) {
        TextureCache::ImageDesc desc{};
        // Base level 2 is outside the image, so each of the twelve requests needs clamping.
        desc.view_info.range = {{2, 0}, {1, 1}};
        ClampViewRange(desc, image);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    int lines = 0;
    // The increment steps past the start of the last match; without it the search would find the
    // same line forever.
    for (std::size_t at = 0; (at = out.find("clamped to image", at)) != std::string::npos; ++at) {
        ++lines;
    }
    return lines;
}

TEST(TextureCacheViewClamp, OnlyTheFirstEightClampsPrint) {
    // The threadsafe style runs the test binary again for the child, so clamps printed by earlier
    // tests do not use up the eight. The child returns its line count as the exit code, and twelve
    // clamps must give 8.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process: the count is per process.
    EXPECT_EXIT(std::exit(CountClampLines()), testing::ExitedWithCode(8), "");
}

} // namespace
} // namespace VideoCore::Testing
