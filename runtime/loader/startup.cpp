// The main program's start-up sequence and the runtime's process-wide
// services used at start and end.
#include "runtime/loader/startup.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/whole_file.h"
#include "gpu/shim/tarvexgpu.h"
#include "host/process.h"
#include "host/random.h"
#include "host/stop.h"
#include "host/switch_rules.h"
#include "host/system.h"
#include "runtime/loader/boot.h"
#include "runtime/loader/build_hooks.h"
#include "runtime/services/content.h"
#include "runtime/kernel/diag.h"
#include "runtime/kernel/fault.h"
#include "runtime/loader/isa.h"
#include "runtime/services/file.h"
#include "runtime/kernel/kernel.h"
#include "runtime/memory/memory.h"
#include "runtime/services/pad.h"
#include "runtime/loader/patches.h"
#include "runtime/loader/resolver.h"
#include "runtime/loader/runtime.h"
#include "runtime/services/savedata.h"
#include "runtime/switches.h"
#include "runtime/loader/task_idle.h"
#include "runtime/kernel/thread.h"
#include "runtime/loader/vulkan_smoke.h"

using namespace runtime_state;

namespace {

// Exit handlers registered by the game.
struct exit_handler {
    void* handler;
    void* argument;
    void* owner;
    uint32_t kind;   // 0 atexit, 1 __cxa_atexit
    uint32_t active; // 1 until the handler has run
};
static_assert(sizeof(exit_handler) == 32);

constexpr std::size_t kMaxHandlers = 1048576;
std::mutex handler_lock;
exit_handler* handlers = nullptr;
std::size_t handler_count = 0;
std::size_t handler_capacity = 0;

void (*report_hook)() = nullptr;

constexpr int kMaxGuestArgs = 62; // besides entry 0
constexpr int kMaxMounts = 8;

struct start_options {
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
    unsigned timeout = 10;
};

// The guest's argument vector: entry 0, at most 62 arguments, a null.
struct guest_arguments {
    char* vector[64] = {};
    int count = 0;
};

// The processor test's outcome: the rewritable sets missing, the rewrite
// mode and the loaded rewrite table (null when none).
struct processor_state {
    char missing[128] = {};
    uint32_t isa_mode = 0;
    isa_table* isa = nullptr;
};

// Guest descriptors, and room for the program's own (pool, boot file,
// Vulkan, window, diagnostics files) beside them.
constexpr rlim_t kGuestFiles = 1020;
constexpr rlim_t kNeededFiles = kGuestFiles + 256;
constexpr rlim_t kWantedFiles = 4096;

constinit Switches::Text guest_args_switch{"TARVEX_ARGS"};
constinit Switches::Text guest_args_fallback_switch{"TARVEX_GUEST_ARGS"};
constinit Switches::Flag strict_handles_switch{"TARVEX_STRICT_HANDLES", Switches::Rule::AnyValue};
constinit Switches::Flag sample_switch{"TARVEX_SAMPLE", Switches::Rule::NotEmpty};
constinit Switches::Text restart_switch{"TARVEX_RESTART_COMMAND"};

// On standard output when asked for (--help), on standard error otherwise.
void Usage(FILE* stream, const char* program) {
    std::fprintf(stream,
                 "Usage: %s boot.bin [--cpu-only] [--strict-imports] [--check-imports] "
                 "[--content-profile file] [--app0 dir] [--user dir] [--patches file] "
                 "[--isa-rewrite file] [--mount guest=host]... [--timeout seconds] "
                 "[--guest-arg text]... | --vulkan-only | --cpu-features | --gamepad | --help\n",
                 program);
}

uint32_t ReadU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The one form of every file or folder named on the command line that
// cannot be used: what it is, its path and why.
[[noreturn]] void FailNamed(const char* what, const char* path, const std::string& why,
                            const char* hint = "") {
    fail((std::string{"cannot "} + what + " " + path + " (" + why + ")" + hint).c_str());
}

// A regular file opened for reading, or the end of the start with why.
FILE* OpenNamedFile(const char* what, const char* path) {
    std::string why;
    const int fd = open_regular_file(path, why);
    FILE* f = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (f == nullptr) {
        if (fd >= 0) {
            why = std::strerror(errno);
            close(fd);
        }
        FailNamed(what, path, why);
    }
    return f;
}

// The content profile: 28 bytes, "ZRCONT01" and five 32-bit values.
void ConfigureContent(const char* path) {
    FILE* f = OpenNamedFile("open content profile", path);
    uint8_t bytes[29];
    const std::size_t n = std::fread(bytes, 1, sizeof(bytes), f);
    std::fclose(f);
    if (n != 28 || std::memcmp(bytes, "ZRCONT01", 8) != 0) {
        Host::Stop({Host::ExitCode::Failure}, "ERROR: invalid content profile %s (%s)\n", path,
                   n != 28 ? "not 28 bytes long" : "it does not begin with \"ZRCONT01\"");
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
        h.active = 0;
        void* handler = h.handler;
        void* argument = h.argument;
        lock.unlock();
        reinterpret_cast<GUEST_ABI void (*)(void*)>(handler)(argument);
        lock.lock();
    }
}

void runtime_start(uint64_t capability_word) {
    capabilities = capability_word;
    if (capability_word & 1) {
        uint32_t low = 0, high = 0;
        if (!Host::SecureRandom(&low, sizeof(low)) || !Host::SecureRandom(&high, sizeof(high))) {
            Host::Stop({Host::ExitCode::Failure}, "Cannot initialize stack canary\n");
        }
        stack_canary = (uint64_t(high) << 32 | low) & ~uint64_t(0xFF);
    }
}

void runtime_report() {
    std::size_t registered;
    {
        std::lock_guard lock(handler_lock);
        registered = handler_count;
    }
    std::printf("Runtime: _init_env=%zu, atexit=%zu, __cxa_atexit=%zu, registered handlers=%zu\n",
                static_cast<std::size_t>(calls_init), static_cast<std::size_t>(calls_atexit),
                static_cast<std::size_t>(calls_cxa), registered);
    std::printf("Runtime: static guards acquired=%zu, released=%zu\n",
                static_cast<std::size_t>(guards_acquired.load()),
                static_cast<std::size_t>(guards_released.load()));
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

void runtime_restart() {
    tarvexgpu_flush_cache();
    std::fflush(nullptr);
    std::printf("Runtime: restarting through run.py\n");
    const char* command = restart_switch.CString();
    if (command == nullptr || command[0] == '\0') {
        Host::Stop({Host::ExitCode::Failure, Host::StopMode::Immediately},
                   "runtime_restart: TARVEX_RESTART_COMMAND is not set\n");
    }
    // An argument vector of our own: the command never passes through a shell.
    int error = 0;
    if (Host::Spawn(Host::SplitCommandLine(command), &error) < 0) {
        Host::Stop({Host::ExitCode::Failure, Host::StopMode::Immediately},
                   "runtime_restart: CreateProcess failed (%lu)\n",
                   static_cast<unsigned long>(error));
    }
    Host::Exit(Host::ExitCode::Ok, Host::StopMode::Immediately);
}

void fail(const char* message) {
    Host::Stop({Host::ExitCode::Failure}, "ERROR: %s\n", message);
}

int sfo_value(const char* path, const char* key, char* text, std::size_t capacity,
              uint32_t* integer) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        return 0;
    }
    std::string bytes(65536, '\0');
    const uint64_t n = std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    if (n < 20 || ReadU32(p) != 0x46535000u) {
        return 0;
    }
    // All sums are of 32-bit values in 64-bit arithmetic: none can wrap.
    const uint64_t key_table = ReadU32(p + 8);
    const uint64_t data_table = ReadU32(p + 12);
    const uint64_t count = ReadU32(p + 16);
    const std::size_t key_length = std::strlen(key);
    for (uint64_t i = 0; i < count && 20 + 16 * i + 16 <= n; ++i) {
        const uint8_t* e = p + 20 + 16 * i;
        const uint64_t key_at = key_table + (uint64_t(e[0]) | uint64_t(e[1]) << 8);
        const uint32_t format = uint32_t(e[2]) | uint32_t(e[3]) << 8;
        const uint64_t length = ReadU32(e + 4);
        const uint64_t data_at = data_table + ReadU32(e + 12);
        if (key_at >= n || data_at + length > n) {
            continue;
        }
        if (key_at + key_length >= n || std::memcmp(p + key_at, key, key_length + 1) != 0) {
            continue;
        }
        if (integer != nullptr && format == 0x0404 && length >= 4) {
            *integer = ReadU32(p + data_at);
        } else if (text != nullptr && capacity != 0) {
            const std::size_t copy = length < capacity - 1 ? length : capacity - 1;
            std::memcpy(text, p + data_at, copy);
            text[copy] = '\0';
        }
        return 1;
    }
    return 0;
}

