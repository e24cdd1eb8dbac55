// Creation of the logical device: required and optional extensions, the
// feature chain, the queue, the pipeline-binary key and the allocator.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "video_core/renderer_vulkan/device/vk_dlss_hooks.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace Vulkan {

namespace {

// Applied only where MergeDlssExtensions adds names; TryAdd does not look at it.
constexpr std::size_t MaxExtensions = 64;

// False for an unset variable and also for an empty one, whose first character is the terminator.
// Callers that test for '0' thus leave a feature on by default, and callers that test for '1'
// leave it off.
bool StartsWith(const char* name, char c) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] == c;
}

bool NoBarycentric() {
    // Read once per process, so BarycentricWanted and ReportBarycentrics cannot disagree if the
    // environment changes between them.
    static const bool value = StartsWith("TARVEX_NO_BARYCENTRIC", '1');
    return value;
}

// Appends structures to a pNext chain.
class Chain {
public:
    // tail points at the pNext field that the next structure's address goes into, at first the one
    // in the chain's head. Nothing is copied or owned, so linked structures must stay in place for
    // as long as the chain is read.
    explicit Chain(const void** head) : tail{head} {}
    template <typename T>
    void Add(T& s) {
        *tail = &s;
        // Moves on to the new structure's own pNext and clears it, so the chain is properly ended
        // after each Add and a stale pointer in the structure is dropped.
        tail = const_cast<const void**>(reinterpret_cast<void**>(&s.pNext));
        *tail = nullptr;
    }

private:
    const void** tail;
};

Compat::BoolFeatures Features(VkStructureType type) {
    return Compat::BoolFeatures{type};
}

} // namespace

// Gives the name of the first feature that is absent, or null when all three are there. A
// structure that was left out of the query still holds zeros and so comes back as
// robustBufferAccess2.
const char* MissingRobustness2Feature(const vk::PhysicalDeviceRobustness2FeaturesEXT& reported) {
    if (!reported.robustBufferAccess2) {
        return "robustBufferAccess2";
    }
    if (!reported.robustImageAccess2) {
        return "robustImageAccess2";
    }
    return reported.nullDescriptor ? nullptr : "nullDescriptor";
}

// Everything the device reports and everything the device is asked for.
struct Instance::DeviceQuery {
    // Head of the chain that QueryFeatures links through the members below. From then on they
    // point at one another, so this object must not be copied or moved while the chain is in use.
    vk::PhysicalDeviceFeatures2 features2;
    vk::PhysicalDeviceVulkan11Features vk11;
    vk::PhysicalDeviceVulkan12Features vk12;
    vk::PhysicalDeviceVulkan13Features vk13;
    vk::PhysicalDeviceRobustness2FeaturesEXT robustness2;
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT dynamic_state_3;
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT list_restart;
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT atomic_float2;
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR workgroup_layout;
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT view_2d_of_3d;
    vk::PhysicalDeviceShaderClockFeaturesKHR shader_clock;
    vk::PhysicalDeviceComputeShaderDerivativesFeaturesNV derivatives;
    // The shared two-boolean type serves several extensions, so each member needs its own sType
    // here; getFeatures2 recognises the structure by that tag alone.
    Compat::BoolFeatures mixed_dot =
        Features(Compat::STRUCTURE_TYPE_MIXED_FLOAT_DOT_PRODUCT_FEATURES);
    Compat::BoolFeatures pipeline_binary =
        Features(Compat::STRUCTURE_TYPE_PIPELINE_BINARY_FEATURES);
    Compat::BoolFeatures maintenance5 = Features(Compat::STRUCTURE_TYPE_MAINTENANCE_5_FEATURES);
    vk::PhysicalDevicePipelineExecutablePropertiesFeaturesKHR executable_properties;
    Compat::BoolFeatures unused_attachments =
        Features(Compat::STRUCTURE_TYPE_UNUSED_ATTACHMENTS_FEATURES);
    // Length of enabled_extensions before the NGX names are merged in. CreateLogicalDevice cuts
    // the list back to it when creation fails.
    std::size_t length_before_dlss = 0;
};

// The tables device creation walks and the small steps they name.
struct Instance::DeviceSteps {
    // What a table row's functions may look at: the instance being filled in, the reported
    // features, and one reading of the AMD switches shared by every row.
    struct Context {
        Instance& self;
        const DeviceQuery& query;
        AmdPathsOff amd;
    };

    // One optional extension: tried unless `wanted` says no (null: always),
    // its flag set from the answer; `enabled` runs when it was switched on,
    // `then` runs afterwards whether it was tried or not.
    struct Optional {
        const char* name;
        // A pointer to member, so one generic routine can set a different capability for each row.
        bool Capabilities::*flag;
        bool (*wanted)(const Context&) = nullptr;
        void (*enabled)(const Context&) = nullptr;
        void (*then)(const Context&) = nullptr;
    };
    static const Optional optional[];

    // Asks wanted first and leaves the flag untouched when the answer is no. Otherwise the flag
    // takes TryAdd's answer, and enabled runs only on success; it may still change the flag, as
    // AddFeedbackDynamicState does.
    static void TryOptional(const Optional& row, const Context& c) {
        if (row.wanted == nullptr || row.wanted(c)) {
            c.self.caps.*row.flag = c.self.TryAdd(row.name);
            if (c.self.caps.*row.flag && row.enabled != nullptr) {
                row.enabled(c);
            }
        }
        // Outside the first test on purpose: ReportBarycentrics has to print its line even when
        // the extension was skipped.
        if (row.then != nullptr) {
            row.then(c);
        }
    }

