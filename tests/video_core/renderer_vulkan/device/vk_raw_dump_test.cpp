// Raw image dumps: file names and the refused formats and paths without a
// device, then images on lavapipe copied out, written after the GPU and
// read back byte for byte.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/vulkan/image_barrier.h"
#include "tests/support/vulkan/vk_instance_fixture.h"
#include "tests/video_core/texture_cache/image_objects_fixture.h"
#include "video_core/renderer_vulkan/device/vk_allocator.h"
#include "video_core/renderer_vulkan/device/vk_raw_dump.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

namespace {

using TestSupport::Transition;

using namespace Vulkan;

// Checks how raw image dumps are named, triggered, written and refused. The name tests call plain
// functions and need no device. The image tests upload a known byte pattern through the
// scheduler's command buffer, let DumpRaw record a copy of it, then submit and wait until the
// scheduler's priority thread has written the file. They share one dump folder for the whole
// process, so the fixture empties it after each test and file counts start from zero.
TEST(RawDumpNameTest, Paths) {
    // The index is padded to three digits but never cut: 7 becomes 007, while 1234 below keeps all
    // four.
    EXPECT_EQ(RawDumpPath("out/dump", "output", 7, 2560, 1440, "bgra"),
              "out/dump/output_007_2560x1440_bgra.raw");
    EXPECT_EQ(RawDumpPath("d", "display", 1234, 1, 2, "rgba"), "d/display_1234_1x2_rgba.raw");
    // Without the switch, in the GPU side's user folder.
    setenv("TARVEX_GPU_USER_DIR", "/tmp/gpu-user", 1);
    // A null and an empty switch are treated alike: both fall back to the user folder.
    EXPECT_EQ(RawDumpDirectory(nullptr), "/tmp/gpu-user/dump");
    EXPECT_EQ(RawDumpDirectory(""), "/tmp/gpu-user/dump");
    unsetenv("TARVEX_GPU_USER_DIR");
    EXPECT_EQ(RawDumpDirectory(nullptr), "user/dump");
    EXPECT_EQ(RawDumpDirectory("/tmp/x"), "/tmp/x");

    // 511 characters fit; one more is refused, never cut short.
    const std::string tail = "/output_007_1x1_rgba.raw";
    // The tail is 24 characters with its leading slash, so the folder is 487 long and the whole
    // path comes to exactly 511.
    const std::string dir(511 - tail.size(), 'd');
    EXPECT_EQ(RawDumpPath(dir, "output", 7, 1, 1, "rgba")->size(), 511u);
    EXPECT_EQ(RawDumpPath(dir + "d", "output", 7, 1, 1, "rgba"), std::nullopt);
}

// The name tells only the byte order, so the unorm and sRGB variants share one. Packed 10-bit,
// 16-bit float and undefined formats have no name, which is what makes a dump of them refused.
TEST(RawDumpNameTest, Formats) {
    struct Case {
        vk::Format format;
        const char* name;
    };
    const Case cases[] = {
        {vk::Format::eR8G8B8A8Unorm, "rgba"},           {vk::Format::eR8G8B8A8Srgb, "rgba"},
        {vk::Format::eB8G8R8A8Unorm, "bgra"},           {vk::Format::eB8G8R8A8Srgb, "bgra"},
        {vk::Format::eA2R10G10B10UnormPack32, nullptr}, {vk::Format::eUndefined, nullptr},
        {vk::Format::eR16G16B16A16Sfloat, nullptr},
    };
    for (const Case& c : cases) {
        const char* name = RawDumpFormatName(c.format);
        // Compares first whether there is a name at all, so that a mismatch is reported with the
        // format in question.
        EXPECT_EQ(name == nullptr, c.name == nullptr) << vk::to_string(c.format);
        if (name != nullptr && c.name != nullptr) {
            EXPECT_STREQ(name, c.name);
        }
    }
}

// Only a regular file is consumed; a link (even to a regular file), a
// folder and a missing name are left alone.
TEST(RawDumpNameTest, TriggerFile) {
    const TestSupport::TempDir dir;
    const std::string file = dir / "trigger";
    const std::string target = dir / "target";
    const std::string link = dir / "link";
    std::ofstream{file} << "x";
    std::ofstream{target} << "keep";
    std::filesystem::create_symlink(target, link);
    EXPECT_TRUE(ConsumeDumpTrigger(file.c_str()));
    EXPECT_FALSE(std::filesystem::exists(file));
    // The first call removed the file, so one trigger gives one dump and the second call finds
    // nothing.
    EXPECT_FALSE(ConsumeDumpTrigger(file.c_str()));
    EXPECT_FALSE(ConsumeDumpTrigger(link.c_str()));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_FALSE(ConsumeDumpTrigger(dir.path().c_str()));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path()));
    EXPECT_FALSE(ConsumeDumpTrigger(""));
    EXPECT_FALSE(ConsumeDumpTrigger(nullptr));
}

