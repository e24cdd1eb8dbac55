#pragma once
// The one SDL window and the thread "port:window" that owns it: creation,
// display modes, the 2 ms event pump (text entry, overlay, mouse look,
// window events), title-based text entry and the orderly close.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "common/types.h"
#include "gpu/shim/tarvexgpu.h"

struct SDL_Window;
union SDL_Event;

namespace Frontend {

enum class WindowSystemType : u8 { Headless = 0, Windows = 1, X11 = 2, Wayland = 3 };

class WindowSDL {
public:
    // Ends the process with status 1 and one line when no display lets SDL
    // connect, and through the assertion exit (23) when the window cannot be
    // made.
    WindowSDL(int width, int height, const char* title);
    // The same check of the display, with nothing made: ends the process
    // with status 1 and the same line when the window could not open. SDL's
    // video stays up, its connection the one the window then uses.
    static void CheckDisplay();

    void ApplyDisplayMode(int mode);
    // Takes every pending event; false once the window was closed.
    bool PollEvents();
    // Any thread: starts a text entry at the next poll.
    void BeginTextInput(const std::string& initial, const std::string& title);
    // Any thread: the text so far; 0 editing, 1 accepted, 2 cancelled.
    s32 PollTextInput(std::string& out);

    s32 Width() const { return width.load(); }
    s32 Height() const { return height.load(); }
    bool IsOpen() const { return is_open.load(); }
    bool IsMinimized() const { return is_minimized.load(); }
    bool Focused() const { return focused; }
    SDL_Window* GetSDLWindow() const { return window; }
    WindowSystemType System() const { return window_system; }
    void* NativeDisplay() const { return native_display; }
    u64 NativeWindow() const { return native_window; }
    int CurrentDisplayMode() const { return current_display_mode; }

private:
    void HandleEvent(const SDL_Event& event);
    bool HandleTextEvent(const SDL_Event& event);
    void HandleWindowEvent(const SDL_Event& event);
    void UpdateMouseLook();
    void EndTextEntry(s32 result);
    void UpdateTextTitle();
    void ReadPixelSize();
    static WindowSystemType DriverSystem();
    void ReadNativeHandles();

    std::atomic<s32> width;
    std::atomic<s32> height;
    std::atomic<bool> is_open{true};
    std::atomic<bool> is_minimized{false};
    bool focused = true;

    std::mutex text_mutex;
    bool text_pending = false;
    bool text_active = false;
    s32 text_result = 0;
    std::string text;
    std::string text_title;

    int current_display_mode = -1;
    std::string window_title;
    SDL_Window* window = nullptr;
    void* native_display = nullptr;
    u64 native_window = 0;
    WindowSystemType window_system = WindowSystemType::Headless;
};

// The window's display went away mid-run (its connection broke, or the
// presenter lost the window's surface): one line, the orderly end, status 1.
[[noreturn]] void DisplayWentAway();

// The thread body: creates the window, publishes it and pumps events until
// the window closes, then ends the process with 0.
void WindowThread(std::string title, int width, int height);

// Starts the detached window thread and waits until the window exists.
WindowSDL* StartWindow(std::string title, int width, int height);
// The window once it exists, else null.
WindowSDL* Window();

// The display's refresh rate, rounded, at least 60. The vblank line is
// printed only where the rate is used (the display-rate frame limit).
u32 ComputeDisplayRefreshHz();

// The gathered mouse-look state (for tests and the pad module).
void TakeMouse(TarvexMouseState* out);

} // namespace Frontend
