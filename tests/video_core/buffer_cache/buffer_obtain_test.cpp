// Obtaining buffers on lavapipe over a guest memory of the test's own: the
// runtime's backing reader is wrapped at link time, so every guest read the
// cache makes is seen and served from a host vector (zeros outside it).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "common/port_stats.h"
#include "port/port_copy.h"
#include "tests/support/vulkan/vk_instance_fixture.h"
#include "tests/video_core/buffer_cache/forwarding_backend.h"
#include "tests/video_core/page_tracking_doubles.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/buffer_diagnostics.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

using namespace VideoCore;

namespace {

constexpr u64 kBase = 0x10'0000'0000ull;
constexpr u64 kGuestSize = 8ull << 20;
constexpr u64 kPage = 4096;

// A second mapped window around the first arena boundary (set from the
// cache's geometry by the test that reads it), its bytes a function of the
// address.
u64 cross_boundary = kBase + (1ull << 30);
constexpr u64 kCrossHalf = 4ull << 20;
u8 CrossByte(u64 at) {
    return static_cast<u8>(((at >> 2) * 2654435761u) >> 24);
}

std::mutex guest_mutex;
std::vector<u8> guest_bytes(kGuestSize);
std::vector<std::pair<u64, u64>> guest_reads;
u64 guest_writebacks = 0;

} // namespace

extern "C" void __wrap__Z27runtime_memory_read_backingmPvm(u64 address, void* destination,
                                                           u64 size) {
    std::scoped_lock lock{guest_mutex};
    guest_reads.emplace_back(address, size);
    auto* out = static_cast<u8*>(destination);
    for (u64 i = 0; i < size; ++i) {
        const u64 at = address + i;
        if (at >= kBase && at - kBase < kGuestSize) {
            out[i] = guest_bytes[at - kBase];
        } else if (at >= cross_boundary - kCrossHalf && at < cross_boundary + kCrossHalf) {
            out[i] = CrossByte(at);
        } else {
            out[i] = 0;
        }
    }
}

// Copies back into guest memory (GPU bytes read back) land in the vector.
extern "C" bool __wrap__Z28runtime_memory_write_backingmPKvm(u64 address, const void* source,
                                                             u64 size) {
    std::scoped_lock lock{guest_mutex};
    if (address < kBase || address - kBase + size > kGuestSize) {
        return false;
    }
    std::memcpy(guest_bytes.data() + (address - kBase), source, size);
    guest_writebacks += size;
    return true;
}

