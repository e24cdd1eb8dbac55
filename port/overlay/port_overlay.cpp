/*
 * Runs the in-game overlay: it turns SDL events into ImGui input, builds a frame's windows and
 * hands the draw lists to the renderer. Init creates the ImGui context, the renderer and the hooks
 * by which other code calls in; Shutdown takes the context and the renderer down again. Events,
 * choices, trophies and text entry change the shared state under imgui_mutex, and RecordFrame
 * builds the picture from it under the same lock. Textures are handed to the renderer and come
 * back through a retired list, so a running renderer never loses a record it still points to.
 */
#include "port/overlay/port_overlay.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "gpu/shim/services.h"
#include "gpu/shim/tarvexgpu.h"
#include "port/overlay/overlay_layout.h"
#include "port/overlay/overlay_menu.h"
#include "port/overlay/overlay_renderer.h"
#include "port/overlay/overlay_state.h"
#include "port/overlay/overlay_translations.h"
#include "port/port_perf_stats.h"
#include "port/port_settings.h"
#include "video_core/renderer_vulkan/device/vk_frame_capture.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_warmup.h"

extern "C" const unsigned char port_font_ttf[];
extern "C" const unsigned char port_font_ttf_end[];

namespace PortOverlay {

State state;

namespace {

using Clock = std::chrono::steady_clock;

// SDL reports a trigger as 0 to 32767, so this is about half a pull; the stick limit below is
// about a quarter of the full deflection.
constexpr int TriggerThreshold = 16000;
constexpr int StickThreshold = 8000;
constexpr size_t TrophyQueueLimit = 16;
constexpr auto TrophyDuration = std::chrono::seconds{6};
// About ten seconds at 60 frames per second.
constexpr u32 RestartConfirmFrames = 600;

const ImVec4 Gold{0.85f, 0.72f, 0.45f, 1.0f};
const ImVec4 Highlight{1.0f, 0.9f, 0.55f, 1.0f};

// The clock behind frame times and trophy expiry; tests replace it through Testing::SetClock to
// move time by hand.
std::function<Clock::time_point()> now_fn = [] { return Clock::now(); };
Testing::TranslateRecorder translate_recorder = nullptr;
// Paused waits so far, by kind: the first four of each are reported.
std::atomic<u32> logged_frame{0};
std::atomic<u32> logged_sound{0};
// From Init to Shutdown, which runs while the device still exists; never
// destroyed at exit, when the driver may already be gone.
OverlayRenderer* renderer = nullptr;
// The font atlas's record has static storage, so unlike the other textures it is not put on the
// retired list or deleted. BackendInit resets it, since handles from an earlier renderer would
// keep the new one from uploading it.
OverlayTexture font_texture;

PortSettings::Values& Settings() {
    return *PortSettings::Get();
}

// An unset variable reads the same as an empty one.
std::string_view EnvText(const char* name) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::string_view{text} : std::string_view{};
}

// ---- Textures ----

OverlayTexture* MakeTexture(PortPng::Image& picture) {
    // Takes the pixels out of the picture and leaves it empty. A picture without a size gives
    // null, which the drawing code treats as having no image. The new record is registered by
    // pointer, so it must be given up through Retire and not simply deleted.
    if (picture.width == 0 || picture.height == 0) {
        return nullptr;
    }
    auto* texture = new OverlayTexture;
    texture->width = picture.width;
    texture->height = picture.height;
    texture->pixels = std::move(picture.pixels);
    picture = {};
    renderer->Register(texture);
    return texture;
}

// Asks the renderer to destroy the texture and moves the record to the retired list, clearing the
// caller's pointer. Trophy icons go through the same list as choice pictures. The record is
// deleted later, in UpdateChoiceTextures.
void Retire(OverlayTexture*& texture) {
    if (texture != nullptr) {
        texture->destroy_next_frame = true;
        state.choice_retired.push_back(texture);
        texture = nullptr;
    }
    // Kept in step with the list because Visible reads this flag instead of the list.
    state.choice_retiring = !state.choice_retired.empty();
}

// Also drops pictures that have not been turned into textures yet, so nothing of the old choice
// can show up in the next one.
void RetireChoiceTextures() {
    for (OverlayTexture*& texture : state.choice_textures) {
        Retire(texture);
    }
    state.choice_textures.clear();
    state.choice_pictures.clear();
    state.choice_retiring = !state.choice_retired.empty();
}

// Called while a frame is built. BeginChoice only stores pictures; here they become textures, and
// records that the renderer has reported destroyed are deleted.
void UpdateChoiceTextures() {
    if (!state.choice_pictures.empty()) {
        // One entry per picture, with null for an empty one, so that index i still belongs to item
        // i.
        state.choice_textures.assign(state.choice_pictures.size(), nullptr);
        for (size_t i = 0; i < state.choice_pictures.size(); ++i) {
            state.choice_textures[i] = MakeTexture(state.choice_pictures[i]);
        }
        state.choice_pictures.clear();
    }
    std::erase_if(state.choice_retired, [](OverlayTexture* texture) {
        if (!texture->destroyed) {
            return false;
        }
        // The renderer has to forget the pointer before the record is deleted, because each Record
        // walks its registered list.
        renderer->Unregister(texture);
        delete texture;
        return true;
    });
    state.choice_retiring = !state.choice_retired.empty();
}

// Ends the notice whose time is up and starts the next one in the same call, so waiting notices
// follow without a gap. One started at second 10 stays until second 16, when its icon is retired
// and the next in the queue takes over.
void UpdateTrophyNotice(Clock::time_point now) {
    if (state.trophy_active && now >= state.trophy_until) {
        Retire(state.trophy_texture);
        state.trophy_active = false;
    }
    if (!state.trophy_active && !state.trophy_queue.empty()) {
        state.trophy_current = std::move(state.trophy_queue.front());
        state.trophy_queue.pop_front();
        // An atomic copy of the queue's length, so that Visible can test it without the lock.
        state.trophy_pending = static_cast<int>(state.trophy_queue.size());
        state.trophy_texture = MakeTexture(state.trophy_current.icon);
        state.trophy_until = now + TrophyDuration;
        state.trophy_active = true;
    }
}

// ---- Input ----

int KeyFromSdl(SDL_Scancode code) {
    // Lets through only the editing, navigation and modifier keys; the scancode itself is the
    // index into KeysDown. Letters and digits give -1, since typed characters arrive separately as
    // SDL_TEXTINPUT.
    switch (code) {
    case SDL_SCANCODE_BACKSPACE:
    case SDL_SCANCODE_TAB:
    case SDL_SCANCODE_RETURN:
    case SDL_SCANCODE_ESCAPE:
    case SDL_SCANCODE_DELETE:
    case SDL_SCANCODE_HOME:
    case SDL_SCANCODE_END:
    case SDL_SCANCODE_PAGEUP:
    case SDL_SCANCODE_PAGEDOWN:
    case SDL_SCANCODE_LEFT:
    case SDL_SCANCODE_RIGHT:
    case SDL_SCANCODE_UP:
    case SDL_SCANCODE_DOWN:
    case SDL_SCANCODE_KP_ENTER:
    case SDL_SCANCODE_LCTRL:
    case SDL_SCANCODE_RCTRL:
    case SDL_SCANCODE_LSHIFT:
    case SDL_SCANCODE_RSHIFT:
    case SDL_SCANCODE_LALT:
    case SDL_SCANCODE_RALT:
        return code;
    default:
        return -1;
    }
}

// ImGui 1.86 knows keys by the index the platform uses: the scancode.
void MapKeys(ImGuiIO& io) {
    // A scancode used here must also pass KeyFromSdl, or its KeysDown entry would never be set.
    constexpr std::pair<ImGuiKey, SDL_Scancode> map[] = {
        {ImGuiKey_Tab, SDL_SCANCODE_TAB},
        {ImGuiKey_LeftArrow, SDL_SCANCODE_LEFT},
        {ImGuiKey_RightArrow, SDL_SCANCODE_RIGHT},
        {ImGuiKey_UpArrow, SDL_SCANCODE_UP},
        {ImGuiKey_DownArrow, SDL_SCANCODE_DOWN},
        {ImGuiKey_PageUp, SDL_SCANCODE_PAGEUP},
        {ImGuiKey_PageDown, SDL_SCANCODE_PAGEDOWN},
        {ImGuiKey_Home, SDL_SCANCODE_HOME},
        {ImGuiKey_End, SDL_SCANCODE_END},
        {ImGuiKey_Delete, SDL_SCANCODE_DELETE},
        {ImGuiKey_Backspace, SDL_SCANCODE_BACKSPACE},
        {ImGuiKey_Enter, SDL_SCANCODE_RETURN},
        {ImGuiKey_Escape, SDL_SCANCODE_ESCAPE},
        {ImGuiKey_KeyPadEnter, SDL_SCANCODE_KP_ENTER},
    };
    for (const auto& [key, code] : map) {
        io.KeyMap[key] = code;
    }
    // 1.86 activates with its Space key; Return does that in later versions
    // and here (Space itself arrives as text).
    io.KeyMap[ImGuiKey_Space] = SDL_SCANCODE_RETURN;
}

// Right-stick clicks are left out because HandleButton deals with them itself; buttons that are
// not listed give None and are not fed to ImGui.
PadKey KeyFromGamepad(u8 button) {
    switch (button) {
    case SDL_CONTROLLER_BUTTON_A:
        return PadKey::FaceDown;
    case SDL_CONTROLLER_BUTTON_B:
        return PadKey::FaceRight;
    case SDL_CONTROLLER_BUTTON_X:
        return PadKey::FaceLeft;
    case SDL_CONTROLLER_BUTTON_Y:
        return PadKey::FaceUp;
    case SDL_CONTROLLER_BUTTON_BACK:
        return PadKey::Back;
    case SDL_CONTROLLER_BUTTON_START:
        return PadKey::Start;
    case SDL_CONTROLLER_BUTTON_LEFTSHOULDER:
        return PadKey::L1;
    case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER:
        return PadKey::R1;
    case SDL_CONTROLLER_BUTTON_DPAD_UP:
        return PadKey::DpadUp;
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
        return PadKey::DpadDown;
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT:
        return PadKey::DpadLeft;
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT:
        return PadKey::DpadRight;
    default:
        return PadKey::None;
    }
}

// Decides which button names the hints use. A controller that is no longer connected and one of a
// type not listed both count as Xbox.
ActiveInput GamepadInput(SDL_JoystickID pad) {
    SDL_GameController* controller = SDL_GameControllerFromInstanceID(pad);
    if (controller == nullptr) {
        return ActiveInput::Xbox;
    }
    switch (SDL_GameControllerGetType(controller)) {
    case SDL_CONTROLLER_TYPE_PS3:
    case SDL_CONTROLLER_TYPE_PS4:
    case SDL_CONTROLLER_TYPE_PS5:
        return ActiveInput::PlayStation;
    default:
        return ActiveInput::Xbox;
    }
}

// Pixels per window unit: a window 1280 wide with 2560 pixels gives 2. An unknown window or a zero
// size gives 1, so mouse positions are never scaled by zero.
float PixelDensity(u32 window_id) {
    SDL_Window* window = SDL_GetWindowFromID(window_id);
    if (window == nullptr) {
        return 1.0f;
    }
    int width = 0;
    int pixels = 0;
    int height = 0;
    SDL_GetWindowSize(window, &width, &height);
    SDL_GetWindowSizeInPixels(window, &pixels, &height);
    const float density = width > 0 ? static_cast<float>(pixels) / width : 0.0f;
    return density > 0.0f ? density : 1.0f;
}

// Releases everything ImGui believes is held. While the menu is closed, key and button releases
// are not fed to ImGui, so without this a key held during closing would still be down when the
// menu opens again.
void ClearImGuiInput() {
    ImGuiIO& io = ImGui::GetIO();
    io.ClearInputKeys();
    io.ClearInputCharacters();
    for (bool& down : io.MouseDown) {
        down = false;
    }
    io.MouseWheel = 0.0f;
    io.MouseWheelH = 0.0f;
    state.pad.fill(0.0f);
    ImGui::ClearActiveID();
}

// Remembers the last device used, which picks the hints. On a change to keyboard and mouse the pad
// values are zeroed and a widget held by the gamepad is let go, so a stick left off centre does
// not keep steering the menu.
void SelectInput(ActiveInput device) {
    if (device == ActiveInput::KeyboardMouse && state.last_active_input != device) {
        state.pad.fill(0.0f);
        if (GImGui->ActiveIdSource == ImGuiInputSource_Gamepad) {
            ImGui::ClearActiveID();
        }
    }
    state.last_active_input = device;
}

void FeedModifiers(u16 mod) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = (mod & KMOD_CTRL) != 0;
    io.KeyShift = (mod & KMOD_SHIFT) != 0;
    io.KeyAlt = (mod & KMOD_ALT) != 0;
}

