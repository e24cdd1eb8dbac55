// The presenter on an SDL window under Xvfb on lavapipe, validation on:
// frames from blank flips and from buffers the texture cache has no image
// for, the letterboxed blit read back from the swapchain image, the last
// frame shown again, the blank-frame job without a free frame, a resized
// and a minimised window between flips, the "output" dump, the restart
// confirmed over frames the overlay does not draw on, and frame
// generation's road: frames kept for generated pictures only where it can
// run, the generated frame (interpolated, with the HUD) shown before the
// real one, which waits for the pacing deadline on a clock of the test's.
#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <SDL.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "core/libraries/videoout/buffer.h"
#include "port/overlay/port_overlay.h"
#include "port/port_settings.h"
#include "gpu/shim/window.h"
#include "tests/support/regex_match.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"
#include "tests/support/vulkan/image_barrier.h"
#include "tests/support/vulkan/vk_instance_fixture.h"
#include "port/port_settings.h"
#include "tests/video_core/renderer_vulkan/gpu_objects.h"
#include "tests/video_core/renderer_vulkan/presenter/scripted_swapchain_driver.h"
#include "video_core/renderer_vulkan/device/vk_allocator.h"
#include "video_core/renderer_vulkan/device/vk_timestamp_profiler.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/presenter/vk_swapchain.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scaling/vk_temporal_upscaler.h"
#include "video_core/renderer_vulkan/upscalers/vk_frame_generation.h"
#include "video_core/texture_cache/image.h"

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

// Copies the swapchain image the presenter is about to show into a new
// readback buffer, leaving the image in the layout it came in.
void CopyToReadback(Instance& instance, vk::CommandBuffer cmd, vk::Image image, vk::Extent2D extent,
                    vk::Buffer& buffer, Allocation*& allocation) {
    vk::BufferCreateInfo info{};
    info.size = vk::DeviceSize{extent.width} * extent.height * 4;
    info.usage = vk::BufferUsageFlagBits::eTransferDst;
    AllocationCreateInfo create{};
    create.usage = MemoryUsage::Readback;
    ASSERT_EQ(instance.GetAllocator().CreateBuffer(info, create, buffer, allocation),
              vk::Result::eSuccess);
    Transition(cmd, image, vk::ImageLayout::eTransferDstOptimal,
               vk::ImageLayout::eTransferSrcOptimal);
    const vk::BufferImageCopy copy{
        0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {}, {extent.width, extent.height, 1}};
    cmd.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, buffer, copy);
    Transition(cmd, image, vk::ImageLayout::eTransferSrcOptimal,
               vk::ImageLayout::eTransferDstOptimal);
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
        start_output = testing::internal::GetCapturedStdout();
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
    void ReadNextPresent(Readback& out, Presenter& from = *presenter) {
        Instance& instance = from.GetInstance();
        out.format = from.GetSwapchain().GetSurfaceFormat().format;
        from.SetBlitHook([&](vk::CommandBuffer cmd, vk::Image image, vk::Extent2D extent) {
            out.extent = extent;
            CopyToReadback(instance, cmd, image, extent, out.buffer, out.allocation);
        });
    }
    void FinishReadback(Readback& out, Presenter& from = *presenter) {
        from.SetBlitHook({});
        from.GetInstance().GetDevice().waitIdle();
        Instance& instance = from.GetInstance();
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
    // What the presenter printed while it was made.
    static inline std::string start_output;
    unsigned before = 0;
};

// One start line names the FSR 1 precision the pass was built in and why,
// as chosen for this device.
TEST_F(PresenterTest, StartLineNamesTheFsrPrecision) {
    const Instance& instance = presenter->GetInstance();
    const HostPasses::Fsr::PrecisionChoice choice = HostPasses::Fsr::ChoosePrecision(
        instance.GetDriverID(), instance.GetVk12Features().shaderFloat16,
        instance.GetFeatures().shaderInt16);
    const std::string line =
        fmt::format("Presenter: FSR 1 programs in {} ({})\n",
                    HostPasses::Fsr::PrecisionName(choice.precision), choice.reason);
    const std::size_t at = start_output.find(line);
    EXPECT_NE(at, std::string::npos) << start_output;
    EXPECT_EQ(start_output.find("Presenter: FSR 1 programs"),
              start_output.rfind("Presenter: FSR 1 programs"))
        << start_output;
}

