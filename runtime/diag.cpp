#include "runtime/diag.h"

// Placeholders until the diagnostic threads land.
void runtime_ramguard_start() {}
void runtime_watchdog_start(unsigned) {}
void runtime_sampler_start() {}
