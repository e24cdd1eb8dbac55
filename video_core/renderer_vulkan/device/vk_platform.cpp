/*
 * Brings up the Vulkan instance and its debug output, and turns failed results into a logged stop.
 * CreateInstance loads the global entry points, checks the version, filters the wanted layers and
 * extensions against what the loader offers, chains layer settings where they are understood, and
 * then reloads the dispatcher for the new instance. The debug messenger, the window surface and
 * object names depend on that last step, so the instance comes first. The default dispatcher is
 * shared by the whole program, and an atomic sink passes debug messages on to an observer.
 */
#include "video_core/renderer_vulkan/device/vk_platform.h"

#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>

#include <SDL_vulkan.h>
#include <fmt/ranges.h>

#include "common/emulator_settings.h"
#include "common/path_util.h"
#include "gpu/shim/window.h"
#include "video_core/renderer_vulkan/device/vk_compat.h"
#include "video_core/renderer_vulkan/device/vk_dlss_hooks.h"

// Defines the storage of the default dispatcher, so it must appear in exactly one source file of
// the program.
VULKAN_HPP_DEFAULT_DISPATCH_LOADER_DYNAMIC_STORAGE

namespace Vulkan {

namespace {

// Atomic because Vulkan may run the messenger's callback on whichever thread made the call, while
// another thread sets the sink.
std::atomic<DebugMessageSink> debug_sink{nullptr};

// The surface extension of each window system; Headless needs none.
struct SurfaceExtension {
    Frontend::WindowSystemType type;
    const char* name;
};
// Names here are string literals, so pointers to them stay valid in the lists that
// GetInstanceExtensions returns.
constexpr std::array SurfaceExtensions{
    SurfaceExtension{Frontend::WindowSystemType::Windows, "VK_KHR_win32_surface"},
    SurfaceExtension{Frontend::WindowSystemType::X11, "VK_KHR_xlib_surface"},
    SurfaceExtension{Frontend::WindowSystemType::Wayland, "VK_KHR_wayland_surface"},
};

bool Contains(const std::vector<vk::ExtensionProperties>& list, const char* name) {
    return std::any_of(list.begin(), list.end(), [name](const vk::ExtensionProperties& p) {
        return std::strcmp(p.extensionName, name) == 0;
    });
}

// Lists the instance extensions that one layer itself provides. A failed query yields an empty
// list, so CreateInstance treats that layer as one that offers no settings.
std::vector<vk::ExtensionProperties> LayerExtensions(const char* layer) {
    std::vector<vk::ExtensionProperties> list;
    const vk::Result result = EnumerateAll(list, [layer](u32* count, vk::ExtensionProperties* p) {
        return vk::enumerateInstanceExtensionProperties(layer, count, p);
    });
    if (result != vk::Result::eSuccess) {
        LOG_ERROR(LogClass, "Failed to query extension properties of {}: {}", layer,
                  vk::to_string(result));
        list.clear();
    }
    return list;
}

// The loader stays open for the life of the process.
vk::DynamicLoader& Loader() {
    // The static initializer runs once even when several threads arrive together, and later calls
    // reuse the same open library. Function pointers taken from it stay valid because it is not
    // closed in between.
    static std::unique_ptr<vk::DynamicLoader> dl = [] {
        try {
            return std::make_unique<vk::DynamicLoader>();
        } catch (const std::exception& e) {
            UNREACHABLE_MSG("Failed to open the Vulkan loader: {}", e.what());
        }
    }();
    return *dl;
}

// The loader's global entry points, for queries made before any instance.
void LoadGlobalEntryPoints() {
    // The queries below can be called before CreateInstance or from inside it; in the second case
    // the entry points are already there and nothing is loaded again.
    if (VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr != nullptr) {
        return;
    }
    auto get_proc = Loader().getProcAddress<PFN_vkGetInstanceProcAddr>("vkGetInstanceProcAddr");
    ASSERT_MSG(get_proc != nullptr, "The Vulkan loader has no vkGetInstanceProcAddr");
    VULKAN_HPP_DEFAULT_DISPATCHER.init(get_proc);
}

// The string is static because LayerSettings keeps its c_str() pointer. An exception while looking
// up the directory is caught here rather than passed on to instance creation.
const std::string& CrashDiagnosticPath() {
    static const std::string path = [] {
        try {
            return Common::FS::GetUserPathString(Common::FS::PathType::LogDir);
        } catch (const std::exception&) {
            return std::string{};
        }
    }();
    return path;
}

// Holds the layer settings together with the values they point at. The entries and `info` contain
// addresses of this object's own members, so a copy would still point into the first object; build
// it in place and keep it alive until vkCreateInstance has returned.
struct LayerSettings {
    VkBool32 on = VK_TRUE;
    VkBool32 off = VK_FALSE;
    VkBool32 sync = VK_FALSE;
    const char* crash_path = nullptr;
    std::array<Compat::LayerSetting, 12> settings{};
    Compat::LayerSettingsCreateInfo info{};