// The passes every flip records run once at start, on a frame that is not
// shown, and one line says so (a validation message meanwhile fails the
// suite's set-up); every source picture's post-processing is recorded.
TEST_F(PresenterTest, StartRunsTheFramePassesOnceAhead) {
    const std::string format = vk::to_string(presenter->GetSwapchain().GetSurfaceFormat().format);
    std::istringstream lines{start_output};
    int said = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Presenter: frame passes", 0) == 0) {
            ++said;
            EXPECT_TRUE(TestSupport::RegexMatch(
                line, "Presenter: frame passes run once ahead of the first frame "
                      "\\(post-processing of 4 sources, present blit to " +
                          format + "\\) in [0-9]+ ms"))
                << line;
        }
    }
    EXPECT_EQ(said, 1) << start_output;

    // Post-processing was recorded for each of the 4 sources: the display
    // buffer's format and the colour target's, each with sides that are
    // powers of two and with sides that are not.
    std::vector<std::string> warmed;
    for (const Presenter::WarmUpSource& source : presenter->WarmedSources()) {
        const bool powers =
            std::has_single_bit(source.size.width) && std::has_single_bit(source.size.height);
        warmed.push_back(vk::to_string(source.format) + (powers ? ", powers of two" : ", other"));
    }
    std::sort(warmed.begin(), warmed.end());
    EXPECT_EQ(warmed,
              (std::vector<std::string>{"R8G8B8A8Srgb, other", "R8G8B8A8Srgb, powers of two",
                                        "R8G8B8A8Unorm, other", "R8G8B8A8Unorm, powers of two"}));
}

// Images that would take a heap past its size are not made for the frame
// passes: they are not run, the line says why, and the first flip's frame is
// left to that flip.
TEST_F(PresenterTest, FramePassesNotRunWithoutRoomForTheirImagesSayWhy) {
    MemoryAllocator& allocator = presenter->GetInstance().GetAllocator();
    const u32 made = presenter->FrameImagesMade();
    // Every heap full for what stays within it, also on a failed assertion.
    allocator.SetHeapSizeForTesting(0);
    const auto restore = [](MemoryAllocator* a) { a->SetHeapSizeForTesting(std::nullopt); };
    const std::unique_ptr<MemoryAllocator, decltype(restore)> restored{&allocator, restore};
    testing::internal::CaptureStdout();
    presenter->WarmUpFramePasses();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Presenter: frame passes not run ahead (no memory for its images); the first "
                   "frames run them first\n");
    EXPECT_EQ(presenter->FrameImagesMade(), made);
}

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
    const std::size_t at = out.find("Frame dump ");
    ASSERT_NE(at, std::string::npos) << out;
    presenter->GetDrawScheduler().Finish();
    // This flip's dump: other presenters of the process dump there too.
    const std::string prefix =
        fmt::format("output_{:03d}_", std::stoi(out.substr(at + std::strlen("Frame dump "))));
    const auto name = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(DumpDir())) {
            if (entry.path().filename().string().starts_with(prefix)) {
                return entry.path();
            }
        }
        return std::filesystem::path{};
    };
    // The dump appears under its final name only when whole (it is renamed
    // into place): the first size seen by that name must be the full one.
    std::filesystem::path dump;
    WaitFor([&] { return !(dump = name()).empty(); });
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

// ---- Frame generation's road ----

constexpr u32 OutW = 320;
constexpr u32 OutH = 180;
using Texel = std::array<u8, 4>;

// A textured 48x48 square (the only pixels with blue above 200 below the
// HUD) over a textured background; the HUD is a white bar at the top left.
constexpr int SquareY = 60;
constexpr int SquareSize = 48;

bool InSquare(int x, int y, int left) {
    return x >= left && x < left + SquareSize && y >= SquareY && y < SquareY + SquareSize;
}

std::vector<Texel> Scene(int left, bool hud) {
    std::vector<Texel> picture(std::size_t{OutW} * OutH);
    for (u32 y = 0; y < OutH; ++y) {
        for (u32 x = 0; x < OutW; ++x) {
            Texel& t = picture[y * OutW + x];
            if (hud && x >= 10 && x < 70 && y >= 10 && y < 20) {
                t = {255, 255, 255, 255};
            } else if (InSquare(int(x), int(y), left)) {
                const int u = int(x) - left;
                const int v = int(y) - SquareY;
                t = {u8(((u / 6) + (v / 6)) % 2 == 0 ? 230 : 150), u8(40 + 3 * v), 255, 255};
            } else {
                t = {u8((x * 3 + y * 2) % 180), u8((x / 4 * 17 + y / 4 * 29) % 160),
                     u8((x * 5 + y * 3) % 97), 255};
            }
        }
    }
    return picture;
}

// Half floats of the motion image (normal numbers and zero).
u16 Half(float value) {
    if (value == 0.0f) {
        return 0;
    }
    const u32 bits = std::bit_cast<u32>(value);
    const u32 exponent = ((bits >> 23) & 0xFF) - 127 + 15;
    return static_cast<u16>(((bits >> 16) & 0x8000) | (exponent << 10) | ((bits >> 13) & 0x3FF));
}

