#pragma once
// Thread names. The kernel keeps at most 15 bytes of a name; the full name
// is kept here for logs and reports.
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <string>

namespace Host {

void SetCurrentThreadName(const char* name);
void SetThreadName(pthread_t thread, const char* name);

// The full name given through this layer, otherwise the kernel's name;
// empty when there is none.
std::string GetCurrentThreadName();

// The name as the kernel will keep it: at most 15 bytes, cut at a UTF-8
// character boundary.
std::string KernelThreadName(const char* name);

// Descriptions kept by a higher layer (guest thread records), looked up by
// kernel thread id without locks or allocation (usable while other threads
// are stopped); false when it has none for the thread.
using ThreadDescriber = bool (*)(uint32_t tid, char* out, std::size_t size);
void SetThreadDescriber(ThreadDescriber describer);
// The describer's text for a thread, else its kernel name
// (ThreadDescription); false when neither can be read.
bool DescribeThread(uint32_t tid, char* out, std::size_t size);

} // namespace Host
