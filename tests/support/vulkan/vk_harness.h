// Test-only Vulkan harness: a headless instance on lavapipe with the
// validation layer on, one compute dispatch or one offscreen draw at a time,
// and readback of buffers and images. Every validation message fails the
// running test (the rule of validation_policy.h, through its debug callback).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

namespace TestSupport {

// Host-visible, coherent, persistently mapped storage buffer.
struct VkTestBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    void* mapped = nullptr;

    template <typename T>
    std::span<T> As() const {
        return {static_cast<T*>(mapped), static_cast<std::size_t>(size / sizeof(T))};
    }
};

// 2D image kept in the GENERAL layout, cleared to zero when created; usable
// as a storage or a sampled image.
struct VkTestImage {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t texel_size = 0;
    std::uint32_t layers = 1;
    std::uint32_t samples = 1;
    VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
};

// One descriptor of set 0.
struct VkTestBinding {
    std::uint32_t binding = 0;
    VkDescriptorType type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    const VkTestBuffer* buffer = nullptr; // storage or uniform buffers
    const VkTestImage* image = nullptr;   // storage or sampled images
    VkSampler sampler = VK_NULL_HANDLE;   // samplers
};

struct VkTestDraw {
    std::span<const std::uint32_t> vertex_spirv;
    std::span<const std::uint32_t> fragment_spirv;
    std::uint32_t width = 64;
    std::uint32_t height = 64;
    VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    std::uint32_t vertex_count = 3;
    std::array<float, 4> clear_color{0.0f, 0.0f, 0.0f, 0.0f};
    std::span<const std::byte> push_constants; // visible to every stage
    // Optional stages between vertex and fragment; with tessellation the
    // vertices are drawn as patches of patch_control_points.
    std::span<const std::uint32_t> tess_control_spirv;
    std::span<const std::uint32_t> tess_eval_spirv;
    std::span<const std::uint32_t> geometry_spirv;
    std::uint32_t patch_control_points = 0;
    // When set: a D32 depth target cleared to 1.0 and written by fragments
    // with a depth test of LESS, read back into it (rows tightly packed).
    std::vector<float>* depth_texels = nullptr;
    // Clip depth from -w to w (VK_EXT_depth_clip_control); only where the
    // harness has it (HasDepthClipControl).
    bool negative_one_to_one = false;
};

class VulkanHarness {
public:
    // nullptr when no lavapipe device or no validation layer is available;
    // *why_not then says what is missing.
    static std::unique_ptr<VulkanHarness> Create(std::string* why_not);
    ~VulkanHarness();

    VulkanHarness(const VulkanHarness&) = delete;
    VulkanHarness& operator=(const VulkanHarness&) = delete;

    // Resources live as long as the harness; buffers start zero-filled.
    VkTestBuffer& CreateBuffer(VkDeviceSize size);
    VkTestImage& CreateStorageImage(std::uint32_t width, std::uint32_t height, VkFormat format);
    // A 2D (array) image; D32_SFLOAT images are sampled-only, others also
    // storage images. Layers above 1 give an array view.
    VkTestImage& CreateImage(std::uint32_t width, std::uint32_t height, VkFormat format,
                             std::uint32_t layers = 1, std::uint32_t samples = 1);
    // Replaces every layer of a single-sample image; rows and layers tightly packed.
    void WriteImage(const VkTestImage& image, std::span<const std::byte> texels);
    // Nearest filtering, clamped; a depth-compare sampler when compare is set.
    VkSampler CreateSampler(std::optional<VkCompareOp> compare = std::nullopt);

    // Runs one compute dispatch of a module whose entry point is "main" and
    // waits for it; the results are visible in the mapped buffers afterwards.
    void Dispatch(std::span<const std::uint32_t> spirv, std::span<const VkTestBinding> bindings,
                  std::span<const std::byte> push_constants, std::uint32_t groups_x,
                  std::uint32_t groups_y = 1, std::uint32_t groups_z = 1);

    // Texels of an image, rows tightly packed.
    std::vector<std::uint8_t> ReadImage(const VkTestImage& image);

    // Draws vertex_count vertices (no vertex buffers) into a fresh colour
    // target with dynamic rendering and returns its texels, rows tightly packed.
    std::vector<std::uint8_t> DrawOffscreen(const VkTestDraw& draw);

    // Validation messages reported so far (each one has also failed the test).
    std::uint32_t ValidationErrors() const;

    // Whether draws may ask for clip depth from -w to w.
    bool HasDepthClipControl() const { return depth_clip_control; }

    VkDevice Device() const { return device; }
    VkPhysicalDevice PhysicalDevice() const { return physical_device; }

private:
    VulkanHarness() = default;

    std::uint32_t FindMemoryType(std::uint32_t type_bits, VkMemoryPropertyFlags flags) const;
    VkCommandBuffer BeginCommands();
    void SubmitAndWait(VkCommandBuffer cmd);
    VkShaderModule CreateShaderModule(std::span<const std::uint32_t> spirv);
    struct DepthTarget {
        VkImage image = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
    };
    DepthTarget CreateDepthTarget(std::uint32_t width, std::uint32_t height);
    void Destroy();

    struct Callback;

    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t queue_family = 0;
    bool depth_clip_control = false;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    std::unique_ptr<Callback> callback;
    std::deque<VkTestBuffer> buffers;
    std::deque<VkTestImage> images;
    std::vector<VkSampler> samplers;
};

} // namespace TestSupport
