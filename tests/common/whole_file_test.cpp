// Files renamed into place whole: a reader polling the final name while a
// writer replaces it again and again sees the file absent or one whole
// version, never a part or a mix; a failed write (also one that fails
// partway) leaves nothing; the temporary names go and are each writer's
// own; a link at a diagnostic's name is replaced, never followed, and one at
// a kept file's name is written through; what is no regular file there (a
// named pipe, a device, a socket, a folder) stays. A kept file is synced
// before its rename and its folder after; links are followed on request.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/whole_file.h"
#include "tests/support/child_run.h"
#include "tests/support/file_steps.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Common::FS::WholeFileWriter;
using Common::FS::WriteFileWhole;

std::vector<u8> ReadAll(const fs::path& path, bool& found) {
    std::ifstream in{path, std::ios::binary | std::ios::ate};
    found = static_cast<bool>(in);
    std::vector<u8> bytes(found ? static_cast<std::size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

TEST(WholeFile, AReaderOfTheFinalNameNeverSeesAPart) {
    TestSupport::TempDir dir;
    const fs::path path = dir.path() / "output_001_1920x1080_rgba.raw";
    // Two sizes of a frame dump; each version filled with its own byte.
    constexpr std::size_t kSizes[] = {1920 * 1080 * 4, 1280 * 720 * 4};
    constexpr int kVersions = 60;
    std::atomic<bool> done{false};
    std::thread writer{[&] {
        for (int v = 1; v <= kVersions; ++v) {
            const std::vector<u8> bytes(kSizes[v % 2], static_cast<u8>(v));
            if (WriteFileWhole(path, bytes) != 0) {
                ADD_FAILURE() << "version " << v << " not written";
                break;
            }
        }
        done = true;
    }};
    int whole_reads = 0;
    std::string fault;
    for (bool last = false; !last && fault.empty();) {
        last = done.load();
        bool found = false;
        const std::vector<u8> bytes = ReadAll(path, found);
        if (!found) {
            continue;
        }
        if (bytes.size() != kSizes[0] && bytes.size() != kSizes[1]) {
            fault = "a file of " + std::to_string(bytes.size()) + " bytes";
        } else if (bytes.size() != kSizes[bytes[0] % 2] ||
                   std::count(bytes.begin(), bytes.end(), bytes[0]) !=
                       static_cast<std::ptrdiff_t>(bytes.size())) {
            fault = "two versions mixed";
        } else {
            ++whole_reads;
        }
    }
    writer.join();
    EXPECT_EQ(fault, "") << "after " << whole_reads << " whole reads";
    EXPECT_GE(whole_reads, 1);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{path.filename().string()});
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(WholeFile, AFailedWriteLeavesNothing) {
    TestSupport::TempDir dir;
    const std::vector<u8> bytes(16, 1);
    EXPECT_NE(WriteFileWhole(dir.path() / "missing" / "x.raw", bytes), 0);
    // A folder at the name stays, and no temporary file is left beside it.
    fs::create_directory(dir.path() / "taken");
    EXPECT_NE(WriteFileWhole(dir.path() / "taken", bytes), 0);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"taken"});
    // A stream closed with nothing committed leaves nothing either.
    {
        WholeFileWriter writer{dir.path() / "dropped.txt"};
        std::FILE* stream = writer.OpenStream();
        ASSERT_NE(stream, nullptr);
        std::fputs("half", stream);
        std::fclose(stream);
    }
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"taken"});
}

// A full disk as a file-size limit, in a child so that the limit is its
// own: the write stops partway and fails; the file before it stays whole.
TEST(WholeFile, AWriteThatFailsPartwayLeavesTheFileBeforeIt) {
    TestSupport::TempDir dir;
    const fs::path path = dir.path() / "dump.raw";
    std::ofstream{path} << "old";
    const TestSupport::ChildRun run = TestSupport::InChild([&path] {
        const std::vector<u8> bytes(4 * 4096, 9);
        return TestSupport::LimitFileSize(4096) ? WriteFileWhole(path, bytes) : 255;
    });
    EXPECT_EQ(run.status, EFBIG);
    bool found = false;
    EXPECT_EQ(ReadAll(path, found), (std::vector<u8>{'o', 'l', 'd'}));
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"dump.raw"});
}

