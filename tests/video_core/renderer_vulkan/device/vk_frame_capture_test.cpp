// The display-buffer registry: each address once, the first 16 found without
// the lock and later ones through it; registration beside lookups on other
// threads (also built under ThreadSanitizer). The one-frame capture: its file
// against a written-out text, its limits, arming and failure (a folder that
// cannot be made, writes that fail).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "common/port_stats.h"
#include "video_core/renderer_vulkan/device/vk_frame_capture.h"
#include "video_core/texture_cache/image_info.h"

namespace {

using Vulkan::FrameCapture::AddDisplayBuffer;
using Vulkan::FrameCapture::IsDisplayBuffer;

// The registry is process-wide and never shrinks: each run of a test uses
// addresses of its own.
u64 Fresh() {
    static std::atomic<u64> runs{0};
    return 0x10'0000'0000ull + runs.fetch_add(1) * 0x1'0000'0000ull;
}

// First: the lock-free list fills while readers look.
TEST(DisplayBuffers, RegistrationBesideLookups) {
    constexpr u32 Count = 64;
    const u64 first = Fresh();
    std::atomic<u32> registered{0};
    std::atomic<bool> wrong{false};
    std::vector<std::jthread> readers;
    for (u32 r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (registered.load(std::memory_order_acquire) < Count) {
                const u32 done = registered.load(std::memory_order_acquire);
                // Every address registered before is found; later ones may
                // or may not be yet.
                for (u32 i = 0; i < done; ++i) {
                    if (!IsDisplayBuffer(first + i * 0x1000)) {
                        wrong = true;
                    }
                }
                IsDisplayBuffer(first + done * 0x1000);
            }
        });
    }
    for (u32 i = 0; i < Count; ++i) {
        AddDisplayBuffer(first + i * 0x1000);
        registered.store(i + 1, std::memory_order_release);
    }
    readers.clear();
    EXPECT_FALSE(wrong);
    for (u32 i = 0; i < Count; ++i) {
        EXPECT_TRUE(IsDisplayBuffer(first + i * 0x1000)) << i;
    }
}

TEST(DisplayBuffers, TheSeventeenthIsFoundThroughTheList) {
    const u64 base = Fresh();
    const auto Display = [base](u32 i) { return base + u64(i) * 0x80'0000; };
    for (u32 i = 0; i < 17; ++i) {
        EXPECT_FALSE(IsDisplayBuffer(Display(i))) << i;
        AddDisplayBuffer(Display(i));
        AddDisplayBuffer(Display(i)); // once per address
    }
    for (u32 i = 0; i < 17; ++i) {
        EXPECT_TRUE(IsDisplayBuffer(Display(i))) << i;
    }
    EXPECT_FALSE(IsDisplayBuffer(Display(17)));
    EXPECT_FALSE(IsDisplayBuffer(0));
}

} // namespace

namespace {

namespace Capture = Vulkan::FrameCapture;

// A capture folder of the test's own, emptied for every test.
class FrameCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() /
                 ("frame_capture_test_" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder);
        ::setenv("TARVEX_CAPTURE_DIR", folder.c_str(), 1);
        display = Fresh();
        AddDisplayBuffer(display);
    }
    void TearDown() override {
        ::unsetenv("TARVEX_CAPTURE_DIR");
        std::filesystem::remove_all(folder);
        EXPECT_EQ(Capture::state.load(), 0u) << "a capture was left running";
    }

    static VideoCore::ImageInfo Image(u64 address, vk::Format format, u32 width, u32 height) {
        VideoCore::ImageInfo info;
        info.guest_address = address;
        info.pixel_format = format;
        info.width = width;
        info.height = height;
        return info;
    }
    // A pass over the given colour slots (null: an empty slot).
    static void Pass(std::initializer_list<const VideoCore::ImageInfo*> colors,
                     const VideoCore::ImageInfo* depth = nullptr, std::string label = {}) {
        std::array<const VideoCore::ImageInfo*, 8> slots{};
        std::array<u64, 8> ids{};
        u32 n = 0;
        for (const VideoCore::ImageInfo* color : colors) {
            ids[n] = color != nullptr ? 100 + n : 0;
            slots[n++] = color;
        }
        Capture::BeginPass(slots, ids, n, depth, depth != nullptr ? 9 : 0, std::move(label));
    }
    void Arm() {
        Capture::Request();
        Capture::OnFlip(display);
        ASSERT_EQ(Capture::state.load(), 1u);
    }
    std::vector<std::filesystem::path> Files() const {
        std::vector<std::filesystem::path> files;
        if (std::filesystem::exists(folder)) {
            for (const auto& entry : std::filesystem::directory_iterator{folder}) {
                files.push_back(entry.path());
            }
        }
        std::ranges::sort(files);
        return files;
    }
    static std::string Read(const std::filesystem::path& path) {
        std::ifstream file{path};
        return {std::istreambuf_iterator<char>{file}, {}};
    }

    std::filesystem::path folder;
    u64 display = 0;
};

