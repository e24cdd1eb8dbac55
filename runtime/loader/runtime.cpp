// Import resolution and linking, and the C library and kernel entries that
// the resolver serves itself.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "gpu/shim/tarvexgpu.h"
#include "host/stop.h"
#include "host/system.h"
#include "host/vm.h"
#include "runtime/loader/boot.h"
#include "runtime/loader/import_names.h"
#include "runtime/loader/resolver.h"
#include "runtime/loader/runtime.h"

namespace runtime_state {
// Counters that the entries below raise and runtime_report prints. Those for guards and memory
// calls are atomic because several guest threads may be in these entries at once.
uint64_t calls_init = 0;
uint64_t calls_atexit = 0;
uint64_t calls_cxa = 0;
std::atomic<uint64_t> guards_acquired{0};
std::atomic<uint64_t> guards_released{0};
std::atomic<uint64_t> memory_calls{0};
} // namespace runtime_state

namespace {

using namespace runtime_state;

// Null until the guest calls guest_set_heap_api; runtime_application_heap_api hands it on.
void* application_heap_api = nullptr;
// One 32-byte stub per import, at 32 * import index. Null with size 0 until runtime_link has run.
uint8_t* trap_stubs = nullptr;
std::size_t trap_stubs_size = 0;
// One inaccessible page per import for data that nothing provides, plus a spare page at the end.
uint8_t* guard_block = nullptr;

// Numbering starts at 1 because a guard_owner of 0 means that the thread has no number yet, and a
// guard word of 0 means that nobody holds the guard.
std::atomic<uint32_t> next_guard_owner{1};
thread_local uint32_t guard_owner = 0;

// Rewrites "NID#libScePosix" to "NID#libkernel" (NID part of at most 100
// characters); returns the text to use.
const char* PosixToKernel(const char* name, char (&buffer)[128]) {
    static const char kPosix[] = "#libScePosix";
    const std::size_t length = std::strlen(name);
    const std::size_t suffix = sizeof(kPosix) - 1;
    // The length test comes first, so the suffix pointer never lies before the text. The limit of
    // 100 keeps the result within the buffer: at most 100 characters and the 11 bytes of
    // "#libkernel" with its terminator, 111 of 128.
    if (length < suffix || std::strcmp(name + length - suffix, kPosix) != 0 ||
        length - suffix > 100) {
        return name;
    }
    std::memcpy(buffer, name, length - suffix);
    std::memcpy(buffer + length - suffix, "#libkernel", sizeof("#libkernel"));
    return buffer;
}

// Guest entries served by the resolver.

GUEST_ABI void init_env() {
    ++calls_init;
    std::printf("Runtime: _init_env returned (verified libc implementation: RET)\n");
}

// Registers with a null owner and kind 0, so such a handler runs only in a runtime_finalize(0),
// never in one for a particular owner. Returns -1 for a null handler, which is not counted, and
// when the handler list cannot grow.
GUEST_ABI int guest_atexit(void* handler) {
    if (handler == nullptr) {
        return -1;
    }
    ++calls_atexit;
    return runtime_exit_handler_add(handler, nullptr, nullptr, 0);
}

// Unlike guest_atexit this keeps the argument and the owner, by which guest_finalize can later run
// just that owner's handlers.
GUEST_ABI int guest_cxa_atexit(void* handler, void* argument, void* owner) {
    if (handler == nullptr) {
        return -1;
    }
    ++calls_cxa;
    return runtime_exit_handler_add(handler, argument, owner, 1);
}

GUEST_ABI void guest_libc_exit(int status) {
    std::printf("Runtime: guest requested exit(%d)\n", status);
    // Owner 0 matches every handler still active. The list is searched again from its end after
    // each call, so a handler registered by a running handler is run too.
    runtime_finalize(0);
    // Video output presents on its own thread: it stops before the exit
    // handlers run.
    tarvexgpu_stop_output();
    runtime_report();
    std::exit(status); // the game's own status, not one of ours
}

// A null owner becomes 0 and so runs the handlers of all owners.
GUEST_ABI void guest_finalize(void* owner) {
    runtime_finalize(reinterpret_cast<uint64_t>(owner));
}

// Returns 1 when the caller must run the initializer and then call guard_release or guard_abort, 0
// when the object is ready. The guard word has three states: 0 is free, bit 0 set is done, and a
// thread number in the upper half is an initializer in progress.
GUEST_ABI int guard_acquire(uint64_t* guard) {
    auto* word = reinterpret_cast<std::atomic<uint64_t>*>(guard);
    if (word->load() & 1) {
        return 0;
    }
    if (guard_owner == 0) {
        guard_owner = next_guard_owner.fetch_add(1);
    }
    // Thread number 3 gives 0x300000000: the lower half stays 0, so a claimed guard is never taken
    // for a finished one.
    const uint64_t mine = uint64_t(guard_owner) << 32;
    for (;;) {
        uint64_t expected = 0;
        // On failure the exchange puts the word's current value into expected, which the two tests
        // below examine. That is why expected is set back to 0 on each round.
        if (word->compare_exchange_strong(expected, mine)) {
            ++guards_acquired;
            return 1;
        }
        if (expected & 1) {
            return 0;
        }
        // This thread already holds the guard, so its initializer has come back to the same object
        // and waiting would never end. A claim by another thread goes on to the yield instead.
        if ((expected >> 32) == guard_owner) {
            Host::Stop({Host::ExitCode::Limit},
                       "STOP: recursive/concurrent static initialization is not supported yet\n");
        }
        // Lets the initializing thread run. If it gives up through guard_abort the word is 0
        // again, and a waiting thread claims it on a later round.
        sched_yield();
        if (word->load() & 1) {
            return 0;
        }
    }
}

// Storing 1 sets the done bit and drops the owner in one step. The store is sequentially
// consistent, so a thread that sees the bit also sees the finished object.
GUEST_ABI void guard_release(uint64_t* guard) {
    reinterpret_cast<std::atomic<uint64_t>*>(guard)->store(1);
    ++guards_released;
}

// Clears the owner half and keeps the lower one: 0x300000000 becomes 0, so the next guard_acquire
// can claim the guard and try the initializer again.
GUEST_ABI void guard_abort(uint64_t* guard) {
    reinterpret_cast<std::atomic<uint64_t>*>(guard)->fetch_and(0xFFFFFFFFull);
}

// Reached when a guest function finds its saved canary changed; the reference value is
// stack_canary, whose address runtime_resolve gives out.
GUEST_ABI void stack_fail() {
    Host::Stop({Host::ExitCode::StackSmash}, "STOP: guest stack protector detected corruption\n");
}

// The counter in this and the next three entries is relaxed, since it is only a total and orders
// no other memory.
GUEST_ABI void* guest_memset(void* d, int c, std::size_t n) {
    memory_calls.fetch_add(1, std::memory_order_relaxed);
    return std::memset(d, c, n);
}
GUEST_ABI void* guest_memcpy(void* d, const void* s, std::size_t n) {
    memory_calls.fetch_add(1, std::memory_order_relaxed);
    return std::memcpy(d, s, n);
}
GUEST_ABI void* guest_memmove(void* d, const void* s, std::size_t n) {
    memory_calls.fetch_add(1, std::memory_order_relaxed);
    return std::memmove(d, s, n);
}
GUEST_ABI int guest_memcmp(const void* a, const void* b, std::size_t n) {
    memory_calls.fetch_add(1, std::memory_order_relaxed);
    return std::memcmp(a, b, n);
}
GUEST_ABI std::size_t guest_strlen(const char* s) {
    return std::strlen(s);
}

GUEST_ABI uint64_t guest_procparam() {
    return loader::process_param;
}

GUEST_ABI int guest_set_heap_api(void* api) {
    application_heap_api = api;
    std::printf("Runtime: application heap API registered\n");
    return 0;
}

struct glue_entry {
    const char* import_name;
    void* function;
};

// Searched before the module resolvers, so an entry here wins over theirs. Names must be written
// with #libkernel, never #libScePosix, because runtime_resolve has replaced that library before it
// compares.
const glue_entry kGlue[] = {
    {"bzQExy189ZI#libc", reinterpret_cast<void*>(&init_env)},
    {"8G2LB+A3rzg#libc", reinterpret_cast<void*>(&guest_atexit)},
    {"tsvEmnenz48#libc", reinterpret_cast<void*>(&guest_cxa_atexit)},
    {"uMei1W9uyNo#libc", reinterpret_cast<void*>(&guest_libc_exit)},
    {"H2e8t5ScQGc#libc", reinterpret_cast<void*>(&guest_finalize)},
    {"3GPpjQdAMTw#libc", reinterpret_cast<void*>(&guard_acquire)},
    {"9rAeANT2tyE#libc", reinterpret_cast<void*>(&guard_release)},
    {"2emaaluWzUw#libc", reinterpret_cast<void*>(&guard_abort)},
    {"Ou3iL1abvng#libkernel", reinterpret_cast<void*>(&stack_fail)},
    {"8zTFvBIAIN8#libc", reinterpret_cast<void*>(&guest_memset)},
    {"Q3VBxCXhUHs#libc", reinterpret_cast<void*>(&guest_memcpy)},
    {"+P6FRGH4LfA#libc", reinterpret_cast<void*>(&guest_memmove)},
    {"DfivPArhucg#libc", reinterpret_cast<void*>(&guest_memcmp)},
    {"j4ViWNHEgww#libc", reinterpret_cast<void*>(&guest_strlen)},
    {"vNe1w4diLCs#libkernel", reinterpret_cast<void*>(&guest_tls_get_addr)},
    {"959qrazPIrg#libkernel", reinterpret_cast<void*>(&guest_procparam)},
    {"p5EcQeEeJAE#libkernel", reinterpret_cast<void*>(&guest_set_heap_api)},
};

const uint64_t kLibcInternalNeeded = 1;
const char kProgramName[] = "eboot.bin";
// The import resolves to the address of this pointer, not of the text: guest code loads the
// pointer from there and follows it to "eboot.bin".
const char* const kProgname = kProgramName;

// The index is not checked here; callers keep it below loader::import_count.
const char* ImportName(uint64_t index) {
    return loader::names[index];
}

// The library tarvex-bootwriter gives a function no names file names.
constexpr std::string_view kDefaultLibrary = "libc";

// Whether the loaded boot file names libraries: some import is in a library
// other than the default (none is without --names).
bool BootFileHasNames() {
    for (uint64_t i = 0; i < loader::import_count; ++i) {
        const std::string_view name = ImportName(i);
        const std::size_t mark = name.find('#');
        if (mark != std::string_view::npos && name.substr(mark + 1) != kDefaultLibrary) {
            return true;
        }
    }
    return false;
}

// The target of every trap stub: index of the import, the caller's first
// argument; the caller's return address is on the stack.
[[noreturn]] __attribute__((noinline)) GUEST_ABI void unresolved(uint64_t index,
                                                                 uint64_t first_argument) {
    // The stub arrives by a jump, not a call, so the return address on the stack is still the one
    // the guest's own call pushed.
    const uint64_t return_address =
        reinterpret_cast<uint64_t>(__builtin_extract_return_addr(__builtin_return_address(0)));
    // Must come before ImportName, which would read past the table with a bad index.
    if (index >= loader::import_count) {
        fail("bad import trap index");
    }
    const uint64_t offset = return_address - reinterpret_cast<uint64_t>(loader::image);
    std::printf("STOP: first unsupported PS4 import: %s (index %u)\n", ImportName(index),
                static_cast<unsigned>(index));
    std::printf("API: %s\n", runtime_import_name(ImportName(index)).c_str());
    std::printf("Caller return offset: 0x%llx; first argument: 0x%llx\n",
                static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(first_argument));
    for (uint64_t i = 0; i < loader::module_count; ++i) {
        const loader_module& m = loader::modules[i];
        // The first test keeps the subtraction from wrapping. With base 0x4000 and size 0x1000,
        // offset 0x4800 is inside and is printed as +0x800.
        if (offset >= m.base && offset - m.base < m.size) {
            std::printf("Caller in linked module %llu (%s): +0x%llx\n",
                        static_cast<unsigned long long>(i), i == 0 ? "libc.prx" : "system module",
                        static_cast<unsigned long long>(offset - m.base));
        }
    }
    runtime_report();
    std::printf("%s\n", entered_game
                            ? "Original guest entry instructions executed; game initialization is "
                              "incomplete."
                            : "Native libc initialization is incomplete; game entry has not run.");
    std::fflush(nullptr);
    Host::Exit(Host::ExitCode::Unsupported, Host::StopMode::Immediately);
}

// The resolver's answer for each import, asked once per import and kind
// (code and data imports resolve differently).
class import_answers {
public:
    explicit import_answers(uint64_t count) : answers_(count), asked_(count, 0) {}

