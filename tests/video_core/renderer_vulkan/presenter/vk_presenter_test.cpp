// The presenter on an SDL window under Xvfb on lavapipe, validation on:
// frames from blank flips and from buffers the texture cache has no image
// for, the letterboxed blit read back from the swapchain image, the last
// frame shown again, the blank-frame job without a free frame, a resized
// and a minimised window between flips, the "output" dump, and the restart
// confirmed over frames the overlay does not draw on.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <SDL.h>
#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "core/libraries/videoout/buffer.h"
#include "port/overlay/port_overlay.h"
#include "port/port_settings.h"
#include "gpu/shim/window.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"
#include "tests/support/vulkan/image_barrier.h"
#include "tests/support/vulkan/vk_instance_fixture.h"
#include "tests/video_core/renderer_vulkan/presenter/scripted_swapchain_driver.h"
#include "video_core/renderer_vulkan/device/vk_allocator.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/presenter/vk_swapchain.h"

namespace Vulkan {
namespace {

using TestSupport::Transition;

using Libraries::VideoOut::BufferAttributeGroup;

// Dumps go to a folder of this process, set before the presenter reads it.
const std::filesystem::path& DumpDir() {
    static const TestSupport::TempDir dir;
    return dir.path();
}
const std::filesystem::path& CacheDir() {
    static const TestSupport::TempDir dir;
    return dir.path();
}

class PresenterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("TARVEX_DUMP_DIR", DumpDir().c_str(), 1);
        // What ctest's environment sets, so the binary also passes alone.
        setenv("TARVEX_FRAME_DUMP_INTERVAL", "1", 0);
        setenv("TARVEX_HDR", "1", 0);
        setenv("TARVEX_DMEM_MB", "2048", 0);
        auto* game = Common::Singleton<Common::ElfInfo>::Instance();
        if (!game->IsFilled()) {
            game->Fill("", "presenter test", 0, 0);
        }
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, CacheDir());
        ASSERT_TRUE(TestSupport::EnsureDisplay());
        TestSupport::RequireValidation();
        window = new Frontend::WindowSDL(320, 200, "Presenter");
        testing::internal::CaptureStdout();
        presenter = new Presenter(*window, nullptr);
        testing::internal::GetCapturedStdout();
    }
    void SetUp() override {
        ASSERT_NE(presenter, nullptr);
        Resize(320, 200);
        before = TestSupport::ValidationMessages();
    }
    void TearDown() override {
        presenter->GetDrawScheduler().Finish();
        EXPECT_EQ(TestSupport::ValidationMessages(), before) << "validation messages";
    }

    static void Resize(int w, int h) {
        SDL_SetWindowSize(window->GetSDLWindow(), w, h);
        WaitFor([&] { return window->Width() == w && window->Height() == h; });
    }

    static void SendWindowEvent(u8 event) {
        SDL_Event e{};
        e.type = SDL_WINDOWEVENT;
        e.window.event = event;
        e.window.windowID = SDL_GetWindowID(window->GetSDLWindow());
        ASSERT_EQ(SDL_PushEvent(&e), 1);
        window->PollEvents();
    }

    template <typename Condition>
    static void WaitFor(Condition condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
        while (!condition()) {
            window->PollEvents();
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition never held";
            SDL_Delay(1);
        }
    }

    static BufferAttributeGroup Attribute(u32 width, u32 height) {
        BufferAttributeGroup group{};
        group.is_occupied = true;
        group.attrib.pixel_format = 0x80000000u;
        group.attrib.tiling_mode = 1;
        group.attrib.width = width;
        group.attrib.height = height;
        group.attrib.pitch_in_pixel = width;
        return group;
    }

    // Reads the swapchain image of the next presentation back, as the blit
    // left it.
    struct Readback {
        vk::Buffer buffer{};
        Allocation* allocation = nullptr;
        vk::Extent2D extent{};
        vk::Format format{};
        std::vector<u8> bytes;
    };
    void ReadNextPresent(Readback& out) {
        Instance& instance = presenter->GetInstance();
        out.format = presenter->GetSwapchain().GetSurfaceFormat().format;
        presenter->SetBlitHook([&](vk::CommandBuffer cmd, vk::Image image, vk::Extent2D extent) {
            out.extent = extent;
            vk::BufferCreateInfo info{};
            info.size = vk::DeviceSize{extent.width} * extent.height * 4;
            info.usage = vk::BufferUsageFlagBits::eTransferDst;
            AllocationCreateInfo create{};
            create.usage = MemoryUsage::Readback;
            ASSERT_EQ(
                instance.GetAllocator().CreateBuffer(info, create, out.buffer, out.allocation),
                vk::Result::eSuccess);
            Transition(cmd, image, vk::ImageLayout::eTransferDstOptimal,
                       vk::ImageLayout::eTransferSrcOptimal);
            const vk::BufferImageCopy copy{0,  0,
                                           0,  {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                           {}, {extent.width, extent.height, 1}};
            cmd.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, out.buffer, copy);
            Transition(cmd, image, vk::ImageLayout::eTransferSrcOptimal,
                       vk::ImageLayout::eTransferDstOptimal);
        });
    }
    void FinishReadback(Readback& out) {
        presenter->SetBlitHook({});
        presenter->GetInstance().GetDevice().waitIdle();
        Instance& instance = presenter->GetInstance();
        ASSERT_EQ(instance.GetAllocator().Invalidate(*out.allocation), vk::Result::eSuccess);
        const auto* data = reinterpret_cast<const u8*>(out.allocation->mapped);
        out.bytes.assign(data, data + std::size_t{out.extent.width} * out.extent.height * 4);
        instance.GetAllocator().DestroyBuffer(out.buffer, out.allocation);
    }

    // Paints a prepared frame green with its left half red, on a scheduler
    // of the test's, once the frame's own work is done.
    void Paint(Frame& frame) {
        presenter->GetDrawScheduler().Finish();
        Scheduler scheduler{presenter->GetInstance(), false};
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        cmd.clearColorImage(frame.image, vk::ImageLayout::eGeneral,
                            vk::ClearColorValue{std::array{0.0f, 1.0f, 0.0f, 1.0f}}, range);
        vk::ImageMemoryBarrier2 b{};
        b.srcStageMask = vk::PipelineStageFlagBits2::eAllTransfer;
        b.srcAccessMask = vk::AccessFlagBits2::eTransferWrite;
        b.dstStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput;
        b.dstAccessMask = vk::AccessFlagBits2::eColorAttachmentWrite;
        b.oldLayout = b.newLayout = vk::ImageLayout::eGeneral;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = frame.image;
        b.subresourceRange = range;
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, 0, nullptr, 0, nullptr, 1, &b});
        vk::RenderingAttachmentInfo attachment{};
        attachment.imageView = frame.image_view;
        attachment.imageLayout = vk::ImageLayout::eGeneral;
        attachment.loadOp = vk::AttachmentLoadOp::eClear;
        attachment.storeOp = vk::AttachmentStoreOp::eStore;
        attachment.clearValue =
            vk::ClearValue{vk::ClearColorValue{std::array{1.0f, 0.0f, 0.0f, 1.0f}}};
        vk::RenderingInfo rendering{};
        rendering.renderArea = vk::Rect2D{{0, 0}, {frame.width / 2, frame.height}};
        rendering.layerCount = 1;
        rendering.colorAttachmentCount = 1;
        rendering.pColorAttachments = &attachment;
        cmd.beginRendering(rendering);
        cmd.endRendering();
        scheduler.Finish();
    }

    static std::array<u8, 4> Rgba(const Readback& r, u32 x, u32 y) {
        const u8* p = r.bytes.data() + (std::size_t{y} * r.extent.width + x) * 4;
        if (r.format == vk::Format::eB8G8R8A8Unorm || r.format == vk::Format::eB8G8R8A8Srgb) {
            return {p[2], p[1], p[0], p[3]};
        }
        return {p[0], p[1], p[2], p[3]};
    }

    static inline Frontend::WindowSDL* window = nullptr;
    static inline Presenter* presenter = nullptr;
    unsigned before = 0;
};