    // Reads the maintenance5 flag, so its row must come earlier in the table. Both reported
    // booleans are checked because the request later asks for them as plain VK_TRUE, and creation
    // fails for a feature the device does not have. Only a value starting with '0' switches the
    // binaries off.
    static bool PipelineBinariesWanted(const Context& c) {
        return c.self.caps.maintenance5 && !StartsWith("TARVEX_PIPELINE_BINARIES", '0') &&
               c.query.maintenance5.first && c.query.pipeline_binary.first;
    }
    static bool UnusedAttachmentsReported(const Context& c) {
        return c.query.unused_attachments.first;
    }
    static bool VertexInputWanted(const Context& c) {
        const char* vertex_input = std::getenv("TARVEX_VERTEX_INPUT_DYNAMIC_STATE");
        const bool unset = vertex_input == nullptr || vertex_input[0] == '\0';
        // A value starting with '0' refuses on every device. Unset or empty refuses only for
        // vendor 0x8086. Any other value, such as \"1\", accepts, even for that vendor.
        if ((vertex_input != nullptr && vertex_input[0] == '0') ||
            (unset && c.self.properties.vendorID == 0x8086)) {
            std::printf("GPU: VK_EXT_vertex_input_dynamic_state not used "
                        "(TARVEX_VERTEX_INPUT_DYNAMIC_STATE=1 uses it)\n");
            return false;
        }
        return true;
    }
    // Driver 28 advertises list restart but mishandles it.
    static bool ListRestartWanted(const Context& c) {
        return c.self.driver_id != static_cast<vk::DriverId>(28);
    }
    static bool AmdShaderExtAllowed(const Context& c) { return !c.amd.shaderext; }
    static bool AmdMixedAllowed(const Context& c) { return !c.amd.mixed; }
    // The KHR extension is a fallback for the AMD one, so the AMD row must already have been
    // tried. Switching the AMD path off leaves its flag false and thereby lets this one through.
    static bool BarycentricWanted(const Context& c) {
        return !c.self.caps.amd_shader_explicit_vertex_parameter && !NoBarycentric();
    }
    static bool MixedDotReported(const Context& c) { return c.query.mixed_dot.first; }
    static bool WaveStatsAsked(const Context&) { return StartsWith("TARVEX_WAVE_STATS", '1'); }
    // The flag is set only if WaveStatsAsked agreed and the extension was there, so the AMD shader
    // info extension also depends on TARVEX_WAVE_STATS. Its row has to follow the one for
    // executable properties.
    static bool ExecutablePropertiesOn(const Context& c) {
        return c.self.caps.pipeline_executable_properties;
    }

    // The layout extension is only useful with its dynamic state.
    static void AddFeedbackDynamicState(const Context& c) {
        Instance& self = c.self;
        // Overwrites the flag that TryOptional has just set for the layout extension, so true now
        // means that both extensions are enabled.
        self.caps.attachment_feedback_loop =
            self.TryAdd("VK_EXT_attachment_feedback_loop_dynamic_state");
        if (!self.caps.attachment_feedback_loop) {
            // A failed TryAdd appends nothing, so the last entry is still the layout extension,
            // and removing it withdraws that one.
            self.enabled_extensions.pop_back();
        }
    }
    static void LogUnusedAttachments(const Context&) {
        // The constant true is accurate because UnusedAttachmentsReported lets the row through
        // only when the feature was reported.
        LOG_INFO(LogClass, "- dynamicRenderingUnusedAttachments: true");
    }
    static void ReportBarycentrics(const Context& c) {
        // Prints only when a switch has changed the usual choice of barycentric path; an ordinary
        // start stays quiet.
        if (c.amd.shaderext || NoBarycentric()) {
            std::printf("GPU: fragment barycentrics: %s\n",
                        c.self.caps.fragment_shader_barycentric
                            ? "VK_KHR_fragment_shader_barycentric"
                            : "none");
        }
    }

