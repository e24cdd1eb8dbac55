#pragma once
// The host GPU: the Vulkan instance, the chosen physical device, the one
// logical device with its queue, the memory allocator, and what the rest of
// the renderer asks about the device (properties, features, extensions,
// per-format capabilities, driver identity and video-memory budget).

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_allocator.h"
#include "video_core/renderer_vulkan/device/vk_compat.h"
#include "video_core/renderer_vulkan/device/vk_memory_budget.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"

namespace Frontend {
class WindowSDL;

struct WindowSystemInfo {
    void* display_connection = nullptr;
    void* render_surface = nullptr;
    float render_surface_scale = 1.0f;
    WindowSystemType type{};
};
} // namespace Frontend

namespace Vulkan {

// Capabilities of the device, each true when its extension was enabled.
struct Capabilities {
    bool custom_border_color = false;
    bool fragment_shader_barycentric = false;
    bool amd_shader_explicit_vertex_parameter = false;
    bool depth_clip_control = false;
    bool depth_clip_enable = false;
    bool dynamic_state_3 = false;
    bool depth_range_unrestricted = false;
    bool dynamic_rendering_unused_attachments = false;
    bool vertex_input_dynamic_state = false;
    bool primitive_topology_list_restart = false;
    bool provoking_vertex = false;
    bool shader_stencil_export = false;
    bool amd_shader_image_load_store_lod = false;
    bool amd_gcn_shader = false;
    bool amd_shader_trinary_minmax = false;
    bool nv_framebuffer_mixed_samples = false;
    bool amd_mixed_attachment_samples = false;
    bool shader_atomic_float = false;
    bool shader_atomic_float2 = false;
    bool workgroup_memory_explicit_layout = false;
    bool maintenance5 = false;
    bool pipeline_binaries = false;
    bool maintenance6 = false;
    bool maintenance8 = false;
    bool attachment_feedback_loop = false;
    bool image_2d_view_of_3d = false;
    bool image_view_min_lod = false;
    bool shader_clock = false;
    bool pipeline_executable_properties = false;
    bool amd_shader_info = false;
    bool compute_shader_derivatives = false;
    bool mixed_float_dot_product = false;
    bool memory_budget = false;
    bool block_texel_view_supported = false;
};

// One device as the automatic choice sees it.
struct RankRecord {
    u64 position = 0;
    u32 api_version = 0;
    vk::PhysicalDeviceType type{};
    u64 largest_device_local_heap = 0;
};
// True when a is the better choice than b.
bool RanksBefore(const RankRecord& a, const RankRecord& b);
// Position of the best record (the earliest among equals).
u64 ChooseByRank(std::vector<RankRecord> records);
std::string DeviceTypeName(vk::PhysicalDeviceType type);

// The driver's version number as its vendor writes it.
std::string DriverVersionName(u32 version, vk::DriverId driver_id);
// Multisampling off: TARVEX_NO_MSAA when set and not empty, else by driver.
bool NoMsaaFor(const char* switch_value, vk::DriverId driver_id);

struct HeapBudgetInput {
    u64 size = 0;
    bool device_local = false;
    u64 budget = 0; // from VK_EXT_memory_budget
    u64 usage = 0;
};
struct VramPlan {
    u64 vram_budget = 0;
    std::vector<u64> device_local_heaps;
};
VramPlan PlanVram(bool integrated, bool memory_budget, std::span<const HeapBudgetInput> heaps);

// Prints the "video memory full" line once per kind (image or other).
void NoteOverBudget(const char* kind);

struct AmdPathsOff {
    bool mixed = false;
    bool shaderext = false;