// Two writers of one name at once each write a file of their own; the
// name ends with whichever committed last, whole.
TEST(WholeFile, TwoWritersOfOneNameDoNotShareAFile) {
    TestSupport::TempDir dir;
    const fs::path path = dir.path() / "capture.bin";
    const std::vector<u8> longer(64, 'a');
    const std::vector<u8> shorter(8, 'b');
    WholeFileWriter first{path};
    WholeFileWriter second{path};
    ASSERT_EQ(first.Error(), 0);
    ASSERT_EQ(second.Error(), 0);
    EXPECT_NE(first.TemporaryPath(), second.TemporaryPath());
    ASSERT_TRUE(first.Write(longer));
    ASSERT_TRUE(second.Write(shorter));
    bool found = false;
    ASSERT_EQ(first.Commit(), 0);
    EXPECT_EQ(ReadAll(path, found), longer);
    ASSERT_EQ(second.Commit(), 0);
    EXPECT_EQ(ReadAll(path, found), shorter);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"capture.bin"});
}

// What is at the name and no regular file or link is the user's: a named
// pipe, a device node and a socket are refused, each left as it was, with no
// temporary beside it (a folder: AFailedWriteLeavesNothing).
TEST(WholeFile, WhatIsNoRegularFileAtTheNameStays) {
    TestSupport::TempDir dir;
    const auto socket_at = [](const fs::path& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = path.string();
        if (name.size() >= sizeof address.sun_path) {
            errno = ENAMETOOLONG;
        }
        name.copy(address.sun_path, sizeof address.sun_path - 1);
        const int made =
            fd >= 0 && name.size() < sizeof address.sun_path &&
                    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
                ? 0
                : -1;
        if (fd >= 0) {
            ::close(fd);
        }
        return made;
    };
    struct Row {
        const char* name;
        std::function<int(const fs::path&)> make; // 0 when made
        bool needs_root = false;
    } const rows[] = {
        {"pipe", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600); }},
        // /dev/null's numbers.
        {"device",
         [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)); }, true},
        {"socket", socket_at},
    };
    const std::vector<u8> bytes(64, 6);
    for (const Row& row : rows) {
        const fs::path path = dir.path() / row.name;
        if (row.make(path) != 0) {
            const int error = errno;
            const std::string why = std::string{"cannot make a "} + row.name + " here (" +
                                    std::strerror(error) + ")" +
                                    (row.needs_root ? "; making one needs root" : "");
            ASSERT_TRUE(row.needs_root && (::geteuid() != 0 || error == EPERM)) << why;
            std::printf("Skipped the %s row: %s\n", row.name, why.c_str());
            continue;
        }
        struct stat before {};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0) << row.name;
        EXPECT_EQ(WriteFileWhole(path, bytes), Common::FS::kNotARegularFile) << row.name;
        WholeFileWriter writer{path, Common::FS::Durability::Unsynced};
        ASSERT_TRUE(writer.Write(bytes)) << row.name;
        EXPECT_EQ(writer.Commit(), Common::FS::kNotARegularFile) << row.name;
        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0) << row.name;
        EXPECT_EQ(after.st_mode, before.st_mode) << row.name;
        EXPECT_EQ(after.st_ino, before.st_ino) << row.name;
        EXPECT_EQ(Names(dir.path()), std::vector<std::string>{row.name}) << row.name;
        fs::remove(path);
    }
    EXPECT_STREQ(Common::FS::ErrorText(Common::FS::kNotARegularFile), "not a regular file");
    EXPECT_STREQ(Common::FS::ErrorText(EISDIR), std::strerror(EISDIR));
}

