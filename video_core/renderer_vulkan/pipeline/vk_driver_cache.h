#pragma once
// The driver's own pipeline cache data kept between runs: one ".vkc" file
// per game, device and driver, a 24-byte header (magic "IVCK", version,
// payload size, XXH3 of the payload) and the data the driver returned. The
// file is outside input: its payload seeds the driver's cache only after
// the header, the checksum and the device's identity check out.

#include <array>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan::DriverCache {

inline constexpr u32 Magic = 0x4B435649;
inline constexpr u32 Version = 1;
inline constexpr u64 HeaderBytes = 24;
// The Vulkan pipeline cache header that starts every payload.
inline constexpr u64 VulkanHeaderBytes = 32;

struct DeviceIdentity {
    u32 vendor_id = 0;
    u32 device_id = 0;
    std::array<u8, VK_UUID_SIZE> uuid{};
};
DeviceIdentity IdentityOf(const vk::PhysicalDeviceProperties& properties);

// "vk_pipeline_cache_<vendor>_<device>_<uuid>.vkc"
std::string FileName(const DeviceIdentity& device);
// The file in the running game's driver-cache folder.
std::filesystem::path FilePath(const DeviceIdentity& device);

enum class Verdict { Loaded, Missing, Ignored, Damaged, OtherDevice };
struct ReadResult {
    Verdict verdict = Verdict::Ignored;
    std::vector<u8> payload; // only when Loaded
};

// Checks a whole file's bytes (no messages).
ReadResult Check(std::span<const u8> file, const DeviceIdentity& device);
// Reads and checks the file and says what it found. A file larger than the
// header plus limit_bytes (when not 0) is damaged and not read.
ReadResult Read(const std::filesystem::path& path, const DeviceIdentity& device, u64 limit_bytes);
// The file image of a payload.
std::vector<u8> Wrap(std::span<const u8> payload);

// Switches. TARVEX_DRIVER_CACHE: off only for exactly "0" or "off".
bool ParseEnabled(const char* text);
bool Enabled(); // read once per process
// TARVEX_DRIVER_CACHE_MAX_MB in bytes; 0 means no limit.
u64 ParseLimitBytes(const char* text);
u64 LimitBytes(); // read once per process
// TARVEX_DRIVER_CACHE_SAVE_S: 60 by default, kept within 10 to 3600.
u32 ParseSaveSeconds(const char* text);

// The periodic saver's state.
struct Saver {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
    u64 saved_hash = 0;
    u64 saved_count = ~u64{0};
    bool limit_logged = false;
};

// Merges the caches (the main one first) into a temporary cache and writes
// its data when it changed. With a saver, a save is skipped while no
// pipeline was created since the last one. limit_bytes 0: no limit.
bool SaveUnchecked(vk::Device device, std::span<const vk::PipelineCache> caches,
                   const std::filesystem::path& path, Saver* saver, u64 limit_bytes);
// The same; a standard exception is logged and gives false.
bool Save(vk::Device device, std::span<const vk::PipelineCache> caches,
          const std::filesystem::path& path, Saver* saver, u64 limit_bytes);

} // namespace Vulkan::DriverCache
