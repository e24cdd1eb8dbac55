// Patch files, the thread-pointer load redirection, field-of-view sites, the
// task-idle patch and the build-specific trace hooks.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/loader/boot.h"
#include "runtime/loader/build_hooks.h"
#include "runtime/loader/loader.h"
#include "runtime/loader/patches.h"
#include "runtime/switches.h"
#include "runtime/loader/task_idle.h"
#include "runtime/kernel/thread.h"

namespace {

// Builds small guest images in memory, lets the loader rewrite them and checks the bytes that
// result. The loader works on global state such as its image pointer and page size, so a test has
// to point that at its own memory before calling in. Refused patch files end the process and
// therefore run in children, where the text on standard error tells which check fired. Settings
// come from the environment, and Switches has to be reset after a change. The hooks for one
// particular build are tested on a mostly empty mapping that carries just the code they look for.
struct PatchEntry {
    uint64_t offset;
    std::vector<uint8_t> bytes;
    uint64_t length_field; // 0: bytes.size()
};

// Lays out the magic, the image base and the entry count, then an offset, a length and the bytes
// per entry; extra adds bytes after the last entry. The path is the same throughout one process,
// so the next call replaces this file and it must be used before then.
std::string WritePatch(uint64_t base, const std::vector<PatchEntry>& entries,
                       std::size_t extra = 0) {
    std::vector<uint8_t> file;
    auto put = [&](uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            file.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    };
    static constexpr char kMagic[] = "ZRPATCH2";
    file.resize(8);
    std::memcpy(file.data(), kMagic, 8);
    put(base);
    put(entries.size());
    for (const auto& e : entries) {
        put(e.offset);
        // A nonzero length_field replaces the true length. Zero means no override, so a file with
        // a zero length has to be assembled by hand, as Refusals does.
        put(e.length_field ? e.length_field : e.bytes.size());
        file.insert(file.end(), e.bytes.begin(), e.bytes.end());
    }
    file.resize(file.size() + extra, 0xAB);
    const std::string path = testing::TempDir() + "/patch" + std::to_string(getpid()) + ".bin";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), file.size());
    return path;
}

std::vector<uint8_t> Pointer(uint64_t value) {
    std::vector<uint8_t> bytes(8);
    std::memcpy(bytes.data(), &value, 8);
    return bytes;
}

// Two segments of 0x1000 at 0 and 0x2000; relocations at 0x100 (kind 0) and
// 0x200 (kind 1).
class PatchTest : public testing::Test {
protected:
    void SetUp() override {
        // The image also covers 0x1000 to 0x1FFF, which belongs to no segment, so a write there
        // would be in memory yet must be refused.
        image_.assign(0x3000, 0);
        loader::image = image_.data();
        loader::image_size = image_.size();
        loader::page_size = 4096;
    }
    void Apply(const std::string& path) {
        apply_patches(path.c_str(), segments_, 2, relocations_, 2);
    }
    std::vector<uint8_t> image_;
    boot_segment segments_[2] = {{0, 0x1000, 5}, {0x2000, 0x1000, 6}};
    boot_relocation relocations_[2] = {{0x100, 0, 0, 0}, {0x200, 1, 0, 0}};
};

