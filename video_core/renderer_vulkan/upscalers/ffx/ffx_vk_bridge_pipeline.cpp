// Reflection, pipelines and descriptor sets of the bridge. Modules may come
// from outside the program (the SDK's blobs), so every read stays inside the
// module and the id bound.

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string_view>

#include "video_core/renderer_vulkan/upscalers/ffx/ffx_vk_bridge_pipeline.h"

namespace Ffx {
namespace {

// Turns a compute shader's SPIR-V words into a pipeline and fills descriptor sets for it. One walk
// over the instructions collects names, decorations and types in a table indexed by id; bound
// variables are then classed from that table and sorted by binding number. Pipeline creation runs
// this reflection, finds the single compute entry point, and builds samplers, set layout, pipeline
// layout and pipeline in that order. A descriptor set can be made only from a finished pipeline,
// because its writes are matched by name against the reflected bindings. No state is kept between
// calls: results live in the caller's structs, whose device handle marks them as live.
constexpr std::uint32_t kMagic = 0x07230203;
// Caps the id table allocated from the module's header, so a header cannot ask for more than
// 1048576 entries.
constexpr std::uint32_t kMaxIdBound = 1u << 20;
// Sizes the table that detects duplicate binding numbers; 1023 is the highest number accepted.
constexpr std::uint32_t kMaxBindingNumber = 1024;
constexpr std::uint32_t kGLCompute = 5;

// Opcodes sit in the low 16 bits of an instruction's first word and the word count in the high 16:
// 0x0004003B is a four-word OpVariable (59).
enum Op : std::uint32_t {
    OpName = 5,
    OpEntryPoint = 15,
    OpTypeImage = 25,
    OpTypeSampler = 26,
    OpTypeSampledImage = 27,
    OpTypeStruct = 30,
    OpTypePointer = 32,
    OpVariable = 59,
    OpDecorate = 71,
};
enum : std::uint32_t { DecBufferBlock = 3, DecBinding = 33, DecDescriptorSet = 34 };
enum : std::uint32_t { UniformConstant = 0, Uniform = 2, StorageBuffer = 12 };

enum class Kind : std::uint8_t { None, Image, Sampler, SampledImage, Struct, Pointer, Variable };

// What the walk has learned about one SPIR-V id. Fields fill in as instructions arrive, in
// whatever order, so an entry means something only once the whole module has been walked.
struct Id {
    Kind kind = Kind::None;
    bool has_binding = false;
    bool has_set = false;
    bool buffer_block = false; // a storage block in the older Uniform form
    std::uint32_t sampled = 0;
    std::uint32_t storage_class = 0;
    std::uint32_t type = 0; // pointee or a variable's pointer type
    std::uint32_t binding = 0;
    std::uint32_t set = 0;
    // A word index into the module. Instructions start at word 5 and the literal two words later,
    // so 0 cannot be a real position.
    std::uint32_t name_word = 0; // where the name's literal starts, 0 for none
    std::uint32_t name_end = 0;
};

// Copies a literal string of words [from, end) into `out`, at most 63 bytes;
// false when it has no terminator inside the instruction or is too long.
bool CopyLiteral(std::span<const std::uint32_t> words, std::uint32_t from, std::uint32_t end,
                 char* out) {
    // Bytes are taken in memory order, which matches SPIR-V's packing of literals on a
    // little-endian host.
    const auto bytes = std::as_bytes(words.subspan(from, end - from));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = static_cast<char>(bytes[i]);
        // Tested before the length, so the terminator may still land in the last byte, out[63],
        // after a name of 63 characters.
        if (c == '\0') {
            out[i] = '\0';
            return true;
        }
        if (i + 1 >= kBridgeNameBytes) {
            return false;
        }
        out[i] = c;
    }
    return false;
}

// Records one instruction in the id table and returns false when it is malformed. `ins` is exactly
// one instruction and `at` its position in the module. Operands are checked against the
// instruction's length and the id bound before they index anything; opcodes not listed are skipped
// as valid.
bool Note(std::span<const std::uint32_t> ins, std::uint32_t at, std::span<Id> ids) {
    const auto id_ok = [&](std::size_t w) { return w < ins.size() && ins[w] < ids.size(); };
    switch (ins[0] & 0xffff) {
    case OpName:
        if (!id_ok(1) || ins.size() < 3) {
            return false;
        }
        // Only the literal's range is kept; it is copied later, and only for ids that carry a
        // binding.
        ids[ins[1]].name_word = at + 2;
        ids[ins[1]].name_end = at + static_cast<std::uint32_t>(ins.size());
        return true;
    case OpTypeImage:
        if (ins.size() < 9 || !id_ok(1)) {
            return false;
        }
        ids[ins[1]].kind = Kind::Image;
        // Word 7 is the Sampled operand: 1 for an image read through a sampler, 2 for a storage
        // image. ClassOf rejects other values.
        ids[ins[1]].sampled = ins[7];
        return true;
    case OpTypeSampler:
    case OpTypeStruct:
    case OpTypeSampledImage:
        if (!id_ok(1)) {
            return false;
        }
        ids[ins[1]].kind = (ins[0] & 0xffff) == OpTypeSampler  ? Kind::Sampler
                           : (ins[0] & 0xffff) == OpTypeStruct ? Kind::Struct
                                                               : Kind::SampledImage;
        return true;
    case OpTypePointer:
        // Checking word 3 also proves that word 2, the storage class, is inside the instruction.
        if (!id_ok(1) || !id_ok(3)) {
            return false;
        }
        ids[ins[1]].kind = Kind::Pointer;
        ids[ins[1]].storage_class = ins[2];
        ids[ins[1]].type = ins[3];
        return true;
    case OpVariable:
        if (ins.size() < 4 || !id_ok(1) || !id_ok(2)) {
            return false;
        }
        // The result type comes first in OpVariable, so word 2 is the variable and word 1 its
        // pointer type.
        ids[ins[2]].kind = Kind::Variable;
        ids[ins[2]].type = ins[1];
        return true;
    case OpDecorate:
        if (ins.size() < 3 || !id_ok(1)) {
            return false;
        }
        if (ins[2] == DecBufferBlock) {
            ids[ins[1]].buffer_block = true;
        } else if (ins[2] == DecBinding || ins[2] == DecDescriptorSet) {
            // These two decorations carry a literal in word 3, which the three-word minimum above
            // does not cover.
            if (ins.size() < 4) {
                return false;
            }
            Id& target = ids[ins[1]];
            (ins[2] == DecBinding ? target.has_binding : target.has_set) = true;
            (ins[2] == DecBinding ? target.binding : target.set) = ins[3];
        }
        return true;
    default:
        return true;
    }
}

// The class of a bound variable, or -1 when it is not a supported kind.
int ClassOf(const Id& var, std::span<const Id> ids, std::string_view name) {
    // Follows variable to pointer to pointee. The type ids were range-checked when noted, and an
    // id that was never declared has kind None and fails the comparisons here.
    if (var.kind != Kind::Variable || ids[var.type].kind != Kind::Pointer) {
        return -1;
    }
    const Id& ptr = ids[var.type];
    const Id& pointee = ids[ptr.type];
    if (ptr.storage_class == UniformConstant) {
        if (pointee.kind == Kind::Sampler) {
            return BRIDGE_SAMPLER;
        }
        // Combined image samplers have kind SampledImage, so they match neither test and end up
        // unsupported.
        if (pointee.kind == Kind::Image && (pointee.sampled == 1 || pointee.sampled == 2)) {
            return pointee.sampled == 1 ? BRIDGE_SAMPLED_TEXTURE : BRIDGE_STORAGE_TEXTURE;
        }
        return -1;
    }
    // Older modules declare storage buffers as Uniform with a BufferBlock struct. This must be
    // tested before the constant-buffer case below, which would otherwise claim them.
    const bool block_in_uniform = ptr.storage_class == Uniform && pointee.buffer_block;
    if (ptr.storage_class == StorageBuffer || block_in_uniform) {
        // Access is decided by the variable's name, not by its decorations: "rw_counts" is
        // read-write and "counts" is read-only.
        return name.starts_with("rw_") ? BRIDGE_READ_WRITE_BUFFER : BRIDGE_READ_BUFFER;
    }
    if (ptr.storage_class == Uniform && pointee.kind == Kind::Struct) {
        return BRIDGE_CONSTANT_BUFFER;
    }
    return -1;
}

bool ValidHeader(const std::uint32_t* words, std::uint64_t count, std::uint64_t minimum) {
    // The count is compared first, so words[0] is not read from a module that is too short.
    return count >= minimum && words[0] == kMagic;
}

// Indexed by BridgeBindingClass, so the order must follow that enum. Both storage buffer classes
// share one Vulkan type.
constexpr std::array<VkDescriptorType, 6> kTypeOfClass{
    VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,  VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
    VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
    VK_DESCRIPTOR_TYPE_SAMPLER,        VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,
};

} // namespace

