// The resolver's own guest entries (exit handlers, static guards, memory
// functions), name lookups and the param.sfo reader.
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/runtime/loader/loader_fixture.h"
#include "runtime/media/ajm.h"
#include "runtime/services/audioout.h"
#include "runtime/services/content.h"
#include "runtime/services/file.h"
#include "runtime/kernel/kernel.h"
#include "runtime/memory/memory.h"
#include "runtime/loader/nid.h"
#include "runtime/services/pad.h"
#include "runtime/loader/resolver.h"
#include "runtime/services/rtc.h"
#include "runtime/loader/runtime.h"
#include "runtime/services/savedata.h"
#include "runtime/services/services.h"
#include "runtime/loader/startup.h"
#include "runtime/kernel/sync.h"
#include "runtime/media/videodec.h"
#include "runtime/loader/task_idle.h"
#include "runtime/kernel/thread.h"

namespace {

// Drives the runtime the way a guest program would: a function is looked up by its import name,
// cast to the guest calling convention and called. Exit handlers report through a shared list and
// their table outlives a single call, so the order of steps matters there. Whatever ends the
// process or lowers its limits runs in a death test's child, which keeps those effects out of
// later tests. The rest checks name lookup, the order of the module registry, the param.sfo reader
// and the restart command.
template <typename F>
F Glue(const char* import_name) {
    runtime_start(1);
    void* f = runtime_resolve(import_name, false);
    EXPECT_NE(f, nullptr) << import_name;
    return reinterpret_cast<F>(f);
}

using atexit_fn = GUEST_ABI int (*)(void*);
using cxa_atexit_fn = GUEST_ABI int (*)(void*, void*, void*);
using guard_fn = GUEST_ABI int (*)(uint64_t*);
using guard_void_fn = GUEST_ABI void (*)(uint64_t*);

// Arguments of the handlers in the order they ran; it is cleared before each run whose result is
// compared.
std::vector<int> ran;
GUEST_ABI void Record(void* argument) {
    ran.push_back(static_cast<int>(reinterpret_cast<intptr_t>(argument)));
}
GUEST_ABI void RegisterAnother(void*) {
    // 100 marks this handler itself. Glue starts the runtime again in the middle of the run, and
    // the expected order 100, 7, 2 shows that handlers already registered must survive that.
    ran.push_back(100);
    Glue<cxa_atexit_fn>("tsvEmnenz48#libc")(reinterpret_cast<void*>(&Record),
                                            reinterpret_cast<void*>(7), nullptr);
}

} // namespace

TEST(LoaderGlue, ExitHandlersRunPerOwnerNewestFirst) {
    ran.clear();
    auto atexit_ = Glue<atexit_fn>("8G2LB+A3rzg#libc");
    auto cxa = Glue<cxa_atexit_fn>("tsvEmnenz48#libc");
    int owner_a, owner_b;
    EXPECT_EQ(atexit_(nullptr), -1);
    EXPECT_EQ(cxa(reinterpret_cast<void*>(&Record), reinterpret_cast<void*>(1), &owner_a), 0);
    EXPECT_EQ(cxa(reinterpret_cast<void*>(&Record), reinterpret_cast<void*>(2), &owner_b), 0);
    EXPECT_EQ(cxa(reinterpret_cast<void*>(&Record), reinterpret_cast<void*>(3), &owner_a), 0);
    // Owner a holds 1 and 3, so 3 runs before 1, and 2 stays for later.
    runtime_finalize(reinterpret_cast<uint64_t>(&owner_a));
    EXPECT_EQ(ran, (std::vector<int>{3, 1}));
    // A handler that registers another during the full run sees it run too.
    EXPECT_EQ(cxa(reinterpret_cast<void*>(&RegisterAnother), nullptr, nullptr), 0);
    ran.clear();
    // Zero stands for every owner. The table holds 2 and then RegisterAnother: the newest runs
    // first and adds 7, which is now the newest and runs next, and 2 comes last.
    runtime_finalize(0);
    EXPECT_EQ(ran, (std::vector<int>{100, 7, 2}));
    ran.clear();
    runtime_finalize(0);
    EXPECT_TRUE(ran.empty());
}

