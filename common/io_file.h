#pragma once
// A host file over a C stream that remembers its path, mode and type.
// Failures are reported by result and an error line under
// "Common.Filesystem"; only failed raw transfers stop the process.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/assert.h"
#include "common/types.h"

namespace Common::FS {

enum class FileAccessMode : u32 {
    Read = 1,
    Write = 2,
    ReadWrite = 3,
    Append = 4,
    ReadAppend = 5,
    Create = 8,
};

enum class FileType : u32 {
    BinaryFile = 0,
    TextFile = 1,
};

// The host has no share modes; the flag is kept for callers' intent only.
enum class FileShareFlag : u32 {
    ShareNone = 0,
    ShareReadOnly = 1,
    ShareWriteOnly = 2,
    ShareReadWrite = 3,
};

enum class SeekOrigin : u32 {
    SetOrigin = 0,
    CurrentPosition = 1,
    End = 2,
};

class IOFile {
public:
    IOFile() = default;
    IOFile(const std::string& path, FileAccessMode mode, FileType type = FileType::BinaryFile,
           FileShareFlag flag = FileShareFlag::ShareReadOnly);
    IOFile(std::string_view path, FileAccessMode mode, FileType type = FileType::BinaryFile,
           FileShareFlag flag = FileShareFlag::ShareReadOnly);
    IOFile(const std::filesystem::path& path, FileAccessMode mode,
           FileType type = FileType::BinaryFile, FileShareFlag flag = FileShareFlag::ShareReadOnly);
    ~IOFile();

    IOFile(const IOFile&) = delete;
    IOFile& operator=(const IOFile&) = delete;
    IOFile(IOFile&& other) noexcept;
    IOFile& operator=(IOFile&& other) noexcept;

    // 0 on success, otherwise the C error number.
    int Open(const std::filesystem::path& path, FileAccessMode mode,
             FileType type = FileType::BinaryFile,
             FileShareFlag flag = FileShareFlag::ShareReadOnly);
    void Close();

    bool IsOpen() const { return file != nullptr; }
    const std::filesystem::path& GetPath() const { return file_path; }

    bool Flush() const;
    // Flush, then force the data to the storage device.
    bool Commit() const;
    bool SetSize(u64 size) const;
    u64 GetSize() const;
    bool Seek(s64 offset, SeekOrigin origin = SeekOrigin::SetOrigin) const;
    s64 Tell() const;
    // Removes the file's name; the open stream stays usable until closed.
    void Unlink();
    // The descriptor to map the file through; fatal when the file is closed.
    int GetFileMapping();

    std::string ReadString(u64 size) const;

    template <typename T>
    u64 ReadRaw(void* data, u64 count) const {
        if (!IsOpen()) {
            return 0;
        }
        const u64 n = std::fread(data, sizeof(T), count, file);
        CheckStream(true);
        return n;
    }

    template <typename T>
    u64 WriteRaw(const void* data, u64 count) const {
        if (!IsOpen()) {
            return 0;
        }
        const u64 n = std::fwrite(data, sizeof(T), count, file);
        CheckStream(false);
        std::fflush(file);
        return n;
    }

    template <typename T>
    u64 WriteSpan(std::span<const T> data) const {
        return WriteRaw<T>(data.data(), data.size());
    }

private:
    void CheckStream(bool reading) const;

    std::FILE* file = nullptr;
    std::filesystem::path file_path;
    FileAccessMode access_mode{};
    FileType file_type{};
    int mapping = -1;
};

} // namespace Common::FS
