/*
 * Creates Vulkan pipelines from driver binaries kept on disk, and compiles and stores them when no
 * usable binary exists. A creation asks the driver for the key of its create info, turns that key
 * into a file name, and checks the file's checksum and both keys before handing the contents back
 * to the driver. If that fails, an older file naming scheme is tried, then a compile with capture
 * on whose binaries are written for the next run. Statistics live in shared atomic counters that
 * creations on different threads add to. Trimming the folder depends on file times, which a
 * successful restore renews.
 */
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_binary.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>

#include <fmt/format.h>
#include <xxhash.h>

#include "common/log.h"
#include "host/regular_file.h"
#include "host/switch_rules.h"
#include "common/emulator_settings.h"
#include "video_core/cache_storage/cache_folder.h"
#include "video_core/renderer_vulkan/pipeline/vk_async_compiler.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_lighting_test.h"
#include "host/sleep.h"

namespace Vulkan {

namespace fs = std::filesystem;
using namespace PipelineBinaryCache;

namespace {

constexpr u64 kChecksumBytes = 8;
constexpr u64 kSlowCreationNs = 50'000'000;
constexpr u64 kMiB = 1ull << 20;
constexpr u64 kDefaultBudget = 4ull << 30;
// A temporary file younger than this may still be in the middle of a save, so trimming leaves it
// alone.
constexpr auto kAbandonedAge = std::chrono::seconds{600};
constexpr u64 kReportEvery = 256;

u64 Hash(std::span<const u8> bytes) {
    return XXH3_64bits(bytes.data(), bytes.size());
}

// Average in milliseconds from a nanosecond sum. The divisor is at least 1, so a counter that has
// seen no calls prints 0 instead of dividing by zero. 3,000,000 ns over 2 calls gives 1.5.
f64 PerCall(u64 ns, u64 calls) {
    return static_cast<f64>(ns) / 1'000'000.0 / static_cast<f64>(std::max<u64>(calls, 1));
}

// Appends little-endian values and blobs.
class Writer {
public:
    explicit Writer(std::vector<u8>& out) : out{out} {}
    template <typename T>
    void Put(T value) {
        // The value is widened to 64 bits and shifted out lowest byte first, so the file does not
        // depend on the host's byte order. A u32 of 0x1234 becomes 34 12 00 00.
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            out.push_back(static_cast<u8>(static_cast<u64>(value) >> (8 * i)));
        }
    }
    // Writes a u32 length and then the bytes, the layout Reader::Blob expects. The cast assumes
    // fewer than 2^32 bytes, so callers check sizes first.
    void Blob(std::span<const u8> bytes) {
        Put(static_cast<u32>(bytes.size()));
        out.insert(out.end(), bytes.begin(), bytes.end());
    }

private:
    // A reference, not a copy: the vector must outlive the writer, and Encode reads its size
    // directly between writes.
    std::vector<u8>& out;
};

// Reads little-endian values and blobs; every read is checked against the
// bytes left.
class Reader {
public:
    explicit Reader(std::span<const u8> bytes) : bytes{bytes} {}
    template <typename T>
    bool Get(T& value) {
        // pos never passes bytes.size(), so this subtraction cannot wrap. Comparing pos +
        // sizeof(T) with the size would give the same answer but could overflow for other inputs.
        if (bytes.size() - pos < sizeof(T)) {
            return false;
        }
        u64 v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            v |= static_cast<u64>(bytes[pos + i]) << (8 * i);
        }
        value = static_cast<T>(v);
        // The position moves only after a full read; a failed Get leaves both value and pos as
        // they were.
        pos += sizeof(T);
        return true;
    }
    // A u32 length from 1 to max and that many bytes.
    bool Blob(u64 max, std::vector<u8>& out) {
        u32 length = 0;
        // Length 0 is refused because Encode never writes an empty key or empty data, so an empty
        // blob means the file is not one of ours. The order matters: Get advances pos, and the
        // last test then compares against the bytes after the length word.
        if (!Get(length) || length == 0 || length > max || bytes.size() - pos < length) {
            return false;
        }
        out.assign(bytes.begin() + pos, bytes.begin() + pos + length);
        pos += length;
        return true;
    }
    bool AtEnd() const { return pos == bytes.size(); }

private:
    std::span<const u8> bytes;
    std::size_t pos = 0;
};

bool SameBytes(std::span<const u8> a, std::span<const u8> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool ValidData(std::span<const u8> data) {
    return !data.empty() && data.size() <= MaxFileBytes;
}

// The driver fills in keySize, so it is clamped to the array before a span is built over it. The
// span points into the struct passed in, which must stay alive while the span is used.
std::span<const u8> KeyBytes(const Compat::PipelineBinaryKey& key) {
    return {key.key, std::min<std::size_t>(key.keySize, Compat::MAX_PIPELINE_BINARY_KEY_SIZE)};
}

bool MissLogOn() {
    // The environment is read once per process. Only the variable's presence counts, so setting it
    // to 0 also turns the log on.
    static const bool on = std::getenv("TARVEX_BINARY_MISS_LOG") != nullptr;
    return on;
}

} // namespace

// The file format --------------------------------------------------------

bool PipelineBinaryCache::ValidKey(std::span<const u8> key) {
    return !key.empty() && key.size() <= MaxKeyBytes;
}

