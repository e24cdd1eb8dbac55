#pragma once
// What instance and device creation ask of the DLSS back end. The back end
// installs its bridge here when its library and runtime are present; without
// one, start-up adds no NGX extensions. None of the calls can make creation
// fail: they only add extensions or mark DLSS unavailable.

#include <string_view>
#include <vector>

#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan::Dlss {

class Bridge {
public:
    virtual ~Bridge() = default;
    // Appends the instance extensions the bridge needs that are not listed yet.
    virtual void AppendInstanceExtensions(std::vector<const char*>& names) = 0;
    // The device extensions NGX needs; the list is only appended to.
    virtual void AppendDeviceExtensions(vk::Instance instance, vk::PhysicalDevice physical_device,
                                        std::vector<const char*>& names) = 0;
    virtual void Disable(std::string_view reason) = 0;
    virtual void Initialize(vk::Instance instance, vk::PhysicalDevice physical_device,
                            vk::Device device) = 0;
};

// The installed bridge, or null.
Bridge* Get();
// Installs (or, with null, removes) the bridge; not owned.
void Install(Bridge* bridge);

} // namespace Vulkan::Dlss
