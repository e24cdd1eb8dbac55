// Creation of the logical device: required and optional extensions, the
// feature chain, the queue, the pipeline-binary key and the allocator.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "video_core/renderer_vulkan/vk_dlss_hooks.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

namespace {

constexpr const char* LogClass = "Render.Vulkan";
constexpr std::size_t MaxExtensions = 64;

// True when the variable is set and its first character is c. Only that character counts, so "0"
// and "01" both match '0', while an unset or empty variable matches no digit.
bool StartsWith(const char* name, char c) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] == c;
}

// The variable is read once, on the first call, and the answer is kept for the life of the
// process. Both tests in EnableOptionalExtensions therefore agree even if the environment changes
// later.
bool NoBarycentric() {
    static const bool value = StartsWith("TARVEX_NO_BARYCENTRIC", '1');
    return value;
}

// Appends structures to a pNext chain.
class Chain {
public:
    // tail holds the address of the pNext field that the next structure will be written to; at the
    // start that is the head's own field. After Add(a) and Add(b) the list reads head, a, b, null.
    // Structures are linked by address and not copied, so they must stay in place for as long as
    // the chain is used.
    explicit Chain(const void** head) : tail{head} {}
    template <typename T>
    void Add(T& s) {
        *tail = &s;
        // Moves on to the new structure's own pNext, which is then cleared. The list is thus
        // properly ended after each Add, and any stale link left in a copied structure is
        // overwritten.
        tail = const_cast<const void**>(reinterpret_cast<void**>(&s.pNext));
        *tail = nullptr;
    }

private:
    const void** tail;
};

// Sets the structure type only. The feature bit, first, is filled in later, by the driver in the
// query or by hand in CallCreateDevice.
Compat::BoolFeatures Features(VkStructureType type) {
    return Compat::BoolFeatures{type};
}

} // namespace

// Checks the three features in a fixed order and returns the name of the first one absent, or null
// when all are present. A device lacking both robustImageAccess2 and nullDescriptor yields
// "robustImageAccess2". CallCreateDevice requests all three as VK_TRUE without testing them again,
// so this check has to pass first.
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
    // Heads the query chain built in CreateDevice. Once chained, the members point at one another,
    // so a DeviceQuery must not be copied or moved while its chain is in use. CallCreateDevice
    // reads only the values and links a separate chain of its own.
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
    Compat::BoolFeatures mixed_dot =
        Features(Compat::STRUCTURE_TYPE_MIXED_FLOAT_DOT_PRODUCT_FEATURES);
    Compat::BoolFeatures pipeline_binary =
        Features(Compat::STRUCTURE_TYPE_PIPELINE_BINARY_FEATURES);
    Compat::BoolFeatures maintenance5 = Features(Compat::STRUCTURE_TYPE_MAINTENANCE_5_FEATURES);
    vk::PhysicalDevicePipelineExecutablePropertiesFeaturesKHR executable_properties;
    Compat::BoolFeatures unused_attachments =
        Features(Compat::STRUCTURE_TYPE_UNUSED_ATTACHMENTS_FEATURES);
    // Size of enabled_extensions just before the DLSS names are appended. CreateDevice cuts the
    // list back to this length when it retries without them.
    std::size_t length_before_dlss = 0;
};

// Appends the extension to enabled_extensions if the device offers it and returns whether it did;
// a missing one costs only a warning. The list stores the pointer rather than a copy of the text,
// so name must stay valid until device creation is finished. There is no check for duplicates, so
// a name should be added from one place.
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

