// The registry: bucket entries per 256 KiB page, its fatal misuse, alias
// groups, the threshold formulas, metadata records and the start-up line.
#include <cstdlib>
#include <string>

#include "tests/video_core/texture_cache/texture_cache_fixture.h"

namespace VideoCore::Testing {
namespace {

// Checks the texture cache's bookkeeping and its sizing formulas by comparing results with numbers
// worked out by hand. The tests on the cache fixture put images in through FindImage and then read
// back page entries, alias state, metadata records or start-up output. The plain tests call free
// functions on a description, a budget or a setting's text and use no cache. UnregisterImage and
// RegisterImage are called under the image mutex, except where a call is expected to end the
// process. MakeCache builds the fixture's cache anew, which is how a test applies other device
// answers or environment switches.
constexpr u64 MiB = 1ull << 20;
constexpr u64 GiB = 1ull << 30;
using vk::Format;

// Placeholder images (no host format) register without any Vulkan work.
Desc Placeholder(u64 address, u32 size) {
    // The 16 x 16 extent is a filler. The byte size is overwritten next, so a test can pick sizes,
    // 0 included, that no real extent would give.
    Desc desc = MakeDesc(address, Format::eUndefined, 16, 16);
    desc.info.guest_size = size;
    return desc;
}

// The page count is the distance from the start page to the end address rounded up to a page. That
// explains the two empty images: at 12 * Page start and end are the same boundary, giving no
// entry, while at 16 * Page + 256 the end rounds up to page 17, giving one.
TEST_F(TextureCacheTest, ImageHasOneEntryPerPageItTouches) {
    struct Case {
        u64 address;
        u32 size;
        // Index of the 256 KiB page holding the start address, which is also where the scan below
        // begins.
        u64 first_page;
        u64 pages;
    };
    // One byte past a page is enough for a second entry, as at 8 * Page. At 20 * Page + 0x3FF00 a
    // size of 0x200 ends 0x100 bytes into page 21, so a small image takes two entries as well.
    const Case cases[] = {
        {4 * Page, u32(Page), 4, 1},
        {8 * Page, u32(Page) + 1, 8, 2},
        {12 * Page, 0, 12, 0},
        {16 * Page + 256, 0, 16, 1},
        {20 * Page + 0x3FF00, 0x200, 20, 2},
        // The guest range's last page, and the table's last entry.
        {0xfb'ffff'f000, 0x1000, 0xfb'ffff'f000 / Page, 1},
        {(1ull << 40) - 0x100, 0x100, (1ull << 40) / Page - 1, 1},
    };
    for (const Case& c : cases) {
        Desc desc = Placeholder(c.address, c.size);
        const ImageId id = cache->FindImage(desc);
        u64 found = 0;
        // Three pages are scanned although no case expects more than two, so an entry written one
        // page too far raises the count and fails the test.
        for (u64 page = c.first_page; page < c.first_page + 3; ++page) {
            for (const auto& entry : cache->PageEntries(page)) {
                if (entry.image == id) {
                    // Entries hold the address in units of 256 bytes, hence the shift by 8. This
                    // loses nothing because registration refuses addresses off that grid.
                    EXPECT_EQ(u64{entry.address} << 8, c.address);
                    EXPECT_EQ(entry.size, c.size);
                    ++found;
                }
            }
        }
        EXPECT_EQ(found, c.pages) << std::hex << c.address;
    }
}

TEST_F(TextureCacheTest, UnregisterKeepsTheOtherEntriesInOrder) {
    ImageId ids[3];
    for (int i = 0; i < 3; ++i) {
        // The three images start at 0x1000, 0x2000 and 0x3000 within page 1 and are 0x100 bytes
        // long, so they share one bucket without overlapping.
        Desc desc = Placeholder(Page + 0x1000 * (i + 1), 0x100);
        ids[i] = cache->FindImage(desc);
    }
    {
        // The inner scope releases the mutex before the bucket is read back.
        std::scoped_lock lock{cache->ImageMutex()};
        cache->UnregisterImage(ids[1]);
    }
    const auto entries = cache->PageEntries(1);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].image, ids[0]);
    EXPECT_EQ(entries[1].image, ids[2]);
}

