// Frame generation on lavapipe: the start-up switch, the device check (the
// storage formats the passes' modules declare, read from their SPIR-V, with
// the features they use them with), failures that switch it off, images that
// fell back, the status line published once a second as texts that never
// change under a reader; captured scenes drawn by a CPU rasteriser: the
// interpolated midpoint, the HUD pass, what reaches the context, re-creation
// and retirement.
#include <algorithm>
#include <bit>
#include <limits>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "upscalers/fg_depth_comp.h"
#include "upscalers/fg_hud_comp.h"
#include "port/port_settings.h"
#include "tests/support/regex_match.h"
#include "tests/support/vulkan/spirv_check.h"
#include "tests/support/vulkan/vk_instance_fixture.h"
#include "tests/video_core/renderer_vulkan/gpu_objects.h"
#include "video_core/renderer_vulkan/device/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/upscalers/ffx/ffx_vk_bridge_pipeline.h"
#include "video_core/renderer_vulkan/upscalers/vk_frame_generation.h"

namespace Vulkan {
namespace {

constexpr s64 Second = 1'000'000'000;

class FrameGenerationRun : public TestSupport::VulkanInstanceTest {
protected:
    void SetUp() override {
        VulkanInstanceTest::SetUp();
        scheduler = std::make_unique<Scheduler>(Shared(), false);
        PortSettings::Values* s = PortSettings::Get();
        saved_start = s->start_frame_generation;
        s->start_frame_generation = 1;
        s->frame_generation_failure.store(nullptr);
        s->frame_generation_status.store(nullptr);
    }
    void TearDown() override {
        PortSettings::Values* s = PortSettings::Get();
        s->start_frame_generation = saved_start;
        s->frame_generation_failure.store(nullptr);
        s->frame_generation_status.store(nullptr);
        scheduler.reset();
        VulkanInstanceTest::TearDown();
    }
    std::unique_ptr<FrameGeneration> Make(FrameGeneration::Capabilities caps,
                                          FrameGeneration::ContextEntries entries = {}) {
        return std::make_unique<FrameGeneration>(
            Shared(), *scheduler, caps, [this] { return now; }, std::move(entries));
    }
    static FrameGeneration::CaptureInfo Info(vk::Format format = vk::Format::eR8G8B8A8Unorm) {
        FrameGeneration::CaptureInfo info{};
        info.format = format;
        info.output_width = 320;
        info.output_height = 180;
        info.render_width = 160;
        info.render_height = 90;
        return info;
    }
    // A flip after a second: the status is rebuilt.
    const char* FlipAfterASecond(FrameGeneration& fg, bool has_display) {
        now += Second;
        EXPECT_FALSE(fg.Generate({}, has_display, {}, vk::Format::eR8G8B8A8Unorm));
        return PortSettings::Get()->frame_generation_status.load();
    }
    static std::string Status() {
        const char* s = PortSettings::Get()->frame_generation_status.load();
        return s != nullptr ? s : "(null)";
    }

