/*
 * Draws the settings menu with ImGui and writes each change straight into the shared PortSettings
 * values. The row helpers load an atomic setting, draw its control, store a new value at once and
 * set state.dirty; the tabs are built from such rows inside two-column tables that Section opens.
 * Menu runs a frame in a fixed order: it clears the footer help, reads the tab keys, draws the tab
 * bar with the shown tab, then the footer. Rows leave their help text in state on the way, so the
 * footer has to come last. Some settings are compared with the values held from the start to count
 * the changes that wait for a restart, which ApplyAndRestart saves and then carries out.
 */
#include "port/overlay/overlay_menu.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include <imgui.h>

#include "common/elf_info.h"
#include "common/singleton.h"
#include "gpu/shim/services.h"
#include "port/overlay/overlay_state.h"
#include "port/port_settings.h"

namespace PortOverlay {

namespace {

// ApplyAndRestart ends by calling through this pointer. SetRestartForTests replaces it, and
// passing null there puts Bridge::Restart back, so it is not null when called.
void (*restart_fn)() = Bridge::Restart;

// The order is shared with the function table in TabBody and with menu_tab, which stores the
// index. TabKeys wraps at 5, so a new tab needs a change in all of these places.
constexpr std::array<const char*, 5> TabNames{"Image", "Performance", "Overlay", "Controls",
                                              "Game"};
constexpr std::array<const char*, 3> DisplayModes{"Windowed", "Borderless", "Fullscreen"};
constexpr std::array<const char*, 8> ResLabels{"1280 x 720 (720p)",
                                               "1600 x 900 (900p)",
                                               "1920 x 1080 (1080p)",
                                               "2560 x 1440 (1440p)",
                                               "3440 x 1440 (21:9 Ultrawide)",
                                               "3840 x 1080 (32:9 Ultrawide)",
                                               "3840 x 2160 (4K)",
                                               "5120 x 1440 (32:9 Super Ultrawide)"};
// Pairs with ResLabels by position, since the list is sorted for reading while the setting keeps
// its own numbers. Picking the second label, 1600 x 900, stores 5; the third, 1920 x 1080, stores
// 1. An entry added to one array needs its partner at the same place in the other.
constexpr std::array<int, 8> ResValues{0, 5, 1, 2, 6, 7, 3, 4};
constexpr std::array<const char*, 6> UpscalerLabels{"Off (Native)", "FSR 3.1", "FSR 4",
                                                    "FSR 4.1.1",    "TAA",     "DLSS"};
constexpr std::array<const char*, 5> PresetLabels{"Native AA (1.0x)", "Quality (1.5x)",
                                                  "Balanced (1.7x)", "Performance (2.0x)",
                                                  "Ultra Performance (3.0x)"};
constexpr std::array<const char*, 5> FpsLabels{"30", "60", "120", "240", "Unlimited"};
constexpr std::array<const char*, 3> QueuedLabels{"1 (lowest latency)", "2", "Unlimited"};
constexpr std::array<const char*, 3> EngineLabels{"30 (original)", "60 (experimental)",
                                                  "120 (experimental)"};
constexpr std::array<const char*, 2> FgLabels{"Off", "AMD FSR 3.1 (2x, experimental)"};
// The position is the bit number in overlay_items: FPS is bit 0 and GPU memory bit 6, which fits
// the 0x7f mask in LineItems. Moving a name would change what an already stored value selects.
constexpr std::array<const char*, 7> MetricNames{"FPS",
                                                 "Frametime",
                                                 "Upscaler",
                                                 "GPU (name and use)",
                                                 "CPU (game)",
                                                 "RAM (private commit)",
                                                 "GPU memory (adapter / budget)"};
constexpr std::array<const char*, 4> Corners{"Top left", "Top right", "Bottom left",
                                             "Bottom right"};
constexpr std::array<const char*, 2> Layouts{"One line", "One item per line"};
constexpr std::array<const char*, 4> SpeakerLabels{"Automatic (the device's)", "Stereo", "5.1",
                                                   "7.1"};
constexpr std::array<int, 4> SpeakerValues{0, 1, 2, 3};

// Controls reference: action, then PlayStation, Xbox, keyboard, Nintendo.
struct ControlRow {
    const char* action;
    // Indexed by DeviceColumn, so the order must stay PlayStation, Xbox, keyboard, Nintendo.
    std::array<const char*, 4> controls;
};
constexpr std::array<ControlRow, 12> ControlRows{{
    {"Shoot / Fire", {"R2", "RT", "Left Mouse Button", "ZR"}},
    {"Aim Weapon", {"L2", "LT", "Right Mouse Button", "ZL"}},
    {"Interact / Reload", {"Square", "X", "E", "Y"}},
    {"Jump / Climb / Cover", {"Cross", "A", "Space", "B"}},
    {"Crouch / Drop", {"Circle", "B", "Left Shift", "A"}},
    {"Melee Attack", {"Triangle", "Y", "Q", "X"}},
    {"Medkit / Heal", {"L1", "LB", "1 / Side Mouse 1", "L"}},
    {"Throw Grenade", {"R1", "RB", "3 / Side Mouse 2", "R"}},
    {"Sprint", {"L3 (Left Stick Click)", "LS", "Z", "LS"}},
    {"Zoom / Precision Aim", {"R3 (Right Stick Click)", "RS", "C / Middle Click", "RS"}},
    {"Pause Menu", {"Options / Touchpad Right", "Menu / View", "Backspace / Esc", "+ / -"}},
    {"Photo Mode", {"Touchpad Left", "View (Select)", "Tab", "-"}},
}};

const ImVec4 Gold{0.85f, 0.72f, 0.45f, 1.0f};

PortSettings::Values& Settings() {
    return *PortSettings::Get();
}

std::string_view Glyphs() {
    // The view points at the environment's own text and is compared right away, not kept. An unset
    // variable gives an empty view, which matches none of the names in DeviceColumn and so ends at
    // column 0.
    const char* text = std::getenv("TARVEX_GLYPHS");
    return text != nullptr ? std::string_view{text} : std::string_view{};
}

// 0 PlayStation, 1 Xbox, 2 keyboard and mouse, 3 Nintendo: the device in
// use, or before any was used the glyph family asked for.
int DeviceColumn() {
    switch (state.last_active_input) {
    case ActiveInput::PlayStation:
        return 0;
    case ActiveInput::Xbox:
        return 1;
    case ActiveInput::KeyboardMouse:
        return 2;
    default:
        break;
    }
    const std::string_view glyphs = Glyphs();
    return glyphs == "xbox" ? 1 : glyphs == "keyboard" ? 2 : glyphs == "nintendo" ? 3 : 0;
}

const char* TitleHint() {
    constexpr std::array<const char*, 4> hints{"  (Insert / R3+L2)", "  (Insert / RS+LT)",
                                               "  (Insert)", "  (Insert / RS+ZL)"};
    return hints[static_cast<size_t>(DeviceColumn())];
}

// The stored level is shared by all callers and updated by each call, so the first call for a key
// uses up the press and a second one in the same frame gets false. Levels of 0, 0.8 and 0.9 on
// three calls give false, true, false.
bool Pressed(PadKey key) {
    // Gamepad keys are levels here; a press is a rise since the last frame.
    static std::array<bool, static_cast<size_t>(PadKey::Count)> was{};
    const bool down = PadValue(key) > 0.5f;
    const bool rose = down && !was[static_cast<size_t>(key)];
    was[static_cast<size_t>(key)] = down;
    return rose;
}

bool KeyPressed(ImGuiKey key) {
    // The false turns key repeat off, so a held key counts once.
    return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false);
}

// ---- Rows ----

void Help(const char* text) {
    // Looks at the item submitted last, so it has to follow its widget directly. Disabled items
    // count as hovered too, which lets a greyed-out row still explain itself, and the focus test
    // serves keyboard and gamepad navigation. If one row is hovered and another focused, the one
    // drawn later wins.
    if (text != nullptr &&
        (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled) || ImGui::IsItemFocused())) {
        state.footer_help = Translate(text);
    }
}

