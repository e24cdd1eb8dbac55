// Trophies in a temporary application and user folder: the package's ids
// and pictures, the names file, the unlock file and its crash safety, the
// platinum award and the notices through the bridge's overlay service.
#include <algorithm>
#include <chrono>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include "gpu/shim/services.h"
#include "runtime/services/file.h"
#include "runtime/services/trophy.h"
#include "tests/support/child_run.h"
#include "tests/runtime/services/fs_test_util.h"
#include "tests/runtime/services/services_test_util.h"
#include "tests/runtime/services/trophy_pack_writer.h"
#include "tests/support/file_steps.h"

namespace {

namespace fs = std::filesystem;
using services_test::E;
using services_test::Guest;
using testing::HasSubstr;
using testing::Not;
using trophy_test::PackOf;
using trophy_test::Picture;

// A copy of what one overlay call passed. The strings and the picture are held by value, so tests
// can compare them after the call's pointers are gone.
struct Notice {
    int id;
    std::string name;
    std::string detail;
    std::vector<uint8_t> picture;
};

// Filled by kOverlay's callback in the order the notices are raised, with no lock. SetUp empties
// it, and tests that check only later notices clear it midway.
std::vector<Notice> notices;

// The hooks are set by position, and the notice callback is the sixth. A lambda converts to a
// plain function pointer only without captures, so it writes to the global notices instead of to
// the fixture.
const Bridge::OverlayHooks kOverlay{
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    [](int id, const char* name, const char* detail, const u8* icon, size_t size) {
        // Both texts must be non-null, since each becomes a std::string. A size of 0 gives an
        // empty picture, which is how the tests recognise a notice without one.
        notices.push_back({id, name, detail, std::vector<uint8_t>(icon, icon + size)});
    },
    nullptr,
    nullptr};

// A file that cannot be opened gives the same empty result as a file of no bytes. SavedBits relies
// on that to report "no file".
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Creates the missing folders above the file and replaces the old content. Opening for output
// follows a link, so the file a link points at would be the one written.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Each test gets its own application and user folders under dir_, and the overlay calls land in
// notices. A test usually lays out its files first, then calls Register or Unlock, because the
// package and the saved unlocks are read when the trophies load.
class Trophies : public services_test::Fresh {
protected:
    // The base class resets the services before the folders are configured. Tests that call
    // runtime_services_reset() midway do not configure them again, so they count on the folders
    // outlasting a reset.
    void SetUp() override {
        Fresh::SetUp();
        unsetenv("TARVEX_USER_DIR");
        runtime_file_configure(dir_.File("app").c_str(), dir_.File("user").c_str());
        notices.clear();
        Bridge::SetOverlayHooks(&kOverlay);
    }
    void TearDown() override {
        // The hooks come off before the base class resets the services, so nothing that runs later
        // in this process adds to notices.
        Bridge::SetOverlayHooks(nullptr);
        Fresh::TearDown();
    }
    // Takes the finished bytes of a package, so a damaged one can be placed as easily as a good
    // one. A package written after the trophies have loaded needs a runtime_services_reset() to be
    // seen.
    void WritePack(const std::vector<uint8_t>& bytes) {
        WriteFile(dir_.File("app/sce_sys/trophy/trophy00.trp"), bytes);
    }
    std::string UserFile(const char* name) const { return dir_.File(std::string("user/") + name); }
    // The temporary files of trophies.dat's saves in the user folder.
    std::size_t TemporaryFiles() const {
        // With the error code, a missing user folder gives an empty iteration and a count of 0
        // instead of an exception.
        std::size_t n = 0;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(dir_.File("user"), error)) {
            n += entry.path().filename().string().starts_with(".trophies.dat.") ? 1 : 0;
        }
        return n;
    }
    // Calls the entry by its console name with context 1 and handle 2. Register need not come
    // first: on fresh state an unlock loads the package and the saved file itself. platinum
    // receives 0 when this unlock also earns trophy 0, and -1 otherwise.
    static int32_t Unlock(int id, int32_t* platinum) {
        using F = int32_t (*)(int32_t, int32_t, int32_t, int32_t*);
        return Guest<F>("sceNpTrophyUnlockTrophy")(1, 2, id, platinum);
    }
    // Uses the same context and handle as Unlock. Loading prints the summary and any complaint
    // about the files, so tests capture stdout around this call.
    static int32_t Register() {
        return Guest<int32_t (*)(int32_t, int32_t, uint64_t)>("sceNpTrophyRegisterContext")(1, 2,
                                                                                            0);
    }
    // Unlocks and returns what was printed.
    static std::string UnlockPrinting(int id, int32_t* platinum) {
        // Only one stdout capture can be active at a time, so a caller must have ended its own
        // before coming here.
        testing::internal::CaptureStdout();
        EXPECT_EQ(Unlock(id, platinum), 0);
        return testing::internal::GetCapturedStdout();
    }
    // Reads the state in memory, where SavedBits reads the file; the two differ when a save fails.
    // The count is the number of trophies in the package, not of those unlocked: with trophies 1
    // and 2 in the package and only 1 unlocked it is 2.
    static std::vector<uint8_t> Bitmap(uint32_t* count = nullptr) {
        std::vector<uint8_t> bits(16);
        uint32_t n = 0;
        using F = int32_t (*)(int32_t, int32_t, uint8_t*, uint32_t*);
        EXPECT_EQ(Guest<F>("sceNpTrophyGetTrophyUnlockState")(1, 2, bits.data(), &n), 0);
        if (count != nullptr) {
            *count = n;
        }
        return bits;
    }
    fs_test::TempDir dir_;
};

