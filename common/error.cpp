#include "common/error.h"

#include <cerrno>
#include <cstring>

namespace Common {

std::string NativeErrorToString(int code) {
    // The locale-independent description; null for numbers the host does
    // not know.
    if (const char* text = strerrordesc_np(code)) {
        return text;
    }
    return "(FormatMessageA failed to format error)";
}

std::string GetLastErrorMsg() {
    return NativeErrorToString(errno);
}

} // namespace Common
