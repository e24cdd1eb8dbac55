#include "port/port_settings.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/emulator_settings.h"
#include "common/whole_file.h"
#include "host/regular_file.h"
#include "host/switch_rules.h"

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

// A value read as a number, as every number switch is (Host::ReadNumber):
// the number, or a number's whole part (1.5: 1), held to the int range;
// whether it is one whole number (1e2 is), and if not, why.
struct Number {
    int value;
    bool whole;
    std::string_view problem; // empty when whole
    Host::NumberText text;    // the number as written
    double real;              // the number with its fraction
};

Number ParseNumber(const std::string& text) {
    const Host::NumberText number = Host::ReadNumber(text);
    const int value = static_cast<int>(std::clamp<int64_t>(number.value, INT_MIN, INT_MAX));
    // A number past the int range is whole: its reader names it out of range.
    return {value, number.IsWhole(), number.Problem(), number, Host::LeadingReal(text)};
}

// Why a value was not taken as given, as its line says it; empty when it was.
using Problem = std::string;

// A number key reads text that is no number (abc, 12abc, inf, true) as if
// the line or the switch were not there: the value stays as it was, never
// its leading digits, so that a typo never pushes a key to an extreme.
// Such a reader says only this problem; the line names where the value
// kept came from.
bool LeftAsItWas(const Problem& problem) {
    return problem == Host::NotANumber;
}

using Reader = Problem (*)(Values&, const std::string&);
using NumberReader = Problem (*)(Values&, const Number&);

template <NumberReader Read>
Problem Numeric(Values& v, const std::string& value) {
    const Number n = ParseNumber(value);
    return n.text.IsNumber() ? Read(v, n) : Problem{Host::NotANumber};
}

// The range first, as for every number (Host::NumberText::ProblemIn).
Problem RangeProblem(const Number& n, int lo, int hi) {
    return n.text.ProblemIn(lo, hi);
}

std::string Item(std::string_view text) {
    return std::string{text};
}
std::string Item(int n) {
    return std::to_string(n);
}

template <typename List>
Problem NotOneOf(const List& list) {
    Problem text = "is not one of ";
    for (std::size_t i = 0; i < std::size(list); ++i) {
        text += (i == 0 ? "" : ", ") + Item(list[i]);
    }
    return text;
}

// Why a number read for a list of numbers was not taken as given. As for a
// range, the list comes first: a number that is none of them (60.5, 1e9) is
// named by the list, whole or not.
template <typename List>
Problem ListProblem(const Number& n, const List& list) {
    const bool listed =
        n.text.beyond == 0 && std::ranges::find(list, n.text.value) != std::end(list);
    if (n.text.IsNumber() && !listed) {
        return NotOneOf(list);
    }
    return Problem{n.problem};
}

std::string OutputName(int index) {
    return std::to_string(OutputWidths[index]) + "x" + std::to_string(OutputHeights[index]);
}

constexpr std::array<int, 5> anisotropy_levels{0, 2, 4, 8, 16};

// The names the audio channel setting takes besides "auto", and the layout
// each stands for.
using AudioChannelName = std::pair<std::string_view, int>;
constexpr std::array<AudioChannelName, 7> audio_channel_names{{
    {"2", 1},
    {"2.0", 1},
    {"stereo", 1},
    {"6", 2},
    {"5.1", 2},
    {"8", 3},
    {"7.1", 3},
}};

// The engine frame rates the game accepts; any other number runs at 120.
Problem ReadEngineFps(std::atomic<int>& to, const std::string& value) {
    const Number n = ParseNumber(value);
    if (!n.text.IsNumber()) {
        return Problem{Host::NotANumber};
    }
    to = (n.value == 60 || n.value == 240) ? n.value : 120;
    return ListProblem(n, PortGraphics::EngineFps);
}

std::string Format(const char* format, auto value) {
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof(buffer), format, value);
    return {buffer, static_cast<std::size_t>(std::clamp(n, 0, int{sizeof(buffer)} - 1))};
}

