#pragma once
#include <cstdint>
// Application content, add-ons and system modules.

// The five values of the content profile, in file order.
void runtime_content_configure(const uint32_t profile[5]);