// A 2D image of the test's with a sampled view, at the output size unless
// given one.
struct OwnImage {
    OwnImage(Instance& instance, vk::Format format_, bool mutable_format = false,
             vk::Extent2D extent = {OutW, OutH})
        : image{instance.GetDevice(), instance.GetAllocator()}, format{format_} {
        vk::ImageCreateInfo ci{};
        ci.flags =
            mutable_format ? vk::ImageCreateFlagBits::eMutableFormat : vk::ImageCreateFlags{};
        ci.imageType = vk::ImageType::e2D;
        ci.format = format;
        ci.extent = vk::Extent3D{extent.width, extent.height, 1};
        ci.mipLevels = 1;
        ci.arrayLayers = 1;
        ci.samples = vk::SampleCountFlagBits::e1;
        ci.tiling = vk::ImageTiling::eOptimal;
        ci.usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
                   vk::ImageUsageFlagBits::eSampled;
        image.Create(ci);
        view = instance.GetDevice().createImageViewUnique(
            {{}, image.Handle(), vk::ImageViewType::e2D, format, {}, ColorLayer});
    }
    static constexpr vk::ImageSubresourceRange ColorLayer{vk::ImageAspectFlagBits::eColor, 0, 1, 0,
                                                          1};
    VideoCore::UniqueImage image;
    vk::Format format;
    vk::UniqueImageView view;
};

class FrameGenerationRoadTest : public PresenterTest {
protected:
    void SetUp() override {
        PresenterTest::SetUp();
        PortSettings::Values& s = *PortSettings::Get();
        saved_start = s.start_frame_generation;
        s.start_frame_generation = 1;
        s.frame_generation_failure.store(nullptr);
    }
    void TearDown() override {
        if (road != nullptr) {
            road->GetDrawScheduler().Finish();
        }
        images.clear();
        road.reset();
        delete road_window;
        road_window = nullptr;
        PresenterTest::TearDown();
        FrameGeneration::SetFormatFeaturesForTesting(nullptr);
        PortSettings::Values& s = *PortSettings::Get();
        s.start_frame_generation = saved_start;
        s.frame_generation_failure.store(nullptr);
        s.frame_generation_status.store(nullptr);
    }
    void MakeRoad() {
        road_window = new Frontend::WindowSDL(320, 200, "Presenter FG");
        testing::internal::CaptureStdout();
        road = std::make_unique<Presenter>(*road_window, nullptr);
        testing::internal::GetCapturedStdout();
    }
    FrameGeneration& Generation() {
        return road->GetRasterizer().GetTemporalUpscaler().GetFrameGeneration();
    }

