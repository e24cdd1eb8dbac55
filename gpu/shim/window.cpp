#include "gpu/shim/window.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <SDL_vulkan.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/log.h"
#include "gpu/shim/services.h"
#include "host/stop.h"
#include "host/thread_name.h"
#include "port/port_settings.h"

namespace Frontend {

namespace {

WindowSDL* g_window = nullptr;
std::mutex g_window_mutex;
std::condition_variable g_window_cv;
bool g_window_ready = false;

std::mutex mouse_mutex;
TarvexMouseState mouse{};

// SDL numbers buttons from 1; the record has one bit per button up to 32.
bool HeldInRecord(Uint8 button) {
    return button > 0 && button <= 8 * sizeof(mouse.buttons);
}

// Removes the last UTF-8 character: the bytes back to and including the last
// byte that is not a continuation byte.
void PopUtf8(std::string& text) {
    while (!text.empty()) {
        const auto byte = static_cast<unsigned char>(text.back());
        text.pop_back();
        if (byte < 0x80 || byte > 0xBF) {
            return;
        }
    }
}

bool IsEnter(SDL_Keycode key) {
    return key == SDLK_RETURN || key == SDLK_KP_ENTER;
}

// The drivers that can host a Vulkan surface, in SDL's order, with the
// variable that names each one's display.
struct DriverName {
    const char* name;
    WindowSystemType system;
    const char* display_variable;
};
constexpr DriverName DriverNames[] = {
    {"windows", WindowSystemType::Windows, nullptr},
    {"x11", WindowSystemType::X11, "DISPLAY"},
    {"wayland", WindowSystemType::Wayland, "WAYLAND_DISPLAY"},
};

const char* NamedDisplay(const DriverName& driver) {
    const char* value = driver.display_variable ? std::getenv(driver.display_variable) : nullptr;
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// The drivers whose display is named, for SDL to try: left to itself it
// falls back to drivers that cannot host a Vulkan surface (offscreen), and
// its Wayland client adds a line of its own when it finds no display.
std::string WantedDrivers() {
    std::string list;
    for (const DriverName& driver : DriverNames) {
        if (NamedDisplay(driver) != nullptr) {
            list += (list.empty() ? "" : ",") + std::string(driver.name);
        }
    }
    return list;
}

// No display lets SDL connect (driver null), or SDL came up on a driver that
// cannot show the window: say what is wrong and what to do once, and stop.
// SDL names no reason for a server that does not answer or refuses it.
[[noreturn]] void NoDisplay(const char* driver) {
    const char* display = nullptr;
    for (const DriverName& entry : DriverNames) {
        if (display == nullptr) {
            display = NamedDisplay(entry);
        }
    }
    constexpr const char* kWhatToDo = "run under an X server or xvfb-run, or pass --cpu-only";
    if (display == nullptr) {
        Host::Stop({Host::ExitCode::Failure, Host::StopMode::Immediately},
                   "Window: no display (DISPLAY and WAYLAND_DISPLAY are unset); %s\n", kWhatToDo);
    }
    const char* forced = std::getenv("SDL_VIDEODRIVER");
    std::string why = forced != nullptr ? std::string("SDL_VIDEODRIVER=") + forced
                                        : "SDL could not connect to it";
    if (driver != nullptr) {
        why += std::string("; SDL's video driver \"") + driver + "\" cannot show the window";
    }
    Host::Stop({Host::ExitCode::Failure, Host::StopMode::Immediately},
               "Window: cannot open the display %s (%s); %s\n", display, why.c_str(), kWhatToDo);
}

// SDL's video driver among the named displays' ones (a driver the user names
// in SDL_VIDEODRIVER still comes first), and no signal handlers of its own:
// Ctrl-C and SIGTERM are the program's stop signals, not a closed window.
void StartSdlVideo() {
    const std::string drivers = WantedDrivers();
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (drivers.empty() || !SDL_SetHint(SDL_HINT_VIDEODRIVER, drivers.c_str()) ||
        SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        NoDisplay(nullptr);
    }
}

#if defined(SDL_VIDEO_DRIVER_X11)
// Xlib's end for a connection that broke (the server went away): said in
// the program's words instead of Xlib's, and never returns to Xlib.
int DisplayConnectionBroke(Display*) {
    DisplayWentAway();
}
#endif

} // namespace

void DisplayWentAway() {
    // The window and the presenter may both find it: one says it.
    Bridge::ExitOnce();
    const char* display = nullptr;
    for (const DriverName& entry : DriverNames) {
        if (display == nullptr) {
            display = NamedDisplay(entry);
        }
    }
    std::fprintf(stderr,
                 "Window: lost the display %s (its server went away or dropped the window)\n",
                 display != nullptr ? display : "(unnamed)");
    Bridge::FinishRun(Host::ExitCode::Failure);
}

void WindowSDL::CheckDisplay() {
    StartSdlVideo();
    DriverSystem();
    // The connection stays for the window to take over: an X server resets
    // when its last client leaves (xvfb-run's does) and drops a connection
    // being set up meanwhile, which the window's own would then be.
}

WindowSDL::WindowSDL(int width_, int height_, const char* title) : width(width_), height(height_) {
    StartSdlVideo();
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
        UNREACHABLE_MSG("Failed to initialize SDL gamepads: {}", SDL_GetError());
    }
    // Before the window: a driver SDL_VIDEODRIVER names may not host a
    // Vulkan surface.
    window_system = DriverSystem();
#if defined(SDL_VIDEO_DRIVER_X11)
    if (window_system == WindowSystemType::X11) {
        XSetIOErrorHandler(DisplayConnectionBroke);
    }
#endif
    window = SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width_,
                              height_, SDL_WINDOW_RESIZABLE | SDL_WINDOW_VULKAN);
    ASSERT_MSG(window != nullptr, "Failed to create window: {}", SDL_GetError());
    window_title = title;
    if (const char* icon_path = std::getenv("TARVEX_WINDOW_ICON")) {
        if (SDL_Surface* icon = SDL_LoadBMP(icon_path)) {
            SDL_SetWindowIcon(window, icon);
            SDL_FreeSurface(icon);
        }
    }
    ReadNativeHandles();
    PortSettings::Values* settings = PortSettings::Get();
    const char* fullscreen = std::getenv("TARVEX_FULLSCREEN");
    if (fullscreen != nullptr && fullscreen[0] == '1' && settings->display_mode.load() == 0) {
        settings->display_mode.store(1);
    }
    ApplyDisplayMode(settings->display_mode.load());
    is_minimized = (SDL_GetWindowFlags(window) & SDL_WINDOW_MINIMIZED) != 0;
    SDL_ShowCursor(SDL_DISABLE);
    ReadPixelSize();
    LOG_INFO("Frontend", "Window {}x{} on {}", width.load(), height.load(),
             SDL_GetCurrentVideoDriver());
}

