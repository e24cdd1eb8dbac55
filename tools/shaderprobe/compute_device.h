#pragma once
// A Vulkan 1.3 device with one compute queue, opened with every core feature
// it offers (a module asks for what it uses), and the few objects a compute
// dispatch of recompiled shaders needs. Shared by the probe and the
// recompile benchmark.

#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "common/types.h"

namespace ShaderProbe {

struct VkError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws VkError naming the call when it did not succeed.
void Check(VkResult result, const char* what);

class ComputeDevice {
public:
    // lavapipe_only: take the software driver even when a GPU comes first.
    explicit ComputeDevice(const char* application, bool lavapipe_only = false);
    ~ComputeDevice();
    ComputeDevice(const ComputeDevice&) = delete;
    ComputeDevice& operator=(const ComputeDevice&) = delete;

    // Runs at destruction, after the device is idle, newest first.
    void Defer(std::function<void()> cleanup);

    // A layout of buffer_count storage buffers at bindings 0.. and the push
    // data; both layouts are destroyed with the device.
    VkPipelineLayout StorageBufferLayout(u32 buffer_count, VkDescriptorSetLayout* set_layout);
    // The caller owns the pipeline; its module is already destroyed.
    VkPipeline CreatePipeline(std::span<const u32> spirv, VkPipelineLayout layout);

    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    u32 family = 0;
    std::string name;

private:
    void PickDevice(bool lavapipe_only);
    void CreateDevice();

    std::vector<std::function<void()>> cleanups;
};

} // namespace ShaderProbe
