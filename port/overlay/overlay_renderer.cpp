/*
 * Records ImGui's draw data into a command buffer supplied by the caller, with the texture uploads
 * it needs placed ahead of the drawing. Record is the entry point: it notes which frames the GPU
 * has finished, frees what they held, takes a frame slot, uploads new textures and draws. Frames
 * are numbered by next_serial; textures and staging buffers carry the serial of the frame that
 * last used them, and retired_serial decides when they may go. A texture has to be registered
 * before the Record that should draw it, because uploads walk the registered list. There is no
 * lock in here, so callers must serialize their calls.
 */
#include "port/overlay/overlay_renderer.h"

#include <algorithm>
#include <cstring>

#include <imgui.h>

#include "overlay_frag.h"
#include "video_core/renderer_vulkan/device/vk_image_barrier.h"
#include "overlay_vert.h"

namespace PortOverlay {

namespace {

// Size of the descriptor pool. An uploaded texture holds one set until DestroyRetiredTextures
// gives it back, so this bounds the textures alive together, the font included.
constexpr u32 MaxTextures = 128;

// codeSize is in bytes although the code is passed as 32-bit words. The module is needed only
// while a pipeline is being created; the caller destroys it.
vk::ShaderModule CreateModule(vk::Device device, const u32* words, size_t bytes) {
    vk::ShaderModuleCreateInfo info{};
    info.codeSize = bytes;
    info.pCode = words;
    return device.createShaderModule(info);
}

constexpr vk::ImageSubresourceRange FirstColorLayer{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};

vk::ImageMemoryBarrier2 LayoutBarrier(vk::Image image, vk::ImageLayout from, vk::ImageLayout to,
                                      vk::PipelineStageFlags2 src_stage,
                                      vk::AccessFlags2 src_access,
                                      vk::PipelineStageFlags2 dst_stage,
                                      vk::AccessFlags2 dst_access) {
    return Vulkan::ImageBarrier(image, from, to, src_stage, src_access, dst_stage, dst_access,
                                FirstColorLayer);
}

void Barrier(vk::CommandBuffer cmd, const vk::ImageMemoryBarrier2& barrier) {
    vk::DependencyInfo dependency{};
    dependency.imageMemoryBarrierCount = 1;
    dependency.pImageMemoryBarriers = &barrier;
    cmd.pipelineBarrier2(dependency);
}

} // namespace

// Builds the objects that live as long as the renderer, in dependency order: the set layout needs
// the sampler, the pipeline layout needs the set layout, and the pipeline needs the pipeline
// layout. Check Ok afterwards, since a pipeline that was not created leaves a null handle.
OverlayRenderer::OverlayRenderer(vk::Device device_, vk::PhysicalDevice physical,
                                 vk::Format target_format)
    : device{device_}, memory_properties{physical.getMemoryProperties()} {
    vk::SamplerCreateInfo sampler_info{};
    sampler_info.magFilter = vk::Filter::eLinear;
    sampler_info.minFilter = vk::Filter::eLinear;
    sampler_info.mipmapMode = vk::SamplerMipmapMode::eLinear;
    sampler_info.addressModeU = vk::SamplerAddressMode::eClampToEdge;
    sampler_info.addressModeV = vk::SamplerAddressMode::eClampToEdge;
    sampler_info.addressModeW = vk::SamplerAddressMode::eClampToEdge;
    sampler_info.maxLod = 1.0f;
    sampler = device.createSampler(sampler_info);

    vk::DescriptorSetLayoutBinding binding{};
    binding.binding = 0;
    binding.descriptorType = vk::DescriptorType::eCombinedImageSampler;
    binding.descriptorCount = 1;
    binding.stageFlags = vk::ShaderStageFlagBits::eFragment;
    // The sampler is baked into the set layout, so it must exist before the layout and outlive it.
    // Vulkan then ignores the sampler named in a descriptor write, which means that filtering can
    // be changed only here.
    binding.pImmutableSamplers = &sampler;
    vk::DescriptorSetLayoutCreateInfo layout_info{};
    layout_info.bindingCount = 1;
    layout_info.pBindings = &binding;
    set_layout = device.createDescriptorSetLayout(layout_info);

    const vk::DescriptorPoolSize pool_size{vk::DescriptorType::eCombinedImageSampler, MaxTextures};
    vk::DescriptorPoolCreateInfo pool_info{};
    // Lets a single texture's set be freed when the texture goes; without this flag Vulkan allows
    // sets to be returned only by resetting the whole pool.
    pool_info.flags = vk::DescriptorPoolCreateFlagBits::eFreeDescriptorSet;
    pool_info.maxSets = MaxTextures;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &pool_size;
    descriptor_pool = device.createDescriptorPool(pool_info);

    // Sixteen bytes for the vertex shader: scale x, scale y, offset x, offset y. DrawLists pushes
    // an array of the same size and order, so the two have to change together.
    const vk::PushConstantRange push{vk::ShaderStageFlagBits::eVertex, 0, 4 * sizeof(float)};
    vk::PipelineLayoutCreateInfo pipeline_layout_info{};
    pipeline_layout_info.setLayoutCount = 1;
    pipeline_layout_info.pSetLayouts = &set_layout;
    pipeline_layout_info.pushConstantRangeCount = 1;
    pipeline_layout_info.pPushConstantRanges = &push;
    pipeline_layout = device.createPipelineLayout(pipeline_layout_info);
    CreatePipeline(target_format);
}

// Creates the one pipeline used for drawing. The create info structs point at each other and at
// locals of this function, so they all have to stay alive until createGraphicsPipeline returns.
void OverlayRenderer::CreatePipeline(vk::Format target_format) {
    const vk::ShaderModule vert = CreateModule(device, OVERLAY_VERT, sizeof(OVERLAY_VERT));
    const vk::ShaderModule frag = CreateModule(device, OVERLAY_FRAG, sizeof(OVERLAY_FRAG));
    std::array<vk::PipelineShaderStageCreateInfo, 2> stages{};
    stages[0].stage = vk::ShaderStageFlagBits::eVertex;
    stages[0].module = vert;
    stages[0].pName = "main";
    stages[1].stage = vk::ShaderStageFlagBits::eFragment;
    stages[1].module = frag;
    stages[1].pName = "main";

    const vk::VertexInputBindingDescription vertex_binding{0, sizeof(ImDrawVert),
                                                           vk::VertexInputRate::eVertex};
    // Locations 0, 1 and 2 are position, texture coordinate and colour, and must agree with the
    // vertex shader's inputs. The colour is stored as four bytes and reaches the shader as floats
    // from 0 to 1.
    const std::array attributes{
        vk::VertexInputAttributeDescription{0, 0, vk::Format::eR32G32Sfloat,
                                            offsetof(ImDrawVert, pos)},
        vk::VertexInputAttributeDescription{1, 0, vk::Format::eR32G32Sfloat,
                                            offsetof(ImDrawVert, uv)},
        vk::VertexInputAttributeDescription{2, 0, vk::Format::eR8G8B8A8Unorm,
                                            offsetof(ImDrawVert, col)},
    };
    vk::PipelineVertexInputStateCreateInfo vertex_input{};
    vertex_input.vertexBindingDescriptionCount = 1;
    vertex_input.pVertexBindingDescriptions = &vertex_binding;
    vertex_input.vertexAttributeDescriptionCount = static_cast<u32>(attributes.size());
    vertex_input.pVertexAttributeDescriptions = attributes.data();

    vk::PipelineInputAssemblyStateCreateInfo assembly{};
    assembly.topology = vk::PrimitiveTopology::eTriangleList;
    vk::PipelineViewportStateCreateInfo viewport{};
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    vk::PipelineRasterizationStateCreateInfo raster{};
    raster.polygonMode = vk::PolygonMode::eFill;
    // ImGui does not promise a winding order for its triangles, so culling either side could drop
    // parts of the interface.
    raster.cullMode = vk::CullModeFlagBits::eNone;
    raster.lineWidth = 1.0f;
    vk::PipelineMultisampleStateCreateInfo multisample{};
    multisample.rasterizationSamples = vk::SampleCountFlagBits::e1;
    vk::PipelineColorBlendAttachmentState blend{};
    blend.blendEnable = VK_TRUE;
    // Colour is mixed by source alpha, while alpha itself accumulates: source plus destination
    // times one minus source. Alpha 0.5 drawn over 0.5 gives 0.5 + 0.5 * 0.5 = 0.75, so drawing on
    // an opaque target leaves it opaque.
    blend.srcColorBlendFactor = vk::BlendFactor::eSrcAlpha;
    blend.dstColorBlendFactor = vk::BlendFactor::eOneMinusSrcAlpha;
    blend.colorBlendOp = vk::BlendOp::eAdd;
    blend.srcAlphaBlendFactor = vk::BlendFactor::eOne;
    blend.dstAlphaBlendFactor = vk::BlendFactor::eOneMinusSrcAlpha;
    blend.alphaBlendOp = vk::BlendOp::eAdd;
    blend.colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                           vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA;
    vk::PipelineColorBlendStateCreateInfo blend_state{};
    blend_state.attachmentCount = 1;
    blend_state.pAttachments = &blend;
    // Viewport and scissor are set while recording, so a resized target needs no new pipeline.
    const std::array dynamic_states{vk::DynamicState::eViewport, vk::DynamicState::eScissor};
    vk::PipelineDynamicStateCreateInfo dynamic{};
    dynamic.dynamicStateCount = static_cast<u32>(dynamic_states.size());
    dynamic.pDynamicStates = dynamic_states.data();
    vk::PipelineDepthStencilStateCreateInfo depth{};

    // With dynamic rendering there is no render pass to take the format from. The views given to
    // Record must therefore have target_format.
    vk::PipelineRenderingCreateInfo rendering{};
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &target_format;

    vk::GraphicsPipelineCreateInfo info{};
    info.pNext = &rendering;
    info.stageCount = static_cast<u32>(stages.size());
    info.pStages = stages.data();
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth;
    info.pColorBlendState = &blend_state;
    info.pDynamicState = &dynamic;
    info.layout = pipeline_layout;
    const auto [result, created] = device.createGraphicsPipeline({}, info);
    // Any other result leaves pipeline null, which is what Ok tests.
    if (result == vk::Result::eSuccess) {
        pipeline = created;
    }
    // A finished pipeline no longer needs its shader modules, so they go whether or not creation
    // succeeded.
    device.destroyShaderModule(vert);
    device.destroyShaderModule(frag);
}

OverlayRenderer::~OverlayRenderer() {
    // Only at teardown, when the device is idle.
    for (OverlayTexture* texture : textures) {
        // Reads the handles through the registered records, so the owner may delete those only
        // after this destructor has run. A record that was never uploaded or is already destroyed
        // has null handles, which Vulkan ignores. The descriptor sets go with their pool below.
        device.destroyImageView(texture->view);
        device.destroyImage(texture->image);
        device.freeMemory(texture->memory);
    }
    for (auto& [serial, allocation] : staging) {
        DestroyBuffer(allocation);
    }
    for (auto& slot : slots) {
        device.destroyEvent(slot->done);
        DestroyBuffer(slot->vertices);
        DestroyBuffer(slot->indices);
    }
    device.destroyPipeline(pipeline);
    device.destroyPipelineLayout(pipeline_layout);
    device.destroyDescriptorPool(descriptor_pool);
    device.destroyDescriptorSetLayout(set_layout);
    device.destroySampler(sampler);
}

// Stores the bare pointer: the record stays the caller's and has to remain at the same address
// until Unregister or the end of the renderer. The upload itself waits for the next Record.
void OverlayRenderer::Register(OverlayTexture* texture) {
    texture->registered = true;
    textures.push_back(texture);
}

// Frees no Vulkan objects. Call it only once destroyed is set, otherwise the image, view and
// memory would have no one left to free them.
void OverlayRenderer::Unregister(OverlayTexture* texture) {
    std::erase(textures, texture);
    texture->registered = false;
}

// Counts flags that only Retire clears, so a frame the GPU has already finished is still counted
// until the next Record.
size_t OverlayRenderer::FramesInFlight() const {
    return static_cast<size_t>(
        std::count_if(slots.begin(), slots.end(), [](const auto& s) { return s->in_flight; }));
}

// Picks the lowest memory type that the resource accepts and that has all the wanted flags. With
// bits 0b1010 types 1 and 3 are acceptable; if type 1 lacks a flag, the answer is 3.
u32 OverlayRenderer::MemoryType(u32 bits, vk::MemoryPropertyFlags flags) const {
    for (u32 i = 0; i < memory_properties.memoryTypeCount; ++i) {
        if ((bits & (1u << i)) &&
            (memory_properties.memoryTypes[i].propertyFlags & flags) == flags) {
            return i;
        }
    }
    return 0;
}

// Gives the buffer its own memory, mapped for as long as the buffer lives. Host-coherent memory is
// requested so that plain memcpy writes reach the GPU without a flush.
OverlayRenderer::Allocation OverlayRenderer::CreateBuffer(u64 size, vk::BufferUsageFlags usage) {
    Allocation allocation;
    vk::BufferCreateInfo info{};
    info.size = size;
    info.usage = usage;
    allocation.buffer = device.createBuffer(info);
    const vk::MemoryRequirements needs = device.getBufferMemoryRequirements(allocation.buffer);
    vk::MemoryAllocateInfo allocate{};
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex =
        MemoryType(needs.memoryTypeBits, vk::MemoryPropertyFlagBits::eHostVisible |
                                             vk::MemoryPropertyFlagBits::eHostCoherent);
    allocation.memory = device.allocateMemory(allocate);
    device.bindBufferMemory(allocation.buffer, allocation.memory, 0);
    allocation.mapped = device.mapMemory(allocation.memory, 0, VK_WHOLE_SIZE);
    // The requested size, not the possibly larger needs.size, because Reserve compares against
    // what the buffer itself can hold.
    allocation.size = size;
    return allocation;
}

// Harmless on an empty allocation. Freeing the memory also ends its mapping, so the mapped pointer
// is cleared along with the handles.
void OverlayRenderer::DestroyBuffer(Allocation& allocation) {
    if (allocation.buffer) {
        device.destroyBuffer(allocation.buffer);
        device.freeMemory(allocation.memory);
    }
    allocation = {};
}

// A frame's event says the GPU passed it, but the validation layer counts a
// submission done only once a fence or semaphore said so, and reports what a
// frame used destroyed before that. Destroying is rare (a buffer grows, an
// upload's staging or a texture retires): the device is waited for first.
// Record runs under the scheduler's submit mutex, which keeps the queues
// still while the device is waited for.
void OverlayRenderer::SettleBeforeDestroy() {
    device.waitIdle();
}

// Makes room for at least size bytes and never shrinks. The old contents are not carried over, so
// callers fill the buffer afterwards.
void OverlayRenderer::Reserve(Allocation& allocation, u64 size, vk::BufferUsageFlags usage) {
    if (allocation.size >= size) {
        return;
    }
    // The slot is free: no frame in flight uses its buffers.
    if (allocation.buffer) {
        SettleBeforeDestroy();
    }
    DestroyBuffer(allocation);
    // The floor of 64 KiB spares small interfaces repeated growth: a need of 10000 bytes allocates
    // 65536, while 70000 allocates exactly 70000.
    allocation = CreateBuffer(std::max<u64>(size, 64 * 1024), usage);
}

// Frames end in submission order on the one queue, so everything before the
// oldest frame still in flight has retired.
void OverlayRenderer::Retire() {
    // Starting from next_serial covers the case of nothing in flight. With next_serial 8 and
    // frames 5, 6 and 7 out, a set event on 5 makes 6 the oldest, so retired_serial becomes 5.
    // With none out it becomes 7.
    u64 oldest_in_flight = next_serial;
    for (auto& slot : slots) {
        if (slot->in_flight && device.getEventStatus(slot->done) == vk::Result::eEventSet) {
            // The event must be unset before the slot is used again, or the next frame recorded
            // with it would look finished at once.
            device.resetEvent(slot->done);
            slot->in_flight = false;
        }
        if (slot->in_flight) {
            oldest_in_flight = std::min(oldest_in_flight, slot->serial);
        }
    }
    retired_serial = oldest_in_flight - 1;
    // Checks first whether anything is due, so that the device is waited for only when a staging
    // buffer will really be destroyed.
    if (std::ranges::any_of(staging,
                            [this](const auto& entry) { return entry.first <= retired_serial; })) {
        SettleBeforeDestroy();
    }
    std::erase_if(staging, [this](auto& entry) {
        if (entry.first > retired_serial) {
            return false;
        }
        DestroyBuffer(entry.second);
        return true;
    });
}

// Reuses the first slot that is not in flight and adds one when they are all busy. Slots are kept
// until teardown, so their number settles at the largest count of frames that were out together.
OverlayRenderer::FrameSlot& OverlayRenderer::FreeSlot() {
    for (auto& slot : slots) {
        if (!slot->in_flight) {
            return *slot;
        }
    }
    // Slots are held by pointer so that the reference returned here stays valid when the vector
    // grows.
    auto slot = std::make_unique<FrameSlot>();
    slot->done = device.createEvent(vk::EventCreateInfo{});
    slots.push_back(std::move(slot));
    return *slots.back();
}

// Destroys the textures that were asked to go and whose last frame has retired. The records stay
// in the list with destroyed set; their owner sees that flag, unregisters them and frees them.
void OverlayRenderer::DestroyRetiredTextures() {
    bool settled = false;
    for (OverlayTexture* texture : textures) {
        // A texture retired before its upload has last_use 0, so it passes this test and is merely
        // marked as destroyed.
        if (!texture->destroy_next_frame || texture->destroyed ||
            texture->last_use > retired_serial) {
            continue;
        }
        // One wait covers the whole batch, and none happens when nothing is due.
        if (!settled) {
            SettleBeforeDestroy();
            settled = true;
        }
        if (texture->set) {
            device.freeDescriptorSets(descriptor_pool, texture->set);
        }
        device.destroyImageView(texture->view);
        device.destroyImage(texture->image);
        device.freeMemory(texture->memory);
        texture->set = vk::DescriptorSet{};
        texture->view = vk::ImageView{};
        texture->image = vk::Image{};
        texture->memory = vk::DeviceMemory{};
        texture->destroyed = true;
    }
}

// Creates the image, view and descriptor set, then records the copy of the pixels. It runs once
// per texture, because Record skips those that already have an image.
void OverlayRenderer::Upload(vk::CommandBuffer cmd, OverlayTexture& texture) {
    vk::ImageCreateInfo image_info{};
    image_info.imageType = vk::ImageType::e2D;
    image_info.format = vk::Format::eR8G8B8A8Unorm;
    image_info.extent = vk::Extent3D{texture.width, texture.height, 1};
    image_info.mipLevels = 1;
    image_info.arrayLayers = 1;
    image_info.samples = vk::SampleCountFlagBits::e1;
    image_info.tiling = vk::ImageTiling::eOptimal;
    image_info.usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst;
    texture.image = device.createImage(image_info);
    const vk::MemoryRequirements needs = device.getImageMemoryRequirements(texture.image);
    vk::MemoryAllocateInfo allocate{};
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex =
        MemoryType(needs.memoryTypeBits, vk::MemoryPropertyFlagBits::eDeviceLocal);
    texture.memory = device.allocateMemory(allocate);
    device.bindImageMemory(texture.image, texture.memory, 0);
    vk::ImageViewCreateInfo view_info{};
    view_info.image = texture.image;
    view_info.viewType = vk::ImageViewType::e2D;
    view_info.format = vk::Format::eR8G8B8A8Unorm;
    view_info.subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    texture.view = device.createImageView(view_info);

    vk::DescriptorSetAllocateInfo set_info{};
    set_info.descriptorPool = descriptor_pool;
    set_info.descriptorSetCount = 1;
    set_info.pSetLayouts = &set_layout;
    texture.set = device.allocateDescriptorSets(set_info).front();
    const vk::DescriptorImageInfo image_descriptor{sampler, texture.view,
                                                   vk::ImageLayout::eShaderReadOnlyOptimal};
    vk::WriteDescriptorSet write{};
    write.dstSet = texture.set;
    write.descriptorCount = 1;
    write.descriptorType = vk::DescriptorType::eCombinedImageSampler;
    write.pImageInfo = &image_descriptor;
    device.updateDescriptorSets(write, {});

    // Widened to 64 bits before multiplying. A 64 by 64 picture takes 16384 bytes, and pixels must
    // hold at least that many.
    const u64 bytes = u64{texture.width} * texture.height * 4;
    Allocation upload = CreateBuffer(bytes, vk::BufferUsageFlagBits::eTransferSrc);
    std::memcpy(upload.mapped, texture.pixels.data(), bytes);
    // The image is new, so its old contents may be discarded and there is no earlier access to
    // wait for.
    Barrier(cmd, LayoutBarrier(
                     texture.image, vk::ImageLayout::eUndefined,
                     vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eNone, {},
                     vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite));
    vk::BufferImageCopy copy{};
    copy.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
    copy.imageExtent = vk::Extent3D{texture.width, texture.height, 1};
    cmd.copyBufferToImage(upload.buffer, texture.image, vk::ImageLayout::eTransferDstOptimal, copy);
    // Makes the copy finish and its data visible before the fragment shader samples the image
    // later in the same command buffer.
    Barrier(cmd,
            LayoutBarrier(texture.image, vk::ImageLayout::eTransferDstOptimal,
                          vk::ImageLayout::eShaderReadOnlyOptimal,
                          vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite,
                          vk::PipelineStageFlagBits2::eFragmentShader,
                          vk::AccessFlagBits2::eShaderSampledRead));
    // The GPU reads the staging buffer when the frame executes, not now. Record raises next_serial
    // only at its end, so this is the serial of the frame being recorded, and Retire keeps the
    // buffer until that frame is done.
    staging.emplace_back(next_serial, upload);
    texture.last_use = next_serial;
    texture.pixels.clear();
    texture.pixels.shrink_to_fit();
}

// The order matters: Retire updates retired_serial, which decides what may be destroyed, and frees
// the slots that FreeSlot looks for. The command buffer has to be submitted afterwards, because
// the slot counts as in flight until the GPU sets its event.
void OverlayRenderer::Record(vk::CommandBuffer cmd, vk::ImageView view, vk::Extent2D extent,
                             const ImDrawData& draw_data) {
    Retire();
    DestroyRetiredTextures();
    FrameSlot& slot = FreeSlot();
    slot.serial = next_serial;
    // Copies and their barriers are not allowed inside a rendering scope, so uploads are recorded
    // before beginRendering.
    for (OverlayTexture* texture : textures) {
        if (!texture->image && !texture->destroyed && !texture->destroy_next_frame &&
            texture->width > 0 && texture->height > 0) {
            Upload(cmd, *texture);
        }
    }

    vk::RenderingAttachmentInfo attachment{};
    attachment.imageView = view;
    attachment.imageLayout = vk::ImageLayout::eColorAttachmentOptimal;
    // Keeps the picture already in the target; the overlay is blended over it.
    attachment.loadOp = vk::AttachmentLoadOp::eLoad;
    attachment.storeOp = vk::AttachmentStoreOp::eStore;
    vk::RenderingInfo rendering{};
    rendering.renderArea = vk::Rect2D{{0, 0}, extent};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &attachment;
    cmd.beginRendering(rendering);
    DrawLists(cmd, extent, draw_data, slot);
    cmd.endRendering();

    // The source stage covers everything recorded before it, so the event is set only after the
    // frame's drawing has completed. That is what allows Retire to treat a set event as the end of
    // the frame.
    vk::MemoryBarrier2 all{};
    all.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands;
    vk::DependencyInfo dependency{};
    dependency.memoryBarrierCount = 1;
    dependency.pMemoryBarriers = &all;
    cmd.setEvent2(slot.done, dependency);
    slot.in_flight = true;
    ++next_serial;
}

// Packs the vertices and indices of all lists into the slot's two buffers, then replays the draw
// commands. With no vertices or an empty target it records nothing, yet Record still sets the
// event.
void OverlayRenderer::DrawLists(vk::CommandBuffer cmd, vk::Extent2D extent,
                                const ImDrawData& draw_data, FrameSlot& slot) {
    if (draw_data.TotalVtxCount == 0 || extent.width == 0 || extent.height == 0) {
        return;
    }
    const u64 vertex_bytes = u64(draw_data.TotalVtxCount) * sizeof(ImDrawVert);
    const u64 index_bytes = u64(draw_data.TotalIdxCount) * sizeof(ImDrawIdx);
    Reserve(slot.vertices, vertex_bytes, vk::BufferUsageFlagBits::eVertexBuffer);
    Reserve(slot.indices, index_bytes, vk::BufferUsageFlagBits::eIndexBuffer);
    auto* vertices = static_cast<ImDrawVert*>(slot.vertices.mapped);
    auto* indices = static_cast<ImDrawIdx*>(slot.indices.mapped);
    for (int i = 0; i < draw_data.CmdListsCount; ++i) {
        const ImDrawList& list = *draw_data.CmdLists[i];
        std::memcpy(vertices, list.VtxBuffer.Data, list.VtxBuffer.Size * sizeof(ImDrawVert));
        std::memcpy(indices, list.IdxBuffer.Data, list.IdxBuffer.Size * sizeof(ImDrawIdx));
        vertices += list.VtxBuffer.Size;
        indices += list.IdxBuffer.Size;
    }

    cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
    cmd.bindVertexBuffers(0, slot.vertices.buffer, vk::DeviceSize{0});
    cmd.bindIndexBuffer(slot.indices.buffer, 0,
                        sizeof(ImDrawIdx) == 2 ? vk::IndexType::eUint16 : vk::IndexType::eUint32);
    const vk::Viewport viewport{0.0f, 0.0f, float(extent.width), float(extent.height), 0.0f, 1.0f};
    cmd.setViewport(0, viewport);
    const ImVec2 origin = draw_data.DisplayPos;
    const ImVec2 size = draw_data.DisplaySize;
    // Maps ImGui's coordinates to Vulkan's -1 to 1. With origin 0 and a width of 1920, x = 960
    // becomes 960 * 2 / 1920 - 1 = 0, and x = 1920 becomes 1.
    const std::array<float, 4> transform{2.0f / size.x, 2.0f / size.y,
                                         -1.0f - origin.x * 2.0f / size.x,
                                         -1.0f - origin.y * 2.0f / size.y};
    cmd.pushConstants(pipeline_layout, vk::ShaderStageFlagBits::eVertex, 0, sizeof(transform),
                      transform.data());

    vk::DescriptorSet bound{};
    u32 vertex_offset = 0;
    u32 index_offset = 0;
    for (int i = 0; i < draw_data.CmdListsCount; ++i) {
        const ImDrawList& list = *draw_data.CmdLists[i];
        for (const ImDrawCmd& draw : list.CmdBuffer) {
            auto* texture = static_cast<OverlayTexture*>(draw.TextureId);
            // Callbacks are not run. A texture without a set has not been uploaded or is already
            // destroyed, so its draw is left out.
            if (draw.UserCallback != nullptr || texture == nullptr || !texture->set) {
                continue;
            }
            // Clip rectangles are in display coordinates. They are moved to the target's origin
            // and cut to its edges, because Vulkan rejects a scissor with a negative offset.
            const float x0 = std::max(draw.ClipRect.x - origin.x, 0.0f);
            const float y0 = std::max(draw.ClipRect.y - origin.y, 0.0f);
            const float x1 = std::min(draw.ClipRect.z - origin.x, float(extent.width));
            const float y1 = std::min(draw.ClipRect.w - origin.y, float(extent.height));
            if (x1 <= x0 || y1 <= y0) {
                continue;
            }
            const vk::Rect2D scissor{{s32(x0), s32(y0)}, {u32(x1 - x0), u32(y1 - y0)}};
            cmd.setScissor(0, scissor);
            if (texture->set != bound) {
                cmd.bindDescriptorSets(vk::PipelineBindPoint::eGraphics, pipeline_layout, 0,
                                       texture->set, {});
                bound = texture->set;
            }
            // Keeps the texture alive until this frame has retired, even if its destruction is
            // requested right after.
            texture->last_use = next_serial;
            // Offsets in a command are relative to its own list. If the first list had 100
            // vertices and 150 indices, a command of the second list with zero offsets starts at
            // index 150 and adds 100 to each index it reads.
            cmd.drawIndexed(draw.ElemCount, 1, index_offset + draw.IdxOffset,
                            s32(vertex_offset + draw.VtxOffset), 0);
        }
        // Advanced after the list's commands, skipped ones included, since the copy above packed
        // whole lists.
        vertex_offset += static_cast<u32>(list.VtxBuffer.Size);
        index_offset += static_cast<u32>(list.IdxBuffer.Size);
    }
}

} // namespace PortOverlay
