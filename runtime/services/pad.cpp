/*
 * Answers the guest's controller calls with a 120-byte record that is built afresh on each read. A
 * read starts from a neutral record and layers gamepad, mouse and keyboard input on it. The
 * overlay menu may then take the input; otherwise the result goes through the recorder, the
 * injection file, a running replay and the touch-pad emulation. That order matters, because later
 * steps overwrite or reinterpret what earlier ones set. State that lasts between reads sits in one
 * structure under one mutex, which the guest entries take before they touch it.
 */
#include "runtime/services/pad.h"

#include <SDL.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/guest_abi.h"
#include "host/switch_rules.h"
#include "runtime/switches.h"

namespace {

constexpr int32_t kBadArgument = runtime_error(0x80920001);
constexpr int32_t kBadHandle = runtime_error(0x80920003);

constexpr uint32_t kL1 = 0x400;
constexpr uint32_t kL2 = 0x100;
constexpr uint32_t kR2 = 0x200;
// The click of the touch pad itself, as the guest sees it. The two touch bits below are internal
// requests for a finger on one half: emulate_touch removes them from the record and produces
// touches and clicks instead.
constexpr uint32_t kClick = 0x100000;
constexpr uint32_t kTouchLeft = 0x40000000;
constexpr uint32_t kTouchRight = 0x80000000;
constexpr uint32_t kVirtualTouch = kTouchLeft | kTouchRight;

constinit Switches::Text pad_map_switch{"TARVEX_PAD_MAP"};
constinit Switches::Text key_map_switch{"TARVEX_KEY_MAP"};
constinit Switches::Text record_switch{"TARVEX_PAD_RECORD"};
constinit Switches::Text file_switch{"TARVEX_PAD_FILE"};
constinit Switches::Text replay_switch{"TARVEX_PAD_REPLAY"};

struct button_name {
    const char* name;
    uint32_t bit;
};
// ps_bits takes the first match. "touchpad" and "touchpad_left" share one bit, so remapping either
// replaces the sources of both.
constexpr button_name kPsNames[] = {
    {"cross", 0x4000},
    {"circle", 0x2000},
    {"square", 0x8000},
    {"triangle", 0x1000},
    {"l1", kL1},
    {"r1", 0x800},
    {"l2", kL2},
    {"r2", kR2},
    {"l3", 0x2},
    {"r3", 0x4},
    {"options", 0x8},
    {"touchpad", kTouchLeft},
    {"touchpad_left", kTouchLeft},
    {"touchpad_right", kTouchRight},
    {"up", 0x10},
    {"down", 0x40},
    {"left", 0x80},
    {"right", 0x20},
};

// --- Button maps ------------------------------------------------------------

constexpr int kMapEntries = 48;

// Several entries may carry the same bits, which gives a button several sources, and one source
// may appear under several buttons, which presses them together.
struct map_entry {
    int32_t source; // SDL gamepad button, or SDL scancode
    uint32_t bits;
};

// Entries from count onward are leftovers and must not be read.
struct button_map {
    map_entry entries[kMapEntries];
    int count;
};

// The triggers are missing here because SDL reports them as axes; read_gamepad turns them into L2
// and R2. The final number is the count and must match the rows above it, or rows are ignored or
// empty ones are read.
constexpr button_map kDefaultPadMap = {{
                                           {SDL_CONTROLLER_BUTTON_A, 0x4000},
                                           {SDL_CONTROLLER_BUTTON_B, 0x2000},
                                           {SDL_CONTROLLER_BUTTON_X, 0x8000},
                                           {SDL_CONTROLLER_BUTTON_Y, 0x1000},
                                           {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, kL1},
                                           {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 0x800},
                                           {SDL_CONTROLLER_BUTTON_LEFTSTICK, 0x2},
                                           {SDL_CONTROLLER_BUTTON_RIGHTSTICK, 0x4},
                                           {SDL_CONTROLLER_BUTTON_START, 0x8},
                                           {SDL_CONTROLLER_BUTTON_BACK, kTouchRight},
                                           {SDL_CONTROLLER_BUTTON_TOUCHPAD, kClick},
                                           {SDL_CONTROLLER_BUTTON_DPAD_UP, 0x10},
                                           {SDL_CONTROLLER_BUTTON_DPAD_DOWN, 0x40},
                                           {SDL_CONTROLLER_BUTTON_DPAD_LEFT, 0x80},
                                           {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 0x20},
                                       },
                                       15};

// Some buttons have two keys, such as left shift and escape; remapping such a button drops both.
// The arrow keys press the direction buttons here and also move the right stick through kKeyAxes.
constexpr button_map kDefaultKeyMap = {
    {
        {SDL_SCANCODE_SPACE, 0x4000},   {SDL_SCANCODE_RETURN, 0x8},
        {SDL_SCANCODE_LSHIFT, 0x2000},  {SDL_SCANCODE_ESCAPE, 0x2000},
        {SDL_SCANCODE_E, 0x8000},       {SDL_SCANCODE_Q, 0x1000},
        {SDL_SCANCODE_1, kL1},          {SDL_SCANCODE_3, 0x800},
        {SDL_SCANCODE_R, kL2},          {SDL_SCANCODE_F, kR2},
        {SDL_SCANCODE_Z, 0x2},          {SDL_SCANCODE_C, 0x4},
        {SDL_SCANCODE_TAB, kTouchLeft}, {SDL_SCANCODE_BACKSPACE, kTouchRight},
        {SDL_SCANCODE_I, 0x10},         {SDL_SCANCODE_K, 0x40},
        {SDL_SCANCODE_J, 0x80},         {SDL_SCANCODE_L, 0x20},
        {SDL_SCANCODE_UP, 0x10},        {SDL_SCANCODE_DOWN, 0x40},
        {SDL_SCANCODE_LEFT, 0x80},      {SDL_SCANCODE_RIGHT, 0x20},
    },
    22};

// Gamepad button names in the newer SDL spelling, beside SDL2's own names.
struct name_alias {
    const char* name;
    SDL_GameControllerButton button;
};
constexpr name_alias kButtonAliases[] = {
    {"south", SDL_CONTROLLER_BUTTON_A},
    {"east", SDL_CONTROLLER_BUTTON_B},
    {"west", SDL_CONTROLLER_BUTTON_X},
    {"north", SDL_CONTROLLER_BUTTON_Y},
    {"left_shoulder", SDL_CONTROLLER_BUTTON_LEFTSHOULDER},
    {"right_shoulder", SDL_CONTROLLER_BUTTON_RIGHTSHOULDER},
    {"left_stick", SDL_CONTROLLER_BUTTON_LEFTSTICK},
    {"right_stick", SDL_CONTROLLER_BUTTON_RIGHTSTICK},
    {"dpad_up", SDL_CONTROLLER_BUTTON_DPAD_UP},
    {"dpad_down", SDL_CONTROLLER_BUTTON_DPAD_DOWN},
    {"dpad_left", SDL_CONTROLLER_BUTTON_DPAD_LEFT},
    {"dpad_right", SDL_CONTROLLER_BUTTON_DPAD_RIGHT},
};

// Key pairs that set a stick axis: (positive key, negative key).
struct key_axis {
    SDL_Scancode positive;
    SDL_Scancode negative;
};
// The rows follow the order of pad_state::sticks: left x, left y, right x, right y. The positive
// key gives 255 and the negative key 0, so S and the down arrow are the high end of their axes.
constexpr key_axis kKeyAxes[4] = {
    {SDL_SCANCODE_D, SDL_SCANCODE_A},
    {SDL_SCANCODE_S, SDL_SCANCODE_W},
    {SDL_SCANCODE_RIGHT, SDL_SCANCODE_LEFT},
    {SDL_SCANCODE_DOWN, SDL_SCANCODE_UP},
};

// Same index order as pad_state::sticks and kKeyAxes, since one loop index serves them together.
constexpr SDL_GameControllerAxis kStickAxes[4] = {
    SDL_CONTROLLER_AXIS_LEFTX, SDL_CONTROLLER_AXIS_LEFTY, SDL_CONTROLLER_AXIS_RIGHTX,
    SDL_CONTROLLER_AXIS_RIGHTY};

// The result is a view into the caller's text and lives no longer than that text. Blank input
// gives an empty view.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values, which a plain char can hold for
               // non-ASCII bytes, hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The console bits of a button name; case matters only when exact.
uint32_t ps_bits(std::string_view name, bool exact) {
    for (const button_name& b : kPsNames) {
        if (exact ? name == b.name : equal_ignoring_case(name, b.name)) {
            return b.bit;
        }
    }
    // No table entry has zero bits, so zero can safely mean "no such name".
    return 0;
}

// An SDL gamepad button or scancode by name, or -1.
int32_t source_of(const std::string& name, bool keyboard) {
    if (keyboard) {
        const SDL_Scancode code = SDL_GetScancodeFromName(name.c_str());
        return code != SDL_SCANCODE_UNKNOWN ? code : -1;
    }
    for (const name_alias& alias : kButtonAliases) {
        if (equal_ignoring_case(name, alias.name)) {
            return alias.button;
        }
    }
    // SDL returns its invalid button, -1, for an unknown name, which matches the failure value of
    // the keyboard branch.
    return SDL_GameControllerGetButtonFromString(name.c_str());
}

// Drops the entries whose bits equal the given value exactly, closes the gaps and keeps the order
// of the rest.
void remove_bits(button_map& map, uint32_t bits) {
    const auto end = std::remove_if(map.entries, map.entries + map.count,
                                    [bits](const map_entry& e) { return e.bits == bits; });
    map.count = static_cast<int>(end - map.entries);
}

// One "button=source|source" item; true when it remapped the button. What
// it leaves out is named on one line, under the switch's own name.
bool apply_item(button_map& map, std::string_view item, bool keyboard) {
    const char* const switch_name = keyboard ? "TARVEX_KEY_MAP" : "TARVEX_PAD_MAP";
    const std::string shown = Host::Shown(item);
    const auto equals = item.find('=');
    if (equals == std::string_view::npos) {
        std::printf("Runtime: %s: ignored '%s': expected button=name\n", switch_name,
                    shown.c_str());
        return false;
    }
    const std::string button{trim(item.substr(0, equals))};
    const uint32_t bits = ps_bits(button, false);
    std::vector<int32_t> valid;
    std::vector<std::string> unknown;
    std::string_view left_out;
    std::string_view rest = item.substr(equals + 1);
    // The n == 0 test runs the loop once even for empty text, so "cross=" ends up with no valid
    // source and is reported as such. Empty names between bars are skipped but still use up one of
    // the four places.
    for (int n = 0; !rest.empty() || n == 0; ++n) {
        // Reached only when text remains after four places: "a|b|x|y|back" keeps four names and
        // reports "back", while a bar after the fourth name leaves nothing to report.
        if (n == 4) {
            left_out = rest;
            break;
        }
        const auto bar = rest.find('|');
        const std::string name{trim(rest.substr(0, bar))};
        rest = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
        const int32_t source = name.empty() ? -1 : source_of(name, keyboard);
        if (source >= 0) {
            valid.push_back(source);
        } else if (!name.empty()) {
            unknown.push_back(name);
        }
    }
    std::string why;
    const auto add = [&why](const std::string& reason) {
        why += (why.empty() ? "" : "; ") + reason;
    };
    if (bits == 0) {
        add("'" + Host::Shown(button) + "' is no button");
    }
    for (const std::string& name : unknown) {
        add("'" + Host::Shown(name) + "' is no " + (keyboard ? "key" : "gamepad button"));
    }
    if (!left_out.empty()) {
        add("four names at most, '" + Host::Shown(left_out) + "' left out");
    }
    // Rejection has to come before remove_bits, so that an unusable item leaves the button's
    // earlier sources in place.
    if (bits == 0 || valid.empty()) {
        std::printf("Runtime: %s: ignored '%s': %s\n", switch_name, shown.c_str(),
                    why.empty() ? "no name to map it to" : why.c_str());
        return false;
    }
    // An item replaces the button's sources instead of adding to them, so of two items for one
    // button the later wins. Other buttons keep theirs: after "cross=b" the gamepad's B presses
    // both cross and circle, unless circle is remapped too.
    remove_bits(map, bits);
    std::size_t dropped = 0;
    for (const int32_t source : valid) {
        // Keeps the write below inside the fixed array. The names that no longer fit are counted
        // and reported after the loop.
        if (map.count == kMapEntries) {
            ++dropped;
            continue;
        }
        map.entries[map.count++] = {source, bits};
    }
    if (dropped != 0) {
        add("the map is full, " + std::to_string(dropped) + " of its names left out");
    }
    if (!why.empty()) {
        std::printf("Runtime: %s: '%s' taken in part: %s\n", switch_name, shown.c_str(),
                    why.c_str());
    }
    return true;
}

// Splits the text at commas and returns how many items were applied, not how many sources. Items
// are applied left to right, and blank ones are skipped without a message.
int apply_button_map(button_map& map, std::string_view text, bool keyboard) {
    // Text past 1023 characters is not looked at.
    text = text.substr(0, 1023);
    int remapped = 0;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view item = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (!item.empty() && apply_item(map, item, keyboard)) {
            ++remapped;
        }
    }
    return remapped;
}

