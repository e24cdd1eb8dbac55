// The real tarvex-probe binary on boot files made here: exit codes, STOP
// reports, --check-imports, --strict-imports, options, the demo guest, and
// damaged files that must never crash the loader.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <csignal>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/runtime/loader/loader_fixture.h"
#include "runtime/loader/sha256.h"
#include "tests/support/run_program.h"
#include "tests/support/sfo/sfo_writer.h"
#include "tests/support/virtual_display.h"

using namespace loader_test;

namespace {

using Result = TestSupport::ProgramRun;

std::string ProbePath() {
    const char* probe = std::getenv("TARVEX_PROBE");
    return probe != nullptr ? probe : TARVEX_PROBE_DEFAULT;
}

// The program starts in the test's folder, where its default user folder
// lands. As another user it runs as nobody when the test runs as root, who
// may write everywhere.
Result RunProbe(const TempDir& dir, std::vector<std::string> args, bool as_other_user = false) {
    args.insert(args.begin(), ProbePath());
    if (as_other_user && geteuid() == 0) {
        args.insert(args.begin(),
                    {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    return TestSupport::RunProgram(std::move(args), dir.path().string(),
                                   TestSupport::Streams::Separate, dir.path().string());
}

// The demo guest, or null when it is not part of this build.
const char* DemoPath() {
    const char* demo = std::getenv("TARVEX_DEMO");
#ifdef TARVEX_DEMO_DEFAULT
    return demo != nullptr ? demo : TARVEX_DEMO_DEFAULT;
#else
    return demo;
#endif
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The waiting guest written as tarvex-bootwriter writes it without --names:
// its one import, read, in the default library.
std::string WriteBootFileWithoutNames(const TempDir& dir) {
    std::vector<uint8_t> elf;
    std::string error;
    BootWriter::BootImage boot;
    EXPECT_TRUE(BootWriter::ReadInputFile(TARVEX_WAIT_GUEST_SO, &elf, &error)) << error;
    EXPECT_TRUE(BootWriter::FromElf(elf, {}, &boot, &error)) << error;
    return WriteBootFile(dir, "no-names.bin", boot);
}

const std::string kNamesFromWriter =
    "; a boot file gets its names from tarvex-bootwriter --names (docs/boot-files.md)";

} // namespace

// Ctrl-C and kill, from start-up on and while the game runs: the orderly
// end with its report, one line naming the signal, and 128 + its number.
TEST(E2eLoader, AStopSignalEndsTheRunInOrderWithItsStatus) {
    const struct {
        int signal;
        const char* after; // the line the run has printed when the signal comes
        int status;
        const char* line;
    } rows[] = {
        {SIGINT, "Entering original x86-64 code", 130, "Runtime: stopped by SIGINT\n"},
        {SIGTERM, "Entering original x86-64 code", 143, "Runtime: stopped by SIGTERM\n"},
        {SIGINT, "Runtime: guest memory pool created", 130, "Runtime: stopped by SIGINT\n"},
    };
    for (const auto& row : rows) {
        TempDir dir;
        TestSupport::StartedProgram run({ProbePath(), TARVEX_WAIT_GUEST, "--cpu-only", "--timeout",
                                         "0", "--user", dir.File("user")},
                                        dir.path().string());
        ASSERT_TRUE(run.AwaitOutput(row.after, std::chrono::seconds{120}))
            << TestSupport::ReadTextFile(dir / "stdout")
            << TestSupport::ReadTextFile(dir / "stderr");
        kill(run.Pid(), row.signal);
        ASSERT_TRUE(run.EndsWithin(std::chrono::seconds{120})) << row.line;
        const Result r = run.Wait();
        EXPECT_EQ(r.status, row.status) << row.line << r.out << r.err;
        const std::size_t said = r.out.find(row.line);
        EXPECT_NE(said, std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(row.line, said + 1), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Runtime: memory operations=", said), std::string::npos) << r.out;
        EXPECT_FALSE(Has(r.out, "guest requested exit")) << r.out;
    }
}

TEST(E2eLoader, GuestExitStatusIsTheProcessStatus) {
    TempDir dir;
    const std::string path = WriteBootFile(dir, "exit.bin", StandardBoot(5));
    const Result r = RunProbe(dir, {path, "--cpu-only", "--timeout", "0"});
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Runtime: guest requested exit(7)\n"));
    EXPECT_TRUE(Has(r.out, "Entering original x86-64 code at guest offset 0x100\n"));
    EXPECT_TRUE(Has(r.out, "Starting linked module 0 at image offset 0x30; native bindings=0\n"));
    EXPECT_TRUE(Has(r.out, "Running main executable initializer at offset 0x20\n"));
    EXPECT_TRUE(Has(r.out, "Runtime: memory operations=0\n"));
}

TEST(E2eLoader, UnsupportedImportStopsWith20) {
    TempDir dir;
    const std::string path =
        WriteBootFile(dir, "trap.bin", StandardBoot(2, "AAAAAAAAAAA#libSceNothing"));
    const Result r = RunProbe(dir, {path, "--cpu-only", "--timeout", "0"});
    EXPECT_EQ(r.status, 20) << r.out << r.err;
    EXPECT_TRUE(Has(r.out,
                    "STOP: first unsupported PS4 import: AAAAAAAAAAA#libSceNothing (index 0)\n"
                    "API: no name known for hash AAAAAAAAAAA of library libSceNothing\n"
                    "Caller return offset: 0x10f; first argument: 0x7\n"))
        << r.out;
    EXPECT_TRUE(Has(r.out, "Original guest entry instructions executed; game initialization is "
                           "incomplete.\n"));

    // A boot file written without --names: read is asked for in libc.
    const Result unnamed = RunProbe(dir, {WriteBootFileWithoutNames(dir), "--cpu-only"});
    EXPECT_EQ(unnamed.status, 20) << unnamed.out << unnamed.err;
    EXPECT_TRUE(Has(unnamed.out, "STOP: first unsupported PS4 import: AqBioC2vF3I#libc (index 0)\n"
                                 "API: no name known for hash AqBioC2vF3I of library libc" +
                                     kNamesFromWriter + "\n"))
        << unnamed.out;

    // Every import becomes a trap under --strict-imports, even exit.
    const std::string exit_boot = WriteBootFile(dir, "exit.bin", StandardBoot(5));
    const Result strict =
        RunProbe(dir, {exit_boot, "--cpu-only", "--strict-imports", "--timeout", "0"});
    EXPECT_EQ(strict.status, 20) << strict.out << strict.err;
    EXPECT_TRUE(Has(strict.out, "STOP: first unsupported PS4 import: uMei1W9uyNo#libc (index 0)\n"
                                "API: exit\n"));
}

TEST(E2eLoader, CheckImportsListsTheMissingOnes) {
    TempDir dir;
    BootWriter::BootImage missing = StandardBoot(5, "AAAAAAAAAAA#libSceNothing");
    missing.relocations.push_back({kSlot + 8, 1, 0, 0}); // listed once
    const Result r =
        RunProbe(dir, {WriteBootFile(dir, "m.bin", missing), "--cpu-only", "--check-imports"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(r.out.find("MISSING")),
              "MISSING: AAAAAAAAAAA#libSceNothing (no name known for hash AAAAAAAAAAA of library "
              "libSceNothing)\nImports: 1 missing\n");
    // Written with names (an import outside libc), an unknown libc import is
    // one the names file did not name: no pointer to --names.
    BootWriter::BootImage unnamed_one = StandardBoot(5, "AAAAAAAAAAA#libc");
    unnamed_one.imports.push_back("BBBBBBBBBBB#libkernel");
    const Result named =
        RunProbe(dir, {WriteBootFile(dir, "n.bin", unnamed_one), "--cpu-only", "--check-imports"});
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.out.substr(named.out.find("MISSING")),
              "MISSING: AAAAAAAAAAA#libc (no name known for hash AAAAAAAAAAA of library libc; the "
              "names file the boot file was written with does not name it, and tarvex-bootwriter "
              "puts such a function in libc)\nImports: 1 missing\n");
    const Result unnamed =
        RunProbe(dir, {WriteBootFileWithoutNames(dir), "--cpu-only", "--check-imports"});
    EXPECT_EQ(unnamed.status, 1);
    EXPECT_EQ(unnamed.out.substr(unnamed.out.find("MISSING")),
              "MISSING: AqBioC2vF3I#libc (no name known for hash AqBioC2vF3I of library libc" +
                  kNamesFromWriter + ")\nImports: 1 missing\n");
    // The GPU side's imports are missing only because --cpu-only leaves it off.
    const Result gpu =
        RunProbe(dir, {WriteBootFile(dir, "gpu.bin", StandardBoot(5, "Up36PTk687E#libSceVideoOut")),
                       "--cpu-only", "--check-imports"});
    EXPECT_EQ(gpu.status, 1);
    EXPECT_EQ(gpu.out.substr(gpu.out.find("MISSING")),
              "MISSING: Up36PTk687E#libSceVideoOut (sceVideoOutOpen) [GPU side off]\n"
              "Imports: 1 missing\n"
              "1 of them is served by the GPU side, which --cpu-only leaves off\n");
    const Result none = RunProbe(
        dir, {WriteBootFile(dir, "ok.bin", StandardBoot(5)), "--cpu-only", "--check-imports"});
    EXPECT_EQ(none.status, 0);
    EXPECT_TRUE(Has(none.out, "Imports: 0 missing\n"));
    EXPECT_FALSE(Has(none.out, "Entering"));
}

// Each wrong start ends with one line that says what is wrong, and status 1;
// those found on the command line end before anything is set up, so that
// line is all the program says. --help anywhere an option may stand prints
// the usage with status 0.
TEST(E2eLoader, OptionsUsageAndArguments) {
    TempDir dir;
    // Readable by the rows that run as another user.
    std::filesystem::permissions(dir.path(), std::filesystem::perms{0755});
    const std::string probe = ProbePath();
    const std::string usage =
        "Usage: " + probe +
        " boot.bin [--cpu-only] [--strict-imports] [--check-imports] [--content-profile file] "
        "[--app0 dir] [--user dir] [--patches file] [--isa-rewrite file] [--mount guest=host]... "
        "[--timeout seconds] [--guest-arg text]... | --vulkan-only | --cpu-features | --gamepad "
        "| --help\n";
    const std::string boot = WriteBootFile(dir, "exit.bin", StandardBoot(5));
    const std::string profile = dir.File("profile29");
    std::ofstream(profile, std::ios::binary) << "ZRCONT01" << std::string(21, '\0');
    const std::string other_profile = dir.File("profile-magic");
    std::ofstream(other_profile, std::ios::binary) << "ZRCONT02" << std::string(20, '\0');
    const std::string user = dir.File("user");
    const std::string long_guest = "/" + std::string(63, 'g') + "=/tmp";
    const std::string long_host = "/m=/" + std::string(600, 'h');
    const std::string empty = dir.File("empty.bin");
    std::ofstream(empty, std::ios::binary).flush();
    const std::string fifo = dir.File("fifo.bin");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string none = dir.File("none");
    // The boot file with 1 GiB appended (a hole, no disk), and cut short.
    const std::string appended = dir.File("appended.bin");
    std::filesystem::copy_file(boot, appended);
    std::filesystem::resize_file(appended, std::filesystem::file_size(boot) + (1ull << 30));
    const std::string cut = dir.File("cut.bin");
    std::filesystem::copy_file(boot, cut);
    std::filesystem::resize_file(cut, 12000);
    // Rows that stop at start must leave this folder unmade.
    const std::string unmade = dir.File("unmade");
    const std::string fifo_user = dir.File("fifo-user");
    std::filesystem::create_directory(fifo_user);
    ASSERT_EQ(mkfifo((fifo_user + "/tarvex.ini").c_str(), 0644), 0);
    const std::string dangling = dir.File("dangling");
    std::filesystem::create_symlink(none + "/user", dangling);
    const std::string read_only = dir.File("read-only");
    std::filesystem::create_directory(read_only);
    std::filesystem::permissions(read_only, std::filesystem::perms{0555});
    std::vector<std::string> too_many_guest_args = {boot};
    for (int i = 1; i <= 63; ++i) {
        too_many_guest_args.insert(too_many_guest_args.end(),
                                   {"--guest-arg", "a" + std::to_string(i)});
    }
    const std::string made_by = "; a boot file is made by tarvex-bootwriter (docs/boot-files.md)\n";
    const std::string other_user_folder = "; name another folder with --user\n";
    enum How { CpuOnly, Gpu, CpuOnlyAsOtherUser, GpuAsOtherUser };
    const struct {
        std::vector<std::string> args;
        int status;
        // The one line: on standard error, or for status 0 on standard output.
        std::string line;
        How how = CpuOnly;              // --cpu-only follows the first argument
        bool at_start = true;           // nothing else is said
        std::string unmade_folder = {}; // not there after the run
        std::vector<std::pair<std::string, std::string>> environment = {};
    } cases[] = {
        {{}, 1, usage},
        {{"--help"}, 0, usage},
        {{"-h"}, 0, usage},
        {{boot, "--help"}, 0, usage},
        // --help anywhere: before it, nothing else is judged.
        {{"--vulkan-only", "--help"}, 0, usage, Gpu},
        {{boot, "--bogus", "-h"}, 0, usage},
        {{boot, empty, "--timeout", "x", "--help"}, 0, usage},
        // No version exists: --version is an option like any unknown one.
        {{"--version"}, 1, "Unknown option: --version (--help lists the options)\n"},
        {{boot, "--app0"},
         1,
         "ERROR: --app0 needs a value and is the last argument (--help lists the options)\n"},
        {{boot, "--bogus"}, 1, "Unknown option: --bogus (--help lists the options)\n"},
        {{"--app0", dir.File("")},
         1,
         "ERROR: the boot file is missing: --app0 is an option, and the boot file comes first (" +
             probe + " boot.bin [options]; --help lists them)\n"},
        {{boot, empty},
         1,
         "ERROR: " + empty + ": only one boot file is taken, and " + boot +
             " is the boot file (options begin with --)\n"},
        {{"--vulkan-only", "--timeout", "0"},
         1,
         "ERROR: --vulkan-only stands alone: " + probe +
             " --vulkan-only, with no other argument\n"},
        {{boot, "--gamepad"},
         1,
         "ERROR: --gamepad stands alone: " + probe + " --gamepad, with no other argument\n"},
        {too_many_guest_args, 1,
         "ERROR: at most 62 --guest-arg values are taken; a63 would be one more\n"},
        {{boot, "--mount", "=x"}, 1, "Bad --mount (guest=host): =x\n"},
        {{boot, "--mount", "x="}, 1, "Bad --mount (guest=host): x=\n"},
        // A guest path no path of a game can reach.
        {{boot, "--mount", "x=/tmp"},
         1,
         "ERROR: --mount x=/tmp: the guest path must begin with / and not end with one "
         "(/name=host), as every path a game opens does; this one no game can reach\n"},
        {{boot, "--mount", "/x/=/tmp"},
         1,
         "ERROR: --mount /x/=/tmp: the guest path must begin with / and not end with one "
         "(/name=host), as every path a game opens does; this one no game can reach\n"},
        // Checked without --app0 as with it, though only applied with it.
        {{boot, "--user", unmade, "--mount", "/g=" + none},
         1,
         "ERROR: cannot open mount folder " + none + " (No such file or directory)\n",
         CpuOnly,
         true,
         unmade},
        {{boot, "--user", unmade, "--mount", long_guest},
         1,
         "Cannot mount " + long_guest + ": guest path longer than 63 characters\n",
         CpuOnly,
         true,
         unmade},
        // The boot file's length against its header, before any folder is
        // made: 1 GiB appended, or cut short.
        {{appended, "--user", unmade},
         1,
         "ERROR: " + appended +
             " is 1073754512 bytes long, 1073741824 more than the 12688 its header makes it (400 "
             "bytes of header and tables, then an image of 12288 bytes as its image_size field "
             "says)" +
             made_by,
         CpuOnly,
         true,
         unmade},
        {{cut, "--user", unmade},
         1,
         "ERROR: " + cut + " is a boot file cut short: it ends at byte 12000 of 12688" + made_by,
         CpuOnly,
         true,
         unmade},
        {{boot, "--content-profile", none},
         1,
         "ERROR: cannot open content profile " + none + " (No such file or directory)\n"},
        {{boot, "--content-profile", dir.File("")},
         1,
         "ERROR: cannot open content profile " + dir.File("") + " (Is a directory)\n"},
        {{boot, "--content-profile", boot},
         1,
         "ERROR: invalid content profile " + boot + " (not 28 bytes long)\n",
         CpuOnly,
         false},
        {{boot, "--content-profile", profile},
         1,
         "ERROR: invalid content profile " + profile + " (not 28 bytes long)\n",
         CpuOnly,
         false},
        {{boot, "--content-profile", other_profile},
         1,
         "ERROR: invalid content profile " + other_profile +
             " (it does not begin with \"ZRCONT01\")\n",
         CpuOnly,
         false},
        {{boot, "--patches", none},
         1,
         "ERROR: cannot open patch file " + none + " (No such file or directory)\n"},
        {{boot, "--isa-rewrite", none},
         1,
         "ERROR: cannot open rewrite table " + none + " (No such file or directory)\n"},
        {{boot, "--app0", none},
         1,
         "ERROR: cannot open application folder " + none + " (No such file or directory)\n"},
        {{boot, "--app0", boot},
         1,
         "ERROR: cannot open application folder " + boot + " (Not a directory)\n"},
        // Mounts before a wrong one are not said either, and no folder is
        // made before every mount is known good.
        {{boot, "--user", unmade, "--app0", dir.File(""), "--mount", "/ok=/tmp", "--mount",
          "/g=" + none},
         1,
         "ERROR: cannot open mount folder " + none + " (No such file or directory)\n",
         CpuOnly,
         true,
         unmade},
        {{boot, "--user", unmade, "--app0", dir.File(""), "--mount", long_guest},
         1,
         "Cannot mount " + long_guest + ": guest path longer than 63 characters\n",
         CpuOnly,
         true,
         unmade},
        {{boot, "--user", unmade, "--app0", dir.File(""), "--mount", long_host},
         1,
         "Cannot mount " + long_host +
             ": too many mounts or host path longer than 511 characters\n",
         CpuOnly,
         true,
         unmade},
        // The settings file a GPU start reads: a named pipe is refused at
        // once, before the user folder is made.
        {{boot, "--user", unmade},
         1,
         "ERROR: cannot open settings file " + fifo + " (a named pipe, not a regular file)\n",
         Gpu,
         true,
         unmade,
         {{"TARVEX_CONFIG", fifo}}},
        {{boot, "--user", fifo_user},
         1,
         "ERROR: cannot open settings file " + fifo_user +
             "/tarvex.ini (a named pipe, not a regular file)\n",
         Gpu},
        // The user folder, in both modes alike: checked at start.
        {{boot, "--user", ""},
         1,
         "ERROR: the user folder (--user) is an empty path; name a folder\n"},
        {{boot, "--user", ""},
         1,
         "ERROR: the user folder (--user) is an empty path; name a folder\n",
         Gpu},
        {{boot, "--user", boot},
         1,
         "ERROR: cannot use user folder " + boot + " (Not a directory)" + other_user_folder},
        {{boot, "--user", boot},
         1,
         "ERROR: cannot use user folder " + boot + " (Not a directory)" + other_user_folder,
         Gpu},
        {{boot, "--user", dangling},
         1,
         "ERROR: cannot use user folder " + dangling + " (a link to " + none +
             "/user, which does not exist)" + other_user_folder},
        {{boot, "--user", boot + "/user"},
         1,
         "ERROR: cannot make user folder " + boot + "/user (Not a directory)" + other_user_folder},
        {{boot, "--user", read_only},
         1,
         "ERROR: cannot write to user folder " + read_only + " (Permission denied)" +
             other_user_folder,
         CpuOnlyAsOtherUser},
        {{boot, "--user", read_only},
         1,
         "ERROR: cannot write to user folder " + read_only + " (Permission denied)" +
             other_user_folder,
         GpuAsOtherUser},
        {{boot, "--user", read_only + "/user"},
         1,
         "ERROR: cannot make user folder " + read_only + "/user (Permission denied)" +
             other_user_folder,
         GpuAsOtherUser},
        // Each names the path, the reason and where boot files come from.
        {{none},
         1,
         "ERROR: cannot open boot file " + none + " (No such file or directory)" + made_by},
        // A folder opens on Linux but is no file.
        {{dir.File("")},
         1,
         "ERROR: cannot open boot file " + dir.File("") + " (Is a directory)" + made_by},
        // A named pipe is refused at once (with no writer, reading it waits).
        {{fifo},
         1,
         "ERROR: cannot open boot file " + fifo + " (a named pipe, not a regular file)" + made_by},
        // A file that is no boot file: the path, why, and the same pointer.
        {{empty}, 1, "ERROR: " + empty + " is empty, not a boot file" + made_by, CpuOnly, false},
        // Read as every number is; a value that holds a blank is quoted.
        {{boot, "--timeout", "abc"},
         1,
         "Bad --timeout (whole seconds, 0 to 4294967295): abc is not a number\n"},
        {{boot, "--timeout", "10s"},
         1,
         "Bad --timeout (whole seconds, 0 to 4294967295): 10s is not a number\n"},
        {{boot, "--timeout", "5 x"},
         1,
         "Bad --timeout (whole seconds, 0 to 4294967295): '5 x' is not a number\n"},
        {{boot, "--timeout", "1.5"},
         1,
         "Bad --timeout (whole seconds, 0 to 4294967295): 1.5 is not a whole number\n"},
        {{boot, "--timeout", ""},
         1,
         "Bad --timeout (whole seconds, 0 to 4294967295): '' is empty\n"},
        {{boot, "--timeout", "4294967296"},
         1,
         "Bad --timeout (whole seconds, 0 to 4294967295): 4294967296 is out of range "
         "0..4294967295\n"},
        {{boot, "--timeout", "1e10"},
         1,
         "Bad --timeout (whole seconds, 0 to 4294967295): 1e10 is out of range 0..4294967295\n"},
        {{boot, "--timeout"},
         1,
         "ERROR: --timeout needs a value and is the last argument (--help lists the "
         "options)\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        if (!args.empty() && (c.how == CpuOnly || c.how == CpuOnlyAsOtherUser)) {
            args.insert(args.begin() + 1, "--cpu-only"); // keeps a trailing option last
        }
        for (const auto& [name, value] : c.environment) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        // The display is checked before the user folder: another user gets
        // one that lets every local client in (a shared one may want a
        // cookie that user cannot read).
        const std::string shared_display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
        if (c.how == GpuAsOtherUser) {
            static TestSupport::PrivateDisplay open_display;
            ASSERT_FALSE(open_display.Name().empty());
            setenv("DISPLAY", open_display.Name().c_str(), 1);
        }
        const Result r =
            RunProbe(dir, args, c.how == CpuOnlyAsOtherUser || c.how == GpuAsOtherUser);
        if (c.how == GpuAsOtherUser) {
            setenv("DISPLAY", shared_display.c_str(), 1);
        }
        for (const auto& [name, value] : c.environment) {
            unsetenv(name.c_str());
        }
        SCOPED_TRACE(c.line);
        if (!c.unmade_folder.empty()) {
            EXPECT_FALSE(std::filesystem::exists(c.unmade_folder));
            std::filesystem::remove_all(c.unmade_folder); // each row on its own
        }
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.out, c.line);
            EXPECT_EQ(r.err, "");
        } else if (c.at_start) {
            EXPECT_EQ(r.err, c.line);
            EXPECT_EQ(r.out, "");
        } else {
            // Later on, the line ends the output, and no other error came first.
            ASSERT_GE(r.err.size(), c.line.size()) << r.err;
            EXPECT_EQ(r.err.substr(r.err.size() - c.line.size()), c.line) << r.err;
            const std::string before = r.err.substr(0, r.err.size() - c.line.size());
            EXPECT_FALSE(Has(before, "ERROR") || Has(before, "STOP") || Has(before, "ssert"))
                << before;
        }
    }
    std::filesystem::permissions(read_only, std::filesystem::perms{0755});
    std::vector<std::string> nine = {boot};
    for (int i = 0; i < 9; ++i) {
        nine.insert(nine.end(), {"--mount", "/g" + std::to_string(i) + "=/tmp"});
    }
    const Result r = RunProbe(dir, nine);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "ERROR: --mount /g8=/tmp is well formed, but 8 mounts are given already, the most "
              "taken\n");

    // Numbers as every switch reads them: an exponent, blanks at either end.
    for (const char* seconds : {"1e9", " 5", "5 ", "4294967295"}) {
        const Result taken = RunProbe(dir, {boot, "--cpu-only", "--timeout", seconds});
        EXPECT_EQ(taken.status, 7) << seconds << taken.err;
        EXPECT_EQ(taken.err, "") << seconds;
    }

    // Mounts are applied only with --app0, and said so without it. A guest path of exactly 63
    // characters, the stated limit, is taken.
    const std::string longest_guest = "/" + std::string(62, 'g');
    const std::vector<std::string> mount = {boot,      "--cpu-only",  "--timeout", "0",
                                            "--mount", "/extra=/tmp", "--user",    user};
    const Result without_app0 = RunProbe(dir, mount);
    std::vector<std::string> with_app0_args = mount;
    with_app0_args.insert(with_app0_args.end(),
                          {"--app0", dir.File(""), "--mount", longest_guest + "=/tmp"});
    const Result with_app0 = RunProbe(dir, with_app0_args);
    EXPECT_EQ(without_app0.status, 7);
    EXPECT_FALSE(Has(without_app0.out, "Runtime: mount"));
    EXPECT_TRUE(Has(without_app0.out,
                    "Runtime: --mount /extra=/tmp not applied: mounts apply with --app0\n"))
        << without_app0.out;
    EXPECT_EQ(with_app0.status, 7) << with_app0.err;
    EXPECT_TRUE(Has(with_app0.out, "Runtime: mount /extra -> /tmp\n")) << with_app0.out;
    EXPECT_TRUE(Has(with_app0.out, "Runtime: mount " + longest_guest + " -> /tmp\n"))
        << with_app0.out;

    setenv("TARVEX_ARGS", "one two", 1);
    const Result forwarded = RunProbe(dir, {boot, "--cpu-only", "--timeout", "0", "--guest-arg",
                                            "zero", "--guest-arg", "--help"});
    unsetenv("TARVEX_ARGS");
    // --help as an option's value is the guest's, not the program's own.
    EXPECT_EQ(forwarded.status, 7) << forwarded.out;
    EXPECT_TRUE(Has(forwarded.out, "Forwarding 5 arguments to guest:\n  argv[0] = /app0/eboot.bin\n"
                                   "  argv[1] = zero\n  argv[2] = --help\n  argv[3] = one\n"
                                   "  argv[4] = two\n"))
        << forwarded.out;
    // The environment's arguments count towards the same 62.
    std::string sixty_two;
    for (int i = 1; i <= 62; ++i) {
        sixty_two += "e" + std::to_string(i) + " ";
    }
    setenv("TARVEX_ARGS", sixty_two.c_str(), 1);
    const Result too_many = RunProbe(dir, {boot, "--cpu-only", "--guest-arg", "zero"});
    unsetenv("TARVEX_ARGS");
    EXPECT_EQ(too_many.status, 1);
    EXPECT_EQ(too_many.err, "ERROR: at most 62 guest arguments are taken (--guest-arg and "
                            "TARVEX_ARGS together); e62 from TARVEX_ARGS would be one more\n");
}

TEST(E2eLoader, TrapNamesTheLinkedModuleOfTheCaller) {
    TempDir dir;
    // The caller's return address is image offset 0x10f.
    BootWriter::BootImage one = StandardBoot(5, "AAAAAAAAAAA#libSceNothing");
    BootWriter::BootImage two = one;
    two.image[0x200] = 0x31, two.image[0x201] = 0xC0, two.image[0x202] = 0xC3; // return 0
    two.modules[0].size = 0x100;
    BootWriter::Module system;
    system.base = 0x100;
    system.size = two.image_size - 0x100;
    system.init_offset = 0x200;
    two.modules.push_back(system);
    const struct {
        const BootWriter::BootImage* boot;
        const char* line;
    } cases[] = {
        {&one, "Caller in linked module 0 (libc.prx): +0x10f\n"},
        {&two, "Caller in linked module 1 (system module): +0xf\n"},
    };
    for (const auto& c : cases) {
        const Result r = RunProbe(
            dir, {WriteBootFile(dir, "trap.bin", *c.boot), "--cpu-only", "--timeout", "0"});
        EXPECT_EQ(r.status, 20) << r.out << r.err;
        EXPECT_TRUE(Has(r.out, std::string("Caller return offset: 0x10f; first argument: 0x7\n") +
                                   c.line + "Runtime: _init_env="))
            << r.out;
        EXPECT_EQ(r.out.find("Caller in linked module"), r.out.rfind("Caller in linked module"));
    }
}

// Settings file and field-of-view sites: the guest's entry exits with the
// double at image offset 0x1800 (10.0 as written), so the status shows what
// start-up wrote there.
TEST(E2eLoader, GpuStartLoadsSettingsAndReachesFovSites) {
    TempDir dir;
    BootWriter::BootImage boot = StandardBoot(5);
    const int32_t site = int32_t(0x1800 - 0x10C), slot = int32_t(kSlot - 0x116);
    // clang-format off
    const uint8_t code[] = {0x48, 0x83, 0xEC, 0x08,                        // sub rsp, 8
                            0xF2, 0x0F, 0x10, 0x05, uint8_t(site), uint8_t(site >> 8),
                            uint8_t(site >> 16), uint8_t(site >> 24),       // movsd xmm0, [site]
                            0xF2, 0x0F, 0x2C, 0xF8,                        // cvttsd2si edi, xmm0
                            0xFF, 0x15, uint8_t(slot), uint8_t(slot >> 8),
                            uint8_t(slot >> 16), uint8_t(slot >> 24),       // call [slot]
                            0x0F, 0x0B};
    // clang-format on
    std::copy(std::begin(code), std::end(code), boot.image.begin() + kEntry);
    const double ten = 10.0;
    std::memcpy(boot.image.data() + 0x1800, &ten, sizeof(ten));
    const std::string path = WriteBootFile(dir, "fov.bin", boot);
    const std::string ini = dir.File("tarvex.ini");
    std::ofstream(ini) << "fov=150\n";

    ASSERT_TRUE(TestSupport::EnsureDisplay()); // without --cpu-only the window opens
    setenv("TARVEX_CONFIG", ini.c_str(), 1);
    setenv("TARVEX_FOV_SITES", "0x1800", 1);
    // Empty is unset: the GPU side's folders go to the --user folder, not
    // to the working folder's "user".
    setenv("TARVEX_GPU_USER_DIR", "", 1);
    const Result gpu = RunProbe(dir, {path, "--timeout", "0", "--user", dir.File("u")});
    unsetenv("TARVEX_GPU_USER_DIR");
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("u/cache"))) << gpu.out;
    EXPECT_FALSE(std::filesystem::exists(dir.File("user")));
    const Result cpu_only = RunProbe(dir, {path, "--cpu-only", "--timeout", "0"});
    unsetenv("TARVEX_FOV_SITES");
    unsetenv("TARVEX_CONFIG");

