#pragma once
// Pipelines kept on disk as the driver's own binaries (VK_KHR_pipeline_binary):
// one "GPB1" file per pipeline, named by the driver's key of the pipeline,
// and the two creation entry points every pipeline goes through. They create
// a pipeline from stored binaries when the driver accepts them, otherwise
// compile it, capture its binaries and store them. Without the extension
// (or with the binary path switched off) they are plain pipeline creation.
//
// Stored files are outside input: they reach the driver only after the
// checksum and both keys matched, and only the driver reads the binaries.

#include <atomic>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/device/vk_compat.h"

namespace Vulkan {

// Nanoseconds of every driver pipeline creation, and the pipelines created.
inline std::atomic<u64> g_port_pipeline_driver_ns{0};
inline std::atomic<u64> g_port_driver_pipelines_created{0};
// The graphics pipelines' share of g_port_pipeline_driver_ns.
inline std::atomic<u64> g_port_graphics_driver_ns{0};
// Set around builds that may only restore stored binaries: a miss then
// answers PipelineCompileRequired instead of compiling.
inline thread_local bool g_pipeline_restore_only = false;

// Counters of the binary path, only ever added to.
inline std::atomic<u64> binary_hits{0};
inline std::atomic<u64> binary_misses{0};
inline std::atomic<u64> binary_rejected{0};
inline std::atomic<u64> binary_saved{0};
inline std::atomic<u64> binary_errors{0};
inline std::atomic<u64> binary_restore_ns{0};
inline std::atomic<u64> binary_restore_calls{0};
inline std::atomic<u64> binary_compile_ns{0};
inline std::atomic<u64> binary_compile_calls{0};
inline std::atomic<u64> binary_key_ns{0};
inline std::atomic<u64> binary_load_ns{0};
inline std::atomic<u64> binary_handles_ns{0};

namespace PipelineBinaryCache {

inline constexpr u32 Magic = 0x31425047; // "GPB1"
inline constexpr u32 Version = 1;
inline constexpr u64 MaxFileBytes = 64ull << 20;
inline constexpr u64 MaxKeyBytes = 32;
inline constexpr u64 MaxBinaries = 32;

struct Binary {
    std::vector<u8> key;
    std::vector<u8> data;
    bool operator==(const Binary&) const = default;
};
using Binaries = std::vector<Binary>;

bool ValidKey(std::span<const u8> key);
// Empty when a key, a binary or the whole file is out of bounds.
std::vector<u8> Encode(std::span<const u8> global_key, std::span<const u8> pipeline_key, u64 value,
                       std::span<const Binary> binaries);
// Nothing unless the checksum, the header, both keys and every length check
// out and the binaries end exactly at the checksum.
std::optional<Binaries> Decode(std::span<const u8> bytes, std::span<const u8> global_key,
                               std::span<const u8> pipeline_key, u64 value);
// Written to a temporary file beside the path and moved over it.
bool Save(const std::filesystem::path& path, std::span<const u8> bytes);
std::optional<Binaries> Load(const std::filesystem::path& path, std::span<const u8> global_key,
                             std::span<const u8> pipeline_key, u64 value);

} // namespace PipelineBinaryCache

// Lowercase hexadecimal, two digits a byte.
std::string KeyHex(std::span<const u8> key);

// Removes the least recently used files beyond the budget, down to three
// quarters of it, and abandoned temporary files older than 10 minutes.
// Budget 0: TARVEX_PIPELINE_BINARY_CACHE_MB, else 4 GiB. Returns the number
// of pipeline files removed.
u64 TrimPipelineBinaries(const std::filesystem::path& folder, u64 budget_bytes);

// Prints the "Pipeline binary cache: ..." statistics line.
void ReportPipelineBinaryCache();

// Binaries stored under the older file naming "<16 hex digits>_<key>.bin";
// a folder is indexed once per process.
std::optional<PipelineBinaryCache::Binaries> LoadLegacyBinary(const std::filesystem::path& folder,
                                                              const std::string& key_text,
                                                              std::span<const u8> global_key,
                                                              std::span<const u8> pipeline_key);

// The compatibility word of stored shader records: the format version 15,
// plus 16 for the lighting test's "dref", 32 with the "shaderext" path off
// and 64 with direct memory access.
u32 ShaderBinaryVersion(bool dref, bool shaderext_off, bool direct_memory);
// The same for this process's switches (each read once).
u32 CurrentShaderBinaryVersion();

// The driver's entry points the creation uses, in one table that tests fake.
struct PipelineDriver {
    PFN_vkCreateGraphicsPipelines create_graphics = nullptr;
    PFN_vkCreateComputePipelines create_compute = nullptr;
    PFN_vkDestroyPipeline destroy_pipeline = nullptr;
    Compat::PFN_GetPipelineKey get_pipeline_key = nullptr;
    Compat::PFN_CreatePipelineBinaries create_binaries = nullptr;
    Compat::PFN_DestroyPipelineBinary destroy_binary = nullptr;
    Compat::PFN_GetPipelineBinaryData get_binary_data = nullptr;
    Compat::PFN_ReleaseCapturedPipelineData release_captured = nullptr;
    // The steady clock in nanoseconds.
    s64 (*now_ns)() = nullptr;