// Walks the module once to fill the id table, then classes each id that has a binding. Pass a null
// `out` to ask for the number of bindings alone. `count` is written only once all bindings have
// been accepted; earlier failures leave it as it was.
int ffxVkFsr3_3_1_5ReflectSpirv(const std::uint32_t* code, std::uint64_t wordCount,
                                BridgeBinding* out, std::uint32_t* count) {
    if (code == nullptr || count == nullptr) {
        return BRIDGE_NULL;
    }
    // Word 3 of the header is the id bound, one more than the highest id allowed. It sizes the
    // table, so it is checked before the allocation.
    if (!ValidHeader(code, wordCount, 5) || code[3] < 1 || code[3] > kMaxIdBound) {
        return BRIDGE_INVALID;
    }
    const std::span<const std::uint32_t> words{code, static_cast<std::size_t>(wordCount)};
    std::unique_ptr<Id[]> table{new (std::nothrow) Id[words[3]]};
    if (!table) {
        return BRIDGE_NO_MEMORY;
    }
    const std::span<Id> ids{table.get(), words[3]};
    for (std::size_t at = 5; at < words.size();) {
        const std::uint32_t n = words[at] >> 16;
        // A zero length would keep the loop in place for good. Comparing with the words left,
        // rather than adding to `at`, avoids overflow.
        if (n == 0 || n > words.size() - at) {
            return BRIDGE_INVALID;
        }
        if (!Note(words.subspan(at, n), static_cast<std::uint32_t>(at), ids)) {
            return BRIDGE_INVALID;
        }
        at += n;
    }
    std::array<BridgeBinding, kBridgeMaxBindings> found{};
    std::uint32_t total = 0;
    std::array<bool, kMaxBindingNumber> taken{};
    // A separate pass, since names and decorations come before the types and variables they refer
    // to in a SPIR-V module.
    for (const Id& id : ids) {
        if (!id.has_binding) {
            continue;
        }
        char name[kBridgeNameBytes]{};
        if (id.name_word != 0 && !CopyLiteral(words, id.name_word, id.name_end, name)) {
            return BRIDGE_INVALID;
        }
        // The pipeline layout has a single descriptor set, so a binding must name set 0
        // explicitly. The range check also protects the index into `taken` below.
        if (id.binding >= kMaxBindingNumber || !id.has_set || id.set != 0) {
            return BRIDGE_UNSUPPORTED;
        }
        const int cls = ClassOf(id, ids, name);
        if (cls < 0) {
            return BRIDGE_UNSUPPORTED;
        }
        if (taken[id.binding]) {
            return BRIDGE_INVALID;
        }
        taken[id.binding] = true;
        // Counting goes on past the array's end so the caller learns the true number: 40 bindings
        // store 32 and report 40.
        if (total < found.size()) {
            found[total].binding = id.binding;
            found[total].bindingClass = static_cast<std::uint32_t>(cls);
            std::memcpy(found[total].name, name, sizeof(name));
        }
        ++total;
    }
    if (out == nullptr) {
        *count = total;
        return BRIDGE_OK;
    }
    // The second test holds whatever the caller's capacity: with more than 32 bindings the array
    // is incomplete, and the sort and copy below would run past it.
    if (*count < total || total > found.size()) {
        *count = total;
        return BRIDGE_INVALID;
    }
    // The table is in id order, which the module chooses; sorting gives callers an order that
    // depends on binding numbers alone.
    std::sort(found.begin(), found.begin() + total,
              [](const BridgeBinding& a, const BridgeBinding& b) { return a.binding < b.binding; });
    std::copy_n(found.begin(), total, out);
    *count = total;
    return BRIDGE_OK;
}

