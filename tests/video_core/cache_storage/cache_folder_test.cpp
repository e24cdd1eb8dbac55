#include <csignal>
#include <string>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store_fixture.h"
#include "tests/support/child_run.h"
#include "video_core/cache_storage/cache_folder.h"

namespace {

using Storage::CacheFolder;

TEST(CacheFolderTest, OnlyPlainSerialsBecomeFolderNames) {
    const std::string longest(32, 'A');
    const struct {
        std::string_view serial;
        const char* folder;
    } cases[] = {
        {"CUSA12345", "CUSA12345"},
        {"NPXX-000_1a", "NPXX-000_1a"},
        {longest, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
        {"", "unknown"},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "UNKNOWN"}, // 33 characters
        {"..", "UNKNOWN"},
        {".", "UNKNOWN"},
        {"../../home", "UNKNOWN"},
        {"CUSA/../..", "UNKNOWN"},
        {"/etc", "UNKNOWN"},
        {"C:\\Windows", "UNKNOWN"},
        {"CUSA 12345", "UNKNOWN"},
        {"CUSA12345\n", "UNKNOWN"},
        {std::string_view{"CUSA\0x", 6}, "UNKNOWN"},
        {"CUSA\xc3\xa9", "UNKNOWN"},
        {"*", "UNKNOWN"},
        {"~", "UNKNOWN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Storage::SerialFolderName(c.serial), c.folder) << c.serial;
    }
}

TEST(CacheFolderTest, EveryCacheFolderStaysUnderTheCacheRoot) {
    const std::filesystem::path root{"/cache"};
    EXPECT_EQ(Storage::GameCacheFolder(root, "CUSA1", CacheFolder::Store), "/cache/CUSA1");
    EXPECT_EQ(Storage::GameCacheFolder(root, "CUSA1", CacheFolder::DriverCache),
              "/cache/driver-CUSA1");
    EXPECT_EQ(Storage::GameCacheFolder(root, "CUSA1", CacheFolder::PipelineBinaries),
              "/cache/CUSA1/pipeline-binaries");
    EXPECT_EQ(Storage::GameCacheFolder(root, "", CacheFolder::DriverCache),
              "/cache/driver-unknown");
    for (const CacheFolder which :
         {CacheFolder::Store, CacheFolder::DriverCache, CacheFolder::PipelineBinaries}) {
        const auto folder = Storage::GameCacheFolder(root, "../..", which);
        EXPECT_EQ(folder.lexically_normal().string().rfind("/cache/", 0), 0u) << folder;
        EXPECT_EQ(folder.string().find(".."), std::string::npos) << folder;
    }
}

} // namespace

namespace cache_folder_files {

// A folder where a whole-file cache (the driver cache, a pipeline binary)
// belongs is moved aside once and the file written.
TEST(CacheFolderTest, AFolderInTheFilesPlaceIsMovedAside) {
    StoreTest::TempFolder temp;
    const std::filesystem::path file = temp.path / "cache.vkc";
    std::filesystem::create_directories(file / "inside");
    const std::vector<uint8_t> bytes{1, 2, 3};
    EXPECT_EQ(Storage::WriteFileReplacing(file, temp.path / "cache.vkc.tmp", {bytes}), "");
    EXPECT_EQ(StoreTest::ReadFile(file), bytes);
    EXPECT_TRUE(std::filesystem::is_directory(temp.path / "cache.vkc.bad" / "inside"));
    EXPECT_FALSE(std::filesystem::exists(temp.path / "cache.vkc.tmp"));
}

// A write that fails says which step failed, on which file, and the system's
// reason; the temporary file goes and the file before it stays.
TEST(CacheFolderTest, AFailedWriteSaysWhichStepFailedAndWhy) {
    StoreTest::TempFolder temp;
    const std::filesystem::path folder = temp.path;
    const std::filesystem::path file = folder / "cache.vkc";
    const std::filesystem::path tmp = folder / "cache.vkc.tmp";
    const std::vector<uint8_t> old{7, 7};
    StoreTest::WriteFile(file, old);
    const std::vector<uint8_t> bytes(64, 1);
    // A file-size limit, in a child so that the limit is its own: the write
    // stops at 16 bytes.
    const TestSupport::ChildRun limited = TestSupport::InChild([&] {
        if (!TestSupport::LimitFileSize(16)) {
            return 2;
        }
        std::fputs(Storage::WriteFileReplacing(file, tmp, {bytes}).c_str(), stdout);
        return 0;
    });
    EXPECT_EQ(limited.status, 0);
    EXPECT_EQ(limited.out, "cannot write " + tmp.string() + ": File too large");

    struct Row {
        std::filesystem::path path;
        std::filesystem::path temp;
        std::string why;
    } rows[] = {
        {file, folder / "missing" / "cache.vkc.tmp",
         "cannot create " + (folder / "missing" / "cache.vkc.tmp").string() +
             ": No such file or directory"},
        {folder / "missing" / "cache.vkc", tmp,
         "cannot rename " + tmp.string() + " to " + (folder / "missing" / "cache.vkc").string() +
             ": No such file or directory"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Storage::WriteFileReplacing(row.path, row.temp, {bytes}), row.why);
    }
    EXPECT_EQ(StoreTest::ReadFile(file), old);
    EXPECT_FALSE(std::filesystem::exists(tmp));
}

// A named pipe where a whole-file cache belongs is the user's: the write is
// refused, says so, and leaves it as it was (a rename would replace it).
TEST(CacheFolderTest, ANamedPipeInTheFilesPlaceStays) {
    StoreTest::TempFolder temp;
    const std::filesystem::path file = temp.path / "cache.vkc";
    const std::filesystem::path tmp = temp.path / "cache.vkc.tmp";
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    const std::vector<uint8_t> bytes{1, 2, 3};
    EXPECT_EQ(Storage::WriteFileReplacing(file, tmp, {bytes}),
              "cannot write " + file.string() + ": not a regular file");
    EXPECT_TRUE(std::filesystem::is_fifo(file));
    EXPECT_FALSE(std::filesystem::exists(tmp));
}

} // namespace cache_folder_files
