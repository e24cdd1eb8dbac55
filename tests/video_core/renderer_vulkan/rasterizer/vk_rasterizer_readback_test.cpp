// What the GPU renders reaches guest memory: a triangle through the real
// command processor and the rasterizer on lavapipe (validation on, any
// message fails) into a linear colour target whose guest bytes, after the
// end-of-pipe event, equal a plain model of the triangle. With deferred
// readback a guest thread's read faults on the still protected page, waits
// for the command processor to land the copy and sees the GPU's bytes. The
// same scene drives the debug labels, the pass census (through a double of
// the frame capture), the pass labels (through a double of the GPU profiler)
// and the pass-boundary dumps.
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/port_stats.h"
#include "host/fault.h"
#include "tests/support/regex_check.h"
#include "tests/video_core/renderer_vulkan/placed_program.h"
#include "tests/video_core/renderer_vulkan/rasterizer/rasterizer_guest_fixture.h"
#include "video_core/renderer_vulkan/device/vk_gpu_profiler.h"

namespace {

using AmdGpu::Testing::Pm4;
using RasterizerTesting::At;

// Downloads of linear targets on, before the first cache reads the switch.
const bool readback_linear = [] { return ::setenv("TARVEX_READBACK_LINEAR", "1", 1) == 0; }();

constexpr u64 Guest = 0x10'9800'0000ull;
constexpr u64 VsAt = Guest + 0x1000;
constexpr u64 PsAt = Guest + 0x3000;
constexpr u64 TargetAt = Guest + 0x10000;
// Registered as a display buffer by the tests that draw into it; the
// registry keeps it for the rest of the process.
constexpr u64 DisplayAt = Guest + 0x20000;
constexpr u64 EopAt = Guest + 0x30000;
constexpr u32 Size = 64;
constexpr std::array<u8, 4> Background{0x20, 0x40, 0x60, 0x80};

// The triangle of vs_passthrough (clip corners (-1,-1), (3,-1), (-1,3))
// under a viewport of scale and offset Size / 4, clipped to the square
// [0, Size / 2); ps_interp_export writes (u, w, 1, 1).
struct ModelPixel {
    bool decided = false;
    bool inside = false;
    std::array<float, 4> colour{};
};

ModelPixel Model(u32 px, u32 py) {
    const float x = px + 0.5f, y = py + 0.5f;
    const float u = x / Size, w = y / Size;
    const float half = Size / 2.0f;
    const float edge_distance =
        std::min({std::abs(x), std::abs(y), std::abs(Size - x - y) / std::sqrt(2.0f),
                  std::abs(half - x), std::abs(half - y)});
    return {edge_distance >= 1.0f,
            u >= 0 && w >= 0 && u + w <= 1 && x < half && y < half,
            {u, w, 1.0f, 1.0f}};
}

// Every decided pixel of guest bytes: the model's colour inside, the
// background outside.
void CheckAgainstModel(const std::vector<u8>& pixels) {
    u32 inside = 0, outside = 0;
    for (u32 y = 0; y < Size; ++y) {
        for (u32 x = 0; x < Size; ++x) {
            const ModelPixel model = Model(x, y);
            if (!model.decided) {
                continue;
            }
            for (u32 c = 0; c < 4; ++c) {
                const u8 got = pixels[(y * Size + x) * 4 + c];
                if (model.inside) {
                    ASSERT_NEAR(got, std::round(model.colour[c] * 255.0f), 2.0) << x << "," << y;
                } else {
                    ASSERT_EQ(got, Background[c]) << x << "," << y << " (background)";
                }
            }
            (model.inside ? inside : outside) += 1;
        }
    }
    EXPECT_GT(inside, 800u);
    EXPECT_GT(outside, 800u);
}

struct RecordingProfiler final : Vulkan::GpuProfiler {
    RecordingProfiler() : GpuProfiler{nullptr} {}
    void WriteTimestamp(u64 label) override { timestamps.push_back(label); }
    void BeginFrame() override { ++frames; }
    std::vector<u64> timestamps;
    u32 frames = 0;
};

struct RecordingCapture final : Vulkan::FrameCapture::PassSink {
    void BeginPass(const std::array<const VideoCore::ImageInfo*, 8>& colors,
                   const std::array<u64, 8>& ids, u32 count, const VideoCore::ImageInfo* depth,
                   u64 depth_id, const std::string& census) override {
        lines.push_back(census);
        first_color = colors[0] != nullptr ? colors[0]->guest_address : 0;
        first_id = ids[0];
        color_count = count;
        had_depth = depth != nullptr || depth_id != 0;
    }
    std::vector<std::string> lines;
    u64 first_color = 0;
    u64 first_id = 0;
    u32 color_count = 0;
    bool had_depth = true;
};

class RasterizerReadbackTest : public RasterizerTesting::RasterizerGuestTest {
protected:
    RasterizerReadbackTest() : RasterizerGuestTest(Guest, "rasterizer readback test") {}

