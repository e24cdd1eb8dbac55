/*
 * Keeps the driver's pipeline cache on disk between runs, one file per GPU and driver. Saving
 * merges the live caches into a temporary one, takes its data and writes that behind a small
 * header with length and hash; loading checks this header and then the one Vulkan puts in the data
 * before handing the payload out. A Saver carries the pipeline count and hash of the last save, so
 * that unchanged data is not written again. Problems with the file are logged or reported by a
 * verdict or false, since the renderer can start with an empty cache.
 */
#include "video_core/renderer_vulkan/pipeline/vk_driver_cache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <xxhash.h>

#include "host/regular_file.h"
#include "host/switch_rules.h"
#include "common/log.h"
#include "common/path_util.h"
#include "video_core/cache_storage/cache_folder.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_binary.h"

namespace Vulkan::DriverCache {

namespace fs = std::filesystem;

namespace {

constexpr u64 kMiB = 1ull << 20;
constexpr u32 kDefaultLimitMb = 1024;

u64 Hash(std::span<const u8> bytes) {
    return XXH3_64bits(bytes.data(), bytes.size());
}

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of offset
// matters: 01 02 00 00 reads as 0x0201. There is no bounds check, so callers test the length
// first.
template <typename T>
T ReadLe(std::span<const u8> bytes, std::size_t offset) {
    u64 value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<u64>(bytes[offset + i]) << (8 * i);
    }
    return static_cast<T>(value);
}

// The width written is that of T, which is why sizes are cast to u64 before the call. Magic and
// Version have to be four bytes each for the offsets in Check to fit.
template <typename T>
void PutLe(std::vector<u8>& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<u8>(static_cast<u64>(value) >> (8 * i)));
    }
}

// The driver's data of one cache, asked again while it grows in between.
std::optional<std::vector<u8>> CacheData(vk::Device device, vk::PipelineCache cache) {
    std::vector<u8> data;
    for (;;) {
        std::size_t size = 0;
        if (device.getPipelineCacheData(cache, &size, nullptr) != vk::Result::eSuccess) {
            return std::nullopt;
        }
        // The buffer never shrinks between rounds, so a retry offers the driver at least as much
        // room as the attempt before.
        data.resize(std::max(data.size(), size));
        std::size_t got = data.size();
        const vk::Result result = device.getPipelineCacheData(cache, &got, data.data());
        if (result == vk::Result::eIncomplete) {
            continue;
        }
        if (result != vk::Result::eSuccess) {
            return std::nullopt;
        }
        // The driver reports how much it really wrote, which can be less than the buffer holds;
        // the unused tail must not reach the hash or the file.
        data.resize(got);
        return data;
    }
}

// Empty when written, otherwise why not.
std::string WriteFile(const fs::path& path, std::span<const u8> payload, u64 hash) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        return fmt::format("cannot make the folder {}: {}", path.parent_path().string(),
                           ec.message());
    }
    fs::path temp = path;
    temp += ".tmp";
    // These four fields repeat the layout that Wrap produces and Check reads: magic at 0, version
    // at 4, payload size at 8 and hash at 16. A change to one of the three needs the same change
    // in the others.
    std::vector<u8> header;
    PutLe(header, Magic);
    PutLe(header, Version);
    PutLe(header, static_cast<u64>(payload.size()));
    PutLe(header, hash);
    return Storage::WriteFileReplacing(path, temp, {header, payload});
}

} // namespace

DeviceIdentity IdentityOf(const vk::PhysicalDeviceProperties& properties) {
    DeviceIdentity identity;
    identity.vendor_id = properties.vendorID;
    identity.device_id = properties.deviceID;
    std::memcpy(identity.uuid.data(), properties.pipelineCacheUUID.data(), identity.uuid.size());
    return identity;
}

// With the identity in the name, changing the GPU or driver selects another file and leaves the
// earlier one in place. Identifiers are padded to four hex digits, so 0x12 becomes 0012.
std::string FileName(const DeviceIdentity& device) {
    return fmt::format("vk_pipeline_cache_{:04x}_{:04x}_{}.vkc", device.vendor_id, device.device_id,
                       KeyHex(device.uuid));
}

fs::path FilePath(const DeviceIdentity& device) {
    return Storage::GameCacheFolder(Storage::CacheFolder::DriverCache) / FileName(device);
}

