#pragma once
// The steps whole-file writers take, recorded while a FileSteps lives: each
// step is still made, unless the test asked for one kind to fail (as a full
// disk or a failing device would), which then fails with its error number.
#include <cerrno>
#include <climits>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/whole_file.h"

namespace TestSupport {

struct FileStep {
    std::string kind; // "write", "sync file", "rename", "sync folder"
    std::string path; // the file or folder the step acts on (a rename's source)
    std::string to;   // a rename's destination
    bool operator==(const FileStep&) const = default;
};

class FileSteps {
public:
    FileSteps() {
        std::scoped_lock lock{Mutex()};
        Current() = this;
        previous = Common::FS::SetWholeFileSteps(&steps);
    }
    ~FileSteps() {
        std::scoped_lock lock{Mutex()};
        Common::FS::SetWholeFileSteps(previous);
        Current() = nullptr;
    }
    FileSteps(const FileSteps&) = delete;
    FileSteps& operator=(const FileSteps&) = delete;

    // Every later step of this kind fails with error (0: none fails).
    void Fail(std::string kind, int error) {
        std::scoped_lock lock{Mutex()};
        failing = std::move(kind);
        failing_error = error;
    }
    std::vector<FileStep> Taken() const {
        std::scoped_lock lock{Mutex()};
        return taken;
    }
    // The kinds alone, in order.
    std::vector<std::string> Kinds() const {
        std::vector<std::string> kinds;
        for (const FileStep& step : Taken()) {
            kinds.push_back(step.kind);
        }
        return kinds;
    }

private:
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static FileSteps*& Current() {
        static FileSteps* current = nullptr;
        return current;
    }
    static std::string PathOf(int fd) {
        std::error_code error;
        return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
    }
    // Records the step; false (errno set) when it is to fail.
    static bool Take(FileStep step) {
        std::scoped_lock lock{Mutex()};
        FileSteps* self = Current();
        if (self == nullptr) {
            return true;
        }
        const bool fails = self->failing_error != 0 && step.kind == self->failing;
        self->taken.push_back(std::move(step));
        if (fails) {
            errno = self->failing_error;
        }
        return !fails;
    }
    static long Write(int fd, const void* bytes, std::size_t size) {
        return Take({"write", PathOf(fd), {}}) ? ::write(fd, bytes, size) : -1;
    }
    static int SyncFile(int fd) { return Take({"sync file", PathOf(fd), {}}) ? ::fsync(fd) : -1; }
    static int Rename(const char* from, const char* to) {
        return Take({"rename", from, to}) ? ::rename(from, to) : -1;
    }
    static int SyncFolder(int fd) {
        return Take({"sync folder", PathOf(fd), {}}) ? ::fsync(fd) : -1;
    }

    const Common::FS::WholeFileSteps steps{Write, SyncFile, Rename, SyncFolder};
    const Common::FS::WholeFileSteps* previous = nullptr;
    std::vector<FileStep> taken;
    std::string failing;
    int failing_error = 0;
};

} // namespace TestSupport
