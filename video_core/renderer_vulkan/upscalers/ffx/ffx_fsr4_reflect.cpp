// Reflection of an FSR 4 module: every resource variable must sit in set 0 at
// a binding whose descriptor type the fixed layout of the shader's kind
// names. Modules are files on disk, so every read stays inside the module.

#include <algorithm>
#include <memory>
#include <new>
#include <span>

#include "video_core/renderer_vulkan/upscalers/ffx/ffx_fsr4_vk.h"

namespace Ffx {
namespace {

constexpr std::uint32_t kMagic = 0x07230203;
// Caps the table of ids, and with it the memory a module file can make the reflection allocate.
constexpr std::uint32_t kMaxIdBound = 1u << 20;
constexpr std::uint32_t kMaxBinding = 43;
// Stands both for a binding the layout lacks and for a variable that is no supported resource.
constexpr VkDescriptorType kNone = VK_DESCRIPTOR_TYPE_MAX_ENUM;

enum Op : std::uint32_t {
    OpTypeImage = 25,
    OpTypeSampler = 26,
    OpTypeSampledImage = 27,
    OpTypeArray = 28,
    OpTypeRuntimeArray = 29,
    OpTypeStruct = 30,
    OpTypePointer = 32,
    OpVariable = 59,
    OpDecorate = 71,
};
enum Decoration : std::uint32_t { BufferBlock = 3, Binding = 33, DescriptorSet = 34 };
enum StorageClass : std::uint32_t { UniformConstant = 0, Uniform = 2, StorageBuffer = 12 };

enum class IdKind : std::uint8_t {
    None,
    Image,
    Sampler,
    SampledImage,
    Array,
    Struct,
    Pointer,
    Variable
};

// What is known of one id, filled in piece by piece. SPIR-V puts decorations before the types and
// variables they target, so Note sets single fields and never replaces an entry, which would lose
// a binding noted earlier.
struct IdInfo {
    IdKind kind = IdKind::None;
    bool buffer_block = false;
    bool has_binding = false;
    bool has_set = false;
    std::uint32_t sampled = 0;       // images
    std::uint32_t type = 0;          // element, pointee or variable type
    std::uint32_t storage_class = 0; // variables
    std::uint32_t binding = 0;
    std::uint32_t set = 0;
};

// The operands of the noted instructions that are ids (Note checks them
// against the table).
struct IdOperands {
    Op op;
    std::uint8_t count;
    // Positions of the ids, counted from the instruction's first word. OpTypePointer skips word 2
    // because that is the storage class, a literal.
    std::uint8_t words[2];
};
constexpr IdOperands kIdOperands[] = {
    {OpTypeImage, 1, {1}},           {OpTypeSampler, 1, {1}},  {OpTypeStruct, 1, {1}},
    {OpTypeSampledImage, 2, {1, 2}}, {OpTypeArray, 2, {1, 2}}, {OpTypeRuntimeArray, 2, {1, 2}},
    {OpTypePointer, 2, {1, 3}},      {OpVariable, 2, {1, 2}},  {OpDecorate, 1, {1}},
};

// The instructions from word 5 on, each whole inside the module; false when
// one is not.
template <typename Visit>
bool ForEachInstruction(std::span<const std::uint32_t> words, Visit visit) {
    // The SPIR-V header takes the first five words. Each instruction then starts with its length
    // in the high half and its opcode in the low half: 0x0004003B is an OpVariable (59) of 4
    // words.
    for (std::size_t at = 5; at < words.size();) {
        const std::uint32_t count = words[at] >> 16;
        // A length of 0 would never advance. Comparing with the words left, instead of adding to
        // the position, cannot overflow.
        if (count == 0 || count > words.size() - at || !visit(words.subspan(at, count))) {
            return false;
        }
        at += count;
    }
    return true;
}

// The table covers the ids the noted instructions name below the header's
// bound, not the bound itself: a damaged header claiming a million ids would
// otherwise cost a table of that size for a module of a few words.
std::uint32_t TableSize(std::span<const std::uint32_t> words) {
    const std::uint32_t bound = words[3];
    // Starts at 1 so that the table is never empty. If the highest id named below the bound is 40,
    // the result is 41, whatever the bound claims.
    std::uint32_t size = 1;
    // The result can be dropped: a broken instruction ends this scan early, and the later pass
    // with Note refuses the module at that point at the latest.
    ForEachInstruction(words, [&](std::span<const std::uint32_t> ins) {
        for (const IdOperands& entry : kIdOperands) {
            if (entry.op != (ins[0] & 0xffff)) {
                continue;
            }
            for (std::uint8_t i = 0; i < entry.count; ++i) {
                const std::size_t word = entry.words[i];
                if (word < ins.size() && ins[word] < bound) {
                    size = std::max(size, ins[word] + 1);
                }
            }
        }
        return true;
    });
    return size;
}

bool IsFullKind(std::uint32_t kind) {
    // Kinds 0 and 13 to 15 use the wide layout; 1 to 12 have storage buffers at bindings 0 to 3
    // and nothing else.
    return kind == 0 || kind >= 13;
}

// Notes one instruction; false for an operand count too short for its opcode
// or an id outside the bound.
bool Note(std::span<const std::uint32_t> ins, std::span<IdInfo> ids) {
    // The operand must exist before its value may be compared with the table's size.
    const auto id_ok = [&](std::size_t word) {
        return word < ins.size() && ins[word] < ids.size();
    };
    const std::uint32_t op = ins[0] & 0xffff;
    switch (op) {
    case OpTypeImage:
        if (ins.size() < 9 || !id_ok(1)) {
            return false;
        }
        ids[ins[1]].kind = IdKind::Image;
        // Word 7 is the Sampled operand, from which TypeOf tells sampled images from storage
        // images.
        ids[ins[1]].sampled = ins[7];
        return true;
    case OpTypeSampler:
    case OpTypeStruct:
        if (!id_ok(1)) {
            return false;
        }
        ids[ins[1]].kind = op == OpTypeSampler ? IdKind::Sampler : IdKind::Struct;
        return true;
    case OpTypeSampledImage:
    case OpTypeArray:
    case OpTypeRuntimeArray:
        if (!id_ok(1) || !id_ok(2)) {
            return false;
        }
        ids[ins[1]].kind = op == OpTypeSampledImage ? IdKind::SampledImage : IdKind::Array;
        ids[ins[1]].type = ins[2];
        return true;
    case OpTypePointer:
        if (!id_ok(1) || !id_ok(3)) {
            return false;
        }
        ids[ins[1]].kind = IdKind::Pointer;
        ids[ins[1]].type = ins[3];
        return true;
    case OpVariable:
        if (ins.size() < 4 || !id_ok(1) || !id_ok(2)) {
            return false;
        }
        // OpVariable names its type first and its own id second, the reverse of the type
        // instructions.
        ids[ins[2]].kind = IdKind::Variable;
        ids[ins[2]].type = ins[1];
        ids[ins[2]].storage_class = ins[3];
        return true;
    case OpDecorate: {
        if (ins.size() < 3 || !id_ok(1)) {
            return false;
        }
        IdInfo& target = ids[ins[1]];
        if (ins[2] == BufferBlock) {
            target.buffer_block = true;
        } else if (ins[2] == Binding || ins[2] == DescriptorSet) {
            // Binding and DescriptorSet carry their number in a fourth word; BufferBlock has none,
            // so three words are enough for it.
            if (ins.size() < 4) {
                return false;
            }
            (ins[2] == Binding ? target.has_binding : target.has_set) = true;
            (ins[2] == Binding ? target.binding : target.set) = ins[3];
        }
        return true;
    }
    default:
        return true;
    }
}

// The descriptor type of a variable, following pointers and arrays.
VkDescriptorType TypeOf(const IdInfo& var, std::span<const IdInfo> ids) {
    std::uint32_t type = var.type;
    // Limits the chain, since a damaged module may hold an array that names itself as its element;
    // after 16 steps the variable is refused.
    for (int depth = 0; depth < 16; ++depth) {
        // Always in range, because Note checked each type id before storing it.
        const IdInfo& info = ids[type];
        switch (info.kind) {
        case IdKind::Pointer:
        case IdKind::Array:
            type = info.type;
            continue;
        case IdKind::Struct:
            if (var.storage_class == StorageBuffer) {
                return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            }
            if (var.storage_class == Uniform) {
                // In the Uniform class a struct is a uniform buffer unless decorated BufferBlock,
                // the older SPIR-V way to declare a storage buffer.
                return info.buffer_block ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER
                                         : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
            }
            return kNone;
        case IdKind::Sampler:
            return var.storage_class == UniformConstant ? VK_DESCRIPTOR_TYPE_SAMPLER : kNone;
        case IdKind::Image:
            if (var.storage_class != UniformConstant) {
                return kNone;
            }
            // A Sampled value of 0 leaves the use open until run time, so no descriptor type can
            // be named for it.
            return info.sampled == 1   ? VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE
                   : info.sampled == 2 ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE
                                       : kNone;
        // Combined image samplers end here too, as no layout has a binding for them.
        default:
            return kNone;
        }
    }
    return kNone;
}

} // namespace

VkDescriptorType ffxFsr4VkLayoutType(std::uint32_t kind, std::uint32_t binding) {
    if (kind > 15 || binding > kMaxBinding) {
        return kNone;
    }
    if (!IsFullKind(kind)) {
        return binding <= 3 ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER : kNone;
    }
    if (binding <= 20) {
        return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    }
    if (binding <= 31 || binding == 33) {
        return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    }
    if (binding == 32) {
        return kind == 14 ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    }
    if (binding == 34 || binding == 43) {
        return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    }
    // Besides 35, only 36 to 42 get this far, and the layout leaves them empty.
    return binding == 35 ? VK_DESCRIPTOR_TYPE_SAMPLER : kNone;
}

VkResult ffxFsr4VkReflect(std::uint32_t kind, const std::uint32_t* code, std::uint64_t size,
                          FfxFsr4VkReflection* out) {
    // The size is in bytes and must cover the five header words before code[0] and code[3] are
    // read. A module stored in the other byte order fails the magic comparison.
    if (code == nullptr || size == 0 || size % 4 != 0 || size / 4 < 5 || kind > 15 ||
        code[0] != kMagic || code[3] < 1 || code[3] > kMaxIdBound) {
        return VK_ERROR_INVALID_SHADER_NV;
    }
    const std::span<const std::uint32_t> words{code, static_cast<std::size_t>(size / 4)};
    const std::uint32_t table_size = TableSize(words);
    // A failed allocation becomes a Vulkan error code instead of an exception.
    std::unique_ptr<IdInfo[]> table{new (std::nothrow) IdInfo[table_size]};
    if (!table) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // Every id the noted instructions name below the bound fits the table:
    // Note refuses the same ids it refused against the bound.
    const std::span<IdInfo> ids{table.get(), table_size};
    if (!ForEachInstruction(words,
                            [&](std::span<const std::uint32_t> ins) { return Note(ins, ids); })) {
        return VK_ERROR_INVALID_SHADER_NV;
    }
    FfxFsr4VkReflection result{};
    // Variables are judged only once every instruction is noted, as their types and decorations
    // live in other instructions. Those without a binding, such as shader inputs, are no
    // descriptors and are skipped.
    for (const IdInfo& var : ids) {
        if (var.kind != IdKind::Variable || !var.has_binding) {
            continue;
        }
        // The range test comes before declared is indexed. Two variables sharing a binding are
        // refused, so each binding is listed once at most.
        if (!var.has_set || var.set != 0 || var.binding > kMaxBinding ||
            result.declared[var.binding]) {
            return VK_ERROR_INVALID_SHADER_NV;
        }
        const VkDescriptorType type = TypeOf(var, ids);
        // kNone is tested by itself, because an unsupported variable at an unused binding would
        // otherwise compare equal and pass.
        if (type == kNone || type != ffxFsr4VkLayoutType(kind, var.binding)) {
            return VK_ERROR_INVALID_SHADER_NV;
        }
        result.declared[var.binding] = true;
        result.bindings[result.binding_count++] = {var.binding, type, 1,
                                                   VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    }
    // The table was walked in id order, which says nothing about the order of bindings.
    std::sort(result.bindings, result.bindings + result.binding_count,
              [](const auto& a, const auto& b) { return a.binding < b.binding; });
    // A null out makes the call a pure check; on failure out is left untouched.
    if (out != nullptr) {
        *out = result;
    }
    return VK_SUCCESS;
}

} // namespace Ffx
