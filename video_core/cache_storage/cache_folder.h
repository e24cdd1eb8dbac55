#pragma once
// The folders of the on-disk caches, named after the running game's serial.
// The serial comes from the game's own data, so it becomes a folder name
// only when it is plainly one.
#include <filesystem>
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

} // namespace Storage
