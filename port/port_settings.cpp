#include "port/port_settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "common/emulator_settings.h"

namespace PortSettings {
namespace {

Values values_record;

constexpr std::array<const char*, 6> upscaler_keys{"off", "fsr3", "fsr4", "fsr411", "taa", "dlss"};
constexpr std::array<float, 5> preset_scales{1.0f, 1.5f, 1.7f, 2.0f, 3.0f};
constexpr std::array<const char*, 5> preset_names{"Native AA", "Quality", "Balanced", "Performance",
                                                  "Ultra Performance"};
int Clamp(int v, int lo, int hi) {
    return std::clamp(v, lo, hi);
}

float ClampF(double v, float hi) {
    // atof also reads "nan", which would pass both bounds; it stores 0.
    if (!(v >= 0.0)) {
        return 0.0f;
    }
    if (v > hi) {
        return hi;
    }
    return static_cast<float>(v);
}

int UpscalerIndex(std::string_view text) {
    for (int i = 0; i < static_cast<int>(upscaler_keys.size()); ++i) {
        if (text == upscaler_keys[i]) {
            return i;
        }
    }
    return -1;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

int Int(const std::string& value) {
    return std::atoi(value.c_str());
}

// The engine frame rates the game accepts; anything else runs at 120.
int EngineFpsValue(int n) {
    return (n == 60 || n == 240) ? n : 120;
}

std::string Format(const char* format, auto value) {
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof(buffer), format, value);
    return {buffer, static_cast<std::size_t>(std::clamp(n, 0, int{sizeof(buffer)} - 1))};
}

// Readers and writers shared by many keys, bound to their field.
template <auto Field>
void ReadBool(Values& v, const std::string& value) {
    v.*Field = Int(value) != 0;
}
template <auto Field>
std::string WriteBool(const Values& v) {
    return Format("%d", int{(v.*Field).load()});
}
template <auto Field>
std::string WriteInt(const Values& v) {
    return Format("%d", (v.*Field).load());
}
template <auto Field, int Lo, int Hi>
void ReadClamped(Values& v, const std::string& value) {
    v.*Field = Clamp(Int(value), Lo, Hi);
}
// The bound is whole: not every compiler takes a float template argument.
template <auto Field, int Hi>
void ReadFloat(Values& v, const std::string& value) {
    v.*Field = ClampF(std::atof(value.c_str()), float(Hi));
}
template <auto Field>
std::string WriteFloat(const Values& v) {
    return Format("%.2f", double{(v.*Field).load()});
}
template <int Bit>
void ReadOverlayBit(Values& v, const std::string& value) {
    if (Int(value) != 0) {
        v.overlay_items |= 1 << Bit;
    } else {
        v.overlay_items &= ~(1 << Bit);
    }
}
template <int Bit>
std::string WriteOverlayBit(const Values& v) {
    return Format("%d", (v.overlay_items >> Bit) & 1);
}
template <auto Field>
void ReadSensitivity(Values& v, const std::string& value) {
    const int n = Int(value);
    v.*Field = n < 11 ? 10 : (n > 400 ? 400 : n);
}

using Reader = void (*)(Values&, const std::string&);
using Writer = std::string (*)(const Values&);

enum class EnvRule {
    None,           // file only
    SetAndNotEmpty, // the variable's value is read as the file's would be
    AnyValue,       // set, even empty; read by env_read
};

// One persisted key: how the file and the environment set it and how Save
// writes it. Save writes the rows in this sequence. Each variable sets only
// its own row's field, so the sequence in which they apply does not matter.
struct Row {
    std::string_view key;
    Reader read;
    Writer write;
    const char* env = nullptr;
    EnvRule env_rule = EnvRule::None;
    Reader env_read = nullptr;
};

constexpr auto SetAndNotEmpty = EnvRule::SetAndNotEmpty;

const Row rows[] = {
    {"upscaler",
     [](Values& v, const std::string& value) {
         if (const int i = UpscalerIndex(value); i >= 0) {
             v.upscaler = i;
         }
     },
     [](const Values& v) { return std::string{UpscalerName(v.upscaler)}; }, "TARVEX_UPSCALER",
     EnvRule::AnyValue,
     // Anything but a known name switches the upscaler off.
     [](Values& v, const std::string& value) { v.upscaler = std::max(UpscalerIndex(value), 0); }},
    {"preset", ReadClamped<&Values::preset, 0, 4>, WriteInt<&Values::preset>,
     "TARVEX_UPSCALE_PRESET", SetAndNotEmpty},
    {"sharpen", ReadBool<&Values::sharpen>, WriteBool<&Values::sharpen>},
    {"sharpness", ReadFloat<&Values::sharpness, 2>, WriteFloat<&Values::sharpness>,
     "TARVEX_FSR_SHARPNESS", SetAndNotEmpty},
    {"jitter", ReadBool<&Values::jitter>, WriteBool<&Values::jitter>, "TARVEX_JITTER",
     SetAndNotEmpty},
    {"reactive", ReadBool<&Values::reactive>, WriteBool<&Values::reactive>, "TARVEX_REACTIVE",
     SetAndNotEmpty},
    {"object_motion", ReadBool<&Values::object_motion>, WriteBool<&Values::object_motion>,
     "TARVEX_OBJECT_MOTION", SetAndNotEmpty},
    {"reactive_scale", ReadFloat<&Values::reactive_scale, 16>, WriteFloat<&Values::reactive_scale>,
     "TARVEX_REACTIVE_SCALE", SetAndNotEmpty},
    {"reactive_threshold", ReadFloat<&Values::reactive_threshold, 1>,
     WriteFloat<&Values::reactive_threshold>, "TARVEX_REACTIVE_THRESHOLD", SetAndNotEmpty},
    {"reactive_max", ReadFloat<&Values::reactive_max, 1>, WriteFloat<&Values::reactive_max>,
     "TARVEX_REACTIVE_MAX", SetAndNotEmpty},
    {"debug_view", ReadClamped<&Values::debug_view, 0, 2>, WriteInt<&Values::debug_view>},
    {"show_fps", ReadBool<&Values::show_fps>, WriteBool<&Values::show_fps>},
    {"fsr4_auto_exposure", ReadBool<&Values::fsr4_auto_exposure>,
     WriteBool<&Values::fsr4_auto_exposure>},
    {"fsr4_invert_jitter", ReadBool<&Values::fsr4_invert_jitter>,
     WriteBool<&Values::fsr4_invert_jitter>},
    {"output_res",
     [](Values& v, const std::string& value) {
         for (int i = 0; i < static_cast<int>(OutputWidths.size()); ++i) {
             if (value ==
                 std::to_string(OutputWidths[i]) + "x" + std::to_string(OutputHeights[i])) {
                 v.output_res = i;
                 return;
             }
         }
     },
     [](const Values& v) {
         const int res = Clamp(v.output_res, 0, 7);
         return std::to_string(OutputWidths[res]) + "x" + std::to_string(OutputHeights[res]);
     }},
    {"overlay_fps", ReadOverlayBit<0>, WriteOverlayBit<0>},
    {"overlay_frametime", ReadOverlayBit<1>, WriteOverlayBit<1>},
    {"overlay_upscaler", ReadOverlayBit<2>, WriteOverlayBit<2>},
    {"overlay_gpu", ReadOverlayBit<3>, WriteOverlayBit<3>},
    {"overlay_cpu", ReadOverlayBit<4>, WriteOverlayBit<4>},
    {"overlay_ram", ReadOverlayBit<5>, WriteOverlayBit<5>},
    {"overlay_vram", ReadOverlayBit<6>, WriteOverlayBit<6>},
    {"overlay_scale",
     [](Values& v, const std::string& value) {
         const int n = Int(value);
         v.overlay_scale = n < 51 ? 50 : (n > 300 ? 300 : n);
     },
     WriteInt<&Values::overlay_scale>},
    {"overlay_corner",
     [](Values& v, const std::string& value) {
         const int n = Int(value);
         v.overlay_corner = (n >= 0 && n <= 3) ? n : 1;
     },
     WriteInt<&Values::overlay_corner>},
    {"overlay_opacity", ReadClamped<&Values::overlay_opacity, 0, 100>,
     WriteInt<&Values::overlay_opacity>},
    {"overlay_layout",
     [](Values& v, const std::string& value) { v.overlay_layout = Int(value) == 1 ? 1 : 0; },
     WriteInt<&Values::overlay_layout>},
    {"menu_tab",
     [](Values& v, const std::string& value) {
         const int n = Int(value);
         v.menu_tab = (n >= 0 && n <= 4) ? n : 0;
     },
     WriteInt<&Values::menu_tab>},
    {"overlay_advanced", ReadBool<&Values::overlay_advanced>, WriteBool<&Values::overlay_advanced>},
    {"display_mode",
     [](Values& v, const std::string& value) {
         v.display_mode = PortGraphics::ParseDisplayMode(value);
     },
     [](const Values& v) {
         return std::string{PortGraphics::DisplayModeKeys[Clamp(v.display_mode, 0, 2)]};
     }},
    {"vsync", ReadBool<&Values::vsync>, WriteBool<&Values::vsync>},
    {"fps_limit",
     [](Values& v, const std::string& value) {
         const int n = Int(value);
         v.fps_limit = (n == 30 || n == 60 || n == 120 || n == 240) ? n : 0;
     },
     WriteInt<&Values::fps_limit>},
    {"async_shaders", ReadBool<&Values::async_shaders>, WriteBool<&Values::async_shaders>,
     "TARVEX_ASYNC_SHADERS", SetAndNotEmpty},
    // The single-pass upscaler is retired: every value stores false.
    {"fsr1", [](Values& v, const std::string&) { v.fsr1 = false; }, WriteBool<&Values::fsr1>,
     "TARVEX_FSR1", SetAndNotEmpty},
    {"rcas", ReadBool<&Values::rcas>, WriteBool<&Values::rcas>, "TARVEX_RCAS", SetAndNotEmpty},
    {"rcas_strength",
     [](Values& v, const std::string& value) {
         const int n = Int(value);
         v.rcas_strength = (!value.empty() && n >= 0 && n <= 100) ? n : 75;
     },
     WriteInt<&Values::rcas_strength>},
    {"frames_queued",
     [](Values& v, const std::string& value) {
         const int n = Int(value);
         v.frames_queued = (!value.empty() && n >= 0 && n <= 2) ? n : 1;
     },
     WriteInt<&Values::frames_queued>, "TARVEX_FRAMES_AHEAD", SetAndNotEmpty},
    {"aspect_ratio",
     [](Values& v, const std::string& value) {
         v.aspect_ratio = PortGraphics::IndexOf(PortGraphics::Aspects, value, 0);
     },
     [](const Values& v) {
         return std::string{PortGraphics::Aspects[Clamp(v.aspect_ratio, 0, 4)]};
     }},
    {"engine_fps",
     [](Values& v, const std::string& value) { v.engine_fps = EngineFpsValue(Int(value)); },
     WriteInt<&Values::engine_fps>},
    {"deferred_readback", ReadBool<&Values::deferred_readback>,
     WriteBool<&Values::deferred_readback>, "TARVEX_DEFERRED_READBACK", SetAndNotEmpty},
    {"stale_readback", ReadBool<&Values::stale_readback>, WriteBool<&Values::stale_readback>,
     "TARVEX_STALE_READBACK", SetAndNotEmpty},
    {"restart_unconfirmed", ReadBool<&Values::restart_unconfirmed>,
     WriteBool<&Values::restart_unconfirmed>},
    {"fov",
     [](Values& v, const std::string& value) {
         const int n = Int(value);
         v.fov = n < 51 ? 50 : (n > 200 ? 200 : n);
     },
     WriteInt<&Values::fov>},
    {"mouse_look", ReadBool<&Values::mouse_look>, WriteBool<&Values::mouse_look>},
    {"mouse_sensitivity", ReadSensitivity<&Values::mouse_sensitivity>,
     WriteInt<&Values::mouse_sensitivity>},
    {"mouse_sensitivity_y", ReadSensitivity<&Values::mouse_sensitivity_y>,
     WriteInt<&Values::mouse_sensitivity_y>},
    {"mouse_invert_y", ReadBool<&Values::mouse_invert_y>, WriteBool<&Values::mouse_invert_y>},
    {"anisotropy",
     [](Values& v, const std::string& value) {
         const int n = Int(value);
         v.anisotropy = n >= 16 ? 16 : n >= 8 ? 8 : n >= 4 ? 4 : n >= 2 ? 2 : 0;
     },
     WriteInt<&Values::anisotropy>, "TARVEX_ANISOTROPY", SetAndNotEmpty},
    {"ui_language",
     [](Values& v, const std::string& value) {
         int lang = PortUi::FindLanguage(value);
         if (lang == 0) {
             const bool english = value.size() >= 2 && (value[0] == 'e' || value[0] == 'E') &&
                                  (value[1] == 'n' || value[1] == 'N');
             lang = english ? 0 : -1;
         }
         v.ui_language = lang;
     },
     [](const Values& v) {
         const int lang = v.ui_language;
         return std::string{(lang < 0 || lang > 5) ? "auto" : PortUi::Languages[lang].code};
     },
     "TARVEX_UI_LANGUAGE", SetAndNotEmpty},
    {"frame_generation",
     [](Values& v, const std::string& value) {
         v.frame_generation = (value == "fsr" || value == "1") ? 1 : 0;
         if (!value.empty() && value != "off" && value != "fsr" && value != "0" && value != "1") {
             std::printf("FG: invalid frame_generation=%s, off\n", value.c_str());
         }
     },
     [](const Values& v) { return std::string{v.frame_generation == 1 ? "fsr" : "off"}; },
     "TARVEX_FRAME_GENERATION", SetAndNotEmpty},
    {"pause_game", ReadBool<&Values::pause_game>, WriteBool<&Values::pause_game>},
    {"master_volume",
     [](Values& v, const std::string& value) {
         const bool numeric =
             !value.empty() && (IsDigit(value[0]) || ((value[0] == '+' || value[0] == '-') &&
                                                      value.size() > 1 && IsDigit(value[1])));
         v.master_volume = numeric ? Clamp(Int(value), 0, 200) : 100;
     },
     WriteInt<&Values::master_volume>, "TARVEX_AUDIO_VOLUME", SetAndNotEmpty},
    {"audio_channels",
     [](Values& v, const std::string& value) { v.audio_channels = ParseAudioChannels(value); },
     [](const Values& v) { return std::string{AudioChannelKeys[Clamp(v.audio_channels, 0, 3)]}; },
     "TARVEX_AUDIO_CHANNELS", SetAndNotEmpty},
    {"live_resolution",
     [](Values& v, const std::string& value) {
         v.live_resolution = value == "auto" ? -1 : (Int(value) > 0 ? 1 : 0);
     },
     [](const Values& v) {
         const int live = v.live_resolution;
         return std::string{live < 0 ? "auto" : (live != 0 ? "1" : "0")};
     }},
};

// Unknown keys are ignored.
void Set(Values& v, std::string_view key, const std::string& value) {
    for (const Row& row : rows) {
        if (row.key == key) {
            row.read(v, value);
            return;
        }
    }
}

void ApplyEnvironment(Values& v) {
    for (const Row& row : rows) {
        if (row.env_rule == EnvRule::AnyValue) {
            if (const char* value = std::getenv(row.env)) {
                row.env_read(v, value);
            }
        } else if (row.env_rule == EnvRule::SetAndNotEmpty) {
            if (const char* value = EmulatorSettingsImpl::NonEmpty(row.env)) {
                row.read(v, value);
            }
        }
    }
}

// One line of a settings file: "key=value", trailing blanks dropped; a
// comment, a blank line or a line without '=' sets nothing.
void SetLine(Values& v, std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' ||
                             line.back() == '\n')) {
        line.remove_suffix(1);
    }
    const std::size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string_view::npos) {
        return;
    }
    Set(v, line.substr(0, eq), std::string{line.substr(eq + 1)});
}