// While the menu is open each key is reported as handled, including those that KeyFromSdl drops.
bool FeedKey(const SDL_KeyboardEvent& key, bool open) {
    if (!open) {
        return false;
    }
    FeedModifiers(key.keysym.mod);
    const int index = KeyFromSdl(key.keysym.scancode);
    if (index >= 0) {
        ImGui::GetIO().KeysDown[index] = key.type == SDL_KEYDOWN;
    }
    return true;
}

bool HandleKeyDown(const SDL_KeyboardEvent& key, bool open) {
    SelectInput(ActiveInput::KeyboardMouse);
    const SDL_Scancode code = key.keysym.scancode;
    // The repeat checks make a held key act once; otherwise holding Insert would open and close
    // the menu over and over.
    if (key.repeat == 0 && code == SDL_SCANCODE_F11 && state.capture_key) {
        Vulkan::FrameCapture::Request();
        return true;
    }
    if (key.repeat == 0 && code == SDL_SCANCODE_INSERT) {
        SetOpen(!open);
        return true;
    }
    if (key.repeat == 0 && code == SDL_SCANCODE_ESCAPE && open) {
        // With a popup open, Escape goes to ImGui, which closes just the popup. Otherwise it
        // closes the menu.
        if (ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)) {
            return FeedKey(key, open);
        }
        SetOpen(false);
        return true;
    }
    return FeedKey(key, open);
}

