#pragma once
// Thread names. The kernel keeps at most 15 bytes of a name; the full name
// is kept here for logs and reports.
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

} // namespace Host
