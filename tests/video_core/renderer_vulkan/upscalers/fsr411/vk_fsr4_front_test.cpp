// The FSR 4 front: device checks, asset tiers and loading, failure texts
// printed once, the sticky fatal flag, the replay path through the scheduler,
// and the destructor's checks. Asset trees are written at test time from the
// synthetic v07 and 4.1.1 passes; folders are handed over in the variables
// the front reads at every creation.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#define FSR4_TESTING_PROVIDER
#include "fsr4_synthetic.h"
#include "fsr411_synthetic.h"
#include "port/port_settings.h"
#include "tests/support/half_float.h"
#include "tests/support/vulkan/vk_instance_fixture.h"
#include "tests/video_core/renderer_vulkan/upscalers/fsr3_scene.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/upscalers/ffx/ffx_fsr4_v07.h"
#include "video_core/renderer_vulkan/upscalers/vk_fsr4.h"

namespace {

using Vulkan::Fsr4Upscaler;

// Values stored in the `upscaler` setting. The front follows the setting at each Record, not at
// construction: tests below switch between the two paths on one live front.
constexpr int kSettingFsr4 = 2;
constexpr int kSettingFsr411 = 3;

// Stands in for the front's device check. Both answers are yes whatever the instance offers, so a
// test on lavapipe gets past the check and reaches the asset loading and the recording behind it.
Fsr4Upscaler::DeviceSupport FullSupport(const Vulkan::Instance&) {
    return {true, true};
}

// Sets a variable for the test's lifetime, then removes it.
class ScopedEnv {
public:
    // Only the pointer `name_` is kept, so the name must outlive the object, as the string
    // literals passed below do; setenv copies the value. The 1 makes it replace a value that is
    // already set.
    ScopedEnv(const char* name_, const std::string& value) : name{name_} {
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { unsetenv(name); }

private:
    const char* name;
};

std::size_t CountLines(const std::string& text, std::string_view prefix) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size();) {
        // The last line may lack a newline: find then gives npos, which min turns into the text's
        // size, and `end + 1` ends the loop. For "a\nb" the lines start at 0 and 2, and `at` ends
        // at 4. An empty text has no lines and gives 0.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        count += std::string_view(text).substr(at, end - at).starts_with(prefix);
        at = end + 1;
    }
    return count;
}

// A module with its entry point renamed (the v07 passes 1..12 name theirs).
std::vector<std::uint32_t> WithEntryPoint(std::span<const std::uint32_t> module,
                                          std::string_view name) {
    // A SPIR-V module opens with a five-word header, which is copied as it is. The instructions
    // after it can change length freely, since the format stores no offsets into the stream.
    std::vector<std::uint32_t> out(module.begin(), module.begin() + 5);
    for (std::size_t at = 5; at < module.size();) {
        // The first word of an instruction holds its length in words, itself included, in the
        // upper half and the opcode in the lower one. Opcode 15 is OpEntryPoint; all others are
        // copied unchanged.
        const std::uint32_t count = module[at] >> 16;
        if ((module[at] & 0xffff) != 15) {
            out.insert(out.end(), module.begin() + at, module.begin() + at + count);
        } else {
            // The old name starts three words into the instruction and runs to the first word
            // whose top byte is zero, because the string is nul-terminated and padded with zeros.
            // "main" takes two words: the first is full of letters, the second is all zero.
            std::size_t name_words = 1;
            while ((module[at + 2 + name_words] & 0xff000000u) != 0) {
                ++name_words;
            }
            // Dividing by four and adding one leaves room for the terminating nul even when the
            // length is a multiple of four: the 23 characters of "fsr4_model_v07_i8_pass1" take 6
            // words, the 24 of the name ending in "pass10" take 7, the last one zero.
            std::vector<std::uint32_t> text(name.size() / 4 + 1, 0);
            std::memcpy(text.data(), name.data(), name.size());
            std::vector<std::uint32_t> ins{module[at + 1], module[at + 2]};
            ins.insert(ins.end(), text.begin(), text.end());
            // The interface ids after the old name have to be kept, since the entry point lists
            // the variables it uses there.
            ins.insert(ins.end(), module.begin() + at + 3 + name_words,
                       module.begin() + at + count);
            // The new length counts the opcode word too, hence the 1. An entry point "main"
            // without interface ids grows from 5 words to 9 when it gets a six-word name.
            out.push_back(std::uint32_t(ins.size() + 1) << 16 | 15);
            out.insert(out.end(), ins.begin(), ins.end());
        }
        at += count;
    }
    return out;
}

