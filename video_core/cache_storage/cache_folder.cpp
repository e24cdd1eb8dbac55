/*
 * Turns a game's serial into cache folder paths and writes files there so that the final name only
 * ever receives a finished file. Paths are built by passing the serial through a filter first,
 * then joining it to the cache root. Writing goes through a temporary file, which is renamed over
 * the target after its bytes are written and its descriptor is closed; a folder blocking that
 * rename is moved aside and the rename tried again.
 */
#include "video_core/cache_storage/cache_folder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "common/elf_info.h"
#include "common/log.h"
#include "common/path_util.h"
#include "common/whole_file.h"

namespace Storage {

namespace {

constexpr std::size_t kMaxSerialLength = 32;

// Explicit ASCII ranges keep the answer independent of the locale. '/' and '.' fail, so an
// accepted serial stays a single path component.
bool IsSerialCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

} // namespace

std::string SerialFolderName(std::string_view serial) {
    if (serial.empty()) {
        return "unknown";
    }
    if (serial.size() > kMaxSerialLength ||
        !std::all_of(serial.begin(), serial.end(), IsSerialCharacter)) {
        return "UNKNOWN";
    }
    return std::string{serial};
}

std::filesystem::path GameCacheFolder(const std::filesystem::path& cache_root,
                                      std::string_view serial, CacheFolder which) {
    // With serial "AB-12" the results are cache_root/driver-AB-12,
    // cache_root/AB-12/pipeline-binaries and cache_root/AB-12.
    const std::string name = SerialFolderName(serial);
    switch (which) {
    case CacheFolder::DriverCache:
        return cache_root / ("driver-" + name);
    case CacheFolder::PipelineBinaries:
        return cache_root / name / "pipeline-binaries";
    case CacheFolder::Store:
        break;
    }
    return cache_root / name;
}

std::filesystem::path GameCacheFolder(CacheFolder which) {
    return GameCacheFolder(Common::FS::GetUserPath(Common::FS::PathType::CacheDir),
                           Common::ElfInfo::GameSerial(), which);
}

bool MoveFolderInTheWay(const std::filesystem::path& path) {
    std::error_code ec;
    // A missing path or a failed query also ends here, so true tells the caller that a retry is
    // worthwhile.
    if (!std::filesystem::is_directory(path, ec)) {
        return false;
    }
    const std::filesystem::path aside = Common::FS::MoveAside(path, ec);
    if (ec) {
        LOG_WARNING("Render", "Cache: the folder at {} cannot be moved aside: {}",
                    Common::FS::PathToUTF8String(path), ec.message());
        return false;
    }
    LOG_WARNING("Render", "Cache: a folder sat where {} belongs; moved aside to {}",
                Common::FS::PathToUTF8String(path), Common::FS::PathToUTF8String(aside));
    return true;
}

// One write may accept only part of the data, so the rest is offered again: if 4 of 10 bytes are
// taken, the next pass starts at byte 4 with 6 left. Empty data succeeds without a call.
bool WriteAll(int fd, std::span<const std::byte> data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                // A return of 0 does not set errno, and callers build their message from it.
                errno = EIO;
            }
            return false;
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

std::string WriteFileReplacing(const std::filesystem::path& path, const std::filesystem::path& temp,
                               std::initializer_list<std::span<const uint8_t>> parts) {
    // The error number is passed by value, so it is read before the formatting calls can change
    // errno.
    const auto failed = [](const char* step, const std::filesystem::path& file, int error) {
        return fmt::format("cannot {} {}: {}", step, Common::FS::PathToUTF8String(file),
                           std::strerror(error));
    };
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return failed("create", temp, errno);
    }
    std::string why;
    for (const std::span<const uint8_t> part : parts) {
        // After the first failure the remaining parts are skipped, but the loop still falls
        // through to the close.
        if (why.empty() && !WriteAll(fd, std::as_bytes(part))) {
            why = failed("write", temp, errno);
        }
    }
    // Closing can report a delayed write error, so it counts as a failed write unless an earlier
    // reason is already held.
    if (::close(fd) != 0 && why.empty()) {
        why = failed("write", temp, errno);
    }
    // A named pipe, a device or a socket at the name is not ours to replace.
    if (why.empty() && Common::FS::ReplaceableByRename(path) == Common::FS::kNotARegularFile) {
        why = fmt::format("cannot write {}: {}", Common::FS::PathToUTF8String(path),
                          Common::FS::ErrorText(Common::FS::kNotARegularFile));
    }
    if (why.empty()) {
        std::error_code ec;
        // If nothing was moved aside, the first rename's error stays in ec and is the one
        // reported.
        std::filesystem::rename(temp, path, ec);
        // A folder where the file belongs is moved aside once.
        if (ec && MoveFolderInTheWay(path)) {
            ec.clear();
            std::filesystem::rename(temp, path, ec);
        }
        if (ec) {
            why = fmt::format("cannot rename {} to {}: {}", Common::FS::PathToUTF8String(temp),
                              Common::FS::PathToUTF8String(path), ec.message());
        }
    }
    if (!why.empty()) {
        ::unlink(temp.c_str());
    }
    return why;
}

} // namespace Storage