namespace {

// Records what the cache asks of the texture cache.
struct RecordingTextureCache : TextureCacheLink {
    std::vector<std::tuple<u64, u64, std::string>> resolves;
    std::vector<std::pair<u64, u64>> dirty;
    bool DeferredReadback() const override { return false; }
    void QueueBufferReadback(u64, u64, Vulkan::StagingBufferRef, u64) override {}
    bool ResolveReadbacks(u64 address, u64 size, bool, std::string_view source) override {
        resolves.emplace_back(address, size, std::string{source});
        return false;
    }
    void MarkAsMaybeGpuDirty(u64 address, u64 size) override { dirty.emplace_back(address, size); }
    std::unordered_map<u64, MetaDataInfo> meta;
    std::optional<MetaDataInfo> FindMetaEntry(u64 address) override {
        const auto it = meta.find(address);
        return it == meta.end() ? std::nullopt : std::optional{it->second};
    }
    void MarkMetaWritten(u64 address) override {
        if (const auto it = meta.find(address); it != meta.end()) {
            it->second.written = true;
        }
    }
};

class BufferObtainTest : public TestSupport::VulkanInstanceTest {
protected:
    void SetUp() override {
        VulkanInstanceTest::SetUp();
        scheduler = std::make_unique<Vulkan::Scheduler>(Shared(), false);
        runtime = std::make_unique<Vulkan::Runtime>(Shared(), *scheduler);
        pages = std::make_unique<Testing::RecordingPageManager>(&rasterizer);
        cache = std::make_unique<BufferCache>(Shared(), *scheduler, *runtime, nullptr, textures,
                                              *pages->manager);
        std::mt19937 rng{7};
        std::scoped_lock lock{guest_mutex};
        std::generate(guest_bytes.begin(), guest_bytes.end(), [&] { return u8(rng()); });
        guest_reads.clear();
        guest_writebacks = 0;
    }
    void TearDown() override {
        scheduler->Finish();
        cache.reset();
        runtime.reset();
        scheduler.reset();
        pages.reset();
        VulkanInstanceTest::TearDown();
    }
    std::vector<u8> ReadBuffer(const Buffer* buffer, u64 offset, u64 size) {
        Buffer host{Shared(), 0, size, MemoryType::HostCached};
        const vk::BufferCopy copy{offset, 0, size};
        runtime->CopyBuffer(buffer, &host, std::span{&copy, 1});
        scheduler->Finish();
        host.Invalidate(0, size);
        return {host.Mapped().begin(), host.Mapped().end()};
    }
    std::vector<u8> Guest(u64 address, u64 size) {
        std::scoped_lock lock{guest_mutex};
        return {guest_bytes.begin() + (address - kBase),
                guest_bytes.begin() + (address - kBase + size)};
    }
    std::vector<std::pair<u64, u64>> TakeReads() {
        std::scoped_lock lock{guest_mutex};
        return std::exchange(guest_reads, {});
    }
    void WriteGuest(u64 address, u64 size, u8 value) {
        {
            std::scoped_lock lock{guest_mutex};
            std::fill_n(guest_bytes.begin() + (address - kBase), size, value);
        }
        cache->InvalidateMemory(address, size, false);
    }
    // The bytes a binding sees once the recorded work ran.
    std::vector<u8> Contents(std::pair<const Buffer*, u64> binding, u64 size) {
        scheduler->Finish();
        PortCopy::FlushBatch();
        PortCopy::WaitAsync();
        return ReadBuffer(binding.first, binding.second, size);
    }

    Testing::FakeRasterizer rasterizer;
    std::unique_ptr<Testing::RecordingPageManager> pages;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::Runtime> runtime;
    RecordingTextureCache textures;
    std::unique_ptr<BufferCache> cache;
};

TEST_F(BufferObtainTest, SmallReadsUseTheStreamRingAndLargerOnesTheArena) {
    struct Case {
        u32 size;
        ObtainBufferFlags flags;
        bool stream;
    };
    const Case cases[] = {
        {16384, ObtainBufferFlags::None, true},
        {16385, ObtainBufferFlags::None, false},
        {64, ObtainBufferFlags::SkipStreamRing, false},
        {64, ObtainBufferFlags::Written, false},
    };
    u64 address = kBase + 0x1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const auto binding = cache->ObtainBuffer(address, c.size, c.flags);
        ASSERT_NE(binding.first, nullptr);
        EXPECT_EQ(binding.first == &cache->GetStreamBuffer(), c.stream);
        EXPECT_EQ(Contents(binding, c.size), Guest(address, c.size));
        address += 0x20000;
    }
}

TEST_F(BufferObtainTest, OnlyCpuWrittenPagesAreUploadedAgain) {
    const u64 range = kBase + 0x100000;
    const u32 size = 16 * kPage;
    auto binding = cache->ObtainBuffer(range, size, ObtainBufferFlags::SkipStreamRing);
    EXPECT_EQ(Contents(binding, size), Guest(range, size));
    TakeReads();
    // Pages 3 and 4, and 7: two runs, three pages read.
    WriteGuest(range + 3 * kPage + 10, 2 * kPage - 20, 0xAB);
    WriteGuest(range + 7 * kPage, 8, 0xCD);
    binding = cache->ObtainBuffer(range, size, ObtainBufferFlags::SkipStreamRing);
    EXPECT_EQ(Contents(binding, size), Guest(range, size));
    const std::vector<std::pair<u64, u64>> expected{{range + 3 * kPage, 2 * kPage},
                                                    {range + 7 * kPage, kPage}};
    EXPECT_EQ(TakeReads(), expected);
    // Nothing changed: nothing read.
    cache->ObtainBuffer(range, size, ObtainBufferFlags::SkipStreamRing);
    scheduler->Finish();
    EXPECT_TRUE(TakeReads().empty());
}

