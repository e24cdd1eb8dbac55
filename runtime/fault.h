#pragma once
// Fault handling: the process-wide handler for access faults, breakpoints and
// illegal instructions, recovery points and the fatal report.

// Installs the fault handler first in line; called once by start-up.
void runtime_fault_install();