// --- The record -------------------------------------------------------------

struct pad_touch {
    uint16_t x;
    uint16_t y;
    uint8_t id;
    uint8_t reserved[3];
};

// This is the guest's own layout, copied out byte for byte. The gaps are spelled out as reserved
// fields so that value initialisation zeroes them too, and the assertions below pin the offsets; a
// moved or resized field would shift what the guest reads.
struct pad_state {
    uint32_t buttons;
    uint8_t sticks[4];
    uint8_t analog[2];
    uint8_t reserved0[2];
    float orientation[4];
    float acceleration[3];
    float angular_velocity[3];
    uint8_t touch_count;
    uint8_t reserved1[7];
    pad_touch touches[2];
    uint8_t connected;
    uint8_t reserved2[3];
    uint64_t timestamp;
    uint8_t reserved3[16];
    uint8_t connection_count;
    uint8_t reserved4[15];
};
static_assert(sizeof(pad_state) == 120);
static_assert(offsetof(pad_state, orientation) == 12 && offsetof(pad_state, touch_count) == 52);
static_assert(offsetof(pad_state, touches) == 60 && offsetof(pad_state, connected) == 76);
static_assert(offsetof(pad_state, timestamp) == 80 && offsetof(pad_state, connection_count) == 104);

// One line of a recording or replay file; the fields stand in the order in which the eight numbers
// are written and parsed.
struct sample {
    uint32_t time_ms;
    uint32_t buttons;
    uint8_t sticks[4];
    uint8_t analog[2];
};

