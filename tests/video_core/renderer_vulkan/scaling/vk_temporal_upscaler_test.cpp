// The temporal upscaler: its size, jitter, preset-file and mode-word rules
// (pure), the frame-start table over fake scene targets and settings, the
// environment cases (one process each, chosen by UPSCALER_ENV_CASE), and on
// lavapipe with the validation layer the native-output pass: TAA, merge,
// sharpening against FSR 1's RCAS oracle, TAA quality against a
// supersampled reference, FSR 3.1 through the portable layer driven by a
// fake rasterizer, and the dispatches-in-flight limit; the trigger-file
// dumps against the images read back (their own process, with the dump
// switches set).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "port/port_settings.h"
#include "tests/support/disabled_optimizations.h"
#include "tests/video_core/renderer_vulkan/recording_profiler.h"
#include "tests/video_core/renderer_vulkan/presenter/host_passes/fsr_reference.h"
#include "tests/video_core/texture_cache/image_objects_fixture.h"
#include "video_core/renderer_vulkan/device/vk_frame_capture.h"
#include "video_core/renderer_vulkan/device/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/scaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/scaling/vk_temporal_upscaler.h"
#include "video_core/renderer_vulkan/upscalers/vk_fsr3_portable.h"
#include "video_core/renderer_vulkan/upscalers/vk_frame_generation.h"

namespace {
namespace TemporalUpscalerTest {

using Vulkan::TemporalUpscaler;
using Vulkan::SceneResolution::Size;
using namespace VideoCore::Testing;
namespace Upscale = Vulkan::Upscale;

// ---- Pure rules ----

TEST(UpscalerRules, RenderSizes) {
    struct Case {
        Size output;
        int preset;
        Size render;
    };
    const Case cases[] = {
        {{1920, 1080}, 0, {1920, 1080}}, {{1920, 1080}, 1, {1280, 720}},
        {{1920, 1080}, 2, {1130, 636}},  {{1920, 1080}, 3, {960, 540}},
        {{1280, 720}, 4, {426, 240}},    {{3840, 2160}, 4, {1280, 720}},
        {{2560, 1440}, 0, {2560, 1440}}, {{1920, 1080}, 9, {640, 360}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Upscale::RenderSize(c.output, c.preset), c.render)
            << c.output.width << "x" << c.output.height << " preset " << c.preset;
    }
}

TEST(UpscalerRules, JitterLengthAndSequence) {
    struct Case {
        u32 output, render, length;
    };
    const Case cases[] = {{1920, 1920, 8},  {1920, 1280, 18}, {1920, 960, 32}, {1920, 640, 72},
                          {1920, 320, 256}, {0, 960, 8},      {1920, 0, 8}};
    for (const Case& c : cases) {
        EXPECT_EQ(Upscale::JitterLength(c.output, c.render), c.length)
            << c.output << "/" << c.render;
    }
    EXPECT_FLOAT_EQ(Upscale::Halton(1)[0], 0.0f);
    EXPECT_NEAR(Upscale::Halton(1)[1], -1.0f / 6.0f, 1e-6);
    EXPECT_FLOAT_EQ(Upscale::Halton(2)[0], -0.25f);
    EXPECT_NEAR(Upscale::Halton(2)[1], 1.0f / 6.0f, 1e-6);
    EXPECT_FLOAT_EQ(Upscale::Halton(3)[0], 0.25f);
    EXPECT_NEAR(Upscale::Halton(3)[1], -7.0f / 18.0f, 1e-6);
}

class PresetFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings.preset = 1;
        settings.output_res = 1;
        settings.upscaler = 1;
        path = std::filesystem::temp_directory_path() /
               ("upscaler_preset_" + std::to_string(::getpid()));
    }
    void TearDown() override { std::filesystem::remove(path); }
    void Apply(const char* text) {
        std::ofstream(path) << text;
        const auto file = Upscale::ReadPresetFile(path.c_str());
        ASSERT_TRUE(file.has_value());
        Upscale::ApplyPresetFile(*file, settings);
    }
    PortSettings::Values settings;
    std::filesystem::path path;
};

TEST_F(PresetFileTest, ValuesInRangeApplyOneByOne) {
    struct Case {
        const char* text;
        int preset, output, mode;
    };
    const Case cases[] = {
        {"3 9 4", 3, 1, 4},   // output index 9 ignored, TAA chosen
        {"-1", 1, 1, 1},      // as unsigned beyond 4
        {"2 5", 2, 5, 1},     // two values: no mode
        {"4 7 5", 4, 7, 5},   // the largest of each
        {"5 8 6", 1, 1, 1},   // each one past
        {"text", 1, 1, 1},    // nothing read
        {"", 1, 1, 1},        // empty file
        {"0\n3\t2", 0, 3, 2}, // any whitespace
    };
    for (const Case& c : cases) {
        SetUp();
        Apply(c.text);
        EXPECT_EQ(settings.preset.load(), c.preset) << c.text;
        EXPECT_EQ(settings.output_res.load(), c.output) << c.text;
        EXPECT_EQ(settings.upscaler.load(), c.mode) << c.text;
    }
}

TEST_F(PresetFileTest, AMissingFileChangesNothing) {
    std::filesystem::remove(path);
    EXPECT_FALSE(Upscale::ReadPresetFile(path.c_str()).has_value());
}

TEST(UpscalerRules, EnvironmentSizes) {
    struct Case {
        const char* text;
        std::optional<Size> size;
        bool line;
        bool named; // not a size: named with what is used instead
    };
    const Case cases[] = {
        {"1280x720", Size{1280, 720}, false, false},
        {"16384x16384", Size{16384, 16384}, false, false},
        {"16385x720", std::nullopt, true, false},
        {"1280x99999", std::nullopt, true, false},
        {"0x720", std::nullopt, false, true},
        {"1280", std::nullopt, false, true},
        {"wide", std::nullopt, false, true},
        // Only "WxH": no trailing text, no sign, no number past 32 bits.
        {"1920x1080x", std::nullopt, false, true},
        {"-1920x1080", std::nullopt, false, true},
        {"1920x+1080", std::nullopt, false, true},
        {" 1920x1080", std::nullopt, false, true},
        {"4294967297x1080", std::nullopt, false, true},
        {nullptr, std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(Upscale::ParseSize("TARVEX_OUTPUT_RES", c.text, 16384, "output_res"), c.size)
            << (c.text ? c.text : "unset");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("Upscaler: TARVEX_OUTPUT_RES") != std::string::npos, c.line) << out;
        // A value with a blank is named in quotes.
        const std::string given = c.text == nullptr          ? ""
                                  : std::strchr(c.text, ' ') ? "'" + std::string{c.text} + "'"
                                                             : c.text;
        const std::string named =
            "Settings: TARVEX_OUTPUT_RES=" + given + " is not a size WxH; using output_res\n";
        EXPECT_EQ(out == named, c.named) << out;
    }
}

TEST(UpscalerRules, TaaModeWord) {
    struct Case {
        const char* text;
        u32 diag;
    };
    // 0 is off; a number beyond 0..3 names no view and is off, as text is.
    const Case cases[] = {{"7", 0}, {"0", 0}, {"text", 0}, {nullptr, 0}, {"2", 2}, {"-5", 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(Upscale::TaaDiagnostics(c.text), c.diag) << (c.text ? c.text : "unset");
    }
    testing::internal::CaptureStdout();
    Upscale::TaaDiagnostics("1x");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Settings: TARVEX_TAA_DIAGNOSTICS=1x is not a number; using the default 0 (off)\n");
    // A number out of range takes the default, never the last view.
    testing::internal::CaptureStdout();
    Upscale::TaaDiagnostics("7");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Settings: TARVEX_TAA_DIAGNOSTICS=7 is out of range 0..3; using 0 (off)\n");
    for (u32 bit = 0; bit < 5; ++bit) {
        const u64 disabled = u64{1} << (51 + bit);
        EXPECT_EQ(Upscale::TaaModeWord(0, disabled), 1u << (8 + bit)) << bit;
    }
    EXPECT_EQ(Upscale::TaaModeWord(3, u64{1} << 52 | u64{1} << 50 | u64{1} << 56), 3u | 1u << 9);
}

TEST(UpscalerRules, StrengthsMergeModesAndFrameTimes) {
    EXPECT_EQ(Upscale::TaaSharpenStrength(1.5f), 1.5f);
    EXPECT_EQ(Upscale::TaaSharpenStrength(2.5f), 2.0f);
    EXPECT_EQ(Upscale::TaaSharpenStrength(-1.0f), 0.0f);
    EXPECT_EQ(Upscale::ExtraSharpenStrength(1.5f), 0.5f);
    EXPECT_EQ(Upscale::ExtraSharpenStrength(2.5f), 1.0f);
    EXPECT_LE(Upscale::ExtraSharpenStrength(1.0f), 0.0f);
    EXPECT_EQ(Upscale::ExtraSharpenStrength(-0.5f), -1.0f);
    EXPECT_EQ(Upscale::MergeMode(false, 1, 0), 0u);
    EXPECT_EQ(Upscale::MergeMode(true, 1, 0), 1u);
    EXPECT_EQ(Upscale::MergeMode(true, 0, Upscale::ShowReactiveBit), 1u);
    EXPECT_EQ(Upscale::MergeMode(false, 2, 0), 2u);
    EXPECT_EQ(Upscale::MergeMode(true, 2, 0), 2u);
    using std::chrono::milliseconds;
    EXPECT_FLOAT_EQ(Upscale::FrameMs(milliseconds{0}), 16.6f);
    EXPECT_FLOAT_EQ(Upscale::FrameMs(milliseconds{201}), 16.6f);
    EXPECT_FLOAT_EQ(Upscale::FrameMs(milliseconds{200}), 200.0f);
    EXPECT_FLOAT_EQ(Upscale::FrameMs(milliseconds{33}), 33.0f);
    EXPECT_EQ(Upscale::ProfilerLabel("upscaler Run (TAA)"),
              Upscale::ProfilerLabel("upscaler Run (TAA)"));
    EXPECT_NE(Upscale::ProfilerLabel("upscaler Run (TAA)"),
              Upscale::ProfilerLabel("upscaler Run (FSR)"));
}

// ---- Half floats for the RGBA16F images ----

u16 ToHalf(float value) {
    const u32 bits = std::bit_cast<u32>(value);
    const u32 sign = (bits >> 16) & 0x8000;
    const int exponent = int((bits >> 23) & 0xFF) - 127 + 15;
    const u32 mantissa = bits & 0x7FFFFF;
    if (exponent <= 0) {
        return u16(sign);
    }
    if (exponent >= 31) {
        return u16(sign | 0x7C00);
    }
    // Rounded to nearest.
    const u32 half = sign | u32(exponent) << 10 | mantissa >> 13;
    return u16(half + ((mantissa >> 12) & 1));
}

float FromHalf(u16 half) {
    const u32 sign = u32(half & 0x8000) << 16;
    const u32 exponent = (half >> 10) & 0x1F;
    const u32 mantissa = half & 0x3FF;
    if (exponent == 0) {
        const float value = std::ldexp(float(mantissa), -24);
        return sign ? -value : value;
    }
    if (exponent == 31) {
        return std::bit_cast<float>(sign | 0x7F800000 | mantissa << 13);
    }
    return std::bit_cast<float>(sign | (exponent + 112) << 23 | mantissa << 13);
}

struct Rgba {
    float r = 0, g = 0, b = 0, a = 0;
};

std::vector<u16> HalfTexels(const std::vector<Rgba>& texels) {
    std::vector<u16> out;
    for (const Rgba& t : texels) {
        for (const float v : {t.r, t.g, t.b, t.a}) {
            out.push_back(ToHalf(v));
        }
    }
    return out;
}

std::vector<Rgba> FromHalves(const std::vector<u8>& bytes) {
    std::vector<Rgba> out(bytes.size() / 8);
    for (std::size_t i = 0; i < out.size(); ++i) {
        u16 h[4];
        std::memcpy(h, bytes.data() + i * 8, 8);
        out[i] = {FromHalf(h[0]), FromHalf(h[1]), FromHalf(h[2]), FromHalf(h[3])};
    }
    return out;
}

double Psnr(const std::vector<float>& a, const std::vector<float>& b) {
    double error = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        error += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    }
    error /= double(a.size());
    return error == 0.0 ? 99.0 : 10.0 * std::log10(1.0 / error);
}