TEST_F(PresenterTest, StartsWithEveryFrameFreeAndAWarmUpChoice) {
    EXPECT_EQ(presenter->FrameCount(), presenter->GetSwapchain().GetImageCount());
    EXPECT_EQ(presenter->FreeFrames(), presenter->FrameCount());
    // Nothing is stored, so unless pipeline binaries serve on demand the
    // start shows one loading frame (the black clear).
    if (presenter->ChosenWarmUp() == WarmUpChoice::Blocking) {
        EXPECT_EQ(presenter->LoadingFramesShown(), 1u);
    }
}

TEST_F(PresenterTest, BlankFlipIsLetterboxedOverOpaqueBlack) {
    Frame* frame = presenter->PrepareBlankFrame(false);
    ASSERT_NE(frame, nullptr);
    Paint(*frame);
    const u32 fw = frame->width;
    const u32 fh = frame->height;
    Readback r;
    ReadNextPresent(r);
    presenter->Present(frame, false, true);
    FinishReadback(r);
    ASSERT_EQ(r.extent, (vk::Extent2D{320, 200}));
    const vk::ImageBlit blit = MakeImageBlitPicture(fw, fh, presenter->CurrentCrop(), 320, 200);
    const s32 top = blit.dstOffsets[0].y;
    const s32 bottom = blit.dstOffsets[1].y;
    ASSERT_GT(top, 2);
    ASSERT_LT(bottom, 198);
    const std::array<u8, 4> black{0, 0, 0, 255};
    const std::array<u8, 4> red{255, 0, 0, 255};
    const std::array<u8, 4> green{0, 255, 0, 255};
    for (u32 x : {2u, 80u, 240u, 317u}) {
        EXPECT_EQ(Rgba(r, x, 1), black) << x;
        EXPECT_EQ(Rgba(r, x, 198), black) << x;
        EXPECT_EQ(Rgba(r, x, static_cast<u32>(top) + 3), x < 160 ? red : green) << x;
        EXPECT_EQ(Rgba(r, x, static_cast<u32>(bottom) - 3), x < 160 ? red : green) << x;
    }
    // The window's size becomes the frames' size.
    EXPECT_EQ(presenter->ExpectedSize(), (vk::Extent2D{320, 180}));
}