    // Fills an image at the output size and leaves it in GENERAL.
    template <typename T>
    void Upload(const OwnImage& image, const std::vector<T>& texels) {
        Scheduler& scheduler = road->GetDrawScheduler();
        const std::size_t bytes = texels.size() * sizeof(T);
        SchedulerTesting::MappedBuffer staging(road->GetInstance(), bytes);
        std::memcpy(staging.mapped, texels.data(), bytes);
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        Transition(cmd, image.image, vk::ImageLayout::eUndefined,
                   vk::ImageLayout::eTransferDstOptimal);
        const vk::BufferImageCopy region{
            0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {}, {OutW, OutH, 1}};
        cmd.copyBufferToImage(*staging.buffer, image.image, vk::ImageLayout::eTransferDstOptimal,
                              region);
        Transition(cmd, image.image, vk::ImageLayout::eTransferDstOptimal,
                   vk::ImageLayout::eGeneral);
        scheduler.Finish();
    }
    // The upscaled scene of a frame whose square is at `left` and was at
    // `from`, captured as the upscaler does before the UI.
    void Capture(int left, int from) {
        Instance& instance = road->GetInstance();
        if (images.empty()) {
            images.emplace_back(instance, vk::Format::eR8G8B8A8Unorm);
            images.emplace_back(instance, vk::Format::eR32Sfloat);
            images.emplace_back(instance, vk::Format::eR16G16Sfloat);
            images.emplace_back(instance, vk::Format::eR8G8B8A8Unorm, true); // the display
        }
        const OwnImage& frame = images[0];
        const OwnImage& depth = images[1];
        const OwnImage& motion = images[2];
        Upload(frame, Scene(left, false));
        std::vector<float> depths(std::size_t{OutW} * OutH);
        std::vector<std::array<u16, 2>> motions(depths.size());
        for (std::size_t i = 0; i < depths.size(); ++i) {
            const bool square = InSquare(int(i % OutW), int(i / OutW), left);
            depths[i] = square ? 0.2f : 0.8f;
            // From the new frame back to the previous one.
            motions[i] = {Half(square ? float(from - left) : 0.0f), 0};
        }
        Upload(depth, depths);
        Upload(motion, motions);
        FrameGeneration::CaptureInfo info{};
        info.image = frame.image;
        info.format = vk::Format::eR8G8B8A8Unorm;
        info.output_width = info.render_width = OutW;
        info.output_height = info.render_height = OutH;
        info.depth_view = *depth.view;
        info.motion_image = motion.image;
        info.motion_view = *motion.view;
        info.frame_time_ms = 33.3f;
        info.camera_near = 0.1f;
        info.vertical_fov = 1.0f;
        info.projection_z = 1.0f;
        Generation().Capture(road->GetDrawScheduler().CommandBuffer(), info);
        road->GetDrawScheduler().Finish();
    }
    // A flip of the game's final frame (the scene with the HUD) through the
    // upscaler's host display buffer. `blue_first`: a game's usual display
    // buffer (B8G8R8A8 sRGB), an RGBA image its display pass drew blue first
    // through a UNORM view; else an R8G8B8A8 sRGB one drawn as it is.
    Frame* Flip(int left, bool blue_first = false) {
        const OwnImage& display = images[3];
        std::vector<Texel> final = Scene(left, true);
        if (blue_first) {
            for (Texel& t : final) {
                std::swap(t[0], t[2]);
            }
        }
        Upload(display, final);
        road->SetDisplayHook([&display](u64, Presenter::HostDisplay& out) {
            out = {display.image.Handle(), display.format, OutW, OutH};
            return true;
        });
        BufferAttributeGroup attribute = Attribute(OutW, OutH);
        attribute.attrib.pixel_format = blue_first ? 0x80000000u : 0x80002200u;
        testing::internal::CaptureStdout();
        Frame* frame = road->PrepareFrame(attribute, 0x10000000);
        road->GetDrawScheduler().Finish();
        printed = testing::internal::GetCapturedStdout();
        return frame;
    }
    // The generated frame's dump of the last flip (TARVEX_FRAME_DUMP_INTERVAL=1
    // in the test's environment), read as the swapchain's format.
    Readback GeneratedDump(u32 width, u32 height) {
        Readback r;
        const std::string line = ": generated frame to be shown first";
        const std::size_t end = printed.find(line);
        const std::size_t start = printed.rfind("Frame dump ", end);
        EXPECT_NE(end, std::string::npos) << printed;
        if (end == std::string::npos || start == std::string::npos) {
            return r;
        }
        const int index = std::stoi(printed.substr(start + std::strlen("Frame dump ")));
        const std::string prefix = fmt::format("generated_{:03d}_{}x{}_", index, width, height);
        std::filesystem::path path;
        WaitFor([&] {
            for (const auto& entry : std::filesystem::directory_iterator(DumpDir())) {
                if (entry.path().filename().string().starts_with(prefix) &&
                    std::filesystem::file_size(entry.path()) == std::size_t{width} * height * 4) {
                    path = entry.path();
                    return true;
                }
            }
            return false;
        });
        std::ifstream file{path, std::ios::binary};
        r.bytes.assign(std::istreambuf_iterator<char>{file}, {});
        r.extent = vk::Extent2D{width, height};
        r.format = road->GetSwapchain().GetSurfaceFormat().format;
        return r;
    }

    // Each presentation's swapchain image, in presentation order.
    struct Shot {
        vk::Buffer buffer{};
        Allocation* allocation = nullptr;
        vk::Extent2D extent{};
    };
    void RecordShots(std::vector<Shot>& shots, std::vector<std::string>& events) {
        Instance& instance = road->GetInstance();
        road->SetBlitHook([&](vk::CommandBuffer cmd, vk::Image image, vk::Extent2D extent) {
            events.push_back("present");
            Shot& shot = shots.emplace_back();
            shot.extent = extent;
            CopyToReadback(instance, cmd, image, extent, shot.buffer, shot.allocation);
        });
    }
    Readback Read(Shot& shot) {
        Instance& instance = road->GetInstance();
        instance.GetDevice().waitIdle();
        Readback r;
        r.extent = shot.extent;
        r.format = road->GetSwapchain().GetSurfaceFormat().format;
        EXPECT_EQ(instance.GetAllocator().Invalidate(*shot.allocation), vk::Result::eSuccess);
        const auto* data = reinterpret_cast<const u8*>(shot.allocation->mapped);
        r.bytes.assign(data, data + std::size_t{shot.extent.width} * shot.extent.height * 4);
        instance.GetAllocator().DestroyBuffer(shot.buffer, shot.allocation);
        return r;
    }
    // Below the HUD, the square's pixels are the only ones with blue above 200.
    static float SquareCentroidX(const Readback& r) {
        double sum = 0;
        u32 count = 0;
        for (u32 y = 40; y < r.extent.height; ++y) {
            for (u32 x = 0; x < r.extent.width; ++x) {
                if (Rgba(r, x, y)[2] > 200) {
                    sum += x;
                    ++count;
                }
            }
        }
        return count > 0 ? float(sum / count) : -1.0f;
    }

    std::unique_ptr<Presenter> road;
    Frontend::WindowSDL* road_window = nullptr;
    std::string printed; // by the last flip
    std::vector<OwnImage> images;
    int saved_start = 0;
};