void Row(const char* label) {
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(Translate(label));
    ImGui::TableSetColumnIndex(1);
    ImGui::SetNextItemWidth(-FLT_MIN);
    // The scope stays open for the caller, who must close it through EndRow or with PopID. It lets
    // the value widgets share the name "##value" without clashing, and as it uses the untranslated
    // label, the IDs survive a change of language.
    ImGui::PushID(label);
}

void EndRow(const char* help) {
    Help(help);
    ImGui::PopID();
}

// Maps list positions to stored numbers through values, or uses the position itself when values is
// null. With ResValues, a setting of 5 selects position 1. A number found nowhere in the list
// shows the first label and is not overwritten by drawing. The list must not be empty, and values
// needs at least as many entries as labels.
void ChoiceRow(const char* label, std::atomic<int>& setting, std::span<const char* const> labels,
               const int* values, const char* help) {
    Row(label);
    const auto value_of = [values](int i) { return values != nullptr ? values[i] : i; };
    const int now = setting.load();
    int current = 0;
    for (int i = 0; i < static_cast<int>(labels.size()); ++i) {
        current = value_of(i) == now ? i : current;
    }
    if (ImGui::BeginCombo("##value", Translate(labels[current]))) {
        for (int i = 0; i < static_cast<int>(labels.size()); ++i) {
            ImGui::PushID(i);
            // Picking the entry that is already current closes the list without marking the
            // settings dirty.
            if (ImGui::Selectable(Translate(labels[i]), i == current) && i != current) {
                setting.exchange(value_of(i));
                state.dirty = true;
            }
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    EndRow(help);
}

void InfoRow(const char* label, const char* value) {
    Row(label);
    ImGui::TextDisabled("%s", Translate(value));
    // Closes the scope from Row directly, because a row without help has no use for EndRow.
    ImGui::PopID();
}

// A row whose value is formatted from numbers only.
void NumberRow(const char* label, const char* text) {
    Row(label);
    ImGui::TextDisabled("%s", text);
    ImGui::PopID();
}

void CheckRow(const char* label, std::atomic<bool>& setting, const char* help) {
    Row(label);
    // ImGui edits through a plain pointer, which an atomic can't offer, so the row works on a copy
    // and stores it back when the widget reports a change. SliderRow does the same.
    bool value = setting.load();
    if (ImGui::Checkbox("##value", &value)) {
        setting.exchange(value);
        state.dirty = true;
    }
    EndRow(help);
}

void SliderRow(const char* label, std::atomic<int>& setting, int min, int max, const char* help) {
    Row(label);
    int value = setting.load();
    // AlwaysClamp also holds numbers typed in with Ctrl+click to the range. Dragging reports a
    // change at each new value, so the setting follows the slider while it moves.
    if (ImGui::SliderInt("##value", &value, min, max, "%d%%", ImGuiSliderFlags_AlwaysClamp)) {
        setting.exchange(std::clamp(value, min, max));
        state.dirty = true;
    }
    EndRow(help);
}

// Callers must call EndTable after a true result and must not after false, when no table was
// begun. A null title leaves out the separator and the heading. The id is not translated, so the
// table keeps its identity in each language.
bool Section(const char* title, const char* id) {
    if (title != nullptr) {
        ImGui::Separator();
        ImGui::TextColored(Gold, "%s", Translate(title));
    }
    if (!ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingStretchProp)) {
        return false;
    }
    ImGui::TableSetupColumn("name", ImGuiTableColumnFlags_WidthStretch, 0.52f);
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch, 0.48f);
    return true;
}