    LayerSettings() {
        // One value drives both synchronization entries below, so the validation itself and its
        // submit-time part are switched together.
        sync = EmulatorSettingsImpl::IsVkValidationSyncEnabled() ? VK_TRUE : VK_FALSE;
        crash_path = CrashDiagnosticPath().c_str();
        constexpr const char* v = "VK_LAYER_KHRONOS_validation";
        constexpr const char* c = "lunarg_crash_diagnostic";
        using enum Compat::LayerSettingType;
        // Each entry gives a layer, a setting, a type, a count of 1 and the address of the value.
        // A string value is passed as an array of char pointers, hence the address of crash_path
        // and not crash_path itself. The array's fixed size of 12 is also the count given to the
        // layers, so a new setting means a larger size.
        settings = {{
            {v, "validate_core", LAYER_SETTING_TYPE_BOOL32, 1, &on},
            {v, "validate_sync", LAYER_SETTING_TYPE_BOOL32, 1, &sync},
            {v, "syncval_submit_time_validation", LAYER_SETTING_TYPE_BOOL32, 1, &sync},
            {v, "gpuav_enable", LAYER_SETTING_TYPE_BOOL32, 1, &off},
            {v, "gpuav_descriptor_checks", LAYER_SETTING_TYPE_BOOL32, 1, &off},
            {v, "gpuav_buffers_validation", LAYER_SETTING_TYPE_BOOL32, 1, &off},
            {v, "gpuav_indirect_draws_buffers", LAYER_SETTING_TYPE_BOOL32, 1, &off},
            {v, "gpuav_indirect_dispatches_buffers", LAYER_SETTING_TYPE_BOOL32, 1, &off},
            {v, "gpuav_indirect_trace_rays_buffers", LAYER_SETTING_TYPE_BOOL32, 1, &off},
            {v, "gpuav_buffer_copies", LAYER_SETTING_TYPE_BOOL32, 1, &off},
            {c, "output_path", LAYER_SETTING_TYPE_STRING, 1, &crash_path},
            {c, "sync_after_commands", LAYER_SETTING_TYPE_BOOL32, 1, &on},
        }};
        info.settingCount = static_cast<u32>(settings.size());
        info.pSettings = settings.data();
    }
};

// Maps a message's severity to a log level. Warnings are lowered to info and only errors stay
// errors; a severity that matches no case is logged as info.
spdlog::level LevelOf(VkDebugUtilsMessageSeverityFlagBitsEXT severity) {
    switch (severity) {
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT:
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT:
        return spdlog::level::debug;
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT:
        return spdlog::level::info;
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT:
        return spdlog::level::error;
    default:
        return spdlog::level::info;
    }
}

} // namespace

// Collects the extensions wanted for this window system and settings, then keeps those the loader
// reports. A failed or empty query returns an empty list, and the caller carries on with that.
std::vector<const char*> GetInstanceExtensions(Frontend::WindowSystemType type, bool debug_utils) {
    LoadGlobalEntryPoints();
    std::vector<vk::ExtensionProperties> available;
    const vk::Result result = EnumerateAll(available, [](u32* count, vk::ExtensionProperties* p) {
        return vk::enumerateInstanceExtensionProperties(nullptr, count, p);
    });
    if (result != vk::Result::eSuccess || available.empty()) {
        LOG_ERROR(LogClass, "Failed to query extension properties: {}", vk::to_string(result));
        return {};
    }
    std::vector<const char*> candidates;
    // The device always enables VK_KHR_swapchain, which needs VK_KHR_surface
    // on the instance, so even a headless instance asks for it.
    if (type == Frontend::WindowSystemType::Headless) {
        candidates.push_back(VK_KHR_SURFACE_EXTENSION_NAME);
    } else {
        const auto surface = std::find_if(SurfaceExtensions.begin(), SurfaceExtensions.end(),
                                          [type](const auto& e) { return e.type == type; });
        // A window system missing from the table is logged but not fatal here; the general surface
        // extension is still requested.
        if (surface != SurfaceExtensions.end()) {
            candidates.push_back(surface->name);
        } else {
            LOG_ERROR(LogClass, "Presentation not supported on this platform");
        }
        candidates.push_back(VK_KHR_SURFACE_EXTENSION_NAME);
    }
    if (EmulatorSettingsImpl::IsHdrAllowed()) {
        candidates.push_back(VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME);
    }
    if (debug_utils) {
        candidates.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    }
    // Asking for an absent extension would make vkCreateInstance fail, so missing candidates are
    // dropped. The pointers come from the candidates, not from `available`, whose storage ends
    // with this function.
    std::vector<const char*> extensions;
    for (const char* name : candidates) {
        if (Contains(available, name)) {
            extensions.push_back(name);
        } else {
            LOG_INFO(LogClass, "Candidate instance extension {} is not available", name);
        }
    }
    return extensions;
}

// Works like GetInstanceExtensions, but a missing layer is logged as an error since the caller
// asked for it explicitly. The instance is then created without that layer.
std::vector<const char*> GetInstanceLayers(bool enable_validation, bool enable_crash_diagnostic) {
    LoadGlobalEntryPoints();
    std::vector<vk::LayerProperties> available;
    const vk::Result result = EnumerateAll(available, [](u32* count, vk::LayerProperties* p) {
        return vk::enumerateInstanceLayerProperties(count, p);
    });
    if (result != vk::Result::eSuccess || available.empty()) {
        LOG_ERROR(LogClass, "Failed to query layer properties: {}", vk::to_string(result));
        return {};
    }
    std::vector<const char*> candidates;
    if (enable_validation) {
        candidates.push_back(VALIDATION_LAYER_NAME);
    }
    if (enable_crash_diagnostic) {
        candidates.push_back(CRASH_DIAGNOSTIC_LAYER_NAME);
    }
    std::vector<const char*> layers;
    for (const char* name : candidates) {
        const bool present =
            std::any_of(available.begin(), available.end(), [name](const vk::LayerProperties& p) {
                return std::strcmp(p.layerName, name) == 0;
            });
        if (present) {
            layers.push_back(name);
        } else {
            LOG_ERROR(LogClass, "Requested layer {} is not available", name);
        }
    }
    return layers;
}

vk::UniqueInstance CreateInstance(Frontend::WindowSystemType type, bool enable_validation,
                                  bool enable_crash_diagnostic) {
    LOG_INFO(LogClass, "Creating vulkan instance");
    auto get_proc = Loader().getProcAddress<PFN_vkGetInstanceProcAddr>("vkGetInstanceProcAddr");
    ASSERT_MSG(get_proc != nullptr, "The Vulkan loader has no vkGetInstanceProcAddr");
    VULKAN_HPP_DEFAULT_DISPATCHER.init(get_proc);

    u32 version = VK_API_VERSION_1_0;
    // A Vulkan 1.0 loader lacks this entry point, so the version stays 1.0 and the check below
    // reports it instead of a null call.
    if (VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumerateInstanceVersion != nullptr) {
        const vk::Result result = vk::enumerateInstanceVersion(&version);
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to query Vulkan API version: {}",
                   vk::to_string(result));
    }
    ASSERT_MSG(version >= VK_API_VERSION_1_3,
               "Vulkan {}.{} is required, but only {}.{} is supported by instance!", 1, 3,
               VK_API_VERSION_MAJOR(version), VK_API_VERSION_MINOR(version));

