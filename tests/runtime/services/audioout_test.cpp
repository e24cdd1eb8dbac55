// Audio output with the timer sink (TARVEX_AUDIO=none): port table and
// handles, errors, pacing, volumes, port state, dumps, and the mixing
// checked against a plain reference of the mixing rules.
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "port/port_settings.h"
#include "runtime/services/audioout.h"
#include "runtime/loader/nid.h"
#include "runtime/switches.h"
#include "tests/runtime/loader/export_table.h"
#include "tests/support/regex_check.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Looks an export up by its name in the audio table and hands it back as a function pointer of
// type F. F has to be spelled to match the entry's real signature, as nothing at the call site
// checks it.
template <typename F>
F Entry(const char* name) {
    return RuntimeTest::Export<F>(runtime_audio_exports, runtime_audio_export_count, name);
}

// An export bound to a name and a signature, called like a function. It also carries the name
// itself, which the resolve test at the end reads through Output.name to fetch the same entry a
// second way.
template <typename F>
using Lazy = RuntimeTest::LazyExport<F, runtime_audio_exports, runtime_audio_export_count>;

const Lazy<int32_t (*)()> Init{"sceAudioOutInit"};
const Lazy<int32_t (*)(int32_t, int32_t, int32_t, uint32_t, uint32_t, uint32_t)> Open{
    "sceAudioOutOpen"};
const Lazy<int32_t (*)(int32_t)> Close{"sceAudioOutClose"};
const Lazy<int32_t (*)(int32_t, const void*)> Output{"sceAudioOutOutput"};
const Lazy<int32_t (*)(const void*, uint32_t)> Outputs{"sceAudioOutOutputs"};
const Lazy<int32_t (*)(int32_t, uint32_t, const int32_t*)> SetVolume{"sceAudioOutSetVolume"};
const Lazy<int32_t (*)(int32_t, void*)> GetState{"sceAudioOutGetPortState"};
const Lazy<int32_t (*)(int32_t, uint64_t*)> LastTime{"sceAudioOutGetLastOutputTime"};

// The port is valid as a number but no port is open in its slot; kBadHandle is for handles whose
// own bits are wrong. The tests below depend on that difference.
constexpr uint32_t kNotOpen = 0x80260001;
constexpr uint32_t kBadHandle = 0x80260003;
constexpr uint32_t kNull = 0x80260004;
// Returned when a type has no free slot left, and also by Outputs for an entry count of 0 or 26.
constexpr uint32_t kNoSlot = 0x80260005;
// 256 / 48000 s is 5333333.33 ns. Rounding down keeps the lower time bounds below from asking for
// more than the exact pace gives.
constexpr uint32_t kBufferNs = 5'333'333; // 256 frames at 48 kHz

// Handles and error codes come back as signed values, and codes such as 0x80260003 are negative
// there. Converting them lets the checks compare with unsigned constants without sign warnings.
uint32_t U(int32_t v) {
    return static_cast<uint32_t>(v);
}

class AudioOut : public ::testing::Test {
protected:
    // Each test starts with no open ports, the silent timer sink, master volume 100 and channel
    // setting 0. The settings object is shared by the whole process, so values left by an earlier
    // test have to be overwritten here.
    void SetUp() override {
        runtime_audio_reset_for_tests();
        // Set before the switches are reset, so that the reset is followed by a read of the new
        // value. The tests that turn on dumps or statistics keep the same order, and do it before
        // they open a port.
        setenv("TARVEX_AUDIO", "none", 1);
        Switches::ResetForTests();
        PortSettings::Get()->master_volume.store(100);
        PortSettings::Get()->audio_channels.store(0);
        ASSERT_EQ(Init(), 0);
    }
    // Ports go first, which also closes their dump files, and the shared settings are then put
    // back for whatever test runs next in the process.
    void TearDown() override {
        runtime_audio_reset_for_tests();
        unsetenv("TARVEX_AUDIO_DUMP");
        Switches::ResetForTests();
        PortSettings::Get()->master_volume.store(100);
        PortSettings::Get()->audio_channels.store(0);
    }
    // A port of type 0 with 256 frames.
    static int32_t OpenPort(uint32_t format, int32_t type = 0, uint32_t frames = 256) {
        // The rate is fixed at 48000. In these tests format 1 is 16-bit stereo, so 256 frames make
        // Output return 512 samples, and format 2 is 16-bit with 8 channels, which makes it 2048.
        return Open(0, type, 0, frames, 48000, format);
    }
    // Reads a whole dump as 16-bit samples in the host's byte order. A file that can't be opened
    // yields an empty vector, so callers check the size before they index; an odd last byte is
    // dropped.
    static std::vector<int16_t> ReadS16(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::vector<char> bytes{std::istreambuf_iterator<char>(f), {}};
        std::vector<int16_t> samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        return samples;
    }
};

