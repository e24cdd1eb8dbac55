/*
 * Chooses a physical device, creates the logical device on it and keeps what the renderer asks
 * about later: extensions, format features, driver identity and memory budget. The full
 * constructor runs in a fixed order, because later steps read members that earlier ones fill: the
 * choice, extensions and properties, device creation, then the memory and format checks. A second,
 * list-only constructor stops after enumeration; it has no allocator, and the usage queries then
 * answer 0. Ranking, version names, the budget plan and switch parsing work on plain inputs and
 * need no device.
 */
#include "video_core/renderer_vulkan/device/vk_instance.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/ranges.h>

#include "common/emulator_settings.h"
#include "gpu/shim/window.h"
#include "video_core/amdgpu/liverpool_to_vk.h"
#include "video_core/amdgpu/resource.h"

namespace Vulkan {

namespace {

// Test switch: caps the device-local budget the GPU side sees, in MiB.
u64 BudgetCapMib() {
    // Read on first use and kept for the process; zero and negative values come back as 0.
    static const int mib = EmulatorSettingsImpl::Number("TARVEX_TEST_VRAM_BUDGET_MB");
    return mib > 0 ? static_cast<u64>(mib) : 0;
}

constexpr u64 GiB = 1ull << 30;

// Looks at the first character only: for '0', both "0" and "01" match. An unset or empty variable
// matches neither digit.
bool StartsWith(const char* name, char c) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] == c;
}

// A failed enumeration trips the assertion, but an empty list is returned as it is; the full
// constructor tests for that itself.
std::vector<vk::PhysicalDevice> EnumeratePhysicalDevices(vk::Instance instance) {
    std::vector<vk::PhysicalDevice> devices;
    const vk::Result result = EnumerateAll(devices, [instance](u32* count, vk::PhysicalDevice* p) {
        return instance.enumeratePhysicalDevices(count, p);
    });
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to enumerate physical devices: {}",
               vk::to_string(result));
    return devices;
}

Frontend::WindowSystemInfo InfoOf(const Frontend::WindowSDL& window) {
    Frontend::WindowSystemInfo info;
    info.display_connection = window.NativeDisplay();
    info.render_surface = reinterpret_cast<void*>(window.NativeWindow());
    info.type = window.System();
    return info;
}

Frontend::WindowSystemInfo HeadlessInfo() {
    return {};
}

// Formats asked about that neither guest table holds have to be listed here, since
// GetFormatFeatureFlags asserts on a format that was never queried.
constexpr std::array MiscFormats{vk::Format::eA2R10G10B10UnormPack32, vk::Format::eB8G8R8A8Unorm,
                                 vk::Format::eB8G8R8A8Srgb, vk::Format::eD24UnormS8Uint};

std::unordered_map<vk::Format, vk::FormatProperties3>
GetFormatProperties(vk::PhysicalDevice physical_device) {
    std::unordered_map<vk::Format, vk::FormatProperties3> map;
    map.max_load_factor(1.0f);
    auto query = [&](vk::Format format) {
        // Table rows may share a Vulkan format, which is then queried once.
        if (map.contains(format)) {
            return;
        }
        vk::StructureChain<vk::FormatProperties2, vk::FormatProperties3> chain;
        physical_device.getFormatProperties2(format, &chain.get<vk::FormatProperties2>());
        vk::FormatProperties3 props = chain.get<vk::FormatProperties3>();
        // The chain is gone when the call returns, so the stored copy must carry no pointer from
        // it.
        props.pNext = nullptr;
        map.emplace(format, props);
    };
    for (const auto& entry : LiverpoolToVK::SurfaceFormats()) {
        query(entry.vk_format);
    }
    for (const auto& entry : LiverpoolToVK::DepthFormats()) {
        query(entry.vk_format);
    }
    for (const vk::Format format : MiscFormats) {
        query(format);
    }
    return map;
}