std::string Size(int width, int height) {
    // Large enough for any two ints: 11 characters each at most, 3 for the separator and 1 for the
    // terminator make 26.
    char text[32];
    std::snprintf(text, sizeof(text), "%d x %d", width, height);
    return text;
}

// ---- Tabs ----

void MouseRows(bool disable_when_off, const char* look_help, const char* x_help, const char* y_help,
               const char* invert_help) {
    PortSettings::Values& s = Settings();
    CheckRow("Mouse look (F7)", s.mouse_look, look_help);
    // Tested after the checkbox, so the sliders follow a click in the same frame. The Image tab
    // greys them out while mouse look is off; the Controls tab passes false and keeps them usable.
    // Both tabs edit the same settings.
    ImGui::BeginDisabled(disable_when_off && !s.mouse_look);
    SliderRow("Horizontal sensitivity (X)", s.mouse_sensitivity, 10, 400, x_help);
    SliderRow("Vertical sensitivity (Y)", s.mouse_sensitivity_y, 10, 400, y_help);
    CheckRow("Invert Y-axis", s.mouse_invert_y, invert_help);
    ImGui::EndDisabled();
}

void ImageTab() {
    PortSettings::Values& s = Settings();
    if (Section("Display", "##display")) {
        ChoiceRow("Display mode", s.display_mode, DisplayModes, nullptr,
                  "Windowed, borderless window or exclusive fullscreen.");
        CheckRow("VSync", s.vsync, "Waits for the monitor: no tearing, a little more input delay.");
        SliderRow("Field of view", s.fov, 50, 200,
                  "How much of the scene the camera shows. Above 100% shows more on every side.");
        // Runs each time this section is drawn, not just on a change, and comes after the slider
        // so that the value stored in this frame is already in place.
        PortSettings::ApplyFov();
        ImGui::EndTable();
    }
    if (Section("Mouse Look", "##mouse")) {
        MouseRows(true,
                  "The mouse turns the camera; left button fires (R2), right button aims (L2), "
                  "middle R3, side buttons L1/R1.",
                  "How fast the camera turns horizontally with the mouse.",
                  "How fast the camera turns vertically with the mouse.",
                  "Invert vertical camera look direction.");
        ImGui::EndTable();
    }
    if (Section("Resolution & Upscaling", "##upscaling")) {
        ChoiceRow("Output resolution", s.output_res, ResLabels, ResValues.data(),
                  "Output render and presentation target size.");
        ChoiceRow("Upscaler", s.upscaler, UpscalerLabels, nullptr,
                  "Temporal upscaler (Off, FSR 3.1, FSR 4, FSR 4.1.1, TAA, DLSS).");
        // Read after the choice row, so the status rows and the preset's disabled state below
        // match a pick made in this frame. The numbers tested are positions in UpscalerLabels: 5
        // is DLSS, 2 and 3 are the two FSR 4 entries, 0 is off.
        const int upscaler = s.upscaler;
        if (upscaler == 5 && !s.dlss_supported) {
            const char* reason = s.dlss_unavailable_reason.load();
            InfoRow("DLSS Status",
                    reason != nullptr ? reason : "DLSS not available on this GPU or DLL missing.");
        }
        if ((upscaler == 2 || upscaler == 3) && !s.fsr4_supported) {
            const char* notice = s.upscaler_fallback_message.load();
            InfoRow("FSR 4 Status",
                    notice != nullptr ? notice : "FSR 4 not supported on this GPU.");
        }
        ImGui::BeginDisabled(upscaler == 0);
        ChoiceRow("Quality preset", s.preset, PresetLabels, nullptr,
                  "Render scale per axis for the selected upscaler.");
        ImGui::EndDisabled();
        ImGui::EndTable();
    }
    if (Section("Applied on restart", "##image_restart")) {
        ChoiceRow("Aspect ratio", s.aspect_ratio, PortGraphics::AspectNames, nullptr,
                  "The shape of the game's picture. Pick your screen's to fill it without black "
                  "bars: the view keeps the original width and shows more above and below.");
        ImGui::EndTable();
    }
    if (Section("Sharpening", "##scaling")) {
        const bool no_effect = s.rcas && !s.sharpen_pass_active;
        // One axis is enough: a 1920 x 1080 render in a 1600 x 1200 window counts as larger.
        const bool larger = s.frame_width < s.render_width || s.frame_height < s.render_height;
        ImGui::BeginDisabled(no_effect);
        CheckRow("Sharpening (RCAS)", s.rcas,
                 !no_effect ? "Sharpens the final image."
                 : larger   ? "No effect: the game's image is larger than the window."
                            : "No effect: the game's image is smaller than the window.");
        // Disabled scopes nest, and an inner one can't switch items back on, so the strength
        // slider stays grey whenever the outer scope is disabled. Each scope needs its own
        // EndDisabled.
        ImGui::BeginDisabled(!s.rcas);
        SliderRow("Sharpening strength", s.rcas_strength, 0, 100, "How strong the sharpening is.");
        ImGui::EndDisabled();
        ImGui::EndDisabled();
        ImGui::EndTable();
    }
    if (Section("Information", "##image_info")) {
        NumberRow("Render resolution", Size(s.render_width, s.render_height).c_str());
        // The index is the setting's stored number, not its position in ResLabels. The clamp
        // limits it to 0 to 7, the numbers that ResValues hands out, whatever the setting holds.
        const size_t output = static_cast<size_t>(std::clamp(s.output_res.load(), 0, 7));
        NumberRow("Target output", Size(static_cast<int>(PortSettings::OutputWidths[output]),
                                        static_cast<int>(PortSettings::OutputHeights[output]))
                                       .c_str());
        NumberRow("Window size", Size(s.frame_width, s.frame_height).c_str());
        InfoRow("Active upscaler", UpscalerDisplayName(s.upscaler));
        InfoRow("Sharpening", s.sharpen_pass_active ? "applied" : "not applied");
        ImGui::EndTable();
    }
}

