#include "video_core/cache_storage/storage.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "common/thread.h"
#include "gpu/shim/services.h"
#include "video_core/cache_storage/cache_folder.h"

namespace Storage {

namespace {

constexpr std::array<std::string_view, 4> kExtensions{"meta", "spv", "key", "bin"};

std::atomic<DataBase*> g_instance{nullptr};

bool FlushInstance(u32 limit_ms) {
    return DataBase::Instance()->Flush(limit_ms);
}

// A blob name is one plain file name: it may not leave the folder.
bool IsPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view{"/\0", 2}) == std::string_view::npos;
}

// The extension of a file name (from the last '.') ends with the kind's
// text.
bool HasBlobExtension(std::string_view file_name, std::string_view extension) {
    const std::size_t dot = file_name.find_last_of('.');
    return dot != std::string_view::npos && file_name.substr(dot).ends_with(extension);
}

// The joined path with the kind's extension in place of whatever followed
// the last '.' of its file name (a leading '.' starts no extension). Plain
// text work: no path object is parsed per blob.
std::string WithExtension(std::string joined, std::string_view extension) {
    const std::size_t slash = joined.rfind('/');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = joined.rfind('.');
    if (dot != std::string::npos && dot > name_start) {
        joined.resize(dot);
    }
    joined += '.';
    joined += extension;
    return joined;
}

void LogOpenFailure(std::string_view path, int error) {
    LOG_ERROR("Common.Filesystem", "Failed to open the file at path={}, error_message={}", path,
              std::strerror(error));
}

bool WriteAll(int fd, std::span<const std::byte> data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// Writes to "<final>.tmp" and renames it over the final name only when every
// byte is written, so the final name never holds a partial blob. A failed
// temporary is removed.
void WriteBlobFile(const std::string& final_path, std::span<const std::byte> data) {
    const std::string temporary = final_path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        LogOpenFailure(temporary, errno);
        return;
    }
    bool complete = WriteAll(fd, data);
    const int write_error = complete ? 0 : errno;
    if (::close(fd) != 0) {
        complete = false;
    }
    if (!complete || ::rename(temporary.c_str(), final_path.c_str()) != 0) {
        const int error = write_error != 0 ? write_error : errno;
        ::unlink(temporary.c_str());
        LOG_DEBUG("Render", "Cache write of {} not completed: {}", final_path,
                  std::strerror(error));
    }
}

// A blob's file for messages: the folder and the entry name, or a whole
// path (empty name). Only formed when something is reported.
struct ShownPath {
    std::string_view folder;
    std::string_view name;

    std::string Text() const {
        return name.empty() ? std::string{folder} : fmt::format("{}/{}", folder, name);
    }
};

// Opens a blob for reading (file relative to dir_fd); false (with a log
// line) when it cannot be opened, is not a regular file or is above the
// size limit.
bool OpenBlob(int dir_fd, const char* file, const ShownPath& shown, int& fd, u64& size,
              bool missing_is_error = true) {
    // Non-blocking, so that a FIFO in the folder cannot stall the reader.
    fd = ::openat(dir_fd, file, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        if (missing_is_error || error != ENOENT) {
            LogOpenFailure(shown.Text(), error);
        }
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        LOG_WARNING("Render", "Cache blob {} is not a regular file; ignored", shown.Text());
        ::close(fd);
        return false;
    }
    size = static_cast<u64>(st.st_size);
    if (size > MaxBlobBytes) {
        LOG_WARNING("Render", "Cache blob {} refused: {} bytes is above the {} MiB limit",
                    shown.Text(), size, MaxBlobBytes >> 20);
        ::close(fd);
        return false;
    }
    return true;
}

