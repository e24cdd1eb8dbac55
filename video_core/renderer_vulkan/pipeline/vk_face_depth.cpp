/*
 * Patches the SPIR-V of two known vertex programs so that their output depth is reduced by 1e-5 of
 * w, and traces draws of a few pixel shaders. Register stores a module's words under its Vulkan
 * handle; Create later finds them by that handle, checks the vertex and pixel hashes as a pair and
 * hands the words to Adjust, which edits the binary directly. A module therefore has to be
 * registered before Create can make a variant of it. The registry and the draw trace are
 * process-wide, each behind its own mutex.
 */
#include "video_core/renderer_vulkan/pipeline/vk_face_depth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>

#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace {

constexpr u64 FaceHash = 0xE4FEE1C;
constexpr u64 SecondaryHash = 0x418001F4;
constexpr std::size_t MaxWords = 0x40000;

struct Entry {
    u64 hash = 0;
    std::vector<u32> words;
};

// Keyed by the raw Vulkan handle; registering a handle again replaces its words. The mutex must be
// held while entries is read or changed.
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
    const char* value = std::getenv(name);
    // The fallback is consulted only when the first name is unset; an empty or other value of the
    // first name already means on.
    if (value == nullptr) {
        value = std::getenv(fallback);
    }
    return value == nullptr || std::strcmp(value, "0") != 0;
}

} // namespace

bool WyFaceDepth::Enabled() {
    // The initialiser runs once per process, so a later change of the environment has no effect
    // and the line is printed at most once.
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
    // The quota is per program. A handle already present skips it, since replacing an entry does
    // not grow the map. With 32 FaceHash entries stored, the next new handle is dropped and Create
    // returns null for it.
    const std::size_t limit = program_hash == FaceHash ? 32 : 8;
    Registry& registry = TheRegistry();
    std::scoped_lock lock{registry.mutex};
    const VkShaderModule key = module;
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
    // The words are copied while the lock is held, so the caller's vector stays valid when the
    // entry is replaced later.
    return it->second.words;
}

namespace {

constexpr u32 SpirvMagic = 0x07230203;
// Caps the id bound in header word 3, which leaves room for the three ids Adjust adds without
// overflow.
constexpr u32 MaxBound = 0x100000;
constexpr u32 OpEntryPoint = 15;
constexpr u32 OpTypeFloat = 22;
constexpr u32 OpConstant = 43;
constexpr u32 OpFunction = 54;
constexpr u32 OpStore = 62;
constexpr u32 OpAccessChain = 65;
constexpr u32 OpDecorate = 71;
constexpr u32 OpLabel = 248;
constexpr u32 DecorationBuiltIn = 11;
constexpr u32 BuiltInPosition = 0;
// The bits of the 32-bit float 1e-5, used as the literal of an OpConstant.
constexpr u32 OneEMinus5 = 0x3727C5AC;

// A store to one component of gl_Position.
struct ComponentStore {
    u32 block = 0;
    u32 value = 0;
    u32 pointer = 0;
    // Word index just past the store instruction, where new instructions may be inserted.
    std::size_t after = 0;
    bool seen = false;
};

struct ModuleFacts {
    u32 entry_points = 0;
    u32 float_type = 0;
    u32 position = 0;
    std::size_t first_function = 0;
    // Result id to literal bits for one-word constants of any type; Adjust uses it to turn an
    // access chain's index id into a component number.
    std::unordered_map<u32, u32> constants;
};

// Visits every instruction from word 5; false when one is malformed or the
// visitor refuses it.
template <typename F>
bool ForEachInstruction(std::span<const u32> w, F&& visit) {
    // The SPIR-V header takes five words. An instruction's first word holds its length in the high
    // half and its opcode in the low half.
    for (std::size_t at = 5; at < w.size();) {
        const u32 count = w[at] >> 16;
        // A zero length would loop forever, and one past the end would let the visitor read
        // outside the span.
        if (count == 0 || at + count > w.size()) {
            return false;
        }
        if (!visit(w[at] & 0xFFFF, count, at)) {
            return false;
        }
        at += count;
    }
    return true;
}

std::optional<ModuleFacts> ReadFacts(std::span<const u32> w) {
    ModuleFacts facts;
    const bool ok = ForEachInstruction(w, [&](u32 op, u32 count, std::size_t at) {
        switch (op) {
        case OpEntryPoint:
            if (count < 4 || w[at + 1] != 0) {
                return false;
            }
            ++facts.entry_points;
            break;
        case OpDecorate:
            // Matches a Position decorated directly as a variable. One that is a member of a block
            // uses OpMemberDecorate, leaves position at 0 and gets the module refused.
            if (count == 4 && w[at + 2] == DecorationBuiltIn && w[at + 3] == BuiltInPosition) {
                facts.position = w[at + 1];
            }
            break;
        case OpTypeFloat:
            if (count == 3 && w[at + 2] == 32) {
                facts.float_type = w[at + 1];
            }
            break;
        case OpConstant:
            if (count == 4) {
                facts.constants[w[at + 2]] = w[at + 3];
            }
            break;
        case OpFunction:
            // Types and constants must come before the first function, so this index is where
            // Adjust inserts its own constant. Zero can mean "none" because instructions start at
            // word 5.
            if (facts.first_function == 0) {
                facts.first_function = at;
            }
            break;
        default:
            break;
        }
        return true;
    });
    if (!ok || facts.entry_points != 1 || facts.float_type == 0 || facts.position == 0 ||
        facts.first_function == 0) {
        return std::nullopt;
    }
    return facts;
}

} // namespace

