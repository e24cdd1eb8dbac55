// The runtime's backing reader, wrapped at link time
// (-Wl,--wrap=_Z27runtime_memory_read_backingmPvm): reads come from the test's
// own guest memory, zero outside it.
#include <mutex>

#include "tests/video_core/texture_cache/texture_cache_guest_fixture.h"

extern "C" void __wrap__Z27runtime_memory_read_backingmPvm(u64 address, void* destination,
                                                           u64 size) {
    using namespace VideoCore::Testing;
    std::scoped_lock lock{guest_mutex};
    auto* out = static_cast<u8*>(destination);
    for (u64 i = 0; i < size; ++i) {
        const u64 at = address + i;
        out[i] = at >= GuestBase && at - GuestBase < GuestSize ? guest[at - GuestBase] : 0;
    }
}