    EXPECT_EQ(gpu.status, 15) << gpu.out << gpu.err;
    EXPECT_TRUE(Has(gpu.out, "Settings: " + ini + "\n")) << gpu.out;
    EXPECT_TRUE(Has(gpu.out, "FOV: 1 sites\n")) << gpu.out;
    // The window opens with the presenter on it.
    EXPECT_TRUE(Has(gpu.out, "Window: Windowed\n")) << gpu.out;
    EXPECT_TRUE(Has(gpu.out, "GPU: window and Vulkan presenter ready; SDK ")) << gpu.out;
    EXPECT_EQ(cpu_only.status, 10) << cpu_only.out << cpu_only.err;
    EXPECT_FALSE(Has(cpu_only.out, "FOV:"));
    EXPECT_FALSE(Has(cpu_only.out, "GPU:"));
}

// The GPU side's folders and the notice it writes again at each start: a
// file where a folder belongs, or a folder where the notice belongs, is
// named in the program's own words, and the run goes on without it to the
// guest's own end.
TEST(E2eLoader, GpuStartGoesOnWithoutAFolderAFileTakes) {
    const struct {
        const char* place;
        bool folder; // a folder at place, else a file
        std::string line;
    } rows[] = {
        {"cache", false,
         "/cache (a file is in its place); the shader store, pipeline binaries and the driver "
         "pipeline cache are off this run\n"},
        {"log", false,
         "/log (a file is in its place); the validation layer's crash diagnostics are off this "
         "run\n"},
        {"custom_trophy/Notice.txt", true,
         "/custom_trophy/Notice.txt (Is a directory); it is left as it is\n"},
    };
    ASSERT_TRUE(TestSupport::EnsureDisplay()); // without --cpu-only the window opens
    for (const auto& row : rows) {
        SCOPED_TRACE(row.place);
        TempDir dir;
        const std::string path = WriteBootFile(dir, "exit.bin", StandardBoot(5));
        const std::string user = dir.File("u");
        const std::filesystem::path at = user + "/" + row.place;
        std::filesystem::create_directories(at.parent_path());
        if (row.folder) {
            std::filesystem::create_directory(at);
        } else {
            std::ofstream(at) << "mine";
        }
        setenv("TARVEX_GPU_USER_DIR", "", 1);
        const Result r = RunProbe(dir, {path, "--timeout", "300", "--user", user});
        unsetenv("TARVEX_GPU_USER_DIR");
        EXPECT_TRUE(Has(r.out, "Runtime: guest requested exit(" + std::to_string(r.status) + ")"))
            << r.out << r.err;
        const std::string said = (row.folder ? "Files: cannot write "
                                             : "Files: cannot make the "
                                               "folder ") +
                                 user + row.line;
        EXPECT_TRUE(Has(r.out, said)) << said << "\n" << r.out << r.err;
        EXPECT_EQ(std::filesystem::is_directory(at), row.folder);
        EXPECT_FALSE(Has(r.out + r.err, "filesystem error")) << r.out << r.err;
    }
}