// Finds the name of the module's only GLCompute entry point. `name` must hold kBridgeNameBytes and
// is written as soon as that entry is found, so its contents count only when the result is
// BRIDGE_OK. Entry points of other execution models are passed over.
int ffxVkFsr3_3_1_5ReflectComputeEntryPoint(const std::uint32_t* code, std::uint64_t wordCount,
                                            char* name) {
    if (code == nullptr || name == nullptr) {
        return BRIDGE_NULL;
    }
    if (!ValidHeader(code, wordCount, 6)) {
        return BRIDGE_INVALID;
    }
    const std::span<const std::uint32_t> words{code, static_cast<std::size_t>(wordCount)};
    bool seen = false;
    for (std::size_t at = 5; at < words.size();) {
        const std::uint32_t n = words[at] >> 16;
        if (n == 0 || n > words.size() - at) {
            return BRIDGE_INVALID;
        }
        if ((words[at] & 0xffff) == OpEntryPoint) {
            // Word 1 is the execution model, word 2 the function id, and the name starts at word
            // 3, so at least four words are needed.
            if (n < 4) {
                return BRIDGE_INVALID;
            }
            if (words[at + 1] == kGLCompute) {
                // A second compute entry point would make the choice ambiguous, so the module is
                // refused rather than the first one taken.
                if (seen) {
                    return BRIDGE_UNSUPPORTED;
                }
                char found[kBridgeNameBytes]{};
                if (!CopyLiteral(words, static_cast<std::uint32_t>(at + 3),
                                 static_cast<std::uint32_t>(at + n), found)) {
                    return BRIDGE_INVALID;
                }
                std::memcpy(name, found, sizeof(found));
                seen = true;
            }
        }
        at += n;
    }
    return seen ? BRIDGE_OK : BRIDGE_INVALID;
}

