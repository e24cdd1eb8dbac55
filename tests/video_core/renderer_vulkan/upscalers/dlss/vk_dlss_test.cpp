// The DLSS back end over a fake bridge of ours: the reasons in the order of
// the checks, extension negotiation, the records the bridge receives, and
// "not an NVIDIA GPU" on lavapipe.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/vulkan/vk_instance_fixture.h"
#include "tests/video_core/renderer_vulkan/upscalers/dlss/dlss_test_support.h"
#include "video_core/renderer_vulkan/upscalers/vk_dlss.h"

namespace {

using DlssTest::Extension;
using DlssTest::FakeHandle;
using DlssTest::Files;
using Vulkan::Dlss;

// Each char is converted to one wide character on its own, so the result matches the path the
// bridge receives only for ASCII text; the folder paths compared with it must be ASCII.
std::wstring Widened(const std::string& ascii) {
    return {ascii.begin(), ascii.end()};
}

// Construction and the three creation steps, as instance and device creation
// run them.
struct Negotiated {
    // Both lists hold bare pointers, as Vulkan's create infos take them. Names that came from the
    // caller stay the caller's, so their text must outlive this record.
    std::vector<const char*> instance_names;
    std::vector<const char*> device_names;
    std::string out;
};

// Runs the instance step, the device step and Initialize in that order on one object, and keeps
// what they print in out. The capture of standard output does not nest, so a caller must have
// ended its own capture first; output of the Dlss constructor is not included.
Negotiated Negotiate(Dlss& dlss, const std::vector<const char*>& listed = {}) {
    Negotiated n;
    // Names the caller already lists go in first, so the instance step can be seen to leave out
    // those it would repeat.
    n.instance_names = listed;
    testing::internal::CaptureStdout();
    dlss.AppendInstanceExtensions(n.instance_names);
    // The numbers 0x11, 0x22 and 0x33 are recognisable marks, not real objects; a test can compare
    // them with the handles the bridge recorded.
    dlss.AppendDeviceExtensions(FakeHandle<vk::Instance>(0x11),
                                FakeHandle<vk::PhysicalDevice>(0x22), n.device_names);
    dlss.Initialize(FakeHandle<vk::Instance>(0x11), FakeHandle<vk::PhysicalDevice>(0x22),
                    FakeHandle<vk::Device>(0x33));
    n.out = testing::internal::GetCapturedStdout();
    return n;
}

// A GPU and bridge on which every step succeeds.
DlssTest::Gpu ReadyGpu() {
    DlssTest::Gpu gpu;
    // The GPU side offers revision 2 of the second extension while ReadyBridge asks for revision
    // 1, so a newer revision than required has to pass.
    gpu.instance_extensions = {Extension("VK_KHR_surface", 25),
                               Extension("VK_KHR_get_physical_device_properties2", 2)};
    // Listed in the opposite order to the bridge's device list, and at exactly the revisions asked
    // for: equal revisions are enough, and the position plays no part.
    gpu.device_extensions = {Extension("VK_KHR_push_descriptor", 2),
                             Extension("VK_NVX_binary_import", 1)};
    return gpu;
}

// The order of both lists matters to the callers: the failure table raises the revision of entry 0
// in each, and the ready test expects the device names in this order.
void ReadyBridge(FakeDlssBridge& bridge) {
    bridge.instance_list = {Extension("VK_KHR_get_physical_device_properties2", 1)};
    bridge.device_list = {Extension("VK_NVX_binary_import", 1),
                          Extension("VK_KHR_push_descriptor", 2)};
}

// One row of the failure table: which files the folder holds, what is broken on an otherwise ready
// setup, and the text that must come out of it.
struct ReasonCase {
    const char* name;
    Files files;
    // Runs after the ready values are in place and before the Dlss object exists, so it can also
    // break what the constructor looks at, such as the version or the configure result.
    std::function<void(FakeDlssBridge&, DlssTest::Gpu&)> change;
    const char* reason;
    const char* extra_line; // printed before the unavailable line, or null
};

// Takes each row through construction, negotiation and a feature creation, and checks that one
// reason is printed, that it stays in Problem, and that the bridge is not asked for anything
// further on.
TEST(DlssBridge, EachFailureKeepsItsReasonAndStopsTheLaterSteps) {
    // The rows follow the order of the checks: loading the bridge, configuring it, instance
    // extensions, vendor, device extensions, NGX. Where a query succeeds but a name is missing or
    // too old, the extension itself is named on a line before the reason.
    const std::vector<ReasonCase> cases = {
        {"no bridge", Files::RuntimeOnly, [](auto&, auto&) {},
         "port_dlss.dll is missing or from another version", nullptr},
        {"not a library", Files::GarbageBridge, [](auto&, auto&) {},
         "port_dlss.dll is missing or from another version", nullptr},
        {"version 2", Files::Both, [](FakeDlssBridge& b, auto&) { b.version = 2; },
         "port_dlss.dll is missing or from another version", nullptr},
        {"null table", Files::Both, [](FakeDlssBridge& b, auto&) { b.null_table = true; },
         "port_dlss.dll is missing or from another version", nullptr},
        {"entry missing", Files::Both, [](FakeDlssBridge& b, auto&) { b.without_evaluate = true; },
         "port_dlss.dll is missing or from another version", nullptr},
        {"configure", Files::Both, [](FakeDlssBridge& b, auto&) { b.configure_result = 0; },
         "bridge configuration failed", nullptr},
        {"instance query", Files::Both, [](FakeDlssBridge& b, auto&) { b.instance_result = 0; },
         "instance extension query failed", nullptr},
        {"instance missing", Files::Both,
         [](FakeDlssBridge& b, auto&) {
             // Added behind the entry that the GPU does offer, so the expected output names only
             // the new one.
             b.instance_list.push_back(Extension("VK_EXT_nowhere", 1));
         },
         "required Vulkan instance extensions are missing",
         "DLSS: missing Vulkan extension VK_EXT_nowhere\n"},
        {"instance too old", Files::Both,
         [](FakeDlssBridge& b, auto&) { b.instance_list[0].specVersion = 3; },
         "required Vulkan instance extensions are missing",
         "DLSS: missing Vulkan extension VK_KHR_get_physical_device_properties2\n"},
        {"vendor", Files::Both, [](auto&, DlssTest::Gpu& g) { g.vendor = 0x1002; },
         "not an NVIDIA GPU", nullptr},
        {"device query", Files::Both, [](FakeDlssBridge& b, auto&) { b.device_result = 0; },
         "this GPU or driver does not support DLSS (GeForce RTX needed)", nullptr},
        {"device too old", Files::Both,
         [](FakeDlssBridge& b, auto&) { b.device_list[0].specVersion = 2; },
         "required Vulkan device extensions are missing",
         "DLSS: missing Vulkan extension VK_NVX_binary_import\n"},
        {"initialize", Files::Both, [](FakeDlssBridge& b, auto&) { b.initialize_result = 0; },
         "NVIDIA NGX initialization failed (update the GPU driver)", nullptr},
    };
    for (const ReasonCase& c : cases) {
        SCOPED_TRACE(c.name);
        const DlssTest::Folder folder{c.files};
        DlssTest::Gpu gpu = ReadyGpu();
        // Takes the place of the loaded bridge's state for rows whose folder has no usable bridge.
        // No library writes to it, so its counters stay 0 and the checks below hold for those rows
        // too.
        FakeDlssBridge spare;
        FakeDlssBridge& bridge = c.files == Files::Both ? folder.Bridge() : spare;
        ReadyBridge(bridge);
        // Must follow ReadyBridge, which assigns both extension lists afresh and would undo a
        // change made to them earlier.
        c.change(bridge, gpu);
        const DlssTest::PlayedGpu played{gpu};

        // Construction is captured apart from negotiation because Negotiate starts a capture of
        // its own.
        testing::internal::CaptureStdout();
        Dlss dlss{folder.path};
        const std::string constructed = testing::internal::GetCapturedStdout();
        const Negotiated n = Negotiate(dlss);

        const std::string unavailable = std::string{"DLSS: unavailable ("} + c.reason + ")\n";
        // Comparing the joined output proves that the reason appears exactly once, whether the
        // constructor or a later step found it: the steps after a failure have to stay silent.
        EXPECT_EQ(constructed + n.out, (c.extra_line ? c.extra_line : "") + unavailable);
        EXPECT_EQ(dlss.Problem(), c.reason);
        EXPECT_FALSE(dlss.Available());
        // The last row is the one that gets as far as the NGX call; the string_view compares the
        // text, where two char pointers would compare addresses.
        const bool reached_initialize = std::string_view{c.name} == "initialize";
        EXPECT_EQ(bridge.initialize_calls, reached_initialize ? 1 : 0);
        // The NGX row is exempt, since its device step comes before the failure and may already
        // have appended names.
        if (!reached_initialize) {
            EXPECT_TRUE(n.device_names.empty());
        }
        // An unavailable object must refuse by itself: the call returns false and the bridge's
        // create counter does not move.
        EXPECT_FALSE(dlss.CreateFeature(FakeHandle<vk::CommandBuffer>(0x44), {}));
        EXPECT_EQ(bridge.create_calls, 0);
    }
}

TEST(DlssBridge, ReadyPathAppendsEachNameOnceAndHandsOverTheLoader) {
    const DlssTest::Folder folder;
    FakeDlssBridge& bridge = folder.Bridge();
    ReadyBridge(bridge);
    DlssTest::Gpu gpu = ReadyGpu();
    gpu.grow_once = true;
    const DlssTest::PlayedGpu played{gpu};
    // Without this variable the data folder lies below the executable folder, as checked further
    // down; a value inherited from the environment would move it.
    unsetenv("TARVEX_GPU_USER_DIR");

    Dlss dlss{folder.path};
    // The caller already lists one of the names, from another text.
    const std::string listed = "VK_KHR_get_physical_device_properties2";
    // The bridge asks for the second name as well, but its characters lie at another address.
    // Comparing pointers instead of text would append it again and give three names, not two.
    Negotiated n = Negotiate(dlss, {"VK_KHR_surface", listed.c_str()});

    EXPECT_EQ(n.out, "DLSS: ready\n");
    EXPECT_TRUE(dlss.Available());
    EXPECT_EQ(dlss.Problem(), "");
    // ASSERT rather than EXPECT, since the device names are indexed next and a shorter list would
    // be read past its end.
    ASSERT_EQ(n.instance_names.size(), 2u);
    ASSERT_EQ(n.device_names.size(), 2u);
    // The names keep the order of the bridge's list, not that of the GPU's.
    EXPECT_STREQ(n.device_names[0], "VK_NVX_binary_import");
    EXPECT_STREQ(n.device_names[1], "VK_KHR_push_descriptor");

    EXPECT_EQ(bridge.configure_calls, 1);
    EXPECT_EQ(bridge.executable_folder, Widened(folder.path.string()));
    EXPECT_EQ(bridge.data_folder, Widened((folder.path / "dlss").string()));
    EXPECT_TRUE(std::filesystem::is_directory(folder.path / "dlss"));
    EXPECT_EQ(vk::Instance{bridge.instance}, FakeHandle<vk::Instance>(0x11));
    EXPECT_EQ(vk::PhysicalDevice{bridge.physical_device}, FakeHandle<vk::PhysicalDevice>(0x22));
    EXPECT_EQ(vk::Device{bridge.device}, FakeHandle<vk::Device>(0x33));
    // Function addresses are compared: NGX must resolve its Vulkan calls through the same loader
    // functions the back end was given.
    EXPECT_EQ(bridge.get_instance_proc, &DlssTest::InstanceProc);
    EXPECT_EQ(bridge.get_device_proc, &DlssTest::DeviceProc);

    // One attempt per process.
    testing::internal::CaptureStdout();
    // A second call with the same handles prints nothing and leaves the bridge's counter at 1.
    dlss.Initialize(FakeHandle<vk::Instance>(0x11), FakeHandle<vk::PhysicalDevice>(0x22),
                    FakeHandle<vk::Device>(0x33));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(bridge.initialize_calls, 1);

    // The bridge's messages, warnings marked.
    testing::internal::CaptureStdout();
    // Level 0 is printed plain and level 2 gets the warning mark; both get the DLSS prefix and a
    // line end.
    bridge.log(0, "loaded");
    bridge.log(2, "old driver");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "DLSS: loaded\nDLSS: warning: old driver\n");

