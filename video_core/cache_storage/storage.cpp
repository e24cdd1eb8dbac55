#include "video_core/cache_storage/storage.h"

#include <algorithm>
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

#include <xxhash.h>

#include "common/log.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "common/thread.h"
#include "common/whole_file.h"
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

constexpr std::array<u8, 4> kFooterMagic{'T', 'X', 'B', '1'};

std::string_view FileNameOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

u64 ContentChecksum(std::string_view file_name, std::span<const u8> content) {
    return XXH3_64bits_withSeed(content.data(), content.size(),
                                XXH3_64bits(file_name.data(), file_name.size()));
}

void LogOpenFailure(std::string_view path, int error) {
    LOG_ERROR("Common.Filesystem", "Failed to open the file at path={}, error_message={}", path,
              std::strerror(error));
}

// Writes the content and its footer to temporary: 0 or the error number (a
// failed temporary is removed).
int WriteTemporary(const std::string& temporary, std::string_view file_name,
                   std::span<const std::byte> data) {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno;
    }
    const auto content = std::span{reinterpret_cast<const u8*>(data.data()), data.size()};
    const std::array<u8, BlobFooterBytes> footer = BlobFooter(file_name, content);
    int error = 0;
    if (!WriteAll(fd, data) || !WriteAll(fd, std::as_bytes(std::span{footer}))) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temporary.c_str());
    }
    return error;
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

enum class Opened { No, Yes, Folder };

// Opens a blob for reading (file relative to dir_fd); No (with a log line)
// when it cannot be opened, is not a regular file or is above the size
// limit; Folder (quietly) when a folder sits in its place.
Opened OpenBlob(int dir_fd, const char* file, const ShownPath& shown, int& fd, u64& size,
                bool missing_is_error = true) {
    // Non-blocking, so that a FIFO in the folder cannot stall the reader.
    fd = ::openat(dir_fd, file, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        if (missing_is_error || error != ENOENT) {
            LogOpenFailure(shown.Text(), error);
        }
        return Opened::No;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const bool folder = S_ISDIR(st.st_mode);
        if (!folder) {
            LOG_WARNING("Render", "Cache blob {} is not a regular file; ignored", shown.Text());
        }
        ::close(fd);
        return folder ? Opened::Folder : Opened::No;
    }
    size = static_cast<u64>(st.st_size);
    if (size > MaxBlobBytes) {
        LOG_WARNING("Render", "Cache blob {} refused: {} bytes is above the {} MiB limit",
                    shown.Text(), size, MaxBlobBytes >> 20);
        ::close(fd);
        return Opened::No;
    }
    return Opened::Yes;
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

enum class Read { Nothing, Whole, Folder };

// The whole file (content and footer) into file.
Read ReadBlobFile(int dir_fd, const char* name, const ShownPath& shown, std::vector<u8>& file,
                  bool missing_is_error) {
    int fd = -1;
    u64 size = 0;
    const Opened opened = OpenBlob(dir_fd, name, shown, fd, size, missing_is_error);
    if (opened != Opened::Yes) {
        return opened == Opened::Folder ? Read::Folder : Read::Nothing;
    }
    file.resize(size);
    const bool whole = ReadAll(fd, std::as_writable_bytes(std::span{file}));
    ::close(fd);
    // A file that shrank while being read is not handed out half-read.
    return whole ? Read::Whole : Read::Nothing;
}

// The content of a checked file as the caller's element type; empty for
// words when the size is not a multiple of 4.
void TakeContent(std::vector<u8>&& file, std::vector<u8>& out) {
    file.resize(file.size() - BlobFooterBytes);
    out = std::move(file);
}

void TakeContent(std::vector<u8>&& file, std::vector<u32>& out) {
    const std::size_t bytes = file.size() - BlobFooterBytes;
    if (bytes % sizeof(u32) != 0) {
        return;
    }
    out.resize(bytes / sizeof(u32));
    std::memcpy(out.data(), file.data(), bytes);
}

} // namespace