TEST_F(BufferObtainTest, AWrittenBindingSendsLaterSmallReadsToTheArena) {
    const u64 range = kBase + 0x200000;
    const auto written = cache->ObtainBuffer(range, 2 * kPage, ObtainBufferFlags::Written);
    ASSERT_NE(written.first, nullptr);
    EXPECT_TRUE(cache->IsRegionGpuModified(range + kPage, 4));
    const auto read = cache->ObtainBuffer(range + 2 * kPage - 4, 4, ObtainBufferFlags::None);
    EXPECT_EQ(read.first, written.first);
    EXPECT_EQ(read.second, written.second + 2 * kPage - 4);
    cache->UnmarkRegionAsGpuModified(range, 2 * kPage, false);
    EXPECT_FALSE(cache->IsRegionGpuModified(range, 2 * kPage));
}

// A CPU write into GPU-written memory: readbacks mode 1 copies the GPU's
// bytes back first, so neither they nor the CPU's bytes are lost; mode 0
// (TARVEX_READBACKS=0) leaves guest memory as the CPU had it.
TEST_F(BufferObtainTest, CpuWriteIntoGpuWrittenMemoryKeepsBothSides) {
    const u64 range = kBase + 0x400000;
    const u32 size = 4 * kPage;
    const auto before = Guest(range, size);
    const auto binding = cache->ObtainBuffer(range, size, ObtainBufferFlags::Written);
    ASSERT_NE(binding.first, nullptr);
    runtime->FillBuffer(binding.first, binding.second, size, 0x77777777);
    scheduler->Finish();
    const u64 written = range + kPage + 100;
    cache->InvalidateMemory(written, 8, true);
    {
        std::scoped_lock lock{guest_mutex};
        std::fill_n(guest_bytes.begin() + (written - kBase), 8, u8{0xAB});
    }
    const bool mode1 = cache->GetMemoryTracker().ReadbacksMode() != 0;
    auto expected = mode1 ? std::vector<u8>(size, 0x77) : before;
    std::fill_n(expected.begin() + (written - range), 8, u8{0xAB});
    EXPECT_EQ(Guest(range, size), expected);
    if (!mode1) {
        // The page stays GPU-written; the CPU's bytes wait for the next upload.
        EXPECT_EQ(guest_writebacks, 0u);
        return;
    }
    const auto again = cache->ObtainBuffer(range, size, ObtainBufferFlags::SkipStreamRing);
    EXPECT_EQ(Contents(again, size), expected);
}

TEST_F(BufferObtainTest, TheTextureCacheResolvesReadbacksAndHearsOfWrites) {
    const u64 range = kBase + 0x500000;
    cache->ObtainBuffer(range, 64, ObtainBufferFlags::None);
    cache->ObtainBuffer(range, 2 * kPage, ObtainBufferFlags::Written);
    cache->ObtainBufferForImage(range + 4 * kPage, 256);
    using Resolve = std::tuple<u64, u64, std::string>;
    const std::vector<Resolve> expected{{range, 64, "buffer-obtain"},
                                        {range, 2 * kPage, "buffer-obtain"},
                                        {range, 2 * kPage, "buffer-upload"},
                                        {range + 4 * kPage, 256, "buffer-for-image"}};
    EXPECT_EQ(textures.resolves, expected);
    const std::vector<std::pair<u64, u64>> dirty{{range, 2 * kPage}};
    EXPECT_EQ(textures.dirty, dirty);
}

