/*
 * Fills the buffer from getrandom, which may deliver fewer bytes than asked or be interrupted, so
 * the loop resumes where the last call stopped.
 */
#include "host/random.h"

#include <cerrno>
#include <sys/random.h>

namespace Host {

bool SecureRandom(void* buffer, std::size_t size) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t n = getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace Host