std::array<u8, BlobFooterBytes> BlobFooter(std::string_view file_name,
                                           std::span<const u8> content) {
    std::array<u8, BlobFooterBytes> footer{};
    const u64 checksum = ContentChecksum(file_name, content);
    const u32 size = static_cast<u32>(content.size());
    std::memcpy(footer.data(), &checksum, sizeof checksum);
    std::memcpy(footer.data() + 8, &size, sizeof size);
    std::memcpy(footer.data() + 12, kFooterMagic.data(), kFooterMagic.size());
    return footer;
}

const char* BlobFault(std::string_view file_name, std::span<const u8> file) {
    if (file.size() < BlobFooterBytes) {
        return file.empty() ? "empty" : "shorter than its checksum";
    }
    const std::span<const u8> content = file.first(file.size() - BlobFooterBytes);
    const std::span<const u8> footer = file.last(BlobFooterBytes);
    if (std::memcmp(footer.data() + 12, kFooterMagic.data(), kFooterMagic.size()) != 0) {
        return "no checksum at its end: cut, overwritten or written by an older build";
    }
    u64 checksum = 0;
    u32 size = 0;
    std::memcpy(&checksum, footer.data(), sizeof checksum);
    std::memcpy(&size, footer.data() + 8, sizeof size);
    if (size != content.size()) {
        return "its size differs from the one its checksum was made for";
    }
    if (checksum != ContentChecksum(file_name, content)) {
        return "its content does not match its checksum";
    }
    return nullptr;
}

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
        if (!Common::FS::UserFolderMade(Common::FS::PathType::CacheDir)) {
            return; // said when the folder could not be made
        }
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
    write_failure_said.store(false);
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

void DataBase::Queue(Common::UniqueFunction<void>&& work) {
    {
        std::scoped_lock lock{m_request};
        req_queue.push_back(std::move(work));
    }
    request_cv.notify_one();
}

template <typename T>
bool DataBase::WriteVector(BlobType type, std::string&& path, std::vector<T>&& data) {
    std::string final_path = WithExtension(std::move(path), GetBlobFileExtension(type));
    if (any_refused.load()) {
        std::scoped_lock lock{refused_mutex};
        refused.erase(final_path);
    }
    Queue(Common::UniqueFunction<void>{
        [this, final_path = std::move(final_path), data = std::move(data)] {
            WriteBlob(final_path, std::as_bytes(std::span{data}));
        }});
    return true;
}

// Writes to "<final>.tmp" and renames it over the final name only when every
// byte is written, so the final name never holds a partial blob. A folder in
// the way of either name is moved aside once; any other failure is said once
// per session and the blob dropped.
void DataBase::WriteBlob(const std::string& final_path, std::span<const std::byte> data) {
    const std::string temporary = final_path + ".tmp";
    const std::string_view file_name = FileNameOf(final_path);
    int error = WriteTemporary(temporary, file_name, data);
    if (error == EISDIR) {
        SetAside(temporary);
        error = WriteTemporary(temporary, file_name, data);
    }
    // A named pipe, a device or a socket at the blob's name is not ours to
    // replace; a folder there is moved aside below.
    if (error == 0 && Common::FS::ReplaceableByRename(final_path) == Common::FS::kNotARegularFile) {
        error = Common::FS::kNotARegularFile;
        ::unlink(temporary.c_str());
    }
    if (error == 0 && ::rename(temporary.c_str(), final_path.c_str()) != 0) {
        error = errno;
        if (error == EISDIR || error == ENOTEMPTY || error == EEXIST) {
            SetAside(final_path);
            error = ::rename(temporary.c_str(), final_path.c_str()) == 0 ? 0 : errno;
        }
        if (error != 0) {
            ::unlink(temporary.c_str());
        }
    }
    if (error != 0 && !write_failure_said.exchange(true)) {
        LOG_WARNING("Render",
                    "Shader cache: cannot write {}: {}; writes that fail are dropped (said once)",
                    final_path, Common::FS::ErrorText(error));
    }
}