// Gives each test a scheduler of its own and puts the process-wide state back afterwards: the
// upscaler setting and the two testing hooks. Fronts are locals of the test bodies, so they are
// gone before TearDown releases the scheduler they refer to.
class Fsr4Front : public TestSupport::VulkanInstanceTest {
protected:
    void SetUp() override {
        VulkanInstanceTest::SetUp();
        saved_setting = PortSettings::Get()->upscaler.load();
        scheduler = std::make_unique<Vulkan::Scheduler>(Shared(), false);
    }
    void TearDown() override {
        // Waits for work a test has submitted before the scheduler goes away. The hooks are then
        // cleared, because they outlive the fixture and would otherwise answer for the device in
        // later tests.
        scheduler->Finish();
        scheduler.reset();
        Fsr4Upscaler::SetDeviceCheckForTesting(nullptr);
        Ffx::ffxFsr4VkSetFeatureProbeForTesting(nullptr);
        PortSettings::Get()->upscaler = saved_setting;
        VulkanInstanceTest::TearDown();
    }

    std::unique_ptr<Fsr4Upscaler> Front() {
        return std::make_unique<Fsr4Upscaler>(Shared(), *scheduler);
    }

    // A frame with sizes and a preset but no command buffer or images. It suits only the tests
    // where Record has to fail before it records anything; frames that are really recorded come
    // from FrameImages.
    static Fsr4Upscaler::Frame SizedFrame(std::uint32_t rw, std::uint32_t rh, std::uint32_t w,
                                          std::uint32_t h, int preset = 1) {
        Fsr4Upscaler::Frame f;
        f.render_width = rw;
        f.render_height = rh;
        f.output.width = w;
        f.output.height = h;
        f.preset = preset;
        return f;
    }

    // The eighteen v07 files of (preset name, tier) in folder.
    static void WriteV07(const std::filesystem::path& folder, std::uint32_t preset, std::uint32_t w,
                         std::uint32_t h) {
        // The file names depend on the preset and on the tier picked from the output size. A
        // failed ASSERT here leaves only this helper, not the test that called it.
        Ffx::FfxFsr4AssetSet set{};
        ASSERT_TRUE(ffxFsr4V07BuildAssetSet(preset, w, h, &set));
        const auto modules = Fsr4Testing::SyntheticModules();
        // Maps the index of a file name to the index of a synthetic module. Names 14 and 15 are
        // the two weight files, marked 99 and written after the loop, so names 16 and 17 take
        // modules 14 and 15.
        const std::uint32_t slot_of_name[] = {0, 1,  2,  3,  4,  5,  6,  7,  8,
                                              9, 10, 11, 12, 13, 99, 99, 14, 15};
        for (std::uint32_t n = 0; n < 18; ++n) {
            const std::uint32_t slot = slot_of_name[n];
            if (slot == 99) {
                continue;
            }
            // Modules 1 to 12 get the entry point name of their pass, so slot 3 becomes
            // "fsr4_model_v07_i8_pass3"; slots 0, 13, 14 and 15 keep the name they were built
            // with.
            const auto words =
                slot >= 1 && slot <= 12
                    ? WithEntryPoint(modules[slot], "fsr4_model_v07_i8_pass" + std::to_string(slot))
                    : std::vector<std::uint32_t>(modules[slot].begin(), modules[slot].end());
            Fsr411Testing::WriteFile(folder / set.names[n], Fsr411Testing::Bytes(words));
        }
        const Fsr4Testing::Weights weights;
        Fsr411Testing::WriteFile(folder / set.names[14], Fsr411Testing::Bytes(weights.initializer));
        Fsr411Testing::WriteFile(folder / set.names[15], Fsr411Testing::Bytes(weights.pre));
    }

    int saved_setting = 1;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
};