// Candidates are tried from first to last. A slot left out of the initialiser is eUndefined, which
// GetSupportedFormat skips.
struct Substitute {
    vk::Format format;
    std::array<vk::Format, 2> candidates;
};
constexpr std::array Substitutes{
    Substitute{vk::Format::eR8Srgb, {vk::Format::eR8Unorm}},
    Substitute{vk::Format::eR8G8Srgb, {vk::Format::eR8G8Unorm}},
    Substitute{vk::Format::eA2B10G10R10SnormPack32,
               {vk::Format::eA2B10G10R10UnormPack32, vk::Format::eA2B10G10R10UintPack32}},
    Substitute{vk::Format::eD16UnormS8Uint,
               {vk::Format::eD24UnormS8Uint, vk::Format::eD32SfloatS8Uint}},
};

// Appends structures to a pNext chain.
class Chain {
public:
    explicit Chain(void** head) : tail{head} {}
    template <typename T>
    void Add(T& s) {
        *tail = &s;
        tail = const_cast<void**>(reinterpret_cast<void* const*>(&s.pNext));
        *tail = nullptr;
    }

private:
    void** tail;
};

} // namespace

// Ranking ------------------------------------------------------------------

bool RanksBefore(const RankRecord& a, const RankRecord& b) {
    // Each test decides only where the two devices differ: Vulkan 1.3 or later first, then a
    // discrete GPU, then anything but a CPU device, then the larger heap. A discrete GPU with
    // Vulkan 1.2 therefore ranks behind a CPU device with 1.3.
    const bool a13 = a.api_version >= VK_API_VERSION_1_3;
    const bool b13 = b.api_version >= VK_API_VERSION_1_3;
    if (a13 != b13) {
        return a13;
    }
    const bool a_discrete = a.type == vk::PhysicalDeviceType::eDiscreteGpu;
    const bool b_discrete = b.type == vk::PhysicalDeviceType::eDiscreteGpu;
    if (a_discrete != b_discrete) {
        return a_discrete;
    }
    const bool a_cpu = a.type == vk::PhysicalDeviceType::eCpu;
    const bool b_cpu = b.type == vk::PhysicalDeviceType::eCpu;
    if (a_cpu != b_cpu) {
        // The two differ here, so b being the CPU device means that a goes first.
        return b_cpu;
    }
    // Equal heaps give false both ways, as a sort comparison must.
    return a.largest_device_local_heap > b.largest_device_local_heap;
}

// Returns the position stored in the best record, which indexes the original device list, not its
// place after sorting. The stable sort leaves equal devices in enumeration order, so the first
// listed wins. records must not be empty, as front() would then have nothing to return.
u64 ChooseByRank(std::vector<RankRecord> records) {
    std::stable_sort(records.begin(), records.end(), RanksBefore);
    return records.front().position;
}

std::string DeviceTypeName(vk::PhysicalDeviceType type) {
    return vk::to_string(type);
}

// Driver identity and budget -------------------------------------------------

std::string DriverVersionName(u32 v, vk::DriverId driver_id) {
    // The driver decides how the bits are split. With the 14-bit split of the first case, 1656895
    // reads 101.2111; with the default split of 10, 10 and 12 bits, 4202499 reads 1.2.3.
    switch (driver_id) {
    case vk::DriverId::eIntelProprietaryWindows:
        return fmt::format("{}.{}", v >> 14, v & 0x3FFF);
    case vk::DriverId::eNvidiaProprietary:
        return fmt::format("{}.{}.{}.{}", v >> 22, (v >> 14) & 0xFF, (v >> 6) & 0xFF, v & 0x3F);
    default:
        return fmt::format("{}.{}.{}", v >> 22, (v >> 12) & 0x3FF, v & 0xFFF);
    }
}

// A non-empty value overrides the driver: a leading '1' means no multisampling, and any other
// first character, such as '0', keeps it. Unset or empty leaves the choice to the driver.
bool NoMsaaFor(const char* value, vk::DriverId driver_id) {
    if (value != nullptr && value[0] != '\0') {
        return value[0] == '1';
    }
    return driver_id == vk::DriverId::eAmdProprietary ||
           driver_id == vk::DriverId::eIntelProprietaryWindows;
}

