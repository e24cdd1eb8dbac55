// The "GPB1" pipeline-binary files, the folder trim, the legacy names, the
// compatibility word, and the cached creation against a fake driver table
// (lavapipe has no pipeline-binary extension).
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <xxhash.h>

#include "tests/support/temp_dir.h"
#include "video_core/renderer_vulkan/pipeline/vk_async_compiler.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_binary.h"

namespace {

namespace fs = std::filesystem;
using namespace Vulkan;
using PipelineBinaryCache::Binaries;
using PipelineBinaryCache::Binary;

// Exercises the file format for pipeline binaries, the trimming of their folder and the pipeline
// creation that goes through them. The format tests encode fixed keys and byte patterns, then
// alter copies and re-stamp the checksum to reach the checks behind it. The creation tests replace
// the driver's entry points with functions that record calls in one FakeDriver, reached through a
// global pointer that the fixture sets before each test and clears afterwards. The statistics
// counters outlive a single test, so tests compare differences instead of absolute values.
std::vector<u8> Bytes(std::size_t n, u8 seed) {
    std::vector<u8> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<u8>(seed + i * 7);
    }
    return out;
}

// GlobalKey() wraps these same bytes for the creation tests, so a file encoded directly with
// kGlobal is accepted by the cached creation.
const std::vector<u8> kGlobal = Bytes(16, 1);
const std::vector<u8> kPipelineKey = Bytes(20, 2);

Binaries TwoBinaries() {
    // The second entry pairs the longest key, 32 bytes, with a single byte of data, so the round
    // trip covers both of those bounds.
    return {Binary{Bytes(4, 3), Bytes(100, 4)}, Binary{Bytes(32, 5), Bytes(1, 6)}};
}

// Re-stamps the trailing checksum so that a reader gets past it.
void Restamp(std::vector<u8>& file) {
    // The last 8 bytes hold the XXH3 hash of everything before them. A file shorter than 8 bytes
    // would make the subtraction wrap, so callers must not pass one.
    const u64 hash = XXH3_64bits(file.data(), file.size() - 8);
    std::memcpy(file.data() + file.size() - 8, &hash, 8);
}

std::vector<u8> ReadAll(const fs::path& path) {
    std::ifstream file{path, std::ios::binary};
    // A file that cannot be opened gives an empty vector, so the caller has to check the size
    // before looking at the bytes.
    return {std::istreambuf_iterator<char>{file}, {}};
}

TEST(PipelineBinaryFile, RoundTrip) {
    const Binaries binaries = TwoBinaries();
    const std::vector<u8> file = PipelineBinaryCache::Encode(kGlobal, kPipelineKey, 0, binaries);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(std::memcmp(file.data(), "GPB1", 4), 0);
    // Both keys and the value must equal those given to Encode; a difference in one of them yields
    // no result.
    EXPECT_EQ(PipelineBinaryCache::Decode(file, kGlobal, kPipelineKey, 0), binaries);
}

TEST(PipelineBinaryFile, EncodeRefusesOutOfBounds) {
    const Binaries too_many(33, Binary{Bytes(1, 0), Bytes(1, 0)});
    const Binaries long_key{Binary{Bytes(33, 0), Bytes(1, 0)}};
    const Binaries empty_data{Binary{Bytes(1, 0), {}}};
    const Binaries none;
    // Encode reports a refusal by returning an empty vector. 33 binaries, a 33-byte key, a binary
    // without data and an empty list are each refused as a whole, so no shortened file results.
    for (const Binaries* list : {&too_many, &long_key, &empty_data, &none}) {
        EXPECT_TRUE(PipelineBinaryCache::Encode(kGlobal, kPipelineKey, 0, *list).empty());
    }
    // The length rule holds for the keys that identify the file too: 33 bytes are too many, and
    // zero bytes are refused as well.
    EXPECT_TRUE(PipelineBinaryCache::Encode(Bytes(33, 0), kPipelineKey, 0, TwoBinaries()).empty());
    EXPECT_TRUE(PipelineBinaryCache::Encode({}, kPipelineKey, 0, TwoBinaries()).empty());
    // Save turns down an empty vector, so a refused Encode passed straight on to it does not leave
    // an empty file behind.
    EXPECT_FALSE(PipelineBinaryCache::Save(fs::temp_directory_path() / "never.bin", {}));
}

