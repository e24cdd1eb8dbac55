#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "port/port_settings.h"
#include "tests/support/file_steps.h"

namespace {

namespace fs = std::filesystem;
using PortSettings::Values;

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every variable that Load reads, cleared so the host's environment cannot
// leak into a case.
constexpr const char* load_variables[] = {
    "TARVEX_UPSCALER",
    "TARVEX_FSR_SHARPNESS",
    "TARVEX_JITTER",
    "TARVEX_REACTIVE",
    "TARVEX_REACTIVE_SCALE",
    "TARVEX_REACTIVE_THRESHOLD",
    "TARVEX_REACTIVE_MAX",
    "TARVEX_UPSCALE_PRESET",
    "TARVEX_OBJECT_MOTION",
    "TARVEX_ASYNC_SHADERS",
    "TARVEX_DEFERRED_READBACK",
    "TARVEX_STALE_READBACK",
    "TARVEX_FSR1",
    "TARVEX_RCAS",
    "TARVEX_FRAMES_AHEAD",
    "TARVEX_ANISOTROPY",
    "TARVEX_UI_LANGUAGE",
    "TARVEX_FRAME_GENERATION",
    "TARVEX_AUDIO_VOLUME",
    "TARVEX_AUDIO_CHANNELS",
    "TARVEX_ENGINE_FPS",
    "TARVEX_RENDER_RES",
};

class Settings : public testing::Test {
protected:
    void SetUp() override {
        for (const char* v : load_variables) {
            unsetenv(v);
        }
        char pattern[] = "/tmp/tarvex_settings_XXXXXX";
        dir = mkdtemp(pattern);
        file = dir / "tarvex.ini";
    }
    void TearDown() override {
        for (const char* v : load_variables) {
            unsetenv(v);
        }
        fs::remove_all(dir);
    }

    std::unique_ptr<Values> LoadText(const std::string& text, std::string* out = nullptr) {
        std::ofstream(file, std::ios::binary) << text;
        auto v = std::make_unique<Values>();
        testing::internal::CaptureStdout();
        PortSettings::LoadInto(*v, file.c_str());
        const std::string printed = testing::internal::GetCapturedStdout();
        if (out) {
            *out = printed;
        }
        return v;
    }

    std::string SaveText(const Values& v) {
        EXPECT_TRUE(PortSettings::SaveFrom(v, file.c_str()));
        return ReadAll(file);
    }

