#pragma once
// Wave sizes and register use of the driver's compiled stages, counted per
// process; the first disassemblies of each stage key are written to files.
// Only active when the device enabled the executable-properties extension.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

struct WaveSizeHistogram {
    std::map<std::pair<std::string, u32>, u32> counts;
    std::map<std::string, u32> dumps;
    u32 pipelines = 0;

    std::string Summary() const;
};

// "Fragment_vgpr64_3_32.txt" for the third dump of "{ Fragment }/vgpr64" in
// wave 32.
std::string WaveDumpFileName(std::string_view stage_text, std::optional<u32> vgprs, u32 index,
                             u32 subgroup_size);

// "{ Vertex | Fragment }", "{}" for no bit.
std::string StageFlagsText(vk::ShaderStageFlags flags);

// The driver queries, in one table that tests fake.
struct WaveStatsDriver {
    PFN_vkGetPipelineExecutablePropertiesKHR get_executables = nullptr;
    PFN_vkGetShaderInfoAMD get_shader_info = nullptr; // null without the AMD extension
    static WaveStatsDriver ForDevice(vk::Device device, bool amd_shader_info);
};

// Everything after the enumeration happens under the histogram's lock;
// printed lines go to standard output, dumps to folder. Returns false when
// the enumeration failed and nothing was recorded.
bool RecordPipelineWaveSizes(const WaveStatsDriver& driver, VkDevice device, VkPipeline pipeline,
                             bool is_compute, WaveSizeHistogram& histogram, std::mutex& lock,
                             const std::filesystem::path& folder);

// The process's histogram and its lock.
WaveSizeHistogram& ProcessWaveHistogram();
std::mutex& ProcessWaveHistogramLock();

} // namespace Vulkan