// The menu toggles when R3 is pressed while L2 is held, or when L2 rises
// while R3 is held; holding both does not toggle again.
bool HandleTrigger(int value, bool open) {
    // Only the rise past the threshold counts. Values of 15000, 17000 and 20000 toggle once, at
    // 17000, provided R3 is already held. l2_down is stored even when nothing toggles, since
    // HandleButton needs it for the other order of pressing.
    const bool down = value > TriggerThreshold;
    const bool rose = down && !state.l2_down;
    state.l2_down = down;
    if (rose && state.r3_down) {
        SetOpen(!open);
        return true;
    }
    return open;
}

// Splits one axis into two values from 0 to 1 with a dead zone of 8000, the same as
// StickThreshold. The divisors differ because the range is -32768 to 32767: both ends reach
// exactly 1. At 20383 the positive side gives 12383 / 24767, about 0.5, and the negative side is
// clamped to 0.
void FeedStick(PadKey negative, PadKey positive, int value) {
    const float v = static_cast<float>(value);
    state.pad[static_cast<size_t>(negative)] = std::clamp((-8000.0f - v) / 24768.0f, 0.0f, 1.0f);
    state.pad[static_cast<size_t>(positive)] = std::clamp((v - 8000.0f) / 24767.0f, 0.0f, 1.0f);
}

bool HandleAxis(const SDL_ControllerAxisEvent& axis, bool open) {
    const bool trigger = axis.axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT ||
                         axis.axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT;
    // Small movements are ignored, so a drifting stick does not switch the hints away from the
    // keyboard.
    if (std::abs(int{axis.value}) > (trigger ? TriggerThreshold : StickThreshold)) {
        SelectInput(GamepadInput(axis.which));
    }
    switch (axis.axis) {
    // Tracked with the menu closed too, because L2 is half of the combination that opens it. The
    // sticks are fed only while it is open.
    case SDL_CONTROLLER_AXIS_TRIGGERLEFT:
        return HandleTrigger(axis.value, open);
    case SDL_CONTROLLER_AXIS_TRIGGERRIGHT:
        return open;
    case SDL_CONTROLLER_AXIS_LEFTX:
        if (open) {
            FeedStick(PadKey::LStickLeft, PadKey::LStickRight, axis.value);
        }
        return open;
    case SDL_CONTROLLER_AXIS_LEFTY:
        if (open) {
            FeedStick(PadKey::LStickUp, PadKey::LStickDown, axis.value);
        }
        return open;
    case SDL_CONTROLLER_AXIS_RIGHTX:
        if (open) {
            FeedStick(PadKey::RStickLeft, PadKey::RStickRight, axis.value);
        }
        return open;
    case SDL_CONTROLLER_AXIS_RIGHTY:
        if (open) {
            FeedStick(PadKey::RStickUp, PadKey::RStickDown, axis.value);
        }
        return open;
    default:
        return open;
    }
}

// Presses choose the active device, releases do not. Returns whether the event was used: with the
// menu closed that is true only for the R3 press that opens it.
bool HandleButton(const SDL_ControllerButtonEvent& button, bool open) {
    const bool down = button.type == SDL_CONTROLLERBUTTONDOWN;
    if (down) {
        SelectInput(GamepadInput(button.which));
    }
    if (button.button == SDL_CONTROLLER_BUTTON_RIGHTSTICK) {
        // Recorded before the open test, so that R3 can be held first and L2 pulled afterwards
        // with the menu closed.
        state.r3_down = down;
        if (down && state.l2_down) {
            SetOpen(!open);
            return true;
        }
    }
    if (!open) {
        return false;
    }
    const PadKey key = KeyFromGamepad(button.button);
    if (key != PadKey::None) {
        state.pad[static_cast<size_t>(key)] = down ? 1.0f : 0.0f;
    }
    return true;
}

bool HandleMouse(const SDL_Event& event, bool open) {
    ImGuiIO& io = ImGui::GetIO();
    switch (event.type) {
    case SDL_MOUSEMOTION:
        // An event without movement does not count as the player reaching for the mouse.
        if (event.motion.xrel != 0 || event.motion.yrel != 0) {
            SelectInput(ActiveInput::KeyboardMouse);
        }
        if (open) {
            // SDL gives window units, while io.DisplaySize is set in pixels. At a density of 2, a
            // pointer at 400 is at 800 for ImGui.
            const float density = PixelDensity(event.motion.windowID);
            io.MousePos = ImVec2(event.motion.x * density, event.motion.y * density);
        }
        return open;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        if (event.type == SDL_MOUSEBUTTONDOWN) {
            SelectInput(ActiveInput::KeyboardMouse);
        }
        if (!open) {
            return false;
        }
        // SDL numbers the buttons left 1, middle 2, right 3, whereas ImGui uses left 0, right 1,
        // middle 2. Entry 0 is a filler that the range test below keeps from being used.
        constexpr int imgui_button[] = {-1, 0, 2, 1};
        if (event.button.button >= 1 && event.button.button <= 3) {
            io.MouseDown[imgui_button[event.button.button]] = event.type == SDL_MOUSEBUTTONDOWN;
        }
        return true;
    }
    case SDL_MOUSEWHEEL: {
        if (event.wheel.x != 0 || event.wheel.y != 0) {
            SelectInput(ActiveInput::KeyboardMouse);
        }
        if (!open) {
            return false;
        }
        const float density = PixelDensity(event.wheel.windowID);
        int x = 0;
        int y = 0;
        // The pointer is placed anew before scrolling, so the wheel acts on the window now under
        // the cursor.
        SDL_GetMouseState(&x, &y);
        io.MousePos = ImVec2(x * density, y * density);
        // A flipped direction means that SDL reports the values reversed, so they are turned back.
        // They are added, not assigned, because several wheel events can arrive before the next
        // frame.
        const float sign = event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
        io.MouseWheelH += sign * event.wheel.preciseX;
        io.MouseWheel += sign * event.wheel.preciseY;
        return true;
    }
    default:
        return false;
    }
}

// Ends the choice with an item's index or with -2 for cancelled. The result is stored before
// choice_active is cleared, so code that sees the choice closed finds its result in place.
void FinishChoice(int result) {
    state.choice_result = result;
    state.choice_active = false;
    RetireChoiceTextures();
}

void MoveChoice(int move) {
    const int n = static_cast<int>(state.choice_items.size());
    if (n > 0) {
        // Adding n keeps the left side from going negative. With three items and index 0, a move
        // of -1 gives (-1 + 3 + 0) % 3 = 2, so the selection wraps to the last one.
        state.choice_index = (move + n + state.choice_index) % n;
    }
}

void ChoiceOk() {
    // Confirming an empty list counts as a cancel, as there is no index to return.
    FinishChoice(state.choice_items.empty() ? -2 : state.choice_index);
}