TEST_F(AudioOut, OpenChecksArgumentsInOrder) {
    struct Case {
        int32_t type;
        uint32_t frames;
        uint32_t rate;
        uint32_t format;
        uint32_t expected;
    };
    // Some rows hold more than one unusual argument to pin the order. Type 5 with format 1 gives
    // 0x8026000A, but with format 0x108 it gives the format's code 0x80260007, so the format is
    // looked at before the type. For frames, 257 is no multiple of 256, and 2304 is one (9 * 256)
    // but lies above the largest accepted count, 2048.
    const Case cases[] = {
        {0, 0, 48000, 1, 0x80260006},     {0, 100, 48000, 1, 0x80260006},
        {0, 257, 48000, 1, 0x80260006},   {0, 2304, 48000, 1, 0x80260006},
        {0, 256, 44100, 1, 0x80260008},   {0, 256, 44100, 9, 0x80260008},
        {0, 256, 48000, 8, 0x80260007},   {5, 256, 48000, 1, 0x8026000A},
        {128, 256, 48000, 1, 0x8026000A}, {5, 256, 48000, 0x108, 0x80260007},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(U(Open(0, c.type, 0, c.frames, c.rate, c.format)), c.expected)
            << "type " << c.type << " frames " << c.frames << " rate " << c.rate;
    }
    // Closing each port frees slot 0 for the next, so the handle stays 0x20000000. The first round
    // also shows that none of the refused opens above kept a slot.
    for (uint32_t frames = 256; frames <= 2048; frames += 256) {
        const int32_t handle = OpenPort(1, 0, frames);
        EXPECT_EQ(U(handle), 0x20000000u) << frames;
        EXPECT_EQ(Close(handle), 0);
    }
    // SetUp has already initialised the library, so a second call is an error. After the reset the
    // library is uninitialised again, and opening a port fails with a code of its own.
    EXPECT_EQ(U(Init()), 0x8026000Eu);
    runtime_audio_reset_for_tests();
    EXPECT_EQ(U(OpenPort(1)), 0x8026000Fu);
}

// A handle is 0x20000000 with the type in bits 16 to 23 and the slot in the low byte: 0x207E0015
// is type 126 in slot 21. Slots belong to types: type 0 has slots 0 to 7, type 1 has only slot 8,
// and type 127 has 23 and 24, so one type can run out while others still open.
TEST_F(AudioOut, PortsComeFromTheirTypesSlots) {
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(U(OpenPort(1)), 0x20000000u + i);
    }
    EXPECT_EQ(U(OpenPort(1)), kNoSlot);
    EXPECT_EQ(U(OpenPort(1, 1)), 0x20010008u);
    EXPECT_EQ(U(OpenPort(1, 1)), kNoSlot);
    EXPECT_EQ(U(OpenPort(1, 2)), 0x20020009u);
    EXPECT_EQ(U(OpenPort(1, 126)), 0x207E0015u);
    EXPECT_EQ(U(OpenPort(1, 127)), 0x207F0017u);
    EXPECT_EQ(U(OpenPort(1, 127)), 0x207F0018u);
    EXPECT_EQ(U(OpenPort(1, 127)), kNoSlot);
}