    fs::path dir;
    fs::path file;
};

TEST_F(Settings, SavingTheDefaultsMatchesTheGoldenFile) {
    const Values defaults;
    EXPECT_EQ(SaveText(defaults),
              ReadAll(fs::path{TARVEX_PORT_TEST_DATA} / "settings_defaults.ini"));
    // Loading what was saved changes nothing.
    auto again = LoadText(ReadAll(file));
    EXPECT_EQ(SaveText(*again), ReadAll(fs::path{TARVEX_PORT_TEST_DATA} / "settings_defaults.ini"));
}

TEST_F(Settings, ParseTable) {
    struct Case {
        const char* text;
        int (*field)(const Values&);
        int expected;
    };
#define FIELD(name) [](const Values& v) { return static_cast<int>(v.name.load()); }
    const Case cases[] = {
        {"preset=9", FIELD(preset), 0}, // a preset is a mode: out of range, the default
        {"preset=-3", FIELD(preset), 0},
        {"preset=3\npreset = 2", FIELD(preset), 2}, // blanks around '=' are dropped
        {"upscaler=taa\nupscaler=FSR3", FIELD(upscaler), 4},
        {"upscaler=fsr411", FIELD(upscaler), 3},
        {"upscaler = taa", FIELD(upscaler), 4}, // blanks around a text value too
        {"output_res=3840x1080", FIELD(output_res), 7},
        {"output_res=3840X1080", FIELD(output_res), 1},
        {"ui_language=pt-BR", FIELD(ui_language), 1},
        {"ui_language=English", FIELD(ui_language), 0},
        {"ui_language=xx", FIELD(ui_language), -1},
        {"ui_language=e", FIELD(ui_language), -1},
        {"ui_language=DE", FIELD(ui_language), 4},
        {"master_volume=-5", FIELD(master_volume), 0},
        {"master_volume=-", FIELD(master_volume), 100},
        {"master_volume=abc", FIELD(master_volume), 100},
        {"master_volume=+250", FIELD(master_volume), 200},
        {"frames_queued=3", FIELD(frames_queued), 1},
        {"frames_queued=0", FIELD(frames_queued), 0},
        {"frames_queued=", FIELD(frames_queued), 2}, // empty: the default
        {"fsr1=1", FIELD(fsr1), 0},
        {"sharpen=true", FIELD(sharpen), 1}, // no number: the default
        {"vsync=2", FIELD(vsync), 1},
        {"vsync=0 \t\r", FIELD(vsync), 0}, // trailing blanks are removed
        {"#vsync=0\nvsync\n\n", FIELD(vsync), 1},
        {"overlay_gpu=1", FIELD(overlay_items), 15},
        {"overlay_fps=0", FIELD(overlay_items), 6},
        {"overlay_scale=10", FIELD(overlay_scale), 50},
        {"overlay_scale=51", FIELD(overlay_scale), 51},
        {"overlay_corner=4", FIELD(overlay_corner), 1},
        {"overlay_layout=2", FIELD(overlay_layout), 0},
        {"menu_tab=5", FIELD(menu_tab), 0},
        {"display_mode=Fullscreen", FIELD(display_mode), 0},
        {"display_mode=fullscreen", FIELD(display_mode), 2},
        {"fps_limit=45", FIELD(fps_limit), 0},
        {"fps_limit=240", FIELD(fps_limit), 240},
        {"rcas_strength=101", FIELD(rcas_strength), 75},
        {"rcas_strength=0", FIELD(rcas_strength), 0},
        {"aspect_ratio=21:9", FIELD(aspect_ratio), 3},
        {"aspect_ratio=4:3", FIELD(aspect_ratio), 0},
        {"engine_fps=90", FIELD(engine_fps), 120},
        {"fov=20", FIELD(fov), 50},
        {"fov=300", FIELD(fov), 200},
        {"mouse_sensitivity_y=5", FIELD(mouse_sensitivity_y), 10},
        {"anisotropy=12", FIELD(anisotropy), 8},
        {"anisotropy=3", FIELD(anisotropy), 2},
        {"anisotropy=1", FIELD(anisotropy), 0},
        {"frame_generation=1", FIELD(frame_generation), 1},
        {"audio_channels=5.1", FIELD(audio_channels), 2},
        {"audio_channels=STEREO", FIELD(audio_channels), 0},
        {"live_resolution=auto", FIELD(live_resolution), -1},
        {"live_resolution=5", FIELD(live_resolution), 1},
        // Numbers that name modes: out of range, the default, never the
        // nearest mode.
        {"debug_view=7", FIELD(debug_view), 0},
        {"debug_view=-1", FIELD(debug_view), 0},
        {"preset=5", FIELD(preset), 0},
        {"overlay_corner=-1", FIELD(overlay_corner), 1},
        {"unknown_key=1", FIELD(fov), 100},
    };
#undef FIELD
    for (const auto& c : cases) {
        EXPECT_EQ(c.field(*LoadText(c.text)), c.expected) << c.text;
    }

    auto v = LoadText("sharpness=5\nreactive_scale=-1\nreactive_max=0.5");
    EXPECT_FLOAT_EQ(v->sharpness, 2.0f);
    EXPECT_FLOAT_EQ(v->reactive_scale, 0.0f);
    EXPECT_FLOAT_EQ(v->reactive_max, 0.5f);
    // Not-a-number texts keep the default: infinity is no number either, as
    // nan is not; a number too large for a double takes the bound.
    v = LoadText("sharpness=nan\nreactive_threshold=-NAN\nreactive_scale=inf\nreactive_max=1e999");
    EXPECT_FLOAT_EQ(v->sharpness, 0.3f);
    EXPECT_FLOAT_EQ(v->reactive_threshold, 0.2f);
    EXPECT_FLOAT_EQ(v->reactive_scale, 1.0f);
    EXPECT_FLOAT_EQ(v->reactive_max, 1.0f);
    EXPECT_NE(("\n" + SaveText(*v)).find("\nsharpness=0.30\n"), std::string::npos);

    // A line is read whole, however long: a long comment's end is no key.
    EXPECT_EQ(LoadText("#" + std::string(254, 'a') + "fov=60\n")->fov, 100);
}

TEST_F(Settings, OnlyInvalidFrameGenerationValuesAreReported) {
    std::string printed;
    auto v = LoadText("frame_generation=maybe", &printed);
    EXPECT_EQ(v->frame_generation, 0);
    EXPECT_NE(printed.find("FG: invalid frame_generation=maybe, off\n"), std::string::npos);
    LoadText("frame_generation=off\npreset=4", &printed);
    EXPECT_EQ(printed, "Settings: " + file.string() + "\n");
}

// Each value not taken as given is named on one line with the value used;
// a row per kind of fault, over keys and switches.
TEST_F(Settings, BadValuesAreNamedWithTheValueUsed) {
    struct Case {
        const char* text;     // the settings file
        const char* variable; // a switch set for the case, or null
        const char* value;
        const char* line; // printed after the file's line; "{file}" is its path
        int (*field)(const Values&);
        int expected;
    };
#define FIELD(name) [](const Values& v) { return static_cast<int>(v.name.load()); }
#define HUNDREDTHS(name) [](const Values& v) { return static_cast<int>(v.name.load() * 100.0f); }
    const Case cases[] = {
        // Out of range.
        {"preset=9", nullptr, nullptr, "Settings: preset=9 is out of range 0..4; using 0\n",
         FIELD(preset), 0},
        {"", "TARVEX_UPSCALE_PRESET", "7",
         "Settings: TARVEX_UPSCALE_PRESET=7 is out of range 0..4; using 0\n", FIELD(preset), 0},
        {"debug_view=9", nullptr, nullptr, "Settings: debug_view=9 is out of range 0..2; using 0\n",
         FIELD(debug_view), 0},
        // Blanks around a switch's number are no part of it; a value with a
        // blank, or a character that may be an unseen one, is quoted.
        {"", "TARVEX_UPSCALE_PRESET", " 2 ", "", FIELD(preset), 2},
        {"", "TARVEX_UPSCALE_PRESET", "2 x",
         "Settings: TARVEX_UPSCALE_PRESET='2 x' is not a number; using the default 0\n",
         FIELD(preset), 0},
        {"preset=2\xc2\xa0", nullptr, nullptr,
         "Settings: preset='2\xc2\xa0' is not a number; using the default 0\n", FIELD(preset), 0},
        {"preset=it's", nullptr, nullptr,
         "Settings: preset=it's is not a number; using the default 0\n", FIELD(preset), 0},
        {"preset=it's 2", nullptr, nullptr,
         "Settings: preset='it\\x27s 2' is not a number; using the default 0\n", FIELD(preset), 0},
        {"sharpness=5", nullptr, nullptr,
         "Settings: sharpness=5 is out of range 0..2; using 2.00\n", HUNDREDTHS(sharpness), 200},
        {"frames_queued=3", nullptr, nullptr,
         "Settings: frames_queued=3 is out of range 0..2; using 1\n", FIELD(frames_queued), 1},
        {"fov=20", nullptr, nullptr, "Settings: fov=20 is out of range 50..200; using 50\n",
         FIELD(fov), 50},
        {"preset=99999999999", nullptr, nullptr,
         "Settings: preset=99999999999 is out of range 0..4; using 0\n", FIELD(preset), 0},
        {"reactive_scale=-1", nullptr, nullptr,
         "Settings: reactive_scale=-1 is out of range 0..16; using 0.00\n",
         HUNDREDTHS(reactive_scale), 0},
        // Every corner is one; the next number is not.
        {"overlay_corner=0", nullptr, nullptr, "", FIELD(overlay_corner), 0},
        {"overlay_corner=2", nullptr, nullptr, "", FIELD(overlay_corner), 2},
        {"overlay_corner=3", nullptr, nullptr, "", FIELD(overlay_corner), 3},
        {"overlay_corner=4", nullptr, nullptr,
         "Settings: overlay_corner=4 is out of range 0..3; using 1\n", FIELD(overlay_corner), 1},
        // Not a number: read as if the line or the switch were not there, the
        // default or the file's value, never the leading digits.
        {"sharpness=abc", nullptr, nullptr,
         "Settings: sharpness=abc is not a number; using the default 0.30\n", HUNDREDTHS(sharpness),
         30},
        {"sharpness=1.5x", nullptr, nullptr,
         "Settings: sharpness=1.5x is not a number; using the default 0.30\n",
         HUNDREDTHS(sharpness), 30},
        {"", "TARVEX_UPSCALE_PRESET", "abc",
         "Settings: TARVEX_UPSCALE_PRESET=abc is not a number; using the default 0\n",
         FIELD(preset), 0},
        {"preset=3", "TARVEX_UPSCALE_PRESET", "1x",
         "Settings: TARVEX_UPSCALE_PRESET=1x is not a number; using the file's 3\n", FIELD(preset),
         3},
        // An empty line after it put back the default: no longer the file's.
        {"preset=3\npreset=", "TARVEX_UPSCALE_PRESET", "1x",
         "Settings: preset given again ({file} line 2, before on line 1); the later value is used\n"
         "Settings: preset= is empty; using 0\n"
         "Settings: TARVEX_UPSCALE_PRESET=1x is not a number; using the default 0\n",
         FIELD(preset), 0},
        {"sharpen=true", nullptr, nullptr,
         "Settings: sharpen=true is not a number; using the default 1\n", FIELD(sharpen), 1},
        {"overlay_corner=abc", nullptr, nullptr,
         "Settings: overlay_corner=abc is not a number; using the default 1\n",
         FIELD(overlay_corner), 1},
        {"rcas_strength=12abc", nullptr, nullptr,
         "Settings: rcas_strength=12abc is not a number; using the default 75\n",
         FIELD(rcas_strength), 75},
        {"fps_limit=30x", nullptr, nullptr,
         "Settings: fps_limit=30x is not a number; using the default 0\n", FIELD(fps_limit), 0},
        {"anisotropy=8x", nullptr, nullptr,
         "Settings: anisotropy=8x is not a number; using the default 0\n", FIELD(anisotropy), 0},
        {"master_volume=50abc", nullptr, nullptr,
         "Settings: master_volume=50abc is not a number; using the default 100\n",
         FIELD(master_volume), 100},
        {"engine_fps=240", "TARVEX_ENGINE_FPS", "60x",
         "Settings: TARVEX_ENGINE_FPS=60x is not a number; using the file's 240\n",
         FIELD(active_engine_fps), 240},
        // A later line that is no number leaves the value an earlier one gave.
        {"fov=60\nfov=1x", nullptr, nullptr,
         "Settings: fov given again ({file} line 2, before on line 1); the later value is used\n"
         "Settings: fov=1x is not a number; using the file's 60\n",
         FIELD(fov), 60},
        // A frame limit that is no number is read as unset: never "no limit";
        // nor is one in range that is not whole, whose whole part may be 0.
        {"", "TARVEX_FRAMES_AHEAD", "zz",
         "Settings: TARVEX_FRAMES_AHEAD=zz is not a number; using the default 2\n",
         FIELD(frames_queued), 2},
        {"frames_queued=1", "TARVEX_FRAMES_AHEAD", "zz",
         "Settings: TARVEX_FRAMES_AHEAD=zz is not a number; using the file's 1\n",
         FIELD(frames_queued), 1},
        {"frames_queued=0x", nullptr, nullptr,
         "Settings: frames_queued=0x is not a number; using the default 2\n", FIELD(frames_queued),
         2},
        {"frames_queued=1.5", nullptr, nullptr,
         "Settings: frames_queued=1.5 is not a whole number; using 2\n", FIELD(frames_queued), 2},
        {"frames_queued=1", "TARVEX_FRAMES_AHEAD", "0.5",
         "Settings: TARVEX_FRAMES_AHEAD=0.5 is not a whole number; using 1\n", FIELD(frames_queued),
         1},
        // Not in the list.
        {"upscaler=bogus", nullptr, nullptr,
         "Settings: upscaler=bogus is not one of off, fsr3, fsr4, fsr411, taa, dlss; using fsr3\n",
         FIELD(upscaler), 1},
        {"upscaler=taa", "TARVEX_UPSCALER", "garbage",
         "Settings: TARVEX_UPSCALER=garbage is not one of off, fsr3, fsr4, fsr411, taa, dlss, "
         "none; using off\n",
         FIELD(upscaler), 0},
        {"output_res=2560x1440\noutput_res=2000x1000", nullptr, nullptr,
         "Settings: output_res given again ({file} line 2, before on line 1); the later value is "
         "used\n"
         "Settings: output_res=2000x1000 is not one of 1280x720, 1920x1080, 2560x1440, "
         "3840x2160, 5120x1440, 1600x900, 3440x1440, 3840x1080; using 2560x1440\n",
         FIELD(output_res), 2},
        {"", "TARVEX_ANISOTROPY", "12",
         "Settings: TARVEX_ANISOTROPY=12 is not one of 0, 2, 4, 8, 16; using 8\n",
         FIELD(anisotropy), 8},
        {"", "TARVEX_ENGINE_FPS", "90",
         "Settings: TARVEX_ENGINE_FPS=90 is not one of 60, 120, 240; using 120\n",
         FIELD(active_engine_fps), 120},
        {"frame_generation=maybe", nullptr, nullptr, "FG: invalid frame_generation=maybe, off\n",
         FIELD(frame_generation), 0},
        {"frame_generation=fsr", "TARVEX_FRAME_GENERATION", "yes",
         "FG: invalid TARVEX_FRAME_GENERATION=yes, off\n", FIELD(frame_generation), 0},
        // Unknown keys and lines without '=' are named with their place.
        {"fov=60\n# prest=2\nprest=2\n", nullptr, nullptr,
         "Settings: unknown key \"prest\" ({file} line 3)\n", FIELD(preset), 0},
        {"fov=60\nvsync\n", nullptr, nullptr,
         "Settings: \"vsync\" has no \"=\" ({file} line 2); skipped\n", FIELD(vsync), 1},
        // Blanks around '=' and around the line are dropped, silently.
        {"preset =2", nullptr, nullptr, "", FIELD(preset), 2},
        {"  preset\t= 3 ", nullptr, nullptr, "", FIELD(preset), 3},
        {"upscaler = taa", nullptr, nullptr, "", FIELD(upscaler), 4},
        // CRLF line endings read as LF ones.
        {"preset=2\r\noutput_res=2560x1440\r\n", nullptr, nullptr, "", FIELD(output_res), 2},
        {"fov=60\r\n\r\nprest=2\r\n", nullptr, nullptr,
         "Settings: unknown key \"prest\" ({file} line 3)\n", FIELD(fov), 60},
    };
#undef FIELD
#undef HUNDREDTHS
    for (const Case& c : cases) {
        if (c.variable != nullptr) {
            setenv(c.variable, c.value, 1);
        }
        std::string printed;
        const auto v = LoadText(c.text, &printed);
        if (c.variable != nullptr) {
            unsetenv(c.variable);
        }
        std::string line = c.line;
        for (std::size_t at; (at = line.find("{file}")) != std::string::npos;) {
            line.replace(at, 6, file.string());
        }
        EXPECT_EQ(printed, "Settings: " + file.string() + "\n" + line)
            << c.text << " " << (c.variable ? c.variable : "");
        EXPECT_EQ(c.field(*v), c.expected) << c.text << " " << (c.variable ? c.variable : "");
    }
}

// Tools read what a run starts with, without the run's lines.
TEST_F(Settings, ToolsReadQuietly) {
    std::ofstream(file, std::ios::binary) << "preset=9\nprest=1\n";
    setenv("TARVEX_FRAMES_AHEAD", "zz", 1);
    Values v;
    testing::internal::CaptureStdout();
    PortSettings::ReadWithEnvironment(v, file.c_str());
    PortSettings::ReadText(v, "preset=9\nprest=1\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(v.preset, 0);
    EXPECT_EQ(v.frames_queued, 2);
}

TEST_F(Settings, FieldsStoredDifferentlyFromWhatWasRead) {
    auto v = LoadText("fsr1=1\nui_language=xx\nlive_resolution=auto\nframe_generation=1\n"
                      "overlay_vram=7\nmaster_volume=-5\naudio_channels=8\n");
    const std::string saved = "\n" + SaveText(*v);
    for (const char* line : {"\nfsr1=0\n", "\nui_language=auto\n", "\nlive_resolution=auto\n",
                             "\nframe_generation=fsr\n", "\noverlay_vram=1\n",
                             "\nmaster_volume=0\n", "\naudio_channels=7.1\n"}) {
        EXPECT_NE(saved.find(line), std::string::npos) << line;
    }
}

TEST_F(Settings, EnvironmentOverFileOverDefaults) {
    const std::string text = "upscaler=taa\npreset=1\nengine_fps=60\nsharpness=0.5\n";
    setenv("TARVEX_UPSCALER", "FSR3", 1);
    EXPECT_EQ(LoadText(text)->upscaler, 0);
    setenv("TARVEX_UPSCALER", "", 1);
    EXPECT_EQ(LoadText(text)->upscaler, 0);
    setenv("TARVEX_UPSCALER", "dlss", 1);
    setenv("TARVEX_UPSCALE_PRESET", "3", 1);
    setenv("TARVEX_FSR_SHARPNESS", "", 1); // empty values are not applied
    setenv("TARVEX_ENGINE_FPS", "90", 1);
    auto v = LoadText(text);
    EXPECT_EQ(v->upscaler, 5);
    EXPECT_EQ(v->preset, 3);
    EXPECT_EQ(v->start_preset, 3);
    EXPECT_EQ(v->start_upscaler, 5);
    EXPECT_FLOAT_EQ(v->sharpness, 0.5f);
    EXPECT_EQ(v->active_engine_fps, 120);
    EXPECT_EQ(v->engine_fps, 60);
    EXPECT_NE(SaveText(*v).find("\nengine_fps=60\n"), std::string::npos);

    // No file: no "Settings:" line, and the environment still applies.
    fs::remove(file);
    auto none = std::make_unique<Values>();
    testing::internal::CaptureStdout();
    PortSettings::LoadInto(*none, file.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Settings: TARVEX_ENGINE_FPS=90 is not one of 60, 120, 240; using 120\n");
    EXPECT_EQ(none->preset, 3);
}

// Each variable reaches its own key, read by that key's file rule, for
// this run only: a save writes the file's value (here the default), never
// the switch's.
TEST_F(Settings, EveryVariableSetsItsKeyForTheRunOnly) {
    struct Case {
        const char* variable;
        const char* value;
        const char* line;
    };
    const Case cases[] = {
        {"TARVEX_FSR_SHARPNESS", "1.25", "sharpness=1.25"},
        {"TARVEX_JITTER", "1", "jitter=1"},
        {"TARVEX_REACTIVE", "1", "reactive=1"},
        {"TARVEX_REACTIVE_SCALE", "20", "reactive_scale=16.00"},
        {"TARVEX_REACTIVE_THRESHOLD", "0.5", "reactive_threshold=0.50"},
        {"TARVEX_REACTIVE_MAX", "0.75", "reactive_max=0.75"},
        {"TARVEX_UPSCALE_PRESET", "3", "preset=3"},
        {"TARVEX_OBJECT_MOTION", "0", "object_motion=0"},
        {"TARVEX_ASYNC_SHADERS", "0", "async_shaders=0"},
        {"TARVEX_DEFERRED_READBACK", "0", "deferred_readback=0"},
        {"TARVEX_STALE_READBACK", "0", "stale_readback=0"},
        {"TARVEX_FSR1", "1", "fsr1=0"},
        {"TARVEX_RCAS", "0", "rcas=0"},
        {"TARVEX_FRAMES_AHEAD", "0", "frames_queued=0"},
        {"TARVEX_ANISOTROPY", "9", "anisotropy=8"},
        {"TARVEX_UI_LANGUAGE", "DE", "ui_language=de"},
        {"TARVEX_FRAME_GENERATION", "fsr", "frame_generation=fsr"},
        {"TARVEX_AUDIO_VOLUME", "250", "master_volume=200"},
        {"TARVEX_AUDIO_CHANNELS", "5.1", "audio_channels=5.1"},
        {"TARVEX_UPSCALER", "taa", "upscaler=taa"},
    };
    const std::string defaults = ReadAll(fs::path{TARVEX_PORT_TEST_DATA} / "settings_defaults.ini");
    for (const Case& c : cases) {
        setenv(c.variable, c.value, 1);
        // What the run uses, as a record read without the run's state saves it.
        Values used;
        PortSettings::ReadWithEnvironment(used, nullptr);
        const std::string run = SaveText(used);
        fs::remove(file);
        const std::string saved = SaveText(*LoadText(""));
        unsetenv(c.variable);
        EXPECT_NE(run.find(std::string{"\n"} + c.line + "\n"), std::string::npos)
            << c.variable << "\n"
            << run;
        EXPECT_EQ(saved, defaults) << c.variable;
    }
}

// A save keeps what the user wrote: comments, blank lines, unknown keys,
// their order and line ends, and the file's values where a switch set
// another for this run. What the menu changed is written, a switch's
// value only once the menu changed that key too.
TEST_F(Settings, SaveKeepsTheUsersLinesAndNoSwitchValue) {
    const std::string users = "# my settings, keep this comment\r\n"
                              "\r\n"
                              "my_unknown_key=hello\r\n"
                              "preset=1\r\n";
    setenv("TARVEX_UPSCALE_PRESET", "4", 1);
    setenv("TARVEX_ASYNC_SHADERS", "0", 1);
    auto v = LoadText(users);
    EXPECT_EQ(v->preset, 4);
    EXPECT_FALSE(v->async_shaders);
    v->mouse_look = false; // F7
    std::string saved = SaveText(*v);
    EXPECT_EQ(saved.substr(0, users.size()), users);
    EXPECT_EQ(saved.find("preset=4"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("async_shaders=0"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\r\nasync_shaders=1\r\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\r\nmouse_look=0\r\n"), std::string::npos) << saved;
    // Every line ends in CRLF: the 4 of the user's and the 52 keys added.
    EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 56) << saved;
    EXPECT_EQ(saved.find("\n"), saved.find("\r\n") + 1);
    for (std::size_t at = 0; (at = saved.find('\n', at + 1)) != std::string::npos;) {
        EXPECT_EQ(saved[at - 1], '\r') << at;
    }

    // The menu sets the switch's key: now it is the user's, in its place.
    v->preset = 2;
    saved = SaveText(*v);
    EXPECT_EQ(saved.substr(0, users.size()), users.substr(0, users.size() - 10) + "preset=2\r\n");
    v->preset = 4; // and back to the switch's value: the user chose it
    saved = SaveText(*v);
    EXPECT_NE(saved.find("\r\npreset=4\r\n"), std::string::npos) << saved;
    unsetenv("TARVEX_UPSCALE_PRESET");
    unsetenv("TARVEX_ASYNC_SHADERS");

    // A file the program wrote comes out as it was, switches or not.
    const std::string defaults = ReadAll(fs::path{TARVEX_PORT_TEST_DATA} / "settings_defaults.ini");
    setenv("TARVEX_UPSCALE_PRESET", "4", 1);
    EXPECT_EQ(SaveText(*LoadText(defaults)), defaults);
    unsetenv("TARVEX_UPSCALE_PRESET");

    // Lines the reader names stay as they are; a key given twice is
    // written where the value that counts was; a lone CR stays one, and a
    // last line without an end gets one before the keys that follow.
    const std::string odd = "\xEF\xBB\xBFprest=2\rpreset=1\nvsync\npreset=3\ndisplay_mode=x";
    std::string expected =
        "\xEF\xBB\xBFprest=2\rpreset=1\nvsync\npreset=3\ndisplay_mode=windowed\n";
    std::istringstream lines{defaults};
    std::getline(lines, saved); // the header
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("preset=") && !line.starts_with("display_mode=")) {
            expected += line + "\n";
        }
    }
    EXPECT_EQ(SaveText(*LoadText(odd)), expected);
}

// A settings file that is there but cannot be read is named, the defaults
// and the switches apply, and a save leaves it as it is.
TEST_F(Settings, AnUnreadableFileIsNamedAndNeverReplaced) {
    setenv("TARVEX_UPSCALE_PRESET", "3", 1);
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* reason;
    };
    const Case cases[] = {
        {"a folder", [&] { fs::create_directory(file); }, "Is a directory"},
        {"no permission",
         [&] {
             std::ofstream(file) << "preset=1\n";
             fs::permissions(file, fs::perms::none);
         },
         "Permission denied"},
        // Refused at once: with no writer, reading one would wait for ever.
        {"a named pipe", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0644), 0); },
         "a named pipe, not a regular file"},
    };
    for (const Case& c : cases) {
        fs::remove_all(file);
        c.make();
        const fs::file_type made = fs::symlink_status(file).type();
        if (std::string{c.reason} == "Permission denied" && access(file.c_str(), R_OK) == 0) {
            continue; // a user that reads everything (root) has no such file
        }
        auto v = std::make_unique<Values>();
        testing::internal::CaptureStdout();
        PortSettings::LoadInto(*v, file.c_str());
        v->fov = 60;
        EXPECT_FALSE(PortSettings::SaveFrom(*v, file.c_str()));
        const std::string path = file.string();
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Settings: cannot read " + path + " (" + c.reason +
                      "); the defaults and the switches apply\n"
                      "Settings: cannot write " +
                      path + ": it could not be read (" + c.reason + ") and is left as it is\n")
            << c.what;
        EXPECT_EQ(v->preset, 3) << c.what;
        fs::permissions(file, fs::perms::owner_all);
        EXPECT_EQ(fs::symlink_status(file).type(), made) << c.what;
        if (fs::is_regular_file(file)) {
            EXPECT_EQ(ReadAll(file), "preset=1\n");
        }
    }
    fs::remove_all(file);
}