// Readers and writers shared by many keys, bound to their field. A reader
// stores what the value becomes and says why when that is not the value.
template <auto Field>
Problem ReadBoolNumber(Values& v, const Number& n) {
    v.*Field = n.value != 0;
    return Problem{n.problem};
}
template <auto Field>
constexpr Reader ReadBool = Numeric<ReadBoolNumber<Field>>;
template <auto Field>
std::string WriteBool(const Values& v) {
    return Format("%d", int{(v.*Field).load()});
}
template <auto Field>
std::string WriteInt(const Values& v) {
    return Format("%d", (v.*Field).load());
}
template <auto Field, int Lo, int Hi>
Problem ReadClampedNumber(Values& v, const Number& n) {
    v.*Field = Clamp(n.value, Lo, Hi);
    return RangeProblem(n, Lo, Hi);
}
template <auto Field, int Lo, int Hi>
constexpr Reader ReadClamped = Numeric<ReadClampedNumber<Field, Lo, Hi>>;
// A key whose numbers name modes (a preset, a view, a corner): a number out
// of range is no mode, and takes the default, never the nearest mode.
template <auto Field, int Lo, int Hi, int Default>
Problem ReadModeNumber(Values& v, const Number& n) {
    v.*Field = n.text.Within(Lo, Hi) ? n.value : Default;
    return RangeProblem(n, Lo, Hi);
}
template <auto Field, int Lo, int Hi, int Default>
constexpr Reader ReadMode = Numeric<ReadModeNumber<Field, Lo, Hi, Default>>;
// The bound is whole: not every compiler takes a float template argument.
// "inf" and "nan" are no number, as "abc" is.
template <auto Field, int Hi>
Problem ReadFloatNumber(Values& v, const Number& n) {
    v.*Field = ClampF(n.real, float(Hi));
    return n.real < 0.0 || n.real > Hi ? Host::OutOfRange(0, Hi) : Problem{};
}
template <auto Field, int Hi>
constexpr Reader ReadFloat = Numeric<ReadFloatNumber<Field, Hi>>;
template <auto Field>
std::string WriteFloat(const Values& v) {
    return Format("%.2f", double{(v.*Field).load()});
}
template <int Bit>
Problem ReadOverlayBitNumber(Values& v, const Number& n) {
    if (n.value != 0) {
        v.overlay_items |= 1 << Bit;
    } else {
        v.overlay_items &= ~(1 << Bit);
    }
    return Problem{n.problem};
}
template <int Bit>
constexpr Reader ReadOverlayBit = Numeric<ReadOverlayBitNumber<Bit>>;
template <int Bit>
std::string WriteOverlayBit(const Values& v) {
    return Format("%d", (v.overlay_items >> Bit) & 1);
}
// A number above 0 is 1, any other 0 ("auto" is read before).
Problem ReadLiveResolutionNumber(Values& v, const Number& n) {
    v.live_resolution = n.value > 0 ? 1 : 0;
    return Problem{n.problem};
}
constexpr Reader ReadLiveResolution = Numeric<ReadLiveResolutionNumber>;

using Writer = std::string (*)(const Values&);
// The line for a value not taken as given (Host::SayBadValue's arguments).
using Notice = void (*)(std::string_view name, std::string_view given, std::string_view problem,
                        std::string_view used);

// Frame generation's own line, which run checks look for.
void SayFrameGeneration(std::string_view name, std::string_view given, std::string_view,
                        std::string_view used) {
    std::printf("FG: invalid %.*s=%s, %.*s\n", int(name.size()), name.data(),
                Host::ShownValue(given).c_str(), int(used.size()), used.data());
}

enum class EnvRule {
    None,           // file only
    SetAndNotEmpty, // the variable's value is read as the file's would be
    AnyValue,       // set, even empty; read by env_read
};

// One persisted key: how the file and the environment set it and how Save
// writes it. Save adds the keys a file lacks in this sequence, that of the
// tables of docs/settings.md (scripts/check-docs.sh holds the two together).
// Each variable sets only its own row's field, so the sequence in which
// they apply does not matter.
struct Row {
    std::string_view key;
    Reader read;
    Writer write;
    const char* env = nullptr;
    EnvRule env_rule = EnvRule::None;
    Reader env_read = nullptr;
    Notice notice = Host::SayBadValue;
};

constexpr auto SetAndNotEmpty = EnvRule::SetAndNotEmpty;

