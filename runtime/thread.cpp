// Guest threads: records, thread control blocks, static TLS, attach and
// creation, and the slow-wait tracing.
#include "runtime/thread.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>

#include "host/fault.h"
#include "host/sleep.h"
#include "host/stop.h"
#include "host/thread_block.h"
#include "host/thread_name.h"
#include "runtime/guest_abi.h"
#include "runtime/lowmem.h"
#include "runtime/switches.h"
#include "runtime/thread_internal.h"

namespace {

// Room kept for the thread control block above the TLS image; Attach writes the first three 8-byte
// words of it.
constexpr uint64_t kTcbArea = 256;
constexpr uint64_t kMinStack = 64 * 1024;
// Added on top of the guest's own stack size, so the default 1 MiB request becomes a 1280 KiB host
// stack.
constexpr uint64_t kHostStackExtra = 256 * 1024;

// Static TLS description.
const void* tls_template = nullptr;
uint64_t tls_filesz = 0;
uint64_t tls_memsz = 0;
uint64_t tls_align = 16;

// One process-wide, zero-filled dynamic thread vector shared by all TCBs.
uint64_t shared_dtv[3] = {};

// -1 until TakeSlot has reserved a slot; after that the number stays fixed, because every thread's
// TCB pointer sits in the same slot.
std::atomic<int> tls_slot{-1};

// Guards both lists, the three counters and the host handle in each record. It is not recursive,
// so functions ending in Locked expect the caller to hold it already.
std::mutex lock;
guest_thread* threads = nullptr;
guest_thread_attr* attributes = nullptr;
// created and exited cover only threads started by runtime_thread_create; attached host threads
// are on the list but in neither count.
std::size_t created = 0;
std::size_t exited = 0;
std::size_t joined_count = 0;

// Set at the end of Attach; null means that this thread has no record or TCB yet.
thread_local guest_thread* current = nullptr;

std::atomic<bool> fpu_reported{false};
std::atomic<uint32_t> slow_wait_lines{0};

constinit Switches::Flag move_to_front{"TARVEX_THREAD_FRONT", Switches::Rule::OffOnZero};

bool MoveToFront() {
    return move_to_front.On();
}

// Off (0) when unset, not a whole number, zero or negative.
int64_t SlowWaitThresholdMs() {
    // constinit matters here: the switch is read during static initialization, before main, and so
    // must not need a constructor call of its own.
    static constinit Switches::Number slow_waits{"TARVEX_SLOW_WAITS"};
    const int64_t n = slow_waits.Value().value_or(0);
    return n > 0 ? n : 0;
}

unsigned TakeSlot() {
    int slot = tls_slot.load(std::memory_order_acquire);
    if (slot >= 0) {
        return static_cast<unsigned>(slot);
    }
    static std::once_flag once;
    // Threads racing here wait for the one reservation and then read the same number. Only slots
    // below kThreadSlotCount are accepted, since runtime_thread_tcb_offset computes a fixed offset
    // from the slot.
    std::call_once(once, [] {
        const unsigned s = Host::AllocThreadSlot();
        if (s >= Host::kThreadSlotCount) {
            Host::Stop({Host::ExitCode::Limit}, "STOP: no TEB TLS slot below 64 (got %lu)\n",
                       static_cast<unsigned long>(s));
        }
        tls_slot.store(static_cast<int>(s), std::memory_order_release);
    });
    return static_cast<unsigned>(tls_slot.load(std::memory_order_acquire));
}

void CopyName(char (&to)[32], const char* from) {
    // strncpy leaves no terminator when the source fills the space, so the last byte is set by
    // hand; names longer than 31 characters are cut.
    std::strncpy(to, from, sizeof(to) - 1);
    to[sizeof(to) - 1] = '\0';
}

guest_thread_attr_content CreateDefaults() {
    guest_thread_attr_content a{};
    a.magic = kThreadAttrMagic;
    a.detach_state = 0;
    a.policy = 1;
    a.priority = 700;
    a.inherit = 0;
    a.stack_size = 1024 * 1024;
    a.guard_size = 0;
    a.affinity = 0x7F;
    return a;
}

uint64_t AlignUp(uint64_t value, uint64_t alignment) {
    // Works for alignments that are not powers of two, but alignment must not be 0. For example,
    // 100 aligned to 16 gives 115 / 16 * 16 = 112.
    return (value + alignment - 1) / alignment * alignment;
}

// Storage block with the TLS image below the TCB (x86-64 variant II).
void Attach(guest_thread* record) {
    // The image starts at the block and the TCB follows at the rounded-up size, because variant II
    // code addresses static TLS at negative offsets from the TCB. With a memory size of 100 and
    // alignment 16, the TCB lies at offset 112 and 368 bytes are requested.
    const uint64_t align = tls_align;
    const uint64_t image_room = AlignUp(tls_memsz, align);
    // Blocks come 64-byte aligned; a larger alignment needs room to move up.
    const uint64_t slack = align > 64 ? align : 0;
    auto* raw = static_cast<uint8_t*>(runtime_low_alloc(image_room + kTcbArea + slack));
    if (raw == nullptr) {
        Host::Stop({Host::ExitCode::Failure}, "Cannot allocate guest TLS\n");
    }
    uint8_t* block = reinterpret_cast<uint8_t*>(AlignUp(reinterpret_cast<uint64_t>(raw), align > 64 ? align : 1));
    if (tls_template != nullptr && tls_filesz != 0) {
        // Only the initialized part is copied. Nothing here writes the remaining bytes up to
        // tls_memsz, so they keep what runtime_low_alloc returned.
        std::memcpy(block, tls_template, tls_filesz);
    }
    auto* tcb = reinterpret_cast<uint64_t*>(block + image_room);
    // The first word points to the TCB itself, as the x86-64 TLS ABI requires: code loads it to
    // turn the segment-relative thread pointer into an ordinary address.
    tcb[0] = reinterpret_cast<uint64_t>(tcb);
    tcb[1] = reinterpret_cast<uint64_t>(shared_dtv);
    tcb[2] = reinterpret_cast<uint64_t>(record);
    record->tcb = reinterpret_cast<uint64_t>(tcb);
    record->storage = block;
    const unsigned slot = TakeSlot();
    if (!Host::SetThreadSlot(slot, record->tcb)) {
        Host::Stop({Host::ExitCode::Limit}, "STOP: TlsSetValue failed (%lu)\n", static_cast<unsigned long>(errno));
    }
    current = record;
}

void* HostStart(void* argument) {
    auto* record = static_cast<guest_thread*>(argument);
    // Done before any guest code runs, since the floating-point control state belongs to each
    // thread.
    runtime_orbis_fpu();
    if (!fpu_reported.exchange(true)) {
        std::printf("Runtime: first guest thread FPU state MXCSR %#x (PS4: 0x9fc0)\n",
                    __builtin_ia32_stmxcsr());
    }
    {
        // Whoever comes first (creator or thread) publishes the host handle.
        std::lock_guard<std::mutex> guard(lock);
        record->host = pthread_self();
    }
    Attach(record);
    Host::SetCurrentThreadName(record->name);
    // Faults on a bad stack need the alternate signal stack.
    Host::EnsureAltStack();
    // The first pass gets 0 and calls the guest entry. A jump back through exit_jump arrives with
    // a nonzero value, skips the call and leaves record->result as it was.
    if (port_setjmp(&record->exit_jump) == 0) {
        using entry_fn = GUEST_ABI uint64_t (*)(uint64_t);
        const uint64_t result = reinterpret_cast<entry_fn>(record->start)(record->argument);
        record->result = result;
    }
    // Reached on return and through thread exit; the record is ours.
    guest_thread* self = current;
    // Runs on the exiting thread while its record and TLS are still in place, before finished is
    // set and without the lock, which code called from here may need to take.
    runtime_thread_keys_cleanup();
    {
        std::lock_guard<std::mutex> guard(lock);
        self->finished = 1;
        ++exited;
    }
    return reinterpret_cast<void*>(self->result);
}

} // namespace