    void* Resolve(uint64_t import, bool is_data) {
        const uint8_t bit = is_data ? 2 : 1;
        Answer& a = answers_[import];
        // The bit, not the pointer, tells whether the question was asked: null is an answer too,
        // and an unresolved import with many relocations must not walk the whole chain each time.
        if ((asked_[import] & bit) == 0) {
            (is_data ? a.data : a.code) = runtime_resolve(ImportName(import), is_data);
            asked_[import] |= bit;
        }
        return is_data ? a.data : a.code;
    }

private:
    struct Answer {
        void* code = nullptr;
        void* data = nullptr;
    };
    std::vector<Answer> answers_;
    std::vector<uint8_t> asked_; // bit 0 code asked, bit 1 data asked
};

// The bound place of a native binding, or null when the import is unbound.
void* BoundPlace(const boot_file& file, uint64_t import, uint64_t kind, uint64_t addend) {
    if (file.bound_kind[import] == 0) {
        return nullptr;
    }
    const uint64_t offset = file.bound_offset[import];
    uint64_t end = 0;
    // The bytes from the export up to and including the addressed one must lie in one segment.
    // Offset 0x100 with addend 8 asks for 9 bytes from 0x100, so that 0x108 is still inside. A sum
    // that overflows counts as out of range.
    const bool in_range = !__builtin_add_overflow(offset, addend, &end) &&
                          boot_segment_containing(file, offset, end - offset + 1) >= 0;
    if (file.bound_kind[import] != kind || !in_range) {
        fail("native export kind/range mismatch");
    }
    return file.block + offset + addend;
}

} // namespace

