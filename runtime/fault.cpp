#include "runtime/fault.h"

// Placeholder until fault handling lands.
void runtime_fault_install() {}
