#include "host/thread_snapshot.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <linux/futex.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <unistd.h>

namespace Host {
namespace {

static_assert(sizeof(ThreadContext::saved) == sizeof(mcontext_t::gregs));

// Request state: the target's tid while pending, kClaimed once the target
// has taken it, kCaptured when the registers are copied, 0 when idle.
constexpr int kClaimed = -1;
constexpr int kCaptured = -2;

std::atomic<int> g_state{0};
ThreadContext* g_out = nullptr;
std::atomic<std::atomic<int>*> g_release{nullptr};
std::mutex g_suspender;

void FutexWait(std::atomic<int>* word, int value, const timespec* timeout) {
    syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, value, timeout, nullptr,
            0);
}
void FutexWake(std::atomic<int>* word) {
    syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void OnSuspend(int, siginfo_t* info, void* ctx) {
    const int saved_errno = errno;
    int expected = static_cast<int>(CurrentThreadId());
    if (info->si_code != SI_TKILL || info->si_pid != getpid() ||
        !g_state.compare_exchange_strong(expected, kClaimed)) {
        errno = saved_errno; // a stale or foreign signal
        return;
    }
    std::memcpy(g_out->saved, static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs,
                sizeof(g_out->saved));
    std::atomic<int> release{0};
    g_release.store(&release, std::memory_order_relaxed);
    g_state.store(kCaptured, std::memory_order_release);
    FutexWake(&g_state);
    while (release.load(std::memory_order_acquire) == 0) {
        FutexWait(&release, 0, nullptr);
    }
    errno = saved_errno;
}

void InstallSuspendHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_sigaction = OnSuspend;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(SuspendSignal(), &sa, nullptr);
    });
}

// Reads a small text file with open/read only (no allocation).
bool ReadSmallFile(const char* path, char* out, std::size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ssize_t n;
    do {
        n = read(fd, out, size - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n < 0) {
        return false;
    }
    out[n] = 0;
    if (n > 0 && out[n - 1] == '\n') {
        out[n - 1] = 0;
    }
    return true;
}

struct StartArgs {
    void (*entry)(void*);
    void* arg;
    char name[16];
};

// glibc places a thread's static TLS, its descriptor and its guard page
// inside the stack size it is given, and refuses a size they do not fit in:
// in a program with large thread-local data a small stack cannot start at
// all. So they come on top of the size asked for: the TLS blocks of every
// loaded module (counting those loaded later only adds room), the minimum
// stack (which covers glibc's spare TLS and the descriptor) and a page.
std::size_t StackReserve() {
    std::size_t tls = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* total) {
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& header = info->dlpi_phdr[i];
                if (header.p_type == PT_TLS) {
                    *static_cast<std::size_t*>(total) += header.p_memsz + header.p_align;
                }
            }
            return 0;
        },
        &tls);
    const long minimum = PTHREAD_STACK_MIN;
    const long page = sysconf(_SC_PAGESIZE);
    return tls + static_cast<std::size_t>(minimum) +
           static_cast<std::size_t>(page > 0 ? page : 4096);
}

void* ThreadMain(void* p) {
    StartArgs args = *static_cast<StartArgs*>(p);
    delete static_cast<StartArgs*>(p);
    if (args.name[0]) {
        pthread_setname_np(pthread_self(), args.name);
    }
    args.entry(args.arg);
    return nullptr;
}

} // namespace

int SuspendSignal() {
    return SIGRTMIN + 7;
}

uint32_t CurrentThreadId() {
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

std::size_t ListThreads(uint32_t* out, std::size_t max) {
    DIR* dir = opendir("/proc/self/task");
    if (!dir) {
        return 0;
    }
    std::size_t n = 0;
    while (dirent* e = readdir(dir)) {
        char* end = nullptr;
        const unsigned long tid = std::strtoul(e->d_name, &end, 10);
        if (tid && end && *end == 0 && n < max) {
            out[n++] = static_cast<uint32_t>(tid);
        }
    }
    closedir(dir);
    return n;
}

bool ThreadDescription(uint32_t tid, char* out, std::size_t size) {
    if (size == 0) {
        return false;
    }
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%u/comm", tid);
    char comm[64];
    if (!ReadSmallFile(path, comm, sizeof(comm))) {
        out[0] = 0;
        return false;
    }
    // A thread nobody named carries the program's name, cut to 15 bytes.
    char program[16];
    std::snprintf(program, sizeof(program), "%s", program_invocation_short_name);
    std::snprintf(out, size, "%s", std::strcmp(comm, program) == 0 ? "" : comm);
    return true;
}

bool SuspendThread(uint32_t tid, ThreadContext& context, SuspendedThread& token) {
    InstallSuspendHandler();
    std::lock_guard guard(g_suspender);
    g_out = &context;
    g_release.store(nullptr, std::memory_order_relaxed);
    g_state.store(static_cast<int>(tid), std::memory_order_release);
    if (syscall(SYS_tgkill, getpid(), tid, SuspendSignal()) != 0) {
        g_state.store(0);
        return false;
    }
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += 500'000'000;
    if (deadline.tv_nsec >= 1'000'000'000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1'000'000'000;
    }
    for (;;) {
        int state = g_state.load(std::memory_order_acquire);
        if (state == kCaptured) {
            break;
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long left =
            (deadline.tv_sec - now.tv_sec) * 1'000'000'000LL + (deadline.tv_nsec - now.tv_nsec);
        if (left <= 0 && state == static_cast<int>(tid)) {
            int expected = state;
            if (g_state.compare_exchange_strong(expected, 0)) {
                return false; // never answered; a late signal is ignored
            }
            continue; // claimed just now: it finishes at once
        }
        timespec wait{0, left > 0 ? static_cast<long>(left < 50'000'000 ? left : 50'000'000)
                                  : 1'000'000};
        FutexWait(&g_state, state, &wait);
    }
    token.tid = tid;
    token.release = g_release.load(std::memory_order_relaxed);
    g_state.store(0, std::memory_order_release);
    return true;
}

void ResumeThread(SuspendedThread& token) {
    if (token.release) {
        token.release->store(1, std::memory_order_release);
        FutexWake(token.release);
        token.release = nullptr;
    }
}

int StartThread(void (*entry)(void*), void* arg, std::size_t stack_size, const char* name) {
    auto* args = new StartArgs{entry, arg, {}};
    std::snprintf(args->name, sizeof(args->name), "%s", name ? name : "");
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = stack_size ? pthread_attr_setstacksize(&attr, stack_size + StackReserve()) : 0;
    pthread_t thread;
    if (rc == 0) {
        rc = pthread_create(&thread, &attr, ThreadMain, args);
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete args;
    }
    return rc;
}

void RaiseThreadPriority() {
    // Needs privileges; without them the thread keeps its priority.
    setpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId()), -20);
}

} // namespace Host