// Odd files are read or named, never misread in silence; each named text
// shows control bytes escaped and a long value cut.
TEST_F(Settings, OddFilesAreReadOrNamed) {
    struct Case {
        std::string text;
        std::string line; // printed after the file's line; "{file}" is its path
        int (*field)(const Values&);
        int expected;
    };
#define FIELD(name) [](const Values& v) { return static_cast<int>(v.name.load()); }
    const std::string megabyte(1 << 20, 'a');
    std::string stray;
    for (int i = 0; i < 100000; ++i) {
        stray += "a=b\n";
    }
    const std::string unknown_a = "Settings: unknown key \"a\" ({file} line ";
    const Case cases[] = {
        // A byte-order mark before the first key.
        {"\xEF\xBB\xBFpreset=2\n", "", FIELD(preset), 2},
        // CR, LF and CRLF each end a line.
        {"preset=2\rfov=60\r\nprest=1\n", "Settings: unknown key \"prest\" ({file} line 3)\n",
         FIELD(fov), 60},
        {"sharpness=0.5\rjitter=1\r", "", FIELD(jitter), 1},
        // A long line is read whole and named once; the lines after it keep
        // their numbers. A comment may be any length.
        {std::string(300, 'x') + "=1\nprest=1\n",
         "Settings: line 1 of {file} is 302 characters long, more than 255; skipped\n"
         "Settings: unknown key \"prest\" ({file} line 2)\n",
         FIELD(fov), 100},
        {megabyte + "\nfov=60\n",
         "Settings: line 1 of {file} is 1048576 characters long, more than 255; skipped\n",
         FIELD(fov), 60},
        {"#" + megabyte + "\nfov=60\n", "", FIELD(fov), 60},
        // Control bytes escaped, a long value cut, UTF-8 shown as it is (in
        // quotes: a character outside ASCII may be a space).
        {"preset=\x1b[2J\n", "Settings: preset=\\x1b[2J is not a number; using the default 0\n",
         FIELD(preset), 0},
        {"upscaler=" + std::string(200, 'q'),
         "Settings: upscaler=" + std::string(80, 'q') +
             "... (200 bytes) is not one of off, fsr3, fsr4, fsr411, taa, dlss; using fsr3\n",
         FIELD(upscaler), 1},
        {"audio_channels=Portugu\xC3\xAAs\xC2\x9B\xFF\n",
         "Settings: audio_channels='Portugu\xC3\xAAs\\xc2\\x9b\\xff' is not one of auto, 2, 2.0, "
         "stereo, 6, 5.1, 8, 7.1; using auto\n",
         FIELD(audio_channels), 0},
        // NUL bytes: a line starting with one, one alone, one in a value.
        {std::string{"\0preset=2\n", 10}, "Settings: unknown key \"\\x00preset\" ({file} line 1)\n",
         FIELD(preset), 0},
        {std::string{"fov=60\n\0\n", 9},
         "Settings: \"\\x00\" has no \"=\" ({file} line 2); skipped\n", FIELD(fov), 60},
        {std::string{"preset=2\0x\n", 11},
         "Settings: preset=2\\x00x is not a number; using the default 0\n", FIELD(preset), 0},
        // A key given twice: the later counts, and says so.
        {"preset=1\nfov=60\npreset=3\n",
         "Settings: preset given again ({file} line 3, before on line 1); the later value is "
         "used\n",
         FIELD(preset), 3},
        // Many lines of one kind: a few, then their count.
        {stray + "fov=60\n",
         unknown_a + "1)\n" + unknown_a + "2)\n" + unknown_a + "3)\n" + unknown_a + "4)\n" +
             unknown_a + "5)\n" +
             "Settings: 99995 more lines of {file} with an unknown key (not named one by one)\n",
         FIELD(fov), 60},
    };
#undef FIELD
    for (const Case& c : cases) {
        std::string printed;
        const auto v = LoadText(c.text, &printed);
        std::string line = c.line;
        for (std::size_t at; (at = line.find("{file}")) != std::string::npos;) {
            line.replace(at, 6, file.string());
        }
        const std::string shown = c.text.substr(0, 40);
        EXPECT_EQ(printed, "Settings: " + file.string() + "\n" + line) << shown;
        EXPECT_EQ(c.field(*v), c.expected) << shown;
    }
}

