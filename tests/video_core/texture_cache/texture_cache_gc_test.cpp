// Collection and deletion on lavapipe: the memory-budget answers, the usage
// and the steady clock are the test's, so every threshold can be reached.
#include <string>

#include "tests/video_core/texture_cache/texture_cache_fixture.h"

namespace VideoCore::Testing {
namespace {

using vk::Format;
constexpr u64 GcGiB = 1ull << 30;
constexpr u64 Second = 1'000'000'000ull;
constexpr u64 GcBase = 0x20'0000'0000ull;
// Make overwrites an image's flags with this value, so Registered has to be part of it or the
// image would look unregistered.
constexpr u32 GpuWritten = ImageFlagBits::GpuModified | ImageFlagBits::Registered;

class TextureCacheGcTest : public TextureCacheTest {
protected:
    // The base class first builds a cache with the device's own answers; the last line replaces it
    // with one that gets the test's answers.
    void SetUp() override {
        TextureCacheTest::SetUp();
        // Starting from the device's answers leaves the fields that are not overridden below as
        // they really are.
        auto answers = TextureCache::AnswersOf(Shared());
        answers.memory_budget = true;
        answers.total_budget = s64(4 * GcGiB);
        // The lambdas read the fixture's fields when called, so Cycle can move usage and time
        // without rebuilding the cache. They capture this, and TearDown destroys the cache while
        // the fixture is still alive.
        answers.memory_usage = [this] { return usage; };
        answers.budget_now = [] { return 4 * GcGiB; };
        answers.steady_ns = [this] { return now; };
        answers.driver_id = 28;
        MakeCache(answers);
    }

    // count collections at the given second with the given usage.
    void Cycle(u64 second, u64 count, u64 bytes) {
        // Usage and clock are set once, so the collections of one call see the same second and the
        // same pressure; only the collection tick advances between them.
        usage = bytes;
        now = second * Second;
        for (u64 i = 0; i < count; ++i) {
            cache->RunGarbageCollector();
        }
    }

    // Indices one Page apart keep the 1024-byte images from overlapping. The flags are assigned,
    // not added, so whatever the lookup set is gone and the collector sees exactly the state asked
    // for.
    ImageId Make(u32 index, u32 flags, u32 samples = 1) {
        Desc desc = MakeDesc(GcBase + index * Page, Format::eR8G8B8A8Unorm, 16, 16);
        desc.info.samples = samples;
        const ImageId id = cache->FindImage(desc);
        At(id).flags = flags;
        return id;
    }

    bool Registered(ImageId id) { return At(id).flags & ImageFlagBits::Registered; }