std::optional<std::vector<u32>> WyFaceDepth::Adjust(std::span<const u32> w) {
    if (w.size() < 5 || w.size() > MaxWords || w[0] != SpirvMagic || w[3] < 1 || w[3] > MaxBound) {
        return std::nullopt;
    }
    const std::optional<ModuleFacts> facts = ReadFacts(w);
    if (!facts) {
        return std::nullopt;
    }
    std::unordered_map<u32, u32> component_of;
    ComponentStore z{};
    ComponentStore cw{};
    u32 block = 0;
    // The result can be ignored: ReadFacts has already walked the same words without a malformed
    // instruction.
    ForEachInstruction(w, [&](u32 op, u32 count, std::size_t at) {
        if (op == OpLabel && count == 2) {
            block = w[at + 1];
        } else if (op == OpAccessChain && count == 5 && w[at + 3] == facts->position) {
            // Five words mean a single index. An index that is not a known constant is left out,
            // so stores through it are not recognised.
            const auto constant = facts->constants.find(w[at + 4]);
            if (constant != facts->constants.end()) {
                component_of[w[at + 2]] = constant->second;
            }
        } else if (op == OpStore && count >= 3) {
            // Later stores overwrite earlier ones, so z and cw end up as the last recognised store
            // to components 2 and 3.
            const auto component = component_of.find(w[at + 1]);
            if (component != component_of.end() && component->second == 2) {
                z = {block, w[at + 2], w[at + 1], at + count, true};
            } else if (component != component_of.end() && component->second == 3) {
                cw = {block, w[at + 2], 0, at + count, true};
            }
        }
        return true;
    });
    // Stores ahead of every function cannot be in a block a rewrite may
    // follow; refusing them also keeps the copy ranges in order.
    if (!z.seen || !cw.seen || z.block == 0 || z.block != cw.block ||
        std::min(z.after, cw.after) <= facts->first_function) {
        // Both stores must share one block, so that both values are defined where the new code
        // goes.
        return std::nullopt;
    }
    const u32 b = w[3];
    const u32 type = facts->float_type;
    // Encodes OpFMul b+1 = w * 1e-5, OpFSub b+2 = z - (b+1) and an OpStore back to z's pointer.
    // With z = 1 and w = 2 the stored z is 0.99998; after the divide by w, depth drops by 1e-5
    // whatever w is.
    const std::array<u32, 13> adjust{0x00050085, type,      b + 1, cw.value, b,
                                     0x00050083, type,      b + 2, z.value,  b + 1,
                                     0x0003003E, z.pointer, b + 2};
    const std::array<u32, 4> constant{0x0004002B, type, b, OneEMinus5};
    // Past the later of the two stores, so the new z replaces the shader's own instead of being
    // overwritten by it.
    const std::size_t after = std::max(z.after, cw.after);
    std::vector<u32> out;
    out.reserve(w.size() + adjust.size() + constant.size());
    out.insert(out.end(), w.begin(), w.begin() + std::ptrdiff_t(facts->first_function));
    out.insert(out.end(), constant.begin(), constant.end());
    out.insert(out.end(), w.begin() + std::ptrdiff_t(facts->first_function),
               w.begin() + std::ptrdiff_t(after));
    out.insert(out.end(), adjust.begin(), adjust.end());
    out.insert(out.end(), w.begin() + std::ptrdiff_t(after), w.end());
    // Ids must stay below the bound: b, b+1 and b+2 are now in use.
    out[3] = b + 3;
    return out;
}

