#pragma once
// The user folder tree of the GPU side, built once at its first use from
// TARVEX_GPU_USER_DIR (or "user" in the working directory), which the
// program's start sets to the --user folder before any use.
#include <filesystem>
#include <optional>
#include <string>

#include "common/types.h"

namespace Common::FS {

using std::filesystem::path;

enum class PathType : u32 {
    UserDir = 0,
    LogDir = 1,
    ScreenshotsDir = 2,
    ShaderDir = 3,
    TempDataDir = 4,
    DataDir = 5,
    SysModuleDir = 6,
    DownloadDir = 7,
    CapturesDir = 8,
    CheatsDir = 9,
    PatchesDir = 10,
    GameDataDir = 11,
    CustomTrophy = 12,
    CustomConfigs = 13,
    CacheDir = 14,
    FontsDir = 15,
    TrophyDir = 16,
    HomeDir = 17,
    CustomModules = 18,
    LicensesDir = 19,
};

// The GPU side's user folder as the environment names it now, without
// building the table: TARVEX_GPU_USER_DIR when set and not empty, else
// "user" in the working directory. For files made only when a switch asks
// (captures, dumps), found beside the table's folders.
path GpuUserFolder();

// Throws std::out_of_range for a type that is not in the table.
const path& GetUserPath(PathType type);
std::string GetUserPathString(PathType type);
// False when the folder could not be made at start (said then): what would
// use it goes without, quietly.
bool UserFolderMade(PathType type);
// Replaces the entry when new_path is an existing folder; logs otherwise.
void SetUserPath(PathType type, const path& new_path);

std::string PathToUTF8String(const path& p);
// False (with a log line) for an empty path or one of 260 or more UTF-16
// code units.
bool ValidatePath(const path& p);
// Bytes of all regular files below the folder; 0 when it does not exist.
u64 GetDirectorySize(const path& dir);
// The "eboot.bin" of the game folder named game_id at or below dir.
std::optional<path> FindGameByID(const path& dir, const std::string& game_id, int max_depth);

// The text written to custom_trophy/Notice.txt.
std::string_view CustomTrophyNotice();

} // namespace Common::FS
