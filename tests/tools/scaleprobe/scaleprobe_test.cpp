// scaleprobe: the ranking, device choice and verdicts on device facts made
// up here, and the built program on lavapipe under the validation layer.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/regex_check.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vulkan/validation_policy.h"
#include "tools/scaleprobe/scaleprobe.h"

namespace ScaleProbe {
namespace {

// Holds scaleprobe to expected results in two ways. The table tests call its functions in this
// process on invented device facts, so no Vulkan device is needed: a ranking comparison feeds the
// device choice, and the verdict functions turn facts into exact lines of text. The fixture tests
// at the end run the built program as a child process and judge its exit status, both output
// streams and the validation log. That log carries meaning by its presence: a run that should
// reach Vulkan must leave it there and empty, a usage run must leave none. The fixture passes
// settings through environment variables, so they must be set before each run and cleared
// afterwards.
constexpr VkDeviceSize MiB = VkDeviceSize{1} << 20;
constexpr VkDeviceSize GiB = VkDeviceSize{1} << 30;
constexpr auto DISCRETE = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
constexpr auto INTEGRATED = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
constexpr auto CPU = VK_PHYSICAL_DEVICE_TYPE_CPU;
constexpr auto VIRTUAL = VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU;

// The vendor comes last here so that it can default, while the braces fill DeviceFacts in its own
// order, with the vendor before the type. A change to the order of those fields has to be followed
// here.
DeviceFacts Device(const char* name, std::uint32_t api, VkPhysicalDeviceType type,
                   VkDeviceSize heap, std::uint32_t vendor = 0x1002) {
    return {name, api, vendor, type, heap};
}

// The returned comparison holds a reference to the list, not a copy, so the vector must outlive
// it. The callers pass a named local and use the result within the same statement. It takes
// indices, so the choosing code needs only a count and this function.
Better RankingOf(const std::vector<DeviceFacts>& devices) {
    return [&devices](std::size_t i, std::size_t j) { return RanksAbove(devices[i], devices[j]); };
}

// Both directions are stated because a tie is its own outcome: a_above and b_above are both false
// when no rule separates the two devices.
struct RankCase {
    DeviceFacts a, b;
    bool a_above, b_above;
};

TEST(ScaleProbeRanking, FirstSeparatingRuleDecides) {
    const std::uint32_t v12 = VK_API_VERSION_1_2, v13 = VK_API_VERSION_1_3;
    // As a plain number this is larger than v13, whose patch is 0. Comparing whole version numbers
    // would therefore put the patched device first, and the pair with equal 8 GiB heaps, which
    // expects neither above the other, would fail.
    const std::uint32_t v13_patch = VK_MAKE_API_VERSION(0, 1, 3, 250);
    const RankCase cases[] = {
        // Vulkan 1.3 before the device type, the type before the heap.
        {Device("int13", v13, INTEGRATED, 1 * GiB), Device("dis12", v12, DISCRETE, 16 * GiB), true,
         false},
        {Device("dis", v13, DISCRETE, 1 * GiB), Device("int", v13, INTEGRATED, 16 * GiB), true,
         false},
        {Device("int", v13, INTEGRATED, 1 * GiB), Device("cpu", v13, CPU, 16 * GiB), true, false},
        {Device("virt", v13, VIRTUAL, 1 * GiB), Device("cpu", v13, CPU, 16 * GiB), true, false},
        {Device("int", v13, INTEGRATED, 1 * GiB), Device("virt", v13, VIRTUAL, 2 * GiB), false,
         true},
        // The patch level does not separate; the heap does, equal heaps do not.
        {Device("a", v13, DISCRETE, 8 * GiB), Device("b", v13_patch, DISCRETE, 8 * GiB + 1), false,
         true},
        {Device("a", v13, DISCRETE, 8 * GiB), Device("b", v13_patch, DISCRETE, 8 * GiB), false,
         false},
        {Device("a", v12, CPU, 0), Device("b", v12, CPU, 0), false, false},
    };
    // Asking in both orders catches a comparison that answers true both ways for equal devices,
    // which a choice built on it could not rely on.
    for (const RankCase& c : cases) {
        EXPECT_EQ(RanksAbove(c.a, c.b), c.a_above) << c.a.name << " over " << c.b.name;
        EXPECT_EQ(RanksAbove(c.b, c.a), c.b_above) << c.b.name << " over " << c.a.name;
    }
}

// With three identical devices the ranking never separates a pair, so the result shows the tie
// rule alone: index 0 stays chosen, and only its line ends in 1.
TEST(ScaleProbeRanking, EqualRanksKeepTheLowerIndexAndListMarksOnlyIt) {
    const std::vector<DeviceFacts> devices(3,
                                           Device("same", VK_API_VERSION_1_3, DISCRETE, 8 * GiB));
    const std::size_t chosen = AutomaticChoice(devices.size(), RankingOf(devices));
    EXPECT_EQ(chosen, 0u);
    std::string lines;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        lines += ListLine(i, devices[i], VK_DRIVER_ID_MESA_RADV, i == chosen);
    }
    EXPECT_EQ(lines,
              "0\tsame\tdiscrete\ton\t1\n1\tsame\tdiscrete\ton\t0\n2\tsame\tdiscrete\ton\t0\n");
}

// The automatic choice is put last, at index 2, so that falling back to it cannot be confused with
// simply taking the first device or with reading the value as 0.
TEST(ScaleProbeChoice, GpuIdTable) {
    // Device 2 is the automatic choice; device 0 ranks above device 1.
    const std::vector<DeviceFacts> devices{
        Device("dis8", VK_API_VERSION_1_3, DISCRETE, 8 * GiB),
        Device("int", VK_API_VERSION_1_3, INTEGRATED, 2 * GiB),
        Device("dis16", VK_API_VERSION_1_3, DISCRETE, 16 * GiB),
    };
    // Read as the main program reads it (its own tests hold the reader):
    // what matters here is the device each value chooses and the line.
    struct GpuIdCase {
        // Null stands for a variable that is not set, as distinct from one set to empty text. Both
        // rows expect the same choice.
        const char* gpu_id;
        std::size_t index;
        // True only for a number past the end of the list. With three devices 2 is the last valid
        // index, so 3 already sets it, while -5 does not: it becomes -1, the automatic choice. The
        // twenty-digit value is first limited to 2147483647 and then found outside the list, so
        // that row expects both a message and this flag.
        bool outside_list;
        // Rows that leave this out expect silence, since the loop compares the message in every
        // row.
        std::string said = "";
    } const cases[] = {
        {nullptr, 2, false},
        {"", 2, false}, // empty is unset
        {"-1", 2, false},
        {"-5", 2, false, "Settings: TARVEX_GPU_ID=-5 is out of range -1..2147483647; using -1"},
        {"1", 1, false},
        {"0", 0, false},
        {"2", 2, false},
        {"3", 2, true},
        {"7", 2, true},
        // Text that is no number reads as unset: the automatic choice.
        {"abc", 2, false, "Settings: TARVEX_GPU_ID=abc is not a number; using the default -1"},
        {"1x", 2, false, "Settings: TARVEX_GPU_ID=1x is not a number; using the default -1"},
        {"-1x", 2, false, "Settings: TARVEX_GPU_ID=-1x is not a number; using the default -1"},
        {"1e0", 1, false}, // a whole number
        {"1.5", 1, false, "Settings: TARVEX_GPU_ID=1.5 is not a whole number; using 1"},
        {"99999999999999999999", 2, true,
         "Settings: TARVEX_GPU_ID=99999999999999999999 is out of range -1..2147483647; using "
         "2147483647"},
    };
    for (const GpuIdCase& c : cases) {
        const Choice choice = ChooseDevice(devices.size(), c.gpu_id, RankingOf(devices));
        const char* shown = c.gpu_id ? c.gpu_id : "(unset)";
        EXPECT_EQ(choice.index, c.index) << shown;
        EXPECT_EQ(choice.outside_list, c.outside_list) << shown;
        EXPECT_EQ(choice.said, c.said) << shown;
    }
}

TEST(ScaleProbeVerdicts, LiveResolutionTable) {
    constexpr std::uint32_t AMD = 0x1002;
    // 7.5 GiB, or 7 x 1024 + 512 = 7680 MiB. The "edge" row sits exactly on it and passes; the
    // "below" row, one MiB less at 7679, does not, so the limit is inclusive.
    const VkDeviceSize threshold = 7 * GiB + 512 * MiB;
    struct LiveCase {
        DeviceFacts device;
        // Decides the two NVIDIA rows, which are otherwise identical: 8 GiB is above the heap
        // limit, yet the verdict is off without it. It does not help the CPU row, where the device
        // type already rules live changes out despite 64 GiB. That row's extra half MiB must not
        // show in the printed 65536.
        bool barycentric;
        bool suits;
        const char* line;
    } const cases[] = {
        {Device("igpu", VK_API_VERSION_1_3, INTEGRATED, 2 * GiB), false, false,
         "GPU: igpu, integrated or other, 2048 MiB: live resolution changes off (startup "
         "resolution patch)\n"},
        {Device("nv", VK_API_VERSION_1_3, DISCRETE, 8 * GiB, NVIDIA_VENDOR), false, false,
         "GPU: nv, discrete, 8192 MiB: live resolution changes off (startup resolution patch)\n"},
        {Device("nv", VK_API_VERSION_1_3, DISCRETE, 8 * GiB, NVIDIA_VENDOR), true, true,
         "GPU: nv, discrete, 8192 MiB: live resolution changes on\n"},
        {Device("edge", VK_API_VERSION_1_3, DISCRETE, threshold, AMD), false, true,
         "GPU: edge, discrete, 7680 MiB: live resolution changes on\n"},
        {Device("below", VK_API_VERSION_1_3, DISCRETE, threshold - MiB, AMD), false, false,
         "GPU: below, discrete, 7679 MiB: live resolution changes off (startup resolution "
         "patch)\n"},
        {Device("cpu", VK_API_VERSION_1_3, CPU, 64 * GiB + MiB / 2, AMD), true, false,
         "GPU: cpu, integrated or other, 65536 MiB: live resolution changes off (startup "
         "resolution patch)\n"},
    };
    for (const LiveCase& c : cases) {
        const LiveResolution verdict = JudgeLiveResolution(c.device, c.barycentric);
        EXPECT_EQ(verdict.suits, c.suits) << c.line;
        EXPECT_EQ(verdict.line, c.line);
    }
}

// The tab-separated fields are index, name, type, on or off, and the chosen mark. Off is expected
// for the proprietary AMD driver and Intel's proprietary Windows driver; the other drivers listed,
// and a device with no known driver, give on. CPU and virtual devices both print as "other".
TEST(ScaleProbeVerdicts, ListLineNamesTypeAndDriver) {
    struct ListCase {
        VkPhysicalDeviceType type;
        std::optional<VkDriverId> driver;
        bool chosen;
        const char* line;
    } const cases[] = {
        {DISCRETE, VK_DRIVER_ID_AMD_PROPRIETARY, true, "4\tgpu\tdiscrete\toff\t1\n"},
        {INTEGRATED, VK_DRIVER_ID_INTEL_PROPRIETARY_WINDOWS, false, "4\tgpu\tintegrated\toff\t0\n"},
        {DISCRETE, VK_DRIVER_ID_AMD_OPEN_SOURCE, false, "4\tgpu\tdiscrete\ton\t0\n"},
        {DISCRETE, VK_DRIVER_ID_NVIDIA_PROPRIETARY, false, "4\tgpu\tdiscrete\ton\t0\n"},
        {DISCRETE, std::nullopt, false, "4\tgpu\tdiscrete\ton\t0\n"},
        {CPU, VK_DRIVER_ID_MESA_LLVMPIPE, true, "4\tgpu\tother\ton\t1\n"},
        {VIRTUAL, std::nullopt, false, "4\tgpu\tother\ton\t0\n"},
    };
    for (const ListCase& c : cases) {
        EXPECT_EQ(ListLine(4, Device("gpu", VK_API_VERSION_1_3, c.type, GiB), c.driver, c.chosen),
                  c.line);
    }
}

// The flags are matched to formats by position: RGBA8, RGBA8 sRGB, B10G11R11, RGBA16F, D32S8. A
// format counts as lacking when either direction is missing, so {dst, both, src, both, both} names
// the first and the third, one line each and in list order.
TEST(ScaleProbeVerdicts, BlitReportNamesEveryMissingFormat) {
    constexpr VkFormatFeatureFlags both =
        VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
    constexpr VkFormatFeatureFlags src = VK_FORMAT_FEATURE_BLIT_SRC_BIT;
    constexpr VkFormatFeatureFlags dst = VK_FORMAT_FEATURE_BLIT_DST_BIT;
    struct BlitCase {
        std::vector<VkFormatFeatureFlags> features;
        bool all_supported;
        const char* text;
    } const cases[] = {
        {{both, both, both, both, both}, true, "GPU scene scaling: gpu supports live presets\n"},
        {{both, both, both, both, src},
         false,
         "GPU scene scaling: gpu lacks blit support for D32S8\n"},
        {{dst, both, src, both, both},
         false,
         "GPU scene scaling: gpu lacks blit support for RGBA8\n"
         "GPU scene scaling: gpu lacks blit support for B10G11R11\n"},
        {{both, 0, both, 0, both},
         false,
         "GPU scene scaling: gpu lacks blit support for RGBA8 sRGB\n"
         "GPU scene scaling: gpu lacks blit support for RGBA16F\n"},
    };
    // Every row supplies five flag sets, so a format added to or removed from the list must stop
    // the test here, before rows are judged against the wrong formats.
    ASSERT_EQ(BlitFormats().size(), 5u);
    for (const BlitCase& c : cases) {
        const BlitReport report = JudgeBlits("gpu", c.features);
        EXPECT_EQ(report.all_supported, c.all_supported) << c.text;
        EXPECT_EQ(report.text, c.text);
    }
}

// The built program, pinned to lavapipe (a CPU device whose optimal tiling
// has no blit destination for B10G11R11), with the validation layer logging
// to a file that must stay empty.
class ScaleProbeProgram : public ::testing::Test {
protected:
    // A failed assertion here skips the test body. The variables are set in this process and reach
    // the program through the environment its child inherits.
    void SetUp() override {
        ASSERT_TRUE(TestSupport::HasValidationLayer());
        constexpr const char* lavapipe = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
        // Vulkan loaders differ in which of these two names they read, so both carry the same
        // path.
        setenv("VK_ICD_FILENAMES", lavapipe, 1);
        setenv("VK_DRIVER_FILES", lavapipe, 1);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a program can read it.
        std::ofstream(dir_ / "vk_layer_settings.txt")
            << "khronos_validation.report_flags = error,warn,perf\n"
               "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
               "khronos_validation.log_filename = "
            << log_ << "\n";
        // Turns the layer on from outside, so the check does not depend on the program asking for
        // it.
        setenv("VK_INSTANCE_LAYERS", TestSupport::VALIDATION_LAYER, 1);
        setenv("VK_LAYER_SETTINGS_PATH", (dir_ / "vk_layer_settings.txt").c_str(), 1);
    }
    // Clears what would otherwise carry over into later tests in this process, including the
    // device id that the mode table sets. The two driver variables keep their values.
    void TearDown() override {
        unsetenv("VK_INSTANCE_LAYERS");
        unsetenv("VK_LAYER_SETTINGS_PATH");
        unsetenv("TARVEX_GPU_ID");
    }

