/*
 * Keeps the table that maps each PathType to a folder under the GPU side's user folder, and offers
 * path helpers beside it. The first call that reaches Table() builds a UserPaths: it resolves the
 * root, tries every row of folders, records the ones that failed and writes the trophy notice.
 * Failure at the root stops the program, while failure at a subfolder costs one feature.
 * GetUserPath, UserFolderMade and SetUserPath all work on that one shared table; GpuUserFolder,
 * ValidatePath, GetDirectorySize and FindGameByID do not touch it.
 */
#include "common/path_util.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <vector>
#include <unistd.h>

#include "common/log.h"
#include "common/string_util.h"
#include "common/whole_file.h"
#include "host/stop.h"

namespace Common::FS {
namespace fs = std::filesystem;

namespace {

// WriteNotice stores these bytes as they stand, and CustomTrophyNotice returns the same view, so
// the file and the accessor cannot differ. There is no newline after the last line.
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

// The GPU side's folders, each with what goes without it.
struct Folder {
    PathType type;
    const char* name;
    // The phrase brings its own verb because MakeFolder puts "off this run" behind it:
    // "screenshots are" prints as "screenshots are off this run".
    const char* without; // what is off this run when it cannot be made
};
// UserDir has no row because Build enters it itself and treats its failure as fatal. A new
// PathType needs a row here, or GetUserPath throws for it until SetUserPath adds an entry.
constexpr Folder folders[] = {
    {PathType::LogDir, "log", "the validation layer's crash diagnostics are"},
    {PathType::ScreenshotsDir, "screenshots", "screenshots are"},
    {PathType::ShaderDir, "shader", "shader dumps are"},
    {PathType::DataDir, "data", "what goes there is"},
    {PathType::TempDataDir, "temp", "what goes there is"},
    {PathType::SysModuleDir, "sys_modules", "what goes there is"},
    {PathType::DownloadDir, "download", "what goes there is"},
    {PathType::CapturesDir, "captures", "frame captures there are"},
    {PathType::CheatsDir, "cheats", "what goes there is"},
    {PathType::PatchesDir, "patches", "what goes there is"},
    {PathType::GameDataDir, "game_data", "what goes there is"},
    {PathType::CustomTrophy, "custom_trophy", "custom trophy pictures and sounds are"},
    {PathType::CustomConfigs, "custom_configs", "what goes there is"},
    {PathType::CacheDir, "cache",
     "the shader store, pipeline binaries and the driver pipeline cache are"},
    {PathType::FontsDir, "fonts", "what goes there is"},
    {PathType::TrophyDir, "trophy", "what goes there is"},
    {PathType::HomeDir, "home", "what goes there is"},
    {PathType::CustomModules, "custom_modules", "what goes there is"},
    {PathType::LicensesDir, "licenses", "what goes there is"},
};

// Made when missing; false, said once with the reason, when it cannot be
// (a file in its place, no permission): the run goes on without it.
bool MakeFolder(const path& folder, const char* without) {
    // Two error codes are kept apart so that the is_directory check cannot overwrite the reason
    // create_directory gave, which the message below may still need.
    std::error_code made_error;
    std::error_code ec;
    // create_directory returns false without an error when the folder already exists, so the
    // second test turns that case into success. It follows links, so a link to a folder is
    // accepted too.
    if (fs::create_directory(folder, made_error) || fs::is_directory(folder, ec)) {
        return true;
    }
    // symlink_status looks at the link itself. A plain status would follow a dangling link and
    // report that nothing is there.
    const fs::file_status there = fs::symlink_status(folder, ec);
    const std::string why = fs::is_symlink(there) ? "a link to no folder is in its place"
                            : fs::exists(there)   ? "a file is in its place"
                                                  : made_error.message();
    std::printf("Files: cannot make the folder %s (%s); %s off this run\n",
                PathToUTF8String(folder).c_str(), why.c_str(), without);
    // Flushed at once so the line is out even if the process ends abruptly later.
    std::fflush(stdout);
    return false;
}

class UserPaths {
public:
    UserPaths() {
        try {
            // The filesystem calls in Build that take no error_code throw, and those throws arrive
            // here. Subfolder failures do not, since MakeFolder reports them through its return
            // value.
            Build();
        } catch (const std::exception& e) {
            // Nothing on the GPU side can work without its user folder.
            Host::Stop({Host::ExitCode::Failure, Host::StopMode::Immediately},
                       "ERROR: cannot make the GPU side's user folder %s: %s\n",
                       PathToUTF8String(GpuUserFolder()).c_str(), e.what());
        }
    }

    // GetUserPath reads this map and SetUserPath writes it directly. Whoever replaces an entry
    // must also call Found, or IsMissing keeps answering for the old folder.
    std::unordered_map<PathType, path> paths;

private:
    void Build() {
        // Made absolute once, so a later change of working directory does not move the table's
        // folders when the root is the relative "user".
        const path user_dir = fs::absolute(GpuUserFolder());
        if (!fs::exists(user_dir)) {
            fs::create_directories(user_dir);
        }
        // Does nothing when the folder is there, but throws when the path exists as something
        // other than a folder, a case the exists() test above lets through.
        fs::create_directory(user_dir);
        paths.insert_or_assign(PathType::UserDir, user_dir);
        // A folder that cannot be made keeps its entry: what uses it finds
        // no folder there and goes without.
        for (const Folder& folder : folders) {
            const path at = user_dir / folder.name;
            paths.insert_or_assign(folder.type, at);
            if (!MakeFolder(at, folder.without)) {
                missing.push_back(folder.type);
            }
        }
        // Must come after the loop: it needs both the CustomTrophy entry and the knowledge of
        // whether that folder was made.
        WriteNotice();
    }

