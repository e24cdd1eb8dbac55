#include "common/path_util.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <unistd.h>

#include "common/log.h"
#include "common/string_util.h"
#include "host/stop.h"

namespace Common::FS {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view notice_text =
    "++++++++++++++++++++++++++++++++\n"
    "+ Custom Trophy Images / Sound +\n"
    "++++++++++++++++++++++++++++++++\n"
    "\n"
    "You can add custom images to the trophies.\n"
    "*We recommend a square resolution image, for example 200x200, 500x500, the same size as "
    "the height and width.\n"
    "In this folder ('user\\custom_trophy'), add the files with the following names:\n"
    "\n"
    "bronze.png\n"
    "silver.png\n"
    "gold.png\n"
    "platinum.png\n"
    "\n"
    "You can add a custom sound for trophy notifications.\n"
    "*By default, no audio is played unless it is in this folder.\n"
    "In this folder ('user\\custom_trophy'), add the files with the following names:\n"
    "\n"
    "trophy.mp3";

class UserPaths {
public:
    UserPaths() {
        try {
            Build();
        } catch (const std::exception& e) {
            // Nothing on the GPU side can work without its folders.
            Host::Stop({Host::ExitCode::Failure, Host::StopMode::Immediately},
                       "ERROR: cannot create the user folders: %s\n", e.what());
        }
    }

    std::unordered_map<PathType, path> paths;

private:
    void Build() {
        const path user_dir = fs::absolute(GpuUserFolder());
        if (!fs::exists(user_dir)) {
            fs::create_directories(user_dir);
        }
        fs::create_directory(user_dir);
        paths.insert_or_assign(PathType::UserDir, user_dir);

        static constexpr std::pair<PathType, const char*> folders[] = {
            {PathType::LogDir, "log"},
            {PathType::ScreenshotsDir, "screenshots"},
            {PathType::ShaderDir, "shader"},
            {PathType::DataDir, "data"},
            {PathType::TempDataDir, "temp"},
            {PathType::SysModuleDir, "sys_modules"},
            {PathType::DownloadDir, "download"},
            {PathType::CapturesDir, "captures"},
            {PathType::CheatsDir, "cheats"},
            {PathType::PatchesDir, "patches"},
            {PathType::GameDataDir, "game_data"},
            {PathType::CustomTrophy, "custom_trophy"},
            {PathType::CustomConfigs, "custom_configs"},
            {PathType::CacheDir, "cache"},
            {PathType::FontsDir, "fonts"},
            {PathType::TrophyDir, "trophy"},
            {PathType::HomeDir, "home"},
            {PathType::CustomModules, "custom_modules"},
            {PathType::LicensesDir, "licenses"},
        };
        for (const auto& [type, name] : folders) {
            const path folder = user_dir / name;
            fs::create_directory(folder);
            paths.insert_or_assign(type, folder);
        }

        // A failure to write the notice is ignored.
        std::ofstream notice(paths.at(PathType::CustomTrophy) / "Notice.txt",
                             std::ios::out | std::ios::trunc);
        notice << notice_text;
    }
};

// Built at the first use, which comes after the program's start has named
// the user folder (TARVEX_GPU_USER_DIR): nothing is made before that, so no
// folder appears where the program merely started.
UserPaths& Table() {
    static UserPaths table;
    return table;
}

bool IsGameFolder(const path& dir) {
    std::error_code ec;
    return fs::exists(dir / "sce_sys" / "param.sfo", ec) && fs::exists(dir / "eboot.bin", ec);
}

} // namespace

path GpuUserFolder() {
    const char* env = std::getenv("TARVEX_GPU_USER_DIR");
    return path{env != nullptr && env[0] != '\0' ? env : "user"};
}

const path& GetUserPath(PathType type) {
    const auto& paths = Table().paths;
    const auto it = paths.find(type);
    if (it == paths.end()) {
        throw std::out_of_range("unordered_map::at: key not found");
    }
    return it->second;
}

std::string GetUserPathString(PathType type) {
    return PathToUTF8String(GetUserPath(type));
}

void SetUserPath(PathType type, const path& new_path) {
    std::error_code ec;
    if (!fs::is_directory(new_path, ec)) {
        LOG_ERROR("Common.Filesystem", "Filesystem object at new_path={} is not a directory",
                  PathToUTF8String(new_path));
        return;
    }
    Table().paths.insert_or_assign(type, new_path);
}

std::string PathToUTF8String(const path& p) {
    return std::string{U8stringToString(p.u8string())};
}

bool ValidatePath(const path& p) {
    if (p.empty()) {
        LOG_ERROR("Common.Filesystem", "Input path is empty, path={}", PathToUTF8String(p));
        return false;
    }
    const std::string text = PathToUTF8String(p);
    const std::u16string wide = UTF8ToUTF16W(text);
    const std::size_t units = wide.empty() ? text.size() : wide.size();
    if (units >= 260) {
        LOG_ERROR("Common.Filesystem", "Input path is too long, path={}", text);
        return false;
    }
    return true;
}

u64 GetDirectorySize(const path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        return 0;
    }
    u64 total = 0;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec)) {
            total += it->file_size(ec);
        }
    }
    return total;
}

std::optional<path> FindGameByID(const path& dir, const std::string& game_id, int max_depth) {
    if (IsGameFolder(dir) && dir.filename() == game_id) {
        return dir / "eboot.bin";
    }
    for (const path& candidate : {dir / game_id, dir / (game_id + ".zar")}) {
        if (IsGameFolder(candidate)) {
            return candidate / "eboot.bin";
        }
    }
    if (max_depth > 0) {
        std::error_code ec;
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            if (!it->is_directory(ec)) {
                continue;
            }
            if (auto found = FindGameByID(it->path(), game_id, max_depth - 1)) {
                return found;
            }
        }
    }
    return std::nullopt;
}

std::string_view CustomTrophyNotice() {
    return notice_text;
}

} // namespace Common::FS