// Frame generation on at start-up on a device that runs it: two more
// frames, for the generated pictures. A flip whose capture starts the
// history shows the real frame alone; the next one takes a second frame
// for the generated picture, presents it first, sleeps until half the
// interval between the real frames has passed and presents the real one.
TEST_F(FrameGenerationRoadTest, TheGeneratedFrameIsShownFirstAndTheRealOneAtTheDeadline) {
    MakeRoad();
    EXPECT_EQ(road->FrameCount(), presenter->FrameCount() + 2);
    EXPECT_EQ(road->GetSwapchain().GetImageCount(), presenter->GetSwapchain().GetImageCount() + 2);
    // The frames take the window's size.
    road->Present(road->PrepareBlankFrame(false), false, false);

    s64 now = 1'000'000'000;
    std::vector<std::string> events;
    std::vector<s64> deadlines;
    road->SetPacingClock({[&now] { return now; },
                          [&](s64 deadline) {
                              events.push_back("sleep");
                              deadlines.push_back(deadline);
                          }});
    std::vector<Shot> shots;
    RecordShots(shots, events);

    Capture(100, 100);
    Frame* first = Flip(100);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->generated_frame, nullptr) << "the first capture starts the history";
    ASSERT_GE(first->dump_index, 0);
    testing::internal::CaptureStdout();
    road->Present(first, false, true);
    const std::string first_printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(events, std::vector<std::string>{"present"});
    // Only a real frame with a generated one says where its wait counts from.
    EXPECT_EQ(first_printed.find("paced from"), std::string::npos) << first_printed;
    EXPECT_NE(
        first_printed.find(fmt::format("Frame dump {}: frame presented at ", first->dump_index)),
        std::string::npos)
        << first_printed;

    Capture(108, 100);
    Frame* second = Flip(108);
    ASSERT_NE(second, nullptr);
    ASSERT_FALSE(Generation().Failed()) << PortSettings::Get()->frame_generation_failure.load();
    Frame* companion = second->generated_frame;
    ASSERT_NE(companion, nullptr);
    EXPECT_NE(companion, second);
    EXPECT_TRUE(companion->is_generated);
    EXPECT_FALSE(second->is_generated);
    EXPECT_EQ(companion->generated_frame, nullptr);
    EXPECT_EQ(companion->ready_tick, second->ready_tick);
    EXPECT_EQ(road->FreeFrames(), road->FrameCount() - 2);
    // Dumped beside the real frame, under its index.
    EXPECT_NEAR(SquareCentroidX(GeneratedDump(companion->width, companion->height)), 104 + 23.5f,
                1.0f);

    now += 33'333'333;
    events.clear();
    const s32 second_dump = second->dump_index;
    ASSERT_GE(second_dump, 0);
    testing::internal::CaptureStdout();
    road->Present(second, false, true);
    const std::string second_printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(events, (std::vector<std::string>{"present", "sleep", "present"}));
    // Half the interval between the real frames, no less.
    EXPECT_EQ(deadlines, std::vector<s64>{now + 16'666'666});
    // The real frame's line, once, with the time its wait counts from, the
    // clock's when its present began.
    const std::string paced =
        fmt::format("Frame dump {}: paced from {} us\n", second_dump, now / 1000);
    const std::size_t at = second_printed.find(paced);
    EXPECT_NE(at, std::string::npos) << second_printed;
    EXPECT_EQ(second_printed.find("paced from", at + paced.size()), std::string::npos)
        << second_printed;
    EXPECT_EQ(second->generated_frame, nullptr);
    EXPECT_EQ(road->FreeFrames(), road->FrameCount());

    ASSERT_EQ(shots.size(), 3u);
    Readback real_first = Read(shots[0]);
    Readback generated = Read(shots[1]);
    Readback real = Read(shots[2]);
    // 320x180 letterboxed into 320x200: the frame starts at row 10. The
    // generated picture holds the square halfway, the real one where the
    // game drew it; both carry the HUD.
    EXPECT_NEAR(SquareCentroidX(real_first), 100 + 23.5f, 1.0f);
    EXPECT_NEAR(SquareCentroidX(generated), 104 + 23.5f, 1.0f);
    EXPECT_NEAR(SquareCentroidX(real), 108 + 23.5f, 1.0f);
    for (const Readback* r : {&generated, &real}) {
        for (const u32 x : {12u, 40u, 67u}) {
            const Texel p = Rgba(*r, x, 10 + 15);
            EXPECT_GE(std::min({p[0], p[1], p[2]}), 250) << x;
        }
    }
}

// The clock a presenter paces by: its wait before the real frame ends at
// the deadline, not before (a wait cut short shows the real frame early,
// nearer its generated one).
TEST(PresenterPacingClock, TheWaitEndsAtTheDeadline) {
    const Presenter::PacingClock clock = Presenter::SteadyPacingClock();
    for (const s64 wait : {20'000'000LL, 200'000'000LL}) {
        const s64 deadline = clock.now() + wait;
        clock.sleep_until(deadline);
        EXPECT_GE(clock.now(), deadline) << wait;
    }
}

