#pragma once
// What instance and device creation ask of the DLSS back end (Vulkan::Dlss).
// None of the calls can make creation fail: they only add extensions or mark
// DLSS unavailable.

#include <string_view>
#include <vector>

#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

class DlssHooks {
public:
    virtual ~DlssHooks() = default;
    // Appends the instance extensions the bridge needs that are not listed yet.
    virtual void AppendInstanceExtensions(std::vector<const char*>& names) = 0;
    // The device extensions NGX needs; the list is only appended to.
    virtual void AppendDeviceExtensions(vk::Instance instance, vk::PhysicalDevice physical_device,
                                        std::vector<const char*>& names) = 0;
    virtual void Disable(std::string_view reason) = 0;
    virtual void Initialize(vk::Instance instance, vk::PhysicalDevice physical_device,
                            vk::Device device) = 0;

    // The stand-in a test installed, else the DLSS back end (Dlss::Get), which
    // is null without the bridge.
    static DlssHooks* Current();
    // Tests of device creation put a stand-in here (null removes it); not owned.
    static void InstallStandIn(DlssHooks* stand_in);
};

} // namespace Vulkan
