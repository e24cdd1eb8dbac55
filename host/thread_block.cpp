/*
 * Gives each thread an array of 64-bit slots and points the thread's GS base at it. The first
 * SetThreadSlot on a thread allocates a zeroed block, unless UseThreadBlock has already supplied
 * one. Slot numbers come from one counter shared by the whole process, while values live in the
 * calling thread's own block.
 */
#include "host/thread_block.h"

#include <asm/prctl.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

namespace Host {
namespace {

constexpr std::size_t kBlockBytes = kThreadBlockBytes;

std::atomic<unsigned> next_slot{0};

struct SlotBlock {
    uint64_t* block = nullptr;
    ~SlotBlock() {
        if (block != nullptr) {
            // The GS base must not outlive the memory it points at.
            syscall(SYS_arch_prctl, ARCH_SET_GS, 0ul);
            std::free(block);
        }
    }
};
// The block in use; the owner frees one this layer allocated.
thread_local uint64_t* t_slots = nullptr;
thread_local SlotBlock t_block;

bool PointGsAt(void* block) {
    return syscall(SYS_arch_prctl, ARCH_SET_GS, reinterpret_cast<unsigned long>(block)) == 0;
}

} // namespace

unsigned AllocThreadSlot() {
    return next_slot.fetch_add(1, std::memory_order_relaxed);
}

bool SetThreadSlot(unsigned slot, uint64_t value) {
    if (slot >= kThreadSlotCount) {
        errno = EINVAL;
        return false;
    }
    if (t_slots == nullptr) {
        // aligned_alloc wants a multiple of the alignment; 0x1480 + 512 is 5760, or 90 * 64, so
        // rounding changes nothing at present.
        void* block = std::aligned_alloc(64, (kBlockBytes + 63) & ~std::size_t(63));
        if (block == nullptr) {
            errno = ENOMEM;
            return false;
        }
        std::memset(block, 0, kBlockBytes);
        if (!PointGsAt(block)) {
            // free may overwrite errno, and the caller needs the error of the failed GS call.
            const int saved = errno;
            std::free(block);
            errno = saved;
            return false;
        }
        // Set on this path alone, so the destructor never frees a block given to UseThreadBlock.
        t_block.block = static_cast<uint64_t*>(block);
        t_slots = t_block.block;
    }
    // The base is a byte offset: 0x1480 / 8 is 656, so slot 2 is word 658, at byte 0x1490.
    t_slots[(kThreadSlotBase / 8) + slot] = value;
    return true;
}

bool UseThreadBlock(void* block) {
    if (t_slots != nullptr) {
        errno = EEXIST;
        return false;
    }
    if (!PointGsAt(block)) {
        return false;
    }
    t_slots = static_cast<uint64_t*>(block);
    return true;
}

uint64_t GetThreadSlot(unsigned slot) {
    if (slot >= kThreadSlotCount || t_slots == nullptr) {
        return 0;
    }
    return t_slots[(kThreadSlotBase / 8) + slot];
}

} // namespace Host
