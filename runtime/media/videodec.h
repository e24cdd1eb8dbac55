#pragma once
// The guest's H.264 decoder library: resource queries, decoders that take
// access units and write NV12 pictures into the guest's frame buffers.
#include <cstddef>

#include "runtime/loader/resolver.h"

void* runtime_videodec_resolve(const char* import_name);

// The guest entries by console function name (also used by tests).
extern const runtime_export runtime_videodec_exports[];
extern const std::size_t runtime_videodec_export_count;