TEST_F(TextureCacheTest, RegistryMisuseStopsTheGpuSide) {
    // In this style each death statement runs in a child process that starts the test over from
    // its beginning. What the statement does to the cache is therefore gone afterwards, and the
    // parent's cache carries on unchanged.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Desc desc = Placeholder(Page + 0x80, 0x100);
            cache->FindImage(desc);
        },
        testing::ExitedWithCode(23), "Trying to register an unaligned image");
    // Callers refuse address 0 (IsRefusedRequest); reaching the lookup with
    // it is the cache's own fault and stops.
    EXPECT_EXIT(
        {
            Desc zero = Placeholder(0, 0x100);
            cache->FindImage(zero);
        },
        testing::ExitedWithCode(23), "guest address 0");
    // FindImage has already registered the image, so a single further RegisterImage is enough to
    // stop. The unregister case needs two calls, the first of which is legitimate.
    Desc desc = Placeholder(2 * Page, 0x100);
    const ImageId id = cache->FindImage(desc);
    EXPECT_EXIT(cache->RegisterImage(id), testing::ExitedWithCode(23),
                "Trying to register an already registered image");
    EXPECT_EXIT(
        {
            cache->UnregisterImage(id);
            cache->UnregisterImage(id);
        },
        testing::ExitedWithCode(23), "Trying to unregister an already unregistered image");
}

// Same address, format and width but different heights: the lookup keeps two separate images and
// links them as aliases instead of reusing the first.
TEST_F(TextureCacheTest, ImagesAtOneAddressThatCanCopyFormAnAliasGroup) {
    Desc full = MakeDesc(3 * Page, Format::eR8G8B8A8Unorm, 64, 64);
    Desc half = MakeDesc(3 * Page, Format::eR8G8B8A8Unorm, 64, 32);
    const ImageId a = cache->FindImage(full);
    const ImageId b = cache->FindImage(half);
    ASSERT_NE(a, b);
    EXPECT_TRUE(At(a).flags & ImageFlagBits::Aliased);
    EXPECT_TRUE(At(b).flags & ImageFlagBits::Aliased);
    const auto state = cache->AliasAt(3 * Page);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->image_count, 2u);
    // Neither image has been written yet, and the group names the earlier one as its writer. The
    // uid is stored beside the id, so both have to be kept in step.
    EXPECT_EQ(state->writer_id, a);
    EXPECT_EQ(state->writer_uid, At(a).uid);

    // A depth image at another address never joins.
    Desc depth = MakeDesc(4 * Page, Format::eD32Sfloat, 64, 64, 1, 1, ImageInfo::IsDepthProperty);
    const ImageId d = cache->FindImage(depth);
    EXPECT_FALSE(At(d).flags & ImageFlagBits::Aliased);
}

