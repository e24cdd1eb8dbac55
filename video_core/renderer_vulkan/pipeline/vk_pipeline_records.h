#pragma once
// What the pipeline cache keeps in the blob store so that a later run skips
// translation: one meta per program permutation (its specialization and the
// Info of its translation), the permutation's SPIR-V, one record per built
// pipeline and the device profile the content was made for. Everything read
// back is outside input: readers check every count, enumeration and word
// before it reaches a table, the walker generator or the driver.
#include <optional>
#include <span>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/specialization.h"
#include "video_core/cache_storage/storage.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_key.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_binary.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_serialization.h"

namespace Serialization {
inline constexpr u32 PipelineKeyVersion = 7;
inline constexpr u32 ShaderMetaVersion = 11;
} // namespace Serialization

namespace Vulkan {

inline constexpr u32 ComputeRecordKind = 1;
inline constexpr u32 GraphicsRecordKind = 0;

// The compatibility word a meta stores for this Info and specialization.
u32 ShaderCompatWord(const Shader::Info& info, const Shader::StageSpecialization& spec,
                     bool profile_flag);

// "0x…" names of the blobs.
std::string MetaName(u64 permutation_key);
std::string SpirvName(u64 program_hash, u64 permutation_index);
std::string ComputeRecordName(u64 key);
std::string GraphicsRecordName(u64 key_hash);

// A stored blob, empty when the store is closed or has none (asked first,
// so a missing blob is no error).
std::vector<u8> LoadStoredBytes(Storage::BlobType type, std::string_view name);
std::vector<u32> LoadStoredWords(Storage::BlobType type, std::string_view name);

// Record parts; readers raise Serialization::DeserializeError (or another
// standard exception) on damaged bytes.
void SerializeSpecialization(Serialization::Writer& out, const Shader::StageSpecialization& spec);
void DeserializeSpecialization(Serialization::Reader& in, Shader::StageSpecialization& spec);
void SerializeInfo(Serialization::Writer& out, const Shader::Info& info);
void DeserializeInfo(Serialization::Reader& in, Shader::Info& info);
void SerializeSupport(Serialization::Writer& out, const GraphicsPipeline::SerializationSupport& s);
void DeserializeSupport(Serialization::Reader& in, GraphicsPipeline::SerializationSupport& s);

// Writers: nothing when the store is closed (false where a flag is
// returned). RegisterShaderBinary returns the words' XXH3-64 in every case.
bool RegisterPipelineData(const ComputePipelineKey& key, ComputePipeline::SerializationSupport&);
bool RegisterPipelineData(const GraphicsPipelineKey& key, u64 key_hash,
                          GraphicsPipeline::SerializationSupport& support);
void RegisterShaderMeta(const Shader::Info& info,
                        const std::optional<Shader::Gcn::FetchShaderData>& fetch_shader,
                        const Shader::StageSpecialization& spec, u64 permutation_key,
                        u64 permutation_index, u64 spirv_hash, bool profile_flag);
u64 RegisterShaderBinary(std::vector<u32>&& words, u64 program_hash, u64 permutation_index);

// Reads one meta, the blob stored under permutation_key, into info (whose
// two float-atomic usage flags stay the caller's) and spec; false for
// another version, another build's switches or damaged bytes, lists that
// disagree with the Info's resource counts included (the first 8 damaged
// ones in the process are printed with their file and key).
bool LoadShaderMeta(Serialization::Archive& meta, u64 permutation_key, Shader::Info& info,
                    Shader::StageSpecialization& spec, u64& permutation_index, u64& spirv_hash,
                    bool profile_flag);
// Reports of damaged metas so far (printed or not).
u32 DamagedMetaCount();

// Stored SPIR-V is handed to the driver only when it has the SPIR-V header
// and every instruction's word count stays within the words.
bool SpirvStructureSound(std::span<const u32> words);

// The checks of a stored graphics record before anything is built from it:
// the key passes the key check and holds sample counts the pipeline build
// translates, vertex inputs name listed bindings with known formats and
// rates, the multisample state is rebuilt from its values (type and
// pointers ours) with a sample count the device supports, and the auxiliary
// stages are structurally sound.
struct RecordLimits {
    vk::SampleCountFlags sample_counts{};
    bool alpha_to_one = false;
};
bool GraphicsRecordSound(const GraphicsPipelineKey& key,
                         GraphicsPipeline::SerializationSupport& support,
                         const RecordLimits& limits);

// Whole records, as the warm-up reads them after the version and kind.
void ReadGraphicsRecord(Serialization::Reader& in, GraphicsPipelineKey& key,
                        GraphicsPipeline::SerializationSupport& support);

// A hot-list line names a record only as [cg]_0x and 16 lower-case hex
// digits.
bool HotLineValid(std::string_view line);
// The newest use of each of the last max_names distinct names, oldest
// first; invalid lines are dropped.
std::vector<std::string> CompactHotList(std::span<const std::string> lines,
                                        std::size_t max_names = 2000);

} // namespace Vulkan