TEST_F(PresenterTest, FlipWithoutAnImageShowsBlackAndDumpsTheOutput) {
    testing::internal::CaptureStdout();
    Frame* frame = presenter->PrepareFrame(Attribute(64, 64), 0);
    presenter->GetDrawScheduler().Finish();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(frame, nullptr);
    Readback r;
    ReadNextPresent(r);
    presenter->Present(frame, false, true);
    FinishReadback(r);
    for (u32 y : {1u, 100u, 198u}) {
        for (u32 x : {1u, 160u, 318u}) {
            const auto p = Rgba(r, x, y);
            EXPECT_EQ((std::array<u8, 3>{p[0], p[1], p[2]}), (std::array<u8, 3>{0, 0, 0}));
        }
    }
    // TARVEX_FRAME_DUMP_INTERVAL=1 (the test's environment): every frame.
    EXPECT_NE(out.find("Frame dump "), std::string::npos) << out;
    presenter->GetDrawScheduler().Finish();
    const auto name = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(DumpDir())) {
            if (entry.path().filename().string().starts_with("output_")) {
                return entry.path();
            }
        }
        return std::filesystem::path{};
    };
    WaitFor([&] { return !name().empty() && std::filesystem::file_size(name()) != 0; });
    const std::filesystem::path dump = name();
    EXPECT_EQ(std::filesystem::file_size(dump), std::size_t{frame->width} * frame->height * 4)
        << dump;
}

TEST_F(PresenterTest, LastFrameIsShownAgainWithoutChangingTheNextFrame) {
    Frame* first = presenter->PrepareBlankFrame(false);
    presenter->Present(first, false, true);
    const std::size_t free_frames = presenter->FreeFrames();
    Frame* again = presenter->PrepareLastFrame();
    ASSERT_EQ(again, first);
    // Busy while shown again: nobody can take it meanwhile.
    EXPECT_EQ(presenter->FreeFrames(), free_frames - 1);
    presenter->Present(again, true, true);
    EXPECT_EQ(presenter->FreeFrames(), free_frames);
    // first went back last, and the re-presentation kept it there.
    std::vector<Frame*> order;
    for (std::size_t i = 0; i < free_frames; ++i) {
        order.push_back(presenter->PrepareBlankFrame(false));
    }
    EXPECT_EQ(order.back(), first);
    for (Frame* frame : order) {
        presenter->Present(frame, false, false);
    }
}

TEST_F(PresenterTest, BlankJobWithoutAFreeFrameIsDropped) {
    std::vector<Frame*> taken;
    while (presenter->FreeFrames() != 0) {
        taken.push_back(presenter->PrepareBlankFrame(false));
    }
    EXPECT_EQ(presenter->PrepareBlankFrame(true), nullptr);
    // The last frame is in the flip queue too: nothing to show again.
    EXPECT_EQ(presenter->PrepareLastFrame(), nullptr);
    for (Frame* frame : taken) {
        presenter->Present(frame, false, true);
    }
    Frame* blank = presenter->PrepareBlankFrame(true);
    ASSERT_NE(blank, nullptr);
    presenter->Present(blank, false, false);
}

