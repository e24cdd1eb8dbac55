// Corpus programs drawn through the whole road on lavapipe (validation on):
// registers refreshed into a key, the stages compiled by GetProgram, the
// pipeline built, a draw read back and compared with a plain model of the
// same primitive; and random register files that each build or are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "tests/shader_recompiler/corpus/corpus.h"
#include "tests/support/temp_dir.h"
#include "tests/video_core/renderer_vulkan/gpu_objects.h"
#include "tests/video_core/renderer_vulkan/scheduler_fixture.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/amdgpu/regs_shader.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_key.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/device/vk_resource_pool.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_programs.h"

namespace {

using namespace Vulkan;
using Shader::HwStage;
using Shader::SwStage;

constexpr u32 Size = 64;
constexpr u32 TriangleList = 4;
constexpr u32 RectList = 0x11;

// Shader programs whose trailers the test hands out, one per code address.
class CorpusPrograms : public ShaderPrograms {
public:
    using ShaderPrograms::ShaderPrograms;
    void AddTrailer(u64 address, u32 length_dwords, u64 hash) {
        AmdGpu::ShaderBinaryTrailer& t = trailers[address];
        std::memcpy(t.signature, AmdGpu::ShaderBinaryTrailer::Signature, 7);
        t.length_word = length_dwords << 10;
        t.hash_lo = u32(hash);
        t.hash_hi = u32(hash >> 32);
    }
    const AmdGpu::ShaderBinaryTrailer* FindBinaryInfo(u64 address) override {
        const auto it = trailers.find(address);
        return it == trailers.end() ? nullptr : &it->second;
    }

private:
    std::map<u64, AmdGpu::ShaderBinaryTrailer> trailers;
};

// The register file of a draw of vs_passthrough and ps_interp_export into
// one RGBA8 target.
struct DrawRegisters {
    explicit DrawRegisters(CorpusPrograms& programs) {
        Stage(programs, HwStage::fs, "ps_interp_export", 0xF5);
        Stage(programs, HwStage::vs, "vs_passthrough", 0x75);
        Set(0xA202, 0xCCu << 16 | 1u << 4); // CB_COLOR_CONTROL: copy, normal mode
        Set(0xA08E, 0xF);                   // CB_TARGET_MASK
        Set(0xA08F, 0xF);                   // CB_SHADER_MASK
        Set(0xA318, 0x100);                 // CB_COLOR0_BASE
        Set(0xA318 + 4, 10u << 2);          // CB_COLOR0_INFO: 8_8_8_8 Unorm
        Set(0xA1C5, 9);                     // SPI_SHADER_COL_FORMAT: 32_ABGR
        Set(0xA1B3, 1u << 1);               // SPI_PS_INPUT_ENA: perspective centre
        Set(0xA1B4, 1u << 1);               // SPI_PS_INPUT_ADDR
        Set(0xA1B6, 2);                     // SPI_PS_IN_CONTROL: two inputs
        Set(0xA191, 0);                     // SPI_PS_INPUT_CNTL_0: parameter 0
        Set(0xA192, 2);                     // SPI_PS_INPUT_CNTL_1: parameter 2
        Set(0xC242, TriangleList);
    }
    void Set(u32 index, u32 value) { regs->reg_array[index] = value; }
    // Places the program 256-byte aligned, as the address registers need,
    // with its trailer; its code address.
    u64 Place(CorpusPrograms& programs, std::string_view name, u64 hash) {
        const std::vector<u32> code = Corpus::LoadCode(name);
        auto& words = placed.emplace_back(std::make_unique<Aligned[]>(
            (code.size() * sizeof(u32) + sizeof(Aligned) - 1) / sizeof(Aligned)));
        std::memcpy(words.get(), code.data(), code.size() * sizeof(u32));
        const u64 address = reinterpret_cast<u64>(words.get());
        programs.AddTrailer(address, u32(code.size()), hash);
        return address;
    }
    void Stage(CorpusPrograms& programs, HwStage hw, std::string_view name, u64 hash) {
        Point(hw, Place(programs, name, hash));
    }
    void Point(HwStage hw, u64 address) {
        const u32 base = 0x2C08 + 0x40 * u32(hw);
        Set(base, u32(address >> 8));
        Set(base + 1, u32(address >> 40));
        Set(base + 2, 7);       // RSRC1: 32 VGPRs
        Set(base + 3, 16 << 1); // RSRC2: 16 user SGPRs
    }

