#pragma once
// The settings menu: one window drawn inside the overlay's frame with the
// overlay's lock held.
#include <span>

namespace PortOverlay {

void Menu();
// Texts of the menu that tests read.
extern const char* const FrameGenerationHelp;
extern const char* const LanguageHelp;
// "Automatic (system)", then the language names; the values -1, then 0..5.
std::span<const char* const> LanguageLabels();
// Settings changed since start-up that take effect only after a restart.
int PendingRestartChanges();
// Whether the "Effective limit" row shows for a limit and the engine value.
bool ShowsEffectiveLimit(int limit, int engine);
// "Apply and restart": enabled while TARVEX_RESTART_COMMAND is set; saves
// with the restart marked unconfirmed, then restarts.
bool RestartAvailable();
void ApplyAndRestart();
// Replaces the runtime's restart (which never returns) in tests; null
// restores it.
void SetRestartForTests(void (*restart)());

} // namespace PortOverlay