TEST_F(AudioOut, HandlesAreCheckedBeforeUse) {
    const int32_t handle = OpenPort(1);
    std::vector<int16_t> buffer(512, 1);
    uint64_t time = 0;
    uint8_t state[32];
    const int32_t volumes[8] = {};
    // Each value breaks the handle in its own way: wrong top bits, slot 25 when the last one is
    // 24, a stray bit between the top digit and the type, and zero.
    for (const uint32_t bad : {0x12345678u, 0x20000019u, 0x21000000u, 0u}) {
        const auto h = static_cast<int32_t>(bad);
        EXPECT_EQ(U(Output(h, buffer.data())), kBadHandle) << std::hex << bad;
        EXPECT_EQ(U(SetVolume(h, 1, volumes)), kBadHandle);
        EXPECT_EQ(U(GetState(h, state)), kBadHandle);
        EXPECT_EQ(U(LastTime(h, &time)), kBadHandle);
        EXPECT_EQ(U(Close(h)), kBadHandle);
    }
    // The type bits are not part of the check.
    EXPECT_EQ(LastTime(static_cast<int32_t>(0x20050000), &time), 0);
    // Slot 1 exists but was not opened, so the answer is kNotOpen and not kBadHandle.
    EXPECT_EQ(U(Output(0x20000001, buffer.data())), kNotOpen);
    EXPECT_EQ(Close(handle), 0);
    EXPECT_EQ(U(Close(handle)), kNotOpen);
    EXPECT_EQ(U(Output(handle, buffer.data())), kNotOpen);
    // The null pointer is not what gets reported here: the port is checked before the pointer. The
    // same call gives kNull further down, once the slot is open again.
    EXPECT_EQ(U(SetVolume(handle, 1, nullptr)), kNotOpen);
    // A reused slot accepts the old handle.
    EXPECT_EQ(OpenPort(1), handle);
    // The result counts samples, not frames: 256 frames of 2 channels are 512.
    EXPECT_EQ(Output(handle, buffer.data()), 512);
    EXPECT_EQ(U(SetVolume(handle, 1, nullptr)), kNull);
    EXPECT_EQ(U(GetState(handle, nullptr)), kNull);
    EXPECT_EQ(U(LastTime(handle, nullptr)), kNull);
}

// Checks what opening prints and how long output takes. The backend is announced once for the
// process's first port, not again for the second, and each port then gets a line with its own
// format.
TEST_F(AudioOut, TimerSinkPacesAtTheBufferRate) {
    testing::internal::CaptureStdout();
    const int32_t first = OpenPort(1);
    const int32_t second = OpenPort(2);
    const std::string opened = testing::internal::GetCapturedStdout();
    EXPECT_NE(opened.find("Runtime: audio backend timer (silent)\n"), std::string::npos) << opened;
    // Searching again from one character past the first match finds a second announcement if there
    // is one.
    EXPECT_EQ(opened.find("audio backend", opened.find("audio backend") + 1), std::string::npos);
    EXPECT_NE(opened.find("Runtime: audio port 1 opened (type 0, 8 ch, s16, 256 frames, sent to "
                          "7.1 (device 0 ch))"),
              std::string::npos)
        << opened;
    EXPECT_EQ(Close(second), 0);

    std::vector<int16_t> buffer(512, 100);
    // The clock starts before the first call, which returns at once, so 200 calls contain 199
    // waits of about 5.33 ms.
    const auto start = Clock::now();
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(Output(first, buffer.data()), 512);
    }
    const auto elapsed = Clock::now() - start;
    // 200 buffers are 1.067 s; the first is accepted at once. The upper
    // bound only catches a port that is paced twice (a loaded machine makes
    // a late call restart the pacing, never run ahead).
    EXPECT_GE(elapsed, std::chrono::nanoseconds{199ull * kBufferNs});
    EXPECT_LT(elapsed, std::chrono::nanoseconds{400ull * kBufferNs});

    testing::internal::CaptureStdout();
    runtime_audio_report();
    // The count of opened ports is a running total: the second port counts although it is closed
    // by now.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: audio ports opened=2, buffers output=200\n");
}

