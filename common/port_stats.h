#pragma once
// Process-wide statistics counters. Event counts that other code reads as
// clocks (flips, gpu_frames) are fed always; time sums mostly only while
// PortStats::enabled is set. Each feeding site decides which.
#include <atomic>

#include "common/emulator_settings.h"
#include "common/types.h"

namespace PortStats {

using Counter = std::atomic<u64>;

// Frames and work.
inline Counter flips{0};
inline Counter gpu_frames{0};
inline Counter draws{0};
inline Counter dispatches{0};
inline Counter submissions{0};
inline Counter reduced_draws{0};
inline Counter scene_draws{0};
inline Counter images_registered{0};

// The GPU thread.
inline std::atomic<u32> gpu_thread_id{0};
inline Counter gpu_idle_ns{0};
inline Counter gpu_user_us{0};
inline Counter gpu_sys_us{0};
inline Counter gpu_invol_switches{0};
inline Counter gpu_vol_switches{0};
inline Counter gpu_minor_faults{0};
inline Counter gpu_signal_faults{0};

// Waits (ns) and their counts.
inline Counter sync_recording_ns{0};
inline Counter tick_wait_ns{0};
inline Counter host_copy_waits{0};
inline Counter host_copies_wait_ns{0};
inline Counter copy_threads_wait_ns{0};
inline Counter t_readback_wait{0};

// Faults and page protection.
inline Counter read_faults{0};
inline Counter tracker_faults{0};
inline Counter protect_calls{0};
inline Counter protect_pages{0};
inline Counter protect_revoke_calls{0};
inline Counter protect_revoke_pages{0};

// Time sums (ns).
inline Counter t_gc{0};
inline Counter t_resident{0};
inline Counter t_protect{0};
inline Counter t_image_create{0};
inline Counter t_refresh{0};
inline Counter t_staging{0};
inline Counter t_host_wait{0};
inline Counter t_read_faults{0};
inline Counter t_write_faults{0};
inline Counter t_copy{0};
inline Counter t_copy_cpu{0};

// Upload and guest-copy volume.
inline Counter image_upload_bytes{0};
inline Counter buffer_upload_bytes{0};
inline Counter copy_bytes{0};
inline Counter copy_sys_us{0};
inline Counter copy_minflt{0};

// Indirect-draw clamping.
inline Counter indirect_clamp_passes{0};
inline Counter indirect_records_clamped{0};
inline Counter indirect_anomalies{0};

} // namespace PortStats
