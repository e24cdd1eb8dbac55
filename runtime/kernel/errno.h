#pragma once
// Guest error numbers: the console's values, and the calling thread's guest
// errno that the POSIX-form entries set.
#include <cstdint>

// Host (Linux) error number -> the console's error number.
int runtime_guest_errno(int host_error);

// The calling thread's guest errno (what the game's __error returns).
int* runtime_errno();

// The sce form of a host error: 0x80020000 plus the console's number.
inline int32_t runtime_sce_error(int host_error) {
    return static_cast<int32_t>(0x80020000u |
                                static_cast<uint32_t>(runtime_guest_errno(host_error)));
}
