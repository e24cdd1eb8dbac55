// The window on a real X server (Xvfb): creation, event routing of the
// text entry, overlay and mouse look, F7, the bridge's text entry and the
// orderly close. Events are pushed through SDL as the system would queue
// them; the test thread plays the window thread.
#include <SDL.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "gpu/shim/services.h"
#include "gpu/shim/tarvexgpu.h"
#include "gpu/shim/window.h"
#include "port/port_settings.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"

extern char** environ;

namespace {

class WindowEnvironment : public testing::Environment {
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_TRUE(TestSupport::EnsureDisplay());
        // F7 saves the settings: into a file of this run, never the caller's.
        static TestSupport::TempDir dir;
        setenv("TARVEX_CONFIG", dir.File("tarvex.ini").c_str(), 1);
    }
};
[[maybe_unused]] testing::Environment* const kWindowEnvironment =
    testing::AddGlobalTestEnvironment(new WindowEnvironment);

// What reached the overlay, and whether it takes events or input.
struct OverlayProbe {
    std::vector<SDL_Keycode> keys;
    bool consume_keys = false;
    bool captures = false;
};
OverlayProbe probe;

const Bridge::OverlayHooks kOverlay{
    [](const SDL_Event& e) {
        if (e.type == SDL_KEYDOWN) {
            probe.keys.push_back(e.key.keysym.sym);
            return probe.consume_keys;
        }
        return false;
    },
    [] { return probe.captures; },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

void PushKey(SDL_Keycode key, bool repeat = false) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = key;
    e.key.repeat = repeat ? 1 : 0;
    SDL_PushEvent(&e);
}

void PushText(const char* text) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    std::strncpy(e.text.text, text, sizeof(e.text.text) - 1);
    SDL_PushEvent(&e);
}

void PushPadButton(Uint8 button) {
    SDL_Event e{};
    e.type = SDL_CONTROLLERBUTTONDOWN;
    e.cbutton.button = button;
    SDL_PushEvent(&e);
}

void PushMotion(int dx, int dy) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.xrel = dx;
    e.motion.yrel = dy;
    SDL_PushEvent(&e);
}

void PushButton(Uint8 button, bool down) {
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.button = button;
    SDL_PushEvent(&e);
}

