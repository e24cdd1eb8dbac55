// GCN to validated SPIR-V over the regression corpus, beside the driver's own
// cost for the same modules: vkCreateShaderModule plus a compute pipeline on
// lavapipe, the part of a shader's first use we cannot go under.
//
// Each round runs every shader once on both sides, interleaved; each figure
// is a shader's median over the rounds. Printed: our median and worst per
// shader over the whole corpus, then per compute shader ours beside the
// driver's, and on the last lines the ratio of our time to the driver's
// (the aim is under 0.20).

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "corpus.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "tests/support/vulkan/spirv_check.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int ROUNDS = 15;
constexpr double AIM_RATIO = 0.20;

double Median(std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
}

double Micros(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void Check(VkResult result, const char* what) {
    if (result != VK_SUCCESS) {
        throw std::runtime_error(std::string(what) + " failed");
    }
}

// The first lavapipe device; compute pipelines only.
class Driver {
public:
    Driver() {
        VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
        app.apiVersion = VK_API_VERSION_1_3;
        VkInstanceCreateInfo instance_info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
        instance_info.pApplicationInfo = &app;
        Check(vkCreateInstance(&instance_info, nullptr, &instance), "vkCreateInstance");
        u32 count = 0;
        vkEnumeratePhysicalDevices(instance, &count, nullptr);
        std::vector<VkPhysicalDevice> devices(count);
        vkEnumeratePhysicalDevices(instance, &count, devices.data());
        for (VkPhysicalDevice candidate : devices) {
            VkPhysicalDeviceDriverProperties driver{
                VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
            VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2,
                                                   &driver};
            vkGetPhysicalDeviceProperties2(candidate, &properties);
            if (driver.driverID == VK_DRIVER_ID_MESA_LLVMPIPE) {
                physical = candidate;
            }
        }
        if (!physical) {
            throw std::runtime_error("no lavapipe device");
        }
        VkPhysicalDeviceVulkan13Features features13{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
        VkPhysicalDeviceVulkan12Features features12{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &features13};
        VkPhysicalDeviceVulkan11Features features11{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES, &features12};
        VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2,
                                           &features11};
        vkGetPhysicalDeviceFeatures2(physical, &features);
        const float priority = 1.0f;
        VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
        queue.queueCount = 1;
        queue.pQueuePriorities = &priority;
        VkDeviceCreateInfo device_info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &features};
        device_info.queueCreateInfoCount = 1;
        device_info.pQueueCreateInfos = &queue;
        Check(vkCreateDevice(physical, &device_info, nullptr, &device), "vkCreateDevice");
    }
    ~Driver() {
        vkDestroyDevice(device, nullptr);
        vkDestroyInstance(instance, nullptr);
    }

    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;

    // A layout of buffer_count storage buffers and the push data.
    VkPipelineLayout Layout(u32 buffer_count) {
        std::vector<VkDescriptorSetLayoutBinding> bindings;
        for (u32 i = 0; i < buffer_count; ++i) {
            bindings.push_back(
                {i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
        }
        VkDescriptorSetLayoutCreateInfo set_info{
            VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        set_info.bindingCount = buffer_count;
        set_info.pBindings = bindings.data();
        VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
        Check(vkCreateDescriptorSetLayout(device, &set_info, nullptr, &set_layout),
              "vkCreateDescriptorSetLayout");
        set_layouts.push_back(set_layout);
        const VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(Shader::PushData)};
        VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        info.setLayoutCount = 1;
        info.pSetLayouts = &set_layout;
        info.pushConstantRangeCount = 1;
        info.pPushConstantRanges = &range;
        VkPipelineLayout layout = VK_NULL_HANDLE;
        Check(vkCreatePipelineLayout(device, &info, nullptr, &layout), "vkCreatePipelineLayout");
        layouts.push_back(layout);
        return layout;
    }

    // Module and pipeline created and destroyed; the time of the creation.
    double CreatePipeline(const std::vector<u32>& spirv, VkPipelineLayout layout) {
        const auto start = Clock::now();
        VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        module_info.codeSize = spirv.size() * 4;
        module_info.pCode = spirv.data();
        VkShaderModule module = VK_NULL_HANDLE;
        Check(vkCreateShaderModule(device, &module_info, nullptr, &module), "vkCreateShaderModule");
        VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        info.stage.module = module;
        info.stage.pName = "main";
        info.layout = layout;
        VkPipeline pipeline = VK_NULL_HANDLE;
        Check(vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline),
              "vkCreateComputePipelines");
        const double us = Micros(start);
        vkDestroyPipeline(device, pipeline, nullptr);
        vkDestroyShaderModule(device, module, nullptr);
        return us;
    }

    void Release() {
        for (VkPipelineLayout layout : layouts) {
            vkDestroyPipelineLayout(device, layout, nullptr);
        }
        for (VkDescriptorSetLayout layout : set_layouts) {
            vkDestroyDescriptorSetLayout(device, layout, nullptr);
        }
    }

private:
    VkInstance instance = VK_NULL_HANDLE;
    std::vector<VkPipelineLayout> layouts;
    std::vector<VkDescriptorSetLayout> set_layouts;
};

struct Subject {
    std::unique_ptr<Corpus::Case> c;
    std::vector<u32> spirv;
    VkPipelineLayout layout = VK_NULL_HANDLE; // compute shaders with buffers only
    std::vector<double> ours_us;
    std::vector<double> driver_us;
    // The parts of ours: translation, emission, validation.
    std::array<std::vector<double>, 3> part_us;
};

// GCN words to a module the validator accepts; the time of all of it.
double RecompileOnce(Subject& s) {
    const auto start = Clock::now();
    Shader::IR::Program program = s.c->Translate();
    const auto translated = Clock::now();
    Shader::Backend::Bindings bindings;
    s.spirv = Shader::Backend::SPIRV::EmitSPIRV(s.c->profile, s.c->runtime_info, program, bindings);
    const auto emitted = Clock::now();
    if (!TestSupport::ValidateSpirv(s.spirv).empty()) {
        throw std::runtime_error("the validator rejects " + std::string(s.c->entry.name));
    }
    const auto us = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double, std::micro>(to - from).count();
    };
    s.part_us[0].push_back(us(start, translated));
    s.part_us[1].push_back(us(translated, emitted));
    s.part_us[2].push_back(Micros(emitted));
    return Micros(start);
}