// A game's B8G8R8A8 display buffer: the HUD pass reads it in the order it
// is shown, so only the HUD differs from the red-first capture and the
// generated frame is shown; it holds the square halfway in its own colours
// and the HUD as the real frame shows it.
TEST_F(FrameGenerationRoadTest, ABlueFirstDisplayShowsTheGeneratedFrameInItsColours) {
    MakeRoad();
    road->Present(road->PrepareBlankFrame(false), false, false);
    s64 now = 1'000'000'000;
    road->SetPacingClock({[&now] { return now; }, [](s64) {}});
    std::vector<std::string> events;
    std::vector<Shot> shots;
    RecordShots(shots, events);

    Capture(100, 100);
    road->Present(Flip(100, true), false, true);
    Capture(108, 100);
    Frame* second = Flip(108, true);
    ASSERT_NE(second, nullptr);
    ASSERT_FALSE(Generation().Failed()) << PortSettings::Get()->frame_generation_failure.load();
    EXPECT_LT(Generation().Measure(), 0.3f) << "only the HUD differs from the capture";
    ASSERT_NE(second->generated_frame, nullptr);
    now += 33'333'333;
    road->Present(second, false, true);

    ASSERT_EQ(shots.size(), 3u);
    (void)Read(shots[0]);
    Readback generated = Read(shots[1]);
    Readback real = Read(shots[2]);
    EXPECT_NEAR(SquareCentroidX(generated), 104 + 23.5f, 1.0f);
    EXPECT_NEAR(SquareCentroidX(real), 108 + 23.5f, 1.0f);
    // Red and blue in place: the still background as the real frame shows
    // it (at (200, 100) red and blue differ by more than 40).
    const Texel background = Scene(104, false)[100 * OutW + 200];
    ASSERT_GT(std::abs(int(background[0]) - int(background[2])), 40);
    const Texel shown = Rgba(real, 200, 10 + 100);
    for (u32 c = 0; c < 3; ++c) {
        EXPECT_NEAR(Rgba(generated, 200, 10 + 100)[c], shown[c], 3) << c;
    }
    for (const Readback* r : {&generated, &real}) {
        for (const u32 x : {12u, 40u, 67u}) {
            const Texel hud = Rgba(*r, x, 10 + 15);
            EXPECT_GE(std::min({hud[0], hud[1], hud[2]}), 250) << x;
        }
    }
}

// The give-way road, on a presenter with object motion and frame
// generation holding their memory: a frame image that fails for memory (the
// test seam) where optional memory may be given up makes both give it back,
// and the image is made on the second try; frame generation stays off. On
// the present thread nothing is given up: the frame goes back without an
// image and, had it been the last frame, is no longer shown again.
TEST_F(FrameGenerationRoadTest, AFrameImageThatDoesNotFitTakesTheOptionalMemory) {
    PortSettings::Values& s = *PortSettings::Get();
    ASSERT_TRUE(s.object_motion.load());
    ASSERT_NE(s.upscaler.load(), 0);
    MakeRoad();
    MemoryBudget& budget = road->GetInstance().GetMemoryBudget();
    road->Present(road->PrepareBlankFrame(false), false, false);
    Capture(100, 100);
    const u64 motion = budget.HeldBy("Object motion");
    const u64 fg = budget.HeldBy("FG");
    ASSERT_GT(motion, 0u);
    ASSERT_GT(fg, 0u);
    const auto resize = [&](int w, int h) {
        SDL_SetWindowSize(road_window->GetSDLWindow(), w, h);
        WaitFor([&] {
            road_window->PollEvents();
            return road_window->Width() == w && road_window->Height() == h;
        });
    };
    // A new window size: every frame is made again at it.
    resize(480, 200);
    road->Present(road->PrepareBlankFrame(false), false, false);
    ASSERT_EQ(road->ExpectedSize(), (vk::Extent2D{356, 200}));
    testing::internal::CaptureStdout();
    road->FailNextFrameImageForTesting();
    Frame* frame = road->PrepareBlankFrame(false);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->width, 356u);
    EXPECT_EQ(frame->height, 200u);
    EXPECT_TRUE(frame->image);
    EXPECT_EQ(out, fmt::format("Object motion: off (gave its 128 MiB back for the frame images)\n"
                               "FG: off (gave its {} MiB back for the frame images)\n",
                               std::max<u64>(1, (fg + (1u << 19)) >> 20)));
    road->Present(frame, false, false);
    EXPECT_TRUE(Generation().Failed());
    EXPECT_STREQ(s.frame_generation_failure.load(), "its memory went to the frame images");
    EXPECT_EQ(budget.HeldBy("FG"), 0u);
    EXPECT_LT(budget.HeldBy("Object motion"), motion);

    // The present thread: every frame but the last one shown held, then a
    // new size; the last frame is the one taken, and its image fails.
    std::vector<Frame*> taken;
    while (road->FreeFrames() != 0) {
        taken.push_back(road->PrepareBlankFrame(false));
    }
    resize(320, 200);
    Frame* last = taken.back();
    taken.pop_back();
    road->Present(last, false, false);
    ASSERT_EQ(road->ExpectedSize(), (vk::Extent2D{320, 180}));
    road->FailNextFrameImageForTesting();
    EXPECT_EQ(road->PrepareBlankFrame(true), nullptr);
    EXPECT_EQ(road->FreeFrames(), 1u);
    EXPECT_EQ(road->PrepareLastFrame(), nullptr) << "a frame without an image is not shown again";
    for (Frame* frame : taken) {
        road->Present(frame, false, false);
    }
    Frame* again = road->PrepareBlankFrame(false);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->width, 320u);
    road->Present(again, false, false);
}