TEST_F(Settings, ConfigPathFollowsTheEnvironment) {
    unsetenv("TARVEX_CONFIG");
    EXPECT_STREQ(PortSettings::ConfigPath(), "tarvex.ini");
    setenv("TARVEX_CONFIG", "", 1);
    EXPECT_STREQ(PortSettings::ConfigPath(), "tarvex.ini");
    setenv("TARVEX_CONFIG", file.c_str(), 1);
    EXPECT_EQ(PortSettings::ConfigPath(), file.string());
    PortSettings::Save();
    EXPECT_TRUE(fs::exists(file));
    unsetenv("TARVEX_CONFIG");
    // Once the user folder is known, the file without the switch is there.
    const fs::path user = dir / "user";
    PortSettings::SetUserFolder(user.string());
    EXPECT_EQ(PortSettings::ConfigPath(), (user / "tarvex.ini").string());
    setenv("TARVEX_CONFIG", file.c_str(), 1);
    EXPECT_EQ(PortSettings::ConfigPath(), file.string());
    unsetenv("TARVEX_CONFIG");
    PortSettings::SetUserFolder("");
    EXPECT_STREQ(PortSettings::ConfigPath(), "tarvex.ini");
}

// Settings were once read from the working folder: a file left there while
// the user folder has none is named, not read.
TEST_F(Settings, AFileLeftInTheWorkingFolderIsNamedNotRead) {
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    std::ofstream("tarvex.ini") << "fov=150\n";
    unsetenv("TARVEX_CONFIG");
    PortSettings::SetUserFolder("user");
    testing::internal::CaptureStdout();
    PortSettings::Load();
    const std::string out = testing::internal::GetCapturedStdout();
    PortSettings::SetUserFolder("");
    fs::current_path(before);
    EXPECT_EQ(out, "Settings: tarvex.ini in the working folder is not read; the settings file is "
                   "user/tarvex.ini (move it there, or name it in TARVEX_CONFIG)\n");
    EXPECT_NE(PortSettings::Get()->fov, 150);
}