// Layout: magic, version, value, global key, pipeline key, binary count, then a key and a data
// blob per binary, and last a hash of everything before it. Invalid input gives an empty vector,
// which Save refuses, so the result can be passed on unchecked. A layout change needs a new
// Version, because Decode accepts just the current one.
std::vector<u8> PipelineBinaryCache::Encode(std::span<const u8> global_key,
                                            std::span<const u8> pipeline_key, u64 value,
                                            std::span<const Binary> binaries) {
    if (!ValidKey(global_key) || !ValidKey(pipeline_key) || binaries.empty() ||
        binaries.size() > MaxBinaries) {
        return {};
    }
    std::vector<u8> out;
    Writer writer{out};
    writer.Put(Magic);
    writer.Put(Version);
    writer.Put(value);
    writer.Blob(global_key);
    writer.Blob(pipeline_key);
    writer.Put(static_cast<u32>(binaries.size()));
    // Each entry adds two length words, and the checksum follows.
    constexpr u64 kLimit = MaxFileBytes - 2 * sizeof(u32) - kChecksumBytes;
    // The size is checked before the append. 2 * 4 bytes of length words and 8 of checksum hold
    // back 16 bytes, so the finished file never exceeds MaxFileBytes, the limit that Save and
    // Decode also apply.
    for (const Binary& binary : binaries) {
        if (!ValidKey(binary.key) || !ValidData(binary.data) ||
            out.size() + binary.key.size() + binary.data.size() > kLimit) {
            return {};
        }
        writer.Blob(binary.key);
        writer.Blob(binary.data);
    }
    writer.Put(Hash(out));
    return out;
}

// Accepts a file only if it belongs to exactly this driver key, pipeline key and value. Every
// mismatch gives nothing, which the caller treats as a miss, so a file from another driver is
// ignored rather than handed to this one.
std::optional<Binaries> PipelineBinaryCache::Decode(std::span<const u8> bytes,
                                                    std::span<const u8> global_key,
                                                    std::span<const u8> pipeline_key, u64 value) {
    if (bytes.size() < kChecksumBytes || bytes.size() > MaxFileBytes || !ValidKey(global_key) ||
        !ValidKey(pipeline_key)) {
        return std::nullopt;
    }
    const std::span<const u8> payload = bytes.first(bytes.size() - kChecksumBytes);
    u64 stored_hash = 0;
    Reader tail{bytes.last(kChecksumBytes)};
    // The hash is checked before any field is parsed, so a truncated or damaged file stops here.
    // The bounds checks further down still matter, since a matching hash says nothing about the
    // lengths being sensible.
    if (!tail.Get(stored_hash) || stored_hash != Hash(payload)) {
        return std::nullopt;
    }
    Reader reader{payload};
    u32 magic = 0;
    u32 version = 0;
    u64 stored_value = 0;
    if (!reader.Get(magic) || magic != Magic || !reader.Get(version) || version != Version ||
        !reader.Get(stored_value) || stored_value != value) {
        return std::nullopt;
    }
    std::vector<u8> key;
    // The same buffer serves both keys: Blob overwrites it, so the global key must be compared
    // before the pipeline key is read.
    if (!reader.Blob(MaxKeyBytes, key) || !SameBytes(key, global_key) ||
        !reader.Blob(MaxKeyBytes, key) || !SameBytes(key, pipeline_key)) {
        return std::nullopt;
    }
    u32 count = 0;
    if (!reader.Get(count) || count == 0 || count > MaxBinaries) {
        return std::nullopt;
    }
    // count is already limited to MaxBinaries, which bounds this allocation whatever the file
    // says.
    Binaries binaries(count);
    for (Binary& binary : binaries) {
        if (!reader.Blob(MaxKeyBytes, binary.key) || !reader.Blob(MaxFileBytes, binary.data)) {
            return std::nullopt;
        }
    }
    // Bytes left over after the last binary mean the count and the contents disagree, so the whole
    // file is refused.
    if (!reader.AtEnd()) {
        return std::nullopt;
    }
    return binaries;
}

bool PipelineBinaryCache::Save(const fs::path& path, std::span<const u8> bytes) {
    static std::atomic<u64> temp_counter{0};
    if (!ValidData(bytes)) {
        return false;
    }
    std::error_code ec;
    // An existing folder is not an error here: create_directories then returns false with ec
    // clear, which is why ec is tested and not the return value.
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        return false;
    }
    fs::path temp = path;
    // The temporary name sits next to the target and carries the time and a process-wide counter,
    // so two threads saving the same pipeline write different files. For ab.bin it looks like
    // ab.bin.123.0.tmp; the .tmp ending is what trimming uses to recognise leftovers.
    temp += fmt::format(".{}.{}.tmp", Host::MonotonicNs(), temp_counter.fetch_add(1));
    // An empty answer is taken as success.
    return Storage::WriteFileReplacing(path, temp, {bytes}).empty();
}

std::optional<Binaries> PipelineBinaryCache::Load(const fs::path& path,
                                                  std::span<const u8> global_key,
                                                  std::span<const u8> pipeline_key, u64 value) {
    // A named pipe in the cache is refused, never waited on.
    std::vector<u8> bytes;
    const Host::OpenedFile opened = Host::ReadRegularFile(path.c_str(), bytes, MaxFileBytes);
    // Only a refused kind of file is logged. A plain read error, such as the file not being there
    // yet, is an ordinary miss and stays quiet.
    if (opened.kind != nullptr) {
        LOG_WARNING("Render", "Pipeline binary {} ignored: {}", path.string(), opened.kind);
    }
    if (opened.kind != nullptr || opened.error != 0 || bytes.empty()) {
        return std::nullopt;
    }
    return Decode(bytes, global_key, pipeline_key, value);
}