TEST_F(Fsr4Front, WithoutDeviceSupportBothPathsAreFatalAndPrintOnce) {
    // lavapipe lacks compute derivatives and the VALVE extension.
    auto front = Front();
    PortSettings::Get()->upscaler = kSettingFsr4;
    testing::internal::CaptureStdout();
    const auto frame = SizedFrame(32, 18, 64, 36);
    EXPECT_FALSE(front->Record(frame));
    EXPECT_FALSE(front->Record(frame));
    EXPECT_STREQ(front->Problem(), "the GPU lacks INT8 dot product / compute derivative support");
    EXPECT_TRUE(front->Fatal());
    // The replay path is taken even with the flag set.
    PortSettings::Get()->upscaler = kSettingFsr411;
    EXPECT_FALSE(front->Record(frame));
    EXPECT_FALSE(front->Record(frame));
    // The text now belongs to the replay path: a failure on one path does not hide the reason of
    // the other once the setting changes.
    EXPECT_STREQ(front->Problem(),
                 "FSR 4.1.1 needs INT8 dot products and VK_VALVE_shader_mixed_float_dot_product");
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    // Four refused frames leave two lines, one for each path. The next check makes sure that
    // exactly one of them is the v07 path's.
    EXPECT_EQ(CountLines(out, "Upscaler: FSR 4 unavailable: "), 2u) << out;
    EXPECT_EQ(CountLines(out, "Upscaler: FSR 4 unavailable: the GPU lacks"), 1u) << out;
}