    const std::vector<const char*> layers =
        GetInstanceLayers(enable_validation, enable_crash_diagnostic);
    std::vector<const char*> extensions = GetInstanceExtensions(type, true);
    bool layer_settings = false;
    bool validation_features = false;
    // Decides how each enabled layer can be configured. Validation features are considered only
    // for a validation layer without the settings extension; another layer without it just gets
    // the log line.
    for (const char* layer : layers) {
        const auto offered = LayerExtensions(layer);
        if (Contains(offered, Compat::LAYER_SETTINGS_EXTENSION_NAME)) {
            layer_settings = true;
        } else {
            LOG_ERROR(LogClass, "Settings for layer {} not available.", layer);
            validation_features |= std::strcmp(layer, VALIDATION_LAYER_NAME) == 0 &&
                                   Contains(offered, VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME);
        }
    }
    // The flag covers all layers together, so the extension is added once even when both layers
    // offer it.
    if (layer_settings) {
        extensions.push_back(Compat::LAYER_SETTINGS_EXTENSION_NAME);
    }
    // A validation layer that predates layer settings still takes
    // synchronization validation through its own features structure.
    const bool sync_features =
        !layer_settings && validation_features && EmulatorSettingsImpl::IsVkValidationSyncEnabled();
    if (sync_features) {
        extensions.push_back(VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME);
    }
    // Extensions added here reach the create info only because this runs before it is built: the
    // structure keeps a pointer to the vector's data and its size, so the vector must not change
    // afterwards.
    if (DlssHooks* dlss = DlssHooks::Current()) {
        dlss->AppendInstanceExtensions(extensions);
    }
    LOG_INFO(LogClass, "Enabled instance extensions: {}", fmt::join(extensions, ", "));
    LOG_INFO(LogClass, "Enabled instance layers: {}", fmt::join(layers, ", "));