TEST_F(BufferObtainTest, ImageSourcesAreStagedGuestBytes) {
    for (const u32 size : {600u * 1024, 2560u * 1024}) {
        SCOPED_TRACE(size);
        const u64 address = kBase + 0x300000;
        const auto source = cache->ObtainBufferForImage(address, size);
        ASSERT_NE(source.first, nullptr);
        EXPECT_EQ(Contents(source, size), Guest(address, size));
    }
}

TEST_F(BufferObtainTest, RangesOutsideGuestMemoryGetNoBuffer) {
    EXPECT_EQ(cache->ObtainBuffer(1ull << 40, 65536, ObtainBufferFlags::None).first, nullptr);
    EXPECT_EQ(cache->ObtainBuffer(~u64{0} - 100, 65536, ObtainBufferFlags::Written).first, nullptr);
}

TEST_F(BufferObtainTest, UnmappedBytesReadAsZeros) {
    const u64 address = kBase + kGuestSize - 8192;
    const auto binding = cache->ObtainBuffer(address, 32768, ObtainBufferFlags::None);
    auto expected = Guest(address, 8192);
    expected.resize(32768, 0);
    EXPECT_EQ(Contents(binding, 32768), expected);
}

// Bindings are guest input: random ranges over mapped, unmapped and
// arena-crossing addresses in two arenas, and some beyond guest memory.
// Each answer lies inside its buffer; the last ones read back as guest bytes.
TEST_F(BufferObtainTest, RandomBindingsStayInsideTheirBuffers) {
    std::mt19937_64 rng{59};
    const u64 arena_bytes = cache->Geometry().arena_size;
    cross_boundary = kBase + arena_bytes;
    for (int i = 0; i < 20000; ++i) {
        const u64 pick = rng() % 16;
        u64 address = kBase + arena_bytes - kGuestSize / 2 + rng() % (2 * kGuestSize);
        if (pick == 0) {
            address = rng();
        } else if (pick == 1) {
            address = kBase + rng() % (2 * arena_bytes);
        }
        const u32 size = static_cast<u32>(pick == 2 ? rng() % (4 << 20) : rng() % 40000);
        const auto flags = static_cast<ObtainBufferFlags>(rng() % 8);
        const auto [buffer, offset] = cache->ObtainBuffer(address, size, flags);
        if (buffer == nullptr) {
            continue;
        }
        ASSERT_LE(offset + size, buffer->SizeBytes()) << std::hex << address << " " << size;
        if (i % 512 == 0) {
            scheduler->Finish();
        }
    }
    const u64 address = cross_boundary - 4096;
    const auto binding = cache->ObtainBuffer(address, 8192, ObtainBufferFlags::SkipStreamRing);
    ASSERT_NE(binding.first, nullptr);
    std::vector<u8> expected(8192);
    for (u64 i = 0; i < expected.size(); ++i) {
        expected[i] = CrossByte(address + i);
    }
    EXPECT_EQ(Contents(binding, 8192), expected);
}

// A device whose buffer limit gives 256 MiB arenas (lavapipe's can) has
// 4096 of them over the guest space; the range ends at 0xfc_0000_0000.
class QuarterGigBackend final : public Testing::ForwardingBackend {
public:
    using ForwardingBackend::ForwardingBackend;
    u64 MaxBufferSize() const override {
        return std::min<u64>(ForwardingBackend::MaxBufferSize(), 512ull << 20);
    }
};