    // A failed device creation with the NGX names still switches it off.
    testing::internal::CaptureStdout();
    // Disabling also works after the ready line was printed: Problem goes from empty to the given
    // text and Available turns false.
    dlss.Disable("vkCreateDevice with NGX extensions failed: ErrorExtensionNotPresent");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "DLSS: unavailable (vkCreateDevice with NGX extensions failed: "
              "ErrorExtensionNotPresent)\n");
    EXPECT_FALSE(dlss.Available());
    EXPECT_EQ(dlss.Problem(),
              "vkCreateDevice with NGX extensions failed: ErrorExtensionNotPresent");
}

// Two separate folders make the outcome unambiguous: the dlss directory must appear below the
// user's folder and not beside the executable.
TEST(DlssBridge, DataFolderFollowsTheUserDirectory) {
    const DlssTest::Folder folder;
    const DlssTest::Folder user;
    FakeDlssBridge& bridge = folder.Bridge();
    // Set just for the constructor call, which shows that the data folder is chosen and created
    // there; it is unset at once so that later tests in this process do not inherit it.
    setenv("TARVEX_GPU_USER_DIR", user.path.c_str(), 1);
    const Dlss dlss{folder.path};
    unsetenv("TARVEX_GPU_USER_DIR");
    EXPECT_EQ(bridge.data_folder, Widened((user.path / "dlss").string()));
    EXPECT_TRUE(std::filesystem::is_directory(user.path / "dlss"));
    EXPECT_FALSE(std::filesystem::exists(folder.path / "dlss"));
}