// ---- The upscaler on lavapipe ----

class UpscalerTest : public ImageObjectsTest {
protected:
    static constexpr float Depth = 0.5f;

    void SetUp() override {
        ImageObjectsTest::SetUp();
        camera = std::make_unique<Vulkan::CameraMotion>(Shared(), *scheduler);
        PortSettings::Values& s = *PortSettings::Get();
        s.upscaler = 1;
        s.preset = 0;
        s.output_res = 1;
        s.jitter = false;
        s.sharpen = false;
        s.sharpness = 0.3f;
        s.reactive = false;
        s.debug_view = 0;
        Rebuild();
    }
    void TearDown() override {
        upscaler.reset();
        camera.reset();
        targets.reset();
        ImageObjectsTest::TearDown();
    }
    void Rebuild() {
        upscaler.reset();
        targets.reset();
        scheduler->Finish();
        slots.clear();
        targets = std::make_unique<Vulkan::SceneTargets>(
            Shared(), *scheduler, *runtime, [this](Common::SlotId slot, u64 identity) {
                VideoCore::Image* image = Find(slot);
                return image != nullptr && identity != 0 && image->uid != identity ? nullptr
                                                                                   : image;
            });
        upscaler = std::make_unique<TemporalUpscaler>(
            Shared(), *scheduler, [this](Common::SlotId slot) { return Find(slot); }, *runtime,
            *camera, *targets);
    }

    VideoCore::Image* Find(Common::SlotId slot) {
        return slot < slots.size() ? slots[slot] : nullptr;
    }
    Common::SlotId Slot(vk::Format format, u32 width, u32 height) {
        const u32 properties =
            format == vk::Format::eD32Sfloat ? VideoCore::ImageInfo::IsDepthProperty : 0;
        VideoCore::ImageInfo info = MakeInfo(format, width, height, 1, 1, 1, properties);
        info.guest_address = 0x100000 * (slots.size() + 1);
        slots.push_back(&Make(info));
        return Common::SlotId(slots.size() - 1);
    }

    // A camera that has not moved: zero motion, each depth its own surface.
    void StillCamera() {
        const Vulkan::CameraMotion::Rows identity{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
        camera->view = camera->inverse_view = camera->prev_view = identity;
        camera->proj = camera->prev_proj = {1.0f, 1.0f, 1.0f, -0.1f};
        camera->valid = camera->prev_valid = true;
    }

    // The scene colour and depth of a w x h frame.
    void SceneImages(u32 width, u32 height) {
        color = Slot(vk::Format::eR16G16B16A16Sfloat, width, height);
        depth = Slot(vk::Format::eD32Sfloat, width, height);
        const std::vector<float> depths(std::size_t(width) * height, Depth);
        Upload(*slots[depth], depths.data(), depths.size() * 4);
    }
    void UploadColor(const std::vector<Rgba>& texels) {
        const std::vector<u16> halves = HalfTexels(texels);
        Upload(*slots[color], halves.data(), halves.size() * 2);
    }
    std::vector<Rgba> DownloadColor() {
        const VideoCore::Image& image = *slots[color];
        return FromHalves(
            Download(*slots[color], std::size_t(image.info.width) * image.info.height * 8));
    }
    // One frame as the rasterizer drives it: frame start, the scene's
    // targets, then the post-processing dispatch.
    void Frame(bool camera_data = true) {
        upscaler->OnFrameStart();
        camera->OnDisplayPass(0);
        StillCamera();
        camera->valid = camera->prev_valid = camera_data;
        camera->gbuffer_depth = depth;
        upscaler->OnSceneColor(color);
        upscaler->OnDispatch(upscaler->upscale_before_cs);
    }
    // An image of the upscaler's, in the general layout, read back.
    std::vector<u8> ReadOwn(vk::Image image, u32 width, u32 height, u32 texel_bytes) {
        HostBuffer& target =
            buffers.emplace_back(Shared(), std::size_t(width) * height * texel_bytes);
        scheduler->Record([image, buffer = *target.buffer, width, height](vk::CommandBuffer cmd) {
            Upscale::ImageBarrier(cmd, image, Stage::eAllCommands,
                                  Access::eMemoryRead | Access::eMemoryWrite, Stage::eCopy,
                                  Access::eTransferRead, vk::ImageLayout::eGeneral,
                                  vk::ImageLayout::eTransferSrcOptimal);
            const vk::BufferImageCopy region{
                0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {}, {width, height, 1}};
            cmd.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, buffer, region);
            Upscale::ImageBarrier(cmd, image, Stage::eCopy, Access::eTransferRead,
                                  Stage::eAllCommands, Access::eMemoryRead | Access::eMemoryWrite,
                                  vk::ImageLayout::eTransferSrcOptimal, vk::ImageLayout::eGeneral);
        });
        scheduler->Finish();
        return {target.mapped, target.mapped + target.size};
    }

    std::vector<VideoCore::Image*> slots;
    std::unique_ptr<Vulkan::SceneTargets> targets;
    std::unique_ptr<Vulkan::CameraMotion> camera;
    std::unique_ptr<TemporalUpscaler> upscaler;
    Common::SlotId color = Common::NullSlotId;
    Common::SlotId depth = Common::NullSlotId;
};

TEST_F(UpscalerTest, FrameStartTable) {
    PortSettings::Values& s = *PortSettings::Get();
    s.preset = 3;
    s.jitter = true;
    testing::internal::CaptureStdout();
    const bool first = upscaler->OnFrameStart();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Output resolution: 1920x1080 (live)"), std::string::npos) << out;
    EXPECT_TRUE(first);
    EXPECT_EQ(targets->size, (Size{960, 540}));
    EXPECT_EQ(upscaler->scene_size, (Size{960, 540}));
    EXPECT_EQ(s.render_width.load(), 960);
    EXPECT_EQ(s.render_height.load(), 540);
    EXPECT_TRUE(upscaler->reset_history);
    EXPECT_TRUE(upscaler->RasterScaling());
    EXPECT_FLOAT_EQ(upscaler->jitter[0], 0.0f);
    EXPECT_NEAR(upscaler->jitter[1], -0.1667f, 1e-4);
    EXPECT_FLOAT_EQ(upscaler->SceneMipBias(), -1.0f);
    // An unchanged frame after one that upscaled keeps the history (a run
    // clears the reset).
    upscaler->upscaled = true;
    upscaler->reset_history = false;
    EXPECT_FALSE(upscaler->OnFrameStart());
    EXPECT_FALSE(upscaler->reset_history);
    EXPECT_EQ(upscaler->jitter_index, 2u);
    EXPECT_FLOAT_EQ(upscaler->jitter[0], -0.25f);
    // One that did not upscale resets it, but the sequence goes on.
    EXPECT_FALSE(upscaler->OnFrameStart());
    EXPECT_TRUE(upscaler->reset_history);
    EXPECT_EQ(upscaler->jitter_index, 3u);
    // The sequence of 32 wraps.
    for (u32 i = 3; i < 32; ++i) {
        upscaler->OnFrameStart();
    }
    EXPECT_EQ(upscaler->jitter_index, 32u);
    upscaler->OnFrameStart();
    EXPECT_EQ(upscaler->jitter_index, 1u);
    // The scene draws run at native size once the upscale point has passed.
    upscaler->pass_done = true;
    EXPECT_FALSE(upscaler->RasterScaling());
    // A preset change resets history and sequence, and clears a failure.
    upscaler->failed = true;
    upscaler->upscaled = true;
    s.preset = 1;
    EXPECT_TRUE(upscaler->OnFrameStart());
    EXPECT_FALSE(upscaler->failed);
    EXPECT_EQ(upscaler->jitter_index, 1u);
    EXPECT_EQ(targets->size, (Size{1280, 720}));
    // The jitter switch: off keeps (0, 0) and does not advance.
    s.jitter = false;
    upscaler->upscaled = true;
    EXPECT_TRUE(upscaler->OnFrameStart());
    EXPECT_EQ(upscaler->jitter, (std::array{0.0f, 0.0f}));
    EXPECT_EQ(upscaler->jitter_index, 0u);
    // A mode change resets; TAA works at native size, without LOD bias.
    s.upscaler = 4;
    EXPECT_TRUE(upscaler->OnFrameStart());
    EXPECT_EQ(targets->size, (Size{1920, 1080}));
    EXPECT_FLOAT_EQ(upscaler->SceneMipBias(), 0.0f);
    // Mode 0: no upscaling, scene at native size.
    s.upscaler = 0;
    EXPECT_TRUE(upscaler->OnFrameStart());
    EXPECT_FALSE(upscaler->Active());
    EXPECT_EQ(targets->size, (Size{1920, 1080}));
    // The output index: another output scales, and is printed.
    s.upscaler = 1;
    s.preset = 2;
    s.output_res = 0;
    testing::internal::CaptureStdout();
    upscaler->OnFrameStart();
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Output resolution: 1280x720 (live)"), std::string::npos) << out;
    EXPECT_TRUE(upscaler->Scaled());
    EXPECT_EQ(upscaler->output_size, (Size{1280, 720}));
    EXPECT_EQ(s.render_width.load(), int(upscaler->scene_size.width));
    upscaler->upscaled = true;
    EXPECT_FALSE(upscaler->OnFrameStart());
    // A mode change at the same preset resets the history by itself: FSR
    // 3.1 to FSR 4 to DLSS, none of which forces a preset.
    for (const int mode : {2, 5}) {
        upscaler->upscaled = true;
        upscaler->reset_history = false;
        s.upscaler = mode;
        EXPECT_TRUE(upscaler->OnFrameStart()) << mode;
        EXPECT_TRUE(upscaler->reset_history) << mode;
        EXPECT_EQ(upscaler->scene_size, (Size{752, 424})) << mode;
    }
    s.upscaler = 1;
    upscaler->OnFrameStart();
    // The disabled-optimisations bit 24 switches the upscaler off.
    {
        TestSupport::DisabledOptimizations off{Upscale::OffBit};
        EXPECT_FALSE(upscaler->Active());
        EXPECT_TRUE(upscaler->OnFrameStart());
    }
}

// TAA's first frame: the result is the current colour, the history holds
// (current, depth), and the merge writes the RGB and keeps the scene's
// alpha.
// Frame generation's status knows from the settings whether the output is
// the game's size before the first frame starts (flips may come first), so
// that its first line gives the true reason.
TEST_F(UpscalerTest, FrameGenerationKnowsTheOutputSizeBeforeTheFirstFrame) {
    PortSettings::Values& s = *PortSettings::Get();
    struct Case {
        int output_res;
        bool at_game_size;
    };
    for (const Case& c : {Case{1, true}, Case{2, false}, Case{0, false}}) {
        s.output_res = c.output_res;
        testing::internal::CaptureStdout();
        Rebuild();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(upscaler->GetFrameGeneration().OutputAtGameSize(), c.at_game_size)
            << "output_res " << c.output_res;
    }
}

TEST_F(UpscalerTest, TaaResetAndMergeKeepTheSceneAlpha) {
    PortSettings::Get()->upscaler = 4;
    SceneImages(64, 64);
    std::vector<Rgba> texels(64 * 64);
    for (u32 i = 0; i < texels.size(); ++i) {
        texels[i] = {float(i % 64) / 64.0f, float(i / 64) / 64.0f, 0.5f, 0.25f};
    }
    UploadColor(texels);
    testing::internal::CaptureStdout();
    Frame();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("TAA: context 64x64 -> 64x64 (HDR scene color), no FSR model"),
              std::string::npos)
        << out;
    EXPECT_TRUE(upscaler->upscaled);
    EXPECT_FALSE(upscaler->reset_history);
    const std::vector<Rgba> merged = DownloadColor();
    const std::vector<u8> history = ReadOwn(upscaler->HistoryImage(0).image, 64, 64, 16);
    for (u32 i = 0; i < texels.size(); ++i) {
        ASSERT_NEAR(merged[i].r, texels[i].r, 1e-3) << i;
        ASSERT_NEAR(merged[i].g, texels[i].g, 1e-3) << i;
        ASSERT_NEAR(merged[i].b, texels[i].b, 1e-3) << i;
        ASSERT_EQ(merged[i].a, 0.25f) << i;
        float h[4];
        std::memcpy(h, history.data() + i * 16, 16);
        ASSERT_NEAR(h[0], texels[i].r, 1e-3) << i;
        ASSERT_NEAR(h[2], 0.5f, 1e-3) << i;
        ASSERT_FLOAT_EQ(h[3], Depth) << i;
    }
}