// False when the file cannot be opened.
bool ReadFile(Values& v, const char* file_path) {
    std::FILE* file = file_path != nullptr ? std::fopen(file_path, "r") : nullptr;
    if (file == nullptr) {
        return false;
    }
    char line[256];
    while (std::fgets(line, sizeof(line), file)) {
        SetLine(v, line);
    }
    std::fclose(file);
    return true;
}

std::string Serialize(const Values& v) {
    std::string out = "# port settings (in-game menu: Insert / R3+L2)\n";
    for (const Row& row : rows) {
        out += row.key;
        out += '=';
        out += row.write(v);
        out += '\n';
    }
    return out;
}

std::mutex save_mutex;

struct FovSite {
    double* address;
    double base;
};
std::mutex fov_mutex;
std::vector<FovSite> fov_sites;

} // namespace

Values* Get() {
    return &values_record;
}

const char* ConfigPath() {
    const char* env = EmulatorSettingsImpl::NonEmpty("TARVEX_CONFIG");
    return env ? env : "tarvex.ini";
}

void ReadText(Values& v, std::string_view text) {
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        SetLine(v, text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
}

void ReadWithEnvironment(Values& v, const char* file_path) {
    ReadFile(v, file_path);
    ApplyEnvironment(v);
}

void LoadInto(Values& v, const char* file_path) {
    if (ReadFile(v, file_path)) {
        std::printf("Settings: %s\n", file_path);
    }
    ApplyEnvironment(v);

    v.start_preset = v.preset;
    v.start_upscaler = v.upscaler;
    v.start_object_motion = v.object_motion;
    v.start_output_res = v.output_res;
    v.start_live_resolution = v.live_resolution;
    v.start_aspect_ratio = v.aspect_ratio;
    v.start_engine_fps = v.engine_fps;
    v.start_frame_generation = v.frame_generation;

    if (const char* engine = EmulatorSettingsImpl::NonEmpty("TARVEX_ENGINE_FPS")) {
        v.active_engine_fps = EngineFpsValue(std::atoi(engine));
    } else {
        v.active_engine_fps = v.engine_fps.load();
    }

    v.start_deferred_readback = v.deferred_readback;
    v.start_stale_readback = v.stale_readback;
    v.start_anisotropy = v.anisotropy;
}

void Load() {
    LoadInto(values_record, ConfigPath());
}

bool SaveFrom(const Values& v, const char* file_path) {
    const std::string text = Serialize(v);
    // One writer at a time; the new contents go to a temporary file in the
    // same folder that replaces the old file in one step, so a crash never
    // leaves a half-written settings file.
    std::scoped_lock lock{save_mutex};
    const std::string temp = std::string{file_path} + ".tmp" + std::to_string(getpid());
    // Created fresh: a name already there (a leftover, or a link planted
    // in a shared folder) is removed, never written through.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST && unlink(temp.c_str()) == 0) {
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    }
    std::FILE* file = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!file) {
        if (fd >= 0) {
            close(fd);
            unlink(temp.c_str());
        }
        std::printf("Settings: cannot write %s\n", file_path);
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    ok = std::fflush(file) == 0 && ok;
    ok = fsync(fileno(file)) == 0 && ok;
    ok = std::fclose(file) == 0 && ok;
    if (!ok || std::rename(temp.c_str(), file_path) != 0) {
        std::remove(temp.c_str());
        std::printf("Settings: cannot write %s\n", file_path);
        return false;
    }
    return true;
}

