#pragma once
// A bridge library of our own for tests of the DLSS back end: it answers as
// told and keeps what it received. The test reaches its state through the
// export FakeDlssBridgeState of the same loaded copy.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "video_core/renderer_vulkan/upscalers/vk_dlss_bridge.h"

struct FakeDlssBridge {
    // How it answers.
    int32_t version = 1;
    bool null_table = false;
    bool without_evaluate = false; // a table with a null entry
    PortDlssBool configure_result = 1;
    PortDlssBool instance_result = 1;
    PortDlssBool device_result = 1;
    PortDlssBool initialize_result = 1;
    PortDlssBool create_result = 1;
    PortDlssBool evaluate_result = 1;
    std::vector<VkExtensionProperties> instance_list;
    std::vector<VkExtensionProperties> device_list;

    // What it received.
    std::wstring executable_folder;
    std::wstring data_folder;
    PortDlssLog log = nullptr;
    int configure_calls = 0;
    int initialize_calls = 0;
    int create_calls = 0;
    int evaluate_calls = 0;
    int release_calls = 0;
    int shutdown_calls = 0;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    PFN_vkGetInstanceProcAddr get_instance_proc = nullptr;
    PFN_vkGetDeviceProcAddr get_device_proc = nullptr;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    // The records exactly as they arrived (without the tail padding).
    std::array<unsigned char, 32> feature_bytes{};
    std::array<unsigned char, 212> evaluation_bytes{};
};

extern "C" FakeDlssBridge* FakeDlssBridgeState();
using FakeDlssBridgeStateFn = FakeDlssBridge* (*)();