// --- Module state -----------------------------------------------------------

struct mouse_window {
    uint64_t last_us;
    double time_us;
    float dx;
    float dy;
    int offset_x;
    int offset_y;
};

// One emulated finger. end_ms has a meaning only once released is set; the finger and its click
// outlast the button according to these times.
struct touch_emulation {
    int side = -1; // -1 idle, 0 left, 1 right
    uint64_t press_ms = 0;
    uint64_t end_ms = 0;
    bool released = false;
};

// f9_down holds the key's state at the previous read, so a held key toggles once. last is the
// sample most recently written and counts only while has_last is set.
struct recording {
    FILE* file = nullptr;
    uint64_t start_ms = 0;
    bool f9_down = false;
    bool has_last = false;
    sample last{};
};

// What the injection file currently asks for, with the size and time of the file when it was last
// examined. A stick value of -1 leaves that stick alone.
struct injection {
    uint64_t checked_ms = 0;
    bool checked = false;
    bool seen = false;
    off_t size = 0;
    timespec mtime{};
    uint32_t buttons = 0;
    int sticks[4] = {-1, -1, -1, -1};
};

// The samples are read from disk once and kept, so a later replay runs from memory. start_ms is
// the moment that counts as time 0 of the samples.
struct replay {
    bool loaded = false;
    bool playing = false;
    uint64_t start_ms = 0;
    std::vector<sample> samples;
};

// captured_buttons and captured_sticks (bit i for stick axis i) hold the input that was active
// while the menu was open; apply_capture hides it from the guest until it is let go.
struct module_state {
    bool initialized = false;
    bool opened = false;
    int sdl_ready = 0; // 0 undecided, 1 running, -1 failed
    SDL_GameController* gamepad = nullptr;
    uint8_t connected_count = 0;
    std::size_t reads = 0;
    bool maps_loaded = false;
    button_map pad_map = kDefaultPadMap;
    button_map key_map = kDefaultKeyMap;
    uint32_t captured_buttons = 0;
    uint32_t captured_sticks = 0;
    mouse_window mouse{};
    touch_emulation click;
    recording record;
    injection injected;
    replay replayed;
};

// Guards state and sources. It is not recursive, so the helpers below expect the caller to hold
// it, and an entry that holds it must not call checked_handle, which takes it again.
std::mutex lock;
module_state state;

// The steady clock does not jump with changes of the wall time, so the intervals measured from it
// cannot go negative.
uint64_t host_clock_us() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Null until SDL's video subsystem runs; build_record and record_input cope with that.
const uint8_t* host_keyboard() {
    return SDL_WasInit(SDL_INIT_VIDEO) != 0 ? SDL_GetKeyboardState(nullptr) : nullptr;
}

// Where the keyboard, time and mouse come from. Tests swap these pointers, so timing code should
// go through them and not read a clock directly.
runtime_pad_sources sources{host_keyboard, host_clock_us, tarvexgpu_mouse_take};

uint64_t now_ms() {
    return sources.clock_us() / 1000;
}

// --- Gamepad ----------------------------------------------------------------

SDL_GameController* current_gamepad() {
    // Initialisation is tried once. A failure is remembered as -1, so later reads skip SDL without
    // trying again.
    if (state.sdl_ready == 0) {
        state.sdl_ready = SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0 ? 1 : -1;
    }
    if (state.sdl_ready != 1) {
        return nullptr;
    }
    // Refreshes the button and axis values that SDL's getters return; without it read_gamepad
    // could see old input.
    SDL_GameControllerUpdate();
    // A detached gamepad is closed first, so the scan below can open a replacement within the same
    // call.
    if (state.gamepad != nullptr && !SDL_GameControllerGetAttached(state.gamepad)) {
        SDL_GameControllerClose(state.gamepad);
        state.gamepad = nullptr;
    }
    // The scan runs only while no gamepad is open, and the first one that opens is kept until it
    // is detached.
    for (int i = 0; state.gamepad == nullptr && i < SDL_NumJoysticks(); ++i) {
        if (SDL_IsGameController(i) && (state.gamepad = SDL_GameControllerOpen(i)) != nullptr) {
            ++state.connected_count;
            const char* name = SDL_GameControllerName(state.gamepad);
            std::printf("Runtime: gamepad connected: %s\n", name != nullptr ? name : "unknown");
        }
    }
    return state.gamepad;
}

// Maps the signed axis to a byte with 128 as rest: -32768 gives 0, 0 gives 128 and 32767 gives
// 255.
uint8_t stick_byte(int16_t axis) {
    return static_cast<uint8_t>((axis >> 8) + 128);
}

// Scales 0..1 to 0..top with rounding and clamps what lies outside. With top 1919, 0.5 becomes 960
// and 1.0 becomes 1919.
uint16_t touch_coordinate(float f, uint16_t top) {
    if (f <= 0.0f) {
        return 0;
    }
    return f >= 1.0f ? top : static_cast<uint16_t>(top * f + 0.5f);
}

// The caller must make sure that touch_count is below 2; the array holds two touches and nothing
// is checked here.
void add_touch(pad_state& r, uint16_t x, uint16_t y) {
    const uint8_t index = r.touch_count++;
    r.touches[index] = {x, y, index, {}};
}