using namespace runtime_state;

void* runtime_application_heap_api() {
    return application_heap_api;
}

// Answers from the first source that knows the name: the glue table, the module resolvers in slot
// order, then the GPU side. Null leaves the choice of a native binding, stub or guard page to
// runtime_link.
void* runtime_resolve(const char* import_name, bool is_data) {
    // With bit 0 clear, as under --strict-imports, no host implementation is given out at all.
    if ((capabilities & 1) == 0 || import_name == nullptr) {
        return nullptr;
    }
    char buffer[128];
    // The name may point into the local buffer, so a resolver must not keep it after it returns.
    const char* name = PosixToKernel(import_name, buffer);
    // Data imports end in this block, so a function's address is never handed out as data.
    if (is_data) {
        if (std::strcmp(name, "f7uOxY9mM1U#libkernel") == 0) {
            return &stack_canary;
        }
        if (std::strcmp(name, "ZT4ODD2Ts9o#libSceLibcInternal") == 0) {
            return const_cast<uint64_t*>(&kLibcInternalNeeded);
        }
        if (std::strcmp(name, "djxxOmW6-aw#libkernel") == 0) {
            return const_cast<const char**>(&kProgname);
        }
        return nullptr;
    }
    for (const glue_entry& g : kGlue) {
        if (std::strcmp(name, g.import_name) == 0) {
            return g.function;
        }
    }
    // The enum order is the precedence: the first resolver with a non-null answer wins, and empty
    // slots are passed over.
    for (int slot = 0; slot < RESOLVER_COUNT; ++slot) {
        if (runtime_resolver_fn fn =
                runtime_module_resolver(static_cast<runtime_resolver_slot>(slot))) {
            if (void* f = fn(name)) {
                return f;
            }
        }
    }
    return tarvexgpu_resolve(name);
}

