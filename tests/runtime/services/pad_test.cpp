// Gamepad input: the pad record from an SDL2 virtual gamepad, the keyboard,
// mouse look, the menu's capture, remapping, recording, the injection file,
// replay and touch-pad emulation. The keyboard, clock and mouse come from
// the test; the gamepad is SDL's own virtual joystick.
#include <SDL.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/shim/services.h"
#include "runtime/loader/nid.h"
#include "runtime/services/pad.h"
#include "runtime/switches.h"
#include "tests/runtime/loader/export_table.h"
#include "tests/support/temp_dir.h"

namespace {
namespace PadTest {

// Looks a pad entry up by name and returns it as a plain function pointer of type F, for the one
// test that compares addresses. The other tests call entries through the constants below.
template <typename F>
F Entry(const char* name) {
    return RuntimeTest::Export<F>(runtime_pad_exports, runtime_pad_export_count, name);
}

template <typename F>
using Lazy = RuntimeTest::LazyExport<F, runtime_pad_exports, runtime_pad_export_count>;

const Lazy<int32_t (*)(int32_t, int32_t, int32_t, const void*)> Open{"scePadOpen"};
const Lazy<int32_t (*)(int32_t, void*)> ReadState{"scePadReadState"};
const Lazy<int32_t (*)(int32_t, void*, int32_t)> Read{"scePadRead"};
const Lazy<int32_t (*)(int32_t, void*)> Info{"scePadGetControllerInformation"};
const Lazy<int32_t (*)(int32_t, const void*)> Vibration{"scePadSetVibration"};
const Lazy<int32_t (*)(int32_t, const void*)> LightBar{"scePadSetLightBar"};
const Lazy<int32_t (*)(int32_t)> ResetLightBar{"scePadResetLightBar"};
const Lazy<int32_t (*)(int32_t, uint8_t)> MotionSensor{"scePadSetMotionSensorState"};

// These codes have the top bit set and so are negative as int32_t, the entries' return type. The
// tests cast a result to uint32_t before comparing it.
constexpr uint32_t kBadArgument = 0x80920001;
constexpr uint32_t kBadHandle = 0x80920003;
// Bits of the record's first four bytes. Recording and replay files hold the same mask in decimal,
// where 16384 is kCross and 32768 is kSquare.
constexpr uint32_t kCross = 0x4000;
constexpr uint32_t kCircle = 0x2000;
constexpr uint32_t kSquare = 0x8000;
constexpr uint32_t kL1 = 0x400;
constexpr uint32_t kL2 = 0x100;
constexpr uint32_t kR2 = 0x200;
constexpr uint32_t kClick = 0x100000;

// The record's fields the tests look at.
struct Record {
    uint32_t buttons;
    uint8_t sticks[4];
    uint8_t analog[2];
    float orientation_w;
    uint8_t touch_count;
    uint16_t touch_x[2];
    uint16_t touch_y[2];
    uint8_t touch_id[2];
    uint8_t connected;
    uint64_t timestamp;
    uint8_t connection_count;
    // The untouched bytes are kept so that a test can compare the whole record, including parts
    // that have no field here.
    uint8_t raw[120];
};

// Picks the fields out by byte offset, since Record itself is not laid out like the guest's
// record. Touches lie 8 bytes apart: the first has x at 60, y at 62 and its id at 64, the second
// 68, 70 and 72.
Record Decode(const uint8_t* raw) {
    Record r{};
    std::memcpy(r.raw, raw, 120);
    std::memcpy(&r.buttons, raw, 4);
    std::memcpy(r.sticks, raw + 4, 4);
    std::memcpy(r.analog, raw + 8, 2);
    std::memcpy(&r.orientation_w, raw + 24, 4);
    r.touch_count = raw[52];
    for (int i = 0; i < 2; ++i) {
        std::memcpy(&r.touch_x[i], raw + 60 + 8 * i, 2);
        std::memcpy(&r.touch_y[i], raw + 62 + 8 * i, 2);
        r.touch_id[i] = raw[64 + 8 * i];
    }
    r.connected = raw[76];
    std::memcpy(&r.timestamp, raw + 80, 8);
    r.connection_count = raw[104];
    return r;
}

// What the test feeds the module.
uint8_t keys[SDL_NUM_SCANCODES];
// In microseconds. It moves only when a test moves it, so the module's time limits can be checked
// right at their edges.
uint64_t clock_us = 1'000'000;
TarvexMouseState mouse;
bool menu_open = false;

// Hands out the shared array itself, so a key that a test changes counts from the next read on.
const uint8_t* TestKeyboard() {
    return keys;
}
uint64_t TestClock() {
    return clock_us;
}
// Motion is handed out once and then cleared, while the buttons, the sensitivity and the active
// flag stay until a test changes them.
void TestMouse(TarvexMouseState* out) {
    *out = mouse;
    mouse.dx = 0.0f;
    mouse.dy = 0.0f;
}
bool MenuCaptures() {
    return menu_open;
}
// Only the second hook is set, the one that says whether the menu takes the input. The order of
// the entries decides which hook that is.
const Bridge::OverlayHooks kMenu{nullptr, MenuCaptures, nullptr, nullptr,
                                 nullptr, nullptr,      nullptr, nullptr};

// Cleared before and after each test, so neither the caller's environment nor an earlier test
// leaks in. A switch that a new test sets belongs in this list.
constexpr const char* kSwitches[] = {"TARVEX_PAD_MAP", "TARVEX_KEY_MAP", "TARVEX_PAD_RECORD",
                                     "TARVEX_PAD_FILE", "TARVEX_PAD_REPLAY"};

// Gives each test a fresh module fed by the variables above. A test sets keys, mouse, clock or
// menu_open and then calls Take, which makes the module read them and returns the decoded record.
// A test that sets a switch must call Switches::ResetForTests afterwards and before its first
// read.
class Pad : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kSwitches) {
            unsetenv(name);
        }
        // Comes after the switches are cleared, so that values remembered from before cannot
        // outlast the clearing.
        Restart();
        std::memset(keys, 0, sizeof keys);
        clock_us = 1'000'000;
        mouse = {};
        menu_open = false;
        Bridge::SetOverlayHooks(&kMenu);
        const runtime_pad_sources sources{TestKeyboard, TestClock, TestMouse};
        runtime_pad_set_sources_for_tests(&sources);
    }
    void TearDown() override {
        runtime_pad_set_sources_for_tests(nullptr);
        Bridge::SetOverlayHooks(nullptr);
        for (const char* name : kSwitches) {
            unsetenv(name);
        }
        Restart();
    }
    // Forgets the module's state and the switches it read.
    static void Restart() {
        runtime_pad_reset_for_tests();
        Switches::ResetForTests();
    }
    // The buffer is filled with 0xAA first, so a byte the module leaves unwritten shows up in a
    // comparison. Handle 1 can be read without a call to Open, unlike vibration and the light bar,
    // which need one.
    static Record Take() {
        uint8_t raw[120];
        std::memset(raw, 0xAA, sizeof raw);
        EXPECT_EQ(ReadState(1, raw), 0);
        return Decode(raw);
    }
    // One read with the module's output captured.
    static std::string TakeSaying(Record* out = nullptr) {
        testing::internal::CaptureStdout();
        const Record r = Take();
        if (out != nullptr) {
            *out = r;
        }
        return testing::internal::GetCapturedStdout();
    }
    // Replaces the file's old content. The stream is a temporary that closes at the end of the
    // statement, so the text is written out before the next read of the pad.
    static void Write(const std::string& path, const std::string& text) {
        std::ofstream(path) << text;
    }
};