TEST(PipelineBinaryFile, DecodeRejectsForeignOrMalformed) {
    const std::vector<u8> good =
        PipelineBinaryCache::Encode(kGlobal, kPipelineKey, 0, TwoBinaries());
    struct Case {
        const char* name;
        std::vector<u8> file;
        // The defaults are what the good file was encoded with, so a row that leaves them alone is
        // refused for its bytes and not for its keys.
        std::vector<u8> global = kGlobal;
        std::vector<u8> pipeline = kPipelineKey;
        u64 value = 0;
    };
    std::vector<Case> cases;
    cases.push_back({"foreign global key", good, Bytes(16, 9)});
    cases.push_back({"foreign pipeline key", good, kGlobal, Bytes(20, 9)});
    // The value has to agree from both sides: here 0 is stored and 1 expected, in the next row 5
    // is stored and 0 expected.
    cases.push_back({"other expected value", good, kGlobal, kPipelineKey, 1});
    cases.push_back({"nonzero stored value",
                     PipelineBinaryCache::Encode(kGlobal, kPipelineKey, 5, TwoBinaries())});
    std::vector<u8> version2 = good;
    // Byte 4 comes right after the four characters "GPB1". With the checksum stamped again, the
    // refusal must come from the changed byte itself.
    version2[4] = 2;
    Restamp(version2);
    cases.push_back({"version 2", version2});
    std::vector<u8> extra = good;
    // The byte goes in ahead of the 8 checksum bytes, so the checksum can be valid while one byte
    // is left over behind the last binary.
    extra.insert(extra.end() - 8, u8{0});
    Restamp(extra);
    cases.push_back({"extra byte before the checksum", extra});
    std::vector<u8> flipped = good;
    // No Restamp follows here on purpose: the stored hash must no longer fit the contents.
    flipped[40] ^= 1;
    cases.push_back({"bad checksum", flipped});
    // Seven bytes cannot even hold the 8-byte checksum, so the length has to be checked before the
    // hash is located.
    cases.push_back({"too short", std::vector<u8>(7)});
    for (const Case& c : cases) {
        EXPECT_FALSE(PipelineBinaryCache::Decode(c.file, c.global, c.pipeline, c.value)) << c.name;
    }
}

TEST(PipelineBinaryFile, LargestKeyAndFileAccepted) {
    TestSupport::TempDir dir;
    const std::vector<u8> key32 = Bytes(32, 7);
    // 108 bytes of framing around one binary with a 32-byte key.
    const std::size_t data_bytes = PipelineBinaryCache::MaxFileBytes - 108 - 32;
    const Binaries binaries{Binary{key32, std::vector<u8>(data_bytes, 0x5A)}};
    const std::vector<u8> file = PipelineBinaryCache::Encode(key32, key32, 0, binaries);
    // A file of exactly MaxFileBytes must pass Encode, Save and Load alike; one more data byte,
    // below, is already refused by Encode.
    ASSERT_EQ(file.size(), PipelineBinaryCache::MaxFileBytes);
    const fs::path path = dir.path() / "big.bin";
    ASSERT_TRUE(PipelineBinaryCache::Save(path, file));
    EXPECT_EQ(PipelineBinaryCache::Load(path, key32, key32, 0), binaries);
    const Binaries one_more{Binary{key32, std::vector<u8>(data_bytes + 1, 0x5A)}};
    EXPECT_TRUE(PipelineBinaryCache::Encode(key32, key32, 0, one_more).empty());
}

// A named pipe where a binary's file belongs is refused and left, never
// waited on (the alarm's signal ends a held test, a failure).
TEST(PipelineBinaryFile, ANamedPipeIsRefusedAtOnce) {
    TestSupport::TempDir dir;
    const std::vector<u8> key32 = Bytes(32, 7);
    const fs::path path = dir.path() / "piped.bin";
    // Nobody opens the other end of the pipe, so an ordinary blocking open for reading would wait
    // forever.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    ::alarm(120);
    EXPECT_FALSE(PipelineBinaryCache::Load(path, key32, key32, 0));
    ::alarm(0);
    EXPECT_TRUE(fs::is_fifo(path));
}

