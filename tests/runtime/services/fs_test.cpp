// Guest file system: mount table, translation, descriptors, directories and
// the guest-visible error values, in a temporary folder.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/kernel/errno.h"
#include "runtime/services/file.h"
#include "tests/runtime/services/fs_test_util.h"
#include "tests/support/regex_check.h"

namespace {

using fs_test::Import;
using fs_test::TempDir;
using fs_test::WriteText;

// The suite's fixture. The temporary folder, the mounts and the descriptor table outlive a single
// test, since the folders are configured once for the whole suite. A test that adds a mount or
// opens a descriptor therefore has to undo it, because MountTableLimits counts free mount slots
// and DescriptorTableFillsAndReusesSlots expects the first free descriptor to be 3.
class GuestFs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        app = *dir / "app";
        user = *dir / "user";
        // The text is 6 bytes long, and ApplicationFolderIsReadOnly compares the size with 6 to
        // show that refused calls left the file alone.
        WriteText(app + "/config.ini", "key=1\n");
        runtime_file_configure(app.c_str(), user.c_str());
    }
    static void TearDownTestSuite() { delete dir; }

    // Size is the room given to the runtime, including the ending zero. On an error the result is
    // an empty string, so a table row can expect "" as its host path whatever is in the buffer.
    static std::string Translate(const char* guest, int* error, std::size_t size = 1024) {
        std::vector<char> out(size);
        *error = runtime_file_translate(guest, out.data(), out.size());
        return *error == 0 ? std::string(out.data()) : std::string();
    }

    // Looks an entry up by its guest name in the export table, so the test calls it with the
    // guest's signature and sees the guest's form of the result. F has to spell out that
    // signature.
    template <typename F>
    static F Guest(const char* name) {
        return RuntimeTest::Export<F>(runtime_file_exports, runtime_file_export_count, name);
    }

    static inline TempDir* dir;
    static inline std::string app;
    static inline std::string user;
};

TEST_F(GuestFs, TranslationTable) {
    // This mount lies inside /data, which is mounted already. The longer prefix has to win for
    // /data/saves/1, and only on a whole component, so /data/savesX still goes to the user folder.
    ASSERT_EQ(runtime_file_mount("/data/saves", (*dir / "saves").c_str()), 0);
    struct Case {
        const char* guest;
        int error;
        std::string host;
    };
    // Relative paths are taken from /app0. Only a component that is exactly ".." counts as
    // climbing, so "..x" and "..." are plain names. /app0 maps to the app folder itself, while
    // /temp0 keeps its own name below the user folder.
    const Case cases[] = {
        {"movies/intro.bik", 0, app + "/movies/intro.bik"},
        {"/app0", 0, app},
        {"/hostapp/a", 0, app + "/a"},
        {"/app0/../x", EACCES, ""},
        {"../x", EACCES, ""},
        {"/app0/..", EACCES, ""},
        {"/temp0/a/../../x", EACCES, ""},
        {"/app0/..x/y", 0, app + "/..x/y"},
        {"/app0/.../y", 0, app + "/.../y"},
        // '\' is an ordinary character here: this names a file inside /app0.
        {"..\\x", 0, app + "/..\\x"},
        {"/data/saves/1", 0, *dir / "saves/1"},
        {"/data/savesX", 0, user + "/data/savesX"},
        {"/temp0", 0, user + "/temp0"},
        {"/dat", ENOENT, ""},
        {"", ENOENT, ""},
        {nullptr, ENOENT, ""},
    };
    for (const Case& c : cases) {
        // One row has a null path, which needs printable text in the trace.
        SCOPED_TRACE(c.guest != nullptr ? c.guest : "(null)");
        int error = -1;
        testing::internal::CaptureStderr();
        const std::string host = Translate(c.guest, &error);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(host, c.host);
        // Only a path that no mount covers is reported.
        const bool unmounted = c.guest != nullptr && std::strcmp(c.guest, "/dat") == 0;
        EXPECT_EQ(err, unmounted ? "Runtime: no mount for guest path /dat\n" : "");
    }
    // With the inner mount gone, the same guest path falls back to the shorter /data prefix.
    runtime_file_unmount("/data/saves");
    int error = -1;
    EXPECT_EQ(Translate("/data/saves/1", &error), user + "/data/saves/1");
}

