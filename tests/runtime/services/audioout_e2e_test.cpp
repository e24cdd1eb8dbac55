// End to end: the demo's sound reaches SDL's audio device. With SDL's disk
// driver the device writes what it plays to a file, which must hold the
// demo's audio step (20 buffers of its sawtooth, in order) and then the
// movie's sound as FFmpeg itself decodes the movie; CPU-only and with the
// GPU side (whose threads share the process with SDL's audio thread).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"

namespace {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct Frame {
    int16_t left;
    int16_t right;
    bool operator==(const Frame&) const = default;
};

std::vector<Frame> ReadFrames(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(f), {}};
    std::vector<Frame> frames(bytes.size() / sizeof(Frame));
    std::memcpy(frames.data(), bytes.data(), frames.size() * sizeof(Frame));
    return frames;
}

// Frames that are not silent on both channels: the device plays silence
// while its queue is empty (before the first buffer, between the audio step
// and the movie, and when the port primes its queue), which no sample of
// the demo's step is; a movie frame silent on both channels is left out of
// the decode it is compared with alike.
std::vector<Frame> Audible(const std::vector<Frame>& frames) {
    std::vector<Frame> out;
    std::copy_if(frames.begin(), frames.end(), std::back_inserter(out),
                 [](const Frame& f) { return f.left != 0 || f.right != 0; });
    return out;
}

// The demo's audio step: 20 buffers of 256 stereo frames, sample i of each
// (i % 64) * 256 - 8192, played at the default volumes (the samples
// themselves).
std::vector<Frame> StepSamples() {
    std::vector<Frame> out;
    for (int buffer = 0; buffer < 20; ++buffer) {
        for (int f = 0; f < 256; ++f) {
            out.push_back({static_cast<int16_t>((2 * f % 64) * 256 - 8192),
                           static_cast<int16_t>(((2 * f + 1) % 64) * 256 - 8192)});
        }
    }
    return out;
}

// FFmpeg's own decode of the movie's sound stream, as 16-bit stereo at
// 48 kHz (the stream's own format, after the conversion from the AAC
// decoder's floats).
std::vector<Frame> FfmpegDecode(const TestSupport::TempDir& dir) {
    const std::string raw = dir.File("ffmpeg.raw");
    const TestSupport::ProgramRun run =
        TestSupport::RunProgram({TARVEX_FFMPEG, "-v", "error", "-nostdin", "-y", "-i",
                                 std::string(TARVEX_DEMO_APP0) + "/movie/intro.mp4", "-vn", "-f",
                                 "s16le", "-ac", "2", "-ar", "48000", raw},
                                dir.path().string());
    EXPECT_EQ(run.status, 0) << run.err;
    return ReadFrames(raw);
}

struct Comparison {
    std::size_t offset = 0;
    int worst = 0;
};

// Where the decode sits in what the device played: the start that matches
// best (the smallest largest difference) within the first `search` frames.
Comparison Align(const std::vector<Frame>& played, const std::vector<Frame>& decoded,
                 std::size_t search) {
    Comparison best{0, 1 << 30};
    for (std::size_t offset = 0; offset <= search && offset + decoded.size() <= played.size();
         ++offset) {
        int worst = 0;
        for (std::size_t i = 0; i < decoded.size() && worst < best.worst; ++i) {
            worst = std::max({worst, std::abs(played[offset + i].left - decoded[i].left),
                              std::abs(played[offset + i].right - decoded[i].right)});
        }
        if (worst < best.worst) {
            best = {offset, worst};
        }
    }
    return best;
}