// Merge mode 2 tints by |motion| / 8: a camera moved sideways gives 4
// pixels of motion everywhere.
TEST_F(UpscalerTest, MergeModeTwoShowsTheMotion) {
    PortSettings::Get()->upscaler = 4;
    PortSettings::Get()->debug_view = 2;
    SceneImages(64, 64);
    UploadColor(std::vector<Rgba>(64 * 64, Rgba{0.5f, 1.0f, 2.0f, 0.75f}));
    upscaler->OnFrameStart();
    StillCamera();
    // Depth 0.5 is 0.2 in front: 0.025 to the side moves it 2.5 x 0.025 of
    // the width.
    camera->prev_view[0][3] = 0.025f;
    camera->gbuffer_depth = depth;
    upscaler->OnSceneColor(color);
    upscaler->OnDispatch(upscaler->upscale_before_cs);
    const float luma = (0.5f * 0.3f + 1.0f * 0.6f + 1.0f * 0.1f) * 0.3f;
    for (const Rgba& t : DownloadColor()) {
        ASSERT_NEAR(t.r, luma + 0.5f, 2e-3);
        ASSERT_NEAR(t.g, luma, 2e-3);
        ASSERT_NEAR(t.b, luma, 2e-3);
        ASSERT_EQ(t.a, 0.75f);
    }
}

// Moving pixels keep less history than still ones, so that moving things
// leave no trail: over a history of 0.5, a checkerboard of 0 and 1 blends to
// mix(current, 0.5, w) with w = mix(0.98, 0.85, |motion| / 8). The camera
// moves sideways between the two frames of each case (0.025 is 4 pixels).
TEST_F(UpscalerTest, TaaKeepsLessHistoryWhereThePictureMoves) {
    PortSettings::Get()->upscaler = 4;
    constexpr u32 N = 64;
    SceneImages(N, N);
    struct Case {
        const char* name;
        float shift;
        float weight;
    };
    const Case cases[] = {
        {"still", 0.0f, 0.98f}, {"4 pixels", 0.025f, 0.915f}, {"16 pixels", 0.1f, 0.85f}};
    std::vector<Rgba> checkerboard(N * N);
    for (u32 i = 0; i < N * N; ++i) {
        const float v = float((i % N + i / N) % 2);
        checkerboard[i] = {v, v, v, 1.0f};
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A flat frame leaves a history of 0.5 whatever came before.
        UploadColor(std::vector<Rgba>(N * N, Rgba{0.5f, 0.5f, 0.5f, 1.0f}));
        Frame();
        ASSERT_TRUE(upscaler->upscaled);
        UploadColor(checkerboard);
        upscaler->OnFrameStart();
        ASSERT_FALSE(upscaler->reset_history);
        camera->OnDisplayPass(0);
        StillCamera();
        camera->prev_view[0][3] = c.shift;
        camera->gbuffer_depth = depth;
        upscaler->OnSceneColor(color);
        upscaler->OnDispatch(upscaler->upscale_before_cs);
        ASSERT_TRUE(upscaler->upscaled);
        const std::vector<Rgba> merged = DownloadColor();
        // Columns whose history lies inside the image for either sign.
        for (u32 y = 0; y < N; ++y) {
            for (u32 x = 20; x < N - 20; ++x) {
                const float current = checkerboard[y * N + x].r;
                const float want = current + c.weight * (0.5f - current);
                ASSERT_NEAR(merged[y * N + x].r, want, 2e-3) << x << "," << y;
            }
        }
    }
}

// The FSR 3 context's own memory is held in the device budget while it
// lives: each change of preset or output makes it again and gives the old
// hold back, so what is left comes back to where it was.
TEST_F(UpscalerTest, TheFsr3ContextGivesItsHoldBackWhenMadeAgain) {
    Vulkan::MemoryBudget& budget = Shared().GetMemoryBudget();
    const u64 left_before = budget.Left();
    struct Step {
        Size output;
        int preset;
    };
    const Step steps[] = {
        {{1280, 720}, 1}, {{1280, 720}, 3}, {{1920, 1080}, 2}, {{640, 360}, 1}, {{1280, 720}, 1}};
    u64 left_first = 0;
    testing::internal::CaptureStdout();
    for (const Step& step : steps) {
        SCOPED_TRACE(
            fmt::format("{}x{} preset {}", step.output.width, step.output.height, step.preset));
        const Size render = Upscale::RenderSize(step.output, step.preset);
        ASSERT_TRUE(upscaler->EnsureResources(render.width, render.height, step.output.width,
                                              step.output.height, true));
        ASSERT_NE(upscaler->Fsr3Context(), nullptr);
        FfxVkPortableMemoryUsage usage{};
        usage.structSize = sizeof(usage);
        ASSERT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(upscaler->Fsr3Context(), &usage), 0);
        ASSERT_GT(usage.totalUsageInBytes, 0u);
        EXPECT_EQ(budget.HeldBy("Upscaler"), usage.totalUsageInBytes);
        left_first = left_first == 0 ? budget.Left() : left_first;
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(budget.Left(), left_first);
    scheduler->Finish();
    upscaler.reset();
    EXPECT_EQ(budget.HeldBy("Upscaler"), 0u);
    EXPECT_EQ(budget.Left(), left_before);
}

// The sharpening pass: a flat input is written unchanged with alpha 1,
// strength 0 is the identity, strength 1 is FSR 1's RCAS (the oracle).
TEST_F(UpscalerTest, SharpeningAgainstTheRcasOracle) {
    PortSettings::Get()->upscaler = 4;
    ASSERT_TRUE(upscaler->EnsureResources(32, 32, 32, 32, true));
    struct Case {
        const char* name;
        bool flat;
        float strength;
    };
    const Case cases[] = {{"flat", true, 1.0f}, {"strength 0", false, 0.0f}, {"rcas", false, 1.0f}};
    FsrReference::Picture picture{32, 32, std::vector<FsrReference::Rgb>(32 * 32)};
    for (u32 i = 0; i < picture.pixels.size(); ++i) {
        const u32 x = i % 32, y = i / 32;
        picture.pixels[i] = {float((x * 7 + y * 3) % 11) / 10.0f, (x / 4 + y / 4) % 2 ? 0.9f : 0.1f,
                             float(x) / 31.0f};
    }
    for (const Case& c : cases) {
        // The resolved input, an RGBA32F image in the general layout.
        std::vector<float> floats;
        for (const FsrReference::Rgb& p : picture.pixels) {
            const FsrReference::Rgb v = c.flat ? FsrReference::Rgb{0.4f, 0.4f, 0.4f} : p;
            floats.insert(floats.end(), {v.r, v.g, v.b, 0.5f});
        }
        VideoCore::Image& resolved = Make(MakeInfo(vk::Format::eR32G32B32A32Sfloat, 32, 32));
        Upload(resolved, floats.data(), floats.size() * 4);
        runtime->Transit(&resolved, vk::ImageLayout::eGeneral, Stage::eComputeShader,
                         Access::eShaderStorageRead);
        runtime->FlushBarriers();
        const vk::ImageView resolved_view = upscaler->CachedView(
            resolved, vk::Format::eR32G32B32A32Sfloat, vk::ImageAspectFlagBits::eColor);
        scheduler->Record([output = upscaler->OutputImage().image.Handle()](vk::CommandBuffer cmd) {
            Upscale::ImageBarrier(cmd, output, Stage::eAllCommands, {}, Stage::eComputeShader,
                                  Access::eShaderStorageWrite, vk::ImageLayout::eUndefined,
                                  vk::ImageLayout::eGeneral);
        });
        scheduler->Finish();
        upscaler->RecordSharpen(scheduler->CommandBuffer(), resolved_view,
                                *upscaler->OutputImage().view, false, c.strength, 32, 32);
        const std::vector<Rgba> out = FromHalves(ReadOwn(upscaler->OutputImage().image, 32, 32, 8));
        const FsrReference::Picture expected =
            c.flat || c.strength == 0.0f ? picture : FsrReference::Rcas(picture, 1.0f);
        for (u32 i = 0; i < out.size(); ++i) {
            // The pass clamps to the image's range.
            const FsrReference::Rgb r = expected.pixels[i];
            const FsrReference::Rgb e =
                c.flat ? FsrReference::Rgb{0.4f, 0.4f, 0.4f}
                       : FsrReference::Rgb{std::clamp(r.r, 0.0f, 1.0f), std::clamp(r.g, 0.0f, 1.0f),
                                           std::clamp(r.b, 0.0f, 1.0f)};
            ASSERT_NEAR(out[i].r, e.r, 2e-3) << c.name << " " << i;
            ASSERT_NEAR(out[i].g, e.g, 2e-3) << c.name << " " << i;
            ASSERT_NEAR(out[i].b, e.b, 2e-3) << c.name << " " << i;
            ASSERT_EQ(out[i].a, 1.0f) << c.name << " " << i;
        }
    }
}

// TAA with its sharpening: the first frame's history is the scene colour,
// and what is merged into the scene is that history sharpened (RCAS at
// strength 1, the oracle), with the scene's alpha.
TEST_F(UpscalerTest, TaaSharpeningIsMergedIntoTheScene) {
    PortSettings::Values& s = *PortSettings::Get();
    s.upscaler = 4;
    s.sharpen = true;
    s.sharpness = 1.0f;
    SceneImages(32, 32);
    std::vector<Rgba> texels(32 * 32);
    for (u32 i = 0; i < texels.size(); ++i) {
        const u32 x = i % 32, y = i / 32;
        texels[i] = {float((x * 7 + y * 3) % 11) / 10.0f, (x / 4 + y / 4) % 2 ? 0.9f : 0.1f,
                     float(x) / 31.0f, 0.25f};
    }
    UploadColor(texels);
    Frame();
    ASSERT_TRUE(upscaler->upscaled);
    // The oracle sees the colour as the half-float image holds it.
    const std::vector<u16> halves = HalfTexels(texels);
    FsrReference::Picture picture{32, 32, {}};
    for (u32 i = 0; i < texels.size(); ++i) {
        picture.pixels.push_back(
            {FromHalf(halves[i * 4]), FromHalf(halves[i * 4 + 1]), FromHalf(halves[i * 4 + 2])});
    }
    const FsrReference::Picture expected = FsrReference::Rcas(picture, 1.0f);
    const std::vector<Rgba> merged = DownloadColor();
    for (u32 i = 0; i < merged.size(); ++i) {
        const FsrReference::Rgb e = expected.pixels[i];
        ASSERT_NEAR(merged[i].r, std::clamp(e.r, 0.0f, 1.0f), 2e-3) << i;
        ASSERT_NEAR(merged[i].g, std::clamp(e.g, 0.0f, 1.0f), 2e-3) << i;
        ASSERT_NEAR(merged[i].b, std::clamp(e.b, 0.0f, 1.0f), 2e-3) << i;
        ASSERT_EQ(merged[i].a, 0.25f) << i;
    }
}

