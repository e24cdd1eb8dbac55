// The key refresh from registers set directly, with the programs answered
// by a test double: stage choice, colour targets, sample counts, runtime
// information and the refusals that replace stops on guest values.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "video_core/amdgpu/regs.h"
#include "video_core/amdgpu/regs_shader.h"
#include "shader_recompiler/backend/spirv/emit_spirv_per_vertex.h"
#include "shader_recompiler/backend/spirv/emit_spirv_per_vertex_gs.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_key.h"

namespace Vulkan {
namespace {

using Shader::HwStage;
using Shader::SwStage;

constexpr u64 FS_ADDRESS = 0x1000'0000;
constexpr u64 VS_ADDRESS = 0x2000'0000;
constexpr u64 NO_TRAILER = 0x3000'0000;

// Programs by address: a trailer with the address as hash, an Info that
// writes the given targets, and a module handle.
class FakePrograms : public ProgramSource {
public:
    FakePrograms() {
        fs.mrt_mask = 0b101;
        fs.sw_stage = SwStage::Fragment;
        vs.sw_stage = SwStage::Vertex;
    }
    StageProgram GetProgram(PipelineSelection& selection, HwStage hw, SwStage sw,
                            const ShaderParams& params, Shader::Backend::Bindings&) override {
        calls.push_back(hw);
        StageProgram p;
        p.info = sw == SwStage::Fragment ? &fs : &vs;
        p.module = vk::ShaderModule{reinterpret_cast<VkShaderModule>(params.hash)};
        p.stage_key = params.hash ^ u64(hw);
        return p;
    }
    const AmdGpu::ShaderBinaryTrailer* FindBinaryInfo(u64 address) override {
        if (address == NO_TRAILER) {
            return nullptr;
        }
        auto& t = trailers[address];
        std::memcpy(t.signature, AmdGpu::ShaderBinaryTrailer::Signature, 7);
        t.length_word = 64u << 10;
        t.hash_lo = u32(address);
        t.hash_hi = 0;
        return &t;
    }
    Shader::Info fs;
    Shader::Info vs;
    std::vector<HwStage> calls;
    std::map<u64, AmdGpu::ShaderBinaryTrailer> trailers;
};

struct Draw {
    Draw() {
        regs = std::make_unique<AmdGpu::Regs>();
        Program(HwStage::fs, FS_ADDRESS);
        Program(HwStage::vs, VS_ADDRESS);
        Set(0xC242, 4);          // triangle list
        Set(0xA202, 1u << 4);    // colour writes on
        Set(0xA08E, 0x00F00F3F); // targets 0, 1 (red and green), 2 and 5 writable
        Set(0xA08F, 0xFFFF);
        for (u32 i : {0u, 1u, 2u, 5u}) {
            Target(i, 10, 0); // Format8_8_8_8 Unorm
        }
    }
    void Set(u32 index, u32 value) { regs->reg_array[index] = value; }
    void Program(HwStage hw, u64 address) {
        const u64 word = address >> 8;
        Set(0x2C08 + 0x40 * u32(hw), u32(word));
        Set(0x2C09 + 0x40 * u32(hw), u32(word >> 32));
    }
    void Target(u32 i, u32 format, u32 number_type, u32 fragments_log2 = 0) {
        Set(0xA318 + 15 * i, 0x100 + i);
        Set(0xA318 + 15 * i + 4, format << 2 | number_type << 8);
        Set(0xA318 + 15 * i + 5, fragments_log2 << 15);
    }
    bool Refresh(const GraphicsKeyDevice& device = {}) {
        GraphicsKeyBuilder builder{device, programs};
        selection.regs = regs.get();
        const bool ok = builder.RefreshGraphicsKey(selection);
        refusal = builder.LastRefusal();
        return ok;
    }
    std::unique_ptr<AmdGpu::Regs> regs;
    FakePrograms programs;
    PipelineSelection selection;
    KeyRefusal refusal = KeyRefusal::None;
};

TEST(GraphicsRefresh, PlainDraw) {
    Draw d;
    d.Set(0xA1E0, (1u << 30) | 4 | (5u << 8)); // blend src alpha, 1 - src alpha
    d.Set(0xA1E2, (1u << 30) | 1);
    d.Set(0xA1E5, 1u << 30);
    ASSERT_TRUE(d.Refresh());
    const GraphicsPipelineKey& key = d.selection.key;
    EXPECT_EQ(key.stage_keys[std::size_t(SwStage::Fragment)], FS_ADDRESS ^ 0);
    EXPECT_EQ(key.stage_keys[std::size_t(SwStage::Vertex)], VS_ADDRESS ^ 1);
    EXPECT_EQ(key.written_targets_mask, 0b101u);
    EXPECT_EQ(key.color_target_count, 3u);
    EXPECT_EQ(key.color_targets[0].word & 0x3FF, 10u);            // data format 10, Unorm
    EXPECT_EQ(key.color_targets[1], Shader::ColorTargetFormat{}); // not written
    EXPECT_EQ(key.color_targets[5].word & 0x3F, 10u); // beyond the count: first pass kept
    EXPECT_EQ(key.blend_words[0], (1u << 30) | 4 | (5u << 8));
    EXPECT_EQ(key.blend_words[2], (1u << 30) | 1);
    EXPECT_EQ(key.blend_words[5], 0u);
    EXPECT_EQ(key.target_sample_counts[5], 0u);
    EXPECT_EQ(key.max_samples, 1u);
    EXPECT_EQ(key.Primitive(), 4u);
    EXPECT_EQ(key.FillMode(), 2u);
    EXPECT_EQ(d.programs.calls, (std::vector<HwStage>{HwStage::fs, HwStage::vs}));
    EXPECT_EQ(d.selection.infos[std::size_t(SwStage::Vertex)], &d.programs.vs);

    // A register the key does not read changes nothing.
    const GraphicsPipelineKey before = key;
    d.Set(0xA2A8, 3);
    ASSERT_TRUE(d.Refresh());
    EXPECT_EQ(d.selection.key, before);
}

TEST(GraphicsRefresh, ColourWritesOff) {
    Draw d;
    d.Set(0xA202, 0x00CC0000); // mode 0, rop3 0xCC
    ASSERT_TRUE(d.Refresh());
    const GraphicsPipelineKey& key = d.selection.key;
    EXPECT_EQ(key.rop3, 0xCCu);
    EXPECT_EQ(key.color_target_count, 3u);
    for (u32 i = 0; i < 8; ++i) {
        EXPECT_EQ(key.color_targets[i], Shader::ColorTargetFormat{});
        EXPECT_EQ(key.target_write_masks[i], 0u);
    }
}

TEST(GraphicsRefresh, WriteMaskFollowsMapping) {
    Draw d;
    d.programs.fs.mrt_mask = 1;
    d.Set(0xA08E, 0x1); // red only
    // comp_swap 1 (alternate) of a four-component format maps B G R A.
    d.Set(0xA318 + 4, 10u << 2 | 1u << 11);
    ASSERT_TRUE(d.Refresh());
    EXPECT_EQ(d.selection.key.color_targets[0].mapping.Packed(), 0x07040506u);
    EXPECT_EQ(d.selection.key.target_write_masks[0], 0x4u);
}

TEST(GraphicsRefresh, SampleCountsAgree) {
    for (const bool mixed : {false, true}) {
        Draw d;
        d.programs.fs.mrt_mask = 0b11;
        d.Set(0xA08E, 0xFF);
        d.Target(0, 10, 0, 2);
        d.Target(1, 10, 0, 2);
        // A single-sampled depth target that is used.
        d.Set(0xA010, 1);
        d.Set(0xA012, 0x100);
        d.Set(0xA200, (1u << 1) | (1u << 4));
        GraphicsKeyDevice device;
        device.nv_framebuffer_mixed_samples = mixed;
        ASSERT_TRUE(d.Refresh(device));
        const GraphicsPipelineKey& key = d.selection.key;
        EXPECT_EQ(key.target_sample_counts[0], mixed ? 4u : 1u) << mixed;
        EXPECT_EQ(key.target_sample_counts[7], mixed ? 0u : 1u) << mixed;
        EXPECT_EQ(key.max_samples, mixed ? 4u : 1u) << mixed;
        EXPECT_EQ(key.ZFormat(), 1u);
    }
}

// Bound targets (five unless said), no target 7, a single-sampled depth
// target and plain stages: the vertex stage's 16-byte-record buffer decides
// object motion; a pass of four targets or fewer never gets it.
TEST(GraphicsRefresh, ObjectMotionSelection) {
    struct Case {
        std::string name;
        u32 records;
        u32 primitive;
        bool motion;
        u32 targets = 5;
    };
    const std::vector<Case> cases{
        {"640-byte table", 40, 4, true},
        {"96-byte table, a multiple of 48", 6, 4, true},
        {"864 bytes excluded", 54, 4, false},
        {"112 bytes, below 640 and no multiple of 48", 7, 4, false},
        {"rectangle list never", 40, 0x11, false},
        {"four targets never", 40, 4, false, 4},
    };
    for (const Case& c : cases) {
        Draw d;
        d.programs.fs.mrt_mask = (1u << c.targets) - 1;
        d.Set(0xA08E, 0xFFFFF);
        for (u32 i = 0; i < c.targets; ++i) {
            d.Target(i, 10, 0);
        }
        d.Set(0xA010, 1);
        d.Set(0xA012, 0x100);
        d.Set(0xC242, c.primitive);
        Shader::BufferResource table;
        table.sharp_source = Shader::SharpSource::FlatRange;
        d.programs.vs.buffers.push_back(table);
        d.programs.vs.flat_buffer = {0x1000, 16u << 16, c.records, 0};
        const std::atomic<u64> positions{0x5000};
        GraphicsKeyBuilder builder{GraphicsKeyDevice{}, d.programs, &positions};
        d.selection.regs = d.regs.get();
        ASSERT_TRUE(builder.RefreshGraphicsKey(d.selection)) << c.name;
        const GraphicsPipelineKey& key = d.selection.key;
        EXPECT_EQ(key.object_motion, u32(c.motion)) << c.name;
        if (c.motion) {
            EXPECT_EQ(key.color_target_count, 8u);
            EXPECT_EQ(key.written_targets_mask, 0x9Fu);
            EXPECT_EQ(key.color_targets[7].word, 0x1CEu);
            EXPECT_EQ(key.color_targets[7].mapping.Packed(), 0x07060504u);
            EXPECT_EQ(key.target_write_masks[7], 0xFu);
            EXPECT_EQ(key.target_sample_counts[7], 1u);
            const auto& fs = d.selection.runtime_infos[std::size_t(SwStage::Fragment)];
            EXPECT_TRUE((fs.hw.fs_info.flags >> 20) & 1);
            EXPECT_EQ(
                d.selection.runtime_infos[std::size_t(SwStage::Vertex)].hw.vs_info.object_motion,
                1);
        }
    }
}

// The highest Location of the module's Input variables (OpDecorate n
// Location l; OpVariable type n Input).
u32 HighestInputLocation(const std::vector<u32>& words) {
    std::map<u32, u32> locations;
    std::vector<u32> inputs;
    for (std::size_t at = 5; at < words.size();) {
        const u32 count = words[at] >> 16;
        const u32 op = words[at] & 0xFFFF;
        if (count == 0 || at + count > words.size()) {
            break;
        }
        if (op == 71 && count >= 4 && words[at + 2] == 30) {
            locations[words[at + 1]] = words[at + 3];
        } else if (op == 59 && count >= 4 && words[at + 3] == 1) {
            inputs.push_back(words[at + 2]);
        }
        at += count;
    }
    u32 highest = 0;
    for (const u32 id : inputs) {
        highest = std::max(highest, locations.contains(id) ? locations[id] : 0);
    }
    return highest;
}

// A triangle list whose fragment stage reads the perspective barycentrics
// itself, on a device without them whose geometry stage reads 16
// locations (lavapipe's): the draw takes the per-vertex fallback stage
// when the parameters its inputs name fit those locations, and object
// motion when the pair fits past them. The judge is the stage itself: the
// highest location the one the draw would need reads.
TEST(GraphicsRefresh, TheFallbackStageAndTheMotionPairAtTheGeometryInputLimit) {
    namespace Spirv = Shader::Backend::SPIRV;
    constexpr u32 Limit = 16;
    struct Case {
        std::string name;
        u32 params;
        bool motion_candidate;
        bool stage;
        bool motion;
    };
    const std::vector<Case> cases{
        {"sixteen parameters", 16, false, true, false},
        {"seventeen parameters", 17, false, false, false},
        {"fourteen parameters and the pair", 14, true, true, true},
        {"fifteen parameters, no room for the pair", 15, true, true, false},
    };
    GraphicsKeyDevice device;
    device.geometry_input_locations = Limit;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Draw d;
        d.Set(0xA1B3, 1u << 1); // SPI_PS_INPUT_ENA: perspective centre
        d.Set(0xA1B4, 1u << 1); // SPI_PS_INPUT_ADDR
        d.Set(0xA1B6, c.params);
        for (u32 i = 0; i < c.params; ++i) {
            d.Set(0xA191 + i, i);
        }
        const std::atomic<u64> positions{0x5000};
        if (c.motion_candidate) {
            d.programs.fs.mrt_mask = 0x1F;
            d.Set(0xA08E, 0xFFFFF);
            for (u32 i = 0; i < 5; ++i) {
                d.Target(i, 10, 0);
            }
            d.Set(0xA010, 1);
            d.Set(0xA012, 0x100);
            Shader::BufferResource table;
            table.sharp_source = Shader::SharpSource::FlatRange;
            d.programs.vs.buffers.push_back(table);
            d.programs.vs.flat_buffer = {0x1000, 16u << 16, 40, 0};
        }
        GraphicsKeyBuilder builder{device, d.programs, &positions};
        d.selection.regs = d.regs.get();
        ASSERT_TRUE(builder.RefreshGraphicsKey(d.selection));
        Shader::RuntimeInfo fs = d.selection.runtime_infos[std::size_t(SwStage::Fragment)];
        const Shader::RuntimeInfo& vs = d.selection.runtime_infos[std::size_t(SwStage::Vertex)];
        EXPECT_EQ((fs.hw.fs_info.flags >> 21) & 1, u32(c.stage));
        EXPECT_EQ(d.selection.key.object_motion, u32(c.motion));
        EXPECT_EQ(vs.hw.vs_info.params_packed, u8(c.stage));
        // The stage the draw would need: for all its parameters, and with
        // the pair past them for a candidate.
        fs.hw.fs_info.flags |= 1u << 21;
        if (c.motion_candidate) {
            fs.hw.fs_info.flags |= 1u << 20;
        }
        const u32 hop = Spirv::FallbackParams(fs);
        const std::vector<u32> needed = Spirv::EmitPerVertexAuxGS(Shader::Profile{}, d.programs.fs,
                                                                  fs, u32(std::popcount(hop)), hop);
        const bool fits = HighestInputLocation(needed) < Limit;
        EXPECT_EQ(c.motion_candidate ? c.motion : c.stage, fits);
        if (c.stage) {
            // The stage the draw takes reads below the limit.
            const std::vector<u32> taken = Spirv::EmitPerVertexAuxGS(
                Shader::Profile{}, d.programs.fs,
                d.selection.runtime_infos[std::size_t(SwStage::Fragment)],
                Spirv::MotionOutputLocation(d.programs.vs, vs), Spirv::HopParams(vs));
            EXPECT_LT(HighestInputLocation(taken), Limit);
        }
    }
}

// The switch is read once, at the first candidate draw of the process.
const bool motion_log_on = setenv("TARVEX_MOTION_SELECT_LOG", "1", 1) == 0;

// Candidates print one line per new vertex program and buffer list, with the
// outcome of the buffer test; repeats print nothing.
TEST(GraphicsRefresh, MotionSelectLog) {
    ASSERT_TRUE(motion_log_on);
    // Fresh hashes on every repetition: the set of printed lines is process-wide.
    static u64 round = 0;
    const u64 hash = 0xABCD'0000'0000'0000ull + 0x100 * ++round;
    const auto run = [](u64 vs_hash, u32 records) {
        Draw d;
        d.programs.fs.mrt_mask = 0x1F;
        d.Set(0xA08E, 0xFFFFF);
        for (u32 i = 0; i < 5; ++i) {
            d.Target(i, 10, 0);
        }
        d.Set(0xA010, 1);
        d.Set(0xA012, 0x100);
        d.programs.vs.pgm_hash = vs_hash;
        Shader::BufferResource table;
        table.sharp_source = Shader::SharpSource::FlatRange;
        d.programs.vs.buffers.push_back(table);
        Shader::BufferResource recompilers;
        recompilers.buffer_kind = Shader::BufferKind::Flatbuf;
        d.programs.vs.buffers.push_back(recompilers);
        d.programs.vs.flat_buffer = {0x1000, 16u << 16, records, 0};
        const std::atomic<u64> positions{0x5000};
        GraphicsKeyBuilder builder{GraphicsKeyDevice{}, d.programs, &positions};
        d.selection.regs = d.regs.get();
        testing::internal::CaptureStdout();
        const bool ok = builder.RefreshGraphicsKey(d.selection);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(ok);
        return out;
    };
    const auto line = [](u64 vs_hash, const char* outcome, const char* list) {
        char text[160];
        std::snprintf(text, sizeof(text),
                      "Motion select: vs %016llx %s, buffers (size/stride):%s\n",
                      static_cast<unsigned long long>(vs_hash), outcome, list);
        return std::string{text};
    };
    EXPECT_EQ(run(hash, 40), line(hash, "ON ", " 640/16"));
    EXPECT_EQ(run(hash, 40), "");
    EXPECT_EQ(run(hash, 54), line(hash, "off", " 864/16"));
    EXPECT_EQ(run(hash + 1, 40), line(hash + 1, "ON ", " 640/16"));
}

TEST(GraphicsRefresh, RuntimeInformation) {
    Draw d;
    d.Set(0xA1B6, 40); // 40 interpolants
    for (u32 i = 0; i < 32; ++i) {
        d.Set(0xA191 + i, i | (1u << 10) | (2u << 8));
    }
    d.Set(0x2C08 + 2, 63 | (1u << 21)); // fs RSRC1: 256 VGPRs, DX10 clamp
    d.Set(0x2C48 + 2, 31);              // vs RSRC1: 128 VGPRs
    d.Set(0x2C48 + 3, 5u << 1);         // 5 user SGPRs
    d.Set(0xA207, (1u << 22) | 0x3);    // clip distances 0 and 1
    d.Set(0xA204, (1u << 16) | 0x5);    // clipping disabled, planes 0 and 2
    d.Set(0xC242, 0x11);                // rectangle list
    ASSERT_TRUE(d.Refresh());
    const auto& fs = d.selection.runtime_infos[std::size_t(SwStage::Fragment)];
    EXPECT_EQ(fs.num_allocated_vgprs(), 256u);
    EXPECT_TRUE(fs.dx10_clamp());
    EXPECT_EQ(fs.hw.fs_info.num_inputs, 40u);
    EXPECT_EQ(fs.hw.fs_info.inputs[31], u16(31 | 1 << 6 | 2 << 7));
    // Copied after the first pass: target 1, bound but not written, is
    // still described there and cleared in the key only afterwards.
    EXPECT_EQ(fs.hw.fs_info.color_buffers[0], d.selection.key.color_targets[0]);
    EXPECT_EQ(fs.hw.fs_info.color_buffers[1], d.selection.key.color_targets[0]);
    EXPECT_EQ(d.selection.key.color_targets[1], Shader::ColorTargetFormat{});
    const auto& vs = d.selection.runtime_infos[std::size_t(SwStage::Vertex)];
    EXPECT_EQ(vs.num_allocated_vgprs(), 128u);
    EXPECT_EQ(vs.num_user_data(), 5u);
    EXPECT_EQ(vs.hw.vs_info.num_outputs, 1u);
    EXPECT_EQ(vs.hw.vs_info.outputs[0], (std::array<u8, 4>{15, 16, 0, 0}));
    EXPECT_EQ(vs.hw.vs_info.clip_plane_mask, 5u);
    EXPECT_TRUE(vs.hw.vs_info.clip_disable());
    EXPECT_TRUE(vs.hw.vs_info.emulate_depth_negative_one_to_one());
    EXPECT_EQ(vs.sw.vs_info.tess_emulated_primitive, 1u);
}

// Only a point-list draw asks the vertex stage to give its points a size.
TEST(GraphicsRefresh, PointListReachesTheVertexStage) {
    for (const u32 primitive : {1u, 4u}) {
        Draw d;
        d.Set(0xC242, primitive);
        ASSERT_TRUE(d.Refresh());
        const auto& vs = d.selection.runtime_infos[std::size_t(SwStage::Vertex)];
        EXPECT_EQ(vs.hw.vs_info.point_list, primitive == 1 ? 1 : 0) << primitive;
    }
}

// The compute stage's word and group shape come from the issuing queue's
// COMPUTE_PGM_RSRC1/RSRC2 and thread counts.
TEST(GraphicsRefresh, ComputeRuntimeInformation) {
    struct Case {
        std::string name;
        u32 rsrc1;
        u32 rsrc2;
        u32 stage_word; // without the VGPR count
        u32 vgprs;
    };
    const std::vector<Case> cases{
        {"4 VGPRs, nothing else", 0, 0, 0, 4},
        {"float modes", (1u << 16) | (2u << 18) | (3u << 12) | (1u << 14), 0, 0x79, 4},
        {"user SGPRs and DX10 clamp", 31 | (1u << 21), 12u << 1, (12u << 16) | (1u << 23), 128},
        {"input VGPR count ignored", 63 | (3u << 24), 0, 0, 256},
    };
    for (const Case& c : cases) {
        Draw d;
        AmdGpu::ComputeProgram cs{};
        std::memcpy(&cs.settings, &c.rsrc1, 4);
        const u32 rsrc2 = c.rsrc2 | (3u << 7) | (2u << 15); // tgid x, y; 1024 bytes of LDS
        std::memcpy(&cs.rsrc2, &rsrc2, 4);
        cs.num_thread_x = 0xFFFF0040;
        cs.num_thread_y = 2;
        cs.num_thread_z = 1;
        d.selection.regs = d.regs.get();
        d.selection.compute_program = &cs;
        GraphicsKeyBuilder builder{GraphicsKeyDevice{}, d.programs};
        const Shader::RuntimeInfo& info =
            builder.BuildRuntimeInfo(d.selection, HwStage::cs, SwStage::Compute);
        EXPECT_EQ(info.hw_stage, HwStage::cs) << c.name;
        EXPECT_EQ(info.stage_word & ~0xFF00u & ~Shader::RuntimeInfo::VGPRS_256, c.stage_word)
            << c.name;
        EXPECT_EQ(info.num_allocated_vgprs(), c.vgprs) << c.name;
        EXPECT_EQ(info.vgpr_comp_cnt(), 0u) << c.name;
        EXPECT_EQ(info.hw.cs_info.workgroup_size, (std::array<u32, 3>{64, 2, 1})) << c.name;
        EXPECT_EQ(info.hw.cs_info.tgid_enable, (std::array<u8, 3>{1, 1, 0})) << c.name;
        EXPECT_EQ(info.hw.cs_info.shared_memory_size, 1024u) << c.name;
    }
}

TEST(GraphicsRefresh, RefusalsInsteadOfStops) {
    struct Case {
        std::string name;
        std::vector<std::pair<u32, u32>> regs;
        KeyRefusal refusal;
    };
    const std::vector<Case> cases{
        {"primitive type 0", {{0xC242, 0}}, KeyRefusal::PrimitiveType},
        {"primitive type 7", {{0xC242, 7}}, KeyRefusal::PrimitiveType},
        {"line loop", {{0xC242, 18}}, KeyRefusal::PrimitiveType},
        {"primitive type 31", {{0xC242, 31}}, KeyRefusal::PrimitiveType},
        {"fill mode 3", {{0xA205, (1u << 3) | (3u << 5)}}, KeyRefusal::FillMode},
        {"blend factor 11", {{0xA1E0, (1u << 30) | 11}}, KeyRefusal::BlendFactor},
        {"blend op 5", {{0xA1E0, (1u << 30) | (5u << 5)}}, KeyRefusal::BlendOp},
        {"fragment program without trailer",
         {{0x2C08, u32(NO_TRAILER >> 8)}},
         KeyRefusal::NoProgramTrailer},
        {"vertex program without trailer",
         {{0x2C48, u32(NO_TRAILER >> 8)}},
         KeyRefusal::NoProgramTrailer},
        {"tessellation topology 4 under geometry",
         {{0xA2D5, 0xAD}, {0xA2DB, 4u << 5}},
         KeyRefusal::TessellationTopology},
    };
    GraphicsKeyDevice device;
    device.tessellation_shader = true;
    device.geometry_shader = true;
    for (const Case& c : cases) {
        Draw d;
        for (const auto& [index, value] : c.regs) {
            d.Set(index, value);
        }
        EXPECT_FALSE(d.Refresh(device)) << c.name;
        EXPECT_EQ(d.refusal, c.refusal) << c.name;
    }
    GraphicsPipelineKey key;
    key.raster_state = 4;
    key.depth_state = 2; // no Vulkan format for this depth format
    EXPECT_EQ(CheckGraphicsKey(key), KeyRefusal::DepthFormat);
    key.depth_state = 3;
    EXPECT_EQ(CheckGraphicsKey(key), KeyRefusal::None);
}

TEST(GraphicsRefresh, UnsupportedStagesAreNotRefusals) {
    struct Case {
        u32 stages;
        bool tessellation;
    };
    for (const Case& c : {Case{0x12, true}, Case{0x45, false}, Case{0xB0, true}}) {
        Draw d;
        d.Set(0xA2D5, c.stages);
        GraphicsKeyDevice device;
        device.tessellation_shader = c.tessellation;
        EXPECT_FALSE(d.Refresh(device)) << c.stages;
        EXPECT_EQ(d.refusal, KeyRefusal::None) << c.stages;
    }
}

TEST(GraphicsRefresh, PendingModule) {
    struct NoModule : FakePrograms {
        StageProgram GetProgram(PipelineSelection& selection, HwStage hw, SwStage sw,
                                const ShaderParams& params,
                                Shader::Backend::Bindings& bindings) override {
            StageProgram p = FakePrograms::GetProgram(selection, hw, sw, params, bindings);
            if (hw == HwStage::vs) {
                p.module = nullptr;
            }
            return p;
        }
    };
    Draw d;
    NoModule programs;
    GraphicsKeyBuilder builder{GraphicsKeyDevice{}, programs};
    d.selection.regs = d.regs.get();
    EXPECT_FALSE(builder.RefreshGraphicsKey(d.selection));
    EXPECT_TRUE(d.selection.pending_stage);
    EXPECT_TRUE(d.selection.pending_noted);
    EXPECT_EQ(builder.LastRefusal(), KeyRefusal::None);
}

} // namespace
} // namespace Vulkan

