// Lookups over cached images that overlap the request without matching it,
// on lavapipe: partial-height views, views of one level and layer, growth
// with the old contents copied over, levels merged into a larger image,
// colour/depth conversion, and the age rule for images that cannot be
// reconciled.
#include <cstdlib>
#include <string>

#include "tests/support/disabled_optimizations.h"

#include "tests/video_core/texture_cache/texture_cache_guest_fixture.h"

namespace VideoCore::Testing {
namespace {

using vk::Format;
// ORed into the mask of each view case, so the three cases differ only in their own format and
// bits.
constexpr u64 NoLookupMemo = 1ull << 7;

class OverlapTest : public GuestCacheTest {
protected:
    ImageId Find(Desc& desc) { return cache->FindImage(desc); }
    // The named parameter is an lvalue, so both overloads reach the same lookup. Whatever the
    // lookup writes into the descriptor is lost here with the temporary; a test that reads
    // view_info afterwards must pass a variable.
    ImageId Find(Desc&& desc) { return cache->FindImage(desc); }
    // Liveness is tested first, so At() is never asked for an id the cache no longer holds.
    bool Registered(ImageId id) {
        return cache->IsImageLive(id) && (At(id).flags & ImageFlagBits::Registered);
    }
    // Moves the image's last use back instead of advancing the scheduler. The age holds only until
    // the current tick changes, so call it right before the lookup under test.
    void Age(ImageId id, u64 ticks) { At(id).last_gpu_tick = scheduler->CurrentTick() - ticks; }