TEST_F(AudioOut, StalledCallerRestartsInsteadOfCatchingUp) {
    const int32_t handle = OpenPort(1);
    std::vector<int16_t> buffer(512, 100);
    ASSERT_EQ(Output(handle, buffer.data()), 512);
    // A stall of far more than 8 buffer durations.
    std::this_thread::sleep_for(std::chrono::milliseconds{100});
    // Timing starts after the stall, so only the calls that follow it are measured. The 100 ms
    // pause is worth about 18 buffers; if that debt were made good, all 10 calls would return at
    // once. With a restart the first is immediate and the other 9 wait, about 48 ms in total.
    const auto start = Clock::now();
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(Output(handle, buffer.data()), 512);
    }
    // Catching up would take no time at all; a restart paces 9 buffers.
    EXPECT_GE(Clock::now() - start, std::chrono::nanoseconds{9ull * kBufferNs});
}

// A null buffer plays nothing and isn't counted, but it does stamp the port's last output time,
// which is 0 after opening.
TEST_F(AudioOut, NullBufferOnlyUpdatesTheLastOutputTime) {
    const int32_t handle = OpenPort(1);
    uint64_t time = 1;
    ASSERT_EQ(LastTime(handle, &time), 0);
    EXPECT_EQ(time, 0u);
    // The stamp is compared in microseconds of the steady clock. Both sides are cut to whole
    // microseconds, so a call within the same microsecond still satisfies the check.
    const auto before =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
            .count();
    EXPECT_EQ(Output(handle, nullptr), 0);
    ASSERT_EQ(LastTime(handle, &time), 0);
    EXPECT_GE(time, static_cast<uint64_t>(before));
    testing::internal::CaptureStdout();
    runtime_audio_report();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: audio ports opened=1, buffers output=0\n");
}

TEST_F(AudioOut, OutputsStopsAtTheFirstError) {
    const TestSupport::TempDir dir;
    setenv("TARVEX_AUDIO_DUMP", dir.File("d").c_str(), 1);
    Switches::ResetForTests();
    const int32_t a = OpenPort(1);
    const int32_t b = OpenPort(1);
    std::vector<int16_t> samples(512, 7);
    // The list entry as the call reads it: 16 bytes, with padding that puts the 64-bit buffer
    // address at offset 8.
    struct Entry {
        uint32_t handle;
        uint32_t pad;
        uint64_t address;
    };
    const auto address = reinterpret_cast<uint64_t>(samples.data());
    const Entry good[3] = {{U(a), 0, address}, {U(b), 0, address}, {U(a), 0, address}};
    // The result is one buffer's sample count, not the sum over the list: three entries of 512
    // samples return 512.
    EXPECT_EQ(Outputs(good, 3), 512);
    // The first entry is played before the unknown handle stops the list, and the third is never
    // reached. Port 0 therefore ends with 2 + 1 buffers and port 1 with the single one from the
    // good list, which the dump sizes confirm.
    const Entry bad[3] = {{U(a), 0, address}, {0x1234, 0, address}, {U(b), 0, address}};
    EXPECT_EQ(U(Outputs(bad, 3)), kBadHandle);
    EXPECT_EQ(U(Outputs(nullptr, 1)), kNull);
    EXPECT_EQ(U(Outputs(good, 0)), kNoSlot);
    // One more than the 25 entries that a list may have, which is also the number of port slots.
    // The array holds three, so the count has to be refused before entries are read.
    EXPECT_EQ(U(Outputs(good, 26)), kNoSlot);
    runtime_audio_reset_for_tests(); // closes the dumps
    EXPECT_EQ(ReadS16(dir.File("d.port0.2ch.s16")).size(), 3u * 512);
    EXPECT_EQ(ReadS16(dir.File("d.port1.2ch.s16")).size(), 1u * 512);
}

TEST_F(AudioOut, VolumesStopAtTheFirstValueAboveUnity) {
    const TestSupport::TempDir dir;
    setenv("TARVEX_AUDIO_DUMP", dir.File("v").c_str(), 1);
    Switches::ResetForTests();
    const int32_t handle = OpenPort(1);
    const int32_t volumes[2] = {16384, 40000};
    // Mask 3 selects channels 0 and 1. Unity is 32768, so 16384 halves the left channel and is
    // kept, while 40000 fails the call and leaves the right channel at its former unity.
    EXPECT_EQ(U(SetVolume(handle, 3, volumes)), 0x80260009u);
    const std::vector<int16_t> samples(512, 32767);
    ASSERT_EQ(Output(handle, samples.data()), 512);
    runtime_audio_reset_for_tests();
    const std::vector<int16_t> out = ReadS16(dir.File("v.port0.2ch.s16"));
    ASSERT_EQ(out.size(), 512u);
    EXPECT_EQ(out[0], 16384); // half of 32767, rounded half away from zero
    EXPECT_EQ(out[1], 32767);
}

