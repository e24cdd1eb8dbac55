#include "gpu/shim/tarvexgpu.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

#include "common/elf_info.h"
#include "common/log.h"
#include "common/signal_dispatch.h"
#include "gpu/shim/kernel_service.h"
#include "gpu/shim/services.h"
#include "gpu/shim/symbols.h"
#include "gpu/shim/window.h"
#include "host/stop.h"
#include "port/port_settings.h"

// The runtime's report; weak so that the bridge also links without the
// runtime (its own tests), where there is nothing to report.
void runtime_report() __attribute__((weak));
// The runtime's restart through TARVEX_RESTART_COMMAND; weak likewise.
[[noreturn]] void runtime_restart() __attribute__((weak));
// The event-queue library's registration; weak for the same reason.
namespace Libraries::Kernel {
void RegisterEventQueue() __attribute__((weak));
} // namespace Libraries::Kernel
// The video output library's registration, its entries alone and its
// driver's end; weak for the same reason.
namespace Libraries::VideoOut {
void RegisterLib(Core::Loader::SymbolsResolver* sym) __attribute__((weak));
void RegisterSymbols(Core::Loader::SymbolsResolver* sym) __attribute__((weak));
void DestroyDriver() __attribute__((weak));
} // namespace Libraries::VideoOut
// The graphics driver's registration and its entries alone; weak for the
// same reason.
namespace Libraries::GnmDriver {
void RegisterLib(Core::Loader::SymbolsResolver* sym) __attribute__((weak));
void RegisterSymbols(Core::Loader::SymbolsResolver* sym) __attribute__((weak));
} // namespace Libraries::GnmDriver
// The presenter the graphics driver's registration made; weak for the same
// reason.
namespace Vulkan {
class Presenter;
Presenter* AttachedPresenter() __attribute__((weak));
} // namespace Vulkan
// The media player's registration; weak for the same reason.
namespace Libraries::AvPlayer {
void RegisterLib(Core::Loader::SymbolsResolver* sym) __attribute__((weak));
} // namespace Libraries::AvPlayer

namespace Bridge {

namespace {
std::atomic<const OverlayHooks*> g_overlay{nullptr};
std::atomic<StoreFlush> g_store_flush{nullptr};
std::atomic<GamePausedQuery> g_game_paused{nullptr};
std::atomic<bool> g_exiting{false};
u32 g_sdk_version = 0;
} // namespace

void SetOverlayHooks(const OverlayHooks* hooks) {
    g_overlay.store(hooks);
}

const OverlayHooks* Overlay() {
    return g_overlay.load();
}

void SetGamePausedQuery(GamePausedQuery query) {
    g_game_paused.store(query);
}

bool GamePaused() {
    const GamePausedQuery query = g_game_paused.load();
    return query != nullptr && query();
}

bool OverlayCapturesInput() {
    const OverlayHooks* overlay = Overlay();
    return overlay != nullptr && overlay->captures_input != nullptr && overlay->captures_input();
}

void SetStoreFlush(StoreFlush flush) {
    g_store_flush.store(flush);
}

void ExitOnce() {
    if (!g_exiting.exchange(true)) {
        return;
    }
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds{1});
    }
}

bool Exiting() {
    return g_exiting.load();
}

void RuntimeReport() {
    if (runtime_report != nullptr) {
        runtime_report();
    }
}

void FinishRun(Host::ExitCode code) {
    RuntimeReport();
    tarvexgpu_flush_cache();
    std::fflush(nullptr);
    Host::Exit(code, Host::StopMode::Immediately);
}

u32 SdkVersion() {
    return g_sdk_version;
}

void Restart() {
    if (runtime_restart != nullptr) {
        runtime_restart();
    }
}

} // namespace Bridge

namespace Core::Emulator {

void FillElfInfo(const TarvexGpuConfig& config) {
    Common::Singleton<Common::ElfInfo>::Instance()->Fill(
        config.title_id != nullptr ? config.title_id : "UNKNOWN",
        config.title != nullptr ? config.title : "", config.sdk_version, config.attribute);
}

} // namespace Core::Emulator

namespace Bridge {

std::pair<int, int> WindowSizeFor(const TarvexGpuConfig& config) {
    const int index = PortSettings::Get()->output_res.load();
    if (index >= 0 && index < int(PortSettings::OutputWidths.size())) {
        return {int(PortSettings::OutputWidths[index]), int(PortSettings::OutputHeights[index])};
    }
    return {config.width, config.height};
}

} // namespace Bridge

