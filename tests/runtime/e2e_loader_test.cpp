// The real tarvex-probe binary on boot files made here: exit codes, STOP
// reports, --check-imports, --strict-imports, options, the demo guest, and
// damaged files that must never crash the loader.
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "loader_fixture.h"

// Runs the loader as a separate process and judges it by its exit status and captured output. Boot
// images built in memory are written into a TempDir, RunProbe starts the binary there with stdout
// and stderr sent to files, and the tests compare the returned Result with expected text. The
// child gets this process's environment through environ, so a variable set before a run reaches
// the loader. Because the loader runs in its own process, a crash shows up as a negative status
// and does not end the test program.
extern char** environ;

using namespace loader_test;

namespace {

struct Result {
    // Stays -1 when the process could not be started, so a failed spawn never looks like a normal
    // exit code.
    int status = -1; // exit code, or -signal
    std::string out;
    std::string err;
};

// Reads the whole file in binary mode. A file that cannot be opened gives an empty string, not an
// error.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Takes the arguments without the program name, puts that in front, waits for the process to end
// and returns its status and output. Runs in the same TempDir share the two output files, so each
// run replaces the text of the one before.
Result RunProbe(const TempDir& dir, std::vector<std::string> args) {
    const char* probe = std::getenv("TARVEX_PROBE");
    // posix_spawn does not search PATH, so the fallback name is looked up in the current
    // directory.
    args.insert(args.begin(), probe != nullptr ? probe : "tarvex-probe");
    std::vector<char*> argv;
    for (std::string& a : args) {
        // These pointers refer into the strings of args, so args must not change from here until
        // the spawn.
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const std::string out = dir.File("stdout"), err = dir.File("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Files are used instead of pipes, so the child cannot block on a full pipe while this process
    // sits in waitpid.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    Result r;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A signal is stored negated: a child killed by signal 11 gives -11, which no exit code
        // can equal.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
}

// Matches one unbroken piece of text. An expected string of several lines therefore also pins that
// those lines follow each other directly, while separate calls say nothing about order.
bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(E2eLoader, GuestExitStatusIsTheProcessStatus) {
    TempDir dir;
    const std::string path = dir.Write("exit.bin", StandardBoot(5));
    // The expected 7 is the number the guest passes to exit, handed on as the status of the loader
    // process.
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
    const std::string path = dir.Write("trap.bin", StandardBoot(2, "AAAAAAAAAAA#libSceNothing"));
    const Result r = RunProbe(dir, {path, "--cpu-only", "--timeout", "0"});
    EXPECT_EQ(r.status, 20) << r.out << r.err;
    // Name, API line and caller line are checked as one string, so the report must keep this order
    // with nothing in between.
    EXPECT_TRUE(Has(r.out, "STOP: first unsupported PS4 import: AAAAAAAAAAA#libSceNothing (index 0)\n"
                           "API: name not resolved; see analysis.json import_name_hints\n"
                           "Caller return offset: 0x10f; first argument: 0x7\n"));
    EXPECT_TRUE(Has(r.out, "Original guest entry instructions executed; game initialization is "
                           "incomplete.\n"));

    // Every import becomes a trap under --strict-imports, even exit.
    const std::string exit_boot = dir.Write("exit.bin", StandardBoot(5));
    // The same kind of boot file ends with 7 without this option. Here the run stops at the exit
    // import itself, and since that name is known the report says "API: exit" instead of the
    // unresolved text.
    const Result strict = RunProbe(dir, {exit_boot, "--cpu-only", "--strict-imports", "--timeout", "0"});
    EXPECT_EQ(strict.status, 20) << strict.out << strict.err;
    EXPECT_TRUE(Has(strict.out, "STOP: first unsupported PS4 import: uMei1W9uyNo#libc (index 0)\n"
                                "API: exit\n"));
}

TEST(E2eLoader, CheckImportsListsTheMissingOnes) {
    TempDir dir;
    BootWriter::BootImage missing = StandardBoot(5, "AAAAAAAAAAA#libSceNothing");
    missing.relocations.push_back({kSlot + 8, 1, 0, 0}); // listed once
    const Result r = RunProbe(dir, {dir.Write("m.bin", missing), "--cpu-only", "--check-imports"});
    EXPECT_EQ(r.status, 1);
    // Compares everything from the first MISSING to the end of the output, so a second entry for
    // the same import or any later text fails. If the word is absent, substr throws and the test
    // fails that way.
    EXPECT_EQ(r.out.substr(r.out.find("MISSING")),
              "MISSING: AAAAAAAAAAA#libSceNothing (name not resolved; see analysis.json "
              "import_name_hints)\nImports: 1 missing\n");
    const Result none =
        RunProbe(dir, {dir.Write("ok.bin", StandardBoot(5)), "--cpu-only", "--check-imports"});
    EXPECT_EQ(none.status, 0);
    EXPECT_TRUE(Has(none.out, "Imports: 0 missing\n"));
    // The check must end before guest code starts. The status 0 agrees, as a real run of this
    // image would return 7.
    EXPECT_FALSE(Has(none.out, "Entering"));
}

TEST(E2eLoader, OptionsUsageAndArguments) {
    TempDir dir;
    const std::string boot = dir.Write("exit.bin", StandardBoot(5));
    // Each row holds the arguments, the expected status and a piece of stderr. An option that
    // lacks its value, as in the --app0 row, is reported as unknown.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* err;
    } cases[] = {
        {{}, 1, "Usage: "},
        {{boot, "--app0"}, 1, "Unknown option: --app0\n"},
        {{boot, "--bogus"}, 1, "Unknown option: --bogus\n"},
        {{boot, "--mount", "=x"}, 1, "Bad --mount (guest=host, at most 8): =x\n"},
        {{boot, "--mount", "x="}, 1, "Bad --mount (guest=host, at most 8): x=\n"},
        {{boot, "--content-profile", dir.File("none")}, 1, "ERROR: cannot open content profile\n"},
        {{boot, "--content-profile", boot}, 1, "ERROR: invalid content profile\n"},
        {{dir.File("none.bin")}, 1, "ERROR: cannot open boot file; run prepare.py first\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        // The empty row tests the usage text and has no first element to insert after. For the
        // others, {boot, --app0} becomes {boot, --cpu-only, --app0}, so --app0 still has no value
        // behind it.
        if (!args.empty()) {
            args.insert(args.begin() + 1, "--cpu-only"); // keeps a trailing option last
        }
        const Result r = RunProbe(dir, args);
        SCOPED_TRACE(c.err);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(Has(r.err, c.err)) << r.err;
    }
    // Mounts /g0 to /g7 fill the eight places, so the ninth, /g8, is refused with the same message
    // as a malformed one.
    std::vector<std::string> nine = {boot};
    for (int i = 0; i < 9; ++i) {
        nine.insert(nine.end(), {"--mount", "/g" + std::to_string(i) + "=/tmp"});
    }
    const Result r = RunProbe(dir, nine);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.err, "Bad --mount (guest=host, at most 8): /g8=/tmp\n"));

    // The child inherits this variable. It is removed right after the run so that later runs do
    // not forward the same words.
    setenv("TARVEX_ARGS", "one two", 1);
    const Result forwarded =
        RunProbe(dir, {boot, "--cpu-only", "--timeout", "x", "--guest-arg", "zero"});
    unsetenv("TARVEX_ARGS");
    EXPECT_EQ(forwarded.status, 7);
    // The count of 4 is argv[0], one --guest-arg and the two words split from TARVEX_ARGS, with
    // the command line value ahead of those words. Ending with 7 also shows that the non-numeric
    // timeout did not stop the run.
    EXPECT_TRUE(Has(forwarded.out, "Forwarding 4 arguments to guest:\n  argv[0] = /app0/eboot.bin\n"
                                   "  argv[1] = zero\n  argv[2] = one\n  argv[3] = two\n"));
}

TEST(E2eLoader, DemoGuestPassesItsChecks) {
    TempDir dir;
    const char* demo = std::getenv("TARVEX_DEMO");
    if (demo == nullptr) {
        GTEST_SKIP() << "the demo folder is not part of this build";
    }
    // Swaps the last path component for app0: a demo at /d/demo.bin uses the folder /d/app0.
    const std::string app0 = std::string(demo).substr(0, std::string(demo).rfind('/')) + "/app0";
    const Result r = RunProbe(dir, {demo, "--cpu-only", "--timeout", "0", "--app0", app0,
                                    "--user", dir.File("user")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "demo: all checks passed; exit(0)\n")) << r.out;
    EXPECT_FALSE(Has(r.out, "demo: FAIL"));
    EXPECT_TRUE(Has(r.out, "demo: ok   reads the save file back\n")) << r.out;
    // Newest handler first, then the report.
    EXPECT_TRUE(Has(r.out, "demo: __cxa_atexit handler ran with argument 42\n"
                           "demo: atexit handler ran\n"
                           "Runtime: _init_env=0, atexit=1, __cxa_atexit=1, registered handlers=2\n"
                           "Runtime: static guards acquired=1, released=1\n"));
}

// Damaged boot files end with a message and exit code, never a crash.
TEST(E2eLoader, DamagedFilesNeverCrashTheLoader) {
    TempDir dir;
    BootWriter::BootImage boot = StandardBoot(5);
    boot.bindings = {};
    boot.tls = {0x1000, 8, 16, 8};
    std::vector<uint64_t> ends;
    const std::vector<uint8_t> header = BootWriter::Header(boot, &ends);
    const std::string good = dir.Write("good.bin", boot);
    const std::string bytes = ReadFile(good);
    const std::string path = dir.File("damaged.bin");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the loader opens it. Opening it also discards the previous contents.
    auto write = [&](const std::string& data) { std::ofstream(path, std::ios::binary) << data; };

    ends.push_back(bytes.size() - 1); // inside the image
    for (uint64_t cut : ends) {
        // A cut at or past the full size would leave the file undamaged, and the loader would have
        // no error to report.
        if (cut >= bytes.size()) {
            continue;
        }
        // Keeping cut bytes ends the file exactly on the boundary, and cut - 1 drops the last byte
        // before it. Both must be refused with status 1.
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
        // The last 32 header bytes are taken as the relocation record, and its bytes 8 to 23 are
        // protected. With a 200-byte header it starts at 168, so 176 to 191 are left alone.
        // Changing the header layout or the number of relocations means updating these offsets.
        const uint64_t relocations = header.size() - 32;
        return (i >= 16 && i < 24) || (i >= 120 && i < 128) ||
               (i >= relocations + 8 && i < relocations + 24);
    };
    // The fixed seed gives the same sequence on every run, so a failure can be repeated.
    std::mt19937 random(1234);
    for (int n = 0; n < 150; ++n) {
        uint64_t i;
        do {
            i = random() % header.size();
        } while (protected_byte(i));
        // Starts from the intact bytes each time, so every file carries exactly one flipped bit
        // and damage does not build up.
        std::string damaged = bytes;
        damaged[i] = char(damaged[i] ^ (1 << (random() % 8)));
        write(damaged);
        const Result r = RunProbe(dir, {path, "--cpu-only", "--timeout", "0"});
        SCOPED_TRACE(i);
        // Catches both a signal and a failed start, since each leaves a negative status.
        EXPECT_GE(r.status, 0) << "killed by a signal";
        // A flip may do no harm, so the guest's normal exit 7 is accepted next to the loader's own
        // stop codes.
        EXPECT_TRUE(r.status == 1 || r.status == 7 || r.status == 20 || r.status == 21)
            << r.status << r.err;
    }
}