// Decides which optional extensions are enabled and records each outcome in caps, which
// CallCreateDevice later uses to choose the feature structures to chain. An extension whose
// feature structure must be requested therefore needs three matching parts: a query entry in
// CreateDevice, a flag here and a link in CallCreateDevice.
void Instance::EnableOptionalExtensions(DeviceQuery& q) {
    const AmdPathsOff amd = AmdPathsOff::Current();
    caps.maintenance5 = TryAdd("VK_KHR_maintenance5");
    // Pipeline binaries depend on maintenance5, so both the extension and both reported feature
    // bits are needed. They are on by default, and a variable value starting with '0' turns them
    // off. CreateDevice may still replace this flag after the cache has been initialized.
    if (caps.maintenance5 && !StartsWith("TARVEX_PIPELINE_BINARIES", '0') && q.maintenance5.first &&
        q.pipeline_binary.first) {
        caps.pipeline_binaries = TryAdd("VK_KHR_pipeline_binary");
    }
    caps.maintenance6 = TryAdd("VK_KHR_maintenance6");
    caps.maintenance8 = TryAdd("VK_KHR_maintenance8");
    if (TryAdd(VK_EXT_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_EXTENSION_NAME)) {
        caps.attachment_feedback_loop = TryAdd("VK_EXT_attachment_feedback_loop_dynamic_state");
        // The two feedback loop extensions are used as a pair. A failed TryAdd appends nothing, so
        // the last entry is still the layout extension added just before, and pop_back removes
        // exactly that one. Adding another extension between the two calls would make it remove
        // the wrong name.
        if (!caps.attachment_feedback_loop) {
            enabled_extensions.pop_back();
        }
    }
    caps.depth_range_unrestricted = TryAdd(VK_EXT_DEPTH_RANGE_UNRESTRICTED_EXTENSION_NAME);
    // Here the reported feature bit is tested before the extension is requested, so the flag means
    // that the feature itself is usable and not just that the extension exists.
    if (q.unused_attachments.first) {
        caps.dynamic_rendering_unused_attachments =
            TryAdd("VK_EXT_dynamic_rendering_unused_attachments");
        if (caps.dynamic_rendering_unused_attachments) {
            LOG_INFO(LogClass, "- dynamicRenderingUnusedAttachments: true");
        }
    }
    caps.dynamic_state_3 = TryAdd(VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME);
    if (caps.dynamic_state_3) {
        dynamic_state_3_features = q.dynamic_state_3;
        // The query's pNext points into the DeviceQuery, which is freed when CreateDevice returns.
        // The copy kept in the instance must not carry that pointer; the other feature copies
        // below are cleared for the same reason.
        dynamic_state_3_features.pNext = nullptr;
        LOG_INFO(LogClass, "- extendedDynamicState3ColorWriteMask: {}",
                 q.dynamic_state_3.extendedDynamicState3ColorWriteMask);
    }
    caps.custom_border_color = TryAdd(VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME);
    caps.depth_clip_control = TryAdd(VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME);
    caps.depth_clip_enable = TryAdd(VK_EXT_DEPTH_CLIP_ENABLE_EXTENSION_NAME);
    const char* vertex_input = std::getenv("TARVEX_VERTEX_INPUT_DYNAMIC_STATE");
    const bool vertex_input_unset = vertex_input == nullptr || vertex_input[0] == '\0';
    // An explicit setting wins over the vendor default. A value starting with '0' skips the
    // extension on every device, and any other non-empty value requests it everywhere. Unset or
    // empty, it is skipped only for this vendor ID.
    if ((vertex_input != nullptr && vertex_input[0] == '0') ||
        (vertex_input_unset && properties.vendorID == 0x8086)) {
        std::printf("GPU: VK_EXT_vertex_input_dynamic_state not used "
                    "(TARVEX_VERTEX_INPUT_DYNAMIC_STATE=1 uses it)\n");
    } else {
        caps.vertex_input_dynamic_state = TryAdd(VK_EXT_VERTEX_INPUT_DYNAMIC_STATE_EXTENSION_NAME);
    }
    // On this one driver ID the extension is not requested even if offered, and the stored feature
    // structure is not filled in from the query.
    if (driver_id != static_cast<vk::DriverId>(28)) {
        caps.primitive_topology_list_restart =
            TryAdd(VK_EXT_PRIMITIVE_TOPOLOGY_LIST_RESTART_EXTENSION_NAME);
        if (caps.primitive_topology_list_restart) {
            primitive_topology_list_restart_features = q.list_restart;
            primitive_topology_list_restart_features.pNext = nullptr;
            LOG_INFO(LogClass, "- primitiveTopologyListRestart: {}",
                     q.list_restart.primitiveTopologyListRestart);
            LOG_INFO(LogClass, "- primitiveTopologyPatchListRestart: {}",
                     q.list_restart.primitiveTopologyPatchListRestart);
        }
    }
    // The shaderext switch holds back three AMD extensions: this one, and the GCN shader and
    // trinary min/max ones further down. Image load/store LOD is requested regardless of it.
    if (!amd.shaderext) {
        caps.amd_shader_explicit_vertex_parameter =
            TryAdd(VK_AMD_SHADER_EXPLICIT_VERTEX_PARAMETER_EXTENSION_NAME);
    }
    // The KHR barycentric extension is a fallback, requested only when the AMD one is not enabled.
    // At most one of the two is therefore added here, and the fallback has its own switch, so
    // setting both switches leaves neither.
    if (!caps.amd_shader_explicit_vertex_parameter && !NoBarycentric()) {
        caps.fragment_shader_barycentric =
            TryAdd(VK_KHR_FRAGMENT_SHADER_BARYCENTRIC_EXTENSION_NAME);
    }
    // Printed only when one of the switches has altered the choice, to show which path was left.
    // In an ordinary run the extension log lines already tell.
    if (amd.shaderext || NoBarycentric()) {
        std::printf("GPU: fragment barycentrics: %s\n", caps.fragment_shader_barycentric
                                                            ? "VK_KHR_fragment_shader_barycentric"
                                                            : "none");
    }
    caps.provoking_vertex = TryAdd(VK_EXT_PROVOKING_VERTEX_EXTENSION_NAME);
    caps.shader_stencil_export = TryAdd(VK_EXT_SHADER_STENCIL_EXPORT_EXTENSION_NAME);
    caps.amd_shader_image_load_store_lod =
        TryAdd(VK_AMD_SHADER_IMAGE_LOAD_STORE_LOD_EXTENSION_NAME);
    if (!amd.shaderext) {
        caps.amd_gcn_shader = TryAdd(VK_AMD_GCN_SHADER_EXTENSION_NAME);
        caps.amd_shader_trinary_minmax = TryAdd(VK_AMD_SHADER_TRINARY_MINMAX_EXTENSION_NAME);
    }
    caps.nv_framebuffer_mixed_samples = TryAdd(VK_NV_FRAMEBUFFER_MIXED_SAMPLES_EXTENSION_NAME);
    if (!amd.mixed) {
        caps.amd_mixed_attachment_samples = TryAdd(VK_AMD_MIXED_ATTACHMENT_SAMPLES_EXTENSION_NAME);
    }
    caps.shader_atomic_float = TryAdd(VK_EXT_SHADER_ATOMIC_FLOAT_EXTENSION_NAME);
    caps.shader_atomic_float2 = TryAdd(VK_EXT_SHADER_ATOMIC_FLOAT_2_EXTENSION_NAME);
    if (caps.shader_atomic_float2) {
        shader_atomic_float2_features = q.atomic_float2;
        shader_atomic_float2_features.pNext = nullptr;
        LOG_INFO(LogClass, "- shaderBufferFloat32AtomicMinMax: {}",
                 q.atomic_float2.shaderBufferFloat32AtomicMinMax);
        LOG_INFO(LogClass, "- shaderImageFloat32AtomicMinMax: {}",
                 q.atomic_float2.shaderImageFloat32AtomicMinMax);
    }
    caps.workgroup_memory_explicit_layout =
        TryAdd(VK_KHR_WORKGROUP_MEMORY_EXPLICIT_LAYOUT_EXTENSION_NAME);
    if (caps.workgroup_memory_explicit_layout) {
        workgroup_memory_explicit_layout_features = q.workgroup_layout;
        workgroup_memory_explicit_layout_features.pNext = nullptr;
        LOG_INFO(LogClass, "- workgroupMemoryExplicitLayout: {}",
                 q.workgroup_layout.workgroupMemoryExplicitLayout);
        LOG_INFO(LogClass, "- workgroupMemoryExplicitLayoutScalarBlockLayout: {}",
                 q.workgroup_layout.workgroupMemoryExplicitLayoutScalarBlockLayout);
        LOG_INFO(LogClass, "- workgroupMemoryExplicitLayout16BitAccess: {}",
                 q.workgroup_layout.workgroupMemoryExplicitLayout16BitAccess);
    }
    caps.image_2d_view_of_3d = TryAdd(VK_EXT_IMAGE_2D_VIEW_OF_3D_EXTENSION_NAME);
    if (caps.image_2d_view_of_3d) {
        image_2d_view_of_3d_features = q.view_2d_of_3d;
        image_2d_view_of_3d_features.pNext = nullptr;
        LOG_INFO(LogClass, "- image2DViewOf3D: {}", q.view_2d_of_3d.image2DViewOf3D);
        LOG_INFO(LogClass, "- sampler2DViewOf3D: {}", q.view_2d_of_3d.sampler2DViewOf3D);
    }
    caps.image_view_min_lod = TryAdd(VK_EXT_IMAGE_VIEW_MIN_LOD_EXTENSION_NAME);
    caps.memory_budget = TryAdd(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
    // The feature structure queried and stored for this KHR extension is the NV-named one, which
    // Vulkan defines as the same structure under an older name.
    caps.compute_shader_derivatives = TryAdd("VK_KHR_compute_shader_derivatives");
    if (q.mixed_dot.first) {
        caps.mixed_float_dot_product = TryAdd("VK_VALVE_shader_mixed_float_dot_product");
    }
    if (caps.compute_shader_derivatives) {
        compute_shader_derivatives_features = q.derivatives;
        compute_shader_derivatives_features.pNext = nullptr;
    }
    caps.shader_clock = TryAdd(VK_KHR_SHADER_CLOCK_EXTENSION_NAME);
    if (caps.shader_clock) {
        shader_clock_features = q.shader_clock;
        shader_clock_features.pNext = nullptr;
        LOG_INFO(LogClass, "- shaderSubgroupClock: {}", q.shader_clock.shaderSubgroupClock);
    }
    // Shader statistics are opt-in through the environment. The AMD shader info extension is asked
    // for only when the executable properties extension was enabled.
    if (StartsWith("TARVEX_WAVE_STATS", '1')) {
        caps.pipeline_executable_properties =
            TryAdd(VK_KHR_PIPELINE_EXECUTABLE_PROPERTIES_EXTENSION_NAME);
        if (caps.pipeline_executable_properties) {
            pipeline_executable_properties_features = q.executable_properties;
            pipeline_executable_properties_features.pNext = nullptr;
            caps.amd_shader_info = TryAdd(VK_AMD_SHADER_INFO_EXTENSION_NAME);
        }
    }
}

// Queries the device, settles the extension list, creates the device and then sets up what depends
// on it. Missing extensions, queues or a failed creation return false, while an absent required
// extension or robustness feature goes to an assertion. The order matters: caps must be complete
// before CallCreateDevice, and the DLSS names must be the last entries in the list.
bool Instance::CreateDevice() {
    auto q = std::make_unique<DeviceQuery>();
    // The same lookup as TryAdd but without logging or enabling anything, so it can be used for
    // queries.
    auto offered = [this](const char* name) {
        return std::find(available_extensions.begin(), available_extensions.end(), name) !=
               available_extensions.end();
    };
    // Extension structures go into the query only when the device offers
    // their extension; an unknown structure is invalid usage.
    {
        Chain chain{const_cast<const void**>(&q->features2.pNext)};
        chain.Add(q->vk11);
        chain.Add(q->vk12);
        chain.Add(q->vk13);
        struct Optional {
            const char* extension;
            void* structure;
        };
        const Optional optional[] = {
            {VK_EXT_ROBUSTNESS_2_EXTENSION_NAME, &q->robustness2},
            {VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME, &q->dynamic_state_3},
            {VK_EXT_PRIMITIVE_TOPOLOGY_LIST_RESTART_EXTENSION_NAME, &q->list_restart},
            {VK_EXT_SHADER_ATOMIC_FLOAT_2_EXTENSION_NAME, &q->atomic_float2},
            {VK_KHR_WORKGROUP_MEMORY_EXPLICIT_LAYOUT_EXTENSION_NAME, &q->workgroup_layout},
            {VK_EXT_IMAGE_2D_VIEW_OF_3D_EXTENSION_NAME, &q->view_2d_of_3d},
            {VK_KHR_SHADER_CLOCK_EXTENSION_NAME, &q->shader_clock},
            {"VK_KHR_compute_shader_derivatives", &q->derivatives},
            {"VK_VALVE_shader_mixed_float_dot_product", &q->mixed_dot},
            {"VK_KHR_pipeline_binary", &q->pipeline_binary},
            {"VK_KHR_maintenance5", &q->maintenance5},
            {VK_KHR_PIPELINE_EXECUTABLE_PROPERTIES_EXTENSION_NAME, &q->executable_properties},
            {"VK_EXT_dynamic_rendering_unused_attachments", &q->unused_attachments},
        };
        for (const Optional& o : optional) {
            if (offered(o.extension)) {
                // The entries have different types, but Vulkan feature structures all begin with
                // sType and pNext. Add touches only pNext, so going through BoolFeatures links any
                // of them. The sType each one was constructed with stays as it is.
                chain.Add(*static_cast<Compat::BoolFeatures*>(o.structure));
            }
        }
    }
    // The driver fills every chained structure in this one call. Structures left out of the chain
    // keep their initial values.
    physical_device.getFeatures2(&q->features2);
    features = q->features2.features;
    {
        vk::StructureChain<vk::PhysicalDeviceProperties2, vk::PhysicalDeviceVulkan11Properties,
                           vk::PhysicalDeviceVulkan12Properties,
                           vk::PhysicalDeviceVulkan13Properties,
                           vk::PhysicalDevicePushDescriptorPropertiesKHR>
            props;
        // Unlinking only takes the structure out of the chain passed to the driver. The get call
        // below still works and then returns the default contents rather than device limits.
        if (!offered(VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME)) {
            props.unlink<vk::PhysicalDevicePushDescriptorPropertiesKHR>();
        }
        physical_device.getProperties2(&props.get<vk::PhysicalDeviceProperties2>());
        vk11_props = props.get<vk::PhysicalDeviceVulkan11Properties>();
        vk12_props = props.get<vk::PhysicalDeviceVulkan12Properties>();
        vk13_props = props.get<vk::PhysicalDeviceVulkan13Properties>();
        push_descriptor_props = props.get<vk::PhysicalDevicePushDescriptorPropertiesKHR>();
        // These copies outlive the local props chain, so their links into it are cleared.
        vk11_props.pNext = vk12_props.pNext = vk13_props.pNext = push_descriptor_props.pNext =
            nullptr;
    }
    LOG_INFO(LogClass, "Physical device subgroup size {}", vk11_props.subgroupSize);

    if (available_extensions.empty()) {
        LOG_CRITICAL(LogClass, "No extensions supported by device.");
        return false;
    }
    for (const char* name : RequiredExtensions) {
        ASSERT_MSG(TryAdd(name), "Required Vulkan extension unavailable: {}", name);
    }
    const char* missing = MissingRobustness2Feature(q->robustness2);
    ASSERT_MSG(missing == nullptr, "Required Vulkan feature unavailable: {}", missing);

    EnableOptionalExtensions(*q);

    // The device uses a single family with graphics support. The loop does not stop at the first
    // match, so the last graphics family wins: with graphics in families 0 and 2, index 2 is
    // chosen.
    std::vector<vk::QueueFamilyProperties> families = physical_device.getQueueFamilyProperties();
    if (families.empty()) {
        LOG_CRITICAL(LogClass, "Physical device reported no queues.");
        return false;
    }
    bool found = false;
    for (u32 i = 0; i < families.size(); ++i) {
        if (families[i].queueFlags & vk::QueueFlagBits::eGraphics) {
            queue_family_index = i;
            found = true;
        }
    }
    if (!found) {
        LOG_CRITICAL(LogClass, "Unable to find graphics and/or present queues.");
        return false;
    }
    // These members hold what the device reports. CallCreateDevice requests only a chosen subset,
    // so a bit set here does not by itself mean that the feature is enabled on the device.
    vk12_features = q->vk12;
    vk13_features = q->vk13;
    vk12_features.pNext = vk13_features.pNext = nullptr;
    q->length_before_dlss = enabled_extensions.size();
    MergeDlssExtensions();

    vk::Result result = CallCreateDevice(*q);
    // A retry makes sense only if DLSS actually lengthened the list; otherwise the second call
    // would be the same as the first. With 40 names before the merge and 43 after, a failure
    // disables the bridge, cuts the list back to 40 and tries once more. The result of the second
    // call is final.
    if (result != vk::Result::eSuccess && enabled_extensions.size() > q->length_before_dlss) {
        if (Dlss::Bridge* dlss = Dlss::Get()) {
            dlss->Disable(fmt::format("vkCreateDevice with NGX extensions failed: {}",
                                      vk::to_string(result)));
        }
        enabled_extensions.resize(q->length_before_dlss);
        result = CallCreateDevice(*q);
    }
    if (result != vk::Result::eSuccess) {
        LOG_CRITICAL(LogClass, "Failed to create device: {}", vk::to_string(result));
        return false;
    }
    // Loads the device-level function pointers into the global dispatcher. It comes before the
    // calls below because they use the new device.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(*device);
    // The flag goes in as a request and comes back as the outcome, so later code must read
    // caps.pipeline_binaries only after this point. The extension itself stays enabled on the
    // device either way.
    caps.pipeline_binaries =
        InitializePipelineBinaryCache(*device, caps.pipeline_binaries, pipeline_binary_key);
    if (Dlss::Bridge* dlss = Dlss::Get()) {
        dlss->Initialize(*instance, physical_device, *device);
    }
    // Only one queue is created, so index 0 is the only valid one, and both members hold the same
    // queue. Vulkan requires access to a queue to be externally synchronized, so submitting and
    // presenting must not run at the same time on different threads.
    graphics_queue = device->getQueue(queue_family_index, 0);
    present_queue = device->getQueue(queue_family_index, 0);
    CreateAllocator();
    return true;
}

// Appends the device extensions the DLSS bridge asks for. They are not checked against
// available_extensions; if the device rejects them, CreateDevice falls back to the shorter list.
// The local vector holds only pointers, so the bridge's strings must remain valid until device
// creation is over.
void Instance::MergeDlssExtensions() {
    Dlss::Bridge* dlss = Dlss::Get();
    if (!dlss) {
        return;
    }
    std::vector<const char*> names;
    dlss->AppendDeviceExtensions(*instance, physical_device, names);
    for (const char* name : names) {
        // Compares the text, since equal names may sit at different addresses. A name that is
        // already enabled is skipped, which avoids duplicates and keeps the new entries at the
        // tail, where they can be cut off.
        const bool listed =
            std::any_of(enabled_extensions.begin(), enabled_extensions.end(),
                        [name](const char* e) { return std::string_view{e} == name; });
        // The limit applies to these additions only. With 63 entries already in the list, one new
        // name is still appended and any further ones are left out.
        if (!listed && enabled_extensions.size() < MaxExtensions) {
            enabled_extensions.push_back(name);
        }
    }
}

// Builds the create info from scratch out of the query, caps and enabled_extensions, and changes
// none of them. That is what lets CreateDevice call it a second time after shortening the list.
vk::Result Instance::CallCreateDevice(const DeviceQuery& r) {
    const vk::PhysicalDeviceFeatures& f = r.features2.features;
    vk::PhysicalDeviceFeatures2 features2;
    vk::PhysicalDeviceFeatures& c = features2.features;
    // Each requested bit is copied from the reported one, so an unsupported feature is never asked
    // for here. Bits not listed stay VK_FALSE even if the device has them, so code that needs
    // another core feature must add it here. The same holds for the 1.1, 1.2 and 1.3 structures
    // below.
    c.robustBufferAccess = f.robustBufferAccess;
    c.imageCubeArray = f.imageCubeArray;
    c.independentBlend = f.independentBlend;
    c.geometryShader = f.geometryShader;
    c.tessellationShader = f.tessellationShader;
    c.sampleRateShading = f.sampleRateShading;
    c.dualSrcBlend = f.dualSrcBlend;
    c.logicOp = f.logicOp;
    c.multiDrawIndirect = f.multiDrawIndirect;
    c.depthClamp = f.depthClamp;
    c.depthBiasClamp = f.depthBiasClamp;
    c.fillModeNonSolid = f.fillModeNonSolid;
    c.depthBounds = f.depthBounds;
    c.wideLines = f.wideLines;
    c.multiViewport = f.multiViewport;
    c.samplerAnisotropy = f.samplerAnisotropy;
    c.vertexPipelineStoresAndAtomics = f.vertexPipelineStoresAndAtomics;
    c.fragmentStoresAndAtomics = f.fragmentStoresAndAtomics;
    c.shaderImageGatherExtended = f.shaderImageGatherExtended;
    c.shaderStorageImageExtendedFormats = f.shaderStorageImageExtendedFormats;
    c.shaderStorageImageMultisample = f.shaderStorageImageMultisample;
    c.shaderStorageImageReadWithoutFormat = f.shaderStorageImageReadWithoutFormat;
    c.shaderStorageImageWriteWithoutFormat = f.shaderStorageImageWriteWithoutFormat;
    c.shaderClipDistance = f.shaderClipDistance;
    c.shaderFloat64 = f.shaderFloat64;
    c.shaderInt64 = f.shaderInt64;
    c.shaderInt16 = f.shaderInt16;
    c.sparseBinding = f.sparseBinding;
    c.sparseResidencyBuffer = f.sparseResidencyBuffer;

    vk::PhysicalDeviceVulkan11Features vk11;
    vk11.storageBuffer16BitAccess = r.vk11.storageBuffer16BitAccess;
    vk11.shaderDrawParameters = r.vk11.shaderDrawParameters;

    vk::PhysicalDeviceVulkan12Features vk12;
    vk12.samplerMirrorClampToEdge = r.vk12.samplerMirrorClampToEdge;
    vk12.drawIndirectCount = r.vk12.drawIndirectCount;
    vk12.storageBuffer8BitAccess = r.vk12.storageBuffer8BitAccess;
    vk12.shaderBufferInt64Atomics = r.vk12.shaderBufferInt64Atomics;
    vk12.shaderSharedInt64Atomics = r.vk12.shaderSharedInt64Atomics;
    vk12.shaderFloat16 = r.vk12.shaderFloat16;
    vk12.shaderInt8 = r.vk12.shaderInt8;
    vk12.scalarBlockLayout = r.vk12.scalarBlockLayout;
    vk12.uniformBufferStandardLayout = r.vk12.uniformBufferStandardLayout;
    vk12.separateDepthStencilLayouts = r.vk12.separateDepthStencilLayouts;
    vk12.hostQueryReset = r.vk12.hostQueryReset;
    vk12.timelineSemaphore = r.vk12.timelineSemaphore;
    vk12.bufferDeviceAddress = r.vk12.bufferDeviceAddress;
    vk12.shaderOutputLayer = r.vk12.shaderOutputLayer;

    vk::PhysicalDeviceVulkan13Features vk13;
    vk13.robustImageAccess = r.vk13.robustImageAccess;
    vk13.shaderDemoteToHelperInvocation = r.vk13.shaderDemoteToHelperInvocation;
    vk13.subgroupSizeControl = r.vk13.subgroupSizeControl;
    vk13.synchronization2 = r.vk13.synchronization2;
    vk13.dynamicRendering = r.vk13.dynamicRendering;
    vk13.shaderIntegerDotProduct = r.vk13.shaderIntegerDotProduct;
    vk13.maintenance4 = r.vk13.maintenance4;

    vk::PhysicalDeviceCustomBorderColorFeaturesEXT border{VK_TRUE, VK_TRUE};
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT dynamic_state_3;
    // Of the many bits this extension offers only the color write mask is requested. Using another
    // dynamic state from it needs its bit copied here as well.
    dynamic_state_3.extendedDynamicState3ColorWriteMask =
        dynamic_state_3_features.extendedDynamicState3ColorWriteMask;
    vk::PhysicalDeviceDepthClipControlFeaturesEXT clip_control{VK_TRUE};
    vk::PhysicalDeviceDepthClipEnableFeaturesEXT clip_enable{VK_TRUE};
    // All three bits are demanded outright, which matches the three checked by
    // MissingRobustness2Feature.
    vk::PhysicalDeviceRobustness2FeaturesEXT robustness2{VK_TRUE, VK_TRUE, VK_TRUE};
    vk::PhysicalDeviceVertexInputDynamicStateFeaturesEXT vertex_input{VK_TRUE};
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT list_restart =
        primitive_topology_list_restart_features;
    vk::PhysicalDeviceFragmentShaderBarycentricFeaturesKHR barycentric{VK_TRUE};
    vk::PhysicalDeviceProvokingVertexFeaturesEXT provoking;
    provoking.provokingVertexLast = VK_TRUE;
    // Enables instance rate divisors but not a divisor of zero. This structure and robustness2 are
    // chained without a capability flag, so their extensions must be enabled on every device that
    // gets this far.
    vk::PhysicalDeviceVertexAttributeDivisorFeaturesEXT divisor{VK_TRUE, VK_FALSE};
    // This request and the similar ones below are prepared whether or not they are wanted. Their
    // VK_TRUE has no effect until link puts the structure into the chain.
    auto maintenance5 = Features(Compat::STRUCTURE_TYPE_MAINTENANCE_5_FEATURES);
    maintenance5.first = VK_TRUE;
    auto binaries = Features(Compat::STRUCTURE_TYPE_PIPELINE_BINARY_FEATURES);
    binaries.first = VK_TRUE;
    auto maintenance6 = Features(Compat::STRUCTURE_TYPE_MAINTENANCE_6_FEATURES);
    maintenance6.first = VK_TRUE;
    auto maintenance8 = Features(Compat::STRUCTURE_TYPE_MAINTENANCE_8_FEATURES);
    maintenance8.first = VK_TRUE;
    vk::PhysicalDeviceAttachmentFeedbackLoopLayoutFeaturesEXT feedback_layout{VK_TRUE};
    auto feedback_dynamic = Features(Compat::STRUCTURE_TYPE_FEEDBACK_LOOP_DYNAMIC_STATE_FEATURES);
    feedback_dynamic.first = VK_TRUE;
    // Only the two 32-bit float min/max bits are passed on; the extension's other features stay
    // off.
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT atomic_float2;
    atomic_float2.shaderBufferFloat32AtomicMinMax =
        shader_atomic_float2_features.shaderBufferFloat32AtomicMinMax;
    atomic_float2.shaderImageFloat32AtomicMinMax =
        shader_atomic_float2_features.shaderImageFloat32AtomicMinMax;
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR workgroup =
        workgroup_memory_explicit_layout_features;
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT view_2d_of_3d = image_2d_view_of_3d_features;
    vk::PhysicalDeviceImageViewMinLodFeaturesEXT min_lod{VK_TRUE};
    // Requests the subgroup clock only, leaving the device clock off even where it is reported.
    vk::PhysicalDeviceShaderClockFeaturesKHR clock;
    clock.shaderSubgroupClock = shader_clock_features.shaderSubgroupClock;
    vk::PhysicalDeviceComputeShaderDerivativesFeaturesNV derivatives =
        compute_shader_derivatives_features;
    auto mixed_dot = Features(Compat::STRUCTURE_TYPE_MIXED_FLOAT_DOT_PRODUCT_FEATURES);
    mixed_dot.first = VK_TRUE;
    vk::PhysicalDevicePipelineExecutablePropertiesFeaturesKHR executable;
    executable.pipelineExecutableInfo =
        pipeline_executable_properties_features.pipelineExecutableInfo;
    auto unused = Features(Compat::STRUCTURE_TYPE_UNUSED_ATTACHMENTS_FEATURES);
    unused.first = caps.dynamic_rendering_unused_attachments;

    static constexpr float queue_priorities[] = {1.0f};
    const vk::DeviceQueueCreateInfo queue_info{{}, queue_family_index, 1, queue_priorities};
    // The create info points at queue_info, the priority array and the storage of
    // enabled_extensions, so none of these may change before createDevice returns.
    // pEnabledFeatures stays null, as Vulkan demands when PhysicalDeviceFeatures2 is in the pNext
    // chain.
    vk::DeviceCreateInfo info{{}, queue_info, {}, enabled_extensions};
    Chain chain{&info.pNext};
    chain.Add(features2);
    chain.Add(vk11);
    chain.Add(vk12);
    chain.Add(vk13);
    // Chains a structure only if its extension was enabled, because passing one for an extension
    // that is not enabled is invalid usage. It takes the structure by reference, so the address
    // put in the chain is that of the local variable above and not of a temporary.
    auto link = [&chain](bool enabled, auto& structure) {
        if (enabled) {
            chain.Add(structure);
        }
    };
    link(caps.custom_border_color, border);
    link(caps.dynamic_state_3, dynamic_state_3);
    link(caps.depth_clip_control, clip_control);
    link(caps.depth_clip_enable, clip_enable);
    chain.Add(robustness2);
    link(caps.vertex_input_dynamic_state, vertex_input);
    link(caps.primitive_topology_list_restart, list_restart);
    link(caps.fragment_shader_barycentric, barycentric);
    link(caps.provoking_vertex, provoking);
    chain.Add(divisor);
    link(caps.maintenance5, maintenance5);
    link(caps.pipeline_binaries, binaries);
    link(caps.maintenance6, maintenance6);
    link(caps.maintenance8, maintenance8);
    link(caps.attachment_feedback_loop, feedback_layout);
    // Both feedback loop structures depend on the same flag, since that flag is set only when both
    // extensions were added.
    link(caps.attachment_feedback_loop, feedback_dynamic);
    link(caps.shader_atomic_float2, atomic_float2);
    link(caps.workgroup_memory_explicit_layout, workgroup);
    link(caps.image_2d_view_of_3d, view_2d_of_3d);
    link(caps.image_view_min_lod, min_lod);
    link(caps.shader_clock, clock);
    link(caps.compute_shader_derivatives, derivatives);
    link(caps.mixed_float_dot_product, mixed_dot);
    link(caps.pipeline_executable_properties, executable);
    link(caps.dynamic_rendering_unused_attachments, unused);

    vk::Device raw;
    const vk::Result result = physical_device.createDevice(&info, nullptr, &raw);
    if (result == vk::Result::eSuccess) {
        // The member takes ownership, so the device is destroyed together with it. The null is the
        // allocation callbacks argument and matches the null given to createDevice, as Vulkan
        // requires of the pair.
        device = vk::UniqueDevice{raw, vk::ObjectDestroy<vk::NoParent, vk::DispatchLoaderDynamic>{
                                           nullptr, VULKAN_HPP_DEFAULT_DISPATCHER}};
    } else if (raw) {
        raw.destroy();
    }
    return result;
}

} // namespace Vulkan