    // The notice is written again at each start; what stops it is said.
    void WriteNotice() {
        // Asks the member, not UserFolderMade: this runs inside the constructor, and going through
        // Table() would enter the static's initialization again.
        if (IsMissing(PathType::CustomTrophy)) {
            return;
        }
        const path file = paths.at(PathType::CustomTrophy) / "Notice.txt";
        const int error = WriteFileWhole(
            file, std::span{reinterpret_cast<const u8*>(notice_text.data()), notice_text.size()},
            Durability::Unsynced);
        // Zero means written; any other value is an error number that ErrorText turns into words.
        // The failure is only reported, as nothing else here depends on the notice.
        if (error != 0) {
            std::printf("Files: cannot write %s (%s); it is left as it is\n",
                        PathToUTF8String(file).c_str(), ErrorText(error));
            std::fflush(stdout);
        }
    }

public:
    bool IsMissing(PathType type) const {
        return std::find(missing.begin(), missing.end(), type) != missing.end();
    }
    void Found(PathType type) { std::erase(missing, type); }

private:
    // Types whose folder MakeFolder could not provide. Their entries in paths remain, so this list
    // is the only sign that the folder is absent.
    std::vector<PathType> missing;
};

// Built at the first use, which comes after the program's start has named
// the user folder (TARVEX_GPU_USER_DIR): nothing is made before that, so no
// folder appears where the program merely started.
UserPaths& Table() {
    static UserPaths table;
    return table;
}

// Both files must exist. Using the error_code overloads makes an unreadable folder count as no
// game folder instead of throwing during a search.
bool IsGameFolder(const path& dir) {
    std::error_code ec;
    return fs::exists(dir / "sce_sys" / "param.sfo", ec) && fs::exists(dir / "eboot.bin", ec);
}

} // namespace

path GpuUserFolder() {
    const char* env = std::getenv("TARVEX_GPU_USER_DIR");
    return path{env != nullptr && env[0] != '\0' ? env : "user"};
}

// The reference points into the table. SetUserPath assigns over the entry in place, so a reference
// kept from earlier shows the new path afterwards.
const path& GetUserPath(PathType type) {
    const auto& paths = Table().paths;
    const auto it = paths.find(type);
    if (it == paths.end()) {
        throw std::out_of_range("unordered_map::at: key not found");
    }
    return it->second;
}

// Looks only at recorded failures, so UserDir gives true, and so would a type that has no entry.
bool UserFolderMade(PathType type) {
    return !Table().IsMissing(type);
}

std::string GetUserPathString(PathType type) {
    return PathToUTF8String(GetUserPath(type));
}

void SetUserPath(PathType type, const path& new_path) {
    std::error_code ec;
    // Checked before the table is touched: a rejected path leaves the old entry and its missing
    // mark as they were.
    if (!fs::is_directory(new_path, ec)) {
        LOG_ERROR("Common.Filesystem", "Filesystem object at new_path={} is not a directory",
                  PathToUTF8String(new_path));
        return;
    }
    Table().paths.insert_or_assign(type, new_path);
    // Clears the missing mark, so a type whose default folder failed at start counts as made once
    // a real folder is assigned.
    Table().Found(type);
}

std::string PathToUTF8String(const path& p) {
    // The view refers to the temporary from u8string(), which lives until the end of this
    // statement; copying into a std::string here is what keeps the result valid.
    return std::string{U8stringToString(p.u8string())};
}

bool ValidatePath(const path& p) {
    if (p.empty()) {
        LOG_ERROR("Common.Filesystem", "Input path is empty, path={}", PathToUTF8String(p));
        return false;
    }
    const std::string text = PathToUTF8String(p);
    const std::u16string wide = UTF8ToUTF16W(text);
    // The path is not empty here, so an empty conversion means its bytes are not valid UTF-8, and
    // the byte count is used instead. For valid text the units count: 200 two-byte letters are 400
    // bytes but 200 units and pass, while 130 four-byte characters are 260 units and fail.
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
    // The error_code overloads keep the walk from throwing. An error while advancing ends the
    // loop, and the sum gathered so far is returned.
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Follows links, so a link to a regular file adds the size of its target. Linked folders
        // are not entered, which is the iterator's default.
        if (it->is_regular_file(ec)) {
            total += it->file_size(ec);
        }
    }
    return total;
}

// Tries dir itself, then its direct children by name, then recurses depth first; the first match
// wins, in whatever order the file system lists the folders. With max_depth 0 no listing happens.
// A game at dir/a/b/ID needs max_depth 2, as b is then searched with 0 left and finds ID by name.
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
            // Each level passes one less, which also bounds the walk when a link leads back to a
            // parent folder.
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
