// A triangle through the real command processor and the rasterizer on
// lavapipe: corpus vs_passthrough and ps_interp_export, registers set with
// SET_*_REG packets, DRAW_INDEX_AUTO into a linear colour target in guest
// memory. The target, read back from the texture cache, equals a plain
// model of the triangle's positions and colours. Validation is on; any
// message fails.
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/port_stats.h"
#include "common/singleton.h"
#include "port/port_settings.h"
#include "runtime/kernel/fault.h"
#include "runtime/loader/runtime.h"
#include "runtime/memory/memory.h"
#include "runtime/memory/memory_guest.h"
#include "tests/shader_recompiler/corpus/corpus.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vulkan/vk_instance_fixture.h"
#include "tests/video_core/amdgpu/liverpool_fixture.h"
#include "tests/video_core/renderer_vulkan/placed_program.h"
#include "tests/video_core/renderer_vulkan/rasterizer/rasterizer_guest_fixture.h"
#include "tests/video_core/renderer_vulkan/gpu_objects.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_fences.h"
#include "video_core/amdgpu/regs_shader.h"
#include "video_core/renderer_vulkan/device/vk_frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

namespace {

using AmdGpu::Testing::Pm4;

constexpr u64 Guest = 0x10'9400'0000ull;
constexpr u64 VsAt = Guest + 0x1000;
constexpr u64 PsAt = Guest + 0x3000;
constexpr u64 TargetAt = Guest + 0x10000;
constexpr u64 DepthAt = Guest + 0x20000;
constexpr u64 HtileAt = Guest + 0x28000;
constexpr u64 EopAt = Guest + 0x30000;
constexpr u64 CmaskAt = Guest + 0x38000;
constexpr u32 ClearWord = 0x44332211; // RGBA8 (0x11, 0x22, 0x33, 0x44)
constexpr u32 Size = 64;

using RasterizerTesting::At;

// The triangle vs_passthrough makes of indices 0, 1, 2 (clip positions
// (-1,-1), (3,-1), (-1,3); parameter 0 = (i & 1, i >> 1)) under a viewport
// of scale and offset Size / 4: window corners (0,0), (Size,0), (0,Size),
// clipped to the viewport's square [0, Size / 2). ps_interp_export writes
// (p0.x, p0.y, 1, 1): the barycentric blend of the corner colours.
struct ModelPixel {
    bool decided = false; // centre at least one pixel from every edge
    bool inside = false;
    std::array<float, 4> colour{};
};

ModelPixel Model(u32 px, u32 py) {
    const float x = px + 0.5f, y = py + 0.5f;
    const float u = x / Size, w = y / Size; // weights of corners 1 and 2
    const float half = Size / 2.0f;
    const float edge_distance =
        std::min({std::abs(x), std::abs(y), std::abs(Size - x - y) / std::sqrt(2.0f),
                  std::abs(half - x), std::abs(half - y)});
    ModelPixel pixel;
    pixel.decided = edge_distance >= 1.0f;
    pixel.inside = u >= 0 && w >= 0 && u + w <= 1 && x < half && y < half;
    pixel.colour = {u, w, 1.0f, 1.0f};
    return pixel;
}

class RasterizerRenderTest : public RasterizerTesting::RasterizerGuestTest {
protected:
    RasterizerRenderTest() : RasterizerGuestTest(Guest, "rasterizer render test") {}

    static void Place(u64 address, std::string_view name, u32 hash) {
        ProgramPlacement::WriteWithTrailer(At<void>(address), name, hash);
    }
    static void Context(Pm4& s, u32 reg, u32 value) { s.Op(0x69, {reg - 0xA000, value}); }
    static u32 Bits(float value) { return std::bit_cast<u32>(value); }