    struct alignas(256) Aligned {
        std::array<u8, 256> bytes;
    };
    std::vector<std::unique_ptr<Aligned[]>> placed;
    std::unique_ptr<AmdGpu::Regs> regs = std::make_unique<AmdGpu::Regs>();
};

// The model: vs_passthrough turns vertex index i into the position
// (4 * (i & 1) - 1, 4 * (i >> 1) - 1) with parameter 0 = (i & 1, i >> 1)
// and parameter 2 = (1, 1, 1, 1); ps_interp_export reads parameter 0 as
// its input 0 and parameter 2 as its input 1 (interpolated, and its w flat)
// and writes (p0.x * p2.x, p0.y * p2.x, p2.x, p2.w). A triangle, or the
// parallelogram a rectangle list completes, in window coordinates.
struct ModelVertex {
    float x, y;
    float p0x, p0y;
};

ModelVertex PassthroughVertex(u32 index, float scale_x, float offset_x, float scale_y,
                              float offset_y) {
    const float a = float(index & 1);
    const float b = float(index >> 1);
    return {(4 * a - 1) * scale_x + offset_x, (4 * b - 1) * scale_y + offset_y, a, b};
}

struct Colour {
    float r, g, b, a;
};

// Affine coordinates of a point against v0 + u (v1 - v0) + w (v2 - v0).
std::pair<float, float> Affine(const std::array<ModelVertex, 3>& v, float x, float y) {
    const float ax = v[1].x - v[0].x, ay = v[1].y - v[0].y;
    const float bx = v[2].x - v[0].x, by = v[2].y - v[0].y;
    const float det = ax * by - ay * bx;
    const float dx = x - v[0].x, dy = y - v[0].y;
    return {(dx * by - dy * bx) / det, (ax * dy - ay * dx) / det};
}

bool Inside(const std::array<ModelVertex, 3>& v, bool parallelogram, float x, float y) {
    const auto [u, w] = Affine(v, x, y);
    return u >= 0 && w >= 0 && (parallelogram ? u <= 1 && w <= 1 : u + w <= 1);
}

struct Clip {
    float x0, y0, x1, y1;
    bool Contains(float x, float y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

// The expected pixel, or nothing when its centre lies too near an edge for
// the rasteriser's tie rules to be predicted.
std::optional<Colour> ModelPixel(const std::array<ModelVertex, 3>& v, bool parallelogram,
                                 const Clip& clip, u32 px, u32 py) {
    const float x = px + 0.5f, y = py + 0.5f;
    constexpr float Near = 0.25f;
    const bool inside = Inside(v, parallelogram, x, y) && clip.Contains(x, y);
    for (const auto& [dx, dy] : {std::pair{-Near, 0.f}, {Near, 0.f}, {0.f, -Near}, {0.f, Near}}) {
        if ((Inside(v, parallelogram, x + dx, y + dy) && clip.Contains(x + dx, y + dy)) != inside) {
            return std::nullopt;
        }
    }
    if (!inside) {
        return Colour{0, 0, 0, 0};
    }
    const auto [u, w] = Affine(v, x, y);
    const auto lerp = [&](float ModelVertex::*field) {
        return v[0].*field + u * (v[1].*field - v[0].*field) + w * (v[2].*field - v[0].*field);
    };
    constexpr float p2x = 1.0f, p2w = 1.0f;
    return Colour{lerp(&ModelVertex::p0x) * p2x, lerp(&ModelVertex::p0y) * p2x, p2x, p2w};
}

class GraphicsDrawTest : public SchedulerTesting::SchedulerTest {
protected:
    void SetUp() override {
        SchedulerTest::SetUp();
        auto* game = Common::Singleton<Common::ElfInfo>::Instance();
        if (!game->IsFilled()) {
            game->Fill("", "graphics draw test", 0, 0);
        }
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, cache_root.path());
        Common::FS::SetUserPath(Common::FS::PathType::ShaderDir, cache_root.path());
        profile = BuildProfile(Shared(), 16, nullptr);
        scheduler = Make(false);
        heap = std::make_unique<DescriptorHeap>(
            Shared(), &scheduler->GetMasterSemaphore(),
            std::array{vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 64}}, 16);
        programs = std::make_unique<CorpusPrograms>(Shared().GetDevice(), profile);
        draw = std::make_unique<DrawRegisters>(*programs);
    }
    void TearDown() override {
        draw.reset();
        programs.reset();
        heap.reset();
        scheduler.reset();
        SchedulerTest::TearDown();
    }