void DataBase::Refuse(const std::string& path, std::string_view why,
                      const std::array<u8, BlobFooterBytes>& footer) {
    {
        std::scoped_lock lock{refused_mutex};
        if (!refused.insert(path).second) {
            return;
        }
        any_refused.store(true);
    }
    LOG_WARNING("Render", "Shader cache: {} refused ({}); it is made again", path, why);
    Queue(Common::UniqueFunction<void>{[this, path, footer] { SetAside(path, footer); }});
}

void DataBase::Refuse(BlobType type, std::string_view name, std::span<const u8> content,
                      std::string_view why) {
    if (opened.load() && IsPlainName(name)) {
        const std::string path = BlobPath(type, name);
        Refuse(path, why, BlobFooter(FileNameOf(path), content));
    }
}

void DataBase::SetAside(const std::string& path, const std::array<u8, BlobFooterBytes>& footer) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        MoveFolderInTheWay(path);
        return;
    }
    std::vector<u8> file;
    if (!S_ISREG(st.st_mode) ||
        ReadBlobFile(AT_FDCWD, path.c_str(), ShownPath{path, {}}, file, false) != Read::Whole) {
        return;
    }
    const bool same = file.size() >= BlobFooterBytes &&
                      std::equal(footer.begin(), footer.end(), file.end() - BlobFooterBytes);
    if (same || BlobFault(FileNameOf(path), file) != nullptr) {
        ::unlink(path.c_str());
    }
}

template <typename T>
void DataBase::LoadVector(const std::string& path, std::vector<T>& out, bool missing_is_error) {
    out.clear();
    std::vector<u8> file;
    const Read read =
        ReadBlobFile(AT_FDCWD, path.c_str(), ShownPath{path, {}}, file, missing_is_error);
    if (read == Read::Folder) {
        Refuse(path, "a folder is in its place");
        return;
    }
    if (read != Read::Whole) {
        return;
    }
    if (const char* fault = BlobFault(FileNameOf(path), file)) {
        Refuse(path, fault);
        return;
    }
    TakeContent(std::move(file), out);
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

void DataBase::Load(BlobType type, std::string_view name, std::vector<u8>& out) {
    if (!opened.load()) {
        return;
    }
    if (!IsPlainName(name)) {
        out.clear();
        return;
    }
    LoadVector(BlobPath(type, name), out);
}

void DataBase::Load(BlobType type, std::string_view name, std::vector<u32>& out) {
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
void DataBase::LoadPresent(BlobType type, std::string_view name, std::vector<T>& out) {
    if (!opened.load()) {
        return;
    }
    out.clear();
    if (IsPlainName(name)) {
        LoadVector(BlobPath(type, name), out, false);
    }
}

void DataBase::LoadIfPresent(BlobType type, std::string_view name, std::vector<u8>& out) {
    LoadPresent(type, name, out);
}

void DataBase::LoadIfPresent(BlobType type, std::string_view name, std::vector<u32>& out) {
    LoadPresent(type, name, out);
}

bool DataBase::Refused(BlobType type, std::string_view name) const {
    if (!any_refused.load() || !opened.load() || !IsPlainName(name)) {
        return false;
    }
    std::scoped_lock lock{refused_mutex};
    return refused.contains(BlobPath(type, name));
}

bool DataBase::Exists(BlobType type, std::string_view name) const {
    if (!opened.load() || !IsPlainName(name)) {
        return false;
    }
    const std::string path = BlobPath(type, name);
    if (any_refused.load()) {
        std::scoped_lock lock{refused_mutex};
        if (refused.contains(path)) {
            return false;
        }
    }
    // A folder in a blob's place is no blob: saving the name moves it aside.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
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
                           const std::function<void(std::size_t)>& listed) {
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
        std::vector<u8> file;
        const Read read = ReadBlobFile(::dirfd(dir.get()), name.c_str(),
                                       ShownPath{folder.native(), name}, file, true);
        if (read == Read::Nothing) {
            continue;
        }
        const char* fault =
            read == Read::Folder ? "a folder is in its place" : BlobFault(name, file);
        if (fault != nullptr) {
            Refuse(JoinedPath(name), fault);
            continue;
        }
        std::vector<u8> content;
        TakeContent(std::move(file), content);
        visit(std::move(content));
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