void PerformanceTab() {
    PortSettings::Values& s = Settings();
    // Engine rates are held at twice the frames per second shown, hence the halving below: 120 is
    // displayed as 60 FPS.
    const int engine = s.active_engine_fps;
    if (Section("Live", "##live")) {
        ChoiceRow("Frame rate limit", s.fps_limit, FpsLabels, PortGraphics::FpsLimits.data(),
                  "Caps the frame rate. The engine frame rate (below) is the highest it can go.");
        // Evaluated after the limit's row, so a new choice shows or hides this line at once.
        if (ShowsEffectiveLimit(s.fps_limit, engine)) {
            char text[64];
            std::snprintf(text, sizeof(text), Translate("%d FPS (engine frame rate)"), engine / 2);
            NumberRow("Effective limit", text);
        }
        // The engine runs slower than the rate it was started with. An active 60 against a start
        // value of 120 prints 30 FPS as the current rate and names the 60 FPS patch.
        if (engine < s.start_engine_fps) {
            char text[128];
            // The translated string is itself the format, so a translation must keep both %d
            // fields in this order: the current rate, then the patch's rate.
            std::snprintf(
                text, sizeof(text),
                Translate("%d FPS: the %d FPS patch is not available for this game build"),
                engine / 2, s.start_engine_fps / 2);
            NumberRow("Engine frame rate", text);
        }
        ChoiceRow("Frames queued", s.frames_queued, QueuedLabels, PortGraphics::FramesQueued.data(),
                  "More frames queued: steadier FPS, slower response to input.");
        CheckRow("Compile new shaders in the background", s.async_shaders,
                 "Fewer stutters in new areas; an object or effect may appear a moment later.");
        ImGui::EndTable();
    }
    if (Section("Applied on restart", "##restart")) {
        ChoiceRow("Engine frame rate", s.engine_fps, EngineLabels, PortGraphics::EngineFps.data(),
                  "The highest frame rate the game itself runs at (a game patch).");
        CheckRow("Game reads GPU data without waiting", s.stale_readback,
                 "Big FPS gain. Switch it off if lighting or objects look wrong.");
        CheckRow("Deferred GPU readbacks", s.deferred_readback,
                 "Fewer waits for the GPU. Switch it off if textures or shadows look wrong.");
        ChoiceRow("Frame generation", s.frame_generation, FgLabels, nullptr, FrameGenerationHelp);
        // Goes by the value held from the start, not the one just picked above, because the status
        // belongs to the running session and a new pick waits for a restart.
        if (s.start_frame_generation != 0) {
            const char* status = s.frame_generation_status.load();
            InfoRow("Frame generation status",
                    status != nullptr ? status : "waiting for an upscaled frame");
        }
        ImGui::EndTable();
    }
}