namespace {

// The steps of start-up, in the order runtime_main runs them. A step that
// cannot go on ends the process itself; the returns are the state the later
// steps need.

// The single-argument modes; nullopt when the argument is none of them.
std::optional<int> SingleArgumentMode(const char* argument) {
    if (std::strcmp(argument, "--vulkan-only") == 0) {
        return vulkan_smoke();
    }
    if (std::strcmp(argument, "--cpu-features") == 0) {
        char missing[128] = {};
        if (!cpu_supported(missing, sizeof(missing))) {
            return int(Host::ExitCode::Unsupported);
        }
        if (missing[0] != '\0') {
            std::printf("CPU: missing %s\n", missing);
        } else {
            std::printf("CPU: complete\n");
        }
        return 0;
    }
    if (std::strcmp(argument, "--gamepad") == 0) {
        runtime_pad_describe();
        return 0;
    }
    return std::nullopt;
}

// Guest address range, thread-control-block slot and open-file limit.
void PrepareProcess() {
    runtime_memory_reserve();
    runtime_thread_tcb_offset();
    runtime_raise_file_limit();
}

// Options without a value, and options whose value is kept as given.
struct flag_option {
    const char* name;
    bool start_options::*field;
};
constexpr flag_option kFlagOptions[] = {
    {"--cpu-only", &start_options::cpu_only},
    {"--strict-imports", &start_options::strict_imports},
    {"--check-imports", &start_options::check_imports},
};

struct text_option {
    const char* name;
    const char* start_options::*field;
};
constexpr text_option kTextOptions[] = {
    {"--content-profile", &start_options::content_profile},
    {"--app0", &start_options::app0},
    {"--user", &start_options::user},
    {"--patches", &start_options::patches},
    {"--isa-rewrite", &start_options::isa_rewrite},
};

// Options read on their own below.
constexpr const char* kOtherOptions[] = {"--mount", "--timeout", "--guest-arg"};
constexpr const char* kHelpOptions[] = {"--help", "-h"};
constexpr const char* kSingleArgumentModes[] = {"--vulkan-only", "--cpu-features", "--gamepad"};

template <typename Row, std::size_t N>
const Row* FindOption(const Row (&rows)[N], const char* name) {
    for (const Row& row : rows) {
        if (std::strcmp(row.name, name) == 0) {
            return &row;
        }
    }
    return nullptr;
}

template <std::size_t N>
bool IsOneOf(const char* const (&names)[N], const char* argument) {
    for (const char* name : names) {
        if (std::strcmp(name, argument) == 0) {
            return true;
        }
    }
    return false;
}

bool TakesValue(const char* argument) {
    return FindOption(kTextOptions, argument) != nullptr || IsOneOf(kOtherOptions, argument);
}

bool IsKnownOption(const char* argument) {
    return FindOption(kFlagOptions, argument) != nullptr || TakesValue(argument);
}

[[noreturn]] void StopUnknownOption(const char* argument) {
    Host::Stop({Host::ExitCode::Failure}, "Unknown option: %s (--help lists the options)\n",
               argument);
}

// --help anywhere an option may stand answers before any other argument is
// judged; the value of an option (--guest-arg --help) stays a value.
void ReadHelp(int argc, char** argv, const char* program) {
    for (int i = 1; i < argc; ++i) {
        if (IsOneOf(kHelpOptions, argv[i])) {
            Usage(stdout, program);
            Host::Exit(Host::ExitCode::Ok);
        }
        i += TakesValue(argv[i]) ? 1 : 0;
    }
}

// The single-argument modes given with other arguments.
void ReadMode(const char* argument, const char* program) {
    if (IsOneOf(kSingleArgumentModes, argument)) {
        Host::Stop({Host::ExitCode::Failure},
                   "ERROR: %s stands alone: %s %s, with no other argument\n", argument, program,
                   argument);
    }
}

// The first argument is the boot file. An option in its place means there
// is none; text that begins with '-' and names nothing is an unknown option.
void ReadBootFilePlace(const char* argument, const char* program) {
    ReadMode(argument, program);
    if (IsKnownOption(argument)) {
        Host::Stop({Host::ExitCode::Failure},
                   "ERROR: the boot file is missing: %s is an option, and the boot file comes "
                   "first (%s boot.bin [options]; --help lists them)\n",
                   argument, program);
    }
    struct stat info {};
    if (argument[0] == '-' && lstat(argument, &info) != 0) {
        StopUnknownOption(argument);
    }
}

// A mount's form (guest=host), whether or not --app0 is given. A game's
// paths begin with / and a mount matches whole names, so a guest path
// without its leading / or with a / at its end would never be reached.
void AddMount(start_options& opt, const char* value) {
    const char* eq = std::strchr(value, '=');
    if (eq == nullptr || eq == value || eq[1] == '\0') {
        Host::Stop({Host::ExitCode::Failure}, "Bad --mount (guest=host): %s\n", value);
    }
    if (value[0] != '/' || eq[-1] == '/') {
        Host::Stop({Host::ExitCode::Failure},
                   "ERROR: --mount %s: the guest path must begin with / and not end with one "
                   "(/name=host), as every path a game opens does; this one no game can reach\n",
                   value);
    }
    if (opt.mount_count >= kMaxMounts) {
        Host::Stop(
            {Host::ExitCode::Failure},
            "ERROR: --mount %s is well formed, but %d mounts are given already, the most taken\n",
            value, kMaxMounts);
    }
    opt.mounts[opt.mount_count++] = value;
}

// Whole seconds, read as every number of a switch or a setting is (1e3 is
// 1000; blanks around it are no part of it).
unsigned ReadTimeout(const char* value) {
    const Host::NumberText number = Host::ReadNumber(value);
    std::string problem = number.ProblemIn(0, UINT32_MAX);
    if (value[0] == '\0') {
        problem = Host::IsEmpty;
    }
    if (!problem.empty()) {
        Host::Stop({Host::ExitCode::Failure},
                   "Bad --timeout (whole seconds, 0 to 4294967295): %s %s\n",
                   value[0] == '\0' ? "''" : Host::ShownValue(value).c_str(), problem.c_str());
    }
    return static_cast<unsigned>(number.value);
}

void AddGuestArgument(guest_arguments& args, char* value) {
    if (args.count - 1 >= kMaxGuestArgs) {
        Host::Stop({Host::ExitCode::Failure},
                   "ERROR: at most %d --guest-arg values are taken; %s would be one more\n",
                   kMaxGuestArgs, value);
    }
    args.vector[args.count++] = value;
}

// Every option that takes a value consumes the next argument.
start_options ReadOptions(int argc, char** argv, guest_arguments& args) {
    start_options opt;
    for (int i = 2; i < argc; ++i) {
        const char* arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        ReadMode(arg, argv[0]);
        if (const flag_option* flag = FindOption(kFlagOptions, arg)) {
            opt.*flag->field = true;
        } else if (arg[0] != '-') {
            Host::Stop({Host::ExitCode::Failure},
                       "ERROR: %s: only one boot file is taken, and %s is the boot file "
                       "(options begin with --)\n",
                       arg, argv[1]);
        } else if (!IsKnownOption(arg)) {
            StopUnknownOption(arg);
        } else if (value == nullptr) {
            Host::Stop({Host::ExitCode::Failure},
                       "ERROR: %s needs a value and is the last argument (--help lists the "
                       "options)\n",
                       arg);
        } else if (const text_option* text = FindOption(kTextOptions, arg)) {
            opt.*text->field = argv[++i];
        } else if (std::strcmp(arg, "--mount") == 0) {
            AddMount(opt, argv[++i]);
        } else if (std::strcmp(arg, "--timeout") == 0) {
            opt.timeout = ReadTimeout(argv[++i]);
        } else {
            AddGuestArgument(args, argv[++i]);
        }
    }
    return opt;
}

// The whole command line, before anything is set up: the usage alone when
// there is no argument, --help, the boot file's place and the options.
start_options ReadCommandLine(int argc, char** argv, guest_arguments& args) {
    const char* program = argc > 0 ? argv[0] : "tarvex-probe";
    if (argc < 2) {
        Usage(stderr, program);
        Host::Exit(Host::ExitCode::Failure);
    }
    ReadHelp(argc, argv, program);
    static char entry0[] = "/app0/eboot.bin";
    args.vector[0] = entry0;
    args.count = 1;
    ReadBootFilePlace(argv[1], program);
    return ReadOptions(argc, argv, args);
}

// Guest arguments from the environment, after those of the command line.
void AddEnvironmentArguments(guest_arguments& args) {
    const Switches::Text* named = &guest_args_switch;
    std::optional<std::string_view> value = named->Value();
    if (!value) {
        named = &guest_args_fallback_switch;
        value = named->Value();
    }
    if (!value || value->empty()) {
        return;
    }
    char* copy = strndup(value->data(), value->size());
    char* save = nullptr;
    for (char* token = copy != nullptr ? strtok_r(copy, " ", &save) : nullptr; token != nullptr;
         token = strtok_r(nullptr, " ", &save)) {
        if (args.count - 1 >= kMaxGuestArgs) {
            Host::Stop({Host::ExitCode::Failure},
                       "ERROR: at most %d guest arguments are taken (--guest-arg and %s "
                       "together); %s from %s would be one more\n",
                       kMaxGuestArgs, named->Name(), token, named->Name());
        }
        args.vector[args.count++] = token;
    }
}

// A folder named on the command line: it must open as a folder.
void CheckFolder(const char* what, const char* path) {
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        FailNamed(what, path, std::strerror(errno));
    }
    close(fd);
}

