#pragma once
// Processor count for sizing thread pools.

namespace Host {

// Processors in the process's affinity mask; the hardware thread count when
// the mask cannot be read; at least 1.
unsigned AffinityCpuCount();

} // namespace Host