void OverlayItems() {
    PortSettings::Values& s = Settings();
    if (!ImGui::BeginTable("##overlay_items", 2)) {
        return;
    }
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    const int items = s.overlay_items;
    for (size_t bit = 0; bit < MetricNames.size(); ++bit) {
        bool on = (items >> bit) & 1;
        // ImGui builds the ID from the part that starts at "###", so the visible text can change
        // with the language while the item stays the same to it. The tab labels, the exit dialog
        // and the window title rely on this as well.
        const std::string label =
            std::string{Translate(MetricNames[bit])} + "###" + MetricNames[bit];
        if (ImGui::Checkbox(label.c_str(), &on)) {
            const int mask = 1 << bit;
            // Changes one bit and leaves the others alone. From 5 (bits 0 and 2), ticking bit 1
            // gives 5 | 2 = 7, and clearing bit 2 gives 5 & ~4 = 1.
            s.overlay_items.exchange(on ? (s.overlay_items | mask) : (s.overlay_items & ~mask));
            state.dirty = true;
        }
    }
    ImGui::TableSetColumnIndex(1);
    ImGui::TextDisabled("%s", Translate("Preview"));
    ImGui::BeginChild("##preview", ImVec2(0.0f, 0.0f), true,
                      ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_AlwaysUseWindowPadding);
    // The font scale belongs to the current window, here the preview child, so the preview takes
    // the overlay's size while the rest of the menu keeps its own. A setting of 150 gives a factor
    // of 1.5.
    ImGui::SetWindowFontScale(static_cast<float>(s.overlay_scale.load()) / 100.0f);
    const std::string text = OverlayText();
    ImGui::TextUnformatted(text.empty() ? Translate("(nothing selected)") : text.c_str());
    ImGui::EndChild();
    ImGui::EndTable();
}

void OverlayTab() {
    PortSettings::Values& s = Settings();
    if (Section(nullptr, "##overlay_on")) {
        CheckRow("Show overlay", s.show_fps, "The performance overlay in a corner of the screen.");
        CheckRow("Advanced metrics", s.overlay_advanced,
                 "Separate private commit, working set, Vulkan allocations and adapter totals.");
        ImGui::EndTable();
    }
    // Covers the items and the appearance section, and ends before "About", which stays readable
    // while the overlay is off.
    ImGui::BeginDisabled(!s.show_fps);
    ImGui::Separator();
    ImGui::TextColored(Gold, "%s", Translate("What to show"));
    OverlayItems();
    if (Section("Appearance", "##appearance")) {
        SliderRow("Font size", s.overlay_scale, 50, 300, "Size of the overlay text.");
        ChoiceRow("Corner", s.overlay_corner, Corners, nullptr, "Where the overlay sits.");
        SliderRow("Background opacity", s.overlay_opacity, 0, 100, "0% is no background.");
        ChoiceRow("Layout", s.overlay_layout, Layouts, nullptr, "Items side by side or stacked.");
        ImGui::EndTable();
    }
    ImGui::EndDisabled();
    if (Section("About", "##about")) {
        const auto* info = Common::Singleton<Common::ElfInfo>::Instance();
        // The title data is read once the info is filled; until then both views stay empty.
        const std::string_view serial = info->IsFilled() ? Common::ElfInfo::GameSerial() : "";
        const std::string_view version = info->IsFilled() ? info->AppVer() : "";
        char game[160];
        // A string view need not end in a null character, so the lengths are passed as precisions.
        // A result longer than 159 characters is cut, not overrun.
        std::snprintf(game, sizeof(game), "%.*s v%.*s", static_cast<int>(serial.size()),
                      serial.data(), static_cast<int>(version.size()), version.data());
        NumberRow("Game", game);
        // Loaded once, so that the zero test and the division below use the same number.
        const u32 total = state.background_total;
        if (total != 0) {
            char text[64];
            // Widened to 64 bits before multiplying, as a 32-bit product would wrap once the count
            // passes 42,949,672. With 30 of 120 done, 3000 / 120 shows 25%.
            std::snprintf(text, sizeof(text), Translate("loading %u%%"),
                          static_cast<u32>(u64{state.background_done.load()} * 100 / total));
            NumberRow("Shader cache", text);
        } else {
            InfoRow("Shader cache", "ready");
        }
        ImGui::EndTable();
    }
}