// A link planted at a name a writer used before is neither followed nor
// taken by the next writer.
TEST(WholeFile, ALinkAtAnEarlierTemporaryNameIsNotFollowed) {
    TestSupport::TempDir dir;
    const fs::path victim = dir.path() / "victim";
    std::ofstream{victim} << "keep";
    const fs::path path = dir.path() / "dump.raw";
    std::string planted;
    {
        WholeFileWriter earlier{path};
        planted = earlier.TemporaryPath();
    }
    fs::create_symlink(victim, planted);
    const std::vector<u8> bytes(8, 7);
    ASSERT_EQ(WriteFileWhole(path, bytes), 0);
    bool found = false;
    EXPECT_EQ(ReadAll(path, found), bytes);
    EXPECT_EQ(ReadAll(victim, found), (std::vector<u8>{'k', 'e', 'e', 'p'}));
    EXPECT_TRUE(fs::is_symlink(planted));
}

// A diagnostic's name holding a link: the link goes, what it names stays.
TEST(WholeFile, ALinkAtTheNameIsReplacedNotFollowed) {
    TestSupport::TempDir dir;
    const fs::path victim = dir.path() / "victim";
    std::ofstream{victim} << "keep";
    const fs::path path = dir.path() / "dump.raw";
    fs::create_symlink(victim, path);
    const std::vector<u8> bytes(8, 7);
    ASSERT_EQ(WriteFileWhole(path, bytes, Common::FS::Durability::Unsynced), 0);
    EXPECT_FALSE(fs::is_symlink(path));
    bool found = false;
    EXPECT_EQ(ReadAll(path, found), bytes);
    EXPECT_EQ(ReadAll(victim, found), (std::vector<u8>{'k', 'e', 'e', 'p'}));
}

// A kept file's name holding a link (to a synced folder, say): the file the
// link ends at is replaced whole, its temporary beside it, and the link
// stays. A link to a folder, a named pipe or round in a loop is refused and
// left with what it names; one to nothing makes the file it names when that
// file's folder is there.
TEST(WholeFile, AKeptFileIsWrittenThroughItsLink) {
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> make_target; // null: nothing there
        const char* target;                               // relative to the folder
        int error;
    } const rows[] = {
        {"file", [](const fs::path& p) { std::ofstream{p} << "old"; }, "elsewhere/kept.dat", 0},
        {"nothing", nullptr, "elsewhere/kept.dat", 0},
        {"nothing in a missing folder", nullptr, "missing/kept.dat", ENOENT},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, "elsewhere/kept.dat",
         EISDIR},
        {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "elsewhere/kept.dat", Common::FS::kNotARegularFile},
        {"loop", nullptr, "trophies.dat", ELOOP},
    };
    const std::vector<u8> bytes(32, 9);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestSupport::TempDir dir;
        fs::create_directory(dir.path() / "elsewhere");
        const fs::path target = dir.path() / row.target;
        if (row.make_target) {
            row.make_target(target);
        }
        const fs::path link = dir.path() / "trophies.dat";
        fs::create_symlink(row.target, link);
        EXPECT_EQ(WriteFileWhole(link, bytes), row.error);
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), row.target);
        EXPECT_EQ(Names(dir.path()).size(), 2u); // the link and "elsewhere"
        // No temporary is left beside the target.
        const bool kept_there = row.error == 0 || row.make_target;
        EXPECT_EQ(Names(dir.path() / "elsewhere"),
                  kept_there ? std::vector<std::string>{"kept.dat"} : std::vector<std::string>{});
        if (row.error == 0) {
            bool found = false;
            EXPECT_EQ(ReadAll(target, found), bytes);
        } else if (row.error == Common::FS::kNotARegularFile) {
            EXPECT_TRUE(fs::is_fifo(target));
        }
    }
}