const Row rows[] = {
    {"upscaler",
     [](Values& v, const std::string& value) {
         const int i = UpscalerIndex(value);
         if (i >= 0) {
             v.upscaler = i;
         }
         return i >= 0 ? Problem{} : NotOneOf(upscaler_keys);
     },
     [](const Values& v) { return std::string{UpscalerName(v.upscaler)}; }, "TARVEX_UPSCALER",
     EnvRule::AnyValue,
     // Anything but a known name switches the upscaler off; empty and
     // "none" (which also leaves the upscaler out) say so on purpose.
     [](Values& v, const std::string& value) {
         const int i = UpscalerIndex(value);
         v.upscaler = std::max(i, 0);
         return i >= 0 || value.empty() || value == "none" ? Problem{}
                                                           : NotOneOf(upscaler_keys) + ", none";
     }},
    {"preset", ReadMode<&Values::preset, 0, 4, 0>, WriteInt<&Values::preset>,
     "TARVEX_UPSCALE_PRESET", SetAndNotEmpty},
    {"sharpen", ReadBool<&Values::sharpen>, WriteBool<&Values::sharpen>},
    {"sharpness", ReadFloat<&Values::sharpness, 2>, WriteFloat<&Values::sharpness>,
     "TARVEX_FSR_SHARPNESS", SetAndNotEmpty},
    {"jitter", ReadBool<&Values::jitter>, WriteBool<&Values::jitter>, "TARVEX_JITTER",
     SetAndNotEmpty},
    {"reactive", ReadBool<&Values::reactive>, WriteBool<&Values::reactive>, "TARVEX_REACTIVE",
     SetAndNotEmpty},
    {"reactive_scale", ReadFloat<&Values::reactive_scale, 16>, WriteFloat<&Values::reactive_scale>,
     "TARVEX_REACTIVE_SCALE", SetAndNotEmpty},
    {"reactive_threshold", ReadFloat<&Values::reactive_threshold, 1>,
     WriteFloat<&Values::reactive_threshold>, "TARVEX_REACTIVE_THRESHOLD", SetAndNotEmpty},
    {"reactive_max", ReadFloat<&Values::reactive_max, 1>, WriteFloat<&Values::reactive_max>,
     "TARVEX_REACTIVE_MAX", SetAndNotEmpty},
    {"object_motion", ReadBool<&Values::object_motion>, WriteBool<&Values::object_motion>,
     "TARVEX_OBJECT_MOTION", SetAndNotEmpty},
    {"debug_view", ReadMode<&Values::debug_view, 0, 2, 0>, WriteInt<&Values::debug_view>},
    {"fsr4_auto_exposure", ReadBool<&Values::fsr4_auto_exposure>,
     WriteBool<&Values::fsr4_auto_exposure>},
    {"fsr4_invert_jitter", ReadBool<&Values::fsr4_invert_jitter>,
     WriteBool<&Values::fsr4_invert_jitter>},
    {"output_res",
     [](Values& v, const std::string& value) {
         std::array<std::string, OutputWidths.size()> names;
         for (int i = 0; i < static_cast<int>(names.size()); ++i) {
             names[i] = OutputName(i);
             if (value == names[i]) {
                 v.output_res = i;
                 return Problem{};
             }
         }
         return NotOneOf(names);
     },
     [](const Values& v) { return OutputName(Clamp(v.output_res, 0, 7)); }},
    {"frame_generation",
     [](Values& v, const std::string& value) {
         v.frame_generation = (value == "fsr" || value == "1") ? 1 : 0;
         const bool known = value == "off" || value == "fsr" || value == "0" || value == "1";
         return known ? Problem{} : Problem{"invalid"};
     },
     [](const Values& v) { return std::string{v.frame_generation == 1 ? "fsr" : "off"}; },
     "TARVEX_FRAME_GENERATION", SetAndNotEmpty, nullptr, SayFrameGeneration},
    {"rcas", ReadBool<&Values::rcas>, WriteBool<&Values::rcas>, "TARVEX_RCAS", SetAndNotEmpty},
    // Out of range: 75.
    {"rcas_strength", Numeric<[](Values& v, const Number& n) {
         v.rcas_strength = n.text.Within(0, 100) ? n.value : 75;
         return RangeProblem(n, 0, 100);
     }>,
     WriteInt<&Values::rcas_strength>},
    // The single-pass upscaler is retired: every value stores false.
    {"fsr1",
     [](Values& v, const std::string&) {
         v.fsr1 = false;
         return Problem{};
     },
     WriteBool<&Values::fsr1>, "TARVEX_FSR1", SetAndNotEmpty},
    {"live_resolution",
     [](Values& v, const std::string& value) {
         if (value == "auto") {
             v.live_resolution = -1;
             return Problem{};
         }
         return ReadLiveResolution(v, value);
     },
     [](const Values& v) {
         const int live = v.live_resolution;
         return std::string{live < 0 ? "auto" : (live != 0 ? "1" : "0")};
     }},
    {"display_mode",
     [](Values& v, const std::string& value) {
         v.display_mode = PortGraphics::ParseDisplayMode(value);
         return v.display_mode != 0 || value == PortGraphics::DisplayModeKeys[0]
                    ? Problem{}
                    : NotOneOf(PortGraphics::DisplayModeKeys);
     },
     [](const Values& v) {
         return std::string{PortGraphics::DisplayModeKeys[Clamp(v.display_mode, 0, 2)]};
     }},
    {"vsync", ReadBool<&Values::vsync>, WriteBool<&Values::vsync>},
    {"fps_limit", Numeric<[](Values& v, const Number& n) {
         const auto& limits = PortGraphics::FpsLimits;
         const bool listed = std::ranges::find(limits, n.value) != limits.end();
         v.fps_limit = listed ? n.value : 0;
         return ListProblem(n, limits);
     }>,
     WriteInt<&Values::fps_limit>},
    // A number in range that is not whole leaves the value as it was, as
    // text does: its whole part could be 0, no limit at all. Out of range: 1.
    {"frames_queued", Numeric<[](Values& v, const Number& n) {
         const bool within = n.text.Within(0, 2);
         if (n.whole || !within) {
             v.frames_queued = n.whole && within ? n.value : 1;
         }
         return RangeProblem(n, 0, 2);
     }>,
     WriteInt<&Values::frames_queued>, "TARVEX_FRAMES_AHEAD", SetAndNotEmpty},
    {"aspect_ratio",
     [](Values& v, const std::string& value) {
         const int i = PortGraphics::IndexOf(PortGraphics::Aspects, value, -1);
         v.aspect_ratio = std::max(i, 0);
         return i >= 0 ? Problem{} : NotOneOf(PortGraphics::Aspects);
     },
     [](const Values& v) {
         return std::string{PortGraphics::Aspects[Clamp(v.aspect_ratio, 0, 4)]};
     }},
    {"engine_fps",
     [](Values& v, const std::string& value) { return ReadEngineFps(v.engine_fps, value); },
     WriteInt<&Values::engine_fps>},
    {"fov", ReadClamped<&Values::fov, 50, 200>, WriteInt<&Values::fov>},
    // The largest level at or below the number.
    {"anisotropy", Numeric<[](Values& v, const Number& n) {
         int level = 0;
         for (const int listed : anisotropy_levels) {
             level = n.value >= listed ? listed : level;
         }
         v.anisotropy = level;
         return ListProblem(n, anisotropy_levels);
     }>,
     WriteInt<&Values::anisotropy>, "TARVEX_ANISOTROPY", SetAndNotEmpty},
    {"async_shaders", ReadBool<&Values::async_shaders>, WriteBool<&Values::async_shaders>,
     "TARVEX_ASYNC_SHADERS", SetAndNotEmpty},
    {"deferred_readback", ReadBool<&Values::deferred_readback>,
     WriteBool<&Values::deferred_readback>, "TARVEX_DEFERRED_READBACK", SetAndNotEmpty},
    {"stale_readback", ReadBool<&Values::stale_readback>, WriteBool<&Values::stale_readback>,
     "TARVEX_STALE_READBACK", SetAndNotEmpty},
    {"show_fps", ReadBool<&Values::show_fps>, WriteBool<&Values::show_fps>},
    {"overlay_fps", ReadOverlayBit<0>, WriteOverlayBit<0>},
    {"overlay_frametime", ReadOverlayBit<1>, WriteOverlayBit<1>},
    {"overlay_upscaler", ReadOverlayBit<2>, WriteOverlayBit<2>},
    {"overlay_gpu", ReadOverlayBit<3>, WriteOverlayBit<3>},
    {"overlay_cpu", ReadOverlayBit<4>, WriteOverlayBit<4>},
    {"overlay_ram", ReadOverlayBit<5>, WriteOverlayBit<5>},
    {"overlay_vram", ReadOverlayBit<6>, WriteOverlayBit<6>},
    {"overlay_scale", ReadClamped<&Values::overlay_scale, 50, 300>,
     WriteInt<&Values::overlay_scale>},
    {"overlay_corner", ReadMode<&Values::overlay_corner, 0, 3, 1>,
     WriteInt<&Values::overlay_corner>},
    {"overlay_opacity", ReadClamped<&Values::overlay_opacity, 0, 100>,
     WriteInt<&Values::overlay_opacity>},
    {"overlay_layout", Numeric<[](Values& v, const Number& n) {
         v.overlay_layout = n.text.Within(1, 1) ? 1 : 0;
         return RangeProblem(n, 0, 1);
     }>,
     WriteInt<&Values::overlay_layout>},
    {"overlay_advanced", ReadBool<&Values::overlay_advanced>, WriteBool<&Values::overlay_advanced>},
    {"menu_tab", ReadMode<&Values::menu_tab, 0, 4, 0>, WriteInt<&Values::menu_tab>},
    {"pause_game", ReadBool<&Values::pause_game>, WriteBool<&Values::pause_game>},
    {"ui_language",
     [](Values& v, const std::string& value) {
         int lang = PortUi::FindLanguage(value);
         if (lang == 0) {
             const bool english = value.size() >= 2 && (value[0] == 'e' || value[0] == 'E') &&
                                  (value[1] == 'n' || value[1] == 'N');
             lang = english ? 0 : -1;
         }
         v.ui_language = lang;
         if (lang >= 0 || value == "auto") {
             return Problem{};
         }
         Problem text = "is not auto or a code starting";
         for (const PortUi::Language& language : PortUi::Languages) {
             text += std::string{" "} + language.code;
         }
         return text;
     },
     [](const Values& v) {
         const int lang = v.ui_language;
         return std::string{(lang < 0 || lang > 5) ? "auto" : PortUi::Languages[lang].code};
     },
     "TARVEX_UI_LANGUAGE", SetAndNotEmpty},
    {"restart_unconfirmed", ReadBool<&Values::restart_unconfirmed>,
     WriteBool<&Values::restart_unconfirmed>},
    {"master_volume", ReadClamped<&Values::master_volume, 0, 200>, WriteInt<&Values::master_volume>,
     "TARVEX_AUDIO_VOLUME", SetAndNotEmpty},
    {"audio_channels",
     [](Values& v, const std::string& value) {
         v.audio_channels = ParseAudioChannels(value);
         if (v.audio_channels != 0 || value == "auto") {
             return Problem{};
         }
         std::array<std::string_view, audio_channel_names.size() + 1> names{"auto"};
         std::ranges::transform(audio_channel_names, names.begin() + 1,
                                [](const auto& name) { return name.first; });
         return NotOneOf(names);
     },
     [](const Values& v) { return std::string{AudioChannelKeys[Clamp(v.audio_channels, 0, 3)]}; },
     "TARVEX_AUDIO_CHANNELS", SetAndNotEmpty},
    {"mouse_look", ReadBool<&Values::mouse_look>, WriteBool<&Values::mouse_look>},
    {"mouse_sensitivity", ReadClamped<&Values::mouse_sensitivity, 10, 400>,
     WriteInt<&Values::mouse_sensitivity>},
    {"mouse_sensitivity_y", ReadClamped<&Values::mouse_sensitivity_y, 10, 400>,
     WriteInt<&Values::mouse_sensitivity_y>},
    {"mouse_invert_y", ReadBool<&Values::mouse_invert_y>, WriteBool<&Values::mouse_invert_y>},
};

