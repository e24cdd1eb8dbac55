#pragma once
// The settings menu: one window drawn inside the overlay's frame with the
// overlay's lock held.

namespace PortOverlay {

void Menu();

} // namespace PortOverlay