// l2/r2 among the buttons make their analogs full.
void full_triggers(pad_state& r, uint32_t bits) {
    // Raises a trigger to 255 when its bit is set and otherwise keeps the value already there, so
    // it can run once per source without undoing an earlier one.
    r.analog[0] = bits & kL2 ? 255 : r.analog[0];
    r.analog[1] = bits & kR2 ? 255 : r.analog[1];
}

void read_gamepad(pad_state& r, SDL_GameController* pad) {
    uint32_t mapped = 0;
    for (int i = 0; i < state.pad_map.count; ++i) {
        const map_entry& e = state.pad_map.entries[i];
        if (SDL_GameControllerGetButton(pad, SDL_GameControllerButton(e.source)) != 0) {
            mapped |= e.bits;
        }
    }
    r.buttons |= mapped;
    for (int i = 0; i < 4; ++i) {
        // Assigns the stick outright, so the gamepad has to be read before the mouse and keyboard,
        // which adjust or replace these values.
        r.sticks[i] = stick_byte(SDL_GameControllerGetAxis(pad, kStickAxes[i]));
    }
    const SDL_GameControllerAxis triggers[2] = {SDL_CONTROLLER_AXIS_TRIGGERLEFT,
                                                SDL_CONTROLLER_AXIS_TRIGGERRIGHT};
    for (int i = 0; i < 2; ++i) {
        // Shifts 0..32767 down to 0..255. The button bit needs more than 30, that is a raw value
        // of at least 3968; a pull to 8000 gives analog 62 and presses the button.
        const int value = SDL_GameControllerGetAxis(pad, triggers[i]) >> 7;
        r.analog[i] = static_cast<uint8_t>(std::max(value, 0));
        r.buttons |= r.analog[i] > 30 ? (i == 0 ? kL2 : kR2) : 0;
    }
    // Takes only the mapped bits, not r.buttons. The bit that a partial trigger pull has just set
    // would otherwise turn its measured value into 255.
    full_triggers(r, mapped);
    // Reads the first touch pad only and keeps at most two fingers. SDL's finger number serves as
    // the id, so a finger keeps its id even when another one lifts and its place in the array
    // changes.
    if (SDL_GameControllerGetNumTouchpads(pad) > 0) {
        const int fingers = SDL_GameControllerGetNumTouchpadFingers(pad, 0);
        for (int f = 0; f < fingers && r.touch_count < 2; ++f) {
            Uint8 down = 0;
            float x = 0.0f;
            float y = 0.0f;
            if (SDL_GameControllerGetTouchpadFinger(pad, 0, f, &down, &x, &y, nullptr) == 0 &&
                down != 0) {
                const uint8_t index = r.touch_count++;
                r.touches[index] = {touch_coordinate(x, 1919),
                                    touch_coordinate(y, 942),
                                    static_cast<uint8_t>(f),
                                    {}};
            }
        }
    }
}

// Adds the offset around the centre and clamps: a stick at 200 with an offset of 100 ends at 255
// instead of wrapping round.
uint8_t offset_stick(uint8_t stick, int offset) {
    return static_cast<uint8_t>(std::clamp(stick - 128 + offset, -128, 127) + 128);
}

// Mouse motion over at least 16 ms as a right-stick deflection.
void update_mouse_offsets(mouse_window& m, float sx, float sy) {
    // Normalises the motion to one frame of about 16.67 ms, so the deflection depends on mouse
    // speed and not on how often the guest reads. A motion of 10 over 33333 microseconds becomes
    // 5.
    const float vx = static_cast<float>(m.dx * 16666.666 / m.time_us);
    const float vy = static_cast<float>(m.dy * 16666.666 / m.time_us);
    // The window is reset before the early returns below, so a mouse at rest yields zero offsets
    // and the stick springs back.
    m.offset_x = 0;
    m.offset_y = 0;
    m.time_us = 0.0;
    m.dx = 0.0f;
    m.dy = 0.0f;
    if (std::fabs(vx) < 0.0001f && std::fabs(vy) < 0.0001f) {
        return;
    }
    const float ax = sx * vx * 4.0f;
    const float ay = sy * vy * 4.0f;
    const float length = std::sqrt(ax * ax + ay * ay);
    if (length < 0.001f) {
        return;
    }
    // Keeps the direction and reshapes the length. At sensitivity 1, a speed of 5 along x gives
    // length 20, then about 23.6 + 24 = 47.6, so the offset is 48. Lengths of 103 and above reach
    // the limit of 127, and the smallest motion that counts already deflects by about 24.
    const float magnitude =
        std::min(std::pow(std::min(length / 103.0f, 1.0f), 0.9f) * 103.0f + 24.0f, 127.0f);
    m.offset_x = static_cast<int>(std::lround(ax / length * magnitude));
    m.offset_y = static_cast<int>(std::lround(ay / length * magnitude));
}

void read_mouse(pad_state& r, uint64_t now_us) {
    TarvexMouseState mouse{};
    sources.mouse(&mouse);
    mouse_window& m = state.mouse;
    // An inactive mouse drops the gathered motion, the offsets and last_us, so the time spent
    // inactive does not dilute the first motion afterwards.
    if (mouse.active == 0) {
        m = {};
        return;
    }
    // Indexed by the bit number in mouse.buttons.
    constexpr uint32_t kMouseBits[5] = {kR2, kL2, 0x4, kL1, 0x800};
    for (int i = 0; i < 5; ++i) {
        r.buttons |= mouse.buttons & (1u << i) ? kMouseBits[i] : 0;
    }
    full_triggers(r, r.buttons);
    m.dx += mouse.dx;
    m.dy += mouse.invert_y != 0 ? -mouse.dy : mouse.dy;
    // The first read has no earlier time to compare with and counts as one frame. That passes the
    // 16000 limit below, so the first motion takes effect at once.
    m.time_us += m.last_us == 0 ? 16667.0 : static_cast<double>(now_us - m.last_us);
    m.last_us = now_us;
    // Faster reads only gather motion and reuse the last offsets, which keeps the stick steady
    // between windows. The limit also keeps the time that update_mouse_offsets divides by well
    // above zero.
    if (m.time_us >= 16000.0) {
        const float sx = mouse.sensitivity_x > 0.0f ? mouse.sensitivity_x : 1.0f;
        const float sy = mouse.sensitivity_y > 0.0f ? mouse.sensitivity_y : sx;
        update_mouse_offsets(m, sx, sy);
    }
    // The mouse is added to the gamepad's right stick, so both can steer together; a held arrow
    // key replaces the sum afterwards in read_keyboard.
    r.sticks[2] = offset_stick(r.sticks[2], m.offset_x);
    r.sticks[3] = offset_stick(r.sticks[3], m.offset_y);
}