constexpr std::size_t row_count = std::size(rows);

// The record as it starts, before any file or switch.
const Values& Defaults() {
    static const Values defaults;
    return defaults;
}

int RowIndex(std::string_view key) {
    for (std::size_t i = 0; i < row_count; ++i) {
        if (rows[i].key == key) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Which keys hold a value a line of the settings file gave.
using FromFile = std::array<bool, row_count>;

// How a line names a value a key kept: the file's, or the default.
std::string KeptSaid(bool from_file, const std::string& written) {
    return (from_file ? "the file's " : "the default ") + written;
}

// Applies one value through a reader; a value not taken as given is named
// when say() agrees (tools that only want the values read quietly). True
// when the value set the key, false when it left the key as it was.
template <typename Say>
bool Apply(const Row& row, Reader read, Values& v, std::string_view name, const std::string& value,
           bool from_file, Say say) {
    const Problem problem = read(v, value);
    const bool kept = LeftAsItWas(problem);
    if (!problem.empty() && say()) {
        const std::string used = row.write(v);
        row.notice(name, value, problem, kept ? KeptSaid(from_file, used) : used);
    }
    return !kept;
}

void ApplyEnvironment(Values& v, bool say, const FromFile& from_file) {
    const auto saying = [say] { return say; };
    for (std::size_t i = 0; i < row_count; ++i) {
        const Row& row = rows[i];
        if (row.env_rule == EnvRule::AnyValue) {
            if (const char* value = std::getenv(row.env)) {
                Apply(row, row.env_read, v, row.env, value, from_file[i], saying);
            }
        } else if (row.env_rule == EnvRule::SetAndNotEmpty) {
            if (const char* value = EmulatorSettingsImpl::NonEmpty(row.env)) {
                Apply(row, row.read, v, row.env, value, from_file[i], saying);
            }
        }
    }
}

// The kinds of lines a file's read names. After a few of one kind the rest
// are only counted, and named in one line at the end: a file of 100,000
// stray lines gives a few lines, not 100,000.
enum class Named { UnknownKey, NoEquals, GivenAgain, TooLong, BadValue };
constexpr std::array<std::string_view, 5> named_kinds{
    "with an unknown key", "without \"=\"", "with a key given before", "longer than 255 characters",
    "with a value not taken as given"};
constexpr int named_each = 5;

// A file's read: where it is, for the lines that name its faults (none
// when not `say`), and which keys it gave on which line.
struct Reading {
    const char* file;
    bool say;
    int line = 0;
    std::array<int, named_kinds.size()> named{};
    std::array<int, row_count> given_on{};
    FromFile from_file{};

    // Whether a line of this kind is still named one by one.
    bool Name(Named kind) { return say && ++named[static_cast<int>(kind)] <= named_each; }
    void NameTheRest() const {
        for (std::size_t i = 0; i < named_kinds.size(); ++i) {
            if (say && named[i] > named_each) {
                std::printf("Settings: %d more lines of %s %.*s (not named one by one)\n",
                            named[i] - named_each, file, int(named_kinds[i].size()),
                            named_kinds[i].data());
            }
        }
    }
};

std::string_view Trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// One line of a settings file and what ends it: LF, CRLF, a lone CR (each
// ends a line), or nothing at the end of the file.
struct TextLine {
    std::string_view text;
    std::string_view end;
};

// An editor may begin a UTF-8 file with this mark; it is no part of a key.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

std::vector<TextLine> SplitLines(std::string_view text) {
    std::vector<TextLine> lines;
    while (!text.empty()) {
        const std::size_t at = std::min(text.find_first_of("\r\n"), text.size());
        const std::string_view rest = text.substr(at);
        const std::size_t end =
            rest.starts_with("\r\n") ? 2 : std::min<std::size_t>(rest.size(), 1);
        lines.push_back({text.substr(0, at), rest.substr(0, end)});
        text.remove_prefix(at + end);
    }
    return lines;
}

// No key and value together are this long; a longer line is named and
// skipped whole (a comment may be any length).
constexpr std::size_t longest_line = 255;

// A line's length in characters as a user counts them: a UTF-8 character
// of several bytes counts once (each byte that is no UTF-8 counts too).
std::size_t Characters(std::string_view text) {
    return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x80 || byte >= 0xc0;
    }));
}