TEST_F(GuestFs, TranslationNeedsRoomForTheWholeHostPath) {
    const std::string expected = app + "/a";
    int error = -1;
    // A host path of n characters needs n + 1 bytes. A buffer of exactly n has no room for the
    // ending zero and must be refused instead of cutting the path short.
    Translate("/app0/a", &error, expected.size());
    EXPECT_EQ(error, ENAMETOOLONG);
    EXPECT_EQ(Translate("/app0/a", &error, expected.size() + 1), expected);
}

TEST_F(GuestFs, MountTableLimits) {
    // Configuration mounted /app0, /hostapp, /temp0, /download0 and /data.
    std::vector<std::string> added;
    // The five configured mounts and these eleven make 16, which fills the table, so the next new
    // prefix is refused. The count holds only if earlier tests removed their own mounts.
    for (int i = 0; i < 11; ++i) {
        added.push_back("/m" + std::to_string(i));
        ASSERT_EQ(runtime_file_mount(added.back().c_str(), app.c_str()), 0) << i;
    }
    EXPECT_EQ(runtime_file_mount("/m-extra", app.c_str()), -1);
    // A known prefix is re-pointed even with a full table.
    EXPECT_EQ(runtime_file_mount("/m0", user.c_str()), 0);
    int error = -1;
    EXPECT_EQ(Translate("/m0/f", &error), user + "/f");
    // The slots are freed before the length checks. With a full table, the refusals below would
    // say nothing about length, and the 63-character prefix could not be mounted.
    for (const std::string& m : added) {
        runtime_file_unmount(m.c_str());
    }
    // A prefix of 64 characters and a host path of 512 are refused, while "/" plus 62 letters, 63
    // characters in all, is accepted.
    EXPECT_EQ(runtime_file_mount(std::string(64, 'p').c_str(), app.c_str()), -1);
    EXPECT_EQ(runtime_file_mount("/long", std::string(512, 'h').c_str()), -1);
    EXPECT_EQ(runtime_file_mount(("/" + std::string(62, 'p')).c_str(), app.c_str()), 0);
    runtime_file_unmount(("/" + std::string(62, 'p')).c_str());
}

