/*
 * Answers a command line's questions about the machine's Vulkan devices: which there are, whether
 * the chosen one can blit a fixed set of formats, and whether it suits live resolution changes.
 * Run settles the option first, then opens Devices, and either lists them all or picks one through
 * ChooseDevice and questions it. ReadFacts turns a device handle into plain values, and
 * RanksAbove, JudgeLiveResolution, JudgeBlits and ListLine decide from such values without calling
 * Vulkan. Devices owns the instance, and its handles are valid only while it lives. The answers of
 * --list and --live-resolution go to standard output, judgements and failures to standard error.
 */
#include "tools/scaleprobe/scaleprobe.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "host/switch_rules.h"

namespace ScaleProbe {
namespace {

constexpr const char* USAGE =
    "usage: scaleprobe [--list | --live-resolution | --help]\n"
    "  (no option)        check that the chosen GPU can blit the scene proxies' five\n"
    "                     formats: status 0 when it can, 1 when it cannot\n"
    "  --list             one line per Vulkan device: index, name, type, on/off, and 1\n"
    "                     for the automatic choice\n"
    "  --live-resolution  1 when the chosen GPU suits live resolution changes, else 0\n"
    "  -h, --help         this text\n"
    "TARVEX_GPU_ID picks the device by its index, as for tarvex-probe.\n"
    "See docs/companion-programs.md.\n";

// The minor number counts only when the majors are equal: asked for 1.3, 2.0 passes and 1.2 does
// not. The patch number is ignored.
bool AtLeastVersion(std::uint32_t version, std::uint32_t major, std::uint32_t minor) {
    const std::uint32_t have_major = VK_API_VERSION_MAJOR(version);
    return have_major > major || (have_major == major && VK_API_VERSION_MINOR(version) >= minor);
}

// Each rule: 1 when a wins it, -1 when b does, 0 when it does not separate them.
int CompareBy(bool a_has, bool b_has) {
    return a_has == b_has ? 0 : (a_has ? 1 : -1);
}

// The order matters: CheckBlits fills its feature flags by position in this table, and JudgeBlits
// reads them back the same way.
constexpr std::array<BlitFormat, 5> BLIT_FORMATS{{
    {VK_FORMAT_R8G8B8A8_UNORM, "RGBA8"},
    {VK_FORMAT_R8G8B8A8_SRGB, "RGBA8 sRGB"},
    {VK_FORMAT_B10G11R11_UFLOAT_PACK32, "B10G11R11"},
    {VK_FORMAT_R16G16B16A16_SFLOAT, "RGBA16F"},
    {VK_FORMAT_D32_SFLOAT_S8_UINT, "D32S8"},
}};

// Proprietary drivers whose live resolution changes are known to fail.
constexpr std::array<VkDriverId, 2> PRESET_BLOCKING_DRIVERS{VK_DRIVER_ID_AMD_PROPRIETARY,
                                                            VK_DRIVER_ID_INTEL_PROPRIETARY_WINDOWS};

// Virtual GPUs and CPU devices share "other" with any type Vulkan may add later.
const char* TypeName(VkPhysicalDeviceType type) {
    switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
        return "discrete";
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
        return "integrated";
    default:
        return "other";
    }
}

// Formats twice: the first pass only measures, the second writes. The measured size leaves out the
// terminating null, so the second pass is given one byte more and puts its null on the string's
// own. A formatting error (negative size) gives an empty string. The values pass through C
// varargs, so strings must come in as c_str().
std::string Format(const char* format, auto... values) {
    const int size = std::snprintf(nullptr, 0, format, values...);
    std::string text(static_cast<std::size_t>(std::max(size, 0)), '\0');
    std::snprintf(text.data(), text.size() + 1, format, values...);
    return text;
}

// Any result but VK_SUCCESS counts as not listed, VK_INCOMPLETE included, so a failed query turns
// live resolution changes off on the vendor that needs the extension.
bool ListsBarycentric(VkPhysicalDevice device) {
    std::uint32_t count = 0;
    if (vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr) != VK_SUCCESS) {
        return false;
    }
    std::vector<VkExtensionProperties> extensions(count);
    if (vkEnumerateDeviceExtensionProperties(device, nullptr, &count, extensions.data()) !=
        VK_SUCCESS) {
        return false;
    }
    return std::any_of(extensions.begin(), extensions.end(), [](const VkExtensionProperties& e) {
        return std::strcmp(e.extensionName, VK_KHR_FRAGMENT_SHADER_BARYCENTRIC_EXTENSION_NAME) == 0;
    });
}