TEST_F(AudioOut, PortStateByType) {
    struct Case {
        int32_t type;
        uint32_t format;
        uint16_t kind;
        uint8_t channels;
        uint16_t volume;
    };
    // The channel count is not simply the one the port was opened with: types 2 and 3 report 1
    // even for formats 1 and 2. Only the type 4 row expects a volume other than 0.
    const Case cases[] = {
        {0, 0, 1, 1, 0},  {0, 1, 1, 2, 0},  {0, 2, 1, 2, 0}, // 8 channels without a stream: 2
        {2, 1, 64, 1, 0}, {3, 2, 64, 1, 0}, {4, 1, 4, 1, 127}, {127, 6, 1, 2, 0},
    };
    for (const Case& c : cases) {
        const int32_t handle = OpenPort(c.format, c.type);
        uint8_t record[32];
        // Filling the record with a pattern first shows that all 32 bytes are written: those
        // outside the three fields must come back as zero.
        std::memset(record, 0xAA, sizeof record);
        testing::internal::CaptureStdout();
        ASSERT_EQ(GetState(handle, record), 0);
        // The second query must print nothing more, as the notice appears once per opened port. It
        // does come again after a close and reopen, since the three type 0 rows all use slot 0 and
        // each expects it.
        ASSERT_EQ(GetState(handle, record), 0);
        const std::string said = testing::internal::GetCapturedStdout();
        uint8_t expected[32] = {};
        std::memcpy(expected, &c.kind, 2);
        expected[2] = c.channels;
        std::memcpy(expected + 4, &c.volume, 2);
        EXPECT_EQ(std::memcmp(record, expected, 32), 0) << "type " << c.type;
        EXPECT_EQ(said, "Runtime: audio port " + std::to_string(handle & 0xFF) +
                            " state queried by the game (reports " + std::to_string(c.channels) +
                            " ch)\n");
        EXPECT_EQ(Close(handle), 0);
    }
}

TEST_F(AudioOut, LevelReportAfter562Buffers) {
    const int32_t handle = OpenPort(2);
    std::vector<int16_t> in(256 * 8);
    for (int f = 0; f < 256; ++f) {
        for (int ch = 0; ch < 8; ++ch) {
            // Even frames hold -(ch + 1) * 4096 and odd ones (ch + 1) * 4096 - 1. The last channel
            // thus swings from -32768 to 32767, the full range without overflow, and the negative
            // side sets each peak.
            in[f * 8 + ch] = static_cast<int16_t>((ch + 1) * 4096 * (f % 2 ? 1 : -1) - (f % 2));
        }
    }
    struct Entry {
        uint32_t handle;
        uint32_t pad;
        uint64_t address;
    };
    // The same port fills all 25 places, the longest list accepted, so many buffers are counted
    // without waiting for each.
    std::vector<Entry> list(25, Entry{U(handle), 0, reinterpret_cast<uint64_t>(in.data())});
    testing::internal::CaptureStdout();
    // One paced buffer per call: 22 calls hold 550 buffers, then 11 more.
    for (int i = 0; i < 22; ++i) {
        ASSERT_EQ(Outputs(list.data(), 25), 2048);
    }
    const std::string before = testing::internal::GetCapturedStdout();
    EXPECT_EQ(before, "");
    testing::internal::CaptureStdout();
    // 550 + 12 = 562 buffers, about 3 s of sound, bring the report. Peaks are divided by 32768:
    // channel 0 gives 4096 / 32768 = 0.125. Exact halves round to the even digit when printed,
    // hence 0.12 and 0.62 but 0.38 and 0.88.
    ASSERT_EQ(Outputs(list.data(), 12), 2048);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: audio levels port 0 (the game's mix, peak per channel): L 0.12 R 0.25 "
              "C 0.38 LFE 0.50 SL 0.62 SR 0.75 BL 0.88 BR 1.00\n");
}