// A file TARVEX_CONFIG names that is not there (a typo), and the user
// folder's file that links to nothing, are named once at start; the
// defaults and the switches apply, and a save makes it, or says that it
// made none where its folder is missing too.
TEST_F(Settings, AMissingFileTheSwitchNamesIsNamedAtStart) {
    const fs::path typo = dir / "tarvx.ini";
    const fs::path nowhere = dir / "missing" / "tarvex.ini";
    fs::create_directory(dir / "dotfiles");
    struct Case {
        fs::path path;
        std::string start;
        std::string save;
        bool made;
        const char* link = nullptr; // path is the user folder's file, a link to this
    } const cases[] = {
        {typo,
         "Settings: " + typo.string() +
             " (TARVEX_CONFIG) not found; the defaults and the switches apply, and a save "
             "creates it\n",
         "", true},
        {nowhere,
         "Settings: " + nowhere.string() +
             " (TARVEX_CONFIG) not found; the defaults and the switches apply, and a save "
             "cannot create it: there is no folder " +
             (dir / "missing").string() + "\n",
         "Settings: cannot write " + nowhere.string() +
             ": No such file or directory; no file was made\n",
         false},
        // A file that is there says only its name.
        {typo, "Settings: " + typo.string() + "\n", "", true},
        {file,
         "Settings: " + file.string() + " links to " + (dir / "dotfiles/tarvex.ini").string() +
             ", which does not exist; the defaults and the switches apply, and a save creates "
             "it\n",
         "", true, "dotfiles/tarvex.ini"},
        {file,
         "Settings: " + file.string() + " links to " + (dir / "gone/tarvex.ini").string() +
             ", which does not exist; the defaults and the switches apply, and a save cannot "
             "create it: there is no folder " +
             (dir / "gone").string() + "\n",
         "Settings: cannot write " + file.string() +
             ": No such file or directory; no file was made\n",
         false, "gone/tarvex.ini"},
    };
    PortSettings::SetUserFolder(dir.string());
    for (const Case& c : cases) {
        if (c.link != nullptr) {
            unsetenv("TARVEX_CONFIG");
            fs::remove(file);
            fs::create_symlink(c.link, file);
        } else {
            setenv("TARVEX_CONFIG", c.path.c_str(), 1);
        }
        testing::internal::CaptureStdout();
        PortSettings::Load();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.start) << c.path;
        testing::internal::CaptureStdout();
        PortSettings::Save();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.save) << c.path;
        EXPECT_EQ(fs::is_regular_file(c.path), c.made) << c.path;
        EXPECT_EQ(fs::is_symlink(c.path), c.link != nullptr) << c.path;
    }
    unsetenv("TARVEX_CONFIG");
    PortSettings::SetUserFolder("");
    PortSettings::Get()->loaded.reset();
}