// The driver's identity can be asked for this way from Vulkan 1.2 on. An older device, or an
// instance without the entry point, gives no value, which ListLine treats as a driver that blocks
// nothing.
std::optional<VkDriverId> ReadDriver(PFN_vkGetPhysicalDeviceProperties2 properties2,
                                     VkPhysicalDevice device, const DeviceFacts& facts) {
    if (properties2 == nullptr || !AtLeastVersion(facts.api_version, 1, 2)) {
        return std::nullopt;
    }
    VkPhysicalDeviceDriverProperties driver{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
    VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    // The driver properties are filled only because they hang on this chain; properties itself is
    // not read afterwards.
    properties.pNext = &driver;
    properties2(device, &properties);
    return driver.driverID;
}

// The instance and its device list, released on every way out.
class Devices {
public:
    // Physical devices belong to the instance and need no release of their own. The unique_ptr
    // member rules out copies, so the instance is destroyed once.
    ~Devices() {
        if (instance_ != VK_NULL_HANDLE) {
            vkDestroyInstance(instance_, nullptr);
        }
    }

    // Returns the failure message, or nullptr.
    const char* Open() {
        VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
        app.pApplicationName = "port scene scaling probe";
        app.apiVersion = VK_API_VERSION_1_3;
        VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
        info.pApplicationInfo = &app;
        if (vkCreateInstance(&info, nullptr, &instance_) != VK_SUCCESS) {
            // The handle's value is not to be relied on after a failed creation; clearing it keeps
            // the destructor from destroying it.
            instance_ = VK_NULL_HANDLE;
            return "GPU scene scaling: cannot create Vulkan instance\n";
        }
        std::uint32_t count = 0;
        // An empty list is a failure here, so after a successful Open index 0 is a real device, as
        // AutomaticChoice's callers need.
        if (vkEnumeratePhysicalDevices(instance_, &count, nullptr) != VK_SUCCESS || count == 0) {
            return "GPU scene scaling: no Vulkan device\n";
        }
        // With nothrow, a failed allocation yields null and ends in the message below instead of
        // an exception.
        handles_ = std::unique_ptr<VkPhysicalDevice[]>(new (std::nothrow) VkPhysicalDevice[count]);
        // A device that appeared since the count makes the list incomplete.
        if (!handles_ ||
            vkEnumeratePhysicalDevices(instance_, &count, handles_.get()) != VK_SUCCESS) {
            return "GPU scene scaling: cannot enumerate Vulkan devices\n";
        }
        count_ = count;
        return nullptr;
    }

    VkInstance instance() const { return instance_; }
    std::size_t count() const { return count_; }
    VkPhysicalDevice operator[](std::size_t i) const { return handles_[i]; }

    // The returned function keeps a pointer to this object and must not outlive it. Each
    // comparison reads both devices' facts anew.
    Better Ranking() const {
        return [this](std::size_t i, std::size_t j) {
            return better_device(handles_[i], handles_[j]) == 1;
        };
    }

private:
    VkInstance instance_ = VK_NULL_HANDLE;
    std::unique_ptr<VkPhysicalDevice[]> handles_;
    std::size_t count_ = 0;
};

// The mark shows the automatic choice even when TARVEX_GPU_ID is set, since Run comes here before
// reading it.
int List(const Devices& devices) {
    const std::size_t automatic = AutomaticChoice(devices.count(), devices.Ranking());
    const auto properties2 = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(
        vkGetInstanceProcAddr(devices.instance(), "vkGetPhysicalDeviceProperties2"));
    for (std::size_t i = 0; i < devices.count(); ++i) {
        const DeviceFacts facts = ReadFacts(devices[i]);
        const std::string line =
            ListLine(i, facts, ReadDriver(properties2, devices[i], facts), i == automatic);
        std::fputs(line.c_str(), stdout);
    }
    return 0;
}

int CheckBlits(VkPhysicalDevice device) {
    std::array<VkFormatFeatureFlags, BLIT_FORMATS.size()> features{};
    for (std::size_t i = 0; i < BLIT_FORMATS.size(); ++i) {
        VkFormatProperties properties{};
        vkGetPhysicalDeviceFormatProperties(device, BLIT_FORMATS[i].format, &properties);
        features[i] = properties.optimalTilingFeatures;
    }
    const BlitReport report = JudgeBlits(ReadFacts(device).name, features);
    std::fputs(report.text.c_str(), stderr);
    return report.all_supported ? 0 : 1;
}

} // namespace