// A static hard diagonal edge, point-sampled at 64x64 with the jitter of
// each frame: after 32 frames TAA is closer to a 16x supersampled
// reference than the unjittered frame.
TEST_F(UpscalerTest, TaaConvergesTowardTheSupersampledEdge) {
    PortSettings::Values& s = *PortSettings::Get();
    s.upscaler = 4;
    s.jitter = true;
    constexpr u32 N = 64;
    SceneImages(N, N);
    const auto scene = [](float x, float y) { return x * 0.8f + y * 0.45f < 40.0f ? 0.9f : 0.1f; };
    const auto point_sampled = [&](float jx, float jy) {
        std::vector<Rgba> texels(N * N);
        for (u32 i = 0; i < texels.size(); ++i) {
            const float v = scene(float(i % N) + 0.5f - jx, float(i / N) + 0.5f - jy);
            texels[i] = {v, v, v, 1.0f};
        }
        return texels;
    };
    std::vector<float> reference(N * N);
    for (u32 i = 0; i < reference.size(); ++i) {
        float sum = 0.0f;
        for (u32 sy = 0; sy < 4; ++sy) {
            for (u32 sx = 0; sx < 4; ++sx) {
                sum += scene(float(i % N) + (sx + 0.5f) / 4.0f, float(i / N) + (sy + 0.5f) / 4.0f);
            }
        }
        reference[i] = sum / 16.0f;
    }
    const auto luminance = [](const std::vector<Rgba>& texels) {
        std::vector<float> out;
        for (const Rgba& t : texels) {
            out.push_back(t.g);
        }
        return out;
    };
    for (u32 frame = 0; frame < 32; ++frame) {
        upscaler->OnFrameStart();
        UploadColor(point_sampled(upscaler->jitter[0], upscaler->jitter[1]));
        camera->OnDisplayPass(0);
        StillCamera();
        camera->gbuffer_depth = depth;
        upscaler->OnSceneColor(color);
        upscaler->OnDispatch(upscaler->upscale_before_cs);
        ASSERT_TRUE(upscaler->upscaled) << frame;
    }
    const double taa = Psnr(luminance(DownloadColor()), reference);
    const double plain = Psnr(luminance(point_sampled(0.0f, 0.0f)), reference);
    std::printf("TAA edge PSNR after 32 frames: %.2f dB, unjittered frame %.2f dB\n", taa, plain);
    EXPECT_GT(taa, plain + 1.0);
}

// Six cached views: a hit returns the same view; a seventh distinct request
// replaces the least recently used, whose view is destroyed only once the
// GPU is past it.
TEST_F(UpscalerTest, TheViewCacheKeepsSixAndReplacesTheLeastRecent) {
    std::vector<VideoCore::Image*> seven;
    std::vector<vk::ImageView> first;
    for (u32 i = 0; i < 7; ++i) {
        seven.push_back(&Make(MakeInfo(vk::Format::eR16G16B16A16Sfloat, 8, 8)));
    }
    const auto view = [&](u32 i) {
        return upscaler->CachedView(*seven[i], vk::Format::eR16G16B16A16Sfloat,
                                    vk::ImageAspectFlagBits::eColor);
    };
    for (u32 i = 0; i < 6; ++i) {
        first.push_back(view(i));
    }
    EXPECT_EQ(view(0), first[0]); // 1 is now the least recent
    const vk::ImageView seventh = view(6);
    EXPECT_NE(seventh, vk::ImageView{});
    EXPECT_EQ(view(0), first[0]);
    for (u32 i = 2; i < 6; ++i) {
        EXPECT_EQ(view(i), first[i]) << i;
    }
    EXPECT_EQ(view(6), seventh);
    // Image 1 lost its entry: asking again makes a new view.
    view(1);
    EXPECT_EQ(view(1), view(1));
    // Another format of the same image is another entry.
    EXPECT_NE(upscaler->CachedView(*seven[1], vk::Format::eR16G16B16A16Unorm,
                                   vk::ImageAspectFlagBits::eColor),
              view(1));
    scheduler->Finish();
}

// Sharpness above what FSR 3.1 takes: the rest is applied to its output
// before the merge (a flat frame stays flat), under the validation layer.
TEST_F(UpscalerTest, ExtraSharpeningAboveOneRunsOnTheOutput) {
    PortSettings::Values& s = *PortSettings::Get();
    s.sharpen = true;
    s.sharpness = 1.5f;
    SceneImages(64, 64);
    UploadColor(std::vector<Rgba>(64 * 64, Rgba{0.25f, 0.5f, 0.75f, 0.5f}));
    Frame();
    ASSERT_TRUE(upscaler->upscaled);
    for (const Rgba& t : DownloadColor()) {
        ASSERT_NEAR(t.r, 0.25f, 2e-3);
        ASSERT_NEAR(t.b, 0.75f, 2e-3);
        ASSERT_EQ(t.a, 0.5f);
    }
    s.sharpness = 0.3f;
}

// A frame without camera data starts a new history and merges nothing; the
// upscale the frame dumps name is then none (the frame before had one).
TEST_F(UpscalerTest, AFrameWithoutCameraDataMergesNothing) {
    SceneImages(64, 64);
    UploadColor(std::vector<Rgba>(64 * 64, Rgba{0.2f, 0.3f, 0.4f, 1.0f}));
    Frame();
    EXPECT_TRUE(upscaler->upscaled);
    UploadColor(std::vector<Rgba>(64 * 64, Rgba{0.7f, 0.1f, 0.3f, 0.5f}));
    Frame(false);
    EXPECT_NE(upscaler->LastUpscale().pass, nullptr);
    EXPECT_EQ(upscaler->LastUpscale().render_width, 64u);
    EXPECT_FALSE(upscaler->upscaled);
    EXPECT_TRUE(upscaler->reset_history);
    EXPECT_TRUE(upscaler->pass_done);
    for (const Rgba& t : DownloadColor()) {
        ASSERT_EQ(t.r, FromHalf(ToHalf(0.7f)));
        ASSERT_EQ(t.a, 0.5f);
    }
    upscaler->OnFrameStart();
    EXPECT_EQ(upscaler->LastUpscale().pass, nullptr);
}

// A depth image of another size than the colour: nothing recorded.
TEST_F(UpscalerTest, ADepthOfAnotherSizeSkipsThePass) {
    color = Slot(vk::Format::eR16G16B16A16Sfloat, 64, 64);
    depth = Slot(vk::Format::eD32Sfloat, 32, 32);
    Frame();
    EXPECT_FALSE(upscaler->upscaled);
    EXPECT_TRUE(upscaler->pass_done);
    EXPECT_EQ(upscaler->Fsr3Context(), nullptr);
}

// The module keeps views and sets for eight dispatches of a context: a
// ninth within one submission waits for the first, which submits it.
TEST_F(UpscalerTest, AtMostEightDispatchesInFlight) {
    SceneImages(64, 64);
    UploadColor(std::vector<Rgba>(64 * 64, Rgba{0.2f, 0.3f, 0.4f, 1.0f}));
    scheduler->Finish();
    Frame();
    ASSERT_TRUE(upscaler->upscaled);
    const u64 tick = scheduler->CurrentTick();
    for (u32 i = 2; i <= 8; ++i) {
        Frame();
        ASSERT_TRUE(upscaler->upscaled);
        EXPECT_EQ(scheduler->CurrentTick(), tick) << i;
    }
    Frame();
    EXPECT_GT(scheduler->CurrentTick(), tick);
    EXPECT_GE(scheduler->ReachedTick(), tick);
}

// Run writes its label through the GPU profiler, registered once; the
// motion pass inside it is timed under a label of its own, after which the
// label it began under goes on.
class LabelProfiler : public Vulkan::GpuProfiler {
public:
    using GpuProfiler::GpuProfiler;
    void WriteTimestamp(u64 label) override {
        written.push_back(label);
        current_label = label;
    }
    std::vector<u64> written;
};

TEST_F(UpscalerTest, RunIsLabelledForTheProfiler) {
    SceneImages(64, 64);
    LabelProfiler profiler{scheduler.get()};
    Vulkan::GpuProfiler::instance_ptr = &profiler;
    Frame();
    Vulkan::GpuProfiler::instance_ptr = nullptr;
    const u64 id = Upscale::ProfilerLabel("upscaler Run (FSR)");
    // The motion pass ends under the label it began in (Run's, or the
    // submission's when making Run's resources submitted).
    const u64 motion = 0xf5b00001;
    std::vector<u64>& written = profiler.written;
    const auto at = std::ranges::find(written, motion);
    ASSERT_TRUE(at != written.end() && at != written.begin() && at + 1 != written.end());
    EXPECT_EQ(at[1], at[-1]);
    // Submissions on the profiled scheduler add marks of their own.
    std::erase(written, Vulkan::Scheduler::SubmissionLabel);
    ASSERT_GE(written.size(), 2u);
    EXPECT_EQ(std::vector<u64>(written.begin(), written.begin() + 2),
              (std::vector<u64>{id, motion}));
    EXPECT_EQ(std::count(written.begin() + 2, written.end(), id), long(written.size()) - 2);
    EXPECT_EQ(profiler.label_names.at(id), "upscaler Run (FSR)");
    EXPECT_EQ(profiler.label_names.at(motion), "upscaler motion vectors");
}

// The start-up line names the mode the settings chose, not FSR 3.1 "on"
// whatever runs.
TEST_F(UpscalerTest, StartLineNamesTheChosenMode) {
    const std::pair<int, const char*> modes[] = {
        {0, "Upscaler: off chosen (FSR 3.1 available)"},
        {1, "Upscaler: fsr3 chosen (FSR 3.1 available)"},
        {4, "Upscaler: taa chosen (FSR 3.1 available)"},
    };
    for (const auto& [mode, line] : modes) {
        PortSettings::Get()->upscaler = mode;
        testing::internal::CaptureStdout();
        Rebuild();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(line), std::string::npos) << out;
    }
}

