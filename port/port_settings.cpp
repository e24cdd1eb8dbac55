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

namespace PortSettings {
namespace {

Values values_record;

constexpr std::array<const char*, 6> upscaler_keys{"off", "fsr3", "fsr4", "fsr411", "taa", "dlss"};
constexpr std::array<float, 5> preset_scales{1.0f, 1.5f, 1.7f, 2.0f, 3.0f};
constexpr std::array<const char*, 5> preset_names{"Native AA", "Quality", "Balanced",
                                                  "Performance", "Ultra Performance"};
struct OverlayBit {
    const char* key;
    int bit;
};
constexpr OverlayBit overlay_bits[] = {
    {"overlay_fps", 0}, {"overlay_frametime", 1}, {"overlay_upscaler", 2}, {"overlay_gpu", 3},
    {"overlay_cpu", 4}, {"overlay_ram", 5},       {"overlay_vram", 6},
};

// Environment variables applied after the file, in this sequence.
constexpr std::pair<const char*, const char*> env_keys[] = {
    {"TARVEX_FSR_SHARPNESS", "sharpness"},
    {"TARVEX_JITTER", "jitter"},
    {"TARVEX_REACTIVE", "reactive"},
    {"TARVEX_REACTIVE_SCALE", "reactive_scale"},
    {"TARVEX_REACTIVE_THRESHOLD", "reactive_threshold"},
    {"TARVEX_REACTIVE_MAX", "reactive_max"},
    {"TARVEX_UPSCALE_PRESET", "preset"},
    {"TARVEX_OBJECT_MOTION", "object_motion"},
    {"TARVEX_ASYNC_SHADERS", "async_shaders"},
    {"TARVEX_DEFERRED_READBACK", "deferred_readback"},
    {"TARVEX_STALE_READBACK", "stale_readback"},
    {"TARVEX_FSR1", "fsr1"},
    {"TARVEX_RCAS", "rcas"},
    {"TARVEX_FRAMES_AHEAD", "frames_queued"},
    {"TARVEX_ANISOTROPY", "anisotropy"},
    {"TARVEX_UI_LANGUAGE", "ui_language"},
    {"TARVEX_FRAME_GENERATION", "frame_generation"},
    {"TARVEX_AUDIO_VOLUME", "master_volume"},
    {"TARVEX_AUDIO_CHANNELS", "audio_channels"},
};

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

void Set(Values& v, std::string_view key, const std::string& value) {
    const int n = std::atoi(value.c_str());
    const double x = std::atof(value.c_str());
    const bool b = n != 0;

    if (key == "upscaler") {
        if (const int i = UpscalerIndex(value); i >= 0) {
            v.upscaler = i;
        }
    } else if (key == "preset") {
        v.preset = Clamp(n, 0, 4);
    } else if (key == "sharpen") {
        v.sharpen = b;
    } else if (key == "sharpness") {
        v.sharpness = ClampF(x, 2.0f);
    } else if (key == "jitter") {
        v.jitter = b;
    } else if (key == "reactive") {
        v.reactive = b;
    } else if (key == "object_motion") {
        v.object_motion = b;
    } else if (key == "reactive_scale") {
        v.reactive_scale = ClampF(x, 16.0f);
    } else if (key == "reactive_threshold") {
        v.reactive_threshold = ClampF(x, 1.0f);
    } else if (key == "reactive_max") {
        v.reactive_max = ClampF(x, 1.0f);
    } else if (key == "debug_view") {
        v.debug_view = Clamp(n, 0, 2);
    } else if (key == "show_fps") {
        v.show_fps = b;
    } else if (key == "fsr4_auto_exposure") {
        v.fsr4_auto_exposure = b;
    } else if (key == "fsr4_invert_jitter") {
        v.fsr4_invert_jitter = b;
    } else if (key == "output_res") {
        for (int i = 0; i < static_cast<int>(OutputWidths.size()); ++i) {
            if (value == std::to_string(OutputWidths[i]) + "x" + std::to_string(OutputHeights[i])) {
                v.output_res = i;
                break;
            }
        }
    } else if (key == "overlay_scale") {
        v.overlay_scale = n < 51 ? 50 : (n > 300 ? 300 : n);
    } else if (key == "overlay_corner") {
        v.overlay_corner = (n >= 0 && n <= 3) ? n : 1;
    } else if (key == "overlay_opacity") {
        v.overlay_opacity = Clamp(n, 0, 100);
    } else if (key == "overlay_layout") {
        v.overlay_layout = n == 1 ? 1 : 0;
    } else if (key == "menu_tab") {
        v.menu_tab = (n >= 0 && n <= 4) ? n : 0;
    } else if (key == "overlay_advanced") {
        v.overlay_advanced = b;
    } else if (key == "display_mode") {
        v.display_mode = PortGraphics::ParseDisplayMode(value);
    } else if (key == "vsync") {
        v.vsync = b;
    } else if (key == "fps_limit") {
        v.fps_limit = (n == 30 || n == 60 || n == 120 || n == 240) ? n : 0;
    } else if (key == "async_shaders") {
        v.async_shaders = b;
    } else if (key == "fsr1") {
        v.fsr1 = false;
    } else if (key == "rcas") {
        v.rcas = b;
    } else if (key == "rcas_strength") {
        v.rcas_strength = (!value.empty() && n >= 0 && n <= 100) ? n : 75;
    } else if (key == "frames_queued") {
        v.frames_queued = (!value.empty() && n >= 0 && n <= 2) ? n : 1;
    } else if (key == "aspect_ratio") {
        v.aspect_ratio = PortGraphics::IndexOf(PortGraphics::Aspects, value, 0);
    } else if (key == "engine_fps") {
        v.engine_fps = (n == 60 || n == 240) ? n : 120;
    } else if (key == "deferred_readback") {
        v.deferred_readback = b;
    } else if (key == "stale_readback") {
        v.stale_readback = b;
    } else if (key == "restart_unconfirmed") {
        v.restart_unconfirmed = b;
    } else if (key == "fov") {
        v.fov = n < 51 ? 50 : (n > 200 ? 200 : n);
    } else if (key == "mouse_look") {
        v.mouse_look = b;
    } else if (key == "mouse_sensitivity" || key == "mouse_sensitivity_y") {
        const int s = n < 11 ? 10 : (n > 400 ? 400 : n);
        (key == "mouse_sensitivity" ? v.mouse_sensitivity : v.mouse_sensitivity_y) = s;
    } else if (key == "mouse_invert_y") {
        v.mouse_invert_y = b;
    } else if (key == "anisotropy") {
        v.anisotropy = n >= 16 ? 16 : n >= 8 ? 8 : n >= 4 ? 4 : n >= 2 ? 2 : 0;
    } else if (key == "ui_language") {
        int lang = PortUi::FindLanguage(value);
        if (lang == 0) {
            const bool english = value.size() >= 2 && (value[0] == 'e' || value[0] == 'E') &&
                                 (value[1] == 'n' || value[1] == 'N');
            lang = english ? 0 : -1;
        }
        v.ui_language = lang;
    } else if (key == "frame_generation") {
        v.frame_generation = (value == "fsr" || value == "1") ? 1 : 0;
        if (!value.empty() && value != "off" && value != "fsr" && value != "0" && value != "1") {
            std::printf("FG: invalid frame_generation=%s, off\n", value.c_str());
        }
    } else if (key == "pause_game") {
        v.pause_game = b;
    } else if (key == "master_volume") {
        const bool numeric =
            !value.empty() && (IsDigit(value[0]) || ((value[0] == '+' || value[0] == '-') &&
                                                     value.size() > 1 && IsDigit(value[1])));
        v.master_volume = numeric ? Clamp(n, 0, 200) : 100;
    } else if (key == "audio_channels") {
        v.audio_channels = ParseAudioChannels(value);
    } else if (key == "live_resolution") {
        v.live_resolution = value == "auto" ? -1 : (n > 0 ? 1 : 0);
    } else {
        for (const auto& [bit_key, bit] : overlay_bits) {
            if (key == bit_key) {
                if (b) {
                    v.overlay_items |= 1 << bit;
                } else {
                    v.overlay_items &= ~(1 << bit);
                }
                return;
            }
        }
        // Unknown keys are ignored.
    }
}

// Appends one "key=value" line formatted with printf rules.
template <typename... Args>
void Line(std::string& out, const char* format, Args... args) {
    char buffer[128];
    const int n = std::snprintf(buffer, sizeof(buffer), format, args...);
    out.append(buffer, static_cast<std::size_t>(std::clamp(n, 0, int{sizeof(buffer)} - 1)));
    out += '\n';
}

std::string Serialize(const Values& v) {
    std::string out = "# port settings (in-game menu: Insert / R3+L2)\n";
    const int res = Clamp(v.output_res, 0, 7);
    const int items = v.overlay_items;
    const int lang = v.ui_language;
    const int live = v.live_resolution;
    Line(out, "upscaler=%s", UpscalerName(v.upscaler));
    Line(out, "preset=%d", v.preset.load());
    Line(out, "sharpen=%d", int{v.sharpen});
    Line(out, "sharpness=%.2f", double{v.sharpness});
    Line(out, "jitter=%d", int{v.jitter});
    Line(out, "reactive=%d", int{v.reactive});
    Line(out, "object_motion=%d", int{v.object_motion});
    Line(out, "reactive_scale=%.2f", double{v.reactive_scale});
    Line(out, "reactive_threshold=%.2f", double{v.reactive_threshold});
    Line(out, "reactive_max=%.2f", double{v.reactive_max});
    Line(out, "debug_view=%d", v.debug_view.load());
    Line(out, "show_fps=%d", int{v.show_fps});
    Line(out, "fsr4_auto_exposure=%d", int{v.fsr4_auto_exposure});
    Line(out, "fsr4_invert_jitter=%d", int{v.fsr4_invert_jitter});
    Line(out, "output_res=%dx%d", int(OutputWidths[res]), int(OutputHeights[res]));
    for (const auto& [key, bit] : overlay_bits) {
        out += key;
        Line(out, "=%d", (items >> bit) & 1);
    }
    Line(out, "overlay_scale=%d", v.overlay_scale.load());
    Line(out, "overlay_corner=%d", v.overlay_corner.load());
    Line(out, "overlay_opacity=%d", v.overlay_opacity.load());
    Line(out, "overlay_layout=%d", v.overlay_layout.load());
    Line(out, "menu_tab=%d", v.menu_tab.load());
    Line(out, "overlay_advanced=%d", int{v.overlay_advanced});
    Line(out, "display_mode=%s", PortGraphics::DisplayModeKeys[Clamp(v.display_mode, 0, 2)]);
    Line(out, "vsync=%d", int{v.vsync});
    Line(out, "fps_limit=%d", v.fps_limit.load());
    Line(out, "async_shaders=%d", int{v.async_shaders});
    Line(out, "fsr1=%d", int{v.fsr1});
    Line(out, "rcas=%d", int{v.rcas});
    Line(out, "rcas_strength=%d", v.rcas_strength.load());
    Line(out, "frames_queued=%d", v.frames_queued.load());
    Line(out, "aspect_ratio=%s",
         std::string{PortGraphics::Aspects[Clamp(v.aspect_ratio, 0, 4)]}.c_str());
    Line(out, "engine_fps=%d", v.engine_fps.load());
    Line(out, "deferred_readback=%d", int{v.deferred_readback});
    Line(out, "stale_readback=%d", int{v.stale_readback});
    Line(out, "restart_unconfirmed=%d", int{v.restart_unconfirmed});
    Line(out, "fov=%d", v.fov.load());
    Line(out, "mouse_look=%d", int{v.mouse_look});
    Line(out, "mouse_sensitivity=%d", v.mouse_sensitivity.load());
    Line(out, "mouse_sensitivity_y=%d", v.mouse_sensitivity_y.load());
    Line(out, "mouse_invert_y=%d", int{v.mouse_invert_y});
    Line(out, "anisotropy=%d", v.anisotropy.load());
    Line(out, "ui_language=%s", (lang < 0 || lang > 5) ? "auto" : PortUi::Languages[lang].code);
    Line(out, "frame_generation=%s", v.frame_generation == 1 ? "fsr" : "off");
    Line(out, "pause_game=%d", int{v.pause_game});
    Line(out, "master_volume=%d", v.master_volume.load());
    Line(out, "audio_channels=%s", AudioChannelKeys[Clamp(v.audio_channels, 0, 3)]);
    Line(out, "live_resolution=%s", live < 0 ? "auto" : (live != 0 ? "1" : "0"));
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
    const char* env = std::getenv("TARVEX_CONFIG");
    return (env && env[0] != '\0') ? env : "tarvex.ini";
}

void LoadInto(Values& v, const char* file_path) {
    if (std::FILE* file = std::fopen(file_path, "r")) {
        char line[256];
        while (std::fgets(line, sizeof(line), file)) {
            std::size_t len = std::strlen(line);
            while (len > 0 && (line[len - 1] == ' ' || line[len - 1] == '\t' ||
                               line[len - 1] == '\r' || line[len - 1] == '\n')) {
                --len;
            }
            const std::string_view text{line, len};
            const std::size_t eq = text.find('=');
            if (text.empty() || text[0] == '#' || eq == std::string_view::npos) {
                continue;
            }
            Set(v, text.substr(0, eq), std::string{text.substr(eq + 1)});
        }
        std::fclose(file);
        std::printf("Settings: %s\n", file_path);
    }

    if (const char* up = std::getenv("TARVEX_UPSCALER")) {
        v.upscaler = 0;
        if (const int i = UpscalerIndex(up); i >= 0) {
            v.upscaler = i;
        }
    }
    for (const auto& [name, key] : env_keys) {
        const char* value = std::getenv(name);
        if (value && value[0] != '\0') {
            Set(v, key, value);
        }
    }

    v.start_preset = v.preset;
    v.start_upscaler = v.upscaler;
    v.start_object_motion = v.object_motion;
    v.start_output_res = v.output_res;
    v.start_live_resolution = v.live_resolution;
    v.start_aspect_ratio = v.aspect_ratio;
    v.start_engine_fps = v.engine_fps;
    v.start_frame_generation = v.frame_generation;

    const char* engine = std::getenv("TARVEX_ENGINE_FPS");
    if (engine && engine[0] != '\0') {
        const int n = std::atoi(engine);
        v.active_engine_fps = (n == 60 || n == 240) ? n : 120;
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
    const char* env = std::getenv("TARVEX_RENDER_RES");
    return env && env[0] != '\0';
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