void Save() {
    SaveFrom(values_record, ConfigPath());
}

const char* UpscalerName(int index) {
    return upscaler_keys[Clamp(index, 0, 5)];
}

float PresetScale(int index) {
    return preset_scales[Clamp(index, 0, 4)];
}

const char* PresetName(int index) {
    return preset_names[Clamp(index, 0, 4)];
}

int ParseAudioChannels(std::string_view text) {
    if (text == "2" || text == "2.0" || text == "stereo") {
        return 1;
    }
    if (text == "6" || text == "5.1") {
        return 2;
    }
    if (text == "8" || text == "7.1") {
        return 3;
    }
    return 0;
}

void ConfigureUpscalerSupport(bool fsr4, bool fsr411) {
    Values& v = values_record;
    v.fsr4_supported = fsr4;
    v.fsr411_supported = fsr4 && fsr411;
    const int up = v.upscaler;
    if ((up == 2 && !v.fsr4_supported) || (up == 3 && !v.fsr411_supported)) {
        v.upscaler_fallback_message =
            "GPU does not support the selected FSR 4 shaders; using FSR 3.1";
        std::printf("Upscaler: %s unsupported on this GPU; falling back to FSR 3.1 before the "
                    "first frame\n",
                    UpscalerName(up));
        v.upscaler = 1;
    }
}