// A device without the storage formats the passes need: no frames are
// kept for generated pictures, and frame generation stops at its first
// capture with its line.
TEST_F(FrameGenerationRoadTest, ADeviceThatCannotRunItGetsNoFramesForIt) {
    FrameGeneration::SetFormatFeaturesForTesting(
        [](vk::Format) { return vk::FormatFeatureFlags2{}; });
    MakeRoad();
    EXPECT_EQ(road->FrameCount(), presenter->FrameCount());
    testing::internal::CaptureStdout();
    Capture(100, 100);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "FG: failed (the graphics card cannot read storage images without a format), off\n");
    EXPECT_TRUE(Generation().Failed());
    Frame* frame = Flip(100);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->generated_frame, nullptr);
    road->Present(frame, false, true);
}

// ---- The frame passes run ahead ----

// A presenter of its own whose first flip is a picture of the game's: it
// takes the frame the passes run ahead made, at the size it needs, without
// making it again, and the window shows the picture in it, not what the
// passes drew there.
TEST_F(PresenterTest, TheFirstFlipShowsTheGamesPictureInTheFrameMadeAhead) {
    auto* own_window = new Frontend::WindowSDL(320, 200, "Presenter first flip");
    testing::internal::CaptureStdout();
    auto own = std::make_unique<Presenter>(*own_window, nullptr);
    const std::string started = testing::internal::GetCapturedStdout();
    std::unique_ptr<OwnImage> display;
    // Also on a failed assertion: the presenter's work is done before the
    // picture, the presenter and its window go.
    const auto cleanup = [&display, own_window](std::unique_ptr<Presenter>* p) {
        (*p)->SetDisplayHook({});
        (*p)->SetBlitHook({});
        (*p)->GetDrawScheduler().Finish();
        (*p)->GetInstance().GetDevice().waitIdle();
        display.reset();
        p->reset();
        delete own_window;
    };
    const std::unique_ptr<std::unique_ptr<Presenter>, decltype(cleanup)> cleaned{&own, cleanup};
    ASSERT_NE(started.find("Presenter: frame passes run once ahead of the first frame"),
              std::string::npos)
        << started;
    ASSERT_EQ(own->FrameImagesMade(), 1u) << "the frame the first flip takes";

    // The game's picture: one colour of its own, smaller than the frame.
    constexpr vk::Extent2D Picture{160, 90};
    constexpr std::array<u8, 3> Colour{51, 153, 204};
    display =
        std::make_unique<OwnImage>(own->GetInstance(), vk::Format::eR8G8B8A8Unorm, true, Picture);
    {
        Scheduler& scheduler = own->GetDrawScheduler();
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        Transition(cmd, display->image, vk::ImageLayout::eUndefined,
                   vk::ImageLayout::eTransferDstOptimal);
        cmd.clearColorImage(display->image, vk::ImageLayout::eTransferDstOptimal,
                            vk::ClearColorValue{std::array{Colour[0] / 255.0f, Colour[1] / 255.0f,
                                                           Colour[2] / 255.0f, 1.0f}},
                            OwnImage::ColorLayer);
        Transition(cmd, display->image, vk::ImageLayout::eTransferDstOptimal,
                   vk::ImageLayout::eGeneral);
        scheduler.Finish();
    }
    own->SetDisplayHook([&display, Picture](u64, Presenter::HostDisplay& out) {
        out = {display->image.Handle(), display->format, Picture.width, Picture.height};
        return true;
    });
    // Red first, read through an sRGB view, as the upscaler's display is.
    BufferAttributeGroup attribute = Attribute(Picture.width, Picture.height);
    attribute.attrib.pixel_format = 0x80002200u;
    Frame* frame = own->PrepareFrame(attribute, 0x10000000);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(own->FrameImagesMade(), 1u) << "the first flip made its frame again";
    EXPECT_EQ((vk::Extent2D{frame->width, frame->height}), own->ExpectedSize());
    Readback r;
    ReadNextPresent(r, *own);
    own->Present(frame, false, true);
    FinishReadback(r, *own);
    ASSERT_EQ(r.extent, (vk::Extent2D{320, 200}));
    // 16:9 letterboxed into 320x200: the picture fills rows 10 to 189.
    const std::array<u8, 4> black{0, 0, 0, 255};
    for (const u32 x : {2u, 160u, 317u}) {
        EXPECT_EQ(Rgba(r, x, 3), black) << x;
        EXPECT_EQ(Rgba(r, x, 196), black) << x;
        for (const u32 y : {12u, 100u, 187u}) {
            const std::array<u8, 4> shown = Rgba(r, x, y);
            for (u32 c = 0; c < 3; ++c) {
                EXPECT_NEAR(shown[c], Colour[c], 2) << x << "," << y << " channel " << c;
            }
        }
    }
}