[[noreturn]] void StopMountTooLong(const char* value) {
    Host::Stop({Host::ExitCode::Failure},
               "Cannot mount %s: too many mounts or host path longer than %zu characters\n", value,
               kMountHostLength);
}

// A mount (guest=host, as AddMount took it): both paths fit, and the host
// folder opens.
void CheckMount(const char* value) {
    const char* eq = std::strchr(value, '=');
    if (static_cast<std::size_t>(eq - value) > kMountPrefixLength) {
        Host::Stop({Host::ExitCode::Failure},
                   "Cannot mount %s: guest path longer than %zu characters\n", value,
                   kMountPrefixLength);
    }
    if (std::strlen(eq + 1) > kMountHostLength) {
        StopMountTooLong(value);
    }
    CheckFolder("open mount folder", eq + 1);
}

// The settings file a GPU start reads (TARVEX_CONFIG, else the user
// folder's): a named pipe or a device there would hold the start or be
// misread. A missing or unreadable file is said when it is read.
void CheckSettingsFile(const char* user) {
    const char* path = nullptr;
    if (const char* why = tarvexgpu_settings_file_refused(user, &path)) {
        FailNamed("open settings file", path, why);
    }
}

// The user folder holds everything the program keeps, for the runtime and
// the GPU side alike: made when missing (MakeUserFolder, once the display
// is known good), and it must take new files. What goes wrong below it
// later never stops a run; this does, at start.
void CheckUserFolder(const char* path) {
    constexpr const char* kHint = "; name another folder with --user";
    if (path[0] == '\0') {
        fail("the user folder (--user) is an empty path; name a folder");
    }
    struct stat info {};
    const bool there = stat(path, &info) == 0;
    if (there && !S_ISDIR(info.st_mode)) {
        FailNamed("use user folder", path, std::strerror(ENOTDIR), kHint);
    }
    // A link to nothing cannot be made as a folder ("File exists").
    if (!there && (errno == ENOENT || errno == ENOTDIR) && lstat(path, &info) == 0 &&
        S_ISLNK(info.st_mode)) {
        std::error_code ignored;
        FailNamed("use user folder", path,
                  "a link to " + Common::FS::FollowLinks(path, ignored).string() +
                      ", which does not exist",
                  kHint);
    }
}