// The steps in their order: a kept file (the default) is written, synced,
// renamed into place and its folder synced; a dump is written and renamed
// only. A failing sync leaves the file before it and no temporary file.
TEST(WholeFile, AKeptFileIsSyncedBeforeItsRenameAndItsFolderAfter) {
    TestSupport::TempDir dir;
    const fs::path path = dir.path() / "param.bin";
    const std::vector<u8> bytes(1328, 3);
    {
        TestSupport::FileSteps steps;
        ASSERT_EQ(WriteFileWhole(path, bytes), 0);
        const std::vector<TestSupport::FileStep> taken = steps.Taken();
        ASSERT_EQ(steps.Kinds(),
                  (std::vector<std::string>{"write", "sync file", "rename", "sync folder"}));
        const std::string temporary = taken[0].path;
        EXPECT_EQ(fs::path{temporary}.parent_path(), dir.path());
        EXPECT_EQ(taken[1].path, temporary);
        EXPECT_EQ(taken[2], (TestSupport::FileStep{"rename", temporary, path.string()}));
        EXPECT_EQ(taken[3].path, dir.path().string());
    }
    {
        TestSupport::FileSteps steps;
        ASSERT_EQ(
            WriteFileWhole(dir.path() / "output_001.raw", bytes, Common::FS::Durability::Unsynced),
            0);
        EXPECT_EQ(steps.Kinds(), (std::vector<std::string>{"write", "rename"}));
    }
    {
        TestSupport::FileSteps steps;
        steps.Fail("sync file", EIO);
        EXPECT_EQ(WriteFileWhole(path, std::vector<u8>(8, 4)), EIO);
        EXPECT_EQ(steps.Kinds(), (std::vector<std::string>{"write", "sync file"}));
    }
    bool found = false;
    EXPECT_EQ(ReadAll(path, found), bytes);
    std::vector<std::string> names = Names(dir.path());
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"output_001.raw", "param.bin"}));
}

// A writer killed before its rename leaves its temporary: the next whole
// save of the name removes it, and only it. A live writer's temporary of the
// same name, in this process or another, stays and is committed after; so do
// names that merely look like a temporary of it, a folder and a link.
TEST(WholeFile, ATemporaryAKilledWriterLeftGoesAtTheNextSave) {
    TestSupport::TempDir dir;
    const fs::path path = dir.path() / "trophies.dat";
    const std::vector<u8> bytes(32, 5);
    // Each child says its temporary's name through a pipe.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const auto child_writer = [&](bool killed, int& said) {
        int names[2];
        if (::pipe(names) != 0) {
            return pid_t{-1};
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(go[1]);
            WholeFileWriter writer{path};
            const std::string& name = writer.TemporaryPath();
            if (writer.Error() != 0 || !writer.Write(bytes) ||
                ::write(names[1], name.data(), name.size()) != static_cast<ssize_t>(name.size())) {
                ::_exit(1);
            }
            ::close(names[1]);
            if (killed) {
                std::raise(SIGKILL);
            }
            char byte = 0;
            ::_exit(::read(go[0], &byte, 1) == 1 && writer.Commit() == 0 ? 0 : 2);
        }
        ::close(names[1]);
        said = names[0];
        return child;
    };
    const auto read_all = [](int fd) {
        std::string text;
        char buffer[512];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return text;
    };
    int said = -1;
    const pid_t killed = child_writer(true, said);
    ASSERT_GT(killed, 0);
    const std::string left = read_all(said);
    int status = 0;
    ASSERT_EQ(::waitpid(killed, &status, 0), killed);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    const pid_t other = child_writer(false, said);
    ASSERT_GT(other, 0);
    const std::string others = read_all(said);
    WholeFileWriter mine{path};
    ASSERT_EQ(mine.Error(), 0);
    ASSERT_TRUE(mine.Write(bytes));
    // A user's own hidden copy (".trophies.dat.backup") among them.
    const std::vector<std::string> alike = {
        ".trophies.dat.a1B2c.part", ".trophies.dat.a1B2c3d.part", ".trophies.dat.a1-2c3.part",
        "trophies.dat.a1B2c3.part", "x.trophies.dat.a1B2c3.part", ".trophies.dat2.a1B2c3.part",
        ".trophies.da.a1B2c3.part", ".trophies.dat.a1B2c3.parts", ".settings.ini.a1B2c3.part",
        ".trophies.dat.backup", ".trophies.dat.a1B2c3", ".trophies.dat.a1B2c3.part.old",
        // As long as a temporary's ending, with no mark of ours.
        ".trophies.dat.backup.orig"};
    for (const std::string& name : alike) {
        std::ofstream{dir.path() / name} << "mine";
    }
    // Another user's file of the pattern is not this program's (as root
    // only: no one else can give a file away).
    const fs::path another_users = dir.path() / ".trophies.dat.Other1.part";
    std::ofstream{another_users} << "theirs";
    const bool given_away = ::chown(another_users.c_str(), 65534, 65534) == 0;
    fs::create_directory(dir.path() / ".trophies.dat.Folder.part");
    fs::create_symlink(dir.path() / "victim", dir.path() / ".trophies.dat.Link01.part");
    ASSERT_TRUE(fs::is_regular_file(left)) << left;

    ASSERT_EQ(WriteFileWhole(path, bytes), 0);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::is_regular_file(others)) << others;
    EXPECT_TRUE(fs::is_regular_file(mine.TemporaryPath()));
    for (const std::string& name : alike) {
        EXPECT_TRUE(fs::is_regular_file(dir.path() / name)) << name;
    }
    EXPECT_EQ(fs::exists(another_users), given_away);
    EXPECT_TRUE(fs::is_directory(dir.path() / ".trophies.dat.Folder.part"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / ".trophies.dat.Link01.part"));
    // The live writers finish.
    EXPECT_EQ(mine.Commit(), 0);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(go[0]);
    ::close(go[1]);
    EXPECT_FALSE(fs::exists(others));
    bool found = false;
    EXPECT_EQ(ReadAll(path, found), bytes);
}

