// GPU-written images back into guest memory on lavapipe with the validation
// layer silent, over a guest memory of the test's own (the runtime's backing
// reader and writer wrapped at link time): one-row images, linear targets
// landed at once or queued as pending readbacks, cancellation, write-back of
// tiled images before eviction against the tiling reference, and raw dumps.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "tests/support/regex_check.h"
#include "tests/support/temp_dir.h"
#include "tests/video_core/texture_cache/texture_cache_guest_fixture.h"
#include "tests/video_core/texture_cache/tiling_cases.h"
#include "video_core/renderer_vulkan/device/vk_wait_diagnostics.h"

namespace {
// Unmapped guest memory: writes fail there.
constexpr u64 Unmapped = VideoCore::Testing::GuestBase + VideoCore::Testing::GuestSize;

// Linear targets are downloaded: set before the first cache reads it, so the
// binary behaves the same when run by hand.
const bool readback_linear = [] { return ::setenv("TARVEX_READBACK_LINEAR", "1", 1) == 0; }();

// The end is exclusive: a range that stops exactly at GuestBase + GuestSize is inside. Unmapped is
// that very address, so a write of even one byte there is refused.
bool InGuest(u64 address, u64 size) {
    using namespace VideoCore::Testing;
    return address >= GuestBase && address + size <= GuestBase + GuestSize;
}
} // namespace

// The linker sends calls of the wrapped function here by symbol name. The part after __wrap_ is
// the mangled name, which encodes the parameter types, so a changed signature needs a changed
// name. extern "C" keeps the compiler from mangling it a second time.
extern "C" bool __wrap__Z28runtime_memory_write_backingmPKvm(u64 address, const void* source,
                                                             u64 size) {
    using namespace VideoCore::Testing;
    // A range that is only partly inside is refused as a whole: nothing is written and the caller
    // sees the failure.
    if (!InGuest(address, size)) {
        return false;
    }
    Poke(address, source, size);
    return true;
}