// Two lowercase digits per byte with leading zeros kept, so different keys give different file
// names. The bytes 0a ff become 0aff.
std::string KeyHex(std::span<const u8> key) {
    std::string text;
    text.reserve(key.size() * 2);
    for (const u8 byte : key) {
        text += fmt::format("{:02x}", byte);
    }
    return text;
}

// Folder upkeep and statistics --------------------------------------------

u64 TrimPipelineBinaries(const fs::path& folder, u64 budget_bytes) {
    // Passing 0 asks for the default or the environment's budget; with any other value the
    // environment is not consulted.
    if (budget_bytes == 0) {
        budget_bytes = kDefaultBudget;
        // A value that is no positive number keeps the default: a budget of
        // 0 would empty the whole cache.
        if (const char* text = std::getenv("TARVEX_PIPELINE_BINARY_CACHE_MB")) {
            budget_bytes = u64(Host::NumberSwitch("TARVEX_PIPELINE_BINARY_CACHE_MB", text)) * kMiB;
        }
    }
    struct Entry {
        fs::file_time_type written;
        u64 size;
        fs::path path;
    };
    std::vector<Entry> entries;
    u64 total = 0;
    const auto now = fs::file_time_type::clock::now();
    std::error_code ec;
    // A folder that cannot be opened sets ec, so the loop does not run and the total stays 0.
    // Errors on single files use their own code, status_ec, so one file vanishing during the scan
    // skips that file instead of ending the scan.
    for (fs::directory_iterator it{folder, ec}, end; !ec && it != end; it.increment(ec)) {
        std::error_code status_ec;
        if (!it->is_regular_file(status_ec) || status_ec) {
            continue;
        }
        const u64 size = it->file_size(status_ec);
        if (status_ec) {
            continue;
        }
        const fs::file_time_type written = it->last_write_time(status_ec);
        if (status_ec) {
            continue;
        }
        // Temporary files are handled apart from the budget: they are neither counted nor offered
        // for removal by age order, just deleted once abandoned.
        if (it->path().extension() == ".tmp") {
            if (now - written > kAbandonedAge) {
                fs::remove(it->path(), status_ec);
            }
            continue;
        }
        entries.push_back({written, size, it->path()});
        total += size;
    }
    if (total <= budget_bytes) {
        return 0;
    }
    // Oldest write time first. RestoreFromBinaries renews the time of a file it used, so in effect
    // the least recently used pipelines go first, not the ones created first.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.written < b.written; });
    // Trimming goes down to three quarters of the budget, leaving room for new files before the
    // next trim has work to do. A 4096 MiB budget trims to 3072 MiB. Dividing before multiplying
    // keeps a huge budget from overflowing.
    const u64 target = budget_bytes / 4 * 3;
    const u64 before = total;
    u64 removed = 0;
    for (const Entry& entry : entries) {
        if (total <= target) {
            break;
        }
        std::error_code remove_ec;
        // A file that cannot be removed keeps its size in the total, so the loop goes on to newer
        // files to reach the target.
        if (fs::remove(entry.path, remove_ec)) {
            ++removed;
            total -= entry.size;
        }
    }
    std::printf("Pipeline binaries: %llu MiB over the %llu MiB budget, %zu oldest removed (%llu "
                "MiB left)\n",
                static_cast<unsigned long long>(before / kMiB),
                static_cast<unsigned long long>(budget_bytes / kMiB),
                static_cast<std::size_t>(removed), static_cast<unsigned long long>(total / kMiB));
    return removed;
}

// Restore and compile times are averaged over their own call counts, while key, file and handle
// times are spread over hits plus misses. The counters are read one by one, so the numbers can be
// slightly out of step while other threads create pipelines.
void ReportPipelineBinaryCache() {
    const u64 hits = binary_hits.load();
    const u64 misses = binary_misses.load();
    const u64 pipelines = hits + misses;
    std::printf("Pipeline binary cache: %llu hits, %llu compiled, %llu rejected, %llu saved, %llu "
                "cache errors (restore %.3f ms, compile %.3f ms each; per pipeline: key %.3f ms, "
                "file %.3f ms, binary handles %.3f ms)\n",
                static_cast<unsigned long long>(hits), static_cast<unsigned long long>(misses),
                static_cast<unsigned long long>(binary_rejected.load()),
                static_cast<unsigned long long>(binary_saved.load()),
                static_cast<unsigned long long>(binary_errors.load()),
                PerCall(binary_restore_ns.load(), binary_restore_calls.load()),
                PerCall(binary_compile_ns.load(), binary_compile_calls.load()),
                PerCall(binary_key_ns.load(), pipelines), PerCall(binary_load_ns.load(), pipelines),
                PerCall(binary_handles_ns.load(), pipelines));
}

// Legacy names and the compatibility word -----------------------------------