// Mutated files with the checksum re-stamped, so that the parser runs: a
// result is only ever a set of binaries that encodes back to the same file.
TEST(PipelineBinaryFile, FuzzedFilesDecodeOnlyWhenEveryCheckHolds) {
    const std::vector<u8> good =
        PipelineBinaryCache::Encode(kGlobal, kPipelineKey, 0, TwoBinaries());
    // The fixed seed repeats the same edits on each run, so a failing round can be reproduced.
    std::mt19937 rng{52};
    int accepted = 0;
    for (int round = 0; round < 10000; ++round) {
        std::vector<u8> file = good;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 4) {
            case 0:
                file[rng() % file.size()] ^= static_cast<u8>(1u << (rng() % 8));
                break;
            case 1:
                file[rng() % file.size()] = static_cast<u8>(rng());
                break;
            case 2:
                // Cuts 1 to 16 bytes. Four edits take off 64 at most, and the two binaries alone
                // hold 4 + 100 + 32 + 1 = 137 bytes, so the subtraction cannot wrap and Restamp
                // keeps its 8 bytes.
                file.resize(std::max<std::size_t>(8, file.size() - 1 - rng() % 16));
                break;
            default:
                file.insert(file.begin() + static_cast<long>(rng() % file.size()),
                            static_cast<u8>(rng()));
                break;
            }
        }
        Restamp(file);
        // An exact-size copy so that a read past the end is caught.
        const std::unique_ptr<u8[]> exact{new u8[file.size()]};
        std::memcpy(exact.get(), file.data(), file.size());
        const auto decoded =
            PipelineBinaryCache::Decode({exact.get(), file.size()}, kGlobal, kPipelineKey, 0);
        // Some rounds are rightly accepted: an edit may hit only the checksum, which Restamp
        // rewrites, or a data byte, which gives a valid file with other contents. That is why the
        // result is encoded again and compared with the file, not with the original binaries.
        if (decoded) {
            ++accepted;
            EXPECT_EQ(PipelineBinaryCache::Encode(kGlobal, kPipelineKey, 0, *decoded), file);
        }
    }
    // Guards against a decoder that lets every damaged file through.
    EXPECT_LT(accepted, 10000);
}

TEST(PipelineBinaryFolder, TrimRemovesOldestDownToThreeQuarters) {
    TestSupport::TempDir dir;
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 8; ++i) {
        const fs::path path = dir.path() / ("p" + std::to_string(i) + ".bin");
        std::ofstream{path, std::ios::binary} << std::string(1000, 'x');
        // The files are written within moments of each other, so their times are set by hand: p0
        // is eight hours old and p7 one hour, which fixes the order of removal.
        fs::last_write_time(path, now - std::chrono::hours{8 - i});
    }
    const fs::path fresh_tmp = dir.path() / "p9.bin.1.0.tmp";
    const fs::path stale_tmp = dir.path() / "p9.bin.1.1.tmp";
    std::ofstream{fresh_tmp} << "x";
    std::ofstream{stale_tmp} << "x";
    // At just over ten minutes this leftover is old enough to be removed, while the one written a
    // moment ago stays. Its removal is not part of the count of 4 returned below.
    fs::last_write_time(stale_tmp, now - std::chrono::seconds{601});

    testing::internal::CaptureStdout();
    // 8000 bytes over a 6000-byte budget: down to 4500, the three oldest go.
    EXPECT_EQ(TrimPipelineBinaries(dir.path(), 6000), 4u);
    const std::string out = testing::internal::GetCapturedStdout();
    // The excess of 2000 bytes shows as 0 because the line counts in whole MiB.
    EXPECT_NE(out.find("Pipeline binaries: 0 MiB over the 0 MiB budget, 4 oldest removed"),
              std::string::npos)
        << out;
    for (int i = 0; i < 8; ++i) {
        // Removing three files leaves 5000 bytes, still above 4500, so p3 goes as well and p4 to
        // p7 remain with 4000.
        EXPECT_EQ(fs::exists(dir.path() / ("p" + std::to_string(i) + ".bin")), i >= 4) << i;
    }
    EXPECT_TRUE(fs::exists(fresh_tmp));
    EXPECT_FALSE(fs::exists(stale_tmp));
    // The remaining 4000 bytes are within the budget, so a second pass has nothing to do.
    EXPECT_EQ(TrimPipelineBinaries(dir.path(), 6000), 0u);
}

