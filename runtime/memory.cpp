#include "runtime/memory.h"

// Placeholder until the memory module lands.
void runtime_memory_reserve() {}
