#pragma once
// The user's choices: one process-wide record of atomics, loaded from the
// settings file "tarvex.ini" (or TARVEX_CONFIG) with environment over file
// over defaults, and written back by the menu.
#include <array>
#include <atomic>
#include <memory>
#include <string_view>

#include "common/types.h"

namespace PortSettings {

struct LoadedFile;

struct Values {
    std::atomic<int> upscaler{1};
    std::atomic<int> preset{0};
    std::atomic<bool> sharpen{true};
    std::atomic<float> sharpness{0.30f};
    std::atomic<bool> jitter{false};
    std::atomic<bool> reactive{false};
    std::atomic<bool> object_motion{true};
    std::atomic<float> reactive_scale{1.00f};
    std::atomic<float> reactive_threshold{0.20f};
    std::atomic<float> reactive_max{0.90f};
    std::atomic<int> debug_view{0};
    std::atomic<bool> show_fps{false};
    std::atomic<int> overlay_items{7};
    std::atomic<int> overlay_scale{100};
    std::atomic<int> overlay_corner{1};
    std::atomic<int> overlay_opacity{50};
    std::atomic<int> overlay_layout{0};
    std::atomic<bool> overlay_advanced{false};
    std::atomic<int> menu_tab{0};
    std::atomic<int> display_mode{0};
    std::atomic<bool> vsync{true};
    std::atomic<int> fps_limit{0};
    std::atomic<bool> async_shaders{true};
    std::atomic<bool> pause_game{true};
    std::atomic<int> ui_language{-1};
    std::atomic<bool> fsr1{false};
    std::atomic<bool> rcas{true};
    std::atomic<int> rcas_strength{75};
    std::atomic<bool> sharpen_pass_active{false};
    std::atomic<int> source_width{0};
    std::atomic<int> source_height{0};
    std::atomic<int> frame_width{0};
    std::atomic<int> frame_height{0};
    std::atomic<int> frames_queued{2};
    std::atomic<bool> mouse_look{true};
    std::atomic<int> mouse_sensitivity{100};
    std::atomic<int> mouse_sensitivity_y{100};
    std::atomic<bool> mouse_invert_y{false};
    std::atomic<int> fov{100};
    std::atomic<int> anisotropy{0};
    std::atomic<int> master_volume{100};
    std::atomic<int> audio_channels{0};
    int start_anisotropy = 0;
    std::atomic<int> aspect_ratio{0};
    std::atomic<int> engine_fps{120};
    std::atomic<bool> deferred_readback{true};
    std::atomic<bool> stale_readback{true};
    std::atomic<bool> restart_unconfirmed{false};
    int start_aspect_ratio = 0;
    int start_engine_fps = 120;
    std::atomic<int> active_engine_fps{120};
    bool start_deferred_readback = true;
    bool start_stale_readback = true;
    std::atomic<bool> fsr4_auto_exposure{true};
    std::atomic<bool> fsr4_invert_jitter{false};
    std::atomic<int> render_width{1920};
    std::atomic<int> render_height{1080};
    std::atomic<int> output_res{1};
    std::atomic<int> live_resolution{0};
    std::atomic<const char*> upscaler_fallback_message{nullptr};
    std::atomic<bool> fsr4_supported{false};
    std::atomic<bool> fsr411_supported{false};
    std::atomic<bool> dlss_supported{false};
    std::atomic<const char*> dlss_unavailable_reason{nullptr};
    std::atomic<int> frame_generation{0};
    int start_frame_generation = 0;
    std::atomic<const char*> frame_generation_failure{nullptr};
    std::atomic<const char*> frame_generation_status{nullptr};
    std::atomic<float> generated_fps{0.0f};
    int start_preset = 0;
    int start_upscaler = 1;
    bool start_object_motion = true;
    int start_output_res = 1;
    int start_live_resolution = 0;
    // What the settings file gave each key and what this run started with,
    // kept by Load for Save, which writes the user's values, not a switch's.
    std::shared_ptr<LoadedFile> loaded;
};

// The one record; valid for the process lifetime.
Values* Get();

// Settings file, then environment, then the start-up snapshot. Once, at
// GPU start-up. Prints the file's name (or why it could not be read) and
// names each value not taken as given, with the value used ("Settings:
// preset=9 is out of range 0..4; using 4"), each unknown key, each key
// given again, each line without '=' and each over-long line; after a few
// of one kind, the count of the rest. Lines end in LF, CRLF or CR; a
// leading byte-order mark is skipped.
void Load();
// Writes every persisted key with the value the user chose: the file's
// (or the default), or the menu's once it changed the key; never a value
// only a switch set. The file's other lines (comments, blank lines,
// unknown keys) stay where they are with their line ends; the keys it
// lacks follow them. A file that is there but cannot be read is left as
// it is. Safe to call from several threads: one write at a time, into a
// temporary file renamed over the old one.
void Save();

// The same on a record of the caller's and an explicit file (tests).
void LoadInto(Values& values, const char* file_path);
// What a run with that settings file starts with: the file (when it can be
// read; none when null) and the environment over it, read as Load reads
// them, without its lines or the start-up snapshot. For tools that must
// expect what the program runs with.
void ReadWithEnvironment(Values& values, const char* file_path);
// A settings file's text over the record, line by line as Load reads a
// file; no environment, no lines.
void ReadText(Values& values, std::string_view text);
bool SaveFrom(const Values& values, const char* file_path);
// The settings file in use: TARVEX_CONFIG when set and not empty, else
// "tarvex.ini" in the user folder (in the working folder until one is set).
const char* ConfigPath();
// The user folder, whose "tarvex.ini" is the settings file when
// TARVEX_CONFIG names none; set at start, before Load.
void SetUserFolder(std::string_view folder);
// What is at file_path when it is there but no regular file nor folder
// ("a named pipe, not a regular file"), else null. Never waits on a pipe.
const char* NotARegularFile(const char* file_path);

inline constexpr std::array<u32, 8> OutputWidths{1280, 1920, 2560, 3840, 5120, 1600, 3440, 3840};
inline constexpr std::array<u32, 8> OutputHeights{720, 1080, 1440, 2160, 1440, 900, 1440, 1080};
inline constexpr std::array<const char*, 4> AudioChannelKeys{"auto", "stereo", "5.1", "7.1"};

const char* UpscalerName(int index);
float PresetScale(int index);
const char* PresetName(int index);
int ParseAudioChannels(std::string_view text);

// The upscaler this run uses instead of the chosen one, which a device
// cannot run; a save keeps the user's choice.
void FallBackUpscaler(int upscaler);
void ConfigureUpscalerSupport(bool fsr4, bool fsr411);
void ConfigureDlssSupport(bool available, const char* reason);

bool GraphicsNeedRestart();
bool FixedRenderSession();
int RenderPreset();
bool ResolutionNeedsRestart();

// Field-of-view sites in the game's data: each keeps the value it held when
// added, and ApplyFov writes base x fov / 100.
void SetFovSites(double* const* sites, int count);
void ApplyFov();

} // namespace PortSettings

