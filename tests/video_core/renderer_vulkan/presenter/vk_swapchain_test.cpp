// The swapchain: its choices from stated surfaces, then on an SDL window
// under Xvfb on lavapipe (validation on): frames presented, resize and the
// rebuild results, vsync changes and the HDR offer through a scripted driver.
#include <chrono>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <string>

#include <SDL.h>
#include <gtest/gtest.h>

#include "gpu/shim/window.h"
#include "port/port_settings.h"
#include "tests/support/virtual_display.h"
#include "tests/support/vulkan/image_barrier.h"
#include "tests/support/vulkan/vk_instance_fixture.h"
#include "tests/video_core/renderer_vulkan/presenter/scripted_swapchain_driver.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/presenter/vk_swapchain.h"

namespace {

using TestSupport::Transition;

using namespace Vulkan;
using SwapchainTesting::ScriptedDriver;
using Format = vk::SurfaceFormatKHR;
// Tests the swapchain at two levels. The SwapchainChoice functions get hand-written formats, modes
// and capabilities, so those tests need no window or device. The fixture tests build a Swapchain
// on a window and instance shared by the suite, and ShowFrame takes it through acquire, Draw and
// present, with semaphores joining the steps. A ScriptedDriver handed to Make supplies results and
// formats that the real surface would not give on demand. Vsync and the window size outlive a
// test, so SetUp puts both back before the next one.
constexpr auto Srgb = vk::ColorSpaceKHR::eSrgbNonlinear;
constexpr auto ExtendedSrgb = vk::ColorSpaceKHR::eExtendedSrgbLinearEXT;

TEST(SwapchainChoiceTest, SurfaceFormat) {
    struct Case {
        std::vector<Format> listed;
        std::optional<Format> chosen;
    };
    // A lone eUndefined entry gives R8G8B8A8Unorm with the plain sRGB space, whatever space was
    // listed. Otherwise the first 8-bit Unorm entry in list order wins: row two skips the Srgb
    // format and takes the second entry despite its extended space, and row three keeps B8G8R8A8
    // because it is listed first. A list without such an entry, or an empty one, gives no format.
    const Case cases[] = {
        {{{vk::Format::eUndefined, ExtendedSrgb}}, Format{vk::Format::eR8G8B8A8Unorm, Srgb}},
        {{{vk::Format::eR8G8B8A8Srgb, Srgb},
          {vk::Format::eR8G8B8A8Unorm, ExtendedSrgb},
          {vk::Format::eB8G8R8A8Unorm, Srgb}},
         Format{vk::Format::eR8G8B8A8Unorm, ExtendedSrgb}},
        {{{vk::Format::eB8G8R8A8Unorm, Srgb}, {vk::Format::eR8G8B8A8Unorm, Srgb}},
         Format{vk::Format::eB8G8R8A8Unorm, Srgb}},
        {{{vk::Format::eB8G8R8A8Srgb, Srgb}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SwapchainChoice::SurfaceFormat(c.listed), c.chosen) << c.listed.size();
    }
    const std::vector<Format> hdr{{vk::Format::eB8G8R8A8Unorm, Srgb}, SURFACE_FORMAT_HDR};
    EXPECT_TRUE(SwapchainChoice::OffersHdr(hdr));
    // A ten-bit format is not enough for HDR: paired with the HLG colour space it must be refused.
    const std::vector<Format> wrong_space{
        {vk::Format::eA2B10G10R10UnormPack32, vk::ColorSpaceKHR::eHdr10HlgEXT}};
    EXPECT_FALSE(SwapchainChoice::OffersHdr(wrong_space));
}

TEST(SwapchainChoiceTest, PresentMode) {
    using M = vk::PresentModeKHR;
    struct Case {
        std::vector<M> offered;
        bool vsync;
        M chosen;
        const char* name;
    };
    // With vsync the answer is Fifo even when faster modes are offered. Without it the order is
    // Mailbox, Immediate, then Fifo, and FifoRelaxed is passed over although it is listed first.
    const Case cases[] = {
        {{M::eImmediate, M::eMailbox, M::eFifo}, true, M::eFifo, "Fifo"},
        {{M::eImmediate, M::eMailbox, M::eFifo}, false, M::eMailbox, "Mailbox"},
        {{M::eImmediate, M::eFifo}, false, M::eImmediate, "Immediate"},
        {{M::eFifo}, false, M::eFifo, "Fifo"},
        {{M::eFifoRelaxed, M::eFifo}, false, M::eFifo, "Fifo"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SwapchainChoice::PresentMode(c.offered, c.vsync), c.chosen);
        EXPECT_STREQ(SwapchainChoice::PresentModeName(c.chosen), c.name);
    }
}

TEST(SwapchainChoiceTest, SurfaceProperties) {
    // In Vulkan a current extent of all ones means that the swapchain decides the size. The
    // request is then clamped on each axis by itself: 5000 drops to 4096, 0 rises to 16 and 700
    // stays.
    constexpr u32 Free = std::numeric_limits<u32>::max();
    vk::SurfaceCapabilitiesKHR caps{};
    caps.currentExtent = vk::Extent2D{Free, Free};
    caps.minImageExtent = vk::Extent2D{16, 16};
    caps.maxImageExtent = vk::Extent2D{4096, 4096};
    EXPECT_EQ(SwapchainChoice::Extent(caps, 5000, 5000), (vk::Extent2D{4096, 4096}));
    EXPECT_EQ(SwapchainChoice::Extent(caps, 0, 700), (vk::Extent2D{16, 700}));
    // A surface that states its size overrides the request, so 5000 x 5000 is ignored here.
    caps.currentExtent = vk::Extent2D{640, 480};
    EXPECT_EQ(SwapchainChoice::Extent(caps, 5000, 5000), (vk::Extent2D{640, 480}));

    caps.minImageCount = 2;
    caps.maxImageCount = 3;
    EXPECT_EQ(SwapchainChoice::ImageCount(caps, true), 3u);
    EXPECT_EQ(SwapchainChoice::ImageCount(caps, false), 3u);
    // A maximum of 0 means no limit in Vulkan, so it must not be used as a clamp. The same call
    // that gave 3 under a maximum of 3 now gives 5.
    caps.maxImageCount = 0;
    EXPECT_EQ(SwapchainChoice::ImageCount(caps, true), 5u);

    using T = vk::SurfaceTransformFlagBitsKHR;
    // Identity is chosen whenever it is supported, even if the surface is currently rotated; only
    // without it is the current transform kept.
    caps.supportedTransforms = T::eRotate90 | T::eIdentity;
    caps.currentTransform = T::eRotate90;
    EXPECT_EQ(SwapchainChoice::Transform(caps), T::eIdentity);
    caps.supportedTransforms = T::eRotate90;
    EXPECT_EQ(SwapchainChoice::Transform(caps), T::eRotate90);

    using A = vk::CompositeAlphaFlagBitsKHR;
    // The flags are tried in an order of preference: inherit and pre-multiplied each win over
    // post-multiplied, and an empty set yields no value rather than a default.
    caps.supportedCompositeAlpha = A::ePostMultiplied | A::eInherit;
    EXPECT_EQ(SwapchainChoice::CompositeAlpha(caps), A::eInherit);
    caps.supportedCompositeAlpha = A::ePostMultiplied | A::ePreMultiplied;
    EXPECT_EQ(SwapchainChoice::CompositeAlpha(caps), A::ePreMultiplied);
    caps.supportedCompositeAlpha = {};
    EXPECT_EQ(SwapchainChoice::CompositeAlpha(caps), std::nullopt);
}

class SwapchainTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(TestSupport::EnsureDisplay());
        TestSupport::RequireValidation();
        // The window and instance are made once and kept, so a repeated suite set-up in the same
        // process reuses them.
        if (window == nullptr) {
            window = new Frontend::WindowSDL(320, 200, "Swapchain");
            testing::internal::CaptureStdout();
            instance = new Instance(*window, -1, true, false);
            testing::internal::GetCapturedStdout();
        }
    }
    void SetUp() override {
        ASSERT_NE(instance, nullptr);
        ASSERT_EQ(window->System(), Frontend::WindowSystemType::X11);
        // Messages are judged against this starting count, so those raised by earlier tests are
        // not charged to the current one.
        before = TestSupport::ValidationMessages();
        PortSettings::Get()->vsync = true;
        Resize(320, 200);
        scheduler = std::make_unique<Scheduler>(*instance, false);
    }
    void TearDown() override {
        scheduler->Finish();
        scheduler.reset();
        PortSettings::Get()->vsync = true;
        // Checked last, so that messages raised while the remaining work finishes and the
        // scheduler is destroyed count as well.
        EXPECT_EQ(TestSupport::ValidationMessages(), before) << "validation messages";
    }