    template <typename T>
    static void Keep(T& kept, const T& reported) {
        kept = reported;
        // The reported structure is a link in the query chain, and its pNext points into the
        // DeviceQuery that is freed when CreateDevice returns. Clearing it keeps the instance's
        // copy from holding a dangling pointer.
        kept.pNext = nullptr;
    }
    // Keeps the whole reported structure, though AskKept later requests only the colour write mask
    // from it. A true field in the kept copy therefore does not mean that the device was created
    // with that feature.
    static void KeepDynamicState3(const Context& c) {
        const auto& r = c.query.dynamic_state_3;
        Keep(c.self.dynamic_state_3_features, r);
        LOG_INFO(LogClass, "- extendedDynamicState3ColorWriteMask: {}",
                 r.extendedDynamicState3ColorWriteMask);
    }
    // Unlike the dynamic state, this structure is copied whole into the request, so both logged
    // features are enabled just as reported.
    static void KeepListRestart(const Context& c) {
        const auto& r = c.query.list_restart;
        Keep(c.self.primitive_topology_list_restart_features, r);
        LOG_INFO(LogClass, "- primitiveTopologyListRestart: {}", r.primitiveTopologyListRestart);
        LOG_INFO(LogClass, "- primitiveTopologyPatchListRestart: {}",
                 r.primitiveTopologyPatchListRestart);
    }
    static void KeepAtomicFloat2(const Context& c) {
        const auto& r = c.query.atomic_float2;
        Keep(c.self.shader_atomic_float2_features, r);
        LOG_INFO(LogClass, "- shaderBufferFloat32AtomicMinMax: {}",
                 r.shaderBufferFloat32AtomicMinMax);
        LOG_INFO(LogClass, "- shaderImageFloat32AtomicMinMax: {}",
                 r.shaderImageFloat32AtomicMinMax);
    }
    static void KeepWorkgroupLayout(const Context& c) {
        const auto& r = c.query.workgroup_layout;
        Keep(c.self.workgroup_memory_explicit_layout_features, r);
        LOG_INFO(LogClass, "- workgroupMemoryExplicitLayout: {}", r.workgroupMemoryExplicitLayout);
        LOG_INFO(LogClass, "- workgroupMemoryExplicitLayoutScalarBlockLayout: {}",
                 r.workgroupMemoryExplicitLayoutScalarBlockLayout);
        LOG_INFO(LogClass, "- workgroupMemoryExplicitLayout16BitAccess: {}",
                 r.workgroupMemoryExplicitLayout16BitAccess);
    }
    static void KeepView2dOf3d(const Context& c) {
        const auto& r = c.query.view_2d_of_3d;
        Keep(c.self.image_2d_view_of_3d_features, r);
        LOG_INFO(LogClass, "- image2DViewOf3D: {}", r.image2DViewOf3D);
        LOG_INFO(LogClass, "- sampler2DViewOf3D: {}", r.sampler2DViewOf3D);
    }
    static void KeepDerivatives(const Context& c) {
        Keep(c.self.compute_shader_derivatives_features, c.query.derivatives);
    }
    // Of this structure only the subgroup clock is later requested, which is why that is the one
    // value logged.
    static void KeepShaderClock(const Context& c) {
        const auto& r = c.query.shader_clock;
        Keep(c.self.shader_clock_features, r);
        LOG_INFO(LogClass, "- shaderSubgroupClock: {}", r.shaderSubgroupClock);
    }
    static void KeepExecutableProperties(const Context& c) {
        Keep(c.self.pipeline_executable_properties_features, c.query.executable_properties);
    }

    // Declared here so that it counts as part of DeviceSteps, and defined further down because its
    // constructor uses the member tables in between.
    struct FeatureRequest;
};

// In the order they are tried; a flag not tried stays false.
const Instance::DeviceSteps::Optional Instance::DeviceSteps::optional[] = {
    {"VK_KHR_maintenance5", &Capabilities::maintenance5},
    {"VK_KHR_pipeline_binary", &Capabilities::pipeline_binaries, PipelineBinariesWanted},
    {"VK_KHR_maintenance6", &Capabilities::maintenance6},
    {"VK_KHR_maintenance8", &Capabilities::maintenance8},
    {VK_EXT_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_EXTENSION_NAME, &Capabilities::attachment_feedback_loop,
     nullptr, AddFeedbackDynamicState},
    {VK_EXT_DEPTH_RANGE_UNRESTRICTED_EXTENSION_NAME, &Capabilities::depth_range_unrestricted},
    {"VK_EXT_dynamic_rendering_unused_attachments",
     &Capabilities::dynamic_rendering_unused_attachments, UnusedAttachmentsReported,
     LogUnusedAttachments},
    {VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME, &Capabilities::dynamic_state_3, nullptr,
     KeepDynamicState3},
    {VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME, &Capabilities::custom_border_color},
    {VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME, &Capabilities::depth_clip_control},
    {VK_EXT_DEPTH_CLIP_ENABLE_EXTENSION_NAME, &Capabilities::depth_clip_enable},
    {VK_EXT_VERTEX_INPUT_DYNAMIC_STATE_EXTENSION_NAME, &Capabilities::vertex_input_dynamic_state,
     VertexInputWanted},
    {VK_EXT_PRIMITIVE_TOPOLOGY_LIST_RESTART_EXTENSION_NAME,
     &Capabilities::primitive_topology_list_restart, ListRestartWanted, KeepListRestart},
    {VK_AMD_SHADER_EXPLICIT_VERTEX_PARAMETER_EXTENSION_NAME,
     &Capabilities::amd_shader_explicit_vertex_parameter, AmdShaderExtAllowed},
    {VK_KHR_FRAGMENT_SHADER_BARYCENTRIC_EXTENSION_NAME, &Capabilities::fragment_shader_barycentric,
     BarycentricWanted, nullptr, ReportBarycentrics},
    {VK_EXT_PROVOKING_VERTEX_EXTENSION_NAME, &Capabilities::provoking_vertex},
    {VK_EXT_SHADER_STENCIL_EXPORT_EXTENSION_NAME, &Capabilities::shader_stencil_export},
    {VK_AMD_SHADER_IMAGE_LOAD_STORE_LOD_EXTENSION_NAME,
     &Capabilities::amd_shader_image_load_store_lod},
    {VK_AMD_GCN_SHADER_EXTENSION_NAME, &Capabilities::amd_gcn_shader, AmdShaderExtAllowed},
    {VK_AMD_SHADER_TRINARY_MINMAX_EXTENSION_NAME, &Capabilities::amd_shader_trinary_minmax,
     AmdShaderExtAllowed},
    {VK_NV_FRAMEBUFFER_MIXED_SAMPLES_EXTENSION_NAME, &Capabilities::nv_framebuffer_mixed_samples},
    {VK_AMD_MIXED_ATTACHMENT_SAMPLES_EXTENSION_NAME, &Capabilities::amd_mixed_attachment_samples,
     AmdMixedAllowed},
    {VK_EXT_SHADER_ATOMIC_FLOAT_EXTENSION_NAME, &Capabilities::shader_atomic_float},
    {VK_EXT_SHADER_ATOMIC_FLOAT_2_EXTENSION_NAME, &Capabilities::shader_atomic_float2, nullptr,
     KeepAtomicFloat2},
    {VK_KHR_WORKGROUP_MEMORY_EXPLICIT_LAYOUT_EXTENSION_NAME,
     &Capabilities::workgroup_memory_explicit_layout, nullptr, KeepWorkgroupLayout},
    {VK_EXT_IMAGE_2D_VIEW_OF_3D_EXTENSION_NAME, &Capabilities::image_2d_view_of_3d, nullptr,
     KeepView2dOf3d},
    {VK_EXT_IMAGE_VIEW_MIN_LOD_EXTENSION_NAME, &Capabilities::image_view_min_lod},
    {VK_EXT_MEMORY_BUDGET_EXTENSION_NAME, &Capabilities::memory_budget},
    {"VK_KHR_compute_shader_derivatives", &Capabilities::compute_shader_derivatives, nullptr,
     KeepDerivatives},
    {"VK_VALVE_shader_mixed_float_dot_product", &Capabilities::mixed_float_dot_product,
     MixedDotReported},
    {VK_KHR_SHADER_CLOCK_EXTENSION_NAME, &Capabilities::shader_clock, nullptr, KeepShaderClock},
    {VK_KHR_PIPELINE_EXECUTABLE_PROPERTIES_EXTENSION_NAME,
     &Capabilities::pipeline_executable_properties, WaveStatsAsked, KeepExecutableProperties},
    {VK_AMD_SHADER_INFO_EXTENSION_NAME, &Capabilities::amd_shader_info, ExecutablePropertiesOn},
};

