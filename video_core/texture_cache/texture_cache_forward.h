#pragma once
// What the cache's later stages (readbacks and write-back) answer until they
// exist: they do no work and say so through their results.

namespace VideoCore::Forward {

// Queued (deferred) readbacks need the readback queue.
inline constexpr bool ReadbackQueueExists = false;

} // namespace VideoCore::Forward
