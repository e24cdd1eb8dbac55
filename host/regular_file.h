#pragma once
// Opening a file a user names for reading: only a regular file is opened,
// and a named pipe with no writer never holds the caller.

namespace Host {

struct OpenedFile {
    int fd = -1;                // the descriptor, or -1
    int error = 0;              // why it could not be opened (EISDIR for a folder)
    const char* kind = nullptr; // or what was found instead of a regular file
};

// A regular file opened for reading (blocking reads, close on exec). When
// fd is -1, either error is set or kind names what is there: "a named pipe,
// not a regular file", "a character device, not a regular file", "a block
// device, not a regular file" or "not a regular file".
OpenedFile OpenRegularFile(const char* path);

} // namespace Host
