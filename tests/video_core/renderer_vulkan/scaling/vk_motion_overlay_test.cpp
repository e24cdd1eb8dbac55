// The camera-motion debug overlay on lavapipe with validation on (any
// message fails): its motion tint and reprojection error against a plain
// reference of the per-pixel formulas, the mode chosen by the mask bits, and
// the frames it skips (once reported per process).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/disabled_optimizations.h"
#include "tests/video_core/texture_cache/image_objects_fixture.h"
#include "video_core/renderer_vulkan/scaling/vk_camera_motion.h"

namespace {

using Vulkan::CameraMotion;
using namespace VideoCore::Testing;

// Overlaid frames read back from the GPU are compared with the same frames worked out on the CPU.
// The fixture owns a CameraMotion that finds its images through the fixture's slot list. A test
// makes a depth and a display slot and uploads texels; Boundary then sets the camera, runs
// OnDisplayPass and downloads the result, which ReferenceOverlay predicts pixel by pixel from
// MakeConstants and the test's own copy of the frame. History carries over between boundaries, so
// an error picture depends on the call before it. The tests of skipped frames check captured
// stdout instead, through a flag that outlives a single test.
constexpr u64 ModeBit(u32 mode) {
    return u64{1} << (Vulkan::OverlayModeFirstBit + mode - 1);
}

TEST(MotionOverlayMode, LowestOfBits20To23Wins) {
    struct Case {
        u64 mask;
        u32 mode;
    };
    // A mask without a mode bit gives mode 0, and the bits just outside the range, 19 and 24, must
    // not count. With several bits set the lowest decides, so a full mask gives 1.
    const Case cases[] = {
        {0, 0},
        {ModeBit(1), 1},
        {ModeBit(2), 2},
        {ModeBit(3), 3},
        {ModeBit(4), 4},
        {ModeBit(1) | ModeBit(3), 1},
        {ModeBit(2) | ModeBit(4), 2},
        {u64{1} << 19 | u64{1} << 24, 0},
        {~u64{0}, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::OverlayMode(c.mask), c.mode) << std::hex << c.mask;
    }
}

using Rgba8 = std::array<u8, 4>;

// ---- A plain reference of the overlay's per-pixel formulas ----

struct OverlayPixel {
    float u, v;
    bool sky;
    // In pixels with y downwards, from where the surface is now to where it was in the previous
    // frame, jitter left out.
    float motion_x, motion_y;
};

OverlayPixel ReprojectPixel(const CameraMotion::Constants& k, float depth, u32 x, u32 y) {
    OverlayPixel o{};
    o.u = (float(x) + 0.5f) / k.size[0];
    o.v = (float(y) + 0.5f) / k.size[1];
    // Jitter is in pixels, so it is divided by the size before it is taken off. The position
    // without jitter is used both to rebuild the point and as the start of the motion; a still
    // camera therefore gives zero motion whatever the jitter.
    const float su = o.u - k.jitter[0] / k.size[0];
    const float sv = o.v - k.jitter[1] / k.size[1];
    const float nx = su * 2.0f - 1.0f, ny = 1.0f - sv * 2.0f;
    o.sky = depth >= 1.0f;
    // The bound keeps the divisor negative, so a depth at or just above proj[2] neither divides by
    // zero nor flips the sign of z.
    const float z = o.sky ? 1.0f : k.proj[3] / std::min(depth - k.proj[2], -1e-8f);
    // The sky gets w = 0: the translation column then adds nothing and only a rotation of the
    // camera can move it.
    const std::array<float, 4> position{nx * z / k.proj[0], ny * z / k.proj[1], z,
                                        o.sky ? 0.0f : 1.0f};
    std::array<float, 3> prev{};
    for (u32 r = 0; r < 3; ++r) {
        for (u32 c = 0; c < 4; ++c) {
            prev[r] += k.reproject[r][c] * position[c];
        }
    }
    // A point on or behind the previous camera's plane would divide by zero or be mirrored; the
    // bound keeps the divisor positive.
    const float pz = std::max(prev[2], 1e-4f);
    const float px = prev[0] * k.prev_proj[0] / pz, py = prev[1] * k.prev_proj[1] / pz;
    o.motion_x = (px * 0.5f + 0.5f - su) * k.size[0];
    // Clip y points up and pixel y down, hence the subtraction, the inverse of the step that made
    // ny.
    o.motion_y = (0.5f - py * 0.5f - sv) * k.size[1];
    return o;
}

// Clamps first, so values out of range saturate instead of wrapping in the cast, then rounds to
// the nearest step: 0.375 * 255 = 95.6 becomes 96.
u8 ToUnorm(float value) {
    return u8(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
}

float FromUnorm(u8 value) {
    return float(value) / 255.0f;
}

// The vectors hold width * height texels, row by row. The history is read in mode 4 only and may
// stay empty for the tint.
struct OverlayFrame {
    u32 width, height;
    std::vector<float> depth;
    std::vector<Rgba8> current;
    std::vector<Rgba8> history; // what the previous overlay found
};

// The expected texel for one pixel: mode 4 gives the reprojection error, any other mode the motion
// tint. Alpha is passed through from the current frame in both.
Rgba8 ReferenceOverlay(const CameraMotion::Constants& k, const OverlayFrame& f, u32 x, u32 y) {
    const std::size_t at = std::size_t(y) * f.width + x;
    const OverlayPixel o = ReprojectPixel(k, f.depth[at], x, y);
    const Rgba8& c = f.current[at];
    Rgba8 out{0, 0, 0, c[3]};
    if (k.mode == 4) {
        // The stored frame was drawn with its own jitter, so the lookup adds the previous jitter
        // and removes this frame's. With a motion of 4 and jitters of 0.375 and 0.125, pixel x
        // looks at x + 0.5 + 4 + 0.25, which floors to x + 4.
        const int qx =
            int(std::floor(o.u * k.size[0] + o.motion_x + k.previous_jitter[0] - k.jitter[0]));
        const int qy =
            int(std::floor(o.v * k.size[1] + o.motion_y + k.previous_jitter[1] - k.jitter[1]));
        const bool inside = qx >= 0 && qy >= 0 && qx < int(f.width) && qy < int(f.height);
        // Outside the frame the history counts as black, so the error there is the current colour
        // itself, times four.
        const Rgba8 prev = inside ? f.history[std::size_t(qy) * f.width + qx] : Rgba8{0, 0, 0, 255};
        for (u32 i = 0; i < 3; ++i) {
            // Four times the difference: 10 steps of 255 show as 40, and 64 or more saturate at
            // 255.
            out[i] = ToUnorm(std::abs(FromUnorm(prev[i]) - FromUnorm(c[i])) * 4.0f);
        }
        return out;
    }
    const std::array<float, 3> tint =
        o.sky ? std::array<float, 3>{0.0f, 0.0f, 0.3f}
              : std::array<float, 3>{0.5f + o.motion_x / 128.0f, 0.5f + o.motion_y / 128.0f, 0.5f};
    // A quarter of the picture shows through the tint. No motion is mid-grey, and 64 pixels either
    // way reach the ends of the tint's range, since 64 / 128 = 0.5.
    for (u32 i = 0; i < 3; ++i) {
        out[i] = ToUnorm(FromUnorm(c[i]) * 0.25f + tint[i] * 0.75f);
    }
    return out;
}

// ---- The overlay on lavapipe ----

// The skip line is printed once per process; tests of this binary share
// that, in any order and repetition.
bool skip_line_printed = false;

// The exact text is compared only for the first skip in the process; after that the line must not
// appear again, whatever the frame. The flag is set from the output seen, so a missing line fails
// here and is still expected at the next skip.
void ExpectSkipLine(const std::string& out, const std::string& line) {
    const std::string prefix = "Camera motion: overlay skipped";
    if (!skip_line_printed) {
        EXPECT_EQ(out, line);
        skip_line_printed = out.find(prefix) != std::string::npos;
    } else {
        EXPECT_EQ(out.find(prefix), std::string::npos) << out;
    }
}

class MotionOverlayTest : public ImageObjectsTest {
protected:
    void SetUp() override {
        ImageObjectsTest::SetUp();
        // The variable is set only around the constructor, whose output shows that the overlay was
        // switched on, and removed before the assertion can return early.
        setenv("TARVEX_DEBUG_MOTION", "1", 1);
        testing::internal::CaptureStdout();
        camera = std::make_unique<CameraMotion>(
            Shared(), *scheduler,
            [this](Common::SlotId slot) { return slot < slots.size() ? slots[slot] : nullptr; },
            *runtime);
        const std::string out = testing::internal::GetCapturedStdout();
        unsetenv("TARVEX_DEBUG_MOTION");
        ASSERT_NE(out.find("GPU: camera motion debug overlay on\n"), std::string::npos) << out;
    }
    void TearDown() override {
        // Recorded work may still use the camera's objects, so it has to finish before they are
        // destroyed. The camera goes before the base fixture because it was built on the fixture's
        // scheduler and runtime.
        scheduler->Finish();
        camera.reset();
        ImageObjectsTest::TearDown();
    }

    // Makes an image and returns its index in the slot list, the same index the camera's lookup
    // callback takes. An index past the end of the list resolves to null.
    Common::SlotId Slot(vk::Format format, u32 width, u32 height, bool gpu_modified) {
        const bool depth = format == vk::Format::eD32Sfloat;
        VideoCore::ImageInfo info = MakeInfo(format, width, height, 1, 1, 1,
                                             depth ? VideoCore::ImageInfo::IsDepthProperty : 0);
        // A separate guest range for each slot: 0x10000000 for the first, 0x20000000 for the
        // second, further apart than the largest image here needs.
        info.guest_address = 0x10000000 * (slots.size() + 1);
        VideoCore::Image& image = Make(info);
        if (gpu_modified) {
            image.flags |= VideoCore::ImageFlagBits::GpuModified;
        }
        slots.push_back(&image);
        return Common::SlotId(slots.size() - 1);
    }

    // A camera translated between the frames (view and projection chosen
    // here), with this frame's jitter and the last one's.
    void MovedCamera(Common::SlotId depth) {
        const CameraMotion::Rows identity{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
        camera->view = camera->inverse_view = identity;
        // With this frame's view at identity, the reprojection is this matrix itself: a shift
        // without rotation, so near surfaces move further than distant ones and the sky stays
        // still.
        camera->prev_view = {{{1, 0, 0, 0.025f}, {0, 1, 0, -0.0125f}, {0, 0, 1, 0}}};
        camera->proj = camera->prev_proj = {1.0f, 1.0f, 1.0f, -0.1f};
        // With these jitters and the depths the tests use, history lookups land at least an eighth
        // of a pixel away from a texel edge, so small float differences between shader and
        // reference cannot pick another texel.
        camera->jitter = {0.125f, 0.25f};
        camera->previous_jitter = {0.375f, 0.125f};
        camera->valid = camera->prev_valid = true;
        camera->gbuffer_depth = depth;
    }

    // One frame boundary: the overlay of `display`, read back.
    std::vector<Rgba8> Boundary(Common::SlotId depth, Common::SlotId display) {
        // Set before each pass, so that successive boundaries start from the same camera state.
        MovedCamera(depth);
        camera->OnDisplayPass(display);
        VideoCore::Image& image = *slots[display];
        const std::size_t pixels = std::size_t(image.info.width) * image.info.height;
        const std::vector<u8> bytes = Download(image, pixels * 4);
        std::vector<Rgba8> out(pixels);
        std::memcpy(out.data(), bytes.data(), bytes.size());
        return out;
    }

    // The first `rows` rows of a colour image.
    std::vector<u8> ReadRows(VideoCore::Image& image, u32 rows) {
        const std::size_t bytes = std::size_t(image.info.width) * rows * 4;
        // The buffer goes into the fixture's list rather than a local, so it outlives the recorded
        // copy.
        HostBuffer& target = buffers.emplace_back(Shared(), bytes);
        runtime->Transit(&image, vk::ImageLayout::eTransferSrcOptimal, Stage::eCopy,
                         Access::eTransferRead);
        runtime->FlushBarriers();
        const vk::BufferImageCopy region{
            0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {}, {image.info.width, rows, 1}};
        scheduler->Record(
            [dst = *target.buffer, src = image.Handle(), region](vk::CommandBuffer cmd) {
                cmd.copyImageToBuffer(src, vk::ImageLayout::eTransferSrcOptimal, dst, region);
            });
        // The mapped bytes are valid only once the copy has run.
        scheduler->Finish();
        return {target.mapped, target.mapped + bytes};
    }

    void UploadColor(Common::SlotId display, const std::vector<Rgba8>& texels) {
        Upload(*slots[display], texels.data(), texels.size() * 4);
    }

    std::vector<VideoCore::Image*> slots;
    std::unique_ptr<CameraMotion> camera;
};

// Repeatable noise: the same seed gives the same picture, and neighbouring texels differ, so a
// lookup one texel off shows up. Alpha is noise too, which tests that the overlay keeps it.
std::vector<Rgba8> NoiseColors(u32 count, u32 seed) {
    std::vector<Rgba8> out(count);
    u32 state = seed;
    for (Rgba8& texel : out) {
        for (u8& channel : texel) {
            state = state * 1664525u + 1013904223u;
            // The top byte is taken because the low bits of such a generator repeat after a few
            // steps.
            channel = u8(state >> 24);
        }
    }
    return out;
}

// Allows one step of 255 per channel for rounding. Every mismatch is counted but only the first
// eight are printed; the final check fails on the total.
void ExpectPixelsNear(const std::vector<Rgba8>& got, const CameraMotion::Constants& k,
                      const OverlayFrame& frame) {
    u32 mismatches = 0;
    for (u32 y = 0; y < frame.height; ++y) {
        for (u32 x = 0; x < frame.width; ++x) {
            const Rgba8 want = ReferenceOverlay(k, frame, x, y);
            const Rgba8& have = got[std::size_t(y) * frame.width + x];
            for (u32 i = 0; i < 4; ++i) {
                if (std::abs(int(have[i]) - int(want[i])) > 1 && ++mismatches <= 8) {
                    ADD_FAILURE() << "mode " << k.mode << " pixel " << x << "," << y << " channel "
                                  << i << ": " << int(have[i]) << " != " << int(want[i]);
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST_F(MotionOverlayTest, TintThenReprojectionErrorMatchTheReference) {
    constexpr u32 Side = 64;
    const Common::SlotId depth = Slot(vk::Format::eD32Sfloat, Side, Side, true);
    const Common::SlotId display = Slot(vk::Format::eR8G8B8A8Unorm, Side, Side, true);
    // Surfaces at several distances, and the sky.
    constexpr std::array<float, 5> Depths{0.2f, 0.5f, 0.75f, 0.875f, 1.0f};
    OverlayFrame frame{Side, Side, std::vector<float>(Side * Side), {}, {}};
    for (u32 y = 0; y < Side; ++y) {
        for (u32 x = 0; x < Side; ++x) {
            // Runs of three pixels, shifted by one depth per row, so surfaces of different motion
            // and the sky border on each other throughout the frame.
            frame.depth[y * Side + x] = Depths[(x / 3 + y) % Depths.size()];
        }
    }
    Upload(*slots[depth], frame.depth.data(), frame.depth.size() * 4);
    TestSupport::DisabledOptimizations mask{0};

    frame.current = NoiseColors(Side * Side, 7);
    UploadColor(display, frame.current);
    const std::vector<Rgba8> tinted = Boundary(depth, display);
    // Sets the fields again, so that the expected constants come from the same state the overlay
    // was given.
    MovedCamera(depth);
    ExpectPixelsNear(tinted, camera->MakeConstants(Side, Side, 0), frame);

    // The next frame against the one the first overlay found.
    frame.history = frame.current;
    frame.current = NoiseColors(Side * Side, 11);
    UploadColor(display, frame.current);
    // Switches the same camera to the error view. The first overlay ran in mode 0, so this match
    // also requires that a tinting pass stores the frame it found, before the tint.
    mask.Set(ModeBit(4));
    const std::vector<Rgba8> error = Boundary(depth, display);
    ExpectPixelsNear(error, camera->MakeConstants(Side, Side, 4), frame);
}

// The first overlay compares with a history no overlay wrote: zeros.
TEST_F(MotionOverlayTest, FirstErrorComparesWithAnEmptyHistory) {
    constexpr u32 Side = 64;
    const Common::SlotId depth = Slot(vk::Format::eD32Sfloat, Side, Side, true);
    const Common::SlotId display = Slot(vk::Format::eR8G8B8A8Unorm, Side, Side, true);
    OverlayFrame frame{Side, Side, std::vector<float>(Side * Side, 0.5f), {}, {}};
    Upload(*slots[depth], frame.depth.data(), frame.depth.size() * 4);
    TestSupport::DisabledOptimizations mask{ModeBit(4)};
    frame.current = NoiseColors(Side * Side, 13);
    // Zeros match the black used outside the frame, so the expected error is four times the
    // current colour everywhere, clamped: 40 becomes 160.
    frame.history.assign(Side * Side, Rgba8{0, 0, 0, 0});
    UploadColor(display, frame.current);
    const std::vector<Rgba8> error = Boundary(depth, display);
    ExpectPixelsNear(error, camera->MakeConstants(Side, Side, 4), frame);
}

TEST_F(MotionOverlayTest, SceneSmallerThanTheFrameIsSkippedAndReportedOnce) {
    const Common::SlotId depth = Slot(vk::Format::eD32Sfloat, 1280, 720, true);
    const Common::SlotId display = Slot(vk::Format::eR8G8B8A8Unorm, 1920, 1080, true);
    for (int frame = 0; frame < 3; ++frame) {
        testing::internal::CaptureStdout();
        MovedCamera(depth);
        camera->OnDisplayPass(display);
        // The first pass may print the line and the other two must be silent; if an earlier test
        // has already printed it, all three must be.
        ExpectSkipLine(testing::internal::GetCapturedStdout(),
                       "Camera motion: overlay skipped (depth D32Sfloat, frame R8G8B8A8Unorm "
                       "1920x1080)\n");
    }
    // Holds in any test order, since either this test or an earlier one has seen the line.
    EXPECT_TRUE(skip_line_printed);
}

// Frames the overlay cannot take are left as they were: above 3840x2160
// pixels (the history buffers would be written past their end), and one the
// GPU has not written.
TEST_F(MotionOverlayTest, FramesItCannotTakeAreLeftAsTheyWere) {
    struct Case {
        u32 width, height;
        bool gpu_modified;
        const char* line;
    };
    const Case cases[] = {
        {3841, 2160, true,
         "Camera motion: overlay skipped (depth D32Sfloat, frame R8G8B8A8Unorm 3841x2160)\n"},
        {64, 64, false,
         "Camera motion: overlay skipped (depth D32Sfloat, frame R8G8B8A8Unorm 64x64)\n"},
    };
    for (const Case& c : cases) {
        const Common::SlotId depth = Slot(vk::Format::eD32Sfloat, c.width, c.height, true);
        const Common::SlotId display =
            Slot(vk::Format::eR8G8B8A8Unorm, c.width, c.height, c.gpu_modified);
        VideoCore::Image& image = *slots[display];
        // A clear to opaque red gives the image known contents to compare with after the skipped
        // pass.
        runtime->Transit(&image, vk::ImageLayout::eTransferDstOptimal, Stage::eClear,
                         Access::eTransferWrite);
        runtime->FlushBarriers();
        scheduler->Record([handle = image.Handle()](vk::CommandBuffer cmd) {
            const vk::ClearColorValue red{std::array<float, 4>{1.0f, 0.0f, 0.0f, 1.0f}};
            const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
            cmd.clearColorImage(handle, vk::ImageLayout::eTransferDstOptimal, red, range);
        });
        testing::internal::CaptureStdout();
        MovedCamera(depth);
        camera->OnDisplayPass(display);
        ExpectSkipLine(testing::internal::GetCapturedStdout(), c.line);
        // The first rows: a frame overlaid in mode 0 would be tinted there.
        const std::vector<u8> bytes = ReadRows(image, 4);
        for (std::size_t i = 0; i < bytes.size(); i += 4) {
            // Stops at the first changed texel; four rows of the wide frame are 15364 texels and
            // would otherwise flood the log.
            ASSERT_EQ((Rgba8{bytes[i], bytes[i + 1], bytes[i + 2], bytes[i + 3]}),
                      (Rgba8{255, 0, 0, 255}))
                << c.width << "x" << c.height << " texel " << i / 4;
        }
    }
}

// Every 200th overlay of the run prints the camera terms; the calls between
// print nothing.
TEST_F(MotionOverlayTest, EveryTwoHundredthOverlayPrintsTheCamera) {
    const Common::SlotId depth = Slot(vk::Format::eD32Sfloat, 8, 8, true);
    const Common::SlotId display = Slot(vk::Format::eR8G8B8A8Unorm, 8, 8, true);
    std::vector<u32> printed_at;
    std::string block;
    // Any 400 calls in a row hold exactly two that print, wherever the count stood at the start.
    // The test therefore checks the distance between them and not the call numbers.
    for (u32 call = 0; call < 400; ++call) {
        testing::internal::CaptureStdout();
        MovedCamera(depth);
        camera->OnDisplayPass(display);
        const std::string out = testing::internal::GetCapturedStdout();
        if (!out.empty()) {
            printed_at.push_back(call);
            block = out;
        }
    }
    ASSERT_EQ(printed_at.size(), 2u);
    EXPECT_EQ(printed_at[1] - printed_at[0], 200u);
    char want[512];
    // The projection terms are fixed text; the arguments are the three view rows, then the three
    // reprojection rows. The view is the identity, so the second group equals prev_view, with
    // 0.025 and -0.0125 in its last column.
    std::snprintf(want, sizeof(want),
                  "Camera motion: proj 1 1 1 -0.1 prev 1 1 1 -0.1\n"
                  "  view  %8.4f %8.4f %8.4f %9.3f | %8.4f %8.4f %8.4f %9.3f | %8.4f %8.4f %8.4f "
                  "%9.3f\n"
                  "  reproj %8.4f %8.4f %8.4f %9.4f | %8.4f %8.4f %8.4f %9.4f | %8.4f %8.4f %8.4f "
                  "%9.4f\n"
                  "  depth D32Sfloat 8x8, frame 8x8\n",
                  1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 1.0, 0.0, 0.0, 0.025,
                  0.0, 1.0, 0.0, -0.0125, 0.0, 0.0, 1.0, 0.0);
    EXPECT_EQ(block, want);
}

} // namespace
