#pragma once
// Other threads of the process as the diagnostics see them: listing, names,
// and stopping a thread to read its registers. A stopped thread waits inside
// a handler of our own real-time signal until it is released.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "host/registers.h"

namespace Host {

// The signal that stops a thread (SIGRTMIN + 7).
int SuspendSignal();

uint32_t CurrentThreadId();
// Thread ids of this process, at most max; returns how many were stored.
std::size_t ListThreads(uint32_t* out, std::size_t max);
// The thread's name, or "" when it only carries the program's own name (a
// thread nobody named). False when the thread cannot be read.
bool ThreadDescription(uint32_t tid, char* out, std::size_t size);

// The registers of a stopped thread.
struct ThreadContext {
    uint64_t saved[23]; // the system's layout
    uint64_t Get(Reg reg) const { return saved[SavedRegIndex(reg)]; }
};

struct SuspendedThread {
    uint32_t tid = 0;
    std::atomic<int>* release = nullptr; // lives on the stopped thread's stack
};

// Stops tid and copies its registers. False when the thread does not answer
// within half a second (gone, or blocking the signal); then it is not stopped.
bool SuspendThread(uint32_t tid, ThreadContext& context, SuspendedThread& token);
void ResumeThread(SuspendedThread& token);

// Starts a detached thread with the given stack size (0: the default) and
// name (at most 15 characters are kept). The thread's code has the whole
// stack size; the system's own parts of the stack come on top. Returns 0, or
// the error number when the thread cannot be created.
int StartThread(void (*entry)(void*), void* arg, std::size_t stack_size, const char* name);
// Best effort: the calling thread runs ahead of normal threads when allowed.
void RaiseThreadPriority();

} // namespace Host