WindowSystemType WindowSDL::DriverSystem() {
    const char* driver = SDL_GetCurrentVideoDriver();
    const std::string_view name = driver != nullptr ? driver : "";
    for (const DriverName& entry : DriverNames) {
        if (name == entry.name) {
            return entry.system;
        }
    }
    NoDisplay(driver != nullptr ? driver : "(none)");
}

void WindowSDL::ReadNativeHandles() {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info)) {
        return;
    }
#if defined(SDL_VIDEO_DRIVER_X11)
    if (info.subsystem == SDL_SYSWM_X11) {
        native_display = info.info.x11.display;
        native_window = static_cast<u64>(info.info.x11.window);
    }
#endif
#if defined(SDL_VIDEO_DRIVER_WAYLAND)
    if (info.subsystem == SDL_SYSWM_WAYLAND) {
        native_display = info.info.wl.display;
        native_window = reinterpret_cast<u64>(info.info.wl.surface);
    }
#endif
}

void WindowSDL::ReadPixelSize() {
    int w = 0;
    int h = 0;
    SDL_Vulkan_GetDrawableSize(window, &w, &h);
    width = w;
    height = h;
}

void WindowSDL::ApplyDisplayMode(int mode) {
    if (mode < 0 || mode >= int(PortGraphics::DisplayModeNames.size())) {
        mode = 0;
    }
    current_display_mode = mode;
    if (mode == 0) {
        SDL_SetWindowFullscreen(window, 0);
    } else {
        SDL_DisplayMode desktop{};
        const int display = SDL_GetWindowDisplayIndex(window);
        if (mode == 2 && (SDL_GetDesktopDisplayMode(display, &desktop) != 0 ||
                          SDL_SetWindowDisplayMode(window, &desktop) != 0)) {
            LOG_WARNING("Frontend", "Fullscreen mode: {}", SDL_GetError());
        }
        SDL_SetWindowFullscreen(window,
                                mode == 2 ? SDL_WINDOW_FULLSCREEN : SDL_WINDOW_FULLSCREEN_DESKTOP);
    }
    std::printf("Window: %s\n", PortGraphics::DisplayModeNames[mode]);
}