// The user folder made when missing; it must take new files.
void MakeUserFolder(const char* path) {
    constexpr const char* kHint = "; name another folder with --user";
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) {
        FailNamed("make user folder", path, error.message(), kHint);
    }
    if (faccessat(AT_FDCWD, path, W_OK | X_OK, AT_EACCESS) != 0) {
        FailNamed("write to user folder", path, std::strerror(errno), kHint);
    }
}

// Every file and folder the command line names, and the settings file and
// the display a GPU start needs, checked before anything is set up or made,
// so that a wrong one is the first and only thing said.
void CheckNamedPaths(const start_options& opt) {
    const struct {
        const char* what;
        const char* path;
    } files[] = {
        {"open content profile", opt.content_profile},
        {"open patch file", opt.patches},
        {"open rewrite table", opt.isa_rewrite},
    };
    for (const auto& file : files) {
        if (file.path != nullptr) {
            std::fclose(OpenNamedFile(file.what, file.path));
        }
    }
    if (opt.app0 != nullptr) {
        CheckFolder("open application folder", opt.app0);
    }
    // With --app0 or without (where they are not applied), alike.
    for (int m = 0; m < opt.mount_count; ++m) {
        CheckMount(opt.mounts[m]);
    }
    const char* user = opt.user != nullptr ? opt.user : "user";
    if (!opt.cpu_only) {
        CheckSettingsFile(user);
    }
    CheckUserFolder(user);
    if (!opt.cpu_only) {
        tarvexgpu_check_display();
    }
    // Last: the user folder is made here.
    MakeUserFolder(user);
}