TEST(PipelineBinaryFolder, DefaultBudgetKeepsSmallFolders) {
    TestSupport::TempDir dir;
    std::ofstream{dir.path() / "a.bin"} << std::string(4096, 'x');
    unsetenv("TARVEX_PIPELINE_BINARY_CACHE_MB");
    // A budget of 0 does not mean zero bytes: it selects the environment setting or, when that is
    // unset, the default.
    EXPECT_EQ(TrimPipelineBinaries(dir.path(), 0), 0u);
    // A value that is no number keeps the default instead of emptying the folder.
    setenv("TARVEX_PIPELINE_BINARY_CACHE_MB", "abc", 1);
    EXPECT_EQ(TrimPipelineBinaries(dir.path(), 0), 0u);
    unsetenv("TARVEX_PIPELINE_BINARY_CACHE_MB");
    EXPECT_TRUE(fs::exists(dir.path() / "a.bin"));
}

TEST(LegacyBinaryIndex, NamesAndFirstSearch) {
    TestSupport::TempDir dir;
    const std::string key_text = "1f2e";
    // LoadLegacyBinary is not told the stored value, so 0xAB has to agree with the hex number at
    // the front of the file name.
    const std::vector<u8> file =
        PipelineBinaryCache::Encode(kGlobal, kPipelineKey, 0xAB, TwoBinaries());
    // Each name breaks one part of the pattern of sixteen hex digits, an underscore and the key
    // text: a dash for the underscore, no key text, and a z among the digits. The contents are
    // valid, so only the name can cause the miss.
    for (const char* name :
         {"00000000000000ab-1f2e.bin", "00000000000000ab_.bin", "0000000000000zab_1f2e.bin"}) {
        ASSERT_TRUE(PipelineBinaryCache::Save(dir.path() / name, file));
    }
    EXPECT_FALSE(LoadLegacyBinary(dir.path(), key_text, kGlobal, kPipelineKey));
    // Indexed at the first search: a file added later is not found in this process.
    ASSERT_TRUE(PipelineBinaryCache::Save(dir.path() / "00000000000000ab_1f2e.bin", file));
    EXPECT_FALSE(LoadLegacyBinary(dir.path(), key_text, kGlobal, kPipelineKey));

    // A folder that has not been searched yet is indexed on its own first search, so the very name
    // missed above is found here.
    TestSupport::TempDir fresh;
    ASSERT_TRUE(PipelineBinaryCache::Save(fresh.path() / "00000000000000ab_1f2e.bin", file));
    EXPECT_EQ(LoadLegacyBinary(fresh.path(), key_text, kGlobal, kPipelineKey), TwoBinaries());
    EXPECT_FALSE(LoadLegacyBinary(fresh.path(), "1f2f", kGlobal, kPipelineKey));
}

TEST(CompatWord, Table) {
    // The base word is 15, and the three switches add 16, 32 and 64 in argument order, so all of
    // them together give 15 + 112 = 127. Each combination thus has its own word.
    EXPECT_EQ(ShaderBinaryVersion(false, false, false), 15u);
    EXPECT_EQ(ShaderBinaryVersion(false, false, true), 79u);
    EXPECT_EQ(ShaderBinaryVersion(true, false, false), 31u);
    EXPECT_EQ(ShaderBinaryVersion(false, true, false), 47u);
    EXPECT_EQ(ShaderBinaryVersion(true, true, true), 127u);
    // No switch set in this test's environment.
    EXPECT_EQ(CurrentShaderBinaryVersion(), 15u);
}

// The fake driver ----------------------------------------------------------

struct FakeDriver {
    // Time moves only when a creation adds create_ns, so slow drivers can be tested without
    // waiting and durations come out exact.
    s64 clock_ns = 0;
    s64 create_ns = 1'000'000;
    bool refuse_binaries = false;
    bool refuse_capture = false;
    // Both live counts rise with each handle given out and fall with each one destroyed; the
    // fixture expects them back at zero after each test.
    int live_pipelines = 0;
    int live_binaries = 0;
    // Attempts are counted, including those the refuse switches then turn down.
    int from_binaries = 0;
    int captured_creations = 0;
    int plain_creations = 0;
    int releases = 0;
    // Pipelines and binaries draw from the same sequence, which starts above zero so that no
    // handle equals VK_NULL_HANDLE.
    u64 next_handle = 0x1000;
    std::vector<VkPipelineCache> caches_used;
    std::vector<u8> pipeline_key = Bytes(12, 0x40);
    Binaries captured = {Binary{Bytes(8, 0x50), Bytes(64, 0x60)}};
};
FakeDriver* fake = nullptr;