TEST_F(PresenterTest, ResizedAndMinimisedBetweenFlips) {
    presenter->Present(presenter->PrepareBlankFrame(false), false, true);
    Resize(480, 200);
    presenter->Present(presenter->PrepareBlankFrame(false), false, true);
    EXPECT_EQ(presenter->GetSwapchain().GetExtent(), (vk::Extent2D{480, 200}));
    // 16:9 fitted to 480 x 200 is 355 x 200.
    EXPECT_EQ(presenter->ExpectedSize(), (vk::Extent2D{356, 200}));

    SendWindowEvent(SDL_WINDOWEVENT_MINIMIZED);
    ASSERT_TRUE(window->IsMinimized());
    const u32 frame_index = presenter->GetSwapchain().GetFrameIndex();
    const std::size_t free_frames = presenter->FreeFrames();
    for (int i = 0; i < 3; ++i) {
        presenter->Present(presenter->PrepareBlankFrame(false), false, true);
    }
    EXPECT_EQ(presenter->GetSwapchain().GetFrameIndex(), frame_index) << "no image acquired";
    EXPECT_EQ(presenter->FreeFrames(), free_frames);
    SendWindowEvent(SDL_WINDOWEVENT_RESTORED);
    ASSERT_FALSE(window->IsMinimized());
    Resize(320, 200);
    presenter->Present(presenter->PrepareBlankFrame(false), false, true);
    EXPECT_EQ(presenter->GetSwapchain().GetExtent(), (vk::Extent2D{320, 200}));
}

// After "Apply and restart" the options are confirmed by the 600th
// presented frame, with the overlay hidden as much as shown.
TEST_F(PresenterTest, FramesWithoutTheOverlayConfirmTheRestart) {
    PortSettings::Values& settings = *PortSettings::Get();
    const std::filesystem::path config = CacheDir() / "restart.ini";
    setenv("TARVEX_CONFIG", config.c_str(), 1);
    ASSERT_FALSE(PortOverlay::Visible()) << "the overlay draws nothing";
    settings.restart_unconfirmed = true;
    testing::internal::CaptureStdout();
    for (int frame = 0; frame < 599; ++frame) {
        presenter->Present(presenter->PrepareBlankFrame(false), false, false);
    }
    const bool unconfirmed_at_599 = settings.restart_unconfirmed;
    presenter->Present(presenter->PrepareBlankFrame(false), false, false);
    const std::string out = testing::internal::GetCapturedStdout();
    unsetenv("TARVEX_CONFIG");
    EXPECT_TRUE(unconfirmed_at_599);
    EXPECT_FALSE(settings.restart_unconfirmed);
    EXPECT_NE(out.find("Settings: graphics options confirmed after restart"), std::string::npos)
        << out;
    std::ifstream saved{config};
    const std::string text{std::istreambuf_iterator<char>{saved}, {}};
    EXPECT_NE(text.find("restart_unconfirmed=0"), std::string::npos) << text;
}

// HDR10 offered (TARVEX_HDR=1 in the test's environment), a suboptimal
// acquire and two failed ones, on a presenter of its own.
TEST_F(PresenterTest, ScriptedSurfaceOffersHdrAndReportsAcquireResults) {
    EXPECT_FALSE(presenter->HdrAvailable());
    SwapchainTesting::ScriptedDriver surface;
    surface.extra_formats = {SURFACE_FORMAT_HDR};
    auto* other_window = new Frontend::WindowSDL(320, 200, "Presenter HDR");
    testing::internal::CaptureStdout();
    auto other = std::make_unique<Presenter>(*other_window, nullptr, &surface);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(other->HdrAvailable());
    EXPECT_FALSE(other->GetSwapchain().IsHdr());

    // SUBOPTIMAL: the image is presented, then the swapchain is rebuilt.
    surface.acquire_results = {vk::Result::eSuboptimalKHR};
    const vk::ImageView before_view = other->GetSwapchain().ImageViews()[0];
    other->Present(other->PrepareBlankFrame(false), false, true);
    EXPECT_TRUE(surface.acquire_results.empty());
    EXPECT_NE(other->GetSwapchain().ImageViews()[0], before_view) << "rebuilt after presenting";

    // Out of date twice: skipped, the frame goes back all the same.
    surface.acquire_results = {vk::Result::eErrorOutOfDateKHR, vk::Result::eErrorOutOfDateKHR};
    const std::size_t free_frames = other->FreeFrames();
    other->Present(other->PrepareBlankFrame(false), false, true);
    EXPECT_EQ(other->FreeFrames(), free_frames);
    other->Present(other->PrepareBlankFrame(false), false, true);
    other->GetDrawScheduler().Finish();
    other.reset();
    delete other_window;
}

} // namespace
} // namespace Vulkan
