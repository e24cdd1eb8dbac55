// Audio output through a real SDL audio device: SDL's disk driver writes
// what the device plays to a file, which must hold exactly the bytes of the
// port's dump (apart from the silence the device plays while it waits).
#include <SDL.h>

#include <chrono>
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

} // namespace AudioOutDisk
} // namespace
