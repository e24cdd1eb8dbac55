// The main program's start-up sequence and the runtime's process-wide
// services used at start and end.
#include "runtime/startup.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

#include "gpu/shim/tarvexgpu.h"
#include "host/process.h"
#include "host/random.h"
#include "host/system.h"
#include "runtime/boot.h"
#include "runtime/build_hooks.h"
#include "runtime/content.h"
#include "runtime/diag.h"
#include "runtime/fault.h"
#include "runtime/isa.h"
#include "runtime/file.h"
#include "runtime/kernel.h"
#include "runtime/memory.h"
#include "runtime/pad.h"
#include "runtime/patches.h"
#include "runtime/resolver.h"
#include "runtime/runtime.h"
#include "runtime/savedata.h"
#include "runtime/task_idle.h"
#include "runtime/thread.h"
#include "runtime/vulkan_smoke.h"

using namespace runtime_state;

namespace {

// Exit handlers registered by the game.
struct exit_handler {
    // Guest code address, called through the guest calling convention with the argument below,
    // whatever the kind is.
    void* handler;
    void* argument;
    // Compared with the owner passed to runtime_finalize, so one module's handlers can run without
    // the others.
    void* owner;
    uint32_t kind;   // 0 atexit, 1 __cxa_atexit
    uint32_t active; // 1 until the handler has run
};
// Three 8-byte pointers and two 4-byte words make 32 bytes with no padding.
static_assert(sizeof(exit_handler) == 32);

// The capacity starts at 64 and doubles, and 64 * 2^14 is exactly 1048576, so the table can reach
// this limit but not pass it. At 32 bytes a handler that is 32 MiB.
constexpr std::size_t kMaxHandlers = 1048576;
// Guards the table, its count and its capacity. It is released while a handler runs, see
// runtime_finalize.
std::mutex handler_lock;
// Grown with realloc, which may move it: no pointer or reference into the table may be used after
// handler_lock has been released.
exit_handler* handlers = nullptr;
// Does not go down when handlers run: a finished handler keeps its slot with active 0. The limit
// and the figure in the report therefore count every registration accepted since start.
std::size_t handler_count = 0;
std::size_t handler_capacity = 0;

// One hook at most, since a later runtime_set_report_hook replaces the earlier one. It is read and
// written without a lock.
void (*report_hook)() = nullptr;

// 62 forwarded arguments, entry 0 and the closing null pointer fill the 64 slots of guest_args in
// runtime_main.
constexpr int kMaxGuestArgs = 62; // besides entry 0
constexpr int kMaxMounts = 8;

// The parsed command line. The strings are not copied: they point into argv, which stays valid as
// long as the process.
struct options {
    bool cpu_only = false;
    bool strict_imports = false;
    bool check_imports = false;
    const char* content_profile = nullptr;
    const char* app0 = nullptr;
    const char* user = nullptr;
    const char* patches = nullptr;
    const char* isa_rewrite = nullptr;
    const char* mounts[kMaxMounts] = {};
    int mount_count = 0;
    // Seconds given to the watchdog; 0 means it is not started.
    unsigned timeout = 10;
};

// Decimal value of the leading digits (0 without any), saturating.
unsigned DecimalPrefix(const char* text) {
    // v is at most 0xFFFFFFFF when a round begins, so v * 10 + 9 fits easily in 64 bits and the
    // test below sees the true value. "30s" gives 30, "abc" gives 0 and "4294967296" gives
    // 0xFFFFFFFF.
    unsigned long long v = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + unsigned(*p - '0');
        if (v > 0xFFFFFFFFull) {
            return 0xFFFFFFFFu;
        }
    }
    return static_cast<unsigned>(v);
}

void Usage(const char* program) {
    std::fprintf(stderr,
                 "Usage: %s boot.bin [--cpu-only] [--strict-imports] [--check-imports] "
                 "[--content-profile file] [--app0 dir] [--user dir] [--patches file] "
                 "[--isa-rewrite file] [--mount guest=host]... [--timeout seconds] | "
                 "--vulkan-only | --cpu-features | --gamepad\n",
                 program);
}