// Copies the value in host byte order, the way a struct field lies in memory. The caller keeps
// offset + 4 within the vector; nothing here checks it.
void PutU32(std::vector<unsigned char>& bytes, std::size_t offset, uint32_t value) {
    std::memcpy(bytes.data() + offset, &value, 4);
}
void PutU64(std::vector<unsigned char>& bytes, std::size_t offset, uint64_t value) {
    std::memcpy(bytes.data() + offset, &value, 8);
}
void PutF32(std::vector<unsigned char>& bytes, std::size_t offset, float value) {
    std::memcpy(bytes.data() + offset, &value, 4);
}

// The tests pass aspect 1 for colour and 2 for depth, the values of Vulkan's aspect bits. Distinct
// image and view numbers make two swapped fields show up in the byte comparison.
Dlss::Resource Image(uint64_t image, uint64_t view, vk::Format format, uint32_t aspect,
                     uint32_t width, uint32_t height) {
    return {FakeHandle<vk::Image>(image),
            FakeHandle<vk::ImageView>(view),
            format,
            aspect,
            width,
            height};
}

// Builds the expected bytes by hand instead of through the bridge's structs, so a field that moved
// or changed its size fails here even if both sides still compile.
TEST(DlssBridge, RecordsReachTheBridgeBytewise) {
    const DlssTest::Folder folder;
    FakeDlssBridge& bridge = folder.Bridge();
    ReadyBridge(bridge);
    DlssTest::Gpu gpu = ReadyGpu();
    const DlssTest::PlayedGpu played{gpu};
    Dlss dlss{folder.path};
    ASSERT_EQ(Negotiate(dlss).out, "DLSS: ready\n");
    const auto cmd = FakeHandle<vk::CommandBuffer>(0xC0FFEE);

    // 1280x720 to 2560x1440 is a scale of 2.0, which QualityForScale maps to the 3 given here.
    const Dlss::FeatureDesc desc{1280, 720, 2560, 1440, 3, true};
    EXPECT_FALSE(dlss.HasFeature(desc));
    ASSERT_TRUE(dlss.CreateFeature(cmd, desc));
    // Eight words of four bytes: the four sizes at 0 to 15, quality at 16, the preset at 24 and
    // the HDR flag at 28. The preset word is 0 only if TARVEX_DLSS_PRESET is unset for this
    // process.
    std::vector<unsigned char> feature(32);
    const uint32_t feature_words[] = {1280, 720, 2560, 1440, 3, 0, 0, 1}; // preset unset: 0
    for (std::size_t i = 0; i < 8; ++i) {
        PutU32(feature, 4 * i, feature_words[i]);
    }
    EXPECT_EQ(std::vector<unsigned char>(bridge.feature_bytes.begin(), bridge.feature_bytes.end()),
              feature);
    EXPECT_EQ(vk::CommandBuffer{bridge.cmd}, cmd);
    EXPECT_TRUE(dlss.HasFeature(desc));
    // Differs from the created description in the HDR flag alone, so a HasFeature that compared
    // just the sizes would be caught.
    Dlss::FeatureDesc other = desc;
    other.hdr = false;
    EXPECT_FALSE(dlss.HasFeature(other));

    Dlss::Frame frame;
    frame.color = Image(0x1001, 0x1002, vk::Format::eR16G16B16A16Sfloat, 1, 1280, 720);
    frame.depth = Image(0x2001, 0x2002, vk::Format::eD32Sfloat, 2, 1280, 720);
    frame.motion = Image(0x3001, 0x3002, vk::Format::eR16G16Sfloat, 1, 1280, 720);
    frame.output = Image(0x4001, 0x4002, vk::Format::eR16G16B16A16Sfloat, 1, 2560, 1440);
    frame.jitter_x = -0.25f;
    frame.jitter_y = 0.375f;
    frame.reset = true;
    frame.frame_time_ms = 16.5f;
    frame.sharpness = 0.3f;
    ASSERT_TRUE(dlss.Evaluate(cmd, frame));

    // Each image: handle, view, aspect, mip 0, 1 level, layer 0, 1 layer,
    // format, width, height; then the five frame values.
    std::vector<unsigned char> evaluation(212);
    const Dlss::Resource* images[] = {&frame.color, &frame.depth, &frame.motion, &frame.output};
    for (std::size_t i = 0; i < 4; ++i) {
        const Dlss::Resource& r = *images[i];
        // An image takes two 8-byte handles and eight 4-byte words, 48 bytes in all; the depth
        // image therefore starts at 48 and its format lies at 48 + 16 + 20 = 84.
        const std::size_t at = 48 * i;
        PutU64(evaluation, at,
               uint64_t(reinterpret_cast<uintptr_t>(static_cast<VkImage>(r.image))));
        PutU64(evaluation, at + 8,
               uint64_t(reinterpret_cast<uintptr_t>(static_cast<VkImageView>(r.view))));
        const uint32_t words[] = {r.aspect, 0, 1, 0, 1, uint32_t(r.format), r.width, r.height};
        for (std::size_t k = 0; k < 8; ++k) {
            PutU32(evaluation, at + 16 + 4 * k, words[k]);
        }
    }
    PutF32(evaluation, 192, -0.25f);
    PutF32(evaluation, 196, 0.375f);
    // The reset flag travels as a four-byte integer, not as a one-byte bool.
    PutU32(evaluation, 200, 1);
    PutF32(evaluation, 204, 16.5f);
    PutF32(evaluation, 208, 0.3f);
    EXPECT_EQ(
        std::vector<unsigned char>(bridge.evaluation_bytes.begin(), bridge.evaluation_bytes.end()),
        evaluation);

    // A failed creation leaves no feature; evaluation then records nothing.
    bridge.create_result = 0;
    // The failed attempt is for another description, yet the earlier feature is gone as well, so
    // HasFeature must turn false for desc too.
    EXPECT_FALSE(dlss.CreateFeature(cmd, other));
    EXPECT_FALSE(dlss.HasFeature(desc));
    EXPECT_FALSE(dlss.Evaluate(cmd, frame));
    // Still the one call from the successful frame: without a feature, Evaluate returns before it
    // reaches the bridge.
    EXPECT_EQ(bridge.evaluate_calls, 1);
    bridge.create_result = 1;
    ASSERT_TRUE(dlss.CreateFeature(cmd, desc));
    // Here a feature exists and the bridge itself refuses; its result must come back to the caller
    // as false.
    bridge.evaluate_result = 0;
    EXPECT_FALSE(dlss.Evaluate(cmd, frame));

    dlss.ReleaseFeature();
    // The counter covers the whole test, so it also shows that the creations above did not go
    // through the bridge's release entry.
    EXPECT_EQ(bridge.release_calls, 1);
    EXPECT_FALSE(dlss.HasFeature(desc));

    dlss.Shutdown();
    // The second call must not reach the bridge again, hence the single shutdown counted below.
    dlss.Shutdown();
    EXPECT_EQ(bridge.shutdown_calls, 1);
    EXPECT_FALSE(dlss.Available());
    EXPECT_FALSE(dlss.CreateFeature(cmd, desc));
}

