#pragma once
#include <cstdint>
// Guest threads: thread control blocks, static TLS, attach.

// Offset in the per-thread slot block that rewritten thread-pointer loads read.
uint64_t runtime_thread_tcb_offset();
void runtime_set_main_tls(const void* init_image, uint64_t file_size, uint64_t memory_size,
                          uint64_t alignment);
void runtime_thread_attach_main();
// The console's floating-point state on the calling thread.
void runtime_orbis_fpu();
// The calling thread's guest thread record (its identity).
void* runtime_thread_self();
// Gives up the processor.
void runtime_thread_yield();
