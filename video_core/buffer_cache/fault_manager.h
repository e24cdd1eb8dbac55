#pragma once
// The GPU fault buffer's owner. The buffer cache keeps one once the fault
// buffer is scanned; until then the seam is this declaration and the
// member stays null.

namespace VideoCore {

class FaultManager {
public:
    virtual ~FaultManager() = default;
};

} // namespace VideoCore