const VkBaseInStructure* Chain(const void* next) {
    return static_cast<const VkBaseInStructure*>(next);
}

VkResult VKAPI_PTR FakeCreateCompute(VkDevice, VkPipelineCache cache, u32 count,
                                     const VkComputePipelineCreateInfo* info,
                                     const VkAllocationCallbacks*, VkPipeline* out) {
    EXPECT_EQ(count, 1u);
    // The clock advances before the outcome is decided, so a refused attempt costs driver time
    // too.
    fake->clock_ns += fake->create_ns;
    fake->caches_used.push_back(cache);
    const VkBaseInStructure* first = Chain(info->pNext);
    *out = VK_NULL_HANDLE;
    // The first structure in the chain tells the three kinds of creation apart: binary info means
    // from binaries, creation flags mean a capturing compile, and anything else is a plain
    // compile.
    if (first != nullptr && first->sType == Compat::STRUCTURE_TYPE_PIPELINE_BINARY_INFO) {
        const auto* binary_info = reinterpret_cast<const Compat::PipelineBinaryInfo*>(first);
        EXPECT_GT(binary_info->binaryCount, 0u);
        // The flags structure is read directly behind the binary info, so the code under test must
        // chain them in this order. Using binaries and asking for capture in the same creation is
        // a failure.
        const auto* flags =
            static_cast<const Compat::PipelineCreateFlags2CreateInfo*>(binary_info->pNext);
        EXPECT_EQ(flags->flags & Compat::PIPELINE_CREATE_2_CAPTURE_DATA_BIT, 0u);
        ++fake->from_binaries;
        if (fake->refuse_binaries) {
            return static_cast<VkResult>(-1000483000); // binary missing
        }
    } else if (first != nullptr &&
               first->sType == Compat::STRUCTURE_TYPE_PIPELINE_CREATE_FLAGS_2_CREATE_INFO) {
        const auto* flags = reinterpret_cast<const Compat::PipelineCreateFlags2CreateInfo*>(first);
        EXPECT_NE(flags->flags & Compat::PIPELINE_CREATE_2_CAPTURE_DATA_BIT, 0u);
        ++fake->captured_creations;
        if (fake->refuse_capture) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
    } else {
        ++fake->plain_creations;
    }
    *out = reinterpret_cast<VkPipeline>(fake->next_handle++);
    ++fake->live_pipelines;
    return VK_SUCCESS;
}

VkResult VKAPI_PTR FakeCreateGraphics(VkDevice device, VkPipelineCache cache, u32 count,
                                      const VkGraphicsPipelineCreateInfo* info,
                                      const VkAllocationCallbacks* allocator, VkPipeline* out) {
    // The fake looks at nothing but pNext, so a graphics creation can take the compute path and
    // share its counters and refusals.
    VkComputePipelineCreateInfo as_compute{};
    as_compute.pNext = info->pNext;
    return FakeCreateCompute(device, cache, count, &as_compute, allocator, out);
}

void VKAPI_PTR FakeDestroyPipeline(VkDevice, VkPipeline pipeline, const VkAllocationCallbacks*) {
    // Vulkan lets a null pipeline be destroyed, which must not lower the count.
    if (pipeline != VK_NULL_HANDLE) {
        --fake->live_pipelines;
    }
}

VkResult VKAPI_PTR FakeGetKey(VkDevice, const void* info, Compat::PipelineBinaryKey* key) {
    const auto* named = static_cast<const Compat::PipelineCreateInfo*>(info);
    EXPECT_EQ(named->sType, Compat::STRUCTURE_TYPE_PIPELINE_CREATE_INFO);
    // The key comes from the test's own state, so changing pipeline_key there makes the next
    // creation look for another file.
    key->keySize = static_cast<u32>(fake->pipeline_key.size());
    std::copy(fake->pipeline_key.begin(), fake->pipeline_key.end(), key->key);
    return VK_SUCCESS;
}