    // The key refresh of the current registers and, when it describes the
    // draw, the pipeline.
    std::unique_ptr<GraphicsPipeline> Refresh(PipelineSelection& selection) {
        GraphicsKeyBuilder builder{GraphicsKeyDeviceFor(Shared(), profile), *programs};
        selection.regs = draw->regs.get();
        refusal = KeyRefusal::None;
        if (!builder.RefreshGraphicsKey(selection)) {
            refusal = builder.LastRefusal();
            return nullptr;
        }
        sdata = {};
        return std::make_unique<GraphicsPipeline>(
            Shared(), *scheduler, *heap, profile, selection.key, vk::PipelineCache{},
            selection.infos, selection.runtime_infos,
            selection.fetch_shader ? &*selection.fetch_shader : nullptr, selection.modules, sdata,
            false);
    }

    // Draws the indices with every dynamic state set, then reads the target.
    std::vector<u8> DrawAndRead(const GraphicsPipeline& pipeline, std::span<const u32> indices,
                                const vk::Viewport& viewport, const Shader::PushData& push) {
        const vk::Device device = Shared().GetDevice();
        SchedulerTesting::ColorImage target{Shared(), Size, Size};
        SchedulerTesting::MappedBuffer readback{Shared(), Size * Size * 4};
        const vk::UniqueBuffer index_buffer = device.createBufferUnique(
            {{}, indices.size_bytes(), vk::BufferUsageFlagBits::eIndexBuffer});
        const auto req = device.getBufferMemoryRequirements(*index_buffer);
        const vk::UniqueDeviceMemory index_memory = device.allocateMemoryUnique(
            {req.size, SchedulerTesting::HostVisibleType(Shared(), req.memoryTypeBits)});
        device.bindBufferMemory(*index_buffer, *index_memory, 0);
        std::memcpy(device.mapMemory(*index_memory, 0, indices.size_bytes()), indices.data(),
                    indices.size_bytes());
        const GraphicsKeyDevice key_device = GraphicsKeyDeviceFor(Shared(), profile);
        const bool write_mask =
            Shared().Caps().dynamic_state_3 &&
            Shared().GetDynamicState3Features().extendedDynamicState3ColorWriteMask;
        const bool depth_bounds = Shared().GetFeatures().depthBounds;
        scheduler->Record([&](vk::CommandBuffer cmdbuf) {
            using SchedulerTesting::Transition;
            Transition(cmdbuf, *target.image, vk::ImageLayout::eUndefined,
                       vk::ImageLayout::eColorAttachmentOptimal);
            vk::RenderingAttachmentInfo colour{};
            colour.imageView = *target.view;
            colour.imageLayout = vk::ImageLayout::eColorAttachmentOptimal;
            colour.loadOp = vk::AttachmentLoadOp::eClear;
            colour.storeOp = vk::AttachmentStoreOp::eStore;
            colour.clearValue.color = vk::ClearColorValue{std::array{0.f, 0.f, 0.f, 0.f}};
            vk::RenderingInfo rendering{};
            rendering.renderArea = vk::Rect2D{{0, 0}, {Size, Size}};
            rendering.layerCount = 1;
            rendering.colorAttachmentCount = 1;
            rendering.pColorAttachments = &colour;
            cmdbuf.beginRendering(rendering);
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline.Handle());
            cmdbuf.setViewportWithCount(viewport);
            cmdbuf.setScissorWithCount(vk::Rect2D{{0, 0}, {Size, Size}});
            cmdbuf.setBlendConstants(std::array{1.f, 1.f, 1.f, 1.f}.data());
            cmdbuf.setDepthTestEnable(false);
            cmdbuf.setDepthWriteEnable(false);
            cmdbuf.setDepthCompareOp(vk::CompareOp::eAlways);
            cmdbuf.setDepthBiasEnable(false);
            cmdbuf.setDepthBias(0, 0, 0);
            cmdbuf.setStencilTestEnable(false);
            cmdbuf.setStencilReference(vk::StencilFaceFlagBits::eFrontAndBack, 0);
            cmdbuf.setStencilCompareMask(vk::StencilFaceFlagBits::eFrontAndBack, 0);
            cmdbuf.setStencilWriteMask(vk::StencilFaceFlagBits::eFrontAndBack, 0);
            cmdbuf.setStencilOp(vk::StencilFaceFlagBits::eFrontAndBack, vk::StencilOp::eKeep,
                                vk::StencilOp::eKeep, vk::StencilOp::eKeep, vk::CompareOp::eAlways);
            cmdbuf.setCullMode(vk::CullModeFlagBits::eNone);
            cmdbuf.setFrontFace(vk::FrontFace::eCounterClockwise);
            cmdbuf.setRasterizerDiscardEnable(false);
            cmdbuf.setLineWidth(1.0f);
            cmdbuf.setPrimitiveRestartEnable(false);
            if (depth_bounds) {
                cmdbuf.setDepthBoundsTestEnable(false);
                cmdbuf.setDepthBounds(0.f, 1.f);
            }
            if (write_mask) {
                cmdbuf.setColorWriteMaskEXT(0, vk::ColorComponentFlags{0xF});
            }
            if (key_device.vertex_input_dynamic_state) {
                cmdbuf.setVertexInputEXT({}, {});
            }
            cmdbuf.pushConstants(pipeline.Layout(), vk::ShaderStageFlags{0x1F}, 0,
                                 pipeline.PushDataSize(), &push);
            cmdbuf.bindIndexBuffer(*index_buffer, 0, vk::IndexType::eUint32);
            cmdbuf.drawIndexed(u32(indices.size()), 1, 0, 0, 0);
            cmdbuf.endRendering();
            Transition(cmdbuf, *target.image, vk::ImageLayout::eColorAttachmentOptimal,
                       vk::ImageLayout::eTransferSrcOptimal);
            const vk::BufferImageCopy copy{
                0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {}, {Size, Size, 1}};
            cmdbuf.copyImageToBuffer(*target.image, vk::ImageLayout::eTransferSrcOptimal,
                                     *readback.buffer, copy);
            SchedulerTesting::HostBarrier(cmdbuf);
        });
        scheduler->Finish();
        const u8* bytes = static_cast<const u8*>(readback.mapped);
        return {bytes, bytes + Size * Size * 4};
    }

