// Thread keys with destructors and one-time initialisation. Keys made
// repeatedly from a few known creator sites share one key, and two of those
// keys lazily give threads a seeded random-generator state.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sched.h>
#include <unistd.h>

#include "common/guest_abi.h"
#include "runtime/kernel/kernel.h"
#include "runtime/loader/resolver.h"
#include "runtime/switches.h"
#include "runtime/kernel/thread.h"

namespace {

// Gives the guest thread-specific keys and run-once calls. Creation and deletion change the shared
// slot table under key_lock, while get and set check a slot through its atomic fields and keep the
// value in a thread-local array indexed by key. The guest entries pass on their return address,
// which decides whether a creator shares an existing key and whether an empty key yields generator
// state. At thread end runtime_thread_keys_cleanup runs the destructors and frees that state.
constexpr int32_t kInval = static_cast<int32_t>(0x80020016);
constexpr int32_t kAgain = static_cast<int32_t>(0x80020023);
// Key 0 is never handed out, so 255 keys are usable.
constexpr unsigned kKeys = 256;
// 4992 bytes of generator words followed by a 4-byte index.
constexpr std::size_t kLazyBytes = 4996;

struct key_slot {
    // Read without the lock by get/set; written under key_lock.
    std::atomic<uint32_t> used;
    std::atomic<uint32_t> lazy;
    std::atomic<uint64_t> destructor;
    // Not atomic, so it may be touched only while key_lock is held.
    uint64_t creator;
};

std::mutex key_lock;
key_slot keys[kKeys];

// 0 stands for no value, so storing 0 looks the same to a reader as never having set the key.
thread_local uint64_t values[kKeys];
// One block per thread, shared by all lazy keys and owned by the thread until its cleanup.
thread_local uint8_t* lazy_state = nullptr;

std::atomic<uint32_t> trace_lines{0};

constinit Switches::Flag tracing{"TARVEX_KEY_TRACE", Switches::Rule::AnyValue};

bool Tracing() {
    return tracing.On();
}

bool TraceLine() {
    // The counter moves only while tracing is on. Numbers 0 to 399 print, so the limit is 400
    // lines for all threads together.
    return Tracing() && trace_lines.fetch_add(1, std::memory_order_relaxed) < 400;
}

unsigned long ThreadId() {
    return static_cast<unsigned long>(gettid());
}

bool SingletonSite(uint64_t creator) {
    // Compares just the low 12 bits, which stay the same when a module is loaded at another
    // page-aligned base: 0x401BED and 0x7F2BED both match 0xBED.
    switch (creator & 0xFFF) {
    case 0xBED:
    case 0xC0E:
    case 0xDB3:
    case 0xDD4:
    case 0xF82:
    case 0xFA3:
        return true;
    default:
        return false;
    }
}

// Both values are also singleton sites, so a lazy key is always a shared one.
bool LazySite(uint64_t creator) {
    return (creator & 0xFFF) == 0xF82 || (creator & 0xFFF) == 0xFA3;
}

bool InUse(uint32_t key) {
    // The range test comes first and protects the array access. The acquire load pairs with the
    // release store in runtime_key_create_by, so a key seen as used also has its lazy flag and
    // destructor visible.
    return key >= 1 && key < kKeys && keys[key].used.load(std::memory_order_acquire) != 0;
}

uint8_t* LazyState(uint32_t key, uint64_t caller) {
    if (lazy_state != nullptr) {
        return lazy_state;
    }
    auto* state = static_cast<uint8_t*>(std::calloc(1, kLazyBytes));
    if (state == nullptr) {
        // An allocation failure reaches the guest as a null value, and the next get tries again.
        return nullptr;
    }
    uint32_t word[624];
    // Mixing in the thread id gives each thread its own sequence. The loop below is the standard
    // MT19937 seeding, which relies on 32-bit wrap-around.
    word[0] = static_cast<uint32_t>(ThreadId()) ^ 0xF7A0B5ECu;
    for (uint32_t i = 1; i < 624; ++i) {
        word[i] = 1812433253u * (word[i - 1] ^ (word[i - 1] >> 30)) + i;
    }
    // Fills the first 2496 bytes (624 words of 4); the rest up to the index stays zero from
    // calloc.
    std::memcpy(state, word, sizeof(word));
    // An index equal to the word count marks the block as used up, so the generator has to produce
    // fresh words before its first output.
    const uint32_t index = 624;
    std::memcpy(state + 4992, &index, 4);
    lazy_state = state;
    std::fprintf(stderr, "Runtime: lazy MT19937 TLS initialized for key %u at %p (thread %lu)\n",
                 key, reinterpret_cast<void*>(caller), ThreadId());
    return state;
}

// Has to be expanded in the guest entry itself, and that entry must be noinline. In a helper or an
// inlined body it would give an address other than the guest's call site.
#define RETURN_ADDRESS()                                                                           \
    reinterpret_cast<uint64_t>(__builtin_extract_return_addr(__builtin_return_address(0)))

int32_t KeySet(uint32_t key, uint64_t value, uint64_t caller) {
    if (!InUse(key)) {
        return kInval;
    }
    // Needs no lock, since the array belongs to the calling thread.
    values[key] = value;
    if (TraceLine()) {
        std::fprintf(stderr, "Key %u = %p by %p on thread %lu\n", key,
                     reinterpret_cast<void*>(value), reinterpret_cast<void*>(caller), ThreadId());
    }
    return 0;
}

// Frees the slot without running any destructor. Deleting a key that is not in use returns kInval.
int32_t KeyDelete(uint32_t key) {
    if (key < 1 || key >= kKeys) {
        return kInval;
    }
    std::lock_guard<std::mutex> guard(key_lock);
    const bool was_used = keys[key].used.load(std::memory_order_relaxed) != 0;
    keys[key].used.store(0, std::memory_order_release);
    keys[key].lazy.store(0, std::memory_order_relaxed);
    keys[key].destructor.store(0, std::memory_order_relaxed);
    keys[key].creator = 0;
    return was_used ? 0 : kInval;
}

__attribute__((noinline)) GUEST_ABI int32_t key_create(uint32_t* key, uint64_t destructor) {
    return runtime_key_create_by(key, destructor, RETURN_ADDRESS());
}
__attribute__((noinline)) GUEST_ABI int32_t posix_key_create(uint32_t* key, uint64_t destructor) {
    // The posix forms return the bare error number: 0x80020016 becomes 22, 0x80020023 becomes 35,
    // and 0 stays 0.
    return runtime_key_create_by(key, destructor, RETURN_ADDRESS()) & 0xFFFF;
}
GUEST_ABI int32_t key_delete(uint32_t key) {
    return KeyDelete(key);
}
GUEST_ABI int32_t posix_key_delete(uint32_t key) {
    return KeyDelete(key) & 0xFFFF;
}
__attribute__((noinline)) GUEST_ABI int32_t key_set(uint32_t key, uint64_t value) {
    return KeySet(key, value, RETURN_ADDRESS());
}
__attribute__((noinline)) GUEST_ABI int32_t posix_key_set(uint32_t key, uint64_t value) {
    return KeySet(key, value, RETURN_ADDRESS()) & 0xFFFF;
}
__attribute__((noinline)) GUEST_ABI void* key_get(uint32_t key) {
    return runtime_key_get_by(key, RETURN_ADDRESS());
}

int32_t Once(int32_t* word, uint64_t routine) {
    if (word == nullptr || routine == 0) {
        return kInval;
    }
    // The word goes from 0 (not run) to 2 (running) to 1 (done). One thread wins the exchange and
    // runs the routine; the others yield until they see 1, so the routine must return for them to
    // go on.
    for (;;) {
        int32_t state = __atomic_load_n(word, __ATOMIC_ACQUIRE);
        if (state == 1) {
            return 0;
        }
        if (state == 0 && __atomic_compare_exchange_n(word, &state, 2, false, __ATOMIC_ACQ_REL,
                                                      __ATOMIC_ACQUIRE)) {
            reinterpret_cast<GUEST_ABI void (*)()>(routine)();
            // The release store pairs with the acquire load above, so whoever sees 1 also sees
            // everything the routine wrote.
            __atomic_store_n(word, 1, __ATOMIC_RELEASE);
            return 0;
        }
        if (state == 2) {
            sched_yield();
        }
    }
}
GUEST_ABI int32_t thread_once(int32_t* word, uint64_t routine) {
    return Once(word, routine);
}
GUEST_ABI int32_t posix_once(int32_t* word, uint64_t routine) {
    return Once(word, routine) & 0xFFFF;
}

#undef RETURN_ADDRESS

} // namespace

