#pragma once
#include <cstddef>
#include <cstdint>
// Application content, add-ons and system modules.

// The five values of the content profile, in file order.
void runtime_content_configure(const uint32_t profile[5]);
// Back to the state before any profile, load or add-on search (tests).
void runtime_content_reset();
void* runtime_content_resolve(const char* import_name);
void runtime_content_report();

// The text value of key in a param.sfo image, or null (bounds-checked
// against size; the result points into buffer).
const char* sfo_string(const void* buffer, std::size_t size, const char* key);
