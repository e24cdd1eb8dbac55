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

constexpr std::size_t kBlockBytes = kThreadSlotBase + 8 * kThreadSlotCount;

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
thread_local SlotBlock t_block;

} // namespace

unsigned AllocThreadSlot() {
    return next_slot.fetch_add(1, std::memory_order_relaxed);
}

bool SetThreadSlot(unsigned slot, uint64_t value) {
    if (slot >= kThreadSlotCount) {
        errno = EINVAL;
        return false;
    }
    if (t_block.block == nullptr) {
        void* block = std::aligned_alloc(64, (kBlockBytes + 63) & ~std::size_t(63));
        if (block == nullptr) {
            errno = ENOMEM;
            return false;
        }
        std::memset(block, 0, kBlockBytes);
        if (syscall(SYS_arch_prctl, ARCH_SET_GS, reinterpret_cast<unsigned long>(block)) != 0) {
            const int saved = errno;
            std::free(block);
            errno = saved;
            return false;
        }
        t_block.block = static_cast<uint64_t*>(block);
    }
    t_block.block[(kThreadSlotBase / 8) + slot] = value;
    return true;
}

uint64_t GetThreadSlot(unsigned slot) {
    if (slot >= kThreadSlotCount || t_block.block == nullptr) {
        return 0;
    }
    return t_block.block[(kThreadSlotBase / 8) + slot];
}

} // namespace Host