    // Builds a swapchain and keeps what its constructor printed in last_stdout, which the next
    // call overwrites. The driver stays owned by the test, which declares it before the swapchain
    // so that it is destroyed after it. GoogleTest allows one stdout capture at a time, so do not
    // call this while another is open.
    std::unique_ptr<Swapchain> Make(SwapchainDriver* driver = nullptr) {
        testing::internal::CaptureStdout();
        auto swapchain = std::make_unique<Swapchain>(*instance, *window, driver);
        last_stdout = testing::internal::GetCapturedStdout();
        return swapchain;
    }

    // Resizes the window and waits until it reports the new size.
    static void Resize(int w, int h) {
        SDL_SetWindowSize(window->GetSDLWindow(), w, h);
        // The X server answers a resize request through events, so each pass has to pump them. The
        // deadline turns a size that never arrives into a failure instead of a hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
        while (window->Width() != w || window->Height() != h) {
            window->PollEvents();
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the window kept its size";
            SDL_Delay(1);
        }
    }

    // Clears the acquired image to a colour and submits it for presenting.
    void Draw(Swapchain& swapchain) {
        const vk::CommandBuffer cmd = scheduler->CommandBuffer();
        const vk::Image image = swapchain.Image();
        // Starting from eUndefined discards the old contents, which is fine because the whole
        // image is cleared, and it works both for a new image and for one presented before.
        Transition(cmd, image, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal);
        cmd.clearColorImage(image, vk::ImageLayout::eTransferDstOptimal,
                            vk::ClearColorValue{std::array{0.2f, 0.4f, 0.6f, 1.0f}},
                            vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
        Transition(cmd, image, vk::ImageLayout::eTransferDstOptimal,
                   vk::ImageLayout::ePresentSrcKHR);
        SubmitInfo info{};
        // The clear waits for the semaphore of the acquire and signals the one meant for the
        // present, so an image must have been acquired before Draw is called.
        info.wait_semaphores[0] = swapchain.ImageAcquiredSemaphore();
        info.wait_ticks[0] = 1;
        info.num_wait = 1;
        info.signal_semaphores[0] = swapchain.PresentReadySemaphore();
        info.signal_ticks[0] = 1;
        info.num_signal = 1;
        scheduler->Flush(info);
    }

    bool PresentLocked(Swapchain& swapchain) {
        // Vulkan requires calls on one queue to be synchronised by the caller, so the present
        // holds the scheduler's submit mutex.
        std::scoped_lock lock{Scheduler::SubmitMutex()};
        return swapchain.Present();
    }

    // One frame as the present path shows it: follow the window, acquire
    // (rebuilding once on failure), draw, present, rebuild when asked.
    bool ShowFrame(Swapchain& swapchain) {
        const u32 w = static_cast<u32>(window->Width());
        const u32 h = static_cast<u32>(window->Height());
        // Comes before the acquire, because a changed setting rebuilds the swapchain and would
        // discard an image already acquired.
        swapchain.UpdateVsync();
        if (swapchain.GetWidth() != w || swapchain.GetHeight() != h) {
            swapchain.Recreate(w, h);
        }
        if (!swapchain.AcquireNextImage()) {
            swapchain.Recreate(w, h);
            if (!swapchain.AcquireNextImage()) {
                return false;
            }
        }
        Draw(swapchain);
        // A false result asks for a rebuild but does not undo the frame, so the function still
        // returns true. It returns false only when the acquire fails again after a rebuild.
        if (!PresentLocked(swapchain)) {
            swapchain.Recreate(w, h);
        }
        return true;
    }

    std::vector<vk::PresentModeKHR> RealPresentModes(const Swapchain& swapchain) {
        std::vector<vk::PresentModeKHR> modes;
        // The unscripted driver asks the surface itself, so the answer does not depend on what a
        // test has scripted.
        SwapchainDriver plain;
        EXPECT_EQ(plain.PresentModes(instance->GetPhysicalDevice(), swapchain.GetSurface(), modes),
                  vk::Result::eSuccess);
        return modes;
    }

    static inline Frontend::WindowSDL* window = nullptr;
    static inline Instance* instance = nullptr;
    std::unique_ptr<Scheduler> scheduler;
    std::string last_stdout;
    unsigned before = 0;
};

TEST_F(SwapchainTest, PresentsAndFollowsTheWindowSize) {
    auto swapchain = Make();
    EXPECT_NE(last_stdout.find("Swapchain: VSync on (Fifo)\n"), std::string::npos) << last_stdout;
    EXPECT_FALSE(swapchain->NeedsRecreation());
    EXPECT_FALSE(swapchain->IsHdr());
    EXPECT_EQ(swapchain->GetExtent(), (vk::Extent2D{320, 200}));
    EXPECT_EQ(swapchain->GetPresentMode(), vk::PresentModeKHR::eFifo);
    const vk::Format format = swapchain->GetSurfaceFormat().format;
    EXPECT_TRUE(format == vk::Format::eB8G8R8A8Unorm || format == vk::Format::eR8G8B8A8Unorm);
    EXPECT_EQ(swapchain->Images().size(), swapchain->GetImageCount());
    EXPECT_EQ(swapchain->ImageViews().size(), swapchain->GetImageCount());

    const u32 count = swapchain->GetImageCount();
    // One frame more than there are images makes the slot wrap: with three images it reads 1, 2,
    // 0, 1. A rebuild on the way would reset it and break the sequence.
    for (u32 i = 0; i < count + 1; ++i) {
        ASSERT_TRUE(ShowFrame(*swapchain));
        EXPECT_EQ(swapchain->GetFrameIndex(), (i + 1) % count);
    }

    // One size grows and one shrinks. The first frame after each resize rebuilds, and the next two
    // run on the new swapchain.
    for (const auto& [w, h] : {std::pair{480, 360}, std::pair{200, 120}}) {
        Resize(w, h);
        for (int frame = 0; frame < 3; ++frame) {
            ASSERT_TRUE(ShowFrame(*swapchain));
        }
        EXPECT_EQ(swapchain->GetExtent(), (vk::Extent2D{static_cast<u32>(w), static_cast<u32>(h)}));
        EXPECT_EQ(swapchain->GetWidth(), static_cast<u32>(w));
    }

    // A rebuild at the same size starts the frame slots again.
    ASSERT_TRUE(ShowFrame(*swapchain));
    swapchain->Recreate(swapchain->GetWidth(), swapchain->GetHeight());
    EXPECT_EQ(swapchain->GetFrameIndex(), 0u);
    EXPECT_EQ(swapchain->GetImageIndex(), 0u);
    ASSERT_TRUE(ShowFrame(*swapchain));
}

TEST_F(SwapchainTest, RebuildResults) {
    ScriptedDriver driver;
    auto swapchain = Make(&driver);
    const u32 count = swapchain->GetImageCount();

    // SUBOPTIMAL acquire: the image is usable, the present asks for the rebuild.
    driver.acquire_results = {vk::Result::eSuboptimalKHR};
    ASSERT_TRUE(swapchain->AcquireNextImage());
    EXPECT_TRUE(swapchain->NeedsRecreation());
    Draw(*swapchain);
    // No present result is scripted here: the false comes from the suboptimal acquire, which is
    // remembered until the rebuild.
    EXPECT_FALSE(PresentLocked(*swapchain));
    // The remainder also covers a swapchain with a single image, where the slot goes from 0 back
    // to 0.
    EXPECT_EQ(swapchain->GetFrameIndex(), 1u % count);
    swapchain->Recreate(swapchain->GetWidth(), swapchain->GetHeight());
    EXPECT_FALSE(swapchain->NeedsRecreation());
    EXPECT_EQ(swapchain->GetFrameIndex(), 0u);

    // Present reports: out of date and suboptimal still advance the slot.
    for (const vk::Result reported : {vk::Result::eErrorOutOfDateKHR, vk::Result::eSuboptimalKHR}) {
        // Each round starts at slot 0 because the previous one ended in a rebuild, hence the same
        // expected slot both times.
        driver.present_results = {reported};
        ASSERT_TRUE(swapchain->AcquireNextImage());
        Draw(*swapchain);
        EXPECT_FALSE(PresentLocked(*swapchain)) << vk::to_string(reported);
        EXPECT_TRUE(swapchain->NeedsRecreation());
        EXPECT_EQ(swapchain->GetFrameIndex(), 1u % count);
        swapchain->Recreate(swapchain->GetWidth(), swapchain->GetHeight());
    }

    // Acquire failures that call for a rebuild acquire nothing.
    for (const vk::Result reported :
         {vk::Result::eErrorOutOfDateKHR, vk::Result::eErrorSurfaceLostKHR,
          vk::Result::eErrorUnknown}) {
        driver.acquire_results = {reported};
        EXPECT_FALSE(swapchain->AcquireNextImage()) << vk::to_string(reported);
        EXPECT_TRUE(swapchain->NeedsRecreation());
        // The scripted failure was used up by the acquire above, so this frame can recover. Here a
        // lost surface reported by the acquire alone is survivable, because the rebuild finds the
        // surface working.
        ASSERT_TRUE(ShowFrame(*swapchain));
        EXPECT_FALSE(swapchain->NeedsRecreation());
    }
}

// A surface lost with its display, found by the present or by the rebuild
// after an acquire: the window's line and status 1, not an assertion.
TEST_F(SwapchainTest, ALostSurfaceIsALostDisplay) {
    // The threadsafe style runs the test binary anew for each child instead of continuing from a
    // bare fork, which matters in a process that may already have driver threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr vk::Result lost = vk::Result::eErrorSurfaceLostKHR;
    const char* const said = "Window: lost the display [^ ]+ \\(its server went away";
    // The driver and swapchain are made inside the statement, so they exist only in the child that
    // exits. The pattern is matched against its stderr.
    EXPECT_EXIT(
        {
            ScriptedDriver driver;
            auto swapchain = Make(&driver);
            driver.present_results = {lost};
            ShowFrame(*swapchain);
        },
        testing::ExitedWithCode(1), said);
    // Losing the surface in the acquire only leads ShowFrame to a rebuild; it is the capabilities
    // query there, also scripted as lost, that ends the process.
    EXPECT_EXIT(
        {
            ScriptedDriver driver;
            auto swapchain = Make(&driver);
            driver.acquire_results = {lost};
            driver.capabilities_results = {lost};
            ShowFrame(*swapchain);
        },
        testing::ExitedWithCode(1), said);
}

TEST_F(SwapchainTest, VsyncChanges) {
    ScriptedDriver driver;
    auto swapchain = Make(&driver);
    ASSERT_TRUE(ShowFrame(*swapchain));

    PortSettings::Get()->vsync = false;
    // Computed from the modes the surface really offers, so the test holds whether that gives
    // Mailbox, Immediate or Fifo.
    const vk::PresentModeKHR expected =
        SwapchainChoice::PresentMode(RealPresentModes(*swapchain), false);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(ShowFrame(*swapchain));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, std::string{"Swapchain: VSync off ("} +
                       SwapchainChoice::PresentModeName(expected) + ")\n");
    EXPECT_EQ(swapchain->GetPresentMode(), expected);

