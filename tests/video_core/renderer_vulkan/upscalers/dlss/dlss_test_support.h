#pragma once
// Test helpers for the DLSS back end: an executable folder of our own holding
// the fake bridge, and a stand-in for the few Vulkan calls the back end makes
// (so that a GPU of any vendor can be played without one).
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/video_core/renderer_vulkan/upscalers/dlss/fake_dlss_bridge.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace DlssTest {

inline VkExtensionProperties Extension(const char* name, uint32_t version) {
    VkExtensionProperties e{};
    std::strncpy(e.extensionName, name, VK_MAX_EXTENSION_NAME_SIZE - 1);
    e.specVersion = version;
    return e;
}

enum class Files { Both, BridgeOnly, RuntimeOnly, GarbageBridge };

// A fresh folder with a copy of the fake bridge as port_dlss.dll and an
// empty nvngx_dlss.dll, as asked. Each copy is a library of its own.
class Folder {
public:
    explicit Folder(Files files = Files::Both) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "dlss-test-XXXXXX").string();
        const char* made = mkdtemp(pattern.data());
        EXPECT_NE(made, nullptr);
        path = pattern;
        if (files == Files::Both || files == Files::BridgeOnly) {
            std::filesystem::copy_file(TARVEX_FAKE_DLSS_BRIDGE, path / "port_dlss.dll");
        }
        if (files == Files::GarbageBridge) {
            std::ofstream{path / "port_dlss.dll"} << "not a library";
        }
        if (files != Files::BridgeOnly) {
            std::ofstream{path / "nvngx_dlss.dll"};
        }
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // The state of this folder's copy (loaded here first, so the back end
    // gets the same copy).
    FakeDlssBridge& Bridge() const {
        void* module = dlopen((path / "port_dlss.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(module, nullptr) << dlerror();
        const auto state =
            reinterpret_cast<FakeDlssBridgeStateFn>(dlsym(module, "FakeDlssBridgeState"));
        return *state();
    }

    std::filesystem::path path;
};

// The answers of the Vulkan calls the back end makes, put into the process's
// dispatcher for the lifetime of the object.
struct Gpu {
    uint32_t vendor = 0x10DE;
    std::vector<VkExtensionProperties> instance_extensions;
    std::vector<VkExtensionProperties> device_extensions;
    // The first instance enumeration reports an incomplete list.
    bool grow_once = false;
};

inline Gpu* current_gpu = nullptr;
inline int instance_enumerations = 0;

inline VkResult Fill(const std::vector<VkExtensionProperties>& all, uint32_t* count,
                     VkExtensionProperties* out) {
    if (!out) {
        *count = uint32_t(all.size());
        return VK_SUCCESS;
    }
    const uint32_t n = std::min<uint32_t>(*count, uint32_t(all.size()));
    std::copy_n(all.begin(), n, out);
    *count = n;
    return n < all.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

inline VKAPI_ATTR VkResult VKAPI_CALL EnumerateInstance(const char*, uint32_t* count,
                                                        VkExtensionProperties* out) {
    const auto& all = current_gpu->instance_extensions;
    if (!out && current_gpu->grow_once && instance_enumerations++ == 0) {
        *count = all.empty() ? 0 : uint32_t(all.size() - 1);
        return VK_SUCCESS;
    }
    return Fill(all, count, out);
}

inline VKAPI_ATTR VkResult VKAPI_CALL EnumerateDevice(VkPhysicalDevice, const char*,
                                                      uint32_t* count, VkExtensionProperties* out) {
    return Fill(current_gpu->device_extensions, count, out);
}

inline VKAPI_ATTR void VKAPI_CALL Properties(VkPhysicalDevice, VkPhysicalDeviceProperties* p) {
    *p = {};
    p->vendorID = current_gpu->vendor;
}

inline VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL InstanceProc(VkInstance, const char*) {
    return nullptr;
}
inline VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL DeviceProc(VkDevice, const char*) {
    return nullptr;
}

class PlayedGpu {
public:
    explicit PlayedGpu(Gpu& gpu) : saved{VULKAN_HPP_DEFAULT_DISPATCHER} {
        current_gpu = &gpu;
        instance_enumerations = 0;
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        d.vkEnumerateInstanceExtensionProperties = &EnumerateInstance;
        d.vkEnumerateDeviceExtensionProperties = &EnumerateDevice;
        d.vkGetPhysicalDeviceProperties = &Properties;
        d.vkGetInstanceProcAddr = &InstanceProc;
        d.vkGetDeviceProcAddr = &DeviceProc;
    }
    ~PlayedGpu() {
        VULKAN_HPP_DEFAULT_DISPATCHER = saved;
        current_gpu = nullptr;
    }
    PlayedGpu(const PlayedGpu&) = delete;
    PlayedGpu& operator=(const PlayedGpu&) = delete;

private:
    const VULKAN_HPP_DEFAULT_DISPATCHER_TYPE saved;
};

// Handles that only travel, never used as Vulkan objects.
template <typename Handle>
Handle FakeHandle(uintptr_t value) {
    return Handle{reinterpret_cast<typename Handle::CType>(value)};
}

} // namespace DlssTest