// keys is indexed by SDL scancode and must not be null. Held keys add to the buttons, but a stick
// axis is overwritten only when one of its two keys is down.
void read_keyboard(pad_state& r, const uint8_t* keys) {
    uint32_t bits = 0;
    for (int i = 0; i < state.key_map.count; ++i) {
        const map_entry& e = state.key_map.entries[i];
        bits |= keys[e.source] != 0 ? e.bits : 0;
    }
    r.buttons |= bits;
    full_triggers(r, bits);
    for (int i = 0; i < 4; ++i) {
        const bool positive = keys[kKeyAxes[i].positive] != 0;
        const bool negative = keys[kKeyAxes[i].negative] != 0;
        if (positive || negative) {
            // Opposite keys cancel out at 127, a value that stick_centred accepts as rest.
            r.sticks[i] = positive && negative ? 127 : positive ? 255 : 0;
        }
    }
}

// A tolerance of five around 128, so a stick that does not settle exactly still counts as let go.
bool stick_centred(uint8_t v) {
    return v >= 123 && v <= 133;
}

// True when the menu takes the input (the record is then neutral).
bool apply_capture(pad_state& r) {
    if (tarvexgpu_overlay_captures_input() != 0) {
        // Buttons are noted afresh on each captured read, while the stick bits add up, so a stick
        // moved at any time in the menu stays blocked until it is next seen centred.
        state.captured_buttons = r.buttons;
        for (int i = 0; i < 4; ++i) {
            state.captured_sticks |= stick_centred(r.sticks[i]) ? 0 : 1u << i;
        }
        // Forgets an emulated finger in progress, so it does not carry on after the menu closes.
        state.click = {};
        r.buttons = 0;
        std::fill(std::begin(r.sticks), std::end(r.sticks), 128);
        r.analog[0] = r.analog[1] = 0;
        r.touch_count = 0;
        std::memset(r.touches, 0, sizeof r.touches);
        return true;
    }
    // A button held when the menu closes stays hidden until it is released. With cross held,
    // 0x4000 stays in the mask and is taken out of the record; on the first read without it the
    // mask loses the bit, and the next press reaches the guest.
    state.captured_buttons &= r.buttons;
    r.buttons &= ~state.captured_buttons;
    // A trigger's analog value must go along with its button, or the guest would still see the
    // pull.
    r.analog[0] = state.captured_buttons & kL2 ? 0 : r.analog[0];
    r.analog[1] = state.captured_buttons & kR2 ? 0 : r.analog[1];
    for (int i = 0; i < 4; ++i) {
        if ((state.captured_sticks & (1u << i)) == 0) {
            continue;
        }
        if (stick_centred(r.sticks[i])) {
            // Once the stick has been seen near rest it is released for good; until then the guest
            // sees it centred.
            state.captured_sticks &= ~(1u << i);
        } else {
            r.sticks[i] = 128;
        }
    }
    return false;
}

sample sample_of(const pad_state& r, uint32_t time_ms) {
    return {time_ms,
            r.buttons,
            {r.sticks[0], r.sticks[1], r.sticks[2], r.sticks[3]},
            {r.analog[0], r.analog[1]}};
}

// Leaves out the time, so that the recorder writes a line when the input changes and not on each
// read.
bool same_input(const sample& a, const sample& b) {
    return a.buttons == b.buttons && std::memcmp(a.sticks, b.sticks, 4) == 0 &&
           std::memcmp(a.analog, b.analog, 2) == 0;
}

void toggle_recording(const char* path) {
    recording& rec = state.record;
    if (rec.file != nullptr) {
        std::fclose(rec.file);
        rec.file = nullptr;
        std::printf("Runtime: pad recording stopped (%s)\n", path);
        return;
    }
    // Opening for writing empties an earlier recording at this path. If it fails, file stays null
    // and the next press of F9 tries again.
    rec.file = std::fopen(path, "w");
    if (rec.file == nullptr) {
        return;
    }
    rec.start_ms = now_ms();
    // Forces the opening line of a new recording even if the input equals the last line of the
    // previous one.
    rec.has_last = false;
    std::printf("Runtime: pad recording started (%s, F9 stops)\n", path);
}

// Runs after the menu check and before the injection and replay steps, so a recording holds the
// player's own input. The internal touch bits are written unconverted; play_replay restores them
// ahead of emulate_touch, which expands them again.
void record_input(const pad_state& r, const uint8_t* keys) {
    const char* path = record_switch.CString();
    if (path == nullptr || path[0] == '\0') {
        return;
    }
    recording& rec = state.record;
    const bool f9 = keys != nullptr && keys[SDL_SCANCODE_F9] != 0;
    // Acts on the change from up to down, so holding F9 does not start and stop the recording on
    // successive reads.
    if (f9 && !rec.f9_down) {
        toggle_recording(path);
    }
    rec.f9_down = f9;
    if (rec.file == nullptr) {
        return;
    }
    const sample now = sample_of(r, static_cast<uint32_t>(now_ms() - rec.start_ms));
    if (rec.has_last && same_input(now, rec.last)) {
        return;
    }
    std::fprintf(rec.file, "%u %u %u %u %u %u %u %u\n", now.time_ms, now.buttons, now.sticks[0],
                 now.sticks[1], now.sticks[2], now.sticks[3], now.analog[0], now.analog[1]);
    // Flushing per line keeps the recording usable if the process ends without closing it.
    std::fflush(rec.file);
    rec.last = now;
    rec.has_last = true;
}

// --- Injection file and replay ----------------------------------------------

void arm_replay();

// One token of the injection file; false when it means nothing.
bool apply_token(injection& in, const char* token) {
    if (std::strcmp(token, "replay") == 0) {
        arm_replay();
        return true;
    }
    // Names in the file must match exactly, in lower case; zero means that the token is no button.
    if (const uint32_t bit = ps_bits(token, true)) {
        in.buttons |= bit;
        return true;
    }
    constexpr const char* kStickNames[4] = {"lx=", "ly=", "rx=", "ry="};
    for (int i = 0; i < 4; ++i) {
        if (std::strncmp(token, kStickNames[i], 3) != 0) {
            continue;
        }
        char* end = nullptr;
        const long value = std::strtol(token + 3, &end, 10);
        // Refuses a missing number and trailing text, as in "lx=" and "lx=12a". Numbers outside
        // the range are clamped below, so "lx=300" gives 255 and a file cannot produce the -1 that
        // stands for an untouched stick.
        if (end == token + 3 || *end != '\0') {
            return false;
        }
        in.sticks[i] = static_cast<int>(std::clamp(value, 0L, 255L));
        return true;
    }
    return false;
}

