#pragma once
// Constants the texture cache's own sources share.

#include "common/types.h"

namespace VideoCore {

// An image's dirty flags (the low four of its flags).
inline constexpr u32 LowDirtyBits = 0xF;
// The granule of the guest pages the cache watches for writes.
inline constexpr u64 WatchPage = 4096;

} // namespace VideoCore
