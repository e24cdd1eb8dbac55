#include "video_core/cache_storage/cache_folder.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "common/elf_info.h"
#include "common/path_util.h"

namespace Storage {

namespace {

constexpr std::size_t kMaxSerialLength = 32;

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

bool WriteFileReplacing(const std::filesystem::path& path, const std::filesystem::path& temp,
                        std::initializer_list<std::span<const uint8_t>> parts) {
    bool written = false;
    {
        std::ofstream file{temp, std::ios::binary | std::ios::trunc};
        if (file) {
            for (const std::span<const uint8_t> part : parts) {
                file.write(reinterpret_cast<const char*>(part.data()),
                           static_cast<std::streamsize>(part.size()));
            }
            file.flush();
            written = static_cast<bool>(file);
        }
        file.close();
        written = written && !file.fail();
    }
    std::error_code ec;
    if (written) {
        std::filesystem::rename(temp, path, ec);
        written = !ec;
    }
    if (!written) {
        std::filesystem::remove(temp, ec);
    }
    return written;
}

} // namespace Storage