    // A failed query falls back to FIFO and keeps the old setting, so the
    // next frame tries again.
    PortSettings::Get()->vsync = true;
    driver.fail_present_modes = true;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ShowFrame(*swapchain));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to query available present modes, falling back to Fifo"),
              std::string::npos);
    EXPECT_EQ(swapchain->GetPresentMode(), vk::PresentModeKHR::eFifo);
    driver.fail_present_modes = false;
    testing::internal::CaptureStdout();
    // The setting has not changed since the failed frame, so the line appears only because that
    // frame left the old value recorded. The silent frame after it shows that the new value has
    // now been taken.
    ASSERT_TRUE(ShowFrame(*swapchain));
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Swapchain: VSync on (Fifo)\n");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(ShowFrame(*swapchain));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "unchanged setting, no rebuild";
}

// HDR10 is offered through the scripted surface; TARVEX_HDR decides.
TEST_F(SwapchainTest, HdrOfferFollowsTheSwitch) {
    const char* allowed = std::getenv("TARVEX_HDR");
    // Only the first character counts: "1", "true" and "yes" allow HDR, while "0", "True", an
    // empty value and an unset variable do not.
    const bool expect =
        allowed != nullptr && (*allowed == '1' || *allowed == 't' || *allowed == 'y');
    ScriptedDriver plain;
    // The temporary swapchain is destroyed at the end of this statement, before another is built
    // on the same window.
    EXPECT_FALSE(Make(&plain)->SupportsHdr());

    ScriptedDriver driver;
    driver.extra_formats = {SURFACE_FORMAT_HDR};
    auto swapchain = Make(&driver);
    EXPECT_EQ(swapchain->SupportsHdr(), expect);
    // Offering HDR does not switch it on: the swapchain still starts in a format other than the
    // HDR one.
    EXPECT_NE(swapchain->GetSurfaceFormat().format, SURFACE_FORMAT_HDR.format);

    // Asking for the mode in force does nothing: no rebuild.
    const vk::ImageView view = swapchain->ImageViews()[0];
    // A rebuild would create new image views, so an unchanged first view handle is taken as the
    // sign that none happened.
    swapchain->SetHDR(false);
    EXPECT_EQ(swapchain->ImageViews()[0], view);
    EXPECT_FALSE(swapchain->IsHdr());
    ASSERT_TRUE(ShowFrame(*swapchain));
}

} // namespace