std::optional<Binaries> LoadLegacyBinary(const fs::path& folder, const std::string& key_text,
                                         std::span<const u8> global_key,
                                         std::span<const u8> pipeline_key) {
    using Index = std::multimap<std::string, std::pair<fs::path, u64>>;
    static std::mutex mutex;
    // One index per folder, built on first use and kept for the life of the process. Old-style
    // files added afterwards are not seen; files removed since then just fail to load.
    static std::map<fs::path, Index> indexes;

    std::vector<std::pair<fs::path, u64>> candidates;
    {
        // The lock covers the scan and the lookup. Candidates are copied out so that reading and
        // decoding the files happens without holding up other threads.
        std::scoped_lock lock{mutex};
        const auto [entry, inserted] = indexes.try_emplace(folder);
        if (inserted) {
            std::error_code ec;
            for (fs::directory_iterator it{folder, ec}, end; !ec && it != end; it.increment(ec)) {
                if (it->path().extension() != ".bin") {
                    continue;
                }
                const std::string stem = it->path().stem().string();
                // Old names are 16 hex digits, an underscore and the key text, so 18 characters is
                // the shortest possible stem. Names made by the current scheme are pure hex and
                // have no underscore at position 16, which keeps them out of the index.
                if (stem.size() < 18 || stem[16] != '_') {
                    continue;
                }
                const std::string digits = stem.substr(0, 16);
                std::size_t used = 0;
                u64 value = 0;
                try {
                    value = std::stoull(digits, &used, 16);
                } catch (const std::exception&) {
                    continue;
                }
                // stoull stops quietly at the first character that is not hex, so all 16 must have
                // been used. 00000000000000ff_a1b2.bin is indexed under a1b2 with the value 255.
                if (used != 16) {
                    continue;
                }
                entry->second.emplace(stem.substr(17), std::pair{it->path(), value});
            }
        }
        const auto [first, last] = entry->second.equal_range(key_text);
        for (auto it = first; it != last; ++it) {
            candidates.push_back(it->second);
        }
    }
    // Several old files can share one key text with different values. Each is checked against the
    // value from its own name, and the first that decodes wins.
    for (const auto& [path, value] : candidates) {
        if (auto binaries = Load(path, global_key, pipeline_key, value)) {
            return binaries;
        }
    }
    return std::nullopt;
}

// The format number fills the low four bits and each option gets a bit above them, so the options
// never disturb it. With dref and direct_memory on, the word is 15 + 16 + 64 = 95. 15 is the
// largest number that fits, so a higher one would run into the dref bit.
u32 ShaderBinaryVersion(bool dref, bool shaderext_off, bool direct_memory) {
    constexpr u32 kFormatVersion = 15;
    return kFormatVersion | (u32{dref} << 4) | (u32{shaderext_off} << 5) |
           (u32{direct_memory} << 6);
}

// The three options are read on the first call and then fixed, so the word stays the same for the
// whole run even if a setting changes later.
u32 CurrentShaderBinaryVersion() {
    static const bool dref = (LightingTest::Current() & LightingTest::Dref) != 0;
    static const bool shaderext_off = AmdPathsOff::Current().shaderext;
    static const bool direct_memory = EmulatorSettingsImpl::IsDirectMemoryAccessEnabled();
    return ShaderBinaryVersion(dref, shaderext_off, direct_memory);
}

// The driver table ---------------------------------------------------------

bool PipelineDriver::HasBinaryFunctions() const {
    return get_pipeline_key && create_binaries && destroy_binary && get_binary_data &&
           release_captured;
}

PipelineDriver PipelineDriver::ForDevice(vk::Device device) {
    // Looked up once per device; pipelines are created on many threads.
    static std::mutex mutex;
    static VkDevice cached_device = VK_NULL_HANDLE;
    static PipelineDriver cached;
    // The lock is held across the lookups, so a second thread waits and then finds the finished
    // table. The table is returned by value, and callers hold no reference to the shared copy.
    std::scoped_lock lock{mutex};
    // One device is remembered at a time; a call with another device looks everything up again and
    // replaces it. The null test keeps the initial empty table from matching a null device.
    if (cached_device == static_cast<VkDevice>(device) && cached_device != VK_NULL_HANDLE) {
        return cached;
    }
    const auto& dispatcher = VULKAN_HPP_DEFAULT_DISPATCHER;
    PipelineDriver driver;
    driver.create_graphics = dispatcher.vkCreateGraphicsPipelines;
    driver.create_compute = dispatcher.vkCreateComputePipelines;
    driver.destroy_pipeline = dispatcher.vkDestroyPipeline;
    driver.now_ns = Host::MonotonicNs;
    // getProcAddr gives null for a function the device does not offer, which HasBinaryFunctions
    // later turns into plain compilation.
    const auto lookup = [device](const char* name) { return device.getProcAddr(name); };
    driver.get_pipeline_key =
        reinterpret_cast<Compat::PFN_GetPipelineKey>(lookup("vkGetPipelineKeyKHR"));
    driver.create_binaries =
        reinterpret_cast<Compat::PFN_CreatePipelineBinaries>(lookup("vkCreatePipelineBinariesKHR"));
    driver.destroy_binary =
        reinterpret_cast<Compat::PFN_DestroyPipelineBinary>(lookup("vkDestroyPipelineBinaryKHR"));
    driver.get_binary_data =
        reinterpret_cast<Compat::PFN_GetPipelineBinaryData>(lookup("vkGetPipelineBinaryDataKHR"));
    driver.release_captured = reinterpret_cast<Compat::PFN_ReleaseCapturedPipelineData>(
        lookup("vkReleaseCapturedPipelineDataKHR"));
    cached_device = device;
    cached = driver;
    return driver;
}