    // Both programs, the colour target, viewport and scissors, the
    // interpolation set-up, one three-vertex draw (or two, the second with
    // its viewport moved right by half the target) and an end-of-pipe
    // interrupt.
    Pm4 TriangleStream(bool depth = false, bool two = false, bool fast_clear = false,
                       u32 render_control = 1) {
        Place(VsAt, "vs_passthrough", 0x75);
        Place(PsAt, "ps_interp_export", 0xF5);
        Pm4 s;
        ShaderProgramState(s, 0x2C08, PsAt);
        ShaderProgramState(s, 0x2C48, VsAt);
        ColorTargetState(s, TargetAt, Size);
        if (fast_clear) {
            Context(s, 0xA31C, 10u << 2 | 1u << 7 | 1u << 13); // INFO: also FAST_CLEAR
            Context(s, 0xA31F, u32(CmaskAt >> 8));             // CB_COLOR0_CMASK
            Context(s, 0xA323, ClearWord);                     // CB_COLOR0_CLEAR_WORD0
            Context(s, 0xA324, 0);                             // CB_COLOR0_CLEAR_WORD1
        }
        InterpolatedPassState(s, Size);
        const float quarter = Size / 4.0f;
        if (depth) {
            // A 64x64 Z32 float target cleared to 1.0 by the draw, always
            // passing and written, with its HTILE.
            Context(s, 0xA010, 3 | 1u << 29);      // DB_Z_INFO: Z32 float, HTILE
            Context(s, 0xA012, u32(DepthAt >> 8)); // DB_Z_READ_BASE
            Context(s, 0xA014, u32(DepthAt >> 8)); // DB_Z_WRITE_BASE
            Context(s, 0xA016, (Size / 8 - 1) | (Size / 8 - 1) << 11); // DB_DEPTH_SIZE
            Context(s, 0xA017, Size * Size / 64 - 1);                  // DB_DEPTH_SLICE
            Context(s, 0xA005, u32(HtileAt >> 8));                     // DB_HTILE_DATA_BASE
            Context(s, 0xA00B, Bits(1.0f));                            // DB_DEPTH_CLEAR
            Context(s, 0xA000, render_control);                        // DB_RENDER_CONTROL: clear
            Context(s, 0xA200, 1u << 1 | 1u << 2 | 7u << 4);           // Z on, written, always
        }
        s.Op(0x2D, {3, 2}); // DRAW_INDEX_AUTO
        if (two) {
            Context(s, 0xA110, Bits(3 * quarter)); // x offset
            s.Op(0x2D, {3, 2});
        }
        s.Eop(EopAt, 1, 2, 0x600D);
        return s;
    }

    // The colour target's cached image, copied out.
    std::vector<u8> ReadTarget() { return ReadColorTarget(Size, Size); }

    // One colour in every texel: the same bytes whatever the target's
    // tiling, uploaded before the pass loads the target.
    static void FillTarget(const std::array<u8, 4>& background) {
        u8* target = At<u8>(TargetAt);
        for (u32 i = 0; i < Size * Size; ++i) {
            std::memcpy(target + i * 4, background.data(), 4);
        }
    }