namespace VideoCore::Testing {
namespace {

using vk::Format;
constexpr u32 Blue = 0xFFFF0000u; // RGBA8 (0, 0, 255, 255)

// The folder of every dump of this process, fixed before the first one.
const std::filesystem::path& DumpFolder() {
    // Initialised once per process, so every later call gives the same folder even if the variable
    // is changed in between.
    static const std::filesystem::path folder = [] {
        // A variable that is set but empty counts as not set.
        if (const char* chosen = std::getenv("TARVEX_DIAG_DIR"); chosen && *chosen) {
            return std::filesystem::path{chosen};
        }
        // Static, so the directory object lives until the process ends and not just until the
        // lambda returns. The variable is then pointed at it for the dumps that follow.
        static TestSupport::TempDir dir;
        ::setenv("TARVEX_DIAG_DIR", dir.path().c_str(), 1);
        return std::filesystem::path{dir.path()};
    }();
    return folder;
}

// Readbacks happen at once unless a test calls Deferred(), which has to come before the images it
// wants queued.
class ReadbackTest : public GuestCacheTest {
protected:
    // The environment belongs to the process, so a variable left behind would make the caches of
    // later tests defer as well. Removing one that was never set does no harm.
    void TearDown() override {
        ::unsetenv("TARVEX_DEFERRED_READBACK");
        GuestCacheTest::TearDown();
    }
    void Deferred() {
        ::setenv("TARVEX_DEFERRED_READBACK", "1", 1);
        // The new cache is made after the variable is set and replaces the current one; ids
        // obtained before this call must not be used with it.
        MakeCache();
    }
    // A linear render target the GPU clears to colour.
    ImageId RenderedTarget(u64 address, u32 width, u32 height, u32 colour) {
        // The same descriptor goes through both lookups, since the second takes the image id
        // together with the description of the target. After the clear the image is in the
        // download set, which ProcessDownloadImages works through.
        Desc desc = LinearDesc(address, width, height);
        desc.binding = Binding::RenderTarget;
        const ImageId id = cache->FindImage(desc);
        cache->FindRenderTarget(id, desc);
        Clear(id, colour);
        return id;
    }
    // The number of read watchers on the page holding the address: the tests expect 1 while a
    // deferred readback is pending there and 0 once it has landed or been cancelled.
    u32 ReadWatchers(u64 address) { return pages->manager->StateOf(address).read_watchers; }
};

TEST(DownloadSizeTest, ComputedInSixtyFourBits) {
    ImageInfo info;
    info.width = info.pitch = info.height = 16384;
    info.bits_per_element = 128;
    info.layers = 8;
    // 128 bits are 16 bytes, so this is 2^14 * 2^14 * 2^4 * 2^3 = 2^35 bytes. In 32 bits the
    // product would wrap to 0.
    EXPECT_EQ(FirstLevelDownloadBytes(info), u64{16384} * 16384 * 16 * 8); // 32 GiB
    info.layers = 1;
    info.bits_per_element = 32;
    // The width stays at 16384 while the pitch drops to 64. The expected 64 * 2 * 4 = 512 bytes
    // show that the pitch is what counts.
    info.pitch = 64;
    info.height = 2;
    EXPECT_EQ(FirstLevelDownloadBytes(info), 512u);
}

TEST_F(ReadbackTest, TinyImagesAreOneShortRow) {
    // Pairs on both sides of each limit: a linear row may have 1024 texels but not 1025, a tiled
    // one only a single texel, and a second row rules an image out.
    const struct {
        u32 width;
        u32 height;
        bool tiled;
        bool tiny;
    } cases[] = {{1024, 1, false, true},
                 {1025, 1, false, false},
                 {1, 1, true, true},
                 {2, 1, true, false},
                 {16, 2, false, false}};
    u64 address = Base;
    for (const auto& c : cases) {
        Desc desc = LinearDesc(address, c.width, c.height);
        const ImageId id = cache->FindImage(desc);
        if (c.tiled) {
            // Set on the cached image after the lookup, so the lookup itself still sees a linear
            // description.
            At(id).info.properties |= ImageInfo::Tiled;
        }
        EXPECT_EQ(cache->IsTinyReadbackImage(At(id)), c.tiny) << c.width << "x" << c.height;
        // The largest image takes about 4 KiB, so steps of 64 KiB keep the cases from overlapping
        // in the shared cache.
        address += 64 * 1024;
    }
}

TEST_F(ReadbackTest, ATinyRowReachesTheBufferCacheCopy) {
    const ImageId id = RenderedTarget(Base + 0x8000, 16, 1, Blue);
    // Queueing only notes the image; ProcessTinyReadbacks records the copy into the buffer cache.
    // Guest memory gets the bytes last, when ReadMemory runs after the GPU has finished.
    ASSERT_TRUE(cache->QueueTinyReadback(id));
    cache->ProcessTinyReadbacks();
    EXPECT_TRUE(buffers->IsRegionGpuModified(Base + 0x8000, 64));
    scheduler->Finish();
    buffers->ReadMemory(Base + 0x8000, 64, false, true);
    EXPECT_TRUE(AllPixels(GuestBytes(Base + 0x8000, 64), 0, 64, Blue));
    // Cancelled over its range: nothing is copied.
    ASSERT_TRUE(cache->QueueTinyReadback(id));
    // Bytes 100 to 103 lie past the 64 bytes of pixels in the row, and the queued copy is still
    // expected to be dropped.
    cache->CancelTinyReadbacks(Base + 0x8000 + 100, 4);
    // The new colour tells the outcomes apart: had the cancelled copy run after all, guest memory
    // would turn red.
    Clear(id, Red);
    cache->ProcessTinyReadbacks();
    scheduler->Finish();
    buffers->ReadMemory(Base + 0x8000, 64, false, true);
    EXPECT_TRUE(AllPixels(GuestBytes(Base + 0x8000, 64), 0, 64, Blue));
}

TEST_F(ReadbackTest, ALinearTargetLandsAtTheSubmission) {
    const ImageId id = RenderedTarget(Base, 64, 64, Blue);
    EXPECT_TRUE(cache->InDownloadSet(id));
    // Without deferral the bytes are in guest memory when this returns, so the test needs no
    // Finish() before reading them. The result is the number of images downloaded.
    EXPECT_EQ(cache->ProcessDownloadImages(), 1u);
    EXPECT_FALSE(cache->InDownloadSet(id));
    EXPECT_TRUE(AllPixels(GuestBytes(Base, 64 * 64 * 4), 0, 64 * 64 * 4, Blue));
    // Not written again: nothing more is downloaded.
    EXPECT_EQ(cache->ProcessDownloadImages(), 0u);
}

TEST_F(ReadbackTest, DeferredReadbackLandsWhenTheGuestReads) {
    Deferred();
    RenderedTarget(Base, 64, 64, Blue);
    cache->ProcessDownloadImages();
    {
        // The pending list is read under its mutex, and the block gives the lock up before the
        // cache is called again.
        std::scoped_lock lock{cache->ReadbackMutex()};
        EXPECT_EQ(cache->ReadbackState().Size(), 1u);
    }
    EXPECT_EQ(ReadWatchers(Base + 0x1000), 1u);
    // The first byte after the image, Base + 0x4000, so no pending readback is hit. The empty
    // range in the next check hits none either, although it starts on the image.
    EXPECT_FALSE(cache->ResolveReadbacks(Base + 64 * 64 * 4, 4, true, "cpu-read"));
    EXPECT_FALSE(cache->ResolveReadbacks(Base, 0, true, "cpu-read"));
    // A read of four bytes lands the whole image: all 16384 bytes are compared below. The entry is
    // used up by this, so the same call at the end of the test finds nothing.
    EXPECT_TRUE(cache->ResolveReadbacks(Base + 0x1000, 4, true, "cpu-read"));
    EXPECT_TRUE(AllPixels(GuestBytes(Base, 64 * 64 * 4), 0, 64 * 64 * 4, Blue));
    EXPECT_EQ(ReadWatchers(Base + 0x1000), 0u);
    EXPECT_FALSE(cache->ResolveReadbacks(Base + 0x1000, 4, true, "cpu-read"));
}

TEST_F(ReadbackTest, DeferredReadbacksLandByTickAndCancelledOnesNever) {
    Deferred();
    RenderedTarget(Base, 32, 32, Blue);
    const ImageId second = RenderedTarget(Base + 0x10000, 32, 32, Red);
    cache->ProcessDownloadImages();
    // Sixteen bytes are enough to cancel the readback of the whole 4096-byte image, and its read
    // watcher goes with it.
    cache->CancelReadbacks(Base + 0x10000, 16);
    EXPECT_EQ(ReadWatchers(Base + 0x10000), 0u);
    EXPECT_EQ(ReadWatchers(Base), 1u);
    // Waits for the GPU only. The finished copy reaches guest memory in the ProcessDownloadImages
    // call after it.
    scheduler->Finish();
    // The next submission retires what the GPU finished.
    cache->ProcessDownloadImages();
    EXPECT_TRUE(AllPixels(GuestBytes(Base, 32 * 32 * 4), 0, 32 * 32 * 4, Blue));
    // The cancelled image leaves its range as it was, still zero, although the GPU had cleared the
    // image to red.
    EXPECT_TRUE(AllPixels(GuestBytes(Base + 0x10000, 32 * 32 * 4), 0, 32 * 32 * 4, 0));
    EXPECT_EQ(ReadWatchers(Base), 0u);
    std::scoped_lock lock{cache->ReadbackMutex()};
    EXPECT_EQ(cache->ReadbackState().Size(), 0u);
    EXPECT_EQ(cache->ReadbackState().Stats().canceled, 1u);
    (void)second;
}

TEST_F(ReadbackTest, DeletingAnImageCancelsItsPendingReadback) {
    Deferred();
    const ImageId id = RenderedTarget(Base, 32, 32, Blue);
    cache->ProcessDownloadImages();
    {
        // FreeImage is called with the image mutex held, so the pending readback has to be
        // resolved under that lock.
        std::scoped_lock lock{cache->ImageMutex()};
        cache->FreeImage(id); // resolves first: the bytes land
    }
    EXPECT_TRUE(AllPixels(GuestBytes(Base, 32 * 32 * 4), 0, 32 * 32 * 4, Blue));
    EXPECT_EQ(ReadWatchers(Base), 0u);
}

TEST_F(ReadbackTest, ADownloadIntoUnmappedMemoryIsNotTakenAsLanded) {
    Desc desc = LinearDesc(Base, 16, 16);
    const ImageId id = cache->FindImage(desc);
    Clear(id, Blue);
    At(id).flags |= ImageFlagBits::GpuModified;
    // Changed only after the lookup and the clear, so the image is created normally and just the
    // write-back meets the unmapped address, where the wrapped writer returns false.
    At(id).info.guest_address = Unmapped; // as if the memory went away
    testing::internal::CaptureStdout();
    EXPECT_FALSE(cache->DownloadImageMemory(id, TextureCache::Synchronous |
                                                    TextureCache::UnmarkGpuModified));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Readback: could not write"),
              std::string::npos);
    // Puts back the address the image was found under, so the cleanup after the test does not work
    // with the unmapped one.
    At(id).info.guest_address = Base;
}

TEST_F(ReadbackTest, TiledImageIsWrittenBackLikeTheReference) {
    TiledSample sample = Thin1DSample(Base);
    const TilingReference::Surface& s = sample.s;
    const std::vector<u32>& offsets = sample.offsets;
    Desc& desc = sample.desc;
    FillPattern(Base, s.guest_size, 9);
    const ImageId id = cache->FindImage(desc);
    cache->UpdateImage(id);
    // The image as the GPU holds it after the upload, in row order. It is the expected content
    // once guest memory has been wiped.
    const std::vector<u8> linear = Download(id);
    // The GPU's data goes back into cleared guest memory.
    FillPattern(Base, s.guest_size, 0);
    // With zeros in guest memory, the pattern can only come back through the download.
    std::vector<u8> zeros(s.guest_size);
    Poke(Base, zeros.data(), zeros.size());
    // The contents came from guest memory, not from the GPU, so the mark that makes them worth
    // writing back is set by hand.
    At(id).flags |= ImageFlagBits::GpuModified;
    EXPECT_TRUE(cache->DownloadImageMemory(id, TextureCache::Synchronous |
                                                   TextureCache::UnmarkGpuModified));
    const std::vector<u8> tiled = GuestBytes(Base, s.guest_size);
    u32 mismatches = 0;
    for (u32 g = 0; g < 64 * 64; ++g) {
        // Texel g stands at byte g * 4 in the linear copy and at offsets[g] in the tiled one;
        // texel 65, for example, is x 1, y 1 and linear byte 260. Counting gives one result
        // instead of up to 4096 failures.
        mismatches += std::memcmp(&linear[g * 4], &tiled[offsets[g]], 4) != 0;
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST_F(ReadbackTest, UnderPressureTheCollectorWritesBackBeforeEvicting) {
    constexpr u64 GiB = 1ull << 30;
    // Starts from the answers of the shared device and replaces those the collector's decision
    // depends on, so the test does not vary with the memory of the machine.
    auto answers = TextureCache::AnswersOf(Shared());
    answers.memory_budget = true;
    answers.total_budget = s64(4 * GiB);
    // About 3.33 of 4 GiB, or 83 percent of the budget.
    answers.memory_usage = [] { return 3 * GiB + GiB / 3; }; // over pressure
    answers.budget_now = [] { return 4 * GiB; };
    answers.steady_ns = [] { return u64{5'000'000'000}; };
    answers.driver_id = 28;
    // The cache has to be built with these answers before any image is looked up in it.
    MakeCache(answers);
    TiledSample sample = Thin1DSample(Base);
    const TilingReference::Surface& s = sample.s;
    const std::vector<u32>& offsets = sample.offsets;
    Desc& desc = sample.desc;
    FillPattern(Base, s.guest_size, 3);
    const ImageId id = cache->FindImage(desc);
    cache->UpdateImage(id);
    const std::vector<u8> linear = Download(id);
    std::vector<u8> zeros(s.guest_size);
    Poke(Base, zeros.data(), zeros.size());
    // Assigned, not ORed, so all other flags are dropped. Registered has to be named again, or the
    // image would already look evicted to the check below.
    At(id).flags = ImageFlagBits::GpuModified | ImageFlagBits::Registered;
    cache->RunGarbageCollector();
    EXPECT_EQ(cache->LastGcStats().written_back, 1u);
    // Evicted means either gone or no longer registered; the flags are read only if the id is
    // still live.
    EXPECT_FALSE(cache->IsImageLive(id) && (At(id).flags & ImageFlagBits::Registered));
    const std::vector<u8> tiled = GuestBytes(Base, s.guest_size);
    u32 mismatches = 0;
    for (u32 g = 0; g < 64 * 64; ++g) {
        mismatches += std::memcmp(&linear[g * 4], &tiled[offsets[g]], 4) != 0;
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST_F(ReadbackTest, DumpWritesTheFirstLevelUnderTheChosenFolder) {
    const std::filesystem::path& folder = DumpFolder();
    const ImageId id = RenderedTarget(Base, 64, 64, Blue);
    const std::optional<std::string> path = cache->DiagDumpImage(id, "tag");
    ASSERT_TRUE(path);
    const std::string name = std::filesystem::path{*path}.filename();
    // After the three-digit counter and the tag come the address, the size, the pitch, four bytes
    // per texel and the format as its Vulkan number, 37 for R8G8B8A8Unorm.
    EXPECT_TRUE(TestSupport::MatchesRegex(name, "[0-9]{3}_tag_1000000000_64x64_p64_b4_f37\\.raw"));
    EXPECT_EQ(std::filesystem::path{*path}.parent_path(), folder);
    std::ifstream file{*path, std::ios::binary};
    const std::vector<u8> bytes{std::istreambuf_iterator<char>{file}, {}};
    // 64 * 64 * 4 bytes exactly: the file holds the pixels alone, with no header.
    ASSERT_EQ(bytes.size(), 16384u);
    EXPECT_TRUE(AllPixels(bytes, 0, bytes.size(), Blue));
}

TEST_F(ReadbackTest, DumpNeverFollowsALink) {
    const std::filesystem::path& folder = DumpFolder();
    TestSupport::TempDir outside;
    const std::filesystem::path victim = std::filesystem::path{outside.path()} / "victim";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // links are made.
    std::ofstream{victim} << "keep";
    // Whatever the dump counter says, the name it takes is a link.
    for (int i = 0; i < 1000; ++i) {
        const std::string name = fmt::format("{:03d}_link_1000000000_8x8_p8_b4_f37.raw", i);
        // With an error code the call reports failure without throwing, so a name that already
        // exists does not stop the loop. The tag in the names keeps these links out of the way of
        // dumps with other tags.
        std::error_code ignored;
        std::filesystem::create_symlink(victim, folder / name, ignored);
    }
    const ImageId id = RenderedTarget(Base, 8, 8, Blue);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(cache->DiagDumpImage(id, "link"));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Diag: cannot write"), std::string::npos);
    std::ifstream file{victim};
    std::string text;
    file >> text;
    // A dump written through the link would have replaced this text in a file outside the dump
    // folder.
    EXPECT_EQ(text, "keep");
}

TEST_F(ReadbackTest, DumpsOfDepthOnlyForFloatDepth) {
    DumpFolder();
    Desc d16 = MakeDesc(Base, Format::eD16Unorm, 16, 16, 1, 1, ImageInfo::IsDepthProperty);
    // The texel size and the guest size are set by hand for two-byte depth: 16 * 16 * 2 = 512
    // bytes.
    d16.info.bits_per_element = 16;
    d16.info.guest_size = 16 * 16 * 2;
    const ImageId id16 = cache->FindImage(d16);
    EXPECT_FALSE(cache->DiagDumpImage(id16, "d16"));
    Desc d32 =
        MakeDesc(Base + 0x10000, Format::eD32Sfloat, 16, 16, 1, 1, ImageInfo::IsDepthProperty);
    const ImageId id32 = cache->FindImage(d32);
    const std::optional<std::string> path = cache->DiagDumpImage(id32, "d32");
    ASSERT_TRUE(path);
    EXPECT_EQ(std::filesystem::file_size(*path), 16u * 16 * 4);
    // 126 is the Vulkan number of D32Sfloat; its texels are four bytes, which gives the 1024 bytes
    // checked above.
    EXPECT_NE(path->find("_b4_f126.raw"), std::string::npos);
}

// Run with a TARVEX_DIAG_DIR longer than 511 characters: refused, not cut.
TEST_F(ReadbackTest, ALongDumpFolderIsRefused) {
    const char* chosen = std::getenv("TARVEX_DIAG_DIR");
    // Null is tested first because a string_view cannot be built from it. A folder that
    // DumpFolder() set earlier in the same process is short and leads to the skip as well.
    if (chosen == nullptr || std::string_view{chosen}.size() <= 511) {
        GTEST_SKIP() << "needs a TARVEX_DIAG_DIR longer than 511 characters";
    }
    const ImageId id = RenderedTarget(Base, 8, 8, Blue);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(cache->DiagDumpImage(id, "long"));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("refused"), std::string::npos);
}

// Run with TARVEX_PERF_DIAG=1: deferred downloads fill 16 profile slots,
// the 17th image gets none, and a guest read while pending is counted.
TEST_F(ReadbackTest, SixteenImagesGetProfileSlots) {
    if (!Vulkan::WaitDiagnostics::Enabled()) {
        GTEST_SKIP() << "needs TARVEX_PERF_DIAG=1";
    }
    Deferred();
    testing::internal::CaptureStdout();
    cache->ProcessDownloadImages(); // the first profile line comes at once
    std::vector<u64> addresses;
    for (u32 i = 0; i < 17; ++i) {
        // Each image takes 256 bytes and they lie 0x2000 apart, so the read further down can touch
        // only one of them.
        addresses.push_back(Base + i * 0x2000);
        RenderedTarget(addresses.back(), 8, 8, Blue);
        // One submission for each image, so the slots fill in the order of the addresses and every
        // image has a single copy.
        cache->ProcessDownloadImages();
    }
    // Byte 16 belongs to the first image, so only its slot may show an access.
    EXPECT_TRUE(cache->ResolveReadbacks(Base + 16, 4, true, "cpu-read"));
    testing::internal::GetCapturedStdout();
    const auto slots = cache->ReadbackSlots();
    for (u32 i = 0; i < 17; ++i) {
        const auto it =
            std::ranges::find(slots, addresses[i], &TextureCache::ReadbackImageStat::address);
        // An assertion that ends the test, because the iterator is dereferenced right after it for
        // the first sixteen images.
        ASSERT_EQ(it != slots.end(), i < 16) << i;
        if (i < 16) {
            EXPECT_EQ(it->copies, 1u);
            EXPECT_EQ(it->width, 8u);
            EXPECT_EQ(it->cpu_accesses, i == 0 ? 1u : 0u);
        }
    }
    const TextureCache::ReadbackImageStat first = slots[0];
    testing::internal::CaptureStdout();
    {
        std::scoped_lock lock{cache->ReadbackMutex()};
        cache->PrintReadbackProfile();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // The text stops after "waits ", since that number depends on whether the GPU was already done
    // when the read came.
    EXPECT_NE(out.find("Readback source cpu-read: hits 1, waits "), std::string::npos) << out;
    EXPECT_NE(out.find(fmt::format("Readback image {:#x}: 8x8, 32 bits, R8G8B8A8Unorm, 1 copies, "
                                   "1 CPU accesses while pending\n",
                                   first.address)),
              std::string::npos)
        << out;
}

TEST_F(ReadbackTest, ProfileLinesHaveTheirFormat) {
    testing::internal::CaptureStdout();
    {
        std::scoped_lock lock{cache->ReadbackMutex()};
        cache->PrintReadbackProfile();
    }
    // The whole output is compared: a cache that has queued nothing prints the totals only,
    // without lines for sources or images.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Readback profile: queued 0, completed 0, demand/budget waits 0, canceled 0, "
              "pending 0.00 MiB, peak 0.00 MiB\n");
}

} // namespace
} // namespace VideoCore::Testing