    std::unique_ptr<Scheduler> scheduler;
    int saved_start = 0;
    s64 now = 5 * Second;
};

// ---- The device check ----

using Feature = vk::FormatFeatureFlagBits2;
using Needs = std::map<vk::Format, vk::FormatFeatureFlags2>;

// The storage images a module declares, from its disassembly: each needs
// storage use of its format; one without a format is the generated frame
// (RGBA8) written or read without one; an integer image whose texels an
// atomic reaches needs atomics.
void AddStorageNeeds(std::span<const u32> words, Needs& needs) {
    static const std::map<std::string, vk::Format> formats{
        {"R32f", vk::Format::eR32Sfloat},       {"Rg16f", vk::Format::eR16G16Sfloat},
        {"R16f", vk::Format::eR16Sfloat},       {"Rgba16f", vk::Format::eR16G16B16A16Sfloat},
        {"Rgba8", vk::Format::eR8G8B8A8Unorm},  {"R32ui", vk::Format::eR32Uint},
        {"Unknown", vk::Format::eR8G8B8A8Unorm}};
    const std::string text = TestSupport::DisassembleSpirv(words);
    const bool writes = text.find("OpImageWrite") != std::string::npos;
    const bool reads = text.find("OpImageRead") != std::string::npos;
    const bool atomics = text.find("OpImageTexelPointer") != std::string::npos;
    // %id = OpTypeImage %type Dim Depth Arrayed MS Sampled Format
    constexpr std::string_view kImage = R"(OpTypeImage %\w+ \w+ \d \d \d 2 (\w+))";
    std::istringstream lines{text};
    for (std::string line; std::getline(lines, line);) {
        TestSupport::RegexGroups m;
        if (!TestSupport::RegexSearch(line, kImage, m)) {
            continue;
        }
        const auto format = formats.find(m[1]);
        ASSERT_NE(format, formats.end()) << line;
        vk::FormatFeatureFlags2 features = Feature::eStorageImage;
        if (m[1] == "Unknown") {
            features |= writes ? Feature::eStorageWriteWithoutFormat : vk::FormatFeatureFlags2{};
            features |= reads ? Feature::eStorageReadWithoutFormat : vk::FormatFeatureFlags2{};
        }
        if (m[1] == "R32ui" && atomics) {
            features |= Feature::eStorageImageAtomic;
        }
        needs[format->second] |= features;
    }
}

Needs Table(std::span<const FrameGeneration::StorageFormat> formats) {
    Needs needs;
    for (const FrameGeneration::StorageFormat& f : formats) {
        needs[f.format] |= f.features;
    }
    return needs;
}

// A software device runs at a few frames a second: whole frames would read
// "1 -> 1 fps" or "0 -> 0 fps" there.
TEST(FrameGenerationStatus, RatesBelowTenKeepOneDecimal) {
    const struct {
        f64 fps;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},  {0.04, "0.0"}, {0.46, "0.5"}, {1.4, "1.4"}, {2.0, "2.0"},
        {9.94, "9.9"}, {9.96, "10"},  {10.4, "10"},  {59.6, "60"}, {144.0, "144"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FrameRateText(c.fps), c.text) << c.fps;
    }
}

// The table the device check asks about is what the modules declare: ours
// and the context's passes (motion field 3, interpolation 6, luma 11,
// optical flow 15).
TEST(FrameGenerationDeviceCheck, AsksForWhatThePassesDeclare) {
    Needs declared;
    AddStorageNeeds(FG_DEPTH_COMP, declared);
    AddStorageNeeds(FG_HUD_COMP, declared);
    u32 count = 0;
    const Ffx::BridgeEmbeddedModule* modules = Ffx::ffxVkFsr3_3_1_6FramegenModules(&count);
    for (const u32 entry : {3u, 6u, 11u, 15u}) {
        ASSERT_LT(entry, count);
        AddStorageNeeds({modules[entry].words, modules[entry].wordCount}, declared);
    }
    ASSERT_FALSE(declared.empty());
    const Needs asked = Table(FrameGeneration::StorageFormats());
    for (const auto& [format, features] : declared) {
        SCOPED_TRACE(vk::to_string(format));
        ASSERT_TRUE(asked.contains(format));
        EXPECT_EQ(vk::to_string(asked.at(format)), vk::to_string(features));
    }
    EXPECT_EQ(asked.size(), declared.size()) << "a format no pass declares is asked for";
}

// A device lacking any one of the features is refused; one with all of them
// passes, whatever it lacks elsewhere (reads without a format among them).
TEST(FrameGenerationDeviceCheck, EachMissingFeatureRefusesTheDevice) {
    const Needs asked = Table(FrameGeneration::StorageFormats());
    const auto offering = [&](vk::Format missing_format, vk::FormatFeatureFlags2 missing) {
        return [&asked, missing_format, missing](vk::Format format) {
            const auto it = asked.find(format);
            vk::FormatFeatureFlags2 offered =
                it != asked.end() ? it->second : vk::FormatFeatureFlags2{};
            return format == missing_format ? offered & ~missing : offered;
        };
    };
    EXPECT_TRUE(FrameGeneration::OffersStorageFormats(offering(vk::Format::eUndefined, {})));
    for (const auto& [format, features] : asked) {
        for (u64 bit = 1; bit != 0; bit <<= 1) {
            const vk::FormatFeatureFlags2 one{static_cast<VkFormatFeatureFlags2>(bit)};
            if (!(features & one)) {
                continue;
            }
            SCOPED_TRACE(vk::to_string(format) + " without " + vk::to_string(one));
            EXPECT_FALSE(FrameGeneration::OffersStorageFormats(offering(format, one)));
        }
    }
}

// Lavapipe cannot read storage images without a format, which no pass does.
TEST_F(FrameGenerationRun, LavapipeOffersWhatThePassesNeed) {
    EXPECT_TRUE(FrameGeneration::CapabilitiesOf(Shared()).storage_formats);
    EXPECT_TRUE(FrameGeneration::WillRun(Shared()));
    PortSettings::Get()->start_frame_generation = 0;
    EXPECT_FALSE(FrameGeneration::WillRun(Shared()));
    // The seam the presenter's tests use to play a device without them.
    FrameGeneration::SetFormatFeaturesForTesting(
        [](vk::Format) { return vk::FormatFeatureFlags2{}; });
    PortSettings::Get()->start_frame_generation = 1;
    EXPECT_FALSE(FrameGeneration::WillRun(Shared()));
    FrameGeneration::SetFormatFeaturesForTesting(nullptr);
    EXPECT_TRUE(FrameGeneration::WillRun(Shared()));
}

// A device without them: stopped at the first capture with the line the
// menu shows.
TEST_F(FrameGenerationRun, ADeviceWithoutTheStorageFormatsStopsAtTheFirstCapture) {
    auto fg = Make({false});
    testing::internal::CaptureStdout();
    fg->Capture({}, Info());
    fg->Capture({}, Info()); // off: nothing more
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fg->Failed());
    EXPECT_EQ(printed,
              "FG: failed (the graphics card cannot read storage images without a format), off\n");
    EXPECT_STREQ(PortSettings::Get()->frame_generation_failure.load(),
                 "the graphics card cannot read storage images without a format");
    EXPECT_FALSE(fg->Generate({}, true, {}, vk::Format::eR8G8B8A8Unorm)); // within the second
    EXPECT_EQ(Status(), "(null)");
    FlipAfterASecond(*fg, true);
    EXPECT_EQ(Status(),
              "FSR FG off: the graphics card cannot read storage images without a format");
    EXPECT_FALSE(fg->GeneratedView(vk::Format::eR8G8B8A8Unorm));
}

// An output past the device's image limits: the images fall back to the
// 1x1 stand-in, which the frame copy would overrun; frame generation stops
// before the context is made or anything is recorded.
TEST_F(FrameGenerationRun, ImagesThatFellBackSwitchItOff) {
    int creates = 0;
    FrameGeneration::ContextEntries entries;
    entries.create = [&creates, real = entries.create](const auto* info, auto** out) {
        ++creates;
        return real(info, out);
    };
    auto fg = Make({true}, std::move(entries));
    FrameGeneration::CaptureInfo info = Info();
    info.output_width = Shared().GetLimits().maxImageDimension2D + 1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fg->Capture({}, info);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "FG: failed (the frame-generation images could not be made), off\n");
    EXPECT_TRUE(fg->Failed());
    EXPECT_EQ(creates, 0);
    EXPECT_FALSE(fg->GeneratedView(vk::Format::eR8G8B8A8Unorm)) << "the images are gone";
    EXPECT_STREQ(PortSettings::Get()->frame_generation_failure.load(),
                 "the frame-generation images could not be made");
}

TEST_F(FrameGenerationRun, AFrameThatIsNotRgba8SwitchesItOff) {
    auto fg = Make({true});
    testing::internal::CaptureStdout();
    fg->Capture({}, Info(vk::Format::eB8G8R8A8Unorm));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "FG: failed (the upscaled frame is not RGBA8), off\n");
    EXPECT_TRUE(fg->Failed());
}

// Its images and context are optional device memory: with the budget taken
// by someone else it turns off with its figures (said once per run) and the
// menu's status says why.
TEST_F(FrameGenerationRun, WithoutRoomInTheDeviceBudgetItTurnsOffWithItsFigures) {
    MemoryBudget& budget = Shared().GetMemoryBudget();
    const bool said_before = budget.Refused("FG");
    const u64 rest = budget.Left();
    ASSERT_TRUE(budget.Take("Test", rest, MemoryBudget::Source::Own));
    auto fg = Make({true});
    testing::internal::CaptureStdout();
    fg->Capture({}, Info());
    fg->Capture({}, Info());
    const std::string printed = testing::internal::GetCapturedStdout();
    budget.Give("Test", rest, MemoryBudget::Source::Own);
    EXPECT_TRUE(fg->Failed());
    // 320x180 and 160x90 at eight bytes a texel: 576,000 bytes.
    const std::string line = "FG: off (needs 1 MiB, 0 MiB left of a " +
                             std::to_string(Shared().GetVramBudget() >> 20) + " MiB budget)\n";
    EXPECT_EQ(printed, said_before ? "" : line);
    EXPECT_EQ(budget.HeldBy("FG"), 0u);
    FlipAfterASecond(*fg, true);
    EXPECT_EQ(Status(), "FSR FG off: not enough video memory");
}