    // For runs that are expected to start Vulkan. The old log goes first, so a log found
    // afterwards was written by this run; without the existence check, a layer that failed to load
    // would look the same as one with nothing to report. The checks are EXPECTs because a function
    // that returns a value cannot use ASSERT.
    TestSupport::ProgramRun Run(std::vector<std::string> args) {
        args.insert(args.begin(), SCALEPROBE_PATH);
        std::filesystem::remove(log_);
        TestSupport::ProgramRun run = TestSupport::RunProgram(args, dir_.path().string());
        EXPECT_TRUE(std::filesystem::exists(log_)) << "the validation layer did not run";
        EXPECT_EQ(TestSupport::ReadTextFile(log_), "");
        return run;
    }

    // Must stay declared before log_, whose initial value is built from this folder's path.
    TestSupport::TempDir dir_;
    const std::string log_ = dir_ / "validation.log";
};

// Lavapipe is the only device offered, so index 0 is chosen throughout and 7 is outside the list.
// Only --live-resolution reports that on standard error; --list stays silent with the same value.
// The verdict goes to standard output as 0 and its explanation to standard error, while the exit
// status remains 0.
TEST_F(ScaleProbeProgram, ModesOnLavapipe) {
    // The parentheses are escaped because the expected texts are used as patterns; the part
    // between them varies by machine.
    const std::string name = R"(llvmpipe \(.*\))";
    const std::string live_line = "GPU: " + name +
                                  R"(, integrated or other, [0-9]+ MiB: live resolution )"
                                  R"(changes off \(startup resolution patch\)\n)";
    const std::string outside =
        "GPU: TARVEX_GPU_ID is outside the device list; choosing automatically\n";
    struct ProgramCase {
        std::vector<std::string> args;
        const char* gpu_id;
        int status;
        std::string out, err; // patterns
    } const cases[] = {
        {{}, nullptr, 1, "", "GPU scene scaling: " + name + " lacks blit support for B10G11R11\n"},
        // Only the first argument is looked at; one that is no option runs
        // the check.
        {{"other", "--list"},
         "-1",
         1,
         "",
         "GPU scene scaling: " + name + " lacks blit support for B10G11R11\n"},
        {{"--live-resolution"}, nullptr, 0, "0\n", live_line},
        {{"--live-resolution"}, "7", 0, "0\n", outside + live_line},
        {{"--list"}, nullptr, 0, "0\t" + name + "\tother\ton\t1\n", ""},
        {{"--list"}, "7", 0, "0\t" + name + "\tother\ton\t1\n", ""},
        {{"--live-resolution"},
         "0x",
         0,
         "0\n",
         "Settings: TARVEX_GPU_ID=0x is not a number; using the default -1\n" + live_line},
    };
    for (const ProgramCase& c : cases) {
        // A row without a value has to remove the variable, or it would run with the one left by
        // the row before.
        if (c.gpu_id != nullptr) {
            setenv("TARVEX_GPU_ID", c.gpu_id, 1);
        } else {
            unsetenv("TARVEX_GPU_ID");
        }
        const TestSupport::ProgramRun run = Run(c.args);
        const std::string shown = c.args.empty() ? "(no argument)" : c.args[0];
        EXPECT_EQ(run.status, c.status) << shown << "\n" << run.err;
        EXPECT_TRUE(TestSupport::MatchesRegex(run.out, c.out)) << shown;
        EXPECT_TRUE(TestSupport::MatchesRegex(run.err, c.err)) << shown;
    }
}

// The first argument settles the outcome: -h wins over a following --list, and --bogus fails in
// spite of one. Unknown options exit with 2, which keeps them apart from the 1 of a failed blit
// check.
TEST_F(ScaleProbeProgram, UsageBeforeVulkan) {
    const std::string usage_line = "usage: scaleprobe [--list | --live-resolution | --help]\n";
    struct UsageCase {
        std::vector<std::string> args;
        int status;
        std::string err; // before the usage on standard error; the usage is on
                         // standard output for help
    } const cases[] = {
        {{"--help"}, 0, ""},
        {{"-h", "--list"}, 0, ""},
        {{"--lsit"}, 2, "ERROR: unknown option --lsit\n"},
        {{"-list"}, 2, "ERROR: unknown option -list\n"},
        {{"--bogus", "--list"}, 2, "ERROR: unknown option --bogus\n"},
    };
    for (const UsageCase& c : cases) {
        std::vector<std::string> args = c.args;
        // Starts the program directly and not through Run, which would fail these cases for
        // leaving no validation log.
        args.insert(args.begin(), SCALEPROBE_PATH);
        std::filesystem::remove(log_);
        const TestSupport::ProgramRun run = TestSupport::RunProgram(args, dir_.path().string());
        // Help that was asked for belongs on standard output, usage after an error on standard
        // error. The other stream must be empty, which is checked below.
        const std::string& usage = c.status == 0 ? run.out : run.err;
        EXPECT_EQ(run.status, c.status) << c.args[0] << "\n" << run.err;
        // Compares only the beginning, so the option descriptions may change freely. If the output
        // is shorter, substr returns what there is and the comparison fails normally.
        EXPECT_EQ(usage.substr(0, c.err.size() + usage_line.size()), c.err + usage_line)
            << c.args[0];
        for (const char* option : {"--list", "--live-resolution", "-h, --help", "TARVEX_GPU_ID"}) {
            EXPECT_NE(usage.find(option), std::string::npos) << c.args[0] << ": " << option;
        }
        EXPECT_EQ(c.status == 0 ? run.err : run.out, "") << c.args[0];
        // Vulkan never started: the validation layer wrote nothing.
        EXPECT_FALSE(std::filesystem::exists(log_)) << c.args[0];
    }
}

} // namespace
} // namespace ScaleProbe