// A writer's temporary stays its own from its close to its rename: a save of
// the same name made in between (the first in its folder, so it reads the
// folder then) leaves it, and both files are renamed into place.
std::filesystem::path nested_path;
int nested_result = -1;
int RenameAfterAnotherSave(const char* from, const char* to) {
    if (nested_result == -1) {
        nested_result = -2; // the nested save's own rename does not nest again
        nested_result = WriteFileWhole(nested_path, std::vector<u8>(4, 'n'));
    }
    return ::rename(from, to);
}

TEST(WholeFile, ATemporaryStaysItsWritersUntilItsRename) {
    TestSupport::TempDir dir;
    nested_path = dir.path() / "settings.ini";
    nested_result = -1;
    const Common::FS::WholeFileSteps steps{[](int fd, const void* bytes, std::size_t size) -> long {
                                               return ::write(fd, bytes, size);
                                           },
                                           ::fsync, RenameAfterAnotherSave, ::fsync};
    const Common::FS::WholeFileSteps* before = Common::FS::SetWholeFileSteps(&steps);
    const std::vector<u8> bytes(8, 'w');
    const int result = WriteFileWhole(nested_path, bytes);
    Common::FS::SetWholeFileSteps(before);
    EXPECT_EQ(nested_result, 0);
    EXPECT_EQ(result, 0);
    bool found = false;
    EXPECT_EQ(ReadAll(nested_path, found), bytes);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"settings.ini"});
}

// Links are followed to the file they end at, a relative target from the
// link's folder; a target need not exist; a loop is an error.
TEST(WholeFile, FollowLinksEndsAtTheFileALinkNames) {
    TestSupport::TempDir dir;
    const fs::path dotfiles = dir.path() / "dotfiles";
    fs::create_directory(dotfiles);
    const fs::path link = dir.path() / "tarvex.ini";
    fs::create_symlink("dotfiles/middle.ini", link);
    fs::create_symlink(dotfiles / "tarvex.ini", dotfiles / "middle.ini");
    std::error_code error;
    EXPECT_EQ(Common::FS::FollowLinks(link, error), dotfiles / "tarvex.ini");
    EXPECT_FALSE(error);
    EXPECT_EQ(Common::FS::FollowLinks(dotfiles / "plain.ini", error), dotfiles / "plain.ini");
    EXPECT_FALSE(error);
    fs::create_symlink("loop", dir.path() / "loop");
    EXPECT_TRUE(Common::FS::FollowLinks(dir.path() / "loop", error).empty());
    EXPECT_EQ(error, std::errc::too_many_symbolic_link_levels);
}

} // namespace
