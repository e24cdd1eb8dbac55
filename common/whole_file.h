#pragma once
// Whole files: written under a hidden name of their own beside the final one
// and renamed into place once whole, so that a reader of the final name sees
// the file that was there before or the whole new one, never a part. What a
// user would miss (settings, trophies, save data) is also synced: the file
// before the rename, its folder after, so that a power cut leaves the old or
// the new file, never an empty one.
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include "common/types.h"

namespace Common::FS {

enum class Durability {
    // Files a user would miss (settings, trophies, save data): the file
    // reaches the disk before the rename, the folder's entry after it. A
    // link at the name is the user's choice of place and is written through:
    // its target is replaced, the link stays.
    Synced,
    // Files that are made again or read while the program runs (frame
    // dumps, captures, diagnostics): no sync, which would stall their
    // writer, and a link at the name is replaced itself, never followed.
    Unsynced,
};

// The system calls a writer makes for its steps, -1 with errno set on
// failure as the calls themselves. Tests replace them to see the steps'
// order or to make one fail.
struct WholeFileSteps {
    long (*write)(int fd, const void* bytes, std::size_t size);
    int (*sync_file)(int fd);
    int (*rename)(const char* from, const char* to);
    int (*sync_folder)(int fd);
};
// Replaces the steps of every writer made after it (null: the system's own);
// returns those in use before.
const WholeFileSteps* SetWholeFileSteps(const WholeFileSteps* steps);

// Commit's error number when what is at the final name is neither a regular
// file nor a link (a named pipe, a device, a socket): the writer never
// replaces it. Above every system error number; a folder there gives EISDIR.
inline constexpr int kNotARegularFile = 4096;

// The text of a writer's error number: "not a regular file" for
// kNotARegularFile, the system's otherwise.
const char* ErrorText(int error);

// 0 when a rename may replace what is at path: nothing, a regular file or a
// link (the link goes, its target stays); EISDIR for a folder and
// kNotARegularFile for a named pipe, a device or a socket, which are the
// user's and stay. Every writer that renames into place asks this first.
int ReplaceableByRename(const std::filesystem::path& path);

// One file being written. The final file is the path, or for a Synced file
// the file its links end at (FollowLinks); Commit's error is ELOOP for links
// that do not end. The temporary name, ".<name>.XXXXXX.part" in the final
// file's folder, is made afresh for each writer (never an existing file or
// link), readable by all; it goes when the writer does unless Commit renamed it.
// A process killed while writing leaves its temporary: a later process's
// first whole save of the name removes those left beside it, never one that
// a live writer (of any process) holds locked, nor a file of another user.
class WholeFileWriter {
public:
    explicit WholeFileWriter(std::filesystem::path path,
                             Durability durability = Durability::Synced);
    ~WholeFileWriter();
    WholeFileWriter(const WholeFileWriter&) = delete;
    WholeFileWriter& operator=(const WholeFileWriter&) = delete;

    // 0 when the temporary file was made, otherwise its error number.
    int Error() const { return error; }
    const std::string& TemporaryPath() const { return temporary; }
    // The file as a C stream of its own, which the caller closes before
    // Commit; null (and Error set) when there is none.
    std::FILE* OpenStream();
    // Writes all of bytes; false (and Error set) when a write fails.
    bool Write(std::span<const u8> bytes);
    // Syncs (when Synced), closes and renames the file into place, then
    // syncs its folder and removes the temporaries killed writers of the
    // name left; 0 or the error number, with the temporary file removed and
    // what is at the final name as it was. Only a regular file (or, for an
    // Unsynced file, a link itself) at the final name is replaced; anything
    // else there is refused (EISDIR, kNotARegularFile): for a Synced file
    // also what a link ends at, with the link left as it was.
    int Commit();

private:
    std::filesystem::path path;
    Durability durability;
    const WholeFileSteps* steps;
    std::string temporary;
    int fd = -1;
    int error = 0;
    bool made = false;
    bool committed = false;
};

// The whole of bytes at path, renamed into place as Commit does; 0 or the
// error number (nothing changes at path then).
int WriteFileWhole(const std::filesystem::path& path, std::span<const u8> bytes,
                   Durability durability = Durability::Synced);

// The file a path names once its symbolic links are followed (a link's
// relative target is taken from the link's folder), so that a user's link
// is kept and its target written; the path itself when it is no link. A
// target need not exist. Empty, with error set, for a chain of links that
// does not end.
std::filesystem::path FollowLinks(const std::filesystem::path& path, std::error_code& error);

// Moves a damaged file or a folder that sits where a file belongs out of the
// way, to "<path>.bad", or "<path>.bad.2", "<path>.bad.3" ... when those are
// taken: an earlier copy is never replaced. The new path, or empty with
// error set.
std::filesystem::path MoveAside(const std::filesystem::path& path, std::error_code& error);

} // namespace Common::FS
