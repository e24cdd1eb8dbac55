/*
 * Builds a Vulkan pipeline for dynamic rendering from a guest graphics key, its shader stages and
 * their modules. The constructor makes the layouts, then the fixed-function records, the stage
 * list and the attachment records, and finally one create info that points into all of them, so
 * those locals must stay in place until the last create call. Vertex input, multisampling and the
 * generated geometry and tessellation words pass through the serialization support, which a
 * restore reads back instead of recomputing. Generated modules are shared between pipelines
 * through a mutex-guarded table of weak references. A squaring pass and a face-depth variant may
 * be made from the same create info.
 */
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
// BuildInputAssembly and AppendTessellation both test for these two types and must agree: the
// first sets the patch size, the second supplies the tessellation stages that consume such
// patches.
constexpr u32 RectList = 0x11;
constexpr u32 QuadList = 0x13;

// The enum value indexes the stage infos, runtime infos, modules and LogicalStageBits alike, so
// all of them must keep the same order.
std::size_t Slot(SwStage stage) {
    return std::size_t(stage);
}

// Indexed by Slot, so the entries must follow the SwStage values. BuildDescSetLayout takes each
// stage's visibility from here; with two entries swapped, a stage's descriptors would be declared
// for the wrong shader stage.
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
// The functions not named here take their factors in Vulkan as they do in the guest, and both
// Adjust functions return at once for them.
enum GuestFunc : u32 { Add = 0, Min = 2, Max = 3 };

// One half of a blend equation, colour or alpha, still in guest codes. A squared channel asks for
// the extra squaring pass; an unsupported one only leads to a warning, and its codes go on to
// Vulkan as they are.
struct Channel {
    u32 src, func, dst;
    bool squared = false;
    bool unsupported = false;
};

// Callers come here only for unorm targets with a Zero factor, so one operand is 0 and neither is
// negative. MIN then gives 0, which is ADD with both factors Zero. MAX gives the other operand,
// which ADD with unchanged factors gives too: a source of 0.8 scaled by 0.5 against Zero is
// max(0.4, 0) = 0.4 + 0.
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
    // With both factors One the guest's result is the plain MIN or MAX, which Vulkan gives for
    // signed and float values as well.
    if (c.src == One && c.dst == One) {
        return;
    }
    // The rewrites below need values that are not negative. With -2 and 1, min(4, 1) is 1, but
    // min(-2, 1) squared is 4, so other number formats are marked unsupported.
    if (!unorm) {
        c.unsupported = true;
    } else if (c.src == SrcColor && c.dst == DstColor) {
        // For values from 0 to 1, min(s*s, d*d) equals min(s, d) squared: 0.5 and 0.8 give 0.25
        // either way. The main pass can therefore keep its unscaled MIN or MAX and leave the
        // squaring to a separate pipeline.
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
    // In the alpha equation a colour factor contributes its alpha component, so SrcColor and
    // SrcAlpha mean the same here, as do DstColor and DstAlpha below. AdjustColor cannot treat
    // them alike.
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

// Both arrays are indexed by colour target. The squaring states are filled for each described
// target, but a second pipeline is made from them only when needs_squaring is set.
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

// Decodes one guest blend word per target into the main attachment state and builds the matching
// squaring state beside it. The guest's MIN and MAX rules are applied before the codes are
// translated, because the Adjust functions compare guest codes.
Attachments BuildBlend(const GraphicsPipelineKey& key, bool dynamic_write_mask,
                       const std::array<TargetFormat, 8>& formats) {
    Attachments out;
    constexpr vk::ColorComponentFlags All{0xF};
    for (u32 i = 0; i < std::min(key.color_target_count, 8u); ++i) {
        const u32 b = key.blend_words[i];
        const u32 m = key.target_write_masks[i] & 0xF;
        const u32 n = key.color_targets[i].NumberFormat();
        // Only number formats 0 and 9 count as holding values from 0 to 1 for the MIN and MAX
        // rewrites.
        const bool unorm = n == 0 || n == 9;
        const bool enabled = ((b >> 30) & 1) && formats[i].blendable;
        // Bits 0-4 are the source factor, 5-7 the function and 8-12 the destination factor: 0x504
        // reads as source 4, ADD, destination 5. The alpha fields repeat this layout 16 bits
        // higher.
        Channel color{b & 0x1F, (b >> 5) & 7, (b >> 8) & 0x1F};
        // Without separate alpha (bit 29 clear) the alpha channel copies the raw colour codes.
        // This must happen before AdjustColor rewrites them, since the rules differ: MIN with
        // SrcAlpha and DstAlpha is unsupported for colour but squared for alpha.
        Channel alpha = ((b >> 29) & 1) ? Channel{(b >> 16) & 0x1F, (b >> 21) & 7, (b >> 24) & 0x1F}
                                        : Channel{color.src, color.func, color.dst};
        AdjustColor(color, unorm);
        AdjustAlpha(alpha, unorm);
        // Bits 0-2 of the write mask are the colour channels and bit 3 is alpha. A channel that is
        // not written cannot show a wrong result, so it gives no warning.
        if (enabled && ((color.unsupported && (m & 7)) || (alpha.unsupported && (m & 8)))) {
            LOG_WARNING(LogClass,
                        "Scaled MIN/MAX blend on attachment {} has no Vulkan equivalent (format "
                        "{}, color {}/{}/{}, alpha {}/{}/{})",
                        i, n, b & 0x1F, (b >> 5) & 7, (b >> 8) & 0x1F, alpha.src, alpha.func,
                        alpha.dst);
        }
        // When the write mask is a dynamic state Vulkan ignores the static one, so the key's mask
        // is left out and All is given. A target without a format keeps an empty mask in either
        // case.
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
        // The mask holds four bits per target, with alpha as the highest: for target 2 the bit
        // tested is 11. With source alpha read as one, its complement becomes zero.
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
        // Each half is squared only if it is written and blending is on, so one target can have
        // its colour squared while its alpha is kept.
        const bool square_color = color.squared && (m & 7) && enabled;
        const bool square_alpha = alpha.squared && (m & 8) && enabled;
        out.needs_squaring |= square_color || square_alpha;
        vk::PipelineColorBlendAttachmentState& q = out.squaring[i];
        // Blending is on here even where the main pass has it off: 0 * source + 1 * destination
        // leaves a target that needs no squaring as it is, while without blending this pass would
        // overwrite it.
        q.blendEnable = formats[i].blendable;
        q.srcColorBlendFactor = vk::BlendFactor::eZero;
        // The destination multiplied by itself is the square, so a stored 0.5 becomes 0.25. The
        // source factor is zero, so the values the shader puts out do not matter.
        q.dstColorBlendFactor = square_color ? vk::BlendFactor::eDstColor : vk::BlendFactor::eOne;
        q.colorBlendOp = vk::BlendOp::eAdd;
        q.srcAlphaBlendFactor = vk::BlendFactor::eZero;
        q.dstAlphaBlendFactor = square_alpha ? vk::BlendFactor::eDstAlpha : vk::BlendFactor::eOne;
        q.alphaBlendOp = vk::BlendOp::eAdd;
        q.colorWriteMask = mask;
    }
    return out;
}

// Matches a vertex and a fragment program hash as a pair. The first vertex hash goes with any of
// three fragment hashes; the second goes with two, and only while SecondaryEnabled() holds.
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
// Counts main pipelines whose first creation failed, also past the line limit and also when the
// retry succeeds.
std::atomic<u32> refusals{0};
// Null means the device's own driver functions. The pointed-to object is not owned;
// PipelineCreator copies it when it is constructed.
std::atomic<const PipelineDriver*> driver_override{nullptr};

} // namespace