// One capture through every kind of entry; the file equals the text below.
TEST_F(FrameCaptureTest, TheFileDescribesEveryEntryOfTheFrame) {
    const VideoCore::ImageInfo screen = Image(display, vk::Format::eB8G8R8A8Srgb, 1920, 1080);
    const VideoCore::ImageInfo gbuffer = Image(0x20'0000'0000, vk::Format::eR8G8B8A8Unorm, 64, 32);
    const VideoCore::ImageInfo odd =
        Image(0x20'0001'0000, static_cast<vk::Format>(0x7FFF0001), 4, 4);
    const VideoCore::ImageInfo depth = Image(0x20'0002'0000, vk::Format::eD32SfloatS8Uint, 64, 32);
    const VideoCore::ImageInfo texture =
        Image(0x20'0003'0000, vk::Format::eBc1RgbaUnormBlock, 256, 256);
    const std::array<float, 3> floats{1.5f, -2.0f, 1e20f};
    Arm();
    Pass({&screen}, nullptr, "display census");
    ASSERT_EQ(Capture::state.load(), 2u);
    Capture::Draw(7, 0, 0xA, 0xB, 3, 0);
    Pass({&screen}); // the same targets: the pass goes on
    Capture::Buffer(0xA, 1, 0x1234, floats.data(), 6);
    Capture::Draw(7, 1, 0xA, 0xC, 6, 2);
    Pass({&gbuffer, &screen}, &depth); // two slots: not a display pass
    Capture::Sampled(texture, 0, false);
    Capture::Sampled(texture, 0, false);
    Capture::Sampled(gbuffer, 5, true);
    Capture::Buffer(0xD, 2, 0x5678, floats.data(), 12);
    Capture::Buffer(0xD, 3, 0x9ABC, floats.data(), 3);
    Capture::Draw(7, 2, 0xD, 0, 4, 1);
    Capture::Note("\n  blended");
    Capture::Dispatch(7, 0, 0xC5, 8, 4, 1);
    Capture::Dispatch(7, 1, 0xC5, 2, 2, 2); // same shader: same entry
    Pass({&gbuffer, &screen}, &depth);      // after a dispatch: a new entry
    Pass({&odd, nullptr});
    Capture::Draw(7, 3, 0xE, 0xF, 3, 1);
    Pass({&screen}); // the next display pass ends the capture
    EXPECT_EQ(Capture::state.load(), 0u);
    const auto files = Files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(Capture::LastResult(), "Frame captured (5 passes): " + files[0].string());
    const std::string expected =
        fmt::format(R"(presented buffer {:#x}, flip {}

#0 (frame 7 seq 0) PASS draws 2 (indices 15), vs/ps 000000000000000a 000000000000000b 000000000000000c
  color0 img#100 {:#x} B8G8R8A8Srgb 1920x1080
  depth  -
  display census
  buffer stage 000000000000000a slot 1 at 0x1234 size 6:
    [  0]          1.5

#1 (frame 7 seq 2) PASS draws 1 (indices 4), vs/ps 000000000000000d 0000000000000000
  color0 img#100 0x2000000000 R8G8B8A8Unorm 64x32
  color1 img#101 {:#x} B8G8R8A8Srgb 1920x1080
  depth  img#9 0x2000020000 D32SfloatS8Uint 64x32
  samples 0x2000030000 Bc1RgbaUnormBlock 256x256
  writes  img#5 0x2000000000 R8G8B8A8Unorm 64x32
  note: 
  blended
  buffer stage 000000000000000d slot 2 at 0x5678 size 12:
    [  0]          1.5           -2        1e+20
  buffer stage 000000000000000d slot 3 at 0x9abc size 3:

#2 (frame 7 seq 0) COMPUTE dispatches 2, cs 00000000000000c5
  note: groups 8x4x1

#3 PASS draws 0 (indices 0), vs/ps
  color0 img#100 0x2000000000 R8G8B8A8Unorm 64x32
  color1 img#101 {:#x} B8G8R8A8Srgb 1920x1080
  depth  img#9 0x2000020000 D32SfloatS8Uint 64x32

#4 (frame 7 seq 3) PASS draws 1 (indices 3), vs/ps 000000000000000e 000000000000000f
  color0 img#100 0x2000010000 invalid ( 7fff0001 ) 4x4
  color1 -
  depth  -
)",
                    display, PortStats::flips.load(), display, display, display);
    EXPECT_EQ(Read(files[0]), expected);
}