TEST(E2eLoader, ProcessorReportIsASingleArgumentMode) {
    TempDir dir;
    setenv("TARVEX_CPU_CHECK", "0", 1);
    const Result report = RunProbe(dir, {"--cpu-features"});
    // With a second argument it is refused as the mode that stands alone.
    const Result not_a_mode = RunProbe(dir, {"--cpu-features", "--cpu-only"});
    unsetenv("TARVEX_CPU_CHECK");
    EXPECT_EQ(report.status, 0);
    EXPECT_EQ(report.out, "CPU: complete\n");
    EXPECT_EQ(not_a_mode.status, 1);
    EXPECT_EQ(not_a_mode.err, "ERROR: --cpu-features stands alone: " + ProbePath() +
                                  " --cpu-features, with no other argument\n");
}

// The demo guest with --cpu-only, on this machine without a sound card:
// with its application folder every check passes; without it the file and
// movie steps fail, the movie's waits are not made (the watchdog's 120 s
// would end a run that waited) and the guest's own exit(1) ends the run.
// A threads or event-queue step failed on purpose (fail_step=...) is the
// same: the waits after it are not made (one would wait with no limit, the
// other out its 240 s) and count as failed. No line of the sound library's
// own reaches the output.
TEST(E2eLoader, DemoGuestPassesItsChecks) {
    const char* demo = DemoPath();
    if (demo == nullptr) {
        GTEST_SKIP() << "the demo folder is not part of this build";
    }
    const std::string app0 = std::string(demo).substr(0, std::string(demo).rfind('/')) + "/app0";
    const std::string not_waited = " (not waited for: a step before it failed)\n";
    const struct {
        const char* name;
        bool with_app0;
        int status;
        std::vector<std::string> shown;
        std::vector<std::string> absent;
        const char* fail_step = nullptr;
    } cases[] = {
        {"with its folder",
         true,
         0,
         {"demo: all checks passed; exit(0)\n", "demo: ok   reads the save file back\n",
          // Newest handler first, then the report.
          "demo: __cxa_atexit handler ran with argument 42\n"
          "demo: atexit handler ran\n"
          "Runtime: _init_env=0, atexit=1, __cxa_atexit=1, registered handlers=2\n"
          "Runtime: static guards acquired=1, released=1\n"},
         {"demo: FAIL", "ALSA lib"}},
        {"without its folder",
         false,
         1,
         {"demo: FAIL movie added\n",
          "demo: FAIL movie ready with a video and an audio stream" + not_waited,
          "demo: FAIL the player reported StateStop at the end of the movie" + not_waited,
          "demo: checks failed; exit(1)\nRuntime: guest requested exit(1)\n"},
         {"(after waiting", "STOP:", "ALSA lib"}},
        {"its threads failed on purpose",
         true,
         1,
         {"demo: the threads' event flag is set on no flag on purpose (fail_step=threads)\n",
          "demo: FAIL event flag set releases the threads\n",
          "demo: FAIL every thread handed over through the condition variable" + not_waited,
          "demo: FAIL semaphore collected one unit per thread" + not_waited,
          "demo: FAIL threads joined, each with its own checks passed" + not_waited,
          "demo: the thread objects stay: threads not joined may still use them\n",
          "demo: ok   reads the save file back\n",
          "demo: checks failed; exit(1)\nRuntime: guest requested exit(1)\n"},
         {"(after waiting", "STOP:", "thread objects released"},
         "fail_step=threads"},
        {"its event queue failed on purpose",
         true,
         1,
         {"demo: the timer is added to no queue on purpose (fail_step=equeue)\n",
          "demo: FAIL sceKernelAddTimerEvent with a 20 ms period\n",
          "demo: ok   a thread triggers the user event\n",
          "demo: FAIL the wait returns the user event: ident, filter -11, EV_CLEAR, udata" +
              not_waited,
          "demo: FAIL the wait returns the timer: ident, filter -7, EV_CLEAR, count, udata" +
              not_waited,
          "demo: ok   threads joined, each with its own checks passed\n",
          "demo: checks failed; exit(1)\nRuntime: guest requested exit(1)\n"},
         {"(after waiting", "STOP:"},
         "fail_step=equeue"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<std::string> args = {demo, "--cpu-only", "--timeout", "0"};
        if (c.with_app0) {
            args.insert(args.end(), {"--app0", app0, "--user", dir.File("user")});
        }
        if (!c.with_app0 || c.fail_step != nullptr) {
            args[3] = "120";
        }
        if (c.fail_step != nullptr) {
            args.insert(args.end(), {"--guest-arg", c.fail_step});
        }
        const Result r = RunProbe(dir, args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (const std::string& line : c.shown) {
            EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
        }
        for (const std::string& part : c.absent) {
            EXPECT_FALSE(Has(r.out + r.err, part)) << part << "\n" << r.out << r.err;
        }
    }
}

// What sits below the user folder where a kept file or a game's folder
// belongs never holds or stops the demo: a named pipe where a file is read
// or kept, a file where a folder belongs. Each is named with its path and
// left as it was, and the run ends well within the watchdog's limit (a held
// run would end at it, with its STOP line).
TEST(E2eLoader, WhatSitsInTheUserFolderNeverHoldsTheRun) {
    const char* demo = DemoPath();
    if (demo == nullptr) {
        GTEST_SKIP() << "the demo folder is not part of this build";
    }
    const std::string app0 = std::string(demo).substr(0, std::string(demo).rfind('/')) + "/app0";
    enum Made { Pipe, File };
    const struct {
        const char* place; // below the user folder
        Made made;
        std::string line; // after the user folder's path
    } rows[] = {
        {"trophies.dat", Pipe,
         "/trophies.dat (a named pipe, not a regular file); nothing unlocked from it, and it is "
         "left as it is\n"},
        {"trophy_names.txt", Pipe,
         "/trophy_names.txt (a named pipe, not a regular file); the notices show the trophies' "
         "numbers, and it is left as it is\n"},
        {"savedata/1/TVXD00001/DEMOSAVE.sce_sys/param.bin", Pipe,
         "/savedata/1/TVXD00001/DEMOSAVE.sce_sys/param.bin: not a regular file\n"},
        {"temp0", File, "/temp0 (a file is in its place); the game has no /temp0 this run\n"},
        {"data", File, "/data (a file is in its place); the game has no /data this run\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.place);
        TempDir dir;
        const std::string user = dir.File("user");
        const std::filesystem::path at = user + "/" + row.place;
        std::filesystem::create_directories(at.parent_path());
        if (row.made == Pipe) {
            ASSERT_EQ(mkfifo(at.c_str(), 0644), 0);
        } else {
            std::ofstream(at) << "mine";
        }
        const Result r =
            RunProbe(dir, {demo, "--cpu-only", "--timeout", "300", "--app0", app0, "--user", user});
        EXPECT_FALSE(Has(r.out + r.err, "STOP: watchdog timeout")) << r.out << r.err;
        EXPECT_GE(r.status, 0) << r.err;
        EXPECT_TRUE(Has(r.out, user + row.line)) << user + row.line << "\n" << r.out;
        EXPECT_EQ(std::filesystem::is_fifo(at), row.made == Pipe);
        EXPECT_EQ(std::filesystem::is_regular_file(at), row.made == File);
    }
}

// A kept file linked elsewhere (a synced folder) stays a link, and what the
// run keeps goes to the file it names: the demo's unlock of trophy 1 joins
// the unlocks that file held.
TEST(E2eLoader, AKeptFileLinkedElsewhereIsWrittenThroughItsLink) {
    const char* demo = DemoPath();
    if (demo == nullptr) {
        GTEST_SKIP() << "the demo folder is not part of this build";
    }
    const std::string app0 = std::string(demo).substr(0, std::string(demo).rfind('/')) + "/app0";
    TempDir dir;
    const std::string user = dir.File("user");
    const std::string synced = dir.File("synced");
    std::filesystem::create_directories(user);
    std::filesystem::create_directories(synced);
    // The unlock file of earlier builds: the bitmap alone, trophy 5 set.
    std::string bitmap(16, '\0');
    bitmap[0] = char(1 << 5);
    std::ofstream(synced + "/trophies.dat", std::ios::binary) << bitmap;
    std::filesystem::create_symlink(synced + "/trophies.dat", user + "/trophies.dat");
    const Result r =
        RunProbe(dir, {demo, "--cpu-only", "--timeout", "300", "--app0", app0, "--user", user});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Runtime: trophy 1 unlocked\n")) << r.out;
    EXPECT_TRUE(std::filesystem::is_symlink(user + "/trophies.dat"));
    const std::string kept = TestSupport::ReadTextFile(synced + "/trophies.dat");
    ASSERT_EQ(kept.size(), 32u);
    EXPECT_EQ(kept[0], char(1 << 5 | 1 << 1));
}

// The save-data title comes from the application folder's param.sfo:
// INSTALL_DIR_SAVEDATA, else TITLE_ID. The demo's save lands under it.
TEST(E2eLoader, SaveTitleComesFromParamSfo) {
    const char* demo = DemoPath();
    if (demo == nullptr) {
        GTEST_SKIP() << "the demo folder is not part of this build";
    }
    const std::string demo_app0 =
        std::string(demo).substr(0, std::string(demo).rfind('/')) + "/app0";
    const struct {
        bool install_dir;
        const char* folder;
    } cases[] = {{true, "TRVX00002"}, {false, "TRVX00001"}};
    for (const auto& c : cases) {
        TempDir dir;
        const std::string app0 = dir.File("app0");
        std::filesystem::copy(demo_app0, app0, std::filesystem::copy_options::recursive);
        TestSfo::SfoWriter sfo;
        sfo.Text("CATEGORY", "gd").Text("TITLE_ID", "TRVX00001");
        if (c.install_dir) {
            sfo.Text("INSTALL_DIR_SAVEDATA", "TRVX00002");
        }
        ASSERT_TRUE(sfo.Write(app0 + "/sce_sys/param.sfo"));
        const Result r = RunProbe(dir, {demo, "--cpu-only", "--timeout", "0", "--app0", app0,
                                        "--user", dir.File("user")});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const std::string saves = dir.File("user/savedata/1");
        EXPECT_TRUE(std::filesystem::is_directory(saves + "/" + c.folder)) << c.folder;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(saves),
                                std::filesystem::directory_iterator()),
                  1);
    }
}

// Damaged boot files end with a message and exit code, never a crash.
TEST(E2eLoader, DamagedFilesNeverCrashTheLoader) {
    TempDir dir;
    BootWriter::BootImage boot = StandardBoot(5);
    boot.bindings = {};
    boot.tls = {0x1000, 8, 16, 8};
    std::vector<uint64_t> ends;
    const std::vector<uint8_t> header = BootWriter::Header(boot, &ends);
    const std::string good = WriteBootFile(dir, "good.bin", boot);
    const std::string bytes = TestSupport::ReadTextFile(good);
    const std::string path = dir.File("damaged.bin");
    auto write = [&](const std::string& data) { std::ofstream(path, std::ios::binary) << data; };

    ends.push_back(bytes.size() - 1); // inside the image
    for (uint64_t cut : ends) {
        if (cut >= bytes.size()) {
            continue;
        }
        for (uint64_t at : {cut - 1, cut}) {
            write(bytes.substr(0, at));
            const Result r = RunProbe(dir, {path, "--cpu-only", "--timeout", "0"});
            SCOPED_TRACE(at);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_TRUE(Has(r.err, "ERROR: ")) << r.err;
        }
    }

    // Byte flips in the header and tables, except the fields that choose
    // which guest code runs (entry, module initialiser, relocation kind and
    // target): running damaged guest code is the fault handler's business.
    auto protected_byte = [&](uint64_t i) {
        const uint64_t relocations = header.size() - 32;
        return (i >= 16 && i < 24) || (i >= 120 && i < 128) ||
               (i >= relocations + 8 && i < relocations + 24);
    };
    std::mt19937 random(1234);
    for (int n = 0; n < 150; ++n) {
        uint64_t i;
        do {
            i = random() % header.size();
        } while (protected_byte(i));
        std::string damaged = bytes;
        damaged[i] = char(damaged[i] ^ (1 << (random() % 8)));
        write(damaged);
        const Result r = RunProbe(dir, {path, "--cpu-only", "--timeout", "0"});
        SCOPED_TRACE(i);
        EXPECT_GE(r.status, 0) << "killed by a signal";
        EXPECT_TRUE(r.status == 1 || r.status == 7 || r.status == 20 || r.status == 21)
            << r.status << r.err;
    }
}

// The instruction rewrite through the real binary: two lzcnt sites, one a
// breakpoint and one a jump to a stub, give the same exit status as the
// original code.
TEST(E2eLoader, InstructionRewriteKeepsTheResult) {
    TempDir dir;
    BootWriter::BootImage boot = StandardBoot(5);
    const int32_t disp = int32_t(kSlot - (kEntry + 25 + 6)); // the call sits at entry + 25
    // clang-format off
    const uint8_t code[] = {
        0x48, 0x83, 0xEC, 0x08,             // sub rsp, 8
        0xB9, 0xF0, 0x00, 0x00, 0x00,       // mov ecx, 0xF0
        0xF3, 0x0F, 0xBD, 0xC1,             // lzcnt eax, ecx     (breakpoint site)
        0xBA, 0x00, 0x01, 0x00, 0x00,       // mov edx, 0x100
        0xF3, 0x48, 0x0F, 0xBD, 0xFA,       // lzcnt rdi, rdx     (jump site)
        0x01, 0xC7,                         // add edi, eax
        0xFF, 0x15, uint8_t(disp), uint8_t(disp >> 8), uint8_t(disp >> 16), uint8_t(disp >> 24),
        0x0F, 0x0B};
    // clang-format on
    static_assert(sizeof(code) == 33);
    std::copy(std::begin(code), std::end(code), boot.image.begin() + kEntry);
    const std::string boot_path = WriteBootFile(dir, "isa.bin", boot);

    // The table: a 64-byte header and one 64-byte record per site.
    std::vector<uint8_t> table(64 + 2 * 64, 0);
    std::memcpy(table.data(), "ZRISA1\0\0", 8);
    const uint64_t size = boot.image_size;
    std::memcpy(table.data() + 8, &size, 8);
    std::vector<uint8_t> image = boot.image;
    image.resize(size, 0);
    sha256(image.data(), image.size(), table.data() + 16);
    const uint32_t count = 2;
    std::memcpy(table.data() + 48, &count, 4);
    auto record = [&](int index, uint64_t offset, uint8_t length, uint8_t width, uint8_t form,
                      uint8_t dst, uint8_t src) {
        uint8_t* r = table.data() + 64 + 64 * index;
        std::memcpy(r, &offset, 8);
        r[8] = length;
        r[9] = 3; // lzcnt
        r[10] = width;
        r[11] = form;
        r[12] = dst;
        r[13] = src;
        r[14] = r[16] = r[17] = 255;
        std::memcpy(r + 32, image.data() + offset, length);
    };
    record(0, kEntry + 9, 4, 32, 2, 0, 1);  // breakpoint
    record(1, kEntry + 18, 5, 64, 0, 7, 2); // jump to a stub
    const std::string table_path = dir.File("isa.tbl");
    std::ofstream(table_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(table.data()), table.size());

    const Result native = RunProbe(dir, {boot_path, "--cpu-only", "--timeout", "0"});
    EXPECT_EQ(native.status, 24 + 55) << native.out << native.err;

    setenv("TARVEX_ISA_REWRITE", "1", 1);
    const Result rewritten =
        RunProbe(dir, {boot_path, "--cpu-only", "--timeout", "0", "--isa-rewrite", table_path});
    unsetenv("TARVEX_ISA_REWRITE");
    EXPECT_EQ(rewritten.status, 24 + 55) << rewritten.out << rewritten.err;
    EXPECT_TRUE(Has(rewritten.out,
                    "ISA: forced rewrite of all 2 sites (TARVEX_ISA_REWRITE=1), 0 skipped\n"))
        << rewritten.out;
    EXPECT_TRUE(Has(rewritten.out, "ISA: hits by instruction: lzcnt 2\n")) << rewritten.out;

    // A table made for other bytes is refused.
    table[16] ^= 1;
    std::ofstream(table_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(table.data()), table.size());
    setenv("TARVEX_ISA_REWRITE", "LZCNT", 1);
    const Result mismatch =
        RunProbe(dir, {boot_path, "--cpu-only", "--timeout", "0", "--isa-rewrite", table_path});
    unsetenv("TARVEX_ISA_REWRITE");
    EXPECT_EQ(mismatch.status, 20);
    EXPECT_TRUE(
        Has(mismatch.out, "STOP: this CPU lacks LZCNT and no rewrite table matches the image\n"))
        << mismatch.out;
}
