// The runtime's host compatibility layer.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/compat.h"

namespace {

// Checks the compat_ functions by their visible effects: error code mapping, positioned reads and
// writes, removal of folder trees, UTC offsets, random bytes, sleeps and CPU times. The file tests
// build their data in a new folder under /tmp and delete it through compat_remove_tree, which is
// itself under test here. The UTC offset test changes the process-wide TZ variable and puts it
// back at the end, so later tests see the zone they started with.
std::string temp_folder() {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/compat_testXXXXXX";
    EXPECT_NE(mkdtemp(path), nullptr);
    return path;
}

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper, and the
// calling test carries on.
void write_file(const std::string& path, const char* text) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
    close(fd);
}

TEST(Compat, WindowsErrorCodes) {
    // Two codes, 0 and 38, must both give 0. The last entry, 12345, expects the same EIO as 1450.
    struct Case {
        uint32_t code;
        int expected;
    } cases[] = {{0, 0},           {38, 0},        {2, ENOENT},   {123, ENOENT},
                 {4, EMFILE},      {33, EACCES},   {6, EBADF},    {1455, ENOMEM},
                 {112, ENOSPC},    {183, EEXIST},  {87, EINVAL},  {206, ENAMETOOLONG},
                 {145, ENOTEMPTY}, {267, ENOTDIR}, {998, EFAULT}, {1450, EIO},
                 {12345, EIO}};
    for (const Case& c : cases) {
        EXPECT_EQ(compat_errno_from_win32(c.code), c.expected) << c.code;
    }
}

TEST(Compat, PositionedTransfersNeverMoveTheFilePosition) {
    const std::string dir = temp_folder();
    const std::string file = dir + "/data";
    write_file(file, "0123456789");
    const int fd = open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // A start position of 3 differs from every offset used below, so a transfer that moved it
    // would show up in the later SEEK_CUR check.
    ASSERT_EQ(lseek(fd, 3, SEEK_SET), 3);
    char buf[16] = {};
    EXPECT_EQ(compat_pread(fd, buf, 0, 0), 0);
    EXPECT_EQ(compat_pread(fd, buf, 4, 6), 4);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(compat_pread(fd, buf, 8, 7), 3); // the end of the file ends it
    EXPECT_EQ(compat_pread(fd, buf, 4, 100), 0);
    // Writing at 12 in a 10-byte file leaves a gap at offsets 10 and 11 that reads back as zeros,
    // and the file grows to 14 bytes.
    EXPECT_EQ(compat_pwrite(fd, "ab", 2, 12), 2);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3);
    EXPECT_EQ(compat_pread(fd, buf, 16, 0), 14);
    // The explicit length 14 is needed because the expected text holds zero bytes, where a plain C
    // string would end.
    EXPECT_EQ(std::string(buf, 14), std::string("0123456789\0\0ab", 14));

    errno = 0;
    EXPECT_EQ(compat_pread(fd, buf, 4, -1), -1);
    EXPECT_EQ(errno, EINVAL);
    close(fd);
    errno = 0;
    EXPECT_EQ(compat_pread(fd, buf, 4, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(compat_remove_tree(dir.c_str()), 0);
}

TEST(Compat, RemoveTree) {
    const std::string dir = temp_folder();
    const std::string outside = temp_folder();
    write_file(outside + "/keep", "k");
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    write_file(dir + "/sub/ro", "r");
    ASSERT_EQ(chmod((dir + "/sub/ro").c_str(), 0444), 0);
    // The link points at a folder outside the tree, so a removal that followed it would delete the
    // keep file.
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/link").c_str()), 0);

    EXPECT_EQ(compat_remove_tree(dir.c_str()), 0);
    struct stat st;
    EXPECT_NE(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(lstat((outside + "/keep").c_str(), &st), 0); // the link was not followed
    // The parent is already gone here, so this pins that removing a missing path counts as
    // success.
    EXPECT_EQ(compat_remove_tree((dir + "/never").c_str()), 0);
    EXPECT_EQ(compat_remove_tree(outside.c_str()), 0);
}

TEST(Compat, UtcOffsetFollowsDaylightSaving) {
    const char* old = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer from getenv. After that, old only
    // tells whether TZ was set at all.
    const std::string saved = old ? old : "";
    // POSIX zone strings count hours west as positive, so AAA-2 is two hours east (7200 s) and
    // BBB-3 is three (10800 s). Daylight time runs from the last Sunday of March to the last
    // Sunday of October.
    setenv("TZ", "AAA-2BBB-3,M3.5.0,M10.5.0", 1);
    tzset();
    EXPECT_EQ(compat_utc_offset(1704067200), 7200);  // 2024-01-01
    EXPECT_EQ(compat_utc_offset(1719792000), 10800); // 2024-07-01
    setenv("TZ", "UTC0", 1);
    tzset();
    EXPECT_EQ(compat_utc_offset(1719792000), 0);
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(Compat, RandomSleepAndTimes) {
    uint8_t a[64] = {}, b[64] = {};
    EXPECT_EQ(compat_random(a, sizeof(a)), 0);
    EXPECT_EQ(compat_random(b, sizeof(b)), 0);
    // Two independent 64-byte fills match with a chance of 1 in 2^512, so equality means the
    // buffers were not really filled.
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
    EXPECT_EQ(compat_random(a, 0), 0);

    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    compat_sleep_ns(2'000'000);
    EXPECT_GE(clock::now() - t0, std::chrono::milliseconds(2));
    t0 = clock::now();
    compat_sleep_ns(1);
    EXPECT_GE(clock::now() - t0, std::chrono::nanoseconds(100));
    compat_sleep_ns(0);

    uint64_t user = 0, sys = 0, user2 = 0, sys2 = 0;
    ASSERT_EQ(compat_cpu_times(0, &user, &sys), 0);
    // volatile keeps the compiler from dropping the loop, which has to burn measurable CPU time.
    volatile uint64_t spin = 0;
    for (int i = 0; i < 20'000'000; ++i) {
        spin = spin + static_cast<uint64_t>(i);
    }
    ASSERT_EQ(compat_cpu_times(0, &user2, &sys2), 0);
    // The sums are compared because the loop's time may be booked as user or system time.
    EXPECT_GT(user2 + sys2, user + sys);
    EXPECT_EQ(compat_cpu_times(1, &user, &sys), 0);
    EXPECT_EQ(compat_cpu_times(1, nullptr, &sys), -1);
}

} // namespace