int32_t runtime_key_create_by(uint32_t* key, uint64_t destructor, uint64_t creator) {
    if (key == nullptr) {
        return kInval;
    }
    // Held over both the search and the claim, so two threads arriving from the same singleton
    // site cannot end up with two keys.
    std::lock_guard<std::mutex> guard(key_lock);
    if (SingletonSite(creator)) {
        for (uint32_t k = 1; k < kKeys; ++k) {
            // Compares the full address, so sites that merely share the low 12 bits keep separate
            // keys. A reused key keeps the destructor it was first created with.
            if (keys[k].used.load(std::memory_order_relaxed) && keys[k].creator == creator) {
                *key = k;
                if (TraceLine()) {
                    std::fprintf(stderr, "Key %u reused for singleton %p on thread %lu\n", k,
                                 reinterpret_cast<void*>(creator), ThreadId());
                }
                return 0;
            }
        }
    }
    for (uint32_t k = 1; k < kKeys; ++k) {
        if (keys[k].used.load(std::memory_order_relaxed) == 0) {
            keys[k].lazy.store(LazySite(creator) ? 1 : 0, std::memory_order_relaxed);
            keys[k].destructor.store(destructor, std::memory_order_relaxed);
            keys[k].creator = creator;
            // Stored last: a thread reading without the lock must not see the slot in use before
            // its other fields are set.
            keys[k].used.store(1, std::memory_order_release);
            *key = k;
            if (TraceLine()) {
                std::fprintf(stderr, "Key %u created by %p on thread %lu\n", k,
                             reinterpret_cast<void*>(creator), ThreadId());
            }
            return 0;
        }
    }
    // All 255 slots are taken; *key is left unwritten.
    return kAgain;
}