namespace {

using CoreFeatures = vk::PhysicalDeviceFeatures;
using Vk11Features = vk::PhysicalDeviceVulkan11Features;
using Vk12Features = vk::PhysicalDeviceVulkan12Features;
using Vk13Features = vk::PhysicalDeviceVulkan13Features;

// Features asked for exactly as the device reports them.
constexpr vk::Bool32 CoreFeatures::*ReportedCore[] = {
    &CoreFeatures::robustBufferAccess,
    &CoreFeatures::imageCubeArray,
    &CoreFeatures::independentBlend,
    &CoreFeatures::geometryShader,
    &CoreFeatures::tessellationShader,
    &CoreFeatures::sampleRateShading,
    &CoreFeatures::dualSrcBlend,
    &CoreFeatures::logicOp,
    &CoreFeatures::multiDrawIndirect,
    &CoreFeatures::depthClamp,
    &CoreFeatures::depthBiasClamp,
    &CoreFeatures::fillModeNonSolid,
    &CoreFeatures::depthBounds,
    &CoreFeatures::wideLines,
    &CoreFeatures::multiViewport,
    &CoreFeatures::samplerAnisotropy,
    &CoreFeatures::vertexPipelineStoresAndAtomics,
    &CoreFeatures::fragmentStoresAndAtomics,
    &CoreFeatures::shaderImageGatherExtended,
    &CoreFeatures::shaderStorageImageExtendedFormats,
    &CoreFeatures::shaderStorageImageMultisample,
    &CoreFeatures::shaderStorageImageReadWithoutFormat,
    &CoreFeatures::shaderStorageImageWriteWithoutFormat,
    &CoreFeatures::shaderClipDistance,
    &CoreFeatures::shaderFloat64,
    &CoreFeatures::shaderInt64,
    &CoreFeatures::shaderInt16,
    &CoreFeatures::sparseBinding,
    &CoreFeatures::sparseResidencyBuffer,
};
// Feature fields named by pointer to member. A field that is not listed stays false in the request
// even if the device reports it, so a newly needed core feature has to be added to the list for
// its structure.
constexpr vk::Bool32 Vk11Features::*ReportedVk11[] = {
    &Vk11Features::storageBuffer16BitAccess,
    &Vk11Features::shaderDrawParameters,
};
constexpr vk::Bool32 Vk12Features::*ReportedVk12[] = {
    &Vk12Features::samplerMirrorClampToEdge,
    &Vk12Features::drawIndirectCount,
    &Vk12Features::storageBuffer8BitAccess,
    &Vk12Features::shaderBufferInt64Atomics,
    &Vk12Features::shaderSharedInt64Atomics,
    &Vk12Features::shaderFloat16,
    &Vk12Features::shaderInt8,
    &Vk12Features::scalarBlockLayout,
    &Vk12Features::uniformBufferStandardLayout,
    &Vk12Features::separateDepthStencilLayouts,
    &Vk12Features::hostQueryReset,
    &Vk12Features::timelineSemaphore,
    &Vk12Features::bufferDeviceAddress,
    &Vk12Features::shaderOutputLayer,
};
constexpr vk::Bool32 Vk13Features::*ReportedVk13[] = {
    &Vk13Features::robustImageAccess,   &Vk13Features::shaderDemoteToHelperInvocation,
    &Vk13Features::subgroupSizeControl, &Vk13Features::synchronization2,
    &Vk13Features::dynamicRendering,    &Vk13Features::shaderIntegerDotProduct,
    &Vk13Features::maintenance4,
};

// N is deduced from the table, so adding an entry needs no other change. Copying the reported
// value means an unsupported feature is simply not asked for, instead of making creation fail.
template <typename T, std::size_t N>
void CopyReported(T& asked, const T& reported, vk::Bool32 T::*const (&members)[N]) {
    for (vk::Bool32 T::*member : members) {
        asked.*member = reported.*member;
    }
}

// For structures that Link adds only under a capability flag: the boolean can be on from the
// start, because a structure outside the chain has no effect. The second boolean stays off.
Compat::BoolFeatures FirstOn(VkStructureType type) {
    Compat::BoolFeatures f = Features(type);
    f.first = VK_TRUE;
    return f;
}

} // namespace

