#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <xxhash.h>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv_aux_tess.h"
#include "shader_recompiler/backend/spirv/emit_spirv_discard_frag.h"
#include "shader_recompiler/backend/spirv/emit_spirv_per_vertex.h"
#include "shader_recompiler/backend/spirv/emit_spirv_per_vertex_gs.h"
#include "video_core/amdgpu/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_face_depth.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_lighting_test.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_binary.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "host/sleep.h"

namespace Vulkan {
namespace {

using Shader::SwStage;
constexpr u32 RectList = 0x11;
constexpr u32 QuadList = 0x13;

std::size_t Slot(SwStage stage) {
    return std::size_t(stage);
}

constexpr std::array<vk::ShaderStageFlagBits, 6> LogicalStageBits{
    vk::ShaderStageFlagBits::eFragment,
    vk::ShaderStageFlagBits::eTessellationControl,
    vk::ShaderStageFlagBits::eTessellationEvaluation,
    vk::ShaderStageFlagBits::eVertex,
    vk::ShaderStageFlagBits::eGeometry,
    vk::ShaderStageFlagBits::eCompute};

// Guest blend factors and functions the MIN/MAX adjustment looks at.
enum GuestFactor : u32 {
    Zero = 0,
    One = 1,
    SrcColor = 2,
    SrcAlpha = 4,
    DstAlpha = 6,
    DstColor = 8
};
enum GuestFunc : u32 { Add = 0, Min = 2, Max = 3 };

struct Channel {
    u32 src, func, dst;
    bool squared = false;
    bool unsupported = false;
};

void ZeroRule(Channel& c) {
    if (c.func == Min) {
        c.src = Zero;
        c.dst = Zero;
    }
    c.func = Add;
}

// The guest applies its factors to MIN and MAX too; Vulkan does not.
void AdjustColor(Channel& c, bool unorm) {
    if (c.func != Min && c.func != Max) {
        return;
    }
    if (c.src == One && c.dst == One) {
        return;
    }
    if (!unorm) {
        c.unsupported = true;
    } else if (c.src == SrcColor && c.dst == DstColor) {
        c.squared = true;
    } else if (c.src != Zero && c.dst != Zero) {
        c.unsupported = true;
    } else {
        ZeroRule(c);
    }
}

void AdjustAlpha(Channel& c, bool unorm) {
    if (c.func != Min && c.func != Max) {
        return;
    }
    if (c.src == One && c.dst == One) {
        return;
    }
    if (!unorm) {
        c.unsupported = true;
        return;
    }
    const bool src_is_source = c.src == SrcColor || c.src == SrcAlpha;
    if (c.src == Zero || c.dst == Zero) {
        ZeroRule(c);
    } else if (src_is_source && (c.dst == DstAlpha || c.dst == DstColor)) {
        c.squared = true;
    } else {
        c.unsupported = true;
    }
}

vk::BlendFactor Factor(u32 f) {
    return LiverpoolToVK::BlendFactor(AmdGpu::BlendControl::BlendFactor(f));
}
vk::BlendOp Op(u32 f) {
    return LiverpoolToVK::BlendOp(AmdGpu::BlendControl::BlendFunc(f));
}

vk::Format SurfaceFormat(u32 data, u32 number) {
    return LiverpoolToVK::SurfaceFormat(AmdGpu::DataFormat(data), AmdGpu::NumberFormat(number));
}

vk::SampleCountFlagBits Samples(u32 count, vk::SampleCountFlags supported) {
    return LiverpoolToVK::NumSamples(count, supported);
}

struct Attachments {
    std::array<vk::PipelineColorBlendAttachmentState, 8> main{};
    std::array<vk::PipelineColorBlendAttachmentState, 8> squaring{};
    bool needs_squaring = false;
};

// What a target's attachment format allows: a target without a format
// (the key leaves it undescribed) writes nothing, and one whose format cannot
// blend (integer formats) does not blend.
struct TargetFormat {
    bool attached = false;
    bool blendable = false;
};

Attachments BuildBlend(const GraphicsPipelineKey& key, bool dynamic_write_mask,
                       const std::array<TargetFormat, 8>& formats) {
    Attachments out;
    constexpr vk::ColorComponentFlags All{0xF};
    for (u32 i = 0; i < std::min(key.color_target_count, 8u); ++i) {
        const u32 b = key.blend_words[i];
        const u32 m = key.target_write_masks[i] & 0xF;
        const u32 n = key.color_targets[i].NumberFormat();
        const bool unorm = n == 0 || n == 9;
        const bool enabled = ((b >> 30) & 1) && formats[i].blendable;
        Channel color{b & 0x1F, (b >> 5) & 7, (b >> 8) & 0x1F};
        Channel alpha = ((b >> 29) & 1) ? Channel{(b >> 16) & 0x1F, (b >> 21) & 7, (b >> 24) & 0x1F}
                                        : Channel{color.src, color.func, color.dst};
        AdjustColor(color, unorm);
        AdjustAlpha(alpha, unorm);
        if (enabled && ((color.unsupported && (m & 7)) || (alpha.unsupported && (m & 8)))) {
            LOG_WARNING(LogClass,
                        "Scaled MIN/MAX blend on attachment {} has no Vulkan equivalent (format "
                        "{}, color {}/{}/{}, alpha {}/{}/{})",
                        i, n, b & 0x1F, (b >> 5) & 7, (b >> 8) & 0x1F, alpha.src, alpha.func,
                        alpha.dst);
        }
        const vk::ColorComponentFlags mask = !formats[i].attached ? vk::ColorComponentFlags{}
                                             : dynamic_write_mask ? All
                                                                  : vk::ColorComponentFlags{m};
        vk::PipelineColorBlendAttachmentState& s = out.main[i];
        s.blendEnable = enabled;
        s.srcColorBlendFactor = Factor(color.src);
        s.dstColorBlendFactor = Factor(color.dst);
        s.colorBlendOp = Op(color.func);
        s.srcAlphaBlendFactor = Factor(alpha.src);
        s.dstAlphaBlendFactor = Factor(alpha.dst);
        s.alphaBlendOp = Op(alpha.func);
        s.colorWriteMask = mask;
        if (!((key.shader_target_mask >> (4 * i + 3)) & 1)) {
            // No alpha exported: source alpha reads as one.
            for (vk::BlendFactor* f : {&s.srcColorBlendFactor, &s.dstColorBlendFactor}) {
                if (*f == vk::BlendFactor::eSrcAlpha) {
                    *f = vk::BlendFactor::eOne;
                } else if (*f == vk::BlendFactor::eOneMinusSrcAlpha) {
                    *f = vk::BlendFactor::eZero;
                }
            }
        }
        const bool square_color = color.squared && (m & 7) && enabled;
        const bool square_alpha = alpha.squared && (m & 8) && enabled;
        out.needs_squaring |= square_color || square_alpha;
        vk::PipelineColorBlendAttachmentState& q = out.squaring[i];
        q.blendEnable = formats[i].blendable;
        q.srcColorBlendFactor = vk::BlendFactor::eZero;
        q.dstColorBlendFactor = square_color ? vk::BlendFactor::eDstColor : vk::BlendFactor::eOne;
        q.colorBlendOp = vk::BlendOp::eAdd;
        q.srcAlphaBlendFactor = vk::BlendFactor::eZero;
        q.dstAlphaBlendFactor = square_alpha ? vk::BlendFactor::eDstAlpha : vk::BlendFactor::eOne;
        q.alphaBlendOp = vk::BlendOp::eAdd;
        q.colorWriteMask = mask;
    }
    return out;
}

bool FaceDepthPair(u64 v, u64 f) {
    if (v == 0x0e4fee1c && (f == 0x02108015 || f == 0x0a54a188 || f == 0xf5c17eec)) {
        return true;
    }
    return WyFaceDepth::SecondaryEnabled() && v == 0x418001f4 &&
           (f == 0x39e98e7c || f == 0xdc16510f);
}

// Object names reach the driver only when it takes them (the same test
// SetObjectName makes before doing nothing).
bool ObjectNamesOn() {
    return VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT != nullptr;
}

constexpr u32 MaxRefusalLines = 16;
std::atomic<u32> refusals{0};
std::atomic<const PipelineDriver*> driver_override{nullptr};

} // namespace

void SetGraphicsPipelineDriver(const PipelineDriver* driver) {
    driver_override.store(driver);
}

u32 RefusalLinesPrinted() {
    return std::min(refusals.load(), MaxRefusalLines);
}

vk::ShaderModule TryCompileSPV(std::span<const u32> code, vk::Device device) {
    vk::ShaderModuleCreateInfo info{};
    info.codeSize = code.size_bytes();
    info.pCode = code.data();
    vk::ShaderModule module{};
    if (code.empty() ||
        device.createShaderModule(&info, nullptr, &module) != vk::Result::eSuccess) {
        return {};
    }
    return module;
}

GeneratedModule::GeneratedModule(vk::Device device_, vk::ShaderModule module_,
                                 std::vector<u32> words_)
    : device{device_}, module{module_}, words{std::move(words_)} {
}

GeneratedModule::~GeneratedModule() {
    device.destroyShaderModule(module);
}

namespace {

// Live generated modules by the XXH3-64 of their words. Entries only watch:
// the pipelines own the modules.
struct GeneratedModuleTable {
    std::mutex mutex;
    std::unordered_multimap<u64, std::weak_ptr<const GeneratedModule>> by_hash;
    std::size_t sweep_at = 64;