// The processor test and the rewrite decision.
processor_state CheckProcessor(const start_options& opt) {
    processor_state cpu;
    if (!cpu_supported(cpu.missing, sizeof(cpu.missing))) {
        Host::Exit(Host::ExitCode::Unsupported);
    }
    if (cpu.missing[0] != '\0') {
        std::printf("CPU: missing %s\n", cpu.missing);
    }
    if (const int code = isa_rewrite_decide(opt.isa_rewrite != nullptr, &cpu.isa_mode, cpu.missing,
                                            sizeof(cpu.missing))) {
        Host::Exit(static_cast<Host::ExitCode>(code));
    }
    return cpu;
}

// File system, mounts and the save-data title (only with --app0); the user
// folder in any case, so that trophies never land in the working folder.
// Run at start, once every named path is known good.
void ConfigureFolders(const start_options& opt) {
    if (opt.app0 == nullptr) {
        runtime_file_set_user_dir(opt.user != nullptr ? opt.user : "user");
        for (int m = 0; m < opt.mount_count; ++m) {
            std::printf("Runtime: --mount %s not applied: mounts apply with --app0\n",
                        opt.mounts[m]);
        }
        return;
    }
    runtime_file_configure(opt.app0, opt.user != nullptr ? opt.user : "user");
    // Each mount was checked at start (CheckMount) and fits the table.
    for (int m = 0; m < opt.mount_count; ++m) {
        const char* value = opt.mounts[m];
        const char* eq = std::strchr(value, '=');
        const std::string guest{value, eq};
        if (runtime_file_mount(guest.c_str(), eq + 1) != 0) {
            StopMountTooLong(value);
        }
        std::printf("Runtime: mount %s -> %s\n", guest.c_str(), eq + 1);
    }
    const std::string sfo = SfoPath(opt.app0);
    char title[16];
    if (sfo_value(sfo.c_str(), "INSTALL_DIR_SAVEDATA", title, sizeof(title), nullptr) ||
        sfo_value(sfo.c_str(), "TITLE_ID", title, sizeof(title), nullptr)) {
        runtime_savedata_configure(title);
    }
}