TEST_F(AudioOut, StatisticsEveryFiveSeconds) {
    setenv("TARVEX_AUDIO_STATS", "", 1);
    Switches::ResetForTests();
    const int32_t handle = OpenPort(1);
    // Removing the variable here doesn't stop the statistics, because the switch was taken over by
    // the time the port was open. It keeps the setting out of later tests.
    unsetenv("TARVEX_AUDIO_STATS");
    std::vector<int16_t> buffer(512, 3);
    testing::internal::CaptureStdout();
    // The window opens at the first output and closes at the first output
    // 5 s later; the margin covers a late first call.
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::milliseconds{5500}) {
        ASSERT_EQ(Output(handle, buffer.data()), 512);
    }
    ASSERT_EQ(Output(handle, buffer.data()), 512);
    const std::string said = testing::internal::GetCapturedStdout();
    // The expected count is 5 s / 5.333 ms = 937.5, cut to 937. The measured count and the largest
    // gap depend on the machine, so they are matched only by shape.
    EXPECT_TRUE(TestSupport::MatchesRegex(said, "Audio stats port 0: [0-9]+ buffers/5s "
                                                "\\(expected 937\\), max gap [0-9]+\\.[0-9]{2} "
                                                "ms, min queued 1073741824 bytes, starved 0\n"));
}

// --- Mixing ----------------------------------------------------------------

struct MixSetup {
    int channels;
    int output_channels;
    bool is_float;
    // False means the console's order, in which the pairs at 4/5 and 6/7 are the other way round
    // from the output's order. It matters only with 8 channels.
    bool standard_layout;
    // The master volume as a factor, 1.0 for 100. It has to be multiplied into the gains by the
    // caller; here it only decides whether the limiter runs.
    float master;
};

// The mixing rules written out plainly in double precision.
double ReferenceLimit(double x) {
    const double a = std::fabs(x);
    if (a <= 0.8) {
        return x;
    }
    // Above 0.8 the excess c is bent so that it nears 0.19999999 but never passes it, and the
    // curve leaves the knee with slope 1, without a jump. For an input of 2.0, c = 1.2 gives 1.2 /
    // 7 = 0.1714, so the result is about 0.971. The sign is put back at the end.
    const double c = a - 0.8;
    return std::copysign(std::min(1.0, 0.8 + c / (c / 0.19999999 + 1.0)), x);
}

std::vector<double> ReferenceFrame(const MixSetup& s, const double* in, const double* gains) {
    static const int console_to_output[8] = {0, 1, 2, 3, 6, 7, 4, 5};
    std::vector<double> v(s.channels);
    for (int ch = 0; ch < s.channels; ++ch) {
        // The gain belongs to the input channel, so it is looked up before the channel moves. With
        // the console's order, input 4 (SL) lands in position 6 and input 6 (BL) in position 4.
        const int to = s.channels == 8 && !s.standard_layout ? console_to_output[ch] : ch;
        v[to] = in[ch] * gains[ch];
    }
    const double k = std::sqrt(0.5);
    if (s.channels == 8 && s.output_channels == 2) {
        // Stereo takes the centre and both pairs on each side at 0.7071 and leaves out LFE,
        // position 3. The new values are all computed before v is replaced.
        v = {v[0] + k * (v[2] + v[4] + v[6]), v[1] + k * (v[2] + v[5] + v[7])};
    } else if (s.channels == 8 && s.output_channels == 6) {
        // For six channels, positions 4 and 5 are folded into 6 and 7 at 0.7071, and those two
        // then become the last pair.
        v = {v[0], v[1], v[2], v[3], k * v[4] + v[6], k * v[5] + v[7]};
    }
    // Only a master above 1 or a downmix turns the limiter on. MixFor repeats the condition, and
    // the two must stay alike or the reference and the mixer would follow different rules.
    if (s.master > 1.0f || s.output_channels < s.channels) {
        for (double& x : v) {
            x = ReferenceLimit(x);
        }
    }
    return v;
}