TEST_F(PatchTest, Refusals) {
    const uint64_t base = 0x400000;
    struct Case {
        std::vector<PatchEntry> entries;
        std::size_t extra;
        const char* message;
    };
    // The slot at 0x100 may be patched as a whole: 0x104 begins in its middle and is refused. The
    // slot of kind 1 at 0x200 is refused even for a full 8 bytes. A pointer written to 0x100 must
    // lead into a segment; base + 0x1800 falls in the gap and base - 8 lies before the image. For
    // the bounds, 0xFF8 + 9 = 0x1001 is one byte past the first segment.
    const Case cases[] = {
        {{{0x10, {1}, 0}}, 1, "trailing data in patch file"},
        {{{0x10, std::vector<uint8_t>(4097, 1), 0}}, 0, "bad patch entry"},
        {{{0xFF8, std::vector<uint8_t>(9, 1), 0}}, 0, "bad patch entry"}, // crosses the end
        {{{0x1800, {1}, 0}}, 0, "bad patch entry"},                       // between segments
        {{{0x104, Pointer(base), 0}}, 0, "bad patch entry 0 in .* \\(patch overlaps a relocation"},
        {{{0x200, Pointer(base), 0}}, 0, "bad patch entry 0 in .* \\(patch overlaps a relocation"},
        {{{0x100, Pointer(base + 0x1800), 0}},
         0,
         "bad patch entry 0 in .* \\(patch writes a pointer"},
        {{{0x100, Pointer(base - 8), 0}}, 0, "bad patch entry 0 in .* \\(patch writes a pointer"},
    };
    for (const auto& c : cases) {
        const std::string path = WritePatch(base, c.entries, c.extra);
        EXPECT_EXIT(Apply(path), testing::ExitedWithCode(1), std::string("ERROR: ") + c.message)
            << c.message;
    }
    const std::string path = WritePatch(base, {}, 0);
    // A length field of 0 is refused: write it by hand.
    std::vector<uint8_t> raw;
    {
        std::ifstream in(path, std::ios::binary);
        raw.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The count follows the 8-byte magic and the 8-byte base, low byte first, so this turns the
    // empty file into one that announces a single entry.
    raw[16] = 1;
    for (uint64_t v : {uint64_t{0x10}, uint64_t{0}}) {
        for (int i = 0; i < 8; ++i) {
            raw.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    }
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(raw.data()), raw.size());
    EXPECT_EXIT(Apply(path), testing::ExitedWithCode(1), "ERROR: bad patch entry 0 in " + path);
    // Cut inside an entry's content, then inside the next entry's header:
    // both name the file and the entry.
    const auto put = [&raw](uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            raw.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    };
    const auto write_raw = [&] {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(raw.data()), raw.size());
    };
    // Back to the bare 24-byte header, now announcing two entries so that the reader goes on after
    // the first.
    raw.resize(24);
    raw[16] = 2;
    put(0x10);
    put(4);
    raw.push_back(0xAA); // 4 bytes promised, 1 there
    write_raw();
    EXPECT_EXIT(Apply(path), testing::ExitedWithCode(1),
                "ERROR: patch file " + path + " is cut short in entry 0");
    // Completes the four promised bytes, so entry 0 is whole and the cut moves to entry 1.
    raw.insert(raw.end(), {0xBB, 0xCC, 0xDD});
    put(0x20); // entry 1's offset, without its length
    write_raw();
    EXPECT_EXIT(Apply(path), testing::ExitedWithCode(1),
                "ERROR: patch file " + path + " is cut short in entry 1");
    // These 8 bytes are also too few for a header, so the magic has to be checked first for this
    // message to appear.
    std::ofstream(path, std::ios::binary).write("ZRPATCH1", 8);
    EXPECT_EXIT(Apply(path), testing::ExitedWithCode(1),
                "ERROR: invalid patch file " + path + " \\(it does not begin");
    std::ofstream(path, std::ios::binary).write("ZRPATCH2\1\2", 10);
    EXPECT_EXIT(Apply(path), testing::ExitedWithCode(1),
                "ERROR: patch file " + path + " is cut short in its header");
}

TEST_F(PatchTest, AppliesBytesAndRebasesPointers) {
    const uint64_t base = 0x400000;
    std::vector<uint8_t> covering(16, 0x77);
    const std::vector<uint8_t> pointer = Pointer(base + 0x2010);
    std::copy(pointer.begin(), pointer.end(),
              covering.begin() + 4); // slot 0x100 inside 0xFC..0x10C
    const std::string path = WritePatch(
        base, {{0xFC, covering, 0}, {0x2FFE, {0xAA, 0xBB}, 0}}); // ends at the segment end
    testing::internal::CaptureStdout();
    Apply(path);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Patches: 2 writes, 18 bytes applied, 1 pointers rebased\n");
    uint64_t value;
    std::memcpy(&value, image_.data() + 0x100, 8);
    // The file holds 0x402010. Taking off the file's base 0x400000 leaves the offset 0x2010, which
    // is added to where the image really is.
    EXPECT_EQ(value, reinterpret_cast<uint64_t>(image_.data()) + 0x2010);
    EXPECT_EQ(image_[0xFC], 0x77);
    EXPECT_EQ(image_[0x2FFF], 0xBB);
    std::remove(path.c_str());
}