// Fault handlers in place before anything of the game is read.
void InstallFaultHandling() {
    loader::page_size = Host::PageSize();
    runtime_fault_install();
    runtime_ramguard_start();
}

// No strict-handle policy exists on this host.
void ApplyStrictHandles() {
    if (strict_handles_switch) {
        std::fprintf(stderr, "STRICT_HANDLES: policy not set (%lu)\n",
                     static_cast<unsigned long>(ENOSYS));
    }
}

// Watchdog and sampler threads.
void StartDiagnostics(const start_options& opt) {
    if (opt.timeout != 0) {
        runtime_watchdog_start(opt.timeout);
    }
    if (sample_switch) {
        runtime_sampler_start();
    }
}

[[noreturn]] void StopNoRewrite(const processor_state& cpu) {
    Host::Stop({Host::ExitCode::Unsupported, Host::StopMode::RunExitHandlers, stdout},
               "STOP: this CPU lacks %s and no rewrite table matches the image\n", cpu.missing);
}

// The boot file (opened and its header read at start), the rewrite table
// and the image.
void LoadBootFile(boot_file& boot, const start_options& opt, processor_state& cpu) {
    runtime_start(opt.strict_imports ? 0 : boot.capabilities);
    boot_read_tables(boot);
    if (cpu.isa_mode != 0 && opt.isa_rewrite != nullptr) {
        cpu.isa = isa_table_load(opt.isa_rewrite);
        if (cpu.isa == nullptr) {
            StopNoRewrite(cpu);
        }
    }
    boot_map_image(boot, cpu.isa != nullptr ? isa_stub_area_size(cpu.isa) : 0);
    if (cpu.isa != nullptr) {
        if (isa_table_matches(cpu.isa, boot.block, boot.image_size) != 0) {
            StopNoRewrite(cpu);
        }
        loader::isa_table = cpu.isa;
        isa_active_table = cpu.isa;
    }
}

