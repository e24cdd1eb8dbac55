#pragma once
// The in-game overlay: the settings menu, the performance line, loading
// screens, the guest's text-entry and choice dialogs and trophy notices,
// drawn with Dear ImGui over the presented picture. It decides which input
// belongs to it and pauses the game while the menu is open. Free functions
// over one file-level state; inert until Init succeeds.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/types.h"
#include "port/port_png.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

union SDL_Event;
struct SDL_Window;

namespace Vulkan {
class Instance;
}

namespace PortOverlay {

// Also registers the overlay's bridge and warm-up hooks.
void Init(const Vulkan::Instance& instance, vk::Format format, u32 image_count);
// Frees the overlay's Vulkan objects before the device goes, with the
// device idle (the presenter's end); the overlay is inert until the next
// Init.
void Shutdown();
// Present thread: whether this frame needs Render; Render records into cmd,
// whose target view is colour-attachment-optimal. A presented frame that
// Visible left without the overlay goes to CountFrame instead, which counts
// it as Render does (frame time, restart confirmation, exit request).
bool Visible();
void Render(vk::CommandBuffer cmd, vk::ImageView target, vk::Extent2D extent);
void CountFrame();

// Window thread.
bool HandleEvent(const SDL_Event& event);
void UpdateTextInput(SDL_Window* window);
void SetTextEntry(bool active, const std::string& prompt, const std::string& text);

// Any thread.
bool CapturesInput();
bool GamePaused();
void WaitWhilePaused(const char* who);

// Guest threads.
void BeginChoice(const std::string& title, const std::vector<std::string>& items,
                 std::vector<PortPng::Image> pictures, int initial);
int PollChoice();
void ShowTrophy(int id, const std::string& name, const std::string& detail, const u8* png,
                u64 size);

// The menu language's text for a fixed English text; the English text when
// the language has none.
const char* Translate(const char* english);
// Picks the menu language from the setting (or the system's locale).
void ApplyLanguage();

enum class ActiveInput { None = 0, PlayStation = 1, Xbox = 2, KeyboardMouse = 3 };

// Seams and views for tests.
namespace Testing {
using Clock = std::chrono::steady_clock;
void SetClock(std::function<Clock::time_point()> now);
bool MenuOpen();
ActiveInput LastActiveInput();
int ChoiceIndex();
size_t TrophiesWaiting();
bool TrophyShown();
// Textures the overlay still holds (choice, retired and trophy icons).
size_t TexturesHeld();
size_t TexturesRetiring();
float FrameMsAverage();
float UiScale();
// WaitWhilePaused calls that found the game paused, for sound or frames.
u32 PausedWaits(bool sound);
// While set, every Translate answer passes through the recorder, which
// returns the text to show (kept alive until the recorder is unset).
using TranslateRecorder = const char* (*)(const char* english, const char* shown);
void SetTranslateRecorder(TranslateRecorder recorder);
// A frame's ImGui part alone (NewFrame to Render), without recording.
void BuildFrameOnly(vk::Extent2D extent);
} // namespace Testing

} // namespace PortOverlay
