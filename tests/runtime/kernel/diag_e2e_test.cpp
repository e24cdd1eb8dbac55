// The real tarvex-probe on boot files made here: a spinning entry ended by the
// watchdog, an entry that writes to its read-only page, and a waiting guest
// stopped by the RAM guard.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tools/bootwriter/bootwriter.h"

namespace {

using ProbeRun = TestSupport::ProgramRun;

// Image: code page (rx) with a return at 0x20, "return 0" at 0x30 and the
// entry at 0x100; a read-only page at 0x1000 (the process parameters); a
// writable page at 0x2000.
std::string WriteBoot(const std::string& dir, const std::vector<uint8_t>& entry) {
    BootWriter::BootImage b;
    b.image_size = 0x3000;
    b.entry_offset = 0x100;
    b.image.assign(b.image_size, 0);
    b.image[0x20] = 0xC3;
    b.image[0x30] = 0x31, b.image[0x31] = 0xC0, b.image[0x32] = 0xC3;
    std::copy(entry.begin(), entry.end(), b.image.begin() + 0x100);
    b.segments = {{0, 0x1000, 5}, {0x1000, 0x1000, 4}, {0x2000, 0x1000, 6}};
    BootWriter::Module m;
    m.size = b.image_size;
    m.init_offset = 0x30;
    b.modules = {m};
    b.procparam_offset = 0x1000;
    const std::string path = dir + "/boot.bin";
    std::string error;
    EXPECT_TRUE(BootWriter::WriteFile(b, path, &error)) << error;
    return path;
}

// Started in the test's folder, where its default user folder is made.
ProbeRun RunProbe(const std::string& dir, std::vector<std::string> args) {
    const char* probe = std::getenv("TARVEX_PROBE");
    args.insert(args.begin(), probe ? probe : TARVEX_PROBE_DEFAULT);
    return TestSupport::RunProgram(std::move(args), dir, TestSupport::Streams::Separate, dir);
}

using TestSupport::TempDir;

TEST(E2eDiag, WatchdogStopsASpinningGuestWithThreadStacks) {
    TempDir dir;
    const std::string boot = WriteBoot(dir.path(), {0xEB, 0xFE}); // jmp $
    const ProbeRun r = RunProbe(dir.path(), {boot, "--cpu-only", "--timeout", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string stop = "\nSTOP: watchdog timeout after 1 seconds; thread stacks:\n";
    const std::size_t at = r.err.find(stop);
    ASSERT_NE(at, std::string::npos) << r.err;
    int threads = 0;
    for (std::size_t p = at; (p = r.err.find("\nthread ", p)) != std::string::npos; ++p) {
        ++threads;
    }
    EXPECT_GE(threads, 2) << r.err;
    EXPECT_NE(r.err.find("     0 guest offset 0x100\n", at), std::string::npos) << r.err;
}

TEST(E2eDiag, GuestWriteToReadOnlyPageIsAFatalFault) {
    TempDir dir;
    // mov byte [rip + 0xEF9], 1: the first byte of the read-only page.
    const std::string boot = WriteBoot(dir.path(), {0xC6, 0x05, 0xF9, 0x0E, 0x00, 0x00, 0x01});
    const ProbeRun r = RunProbe(dir.path(), {boot, "--cpu-only"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find(" at guest offset 0x100 (thread "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("Fault: write access to 0x", 0), 0u) << r.err;
}

// The machine's memory in MiB, as /proc/meminfo states it.
uint64_t MemTotalMib() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t kib = 0;
    while (in >> key >> kib && key != "MemTotal:") {
        in.ignore(1 << 10, '\n');
    }
    return kib >> 10;
}

// Both runs start with a guest that waits for its status on its standard
// input. A guard above the machine's memory stops its run with status 3 and
// its line (after four readings a quarter of a second apart; the watchdog's
// minute is the deadline, ending a run the guard missed with status 0). The
// run without a guard, started first, has lived as long and still waits, and
// ends with the guest's status once given.
TEST(E2eDiag, RamGuardAboveTheMachinesMemoryStopsTheRun) {
    const uint64_t total = MemTotalMib();
    ASSERT_GT(total, 0u);
    const std::string guard = std::to_string(total + 1024);
    TempDir off_dir, on_dir;
    auto start = [](const TempDir& dir, const std::string& guard_mb, const char* timeout) {
        setenv("TARVEX_RAM_GUARD_MB", guard_mb.c_str(), 1);
        const char* probe = std::getenv("TARVEX_PROBE");
        auto run = std::make_unique<TestSupport::StartedProgram>(
            std::vector<std::string>{probe ? probe : TARVEX_PROBE_DEFAULT, TARVEX_WAIT_GUEST,
                                     "--cpu-only", "--timeout", timeout, "--user", dir / "user"},
            dir.path().string());
        unsetenv("TARVEX_RAM_GUARD_MB");
        return run;
    };
    const auto unguarded = start(off_dir, "0", "0");
    const auto guarded = start(on_dir, guard, "60");

    const TestSupport::ProgramRun stopped = guarded->Wait();
    EXPECT_EQ(stopped.status, 3) << stopped.out << stopped.err;
    // Said at start, before the stop.
    const std::size_t said = stopped.err.find(
        "Runtime: the RAM guard (TARVEX_RAM_GUARD_MB) of " + guard +
        " MiB is above the machine's memory of " + std::to_string(total) +
        " MiB: it will stop this run within about a second (TARVEX_RAM_GUARD_MB=0: off)\n");
    const std::size_t at = stopped.err.find("STOP: system RAM almost exhausted (");
    ASSERT_NE(at, std::string::npos) << stopped.err;
    EXPECT_LT(said, at) << stopped.err;
    EXPECT_NE(stopped.err.find(" MiB free, guard " + guard +
                                   " MiB); quitting before the system stops responding "
                                   "(TARVEX_RAM_GUARD_MB=0: off)\n",
                               at),
              std::string::npos)
        << stopped.err;

    EXPECT_TRUE(unguarded->Running());
    EXPECT_TRUE(unguarded->Send(7));
    const TestSupport::ProgramRun ended = unguarded->Wait();
    EXPECT_EQ(ended.status, 7) << ended.out << ended.err;
    EXPECT_EQ(ended.err.find("STOP: system RAM"), std::string::npos) << ended.err;
    EXPECT_EQ(ended.err.find("RAM guard"), std::string::npos) << ended.err;
}

} // namespace