// Compares the name as given, without the libScePosix replacement; callers that need it do it
// first. The result points into the static table and is not to be freed.
const char* runtime_symbol(const char* import_name) {
    if (import_name == nullptr) {
        return nullptr;
    }
    for (std::size_t i = 0; i < import_names_count; ++i) {
        if (std::strcmp(import_names[i].import_name, import_name) == 0) {
            return import_names[i].function;
        }
    }
    return nullptr;
}

// Import names that the name table maps to the same function name share one row here. Rows with a
// null name are skipped.
void* runtime_lookup(const runtime_export* table, std::size_t count, const char* import_name) {
    if (table == nullptr || count == 0) {
        return nullptr;
    }
    const char* function = runtime_symbol(import_name);
    if (function == nullptr) {
        return nullptr;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (table[i].name != nullptr && std::strcmp(table[i].name, function) == 0) {
            return table[i].function;
        }
    }
    return nullptr;
}

// The name must not be null. The table is asked with the libScePosix replacement made, but the
// message shows the hash and library as they were given.
std::string runtime_import_name(const char* import_name) {
    char buffer[128];
    const char* function = runtime_symbol(PosixToKernel(import_name, buffer));
    if (function != nullptr && function[0] != '\0') {
        return function;
    }
    const std::string_view name = import_name;
    const std::size_t mark = name.find('#');
    // "abc#libFoo" gives hash abc "of library libFoo"; plain "abc" has no mark, so the whole text
    // is the hash.
    const std::string library = mark == std::string_view::npos
                                    ? "(no library given)"
                                    : "of library " + std::string(name.substr(mark + 1));
    const std::string said =
        "no name known for hash " + std::string(name.substr(0, mark)) + " " + library;
    // A boot file written without --names has every import in the default
    // library, where the table does not know those of other libraries.
    if (!BootFileHasNames()) {
        return said + "; a boot file gets its names from tarvex-bootwriter --names "
                      "(docs/boot-files.md)";
    }
    // Written with names, an import in the default library is one its names
    // file did not name.
    if (mark != std::string_view::npos && name.substr(mark + 1) == kDefaultLibrary) {
        return said + "; the names file the boot file was written with does not name it, and "
                      "tarvex-bootwriter puts such a function in libc";
    }
    return said;
}