ReadResult Check(std::span<const u8> file, const DeviceIdentity& device) {
    // This has to come before subspan and the fixed offsets below, which would otherwise reach
    // past the end. Read makes the same test itself in order to log the length; here it protects
    // callers that bring their own bytes.
    if (file.size() <= HeaderBytes + VulkanHeaderBytes - 1) {
        return {Verdict::Ignored, {}};
    }
    const std::span<const u8> payload = file.subspan(HeaderBytes);
    // The hash stands last because it runs over the whole payload, and a mismatch in the cheaper
    // fields ends the test before it.
    if (ReadLe<u32>(file, 0) != Magic || ReadLe<u32>(file, 4) != Version ||
        ReadLe<u64>(file, 8) != payload.size() || ReadLe<u64>(file, 16) != Hash(payload)) {
        return {Verdict::Damaged, {}};
    }
    // The Vulkan header: size, version, vendor, device, UUID.
    if (ReadLe<u32>(payload, 4) != 1 || ReadLe<u32>(payload, 8) != device.vendor_id ||
        ReadLe<u32>(payload, 12) != device.device_id ||
        !std::equal(device.uuid.begin(), device.uuid.end(), payload.begin() + 16)) {
        return {Verdict::OtherDevice, {}};
    }
    return {Verdict::Loaded, {payload.begin(), payload.end()}};
}

ReadResult Read(const fs::path& path, const DeviceIdentity& device, u64 limit_bytes) {
    // Through the opener of regular files: a named pipe here would hold the
    // renderer's start until something wrote to it. Without a limit the file
    // may be larger than memory allows: that only leaves the cache empty.
    std::vector<u8> bytes;
    Host::OpenedFile opened;
    try {
        opened = Host::ReadRegularFile(path.c_str(), bytes,
                                       limit_bytes != 0 ? HeaderBytes + limit_bytes
                                                        : std::numeric_limits<u64>::max() - 1);
    } catch (const std::exception&) {
        return {Verdict::Ignored, {}};
    }
    // Anything that is not a regular file is left untouched and only costs the saved cache.
    if (opened.kind != nullptr) {
        LOG_WARNING(LogClass, "Driver pipeline cache ignored: {} is {}; it is left as it is",
                    path.string(), opened.kind);
        return {Verdict::Ignored, {}};
    }
    // No file is the normal state of a first run with this GPU and driver, so it is logged as
    // information and not as a warning.
    if (opened.error == ENOENT) {
        LOG_INFO(LogClass, "Driver pipeline cache: none saved for this GPU/driver");
        return {Verdict::Missing, {}};
    }
    if (opened.error == EISDIR) {
        LOG_WARNING(LogClass,
                    "Driver pipeline cache ignored: a folder is in the place of {}; the first "
                    "save moves it aside",
                    path.string());
        return {Verdict::Missing, {}};
    }
    ReadResult result;
    if (opened.error == EFBIG) {
        result.verdict = Verdict::Damaged;
    } else if (opened.error != 0) {
        LOG_WARNING(LogClass, "Driver pipeline cache ignored: cannot read {} ({})", path.string(),
                    std::strerror(opened.error));
        return {Verdict::Ignored, {}};
    } else if (bytes.size() <= HeaderBytes + VulkanHeaderBytes - 1) {
        // What a cut or emptied file leaves; the next save writes it whole.
        LOG_WARNING(LogClass,
                    "Driver pipeline cache ignored (damaged file): {} is {} bytes long, shorter "
                    "than its headers' {}; it is written again",
                    path.string(), bytes.size(), HeaderBytes + VulkanHeaderBytes);
        return {Verdict::Ignored, {}};
    } else {
        result = Check(bytes, device);
    }
    switch (result.verdict) {
    case Verdict::Damaged:
        LOG_WARNING(LogClass, "Driver pipeline cache ignored (damaged file): {}", path.string());
        break;
    case Verdict::OtherDevice:
        LOG_WARNING(LogClass, "Driver pipeline cache ignored (different GPU/driver)");
        break;
    case Verdict::Loaded:
        LOG_INFO(LogClass, "Driver pipeline cache loaded ({} bytes)", result.payload.size());
        break;
    default:
        break;
    }
    return result;
}