// Without a gamepad and with no key held, the record still says connected, with a connection count
// of 1. The sticks rest at 128, the orientation's w is 1, the timestamp is the test's clock, and
// each other byte is zero.
TEST_F(Pad, NeutralRecordWithoutInput) {
    const Record r = Take();
    uint8_t expected[120] = {};
    std::memset(expected + 4, 128, 4);
    const float one = 1.0f;
    std::memcpy(expected + 24, &one, 4);
    expected[76] = 1;
    std::memcpy(expected + 80, &clock_us, 8);
    expected[104] = 1;
    EXPECT_EQ(std::memcmp(r.raw, expected, 120), 0);
}

TEST_F(Pad, EntriesCheckHandlesAndPointers) {
    uint8_t raw[120 * 2];
    const uint8_t motors[2] = {1, 2};
    EXPECT_EQ(static_cast<uint32_t>(LightBar(1, motors)), kBadHandle); // not opened yet
    EXPECT_EQ(static_cast<uint32_t>(Vibration(1, motors)), kBadHandle);
    // User 7 gets handle 1 as well. The call has to stand before the table, whose vibration and
    // light bar rows need an opened pad.
    EXPECT_EQ(Open(7, 0, 0, nullptr), 1);
    struct Case {
        const char* what;
        int32_t result;
        uint32_t expected;
    };
    // The calls run while the table is being built, from top to bottom. Reading accepts handle 2,
    // while vibration and the light bar accept only the opened one. A count of 64 is the largest
    // allowed, yet one record is returned.
    const Case cases[] = {
        {"read state handle 0", ReadState(0, raw), kBadHandle},
        {"read state null", ReadState(1, nullptr), kBadArgument},
        {"read handle -1", Read(-1, raw, 1), kBadHandle},
        {"read count 0", Read(1, raw, 0), kBadArgument},
        {"read count 65", Read(1, raw, 65), kBadArgument},
        {"read null", Read(1, nullptr, 1), kBadArgument},
        {"read one", Read(2, raw, 64), 1},
        {"info handle 0", Info(0, raw), kBadHandle},
        {"info null", Info(1, nullptr), kBadArgument},
        {"vibration handle 2", Vibration(2, motors), kBadHandle},
        {"vibration null", Vibration(1, nullptr), kBadArgument},
        {"vibration", Vibration(1, motors), 0},
        {"light bar handle 2", LightBar(2, motors), kBadHandle},
        {"light bar", LightBar(1, motors), 0},
        {"reset light bar", ResetLightBar(1), 0},
        {"motion sensor", MotionSensor(1, 1), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<uint32_t>(c.result), c.expected) << c.what;
    }
}

