#pragma once
// The operating system's secure random numbers.
#include <cstddef>

namespace Host {

// Fills the buffer; false when the service fails.
bool SecureRandom(void* buffer, std::size_t size);

} // namespace Host