TEST_F(PatchTest, ThreadPointerLoadsAreRedirected) {
    const uint8_t load[9] = {0x65, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0};
    std::memcpy(&image_[0x40], load, 9);
    // 0x40 + 9 = 0x49, so the scan has to go on right behind a match without skipping a byte.
    std::memcpy(&image_[0x49], load, 9);   // back to back
    std::memcpy(&image_[0xFF7], load, 9);  // ends exactly at the segment end
    std::memcpy(&image_[0x2040], load, 9); // not executable
    EXPECT_EQ(patch_tcb_loads(segments_, 2), 3u);
    const uint32_t slot = static_cast<uint32_t>(runtime_thread_tcb_offset());
    for (uint64_t at : {0x40, 0x49, 0xFF7}) {
        uint32_t disp;
        std::memcpy(&disp, &image_[at + 5], 4);
        EXPECT_EQ(disp, slot) << at;
    }
    EXPECT_EQ(0, std::memcmp(&image_[0x2040], load, 9));
}

// In a child: the sites' pages change protection and the line is checked.
[[noreturn]] void FovChild(const char* value, const char* line) {
    // mmap gives whole pages, which a change of protection needs; a vector's storage may start in
    // the middle of a page shared with other data.
    void* block = mmap(nullptr, 0x3000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    loader::image = static_cast<uint8_t*>(block);
    loader::page_size = 4096;
    const boot_segment segments[2] = {{0, 0x1000, 5}, {0x2000, 0x1000, 6}};
    setenv("TARVEX_FOV_SITES", value, 1);
    // Must follow setenv, so that set_fov_sites sees the new value and not one read earlier.
    Switches::ResetForTests();
    testing::internal::CaptureStdout();
    set_fov_sites(segments, 2);
    const std::string out = testing::internal::GetCapturedStdout();
    // The exit code is all the parent checks: 0 if the printed text equals line exactly.
    std::_Exit(out == line ? 0 : 1);
}

// Reading stops at the first text that is no offset; each site left out
// and the text it stopped at are named. Blanks of any kind (line ends too)
// separate sites and may follow the last: they are no site.
TEST(FovSites, ReadingStopsAtTheFirstNonNumber) {
    const std::string sixteen = "0x10 0x18 0x20 0x28 0x30 0x38 0x40 0x48 0x50 0x58 0x60 0x68 0x70 "
                                "0x78 0x80 0x88";
    const std::string many = sixteen + " 0x90";
    const std::string sixteen_blanks = sixteen + " \t\r\n";
    const std::string many_blanks = many + "\n";
    // 0x13 is not a multiple of 8. 16 is decimal and 010 is octal for 8; read as decimal 10 it
    // would be skipped for its alignment. 0x1ff8 is aligned but lies in the gap between the
    // segments, while 0x2ff8 + 8 = 0x3000 just fits. A seventeenth number brings the message about
    // 16 sites, and blanks after the sixteenth do not.
    const struct {
        const char* value;
        const char* line;
    } cases[] = {
        {"0x10 0x13 0x18",
         "Settings: TARVEX_FOV_SITES site 0x13 is not 8 bytes, 8-aligned, inside a segment; "
         "skipped\nFOV: 2 sites\n"},
        {"0x10,0x18",
         "Settings: TARVEX_FOV_SITES stops at \",0x18\", which is no offset; the sites before it "
         "are used\nFOV: 1 sites\n"},
        {"16 010 0x2000 ", "FOV: 3 sites\n"},
        {"0x1ff8 0x2ff8 abc",
         "Settings: TARVEX_FOV_SITES site 0x1ff8 is not 8 bytes, 8-aligned, inside a segment; "
         "skipped\nSettings: TARVEX_FOV_SITES stops at \"abc\", which is no offset; the sites "
         "before it are used\nFOV: 1 sites\n"},
        {"-8",
         "Settings: TARVEX_FOV_SITES stops at \"-8\", which is no offset; the sites before it are "
         "used\nFOV: 0 sites\n"},
        {many.c_str(),
         "Settings: TARVEX_FOV_SITES has more than 16 sites; the first 16 are used\nFOV: 16 "
         "sites\n"},
        {sixteen_blanks.c_str(), "FOV: 16 sites\n"},
        {many_blanks.c_str(),
         "Settings: TARVEX_FOV_SITES has more than 16 sites; the first 16 are used\nFOV: 16 "
         "sites\n"},
        {"0x10\n0x18\r\n", "FOV: 2 sites\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(FovChild(c.value, c.line), testing::ExitedWithCode(0), "") << c.value;
    }
}

// --- task idle ---------------------------------------------------------------

TEST(TaskIdle, ConfigurationFromEnvironment) {
    // Null leaves the variable unset. A value that is refused falls back to its own default
    // without touching the other two, and the sleep is given in microseconds but kept in
    // nanoseconds: 200 becomes 200000.
    const struct {
        const char* mode;
        const char* spins;
        const char* sleep_us;
        int expect_mode;
        uint32_t expect_spins;
        uint64_t expect_sleep_ns;
        const char* printed; // each value not taken, named
    } cases[] = {
        {nullptr, nullptr, nullptr, 2, 8, 200000, ""},
        {"0", nullptr, nullptr, 0, 8, 200000, ""},
        {"1", "0", "1", 1, 0, 1000, ""},
        {"1x", "1000001", "0", 2, 8, 200000,
         "Settings: TARVEX_TASK_IDLE=1x is not a number; using the default 2\n"
         "Settings: TARVEX_TASK_IDLE_SPINS=1000001 is out of range 0..1000000; using 8\n"
         "Settings: TARVEX_TASK_IDLE_SLEEP_US=0 is out of range 1..100000; using 200\n"},
        {"-1", "1000000", "100001", 2, 1000000, 200000,
         "Settings: TARVEX_TASK_IDLE=-1 is out of range 0..2; using 2\n"
         "Settings: TARVEX_TASK_IDLE_SLEEP_US=100001 is out of range 1..100000; using 200\n"},
        {"", "12", "100000", 2, 12, 100000000, ""},
        // Blanks at either end are read as the number they surround.
        {"2", "9 ", "10us", 2, 9, 200000,
         "Settings: TARVEX_TASK_IDLE_SLEEP_US=10us is not a number; using the default 200\n"},
    };
    for (const auto& c : cases) {
        c.mode ? setenv("TARVEX_TASK_IDLE", c.mode, 1) : unsetenv("TARVEX_TASK_IDLE");
        c.spins ? setenv("TARVEX_TASK_IDLE_SPINS", c.spins, 1) : unsetenv("TARVEX_TASK_IDLE_SPINS");
        c.sleep_us ? setenv("TARVEX_TASK_IDLE_SLEEP_US", c.sleep_us, 1)
                   : unsetenv("TARVEX_TASK_IDLE_SLEEP_US");
        Switches::ResetForTests();
        testing::internal::CaptureStdout();
        const task_idle_config config = task_idle_config_from_env();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(config.mode, c.expect_mode) << (c.mode ? c.mode : "-");
        EXPECT_EQ(config.spin_yields, c.expect_spins);
        EXPECT_EQ(config.sleep_ns, c.expect_sleep_ns);
    }
    unsetenv("TARVEX_TASK_IDLE");
    unsetenv("TARVEX_TASK_IDLE_SPINS");
    unsetenv("TARVEX_TASK_IDLE_SLEEP_US");
    Switches::ResetForTests();
}

TEST(TaskIdle, PolicyYieldsThenSleeps) {
    const task_idle_config mode2{2, 8, 1000};
    uint64_t next = 123;
    EXPECT_EQ(task_idle_policy(1800, mode2, &next), TASK_IDLE_RETURN);
    EXPECT_EQ(next, 123u);
    // The low half of the word is the counter compared with 1800, the high half the number of
    // passes. With 8 spin yields, passes 0 to 7 yield and pass 8 is the first to sleep; the next
    // word has one more pass and a counter of zero.
    for (uint64_t passes = 0; passes < 12; ++passes) {
        const task_idle_action action = task_idle_policy((passes << 32) | 1801, mode2, &next);
        EXPECT_EQ(action, passes < 8 ? TASK_IDLE_YIELD : TASK_IDLE_SLEEP) << passes;
        EXPECT_EQ(next, (passes + 1) << 32);
    }
    // The pass count stops at 0xFFFF; it does not wrap to 0, which would bring back the yields.
    task_idle_policy((uint64_t{0xFFFF} << 32) | 5000, mode2, &next);
    EXPECT_EQ(next, uint64_t{0xFFFF} << 32);
    const task_idle_config mode1{1, 8, 1000};
    EXPECT_EQ(task_idle_policy(1800, mode1, &next), TASK_IDLE_RETURN);
    // Mode 1 takes the word as one counter: the low half is zero here, and mode 2 would do
    // nothing, but the value as a whole is above 1800. It yields and resets the word to 0.
    EXPECT_EQ(task_idle_policy(uint64_t{1} << 32, mode1, &next), TASK_IDLE_YIELD);
    EXPECT_EQ(next, 0u);
}

int g_yields = 0, g_sleeps = 0;
void* g_self = reinterpret_cast<void*>(0x1234);

TEST(TaskIdle, InstallsOnlyOverTheKnownBytes) {
    std::vector<uint8_t> image(0x1000, 0);
    for (int i = 0; i < 0x36; ++i) {
        image[0x100 + i] = static_cast<uint8_t>(i * 7);
    }
    uint8_t* stub = image.data() + 0xF00; // near the function, as the diagnostics area is
    const task_idle_hooks hooks{[] { return g_self; }, [] { ++g_yields; },
                                [](uint64_t) { ++g_sleeps; }};
    // Function offset, its length, the hash of its bytes and the offset of the 8-byte slot naming
    // the excluded thread.
    task_idle_record record{0x100, 0x36, task_idle_fnv1a(&image[0x100], 0x36), 0x800};
    const task_idle_config config{2, 2, 1000};

    EXPECT_STREQ(task_idle_install(record, {0, 8, 1}, hooks, image.data(), image.size(), stub, 64),
                 "disabled");
    EXPECT_STREQ(task_idle_install(record, config, {}, image.data(), image.size(), stub, 64),
                 "missing hooks");
    task_idle_record outside = record;
    // The slot takes 8 bytes, and 0xFF9 + 8 = 0x1001 ends one byte past the image.
    outside.excluded_offset = 0xFF9;
    EXPECT_STREQ(task_idle_install(outside, config, hooks, image.data(), image.size(), stub, 64),
                 "site outside the image");
    // The known build's record over an image without its bytes.
    const std::size_t big = 0x1700000;
    // Large enough for that record's offsets; the pages stay unbacked until touched, so the size
    // costs little.
    void* sparse = mmap(nullptr, big, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(sparse, MAP_FAILED);
    EXPECT_STREQ(task_idle_install(task_idle_eboot_0102, config, hooks,
                                   static_cast<uint8_t*>(sparse), big, stub, 64),
                 "function bytes differ (other build?)");
    munmap(sparse, big);
    record.hash ^= 1;
    EXPECT_STREQ(task_idle_install(record, config, hooks, image.data(), image.size(), stub, 64),
                 "function bytes differ (other build?)");
    record.hash ^= 1;
    EXPECT_STREQ(task_idle_install(record, config, hooks, image.data(), image.size(), stub, 12),
                 "no stub space");
    EXPECT_EQ(image[0x100], 0); // nothing patched so far

    ASSERT_EQ(task_idle_install(record, config, hooks, image.data(), image.size(), stub, 64),
              nullptr);
    // 0xE9 is a jump with a 32-bit displacement counted from the byte after its 5 bytes, hence
    // 0x105 as the base.
    EXPECT_EQ(image[0x100], 0xE9);
    int32_t rel;
    std::memcpy(&rel, &image[0x101], 4);
    EXPECT_EQ(&image[0x105] + rel, stub);
    EXPECT_EQ(stub[0], 0x49);
    EXPECT_EQ(stub[1], 0xBB);

    // The module counts for the whole process; take this run's share.
    g_yields = g_sleeps = 0;
    testing::internal::CaptureStdout();
    runtime_task_idle_report();
    unsigned long long yields_before = 0, sleeps_before = 0;
    const std::string before = testing::internal::GetCapturedStdout();
    ASSERT_EQ(
        std::sscanf(before.c_str(), "%*[^=]=%llu, sleeps=%llu", &yields_before, &sleeps_before), 2)
        << before;
    // The callback stores the policy's next word: 1801 becomes 1 << 32, one pass and a zero
    // counter. Or-ing in 1801 lifts the counter above 1800 again and keeps the passes. With 2 spin
    // yields, pass 2 is the first to sleep.
    uint64_t word = 1801;
    task_idle_callback(&word); // pass 0: yield
    task_idle_callback(&word); // below the threshold again: nothing
    word |= 1801;
    task_idle_callback(&word); // pass 1: yield
    word |= 1801;
    task_idle_callback(&word); // pass 2: sleep
    EXPECT_EQ(g_yields, 2);
    EXPECT_EQ(g_sleeps, 1);
    // The excluded thread never idles.
    std::memcpy(&image[0x800], &g_self, 8);
    // 5000 is far above the threshold, so the word stays unchanged because the current thread
    // matches the slot at 0x800. That slot was filled after the install, so the callback has to
    // read it at call time.
    word = 5000;
    task_idle_callback(&word);
    EXPECT_EQ(word, 5000u);
    EXPECT_EQ(g_yields + g_sleeps, 3);
    testing::internal::CaptureStdout();
    runtime_task_idle_report();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: task idle mode 2 (spin yields 2, sleep 1 us): yields=" +
                  std::to_string(yields_before + 2) +
                  ", sleeps=" + std::to_string(sleeps_before + 1) + "\n");
}

TEST(TaskIdle, InstallLinesAndTheRealSleep) {
    std::vector<uint8_t> image(0x1000, 0);
    loader::image = image.data();
    // Mode 0 stays silent. Mode 1 tries, but a 4096-byte image is too small for the recorded site,
    // so the reason is printed and nothing is written.
    const struct {
        const char* mode;
        const char* line;
    } cases[] = {{"0", ""}, {"1", "Task idle: mode 1 not installed: site outside the image\n"}};
    for (const auto& c : cases) {
        setenv("TARVEX_TASK_IDLE", c.mode, 1);
        Switches::ResetForTests();
        testing::internal::CaptureStdout();
        install_task_idle(image.data() + 0xFC0, image.size());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line) << c.mode;
    }
    unsetenv("TARVEX_TASK_IDLE");
    Switches::ResetForTests();
    EXPECT_EQ(image[0], 0);

    // The sleep hook waits at least the configured time.
    const auto start = std::chrono::steady_clock::now();
    // 2000000 ns are 2 ms. There is no upper bound, since a sleep may run over on a busy machine.
    task_idle_sleep(2000000);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2));
}