// Adds up the heaps that count as video memory and holds some back. An integrated GPU counts every
// heap, others only the device-local ones. Without memory_budget, a heap's size stands in for its
// budget and its usage counts as 0.
VramPlan PlanVram(bool integrated, bool memory_budget, std::span<const HeapBudgetInput> heaps) {
    VramPlan plan;
    u64 total = 0;
    u64 used = 0;
    for (u64 i = 0; i < heaps.size(); ++i) {
        if (!integrated && !heaps[i].device_local) {
            continue;
        }
        // These indices must match the driver's heap numbers, because the usage and budget queries
        // index the driver's arrays with them.
        plan.device_local_heaps.push_back(i);
        total += memory_budget ? heaps[i].budget : heaps[i].size;
        used += memory_budget ? heaps[i].usage : 0;
    }
    if (integrated) {
        // Signed, since the difference can fall below zero: 6 GiB with 1 used, less the 8 held
        // back, is -3 GiB, and the floor makes it 2 GiB. With 16 GiB and 1 used, 7 GiB remain.
        const s64 left =
            static_cast<s64>(total) - static_cast<s64>(used) - static_cast<s64>(8 * GiB);
        plan.vram_budget = std::max<s64>(left, static_cast<s64>(2 * GiB));
    } else {
        // Holds back an eighth, but at most 1 GiB: 4 GiB leaves 3.5 and 16 GiB leaves 15. Usage is
        // not subtracted in this case.
        plan.vram_budget = total - std::min(total / 8, GiB);
    }
    return plan;
}

void NoteOverBudget(const char* kind) {
    static std::atomic<bool> image_noted{false};
    static std::atomic<bool> buffer_noted{false};
    // A kind beginning with 'i' has its own flag; the others share the buffer flag, so at most two
    // messages appear per process.
    std::atomic<bool>& noted = kind != nullptr && kind[0] == 'i' ? image_noted : buffer_noted;
    // exchange sets the flag and returns its old value in one step, so only one of several threads
    // gets past here.
    if (noted.exchange(true)) {
        return;
    }
    std::printf("GPU: video memory full: %s memory allocated past the driver's budget (the driver "
                "may keep it in system memory: slower, but the game goes on). A lower output "
                "resolution or upscaler preset needs less.\n",
                kind);
    std::fflush(stdout);
}

// AMD switches and pipeline binaries --------------------------------------