    void SetUp() override {
        if (deferred) {
            ::setenv("TARVEX_DEFERRED_READBACK", "1", 1);
        }
        RasterizerGuestTest::SetUp();
        ::unsetenv("TARVEX_DEFERRED_READBACK");
    }
    void TearDown() override {
        Vulkan::GpuProfiler::instance_ptr = nullptr;
        Vulkan::FrameCapture::pass_sink = nullptr;
        Vulkan::FrameCapture::state = 0;
        RasterizerGuestTest::TearDown();
    }

    // The triangle into the linear target, then an end-of-pipe interrupt.
    static Pm4 TriangleStream(u64 target = TargetAt) {
        ProgramPlacement::WriteWithTrailer(At<void>(VsAt), "vs_passthrough", 0x75);
        ProgramPlacement::WriteWithTrailer(At<void>(PsAt), "ps_interp_export", 0xF5);
        Pm4 s;
        ShaderProgramState(s, 0x2C08, PsAt);
        ShaderProgramState(s, 0x2C48, VsAt);
        ColorTargetState(s, target, Size);
        InterpolatedPassState(s, Size);
        s.Op(0x2D, {3, 2}); // DRAW_INDEX_AUTO
        s.Op(0x2D, {3, 2}); // the same pass again
        s.Eop(EopAt, 1, 2, 0x600D);
        return s;
    }

    static void FillTarget() {
        for (u32 i = 0; i < Size * Size; ++i) {
            std::memcpy(At<u8>(TargetAt) + i * 4, Background.data(), 4);
        }
    }

    // The target's bytes as a guest thread (with its fault stack) reads them.
    static std::vector<u8> ReadOnGuestThread() {
        auto result = std::async(std::launch::async, [] {
            Host::EnsureAltStack();
            std::vector<u8> bytes(Size * Size * 4);
            for (u32 i = 0; i < bytes.size(); ++i) {
                bytes[i] = *reinterpret_cast<volatile u8*>(TargetAt + i);
            }
            return bytes;
        });
        EXPECT_EQ(result.wait_for(std::chrono::seconds{120}), std::future_status::ready);
        return result.get();
    }

    std::size_t PendingReadbacks() {
        VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
        std::scoped_lock lock{cache.ReadbackMutex()};
        return cache.ReadbackState().Size();
    }

    bool deferred = false;
};

TEST_F(RasterizerReadbackTest, TheRenderedTargetIsInGuestMemoryAfterTheFence) {
    FillTarget();
    Run(TriangleStream());
    CheckAgainstModel(ReadOnGuestThread());
}

class DeferredReadbackTest : public RasterizerReadbackTest {
protected:
    DeferredReadbackTest() { deferred = true; }
};

TEST_F(DeferredReadbackTest, AGuestReadWaitsForTheCopyAndSeesTheGpuBytes) {
    ASSERT_TRUE(rasterizer->GetTextureCache().DeferredReadback());
    FillTarget();
    Run(TriangleStream());
    EXPECT_EQ(PendingReadbacks(), 1u);
    const u64 waits = [&] {
        std::scoped_lock lock{rasterizer->GetTextureCache().ReadbackMutex()};
        return rasterizer->GetTextureCache().ReadbackState().Stats().waits;
    }();
    CheckAgainstModel(ReadOnGuestThread());
    EXPECT_EQ(PendingReadbacks(), 0u);
    std::scoped_lock lock{rasterizer->GetTextureCache().ReadbackMutex()};
    EXPECT_EQ(rasterizer->GetTextureCache().ReadbackState().Stats().waits - waits, 1u);
}

// The command processor is busy on something else while a guest thread
// waits for its copy: each interval that passes is reported, and the wait
// goes on until the copy has landed.
TEST_F(DeferredReadbackTest, ALongWaitIsReportedNamingTheAddress) {
    FillTarget();
    Run(TriangleStream());
    VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
    cache.SetWaitReportInterval(std::chrono::milliseconds{20});
    auto reported = std::make_shared<std::atomic<bool>>(false);
    liverpool->SendCommand<false>([&cache, reported] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{120};
        while (cache.LongWaitReports() < 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        *reported = cache.LongWaitReports() >= 2;
    });
    CheckAgainstModel(ReadOnGuestThread());
    EXPECT_TRUE(reported->load());
}

TEST_F(RasterizerReadbackTest, OnePassGetsOneLabelledTimestamp) {
    RecordingProfiler profiler;
    Vulkan::GpuProfiler::instance_ptr = &profiler;
    Run(TriangleStream());
    ASSERT_EQ(profiler.timestamps.size(), 1u); // two draws, one pass
    const std::string& text = profiler.label_names.at(profiler.timestamps[0]);
    EXPECT_TRUE(TestSupport::MatchesRegex(
        text, "pass 64x64 \\[R8G8B8A8Unorm \\] depth - vs [0-9a-f]{16} ps [0-9a-f]{16}"));
    rasterizer->Finish(); // the pass closes; the next draw opens another
    rasterizer->Draw(false, 0, nullptr);
    ASSERT_EQ(profiler.timestamps.size(), 2u);
    EXPECT_EQ(profiler.timestamps[1], profiler.timestamps[0]);
    EXPECT_EQ(profiler.label_names.size(), 1u);
    rasterizer->Finish();
}

TEST_F(RasterizerReadbackTest, ACapturedPassIsDescribedWithItsCensus) {
    RecordingCapture capture;
    Vulkan::FrameCapture::pass_sink = &capture;
    Vulkan::FrameCapture::state = 1;
    Run(TriangleStream());
    // Armed: the pass begin is described (the second draw may continue it).
    ASSERT_GE(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0], "state samples c1 d0 r1 equal shading 0 | stencil t0 w0 c0 | "
                                "zclear none | ds - | fb 0 | area 64x64");
    EXPECT_EQ(capture.first_color, TargetAt);
    EXPECT_NE(capture.first_id, 0u);
    EXPECT_EQ(capture.color_count, 1u);
    EXPECT_FALSE(capture.had_depth);
    EXPECT_EQ(rasterizer->PassDiagnostics().Targets().size(), 1u);
}

