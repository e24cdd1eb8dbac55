#pragma once
// The guest's audio decoding job library: contexts, decoder instances (MP3
// and ATRAC9), job builders and batches that run synchronously at start.
#include <cstddef>
#include <cstdint>

#include "runtime/loader/resolver.h"

void* runtime_ajm_resolve(const char* import_name);
void runtime_ajm_report();
// Back to the state at process start: every context finalised, no batches,
// counters 0, tracing undecided. For tests that run repeatedly.
void runtime_ajm_reset();

// The guest entries by console function name (also used by tests).
extern const runtime_export runtime_ajm_exports[];
extern const std::size_t runtime_ajm_export_count;