// One environment case per process: the variables are read when the
// upscaler is made (the preset file's name at the first frame start).
TEST_F(UpscalerTest, EnvironmentCase) {
    const char* name = std::getenv("UPSCALER_ENV_CASE");
    if (name == nullptr) {
        GTEST_SKIP() << "run by the environment cases";
    }
    struct Case {
        std::string_view name;
        Size output, scene, after_start;
        bool fixed, enabled;
        u64 before_cs;
        const char* line;   // printed at construction
        const char* absent; // not printed
    };
    const Case cases[] = {
        {"unset",
         {1920, 1080},
         {1920, 1080},
         {1920, 1080},
         false,
         true,
         0x9a9cf8a9,
         "Upscaler: fsr3 chosen (FSR 3.1 available), on scene color before compute shader "
         "000000009a9cf8a9",
         "ignored"},
        {"output_2560",
         {2560, 1440},
         {1920, 1080},
         {1920, 1080},
         false,
         true,
         0x9a9cf8a9,
         "available",
         "ignored"},
        {"output_too_large",
         {1920, 1080},
         {1920, 1080},
         {1920, 1080},
         false,
         true,
         0x9a9cf8a9,
         "Upscaler: TARVEX_OUTPUT_RES 99999x1080 exceeds the largest image of the device",
         ""},
        {"render_1280",
         {1920, 1080},
         {1280, 720},
         {1920, 1080},
         true,
         true,
         0x9a9cf8a9,
         "available",
         "ignored"},
        {"render_too_large",
         {1920, 1080},
         {1920, 1080},
         {1920, 1080},
         true,
         true,
         0x9a9cf8a9,
         "Upscaler: TARVEX_RENDER_RES 1280x99999 exceeds the largest image of the device",
         ""},
        {"none",
         {1920, 1080},
         {1920, 1080},
         {1920, 1080},
         false,
         false,
         0x9a9cf8a9,
         "",
         "available"},
        {"cs_hex",
         {1920, 1080},
         {1920, 1080},
         {1920, 1080},
         false,
         true,
         0xabc,
         "compute shader 0000000000000abc",
         "ignored"},
        {"cs_text",
         {1920, 1080},
         {1920, 1080},
         {1920, 1080},
         false,
         true,
         0,
         "compute shader 0000000000000000",
         "ignored"},
    };
    if (std::string_view{name} == "taa_diagnostics") {
        // Diagnostic view 3: a line for each of the first 16 recordings, no
        // sharpening, the history weight in the result's alpha.
        PortSettings::Get()->upscaler = 4;
        PortSettings::Get()->sharpen = true;
        SceneImages(16, 16);
        testing::internal::CaptureStdout();
        for (u32 i = 0; i < 20; ++i) {
            Frame();
        }
        const std::string out = testing::internal::GetCapturedStdout();
        u32 lines = 0;
        for (std::size_t at = out.find("TAA diagnostic: "); at != std::string::npos;
             at = out.find("TAA diagnostic: ", at + 1)) {
            ++lines;
        }
        // The 16 lines are the process's: a repeated run prints none.
        static bool first_run = true;
        if (!std::exchange(first_run, false)) {
            EXPECT_EQ(lines, 0u) << out;
            return;
        }
        EXPECT_EQ(lines, 16u) << out;
        EXPECT_NE(out.find("TAA diagnostic: reset=1 jitter=0.000000,0.000000 mode=3"),
                  std::string::npos)
            << out;
        return;
    }
    if (std::string_view{name} == "preset_file") {
        std::ofstream(std::getenv("TARVEX_PRESET_FILE")) << "3 9 4\n";
        for (u32 i = 1; i < 64; ++i) {
            upscaler->OnFrameStart();
        }
        EXPECT_EQ(PortSettings::Get()->preset.load(), 0);
        EXPECT_EQ(PortSettings::Get()->upscaler.load(), 1);
        upscaler->OnFrameStart();
        EXPECT_EQ(PortSettings::Get()->preset.load(), 3);
        EXPECT_EQ(PortSettings::Get()->output_res.load(), 1);
        EXPECT_EQ(PortSettings::Get()->upscaler.load(), 4);
        // TAA renders at native size, whatever the preset.
        EXPECT_EQ(targets->size, (Size{1920, 1080}));
        std::filesystem::remove(std::getenv("TARVEX_PRESET_FILE"));
        return;
    }
    const Case* found = nullptr;
    for (const Case& c : cases) {
        found = c.name == name ? &c : found;
    }
    ASSERT_NE(found, nullptr) << name;
    testing::internal::CaptureStdout();
    Rebuild();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(found->line), std::string::npos) << out;
    if (found->absent[0] != '\0') {
        EXPECT_EQ(out.find(found->absent), std::string::npos) << out;
    }
    EXPECT_EQ(upscaler->output_size, found->output);
    EXPECT_EQ(upscaler->scene_size, found->scene);
    EXPECT_EQ(upscaler->fixed_render, found->fixed);
    EXPECT_EQ(upscaler->enabled, found->enabled);
    EXPECT_EQ(upscaler->upscale_before_cs, found->before_cs);
    EXPECT_EQ(upscaler->GetFrameGeneration().OutputAtGameSize(), !found->fixed)
        << "before the first frame";
    upscaler->OnFrameStart();
    EXPECT_EQ(upscaler->output_size, found->after_start);
    EXPECT_EQ(upscaler->Scaled(), found->fixed);
    // Frame generation's status learns whether the output is the game's size.
    EXPECT_EQ(upscaler->GetFrameGeneration().OutputAtGameSize(), !found->fixed);
    if (found->name != "render_1280") {
        return;
    }
    // With the camera's render size known (smaller than the fixed size, and
    // wider than tall), the region upscaled at the UI draw is the camera's.
    const Common::SlotId ldr = Slot(vk::Format::eR8G8B8A8Unorm, 1280, 720);
    depth = Slot(vk::Format::eD32Sfloat, 1280, 720);
    camera->OnDisplayPass(0);
    StillCamera();
    camera->gbuffer_depth = depth;
    camera->render_size = {960, 540};
    upscaler->OnColorTarget(ldr);
    upscaler->OnDraw(upscaler->ui_trigger_vs, ldr, depth, true);
    EXPECT_TRUE(upscaler->upscaled);
    upscaler->OnFrameStart();
    EXPECT_EQ(upscaler->LastUpscale().render_width, 960u);
    EXPECT_EQ(upscaler->LastUpscale().render_height, 540u);
    scheduler->Finish();
}

// ---- The fake rasterizer at output 1920x1080, preset 3, FSR 3.1 ----

class NativeFsr3Test : public UpscalerTest {
protected:
    static constexpr u32 Width = 1920, Height = 1080, RenderW = 960, RenderH = 540;

    // A rotated checkerboard of 24-pixel cells, in output pixels.
    static float Pattern(float x, float y) {
        const float u = (x * 0.96f + y * 0.28f) / 24.0f;
        const float v = (y * 0.96f - x * 0.28f) / 24.0f;
        return (int(std::floor(u)) + int(std::floor(v))) % 2 == 0 ? 0.85f : 0.15f;
    }

    // The scene drawn at the render size with this frame's jitter into the
    // colour target's proxy, as the rasterizer's scene draws would.
    void DrawScene() {
        const std::array<float, 2> j = upscaler->jitter;
        std::vector<Rgba> texels(std::size_t(RenderW) * RenderH);
        for (u32 i = 0; i < texels.size(); ++i) {
            const float x = (float(i % RenderW) + 0.5f - j[0]) * 2.0f;
            const float y = (float(i / RenderW) + 0.5f - j[1]) * 2.0f;
            const float v = Pattern(x, y);
            texels[i] = {v, v, v, 1.0f};
        }
        const std::vector<u16> halves = HalfTexels(texels);
        HostBuffer& staging = buffers.emplace_back(Shared(), halves.size() * 2);
        std::memcpy(staging.mapped, halves.data(), halves.size() * 2);
        VideoCore::ImageViewInfo view{};
        view.format = vk::Format::eR16G16B16A16Sfloat;
        view.range.extent.levels = 1;
        view.range.extent.layers = 1;
        const Vulkan::SceneTargets::Target proxy = targets->Attachment(color, view);
        scheduler->Record([proxy, buffer = *staging.buffer](vk::CommandBuffer cmd) {
            const auto move = [&](vk::ImageLayout from, vk::ImageLayout to) {
                Upscale::ImageBarrier(cmd, proxy.image, Stage::eAllCommands,
                                      Access::eMemoryRead | Access::eMemoryWrite,
                                      Stage::eAllCommands,
                                      Access::eMemoryRead | Access::eMemoryWrite, from, to);
            };
            move(proxy.layout, vk::ImageLayout::eTransferDstOptimal);
            const vk::BufferImageCopy region{
                0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {}, {RenderW, RenderH, 1}};
            cmd.copyBufferToImage(buffer, proxy.image, vk::ImageLayout::eTransferDstOptimal,
                                  region);
            move(vk::ImageLayout::eTransferDstOptimal, proxy.layout);
        });
    }

    // Frames of the hooks in their order; the PSNR of the merged scene
    // colour against the 16x supersampled pattern.
    double Converge(u32 frames) {
        PortSettings::Values& s = *PortSettings::Get();
        s.preset = 3;
        s.jitter = true;
        SceneImages(Width, Height);
        for (u32 frame = 0; frame < frames; ++frame) {
            upscaler->OnFrameStart();
            EXPECT_TRUE(upscaler->RasterScaling());
            camera->OnDisplayPass(0);
            StillCamera();
            camera->gbuffer_depth = depth;
            upscaler->OnSceneColor(color);
            DrawScene();
            upscaler->OnDispatch(upscaler->upscale_before_cs);
            EXPECT_TRUE(upscaler->upscaled) << frame;
            EXPECT_FALSE(upscaler->RasterScaling());
            scheduler->Finish();
            buffers.clear();
        }
        const std::vector<Rgba> merged = DownloadColor();
        const std::vector<Rgba> layer =
            FromHalves(ReadOwn(upscaler->OutputImage().image, Width, Height, 8));
        u32 differing = 0;
        for (std::size_t i = 0; i < merged.size(); ++i) {
            differing +=
                merged[i].r != layer[i].r || merged[i].g != layer[i].g || merged[i].b != layer[i].b;
        }
        EXPECT_EQ(differing, 0u) << "the merged scene colour is the layer's output";
        // The middle of the frame, away from the borders.
        std::vector<float> got, want;
        for (u32 y = 64; y < Height - 64; y += 2) {
            for (u32 x = 64; x < Width - 64; x += 2) {
                float sum = 0.0f;
                for (u32 sy = 0; sy < 4; ++sy) {
                    for (u32 sx = 0; sx < 4; ++sx) {
                        sum +=
                            Pattern(float(x) + (sx + 0.5f) / 4.0f, float(y) + (sy + 0.5f) / 4.0f);
                    }
                }
                want.push_back(sum / 16.0f);
                got.push_back(merged[std::size_t(y) * Width + x].g);
            }
        }
        return Psnr(got, want);
    }
};

TEST_F(NativeFsr3Test, TheJitteredSceneConvergesWithTheRightSign) {
    testing::internal::CaptureStdout();
    const double right = Converge(16);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Upscaler: FSR 3 context 960x540 -> 1920x1080 (HDR scene color)"),
              std::string::npos)
        << out;
    ASSERT_NE(upscaler->Fsr3Context(), nullptr);
    // Again with the sign handed to FSR 3.1 flipped, on objects of its own.
    Rebuild();
    double flipped = 0.0;
    {
        TestSupport::DisabledOptimizations invert{Upscale::InvertJitterBit};
        flipped = Converge(16);
    }
    std::printf("FSR 3.1 PSNR after 16 frames: %.2f dB, with the jitter sign flipped %.2f dB\n",
                right, flipped);
    EXPECT_GT(right, flipped + 1.0);
}

// ---- Scaled output with a fake rasterizer ----

// A plain bilinear reference of a linear blit: each destination texel's
// centre mapped into the source, clamped at the edges.
float BilinearBlit(const std::vector<u8>& source, u32 width, u32 height, u32 channel, float u,
                   float v) {
    const float x = u - 0.5f, y = v - 0.5f;
    const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
    const float fx = x - float(x0), fy = y - float(y0);
    const auto at = [&](int px, int py) {
        px = std::clamp(px, 0, int(width) - 1);
        py = std::clamp(py, 0, int(height) - 1);
        return float(source[(std::size_t(py) * width + px) * 4 + channel]);
    };
    const float top = at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx;
    const float bottom = at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx;
    return top * (1 - fy) + bottom * fy;
}

class ScaledPathTest : public UpscalerTest {
protected:
    static constexpr u64 VideoOut = 0x7f000000;
    static constexpr u64 SecondVideoOut = 0x7f800000;
    static constexpr u32 OutputRes2560 = 2;

    void SetUp() override {
        UpscalerTest::SetUp();
        Vulkan::FrameCapture::AddDisplayBuffer(VideoOut);
        Vulkan::FrameCapture::AddDisplayBuffer(SecondVideoOut);
        PortSettings::Get()->output_res = OutputRes2560;
        depth = Slot(vk::Format::eD32Sfloat, 1920, 1080);
        ldr = Slot(vk::Format::eR8G8B8A8Unorm, 1920, 1080);
        video_out = Slot(vk::Format::eR8G8B8A8Unorm, 1920, 1080);
        slots[video_out]->info.guest_address = VideoOut;
    }
    static VideoCore::ImageViewInfo View(vk::Format format) {
        VideoCore::ImageViewInfo view{};
        view.format = format;
        view.range.extent.levels = 1;
        view.range.extent.layers = 1;
        return view;
    }
    // The frame boundary and the scene's hooks up to the UI.
    void StartFrame() {
        upscaler->OnFrameStart();
        camera->OnDisplayPass(0);
        StillCamera();
        camera->gbuffer_depth = depth;
        upscaler->OnColorTarget(ldr);
    }
    // The display pass of the next frame: it samples the game's frame and
    // draws into the video-out buffer at `address`.
    bool DisplayPass(Common::SlotId target, vk::ImageView& sampled) {
        vk::ImageLayout layout{};
        upscaler->RedirectSampled(ldr, View(vk::Format::eR8G8B8A8Unorm), sampled, layout);
        TemporalUpscaler::Target redirected{};
        return upscaler->RedirectColor(target, View(vk::Format::eR8G8B8A8Unorm), redirected);
    }
    std::vector<u8> ReadUi() {
        return ReadOwn(upscaler->UiImage(), upscaler->ui_size.width, upscaler->ui_size.height, 4);
    }

    Common::SlotId ldr = Common::NullSlotId;
    Common::SlotId video_out = Common::NullSlotId;
};