// Everything vkCreateDevice is asked for. Not copied once linked.
struct Instance::DeviceSteps::FeatureRequest {
    // First link of the request. With it in the chain, the core features travel here and
    // pEnabledFeatures has to stay null.
    vk::PhysicalDeviceFeatures2 features2;
    vk::PhysicalDeviceVulkan11Features vk11;
    vk::PhysicalDeviceVulkan12Features vk12;
    vk::PhysicalDeviceVulkan13Features vk13;
    // Filled in up front like the other VK_TRUE members, but it reaches vkCreateDevice only when
    // Link finds custom_border_color set.
    vk::PhysicalDeviceCustomBorderColorFeaturesEXT border{VK_TRUE, VK_TRUE};
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT dynamic_state_3;
    vk::PhysicalDeviceDepthClipControlFeaturesEXT clip_control{VK_TRUE};
    vk::PhysicalDeviceDepthClipEnableFeaturesEXT clip_enable{VK_TRUE};
    // All three can be demanded outright because EnableRequiredExtensions has already asserted
    // that the device reports each of them.
    vk::PhysicalDeviceRobustness2FeaturesEXT robustness2{VK_TRUE, VK_TRUE, VK_TRUE};
    vk::PhysicalDeviceVertexInputDynamicStateFeaturesEXT vertex_input{VK_TRUE};
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT list_restart;
    vk::PhysicalDeviceFragmentShaderBarycentricFeaturesKHR barycentric{VK_TRUE};
    vk::PhysicalDeviceProvokingVertexFeaturesEXT provoking;
    // Asks for instance-rate divisors but not for a divisor of zero.
    vk::PhysicalDeviceVertexAttributeDivisorFeaturesEXT divisor{VK_TRUE, VK_FALSE};
    Compat::BoolFeatures maintenance5 = FirstOn(Compat::STRUCTURE_TYPE_MAINTENANCE_5_FEATURES);
    Compat::BoolFeatures binaries = FirstOn(Compat::STRUCTURE_TYPE_PIPELINE_BINARY_FEATURES);
    Compat::BoolFeatures maintenance6 = FirstOn(Compat::STRUCTURE_TYPE_MAINTENANCE_6_FEATURES);
    Compat::BoolFeatures maintenance8 = FirstOn(Compat::STRUCTURE_TYPE_MAINTENANCE_8_FEATURES);
    vk::PhysicalDeviceAttachmentFeedbackLoopLayoutFeaturesEXT feedback_layout{VK_TRUE};
    Compat::BoolFeatures feedback_dynamic =
        FirstOn(Compat::STRUCTURE_TYPE_FEEDBACK_LOOP_DYNAMIC_STATE_FEATURES);
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT atomic_float2;
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR workgroup;
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT view_2d_of_3d;
    vk::PhysicalDeviceImageViewMinLodFeaturesEXT min_lod{VK_TRUE};
    vk::PhysicalDeviceShaderClockFeaturesKHR clock;
    vk::PhysicalDeviceComputeShaderDerivativesFeaturesNV derivatives;
    Compat::BoolFeatures mixed_dot =
        FirstOn(Compat::STRUCTURE_TYPE_MIXED_FLOAT_DOT_PRODUCT_FEATURES);
    vk::PhysicalDevicePipelineExecutablePropertiesFeaturesKHR executable;
    // Starts with its boolean off, unlike its neighbours; the constructor sets it from the
    // capability flag.
    Compat::BoolFeatures unused = Features(Compat::STRUCTURE_TYPE_UNUSED_ATTACHMENTS_FEATURES);

