// Camera and object motion on lavapipe with validation on (any message
// fails): camera blocks recognised by their rule, the motion pass against a
// plain reference of its per-pixel steps, object motion's records, image
// and off switch.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/emulator_settings.h"
#include "port/port_settings.h"
#include "shader_recompiler/backend/spirv/motion_vectors.h"
#include "tests/support/half_float.h"
#include "tests/support/vulkan/image_barrier.h"
#include "tests/video_core/renderer_vulkan/gpu_objects.h"
#include "tests/video_core/renderer_vulkan/scheduler_fixture.h"
#include "video_core/renderer_vulkan/device/vk_allocator.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/scaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/scaling/vk_object_motion.h"

namespace {
namespace MotionTest {

using Block = std::array<float, Vulkan::CameraMotion::BlockFloats>;
using Rows = Vulkan::CameraMotion::Rows;

constexpr float Reciprocal = 1.0f / 3000.0f;
// Edge in pixels of the depth and motion images in Run. D32 and RG16F both take 4 bytes a pixel,
// so one buffer of Size * Size * 4 = 16384 bytes holds either image tightly packed.
constexpr u32 Size = 64;

// A camera at `eye` turned by `yaw` radians about the y axis, with the
// projection terms chosen here.
struct Camera {
    std::array<float, 3> eye{};
    float yaw = 0.0f;
};

// Builds a block the camera code accepts; floats not set here stay 0. Tests spoil one float by its
// index, so the layout matters: 0 and 1 marker and reciprocal, 4 and 5 size, 8 to 19 world to
// view, 52, 57, 62 and 63 projection, 180 to 191 view to world.
Block MakeBlock(const Camera& camera = {}, float width = 1280.0f, float height = 720.0f) {
    Block block{};
    block[0] = 3000.0f;
    block[1] = Reciprocal;
    block[4] = width;
    block[5] = height;
    const float c = std::cos(camera.yaw), s = std::sin(camera.yaw);
    // World to view: R^T (p - eye); view to world: R p + eye.
    const Rows rotation{{{c, 0, s, 0}, {0, 1, 0, 0}, {-s, 0, c, 0}}};
    for (u32 r = 0; r < 3; ++r) {
        float translation = 0.0f;
        for (u32 k = 0; k < 3; ++k) {
            // The transpose of a rotation is its inverse, so swapping the indices here and not two
            // lines below makes the two matrices undo one another.
            block[8 + 4 * r + k] = rotation[k][r];
            translation -= rotation[k][r] * camera.eye[k];
            block[180 + 4 * r + k] = rotation[r][k];
        }
        // Lands at 11, 15 and 19. With no yaw and the eye at x = 1, row 0 becomes {1, 0, 0, -1};
        // tests read that -1 back as view[0][3] to tell which camera was kept.
        block[8 + 4 * r + 3] = translation;
        block[180 + 4 * r + 3] = camera.eye[r];
    }
    // With these terms depth = 1.0001 - 1 / z: depth 0 lies at z = 0.9999 and depth 1 at z =
    // 10000. The x and y scales are 1.2 and 1.6.
    block[52] = 1.2f;
    block[57] = 1.6f;
    block[62] = 1.0001f;
    block[63] = -1.0f;
    return block;
}

// The motion pass's steps for one pixel, written out in double precision.
std::array<double, 2> ReferenceMotion(const Vulkan::CameraMotion::Constants& k, double depth, u32 x,
                                      u32 y, const std::array<float, 4>* object) {
    // The result is the previous position minus the current one, in pixels with y down. Working in
    // double keeps the reference's own rounding far below the tolerance in Check.
    const double w = k.size[0], h = k.size[1];
    // The + 0.5 takes the pixel's centre. Jitter is in pixels, so it is divided by the size before
    // it is taken out; 0.25 at width 64 shifts u by about 0.0039.
    const double scene_u = (x + 0.5) / w - k.jitter[0] / w;
    const double scene_v = (y + 0.5) / h - k.jitter[1] / h;
    // v grows downwards and clip y upwards, hence the flipped sign; the last step flips it back.
    const double nx = scene_u * 2 - 1, ny = 1 - scene_v * 2;
    const bool sky = depth >= 1.0;
    // Inverts the projection's depth: 0.2 gives -1 / (0.2 - 1.0001), about 1.25, and 0.9 gives
    // about 9.99. The bound of -1e-8 keeps the divisor negative, so z neither divides by zero nor
    // changes sign.
    const double z = sky ? 1.0 : k.proj[3] / std::min(depth - k.proj[2], -1e-8);
    // The sky gets w = 0, which cancels the translation column of reproject: it is a direction
    // that turns with the camera but does not shift when the camera moves.
    const std::array<double, 4> p{nx * z / k.proj[0], ny * z / k.proj[1], z, sky ? 0.0 : 1.0};
    std::array<double, 3> prev{};
    for (u32 r = 0; r < 3; ++r) {
        for (u32 c = 0; c < 4; ++c) {
            prev[r] += k.reproject[r][c] * p[c];
        }
    }
    // A point that was at or behind the previous camera would divide by zero or flip its sign, so
    // its depth is held at 1e-4 or more.
    const double pz = std::max(prev[2], 1e-4);
    const double px = prev[0] * k.prev_proj[0] / pz, py = prev[1] * k.prev_proj[1] / pz;
    std::array<double, 2> motion{((px * 0.5 + 0.5) - scene_u) * w,
                                 ((0.5 - py * 0.5) - scene_v) * h};
    if (k.mode == 1 && object != nullptr) {
        const auto& o = *object;
        // The object's motion counts where its stored depth agrees with this pixel's to 1% of the
        // distance to proj[2]. For the depth of column 20, 0.4222, the margin is about 0.0058,
        // while neighbouring columns of the ramp differ by 0.0111, so that one column matches.
        const double threshold = std::max(2e-7, (k.proj[2] - depth) * 0.01);
        // The third component marks a written texel and the fourth is its depth. A motion that is
        // infinite or not a number falls back to the camera's.
        if (o[2] > 0.99 && std::abs(o[3] - depth) < threshold && std::isfinite(o[0]) &&
            std::isfinite(o[1])) {
            motion = {o[0], o[1]};
        }
    }
    return motion;
}

// A depth ramp across x (0.2 to 0.9) with row 10 at 1.0, the sky.
float DepthAt(u32 x, u32 y) {
    // Used both for the upload in Run and for the reference in Check, so both sides see the same
    // float for a pixel.
    return y == 10 ? 1.0f : 0.2f + 0.7f * float(x) / float(Size - 1);
}

// Owns a Size by Size image with its memory and view. The destructor does not wait for the device,
// so recorded work that uses the image has to be finished before the object leaves scope.
struct TestImage {
    TestImage(const Vulkan::Instance& instance, vk::Format format, vk::ImageUsageFlags usage,
              vk::ImageAspectFlags aspect_)
        : device{instance.GetDevice()}, allocator{instance.GetAllocator()}, aspect{aspect_} {
        const vk::ImageCreateInfo info{{},
                                       vk::ImageType::e2D,
                                       format,
                                       {Size, Size, 1},
                                       1,
                                       1,
                                       vk::SampleCountFlagBits::e1,
                                       vk::ImageTiling::eOptimal,
                                       usage};
        // EXPECT and not ASSERT, because a fatal GoogleTest assertion returns from the function
        // and cannot be used in a constructor.
        EXPECT_EQ(allocator.CreateImage(info, {}, image, allocation), vk::Result::eSuccess);
        view = device.createImageView(
            {{}, image, vk::ImageViewType::e2D, format, {}, {aspect, 0, 1, 0, 1}});
    }
    ~TestImage() {
        // The view refers to the image, so it is destroyed first.
        device.destroyImageView(view);
        allocator.DestroyImage(image, allocation);
    }
    void Transition(vk::CommandBuffer cmd, vk::ImageLayout from, vk::ImageLayout to) const {
        TestSupport::Transition(cmd, image, from, to, 1, aspect);
    }
    vk::Device device;
    Vulkan::MemoryAllocator& allocator;
    vk::ImageAspectFlags aspect;
    vk::Image image;
    Vulkan::Allocation* allocation = nullptr;
    vk::ImageView view;
};

using TestSupport::HalfToFloat;

// Holds one camera and its scheduler per test. Tests play frames by calling Offer for a block and
// Boundary for the end of a frame, then read the camera's fields or run the pass.
class CameraMotion : public SchedulerTesting::SchedulerTest {
protected:
    void SetUp() override {
        SchedulerTest::SetUp();
        scheduler = Make(false);
        camera = std::make_unique<Vulkan::CameraMotion>(Shared(), *scheduler);
    }
    void TearDown() override {
        // The camera was built on the scheduler, so it goes first, and both go before the base
        // fixture is torn down.
        camera.reset();
        scheduler.reset();
        SchedulerTest::TearDown();
    }