    // Drops the entries whose module is gone, once the table has doubled.
    void SweepWhenGrown() {
        if (by_hash.size() < sweep_at) {
            return;
        }
        std::erase_if(by_hash, [](const auto& entry) { return entry.second.expired(); });
        sweep_at = std::max<std::size_t>(64, by_hash.size() * 2);
    }
};

GeneratedModuleTable& GeneratedModules() {
    static GeneratedModuleTable table;
    return table;
}

} // namespace

std::shared_ptr<const GeneratedModule>
AcquireGeneratedModule(vk::Device device, std::span<const u32> words, bool strict) {
    const u64 hash = XXH3_64bits(words.data(), words.size_bytes());
    GeneratedModuleTable& table = GeneratedModules();
    std::scoped_lock lock{table.mutex};
    auto [it, end] = table.by_hash.equal_range(hash);
    while (it != end) {
        std::shared_ptr<const GeneratedModule> live = it->second.lock();
        if (!live) {
            it = table.by_hash.erase(it);
            continue;
        }
        if (live->Device() == device && std::ranges::equal(live->Words(), words)) {
            return live;
        }
        ++it;
    }
    const vk::ShaderModule module =
        strict ? CompileSPV(words, device) : TryCompileSPV(words, device);
    if (!module) {
        return nullptr;
    }
    auto made = std::make_shared<const GeneratedModule>(
        device, module, std::vector<u32>(words.begin(), words.end()));
    table.SweepWhenGrown();
    table.by_hash.emplace(hash, made);
    return made;
}

template <typename Attribute, typename Binding>
void GraphicsPipeline::GetVertexInputs(
    VertexInputList<Attribute>& attributes, VertexInputList<Binding>& bindings,
    VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT>& divisors,
    VertexInputList<AmdGpu::Buffer>& guest_buffers, u32 step_rate_0, u32 step_rate_1) const {
    const Shader::Info* vs = stages[Slot(SwStage::Vertex)];
    if (fetch_shader.size == 0 || fetch_shader.attributes.empty() || vs == nullptr) {
        return;
    }
    constexpr bool dynamic = std::is_same_v<Binding, vk::VertexInputBindingDescription2EXT>;
    const std::size_t count = std::min(fetch_shader.attributes.size(), MaxVertexInputs);
    for (u32 i = 0; i < count; ++i) {
        const auto& attribute = fetch_shader.attributes[i];
        const AmdGpu::Buffer sharp = attribute.GetSharp(*vs);
        u32 words[4];
        std::memcpy(words, &sharp, sizeof(words));
        u32 df = (words[3] >> 15) & 0xF;
        df = df == 7 ? 6 : df == 8 ? 9 : df;
        const u32 nf = u32(AmdGpu::RemapNumberFormat(AmdGpu::NumberFormat((words[3] >> 12) & 7),
                                                     AmdGpu::DataFormat(df)));
        const vk::Format format = SurfaceFormat(df, nf);
        // The index register names the instance-data kind: v0 the vertex
        // index, v1 and v2 the two step-rate instance indices.
        const u32 kind = attribute.index_vgpr;
        const u32 divisor = kind == 1 ? step_rate_0 : kind == 2 ? step_rate_1 : 1;
        const vk::VertexInputRate rate =
            kind != 0 ? vk::VertexInputRate::eInstance : vk::VertexInputRate::eVertex;
        Attribute a{};
        a.location = i;
        a.binding = i;
        a.format = format;
        a.offset = 0;
        attributes.push_back(a);
        Binding b{};
        b.binding = i;
        b.stride = (words[1] >> 16) & 0x3FFF;
        b.inputRate = rate;
        if constexpr (dynamic) {
            b.divisor = divisor;
        } else if (kind != 0) {
            divisors.push_back({i, divisor});
        }
        bindings.push_back(b);
        guest_buffers.push_back(sharp);
    }
}

template void
GraphicsPipeline::GetVertexInputs(VertexInputList<vk::VertexInputAttributeDescription>&,
                                  VertexInputList<vk::VertexInputBindingDescription>&,
                                  VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT>&,
                                  VertexInputList<AmdGpu::Buffer>&, u32, u32) const;
template void
GraphicsPipeline::GetVertexInputs(VertexInputList<vk::VertexInputAttributeDescription2EXT>&,
                                  VertexInputList<vk::VertexInputBindingDescription2EXT>&,
                                  VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT>&,
                                  VertexInputList<AmdGpu::Buffer>&, u32, u32) const;

void GraphicsPipeline::BuildDescSetLayout(bool) {
    LayoutBindings bindings;
    u32 binding = 0;
    for (const Shader::Info* info : stages) {
        if (info != nullptr) {
            AppendStageBindings(*info, LogicalStageBits[Slot(info->sw_stage)], binding, bindings);
        }
    }
    uses_push_descriptors = binding < instance.GetMaxPushDescriptors();
    vk::DescriptorSetLayoutCreateInfo info{};
    info.bindingCount = u32(bindings.size());
    info.pBindings = bindings.data();
    if (uses_push_descriptors) {
        info.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR;
    }
    const vk::Device device = instance.GetDevice();
    vk::DescriptorSetLayout layout{};
    const vk::Result result = device.createDescriptorSetLayout(&info, nullptr, &layout);
    ASSERT_MSG(result == vk::Result::eSuccess,
               "Failed to create graphics descriptor set layout: {}", vk::to_string(result));
    desc_set_layout = vk::UniqueDescriptorSetLayout{layout, device};
}

namespace {

u32 PushSizeFor(std::span<const Shader::Info*, 6> stages,
                std::span<const Shader::RuntimeInfo, 6> runtime_infos) {
    const Shader::RuntimeInfo& vs = runtime_infos[Slot(SwStage::Vertex)];
    const bool motion = stages[Slot(SwStage::Vertex)] != nullptr &&
                        vs.hw_stage == Shader::HwStage::vs && vs.hw.vs_info.object_motion != 0;
    return motion ? 96 : 80;
}

} // namespace

GraphicsPipeline::GraphicsPipeline(const Instance& instance_, Scheduler& scheduler_,
                                   DescriptorHeap& desc_heap_, const Shader::Profile& profile_,
                                   const GraphicsPipelineKey& key_,
                                   vk::PipelineCache pipeline_cache,
                                   std::span<const Shader::Info*, 6> infos,
                                   std::span<const Shader::RuntimeInfo, 6> runtime_infos,
                                   const Shader::Gcn::FetchShaderData* fetch_shader_,
                                   std::span<const vk::ShaderModule> modules,
                                   SerializationSupport& sdata, bool restoring)
    : Pipeline{instance_, scheduler_, desc_heap_,
               profile_,  false,      PushSizeFor(infos, runtime_infos)},
      key{key_} {
    if (fetch_shader_ != nullptr) {
        fetch_shader = *fetch_shader_;
    }
    const s64 start = Host::MonotonicNs();
    const auto account = [start] { g_port_pipeline_total_ns += u64(Host::MonotonicNs() - start); };
    std::copy(infos.begin(), infos.end(), stages.begin());
    BuildDescSetLayout(restoring);
    const vk::Device device = instance.GetDevice();
    // The stage names go only into object names and warnings: formed when
    // one of them needs them.
    std::optional<std::string> debug_text;
    const auto debug = [&]() -> const std::string& {
        if (!debug_text) {
            debug_text = GetDebugString();
        }
        return *debug_text;
    };
    const auto name = [&](auto handle, std::string_view what, std::string_view after = {}) {
        if (ObjectNamesOn()) {
            std::string text{what};
            text += ' ';
            text += debug();
            text += after;
            SetObjectName(device, handle, text);
        }
    };

    const vk::PushConstantRange range{vk::ShaderStageFlags{0x1F}, 0, push_data_size};
    const vk::DescriptorSetLayout set_layout = *desc_set_layout;
    vk::PipelineLayoutCreateInfo layout_info{};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &range;
    vk::PipelineLayout layout{};
    const vk::Result layout_result = device.createPipelineLayout(&layout_info, nullptr, &layout);
    ASSERT_MSG(layout_result == vk::Result::eSuccess,
               "Failed to create graphics pipeline layout: {}", vk::to_string(layout_result));
    pipeline_layout = vk::UniquePipelineLayout{layout, device};
    name(*pipeline_layout, "Graphics PipelineLayout");

    if (fetch_shader.attributes.size() > MaxVertexInputs) {
        LOG_WARNING(LogClass, "Graphics pipeline {} refused: {} vertex attributes, at most {}",
                    debug(), fetch_shader.attributes.size(), MaxVertexInputs);
        account();
        return;
    }

    const GraphicsKeyDevice key_device = GraphicsKeyDeviceFor(instance, profile);
    const bool dynamic_vertex_input = key_device.vertex_input_dynamic_state;
    const Capabilities& caps = instance.Caps();
    const Shader::RuntimeInfo& vs_runtime = runtime_infos[Slot(SwStage::Vertex)];
    const Shader::RuntimeInfo& fs_runtime = runtime_infos[Slot(SwStage::Fragment)];

    // Vertex input.
    if (!restoring && !dynamic_vertex_input) {
        sdata.attributes.clear();
        sdata.bindings.clear();
        sdata.divisors.clear();
        VertexInputList<AmdGpu::Buffer> guest_buffers;
        GetVertexInputs(sdata.attributes, sdata.bindings, sdata.divisors, guest_buffers,
                        vs_runtime.sw.vs_info.step_rate_0, vs_runtime.sw.vs_info.step_rate_1);
    }
    vk::PipelineVertexInputDivisorStateCreateInfoEXT divisor_state{};
    divisor_state.vertexBindingDivisorCount = u32(sdata.divisors.size());
    divisor_state.pVertexBindingDivisors = sdata.divisors.data();
    vk::PipelineVertexInputStateCreateInfo vertex_input{};
    vertex_input.vertexBindingDescriptionCount = u32(sdata.bindings.size());
    vertex_input.pVertexBindingDescriptions = sdata.bindings.data();
    vertex_input.vertexAttributeDescriptionCount = u32(sdata.attributes.size());
    vertex_input.pVertexAttributeDescriptions = sdata.attributes.data();
    if (!sdata.divisors.empty()) {
        vertex_input.pNext = &divisor_state;
    }

    // Input assembly and tessellation.
    const u32 primitive = key.Primitive();
    const bool rect_or_quad = primitive == RectList || primitive == QuadList;
    vk::PipelineInputAssemblyStateCreateInfo input_assembly{};
    input_assembly.topology = LiverpoolToVK::PrimitiveType(AmdGpu::PrimitiveType(primitive));
    vk::PipelineTessellationStateCreateInfo tessellation{};
    tessellation.patchControlPoints = primitive == RectList   ? 3
                                      : primitive == QuadList ? 4
                                                              : key.patch_points;

    // Rasterization.
    vk::PipelineRasterizationDepthClipStateCreateInfoEXT depth_clip{};
    depth_clip.depthClipEnable = key.DepthClip();
    vk::PipelineRasterizationProvokingVertexStateCreateInfoEXT provoking{};
    provoking.provokingVertexMode = key.LastVertexProvokes()
                                        ? vk::ProvokingVertexModeEXT::eLastVertex
                                        : vk::ProvokingVertexModeEXT::eFirstVertex;
    vk::PipelineRasterizationStateCreateInfo raster{};
    raster.polygonMode = LiverpoolToVK::PolygonMode(AmdGpu::PolygonMode(key.FillMode()));
    raster.cullMode = vk::CullModeFlagBits::eNone;
    raster.frontFace = vk::FrontFace::eCounterClockwise;
    raster.lineWidth = 1.0f;
    raster.depthClampEnable = key.DepthClamp() && (!key.DepthClip() || caps.depth_clip_enable);
    const void* raster_chain = nullptr;
    if (caps.depth_clip_enable) {
        depth_clip.pNext = raster_chain;
        raster_chain = &depth_clip;
    }
    if (caps.provoking_vertex) {
        provoking.pNext = raster_chain;
        raster_chain = &provoking;
    }
    raster.pNext = raster_chain;

    // Multisample.
    const vk::PhysicalDeviceLimits& limits = instance.GetLimits();
    const vk::SampleCountFlags color_counts = limits.framebufferColorSampleCounts;
    const vk::SampleCountFlags depth_counts =
        limits.framebufferDepthSampleCounts & limits.framebufferStencilSampleCounts;
    if (!restoring) {
        sdata.multisample = vk::PipelineMultisampleStateCreateInfo{};
        sdata.multisample.rasterizationSamples =
            Samples(key.max_samples, color_counts & depth_counts);
        const bool shading_off = (LightingTest::Current() & LightingTest::Shading) != 0;
        const u32 addr = fs_runtime.hw.fs_info.ps_input_addr;
        sdata.multisample.sampleShadingEnable =
            !shading_off && stages[Slot(SwStage::Fragment)] != nullptr && (addr & 0x11) != 0;
    }
    sdata.multisample.pNext = nullptr;
    sdata.multisample.pSampleMask = nullptr;

    // Viewport.
    vk::PipelineViewportDepthClipControlCreateInfoEXT clip_control{};
    clip_control.negativeOneToOne = !key.ZeroToOneDepth();
    vk::PipelineViewportStateCreateInfo viewport{};
    if (caps.depth_clip_control) {
        viewport.pNext = &clip_control;
    }

    // Dynamic states.
    boost::container::static_vector<vk::DynamicState, 24> dynamic_states{
        vk::DynamicState::eViewportWithCount,  vk::DynamicState::eScissorWithCount,
        vk::DynamicState::eBlendConstants,     vk::DynamicState::eDepthTestEnable,
        vk::DynamicState::eDepthWriteEnable,   vk::DynamicState::eDepthCompareOp,
        vk::DynamicState::eDepthBiasEnable,    vk::DynamicState::eDepthBias,
        vk::DynamicState::eStencilTestEnable,  vk::DynamicState::eStencilReference,
        vk::DynamicState::eStencilCompareMask, vk::DynamicState::eStencilWriteMask,
        vk::DynamicState::eStencilOp,          vk::DynamicState::eCullMode,
        vk::DynamicState::eFrontFace,          vk::DynamicState::eRasterizerDiscardEnable,
        vk::DynamicState::eLineWidth,          vk::DynamicState::ePrimitiveRestartEnable};
    if (instance.GetFeatures().depthBounds) {
        dynamic_states.push_back(vk::DynamicState::eDepthBoundsTestEnable);
        dynamic_states.push_back(vk::DynamicState::eDepthBounds);
    }
    const bool dynamic_write_mask =
        caps.dynamic_state_3 &&
        instance.GetDynamicState3Features().extendedDynamicState3ColorWriteMask;
    if (dynamic_write_mask) {
        dynamic_states.push_back(vk::DynamicState::eColorWriteMaskEXT);
    }
    if (dynamic_vertex_input) {
        dynamic_states.push_back(vk::DynamicState::eVertexInputEXT);
    } else if (!sdata.bindings.empty()) {
        dynamic_states.push_back(vk::DynamicState::eVertexInputBindingStride);
    }
    vk::PipelineDynamicStateCreateInfo dynamic{};
    dynamic.dynamicStateCount = u32(dynamic_states.size());
    dynamic.pDynamicStates = dynamic_states.data();

    // Stages; generated modules are shared with the other pipelines built
    // from the same words and held as long as this pipeline exists.
    bool stage_refused = false;
    const auto compile = [&](std::span<const u32> words, bool strict) {
        auto shared = AcquireGeneratedModule(device, words, strict);
        stage_refused |= !shared;
        if (!shared) {
            return vk::ShaderModule{};
        }
        generated_modules.push_back(std::move(shared));
        return generated_modules.back()->Handle();
    };
    vk::PipelineShaderStageRequiredSubgroupSizeCreateInfo subgroup{64};
    const bool want_subgroup = instance.GetVk13Features().subgroupSizeControl &&
                               instance.GetVk13Properties().maxSubgroupSize >= 64 &&
                               instance.GetVk13Properties().minSubgroupSize <= 64;
    boost::container::static_vector<vk::PipelineShaderStageCreateInfo, 6> stage_list;
    const auto add_stage = [&](vk::ShaderStageFlagBits stage, vk::ShaderModule module) {
        vk::PipelineShaderStageCreateInfo s{};
        s.stage = stage;
        s.module = module;
        s.pName = "main";
        if (want_subgroup && (instance.GetVk13Properties().requiredSubgroupSizeStages & stage)) {
            s.pNext = &subgroup;
        }
        stage_list.push_back(s);
    };
    const Shader::Info* vs_info = stages[Slot(SwStage::Vertex)];
    const Shader::Info* fs_info = stages[Slot(SwStage::Fragment)];
    if (vs_info != nullptr && fs_info != nullptr && WyFaceDepth::Enabled() &&
        FaceDepthPair(vs_info->pgm_hash, fs_info->pgm_hash) && key.ZFormat() == 3 &&
        key.color_target_count == 2 && key.max_samples == 2 && key.depth_sample_count == 2) {
        face_depth_module =
            WyFaceDepth::Create(modules[Slot(SwStage::Vertex)], device, fs_info->pgm_hash);
    }
    if (vs_info != nullptr) {
        add_stage(vk::ShaderStageFlagBits::eVertex, modules[Slot(SwStage::Vertex)]);
    }
    if (stages[Slot(SwStage::Geometry)] != nullptr) {
        add_stage(vk::ShaderStageFlagBits::eGeometry, modules[Slot(SwStage::Geometry)]);
    } else if (fs_info != nullptr) {
        if (!restoring) {
            sdata.per_vertex_gs_words.clear();
            if (Shader::Backend::SPIRV::NeedsPerVertexAuxGS(profile, *fs_info, fs_runtime)) {
                sdata.per_vertex_gs_words =
                    Shader::Backend::SPIRV::EmitPerVertexAuxGS(profile, *fs_info, fs_runtime);
            }
        }
        if (!sdata.per_vertex_gs_words.empty()) {
            add_stage(vk::ShaderStageFlagBits::eGeometry,
                      compile(sdata.per_vertex_gs_words, !restoring));
        }
    }
    using Shader::Backend::SPIRV::AuxShaderType;
    if (stages[Slot(SwStage::TessellationControl)] != nullptr) {
        add_stage(vk::ShaderStageFlagBits::eTessellationControl,
                  modules[Slot(SwStage::TessellationControl)]);
    } else if (rect_or_quad) {
        if (!restoring) {
            sdata.aux_tcs_words = Shader::Backend::SPIRV::EmitAuxilaryTessShader(
                primitive == QuadList ? AuxShaderType::QuadListTCS : AuxShaderType::RectListTCS,
                fs_runtime.hw.fs_info);
        }
        add_stage(vk::ShaderStageFlagBits::eTessellationControl,
                  compile(sdata.aux_tcs_words, !restoring));
    }
    if (stages[Slot(SwStage::TessellationEval)] != nullptr) {
        add_stage(vk::ShaderStageFlagBits::eTessellationEvaluation,
                  modules[Slot(SwStage::TessellationEval)]);
    } else if (rect_or_quad) {
        if (!restoring) {
            sdata.aux_tes_words = Shader::Backend::SPIRV::EmitAuxilaryTessShader(
                AuxShaderType::PassthroughTES, fs_runtime.hw.fs_info);
        }
        add_stage(vk::ShaderStageFlagBits::eTessellationEvaluation,
                  compile(sdata.aux_tes_words, !restoring));
    }
    if (fs_info != nullptr) {
        add_stage(vk::ShaderStageFlagBits::eFragment, modules[Slot(SwStage::Fragment)]);
    } else if ((fs_runtime.hw.fs_info.flags >> 18) & 1) {
        sdata.discard_fs_words =
            Shader::Backend::SPIRV::EmitDiscardFragmentShader(vs_runtime.hw.vs_info.outputs);
        add_stage(vk::ShaderStageFlagBits::eFragment, compile(sdata.discard_fs_words, true));
    }
    const auto release_modules = [&] { generated_modules.clear(); };
    if (stage_refused) {
        LOG_WARNING(LogClass, "GPU graphics pipeline creation failed: {}",
                    "stored stage refused by the driver");
        release_modules();
        account();
        return;
    }

    // Attachment formats.
    const vk::Format depth_format = instance.GetSupportedFormat(
        LiverpoolToVK::DepthFormat(AmdGpu::DepthBuffer::ZFormat(key.ZFormat()),
                                   AmdGpu::DepthBuffer::StencilFormat(key.StencilFormat())),
        vk::FormatFeatureFlagBits2::eDepthStencilAttachment);
    std::array<vk::Format, 8> color_formats{};
    std::array<TargetFormat, 8> target_formats{};
    const u32 targets = std::min(key.color_target_count, 8u);
    for (u32 i = 0; i < targets; ++i) {
        const auto& target = key.color_targets[i];
        const vk::Format format =
            instance.GetSupportedFormat(SurfaceFormat(target.DataFormat(), target.NumberFormat()),
                                        vk::FormatFeatureFlagBits2::eColorAttachment);
        if (!instance.IsFormatSupported(format, vk::FormatFeatureFlagBits2::eColorAttachment)) {
            LOG_WARNING(LogClass, "color buffer format {} does not support COLOR_ATTACHMENT_BIT",
                        vk::to_string(format));
        }
        color_formats[i] = format;
        target_formats[i] = {
            format != vk::Format::eUndefined,
            instance.IsFormatSupported(format, vk::FormatFeatureFlagBits2::eColorAttachmentBlend)};
    }
    vk::PipelineRenderingCreateInfo rendering{};
    rendering.colorAttachmentCount = targets;
    rendering.pColorAttachmentFormats = color_formats.data();
    rendering.depthAttachmentFormat = key.ZFormat() != 0 ? depth_format : vk::Format::eUndefined;
    rendering.stencilAttachmentFormat = key.StencilFormat() ? depth_format : vk::Format::eUndefined;
    std::array<vk::SampleCountFlagBits, 8> color_samples{};
    vk::AttachmentSampleCountInfoAMD sample_info{};
    if (caps.amd_mixed_attachment_samples || caps.nv_framebuffer_mixed_samples) {
        for (u32 i = 0; i < targets; ++i) {
            color_samples[i] = key.target_sample_counts[i] == 0
                                   ? vk::SampleCountFlagBits::e1
                                   : Samples(key.target_sample_counts[i], color_counts);
        }
        sample_info.colorAttachmentCount = targets;
        sample_info.pColorAttachmentSamples = color_samples.data();
        sample_info.depthStencilAttachmentSamples = Samples(key.depth_sample_count, depth_counts);
        rendering.pNext = &sample_info;
    }

    // Colour blending and depth-stencil.
    const Attachments blend = BuildBlend(key, dynamic_write_mask, target_formats);
    vk::PipelineColorBlendStateCreateInfo color_blend{};
    // Only the sixteen two-operand ROP3 codes (multiples of 0x11) have a
    // Vulkan form; any other guest value draws as copy instead of stopping.
    const bool known_rop = key.rop3 <= 0xFF && key.rop3 % 0x11 == 0;
    if (!known_rop) {
        LOG_WARNING(LogClass, "ROP3 code {:#x} has no Vulkan logic operation; drawn as copy",
                    key.rop3);
    }
    color_blend.logicOpEnable = instance.GetFeatures().logicOp && known_rop && key.rop3 != 0xCC;
    color_blend.logicOp = color_blend.logicOpEnable
                              ? LiverpoolToVK::LogicOp(AmdGpu::ColorControl::LogicOp(key.rop3))
                              : vk::LogicOp::eCopy;
    color_blend.attachmentCount = targets;
    color_blend.pAttachments = blend.main.data();
    color_blend.blendConstants = std::array{1.0f, 1.0f, 1.0f, 1.0f};
    const vk::PipelineDepthStencilStateCreateInfo depth_stencil{};

    vk::GraphicsPipelineCreateInfo info{};
    info.pNext = &rendering;
    info.stageCount = u32(stage_list.size());
    info.pStages = stage_list.data();
    info.pVertexInputState = dynamic_vertex_input ? nullptr : &vertex_input;
    info.pInputAssemblyState = &input_assembly;
    info.pTessellationState = &tessellation;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &sdata.multisample;
    // Always given: leaving it out is only valid when every depth and stencil
    // state (depth bounds included) is dynamic, which not every device offers.
    info.pDepthStencilState = &depth_stencil;
    info.pColorBlendState = &color_blend;
    info.pDynamicState = &dynamic;
    info.layout = *pipeline_layout;

    const std::filesystem::path folder = PipelineBinaryFolder(instance);
    const PipelineDriver* const forced = driver_override.load();
    const PipelineDriver driver = forced != nullptr ? *forced : PipelineDriver::ForDevice(device);
    const std::span<const u8, GraphicsKeyBytes> key_bytes{
        reinterpret_cast<const u8*>(std::as_bytes(std::span{&key, 1}).data()), GraphicsKeyBytes};
    const auto create = [&](const vk::GraphicsPipelineCreateInfo& create_info,
                            vk::PipelineCache cache) {
        return CreateCachedGraphicsPipeline(driver, device, cache, create_info, key_bytes,
                                            instance.GetPipelineBinaryKey(), folder);
    };
    CachedPipeline created = create(info, pipeline_cache);
    if (created.result == vk::Result::eErrorPipelineCompileRequiredEXT && g_pipeline_restore_only) {
        release_modules();
        return;
    }
    const vk::Result first_result = created.result;
    if (first_result != vk::Result::eSuccess) {
        CachedPipeline second = create(info, vk::PipelineCache{});
        const bool recovered = second.result == vk::Result::eSuccess && second.pipeline;
        if (refusals.fetch_add(1) < MaxRefusalLines) {
            std::printf("GPU: driver refused graphics pipeline %#llx (%s); %s\n",
                        static_cast<unsigned long long>(key.Hash()),
                        vk::to_string(first_result).c_str(),
                        recovered ? "created without pipeline cache"
                                  : "refused again: draws requiring it will be skipped");
            std::fflush(stdout);
        }
        if (recovered) {
            created = std::move(second);
        }
    }
    if (created.result != vk::Result::eSuccess || !created.pipeline) {
        LOG_WARNING(LogClass, "GPU graphics pipeline creation failed: {}",
                    vk::to_string(first_result));
        release_modules();
        account();
        return;
    }
    pipeline = vk::UniquePipeline{created.pipeline.Release(), device};
    name(*pipeline, "Graphics Pipeline");
    RecordWaveSizes();
    g_pipeline_restore_only = false;

    if (blend.needs_squaring) {
        vk::PipelineColorBlendStateCreateInfo squaring_blend = color_blend;
        squaring_blend.logicOpEnable = false;
        squaring_blend.pAttachments = blend.squaring.data();
        vk::GraphicsPipelineCreateInfo squaring_info = info;
        squaring_info.pColorBlendState = &squaring_blend;
        CachedPipeline squaring = create(squaring_info, pipeline_cache);
        if (squaring.result != vk::Result::eSuccess) {
            squaring = create(squaring_info, vk::PipelineCache{});
        }
        if (squaring.result == vk::Result::eSuccess && squaring.pipeline) {
            squaring_pipeline = squaring.pipeline.Release();
            name(squaring_pipeline, "Graphics Pipeline", " squaring pass");
        }
    }
    if (face_depth_module) {
        auto variant_stages = stage_list;
        variant_stages[0].module = face_depth_module;
        vk::GraphicsPipelineCreateInfo variant_info = info;
        variant_info.pStages = variant_stages.data();
        CachedPipeline variant = create(variant_info, pipeline_cache);
        if (variant.result == vk::Result::eSuccess && variant.pipeline) {
            face_depth_pipeline = variant.pipeline.Release();
            name(face_depth_pipeline, "Facial depth draw variant");
        } else {
            LOG_WARNING(LogClass, "Facial depth variant failed; original pipeline retained: {}",
                        vk::to_string(variant.result));
        }
    }
    account();
    ++g_port_pipelines_built;
}

GraphicsPipeline::~GraphicsPipeline() {
    const vk::Device device = instance.GetDevice();
    if (face_depth_pipeline) {
        device.destroyPipeline(face_depth_pipeline);
    }
    if (face_depth_module) {
        device.destroyShaderModule(face_depth_module);
    }
    if (squaring_pipeline) {
        device.destroyPipeline(squaring_pipeline);
    }
}

} // namespace Vulkan