vk::ShaderModule WyFaceDepth::Create(vk::ShaderModule vertex_module, vk::Device device,
                                     u64 ps_hash) {
    static constexpr std::array<u64, 5> Considered{0x2108015, 0xA54A188, 0x39E98E7C, 0xDC16510F,
                                                   0xF5C17EEC};
    // Turns other pixel shaders away before the registry lock is taken.
    if (std::find(Considered.begin(), Considered.end(), ps_hash) == Considered.end()) {
        return {};
    }
    std::optional<std::vector<u32>> adjusted;
    u64 vs_hash = 0;
    {
        Registry& registry = TheRegistry();
        std::scoped_lock lock{registry.mutex};
        const auto it = registry.entries.find(VkShaderModule(vertex_module));
        if (it == registry.entries.end()) {
            return {};
        }
        vs_hash = it->second.hash;
        const bool primary = vs_hash == FaceHash && (ps_hash == 0x2108015 || ps_hash == 0xA54A188 ||
                                                     ps_hash == 0xF5C17EEC);
        const bool secondary = vs_hash == SecondaryHash && SecondaryEnabled() &&
                               (ps_hash == 0x39E98E7C || ps_hash == 0xDC16510F);
        if (!primary && !secondary) {
            return {};
        }
        // Runs under the lock because it reads the stored words in place; the compile below works
        // on the adjusted copy with the lock released.
        adjusted = Adjust(it->second.words);
    }
    if (!adjusted) {
        std::fprintf(stderr, "Face depth fix: unsupported SPIR-V; original kept\n");
        return {};
    }
    const vk::ShaderModule module = Vulkan::CompileSPV(*adjusted, device);
    static std::atomic<u32> created{0};
    // A failed compile does not use up one of the 12 lines. Relaxed order is enough, as the
    // counter guards no other data.
    if (module && created.fetch_add(1, std::memory_order_relaxed) < 12) {
        std::printf("Face depth fix: VS %08llx PS %08llx, Z/W -1e-5, original cache kept\n",
                    static_cast<unsigned long long>(vs_hash),
                    static_cast<unsigned long long>(ps_hash));
        std::fflush(stdout);
    }
    return module;
}