TEST(LoaderGlue, ExitHandlerTableStopsGrowingAtItsLimit) {
    // The child keeps a full table out of this process. Its standard output is sent to standard
    // error, the one stream a death test matches. The loop makes one call more than the limit of
    // 1048576, so at least one must be refused, and exit code 2 tells a missing refusal from a
    // wrong report.
    EXPECT_EXIT(
        {
            dup2(2, 1); // the report goes to standard output
            auto cxa = Glue<cxa_atexit_fn>("tsvEmnenz48#libc");
            int refused = 0;
            for (int i = 0; i < 1048577; ++i) {
                refused += cxa(reinterpret_cast<void*>(&Record), nullptr, nullptr) != 0;
            }
            runtime_report();
            std::exit(refused >= 1 ? 0 : 2);
        },
        testing::ExitedWithCode(0), "registered handlers=1048576\n");
}

TEST(LoaderGlue, StaticGuards) {
    auto acquire = Glue<guard_fn>("3GPpjQdAMTw#libc");
    auto release = Glue<guard_void_fn>("9rAeANT2tyE#libc");
    auto abort_ = Glue<guard_void_fn>("2emaaluWzUw#libc");

    uint64_t guard = 0;
    // 1 tells the caller to build the object; 0 would mean it is built already.
    ASSERT_EQ(acquire(&guard), 1);
    EXPECT_NE(guard >> 32, 0u); // the owner id
    // Abort drops the owner and lets the next caller build again.
    abort_(&guard);
    EXPECT_EQ(guard, 0u);
    ASSERT_EQ(acquire(&guard), 1);

    // Another thread waits until the object is built, then skips it.
    std::atomic<int> other{-1};
    std::thread waiter([&] { other = acquire(&guard); });
    // Gives the waiter time to reach the guard. A waiter that starts late still leaves -1 here, so
    // slow scheduling cannot fail the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(other.load(), -1);
    release(&guard);
    waiter.join();
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(guard, 1u);
    EXPECT_EQ(acquire(&guard), 0);

    uint64_t recursive = 0;
    // The second call comes from the thread that already owns the guard, so waiting would never
    // end; the runtime stops with code 21 instead.
    EXPECT_EXIT(
        {
            acquire(&recursive);
            acquire(&recursive);
        },
        testing::ExitedWithCode(21),
        "STOP: recursive/concurrent static initialization is not supported yet");
}

TEST(LoaderGlue, MemoryEntriesAndDataImports) {
    auto memcpy_ = Glue<GUEST_ABI void* (*)(void*, const void*, size_t)>("Q3VBxCXhUHs#libc");
    auto memcmp_ = Glue<GUEST_ABI int (*)(const void*, const void*, size_t)>("DfivPArhucg#libc");
    char a[8] = "abcdefg", b[8] = {};
    EXPECT_EQ(memcpy_(b, a, 8), b);
    EXPECT_EQ(memcmp_(a, b, 8), 0);
    EXPECT_EXIT(Glue<GUEST_ABI void (*)()>("Ou3iL1abvng#libkernel")(), testing::ExitedWithCode(22),
                "STOP: guest stack protector detected corruption");

    runtime_start(1);
    EXPECT_EQ(runtime_resolve("f7uOxY9mM1U#libkernel", true), &runtime_state::stack_canary);
    EXPECT_EQ(*static_cast<uint64_t*>(runtime_resolve("ZT4ODD2Ts9o#libSceLibcInternal", true)), 1u);
    // The import is the address of a pointer variable, so one dereference yields the string;
    // returning the string itself would make the guest read its characters as a pointer.
    EXPECT_STREQ(*static_cast<const char**>(runtime_resolve("djxxOmW6-aw#libkernel", true)),
                 "eboot.bin");
    // A data import is never served by a function table, and functions
    // are not data.
    EXPECT_EQ(runtime_resolve("uMei1W9uyNo#libc", true), nullptr);
    EXPECT_EQ(runtime_resolve("f7uOxY9mM1U#libkernel", false), nullptr);
    // Starting with 0 makes a function import resolve to null too, so the runtime is started with
    // 1 again afterwards; leaving it at 0 would affect whatever resolves next.
    runtime_start(0);
    EXPECT_EQ(runtime_resolve("uMei1W9uyNo#libc", false), nullptr);
    runtime_start(1);
}