// Cached creation ------------------------------------------------------------

namespace {

enum class Origin { FromBinary, CompiledNotStored, CompiledNoCache };

const char* OriginText(Origin origin) {
    switch (origin) {
    case Origin::FromBinary:
        return "from a stored binary";
    case Origin::CompiledNotStored:
        return "compiled, not stored yet";
    case Origin::CompiledNoCache:
        break;
    }
    return "compiled, no binary cache";
}

// Adds the time from its construction to the end of its scope to a counter, on early returns too.
// driver must stay declared before start, because members are initialised in declaration order and
// start calls through it.
struct Timer {
    const PipelineDriver& driver;
    std::atomic<u64>& sum;
    s64 start = driver.now_ns();
    ~Timer() { sum += static_cast<u64>(std::max<s64>(driver.now_ns() - start, 0)); }
};

// Runs its action at scope exit unless disarmed.
template <typename F>
struct ScopeGuard {
    F action;
    bool armed = true;
    ~ScopeGuard() {
        if (armed) {
            action();
        }
    }
};
template <typename F>
ScopeGuard(F) -> ScopeGuard<F>;

// Picks the driver function by create info type, so the code below is written once for graphics
// and compute. Each call creates one pipeline without a custom allocator.
template <typename Info>
struct Kind;
template <>
struct Kind<VkGraphicsPipelineCreateInfo> {
    static VkResult Create(const PipelineDriver& d, VkDevice device, VkPipelineCache cache,
                           const VkGraphicsPipelineCreateInfo& info, VkPipeline& out) {
        return d.create_graphics(device, cache, 1, &info, nullptr, &out);
    }
};
template <>
struct Kind<VkComputePipelineCreateInfo> {
    static VkResult Create(const PipelineDriver& d, VkDevice device, VkPipelineCache cache,
                           const VkComputePipelineCreateInfo& info, VkPipeline& out) {
        return d.create_compute(device, cache, 1, &info, nullptr, &out);
    }
};

// One creation: what the messages name it by and which counters it feeds.
struct Creation {
    const PipelineDriver& driver;
    VkDevice device;
    std::span<const u8> key; // 352 graphics or 8 compute bytes
    bool graphics;
    bool binary_active = false; // the binary path takes part
    // Owned here: the destructor destroys whatever is left. Paths that finish with them earlier
    // call DestroyHandles, which clears the list so nothing is destroyed twice.
    std::vector<Compat::PipelineBinary> handles;

    ~Creation() { DestroyHandles(); }

    void DestroyHandles() {
        for (const Compat::PipelineBinary handle : handles) {
            // Zero entries are slots the driver never filled, for example after a creation that
            // failed half way.
            if (handle != 0) {
                driver.destroy_binary(device, handle, nullptr);
            }
        }
        handles.clear();
    }

    // Every driver creation goes through here, so timing, counters and the slow message are in one
    // place. Restore and compile counters move only while binary_active is set; the overall driver
    // time is always counted.
    template <typename Info>
    std::pair<VkResult, VkPipeline> Call(VkPipelineCache cache, const Info& info, Origin origin) {
        VkPipeline pipeline = VK_NULL_HANDLE;
        const s64 start = driver.now_ns();
        const VkResult result = Kind<Info>::Create(driver, device, cache, info, pipeline);
        const u64 ns = static_cast<u64>(std::max<s64>(driver.now_ns() - start, 0));
        g_port_pipeline_driver_ns += ns;
        if (graphics) {
            g_port_graphics_driver_ns += ns;
        }
        if (binary_active) {
            const bool restored = origin == Origin::FromBinary;
            (restored ? binary_restore_ns : binary_compile_ns) += ns;
            ++(restored ? binary_restore_calls : binary_compile_calls);
        }
        if (ns > kSlowCreationNs) {
            PrintSlow(ns, origin);
        }
        // The handle is reset on every result but VK_SUCCESS, so callers never see a pipeline
        // together with a failure code.
        if (result != VK_SUCCESS) {
            pipeline = VK_NULL_HANDLE;
        }
        return {result, pipeline};
    }

    void PrintSlow(u64 ns, Origin origin) const {
        std::string line = fmt::format(
            "Pipeline: {:.1f} ms in the driver {} ({}, key {:016x}", static_cast<f64>(ns) / 1e6,
            AsyncCompiler::on_worker ? "in the background" : "on the calling thread",
            OriginText(origin), Hash(key));
        if (graphics) {
            line += ", stages";
            // The first six 64-bit words of a graphics key are printed as the stage keys. This
            // reads 48 bytes, which the 352-byte graphics key covers but an 8-byte compute key
            // would not, hence the graphics test.
            for (std::size_t stage = 0; stage < 6; ++stage) {
                u64 stage_key = 0;
                std::memcpy(&stage_key, key.data() + stage * sizeof(u64), sizeof(u64));
                line += fmt::format(" {:016x}", stage_key);
            }
        }
        std::printf("%s)\n", line.c_str());
    }

    void DestroyPipeline(VkPipeline pipeline) const {
        if (pipeline != VK_NULL_HANDLE) {
            driver.destroy_pipeline(device, pipeline, nullptr);
        }
    }

