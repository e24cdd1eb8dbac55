/*
 * Counts which subgroup sizes the driver chose for the shaders of each pipeline and writes a few
 * disassemblies to disk. A pipeline's executables are read first; each is given a key from its
 * stages and, where AMD shader info is available, its physical VGPR count, and is then counted by
 * key and subgroup size. A summary is printed as new combinations appear. The process-wide
 * histogram and its mutex go together: recording takes the lock itself, so callers must not hold
 * it.
 */
#include "video_core/renderer_vulkan/pipeline/vk_wave_stats.h"

#include <array>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/path_util.h"
#include "common/whole_file.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline.h"

namespace Vulkan {
namespace {

struct StageName {
    VkShaderStageFlags bit;
    const char* name;
};
// The table order is the order of names in the text, which is not numeric throughout: 0x40 and
// 0x80 come after 0x2000. Bits not listed are left out of the text.
constexpr std::array StageNames{
    StageName{0x1, "Vertex"},
    StageName{0x2, "TessellationControl"},
    StageName{0x4, "TessellationEvaluation"},
    StageName{0x8, "Geometry"},
    StageName{0x10, "Fragment"},
    StageName{0x20, "Compute"},
    StageName{0x100, "RaygenKHR"},
    StageName{0x200, "AnyHitKHR"},
    StageName{0x400, "ClosestHitKHR"},
    StageName{0x800, "MissKHR"},
    StageName{0x1000, "IntersectionKHR"},
    StageName{0x2000, "CallableKHR"},
    StageName{0x40, "TaskEXT"},
    StageName{0x80, "MeshEXT"},
    StageName{0x4000, "SubpassShadingHUAWEI"},
    StageName{0x80000, "ClusterCullingHUAWEI"},
};

// The first of compute, fragment, geometry, evaluation, control, vertex.
VkShaderStageFlagBits QueryStage(VkShaderStageFlags stages, bool is_compute) {
    if (is_compute) {
        return VK_SHADER_STAGE_COMPUTE_BIT;
    }
    // Picks one stage for a query that accepts a single bit: flags 0x11, vertex and fragment, give
    // 0x10. Flags with none of these bits, such as ray tracing stages, give 0, and the caller then
    // skips the shader info query.
    for (const VkShaderStageFlags bit : {0x20u, 0x10u, 0x8u, 0x4u, 0x2u, 0x1u}) {
        if (stages & bit) {
            return VkShaderStageFlagBits(bit);
        }
    }
    return VkShaderStageFlagBits(0);
}

// Size query then data, again while the driver reports incomplete.
bool ReadShaderInfo(const WaveStatsDriver& driver, VkDevice device, VkPipeline pipeline,
                    VkShaderStageFlagBits stage, VkShaderInfoTypeAMD type, std::vector<u8>& out) {
    for (;;) {
        std::size_t size = 0;
        if (driver.get_shader_info(device, pipeline, stage, type, &size, nullptr) != VK_SUCCESS) {
            return false;
        }
        out.resize(size);
        const VkResult result =
            driver.get_shader_info(device, pipeline, stage, type, &size, out.data());
        if (result == VK_INCOMPLETE) {
            continue;
        }
        // The second call may write less than the first announced, so the buffer is cut to the
        // size it reported.
        out.resize(size);
        return result == VK_SUCCESS;
    }
}

bool ReadExecutables(const WaveStatsDriver& driver, VkDevice device, VkPipeline pipeline,
                     std::vector<VkPipelineExecutablePropertiesKHR>& out) {
    const VkPipelineInfoKHR info{VK_STRUCTURE_TYPE_PIPELINE_INFO_KHR, nullptr, pipeline};
    for (;;) {
        u32 count = 0;
        if (driver.get_executables(device, &info, &count, nullptr) != VK_SUCCESS) {
            return false;
        }
        // Vulkan requires the structure type to be set in each element before the call, so the
        // array is rebuilt on every attempt.
        out.assign(count, {VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_PROPERTIES_KHR});
        const VkResult result = driver.get_executables(device, &info, &count, out.data());
        if (result == VK_INCOMPLETE) {
            continue;
        }
        out.resize(count);
        return result == VK_SUCCESS;
    }
}

void WriteDump(const std::filesystem::path& folder, const std::string& name, const std::string& key,
               const std::string& detail, const std::vector<u8>& text) {
    std::error_code ec;
    // The error code keeps this from throwing; if the folder could not be made, the write below
    // simply fails.
    std::filesystem::create_directories(folder, ec);
    std::string bytes = "key " + key + "\n" + detail + "\n";
    bytes.append(reinterpret_cast<const char*>(text.data()), text.size());
    // A failed dump leaves nothing behind and changes nothing else.
    static_cast<void>(Common::FS::WriteFileWhole(
        folder / name, std::span{reinterpret_cast<const u8*>(bytes.data()), bytes.size()},
        Common::FS::Durability::Unsynced));
}

} // namespace

std::string StageFlagsText(vk::ShaderStageFlags flags) {
    std::string text = "{";
    for (const StageName& stage : StageNames) {
        if (VkShaderStageFlags(flags) & stage.bit) {
            text += fmt::format(" {} |", stage.name);
        }
    }
    if (text.size() == 1) {
        return "{}";
    }
    // Overwrites the trailing bar: 0x11 builds "{ Vertex | Fragment |" and ends as "{ Vertex |
    // Fragment }".
    text.back() = '}';
    return text;
}

std::string WaveSizeHistogram::Summary() const {
    std::string out;
    for (const auto& [key, count] : counts) {
        if (!out.empty()) {
            out += ", ";
        }
        // Key, subgroup size and count, for example "{ Compute }/vgpr128@64 x3".
        out += fmt::format("{}@{} x{}", key.first, key.second, count);
    }
    return out;
}

// Makes a file name from the stage text: "{ Vertex | Fragment }" with 64 VGPRs, index 1 and
// subgroup size 32 gives "Vertex_Fragment_vgpr64_1_32.txt". A VGPR suffix already in the text is
// cut first so that it does not appear twice.
std::string WaveDumpFileName(std::string_view stage_text, std::optional<u32> vgprs, u32 index,
                             u32 subgroup_size) {
    if (const auto cut = stage_text.find("/vgpr"); cut != std::string_view::npos) {
        stage_text = stage_text.substr(0, cut);
    }
    std::string name;
    for (const char c : stage_text) {
        if (c == ' ' || c == '{' || c == '}') {
            continue;
        }
        name += (c == '|' || c == '/') ? '_' : c;
    }
    name += vgprs ? fmt::format("_vgpr{}", *vgprs) : std::string{"_vgprNA"};
    return name + fmt::format("_{}_{}.txt", index, subgroup_size);
}

WaveStatsDriver WaveStatsDriver::ForDevice(vk::Device device, bool amd_shader_info) {
    const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    (void)device;
    // A null shader info pointer is how the recorder learns to skip statistics and dumps; wave
    // sizes are still counted.
    return {d.vkGetPipelineExecutablePropertiesKHR,
            amd_shader_info ? d.vkGetShaderInfoAMD : nullptr};
}

bool RecordPipelineWaveSizes(const WaveStatsDriver& driver, VkDevice device, VkPipeline pipeline,
                             bool is_compute, WaveSizeHistogram& histogram, std::mutex& lock,
                             const std::filesystem::path& folder) {
    std::vector<VkPipelineExecutablePropertiesKHR> executables;
    if (driver.get_executables == nullptr || pipeline == VK_NULL_HANDLE ||
        !ReadExecutables(driver, device, pipeline, executables)) {
        return false;
    }
    // Held through the driver queries and file writes below, since the dump counters and counts
    // are read and changed along the way.
    std::scoped_lock guard{lock};
    bool new_key = false;
    for (const VkPipelineExecutablePropertiesKHR& exe : executables) {
        const std::string stage_text = StageFlagsText(vk::ShaderStageFlags(exe.stages));
        std::string key = stage_text;
        const VkShaderStageFlagBits stage = QueryStage(exe.stages, is_compute);
        if (stage != 0 && driver.get_shader_info != nullptr) {
            std::vector<u8> bytes;
            std::optional<u32> vgprs;
            std::string detail = "stats unavailable";
            // The size test keeps the copy below within the returned bytes. If the statistics
            // fail, the key stays the bare stage text and the dump is named with "_vgprNA".
            if (ReadShaderInfo(driver, device, pipeline, stage, VK_SHADER_INFO_TYPE_STATISTICS_AMD,
                               bytes) &&
                bytes.size() >= sizeof(VkShaderStatisticsInfoAMD)) {
                VkShaderStatisticsInfoAMD s{};
                std::memcpy(&s, bytes.data(), sizeof(s));
                vgprs = s.numPhysicalVgprs;
                key = fmt::format("{}/vgpr{}", stage_text, s.numPhysicalVgprs);
                detail = fmt::format(
                    "physical vgprs {}, available {}, used {}; physical sgprs "
                    "{}, used {}; lds {}; workgroup {}x{}x{}",
                    s.numPhysicalVgprs, s.numAvailableVgprs, s.resourceUsage.numUsedVgprs,
                    s.numPhysicalSgprs, s.resourceUsage.numUsedSgprs,
                    u64(s.resourceUsage.ldsUsageSizeInBytes), s.computeWorkGroupSize[0],
                    s.computeWorkGroupSize[1], s.computeWorkGroupSize[2]);
            }
            u32& dumped = histogram.dumps[key];
            // Values 0, 1 and 2 pass, giving at most three dumps per key, numbered 1 to 3. An
            // attempt counts even if no disassembly comes back, and subgroup sizes under one key
            // share the allowance.
            if (dumped <= 2) {
                ++dumped;
                std::vector<u8> text;
                if (ReadShaderInfo(driver, device, pipeline, stage,
                                   VK_SHADER_INFO_TYPE_DISASSEMBLY_AMD, text) &&
                    !text.empty()) {
                    WriteDump(folder, WaveDumpFileName(stage_text, vgprs, dumped, exe.subgroupSize),
                              key, detail, text);
                }
            }
        }
        // The old count is zero only the first time this pair is seen, which is what triggers the
        // printout below.
        new_key |= histogram.counts[{key, exe.subgroupSize}]++ == 0;
    }
    ++histogram.pipelines;
    if (new_key || histogram.pipelines % 256 == 0) {
        std::printf("GPU: wave sizes after %u pipelines: %s\n", histogram.pipelines,
                    histogram.Summary().c_str());
    }
    return true;
}

// Created on first use and shared by all pipelines; access it only under the mutex returned by the
// next function.
WaveSizeHistogram& ProcessWaveHistogram() {
    static WaveSizeHistogram histogram;
    return histogram;
}

std::mutex& ProcessWaveHistogramLock() {
    static std::mutex lock;
    return lock;
}

void Pipeline::RecordWaveSizes() const {
    if (!instance.Caps().pipeline_executable_properties || !pipeline) {
        return;
    }
    const vk::Device device = instance.GetDevice();
    RecordPipelineWaveSizes(
        WaveStatsDriver::ForDevice(device, instance.Caps().amd_shader_info), device, *pipeline,
        is_compute, ProcessWaveHistogram(), ProcessWaveHistogramLock(),
        Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "wave_dumps");
}

} // namespace Vulkan