    static AmdPathsOff Parse(const char* text);
    static AmdPathsOff Current();
};

// Extensions without which the device is not created, in the order tried.
constexpr std::array<const char*, 4> RequiredExtensions{
    VK_KHR_SWAPCHAIN_EXTENSION_NAME, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME,
    VK_EXT_VERTEX_ATTRIBUTE_DIVISOR_EXTENSION_NAME, VK_EXT_ROBUSTNESS_2_EXTENSION_NAME};
// The first required robustness2 feature the device lacks, or null.
const char* MissingRobustness2Feature(const vk::PhysicalDeviceRobustness2FeaturesEXT& reported);

// True when driver pipeline binaries may be used; key is filled then.
bool InitializePipelineBinaryCache(vk::Device device, bool supported,
                                   Compat::PipelineBinaryKey& key);
// The same with the device's entry points looked up through lookup.
using DeviceFunctionLookup = std::function<PFN_vkVoidFunction(const char* name)>;
bool InitializePipelineBinaryCache(vk::Device device, bool supported,
                                   Compat::PipelineBinaryKey& key,
                                   const DeviceFunctionLookup& lookup);

class Instance {
public:
    Instance(Frontend::WindowSDL& window, int gpu_index, bool enable_validation,
             bool enable_crash_diagnostic);
    Instance(const Frontend::WindowSystemInfo& info, int gpu_index, bool enable_validation,
             bool enable_crash_diagnostic);
    // Headless: still chooses a GPU and creates the device.
    Instance(int gpu_index, bool enable_validation);
    // Lists the physical devices only.
    Instance(bool enable_validation, bool enable_crash_diagnostic);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    vk::Instance GetInstance() const { return *instance; }
    vk::PhysicalDevice GetPhysicalDevice() const { return physical_device; }
    vk::Device GetDevice() const { return *device; }
    vk::Queue GetGraphicsQueue() const { return graphics_queue; }
    vk::Queue GetPresentQueue() const { return present_queue; }
    u32 GetGraphicsQueueFamilyIndex() const { return queue_family_index; }
    MemoryAllocator& GetAllocator() const { return *allocator; }
    // What optional features ask before they take device-local memory.
    MemoryBudget& GetMemoryBudget() const { return *memory_budget; }
    const vk::PhysicalDeviceProperties& GetProperties() const { return properties; }
    const vk::PhysicalDeviceLimits& GetLimits() const { return properties.limits; }
    const vk::PhysicalDeviceMemoryProperties& GetMemoryProperties() const {
        return memory_properties;
    }
    u32 GetVendorID() const { return properties.vendorID; }
    vk::DriverId GetDriverID() const { return driver_id; }
    const std::string& GetDriverName() const { return driver_name; }
    u32 GetApiVersion() const { return properties.apiVersion; }
    u32 GetSubgroupSize() const { return vk11_props.subgroupSize; }
    u32 GetMaxPushDescriptors() const { return push_descriptor_props.maxPushDescriptors; }
    u64 GetVramBudget() const { return vram_budget; }
    const std::vector<u64>& GetDeviceLocalHeaps() const { return device_local_heaps; }
    const Compat::PipelineBinaryKey& GetPipelineBinaryKey() const { return pipeline_binary_key; }
    const std::vector<std::string>& GetAvailableExtensions() const { return available_extensions; }
    const std::vector<const char*>& GetEnabledExtensions() const { return enabled_extensions; }
    const std::vector<vk::PhysicalDevice>& GetPhysicalDevices() const { return physical_devices; }
    const Capabilities& Caps() const { return caps; }
    bool IsBlockTexelViewSupported() const { return caps.block_texel_view_supported; }

    const vk::PhysicalDeviceFeatures& GetFeatures() const { return features; }
    const vk::PhysicalDeviceVulkan12Features& GetVk12Features() const { return vk12_features; }
    const vk::PhysicalDeviceVulkan13Features& GetVk13Features() const { return vk13_features; }
    const vk::PhysicalDeviceVulkan13Properties& GetVk13Properties() const { return vk13_props; }
    const vk::PhysicalDeviceComputeShaderDerivativesFeaturesNV&
    GetComputeDerivativeFeatures() const {
        return compute_shader_derivatives_features;
    }
    const vk::PhysicalDeviceVulkan12Properties& GetVk12Properties() const { return vk12_props; }
    const vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT& GetShaderAtomicFloat2Features() const {
        return shader_atomic_float2_features;
    }
    const vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR&
    GetWorkgroupMemoryExplicitLayoutFeatures() const {
        return workgroup_memory_explicit_layout_features;
    }
    const vk::PhysicalDeviceShaderClockFeaturesKHR& GetShaderClockFeatures() const {
        return shader_clock_features;
    }
    const vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT& GetDynamicState3Features() const {
        return dynamic_state_3_features;
    }
    const vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT&
    GetListRestartFeatures() const {
        return primitive_topology_list_restart_features;
    }

