/*
 * Wraps the Linux calls for a fixed address range backed by one shared memory object. The range is
 * first reserved inaccessible; pool views then replace parts of it, and placeholders replace views
 * again, so the range never has a hole between the two. The whole pool is also mapped writable
 * elsewhere, and that mapping serves as the fallback for zeroing. Listing the process's mappings
 * and a process-wide barrier stand apart from this.
 */
#include "host/memory.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <unistd.h>

namespace Host {

namespace {

int ProtOf(unsigned access) {
    int prot = PROT_NONE;
    // Write alone (2) gives read and write; execute alone (4) gives no read permission here.
    if (access & (kRead | kWrite)) {
        prot |= PROT_READ;
    }
    if (access & kWrite) {
        prot |= PROT_WRITE;
    }
    if (access & kExecute) {
        prot |= PROT_EXEC;
    }
    return prot;
}

void* At(uint64_t address) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}

} // namespace

int ReserveFixed(uint64_t start, uint64_t size) {
    void* p = mmap(At(start), size, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) {
        return errno;
    }
    if (p != At(start)) {
        // A kernel without MAP_FIXED_NOREPLACE treats it as a hint.
        munmap(p, size);
        return EEXIST;
    }
    return 0;
}

int Placeholder(uint64_t start, uint64_t size) {
    // MAP_FIXED swaps the old mapping out in one call. Unmapping first would leave a moment in
    // which another thread's mmap could take the range.
    void* p = mmap(At(start), size, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    return p == MAP_FAILED ? errno : 0;
}

bool ForEachMapping(uint64_t first, uint64_t last, void (*fn)(const MapEntry&, void*), void* ctx) {
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps) {
        return false;
    }
    char line[512];
    while (std::fgets(line, sizeof(line), maps)) {
        const size_t len = std::strlen(line);
        // fgets stores at most 511 characters, so a missing newline means the line was cut or the
        // file ended without one.
        const bool whole = len > 0 && line[len - 1] == '\n';
        if (whole) {
            line[len - 1] = 0;
        } else {
            // Over-long path: skip the rest of this line.
            int c;
            while ((c = std::fgetc(maps)) != EOF && c != '\n') {
            }
        }
        MapEntry e{};
        char perms[8] = {};
        unsigned long long offset = 0, inode = 0;
        char dev[32] = {};
        int name_at = 0;
        unsigned long long s = 0, t = 0;
        // %n is not counted in the result, so six means every field before the name was read. The
        // space before %n skips the padding, leaving name_at at the name.
        if (std::sscanf(line, "%llx-%llx %7s %llx %31s %llu %n", &s, &t, perms, &offset, dev,
                        &inode, &name_at) < 6) {
            continue;
        }
        e.start = s;
        e.end = t;
        // Both ranges exclude their end: for first = 0x2000, a mapping 0x1000-0x2000 only touches
        // the range and is skipped.
        if (e.end <= first || e.start >= last) {
            continue;
        }
        e.executable = perms[2] == 'x';
        e.file_backed = inode != 0;
        if (name_at > 0) {
            std::snprintf(e.name, sizeof(e.name), "%s", line + name_at);
        }
        // The list is still being read here, so mappings that fn changes may or may not show up in
        // later entries.
        fn(e, ctx);
    }
    std::fclose(maps);
    return true;
}

int PoolCreate(uint64_t size, int* fd) {
    const int f = memfd_create("guest-memory-pool", MFD_CLOEXEC);
    if (f < 0) {
        return errno;
    }
    if (ftruncate(f, static_cast<off_t>(size)) != 0) {
        // close may overwrite errno, so the ftruncate error is saved first.
        const int e = errno;
        close(f);
        return e;
    }
    *fd = f;
    return 0;
}

void* PoolMapAll(int fd, uint64_t size, int* error) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
    if (p == MAP_FAILED) {
        *error = errno;
        return nullptr;
    }
    return p;
}

int MapView(uint64_t at, int fd, uint64_t offset, uint64_t size, unsigned access) {
    void* p =
        mmap(At(at), size, ProtOf(access), MAP_SHARED | MAP_FIXED, fd, static_cast<off_t>(offset));
    return p == MAP_FAILED ? errno : 0;
}

void PoolZero(int fd, uint8_t* backing, uint64_t offset, uint64_t size) {
    // fallocate rejects a zero length.
    if (size == 0) {
        return;
    }
    // Punching a hole acts on the pool itself, so no view has to be remapped; the kernel requires
    // KEEP_SIZE with it.
    if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(size)) == 0) {
        return;
    }
    // backing must be the start of a writable mapping of the whole pool. This path zeroes the
    // bytes but keeps their pages.
    std::memset(backing + offset, 0, size);
}

int Protect(uint64_t at, uint64_t size, unsigned access) {
    return mprotect(At(at), size, ProtOf(access)) == 0 ? 0 : errno;
}

void* MapFixedNoReplace(uint64_t at, uint64_t size, unsigned access) {
    void* p = mmap(At(at), size, ProtOf(access), MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                   -1, 0);
    if (p == MAP_FAILED) {
        return nullptr;
    }
    if (p != At(at)) {
        munmap(p, size);
        return nullptr;
    }
    return p;
}

bool ProcessBarrierAvailable() {
    // The static initializer runs once, even with several threads calling; later calls return the
    // stored answer.
    static const bool available = [] {
        // A failed query returns -1, which has every bit set and would pass the bit test without
        // the check for a positive value.
        const long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
        return commands > 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) &&
               syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    }();
    return available;
}

void ProcessBarrier() {
    // The kernel refuses this command until the process has registered, so ProcessBarrierAvailable
    // must have returned true before. The result is not reported.
    syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
}

} // namespace Host