// Output 2560x1440 at preset 1 with FSR 3.1: the first UI draw upscales the
// frame from its 1706x960 proxy into the UI image, composes there, and the
// display pass of the next frame goes into a host buffer the presenter gets.
TEST_F(ScaledPathTest, FsrComposesTheUiAtOutputSize) {
    PortSettings::Values& s = *PortSettings::Get();
    s.preset = 1;
    const std::vector<u8> flat(std::size_t(1920) * 1080 * 4, 0);
    std::vector<u8> frame(flat.size());
    for (std::size_t i = 0; i < frame.size(); i += 4) {
        frame[i] = 64, frame[i + 1] = 128, frame[i + 2] = 192, frame[i + 3] = 255;
    }
    Upload(*slots[ldr], frame.data(), frame.size());
    testing::internal::CaptureStdout();
    StartFrame();
    ASSERT_EQ(upscaler->scene_size, (Size{1706, 960}));
    upscaler->OnDraw(0x12345678, ldr, depth, true); // not a UI shader
    EXPECT_FALSE(upscaler->composing);
    upscaler->OnDraw(upscaler->ui_trigger_vs, ldr, depth, true);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("UI: native composition 2560x1440 (scene 1706x960), independent of FSR "
                       "history"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Upscaler: FSR 3 context 1706x960 -> 2560x1440 (tonemapped frame)"),
              std::string::npos)
        << out;
    ASSERT_TRUE(upscaler->composing);
    EXPECT_TRUE(upscaler->upscaled);
    EXPECT_TRUE(upscaler->pass_done);
    EXPECT_FALSE(upscaler->reset_history);
    EXPECT_EQ(upscaler->ui_color, ldr);
    EXPECT_EQ(upscaler->ui_depth, depth);
    for (std::size_t i = 0; const u8 v : ReadUi()) {
        ASSERT_NEAR(int(v), int(frame[i++ % 4]), 2) << i;
    }
    // The further UI draws render at output size into the UI image and its
    // depth.
    TemporalUpscaler::Target target{};
    ASSERT_TRUE(upscaler->RedirectColor(ldr, View(vk::Format::eR8G8B8A8Unorm), target));
    EXPECT_EQ(target.width, 2560u);
    EXPECT_EQ(target.height, 1440u);
    EXPECT_EQ(target.flag, 1);
    EXPECT_EQ(target.layout, vk::ImageLayout::eGeneral);
    ASSERT_TRUE(upscaler->RedirectDepth(depth, target));
    EXPECT_EQ(target.flag, 1);
    EXPECT_FALSE(upscaler->RedirectDepth(ldr, target));
    // The next frame's display pass.
    TemporalUpscaler::Display display{};
    EXPECT_FALSE(upscaler->DisplayOverride(VideoOut, display));
    testing::internal::CaptureStdout();
    StartFrame();
    EXPECT_TRUE(upscaler->present_pending);
    vk::ImageView sampled{};
    EXPECT_TRUE(DisplayPass(video_out, sampled));
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Display: host buffer 2560x1440 (live)"), std::string::npos) << out;
    EXPECT_NE(sampled, vk::ImageView{});
    EXPECT_TRUE(upscaler->ui_sampled);
    ASSERT_TRUE(upscaler->DisplayOverride(VideoOut, display));
    EXPECT_NE(display.image, vk::Image{});
    EXPECT_EQ(display.format, vk::Format::eR8G8B8A8Unorm);
    EXPECT_EQ(display.width, 2560u);
    EXPECT_EQ(display.height, 1440u);
    scheduler->Finish();
}

// With frame generation on at start-up each scaled frame is captured right
// after the upscale (lavapipe runs it), with the jitter the FSR 3.1 back end
// gets: negated while disabled-optimization bit 26 is set. The capture is
// timed on its own under "FG input", and the upscale's label goes on after.
TEST_F(ScaledPathTest, EachScaledFrameIsCapturedWithTheBackEndsJitter) {
    PortSettings::Values& s = *PortSettings::Get();
    const int start = s.start_frame_generation;
    s.start_frame_generation = 1;
    s.frame_generation_failure.store(nullptr);
    s.preset = 1;
    s.jitter = true;
    std::vector<std::array<float, 2>> prepared;
    Vulkan::FrameGeneration& fg = upscaler->GetFrameGeneration();
    Vulkan::FrameGeneration::ContextEntries entries;
    entries.prepare = [&prepared, real = entries.prepare](auto* c, const auto* info) {
        prepared.push_back({info->jitterOffset[0], info->jitterOffset[1]});
        return real(c, info);
    };
    fg.SetContextEntries(std::move(entries));
    TestSupport::DisabledOptimizations bits{0};
    std::string out;
    // The profiler looks once the context is made (its making submits).
    for (int frame = 0; frame < 3; ++frame) {
        const bool invert = frame == 1;
        SCOPED_TRACE(invert ? "bit 26 set" : "bit 26 clear");
        bits.Set(invert ? Upscale::InvertJitterBit : 0);
        StartFrame();
        const std::array<float, 2> jitter = upscaler->jitter;
        ASSERT_NE(jitter[1], 0.0f);
        TestSupport::RecordingProfiler profiler{scheduler.get()};
        Vulkan::GpuProfiler::instance_ptr = frame > 0 ? &profiler : nullptr;
        testing::internal::CaptureStdout();
        upscaler->OnDraw(upscaler->ui_trigger_vs, ldr, depth, true);
        out += testing::internal::GetCapturedStdout();
        Vulkan::GpuProfiler::instance_ptr = nullptr;
        ASSERT_TRUE(upscaler->composing);
        ASSERT_FALSE(fg.Failed()) << s.frame_generation_failure.load();
        const float sign = invert ? -1.0f : 1.0f;
        ASSERT_FALSE(prepared.empty());
        EXPECT_EQ(prepared.back(), (std::array{jitter[0] * sign, jitter[1] * sign}));
        prepared.clear();
        scheduler->Finish();
        if (frame == 0) {
            continue;
        }
        // The upscale's label, then "FG input" around the capture's own steps
        // (which end under it), then the upscale's label again.
        // Submissions (the context is made after the GPU went idle) aside.
        std::erase(profiler.written, Vulkan::Scheduler::SubmissionLabel);
        std::vector<std::string> names;
        for (const u64 label : profiler.written) {
            names.push_back(profiler.label_names.contains(label) ? profiler.label_names.at(label)
                                                                 : "?");
        }
        std::string all;
        for (const std::string& name : names) {
            all += name + "; ";
        }
        const auto input = std::ranges::find(names, "FG input");
        ASSERT_NE(input, names.end()) << all;
        ASSERT_NE(input, names.begin()) << all;
        EXPECT_EQ(profiler.written[input - names.begin()], 0xf6a00000u);
        EXPECT_EQ(
            std::vector<std::string>(input, names.end()),
            (std::vector<std::string>{"FG input", "FG scene copy", "FG depth and motion",
                                      "FG prepare", "FG interpolation", "FG input", *(input - 1)}))
            << all;
    }
    s.start_frame_generation = start;
    EXPECT_NE(out.find("FG: FSR 3.1 frame generation 1706x960 -> 2560x1440"), std::string::npos)
        << out;
    EXPECT_EQ(s.frame_generation_failure.load(), nullptr);
}

// Mode off at 2560x1440: the 1920x1080 frame is blitted with linear
// filtering into the UI image (against a plain bilinear reference), with
// no history, and the UI depth cleared to 1.0 without a game depth.
TEST_F(ScaledPathTest, ModeOffBlitsTheFrameLikeABilinearReference) {
    PortSettings::Get()->upscaler = 0;
    std::vector<u8> frame(std::size_t(1920) * 1080 * 4);
    for (u32 y = 0; y < 1080; ++y) {
        for (u32 x = 0; x < 1920; ++x) {
            u8* t = &frame[(std::size_t(y) * 1920 + x) * 4];
            t[0] = u8(x * 255 / 1919), t[1] = u8(y * 255 / 1079), t[2] = u8((x * 3 + y * 5) % 256);
            t[3] = u8((x / 16 + y / 16) % 2 ? 255 : 0);
        }
    }
    Upload(*slots[ldr], frame.data(), frame.size());
    testing::internal::CaptureStdout();
    StartFrame();
    camera->gbuffer_depth = Common::NullSlotId;
    upscaler->OnDraw(upscaler->ui_trigger_vs, ldr, Common::NullSlotId, false);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("UI: native composition 2560x1440 (scene 2560x1440)"), std::string::npos)
        << out;
    ASSERT_TRUE(upscaler->composing);
    EXPECT_FALSE(upscaler->upscaled);
    EXPECT_TRUE(upscaler->reset_history);
    EXPECT_EQ(upscaler->ui_depth_format, vk::Format::eD32SfloatS8Uint);
    const std::vector<u8> ui = ReadUi();
    u32 worst = 0;
    for (u32 y = 0; y < 1440; ++y) {
        for (u32 x = 0; x < 2560; ++x) {
            const float u = (float(x) + 0.5f) * 1920.0f / 2560.0f;
            const float v = (float(y) + 0.5f) * 1080.0f / 1440.0f;
            for (u32 c = 0; c < 4; ++c) {
                const float want = BilinearBlit(frame, 1920, 1080, c, u, v);
                const float got = ui[(std::size_t(y) * 2560 + x) * 4 + c];
                worst = std::max(worst, u32(std::ceil(std::abs(got - want))));
            }
        }
    }
    EXPECT_LE(worst, 2u);
    // A later UI draw with a depth target gets the scene depth at output
    // size.
    upscaler->OnDraw(upscaler->ui_trigger_vs, ldr, depth, false);
    EXPECT_EQ(upscaler->ui_depth, depth);
    EXPECT_EQ(upscaler->ui_depth_format, vk::Format::eD32Sfloat);
    scheduler->Finish();
}