void ControlsTab() {
    constexpr std::array<const char*, 4> devices{"PlayStation Controller", "Xbox Controller",
                                                 "Keyboard & Mouse", "PlayStation Controller"};
    const int column = DeviceColumn();
    if (Section("Active Input", "##active_input")) {
        // Goes by the last active input alone, while column may also come from the requested glyph
        // family before a device is used.
        const int shown = state.last_active_input == ActiveInput::KeyboardMouse ? 2
                          : state.last_active_input == ActiveInput::Xbox        ? 1
                                                                                : 0;
        InfoRow("Detected device", devices[static_cast<size_t>(shown)]);
        ImGui::EndTable();
    }
    if (Section("Mouse Look", "##mouse_settings")) {
        MouseRows(false, "Use mouse movement to aim and look around.",
                  "Horizontal look sensitivity percentage.",
                  "Vertical look sensitivity percentage.", "Invert vertical look direction.");
        ImGui::EndTable();
    }
    if (Section("Default Controls Reference", "##controls_ref")) {
        for (const ControlRow& row : ControlRows) {
            InfoRow(row.action, row.controls[static_cast<size_t>(column)]);
        }
        ImGui::EndTable();
    }
}

void ExitPopup() {
    // The ID after "###" must equal the one GameTab passes to OpenPopup, or the dialog won't
    // appear.
    const std::string title = std::string{Translate("Exit to Desktop?")} + "###exit_question";
    if (!ImGui::BeginPopupModal(title.c_str(), nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        return;
    }
    ImGui::TextUnformatted(Translate("Progress since the last save is lost."));
    if (ImGui::Button(Translate("Exit"))) {
        RequestExit();
    }
    ImGui::SameLine();
    if (ImGui::Button(Translate("Cancel")) || Pressed(PadKey::FaceRight) ||
        KeyPressed(ImGuiKey_Escape)) {
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void GameTab() {
    PortSettings::Values& s = Settings();
    if (Section("Game", "##game")) {
        CheckRow("Pause the game", s.pause_game, "The game stops while this menu is open.");
        ImGui::EndTable();
    }
    if (Section("Audio", "##audio")) {
        SliderRow("Master volume", s.master_volume, 0, 200,
                  "100% is the game's own mix; more is boosted behind a soft limiter.");
        ChoiceRow("Speakers (applied on restart)", s.audio_channels, SpeakerLabels,
                  SpeakerValues.data(),
                  "Layout of the game's 7.1 sound. Automatic follows the playback device.");
        ImGui::EndTable();
    }
    if (Section("Language", "##language")) {
        const auto labels = LanguageLabels();
        // -1 stands for the automatic entry, and the others are indices into PortUi::Languages,
        // one less than their position in the list that LanguageLabels builds. A further language
        // needs a value here and a larger array there.
        static constexpr std::array<int, 7> values{-1, 0, 1, 2, 3, 4, 5};
        const int before = s.ui_language;
        ChoiceRow("Menu language", s.ui_language, labels, values.data(), LanguageHelp);
        // ChoiceRow doesn't report a change, so the value from before the row is compared with the
        // one after it. The language is applied on a real change, not in each frame.
        if (s.ui_language != before) {
            ApplyLanguage();
        }
        ImGui::EndTable();
    }
    if (Section("Session", "##session")) {
        Row("Leave the game");
        if (ImGui::Button(
                (std::string{Translate("Exit to Desktop")} + "###exit_to_desktop").c_str(),
                ImVec2(-FLT_MIN, 0.0f))) {
            ImGui::OpenPopup("###exit_question");
        }
        // Has to stand before ExitPopup: Help asks about the last item, and the popup submits
        // items of its own.
        Help("Closes the game, as closing the window does. Progress since the last save is lost.");
        // Called inside the ID scope that Row opened, because ImGui mixes that scope into popup
        // IDs. After the PopID below, the dialog would look for a different ID than the one
        // OpenPopup used.
        ExitPopup();
        ImGui::PopID();
        ImGui::EndTable();
    }
}

// ---- Window ----

void TabKeys() {
    const ImGuiIO& io = ImGui::GetIO();
    // Both pad keys are polled before the text input check, to keep the levels stored in Pressed
    // current. Otherwise a button pressed while typing and still held afterwards would count as a
    // new press.
    const bool next_pad = Pressed(PadKey::R1);
    const bool previous_pad = Pressed(PadKey::L1);
    if (io.WantTextInput) {
        return;
    }
    const bool tab = KeyPressed(ImGuiKey_Tab);
    const bool next =
        next_pad || (io.KeyCtrl && !io.KeyShift && tab) || KeyPressed(ImGuiKey_PageDown);
    const bool previous =
        previous_pad || (io.KeyCtrl && io.KeyShift && tab) || KeyPressed(ImGuiKey_PageUp);
    // Only a request is made here; TabBar carries it out. Adding 4 steps back by one without going
    // negative: from tab 0, (0 + 4) % 5 is 4, the last tab. If both directions are pressed in one
    // frame, next wins.
    const int tab_now = Settings().menu_tab;
    if (next) {
        state.requested_tab = (tab_now + 1) % 5;
    } else if (previous) {
        state.requested_tab = (tab_now + 4) % 5;
    }
}

void TabBody(int tab) {
    // Space kept below the scrolling body for Footer: two button-high rows for the restart line
    // and Close, and two lines of text for the help. As a negative child height, it makes the body
    // end that far above the bottom.
    const float footer =
        2.0f * ImGui::GetFrameHeightWithSpacing() + 2.0f * ImGui::GetTextLineHeightWithSpacing();
    // The flattened flag lets keyboard and gamepad navigation move between this child and the tabs
    // and footer around it.
    ImGui::BeginChild("##body", ImVec2(0.0f, -footer), false, ImGuiWindowFlags_NavFlattened);
    // The right stick scrolls the page, unless a popup is open, so it doesn't move the page behind
    // a dropdown list or the exit dialog.
    if (state.last_active_input != ActiveInput::KeyboardMouse &&
        ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows) &&
        !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)) {
        const float d = PadValue(PadKey::RStickDown) - PadValue(PadKey::RStickUp);
        // Full tilt scrolls 20 lines of text a second; multiplying by DeltaTime keeps that speed
        // the same at any frame rate.
        ImGui::SetScrollY(ImGui::GetScrollY() +
                          d * 20.0f * ImGui::GetTextLineHeight() * ImGui::GetIO().DeltaTime);
    }
    // Must keep the order of TabNames, whose loop in TabBar supplies the index.
    constexpr std::array<void (*)(), 5> tabs{ImageTab, PerformanceTab, OverlayTab, ControlsTab,
                                             GameTab};
    tabs[static_cast<size_t>(tab)]();
    ImGui::EndChild();
}

void TabBar() {
    if (!ImGui::BeginTabBar("##tabs")) {
        return;
    }
    for (int i = 0; i < static_cast<int>(TabNames.size()); ++i) {
        const std::string label = std::string{Translate(TabNames[i])} + "###" + TabNames[i];
        const ImGuiTabItemFlags flags =
            state.requested_tab == i ? ImGuiTabItemFlags_SetSelected : ImGuiTabItemFlags_None;
        if (!ImGui::BeginTabItem(label.c_str(), nullptr, flags)) {
            continue;
        }
        // In the frame of a request ImGui may still show the old tab, and storing that would undo
        // the switch. The shown tab is therefore recorded only when no request is pending, which
        // is the case after a click.
        if (i != Settings().menu_tab && state.requested_tab < 0) {
            Settings().menu_tab = i;
            state.dirty = true;
        }
        TabBody(i);
        ImGui::EndTabItem();
    }
    // Done after the loop, since each tab compares itself with the request. Clearing it here makes
    // the selection last one frame; a lasting request would force the same tab again and block
    // clicks on the others.
    if (state.requested_tab >= 0) {
        Settings().menu_tab = state.requested_tab;
        state.dirty = true;
        state.requested_tab = -1;
    }
    ImGui::EndTabBar();
}

const char* FooterHint() {
    constexpr std::array<const char*, 4> hints{
        "L1 / R1: switch tabs. Settings are saved in tarvex.ini.",
        "LB / RB: switch tabs. Settings are saved in tarvex.ini.",
        "Ctrl+Tab or PageUp/Down: switch tabs. Settings are saved in tarvex.ini.",
        "L / R: switch tabs. Settings are saved in tarvex.ini."};
    return Translate(hints[static_cast<size_t>(DeviceColumn())]);
}

void RestartLine() {
    const int n = PendingRestartChanges();
    if (n == 0) {
        // Takes up the line even when nothing is pending, so Close doesn't shift as the count goes
        // from 0 to 1.
        ImGui::NewLine();
        return;
    }
    if (n == 1) {
        ImGui::TextColored(Gold, "%s",
                           Translate("1 change needs a restart (unsaved progress is lost)."));
    } else {
        // The translation serves as the format here and must keep its single %d.
        ImGui::TextColored(Gold, Translate("%d changes need a restart (unsaved progress is lost)."),
                           n);
    }
    ImGui::SameLine();
    ImGui::BeginDisabled(!RestartAvailable());
    if (ImGui::Button(Translate("Apply and restart"))) {
        ApplyAndRestart();
    }
    ImGui::EndDisabled();
}

bool Footer() {
    ImGui::Separator();
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextDisabled("%s", state.footer_help != nullptr ? state.footer_help : FooterHint());
    ImGui::PopTextWrapPos();
    RestartLine();
    const char* close = Translate("Close");
    const float width = ImGui::CalcTextSize(close).x + ImGui::GetStyle().FramePadding.x * 2.0f;
    // Moves the button to the right edge by the free width less its own, which is the text plus
    // the padding on both sides. With 700 pixels free and a button of 60, it starts 640 further
    // right.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x - width);
    return ImGui::Button(close);
}

} // namespace