namespace thread_internal {

std::mutex& Lock() {
    return lock;
}

// The handle is only compared by address and never dereferenced, so an unknown one simply yields
// nullptr. A hit may reorder the list: with A, B, C, finding C leaves C, A, B. Callers must
// therefore hold the lock and not rely on list order.
guest_thread* FindLocked(const void* handle) {
    guest_thread* previous = nullptr;
    for (guest_thread* t = threads; t != nullptr; previous = t, t = t->next) {
        if (t == handle) {
            if (previous != nullptr && MoveToFront()) {
                previous->next = t->next;
                t->next = threads;
                threads = t;
            }
            return t;
        }
    }
    return nullptr;
}

guest_thread_attr* FindAttrLocked(void* const* variable) {
    if (variable == nullptr || *variable == nullptr) {
        return nullptr;
    }
    for (guest_thread_attr* a = attributes; a != nullptr; a = a->next) {
        if (a == *variable) {
            // The magic is read only after the address was found on the list, so a stray guest
            // pointer is never followed.
            return a->content.magic == kThreadAttrMagic ? a : nullptr;
        }
    }
    return nullptr;
}

void PushAttrLocked(guest_thread_attr* attr) {
    attr->next = attributes;
    attributes = attr;
}

bool RemoveAttrLocked(guest_thread_attr* attr) {
    // Walks the links rather than the nodes, so removing the head needs no special case. The
    // object is only unlinked; freeing it is left to the caller.
    for (guest_thread_attr** link = &attributes; *link != nullptr; link = &(*link)->next) {
        if (*link == attr) {
            *link = attr->next;
            return true;
        }
    }
    return false;
}

void CountJoinedLocked() {
    ++joined_count;
}

// Differs from the defaults for a null attribute in two fields, inherit and guard_size.
guest_thread_attr_content AttrInitDefaults() {
    guest_thread_attr_content a = CreateDefaults();
    a.inherit = 4;
    a.guard_size = 4096;
    return a;
}

} // namespace thread_internal

