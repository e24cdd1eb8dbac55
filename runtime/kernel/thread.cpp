// Guest threads: records, thread control blocks, static TLS, attach and
// creation, and the slow-wait tracing.
#include "runtime/kernel/thread.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <linux/futex.h>
#include <string>
#include <sys/mman.h>
#include <vector>
#include <sys/syscall.h>
#include <unistd.h>

#include "host/fault.h"
#include "host/sleep.h"
#include "host/stop.h"
#include "host/thread_block.h"
#include "host/thread_name.h"
#include "host/thread_snapshot.h"
#include "common/guest_abi.h"
#include "runtime/memory/lowmem.h"
#include "runtime/switches.h"
#include "runtime/kernel/thread_internal.h"

namespace {

constexpr uint64_t kTcbArea = 256;
constexpr uint64_t kMinStack = 64 * 1024;
constexpr uint64_t kHostStackExtra = 256 * 1024;

// Static TLS description.
const void* tls_template = nullptr;
uint64_t tls_filesz = 0;
uint64_t tls_memsz = 0;
uint64_t tls_align = 16;

// One process-wide, zero-filled dynamic thread vector shared by all TCBs.
uint64_t shared_dtv[3] = {};

std::atomic<int> tls_slot{-1};

std::mutex lock;
guest_thread* threads = nullptr;
guest_thread_attr* attributes = nullptr;
// Counted without the lock (the report reads them under it).
std::atomic<std::size_t> created{0};
std::atomic<std::size_t> exited{0};
std::atomic<std::size_t> joined_count{0};
// Every record, for lock-free lookups by the reports.
std::atomic<guest_thread*> chain{nullptr};

constexpr std::size_t kAltStackBytes = 128 * 1024;

thread_local guest_thread* current = nullptr;

std::atomic<bool> fpu_reported{false};
std::atomic<uint32_t> slow_wait_lines{0};

constinit Switches::Flag move_to_front{"TARVEX_THREAD_FRONT", Switches::Rule::OffOnZero};

bool MoveToFront() {
    return move_to_front.On();
}

// Off (0) when unset or 0; a value that is no whole number of
// milliseconds ("10ms") is named and off.
int64_t SlowWaitThresholdMs() {
    static constinit Switches::Text slow_waits{"TARVEX_SLOW_WAITS"};
    return Host::NumberSwitch("TARVEX_SLOW_WAITS", slow_waits.CString());
}

unsigned TakeSlot() {
    int slot = tls_slot.load(std::memory_order_acquire);
    if (slot >= 0) {
        return static_cast<unsigned>(slot);
    }
    static std::once_flag once;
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
    return (value + alignment - 1) / alignment * alignment;
}

// Bytes of a storage block: the TLS image, the TCB area and, for an
// alignment above the 64 bytes blocks come with, room to move up.
uint64_t StorageBytes() {
    const uint64_t align = tls_align;
    return AlignUp(tls_memsz, align) + kTcbArea + (align > 64 ? align : 0);
}

// Storage block with the TLS image below the TCB (x86-64 variant II), in
// raw (StorageBytes, zeroed) or, when null, a block of its own.
void Attach(guest_thread* record, uint8_t* raw) {
    const uint64_t align = tls_align;
    const uint64_t image_room = AlignUp(tls_memsz, align);
    if (raw == nullptr) {
        raw = static_cast<uint8_t*>(runtime_low_alloc(StorageBytes()));
    }
    if (raw == nullptr) {
        Host::Stop({Host::ExitCode::Failure}, "Cannot allocate guest TLS\n");
    }
    uint8_t* block = reinterpret_cast<uint8_t*>(
        AlignUp(reinterpret_cast<uint64_t>(raw), align > 64 ? align : 1));
    if (tls_template != nullptr && tls_filesz != 0) {
        std::memcpy(block, tls_template, tls_filesz);
    }
    auto* tcb = reinterpret_cast<uint64_t*>(block + image_room);
    tcb[0] = reinterpret_cast<uint64_t>(tcb);
    tcb[1] = reinterpret_cast<uint64_t>(shared_dtv);
    tcb[2] = reinterpret_cast<uint64_t>(record);
    record->tcb = reinterpret_cast<uint64_t>(tcb);
    record->storage = block;
    const unsigned slot = TakeSlot();
    if (!Host::SetThreadSlot(slot, record->tcb)) {
        Host::Stop({Host::ExitCode::Limit}, "STOP: TlsSetValue failed (%lu)\n",
                   static_cast<unsigned long>(errno));
    }
    current = record;
}

// Links a new record into the list and the lock-free chain. Lock held.
void PushLocked(guest_thread* record) {
    record->next = threads;
    threads = record;
    record->chain = chain.load(std::memory_order_relaxed);
    chain.store(record, std::memory_order_release);
}

void SetDescription(guest_thread* record) {
    char text[sizeof(record->description)];
    std::snprintf(text, sizeof(text), "guest:%s", record->name);
    std::memcpy(record->description, text, sizeof(text));
}

bool Describe(uint32_t tid, char* out, std::size_t size) {
    return runtime_thread_description(tid, out, size);
}
[[maybe_unused]] const bool describer_set = (Host::SetThreadDescriber(&Describe), true);

// The record stays in the chain; a reused thread id must not find it.
void Finish(guest_thread* record) {
    __atomic_store_n(&record->tid, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&record->finished, 1, __ATOMIC_RELEASE);
    exited.fetch_add(1, std::memory_order_relaxed);
}

// Alternate signal stacks (with a guard page below) of finished threads,
// for the next ones: mapping and unmapping them per thread costs more than
// the rest of a thread's start.
std::mutex alt_lock;
std::vector<uint8_t*> alt_free;

uint8_t* TakeAltStack() {
    {
        std::lock_guard<std::mutex> guard(alt_lock);
        if (!alt_free.empty()) {
            uint8_t* stack = alt_free.back();
            alt_free.pop_back();
            return stack;
        }
    }
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, kAltStackBytes + page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        return nullptr;
    }
    mprotect(map, page, PROT_NONE);
    return static_cast<uint8_t*>(map) + page;
}

