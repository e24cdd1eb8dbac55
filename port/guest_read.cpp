/*
 * Copies guest memory through a system call, so a bad address shows up as a return value. A failed
 * read leaves the whole destination zeroed, and the first few failed copies are printed.
 */
#include "port/guest_read.h"

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace PortGuest {
namespace {

constexpr int ReportedFailures = 4;
std::atomic<int> failures_reported{0};

void ReportFailure(u64 address) {
    if (failures_reported.fetch_add(1, std::memory_order_relaxed) < ReportedFailures) {
        std::printf("Shader: stale guest descriptor table %#llx read as empty\n",
                    static_cast<unsigned long long>(address));
        std::fflush(stdout);
    }
}

// The kernel copies for us and answers EFAULT for unmapped or unreadable
// pages instead of delivering a signal.
bool CopyChecked(void* dst, u64 address, std::size_t len) {
    iovec local{dst, len};
    iovec remote{reinterpret_cast<void*>(address), len};
    const ssize_t copied = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    // A short copy counts as failure too: the call can return fewer bytes than asked when the
    // range runs into an unmapped page.
    return copied >= 0 && static_cast<std::size_t>(copied) == len;
}

} // namespace

bool Read(void* dst, u64 address, std::size_t len) {
    if (len == 0) {
        return true;
    }
    // The sum wraps below address when the range reaches the end of the 64-bit space.
    if (address <= 0xFFFF || address + len < address) {
        std::memset(dst, 0, len);
        return false;
    }
    if (!CopyChecked(dst, address, len)) {
        std::memset(dst, 0, len);
        ReportFailure(address);
        return false;
    }
    return true;
}

} // namespace PortGuest