    // Every decided pixel: the model's colour inside, the background
    // outside.
    static void CheckAgainstModel(const std::vector<u8>& pixels, ModelPixel (*model_at)(u32, u32),
                                  const std::array<u8, 4>& background) {
        u32 checked = 0;
        u32 outside = 0;
        for (u32 y = 0; y < Size; ++y) {
            for (u32 x = 0; x < Size; ++x) {
                const ModelPixel model = model_at(x, y);
                if (!model.decided) {
                    continue;
                }
                if (!model.inside) {
                    for (u32 c = 0; c < 4; ++c) {
                        ASSERT_EQ(pixels[(y * Size + x) * 4 + c], background[c])
                            << x << "," << y << " channel " << c << " (background)";
                    }
                    ++outside;
                    continue;
                }
                for (u32 c = 0; c < 4; ++c) {
                    const float expected = std::round(model.colour[c] * 255.0f);
                    ASSERT_NEAR(pixels[(y * Size + x) * 4 + c], expected, 2.0)
                        << x << "," << y << " channel " << c;
                }
                ++checked;
            }
        }
        EXPECT_GT(checked, 800u);
        EXPECT_GT(outside, 800u);
    }
};

TEST_F(RasterizerRenderTest, TheTriangleEqualsThePlainModel) {
    constexpr std::array<u8, 4> Background{0x20, 0x40, 0x60, 0x80};
    FillTarget(Background);
    const u64 recorded = scheduler->RecordedCommands();
    Run(TriangleStream());
    EXPECT_GT(scheduler->RecordedCommands(), recorded);
    CheckAgainstModel(ReadTarget(), Model, Background);
}

// Two draws back to back in one stream: both are drawn, the second one
// half the target to the right.
TEST_F(RasterizerRenderTest, TwoDrawsInOneStreamBothAppear) {
    constexpr std::array<u8, 4> Background{0x20, 0x40, 0x60, 0x80};
    FillTarget(Background);
    const u64 draws = rasterizer->BeginMemoHits() + rasterizer->BeginMemoMisses();
    Run(TriangleStream(false, true));
    EXPECT_EQ(rasterizer->BeginMemoHits() + rasterizer->BeginMemoMisses() - draws, 2u);
    const auto both = [](u32 x, u32 y) {
        return x < Size / 2 ? Model(x, y) : Model(x - Size / 2, y);
    };
    CheckAgainstModel(ReadTarget(), both, Background);
}

// A draw with a depth target that the pass clears: recorded (validation
// silent), the colour still equal to the model, and a clearing pass is
// never stored for the next draw.
TEST_F(RasterizerRenderTest, ADepthClearingDrawRecordsAndIsNotStored) {
    Run(TriangleStream(true));
    EXPECT_TRUE(scheduler->CurrentRenderState().has_depth);
    EXPECT_TRUE(scheduler->CurrentRenderState().clear_depth);
    EXPECT_EQ(scheduler->CurrentRenderState().depth_clear_value, 1.0f);
    rasterizer->Finish();
    const std::vector<u8> pixels = ReadTarget();
    const ModelPixel model = Model(4, 8);
    ASSERT_TRUE(model.decided && model.inside);
    EXPECT_NEAR(pixels[(8 * Size + 4) * 4 + 1], std::round(model.colour[1] * 255.0f), 2.0);
    const u64 misses = rasterizer->BeginMemoMisses();
    rasterizer->Draw(false, 0, nullptr);
    EXPECT_EQ(rasterizer->BeginMemoMisses() - misses, 1u);
    rasterizer->Finish();
}

// A fast-cleared target (its CMASK record's clear bit set, as every new
// record has it): the pass begins with a clear to the register clear colour,
// so every pixel the triangle misses has that colour, not the guest's
// background. The bit is consumed: the next pass loads, and the first
// triangle stays beside the second.
TEST_F(RasterizerRenderTest, AFastClearedTargetBeginsWithTheRegisterClearColour) {
    constexpr std::array<u8, 4> Background{0x20, 0x40, 0x60, 0x80};
    constexpr std::array<u8, 4> Cleared{0x11, 0x22, 0x33, 0x44};
    FillTarget(Background);
    Run(TriangleStream(false, false, true));
    EXPECT_EQ(scheduler->CurrentRenderState().color_attachments[0].clear_on_load, 1u);
    rasterizer->Finish();
    CheckAgainstModel(ReadTarget(), Model, Cleared);

    Pm4 second;
    Context(second, 0xA110, Bits(3 * Size / 4.0f)); // x offset: the right half
    second.Op(0x2D, {3, 2});
    second.Eop(EopAt, 1, 2, 0x600D);
    Run(second);
    EXPECT_EQ(scheduler->CurrentRenderState().color_attachments[0].clear_on_load, 0u);
    rasterizer->Finish();
    const auto both = [](u32 x, u32 y) {
        return x < Size / 2 ? Model(x, y) : Model(x - Size / 2, y);
    };
    CheckAgainstModel(ReadTarget(), both, Cleared);
}

// A new depth target's HTILE record has its clear bit set: the first pass
// clears depth to DB_DEPTH_CLEAR though the registers ask for no clear; the
// bit is consumed, so the next pass loads. A register clear with depth
// writes off is no clear either.
TEST_F(RasterizerRenderTest, TheHtileClearBitClearsDepthOnce) {
    Run(TriangleStream(true, false, false, 0));
    EXPECT_TRUE(scheduler->CurrentRenderState().has_depth);
    EXPECT_TRUE(scheduler->CurrentRenderState().clear_depth);
    EXPECT_EQ(scheduler->CurrentRenderState().depth_clear_value, 1.0f);
    rasterizer->Finish();

    Pm4 again;
    again.Op(0x2D, {3, 2});
    again.Eop(EopAt, 1, 2, 0x600D);
    Run(again);
    EXPECT_TRUE(scheduler->CurrentRenderState().has_depth);
    EXPECT_FALSE(scheduler->CurrentRenderState().clear_depth);
    rasterizer->Finish();

    Pm4 read_only;
    Context(read_only, 0xA000, 1);                 // DB_RENDER_CONTROL: clear
    Context(read_only, 0xA200, 1u << 1 | 1u << 4); // Z on, not written, less
    read_only.Op(0x2D, {3, 2});
    read_only.Eop(EopAt, 1, 2, 0x600D);
    Run(read_only);
    EXPECT_FALSE(scheduler->CurrentRenderState().clear_depth);
    rasterizer->Finish();
}

// The census of a captured pass names where its depth clear came from:
// the first pass clears for the new HTILE record's clear bit alone, the
// next one because DB_RENDER_CONTROL asks for it.
TEST_F(RasterizerRenderTest, TheCensusNamesTheDepthClearsSource) {
    struct CensusSink final : Vulkan::FrameCapture::PassSink {
        void BeginPass(const std::array<const VideoCore::ImageInfo*, 8>&, const std::array<u64, 8>&,
                       u32, const VideoCore::ImageInfo*, u64, const std::string& census) override {
            lines.push_back(census);
        }
        std::vector<std::string> lines;
    } sink;
    Vulkan::FrameCapture::pass_sink = &sink;
    Vulkan::FrameCapture::state = 1;
    Run(TriangleStream(true, false, false, 0));
    rasterizer->Finish();
    const std::size_t first_pass = sink.lines.size();
    Pm4 again;
    Context(again, 0xA000, 1); // DB_RENDER_CONTROL: clear
    again.Op(0x2D, {3, 2});
    again.Eop(EopAt, 1, 2, 0x600D);
    Run(again);
    rasterizer->Finish();
    Vulkan::FrameCapture::state = 0;
    Vulkan::FrameCapture::pass_sink = nullptr;
    ASSERT_EQ(first_pass, 1u);
    ASSERT_EQ(sink.lines.size(), 2u);
    EXPECT_NE(sink.lines[0].find("| zclear htile |"), std::string::npos) << sink.lines[0];
    EXPECT_NE(sink.lines[1].find("| zclear register |"), std::string::npos) << sink.lines[1];
}

// A depth target whose test can change nothing (always passes, never
// written) is left out of the pipeline, so the pass attaches none either
// (validation silent).
TEST_F(RasterizerRenderTest, AnUnneededDepthTargetIsNotAttached) {
    Run(TriangleStream(true));
    rasterizer->Finish();
    Pm4 unneeded;
    Context(unneeded, 0xA200, 1u << 1 | 7u << 4); // Z on, not written, always
    unneeded.Op(0x2D, {3, 2});
    unneeded.Eop(EopAt, 1, 2, 0x600D);
    Run(unneeded);
    EXPECT_FALSE(scheduler->CurrentRenderState().has_depth);
    EXPECT_EQ(scheduler->CurrentRenderState().depth_view, vk::ImageView{});
    rasterizer->Finish();
}

// The same draw again while its pass is open takes the stored state (it
// loads; nothing clears); after a submission closed the pass the next one
// computes it anew, and the one after that hits again.
TEST_F(RasterizerRenderTest, DrawsIntoTheOpenPassAreMemoHits) {
    Run(TriangleStream());
    const u64 misses = rasterizer->BeginMemoMisses();
    const u64 hits = rasterizer->BeginMemoHits();
    EXPECT_EQ(misses, 1u);
    rasterizer->Draw(false, 0, nullptr);
    EXPECT_EQ(rasterizer->BeginMemoHits() - hits, 1u);
    rasterizer->Finish();
    rasterizer->Draw(false, 0, nullptr);
    EXPECT_EQ(rasterizer->BeginMemoMisses() - misses, 1u);
    rasterizer->Draw(false, 0, nullptr);
    EXPECT_EQ(rasterizer->BeginMemoHits() - hits, 2u);
    EXPECT_FALSE(rasterizer->FeedbackLoop());
    rasterizer->Finish();
}

// Passes into several targets, the special draws the colour and depth
// blocks use, and an indirect draw, each read back and checked against the
// plain model or the bytes it must hold.
class RasterizerPassesTest : public RasterizerRenderTest {
protected:
    static constexpr u64 SecondTargetAt = Guest + 0x50000;
    static constexpr u64 ThirdTargetAt = Guest + 0x60000;
    static constexpr u64 SecondDepthAt = Guest + 0x70000;
    static constexpr u64 ArgumentsAt = Guest + 0x80000;
    static constexpr u32 CbColor0Base = 0xA318;
    static constexpr u32 CbColorControl = 0xA202;

