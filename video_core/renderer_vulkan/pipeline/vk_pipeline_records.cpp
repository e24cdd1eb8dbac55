/*
 * Packs shader metas and pipeline keys into byte records for the cache store and unpacks them
 * again, checking stored values against known ranges. Saving writes a format version first and
 * then fields in a fixed order; each Deserialize function reads in the order its Serialize
 * counterpart wrote, so the two must change together. Damaged input raises an exception during
 * decoding, which LoadShaderMeta turns into a false result, while ReadGraphicsRecord passes it on
 * to its caller. A decoded graphics record still needs GraphicsRecordSound, which checks ranges
 * and resets fields that must not come from storage. Store access goes through one shared database
 * instance.
 */
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_records.h"

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>
#include <xxhash.h>

#include "common/string_util.h"
#include "shader_recompiler/ir/srt_walker.h"
#include "video_core/cache_storage/storage.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_binary.h"

namespace Vulkan {

namespace {

using Serialization::DeserializeError;
using Serialization::Reader;
using Serialization::Writer;

// Announces that fetch shader fields follow; a zero in its place means there are none.
constexpr u64 FetchShaderMarker = 104;
constexpr u32 MaxDamagedMetaLines = 8;

// Relaxed order is enough for this counter, since no other data is published through it.
std::atomic<u32> damaged_metas{0};

// Sequences of our small vectors go through std::vector, whose encoding the
// archive already checks.
template <typename T, typename Container>
void WriteList(Writer& out, const Container& list) {
    // T must be the same type that ReadList is given for this field, or the elements would be
    // decoded with another layout.
    out.Write(std::vector<T>(list.begin(), list.end()));
}

template <typename T, typename Container>
void ReadList(Reader& in, Container& list, std::size_t capacity) {
    std::vector<T> values;
    in.Read(values);
    // A count equal to the capacity still fits. The test runs before the first push, so a refused
    // list leaves the container untouched. Accepted values are appended, so the container should
    // arrive empty.
    if (values.size() > capacity) {
        throw DeserializeError{};
    }
    for (const T& value : values) {
        list.push_back(value);
    }
}

template <typename List>
auto ToFixed(const List& list) {
    Serialization::FixedList<typename List::value_type, MaxVertexInputs> fixed;
    for (const auto& entry : list) {
        fixed.Push(entry);
    }
    return fixed;
}

template <typename T>
void FromFixed(const Serialization::FixedList<T, MaxVertexInputs>& fixed, VertexInputList<T>& out) {
    // A support object that was used before would otherwise keep its old entries in front of the
    // stored ones.
    out.clear();
    for (const T& entry : fixed.Span()) {
        out.push_back(entry);
    }
}

bool StagesInRange(const Shader::RuntimeInfo& runtime) {
    // The enums come from stored bytes and may hold any number. Compared as u32, a negative value
    // turns into a large one and fails the same upper bound. A stage added after cs or Compute is
    // refused until the bound moves.
    return u32(runtime.hw_stage) <= u32(Shader::HwStage::cs) &&
           u32(runtime.sw_stage) <= u32(Shader::SwStage::Compute);
}

bool ImageTypeKnown(u64 type) {
    return type == 0 || (type >= u64(AmdGpu::ImageType::Color1D) &&
                         type <= u64(AmdGpu::ImageType::Color2DMsaaArray));
}

// Vertex formats of the core range (VK_FORMAT_R4G4_UNORM_PACK8 to
// VK_FORMAT_ASTC_12x12_SRGB_BLOCK) and the two input rates.
bool VertexInputsSound(const GraphicsPipeline::SerializationSupport& s) {
    // At most 32 bindings: a plain search beats a hashed set here.
    std::array<u32, MaxVertexInputs> listed{};
    std::size_t count = 0;
    const auto is_listed = [&](u32 binding) {
        // Only the first count entries are searched. The rest of the array is zero, so a search
        // over all of it would take binding 0 for listed.
        return std::find(listed.begin(), listed.begin() + count, binding) != listed.begin() + count;
    };
    for (const auto& binding : s.bindings) {
        // Refuses an unknown input rate, a binding number given twice, and one binding more than
        // the array holds. The size test has to come before the write below.
        if (u32(binding.inputRate) > 1 || is_listed(binding.binding) || count == listed.size()) {
            return false;
        }
        listed[count++] = binding.binding;
    }
    for (const auto& attribute : s.attributes) {
        const u32 format = u32(attribute.format);
        // Bindings are gathered first because attributes refer to them by number: with bindings 0
        // and 1 listed, an attribute that names binding 3 is refused.
        if (format == 0 || format > 184 || !is_listed(attribute.binding)) {
            return false;
        }
    }
    return std::ranges::all_of(s.divisors, [&](const auto& d) { return is_listed(d.binding); });
}

// Sample counts are powers of two up to 16 (0 for a target without
// samples): the pipeline build translates no other value and stops on one.
bool SampleCountKnown(u32 count) {
    // Subtracting one flips the lowest set bit and those below it, so only a power of two leaves
    // nothing in common: 8 & 7 is 0 and passes, 6 & 5 is 4 and fails. Zero fails here;
    // KeySampleCountsSound admits it for colour targets alone.
    return count != 0 && count <= 16 && (count & (count - 1)) == 0;
}

bool KeySampleCountsSound(const GraphicsPipelineKey& key) {
    return SampleCountKnown(key.max_samples) && SampleCountKnown(key.depth_sample_count) &&
           std::ranges::all_of(key.target_sample_counts,
                               [](u8 count) { return count == 0 || SampleCountKnown(count); });
}

bool MultisampleSound(vk::PipelineMultisampleStateCreateInfo& ms, const RecordLimits& limits) {
    const u32 samples = u32(ms.rasterizationSamples);
    const bool power_of_two = samples != 0 && (samples & (samples - 1)) == 0 && samples <= 64;
    // The power-of-two test leaves exactly one flag bit, which the device limits must then
    // contain. Booleans arrive as 32-bit numbers, so anything above 1 is refused. The shading
    // range is written as a negated "inside" test because comparisons with NaN are false: NaN is
    // refused too.
    if (!power_of_two || !(limits.sample_counts & ms.rasterizationSamples) || u32(ms.flags) != 0 ||
        ms.sampleShadingEnable > 1 || ms.alphaToCoverageEnable > 1 || ms.alphaToOneEnable > 1 ||
        (ms.alphaToOneEnable && !limits.alpha_to_one) ||
        !(ms.minSampleShading >= 0.0f && ms.minSampleShading <= 1.0f)) {
        return false;
    }
    // Only the values come from the file.
    ms.sType = vk::StructureType::ePipelineMultisampleStateCreateInfo;
    ms.pNext = nullptr;
    ms.pSampleMask = nullptr;
    return true;
}

// A specialization has one entry per buffer, image, FMask and sampler of
// the Info it was built from; a stored one with other counts would be taken
// for a permutation of another resource set.
bool ListsFollowInfo(const Shader::StageSpecialization& spec, const Shader::Info& info) {
    return spec.buffers.size() == info.buffers.size() && spec.images.size() == info.images.size() &&
           spec.fmasks.size() == info.fmasks.size() && spec.samplers.size() == info.samplers.size();
}

} // namespace

u32 ShaderCompatWord(const Shader::Info& info, const Shader::StageSpecialization& spec,
                     bool profile_flag) {
    // The version fills the low 16 bits and the flags start at bit 16, so the version must stay
    // below 0x10000. Version 5 with a float min/max atomic gives 0x10005.
    u32 word = CurrentShaderBinaryVersion();
    if (info.uses_buffer_atomic_float_min_max || info.uses_image_atomic_float_min_max) {
        word |= 1u << 16;
    }
    if (spec.runtime_info.hw_stage == Shader::HwStage::vs &&
        spec.runtime_info.hw.vs_info.object_motion) {
        word |= 1u << 17;
    }
    // Buffers count only under this flag. A buffer that is written and formatted sets both bits,
    // adding 0xC0000; one that is written but not formatted adds 0x80000. Saving and loading must
    // pass the same flag, or such a meta no longer matches.
    if (profile_flag) {
        for (const Shader::BufferResource& buffer : info.buffers) {
            if (buffer.is_written && buffer.is_formatted) {
                word |= 1u << 18;
            }
            if (buffer.is_written) {
                word |= 1u << 19;
            }
        }
    }
    return word;
}

template <typename T>
std::vector<T> LoadStored(Storage::BlobType type, std::string_view name) {
    std::vector<T> out;
    // No separate status is handed on; callers have only the vector to judge by.
    Storage::DataBase::Instance()->LoadIfPresent(type, name, out);
    return out;
}

std::vector<u8> LoadStoredBytes(Storage::BlobType type, std::string_view name) {
    return LoadStored<u8>(type, name);
}

std::vector<u32> LoadStoredWords(Storage::BlobType type, std::string_view name) {
    return LoadStored<u32>(type, name);
}

namespace {

// prefix, then value as "{:#018x}" writes it. Names are formed for every
// blob a warm-up reads.
std::string HexName(std::string_view prefix, u64 value) {
    // The value takes 18 characters, padded with zeros: 0x2a becomes 0x000000000000002a. With a
    // two-character prefix the name is 20 long, the length HotLineValid expects.
    std::string name{prefix};
    Common::AppendHex64(name, value);
    return name;
}

} // namespace

std::string MetaName(u64 permutation_key) {
    return HexName({}, permutation_key);
}
std::string SpirvName(u64 program_hash, u64 permutation_index) {
    // The index is decimal while the hash is hexadecimal: program 0x2a with index 3 gives
    // 0x000000000000002a_3.
    return HexName({}, program_hash) + '_' + std::to_string(permutation_index);
}
std::string ComputeRecordName(u64 key) {
    return HexName("c_", key);
}
std::string GraphicsRecordName(u64 key_hash) {
    return HexName("g_", key_hash);
}

void SerializeSpecialization(Writer& out, const Shader::StageSpecialization& spec) {
    // The order and types of these writes are the stored format. A change here needs a new
    // ShaderMetaVersion, because LoadShaderMeta relies on that number to turn away records of
    // another layout.
    out.Write(spec.start_bindings);
    out.Write(spec.runtime_info);
    out.Write(spec.valid_sharps.to_string());
    const auto& fetch = spec.fetch_shader_data;
    // A size of zero stands for "no fetch shader", and then the other fetch fields are not stored
    // at all.
    if (fetch.size != 0) {
        out.Write(FetchShaderMarker);
        out.Write(fetch.size);
        out.Write(fetch.vertex_offset_sgpr);
        out.Write(fetch.instance_offset_sgpr);
        WriteList<Shader::Gcn::VertexAttribute>(out, fetch.attributes);
    } else {
        out.Write(u64{0});
    }
    WriteList<Shader::VsAttribSpecialization>(out, spec.vs_attribs);
    WriteList<Shader::BufferSpecialization>(out, spec.buffers);
    WriteList<Shader::ImageSpecialization>(out, spec.images);
    WriteList<Shader::FMaskSpecialization>(out, spec.fmasks);
    WriteList<Shader::SamplerSpecialization>(out, spec.samplers);
}

void DeserializeSpecialization(Reader& in, Shader::StageSpecialization& spec) {
    in.Read(spec.start_bindings);
    in.Read(spec.runtime_info);
    if (!StagesInRange(spec.runtime_info)) {
        throw DeserializeError{};
    }
    std::string sharps;
    in.Read(sharps);
    // The bitset constructor would accept a shorter string by filling with zeros and ignore
    // characters past its width, so the exact length is checked here.
    if (sharps.size() != Shader::StageSpecialization::MAX_BINDING_POSITIONS) {
        throw DeserializeError{};
    }
    // Raises std::invalid_argument for a character other than '0' or '1'.
    spec.valid_sharps = std::bitset<Shader::StageSpecialization::MAX_BINDING_POSITIONS>{sharps};
    u64 marker = 0;
    in.Read(marker);
    // With a zero marker the fetch data in spec stays as the caller passed it, so spec should be
    // freshly constructed.
    if (marker != 0) {
        auto& fetch = spec.fetch_shader_data;
        in.Read(fetch.size);
        in.Read(fetch.vertex_offset_sgpr);
        in.Read(fetch.instance_offset_sgpr);
        ReadList<Shader::Gcn::VertexAttribute>(in, fetch.attributes, MaxVertexInputs);
    }
    // One entry per resource of the Info: its capacities bound the lists,
    // not the vectors' inline room.
    using Persistent = Shader::InfoPersistent;
    ReadList<Shader::VsAttribSpecialization>(in, spec.vs_attribs, MaxVertexInputs);
    ReadList<Shader::BufferSpecialization>(in, spec.buffers,
                                           decltype(Persistent::buffers)::capacity());
    ReadList<Shader::ImageSpecialization>(in, spec.images,
                                          decltype(Persistent::images)::capacity());
    ReadList<Shader::FMaskSpecialization>(in, spec.fmasks,
                                          decltype(Persistent::fmasks)::capacity());
    ReadList<Shader::SamplerSpecialization>(in, spec.samplers,
                                            decltype(Persistent::samplers)::capacity());
    if (!std::ranges::all_of(spec.images, [](const auto& i) { return ImageTypeKnown(i.type); })) {
        throw DeserializeError{};
    }
}

void SerializeInfo(Writer& out, const Shader::Info& info) {
    // DeserializeInfo takes exactly sizeof(InfoPersistent) bytes for this part. A different length
    // would shift everything read after it, so a change to that struct also changes the record
    // format.
    const std::vector<u8> head = static_cast<const Shader::InfoPersistent&>(info).Serialize();
    out.WriteBytes(std::as_bytes(std::span{head}));
    out.Write(info.flat_buffer);
    // The walker as its step list: stored machine code would be file bytes
    // executed.
    out.Write(Shader::Srt::Serialize(info.srt_info));
}

void DeserializeInfo(Reader& in, Shader::Info& info) {
    // Checked in place: the head is read once, not copied out first.
    Shader::InfoPersistent persistent;
    if (!persistent.Deserialize(in.Take(sizeof(Shader::InfoPersistent))) ||
        u32(persistent.hw_stage) > u32(Shader::HwStage::cs) ||
        u32(persistent.sw_stage) > u32(Shader::SwStage::Compute)) {
        throw DeserializeError{};
    }
    std::vector<u32> flat;
    in.Read(flat);
    std::vector<u8> walker;
    in.Read(walker);
    Shader::PersistentSrtInfo srt{};
    if (!Shader::Srt::Deserialize(walker, srt)) {
        throw DeserializeError{};
    }
    // Info is first touched here, after all three parts have decoded, so an exception leaves it
    // unchanged. The cast assigns the persistent base alone. The flat buffer is appended to, so it
    // should be empty on entry.
    static_cast<Shader::InfoPersistent&>(info) = persistent;
    info.flat_buffer.insert(info.flat_buffer.end(), flat.begin(), flat.end());
    info.srt_info = std::move(srt);
}

void SerializeSupport(Writer& out, const GraphicsPipeline::SerializationSupport& s) {
    out.Write(ToFixed(s.attributes));
    out.Write(ToFixed(s.bindings));
    out.Write(ToFixed(s.divisors));
    // Works on a copy because s is const, and the pointers are nulled because an address means
    // nothing in another run and would make equal states differ in their bytes.
    vk::PipelineMultisampleStateCreateInfo ms = s.multisample;
    ms.pNext = nullptr;
    ms.pSampleMask = nullptr;
    out.Write(ms);
    out.Write(s.aux_tcs_words);
    out.Write(s.aux_tes_words);
    out.Write(s.per_vertex_gs_words);
}

void DeserializeSupport(Reader& in, GraphicsPipeline::SerializationSupport& s) {
    VertexAttributeList attributes;
    VertexBindingList bindings;
    VertexDivisorList divisors;
    in.Read(attributes);
    in.Read(bindings);
    in.Read(divisors);
    FromFixed(attributes, s.attributes);
    FromFixed(bindings, s.bindings);
    FromFixed(divisors, s.divisors);
    in.Read(s.multisample);
    // Stored pointers are never followed.
    s.multisample.pNext = nullptr;
    s.multisample.pSampleMask = nullptr;
    s.aux_tcs_words.clear();
    s.aux_tes_words.clear();
    s.per_vertex_gs_words.clear();
    in.Read(s.aux_tcs_words);
    in.Read(s.aux_tes_words);
    in.Read(s.per_vertex_gs_words);
}

void ReadGraphicsRecord(Reader& in, GraphicsPipelineKey& key,
                        GraphicsPipeline::SerializationSupport& support) {
    // The reader must already be past the version and kind that SaveKeyRecord puts in front.
    // Values are decoded here without range checks; GraphicsRecordSound does those.
    in.Read(key);
    DeserializeSupport(in, support);
}

// One pipeline-key record: the format version, the record's kind, then
// what `body` writes. False when no store is open.
template <typename Body>
bool SaveKeyRecord(u32 kind, std::string_view name, Body&& body) {
    Storage::DataBase* store = Storage::DataBase::Instance();
    // Tested before body runs, so nothing is serialized for a closed store.
    if (!store->IsOpened()) {
        return false;
    }
    Serialization::Archive archive;
    Writer out{archive};
    out.Write(Serialization::PipelineKeyVersion);
    out.Write(kind);
    body(out);
    return store->Save(Storage::BlobType::PipelineKey, name, std::move(archive.bytes));
}

bool RegisterPipelineData(const ComputePipelineKey& key, ComputePipeline::SerializationSupport&) {
    // The key value is both the record's name and its whole content, so nothing from the support
    // argument is stored.
    return SaveKeyRecord(ComputeRecordKind, ComputeRecordName(key.value),
                         [&](Writer& out) { out.Write(key.value); });
}

bool RegisterPipelineData(const GraphicsPipelineKey& key, u64 key_hash,
                          GraphicsPipeline::SerializationSupport& support) {
    // The hash serves only as the name and is not written into the record, so a lookup has to form
    // the name from the same hash.
    return SaveKeyRecord(GraphicsRecordKind, GraphicsRecordName(key_hash), [&](Writer& out) {
        out.Write(key);
        SerializeSupport(out, support);
    });
}

void RegisterShaderMeta(const Shader::Info& info,
                        const std::optional<Shader::Gcn::FetchShaderData>& /*fetch_shader*/,
                        const Shader::StageSpecialization& spec, u64 permutation_key,
                        u64 permutation_index, u64 spirv_hash, bool profile_flag) {
    Storage::DataBase* store = Storage::DataBase::Instance();
    if (!store->IsOpened()) {
        return;
    }
    Serialization::Archive archive;
    Writer out{archive};
    // The version and compatibility word come first so that LoadShaderMeta can refuse an outdated
    // record before decoding the larger parts.
    out.Write(Serialization::ShaderMetaVersion);
    out.Write(ShaderCompatWord(info, spec, profile_flag));
    out.Write(permutation_key);
    out.Write(permutation_index);
    out.Write(spirv_hash);
    SerializeSpecialization(out, spec);
    SerializeInfo(out, info);
    store->Save(Storage::BlobType::ShaderMeta, MetaName(permutation_key), std::move(archive.bytes));
}

u64 RegisterShaderBinary(std::vector<u32>&& words, u64 program_hash, u64 permutation_index) {
    // Hashed before the words are moved into the store, and returned even when the store is
    // closed. The length is in bytes: 10 words hash as 40.
    const u64 hash = XXH3_64bits(words.data(), words.size() * sizeof(u32));
    Storage::DataBase* store = Storage::DataBase::Instance();
    if (store->IsOpened()) {
        store->Save(Storage::BlobType::ShaderSpirv, SpirvName(program_hash, permutation_index),
                    std::move(words));
    }
    return hash;
}

bool LoadShaderMeta(Serialization::Archive& meta, u64 permutation_key, Shader::Info& info,
                    Shader::StageSpecialization& spec, u64& permutation_index, u64& spirv_hash,
                    bool profile_flag) {
    try {
        // A false result may leave spec, info and the two numbers partly filled, so callers must
        // discard them. An outdated record returns false silently, while a damaged one is also
        // counted.
        Reader in{meta};
        u32 version = 0;
        in.Read(version);
        if (version != Serialization::ShaderMetaVersion) {
            return false;
        }
        u32 stored_word = 0;
        in.Read(stored_word);
        // Only the version half can be compared yet; the flag bits depend on the Info and
        // specialization, which are still to be decoded.
        if ((stored_word & 0xFFFF) != CurrentShaderBinaryVersion()) {
            return false;
        }
        u64 key = 0;
        in.Read(key);
        in.Read(permutation_index);
        in.Read(spirv_hash);
        DeserializeSpecialization(in, spec);
        DeserializeInfo(in, info);
        // Needs both halves decoded. Throwing rather than returning counts the mismatch as damage.
        if (!ListsFollowInfo(spec, info)) {
            throw DeserializeError{};
        }
        // The word is computed afresh from the decoded data. A difference in the flag bits means
        // the shader was stored under other conditions, so it is passed over without being counted
        // as damaged.
        return ShaderCompatWord(info, spec, profile_flag) == stored_word;
    } catch (const std::exception& error) {
        // fetch_add returns the earlier value, so 0 to 7 print a line; the ninth damaged meta and
        // later ones are counted silently. The std::invalid_argument from the bitset of sharps
        // also ends up here.
        if (damaged_metas.fetch_add(1, std::memory_order_relaxed) < MaxDamagedMetaLines) {
            const std::string name = MetaName(permutation_key);
            const Storage::DataBase* store = Storage::DataBase::Instance();
            const std::string file = store->IsOpened()
                                         ? fmt::format("{}/{}.meta", store->Folder().native(), name)
                                         : name + ".meta";
            std::printf("Shader cache: damaged meta %s (key %s) skipped (%s)\n", file.c_str(),
                        name.c_str(), error.what());
        }
        return false;
    }
}

u32 DamagedMetaCount() {
    return damaged_metas.load(std::memory_order_relaxed);
}

bool SpirvStructureSound(std::span<const u32> words) {
    constexpr u32 Magic = 0x07230203;
    constexpr std::size_t HeaderWords = 5;
    // A module with nothing after its header is refused, and the size test keeps the header reads
    // below in bounds.
    if (words.size() <= HeaderWords || words[0] != Magic) {
        return false;
    }
    // 1.0 to 1.6, as 0x00MMmm00.
    const u32 version = words[1];
    // The first mask demands zero in the top and bottom bytes. 0x00010300 is version 1.3 and
    // passes; 0x00010700 fails on its minor number.
    if ((version & 0xFF0000FF) != 0 || (version >> 16) != 1 || ((version >> 8) & 0xFF) > 6) {
        return false;
    }
    // Word 3 is the id bound: ids in the module lie below it, and since id 0 is not valid, a bound
    // of zero cannot be right.
    const u32 bound = words[3];
    if (bound == 0 || bound > 0x3FFFFF) {
        return false;
    }
    for (std::size_t at = HeaderWords; at < words.size();) {
        // An instruction's first word holds its length in the upper half: 0x00020011 is two words
        // long. A zero length would keep the loop in place forever, and one beyond the remaining
        // words would leave the module. Opcodes and operands are not examined.
        const u32 count = words[at] >> 16;
        if (count == 0 || count > words.size() - at) {
            return false;
        }
        at += count;
    }
    return true;
}

bool GraphicsRecordSound(const GraphicsPipelineKey& key,
                         GraphicsPipeline::SerializationSupport& support,
                         const RecordLimits& limits) {
    // MultisampleSound also resets the structure type and pointers in support, which is why
    // support is not const. Run this on a decoded record before its multisample state is used.
    if (CheckGraphicsKey(key) != KeyRefusal::None || key.color_target_count > 8 ||
        !KeySampleCountsSound(key) || !VertexInputsSound(support) ||
        !MultisampleSound(support.multisample, limits)) {
        return false;
    }
    for (const std::vector<u32>* words :
         {&support.aux_tcs_words, &support.aux_tes_words, &support.per_vertex_gs_words}) {
        // An empty list means no such module was stored and is accepted; a non-empty one must pass
        // the structure check.
        if (!words->empty() && !SpirvStructureSound(*words)) {
            return false;
        }
    }
    return true;
}

bool HotLineValid(std::string_view line) {
    constexpr std::size_t Length = 20;
    // The length is tested first, since an empty line has no first character. Twenty is the
    // letter, "_0x" and 16 digits, as ComputeRecordName and GraphicsRecordName form them; capital
    // digits are refused, so c_0x000000000000002A fails.
    if (line.size() != Length || (line[0] != 'c' && line[0] != 'g') || line.substr(1, 3) != "_0x") {
        return false;
    }
    return std::ranges::all_of(
        line.substr(4), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::vector<std::string> CompactHotList(std::span<const std::string> lines, std::size_t max_names) {
    std::vector<std::string> taken;
    // The views point into lines, not into taken, whose strings can move when it grows.
    std::unordered_set<std::string_view> seen;
    // Walking from the end keeps the last occurrence of each name and drops the earliest ones when
    // there are too many. For valid names A, B, A, C and a limit of 2 it takes C, then A, and the
    // reversal below gives A, C. Refused lines and repeats do not use up the limit.
    for (auto it = lines.rbegin(); it != lines.rend() && taken.size() < max_names; ++it) {
        if (HotLineValid(*it) && seen.insert(*it).second) {
            taken.push_back(*it);
        }
    }
    std::ranges::reverse(taken);
    return taken;
}

} // namespace Vulkan
