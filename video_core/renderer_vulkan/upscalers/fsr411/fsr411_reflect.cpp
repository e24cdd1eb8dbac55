/*
 * Walks a SPIR-V module once, instruction by instruction, and gathers names, types, variables and
 * binding decorations into a Module keyed by id, while the entry point and local size go straight
 * to the Reflection. When the walk is done, Reflect joins those tables: a variable with a binding
 * gets a descriptor type from its storage class or pointed-to type, and a name. Joining last means
 * that an id may be used before it is described.
 */
#include "video_core/renderer_vulkan/upscalers/fsr411/fsr411_reflect.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <vulkan/vulkan.h>

namespace Fsr411 {
namespace {

enum Op : std::uint32_t {
    OpName = 5,
    OpEntryPoint = 15,
    OpExecutionMode = 16,
    OpTypeImage = 25,
    OpTypeSampler = 26,
    OpTypeStruct = 30,
    OpTypePointer = 32,
    OpVariable = 59,
    OpDecorate = 71,
};
constexpr std::uint32_t kModeLocalSize = 17;
constexpr std::uint32_t kDecorationBinding = 33;
constexpr std::uint32_t kStorageUniform = 2;
constexpr std::uint32_t kStorageStorageBuffer = 12;
constexpr std::uint32_t kDimBuffer = 5;
constexpr std::uint32_t kSampledStorage = 2;
constexpr std::size_t kHeaderWords = 5;

enum class Kind { Image, Sampler, Struct, Pointer };
struct Type {
    Kind kind = Kind::Struct;
    std::uint32_t dim = 0;
    std::uint32_t sampled = 0;
    std::uint32_t storage = 0;
    std::uint32_t pointee = 0;
};
struct Variable {
    std::uint32_t id = 0;
    std::uint32_t type = 0;
    std::uint32_t storage = 0;
};

// Four bytes to a word, up to the first zero byte or the end of the words.
std::string ReadString(std::span<const std::uint32_t> words) {
    std::string text;
    for (const std::uint32_t w : words) {
        for (int b = 0; b < 4; ++b) {
            // The first character sits in the lowest byte: 0x6e69616d reads as "main".
            const char c = static_cast<char>((w >> (8 * b)) & 0xff);
            if (c == '\0') {
                return text;
            }
            text.push_back(c);
        }
    }
    return text;
}

// Shader compilers name a resource "x_1" when "x" is taken by its type.
std::string StripSuffix(std::string name) {
    // The match must end the name: "x_1" becomes "x", while "x_12" stays as it is.
    const std::size_t at = name.find("_1");
    if (at != std::string::npos && at + 2 == name.size()) {
        name.resize(at);
    }
    return name;
}

struct Module {
    std::unordered_map<std::uint32_t, std::string> names;
    std::unordered_map<std::uint32_t, Type> types;
    std::unordered_map<std::uint32_t, std::uint32_t> bindings;
    std::vector<Variable> variables;
};

// Each length test covers the highest word index its case reads, so a short instruction is ignored
// rather than read past its end. A repeated id replaces the earlier map entry, and with several
// entry points the last name stays.
void ReadInstruction(std::span<const std::uint32_t> ins, Module& m, Reflection& out) {
    const std::uint32_t op = ins[0] & 0xffff;
    const std::size_t n = ins.size();
    switch (op) {
    case OpName:
        if (n >= 2) {
            m.names[ins[1]] = ReadString(ins.subspan(2));
        }
        break;
    case OpEntryPoint:
        if (n >= 3) {
            out.entry = ReadString(ins.subspan(3));
        }
        break;
    case OpExecutionMode:
        if (n >= 6 && ins[2] == kModeLocalSize) {
            out.local_size = {ins[3], ins[4], ins[5]};
        }
        break;
    case OpTypeImage:
        if (n >= 8) {
            m.types[ins[1]] = {Kind::Image, ins[3], ins[7]};
        }
        break;
    case OpTypeSampler:
        if (n >= 2) {
            m.types[ins[1]] = {Kind::Sampler};
        }
        break;
    case OpTypeStruct:
        if (n >= 2) {
            m.types[ins[1]] = {Kind::Struct};
        }
        break;
    case OpTypePointer:
        if (n >= 4) {
            m.types[ins[1]] = {Kind::Pointer, 0, 0, ins[2], ins[3]};
        }
        break;
    case OpVariable:
        if (n >= 4) {
            // OpVariable puts the result type before the result id, so the words are swapped to
            // fit Variable's order.
            m.variables.push_back({ins[2], ins[1], ins[3]});
        }
        break;
    case OpDecorate:
        if (n >= 4 && ins[2] == kDecorationBinding) {
            m.bindings[ins[1]] = ins[3];
        }
        break;
    default:
        break;
    }
}

const Type* Find(const Module& m, std::uint32_t id) {
    const auto it = m.types.find(id);
    return it == m.types.end() ? nullptr : &it->second;
}

// Buffers are settled by the variable's storage class alone. Images and samplers need the type
// behind the pointer; an array or other type missing from the table gives no value, and Reflect
// then leaves the variable out.
std::optional<VkDescriptorType> DescriptorType(const Module& m, const Variable& v) {
    if (v.storage == kStorageUniform) {
        return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    }
    if (v.storage == kStorageStorageBuffer) {
        return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    }
    const Type* pointer = Find(m, v.type);
    const Type* type =
        pointer != nullptr && pointer->kind == Kind::Pointer ? Find(m, pointer->pointee) : nullptr;
    if (type == nullptr) {
        return std::nullopt;
    }
    // Sampled 2 marks an image used without a sampler, so it is bound as storage; Dim Buffer turns
    // either form into its texel buffer type.
    const bool storage = type->sampled == kSampledStorage;
    switch (type->kind) {
    case Kind::Sampler:
        return VK_DESCRIPTOR_TYPE_SAMPLER;
    case Kind::Image:
        if (type->dim == kDimBuffer) {
            return storage ? VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER
                           : VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
        }
        return storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    default:
        return std::nullopt;
    }
}

} // namespace

// Appends to out without clearing it, so pass a fresh Reflection. On failure out may already hold
// an entry name or local size, but no new bindings.
bool Reflect(std::span<const std::uint32_t> words, Reflection& out, std::string& error) {
    if (words.size() < kHeaderWords) {
        error = "malformed SPIR-V";
        return false;
    }
    Module m;
    for (std::size_t at = kHeaderWords; at < words.size();) {
        const std::size_t count = words[at] >> 16;
        // The top 16 bits are the length in words, the opcode word included: 0x00040047 is four
        // words of opcode 71. A zero length would keep the loop in place, and comparing with the
        // words that are left keeps the span in range.
        if (count == 0 || count > words.size() - at) {
            error = "malformed SPIR-V";
            return false;
        }
        ReadInstruction(words.subspan(at, count), m, out);
        at += count;
    }
    for (const Variable& v : m.variables) {
        const auto binding = m.bindings.find(v.id);
        if (binding == m.bindings.end()) {
            continue;
        }
        const std::optional<VkDescriptorType> type = DescriptorType(m, v);
        if (!type) {
            continue;
        }
        // The first variable declared on a binding number wins, which keeps the numbers unique for
        // the set layout built from them.
        const bool taken = std::ranges::any_of(
            out.bindings, [&](const Binding& b) { return b.binding == binding->second; });
        if (taken) {
            continue;
        }
        const auto name = m.names.find(v.id);
        out.bindings.push_back({binding->second, static_cast<std::uint32_t>(*type),
                                StripSuffix(name == m.names.end() ? std::string{} : name->second)});
    }
    return true;
}

} // namespace Fsr411
