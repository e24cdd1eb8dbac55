#pragma once
// What instance and device creation ask of the DLSS back end. None of the
// calls can make creation fail: they only add extensions or mark DLSS
// unavailable. The device offers this hook and the back end (Vulkan::Dlss in
// upscalers/) fills it, so that the device depends on no upscaler.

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

    // The stand-in a test installed, else what the registered back end
    // answers (null without the bridge), else null.
    static DlssHooks* Current();
    // Tests of device creation put a stand-in here (null removes it); not owned.
    static void InstallStandIn(DlssHooks* stand_in);

    // The call that yields the back end's process-wide object; asked only
    // when instance or device creation needs it, so the object is made on
    // first use as before.
    using BackEnd = DlssHooks* (*)();
    // The DLSS back end registers itself here when it is linked in.
    static void RegisterBackEnd(BackEnd back_end);
};

} // namespace Vulkan