uint64_t runtime_thread_tcb_offset() {
    // May itself reserve the slot, so the offset can be asked for before any thread is attached
    // and still matches what Attach uses later.
    return Host::kThreadSlotBase + 8 * TakeSlot();
}

void runtime_set_main_tls(const void* init_image, uint64_t file_size, uint64_t memory_size,
                          uint64_t alignment) {
    // Must be called before the first Attach, as threads already attached keep their old layout.
    // Only the pointer is kept, so the image has to stay mapped while threads are being created.
    tls_template = init_image;
    tls_filesz = file_size;
    tls_memsz = memory_size;
    tls_align = alignment == 0 ? 16 : alignment;
}

guest_thread* runtime_thread_current() {
    if (current != nullptr) {
        return current;
    }
    // First call on a thread that runtime_thread_create did not start: it gets a record and TCB on
    // the spot, and Attach sets current so later calls return early.
    auto* record = static_cast<guest_thread*>(runtime_low_alloc(sizeof(guest_thread)));
    if (record == nullptr) {
        Host::Stop({Host::ExitCode::Failure}, "Cannot allocate guest thread\n");
    }
    record->attributes = CreateDefaults();
    record->host = pthread_self();
    record->host_thread = 1;
    CopyName(record->name, "host");
    Attach(record);
    std::lock_guard<std::mutex> guard(lock);
    record->next = threads;
    threads = record;
    return record;
}

guest_thread* runtime_thread_attach_host(const char* name) {
    guest_thread* record = runtime_thread_current();
    CopyName(record->name, name != nullptr ? name : "host");
    return record;
}

void runtime_thread_attach_main() {
    guest_thread* record = runtime_thread_attach_host("main");
    Host::SetCurrentThreadName((std::string("guest:") + record->name).c_str());
}