// Put together byte by byte, so p needs no alignment and the value is little-endian whatever the
// host is. The caller must make sure that four bytes are there.
uint32_t ReadU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Loads the content profile: an 8-byte signature, then five little-endian 32-bit words at offsets
// 8, 12, 16, 20 and 24, 28 bytes in all. Any failure ends the process through fail.
void ConfigureContent(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        fail("cannot open content profile");
    }
    // One byte more than the format holds, so that a longer file reads as 29 and is refused by the
    // n != 28 test instead of passing as its first 28 bytes.
    uint8_t bytes[29];
    const std::size_t n = std::fread(bytes, 1, sizeof(bytes), f);
    std::fclose(f);
    if (n != 28 || std::memcmp(bytes, "ZRCONT01", 8) != 0) {
        fail("invalid content profile");
    }
    uint32_t profile[5];
    for (int i = 0; i < 5; ++i) {
        profile[i] = ReadU32(bytes + 8 + 4 * i);
    }
    runtime_content_configure(profile);
}

std::string SfoPath(const char* folder) {
    return std::string(folder) + "/sce_sys/param.sfo";
}

} // namespace

// Appends a handler and returns 0, or -1 when the table is at its limit or memory runs out.
// Handlers already registered survive a failure, because a failed realloc leaves the old block
// alone and the new pointer is stored only after the check.
int runtime_exit_handler_add(void* handler, void* argument, void* owner, uint32_t kind) {
    std::lock_guard lock(handler_lock);
    if (handler_count == handler_capacity) {
        const std::size_t capacity = handler_capacity == 0 ? 64 : handler_capacity * 2;
        if (capacity > kMaxHandlers) {
            return -1;
        }
        auto* grown =
            static_cast<exit_handler*>(std::realloc(handlers, capacity * sizeof(exit_handler)));
        if (grown == nullptr) {
            return -1;
        }
        handlers = grown;
        handler_capacity = capacity;
    }
    handlers[handler_count++] = {handler, argument, owner, kind, 1};
    return 0;
}

// Runs the active handlers of one owner, or of all owners when owner is 0, newest first. The
// search starts again from the end after every call, so a handler registered by a running one
// comes next: with A and B registered, if B adds C, the order is B, C, A. It returns when no
// active match is left.
void runtime_finalize(uint64_t owner) {
    std::unique_lock lock(handler_lock);
    for (;;) {
        std::size_t i = handler_count;
        while (i > 0) {
            const exit_handler& h = handlers[i - 1];
            if (h.active && (owner == 0 || reinterpret_cast<uint64_t>(h.owner) == owner)) {
                break;
            }
            --i;
        }
        if (i == 0) {
            return;
        }
        exit_handler& h = handlers[i - 1];
        // Cleared before the call and under the lock, so a nested or concurrent runtime_finalize
        // cannot run the same handler twice.
        h.active = 0;
        // Copied out while the lock is held; once it is released, a registration may move the
        // table and leave h dangling.
        void* handler = h.handler;
        void* argument = h.argument;
        // The handler may itself register handlers or call runtime_finalize. Both take
        // handler_lock, which is not recursive, so holding it here would deadlock.
        lock.unlock();
        reinterpret_cast<GUEST_ABI void (*)(void*)>(handler)(argument);
        lock.lock();
    }
}

// Stores the capability word and, when its bit 0 is set, makes a random stack canary. runtime_main
// passes 0 under --strict-imports, so no canary is made there. Without random numbers the process
// ends with status 1 rather than run with a predictable value.
void runtime_start(uint64_t capability_word) {
    capabilities = capability_word;
    if (capability_word & 1) {
        uint32_t low = 0, high = 0;
        if (!Host::SecureRandom(&low, sizeof(low)) || !Host::SecureRandom(&high, sizeof(high))) {
            std::fprintf(stderr, "Cannot initialize stack canary\n");
            std::exit(1);
        }
        // The lowest byte is forced to zero, which in memory is the canary's first byte, so a
        // string copy that runs over stops there. High 0x11223344 and low 0x55667788 give
        // 0x1122334455667700.
        stack_canary = (uint64_t(high) << 32 | low) & ~uint64_t(0xFF);
    }
}

