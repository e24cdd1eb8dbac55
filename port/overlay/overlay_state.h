#pragma once
// The overlay's file-level state, shared by its core and its menu. Guarded
// by imgui_mutex except the atomics, which are read without the lock.
#include <array>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/types.h"
#include "port/overlay/overlay_layout.h"
#include "port/overlay/port_overlay.h"
#include "port/port_png.h"

namespace Vulkan {
class Instance;
}

namespace PortOverlay {

struct OverlayTexture;

// Gamepad keys as the overlay keeps them (ImGui 1.86 has none): analog
// values 0..1, handed to ImGui's navigation inputs every frame.
enum class PadKey : u8 {
    None,
    FaceDown,
    FaceRight,
    FaceLeft,
    FaceUp,
    Back,
    Start,
    L1,
    R1,
    DpadUp,
    DpadDown,
    DpadLeft,
    DpadRight,
    LStickLeft,
    LStickRight,
    LStickUp,
    LStickDown,
    RStickLeft,
    RStickRight,
    RStickUp,
    RStickDown,
    Count,
};

struct TrophyNotice {
    std::string name;
    std::string detail;
    PortPng::Image icon;
};

struct State {
    std::mutex imgui_mutex;
    std::atomic<bool> initialized{false};
    const Vulkan::Instance* overlay_instance = nullptr;
    std::atomic<bool> menu_open{false};
    bool dirty = false;
    int requested_tab = -1;
    const char* footer_help = nullptr;
    float base_scale = 1.0f;
    ActiveInput last_active_input = ActiveInput::None;
    bool l2_down = false;
    bool r3_down = false;
    // F11 asks for a one-frame capture: TARVEX_FRAME_CAPTURE_KEY begins
    // with '1', read once.
    bool capture_key = [] {
        const char* text = std::getenv("TARVEX_FRAME_CAPTURE_KEY");
        return text != nullptr && text[0] == '1';
    }();
    std::array<float, static_cast<size_t>(PadKey::Count)> pad{};

    std::atomic<bool> loading{false};
    std::atomic<u32> loading_done{0};
    std::atomic<u32> loading_total{0};
    std::atomic<u32> background_done{0};
    std::atomic<u32> background_total{0};

    bool text_entry_active = false;
    std::string text_entry_prompt;
    std::string text_entry_text;

    std::atomic<bool> choice_active{false};
    std::string choice_title;
    std::vector<std::string> choice_items;
    std::vector<PortPng::Image> choice_pictures;
    std::vector<OverlayTexture*> choice_textures;
    std::vector<OverlayTexture*> choice_retired;
    std::atomic<bool> choice_retiring{false};
    int choice_index = 0;
    std::atomic<int> choice_result{-1};

    std::deque<TrophyNotice> trophy_queue;
    TrophyNotice trophy_current;
    OverlayTexture* trophy_texture = nullptr;
    std::chrono::steady_clock::time_point trophy_until{};
    std::atomic<bool> trophy_active{false};
    std::atomic<int> trophy_pending{0};

    std::atomic<bool> exit_requested{false};
    std::chrono::steady_clock::time_point last_present{};
    float frame_ms_avg = 0.0f;
};

extern State state;

// Opens or closes the menu; closing saves changed settings.
void SetOpen(bool open);
float PadValue(PadKey key);
// The performance line's text.
std::string OverlayText();
// "Exit to Desktop": carried out at the start of the next frame.
void RequestExit();

} // namespace PortOverlay