// What a line says, read the same way by Load and by Save.
struct Parsed {
    enum Kind { Nothing, TooLong, NoEquals, Key } kind;
    std::string_view text; // the line without blanks around it
    std::string_view key;
    std::string_view value;
    int row = -1; // the key's row; -1 for an unknown key
};

// "key=value" with blanks around the key and the value dropped; a comment
// or a blank line says nothing.
Parsed Parse(std::string_view line) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') {
        return {Parsed::Nothing, line, {}, {}};
    }
    if (Characters(line) > longest_line) {
        return {Parsed::TooLong, line, {}, {}};
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
        return {Parsed::NoEquals, line, {}, {}};
    }
    const std::string_view key = Trim(line.substr(0, eq));
    return {Parsed::Key, line, key, Trim(line.substr(eq + 1)), RowIndex(key)};
}

// One line read into the record; a line that sets nothing, or not as
// written, is named with its place.
void ReadLine(Values& v, std::string_view line, Reading& reading) {
    const Parsed parsed = Parse(line);
    const char* file = reading.file;
    const int at = reading.line;
    switch (parsed.kind) {
    case Parsed::Nothing:
        return;
    case Parsed::TooLong:
        if (reading.Name(Named::TooLong)) {
            std::printf("Settings: line %d of %s is %zu characters long, more than %zu; skipped\n",
                        at, file, Characters(parsed.text), longest_line);
        }
        return;
    case Parsed::NoEquals:
        if (reading.Name(Named::NoEquals)) {
            std::printf("Settings: \"%s\" has no \"=\" (%s line %d); skipped\n",
                        Host::Shown(parsed.text).c_str(), file, at);
        }
        return;
    case Parsed::Key:
        break;
    }
    if (parsed.row < 0) {
        if (reading.Name(Named::UnknownKey)) {
            std::printf("Settings: unknown key \"%s\" (%s line %d)\n",
                        Host::Shown(parsed.key).c_str(), file, at);
        }
        return;
    }
    int& given_on = reading.given_on[parsed.row];
    if (given_on != 0 && reading.Name(Named::GivenAgain)) {
        std::printf("Settings: %.*s given again (%s line %d, before on line %d); the later value "
                    "is used\n",
                    int(parsed.key.size()), parsed.key.data(), file, at, given_on);
    }
    given_on = at;
    const Row& row = rows[parsed.row];
    bool& from_file = reading.from_file[parsed.row];
    if (parsed.value.empty()) {
        // Every key reads an empty value as its default, and names it.
        row.read(v, row.write(Defaults()));
        from_file = false;
        if (reading.Name(Named::BadValue)) {
            Host::SayBadValue(parsed.key, "", Host::IsEmpty, row.write(v));
        }
        return;
    }
    // Text that is no number leaves the value an earlier line gave, or the
    // default.
    if (Apply(row, row.read, v, parsed.key, std::string{parsed.value}, from_file,
              [&] { return reading.Name(Named::BadValue); })) {
        from_file = true;
    }
}