void runtime_orbis_fpu() {
    // Masks all SSE exceptions and turns on flush-to-zero and denormals-are-zero, with rounding to
    // nearest.
    __builtin_ia32_ldmxcsr(0x9FC0);
    // Masks all x87 exceptions and selects extended precision with rounding to nearest.
    const uint16_t control = 0x037F;
    asm volatile("fldcw %0" : : "m"(control));
}

void* runtime_thread_self() {
    return runtime_thread_current();
}

void runtime_thread_yield() {
    sched_yield();
}

int32_t runtime_thread_create(guest_thread** out, void* const* attr, uint64_t start,
                              uint64_t argument, const char* name) {
    if (out == nullptr || start == 0) {
        return static_cast<int32_t>(0x80020016);
    }
    guest_thread_attr_content content = CreateDefaults();
    if (attr != nullptr) {
        std::lock_guard<std::mutex> guard(lock);
        guest_thread_attr* a = thread_internal::FindAttrLocked(attr);
        if (a == nullptr) {
            return static_cast<int32_t>(0x80020016);
        }
        // Copied under the lock, so later changes to the attribute object do not affect this
        // thread.
        content = a->content;
    }
    auto* record = static_cast<guest_thread*>(runtime_low_alloc(sizeof(guest_thread)));
    if (record == nullptr) {
        return static_cast<int32_t>(0x8002000C);
    }
    record->attributes = content;
    record->detached = content.detach_state;
    record->start = start;
    record->argument = argument;
    CopyName(record->name, name != nullptr ? name : "guest");
    // A 16 KiB request is raised to 64 KiB, which gives a 320 KiB host stack.
    const uint64_t stack = content.stack_size > kMinStack ? content.stack_size : kMinStack;

    pthread_attr_t host_attr;
    pthread_attr_init(&host_attr);
    pthread_attr_setstacksize(&host_attr, stack + kHostStackExtra);
    {
        // The record is linked and handed out before the thread starts, so the new thread can
        // already be found by its handle when its first instructions run.
        std::lock_guard<std::mutex> guard(lock);
        record->next = threads;
        threads = record;
    }
    *out = record;
    pthread_t host;
    const int r = pthread_create(&host, &host_attr, HostStart, record);
    pthread_attr_destroy(&host_attr);
    if (r != 0) {
        Host::Stop({Host::ExitCode::Limit}, "STOP: host pthread_create failed: %d\n", r);
    }
    if (record->detached) {
        pthread_detach(host);
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        record->host = host;
        ++created;
    }
    std::printf("Runtime: guest thread '%s' created (stack=%llu, prio=%d)\n", record->name,
                static_cast<unsigned long long>(stack), content.priority);
    return 0;
}

// Read once, before main: the lock paths test it inline.
int64_t runtime_slow_wait_ms = SlowWaitThresholdMs();

uint64_t runtime_wait_stamp() {
    const int64_t now = Host::MonotonicNs();
    // Never returns 0, which leaves that value free to mean that no stamp was taken.
    return now > 0 ? static_cast<uint64_t>(now) : 1;
}

void runtime_wait_report(const char* what, uint64_t start, const char* object_name, long long value) {
    const int64_t elapsed = Host::MonotonicNs() - static_cast<int64_t>(start);
    // A threshold of 5 means 5,000,000 ns. With 0 this test lets every wait through, so callers
    // check that tracing is on first.
    if (elapsed < runtime_slow_wait_ms * 1000000) {
        return;
    }
    if (slow_wait_lines.fetch_add(1, std::memory_order_relaxed) >= 4000) {
        return;
    }
    // Printing may change errno, and the code that waited may still need its value.
    const int saved = errno;
    std::fprintf(stderr, "Slow wait: %s %.1f ms, thread '%s' %s %lld\n", what,
                 static_cast<double>(elapsed) / 1e6, current != nullptr ? current->name : "host",
                 object_name != nullptr ? object_name : "", value);
    errno = saved;
}

void runtime_thread_report() {
    std::lock_guard<std::mutex> guard(lock);
    std::printf("Runtime: guest threads created=%zu, exited=%zu, joined=%zu\n", created, exited,
                joined_count);
}