// --- build-specific hooks ----------------------------------------------------

class BuildHooks : public testing::Test {
protected:
    static constexpr uint64_t kSize = 0x1700000;
    void SetUp() override {
        // The 0x10000 bytes behind the image hold the stubs, near enough for 32-bit displacements.
        // Pages not touched take no memory, so the 23 MB image is cheap.
        block_ = static_cast<uint8_t*>(mmap(nullptr, kSize + 0x10000, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        ASSERT_NE(block_, MAP_FAILED);
        const uint64_t calls[][2] = {
            {0x44D0A4, 0xA82860}, {0xA82AB7, 0x8A10A0}, {0xA82ACF, 0x8AAE90}, {0xA82AED, 0x8A5E60},
            {0x89DDA4, 0x8F7470}, {0x8A41B8, 0x203650}, {0x9B47FC, 0x696C0},  {0x698F5, 0x963F0},
            {0x69986, 0x7E200},   {0x699D7, 0x72A30},   {0x69A9A, 0x90A10},   {0x69B44, 0x91B90},
            {0x69B95, 0x95120},   {0x69BF0, 0xA0AA0},   {0x69CAE, 0x8B8C0},   {0x69CF9, 0x9CDF0},
            {0x69D83, 0xA1310},   {0x69DCC, 0x6CA10},   {0x69DE2, 0x71710}};
        for (const auto& c : calls) {
            block_[c[0]] = 0xE8;
            // A call's displacement counts from the end of its 5 bytes. The first one is 0xA82860
            // - 0x44D0A9 = 0x6357B7; for a target before the call the unsigned difference wraps
            // and the cast makes it negative.
            const int32_t d = static_cast<int32_t>(c[1] - (c[0] + 5));
            std::memcpy(block_ + c[0] + 1, &d, 4);
        }
        const uint64_t branches[][2] = {
            {0x8A37F7, 0x8A41BF}, {0x8A380F, 0x8A41BF}, {0x8A3843, 0x8A41BF}, {0x8A3AC4, 0x8A41BF},
            {0x8A3DE4, 0x8A41BF}, {0x8A3E2F, 0x8A41BF}, {0x8A3E9F, 0x8A41BF}, {0x8A3FED, 0x8A41BF},
            {0x8A4004, 0x8A41BF}, {0x9B476E, 0x9B493F}, {0x9B4804, 0x9B491C}, {0x9B4824, 0x9B492C},
            {0x9B4838, 0x9B493F}};
        for (const auto& b : branches) {
            block_[b[0]] = 0x0F;
            block_[b[0] + 1] = 0x85;
            // The same for conditional jumps, which take 6 bytes: 0x9B493F - (0x9B4838 + 6) =
            // 0x101.
            const int32_t d = static_cast<int32_t>(b[1] - (b[0] + 6));
            std::memcpy(block_ + b[0] + 2, &d, 4);
        }
        const uint8_t fn40[18] = {0x48, 0x8B, 0x07, 0x48, 0x8B, 0x40, 0x40, 0x89, 0x5C,
                                  0x24, 0x58, 0x48, 0x8D, 0x74, 0x24, 0x58, 0xFF, 0xD0};
        const uint8_t sound[14] = {0x49, 0x8B, 0xBC, 0x24, 0x90, 0x00, 0x00,
                                   0x00, 0x48, 0x8B, 0x07, 0xFF, 0x50, 0x48};
        // The 18 and 14 bytes end before the jumps at 0x8A37F7 and 0x8A380F, so the stretches do
        // not overlap the branches written above.
        std::memcpy(block_ + 0x8A37E1, fn40, sizeof(fn40));
        std::memcpy(block_ + 0x8A37FD, sound, sizeof(sound));
        loader::image = block_;
        loader::image_size = kSize;
        loader::g_diag_stubs = block_ + kSize;
        g_diag_stub_offset = 0;
    }
    void TearDown() override { munmap(block_, kSize + 0x10000); }
    uint8_t* block_ = nullptr;
};

TEST_F(BuildHooks, InstalledOnTheKnownBuild) {
    ASSERT_EQ(karven_hook_sites_match(block_, kSize), 1);
    install_karven_diagnostics();
    int32_t d;
    std::memcpy(&d, block_ + 0x44D0A4 + 1, 4);
    // Follows the patched call: its target is the end of the 5-byte instruction plus the
    // displacement, now the first stub.
    uint8_t* thunk = block_ + 0x44D0A4 + 5 + d;
    EXPECT_EQ(thunk, loader::g_diag_stubs);
    EXPECT_EQ(thunk[0], 0x49);
    EXPECT_EQ(block_[0x8A37E1], 0xE8);
    // A 5-byte call takes the place of 18 bytes, and the last of them is a no-op, so execution
    // runs on to the code behind.
    EXPECT_EQ(block_[0x8A37E1 + 17], 0x90);
    EXPECT_EQ(block_[0x8A37FD], 0x4C);
    EXPECT_EQ(block_[0x8A37FD + 3], 0xE8);
    std::memcpy(&d, block_ + 0x9B4838 + 2, 4);
    EXPECT_GE(block_ + 0x9B4838 + 6 + d, loader::g_diag_stubs);
    EXPECT_EQ(block_[0x9B4838 + 1], 0x85); // the condition stays
    EXPECT_LE(g_diag_stub_offset, 2400u);
}

TEST_F(BuildHooks, OneChangedByteRefusesEverything) {
    // Changes the displacement and not the opcode, so comparing opcodes alone would let this
    // through.
    block_[0x44D0A4 + 1] ^= 1;
    EXPECT_EQ(karven_hook_sites_match(block_, kSize), 0);
    testing::internal::CaptureStdout();
    install_karven_diagnostics();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Diagnostics: this eboot.bin is not the 01.02 build the sound engine traces are "
              "written for: not installed\n");
    // The first byte of another site, still as SetUp wrote it: the sites are checked before
    // anything is written, so a mismatch leaves no half-installed set of hooks.
    EXPECT_EQ(block_[0x8A37E1], 0x48);
    EXPECT_EQ(g_diag_stub_offset, 0u);
}

} // namespace
