#include "runtime/content.h"

// Placeholder until the content module lands.
void runtime_content_configure(const uint32_t*) {}