    // A compute key is a single 64-bit value and is logged as it is; a graphics key is too long
    // for that, so its hash stands in, the same hash PrintSlow prints.
    u64 MissLogKey() const {
        if (graphics) {
            return Hash(key);
        }
        u64 value = 0;
        std::memcpy(&value, key.data(), sizeof(value));
        return value;
    }

    // Creates driver handles from stored binaries into handles.
    bool CreateHandles(const Binaries& binaries) {
        Timer timer{driver, binary_handles_ns};
        std::vector<Compat::PipelineBinaryKey> keys(binaries.size());
        std::vector<Compat::PipelineBinaryData> data(binaries.size());
        for (std::size_t i = 0; i < binaries.size(); ++i) {
            keys[i].keySize = static_cast<u32>(binaries[i].key.size());
            // Copies into the fixed array of the driver struct. Decode has limited the length to
            // MaxKeyBytes, and the copy relies on that limit fitting the array.
            std::copy(binaries[i].key.begin(), binaries[i].key.end(), keys[i].key);
            data[i].dataSize = binaries[i].data.size();
            // The struct takes a non-const pointer, hence the cast. The data is not copied here,
            // so binaries must stay alive until create_binaries returns.
            data[i].pData = const_cast<u8*>(binaries[i].data.data());
        }
        const Compat::PipelineBinaryKeysAndData keys_and_data{static_cast<u32>(binaries.size()),
                                                              keys.data(), data.data()};
        Compat::PipelineBinaryCreateInfo create{};
        create.pKeysAndDataInfo = &keys_and_data;
        // Slots start at zero so that, if the driver fails part way, the cleanup can tell created
        // handles from empty slots. On failure the handles stay in the list for the caller to
        // destroy.
        handles.assign(binaries.size(), 0);
        Compat::PipelineBinaryHandlesInfo out{};
        out.pipelineBinaryCount = static_cast<u32>(handles.size());
        out.pPipelineBinaries = handles.data();
        if (driver.create_binaries(device, &create, nullptr, &out) != VK_SUCCESS) {
            return false;
        }
        return out.pipelineBinaryCount == handles.size();
    }

    // Reads the binaries the driver captured for pipeline; nothing on any
    // failure or out-of-bounds answer.
    std::optional<Binaries> Capture(VkPipeline pipeline) {
        Timer timer{driver, binary_handles_ns};
        Compat::PipelineBinaryCreateInfo create{};
        create.pipeline = pipeline;
        Compat::PipelineBinaryHandlesInfo out{};
        // The first call passes no array and just asks for the count, which is checked before
        // memory is set aside; the second call below fills the handles.
        if (driver.create_binaries(device, &create, nullptr, &out) != VK_SUCCESS ||
            out.pipelineBinaryCount == 0 || out.pipelineBinaryCount > MaxBinaries) {
            return std::nullopt;
        }
        handles.assign(out.pipelineBinaryCount, 0);
        out.pPipelineBinaries = handles.data();
        if (driver.create_binaries(device, &create, nullptr, &out) != VK_SUCCESS ||
            out.pipelineBinaryCount != handles.size()) {
            return std::nullopt;
        }
        Binaries binaries(handles.size());
        u64 total = 0;
        for (std::size_t i = 0; i < handles.size(); ++i) {
            Compat::PipelineBinaryDataInfo info{};
            info.pipelineBinary = handles[i];
            Compat::PipelineBinaryKey key{};
            std::size_t size = 0;
            // The data is also fetched in two steps: with a null pointer for the size, then into a
            // buffer of that size. The running total keeps all binaries together within one file's
            // limit.
            if (driver.get_binary_data(device, &info, &key, &size, nullptr) != VK_SUCCESS ||
                key.keySize == 0 || key.keySize > MaxKeyBytes || size == 0 || size > MaxFileBytes ||
                total + size > MaxFileBytes) {
                return std::nullopt;
            }
            std::vector<u8> data(size);
            std::size_t got = size;
            if (driver.get_binary_data(device, &info, &key, &got, data.data()) != VK_SUCCESS ||
                got == 0 || got > size || key.keySize == 0 || key.keySize > MaxKeyBytes) {
                return std::nullopt;
            }
            // The second call may report fewer bytes than the first, so the buffer is cut to what
            // was really written. The key is also taken from this second call.
            data.resize(got);
            total += got;
            binaries[i].key.assign(key.key, key.key + key.keySize);
            binaries[i].data = std::move(data);
        }
        return binaries;
    }
};

CachedPipeline Finish(const Creation& creation, VkResult result, VkPipeline pipeline) {
    CachedPipeline out;
    out.result = static_cast<vk::Result>(result);
    if (result == VK_SUCCESS && pipeline != VK_NULL_HANDLE) {
        ++g_port_driver_pipelines_created;
        // From here the returned object owns the pipeline and carries the destroy function with
        // it, so the Creation can go away.
        out.pipeline = OwnedPipeline{creation.device, pipeline, creation.driver.destroy_pipeline};
    } else if (pipeline != VK_NULL_HANDLE) {
        creation.DestroyPipeline(pipeline);
    }
    return out;
}

// A create info asked again with capture on: its flags chained first.
template <typename Info>
struct CaptureInfo {
    explicit CaptureInfo(const Info& plain) : info{plain} {
        // The flags struct is put in front of the caller's chain, which stays reachable behind it.
        // Its 64-bit flags replace the ones in the create info, so the original flags must be
        // copied in along with the capture bit.
        flags.pNext = plain.pNext;
        flags.flags = static_cast<u64>(plain.flags) | Compat::PIPELINE_CREATE_2_CAPTURE_DATA_BIT;
        info.pNext = &flags;
    }
    // info.pNext points at this object's own flags member. A copy would still point into the
    // original, so copying is forbidden.
    CaptureInfo(const CaptureInfo&) = delete;
    CaptureInfo& operator=(const CaptureInfo&) = delete;