// The dump folder is read once per process: one private folder for all
// tests of this binary, set before the first dump.
const std::filesystem::path& DumpDir() {
    static TestSupport::TempDir dir;
    // Needs the path of the folder above, so the order of the two statics matters. As a static it
    // runs once, however often the function is called.
    static const bool set = setenv("TARVEX_DUMP_DIR", dir.path().c_str(), 1) == 0;
    EXPECT_TRUE(set);
    return dir.path();
}

// Owns the scheduler together with the images and upload buffers that its recorded commands refer
// to. These must stay alive until the GPU is done, so tests leave them to the clean-up.
class RawDumpTest : public TestSupport::VulkanInstanceTest {
protected:
    void SetUp() override {
        VulkanInstanceTest::SetUp();
        // Called for its effect: the environment variable has to be set before a dump makes the
        // process read it.
        DumpDir();
        scheduler = std::make_unique<Scheduler>(Shared(), false);
    }
    // Goes from user to used: the GPU finishes, the scheduler goes, then the images and buffers it
    // referred to, and the base fixture comes last. Emptying the folder keeps one test's files out
    // of the next one's count.
    void TearDown() override {
        scheduler->Finish();
        scheduler.reset();
        images.clear();
        buffers.clear();
        for (const auto& entry : std::filesystem::directory_iterator(DumpDir())) {
            std::filesystem::remove_all(entry.path());
        }
        VulkanInstanceTest::TearDown();
    }

    // An image filled with bytes made from their position, in transfer-
    // source layout in the scheduler's current command buffer.
    vk::Image MakeImage(vk::Format format, u32 w, u32 h, std::vector<u8>& bytes) {
        const vk::Device device = Shared().GetDevice();
        // The list is a deque because adding to its end leaves references to earlier elements
        // valid, and images need not be movable.
        VideoCore::UniqueImage& image =
            images.emplace_back(VideoCore::UniqueImage{device, Shared().GetAllocator()});
        vk::ImageCreateInfo ci{};
        ci.imageType = vk::ImageType::e2D;
        ci.format = format;
        ci.extent = vk::Extent3D{w, h, 1};
        ci.mipLevels = 1;
        ci.arrayLayers = 1;
        ci.samples = vk::SampleCountFlagBits::e1;
        ci.usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst;
        image.Create(ci);
        // Four bytes per pixel holds for each format the tests pass here, the packed 10-bit one
        // included.
        bytes.resize(std::size_t{w} * h * 4);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // The term i * 7 alone repeats every 256 bytes, and a row of 1920 pixels is 7680 bytes
            // or 30 repeats, so all rows would look the same. Adding i / 4093 shifts the pattern
            // as it goes on: byte 4093 is 236 instead of 235. A copy that is off by a row
            // therefore shows.
            bytes[i] = static_cast<u8>(i * 7 + i / 4093);
        }
        // Kept in the fixture, not in a local, because the copy out of it runs only after
        // submission.
        auto& staging = buffers.emplace_back(Shared(), bytes.size());
        std::memcpy(staging.mapped, bytes.data(), bytes.size());
        const vk::CommandBuffer cmd = scheduler->CommandBuffer();
        Transition(cmd, image.Handle(), vk::ImageLayout::eUndefined,
                   vk::ImageLayout::eTransferDstOptimal);
        // A row length and image height of 0 mean that the buffer is tightly packed, just as the
        // bytes were laid out.
        cmd.copyBufferToImage(
            *staging.buffer, image.Handle(), vk::ImageLayout::eTransferDstOptimal,
            vk::BufferImageCopy{
                0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {}, {w, h, 1}});
        Transition(cmd, image.Handle(), vk::ImageLayout::eTransferDstOptimal,
                   vk::ImageLayout::eTransferSrcOptimal);
        return image.Handle();
    }

    // Submits, then waits until the priority thread has run everything
    // queued so far (it runs jobs in order).
    void SubmitAndDrain() {
        // Shared with the queued job: if the deadline passes, this function returns while the job
        // may still be waiting, and the job then needs a flag that is still alive.
        const auto done = std::make_shared<std::atomic<bool>>(false);
        // Queued after the dumps and before the flush, so once the flag is set the earlier jobs
        // have run too.
        scheduler->DeferPriorityOperation([done] { *done = true; });
        scheduler->Flush();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
        while (!*done) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the dump was never written";
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
    }

    // A missing file reads as an empty vector, so callers check the size before they compare
    // bytes.
    static std::vector<u8> ReadFile(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Adds up the live allocations of all memory heaps. Only the difference between two calls
    // means something, since the fixture's images and buffers count too.
    static u32 Allocations() {
        const MemoryAllocator& allocator = Shared().GetAllocator();
        u32 count = 0;
        for (u32 heap = 0; heap < allocator.HeapCount(); ++heap) {
            count += allocator.Statistics(heap).allocation_count;
        }
        return count;
    }

    static std::size_t FileCount() {
        return static_cast<std::size_t>(std::distance(
            std::filesystem::directory_iterator(DumpDir()), std::filesystem::directory_iterator()));
    }

    // Members are destroyed in reverse order, which would take the buffers and images before the
    // scheduler. TearDown therefore releases all three by hand.
    std::unique_ptr<Scheduler> scheduler;
    std::deque<VideoCore::UniqueImage> images;
    std::deque<VideoCore::Testing::HostBuffer> buffers;
};

