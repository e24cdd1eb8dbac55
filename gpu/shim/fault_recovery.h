#pragma once
// The GPU side's door to the runtime's recovery points: guest reads that may
// meet unmapped memory (programs, tables, descriptors) run through here, so
// that a fault ends the read instead of the process. Linked without the
// runtime, no point is ever armed and bodies run plainly.

namespace Bridge {

// True while the calling thread has a recovery point armed (a fault then
// returns to it); safe inside the fault handler.
bool FaultRecoveryArmed();

// Runs body(context) under a recovery point of the calling thread: false when
// an access fault inside it returned to the point. Under a point an outer
// caller armed, body runs under that one. Objects body made are not
// destroyed when a fault returns.
bool RunRecoverable(void (*body)(void*), void* context);

template <typename Body>
bool RunRecoverable(Body& body) {
    return RunRecoverable([](void* context) { (*static_cast<Body*>(context))(); }, &body);
}

} // namespace Bridge