// A context that cannot be made: its images go at once, with their hold
// on the budget (no releaser could reclaim them later).
TEST_F(FrameGenerationRun, AContextThatCannotBeMadeLetsItsImagesGo) {
    MemoryBudget& budget = Shared().GetMemoryBudget();
    FrameGeneration::ContextEntries entries;
    entries.create = [](const auto*, auto** out) {
        *out = nullptr;
        return Ffx::FG_INVALID;
    };
    auto fg = Make({true}, std::move(entries));
    testing::internal::CaptureStdout();
    fg->Capture({}, Info());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "FG: failed (FSR 3.1 frame generation context creation failed), off\n");
    EXPECT_TRUE(fg->Failed());
    EXPECT_EQ(budget.HeldBy("FG"), 0u);
    EXPECT_FALSE(fg->GeneratedView(vk::Format::eR8G8B8A8Unorm)) << "the images are gone";
}

TEST_F(FrameGenerationRun, OffAtStartUpItDoesNothingAndClearsTheStatus) {
    PortSettings::Get()->start_frame_generation = 0;
    PortSettings::Get()->frame_generation_status.store("stale");
    auto fg = Make({false});
    testing::internal::CaptureStdout();
    fg->Capture({}, Info());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(fg->Failed());
    FlipAfterASecond(*fg, true);
    EXPECT_EQ(Status(), "(null)");
}

TEST_F(FrameGenerationRun, WithoutAnUpscalerImageTheStatusSaysSo) {
    auto fg = Make({true});
    FlipAfterASecond(*fg, false);
    EXPECT_EQ(Status(), "FSR FG 2x, inactive (no upscaled frame)");
}

// At the game's size the upscaler runs inside the game's frame and leaves
// nothing to capture: the status names that, and the upscaler when it is
// off.
TEST_F(FrameGenerationRun, AtTheGamesSizeTheStatusNamesTheOutput) {
    struct Case {
        int upscaler;
        bool at_game_size;
        const char* status;
    };
    const Case cases[] = {
        {1, true, "FSR FG 2x, inactive (output at the game's size)"},
        {4, true, "FSR FG 2x, inactive (output at the game's size)"},
        {1, false, "FSR FG 2x, inactive (no upscaled frame)"},
        {0, true, "FSR FG 2x, inactive (no upscaler)"},
        {0, false, "FSR FG 2x, inactive (no upscaler)"},
    };
    for (const Case& c : cases) {
        PortSettings::Get()->upscaler = c.upscaler;
        auto fg = Make({true});
        fg->NoteOutputAtGameSize(c.at_game_size);
        FlipAfterASecond(*fg, false);
        EXPECT_EQ(Status(), c.status) << c.upscaler << " " << c.at_game_size;
    }
    PortSettings::Get()->upscaler = 1;
}

TEST_F(FrameGenerationRun, StatusTextsStayPutWhileOthersArePublished) {
    auto fg = Make({false});
    const char* first = FlipAfterASecond(*fg, false);
    ASSERT_STREQ(first, "FSR FG 2x, inactive (no upscaled frame)");
    fg->Capture({}, Info());
    const char* second = FlipAfterASecond(*fg, true);
    EXPECT_STREQ(second,
                 "FSR FG off: the graphics card cannot read storage images without a format");
    // The text a reader took first is still whole, and a repeated text is
    // the same one.
    EXPECT_STREQ(first, "FSR FG 2x, inactive (no upscaled frame)");
    EXPECT_NE(first, second);
    EXPECT_EQ(FlipAfterASecond(*fg, true), second);
    EXPECT_STREQ(first, "FSR FG 2x, inactive (no upscaled frame)"); // still, after a third report
    EXPECT_EQ(PublishFrameGenerationStatus("FSR FG 2x, inactive (no upscaled frame)"), first);
}

// ---- With the device check passed ----

constexpr u32 W = 320;
constexpr u32 H = 180;
constexpr u32 Pixels = W * H;
using Layout = vk::ImageLayout;
using Usage = vk::ImageUsageFlagBits;
using Rgba = std::array<u8, 4>;
using Picture = std::vector<Rgba>;

// Half floats of the motion image (normal numbers and zero).
u16 Half(float value) {
    if (value == 0.0f) {
        return 0;
    }
    const u32 bits = std::bit_cast<u32>(value);
    const u32 sign = (bits >> 16) & 0x8000;
    const u32 exponent = ((bits >> 23) & 0xFF) - 127 + 15;
    return static_cast<u16>(sign | (exponent << 10) | ((bits >> 13) & 0x3FF));
}

// The CPU rasteriser: a textured 48x48 square over a textured background.
constexpr int SquareY = 60;
constexpr int SquareSize = 48;
constexpr float SquareDepth = 0.2f;
constexpr float BackgroundDepth = 0.8f;

bool InSquare(int x, int y, int left) {
    return x >= left && x < left + SquareSize && y >= SquareY && y < SquareY + SquareSize;
}

Rgba Texel(int x, int y, int left) {
    if (InSquare(x, y, left)) {
        const int u = x - left;
        const int v = y - SquareY;
        const bool check = ((u / 6) + (v / 6)) % 2 == 0;
        return {u8(check ? 230 : 150), u8(40 + 3 * v), 255, 255};
    }
    return {u8((x * 3 + y * 2) % 180), u8((x / 4 * 17 + y / 4 * 29) % 160),
            u8((x * 5 + y * 3) % 97), 255};
}

Picture Scene(int left) {
    Picture picture(Pixels);
    for (u32 y = 0; y < H; ++y) {
        for (u32 x = 0; x < W; ++x) {
            picture[y * W + x] = Texel(int(x), int(y), left);
        }
    }
    return picture;
}

// The square's pixels are the only ones with blue above 200.
float SquareCentroidX(const Picture& picture) {
    double sum = 0;
    u32 count = 0;
    for (u32 i = 0; i < Pixels; ++i) {
        if (picture[i][2] > 200) {
            sum += i % W;
            ++count;
        }
    }
    return count > 0 ? float(sum / count) : -1.0f;
}

