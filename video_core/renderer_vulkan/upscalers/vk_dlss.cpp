/*
 * Drives DLSS through a bridge library that is loaded at run time and reached through a table of
 * function pointers. One process-wide object moves through fixed steps: load and configure the
 * bridge, add instance extensions, add device extensions, initialize, then create a feature and
 * evaluate it per frame. Each step checks a flag set by an earlier one, so the calls must come in
 * that order. A failure in any step up to initialization goes through Impl::Fail, which turns the
 * back end off for the rest of the process and keeps the reason as text.
 */
#include "video_core/renderer_vulkan/upscalers/vk_dlss.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <span>
#include <system_error>

#include "common/string_util.h"
#include "host/library.h"
#include "host/switch_rules.h"
#include "video_core/renderer_vulkan/upscalers/vk_dlss_bridge.h"

namespace Vulkan {

namespace {

constexpr const char* BridgeFile = "port_dlss.dll";
constexpr const char* RuntimeFile = "nvngx_dlss.dll";
constexpr u32 NvidiaVendorId = 0x10DE;

using ExtensionList = std::span<const VkExtensionProperties>;

// The length is bounded by the array size, so a name that fills the whole array without a
// terminator is not read past its end.
std::string_view ExtensionName(const VkExtensionProperties& extension) {
    return {extension.extensionName, strnlen(extension.extensionName, VK_MAX_EXTENSION_NAME_SIZE)};
}

// Calls a Vulkan enumeration until it reports a complete list.
template <typename Call>
bool EnumerateExtensions(Call&& call, std::vector<VkExtensionProperties>& out) {
    // The list can grow between the call that asks for the count and the call that fills it.
    // Vulkan then answers VK_INCOMPLETE, and the loop starts again with a fresh count.
    for (;;) {
        u32 count = 0;
        if (call(&count, nullptr) != VK_SUCCESS) {
            return false;
        }
        out.resize(count);
        const VkResult result = call(&count, out.data());
        if (result == VK_INCOMPLETE) {
            continue;
        }
        // The second call writes back how many entries it filled, which may be fewer than were
        // counted. Shrinking drops the blank entries left at the end.
        out.resize(count);
        return result == VK_SUCCESS;
    }
}

bool EnumerateInstanceExtensions(std::vector<VkExtensionProperties>& out) {
    // The dispatcher's pointer is null until the Vulkan loader functions have been loaded; the
    // query then reports failure instead of calling through null.
    const auto enumerate = VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumerateInstanceExtensionProperties;
    return enumerate && EnumerateExtensions(
                            [enumerate](u32* count, VkExtensionProperties* list) {
                                return enumerate(nullptr, count, list);
                            },
                            out);
}

bool EnumerateDeviceExtensions(vk::PhysicalDevice physical_device,
                               std::vector<VkExtensionProperties>& out) {
    const auto enumerate = VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumerateDeviceExtensionProperties;
    return enumerate && EnumerateExtensions(
                            [enumerate, physical_device](u32* count, VkExtensionProperties* list) {
                                return enumerate(physical_device, nullptr, count, list);
                            },
                            out);
}

// Every required extension offered under its name, at least at its version;
// the first one that is not is printed.
bool AllOffered(ExtensionList required, const std::vector<VkExtensionProperties>& offered) {
    // An empty requirement list passes. With a need of version 2, an offer of version 1 under the
    // same name fails and an offer of version 3 passes.
    for (const VkExtensionProperties& need : required) {
        const bool found =
            std::any_of(offered.begin(), offered.end(), [&need](const VkExtensionProperties& e) {
                return ExtensionName(e) == ExtensionName(need) && e.specVersion >= need.specVersion;
            });
        if (!found) {
            const std::string_view name = ExtensionName(need);
            std::printf("DLSS: missing Vulkan extension %.*s\n", int(name.size()), name.data());
            return false;
        }
    }
    return true;
}

// The bridge's answer to an extension query; false when it failed or claims
// entries without a list.
bool BridgeList(PortDlssBool ok, u32 count, const VkExtensionProperties* list, ExtensionList& out) {
    // A count of zero is a valid answer even with a null list and gives an empty span. The span
    // only views the bridge's memory, so names that must last are copied by AppendNames.
    if (!ok || (count != 0 && list == nullptr)) {
        return false;
    }
    out = count == 0 ? ExtensionList{} : ExtensionList{list, count};
    return true;
}

// Copies the names (their texts must outlive the caller's list) and appends
// each one the list does not hold yet.
void AppendNames(ExtensionList required, std::deque<std::string>& kept,
                 std::vector<const char*>& names) {
    for (const VkExtensionProperties& need : required) {
        // The deque never moves existing elements when it grows at the end, so c_str() pointers
        // handed out earlier stay valid. In a vector, reallocation would move short strings and
        // leave those pointers dangling.
        const std::string& name = kept.emplace_back(ExtensionName(need));
        // Compares text, not pointers, so a name the caller already added from its own literal is
        // not listed twice. The copy stays in the deque unused in that case.
        const bool listed =
            std::any_of(names.begin(), names.end(), [&name](const char* n) { return name == n; });
        if (!listed) {
            names.push_back(name.c_str());
        }
    }
}

bool TableComplete(const PortDlssApi& api) {
    return api.configure && api.instance_extensions && api.device_extensions && api.initialize &&
           api.create_feature && api.evaluate && api.release_feature && api.shutdown;
}

const PortDlssApi* LoadTable(void* module) {
    const auto get_api =
        reinterpret_cast<PortDlssGetApiFn>(Host::LibrarySymbol(module, PortDlssGetApiName));
    const PortDlssApi* api = get_api ? get_api() : nullptr;
    // The version is compared before the entries are looked at, because the layout of the table is
    // only known for a matching version. Callers may then use each entry without a null check.
    if (!api || api->version != PortDlssApiVersion || !TableComplete(*api)) {
        return nullptr;
    }
    return api;
}

std::filesystem::path DataFolder(const std::filesystem::path& executable_folder) {
    const char* user_dir = std::getenv("TARVEX_GPU_USER_DIR");
    // A variable that is set but empty counts as unset, so the folder falls back to the one beside
    // the executable.
    const std::filesystem::path base =
        user_dir && *user_dir ? std::filesystem::path{user_dir} : executable_folder;
    return base / "dlss";
}

void LogFromBridge(int32_t level, const char* message) {
    std::printf("DLSS: %s%s\n", level != 0 ? "warning: " : "", message ? message : "");
}

u32 PresetFromEnvironment() {
    return static_cast<u32>(
        Host::NumberSwitch("TARVEX_DLSS_PRESET", std::getenv("TARVEX_DLSS_PRESET")));
}

PortDlssImage ToBridge(const Dlss::Resource& r) {
    return {
        .image = static_cast<VkImage>(r.image),
        .view = static_cast<VkImageView>(r.view),
        .range = {.aspectMask = r.aspect,
                  .baseMipLevel = 0,
                  .levelCount = 1,
                  .baseArrayLayer = 0,
                  .layerCount = 1},
        .format = static_cast<VkFormat>(r.format),
        .width = r.width,
        .height = r.height,
    };
}

// A function-local static is built on first use, so it is ready even when called during static
// initialization.
std::filesystem::path& TestFolder() {
    static std::filesystem::path folder;
    return folder;
}

// Kept at namespace scope because the atexit handler takes no captures and has to find the object
// this way.
Dlss* process_dlss = nullptr;

Dlss* CreateProcessDlss() {
    const char* switch_text = std::getenv("TARVEX_DLSS");
    // Only the first character is tested, so "0" and "01" both turn DLSS off, while an unset or
    // empty variable leaves it on.
    if (switch_text && switch_text[0] == '0') {
        return nullptr;
    }
    const std::filesystem::path folder =
        TestFolder().empty() ? Host::ExecutableFolder() : TestFolder();
    std::error_code error;
    // The error_code overloads return false instead of throwing, so an unreadable folder is
    // treated like a missing file and no object is created.
    if (folder.empty() || !std::filesystem::is_regular_file(folder / BridgeFile, error) ||
        !std::filesystem::is_regular_file(folder / RuntimeFile, error)) {
        return nullptr;
    }
    // The object is never deleted. Shutdown at exit ends the bridge session, while the extension
    // names and the loaded module stay valid until the process ends.
    process_dlss = new Dlss(folder);
    std::atexit([] { process_dlss->Shutdown(); });
    return process_dlss;
}

} // namespace

struct Dlss::Impl {
    void* module = nullptr; // never unloaded
    const PortDlssApi* api = nullptr;
    // The caller's lists point into these: a deque keeps them in place.
    std::deque<std::string> instance_extensions;
    std::deque<std::string> device_extensions;
    FeatureDesc feature;
    bool feature_created = false;
    std::string reason;
    // Cleared by Fail and never set again, so one failure is final. The ready flags below record
    // which steps have succeeded.
    bool usable = true;
    bool instance_ready = false;
    bool device_ready = false;
    bool initialized = false;
    bool available = false;