    Compat::PipelineCreateFlags2CreateInfo flags{};
    Info info;
};

// The driver's key of a create info (the capturing one).
template <typename Info>
VkResult AskDriverKey(const PipelineDriver& driver, VkDevice device, Info& capture_info,
                      Compat::PipelineBinaryKey& out) {
    Timer timer{driver, binary_key_ns};
    Compat::PipelineCreateInfo named{};
    named.pNext = &capture_info;
    return driver.get_pipeline_key(device, &named, &out);
}

// The stored binaries of a pipeline key: from its file, else from the
// legacy store (then written to its file).
std::optional<Binaries> LoadBinaries(const PipelineDriver& driver, const fs::path& file,
                                     const fs::path& folder, const std::string& key_text,
                                     std::span<const u8> global_key,
                                     std::span<const u8> pipeline_key) {
    Timer timer{driver, binary_load_ns};
    std::optional<Binaries> binaries = Load(file, global_key, pipeline_key, 0);
    if (!binaries) {
        binaries = LoadLegacyBinary(folder, key_text, global_key, pipeline_key);
        if (binaries) {
            // The result is ignored on purpose: if writing fails, the binaries in hand are still
            // used and the old file is found again next time. New files carry the value 0, since
            // the keys alone identify them.
            Save(file, Encode(global_key, pipeline_key, 0, *binaries));
        }
    }
    return binaries;
}

// The pipeline made from stored binaries (its file's time renewed), or
// nothing when the driver refuses them.
template <typename Info>
std::optional<CachedPipeline> RestoreFromBinaries(Creation& creation, const Info& info,
                                                  const Binaries& binaries, const fs::path& file) {
    if (creation.CreateHandles(binaries)) {
        Compat::PipelineCreateFlags2CreateInfo plain_flags{};
        plain_flags.pNext = info.pNext;
        // The caller's own flags travel along without the capture bit, as a restored pipeline has
        // nothing to store again.
        plain_flags.flags = static_cast<u64>(info.flags);
        Compat::PipelineBinaryInfo binary_info{};
        binary_info.pNext = &plain_flags;
        binary_info.binaryCount = static_cast<u32>(creation.handles.size());
        binary_info.pPipelineBinaries = creation.handles.data();
        Info restore_info = info;
        // The chain is now binary_info, plain_flags, then the caller's structs. All of them, and
        // the handle array, are locals or members that must live until Call returns.
        restore_info.pNext = &binary_info;
        const auto [result, pipeline] =
            creation.Call(VK_NULL_HANDLE, restore_info, Origin::FromBinary);
        if (result == VK_SUCCESS && pipeline != VK_NULL_HANDLE) {
            ++binary_hits;
            std::error_code ec;
            // Marks the file as recently used for trimming. An error is ignored: the pipeline is
            // good either way, and the file may just be trimmed sooner.
            fs::last_write_time(file, fs::file_time_type::clock::now(), ec);
            creation.DestroyHandles();
            return Finish(creation, result, pipeline);
        }
        creation.DestroyPipeline(pipeline);
    }
    // Counts both refused handles and a refused creation. The caller then compiles, and a
    // successful capture overwrites the refused file under the same name.
    ++binary_rejected;
    creation.DestroyHandles();
    return std::nullopt;
}

// The captured pipeline's binaries written to its file; the captured data
// released either way.
void StoreCaptured(Creation& creation, VkPipeline captured, const fs::path& file,
                   std::span<const u8> global_key, std::span<const u8> pipeline_key) {
    // Declared first so that it runs last, after the binaries have been read and written, and also
    // if something throws in between. Releasing earlier would take away the data Capture reads.
    ScopeGuard release{[&] {
        Compat::ReleaseCapturedPipelineDataInfo release_info{};
        release_info.pipeline = captured;
        if (creation.driver.release_captured(creation.device, &release_info, nullptr) !=
            VK_SUCCESS) {
            ++binary_errors;
        }
    }};
    if (const std::optional<Binaries> binaries = creation.Capture(captured)) {
        Timer timer{creation.driver, binary_load_ns};
        const std::vector<u8> bytes = Encode(global_key, pipeline_key, 0, *binaries);
        // An empty encoding, from binaries that break a limit, counts as an error in the same way
        // as a failed write. The pipeline itself is still returned by the caller.
        ++(!bytes.empty() && Save(file, bytes) ? binary_saved : binary_errors);
    } else {
        ++binary_errors;
    }
}

// A miss: compiled with capture on and its binaries stored; a failed
// capture compiles the plain create info instead.
template <typename Info>
CachedPipeline CompileAndStore(Creation& creation, VkPipelineCache cache, const Info& info,
                               const Info& capture_info, const fs::path& file,
                               std::span<const u8> global_key, std::span<const u8> pipeline_key) {
    const auto [captured_result, captured] =
        creation.Call(VK_NULL_HANDLE, capture_info, Origin::CompiledNotStored);
    if (captured_result != VK_SUCCESS || captured == VK_NULL_HANDLE) {
        ++binary_errors;
        // The second attempt uses the caller's create info and pipeline cache, so a driver that
        // fails just the capturing variant still delivers a pipeline. Nothing is stored, and the
        // next run misses again.
        const auto [result, pipeline] = creation.Call(cache, info, Origin::CompiledNotStored);
        creation.DestroyPipeline(captured);
        return Finish(creation, result, pipeline);
    }
    StoreCaptured(creation, captured, file, global_key, pipeline_key);
    creation.DestroyHandles();
    return Finish(creation, captured_result, captured);
}

template <typename Info>
CachedPipeline
CreateCachedPipelineImpl(const PipelineDriver& driver, VkDevice device, VkPipelineCache cache,
                         const Info& info, std::span<const u8> key, bool graphics,
                         const Compat::PipelineBinaryKey& global, const fs::path& folder) {
    Creation creation{driver, device, key, graphics};
    // Without a global key, with the cache setting off or with a driver function missing, the
    // pipeline is compiled directly and the hit and miss counters do not move.
    if (global.keySize == 0 || !EmulatorSettingsImpl::IsPipelineCacheEnabled() ||
        !driver.HasBinaryFunctions()) {
        const auto [result, pipeline] = creation.Call(cache, info, Origin::CompiledNoCache);
        return Finish(creation, result, pipeline);
    }
    creation.binary_active = true;
    // Runs on every way out from here, after the hit or miss has been counted, and prints when the
    // sum is a multiple of 256.
    ScopeGuard report{[] {
        const u64 counted = binary_hits.load() + binary_misses.load();
        if (counted != 0 && counted % kReportEvery == 0) {
            ReportPipelineBinaryCache();
        }
    }};
    const std::span<const u8> global_key =
        ValidKey(KeyBytes(global)) ? KeyBytes(global) : std::span<const u8>{};

    // The driver's key of this create info, asked with capture on.
    CaptureInfo<Info> capture{info};
    Compat::PipelineBinaryKey pipeline_key_struct{};
    const VkResult key_result = AskDriverKey(driver, device, capture.info, pipeline_key_struct);
    const std::span<const u8> pipeline_key = KeyBytes(pipeline_key_struct);
    // Without both keys there is no file name and nothing to check a file against, so the pipeline
    // is compiled normally and counted as an error and a miss.
    if (key_result != VK_SUCCESS || !ValidKey(global_key) || !ValidKey(pipeline_key)) {
        ++binary_errors;
        ++binary_misses;
        const auto [result, pipeline] = creation.Call(cache, info, Origin::CompiledNotStored);
        return Finish(creation, result, pipeline);
    }

    const std::string key_text = KeyHex(pipeline_key);
    const fs::path file = folder / (key_text + ".bin");
    // File and memory work in here can throw. The cache is optional, so an exception only costs
    // the stored binary: the handles are dropped and the creation continues as a miss.
    try {
        const std::optional<Binaries> binaries =
            LoadBinaries(driver, file, folder, key_text, global_key, pipeline_key);
        if (binaries) {
            if (std::optional<CachedPipeline> restored =
                    RestoreFromBinaries(creation, info, *binaries, file)) {
                return std::move(*restored);
            }
        }
    } catch (const std::exception&) {
        ++binary_errors;
        creation.DestroyHandles();
    }

    ++binary_misses;
    // In this mode a miss is reported as ePipelineCompileRequired with no pipeline, so the caller
    // learns that a compile is needed without waiting for one.
    if (g_pipeline_restore_only) {
        return CachedPipeline{vk::Result::ePipelineCompileRequired, {}};
    }
    if (MissLogOn()) {
        std::printf("Binary miss: pipeline %016llx driver key %s\n",
                    static_cast<unsigned long long>(creation.MissLogKey()), key_text.c_str());
    }
    return CompileAndStore(creation, cache, info, capture.info, file, global_key, pipeline_key);
}

} // namespace