// Keys and controller buttons are reported as handled even when they do nothing here, releases
// included. That also keeps Insert from opening the menu during a choice. Other events are passed
// on.
bool HandleChoiceEvent(const SDL_Event& event) {
    switch (event.type) {
    case SDL_KEYDOWN:
        switch (event.key.keysym.sym) {
        case SDLK_w:
        case SDLK_UP:
            MoveChoice(-1);
            break;
        case SDLK_s:
        case SDLK_DOWN:
            MoveChoice(1);
            break;
        case SDLK_RETURN:
        case SDLK_SPACE:
        case SDLK_KP_ENTER:
            ChoiceOk();
            break;
        case SDLK_BACKSPACE:
        case SDLK_ESCAPE:
            FinishChoice(-2);
            break;
        default:
            break;
        }
        return true;
    case SDL_CONTROLLERBUTTONDOWN:
        switch (event.cbutton.button) {
        case SDL_CONTROLLER_BUTTON_DPAD_UP:
            MoveChoice(-1);
            break;
        case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
            MoveChoice(1);
            break;
        case SDL_CONTROLLER_BUTTON_A:
            ChoiceOk();
            break;
        case SDL_CONTROLLER_BUTTON_B:
            FinishChoice(-2);
            break;
        default:
            break;
        }
        return true;
    case SDL_KEYUP:
    case SDL_CONTROLLERBUTTONUP:
        return true;
    default:
        return false;
    }
}

// Releases that happen while another window has the focus do not arrive here, so losing it clears
// the held L2 and R3 and all ImGui input. It returns false so that the event is not reported as
// used up.
bool HandleFocus(const SDL_WindowEvent& window) {
    if (window.event == SDL_WINDOWEVENT_FOCUS_GAINED) {
        ImGui::GetIO().AddFocusEvent(true);
    } else if (window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
        state.l2_down = false;
        state.r3_down = false;
        ClearImGuiInput();
        ImGui::GetIO().AddFocusEvent(false);
    }
    return false;
}

// 1.86 reads gamepad navigation from NavInputs, which it clears every frame.
void FeedPad(ImGuiIO& io) {
    // L1 and R1 each fill two inputs: they switch between windows and also slow down or speed up
    // the change of a value.
    const auto value = [](PadKey key) { return state.pad[static_cast<size_t>(key)]; };
    io.NavInputs[ImGuiNavInput_Activate] = value(PadKey::FaceDown);
    io.NavInputs[ImGuiNavInput_Cancel] = value(PadKey::FaceRight);
    io.NavInputs[ImGuiNavInput_Input] = value(PadKey::FaceUp);
    io.NavInputs[ImGuiNavInput_Menu] = value(PadKey::FaceLeft);
    io.NavInputs[ImGuiNavInput_DpadLeft] = value(PadKey::DpadLeft);
    io.NavInputs[ImGuiNavInput_DpadRight] = value(PadKey::DpadRight);
    io.NavInputs[ImGuiNavInput_DpadUp] = value(PadKey::DpadUp);
    io.NavInputs[ImGuiNavInput_DpadDown] = value(PadKey::DpadDown);
    io.NavInputs[ImGuiNavInput_LStickLeft] = value(PadKey::LStickLeft);
    io.NavInputs[ImGuiNavInput_LStickRight] = value(PadKey::LStickRight);
    io.NavInputs[ImGuiNavInput_LStickUp] = value(PadKey::LStickUp);
    io.NavInputs[ImGuiNavInput_LStickDown] = value(PadKey::LStickDown);
    io.NavInputs[ImGuiNavInput_FocusPrev] = value(PadKey::L1);
    io.NavInputs[ImGuiNavInput_FocusNext] = value(PadKey::R1);
    io.NavInputs[ImGuiNavInput_TweakSlow] = value(PadKey::L1);
    io.NavInputs[ImGuiNavInput_TweakFast] = value(PadKey::R1);
}

// ---- Loading and pause ----

void SetLoadingState(bool on, u32 done, u32 total) {
    // The counts are stored before the flag, so a frame that sees loading switched on already
    // finds the matching numbers.
    state.loading_done = done;
    state.loading_total = total;
    state.loading = on;
}

// A total of 0 hides the background notice and no longer counts as something to show in Visible.
void SetBackgroundProgress(u32 done, u32 total) {
    state.background_done = done;
    state.background_total = total;
}

// ---- Drawing ----

constexpr ImGuiWindowFlags NoticeFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                         ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoInputs |
                                         ImGuiWindowFlags_NoFocusOnAppearing |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove;

void DisabledText(const char* text) {
    ImGui::TextDisabled("%s", text);
}

// Centred on the screen without a background. A total of 0 means that the amount of work is not
// known yet: the text differs and the bar is left out.
void DrawLoading(ImVec2 screen) {
    ImGui::SetNextWindowPos(ImVec2(screen.x * 0.5f, screen.y * 0.5f), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(screen.x * 0.4f, 0.0f));
    ImGui::SetNextWindowBgAlpha(0.0f);
    ImGui::Begin("##loading", nullptr, NoticeFlags);
    // The atomics are copied once, so the test for zero and the division below use the same total
    // even if the loader changes it meanwhile.
    const u32 done = state.loading_done;
    const u32 total = state.loading_total;
    ImGui::SetWindowFontScale(1.6f);
    ImGui::TextUnformatted(
        Translate(total != 0 ? "Loading shader cache..." : "Preparing graphics..."));
    ImGui::SetWindowFontScale(1.0f);
    if (total != 0) {
        char text[64];
        std::snprintf(text, sizeof(text), "%u / %u (%u%%)", done, total,
                      static_cast<u32>(u64{done} * 100 / total));
        ImGui::ProgressBar(static_cast<float>(done) / static_cast<float>(total),
                           ImVec2(ImGui::GetContentRegionAvail().x - 1.0f, 0.0f), text);
    }
    DisabledText(Translate("The first start after an update takes longer."));
    ImGui::End();
}

// Corners count 0 top left, 1 top right, 2 bottom left, 3 bottom right. The pivot is the same
// corner of the window, so a window that resizes itself grows inwards from the margin.
void CornerWindow(ImVec2 screen, int corner, float margin) {
    const bool right = corner == 1 || corner == 3;
    const bool bottom = corner >= 2;
    ImGui::SetNextWindowPos(
        ImVec2(right ? screen.x - margin : margin, bottom ? screen.y - margin : margin),
        ImGuiCond_Always, ImVec2(right ? 1.0f : 0.0f, bottom ? 1.0f : 0.0f));
}

void DrawPerformanceLine(ImVec2 screen) {
    const std::string text = OverlayText();
    // With nothing to print, no empty window is drawn.
    if (text.empty()) {
        return;
    }
    PortSettings::Values& s = Settings();
    CornerWindow(screen, LineCorner(s.overlay_corner.load()), NoticeMargin * state.base_scale);
    ImGui::SetNextWindowBgAlpha(static_cast<float>(s.overlay_opacity.load()) / 100.0f);
    ImGui::Begin("##fps", nullptr, NoticeFlags | ImGuiWindowFlags_AlwaysAutoResize);
    ImGui::SetWindowFontScale(static_cast<float>(s.overlay_scale.load()) / 100.0f);
    ImGui::TextUnformatted(text.c_str());
    ImGui::End();
}