// Trophy id is bit id % 8 of byte id / 8, lowest bit first: 12 sets bit 4 of byte 1, which is
// 0x10. The 16 bytes hold ids 0 to 127, and an id outside that range would write outside the
// vector.
std::vector<uint8_t> BitsOf(std::initializer_list<int> ids) {
    std::vector<uint8_t> bits(16);
    for (int id : ids) {
        bits[id / 8] |= static_cast<uint8_t>(1 << (id % 8));
    }
    return bits;
}

// An unlock file as this build writes it: the bitmap, "TRB1", four zero
// bytes, then XXH3-64 of the 24 bytes before it.
std::vector<uint8_t> Sealed(std::vector<uint8_t> bits) {
    // With the 16 bitmap bytes this makes the 24 that the checksum covers. The sum is taken before
    // its own bytes are appended, so it never includes itself.
    bits.insert(bits.end(), {'T', 'R', 'B', '1', 0, 0, 0, 0});
    const uint64_t sum = XXH3_64bits(bits.data(), bits.size());
    // Lowest byte first, whatever the byte order of the machine. The finished file is 32 bytes
    // long.
    for (int i = 0; i < 8; ++i) {
        bits.push_back(static_cast<uint8_t>(sum >> (8 * i)));
    }
    return bits;
}

// The bitmap of a saved unlock file (empty when there is none); a file of
// another form fails the test.
std::vector<uint8_t> SavedBits(const std::string& path) {
    std::vector<uint8_t> file = ReadFile(path);
    if (file.empty()) {
        return {};
    }
    // Sealing the first 16 bytes again and comparing whole files checks the marker, the zero
    // bytes, the checksum and the length in one step. A bare 16-byte bitmap fails here, although
    // the loader accepts one. The minimum keeps the range inside a shorter file.
    std::vector<uint8_t> bits(file.begin(), file.begin() + std::min<std::size_t>(file.size(), 16));
    EXPECT_EQ(file, Sealed(bits)) << path;
    return bits;
}

TEST_F(Trophies, PlatinumOnTwelfth) {
    WritePack(PackOf(0, 12));
    testing::internal::CaptureStdout();
    EXPECT_EQ(Register(), 0);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("Runtime: trophies: 13 in trophy00.trp, 0 already unlocked\n"));
    // Trophy 0 is left out because it is the platinum, awarded by the runtime once the other
    // twelve are unlocked. The fixed seed gives the same shuffled order on each run of a given
    // build.
    std::vector<int> order{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::shuffle(order.begin(), order.end(), std::mt19937(37));
    // Stops one short, so the last trophy of the order is left for the platinum check below.
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        // 5 is neither of the expected results, so a call that leaves the value unwritten is
        // noticed.
        int32_t platinum = 5;
        EXPECT_EQ(UnlockPrinting(order[i], &platinum),
                  "Runtime: trophy " + std::to_string(order[i]) + " unlocked\n");
        EXPECT_EQ(platinum, -1);
    }
    ASSERT_EQ(notices.size(), 11u);
    // From here the list holds just the notices of the last unlock: the trophy itself first, then
    // the platinum.
    notices.clear();
    int32_t platinum = 5;
    const std::string last = std::to_string(order.back());
    EXPECT_EQ(UnlockPrinting(order.back(), &platinum),
              "Runtime: trophy " + last + " unlocked\nRuntime: trophy 0 (platinum) unlocked\n");
    EXPECT_EQ(platinum, 0);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].id, order.back());
    // Without a names file the notice falls back to the trophy's number.
    EXPECT_EQ(notices[0].name, "Trophy ID " + last);
    EXPECT_EQ(notices[0].picture, Picture(order.back()));
    EXPECT_EQ(notices[1].id, 0);
    EXPECT_EQ(notices[1].picture, Picture(0));
    const auto all = BitsOf({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    EXPECT_EQ(SavedBits(UserFile("trophies.dat")), all);
    EXPECT_EQ(TemporaryFiles(), 0u);
    uint32_t count = 0;
    EXPECT_EQ(Bitmap(&count), all);
    EXPECT_EQ(count, 13u);
}

TEST_F(Trophies, LoadReportsAndKeepsEarlierUnlocks) {
    WritePack(PackOf(0, 3));
    // This is the bare 16-byte form without marker or checksum. It loads with no complaint, and
    // the next save writes the sealed form, which SavedBits demands at the end.
    WriteFile(UserFile("trophies.dat"), BitsOf({1, 2}));
    testing::internal::CaptureStdout();
    EXPECT_EQ(Register(), 0);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("Runtime: trophies: 4 in trophy00.trp, 2 already unlocked\n"));
    int32_t platinum = 5;
    EXPECT_EQ(UnlockPrinting(3, &platinum),
              "Runtime: trophy 3 unlocked\nRuntime: trophy 0 (platinum) unlocked\n");
    EXPECT_EQ(SavedBits(UserFile("trophies.dat")), BitsOf({0, 1, 2, 3}));
}