// Affects pipelines constructed after the call. The object must stay alive as long as a
// constructor may still load the pointer; passing null brings back the device's driver.
void SetGraphicsPipelineDriver(const PipelineDriver* driver) {
    driver_override.store(driver);
}

u32 RefusalLinesPrinted() {
    // The counter runs on past the limit, so it is clamped: after 40 refusals the answer is 16.
    return std::min(refusals.load(), MaxRefusalLines);
}

// Gives a null module instead of stopping when the words are empty or the driver refuses them.
// Empty input never reaches the driver, because a zero code size is not valid there.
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

// Takes ownership of the module and keeps a copy of its words, which AcquireGeneratedModule
// compares against to rule out hash collisions.
GeneratedModule::GeneratedModule(vk::Device device_, vk::ShaderModule module_,
                                 std::vector<u32> words_)
    : device{device_}, module{module_}, words{std::move(words_)} {
}

// Runs when the last pipeline holding the module lets go of it, so the device must outlive those
// pipelines.
GeneratedModule::~GeneratedModule() {
    device.destroyShaderModule(module);
}

namespace {

// Live generated modules by the XXH3-64 of their words. Entries only watch:
// the pipelines own the modules.
struct GeneratedModuleTable {
    std::mutex mutex;
    // A multimap, because the same words on two devices, or different words with equal hashes,
    // need an entry each.
    std::unordered_multimap<u64, std::weak_ptr<const GeneratedModule>> by_hash;
    std::size_t sweep_at = 64;

    // Drops the entries whose module is gone, once the table has doubled.
    void SweepWhenGrown() {
        if (by_hash.size() < sweep_at) {
            return;
        }
        std::erase_if(by_hash, [](const auto& entry) { return entry.second.expired(); });
        // The next sweep waits for twice the number of live entries, which keeps the cost per
        // insertion low: 100 left gives 200, while 20 left stays at the minimum of 64.
        sweep_at = std::max<std::size_t>(64, by_hash.size() * 2);
    }
};

GeneratedModuleTable& GeneratedModules() {
    // Made on first use. Its destruction at exit makes no Vulkan calls, since the entries hold no
    // ownership.
    static GeneratedModuleTable table;
    return table;
}

} // namespace

