// Save data in a temporary working folder: the user folder is the default
// "user" below it and no other mounts exist, so all 16 save slots can be
// mounted. The module keeps process-wide state; the tests run in order.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/services/file.h"
#include "runtime/services/savedata.h"
#include "tests/runtime/services/fs_test_util.h"
#include "tests/support/child_run.h"
#include "tests/support/file_steps.h"
#include "tests/support/sfo/sfo_writer.h"

namespace {

namespace fs = std::filesystem;
using fs_test::Import;
using fs_test::TempDir;

// The codes have their top bit set, so they lie above INT32_MAX. The cast turns 0x809F0000
// (2157903872) into the negative int32_t -2137063424, which compares equal to what the entries
// return.
constexpr int32_t E(uint32_t v) {
    return static_cast<int32_t>(v);
}
constexpr int32_t kBadArgument = E(0x809F0000);
constexpr int32_t kNotInitialized = E(0x809F0001);
// SetParam and SaveIcon answer this for a point that no save is mounted at. Umount answers the
// same situation with kNotFound.
constexpr int32_t kNotMounted = E(0x809F0004);
constexpr int32_t kExists = E(0x809F0007);
constexpr int32_t kNotFound = E(0x809F0008);
constexpr int32_t kHostFailed = E(0x809F000B);
// Expected in two situations: all 16 save slots are taken, or the file system's own mount table
// has no room for the save's mount point.
constexpr int32_t kNoSlot = E(0x809F000C);
// A save held by a mount gives this to a second mount and to Delete.
constexpr int32_t kBusy = E(0x809F000D);
constexpr int32_t kBadUser = E(0x809F0011);
constexpr int32_t kNoMemory = E(0x809F0012);

// The entry is found by its name in the module's export table, so the compiler cannot check the
// signature. F must match the real one exactly, or the call passes its arguments wrongly.
template <typename F>
F Guest(const char* name) {
    return RuntimeTest::Export<F>(runtime_savedata_exports, runtime_savedata_export_count, name);
}

// This mirrors the layout the entry reads from raw memory: user at 0, title at 8, name at 16, mode
// at 40, 48 bytes in all. The pads hold those offsets, so a field must not be moved or dropped.
struct MountRequest {
    int32_t user;
    uint32_t pad0;
    const char* title;
    const char* name;
    uint8_t pad1[16];
    uint32_t mode;
    uint32_t pad2;
};
// With 8-byte pointers the name ends at 24, and the 16 bytes of pad1 bring mode to 40.
static_assert(offsetof(MountRequest, mode) == 40);

struct MountResult {
    char point[16];
    uint64_t blocks;
    uint32_t pad;
    // 1 when the mount created the save, 0 when it found an existing one.
    uint32_t status;
    uint8_t rest[32];
};
static_assert(sizeof(MountResult) == 64 && offsetof(MountResult, status) == 28);

// Unlike MountRequest it ends after the name, at 24 bytes, because a delete takes no mode.
struct DeleteRequest {
    int32_t user;
    uint32_t pad;
    const char* title;
    const char* name;
};

// Key 0 sorts by name, 1 by user value and 3 by the time of the last change. Direction 0 is
// ascending and 1 descending. A null title means the configured one, and a null or empty pattern
// matches every name.
struct SearchCondition {
    int32_t user;
    uint32_t pad;
    const char* title;
    const char* pattern;
    uint32_t key;
    uint32_t direction;
};

// The caller owns the arrays and gives their length in capacity. On return hits counts all matches
// while set counts the rows filled in, so set can be the smaller. Row i of names, params and infos
// describes the same save, and params and infos may be null.
struct SearchResult {
    uint32_t hits;
    uint32_t pad0;
    char (*names)[32];
    uint32_t capacity;
    uint32_t set;
    runtime_save_param* params;
    // Rows of 48 bytes, one for each name returned.
    uint8_t* infos;
};
static_assert(offsetof(SearchResult, infos) == 32);

struct IconRecord {
    const void* data;
    uint64_t pad;
    uint64_t size;
};

int32_t Initialize() {
    return Guest<int32_t (*)(const void*)>("sceSaveDataInitialize3")(nullptr);
}
int32_t Terminate() {
    return Guest<int32_t (*)()>("sceSaveDataTerminate")();
}
// The defaults pick the configured title and user 1, whose folder Base() names. Mode 0 takes an
// existing save only, 0x20 creates a missing one, 4 refuses one that exists, and adding 1 asks for
// read-only.
int32_t Mount(const char* name, uint32_t mode, MountResult* result, const char* title = nullptr,
              int32_t user = 1) {
    MountRequest r{};
    r.user = user;
    r.title = title;
    r.name = name;
    r.mode = mode;
    return Guest<int32_t (*)(const MountRequest*, MountResult*)>("sceSaveDataMount")(&r, result);
}
int32_t Umount(const char* point) {
    return Guest<int32_t (*)(const char*)>("sceSaveDataUmount")(point);
}
// No user or title is passed: the mount point alone tells the module which save is meant, so the
// save must be mounted.
int32_t SetParam(const char* point, uint32_t type, const void* buffer, uint64_t size) {
    using F = int32_t (*)(const char*, uint32_t, const void*, uint64_t);
    return Guest<F>("sceSaveDataSetParam")(point, type, buffer, size);
}
int32_t Delete(const char* name, const char* title = nullptr) {
    DeleteRequest r{1, 0, title, name};
    return Guest<int32_t (*)(const DeleteRequest*)>("sceSaveDataDelete")(&r);
}
int32_t Search(const SearchCondition& c, SearchResult* r) {
    using F = int32_t (*)(const SearchCondition*, SearchResult*);
    return Guest<F>("sceSaveDataDirNameSearch")(&c, r);
}
// The param block is optional. When given, it is stored as param.bin beside memory.dat.
int32_t MemorySetup(uint64_t size, const runtime_save_param* param) {
    using F = int32_t (*)(int32_t, uint64_t, const runtime_save_param*);
    return Guest<F>("sceSaveDataSetupSaveDataMemory")(1, size, param);
}
// The offset is signed, as in the entry itself, so a test can pass a negative one.
int32_t MemoryGet(void* buffer, uint64_t size, int64_t offset) {
    using F = int32_t (*)(int32_t, void*, uint64_t, int64_t);
    return Guest<F>("sceSaveDataGetSaveDataMemory")(1, buffer, size, offset);
}
int32_t MemorySet(const void* buffer, uint64_t size, int64_t offset) {
    using F = int32_t (*)(int32_t, const void*, uint64_t, int64_t);
    return Guest<F>("sceSaveDataSetSaveDataMemory")(1, buffer, size, offset);
}

class SaveData : public ::testing::Test {
protected:
    // This runs once for the suite, not before each test, so saves left by one test are seen by
    // the later ones. The change of folder must come first: "user" and the paths from Base() are
    // relative to the working folder.
    static void SetUpTestSuite() {
        dir = new TempDir();
        ::chdir(dir->path().c_str());
        fs::create_directories("user");
        runtime_savedata_reset(); // a repeated run starts afresh too
        runtime_savedata_configure("TRVX00001");
    }
    static void TearDownTestSuite() {
        ::chdir("/");
        // The working folder has been moved to the root first, so the process is not left standing
        // in the temporary one.
        delete dir;
    }
    // The files of a save NAME lie in NAME below this folder, and its param.bin and icon0.png in
    // NAME.sce_sys next to it. The memory file's folder is this path with ".memory" added, so it
    // sits beside the title folder and not among the saves.
    static std::string Base() { return "user/savedata/1/TRVX00001"; }
    static inline TempDir* dir;
};

// This must be the first test of the suite, since it needs the module uninitialised. It leaves it
// initialised, and the tests up to MemoryFileBounds depend on that.
TEST_F(SaveData, EntriesNeedInitialisation) {
    MountResult r;
    EXPECT_EQ(Mount("SAVE", 0x20, &r), kNotInitialized);
    EXPECT_EQ(Umount("/savedata0"), kNotInitialized);
    char b[4];
    EXPECT_EQ(MemoryGet(b, 4, 0), kNotInitialized);
    EXPECT_EQ(Terminate(), kNotInitialized);
    ASSERT_EQ(Initialize(), 0);
    // A second Initialize succeeds but is not counted: in MemoryFileBounds one Terminate ends the
    // module and the next is refused.
    ASSERT_EQ(Initialize(), 0);
    // Initialising alone gives no memory file; that takes a MemorySetup.
    EXPECT_EQ(MemoryGet(b, 4, 0), kNoMemory);
    EXPECT_EQ(Guest<int32_t (*)(const void*, MountResult*)>("sceSaveDataMount")(nullptr, &r),
              kBadArgument);
}

TEST_F(SaveData, DirectoryNameRules) {
    struct Case {
        std::string name;
        int32_t result;
    };
    // 31 characters plus the terminator just fill the 32-byte name rows that a search returns, so
    // 32 characters are one too many. The rest could lead out of the title folder or hide the
    // save, or leave no name at all.
    const Case cases[] = {
        {std::string(31, 'n'), 0}, {std::string(32, 'n'), kBadArgument},
        {".hidden", kBadArgument}, {"a/b", kBadArgument},
        {"a\\b", kBadArgument},    {"a..b", kBadArgument},
        {"", kBadArgument},        {"/abs", kBadArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MountResult r;
        testing::internal::CaptureStdout();
        EXPECT_EQ(Mount(c.name.c_str(), 0x20, &r), c.result);
        testing::internal::GetCapturedStdout();
        // Deleting the one accepted save keeps it out of the lists that later searches return.
        if (c.result == 0) {
            EXPECT_EQ(Umount(r.point), 0);
            EXPECT_EQ(Delete(c.name.c_str()), 0);
        }
    }
    MountResult r;
    EXPECT_EQ(Mount("SAVE", 0x20, &r, nullptr, -1), kBadUser);
    EXPECT_EQ(Mount(nullptr, 0x20, &r), kBadArgument);
    EXPECT_EQ(Mount("SAVE", 0x20, nullptr), kBadArgument);
}

TEST_F(SaveData, TitlesNeverLeaveTheUserFolder) {
    // A folder beside the user folder that a crafted title would reach.
    fs::create_directories("victim/SAVE");
    // This one lies beside the configured title's folder and must outlive the refused deletes too.
    fs::create_directories("user/savedata/1/x/SAVE");
    const char* titles[] = {"../x", "../../../victim", "..", ".x", "a/b",
                            "a\\b", "TRVX000010000000"}; // 16 characters
    // Below user/savedata/1 the title "../../../victim" climbs three folders and lands on victim,
    // whose SAVE folder a Delete could then remove. Mount, Delete and Search each take a title of
    // their own, so each is tried with every bad one.
    for (const char* title : titles) {
        SCOPED_TRACE(title);
        MountResult r;
        EXPECT_EQ(Mount("SAVE", 0x20, &r, title), kBadArgument);
        EXPECT_EQ(Delete("SAVE", title), kBadArgument);
        SearchCondition c{1, 0, title, nullptr, 0, 0};
        SearchResult s{};
        EXPECT_EQ(Search(c, &s), kBadArgument);
    }
    EXPECT_TRUE(fs::exists("victim/SAVE"));
    EXPECT_TRUE(fs::exists("user/savedata/1/x/SAVE"));
    // "../x" would end here, at user/savedata/1/../x. Its absence shows that the refused mount
    // made no folder before it failed.
    EXPECT_FALSE(fs::exists("user/savedata/x"));
    fs::remove_all("victim");
    fs::remove_all("user/savedata/1/x");

    // The configured title is held to the same rules.
    testing::internal::CaptureStderr();
    // A refused title is reported on stderr and leaves the earlier one in force, as the icon path
    // below still shows TRVX00001.
    runtime_savedata_configure("../x");
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    char icon[256];
    // No save named SAVE exists at this point: the call only builds the path and does not look for
    // the file.
    ASSERT_EQ(runtime_savedata_icon(1, "SAVE", icon, sizeof icon), 0);
    EXPECT_EQ(std::string(icon), "user/savedata/1/TRVX00001/SAVE.sce_sys/icon0.png");
    EXPECT_EQ(runtime_savedata_icon(1, "../SAVE", icon, sizeof icon), -1);
    // The path is 48 characters long and needs 49 bytes with its terminator. A buffer that is too
    // small is a failure, not a shortened path.
    EXPECT_EQ(runtime_savedata_icon(1, "SAVE", icon, 10), -1);
}

TEST_F(SaveData, MountCreatesThenFindsTheSave) {
    MountResult r;
    // The filler shows up in any field the mount fails to write. The check of rest[31] below
    // covers the last of the 64 bytes.
    std::memset(&r, 0x55, sizeof r);
    EXPECT_EQ(Mount("SAVE01", 0, &r), kNotFound);
    testing::internal::CaptureStdout();
    ASSERT_EQ(Mount("SAVE01", 0x20 | 1, &r), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: save data 'SAVE01' mounted at /savedata0 (created, read-only)\n");
    EXPECT_STREQ(r.point, "/savedata0");
    EXPECT_EQ(r.status, 1u);
    EXPECT_EQ(r.blocks, 0u);
    EXPECT_EQ(r.rest[31], 0);
    EXPECT_TRUE(fs::is_directory(Base() + "/SAVE01"));
    EXPECT_EQ(fs::file_size(Base() + "/SAVE01.sce_sys/param.bin"), 1328u);

    // The game reaches the save through its mount point.
    const int fd = runtime_file_open("/savedata0/game.dat", 1 | kGuestOpenCreate, 0);
    // Descriptors 0 to 2 are the standard streams, so a file's number starts at 3.
    ASSERT_GE(fd, 3);
    EXPECT_EQ(runtime_file_write(fd, "abc", 3), 3);
    EXPECT_EQ(runtime_file_close(fd), 0);
    // The same file seen from the host: what goes through /savedata0 lands in the save's own
    // folder.
    EXPECT_EQ(fs::file_size(Base() + "/SAVE01/game.dat"), 3u);

    MountResult again;
    EXPECT_EQ(Mount("SAVE01", 0x20, &again), kBusy);
    // The save is both mounted and present here. Mode 4 reports that it exists before it would
    // report that it is held.
    EXPECT_EQ(Mount("SAVE01", 4, &again), kExists);
    // Another spelling of the number still frees the slot and its mount.
    EXPECT_EQ(Umount("/savedata00"), 0);
    EXPECT_EQ(Umount("/savedata0"), kNotFound);
    char host[1024];
    testing::internal::CaptureStderr();
    // The unmount must also take the point out of the file system's table. Were it left there, the
    // old path would still lead to the save's files.
    EXPECT_EQ(runtime_file_translate("/savedata0/game.dat", host, sizeof host), ENOENT);
    testing::internal::GetCapturedStderr();
    // A wrong prefix, a number past the last slot, a negative number and a null pointer all count
    // as points that are not there, not as bad arguments.
    EXPECT_EQ(Umount("/other0"), kNotFound);
    EXPECT_EQ(Umount("/savedata99"), kNotFound);
    EXPECT_EQ(Umount("/savedata-1"), kNotFound);
    EXPECT_EQ(Umount(nullptr), kNotFound);

    testing::internal::CaptureStdout();
    // Mount2 takes a shorter request without a title: the name is at 8 and the mode at 24. Mode 0,
    // which failed at the start of this test, now finds the save.
    ASSERT_EQ(Guest<int32_t (*)(const void*, MountResult*)>("sceSaveDataMount2")(
                  [] {
                      // Static, because the lambda returns its address and the entry reads it
                      // after the lambda has ended.
                      static struct {
                          int32_t user;
                          uint32_t pad;
                          const char* name;
                          uint64_t pad1;
                          uint32_t mode;
                      } r{1, 0, "SAVE01", 0, 0};
                      return static_cast<const void*>(&r);
                  }(),
                  &r),
              0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: save data 'SAVE01' mounted at /savedata0 (existing)\n");
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(Umount(r.point), 0);
}

// A new save's param.bin reaches the disk before it is moved into place and
// its folder's entry after: a power cut never leaves an empty param.bin,
// which would hide the save.
TEST_F(SaveData, ANewSavesParamIsSyncedBeforeItsMoveAndItsFolderAfter) {
    MountResult r;
    std::vector<TestSupport::FileStep> taken;
    {
        // The steps are recorded while this object lives. The block ends before Umount and Delete,
        // so their file work stays out of the list.
        TestSupport::FileSteps steps;
        testing::internal::CaptureStdout();
        // The result is checked only after the capture has ended, so that a failed assertion does
        // not leave stdout captured.
        const int32_t mounted = Mount("SYNCED", 0x20 | 1, &r);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(mounted, 0);
        taken = steps.Taken();
    }
    EXPECT_EQ(Umount(r.point), 0);
    EXPECT_EQ(Delete("SYNCED"), 0);
    const fs::path system = fs::absolute(Base() + "/SYNCED.sce_sys");
    // Exactly four steps are allowed: write a temporary file, sync it, rename it to param.bin,
    // sync the folder. Another write or sync added to the creation of a save breaks this count.
    ASSERT_EQ(taken.size(), 4u);
    EXPECT_EQ(taken[0].kind, "write");
    // The temporary file lies in the same folder as param.bin, so the rename stays within one file
    // system and replaces the name in a single step.
    EXPECT_EQ(fs::path{taken[0].path}.parent_path(), system);
    EXPECT_EQ(taken[1], (TestSupport::FileStep{"sync file", taken[0].path, {}}));
    EXPECT_EQ(taken[2].kind, "rename");
    EXPECT_EQ(fs::absolute(taken[2].to), system / "param.bin");
    EXPECT_EQ(taken[3], (TestSupport::FileStep{"sync folder", system.string(), {}}));
}

TEST_F(SaveData, SixteenSlotsLowestFirst) {
    std::vector<std::string> names;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 16; ++i) {
        names.push_back("SLOT" + std::to_string(i));
        MountResult r;
        ASSERT_EQ(Mount(names.back().c_str(), 0x20, &r), 0) << i;
        EXPECT_EQ(std::string(r.point), "/savedata" + std::to_string(i));
    }
    MountResult r;
    EXPECT_EQ(Mount("SLOT16", 0x20, &r), kNoSlot);
    // A slot in the middle is freed on purpose: the next mount must take 3 again and not just
    // follow the highest number in use.
    EXPECT_EQ(Umount("/savedata3"), 0);
    ASSERT_EQ(Mount("SLOT16", 0x20, &r), 0);
    EXPECT_STREQ(r.point, "/savedata3");
    // SLOT16 now sits in slot 3, so all 16 slots are taken and every unmount here must succeed.
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(Umount(("/savedata" + std::to_string(i)).c_str()), 0);
    }
    testing::internal::GetCapturedStdout();

    // A save whose mount point cannot enter the file system's full mount
    // table is refused, and its slot stays free.
    for (int i = 0; i < 16; ++i) {
        // These 16 mounts fill the file system's table, while all 16 save slots are free.
        ASSERT_EQ(runtime_file_mount(("/x" + std::to_string(i)).c_str(), "user"), 0);
    }
    EXPECT_EQ(Mount("SLOT0", 0x20, &r), kNoSlot);
    runtime_file_unmount("/x0");
    testing::internal::CaptureStdout();
    // One table entry is enough now, and the save gets slot 0. Had the refused mount kept its
    // slot, the point would be /savedata1.
    ASSERT_EQ(Mount("SLOT0", 0x20, &r), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(r.point, "/savedata0");
    EXPECT_EQ(Umount(r.point), 0);
    // /x0 is already gone. The others must go too, or later tests would find the table nearly
    // full.
    for (int i = 1; i < 16; ++i) {
        runtime_file_unmount(("/x" + std::to_string(i)).c_str());
    }
}

TEST_F(SaveData, SetParamByType) {
    MountResult r;
    testing::internal::CaptureStdout();
    ASSERT_EQ(Mount("PARAMS", 0x20, &r), 0);
    testing::internal::GetCapturedStdout();
    const std::string long_text(300, 'T');
    const uint32_t user_value = 0x12345678;
    std::vector<uint8_t> whole = TestSfo::ParamBin("Whole", "Sub", "Detail", 7, 0);
    struct Case {
        uint32_t type;
        const void* buffer;
        uint64_t size;
        int32_t result;
    };
    // The order matters: type 0 replaces the whole record and the later rows change single fields
    // of it. The whole record must be exactly 1328 bytes and the user value 4. For "Detail" the
    // size of 100 is larger than the literal, so copying has to stop at its terminator.
    const Case cases[] = {
        {0, whole.data(), 1000, kBadArgument},
        {0, whole.data(), 1328, 0},
        {1, long_text.data(), long_text.size(), 0},
        {2, "Subtitle!", 8, 0}, // the size cuts the text
        {3, "Detail", 100, 0},  // the terminator ends it
        {4, &user_value, 3, kBadArgument},
        {4, &user_value, 4, 0},
        {5, "x", 1, kBadArgument},
        {1, nullptr, 1, kBadArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(SetParam(r.point, c.type, c.buffer, c.size), c.result);
    }
    EXPECT_EQ(SetParam("/savedata9", 1, "x", 1), kNotMounted);
    EXPECT_EQ(SetParam("/elsewhere", 1, "x", 1), kNotMounted);

    runtime_save_param p;
    ASSERT_EQ(runtime_savedata_param(1, "PARAMS", &p), 0);
    // The 300 characters are cut to 127, which leaves room for the terminator.
    EXPECT_EQ(std::string(p.title), std::string(127, 'T'));
    EXPECT_STREQ(p.subtitle, "Subtitle");
    EXPECT_STREQ(p.detail, "Detail");
    EXPECT_EQ(p.user_value, user_value);
    // The time comes from the param.bin just written, so it may lie a few seconds from the present
    // one.
    EXPECT_NEAR(static_cast<double>(p.mtime), static_cast<double>(::time(nullptr)), 5.0);

    // The bytes are filler, not a picture: the icon is stored as given and its content is not
    // examined.
    const std::vector<uint8_t> png(100, 0x89);
    IconRecord icon{png.data(), 0, png.size()};
    using SaveIcon = int32_t (*)(const char*, const IconRecord*);
    EXPECT_EQ(Guest<SaveIcon>("sceSaveDataSaveIcon")(r.point, &icon), 0);
    EXPECT_EQ(fs::file_size(Base() + "/PARAMS.sce_sys/icon0.png"), 100u);
    // A null pointer with a size other than zero is refused before any file is written.
    IconRecord empty{nullptr, 0, 4};
    EXPECT_EQ(Guest<SaveIcon>("sceSaveDataSaveIcon")(r.point, &empty), kBadArgument);
    EXPECT_EQ(Guest<SaveIcon>("sceSaveDataSaveIcon")("/savedata9", &icon), kNotMounted);

    // Files that cannot be written are failures, never success: a folder in
    // the way stops even a privileged user.
    fs::remove(Base() + "/PARAMS.sce_sys/param.bin");
    fs::create_directory(Base() + "/PARAMS.sce_sys/param.bin");
    EXPECT_EQ(SetParam(r.point, 4, &user_value, 4), kHostFailed);
    fs::remove(Base() + "/PARAMS.sce_sys/icon0.png");
    fs::create_directory(Base() + "/PARAMS.sce_sys/icon0.png");
    EXPECT_EQ(Guest<SaveIcon>("sceSaveDataSaveIcon")(r.point, &icon), kHostFailed);
    // The unmount works even though param.bin and icon0.png are now folders. The save stays behind
    // in that state, and the next test still expects PARAMS in its list.
    EXPECT_EQ(Umount(r.point), 0);
}

TEST_F(SaveData, SearchWithPatternKeyAndDirection) {
    for (const char* name : {"SAVE01", "SAVE02", "OTHER"}) {
        MountResult r;
        testing::internal::CaptureStdout();
        ASSERT_EQ(Mount(name, 0x20, &r), 0);
        testing::internal::GetCapturedStdout();
        // Index 5 is the last character of the SAVE names and the terminator of "OTHER". So SAVE01
        // gets 20 and the other two get 10.
        const uint32_t value = name[5] == '1' ? 20 : 10;
        ASSERT_EQ(SetParam(r.point, 4, &value, 4), 0);
        ASSERT_EQ(Umount(r.point), 0);
    }
    // The time of the last change is the parameter file's own time.
    const auto touch = [](const std::string& path, time_t t) {
        const timeval times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(::utimes(path.c_str(), times), 0);
    };
    // The times are set after the loop, because every SetParam rewrites param.bin and would bring
    // its time back to now. Fixed values a long way apart make the order independent of how fast
    // the loop ran.
    touch(Base() + "/SAVE01.sce_sys/param.bin", 1000000);
    touch(Base() + "/SAVE02.sce_sys/param.bin", 2000000);
    struct Case {
        const char* pattern;
        uint32_t key;
        uint32_t direction;
        std::vector<std::string> order;
    };
    // "%" stands for any run of characters and "_" for exactly one, and case counts. "%0_" takes
    // SAVE01 but not SLOT10, which has nothing after its 0. With key 3 and direction 1, time
    // 2000000 comes before 1000000, so SAVE02 leads.
    const Case cases[] = {
        {"SAVE%", 3, 1, {"SAVE02", "SAVE01"}},
        {"SAVE%", 3, 0, {"SAVE01", "SAVE02"}},
        {"SAVE%", 1, 0, {"SAVE02", "SAVE01"}}, // by user value: 10, 20
        {"SAVE%", 0, 1, {"SAVE02", "SAVE01"}},
        {"SAVE_1", 0, 0, {"SAVE01"}},
        {"%0_", 0, 0, {"SAVE01", "SAVE02"}},
        {"save%", 0, 0, {}},
        {"", 0, 0, {"OTHER", "PARAMS", "SAVE01", "SAVE02", "SLOT0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " key " + std::to_string(c.key));
        char names[8][32];
        runtime_save_param params[8];
        uint8_t infos[8][48];
        SearchCondition cond{1, 0, nullptr, c.pattern, c.key, c.direction};
        SearchResult res{0, 0, names, 8, 0, params, &infos[0][0]};
        ASSERT_EQ(Search(cond, &res), 0);
        std::vector<std::string> got;
        for (uint32_t i = 0; i < res.set; ++i) {
            got.emplace_back(names[i]);
        }
        // More than eight saves exist by now, so the eight rows are full and the list is cut. This
        // case's order list is therefore not compared as a whole.
        if (std::string(c.pattern).empty()) {
            // Every save made so far, SLOT saves included: check the start.
            ASSERT_GE(got.size(), 5u);
            got.resize(2);
            EXPECT_EQ(got, (std::vector<std::string>{"OTHER", "PARAMS"}));
            continue;
        }
        EXPECT_EQ(got, c.order);
        // These patterns match at most two saves, so nothing is cut and hits equals the number of
        // names.
        EXPECT_EQ(res.hits, c.order.size());
        if (!got.empty()) {
            uint64_t blocks;
            // The record is a plain byte array with no promise of alignment, so the 64-bit numbers
            // are copied out and not read through a cast pointer.
            std::memcpy(&blocks, infos[0], 8);
            EXPECT_EQ(blocks, 0x8000u);
            std::memcpy(&blocks, infos[0] + 8, 8);
            EXPECT_EQ(blocks, 0x4000u);
            EXPECT_EQ(params[0].user_value, got[0] == "SAVE01" ? 20u : 10u);
        }
    }
    char one[1][32];
    SearchCondition cond{1, 0, nullptr, "SAVE%", 3, 1};
    // Room for one name and no detail arrays. Both matches are counted but one is written, and it
    // is SAVE02, the newest: the sorting happens before the list is cut.
    SearchResult res{0, 0, one, 1, 0, nullptr, nullptr};
    ASSERT_EQ(Search(cond, &res), 0);
    EXPECT_EQ(res.hits, 2u);
    EXPECT_EQ(res.set, 1u);
    EXPECT_STREQ(one[0], "SAVE02");
    // A title without a folder is an empty result, not an error. The same result record is used
    // again, so hits must be set back from 2 to 0.
    SearchCondition other_title{1, 0, "TRVX99999", nullptr, 0, 0};
    ASSERT_EQ(Search(other_title, &res), 0);
    EXPECT_EQ(res.hits, 0u);
}

// A search reads each save's param.bin: a named pipe there is named and
// the save listed with empty details, never waited on (the alarm's signal
// ends a held test, a failure).
TEST_F(SaveData, ASearchNeverWaitsOnANamedPipe) {
    const std::string system = Base() + "/PIPED.sce_sys";
    // The save is built by hand, because a mount would put a regular param.bin there.
    std::filesystem::create_directories(system);
    std::filesystem::create_directories(Base() + "/PIPED");
    // Opening a named pipe for reading normally blocks until something opens it for writing, and
    // here nothing ever does.
    ASSERT_EQ(::mkfifo((system + "/param.bin").c_str(), 0600), 0);
    char names[8][32];
    runtime_save_param params[8];
    uint8_t infos[8][48];
    SearchCondition cond{1, 0, nullptr, "PIPED", 0, 0};
    SearchResult res{0, 0, names, 8, 0, params, &infos[0][0]};
    ::alarm(120);
    testing::internal::CaptureStdout();
    // Success is expected although one save could not be read: one bad param.bin must not spoil
    // the whole search.
    ASSERT_EQ(Search(cond, &res), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    ::alarm(0);
    ASSERT_EQ(res.set, 1u);
    EXPECT_STREQ(names[0], "PIPED");
    EXPECT_EQ(out, "Runtime: save data: cannot read " + system +
                       "/param.bin (a named pipe, not a regular file); its details read as "
                       "empty\n");
    EXPECT_TRUE(std::filesystem::is_fifo(system + "/param.bin"));
    std::filesystem::remove_all(system);
    std::filesystem::remove_all(Base() + "/PIPED");
}

TEST_F(SaveData, DeleteRefusesMountedSaves) {
    // A valid name without a save is not found, while a name that breaks the rules is refused as
    // an argument.
    EXPECT_EQ(Delete("MISSING"), kNotFound);
    EXPECT_EQ(Delete("../SAVE01"), kBadArgument);
    EXPECT_EQ(Delete(nullptr), kBadArgument);
    MountResult r;
    testing::internal::CaptureStdout();
    ASSERT_EQ(Mount("SAVE01", 0x20, &r), 0);
    EXPECT_EQ(Delete("SAVE01"), kBusy);
    EXPECT_TRUE(fs::exists(Base() + "/SAVE01"));
    ASSERT_EQ(Umount(r.point), 0);
    EXPECT_EQ(Delete("SAVE01"), 0);
    // The whole output is compared, so the refused delete must have printed nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: save data 'SAVE01' mounted at /savedata0 (existing)\n"
              "Runtime: save data 'SAVE01' deleted\n");
    EXPECT_FALSE(fs::exists(Base() + "/SAVE01"));
    EXPECT_FALSE(fs::exists(Base() + "/SAVE01.sce_sys"));
    EXPECT_TRUE(fs::exists(Base() + "/SAVE02"));
}

TEST_F(SaveData, MemoryFileBounds) {
    const std::vector<uint8_t> param = TestSfo::ParamBin("Memory", "", "", 3, 0);
    // A size of zero is refused before any memory file is made.
    EXPECT_EQ(MemorySetup(0, nullptr), kBadArgument);
    testing::internal::CaptureStdout();
    ASSERT_EQ(MemorySetup(65536, reinterpret_cast<const runtime_save_param*>(param.data())), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: save data memory ready (65536 bytes)\n");
    const std::string folder = Base() + ".memory";
    EXPECT_EQ(fs::file_size(folder + "/memory.dat"), 65536u);
    EXPECT_EQ(fs::file_size(folder + "/param.bin"), 1328u);

    // 15 characters and the terminator, 16 bytes in all.
    const char data[16] = "0123456789abcde";
    char back[16] = {};
    struct Case {
        uint64_t size;
        int64_t offset;
        int32_t result;
    };
    // 65520 + 16 is exactly 65536, the last place where 16 bytes fit; 65530 + 16 runs 10 bytes
    // past the end. UINT64_MAX - 8 plus 16 wraps to 7, which would pass a check on the sum alone.
    // Zero bytes at the very end are allowed.
    const Case cases[] = {
        {16, 65530, kBadArgument},
        {16, 65520, 0},
        {16, -1, kBadArgument},
        {UINT64_MAX - 8, 16, kBadArgument}, // offset + size wraps
        {0, 65536, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(MemorySet(data, c.size, c.offset), c.result);
        EXPECT_EQ(MemoryGet(back, c.size, c.offset), c.result);
    }
    // One case moved 16 bytes, at offset 65520. The refused reads and the empty one after it must
    // have left the buffer as it was.
    EXPECT_EQ(std::memcmp(back, data, 16), 0);
    EXPECT_EQ(MemoryGet(nullptr, 1, 0), kBadArgument);
    // A longer file keeps its length.
    testing::internal::CaptureStdout();
    ASSERT_EQ(MemorySetup(100, nullptr), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fs::file_size(folder + "/memory.dat"), 65536u);
    // The file still has 65536 bytes but the size in force is now 100, and 90 + 16 = 106 lies
    // beyond it.
    EXPECT_EQ(MemoryGet(back, 16, 90), kBadArgument);

    testing::internal::CaptureStdout();
    runtime_savedata_report();
    const std::string report = testing::internal::GetCapturedStdout();
    // Two writes succeeded, the 16 bytes at 65520 and the empty one at 65536. Refused writes are
    // not counted, and the empty one is.
    EXPECT_NE(report.find(", memory writes=2\n"), std::string::npos) << report;
    EXPECT_EQ(Terminate(), 0);
    EXPECT_EQ(Terminate(), kNotInitialized);
}

TEST_F(SaveData, MemoryFileStaysBelowTwoGiB) {
    // The test before this one terminated the module. From here on the tests that need it
    // initialise and terminate it themselves.
    ASSERT_EQ(Initialize(), 0);
    testing::internal::CaptureStdout();
    const int32_t setup = MemorySetup(65536, nullptr);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(setup, 0);
    const std::string file = Base() + ".memory/memory.dat";
    // The first size is one above the largest allowed. The second would become 0 if cut to 32
    // bits, and the last would become -1 if read as signed, so the check must be made on the full
    // unsigned value.
    for (const uint64_t size : {uint64_t{0x8000'0000}, uint64_t{0x1'0000'0000}, UINT64_MAX}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(MemorySetup(size, nullptr), kBadArgument);
        EXPECT_EQ(fs::file_size(file), 65536u) << "a refused size leaves the file alone";
        char back[16];
        // The last 16 bytes of the old size can still be read, and the next check finds nothing
        // beyond them: a refused setup changes neither the file nor the bounds.
        EXPECT_EQ(MemoryGet(back, 16, 65536 - 16), 0) << "and the size in force";
        EXPECT_EQ(MemoryGet(back, 16, 65536), kBadArgument);
    }
    // The largest size taken: a sparse file, written at its very end.
    const uint64_t largest = 0x7FFF'FFFFull;
    testing::internal::CaptureStdout();
    ASSERT_EQ(MemorySetup(largest, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: save data memory ready (2147483647 bytes)\n");
    // This is the length of the file, not the disk space it takes; the part never written is a
    // hole.
    EXPECT_EQ(fs::file_size(file), largest);
    const char data[16] = "end of the file";
    char back[16] = {};
    // The offset is 2147483631, and 16 bytes from there end exactly at the size.
    EXPECT_EQ(MemorySet(data, 16, static_cast<int64_t>(largest - 16)), 0);
    EXPECT_EQ(MemoryGet(back, 16, static_cast<int64_t>(largest - 16)), 0);
    EXPECT_EQ(std::memcmp(back, data, 16), 0);
    EXPECT_EQ(Terminate(), 0);
}

TEST_F(SaveData, ParameterFilesThatCannotBeWrittenAreFailures) {
    ASSERT_EQ(Initialize(), 0);
    // A folder where param.bin belongs stops even a privileged user.
    fs::create_directories(Base() + "/BROKEN.sce_sys/param.bin");
    MountResult r;
    // The system folder is there already, but param.bin cannot replace a folder of that name, so
    // the mount has to fail.
    EXPECT_EQ(Mount("BROKEN", 0x20, &r), kHostFailed);
    char host[1024];
    testing::internal::CaptureStderr();
    // The failed mount must not leave /savedata0 in the file system's table.
    EXPECT_EQ(runtime_file_translate("/savedata0/x", host, sizeof host), ENOENT);
    testing::internal::GetCapturedStderr();

    const std::string memory_param = Base() + ".memory/param.bin";
    // The regular file from the earlier test has to go before a folder can take its name.
    fs::remove(memory_param);
    fs::create_directory(memory_param);
    const std::vector<uint8_t> param = TestSfo::ParamBin("Memory", "", "", 3, 0);
    // The memory file itself is usable here. The parameter block that cannot be stored is enough
    // to fail the setup.
    EXPECT_EQ(MemorySetup(100, reinterpret_cast<const runtime_save_param*>(param.data())),
              kHostFailed);
    EXPECT_EQ(Terminate(), 0);
}

// What a child printed and how it ended: for mounts made where no file may
// grow (a full disk) or as a user who may not write (a read-only folder).
// A mount result's status or the error, as the child's exit code.
int MountCode(const char* name) {
    MountResult r;
    const int32_t result = Mount(name, 0x20, &r);
    // An exit code keeps only 8 bits, so the result is turned into small numbers: 0 for a mount,
    // 11 for a host failure and 99 for any other error. The callers add 98 and 77 for a child that
    // could not be prepared.
    return result == 0 ? 0 : result == kHostFailed ? 11 : 99;
}

std::vector<uint8_t> HalfParam() {
    // Half of the 1328 bytes of a whole param.bin.
    return std::vector<uint8_t>(664, 'p');
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    // The parent folders are made first, so a case can name a file in a save that does not exist
    // yet. An empty vector gives an empty file.
    fs::create_directories(fs::path(path).parent_path());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Saves as damage leaves them: a save is whole or absent after every mount,
// and every refusal is said with the path and the reason.
TEST_F(SaveData, DamagedOrUnwritableSavesAreWholeOrAbsent) {
    ASSERT_EQ(Initialize(), 0);
    struct Case {
        const char* name;
        const char* what;
        // A plain function pointer, so the lambdas in the table must not capture anything; both
        // paths are handed in.
        void (*damage)(const std::string& data, const std::string& system);
        int32_t result;
        const char* line; // "" for the mount line alone
        bool created;
    };
    // What decides is whether the save holds files of the game. With an empty param.bin and no
    // files it counts as never finished and is created again. With files but no param.bin it is
    // refused, so nothing of the game's is lost. A param.bin that is short but not empty is
    // mounted as it stands.
    const Case cases[] = {
        {"EMPTYPARAM", "param.bin empty, nothing in the save",
         [](const std::string& data, const std::string& system) {
             fs::create_directories(data);
             WriteBytes(system + "/param.bin", {});
         },
         0, "was never finished (param.bin missing or empty); taken as absent", true},
        {"NOPARAM", "param.bin missing, the game's files in the save",
         [](const std::string& data, const std::string&) {
             WriteBytes(data + "/game.dat", {1, 2, 3});
         },
         kHostFailed, "has no param.bin (missing or empty); not mounted as existing", false},
        {"HALFPARAM", "param.bin cut in half",
         [](const std::string& data, const std::string& system) {
             fs::create_directories(data);
             WriteBytes(system + "/param.bin", HalfParam());
         },
         0, "", false},
        {"FILEINPLACE", "a file where the save folder belongs",
         [](const std::string& data, const std::string&) { WriteBytes(data, {1}); }, kHostFailed,
         "cannot be made at user/savedata/1/TRVX00001/FILEINPLACE: File exists", false},
        {"SYSFILE", "a file where the system folder belongs",
         [](const std::string&, const std::string& system) { WriteBytes(system, {1}); },
         kHostFailed, "cannot be made at user/savedata/1/TRVX00001/SYSFILE.sce_sys: File exists",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string data = Base() + "/" + c.name;
        const std::string system = data + ".sce_sys";
        c.damage(data, system);
        MountResult r{};
        testing::internal::CaptureStdout();
        EXPECT_EQ(Mount(c.name, 0x20, &r), c.result);
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.line[0] != '\0') {
            EXPECT_NE(out.find(std::string{"Runtime: save data '"} + c.name + "' "),
                      std::string::npos)
                << out;
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        }
        if (c.result != 0) {
            // A refused mount must not print a mount line as well. The loop then moves on, as
            // there is no mount point to free.
            EXPECT_EQ(out.find("mounted at"), std::string::npos) << out;
            continue;
        }
        EXPECT_NE(out.find(c.created ? "(created)" : "(existing)"), std::string::npos) << out;
        EXPECT_EQ(r.status, c.created ? 1u : 0u);
        // A save created again has a full param.bin, while the half one keeps its 664 bytes:
        // mounting does not repair it.
        EXPECT_EQ(fs::file_size(system + "/param.bin"), c.created ? 1328u : 664u);
        EXPECT_EQ(Umount(r.point), 0);
    }
    // The game's files stay where they were.
    EXPECT_EQ(fs::file_size(Base() + "/NOPARAM/game.dat"), 3u);
    EXPECT_FALSE(fs::exists(Base() + "/FILEINPLACE.sce_sys")) << "what the mount made is gone";

    // A full disk: nothing of the save is left, and with space again it is
    // created whole.
    const TestSupport::ChildRun full = TestSupport::InChild(
        [] { return TestSupport::LimitFileSize(0) ? MountCode("FULLDISK") : 98; });
    // 11 means the mount failed on the host, and 98 would mean that the limit was never set. The
    // limit is set in a child because it applies to a whole process and would stop every later
    // write of these tests.
    EXPECT_EQ(full.status, 11);
    EXPECT_NE(full.out.find("Runtime: save data 'FULLDISK' cannot be made at "
                            "user/savedata/1/TRVX00001/FULLDISK.sce_sys/param.bin: File too large"),
              std::string::npos)
        << full.out;
    // The failure came at param.bin, after the folders had been made, so the mount has to remove
    // them again.
    EXPECT_FALSE(fs::exists(Base() + "/FULLDISK"));
    EXPECT_FALSE(fs::exists(Base() + "/FULLDISK.sce_sys"));
    MountResult r{};
    testing::internal::CaptureStdout();
    ASSERT_EQ(Mount("FULLDISK", 0x20, &r), 0);
    // "(created)" and no word about an unfinished save: the failed attempt left nothing behind for
    // this mount to find.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: save data 'FULLDISK' mounted at /savedata0 (created)\n");
    EXPECT_EQ(fs::file_size(Base() + "/FULLDISK.sce_sys/param.bin"), 1328u);
    EXPECT_EQ(Umount(r.point), 0);

    // A read-only folder, for a user other than its owner.
    const std::string title_folder = Base();
    // The child may go on as another user, who must be able to pass through the temporary folder
    // to reach the title folder.
    fs::permissions(dir->path(), fs::perms{0755});
    fs::permissions(title_folder, fs::perms{0555});
    const TestSupport::ChildRun read_only = TestSupport::InChild([] {
        // Root is not bound by the permission bits, so the child gives up its rights first. The
        // group goes before the user, because after setuid the process may no longer change its
        // group. 77 reports that this failed, and the checks below are then skipped.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            return 77;
        }
        return MountCode("READONLY");
    });
    // Restored before any check, so that neither a failure nor the later mounts meet a read-only
    // folder.
    fs::permissions(title_folder, fs::perms{0755});
    if (read_only.status != 77) {
        EXPECT_EQ(read_only.status, 11);
        EXPECT_NE(read_only.out.find("Runtime: save data 'READONLY' cannot be made at "
                                     "user/savedata/1/TRVX00001/READONLY.sce_sys: Permission "
                                     "denied"),
                  std::string::npos)
            << read_only.out;
        EXPECT_FALSE(fs::exists(Base() + "/READONLY"));
    }
    // A read-only folder above a title's that does not exist yet: the reason
    // is that folder's, not a missing one below it.
    fs::permissions("user/savedata", fs::perms{0555});
    const TestSupport::ChildRun above = TestSupport::InChild([] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            return 77;
        }
        MountResult r;
        // User 2 has no folder yet, so the mount has to make "2" below the read-only user/savedata
        // first.
        return Mount("ABOVE", 0x20, &r, nullptr, 2) == kHostFailed ? 11 : 99;
    });
    fs::permissions("user/savedata", fs::perms{0755});
    if (above.status != 77) {
        EXPECT_EQ(above.status, 11);
        EXPECT_NE(above.out.find("Runtime: save data 'ABOVE' cannot be made at "
                                 "user/savedata/2/TRVX00001: Permission denied"),
                  std::string::npos)
            << above.out;
        EXPECT_FALSE(fs::exists("user/savedata/2"));
    }
    EXPECT_EQ(Terminate(), 0);
}

// A save whose param.bin went missing while a mount holds it is in the
// game's hands: another mount is refused as busy and takes nothing away;
// once unmounted, a mount settles it as never finished.
TEST_F(SaveData, AnUnfinishedSaveAnotherMountHoldsIsNotSettled) {
    ASSERT_EQ(Initialize(), 0);
    const std::string data = Base() + "/HELD";
    const std::string param = data + ".sce_sys/param.bin";
    MountResult held{};
    testing::internal::CaptureStdout();
    ASSERT_EQ(Mount("HELD", 0x20, &held), 0);
    testing::internal::GetCapturedStdout();
    // The mount wrote a whole param.bin. Emptying it while the save folder has no files gives the
    // state that a mount would otherwise take as never finished.
    WriteBytes(param, {});
    ASSERT_TRUE(fs::is_empty(data));

    // One mode may create the save and the other may not. In both the check for a held save must
    // come first, before anything is removed.
    for (const uint32_t mode : {0x20u, 0u}) {
        SCOPED_TRACE(mode);
        MountResult again{};
        testing::internal::CaptureStdout();
        EXPECT_EQ(Mount("HELD", mode, &again), kBusy);
        const std::string out = testing::internal::GetCapturedStdout();
        // No output at all: the message about an unfinished save would mean that the module had
        // begun to settle it.
        EXPECT_EQ(out, "");
        EXPECT_TRUE(fs::is_directory(data)) << "the held save was settled";
    }

    EXPECT_EQ(Umount(held.point), 0);
    MountResult r{};
    testing::internal::CaptureStdout();
    // With the mount gone the same files are judged anew: the save is taken as absent, created
    // again and reported with status 1.
    ASSERT_EQ(Mount("HELD", 0x20, &r), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("was never finished (param.bin missing or empty); taken as absent"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("(created)"), std::string::npos) << out;
    EXPECT_EQ(r.status, 1u);
    EXPECT_EQ(Umount(r.point), 0);
    EXPECT_EQ(Terminate(), 0);
}

} // namespace

namespace {

// A plain test without the suite's folder: it looks at the tables and calls no save data entry.
TEST(SaveDataModule, RegisteredInTheResolverChain) {
    ASSERT_EQ(runtime_module_resolver(RESOLVER_SAVEDATA), &runtime_savedata_resolve);
    // Both names must lead to the same function, so a game may use either to initialise the
    // module.
    EXPECT_EQ(runtime_savedata_resolve(Import("sceSaveDataInitialize", "libSceSaveData").c_str()),
              runtime_savedata_resolve(Import("sceSaveDataInitialize2", "libSceSaveData").c_str()));
    EXPECT_NE(
        runtime_savedata_resolve(Import("sceSaveDataDirNameSearch", "libSceSaveData").c_str()),
        nullptr);
    EXPECT_EQ(runtime_module_report(REPORT_SAVEDATA), &runtime_savedata_report);
}

} // namespace