// Threads unlocking at once: every unlock reaches the file, each notice
// comes once.
TEST_F(Trophies, ConcurrentUnlocksAreAllSaved) {
    // All 128 possible ids are present, so the finished bitmap is sixteen bytes of 0xFF, with bit
    // 0 coming from the platinum.
    WritePack(PackOf(0, 127));
    Bridge::SetOverlayHooks(nullptr); // the recording is not thread-safe
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    std::atomic<int> platinum_awards{0};
    testing::internal::CaptureStdout();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &platinum_awards] {
            // The threads take interleaved ids: thread 0 takes 1, 5, 9 up to 125 and thread 3
            // takes 4, 8 up to 124. Together they cover 1 to 127 once each, and neighbouring bits
            // of one byte are set by different threads.
            for (int id = 1 + t; id < 128; id += kThreads) {
                int32_t platinum = -1;
                EXPECT_EQ(Unlock(id, &platinum), 0);
                // Whichever unlock completes the set reports 0. The sum must be exactly 1, so an
                // award given twice or missed fails the test.
                platinum_awards += platinum == 0 ? 1 : 0;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(platinum_awards.load(), 1);
    EXPECT_EQ(SavedBits(UserFile("trophies.dat")), std::vector<uint8_t>(16, 0xFF));
}

TEST_F(Trophies, NoPlatinumWithoutItsEntryAndRepeatsAreSilent) {
    // The package holds trophies 1 and 2 but no trophy 0, so completing it earns nothing more and
    // platinum stays at -1.
    WritePack(PackOf(1, 2));
    testing::internal::CaptureStdout();
    EXPECT_EQ(Register(), 0);
    testing::internal::GetCapturedStdout();
    int32_t platinum = 5;
    EXPECT_EQ(UnlockPrinting(1, &platinum), "Runtime: trophy 1 unlocked\n");
    EXPECT_EQ(UnlockPrinting(2, &platinum), "Runtime: trophy 2 unlocked\n");
    EXPECT_EQ(platinum, -1);
    // An unlock of a trophy already held still returns 0, but prints nothing and raises no notice.
    EXPECT_EQ(UnlockPrinting(2, &platinum), "");
    EXPECT_EQ(notices.size(), 2u);
    // The valid ids are 0 to 127, so these are the nearest values outside on both sides. Neither
    // may change the bitmap.
    EXPECT_EQ(Unlock(128, &platinum), E(0x8055160A));
    EXPECT_EQ(Unlock(-1, &platinum), E(0x8055160A));
    EXPECT_EQ(platinum, -1);
    EXPECT_EQ(Bitmap(), BitsOf({1, 2}));
}

TEST_F(Trophies, NamesFileGivesNoticeTexts) {
    WritePack(PackOf(0, 5));
    // The first 511 bytes are the line; its tail would read as trophy 4.
    const std::string overlong = "3=" + std::string(509, 'a') + "4=Fake from the tail\n";
    fs_test::WriteText(UserFile("trophy_names.txt"),
                       "\xEF\xBB\xBF# comment\n5=First steps | Finish the first chapter\r\n"
                       "1=Solo\n" +
                           overlong + "2=Second\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(Register(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("line 4 of " + UserFile("trophy_names.txt") +
                               " is longer than 511 bytes; the rest is ignored\n"));
    // The four texts are those of trophies 5, 1, 3 and 2. The overlong line still counts with the
    // part that was read.
    EXPECT_THAT(out, HasSubstr("Runtime: trophies: 4 texts read from " +
                               UserFile("trophy_names.txt") + "\n"));
    int32_t platinum = 0;
    for (int id : {5, 1, 3, 4}) {
        EXPECT_EQ(Unlock(id, &platinum), 0);
    }
    ASSERT_EQ(notices.size(), 4u);
    EXPECT_EQ(notices[0].name, "First steps");
    EXPECT_EQ(notices[0].detail, "Finish the first chapter");
    EXPECT_EQ(notices[1].name, "Solo");
    EXPECT_EQ(notices[1].detail, "");
    // The line gives 509 letters, but a name keeps at most 63 characters.
    EXPECT_EQ(notices[2].name, std::string(63, 'a'));
    // The tail of the overlong line is not a line of its own.
    EXPECT_EQ(notices[3].name, "Trophy ID 4");
}

// A NUL byte ends the text of its line, not the line: the next line is read.
TEST_F(Trophies, NulInsideANamesLineKeepsTheNextLine) {
    WritePack(PackOf(0, 5));
    using namespace std::string_literals;
    // The s suffix makes a std::string with its full length. A plain literal would end at the NUL,
    // and the second line would never reach the file.
    fs_test::WriteText(UserFile("trophy_names.txt"), "1=Solo\0tail\n2=Second\n"s);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Register(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, Not(HasSubstr("is longer than")));
    EXPECT_THAT(out, HasSubstr("Runtime: trophies: 2 texts read from "));
    int32_t platinum = 0;
    for (int id : {1, 2}) {
        EXPECT_EQ(Unlock(id, &platinum), 0);
    }
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].name, "Solo");
    EXPECT_EQ(notices[1].name, "Second");
}