void ReadLines(Values& v, std::string_view text, Reading& reading) {
    if (text.starts_with(byte_order_mark)) {
        text.remove_prefix(byte_order_mark.size());
    }
    for (const TextLine& line : SplitLines(text)) {
        ++reading.line;
        ReadLine(v, line.text, reading);
    }
    reading.NameTheRest();
}

// A settings file as it stands: its bytes, or why it could not be read.
struct FileText {
    std::string text;
    bool exists = false;
    std::string unreadable; // why a file that exists could not be read, or empty
};

// Settings are a few kilobytes; this bounds what a wrong path (a device, a
// huge log) can make the program hold.
constexpr std::size_t largest_file = std::size_t{16} << 20;

// Reads to the end, or why not (0: whole; EFBIG: over largest_file).
int ReadAll(int fd, std::string& text) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? errno : 0;
        }
        if (text.size() + static_cast<std::size_t>(n) > largest_file) {
            return EFBIG;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string WhyUnreadable(int error) {
    return error == EFBIG ? "larger than 16 MiB" : std::strerror(error);
}

// A named pipe or a device is refused as a folder is: reading one could
// wait for ever or never end.
FileText ReadWhole(const char* path) {
    FileText file;
    const Host::OpenedFile opened = Host::OpenRegularFile(path);
    if (opened.fd < 0) {
        file.exists = opened.kind != nullptr || (opened.error != ENOENT && opened.error != ENOTDIR);
        if (file.exists) {
            file.unreadable = opened.kind != nullptr ? opened.kind : WhyUnreadable(opened.error);
        }
        return file;
    }
    file.exists = true;
    if (const int error = ReadAll(opened.fd, file.text); error != 0) {
        file.unreadable = WhyUnreadable(error);
        file.text.clear();
    }
    close(opened.fd);
    return file;
}

// The keys the file gave a value, none when there is no file to read.
// Saying, it names the file first, or why it could not be read.
FromFile ReadFile(Values& v, const char* file_path, bool say) {
    if (file_path == nullptr) {
        return {};
    }
    const FileText file = ReadWhole(file_path);
    if (!file.unreadable.empty() && say) {
        std::printf("Settings: cannot read %s (%s); the defaults and the switches apply\n",
                    file_path, file.unreadable.c_str());
    }
    if (!file.exists || !file.unreadable.empty()) {
        return {};
    }
    if (say) {
        std::printf("Settings: %s\n", file_path);
    }
    Reading reading{file_path, say};
    ReadLines(v, file.text, reading);
    return reading.from_file;
}

constexpr std::string_view header = "# port settings (in-game menu: Insert / R3+L2)";

} // namespace