// The hand-over over frames: a display pass only while the previous frame
// was composed, the pending state ends at any other target, each video-out
// buffer has its own host buffer, and an output change remakes them.
TEST_F(ScaledPathTest, DisplayBuffersFollowTheComposedFrames) {
    PortSettings::Get()->upscaler = 0;
    const Common::SlotId second = Slot(vk::Format::eR8G8B8A8Unorm, 1920, 1080);
    slots[second]->info.guest_address = SecondVideoOut;
    const Common::SlotId other = Slot(vk::Format::eR8G8B8A8Unorm, 640, 360);
    vk::ImageView sampled{};
    TemporalUpscaler::Display display{};
    TemporalUpscaler::Target target{};
    // Nothing composed: the guest buffer is shown.
    StartFrame();
    EXPECT_FALSE(DisplayPass(video_out, sampled));
    EXPECT_FALSE(upscaler->DisplayOverride(VideoOut, display));
    upscaler->OnDraw(upscaler->ui_trigger_vs, ldr, Common::NullSlotId, false);
    StartFrame();
    ASSERT_TRUE(DisplayPass(video_out, sampled));
    EXPECT_TRUE(upscaler->DisplayOverride(VideoOut, display));
    // Another target ends the display pass: a later draw into a video-out
    // buffer in that frame is not redirected, and that buffer is not shown.
    EXPECT_FALSE(upscaler->RedirectColor(other, View(vk::Format::eR8G8B8A8Unorm), target));
    EXPECT_FALSE(upscaler->present_pending);
    EXPECT_FALSE(DisplayPass(second, sampled));
    EXPECT_FALSE(upscaler->DisplayOverride(SecondVideoOut, display));
    EXPECT_TRUE(upscaler->DisplayOverride(VideoOut, display));
    // A frame with nothing composed: while a host buffer is shown the
    // rasterizer still asks at every pass (the begin signature's flag), so
    // the display pass marks it stale and the guest buffer is shown again.
    StartFrame();
    EXPECT_FALSE(upscaler->present_pending);
    EXPECT_TRUE(upscaler->redirect_active);
    EXPECT_FALSE(DisplayPass(video_out, sampled));
    EXPECT_FALSE(upscaler->DisplayOverride(VideoOut, display));
    EXPECT_FALSE(upscaler->redirect_active);
    // Two buffers in flight, then the output changes between flips: both
    // are made again at the new size, once each.
    const auto flip = [&](Common::SlotId buffer) {
        upscaler->OnDraw(upscaler->ui_trigger_vs, ldr, Common::NullSlotId, false);
        StartFrame();
        return DisplayPass(buffer, sampled);
    };
    testing::internal::CaptureStdout();
    EXPECT_TRUE(flip(second));
    EXPECT_TRUE(flip(video_out));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Display: host buffer"), out.rfind("Display: host buffer")) << out;
    // The frame composed before the change is shown at the old size.
    PortSettings::Get()->output_res = 0;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(flip(second));
    EXPECT_TRUE(flip(video_out));
    EXPECT_TRUE(flip(second));
    out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(upscaler->DisplayOverride(SecondVideoOut, display));
    EXPECT_EQ(display.width, 1280u);
    EXPECT_EQ(display.height, 720u);
    std::size_t lines = 0;
    for (std::size_t at = out.find("Display: host buffer 1280x720 (live)"); at != std::string::npos;
         at = out.find("Display: host buffer 1280x720 (live)", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u) << out;
    scheduler->Finish();
}

// Views of the UI image in other formats: a UNORM view of an SRGB image, the
// same view for the same request, another for other components.
TEST_F(ScaledPathTest, MirrorsAreMadeOncePerFormatAndMapping) {
    PortSettings::Get()->upscaler = 0;
    const Common::SlotId srgb = Slot(vk::Format::eR8G8B8A8Srgb, 1920, 1080);
    StartFrame();
    camera->gbuffer_depth = Common::NullSlotId;
    upscaler->OnDraw(upscaler->ui_trigger_vs, srgb, Common::NullSlotId, false);
    ASSERT_TRUE(upscaler->composing);
    EXPECT_EQ(upscaler->ui_format, vk::Format::eR8G8B8A8Srgb);
    std::vector<TemporalUpscaler::MirrorView> list;
    const vk::Image ui = upscaler->UiImage();
    const vk::ImageView unorm = upscaler->Mirror(ui, list, vk::Format::eR8G8B8A8Unorm, {});
    EXPECT_NE(unorm, vk::ImageView{});
    EXPECT_EQ(upscaler->Mirror(ui, list, vk::Format::eR8G8B8A8Unorm, {}), unorm);
    const vk::ComponentMapping swapped{vk::ComponentSwizzle::eB, vk::ComponentSwizzle::eG,
                                       vk::ComponentSwizzle::eR, vk::ComponentSwizzle::eA};
    EXPECT_NE(upscaler->Mirror(ui, list, vk::Format::eR8G8B8A8Unorm, swapped), unorm);
    EXPECT_NE(upscaler->Mirror(ui, list, vk::Format::eR8G8B8A8Srgb, {}), unorm);
    EXPECT_EQ(list.size(), 3u);
    // The redirection's own list gives one view per request too.
    TemporalUpscaler::Target first{}, again{};
    ASSERT_TRUE(upscaler->RedirectColor(srgb, View(vk::Format::eR8G8B8A8Unorm), first));
    ASSERT_TRUE(upscaler->RedirectColor(srgb, View(vk::Format::eR8G8B8A8Unorm), again));
    EXPECT_EQ(first.view, again.view);
    list.clear();
    scheduler->Finish();
}

// ---- Trigger-file dumps ----

std::vector<u8> ReadDump(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names of the dump files in dir, sorted.
std::vector<std::string> DumpNames(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".raw") {
            names.push_back(entry.path().filename().string());
        }
    }
    std::ranges::sort(names);
    return names;
}

// Run by the ctest entry that sets the dump switches (read once per
// process): TAA at 2560x1440 from the scene's proxy, one upscaler burst
// and two present triggers.
TEST_F(ScaledPathTest, DumpsEqualTheImagesReadBack) {
    const char* const trigger = std::getenv("TARVEX_DUMP_TRIGGER");
    const char* const present_trigger = std::getenv("TARVEX_PRESENT_DUMP_TRIGGER");
    const char* const folder = std::getenv("TARVEX_DUMP_DIR");
    if (trigger == nullptr || present_trigger == nullptr || folder == nullptr) {
        GTEST_SKIP() << "run by the dump case";
    }
    const std::filesystem::path dir = folder;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    PortSettings::Values& s = *PortSettings::Get();
    s.upscaler = Upscale::Taa;
    s.preset = 1;
    std::vector<u8> frame(std::size_t(1920) * 1080 * 4);
    for (std::size_t i = 0; i < frame.size(); i += 4) {
        frame[i] = 64, frame[i + 1] = 128, frame[i + 2] = 192, frame[i + 3] = 255;
    }
    Upload(*slots[ldr], frame.data(), frame.size());
    const std::vector<float> depths(std::size_t(1920) * 1080, Depth);
    Upload(*slots[depth], depths.data(), depths.size() * 4);
    bool all_upscaled = true;
    const auto upscale = [&] {
        StartFrame();
        upscaler->OnDraw(upscaler->ui_trigger_vs, ldr, depth, true);
        all_upscaled = all_upscaled && upscaler->upscaled;
    };
    // Waits until the GPU and then the priority thread (in order) are done.
    const auto drain = [&] {
        const auto done = std::make_shared<std::atomic<bool>>(false);
        scheduler->DeferPriorityOperation([done] { *done = true; });
        scheduler->Finish();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{120};
        while (!*done) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the dumps were never written";
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
    };

    // Failures are reported after the capture, which would swallow them.
    std::ofstream{trigger}.put('1');
    testing::internal::CaptureStdout();
    for (u32 calls = 0; calls < 30 && std::filesystem::exists(trigger); ++calls) {
        upscale();
    }
    const bool polled = !std::filesystem::exists(trigger);
    for (u32 i = 1; polled && i < 8; ++i) {
        upscale();
    }
    drain();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(polled) << "the trigger outlived 30 upscales\n" << out;
    ASSERT_TRUE(all_upscaled) << out;
    EXPECT_NE(out.find("Dump: frame 7 -> " + dir.string()), std::string::npos) << out;
    const std::vector<u8> output = ReadOwn(upscaler->OutputImage().image, 2560, 1440, 8);
    const std::vector<u8> motion = ReadOwn(upscaler->MotionImage().image, 2560, 1440, 4);
    upscale(); // past the burst: no dump
    drain();

    struct Expected {
        const char* suffix;
        std::size_t size;
    };
    // TAA renders the scene at output size: its proxy is 2560x1440 too.
    constexpr std::size_t Texels = std::size_t(2560) * 1440;
    const Expected files[] = {{"depth_2560x1440_f32.raw", Texels * 4},
                              {"input_2560x1440_rgba.raw", Texels * 4},
                              {"motion_2560x1440_rg16f.raw", Texels * 4},
                              {"output_2560x1440_rgba16f.raw", Texels * 8}};
    std::vector<std::string> expected;
    for (u32 f = 0; f < 8; ++f) {
        for (const Expected& file : files) {
            expected.push_back(fmt::format("f{:03d}_{}", f, file.suffix));
            std::error_code missing;
            EXPECT_EQ(std::filesystem::file_size(dir / expected.back(), missing), file.size)
                << expected.back() << "\n"
                << out;
        }
    }
    EXPECT_EQ(DumpNames(dir), expected);
    EXPECT_EQ(ReadDump(dir / "f007_output_2560x1440_rgba16f.raw"), output);
    EXPECT_EQ(ReadDump(dir / "f007_motion_2560x1440_rg16f.raw"), motion);
    const std::vector<u8> input = ReadDump(dir / "f007_input_2560x1440_rgba.raw");
    for (std::size_t i = 0; i < input.size(); ++i) {
        ASSERT_EQ(input[i], frame[i % 4]) << i;
    }
    const std::vector<u8> depth_bytes = ReadDump(dir / "f007_depth_2560x1440_f32.raw");
    std::vector<float> read_depths(depth_bytes.size() / 4);
    std::memcpy(read_depths.data(), depth_bytes.data(), depth_bytes.size());
    EXPECT_EQ(std::ranges::count(read_depths, Depth), std::ptrdiff_t(read_depths.size()));

    // The present dump: one frame per trigger, numbered on across triggers.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    StartFrame();
    vk::ImageView sampled{};
    ASSERT_TRUE(DisplayPass(video_out, sampled));
    TemporalUpscaler::Display display{};
    for (u32 round = 0; round < 2; ++round) {
        std::ofstream{present_trigger}.put('1');
        ASSERT_TRUE(upscaler->DisplayOverride(VideoOut, display));
        ASSERT_TRUE(upscaler->DisplayOverride(VideoOut, display)); // no second frame
        drain();
        EXPECT_FALSE(std::filesystem::exists(present_trigger));
    }
    const std::vector<std::string> names = DumpNames(dir);
    ASSERT_EQ(names.size(), 2u);
    const int first = std::atoi(names[0].c_str() + 1);
    EXPECT_EQ(names[0], fmt::format("f{:03d}_present_2560x1440_rgba.raw", first));
    EXPECT_EQ(names[1], fmt::format("f{:03d}_present_2560x1440_rgba.raw", first + 1));
    EXPECT_EQ(ReadDump(dir / names[1]), ReadOwn(display.image, 2560, 1440, 4));
    scheduler->Finish();
}

// The frame counts of the dump switches and the file names.
TEST(UpscalerRules, DumpCountsAndPaths) {
    struct Case {
        const char* text;
        const char* name;
        int count;
    };
    constexpr const char* burst = "TARVEX_DUMP_FRAMES";
    constexpr const char* present = "TARVEX_PRESENT_DUMP_COUNT";
    const Case cases[] = {{nullptr, burst, 8}, {nullptr, present, 1}, {"0", burst, 1},
                          {"-4", burst, 1},    {"1", burst, 1},       {"3", burst, 3},
                          {"12x", present, 1}, {"x", burst, 8}}; // no number: the default
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(Upscale::DumpCount(c.name, c.text), c.count) << (c.text ? c.text : "unset");
        testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(Upscale::DumpPath("out/dump", 0, "output", 3840, 2160, "rgba16f"),
              "out/dump/f000_output_3840x2160_rgba16f.raw");
    EXPECT_EQ(Upscale::DumpPath("d", 1234, "present", 1, 2, "bgra"),
              "d/f1234_present_1x2_bgra.raw");
    const std::string dir(480, 'd');
    EXPECT_TRUE(Upscale::DumpPath(dir, 7, "depth", 1706, 960, "f32"));
    EXPECT_FALSE(Upscale::DumpPath(dir, 7, "previous_history", 3840, 2160, "rgba32f"));
}