void runtime_trap_stubs(void** address, std::size_t* size) {
    *address = trap_stubs;
    *size = trap_stubs_size;
}

// Builds the stubs and guard pages, then writes a 64-bit address at each relocation. It must run
// after the image is mapped and the GPU side started, whose functions it may link, and before
// boot_protect, as it writes into the image.
void runtime_link(const boot_file& file, bool native_bindings) {
    const std::size_t page = Host::PageSize();
    const uint64_t count = file.import_count;
    // Rounds up to whole pages. With 4096-byte pages, 1000 imports need 32032 bytes and get 32768;
    // the extra 32 bytes make it one page even with no imports.
    trap_stubs_size = (32 * count + 32 + page - 1) & ~(page - 1);
    trap_stubs = allocate(trap_stubs_size, "the import stubs");
    const uint64_t target = reinterpret_cast<uint64_t>(&unresolved);
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t* stub = trap_stubs + 32 * i;
        const uint32_t index = static_cast<uint32_t>(i);
        // The guest's first argument moves to rsi before edi takes the index; the other order
        // would lose it. Index 300 is stored low byte first as 2C 01 00 00.
        const uint8_t code[] = {0x48,
                                0x89,
                                0xFE, // mov rsi, rdi
                                0xBF,
                                uint8_t(index),
                                uint8_t(index >> 8), // mov edi, i
                                uint8_t(index >> 16),
                                uint8_t(index >> 24),
                                0x48,
                                0xB8}; // mov rax, imm64
        std::memcpy(stub, code, sizeof(code));
        // The full address fills bytes 10 to 17, so the jump reaches its target at any distance.
        // The stub uses 20 of its 32 bytes.
        std::memcpy(stub + sizeof(code), &target, 8);
        stub[18] = 0xFF; // jmp rax
        stub[19] = 0xE0;
    }
    guard_block = allocate((count + 1) * page, "the import guard pages");
    // No access at all: using missing data faults at once instead of reading zeros.
    protect(guard_block, (count + 1) * page, 0);

    uint8_t* image = file.block;
    import_answers answers(count);
    for (const boot_relocation& r : file.relocations) {
        uint64_t value = 0;
        // For this kind the target is an offset in the image, not an import index.
        if (r.kind == 0) {
            value = reinterpret_cast<uint64_t>(image) + r.target;
        } else {
            const bool is_data = r.kind == 2;
            // A host implementation wins over a native binding; only an import with neither gets a
            // stub or a guard page.
            if (void* host = answers.Resolve(r.target, is_data)) {
                value = reinterpret_cast<uint64_t>(host) + r.addend;
            } else if (native_bindings && file.bound_kind[r.target] != 0) {
                value = reinterpret_cast<uint64_t>(BoundPlace(file, r.target, r.kind, r.addend));
            } else if (!is_data) {
                // The addend is left out, since it would lead into the middle of a stub.
                value = reinterpret_cast<uint64_t>(trap_stubs + 32 * r.target);
            } else {
                // Import 3 with addend 16 and 4096-byte pages gives guard_block + 12304, so a
                // faulting address tells which import was used.
                value = reinterpret_cast<uint64_t>(guard_block + r.target * page + r.addend);
            }
        }
        // Copied as bytes because the offset need not be aligned to 8.
        std::memcpy(image + r.offset, &value, 8);
    }
}