void GiveBackAltStack(uint8_t* stack) {
    std::lock_guard<std::mutex> guard(alt_lock);
    alt_free.push_back(stack);
}

// The parts of the record's allocation after the record itself.
uint64_t RecordBytes() {
    return AlignUp(sizeof(guest_thread), 64);
}
uint8_t* StorageOf(guest_thread* record) {
    return reinterpret_cast<uint8_t*>(record) + RecordBytes();
}

// Calls the start routine; thread exit comes back here through the jump
// buffer (the result is stored either way).
__attribute__((noinline)) void RunEntry(guest_thread* record) {
    if (port_setjmp(&record->exit_jump) == 0) {
        using entry_fn = GUEST_ABI uint64_t (*)(uint64_t);
        const uint64_t result = reinterpret_cast<entry_fn>(record->start)(record->argument);
        record->result = result;
    }
}

// Everything after the host thread exists is done by the thread itself, off
// its creator's path.
void* HostStart(void* argument) {
    auto* record = static_cast<guest_thread*>(argument);
    runtime_orbis_fpu();
    if (!fpu_reported.load(std::memory_order_relaxed) && !fpu_reported.exchange(true)) {
        std::printf("Runtime: first guest thread FPU state MXCSR %#x (PS4: 0x9fc0)\n",
                    __builtin_ia32_stmxcsr());
    }
    __atomic_store_n(&record->tid, Host::CurrentThreadId(), __ATOMIC_RELAXED);
    // The slots of the thread's slot block live here, at the top of its
    // stack, for the thread's whole life; only they are ever read through
    // the block's base.
    alignas(64) uint64_t slots[Host::kThreadSlotCount] = {};
    Host::UseThreadBlock(
        reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(slots) - Host::kThreadSlotBase));
    Attach(record, StorageOf(record));
    Host::SetCurrentThreadName(record->name); // the kernel keeps 15 bytes of it
    runtime_thread_describe_self();
    // Faults on a bad stack need the alternate signal stack.
    uint8_t* alt_stack = TakeAltStack();
    if (alt_stack != nullptr && !Host::UseAltStack(alt_stack, kAltStackBytes)) {
        GiveBackAltStack(alt_stack);
        alt_stack = nullptr;
    }
    RunEntry(record);
    guest_thread* self = current;
    runtime_thread_keys_cleanup();
    if (alt_stack != nullptr) {
        // Off before the stack goes back: another thread may take it, and
        // some runtimes release whatever stack is still set at thread exit.
        Host::DropAltStack();
        GiveBackAltStack(alt_stack);
    }
    Finish(self);
    return reinterpret_cast<void*>(self->result);
}

} // namespace

namespace thread_internal {

std::mutex& Lock() {
    return lock;
}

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
    for (guest_thread_attr** link = &attributes; *link != nullptr; link = &(*link)->next) {
        if (*link == attr) {
            *link = attr->next;
            return true;
        }
    }
    return false;
}

void CountJoined() {
    joined_count.fetch_add(1, std::memory_order_relaxed);
}

guest_thread_attr_content AttrInitDefaults() {
    guest_thread_attr_content a = CreateDefaults();
    a.inherit = 4;
    a.guard_size = 4096;
    return a;
}

} // namespace thread_internal

uint64_t runtime_thread_tcb_offset() {
    return Host::kThreadSlotBase + 8 * TakeSlot();
}

void runtime_set_main_tls(const void* init_image, uint64_t file_size, uint64_t memory_size,
                          uint64_t alignment) {
    tls_template = init_image;
    tls_filesz = file_size;
    tls_memsz = memory_size;
    tls_align = alignment == 0 ? 16 : alignment;
}

guest_thread* runtime_thread_current() {
    if (current != nullptr) {
        return current;
    }
    auto* record = static_cast<guest_thread*>(runtime_low_alloc(sizeof(guest_thread)));
    if (record == nullptr) {
        Host::Stop({Host::ExitCode::Failure}, "Cannot allocate guest thread\n");
    }
    record->attributes = CreateDefaults();
    record->host = pthread_self();
    record->host_thread = 1;
    CopyName(record->name, "host");
    record->tid = Host::CurrentThreadId();
    record->host_ready = 1;
    Attach(record, nullptr);
    std::lock_guard<std::mutex> guard(lock);
    PushLocked(record);
    return record;
}