// Buffers of an entry's first four draws are kept, later ones dropped; an
// entry keeps eight shaders and 32 images, and 64 images wait at most.
TEST_F(FrameCaptureTest, LimitsDropTheExcessQuietly) {
    const VideoCore::ImageInfo screen = Image(display, vk::Format::eB8G8R8A8Unorm, 8, 8);
    const std::array<float, 1> one{2.0f};
    Arm();
    Pass({&screen});
    for (u32 draw = 0; draw < 6; ++draw) {
        Capture::Buffer(0x1, draw, 0x100 * (draw + 1), one.data(), 4);
        Capture::Draw(1, draw, 0x10 + draw, 0x20 + draw, 1, 1);
    }
    for (u32 i = 0; i < 70; ++i) {
        Capture::Sampled(Image(0x30'0000'0000 + i * 0x1000, vk::Format::eR8Unorm, 1, 1), 0, false);
    }
    Capture::Draw(1, 6, 0x10, 0x20, 1, 1);
    Pass({&screen, nullptr}); // a pass of its own, into which nothing waits
    Pass({&screen});
    const auto files = Files();
    ASSERT_EQ(files.size(), 1u);
    const std::string text = Read(files[0]);
    for (u32 draw = 0; draw < 6; ++draw) {
        const bool kept = draw < 4;
        EXPECT_EQ(text.find(fmt::format("slot {} at {:#x}", draw, 0x100 * (draw + 1))) !=
                      std::string::npos,
                  kept)
            << draw;
    }
    EXPECT_NE(text.find("vs/ps 0000000000000010 0000000000000020 0000000000000011 "
                        "0000000000000021 0000000000000012 0000000000000022 "
                        "0000000000000013 0000000000000023\n"),
              std::string::npos)
        << text;
    std::size_t samples = 0;
    for (std::size_t at = text.find("  samples "); at != std::string::npos;
         at = text.find("  samples ", at + 1)) {
        ++samples;
    }
    EXPECT_EQ(samples, 32u);
    EXPECT_NE(text.find("samples 0x300001f000 "), std::string::npos);
}

// A request and a trigger file at the same flip: the request arms, the file
// stays and arms the next capture, which removes it. Both land in the same
// second under different names.
TEST_F(FrameCaptureTest, ATriggerFileWaitsForAPendingRequest) {
    // The trigger's name is read once per process, at the first flip.
    const char* named = std::getenv("TARVEX_CAPTURE_TRIGGER");
    if (named == nullptr) {
        GTEST_SKIP() << "needs TARVEX_CAPTURE_TRIGGER";
    }
    const std::filesystem::path trigger{named};
    const VideoCore::ImageInfo screen = Image(display, vk::Format::eB8G8R8A8Unorm, 8, 8);
    std::ofstream{trigger} << "x";
    Capture::Request();
    Capture::OnFlip(display);
    EXPECT_EQ(Capture::state.load(), 1u);
    EXPECT_TRUE(std::filesystem::exists(trigger));
    Pass({&screen});
    Pass({&screen, nullptr});
    Pass({&screen});
    EXPECT_EQ(Capture::state.load(), 0u);
    Capture::OnFlip(display);
    EXPECT_EQ(Capture::state.load(), 1u);
    EXPECT_FALSE(std::filesystem::exists(trigger));
    Pass({&screen});
    Pass({&screen});
    Pass({&screen, nullptr});
    Pass({&screen});
    Capture::OnFlip(display); // no request, no file: nothing
    EXPECT_EQ(Capture::state.load(), 0u);
    const auto files = Files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(files[0], files[1]);
}

// A folder that cannot be made: the capture ends, reported as failed.
TEST_F(FrameCaptureTest, AnUnwritableFolderEndsTheCaptureAsFailed) {
    std::filesystem::create_directories(folder);
    const std::filesystem::path blocker = folder / "file";
    std::ofstream{blocker} << "x";
    ::setenv("TARVEX_CAPTURE_DIR", blocker.c_str(), 1);
    const VideoCore::ImageInfo screen = Image(display, vk::Format::eB8G8R8A8Unorm, 8, 8);
    Arm();
    Pass({&screen});
    ::testing::internal::CaptureStdout();
    Pass({&screen, nullptr});
    Pass({&screen});
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Capture::state.load(), 0u);
    EXPECT_TRUE(Capture::LastResult().starts_with("Capture failed: cannot write " +
                                                  blocker.string() + "/frame_"))
        << Capture::LastResult();
    EXPECT_NE(out.find("Frame capture: cannot write "), std::string::npos) << out;
}

