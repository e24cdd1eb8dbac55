#pragma once
// Draws Dear ImGui's draw lists into a colour view of someone else's command
// buffer with dynamic rendering. Textures are uploaded by copies recorded in
// that same command buffer, before the drawing; each recorded frame sets an
// event at its end, and a texture (or a vertex buffer) is destroyed only
// once the event of the last frame that used it is set.
#include <memory>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

struct ImDrawData;

namespace PortOverlay {

// A picture ImGui draws (its ImTextureID). The overlay fills the pixels and
// asks for destruction; the renderer uploads, then reports "destroyed" once
// no frame in flight uses it. The overlay frees the record only after that.
struct OverlayTexture {
    u32 width = 0;
    u32 height = 0;
    std::vector<u8> pixels; // RGBA8, dropped after the upload
    bool destroy_next_frame = false;
    bool destroyed = false;

    // The renderer's.
    vk::Image image{};
    vk::DeviceMemory memory{};
    vk::ImageView view{};
    vk::DescriptorSet set{};
    u64 last_use = 0;
    bool registered = false;
};

class OverlayRenderer {
public:
    OverlayRenderer(vk::Device device, vk::PhysicalDevice physical, vk::Format target_format);
    ~OverlayRenderer();
    OverlayRenderer(const OverlayRenderer&) = delete;
    OverlayRenderer& operator=(const OverlayRenderer&) = delete;

    bool Ok() const { return pipeline != vk::Pipeline{}; }

    void Register(OverlayTexture* texture);
    // Forgets a texture the renderer reported destroyed.
    void Unregister(OverlayTexture* texture);

    // Retires what the GPU finished, destroys textures asked for, uploads
    // new ones, then draws the lists inside dynamic rendering on view.
    void Record(vk::CommandBuffer cmd, vk::ImageView view, vk::Extent2D extent,
                const ImDrawData& draw_data);

    // Frames recorded whose end the GPU has not reached yet (tests).
    size_t FramesInFlight() const;

private:
    struct Allocation {
        vk::Buffer buffer{};
        vk::DeviceMemory memory{};
        void* mapped = nullptr;
        u64 size = 0;
    };
    struct FrameSlot {
        vk::Event done{};
        u64 serial = 0;
        bool in_flight = false;
        Allocation vertices;
        Allocation indices;
    };

    void CreatePipeline(vk::Format target_format);
    void Retire();
    void SettleBeforeDestroy();
    FrameSlot& FreeSlot();
    void DestroyRetiredTextures();
    void Upload(vk::CommandBuffer cmd, OverlayTexture& texture);
    void DrawLists(vk::CommandBuffer cmd, vk::Extent2D extent, const ImDrawData& draw_data,
                   FrameSlot& slot);
    Allocation CreateBuffer(u64 size, vk::BufferUsageFlags usage);
    void DestroyBuffer(Allocation& allocation);
    void Reserve(Allocation& allocation, u64 size, vk::BufferUsageFlags usage);
    u32 MemoryType(u32 bits, vk::MemoryPropertyFlags flags) const;

    vk::Device device;
    vk::PhysicalDeviceMemoryProperties memory_properties;
    vk::Sampler sampler{};
    vk::DescriptorSetLayout set_layout{};
    vk::DescriptorPool descriptor_pool{};
    vk::PipelineLayout pipeline_layout{};
    vk::Pipeline pipeline{};
    std::vector<std::unique_ptr<FrameSlot>> slots;
    std::vector<OverlayTexture*> textures;
    // Staging buffers of uploads, each freed once its frame retired.
    std::vector<std::pair<u64, Allocation>> staging;
    u64 next_serial = 1;
    u64 retired_serial = 0;
};

} // namespace PortOverlay