// The GPU side (not under --cpu-only).
void StartGpu(const boot_file& boot, const start_options& opt) {
    // Sized for the GPU side; kept alive past tarvexgpu_init.
    static char title[129] = "Tarvex";
    static char title_id[17] = "UNKNOWN";
    const std::string sfo = SfoPath(opt.app0 != nullptr ? opt.app0 : ".");
    uint32_t attribute = 0;
    sfo_value(sfo.c_str(), "TITLE", title, sizeof(title) - 1, nullptr);
    sfo_value(sfo.c_str(), "TITLE_ID", title_id, sizeof(title_id) - 1, nullptr);
    sfo_value(sfo.c_str(), "ATTRIBUTE", nullptr, 0, &attribute);
    uint32_t sdk = 0;
    if (boot.version >= 3) {
        std::memcpy(&sdk, boot.block + boot.procparam_offset + 16, 4);
    }
    const TarvexGpuConfig config{
        title, title_id, opt.user != nullptr ? opt.user : "user", sdk, attribute, 1920, 1080};
    gpu_enabled = 1;
    if (tarvexgpu_init(&config) != 0) {
        fail("GPU initialization failed");
    }
    if (tarvexgpu_presenter_ready()) {
        std::printf("GPU: window and Vulkan presenter ready; SDK 0x%08x, %u HLE symbols\n", sdk,
                    tarvexgpu_symbol_count());
    } else {
        std::printf("GPU: window open without a Vulkan presenter; SDK 0x%08x, %u HLE symbols\n",
                    sdk, tarvexgpu_symbol_count());
    }
}

// Imports; --check-imports ends the process here.
void Link(const boot_file& boot, const start_options& opt, bool native) {
    runtime_link(boot, native);
    if (opt.check_imports) {
        runtime_check_imports(boot, native);
    }
}

// The instruction rewrite with its report line and report hook.
void RewriteCode(const boot_file& boot, const processor_state& cpu) {
    isa_rewrite_result result{};
    isa_rewrite_apply(&result, cpu.isa, boot.block, boot.block + boot.image_rounded, cpu.isa_mode);
    if (result.cannot_emulate != 0) {
        Host::Stop({Host::ExitCode::Unsupported, Host::StopMode::Immediately, stdout},
                   "STOP: this CPU lacks %s and %u sites use encodings the rewrite cannot "
                   "emulate\n",
                   cpu.missing, result.cannot_emulate);
    }
    if (cpu.isa_mode == ISA_SET_ALL) {
        std::printf("ISA: forced rewrite of all %u sites (TARVEX_ISA_REWRITE=1), %u skipped\n",
                    cpu.isa->count, result.skipped);
    } else {
        std::printf("ISA: CPU lacks %s: %u sites rewritten (%u jmp, %u relocated, %u int3), %u "
                    "skipped\n",
                    cpu.missing, result.rewritten, result.jump, result.relocated, result.int3,
                    result.skipped);
    }
    runtime_set_report_hook(isa_report_hook);
}