    // May be called more than once; the last reason replaces the earlier one. The initialized flag
    // is left alone so that Shutdown can still close a session that was started.
    void Fail(std::string_view why) {
        usable = false;
        available = false;
        reason = why;
        std::printf("DLSS: unavailable (%.*s)\n", int(why.size()), why.data());
    }
};

Dlss* Dlss::Get() {
    // The result of the first call is kept for good, including null. Changes to the environment or
    // to the test folder after that have no effect.
    static Dlss* const dlss = CreateProcessDlss();
    return dlss;
}

namespace {
// Instance and device creation reach this back end through the device's
// hook; every program that links the back end registers it before main.
[[maybe_unused]] const bool dlss_registered_with_device = [] {
    // Registers only a function; the bridge is not loaded until the hook is first called, so
    // static initialization stays cheap.
    DlssHooks::RegisterBackEnd([]() -> DlssHooks* { return Dlss::Get(); });
    return true;
}();
} // namespace

void Dlss::SetExecutableFolderForTests(const std::filesystem::path& folder) {
    TestFolder() = folder;
}

Dlss::Dlss(const std::filesystem::path& executable_folder) : impl{std::make_unique<Impl>()} {
    impl->module = Host::OpenLibrary(executable_folder / BridgeFile);
    impl->api = LoadTable(impl->module);
    if (!impl->api) {
        impl->Fail("port_dlss.dll is missing or from another version");
        return;
    }
    const std::filesystem::path data_folder = DataFolder(executable_folder);
    std::error_code ignored;
    // A failure to create the folder is not fatal here; configure still gets the path and decides
    // the outcome.
    std::filesystem::create_directories(data_folder, ignored);
    const std::wstring executable_text = Common::UTF8ToWide(executable_folder.native());
    const std::wstring data_text = Common::UTF8ToWide(data_folder.native());
    if (!impl->api->configure(executable_text.c_str(), data_text.c_str(), &LogFromBridge)) {
        impl->Fail("bridge configuration failed");
    }
}

// Defined here because the unique_ptr needs the complete Impl type to destroy it.
Dlss::~Dlss() = default;

void Dlss::AppendInstanceExtensions(std::vector<const char*>& names) {
    if (!impl->usable) {
        return;
    }
    u32 count = 0;
    const VkExtensionProperties* list = nullptr;
    ExtensionList required;
    const PortDlssBool ok = impl->api->instance_extensions(&count, &list);
    if (!BridgeList(ok, count, list, required)) {
        impl->Fail("instance extension query failed");
        return;
    }
    std::vector<VkExtensionProperties> offered;
    if (!EnumerateInstanceExtensions(offered) || !AllOffered(required, offered)) {
        impl->Fail("required Vulkan instance extensions are missing");
        return;
    }
    // Reached only after all checks pass, so a failure leaves the caller's list untouched and
    // instance creation can go on without DLSS.
    AppendNames(required, impl->instance_extensions, names);
    impl->instance_ready = true;
}

void Dlss::AppendDeviceExtensions(vk::Instance instance, vk::PhysicalDevice physical_device,
                                  std::vector<const char*>& names) {
    // If the instance step did not succeed, the instance lacks the needed extensions, so the
    // device step is skipped without a new failure message.
    if (!impl->usable || !impl->instance_ready) {
        return;
    }
    VkPhysicalDeviceProperties properties{};
    VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceProperties(physical_device, &properties);
    // Tested before the bridge is asked, so other vendors' GPUs get a clear reason instead of a
    // failed query.
    if (properties.vendorID != NvidiaVendorId) {
        impl->Fail("not an NVIDIA GPU");
        return;
    }
    u32 count = 0;
    const VkExtensionProperties* list = nullptr;
    ExtensionList required;
    const PortDlssBool ok = impl->api->device_extensions(instance, physical_device, &count, &list);
    if (!BridgeList(ok, count, list, required)) {
        impl->Fail("this GPU or driver does not support DLSS (GeForce RTX needed)");
        return;
    }
    std::vector<VkExtensionProperties> offered;
    if (!EnumerateDeviceExtensions(physical_device, offered) || !AllOffered(required, offered)) {
        impl->Fail("required Vulkan device extensions are missing");
        return;
    }
    AppendNames(required, impl->device_extensions, names);
    impl->device_ready = true;
}

void Dlss::Disable(std::string_view reason) {
    impl->Fail(reason);
}

void Dlss::Initialize(vk::Instance instance, vk::PhysicalDevice physical_device,
                      vk::Device device) {
    if (!impl->usable || !impl->device_ready || impl->initialized) {
        return;
    }
    // Set before the call, so a failed attempt is not repeated and Shutdown still reaches the
    // bridge afterwards.
    impl->initialized = true;
    if (!impl->api->initialize(instance, physical_device, device,
                               VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr,
                               VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr)) {
        impl->Fail("NVIDIA NGX initialization failed (update the GPU driver)");
        return;
    }
    impl->available = true;
    std::printf("DLSS: ready\n");
}

bool Dlss::Available() const {
    return impl->available;
}

std::string Dlss::Problem() const {
    return impl->reason;
}

// The limits sit a little below round ratios so that rounded sizes still land in the right step:
// 3.0 gives 4, 2.0 gives 3, 1.7 gives 2, 1.5 gives 1 and 1.0 gives 0.
int Dlss::QualityForScale(float scale) {
    if (scale >= 2.9f) {
        return 4;
    }
    if (scale >= 1.95f) {
        return 3;
    }
    if (scale >= 1.65f) {
        return 2;
    }
    return scale > 1.01f ? 1 : 0;
}

bool Dlss::HasFeature(const FeatureDesc& desc) const {
    return impl->feature_created && desc == impl->feature;
}

bool Dlss::CreateFeature(vk::CommandBuffer cmd, const FeatureDesc& desc) {
    if (!impl->available) {
        return false;
    }
    // Cleared first, so if creation fails HasFeature and Evaluate both answer false instead of
    // relying on the earlier feature.
    impl->feature_created = false;
    // Read once, on the first call that gets this far; later changes to the variable are not seen.
    static const u32 preset = PresetFromEnvironment();
    const PortDlssFeatureParameters params{
        .render_width = desc.render_width,
        .render_height = desc.render_height,
        .output_width = desc.output_width,
        .output_height = desc.output_height,
        .quality = u32(desc.quality),
        .reserved = 0,
        .preset = preset,
        .hdr = desc.hdr ? 1u : 0u,
    };
    if (!impl->api->create_feature(cmd, &params)) {
        return false;
    }
    impl->feature = desc;
    impl->feature_created = true;
    return true;
}

bool Dlss::Evaluate(vk::CommandBuffer cmd, const Frame& frame) {
    // Returns before recording anything when no feature exists, so the caller can tell from false
    // that the output was not produced by this call.
    if (!impl->available || !impl->feature_created) {
        return false;
    }
    const PortDlssEvaluationParameters params{
        .color = ToBridge(frame.color),
        .depth = ToBridge(frame.depth),
        .motion = ToBridge(frame.motion),
        .output = ToBridge(frame.output),
        .jitter_x = frame.jitter_x,
        .jitter_y = frame.jitter_y,
        .reset = frame.reset ? 1u : 0u,
        .frame_time_ms = frame.frame_time_ms,
        .sharpness = frame.sharpness,
    };
    return impl->api->evaluate(cmd, &params) != 0;
}

void Dlss::ReleaseFeature() {
    impl->feature_created = false;
    // The table is null when the constructor could not load the bridge, and this method may still
    // be called on such an object.
    if (impl->api) {
        impl->api->release_feature();
    }
}

void Dlss::Shutdown() {
    impl->available = false;
    impl->feature_created = false;
    // Clearing initialized makes a second call skip the bridge, so an explicit shutdown followed
    // by the one at exit closes the session once.
    if (impl->api && impl->initialized) {
        impl->api->shutdown();
        impl->initialized = false;
    }
}

} // namespace Vulkan