// The inverse of Check: its result passes there as long as the payload starts with a full Vulkan
// header of the same device.
std::vector<u8> Wrap(std::span<const u8> payload) {
    std::vector<u8> out;
    PutLe(out, Magic);
    PutLe(out, Version);
    PutLe(out, static_cast<u64>(payload.size()));
    PutLe(out, Hash(payload));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Only the exact texts "0" and "off" disable the cache; an unset variable, an empty text or "OFF"
// leave it on.
bool ParseEnabled(const char* text) {
    return text == nullptr || (std::strcmp(text, "0") != 0 && std::strcmp(text, "off") != 0);
}

bool Enabled() {
    // The environment is read on the first call only, whereas the folder is asked about on each
    // call while the switch is on.
    static const bool enabled = ParseEnabled(std::getenv("TARVEX_DRIVER_CACHE"));
    // Off, quietly, without the cache folder: that was said when it could
    // not be made.
    return enabled && Common::FS::UserFolderMade(Common::FS::PathType::CacheDir);
}

// The result counts bytes, and 0 is what Read and SaveUnchecked take as no limit. Unset gives 1024
// MB, or 1073741824 bytes.
u64 ParseLimitBytes(const char* text) {
    // Empty is unset; 0 or less means no payload at all.
    const s64 used = text == nullptr || *text == '\0'
                         ? kDefaultLimitMb
                         : Host::NumberSwitch("TARVEX_DRIVER_CACHE_MAX_MB", text);
    return used <= 0 ? 0 : static_cast<u64>(used) * kMiB;
}

u64 LimitBytes() {
    static const u64 limit = ParseLimitBytes(std::getenv("TARVEX_DRIVER_CACHE_MAX_MB"));
    return limit;
}

u32 ParseSaveSeconds(const char* text) {
    // Unset and empty both mean 60 seconds.
    if (text == nullptr || *text == '\0') {
        return 60;
    }
    return static_cast<u32>(Host::NumberSwitch("TARVEX_DRIVER_CACHE_SAVE_S", text));
}

// True means that the file was written or that nothing new needed writing. Without a saver neither
// shortcut applies and each call goes through to the write. caches must not be empty, as Vulkan
// requires at least one source for a merge.
bool SaveUnchecked(vk::Device device, std::span<const vk::PipelineCache> caches,
                   const fs::path& path, Saver* saver, u64 limit_bytes) {
    // Loaded before the merge on purpose: a pipeline created during the save raises the counter
    // past this value, so the next call does not skip it.
    const u64 count = g_port_driver_pipelines_created.load();
    if (saver != nullptr && count == saver->saved_count) {
        return true;
    }
    // Merging into a fresh cache leaves the source caches unchanged and yields one block of data
    // for all of them.
    vk::PipelineCache merged;
    const vk::PipelineCacheCreateInfo info{};
    if (device.createPipelineCache(&info, nullptr, &merged) != vk::Result::eSuccess) {
        return false;
    }
    // Destroys the merged cache on each way out, including an exception from the allocations
    // below.
    struct Destroy {
        vk::Device device;
        vk::PipelineCache cache;
        ~Destroy() { device.destroyPipelineCache(cache); }
    } destroy{device, merged};

    if (device.mergePipelineCaches(merged, static_cast<u32>(caches.size()), caches.data()) !=
        vk::Result::eSuccess) {
        return false;
    }
    const std::optional<std::vector<u8>> payload = CacheData(device, merged);
    if (!payload || payload->size() < VulkanHeaderBytes) {
        return false;
    }
    // The limit covers the payload alone. Read adds HeaderBytes to it, so a payload of exactly the
    // limit is saved and can be loaded again.
    if (limit_bytes != 0 && payload->size() > limit_bytes) {
        if (saver != nullptr) {
            if (!saver->limit_logged) {
                LOG_WARNING(LogClass, "Driver pipeline cache over limit ({} MB)",
                            payload->size() / kMiB);
                saver->limit_logged = true;
            }
            // Recording the count keeps later calls from repeating the merge until another
            // pipeline has been created.
            saver->saved_count = count;
        }
        return false;
    }
    const u64 hash = Hash(*payload);
    // New pipelines do not always change the merged data. If the hash is the same, only the count
    // moves on and the disk is left alone.
    if (saver != nullptr && hash == saver->saved_hash) {
        saver->saved_count = count;
        return true;
    }
    if (const std::string why = WriteFile(path, *payload, hash); !why.empty()) {
        LOG_ERROR(LogClass, "Driver pipeline cache not written to {}: {}", path.string(), why);
        return false;
    }
    // Updated only after the write succeeded, so after a failed write the next call tries again.
    if (saver != nullptr) {
        saver->saved_hash = hash;
        saver->saved_count = count;
    }
    LOG_INFO(LogClass, "Driver pipeline cache saved ({} bytes)", payload->size());
    return true;
}

bool Save(vk::Device device, std::span<const vk::PipelineCache> caches, const fs::path& path,
          Saver* saver, u64 limit_bytes) {
    // Turns exceptions, such as a failed allocation for a large payload, into a logged false, so a
    // save that goes wrong does not end the caller.
    try {
        return SaveUnchecked(device, caches, path, saver, limit_bytes);
    } catch (const std::exception& e) {
        LOG_WARNING(LogClass, "Driver pipeline cache save skipped: {}", e.what());
        return false;
    }
}

} // namespace Vulkan::DriverCache