bool WindowSDL::PollEvents() {
    {
        std::scoped_lock lock{text_mutex};
        if (text_pending) {
            text_pending = false;
            text_active = true;
            SDL_StartTextInput();
            UpdateTextTitle();
        }
    }
    const Bridge::OverlayHooks* overlay = Bridge::Overlay();
    bool entry_active;
    {
        std::scoped_lock lock{text_mutex};
        entry_active = text_active;
    }
    if (!entry_active && overlay != nullptr && overlay->update_text_input != nullptr) {
        overlay->update_text_input(window);
    }
    const int wanted_mode = PortSettings::Get()->display_mode.load();
    if (wanted_mode != current_display_mode) {
        ApplyDisplayMode(wanted_mode);
    }
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        HandleEvent(event);
    }
    UpdateMouseLook();
    return is_open;
}

void WindowSDL::HandleEvent(const SDL_Event& event) {
    if (HandleTextEvent(event)) {
        return;
    }
    const Bridge::OverlayHooks* overlay = Bridge::Overlay();
    if (overlay != nullptr && overlay->handle_event != nullptr && overlay->handle_event(event)) {
        return;
    }
    {
        std::scoped_lock lock{mouse_mutex};
        if (mouse.active != 0) {
            if (event.type == SDL_MOUSEMOTION) {
                mouse.dx += static_cast<float>(event.motion.xrel);
                mouse.dy += static_cast<float>(event.motion.yrel);
            } else if (event.type == SDL_MOUSEBUTTONDOWN && HeldInRecord(event.button.button)) {
                mouse.buttons |= 1u << (event.button.button - 1);
            } else if (event.type == SDL_MOUSEBUTTONUP && HeldInRecord(event.button.button)) {
                mouse.buttons &= ~(1u << (event.button.button - 1));
            }
        }
    }
    HandleWindowEvent(event);
}

// Text entry takes typed text and every key while it runs.
bool WindowSDL::HandleTextEvent(const SDL_Event& event) {
    std::scoped_lock lock{text_mutex};
    if (!text_active) {
        return false;
    }
    switch (event.type) {
    case SDL_TEXTINPUT:
        text += event.text.text;
        break;
    case SDL_KEYDOWN: {
        const SDL_Keycode key = event.key.keysym.sym;
        if (key == SDLK_BACKSPACE) {
            PopUtf8(text);
        } else if (IsEnter(key) || key == SDLK_ESCAPE) {
            EndTextEntry(IsEnter(key) ? 1 : 2);
        }
        break;
    }
    case SDL_CONTROLLERBUTTONDOWN:
        if (event.cbutton.button > 1) {
            return false;
        }
        EndTextEntry(event.cbutton.button == 0 ? 1 : 2);
        break;
    default:
        return false;
    }
    UpdateTextTitle();
    return true;
}

void WindowSDL::EndTextEntry(s32 result) {
    text_result = result;
    text_active = false;
    SDL_StopTextInput();
}

