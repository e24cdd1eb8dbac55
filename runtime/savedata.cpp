#include "runtime/savedata.h"

// Placeholder until the save-data module lands.
void runtime_savedata_configure(const char*) {}