void DrawBackgroundNotice(ImVec2 screen) {
    const u32 total = state.background_total;
    if (total == 0) {
        return;
    }
    CornerWindow(screen, 2, NoticeMargin * state.base_scale);
    ImGui::SetNextWindowBgAlpha(0.35f);
    ImGui::Begin("##background_loading", nullptr, NoticeFlags | ImGuiWindowFlags_AlwaysAutoResize);
    // The translated text is used as a format string, so each translation has to keep the single
    // %u and the doubled percent sign.
    ImGui::TextDisabled(Translate("Loading shader cache %u%%"),
                        static_cast<u32>(u64{state.background_done.load()} * 100 / total));
    ImGui::End();
}

// The hint for a controller, or by TARVEX_GLYPHS before any was used.
const char* HintFor(const char* cross, const char* xbox, const char* nintendo) {
    // The player's last controller decides. After keyboard or mouse use, or before any input, the
    // environment variable does, and the Cross wording is used if that names neither of the two
    // other kinds.
    switch (state.last_active_input) {
    case ActiveInput::PlayStation:
        return cross;
    case ActiveInput::Xbox:
        return xbox;
    default:
        break;
    }
    const std::string_view glyphs = EnvText("TARVEX_GLYPHS");
    return glyphs == "xbox" ? xbox : glyphs == "nintendo" ? nintendo : cross;
}

void DrawTextEntry(ImVec2 screen) {
    ImGui::SetNextWindowPos(ImVec2(screen.x * 0.5f, screen.y * 0.42f), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSizeConstraints(ImVec2(screen.x * 0.32f, 0.0f),
                                        ImVec2(screen.x * 0.8f, screen.y));
    ImGui::SetNextWindowBgAlpha(0.92f);
    ImGui::Begin("##text_entry", nullptr, NoticeFlags | ImGuiWindowFlags_AlwaysAutoResize);
    ImGui::TextColored(Gold, "%s", state.text_entry_prompt.c_str());
    ImGui::Separator();
    ImGui::SetWindowFontScale(1.4f);
    // The underscore after the text serves as the cursor.
    ImGui::Text("%s_", state.text_entry_text.c_str());
    ImGui::SetWindowFontScale(1.0f);
    ImGui::Separator();
    DisabledText(Translate("Keyboard: type, Backspace to erase, Enter = OK, Esc = cancel"));
    DisabledText(
        Translate(HintFor("Controller: Cross (A) = OK, Circle (B) = cancel",
                          "Controller: A = OK, B = cancel", "Controller: B = OK, A = cancel")));
    ImGui::End();
}

void DrawChoiceItem(size_t i, bool pictures) {
    const float s = state.base_scale;
    const bool highlighted = static_cast<int>(i) == state.choice_index;
    const char* label = state.choice_items[i].c_str();
    if (pictures) {
        ImGui::BeginGroup();
        const ImVec2 size(228.0f * s, 128.0f * s);
        if (OverlayTexture* texture = state.choice_textures[i]) {
            ImGui::Image(texture, size);
        } else {
            // An item without a picture gets an empty box of the same size, so the labels stay
            // aligned.
            ImGui::Dummy(size);
        }
        ImGui::SameLine();
    }
    if (highlighted) {
        ImGui::TextColored(Highlight, "> %s", label);
    } else {
        ImGui::Text("  %s", label);
    }
    if (pictures) {
        ImGui::EndGroup();
        if (highlighted) {
            // After EndGroup the last item is the whole group, so the frame encloses the picture
            // and the label together.
            const ImVec2 min = ImGui::GetItemRectMin();
            const ImVec2 max = ImGui::GetItemRectMax();
            ImGui::GetWindowDrawList()->AddRect(ImVec2(min.x - 3.0f * s, min.y - 3.0f * s),
                                                ImVec2(max.x + 3.0f * s, max.y + 3.0f * s),
                                                IM_COL32(255, 230, 140, 255), 0.0f, 0, 2.0f * s);
        }
    }
    if (highlighted) {
        // Keeps the selected item in the middle of the view when the list is longer than the
        // window allows.
        ImGui::SetScrollHereY(0.5f);
    }
}

void DrawChoice(ImVec2 screen) {
    ImGui::SetNextWindowPos(ImVec2(screen.x * 0.5f, screen.y * 0.5f), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSizeConstraints(ImVec2(screen.x * 0.36f, 0.0f),
                                        ImVec2(screen.x * 0.8f, screen.y * 0.8f));
    ImGui::SetNextWindowBgAlpha(0.94f);
    ImGui::Begin("##choice", nullptr, NoticeFlags | ImGuiWindowFlags_AlwaysAutoResize);
    ImGui::TextColored(Gold, "%s", state.choice_title.c_str());
    ImGui::Separator();
    // Picture rows are used as soon as one item has a texture; a list without any is drawn as
    // plain text lines.
    const bool pictures = std::any_of(state.choice_textures.begin(), state.choice_textures.end(),
                                      [](OverlayTexture* t) { return t != nullptr; });
    for (size_t i = 0; i < state.choice_items.size(); ++i) {
        DrawChoiceItem(i, pictures && i < state.choice_textures.size());
    }
    ImGui::Separator();
    DisabledText(Translate(
        HintFor("Up/Down or D-pad: choose   Enter or Cross (A): OK   Esc or Circle (B): cancel",
                "Up/Down or D-pad: choose   Enter or A: OK   Esc or B: cancel",
                "Up/Down or D-pad: choose   Enter or B: OK   Esc or A: cancel")));
    ImGui::End();
}

void DrawTrophy(ImVec2 screen) {
    const float s = state.base_scale;
    ImGui::SetNextWindowPos(ImVec2(screen.x - 16.0f * s, 16.0f * s), ImGuiCond_Always,
                            ImVec2(1.0f, 0.0f));
    ImGui::SetNextWindowBgAlpha(0.85f);
    ImGui::Begin("##trophy", nullptr, NoticeFlags | ImGuiWindowFlags_AlwaysAutoResize);
    if (state.trophy_texture != nullptr) {
        ImGui::Image(state.trophy_texture, ImVec2(64.0f * s, 64.0f * s));
        ImGui::SameLine();
    }
    ImGui::BeginGroup();
    ImGui::TextColored(Gold, "%s", Translate("Trophy unlocked"));
    ImGui::TextUnformatted(state.trophy_current.name.c_str());
    if (!state.trophy_current.detail.empty()) {
        // Long details wrap after 360 units, scaled with the screen; without a limit the
        // self-sizing window would grow as wide as the text.
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 360.0f * s);
        ImGui::TextDisabled("%s", state.trophy_current.detail.c_str());
        ImGui::PopTextWrapPos();
    }
    ImGui::EndGroup();
    ImGui::End();
}

// The open menu hides the performance line, the background notice and a pending choice. The choice
// stays active meanwhile and returns when the menu closes. Loading, text entry and trophies are
// drawn regardless of the menu.
void DrawWindows(ImVec2 screen) {
    const bool open = state.menu_open;
    if (state.loading) {
        DrawLoading(screen);
    }
    if (open) {
        Menu();
    }
    if (Settings().show_fps && !open) {
        DrawPerformanceLine(screen);
    }
    if (!state.loading && !open) {
        DrawBackgroundNotice(screen);
    }
    if (state.text_entry_active) {
        DrawTextEntry(screen);
    }
    if (state.choice_active && !open) {
        DrawChoice(screen);
    }
    if (state.trophy_active) {
        DrawTrophy(screen);
    }
}

// ---- Frame ----

void ConfirmRestart() {
    static u32 frames = 0;
    PortSettings::Values& s = Settings();
    // Frames shown while loading do not count towards the confirmation.
    if (!s.restart_unconfirmed || state.loading) {
        return;
    }
    // True on the 600th counted frame. Until then the marker stays in the settings, so a run that
    // ends early leaves the restart unconfirmed.
    if (++frames > RestartConfirmFrames - 1) {
        frames = 0;
        s.restart_unconfirmed = false;
        PortSettings::Save();
        std::printf("Settings: graphics options confirmed after restart\n");
        std::fflush(stdout);
    }
}

// ScaleAllSizes multiplies the current sizes, so it is given the ratio to the last scale. Going
// from 1.0 to 1.5 and then to 2.0 applies 1.5 and about 1.33. Changes of up to 0.01 are ignored,
// which avoids needless rescaling.
void ApplyScale(vk::Extent2D extent) {
    const float scale = BaseScale(static_cast<float>(extent.height));
    if (std::abs(scale - state.base_scale) > 0.01f) {
        ImGui::GetStyle().ScaleAllSizes(scale / state.base_scale);
        ImGui::GetIO().FontGlobalScale = scale;
        state.base_scale = scale;
    }
}

// What every presented frame does, drawn over or not: the frame time, the
// restart confirmation and an exit the menu asked for. Returns the frame's
// time step in seconds.
float CountPresentedFrame() {
    const Clock::time_point now = now_fn();
    const float t = std::chrono::duration<float, std::milli>(now - state.last_present).count();
    // The default time point marks that no frame has been shown yet, so the first interval is
    // meaningless.
    const bool first = state.last_present == Clock::time_point{};
    state.last_present = now;
    const bool in_range = !first && t > 0.0f && t < 1000.0f;
    if (in_range) {
        // A moving average that gives a new frame 5 percent: with an average of 16 ms, a frame of
        // 36 ms moves it to 15.2 + 1.8 = 17 ms. Gaps of a second or more are left out, so a stall
        // does not distort the figure.
        state.frame_ms_avg =
            state.frame_ms_avg == 0.0f ? t : 0.95f * state.frame_ms_avg + 0.05f * t;
    }
    ConfirmRestart();
    // The menu only sets a flag, and the exit happens here, before imgui_mutex is taken for
    // drawing. Settings are saved first.
    if (state.exit_requested) {
        PortSettings::Save();
        tarvexgpu_exit_to_desktop();
    }
    // ImGui needs a positive time step, so an unusable interval is replaced by a 60th of a second.
    return in_range ? t / 1000.0f : 1.0f / 60.0f;
}

// ImGui's own part of a frame: input, layout and draw lists.
void BuildFrame(vk::Extent2D extent, float dt) {
    // The display size and the scale have to be in place before NewFrame. Textures are updated
    // before the windows are drawn, so a new picture is registered by the time DrawWindows refers
    // to it.
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(static_cast<float>(extent.width), static_cast<float>(extent.height));
    io.DeltaTime = dt;
    ApplyScale(extent);
    UpdateTrophyNotice(now_fn());
    UpdateChoiceTextures();
    FeedPad(io);
    ImGui::NewFrame();
    DrawWindows(io.DisplaySize);
    ImGui::Render();
}

// Takes imgui_mutex first and the submit mutex second; code that needs both must keep this order
// or it can deadlock. The first stays held while recording, because the draw data belongs to the
// ImGui context.
void RecordFrame(vk::CommandBuffer cmd, vk::ImageView target, vk::Extent2D extent, float dt) {
    std::scoped_lock lock{state.imgui_mutex};
    BuildFrame(extent, dt);
    std::scoped_lock submit{Vulkan::Scheduler::SubmitMutex()};
    renderer->Record(cmd, target, extent, *ImGui::GetDrawData());
}

// Creates the renderer and prepares the font atlas for upload with the first recorded frame. On
// failure the new renderer is destroyed here and the global pointer stays null.
bool BackendInit(const Vulkan::Instance& instance, vk::Format format) {
    auto created = std::make_unique<OverlayRenderer>(instance.GetDevice(),
                                                     instance.GetPhysicalDevice(), format);
    if (!created->Ok()) {
        return false;
    }
    renderer = created.release();
    font_texture = OverlayTexture{};
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    font_texture.width = static_cast<u32>(width);
    font_texture.height = static_cast<u32>(height);
    // The pixels are copied into the record, so ImGui's own copy can be dropped right below.
    font_texture.pixels.assign(pixels, pixels + size_t(width) * size_t(height) * 4);
    ImGui::GetIO().Fonts->SetTexID(&font_texture);
    ImGui::GetIO().Fonts->ClearTexData();
    renderer->Register(&font_texture);
    return true;
}

void CreateContext() {
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Keeps ImGui from writing a window layout file of its own.
    io.IniFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    io.BackendPlatformName = "port";
    MapKeys(io);
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowRounding = 6.0f;
    style.FrameRounding = 4.0f;
    style.GrabRounding = 4.0f;
    style.Colors[ImGuiCol_WindowBg].w = 0.92f;
    style.WindowPadding = ImVec2(WindowPadding, WindowPadding);
    style.WindowBorderSize = WindowBorder;
    ImFontConfig font{};
    // The font is part of the program's data; without this ImGui would try to free it along with
    // the atlas.
    font.FontDataOwnedByAtlas = false;
    io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(port_font_ttf),
                                   static_cast<int>(port_font_ttf_end - port_font_ttf), FontPixels,
                                   &font);
}