const char* const FrameGenerationHelp =
    "Experimental. Shows a generated frame between every two real ones: twice the frames on "
    "screen, slightly more input delay. Needs the upscaler at a scaled preset; on this game build "
    "it does not run yet, so this only adds latency.";
const char* const LanguageHelp =
    "The language of this menu. Automatic follows the system language.";

std::span<const char* const> LanguageLabels() {
    // Built on the first call and kept for the life of the program, so the returned span stays
    // valid. Slot 0 is the automatic entry and the languages follow from slot 1; with seven slots,
    // the language table may hold at most six.
    static const auto labels = [] {
        std::array<const char*, 7> list{"Automatic (system)"};
        for (size_t i = 0; i < PortUi::Languages.size(); ++i) {
            list[i + 1] = PortUi::Languages[i].name;
        }
        return list;
    }();
    return labels;
}

// Compares current values with those held from the start, so a setting changed and then put back
// no longer counts. The result runs from 0 to 5.
int PendingRestartChanges() {
    const PortSettings::Values& s = Settings();
    return (s.aspect_ratio != s.start_aspect_ratio ? 1 : 0) +
           (s.engine_fps != s.start_engine_fps ? 1 : 0) +
           (s.deferred_readback != s.start_deferred_readback ? 1 : 0) +
           (s.stale_readback != s.start_stale_readback ? 1 : 0) +
           (s.frame_generation != s.start_frame_generation ? 1 : 0);
}

