// Object and camera motion through the real command processor and the
// rasterizer on lavapipe, validation on (any message fails): a G-buffer pass
// (five colour targets and depth) draws a quad with an llvm-mc vertex shader
// whose 96-byte constants change from frame to frame, each frame opened by a
// draw into a registered display buffer. Between the last two frames the
// quad moves by (6, -3) pixels: the object-motion image holds the offset
// back to where it was, and the camera-motion pass writes it in place of
// the camera's motion.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/half_float.h"
#include "tests/video_core/renderer_vulkan/gpu_objects.h"
#include "tests/video_core/renderer_vulkan/placed_program.h"
#include "port/port_settings.h"
#include "tests/video_core/renderer_vulkan/rasterizer/rasterizer_guest_fixture.h"
#include "video_core/renderer_vulkan/device/vk_frame_capture.h"
#include "video_core/renderer_vulkan/scaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/scaling/vk_object_motion.h"

namespace {

using AmdGpu::Testing::Pm4;
using RasterizerTesting::At;

constexpr u32 Size = 64;
constexpr u64 Guest = 0x10'9C00'0000ull;
constexpr u64 VsAt = Guest + 0x1000;
constexpr u64 PsAt = Guest + 0x2000;
constexpr u64 FetchAt = Guest + 0x3000;
constexpr u64 DisplayVsAt = Guest + 0x4000;
constexpr u64 DisplayPsAt = Guest + 0x5000;
constexpr u64 HighParamsVsAt = Guest + 0x6000;
constexpr u64 TableAt = Guest + 0x8000;
constexpr u64 VerticesAt = Guest + 0x8100;
constexpr u64 CameraAt = Guest + 0x8400;
constexpr u64 ConstantsAt = Guest + 0x9000; // one 256-byte slot per frame
constexpr u64 TargetsAt = Guest + 0x10000;  // five of 16 KiB
constexpr u64 TargetBytes = Size * Size * 4;
constexpr u64 DepthAt = Guest + 0x24000;
constexpr u64 DisplayAt = Guest + 0x28000;
constexpr u64 HighParamsAt = Guest + 0x2C000;
constexpr u64 EopAt = Guest + 0x3F000;

// The quad's corner in clip units per frame; side 0.5 (16 pixels). The
// last frame moves it by (6, -3) pixels under a viewport scale of 32.
constexpr float Side = 0.5f;
constexpr std::array<std::array<float, 2>, 3> Corners{{
    {-0.5f, -0.25f},
    {-0.5f, -0.25f - 1.0f / 32},
    {-0.5f + 6.0f / 32, -0.25f - 1.0f / 32 - 3.0f / 32},
}};

std::array<u32, 4> Sharp(u64 address, u32 stride, u32 records) {
    return {u32(address), u32(address >> 32) | stride << 16, records,
            0xFACu | 7u << 12 | 14u << 15};
}

std::vector<u32> LoadProgram(const std::string& name) {
    std::ifstream in{fmt::format("{}/{}.bin", TARVEX_MOTION_GCN_DIR, name), std::ios::binary};
    std::vector<char> bytes{std::istreambuf_iterator<char>{in}, {}};
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

using TestSupport::HalfToFloat;

class MotionEndToEnd : public RasterizerTesting::RasterizerGuestTest {
protected:
    MotionEndToEnd() : RasterizerGuestTest(Guest, "motion end-to-end test") {}

    void SetUp() override {
        RasterizerGuestTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        const std::vector<u32> vs = LoadProgram("vs_motion_quad");
        const std::vector<u32> ps = LoadProgram("ps_five_targets");
        ASSERT_FALSE(vs.empty() || ps.empty());
        ProgramPlacement::WriteWithTrailer(At<void>(VsAt), vs, 0x30E);
        ProgramPlacement::WriteWithTrailer(At<void>(PsAt), ps, 0x30F);
        ProgramPlacement::WriteWithTrailer(At<void>(FetchAt), "fetch_xyzw", 0x2F5);
        ProgramPlacement::WriteWithTrailer(At<void>(DisplayVsAt), "vs_passthrough", 0x75);
        ProgramPlacement::WriteWithTrailer(At<void>(DisplayPsAt), "ps_interp_export", 0xF5);
        const std::array<float, 16> corners{0, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1};
        std::memcpy(At<void>(VerticesAt), corners.data(), sizeof(corners));
        const std::array<u32, 4> vertices = Sharp(VerticesAt, 16, 4);
        std::memcpy(At<u32>(TableAt) + 4, vertices.data(), sizeof(vertices));
        WriteCameraBlock();
        Vulkan::FrameCapture::AddDisplayBuffer(DisplayAt);
    }

    void TearDown() override {
        runtime_disabled_optimizations.store(0);
        RasterizerGuestTest::TearDown();
    }

    // An identity camera with the projection terms the motion pass reads,
    // as much of it as fits below `end`.
    static void WriteCameraBlock(u64 at = CameraAt, u64 end = ~0ull) {
        std::array<float, Vulkan::CameraMotion::BlockFloats> block{};
        block[0] = 3000.0f;
        block[1] = 1.0f / 3000.0f;
        block[4] = float(Size);
        block[5] = float(Size);
        for (u32 r = 0; r < 3; ++r) {
            block[8 + 5 * r] = 1.0f;
            block[180 + 5 * r] = 1.0f;
        }
        block[52] = 1.0f;
        block[57] = 1.0f;
        block[62] = 1.0001f;
        block[63] = -1.0f;
        std::memcpy(At<void>(at), block.data(), std::min<u64>(sizeof(block), end - at));
        const std::array<u32, 4> sharp = Sharp(at, 16, 54);
        std::memcpy(At<u32>(TableAt) + 8, sharp.data(), sizeof(sharp));
    }

    static void Context(Pm4& s, u32 reg, u32 value) { s.Op(0x69, {reg - 0xA000, value}); }
    static void Sh(Pm4& s, u32 reg, u32 value) { s.Op(0x76, {reg - 0x2C00, value}); }
    static u32 Bits(float value) { return std::bit_cast<u32>(value); }

    // vs_passthrough's triangle into the display buffer: the frame's first
    // draw, which closes the one before.
    static void DisplayDraw(Pm4& s) {
        ShaderProgramState(s, 0x2C08, DisplayPsAt);
        ShaderProgramState(s, 0x2C48, DisplayVsAt);
        ColorTargetState(s, DisplayAt, Size);
        for (u32 i = 1; i < 5; ++i) {
            Context(s, 0xA31C + 15 * i, 0); // CB_COLORi_INFO: unbound
        }
        Context(s, 0xA010, 0); // DB_Z_INFO: no depth
        Context(s, 0xA200, 0); // DB_DEPTH_CONTROL
        InterpolatedPassState(s, Size);
        s.Op(0x2D, {3, 2});
    }

    // The quad at this frame's corner into five colour targets and depth;
    // as a list, only its first three corners: one triangle.
    static void GBufferDraw(Pm4& s, u32 frame, bool list) {
        const u64 constants = ConstantsAt + frame * 0x100;
        const auto [x, y] = Corners[frame];
        // Rows of the matrix, then 32 bytes that only make up the size.
        const std::array<float, 24> matrix{Side, 0, 0, x, 0, Side, 0, y, 0, 0, 0, 0.5f,
                                           0,    0, 0, 1, 0, 0,    0, 0, 0, 0, 0, 0};
        std::memcpy(At<void>(constants), matrix.data(), sizeof(matrix));
        ShaderProgramState(s, 0x2C08, PsAt);
        ShaderProgramState(s, 0x2C48, VsAt);
        const std::array<u32, 4> sharp = Sharp(constants, 16, 6);
        const std::array<u32, 16> user{u32(FetchAt),
                                       u32(FetchAt >> 32),
                                       u32(TableAt),
                                       u32(TableAt >> 32),
                                       0,
                                       0,
                                       0,
                                       0,
                                       0,
                                       0,
                                       0,
                                       0,
                                       sharp[0],
                                       sharp[1],
                                       sharp[2],
                                       sharp[3]};
        for (u32 i = 0; i < user.size(); ++i) {
            Sh(s, 0x2C4C + i, user[i]); // SPI_SHADER_USER_DATA_VS_i
        }
        InterpolatedPassState(s, Size);
        for (u32 i = 0; i < 4; ++i) { // viewport: clip [-1, 1] over the target
            Context(s, 0xA10F + i, Bits(Size / 2.0f));
        }
        for (u32 i = 0; i < 5; ++i) {
            const u32 block = 15 * i;
            Context(s, 0xA318 + block, u32((TargetsAt + i * TargetBytes) >> 8));
            Context(s, 0xA319 + block, Size / 8 - 1);
            Context(s, 0xA31A + block, Size * Size / 64 - 1);
            Context(s, 0xA31B + block, 0);
            Context(s, 0xA31C + block, 10u << 2 | 1u << 7); // 8_8_8_8 unorm, linear
        }
        Context(s, 0xA08E, 0xFFFFF); // CB_TARGET_MASK
        Context(s, 0xA08F, 0xFFFFF); // CB_SHADER_MASK
        Context(s, 0xA1C5, 0x99999); // SPI_SHADER_COL_FORMAT: five 32_ABGR
        Context(s, 0xA1B6, 0);       // SPI_PS_IN_CONTROL: no inputs
        Context(s, 0xA010, 3);       // DB_Z_INFO: Z32 float
        Context(s, 0xA012, u32(DepthAt >> 8));
        Context(s, 0xA014, u32(DepthAt >> 8));
        Context(s, 0xA016, (Size / 8 - 1) | (Size / 8 - 1) << 11);
        Context(s, 0xA017, Size * Size / 64 - 1);
        Context(s, 0xA000, 0);                           // DB_RENDER_CONTROL
        Context(s, 0xA200, 1u << 1 | 1u << 2 | 7u << 4); // Z on, written, always
        s.Op(0x79, {0xC242 - 0xC000, list ? 4u : 6u});   // VGT_PRIMITIVE_TYPE
        s.Op(0x2D, {list ? 3u : 4u, 2});                 // DRAW_INDEX_AUTO
    }

    void RunFrame(u32 frame, bool list = false) {
        Pm4 s;
        DisplayDraw(s);
        GBufferDraw(s, frame, list);
        s.Eop(EopAt, 1, 2, 0x600D);
        Run(s);
    }

    // The whole image as four floats a texel, read after a barrier the
    // image's owner records (it leaves the image in GENERAL).
    std::vector<float> ReadObjectMotion() {
        Vulkan::ObjectMotion& objects = rasterizer->GetObjectMotion();
        SchedulerTesting::MappedBuffer out{Shared(), Size * Size * 16};
        scheduler->EndRendering();
        bool valid = false;
        scheduler->Record([&](vk::CommandBuffer cmd) {
            objects.PrepareRead(cmd, Size, Size, valid);
            TestSupport::Transition(cmd, objects.image.Handle(), vk::ImageLayout::eGeneral,
                                    vk::ImageLayout::eTransferSrcOptimal);
            const vk::BufferImageCopy region{
                0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {}, {Size, Size, 1}};
            cmd.copyImageToBuffer(objects.image.Handle(), vk::ImageLayout::eTransferSrcOptimal,
                                  *out.buffer, region);
            TestSupport::Transition(cmd, objects.image.Handle(),
                                    vk::ImageLayout::eTransferSrcOptimal,
                                    vk::ImageLayout::eGeneral);
            SchedulerTesting::HostBarrier(cmd);
        });
        scheduler->Finish();
        EXPECT_TRUE(valid);
        std::vector<float> texels(Size * Size * 4);
        std::memcpy(texels.data(), out.mapped, texels.size() * 4);
        return texels;
    }

    // The camera-motion pass over the G-buffer's depth into an RG16F
    // target, read back as two floats a pixel.
    std::vector<float> RecordMotion() {
        Vulkan::CameraMotion& camera = rasterizer->GetCameraMotion();
        VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
        EXPECT_NE(camera.gbuffer_depth, Common::NullSlotId);
        VideoCore::Image& depth = cache.GetImage(camera.gbuffer_depth);
        scheduler->EndRendering();
        runtime->Transit(&depth, vk::ImageLayout::eGeneral,
                         vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderSampledRead);
        runtime->FlushBarriers();
        const vk::Device device = Shared().GetDevice();
        const vk::UniqueImageView depth_view =
            device.createImageViewUnique({{},
                                          depth.Handle(),
                                          vk::ImageViewType::e2D,
                                          depth.info.pixel_format,
                                          {},
                                          {vk::ImageAspectFlagBits::eDepth, 0, 1, 0, 1}});
        const vk::ImageCreateInfo info{{},
                                       vk::ImageType::e2D,
                                       vk::Format::eR16G16Sfloat,
                                       {Size, Size, 1},
                                       1,
                                       1,
                                       vk::SampleCountFlagBits::e1,
                                       vk::ImageTiling::eOptimal,
                                       vk::ImageUsageFlagBits::eStorage |
                                           vk::ImageUsageFlagBits::eTransferSrc};
        Vulkan::MemoryAllocator& allocator = Shared().GetAllocator();
        vk::Image motion;
        Vulkan::Allocation* allocation = nullptr;
        EXPECT_EQ(allocator.CreateImage(info, {}, motion, allocation), vk::Result::eSuccess);
        const vk::UniqueImageView motion_view =
            device.createImageViewUnique({{},
                                          motion,
                                          vk::ImageViewType::e2D,
                                          vk::Format::eR16G16Sfloat,
                                          {},
                                          {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}});
        SchedulerTesting::MappedBuffer out{Shared(), Size * Size * 4};
        scheduler->Record([&](vk::CommandBuffer cmd) {
            TestSupport::Transition(cmd, motion, vk::ImageLayout::eUndefined,
                                    vk::ImageLayout::eGeneral);
            camera.RecordMotion(cmd, *depth_view, *motion_view, Size, Size);
            TestSupport::Transition(cmd, motion, vk::ImageLayout::eGeneral,
                                    vk::ImageLayout::eTransferSrcOptimal);
            const vk::BufferImageCopy region{
                0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {}, {Size, Size, 1}};
            cmd.copyImageToBuffer(motion, vk::ImageLayout::eTransferSrcOptimal, *out.buffer,
                                  region);
            SchedulerTesting::HostBarrier(cmd);
        });
        scheduler->Finish();
        allocator.DestroyImage(motion, allocation);
        std::vector<float> pixels(Size * Size * 2);
        const auto* halves = static_cast<const u16*>(out.mapped);
        for (u32 i = 0; i < pixels.size(); ++i) {
            pixels[i] = HalfToFloat(halves[i]);
        }
        return pixels;
    }
};

// The quad of the last frame covers pixels [22, 38) x [20, 36); its
// interior, one pixel in from every edge, is checked.
bool InQuad(u32 x, u32 y) {
    return x >= 23 && x < 37 && y >= 21 && y < 35;
}
bool OffQuad(u32 x, u32 y) {
    return x < 20 || x >= 40 || y < 17 || y >= 39;
}

TEST_F(MotionEndToEnd, AMovedQuadLeavesItsOffsetInTheObjectMotionImage) {
    Vulkan::ObjectMotion& objects = rasterizer->GetObjectMotion();
    ASSERT_TRUE(objects.enabled);
    for (u32 frame = 0; frame < 3; ++frame) {
        RunFrame(frame);
    }
    // The first frame's draw had nothing to compare with (still); the
    // second stored its positions; the third found them.
    EXPECT_EQ(objects.history.still, 1u);
    EXPECT_EQ(objects.history.unmatched, 1u);
    EXPECT_EQ(objects.history.with_history, 1u);
    const Vulkan::CameraMotion& camera = rasterizer->GetCameraMotion();
    EXPECT_TRUE(camera.valid && camera.prev_valid) << "the camera block reached OnConstants";
    EXPECT_EQ(camera.render_size, (std::array<u32, 2>{Size, Size}));
    ASSERT_EQ(objects.width, Size);
    const std::vector<float> texels = ReadObjectMotion();
    u32 inside = 0;
    for (u32 y = 0; y < Size; ++y) {
        for (u32 x = 0; x < Size; ++x) {
            const float* o = &texels[(y * Size + x) * 4];
            if (InQuad(x, y)) {
                EXPECT_NEAR(o[0], -6.0f, 1e-3f) << x << "," << y;
                EXPECT_NEAR(o[1], 3.0f, 1e-3f) << x << "," << y;
                EXPECT_GT(o[2], 0.99f) << x << "," << y;
                ++inside;
            } else if (OffQuad(x, y)) {
                EXPECT_EQ(o[2], 0.0f) << x << "," << y;
            }
        }
    }
    EXPECT_EQ(inside, 14u * 14u);
    // The motion pass takes the object's motion over the quad.
    const std::vector<float> motion = RecordMotion();
    for (u32 y = 0; y < Size; ++y) {
        for (u32 x = 0; x < Size; ++x) {
            if (InQuad(x, y)) {
                EXPECT_NEAR(motion[(y * Size + x) * 2], -6.0f, 1e-2f) << x << "," << y;
                EXPECT_NEAR(motion[(y * Size + x) * 2 + 1], 3.0f, 1e-2f) << x << "," << y;
            }
        }
    }
}

// The same motion from a triangle list: the fragment stage reads the
// perspective barycentrics itself and lavapipe has no way to give them, so
// the draw runs through the per-vertex fallback geometry stage, which reads
// fewer locations than 30 and 31. The motion pair takes locations that fit,
// the pipeline stays valid and the triangle's offset is the quad's.
TEST_F(MotionEndToEnd, ATriangleListThroughTheFallbackStageKeepsItsMotion) {
    Vulkan::ObjectMotion& objects = rasterizer->GetObjectMotion();
    ASSERT_TRUE(objects.enabled);
    for (u32 frame = 0; frame < 3; ++frame) {
        RunFrame(frame, true);
    }
    EXPECT_EQ(objects.history.with_history, 1u);
    ASSERT_EQ(objects.width, Size);
    const std::vector<float> texels = ReadObjectMotion();
    // The corners (22, 20), (38, 20), (22, 36): pixels one in from its edges.
    const auto in_triangle = [](u32 x, u32 y) { return InQuad(x, y) && x + y < 22 + 20 + 14; };
    u32 inside = 0;
    for (u32 y = 0; y < Size; ++y) {
        for (u32 x = 0; x < Size; ++x) {
            const float* o = &texels[(y * Size + x) * 4];
            if (in_triangle(x, y)) {
                EXPECT_NEAR(o[0], -6.0f, 1e-3f) << x << "," << y;
                EXPECT_NEAR(o[1], 3.0f, 1e-3f) << x << "," << y;
                EXPECT_GT(o[2], 0.99f) << x << "," << y;
                ++inside;
            } else if (OffQuad(x, y) || x + y >= 22 + 20 + 18) {
                EXPECT_EQ(o[2], 0.0f) << x << "," << y;
            }
        }
    }
    EXPECT_EQ(inside, 78u);
}

// The display draw's inputs read from parameters 16 and 18: the fragment
// stage reads the perspective barycentrics itself, so on lavapipe the draw
// runs through the per-vertex fallback stage, whose geometry stage reads
// 16 locations. The parameters reach it below that and the picture is the
// one the same draw makes from parameters 0 and 2.
TEST_F(MotionEndToEnd, ParametersPastTheGeometryStageInputsKeepThePicture) {
    const std::vector<u32> vs = LoadProgram("vs_high_params");
    ASSERT_FALSE(vs.empty());
    ProgramPlacement::WriteWithTrailer(At<void>(HighParamsVsAt), vs, 0x310);
    const auto draw = [&](u64 vs_at, u64 target, u32 first, u32 second) {
        Pm4 s;
        DisplayDraw(s);
        ShaderProgramState(s, 0x2C48, vs_at);
        ColorTargetState(s, target, Size);
        Context(s, 0xA191, first);  // SPI_PS_INPUT_CNTL_0
        Context(s, 0xA192, second); // SPI_PS_INPUT_CNTL_1
        s.Op(0x2D, {3, 2});
        s.Eop(EopAt, 1, 2, 0x600D);
        Run(s);
        return ReadColorTarget(Size, Size);
    };
    const std::vector<u8> low = draw(DisplayVsAt, DisplayAt, 0, 2);
    const std::vector<u8> high = draw(HighParamsVsAt, HighParamsAt, 16, 18);
    ASSERT_EQ(high.size(), low.size());
    u32 different = 0;
    for (std::size_t i = 0; i < low.size(); ++i) {
        different += high[i] != low[i];
    }
    EXPECT_EQ(different, 0u);
    // The triangle covers the target with a gradient: its corners differ.
    EXPECT_NE(low[0], low[(Size - 1) * 4]);
    EXPECT_EQ(low[3], 255u);
}

// A camera block whose second half lies past the guest mapping is not
// taken: only a wholly mapped block is read.
TEST_F(MotionEndToEnd, ACameraBlockPastTheMappingIsNotTaken) {
    // Without the draw pipe the block is bound from guest memory, not from
    // a ring copy clamped to the mapping.
    constexpr u64 NoPipe = u64{1} << 37;
    runtime_disabled_optimizations.store(NoPipe);
    const u64 end = Guest + GuestSize;
    WriteCameraBlock(end - Vulkan::CameraMotion::BlockBytes / 2, end);
    RunFrame(0);
    const Vulkan::CameraMotion& camera = rasterizer->GetCameraMotion();
    EXPECT_FALSE(camera.constants_seen);
    EXPECT_EQ(camera.render_size, (std::array<u32, 2>{}));
    // A whole block, a frame later, is taken.
    WriteCameraBlock();
    RunFrame(1);
    EXPECT_TRUE(camera.constants_seen);
}

// At preset 3 the scene renders at half the output width: the five-target
// G-buffer draw samples with the upscaler's LOD bias of -1, and says so.
TEST_F(MotionEndToEnd, AGBufferDrawAtPresetThreeSamplesWithBiasMinusOne) {
    PortSettings::Values& settings = *PortSettings::Get();
    settings.upscaler = 1;
    settings.preset = 3;
    testing::internal::CaptureStdout();
    RunFrame(0);
    const std::string out = testing::internal::GetCapturedStdout();
    settings.preset = 0;
    EXPECT_EQ(settings.render_width.load(), 960);
    EXPECT_NE(out.find("Upscaler: scene texture LOD bias -1.00"), std::string::npos) << out;
    RunFrame(1);
}

// The line follows the upscaler's bias: from native to preset 3 it is
// printed once with -1, though every frame's display draw samples with 0.
TEST_F(MotionEndToEnd, TheLodBiasLineFollowsTheUpscalersBiasNotEachDraw) {
    PortSettings::Values& settings = *PortSettings::Get();
    settings.upscaler = 1;
    settings.preset = 0;
    RunFrame(0);
    settings.preset = 3;
    testing::internal::CaptureStdout();
    for (u32 frame = 1; frame < 4; ++frame) {
        RunFrame(frame);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    settings.preset = 0;
    RunFrame(4);
    constexpr std::string_view Line = "Upscaler: scene texture LOD bias ";
    std::vector<std::string> values;
    for (std::size_t at = out.find(Line); at != std::string::npos; at = out.find(Line, at + 1)) {
        values.push_back(out.substr(at + Line.size(), out.find('\n', at) - at - Line.size()));
    }
    EXPECT_EQ(values, std::vector<std::string>{"-1.00"}) << out;
}

} // namespace