TEST(TrophyNames, LineRules) {
    struct Case {
        const char* line;
        int id;
        const char* name;
        const char* detail;
    };
    // A null name marks a line that must be refused. Spaces before the number and words between it
    // and the equals sign are accepted, spaces around the texts are trimmed, and only the first
    // bar separates name from detail, so "a|b|c" gives "a" and "b|c". An empty name refuses the
    // line even when a detail follows.
    const Case cases[] = {
        {"5=First steps | Finish the first chapter\n", 5, "First steps",
         "Finish the first chapter"},
        {"  7 trailing=  Name  \r\n", 7, "Name", ""},
        {"\xEF\xBB\xBF"
         "9=Marked",
         9, "Marked", ""},
        {"127=Last|  d  ", 127, "Last", "d"},
        {"0=a|b|c", 0, "a", "b|c"},
        {"5=|only detail", -1, nullptr, nullptr},
        {"# 5=x", -1, nullptr, nullptr},
        {"128=too big", -1, nullptr, nullptr},
        {"-1=negative", -1, nullptr, nullptr},
        {"x=no digits", -1, nullptr, nullptr},
        {"5 no equals", -1, nullptr, nullptr},
        {"6=   \r\n", -1, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        int id = -1;
        // The buffers start with a text that no case expects, so a line that is accepted without
        // filling them fails the comparison.
        char name[64] = "unchanged";
        char detail[160] = "unchanged";
        const bool taken = runtime_trophy_names_line(c.line, &id, name, detail);
        ASSERT_EQ(taken, c.name != nullptr) << c.line;
        if (taken) {
            EXPECT_EQ(id, c.id) << c.line;
            EXPECT_STREQ(name, c.name) << c.line;
            EXPECT_STREQ(detail, c.detail) << c.line;
        }
    }
    int id = 0;
    char name[64];
    char detail[160];
    // 70 and 200 characters exceed the 64 and 160 byte buffers. Both texts are cut to leave room
    // for the terminating NUL, at 63 and 159, and the line is still accepted.
    const std::string longer = "1=" + std::string(70, 'n') + "|" + std::string(200, 'd');
    ASSERT_TRUE(runtime_trophy_names_line(longer.c_str(), &id, name, detail));
    EXPECT_EQ(std::strlen(name), 63u);
    EXPECT_EQ(std::strlen(detail), 159u);
}

// Hostile or damaged packages: a clear line, no picture read outside the
// file, and unlocks still saved.
TEST_F(Trophies, BadPackages) {
    using trophy_test::PackEntry;
    using trophy_test::PutBe;
    // line is a part of what loading must print, ids the trophy count the console call must
    // report, and picture whether trophy 1's picture may still be found.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* line;
        uint32_t ids;
        bool picture;
    };
    // The bytes are taken by value, so each case damages its own copy and good stays intact for
    // the next.
    auto with = [](std::vector<uint8_t> b, std::size_t at, uint64_t v, int n) {
        PutBe(b, at, v, n);
        return b;
    };
    const auto good = PackOf(1, 2); // entries: conf, TROP001, TROP002
    // Entry 0 is the configuration file, so trophy 1's entry starts at 160, with its data offset
    // at 192 and its size at 200.
    const std::size_t entry1 = 96 + 64;
    // The wrapping case has offset 16 and size 2^64 - 9, whose 64-bit sum is 7: a check of the sum
    // alone would find it inside the file. The count of 2^31 must stop at the end of the 311-byte
    // file. The cut table ends at byte 200, before trophy 1's size, so that trophy still counts
    // but has no picture.
    std::vector<Case> cases = {
        {"entry size 300", with(good, 20, 300, 4), "unexpected trophy00.trp entry size", 0, false},
        {"short file", std::vector<uint8_t>(good.begin(), good.begin() + 95),
         "unexpected trophy00.trp header", 0, false},
        {"bad magic", with(good, 0, 0xDCA24D01, 4), "unexpected trophy00.trp header", 0, false},
        {"count 2^31", with(good, 16, 0x80000000u, 4), "2 in trophy00.trp", 2, true},
        {"offset past the file", with(good, entry1 + 32, good.size() + 1, 8), "2 in trophy00.trp",
         2, false},
        {"size past the file", with(good, entry1 + 40, 1u << 20, 8), "2 in trophy00.trp", 2, false},
        {"offset and size wrap", with(with(good, entry1 + 32, 16, 8), entry1 + 40, ~0ull - 8, 8),
         "2 in trophy00.trp", 2, false},
        {"empty picture", with(good, entry1 + 40, 0, 8), "2 in trophy00.trp", 2, false},
        {"table cut in the middle", std::vector<uint8_t>(good.begin(), good.begin() + entry1 + 40),
         "1 in trophy00.trp", 1, false},
    };
    for (const Case& c : cases) {
        // The reset makes the next unlock read the new package. The saved file has to go as well,
        // or trophy 1 would already be unlocked and give neither a line nor a notice.
        runtime_services_reset();
        notices.clear();
        fs::remove(UserFile("trophies.dat"));
        WritePack(c.bytes);
        int32_t platinum = 0;
        testing::internal::CaptureStdout();
        // No Register comes before this, so the load's message and the unlock's line land in the
        // same capture.
        EXPECT_EQ(Unlock(1, &platinum), 0) << c.what;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_THAT(out, HasSubstr(c.line)) << c.what;
        uint32_t count = 99;
        EXPECT_EQ(Bitmap(&count), BitsOf({1})) << c.what;
        EXPECT_EQ(count, c.ids) << c.what;
        ASSERT_EQ(notices.size(), 1u) << c.what;
        EXPECT_EQ(notices[0].picture.empty(), !c.picture) << c.what;
        EXPECT_EQ(SavedBits(UserFile("trophies.dat")), BitsOf({1})) << c.what;
    }
    // Overlapping entries: both name the same picture bytes; the first wins.
    runtime_services_reset();
    notices.clear();
    auto overlap = good;
    // Trophy 2's entry starts at 224 and its offset field at 256. The new value is 291: the table
    // ends at 288, and the configuration entry's three bytes come before trophy 1's picture.
    PutBe(overlap, entry1 + 64 + 32, 96 + 3 * 64 + 3, 8); // TROP002 points at TROP001's data
    WritePack(overlap);
    int32_t platinum = 0;
    EXPECT_EQ(Unlock(2, &platinum), 0);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].picture.size(), Picture(2).size());
    // Byte 8 is the id, right after the eight bytes of the PNG signature.
    EXPECT_EQ(notices[0].picture[8], 1); // TROP001's bytes
}