void ConfigureDlssSupport(bool available, const char* reason) {
    Values& v = values_record;
    v.dlss_supported = available;
    // Kept for the process lifetime: readers may still hold an earlier
    // pointer, and a deque never moves its elements when it grows.
    static std::mutex reasons_mutex;
    static std::deque<std::string> reasons;
    const std::string* kept;
    {
        std::scoped_lock lock{reasons_mutex};
        kept = &reasons.emplace_back(reason ? reason : "");
    }
    if (available) {
        v.dlss_unavailable_reason = nullptr;
        return;
    }
    v.dlss_unavailable_reason = kept->empty() ? nullptr : kept->c_str();
    if (v.upscaler == 5) {
        std::printf("Upscaler: DLSS unavailable (%s); falling back to FSR 3.1\n",
                    kept->empty() ? "port_dlss.dll or nvngx_dlss.dll missing" : kept->c_str());
        v.upscaler = 1;
    }
}

bool GraphicsNeedRestart() {
    const Values& v = values_record;
    return v.aspect_ratio != v.start_aspect_ratio || v.engine_fps != v.start_engine_fps ||
           v.deferred_readback != v.start_deferred_readback ||
           v.stale_readback != v.start_stale_readback;
}

bool FixedRenderSession() {
    return EmulatorSettingsImpl::NonEmpty("TARVEX_RENDER_RES") != nullptr;
}