AmdPathsOff AmdPathsOff::Parse(const char* text) {
    // Splits at spaces and commas and compares in lower case. "Mixed, shaderext" yields "mixed",
    // an empty token and "shaderext", which sets both flags. Empty and unknown tokens set nothing,
    // and a flag once set stays set.
    AmdPathsOff flags;
    if (text == nullptr) {
        return flags;
    }
    std::string_view rest{text};
    while (!rest.empty()) {
        const std::size_t end = rest.find_first_of(" ,");
        std::string token{rest.substr(0, end)};
        // For the last token end is npos, and end + 1 would wrap to 0: without this case the loop
        // would read the same token forever.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // The unsigned char parameter matters: std::tolower is undefined for negative values,
        // which a plain char can hold.
        std::transform(token.begin(), token.end(), token.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const bool all = token == "1" || token == "all";
        flags.mixed |= all || token == "mixed";
        flags.shaderext |= all || token == "shaderext";
    }
    return flags;
}

AmdPathsOff AmdPathsOff::Current() {
    // Parsed and reported on the first call only; a later change to the variable has no effect.
    static const AmdPathsOff flags = [] {
        const AmdPathsOff parsed = Parse(std::getenv("TARVEX_AMD_PATHS_OFF"));
        if (parsed.mixed || parsed.shaderext) {
            std::printf("GPU: amd paths off:%s%s\n", parsed.mixed ? " mixed" : "",
                        parsed.shaderext ? " shaderext" : "");
        }
        return parsed;
    }();
    return flags;
}

// Looks the functions up through the device itself, then leaves the decision to the overload
// below.
bool InitializePipelineBinaryCache(vk::Device device, bool supported,
                                   Compat::PipelineBinaryKey& key) {
    return InitializePipelineBinaryCache(
        device, supported, key, [device](const char* name) { return device.getProcAddr(name); });
}

bool InitializePipelineBinaryCache(vk::Device device, bool supported,
                                   Compat::PipelineBinaryKey& key,
                                   const DeviceFunctionLookup& lookup) {
    // Cleared before the first test and again after a bad answer, so a false return always leaves
    // an empty key.
    key = Compat::PipelineBinaryKey{};
    if (StartsWith("TARVEX_PIPELINE_BINARIES", '0')) {
        LOG_INFO(LogClass, "Pipeline binary cache disabled by settings; using normal compilation");
        return false;
    }
    if (!supported) {
        LOG_INFO(LogClass, "Pipeline binary cache unsupported; using normal compilation");
        return false;
    }
    // One missing function is enough to turn the cache off, even where support was reported. This
    // loop must come before the call below, which uses the looked-up pointer without another test.
    for (const char* name : Compat::PipelineBinaryFunctions) {
        if (lookup(name) == nullptr) {
            LOG_WARNING(LogClass,
                        "Pipeline binary cache functions unavailable; using normal compilation");
            return false;
        }
    }
    const auto get_key =
        reinterpret_cast<Compat::PFN_GetPipelineKey>(lookup("vkGetPipelineKeyKHR"));
    // With a null create info Vulkan returns the global key of the device and driver, not the key
    // of one pipeline.
    const auto result = static_cast<vk::Result>(get_key(device, nullptr, &key));
    // Success alone is not enough: keySize says how many key bytes are valid, so 0 or more than
    // the array can hold counts as a failure.
    if (result == vk::Result::eSuccess && key.keySize >= 1 &&
        key.keySize <= Compat::MAX_PIPELINE_BINARY_KEY_SIZE) {
        LOG_INFO(LogClass, "Pipeline binary disk cache enabled");
        return true;
    }
    // Saved before the key is cleared, so the warning shows the size the driver gave.
    const u32 size = key.keySize;
    key = Compat::PipelineBinaryKey{};
    LOG_WARNING(LogClass,
                "Pipeline binary cache key unavailable (result {}, size {}); using normal "
                "compilation",
                vk::to_string(result), size);
    return false;
}

// Construction -------------------------------------------------------------

Instance::Instance(Frontend::WindowSDL& window, int gpu_index, bool enable_validation,
                   bool enable_crash_diagnostic)
    : Instance(InfoOf(window), gpu_index, enable_validation, enable_crash_diagnostic) {
}

// The same full construction as with a window, but with crash diagnostics off.
Instance::Instance(int gpu_index, bool enable_validation)
    : Instance(HeadlessInfo(), gpu_index, enable_validation, false) {
}

// List-only: fills physical_devices and stops, without choosing a device or creating one. Finding
// no devices is not an error here.
Instance::Instance(bool enable_validation, bool enable_crash_diagnostic)
    : instance{CreateInstance(Frontend::WindowSystemType::Headless, enable_validation,
                              enable_crash_diagnostic)} {
    physical_devices = EnumeratePhysicalDevices(*instance);
}

Instance::Instance(const Frontend::WindowSystemInfo& info, int gpu_index, bool enable_validation,
                   bool enable_crash_diagnostic)
    : instance{CreateInstance(info.type, enable_validation, enable_crash_diagnostic)} {
    physical_devices = EnumeratePhysicalDevices(*instance);
    if (enable_validation) {
        debug_callback = CreateDebugCallback(*instance);
    }
    ASSERT_MSG(!physical_devices.empty(), "No physical devices found");
    LOG_INFO(LogClass, "Found {} physical devices", physical_devices.size());
    // Sets physical_device, which all the steps below read.
    ListAndChoose(gpu_index);
    std::printf("GPU: using %s\n", physical_device.getProperties().deviceName.data());
    GetSupportedExtensions();
    queried_format_properties = GetFormatProperties(physical_device);
    properties = physical_device.getProperties();
    memory_properties = physical_device.getMemoryProperties();
    // Reads properties and available_extensions, so both must be filled by now.
    CollectDeviceParameters();
    // Ranking merely prefers 1.3, and an explicit gpu_index skips ranking altogether, so an older
    // device can get this far.
    ASSERT_MSG(properties.apiVersion >= VK_API_VERSION_1_3,
               "Vulkan {}.{} is required, but only {}.{} is supported by device!", 1, 3,
               VK_API_VERSION_MAJOR(properties.apiVersion),
               VK_API_VERSION_MINOR(properties.apiVersion));
    // Everything after this point needs a device: without one start-up ends
    // here with the reason already logged.
    ASSERT_MSG(CreateDevice(), "Vulkan device creation on {} failed (see the log above)",
               properties.deviceName.data());
    CollectPhysicalMemoryInfo();
    CollectImageFormatInfo();
    CollectToolingInfo();
}

Instance::~Instance() {
    // The allocator was made on the device, so it is released first, before the members are
    // destroyed in their own order.
    allocator.reset();
}

// An index within the list wins whatever its rank. A negative index asks for the automatic choice,
// and one past the end prints a note and falls back to that choice.
void Instance::ListAndChoose(int gpu_index) {
    std::vector<RankRecord> records;
    for (u64 i = 0; i < physical_devices.size(); ++i) {
        const auto props = physical_devices[i].getProperties2().properties;
        const auto memory = physical_devices[i].getMemoryProperties();
        // The largest single heap, not the sum; without a device-local heap it stays 0 and ranks
        // last among otherwise equal devices.
        u64 largest = 0;
        for (u32 h = 0; h < memory.memoryHeapCount; ++h) {
            if (memory.memoryHeaps[h].flags & vk::MemoryHeapFlagBits::eDeviceLocal) {
                largest = std::max<u64>(largest, memory.memoryHeaps[h].size);
            }
        }
        std::printf("GPU %zu: %s (%s)\n", static_cast<std::size_t>(i), props.deviceName.data(),
                    DeviceTypeName(props.deviceType).c_str());
        records.push_back({i, props.apiVersion, props.deviceType, largest});
    }
    // Taken as int so that the comparisons with gpu_index stay signed; an unsigned one would turn
    // -1 into a huge index.
    const auto count = static_cast<int>(physical_devices.size());
    if (gpu_index >= 0 && gpu_index < count) {
        physical_device = physical_devices[gpu_index];
        return;
    }
    if (gpu_index >= count) {
        std::printf("GPU: selected GPU %d is not in the device list; choosing automatically\n",
                    gpu_index);
    }
    physical_device = physical_devices[ChooseByRank(std::move(records))];
}

void Instance::GetSupportedExtensions() {
    std::vector<vk::ExtensionProperties> list;
    const vk::Result result = EnumerateAll(list, [this](u32* count, vk::ExtensionProperties* p) {
        return physical_device.enumerateDeviceExtensionProperties(nullptr, count, p);
    });
    // A failed query is logged and construction goes on with the list unchanged.
    if (result != vk::Result::eSuccess) {
        LOG_ERROR(LogClass, "Could not query supported extensions: {}", vk::to_string(result));
        return;
    }
    available_extensions.clear();
    for (const auto& extension : list) {
        available_extensions.emplace_back(extension.extensionName.data());
    }
}

void Instance::CollectDeviceParameters() {
    const auto chain =
        physical_device
            .getProperties2<vk::PhysicalDeviceProperties2, vk::PhysicalDeviceDriverProperties>();
    const auto& driver = chain.get<vk::PhysicalDeviceDriverProperties>();
    driver_id = driver.driverID;
    driver_name = driver.driverName.data();
    // This flag is shared by the whole process, and it needs driver_id, set just above.
    AmdGpu::no_msaa = NoMsaaFor(std::getenv("TARVEX_NO_MSAA"), driver_id);
    std::printf("GPU: guest multisampling %s\n",
                AmdGpu::no_msaa ? "off (single-sampled images; TARVEX_NO_MSAA=0 keeps it)" : "on");
    // Packed as major, ten bits of minor and twelve of patch: 4206842 reads 1.3.250.
    const u32 api = properties.apiVersion;
    LOG_INFO(LogClass, "GPU_Vendor: {}", driver_name);
    LOG_INFO(LogClass, "GPU_Model: {}", properties.deviceName.data());
    LOG_INFO(LogClass, "GPU_Integrated: {}",
             properties.deviceType == vk::PhysicalDeviceType::eIntegratedGpu ? "Yes" : "No");
    LOG_INFO(LogClass, "GPU_Vulkan_Driver: {}",
             fmt::format("{} {}", driver_name, GetDriverVersionName()));
    LOG_INFO(LogClass, "GPU_Vulkan_Version: {}",
             fmt::format("{}.{}.{}", api >> 22, (api >> 12) & 0x3FF, api & 0xFFF));
    LOG_INFO(LogClass, "GPU_Vulkan_Extensions: {}", fmt::join(available_extensions, ", "));
}

std::string Instance::GetDriverVersionName() const {
    return DriverVersionName(properties.driverVersion, driver_id);
}

// Until this has run, the usage queries below return 0. It needs the logical device to exist.
void Instance::CreateAllocator() {
    allocator = std::make_unique<MemoryAllocator>(physical_device, *device);
}

void Instance::CollectPhysicalMemoryInfo() {
    vk::StructureChain<vk::PhysicalDeviceMemoryProperties2,
                       vk::PhysicalDeviceMemoryBudgetPropertiesEXT>
        chain;
    // A structure from an extension that is not in use must stay out of the chain. Unlinked, it
    // keeps its zeros, so the budget and usage read below are 0, and PlanVram ignores them.
    if (!caps.memory_budget) {
        chain.unlink<vk::PhysicalDeviceMemoryBudgetPropertiesEXT>();
    }
    physical_device.getMemoryProperties2(&chain.get<vk::PhysicalDeviceMemoryProperties2>());
    const auto& memory = chain.get<vk::PhysicalDeviceMemoryProperties2>().memoryProperties;
    const auto& budget = chain.get<vk::PhysicalDeviceMemoryBudgetPropertiesEXT>();
    std::vector<HeapBudgetInput> heaps;
    for (u32 i = 0; i < memory.memoryHeapCount; ++i) {
        heaps.push_back(
            {memory.memoryHeaps[i].size,
             static_cast<bool>(memory.memoryHeaps[i].flags & vk::MemoryHeapFlagBits::eDeviceLocal),
             budget.heapBudget[i], budget.heapUsage[i]});
    }
    VramPlan plan = PlanVram(properties.deviceType == vk::PhysicalDeviceType::eIntegratedGpu,
                             caps.memory_budget, heaps);
    // The test cap applies after PlanVram has held back its share, so the capped figure is not
    // reduced again.
    vram_budget = CappedBudget(plan.vram_budget, BudgetCapMib());
    device_local_heaps = std::move(plan.device_local_heaps);
    // The callback keeps this, so the Instance must stay at its address while the MemoryBudget is
    // in use.
    memory_budget = std::make_unique<MemoryBudget>(
        vram_budget, [this] { return GetDeviceLocalAllocationBytes(); });
    const u32 api = properties.apiVersion;
    std::printf("GPU: %s, %llu MiB VRAM budget, driver %s, Vulkan %s\n",
                properties.deviceName.data(), static_cast<unsigned long long>(vram_budget >> 20),
                fmt::format("{} {}", driver_name, GetDriverVersionName()).c_str(),
                fmt::format("{}.{}.{}", api >> 22, (api >> 12) & 0x3FF, api & 0xFFF).c_str());
    if (vram_budget != plan.vram_budget) {
        std::printf(
            "GPU: VRAM budget capped at %llu MiB (test switch TARVEX_TEST_VRAM_BUDGET_MB)\n",
            static_cast<unsigned long long>(vram_budget >> 20));
    }
    std::fflush(stdout);
}

// Counts only the heaps PlanVram picked: every heap on an integrated GPU, otherwise the
// device-local ones.
u64 Instance::GetDeviceLocalAllocationBytes() const {
    if (!allocator) {
        return 0;
    }
    u64 total = 0;
    for (const u64 heap : device_local_heaps) {
        total += allocator->Statistics(static_cast<u32>(heap)).allocation_bytes;
    }
    return total;
}

u64 Instance::GetRendererAllocationBytes() const {
    if (!allocator) {
        return 0; // a list-only instance has no device
    }
    // Goes over all heaps, system memory included, where GetDeviceLocalAllocationBytes keeps to
    // the planned ones.
    const u32 count = physical_device.getMemoryProperties().memoryHeapCount;
    u64 total = 0;
    for (u32 heap = 0; heap < count; ++heap) {
        total += allocator->Statistics(heap).allocation_bytes;
    }
    return total;
}

u64 Instance::GetDeviceMemoryUsage() const {
    if (!allocator) {
        return 0;
    }
    // Without the driver's own figures, the allocator's blocks are the best estimate; memory that
    // did not come from the allocator is missing from it.
    if (!caps.memory_budget) {
        u64 used = 0;
        for (const u64 heap : device_local_heaps) {
            used += allocator->Statistics(static_cast<u32>(heap)).block_bytes;
        }
        return used;
    }
    // Asked again on each call, because the driver's figures change while the program runs.
    const auto chain =
        physical_device.getMemoryProperties2<vk::PhysicalDeviceMemoryProperties2,
                                             vk::PhysicalDeviceMemoryBudgetPropertiesEXT>();
    const auto& budget = chain.get<vk::PhysicalDeviceMemoryBudgetPropertiesEXT>();
    u64 used = 0;
    for (const u64 heap : device_local_heaps) {
        used += budget.heapUsage[heap];
    }
    return used;
}

// The driver's present budget for the planned heaps, without the share PlanVram holds back, so it
// can exceed vram_budget. Without driver figures it returns vram_budget, which already has the cap
// applied.
u64 Instance::GetDeviceMemoryBudgetNow() const {
    if (!caps.memory_budget) {
        return vram_budget;
    }
    const auto chain =
        physical_device.getMemoryProperties2<vk::PhysicalDeviceMemoryProperties2,
                                             vk::PhysicalDeviceMemoryBudgetPropertiesEXT>();
    const auto& budget = chain.get<vk::PhysicalDeviceMemoryBudgetPropertiesEXT>();
    u64 total = 0;
    for (const u64 heap : device_local_heaps) {
        total += budget.heapBudget[heap];
    }
    return CappedBudget(total, BudgetCapMib());
}

// Only writes to the log; a failed query costs nothing but the error line. Two drivers are left
// out before any query is made.
void Instance::CollectToolingInfo() const {
    if (driver_id == vk::DriverId::eAmdProprietary ||
        driver_id == vk::DriverId::eIntelProprietaryWindows) {
        return;
    }
    std::vector<vk::PhysicalDeviceToolProperties> tools;
    const vk::Result result =
        EnumerateAll(tools, [this](u32* count, vk::PhysicalDeviceToolProperties* p) {
            return physical_device.getToolProperties(count, p);
        });
    if (result != vk::Result::eSuccess) {
        LOG_ERROR(LogClass, "Could not get Vulkan tool properties: {}", vk::to_string(result));
        return;
    }
    for (const auto& tool : tools) {
        LOG_INFO(LogClass, "Attached debugging tool: {}", tool.name.data());
    }
}

// Format capabilities ------------------------------------------------------

void Instance::CollectImageFormatInfo() {
    // Asks whether a BC1 image can be created so that its blocks are viewable in an uncompressed
    // format. The answer for this one format sets the flag for block formats in general.
    const vk::PhysicalDeviceImageFormatInfo2 probe{
        vk::Format::eBc1RgbaUnormBlock, vk::ImageType::e2D, vk::ImageTiling::eOptimal,
        vk::ImageUsageFlagBits::eSampled, vk::ImageCreateFlagBits::eBlockTexelViewCompatible};
    vk::ImageFormatProperties2 probe_result;
    caps.block_texel_view_supported =
        physical_device.getImageFormatProperties2(&probe, &probe_result) == vk::Result::eSuccess;
    LOG_INFO(LogClass, "Block Texel View support: {}",
             caps.block_texel_view_supported ? "Yes" : "No");

    for (const auto& row : LiverpoolToVK::SurfaceFormats()) {
        if (row.vk_format == vk::Format::eUndefined) {
            continue;
        }
        // What remains are the features the table asks for and the host does not offer; an empty
        // set means the format is fully usable.
        const vk::FormatFeatureFlags2 missing =
            row.required_features & ~GetFormatFeatureFlags(row.vk_format);
        if (!missing) {
            continue;
        }
        LOG_WARNING(LogClass,
                    "Surface format data_format={}, number_format={} is not fully supported "
                    "(vk_format={}, missing features={})",
                    static_cast<u32>(row.data_format), static_cast<u32>(row.number_format),
                    vk::to_string(row.vk_format), vk::to_string(missing));
        // The other formats are just logged, but this one is replaced in surface_format_table, so
        // later lookups there give Unorm. TARVEX_SNORM2101010 plays no part here; it steers
        // GetSupportedFormat.
        if (row.vk_format == vk::Format::eA2B10G10R10SnormPack32) {
            LiverpoolToVK::surface_format_table[static_cast<u32>(row.data_format)]
                                               [static_cast<u32>(row.number_format)] =
                                                   vk::Format::eA2B10G10R10UnormPack32;
            LOG_INFO(LogClass, "Surface format 2_10_10_10 Snorm remapped to Unorm for host "
                               "compatibility");
        }
    }
    // Depth formats are reported without touching their table; a substitute is found only when
    // GetSupportedFormat is asked.
    for (const auto& row : LiverpoolToVK::DepthFormats()) {
        if (row.vk_format == vk::Format::eUndefined) {
            continue;
        }
        const vk::FormatFeatureFlags2 missing =
            row.required_features & ~GetFormatFeatureFlags(row.vk_format);
        if (missing) {
            LOG_WARNING(LogClass,
                        "Depth format z_format={}, stencil_format={} is not fully supported "
                        "(vk_format={}, missing features={})",
                        static_cast<u32>(row.z_format), static_cast<u32>(row.stencil_format),
                        vk::to_string(row.vk_format), vk::to_string(missing));
        }
    }
}

vk::FormatFeatureFlags2 Instance::GetFormatFeatureFlags(vk::Format format) const {
    const auto it = queried_format_properties.find(format);
    ASSERT_MSG(it != queried_format_properties.end(),
               "Properties of format {} have not been queried.", vk::to_string(format));
    // Optimal-tiling image features and buffer features are merged, so a set bit does not tell
    // which of the two offers it. Linear tiling is not counted.
    return it->second.optimalTilingFeatures | it->second.bufferFeatures;
}

bool Instance::IsFormatSupported(vk::Format format, vk::FormatFeatureFlags2 flags) const {
    // eUndefined passes without a lookup, so an absent attachment never counts as unsupported.
    if (format == vk::Format::eUndefined) {
        return true;
    }
    // All the requested bits must be present; asking for none gives true.
    return (GetFormatFeatureFlags(format) & flags) == flags;
}

// Gives format back when it is supported, but also when it has no substitute or no candidate fits,
// so the result alone does not prove support. An unsupported eD16UnormS8Uint becomes
// eD24UnormS8Uint if that has the flags, otherwise eD32SfloatS8Uint if that has them.
vk::Format Instance::GetSupportedFormat(vk::Format format, vk::FormatFeatureFlags2 flags) const {
    if (IsFormatSupported(format, flags)) {
        return format;
    }
    const auto row = std::find_if(Substitutes.begin(), Substitutes.end(),
                                  [format](const Substitute& s) { return s.format == format; });
    if (row == Substitutes.end()) {
        return format;
    }
    for (const vk::Format candidate : row->candidates) {
        if (candidate == vk::Format::eUndefined) {
            continue;
        }
        // Unorm is taken only when the switch asks for it; by default the search moves on to the
        // Uint candidate.
        if (candidate == vk::Format::eA2B10G10R10UnormPack32 && !Snorm2101010AsUnorm()) {
            continue;
        }
        if (IsFormatSupported(candidate, flags)) {
            return candidate;
        }
    }
    return format;
}

bool Instance::Snorm2101010AsUnorm() {
    // Decided once per process, and only the exact lower-case word "unorm" turns it on.
    static const bool unorm = [] {
        const char* value = std::getenv("TARVEX_SNORM2101010");
        return value != nullptr && std::strcmp(value, "unorm") == 0;
    }();
    return unorm;
}

} // namespace Vulkan