// A file that opens but whose writes fail (here a file-size limit, as a
// full disk would): the capture is reported as failed and leaves no file.
// With the whole text in the stream's buffer the failure shows only when
// the file is closed; a longer text fails part-way through the writes.
TEST_F(FrameCaptureTest, FailedWritesReportTheCaptureFailedAndLeaveNoFile) {
    struct Case {
        rlim_t limit;
        u32 passes;
    };
    const VideoCore::ImageInfo screen = Image(display, vk::Format::eB8G8R8A8Unorm, 8, 8);
    const VideoCore::ImageInfo left = Image(0x40'0000'0000, vk::Format::eR8G8B8A8Unorm, 64, 32);
    const VideoCore::ImageInfo right = Image(0x40'0001'0000, vk::Format::eR8G8B8A8Unorm, 64, 32);
    for (const Case c : {Case{16, 1}, Case{4096, 400}}) {
        // In a child: the limit and the ignored signal are the process's.
        const auto capture = [&] {
            const rlimit limit{c.limit, c.limit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0 ||
                std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
                std::_Exit(2);
            }
            Arm();
            Pass({&screen});
            for (u32 i = 0; i < c.passes; ++i) {
                Pass({i % 2 == 0 ? &left : &right});
            }
            Pass({&screen});
            // The limit also cuts what the child writes to its error
            // output: the answer is the exit code.
            const std::string failure =
                "Capture failed: cannot write " + folder.string() + "/frame_";
            std::_Exit(Capture::state.load() != 0                    ? 3
                       : !Capture::LastResult().starts_with(failure) ? 4
                                                                     : 0);
        };
        EXPECT_EXIT(capture(), ::testing::ExitedWithCode(0), "") << c.limit << " bytes at most";
        EXPECT_TRUE(Files().empty()) << c.limit << " bytes at most: a partial file was left";
    }
}

// A stream whose every write fails while its close succeeds (unbuffered,
// so nothing is left for the close to write): only the stream's error flag
// tells the capture that its text did not land.
std::atomic<u32> failing_closes{0};
std::FILE* FailingWrites(const char*) {
    cookie_io_functions_t io{};
    io.write = [](void*, const char*, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    io.close = [](void*) {
        failing_closes.fetch_add(1);
        return 0;
    };
    std::FILE* file = ::fopencookie(nullptr, "w", io);
    if (file != nullptr) {
        std::setvbuf(file, nullptr, _IONBF, 0);
    }
    return file;
}

TEST_F(FrameCaptureTest, WritesThatFailBeforeASuccessfulCloseReportTheCaptureFailed) {
    // The premise: the close of such a stream reports success.
    std::FILE* probe = FailingWrites("");
    ASSERT_NE(probe, nullptr);
    std::fprintf(probe, "text\n");
    EXPECT_NE(std::ferror(probe), 0);
    EXPECT_EQ(std::fclose(probe), 0);
    const VideoCore::ImageInfo screen = Image(display, vk::Format::eB8G8R8A8Unorm, 8, 8);
    Capture::file_opener = &FailingWrites;
    const u32 closes = failing_closes.load();
    Arm();
    Pass({&screen});
    Pass({&screen, nullptr});
    Pass({&screen});
    Capture::file_opener = nullptr;
    EXPECT_EQ(Capture::state.load(), 0u);
    EXPECT_EQ(failing_closes.load(), closes + 1) << "the stream was written and closed";
    EXPECT_TRUE(Capture::LastResult().starts_with("Capture failed: cannot write " +
                                                  folder.string() + "/frame_"))
        << Capture::LastResult();
}

// The sampled-image list of TARVEX_DIAG_SAMPLED is the running capture's:
// a second capture starts it empty, an image of the first one included.
TEST_F(FrameCaptureTest, ASecondCaptureListsOnlyItsOwnSampledImages) {
    const VideoCore::ImageInfo screen = Image(display, vk::Format::eB8G8R8A8Unorm, 8, 8);
    const auto capture = [&](std::initializer_list<u64> sampled) {
        Arm();
        Pass({&screen});
        EXPECT_TRUE(Capture::DiagSampledImages().empty());
        for (const u64 image : sampled) {
            Capture::DiagSampled(image);
        }
        Pass({&screen, nullptr});
        Pass({&screen});
        EXPECT_EQ(Capture::state.load(), 0u);
        return Capture::DiagSampledImages();
    };
    EXPECT_EQ(capture({7, 8, 7}), (std::vector<u64>{7, 8}));
    EXPECT_EQ(capture({9, 7}), (std::vector<u64>{9, 7}));
    EXPECT_EQ(Files().size(), 2u);
}

TEST(FrameCaptureLog, ASkippedAndAStalledDrawArePrinted) {
    ::testing::internal::CaptureStdout();
    Capture::LogSkipStall(3, 17, 0, 0x1234, 0xABCD, false);
    Capture::LogSkipStall(3, 18, 2, 0x1234, 0xABCD, true);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "frame 3 draw 17 img#0 vs/ps 0000000000001234 000000000000abcd SKIPPED\n"
              "frame 3 draw 18 img#2 vs/ps 0000000000001234 000000000000abcd STALLED\n");
}

} // namespace