    const vk::ApplicationInfo app_info{"Corvane", VK_MAKE_API_VERSION(0, 1, 0, 0), "Corvane Vulkan",
                                       VK_MAKE_API_VERSION(0, 1, 0, 0), version};
    const LayerSettings settings;
    vk::InstanceCreateInfo info{{}, &app_info, layers, extensions};
    // An unknown structure in the chain is invalid usage: the settings go
    // along only when a layer understands them.
    if (layer_settings) {
        info.pNext = &settings.info;
    }
    constexpr std::array sync_enables{vk::ValidationFeatureEnableEXT::eSynchronizationValidation};
    const vk::ValidationFeaturesEXT sync_info{sync_enables, {}};
    if (sync_features) {
        // This cannot overwrite the layer settings set above, because sync_features requires
        // layer_settings to be false. At most one structure is chained.
        info.pNext = &sync_info;
    }
    VkInstance raw = VK_NULL_HANDLE;
    const vk::Result result =
        static_cast<vk::Result>(VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateInstance(
            reinterpret_cast<const VkInstanceCreateInfo*>(&info), nullptr, &raw));
    if (result != vk::Result::eSuccess) {
        // A handle left behind by a failed call is destroyed before the assertion stops the
        // program, provided the entry point was loaded.
        if (raw != VK_NULL_HANDLE && VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyInstance) {
            VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyInstance(raw, nullptr);
        }
        ASSERT_MSG(false, "Failed to create instance: {}", vk::to_string(result));
    }
    const vk::Instance instance{raw};
    // Loads the instance-level functions, among them those for debug messengers. Calls such as
    // CreateDebugCallback need this to have happened.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(instance);
    return vk::UniqueInstance{instance, vk::ObjectDestroy<vk::NoParent, vk::DispatchLoaderDynamic>{
                                            nullptr, VULKAN_HPP_DEFAULT_DISPATCHER}};
}

// Needs an instance created with the debug-utils extension and the dispatcher already loaded for
// it. The returned handle destroys the messenger, so it has to go before the instance does.
vk::UniqueDebugUtilsMessengerEXT CreateDebugCallback(vk::Instance instance) {
    using Severity = vk::DebugUtilsMessageSeverityFlagBitsEXT;
    using Type = vk::DebugUtilsMessageTypeFlagBitsEXT;
    // Subscribes to all four severities; how loud each one is gets decided later, in LevelOf.
    const vk::DebugUtilsMessengerCreateInfoEXT info{
        {},
        Severity::eVerbose | Severity::eInfo | Severity::eWarning | Severity::eError,
        Type::eGeneral | Type::eValidation | Type::ePerformance,
        &DebugUtilsCallback};
    vk::DebugUtilsMessengerEXT messenger;
    const vk::Result result = instance.createDebugUtilsMessengerEXT(&info, nullptr, &messenger);
    if (result != vk::Result::eSuccess) {
        if (messenger) {
            instance.destroyDebugUtilsMessengerEXT(messenger);
        }
        ASSERT_MSG(false, "Failed to create debug callback: {}", vk::to_string(result));
    }
    return vk::UniqueDebugUtilsMessengerEXT{messenger, instance};
}

