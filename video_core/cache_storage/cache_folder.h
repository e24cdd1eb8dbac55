#pragma once
// The folders of the on-disk caches, named after the running game's serial.
// The serial comes from the game's own data, so it becomes a folder name
// only when it is plainly one.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace Storage {

enum class CacheFolder {
    Store,            // cache/serial: the blob store
    DriverCache,      // cache/driver-serial: the driver pipeline cache files
    PipelineBinaries, // cache/serial/pipeline-binaries
};

// The serial when it is 1 to 32 characters of [A-Za-z0-9_-]; "unknown" when
// it is empty; "UNKNOWN" for anything else.
std::string SerialFolderName(std::string_view serial);

// Every cache folder of a game is formed here.
std::filesystem::path GameCacheFolder(const std::filesystem::path& cache_root,
                                      std::string_view serial, CacheFolder which);
// Under the user folder of kind cache, for the running game.
std::filesystem::path GameCacheFolder(CacheFolder which);

// Moves a folder that sits where a cache file belongs aside, saying so (or
// why it cannot) in a warning; true when one was moved.
bool MoveFolderInTheWay(const std::filesystem::path& path);

// Writes all of data to fd; false with errno set (EIO when nothing more
// could be written).
bool WriteAll(int fd, std::span<const std::byte> data);

// Writes the parts one after another to temp and renames it over path, so a
// reader never sees a partial file (a folder at path is moved aside first);
// temp is removed when anything fails. Empty when written, otherwise why not:
// the step that failed, its path and the system's reason ("cannot write
// <temp>: No space left on device").
std::string WriteFileReplacing(const std::filesystem::path& path, const std::filesystem::path& temp,
                               std::initializer_list<std::span<const uint8_t>> parts);

} // namespace Storage
