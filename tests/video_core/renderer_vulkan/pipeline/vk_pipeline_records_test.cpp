// The stored formats against their layouts, damaged bytes and fuzzed files:
// metas, pipeline records, stored SPIR-V and the hot list. Every reader
// refuses safely; whatever passes meets the checks the loaders rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>
#include <random>
#include <string>
#include <vector>

#include <xxhash.h>

#include "shader_recompiler/ir/srt_walker.h"
#include "tests/support/temp_dir.h"
#include "video_core/cache_storage/storage.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_programs.h"

namespace {

using namespace Vulkan;
using Serialization::Archive;
using Serialization::Reader;
using Serialization::Writer;

// The fuzz test runs four separate loops of this many rounds, so it makes 80,000 attempts in all.
constexpr u32 FuzzRounds = 20'000;

// One buffer, one image and three flat-buffer words. The buffer and image counts must stay equal
// to those in SampleSpec, because a meta whose lists disagree with its Info is refused.
Shader::Info SampleInfo() {
    Shader::Info info{Shader::SwStage::Fragment, Shader::HwStage::fs, 0xF5, 0, {}};
    info.buffers.push_back({});
    info.images.push_back({});
    info.flat_buffer = {1, 2, 3};
    return info;
}

// Pairs with SampleInfo: one buffer and one image here for the one of each there. A resource added
// to only one of the two makes every test that expects the sample meta to load fail.
Shader::StageSpecialization SampleSpec() {
    Shader::StageSpecialization spec;
    spec.runtime_info.hw_stage = Shader::HwStage::fs;
    spec.runtime_info.sw_stage = Shader::SwStage::Fragment;
    spec.start_bindings = {2, 1};
    spec.valid_sharps.set(0);
    spec.buffers.push_back({});
    spec.images.push_back({});
    return spec;
}

// The bytes RegisterShaderMeta writes for info and spec.
std::vector<u8> MetaOf(const Shader::Info& info, const Shader::StageSpecialization& spec,
                       u64 index = 0, u32 version = Serialization::ShaderMetaVersion) {
    // The order of the writes is the stored layout. Version and compat word take 4 bytes each,
    // then stage key, index and the u64 0x1234 take 8 each, so the specialization starts at byte
    // 32. Tests below damage bytes at fixed offsets and rely on this.
    Archive archive;
    Writer out{archive};
    out.Write(version);
    out.Write(ShaderCompatWord(info, spec, false));
    out.Write(StageKey(info.pgm_hash, index));
    out.Write(index);
    out.Write(u64{0x1234});
    SerializeSpecialization(out, spec);
    SerializeInfo(out, info);
    return archive.bytes;
}

// The arguments let a test change the index or the version while the rest of the meta stays valid,
// so a refusal can be put down to that one change.
std::vector<u8> SampleMeta(u64 index = 0, u32 version = Serialization::ShaderMetaVersion) {
    return MetaOf(SampleInfo(), SampleSpec(), index, version);
}

// Takes the bytes by value, so callers can damage their own copy and read again. The index and
// hash that the loader hands back are dropped; only the result, the Info and the specialization
// are looked at. The last argument is false here just as it is for ShaderCompatWord in MetaOf.
bool ReadMeta(std::vector<u8> bytes, Shader::Info& info, Shader::StageSpecialization& spec) {
    Archive archive{std::move(bytes)};
    u64 index = 0, hash = 0;
    return LoadShaderMeta(archive, 0x9E3779B9, info, spec, index, hash, false);
}

// The words of a minimal module: header, OpCapability Shader, OpMemoryModel.
std::vector<u32> MinimalSpirv() {
    // Words 0 to 4 are the header: magic, version 1.0, generator, id bound 4 and schema. Each
    // instruction then packs its word count in the high half and its opcode in the low half:
    // 0x00020011 at word 5 is 2 words of opcode 17, and 0x0003000E at word 7 is 3 words of opcode
    // 14. SpirvStructureCheck damages words by these indices.
    return {0x07230203, 0x00010000, 0, 4, 0, 0x00020011, 1, 0x0003000E, 0, 1};
}

// A consistent set: the single attribute names binding 0, which is listed, and its four 32-bit
// floats fill the stride of 16. The auxiliary words are a valid module, because the record check
// looks at them too.
GraphicsPipeline::SerializationSupport SampleSupport() {
    GraphicsPipeline::SerializationSupport s;
    s.bindings.push_back({0, 16, vk::VertexInputRate::eVertex});
    s.attributes.push_back({0, 0, vk::Format::eR32G32B32A32Sfloat, 0});
    s.multisample.rasterizationSamples = vk::SampleCountFlagBits::e1;
    s.aux_tcs_words = MinimalSpirv();
    return s;
}

// The smallest key that passes the record check. The colour, depth and raster sample counts are
// all 1; the seven unused targets keep the count 0 from the value initialisation, which is
// accepted as well.
GraphicsPipelineKey SampleKey() {
    GraphicsPipelineKey key{};
    key.stage_keys[0] = StageKey(0xF5, 0);
    key.color_target_count = 1;
    key.raster_state = 4;
    key.max_samples = 1;
    key.depth_sample_count = 1;
    key.target_sample_counts[0] = 1;
    return key;
}

// Version and kind come first, so a reader can turn a record away before it touches the key. They
// take 4 bytes each, which puts the key at byte 8.
std::vector<u8> GraphicsRecord(const GraphicsPipelineKey& key,
                               const GraphicsPipeline::SerializationSupport& s) {
    Archive archive;
    Writer out{archive};
    out.Write(Serialization::PipelineKeyVersion);
    out.Write(GraphicsRecordKind);
    out.Write(key);
    SerializeSupport(out, s);
    return archive.bytes;
}

// Only 1 and 4 samples are supported here, so a record asking for 16 must be refused although 16
// is a proper Vulkan sample count.
const RecordLimits Limits{vk::SampleCountFlagBits::e1 | vk::SampleCountFlagBits::e4, false};

// Reads a record as the loaders do, then applies their checks.
bool RecordAccepted(std::vector<u8> bytes) {
    // Three ways lead to false: a version or kind mismatch, a failed soundness check, and an
    // exception from bytes that end too early. The expectations further down run only for accepted
    // records, so a record that passes but breaks a rule fails the test even though the function
    // returns true.
    Archive archive{std::move(bytes)};
    Reader in{archive};
    try {
        u32 version = 0, kind = 0;
        in.Read(version);
        in.Read(kind);
        if (version != Serialization::PipelineKeyVersion || kind != GraphicsRecordKind) {
            return false;
        }
        GraphicsPipelineKey key{};
        GraphicsPipeline::SerializationSupport support;
        ReadGraphicsRecord(in, key, support);
        if (!GraphicsRecordSound(key, support, Limits)) {
            return false;
        }
        // What passes meets the checks.
        EXPECT_LE(support.attributes.size(), 32u);
        // A pointer stored in a file means nothing in this process, so both must be null after
        // reading, whatever the bytes held.
        EXPECT_EQ(support.multisample.pNext, nullptr);
        EXPECT_EQ(support.multisample.pSampleMask, nullptr);
        EXPECT_EQ(support.multisample.sType,
                  vk::StructureType::ePipelineMultisampleStateCreateInfo);
        EXPECT_TRUE(Limits.sample_counts & support.multisample.rasterizationSamples);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Picks one of four kinds of damage: cut short, flip bits, overwrite eight bytes, or insert one
// byte. The bytes can also come out unchanged, for example when the cut keeps the full length.
void Mutate(std::vector<u8>& bytes, std::mt19937& rng) {
    switch (rng() % 4) {
    case 0:
        // The modulus is size + 1, so every length from 0 to the full size can come up, and an
        // empty vector does not divide by zero.
        bytes.resize(rng() % (bytes.size() + 1));
        break;
    case 1:
        // Flips 1 to 8 single bits. Two flips may hit the same bit and cancel out.
        for (u32 n = 1 + rng() % 8; n > 0 && !bytes.empty(); --n) {
            bytes[rng() % bytes.size()] ^= u8(1u << (rng() % 8));
        }
        break;
    case 2:
        // Eight bytes is the width of the stored counts. The offset runs from 0 to size - 8, so
        // the copy always fits: with 20 bytes it is 0 to 12. The value is either all ones or one
        // that fits in 32 bits, which gives both huge and moderate counts.
        if (bytes.size() >= 8) {
            const u64 big = rng() % 2 ? ~u64{0} : u64(rng());
            std::memcpy(bytes.data() + rng() % (bytes.size() - 7), &big, 8);
        }
        break;
    default:
        // One extra byte moves everything after it, so later fields are read at the wrong offset.
        // Inserting at the very end is possible too.
        bytes.insert(bytes.begin() + rng() % (bytes.size() + 1), u8(rng()));
        break;
    }
}

TEST(PipelineRecordsTest, NamesAndLayouts) {
    // Pins the key and name formats. Blobs are looked up by these names, so a change here would
    // leave those already stored under the old names unfound.
    EXPECT_EQ(StageKey(0, 0), 0x9E3779B9u);
    EXPECT_EQ(MetaName(StageKey(0, 0)), "0x000000009e3779b9");
    EXPECT_EQ(SpirvName(0xF5, 3), "0x00000000000000f5_3");
    // The names as the "{:#018x}" format writes them.
    for (const u64 value : {u64{0}, u64{0xF5}, u64{0x8000000000000000}, ~u64{0}}) {
        // The width of 18 includes the 0x, which leaves 16 digits padded with zeros. The values
        // cover zero, a small number, the top bit alone and all bits set.
        EXPECT_EQ(MetaName(value), fmt::format("{:#018x}", value));
        EXPECT_EQ(SpirvName(value, 4095), fmt::format("{:#018x}_4095", value));
        EXPECT_EQ(ComputeRecordName(value), fmt::format("c_{:#018x}", value));
        EXPECT_EQ(GraphicsRecordName(value), fmt::format("g_{:#018x}", value));
    }
    GraphicsPipeline::SerializationSupport empty;
    // The sum is 8 for version and kind, 352 for the key, 520 + 392 + 264 for the three vertex
    // lists, 48 for the multisample state and 24 for what follows it when the support is empty.
    EXPECT_EQ(GraphicsRecord(SampleKey(), empty).size(), 1608u);
}

TEST(PipelineRecordsTest, AMetaReadsBackAsWritten) {
    Shader::Info info{};
    Shader::StageSpecialization spec;
    // ASSERT rather than EXPECT: the values below mean nothing if the read failed.
    ASSERT_TRUE(ReadMeta(SampleMeta(), info, spec));
    EXPECT_EQ(info.pgm_hash, 0xF5u);
    EXPECT_EQ(info.buffers.size(), 1u);
    EXPECT_EQ(info.flat_buffer, (std::vector<u32>{1, 2, 3}));
    EXPECT_EQ(spec.start_bindings.unified, 2u);
    EXPECT_TRUE(spec.valid_sharps.test(0));
    EXPECT_EQ(spec.images.size(), 1u);
}

// Past the lists' inline room: an Info holds up to 56 buffers and 64
// images, and what the writer stores reads back whole.
TEST(PipelineRecordsTest, AMetaWithSeventeenBuffersAndImagesReadsBackEqual) {
    Shader::Info info = SampleInfo();
    Shader::StageSpecialization spec = SampleSpec();
    // Drops the sample's own entries, so that both sides end up with exactly 17 of each and the
    // lists still agree.
    info.buffers.count = info.images.count = 0;
    spec.buffers.clear();
    spec.images.clear();
    for (u32 i = 0; i < 17; ++i) {
        info.buffers.push_back({});
        info.images.push_back({});
        Shader::BufferSpecialization& buffer = spec.buffers.push_back({});
        // Each entry gets its own stride, and each image its own binding count, so a swapped, lost
        // or repeated entry shows in the comparison.
        buffer.stride = i + 1;
        Shader::ImageSpecialization& image = spec.images.push_back({});
        image.num_bindings = i + 1;
        // Buffers take bits 0 to 16 and images bits 17 to 33, in the order of the lists: image 0
        // is bit 17 and image 16 is bit 33.
        spec.valid_sharps.set(i);
        spec.valid_sharps.set(17 + i);
    }
    Shader::Info read{};
    Shader::StageSpecialization read_spec;
    ASSERT_TRUE(ReadMeta(MetaOf(info, spec), read, read_spec));
    EXPECT_EQ(read.buffers.size(), 17u);
    EXPECT_EQ(read.images.size(), 17u);
    EXPECT_TRUE(std::ranges::equal(read_spec.buffers, spec.buffers));
    EXPECT_TRUE(std::ranges::equal(read_spec.images, spec.images));
    EXPECT_EQ(read_spec.valid_sharps, spec.valid_sharps);
    // Each specialization is pointed at its own Info before the two are compared as a whole. The
    // comparisons above need no Info.
    read_spec.info = &read;
    spec.info = &info;
    EXPECT_TRUE(read_spec == spec);
}

// A specialization holds one entry per resource of its Info: stored lists
// of other lengths are damage, never a permutation that matches any draw.
TEST(PipelineRecordsTest, MetasWhoseListsDisagreeWithTheInfoAreRefused) {
    // The damage is a plain function pointer, which lambdas without captures convert to. It
    // changes a fresh SampleSpec, so the cases do not build on each other.
    struct Case {
        const char* what;
        void (*damage)(Shader::StageSpecialization&);
    };
    const std::array<Case, 4> cases{
        Case{"no resource lists at all",
             [](auto& s) {
                 s.buffers.clear();
                 s.images.clear();
             }},
        {"a buffer missing", [](auto& s) { s.buffers.clear(); }},
        {"an image too many", [](auto& s) { s.images.push_back({}); }},
        {"a sampler the Info lacks", [](auto& s) { s.samplers.push_back({}); }},
    };
    // The counter runs on across tests, so only its growth within this test can be checked.
    const u32 damaged_before = DamagedMetaCount();
    for (const Case& c : cases) {
        Shader::StageSpecialization spec = SampleSpec();
        c.damage(spec);
        Shader::Info read{};
        Shader::StageSpecialization read_spec;
        EXPECT_FALSE(ReadMeta(MetaOf(SampleInfo(), spec), read, read_spec)) << c.what;
    }
    // Each refusal is counted once, so four cases raise the count by exactly four.
    EXPECT_EQ(DamagedMetaCount(), damaged_before + cases.size());
}

// Other versions and another build's switches are refused quietly; damaged
// bytes are refused with a report.
TEST(PipelineRecordsTest, MetasOfOtherVersionsOrDamagedAreRefused) {
    const u32 damaged_before = DamagedMetaCount();
    Shader::Info info{};
    Shader::StageSpecialization spec;
    EXPECT_FALSE(ReadMeta(SampleMeta(0, 10), info, spec));
    EXPECT_FALSE(ReadMeta(SampleMeta(0, 12), info, spec));
    std::vector<u8> other_build = SampleMeta();
    // Byte 4 is the low byte of the compat word, right after the 4-byte version. The flip changes
    // one bit and leaves the rest of the meta whole.
    other_build[4] ^= 1;
    EXPECT_FALSE(ReadMeta(other_build, info, spec));
    // None of the three refusals so far may count as damage: a meta from another version or build
    // is expected in a store.
    EXPECT_EQ(DamagedMetaCount(), damaged_before);

    const std::vector<u8> whole = SampleMeta();
    // Zero means "unused" in both numbers. That works because no case needs to empty the meta or
    // to change byte 0, which belongs to the version.
    struct Damage {
        const char* what;
        std::size_t keep; // bytes kept; 0 keeps all
        std::size_t at;   // byte set to 'x' when not 0
    };
    // The sharps string starts after the header (32), bindings (8), runtime
    // information (184) and its length (8).
    // The walker record ends the meta.
    const std::size_t walker_bytes = Shader::Srt::Serialize(SampleInfo().srt_info).size();
    // Cutting at 100 ends inside the runtime information, which spans bytes 40 to 223. Cutting at
    // 20 ends inside the index, after version and compat word were read in full, so it counts as
    // damage and not as another version. Byte 232 is the first character of the sharps text. The
    // last case changes the first byte of the walker record.
    const std::array<Damage, 5> damages{
        Damage{"inside the information head", whole.size() - 100, 0},
        {"inside the specialization", 100, 0},
        {"a sharp bit that is not 0 or 1", 0, 32 + 8 + 184 + 8},
        {"inside the header", 20, 0},
        {"a walker record of another format", 0, whole.size() - walker_bytes}};
    for (const Damage& d : damages) {
        std::vector<u8> bytes = whole;
        if (d.keep != 0) {
            bytes.resize(d.keep);
        }
        if (d.at != 0) {
            bytes[d.at] = 'x';
        }
        Shader::Info read{};
        Shader::StageSpecialization read_spec;
        EXPECT_FALSE(ReadMeta(bytes, read, read_spec)) << d.what;
    }
    EXPECT_EQ(DamagedMetaCount(), damaged_before + damages.size());
}

// A shader using float atomic min/max stores bit 16; read into a fresh Info
// it does not match.
TEST(PipelineRecordsTest, AFloatAtomicMetaDoesNotMatchAFreshInfo) {
    Shader::Info info = SampleInfo();
    info.uses_buffer_atomic_float_min_max = 1;
    const Shader::StageSpecialization spec = SampleSpec();
    // The word is taken from an Info with the flag set, while the Info it is later read into has
    // the flag clear.
    const u32 word = ShaderCompatWord(info, spec, false);
    EXPECT_EQ(word >> 16 & 1, 1u);
    Archive archive;
    Writer out{archive};
    out.Write(Serialization::ShaderMetaVersion);
    out.Write(word);
    // Three zeros fill the places of stage key, index and hash, which keeps the 32-byte header
    // that MetaOf writes.
    out.Write(u64{0});
    out.Write(u64{0});
    out.Write(u64{0});
    SerializeSpecialization(out, spec);
    SerializeInfo(out, info);
    Shader::Info fresh{};
    Shader::StageSpecialization read;
    EXPECT_FALSE(ReadMeta(archive.bytes, fresh, read));
}

TEST(PipelineRecordsTest, GraphicsRecordsAreCheckedBeforeUse) {
    // The undamaged record must pass first; otherwise the refusals below would prove nothing about
    // the damage.
    EXPECT_TRUE(RecordAccepted(GraphicsRecord(SampleKey(), SampleSupport())));
    struct Case {
        const char* what;
        void (*damage)(GraphicsPipelineKey&, GraphicsPipeline::SerializationSupport&);
    };
    // Each case breaks one rule in a record that is otherwise accepted. The sample count of 5 is
    // the subtle one: it is the bits for 1 and 4 together, so a mere test against the supported
    // mask would let it through. Clearing the low five bits of raster_state turns the primitive
    // type from 4 to 0.
    const std::array<Case, 13> cases{
        Case{"an attribute naming an unlisted binding",
             [](auto&, auto& s) { s.attributes[0].binding = 5; }},
        {"an unknown vertex format",
         [](auto&, auto& s) { s.attributes[0].format = vk::Format(999); }},
        {"an unknown input rate",
         [](auto&, auto& s) { s.bindings[0].inputRate = vk::VertexInputRate(7); }},
        {"an unsupported sample count",
         [](auto&, auto& s) { s.multisample.rasterizationSamples = vk::SampleCountFlagBits::e16; }},
        {"a sample count that is no power of two",
         [](auto&, auto& s) { s.multisample.rasterizationSamples = vk::SampleCountFlagBits(5); }},
        {"nine colour targets", [](auto& k, auto&) { k.color_target_count = 9; }},
        {"a primitive type without a Vulkan topology",
         [](auto& k, auto&) { k.raster_state &= ~0x1Fu; }},
        {"a blend factor without a Vulkan factor", [](auto& k, auto&) { k.blend_words[0] = 31; }},
        {"three samples in a colour target", [](auto& k, auto&) { k.target_sample_counts[0] = 3; }},
        {"a depth sample count of 0", [](auto& k, auto&) { k.depth_sample_count = 0; }},
        {"a raster sample count of 32", [](auto& k, auto&) { k.max_samples = 32; }},
        {"an unused target with 6 samples", [](auto& k, auto&) { k.target_sample_counts[7] = 6; }},
        {"an auxiliary stage that is not SPIR-V",
         [](auto&, auto& s) {
             // Three words are fewer than the five of a header, and the first is not the magic
             // number.
             s.aux_tcs_words = {1, 2, 3};
         }},
    };
    for (const Case& c : cases) {
        GraphicsPipelineKey key = SampleKey();
        GraphicsPipeline::SerializationSupport support = SampleSupport();
        c.damage(key, support);
        EXPECT_FALSE(RecordAccepted(GraphicsRecord(key, support))) << c.what;
    }
    // Stored pointers are replaced, never followed.
    GraphicsPipeline::SerializationSupport support = SampleSupport();
    std::vector<u8> bytes = GraphicsRecord(SampleKey(), support);
    const u64 pointer = 0xDEAD'BEEF'0000;
    // The multisample state starts at byte 1536: 8 for version and kind, 352 for the key and 1176
    // for the three vertex lists. In the 64-bit Vulkan struct pNext lies at 8 and pSampleMask at
    // 32. The record is still accepted, and RecordAccepted checks that both came out null.
    std::memcpy(bytes.data() + 1536 + 8, &pointer, 8);
    std::memcpy(bytes.data() + 1536 + 32, &pointer, 8);
    EXPECT_TRUE(RecordAccepted(bytes));
    // 33 attributes in the fixed list.
    bytes = GraphicsRecord(SampleKey(), support);
    const u64 count = 33;
    // The attribute list starts at byte 360, after version, kind and key. Its 32 slots of 16 bytes
    // take 512, and the count follows them. 33 is the first count that is too large.
    std::memcpy(bytes.data() + 360 + 512, &count, 8);
    EXPECT_FALSE(RecordAccepted(bytes));
}

TEST(PipelineRecordsTest, SpirvStructureCheck) {
    EXPECT_TRUE(SpirvStructureSound(MinimalSpirv()));
    struct Case {
        const char* what;
        std::size_t word;
        u32 value;
    };
    // Every case replaces one word of the minimal module. 0x03022307 is the magic with its bytes
    // reversed. 0x0009000E at word 7 claims nine words where only three are left. A count of 0
    // would keep a walk over the instructions on the same word forever.
    const std::array<Case, 5> cases{Case{"magic", 0, 0x03022307},
                                    {"version 2.0", 1, 0x00020000},
                                    {"id bound 0", 3, 0},
                                    {"a word count past the end", 7, 0x0009000E},
                                    {"a word count of 0", 5, 0x00000011}};
    for (const Case& c : cases) {
        std::vector<u32> words = MinimalSpirv();
        words[c.word] = c.value;
        EXPECT_FALSE(SpirvStructureSound(words)) << c.what;
    }
    std::vector<u32> header_only = MinimalSpirv();
    // Five words are a complete header without a single instruction, which is refused as well.
    header_only.resize(5);
    EXPECT_FALSE(SpirvStructureSound(header_only));
}

TEST(PipelineRecordsTest, HotListLinesAndCompaction) {
    EXPECT_TRUE(HotLineValid("g_0x0000000000000001"));
    // Covers one digit too few and too many, a wrong prefix, an upper-case digit, an upper-case X
    // and a slash, the ASCII character just below '0'. The path at the end has the right prefix
    // and the full 20 characters, so only a check of each character can refuse it.
    for (const char* line : {"g_0x000000000000001", "g_0x00000000000000001", "x_0x0000000000000001",
                             "g_0x000000000000000A", "g_0X0000000000000001", "g_0x00000000000000/1",
                             "c_../../../etc/passw"}) {
        EXPECT_FALSE(HotLineValid(line)) << line;
    }
    const std::vector<std::string> repeated{"g_0x0000000000000001", "g_0x0000000000000001",
                                            "c_0x0000000000000002", "g_0x0000000000000001"};
    // Each name stays once, at the place of its last use: the first two g_ lines go, so the c_
    // line now comes first.
    EXPECT_EQ(CompactHotList(repeated),
              (std::vector<std::string>{"c_0x0000000000000002", "g_0x0000000000000001"}));
    std::vector<std::string> many;
    for (u32 i = 0; i < 2500; ++i) {
        many.push_back(fmt::format("g_{:#018x}", i));
    }
    // Only the newest 2000 of 2500 distinct names stay, so the first 500 go and the list starts at
    // many[500].
    const std::vector<std::string> kept = CompactHotList(many);
    ASSERT_EQ(kept.size(), 2000u);
    EXPECT_EQ(kept.front(), many[500]);
    EXPECT_EQ(kept.back(), many.back());
}

// Mutated metas, records, profiles and hot lists: no stop, no read outside
// the bytes (under the sanitizer build), and what passes meets the checks.
TEST(PipelineRecordsFuzzTest, MutatedStoredFilesAreRefusedSafely) {
    // The fixed seed makes each run use the same mutations, so a failure can be repeated.
    std::mt19937 rng{71};
    const std::vector<u8> meta = SampleMeta();
    const std::vector<u8> record = GraphicsRecord(SampleKey(), SampleSupport());
    u32 metas_passed = 0, records_passed = 0;
    for (u32 round = 0; round < FuzzRounds; ++round) {
        // Each round starts again from the undamaged meta. Otherwise the damage would pile up and
        // soon nothing would pass.
        std::vector<u8> bytes = meta;
        Mutate(bytes, rng);
        Shader::Info info{};
        Shader::StageSpecialization spec;
        if (ReadMeta(std::move(bytes), info, spec)) {
            ++metas_passed;
            // A damaged count that gets through must still be within the 56 buffers an Info can
            // hold, and the stage must be a known one.
            EXPECT_LE(info.buffers.size(), 56u);
            EXPECT_LE(u32(info.hw_stage), u32(Shader::HwStage::cs));
        }
    }
    for (u32 round = 0; round < FuzzRounds; ++round) {
        std::vector<u8> bytes = record;
        Mutate(bytes, rng);
        records_passed += RecordAccepted(std::move(bytes)) ? 1 : 0;
    }
    for (u32 round = 0; round < FuzzRounds; ++round) {
        std::vector<u8> words(rng() % 64);
        for (u8& b : words) {
            b = u8(rng());
        }
        std::vector<u32> spirv = MinimalSpirv();
        // Up to 63 random bytes are laid over the 40-byte module from its start, and the copy is
        // capped at its size. Short runs leave the later instructions intact. The result is not
        // checked, as the call only has to stay inside the words.
        if (!words.empty()) {
            std::memcpy(spirv.data(), words.data(), std::min(words.size(), spirv.size() * 4));
        }
        SpirvStructureSound(spirv);
    }
    for (u32 round = 0; round < FuzzRounds; ++round) {
        std::vector<u8> line(std::begin("g_0x0000000000000001"),
                             std::end("g_0x0000000000000001") - 1);
        Mutate(line, rng);
        const std::string name(line.begin(), line.end());
        // Whatever is accepted must have the full length and no slash, so a name cannot lead out
        // of its folder.
        if (HotLineValid(name)) {
            EXPECT_EQ(name.size(), 20u);
            EXPECT_EQ(name.find('/'), std::string::npos);
        }
    }
    // Without these two lines a reader that refuses everything would pass the test, since the
    // checks on accepted data would never run.
    EXPECT_GT(metas_passed, 0u) << "some mutations leave the meta usable";
    EXPECT_GT(records_passed, 0u);
}

// Writers with the store closed write nothing; the hash is the same.
TEST(PipelineRecordsTest, WritersWithTheStoreClosed) {
    Storage::DataBase* store = Storage::DataBase::Instance();
    // The store is one shared instance. If an earlier test left it open, the first calls below
    // would write to it and the test would not show the closed case.
    ASSERT_FALSE(store->IsOpened());
    const std::vector<u32> words = MinimalSpirv();
    // The words are copied into a temporary, because they are needed again for the second call and
    // for the hash.
    const u64 closed = RegisterShaderBinary(std::vector<u32>{words}, 1, 0);
    GraphicsPipeline::SerializationSupport support;
    EXPECT_FALSE(RegisterPipelineData(SampleKey(), 1, support));
    TestSupport::TempDir folder;
    store->OpenAt(folder.path());
    EXPECT_EQ(RegisterShaderBinary(std::vector<u32>{words}, 1, 0), closed);
    // The returned value is the XXH3 hash of the module's 40 bytes, whether or not the store is
    // open.
    EXPECT_EQ(closed, XXH3_64bits(words.data(), words.size() * 4));
    EXPECT_TRUE(RegisterPipelineData(SampleKey(), 1, support));
    // Closed before a second DataBase opens the same folder, so the record is read from what was
    // stored and not from this instance.
    store->Close();
    Storage::DataBase reader;
    reader.OpenAt(folder.path());
    std::vector<u8> bytes;
    // The hash of 1 given to RegisterPipelineData becomes the name. The size matches the record
    // with an empty support in NamesAndLayouts.
    reader.Load(Storage::BlobType::PipelineKey, "g_0x0000000000000001", bytes);
    EXPECT_EQ(bytes.size(), 1608u);
    reader.Close();
}

} // namespace