    void Offer(const Block& block) { camera->OnConstants(block); }
    // Ends a frame: the camera taken during it becomes the previous one, and the next block
    // offered counts as the new frame's first. No display image is named.
    void Boundary() { camera->OnDisplayPass(Common::NullSlotId); }

    // Runs the pass over the ramp into an RG16F target; the motion read
    // back, two floats per pixel.
    std::vector<float> Run() {
        // Declared before the command recording, so both images and both buffers live until after
        // the Finish below.
        TestImage depth{Shared(), vk::Format::eD32Sfloat,
                        vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst,
                        vk::ImageAspectFlagBits::eDepth};
        TestImage motion{Shared(), vk::Format::eR16G16Sfloat,
                         vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eTransferSrc,
                         vk::ImageAspectFlagBits::eColor};
        SchedulerTesting::MappedBuffer upload{Shared(), Size * Size * 4};
        SchedulerTesting::MappedBuffer readback{Shared(), Size * Size * 4};
        auto* depths = static_cast<float*>(upload.mapped);
        for (u32 y = 0; y < Size; ++y) {
            for (u32 x = 0; x < Size; ++x) {
                depths[y * Size + x] = DepthAt(x, y);
            }
        }
        using Layout = vk::ImageLayout;
        // The undefined old layout discards what the images held, which is fine as the copy fills
        // the whole depth image and the pass writes the motion image. Both end in the general
        // layout, the one they are in when RecordMotion gets their views.
        scheduler->Record([&](vk::CommandBuffer cmd) {
            depth.Transition(cmd, Layout::eUndefined, Layout::eTransferDstOptimal);
            motion.Transition(cmd, Layout::eUndefined, Layout::eGeneral);
            const vk::BufferImageCopy region{
                0, 0, 0, {vk::ImageAspectFlagBits::eDepth, 0, 0, 1}, {}, {Size, Size, 1}};
            cmd.copyBufferToImage(*upload.buffer, depth.image, Layout::eTransferDstOptimal, region);
            depth.Transition(cmd, Layout::eTransferDstOptimal, Layout::eGeneral);
        });
        scheduler->Record([&](vk::CommandBuffer cmd) {
            camera->RecordMotion(cmd, depth.view, motion.view, Size, Size);
            // The barrier makes the copy wait for the pass's storage writes and puts the image in
            // the layout the copy names.
            motion.Transition(cmd, Layout::eGeneral, Layout::eTransferSrcOptimal);
            const vk::BufferImageCopy region{
                0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {}, {Size, Size, 1}};
            cmd.copyImageToBuffer(motion.image, Layout::eTransferSrcOptimal, *readback.buffer,
                                  region);
            // Makes the copied bytes visible to the host. Waiting for the device alone does not
            // give that guarantee.
            SchedulerTesting::HostBarrier(cmd);
        });
        // Waits for the device, needed both before the mapped memory is read and before the images
        // and buffers are destroyed on return.
        scheduler->Finish();
        // Row by row, two floats a pixel: component c of pixel (x, y) is at (y * Size + x) * 2 +
        // c, the index Check and the tests use.
        std::vector<float> out(Size * Size * 2);
        const auto* halves = static_cast<const u16*>(readback.mapped);
        for (u32 i = 0; i < out.size(); ++i) {
            out[i] = HalfToFloat(halves[i]);
        }
        return out;
    }