// Without camera motion only the profiler's frame bookkeeping runs.
TEST_F(RasterizerReadbackTest, AProfiledDrawIntoADisplayBufferStartsAFrame) {
    RecordingProfiler profiler;
    Vulkan::FrameCapture::AddDisplayBuffer(DisplayAt);
    Vulkan::GpuProfiler::instance_ptr = &profiler;
    Vulkan::CameraMotion& camera = rasterizer->GetCameraMotion();
    camera.active = camera.debug = false;
    const u64 frames = PortStats::gpu_frames.load();
    Run(TriangleStream(DisplayAt));
    EXPECT_EQ(profiler.frames, 2u);
    EXPECT_EQ(PortStats::gpu_frames.load() - frames, 2u);
}

// With camera motion active, the frame start that closes the scene also
// does the frame bookkeeping: once per draw into the display buffer, with
// or without the profiler, and never twice.
TEST_F(RasterizerReadbackTest, AFrameStartWithCameraMotionIsCountedOnce) {
    Vulkan::FrameCapture::AddDisplayBuffer(DisplayAt);
    ASSERT_TRUE(rasterizer->GetCameraMotion().Active());
    for (const bool profiled : {false, true}) {
        RecordingProfiler profiler;
        Vulkan::GpuProfiler::instance_ptr = profiled ? &profiler : nullptr;
        const u64 frames = PortStats::gpu_frames.load();
        Run(TriangleStream(DisplayAt));
        EXPECT_EQ(PortStats::gpu_frames.load() - frames, 2u) << profiled;
        EXPECT_EQ(profiler.frames, profiled ? 2u : 0u);
        Vulkan::GpuProfiler::instance_ptr = nullptr;
    }
}

// Labels follow TARVEX_VK_MARKERS ("t": both kinds, and no draw pipe; "0"
// or unset: none, while every call still drains).
TEST_F(RasterizerReadbackTest, LabelsFollowTheSwitch) {
    const char* value = std::getenv("TARVEX_VK_MARKERS");
    const bool on = value != nullptr && (value[0] == '1' || value[0] == 't' || value[0] == 'y');
    const u64 before = rasterizer->LabelsRecorded();
    rasterizer->ScopeMarkerBegin("guest scope", true);
    rasterizer->ScopedMarkerInsertColor("guest point", 0xFF0000FFu, true);
    rasterizer->ScopedMarkerInsert("host point", false);
    u32 calls = 0;
    rasterizer->ScopeMarker([&] { ++calls; }, "host {} {:#x}", "scope", 0x10);
    rasterizer->ScopeMarkerEnd(true);
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(rasterizer->LabelsRecorded() - before, on ? 6u : 0u);
    if (on) {
        EXPECT_FALSE(rasterizer->UseDrawPipe());
    }
    rasterizer->Finish();
}

// With TARVEX_DIAG_IMAGES "1" and a capture running, the pass's target is
// dumped when a dispatch ends the pass.
TEST_F(RasterizerReadbackTest, APassEndDumpsItsTargetWhileCapturing) {
    const char* images = std::getenv("TARVEX_DIAG_IMAGES");
    const char* folder = std::getenv("TARVEX_DIAG_DIR");
    if (images == nullptr || images[0] != '1' || folder == nullptr) {
        GTEST_SKIP() << "needs TARVEX_DIAG_IMAGES=1 and TARVEX_DIAG_DIR";
    }
    RecordingCapture capture;
    Vulkan::FrameCapture::pass_sink = &capture;
    Vulkan::FrameCapture::state = 2;
    Run(TriangleStream());
    rasterizer->DiagPassBoundary(true);
    u32 found = 0;
    for (const auto& entry : std::filesystem::directory_iterator{folder}) {
        const std::string name = entry.path().filename();
        if (TestSupport::RegexMatch(name, "[0-9]{3}_p[0-9]{3}_1098010000_64x64_p64_b4_f37\\.raw")) {
            ++found;
            EXPECT_EQ(entry.file_size(), Size * Size * 4u);
        }
    }
    EXPECT_GE(found, 1u);
}

} // namespace