void WindowSDL::HandleWindowEvent(const SDL_Event& event) {
    if (event.type == SDL_QUIT) {
        is_open = false;
    } else if (event.type == SDL_KEYDOWN) {
        if (event.key.keysym.sym == SDLK_F7 && event.key.repeat == 0) {
            PortSettings::Values* settings = PortSettings::Get();
            settings->mouse_look.store(!settings->mouse_look.load());
            PortSettings::Save();
        }
    } else if (event.type == SDL_WINDOWEVENT) {
        switch (event.window.event) {
        case SDL_WINDOWEVENT_RESIZED:
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            ReadPixelSize();
            break;
        case SDL_WINDOWEVENT_MINIMIZED:
            is_minimized = true;
            break;
        case SDL_WINDOWEVENT_MAXIMIZED:
        case SDL_WINDOWEVENT_RESTORED:
            is_minimized = false;
            break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
            focused = true;
            break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
            focused = false;
            break;
        case SDL_WINDOWEVENT_CLOSE:
            is_open = false;
            break;
        default:
            break;
        }
    }
}

void WindowSDL::UpdateMouseLook() {
    bool entry_active;
    {
        std::scoped_lock lock{text_mutex};
        entry_active = text_active;
    }
    const bool wanted = PortSettings::Get()->mouse_look.load() && focused && !entry_active &&
                        !Bridge::OverlayCapturesInput();
    std::scoped_lock lock{mouse_mutex};
    if (wanted == (mouse.active != 0)) {
        return;
    }
    SDL_SetRelativeMouseMode(wanted ? SDL_TRUE : SDL_FALSE);
    mouse = {};
    mouse.active = wanted ? 1 : 0;
}

void WindowSDL::UpdateTextTitle() {
    const std::string title = text_active ? window_title + " \xE2\x80\x94 " + text_title + ": " +
                                                text + "_  (Enter = OK, Esc = cancel)"
                                          : window_title;
    SDL_SetWindowTitle(window, title.c_str());
    const Bridge::OverlayHooks* overlay = Bridge::Overlay();
    if (overlay != nullptr && overlay->set_text_entry != nullptr) {
        overlay->set_text_entry(text_active, text_title, text);
    }
}

void WindowSDL::BeginTextInput(const std::string& initial, const std::string& title) {
    std::scoped_lock lock{text_mutex};
    text = initial;
    text_title = title;
    text_result = 0;
    text_pending = true;
}

s32 WindowSDL::PollTextInput(std::string& out) {
    std::scoped_lock lock{text_mutex};
    out = text;
    return text_result;
}

void TakeMouse(TarvexMouseState* out) {
    const PortSettings::Values* settings = PortSettings::Get();
    std::scoped_lock lock{mouse_mutex};
    *out = mouse;
    out->sensitivity_x = static_cast<float>(settings->mouse_sensitivity.load()) / 100.0f;
    out->sensitivity_y = static_cast<float>(settings->mouse_sensitivity_y.load()) / 100.0f;
    out->invert_y = settings->mouse_invert_y.load() ? 1 : 0;
    mouse.dx = 0.0f;
    mouse.dy = 0.0f;
}

u32 ComputeDisplayRefreshHz() {
    SDL_DisplayMode mode{};
    u32 hz = 60;
    if (SDL_GetCurrentDisplayMode(0, &mode) == 0 && mode.refresh_rate > 0) {
        hz = static_cast<u32>(mode.refresh_rate);
    }
    return hz < 60 ? 60 : hz;
}

void WindowThread(std::string title, int width, int height) {
    Host::SetCurrentThreadName("port:window");
    auto* window = new WindowSDL(width, height, title.c_str());
    PortSetDisplayRefreshHz(static_cast<int>(ComputeDisplayRefreshHz()));
    {
        std::scoped_lock lock{g_window_mutex};
        g_window = window;
        g_window_ready = true;
    }
    g_window_cv.notify_all();
    while (window->PollEvents()) {
        SDL_Delay(2);
    }
    Bridge::ExitOnce();
    LOG_INFO("Frontend", "Window closed by user");
    Bridge::FinishRun(Host::ExitCode::Ok);
}

WindowSDL* StartWindow(std::string title, int width, int height) {
    // One window per process: a second call only waits for the first one.
    static std::once_flag started;
    std::call_once(started, [&] {
        std::thread{WindowThread, std::move(title), width, height}.detach();
    });
    std::unique_lock lock{g_window_mutex};
    g_window_cv.wait(lock, [] { return g_window_ready; });
    return g_window;
}

WindowSDL* Window() {
    std::scoped_lock lock{g_window_mutex};
    return g_window;
}

} // namespace Frontend
