#include "host/regular_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Host {

namespace {

const char* KindOf(mode_t mode) {
    return S_ISFIFO(mode)  ? "a named pipe, not a regular file"
           : S_ISCHR(mode) ? "a character device, not a regular file"
           : S_ISBLK(mode) ? "a block device, not a regular file"
                           : "not a regular file";
}

} // namespace

OpenedFile OpenRegularFile(const char* path) {
    return OpenRegularFile(path, O_RDONLY, 0);
}

OpenedFile OpenRegularFile(const char* path, int flags, unsigned mode) {
    // Non-blocking, so that a named pipe with no writer is refused at once
    // instead of waiting for one.
    const int fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        // A pipe with no reader, or a socket, refuses a non-blocking open
        // for writing: name what is there.
        const int error = errno;
        struct stat there {};
        if (error == ENXIO && ::stat(path, &there) == 0 && !S_ISREG(there.st_mode)) {
            return {-1, 0, KindOf(there.st_mode)};
        }
        return {-1, error, nullptr};
    }
    OpenedFile opened;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        opened.error = errno;
    } else if (S_ISREG(info.st_mode)) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        opened.fd = fd;
        return opened;
    } else if (S_ISDIR(info.st_mode)) {
        opened.error = EISDIR; // a folder opens on this host but cannot be read
    } else {
        opened.kind = KindOf(info.st_mode);
    }
    ::close(fd);
    return opened;
}

OpenedFile ReadRegularFile(const char* path, std::vector<unsigned char>& bytes, std::size_t most) {
    bytes.clear();
    OpenedFile opened = OpenRegularFile(path);
    if (opened.fd < 0) {
        return opened;
    }
    constexpr std::size_t kStep = 64 * 1024;
    for (;;) {
        // One byte past most tells a longer file.
        const std::size_t held = bytes.size();
        bytes.resize(std::min(held + kStep, most + 1));
        const ssize_t n = ::read(opened.fd, bytes.data() + held, bytes.size() - held);
        if (n < 0 && errno == EINTR) {
            bytes.resize(held);
            continue;
        }
        bytes.resize(held + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0) {
            opened.error = errno;
            break;
        }
        if (bytes.size() > most) {
            bytes.resize(most);
            opened.error = EFBIG;
            break;
        }
        if (n == 0) {
            break;
        }
    }
    ::close(opened.fd);
    opened.fd = -1;
    return opened;
}

} // namespace Host
