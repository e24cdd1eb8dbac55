#pragma once
// Kernel clocks, sleeps and process services.

// The guest's argument vector, kept for the process-information calls.
void runtime_set_guest_args(int count, char** vector);