void runtime_report() {
    std::size_t registered;
    {
        // Held only to copy the count, so the report hooks further down run without the lock.
        std::lock_guard lock(handler_lock);
        registered = handler_count;
    }
    std::printf("Runtime: _init_env=%zu, atexit=%zu, __cxa_atexit=%zu, registered handlers=%zu\n",
                static_cast<std::size_t>(calls_init), static_cast<std::size_t>(calls_atexit),
                static_cast<std::size_t>(calls_cxa), registered);
    std::printf("Runtime: static guards acquired=%zu, released=%zu\n",
                static_cast<std::size_t>(guards_acquired.load()),
                static_cast<std::size_t>(guards_released.load()));
    // The module reports come in slot order, and a slot without a function is passed over.
    for (int slot = 0; slot < REPORT_COUNT; ++slot) {
        if (runtime_report_fn fn = runtime_module_report(static_cast<runtime_report_slot>(slot))) {
            fn();
        }
    }
    std::printf("Runtime: memory operations=%zu\n", static_cast<std::size_t>(memory_calls.load()));
    if (report_hook != nullptr) {
        report_hook();
    }
}

void runtime_set_report_hook(void (*hook)()) {
    report_hook = hook;
}

GUEST_ABI void guest_exit() {
    std::printf("Runtime: process finalizer callback reached\n");
}

// Starts the command in TARVEX_RESTART_COMMAND as a new process and ends this one; it does not
// return. The status is 0 when the new process was started, 1 when the variable is unset or empty
// or the start failed.
void runtime_restart() {
    // _exit runs no exit handlers and flushes no streams, so the cache and the stdio buffers have
    // to be dealt with before it is reached.
    tarvexgpu_flush_cache();
    std::fflush(nullptr);
    std::printf("Runtime: restarting through run.py\n");
    const char* command = std::getenv("TARVEX_RESTART_COMMAND");
    if (command == nullptr || command[0] == '\0') {
        std::fprintf(stderr, "runtime_restart: TARVEX_RESTART_COMMAND is not set\n");
        std::fflush(nullptr);
        _exit(1);
    }
    // An argument vector of our own: the command never passes through a shell.
    int error = 0;
    if (Host::Spawn(Host::SplitCommandLine(command), &error) < 0) {
        std::fprintf(stderr, "runtime_restart: CreateProcess failed (%lu)\n",
                     static_cast<unsigned long>(error));
        std::fflush(nullptr);
        _exit(1);
    }
    std::fflush(nullptr);
    _exit(0);
}

void fail(const char* message) {
    std::fprintf(stderr, "ERROR: %s\n", message);
    std::exit(1);
}

// Looks up one key in a param.sfo file and returns 1 when it is found, else 0, in which case text
// and integer are untouched and the caller's defaults stand. The value goes to integer when that
// is given and the entry is a 32-bit number, otherwise to text, cut to capacity - 1 bytes and
// NUL-terminated. A found key returns 1 even if neither output could take its value.
int sfo_value(const char* path, const char* key, char* text, std::size_t capacity,
              uint32_t* integer) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        return 0;
    }
    // Only the first 64 KiB are looked at; entries whose key or data lie beyond what was read are
    // skipped.
    std::string bytes(65536, '\0');
    const uint64_t n = std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    // The header is 20 bytes, and its first four are 00 'P' 'S' 'F', which read as this
    // little-endian word.
    if (n < 20 || ReadU32(p) != 0x46535000u) {
        return 0;
    }
    // All sums are of 32-bit values in 64-bit arithmetic: none can wrap.
    const uint64_t key_table = ReadU32(p + 8);
    const uint64_t data_table = ReadU32(p + 12);
    const uint64_t count = ReadU32(p + 16);
    const std::size_t key_length = std::strlen(key);
    // Each index entry is 16 bytes after the header: entry 2 covers bytes 52 to 67, so n must be
    // at least 68 for it. A count larger than the file can hold just ends the loop.
    for (uint64_t i = 0; i < count && 20 + 16 * i + 16 <= n; ++i) {
        const uint8_t* e = p + 20 + 16 * i;
        const uint64_t key_at = key_table + (uint64_t(e[0]) | uint64_t(e[1]) << 8);
        const uint32_t format = uint32_t(e[2]) | uint32_t(e[3]) << 8;
        const uint64_t length = ReadU32(e + 4);
        const uint64_t data_at = data_table + ReadU32(e + 12);
        if (key_at >= n || data_at + length > n) {
            continue;
        }
        // The compare takes in the closing NUL, so "TITLE" does not match "TITLE_ID". The first
        // test makes sure that this extra byte lies inside the data read.
        if (key_at + key_length >= n || std::memcmp(p + key_at, key, key_length + 1) != 0) {
            continue;
        }
        if (integer != nullptr && format == 0x0404 && length >= 4) {
            *integer = ReadU32(p + data_at);
        } else if (text != nullptr && capacity != 0) {
            // With a capacity of 16, at most 15 bytes are copied and the NUL goes into the last
            // one.
            const std::size_t copy = length < capacity - 1 ? length : capacity - 1;
            std::memcpy(text, p + data_at, copy);
            text[copy] = '\0';
        }
        return 1;
    }
    return 0;
}