void ExpectTheDemoIsHeard(bool cpu_only) {
    const TestSupport::TempDir dir;
    const std::string device = dir.File("device.raw");
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", device.c_str(), 1);
    std::vector<std::string> args = {TARVEX_PROBE, TARVEX_DEMO,      "--timeout", "0",
                                     "--app0",     TARVEX_DEMO_APP0, "--user",    dir.File("user")};
    if (cpu_only) {
        args.push_back("--cpu-only");
    }
    const TestSupport::ProgramRun run = TestSupport::RunProgram(args, dir.path().string());
    unsetenv("SDL_AUDIODRIVER");
    unsetenv("SDL_DISKAUDIOFILE");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "demo: all checks passed; exit(0)\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "Runtime: audio backend disk\n")) << run.out;
    EXPECT_FALSE(Has(run.err, "SDL audio stream failed")) << run.err;

    const std::vector<Frame> played = Audible(ReadFrames(device));
    const std::vector<Frame> step = StepSamples();
    ASSERT_GE(played.size(), step.size());
    EXPECT_TRUE(std::equal(step.begin(), step.end(), played.begin()))
        << "the audio step's 20 buffers are not the first sound the device played";

    // The movie's sound after the step. Tolerances: the player and the
    // ffmpeg tool both convert the AAC decoder's floats to 16 bits with
    // FFmpeg's resampler at the stream's own rate (no resampling), so the
    // samples agree within one step of rounding; the start may differ by up
    // to one AAC frame (1024 samples) of encoder priming that one decoder
    // trims and the other keeps, and the decode must be played whole.
    // Measured: the same samples, from the same start, and no more.
    const std::vector<Frame> movie(played.begin() + static_cast<std::ptrdiff_t>(step.size()),
                                   played.end());
    const std::vector<Frame> decoded = Audible(FfmpegDecode(dir));
    ASSERT_GT(decoded.size(), 40000u) << "FFmpeg's decode of the movie is about one second";
    ASSERT_GE(movie.size(), decoded.size()) << "the device played less than the movie's sound";
    const Comparison match = Align(movie, decoded, 1024);
    EXPECT_LE(match.worst, 1) << "the movie's sound differs from FFmpeg's decode (best start "
                              << match.offset << ")";
    EXPECT_LE(movie.size() - decoded.size(), 1024u) << "more sound than the movie's was played";
}

// Without a sound card (ALSA given an empty configuration, in which no
// device exists): the port is a timer sink, said in one line with SDL's
// reason from the failed open and what the user can do, and no line of the
// sound library's own.
TEST(SoundE2e, NoSoundCardGivesOneLine) {
    const TestSupport::TempDir dir;
    const std::string config = dir.File("asound.conf");
    std::ofstream(config) << "\n";
    setenv("SDL_AUDIODRIVER", "alsa", 1);
    setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
    const TestSupport::ProgramRun run =
        TestSupport::RunProgram({TARVEX_PROBE, TARVEX_DEMO, "--cpu-only", "--timeout", "0",
                                 "--app0", TARVEX_DEMO_APP0, "--user", dir.File("user")},
                                dir.path().string());
    unsetenv("SDL_AUDIODRIVER");
    unsetenv("ALSA_CONFIG_PATH");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const std::string line =
        "Runtime: SDL audio stream failed (driver alsa: ALSA: Couldn't open audio device: ";
    const std::string advice = "); port 0 plays no sound: the timer sink paces its buffers as if "
                               "played. SDL_AUDIODRIVER picks another of SDL's drivers "
                               "(docs/running.md, \"Sound and controllers\")\n";
    const std::size_t at = run.err.find(line);
    ASSERT_NE(at, std::string::npos) << run.err;
    EXPECT_NE(run.err.find(advice, at), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("SDL audio stream failed", at + line.size()), std::string::npos)
        << run.err;
    EXPECT_FALSE(Has(run.out + run.err, "ALSA lib")) << run.err;
}

// SDL's dummy driver opens a device (that plays nothing): no port is a
// timer sink, and nothing says so.
TEST(SoundE2e, DummyDriverOpensADevice) {
    const TestSupport::TempDir dir;
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    const TestSupport::ProgramRun run =
        TestSupport::RunProgram({TARVEX_PROBE, TARVEX_DEMO, "--cpu-only", "--timeout", "0",
                                 "--app0", TARVEX_DEMO_APP0, "--user", dir.File("user")},
                                dir.path().string());
    unsetenv("SDL_AUDIODRIVER");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "Runtime: audio backend dummy\n")) << run.out;
    EXPECT_FALSE(Has(run.out + run.err, "SDL audio stream failed")) << run.err;
    EXPECT_TRUE(Has(run.out, "demo: all checks passed; exit(0)\n")) << run.out;
}

TEST(SoundE2e, DemoIsHeardCpuOnly) {
    ExpectTheDemoIsHeard(true);
}

TEST(SoundE2e, DemoIsHeardWithTheGpuSide) {
    ASSERT_TRUE(TestSupport::EnsureDisplay());
    ExpectTheDemoIsHeard(false);
}

} // namespace