// A settings file that is a link in a loop cannot be written: the save
// names the path and the reason, claims nothing, and the links stay.
TEST_F(Settings, ASaveThroughALinkThatLoopsIsNamedAndNotClaimed) {
    const fs::path other = dir / "other.ini";
    fs::create_symlink(other, file);
    fs::create_symlink(file, other);
    Values v;
    v.fov = 95;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(PortSettings::SaveFrom(v, file.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Settings: cannot write " + file.string() +
                  ": Too many levels of symbolic links; the link is left as it was\n");
    EXPECT_EQ(fs::read_symlink(file), other);
    EXPECT_EQ(fs::read_symlink(other), file);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST_F(Settings, ConcurrentSavesNeverLeaveAPartialFile) {
    const Values defaults;
    ASSERT_TRUE(PortSettings::SaveFrom(defaults, file.c_str()));
    const std::string expected = ReadAll(file);
    std::atomic<bool> done{false};
    std::atomic<int> partial{0};
    std::thread reader([&] {
        while (!done) {
            if (ReadAll(file) != expected) {
                ++partial;
            }
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                PortSettings::SaveFrom(defaults, file.c_str());
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    done = true;
    reader.join();
    EXPECT_EQ(partial, 0);
    EXPECT_EQ(ReadAll(file), expected);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    // A link planted at the temporary name is replaced, never written
    // through.
    const fs::path victim = dir / "victim";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, file.string() + ".tmp" + std::to_string(getpid()));
    ASSERT_TRUE(PortSettings::SaveFrom(defaults, file.c_str()));
    EXPECT_EQ(ReadAll(victim), "keep");
    EXPECT_EQ(ReadAll(file), expected);
    fs::remove(victim);

    const fs::path unwritable = dir / "missing" / "tarvex.ini";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(PortSettings::SaveFrom(defaults, unwritable.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Settings: cannot write " + unwritable.string() +
                  ": No such file or directory; no file was made\n");
}

// A settings file that is a link to the user's own place (a folder of
// dotfiles) stays a link: the save replaces its target, through a
// temporary file beside the target.
TEST_F(Settings, ASaveThroughALinkWritesItsTargetAndKeepsTheLink) {
    const fs::path dotfiles = dir / "dotfiles";
    fs::create_directory(dotfiles);
    const fs::path target = dotfiles / "tarvex.ini";
    std::ofstream(target, std::ios::binary) << "# mine\npreset=3\n";
    fs::create_symlink("dotfiles/tarvex.ini", file);
    auto v = std::make_unique<Values>();
    testing::internal::CaptureStdout();
    PortSettings::LoadInto(*v, file.c_str());
    testing::internal::GetCapturedStdout();
    v->fov = 95;
    std::vector<TestSupport::FileStep> taken;
    {
        TestSupport::FileSteps steps;
        ASSERT_TRUE(PortSettings::SaveFrom(*v, file.c_str()));
        taken = steps.Taken();
    }
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(fs::read_symlink(file), "dotfiles/tarvex.ini");
    const std::string saved = ReadAll(target);
    EXPECT_TRUE(saved.starts_with("# mine\npreset=3\n")) << saved;
    EXPECT_NE(saved.find("\nfov=95\n"), std::string::npos) << saved;
    ASSERT_EQ(taken.size(), 4u);
    EXPECT_EQ(taken[2].kind, "rename");
    EXPECT_EQ(fs::path{taken[2].path}.parent_path(), dotfiles);
    EXPECT_EQ(taken[2].to, target.string());
    EXPECT_EQ(std::distance(fs::directory_iterator(dotfiles), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

// A save that fails names the reason, and the file stays as it was: a full
// disk, a read-only folder or a failing device, each at the step it fails.
TEST_F(Settings, AFailedSaveSaysWhyAndKeepsTheFile) {
    const std::string users = "# mine\npreset=1\n";
    struct Case {
        const char* step;
        int error;
        const char* reason;
    };
    for (const Case& c : {Case{"write", ENOSPC, "No space left on device"},
                          Case{"rename", EACCES, "Permission denied"},
                          Case{"sync file", EIO, "Input/output error"}}) {
        std::ofstream(file, std::ios::binary) << users;
        Values v;
        v.preset = 4;
        TestSupport::FileSteps steps;
        steps.Fail(c.step, c.error);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(PortSettings::SaveFrom(v, file.c_str())) << c.step;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Settings: cannot write " +
                                                              file.string() + ": " + c.reason +
                                                              "; the file is left as it was\n");
        EXPECT_EQ(ReadAll(file), users) << c.step;
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
            << c.step;
    }
}

TEST_F(Settings, FieldOfViewRoundTrip) {
    Values& v = *PortSettings::Get();
    v.fov = 150;
    // The list lives as long as the process, so the site must too.
    static double site;
    site = 1.2;
    double* sites[] = {&site};
    PortSettings::SetFovSites(sites, 1);
    EXPECT_DOUBLE_EQ(site, 1.8);
    v.fov = 100;
    PortSettings::ApplyFov();
    EXPECT_DOUBLE_EQ(site, 1.2);
    PortSettings::SetFovSites(nullptr, 0);
    EXPECT_DOUBLE_EQ(site, 1.2);
}

TEST_F(Settings, UpscalerSupportFallbacks) {
    Values& v = *PortSettings::Get();
    v.upscaler = 2;
    testing::internal::CaptureStdout();
    PortSettings::ConfigureUpscalerSupport(false, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Upscaler: fsr4 unsupported on this GPU; falling back to FSR 3.1 before the first "
              "frame\n");
    EXPECT_EQ(v.upscaler, 1);
    EXPECT_STREQ(v.upscaler_fallback_message,
                 "GPU does not support the selected FSR 4 shaders; using FSR 3.1");

    v.upscaler = 3;
    testing::internal::CaptureStdout();
    PortSettings::ConfigureUpscalerSupport(true, false);
    EXPECT_FALSE(testing::internal::GetCapturedStdout().empty());
    EXPECT_EQ(v.upscaler, 1);

    v.upscaler = 5;
    testing::internal::CaptureStdout();
    PortSettings::ConfigureUpscalerSupport(false, false);
    PortSettings::ConfigureDlssSupport(false, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Upscaler: DLSS unavailable (port_dlss.dll or nvngx_dlss.dll missing); falling back "
              "to FSR 3.1\n");
    EXPECT_EQ(v.upscaler, 1);
    EXPECT_EQ(v.dlss_unavailable_reason.load(), nullptr);

    PortSettings::ConfigureDlssSupport(false, "no driver");
    EXPECT_STREQ(v.dlss_unavailable_reason, "no driver");
    PortSettings::ConfigureDlssSupport(true, "ignored");
    EXPECT_EQ(v.dlss_unavailable_reason.load(), nullptr);
    EXPECT_TRUE(v.dlss_supported);
}

// A device that cannot run the chosen upscaler changes the run, never the
// file: the user's choice, or a menu choice made before, is what a save keeps.
TEST_F(Settings, AFallbackIsNeverSavedAsTheUsersChoice) {
    Values& v = *PortSettings::Get();
    const auto load = [&](const char* text) {
        std::ofstream(file, std::ios::binary) << text;
        testing::internal::CaptureStdout();
        PortSettings::LoadInto(v, file.c_str());
        testing::internal::GetCapturedStdout();
    };
    const auto saved_upscaler = [&] {
        EXPECT_TRUE(PortSettings::SaveFrom(v, file.c_str()));
        const std::string text = ReadAll(file);
        const std::size_t at = text.find("upscaler=");
        return text.substr(at, text.find('\n', at) - at);
    };
    load("upscaler=fsr4\n");
    testing::internal::CaptureStdout();
    PortSettings::ConfigureUpscalerSupport(false, false);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(v.upscaler, 1);
    EXPECT_EQ(saved_upscaler(), "upscaler=fsr4");

    load("upscaler=fsr3\n");
    v.upscaler = 5; // chosen in the menu, not saved yet
    testing::internal::CaptureStdout();
    PortSettings::ConfigureDlssSupport(false, "no driver");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(v.upscaler, 1);
    EXPECT_EQ(saved_upscaler(), "upscaler=dlss");
    v.upscaler = 4; // a choice after the fallback is the user's again
    EXPECT_EQ(saved_upscaler(), "upscaler=taa");
    v.loaded.reset();
}

TEST_F(Settings, RestartQuestions) {
    Values& v = *PortSettings::Get();
    EXPECT_FALSE(PortSettings::GraphicsNeedRestart());
    v.aspect_ratio = 2;
    EXPECT_TRUE(PortSettings::GraphicsNeedRestart());
    v.aspect_ratio = 0;

    v.upscaler = 4;
    v.preset = 3;
    EXPECT_EQ(PortSettings::RenderPreset(), 0);
    EXPECT_FALSE(PortSettings::ResolutionNeedsRestart());
    setenv("TARVEX_RENDER_RES", "1280x720", 1);
    EXPECT_TRUE(PortSettings::FixedRenderSession());
    EXPECT_EQ(PortSettings::RenderPreset(), v.start_preset);
    EXPECT_TRUE(PortSettings::ResolutionNeedsRestart()); // preset and TAA both changed
    v.upscaler = 1;
    v.preset = 0;
    EXPECT_FALSE(PortSettings::ResolutionNeedsRestart());
}

TEST(SettingsTables, LookupsClampAndFold) {
    EXPECT_STREQ(PortSettings::UpscalerName(9), "dlss");
    EXPECT_STREQ(PortSettings::UpscalerName(-1), "off");
    EXPECT_STREQ(PortSettings::PresetName(7), "Ultra Performance");
    EXPECT_FLOAT_EQ(PortSettings::PresetScale(2), 1.7f);
    EXPECT_EQ(PortUi::FindLanguage("Fr_ca"), 3);
    EXPECT_EQ(PortUi::FindLanguage("p"), 0);
    EXPECT_EQ(PortSettings::ParseAudioChannels("2.0"), 1);
    EXPECT_EQ(PortSettings::ParseAudioChannels("auto"), 0);
}

} // namespace
