#pragma once
// The menu's translations: one table per language after English, reached
// through PortUi::Languages once installed.

namespace PortOverlay {

void InstallTranslations();

} // namespace PortOverlay