TEST_F(Pad, ControllerInformation) {
    uint8_t info[28];
    std::memset(info, 0xAA, sizeof info);
    ASSERT_EQ(Info(1, info), 0);
    uint8_t expected[28] = {};
    const float density = 44.86f;
    std::memcpy(expected, &density, 4);
    // The size of the touch pad. The emulated touches are placed by it: x is 480 or 1440, a
    // quarter and three quarters of 1920, and y is 471, half of 943 rounded down.
    const uint16_t size[2] = {1920, 943};
    std::memcpy(expected + 4, size, 4);
    expected[8] = 2;
    expected[9] = 2;
    expected[11] = 1;
    expected[12] = 1;
    EXPECT_EQ(std::memcmp(info, expected, 28), 0);
}

TEST_F(Pad, KeyboardButtonsAndStickPairs) {
    struct Case {
        std::vector<SDL_Scancode> held;
        uint32_t buttons;
        uint8_t sticks[4];
        uint8_t analog[2];
    };
    // Opposite keys held together give 127, which is (0 + 255) / 2 rounded down, one below the
    // resting 128. The right arrow sets its direction button and also pushes the right stick. A
    // trigger key sets both its button bit and the full analog value of 255.
    const Case cases[] = {
        {{SDL_SCANCODE_A, SDL_SCANCODE_D}, 0, {127, 128, 128, 128}, {0, 0}},
        {{SDL_SCANCODE_D}, 0, {255, 128, 128, 128}, {0, 0}},
        {{SDL_SCANCODE_A, SDL_SCANCODE_W}, 0, {0, 0, 128, 128}, {0, 0}},
        {{SDL_SCANCODE_RIGHT}, 0x20, {128, 128, 255, 128}, {0, 0}},
        {{SDL_SCANCODE_SPACE, SDL_SCANCODE_R}, kCross | kL2, {128, 128, 128, 128}, {255, 0}},
        {{SDL_SCANCODE_F, SDL_SCANCODE_ESCAPE}, kR2 | kCircle, {128, 128, 128, 128}, {0, 255}},
    };
    for (const Case& c : cases) {
        // The array is shared, so keys of the row before would otherwise still be held.
        std::memset(keys, 0, sizeof keys);
        for (const SDL_Scancode key : c.held) {
            keys[key] = 1;
        }
        const Record r = Take();
        EXPECT_EQ(r.buttons, c.buttons) << SDL_GetScancodeName(c.held[0]);
        EXPECT_EQ(std::memcmp(r.sticks, c.sticks, 4), 0) << SDL_GetScancodeName(c.held[0]);
        EXPECT_EQ(std::memcmp(r.analog, c.analog, 2), 0) << SDL_GetScancodeName(c.held[0]);
    }
}