// Patches, rewrites, protections and the field-of-view sites.
void PrepareCode(const boot_file& boot, const start_options& opt, const processor_state& cpu) {
    if (opt.patches != nullptr) {
        apply_patches(opt.patches, boot.segments.data(), boot.segments.size(),
                      boot.relocations.data(), boot.relocations.size());
    }
    std::printf("Guest TCB loads redirected to the TEB TLS slot: %llu\n",
                static_cast<unsigned long long>(
                    patch_tcb_loads(boot.segments.data(), boot.segments.size())));
    install_karven_diagnostics();
    if (cpu.isa != nullptr) {
        RewriteCode(boot, cpu);
    }
    // The task-idle stub takes the last 64 bytes of the diagnostics area.
    install_task_idle(loader::g_diag_stubs + 65536 - 64, boot.image_size);
    boot_protect(boot);
    if (gpu_enabled) {
        set_fov_sites(boot.segments.data(), boot.segments.size());
    }
    std::printf("Mapped %llu bytes at %p, %llu segments; applied %llu relocations\n",
                static_cast<unsigned long long>(boot.image_size), static_cast<void*>(boot.block),
                static_cast<unsigned long long>(boot.segment_count),
                static_cast<unsigned long long>(boot.relocation_count));
}

// Calls the game's entry on this thread; never returns.
[[noreturn]] void EnterGame(const boot_file& boot, guest_arguments& args) {
    std::printf("Entering original x86-64 code at guest offset 0x%llx\n",
                static_cast<unsigned long long>(boot.entry_offset));
    args.vector[args.count] = nullptr;
    runtime_set_guest_args(args.count, args.vector);
    uint64_t argument_block[1 + 64] = {};
    argument_block[0] = static_cast<uint64_t>(args.count);
    for (int i = 0; i <= args.count; ++i) {
        argument_block[1 + i] = reinterpret_cast<uint64_t>(args.vector[i]);
    }
    if (args.count >= 2) {
        std::printf("Forwarding %d arguments to guest:\n", args.count);
        for (int i = 0; i < args.count; ++i) {
            std::printf("  argv[%d] = %s\n", i, args.vector[i]);
        }
    }
    entered_game = 1;
    using entry_fn = GUEST_ABI void (*)(void*, GUEST_ABI void (*)());
    reinterpret_cast<entry_fn>(boot.block + boot.entry_offset)(argument_block, &guest_exit);
    fail("entry unexpectedly returned");
}

} // namespace

bool runtime_raise_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY
                              ? kWantedFiles
                              : std::min<rlim_t>(limit.rlim_max, kWantedFiles);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        limit.rlim_cur = wanted;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < kNeededFiles) {
        std::fprintf(stderr,
                     "Runtime: open-file limit %llu (hard %llu) is below the %llu that the "
                     "guest's %llu descriptors need beside the program's own; raise the hard "
                     "limit (ulimit -Hn)\n",
                     static_cast<unsigned long long>(limit.rlim_cur),
                     static_cast<unsigned long long>(limit.rlim_max),
                     static_cast<unsigned long long>(kNeededFiles),
                     static_cast<unsigned long long>(kGuestFiles));
        return false;
    }
    return true;
}

int runtime_main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (!tarvexgpu_catch_stop_signals()) {
        std::fprintf(stderr, "Runtime: Ctrl-C and SIGTERM end the run without its report (no "
                             "thread to end it in order)\n");
    }
    if (argc == 2) {
        if (const std::optional<int> code = SingleArgumentMode(argv[1])) {
            return *code;
        }
    }
    // Lives as long as the process: the game keeps pointers into it.
    static guest_arguments args;
    const start_options opt = ReadCommandLine(argc, argv, args);
    AddEnvironmentArguments(args);
    // Lives as long as the process too: the loader state points into it.
    static boot_file boot;
    boot_open(boot, argv[1]);
    // Its header and length, before any folder is made.
    boot_read_header(boot);
    CheckNamedPaths(opt);
    ConfigureFolders(opt);
    PrepareProcess();
    processor_state cpu = CheckProcessor(opt);
    if (opt.content_profile != nullptr) {
        ConfigureContent(opt.content_profile);
    }
    tarvexgpu_register_kernel();
    InstallFaultHandling();
    ApplyStrictHandles();
    StartDiagnostics(opt);
    LoadBootFile(boot, opt, cpu);
    const bool native = boot_native_linking(boot, opt.strict_imports);
    if (!opt.cpu_only) {
        StartGpu(boot, opt);
    }
    Link(boot, opt, native);
    PrepareCode(boot, opt, cpu);
    if (native) {
        boot_start_modules(boot);
    }
    boot_run_main_initializer(boot);
    EnterGame(boot, args);
}
