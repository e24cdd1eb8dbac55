#pragma once
// Host error-message text.
#include <string>

namespace Common {

// The host's English text for the error number code; a fixed fallback text
// when the host has none for it.
std::string NativeErrorToString(int code);

// NativeErrorToString of the calling thread's last error number.
std::string GetLastErrorMsg();

} // namespace Common