// The lines of a read that speak of the button maps, in order.
std::vector<std::string> MapLines(const std::string& said) {
    std::vector<std::string> lines;
    std::istringstream in{said};
    for (std::string line; std::getline(in, line);) {
        // A read may print other lines too, such as a gamepad being connected. Only those about
        // the maps are kept, so the whole list can be compared.
        if (line.starts_with("Runtime: TARVEX_") || line.starts_with("Runtime: pad map")) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Each item a map leaves out, whole or in part, is named once, under the
// switch's own name, with every reason.
TEST_F(Pad, KeyMapAndItsErrors) {
    // Commas separate the items and bars the alternative keys, and blanks around names do not
    // count. Of the items, cross is taken whole, while triangle and l1 are taken in part.
    setenv("TARVEX_KEY_MAP",
           "cross = Return | X, square, bogus=Q, circle=Nokey, triangle=A|B|C|D|E|F, zz=yy, "
           "l1=Nokey|L",
           1);
    Switches::ResetForTests();
    // X is the second name given for cross, so a single alternative is enough to press it.
    keys[SDL_SCANCODE_X] = 1;
    Record r;
    const std::string said = TakeSaying(&r);
    EXPECT_EQ(r.buttons, kCross);
    // The complaints follow the order of the items. An item with two faults, like zz=yy, gets one
    // line with both reasons. The three remapped buttons are cross, triangle and l1; circle got no
    // usable key and keeps its default.
    const std::vector<std::string> expected = {
        "Runtime: TARVEX_KEY_MAP: ignored 'square': expected button=name",
        "Runtime: TARVEX_KEY_MAP: ignored 'bogus=Q': 'bogus' is no button",
        "Runtime: TARVEX_KEY_MAP: ignored 'circle=Nokey': 'Nokey' is no key",
        "Runtime: TARVEX_KEY_MAP: 'triangle=A|B|C|D|E|F' taken in part: four names at most, "
        "'E|F' left out",
        "Runtime: TARVEX_KEY_MAP: ignored 'zz=yy': 'zz' is no button; 'yy' is no key",
        "Runtime: TARVEX_KEY_MAP: 'l1=Nokey|L' taken in part: 'Nokey' is no key",
        "Runtime: pad map: 0 gamepad and 3 keyboard buttons remapped",
    };
    EXPECT_EQ(MapLines(said), expected) << said;
    // Space no longer gives cross; Escape still gives circle; D gives triangle.
    std::memset(keys, 0, sizeof keys);
    keys[SDL_SCANCODE_SPACE] = 1;
    keys[SDL_SCANCODE_ESCAPE] = 1;
    keys[SDL_SCANCODE_B] = 1;
    // 0x1000 is triangle's bit, set here by B, the second of its four accepted names.
    EXPECT_EQ(Take().buttons, kCircle | 0x1000u);
}

TEST_F(Pad, TouchPadEmulationFromTab) {
    struct Step {
        uint64_t at_ms;
        bool tab;
        bool touch;
        bool click;
    };
    // Tab for one read: a touch for 200 ms, the click from 50 to 100 ms.
    const Step steps[] = {
        {0, true, true, false},    {10, false, true, false},   {49, false, true, false},
        {50, false, true, true},   {99, false, true, true},    {100, false, true, false},
        {199, false, true, false}, {200, false, false, false}, {400, false, false, false},
    };
    const uint64_t base = clock_us;
    for (const Step& s : steps) {
        // The steps hold times since the first press, not gaps between reads. The pairs 49 and 50,
        // 99 and 100, 199 and 200 lie on both sides of each limit, which shows that a limit
        // belongs to the later state.
        clock_us = base + s.at_ms * 1000;
        keys[SDL_SCANCODE_TAB] = s.tab ? 1 : 0;
        const Record r = Take();
        EXPECT_EQ(r.touch_count, s.touch ? 1 : 0) << s.at_ms;
        EXPECT_EQ((r.buttons & kClick) != 0, s.click) << s.at_ms;
        EXPECT_EQ(r.buttons & 0xC0000000u, 0u) << "virtual bits never reach the game";
        if (s.touch) {
            EXPECT_EQ(r.touch_x[0], 480);
            EXPECT_EQ(r.touch_y[0], 471);
            EXPECT_EQ(r.touch_id[0], 0);
        }
    }
    // Backspace touches the right half, or the left one while l1 is held.
    keys[SDL_SCANCODE_BACKSPACE] = 1;
    EXPECT_EQ(Take().touch_x[0], 1440);
    keys[SDL_SCANCODE_BACKSPACE] = 0;
    // One second is well past the 200 ms of the first touch, and the read with the key up lets the
    // module see the release. The next press then starts a touch of its own.
    clock_us += 1'000'000;
    Take();
    keys[SDL_SCANCODE_BACKSPACE] = 1;
    keys[SDL_SCANCODE_1] = 1;
    const Record left = Take();
    EXPECT_EQ(left.touch_x[0], 480);
    // l1 itself still reaches the game. There is no click yet, since that starts 50 ms into the
    // touch.
    EXPECT_EQ(left.buttons, kL1);
}

TEST_F(Pad, MenuCaptureLatchesHeldInput) {
    keys[SDL_SCANCODE_SPACE] = 1;
    keys[SDL_SCANCODE_D] = 1;
    keys[SDL_SCANCODE_TAB] = 1;
    // A button, a stick and a touch are held at once, so each of the three kinds of input has to
    // be withheld while the menu is open.
    menu_open = true;
    Record r = Take();
    EXPECT_EQ(r.buttons, 0u);
    EXPECT_EQ(r.sticks[0], 128);
    EXPECT_EQ(r.touch_count, 0);
    menu_open = false;
    // Held through the close: suppressed until released.
    r = Take();
    EXPECT_EQ(r.buttons, 0u);
    EXPECT_EQ(r.sticks[0], 128);
    EXPECT_EQ(r.touch_count, 0);
    keys[SDL_SCANCODE_D] = 0;
    keys[SDL_SCANCODE_SPACE] = 0;
    keys[SDL_SCANCODE_TAB] = 0;
    // The module notices a release only when it reads the pad. Without this read the keys pressed
    // next would still count as held since the menu closed and stay suppressed.
    Take();
    keys[SDL_SCANCODE_D] = 1;
    keys[SDL_SCANCODE_SPACE] = 1;
    r = Take();
    EXPECT_EQ(r.buttons, kCross);
    EXPECT_EQ(r.sticks[0], 255);
}

TEST_F(Pad, MouseLookDeflectsTheRightStick) {
    mouse.active = 1;
    mouse.dx = 10.0f;
    // The vertical sensitivity and motion stay zero, so the stick's other axis must remain at 128.
    mouse.sensitivity_x = 1.0f;
    mouse.buttons = 1; // left button
    const Record r = Take();
    // The first read counts as 16,667 us: 10 units per 60th of a second,
    // times 4, on the response curve.
    const double v = 10.0 * 16666.666 / 16667.0 * 4.0;
    // With v close to 40, (40 / 103) to the power 0.9 is about 0.427, times 103 is about 44, and
    // 24 more makes 68, so the stick reads 196. From v = 103 on the result is 103 + 24 = 127, the
    // full deflection.
    const double magnitude =
        std::min(std::pow(std::min(v / 103.0, 1.0), 0.9) * 103.0 + 24.0, 127.0);
    EXPECT_EQ(r.sticks[2], 128 + std::lround(magnitude));
    EXPECT_EQ(r.sticks[3], 128);
    // The left mouse button acts as r2, with its analog value at the maximum.
    EXPECT_EQ(r.buttons, kR2);
    EXPECT_EQ(r.analog[1], 255);
    // The offset stays until the next window closes without motion.
    clock_us += 8000;
    EXPECT_EQ(Take().sticks[2], 128 + std::lround(magnitude));
    // 8000 + 9000 = 17,000 us have now passed since the first read, more than the 16,667 of one
    // window. The motion was handed out only once, so this window closes empty and the stick
    // returns to the centre.
    clock_us += 9000;
    EXPECT_EQ(Take().sticks[2], 128);
}

TEST_F(Pad, InjectionFileArmsReplayAndPinsInput) {
    const TestSupport::TempDir dir;
    const std::string file = dir.File("inject.txt");
    const std::string replay = dir.File("replay.txt");
    // A sample line holds the time in milliseconds, the button mask, four stick values and two
    // analog values. The first has 511 for an analog value, which is limited to 255. The third
    // line is no sample, and only the two before it are counted.
    Write(replay,
          "0 32768 10 20 30 40 511 5\n100 4 1 2 3 4 0 0\nthis line is bad\n7 7 7 7 7 7 7 7\n");
    // The word replay starts the replay file. cross presses a button, and lx=300 pins a stick
    // axis, limited to 255. The other two words are reported and do not stop the rest from being
    // used.
    Write(file, "replay cross lx=300 bogus ly=x\n");
    setenv("TARVEX_PAD_FILE", file.c_str(), 1);
    setenv("TARVEX_PAD_REPLAY", replay.c_str(), 1);
    Switches::ResetForTests();
    Record r;
    const std::string said = TakeSaying(&r);
    EXPECT_NE(said.find("Runtime: pad replay: line 3 is not eight numbers"), std::string::npos)
        << said;
    EXPECT_NE(said.find("Runtime: pad replay of 2 samples from " + replay + "\n"),
              std::string::npos);
    EXPECT_NE(said.find("Runtime: pad file: ignored 'bogus'\n"), std::string::npos);
    EXPECT_NE(said.find("Runtime: pad file: ignored 'ly=x'\n"), std::string::npos);
    // -1 stands for an axis the file does not pin, which is left to the other sources.
    EXPECT_NE(said.find("Runtime: pad file: buttons 0x4000 sticks 255 -1 -1 -1\n"),
              std::string::npos);
    // Buttons from the replay and the injection file are combined. On a stick the pinned axis
    // wins, so lx is 255 instead of the sample's 10, and the other three come from the sample.
    EXPECT_EQ(r.buttons, kSquare | kCross);
    const uint8_t sticks[4] = {255, 20, 30, 40};
    EXPECT_EQ(std::memcmp(r.sticks, sticks, 4), 0);
    EXPECT_EQ(r.analog[0], 255);
    EXPECT_EQ(r.analog[1], 5);
    // 100 ms after the start the second sample is due, with button mask 4 and a second stick value
    // of 2.
    clock_us += 100'000;
    r = Take();
    EXPECT_EQ(r.buttons, 0x4u | kCross);
    EXPECT_EQ(r.sticks[1], 2);
    // More than 500 ms after the last sample the replay lets go.
    clock_us += 501'000;
    EXPECT_NE(TakeSaying(&r).find("Runtime: pad replay finished\n"), std::string::npos);
    // What the injection file pins does not end with the replay, so cross stays pressed. The axis
    // that only the replay moved goes back to 128.
    EXPECT_EQ(r.buttons, kCross);
    EXPECT_EQ(r.sticks[1], 128);
    // A changed file is read again after 20 ms.
    Write(file, "circle\n");
    clock_us += 20'000;
    EXPECT_NE(TakeSaying(&r).find("Runtime: pad file: buttons 0x2000 sticks -1 -1 -1 -1\n"),
              std::string::npos);
    // The new content replaces the old as a whole: cross is released, and lx is no longer pinned.
    EXPECT_EQ(r.buttons, kCircle);
    EXPECT_EQ(r.sticks[0], 128);
}

TEST_F(Pad, RecordingWritesOnlyChanges) {
    const TestSupport::TempDir dir;
    const std::string path = dir.File("rec.txt");
    setenv("TARVEX_PAD_RECORD", path.c_str(), 1);
    Switches::ResetForTests();
    keys[SDL_SCANCODE_F9] = 1;
    EXPECT_NE(TakeSaying().find("Runtime: pad recording started (" + path + ", F9 stops)\n"),
              std::string::npos);
    // F9 is let go so that the press further down is a new one, which stops the recording.
    keys[SDL_SCANCODE_F9] = 0;
    for (int i = 0; i < 5; ++i) {
        clock_us += 16'000;
        Take();
    }
    keys[SDL_SCANCODE_SPACE] = 1;
    keys[SDL_SCANCODE_D] = 1;
    clock_us += 16'000;
    Take();
    // A second read with nothing changed must not add a line.
    Take();
    keys[SDL_SCANCODE_F9] = 1;
    EXPECT_NE(TakeSaying().find("Runtime: pad recording stopped (" + path + ")\n"),
              std::string::npos);
    std::ifstream f(path);
    std::stringstream text;
    text << f.rdbuf();
    // The fields are those of a replay file. The first line holds the neutral state at the start.
    // Five quiet reads of 16 ms add nothing, and the change comes with the sixth step, at 6 * 16 =
    // 96 ms, with 16384 for cross and 255 for the stick pushed right.
    EXPECT_EQ(text.str(), "0 0 128 128 128 128 0 0\n96 16384 255 128 128 128 0 0\n");
}

// --- With a virtual gamepad ---------------------------------------------------

class PadGamepad : public Pad {
protected:
    void SetUp() override {
        Pad::SetUp();
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        Attach();
    }
    void TearDown() override {
        Detach();
        Pad::TearDown();
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    }
    void Attach() {
        SDL_VirtualJoystickDesc desc{};
        // SDL refuses a description whose version it does not know, so this field has to be filled
        // in.
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        desc.name = "Virtual Pad";
        // SDL takes a plain function pointer here, so the lambda can capture nothing and leaves
        // the motor strengths in a static array.
        desc.Rumble = [](void*, Uint16 low, Uint16 high) {
            rumble[0] = low;
            rumble[1] = high;
            return 0;
        };
        index = SDL_JoystickAttachVirtualEx(&desc);
        ASSERT_GE(index, 0) << SDL_GetError();
        joystick = SDL_JoystickOpen(index);
        ASSERT_NE(joystick, nullptr) << SDL_GetError();
    }
    void Detach() {
        // A test may detach the gamepad itself, and TearDown also runs when SetUp failed half way.
        // The null check makes a further call harmless in both cases.
        if (joystick != nullptr) {
            SDL_JoystickClose(joystick);
            SDL_JoystickDetachVirtual(index);
            joystick = nullptr;
        }
    }
    void Button(SDL_GameControllerButton button, bool down) {
        // The new state takes effect at SDL's next joystick update, not at once.
        SDL_JoystickSetVirtualButton(joystick, button, down ? 1 : 0);
    }
    void Axis(SDL_GameControllerAxis axis, int16_t value) {
        SDL_JoystickSetVirtualAxis(joystick, axis, value);
    }
    // The raw axis whose mapped trigger value is v (SDL scales the raw
    // range onto 0 ... 32767 with its own rounding).
    void Trigger(SDL_GameControllerAxis axis, int value) {
        // SDL counts how often a controller is opened, so closing this handle at the end does not
        // close one the module may hold.
        SDL_GameController* own = SDL_GameControllerOpen(index);
        ASSERT_NE(own, nullptr);
        int low = -32768;
        int high = 32767;
        // Finds the smallest raw value that maps to at least the wanted one, halving the range
        // each time. This relies on the mapped value not falling as the raw one rises.
        while (low < high) {
            // Written this way the middle rounds towards low even for negative numbers. With low =
            // -3 and high = -2 it gives -3, while (low + high) / 2 would give -2, and the loop
            // would not end.
            const int middle = low + (high - low) / 2;
            Axis(axis, static_cast<int16_t>(middle));
            SDL_GameControllerUpdate();
            if (SDL_GameControllerGetAxis(own, axis) >= value) {
                high = middle;
            } else {
                low = middle + 1;
            }
        }
        // The last probe may have been a different value, so the result is set and updated once
        // more before it is checked for an exact match.
        Axis(axis, static_cast<int16_t>(low));
        SDL_GameControllerUpdate();
        EXPECT_EQ(SDL_GameControllerGetAxis(own, axis), value);
        SDL_GameControllerClose(own);
    }
    int index = -1;
    SDL_Joystick* joystick = nullptr;
    // Static because the callback has no object to write to. It keeps its values between tests.
    static inline Uint16 rumble[2];
};

TEST_F(PadGamepad, ButtonsSticksAndTriggers) {
    Record r;
    const std::string said = TakeSaying(&r);
    EXPECT_NE(said.find("Runtime: gamepad connected: Virtual Pad\n"), std::string::npos) << said;
    EXPECT_EQ(r.connection_count, 1);
    Button(SDL_CONTROLLER_BUTTON_A, true);
    Button(SDL_CONTROLLER_BUTTON_DPAD_LEFT, true);
    Axis(SDL_CONTROLLER_AXIS_LEFTX, -32768);
    Axis(SDL_CONTROLLER_AXIS_LEFTY, 32767);
    // (255 + 32768) / 256 rounds down to 128, so this is the largest raw value that still reads as
    // the centre.
    Axis(SDL_CONTROLLER_AXIS_RIGHTX, 255);
    // The analog value is the trigger's divided by 128: 3968 gives 31 and 3840 gives 30. These lie
    // on the two sides of the press limit, so l2 counts as pressed and r2 does not, though both
    // analog values are reported.
    Trigger(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 3968);
    Trigger(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 3840);
    r = Take();
    EXPECT_EQ(r.buttons, kCross | 0x80u | kL2);
    const uint8_t sticks[4] = {0, 255, 128, 128};
    EXPECT_EQ(std::memcmp(r.sticks, sticks, 4), 0);
    EXPECT_EQ(r.analog[0], 31);
    EXPECT_EQ(r.analog[1], 30);

    testing::internal::CaptureStdout();
    // Two reads have been made so far. The count starts anew in each test through the reset in
    // SetUp.
    runtime_pad_report();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: pad reads=2, gamepad=Virtual Pad\n");
    // A disconnect closes it; the next gamepad counts as a second connection.
    Detach();
    // The button and stick were never released, so the neutral result comes from the gamepad being
    // gone.
    r = Take();
    EXPECT_EQ(r.buttons, 0u);
    Attach();
    Take(); // connects it
    EXPECT_EQ(Take().connection_count, 2);
}

TEST_F(PadGamepad, MapSwapsFaceButtons) {
    // Each button takes the other's source. Pressing them one after the other shows that neither
    // still answers to its old source as well.
    setenv("TARVEX_PAD_MAP", "cross=b,circle=a", 1);
    Switches::ResetForTests();
    Button(SDL_CONTROLLER_BUTTON_B, true);
    Record r;
    const std::string said = TakeSaying(&r);
    EXPECT_NE(said.find("Runtime: pad map: 2 gamepad and 0 keyboard buttons remapped\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(r.buttons, kCross);
    Button(SDL_CONTROLLER_BUTTON_B, false);
    Button(SDL_CONTROLLER_BUTTON_A, true);
    EXPECT_EQ(Take().buttons, kCircle);
}

TEST_F(PadGamepad, UnknownSourceKeepsTheDefault) {
    // south is another name for the button SDL calls A, which is also the default source of cross.
    // One press therefore tests both items: the bad one has to leave the default in place, and the
    // good one has to add r2.
    setenv("TARVEX_PAD_MAP", "cross=nosuch, r2=south", 1);
    Switches::ResetForTests();
    Button(SDL_CONTROLLER_BUTTON_A, true);
    Record r;
    const std::string said = TakeSaying(&r);
    EXPECT_EQ(MapLines(said),
              (std::vector<std::string>{
                  "Runtime: TARVEX_PAD_MAP: ignored 'cross=nosuch': 'nosuch' is no gamepad button",
                  "Runtime: pad map: 1 gamepad and 0 keyboard buttons remapped"}))
        << said;
    // south now also means r2 (with a full analog), and still cross.
    EXPECT_EQ(r.buttons, kCross | kR2);
    EXPECT_EQ(r.analog[1], 255);
}

TEST_F(PadGamepad, VibrationRumblesTheGamepad) {
    // Vibration needs an opened pad. No read comes before it, so the gamepad has to be found
    // without one.
    ASSERT_EQ(Open(1, 0, 0, nullptr), 1);
    // Clears what an earlier test may have left in the static array.
    rumble[0] = rumble[1] = 0;
    const uint8_t motors[2] = {2, 255};
    ASSERT_EQ(Vibration(1, motors), 0);
    // A motor strength of 8 bits is widened to SDL's 16 by multiplying with 257, so 2 becomes 514
    // and 255 becomes exactly 65535. The first motor goes to the low-frequency side, the second to
    // the high one.
    EXPECT_EQ(rumble[0], 2 * 257);
    EXPECT_EQ(rumble[1], 65535);
}

TEST_F(PadGamepad, DescribeNamesTheGamepad) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(runtime_pad_describe(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Gamepad: type=virtual south=a east=b west=x north=y name=Virtual Pad\n");
}

// An import name is the function's encoded name, a # and the library. The resolver must return the
// very address that the export table holds.
TEST(PadResolve, FindsTheEntriesByImportName) {
    char nid[12];
    runtime_nid("scePadReadState", nid);
    const std::string import = std::string(nid) + "#libScePad";
    EXPECT_EQ(runtime_pad_resolve(import.c_str()),
              reinterpret_cast<void*>(Entry<int32_t (*)(int32_t, void*)>("scePadReadState")));
}

} // namespace PadTest
} // namespace