    // Every pixel against the reference within relative 1e-3 (and the
    // half-float rounding near zero); returns the largest motion seen.
    double Check(const std::vector<float>& motion, u32 mode,
                 const std::array<float, 4>* object = nullptr) {
        // The constants come from the same camera state that Run recorded with, so Check has to be
        // called before the next Boundary or Offer changes it.
        Vulkan::CameraMotion::Constants k = camera->MakeConstants(Size, Size, mode);
        // The reference takes out the jitter the frame was drawn with, not
        // what the constants say.
        k.jitter = camera->jitter;
        double largest = 0.0;
        for (u32 y = 0; y < Size; ++y) {
            for (u32 x = 0; x < Size; ++x) {
                const auto expected = ReferenceMotion(k, DepthAt(x, y), x, y, object);
                for (u32 c = 0; c < 2; ++c) {
                    const double got = motion[(y * Size + x) * 2 + c];
                    // A half float has 11 significant bits, a relative rounding of about 0.0005,
                    // so 1e-3 leaves room for it. Below 2 pixels the fixed 2e-3 takes over; at 5
                    // pixels the margin is 0.005.
                    EXPECT_NEAR(got, expected[c], std::max(1e-3 * std::abs(expected[c]), 2e-3))
                        << x << "," << y << " component " << c;
                    // Taken from the expected values and not from the image, so a lower bound on
                    // it shows that the chosen cameras really move the picture.
                    largest = std::max(largest, std::abs(expected[c]));
                }
            }
        }
        return largest;
    }