    static void Fill(u64 address, const std::array<u8, 4>& colour) {
        u8* bytes = At<u8>(address);
        for (u32 i = 0; i < Size * Size; ++i) {
            std::memcpy(bytes + i * 4, colour.data(), 4);
        }
    }

    // A stream that ends with an end-of-pipe interrupt after the body.
    template <typename Body>
    void RunWith(Body&& body) {
        Pm4 s;
        body(s);
        s.Eop(EopAt, 1, 2, 0x600D);
        const u64 posted = rasterizer->DrawPipeProduced();
        Run(s);
        // Forced on, the recording thread recorded the draw or pass.
        const char* pipe = std::getenv("TARVEX_DRAW_PIPE");
        if (pipe != nullptr && pipe[0] == '1') {
            EXPECT_GT(rasterizer->DrawPipeProduced(), posted);
        }
    }

    // Image and buffer of one target, copied out through a mapped buffer.
    std::vector<u8> CopyOut(VideoCore::Image& image, vk::ImageAspectFlags aspect, u32 bytes) {
        return CopyImageOut(image, Size, Size, bytes, aspect);
    }

    std::vector<u8> ReadTargetAt(u64 address) {
        AmdGpu::ColorBuffer buffer = liverpool->regs.color_buffers[0];
        buffer.base_address = u32(address >> 8);
        buffer.info.fast_clear = 0;
        buffer.cmask_base_address = 0;
        VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
        VideoCore::TextureCache::ImageDesc desc{};
        desc.info = VideoCore::ImageInfo(buffer, 0);
        desc.view_info = VideoCore::ImageViewInfo(buffer);
        desc.binding = VideoCore::TextureCache::BindingType::RenderTarget;
        return CopyOut(cache.GetImage(cache.FindImage(desc)), vk::ImageAspectFlagBits::eColor,
                       Size * Size * 4);
    }