void* runtime_key_get_by(uint32_t key, uint64_t caller) {
    if (key < 1 || key >= kKeys) {
        return nullptr;
    }
    if (values[key] != 0) {
        return reinterpret_cast<void*>(values[key]);
    }
    // A stored value wins over the lazy state, which is offered only while the value is 0. A
    // caller whose address ends in 0x79D gets null instead and so can see that nothing was set.
    if (InUse(key) && keys[key].lazy.load(std::memory_order_relaxed) && (caller & 0xFFF) != 0x79D) {
        return LazyState(key, caller);
    }
    return nullptr;
}

void runtime_thread_keys_cleanup() {
    using destructor_fn = GUEST_ABI void (*)(void*);
    // A destructor may set keys again, so the sweep repeats until a pass runs none, with four
    // passes as the limit. It works on thread-local values and so must run on the ending thread.
    for (int pass = 0; pass < 4; ++pass) {
        bool ran = false;
        for (uint32_t k = 1; k < kKeys; ++k) {
            const uint64_t value = values[k];
            const uint64_t destructor = keys[k].destructor.load(std::memory_order_relaxed);
            if (value == 0 || !InUse(k) || destructor == 0) {
                continue;
            }
            // Cleared before the call, so that a value the destructor stores under the same key
            // survives for the next pass.
            values[k] = 0;
            reinterpret_cast<destructor_fn>(destructor)(reinterpret_cast<void*>(value));
            ran = true;
        }
        if (!ran) {
            break;
        }
    }
    // Freed after the passes, because a destructor may still fetch a lazy key. This block is never
    // stored in values, so no destructor receives it.
    std::free(lazy_state);
    lazy_state = nullptr;
}

#define H(f) reinterpret_cast<void*>(&f)
const runtime_export runtime_key_exports[] = {
    {"scePthreadOnce", H(thread_once)},          {"pthread_once", H(posix_once)},
    {"scePthreadKeyCreate", H(key_create)},      {"scePthreadKeyDelete", H(key_delete)},
    {"scePthreadSetspecific", H(key_set)},       {"scePthreadGetspecific", H(key_get)},
    {"pthread_key_create", H(posix_key_create)}, {"pthread_key_delete", H(posix_key_delete)},
    {"pthread_setspecific", H(posix_key_set)},   {"pthread_getspecific", H(key_get)},
};
#undef H
// The extern declaration in kernel.h gives this const external linkage, which kernel.cpp needs to
// search the table.
const unsigned runtime_key_export_count =
    sizeof(runtime_key_exports) / sizeof(runtime_key_exports[0]);