VkResult VKAPI_PTR FakeCreateBinaries(VkDevice, const Compat::PipelineBinaryCreateInfo* info,
                                      const VkAllocationCallbacks*,
                                      Compat::PipelineBinaryHandlesInfo* out) {
    // When the caller passes keys and data, the count follows its list; otherwise the binaries
    // come from a captured pipeline and the count follows the captured list.
    const u32 count = info->pKeysAndDataInfo != nullptr ? info->pKeysAndDataInfo->binaryCount
                                                        : static_cast<u32>(fake->captured.size());
    // Vulkan's usual two calls: the first, without an array, asks for the count alone and must
    // create no handles, or the live count would not return to zero.
    if (out->pPipelineBinaries == nullptr) {
        out->pipelineBinaryCount = count;
        return VK_SUCCESS;
    }
    for (u32 i = 0; i < count; ++i) {
        out->pPipelineBinaries[i] = fake->next_handle++;
        ++fake->live_binaries;
    }
    out->pipelineBinaryCount = count;
    return VK_SUCCESS;
}

void VKAPI_PTR FakeDestroyBinary(VkDevice, Compat::PipelineBinary, const VkAllocationCallbacks*) {
    --fake->live_binaries;
}

VkResult VKAPI_PTR FakeGetBinaryData(VkDevice, const Compat::PipelineBinaryDataInfo*,
                                     Compat::PipelineBinaryKey* key, std::size_t* size,
                                     void* data) {
    // The handle is ignored and the first captured binary is returned for each request, so
    // captured should hold exactly one entry for a saved file to match it.
    const Binary& binary = fake->captured.front();
    key->keySize = static_cast<u32>(binary.key.size());
    std::copy(binary.key.begin(), binary.key.end(), key->key);
    if (data != nullptr) {
        // At most the caller's buffer size is copied, while the full size is reported either way;
        // a first call without a buffer learns it from there.
        std::memcpy(data, binary.data.data(), std::min(*size, binary.data.size()));
    }
    *size = binary.data.size();
    return VK_SUCCESS;
}

VkResult VKAPI_PTR FakeRelease(VkDevice, const Compat::ReleaseCapturedPipelineDataInfo*,
                               const VkAllocationCallbacks*) {
    ++fake->releases;
    return VK_SUCCESS;
}

s64 FakeNow() {
    return fake->clock_ns;
}

PipelineDriver FakeTable() {
    PipelineDriver d;
    d.create_graphics = FakeCreateGraphics;
    d.create_compute = FakeCreateCompute;
    d.destroy_pipeline = FakeDestroyPipeline;
    d.get_pipeline_key = FakeGetKey;
    d.create_binaries = FakeCreateBinaries;
    d.destroy_binary = FakeDestroyBinary;
    d.get_binary_data = FakeGetBinaryData;
    d.release_captured = FakeRelease;
    d.now_ns = FakeNow;
    return d;
}

Compat::PipelineBinaryKey GlobalKey() {
    Compat::PipelineBinaryKey key{};
    // A keySize of zero, as in a default-built key, means that there is no global key, and the
    // creation then leaves binary files alone.
    key.keySize = static_cast<u32>(kGlobal.size());
    std::copy(kGlobal.begin(), kGlobal.end(), key.key);
    return key;
}

// An invented non-null handle, which lets a test tell whether a creation was given the driver
// cache or a null one.
const auto kCache = reinterpret_cast<VkPipelineCache>(std::uintptr_t{0xCAC4E});

class CachedCreation : public ::testing::Test {
protected:
    void SetUp() override { fake = &state; }
    void TearDown() override {
        // The test body's CachedPipeline objects are gone by now, so a count above zero is a
        // leaked handle and one below zero a double destroy.
        EXPECT_EQ(state.live_pipelines, 0);
        EXPECT_EQ(state.live_binaries, 0);
        // The flag is global; left set, it would stop later tests from compiling.
        g_pipeline_restore_only = false;
        fake = nullptr;
    }

    CachedPipeline Compute(const Compat::PipelineBinaryKey& global = GlobalKey()) {
        const vk::ComputePipelineCreateInfo info{};
        return CreateCachedComputePipeline(table, vk::Device{}, kCache, info, 0x1234, global,
                                           dir.path());
    }
    // The file is named after the hex form of the pipeline key, so the path follows pipeline_key
    // when a test changes it.
    fs::path File() const { return dir.path() / (KeyHex(state.pipeline_key) + ".bin"); }

    FakeDriver state;
    PipelineDriver table = FakeTable();
    TestSupport::TempDir dir;
};