// Written bindings in the highest arena of the range, across the 256 GiB
// boundary and just above it, and one low in the range: each reads back
// what the GPU wrote there, after the resident ranges were synchronised and
// the whole block table was cleared for shaders, whose entries for those
// blocks still point at the arenas.
TEST_F(BufferObtainTest, BindingsHighInTheRangeHoldWhatTheGpuWrote) {
    cache.reset();
    cache = std::make_unique<BufferCache>(
        Shared(), *scheduler, *runtime, nullptr, textures, *pages->manager,
        std::make_unique<QuarterGigBackend>(MakeDenseArenaBackend(Shared())));
    ASSERT_EQ(cache->Geometry().arena_size, 256ull << 20);
    ASSERT_EQ(cache->Geometry().num_arenas, 4096u);
    struct Case {
        u64 address;
        u32 size;
        u32 word;
    };
    const Case cases[] = {
        {0xfb'ffff'f000ull, 0x1000, 0x11111111}, // the range's last page
        {0xfb'f000'0000ull, 0x2000, 0x22222222}, // the highest arena's first pages
        {0x3f'ffff'f000ull, 0x2000, 0x33333333}, // across 256 GiB
        {0x40'0020'0000ull, 0x1000, 0x44444444}, // just above it
        {kBase, 0x1000, 0x55555555},             // low in the range
    };
    std::vector<std::pair<const Buffer*, u64>> bindings;
    for (const Case& c : cases) {
        const auto binding = cache->ObtainBuffer(c.address, c.size, ObtainBufferFlags::Written);
        ASSERT_NE(binding.first, nullptr) << std::hex << c.address;
        ASSERT_LE(binding.second + c.size, binding.first->SizeBytes());
        EXPECT_EQ(binding.first->CpuAddr() + binding.second, c.address);
        runtime->FillBuffer(binding.first, binding.second, c.size, c.word);
        bindings.push_back(binding);
    }
    cache->SynchronizeDmaBuffers();
    cache->MarkDmaBuffersAccessed(vk::PipelineStageFlagBits2::eComputeShader);
    const Buffer* table = cache->GetShaderPageTable();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(testing::Message() << std::hex << c.address);
        const auto again =
            cache->ObtainBuffer(c.address, c.size, ObtainBufferFlags::SkipStreamRing);
        EXPECT_EQ(again, bindings[i]);
        EXPECT_EQ(Contents(again, c.size), std::vector<u8>(c.size, u8(c.word)));
        const u64 block = c.address >> cache->BlockBits();
        const auto entry_bytes = ReadBuffer(table, block * 8, 8);
        u64 entry = 0;
        std::memcpy(&entry, entry_bytes.data(), 8);
        const u64 block_start = block << cache->BlockBits();
        EXPECT_EQ(entry,
                  cache->ArenaDeviceAddress(again.first) + block_start - again.first->CpuAddr());
    }
}

// A read of an HTILE surface that no binding wrote is its fill word in the
// arena, without guest bytes; the first read of an address says so once.
// After a written binding the range reads as uploaded guest bytes.
TEST_F(BufferObtainTest, UnwrittenHtileReadsAsItsFillWord) {
    // The report list is process-wide: a fresh address per run.
    static u64 run = 0;
    const u64 address = kBase + 0x600000 + 0x1000 * run++;
    MetaDataInfo entry{};
    entry.type = MetaType::HTile;
    entry.stencil = true;
    entry.clear_mask = 1;
    textures.meta[address] = entry;
    TakeReads();
    testing::internal::CaptureStdout();
    const auto first = cache->ObtainBuffer(address, 6, ObtainBufferFlags::None);
    const auto second = cache->ObtainBuffer(address, 6, ObtainBufferFlags::None);
    const std::string out = testing::internal::GetCapturedStdout();
    char line[96];
    std::snprintf(line, sizeof(line), "HTILE read: %#llx, 6 bytes, word 0xfffff3f0\n",
                  static_cast<unsigned long long>(address));
    EXPECT_EQ(out, line);
    ASSERT_NE(first.first, nullptr);
    EXPECT_NE(first.first, &cache->GetStreamBuffer());
    EXPECT_EQ(second, first);
    // Eight bytes of the word, and the byte after them untouched (zero).
    const std::vector<u8> expected{0xF0, 0xF3, 0xFF, 0xFF, 0xF0, 0xF3, 0xFF, 0xFF};
    auto bytes = Contents(first, 8);
    EXPECT_EQ(bytes, expected);
    EXPECT_TRUE(TakeReads().empty());

    cache->ObtainBuffer(address, 64, ObtainBufferFlags::Written);
    EXPECT_TRUE(textures.meta[address].written);
    const auto read = cache->ObtainBuffer(address, 64, ObtainBufferFlags::None);
    EXPECT_EQ(read.first, first.first);
    EXPECT_EQ(Contents(read, 64), Guest(address, 64));
}