namespace {

// Ctrl-C or kill: the orderly end of a closed window, with the signal said
// and its status.
void EndOnStopSignal(const Host::StopSignal& signal) {
    Bridge::ExitOnce();
    std::printf("Runtime: stopped by %s\n", signal.name);
    Bridge::FinishRun(signal.code);
}

bool FlushOnExit() {
    static const bool on = [] {
        const char* value = std::getenv("TARVEX_CACHE_FLUSH_ON_EXIT");
        return value == nullptr || value[0] != '0';
    }();
    return on;
}

} // namespace

extern "C" {

int tarvexgpu_catch_stop_signals() {
    return Host::CatchStopSignals(EndOnStopSignal) ? 1 : 0;
}

void tarvexgpu_register_kernel() {
    // Created here, not first inside a fault handler.
    Common::Singleton<Core::SignalDispatch>::Instance();
    Libraries::Kernel::StartKernelService();
    if (Libraries::Kernel::RegisterEventQueue != nullptr) {
        Libraries::Kernel::RegisterEventQueue();
    }
    if (Libraries::AvPlayer::RegisterLib != nullptr) {
        Core::Loader::SymbolsResolver symbols;
        Libraries::AvPlayer::RegisterLib(&symbols);
    }
}

const char* tarvexgpu_settings_file_refused(const char* user_dir, const char** path) {
    if (user_dir != nullptr) {
        PortSettings::SetUserFolder(user_dir);
    }
    *path = PortSettings::ConfigPath();
    return PortSettings::NotARegularFile(*path);
}

void tarvexgpu_check_display() {
    Frontend::WindowSDL::CheckDisplay();
}

int tarvexgpu_init(const TarvexGpuConfig* config) {
    // The user folder first: the settings file and every folder of the GPU
    // side are found under it, whatever the working folder.
    if (config->user_dir != nullptr) {
        const char* named = std::getenv("TARVEX_GPU_USER_DIR");
        setenv("TARVEX_GPU_USER_DIR", config->user_dir, named == nullptr || named[0] == '\0');
        PortSettings::SetUserFolder(config->user_dir);
    }
    PortSettings::Load();
    Bridge::g_sdk_version = config->sdk_version;
    Core::Emulator::FillElfInfo(*config);
    const auto [width, height] = Bridge::WindowSizeFor(*config);
    Frontend::StartWindow(config->title != nullptr ? config->title : "Tarvex", width, height);
    // The graphics driver first: its registration makes the presenter that
    // video out's driver is built with. Exit handlers run in reverse, so
    // that driver stops before the presenter goes.
    if (Libraries::GnmDriver::RegisterLib != nullptr) {
        Core::Loader::SymbolsResolver symbols;
        Libraries::GnmDriver::RegisterLib(&symbols);
    }
    if (Libraries::VideoOut::RegisterLib != nullptr) {
        Core::Loader::SymbolsResolver symbols;
        Libraries::VideoOut::RegisterLib(&symbols);
    }
    return 0;
}

int tarvexgpu_presenter_ready() {
    return Vulkan::AttachedPresenter != nullptr && Vulkan::AttachedPresenter() != nullptr ? 1 : 0;
}

void* tarvexgpu_resolve(const char* import_name) {
    if (import_name == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<void*>(Core::Loader::FindSymbol(Core::Loader::ImportKey(import_name)));
}

void tarvexgpu_add_symbol_tables() {
    Core::Loader::SymbolsResolver symbols;
    if (Libraries::GnmDriver::RegisterSymbols != nullptr) {
        Libraries::GnmDriver::RegisterSymbols(&symbols);
    }
    if (Libraries::VideoOut::RegisterSymbols != nullptr) {
        Libraries::VideoOut::RegisterSymbols(&symbols);
    }
}

uint32_t tarvexgpu_symbol_count() {
    return static_cast<uint32_t>(Core::Loader::Symbols().size());
}

// Runs in the fault handler: the dispatch takes no lock.
int tarvexgpu_handle_fault(void* context, void* fault_address) {
    return Common::Singleton<Core::SignalDispatch>::Instance()->DispatchAccessViolation(
               context, fault_address)
               ? 1
               : 0;
}

void tarvexgpu_flush_cache() {
    const Bridge::StoreFlush flush = Bridge::g_store_flush.load();
    if (!FlushOnExit() || flush == nullptr) {
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    const bool drained = flush(2000);
    const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::printf("Shader cache: %s at exit in %lld ms\n",
                drained ? "queue drained" : "queued writes NOT finished",
                static_cast<long long>(taken.count()));
}

void tarvexgpu_stop_output() {
    if (Libraries::VideoOut::DestroyDriver != nullptr) {
        Libraries::VideoOut::DestroyDriver();
    }
}

void tarvexgpu_exit_to_desktop() {
    Bridge::ExitOnce();
    std::printf("Overlay: Exit to Desktop\n");
    Bridge::FinishRun(Host::ExitCode::Ok);
}

void tarvexgpu_set_fov_sites(double* const* sites, int count) {
    PortSettings::SetFovSites(sites, count);
}

uint32_t tarvexgpu_audio_volume_percent() {
    return static_cast<uint32_t>(PortSettings::Get()->master_volume.load());
}

uint32_t tarvexgpu_audio_channels() {
    return static_cast<uint32_t>(PortSettings::Get()->audio_channels.load());
}

// Without an overlay there is no menu that could pause the game.
void tarvexgpu_wait_while_paused() {
    const Bridge::OverlayHooks* overlay = Bridge::Overlay();
    if (overlay != nullptr && overlay->wait_while_paused != nullptr) {
        overlay->wait_while_paused("sound");
    }
}

void tarvexgpu_trophy_unlocked(int id, const char* name, const char* detail, const uint8_t* icon,
                               size_t icon_size) {
    const Bridge::OverlayHooks* overlay = Bridge::Overlay();
    if (overlay != nullptr && overlay->show_trophy != nullptr) {
        overlay->show_trophy(id, name != nullptr ? name : "", detail != nullptr ? detail : "", icon,
                             icon_size);
    }
}

int tarvexgpu_overlay_captures_input() {
    return Bridge::OverlayCapturesInput() ? 1 : 0;
}

int tarvexgpu_text_input_begin(const char* initial_text, const char* title) {
    Frontend::WindowSDL* window = Frontend::Window();
    if (window == nullptr) {
        return 0;
    }
    window->BeginTextInput(initial_text != nullptr ? initial_text : "",
                           title != nullptr ? title : "Text");
    return 1;
}

int tarvexgpu_text_input_poll(char* destination, size_t capacity) {
    Frontend::WindowSDL* window = Frontend::Window();
    if (window == nullptr) {
        return 2;
    }
    std::string text;
    const int state = window->PollTextInput(text);
    if (destination != nullptr && capacity > 0) {
        const size_t length = std::min(text.size(), capacity - 1);
        std::memcpy(destination, text.data(), length);
        destination[length] = '\0';
    }
    return state;
}

// The list is shown by the overlay: without one (or without a window)
// nothing opens.
int tarvexgpu_choice_begin(const char* title, const char* const* labels,
                           const char* const* picture_paths, int count, int initial_index) {
    const Bridge::OverlayHooks* overlay = Bridge::Overlay();
    if (count <= 0 || labels == nullptr || Frontend::Window() == nullptr || overlay == nullptr ||
        overlay->begin_choice == nullptr) {
        return 0;
    }
    std::vector<PortPng::Image> pictures(static_cast<size_t>(count));
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        texts.emplace_back(labels[i] != nullptr ? labels[i] : "");
        const char* path = picture_paths != nullptr ? picture_paths[i] : nullptr;
        if (path != nullptr && !PortPng::LoadRgba(path, pictures[i])) {
            LOG_WARNING("Lib.SaveDataDialog", "save list: no picture from {}", path);
            pictures[i] = {};
        }
    }
    overlay->begin_choice(title != nullptr ? title : "", std::move(texts), std::move(pictures),
                          initial_index);
    return 1;
}

int tarvexgpu_choice_poll() {
    const Bridge::OverlayHooks* overlay = Bridge::Overlay();
    if (overlay == nullptr || overlay->poll_choice == nullptr) {
        return -2;
    }
    return overlay->poll_choice();
}

void tarvexgpu_mouse_take(TarvexMouseState* out) {
    if (out != nullptr) {
        Frontend::TakeMouse(out);
    }
}

} // extern "C"