    u64 usage = 0;
    u64 now = 0;
    // Refreshed for a 4 GcGiB budget now: trigger 2.4, pressure 3.2, critical 3.6 GcGiB.
    const u64 below_trigger = GcGiB;
    // 3 GiB lies above the 2.4 trigger and below the 3.2 pressure mark.
    const u64 between = 3 * GcGiB;
    // About 3.33 GiB: past pressure, short of critical.
    const u64 over_pressure = 3 * GcGiB + GcGiB / 3;
    // 3.75 GiB, past the critical mark of 3.6.
    const u64 critical = 3 * GcGiB + 3 * GcGiB / 4;
};

TEST_F(TextureCacheGcTest, LookupTouchesTheImageOncePerCollectionTick) {
    Desc desc = MakeDesc(GcBase, Format::eR8G8B8A8Unorm, 64, 64);
    const ImageId id = cache->FindImage(desc);
    // Set by hand so that the next lookup has something to clear.
    At(id).flags |= ImageFlagBits::MaybeGpuDirty;
    EXPECT_EQ(cache->FindImage(desc), id);
    EXPECT_FALSE(At(id).flags & ImageFlagBits::MaybeGpuDirty);
    EXPECT_EQ(At(id).lru_tick, 0u);
    // Two collections bring the tick from 0 to 2. The image keeps its old tick until the following
    // lookup touches it and moves it to 2.
    Cycle(1, 2, below_trigger);
    EXPECT_EQ(cache->FindImage(desc), id);
    EXPECT_EQ(At(id).last_use_tick, 2u);
    EXPECT_EQ(At(id).lru_tick, 2u);
    EXPECT_EQ(At(id).last_gpu_tick, scheduler->CurrentTick());
}

TEST_F(TextureCacheGcTest, ThresholdsFollowTheBudgetAtEveryCollection) {
    Cycle(1, 1, below_trigger);
    const u64 b = 4 * GcGiB;
    // The division comes before the multiplication, and the comparison is exact: 6 * (b / 10) is
    // 2576980374 for 4 GiB, whereas 6 * b / 10 would be 2576980377.
    EXPECT_EQ(cache->GcThresholds(),
              (MemoryThresholds{6 * (b / 10), 80 * (b / 100), 90 * (b / 100)}));
}

TEST_F(TextureCacheGcTest, BelowTriggerNothingIsExaminedButTheReportRuns) {
    // A CPU-dirty image is evicted once usage passes the trigger, so its survival here shows that
    // the collector did not look.
    const ImageId dirty = Make(1, ImageFlagBits::CpuDirty | ImageFlagBits::Registered);
    testing::internal::CaptureStdout();
    Cycle(100, 1, below_trigger);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("Memory:"), std::string::npos)
        << "the first report prints nothing";
    EXPECT_EQ(cache->LastGcStats().examined, 0u);
    EXPECT_TRUE(Registered(dirty));
    testing::internal::CaptureStdout();
    // From second 100 to second 170 there is room for one full minute, so these three collections
    // may print one report between them. Finding the same position from the front and from the
    // back proves that there is just one.
    Cycle(130, 1, below_trigger);
    Cycle(161, 1, below_trigger);
    Cycle(170, 1, below_trigger);
    const std::string out = testing::internal::GetCapturedStdout();
    // 1024 MiB is the usage passed to Cycle; the single 16x16 image has 1024 bytes, which rounds
    // down to 0 MiB.
    EXPECT_NE(out.find("Memory: GPU adapter 1024 MiB; textures 1 (0 MiB)"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("Memory:"), out.rfind("Memory:")) << "once a minute";
    EXPECT_EQ(out.find("process -1 MiB committed"), std::string::npos) << out;
    EXPECT_EQ(out.find("-1 MiB in RAM"), std::string::npos) << out;
}

TEST_F(TextureCacheGcTest, BetweenTriggerAndPressureGpuWrittenImagesStay) {
    const ImageId dirty = Make(1, ImageFlagBits::CpuDirty | ImageFlagBits::Registered);
    const ImageId written = Make(2, GpuWritten);
    Cycle(5, 1, between);
    EXPECT_FALSE(Registered(dirty));
    EXPECT_TRUE(Registered(written));
    EXPECT_EQ(cache->LastGcStats().evicted, 1u);
    // The written image was passed over without being touched: its place in the age order is still
    // that of tick 0.
    EXPECT_EQ(At(written).lru_tick, 0u);
}

TEST_F(TextureCacheGcTest, OverPressureAtMostTwentyGoAndUnwrittenImagesStay) {
    std::vector<ImageId> dirty;
    const ImageId written = Make(0, GpuWritten);
    const ImageId maybe = Make(1, GpuWritten | ImageFlagBits::MaybeGpuDirty);
    const ImageId multisampled = Make(2, GpuWritten, 4);
    // Starting at index 10 keeps these clear of the pages used by the three images above.
    for (u32 i = 0; i < 25; ++i) {
        dirty.push_back(Make(10 + i, ImageFlagBits::CpuDirty | ImageFlagBits::Registered));
    }
    Cycle(5, 1, over_pressure);
    // No guest memory lies behind it here: the write-back fails and the
    // image keeps the GPU's data.
    EXPECT_TRUE(Registered(written));
    EXPECT_FALSE(Registered(maybe));
    EXPECT_TRUE(Registered(multisampled)) << "never dropped in the first pass";
    const auto stats = cache->LastGcStats();
    // The 19 are the maybe-dirty image and 18 of the 25 CPU-dirty ones. Together with the one kept
    // after its failed write-back they make the twenty of the pass, and 25 - 18 leaves the 7
    // counted below.
    EXPECT_EQ(stats.evicted, 19u);
    EXPECT_EQ(stats.written_back, 0u);
    EXPECT_EQ(stats.kept, 1u);
    u32 left = 0;
    for (const ImageId id : dirty) {
        left += Registered(id) ? 1 : 0;
    }
    EXPECT_EQ(left, 7u);
}

TEST_F(TextureCacheGcTest, IdleUnwritableImageIsDroppedUnderCriticalPressureAndLogged) {
    // Five collections first, so that the image is created at tick 5 and its age can be told from
    // a default of 0.
    Cycle(10, 5, below_trigger);
    const ImageId multisampled = Make(3, GpuWritten, 4);
    EXPECT_EQ(At(multisampled).last_use_tick, 5u);
    Cycle(20, 1, below_trigger);
    // Second 40 is what the minute tick reads at second 100.
    Cycle(40, 1, below_trigger);
    // Two hundred collections without a lookup make the image long idle before the pressure rises;
    // usage stays below the trigger, so none of them evicts it.
    Cycle(99, 200, below_trigger);
    testing::internal::CaptureStderr();
    Cycle(100, 1, critical);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(Registered(multisampled));
    EXPECT_EQ(cache->LastGcStats().dropped, 1u);
    // The address is GcBase plus three pages of 0x40000. The size is 16 * 16 * 4 bytes; the four
    // samples are not counted in it.
    EXPECT_NE(err.find("GPU-written image 0x20000c0000 (1024 bytes) dropped without write-back"),
              std::string::npos)
        << err;
}

TEST_F(TextureCacheGcTest, SamplerCollectorStartsAtThreeQuarters) {
    u32 made = 0;
    // Adds samplers until the cache holds count of them. The loop tests the cache's own number
    // because collections remove some, and made is never reset, so evicted descriptors are not
    // asked for again. Its low 12 bits go into min_lod and the rest into perf_mip, which keeps
    // descriptors distinct past 4096.
    const auto fill = [&](u32 count) {
        for (; cache->CachedSamplers() < count; ++made) {
            AmdGpu::Sampler sharp{};
            sharp.min_lod = made & 0xFFF;
            sharp.max_lod = 0xFFF;
            sharp.perf_mip = made >> 12;
            cache->GetSampler(sharp, {}, false, 0.0f);
        }
    };
    // The fuller the cache, the more one collection removes: 10 at 800, 20 at 900 and 60 at 970.
    fill(800);
    Cycle(1, 1, below_trigger);
    EXPECT_EQ(cache->CachedSamplers(), 790u);
    fill(900);
    Cycle(1, 1, below_trigger);
    EXPECT_EQ(cache->CachedSamplers(), 880u);
    fill(970);
    Cycle(1, 1, below_trigger);
    EXPECT_EQ(cache->CachedSamplers(), 910u);
}

TEST_F(TextureCacheGcTest, DeletingAliasMembersDissolvesTheGroup) {
    // One address with three heights gives three images that share their start, which is what
    // forms the alias group.
    const auto make = [&](u64 address, u32 height) {
        Desc desc = MakeDesc(address, Format::eR8G8B8A8Unorm, 64, height);
        return cache->FindImage(desc);
    };
    const ImageId a = make(GcBase, 64);
    const ImageId b = make(GcBase, 32);
    const ImageId c = make(GcBase, 16);
    ASSERT_EQ(cache->AliasAt(GcBase)->image_count, 3u);
    const auto free = [&](ImageId id) {
        // FreeImage is called with the image mutex held. The lock ends with the lambda, before the
        // test queries the cache again.
        std::scoped_lock lock{cache->ImageMutex()};
        cache->FreeImage(id);
    };
    free(c);
    ASSERT_TRUE(cache->AliasAt(GcBase));
    EXPECT_EQ(cache->AliasAt(GcBase)->image_count, 2u);
    EXPECT_TRUE(At(a).flags & ImageFlagBits::Aliased);
    // With b gone only a is left at the address. A single image has nothing to alias, so the group
    // disappears and the flag is taken off a.
    free(b);
    EXPECT_FALSE(cache->AliasAt(GcBase));
    EXPECT_FALSE(At(a).flags & ImageFlagBits::Aliased);
}

TEST_F(TextureCacheTest, DeletedImageIsDestroyedOnlyAfterTheGpuPassedItsTick) {
    Desc desc = MakeDesc(0x30'0000'0000ull, Format::eR8G8B8A8Unorm, 64, 64);
    const ImageId id = cache->FindImage(desc);
    ImageView& view = cache->FindTexture(id, desc, nullptr, false);
    Image& image = At(id);
    runtime->Transit(&image, vk::ImageLayout::eTransferDstOptimal,
                     vk::PipelineStageFlagBits2::eClear, vk::AccessFlagBits2::eTransferWrite);
    // The layout change has to be recorded ahead of the clear, which expects the image in
    // eTransferDstOptimal.
    runtime->FlushBarriers();
    // The handle is captured by value, so the recorded command does not depend on the Image
    // object.
    scheduler->Record([handle = image.Handle()](vk::CommandBuffer cmd) {
        const vk::ClearColorValue colour{std::array{0.5f, 0.5f, 0.5f, 1.0f}};
        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        cmd.clearColorImage(handle, vk::ImageLayout::eTransferDstOptimal, colour, range);
    });
    (void)view;
    {
        std::scoped_lock lock{cache->ImageMutex()};
        cache->FreeImage(id);
    }
    // The submission that uses the image waits for the host.
    const vk::Device device = Shared().GetDevice();
    // The timeline semaphore starts at 0 and the submission waits for 1, so the GPU cannot pass
    // the image's tick until the test signals it.
    const vk::StructureChain<vk::SemaphoreCreateInfo, vk::SemaphoreTypeCreateInfo> chain{
        {}, {vk::SemaphoreType::eTimeline, 0}};
    const vk::UniqueSemaphore gate = device.createSemaphoreUnique(chain.get());
    Vulkan::SubmitInfo info{};
    info.wait_semaphores[0] = *gate;
    info.wait_ticks[0] = 1;
    info.num_wait = 1;
    scheduler->Flush(info);
    // Popping and collecting at this point must leave the image alone, since the clear that names
    // it has not run.
    scheduler->PopPendingOperations();
    cache->RunGarbageCollector();
    EXPECT_TRUE(cache->IsImageLive(id));
    EXPECT_EQ(cache->ReclaimedImages(), 0u);

    // The gate must open before Settle; otherwise its Finish would wait for a submission that
    // cannot complete.
    const vk::SemaphoreSignalInfo open{*gate, 1};
    ASSERT_EQ(device.signalSemaphore(&open), vk::Result::eSuccess);
    Settle();
    // Settling only lets the deferred release through; the slot is checked after a further
    // collection.
    cache->RunGarbageCollector();
    EXPECT_FALSE(cache->IsImageLive(id));
    EXPECT_EQ(cache->ReclaimedImages(), 1u);
}

} // namespace
} // namespace VideoCore::Testing