TEST(LoaderGlue, StackCanaryHasAClearLowByte) {
    runtime_start(1);
    // The low byte comes first in memory. Being zero, it ends a string there, so an overrunning
    // string read stops before the rest of the canary.
    EXPECT_EQ(runtime_state::stack_canary & 0xFF, 0u);
    EXPECT_EQ(runtime_state::capabilities, 1u);
}

namespace {
GUEST_ABI int ServedAtexit() {
    return 0;
}
const runtime_export kTable[] = {{"sceKernelUsleep", reinterpret_cast<void*>(&ServedAtexit)}};
} // namespace

TEST(LoaderNames, LookupSymbolAndMessageNames) {
    char nid[12];
    runtime_nid("sceKernelUsleep", nid);
    const std::string usleep = std::string(nid) + "#libkernel";
    EXPECT_EQ(runtime_lookup(kTable, 1, usleep.c_str()), reinterpret_cast<void*>(&ServedAtexit));
    // The count limits the search, so the row is not found although it is there.
    EXPECT_EQ(runtime_lookup(kTable, 0, usleep.c_str()), nullptr);
    EXPECT_EQ(runtime_lookup(kTable, 1, "uMei1W9uyNo#libc"), nullptr);

    // Placeholders, and the #libScePosix rewrite of messages (but not of
    // runtime_symbol).
    EXPECT_STREQ(runtime_symbol("Xs9hdiD7sAA#libScePosix"), "tarvex_stub_Xs9hdiD7sAA");
    EXPECT_STREQ(runtime_symbol("NLq2b1jOaN0#libkernel"), "tarvex_stub_NLq2b1jOaN0");
    runtime_nid("pthread_mutex_lock", nid);
    const std::string posix = std::string(nid) + "#libScePosix";
    EXPECT_EQ(runtime_symbol(posix.c_str()), nullptr);
    EXPECT_EQ(runtime_import_name(posix.c_str()), "pthread_mutex_lock");
    // An unknown import: its hash and library as the boot file holds them.
    const std::string where = "; a boot file gets its names from tarvex-bootwriter --names "
                              "(docs/boot-files.md)";
    const std::string long_nid = std::string(101, 'A') + "#libScePosix";
    EXPECT_EQ(runtime_import_name(long_nid.c_str()), "no name known for hash " +
                                                         std::string(101, 'A') +
                                                         " of library libScePosix" + where);
    EXPECT_EQ(runtime_import_name("AqBioC2vF3I"),
              "no name known for hash AqBioC2vF3I (no library given)" + where);
}

TEST(LoaderRegistry, ModulesStandInChainAndReportOrder) {
    // The index here is the slot: runtime_resolver_slot turns it into a module number and
    // runtime_module_resolver turns that into the function. Adding or moving a module in the chain
    // means changing this list as well.
    const runtime_resolver_fn chain[] = {
        runtime_mutex_resolve,  runtime_thread_resolve,   runtime_content_resolve,
        runtime_time_resolve,   runtime_sema_resolve,     runtime_rwlock_resolve,
        runtime_memory_resolve, runtime_kernel_resolve,   runtime_services_resolve,
        runtime_ajm_resolve,    runtime_videodec_resolve, runtime_audio_resolve,
        runtime_pad_resolve,    runtime_rtc_resolve,      runtime_savedata_resolve,
        runtime_file_resolve};
    ASSERT_EQ(std::size(chain), std::size_t(RESOLVER_COUNT));
    for (int slot = 0; slot < RESOLVER_COUNT; ++slot) {
        EXPECT_EQ(runtime_module_resolver(runtime_resolver_slot(slot)), chain[slot]) << slot;
    }
    const runtime_report_fn reports[] = {
        runtime_thread_report,   runtime_mutex_report,   runtime_rwlock_report,
        runtime_sema_report,     runtime_content_report, runtime_memory_report,
        runtime_ajm_report,      runtime_audio_report,   runtime_pad_report,
        runtime_savedata_report, runtime_file_report,    runtime_task_idle_report};
    ASSERT_EQ(std::size(reports), std::size_t(REPORT_COUNT));
    for (int slot = 0; slot < REPORT_COUNT; ++slot) {
        EXPECT_EQ(runtime_module_report(runtime_report_slot(slot)), reports[slot]) << slot;
    }
    // The count itself is the first number out of range and must give null, not a read past the
    // table.
    EXPECT_EQ(runtime_module_resolver(RESOLVER_COUNT), nullptr);
    EXPECT_EQ(runtime_module_report(REPORT_COUNT), nullptr);
}

