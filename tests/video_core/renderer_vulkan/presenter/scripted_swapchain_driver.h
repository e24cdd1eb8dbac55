// A swapchain driver whose surface formats, present modes and acquire and
// present results a test states, over the real calls.
#pragma once

#include <deque>
#include <vector>

#include "video_core/renderer_vulkan/presenter/vk_swapchain.h"

namespace SwapchainTesting {

// The driver's own calls, with results stated by the test: an acquire or
// present result of success or SUBOPTIMAL is reported after the real call,
// any other acquire result instead of it (nothing acquired), and a
// capabilities result other than success instead of that call.
class ScriptedDriver : public Vulkan::SwapchainDriver {
public:
    vk::Result SurfaceFormats(vk::PhysicalDevice gpu, vk::SurfaceKHR surface,
                              std::vector<vk::SurfaceFormatKHR>& out) override {
        const vk::Result result = Vulkan::SwapchainDriver::SurfaceFormats(gpu, surface, out);
        out.insert(out.end(), extra_formats.begin(), extra_formats.end());
        return result;
    }
    vk::Result PresentModes(vk::PhysicalDevice gpu, vk::SurfaceKHR surface,
                            std::vector<vk::PresentModeKHR>& out) override {
        if (fail_present_modes) {
            return vk::Result::eErrorSurfaceLostKHR;
        }
        return Vulkan::SwapchainDriver::PresentModes(gpu, surface, out);
    }
    vk::Result Capabilities(vk::PhysicalDevice gpu, vk::SurfaceKHR surface,
                            vk::SurfaceCapabilitiesKHR& out) override {
        const vk::Result scripted = Next(capabilities_results);
        return scripted != vk::Result::eSuccess
                   ? scripted
                   : Vulkan::SwapchainDriver::Capabilities(gpu, surface, out);
    }
    vk::Result Acquire(vk::Device device, vk::SwapchainKHR swapchain, vk::Semaphore semaphore,
                       u32& index) override {
        const vk::Result scripted = Next(acquire_results);
        if (scripted != vk::Result::eSuccess && scripted != vk::Result::eSuboptimalKHR) {
            return scripted;
        }
        const vk::Result real =
            Vulkan::SwapchainDriver::Acquire(device, swapchain, semaphore, index);
        return real == vk::Result::eSuccess ? scripted : real;
    }
    vk::Result Present(vk::Queue queue, const vk::PresentInfoKHR& info) override {
        const vk::Result real = Vulkan::SwapchainDriver::Present(queue, info);
        const vk::Result scripted = Next(present_results);
        return real == vk::Result::eSuccess ? scripted : real;
    }

    std::vector<vk::SurfaceFormatKHR> extra_formats;
    bool fail_present_modes = false;
    std::deque<vk::Result> acquire_results;
    std::deque<vk::Result> capabilities_results; // reported instead of the call
    std::deque<vk::Result> present_results;

private:
    static vk::Result Next(std::deque<vk::Result>& results) {
        if (results.empty()) {
            return vk::Result::eSuccess;
        }
        const vk::Result r = results.front();
        results.pop_front();
        return r;
    }
};

} // namespace SwapchainTesting
