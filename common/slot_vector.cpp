/*
 * Backs SlotVector's reserved mode with the host's page calls: reserve a range once, commit pieces
 * of it as the vector grows, release the whole range at the end, with every failure ending in an
 * assertion.
 */
#include "common/slot_vector.h"

#include "common/error.h"
#include "host/page_reserve.h"

namespace Common {

void* ReserveMemoryPages(u64 size) {
    void* p = Host::ReservePages(size);
    ASSERT_MSG(p != nullptr, "Failed to reserve {:#x} bytes: {}", size, GetLastErrorMsg());
    return p;
}

void CommitMemoryPages(void* address, u64 size) {
    ASSERT_MSG(Host::CommitPages(address, size), "Failed to commit {:#x} bytes at {}: {}", size,
               address, GetLastErrorMsg());
}

void ReleaseMemoryPages(void* address, u64 size) {
    if (!address) {
        return;
    }
    ASSERT_MSG(Host::ReleasePages(address, size), "Failed to release {}: {}", address,
               GetLastErrorMsg());
}

} // namespace Common