namespace {

// A param.sfo with the given (key, format, data) entries.
std::string Sfo(const std::vector<std::tuple<std::string, uint16_t, std::string>>& entries) {
    // The file is a 20-byte header, 16 bytes per entry, the keys, then the data. Entry offsets
    // count from the start of the keys or of the data, header offsets from the start of the file.
    // With the two entries of the test below, the keys start at 20 + 32 = 52 and the data at 52 +
    // 19 = 71.
    std::string keys, data, table;
    auto u16 = [](std::string& s, uint32_t v) { s.push_back(char(v)), s.push_back(char(v >> 8)); };
    auto u32 = [&](std::string& s, uint32_t v) { u16(s, v), u16(s, v >> 16); };
    for (const auto& [key, format, value] : entries) {
        u16(table, uint32_t(keys.size()));
        u16(table, format);
        u32(table, uint32_t(value.size()));
        u32(table, uint32_t(value.size()));
        u32(table, uint32_t(data.size()));
        keys += key + '\0';
        data += value;
    }
    std::string out;
    u32(out, 0x46535000);
    u32(out, 0x101);
    u32(out, uint32_t(20 + table.size()));
    u32(out, uint32_t(20 + table.size() + keys.size()));
    u32(out, uint32_t(entries.size()));
    return out + table + keys + data;
}

} // namespace

TEST(LoaderSfo, ReadsTextAndIntegersWithinTheFile) {
    loader_test::TempDir dir;
    const std::string path = dir.File("param.sfo");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // it is read. The explicit lengths keep the nulls inside the values.
    std::ofstream(path, std::ios::binary)
        << Sfo({{"TITLE_ID", 0x0204, std::string("TRVX00001\0", 10)},
                {"ATTRIBUTE", 0x0404, std::string("\x2A\0\0\0", 4)}});
    char text[16] = "x";
    uint32_t value = 0;
    EXPECT_EQ(sfo_value(path.c_str(), "TITLE_ID", text, sizeof(text), nullptr), 1);
    EXPECT_STREQ(text, "TRVX00001");
    // A short buffer still counts as found: 5 bytes hold 4 characters and the null.
    EXPECT_EQ(sfo_value(path.c_str(), "TITLE_ID", text, 5, nullptr), 1);
    EXPECT_STREQ(text, "TRVX");
    EXPECT_EQ(sfo_value(path.c_str(), "ATTRIBUTE", nullptr, 0, &value), 1);
    EXPECT_EQ(value, 42u);
    // The whole key has to match; a prefix of one finds nothing.
    EXPECT_EQ(sfo_value(path.c_str(), "TITLE", text, sizeof(text), nullptr), 0);
    EXPECT_EQ(sfo_value(path.c_str(), "TITLE_I", text, sizeof(text), nullptr), 0);
    EXPECT_EQ(sfo_value(dir.File("none.sfo").c_str(), "TITLE_ID", text, sizeof(text), nullptr), 0);

    // Offsets that would wrap a 32-bit sum are skipped, not read.
    std::string wrapping = Sfo({{"TITLE_ID", 0x0204, "ABC"}});
    // Bytes 12 to 15 of the first entry are its data offset, which becomes 0xFFFFFFFF. The data
    // starts at 20 + 16 + 9 = 45, and 45 + 0xFFFFFFFF wraps to 44 in 32 bits, a place inside this
    // 48-byte file that would look valid.
    wrapping[20 + 12] = wrapping[20 + 13] = wrapping[20 + 14] = wrapping[20 + 15] = char(0xFF);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << wrapping;
    EXPECT_EQ(sfo_value(path.c_str(), "TITLE_ID", text, sizeof(text), nullptr), 0);
}