    // Every pixel whose centre is clear of the edges against the model, each
    // channel within two steps of 8 bits.
    static void Compare(std::span<const u8> pixels, const std::array<ModelVertex, 3>& v,
                        bool parallelogram, const Clip& clip) {
        u32 covered = 0, empty = 0, mismatches = 0;

        for (u32 y = 0; y < Size; ++y) {
            for (u32 x = 0; x < Size; ++x) {
                const std::optional<Colour> expected = ModelPixel(v, parallelogram, clip, x, y);
                if (!expected) {
                    continue;
                }
                (expected->a > 0 ? covered : empty) += 1;
                const std::array<float, 4> want{expected->r, expected->g, expected->b, expected->a};
                for (u32 c = 0; c < 4; ++c) {
                    const int got = pixels[4 * (y * Size + x) + c];
                    if (std::abs(got - int(std::lround(want[c] * 255))) > 2 && ++mismatches <= 8) {
                        ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << c << ": "
                                      << got << ", model " << want[c] * 255;
                    }
                }
            }
        }
        EXPECT_EQ(mismatches, 0u);
        EXPECT_GT(covered, Size * Size / 8);
        EXPECT_GT(empty, Size * Size / 8);
    }

    // Vertices 0, 1 and 3 as a triangle list cut a viewport inside the target
    // along its diagonal; the viewport clips the rest.
    void DrawDiagonalTriangleAndCompare(const GraphicsPipeline& pipeline) {
        const vk::Viewport viewport{8, 4, 48, 56, 0, 1};
        const std::array<u32, 3> indices{0, 1, 3};
        const std::vector<u8> pixels = DrawAndRead(pipeline, indices, viewport, {});
        const float sx = viewport.width / 2, sy = viewport.height / 2;
        std::array<ModelVertex, 3> v;
        for (u32 i = 0; i < 3; ++i) {
            v[i] = PassthroughVertex(indices[i], sx, viewport.x + sx, sy, viewport.y + sy);
        }
        Compare(
            pixels, v, false,
            {viewport.x, viewport.y, viewport.x + viewport.width, viewport.y + viewport.height});
    }