    // Bytes handed out by the allocator, over all heaps, and over the heaps
    // in device_local_heaps.
    u64 GetRendererAllocationBytes() const;
    u64 GetDeviceLocalAllocationBytes() const;
    // The driver's usage and budget of the video-memory heaps; without
    // VK_EXT_memory_budget the allocator's own figures.
    u64 GetDeviceMemoryUsage() const;
    u64 GetDeviceMemoryBudgetNow() const;

    // Format capabilities; every format asked about must have been queried.
    vk::FormatFeatureFlags2 GetFormatFeatureFlags(vk::Format format) const;
    bool IsFormatSupported(vk::Format format, vk::FormatFeatureFlags2 flags) const;
    vk::Format GetSupportedFormat(vk::Format format, vk::FormatFeatureFlags2 flags) const;
    std::size_t QueriedFormatCount() const { return queried_format_properties.size(); }
    static bool Snorm2101010AsUnorm();

private:
    void ListAndChoose(int gpu_index);
    void GetSupportedExtensions();
    void CollectDeviceParameters();
    bool CreateDevice();
    void CollectPhysicalMemoryInfo();
    void CollectImageFormatInfo();
    void CollectToolingInfo() const;
    void CreateAllocator();
    std::string GetDriverVersionName() const;

    struct DeviceQuery;
    struct DeviceSteps;
    void QueryFeatures(DeviceQuery& query);
    void QueryProperties();
    bool TryAdd(const char* name);
    void EnableRequiredExtensions(const DeviceQuery& query);
    void EnableOptionalExtensions(DeviceQuery& query);
    bool ChooseQueueFamily();
    void MergeDlssExtensions();
    bool CreateLogicalDevice(const DeviceQuery& query);
    vk::Result CallCreateDevice(const DeviceQuery& query);
    void StartDevice();

    vk::UniqueInstance instance;
    vk::PhysicalDevice physical_device;
    vk::UniqueDevice device;
    vk::PhysicalDeviceProperties properties;
    vk::PhysicalDeviceMemoryProperties memory_properties;
    vk::PhysicalDeviceVulkan11Properties vk11_props;
    vk::PhysicalDeviceVulkan12Properties vk12_props;
    vk::PhysicalDeviceVulkan13Properties vk13_props;
    vk::PhysicalDevicePushDescriptorPropertiesKHR push_descriptor_props;
    vk::PhysicalDeviceFeatures features;
    vk::PhysicalDeviceVulkan12Features vk12_features;
    vk::PhysicalDeviceVulkan13Features vk13_features;
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT dynamic_state_3_features;
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT shader_atomic_float2_features;
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR
        workgroup_memory_explicit_layout_features;
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT image_2d_view_of_3d_features;
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT
        primitive_topology_list_restart_features;
    vk::PhysicalDeviceShaderClockFeaturesKHR shader_clock_features;
    vk::PhysicalDeviceComputeShaderDerivativesFeaturesNV compute_shader_derivatives_features;
    vk::PhysicalDevicePipelineExecutablePropertiesFeaturesKHR
        pipeline_executable_properties_features;
    vk::DriverId driver_id{};
    vk::UniqueDebugUtilsMessengerEXT debug_callback;
    std::string driver_name;
    std::unique_ptr<MemoryAllocator> allocator;
    std::unique_ptr<MemoryBudget> memory_budget;
    vk::Queue present_queue;
    vk::Queue graphics_queue;
    std::vector<vk::PhysicalDevice> physical_devices;
    std::vector<std::string> available_extensions;
    std::vector<const char*> enabled_extensions;
    std::unordered_map<vk::Format, vk::FormatProperties3> queried_format_properties;
    u32 queue_family_index = 0;
    Compat::PipelineBinaryKey pipeline_binary_key{};
    Capabilities caps;
    u64 vram_budget = 0;
    std::vector<u64> device_local_heaps;
};

} // namespace Vulkan