// The first case is a large image, 1920 * 1080 * 4 = 8294400 bytes. The second has odd sides, 33 *
// 17 * 4 = 2244 bytes, which would show any padding of rows left in the file.
TEST_F(RawDumpTest, WritesTheImageAfterTheGpu) {
    struct Case {
        vk::Format format;
        u32 width, height;
        const char* name;
        s32 index;
        const char* file;
    };
    const Case cases[] = {
        {vk::Format::eR8G8B8A8Srgb, 1920, 1080, "display", 7, "display_007_1920x1080_rgba.raw"},
        {vk::Format::eB8G8R8A8Unorm, 33, 17, "output", 1234, "output_1234_33x17_bgra.raw"},
    };
    for (const Case& c : cases) {
        std::vector<u8> bytes;
        const vk::Image image = MakeImage(c.format, c.width, c.height, bytes);
        DumpRaw(Shared(), *scheduler, scheduler->CommandBuffer(), image,
                vk::ImageLayout::eTransferSrcOptimal, c.width, c.height, c.name, c.index, c.format);
        // The copy is only recorded at this point; nothing has been submitted that could fill the
        // host memory.
        EXPECT_FALSE(std::filesystem::exists(DumpDir() / c.file)) << "written before the GPU ran";
        SubmitAndDrain();
        const std::vector<u8> written = ReadFile(DumpDir() / c.file);
        ASSERT_EQ(written.size(), std::size_t{c.width} * c.height * 4) << c.file;
        EXPECT_TRUE(written == bytes) << c.file;
    }
    EXPECT_EQ(FileCount(), 2u);
}

// A program that exits right after its last flips still gets their dumps:
// the scheduler writes what the GPU finished before it goes.
TEST_F(RawDumpTest, DumpsTheGpuFinishedAreWrittenWhenTheSchedulerEnds) {
    constexpr s32 Dumps = 8;
    std::vector<u8> bytes;
    const vk::Image image = MakeImage(vk::Format::eR8G8B8A8Unorm, 64, 64, bytes);
    // The same image is dumped under eight indices, so each dump has a file of its own and a lost
    // one lowers the count.
    for (s32 i = 0; i < Dumps; ++i) {
        DumpRaw(Shared(), *scheduler, scheduler->CommandBuffer(), image,
                vk::ImageLayout::eTransferSrcOptimal, 64, 64, "output", i,
                vk::Format::eR8G8B8A8Unorm);
    }
    // After this the GPU is done, but files may still be waiting to be written; ending the
    // scheduler has to see to those.
    scheduler->Finish();
    scheduler.reset();
    EXPECT_EQ(FileCount(), std::size_t{Dumps});
    // TearDown uses the scheduler without checking it, so a new one has to be in place.
    scheduler = std::make_unique<Scheduler>(Shared(), false);
}

TEST_F(RawDumpTest, RefusesWhatItCannotWrite) {
    std::vector<u8> bytes;
    const vk::Image packed = MakeImage(vk::Format::eA2R10G10B10UnormPack32, 8, 8, bytes);
    // Capture starts before the first refusal, as the messages are part of what is checked.
    testing::internal::CaptureStderr();
    DumpRaw(Shared(), *scheduler, scheduler->CommandBuffer(), packed,
            vk::ImageLayout::eTransferSrcOptimal, 8, 8, "output", 3,
            vk::Format::eA2R10G10B10UnormPack32);
    DumpRaw(Shared(), *scheduler, scheduler->CommandBuffer(), packed,
            vk::ImageLayout::eTransferSrcOptimal, 8, 8, "output", 4, vk::Format::eUndefined);
    // A name into a folder that does not exist: nothing written, the host
    // copy still released.
    const vk::Image plain = MakeImage(vk::Format::eR8G8B8A8Unorm, 8, 8, bytes);
    // Taken once both images and their upload buffers exist, so any later growth can only come
    // from the dumps.
    const u32 allocations = Allocations();
    DumpRaw(Shared(), *scheduler, scheduler->CommandBuffer(), plain,
            vk::ImageLayout::eTransferSrcOptimal, 8, 8, "missing/output", 5,
            vk::Format::eR8G8B8A8Unorm);
    // A name that makes the path too long is refused, not cut.
    const std::string long_name(600, 'n');
    DumpRaw(Shared(), *scheduler, scheduler->CommandBuffer(), plain,
            vk::ImageLayout::eTransferSrcOptimal, 8, 8, long_name.c_str(), 6,
            vk::Format::eR8G8B8A8Unorm);
    // The host copy of the dump into the missing folder is released only after the GPU is done, so
    // the count is compared after the queue has drained.
    SubmitAndDrain();
    EXPECT_EQ(Allocations(), allocations) << "a host copy was kept";
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Skipping raw output capture: unsupported format A2R10G10B10UnormPack32 "
                       "(8x8)"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Skipping raw output capture: unsupported format Undefined (8x8)"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("is longer than 511 characters"), std::string::npos) << err;
    EXPECT_EQ(FileCount(), 0u);
}

} // namespace
