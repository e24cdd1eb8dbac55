#include "runtime/kernel.h"

// Placeholder until the kernel module lands.
void runtime_set_guest_args(int, char**) {}