// Which draws start the UI: the fixed shader list or the trigger; with a
// fixed render size also any full-viewport draw, and the frame's size with
// up to 8 pixels to spare.
TEST(UpscalerRules, UiCandidatesAndFrameSizes) {
    EXPECT_TRUE(Upscale::UiCandidate(0x81d336ce, 0x1, false, false));
    EXPECT_TRUE(Upscale::UiCandidate(0x1, 0x1, false, false));
    EXPECT_FALSE(Upscale::UiCandidate(0x2, 0x1, true, false));
    EXPECT_TRUE(Upscale::UiCandidate(0x2, 0x1, true, true));
    EXPECT_FALSE(Upscale::UiCandidate(0x2, 0x1, false, true));
    struct Case {
        Size image;
        bool fixed;
        bool accepted;
    };
    const Case cases[] = {{{1920, 1080}, false, true}, {{1921, 1080}, false, false},
                          {{1284, 724}, true, true},   {{1288, 720}, true, false},
                          {{1280, 720}, true, true},   {{1279, 720}, true, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(Upscale::UiFrameSize(c.image, {1280, 720}, c.fixed), c.accepted)
            << c.image.width << "x" << c.image.height;
    }
}

// ---- The external back ends ----

TEST(UpscalerRules, JitterSignsOfTheBackEnds) {
    using Upscale::Backend;
    struct Case {
        bool invert_bit, fsr4_invert;
        float fsr3, fsr4, dlss;
    };
    const Case cases[] = {{false, false, 1, 1, 1},
                          {false, true, 1, -1, 1},
                          {true, false, -1, -1, -1},
                          {true, true, -1, 1, -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(Upscale::JitterSign(Backend::Fsr3, c.invert_bit, c.fsr4_invert), c.fsr3);
        EXPECT_EQ(Upscale::JitterSign(Backend::Fsr4, c.invert_bit, c.fsr4_invert), c.fsr4);
        EXPECT_EQ(Upscale::JitterSign(Backend::Dlss, c.invert_bit, c.fsr4_invert), c.dlss);
    }
}

// A published text is never rewritten: the same text is one copy, nine
// different texts are nine, and the first still reads as it did.
TEST(UpscalerRules, NoticeTextsStayAsPublished) {
    EXPECT_EQ(Upscale::PublishedNotice(nullptr), nullptr);
    std::string text = "model files missing";
    const char* first = Upscale::PublishedNotice(text.c_str());
    text[0] = 'X';
    EXPECT_STREQ(first, "model files missing");
    EXPECT_EQ(Upscale::PublishedNotice("model files missing"), first);
    std::vector<const char*> published;
    for (u32 i = 0; i < 9; ++i) {
        published.push_back(Upscale::PublishedNotice(("problem " + std::to_string(i)).c_str()));
    }
    std::ranges::sort(published);
    EXPECT_EQ(std::ranges::adjacent_find(published), published.end());
    EXPECT_STREQ(Upscale::PublishedNotice("problem 0"), "problem 0");
    EXPECT_STREQ(first, "model files missing");
}

class FakeFsr4 : public Upscale::Fsr4Front {
public:
    bool Record(const Upscale::Fsr4Frame& frame) override {
        frames.push_back(frame);
        return result;
    }
    const char* Problem() const override { return problem; }
    bool Fatal() const override { return fatal; }
    std::vector<Upscale::Fsr4Frame> frames;
    bool result = true;
    const char* problem = nullptr;
    bool fatal = false;
};

class FakeDlss : public Upscale::DlssBackend {
public:
    bool Available() const override { return true; }
    std::string Problem() const override { return {}; }
    int QualityForScale(float scale) const override {
        scales.push_back(scale);
        return scale >= 1.95f ? 3 : 1;
    }
    bool HasFeature(const Upscale::DlssFeatureDesc& desc) const override {
        return created && desc == feature;
    }
    bool CreateFeature(vk::CommandBuffer, const Upscale::DlssFeatureDesc& desc) override {
        feature = desc;
        created = create_result;
        ++creations;
        return create_result;
    }
    void ReleaseFeature() override { created = false; }
    bool Evaluate(vk::CommandBuffer, const Upscale::DlssFrame& frame) override {
        frames.push_back(frame);
        return evaluate_result;
    }
    mutable std::vector<float> scales;
    Upscale::DlssFeatureDesc feature{};
    bool created = false;
    u32 creations = 0;
    bool create_result = true;
    bool evaluate_result = true;
    std::vector<Upscale::DlssFrame> frames;
};

// FSR 4: the frame's values and jitter sign, the notice published once per
// text and cleared after a success, and only a fatal failure falls back.
TEST_F(UpscalerTest, Fsr4FramesNoticesAndFallback) {
    PortSettings::Values& s = *PortSettings::Get();
    auto owned = std::make_unique<FakeFsr4>();
    FakeFsr4& front = *owned;
    upscaler->fsr4 = std::move(owned);
    upscaler->fsr4_device = true;
    s.upscaler = 2;
    s.sharpen = true;
    s.sharpness = 1.5f;
    s.fsr4_invert_jitter = true;
    EXPECT_TRUE(upscaler->UseFsr4());
    upscaler->jitter = {0.25f, -0.125f};
    const auto record = [&] {
        return upscaler->RecordFsr4({}, {}, {}, 1280, 720, 1920, 1080, 16.0f);
    };
    EXPECT_TRUE(record());
    const Upscale::Fsr4Frame& frame = front.frames.back();
    EXPECT_EQ(frame.jitter_x, -0.25f);
    EXPECT_EQ(frame.jitter_y, 0.125f);
    EXPECT_EQ(frame.sharpness, 1.0f);
    EXPECT_TRUE(frame.sharpen);
    EXPECT_EQ(frame.camera_far, 3000.0f);
    EXPECT_EQ(frame.render_width, 1280u);
    EXPECT_EQ(frame.output.width, 1920u);
    {
        TestSupport::DisabledOptimizations invert{Upscale::InvertJitterBit};
        record();
        EXPECT_EQ(front.frames.back().jitter_x, 0.25f);
    }
    // A problem: published once, the same pointer while it lasts.
    std::string text = "fsr4 problem";
    front.problem = text.c_str();
    front.result = false;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(record());
    const char* notice = s.upscaler_fallback_message.load();
    ASSERT_NE(notice, nullptr);
    EXPECT_STREQ(notice, "fsr4 problem");
    EXPECT_FALSE(record());
    EXPECT_EQ(s.upscaler_fallback_message.load(), notice);
    // Not fatal: the mode stays.
    EXPECT_EQ(s.upscaler.load(), 2);
    EXPECT_FALSE(upscaler->fsr4_failed);
    front.problem = nullptr;
    front.result = true;
    record();
    EXPECT_EQ(s.upscaler_fallback_message.load(), nullptr);
    EXPECT_STREQ(notice, "fsr4 problem");
    // Fatal: FSR 3.1 from now on, with a fresh history.
    front.problem = "no device support";
    front.result = false;
    front.fatal = true;
    upscaler->reset_history = false;
    EXPECT_FALSE(record());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Upscaler: falling back to FSR 3.1\n");
    EXPECT_EQ(s.upscaler.load(), 1);
    EXPECT_TRUE(upscaler->fsr4_failed);
    EXPECT_TRUE(upscaler->reset_history);
    EXPECT_FALSE(upscaler->UseFsr4());
    s.fsr4_invert_jitter = false;
    s.sharpen = false;
    s.sharpness = 0.3f;
    s.upscaler_fallback_message = nullptr;
}

// DLSS: the feature follows the sizes (recreated, with a history reset,
// when the output changes), sharpness only with sharpening on, the DLSS
// jitter sign, and any failure falls back to FSR 3.1.
TEST_F(UpscalerTest, DlssFeaturesFramesAndFallback) {
    PortSettings::Values& s = *PortSettings::Get();
    FakeDlss fake;
    upscaler->dlss = &fake;
    s.upscaler = 5;
    s.reactive = true;
    EXPECT_TRUE(upscaler->UseDlss());
    EXPECT_FALSE(upscaler->ReactiveOn());
    upscaler->jitter = {0.25f, -0.125f};
    s.sharpen = false;
    s.sharpness = 1.5f;
    upscaler->reset_history = false;
    EXPECT_TRUE(upscaler->RecordDlss({}, {}, {}, 1280, 720, 1920, 1080, 16.0f, true));
    ASSERT_EQ(fake.scales, std::vector<float>{1.5f});
    EXPECT_EQ(fake.feature, (Upscale::DlssFeatureDesc{1280, 720, 1920, 1080, 1, true}));
    EXPECT_TRUE(upscaler->reset_history);
    ASSERT_EQ(fake.frames.size(), 1u);
    EXPECT_EQ(fake.frames[0].sharpness, 0.0f);
    EXPECT_TRUE(fake.frames[0].reset);
    EXPECT_EQ(fake.frames[0].jitter_x, 0.25f);
    EXPECT_EQ(fake.frames[0].motion.format, vk::Format::eR16G16Sfloat);
    EXPECT_EQ(fake.frames[0].output.width, 1920u);
    // The same sizes keep the feature.
    upscaler->reset_history = false;
    s.sharpen = true;
    {
        TestSupport::DisabledOptimizations invert{Upscale::InvertJitterBit};
        EXPECT_TRUE(upscaler->RecordDlss({}, {}, {}, 1280, 720, 1920, 1080, 16.0f, true));
    }
    EXPECT_EQ(fake.creations, 1u);
    EXPECT_FALSE(upscaler->reset_history);
    EXPECT_EQ(fake.frames.back().sharpness, 1.0f);
    EXPECT_EQ(fake.frames.back().jitter_x, -0.25f);
    // Output 2560x1440 at the same render size: scale 2.0, a new feature.
    EXPECT_TRUE(upscaler->RecordDlss({}, {}, {}, 1280, 720, 2560, 1440, 16.0f, false));
    EXPECT_EQ(fake.scales.back(), 2.0f);
    EXPECT_EQ(fake.feature, (Upscale::DlssFeatureDesc{1280, 720, 2560, 1440, 3, false}));
    EXPECT_EQ(fake.creations, 2u);
    EXPECT_TRUE(upscaler->reset_history);
    // A failed evaluation falls back.
    fake.evaluate_result = false;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(upscaler->RecordDlss({}, {}, {}, 1280, 720, 2560, 1440, 16.0f, false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Upscaler: DLSS failed; falling back to FSR 3.1\n");
    EXPECT_EQ(s.upscaler.load(), 1);
    EXPECT_TRUE(upscaler->dlss_failed);
    EXPECT_FALSE(upscaler->UseDlss());
    EXPECT_TRUE(upscaler->ReactiveOn());
    upscaler->dlss = nullptr;
    s.reactive = false;
    s.sharpen = false;
    s.sharpness = 0.3f;
}

// ---- The reactive mask ----

// The mask of a frame, read back: one pixel per case of the mask formula
// (scale 1.0, threshold 0.20, maximum 0.90), built at the composite draw;
// without a composite at the upscale point; with the setting off, nothing.
TEST_F(UpscalerTest, ReactiveMaskCasesReadBack) {
    PortSettings::Values& s = *PortSettings::Get();
    s.reactive_scale = 1.0f;
    s.reactive_threshold = 0.20f;
    s.reactive_max = 0.90f;
    struct Case {
        const char* name;
        Rgba opaque, composited;
        u8 mask;
    };
    const Case cases[] = {
        {"0.2 to 0.3", {0.2f, 0.2f, 0.2f, 1}, {0.3f, 0.2f, 0.2f, 1}, 85},
        {"0.2 to 0.22", {0.2f, 0.2f, 0.2f, 1}, {0.22f, 0.2f, 0.2f, 1}, 0},
        {"black stays black", {0, 0, 0, 1}, {0, 0, 0, 1}, 0},
        {"black to white, capped", {0, 0, 0, 1}, {1, 1, 1, 1}, 230},
        {"negative counts as 0", {-1, 0, 0, 1}, {0, 0, 0, 1}, 0},
    };
    constexpr u32 Count = std::size(cases);
    SceneImages(Count, 1);
    const auto fill = [&](bool composited) {
        std::vector<Rgba> texels;
        for (const Case& c : cases) {
            texels.push_back(composited ? c.composited : c.opaque);
        }
        UploadColor(texels);
    };
    const auto frame = [&](bool composite) {
        upscaler->OnFrameStart();
        camera->OnDisplayPass(0);
        StillCamera();
        camera->gbuffer_depth = depth;
        upscaler->OnSceneColor(color);
        fill(false);
        upscaler->OnBlendedSceneDraw();
        fill(true);
        if (composite) {
            upscaler->OnSceneComposite();
        }
    };
    // Off: nothing is taken.
    frame(true);
    EXPECT_FALSE(upscaler->snapshot_taken);
    EXPECT_FALSE(upscaler->reactive_built);
    s.reactive = true;
    for (const bool composite : {true, false}) {
        frame(composite);
        EXPECT_TRUE(upscaler->snapshot_valid);
        EXPECT_EQ(upscaler->reactive_built, composite);
        upscaler->OnDispatch(upscaler->upscale_before_cs);
        EXPECT_TRUE(upscaler->reactive_built);
        EXPECT_TRUE(upscaler->upscaled);
        const std::vector<u8> mask = ReadOwn(upscaler->ReactiveImage().image, Count, 1, 1);
        for (u32 i = 0; i < Count; ++i) {
            EXPECT_NEAR(int(mask[i]), int(cases[i].mask), 1)
                << cases[i].name << (composite ? "" : " (at the upscale point)");
        }
    }
    // A scene colour whose size differs from the context's render size gets
    // no mask at the composite draw.
    const Common::SlotId other = Slot(vk::Format::eR16G16B16A16Sfloat, Count * 2, 1);
    frame(false);
    ASSERT_TRUE(upscaler->snapshot_valid);
    upscaler->OnSceneColor(other);
    upscaler->OnSceneComposite();
    EXPECT_FALSE(upscaler->reactive_built);
    scheduler->Finish();
    // TAA takes no mask.
    s.upscaler = 4;
    EXPECT_FALSE(upscaler->ReactiveOn());
    s.reactive = false;
}

} // namespace TemporalUpscalerTest
} // namespace
