#include "common/whole_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Common::FS {

namespace {

long SystemWrite(int fd, const void* bytes, std::size_t size) {
    return ::write(fd, bytes, size);
}

int SystemSync(int fd) {
    return ::fsync(fd);
}

int SystemRename(const char* from, const char* to) {
    return ::rename(from, to);
}

constexpr WholeFileSteps system_steps{SystemWrite, SystemSync, SystemRename, SystemSync};
std::atomic<const WholeFileSteps*> chosen_steps{&system_steps};

// The folder's entry of a finished rename reaches the disk. The file is in
// place whatever this gives, so a folder that cannot be opened (no read
// permission) is passed over.
void SyncFolder(const std::filesystem::path& file, const WholeFileSteps& steps) {
    const std::filesystem::path folder = file.parent_path();
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        steps.sync_folder(fd);
        ::close(fd);
    }
}

} // namespace

const WholeFileSteps* SetWholeFileSteps(const WholeFileSteps* steps) {
    return chosen_steps.exchange(steps != nullptr ? steps : &system_steps);
}

WholeFileWriter::WholeFileWriter(std::filesystem::path path_, Durability durability_)
    : path(std::move(path_)), durability(durability_), steps(chosen_steps.load()) {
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
    // A descriptor of the stream's own: this one stays for the sync.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    std::FILE* stream = copy >= 0 ? ::fdopen(copy, "w") : nullptr;
    if (stream == nullptr) {
        error = errno;
        if (copy >= 0) {
            ::close(copy);
        }
        return nullptr;
    }
    return stream;
}

bool WholeFileWriter::Write(std::span<const u8> bytes) {
    if (error != 0 || fd < 0) {
        error = error != 0 ? error : EBADF;
        return false;
    }
    for (std::size_t done = 0; done < bytes.size();) {
        const long written = steps->write(fd, bytes.data() + done, bytes.size() - done);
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
        if (error == 0 && durability == Durability::Synced && steps->sync_file(fd) != 0) {
            error = errno;
        }
        if (::close(fd) != 0 && error == 0) {
            error = errno;
        }
        fd = -1;
    }
    if (error != 0) {
        return error;
    }
    if (steps->rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
        return error;
    }
    committed = true;
    if (durability == Durability::Synced) {
        SyncFolder(path, *steps);
    }
    return 0;
}

int WriteFileWhole(const std::filesystem::path& path, std::span<const u8> bytes,
                   Durability durability) {
    WholeFileWriter writer{path, durability};
    writer.Write(bytes);
    return writer.Commit();
}

std::filesystem::path FollowLinks(const std::filesystem::path& path, std::error_code& error) {
    // As many links as the kernel follows in one path.
    constexpr int kMostLinks = 40;
    error.clear();
    std::filesystem::path current = path;
    for (int hop = 0; hop <= kMostLinks; ++hop) {
        std::error_code status_error;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(current, status_error))) {
            return current;
        }
        const std::filesystem::path target = std::filesystem::read_symlink(current, error);
        if (error) {
            return {};
        }
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    return {};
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
