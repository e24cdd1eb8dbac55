#pragma once
// Guest memory module (address space, pool, direct/flexible/low memory, hooks).

// Reserves the guest address range; called once by start-up.
void runtime_memory_reserve();
