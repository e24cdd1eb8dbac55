#pragma once
// The guest's kernel event queues as video output uses them.
#include "core/libraries/videoout/presenter_hooks.h"

namespace Libraries::VideoOut {

const EventQueueAccess* KernelEventQueues();

} // namespace Libraries::VideoOut