class Window : public testing::Test {
protected:
    static Frontend::WindowSDL& Get() {
        static auto* window = new Frontend::WindowSDL(640, 360, "Probe");
        return *window;
    }
    void SetUp() override {
        probe = {};
        Bridge::SetOverlayHooks(&kOverlay);
        PortSettings::Get()->mouse_look.store(true);
        PortSettings::Get()->display_mode.store(0);
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        // Another test's window (in a child) may have taken the focus: take
        // it back and wait for the server to say so.
        SDL_SetWindowInputFocus(window.GetSDLWindow());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
        while (window.PollEvents() && !window.Focused() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        ASSERT_TRUE(window.Focused());
        probe.keys.clear();
    }
    void TearDown() override { Bridge::SetOverlayHooks(nullptr); }
    // Starts a text entry and lets the next poll begin it.
    void BeginEntry(const char* initial) {
        window.BeginTextInput(initial, "Name");
        ASSERT_TRUE(window.PollEvents());
    }
    s32 Entry(std::string& text) { return window.PollTextInput(text); }

    Frontend::WindowSDL& window = Get();
};

TEST_F(Window, CreatedOnX11WithNativeHandles) {
    EXPECT_EQ(window.System(), Frontend::WindowSystemType::X11);
    EXPECT_NE(window.NativeDisplay(), nullptr);
    EXPECT_NE(window.NativeWindow(), 0u);
    EXPECT_GT(window.Width(), 0);
    EXPECT_GT(window.Height(), 0);
    EXPECT_EQ(window.CurrentDisplayMode(), 0);
    EXPECT_TRUE(window.IsOpen());
}

TEST_F(Window, TextEntryTakesTextAndKeys) {
    BeginEntry("");
    PushText("\xC3\xA9"); // a two-byte character
    PushText("ab");
    PushKey(SDLK_BACKSPACE);
    PushKey(SDLK_a); // its character arrives as text; the key goes nowhere
    ASSERT_TRUE(window.PollEvents());
    std::string text;
    EXPECT_EQ(Entry(text), 0);
    EXPECT_EQ(text, "\xC3\xA9"
                    "a");
    EXPECT_TRUE(probe.keys.empty());
    EXPECT_STREQ(SDL_GetWindowTitle(window.GetSDLWindow()), "Probe \xE2\x80\x94 Name: \xC3\xA9"
                                                            "a_  (Enter = OK, Esc = cancel)");
    PushKey(SDLK_BACKSPACE);
    PushKey(SDLK_BACKSPACE); // both bytes of the character go
    PushKey(SDLK_BACKSPACE); // on an empty text nothing happens
    ASSERT_TRUE(window.PollEvents());
    EXPECT_EQ(Entry(text), 0);
    EXPECT_EQ(text, "");
    PushKey(SDLK_ESCAPE);
    PushKey(SDLK_b); // the entry has ended: this one reaches the overlay
    ASSERT_TRUE(window.PollEvents());
    EXPECT_EQ(Entry(text), 2);
    EXPECT_EQ(probe.keys, std::vector<SDL_Keycode>{SDLK_b});
    EXPECT_STREQ(SDL_GetWindowTitle(window.GetSDLWindow()), "Probe");
}

TEST_F(Window, TextEntryEndsOnEnterKeysAndPadButtons) {
    const struct {
        void (*push)();
        s32 result;
    } cases[] = {
        {[] { PushKey(SDLK_RETURN); }, 1},
        {[] { PushKey(SDLK_KP_ENTER); }, 1},
        {[] { PushKey(SDLK_ESCAPE); }, 2},
        {[] { PushPadButton(SDL_CONTROLLER_BUTTON_A); }, 1},
        {[] { PushPadButton(SDL_CONTROLLER_BUTTON_B); }, 2},
    };
    for (const auto& c : cases) {
        BeginEntry("x");
        PushPadButton(SDL_CONTROLLER_BUTTON_X); // other pad buttons do not end it
        c.push();
        ASSERT_TRUE(window.PollEvents());
        std::string text;
        EXPECT_EQ(Entry(text), c.result);
        EXPECT_EQ(text, "x");
    }
}

TEST_F(Window, F7TogglesMouseLookOnceAndNotWhenTheOverlayTakesIt) {
    auto& look = PortSettings::Get()->mouse_look;
    PushKey(SDLK_F7);
    PushKey(SDLK_F7, true); // held down: repeats are ignored
    ASSERT_TRUE(window.PollEvents());
    EXPECT_FALSE(look.load());
    probe.consume_keys = true;
    PushKey(SDLK_F7);
    ASSERT_TRUE(window.PollEvents());
    EXPECT_FALSE(look.load());
    probe.consume_keys = false;
    PushKey(SDLK_F7);
    ASSERT_TRUE(window.PollEvents());
    EXPECT_TRUE(look.load());
}

// F7 saves the user's file as they wrote it: their comment, blank line,
// unknown key and line ends, their preset where a switch set another for
// this run, and no value only a switch set.
TEST_F(Window, F7SavesTheUsersFileWithoutTheSwitchValues) {
    const char* path = PortSettings::ConfigPath();
    const std::string users = "# my settings, keep this comment\r\n"
                              "\r\n"
                              "my_unknown_key=hello\r\n"
                              "preset=1\r\n";
    std::FILE* file = std::fopen(path, "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(users.data(), 1, users.size(), file);
    std::fclose(file);
    setenv("TARVEX_UPSCALE_PRESET", "4", 1);
    setenv("TARVEX_ASYNC_SHADERS", "0", 1);
    testing::internal::CaptureStdout();
    PortSettings::Load();
    testing::internal::GetCapturedStdout();
    unsetenv("TARVEX_UPSCALE_PRESET");
    unsetenv("TARVEX_ASYNC_SHADERS");
    PortSettings::Values& settings = *PortSettings::Get();
    EXPECT_EQ(settings.preset, 4);
    EXPECT_FALSE(settings.async_shaders);

    PushKey(SDLK_F7);
    ASSERT_TRUE(window.PollEvents());
    EXPECT_FALSE(settings.mouse_look.load());
    std::string saved(1 << 16, '\0');
    file = std::fopen(path, "rb");
    ASSERT_NE(file, nullptr);
    saved.resize(std::fread(saved.data(), 1, saved.size(), file));
    std::fclose(file);
    EXPECT_EQ(saved.substr(0, users.size()), users);
    EXPECT_NE(saved.find("\r\nmouse_look=0\r\n"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("preset=4"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("async_shaders=0"), std::string::npos) << saved;
    settings.preset = 0;
    settings.async_shaders = true;
}

// F7 on a settings file that is a link to the user's dotfiles: the target
// gets the new file and the link stays a link.
TEST_F(Window, F7OnALinkedSettingsFileWritesItsTarget) {
    TestSupport::TempDir dir;
    std::filesystem::create_directory(dir.File("dotfiles"));
    const std::string target = dir.File("dotfiles/tarvex.ini");
    const std::string link = dir.File("tarvex.ini");
    std::FILE* file = std::fopen(target.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("# linked\n", file);
    std::fclose(file);
    std::filesystem::create_symlink("dotfiles/tarvex.ini", link);
    const std::string before = PortSettings::ConfigPath();
    setenv("TARVEX_CONFIG", link.c_str(), 1);
    testing::internal::CaptureStdout();
    PortSettings::Load();
    PushKey(SDLK_F7);
    ASSERT_TRUE(window.PollEvents());
    const std::string out = testing::internal::GetCapturedStdout();
    setenv("TARVEX_CONFIG", before.c_str(), 1);
    EXPECT_EQ(out.find("cannot write"), std::string::npos) << out;
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    std::string saved(1 << 16, '\0');
    file = std::fopen(target.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    saved.resize(std::fread(saved.data(), 1, saved.size(), file));
    std::fclose(file);
    EXPECT_TRUE(saved.starts_with("# linked\n")) << saved;
    EXPECT_NE(saved.find("\nmouse_look=0\n"), std::string::npos) << saved;
}

TEST_F(Window, MouseLookGathersMotionUntilTaken) {
    TarvexMouseState state{};
    tarvexgpu_mouse_take(&state);
    ASSERT_EQ(state.active, 1u);
    PortSettings::Get()->mouse_sensitivity.store(150);
    PushMotion(5, -3);
    PushMotion(2, 1);
    PushButton(1, true);
    PushButton(3, true);
    PushButton(3, false);
    // The record holds buttons 1 to 32; higher numbers are ignored.
    PushButton(32, true);
    PushButton(33, true);
    PushButton(40, true);
    PushButton(255, true);
    ASSERT_TRUE(window.PollEvents());
    tarvexgpu_mouse_take(&state);
    EXPECT_EQ(state.dx, 7.0f);
    EXPECT_EQ(state.dy, -2.0f);
    EXPECT_EQ(state.buttons, 1u | 1u << 31);
    PushButton(32, false);
    PushButton(33, false);
    PushButton(40, false);
    ASSERT_TRUE(window.PollEvents());
    tarvexgpu_mouse_take(&state);
    EXPECT_EQ(state.buttons, 1u);
    EXPECT_EQ(state.sensitivity_x, 1.5f);
    EXPECT_EQ(state.sensitivity_y, 1.0f);
    tarvexgpu_mouse_take(&state); // no motion in between
    EXPECT_EQ(state.dx, 0.0f);
    EXPECT_EQ(state.dy, 0.0f);
    EXPECT_EQ(state.buttons, 1u);
    PortSettings::Get()->mouse_sensitivity.store(100);

    // With the overlay holding the input mouse look is off, and it comes back
    // cleared once the overlay lets go.
    probe.captures = true;
    ASSERT_TRUE(window.PollEvents());
    tarvexgpu_mouse_take(&state);
    EXPECT_EQ(state.active, 0u);
    EXPECT_EQ(state.buttons, 0u);
    PushMotion(9, 9);
    ASSERT_TRUE(window.PollEvents());
    probe.captures = false;
    ASSERT_TRUE(window.PollEvents());
    tarvexgpu_mouse_take(&state);
    EXPECT_EQ(state.active, 1u);
    EXPECT_EQ(state.dx, 0.0f);
}

TEST_F(Window, DisplayModeFollowsTheSettings) {
    auto& mode = PortSettings::Get()->display_mode;
    const struct {
        int setting;
        const char* line;
    } cases[] = {
        {1, "Window: Borderless\n"}, {2, "Window: Fullscreen\n"}, {0, "Window: Windowed\n"}};
    for (const auto& c : cases) {
        mode.store(c.setting);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(window.PollEvents());
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_EQ(window.CurrentDisplayMode(), c.setting);
    }
    testing::internal::CaptureStdout();
    ASSERT_TRUE(window.PollEvents()); // unchanged: applied once
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// TARVEX_FULLSCREEN=1 turns Windowed into Borderless and leaves the full
// screen modes alone. In children: the switch is read at construction.
TEST(WindowDeathTest, FullscreenSwitch) {
    for (int setting : {0, 1, 2}) {
        EXPECT_EXIT(
            {
                setenv("TARVEX_FULLSCREEN", "1", 1);
                PortSettings::Get()->display_mode.store(setting);
                Frontend::WindowSDL window(320, 200, "Full");
                std::_Exit(window.CurrentDisplayMode());
            },
            testing::ExitedWithCode(setting == 0 ? 1 : setting), "")
            << setting;
    }
}

// A picture made with the ffmpeg tool (no shell); empty on failure.
std::string MakePng(const std::string& path) {
    std::vector<std::string> args = {
        "ffmpeg", "-hide_banner", "-loglevel",         "error",     "-y", "-f",
        "lavfi",  "-i",           "color=c=red:s=4x2", "-frames:v", "1",  path};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) {
        return {};
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? path : std::string{};
}

struct Choice {
    std::string title;
    std::vector<std::string> labels;
    std::vector<PortPng::Image> pictures;
    int initial = -1;
};
Choice choice;
const Bridge::OverlayHooks kChoiceOverlay{
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    [](std::string title, std::vector<std::string> labels, std::vector<PortPng::Image> pictures,
       int initial) {
        choice = {std::move(title), std::move(labels), std::move(pictures), initial};
    },
    [] { return 1; }};

// The save list opens through the overlay with the pictures that load; a
// missing one gives a warning and an empty picture. Each failure has its own
// exit code.
[[noreturn]] void ChoiceThroughTheOverlay(const std::string& png) {
    Bridge::SetOverlayHooks(&kChoiceOverlay);
    Frontend::StartWindow("Choice", 320, 200);
    const char* labels[] = {"first", "second"};
    const char* paths[] = {png.c_str(), "/nonexistent/save.png"};
    if (tarvexgpu_choice_begin(nullptr, labels, paths, 2, 1) != 1) {
        std::_Exit(3);
    }
    if (choice.title != "" || choice.labels != std::vector<std::string>{"first", "second"} ||
        choice.initial != 1 || choice.pictures.size() != 2) {
        std::_Exit(4);
    }
    if (choice.pictures[0].width != 4 || choice.pictures[0].height != 2 ||
        choice.pictures[1].width != 0 || !choice.pictures[1].pixels.empty()) {
        std::_Exit(5);
    }
    std::_Exit(tarvexgpu_choice_poll() == 1 ? 0 : 6);
}

TEST(WindowThreadDeathTest, ChoiceListThroughTheOverlay) {
    TestSupport::TempDir dir;
    const std::string png = MakePng(dir.File("save.png"));
    ASSERT_FALSE(png.empty()) << "ffmpeg could not make the test picture";
    EXPECT_EXIT(ChoiceThroughTheOverlay(png), testing::ExitedWithCode(0),
                "save list: no picture from /nonexistent/save.png");
}

// The real thread: the bridge's text entry through it, then a close that
// ends the process with 0. Runs in a child; each failure has its own code.
std::atomic<bool> entry_shown{false};
const Bridge::OverlayHooks kEntryWatch{
    nullptr, nullptr,
    nullptr, [](bool active, const std::string&, const std::string&) { entry_shown = active; },
    nullptr, nullptr,
    nullptr, nullptr};

[[noreturn]] void TextEntryThroughTheThread() {
    // The overlay hears when the entry shows; keys typed before that would
    // not belong to it.
    Bridge::SetOverlayHooks(&kEntryWatch);
    Frontend::WindowSDL* window = Frontend::StartWindow("Thread", 320, 200);
    if (Frontend::StartWindow("Second", 100, 100) != window) {
        std::_Exit(7);
    }
    if (tarvexgpu_text_input_begin("hi", nullptr) != 1) {
        std::_Exit(3);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
    while (!entry_shown && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    PushText("!");
    PushKey(SDLK_RETURN);
    char text[8] = "zzzzzzz";
    while (tarvexgpu_text_input_poll(text, sizeof(text)) != 1) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::_Exit(4);
        }
        std::this_thread::yield();
    }
    char none[2] = "q";
    if (std::strcmp(text, "hi!") != 0 || tarvexgpu_text_input_poll(none, 0) != 1 ||
        none[0] != 'q' || tarvexgpu_text_input_poll(none, 1) != 1 || none[0] != '\0') {
        std::_Exit(5);
    }
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    std::this_thread::sleep_until(deadline);
    std::_Exit(6);
}

// Starting the window claims no vblank rate: video out keeps its own unless
// the display's rate is asked for.
[[noreturn]] void StartPrintingNoVblankLine() {
    testing::internal::CaptureStdout();
    Frontend::StartWindow("Rate", 320, 200);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    std::_Exit(out.find("vblank") == std::string::npos ? 0 : 3);
}

TEST(WindowThreadDeathTest, StartClaimsNoVblankRate) {
    EXPECT_EXIT(StartPrintingNoVblankLine(), testing::ExitedWithCode(0), "");
}

TEST(WindowThreadDeathTest, BridgeTextEntryAndOrderlyClose) {
    EXPECT_EXIT(TextEntryThroughTheThread(), testing::ExitedWithCode(0), "");
}

} // namespace