    // The depth image at the address (the registers' other fields), as
    // floats.
    std::vector<float> ReadDepthAt(u64 address) {
        AmdGpu::Regs& regs = liverpool->regs;
        AmdGpu::DepthBuffer buffer = regs.depth_buffer;
        buffer.z_read_base = u32(address >> 8);
        VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
        VideoCore::TextureCache::ImageDesc desc{};
        desc.info = VideoCore::ImageInfo(buffer, 1, 0, liverpool->db_extent, false);
        desc.view_info = VideoCore::ImageViewInfo(buffer, regs.depth_view, regs.depth_control);
        desc.binding = VideoCore::TextureCache::BindingType::DepthTarget;
        const std::vector<u8> bytes = CopyOut(cache.GetImage(cache.FindImage(desc)),
                                              vk::ImageAspectFlagBits::eDepth, Size * Size * 4);
        std::vector<float> depth(Size * Size);
        std::memcpy(depth.data(), bytes.data(), bytes.size());
        return depth;
    }

    static ModelPixel RightHalf(u32 x, u32 y) {
        return x < Size / 2 ? ModelPixel{true, false, {}} : Model(x - Size / 2, y);
    }
    static ModelPixel BothHalves(u32 x, u32 y) {
        return x < Size / 2 ? Model(x, y) : Model(x - Size / 2, y);
    }
};

// Three passes: the left triangle into the first target, the right one
// into a second target, then the right one into the first target again.
// The third pass loads what the first left: the first target holds both
// triangles over its background, the second only the right one over its
// own.
TEST_F(RasterizerPassesTest, APassIntoAnotherTargetAndBackKeepsBoth) {
    constexpr std::array<u8, 4> First{0x20, 0x40, 0x60, 0x80};
    constexpr std::array<u8, 4> Second{0x90, 0x30, 0x10, 0xF0};
    Fill(TargetAt, First);
    Fill(SecondTargetAt, Second);
    Run(TriangleStream());
    const float right = 3 * Size / 4.0f;
    RunWith([&](Pm4& s) {
        Context(s, CbColor0Base, u32(SecondTargetAt >> 8));
        Context(s, 0xA110, Bits(right)); // viewport x offset
        s.Op(0x2D, {3, 2});
    });
    RunWith([&](Pm4& s) {
        Context(s, CbColor0Base, u32(TargetAt >> 8));
        s.Op(0x2D, {3, 2});
    });
    rasterizer->Finish();
    CheckAgainstModel(ReadTargetAt(TargetAt), BothHalves, First);
    CheckAgainstModel(ReadTargetAt(SecondTargetAt), RightHalf, Second);
}

// DRAW_INDIRECT through the command processor: the guest's argument record
// (three vertices, one instance) draws the same triangle as the direct
// draw, into a target the direct draw never touched.
TEST_F(RasterizerPassesTest, AnIndirectDrawEqualsThePlainModel) {
    constexpr std::array<u8, 4> Background{0x11, 0x22, 0x33, 0x44};
    Fill(SecondTargetAt, Background);
    const std::array<u32, 4> arguments{3, 1, 0, 0};
    std::memcpy(At<u32>(ArgumentsAt), arguments.data(), sizeof(arguments));
    Run(TriangleStream());
    RunWith([&](Pm4& s) {
        Context(s, CbColor0Base, u32(SecondTargetAt >> 8));
        s.Op(0x11, {1, u32(ArgumentsAt), u32(ArgumentsAt >> 32)}); // SET_BASE
        s.Op(0x24, {0, 0, 0, 2});                                  // DRAW_INDIRECT
    });
    rasterizer->Finish();
    CheckAgainstModel(ReadTargetAt(SecondTargetAt), Model, Background);
}

// A game that draws its display pass with DRAW_INDIRECT: that draw, the
// first into a display buffer, starts the frame as a direct one would.
TEST_F(RasterizerPassesTest, AnIndirectDrawIntoADisplayBufferStartsAFrame) {
    constexpr u64 DisplayAt = Guest + 0xA0000;
    const std::array<u32, 4> arguments{3, 1, 0, 0};
    std::memcpy(At<u32>(ArgumentsAt), arguments.data(), sizeof(arguments));
    Run(TriangleStream());
    Vulkan::FrameCapture::AddDisplayBuffer(DisplayAt);
    const u64 frames = PortStats::gpu_frames.load();
    RunWith([&](Pm4& s) {
        Context(s, CbColor0Base, u32(DisplayAt >> 8));
        s.Op(0x11, {1, u32(ArgumentsAt), u32(ArgumentsAt >> 32)}); // SET_BASE
        s.Op(0x24, {0, 0, 0, 2});                                  // DRAW_INDIRECT
    });
    rasterizer->Finish();
    EXPECT_EQ(PortStats::gpu_frames.load(), frames + 1);
}

// DRAW_INDIRECT_MULTI with records 8 bytes apart, closer than a record's
// 16 bytes, which no Vulkan indirect draw can read: the draw is dropped.
// Its triangle, moved to the right half, never appears beside the left one
// the direct draw left (and the validation layer stays silent).
TEST_F(RasterizerPassesTest, AnIndirectDrawWithRecordsCloserThanTheirSizeIsDropped) {
    constexpr std::array<u8, 4> Background{0x11, 0x22, 0x33, 0x44};
    Fill(TargetAt, Background);
    const std::array<u32, 8> arguments{3, 1, 0, 0, 3, 1, 0, 0};
    std::memcpy(At<u32>(ArgumentsAt), arguments.data(), sizeof(arguments));
    Run(TriangleStream());
    RunWith([&](Pm4& s) {
        Context(s, 0xA110, Bits(3 * Size / 4.0f)); // viewport x offset: the right half
        s.Op(0x11, {1, u32(ArgumentsAt), u32(ArgumentsAt >> 32)}); // SET_BASE
        s.Op(0x2C, {0, 0, 0, 2, 8, 2}); // DRAW_INDIRECT_MULTI: 2 records, stride 8
    });
    rasterizer->Finish();
    CheckAgainstModel(ReadTargetAt(TargetAt), Model, Background);
}

// Fast-clear elimination (CB_COLOR_CONTROL mode 2) of a target whose CMASK
// record has the clear bit: the whole target becomes the register clear
// colour and the bit is consumed, so a second elimination after a triangle
// leaves the triangle in place.
TEST_F(RasterizerPassesTest, FastClearEliminationClearsOnceToTheRegisterColour) {
    constexpr std::array<u8, 4> Clear{0x10, 0x80, 0xF0, 0xFF};
    Fill(TargetAt, {0x20, 0x40, 0x60, 0x80});
    constexpr u64 CmaskAt = Guest + 0x90000;
    Run(TriangleStream());
    const auto eliminate = [&](Pm4& s) {
        Context(s, CbColor0Base + 4, 10u << 2 | 1u << 7 | 1u << 13); // INFO: FAST_CLEAR
        Context(s, CbColor0Base + 7, u32(CmaskAt >> 8));             // CMASK
        Context(s, CbColor0Base + 11, std::bit_cast<u32>(Clear));    // CLEAR_WORD0
        Context(s, CbColorControl, 0xCCu << 16 | 2u << 4);
        s.Op(0x2D, {3, 2});
    };
    RunWith(eliminate);
    rasterizer->Finish();
    EXPECT_EQ(rasterizer->GetTextureCache().MetaClearMask(CmaskAt), std::optional<u32>{~1u});
    const std::vector<u8> cleared = ReadTargetAt(TargetAt);
    for (u32 i = 0; i < cleared.size(); ++i) {
        ASSERT_EQ(cleared[i], Clear[i % 4]) << i;
    }
    RunWith([&](Pm4& s) {
        Context(s, CbColorControl, 0xCCu << 16 | 1u << 4);
        s.Op(0x2D, {3, 2});
    });
    RunWith(eliminate);
    rasterizer->Finish();
    CheckAgainstModel(ReadTargetAt(TargetAt), Model, Clear);
}

// A resolve draw (mode 3) of two single-sample targets copies target 0
// into target 1.
TEST_F(RasterizerPassesTest, AResolveDrawCopiesTargetZeroIntoTargetOne) {
    constexpr std::array<u8, 4> Background{0x20, 0x40, 0x60, 0x80};
    Fill(TargetAt, Background);
    Fill(SecondTargetAt, {0xEE, 0xDD, 0xCC, 0xBB});
    Run(TriangleStream());
    RunWith([&](Pm4& s) {
        for (u32 i = 0; i < 5; ++i) { // target 1: the same description
            Context(s, CbColor0Base + 15 + i, liverpool->regs.reg_array[CbColor0Base + i]);
        }
        Context(s, CbColor0Base + 15, u32(SecondTargetAt >> 8));
        Context(s, CbColorControl, 0xCCu << 16 | 3u << 4);
        s.Op(0x2D, {3, 2});
    });
    rasterizer->Finish();
    CheckAgainstModel(ReadTargetAt(SecondTargetAt), Model, Background);
}

// A depth-stencil override copy (forced dirty and valid Z, another write
// surface) copies the depth the clearing pass left (1.0) into the write
// surface, whose guest memory holds zeros.
TEST_F(RasterizerPassesTest, AnOverrideCopyCopiesDepthIntoTheWriteSurface) {
    Run(TriangleStream(true));
    RunWith([&](Pm4& s) {
        Context(s, 0xA000, 0);                             // no clear
        Context(s, 0xA014, u32(SecondDepthAt >> 8));       // DB_Z_WRITE_BASE
        Context(s, 0xA003, 1u << 27 | 1u << 29);           // FORCE_Z_DIRTY, FORCE_Z_VALID
        Context(s, CbColorControl, 0xCCu << 16 | 0u << 4); // mode 0
        s.Op(0x2D, {3, 2});
    });
    rasterizer->Finish();
    const std::vector<float> depth = ReadDepthAt(SecondDepthAt);
    for (u32 i = 0; i < depth.size(); ++i) {
        ASSERT_EQ(depth[i], 1.0f) << i;
    }
}

// Draws alternating between two targets: each target's lookup is stored
// once it no longer creates an image, and from then on every draw is
// answered by the shared table (the slot's last key is the other
// target's). A new image anywhere in the cache invalidates every record.
TEST_F(RasterizerPassesTest, AlternatingTargetsHitTheSharedTable) {
    Run(TriangleStream());
    const auto draw_into = [&](u64 target) {
        RunWith([&](Pm4& s) {
            Context(s, CbColor0Base, u32(target >> 8));
            s.Op(0x2D, {3, 2});
        });
    };
    draw_into(SecondTargetAt); // creates the second image
    draw_into(TargetAt);       // stored
    draw_into(SecondTargetAt); // stored
    const Vulkan::TargetMemo& memo = rasterizer->GetTargetMemo();
    const u64 table_hits = memo.table_hits;
    draw_into(TargetAt);
    draw_into(SecondTargetAt);
    EXPECT_EQ(memo.table_hits - table_hits, 2u);
    draw_into(SecondTargetAt);
    EXPECT_EQ(memo.table_hits - table_hits, 2u);
    EXPECT_GE(memo.hits, 1u);
    rasterizer->Finish();
    ReadTargetAt(ThirdTargetAt); // a new image
    const u64 lookups = memo.lookups;
    const u64 hits = memo.hits + memo.table_hits;
    draw_into(TargetAt);
    EXPECT_EQ(memo.lookups - lookups, 1u);
    EXPECT_EQ(memo.hits + memo.table_hits, hits);
    rasterizer->Finish();
    CheckAgainstModel(ReadTargetAt(TargetAt), Model, {0, 0, 0, 0});
}

// While a frame capture is armed or running every begin takes the full
// computation and is not counted; afterwards the memo starts again.
TEST_F(RasterizerRenderTest, DrawsDuringAFrameCaptureBypassTheMemo) {
    Run(TriangleStream());
    const u64 begins = rasterizer->BeginMemoHits() + rasterizer->BeginMemoMisses();
    Vulkan::FrameCapture::state = 1;
    rasterizer->Draw(false, 0, nullptr);
    rasterizer->Draw(false, 0, nullptr);
    Vulkan::FrameCapture::state = 0;
    EXPECT_EQ(rasterizer->BeginMemoHits() + rasterizer->BeginMemoMisses(), begins);
    const u64 misses = rasterizer->BeginMemoMisses();
    rasterizer->Draw(false, 0, nullptr);
    rasterizer->Draw(false, 0, nullptr);
    EXPECT_EQ(rasterizer->BeginMemoMisses() - misses, 1u);
    rasterizer->Finish();
}

} // namespace