// The file describes the whole injected state, not a change to it. Clearing first means that a
// name taken out of the file releases its button.
void read_injection_file(const char* path) {
    injection& in = state.injected;
    in.buttons = 0;
    std::fill(std::begin(in.sticks), std::end(in.sticks), -1);
    if (FILE* file = std::fopen(path, "r")) {
        char token[64];
        // The width of 63 leaves room for the terminator in the buffer; a longer word is read in
        // pieces.
        while (std::fscanf(file, "%63s", token) == 1) {
            if (!apply_token(in, token)) {
                std::printf("Runtime: pad file: ignored '%s'\n", token);
            }
        }
        std::fclose(file);
    }
    std::printf("Runtime: pad file: buttons 0x%x sticks %d %d %d %d\n", in.buttons, in.sticks[0],
                in.sticks[1], in.sticks[2], in.sticks[3]);
}

void check_injection_file() {
    const char* path = file_switch.CString();
    if (path == nullptr || path[0] == '\0') {
        return;
    }
    injection& in = state.injected;
    const uint64_t now = now_ms();
    // Limits the file checks to one per 20 ms, however often the guest reads. The checked flag
    // lets the first check through at any clock value.
    if (in.checked && now - in.checked_ms < 20) {
        return;
    }
    in.checked = true;
    in.checked_ms = now;
    struct stat info {};
    // While the file cannot be examined, the last injected state stays in force; emptying the file
    // is what releases the input.
    if (stat(path, &info) != 0) {
        return;
    }
    // Must be worked out before the stored size and time are updated. Rewriting the file with the
    // same words still counts through its new time, so a "replay" token can be given again.
    const bool changed = !in.seen || info.st_size != in.size ||
                         info.st_mtim.tv_sec != in.mtime.tv_sec ||
                         info.st_mtim.tv_nsec != in.mtime.tv_nsec;
    in.seen = true;
    in.size = info.st_size;
    in.mtime = info.st_mtim;
    if (changed) {
        read_injection_file(path);
    }
}

// One replay line: eight unsigned numbers.
bool parse_sample(const char* line, sample& out) {
    unsigned long v[8];
    const char* at = line;
    for (unsigned long& value : v) {
        while (*at == ' ' || *at == '\t') {
            ++at;
        }
        // strtoul alone would accept a sign or skip a line break, so a digit is required at the
        // start of each number. Text after the eighth number is ignored.
        if (*at < '0' || *at > '9') {
            return false;
        }
        char* end = nullptr;
        value = std::strtoul(at, &end, 10);
        at = end;
    }
    out.time_ms = static_cast<uint32_t>(v[0]);
    out.buttons = static_cast<uint32_t>(v[1]);
    for (int i = 0; i < 4; ++i) {
        // Stick values above 255 are clamped, while the analog values keep their low eight bits.
        out.sticks[i] = static_cast<uint8_t>(std::min(v[2 + i], 255UL));
    }
    out.analog[0] = static_cast<uint8_t>(v[6] & 0xFF);
    out.analog[1] = static_cast<uint8_t>(v[7] & 0xFF);
    return true;
}

void load_replay() {
    replay& rp = state.replayed;
    // Set before the file is opened, so a missing file is not tried again; the replay is then
    // empty and ends at the next read.
    rp.loaded = true;
    rp.samples.reserve(1024);
    const char* path = replay_switch.CString();
    if (FILE* file = path != nullptr ? std::fopen(path, "r") : nullptr) {
        char line[512];
        sample s{};
        while (std::fgets(line, sizeof line, file) != nullptr) {
            if (!parse_sample(line, s)) {
                // Each accepted line has added one sample, so the count plus one is the number of
                // the failing line. A blank line ends the replay too.
                std::printf("Runtime: pad replay: line %zu is not eight numbers; the replay "
                            "ends before it\n",
                            rp.samples.size() + 1);
                break;
            }
            rp.samples.push_back(s);
        }
        std::fclose(file);
    }
    std::printf("Runtime: pad replay of %zu samples from %s\n", rp.samples.size(),
                path != nullptr ? path : "(unset)");
}

// A request during a running replay changes nothing; after it has finished, the same samples start
// again from time 0.
void arm_replay() {
    replay& rp = state.replayed;
    if (!rp.loaded) {
        load_replay();
    }
    if (!rp.playing) {
        rp.playing = true;
        rp.start_ms = now_ms();
    }
}

void play_replay(pad_state& r) {
    replay& rp = state.replayed;
    if (!rp.playing) {
        return;
    }
    const uint64_t elapsed = now_ms() - rp.start_ms;
    // The last sample is held for 500 ms beyond its time. On the read that ends the replay, the
    // live input already passes through.
    if (rp.samples.empty() || elapsed > uint64_t{rp.samples.back().time_ms} + 500) {
        std::printf("Runtime: pad replay finished\n");
        rp.playing = false;
        return;
    }
    const sample* latest = nullptr;
    // Expects times in ascending order, since the search stops at the first later sample. With
    // samples at 0, 100 and 250 and 180 ms elapsed, the one at 100 is used.
    for (const sample& s : rp.samples) {
        if (s.time_ms > elapsed) {
            break;
        }
        latest = &s;
    }
    // Before the first sample is due the live input stays. After that the sample replaces buttons,
    // sticks and triggers, but not real touches.
    if (latest != nullptr) {
        r.buttons = latest->buttons;
        std::copy(std::begin(latest->sticks), std::end(latest->sticks), r.sticks);
        r.analog[0] = latest->analog[0];
        r.analog[1] = latest->analog[1];
    }
}

// Applied after the replay, so injected buttons join the replayed ones and injected sticks
// override them.
void apply_injected(pad_state& r) {
    const injection& in = state.injected;
    r.buttons |= in.buttons;
    full_triggers(r, in.buttons);
    for (int i = 0; i < 4; ++i) {
        if (in.sticks[i] >= 0) {
            r.sticks[i] = static_cast<uint8_t>(in.sticks[i]);
        }
    }
}

// --- Touch-pad emulation ----------------------------------------------------

