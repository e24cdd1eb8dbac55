#pragma once
// Process-wide services of the runtime used at start and end.
#include <cstdint>

extern uint64_t capabilities;  // bit 0: host implementations may be linked
extern uint64_t stack_canary;  // read by the game's stack protector
extern uint8_t gpu_enabled;    // 1 once the GPU side is being started
extern uint8_t entered_game;   // 1 right before the game's entry is called

// "ERROR: <message>" on stderr, exit 1.
[[noreturn]] void fail(const char* message);