// Turns a setup into the mixer's own argument. The initialisers are positional, so they depend on
// the field order of audio_mix. The gains array must have 8 entries, even for a mono setup,
// because all of them are copied.
audio_mix MixFor(const MixSetup& s, uint32_t frames, const double* gains) {
    audio_mix mix{s.channels,
                  s.output_channels,
                  s.is_float,
                  s.standard_layout,
                  s.master > 1.0f || s.output_channels < s.channels,
                  frames,
                  {}};
    for (int ch = 0; ch < 8; ++ch) {
        mix.gains[ch] = static_cast<float>(gains[ch]);
    }
    return mix;
}

TEST(AudioMix, MatchesThePlainReference) {
    const MixSetup setups[] = {
        {1, 1, false, false, 1.0f}, {2, 2, false, false, 1.0f}, {2, 2, false, false, 2.0f},
        {8, 8, false, false, 1.0f}, {8, 2, false, false, 1.0f}, {8, 6, false, true, 1.5f},
        {2, 2, true, false, 1.0f},  {8, 2, true, true, 1.0f},   {8, 6, true, false, 2.0f},
        {8, 8, true, true, 0.5f},   {1, 1, true, false, 2.0f},
    };
    // The fixed seed gives the same samples and volumes on each run with the same library, so a
    // failure can be repeated.
    std::mt19937 random{1234};
    std::uniform_int_distribution<int> sample(-32768, 32767);
    std::uniform_int_distribution<int> volume(0, 32768);
    constexpr uint32_t frames = 512;
    for (const MixSetup& s : setups) {
        double gains[8];
        for (double& g : gains) {
            // A random volume from 0 to unity, with the master already folded in, as MixFor
            // expects.
            g = volume(random) / 32768.0 * s.master;
        }
        std::vector<int16_t> in16(frames * s.channels);
        std::vector<float> in32(in16.size());
        for (std::size_t i = 0; i < in16.size(); ++i) {
            in16[i] = static_cast<int16_t>(sample(random));
            in32[i] = static_cast<float>(in16[i]) / 16384.0f; // floats reach +-2.0
        }
        std::vector<uint8_t> out(65536);
        runtime_audio_shape(MixFor(s, frames, gains),
                            s.is_float ? static_cast<const void*>(in32.data()) : in16.data(),
                            out.data());
        int worst = 0;
        double worst_float = 0.0;
        for (uint32_t f = 0; f < frames; ++f) {
            double in[8];
            for (int ch = 0; ch < s.channels; ++ch) {
                const std::size_t at = f * s.channels + ch;
                in[ch] = s.is_float ? in32[at] : in16[at] / 32768.0;
            }
            const std::vector<double> want = ReferenceFrame(s, in, gains);
            for (int i = 0; i < s.output_channels; ++i) {
                const std::size_t at = f * s.output_channels + i;
                if (s.is_float) {
                    float got;
                    std::memcpy(&got, out.data() + at * 4, 4);
                    worst_float = std::max(worst_float, std::fabs(got - want[i]));
                } else {
                    int16_t got;
                    std::memcpy(&got, out.data() + at * 2, 2);
                    // Full scale is not symmetric: 1.0 * 32768 would not fit in 16 bits, so the
                    // top is held at 32767 while -32768 stays reachable.
                    const double scaled = std::clamp(want[i] * 32768.0, -32768.0, 32767.0);
                    worst = std::max(worst, std::abs(got - static_cast<int>(std::lround(scaled))));
                }
            }
        }
        // The mixer gets its gains as floats and the reference uses doubles, so a value near a
        // half may round the other way; one step is allowed for that.
        EXPECT_LE(worst, 1) << s.channels << "->" << s.output_channels << " master " << s.master;
        EXPECT_LT(worst_float, 1e-5) << s.channels << "->" << s.output_channels;
    }
}