void ShowTrophyHook(int id, const char* name, const char* detail, const u8* icon, size_t size) {
    ShowTrophy(id, name, detail, icon, size);
}

void BeginChoiceHook(std::string title, std::vector<std::string> labels,
                     std::vector<PortPng::Image> pictures, int initial) {
    BeginChoice(title, labels, std::move(pictures), initial);
}

void RegisterHooks() {
    // Static because only its address is handed over, so it has to outlive this call.
    static const Bridge::OverlayHooks hooks{
        .handle_event = HandleEvent,
        .captures_input = CapturesInput,
        .update_text_input = UpdateTextInput,
        .set_text_entry = SetTextEntry,
        .wait_while_paused = WaitWhilePaused,
        .show_trophy = ShowTrophyHook,
        .begin_choice = BeginChoiceHook,
        .poll_choice = PollChoice,
    };
    Bridge::SetOverlayHooks(&hooks);
    Bridge::SetGamePausedQuery(GamePaused);
    SetHooks({.set_loading = SetLoadingState, .set_background_loading = SetBackgroundProgress});
}

// The menu language's text for an English one, English when it has none.
const char* LookUp(const char* english) {
    const int index = PortUi::language.load();
    if (index < 1 || index > 5) {
        return english;
    }
    const PortUi::Language& language = PortUi::Languages[static_cast<size_t>(index)];
    const std::string_view key{english};
    for (u32 i = 0; i < language.count && language.texts != nullptr; ++i) {
        if (language.texts[i].key == key) {
            return language.texts[i].text;
        }
    }
    return english;
}