bool ShowsEffectiveLimit(int limit, int engine) {
    // A limit of 0 means no cap, which leaves the engine as the bound. With an engine value of
    // 120, a limit of 60 hides the row, while 120 or 0 shows it with 60 FPS.
    return limit == 0 || limit > engine / 2;
}

bool RestartAvailable() {
    // Read every frame: the command may be set while the game runs.
    const char* command = std::getenv("TARVEX_RESTART_COMMAND");
    return command != nullptr && command[0] != '\0';
}

void ApplyAndRestart() {
    // Set before Save so that the values already hold it when they are written. Saving comes
    // before the restart call, which may not return, and dirty is cleared because this save covers
    // the pending changes.
    Settings().restart_unconfirmed = true;
    state.dirty = false;
    PortSettings::Save();
    restart_fn();
}

void SetRestartForTests(void (*restart)()) {
    restart_fn = restart != nullptr ? restart : Bridge::Restart;
}

void Menu() {
    const ImVec2 screen = ImGui::GetIO().DisplaySize;
    const float s = state.base_scale;
    // Position and size are set only when the window appears, so the user can move and resize it
    // afterwards. The pivot of 0.5 places the window's center, not its corner, at the middle of
    // the screen.
    ImGui::SetNextWindowPos(ImVec2(screen.x * 0.5f, screen.y * 0.5f), ImGuiCond_Appearing,
                            ImVec2(0.5f, 0.5f));
    // At a scale of 0.75 on a 1280 x 720 screen this gives 570 x 510. The screen fractions take
    // over when the window would not fit: a screen 500 wide limits it to 475.
    ImGui::SetNextWindowSize(
        ImVec2(std::min(0.95f * screen.x, 760.0f * s), std::min(0.9f * screen.y, 680.0f * s)),
        ImGuiCond_Appearing);
    const auto* info = Common::Singleton<Common::ElfInfo>::Instance();
    std::string title{info->IsFilled() ? info->Title() : std::string_view{}};
    if (title.empty()) {
        title = "Tarvex";
    }
    title += TitleHint();
    // A fixed ID keeps this one window, with its position and size, when the hint in the title
    // changes with the device in use.
    title += "###port_settings_menu";
    bool open = true;
    bool close = false;
    if (ImGui::Begin(title.c_str(), &open, ImGuiWindowFlags_NoCollapse)) {
        state.footer_help = nullptr;
        // Before TabBar, so that a key press is turned into a tab selection in the same frame.
        TabKeys();
        TabBar();
        close = Footer();
    }
    // ImGui requires End after Begin even when Begin returns false and the contents are skipped.
    ImGui::End();
    // The title bar's close button clears open, and the footer's button sets close. Both end here
    // after the window is finished, and a menu that is already closed is left alone.
    if ((!open || close) && state.menu_open) {
        SetOpen(false);
    }
}

} // namespace PortOverlay
