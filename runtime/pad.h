#pragma once
// Gamepad input.

// The --gamepad mode: describes the first gamepad; 1 when one was found.
int runtime_pad_describe();
