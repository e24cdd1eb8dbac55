#include "runtime/thread.h"

#include <sched.h>

// Placeholders until the thread module lands.
uint64_t runtime_thread_tcb_offset() {
    return 0x1480;
}
void runtime_set_main_tls(const void*, uint64_t, uint64_t, uint64_t) {}
void runtime_thread_attach_main() {}
void runtime_orbis_fpu() {}
void* runtime_thread_self() {
    static thread_local char identity;
    return &identity;
}
void runtime_thread_yield() {
    sched_yield();
}