TEST(AudioMix, KnownSamples) {
    struct Case {
        const char* what;
        MixSetup setup;
        int input_channel;
        int16_t input;
        int16_t left;
        int16_t right;
    };
    // Worked by the rules above: SL alone is 32767 * 0.7071 = 23169.8, so 23170, which is below
    // the limiter's knee. At master 200 the sample becomes 1.99994, the limiter brings it to about
    // 0.97143, and times 32768 that is 31832.
    const Case cases[] = {
        {"SL alone downmixed to stereo", {8, 2, false, false, 1.0f}, 4, 32767, 23170, 0},
        {"master 200 meets the limiter", {2, 2, false, false, 2.0f}, 0, 32767, 31832, 0},
        {"master 100 passes unchanged", {2, 2, false, false, 1.0f}, 0, 32767, 32767, 0},
        {"negative full scale", {2, 2, false, false, 1.0f}, 1, -32768, 0, -32768},
        {"LFE is dropped in stereo", {8, 2, false, false, 1.0f}, 3, 32767, 0, 0},
    };
    for (const Case& c : cases) {
        double gains[8];
        // The master goes into the gains here; passing it in the setup alone would switch the
        // limiter on without making anything louder.
        std::fill(std::begin(gains), std::end(gains), c.setup.master);
        std::vector<int16_t> in(c.setup.channels, 0);
        in[c.input_channel] = c.input;
        int16_t out[8] = {};
        runtime_audio_shape(MixFor(c.setup, 1, gains), in.data(), out);
        EXPECT_EQ(out[0], c.left) << c.what;
        EXPECT_EQ(out[1], c.right) << c.what;
    }
}

TEST(AudioMix, LimiterTamesExtremesAndNaN) {
    // A master of 2.0 is there only to enable the limiter, as the gains stay at 1. NaN must come
    // out as silence, and -0.5 is under the knee and must not change. At 5e6 the curve gives about
    // 0.99999998, whose nearest float is exactly 1.0.
    const MixSetup s{1, 1, true, false, 2.0f};
    const double gains[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    const float in[4] = {NAN, 5e6f, -5e6f, -0.5f};
    float out[4];
    runtime_audio_shape(MixFor(s, 4, gains), in, out);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 1.0f);
    EXPECT_EQ(out[2], -1.0f);
    EXPECT_EQ(out[3], -0.5f);
}

TEST_F(AudioOut, DumpHoldsTheDownmixOfAnEightChannelPort) {
    const TestSupport::TempDir dir;
    setenv("TARVEX_AUDIO_DUMP", dir.File("m").c_str(), 1);
    Switches::ResetForTests();
    // Set before the port is opened, since the line printed on opening already names the downmix.
    PortSettings::Get()->audio_channels.store(1); // stereo
    testing::internal::CaptureStdout();
    const int32_t handle = OpenPort(2);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("(type 0, 8 ch, s16, 256 frames, downmixed to stereo (device 0 ch))"),
              std::string::npos)
        << said;
    std::vector<int16_t> in(256 * 8, 0);
    for (int f = 0; f < 256; ++f) {
        in[f * 8 + 4] = 32767; // SL
    }
    // The result counts the game's own samples, 256 * 8, although only two channels reach the
    // dump.
    ASSERT_EQ(Output(handle, in.data()), 2048);
    runtime_audio_reset_for_tests();
    // The dump is taken after mixing: its name says 2 channels and it holds 256 * 2 samples, with
    // SL at 0.7071 on the left and nothing on the right.
    const std::vector<int16_t> out = ReadS16(dir.File("m.port0.2ch.s16"));
    ASSERT_EQ(out.size(), 512u);
    EXPECT_EQ(out[0], 23170);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[511], 0);
}

TEST(AudioResolve, FindsTheEntriesByImportName) {
    char nid[12];
    runtime_nid("sceAudioOutOutput", nid);
    // An import is the hashed name, then # and the library. The 12 bytes of nid include the
    // terminator that the string conversion needs.
    const std::string import = std::string(nid) + "#libSceAudioOut";
    EXPECT_EQ(runtime_audio_resolve(import.c_str()),
              reinterpret_cast<void*>(Entry<int32_t (*)(int32_t, const void*)>(Output.name)));
    // A name that matches no entry resolves to null, even with the right library after the #.
    EXPECT_EQ(runtime_audio_resolve("nonsense#libSceAudioOut"), nullptr);
}

} // namespace