// buffer_obtain_diagnostics_tests runs it alone with both switches on (a run
// by hand of this test alone sets them); both are read at the first binding
// of the process, so after other tests it is skipped.
TEST_F(BufferObtainTest, SwitchedOnDiagnosticsSeeBindings) {
    setenv("TARVEX_GPU_WRITE_WATCH", "0x1000720000", 0);
    setenv("TARVEX_BUFFER_STATS", "1", 0);
    const char* watch_text = std::getenv("TARVEX_GPU_WRITE_WATCH");
    if (BufferCache::Stats() == nullptr) {
        GTEST_SKIP() << "the switches were read off by an earlier binding";
    }
    const u64 watch = WriteWatchFrom(watch_text);
    ASSERT_GE(watch, kBase);
    ASSERT_LE(watch + 0x10000, kBase + kGuestSize);
    // At most four reports per process, whatever ran before.
    static u64 reported = 0;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 5; ++i) {
        cache->ObtainBuffer(watch + 0x1000 * i, 4096, ObtainBufferFlags::Written);
    }
    cache->ObtainBuffer(watch + 0x10000, 4096, ObtainBufferFlags::Written);
    const std::string out = testing::internal::GetCapturedStdout();
    std::size_t lines = 0;
    for (std::size_t at = out.find("GPU write watch: "); at != std::string::npos;
         at = out.find("GPU write watch: ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 4 - reported) << out;
    reported = 4;

    BufferStats& stats = *BufferCache::Stats();
    const u64 key = BufferStats::RegionKey(kBase + 0x700000);
    const BufferStats::Region before =
        stats.Regions().count(key) ? stats.Regions().at(key) : BufferStats::Region{};
    cache->ObtainBuffer(kBase + 0x700000, 256, ObtainBufferFlags::None);
    cache->ObtainBuffer(kBase + 0x700000, 65536, ObtainBufferFlags::None);
    const BufferStats::Region& after = stats.Regions().at(key);
    EXPECT_EQ(after.stream_copies - before.stream_copies, 1u);
    EXPECT_EQ(after.stream_bytes - before.stream_bytes, 256u);
    EXPECT_EQ(after.arena_bindings - before.arena_bindings, 1u);
    EXPECT_EQ(after.arena_bytes - before.arena_bytes, 65536u);
    // Pages this cache never uploaded: all 16 of them.
    EXPECT_EQ(after.reuploaded_bytes - before.reuploaded_bytes, 65536u);
    // The hot window: bound again two GPU frames later.
    static u64 hot_run = 0;
    const u64 hot = 0x10'4000'0000ull + 0x10000 * hot_run++;
    const u64 bucket = stats.Histogram()[1];
    cache->ObtainBuffer(hot, 64, ObtainBufferFlags::None);
    PortStats::gpu_frames += 2;
    cache->ObtainBuffer(hot, 64, ObtainBufferFlags::None);
    EXPECT_EQ(stats.Histogram()[1], bucket + 1);
}

TEST(FaultWindow, FromTheEnvironmentValue) {
    const std::pair<const char*, u64> cases[] = {
        {nullptr, 256 * 1024}, {"4", 4096},         {"0", 4096},       {"text", 256 * 1024},
        {"5", 8192},           {"300", 512 * 1024}, {"5000", 1 << 20}, {"1024", 1 << 20},
    };
    for (const auto& [value, window] : cases) {
        EXPECT_EQ(BufferCache::FaultWindowFrom(value), window) << (value ? value : "unset");
    }
}

} // namespace