void emulate_touch(pad_state& r) {
    uint32_t held = r.buttons & kVirtualTouch;
    r.buttons &= ~kVirtualTouch;
    // A click without a finger position is handled like a request for the left half, so that a
    // touch accompanies it. The click bit is withheld here and set again by the timing below.
    if ((r.buttons & kClick) != 0 && r.touch_count == 0) {
        r.buttons &= ~kClick;
        held |= kTouchLeft;
    }
    touch_emulation& t = state.click;
    const uint64_t now = now_ms();
    if (held != 0) {
        // A press also restarts the sequence if the previous one is still running out, which makes
        // two quick presses two separate touches.
        if (t.side < 0 || t.released) {
            // The left request wins over the right one, and holding L1 turns a right request into
            // a left one.
            t.side = (held & kTouchLeft) != 0 || (r.buttons & kL1) != 0 ? 0 : 1;
            t.press_ms = now;
            t.released = false;
        }
    } else if (t.side >= 0 && !t.released) {
        t.released = true;
        // Stretches a short tap to at least 100 ms. Pressed at 1000 and released at 1030, it ends
        // at 1100: the click shows from 1050 until just before 1100, and the finger stays down
        // until just before 1200.
        t.end_ms = std::max(t.press_ms + 100, now);
    }
    if (t.side < 0) {
        return;
    }
    if (t.released && now >= t.end_ms + 100) {
        t = {};
        return;
    }
    // Two real fingers leave no room, so the emulated one is skipped; its click is still reported
    // below.
    if (r.touch_count < 2) {
        // A quarter or three quarters of the 1920 width and about half of the 943 height that
        // pad_info reports.
        add_touch(r, t.side == 0 ? 480 : 1440, 471);
    }
    // The finger is down for 50 ms before the click begins, so the guest sees a touch first and
    // then a press.
    if (now >= t.press_ms + 50 && (!t.released || now < t.end_ms)) {
        r.buttons |= kClick;
    }
}

// --- Reading ----------------------------------------------------------------

void load_maps() {
    // The switches are applied at the first read and not looked at again until the state is reset.
    if (state.maps_loaded) {
        return;
    }
    state.maps_loaded = true;
    const auto pad_text = pad_map_switch.Value();
    const auto key_text = key_map_switch.Value();
    const int pads = pad_text ? apply_button_map(state.pad_map, *pad_text, false) : 0;
    const int keys = key_text ? apply_button_map(state.key_map, *key_text, true) : 0;
    if (pads != 0 || keys != 0) {
        std::printf("Runtime: pad map: %d gamepad and %d keyboard buttons remapped\n", pads, keys);
    }
}

// Logs the first 30 reads, then one in 120, and any read with a button down.
void finish_read(const pad_state& r) {
    const std::size_t n = ++state.reads;
    if (n <= 30 || n % 120 == 0 || r.buttons != 0) {
        std::printf("Runtime: pad read #%zu: buttons=0x%x lx=%u ly=%u rx=%u ry=%u\n", n, r.buttons,
                    r.sticks[0], r.sticks[1], r.sticks[2], r.sticks[3]);
        std::fflush(stdout);
    }
}

// The caller must hold the lock. One clock value serves both the timestamp and the mouse window.
void build_record(pad_state& r) {
    const uint64_t now_us = sources.clock_us();
    // Clears the reserved bytes as well, since the whole record goes to the guest. The motion
    // fields other than orientation stay zero.
    r = pad_state{};
    std::fill(std::begin(r.sticks), std::end(r.sticks), 128);
    r.orientation[3] = 1.0f;
    // The guest is told that a controller is connected even when there is no gamepad, because
    // keyboard and mouse can drive the record.
    r.connected = 1;
    r.timestamp = now_us;
    r.connection_count = std::max<uint8_t>(state.connected_count, 1);
    load_maps();
    if (SDL_GameController* pad = current_gamepad()) {
        read_gamepad(r, pad);
    }
    read_mouse(r, now_us);
    const uint8_t* keys = sources.keyboard();
    if (keys != nullptr) {
        read_keyboard(r, keys);
    }
    // Skips the recorder, injection, replay and touch steps while the menu is open. A running
    // replay is timed by the clock, so its time goes on meanwhile.
    if (apply_capture(r)) {
        finish_read(r);
        return;
    }
    record_input(r, keys);
    check_injection_file();
    play_replay(r);
    apply_injected(r);
    emulate_touch(r);
    finish_read(r);
}

// --- Guest entries ----------------------------------------------------------

int32_t checked_handle(int32_t handle) {
    std::scoped_lock guard{lock};
    // There is one handle, 1, and it is valid once pad_open has run.
    return handle == 1 && state.opened ? 0 : kBadHandle;
}

int32_t GUEST_ABI pad_light_bar(int32_t handle, const void*) {
    return checked_handle(handle);
}

int32_t GUEST_ABI pad_ok_handle(int32_t handle) {
    return checked_handle(handle);
}

int32_t GUEST_ABI pad_ok_handle_flag(int32_t handle, uint8_t) {
    return checked_handle(handle);
}

int32_t GUEST_ABI pad_init() {
    std::scoped_lock guard{lock};
    state.initialized = true;
    return 0;
}

int32_t GUEST_ABI pad_open(int32_t user, int32_t type, int32_t index, const void*) {
    {
        std::scoped_lock guard{lock};
        state.initialized = true;
        // Opening again succeeds and gives the same handle; user, type and index are only logged.
        state.opened = true;
    }
    std::printf("Runtime: pad opened (handle=%d) for user %d (type=%d, index=%d)\n", 1, user, type,
                index);
    return 1;
}

// Leaves the state as it is, so handle 1 stays usable after a close.
int32_t GUEST_ABI pad_close(int32_t) {
    return 0;
}

int32_t GUEST_ABI pad_read_state(int32_t handle, void* record) {
    if (handle < 1) {
        return kBadHandle;
    }
    if (record == nullptr) {
        return kBadArgument;
    }
    pad_state r;
    {
        std::scoped_lock guard{lock};
        build_record(r);
    }
    // The record is built in a local and copied after the lock is released, so guest memory is not
    // touched under the lock.
    std::memcpy(record, &r, sizeof r);
    return 0;
}

int32_t GUEST_ABI pad_read(int32_t handle, void* records, int32_t count) {
    if (handle < 1) {
        return kBadHandle;
    }
    if (records == nullptr || count < 1 || count > 64) {
        return kBadArgument;
    }
    pad_state r;
    {
        std::scoped_lock guard{lock};
        build_record(r);
    }
    std::memcpy(records, &r, sizeof r);
    // No history is kept, so one current record is written and reported whatever count in 1 to 64
    // was asked for.
    return 1;
}

int32_t GUEST_ABI pad_info(int32_t handle, uint8_t* info) {
    if (handle < 1) {
        return kBadHandle;
    }
    if (info == nullptr) {
        return kBadArgument;
    }
    std::scoped_lock guard{lock};
    // Called for its effect on connected_count, so a gamepad plugged in since the last read is
    // included below.
    current_gamepad();
    // The caller's buffer must have room for 28 bytes; those not set below stay zero.
    std::memset(info, 0, 28);
    const float density = 44.86f;
    // The touch area has to agree with the limits of 1919 and 942 in read_gamepad and with the
    // emulated positions.
    const uint16_t width = 1920;
    const uint16_t height = 943;
    std::memcpy(info, &density, 4);
    std::memcpy(info + 4, &width, 2);
    std::memcpy(info + 6, &height, 2);
    info[8] = 2;
    info[9] = 2;
    info[11] = std::max<uint8_t>(state.connected_count, 1);
    info[12] = 1;
    return 0;
}