DeviceFacts ReadFacts(VkPhysicalDevice device) {
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(device, &properties);
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(device, &memory);
    DeviceFacts facts;
    facts.name = properties.deviceName;
    facts.api_version = properties.apiVersion;
    facts.vendor_id = properties.vendorID;
    facts.type = properties.deviceType;
    for (std::uint32_t i = 0; i < memory.memoryHeapCount; ++i) {
        // Takes the largest single device-local heap, not their sum: heaps of 8 GiB and 256 MiB
        // count as 8 GiB.
        if (memory.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) {
            facts.device_local_heap = std::max(facts.device_local_heap, memory.memoryHeaps[i].size);
        }
    }
    return facts;
}

// The rules run from strongest to weakest and the first that separates the two decides: an
// integrated GPU with Vulkan 1.3 ranks above a discrete one with 1.2, whatever their memory. Full
// equals give false both ways round, which AutomaticChoice relies on to keep the earlier device.
bool RanksAbove(const DeviceFacts& a, const DeviceFacts& b) {
    const auto is = [](const DeviceFacts& d, VkPhysicalDeviceType type) { return d.type == type; };
    const int rules[] = {
        CompareBy(AtLeastVersion(a.api_version, 1, 3), AtLeastVersion(b.api_version, 1, 3)),
        CompareBy(is(a, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU),
                  is(b, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU)),
        CompareBy(!is(a, VK_PHYSICAL_DEVICE_TYPE_CPU), !is(b, VK_PHYSICAL_DEVICE_TYPE_CPU)),
        a.device_local_heap == b.device_local_heap
            ? 0
            : (a.device_local_heap > b.device_local_heap ? 1 : -1),
    };
    for (const int rule : rules) {
        if (rule != 0) {
            return rule > 0;
        }
    }
    return false;
}

// One pass that replaces the choice only for a strictly better device, so the lowest index wins a
// tie: with an integrated GPU at 0 and equal discrete ones at 1 and 2, the result is 1. A count of
// 0 also gives 0, which is then no valid index.
std::size_t AutomaticChoice(std::size_t count, const Better& better) {
    std::size_t choice = 0;
    for (std::size_t i = 1; i < count; ++i) {
        if (better(i, choice)) {
            choice = i;
        }
    }
    return choice;
}

Choice ChooseDevice(std::size_t count, const char* gpu_id, const Better& better) {
    // The main program's reading, word for word.
    const Host::SwitchReading id = Host::GpuIdSwitch(gpu_id);
    // A negative reading means no index to use, which is not reported as outside the list.
    if (id.used < 0) {
        return {AutomaticChoice(count, better), false, id.line};
    }
    // The sign is ruled out above, so the cast keeps the value. With two devices, 1 is taken as it
    // stands, while 2 falls through to the automatic choice with outside_list set.
    if (static_cast<std::uint64_t>(id.used) < count) {
        return {static_cast<std::size_t>(id.used), false, id.line};
    }
    return {AutomaticChoice(count, better), true, id.line};
}

// All three conditions must hold, and a heap of exactly LIVE_RESOLUTION_HEAP is enough. The
// extension matters for NVIDIA devices only; for others barycentric_listed has no effect. The line
// shows the heap in whole MiB, rounded down (8589934592 bytes print as 8192).
LiveResolution JudgeLiveResolution(const DeviceFacts& device, bool barycentric_listed) {
    const bool discrete = device.type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    const bool extensions_hold = device.vendor_id != NVIDIA_VENDOR || barycentric_listed;
    LiveResolution verdict;
    verdict.suits = discrete && device.device_local_heap >= LIVE_RESOLUTION_HEAP && extensions_hold;
    verdict.line = Format("GPU: %s, %s, %llu MiB: live resolution changes %s\n",
                          device.name.c_str(), discrete ? "discrete" : "integrated or other",
                          static_cast<unsigned long long>(device.device_local_heap >> 20),
                          verdict.suits ? "on" : "off (startup resolution patch)");
    return verdict;
}