// What the file gave each key and what the run started with, both as Save
// writes them.
struct LoadedFile {
    std::vector<std::string> chosen;
    std::vector<std::string> run;
};

namespace {

std::string Written(const Row& row, const Values& v) {
    return std::string{row.key} + "=" + row.write(v);
}

// What a save writes for each key: what the user chose, the file's value
// (or the default), unless the record now holds another value than the run
// started with, which the menu set; a switch's value alone is never
// written. A record that was not loaded is written as it is.
std::vector<std::string> Chosen(const Values& v) {
    std::vector<std::string> chosen;
    for (std::size_t i = 0; i < row_count; ++i) {
        std::string now = Written(rows[i], v);
        if (LoadedFile* loaded = v.loaded.get()) {
            if (now != loaded->run[i]) {
                loaded->chosen[i] = loaded->run[i] = now;
            }
            now = loaded->chosen[i];
        }
        chosen.push_back(std::move(now));
    }
    return chosen;
}

// The settings file with the chosen values: each key on the line that sets
// it (the last that gives it), every other line of the user's as it stands
// with its own line end, and the keys the file lacks after them in the
// rows' sequence. With no file, the header and every key.
std::string Compose(const Values& v, std::string_view existing) {
    const std::vector<std::string> chosen = Chosen(v);
    std::string out;
    if (existing.starts_with(byte_order_mark)) {
        existing.remove_prefix(byte_order_mark.size());
        out += byte_order_mark;
    }
    const std::vector<TextLine> lines = SplitLines(existing);
    std::vector<int> row_on(lines.size(), -1);
    std::vector<bool> placed(row_count, false);
    for (std::size_t i = lines.size(); i-- > 0;) {
        const Parsed parsed = Parse(lines[i].text);
        if (parsed.kind == Parsed::Key && parsed.row >= 0 && !placed[parsed.row]) {
            placed[parsed.row] = true;
            row_on[i] = parsed.row;
        }
    }
    // Added lines end as most of the file's do.
    std::string_view end = "\n";
    std::size_t most = 0;
    for (const std::string_view kind : {"\n", "\r\n", "\r"}) {
        const auto count = static_cast<std::size_t>(std::ranges::count_if(
            lines, [kind](const TextLine& line) { return line.end == kind; }));
        if (count > most) {
            end = kind;
            most = count;
        }
    }
    if (lines.empty()) {
        out += header;
        out += end;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += row_on[i] >= 0 ? std::string_view{chosen[row_on[i]]} : lines[i].text;
        out += lines[i].end;
    }
    bool open_last = !lines.empty() && lines.back().end.empty();
    for (std::size_t i = 0; i < row_count; ++i) {
        if (!placed[i]) {
            out += open_last ? end : std::string_view{};
            open_last = false;
            out += chosen[i];
            out += end;
        }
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

namespace {
// Set once at start, before the first Load.
std::string default_config_path = "tarvex.ini";
} // namespace

void SetUserFolder(std::string_view folder) {
    default_config_path = (std::filesystem::path{folder} / "tarvex.ini").string();
}

const char* ConfigPath() {
    const char* env = EmulatorSettingsImpl::NonEmpty("TARVEX_CONFIG");
    return env ? env : default_config_path.c_str();
}

const char* NotARegularFile(const char* file_path) {
    const Host::OpenedFile opened = Host::OpenRegularFile(file_path);
    if (opened.fd >= 0) {
        close(opened.fd);
    }
    return opened.kind;
}

void ReadText(Values& v, std::string_view text) {
    Reading reading{"text", false};
    ReadLines(v, text, reading);
}

void ReadWithEnvironment(Values& v, const char* file_path) {
    ApplyEnvironment(v, false, ReadFile(v, file_path, false));
}

void LoadInto(Values& v, const char* file_path) {
    const FromFile from_file = ReadFile(v, file_path, true);
    auto loaded = std::make_shared<LoadedFile>();
    for (const Row& row : rows) {
        loaded->chosen.push_back(Written(row, v));
    }
    ApplyEnvironment(v, true, from_file);
    for (const Row& row : rows) {
        loaded->run.push_back(Written(row, v));
    }
    {
        std::scoped_lock lock{save_mutex};
        v.loaded = std::move(loaded);
    }

    v.start_preset = v.preset;
    v.start_upscaler = v.upscaler;
    v.start_object_motion = v.object_motion;
    v.start_output_res = v.output_res;
    v.start_live_resolution = v.live_resolution;
    v.start_aspect_ratio = v.aspect_ratio;
    v.start_engine_fps = v.engine_fps;
    v.start_frame_generation = v.frame_generation;

    // Text that is no number leaves the rate the file (or the default) gives.
    v.active_engine_fps = v.engine_fps.load();
    if (const char* engine = EmulatorSettingsImpl::NonEmpty("TARVEX_ENGINE_FPS")) {
        if (const Problem problem = ReadEngineFps(v.active_engine_fps, engine); !problem.empty()) {
            const std::string used = std::to_string(v.active_engine_fps);
            Host::SayBadValue(
                "TARVEX_ENGINE_FPS", engine, problem,
                LeftAsItWas(problem) ? KeptSaid(from_file[RowIndex("engine_fps")], used) : used);
        }
    }

    v.start_deferred_readback = v.deferred_readback;
    v.start_stale_readback = v.stale_readback;
    v.start_anisotropy = v.anisotropy;
}

namespace {

// Earlier builds kept the file in the working folder: one left there while
// the user folder has none is named, never read or moved.
void NameAFileLeftInTheWorkingFolder() {
    constexpr const char* old_place = "tarvex.ini";
    struct stat info {};
    if (EmulatorSettingsImpl::NonEmpty("TARVEX_CONFIG") != nullptr ||
        default_config_path == old_place || stat(default_config_path.c_str(), &info) == 0 ||
        stat(old_place, &info) != 0) {
        return;
    }
    std::printf("Settings: tarvex.ini in the working folder is not read; the settings file is %s "
                "(move it there, or name it in TARVEX_CONFIG)\n",
                default_config_path.c_str());
}

// A settings file that is not there is named at start where the user may
// think it is: one TARVEX_CONFIG names (a typo, as a rule), or a link whose
// target is gone. Else nothing would be said of it until a save.
void NameAMissingFile() {
    const char* path = ConfigPath();
    const bool named = EmulatorSettingsImpl::NonEmpty("TARVEX_CONFIG") != nullptr;
    struct stat info {};
    if (stat(path, &info) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
        return;
    }
    const bool link = lstat(path, &info) == 0 && S_ISLNK(info.st_mode);
    if (!named && !link) {
        return;
    }
    // A save writes the file a link names, in that file's folder.
    std::error_code error;
    const std::filesystem::path target = Common::FS::FollowLinks(path, error);
    const std::filesystem::path folder =
        target.parent_path().empty() ? std::filesystem::path{"."} : target.parent_path();
    const std::string what =
        std::string{path} + (named ? " (TARVEX_CONFIG)" : "") +
        (link ? " links to " + target.string() + ", which does not exist" : " not found");
    if (!error && std::filesystem::is_directory(folder, error)) {
        std::printf("Settings: %s; the defaults and the switches apply, and a save creates it\n",
                    what.c_str());
    } else {
        std::printf("Settings: %s; the defaults and the switches apply, and a save cannot create "
                    "it: there is no folder %s\n",
                    what.c_str(), folder.c_str());
    }
}

} // namespace

void Load() {
    NameAFileLeftInTheWorkingFolder();
    NameAMissingFile();
    LoadInto(values_record, ConfigPath());
}

bool SaveFrom(const Values& v, const char* file_path) {
    // One writer at a time; the new contents go to a temporary file in the
    // same folder that replaces the old file in one step, so a crash never
    // leaves a half-written settings file.
    std::scoped_lock lock{save_mutex};
    // A settings file that is a link (to a folder of the user's dotfiles)
    // stays one: its target is what is read and replaced. A link that
    // cannot be followed (a loop) is said here, once.
    std::error_code link_error;
    const std::filesystem::path target = Common::FS::FollowLinks(file_path, link_error);
    if (link_error) {
        std::printf("Settings: cannot write %s: %s; the link is left as it was\n", file_path,
                    std::strerror(link_error.value()));
        return false;
    }
    // The user's lines are kept, so a file that is there but cannot be
    // read is never replaced: that would lose them all.
    const FileText existing = ReadWhole(target.c_str());
    if (!existing.unreadable.empty()) {
        std::printf("Settings: cannot write %s: it could not be read (%s) and is left as it is\n",
                    file_path, existing.unreadable.c_str());
        return false;
    }
    const std::string text = Compose(v, existing.text);
    const int error = Common::FS::WriteFileWhole(
        target, std::span{reinterpret_cast<const u8*>(text.data()), text.size()});
    if (error != 0) {
        std::printf("Settings: cannot write %s: %s; %s\n", file_path, Common::FS::ErrorText(error),
                    existing.exists ? "the file is left as it was" : "no file was made");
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
    const auto named = std::ranges::find(audio_channel_names, text, &AudioChannelName::first);
    return named != audio_channel_names.end() ? named->second : 0;
}

void FallBackUpscaler(int upscaler) {
    Values& v = values_record;
    std::scoped_lock lock{save_mutex};
    LoadedFile* loaded = v.loaded.get();
    const auto row = static_cast<std::size_t>(RowIndex("upscaler"));
    // A menu choice not saved yet stays the user's; the fallback then
    // counts as what the run started with, so a save never writes it.
    if (loaded) {
        if (std::string now = Written(rows[row], v); now != loaded->run[row]) {
            loaded->chosen[row] = loaded->run[row] = std::move(now);
        }
    }
    v.upscaler = upscaler;
    if (loaded) {
        loaded->run[row] = Written(rows[row], v);
    }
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
        FallBackUpscaler(1);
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
        FallBackUpscaler(1);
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