    // Must run after EnableOptionalExtensions, since it reads both the capability flags and the
    // structures that the enabled steps kept on the instance. It only fills in values; the
    // pointers between members are made later by Link.
    FeatureRequest(const Instance& self, const DeviceQuery& reported) {
        CopyReported(features2.features, reported.features2.features, ReportedCore);
        CopyReported(vk11, reported.vk11, ReportedVk11);
        CopyReported(vk12, reported.vk12, ReportedVk12);
        CopyReported(vk13, reported.vk13, ReportedVk13);
        AskKept(self);
        provoking.provokingVertexLast = VK_TRUE;
        unused.first = self.caps.dynamic_rendering_unused_attachments;
    }
    // After Link, the create info and the members hold addresses inside this object. A copy would
    // carry pointers into the original.
    FeatureRequest(const FeatureRequest&) = delete;
    FeatureRequest& operator=(const FeatureRequest&) = delete;

    // The extension features kept when their extension was enabled.
    void AskKept(const Instance& self) {
        // If the extension was not enabled, Keep never ran for it and the source is whatever the
        // instance started with. That does no harm here, since Link leaves such a structure out.
        dynamic_state_3.extendedDynamicState3ColorWriteMask =
            self.dynamic_state_3_features.extendedDynamicState3ColorWriteMask;
        // Copying whole structures is fine for the chain: Keep cleared their pNext, and Chain::Add
        // sets it again.
        list_restart = self.primitive_topology_list_restart_features;
        const auto& float2 = self.shader_atomic_float2_features;
        atomic_float2.shaderBufferFloat32AtomicMinMax = float2.shaderBufferFloat32AtomicMinMax;
        atomic_float2.shaderImageFloat32AtomicMinMax = float2.shaderImageFloat32AtomicMinMax;
        workgroup = self.workgroup_memory_explicit_layout_features;
        view_2d_of_3d = self.image_2d_view_of_3d_features;
        clock.shaderSubgroupClock = self.shader_clock_features.shaderSubgroupClock;
        derivatives = self.compute_shader_derivatives_features;
        executable.pipelineExecutableInfo =
            self.pipeline_executable_properties_features.pipelineExecutableInfo;
    }

    // The chain after the core structures: a structure whose flag is false
    // stays out; robustness2 and the divisor are always asked for.
    void Link(vk::DeviceCreateInfo& info, const Capabilities& c) {
        // Links in the order of the Add calls. With every flag false the result is features2,
        // vk11, vk12, vk13, robustness2, divisor.
        Chain chain{&info.pNext};
        chain.Add(features2);
        chain.Add(vk11);
        chain.Add(vk12);
        chain.Add(vk13);
        // Pairs each structure with its condition. The conditions must match the enabled extension
        // list, because a feature structure without its extension is invalid usage.
        const std::pair<bool, void*> extensions[] = {
            {c.custom_border_color, &border},
            {c.dynamic_state_3, &dynamic_state_3},
            {c.depth_clip_control, &clip_control},
            {c.depth_clip_enable, &clip_enable},
            {true, &robustness2},
            {c.vertex_input_dynamic_state, &vertex_input},
            {c.primitive_topology_list_restart, &list_restart},
            {c.fragment_shader_barycentric, &barycentric},
            {c.provoking_vertex, &provoking},
            {true, &divisor},
            {c.maintenance5, &maintenance5},
            {c.pipeline_binaries, &binaries},
            {c.maintenance6, &maintenance6},
            {c.maintenance8, &maintenance8},
            {c.attachment_feedback_loop, &feedback_layout},
            {c.attachment_feedback_loop, &feedback_dynamic},
            {c.shader_atomic_float2, &atomic_float2},
            {c.workgroup_memory_explicit_layout, &workgroup},
            {c.image_2d_view_of_3d, &view_2d_of_3d},
            {c.image_view_min_lod, &min_lod},
            {c.shader_clock, &clock},
            {c.compute_shader_derivatives, &derivatives},
            {c.mixed_float_dot_product, &mixed_dot},
            {c.pipeline_executable_properties, &executable},
            {c.dynamic_rendering_unused_attachments, &unused},
        };
        for (const auto& [linked, structure] : extensions) {
            if (linked) {
                // The structures have different types, but each starts with sType and pNext, and
                // Add touches nothing but pNext. The cast to BoolFeatures is just a way to reach
                // that field; the booleans must not be used through it.
                chain.Add(*static_cast<Compat::BoolFeatures*>(structure));
            }
        }
    }
};

// Looks the name up among the available extensions and appends it to the enabled list when found.
// A missing extension costs a warning and a false result, and the caller decides whether that is
// fatal. The pointer itself is stored, so the string must live until the device is created.
bool Instance::TryAdd(const char* name) {
    const bool present = std::find(available_extensions.begin(), available_extensions.end(),
                                   name) != available_extensions.end();
    if (!present) {
        LOG_WARNING(LogClass, "Extension {} unavailable.", name);
        return false;
    }
    LOG_INFO(LogClass, "Enabling extension: {}", name);
    enabled_extensions.push_back(name);
    return true;
}

void Instance::EnableOptionalExtensions(DeviceQuery& q) {
    // AmdPathsOff is read once here, so every row decides on the same switches.
    const DeviceSteps::Context context{*this, q, AmdPathsOff::Current()};
    for (const DeviceSteps::Optional& row : DeviceSteps::optional) {
        // Rows run in table order, and some wanted functions read flags set by earlier rows, so
        // reordering the table can change which extensions are enabled.
        DeviceSteps::TryOptional(row, context);
    }
}