// The sampler reads the instance until Shutdown stops it. Without the
// memory-budget extension the instance's usage and budget are its own
// estimates, not the driver's: the adapter figures are then unavailable.
void StartMetrics(const Vulkan::Instance& instance) {
    PortPerfStats::GpuQueries queries{
        .device_name = std::string{instance.GetProperties().deviceName.data()},
        .allocation_bytes = [&instance] { return instance.GetRendererAllocationBytes(); },
    };
    if (instance.Caps().memory_budget) {
        queries.memory_usage = [&instance] { return instance.GetDeviceMemoryUsage(); };
        queries.memory_budget = [&instance] { return instance.GetDeviceMemoryBudgetNow(); };
    }
    PortPerfStats::Start(std::move(queries));
}

} // namespace

// ---- Shared with the menu ----

void SetOpen(bool open) {
    // Swapping the flag shows whether anything changed; asking for the present state does nothing,
    // so input is not cleared again. Call it with imgui_mutex held, as HandleEvent does, because
    // it touches ImGui's input.
    if (state.menu_open.exchange(open) == open) {
        return;
    }
    ClearImGuiInput();
    ImGui::GetIO().MouseDrawCursor = open;
    if (open) {
        // Asks the menu to return to the tab remembered in the settings.
        state.requested_tab = Settings().menu_tab;
    } else if (state.dirty) {
        state.dirty = false;
        PortSettings::Save();
    }
}

float PadValue(PadKey key) {
    return state.pad[static_cast<size_t>(key)];
}

std::string OverlayText() {
    PortSettings::Values& s = Settings();
    const u32 items = LineItems(s.overlay_items.load());
    // The mask is 8 + 16 + 32 + 64, so one of bits 3 to 6 is enough to have the metrics started. A
    // line made of other items does not start them from here.
    if ((items & 0x78) != 0 && state.overlay_instance != nullptr) {
        StartMetrics(*state.overlay_instance);
    }
    PortPerfStats::Sample sample = PortPerfStats::Latest();
    // Frame rate and frame time come from the overlay's own average and overwrite what the sample
    // held: 20 ms gives 50 frames per second.
    sample.fps = state.frame_ms_avg > 0.0f ? 1000.0f / state.frame_ms_avg : 0.0f;
    sample.frame_ms = state.frame_ms_avg;
    const int upscaler = s.upscaler;
    sample.upscaler = UpscalerDisplayName(upscaler);
    return PortPerfStats::Format(sample, items, s.overlay_layout == 0, s.overlay_advanced);
}

void RequestExit() {
    state.exit_requested = true;
}

// ---- Public entry points ----

const char* Translate(const char* english) {
    // When a test has set a recorder, it receives both texts and its return value is what gets
    // shown.
    const char* shown = LookUp(english);
    return translate_recorder != nullptr ? translate_recorder(english, shown) : shown;
}

// A negative setting means automatic: the first of the three variables that is not empty decides,
// and later ones are not consulted even if it names an unknown language. Indices from 6 up fall
// back to English.
void ApplyLanguage() {
    int index = Settings().ui_language;
    if (index < 0) {
        index = 0;
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const std::string_view value = EnvText(name);
            if (!value.empty()) {
                index = PortUi::FindLanguage(value);
                break;
            }
        }
    }
    PortUi::language = index >= 6 ? 0 : index;
}

// Does nothing when already initialized. If the back end fails, the context is destroyed and
// initialized stays false, so rendering and events skip the overlay.
void Init(const Vulkan::Instance& instance, vk::Format format, u32 image_count) {
    (void)image_count; // the renderer keeps as many frames as are in flight
    std::scoped_lock lock{state.imgui_mutex};
    if (state.initialized) {
        return;
    }
    InstallTranslations();
    ApplyLanguage();
    std::printf("Overlay: menu language %s\n", PortUi::Languages[PortUi::language].name);
    // Stored before the back end starts because metrics may use the instance even without a
    // working overlay; Shutdown clears it in both cases.
    state.overlay_instance = &instance;
    if (EnvText("TARVEX_PERF_LOG") == "1") {
        StartMetrics(instance);
    }
    CreateContext();
    if (!BackendInit(instance, format)) {
        std::printf("Overlay: ImGui Vulkan backend init failed\n");
        std::fflush(stdout);
        ImGui::DestroyContext();
        return;
    }
    // Set only once the context and the renderer exist, since HandleEvent and Visible take this
    // flag as proof that both can be used. The hooks follow for the same reason.
    state.initialized = true;
    RegisterHooks();
    std::printf("Overlay: menu ready (Insert or R3+L2)\n");
    std::fflush(stdout);
}

void Shutdown() {
    std::scoped_lock lock{state.imgui_mutex};
    // The sampler reads the instance, which goes after this; it also runs
    // when the back end failed to start.
    PortPerfStats::Stop();
    state.overlay_instance = nullptr;
    if (!state.initialized) {
        return;
    }
    // Cleared before the teardown, so Visible and HandleEvent report nothing to do from here on.
    state.initialized = false;
    // The renderer destroys the Vulkan objects of every texture it holds.
    delete renderer;
    renderer = nullptr;
    // The renderer's destructor reads these records, so they are deleted after it. No frame will
    // report them destroyed any more, so the usual wait on the retired list does not apply.
    for (OverlayTexture* texture : state.choice_textures) {
        delete texture;
    }
    for (OverlayTexture* texture : state.choice_retired) {
        delete texture;
    }
    delete state.trophy_texture;
    state.choice_textures.clear();
    state.choice_retired.clear();
    state.trophy_texture = nullptr;
    state.choice_retiring = false;
    state.trophy_active = false;
    state.menu_open = false;
    ImGui::DestroyContext();
    // The next Init's context starts unscaled.
    state.base_scale = 1.0f;
}

bool Visible() {
    if (!state.initialized) {
        return false;
    }
    // Retiring textures count as visible because the renderer releases them only while recording a
    // frame; if drawing stopped at once, they would never be freed. Waiting trophies count because
    // building a frame is what moves them out of the queue.
    return state.loading || state.background_total != 0 || state.menu_open ||
           state.text_entry_active || state.choice_active || state.choice_retiring ||
           Settings().show_fps || state.trophy_active || state.trophy_pending > 0;
}

// The frame is counted even when nothing is drawn, so the average, the restart confirmation and a
// requested exit do not depend on the overlay being visible.
void Render(vk::CommandBuffer cmd, vk::ImageView target, vk::Extent2D extent) {
    const float dt = CountPresentedFrame();
    if (!Visible()) {
        return;
    }
    RecordFrame(cmd, target, extent, dt);
}

void CountFrame() {
    (void)CountPresentedFrame();
}