VKAPI_ATTR VkBool32 VKAPI_CALL DebugUtilsCallback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                  VkDebugUtilsMessageTypeFlagsEXT types,
                                                  const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                  void*) {
    // Either the data or its strings may be null, and the placeholder keeps both the log call and
    // the sink free of null pointers.
    const char* id = data && data->pMessageIdName ? data->pMessageIdName : "<null>";
    const char* text = data && data->pMessage ? data->pMessage : "<null>";
    TARVEX_LOG_AT(LevelOf(severity), LogClass, "{}: {}", id, text);
    // The sink is loaded once into a local, so clearing it from another thread between the test
    // and the call cannot turn this into a null call. The strings belong to the caller of the
    // callback, so a sink that keeps them must copy them.
    if (const DebugMessageSink sink = debug_sink.load()) {
        sink(static_cast<vk::DebugUtilsMessageSeverityFlagBitsEXT>(severity),
             vk::DebugUtilsMessageTypeFlagsEXT(types), id, text);
    }
    return VK_FALSE;
}

// Null turns the observer off. A callback on another thread that has already loaded the previous
// sink may still call it after this returns, so that function must remain callable.
void SetDebugMessageSink(DebugMessageSink sink) {
    debug_sink.store(sink);
}

// Needs a window that is not headless and an instance with the matching surface extension from
// GetInstanceExtensions; every failure ends the program. The result is a plain handle, so the
// caller must destroy it, and before the instance.
vk::SurfaceKHR CreateSurface(vk::Instance instance, const Frontend::WindowSDL& window) {
    if (window.System() == Frontend::WindowSystemType::Headless) {
        LOG_CRITICAL(LogClass, "Presentation not supported on this platform");
        UNREACHABLE();
    }
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    if (!SDL_Vulkan_CreateSurface(window.GetSDLWindow(), static_cast<VkInstance>(instance),
                                  &surface)) {
        LOG_CRITICAL(LogClass, "Failed to initialize {} surface: {}",
                     window.System() == Frontend::WindowSystemType::Wayland ? "Wayland" : "X11",
                     SDL_GetError());
        UNREACHABLE();
    }
    if (surface == VK_NULL_HANDLE) {
        LOG_CRITICAL(LogClass, "Presentation not supported on this platform");
        UNREACHABLE();
    }
    return vk::SurfaceKHR{surface};
}

// Builds the message with the location of the failing Check call rather than of this function.
// With `what` as "submit" and a lost device it reads "Failed to submit: vk::Result=ErrorDeviceLost
// at file:line"; with no text the middle part is left out.
void CheckFailed(vk::Result result, std::string_view what, const std::source_location& loc) {
    const std::string_view file = Common::Log::FileName(loc.file_name());
    std::string message =
        what.empty() ? fmt::format("Assertion Failed!\nvk::Result={} at {}:{}",
                                   vk::to_string(result), file, loc.line())
                     : fmt::format("Assertion Failed!\nFailed to {}: vk::Result={} at {}:{}", what,
                                   vk::to_string(result), file, loc.line());
    Common::Log::Write("Debug", spdlog::level::critical, "vk_platform.h", __LINE__, "Check",
                       std::move(message));
    assert_fail_impl();
}

void SetObjectNameRaw(vk::Device device, vk::ObjectType type, u64 handle, const char* name) {
    if (VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT == nullptr) {
        return;
    }
    const vk::DebugUtilsObjectNameInfoEXT info{type, handle, name};
    // A refused name affects only debugging tools, so it is logged at debug level and the caller
    // is not told.
    const vk::Result result = device.setDebugUtilsObjectNameEXT(&info);
    if (result != vk::Result::eSuccess) {
        LOG_DEBUG(LogClass, "Could not set object debug name: {}", vk::to_string(result));
    }
}

} // namespace Vulkan
