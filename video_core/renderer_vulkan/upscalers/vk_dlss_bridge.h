#pragma once
// The interface of the DLSS bridge library (port_dlss.dll beside the
// executable): one export returns a table of C entry points. All NVIDIA NGX
// work happens inside the bridge; the program fixes only this table and the
// parameter records below. "Bool" results are 32-bit integers, non-zero for
// success.
#include <cstdint>

#include <vulkan/vulkan_core.h>

extern "C" {

using PortDlssBool = int32_t;
using PortDlssLog = void (*)(int32_t level, const char* message);

// One image handed to DLSS.
struct PortDlssImage {
    VkImage image;
    VkImageView view;
    VkImageSubresourceRange range; // aspect, mip 0, 1 level, layer 0, 1 layer
    VkFormat format;
    uint32_t width;
    uint32_t height;
};

struct PortDlssFeatureParameters {
    uint32_t render_width;
    uint32_t render_height;
    uint32_t output_width;
    uint32_t output_height;
    uint32_t quality;  // the upscaler's preset index (0 native AA .. 4 ultra performance)
    uint32_t reserved; // always 0
    uint32_t preset;   // TARVEX_DLSS_PRESET
    uint32_t hdr;      // 0 or 1
};

struct PortDlssEvaluationParameters {
    PortDlssImage color;
    PortDlssImage depth;
    PortDlssImage motion; // two 16-bit floats per pixel, render size
    PortDlssImage output; // four 16-bit floats per pixel, output size
    float jitter_x;       // render pixels
    float jitter_y;
    uint32_t reset; // 0 or 1
    float frame_time_ms;
    float sharpness; // 0 when sharpening is off
};

struct PortDlssApi {
    int32_t version; // the table is used only when this is 1
    PortDlssBool (*configure)(const wchar_t* executable_folder, const wchar_t* data_folder,
                              PortDlssLog log);
    // The lists stay valid while the bridge is loaded.
    PortDlssBool (*instance_extensions)(uint32_t* count, const VkExtensionProperties** list);
    // False: this GPU or driver cannot run DLSS.
    PortDlssBool (*device_extensions)(VkInstance instance, VkPhysicalDevice physical_device,
                                      uint32_t* count, const VkExtensionProperties** list);
    PortDlssBool (*initialize)(VkInstance instance, VkPhysicalDevice physical_device,
                               VkDevice device, PFN_vkGetInstanceProcAddr get_instance_proc,
                               PFN_vkGetDeviceProcAddr get_device_proc);
    PortDlssBool (*create_feature)(VkCommandBuffer cmd, const PortDlssFeatureParameters* params);
    PortDlssBool (*evaluate)(VkCommandBuffer cmd, const PortDlssEvaluationParameters* params);
    void (*release_feature)();
    void (*shutdown)();
};

using PortDlssGetApiFn = const PortDlssApi* (*)();

} // extern "C"

inline constexpr int32_t PortDlssApiVersion = 1;
inline constexpr const char* PortDlssGetApiName = "PortDlssGetApi";

static_assert(sizeof(PortDlssImage) == 48);
static_assert(sizeof(PortDlssFeatureParameters) == 32);
static_assert(sizeof(PortDlssEvaluationParameters) == 216);