TEST(DlssBridge, QualityFollowsTheScale) {
    const struct {
        float scale;
        int quality;
    } cases[] = {{1.0f, 0},  {1.01f, 0}, {1.011f, 1}, {1.5f, 1},  {1.649f, 1},
                 {1.65f, 2}, {1.7f, 2},  {1.949f, 2}, {1.95f, 3}, {2.0f, 3},
                 {2.89f, 3}, {2.9f, 4},  {3.0f, 4}};
    for (const auto& c : cases) {
        EXPECT_EQ(Dlss::QualityForScale(c.scale), c.quality) << c.scale;
    }
}

// The real negotiation on lavapipe, validation on: the instance step
// passes, the device step stops at the vendor, NGX is never initialised.
using DlssLavapipe = TestSupport::VulkanInstanceTest;

TEST_F(DlssLavapipe, NotAnNvidiaGpu) {
    // A real instance and device from the shared fixture; no played GPU is set up here, so the
    // extension and vendor queries go to lavapipe.
    const Vulkan::Instance& instance = Shared();
    const DlssTest::Folder folder;
    FakeDlssBridge& bridge = folder.Bridge();
    bridge.instance_list = {Extension("VK_KHR_get_physical_device_properties2", 1)};
    bridge.device_list = {Extension("VK_KHR_push_descriptor", 1)};

    testing::internal::CaptureStdout();
    Dlss dlss{folder.path};
    std::vector<const char*> instance_names;
    dlss.AppendInstanceExtensions(instance_names);
    std::vector<const char*> device_names;
    dlss.AppendDeviceExtensions(instance.GetInstance(), instance.GetPhysicalDevice(), device_names);
    // Called although the device step has already refused; it must add no second line to the
    // output and must not reach the bridge.
    dlss.Initialize(instance.GetInstance(), instance.GetPhysicalDevice(), instance.GetDevice());
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(out, "DLSS: unavailable (not an NVIDIA GPU)\n");
    // The instance step comes before the vendor is known, so its one name is appended even on a
    // GPU that is refused later.
    ASSERT_EQ(instance_names.size(), 1u);
    EXPECT_TRUE(device_names.empty());
    EXPECT_EQ(dlss.Problem(), "not an NVIDIA GPU");
    EXPECT_FALSE(dlss.Available());
    EXPECT_EQ(bridge.initialize_calls, 0);
}

} // namespace
