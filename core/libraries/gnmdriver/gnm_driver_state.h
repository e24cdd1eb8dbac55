#pragma once
// The driver-wide state shared by the submission, flip and compute files.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/libraries/gnmdriver/gnm_driver.h"

namespace Libraries::GnmDriver {

inline constexpr u32 FlipPacketDwords = 64;
inline constexpr u32 FlipPacketHeader = 0xC03E1000;
inline constexpr u32 PrepareFlipPlain = 0x68750777;

struct DriverState {
    std::atomic<CommandProcessor*> processor{nullptr};
    // Serialises every submitting entry.
    std::mutex submit_lock;
    // Guards submission_lock and lock_generation.
    std::mutex wait_idle;
    std::condition_variable cv_lock;
    std::atomic<bool> submission_lock{false};
    u64 lock_generation = 0;
    bool send_init_packet = false;
    u32 sdk_version = 0;

    CommandProcessor& Processor();
    // Waits, with submit_lock held, while the previous frame is unretired.
    void SubmitWait();
};

DriverState& Driver();
void ResetComputeQueues();

} // namespace Libraries::GnmDriver