// ---- The GPU profile of a flip ----

// A flip with the sharpening on (RCAS at the picture's own size, the
// default), profiled on lavapipe: the game's display pass (a clear of the
// display buffer under a label of its own, as the rasterizer marks a pass)
// and the presenter's passes after it are each an entry of the report,
// once a frame, so the sharpening's time is not the display pass's.
TEST_F(PresenterTest, TheProfileShowsTheDisplayPassAndTheSharpeningApart) {
    ASSERT_TRUE(PortSettings::Get()->rcas.load());
    Scheduler& scheduler = presenter->GetDrawScheduler();
    auto now = std::chrono::steady_clock::time_point{std::chrono::hours{1}};
    testing::internal::CaptureStdout();
    TimestampProfiler profiler{presenter->GetInstance(), scheduler, [&now] { return now; }};
    testing::internal::GetCapturedStdout();
    GpuProfiler::instance_ptr = &profiler;
    const vk::Extent2D size = presenter->ExpectedSize();
    const OwnImage display{presenter->GetInstance(), vk::Format::eR8G8B8A8Unorm, true, size};
    // Also on a failed assertion: the profiler's queries are done with
    // before it and the display go, and nothing of the test's stays behind.
    const auto restore = [&scheduler](void*) {
        GpuProfiler::instance_ptr = nullptr;
        presenter->SetDisplayHook({});
        scheduler.Finish();
    };
    const std::unique_ptr<void, decltype(restore)> restored{&scheduler, restore};
    presenter->SetDisplayHook([&](u64, Presenter::HostDisplay& out) {
        out = {display.image.Handle(), display.format, size.width, size.height};
        return true;
    });
    profiler.BeginFrame();
    profiler.Mark(0xD15B1A7, [] { return std::string{"display pass"}; });
    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    Transition(cmd, display.image, vk::ImageLayout::eUndefined,
               vk::ImageLayout::eTransferDstOptimal);
    cmd.clearColorImage(display.image, vk::ImageLayout::eTransferDstOptimal,
                        vk::ClearColorValue{std::array{0.2f, 0.4f, 0.6f, 1.0f}},
                        OwnImage::ColorLayer);
    Transition(cmd, display.image, vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eGeneral);
    // Red first, read through an sRGB view, as the upscaler's display is.
    BufferAttributeGroup attribute = Attribute(size.width, size.height);
    attribute.attrib.pixel_format = 0x80002200u;
    testing::internal::CaptureStdout();
    Frame* frame = presenter->PrepareFrame(attribute, 0x10000000);
    const std::string flip = testing::internal::GetCapturedStdout();
    ASSERT_NE(frame, nullptr);
    presenter->Present(frame, false, true);
    EXPECT_NE(flip.find("FSR EASU and RCAS ran"), std::string::npos) << flip;
    // The frame's slot is read back when the ring comes round to it, and
    // reported once 5 s have passed.
    testing::internal::CaptureStdout();
    for (int i = 0; i < 4; ++i) {
        now += std::chrono::seconds{2};
        profiler.BeginFrame();
    }
    const std::string report = testing::internal::GetCapturedStdout();
    constexpr std::string_view kRow = R"(  +([0-9]+\.[0-9]{3}) ms/frame +([0-9.]+)/frame  (.+))";
    std::map<std::string, std::pair<double, std::string>> entries;
    std::istringstream lines{report};
    for (std::string line; std::getline(lines, line);) {
        TestSupport::RegexGroups match;
        if (TestSupport::RegexMatch(line, kRow, match)) {
            entries[match[3]] = {std::stod(match[1]), match[2]};
        }
    }
    for (const char* name :
         {"display pass", "presenter FSR 1 (EASU, RCAS)", "presenter post-processing"}) {
        ASSERT_TRUE(entries.contains(name)) << name << " in\n" << report;
        EXPECT_EQ(entries[name].second, "1.0") << name;
    }
    // The sharpening's own time was measured.
    EXPECT_GT(entries["presenter FSR 1 (EASU, RCAS)"].first, 0.0) << report;
}

} // namespace
} // namespace Vulkan