TEST(TextureCacheRequests, GuestDescriptionsTheCacheMustNotSeeAreRefused) {
    struct Case {
        const char* what;
        u64 address;
        u32 size;
        Format format;
        u32 samples;
        u16 mips;
        bool refused;
    };
    // Address cases follow from the 256-byte grid and the 1 TiB limit: 0x80 is off the grid, and a
    // start 0x100 below the limit with 0x4000 bytes ends 0x3F00 past it. Sample cases show that 4
    // samples pass with one level but not with two, and that 3 and 32 are refused even with one.
    const Case cases[] = {
        {"plain", 0x10'0000'0000, 0x4000, Format::eR8G8B8A8Unorm, 1, 3, false},
        {"multisampled", 0x10'0000'0000, 0x4000, Format::eR8G8B8A8Unorm, 4, 1, false},
        {"address 0", 0, 0x4000, Format::eR8G8B8A8Unorm, 1, 1, true},
        {"off the grid", 0x10'0000'0080, 0x4000, Format::eR8G8B8A8Unorm, 1, 1, true},
        {"the range's last page", 0xfb'ffff'f000, 0x1000, Format::eR8G8B8A8Unorm, 1, 1, false},
        {"past 1 TiB", 1ull << 40, 0x4000, Format::eR8G8B8A8Unorm, 1, 1, true},
        {"across 1 TiB", (1ull << 40) - 0x100, 0x4000, Format::eR8G8B8A8Unorm, 1, 1, true},
        {"no host format", 0x10'0000'0000, 0x4000, Format::eUndefined, 1, 1, true},
        {"multisampled levels", 0x10'0000'0000, 0x4000, Format::eR8G8B8A8Unorm, 4, 2, true},
        {"32 samples", 0x10'0000'0000, 0x4000, Format::eR8G8B8A8Unorm, 32, 1, true},
        {"3 samples", 0x10'0000'0000, 0x4000, Format::eR8G8B8A8Unorm, 3, 1, true},
    };
    for (const Case& c : cases) {
        Desc desc = MakeDesc(c.address, c.format, 16, 16, c.mips);
        desc.info.guest_size = c.size;
        desc.info.samples = c.samples;
        EXPECT_EQ(IsRefusedRequest(desc.info), c.refused) << c.what;
    }
    // Types no image has (a T# of a buffer type, or none).
    for (const u32 type : {0u, 6u, 16u}) {
        Desc odd = MakeDesc(0x10'0000'0000, Format::eR8G8B8A8Unorm, 16, 16);
        odd.info.type = static_cast<AmdGpu::ImageType>(type);
        EXPECT_TRUE(IsRefusedRequest(odd.info)) << type;
    }
    Desc volume = MakeDesc(0x10'0000'0000, Format::eR8G8B8A8Unorm, 16, 16);
    volume.info.type = AmdGpu::ImageType::Color3D;
    volume.info.samples = 2;
    EXPECT_TRUE(IsRefusedRequest(volume.info));
    // Samples go back to 1 along with this, so the refusal no longer comes from a multisampled
    // volume.
    volume.info.valid = 0;
    volume.info.samples = 1;
    EXPECT_TRUE(IsRefusedRequest(volume.info));
}

TEST(TextureCacheThresholds, MemoryThresholdsFollowTheBudget) {
    struct Case {
        bool budget;
        s64 bytes;
        MemoryThresholds want;
    };
    // The values are in ascending order, the last two being pressure and critical. A 16 GiB budget
    // leaves 4.8 GiB and 1.6 GiB free at those two, a 4 GiB budget 2.4 GiB and 0.8 GiB. Budgets of
    // 1 GiB and 512 MiB give the same 256 MiB and 512 MiB, so small budgets meet a floor. Without
    // a budget the thresholds are fixed.
    const Case cases[] = {
        {false, 0, {0, 0x60000000, 0xC0000000}},
        {true, s64(16 * GiB), {4 * GiB, 16 * GiB - (48 * GiB) / 10, 16 * GiB - (16 * GiB) / 10}},
        {true, s64(4 * GiB), {0, 4 * GiB - (24 * GiB) / 10, 4 * GiB - (8 * GiB) / 10}},
        {true, s64(GiB), {0, 256 * MiB, 512 * MiB}},
        {true, s64(512 * MiB), {0, 256 * MiB, 512 * MiB}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InitialMemoryThresholds(c.budget, c.bytes), c.want) << c.bytes;
    }
    // 11468.8 MiB and 14745.6 MiB for 16 GiB.
    const MemoryThresholds large = InitialMemoryThresholds(true, s64(16 * GiB));
    EXPECT_NEAR(double(large.pressure) / MiB, 11468.8, 0.001);
    EXPECT_NEAR(double(large.critical) / MiB, 14745.6, 0.001);

    // A forced budget is given in MiB and yields 70, 85 and 95 percent of it, even with the other
    // two arguments at false and 0.
    const auto forced = RefreshedMemoryThresholds(4096, false, 0);
    ASSERT_TRUE(forced);
    const u64 b = 4096 * MiB;
    // The division comes before the multiplication, and the order shows in the result: for
    // 4294967296 bytes, 7 * (b / 10) is 3006477103, while 7 * b / 10 would be 3006477107.
    EXPECT_EQ(*forced, (MemoryThresholds{7 * (b / 10), 85 * (b / 100), 95 * (b / 100)}));
    // With no forced budget and a last argument of 0 there is nothing to compute from, so no
    // thresholds come back, whatever the flag says.
    EXPECT_FALSE(RefreshedMemoryThresholds(std::nullopt, false, 0));
    EXPECT_FALSE(RefreshedMemoryThresholds(std::nullopt, true, 0));
    EXPECT_EQ(*RefreshedMemoryThresholds(std::nullopt, false, 64 * GiB),
              (MemoryThresholds{3 * GiB, 7 * GiB / 2, 4 * GiB}));
}