    // The renderer's dispatcher; the binary entry points only when the
    // device has them.
    static PipelineDriver ForDevice(vk::Device device);
    bool HasBinaryFunctions() const;
};

// A created pipeline, destroyed with this object unless released.
class OwnedPipeline {
public:
    OwnedPipeline() = default;
    OwnedPipeline(VkDevice device, VkPipeline pipeline, PFN_vkDestroyPipeline destroy)
        : device{device}, pipeline{pipeline}, destroy{destroy} {}
    ~OwnedPipeline() { Reset(); }
    OwnedPipeline(OwnedPipeline&& other) noexcept { *this = std::move(other); }
    OwnedPipeline& operator=(OwnedPipeline&& other) noexcept {
        if (this != &other) {
            Reset();
            device = other.device;
            pipeline = std::exchange(other.pipeline, VkPipeline{VK_NULL_HANDLE});
            destroy = other.destroy;
        }
        return *this;
    }

    vk::Pipeline Get() const { return pipeline; }
    explicit operator bool() const { return pipeline != VK_NULL_HANDLE; }
    vk::Pipeline Release() { return std::exchange(pipeline, VkPipeline{VK_NULL_HANDLE}); }
    void Reset() {
        if (pipeline != VK_NULL_HANDLE && destroy != nullptr) {
            destroy(device, pipeline, nullptr);
        }
        pipeline = VK_NULL_HANDLE;
    }

private:
    VkDevice device = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    PFN_vkDestroyPipeline destroy = nullptr;
};

// The pipeline is null unless the result is success.
struct CachedPipeline {
    vk::Result result = vk::Result::eErrorUnknown;
    OwnedPipeline pipeline;
};

inline constexpr std::size_t GraphicsKeyBytes = 352;

// The key is the 352-byte graphics pipeline key (its first six u64 are the
// stage keys) or the 64-bit compute key; only hashed for messages here.
CachedPipeline CreateCachedGraphicsPipeline(const PipelineDriver& driver, vk::Device device,
                                            vk::PipelineCache cache,
                                            const vk::GraphicsPipelineCreateInfo& info,
                                            std::span<const u8, GraphicsKeyBytes> key,
                                            const Compat::PipelineBinaryKey& global_key,
                                            const std::filesystem::path& folder);
CachedPipeline CreateCachedComputePipeline(const PipelineDriver& driver, vk::Device device,
                                           vk::PipelineCache cache,
                                           const vk::ComputePipelineCreateInfo& info, u64 key,
                                           const Compat::PipelineBinaryKey& global_key,
                                           const std::filesystem::path& folder);

// The same through the device's own entry points, for any pipeline key type
// of the right size.
template <typename Key>
requires(sizeof(Key) == GraphicsKeyBytes && std::is_trivially_copyable_v<Key>) CachedPipeline
    CreateCachedGraphicsPipeline(vk::Device device, vk::PipelineCache cache,
                                 const vk::GraphicsPipelineCreateInfo& info, const Key& key,
                                 const Compat::PipelineBinaryKey& global_key,
                                 const std::filesystem::path& folder) {
    const auto bytes = std::as_bytes(std::span{&key, 1});
    return CreateCachedGraphicsPipeline(
        PipelineDriver::ForDevice(device), device, cache, info,
        std::span<const u8, GraphicsKeyBytes>{reinterpret_cast<const u8*>(bytes.data()),
                                              GraphicsKeyBytes},
        global_key, folder);
}
template <typename Key>
requires(sizeof(Key) == sizeof(u64) && std::is_trivially_copyable_v<Key>) CachedPipeline
    CreateCachedComputePipeline(vk::Device device, vk::PipelineCache cache,
                                const vk::ComputePipelineCreateInfo& info, const Key& key,
                                const Compat::PipelineBinaryKey& global_key,
                                const std::filesystem::path& folder) {
    u64 value = 0;
    std::memcpy(&value, &key, sizeof(value));
    return CreateCachedComputePipeline(PipelineDriver::ForDevice(device), device, cache, info,
                                       value, global_key, folder);
}

} // namespace Vulkan
