#pragma once
// Windowed tests need an X server. When DISPLAY is unset (a test binary run
// by hand without xvfb-run), one private Xvfb is started for this process
// and its children, and stopped when the process exits.
namespace TestSupport {

// True when DISPLAY names a server afterwards.
bool EnsureDisplay();

} // namespace TestSupport