TEST_F(GuestFs, ApplicationFolderIsReadOnly) {
    using Open = int64_t (*)(const char*, int, int);
    const auto open = Guest<Open>("sceKernelOpen");
    // The sceKernel entries return the error as a console code, while the runtime_file functions
    // return a negative errno value. Both forms are used in this test.
    const int64_t erofs = runtime_sce_error(EROFS);
    struct Case {
        const char* path;
        int flags;
    };
    // Each row asks for a change in some way: write access through 1 or 2, or read access combined
    // with a flag that creates, appends, truncates or demands a new file. For /app0/new the answer
    // is still the read-only error, although the file does not exist.
    const Case refused[] = {
        {"/app0/config.ini", kGuestOpenCreate},
        {"/app0/config.ini", 1},
        {"/app0/config.ini", 2},
        {"config.ini", kGuestOpenAppend},
        {"/hostapp/config.ini", kGuestOpenTruncate},
        {"/app0/new", kGuestOpenExclusive},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(open(c.path, c.flags, 0), erofs) << c.path << " " << c.flags;
    }
    const int64_t fd = open("/app0/config.ini", 0, 0);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(runtime_file_close(static_cast<int>(fd)), 0);

    // The application folder can itself be opened for reading, as a directory.
    const int app_dir = runtime_file_open("/app0", 0, 0);
    EXPECT_GE(app_dir, 3);
    EXPECT_EQ(runtime_file_close(app_dir), 0);
    EXPECT_EQ(Guest<int64_t (*)(const char*, int)>("sceKernelMkdir")("/app0/d", 0), erofs);
    EXPECT_EQ(Guest<int64_t (*)(const char*)>("sceKernelUnlink")("/app0/config.ini"), erofs);
    // /hostapp is a second name for the same host folder, so the protection has to cover it as
    // well.
    EXPECT_EQ(Guest<int64_t (*)(const char*)>("sceKernelRmdir")("/hostapp"), erofs);
    // A target in the application folder is enough for a refusal. Nothing here creates /temp0/a,
    // so the target is judged before a missing source could be reported.
    EXPECT_EQ(
        Guest<int64_t (*)(const char*, const char*)>("sceKernelRename")("/temp0/a", "/app0/b"),
        erofs);
    EXPECT_EQ(Guest<int64_t (*)(const char*, int64_t)>("sceKernelTruncate")("config.ini", 0),
              erofs);
    // The size is read from the host directly, so a truncation that happened despite the error
    // code would show.
    struct stat st;
    ASSERT_EQ(::stat((app + "/config.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 6);
    // "/app0x" only looks like the application folder.
    EXPECT_EQ(runtime_file_mount("/app0x", user.c_str()), 0);
    EXPECT_EQ(Guest<int64_t (*)(const char*, int)>("sceKernelMkdir")("/app0x/d", 0), 0);
    runtime_file_unmount("/app0x");
}

TEST_F(GuestFs, FileRoundTripUnderTheUserFolder) {
    const int fd =
        runtime_file_open("/temp0/note.txt", 2 | kGuestOpenCreate | kGuestOpenTruncate, 0);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(runtime_file_write(fd, "hello world", 11), 11);
    // The zeroed buffer supplies the ending zero that the string comparison needs after a 5-byte
    // read.
    char buf[16] = {};
    // In "hello world" the letter w is at offset 6, so five bytes from there give "world".
    EXPECT_EQ(runtime_file_pread(fd, buf, 5, 6), 5);
    EXPECT_STREQ(buf, "world");
    // Positional reads leave the position where the write left it.
    EXPECT_EQ(runtime_file_lseek(fd, 0, SEEK_CUR), 11);
    // 3 is none of the accepted seek origins.
    EXPECT_EQ(runtime_file_lseek(fd, 0, 3), -EINVAL);
    EXPECT_EQ(runtime_file_lseek(fd, 0, SEEK_SET), 0);
    std::memset(buf, 0, sizeof buf);
    // 16 bytes are asked for and 11 are left, so the read comes back short. The next one returns 0
    // for the end of the file.
    EXPECT_EQ(runtime_file_read(fd, buf, sizeof buf), 11);
    EXPECT_EQ(runtime_file_read(fd, buf, sizeof buf), 0);
    runtime_guest_stat st;
    // The fill pattern makes a field that fstat forgets to set differ from the zeros expected
    // below.
    std::memset(&st, 0xAB, sizeof st);
    ASSERT_EQ(runtime_file_fstat(fd, &st), 0);
    EXPECT_EQ(st.size, 11);
    // The mode is reported as 0644 although the file was created with a mode argument of 0.
    EXPECT_EQ(st.mode, 0100644);
    EXPECT_EQ(st.blocks, 1);
    EXPECT_EQ(st.blksize, 4096u);
    EXPECT_EQ(st.uid, 0u);
    EXPECT_EQ(st.atime_nsec, 0);
    EXPECT_EQ(st.birth_sec, st.ctime_sec);
    EXPECT_EQ(runtime_file_fstat(fd, nullptr), -EFAULT);
    EXPECT_EQ(runtime_file_close(fd), 0);
    // The first close gives the number up, so a second one is an error.
    EXPECT_EQ(runtime_file_close(fd), -EBADF);

    const auto rename = Guest<int64_t (*)(const char*, const char*)>("rename");
    // The two paths belong to different guest mounts, and the move between them still has to work.
    EXPECT_EQ(rename("/temp0/note.txt", "/download0/moved.txt"), 0);
    // Read (4) and execute (1) are asked for together, and both are granted although fstat
    // reported 0644.
    EXPECT_EQ(Guest<int64_t (*)(const char*, int)>("access")("/download0/moved.txt", 4 | 1), 0);
    EXPECT_EQ(Guest<int64_t (*)(const char*, int64_t)>("truncate")("/download0/moved.txt", 3), 0);
    ASSERT_EQ(runtime_file_stat("/download0/moved.txt", &st), 0);
    EXPECT_EQ(st.size, 3);
    EXPECT_EQ(Guest<int64_t (*)(const char*)>("unlink")("/download0/moved.txt"), 0);
    EXPECT_EQ(runtime_file_stat("/download0/moved.txt", &st), -ENOENT);
}

// A named pipe in a game folder is refused at once, for reading and for
// writing, and named: opening it would hold the guest's thread for ever.
TEST_F(GuestFs, ANamedPipeInAGameFolderIsRefusedAtOnce) {
    // Each test has to work when run alone, so the folder is made here. A folder that exists
    // already is no error.
    std::filesystem::create_directories(user + "/data");
    const std::string pipe = user + "/data/pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    for (const int flags : {0, 1, 2 | kGuestOpenCreate}) {
        SCOPED_TRACE(flags);
        testing::internal::CaptureStdout();
        EXPECT_EQ(runtime_file_open("/data/pipe", flags, 0), -EACCES);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Runtime: open(/data/pipe) -> refused: " + pipe +
                      " is a named pipe, not a regular file\n");
    }
    ::unlink(pipe.c_str());
}

TEST_F(GuestFs, DirectoryDescriptors) {
    WriteText(user + "/data/d/file", "x");
    const int fd = runtime_file_open("/data/d", 0, 0);
    ASSERT_GE(fd, 3);
    char buf[8];
    EXPECT_EQ(runtime_file_read(fd, buf, sizeof buf), -EBADF);
    EXPECT_EQ(runtime_file_write(fd, buf, 1), -EBADF);
    // A directory has no end to seek to and no negative position. Seeking to 0 from the start is
    // allowed and rewinds the listing, as GetdirentriesFillsWholeRecordsAndContinues relies on.
    EXPECT_EQ(runtime_file_lseek(fd, 0, SEEK_END), -EINVAL);
    EXPECT_EQ(runtime_file_lseek(fd, -1, SEEK_SET), -EINVAL);
    runtime_guest_stat st;
    ASSERT_EQ(runtime_file_fstat(fd, &st), 0);
    // 040000 marks a directory, and 0755 is its permission part.
    EXPECT_EQ(st.mode, 040755);
    EXPECT_EQ(runtime_file_close(fd), 0);

    EXPECT_EQ(runtime_file_open("/data/d", 1, 0), -EISDIR);
    EXPECT_EQ(runtime_file_open("/data/d/file", kGuestOpenDirectory, 0), -ENOTDIR);
    testing::internal::CaptureStdout();
    EXPECT_EQ(runtime_file_open("/data/none", kGuestOpenDirectory, 0), -ENOENT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: open(/data/none) -> not found\n");
    const int file = runtime_file_open("/data/d/file", 0, 0);
    ASSERT_GE(file, 3);
    // 512 is the smallest size accepted for a directory, so the error comes from the descriptor
    // being a regular file.
    EXPECT_EQ(runtime_file_getdents(file, buf, 512, nullptr), -EINVAL);
    EXPECT_EQ(runtime_file_close(file), 0);
}

TEST_F(GuestFs, GetdirentriesFillsWholeRecordsAndContinues) {
    // Long names give records of 264 bytes, so two of them pass 512.
    std::set<std::string> expected = {".", ".."};
    // A record is 8 bytes of header, the name and its ending zero, rounded up to a multiple of 8.
    // 255 letters give 8 + 255 + 1 = 264, and "sub" gives 8 + 3 + 1 = 12, rounded up to 16.
    for (char c : {'a', 'b', 'c'}) {
        expected.insert(std::string(255, c));
        WriteText(user + "/data/list/" + std::string(255, c), "");
    }
    ::mkdir((user + "/data/list/sub").c_str(), 0777);
    expected.insert("sub");
    const int fd = runtime_file_open("/data/list", 0, 0);
    ASSERT_GE(fd, 3);
    std::vector<char> buf(4096);
    // 511 is one byte below the smallest accepted size, even if the next records would fit.
    EXPECT_EQ(runtime_file_getdents(fd, buf.data(), 511, nullptr), -EINVAL);
    EXPECT_EQ(runtime_file_getdents(fd, nullptr, 4096, nullptr), -EFAULT);

    // In the buffer the number takes bytes 0 to 3, the record length bytes 4 and 5, the type byte
    // 6, the name's length byte 7, and the name starts at byte 8.
    struct Record {
        uint32_t number;
        uint16_t length;
        uint8_t type;
        std::string name;
    };
    // Steps from record to record by each one's own length. A count of 0 or a negative error gives
    // an empty list.
    const auto parse = [](const char* p, int64_t n) {
        std::vector<Record> out;
        for (int64_t at = 0; at < n;) {
            Record r;
            std::memcpy(&r.number, p + at, 4);
            std::memcpy(&r.length, p + at + 4, 2);
            r.type = static_cast<uint8_t>(p[at + 6]);
            r.name.assign(p + at + 8, static_cast<uint8_t>(p[at + 7]));
            EXPECT_EQ(p[at + 8 + r.name.size()], '\0');
            EXPECT_EQ(r.length % 8, 0);
            out.push_back(r);
            at += r.length;
        }
        return out;
    };
    // base receives the position before the call, counted in entries and not in bytes: 0 for the
    // first call, and the number of all entries once the listing has ended.
    int64_t base = -1;
    const int64_t all_bytes = runtime_file_getdents(fd, buf.data(), 4096, &base);
    EXPECT_EQ(base, 0);
    const std::vector<Record> all = parse(buf.data(), all_bytes);
    std::set<std::string> names;
    for (std::size_t i = 0; i < all.size(); ++i) {
        names.insert(all[i].name);
        EXPECT_EQ(all[i].number, i + 1);
        // The long names are the regular files, type 8. The rest, ".", ".." and "sub", are
        // directories, type 4.
        const uint8_t type = all[i].name.size() == 255 ? 8 : 4;
        EXPECT_EQ(all[i].type, type) << all[i].name;
        EXPECT_EQ(all[i].length, all[i].name.size() == 255 ? 264 : 16);
    }
    EXPECT_EQ(names, expected);
    EXPECT_EQ(runtime_file_getdents(fd, buf.data(), 4096, &base), 0);
    EXPECT_EQ(base, static_cast<int64_t>(all.size()));

    // A buffer just large enough for the first k records takes exactly k;
    // one byte less takes k - 1, and the next call continues from there.
    std::size_t k = 0;
    int64_t fit = 0;
    // The order of the entries is not fixed, so k is worked out from the listing. Two long names
    // in front give 528 bytes and k = 2, while three short ones first give 48 + 264 + 264 = 576
    // and k = 5.
    while (fit < 512) {
        fit += all[k++].length;
    }
    for (const int64_t size : {fit, fit - 1}) {
        // Sizes below 512 are refused outright. With these names fit lies between 528 and 576, so
        // the guard matters only if the name lengths change.
        if (size < 512) {
            continue;
        }
        SCOPED_TRACE(size);
        ASSERT_EQ(runtime_file_lseek(fd, 0, SEEK_SET), 0);
        const int64_t first = runtime_file_getdents(fd, buf.data(), size, nullptr);
        const std::size_t taken = size == fit ? k : k - 1;
        EXPECT_EQ(parse(buf.data(), first).size(), taken);
        const int64_t rest = runtime_file_getdents(fd, buf.data(), 4096, &base);
        EXPECT_EQ(base, static_cast<int64_t>(taken));
        const std::vector<Record> tail = parse(buf.data(), rest);
        // Of the 6 records k takes 5 at most, because the second long name comes fifth at the
        // latest. At least one record is therefore left for front() below.
        ASSERT_EQ(tail.size(), all.size() - taken);
        EXPECT_EQ(tail.front().name, all[taken].name);
    }
    EXPECT_EQ(runtime_file_close(fd), 0);
}

TEST_F(GuestFs, DescriptorTableFillsAndReusesSlots) {
    // Directory descriptors hold no host descriptor, so the host limit of
    // open files does not interfere.
    std::vector<int> fds;
    // 3 + 1020 = 1023, so the loop hands out 3 to 1022 in rising order. A descriptor left open by
    // an earlier test would break the sequence.
    for (int i = 0; i < 1020; ++i) {
        const int fd = runtime_file_open("/temp0", 0, 0);
        ASSERT_EQ(fd, 3 + i);
        fds.push_back(fd);
    }
    EXPECT_EQ(runtime_file_open("/temp0", 0, 0), -EMFILE);
    // With the table full, 500 is the only free slot and has to be the next one given out. It is
    // still in the list, so the loop below closes it.
    EXPECT_EQ(runtime_file_close(500), 0);
    EXPECT_EQ(runtime_file_open("/temp0", 0, 0), 500);
    for (const int fd : fds) {
        EXPECT_EQ(runtime_file_close(fd), 0);
    }
    // 1023 is a valid number that is never in use; standard streams stay open.
    char c;
    EXPECT_EQ(runtime_file_read(1023, &c, 1), -EBADF);
    EXPECT_EQ(runtime_file_lseek(1023, 0, SEEK_SET), -EBADF);
    EXPECT_EQ(runtime_file_close(1023), -EBADF);
    EXPECT_EQ(runtime_file_close(5000), -EBADF);
    // The guest gets success, but the host's own streams must survive, since the test program
    // prints through them.
    for (int fd = 0; fd < 3; ++fd) {
        EXPECT_EQ(runtime_file_close(fd), 0);
        EXPECT_NE(::fcntl(fd, F_GETFD), -1) << fd;
    }
}

TEST_F(GuestFs, GuestErrorValuesInBothForms) {
    // The host path is the app folder, a slash and the letters: app.size() + 1 + 1024 - app.size()
    // - 2 = 1023 characters, or 1024 with the ending zero. The last component alone is far longer
    // than the 255 characters a file name may usually have.
    const std::string long_name = "/app0/" + std::string(1024 - app.size() - 2, 'n');
    struct Case {
        const char* sce_name;
        const char* posix_name;
        std::string path;
        int guest_errno;
    };
    const Case cases[] = {
        {"sceKernelStat", "stat", long_name, 63},
        {"sceKernelStat", "stat", "/app0/missing", 2},
        {"sceKernelStat", "stat", "/app0/../x", 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        runtime_guest_stat st;
        using Stat = int64_t (*)(const char*, runtime_guest_stat*);
        // The code is narrowed to 32 bits with a sign and then widened, so 0x80020002 becomes a
        // negative 64-bit number, as the entries return it.
        const int64_t expected =
            static_cast<int32_t>(0x80020000u | static_cast<uint32_t>(c.guest_errno));
        EXPECT_EQ(Guest<Stat>(c.sce_name)(c.path.c_str(), &st), expected);
        *runtime_errno() = 0;
        // The POSIX names return -1 and leave the plain guest number in the guest's errno, which
        // was zeroed just before so that an earlier row's value cannot pass.
        EXPECT_EQ(Guest<Stat>(c.posix_name)(c.path.c_str(), &st), -1);
        EXPECT_EQ(*runtime_errno(), c.guest_errno);
    }
    EXPECT_EQ(Guest<int64_t (*)(const char*)>("sceKernelCheckReachability")(long_name.c_str()),
              static_cast<int64_t>(static_cast<int32_t>(0x8002003Fu)));
    EXPECT_EQ(Guest<int64_t (*)(int)>("sceKernelClose")(5000), static_cast<int32_t>(0x80020009u));
    // Closing descriptor 1 reports success and changes nothing, as the write below needs it.
    EXPECT_EQ(Guest<int64_t (*)(int)>("_close")(1), 0);
    // Guest writes to descriptor 1 reach the host's standard output.
    testing::internal::CaptureStdout();
    EXPECT_EQ(Guest<int64_t (*)(int, const void*, uint64_t)>("write")(1, "guest line\n", 11), 11);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "guest line\n");
}

TEST_F(GuestFs, MissingAssetFallbacks) {
    // The files are written through host paths, since the guest cannot create anything below
    // /app0.
    WriteText(app + "/ps4/primary/3861c21fc34b7612/shader.bin", "primary");
    WriteText(app + "/ps4/GPU/upper.bin", "upper");
    struct Case {
        const char* guest;
        const char* content;
    };
    // None of these paths names one of the files written above. The first two are answered from
    // the primary folder with a different subfolder name, the third from a folder whose name
    // differs only in case. The content read back shows which file was chosen.
    const Case cases[] = {
        {"/app0/ps4/gpu/2690af50a36aa2b1/shader.bin", "primary"},
        {"/app0/ps4/GPU/2690af50a36aa2b1/shader.bin", "primary"},
        {"/app0/ps4/gpu/upper.bin", "upper"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.guest);
        testing::internal::CaptureStdout();
        const int fd = runtime_file_open(c.guest, 0, 0);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_GE(fd, 3);
        EXPECT_NE(out.find("Runtime: fallback asset open("), std::string::npos);
        char buf[16] = {};
        EXPECT_EQ(runtime_file_read(fd, buf, sizeof buf),
                  static_cast<int64_t>(std::strlen(c.content)));
        EXPECT_STREQ(buf, c.content);
        runtime_guest_stat st;
        // stat has to follow the same fallback as open, or a guest that checks before opening
        // would miss the file.
        EXPECT_EQ(runtime_file_stat(c.guest, &st), 0);
        EXPECT_EQ(runtime_file_close(fd), 0);
    }
    testing::internal::CaptureStdout();
    // When no fallback has the file either, the usual error remains.
    EXPECT_EQ(runtime_file_open("/app0/ps4/gpu/2690af50a36aa2b1/none.bin", 0, 0), -ENOENT);
    testing::internal::GetCapturedStdout();
}

} // namespace

namespace {

TEST(GuestFsModule, RegisteredInTheResolverChainAndReport) {
    // The resolver and the report are compared by address, to show that the module sits in its own
    // slot of both tables.
    ASSERT_EQ(runtime_module_resolver(RESOLVER_FILE), &runtime_file_resolve);
    EXPECT_NE(runtime_file_resolve(Import("sceKernelOpen", "libkernel").c_str()), nullptr);
    EXPECT_EQ(runtime_file_resolve(Import("_write", "libkernel").c_str()),
              runtime_file_resolve(Import("write", "libkernel").c_str()));
    EXPECT_EQ(runtime_file_resolve(Import("sceKernelNothing", "libkernel").c_str()), nullptr);
    ASSERT_EQ(runtime_module_report(REPORT_FILE), &runtime_file_report);
    testing::internal::CaptureStdout();
    runtime_file_report();
    const std::string line = testing::internal::GetCapturedStdout();
    // The counters depend on which tests ran before, so only the form of the line is checked.
    EXPECT_TRUE(TestSupport::MatchesRegex(line, "Runtime: files opened=[0-9]+, reads=[0-9]+ "
                                                "\\([0-9]+ bytes\\), writes=[0-9]+, not "
                                                "found=[0-9]+\n"));
}

} // namespace
