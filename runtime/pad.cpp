#include "runtime/pad.h"

// Placeholder until the pad module lands.
int runtime_pad_describe() {
    return 0;
}