namespace PortGraphics {

inline constexpr std::array<const char*, 3> DisplayModeKeys{"windowed", "borderless", "fullscreen"};
inline constexpr std::array<const char*, 3> DisplayModeNames{"Windowed", "Borderless",
                                                             "Fullscreen"};
inline constexpr std::array<std::string_view, 5> Aspects{"original", "16:9", "16:10", "21:9",
                                                         "32:9"};
inline constexpr std::array<const char*, 5> AspectNames{"Original (2.40:1, black bars)", "16:9",
                                                        "16:10", "21:9", "32:9"};
inline constexpr std::array<float, 5> AspectValues{2.4f, 16.0f / 9.0f, 1.6f, 64.0f / 27.0f,
                                                   32.0f / 9.0f};
inline constexpr std::array<int, 5> FpsLimits{30, 60, 120, 240, 0};
inline constexpr std::array<int, 3> FramesQueued{1, 2, 0};
inline constexpr std::array<int, 3> EngineFps{60, 120, 240};

int ParseDisplayMode(std::string_view text);
int IndexOf(const std::array<std::string_view, 5>& table, std::string_view text, int fallback);

} // namespace PortGraphics

namespace PortUi {

// One translated text: the English key and its translation.
struct Translation {
    std::string_view key;
    const char* text;
};

struct Language {
    const char* code;
    const char* name;
    const Translation* texts; // owned by the menu; null until it provides them
    u32 count;
};

// The overlay's menu fills each language's texts when it starts.
inline constinit std::array<Language, 6> Languages{{
    {"en", "English", nullptr, 0},
    {"pt", "Português (Brasil)", nullptr, 0},
    {"es", "Español", nullptr, 0},
    {"fr", "Français", nullptr, 0},
    {"de", "Deutsch", nullptr, 0},
    {"it", "Italiano", nullptr, 0},
}};

// Index from the first two letters, without case; 0 for English and for
// anything unknown.
int FindLanguage(std::string_view text);

// The menu language in force (0..5), chosen by the overlay and read by every
// translated text.
inline std::atomic<int> language{0};

} // namespace PortUi