// The whole start-up: parse the options, check the CPU, set up files and the GPU, map, link and
// patch the image, then jump into the game. Bad options return 1 and a CPU that cannot run the
// image gives 20. Once the game is entered there is no normal way back. The order matters, as many
// steps use what earlier ones left in boot.
int runtime_main(int argc, char** argv) {
    // Unbuffered, so that messages already printed are not lost if the process crashes or leaves
    // through _exit.
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    // These three commands stand alone in place of the boot file; with any further argument,
    // argv[1] is taken as the boot file's path.
    if (argc == 2) {
        if (std::strcmp(argv[1], "--vulkan-only") == 0) {
            return vulkan_smoke();
        }
        if (std::strcmp(argv[1], "--cpu-features") == 0) {
            char missing[128] = {};
            if (!cpu_supported(missing, sizeof(missing))) {
                return 20;
            }
            // Missing features still return 0 here, so a caller has to read the printed line to
            // tell the two results apart.
            if (missing[0] != '\0') {
                std::printf("CPU: missing %s\n", missing);
                return 0;
            }
            std::printf("CPU: complete\n");
            return 0;
        }
        if (std::strcmp(argv[1], "--gamepad") == 0) {
            runtime_pad_describe();
            return 0;
        }
    }

    runtime_memory_reserve();
    runtime_thread_tcb_offset();
    // Lives as long as the process: the game keeps pointers into it.
    static char* guest_args[64];
    static char entry0[] = "/app0/eboot.bin";
    guest_args[0] = entry0;
    int guest_count = 1;

    options opt;
    // argv[1] is the boot file, so options start at 2.
    for (int i = 2; i < argc; ++i) {
        const char* arg = argv[i];
        // An option that needs a value but stands last matches none of its branches and ends up as
        // "Unknown option".
        const bool has_value = i + 1 < argc;
        if (std::strcmp(arg, "--cpu-only") == 0) {
            opt.cpu_only = true;
        } else if (std::strcmp(arg, "--strict-imports") == 0) {
            opt.strict_imports = true;
        } else if (std::strcmp(arg, "--check-imports") == 0) {
            opt.check_imports = true;
        } else if (has_value && std::strcmp(arg, "--content-profile") == 0) {
            opt.content_profile = argv[++i];
        } else if (has_value && std::strcmp(arg, "--app0") == 0) {
            opt.app0 = argv[++i];
        } else if (has_value && std::strcmp(arg, "--user") == 0) {
            opt.user = argv[++i];
        } else if (has_value && std::strcmp(arg, "--patches") == 0) {
            opt.patches = argv[++i];
        } else if (has_value && std::strcmp(arg, "--isa-rewrite") == 0) {
            opt.isa_rewrite = argv[++i];
        } else if (has_value && std::strcmp(arg, "--mount") == 0) {
            const char* value = argv[++i];
            const char* eq = std::strchr(value, '=');
            // Refuses a missing '=', an empty guest side, an empty host side and a ninth mount.
            // The split is at the first '=', so a host path may contain more of them.
            if (eq == nullptr || eq == value || eq[1] == '\0' || opt.mount_count >= kMaxMounts) {
                std::fprintf(stderr, "Bad --mount (guest=host, at most 8): %s\n", value);
                return 1;
            }
            opt.mounts[opt.mount_count++] = value;
        } else if (has_value && std::strcmp(arg, "--timeout") == 0) {
            opt.timeout = DecimalPrefix(argv[++i]);
        } else if (has_value && std::strcmp(arg, "--guest-arg") == 0) {
            // With the list full the value is read as the next option.
            if (guest_count - 1 < kMaxGuestArgs) {
                guest_args[guest_count++] = argv[++i];
            }
        } else {
            std::fprintf(stderr, "Unknown option: %s\n", arg);
            return 1;
        }
    }

    const char* env_args = std::getenv("TARVEX_ARGS");
    // TARVEX_GUEST_ARGS is consulted only when TARVEX_ARGS is not set at all; an empty TARVEX_ARGS
    // is enough to switch it off.
    if (env_args == nullptr) {
        env_args = std::getenv("TARVEX_GUEST_ARGS");
    }
    if (env_args != nullptr && env_args[0] != '\0') {
        // strtok_r writes NULs into its input, so it works on a copy instead of the environment.
        // The copy is never freed, because guest_args points into it.
        char* copy = strdup(env_args);
        char* save = nullptr;
        // Splits at spaces, with runs of them counting as one and no quoting. These follow any
        // --guest-arg values, and stopping at 63 entries keeps the last slot for the null pointer.
        for (char* token = copy != nullptr ? strtok_r(copy, " ", &save) : nullptr;
             token != nullptr && guest_count < 63; token = strtok_r(nullptr, " ", &save)) {
            guest_args[guest_count++] = token;
        }
    }

    if (argc < 2) {
        Usage(argc > 0 ? argv[0] : "tarvex-probe");
        return 1;
    }

    char missing[128] = {};
    if (!cpu_supported(missing, sizeof(missing))) {
        return 20;
    }
    if (missing[0] != '\0') {
        std::printf("CPU: missing %s\n", missing);
    }
    uint32_t isa_mode = 0;
    // Any code other than 0 ends the start-up and becomes the exit status. An isa_mode of 0
    // afterwards means that no rewrite table is loaded.
    if (const int code = isa_rewrite_decide(opt.isa_rewrite != nullptr, &isa_mode, missing,
                                            sizeof(missing))) {
        return code;
    }

    if (opt.content_profile != nullptr) {
        ConfigureContent(opt.content_profile);
    }

    // Mounts and the save data title are set up only when --app0 is given; without it, --mount
    // options are parsed but not applied.
    if (opt.app0 != nullptr) {
        runtime_file_configure(opt.app0, opt.user != nullptr ? opt.user : "user");
        for (int m = 0; m < opt.mount_count; ++m) {
            const char* value = opt.mounts[m];
            const char* eq = std::strchr(value, '=');
            const std::size_t guest_length = static_cast<std::size_t>(eq - value);
            // The buffer below has 64 bytes, one of them for the NUL.
            if (guest_length > 63) {
                std::fprintf(stderr, "Cannot mount %s: guest path longer than 63 characters\n",
                             value);
                return 1;
            }
            char guest[64];
            std::memcpy(guest, value, guest_length);
            guest[guest_length] = '\0';
            if (runtime_file_mount(guest, eq + 1) != 0) {
                std::fprintf(stderr,
                             "Cannot mount %s: too many mounts or host path longer than 511 "
                             "characters\n",
                             value);
                return 1;
            }
            std::printf("Runtime: mount %s -> %s\n", guest, eq + 1);
        }
        const std::string sfo = SfoPath(opt.app0);
        char title[16];
        // INSTALL_DIR_SAVEDATA is preferred, and TITLE_ID is tried only when that key is absent.
        // With neither, the save data is left unconfigured.
        if (sfo_value(sfo.c_str(), "INSTALL_DIR_SAVEDATA", title, sizeof(title), nullptr) ||
            sfo_value(sfo.c_str(), "TITLE_ID", title, sizeof(title), nullptr)) {
            runtime_savedata_configure(title);
        }
    }

    tarvexgpu_register_kernel();

    loader::page_size = Host::PageSize();
    runtime_fault_install();
    runtime_ramguard_start();

    if (std::getenv("TARVEX_STRICT_HANDLES") != nullptr) {
        // No strict-handle policy exists on this host.
        std::fprintf(stderr, "STRICT_HANDLES: policy not set (%lu)\n",
                     static_cast<unsigned long>(ENOSYS));
    }

    if (opt.timeout != 0) {
        runtime_watchdog_start(opt.timeout);
    }
    const char* sample = std::getenv("TARVEX_SAMPLE");
    if (sample != nullptr && sample[0] != '\0') {
        runtime_sampler_start();
    }

    // Read once, kept for the process lifetime (the loader state points
    // into it).
    static boot_file boot;
    boot_open(boot, argv[1]);
    boot_read_header(boot);
    // Needs the capabilities from the boot header, so it follows boot_read_header.
    runtime_start(opt.strict_imports ? 0 : boot.capabilities);
    boot_read_tables(boot);
    isa_table* isa = nullptr;
    if (isa_mode != 0 && opt.isa_rewrite != nullptr) {
        // Loaded before the image is mapped, because the mapping has to reserve room for the
        // table's stubs. Whether the table fits the image can only be checked afterwards, against
        // the mapped bytes.
        isa = isa_table_load(opt.isa_rewrite);
        if (isa == nullptr) {
            std::printf("STOP: this CPU lacks %s and no rewrite table matches the image\n", missing);
            return 20;
        }
    }
    boot_map_image(boot, isa != nullptr ? isa_stub_area_size(isa) : 0);
    if (isa != nullptr) {
        if (isa_table_matches(isa, boot.block, boot.image_size) != 0) {
            std::printf("STOP: this CPU lacks %s and no rewrite table matches the image\n", missing);
            return 20;
        }
        // Published only once the table is known to match, so the loader does not see one made for
        // another image.
        loader::isa_table = isa;
        isa_active_table = isa;
    }
    const bool native = boot_native_linking(boot, opt.strict_imports);

    // Parsed and sized for the GPU side; kept alive past tarvexgpu_init.
    static char gpu_title[129] = "Tarvex";
    static char gpu_title_id[17] = "UNKNOWN";
    if (!opt.cpu_only) {
        // Without --app0 the current folder is tried. If a key is not found there, the defaults
        // "Tarvex", "UNKNOWN" and 0 stay.
        const std::string sfo = SfoPath(opt.app0 != nullptr ? opt.app0 : ".");
        uint32_t attribute = 0;
        sfo_value(sfo.c_str(), "TITLE", gpu_title, sizeof(gpu_title) - 1, nullptr);
        sfo_value(sfo.c_str(), "TITLE_ID", gpu_title_id, sizeof(gpu_title_id) - 1, nullptr);
        sfo_value(sfo.c_str(), "ATTRIBUTE", nullptr, 0, &attribute);
        uint32_t sdk = 0;
        // Only images of version 3 or later have this offset read; for older ones sdk stays 0. The
        // value comes from the mapped image, so this cannot move above boot_map_image.
        if (boot.version >= 3) {
            std::memcpy(&sdk, boot.block + boot.procparam_offset + 16, 4);
        }
        TarvexGpuConfig config{gpu_title,
                               gpu_title_id,
                               opt.user != nullptr ? opt.user : "user",
                               sdk,
                               attribute,
                               1920,
                               1080};
        gpu_enabled = 1;
        if (tarvexgpu_init(&config) != 0) {
            fail("GPU initialization failed");
        }
        std::printf("GPU: window and Vulkan presenter ready; SDK 0x%08x, %u HLE symbols\n", sdk,
                    tarvexgpu_symbol_count());
    }

    runtime_link(boot, native);
    if (opt.check_imports) {
        runtime_check_imports(boot, native);
    }

    // Applied after linking and before the ISA rewrite, so the rewrite works on the code as
    // patched.
    if (opt.patches != nullptr) {
        apply_patches(opt.patches, boot.segments.data(), boot.segments.size(),
                      boot.relocations.data(), boot.relocations.size());
    }
    std::printf("Guest TCB loads redirected to the TEB TLS slot: %llu\n",
                static_cast<unsigned long long>(
                    patch_tcb_loads(boot.segments.data(), boot.segments.size())));
    install_karven_diagnostics();
    if (isa != nullptr) {
        isa_rewrite_result result{};
        isa_rewrite_apply(&result, isa, boot.block, boot.block + boot.image_rounded, isa_mode);
        // Some instructions can be neither run by this CPU nor replaced, so it stops before any
        // game code is entered. _Exit flushes nothing, hence the fflush before it.
        if (result.cannot_emulate != 0) {
            std::printf("STOP: this CPU lacks %s and %u sites use encodings the rewrite cannot "
                        "emulate\n",
                        missing, result.cannot_emulate);
            std::fflush(nullptr);
            std::_Exit(20);
        }
        if (isa_mode == ISA_SET_ALL) {
            std::printf("ISA: forced rewrite of all %u sites (TARVEX_ISA_REWRITE=1), %u skipped\n",
                        isa->count, result.skipped);
        } else {
            std::printf("ISA: CPU lacks %s: %u sites rewritten (%u jmp, %u relocated, %u int3), %u "
                        "skipped\n",
                        missing, result.rewritten, result.jump, result.relocated, result.int3,
                        result.skipped);
        }
        // Adds the rewrite's own figures as the last part of runtime_report.
        runtime_set_report_hook(isa_report_hook);
    }
    // The task-idle stub takes the last 64 bytes of the diagnostics area.
    install_task_idle(loader::g_diag_stubs + 65536 - 64, boot.image_size);
    // Comes after the patches, the TCB redirection, the ISA rewrite and the task-idle stub. A new
    // step that edits code belongs above this line.
    boot_protect(boot);
    if (gpu_enabled) {
        set_fov_sites(boot.segments.data(), boot.segments.size());
    }
    std::printf("Mapped %llu bytes at %p, %llu segments; applied %llu relocations\n",
                static_cast<unsigned long long>(boot.image_size), static_cast<void*>(boot.block),
                static_cast<unsigned long long>(boot.segment_count),
                static_cast<unsigned long long>(boot.relocation_count));

    // Modules are started before the main program's own initializer, and only when native linking
    // is in use.
    if (native) {
        boot_start_modules(boot);
    }
    boot_run_main_initializer(boot);

    std::printf("Entering original x86-64 code at guest offset 0x%llx\n",
                static_cast<unsigned long long>(boot.entry_offset));
    // guest_count is at most 63 here, so this writes slot 63 at the latest, the last of the 64.
    guest_args[guest_count] = nullptr;
    runtime_set_guest_args(guest_count, guest_args);
    // The block the entry point receives: the count, the argument pointers, then a null pointer.
    // With no extra arguments it holds 1, the address of "/app0/eboot.bin" and 0. It may live on
    // this stack frame because the frame is not left while the game runs.
    uint64_t argument_block[1 + 64] = {};
    argument_block[0] = static_cast<uint64_t>(guest_count);
    // Runs up to and including guest_count, so that the closing null pointer is copied as well.
    for (int i = 0; i <= guest_count; ++i) {
        argument_block[1 + i] = reinterpret_cast<uint64_t>(guest_args[i]);
    }
    // The count printed includes entry 0: a single --guest-arg shows as 2 arguments.
    if (guest_count >= 2) {
        std::printf("Forwarding %d arguments to guest:\n", guest_count);
        for (int i = 0; i < guest_count; ++i) {
            std::printf("  argv[%d] = %s\n", i, guest_args[i]);
        }
    }
    entered_game = 1;
    using entry_fn = GUEST_ABI void (*)(void*, GUEST_ABI void (*)());
    // The entry point is called with the guest calling convention and gets the argument block and
    // an exit callback, which here only prints a line.
    reinterpret_cast<entry_fn>(boot.block + boot.entry_offset)(argument_block, &guest_exit);
    // The game is expected to end the process itself, so a return from the entry point is treated
    // as an error with status 1.
    fail("entry unexpectedly returned");
}