// Extension structures go into the query only when the device offers their
// extension; an unknown structure is invalid usage.
void Instance::QueryFeatures(DeviceQuery& q) {
    // The cast is needed because pNext is a plain void pointer in query structures, while Chain
    // works on the const form that create infos use.
    Chain chain{const_cast<const void**>(&q.features2.pNext)};
    chain.Add(q.vk11);
    chain.Add(q.vk12);
    chain.Add(q.vk13);
    // A structure that is not linked keeps its zeros, so checks such as MixedDotReported answer no
    // for a device without the extension.
    const std::pair<const char*, void*> optional[] = {
        {VK_EXT_ROBUSTNESS_2_EXTENSION_NAME, &q.robustness2},
        {VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME, &q.dynamic_state_3},
        {VK_EXT_PRIMITIVE_TOPOLOGY_LIST_RESTART_EXTENSION_NAME, &q.list_restart},
        {VK_EXT_SHADER_ATOMIC_FLOAT_2_EXTENSION_NAME, &q.atomic_float2},
        {VK_KHR_WORKGROUP_MEMORY_EXPLICIT_LAYOUT_EXTENSION_NAME, &q.workgroup_layout},
        {VK_EXT_IMAGE_2D_VIEW_OF_3D_EXTENSION_NAME, &q.view_2d_of_3d},
        {VK_KHR_SHADER_CLOCK_EXTENSION_NAME, &q.shader_clock},
        {"VK_KHR_compute_shader_derivatives", &q.derivatives},
        {"VK_VALVE_shader_mixed_float_dot_product", &q.mixed_dot},
        {"VK_KHR_pipeline_binary", &q.pipeline_binary},
        {"VK_KHR_maintenance5", &q.maintenance5},
        {VK_KHR_PIPELINE_EXECUTABLE_PROPERTIES_EXTENSION_NAME, &q.executable_properties},
        {"VK_EXT_dynamic_rendering_unused_attachments", &q.unused_attachments},
    };
    for (const auto& [extension, structure] : optional) {
        if (std::find(available_extensions.begin(), available_extensions.end(), extension) !=
            available_extensions.end()) {
            chain.Add(*static_cast<Compat::BoolFeatures*>(structure));
        }
    }
    // One call fills every linked structure; the core features are then copied out for the
    // instance.
    physical_device.getFeatures2(&q.features2);
    features = q.features2.features;
}

void Instance::QueryProperties() {
    vk::StructureChain<vk::PhysicalDeviceProperties2, vk::PhysicalDeviceVulkan11Properties,
                       vk::PhysicalDeviceVulkan12Properties, vk::PhysicalDeviceVulkan13Properties,
                       vk::PhysicalDevicePushDescriptorPropertiesKHR>
        props;
    if (std::find(available_extensions.begin(), available_extensions.end(),
                  VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME) == available_extensions.end()) {
        // Takes the push-descriptor structure out of the chain but not out of the object, so the
        // get further down still works and yields the default zeros.
        props.unlink<vk::PhysicalDevicePushDescriptorPropertiesKHR>();
    }
    physical_device.getProperties2(&props.get<vk::PhysicalDeviceProperties2>());
    vk11_props = props.get<vk::PhysicalDeviceVulkan11Properties>();
    vk12_props = props.get<vk::PhysicalDeviceVulkan12Properties>();
    vk13_props = props.get<vk::PhysicalDeviceVulkan13Properties>();
    push_descriptor_props = props.get<vk::PhysicalDevicePushDescriptorPropertiesKHR>();
    // The copies still point into props, which ends with this function, so all four links are
    // cleared.
    vk11_props.pNext = vk12_props.pNext = vk13_props.pNext = push_descriptor_props.pNext = nullptr;
    LOG_INFO(LogClass, "Physical device subgroup size {}", vk11_props.subgroupSize);
}

void Instance::EnableRequiredExtensions(const DeviceQuery& q) {
    for (const char* name : RequiredExtensions) {
        ASSERT_MSG(TryAdd(name), "Required Vulkan extension unavailable: {}", name);
    }
    // Checked after the extensions, so an extension that is listed as required and missing is
    // named itself and not reported as a missing feature.
    const char* missing = MissingRobustness2Feature(q.robustness2);
    ASSERT_MSG(missing == nullptr, "Required Vulkan feature unavailable: {}", missing);
}

// The last family with graphics; presentation is not examined.
bool Instance::ChooseQueueFamily() {
    std::vector<vk::QueueFamilyProperties> families = physical_device.getQueueFamilyProperties();
    if (families.empty()) {
        LOG_CRITICAL(LogClass, "Physical device reported no queues.");
        return false;
    }
    bool found = false;
    // The loop does not stop at the first match: with graphics in families 0 and 2, the index ends
    // as 2. When there is no match, queue_family_index is left as it was.
    for (u32 i = 0; i < families.size(); ++i) {
        if (families[i].queueFlags & vk::QueueFlagBits::eGraphics) {
            queue_family_index = i;
            found = true;
        }
    }
    if (!found) {
        LOG_CRITICAL(LogClass, "Unable to find graphics and/or present queues.");
    }
    return found;
}