TEST(TextureCacheThresholds, IdleSecondsSwitches) {
    constexpr const char* name = "TARVEX_GC_IDLE_SECONDS";
    constexpr const char* pressure = "TARVEX_GC_PRESSURE_IDLE_SECONDS";
    // Capture starts before the first call because the whole text is compared at the end. A
    // message for an accepted or unset value would fail the test too.
    testing::internal::CaptureStdout();
    EXPECT_EQ(IdleSecondsValue(name, nullptr), 10u);
    EXPECT_EQ(IdleSecondsValue(pressure, ""), 5u);
    // The two switches differ in their lower bound: 0 is raised to 1 here but taken as given for
    // the pressure switch. Numbers out of range go to the nearest bound, whereas text that is no
    // number falls back to the default.
    EXPECT_EQ(IdleSecondsValue(name, "0"), 1u);
    EXPECT_EQ(IdleSecondsValue(pressure, "0"), 0u);
    EXPECT_EQ(IdleSecondsValue(name, "100"), 63u);
    EXPECT_EQ(IdleSecondsValue(name, "7"), 7u);
    EXPECT_EQ(IdleSecondsValue(pressure, "-5"), 0u);
    EXPECT_EQ(IdleSecondsValue(name, "abc"), 10u);
    // Each value not taken as given is named with the one used.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Settings: TARVEX_GC_IDLE_SECONDS=0 is out of range 1..63; using 1\n"
              "Settings: TARVEX_GC_IDLE_SECONDS=100 is out of range 1..63; using 63\n"
              "Settings: TARVEX_GC_PRESSURE_IDLE_SECONDS=-5 is out of range 0..63; using 0\n"
              "Settings: TARVEX_GC_IDLE_SECONDS=abc is not a number; using the default 10\n");
}

// Unlike the idle switches, a number out of range is not clamped here: the result is empty, as for
// an unset switch. A plain 0 is in range and stays a real budget of 0, distinct from no value.
TEST(TextureCacheThresholds, BudgetSwitch) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(GcBudgetMiB(nullptr), std::nullopt);
    EXPECT_EQ(GcBudgetMiB(""), std::nullopt);
    EXPECT_EQ(GcBudgetMiB("512"), 512u);
    EXPECT_EQ(GcBudgetMiB("0"), 0u);
    // Text read as 0 MiB or a negative number as a wrapped budget would
    // starve or unbound the collector: the device's budget applies.
    EXPECT_EQ(GcBudgetMiB("abc"), std::nullopt);
    EXPECT_EQ(GcBudgetMiB("-5"), std::nullopt);
    // As many MiB as a 64-bit count of bytes holds, and not one more.
    EXPECT_EQ(GcBudgetMiB("17592186044415"), 17592186044415u);
    // 17592186044416 is 2^44, and 2^44 MiB is 2^64 bytes, which would wrap to 0 in a 64-bit count.
    EXPECT_EQ(GcBudgetMiB("17592186044416"), std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Settings: TARVEX_GC_BUDGET_MB=abc is not a number; using the device's budget\n"
              "Settings: TARVEX_GC_BUDGET_MB=-5 is out of range 0..17592186044415; using the "
              "device's budget\n"
              "Settings: TARVEX_GC_BUDGET_MB=17592186044416 is out of range 0..17592186044415; "
              "using the device's budget\n");
}