TEST_F(CachedCreation, MissCapturesThenHitRenewsTime) {
    const u64 saved = binary_saved, hits = binary_hits, misses = binary_misses;
    {
        CachedPipeline first = Compute();
        ASSERT_EQ(first.result, vk::Result::eSuccess);
        EXPECT_TRUE(first.pipeline);
    }
    EXPECT_EQ(state.captured_creations, 1);
    // The data captured in the driver has to be released once its binaries have been fetched.
    EXPECT_EQ(state.releases, 1);
    EXPECT_EQ(binary_saved - saved, 1u);
    EXPECT_EQ(binary_misses - misses, 1u);
    const std::vector<u8> file = ReadAll(File());
    ASSERT_GE(file.size(), 4u);
    EXPECT_EQ(std::memcmp(file.data(), "GPB1", 4), 0);
    EXPECT_EQ(PipelineBinaryCache::Decode(file, kGlobal, state.pipeline_key, 0), state.captured);

    // Trimming removes the oldest files first, so a hit has to renew the time of the file it used.
    // Five hours back leaves a wide margin for the comparison below.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours{5};
    fs::last_write_time(File(), old_time);
    {
        CachedPipeline second = Compute();
        ASSERT_EQ(second.result, vk::Result::eSuccess);
    }
    EXPECT_EQ(state.from_binaries, 1);
    EXPECT_EQ(binary_hits - hits, 1u);
    EXPECT_GT(fs::last_write_time(File()), old_time + std::chrono::hours{4});
    // Created from binaries without the driver cache.
    EXPECT_EQ(state.caches_used.back(), VK_NULL_HANDLE);
}

TEST_F(CachedCreation, RefusedBinaryIsRejectedAndCompiled) {
    ASSERT_TRUE(PipelineBinaryCache::Save(
        File(), PipelineBinaryCache::Encode(kGlobal, state.pipeline_key, 0, state.captured)));
    // The file itself passes every check and only the driver turns it down. The creation must then
    // go on to a capturing compile, giving one attempt of each kind and still a usable pipeline.
    state.refuse_binaries = true;
    const u64 rejected = binary_rejected;
    CachedPipeline result = Compute();
    EXPECT_EQ(result.result, vk::Result::eSuccess);
    EXPECT_EQ(binary_rejected - rejected, 1u);
    EXPECT_EQ(state.from_binaries, 1);
    EXPECT_EQ(state.captured_creations, 1);
}

TEST_F(CachedCreation, RestoreOnlyMissIsCompileRequired) {
    g_pipeline_restore_only = true;
    CachedPipeline result = Compute();
    // This is a success code in Vulkan, not an error, so a caller also has to look at the
    // pipeline, which is empty here.
    EXPECT_EQ(result.result, vk::Result::ePipelineCompileRequired);
    EXPECT_FALSE(result.pipeline);
    EXPECT_EQ(state.captured_creations + state.plain_creations, 0);
    EXPECT_FALSE(fs::exists(File()));
}

TEST_F(CachedCreation, LegacyFileIsSavedUnderTheCurrentName) {
    const std::string legacy = "00000000000000ab_" + KeyHex(state.pipeline_key) + ".bin";
    ASSERT_TRUE(PipelineBinaryCache::Save(
        dir.path() / legacy,
        PipelineBinaryCache::Encode(kGlobal, state.pipeline_key, 0xAB, state.captured)));
    CachedPipeline result = Compute();
    EXPECT_EQ(result.result, vk::Result::eSuccess);
    EXPECT_EQ(state.from_binaries, 1);
    // Loading with the value 0 shows that the file was encoded anew: a plain copy of the legacy
    // file would still store 0xAB and be refused.
    EXPECT_EQ(PipelineBinaryCache::Load(File(), kGlobal, state.pipeline_key, 0), state.captured);
}

TEST_F(CachedCreation, FailedCaptureFallsBackToThePlainCreation) {
    state.refuse_capture = true;
    const u64 errors = binary_errors;
    CachedPipeline result = Compute();
    EXPECT_EQ(result.result, vk::Result::eSuccess);
    // The capturing attempt fails first and the plain one follows, this time with the driver
    // cache. Nothing was captured, so one error is counted and no file appears.
    EXPECT_EQ(state.plain_creations, 1);
    EXPECT_EQ(state.caches_used.back(), kCache);
    EXPECT_EQ(binary_errors - errors, 1u);
    EXPECT_FALSE(fs::exists(File()));
}