int32_t GUEST_ABI pad_vibration(int32_t handle, const uint8_t* parameters) {
    std::scoped_lock guard{lock};
    // Checks the handle itself because checked_handle would take the lock a second time.
    if (handle != 1 || !state.opened) {
        return kBadHandle;
    }
    if (parameters == nullptr) {
        return kBadArgument;
    }
    if (SDL_GameController* pad = current_gamepad()) {
        // Multiplying by 257 spreads a byte over 16 bits: 0 stays 0 and 255 becomes 65535. The
        // rumble stops by itself after 1000 ms unless the guest sends another call.
        SDL_GameControllerRumble(pad, static_cast<Uint16>(parameters[0] * 257),
                                 static_cast<Uint16>(parameters[1] * 257), 1000);
    }
    return 0;
}

// --- The --gamepad mode -----------------------------------------------------

constexpr const char* kTypeNames[] = {
    "unknown",      "xbox360",    "xboxone",     "ps3",        "ps4",
    "switchpro",    "virtual",    "ps5",         "amazonluna", "googlestadia",
    "nvidiashield", "joyconleft", "joyconright", "joyconpair",
};

// The table is indexed by SDL's enum value, so its order must follow that enum; values beyond its
// end give "unknown".
const char* type_name(SDL_GameControllerType type) {
    const auto index = static_cast<std::size_t>(type);
    return index < std::size(kTypeNames) ? kTypeNames[index] : "unknown";
}

struct face_labels {
    const char* south;
    const char* east;
    const char* west;
    const char* north;
};

// SDL2 has no button labels; they follow from the controller's family
// (positional a/b/x/y unless it is a Sony or Nintendo layout).
face_labels labels_of(SDL_GameControllerType type) {
    switch (type) {
    case SDL_CONTROLLER_TYPE_PS3:
    case SDL_CONTROLLER_TYPE_PS4:
    case SDL_CONTROLLER_TYPE_PS5:
        return {"cross", "circle", "square", "triangle"};
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR:
        return {"b", "a", "y", "x"};
    default:
        return {"a", "b", "x", "y"};
    }
}

// Retries 30 times with 10 ms between attempts, about 300 ms, as SDL may need a few event rounds
// to list devices. The caller owns the returned gamepad and must close it; null can also mean that
// opening failed.
SDL_GameController* wait_for_gamepad() {
    for (int attempt = 0; attempt < 30; ++attempt) {
        SDL_PumpEvents();
        SDL_GameControllerUpdate();
        for (int i = 0; i < SDL_NumJoysticks(); ++i) {
            if (SDL_IsGameController(i)) {
                return SDL_GameControllerOpen(i);
            }
        }
        SDL_Delay(10);
    }
    return nullptr;
}

} // namespace

// Settings with no effect here share entries that merely check the handle, such as the
// orientation, tilt and motion sensor calls.
const runtime_export runtime_pad_exports[] = {
    {"scePadSetLightBar", runtime_export_fn(pad_light_bar)},
    {"scePadResetLightBar", runtime_export_fn(pad_ok_handle)},
    {"scePadInit", runtime_export_fn(pad_init)},
    {"scePadOpen", runtime_export_fn(pad_open)},
    {"scePadClose", runtime_export_fn(pad_close)},
    {"scePadReadState", runtime_export_fn(pad_read_state)},
    {"scePadRead", runtime_export_fn(pad_read)},
    {"scePadGetControllerInformation", runtime_export_fn(pad_info)},
    {"scePadSetVibration", runtime_export_fn(pad_vibration)},
    {"scePadResetOrientation", runtime_export_fn(pad_ok_handle)},
    {"scePadSetAngularVelocityDeadbandState", runtime_export_fn(pad_ok_handle_flag)},
    {"scePadSetTiltCorrectionState", runtime_export_fn(pad_ok_handle_flag)},
    {"scePadSetMotionSensorState", runtime_export_fn(pad_ok_handle_flag)},
};
const std::size_t runtime_pad_export_count = std::size(runtime_pad_exports);

void* runtime_pad_resolve(const char* import_name) {
    return runtime_lookup(runtime_pad_exports, runtime_pad_export_count, import_name);
}

void runtime_pad_report() {
    std::scoped_lock guard{lock};
    const char* name = state.gamepad != nullptr ? SDL_GameControllerName(state.gamepad) : nullptr;
    std::printf("Runtime: pad reads=%zu, gamepad=%s\n", state.reads,
                name != nullptr ? name : "none");
}

// Returns 1 when a gamepad was described and 0 otherwise. It opens and closes its own gamepad and
// does not use the shared state; SDL counts subsystem starts, so each successful one is paired
// with a quit.
int runtime_pad_describe() {
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
        std::printf("Gamepad: none\n");
        return 0;
    }
    SDL_GameController* pad = wait_for_gamepad();
    if (pad == nullptr) {
        std::printf("Gamepad: none\n");
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
        return 0;
    }
    const SDL_GameControllerType type = SDL_GameControllerGetType(pad);
    const face_labels labels = labels_of(type);
    const char* name = SDL_GameControllerName(pad);
    std::printf("Gamepad: type=%s south=%s east=%s west=%s north=%s name=%s\n", type_name(type),
                labels.south, labels.east, labels.west, labels.north,
                name != nullptr ? name : "unknown");
    SDL_GameControllerClose(pad);
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    return 1;
}

void runtime_pad_set_sources_for_tests(const runtime_pad_sources* replacement) {
    std::scoped_lock guard{lock};
    // Goes back to the real sources first, so a null argument undoes an earlier replacement. A
    // null member within a replacement likewise selects the real source.
    sources = {host_keyboard, host_clock_us, tarvexgpu_mouse_take};
    if (replacement == nullptr) {
        return;
    }
    sources.keyboard = replacement->keyboard != nullptr ? replacement->keyboard : host_keyboard;
    sources.clock_us = replacement->clock_us != nullptr ? replacement->clock_us : host_clock_us;
    sources.mouse = replacement->mouse != nullptr ? replacement->mouse : tarvexgpu_mouse_take;
}

// The gamepad, the SDL subsystem and the recording file must be released before the assignment,
// which overwrites their handles. Replaced sources stay in place.
void runtime_pad_reset_for_tests() {
    std::scoped_lock guard{lock};
    if (state.gamepad != nullptr) {
        SDL_GameControllerClose(state.gamepad);
    }
    if (state.sdl_ready == 1) {
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    }
    if (state.record.file != nullptr) {
        std::fclose(state.record.file);
    }
    state = module_state{};
}