namespace {

VkSampler MakeSampler(VkDevice device, const VkAllocationCallbacks* allocator,
                      std::string_view name) {
    // The shader's variable name picks the filter: a name containing "Point", case-sensitive, gets
    // nearest filtering and the rest get linear.
    const bool point = name.find("Point") != std::string_view::npos;
    const VkFilter filter = point ? VK_FILTER_NEAREST : VK_FILTER_LINEAR;
    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    info.magFilter = filter;
    info.minFilter = filter;
    info.mipmapMode = point ? VK_SAMPLER_MIPMAP_MODE_NEAREST : VK_SAMPLER_MIPMAP_MODE_LINEAR;
    info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // Left at zero, this would clamp sampling to the base mip level.
    info.maxLod = 1000.0f;
    VkSampler sampler = VK_NULL_HANDLE;
    return vkCreateSampler(device, &info, allocator, &sampler) == VK_SUCCESS ? sampler
                                                                             : VK_NULL_HANDLE;
}

// Creates the Vulkan objects directly in `p`, so after a failure `p` holds what was made so far
// and the caller must pass it to the destroy function. Expects `p` to have its device, allocator
// and reflected bindings set.
int BuildObjects(const BridgePipelineCreateInfo& info, const char* entry, BridgePipeline& p) {
    std::array<VkDescriptorSetLayoutBinding, kBridgeMaxBindings> layout{};
    for (std::uint32_t i = 0; i < p.bindingCount; ++i) {
        const BridgeBinding& b = p.bindings[i];
        layout[i] = {b.binding, kTypeOfClass[b.bindingClass], 1, VK_SHADER_STAGE_COMPUTE_BIT,
                     nullptr};
        // Samplers are created before the set layout because the layout takes them as immutable.
        // The pointer refers to `p.samplers`, which has to stay in place until the layout has been
        // created.
        if (b.bindingClass == BRIDGE_SAMPLER) {
            p.samplers[i] = MakeSampler(p.device, p.allocator, b.name);
            if (p.samplers[i] == VK_NULL_HANDLE) {
                return BRIDGE_VULKAN_FAILED;
            }
            layout[i].pImmutableSamplers = &p.samplers[i];
        }
    }
    VkShaderModuleCreateInfo module{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // Vulkan wants the size in bytes: 300 words give 1200.
    module.codeSize = static_cast<std::size_t>(info.wordCount * 4);
    module.pCode = info.words;
    VkDescriptorSetLayoutCreateInfo set{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set.bindingCount = p.bindingCount;
    set.pBindings = layout.data();
    if (vkCreateShaderModule(p.device, &module, p.allocator, &p.module) != VK_SUCCESS ||
        vkCreateDescriptorSetLayout(p.device, &set, p.allocator, &p.setLayout) != VK_SUCCESS) {
        return BRIDGE_VULKAN_FAILED;
    }
    VkPipelineLayoutCreateInfo pl{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pl.setLayoutCount = 1;
    pl.pSetLayouts = &p.setLayout;
    if (vkCreatePipelineLayout(p.device, &pl, p.allocator, &p.pipelineLayout) != VK_SUCCESS) {
        return BRIDGE_VULKAN_FAILED;
    }
    VkComputePipelineCreateInfo cp{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    cp.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    cp.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    cp.stage.module = p.module;
    cp.stage.pName = entry;
    cp.layout = p.pipelineLayout;
    if (vkCreateComputePipelines(p.device, VK_NULL_HANDLE, 1, &cp, p.allocator, &p.pipeline) !=
        VK_SUCCESS) {
        // Makes sure the cleanup that follows sees a null handle for a pipeline that was not
        // created.
        p.pipeline = VK_NULL_HANDLE;
        return BRIDGE_VULKAN_FAILED;
    }
    return BRIDGE_OK;
}

} // namespace

// Builds in a local and copies it to `out` only when everything succeeded. `out` is emptied first,
// so after a later failure it is still fit to pass to the destroy function.
int ffxVkFsr3_3_1_5CreatePipeline(const BridgePipelineCreateInfo* info, BridgePipeline* out) {
    if (info == nullptr || out == nullptr) {
        return BRIDGE_NULL;
    }
    *out = {};
    // 40 bytes is the struct's size with 8-byte pointers: 4 for structSize, 4 of padding and four
    // members of 8.
    if (info->structSize < 40) {
        return BRIDGE_STRUCT_SIZE;
    }
    if (info->device == VK_NULL_HANDLE || info->words == nullptr || info->wordCount == 0) {
        return BRIDGE_INVALID;
    }
    BridgePipeline p{};
    p.device = info->device;
    p.allocator = info->allocator;
    // Serves as the capacity going into the reflection and comes back as the number of bindings
    // found.
    p.bindingCount = kBridgeMaxBindings;
    if (ffxVkFsr3_3_1_5ReflectSpirv(info->words, info->wordCount, p.bindings, &p.bindingCount) !=
        BRIDGE_OK) {
        return BRIDGE_INVALID;
    }
    if (p.bindingCount == 0) {
        return BRIDGE_UNSUPPORTED;
    }
    char entry[kBridgeNameBytes]{};
    if (ffxVkFsr3_3_1_5ReflectComputeEntryPoint(info->words, info->wordCount, entry) != BRIDGE_OK) {
        return BRIDGE_INVALID;
    }
    const int result = BuildObjects(*info, entry, p);
    if (result != BRIDGE_OK) {
        // The partly built pipeline is released here, since the caller receives no handles from
        // it.
        ffxVkFsr3_3_1_5DestroyPipeline(&p);
        return result;
    }
    *out = p;
    return BRIDGE_OK;
}

// Accepts a null pointer, an emptied struct and a partly built one, because Vulkan ignores null
// handles in its destroy calls. The struct is reset at the end, so a second call returns at once.
// The GPU must have finished with the pipeline before this runs.
void ffxVkFsr3_3_1_5DestroyPipeline(BridgePipeline* p) {
    if (p == nullptr || p->device == VK_NULL_HANDLE) {
        return;
    }
    vkDestroyPipeline(p->device, p->pipeline, p->allocator);
    vkDestroyPipelineLayout(p->device, p->pipelineLayout, p->allocator);
    vkDestroyDescriptorSetLayout(p->device, p->setLayout, p->allocator);
    vkDestroyShaderModule(p->device, p->module, p->allocator);
    // Walks all 32 slots; those whose binding is not a sampler hold null handles.
    for (VkSampler sampler : p->samplers) {
        vkDestroySampler(p->device, sampler, p->allocator);
    }
    *p = {};
}

namespace {

// The write for a binding: exactly one write must carry its name.
int FindWrite(const BridgeBinding& b, std::span<const BridgeDescriptorWrite> writes,
              std::span<bool> used) {
    int index = -1;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        if (writes[i].name != nullptr && std::string_view{writes[i].name} == b.name) {
            if (index >= 0) {
                return -1;
            }
            index = static_cast<int>(i);
        }
    }
    // A used write means that two bindings share one name; the second is refused rather than given
    // the same resource.
    if (index < 0 || used[index]) {
        return -1;
    }
    const BridgeDescriptorWrite& w = writes[index];
    // Classes 0 and 1 are the textures. Samplers must not reach this point, as they would be
    // checked as buffers; the caller skips them.
    const bool image = b.bindingClass <= BRIDGE_STORAGE_TEXTURE;
    // Layout 0 is VK_IMAGE_LAYOUT_UNDEFINED, which a descriptor may not use, and Vulkan does not
    // allow a buffer range of zero.
    if (image ? (w.imageView == VK_NULL_HANDLE || w.imageLayout == 0)
              : (w.buffer == VK_NULL_HANDLE || w.range == 0)) {
        return -1;
    }
    used[index] = true;
    return index;
}

} // namespace

// Matches the offered writes to the pipeline's bindings, then creates a pool and a set of exactly
// the size needed. All matching is done before the first Vulkan call, so a bad argument leaves
// nothing to clean up. The pipeline's set layout must still exist when this is called.
int ffxVkFsr3_3_1_5CreateDescriptorSet(const BridgePipeline* pipeline,
                                       const BridgeDescriptorWrite* writes, std::uint32_t count,
                                       BridgeDescriptorSet* out) {
    if (pipeline == nullptr || out == nullptr || (writes == nullptr && count != 0)) {
        return BRIDGE_NULL;
    }
    *out = {};
    const BridgePipeline& p = *pipeline;
    if (p.device == VK_NULL_HANDLE || p.setLayout == VK_NULL_HANDLE || p.bindingCount == 0 ||
        p.bindingCount > kBridgeMaxBindings || count > kBridgeMaxBindings) {
        return BRIDGE_INVALID;
    }
    const std::span<const BridgeDescriptorWrite> offered{writes, count};
    std::array<bool, kBridgeMaxBindings> used{};
    // Only the first write_count entries are filled and read.
    std::array<VkWriteDescriptorSet, kBridgeMaxBindings> vk_writes;
    std::array<VkDescriptorImageInfo, kBridgeMaxBindings> images;
    std::array<VkDescriptorBufferInfo, kBridgeMaxBindings> buffers;
    std::array<std::uint32_t, 6> per_class{};
    std::uint32_t write_count = 0;
    for (std::uint32_t i = 0; i < p.bindingCount; ++i) {
        const BridgeBinding& b = p.bindings[i];
        // The class indexes both per_class and kTypeOfClass, so it is checked before either is
        // used.
        if (b.bindingClass > BRIDGE_CONSTANT_BUFFER) {
            return BRIDGE_UNSUPPORTED;
        }
        ++per_class[b.bindingClass];
        // Immutable samplers come from the layout and need no write, but they are counted above
        // because the pool must still provide for them.
        if (b.bindingClass == BRIDGE_SAMPLER) {
            continue;
        }
        const int at = FindWrite(b, offered, used);
        if (at < 0) {
            return BRIDGE_INVALID;
        }
        const BridgeDescriptorWrite& w = offered[at];
        VkWriteDescriptorSet& vw = vk_writes[write_count];
        vw = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        vw.dstBinding = b.binding;
        vw.descriptorCount = 1;
        vw.descriptorType = kTypeOfClass[b.bindingClass];
        if (b.bindingClass <= BRIDGE_STORAGE_TEXTURE) {
            images[write_count] = {VK_NULL_HANDLE, w.imageView,
                                   static_cast<VkImageLayout>(w.imageLayout)};
            // Points into an array on this stack frame. Its elements do not move, and Vulkan reads
            // them during the update call below.
            vw.pImageInfo = &images[write_count];
        } else {
            buffers[write_count] = {w.buffer, w.offset, w.range};
            vw.pBufferInfo = &buffers[write_count];
        }
        ++write_count;
    }
    // Every offered write must have been taken by a binding: three writes for a shader that uses
    // two of them are an error, not ignored.
    if (std::count(used.begin(), used.begin() + count, true) != count) {
        return BRIDGE_INVALID;
    }
    // Adds the two buffer classes together because they share a descriptor type: two read buffers
    // and one read-write buffer ask for three storage buffers.
    const std::pair<VkDescriptorType, std::uint32_t> sizes_by_type[] = {
        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, per_class[BRIDGE_SAMPLED_TEXTURE]},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, per_class[BRIDGE_STORAGE_TEXTURE]},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
         per_class[BRIDGE_READ_BUFFER] + per_class[BRIDGE_READ_WRITE_BUFFER]},
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, per_class[BRIDGE_CONSTANT_BUFFER]},
        {VK_DESCRIPTOR_TYPE_SAMPLER, per_class[BRIDGE_SAMPLER]},
    };
    std::array<VkDescriptorPoolSize, 5> sizes{};
    std::uint32_t size_count = 0;
    for (const auto& [type, n] : sizes_by_type) {
        // Vulkan requires each pool size to be above zero, so unused types are left out.
        if (n != 0) {
            sizes[size_count++] = {type, n};
        }
    }
    BridgeDescriptorSet set{p.device, p.allocator};
    VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool.maxSets = 1;
    pool.poolSizeCount = size_count;
    pool.pPoolSizes = sizes.data();
    if (vkCreateDescriptorPool(p.device, &pool, p.allocator, &set.pool) != VK_SUCCESS) {
        return BRIDGE_VULKAN_FAILED;
    }
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorPool = set.pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &p.setLayout;
    if (vkAllocateDescriptorSets(p.device, &alloc, &set.set) != VK_SUCCESS) {
        // Frees the pool just created; `out` was emptied earlier and stays so.
        ffxVkFsr3_3_1_5DestroyDescriptorSet(&set);
        return BRIDGE_VULKAN_FAILED;
    }
    // The destination could not be filled in with the rest of the write, as the set did not exist
    // yet.
    for (std::uint32_t i = 0; i < write_count; ++i) {
        vk_writes[i].dstSet = set.set;
    }
    vkUpdateDescriptorSets(p.device, write_count, vk_writes.data(), 0, nullptr);
    *out = set;
    return BRIDGE_OK;
}

// Destroying the pool frees the set with it, so the set needs no call of its own. The GPU must be
// done with the set first. The reset makes a second call harmless.
void ffxVkFsr3_3_1_5DestroyDescriptorSet(BridgeDescriptorSet* set) {
    if (set == nullptr || set->device == VK_NULL_HANDLE) {
        return;
    }
    vkDestroyDescriptorPool(set->device, set->pool, set->allocator);
    *set = {};
}

} // namespace Ffx