TEST_F(CachedCreation, WithoutGlobalKeyNoFileAndNoCounter) {
    const u64 before = binary_hits + binary_misses + binary_errors + binary_saved;
    const u64 created = g_port_driver_pipelines_created;
    CachedPipeline result = Compute(Compat::PipelineBinaryKey{});
    EXPECT_EQ(result.result, vk::Result::eSuccess);
    EXPECT_EQ(state.plain_creations, 1);
    EXPECT_EQ(binary_hits + binary_misses + binary_errors + binary_saved, before);
    // The creation is still counted as a driver pipeline, although the binary counters stay where
    // they were.
    EXPECT_EQ(g_port_driver_pipelines_created - created, 1u);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(CachedCreation, SlowCreationLineAbove50Ms) {
    const Compat::PipelineBinaryKey none{};
    struct Row {
        s64 ns;
        bool printed;
    };
    // The limit is exclusive: exactly 50 ms stays silent and 51 ms prints. The driver time is
    // added to the total in both cases.
    for (const Row row : {Row{50'000'000, false}, Row{51'000'000, true}}) {
        state.create_ns = row.ns;
        const u64 driver_ns = g_port_pipeline_driver_ns;
        testing::internal::CaptureStdout();
        { CachedPipeline result = Compute(none); }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(g_port_pipeline_driver_ns - driver_ns, static_cast<u64>(row.ns));
        // The same number that Compute() passes as its key; the line shows the hash of its eight
        // bytes, not the number itself.
        const u64 key = 0x1234;
        const std::string expected = fmt::format(
            "Pipeline: 51.0 ms in the driver on the calling thread (compiled, no binary cache, "
            "key {:016x})\n",
            XXH3_64bits(&key, sizeof(key)));
        EXPECT_EQ(out, row.printed ? expected : "") << row.ns;
    }
}

TEST_F(CachedCreation, GraphicsMissStoresAndSlowLineNamesTheStages) {
    std::array<u8, GraphicsKeyBytes> key{};
    for (u64 stage = 0; stage < 6; ++stage) {
        const u64 stage_key = 0x1111111111111111ull * (stage + 1);
        // The first 48 bytes of the key hold six stage keys of 8 bytes each. Giving each a
        // different repeated digit, 1 to 6, shows in the printed line that none is skipped or out
        // of order.
        std::memcpy(key.data() + stage * 8, &stage_key, 8);
    }
    state.create_ns = 60'000'000;
    const vk::GraphicsPipelineCreateInfo info{};
    testing::internal::CaptureStdout();
    {
        CachedPipeline result = CreateCachedGraphicsPipeline(table, vk::Device{}, kCache, info, key,
                                                             GlobalKey(), dir.path());
        EXPECT_EQ(result.result, vk::Result::eSuccess);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              fmt::format("Pipeline: 60.0 ms in the driver on the calling thread (compiled, not "
                          "stored yet, key {:016x}, stages 1111111111111111 2222222222222222 "
                          "3333333333333333 4444444444444444 5555555555555555 "
                          "6666666666666666)\n",
                          XXH3_64bits(key.data(), key.size())));
    // The slow line is printed for a miss that is still stored: its "not stored yet" wording
    // describes the moment of creation, and the file is there afterwards.
    EXPECT_EQ(state.captured_creations, 1);
    EXPECT_EQ(PipelineBinaryCache::Load(File(), kGlobal, state.pipeline_key, 0), state.captured);
}

TEST_F(CachedCreation, StatisticsLineEvery256Pipelines) {
    int lines = 0;
    // Any 520 numbers in a row contain at least two multiples of 256, so two lines must appear
    // wherever earlier tests left the counters.
    for (int i = 0; i < 520; ++i) {
        // The index is spread over two bytes, since one byte would repeat after 256 rounds and
        // reuse an earlier key.
        state.pipeline_key[0] = static_cast<u8>(i);
        state.pipeline_key[1] = static_cast<u8>(i >> 8);
        g_pipeline_restore_only = true; // a counted miss without compiling
        testing::internal::CaptureStdout();
        { CachedPipeline result = Compute(); }
        const std::string out = testing::internal::GetCapturedStdout();
        const u64 counted = binary_hits + binary_misses;
        const bool printed = out.find("Pipeline binary cache: ") != std::string::npos;
        // Hits and misses count together, and the line belongs to the very creation that brings
        // their sum to a multiple of 256.
        EXPECT_EQ(printed, counted % 256 == 0) << counted;
        lines += printed;
    }
    EXPECT_GE(lines, 2);
}

} // namespace