guest_thread* runtime_thread_attach_host(const char* name) {
    guest_thread* record = runtime_thread_current();
    CopyName(record->name, name != nullptr ? name : "host");
    return record;
}

void runtime_thread_attach_main() {
    guest_thread* record = runtime_thread_attach_host("main");
    runtime_thread_describe_self();
    Host::SetCurrentThreadName(record->description);
}

void runtime_orbis_fpu() {
    __builtin_ia32_ldmxcsr(0x9FC0);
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
        content = a->content;
    }
    // The record and the thread's storage block in one allocation.
    auto* record = static_cast<guest_thread*>(runtime_low_alloc(RecordBytes() + StorageBytes()));
    if (record == nullptr) {
        return static_cast<int32_t>(0x8002000C);
    }
    record->attributes = content;
    record->detached = content.detach_state;
    record->start = start;
    record->argument = argument;
    CopyName(record->name, name != nullptr ? name : "guest");
    const uint64_t stack = content.stack_size > kMinStack ? content.stack_size : kMinStack;

    pthread_attr_t host_attr;
    pthread_attr_init(&host_attr);
    pthread_attr_setstacksize(&host_attr, stack + kHostStackExtra);
    if (content.detach_state != 0) {
        pthread_attr_setdetachstate(&host_attr, PTHREAD_CREATE_DETACHED);
    }
    {
        // Listed before it starts, so that the thread finds itself; joins
        // and detaches wait for the host handle (runtime_thread_wait_host).
        std::lock_guard<std::mutex> guard(lock);
        PushLocked(record);
    }
    __atomic_store_n(out, record, __ATOMIC_RELEASE); // other guest threads may read it now
    pthread_t host;
    const int r = pthread_create(&host, &host_attr, HostStart, record);
    pthread_attr_destroy(&host_attr);
    if (r != 0) {
        Host::Stop({Host::ExitCode::Limit}, "STOP: host pthread_create failed: %d\n", r);
    }
    record->host = host;
    if (__atomic_exchange_n(&record->host_ready, 1, __ATOMIC_RELEASE) == 2) {
        syscall(SYS_futex, &record->host_ready, FUTEX_WAKE_PRIVATE, INT32_MAX);
    }
    created.fetch_add(1, std::memory_order_relaxed);
    std::printf("Runtime: guest thread '%s' created (stack=%llu, prio=%d)\n", record->name,
                static_cast<unsigned long long>(stack), content.priority);
    return 0;
}

void runtime_thread_wait_host(guest_thread* record) {
    uint32_t state = __atomic_load_n(&record->host_ready, __ATOMIC_ACQUIRE);
    while (state != 1) {
        // 2 tells the creator that someone sleeps on the word.
        if (state == 0 && !__atomic_compare_exchange_n(&record->host_ready, &state, 2, false,
                                                       __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE)) {
            continue;
        }
        syscall(SYS_futex, &record->host_ready, FUTEX_WAIT_PRIVATE, 2, nullptr);
        state = __atomic_load_n(&record->host_ready, __ATOMIC_ACQUIRE);
    }
}

bool runtime_thread_description(uint32_t tid, char* out, std::size_t size) {
    if (tid == 0 || size == 0) {
        return false;
    }
    for (guest_thread* t = chain.load(std::memory_order_acquire); t != nullptr; t = t->chain) {
        if (__atomic_load_n(&t->tid, __ATOMIC_RELAXED) == tid && t->description[0] != '\0') {
            std::snprintf(out, size, "%s", t->description);
            return true;
        }
    }
    return false;
}

void runtime_thread_describe_self() {
    SetDescription(runtime_thread_current());
}

// Read once, before main: the lock paths test it inline.
int64_t runtime_slow_wait_ms = SlowWaitThresholdMs();

uint64_t runtime_wait_stamp() {
    const int64_t now = Host::MonotonicNs();
    return now > 0 ? static_cast<uint64_t>(now) : 1;
}

void runtime_wait_report(const char* what, uint64_t start, const char* object_name,
                         long long value) {
    const int64_t elapsed = Host::MonotonicNs() - static_cast<int64_t>(start);
    if (elapsed < runtime_slow_wait_ms * 1000000) {
        return;
    }
    if (slow_wait_lines.fetch_add(1, std::memory_order_relaxed) >= 4000) {
        return;
    }
    const int saved = errno;
    std::fprintf(stderr, "Slow wait: %s %.1f ms, thread '%s' %s %lld\n", what,
                 static_cast<double>(elapsed) / 1e6, current != nullptr ? current->name : "host",
                 object_name != nullptr ? object_name : "", value);
    errno = saved;
}

void runtime_thread_report() {
    std::lock_guard<std::mutex> guard(lock);
    std::printf("Runtime: guest threads created=%zu, exited=%zu, joined=%zu\n", created.load(),
                exited.load(), joined_count.load());
}