TEST_F(Trophies, MissingPackageAndFolder) {
    // The save cannot create its file without the folder. The call must still return 0 and show
    // the notice, because the unlock counts in memory.
    fs::remove_all(dir_.File("user"));
    int32_t platinum = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Unlock(4, &platinum), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out,
                HasSubstr("Runtime: trophies: trophy00.trp not found, trophy count unknown\n"));
    EXPECT_THAT(out, HasSubstr("Runtime: trophies: cannot write " + UserFile("trophies.dat") +
                               ": No such file or directory\n"));
    EXPECT_THAT(out, HasSubstr("Runtime: trophy 4 unlocked\n"));
    // Kept in memory.
    EXPECT_EQ(Bitmap(), BitsOf({4}));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].picture.empty());
}

// A damaged unlock file is kept aside under a name of its own (never over an
// earlier copy); the bits that can be read from it are kept and saved again
// at once; a file whose checksum fails is refused rather than read.
TEST_F(Trophies, DamagedUnlockFilesAreKeptAsideAndTheirReadableBitsKept) {
    // As bytes this is FE FF 1F and then zeros, which gives the counts expected from the cut
    // files: the first 8 bytes still hold all 20 unlocks, the first 2 only trophies 1 to 15.
    const std::vector<uint8_t> twenty =
        BitsOf({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
    const std::vector<uint8_t> sealed = Sealed(twenty);
    const auto cut = [](const std::vector<uint8_t>& bytes, std::size_t n) {
        return std::vector<uint8_t>(bytes.begin(), bytes.begin() + n);
    };
    auto random_middle = sealed;
    random_middle.resize(64);
    std::mt19937 random(134);
    for (uint8_t& byte : random_middle) {
        byte = static_cast<uint8_t>(random());
    }
    auto zeroed_header = sealed;
    // Only the bitmap is cleared. The marker and the old checksum stay, so the file has the right
    // form and is caught by the checksum alone.
    std::fill_n(zeroed_header.begin(), 16, 0);
    auto flipped = sealed;
    // This sets bit 4 of byte 5, trophy 44, which was never unlocked. Reading the file without its
    // checksum would grant it.
    flipped[5] ^= 0x10;
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        bool folder;
        const char* line; // empty: none
        std::vector<uint8_t> kept;
    };
    const std::vector<uint8_t> none(16, 0);
    // Sixteen bytes of a sealed file look exactly like the form without a checksum, so they load
    // in silence. At 30 bytes the bitmap is whole and only the checksum is short, so its bits are
    // kept. A sealed file of full length whose checksum fails gives up every bit.
    const std::vector<Case> cases = {
        {"whole", sealed, false, "", twenty},
        {"written before the checksum", twenty, false, "", twenty},
        {"half of a checked file", cut(sealed, 16), false, "", twenty},
        {"half of an older file", cut(twenty, 8), false,
         "is damaged (cut to 8 bytes); the 20 unlocks it holds are kept", twenty},
        {"a quarter of an older file", cut(twenty, 2), false,
         "is damaged (cut to 2 bytes); the 15 unlocks it holds are kept",
         BitsOf({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})},
        {"cut inside the checksum", cut(sealed, 30), false,
         "is damaged (cut to 30 bytes); the 20 unlocks it holds are kept", twenty},
        {"empty", {}, false, "is damaged (empty); nothing unlocked from it", none},
        {"64 random bytes", random_middle, false,
         "is damaged (not an unlock file); nothing unlocked from it", none},
        {"zeroed header", zeroed_header, false,
         "is damaged (its checksum does not match); nothing unlocked from it", none},
        {"one bit changed", flipped, false,
         "is damaged (its checksum does not match); nothing unlocked from it", none},
        {"folder in place",
         {},
         true,
         "is damaged (a folder is in its place); nothing unlocked from it",
         none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        runtime_services_reset();
        fs::remove_all(dir_.File("user"));
        // An earlier copy is kept as it is.
        WriteFile(UserFile("trophies.dat.bad"), {7});
        // A folder under the file's name cannot be read as an unlock file. It is moved aside
        // whole, which the is_directory check below confirms.
        if (c.folder) {
            fs::create_directories(UserFile("trophies.dat"));
        } else {
            WriteFile(UserFile("trophies.dat"), c.file);
        }
        testing::internal::CaptureStdout();
        EXPECT_EQ(Register(), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(Bitmap(), c.kept);
        const std::string aside = UserFile("trophies.dat.bad.2");
        // An accepted file must cause no message and no copy. The remaining checks concern damaged
        // files only.
        if (c.line[0] == '\0') {
            EXPECT_THAT(out, Not(HasSubstr("damaged")));
            EXPECT_FALSE(fs::exists(aside));
            continue;
        }
        EXPECT_THAT(out, HasSubstr(UserFile("trophies.dat") + " " + c.line + ", a copy kept as " +
                                   aside + "\n"));
        EXPECT_EQ(ReadFile(UserFile("trophies.dat.bad")), std::vector<uint8_t>{7});
        EXPECT_EQ(fs::is_directory(aside), c.folder);
        if (!c.folder) {
            EXPECT_EQ(ReadFile(aside), c.file);
        }
        // What was kept is on disk before any unlock.
        EXPECT_EQ(SavedBits(UserFile("trophies.dat")),
                  c.kept == none ? std::vector<uint8_t>{} : c.kept);
    }
}

// trophies.dat or trophy_names.txt linked elsewhere, or a named pipe in
// their place: a link stays and its file is read and written (a damaged one
// kept aside beside it); a named pipe is named and left, never waited on,
// and the unlock stays in memory.
TEST_F(Trophies, KeptFilesLinkedElsewhereOrPipesInTheirPlace) {
    const std::string synced = dir_.File("synced");
    const std::vector<uint8_t> two = BitsOf({2});
    // Half of a bitmap without a checksum, with trophy 2 inside the part that is left, so one
    // unlock survives the damage.
    const std::vector<uint8_t> cut_bits(two.begin(), two.begin() + 8);
    struct Case {
        const char* what;
        std::function<void()> make;
        std::vector<uint8_t> kept;     // the unlocks after trophy 3's
        std::vector<std::string> said; // lines, or parts of them
        std::vector<uint8_t> on_disk;  // the synced file's unlocks after the unlock
    };
    // Making a link does not require its target to exist. The case with a link to nothing uses
    // this helper alone and writes no file behind it.
    const auto link = [&](const char* name) {
        fs::create_directories(dir_.File("user"));
        fs::create_symlink(synced + "/" + name, UserFile(name));
    };
    const std::vector<Case> cases = {
        {"a link to a whole file",
         [&] {
             WriteFile(synced + "/trophies.dat", Sealed(BitsOf({1})));
             link("trophies.dat");
         },
         BitsOf({1, 3}),
         {"Runtime: trophies: 0 in trophy00.trp, 1 already unlocked\n"},
         BitsOf({1, 3})},
        {"a link to a damaged file",
         [&] {
             WriteFile(synced + "/trophies.dat", cut_bits);
             link("trophies.dat");
         },
         BitsOf({2, 3}),
         {" is damaged (cut to 8 bytes); the 1 unlocks it holds are kept, a copy kept as " +
          synced + "/trophies.dat.bad\n"},
         BitsOf({2, 3})},
        {"a named pipe",
         [&] {
             fs::create_directories(dir_.File("user"));
             ASSERT_EQ(::mkfifo(UserFile("trophies.dat").c_str(), 0600), 0);
         },
         BitsOf({3}),
         {"Runtime: trophies: cannot read " + UserFile("trophies.dat") +
              " (a named pipe, not a regular file); nothing unlocked from it, and it is left as "
              "it is\n",
          "Runtime: trophies: cannot write " + UserFile("trophies.dat") + ": not a regular file\n"},
         {}},
        {"a named pipe of names",
         [&] {
             fs::create_directories(dir_.File("user"));
             ASSERT_EQ(::mkfifo(UserFile("trophy_names.txt").c_str(), 0600), 0);
         },
         BitsOf({3}),
         {"Runtime: trophies: cannot read " + UserFile("trophy_names.txt") +
          " (a named pipe, not a regular file); the notices show the trophies' numbers, and it "
          "is left as it is\n"},
         {}},
        {"a link to nothing",
         [&] { link("trophies.dat"); },
         BitsOf({3}),
         {"Runtime: trophies: " + UserFile("trophies.dat") + " links to " + synced +
          "/trophies.dat, which does not exist; nothing unlocked from it\n"},
         BitsOf({3})},
    };
    // A reader held by a named pipe would hold the test for ever: the
    // alarm's signal ends it instead, a failure.
    ::alarm(120);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        runtime_services_reset();
        // remove_all deletes a link and not what it points at, so the synced folder has to be
        // cleared separately to keep one case's files out of the next.
        fs::remove_all(dir_.File("user"));
        fs::remove_all(synced);
        fs::create_directories(synced);
        c.make();
        testing::internal::CaptureStdout();
        EXPECT_EQ(Register(), 0);
        int32_t platinum = 0;
        // This forces a save after the load, so each case covers reading and writing. Trophy 3 is
        // in none of the prepared files, so it is never a silent repeat.
        EXPECT_EQ(Unlock(3, &platinum), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(Bitmap(), c.kept);
        for (const std::string& line : c.said) {
            EXPECT_THAT(out, HasSubstr(line));
        }
        EXPECT_EQ(SavedBits(synced + "/trophies.dat"), c.on_disk);
        // The cases that expect unlocks in the synced folder are the ones with a link. A save that
        // renamed its new file over the link itself would leave a regular file in the user folder
        // and the old content behind the link.
        const bool linked = c.on_disk.size() != 0;
        EXPECT_EQ(fs::is_symlink(UserFile("trophies.dat")), linked);
    }
    ::alarm(0);
}

// A full disk (files may not grow) while saving: the unlock stays in memory,
// the file on disk stays whole, and the failure is said.
TEST_F(Trophies, AFullDiskKeepsTheFileOnDiskWhole) {
    WriteFile(UserFile("trophies.dat"), Sealed(BitsOf({1})));
    // The size limit applies to a whole process, so it is set in a child and the parent can go on
    // writing files. The exit status tells the failures apart: 2 when the limit could not be set,
    // 1 when the bitmap in memory is wrong.
    const TestSupport::ChildRun run = TestSupport::InChild([this] {
        if (!TestSupport::LimitFileSize(0)) {
            return 2;
        }
        // The child drops any state it shares with the parent and loads trophy 1 from the file, so
        // the expected bitmap holds both the old and the new unlock.
        runtime_services_reset();
        int32_t platinum = 0;
        Unlock(2, &platinum);
        return Bitmap() == BitsOf({1, 2}) ? 0 : 1;
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, HasSubstr("Runtime: trophies: cannot write " + UserFile("trophies.dat") +
                                   ": File too large\n"));
    EXPECT_EQ(SavedBits(UserFile("trophies.dat")), BitsOf({1}));
    // A failed save also removes the temporary file it had begun.
    EXPECT_EQ(TemporaryFiles(), 0u);
}

// An unlock reaches the disk before it counts as saved: the new file is
// written, synced, renamed over trophies.dat, and the folder synced after.
TEST_F(Trophies, AnUnlockIsSyncedBeforeItsRenameAndItsFolderAfter) {
    // Declared outside the block so the steps outlast the recorder, and the checks below read
    // files after recording has ended.
    std::vector<TestSupport::FileStep> taken;
    {
        TestSupport::FileSteps steps;
        int32_t platinum = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(Unlock(3, &platinum), 0);
        testing::internal::GetCapturedStdout();
        taken = steps.Taken();
    }
    EXPECT_EQ(SavedBits(UserFile("trophies.dat")), BitsOf({3}));
    const fs::path user = fs::absolute(dir_.File("user"));
    // Exactly four steps are allowed. Syncing before the rename keeps a power cut from leaving the
    // new name on unwritten data, and syncing the folder afterwards makes the rename itself last.
    ASSERT_EQ(taken.size(), 4u);
    EXPECT_EQ(taken[0].kind, "write");
    EXPECT_EQ(fs::path{taken[0].path}.parent_path(), user);
    EXPECT_TRUE(fs::path{taken[0].path}.filename().string().starts_with(".trophies.dat."))
        << taken[0].path;
    // The same temporary path must be written, synced and renamed. A sync of another file would
    // not protect the one that replaces trophies.dat.
    EXPECT_EQ(taken[1], (TestSupport::FileStep{"sync file", taken[0].path, {}}));
    EXPECT_EQ(taken[2].kind, "rename");
    EXPECT_EQ(taken[2].path, taken[0].path);
    EXPECT_EQ(fs::absolute(taken[2].to), user / "trophies.dat");
    EXPECT_EQ(taken[3], (TestSupport::FileStep{"sync folder", user.string(), {}}));
}

TEST_F(Trophies, RecordsContextsAndPreview) {
    // The first word gives the record's size, 20 bytes. The call must clear bytes 8 to 19 and stop
    // there, so the low half of record[2] becomes zero while its high half keeps its ones.
    uint64_t record[4] = {20, ~0ull, ~0ull, ~0ull};
    // A stated size of 4096 is far more than this array holds. The second word must still be 7
    // after the call, so the stated size is not simply cleared.
    uint64_t big[2] = {4096, 7};
    using Info = int32_t (*)(int32_t, int32_t, void*, void*);
    EXPECT_EQ(Guest<Info>("sceNpTrophyGetGameInfo")(1, 2, record, big), 0);
    EXPECT_EQ(record[0], 20u);
    EXPECT_EQ(record[1], 0u);
    EXPECT_EQ(record[2] & 0xFFFFFFFFu, 0u);
    EXPECT_EQ(record[2] >> 32, 0xFFFFFFFFu);
    EXPECT_EQ(big[1], 7u);
    using Release = int32_t (*)(int32_t);
    EXPECT_EQ(Guest<Release>("sceNpTrophyDestroyContext")(1), 0);
    // The calls below pass a zero handle, a null result pointer, a zero context and a null count.
    // Each must be refused with the same error code.
    EXPECT_EQ(Guest<Release>("sceNpTrophyAbortHandle")(0), E(0x80551604));
    EXPECT_EQ(Guest<int32_t (*)(int32_t*)>("sceNpTrophyCreateHandle")(nullptr), E(0x80551604));
    using State = int32_t (*)(int32_t, int32_t, uint8_t*, uint32_t*);
    uint8_t bits[16];
    uint32_t count = 0;
    EXPECT_EQ(Guest<State>("sceNpTrophyGetTrophyUnlockState")(0, 2, bits, &count), E(0x80551604));
    EXPECT_EQ(Guest<State>("sceNpTrophyGetTrophyUnlockState")(1, 2, bits, nullptr), E(0x80551604));

    WritePack(PackOf(0, 7));
    // SetEnv also makes the switches be read again, so it has to come before the Register that
    // loads the trophies.
    SetEnv("TARVEX_TROPHY_PREVIEW", "7");
    EXPECT_EQ(Register(), 0);
    // The second registration must not show the preview again. A preview is a notice only: the
    // bitmap stays empty.
    EXPECT_EQ(Register(), 0);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].id, 7);
    EXPECT_EQ(notices[0].picture, Picture(7));
    EXPECT_EQ(Bitmap(), BitsOf({}));
}

// The process is killed (SIGKILL) in the middle of saving: after the
// temporary file is created, after it is written, or just before it
// replaces trophies.dat. The file on disk is then always a whole old or
// new bitmap, and the next process goes on from it.
runtime_trophy_save_stage kill_stage;
// Counts down in the child, once for each save that reaches kill_stage.
int saves_before_kill = 0;

// The countdown moves only when the stage matches, as the right side of && is not evaluated
// otherwise. Starting at 2, two saves pass and the third finds 0 and dies. SIGKILL cannot be
// caught, so no cleanup runs, as in a real crash.
void KillAt(runtime_trophy_save_stage stage) {
    if (stage == kill_stage && saves_before_kill-- == 0) {
        std::raise(SIGKILL);
    }
}

TEST_F(Trophies, CrashDuringSaveLeavesOldOrNewFile) {
    constexpr int kRuns = 50;
    const auto stages = {runtime_trophy_save_stage::created, runtime_trophy_save_stage::written,
                         runtime_trophy_save_stage::before_replace};
    // The parent's own record of what the children must have saved. It never loads the trophies
    // during the runs, so each comparison is against the file alone.
    std::vector<uint8_t> on_disk(16, 0);
    bool saved = false;
    int next = 1;
    for (int run = 0; run < kRuns; ++run) {
        // Stage and number of completed saves step through cycles of 3 and 4, so twelve runs in a
        // row cover each combination once.
        const auto stage = *(stages.begin() + run % 3);
        const int kill_after = run % 4; // saves that complete first
        // Text still buffered at the fork would exist in both processes and could be printed
        // twice.
        std::fflush(stdout);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::freopen("/dev/null", "w", stdout);
            // The child must start like a new process and load what the previous runs left on
            // disk.
            runtime_services_reset();
            kill_stage = stage;
            saves_before_kill = kill_after;
            // Set in the child only, so the parent's own unlock at the end saves without being
            // killed.
            runtime_trophy_set_save_hook(KillAt);
            int32_t platinum = 0;
            for (int id = next; id < 128; ++id) {
                Unlock(id, &platinum);
            }
            // Exit status 3 would fail the check for SIGKILL in the parent, so a hook that never
            // fires is noticed. _Exit also keeps the child from running the rest of the tests.
            std::_Exit(3); // never reached: the kill comes first
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "run " << run;
        // The unlocks that completed are on disk; the interrupted one is
        // not. Before the first completed save there is no file at all.
        std::vector<uint8_t> expected = on_disk;
        for (int id = next; id < next + kill_after; ++id) {
            expected[id / 8] |= static_cast<uint8_t>(1 << (id % 8));
        }
        saved |= kill_after > 0;
        ASSERT_EQ(SavedBits(UserFile("trophies.dat")), saved ? expected : std::vector<uint8_t>{})
            << "run " << run;
        on_disk = expected;
        // Moves past the completed unlocks only, so the next child tries the interrupted trophy
        // again. Over the 50 runs this adds up to 73 and next ends at 74, which leaves trophy 127
        // unused for the last unlock.
        next += kill_after;
    }
    // The next run loads what is there, never a killed save's temporary
    // file, and its save removes the temporaries the kills left; a file that
    // only looks like one (another name) stays.
    runtime_services_reset();
    ASSERT_GE(TemporaryFiles(), 1u);
    const std::string look_alike = UserFile(".trophy_names.txt.a1B2c3.part");
    WriteFile(look_alike, {1});
    int32_t platinum = 0;
    EXPECT_EQ(Unlock(127, &platinum), 0);
    std::vector<uint8_t> last = on_disk;
    // Trophy 127 is bit 7 of byte 15.
    last[15] |= 0x80;
    EXPECT_EQ(SavedBits(UserFile("trophies.dat")), last);
    EXPECT_EQ(TemporaryFiles(), 0u);
    EXPECT_TRUE(fs::is_regular_file(look_alike));
}

// The same with the kill from outside at any moment while a child unlocks
// one trophy after another: the file on disk always holds a whole bitmap
// whose trophies are the first ones unlocked, in order.
TEST_F(Trophies, KillAtAnyMomentLeavesAWholeFile) {
    constexpr int kRuns = 50;
    std::mt19937 random(50);
    for (int run = 0; run < kRuns; ++run) {
        // Each run starts without saved unlocks, so the trophies found afterwards come from this
        // run's child alone.
        fs::remove(UserFile("trophies.dat"));
        // The child sends a byte through this pipe once its first unlock has returned. A kill
        // before that could find no file at all, and the size check below would fail for no
        // reason.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        std::fflush(stdout);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::freopen("/dev/null", "w", stdout);
            runtime_services_reset();
            int32_t platinum = 0;
            Unlock(1, &platinum);
            const char byte = 1;
            (void)!write(ready[1], &byte, 1);
            for (int id = 2; id < 128; ++id) {
                Unlock(id, &platinum);
            }
            std::_Exit(0);
        }
        // With the parent's writing end closed, a child that dies early makes the read return 0
        // and fail the test, instead of blocking it for ever.
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        // Waits 0 to 2999 microseconds, so the kill falls at a different point of the saves from
        // run to run.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        kill(child, SIGKILL);
        int status = 0;
        // The status is not checked, because a quick child may have finished all its unlocks and
        // exited before the signal. The file has to be whole in that case too.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        const std::vector<uint8_t> bits = SavedBits(UserFile("trophies.dat"));
        ASSERT_EQ(bits.size(), 16u) << "run " << run;
        int count = 0;
        // Counts the unlocked trophies from 1 up to the first gap. The limit of 127 keeps the
        // index inside the 16 bytes when all are set.
        while (count < 127 && (bits[(count + 1) / 8] >> ((count + 1) % 8) & 1) != 0) {
            ++count;
        }
        ASSERT_GE(count, 1) << "run " << run;
        std::vector<uint8_t> prefix(16, 0);
        for (int id = 1; id <= count; ++id) {
            prefix[id / 8] |= static_cast<uint8_t>(1 << (id % 8));
        }
        // A trophy saved out of order shows up here: with 1, 2 and 4 on disk the count stops at 2,
        // and the rebuilt bitmap lacks 4. Bit 0 must be clear as well, since there is no package
        // to award a platinum.
        ASSERT_EQ(bits, prefix) << "run " << run;
    }
}

} // namespace
