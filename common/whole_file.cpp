#include "common/whole_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Common::FS {

WholeFileWriter::WholeFileWriter(std::filesystem::path path_) : path(std::move(path_)) {
    const std::filesystem::path folder = path.parent_path();
    const std::string hidden = "." + path.filename().string() + ".XXXXXX";
    temporary = (folder.empty() ? std::filesystem::path{hidden} : folder / hidden).string();
    // mkstemp opens with O_EXCL: a name someone placed there is never used.
    fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        error = errno;
        return;
    }
    made = true;
    // mkstemp makes the file private; these files are read like any other.
    if (::fchmod(fd, 0644) != 0) {
        error = errno;
    }
}

WholeFileWriter::~WholeFileWriter() {
    if (fd >= 0) {
        ::close(fd);
    }
    if (made && !committed) {
        ::unlink(temporary.c_str());
    }
}

std::FILE* WholeFileWriter::OpenStream() {
    if (error != 0 || fd < 0) {
        error = error != 0 ? error : EBADF;
        return nullptr;
    }
    std::FILE* stream = ::fdopen(fd, "w");
    if (stream == nullptr) {
        error = errno;
        return nullptr;
    }
    fd = -1;
    return stream;
}

bool WholeFileWriter::Write(std::span<const u8> bytes) {
    if (error != 0 || fd < 0) {
        error = error != 0 ? error : EBADF;
        return false;
    }
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            error = written < 0 ? errno : EIO;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

int WholeFileWriter::Commit() {
    if (fd >= 0) {
        if (::close(fd) != 0 && error == 0) {
            error = errno;
        }
        fd = -1;
    }
    if (error != 0) {
        return error;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
        return error;
    }
    committed = true;
    return 0;
}

int WriteFileWhole(const std::filesystem::path& path, std::span<const u8> bytes) {
    WholeFileWriter writer{path};
    writer.Write(bytes);
    return writer.Commit();
}

namespace {

// Copies a damaged file may leave behind before the names run out.
constexpr int kMostAsideCopies = 1000;

// A rename that never replaces what is at `to` (EEXIST then).
int RenameNoReplace(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // A file system without the flag: look first (a race here is harmless
    // for the files this keeps).
    struct stat st {};
    if (::lstat(to, &st) == 0) {
        return EEXIST;
    }
    return ::rename(from, to) == 0 ? 0 : errno;
}

} // namespace

std::filesystem::path MoveAside(const std::filesystem::path& path, std::error_code& error) {
    error.clear();
    for (int n = 1; n <= kMostAsideCopies; ++n) {
        std::filesystem::path aside = path;
        aside += n == 1 ? std::string{".bad"} : ".bad." + std::to_string(n);
        const int result = RenameNoReplace(path.c_str(), aside.c_str());
        if (result == 0) {
            return aside;
        }
        if (result != EEXIST && result != ENOTEMPTY) {
            error = std::error_code{result, std::generic_category()};
            return {};
        }
    }
    error = std::make_error_code(std::errc::file_exists);
    return {};
}

} // namespace Common::FS
