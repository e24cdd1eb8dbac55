#include "runtime/thread.h"

// Placeholders until the thread module lands.
uint64_t runtime_thread_tcb_offset() {
    return 0x1480;
}
void runtime_set_main_tls(const void*, uint64_t, uint64_t, uint64_t) {}
void runtime_thread_attach_main() {}
void runtime_orbis_fpu() {}
