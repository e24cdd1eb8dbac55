/*
 * Keeps copies of the SPIR-V of two particular shader programs, so that the words can be looked up
 * later from the module handle alone. Two switches, read from the environment once per process,
 * decide which of the programs are kept. Register and Registered share one registry and hold its
 * mutex for their whole access, so they may run on different threads.
 */
#include "video_core/renderer_vulkan/vk_face_depth.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {

constexpr u64 FaceHash = 0xE4FEE1C;
constexpr u64 SecondaryHash = 0x418001F4;
constexpr std::size_t MaxWords = 0x40000;

struct Entry {
    u64 hash = 0;
    std::vector<u32> words;
};

struct Registry {
    std::mutex mutex;
    std::unordered_map<VkShaderModule, Entry> entries;
    Registry() { entries.max_load_factor(1.0f); }
};

Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

// Exactly "0" turns a switch off.
bool SwitchOn(const char* name, const char* fallback) {
    // The fallback name is read only when the first is unset: "1" in the first wins over "0" in
    // the fallback. With neither set the switch is on.
    const char* value = std::getenv(name);
    if (value == nullptr) {
        value = std::getenv(fallback);
    }
    return value == nullptr || std::strcmp(value, "0") != 0;
}

} // namespace

bool WyFaceDepth::Enabled() {
    static const bool on = [] {
        const bool value = SwitchOn("TARVEX_FACE_DEPTH_FIX", "WY_FACE_DEPTH_FIX");
        if (value) {
            std::printf("Face depth fix: enabled; separate terrace/initial-scene draw gates\n");
            std::fflush(stdout);
        }
        return value;
    }();
    return on;
}

bool WyFaceDepth::SecondaryEnabled() {
    static const bool on = [] {
        // Turning the first switch off turns this one off too, whatever its own variable says.
        const bool value =
            Enabled() && SwitchOn("TARVEX_FACE_SECONDARY_FIX", "WY_FACE_SECONDARY_FIX");
        if (value) {
            std::printf("Face secondary fix: VS418001f4 PS39e98e7c/33522 or PSdc16510f/38166; "
                        "captured facial pixel proofs run48/run53\n");
            std::fflush(stdout);
        }
        return value;
    }();
    return on;
}

void WyFaceDepth::Register(vk::ShaderModule module, std::span<const u32> spirv, u64 program_hash) {
    const bool wanted = (program_hash == FaceHash && Enabled()) ||
                        (program_hash == SecondaryHash && SecondaryEnabled());
    if (!wanted || spirv.size() > MaxWords) {
        return;
    }
    // The limits are counted per program hash, so modules of one program cannot use up the other's
    // room.
    const std::size_t limit = program_hash == FaceHash ? 32 : 8;
    Registry& registry = TheRegistry();
    std::scoped_lock lock{registry.mutex};
    const VkShaderModule key = module;
    // A handle already present is replaced without counting, so a full registry still accepts it.
    // With 32 entries of the first program, a 33rd new handle is dropped silently and Registered
    // finds nothing for it.
    if (!registry.entries.contains(key)) {
        std::size_t count = 0;
        for (const auto& [handle, entry] : registry.entries) {
            count += entry.hash == program_hash ? 1 : 0;
        }
        if (count >= limit) {
            return;
        }
    }
    registry.entries[key] = Entry{program_hash, {spirv.begin(), spirv.end()}};
}

std::optional<std::vector<u32>> WyFaceDepth::Registered(vk::ShaderModule module) {
    Registry& registry = TheRegistry();
    std::scoped_lock lock{registry.mutex};
    const auto it = registry.entries.find(VkShaderModule(module));
    if (it == registry.entries.end()) {
        return std::nullopt;
    }
    // The copy is made before the lock is released, so a later Register cannot change the caller's
    // words.
    return it->second.words;
}

vk::ShaderModule WyFaceDepth::Create(vk::ShaderModule, vk::Device, u64) {
    return {};
}