int Run() {
    Driver driver;
    std::vector<Subject> subjects;
    for (const Corpus::Entry& entry : Corpus::Entries()) {
        Subject& s = subjects.emplace_back();
        s.c = std::make_unique<Corpus::Case>(entry);
        RecompileOnce(s);
        const bool plain_compute = entry.sw_stage == Shader::SwStage::Compute &&
                                   s.c->info.images.empty() && s.c->info.samplers.empty();
        if (plain_compute) {
            s.layout = driver.Layout(u32(s.c->info.buffers.size()));
        }
    }
    for (int round = 0; round < ROUNDS; ++round) {
        for (Subject& s : subjects) {
            s.ours_us.push_back(RecompileOnce(s));
            if (s.layout) {
                s.driver_us.push_back(driver.CreatePipeline(s.spirv, s.layout));
            }
        }
    }
    std::vector<double> ours;
    std::array<double, 3> parts{};
    double compute_ours = 0, compute_driver = 0;
    std::printf("%-24s %12s %12s %8s\n", "compute shader", "ours us", "driver us", "ratio");
    for (const Subject& s : subjects) {
        const double mine = Median(s.ours_us);
        ours.push_back(mine);
        for (std::size_t p = 0; p < parts.size(); ++p) {
            parts[p] += Median(s.part_us[p]);
        }
        if (!s.layout) {
            continue;
        }
        const double theirs = Median(s.driver_us);
        compute_ours += mine;
        compute_driver += theirs;
        std::printf("%-24.*s %12.1f %12.1f %8.3f\n", int(s.c->entry.name.size()),
                    s.c->entry.name.data(), mine, theirs, mine / theirs);
    }
    driver.Release();
    std::printf("corpus: %zu shaders, ours per shader median %.1f us, worst %.1f us\n", ours.size(),
                Median(ours), *std::ranges::max_element(ours));
    const double whole = parts[0] + parts[1] + parts[2];
    std::printf("ours split: translate %.0f%%, emit %.0f%%, validate %.0f%%\n",
                100 * parts[0] / whole, 100 * parts[1] / whole, 100 * parts[2] / whole);
    std::printf("compute shaders: ours %.1f us, driver %.1f us in total\n", compute_ours,
                compute_driver);
    std::printf("ratio ours/driver %.3f (aim under %.2f)\n", compute_ours / compute_driver,
                AIM_RATIO);
    return 0;
}

} // namespace

int main() {
    try {
        return Run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "recompile_corpus_bench: %s\n", error.what());
        return 1;
    }
}