TEST_F(Fsr4Front, TiersPresetsAndAssetChecks) {
    Fsr4Upscaler::SetDeviceCheckForTesting(FullSupport);
    Ffx::ffxFsr4VkSetFeatureProbeForTesting(Fsr4Testing::AllFeatures);
    PortSettings::Get()->upscaler = kSettingFsr4;
    Fsr411Testing::Tree tree;
    const std::filesystem::path dir = tree.Folder();
    const ScopedEnv env("TARVEX_FSR4_DIR", dir.string());
    const std::string hint = " (see the README on FSR 4 assets)";
    // The expected texts join folder and file name with a slash, so it is added once here.
    const std::string folder = dir.string() + "/";
    // An empty folder: the first file named shows preset and tier.
    struct Tier {
        int preset;
        std::uint32_t w, h;
        std::string problem;
    };
    // The output size picks the tier, and either side can push it up: 1920x1080 stays in 1080,
    // while 1921 columns or 1081 rows already need 2160, and 3841 columns need 4320. At 7681
    // columns the size is refused before a file is looked for. Presets out of range go to the
    // nearest end, -3 to native and 9 to ultraperf.
    const Tier tiers[] = {
        {-3, 1920, 1080, "missing " + folder + "fsr4_model_v07_i8_native_1080_pre.spv" + hint},
        {9, 1921, 1080, "missing " + folder + "fsr4_model_v07_i8_ultraperf_2160_pre.spv" + hint},
        {1, 1920, 1081, "missing " + folder + "fsr4_model_v07_i8_quality_2160_pre.spv" + hint},
        {2, 3841, 2160, "missing " + folder + "fsr4_model_v07_i8_balanced_4320_pre.spv" + hint},
        {1, 7681, 1080, "output size is not supported by the v07 model"},
    };
    for (const Tier& t : tiers) {
        // Each case needs a fresh front, because one that has turned fatal on this path refuses
        // the frames after it, which the second Record checks.
        auto front = Front();
        EXPECT_FALSE(front->Record(SizedFrame(16, 16, t.w, t.h, t.preset)));
        EXPECT_EQ(front->Problem(), t.problem);
        EXPECT_TRUE(front->Fatal());
        EXPECT_FALSE(front->Record(SizedFrame(16, 16, t.w, t.h, t.preset))) << "sticky";
    }

    // Complete sets with faults; files are checked after all 18 were read.
    Ffx::FfxFsr4AssetSet set{};
    ASSERT_TRUE(ffxFsr4V07BuildAssetSet(1, 64, 36, &set));
    const std::string weights = set.names[14], pre_weights = set.names[15];
    struct Change {
        std::string file;
        std::size_t size; // 0: removed
    };
    struct Fault {
        std::vector<Change> changes;
        std::string problem;
    };
    // Six bytes are not a whole number of 32-bit words and are shorter than a SPIR-V header. In
    // the last case the wrong size is in file 14 and the missing file is 15, yet the missing one
    // is reported, since sizes are looked at only when all files are there.
    const Fault faults[] = {
        {{{weights, 89'215}}, "model weights have an unexpected size"},
        {{{pre_weights, 1'025}}, "model weights have an unexpected size"},
        {{{set.names[3], 6}}, "invalid SPIR-V asset"},
        {{{weights, 89'215}, {pre_weights, 0}}, "missing " + folder + pre_weights + hint},
    };
    for (const Fault& f : faults) {
        // Writing the whole set again undoes the damage of the round before, so that each fault is
        // seen alone.
        WriteV07(dir, 1, 64, 36);
        for (const Change& c : f.changes) {
            if (c.size == 0) {
                std::filesystem::remove(dir / c.file);
            } else {
                std::filesystem::resize_file(dir / c.file, c.size);
            }
        }
        auto front = Front();
        EXPECT_FALSE(front->Record(SizedFrame(32, 18, 64, 36)));
        EXPECT_EQ(front->Problem(), f.problem);
        EXPECT_TRUE(front->Fatal());
    }
}

// Runs in two processes: TARVEX_FSR4_OPT unset, and "0".
TEST_F(Fsr4Front, OptimisedFolderSwitch) {
    Fsr4Upscaler::SetDeviceCheckForTesting(FullSupport);
    PortSettings::Get()->upscaler = kSettingFsr4;
    const char* opt = std::getenv("TARVEX_FSR4_OPT");
    // Only a value starting with '0' turns the folder off; an unset variable or one with other
    // text leaves it on.
    const bool opt_on = opt == nullptr || opt[0] != '0';
    Fsr411Testing::Tree tree;
    const std::filesystem::path dir = tree.Folder();
    WriteV07(dir, 1, 64, 36);
    Ffx::FfxFsr4AssetSet set{};
    ASSERT_TRUE(ffxFsr4V07BuildAssetSet(1, 64, 36, &set));
    // The pre-pass only in opt/, the weights short in the plain folder.
    std::filesystem::create_directories(dir / "opt");
    std::filesystem::rename(dir / set.names[0], dir / "opt" / set.names[0]);
    // The short weights make Record fail in both runs, and the reason tells how far loading came.
    // With opt/ in use the pre-pass is found and the weights are refused; without it the missing
    // pre-pass is reported first. No model has to be built for either.
    std::filesystem::resize_file(dir / set.names[14], 89'215);
    const ScopedEnv env("TARVEX_FSR4_DIR", dir.string());
    auto front = Front();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(front->Record(SizedFrame(32, 18, 64, 36)));
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string folder = dir.string() + "/";
    if (opt_on) {
        EXPECT_STREQ(front->Problem(), "model weights have an unexpected size");
        EXPECT_EQ(CountLines(out, "Upscaler: FSR 4, 1 passes from " + folder + "opt/"), 1u) << out;
    } else {
        EXPECT_EQ(front->Problem(),
                  "missing " + folder + set.names[0] + " (see the README on FSR 4 assets)");
        EXPECT_EQ(CountLines(out, "Upscaler: FSR 4, "), 0u) << out;
    }
}

// Images in the general layout for a frame, recorded into the scheduler.
struct FrameImages {
    using GpuImage = Fsr3Testing::GpuImage;
    // The transfer uses are for the clear in Prepare and for copying the output back to the host.
    static constexpr auto kStorage = vk::ImageUsageFlagBits::eStorage |
                                     vk::ImageUsageFlagBits::eTransferSrc |
                                     vk::ImageUsageFlagBits::eTransferDst;
    FrameImages(const Vulkan::Instance& instance, vk::Format motion_format, std::uint32_t rw,
                std::uint32_t rh, std::uint32_t w, std::uint32_t h)
        : color{instance,
                vk::Format::eR16G16B16A16Sfloat,
                rw,
                rh,
                vk::ImageUsageFlagBits::eSampled | kStorage,
                8},
          depth{
              instance, vk::Format::eR32Sfloat, rw, rh, vk::ImageUsageFlagBits::eSampled | kStorage,
              4},
          motion{instance, motion_format, rw, rh, vk::ImageUsageFlagBits::eSampled | kStorage, 4},
          output{instance, vk::Format::eR16G16B16A16Sfloat, w, h, kStorage, 8} {
        for (GpuImage* image : All()) {
            views.push_back(instance.GetDevice().createImageViewUnique(
                {{},
                 *image->image,
                 vk::ImageViewType::e2D,
                 image->format,
                 {},
                 {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}}));
        }
    }
    // The order matters: the constructor makes `views` in it, and Frame picks them by index, 0 for
    // colour up to 3 for the output.
    std::array<GpuImage*, 4> All() { return {&color, &depth, &motion, &output}; }
    // Cleared and in the general layout.
    void Prepare(vk::CommandBuffer cmd, bool first) {
        // `first` has to be true the first time the images are used, when they are still in the
        // undefined layout. Later calls start from the general layout, where the last frame left
        // them.
        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        for (GpuImage* image : All()) {
            Fsr3Testing::Barrier(cmd, *image,
                                 first ? vk::ImageLayout::eUndefined : vk::ImageLayout::eGeneral,
                                 vk::ImageLayout::eGeneral);
            // Zero bits read as 0 in float and in integer formats alike, so one clear value serves
            // both motion formats the tests use.
            cmd.clearColorImage(*image->image, vk::ImageLayout::eGeneral,
                                vk::ClearColorValue{std::array<std::uint32_t, 4>{}}, range);
            // The layout stays the same; this barrier makes the clear finish before the upscaler's
            // passes read or write the images.
            Fsr3Testing::Barrier(cmd, *image, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral);
        }
    }
    // The frame is tied to the command buffer passed in, so it has to be built again after each
    // Flush. Tests change single fields of the result, such as the preset or the output height.
    Fsr4Upscaler::Frame Frame(vk::CommandBuffer cmd) {
        auto image = [&](const GpuImage& g, std::size_t view) {
            return Fsr4Upscaler::Image{*g.image, *views[view], g.width, g.height};
        };
        Fsr4Upscaler::Frame f;
        f.command_buffer = cmd;
        f.color = image(color, 0);
        f.depth = image(depth, 1);
        f.motion = image(motion, 2);
        f.output = image(output, 3);
        f.render_width = color.width;
        f.render_height = color.height;
        f.preset = 1;
        f.sharpness = 0.5f;
        f.sharpen = true;
        return f;
    }
    GpuImage color, depth, motion, output;
    // Declared after the images, so the views are destroyed before the images they refer to.
    std::vector<vk::UniqueImageView> views;
};

TEST_F(Fsr4Front, ReplayFramesAreDoneBeforeTheEngineIsRecreated) {
    Fsr4Upscaler::SetDeviceCheckForTesting(FullSupport);
    PortSettings::Get()->upscaler = kSettingFsr411;
    Fsr411Testing::Tree tree;
    tree.WriteVariant("t1080_m0");
    const ScopedEnv env("TARVEX_FSR411_DIR", tree.Folder());
    FrameImages images(Shared(), vk::Format::eR32Uint, 48, 40, 64, 48);
    auto front = Front();
    testing::internal::CaptureStdout();
    // Two frames at 64x48, then one at 64x40 (a new size re-creates the
    // engine) while the frames before it are submitted and not waited for.
    const std::uint32_t heights[] = {48, 48, 40};
    for (std::size_t i = 0; i < std::size(heights); ++i) {
        const vk::CommandBuffer cmd = scheduler->CommandBuffer();
        images.Prepare(cmd, i == 0);
        Fsr4Upscaler::Frame f = images.Frame(cmd);
        f.output.height = heights[i];
        // Keeps the render height within the output height. With 40 rendered rows and outputs of
        // 48, 48 and 40 it stays 40 throughout, so only the output size changes.
        f.render_height = std::min(f.render_height, heights[i]);
        ASSERT_TRUE(front->Record(f)) << front->Problem();
        EXPECT_EQ(front->Problem(), nullptr);
        // Submits without waiting, so the first two frames may still be running when the third one
        // replaces the engine.
        scheduler->Flush();
    }
    scheduler->Finish();
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    // The line comes with each new engine, not with each frame: two frames at 64x48 share one.
    EXPECT_EQ(CountLines(out, "Upscaler: FSR 4.1.1 replay, t1080_m0 output 64x48"), 1u) << out;
    EXPECT_EQ(CountLines(out, "Upscaler: FSR 4.1.1 replay, t1080_m0 output 64x40"), 1u) << out;
    // A missing asset is permanent.
    std::filesystem::remove(tree.File("t1080_m0", "pass7.spv"));
    // A new front is needed here, as the old one has already loaded its passes and would not miss
    // the removed file.
    auto fresh = Front();
    const vk::CommandBuffer cmd = scheduler->CommandBuffer();
    EXPECT_FALSE(fresh->Record(images.Frame(cmd)));
    EXPECT_EQ(fresh->Problem(), "FSR 4.1.1: missing " + tree.Folder() +
                                    "/t1080_m0/pass7.spv (see the README on FSR 4 assets)");
    EXPECT_TRUE(fresh->Fatal());
}

TEST_F(Fsr4Front, V07ModelIsBuiltOnceAndRecords) {
    Fsr4Upscaler::SetDeviceCheckForTesting(FullSupport);
    Ffx::ffxFsr4VkSetFeatureProbeForTesting(Fsr4Testing::AllFeatures);
    PortSettings::Get()->upscaler = kSettingFsr4;
    Fsr411Testing::Tree tree;
    WriteV07(tree.Folder(), 1, 64, 36);
    WriteV07(tree.Folder(), 2, 64, 36);
    const ScopedEnv env("TARVEX_FSR4_DIR", tree.Folder());
    FrameImages images(Shared(), vk::Format::eR16G16Sfloat, 32, 18, 64, 36);
    auto front = Front();
    testing::internal::CaptureStdout();
    // Four frames: the fourth finds all three provider frames in flight.
    // Then the preset changes live at the same output size, and back: each
    // change builds the model of the new preset.
    const int presets[] = {1, 1, 1, 1, 2, 2, 1};
    for (std::size_t i = 0; i < std::size(presets); ++i) {
        const vk::CommandBuffer cmd = scheduler->CommandBuffer();
        images.Prepare(cmd, i == 0);
        Fsr4Upscaler::Frame frame = images.Frame(cmd);
        frame.preset = presets[i];
        ASSERT_TRUE(front->Record(frame)) << front->Problem();
        EXPECT_EQ(front->Problem(), nullptr);
        scheduler->Flush();
    }
    scheduler->Finish();
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(CountLines(out, "Upscaler: FSR 4 v07 INT8 quality model, 1080 tier, output 64x36"),
              2u)
        << out;
    EXPECT_EQ(CountLines(out, "Upscaler: FSR 4 v07 INT8 balanced model, 1080 tier, output 64x36"),
              1u)
        << out;
    EXPECT_FALSE(front->Fatal());
}

// The replay's frame: presets from 4 up take the ultra-performance variant
// ("_m1"), and sharpening runs only when it is asked for with a sharpness
// above 0. Without auto exposure the synthetic postpass writes 1.25 and the
// rcas pass adds 1.
TEST_F(Fsr4Front, ReplayVariantAndSharpeningFollowTheFrame) {
    Fsr4Upscaler::SetDeviceCheckForTesting(FullSupport);
    PortSettings::Get()->upscaler = kSettingFsr411;
    Fsr411Testing::Tree tree;
    tree.WriteVariant("t1080_m0");
    tree.WriteVariant("t1080_m1");
    const ScopedEnv env("TARVEX_FSR411_DIR", tree.Folder());
    FrameImages images(Shared(), vk::Format::eR32Uint, 48, 40, 64, 48);
    struct Case {
        int preset;
        float sharpness;
        bool sharpen;
        const char* variant;
        float output;
    };
    // The pairs sit on both sides of each rule: presets 3 and 4 around the change of variant, then
    // sharpness 0 and `sharpen` off, each of which alone leaves out the added 1 (1.25 instead of
    // 2.25).
    const Case cases[] = {
        {3, 0.5f, true, "t1080_m0", 2.25f},  {4, 0.5f, true, "t1080_m1", 2.25f},
        {9, 0.5f, true, "t1080_m1", 2.25f},  {4, 0.0f, true, "t1080_m1", 1.25f},
        {1, 0.5f, false, "t1080_m0", 1.25f},
    };
    // The images outlive the loop's fronts, so only the first case starts from the undefined
    // layout.
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE("preset " + std::to_string(c.preset) + " sharpness " +
                     std::to_string(c.sharpness) + (c.sharpen ? " on" : " off"));
        auto front = Front();
        testing::internal::CaptureStdout();
        const vk::CommandBuffer cmd = scheduler->CommandBuffer();
        images.Prepare(cmd, first);
        first = false;
        Fsr4Upscaler::Frame f = images.Frame(cmd);
        f.preset = c.preset;
        f.sharpness = c.sharpness;
        f.sharpen = c.sharpen;
        const bool recorded = front->Record(f);
        if (recorded) {
            Fsr3Testing::Download(cmd, images.output, vk::ImageLayout::eGeneral);
        }
        // The downloaded texels are valid only once the GPU is done, and the front of this case
        // must not go away under running work. The result of Record is asserted after the capture
        // is closed, so that a failure cannot leave stdout captured for later tests.
        scheduler->Finish();
        std::fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(recorded) << front->Problem();
        EXPECT_EQ(CountLines(out, std::string("Upscaler: FSR 4.1.1 replay, ") + c.variant +
                                      " output 64x48"),
                  1u)
            << out;
        const auto texels = images.output.Texels<std::uint16_t>();
        // The first and the last pixel, 0 and 3071, show that the passes covered the whole output.
        // Four half floats make a pixel, so the index times 4 is its red channel; 1.25 and 2.25
        // are exact in half floats, which allows an exact comparison.
        for (const std::size_t pixel : {std::size_t{0}, std::size_t{64 * 48 - 1}}) {
            EXPECT_EQ(TestSupport::HalfToFloat(texels[pixel * 4]), c.output) << pixel;
        }
    }
}

TEST_F(Fsr4Front, DefaultFoldersSitBesideTheExecutable) {
    Fsr4Upscaler::SetDeviceCheckForTesting(FullSupport);
    // The default folders are expected next to the test binary, wherever it is started from. The
    // test relies on neither folder being there.
    const std::string exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    const std::string hint = " (see the README on FSR 4 assets)";
    PortSettings::Get()->upscaler = kSettingFsr4;
    auto front = Front();
    EXPECT_FALSE(front->Record(SizedFrame(32, 18, 64, 36)));
    EXPECT_EQ(front->Problem(),
              "missing " + exe_dir + "/fsr4_shaders/fsr4_model_v07_i8_quality_1080_pre.spv" + hint);
    PortSettings::Get()->upscaler = kSettingFsr411;
    const ScopedEnv empty("TARVEX_FSR411_DIR", ""); // empty: the default
    EXPECT_FALSE(front->Record(SizedFrame(32, 18, 64, 36)));
    EXPECT_EQ(front->Problem(),
              "FSR 4.1.1: missing " + exe_dir + "/fsr4_411/t1080_m0/spd.spv" + hint);
}

TEST_F(Fsr4Front, DestructionChecksGuardWordsAndPointer) {
    // The counter runs on across the whole process, so the test compares against its value at the
    // start.
    const u64 destroyed = Fsr4Upscaler::DestroyedImplsForTesting();
    {
        auto front = Front();
        auto* bytes = reinterpret_cast<unsigned char*>(front->ImplPointerForTesting());
        // On a little-endian host the first byte is the lowest of the guard word: 4c becomes 4d,
        // and the head ends in 504d while the tail still ends in 504c.
        bytes[0] ^= 0x01; // the head guard word
        testing::internal::CaptureStdout();
        front.reset();
        std::fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("memory changed before destruction (head 46535234494d504d, tail "
                           "46535234494d504c); "),
                  std::string::npos)
            << out;
        // The record's bytes follow, 32 to a line; the tail guard reads "LPMI4RSF".
        EXPECT_NE(out.find("\n  4d504d49"), std::string::npos) << out;
        EXPECT_NE(out.find("4c504d4934525346"), std::string::npos) << out;
    }
    EXPECT_EQ(Fsr4Upscaler::DestroyedImplsForTesting(), destroyed + 1) << "still destroyed";
    {
        // A lost pointer: the record made at construction is destroyed.
        auto front = Front();
        // The accessor returns a reference, so this overwrites the front's own pointer and not a
        // copy.
        front->ImplPointerForTesting() = nullptr;
        testing::internal::CaptureStdout();
        front.reset();
        std::fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("FSR 4: context pointer changed before destruction: "),
                  std::string::npos)
            << out;
    }
    EXPECT_EQ(Fsr4Upscaler::DestroyedImplsForTesting(), destroyed + 2);
}

} // namespace