namespace Vulkan {
namespace {

// Random register files: the refresh never stops the process or reads
// outside the register file, and a refused draw names one of the refusals.
TEST(GraphicsRefresh, RandomRegisterFiles) {
    struct AllStages : FakePrograms {
        AllStages() {
            tcs.sw_stage = SwStage::TessellationControl;
            tcs.tess_consts_dword_offset = 0;
            tcs.tess_consts_ptr_base = Shader::TESS_CONSTS_IN_USER_DATA;
            tcs.user_data = zeros;
        }
        StageProgram GetProgram(PipelineSelection& selection, HwStage hw, SwStage sw,
                                const ShaderParams& params,
                                Shader::Backend::Bindings& bindings) override {
            StageProgram p = FakePrograms::GetProgram(selection, hw, sw, params, bindings);
            if (sw == SwStage::TessellationControl) {
                p.info = &tcs;
            }
            return p;
        }
        std::array<u32, 16> zeros{};
        Shader::Info tcs;
    };
    std::vector<u32> indices;
    for (u32 i = 0xA000; i < 0xA320 + 8 * 15; ++i) {
        indices.push_back(i);
    }
    for (u32 i = 0x2C08; i < 0x2C08 + 6 * 0x40; ++i) {
        indices.push_back(i);
    }
    indices.push_back(0xC242);
    const std::array<u32, 6> stage_configs{0, 0x45, 0xAD, 0xB0, 0x12, 0xFFFFFFFF};
    const std::array<u64, 4> addresses{0, FS_ADDRESS, VS_ADDRESS, NO_TRAILER};
    u64 state = 0x9E3779B97F4A7C15ull;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    GraphicsKeyDevice device;
    device.tessellation_shader = true;
    device.geometry_shader = true;
    AllStages programs;
    auto regs = std::make_unique<AmdGpu::Regs>();
    u64 described = 0;
    u64 refused = 0;
    for (int round = 0; round < 100000; ++round) {
        for (const u32 index : indices) {
            regs->reg_array[index] = (next() & 3) == 0 ? 0 : u32(next());
        }
        regs->reg_array[0xA2D5] = stage_configs[next() % stage_configs.size()];
        for (u32 hw = 0; hw < 6; ++hw) {
            const u64 address = addresses[next() % addresses.size()] >> 8;
            regs->reg_array[0x2C08 + 0x40 * hw] = u32(address);
            regs->reg_array[0x2C09 + 0x40 * hw] = 0;
        }
        if ((round & 1) == 0) {
            regs->reg_array[0xC242] = 4; // keep half the draws describable
            regs->reg_array[0xA205] &= ~(3u << 3);
            for (u32 i = 0; i < 8; ++i) {
                regs->reg_array[0xA1E0 + i] = 0;
            }
        }
        GraphicsKeyBuilder builder{device, programs};
        PipelineSelection selection;
        selection.regs = regs.get();
        if (builder.RefreshGraphicsKey(selection)) {
            ++described;
            ASSERT_EQ(CheckGraphicsKey(selection.key), KeyRefusal::None);
        } else if (builder.LastRefusal() != KeyRefusal::None) {
            ++refused;
            ASSERT_LE(u32(builder.LastRefusal()), u32(KeyRefusal::NoProgramTrailer));
        }
    }
    EXPECT_GT(described, 1000u);
    EXPECT_GT(refused, 1000u);
    EXPECT_GE(GraphicsKeyBuilder::RefusedDraws(), refused);
}

// Random vertex-buffer tables, some on a page that cannot be read: the key
// refresh reads every unreadable V# as zeros, so its attribute format is the
// one of an all-zero descriptor, and a readable V# is read as it stands.
TEST(GraphicsRefresh, DescriptorTablesOnUnreadablePages) {
    constexpr std::size_t Page = 4096;
    u8* arena = static_cast<u8*>(
        mmap(nullptr, 3 * Page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(arena, MAP_FAILED);
    // Tables start on the first two pages; every V# they name lies within
    // the three, and only the first can be read.
    ASSERT_EQ(mprotect(arena + Page, 2 * Page, PROT_NONE), 0);
    struct TablePrograms : FakePrograms {
        StageProgram GetProgram(PipelineSelection& selection, HwStage hw, SwStage sw,
                                const ShaderParams& params,
                                Shader::Backend::Bindings& bindings) override {
            StageProgram p = FakePrograms::GetProgram(selection, hw, sw, params, bindings);
            if (sw == SwStage::Vertex) {
                p.fetch_shader = fetch;
            }
            return p;
        }
        Shader::Gcn::FetchShaderData fetch;
    };
    u64 state = 0x243F6A8885A308D3ull;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    std::vector<u32> user(16, 0);
    const auto refresh = [&](TablePrograms& programs, u64 table) {
        user[2] = u32(table);
        user[3] = u32(table >> 32);
        programs.vs.user_data = user;
        Draw d;
        GraphicsKeyBuilder builder{GraphicsKeyDevice{}, programs};
        d.selection.regs = d.regs.get();
        EXPECT_TRUE(builder.RefreshGraphicsKey(d.selection));
        return d.selection.key.attribute_formats;
    };
    // The format an all-zero V# gives, from a readable zeroed table.
    TablePrograms zero_programs;
    zero_programs.fetch.attributes.push_back({0, 4, 2, 0, 0, 0, 0, 0});
    const u32 zero_format = refresh(zero_programs, u64(arena))[0];
    u64 unreadable = 0;
    for (int round = 0; round < 100000; ++round) {
        for (std::size_t i = 0; i < Page / 4; ++i) {
            reinterpret_cast<u32*>(arena)[i] = u32(next());
        }
        // 16-byte aligned: each V# lies wholly on one of the two pages.
        const u64 table = u64(arena) + 16 * (next() % (2 * Page / 16));
        TablePrograms programs;
        const std::size_t count = 1 + next() % 8;
        for (std::size_t i = 0; i < count; ++i) {
            const u8 dword = u8(4 * (next() % 64));
            programs.fetch.attributes.push_back({u8(4 * i), 4, 2, dword, 0, 0, 0, 0});
        }
        const auto formats = refresh(programs, table);
        for (std::size_t i = 0; i < count; ++i) {
            const u64 address = table + 4 * programs.fetch.attributes[i].dword_offset;
            const AmdGpu::Buffer sharp = programs.fetch.attributes[i].GetSharp(programs.vs);
            std::array<u32, 4> words;
            std::memcpy(words.data(), &sharp, sizeof(words));
            if (address >= u64(arena) + Page) {
                ++unreadable;
                ASSERT_EQ(words, (std::array<u32, 4>{})) << "attribute " << i;
                ASSERT_EQ(formats[i], zero_format) << "attribute " << i;
            } else {
                std::array<u32, 4> stored;
                std::memcpy(stored.data(), reinterpret_cast<const void*>(address), 16);
                ASSERT_EQ(words, stored) << "attribute " << i;
            }
        }
    }
    EXPECT_GT(unreadable, 50000u);
    munmap(arena, 3 * Page);
}

} // namespace
} // namespace Vulkan