double Psnr(const Picture& a, const Picture& b) {
    double squared = 0;
    for (u32 i = 0; i < Pixels; ++i) {
        for (u32 c = 0; c < 3; ++c) {
            const double d = double(a[i][c]) - double(b[i][c]);
            squared += d * d;
        }
    }
    const double mse = squared / (Pixels * 3.0);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

u8 EncodeSrgb(u8 linear) {
    const double c = linear / 255.0;
    const double e = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
    return u8(std::lround(e * 255.0));
}

// The linear value of an sRGB-encoded byte, in 0..255, not rounded.
double DecodedSrgb(u8 encoded) {
    const double c = encoded / 255.0;
    return 255.0 * (c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
}

Rgba Encoded(Rgba p) {
    return {EncodeSrgb(p[0]), EncodeSrgb(p[1]), EncodeSrgb(p[2]), p[3]};
}

struct Rect {
    u32 x, y, w, h;
};

Picture WithRects(Picture picture, std::span<const Rect> rects) {
    for (const Rect& r : rects) {
        for (u32 y = r.y; y < r.y + r.h; ++y) {
            for (u32 x = r.x; x < r.x + r.w; ++x) {
                picture[y * W + x] = {255, 255, 255, 255};
            }
        }
    }
    return picture;
}

// A 2D image of the test's own with a sampled view.
struct TestImage {
    TestImage(const Instance& instance, vk::Format format_, u32 width_, u32 height_,
              bool mutable_format = false, vk::ImageUsageFlags extra = {})
        : image{instance.GetDevice(), instance.GetAllocator()}, format{format_}, width{width_},
          height{height_} {
        vk::ImageCreateInfo ci{};
        ci.flags =
            mutable_format ? vk::ImageCreateFlagBits::eMutableFormat : vk::ImageCreateFlags{};
        ci.imageType = vk::ImageType::e2D;
        ci.format = format;
        ci.extent = vk::Extent3D{width, height, 1};
        ci.mipLevels = 1;
        ci.arrayLayers = 1;
        ci.samples = vk::SampleCountFlagBits::e1;
        ci.tiling = vk::ImageTiling::eOptimal;
        ci.usage = Usage::eTransferSrc | Usage::eTransferDst | Usage::eSampled | extra;
        image.Create(ci);
        view = instance.GetDevice().createImageViewUnique(
            {{},
             image.Handle(),
             vk::ImageViewType::e2D,
             format,
             {},
             {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}});
    }
    VideoCore::UniqueImage image;
    vk::UniqueImageView view;
    vk::Format format;
    u32 width;
    u32 height;
};

// Sees what reaches the context on its way to the real one.
struct ContextLog {
    std::vector<Ffx::FfxVkFsr3_3_1_6FrameGenerationPrepareInfo> prepares;
    std::vector<Ffx::FfxVkFsr3_3_1_6FrameGenerationDispatchInfo> dispatches;
    std::vector<u64> retired;
    int creates = 0;
    int destroys = 0;

    FrameGeneration::ContextEntries Entries() {
        FrameGeneration::ContextEntries e;
        e.create = [this, real = e.create](const auto* info, auto** out) {
            ++creates;
            return real(info, out);
        };
        e.prepare = [this, real = e.prepare](auto* c, const auto* info) {
            prepares.push_back(*info);
            return real(c, info);
        };
        e.dispatch = [this, real = e.dispatch](auto* c, const auto* info) {
            dispatches.push_back(*info);
            return real(c, info);
        };
        e.retire = [this, real = e.retire](auto* c, u64 id) {
            retired.push_back(id);
            return real(c, id);
        };
        e.destroy = [this, real = e.destroy](auto* c) {
            ++destroys;
            real(c);
        };
        return e;
    }
};

class FrameGenerationScene : public FrameGenerationRun {
protected:
    void SetUp() override {
        FrameGenerationRun::SetUp();
        const Instance& gpu = Shared();
        frame = std::make_unique<TestImage>(gpu, vk::Format::eR8G8B8A8Unorm, W, H);
        display = std::make_unique<TestImage>(gpu, vk::Format::eR8G8B8A8Unorm, W, H);
        srgb_display = std::make_unique<TestImage>(gpu, vk::Format::eR8G8B8A8Srgb, W, H, true);
        depth = std::make_unique<TestImage>(gpu, vk::Format::eR32Sfloat, W, H);
        motion = std::make_unique<TestImage>(gpu, vk::Format::eR16G16Sfloat, W, H);
        fg = Make({true}, log.Entries());
    }
    void TearDown() override {
        scheduler->Finish();
        fg.reset();
        FrameGenerationRun::TearDown();
    }

    template <typename T>
    void Upload(const TestImage& image, std::span<const T> texels) {
        SchedulerTesting::MappedBuffer staging(Shared(), texels.size_bytes());
        std::memcpy(staging.mapped, texels.data(), texels.size_bytes());
        const vk::CommandBuffer cmd = scheduler->CommandBuffer();
        SchedulerTesting::Transition(cmd, image.image, Layout::eUndefined,
                                     Layout::eTransferDstOptimal);
        const vk::BufferImageCopy region{0,  0,
                                         0,  {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                         {}, {image.width, image.height, 1}};
        cmd.copyBufferToImage(*staging.buffer, image.image, Layout::eTransferDstOptimal, region);
        SchedulerTesting::Transition(cmd, image.image, Layout::eTransferDstOptimal,
                                     Layout::eGeneral);
        scheduler->Finish();
    }
    Picture Read(vk::Image image, Layout layout) {
        SchedulerTesting::MappedBuffer staging(Shared(), Pixels * 4);
        const vk::CommandBuffer cmd = scheduler->CommandBuffer();
        SchedulerTesting::Transition(cmd, image, layout, Layout::eTransferSrcOptimal);
        const vk::BufferImageCopy region{
            0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {}, {W, H, 1}};
        cmd.copyImageToBuffer(image, Layout::eTransferSrcOptimal, *staging.buffer, region);
        SchedulerTesting::Transition(cmd, image, Layout::eTransferSrcOptimal, layout);
        SchedulerTesting::HostBarrier(cmd);
        scheduler->Finish();
        Picture picture(Pixels);
        std::memcpy(picture.data(), staging.mapped, Pixels * 4);
        return picture;
    }

    // Frame, depth and motion of a square at `left` that was at `from`;
    // with srgb, the frame is an sRGB-encoded one.
    FrameGeneration::CaptureInfo Draw(int left, int from, bool srgb = false) {
        Picture picture = Scene(left);
        if (srgb) {
            std::ranges::transform(picture, picture.begin(), Encoded);
        }
        Upload(*frame, std::span<const Rgba>{picture});
        std::vector<float> depths(Pixels);
        std::vector<std::array<u16, 2>> motions(Pixels);
        for (u32 i = 0; i < Pixels; ++i) {
            const bool square = InSquare(int(i % W), int(i / W), left);
            depths[i] = square ? SquareDepth : BackgroundDepth;
            // Motion points from the new frame back to the previous one.
            motions[i] = {Half(square ? float(from - left) : 0.0f), 0};
        }
        Upload(*depth, std::span<const float>{depths});
        Upload(*motion, std::span<const std::array<u16, 2>>{motions});
        FrameGeneration::CaptureInfo info =
            Info(srgb ? vk::Format::eR8G8B8A8Srgb : vk::Format::eR8G8B8A8Unorm);
        info.image = frame->image;
        info.render_width = W;
        info.render_height = H;
        info.depth_view = *depth->view;
        info.motion_image = motion->image;
        info.motion_view = *motion->view;
        info.jitter = {0.0f, 0.0f};
        info.frame_time_ms = 16.6f;
        info.camera_near = 0.1f;
        info.vertical_fov = 1.0f;
        info.projection_z = 1.0f;
        return info;
    }
    void Capture(const FrameGeneration::CaptureInfo& info) {
        fg->Capture(scheduler->CommandBuffer(), info);
    }
    // A flip showing `final` on `target` (encoded to sRGB when the target is).
    vk::Image Flip(const Picture& final, const TestImage& target) {
        Picture shown = final;
        if (target.format == vk::Format::eR8G8B8A8Srgb) {
            std::ranges::transform(shown, shown.begin(), Encoded);
        }
        Upload(target, std::span<const Rgba>{shown});
        return fg->Generate(scheduler->CommandBuffer(), true, target.image, target.format);
    }
    // Two captures of the square moving 8 pixels right; the first flip
    // completes the pair.
    void CaptureMovingSquare(const TestImage& target, bool srgb_capture = false) {
        Capture(Draw(100, 100, srgb_capture));
        EXPECT_FALSE(Flip(Scene(100), target)); // the history starts: reset
        Capture(Draw(108, 100, srgb_capture));
        ASSERT_FALSE(fg->Failed());
    }
    // The HUD count of the last flip, read back by a flip without a frame.
    u32 CountRead() {
        scheduler->Finish();
        EXPECT_FALSE(fg->Generate(scheduler->CommandBuffer(), false, {}, vk::Format::eUndefined));
        return u32(std::lround(fg->Measure() * Pixels));
    }

    // The x of frame generation's own RG16F motion copy (read-only, and no
    // transfer source) as floats: its depth pass, built without the mask
    // branch, copies a sampled texture's first channel into an R32F image.
    Picture ReadMotionX(vk::Image copy) {
        const vk::Device device = Shared().GetDevice();
        using Type = vk::DescriptorType;
        const std::array<Type, 6> types{Type::eSampledImage, Type::eStorageImage,
                                        Type::eSampledImage, Type::eSampledImage,
                                        Type::eStorageImage, Type::eSampledImage};
        std::array<vk::DescriptorSetLayoutBinding, 6> bindings{};
        std::array<vk::DescriptorPoolSize, 6> sizes{};
        for (u32 i = 0; i < types.size(); ++i) {
            bindings[i] = {i, types[i], 1, vk::ShaderStageFlagBits::eCompute};
            sizes[i] = {types[i], 1};
        }
        const auto set_layout = device.createDescriptorSetLayoutUnique({{}, bindings});
        const vk::PushConstantRange push{vk::ShaderStageFlagBits::eCompute, 0, 12};
        const auto layout = device.createPipelineLayoutUnique({{}, *set_layout, push});
        const auto module =
            device.createShaderModuleUnique({{}, sizeof(FG_DEPTH_COMP), FG_DEPTH_COMP});
        const vk::Bool32 mask_branch = VK_FALSE;
        const vk::SpecializationMapEntry entry{0, 0, sizeof(mask_branch)};
        const vk::SpecializationInfo specialization{1, &entry, sizeof(mask_branch), &mask_branch};
        const vk::ComputePipelineCreateInfo info{
            {}, {{}, vk::ShaderStageFlagBits::eCompute, *module, "main", &specialization}, *layout};
        const auto pipeline = device.createComputePipelineUnique({}, info).value;
        const auto pool = device.createDescriptorPoolUnique({{}, 1, sizes});
        const vk::DescriptorSet set = device.allocateDescriptorSets({*pool, *set_layout})[0];
        const auto source =
            device.createImageViewUnique({{},
                                          copy,
                                          vk::ImageViewType::e2D,
                                          vk::Format::eR16G16Sfloat,
                                          {},
                                          {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}});
        const TestImage out{Shared(), vk::Format::eR32Sfloat, W, H, false, Usage::eStorage};
        const TestImage unused{Shared(), vk::Format::eR16G16Sfloat, W, H, false, Usage::eStorage};
        const std::array<vk::DescriptorImageInfo, 6> images{{
            {{}, *source, Layout::eShaderReadOnlyOptimal},
            {{}, *out.view, Layout::eGeneral},
            {{}, *motion->view, Layout::eGeneral},
            {{}, *motion->view, Layout::eGeneral},
            {{}, *unused.view, Layout::eGeneral},
            {{}, *motion->view, Layout::eGeneral},
        }};
        std::array<vk::WriteDescriptorSet, 6> writes{};
        for (u32 i = 0; i < writes.size(); ++i) {
            writes[i] = {set, i, 0, 1, types[i], &images[i]};
        }
        device.updateDescriptorSets(writes, {});
        const vk::CommandBuffer cmd = scheduler->CommandBuffer();
        for (const TestImage* image : {&out, &unused}) {
            SchedulerTesting::Transition(cmd, image->image, Layout::eUndefined, Layout::eGeneral);
        }
        const std::array<u32, 3> params{0, 0, 0};
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
        cmd.bindDescriptorSets(vk::PipelineBindPoint::eCompute, *layout, 0, set, {});
        cmd.pushConstants(*layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(params),
                          params.data());
        cmd.dispatch((W + 15) / 16, (H + 15) / 16, 1); // 2x2 pixels an invocation
        SchedulerTesting::Transition(cmd, out.image, Layout::eGeneral, Layout::eGeneral);
        scheduler->Finish();
        return Read(out.image, Layout::eGeneral);
    }

    ContextLog log;
    std::unique_ptr<FrameGeneration> fg;
    std::unique_ptr<TestImage> frame, display, srgb_display, depth, motion;
};

TEST_F(FrameGenerationScene, TheGeneratedFrameIsTheMidpoint) {
    CaptureMovingSquare(*display);
    const vk::Image generated = Flip(Scene(108), *display);
    ASSERT_TRUE(generated);
    const Picture result = Read(generated, Layout::eShaderReadOnlyOptimal);
    const Picture midpoint = Scene(104);
    const Picture a = Scene(100);
    const Picture b = Scene(108);
    Picture blend(Pixels);
    for (u32 i = 0; i < Pixels; ++i) {
        for (u32 c = 0; c < 4; ++c) {
            blend[i][c] = u8((a[i][c] + b[i][c] + 1) / 2);
        }
    }
    EXPECT_GT(Psnr(result, midpoint), Psnr(blend, midpoint));
    EXPECT_NEAR(SquareCentroidX(result), SquareCentroidX(midpoint), 1.0f);
}

// HUD rectangles over the captured scene: a UNORM capture on a UNORM and
// on an sRGB display, and an sRGB capture on a UNORM display. The pixels
// that differ from the scene (as the display would show it) are copied as
// shown, the others keep the interpolated frame, encoded for an sRGB display
// or decoded from an sRGB capture; the count read back is the CPU count of
// differing pixels.
TEST_F(FrameGenerationScene, HudPixelsAreCopiedAndTheOthersStayInterpolated) {
    const std::array<Rect, 2> rects{{{10, 10, 60, 12}, {200, 150, 100, 20}}};
    struct Case {
        TestImage* target;
        bool srgb_capture;
    };
    for (const Case& c :
         {Case{display.get(), false}, Case{srgb_display.get(), false}, Case{display.get(), true}}) {
        const bool srgb = c.target->format == vk::Format::eR8G8B8A8Srgb;
        SCOPED_TRACE(vk::to_string(c.target->format) +
                     (c.srgb_capture ? ", sRGB capture" : ", UNORM capture"));
        log = {};
        fg = Make({true}, log.Entries());
        CaptureMovingSquare(*c.target, c.srgb_capture);
        ASSERT_FALSE(log.dispatches.empty());
        const vk::Image output{log.dispatches.back().output.image};
        const Picture before = Read(output, Layout::eGeneral);
        Picture final = WithRects(Scene(108), rects);
        if (!srgb && !c.srgb_capture) {
            // Exactly 2/255 from the scene is no change; 3/255 is.
            ASSERT_EQ(final[0][2], 0);
            final[0][2] = 2;
            final[1][2] = u8(final[1][2] + 3);
        }
        const vk::Image generated = Flip(final, *c.target);
        ASSERT_EQ(generated, output);
        const Picture result = Read(generated, Layout::eShaderReadOnlyOptimal);
        const Picture scene = Scene(108);
        const auto shown = [srgb](Rgba p) { return srgb ? Encoded(p) : p; };
        // A byte of the scene copy or of the interpolated frame as the
        // display shows it.
        const auto converted = [&](u8 value) {
            return c.srgb_capture ? DecodedSrgb(value) : double(shown({value, value, value, 0})[0]);
        };
        u32 changed = 0;
        u32 wrong = 0;
        for (u32 i = 0; i < Pixels; ++i) {
            const Rgba copy = c.srgb_capture ? Encoded(scene[i]) : scene[i];
            double delta = 0;
            for (u32 ch = 0; ch < 3; ++ch) {
                delta = std::max(delta, std::abs(shown(final[i])[ch] - converted(copy[ch])));
            }
            const bool hud = delta > 2.0;
            changed += hud ? 1 : 0;
            Rgba want = shown(final[i]);
            if (!hud) {
                for (u32 ch = 0; ch < 3; ++ch) {
                    want[ch] = u8(std::lround(converted(before[i][ch])));
                }
                want[3] = before[i][3];
            }
            const int tolerance = hud || (!srgb && !c.srgb_capture) ? 0 : 1;
            for (u32 ch = 0; ch < 4; ++ch) {
                wrong += std::abs(int(result[i][ch]) - int(want[ch])) > tolerance;
            }
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(CountRead(), changed);
        EXPECT_LT(fg->Measure(), 0.3f);
        scheduler->Finish();
    }
}

// 40 % of the pixels changed: once that count is read the pass only counts
// (the generated frame stays as interpolated) and the real frame is shown
// alone (decision 4: "skipping").
TEST_F(FrameGenerationScene, ALargeHudShareStopsShowingTheGeneratedFrame) {
    const std::array<Rect, 1> rects{{{0, 0, W, H * 2 / 5}}};
    CaptureMovingSquare(*display);
    EXPECT_TRUE(Flip(WithRects(Scene(108), rects), *display)); // its count is not read yet
    Capture(Draw(116, 108));
    const vk::Image output{log.dispatches.back().output.image};
    const Picture before = Read(output, Layout::eGeneral);
    // The period so far closes: 2 real frames and 1 generated in 2 s; rates
    // below 10 keep one decimal.
    now += Second * 2;
    fg->Report();
    EXPECT_EQ(Status(), "FSR FG 2x, 1.0 -> 1.5 fps");
    now += Second;
    EXPECT_FALSE(Flip(WithRects(Scene(116), rects), *display));
    EXPECT_GT(fg->Measure(), 0.3f);
    EXPECT_EQ(Status(), "FSR FG 2x, inactive (skipping)");
    EXPECT_TRUE(Read(output, Layout::eGeneral) == before);
    EXPECT_EQ(CountRead(), W * (H * 2 / 5));
}

TEST_F(FrameGenerationScene, GeneratedViewsAreMadeOncePerFormat) {
    Capture(Draw(100, 100));
    const vk::ImageView unorm = fg->GeneratedView(vk::Format::eR8G8B8A8Unorm);
    ASSERT_TRUE(unorm);
    EXPECT_EQ(fg->GeneratedView(vk::Format::eR8G8B8A8Unorm), unorm);
    const vk::ImageView srgb = fg->GeneratedView(vk::Format::eR8G8B8A8Srgb);
    EXPECT_NE(srgb, unorm);
    EXPECT_EQ(fg->GeneratedViewCount(), 2u);
    // The frame is red first: a display shown blue first gets the red-first
    // view of its encoding.
    EXPECT_EQ(fg->GeneratedView(vk::Format::eB8G8R8A8Unorm), unorm);
    EXPECT_EQ(fg->GeneratedView(vk::Format::eB8G8R8A8Srgb), srgb);
    EXPECT_EQ(fg->GeneratedViewCount(), 2u);
    EXPECT_EQ(fg->GeneratedView(vk::Format::eR8G8B8A8Srgb), srgb);
}

// The motion the context reads with a character mask over the square's
// left half: a masked pixel keeps the game's motion only where the object
// motion holds it at its depth (the square's upper rows; the lower ones
// at another depth), and without object motion none does; unmasked pixels
// keep theirs. Read back from the masked copy the context is handed.
TEST_F(FrameGenerationScene, AMaskedPixelKeepsItsMotionWhereTheObjectMotionHoldsIt) {
    constexpr int Left = 108, From = 100; // the square moved 8 pixels right
    constexpr u32 MaskedBelow = 132;      // x
    constexpr u32 HeldAbove = 84;         // y: the object motion's rows at the square's depth
    const Instance& gpu = Shared();
    TestImage mask{gpu, vk::Format::eR32Sfloat, W, H};
    TestImage objects{gpu, vk::Format::eR32G32B32A32Sfloat, W, H};
    std::vector<float> masked(Pixels);
    std::vector<std::array<float, 4>> object_motion(Pixels);
    for (u32 i = 0; i < Pixels; ++i) {
        const u32 x = i % W, y = i / W;
        masked[i] = x < MaskedBelow ? 1.0f : 0.0f;
        // Motion, coverage, depth.
        const float depth = y < HeldAbove ? SquareDepth : 0.5f;
        object_motion[i] = InSquare(int(x), int(y), Left)
                               ? std::array{float(From - Left), 0.0f, 1.0f, depth}
                               : std::array{0.0f, 0.0f, 0.0f, 0.0f};
    }
    Upload(mask, std::span<const float>{masked});
    Upload(objects, std::span<const std::array<float, 4>>{object_motion});
    const struct {
        const char* what;
        bool with_objects;
    } cases[] = {{"mask alone", false}, {"mask with object motion", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log = {};
        fg = Make({true}, log.Entries());
        FrameGeneration::CaptureInfo info = Draw(Left, From);
        info.mask_view = *mask.view;
        info.object_motion_view = c.with_objects ? *objects.view : vk::ImageView{};
        Capture(info);
        ASSERT_FALSE(fg->Failed());
        ASSERT_EQ(log.prepares.size(), 1u);
        const vk::Image copy{log.prepares.back().motionVectors.image};
        ASSERT_NE(copy, motion->image);
        const Picture read = ReadMotionX(copy);
        u32 wrong = 0, kept = 0;
        std::string first_wrong;
        for (u32 i = 0; i < Pixels; ++i) {
            const u32 x = i % W, y = i / W;
            const bool moving = InSquare(int(x), int(y), Left);
            const bool held = c.with_objects && moving && y < HeldAbove;
            const bool keeps = moving && (x >= MaskedBelow || held);
            const float want = keeps ? float(From - Left) : 0.0f;
            float got = 0.0f;
            std::memcpy(&got, read[i].data(), 4);
            kept += keeps ? 1 : 0;
            if (got != want && wrong++ == 0) {
                first_wrong = "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
            }
        }
        EXPECT_EQ(wrong, 0u) << "motion texels off the rule, first " << first_wrong;
        EXPECT_GT(kept, 0u);
        scheduler->Finish();
    }
}

// What it takes from the budget: eight bytes a texel at output size (the
// scene copy and the generated frame) and at render size (depth and
// motion), and the memory the context reports as its own; once made, the
// images take from what is left only what the allocator counts (no
// reservation stays).
TEST_F(FrameGenerationScene, ItHoldsItsImagesAndTheContextsOwnMemory) {
    MemoryBudget& budget = Shared().GetMemoryBudget();
    u64 context_bytes = 0;
    FrameGeneration::ContextEntries entries = log.Entries();
    entries.usage = [&context_bytes, real = entries.usage](auto* c, u64* out) {
        const int result = real(c, out);
        context_bytes = out[0];
        return result;
    };
    fg = Make({true}, std::move(entries));
    const u64 left = budget.Left();
    const u64 allocated = Shared().GetDeviceLocalAllocationBytes();
    FrameGeneration::CaptureInfo info = Draw(100, 100);
    info.render_width = W / 2;
    info.render_height = H / 2;
    testing::internal::CaptureStdout();
    Capture(info);
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(fg->Failed());
    ASSERT_GT(context_bytes, 0u);
    const u64 images = 8 * (u64{W} * H + u64{W / 2} * (H / 2));
    EXPECT_EQ(budget.HeldBy("FG"), images + context_bytes);
    EXPECT_LE(budget.Left(), left - images - context_bytes);
    EXPECT_EQ(left - budget.Left(),
              Shared().GetDeviceLocalAllocationBytes() - allocated + context_bytes);
    scheduler->Finish();
    fg.reset();
    EXPECT_EQ(budget.HeldBy("FG"), 0u);
}

// When a frame image does not fit, frame generation gives its images and
// its context back (asked once), says so and stays off for the run with
// the reason the menu shows.
TEST_F(FrameGenerationScene, ItGivesItsMemoryBackForTheFrameImages) {
    MemoryBudget& budget = Shared().GetMemoryBudget();
    testing::internal::CaptureStdout();
    Capture(Draw(100, 100));
    const u64 held = budget.HeldBy("FG");
    ASSERT_GT(held, 0u);
    EXPECT_EQ(budget.GiveWay(), held);
    EXPECT_EQ(budget.GiveWay(), 0u);
    const u64 mib = std::max<u64>(1, (held + (1u << 19)) >> 20);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "FG: FSR 3.1 frame generation 320x180 -> 320x180\n"
              "FG: off (gave its " +
                  std::to_string(mib) + " MiB back for the frame images)\n");
    EXPECT_TRUE(fg->Failed());
    EXPECT_EQ(budget.HeldBy("FG"), 0u);
    EXPECT_EQ(log.destroys, 1);
    EXPECT_FALSE(fg->GeneratedView(vk::Format::eR8G8B8A8Unorm)) << "the images are gone";
    EXPECT_STREQ(PortSettings::Get()->frame_generation_failure.load(),
                 "its memory went to the frame images");
    Capture(Draw(108, 100));
    EXPECT_EQ(log.creates, 1);
    now += Second;
    EXPECT_FALSE(Flip(Scene(108), *display));
    EXPECT_EQ(Status(), "FSR FG off: its memory went to the frame images");
}

// A new render size at the same output: the context is made again after
// the GPU went idle, the size line printed again, and the next prepare
// passes reset even though the last pair was complete.
TEST_F(FrameGenerationScene, ARenderSizeChangeMakesTheContextAgain) {
    FrameGeneration::CaptureInfo half = Draw(100, 100);
    half.render_width = W / 2;
    half.render_height = H / 2;
    testing::internal::CaptureStdout();
    Capture(half);
    EXPECT_FALSE(Flip(Scene(100), *display));
    Capture(half);
    Flip(Scene(100), *display);
    Capture(Draw(100, 100));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "FG: FSR 3.1 frame generation 160x90 -> 320x180\n"
              "FG: FSR 3.1 frame generation 320x180 -> 320x180\n");
    EXPECT_EQ(log.creates, 2);
    EXPECT_EQ(log.destroys, 1);
    ASSERT_EQ(log.prepares.size(), 3u);
    EXPECT_EQ(log.prepares[1].reset, 0u);
    EXPECT_EQ(log.prepares[2].reset, 1u);
    EXPECT_EQ(log.prepares[2].renderWidth, W);
    EXPECT_EQ(log.prepares[2].frameId, 3u);
}

// Camera values that are not positive and finite reach the context as the
// defaults; a jitter that is not finite as 0.
TEST_F(FrameGenerationScene, CameraFallbacksReachTheContext) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float near, fov, ms, jitter_x;
        float want_near, want_fov, want_ms, want_jitter_x;
    };
    const std::array<Case, 5> cases{{
        {0.5f, 0.8f, 33.0f, 0.25f, 0.5f, 0.8f, 33.0f, 0.25f},
        {0.0f, 0.8f, 33.0f, 0.25f, 0.1f, 0.8f, 33.0f, 0.25f},
        {0.5f, nan, 33.0f, 0.25f, 0.5f, 1.0f, 33.0f, 0.25f},
        {0.5f, 0.8f, 0.0f, 0.25f, 0.5f, 0.8f, 16.6f, 0.25f},
        {0.5f, 0.8f, 33.0f, nan, 0.5f, 0.8f, 33.0f, 0.0f},
    }};
    FrameGeneration::CaptureInfo info = Draw(100, 100);
    for (const Case& c : cases) {
        info.camera_near = c.near;
        info.vertical_fov = c.fov;
        info.frame_time_ms = c.ms;
        info.jitter = {c.jitter_x, -0.25f};
        Capture(info);
        ASSERT_FALSE(fg->Failed());
        const auto& p = log.prepares.back();
        EXPECT_EQ(p.cameraNear, c.want_near);
        EXPECT_EQ(p.cameraFovAngleVertical, c.want_fov);
        EXPECT_EQ(p.frameTimeDelta, c.want_ms);
        EXPECT_EQ(p.jitterOffset[0], c.want_jitter_x);
        EXPECT_EQ(p.jitterOffset[1], -0.25f);
        EXPECT_EQ(p.cameraFar, 3000.0f);
        const auto& d = log.dispatches.back();
        EXPECT_EQ(d.cameraNear, c.want_near);
        EXPECT_EQ(d.cameraFovAngleVertical, c.want_fov);
        EXPECT_EQ(d.frameTimeDelta, c.want_ms);
        EXPECT_EQ(d.frameId, p.frameId);
    }
}

// Interpolations whose ticks the GPU has not passed stay in flight; once
// the oldest submissions are done exactly that prefix retires, oldest first.
TEST_F(FrameGenerationScene, RetirementTakesTheCompletedPrefix) {
    const FrameGeneration::CaptureInfo info = Draw(100, 100);
    Capture(info); // frame 1, and the context
    scheduler->Finish();
    const vk::Device device = Shared().GetDevice();
    const vk::UniqueEvent gate = device.createEventUnique({});
    // The queue waits for the host before the next captures run.
    scheduler->CommandBuffer().waitEvents(*gate, vk::PipelineStageFlagBits::eHost,
                                          vk::PipelineStageFlagBits::eAllCommands, {}, {}, {});
    Capture(info); // 2
    scheduler->Flush();
    Capture(info); // 3
    const u64 third_tick = scheduler->CurrentTick();
    scheduler->Flush();
    Capture(info); // 4, three in flight
    EXPECT_EQ(log.retired, (std::vector<u64>{1}));
    device.setEvent(*gate);
    scheduler->GetMasterSemaphore().Wait(third_tick);
    Capture(info); // 5
    EXPECT_EQ(log.retired, (std::vector<u64>{1, 2, 3}));
    scheduler->Finish();
    Capture(info);
    EXPECT_EQ(log.retired, (std::vector<u64>{1, 2, 3, 4, 5}));
}

// Each step is marked under its own label, and the label current before the
// work closes it.
TEST_F(FrameGenerationScene, TheProfilerSeesEachStep) {
    struct Labels final : GpuProfiler {
        using GpuProfiler::GpuProfiler;
        void WriteTimestamp(u64 label) override {
            if (label != Scheduler::SubmissionLabel) {
                written.push_back(label);
            }
            current_label = label;
        }
        std::vector<u64> written;
    } profiler{scheduler.get()};
    const FrameGeneration::CaptureInfo info = Draw(100, 100);
    Capture(info); // the context is made before the profiler looks
    GpuProfiler::instance_ptr = &profiler;
    profiler.current_label = 7;
    Capture(info);
    fg->Generate(scheduler->CommandBuffer(), true, frame->image, vk::Format::eR8G8B8A8Unorm);
    GpuProfiler::instance_ptr = nullptr;
    std::vector<std::string> names;
    for (const u64 label : profiler.written) {
        names.push_back(label == 7 ? "outer" : profiler.label_names.at(label));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"FG scene copy", "FG depth and motion", "FG prepare",
                                               "FG interpolation", "outer", "FG HUD composition",
                                               "outer"}));
}

} // namespace
} // namespace Vulkan