    TestSupport::TempDir cache_root;
    Shader::Profile profile{};
    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<DescriptorHeap> heap;
    std::unique_ptr<CorpusPrograms> programs;
    std::unique_ptr<DrawRegisters> draw;
    GraphicsPipeline::SerializationSupport sdata;
    KeyRefusal refusal = KeyRefusal::None;
};

// A triangle list: vertices 0, 1 and 3 cut the viewport along its
// diagonal; the viewport clips the rest.
TEST_F(GraphicsDrawTest, CorpusTriangleMatchesTheModel) {
    PipelineSelection selection;
    const auto pipeline = Refresh(selection);
    ASSERT_NE(pipeline, nullptr) << KeyRefusalName(refusal);
    ASSERT_TRUE(pipeline->Handle());
    DrawDiagonalTriangleAndCompare(*pipeline);
}

// A rectangle list: the generated tessellation stages complete the fourth
// corner; its positions are window coordinates through the push block's
// scale and offset, drawn with the viewport of the whole window range.
TEST_F(GraphicsDrawTest, CorpusRectangleMatchesTheModel) {
    draw->Set(0xC242, RectList);
    PipelineSelection selection;
    const auto pipeline = Refresh(selection);
    ASSERT_NE(pipeline, nullptr) << KeyRefusalName(refusal);
    ASSERT_TRUE(pipeline->Handle());
    EXPECT_FALSE(sdata.aux_tcs_words.empty());
    const float range_x =
        profile.max_viewport_width > 16383 ? 16384.f : float(profile.max_viewport_width);
    const float range_y =
        profile.max_viewport_height > 16383 ? 16384.f : float(profile.max_viewport_height);
    Shader::PushData push{};
    push.xscale = 8;
    push.xoffset = 20;
    push.yscale = 6;
    push.yoffset = 14;
    const std::array<u32, 3> indices{0, 1, 2};
    const std::vector<u8> pixels =
        DrawAndRead(*pipeline, indices, vk::Viewport{0, 0, range_x, range_y, 0, 1}, push);
    std::array<ModelVertex, 3> v;
    for (u32 i = 0; i < 3; ++i) {
        v[i] = PassthroughVertex(indices[i], push.xscale, push.xoffset, push.yscale, push.yoffset);
    }
    Compare(pixels, v, true, {0, 0, float(Size), float(Size)});
}

// One pixel program drawn as a rectangle list and then as a triangle list:
// the second permutation's translation differs from the first, and the
// generated per-vertex geometry stage must follow the module served.
TEST_F(GraphicsDrawTest, SecondPermutationServesItsOwnInfo) {
    draw->Set(0xC242, RectList);
    PipelineSelection rect_selection;
    const auto rect = Refresh(rect_selection);
    ASSERT_NE(rect, nullptr) << KeyRefusalName(refusal);
    draw->Set(0xC242, TriangleList);
    PipelineSelection triangle_selection;
    const auto triangle = Refresh(triangle_selection);
    ASSERT_NE(triangle, nullptr) << KeyRefusalName(refusal);
    ASSERT_TRUE(triangle->Handle());
    const Program* pixel = programs->FindProgram(0xF5);
    ASSERT_NE(pixel, nullptr);
    ASSERT_EQ(pixel->modules.size(), 2u);
    const Shader::Info* served = triangle_selection.infos[std::size_t(SwStage::Fragment)];
    ASSERT_NE(served, nullptr);
    EXPECT_NE(served, &pixel->info);
    DrawDiagonalTriangleAndCompare(*triangle);
}