    // Leaves the second frame open, with no Boundary after it, because the current and the
    // previous camera must both be valid when the pass is recorded.
    void TwoFrames(const Camera& before, const Camera& after) {
        Offer(MakeBlock(before));
        Boundary();
        // Saved before the next line overwrites it. The new jitter differs from zero on both axes
        // and has unlike signs, so leaving it out, or mixing up the axes, shows in Check.
        camera->previous_jitter = camera->jitter;
        camera->jitter = {0.25f, -0.125f};
        Offer(MakeBlock(after));
        ASSERT_TRUE(camera->valid && camera->prev_valid);
    }
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::CameraMotion> camera;
};

// Each case alters one float of a block that is otherwise accepted, so a refusal can be put down
// to that float.
TEST_F(CameraMotion, Recognition) {
    struct Case {
        const char* name;
        u32 at;
        float value;
        bool accepted;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The marker has to be exactly 3000: the next float up, about 3000.00024, is refused. The
    // sizes have an inclusive lower bound of 64 and must be finite, but a finite width has no
    // upper bound here.
    const std::vector<Case> cases{
        {"reciprocal within tolerance", 1, Reciprocal * 1.0009f, true},
        {"reciprocal outside tolerance", 1, Reciprocal * 1.0011f, false},
        {"reciprocal not a number", 1, nan, false},
        {"marker off by an ulp", 0, std::nextafter(3000.0f, 4000.0f), false},
        {"width below 64", 4, 63.9f, false},
        {"width 64", 4, 64.0f, true},
        {"height below 64", 5, 63.9f, false},
        {"infinite width", 4, inf, false},
        {"width not a number", 4, nan, false},
        {"infinite height", 5, inf, false},
        {"width past 2^32", 4, 1e10f, true},
    };
    for (const Case& c : cases) {
        // A new object per case, since the first accepted block of a frame would keep the later
        // ones from being looked at.
        Vulkan::CameraMotion fresh{Shared(), *scheduler};
        Block block = MakeBlock();
        block[c.at] = c.value;
        fresh.OnConstants(block);
        EXPECT_EQ(fresh.constants_seen, c.accepted) << c.name;
        EXPECT_EQ(fresh.valid, c.accepted) << c.name;
    }
    Vulkan::CameraMotion huge{Shared(), *scheduler};
    Block wide = MakeBlock();
    wide[4] = 1e10f;
    huge.OnConstants(wide);
    // 1e10 does not fit in 32 bits, and converting such a float to u32 is undefined in C++, so the
    // size has to be clamped to the largest u32 first.
    EXPECT_EQ(huge.render_size[0], 0xFFFFFFFFu);
}

// Being the frame's camera block and being usable for motion are separate: a bad scale clears
// valid, while the block still counts as seen and still sets the render size. Both scales are
// divisors when a pixel is taken back to view space.
TEST_F(CameraMotion, ProjectionScalesDecideValidity) {
    struct Case {
        const char* name;
        u32 at;
        float value;
        bool valid;
    };
    const std::vector<Case> cases{
        {"usable", 52, 1.2f, true},
        {"zero x scale", 52, 0.0f, false},
        {"zero y scale", 57, 0.0f, false},
        {"x scale not a number", 52, std::numeric_limits<float>::quiet_NaN(), false},
        {"infinite y scale", 57, std::numeric_limits<float>::infinity(), false},
    };
    for (const Case& c : cases) {
        Vulkan::CameraMotion fresh{Shared(), *scheduler};
        Block block = MakeBlock();
        block[c.at] = c.value;
        fresh.OnConstants(block);
        EXPECT_TRUE(fresh.constants_seen) << c.name; // taken all the same
        EXPECT_EQ(fresh.render_size, (std::array<u32, 2>{1280, 720})) << c.name;
        EXPECT_EQ(fresh.valid, c.valid) << c.name;
    }
}

// The eye's x tells the cameras apart, as view[0][3] is its negative: -1 in the first frame, then
// -1 as previous and -3 as current in the second.
TEST_F(CameraMotion, FramesRollTheCameraOver) {
    Offer(MakeBlock({{1, 0, 0}}));
    Offer(MakeBlock({{2, 0, 0}})); // second of the frame: ignored
    EXPECT_FLOAT_EQ(camera->view[0][3], -1.0f);
    EXPECT_FALSE(camera->prev_valid);
    Boundary();
    Offer(MakeBlock({{3, 0, 0}}));
    EXPECT_TRUE(camera->valid);
    EXPECT_TRUE(camera->prev_valid);
    EXPECT_FLOAT_EQ(camera->prev_view[0][3], -1.0f);
    EXPECT_FLOAT_EQ(camera->view[0][3], -3.0f);
    Boundary();
    Boundary(); // a frame without a block
    EXPECT_FALSE(camera->valid);
    EXPECT_FALSE(camera->prev_valid);
    // The previous camera must belong to the frame directly before. After the empty frame this
    // block is valid by itself, and it takes one more frame to have a pair again.
    Offer(MakeBlock());
    EXPECT_TRUE(camera->valid);
    EXPECT_FALSE(camera->prev_valid);
    Boundary();
    Offer(MakeBlock());
    EXPECT_TRUE(camera->prev_valid);
    // The depth image noted for a frame is forgotten at the boundary, so a frame cannot pick up
    // the one before it.
    camera->OnGBufferPass(7);
    EXPECT_EQ(camera->gbuffer_depth, 7u);
    Boundary();
    EXPECT_EQ(camera->gbuffer_depth, Common::NullSlotId);
}

// A block that is the frame's camera but holds a term that is not finite
// (view, inverse view or projection) gives that frame and the next no
// motion, keeps nothing that is not finite, and is said once in a run.
TEST_F(CameraMotion, ABlockThatIsNotFiniteGivesNoMotion) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    // Index and bad value: 8, 11 and 19 lie in the view, 180 and 191 are the first and last floats
    // of the inverse view, and 62 and 63 are the projection's depth terms.
    const std::vector<std::pair<u32, float>> cases{{11, inf},  {8, nan},  {19, -inf}, {180, nan},
                                                   {191, inf}, {62, nan}, {63, inf}};
    // Capturing starts before the loop, so the text compared at the end covers the seven cases
    // together and shows that the message came once and not once per case.
    testing::internal::CaptureStdout();
    for (const auto& [at, value] : cases) {
        // Two good frames first, so that there is a valid pair for the bad block to break.
        Offer(MakeBlock({{1, 0, 0}}));
        Boundary();
        Offer(MakeBlock({{2, 0, 0}}));
        ASSERT_TRUE(camera->valid && camera->prev_valid) << at;
        Boundary();
        Block bad = MakeBlock({{3, 0, 0}});
        bad[at] = value;
        Offer(bad);
        EXPECT_TRUE(camera->constants_seen) << at;
        EXPECT_FALSE(camera->valid) << at;
        for (const auto& row : camera->view) {
            for (const float term : row) {
                EXPECT_TRUE(std::isfinite(term)) << at;
            }
        }
        // The view is still the one from the eye at x = 2: the bad block was not copied in, not
        // even the terms of it that are finite.
        EXPECT_FLOAT_EQ(camera->view[0][3], -2.0f) << at;
        Boundary();
        // The frame before this one had no usable camera, so this one has no previous; the frame
        // after it has both again.
        Offer(MakeBlock({{4, 0, 0}}));
        EXPECT_TRUE(camera->valid) << at;
        EXPECT_FALSE(camera->prev_valid) << at;
        Boundary();
        Offer(MakeBlock({{5, 0, 0}}));
        EXPECT_TRUE(camera->valid && camera->prev_valid) << at;
        Boundary();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Camera motion: scene render size 1280x720\n"
              "Camera motion: a camera block with terms that are not finite; such frames are "
              "drawn without camera motion\n");
}

TEST_F(CameraMotion, TheRenderSizeIsPrintedOnChange) {
    testing::internal::CaptureStdout();
    Offer(MakeBlock({}, 1280, 720));
    // Three frames in total, of widths 1280, 1280 and 1600: the repeated size prints nothing,
    // which leaves two lines.
    for (const float width : {1280.0f, 1600.0f}) {
        Boundary();
        Offer(MakeBlock({}, width, width == 1600.0f ? 900.0f : 720.0f));
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Camera motion: scene render size 1280x720\n"
              "Camera motion: scene render size 1600x900\n");
}

TEST_F(CameraMotion, ReprojectionAndDerivedTerms) {
    Offer(MakeBlock({{1, 2, 3}, 0.3f}));
    Boundary();
    Offer(MakeBlock({{1, 2, 3}, 0.3f}));
    // The same camera twice: reprojection is the identity.
    const Rows identity = camera->Reproject();
    for (u32 r = 0; r < 3; ++r) {
        for (u32 c = 0; c < 4; ++c) {
            EXPECT_NEAR(identity[r][c], r == c ? 1.0f : 0.0f, 1e-5f) << r << c;
        }
    }
    // The y scale is 1 over the tangent of half the angle: 2 * atan(0.625) is about 1.117 radians.
    EXPECT_NEAR(camera->VerticalFov(), 2.0f * std::atan(1.0f / 1.6f), 1e-6f);
    // The z at which depth is 0: 1.0001 - 1 / z = 0 gives 0.9999.
    EXPECT_NEAR(camera->Near(), 1.0f / 1.0001f, 1e-6f);
    EXPECT_EQ(camera->TaaDepthParameters()[0], camera->proj);
    const Vulkan::CameraMotion::Constants constants = camera->MakeConstants(64, 32, 1);
    const auto* bytes = reinterpret_cast<const u8*>(&constants);
    // Pins mode to byte 104 of the constants. A member added or resized before it would shift it
    // and fail here.
    EXPECT_EQ(bytes + 104, reinterpret_cast<const u8*>(&constants.mode));
    EXPECT_EQ(constants.size, (std::array<float, 2>{64.0f, 32.0f}));
}

TEST_F(CameraMotion, MotionPassMatchesReference) {
    struct Case {
        const char* name;
        Camera before, after;
    };
    // Moving 0.5 units shifts the nearest column (z about 1.25) by 0.5 * 1.2 / 1.25 * 32, about 15
    // pixels, and the farthest by about 2, so the ramp gives a wide spread of motions.
    const std::array<Case, 2> cases{{
        {"translated 0.5 units", {{0, 0, 0}}, {{0.5f, 0, 0}}},
        {"turned and moved", {{0, 0, 0}, 0.0f}, {{0.1f, 0.05f, 0.2f}, 0.05f}},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TwoFrames(c.before, c.after);
        const std::vector<float> motion = Run();
        EXPECT_GT(Check(motion, 0), 1.0);
        // Without a turn the sky row has to stay still, however far the camera moved.
        if (c.after.yaw == c.before.yaw) {
            for (u32 x = 0; x < Size; ++x) {
                EXPECT_NEAR(motion[(10 * Size + x) * 2], 0.0f, 1e-3f) << x;
                EXPECT_NEAR(motion[(10 * Size + x) * 2 + 1], 0.0f, 1e-3f) << x;
            }
        }
        // Closes the frame TwoFrames left open; otherwise the next case's first block would be
        // ignored as the second of this frame.
        Boundary();
    }
}

// Where the object-motion image holds this frame's motion at the target's
// size, it replaces the camera's on the surfaces it covers; at another
// size it is not read.
TEST_F(CameraMotion, ObjectMotionReplacesCameraMotionWhereValid) {
    Vulkan::ObjectMotion objects{Shared(), *scheduler};
    ASSERT_TRUE(objects.enabled);
    camera->object_motion = &objects;
    TwoFrames({{0, 0, 0}}, {{0.5f, 0, 0}});
    // Motion of 5 and -2 pixels, the mark for a written texel, and the depth of column 20, the
    // column it is meant to cover.
    const std::array<float, 4> object{5.0f, -2.0f, 1.0f, DepthAt(20, 0)};
    for (const u32 attached : {Size, Size / 2}) {
        objects.OnFrameStart();
        Vulkan::RenderState state{};
        state.area_width = u16(attached);
        state.area_height = u16(attached);
        state.layer_count = 1;
        objects.Attach(state, attached, attached);
        // Set after Attach, which fills in attachment 7. As the frame's first attach clears on
        // load, a pass with no draws is enough to fill the image with this value.
        state.color_attachments[7].clear_value = vk::ClearValue{vk::ClearColorValue{object}};
        scheduler->BeginRendering(state);
        scheduler->EndRendering();
        const std::vector<float> motion = Run();
        // The half-size image does not match the target, so the reference is computed as if there
        // were no object motion.
        const u32 mode = attached == Size ? 1 : 0;
        Check(motion, mode, &object);
        // Column 20 of row 30 is covered. 5.0 is exact in half float, and the camera's own motion
        // there is about 11 pixels, so equality tells which of the two was written.
        EXPECT_EQ(motion[(30 * Size + 20) * 2] == 5.0f, mode == 1) << attached;
    }
}

// Sets up the scheduler alone. Tests make their own ObjectMotion, as its constructor's output and
// settings are part of what is tested, and as a local it is gone before TearDown resets the
// scheduler.
class ObjectMotionOnDevice : public SchedulerTesting::SchedulerTest {
protected:
    void SetUp() override {
        SchedulerTest::SetUp();
        scheduler = Make(false);
    }
    void TearDown() override {
        scheduler.reset();
        SchedulerTest::TearDown();
    }
    std::unique_ptr<Vulkan::Scheduler> scheduler;
};

// Two triangles over four vertices. Draws with the same hash in successive frames are matched with
// each other; another hash makes a different draw.
Vulkan::Motion::Draw Quad(u64 vs = 0xAB) {
    Vulkan::Motion::Draw draw{};
    draw.vs_hash = vs;
    draw.index_count = 6;
    draw.instance_count = 1;
    draw.vertex_count = 4;
    return draw;
}

TEST_F(ObjectMotionOnDevice, RecordsMatchDrawsAcrossFrames) {
    Vulkan::ObjectMotion objects{Shared(), *scheduler};
    ASSERT_TRUE(objects.enabled);
    EXPECT_NE(Shader::MotionVectors::params_address.load(), 0u);
    EXPECT_NE(Shader::MotionVectors::positions_address.load(), 0u);
    // Record 0 stays all zero and belongs to no draw, which is why PrepareDraw can return 0 for a
    // draw without a record.
    EXPECT_EQ(objects.RecordAt(0), (std::array<u32, 8>{}));
    objects.OnFrameStart(); // frame 1: odd half
    const u32 first = objects.PrepareDraw(Quad());
    // Frame n starts n * 8192 records in, modulo four frames, and the + 1 skips record 0: frame 1
    // begins at 8193 and frame 2 at 16385.
    EXPECT_EQ(first, 8192u + 1);
    // Positions are written to one of two halves in turn. An odd frame begins one capacity in, an
    // even one at 1, so the previous frame's positions stay intact while the new ones are written.
    const u32 base = Vulkan::Motion::History::DefaultCapacity + 1;
    EXPECT_EQ(objects.RecordAt(first), (std::array<u32, 8>{base, 0, 4, 1, 0, 0, 1, 0}));
    objects.OnFrameStart();
    const u32 second = objects.PrepareDraw(Quad());
    EXPECT_EQ(second, 2 * 8192u + 1);
    // The second word now holds the base the first frame wrote at, and the fourth has gone from 1
    // to 3 because a previous draw was found.
    EXPECT_EQ(objects.RecordAt(second), (std::array<u32, 8>{1, base, 4, 3, 0, 0, 1, 0}));
    scheduler->Finish();
}

TEST_F(ObjectMotionOnDevice, AFrameHoldsAtMost8192Records) {
    Vulkan::ObjectMotion objects{Shared(), *scheduler};
    ASSERT_TRUE(objects.enabled);
    objects.OnFrameStart();
    // A different hash for each draw, so none of them repeats another.
    for (u32 i = 0; i < 8192; ++i) {
        ASSERT_NE(objects.PrepareDraw(Quad(i)), 0u) << i;
    }
    const u64 counted = objects.history.draws;
    // One draw too many gets 0 and leaves the draw counter as it was, so it is turned away before
    // the history sees it.
    EXPECT_EQ(objects.PrepareDraw(Quad(9999)), 0u);
    EXPECT_EQ(objects.history.draws, counted);
    // Four frames later the slot is reused after its tick was waited for.
    for (u32 i = 0; i < 4; ++i) {
        objects.OnFrameStart();
    }
    // Frame 5 falls in the same slot as frame 1 and starts again at its first record, so the full
    // count does not carry over.
    EXPECT_EQ(objects.PrepareDraw(Quad()), 8192u * 1 + 1);
    scheduler->Finish();
}

TEST_F(ObjectMotionOnDevice, OnlyTheFirstAttachOfAFrameClears) {
    Vulkan::ObjectMotion objects{Shared(), *scheduler};
    ASSERT_TRUE(objects.enabled);
    objects.OnFrameStart();
    Vulkan::RenderState state{};
    objects.Attach(state, 32, 16);
    // The image goes in attachment 7, so the count has to reach 8 even though the state had no
    // colour targets of its own.
    EXPECT_EQ(state.num_color, 8u);
    EXPECT_EQ(state.color_attachments[7].clear_on_load, 1u);
    EXPECT_TRUE(objects.written);
    Vulkan::RenderState again{};
    objects.Attach(again, 32, 16);
    // A second clear would wipe the motion that earlier passes of the same frame had drawn.
    EXPECT_EQ(again.color_attachments[7].clear_on_load, 0u);
    EXPECT_EQ(again.color_attachments[7].color_view, objects.view);
    // Starts true so that the false after the first call is known to have been written. The size
    // must equal the attached one: 64 by 64 fails and 32 by 16 passes.
    bool valid = true;
    scheduler->Record([&](vk::CommandBuffer cmd) { objects.PrepareRead(cmd, 64, 64, valid); });
    EXPECT_FALSE(valid);
    scheduler->Record([&](vk::CommandBuffer cmd) { objects.PrepareRead(cmd, 32, 16, valid); });
    EXPECT_TRUE(valid);
    objects.OnFrameStart();
    EXPECT_FALSE(objects.written);
    scheduler->Finish();
}

// Every 600 frames: the statistics line (with TARVEX_FRAME_STATS "1"; its
// counters start again after it) and the index ranges last used 601 or more
// frames before dropped.
TEST_F(ObjectMotionOnDevice, Every600FramesTheLineAndTheEviction) {
    Vulkan::ObjectMotion objects{Shared(), *scheduler};
    ASSERT_TRUE(objects.enabled);
    const std::array<u16, 2> indices{4, 8};
    // Hands over the index bytes when the cache asks for them. It refers to the local array, which
    // outlives the calls.
    const auto get = [&] {
        return Vulkan::Motion::IndexRangeCache::Indices{
            reinterpret_cast<const u8*>(indices.data()), 2, 2, 0, false, sizeof(indices)};
    };
    objects.OnFrameStart(); // frame 1
    objects.IndexRange({0x1000, 2, 2, 0, false}, get);
    // Started after construction, so the line printed on switching on is not part of the captured
    // text.
    testing::internal::CaptureStdout();
    // Draws in frames 1 to 599 and stops at the start of frame 600, which gets none. That makes
    // 599 draws, of which the first has no previous frame to match and the other 598 do.
    while (objects.Frame() < 600) {
        objects.PrepareDraw(Quad());
        objects.OnFrameStart();
    }
    EXPECT_EQ(objects.index_ranges.Cached(), 1u); // used 599 frames ago
    objects.OnFrameStart();                       // the line, with frame 600's counters
    // The range was last used in frame 1, so it is far past the limit at frame 1200. The text
    // compared below also shows that no second statistics line has come by then.
    while (objects.Frame() < 1200) {
        objects.OnFrameStart();
    }
    EXPECT_EQ(objects.index_ranges.Cached(), 0u);
    const std::string line = testing::internal::GetCapturedStdout();
    // The second frame's draw is the first with the previous frame's
    // positions: said once.
    const std::string first = "Object motion: first draw with motion (4 vertices, positions of "
                              "the previous frame found)\n";
    // Without the statistics there is no counter line, and the one for the first matched draw is
    // all that is printed.
    if (!PortStats::enabled) {
        EXPECT_EQ(line, first);
        return;
    }
    EXPECT_EQ(line, first +
                        "Object motion: 599 draws, 599 stored, 598 with history, 1 unmatched, 0 "
                        "capacity skips, 0 invalid, 0 still (600 frames); last frame 0/4194304 "
                        "vertices; index ranges 0 reused, 1 scanned (0 found changed), 1 cached\n");
    // The line was printed at the start of frame 601 and nothing was drawn or scanned since, so
    // counters that start again must read 0.
    EXPECT_EQ(objects.history.draws, 0u);
    EXPECT_EQ(objects.index_ranges.scanned, 0u);
    scheduler->Finish();
}

// Switched off in the settings: its line, no addresses, no records.
TEST_F(ObjectMotionOnDevice, OffPublishesNothing) {
    PortSettings::Values& settings = *PortSettings::Get();
    for (const bool upscaler_off : {false, true}) {
        // The first pass switches the feature itself off with the upscaler on; the second does the
        // reverse, so each reason is reached by itself.
        settings.object_motion = upscaler_off;
        settings.upscaler = upscaler_off ? 0 : 1;
        testing::internal::CaptureStdout();
        Vulkan::ObjectMotion objects{Shared(), *scheduler};
        // Each says its own reason: switched on, it is off for the upscaler.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  upscaler_off
                      ? "Object motion: off (the upscaler is off; only an upscaler uses it)\n"
                      : "Object motion: off (enable in menu or TARVEX_OBJECT_MOTION=1)\n");
        EXPECT_FALSE(objects.enabled);
        EXPECT_EQ(Shader::MotionVectors::params_address.load(), 0u);
        EXPECT_EQ(Shader::MotionVectors::positions_address.load(), 0u);
        objects.OnFrameStart();
        EXPECT_EQ(objects.PrepareDraw(Quad()), 0u);
    }
    // The settings are shared by the whole process, and the other tests here need object motion to
    // come up enabled.
    settings.object_motion = true;
    settings.upscaler = 1;
}

// When a frame image does not fit, object motion gives its positions and
// its image back through the budget (asked once): it says so, keeps only
// its records and captures no more. Once made, its buffers take from what
// is left only what the allocator counts (no reservation stays).
TEST_F(ObjectMotionOnDevice, ItGivesItsPositionsBackForTheFrameImages) {
    Vulkan::MemoryBudget& budget = Shared().GetMemoryBudget();
    using Vulkan::ObjectMotion;
    // Both figures are read before the object exists, so the differences taken later measure its
    // buffers alone.
    const u64 left = budget.Left();
    const u64 allocated = Shared().GetDeviceLocalAllocationBytes();
    testing::internal::CaptureStdout();
    Vulkan::ObjectMotion objects{Shared(), *scheduler};
    ASSERT_TRUE(objects.enabled);
    EXPECT_EQ(budget.HeldBy("Object motion"),
              ObjectMotion::ParamBytes + ObjectMotion::PositionBytes);
    // Measured before Attach creates the image, which would add its own bytes to both sides.
    const u64 taken = left - budget.Left();
    const u64 made = Shared().GetDeviceLocalAllocationBytes() - allocated;
    objects.OnFrameStart();
    Vulkan::RenderState state{};
    objects.Attach(state, 32, 16);
    const u64 image_bytes = objects.image.MemorySize();
    ASSERT_GT(image_bytes, 0u);
    // Returns the bytes given back: the positions and the image, but not the records. Asking again
    // yields 0, as there is nothing more to give.
    EXPECT_EQ(budget.GiveWay(), ObjectMotion::PositionBytes + image_bytes);
    EXPECT_EQ(budget.GiveWay(), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Object motion: on (4194304 vertices per frame)\n"
              "Object motion: off (gave its 128 MiB back for the frame images)\n");
    EXPECT_EQ(taken, made);
    EXPECT_FALSE(objects.enabled);
    EXPECT_FALSE(objects.image.Handle());
    // The address is cleared along with the memory, so it cannot be built into a shader once the
    // positions are gone.
    EXPECT_EQ(Shader::MotionVectors::positions_address.load(), 0u);
    EXPECT_EQ(budget.HeldBy("Object motion"), ObjectMotion::ParamBytes);
    objects.OnFrameStart();
    EXPECT_EQ(objects.PrepareDraw(Quad()), 0u);
    scheduler->Finish();
}

// Gone with its object: no shader built later reaches freed buffers.
TEST_F(ObjectMotionOnDevice, AddressesAreWithdrawnWithTheBuffers) {
    {
        testing::internal::CaptureStdout();
        Vulkan::ObjectMotion objects{Shared(), *scheduler};
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Object motion: on (4194304 vertices per frame)\n");
        // Checked while the object lives; without it the zeros after the block could also mean
        // that nothing had been published.
        EXPECT_NE(Shader::MotionVectors::positions_address.load(), 0u);
    }
    // The addresses are globals that outlast the object, so its destructor has to set them back to
    // 0.
    EXPECT_EQ(Shader::MotionVectors::params_address.load(), 0u);
    EXPECT_EQ(Shader::MotionVectors::positions_address.load(), 0u);
}

} // namespace MotionTest
} // namespace
