/*
 * Runs the file wrapper, the path helpers and the table of user folders against real files in
 * temporary folders. The IOFile tests open, read, write, move and unlink, and check both the
 * returned values and what is logged to stderr. The folder table is tested with two processes:
 * BuiltInTheWorkingFolder starts this same binary with a filter for ChildReport and a marker in
 * its environment. The child writes the paths it sees to report.txt in its working folder, and the
 * parent reads that file once the child has exited.
 */
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/io_file.h"
#include "common/path_util.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace Common::FS;

using TestSupport::TempDir;

// The unnamed stream is destroyed at the end of the statement, so the bytes are on file before the
// caller opens the path.
void WriteFile(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

TEST(IOFile, OpenModes) {
    TempDir dir;
    const fs::path missing = dir.path() / "missing.bin";
    struct Case {
        u32 mode;
        u32 type;
        bool opens;
    };
    // Every case runs against a file that does not exist yet.
    const Case cases[] = {
        {2, 0, false}, {3, 1, false}, {1, 0, false}, {6, 0, false},
        {7, 0, false}, {8, 2, false}, {8, 0, true},  {4, 1, true},
    };
    for (const auto& c : cases) {
        // A mode that creates the file would spoil the next case: 8/0 leaves one behind, and 4/1
        // has to start without it.
        fs::remove(missing);
        // The constructor itself opens the file and logs, so the capture has to begin before the
        // object is made.
        testing::internal::CaptureStderr();
        IOFile file(missing, static_cast<FileAccessMode>(c.mode), static_cast<FileType>(c.type));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(file.IsOpen(), c.opens) << c.mode << "/" << c.type;
        // Both sides are compared as booleans: the message has to be there when the open fails and
        // absent when it succeeds.
        EXPECT_EQ(log.find("Failed to open the file at path=") != std::string::npos, !c.opens)
            << log;
    }
    // A failed open leaves the object usable for another Open.
    IOFile file;
    // Open returns 0 or the errno value of the failure; Write does not create a file that is
    // absent, while Create does.
    EXPECT_EQ(file.Open(dir.path() / "none", FileAccessMode::Write), ENOENT);
    EXPECT_EQ(file.Open(dir.path() / "none", FileAccessMode::Create), 0);
    EXPECT_TRUE(file.IsOpen());
}

TEST(IOFile, TransfersSizesAndPositions) {
    TempDir dir;
    const fs::path p = dir.path() / "data.bin";
    {
        IOFile file(p, FileAccessMode::Create);
        const std::vector<u32> words{1, 2, 3};
        // The result counts elements, not bytes: three u32 give 3 here and 12 in GetSize.
        EXPECT_EQ(file.WriteSpan<u32>(words), 3u);
        EXPECT_EQ(file.GetSize(), 12u);
        EXPECT_EQ(file.Tell(), 12);
        // Cuts the third word in half, so the reader below finds two whole words and 2 spare
        // bytes.
        EXPECT_TRUE(file.SetSize(10));
        EXPECT_EQ(file.GetSize(), 10u);
        EXPECT_TRUE(file.Commit());
    }
    IOFile file(p, FileAccessMode::Read);
    EXPECT_EQ(file.ReadString(100).size(), 10u);
    // The read above ran into the end of the file, so this also shows that a seek makes the stream
    // readable again.
    ASSERT_TRUE(file.Seek(4));
    u32 word[3] = {};
    EXPECT_EQ(file.ReadRaw<u32>(word, 3), 1u); // 6 bytes left: one whole element
    EXPECT_EQ(word[0], 2u);
    // Counted back from the end: 10 - 2 = 8.
    EXPECT_TRUE(file.Seek(-2, SeekOrigin::End));
    EXPECT_EQ(file.Tell(), 8);

    IOFile closed;
    // An object that was never opened answers with zero, false or empty text instead of stopping
    // the program.
    EXPECT_EQ(closed.WriteSpan<u8>(std::vector<u8>{1}), 0u);
    EXPECT_EQ(closed.GetSize(), 0u);
    EXPECT_FALSE(closed.Flush());
    EXPECT_TRUE(closed.ReadString(4).empty());
}

TEST(IOFile, ReadStringTakesWhatIsThereAndSurvivesStreamErrors) {
    TempDir dir;
    const fs::path p = dir.path() / "ten.bin";
    WriteFile(p, "0123456789");
    IOFile file(p, FileAccessMode::Read);
    // A request far beyond the file must not reserve the requested size.
    EXPECT_EQ(file.ReadString(u64{1} << 40), "0123456789");
    EXPECT_TRUE(file.ReadString(4).empty());

    // Reading a folder's stream fails on Linux with EISDIR: logged, not fatal.
    IOFile folder(dir.path(), FileAccessMode::Read);
    // Opening a folder for reading succeeds; the error appears only at the first read.
    ASSERT_TRUE(folder.IsOpen());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(folder.ReadString(16).empty());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Failed to read the file at path="), std::string::npos) << log;
    // The object stays usable for another file.
    ASSERT_EQ(folder.Open(p, FileAccessMode::Read), 0);
    EXPECT_EQ(folder.ReadString(3), "012");
}

TEST(IOFile, MoveAssignmentExchangesFiles) {
    TempDir dir;
    WriteFile(dir.path() / "a", "a");
    WriteFile(dir.path() / "b", "bb");
    IOFile a(dir.path() / "a", FileAccessMode::Read);
    {
        IOFile b(dir.path() / "b", FileAccessMode::Read);
        // The two objects swap files, so b now owns "a" and closes it at the end of the block,
        // while the two-byte file stays open in a.
        a = std::move(b);
        EXPECT_TRUE(b.IsOpen());
        EXPECT_EQ(b.GetPath(), dir.path() / "a");
    }
    EXPECT_EQ(a.GetSize(), 2u);
    // Move construction has nothing to swap back, so the source ends up closed.
    IOFile c{std::move(a)};
    EXPECT_FALSE(a.IsOpen());
    EXPECT_EQ(c.ReadString(8), "bb");
}

TEST(IOFile, ImpossibleSeekOriginStops) {
    TempDir dir;
    IOFile file(dir.path() / "x", FileAccessMode::Create);
    // The statement runs in a child process, and its exit code and stderr are what is compared.
    EXPECT_EXIT(file.Seek(0, static_cast<SeekOrigin>(3)), testing::ExitedWithCode(23),
                "Unreachable code!\nImpossible SeekOrigin 3");
}

TEST(IOFile, UnlinkRemovesTheNameWhileTheStreamStaysUsable) {
    TempDir dir;
    IOFile file(dir.path() / "gone", FileAccessMode::Create);
    // Only the directory entry goes; the open stream keeps the file's data alive until it is
    // closed.
    file.Unlink();
    EXPECT_FALSE(fs::exists(dir.path() / "gone"));
    EXPECT_EQ(file.WriteRaw<u8>("xy", 2), 2u);
    EXPECT_GE(file.GetFileMapping(), 0);
}

TEST(FileHelpers, DirectorySizeValidationAndGameSearch) {
    TempDir dir;
    WriteFile(dir.path() / "five", "12345");
    fs::create_directory(dir.path() / "sub");
    WriteFile(dir.path() / "sub" / "seven", "1234567");
    // 5 + 7 bytes: the file in the subfolder counts too.
    EXPECT_EQ(GetDirectorySize(dir.path()), 12u);
    EXPECT_EQ(GetDirectorySize(dir.path() / "absent"), 0u);

    testing::internal::CaptureStderr();
    EXPECT_FALSE(ValidatePath(""));
    // The longest path accepted is 259 characters; 260 is already refused.
    EXPECT_FALSE(ValidatePath(std::string(260, 'a')));
    EXPECT_TRUE(ValidatePath(std::string(259, 'a')));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Input path is empty"), std::string::npos);
    EXPECT_NE(log.find("Input path is too long"), std::string::npos);

    // Lays out the two files a game folder has in these tests: sce_sys/param.sfo and eboot.bin.
    const auto make_game = [](const fs::path& p) {
        fs::create_directories(p / "sce_sys");
        WriteFile(p / "sce_sys" / "param.sfo", "x");
        WriteFile(p / "eboot.bin", "x");
    };
    make_game(dir.path() / "a" / "b" / "TRVX00001");
    make_game(dir.path() / "TRVX00002.zar");
    // The game's parent, a/b, lies two levels below the start, so depth 1 stops short of it and
    // depth 2 reaches it.
    EXPECT_FALSE(FindGameByID(dir.path(), "TRVX00001", 1));
    EXPECT_EQ(FindGameByID(dir.path(), "TRVX00001", 2),
              dir.path() / "a" / "b" / "TRVX00001" / "eboot.bin");
    // Depth 0 still looks at the direct children of the start, and a folder named with .zar after
    // the ID matches.
    EXPECT_EQ(FindGameByID(dir.path(), "TRVX00002", 0), dir.path() / "TRVX00002.zar" / "eboot.bin");
    // The start folder may itself be the game.
    EXPECT_EQ(FindGameByID(dir.path() / "a" / "b" / "TRVX00001", "TRVX00001", 0),
              dir.path() / "a" / "b" / "TRVX00001" / "eboot.bin");
}

// The folder table is built once, at its first use, so it is checked in a
// fresh process started in an empty working folder with TARVEX_GPU_USER_DIR
// unset.
TEST(UserPaths, ChildReport) {
    if (!std::getenv("TARVEX_USER_PATHS_CHILD")) {
        GTEST_SKIP() << "runs only as the child of UserPaths.BuiltInTheWorkingFolder";
    }
    std::ofstream("report.txt") << GetUserPathString(PathType::CacheDir);
    SetUserPath(PathType::CacheDir, "/nonexistent/folder");
    // Appends after a line break, so the report holds the path before the change on its first line
    // and the path after it on its second.
    std::ofstream("report.txt", std::ios::app) << "\n" << GetUserPathString(PathType::CacheDir);
}

void CheckFolderTableOfAChild(bool set_empty) {
    TempDir dir;
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        // An inherited value is dropped, so that the child sees the variable unset, or empty when
        // set_empty adds it below.
        if (std::string_view{*e}.starts_with("TARVEX_GPU_USER_DIR=")) {
            continue;
        }
        env_strings.emplace_back(*e);
    }
    env_strings.emplace_back("TARVEX_USER_PATHS_CHILD=1");
    if (set_empty) {
        env_strings.emplace_back("TARVEX_GPU_USER_DIR=");
    }
    std::vector<char*> envp;
    // The pointers are taken only once env_strings is complete: a later push_back could reallocate
    // it and leave them dangling.
    for (auto& s : env_strings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    // The link's absolute target still names the binary after the child has changed its folder.
    std::string self = fs::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=UserPaths.ChildReport";
    char* argv[] = {self.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Runs in the child before the new program starts, so the test's own working folder does not
    // change.
    posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    // The report can be read only after the child has ended; a failed check in the child gives a
    // nonzero status and stops here.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const fs::path user = dir.path() / "user";
    std::ifstream report(dir.path() / "report.txt");
    std::string cache, cache_after;
    std::getline(report, cache);
    std::getline(report, cache_after);
    EXPECT_EQ(cache, (user / "cache").string());
    EXPECT_EQ(cache_after, cache); // a path that is not a folder changes nothing

    for (const char* name :
         {"log", "screenshots", "shader", "data", "temp", "sys_modules", "download", "captures",
          "cheats", "patches", "game_data", "custom_trophy", "custom_configs", "cache", "fonts",
          "trophy", "home", "custom_modules", "licenses"}) {
        EXPECT_TRUE(fs::is_directory(user / name)) << name;
    }
    const fs::path notice = user / "custom_trophy" / "Notice.txt";
    EXPECT_EQ(fs::file_size(notice), 582u);
    std::ifstream in(notice, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, CustomTrophyNotice());
    EXPECT_TRUE(text.ends_with("following names:\n\ntrophy.mp3"));
}

// TARVEX_GPU_USER_DIR unset, or set but empty, is one case.
TEST(UserPaths, BuiltInTheWorkingFolder) {
    for (const bool set_empty : {false, true}) {
        SCOPED_TRACE(set_empty ? "TARVEX_GPU_USER_DIR empty" : "TARVEX_GPU_USER_DIR unset");
        // A failed ASSERT in the helper returns from the helper only, so the second case still
        // runs.
        CheckFolderTableOfAChild(set_empty);
    }
}

} // namespace