// Lists the imports that have neither a host implementation nor a usable native binding, and ends
// the process; it does not return.
void runtime_check_imports(const boot_file& file, bool native_bindings) {
    std::vector<uint8_t> examined(file.import_count, 0);
    std::vector<const char*> missing;
    for (const boot_relocation& r : file.relocations) {
        if (r.kind == 0 || examined[r.target]) {
            continue;
        }
        examined[r.target] = 1;
        const char* name = ImportName(r.target);
        if (runtime_resolve(name, r.kind == 2) == nullptr &&
            (!native_bindings || file.bound_kind[r.target] == 0)) {
            missing.push_back(name);
        }
    }
    // With the GPU side off its entries are not linked; its tables alone
    // tell which of the missing it would serve. The process ends below.
    const bool gpu_off = runtime_state::gpu_enabled == 0 && !missing.empty();
    // Added only after the loop above: runtime_resolve asks the GPU side too, so with the tables
    // in place earlier these imports would not have been listed as missing.
    if (gpu_off) {
        tarvexgpu_add_symbol_tables();
    }
    unsigned long long gpu_served = 0;
    for (const char* name : missing) {
        const bool gpu = gpu_off && tarvexgpu_resolve(name) != nullptr;
        gpu_served += gpu ? 1 : 0;
        std::printf("MISSING: %s (%s)%s\n", name, runtime_import_name(name).c_str(),
                    gpu ? " [GPU side off]" : "");
    }
    std::printf("Imports: %zu missing\n", missing.size());
    if (gpu_served != 0) {
        std::printf("%llu of them %s served by the GPU side, which --cpu-only leaves off\n",
                    gpu_served, gpu_served == 1 ? "is" : "are");
    }
    std::fflush(nullptr);
    // Imports that the GPU side would serve still count as missing, so they too make the exit code
    // Failure.
    Host::Exit(missing.empty() ? Host::ExitCode::Ok : Host::ExitCode::Failure,
               Host::StopMode::Immediately);
}