int RenderPreset() {
    const Values& v = values_record;
    if (FixedRenderSession()) {
        return v.start_preset;
    }
    return v.upscaler == 4 ? 0 : v.preset.load();
}

bool ResolutionNeedsRestart() {
    if (!FixedRenderSession()) {
        return false;
    }
    const Values& v = values_record;
    const int up = v.upscaler;
    return v.preset != v.start_preset || v.output_res != v.start_output_res ||
           (up == 0) != (v.start_upscaler == 0) || (up == 4) != (v.start_upscaler == 4);
}

void SetFovSites(double* const* sites, int count) {
    {
        std::scoped_lock lock{fov_mutex};
        for (int i = 0; i < count; ++i) {
            fov_sites.push_back({sites[i], *sites[i]});
        }
    }
    ApplyFov();
}

void ApplyFov() {
    const double scale = values_record.fov / 100.0;
    std::scoped_lock lock{fov_mutex};
    for (const FovSite& site : fov_sites) {
        *site.address = scale * site.base;
    }
}

} // namespace PortSettings

namespace PortGraphics {

int ParseDisplayMode(std::string_view text) {
    if (text == "borderless") {
        return 1;
    }
    if (text == "fullscreen") {
        return 2;
    }
    return 0;
}

int IndexOf(const std::array<std::string_view, 5>& table, std::string_view text, int fallback) {
    for (int i = 0; i < static_cast<int>(table.size()); ++i) {
        if (table[i] == text) {
            return i;
        }
    }
    return fallback;
}

} // namespace PortGraphics

namespace PortUi {

int FindLanguage(std::string_view text) {
    char code[2] = {};
    const std::size_t n = std::min<std::size_t>(text.size(), 2);
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[i];
        code[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view folded{code, n};
    for (int i = 1; i < static_cast<int>(Languages.size()); ++i) {
        if (folded == Languages[i].code) {
            return i;
        }
    }
    return 0;
}

} // namespace PortUi
