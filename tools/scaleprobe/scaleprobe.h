#pragma once
// scaleprobe: which Vulkan GPUs the host has and which one would be chosen,
// whether the chosen one suits live resolution changes, and whether it can
// blit the scene proxies' formats. It links the Vulkan loader and shares
// nothing with the main program but the TARVEX_GPU_ID switch and its reader.
//
// Every decision is a function of plain device facts, so that tests can
// rank and judge devices this machine does not have.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <vulkan/vulkan.h>

namespace ScaleProbe {

struct DeviceFacts {
    std::string name;
    std::uint32_t api_version = 0;
    std::uint32_t vendor_id = 0;
    VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
    VkDeviceSize device_local_heap = 0; // the largest DEVICE_LOCAL heap; 0 without one
};

DeviceFacts ReadFacts(VkPhysicalDevice device);

// True when a ranks strictly above b: API 1.3, then discrete, then not a
// CPU, then the larger device-local heap.
bool RanksAbove(const DeviceFacts& a, const DeviceFacts& b);

// better(i, j): device i ranks strictly above device j.
using Better = std::function<bool(std::size_t, std::size_t)>;

// The first of the best-ranked devices; count > 0.
std::size_t AutomaticChoice(std::size_t count, const Better& better);

struct Choice {
    std::size_t index = 0;
    bool outside_list = false; // gpu_id named no device: chosen automatically
    std::string said;          // the line naming a value not taken as given, or empty
};

// gpu_id: the TARVEX_GPU_ID text, nullptr when unset, read by the main
// program's reader (Host::GpuIdSwitch): unset, empty or -1 choose
// automatically.
Choice ChooseDevice(std::size_t count, const char* gpu_id, const Better& better);

inline constexpr std::uint32_t NVIDIA_VENDOR = 0x10DE;
inline constexpr VkDeviceSize LIVE_RESOLUTION_HEAP = VkDeviceSize{15} << 29; // 7.5 GiB

struct LiveResolution {
    bool suits = false;
    std::string line; // the diagnostic line for standard error
};

// barycentric_listed: the device lists VK_KHR_fragment_shader_barycentric
// (only asked of NVIDIA devices, whose driver needs it).
LiveResolution JudgeLiveResolution(const DeviceFacts& device, bool barycentric_listed);

// One --list line. driver: the driver's identity, nullopt when it cannot be
// asked (no properties2, or a device below Vulkan 1.2).
std::string ListLine(std::size_t index, const DeviceFacts& device, std::optional<VkDriverId> driver,
                     bool chosen);

struct BlitFormat {
    VkFormat format;
    const char* label;
};

// The formats scene proxies are filled and resolved with, in test order.
std::span<const BlitFormat> BlitFormats();

struct BlitReport {
    std::string text; // for standard error
    bool all_supported = false;
};

// optimal_features: the optimal-tiling features of each BlitFormats() entry.
BlitReport JudgeBlits(std::string_view device_name,
                      std::span<const VkFormatFeatureFlags> optimal_features);

// The program: first_argument is argv[1] or nullptr, gpu_id the
// TARVEX_GPU_ID text or nullptr. Returns the exit code: --help and -h print
// the usage (0); any other option but the two modes is named with the usage
// (2); a first argument that is no option runs the default check.
int Run(const char* first_argument, const char* gpu_id);

} // namespace ScaleProbe

// 1 when device a ranks strictly above device b.
int better_device(VkPhysicalDevice a, VkPhysicalDevice b);

// 1 when the device suits live resolution changes; writes its diagnostic
// line to standard error.
unsigned live_resolution_suits(VkPhysicalDevice device);
