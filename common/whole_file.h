#pragma once
// Files that others read while the program runs (frame dumps, captures) are
// written under a hidden name of their own beside the final one and renamed
// into place once whole: a reader of the final name sees the file that was
// there before or the whole new one, never a part.
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include "common/types.h"

namespace Common::FS {

// One file being written. The temporary name, ".<name>.XXXXXX" in the final
// file's folder, is made afresh for each writer (never an existing file or
// link), readable by all; it goes when the writer does unless Commit renamed it.
class WholeFileWriter {
public:
    explicit WholeFileWriter(std::filesystem::path path);
    ~WholeFileWriter();
    WholeFileWriter(const WholeFileWriter&) = delete;
    WholeFileWriter& operator=(const WholeFileWriter&) = delete;

    // 0 when the temporary file was made, otherwise its error number.
    int Error() const { return error; }
    const std::string& TemporaryPath() const { return temporary; }
    // The file as a C stream, which the caller closes before Commit; null
    // (and Error set) when there is none.
    std::FILE* OpenStream();
    // Writes all of bytes; false (and Error set) when a write fails.
    bool Write(std::span<const u8> bytes);
    // Closes what is still held and renames the file into place; 0 or the
    // error number, with the temporary file removed.
    int Commit();

private:
    std::filesystem::path path;
    std::string temporary;
    int fd = -1;
    int error = 0;
    bool made = false;
    bool committed = false;
};

// The whole of bytes at path, renamed into place; 0 or the error number
// (nothing changes at path then).
int WriteFileWhole(const std::filesystem::path& path, std::span<const u8> bytes);

// Moves a damaged file or a folder that sits where a file belongs out of the
// way, to "<path>.bad", or "<path>.bad.2", "<path>.bad.3" ... when those are
// taken: an earlier copy is never replaced. The new path, or empty with
// error set.
std::filesystem::path MoveAside(const std::filesystem::path& path, std::error_code& error);

} // namespace Common::FS