TEST(TextureCacheThresholds, SamplerThresholdsAreComputedIn64Bits) {
    // The three values are 3/4, 7/8 and 15/16 of a sampler count. For driver id 28 that count is
    // 1024 despite the limit of 32768 passed in; for id 13 it is the limit itself.
    EXPECT_EQ(SamplerThresholdsFor(28, 32768), (SamplerThresholds{768, 896, 960}));
    EXPECT_EQ(SamplerThresholdsFor(13, 32768), (SamplerThresholds{24576, 28672, 30720}));
    // In 32 bits 3 x 0xFFFFFFFF wraps and the collector would run all the time.
    EXPECT_EQ(SamplerThresholdsFor(13, 0xFFFFFFFFull).trigger, (3 * 0xFFFFFFFFull) >> 2);
}

TEST_F(TextureCacheTest, ThresholdsComeFromTheDeviceOrItsOverride) {
    // These are the fixed values of the case without a budget, so the fixture's default cache is
    // built without one.
    EXPECT_EQ(cache->GcThresholds(), (MemoryThresholds{0, 0x60000000, 0xC0000000}));
    EXPECT_EQ(cache->GetSamplerThresholds(),
              SamplerThresholdsFor(static_cast<u32>(Shared().GetDriverID()),
                                   Shared().GetLimits().maxSamplerAllocationCount));
    // Starting from the real device's answers leaves the fields not set below as the device gave
    // them. The new cache then has to agree with the free functions tested above.
    auto answers = TextureCache::AnswersOf(Shared());
    answers.memory_budget = true;
    answers.total_budget = s64(16 * GiB);
    answers.driver_id = 28;
    MakeCache(answers);
    EXPECT_EQ(cache->GcThresholds(), InitialMemoryThresholds(true, s64(16 * GiB)));
    EXPECT_EQ(cache->GetSamplerThresholds(), (SamplerThresholds{768, 896, 960}));
}

TEST_F(TextureCacheTest, MetadataRecordsKeepTheirStateForTheSameImage) {
    constexpr u64 Meta = 0x7000;
    Desc desc = MakeDesc(Page, Format::eR8G8B8A8Unorm, 16, 16);
    const ImageId id = cache->FindImage(desc);
    const u64 uid = At(id).uid;
    // The uid ties a record to one image object, not just to an id. With uid + 1 it does not match
    // the image now under that id, and the lookup gives nothing.
    cache->RegisterMeta(Meta, {MetaType::HTile, id, uid + 1, 1, 0x55, false, false});
    EXPECT_FALSE(cache->GetMetaInfo(Meta)) << "the record names another image object";

    // Same type and uid: image, samples and stencil change; the clear mask
    // and the memory-valid byte stay.
    cache->RegisterMeta(Meta, {MetaType::HTile, id, uid, 1, 0x55, false, true});
    // This passes a new mask of 0x99 and false as the last field, yet 0x55 and written = true must
    // survive. Registering the same surface again would otherwise lose a clear or write already
    // recorded.
    cache->RegisterMeta(Meta, {MetaType::HTile, id, uid, 2, 0x99, true, false});
    auto meta = cache->GetMetaInfo(Meta);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->clear_mask, 0x55u);
    EXPECT_TRUE(meta->written);
    EXPECT_EQ(meta->samples, 2u);
    EXPECT_TRUE(meta->stencil);
    // Another type replaces the whole record.
    cache->RegisterMeta(Meta, {MetaType::CMask, id, uid, 1, ~0u, false, false});
    meta = cache->GetMetaInfo(Meta);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->clear_mask, ~0u);
    EXPECT_FALSE(meta->written);

    // Removal checks the uid as well: a request made for another image object leaves the record in
    // place.
    cache->UnregisterMeta(Meta, uid + 1);
    EXPECT_TRUE(cache->GetMetaInfo(Meta));
    {
        std::scoped_lock lock{cache->ImageMutex()};
        cache->UnregisterImage(id);
    }
    EXPECT_FALSE(cache->GetMetaInfo(Meta)) << "the image left the registry";
    cache->UnregisterMeta(Meta, uid);
    {
        std::scoped_lock lock{cache->ImageMutex()};
        // The image's return must not bring the record back, because UnregisterMeta has run for
        // the matching uid in between.
        cache->RegisterImage(id);
    }
    EXPECT_FALSE(cache->GetMetaInfo(Meta));
}

