/*
 * Translates host error numbers into guest ones and keeps a separate guest errno for each thread.
 */
#include "runtime/kernel/errno.h"

#include <cerrno>

// On Linux EAGAIN is 11 and EDEADLK is 35, and the guest has the two swapped. A number without a
// mapping becomes 5.
int runtime_guest_errno(int host_error) {
    // Numbers shared by both sides pass unchanged.
    if ((host_error >= 0 && host_error <= 10) || (host_error >= 12 && host_error <= 14) ||
        (host_error >= 16 && host_error <= 25) || (host_error >= 27 && host_error <= 32) ||
        host_error == 34) {
        return host_error;
    }
    switch (host_error) {
    case EAGAIN:
        return 35;
    case EDEADLK:
        return 11;
    case ENAMETOOLONG:
        return 63;
    case ENOSYS:
        return 78;
    case ENOTEMPTY:
        return 66;
    case ECANCELED:
        return 85;
    case ELOOP:
        return 62;
    case EOVERFLOW:
        return 84;
    case ETIMEDOUT:
        return 60;
    default:
        return 5;
    }
}

// The pointer refers to the calling thread's own variable, which starts at 0.
int* runtime_errno() {
    static thread_local int guest_errno = 0;
    return &guest_errno;
}
