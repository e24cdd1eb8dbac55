#include "common/whole_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <dirent.h>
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

// A lock on a temporary's open file, not on its process: it is held from
// the file's making until its rename, and goes when the writer closes it or
// its process dies, so that a held one is a live writer's, in this process or
// another.
int LockTemporary(int fd, short type, int command) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    int result = 0;
    do {
        result = ::fcntl(fd, command, &lock);
    } while (result != 0 && errno == EINTR);
    return result;
}

// True when the new temporary is locked and still has its name, or when the
// file system has no locks (no remover can take it then either); false when
// a remover of leftovers took it between its making and the lock.
bool HoldTemporary(int fd) {
    struct stat opened {};
    return LockTemporary(fd, F_WRLCK, F_OFD_SETLKW) != 0 || ::fstat(fd, &opened) != 0 ||
           opened.st_nlink > 0;
}

// A temporary's name ends in mkstemp's six letters or digits and a mark of
// our own: a user's ".trophies.dat.backup" is never taken for one.
constexpr std::string_view kTemporaryMark = ".part";
constexpr std::size_t kTemporarySuffixSize = 7 + kTemporaryMark.size();

// ".XXXXXX.part"
bool IsTemporarySuffix(std::string_view text) {
    return text.size() == kTemporarySuffixSize && text[0] == '.' &&
           text.ends_with(kTemporaryMark) &&
           std::all_of(text.begin() + 1, text.begin() + 7, [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

// ".<name>.XXXXXX.part": a temporary of a writer of name.
bool IsTemporaryOf(std::string_view file, std::string_view name) {
    return file.size() == 1 + name.size() + kTemporarySuffixSize && file[0] == '.' &&
           file.substr(1, name.size()) == name && IsTemporarySuffix(file.substr(name.size() + 1));
}

// Removes the temporary a killed writer left at path, never a live writer's
// (locked), nor what is not a regular file this user made. True when there
// is nothing more to do for it; false when a live writer holds it.
bool RemoveLeftover(const std::string& path) {
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) ||
        named.st_uid != ::geteuid()) {
        return true;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return true;
    }
    bool done = true;
    if (LockTemporary(fd, F_RDLCK, F_OFD_SETLK) != 0) {
        done = errno != EAGAIN && errno != EACCES;
    } else {
        // Still the file at that name: not renamed away by a writer that
        // finished meanwhile.
        struct stat opened {};
        if (::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
            opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
            ::unlink(path.c_str());
        }
    }
    ::close(fd);
    return done;
}

// The names in each folder that look like a writer's temporary, read once
// per folder and process at its first save: what a writer leaves in this
// process it removes itself, so only a killed process's are looked for, and
// a folder of many dumps is not read again at each one.
class Leftovers {
public:
    void RemoveFor(const std::filesystem::path& file) {
        const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
        const std::string name = file.filename().string();
        std::scoped_lock lock{mutex};
        auto [entry, added] = found.try_emplace(folder.string());
        if (added) {
            entry->second = Read(folder);
        }
        std::erase_if(entry->second, [&](const std::string& candidate) {
            return IsTemporaryOf(candidate, name) && RemoveLeftover((folder / candidate).string());
        });
    }

private:
    static std::vector<std::string> Read(const std::filesystem::path& folder) {
        std::vector<std::string> names;
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) {
            return names;
        }
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view text{entry->d_name};
            if (text.size() > 1 + kTemporarySuffixSize && text[0] == '.' &&
                IsTemporarySuffix(text.substr(text.size() - kTemporarySuffixSize))) {
                names.emplace_back(text);
            }
        }
        ::closedir(dir);
        return names;
    }

    std::mutex mutex;
    std::unordered_map<std::string, std::vector<std::string>> found;
};

Leftovers& TheLeftovers() {
    static Leftovers* leftovers = new Leftovers; // kept for the process: saves may run at exit
    return *leftovers;
}

// Tries for a new temporary name when a remover took the one just made.
constexpr int kMostTemporaryAttempts = 8;

} // namespace

const char* ErrorText(int error) {
    return error == kNotARegularFile ? "not a regular file" : std::strerror(error);
}

int ReplaceableByRename(const std::filesystem::path& path) {
    struct stat there {};
    if (::lstat(path.c_str(), &there) != 0 || S_ISREG(there.st_mode) || S_ISLNK(there.st_mode)) {
        return 0;
    }
    return S_ISDIR(there.st_mode) ? EISDIR : kNotARegularFile;
}

const WholeFileSteps* SetWholeFileSteps(const WholeFileSteps* steps) {
    return chosen_steps.exchange(steps != nullptr ? steps : &system_steps);
}

WholeFileWriter::WholeFileWriter(std::filesystem::path path_, Durability durability_)
    : path(std::move(path_)), durability(durability_), steps(chosen_steps.load()) {
    if (durability == Durability::Synced) {
        std::error_code link_error;
        path = FollowLinks(path, link_error);
        if (link_error) {
            error = link_error.value();
            return;
        }
    }
    const std::filesystem::path folder = path.parent_path();
    const std::string hidden =
        "." + path.filename().string() + ".XXXXXX" + std::string{kTemporaryMark};
    const std::string pattern =
        (folder.empty() ? std::filesystem::path{hidden} : folder / hidden).string();
    for (int attempt = 1;; ++attempt) {
        temporary = pattern;
        // mkstemps opens with O_EXCL: a name someone placed there is never used.
        fd = ::mkstemps(temporary.data(), static_cast<int>(kTemporaryMark.size()));
        if (fd < 0) {
            error = errno;
            return;
        }
        if (HoldTemporary(fd)) {
            break;
        }
        ::close(fd);
        fd = -1;
        if (attempt == kMostTemporaryAttempts) {
            error = EAGAIN;
            return;
        }
    }
    made = true;
    // mkstemps makes the file private; these files are read like any other.
    if (::fchmod(fd, 0644) != 0) {
        error = errno;
    }
}

WholeFileWriter::~WholeFileWriter() {
    // Removed while still locked.
    if (made && !committed) {
        ::unlink(temporary.c_str());
    }
    if (fd >= 0) {
        ::close(fd);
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
    // A copy of the descriptor keeps the temporary locked from its close
    // (which reports what the file system could not write) to its rename.
    int lock_holder = -1;
    if (fd >= 0) {
        if (error == 0 && durability == Durability::Synced && steps->sync_file(fd) != 0) {
            error = errno;
        }
        lock_holder = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (::close(fd) != 0 && error == 0) {
            error = errno;
        }
        fd = -1;
    }
    const auto release = [&lock_holder] {
        if (lock_holder >= 0) {
            ::close(lock_holder);
            lock_holder = -1;
        }
    };
    if (error == 0) {
        error = ReplaceableByRename(path);
    }
    if (error == 0 && steps->rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        if (made) {
            ::unlink(temporary.c_str());
            made = false;
        }
        release();
        return error;
    }
    committed = true;
    release();
    if (durability == Durability::Synced) {
        SyncFolder(path, *steps);
    }
    // The whole file is in place; what killed writers of it left goes.
    TheLeftovers().RemoveFor(path);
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