// FindMetaEntry looks up by address alone, while GetMetaInfo also wants a registered image with
// the right uid. Image 3 with uid 9 is made up here, which is why the test reads through
// FindMetaEntry.
TEST_F(TextureCacheTest, BufferWritesAndFillsChangeTheMetadataRecord) {
    constexpr u64 Meta = 0x9000;
    EXPECT_FALSE(cache->FindMetaEntry(Meta));
    cache->MarkMetaWritten(Meta);
    cache->MarkMetaCleared(Meta);
    EXPECT_FALSE(cache->FindMetaEntry(Meta)) << "nothing is made";
    cache->RegisterMeta(Meta, {MetaType::HTile, 3, 9, 1, 0x0F0F, false, false});
    cache->MarkMetaWritten(Meta);
    auto meta = cache->FindMetaEntry(Meta);
    ASSERT_TRUE(meta) << "found without an image";
    EXPECT_TRUE(meta->written);
    EXPECT_EQ(meta->clear_mask, 0x0F0Fu);
    // A clear changes both fields: written goes back to false and the mask to all ones. A write,
    // just above, sets written and keeps the mask.
    cache->MarkMetaCleared(Meta);
    meta = cache->FindMetaEntry(Meta);
    ASSERT_TRUE(meta);
    EXPECT_FALSE(meta->written);
    EXPECT_EQ(meta->clear_mask, ~0u);
}

TEST_F(TextureCacheTest, StartUpLineNamesTheReadbackMode) {
    testing::internal::CaptureStdout();
    MakeCache();
    std::string out = testing::internal::GetCapturedStdout();
    const std::string line =
        "GPU: deferred image readback disabled (64 copies, 64 MiB pending limit)\n";
    // The line is searched for, not compared with the whole output, so other start-up messages may
    // stand around it.
    EXPECT_NE(out.find(line), std::string::npos) << out;

    // Queued readbacks: the line says "enabled", with the stale mode's note
    // when that is asked for too.
    ::setenv("TARVEX_DEFERRED_READBACK", "1", 1);
    // The switches are read while a cache is built, so each change to the environment needs
    // another MakeCache, with the capture started before it.
    testing::internal::CaptureStdout();
    MakeCache();
    out = testing::internal::GetCapturedStdout();
    // The newline right after the bracket is part of the match, so this also shows that the stale
    // mode's note is absent.
    EXPECT_NE(out.find("GPU: deferred image readback enabled (64 copies, 64 MiB pending limit)\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(cache->DeferredReadback());
    EXPECT_FALSE(cache->StaleReadback());
    ::setenv("TARVEX_STALE_READBACK", "1", 1);
    testing::internal::CaptureStdout();
    MakeCache();
    out = testing::internal::GetCapturedStdout();
    ::unsetenv("TARVEX_DEFERRED_READBACK");
    ::unsetenv("TARVEX_STALE_READBACK");
    EXPECT_NE(out.find("GPU: deferred image readback enabled (64 copies, 64 MiB pending limit); "
                       "CPU reads use the previous frame's copy\n"),
              std::string::npos)
        << out;
    // Both variables are already unset here, so the cache must have kept the mode it read when it
    // was built.
    EXPECT_TRUE(cache->StaleReadback());
    // Leaves the fixture with a cache built without the two switches.
    MakeCache();
}

} // namespace
} // namespace VideoCore::Testing