bool Instance::CreateDevice() {
    // On the heap, so the linked members keep their addresses. It must last until
    // CreateLogicalDevice is done, since a second attempt reads it again.
    auto q = std::make_unique<DeviceQuery>();
    // Comes before both extension steps, which decide on the reported features.
    QueryFeatures(*q);
    QueryProperties();
    // Tested before the required extensions, so a device without any gets a log line and a false
    // return instead of an assertion.
    if (available_extensions.empty()) {
        LOG_CRITICAL(LogClass, "No extensions supported by device.");
        return false;
    }
    EnableRequiredExtensions(*q);
    EnableOptionalExtensions(*q);
    if (!ChooseQueueFamily()) {
        return false;
    }
    // These hold what the device reports, which can be more than the lists of requested features
    // enable.
    DeviceSteps::Keep(vk12_features, q->vk12);
    DeviceSteps::Keep(vk13_features, q->vk13);
    // Taken after all other extensions and before the merge, so everything beyond this length came
    // from DLSS.
    q->length_before_dlss = enabled_extensions.size();
    MergeDlssExtensions();
    if (!CreateLogicalDevice(*q)) {
        return false;
    }
    StartDevice();
    return true;
}

// When the NGX extensions break creation, DLSS is switched off and the
// device made without them.
bool Instance::CreateLogicalDevice(const DeviceQuery& q) {
    vk::Result result = CallCreateDevice(q);
    // Retries only if the merge really added names; otherwise the second call would repeat the
    // first. With 40 names before and 43 after the merge, a failure cuts the list back to 40 and
    // tries once more.
    if (result != vk::Result::eSuccess && enabled_extensions.size() > q.length_before_dlss) {
        if (DlssHooks* dlss = DlssHooks::Current()) {
            dlss->Disable(fmt::format("vkCreateDevice with NGX extensions failed: {}",
                                      vk::to_string(result)));
        }
        enabled_extensions.resize(q.length_before_dlss);
        // Builds a new request and chain from the same query, so nothing from the failed attempt
        // is reused.
        result = CallCreateDevice(q);
    }
    if (result != vk::Result::eSuccess) {
        LOG_CRITICAL(LogClass, "Failed to create device: {}", vk::to_string(result));
        return false;
    }
    return true;
}

void Instance::StartDevice() {
    // Loads the device's own function pointers into the default dispatcher. It comes first because
    // the calls below go through that dispatcher.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(*device);
    // Goes in as whether the extension was enabled and comes back as whether the cache can be
    // used, so later code needs to check just this one flag.
    caps.pipeline_binaries =
        InitializePipelineBinaryCache(*device, caps.pipeline_binaries, pipeline_binary_key);
    if (DlssHooks* dlss = DlssHooks::Current()) {
        dlss->Initialize(*instance, physical_device, *device);
    }
    // Both names refer to queue 0 of the same family, as CallCreateDevice asks for a single queue.
    // Vulkan wants access to a queue serialised, so submitting and presenting from different
    // threads need a common lock.
    graphics_queue = device->getQueue(queue_family_index, 0);
    present_queue = device->getQueue(queue_family_index, 0);
    CreateAllocator();
}

void Instance::MergeDlssExtensions() {
    DlssHooks* dlss = DlssHooks::Current();
    if (!dlss) {
        return;
    }
    // Only this vector is local. The pointers in it are moved on into enabled_extensions, so the
    // strings have to remain valid through device creation.
    std::vector<const char*> names;
    dlss->AppendDeviceExtensions(*instance, physical_device, names);
    for (const char* name : names) {
        // Compares the text and not the pointers, since the same name can come from two different
        // strings. Names already enabled are skipped to keep the list free of repeats.
        const bool listed =
            std::any_of(enabled_extensions.begin(), enabled_extensions.end(),
                        [name](const char* e) { return std::string_view{e} == name; });
        if (!listed && enabled_extensions.size() < MaxExtensions) {
            enabled_extensions.push_back(name);
        }
    }
}

vk::Result Instance::CallCreateDevice(const DeviceQuery& q) {
    static constexpr float queue_priorities[] = {1.0f};
    const vk::DeviceQueueCreateInfo queue_info{{}, queue_family_index, 1, queue_priorities};
    // Refers to queue_info and enabled_extensions without copying them, so both must stay
    // unchanged until createDevice returns.
    vk::DeviceCreateInfo info{{}, queue_info, {}, enabled_extensions};
    DeviceSteps::FeatureRequest request{*this, q};
    request.Link(info, caps);
    vk::Device raw;
    // The pointer form returns the result code instead of throwing, which lets CreateLogicalDevice
    // inspect a failure and try again.
    const vk::Result result = physical_device.createDevice(&info, nullptr, &raw);
    if (result == vk::Result::eSuccess) {
        // The deleter keeps a pointer to the default dispatcher, not a copy, so it also sees the
        // functions that StartDevice loads afterwards.
        device = vk::UniqueDevice{raw, vk::ObjectDestroy<vk::NoParent, vk::DispatchLoaderDynamic>{
                                           nullptr, VULKAN_HPP_DEFAULT_DISPATCHER}};
    } else if (raw) {
        raw.destroy();
    }
    return result;
}

} // namespace Vulkan
