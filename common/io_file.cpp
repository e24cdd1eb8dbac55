/*
 * Wraps one C stream so that failures come back as return values plus a logged line. Open drops
 * whatever was held, records path, mode and type, and turns the mode pair into an fopen string;
 * the other operations work on that stream and give a neutral result when none is open. The
 * remembered path also serves size queries, unlinking and the error text. Bytes may sit in the
 * stream's buffer, so operations that go round the stream flush it first.
 */
#include "common/io_file.h"

#include <algorithm>
#include <system_error>
#include <unistd.h>

#include "common/error.h"
#include "common/log.h"
#include "common/path_util.h"

namespace Common::FS {
namespace {

// Gives the fopen string, or an empty one for a type or mode outside the enums, which Open turns
// into EINVAL.
const char* ModeText(FileAccessMode mode, FileType type) {
    const bool binary = type == FileType::BinaryFile;
    if (type != FileType::BinaryFile && type != FileType::TextFile) {
        return "";
    }
    switch (mode) {
    case FileAccessMode::Read:
        return binary ? "rb" : "r";
    case FileAccessMode::Write:
    // Both open with "r+", which keeps the existing contents and fails when the file is missing;
    // only Create truncates, through "w".
    case FileAccessMode::ReadWrite:
        return binary ? "r+b" : "r+";
    case FileAccessMode::Append:
        return binary ? "ab" : "a";
    case FileAccessMode::ReadAppend:
        return binary ? "a+b" : "a+";
    case FileAccessMode::Create:
        return binary ? "wb" : "w";
    }
    return "";
}

std::string ErrorText(int code) {
    return NativeErrorToString(code);
}

} // namespace

IOFile::IOFile(const std::string& path, FileAccessMode mode, FileType type, FileShareFlag flag) {
    // The bytes pass through u8string so that the path takes them as UTF-8. The result of Open is
    // dropped here, so callers learn of a failure through IsOpen.
    Open(std::filesystem::path{std::u8string{path.begin(), path.end()}}, mode, type, flag);
}

IOFile::IOFile(std::string_view path, FileAccessMode mode, FileType type, FileShareFlag flag) {
    Open(std::filesystem::path{std::u8string{path.begin(), path.end()}}, mode, type, flag);
}

IOFile::IOFile(const std::filesystem::path& path, FileAccessMode mode, FileType type,
               FileShareFlag flag) {
    Open(path, mode, type, flag);
}

IOFile::~IOFile() {
    Close();
}

IOFile::IOFile(IOFile&& other) noexcept {
    *this = std::move(other);
}

IOFile& IOFile::operator=(IOFile&& other) noexcept {
    // Swapping hands this object's former stream to other, which closes it when destroyed or
    // reopened. In the move constructor the swapped-in members are the defaults, so other ends up
    // closed.
    std::swap(file, other.file);
    std::swap(file_path, other.file_path);
    std::swap(access_mode, other.access_mode);
    std::swap(file_type, other.file_type);
    std::swap(mapping, other.mapping);
    return *this;
}

int IOFile::Open(const std::filesystem::path& path, FileAccessMode mode, FileType type,
                 FileShareFlag) {
    // Closing first leaves file null and mapping at -1, so a failed open cannot leave the previous
    // stream behind under the new path.
    Close();
    file_path = path;
    access_mode = mode;
    file_type = type;
    errno = 0;
    const char* mode_text = ModeText(mode, type);
    if (mode_text[0] != '\0') {
        file = std::fopen(path.c_str(), mode_text);
    } else {
        errno = EINVAL;
    }
    if (!file) {
        // Saved at once, because the logging below may itself change errno.
        const int error = errno;
        LOG_ERROR("Common.Filesystem", "Failed to open the file at path={}, error_message={}",
                  PathToUTF8String(file_path), ErrorText(error));
        return error;
    }
    return 0;
}

void IOFile::Close() {
    if (!IsOpen()) {
        return;
    }
    errno = 0;
    if (std::fclose(file) != 0) {
        LOG_ERROR("Common.Filesystem", "Failed to close the file at path={}, ec_message={}",
                  PathToUTF8String(file_path), ErrorText(errno));
    }
    // Done even when fclose failed, since the stream may not be used again after that call. The
    // cached descriptor goes with it, as the system may give the same number to another file.
    file = nullptr;
    mapping = -1;
}

// Hands the stream's buffer to the system only; Commit is the one that also waits for the storage
// device.
bool IOFile::Flush() const {
    if (!IsOpen()) {
        return false;
    }
    errno = 0;
    if (std::fflush(file) != 0) {
        LOG_ERROR("Common.Filesystem", "Failed to flush the file at path={}, ec_message={}",
                  PathToUTF8String(file_path), ErrorText(errno));
        return false;
    }
    return true;
}

bool IOFile::Commit() const {
    if (!IsOpen()) {
        return false;
    }
    errno = 0;
    // The order matters: fsync covers only what the system already holds, so the stream's buffer
    // must go first. A failed fflush skips fsync and leaves its own errno for the log line.
    if (std::fflush(file) != 0 || fsync(fileno(file)) != 0) {
        LOG_ERROR("Common.Filesystem", "Failed to commit the file at path={}, ec_message={}",
                  PathToUTF8String(file_path), ErrorText(errno));
        return false;
    }
    return true;
}

bool IOFile::SetSize(u64 size) const {
    if (!IsOpen()) {
        return false;
    }
    errno = 0;
    // Bytes still buffered would otherwise be written after the resize and could lengthen the file
    // again.
    std::fflush(file);
    if (ftruncate(fileno(file), static_cast<off_t>(size)) != 0) {
        LOG_ERROR("Common.Filesystem",
                  "Failed to resize the file at path={}, size={}, ec_message={}",
                  PathToUTF8String(file_path), size, ErrorText(errno));
        return false;
    }
    return true;
}

// Zero stands for a closed file and a failed query as well as for an empty file.
u64 IOFile::GetSize() const {
    if (!IsOpen()) {
        return 0;
    }
    // The size is looked up by path and not through the stream, so buffered writes count only once
    // they are flushed.
    std::fflush(file);
    std::error_code ec;
    const auto size = std::filesystem::file_size(file_path, ec);
    if (ec) {
        LOG_ERROR("Common.Filesystem", "Failed to retrieve the file size of path={}, ec_message={}",
                  PathToUTF8String(file_path), ec.message());
        return 0;
    }
    return size;
}

bool IOFile::Seek(s64 offset, SeekOrigin origin) const {
    int whence;
    switch (origin) {
    case SeekOrigin::SetOrigin:
        whence = SEEK_SET;
        break;
    case SeekOrigin::CurrentPosition:
        whence = SEEK_CUR;
        break;
    case SeekOrigin::End:
        whence = SEEK_END;
        break;
    default:
        UNREACHABLE_MSG("Impossible SeekOrigin {}", static_cast<u32>(origin));
    }
    if (!IsOpen()) {
        return false;
    }
    errno = 0;
    if (fseeko(file, static_cast<off_t>(offset), whence) != 0) {
        LOG_ERROR("Common.Filesystem",
                  "Failed to seek the file at path={}, offset={}, origin={}, ec_message={}",
                  PathToUTF8String(file_path), offset, static_cast<u32>(origin), ErrorText(errno));
        return false;
    }
    return true;
}

// The position is the stream's own, buffering included. A closed file gives 0, the same as the
// start of an open one, and a failed ftello gives -1.
s64 IOFile::Tell() const {
    if (!IsOpen()) {
        return 0;
    }
    return static_cast<s64>(ftello(file));
}

void IOFile::Unlink() {
    if (!IsOpen()) {
        return;
    }
    // The host removes the name at once; the data goes when the last
    // descriptor closes.
    std::error_code ec;
    std::filesystem::remove(file_path, ec);
}

// The descriptor is borrowed from the stream and stays valid until Close, so callers must not
// close it themselves.
int IOFile::GetFileMapping() {
    if (mapping != -1) {
        return mapping;
    }
    // Set beforehand because the assertion takes its text from errno through GetLastErrorMsg; a
    // closed file then reports EBADF.
    errno = IsOpen() ? 0 : EBADF;
    // The host maps a file through its descriptor; there is no separate
    // mapping object to create.
    ASSERT_MSG(IsOpen(), "{}", GetLastErrorMsg());
    mapping = fileno(file);
    return mapping;
}

// Returns up to size bytes from the current position, and fewer at the end of the file. Asking for
// 3 MiB when 1.5 MiB remain reads 1 MiB, then 0.5 MiB, and stops with a string of 1.5 MiB.
std::string IOFile::ReadString(u64 size) const {
    if (!IsOpen()) {
        return {};
    }
    // The request may be far larger than the file, so the buffer grows by
    // bounded chunks as bytes actually arrive instead of up front.
    constexpr u64 Chunk = 1ULL << 20;
    std::string text;
    while (text.size() < size) {
        const u64 offset = text.size();
        const u64 want = std::min(size - offset, Chunk);
        text.resize(offset + want);
        const u64 n = std::fread(text.data() + offset, 1, want, file);
        // Cuts off the part of the chunk that fread did not fill, so the string holds only bytes
        // that were read.
        text.resize(offset + n);
        if (n < want) {
            break;
        }
    }
    if (std::ferror(file)) {
        // A text read reports what it got; it is not one of the stopping calls.
        LOG_ERROR("Common.Filesystem", "Failed to read the file at path={}, ec_message={}",
                  PathToUTF8String(file_path), ErrorText(errno));
        // The error flag stays set until cleared, and CheckStream would otherwise blame a later
        // raw transfer for this failure.
        std::clearerr(file);
    }
    return text;
}

// Needs an open stream, which ReadRaw and WriteRaw check first. Reaching the end of the file does
// not set the error flag, so a short read there passes and shows only in the returned count.
void IOFile::CheckStream(bool reading) const {
    if (std::ferror(file)) {
        const std::string error = ErrorText(errno);
        if (reading) {
            ASSERT_MSG(false, "Failed to read file, error = {}", error);
        } else {
            ASSERT_MSG(false, "Failed to write to file, error = {}", error);
        }
    }
}

} // namespace Common::FS