bool HandleEvent(const SDL_Event& event) {
    // Returns whether the overlay used the event. The lock covers the whole call, so the handlers
    // below change input and state without taking it again; imgui_mutex is not recursive.
    std::scoped_lock lock{state.imgui_mutex};
    if (!state.initialized) {
        return false;
    }
    // Focus changes come before the choice, so held input is cleared while a choice is showing as
    // well.
    if (event.type == SDL_WINDOWEVENT) {
        return HandleFocus(event.window);
    }
    // A choice takes the input only while it is also the thing on screen; an open menu hides it
    // and goes first.
    if (state.choice_active && !state.menu_open) {
        return HandleChoiceEvent(event);
    }
    const bool open = state.menu_open;
    switch (event.type) {
    case SDL_KEYDOWN:
        return HandleKeyDown(event.key, open);
    case SDL_KEYUP:
        return FeedKey(event.key, open);
    case SDL_TEXTINPUT:
        if (open) {
            ImGui::GetIO().AddInputCharactersUTF8(event.text.text);
        }
        return open;
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEWHEEL:
        return HandleMouse(event, open);
    case SDL_CONTROLLERAXISMOTION:
        return HandleAxis(event.caxis, open);
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
        return HandleButton(event.cbutton, open);
    default:
        return false;
    }
}

// Switches SDL's text input on while an ImGui field wants typing and off otherwise. It compares
// with the present state first, so SDL is called only on a change, and the lock is released before
// that call.
void UpdateTextInput(SDL_Window* window) {
    bool wanted = false;
    {
        std::scoped_lock lock{state.imgui_mutex};
        wanted = state.initialized && state.menu_open && ImGui::GetIO().WantTextInput;
    }
    (void)window;
    if (wanted != (SDL_IsTextInputActive() == SDL_TRUE)) {
        if (wanted) {
            SDL_StartTextInput();
        } else {
            SDL_StopTextInput();
        }
    }
}

void SetTextEntry(bool active, const std::string& prompt, const std::string& text) {
    std::scoped_lock lock{state.imgui_mutex};
    state.text_entry_active = active;
    state.text_entry_prompt = prompt;
    state.text_entry_text = text;
}

bool CapturesInput() {
    return state.menu_open || state.text_entry_active || state.choice_active;
}

// Loading overrides the pause, so the game is not held up while its shader cache is being read.
bool GamePaused() {
    return Settings().pause_game && state.menu_open && !state.loading;
}

void WaitWhilePaused(const char* who) {
    if (!GamePaused()) {
        return;
    }
    // A name that starts with 's' counts as sound; everything else, null included, counts as
    // frame.
    std::atomic<u32>& counter = who != nullptr && who[0] == 's' ? logged_sound : logged_frame;
    if (counter.fetch_add(1) <= 3) {
        std::printf("Overlay: game paused while the menu is open (%s)\n",
                    who != nullptr ? who : "frame");
        std::fflush(stdout);
    }
    // Checks every 5 ms, so the thread resumes shortly after the menu closes, the pause setting is
    // switched off or loading begins.
    while (GamePaused()) {
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
}

void BeginChoice(const std::string& title, const std::vector<std::string>& items,
                 std::vector<PortPng::Image> pictures, int initial) {
    std::scoped_lock lock{state.imgui_mutex};
    // Has to come first: it clears choice_pictures, which would otherwise lose the new pictures,
    // and it retires the textures of a choice that is being replaced.
    RetireChoiceTextures();
    state.choice_pictures = std::move(pictures);
    // Pads with empty pictures or cuts extra ones so that there is one per item.
    state.choice_pictures.resize(items.size());
    state.choice_title = title;
    state.choice_items = items;
    // An initial index outside the list selects the first item.
    state.choice_index = initial >= 0 && initial < static_cast<int>(items.size()) ? initial : 0;
    // The result of the previous choice is cleared before the new one becomes active, so a poll
    // cannot mistake it for the answer.
    state.choice_result = -1;
    state.choice_active = true;
}

// Returns -1 while the choice is undecided, -2 once cancelled, otherwise the index of the chosen
// item. The result stays until the next BeginChoice.
int PollChoice() {
    return state.choice_result;
}

void ShowTrophy(int id, const std::string& name, const std::string& detail, const u8* png,
                u64 size) {
    TrophyNotice notice{name, detail, {}};
    // Decoded before the lock is taken, so a large picture does not hold up drawing. A missing or
    // unreadable icon still gives a notice, just without the image.
    if (png != nullptr && size != 0 && !PortPng::DecodeRgba(png, size, notice.icon)) {
        notice.icon = {};
    }
    const bool icon = notice.icon.width != 0;
    std::printf("Overlay: trophy %d notice (%s%s)\n", id, name.c_str(), icon ? "" : ", no icon");
    std::scoped_lock lock{state.imgui_mutex};
    // The limit is on waiting notices; the one on screen has left the queue, so up to 17 can be
    // pending in total.
    if (state.trophy_queue.size() >= TrophyQueueLimit) {
        std::printf("Overlay: trophy %d notice dropped (16 waiting)\n", id);
        std::fflush(stdout);
        return;
    }
    std::fflush(stdout);
    state.trophy_queue.push_back(std::move(notice));
    state.trophy_pending = static_cast<int>(state.trophy_queue.size());
}

namespace Testing {
// Replaces the time source for frame times and notices alike; the function must not be empty,
// because it is called for each presented frame.
void SetClock(std::function<Clock::time_point()> now) {
    now_fn = std::move(now);
}
bool MenuOpen() {
    return state.menu_open;
}
ActiveInput LastActiveInput() {
    std::scoped_lock lock{state.imgui_mutex};
    return state.last_active_input;
}
int ChoiceIndex() {
    std::scoped_lock lock{state.imgui_mutex};
    return state.choice_index;
}
size_t TrophiesWaiting() {
    std::scoped_lock lock{state.imgui_mutex};
    return state.trophy_queue.size();
}
bool TrophyShown() {
    return state.trophy_active;
}
size_t TexturesHeld() {
    // Counts choice textures, retired records and the shown trophy's icon, so zero means that
    // every picture has been given back. The font is not included.
    std::scoped_lock lock{state.imgui_mutex};
    return std::count_if(state.choice_textures.begin(), state.choice_textures.end(),
                         [](OverlayTexture* t) { return t != nullptr; }) +
           state.choice_retired.size() + (state.trophy_texture != nullptr ? 1 : 0);
}
size_t TexturesRetiring() {
    std::scoped_lock lock{state.imgui_mutex};
    return state.choice_retired.size();
}
float FrameMsAverage() {
    return state.frame_ms_avg;
}
float UiScale() {
    return state.base_scale;
}
// Counts all waits, not just the four that were printed.
u32 PausedWaits(bool sound) {
    return (sound ? logged_sound : logged_frame).load();
}
void SetTranslateRecorder(TranslateRecorder recorder) {
    translate_recorder = recorder;
}
// Builds windows and draw lists with a fixed time step but records nothing. Textures are therefore
// neither uploaded nor destroyed, and retired ones stay on their list until a real frame is
// recorded.
void BuildFrameOnly(vk::Extent2D extent) {
    std::scoped_lock lock{state.imgui_mutex};
    BuildFrame(extent, 1.0f / 60.0f);
}
} // namespace Testing

} // namespace PortOverlay