// Fields are separated by tabs. "off" depends on the driver alone, so the automatic choice can
// carry both "off" and 1.
std::string ListLine(std::size_t index, const DeviceFacts& device, std::optional<VkDriverId> driver,
                     bool chosen) {
    const bool blocked =
        driver && std::find(PRESET_BLOCKING_DRIVERS.begin(), PRESET_BLOCKING_DRIVERS.end(),
                            *driver) != PRESET_BLOCKING_DRIVERS.end();
    return Format("%u\t%s\t%s\t%s\t%d\n", static_cast<unsigned>(index), device.name.c_str(),
                  TypeName(device.type), blocked ? "off" : "on", chosen ? 1 : 0);
}

std::span<const BlitFormat> BlitFormats() {
    return BLIT_FORMATS;
}

// A format passes only with both the source and the destination bit; one alone is not enough.
// Formats beyond the end of optimal_features count as having none. The text holds a line for each
// format that fails, or a single line when all pass.
BlitReport JudgeBlits(std::string_view device_name,
                      std::span<const VkFormatFeatureFlags> optimal_features) {
    constexpr VkFormatFeatureFlags both =
        VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
    // A string_view need not end in a null, which %s requires, hence the copy.
    const std::string name(device_name);
    BlitReport report;
    report.all_supported = true;
    for (std::size_t i = 0; i < BLIT_FORMATS.size(); ++i) {
        const VkFormatFeatureFlags features = i < optimal_features.size() ? optimal_features[i] : 0;
        if ((features & both) != both) {
            report.all_supported = false;
            report.text += Format("GPU scene scaling: %s lacks blit support for %s\n", name.c_str(),
                                  BLIT_FORMATS[i].label);
        }
    }
    if (report.all_supported) {
        report.text = Format("GPU scene scaling: %s supports live presets\n", name.c_str());
    }
    return report;
}

// Returns the exit status: 2 for an unknown option, 1 when Vulkan cannot be opened or a format
// lacks blits, otherwise 0. No argument, or one without a leading dash, leads to the blit check.
int Run(const char* first_argument, const char* gpu_id) {
    const std::string_view mode = first_argument != nullptr ? first_argument : "";
    // Asked before Vulkan starts: a mistyped option must not run the check
    // and answer with the check's status.
    if (mode == "--help" || mode == "-h") {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (mode.starts_with('-') && mode != "--list" && mode != "--live-resolution") {
        std::fprintf(stderr, "ERROR: unknown option %s\n%s", first_argument, USAGE);
        return 2;
    }
    Devices devices;
    if (const char* failure = devices.Open()) {
        std::fputs(failure, stderr);
        return 1;
    }
    if (mode == "--list") {
        return List(devices);
    }
    const Choice choice = ChooseDevice(devices.count(), gpu_id, devices.Ranking());
    if (!choice.said.empty()) {
        std::fprintf(stderr, "%s\n", choice.said.c_str());
    }
    if (choice.outside_list) {
        std::fputs("GPU: TARVEX_GPU_ID is outside the device list; choosing automatically\n",
                   stderr);
    }
    if (mode == "--live-resolution") {
        // Standard output gets just the digit, so a script can read it; the explanation goes to
        // standard error. The status is 0 for either answer.
        std::printf("%d\n", static_cast<int>(live_resolution_suits(devices[choice.index])));
        return 0;
    }
    return CheckBlits(devices[choice.index]);
}

} // namespace ScaleProbe

// 0 means only "not better": a tie gives 0 in both orders, so 0 does not show that b ranks higher.
int better_device(VkPhysicalDevice a, VkPhysicalDevice b) {
    return ScaleProbe::RanksAbove(ScaleProbe::ReadFacts(a), ScaleProbe::ReadFacts(b)) ? 1 : 0;
}

unsigned live_resolution_suits(VkPhysicalDevice device) {
    const ScaleProbe::DeviceFacts facts = ScaleProbe::ReadFacts(device);
    // The extension list is queried only for the vendor whose verdict depends on it; for the rest
    // the false passed on is ignored.
    const bool barycentric =
        facts.vendor_id == ScaleProbe::NVIDIA_VENDOR && ScaleProbe::ListsBarycentric(device);
    const ScaleProbe::LiveResolution verdict = ScaleProbe::JudgeLiveResolution(facts, barycentric);
    std::fputs(verdict.line.c_str(), stderr);
    return verdict.suits ? 1 : 0;
}
