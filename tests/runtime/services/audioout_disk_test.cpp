// Audio output through a real SDL audio device: SDL's disk driver writes
// what the device plays to a file, which must hold exactly the bytes of the
// port's dump (apart from the silence the device plays while it waits), and
// for a port of floats and 8-channel ports downmixed to the chosen layout,
// the port's samples mixed as a plain reference of the downmix rule says.
#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port/port_settings.h"
#include "runtime/services/audioout.h"
#include "runtime/switches.h"
#include "tests/runtime/loader/export_table.h"
#include "tests/support/temp_dir.h"

namespace {
namespace AudioOutDisk {

template <typename F>
F Entry(const char* name) {
    return RuntimeTest::Export<F>(runtime_audio_exports, runtime_audio_export_count, name);
}

std::vector<uint32_t> ReadFrames(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(f), {}};
    std::vector<uint32_t> frames(bytes.size() / 4);
    std::memcpy(frames.data(), bytes.data(), frames.size() * 4);
    return frames;
}

// Stereo 16-bit frames that are never silent.
std::vector<uint32_t> Audible(const std::vector<uint32_t>& frames) {
    std::vector<uint32_t> out;
    for (const uint32_t frame : frames) {
        if (frame != 0) {
            out.push_back(frame);
        }
    }
    return out;
}

TEST(AudioOutDevice, DeviceBytesEqualTheDump) {
    const TestSupport::TempDir dir;
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", dir.File("device.raw").c_str(), 1);
    setenv("TARVEX_AUDIO_DUMP", dir.File("dump").c_str(), 1);
    unsetenv("TARVEX_AUDIO");
    Switches::ResetForTests();
    runtime_audio_reset_for_tests();
    PortSettings::Get()->master_volume.store(100);

    const auto init = Entry<int32_t (*)()>("sceAudioOutInit");
    const auto open = Entry<int32_t (*)(int32_t, int32_t, int32_t, uint32_t, uint32_t, uint32_t)>(
        "sceAudioOutOpen");
    const auto output = Entry<int32_t (*)(int32_t, const void*)>("sceAudioOutOutput");
    const auto state = Entry<int32_t (*)(int32_t, void*)>("sceAudioOutGetPortState");
    ASSERT_EQ(init(), 0);
    testing::internal::CaptureStdout();
    const int32_t handle = open(0, 0, 0, 256, 48000, 1);
    const std::string said = testing::internal::GetCapturedStdout();
    ASSERT_EQ(static_cast<uint32_t>(handle), 0x20000000u);
    ASSERT_NE(said.find("Runtime: audio backend disk\n"), std::string::npos) << said;
    uint8_t record[32];
    ASSERT_EQ(state(handle, record), 0);
    EXPECT_EQ(record[2], 2);

    // A ramp that never reaches zero, in both channels; then silence until
    // the device has played every audible frame (it writes its file as it
    // plays, with the silence pushing the ramp through its queue).
    std::vector<int16_t> buffer(512);
    int16_t value = 1;
    for (int b = 0; b < 40; ++b) {
        for (int16_t& sample : buffer) {
            sample = value;
            value = static_cast<int16_t>(value % 30000 + 1);
        }
        ASSERT_EQ(output(handle, buffer.data()), 512);
    }
    std::fill(buffer.begin(), buffer.end(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
    while (Audible(ReadFrames(dir.File("device.raw"))).size() < 40u * 256 &&
           std::chrono::steady_clock::now() < deadline) {
        for (int b = 0; b < 10; ++b) {
            ASSERT_EQ(output(handle, buffer.data()), 512);
        }
    }
    runtime_audio_reset_for_tests(); // closes the device and the dump
    const std::vector<uint32_t> dump = Audible(ReadFrames(dir.File("dump.port0.2ch.s16")));
    const std::vector<uint32_t> device = Audible(ReadFrames(dir.File("device.raw")));
    ASSERT_EQ(dump.size(), 40u * 256);
    ASSERT_EQ(device.size(), dump.size());
    EXPECT_TRUE(device == dump);

    unsetenv("SDL_AUDIODRIVER");
    unsetenv("SDL_DISKAUDIOFILE");
    unsetenv("TARVEX_AUDIO_DUMP");
    Switches::ResetForTests();
}

// The frames of a raw file of `width` samples of `bytes` each that are not
// all zero (the device plays silence while it waits for a buffer).
std::vector<std::vector<uint8_t>> AudibleFrames(const std::string& path, int width, int bytes) {
    std::ifstream f(path, std::ios::binary);
    const std::vector<char> raw{std::istreambuf_iterator<char>(f), {}};
    const std::size_t frame = static_cast<std::size_t>(width) * bytes;
    std::vector<std::vector<uint8_t>> out;
    for (std::size_t at = 0; at + frame <= raw.size(); at += frame) {
        std::vector<uint8_t> one(raw.begin() + at, raw.begin() + at + frame);
        if (std::any_of(one.begin(), one.end(), [](uint8_t b) { return b != 0; })) {
            out.push_back(std::move(one));
        }
    }
    return out;
}

// Input channel ch of frame f, in -0.25 ... 0.25 and never 0: the sum of a
// downmix stays below the limiter's knee (0.8), so the limiter passes it.
double InputSample(uint32_t f, int ch) {
    return (static_cast<int>((f * 7 + ch * 131) % 4000) - 2000 + 0.5) / 8000.0;
}

// The downmix rule, on one frame in console layout (L, R, C, LFE, SL, SR,
// BL, BR; standard layout swaps the surround and back pairs): stereo is
// L + k (C + SL + BL) and R + k (C + SR + BR), without LFE; 5.1 keeps L, R,
// C, LFE and makes its surround pair k BL + SL and k BR + SR.
std::vector<double> Downmixed(const double* in, bool standard_layout, int output_channels) {
    constexpr double k = 0.70710677;
    const double sl = in[standard_layout ? 6 : 4], sr = in[standard_layout ? 7 : 5];
    const double bl = in[standard_layout ? 4 : 6], br = in[standard_layout ? 5 : 7];
    if (output_channels == 2) {
        return {in[0] + k * (in[2] + sl + bl), in[1] + k * (in[2] + sr + br)};
    }
    return {in[0], in[1], in[2], in[3], k * bl + sl, k * br + sr};
}

TEST(AudioOutDevice, DeviceHoldsTheMixOfEachPortKind) {
    const struct {
        const char* name;
        uint32_t format;
        int channels;
        bool is_float;
        bool standard_layout;
        int layout_setting; // 0 automatic, 1 stereo, 2 5.1
        int output_channels;
    } cases[] = {
        {"floats, stereo", 4, 2, true, false, 0, 2},
        {"16-bit 8 channels in console layout to stereo", 2, 8, false, false, 1, 2},
        {"floats, 8 channels in standard layout to 5.1", 7, 8, true, true, 2, 6},
    };
    const auto init = Entry<int32_t (*)()>("sceAudioOutInit");
    const auto open = Entry<int32_t (*)(int32_t, int32_t, int32_t, uint32_t, uint32_t, uint32_t)>(
        "sceAudioOutOpen");
    const auto output = Entry<int32_t (*)(int32_t, const void*)>("sceAudioOutOutput");
    constexpr uint32_t kFrames = 256, kBuffers = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TestSupport::TempDir dir;
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", dir.File("device.raw").c_str(), 1);
        unsetenv("TARVEX_AUDIO");
        unsetenv("TARVEX_AUDIO_DUMP");
        Switches::ResetForTests();
        runtime_audio_reset_for_tests();
        PortSettings::Get()->master_volume.store(100);
        PortSettings::Get()->audio_channels.store(c.layout_setting);
        ASSERT_EQ(init(), 0);
        const int32_t handle = open(0, 0, 0, kFrames, 48000, c.format);
        ASSERT_EQ(static_cast<uint32_t>(handle), 0x20000000u);

        const int bytes = c.is_float ? 4 : 2;
        std::vector<uint8_t> buffer(kFrames * c.channels * bytes);
        std::vector<double> want;
        for (uint32_t b = 0; b < kBuffers; ++b) {
            for (uint32_t f = 0; f < kFrames; ++f) {
                double in[8];
                for (int ch = 0; ch < c.channels; ++ch) {
                    in[ch] = InputSample(b * kFrames + f, ch);
                    const std::size_t at = (f * c.channels + ch) * bytes;
                    if (c.is_float) {
                        const float v = static_cast<float>(in[ch]);
                        std::memcpy(buffer.data() + at, &v, 4);
                        in[ch] = v;
                    } else {
                        const auto v = static_cast<int16_t>(std::lround(in[ch] * 32768.0));
                        std::memcpy(buffer.data() + at, &v, 2);
                        in[ch] = v / 32768.0;
                    }
                }
                const std::vector<double> out =
                    c.channels == 8 ? Downmixed(in, c.standard_layout, c.output_channels)
                                    : std::vector<double>(in, in + c.channels);
                want.insert(want.end(), out.begin(), out.end());
            }
            ASSERT_EQ(output(handle, buffer.data()), static_cast<int32_t>(buffer.size() / bytes));
        }
        // Silence until the device has played every buffer.
        std::fill(buffer.begin(), buffer.end(), 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
        while (AudibleFrames(dir.File("device.raw"), c.output_channels, bytes).size() <
                   kBuffers * kFrames &&
               std::chrono::steady_clock::now() < deadline) {
            for (int b = 0; b < 10; ++b) {
                ASSERT_GT(output(handle, buffer.data()), 0);
            }
        }
        runtime_audio_reset_for_tests(); // closes the device
        PortSettings::Get()->audio_channels.store(0);
        const auto got = AudibleFrames(dir.File("device.raw"), c.output_channels, bytes);
        ASSERT_EQ(got.size(), kBuffers * kFrames);
        // 16-bit samples within one step of the reference's rounding (float
        // sums against double), floats within float rounding.
        double worst = 0.0;
        for (std::size_t i = 0; i < want.size(); ++i) {
            const uint8_t* sample =
                got[i / c.output_channels].data() + (i % c.output_channels) * bytes;
            double value;
            if (c.is_float) {
                float v;
                std::memcpy(&v, sample, 4);
                value = v;
            } else {
                int16_t v;
                std::memcpy(&v, sample, 2);
                value = v / 32768.0;
            }
            worst = std::max(worst, std::fabs(value - want[i]));
        }
        EXPECT_LE(worst, c.is_float ? 1e-6 : 1.0 / 32768.0);
    }
    unsetenv("SDL_AUDIODRIVER");
    unsetenv("SDL_DISKAUDIOFILE");
    Switches::ResetForTests();
}

} // namespace AudioOutDisk
} // namespace