bool ReadAll(int fd, std::span<std::byte> out) {
    while (!out.empty()) {
        const ssize_t n = ::read(fd, out.data(), out.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        out = out.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// The whole file into out (empty on any failure or a size that is not a
// whole number of elements).
template <typename T>
void LoadVector(const std::string& path, std::vector<T>& out, bool missing_is_error = true) {
    out.clear();
    int fd = -1;
    u64 size = 0;
    if (!OpenBlob(AT_FDCWD, path.c_str(), ShownPath{path, {}}, fd, size, missing_is_error)) {
        return;
    }
    if (size % sizeof(T) == 0) {
        out.resize(size / sizeof(T));
        if (!ReadAll(fd, std::as_writable_bytes(std::span{out}))) {
            out.clear();
        }
    }
    ::close(fd);
}

} // namespace

std::string_view GetBlobFileExtension(BlobType type) {
    const auto index = static_cast<std::size_t>(type);
    return index < kExtensions.size() ? kExtensions[index] : std::string_view{};
}

DataBase* DataBase::Instance() {
    static DataBase* const instance = [] {
        DataBase* store = Common::Singleton<DataBase>::Instance();
        g_instance.store(store);
        return store;
    }();
    return instance;
}

DataBase::~DataBase() {
    Close();
    if (g_instance.load() == this) {
        Bridge::SetStoreFlush(nullptr);
    }
}

void DataBase::Open() {
    if (opened.load()) {
        return;
    }
    std::filesystem::path store_folder;
    try {
        store_folder = GameCacheFolder(CacheFolder::Store);
    } catch (const std::exception& e) {
        LOG_WARNING("Render", "Shader cache unavailable at {}: {}", "the cache folder", e.what());
        return;
    }
    OpenAt(store_folder);
}

void DataBase::OpenAt(const std::filesystem::path& store_folder) {
    std::scoped_lock lock{open_mutex};
    if (opened.load()) {
        return;
    }
    std::error_code error;
    std::filesystem::create_directories(store_folder, error);
    if (error) {
        LOG_WARNING("Render", "Shader cache unavailable at {}: {}",
                    Common::FS::PathToUTF8String(store_folder), error.message());
        return;
    }
    folder = store_folder;
    io_thread = std::jthread{[this](std::stop_token stop) { ProcessIO(stop); }};
    opened.exchange(true);
    if (g_instance.load() == this) {
        Bridge::SetStoreFlush(&FlushInstance);
    }
}

void DataBase::Close() {
    std::scoped_lock lock{open_mutex};
    if (!opened.load()) {
        return;
    }
    io_thread.request_stop();
    io_thread.join();
    opened.exchange(false);
    LOG_INFO("Render", "Cache dumped");
}

bool DataBase::Flush(u32 limit_ms) {
    if (!opened.load()) {
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds{limit_ms};
    std::unique_lock lock{m_request};
    return idle_cv.wait_until(lock, deadline, [this] { return req_queue.empty() && !io_busy; });
}

std::string DataBase::JoinedPath(std::string_view name) const {
    std::string joined = folder.native();
    joined += '/';
    joined += name;
    return joined;
}

std::string DataBase::BlobPath(BlobType type, std::string_view name) const {
    return WithExtension(JoinedPath(name), GetBlobFileExtension(type));
}

template <typename T>
bool DataBase::WriteVector(BlobType type, std::string&& path, std::vector<T>&& data) {
    Common::UniqueFunction<void> write{[type, path = std::move(path), data = std::move(data)] {
        WriteBlobFile(WithExtension(path, GetBlobFileExtension(type)),
                      std::as_bytes(std::span{data}));
    }};
    {
        std::scoped_lock lock{m_request};
        req_queue.push_back(std::move(write));
    }
    request_cv.notify_one();
    return true;
}

bool DataBase::Save(BlobType type, std::string_view name, std::vector<u8>&& bytes) {
    if (!opened.load() || !IsPlainName(name)) {
        return false;
    }
    return WriteVector(type, JoinedPath(name), std::move(bytes));
}

bool DataBase::Save(BlobType type, std::string_view name, std::vector<u32>&& words) {
    if (!opened.load() || !IsPlainName(name)) {
        return false;
    }
    return WriteVector(type, JoinedPath(name), std::move(words));
}

void DataBase::Load(BlobType type, std::string_view name, std::vector<u8>& out) const {
    if (!opened.load()) {
        return;
    }
    if (!IsPlainName(name)) {
        out.clear();
        return;
    }
    LoadVector(BlobPath(type, name), out);
}

void DataBase::Load(BlobType type, std::string_view name, std::vector<u32>& out) const {
    if (!opened.load()) {
        return;
    }
    if (!IsPlainName(name)) {
        out.clear();
        return;
    }
    LoadVector(BlobPath(type, name), out);
}

template <typename T>
void DataBase::LoadPresent(BlobType type, std::string_view name, std::vector<T>& out) const {
    if (!opened.load()) {
        return;
    }
    out.clear();
    if (IsPlainName(name)) {
        LoadVector(BlobPath(type, name), out, false);
    }
}

void DataBase::LoadIfPresent(BlobType type, std::string_view name, std::vector<u8>& out) const {
    LoadPresent(type, name, out);
}

void DataBase::LoadIfPresent(BlobType type, std::string_view name, std::vector<u32>& out) const {
    LoadPresent(type, name, out);
}

bool DataBase::Exists(BlobType type, std::string_view name) const {
    if (!opened.load() || !IsPlainName(name)) {
        return false;
    }
    std::error_code error;
    return std::filesystem::exists(BlobPath(type, name), error);
}

std::size_t DataBase::CountBlobs(BlobType type) const {
    const std::string_view extension = GetBlobFileExtension(type);
    std::size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it{folder, error}, end; !error && it != end;
         it.increment(error)) {
        count += HasBlobExtension(it->path().filename().native(), extension) ? 1 : 0;
    }
    return count;
}

void DataBase::ForEachBlob(BlobType type, const std::function<void(std::vector<u8>&&)>& visit,
                           const std::function<bool()>& stop,
                           const std::function<void(std::size_t)>& listed) const {
    const std::string_view extension = GetBlobFileExtension(type);
    // The listing and the opens go through the folder's descriptor: no path
    // is formed per entry.
    const std::unique_ptr<DIR, int (*)(DIR*)> dir{::opendir(folder.c_str()), &::closedir};
    if (!dir) {
        throw std::filesystem::filesystem_error("Cannot list the pipeline cache", folder,
                                                std::error_code{errno, std::generic_category()});
    }
    // Listed first, so that the caller knows the count before any read.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name{entry->d_name};
        if (name != "." && name != ".." && HasBlobExtension(name, extension)) {
            names.emplace_back(name);
        }
    }
    if (listed) {
        listed(names.size());
    }
    for (const std::string& name : names) {
        if (stop && stop()) {
            return;
        }
        int fd = -1;
        u64 size = 0;
        if (!OpenBlob(::dirfd(dir.get()), name.c_str(), ShownPath{folder.native(), name}, fd,
                      size)) {
            continue;
        }
        std::vector<u8> bytes(size);
        const bool whole = ReadAll(fd, std::as_writable_bytes(std::span{bytes}));
        ::close(fd);
        // A file that shrank while being read is not handed out half-read.
        if (whole) {
            visit(std::move(bytes));
        }
    }
}

void DataBase::Clear() {
    if (!opened.load()) {
        return;
    }
    std::size_t removed = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it{folder, error}, end; !error && it != end;
         it.increment(error)) {
        std::error_code entry_error;
        if (it->is_regular_file(entry_error) && std::filesystem::remove(it->path(), entry_error)) {
            ++removed;
        }
    }
    LOG_WARNING("Render", "Pipeline cache cleared ({} files): it is rebuilt for this build",
                removed);
}

void DataBase::ProcessIO(std::stop_token stop) {
    Common::SetCurrentThreadName("Corvane:PipelineCacheIO");
    std::deque<Common::UniqueFunction<void>> taken;
    std::unique_lock lock{m_request};
    for (;;) {
        io_busy = false;
        // Flush waits for an empty queue: waking it between writes would only
        // cost both threads a futex round trip per blob.
        if (req_queue.empty()) {
            idle_cv.notify_all();
        }
        // A stop request does not cut the queue short.
        request_cv.wait(lock, stop, [this] { return !req_queue.empty(); });
        if (req_queue.empty()) {
            return;
        }
        // Everything queued so far is taken at once, in order, so that
        // callers queueing more rarely meet the writer on the lock.
        taken.swap(req_queue);
        io_busy = true;
        lock.unlock();
        while (!taken.empty()) {
            // Each write's data is freed as soon as it is written.
            const Common::UniqueFunction<void> write = std::move(taken.front());
            taken.pop_front();
            try {
                write();
            } catch (const std::exception& e) {
                LOG_ERROR("Render", "Cache write failed: {}", e.what());
            }
        }
        lock.lock();
    }
}

} // namespace Storage