namespace {

// The trace slot of a pixel shader, or -1.
int TraceSlot(u64 ps_hash) {
    // The slot indexes counts and limit_reported in DrawTrace, both five long; a new slot needs
    // both arrays enlarged.
    switch (ps_hash) {
    case 0xA54A188:
        return 0;
    case 0xF5C17EEC:
        return 1;
    case 0x39E98E7C:
        return WyFaceDepth::SecondaryEnabled() ? 2 : -1;
    case 0x2108015:
        return 3;
    case 0xDC16510F:
        return WyFaceDepth::SecondaryEnabled() ? 4 : -1;
    default:
        return -1;
    }
}

using Signature = std::tuple<u64, u64, bool, u32, u32, u32, u32, bool, bool, u32, bool, u64, bool>;

struct DrawTrace {
    std::mutex mutex;
    std::set<Signature> seen;
    std::array<u32, 5> counts{};
    std::array<bool, 5> limit_reported{};
    bool opened = false;
    std::FILE* file = nullptr;
};

DrawTrace& TheTrace() {
    static DrawTrace trace;
    return trace;
}

// A regular file or none at the path, never followed through a link.
std::FILE* OpenTraceFile(const char* path) {
    struct stat st {};
    if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        return nullptr;
    }
    // O_NOFOLLOW refuses a link that appeared after the lstat, and O_TRUNC drops an earlier trace.
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return nullptr;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    // On success the stream owns the descriptor; on failure it must still be closed here.
    std::FILE* file = fdopen(fd, "w");
    if (file == nullptr) {
        close(fd);
    }
    return file;
}

} // namespace

void WyFaceDepth::LogDraw(u64 vs_hash, u64 ps_hash, bool indexed, u32 indices, u32 instances,
                          u32 samples, u32 depth_samples, bool depth_test, bool depth_write,
                          u32 compare, bool adjusted, u64 geometry_address, bool indirect) {
    if (!Enabled()) {
        return;
    }
    const int slot = TraceSlot(ps_hash);
    if (slot < 0) {
        return;
    }
    DrawTrace& trace = TheTrace();
    std::scoped_lock lock{trace.mutex};
    // Tested before the duplicate check: once 64 signatures are stored, the slot's next draw
    // reports the limit even if it is a repeat.
    if (trace.counts[slot] >= 64) {
        if (!trace.limit_reported[slot]) {
            trace.limit_reported[slot] = true;
            std::printf("Face draw scope: diagnostic limit 64 signatures PS %08llx\n",
                        static_cast<unsigned long long>(ps_hash));
            std::fflush(stdout);
        }
        return;
    }
    const Signature signature{vs_hash,  ps_hash,          indexed,    indices,     instances,
                              samples,  depth_samples,    depth_test, depth_write, compare,
                              adjusted, geometry_address, indirect};
    if (!trace.seen.insert(signature).second) {
        return;
    }
    ++trace.counts[slot];
    if (!trace.opened) {
        // Set before the attempt, so a path that cannot be opened is not tried again on each draw.
        trace.opened = true;
        if (const char* path = std::getenv("TARVEX_FACE_DRAW_TRACE_FILE"); path != nullptr) {
            trace.file = OpenTraceFile(path);
            if (trace.file != nullptr) {
                std::fputs("epoch_ms,vs,ps,indexed,indices,instances,samples,depth_samples,"
                           "depth_test,depth_write,compare,adjusted,route,geometry_address\n",
                           trace.file);
            }
        }
    }
    if (trace.file == nullptr) {
        return;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // The fields must keep the order of the header row above, with the route ahead of the address.
    // Flushing after each row keeps the trace complete if the process dies.
    std::fprintf(trace.file, "%llu,%08llx,%08llx,%u,%u,%u,%u,%u,%u,%u,%u,%u,%s,%llx\n",
                 static_cast<unsigned long long>(ms), static_cast<unsigned long long>(vs_hash),
                 static_cast<unsigned long long>(ps_hash), u32(indexed), indices, instances,
                 samples, depth_samples, u32(depth_test), u32(depth_write), compare, u32(adjusted),
                 indirect ? "indirect" : "direct",
                 static_cast<unsigned long long>(geometry_address));
    std::fflush(trace.file);
}