// Register files with random colour targets, blend, raster, depth and
// sample state over two corpus pixel programs: each is refused by the key
// refresh or builds a pipeline, with validation silent.
TEST_F(GraphicsDrawTest, RandomRegisterFilesBuildOrAreRefused) {
    // Each program with its inputs: parameters 0 and 2, or 0, 1 and 2.
    // Triangle lists (per-vertex inputs here) draw their own copies of the
    // programs, under other hashes; one program served for both is the
    // case of SecondPermutationServesItsOwnInfo.
    struct Pixel {
        std::array<u64, 2> address; // other primitives, triangle lists
        std::vector<u32> parameters;
    };
    const std::array<Pixel, 2> pixel_programs{
        Pixel{{draw->Place(*programs, "ps_interp_export", 0xF5),
               draw->Place(*programs, "ps_interp_export", 0x1F5)},
              {0, 2}},
        Pixel{{draw->Place(*programs, "ps_two_targets", 0xF7),
               draw->Place(*programs, "ps_two_targets", 0x1F7)},
              {0, 1, 2}},
    };
    const auto base = std::make_unique<AmdGpu::Regs>(*draw->regs);
    // (format, number type) pairs with a Vulkan form: 8_8_8_8 Unorm, Uint
    // and Srgb, 16_16_16_16 Float, 32 Float and Uint, 32_32 Float,
    // 32_32_32_32 Float, 5_6_5 Unorm, 2_10_10_10 Unorm, 16 Float.
    constexpr std::array<std::pair<u32, u32>, 11> formats{std::pair{10u, 0u},
                                                          {10, 4},
                                                          {10, 6},
                                                          {12, 7},
                                                          {4, 7},
                                                          {4, 4},
                                                          {11, 7},
                                                          {14, 7},
                                                          {8, 0},
                                                          {9, 0},
                                                          {2, 7}};
    // Point lists are left out: the translated vertex program writes no
    // point size, which a point topology needs.
    constexpr std::array<u32, 9> primitives{2, 3, 4, 5, 6, RectList, 0x13, 0x12, 0x3F};
    std::mt19937 rng{55};
    const auto bits = [&](u32 n) { return u32(rng()) & ((1u << n) - 1); };
    const auto pick = [&](const auto& table) { return table[rng() % table.size()]; };
    u32 built = 0;
    u32 refused = 0;
    for (int round = 0; round < 1000; ++round) {
        *draw->regs = *base;
        const Pixel& pixel = pick(pixel_programs);
        const u32 primitive = pick(primitives);
        draw->Set(0xC242, primitive);
        draw->Point(HwStage::fs, pixel.address[primitive == TriangleList]);
        draw->Set(0xA1B6, u32(pixel.parameters.size())); // SPI_PS_IN_CONTROL
        for (u32 i = 0; i < pixel.parameters.size(); ++i) {
            draw->Set(0xA191 + i, pixel.parameters[i]); // SPI_PS_INPUT_CNTL_i
        }
        u32 target_mask = 0;
        for (u32 t = 0, n = 1 + rng() % 4; t < n; ++t) {
            const u32 colour = 0xA318 + 15 * t;
            draw->Set(colour, 0x100 + t);
            const auto [format, number_type] = pick(formats);
            draw->Set(colour + 4, format << 2 | number_type << 8);
            draw->Set(colour + 5, (rng() % 4 == 0 ? bits(2) : 0) << 15);
            draw->Set(0xA1E0 + t, rng() % 3 == 0 ? 0 : u32(rng()));
            target_mask |= bits(4) << 4 * t;
        }
        draw->Set(0xA08E, target_mask);
        // Exports of 32-bit channels: 32_R, 32_GR, 32_AR or 32_ABGR (the
        // programs' exports are not compressed).
        constexpr std::array<u32, 4> exports{1, 2, 3, 9};
        draw->Set(0xA1C5,
                  pick(exports) | pick(exports) << 4 | pick(exports) << 8 | pick(exports) << 12);
        draw->Set(0xA202, (rng() % 2 ? 0xCC : bits(8)) << 16 | 1u << 4);
        draw->Set(0xA205, bits(12));                                // PA_SU_SC_MODE_CNTL
        draw->Set(0xA204, bits(6) | bits(1) << 16 | bits(1) << 19); // PA_CL_CLIP_CNTL
        draw->Set(0xA010, bits(2) | bits(2) << 2);                  // DB_Z_INFO: format, samples
        draw->Set(0xA011, bits(1));                                 // DB_STENCIL_INFO
        draw->Set(0xA012, 0x200);
        draw->Set(0xA013, 0x300);
        draw->Set(0xA200, u32(rng())); // DB_DEPTH_CONTROL
        draw->Set(0xA2F8, bits(3));    // PA_SC_AA_CONFIG
        PipelineSelection selection;
        const auto pipeline = Refresh(selection);
        if (pipeline == nullptr) {
            ASSERT_NE(refusal, KeyRefusal::None) << "round " << round;
            ++refused;
            continue;
        }
        ASSERT_TRUE(pipeline->Handle()) << "round " << round;
        ++built;
    }
    EXPECT_GT(built, 300u);
    EXPECT_GT(refused, 0u);
}

} // namespace