    // The same-address request of the partial-height case.
    static Desc ShorterRequest(Format format) {
        // Same address and width as the 64x64 target but half its rows, so only the height and the
        // format can decide whether the cached image serves.
        Desc desc = LinearDesc(Base, 64, 32, format);
        desc.allow_partial_view = 1;
        return desc;
    }
};

TEST_F(OverlapTest, ShorterIntegerViewReusesTheCachedTarget) {
    Desc target = LinearDesc(Base, 64, 64);
    target.binding = Binding::RenderTarget;
    const ImageId cached = Find(target);
    struct Case {
        const char* name;
        Format format;
        u64 disabled;
        bool reused;
    };
    // The views are read once per process; a run with them off expects
    // no reuse at all.
    const char* views = std::getenv("TARVEX_PARTIAL_HEIGHT_VIEWS");
    // Only the first character counts: unset, empty or "1" leaves the views on, while "0" turns
    // them off.
    const bool views_on = views == nullptr || views[0] != '0';
    const Case cases[] = {
        {"R32Uint", Format::eR32Uint, 0, views_on},
        {"switched off by bit 61", Format::eR32Uint, 1ull << 61, false},
        {"R32Sfloat is no integer format", Format::eR32Sfloat, 0, false},
    };
    // All cases share one cache. The case that may reuse the target runs first, before a refused
    // lookup has added another image at this address.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::DisabledOptimizations off{c.disabled | NoLookupMemo};
        const ImageId found = Find(ShorterRequest(c.format));
        EXPECT_EQ(found == cached, c.reused);
        // Holds for refused cases too: an image made for the shorter request must not push out the
        // taller target.
        EXPECT_TRUE(Registered(cached));
    }
}

TEST_F(OverlapTest, RequestInsideALevelAndLayerIsAViewOfIt) {
    Desc array = LinearDesc(Base, 64, 64);
    array.info.levels = 4;
    array.info.layers = 2;
    array.info.UpdateSize();
    const ImageId cached = Find(array);
    // Level 2 of a 64x64 image is 16x16. Its size covers both layers, so half of it is one layer,
    // and offset + size / 2 is where layer 1 of that level begins.
    const MipInfo& mip = At(cached).info.mips_layout[2];
    Desc inside = MakeDesc(Base + mip.offset + mip.size / 2, Format::eR8G8B8A8Unorm, 16, 16);
    inside.info.pitch = mip.pitch;
    inside.info.guest_size = mip.size / 2;
    // Pitch and guest size were changed by hand after MakeDesc, so the layout entry has to be
    // rewritten to agree with them.
    inside.info.mips_layout[0] = {mip.size / 2, mip.pitch, mip.height, 0};
    EXPECT_EQ(Find(inside), cached);
    // The lookup reports the place of the view through the descriptor itself, which is why a
    // variable is passed: level 2, and layer 1 for the second half.
    EXPECT_EQ(inside.view_info.range.base.level, 2);
    EXPECT_EQ(inside.view_info.range.base.layer, 1);
}

TEST_F(OverlapTest, GrowthCopiesTheOldContentsAndMergesALevelBelow) {
    const ImageId level0 = Find(LinearDesc(Base, 64, 64));
    Clear(level0, Red);
    Desc grown = LinearDesc(Base, 64, 64);
    grown.info.levels = 2;
    // Recomputes the level layout for two levels; mips_layout[1] below is read from this result.
    grown.info.UpdateSize();
    const MipInfo mip1 = grown.info.mips_layout[1];
    // Level 1 as an image of its own: 32x32 at the offset where the grown image will keep that
    // level, with the same pitch so the rows line up.
    Desc small = LinearDesc(Base + mip1.offset, 32, 32);
    small.info.pitch = mip1.pitch;
    const ImageId level1 = Find(small);
    constexpr u32 Green = 0xFF00FF00u;
    Clear(level1, Green);

    const ImageId merged = Find(grown);
    EXPECT_NE(merged, level0);
    EXPECT_NE(merged, level1);
    EXPECT_FALSE(Registered(level0));
    EXPECT_FALSE(Registered(level1));
    // The copied pixels came from GPU clears and were never in guest memory, so the new image has
    // to carry the GPU-modified mark and must not be dirty.
    EXPECT_NE(At(merged).flags & ImageFlagBits::GpuModified, 0u);
    EXPECT_EQ(At(merged).flags & Dirty, 0u);
    EXPECT_EQ(At(merged).track_address, Base);
    // Each level keeps its own colour: 16384 red bytes in level 0 and 4096 green ones in level 1.
    // A level that was skipped or copied from the wrong image shows up here.
    EXPECT_TRUE(AllPixels(Download(merged, 0), 0, 64 * 64 * 4, Red));
    EXPECT_TRUE(AllPixels(Download(merged, 1), 0, 32 * 32 * 4, Green));
}

TEST_F(OverlapTest, LevelBelowWithoutMergedImageStaysAndAnAttachmentIsRelocated) {
    Desc grown = LinearDesc(Base, 64, 64);
    grown.info.levels = 2;
    grown.info.UpdateSize();
    const MipInfo mip1 = grown.info.mips_layout[1];
    Desc small = LinearDesc(Base + mip1.offset, 32, 32);
    small.info.pitch = mip1.pitch;
    // Only the lower level is cached when the grown image is requested. With no image at the base
    // address to merge from, the small one has to stay registered.
    const ImageId level1 = Find(small);
    const ImageId first = Find(grown);
    EXPECT_NE(first, level1);
    EXPECT_TRUE(Registered(level1));

    // Bound as an attachment: freed without a copy, marked relocated; the
    // merged image takes the binding.
    At(level1).binding_state = 0x2;
    // The same layout again 0x100000 higher, this time with a level 0 image in place, so the grown
    // request does merge.
    const ImageId level0 = Find(LinearDesc(Base + 0x100000, 64, 64));
    Desc grown_there = grown;
    grown_there.info.guest_address = Base + 0x100000;
    Desc small_there = small;
    small_there.info.guest_address += 0x100000;
    const ImageId attached = Find(small_there);
    // Nothing is drawn in this test, so the attachment bit is set by hand. It must be in place
    // before the lookup that merges.
    At(attached).binding_state = 0x2;
    const ImageId merged = Find(grown_there);
    EXPECT_NE(merged, level0);
    EXPECT_FALSE(Registered(attached));
    EXPECT_NE(At(attached).binding_state & 0x4, 0u);
    EXPECT_NE(At(merged).binding_state & 0x2, 0u);
}

TEST_F(OverlapTest, DepthTargetOverColourConvertsTheContents) {
    const ImageId colour = Find(LinearDesc(Base, 32, 32, Format::eR32Sfloat));
    // 0.5 has an exact float representation, so the comparisons below can ask for equality without
    // a tolerance.
    vk::ClearValue half{};
    half.color.float32 = std::array<float, 4>{0.5f, 0.f, 0.f, 0.f};
    runtime->ClearImage(&At(colour), SubresourceRange{}, half);
    Desc depth = LinearDesc(Base, 32, 32, Format::eD32Sfloat);
    depth.info.properties |= ImageInfo::IsDepthProperty;
    depth.binding = Binding::DepthTarget;
    const ImageId converted = Find(depth);
    EXPECT_NE(converted, colour);
    EXPECT_FALSE(Registered(colour));
    EXPECT_EQ(At(converted).info.pixel_format, Format::eD32Sfloat);
    const std::vector<u8> bytes = Download(converted, 0, vk::ImageAspectFlagBits::eDepth);
    float value = 0;
    std::memcpy(&value, bytes.data(), 4);
    EXPECT_EQ(value, 0.5f);
    // The last of the 32x32 texels, at byte 4092. Checking both ends catches a conversion that
    // covers only part of the image.
    std::memcpy(&value, &bytes[bytes.size() - 4], 4);
    EXPECT_EQ(value, 0.5f);
}

TEST_F(OverlapTest, ColourTargetWithADepthDescriptionStops) {
    // The threadsafe style starts the test binary anew for the child process instead of only
    // forking, so the child runs this test from its beginning and builds its own cache and depth
    // image.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Desc depth = LinearDesc(Base, 32, 32, Format::eD32Sfloat);
    depth.info.properties |= ImageInfo::IsDepthProperty;
    depth.binding = Binding::DepthTarget;
    Find(depth);
    // The contradiction is in the request: a render target binding with the depth property set.
    // Only the child ends, with code 23, and its stderr must contain the assertion text.
    EXPECT_EXIT(
        {
            Desc target = LinearDesc(Base, 32, 32, Format::eR32Sfloat);
            target.info.properties |= ImageInfo::IsDepthProperty;
            target.binding = Binding::RenderTarget;
            Find(target);
        },
        testing::ExitedWithCode(23), "Assertion Failed!");
}

TEST_F(OverlapTest, IrreconcilableImagesGoOnlyWhenOld) {
    // Another row count at one address: the layouts clash.
    for (const u64 age : {32u, 33u}) {
        SCOPED_TRACE(age);
        // Each age gets its own address, 0x200000 and 0x210000 above Base. The images take at most
        // 0x4000 bytes, so the two rounds never overlap.
        const u64 address = Base + age * 0x10000;
        const ImageId cached = Find(LinearDesc(address, 64, 64));
        Age(cached, age);
        const ImageId other = Find(LinearDesc(address, 64, 48));
        EXPECT_NE(other, cached);
        // The limit lies between the two ages: after 32 ticks the old image stays beside the new
        // one, after 33 it is removed.
        EXPECT_EQ(Registered(cached), age < 33);
    }
}

TEST_F(OverlapTest, OnlyTheFirstFourUnresolvableOverlapsAreReported) {
    const ImageId cached = Find(LinearDesc(Base, 64, 64));
    u32 reports = 0;
    // The count belongs to the class and not to one cache, so tests run earlier in this process
    // may already have raised it.
    const u32 before = TextureCache::UnresolvableOverlaps();
    for (u32 i = 1; i <= 5; ++i) {
        // Narrower rows over the same pitch and a larger guest size.
        Desc wider = MakeDesc(Base, Format::eR8G8B8A8Unorm, 60, 64);
        wider.info.pitch = 64;
        // Grows from 20480 to 36864 bytes over the five rounds, so no request has the same size as
        // an earlier one.
        wider.info.guest_size = 64 * 64 * 4 + i * 4096;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        Find(wider);
        const std::string out =
            testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout();
        // Adds one for a lookup that printed the message, however often it appears in that output.
        reports += out.find("Unresolvable image overlap") != std::string::npos;
    }
    EXPECT_GE(TextureCache::UnresolvableOverlaps(), before + 5);
    // With before at 0 four of the five lookups report, with 3 only one does. The check for 4 or
    // more comes first because 4u - before would wrap around.
    EXPECT_EQ(reports, before >= 4 ? 0u : std::min(5u, 4u - before));
    EXPECT_TRUE(Registered(cached));
}

} // namespace
} // namespace VideoCore::Testing