TEST(LoaderRestart, StartsTheCommandWithoutAShell) {
    loader_test::TempDir dir;
    const struct {
        const char* command; // null: unset
        int status;
        const char* err;
    } cases[] = {
        {nullptr, 1, "runtime_restart: TARVEX_RESTART_COMMAND is not set\n"},
        {"", 1, "runtime_restart: TARVEX_RESTART_COMMAND is not set\n"},
        {"/nonexistent/tarvex-restart", 1, "runtime_restart: CreateProcess failed \\(2\\)\n"},
    };
    for (const auto& c : cases) {
        c.command ? setenv("TARVEX_RESTART_COMMAND", c.command, 1)
                  : unsetenv("TARVEX_RESTART_COMMAND");
        EXPECT_EXIT(runtime_restart(), testing::ExitedWithCode(c.status), c.err)
            << (c.command ? c.command : "(unset)");
    }
    // A ';' is an ordinary character of an argument, not a command separator.
    const std::string a = dir.File("a"), b = dir.File("b");
    // Split at blanks, this gives touch two arguments, the path of a with ";touch" at its end and
    // the path of b, so a itself is not created. A shell would run two commands and create a and
    // b.
    const std::string command = "touch " + a + ";touch " + b;
    setenv("TARVEX_RESTART_COMMAND", command.c_str(), 1);
    EXPECT_EXIT(runtime_restart(), testing::ExitedWithCode(0), "");
    unsetenv("TARVEX_RESTART_COMMAND");
    // The child runs on its own; wait for its last file with a generous deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // touch takes its arguments in order, so once b exists the other file does too.
    while (access(b.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
        usleep(10000);
    }
    EXPECT_EQ(access((a + ";touch").c_str(), F_OK), 0);
    EXPECT_EQ(access(b.c_str(), F_OK), 0);
    EXPECT_NE(access(a.c_str(), F_OK), 0);
}

// Under Debian's default soft limit of 1024 open files the guest's 1020
// descriptors would not fit beside the program's own.
namespace {
// Lowers the limits, raises them again, and ends with 0 when the result and
// the new soft limit are the expected ones.
[[noreturn]] void RaiseFrom1024(rlim_t hard, bool enough, rlim_t soft_after) {
    // The hard limit is lowered too, which an unprivileged process cannot undo, so this must run
    // in a child.
    const rlimit low = {1024, hard};
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) {
        std::_Exit(9);
    }
    const bool result = runtime_raise_file_limit();
    rlimit now = {};
    getrlimit(RLIMIT_NOFILE, &now);
    std::fprintf(stderr, "soft %llu\n", static_cast<unsigned long long>(now.rlim_cur));
    std::_Exit(result == enough && now.rlim_cur == soft_after ? 0 : 1);
}
} // namespace

TEST(LoaderStart, RaisesTheOpenFileLimitUpToTheHardLimit) {
    rlimit start = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &start), 0);
    if (start.rlim_max < 8192) {
        GTEST_SKIP() << "a hard limit below 8192 cannot be raised here";
    }
    // With room to spare the soft limit goes to 4096, not to the hard limit. A hard limit of 2000
    // caps it there, which still covers the 1276 needed (1020 + 256). At 1100 the limit is raised
    // as far as possible, yet the result is false. The anchors make the text the whole output, so
    // the first two cases must print no warning.
    EXPECT_EXIT(RaiseFrom1024(8192, true, 4096), testing::ExitedWithCode(0), "^soft 4096\n$");
    EXPECT_EXIT(RaiseFrom1024(2000, true, 2000), testing::ExitedWithCode(0), "^soft 2000\n$");
    EXPECT_EXIT(RaiseFrom1024(1100, false, 1100), testing::ExitedWithCode(0),
                "^Runtime: open-file limit 1100 \\(hard 1100\\) is below the 1276 that the "
                "guest's 1020 descriptors need beside the program's own; raise the hard limit "
                "\\(ulimit -Hn\\)\nsoft 1100\n$");
}
