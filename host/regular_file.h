#pragma once
// Opening a file a user names for reading: only a regular file is opened,
// and a named pipe with no writer never holds the caller.

#include <cstddef>
#include <vector>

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

// The same with open(2)'s flags and mode (a file to write or create): what
// is there and is no regular file is refused at once, never waited on.
OpenedFile OpenRegularFile(const char* path, int flags, unsigned mode);

// The whole of a regular file opened so, into bytes (cleared first): the
// result's fd is always -1 (closed); error is EFBIG when the file is longer
// than most bytes (bytes then holds its first most), or the error of a read.
OpenedFile ReadRegularFile(const char* path, std::vector<unsigned char>& bytes, std::size_t most);

} // namespace Host
