#pragma once
// Guest threads: thread records, thread control blocks, static TLS, attach,
// creation and the slow-wait tracing shared by every blocking call.
#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include "runtime/kernel/setjmp.h"

// The 48 bytes of a thread attribute object as the guest sees them.
struct guest_thread_attr_content {
    uint32_t magic; // 0x41545452 while valid
    int32_t detach_state;
    int32_t policy;
    int32_t priority;
    int32_t inherit;
    uint64_t stack_size;
    uint64_t guard_size;
    uint64_t affinity;
};
static_assert(sizeof(guest_thread_attr_content) == 48);

inline constexpr uint32_t kThreadAttrMagic = 0x41545452;

inline constexpr std::size_t kThreadDescriptionMax = 64;

// The record behind every guest thread handle (below 64 GiB, never freed).
struct guest_thread {
    uint64_t tcb;
    uint8_t* storage;
    pthread_t host;
    uint64_t start;
    uint64_t argument;
    uint64_t result;
    guest_thread_attr_content attributes;
    char name[32];
    int32_t detached;
    int32_t finished;
    int32_t joined;
    int32_t host_thread;
    port_jmp_buf exit_jump;
    guest_thread* next;
    // What the reports call the thread: "guest:" and the name; empty for
    // attached host threads other than the main thread.
    char description[kThreadDescriptionMax + 1];
    uint32_t tid;        // kernel thread id while running, else 0
    uint32_t host_ready; // set (atomically) once `host` is stored
    guest_thread* chain; // all records, newest first; links never change
};

// Offset in the per-thread slot block that rewritten thread-pointer loads
// read; takes the slot on first use.
uint64_t runtime_thread_tcb_offset();
// The static TLS description, set once by the loader before guest threads run.
void runtime_set_main_tls(const void* init_image, uint64_t file_size, uint64_t memory_size,
                          uint64_t alignment);
// The calling thread's record, made (and attached) on first use.
guest_thread* runtime_thread_current();
// Attaches the calling host thread and names its record (null: "host").
guest_thread* runtime_thread_attach_host(const char* name);
void runtime_thread_attach_main();
// The console's floating-point state on the calling thread.
void runtime_orbis_fpu();
// The calling thread's guest thread record (its identity).
void* runtime_thread_self();
// Gives up the processor.
void runtime_thread_yield();

// Creates a guest thread: attr is the guest's attribute variable or null;
// name null gives "guest". 0 or the console's error number.
int32_t runtime_thread_create(guest_thread** out, void* const* attr, uint64_t start,
                              uint64_t argument, const char* name);

// The description of the running guest thread with this kernel thread id,
// read without locks (the reports call it while other threads are stopped);
// false when no running guest thread has one.
bool runtime_thread_description(uint32_t tid, char* out, std::size_t size);
// Sets the calling thread's description to "guest:" and its record's name.
void runtime_thread_describe_self();

// Waits until a created thread's host handle is stored (its creator is
// still inside the host's thread creation).
void runtime_thread_wait_host(guest_thread* record);

// Slow-wait tracing around blocking waits (TARVEX_SLOW_WAITS, milliseconds,
// read once at start; 0 is off). Begin gives 0 when tracing is off and end
// ignores a 0 stamp; both are inline so that an untraced lock pays one load.
extern int64_t runtime_slow_wait_ms;
uint64_t runtime_wait_stamp();
void runtime_wait_report(const char* what, uint64_t start, const char* object_name,
                         long long value);
inline uint64_t runtime_wait_begin() {
    return runtime_slow_wait_ms > 0 ? runtime_wait_stamp() : 0;
}
inline void runtime_wait_end(const char* what, uint64_t start, const char* object_name,
                             long long value) {
    if (start != 0) {
        runtime_wait_report(what, start, object_name, value);
    }
}

// "Runtime: guest threads created=…" on standard output.
void runtime_thread_report();
// Handler of one of the thread interface's import names, or null.
void* runtime_thread_resolve(const char* import_name);
// Runs the calling thread's key destructors and frees its lazy state.
void runtime_thread_keys_cleanup();
