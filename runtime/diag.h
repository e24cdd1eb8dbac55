#pragma once
// Diagnostic threads: RAM guard, watchdog, stack sampler.

void runtime_ramguard_start();
// seconds > 0; prints the STOP line and thread stacks when it fires.
void runtime_watchdog_start(unsigned seconds);
// Started when TARVEX_SAMPLE is set and not empty.
void runtime_sampler_start();