// Returns the live module made from the same words on the same device, or creates one and records
// it. With strict set the module comes from CompileSPV, otherwise from TryCompileSPV, whose
// failure is passed on as null. The caller must keep the returned pointer: the table alone does
// not keep a module alive.
std::shared_ptr<const GeneratedModule>
AcquireGeneratedModule(vk::Device device, std::span<const u32> words, bool strict) {
    const u64 hash = XXH3_64bits(words.data(), words.size_bytes());
    GeneratedModuleTable& table = GeneratedModules();
    // Held across the compilation too, so two threads asking for the same words cannot both miss
    // and create the module twice.
    std::scoped_lock lock{table.mutex};
    auto [it, end] = table.by_hash.equal_range(hash);
    while (it != end) {
        // Taking a strong reference before the comparison keeps the module from being destroyed
        // between the match and the return.
        std::shared_ptr<const GeneratedModule> live = it->second.lock();
        if (!live) {
            // Erasing from an unordered multimap leaves other iterators valid, so the saved end of
            // the range still holds.
            it = table.by_hash.erase(it);
            continue;
        }
        // The hash only narrows the search; a match also needs the same device and equal words.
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

// Describes one vertex input per fetch-shader attribute, read from the buffer descriptors the
// vertex stage sees at the time of the call. The lists are appended to, not cleared. Attributes,
// bindings and guest buffers gain one entry each per attribute, so index i means the same input in
// all three; divisors may have fewer entries.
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
    // The constructor creates no pipeline for a fetch shader with more attributes than this, but
    // the object keeps that fetch shader, so the limit is applied here as well.
    const std::size_t count = std::min(fetch_shader.attributes.size(), MaxVertexInputs);
    for (u32 i = 0; i < count; ++i) {
        const auto& attribute = fetch_shader.attributes[i];
        const AmdGpu::Buffer sharp = attribute.GetSharp(*vs);
        u32 words[4];
        std::memcpy(words, &sharp, sizeof(words));
        // The data format is in bits 15-18 of the fourth descriptor word and the number format in
        // bits 12-14. Data formats 7 and 8 are replaced by 6 and 9 before the number format is
        // remapped, so both lookups see the replaced value.
        u32 df = (words[3] >> 15) & 0xF;
        df = df == 7 ? 6 : df == 8 ? 9 : df;
        const u32 nf = u32(AmdGpu::RemapNumberFormat(AmdGpu::NumberFormat((words[3] >> 12) & 7),
                                                     AmdGpu::DataFormat(df)));
        const vk::Format format = SurfaceFormat(df, nf);
        // The index register names the instance-data kind: v0 the vertex
        // index, v1 and v2 the two step-rate instance indices.
        const u32 kind = attribute.index_vgpr;
        // Kind 1 advances every step_rate_0 instances and kind 2 every step_rate_1. Other kinds
        // use 1, which is also the value given for per-vertex input.
        const u32 divisor = kind == 1 ? step_rate_0 : kind == 2 ? step_rate_1 : 1;
        const vk::VertexInputRate rate =
            kind != 0 ? vk::VertexInputRate::eInstance : vk::VertexInputRate::eVertex;
        Attribute a{};
        // Each attribute has a binding of its own with the same number, so its offset is zero and
        // attributes that share a guest buffer are still bound separately.
        a.location = i;
        a.binding = i;
        a.format = format;
        a.offset = 0;
        attributes.push_back(a);
        Binding b{};
        b.binding = i;
        // The stride is a 14-bit field in the upper half of the second word, so it is at most
        // 16383.
        b.stride = (words[1] >> 16) & 0x3FFF;
        b.inputRate = rate;
        // The dynamic binding structure carries its own divisor. The static one has no such field,
        // so instance-rate bindings get an entry in the separate list.
        if constexpr (dynamic) {
            b.divisor = divisor;
        } else if (kind != 0) {
            divisors.push_back({i, divisor});
        }
        bindings.push_back(b);
        guest_buffers.push_back(sharp);
    }
}

// The template's body is in this source file, so these two instantiations are what other files can
// link against: the static descriptions here and the dynamic ones below.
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

// Puts the bindings of all present stages into one set, numbered on from stage to stage in slot
// order. The stages must therefore be filled in before this is called.
void GraphicsPipeline::BuildDescSetLayout(bool) {
    LayoutBindings bindings;
    u32 binding = 0;
    for (const Shader::Info* info : stages) {
        if (info != nullptr) {
            AppendStageBindings(*info, LogicalStageBits[Slot(info->sw_stage)], binding, bindings);
        }
    }
    // Push descriptors are used only while the final binding count is below the device's limit; a
    // count equal to the limit already gets an ordinary set layout.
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

// The push-constant block carries the two motion addresses after its
// first 80 bytes when the vertex stage captures object motion.
u32 PushSizeFor(std::span<const Shader::Info*, 6> stages,
                std::span<const Shader::RuntimeInfo, 6> runtime_infos) {
    const Shader::RuntimeInfo& vs = runtime_infos[Slot(SwStage::Vertex)];
    // The vertex shader can run as another hardware stage, so vs_info is read only once hw_stage
    // says vs. The larger size is 80 bytes plus two 8-byte addresses, which makes 96.
    const bool motion = stages[Slot(SwStage::Vertex)] != nullptr &&
                        vs.hw_stage == Shader::HwStage::vs && vs.hw.vs_info.object_motion != 0;
    return motion ? 96 : 80;
}

// The time a constructor spends goes to the process-wide total on every exit
// but the restore-only stop.
class BuildClock {
public:
    // Called by hand rather than from a destructor, because the restore-only stop must leave
    // without adding its time.
    void Account() const { g_port_pipeline_total_ns += u64(Host::MonotonicNs() - start); }

private:
    s64 start = Host::MonotonicNs();
};

// The stage names go only into object names and warnings: formed when one
// of them needs them.
class PipelineNamer {
public:
    PipelineNamer(vk::Device device_, const Pipeline& pipeline_)
        : device{device_}, pipeline{pipeline_} {}

    // Forms the string on the first call and keeps it. The pipeline's stages must be set by then,
    // which is why the constructor copies them before it makes the namer.
    const std::string& Debug() {
        if (!text) {
            text = pipeline.GetDebugString();
        }
        return *text;
    }

    template <typename Handle>
    void operator()(Handle handle, std::string_view what, std::string_view after = {}) {
        // Checked before the name is put together, so without debug utils naming an object costs
        // no string work.
        if (ObjectNamesOn()) {
            std::string name{what};
            name += ' ';
            name += Debug();
            name += after;
            SetObjectName(device, handle, name);
        }
    }

private:
    vk::Device device;
    const Pipeline& pipeline;
    std::optional<std::string> text;
};

// One set layout and one push-constant range for the five graphics
// stages.
vk::UniquePipelineLayout CreatePipelineLayout(vk::Device device, vk::DescriptorSetLayout set_layout,
                                              u32 push_data_size) {
    // 0x1F is the vertex, both tessellation, geometry and fragment bits, so every graphics stage
    // sees the whole block from offset 0.
    const vk::PushConstantRange range{vk::ShaderStageFlags{0x1F}, 0, push_data_size};
    vk::PipelineLayoutCreateInfo layout_info{};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &range;
    vk::PipelineLayout layout{};
    const vk::Result result = device.createPipelineLayout(&layout_info, nullptr, &layout);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create graphics pipeline layout: {}",
               vk::to_string(result));
    return vk::UniquePipelineLayout{layout, device};
}

// What the build steps read besides the key.
struct BuildInputs {
    // Keeps references, also into the caller's runtime-info array, so all arguments must outlive
    // the build.
    BuildInputs(const Instance& instance_, const Shader::Profile& profile_,
                std::span<const Shader::RuntimeInfo, 6> runtime_infos,
                GraphicsPipeline::SerializationSupport& sdata_, bool restoring_)
        : instance{instance_}, profile{profile_}, caps{instance_.Caps()},
          vs_runtime{runtime_infos[Slot(SwStage::Vertex)]},
          fs_runtime{runtime_infos[Slot(SwStage::Fragment)]}, sdata{sdata_}, restoring{restoring_},
          dynamic_vertex_input{
              GraphicsKeyDeviceFor(instance_, profile_).vertex_input_dynamic_state} {}

    const Instance& instance;
    const Shader::Profile& profile;
    const Capabilities& caps;
    const Shader::RuntimeInfo& vs_runtime;
    const Shader::RuntimeInfo& fs_runtime;
    // Filled from guest state, read back when restoring.
    GraphicsPipeline::SerializationSupport& sdata;
    bool restoring;
    bool dynamic_vertex_input;
};

// The fixed-function records. They point at each other and
// into the serialization support: built in place, never copied.
struct FixedFunctionStates {
    FixedFunctionStates() = default;
    FixedFunctionStates(const FixedFunctionStates&) = delete;
    FixedFunctionStates& operator=(const FixedFunctionStates&) = delete;

    vk::PipelineVertexInputDivisorStateCreateInfoEXT divisor_state{};
    vk::PipelineVertexInputStateCreateInfo vertex_input{};
    vk::PipelineInputAssemblyStateCreateInfo input_assembly{};
    vk::PipelineTessellationStateCreateInfo tessellation{};
    vk::PipelineRasterizationDepthClipStateCreateInfoEXT depth_clip{};
    vk::PipelineRasterizationProvokingVertexStateCreateInfoEXT provoking{};
    vk::PipelineRasterizationStateCreateInfo raster{};
    vk::PipelineViewportDepthClipControlCreateInfoEXT clip_control{};
    vk::PipelineViewportStateCreateInfo viewport{};
    boost::container::static_vector<vk::DynamicState, 24> dynamic_states;
    vk::PipelineDynamicStateCreateInfo dynamic{};
    // Set by BuildDynamicStates and handed to BuildColorBlend, which must therefore run later.
    bool dynamic_write_mask = false;
};

// The static vertex input, from guest state unless restoring; none
// is used when the device takes vertex input dynamically.
void BuildVertexInput(const GraphicsPipeline& pipeline, const BuildInputs& in,
                      FixedFunctionStates& out) {
    GraphicsPipeline::SerializationSupport& sdata = in.sdata;
    if (!in.restoring && !in.dynamic_vertex_input) {
        // GetVertexInputs appends, and the support object belongs to the caller, so whatever it
        // already holds is dropped first.
        sdata.attributes.clear();
        sdata.bindings.clear();
        sdata.divisors.clear();
        VertexInputList<AmdGpu::Buffer> guest_buffers;
        pipeline.GetVertexInputs(sdata.attributes, sdata.bindings, sdata.divisors, guest_buffers,
                                 in.vs_runtime.sw.vs_info.step_rate_0,
                                 in.vs_runtime.sw.vs_info.step_rate_1);
    }
    out.divisor_state.vertexBindingDivisorCount = u32(sdata.divisors.size());
    out.divisor_state.pVertexBindingDivisors = sdata.divisors.data();
    out.vertex_input.vertexBindingDescriptionCount = u32(sdata.bindings.size());
    out.vertex_input.pVertexBindingDescriptions = sdata.bindings.data();
    out.vertex_input.vertexAttributeDescriptionCount = u32(sdata.attributes.size());
    out.vertex_input.pVertexAttributeDescriptions = sdata.attributes.data();
    // Vulkan requires at least one divisor in this record, so it is chained only when there is
    // one.
    if (!sdata.divisors.empty()) {
        out.vertex_input.pNext = &out.divisor_state;
    }
}

// Rect and quad lists become patch lists of 3 and 4 points.
void BuildInputAssembly(const GraphicsPipelineKey& key, FixedFunctionStates& out) {
    // A quad list, for example, gets patches of 4 points whatever the key says; the key's patch
    // size counts only for the other primitive types.
    const u32 primitive = key.Primitive();
    out.input_assembly.topology = LiverpoolToVK::PrimitiveType(AmdGpu::PrimitiveType(primitive));
    out.tessellation.patchControlPoints = primitive == RectList   ? 3
                                          : primitive == QuadList ? 4
                                                                  : key.patch_points;
}

// Everything but the polygon mode and depth clamp is dynamic; each
// chained record only where the device has its extension.
void BuildRasterization(const GraphicsPipelineKey& key, const Capabilities& caps,
                        FixedFunctionStates& out) {
    out.depth_clip.depthClipEnable = key.DepthClip();
    out.provoking.provokingVertexMode = key.LastVertexProvokes()
                                            ? vk::ProvokingVertexModeEXT::eLastVertex
                                            : vk::ProvokingVertexModeEXT::eFirstVertex;
    vk::PipelineRasterizationStateCreateInfo& raster = out.raster;
    raster.polygonMode = LiverpoolToVK::PolygonMode(AmdGpu::PolygonMode(key.FillMode()));
    // Culling, front face and line width are dynamic states, so these values only fill the record
    // and are not used in drawing.
    raster.cullMode = vk::CullModeFlagBits::eNone;
    raster.frontFace = vk::FrontFace::eCounterClockwise;
    raster.lineWidth = 1.0f;
    // Without the depth-clip extension, Vulkan turns clipping off whenever clamping is on. If the
    // key wants both and the extension is missing, clamping is given up to keep the clipping.
    raster.depthClampEnable = key.DepthClamp() && (!key.DepthClip() || caps.depth_clip_enable);
    // Each supported record is put in front of the chain, so with both extensions the order is
    // provoking vertex, then depth clip, then null. A missing extension leaves no gap.
    const void* raster_chain = nullptr;
    if (caps.depth_clip_enable) {
        out.depth_clip.pNext = raster_chain;
        raster_chain = &out.depth_clip;
    }
    if (caps.provoking_vertex) {
        out.provoking.pNext = raster_chain;
        raster_chain = &out.provoking;
    }
    raster.pNext = raster_chain;
}

// The sample counts every colour, depth and stencil attachment supports.
vk::SampleCountFlags ColorSampleCounts(const Instance& instance) {
    return instance.GetLimits().framebufferColorSampleCounts;
}
vk::SampleCountFlags DepthSampleCounts(const Instance& instance) {
    const vk::PhysicalDeviceLimits& limits = instance.GetLimits();
    // Depth and stencil share one attachment format here, so a sample count must be supported for
    // both.
    return limits.framebufferDepthSampleCounts & limits.framebufferStencilSampleCounts;
}

// From guest state unless restoring; a restored pipeline keeps the
// stored record.
void BuildMultisample(const GraphicsPipelineKey& key, const BuildInputs& in, bool has_fragment) {
    vk::PipelineMultisampleStateCreateInfo& multisample = in.sdata.multisample;
    if (!in.restoring) {
        multisample = vk::PipelineMultisampleStateCreateInfo{};
        // One rasterization count serves colour and depth alike, so the key's count is resolved
        // against the counts both support.
        multisample.rasterizationSamples = Samples(
            key.max_samples, ColorSampleCounts(in.instance) & DepthSampleCounts(in.instance));
        const bool shading_off = (LightingTest::Current() & LightingTest::Shading) != 0;
        const u32 addr = in.fs_runtime.hw.fs_info.ps_input_addr;
        // Per-sample shading needs a fragment stage with bit 0 or bit 4 set in its input address
        // word, and the lighting test's Shading bit must be off.
        multisample.sampleShadingEnable = !shading_off && has_fragment && (addr & 0x11) != 0;
    }
    // Done on a restore as well: pointers in a stored record would belong to the process that
    // wrote it.
    multisample.pNext = nullptr;
    multisample.pSampleMask = nullptr;
}

// Viewports and scissors are dynamic with their count.
void BuildViewport(const GraphicsPipelineKey& key, const Capabilities& caps,
                   FixedFunctionStates& out) {
    // Depth from -1 to 1 is asked for when the key does not use the 0 to 1 range. The record is
    // chained only if the device has the extension for it.
    out.clip_control.negativeOneToOne = !key.ZeroToOneDepth();
    if (caps.depth_clip_control) {
        out.viewport.pNext = &out.clip_control;
    }
}

// The dynamic states, in the table's sequence.
void BuildDynamicStates(const BuildInputs& in, FixedFunctionStates& out) {
    out.dynamic_states = {
        vk::DynamicState::eViewportWithCount,  vk::DynamicState::eScissorWithCount,
        vk::DynamicState::eBlendConstants,     vk::DynamicState::eDepthTestEnable,
        vk::DynamicState::eDepthWriteEnable,   vk::DynamicState::eDepthCompareOp,
        vk::DynamicState::eDepthBiasEnable,    vk::DynamicState::eDepthBias,
        vk::DynamicState::eStencilTestEnable,  vk::DynamicState::eStencilReference,
        vk::DynamicState::eStencilCompareMask, vk::DynamicState::eStencilWriteMask,
        vk::DynamicState::eStencilOp,          vk::DynamicState::eCullMode,
        vk::DynamicState::eFrontFace,          vk::DynamicState::eRasterizerDiscardEnable,
        vk::DynamicState::eLineWidth,          vk::DynamicState::ePrimitiveRestartEnable};
    // Depth bounds states are listed only with the depthBounds feature. This is also why
    // AssembleCreateInfo always gives a depth-stencil record.
    if (in.instance.GetFeatures().depthBounds) {
        out.dynamic_states.push_back(vk::DynamicState::eDepthBoundsTestEnable);
        out.dynamic_states.push_back(vk::DynamicState::eDepthBounds);
    }
    out.dynamic_write_mask =
        in.caps.dynamic_state_3 &&
        in.instance.GetDynamicState3Features().extendedDynamicState3ColorWriteMask;
    if (out.dynamic_write_mask) {
        out.dynamic_states.push_back(vk::DynamicState::eColorWriteMaskEXT);
    }
    // Fully dynamic vertex input already includes the strides. Otherwise only the stride is
    // dynamic, and only if there are static bindings for it to apply to.
    if (in.dynamic_vertex_input) {
        out.dynamic_states.push_back(vk::DynamicState::eVertexInputEXT);
    } else if (!in.sdata.bindings.empty()) {
        out.dynamic_states.push_back(vk::DynamicState::eVertexInputBindingStride);
    }
    // Count and pointer are taken after the last push. The vector stores its elements inside the
    // object, so the pointer holds as long as the record is not moved.
    out.dynamic.dynamicStateCount = u32(out.dynamic_states.size());
    out.dynamic.pDynamicStates = out.dynamic_states.data();
}

// The fixed-function states in their sequence.
void BuildFixedFunction(const GraphicsPipeline& pipeline, const GraphicsPipelineKey& key,
                        const BuildInputs& in, FixedFunctionStates& out) {
    // Vertex input must come before the dynamic states, which look at the bindings it leaves in
    // the serialization support.
    BuildVertexInput(pipeline, in, out);
    BuildInputAssembly(key, out);
    BuildRasterization(key, in.caps, out);
    BuildMultisample(key, in, pipeline.Stage(Slot(SwStage::Fragment)) != nullptr);
    BuildViewport(key, in.caps, out);
    BuildDynamicStates(in, out);
}

// The face-depth variant's replacement vertex module for a face-rendering
// shader pair, or none; decided before the vertex stage is appended.
vk::ShaderModule FaceDepthModule(const GraphicsPipelineKey& key,
                                 std::span<const Shader::Info* const, 6> infos,
                                 std::span<const vk::ShaderModule> modules, vk::Device device) {
    const Shader::Info* vs_info = infos[Slot(SwStage::Vertex)];
    const Shader::Info* fs_info = infos[Slot(SwStage::Fragment)];
    // The hashes alone are not enough: the draw must also have depth format 3, exactly two colour
    // targets and two samples for both colour and depth. The constructor stores the module in the
    // pipeline, whose destructor destroys it.
    if (vs_info != nullptr && fs_info != nullptr && WyFaceDepth::Enabled() &&
        FaceDepthPair(vs_info->pgm_hash, fs_info->pgm_hash) && key.ZFormat() == 3 &&
        key.color_target_count == 2 && key.max_samples == 2 && key.depth_sample_count == 2) {
        return WyFaceDepth::Create(modules[Slot(SwStage::Vertex)], device, fs_info->pgm_hash);
    }
    return {};
}

using HeldModules = std::vector<std::shared_ptr<const GeneratedModule>>;

// The stage list with the generated stages the draw needs. Generated
// modules are shared with the other pipelines built from the same words and
// held as long as the pipeline exists. The list points at its own subgroup
// record: built in place, never copied.
class StageList {
public:
    // A required subgroup size of 64 is asked for only if the device supports subgroup size
    // control and 64 lies within its range; for example, 32 to 128 qualifies and 8 to 32 does not.
    StageList(const BuildInputs& in_, std::span<const Shader::Info* const, 6> infos_,
              std::span<const vk::ShaderModule> modules_, HeldModules& held_)
        : in{in_}, infos{infos_}, modules{modules_}, held{held_},
          want_subgroup{in_.instance.GetVk13Features().subgroupSizeControl &&
                        in_.instance.GetVk13Properties().maxSubgroupSize >= 64 &&
                        in_.instance.GetVk13Properties().minSubgroupSize <= 64} {}
    StageList(const StageList&) = delete;
    StageList& operator=(const StageList&) = delete;

    // Vertex, geometry, tessellation and fragment, in this sequence.
    void Build(u32 primitive) {
        // A vertex stage, when there is one, must be first in the list: CreateFaceDepthVariant
        // replaces the module of entry 0.
        AppendVertex();
        AppendGeometry();
        AppendTessellation(primitive);
        AppendFragment();
    }

    const auto& Stages() const { return list; }
    // A stored generated stage the driver refused.
    bool Refused() const { return refused; }

private:
    bool Has(SwStage stage) const { return infos[Slot(stage)] != nullptr; }
    vk::ShaderModule Module(SwStage stage) const { return modules[Slot(stage)]; }

    void Add(vk::ShaderStageFlagBits stage, vk::ShaderModule module) {
        vk::PipelineShaderStageCreateInfo s{};
        s.stage = stage;
        s.module = module;
        s.pName = "main";
        // A device may take a required size for some stages only, so the record is chained stage
        // by stage. The pointer leads into this object, so copied stage entries also need the
        // StageList to stay alive.
        if (want_subgroup && (in.instance.GetVk13Properties().requiredSubgroupSizeStages & stage)) {
            s.pNext = &subgroup;
        }
        list.push_back(s);
    }

    vk::ShaderModule Generated(std::span<const u32> words, bool strict) {
        auto shared = AcquireGeneratedModule(in.instance.GetDevice(), words, strict);
        // Once set, the flag stays set. The stage is still added with a null module, so the list
        // must not be used until Refused() has been checked.
        refused |= !shared;
        if (!shared) {
            return vk::ShaderModule{};
        }
        // The pipeline keeps the reference; without it the module would be destroyed on return, as
        // the shared table only watches it.
        held.push_back(std::move(shared));
        return held.back()->Handle();
    }

    void AppendVertex() {
        if (Has(SwStage::Vertex)) {
            Add(vk::ShaderStageFlagBits::eVertex, Module(SwStage::Vertex));
        }
    }

    // Where the vertex stage wrote the motion pair.
    u32 MotionFrom() const {
        // The generated geometry stage must read the motion pair from the location the vertex
        // stage really wrote, which can depend on its outputs. Without a vertex stage the fixed
        // default is used.
        const Shader::Info* vs = infos[Slot(SwStage::Vertex)];
        return vs != nullptr ? Shader::Backend::SPIRV::MotionOutputLocation(*vs, in.vs_runtime)
                             : Shader::Backend::SPIRV::MOTION_LOCATION;
    }

    // The guest's geometry stage, else a generated per-vertex one where the
    // fragment stage needs it.
    void AppendGeometry() {
        if (Has(SwStage::Geometry)) {
            Add(vk::ShaderStageFlagBits::eGeometry, Module(SwStage::Geometry));
            return;
        }
        // The generated stage is derived from the fragment stage's inputs, and the fragment info
        // is dereferenced below, so there is nothing to generate without one.
        if (!Has(SwStage::Fragment)) {
            return;
        }
        std::vector<u32>& words = in.sdata.per_vertex_gs_words;
        const Shader::Info& fs_info = *infos[Slot(SwStage::Fragment)];
        if (!in.restoring) {
            // Empty words are the record that no geometry stage is needed. They are stored like
            // that, and a restore makes the same choice from them without asking
            // NeedsPerVertexAuxGS again.
            words.clear();
            if (Shader::Backend::SPIRV::NeedsPerVertexAuxGS(in.profile, fs_info, in.fs_runtime)) {
                words = Shader::Backend::SPIRV::EmitPerVertexAuxGS(
                    in.profile, fs_info, in.fs_runtime, MotionFrom(),
                    Shader::Backend::SPIRV::HopParams(in.vs_runtime));
            }
        }
        if (!words.empty()) {
            Add(vk::ShaderStageFlagBits::eGeometry, Generated(words, !in.restoring));
        }
    }

    // The guest's tessellation stages, else generated ones for rect and quad
    // lists.
    void AppendTessellation(u32 primitive) {
        using Shader::Backend::SPIRV::AuxShaderType;
        // Both lists are drawn as patches, so they need tessellation stages even if the guest has
        // none. Control and evaluation are decided separately, each giving way to a guest stage.
        const bool rect_or_quad = primitive == RectList || primitive == QuadList;
        const auto& fs_info = in.fs_runtime.hw.fs_info;
        if (Has(SwStage::TessellationControl)) {
            Add(vk::ShaderStageFlagBits::eTessellationControl,
                Module(SwStage::TessellationControl));
        } else if (rect_or_quad) {
            // The control words differ between quads and rects. A restore uses the stored words
            // and does not compile them strictly, so a refusal ends in the Refused() flag.
            if (!in.restoring) {
                in.sdata.aux_tcs_words = Shader::Backend::SPIRV::EmitAuxilaryTessShader(
                    primitive == QuadList ? AuxShaderType::QuadListTCS : AuxShaderType::RectListTCS,
                    fs_info);
            }
            Add(vk::ShaderStageFlagBits::eTessellationControl,
                Generated(in.sdata.aux_tcs_words, !in.restoring));
        }
        if (Has(SwStage::TessellationEval)) {
            Add(vk::ShaderStageFlagBits::eTessellationEvaluation,
                Module(SwStage::TessellationEval));
        } else if (rect_or_quad) {
            if (!in.restoring) {
                in.sdata.aux_tes_words = Shader::Backend::SPIRV::EmitAuxilaryTessShader(
                    AuxShaderType::PassthroughTES, fs_info);
            }
            Add(vk::ShaderStageFlagBits::eTessellationEvaluation,
                Generated(in.sdata.aux_tes_words, !in.restoring));
        }
    }

    // The guest's fragment stage, else the generated discard stage when clip
    // planes are done in the fragment stage; that one is always made afresh.
    void AppendFragment() {
        if (Has(SwStage::Fragment)) {
            Add(vk::ShaderStageFlagBits::eFragment, Module(SwStage::Fragment));
        } else if ((in.fs_runtime.hw.fs_info.flags >> 18) & 1) {
            // These words come from the vertex stage's outputs alone and are emitted on a restore
            // too, so this module is compiled strictly in both cases.
            in.sdata.discard_fs_words =
                Shader::Backend::SPIRV::EmitDiscardFragmentShader(in.vs_runtime.hw.vs_info.outputs);
            Add(vk::ShaderStageFlagBits::eFragment, Generated(in.sdata.discard_fs_words, true));
        }
    }

    const BuildInputs& in;
    std::span<const Shader::Info* const, 6> infos;
    std::span<const vk::ShaderModule> modules;
    HeldModules& held;
    const bool want_subgroup;
    vk::PipelineShaderStageRequiredSubgroupSizeCreateInfo subgroup{64};
    boost::container::static_vector<vk::PipelineShaderStageCreateInfo, 6> list;
    bool refused = false;
};

// The attachment formats, colour blending and depth-stencil. The records point at each other: built in place, never
// copied.
struct AttachmentStates {
    AttachmentStates() = default;
    AttachmentStates(const AttachmentStates&) = delete;
    AttachmentStates& operator=(const AttachmentStates&) = delete;

    // Set by BuildAttachmentFormats before it calls BuildColorFormats, and at most 8, the size of
    // the arrays below. The blend state and the rendering record use the same count.
    u32 targets = 0;
    std::array<vk::Format, 8> color_formats{};
    std::array<TargetFormat, 8> target_formats{};
    vk::PipelineRenderingCreateInfo rendering{};
    std::array<vk::SampleCountFlagBits, 8> color_samples{};
    vk::AttachmentSampleCountInfoAMD sample_info{};
    Attachments blend;
    vk::PipelineColorBlendStateCreateInfo color_blend{};
    vk::PipelineDepthStencilStateCreateInfo depth_stencil{};
};

// The supported format of each target and what it allows.
void BuildColorFormats(const Instance& instance, const GraphicsPipelineKey& key,
                       AttachmentStates& out) {
    for (u32 i = 0; i < out.targets; ++i) {
        const auto& target = key.color_targets[i];
        const vk::Format format =
            instance.GetSupportedFormat(SurfaceFormat(target.DataFormat(), target.NumberFormat()),
                                        vk::FormatFeatureFlagBits2::eColorAttachment);
        if (!instance.IsFormatSupported(format, vk::FormatFeatureFlagBits2::eColorAttachment)) {
            LOG_WARNING(LogClass, "color buffer format {} does not support COLOR_ATTACHMENT_BIT",
                        vk::to_string(format));
        }
        out.color_formats[i] = format;
        // Recorded from the target's own format, before holes are filled below. A filled hole
        // therefore still counts as unattached, and BuildBlend gives it an empty write mask.
        out.target_formats[i] = {
            format != vk::Format::eUndefined,
            instance.IsFormatSupported(format, vk::FormatFeatureFlagBits2::eColorAttachmentBlend)};
    }
    // Without unused attachments the scheduler fills a hole below the last
    // target with the lowest target's view; the pipeline's format there must
    // be that view's (the hole's write mask is 0, so nothing is written).
    if (!instance.Caps().dynamic_rendering_unused_attachments) {
        const auto end = out.color_formats.begin() + out.targets;
        const auto used = std::find_if(out.color_formats.begin(), end,
                                       [](vk::Format f) { return f != vk::Format::eUndefined; });
        // With formats {undefined, A, undefined, B}, the lowest used one is A and the list becomes
        // {A, A, A, B}. If no target has a format, all of them stay undefined.
        for (u32 i = 0; i < out.targets && used != end; ++i) {
            if (out.color_formats[i] == vk::Format::eUndefined) {
                out.color_formats[i] = *used;
            }
        }
    }
}

// The attachment formats for dynamic rendering, with their sample
// counts where the device mixes them.
void BuildAttachmentFormats(const Instance& instance, const GraphicsPipelineKey& key,
                            AttachmentStates& out) {
    // One combined format is looked up for depth and stencil. Each aspect is declared below only
    // if its own guest format is nonzero, so a depth-only buffer leaves the stencil format
    // undefined.
    const vk::Format depth_format = instance.GetSupportedFormat(
        LiverpoolToVK::DepthFormat(AmdGpu::DepthBuffer::ZFormat(key.ZFormat()),
                                   AmdGpu::DepthBuffer::StencilFormat(key.StencilFormat())),
        vk::FormatFeatureFlagBits2::eDepthStencilAttachment);
    out.targets = std::min(key.color_target_count, 8u);
    BuildColorFormats(instance, key, out);
    vk::PipelineRenderingCreateInfo& rendering = out.rendering;
    rendering.colorAttachmentCount = out.targets;
    rendering.pColorAttachmentFormats = out.color_formats.data();
    rendering.depthAttachmentFormat = key.ZFormat() != 0 ? depth_format : vk::Format::eUndefined;
    rendering.stencilAttachmentFormat = key.StencilFormat() ? depth_format : vk::Format::eUndefined;
    const Capabilities& caps = instance.Caps();
    if (caps.amd_mixed_attachment_samples || caps.nv_framebuffer_mixed_samples) {
        for (u32 i = 0; i < out.targets; ++i) {
            // A count of 0 is given as one sample, since Vulkan needs a valid sample count bit in
            // every entry.
            out.color_samples[i] =
                key.target_sample_counts[i] == 0
                    ? vk::SampleCountFlagBits::e1
                    : Samples(key.target_sample_counts[i], ColorSampleCounts(instance));
        }
        out.sample_info.colorAttachmentCount = out.targets;
        out.sample_info.pColorAttachmentSamples = out.color_samples.data();
        out.sample_info.depthStencilAttachmentSamples =
            Samples(key.depth_sample_count, DepthSampleCounts(instance));
        rendering.pNext = &out.sample_info;
    }
}

// Colour blending; the depth-stencil state stays all zero.
void BuildColorBlend(const Instance& instance, const GraphicsPipelineKey& key,
                     bool dynamic_write_mask, AttachmentStates& out) {
    out.blend = BuildBlend(key, dynamic_write_mask, out.target_formats);
    // Only the sixteen two-operand ROP3 codes (multiples of 0x11) have a
    // Vulkan form; any other guest value draws as copy instead of stopping.
    const bool known_rop = key.rop3 <= 0xFF && key.rop3 % 0x11 == 0;
    if (!known_rop) {
        LOG_WARNING(LogClass, "ROP3 code {:#x} has no Vulkan logic operation; drawn as copy",
                    key.rop3);
    }
    vk::PipelineColorBlendStateCreateInfo& color_blend = out.color_blend;
    // Vulkan turns blending off on all attachments while logic operations are on. Copy (0xCC) is
    // therefore drawn with them disabled, which gives the same values and keeps blending working.
    color_blend.logicOpEnable = instance.GetFeatures().logicOp && known_rop && key.rop3 != 0xCC;
    color_blend.logicOp = color_blend.logicOpEnable
                              ? LiverpoolToVK::LogicOp(AmdGpu::ColorControl::LogicOp(key.rop3))
                              : vk::LogicOp::eCopy;
    color_blend.attachmentCount = out.targets;
    color_blend.pAttachments = out.blend.main.data();
    color_blend.blendConstants = std::array{1.0f, 1.0f, 1.0f, 1.0f};
}

// The create info over the records of the other steps.
vk::GraphicsPipelineCreateInfo AssembleCreateInfo(const BuildInputs& in,
                                                  const FixedFunctionStates& fixed,
                                                  const StageList& stage_list,
                                                  const AttachmentStates& attachments,
                                                  vk::PipelineLayout layout) {
    vk::GraphicsPipelineCreateInfo info{};
    // There is no render pass: the attachment formats come from this chained record. The returned
    // info only points at the other records, so fixed, stage_list, attachments and the
    // serialization support must outlive every use of it.
    info.pNext = &attachments.rendering;
    info.stageCount = u32(stage_list.Stages().size());
    info.pStages = stage_list.Stages().data();
    info.pVertexInputState = in.dynamic_vertex_input ? nullptr : &fixed.vertex_input;
    info.pInputAssemblyState = &fixed.input_assembly;
    info.pTessellationState = &fixed.tessellation;
    info.pViewportState = &fixed.viewport;
    info.pRasterizationState = &fixed.raster;
    info.pMultisampleState = &in.sdata.multisample;
    // Always given: leaving it out is only valid when every depth and stencil
    // state (depth bounds included) is dynamic, which not every device offers.
    info.pDepthStencilState = &attachments.depth_stencil;
    info.pColorBlendState = &attachments.color_blend;
    info.pDynamicState = &fixed.dynamic;
    info.layout = layout;
    return info;
}

// Creation through the pipeline-binary cache under this key, with
// the device's driver or the one a test put in its place.
class PipelineCreator {
public:
    // The cache is given the key's raw bytes as a view into the caller's key, not a copy, so the
    // key must outlive this object.
    PipelineCreator(const Instance& instance, const GraphicsPipelineKey& key)
        : device{instance.GetDevice()}, binary_key{instance.GetPipelineBinaryKey()},
          folder{PipelineBinaryFolder(instance)}, driver{DriverFor(device)},
          key_bytes{reinterpret_cast<const u8*>(std::as_bytes(std::span{&key, 1}).data()),
                    GraphicsKeyBytes} {}

    CachedPipeline operator()(const vk::GraphicsPipelineCreateInfo& info,
                              vk::PipelineCache cache) const {
        return CreateCachedGraphicsPipeline(driver, device, cache, info, key_bytes, binary_key,
                                            folder);
    }

private:
    static PipelineDriver DriverFor(vk::Device device) {
        const PipelineDriver* const forced = driver_override.load();
        return forced != nullptr ? *forced : PipelineDriver::ForDevice(device);
    }

    vk::Device device;
    const Compat::PipelineBinaryKey& binary_key;
    std::filesystem::path folder;
    PipelineDriver driver;
    std::span<const u8, GraphicsKeyBytes> key_bytes;
};

// A refused pipeline is tried once more without the driver cache;
// the first refusals in the process print a line either way.
CachedPipeline RetryRefused(const PipelineCreator& create,
                            const vk::GraphicsPipelineCreateInfo& info, CachedPipeline created,
                            const GraphicsPipelineKey& key) {
    const vk::Result first_result = created.result;
    if (first_result == vk::Result::eSuccess) {
        return created;
    }
    // A null cache handle keeps the driver cache out of the second attempt, so a bad entry there
    // cannot cause another failure.
    CachedPipeline second = create(info, vk::PipelineCache{});
    const bool recovered = second.result == vk::Result::eSuccess && second.pipeline;
    // The counter goes up on every refusal, but only the first MaxRefusalLines increments print,
    // even with several threads creating pipelines.
    if (refusals.fetch_add(1) < MaxRefusalLines) {
        std::printf("GPU: driver refused graphics pipeline %#llx (%s); %s\n",
                    static_cast<unsigned long long>(key.Hash()),
                    vk::to_string(first_result).c_str(),
                    recovered ? "created without pipeline cache"
                              : "refused again: draws requiring it will be skipped");
        std::fflush(stdout);
    }
    // If the second attempt fails too, the first outcome is returned and its error code is the one
    // kept.
    return recovered ? std::move(second) : std::move(created);
}

// The main pipeline, or none: after a refusal that the retry did not mend
// (with its warning), or when only a restore was allowed and the driver had
// to compile (nothing is counted then and the flag stays set).
struct MainPipeline {
    OwnedPipeline pipeline;
    bool restore_only_stop = false;
};

MainPipeline CreateMainPipeline(const PipelineCreator& create,
                                const vk::GraphicsPipelineCreateInfo& info, vk::PipelineCache cache,
                                const GraphicsPipelineKey& key) {
    CachedPipeline created = create(info, cache);
    // This check must come before RetryRefused. Needing a compile during a restore-only attempt is
    // an expected answer, and a retry would count and print it as a driver refusal.
    if (created.result == vk::Result::eErrorPipelineCompileRequiredEXT && g_pipeline_restore_only) {
        return {.restore_only_stop = true};
    }
    const vk::Result first_result = created.result;
    created = RetryRefused(create, info, std::move(created), key);
    // A success without a handle is treated as a failure as well, so a MainPipeline with a
    // pipeline in it can be used directly.
    if (created.result != vk::Result::eSuccess || !created.pipeline) {
        LOG_WARNING(LogClass, "GPU graphics pipeline creation failed: {}",
                    vk::to_string(first_result));
        return {};
    }
    return {.pipeline = std::move(created.pipeline)};
}

// The main create info with logic operations off and the squaring
// attachment states, retried once without the driver cache; failure is
// silent.
vk::Pipeline CreateSquaringPass(const PipelineCreator& create,
                                const vk::GraphicsPipelineCreateInfo& info,
                                const AttachmentStates& attachments, vk::PipelineCache cache) {
    // Copies are changed, so the main create info stays as it was for the face-depth variant.
    // Stages, layout and fixed-function records are shared with the main pipeline.
    vk::PipelineColorBlendStateCreateInfo squaring_blend = attachments.color_blend;
    squaring_blend.logicOpEnable = false;
    squaring_blend.pAttachments = attachments.blend.squaring.data();
    vk::GraphicsPipelineCreateInfo squaring_info = info;
    squaring_info.pColorBlendState = &squaring_blend;
    CachedPipeline squaring = create(squaring_info, cache);
    if (squaring.result != vk::Result::eSuccess) {
        squaring = create(squaring_info, vk::PipelineCache{});
    }
    if (squaring.result == vk::Result::eSuccess && squaring.pipeline) {
        // Ownership passes to the raw handle in GraphicsPipeline, whose destructor destroys it.
        return squaring.pipeline.Release();
    }
    return {};
}

// The main create info with the replacement vertex module, created
// once; the main pipeline stays when it fails.
vk::Pipeline CreateFaceDepthVariant(const PipelineCreator& create,
                                    const vk::GraphicsPipelineCreateInfo& info,
                                    const StageList& stage_list, vk::ShaderModule vertex_module,
                                    vk::PipelineCache cache) {
    // Works on a copy of the list, as the main info still points at the original. Entry 0 is the
    // vertex stage: the replacement module exists only when there is one, and Build appends it
    // first.
    auto variant_stages = stage_list.Stages();
    variant_stages[0].module = vertex_module;
    vk::GraphicsPipelineCreateInfo variant_info = info;
    variant_info.pStages = variant_stages.data();
    CachedPipeline variant = create(variant_info, cache);
    if (variant.result == vk::Result::eSuccess && variant.pipeline) {
        return variant.pipeline.Release();
    }
    LOG_WARNING(LogClass, "Facial depth variant failed; original pipeline retained: {}",
                vk::to_string(variant.result));
    return {};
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
    // The key, the fetch shader, the stages and both layouts.
    if (fetch_shader_ != nullptr) {
        fetch_shader = *fetch_shader_;
    }
    const BuildClock clock;
    // Must come before BuildDescSetLayout and the namer, which both read the member array and not
    // the parameter.
    std::copy(infos.begin(), infos.end(), stages.begin());
    BuildDescSetLayout(restoring);
    const vk::Device device = instance.GetDevice();
    PipelineNamer name{device, *this};
    pipeline_layout = CreatePipelineLayout(device, *desc_set_layout, push_data_size);
    name(*pipeline_layout, "Graphics PipelineLayout");
    // The constructor still finishes, leaving the layouts but a null pipeline handle. The same
    // holds for the other early returns below, so a caller has to check the handle before drawing.
    if (fetch_shader.attributes.size() > MaxVertexInputs) {
        LOG_WARNING(LogClass, "Graphics pipeline {} refused: {} vertex attributes, at most {}",
                    name.Debug(), fetch_shader.attributes.size(), MaxVertexInputs);
        clock.Account();
        return;
    }

    // The fixed-function states, the stage list and the attachments.
    const BuildInputs in{instance, profile, runtime_infos, sdata, restoring};
    // This record, the stage list and the attachments stay in scope to the end of the constructor,
    // because the companions reuse the create info that points into them.
    FixedFunctionStates fixed;
    BuildFixedFunction(*this, key, in, fixed);
    StageList stage_list{in, stages, modules, generated_modules};
    // Stored as a member at once, so the destructor destroys the module even if creation stops at
    // one of the early returns.
    face_depth_module = FaceDepthModule(key, stages, modules, device);
    stage_list.Build(key.Primitive());
    // Checked before the attachments are built: after a refusal the list contains a null module
    // and must not reach the driver.
    if (stage_list.Refused()) {
        LOG_WARNING(LogClass, "GPU graphics pipeline creation failed: {}",
                    "stored stage refused by the driver");
        generated_modules.clear();
        clock.Account();
        return;
    }
    AttachmentStates attachments;
    BuildAttachmentFormats(instance, key, attachments);
    BuildColorBlend(instance, key, fixed.dynamic_write_mask, attachments);

    // The create info and the main pipeline.
    const vk::GraphicsPipelineCreateInfo info =
        AssembleCreateInfo(in, fixed, stage_list, attachments, *pipeline_layout);
    const PipelineCreator create{instance, key};
    MainPipeline built = CreateMainPipeline(create, info, pipeline_cache, key);
    if (!built.pipeline) {
        // Gives up the shared modules, which are destroyed unless another pipeline holds them.
        // After a restore-only stop no time is counted, and the flag stays set.
        generated_modules.clear();
        if (!built.restore_only_stop) {
            clock.Account();
        }
        return;
    }
    pipeline = vk::UniquePipeline{built.pipeline.Release(), device};
    name(*pipeline, "Graphics Pipeline");
    RecordWaveSizes();
    // Cleared only after the main pipeline exists, and before the companions are created, so their
    // creation does not run in restore-only mode.
    g_pipeline_restore_only = false;

    // The companions and the statistics.
    if (attachments.blend.needs_squaring) {
        // A companion that cannot be made leaves its handle null, while the main pipeline stays
        // usable and still counts as built.
        squaring_pipeline = CreateSquaringPass(create, info, attachments, pipeline_cache);
        if (squaring_pipeline) {
            name(squaring_pipeline, "Graphics Pipeline", " squaring pass");
        }
    }
    if (face_depth_module) {
        face_depth_pipeline =
            CreateFaceDepthVariant(create, info, stage_list, face_depth_module, pipeline_cache);
        if (face_depth_pipeline) {
            name(face_depth_pipeline, "Facial depth draw variant");
        }
    }
    // On success the total includes the time spent on the companions.
    clock.Account();
    ++g_port_pipelines_built;
}

// Destroys only the raw handles. The main pipeline and both layouts are unique handles, and the
// generated modules go when their last shared reference is dropped.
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