CachedPipeline CreateCachedGraphicsPipeline(const PipelineDriver& driver, vk::Device device,
                                            vk::PipelineCache cache,
                                            const vk::GraphicsPipelineCreateInfo& info,
                                            std::span<const u8, GraphicsKeyBytes> key,
                                            const Compat::PipelineBinaryKey& global_key,
                                            const fs::path& folder) {
    // The cast relies on Vulkan-Hpp structs having the same layout as the C ones. The fixed length
    // of key is what guarantees that PrintSlow can read its six stage words.
    return CreateCachedPipelineImpl(driver, device, cache,
                                    static_cast<const VkGraphicsPipelineCreateInfo&>(info), key,
                                    true, global_key, folder);
}

CachedPipeline CreateCachedComputePipeline(const PipelineDriver& driver, vk::Device device,
                                           vk::PipelineCache cache,
                                           const vk::ComputePipelineCreateInfo& info, u64 key,
                                           const Compat::PipelineBinaryKey& global_key,
                                           const fs::path& folder) {
    u8 bytes[sizeof(u64)];
    // The key is passed on as its raw bytes in host order, and MissLogKey copies them back into
    // the same number. The array outlives the Creation, which keeps just a span over it.
    std::memcpy(bytes, &key, sizeof(bytes));
    return CreateCachedPipelineImpl(driver, device, cache,
                                    static_cast<const VkComputePipelineCreateInfo&>(info), bytes,
                                    false, global_key, folder);
}

} // namespace Vulkan
