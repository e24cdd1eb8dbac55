// Boot-file validation, image mapping, linking and module start, run
// in-process (every failure is a death test: the loader ends the process).
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "tests/runtime/loader/loader_fixture.h"
#include "runtime/loader/boot.h"
#include "runtime/loader/runtime.h"

using namespace loader_test;
using BootWriter::BootImage;

namespace {

// Validation and mapping, as start-up runs them.
void Load(boot_file& file, const std::string& path, bool strict = false) {
    boot_open(file, path.c_str());
    boot_read_header(file);
    runtime_start(strict ? 0 : file.capabilities);
    boot_read_tables(file);
    boot_map_image(file, 0);
}

uint64_t Slot(const boot_file& file, uint64_t offset) {
    uint64_t v;
    std::memcpy(&v, file.block + offset, 8);
    return v;
}

struct BadCase {
    const char* message;
    std::function<void(BootImage&)> change;
};

} // namespace

TEST(LoaderBoot, EveryMalformedFileEndsWithItsMessage) {
    const BadCase cases[] = {
        {"{path} is not a boot file (it does not begin with a boot file's signature); a boot "
         "file is made by tarvex-bootwriter (docs/boot-files.md)",
         [](BootImage& b) { b.magic = "ZRPROBE6"; }},
        {"{path} is not a boot file (it does not begin with a boot file's signature); a boot "
         "file is made by tarvex-bootwriter (docs/boot-files.md)",
         [](BootImage& b) { b.magic = "ZRPRO"; }},
        {"boot file limits exceeded", [](BootImage& b) { b.image_size = (512ull << 20) + 1; }},
        {"boot file limits exceeded", [](BootImage& b) { b.entry_offset = b.image_size; }},
        {"boot file limits exceeded", [](BootImage& b) { b.segment_count = 65; }},
        {"boot file limits exceeded", [](BootImage& b) { b.relocation_count = 1000001; }},
        {"boot file limits exceeded", [](BootImage& b) { b.import_count = 100001; }},
        // The capability is checked before the other bounds.
        {"unknown runtime capabilities",
         [](BootImage& b) { b.capabilities = 2, b.image_size = 0; }},
        {"invalid module count", [](BootImage& b) { b.modules.clear(); }},
        {"invalid module count", [](BootImage& b) { b.module_count = 17; }},
        {"invalid eboot TLS metadata", [](BootImage& b) { b.tls.alignment = 3; }},
        {"invalid eboot TLS metadata",
         [](BootImage& b) { b.tls.file_size = 2, b.tls.memory_size = 1; }},
        {"invalid eboot TLS metadata", [](BootImage& b) { b.tls.memory_size = (1 << 20) + 1; }},
        {"invalid linked module metadata", [](BootImage& b) { b.modules[0].tls_module_id = 1; }},
        {"invalid linked module metadata", [](BootImage& b) { b.modules[0].tls_module_id = 8; }},
        {"invalid linked module metadata", [](BootImage& b) { b.modules[0].init_offset = 0x3000; }},
        {"invalid linked module metadata", [](BootImage& b) { b.modules[0].size = 0; }},
        {"invalid binding count",
         [](BootImage& b) {
             b.bindings = {{0, 0x100, 1}, {0, 0x100, 1}};
         }},
        {"invalid native binding",
         [](BootImage& b) {
             b.bindings = {{0, 0x100, 3}};
         }},
        {"invalid native binding",
         [](BootImage& b) {
             b.bindings = {{1, 0x100, 1}};
         }},
        {"invalid native binding",
         [](BootImage& b) {
             b.modules[0].size = 0x1000, b.bindings = {{0, 0x1800, 2}};
         }},
        {"bad segment", [](BootImage& b) { b.segments[1].offset = 0x1800; }},
        {"bad segment", [](BootImage& b) { b.segments[2].size = 0x1001; }},
        {"bad segment", [](BootImage& b) { b.segments[0].flags = 8; }},
        // The version 5 header with one module is 168 bytes; a segment
        // takes 24, a name 128, a relocation 32 and the image 0x3000: one of
        // two names is there (168 + 72 + 128), of 168 + 72 + 256 + 0x3000.
        {"{path} is a boot file cut short: it ends at byte 368 of 12784; a boot file is made by "
         "tarvex-bootwriter (docs/boot-files.md)",
         [](BootImage& b) {
             b.import_count = 2, b.relocations.clear(), b.image.clear(), b.image_bytes = 0;
         }},
        {"unterminated import name", [](BootImage& b) { b.imports[0] = std::string(128, 'A'); }},
        // Slot 0x1FFC..0x2003 straddles two adjacent segments.
        {"bad relocation", [](BootImage& b) { b.relocations[0].offset = 0x1FFC; }},
        {"bad relocation", [](BootImage& b) { b.relocations[0].kind = 3; }},
        {"bad relocation", [](BootImage& b) { b.relocations[0].target = 1; }},
        {"bad relocation", [](BootImage& b) { b.relocations[0].addend = 8; }},
        {"bad relocation",
         [](BootImage& b) {
             b.relocations[0] = {0x2000, 2, 0, 4096};
         }},
        {"unmapped module metadata", [](BootImage& b) { b.segments[0].size = 0; }},
        {"unmapped module metadata",
         [](BootImage& b) {
             // Straddles the first two segments.
             b.modules[0].tls_module_id = 3, b.modules[0].tls_offset = 0xFF0,
             b.modules[0].tls_memory_size = 0x20;
         }},
        {"unmapped procparam", [](BootImage& b) { b.procparam_offset = 0x1FF0; }},
        {"unmapped native export",
         [](BootImage& b) {
             b.segments[1].size = 0x800, b.bindings = {{0, 0x1800, 2}};
         }},
        {"native function is not executable",
         [](BootImage& b) {
             b.bindings = {{0, 0x1000, 1}};
         }},
        // Bytes after the image: the file, both lengths and the field that
        // gives the image's.
        {"{path} is 12689 bytes long, 1 more than the 12688 its header makes it (400 bytes of "
         "header and tables, then an image of 12288 bytes as its image_size field says); a boot "
         "file is made by tarvex-bootwriter (docs/boot-files.md)",
         [](BootImage& b) { b.trailing = {0}; }},
        {"{path} is a boot file cut short: it ends at byte 12687 of 12688; a boot file is made "
         "by tarvex-bootwriter (docs/boot-files.md)",
         [](BootImage& b) { b.image_bytes = b.image_size - 1; }},
        // One of two relocations is there: 168 + 72 + 128 + 32 of
        // 168 + 72 + 128 + 64 + 0x3000.
        {"{path} is a boot file cut short: it ends at byte 400 of 12720; a boot file is made by "
         "tarvex-bootwriter (docs/boot-files.md)",
         [](BootImage& b) {
             b.relocation_count = 2;
             b.image.clear();
             b.image_bytes = 0;
         }},
    };
    TempDir dir;
    for (const BadCase& c : cases) {
        BootImage b = StandardBoot();
        c.change(b);
        const std::string path = WriteBootFile(dir, "bad.bin", b);
        std::string message = c.message;
        if (const std::size_t at = message.find("{path}"); at != std::string::npos) {
            message.replace(at, 6, path);
        }
        SCOPED_TRACE(message);
        EXPECT_EXIT(
            {
                boot_file file;
                Load(file, path);
                std::exit(0);
            },
            testing::ExitedWithCode(1), testing::HasSubstr("ERROR: " + message + "\n"));
    }
}

// A boot file that cannot be opened: each reason its own line, naming the
// path and where boot files come from; the status stays 1.
TEST(LoaderBoot, UnopenableFilesAreNamedWithTheReason) {
    TempDir dir;
    const std::string locked = WriteBootFile(dir, "locked.bin", StandardBoot());
    chmod(locked.c_str(), 0);
    // A named pipe nobody writes to: refused at once, never waited on.
    const std::string fifo = dir.File("fifo.bin");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char* reason;
    };
    const Case cases[] = {
        {dir.File("missing.bin"), "No such file or directory"},
        {dir.File(""), "Is a directory"},
        {locked, "Permission denied"},
        {fifo, "a named pipe, not a regular file"},
        {"/dev/zero", "a character device, not a regular file"},
    };
    for (const Case& c : cases) {
        if (access(c.path.c_str(), R_OK) == 0 && std::string{c.reason} == "Permission denied") {
            continue; // a user who reads every file (root) has no such case
        }
        SCOPED_TRACE(c.reason);
        EXPECT_EXIT(
            {
                alarm(60); // a wait on the pipe ends as a signal, not a hung test
                boot_file file;
                Load(file, c.path);
            },
            testing::ExitedWithCode(1),
            testing::HasSubstr("ERROR: cannot open boot file " + c.path + " (" + c.reason +
                               "); a boot file is made by tarvex-bootwriter "
                               "(docs/boot-files.md)\n"));
    }
}

// Files that are no boot file, or only part of one, as a user meets them:
// each is named with its path, the reason in plain words and where boot
// files come from; the status stays 1. The whole size is the complete
// file's own length on disk.
TEST(LoaderBoot, FilesThatAreNoBootFileAreNamedWithTheReason) {
    TempDir dir;
    const std::string whole = WriteBootFile(dir, "whole.bin", StandardBoot());
    std::ifstream in(whole, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    const auto write = [&](const std::string& name, const std::string& content) {
        std::ofstream(dir.File(name), std::ios::binary) << content;
        return dir.File(name);
    };
    std::mt19937 random{140};
    std::string noise(4096, '\0');
    for (char& c : noise) {
        c = static_cast<char>(random() % 90 + 1); // never the signature's 'Z'
    }
    const std::size_t half = bytes.size() / 2;
    const std::string tail = "; a boot file is made by tarvex-bootwriter (docs/boot-files.md)\n";
    const std::string not_one =
        " is not a boot file (it does not begin with a boot file's signature)";
    struct Case {
        std::string path;
        std::string says;
    };
    const std::string empty = write("empty.bin", "");
    const std::string noisy = write("random.bin", noise);
    const std::string zeros = write("zeros.bin", std::string(65536, '\0'));
    const std::string cut = write("half.bin", bytes.substr(0, half));
    const std::string in_signature = write("four.bin", bytes.substr(0, 4));
    const std::string in_header = write("twenty.bin", bytes.substr(0, 20));
    // Files whose header promises as many bindings as imports, one of each
    // or none of either, cut short after the header: the whole size is
    // known there too. The header of version 5 with one module is 168 bytes.
    BootImage bound = StandardBoot();
    bound.bindings = {{0, 0x100, 1}};
    BootImage bare = StandardBoot();
    bare.imports.clear();
    bare.relocations.clear();
    const auto cut_after_header = [&](const std::string& name, const BootImage& b) {
        const std::string path = WriteBootFile(dir, name, b);
        std::ifstream file(path, std::ios::binary);
        const std::string content{std::istreambuf_iterator<char>(file), {}};
        return std::pair{write(name, content.substr(0, 168 + 8)), content.size()};
    };
    const auto [one_each, one_each_size] = cut_after_header("one-each.bin", bound);
    const auto [none, none_size] = cut_after_header("none.bin", bare);
    const Case cases[] = {
        {empty, empty + " is empty, not a boot file"},
        {noisy, noisy + not_one},
        {zeros, zeros + not_one},
        {cut, cut + " is a boot file cut short: it ends at byte " + std::to_string(half) + " of " +
                  std::to_string(bytes.size())},
        {in_signature,
         in_signature + " is a boot file cut short: it ends at byte 4, inside its header"},
        {in_header, in_header + " is a boot file cut short: it ends at byte 20, inside its header"},
        {one_each, one_each + " is a boot file cut short: it ends at byte 176 of " +
                       std::to_string(one_each_size)},
        {none,
         none + " is a boot file cut short: it ends at byte 176 of " + std::to_string(none_size)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EXIT(
            {
                boot_file file;
                Load(file, c.path);
                std::exit(0);
            },
            testing::ExitedWithCode(1), testing::HasSubstr("ERROR: " + c.says + tail));
    }
}

TEST(LoaderBoot, BoundaryFilesAreAccepted) {
    TempDir dir;
    // Exactly 512 MiB, read from a sparse file.
    BootImage big = StandardBoot(2);
    big.image_size = 512ull << 20;
    // TLS alignment 0 and a segment of size 0.
    BootImage edges = StandardBoot(5);
    edges.tls = {0x1000, 0, 16, 0};
    edges.segments.push_back({0x2000, 0, 0});
    // Version 1: no capability word.
    BootImage v1 = StandardBoot(1);
    for (const BootImage* b : {&big, &edges, &v1}) {
        const std::string path = WriteBootFile(dir, "ok.bin", *b);
        EXPECT_EXIT(
            {
                boot_file file;
                Load(file, path);
                std::exit(file.image_size == b->image_size ? 0 : 2);
            },
            testing::ExitedWithCode(0), "");
    }
}

TEST(LoaderBoot, ImageIsReadExactlyAtAHugePageBoundary) {
    TempDir dir;
    BootImage b = StandardBoot(5);
    b.image_size = (4ull << 20) + 123;
    b.image.resize(b.image_size);
    for (std::size_t i = 0x3000; i < b.image.size(); ++i) {
        b.image[i] = uint8_t(i * 131 + (i >> 12));
    }
    b.segments.push_back({0x3000, b.image_size - 0x3000, 4});
    boot_file file;
    Load(file, WriteBootFile(dir, "image.bin", b));
    EXPECT_EQ(reinterpret_cast<uint64_t>(file.block) % (2u << 20), 0u);
    EXPECT_EQ(std::memcmp(file.block, b.image.data(), b.image_size), 0);
    // The rest of the last page, and the areas after the image, start zeroed.
    const uint8_t* end = file.block + b.image_size;
    const uint8_t* block_end = file.block + file.block_size;
    EXPECT_TRUE(std::all_of(end, block_end, [](uint8_t v) { return v == 0; }));
}

TEST(LoaderBoot, ImageBlockThatCannotBeAllocated) {
    TempDir dir;
    BootImage big = StandardBoot(2);
    big.image_size = 512ull << 20;
    const std::string path = WriteBootFile(dir, "big.bin", big);
    EXPECT_EXIT(
        {
            // Address space for everything but the image block.
            unsigned long pages = 0;
            FILE* statm = std::fopen("/proc/self/statm", "r");
            if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) {
                std::exit(2);
            }
            rlimit rl;
            rl.rlim_cur = rl.rlim_max = pages * getpagesize() + (64ull << 20);
            setrlimit(RLIMIT_AS, &rl);
            boot_file file;
            Load(file, path);
            std::exit(0);
        },
        testing::ExitedWithCode(1), "ERROR: VirtualAlloc failed\n");
}

TEST(LoaderLink, RelocationsStubsAndGuardPages) {
    TempDir dir;
    BootImage b = StandardBoot(5);
    b.imports = {"uMei1W9uyNo#libc", "AAAAAAAAAAA#libSceNothing", "f7uOxY9mM1U#libkernel",
                 "BBBBBBBBBBB#libSceNothing", "CCCCCCCCCCC#libSceNothing"};
    b.bindings = {{4, 0x1010, 2}};
    b.relocations = {
        {0x2000, 1, 0, 0},      // served by the glue
        {0x2008, 1, 1, 0},      // unresolved function: trap stub 1
        {0x2010, 1, 1, 0},      // the same stub again
        {0x2018, 2, 2, 8},      // served data import + addend
        {0x2020, 2, 3, 16},     // unresolved data: its guard page + addend
        {0x2028, 0, 0x1234, 0}, // image-relative
        {0x2030, 2, 4, 8},      // bound data import
        {0x2038, 1, 2, 0},      // a data import called as code: trap stub 2
        {0x2040, 2, 2, 0},      // the same data import, another addend
    };
    const std::string path = WriteBootFile(dir, "link.bin", b);

    boot_file file;
    Load(file, path);
    ASSERT_TRUE(boot_native_linking(file, false));
    runtime_link(file, true);
    const auto base = reinterpret_cast<uint64_t>(file.block);
    EXPECT_EQ(Slot(file, 0x2000),
              reinterpret_cast<uint64_t>(runtime_resolve("uMei1W9uyNo#libc", false)));
    void* stubs;
    std::size_t stubs_size;
    runtime_trap_stubs(&stubs, &stubs_size);
    EXPECT_EQ(Slot(file, 0x2008), reinterpret_cast<uint64_t>(stubs) + 32);
    EXPECT_EQ(Slot(file, 0x2010), Slot(file, 0x2008));
    EXPECT_EQ(Slot(file, 0x2018), reinterpret_cast<uint64_t>(&runtime_state::stack_canary) + 8);
    EXPECT_EQ(Slot(file, 0x2028), base + 0x1234);
    EXPECT_EQ(Slot(file, 0x2030), base + 0x1010 + 8);
    EXPECT_EQ(Slot(file, 0x2038), reinterpret_cast<uint64_t>(stubs) + 64);
    EXPECT_EQ(Slot(file, 0x2040), reinterpret_cast<uint64_t>(&runtime_state::stack_canary));
    // The guard page of import 3 is inaccessible.
    const uint64_t guard = Slot(file, 0x2020);
    EXPECT_EQ(guard % getpagesize(), 16u);
    EXPECT_NE(mprotect(reinterpret_cast<void*>(guard & ~uint64_t(getpagesize() - 1)), 1, PROT_NONE),
              -1);
    // Stub 1: mov rsi, rdi; mov edi, 1; mov rax, imm64; jmp rax.
    const auto* stub = static_cast<const uint8_t*>(stubs) + 32;
    const uint8_t head[] = {0x48, 0x89, 0xFE, 0xBF, 1, 0, 0, 0, 0x48, 0xB8};
    EXPECT_EQ(std::memcmp(stub, head, sizeof(head)), 0);
    EXPECT_EQ(stub[18], 0xFF);
    EXPECT_EQ(stub[19], 0xE0);
}

TEST(LoaderLink, StrictImportsAndBindingMismatch) {
    TempDir dir;
    BootImage b = StandardBoot(5);
    const std::string plain = WriteBootFile(dir, "plain.bin", b);
    // Under capability 0 even the glue import becomes a trap stub.
    EXPECT_EXIT(
        {
            boot_file file;
            Load(file, plain, true);
            runtime_link(file, boot_native_linking(file, true));
            void* stubs;
            std::size_t size;
            runtime_trap_stubs(&stubs, &size);
            std::exit(Slot(file, kSlot) == reinterpret_cast<uint64_t>(stubs) ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
    // A data binding whose range leaves its segment.
    b.imports = {"DDDDDDDDDDD#libSceNothing"};
    b.relocations = {{kSlot, 2, 0, 0x20}};
    b.bindings = {{0, 0x1FF0, 2}};
    const std::string bad = WriteBootFile(dir, "bad.bin", b);
    EXPECT_EXIT(
        {
            boot_file file;
            Load(file, bad);
            runtime_link(file, true);
        },
        testing::ExitedWithCode(1), "ERROR: native export kind/range mismatch");
}

TEST(LoaderLink, TrapReportsTheFirstUnsupportedImport) {
    TempDir dir;
    const std::string path =
        WriteBootFile(dir, "trap.bin", StandardBoot(2, "AAAAAAAAAAA#libSceNothing"));
    EXPECT_EXIT(
        {
            dup2(2, 1);
            boot_file file;
            Load(file, path);
            runtime_link(file, false);
            boot_protect(file);
            uint64_t slot;
            std::memcpy(&slot, file.block + kSlot, 8);
            reinterpret_cast<GUEST_ABI void (*)(uint64_t)>(slot)(0x55);
        },
        testing::ExitedWithCode(20),
        "STOP: first unsupported PS4 import: AAAAAAAAAAA#libSceNothing \\(index 0\\)\n"
        // Its import outside libc: a boot file with names, so no pointer
        // to --names.
        "API: no name known for hash AAAAAAAAAAA of library libSceNothing\n"
        "Caller return offset: 0x[0-9a-f]+; first argument: 0x55\n"
        ".*Native libc initialization is incomplete; game entry has not run.");
}

TEST(LoaderStart, ProtectionAndModuleStartFailures) {
    TempDir dir;
    BootImage not_exec = StandardBoot(5);
    not_exec.segments[0].flags = 4;
    not_exec.modules[0].init_offset = 0x1000; // keep it out of the first check
    BootImage init_fails = StandardBoot(5);
    init_fails.image[0x30] = 0xB8, init_fails.image[0x31] = 1, init_fails.image[0x32] = 0,
    init_fails.image[0x33] = 0, init_fails.image[0x34] = 0, init_fails.image[0x35] = 0xC3;
    BootImage init_data = StandardBoot(5);
    init_data.modules[0].init_offset = 0x1000;
    const struct {
        const BootImage* boot;
        const char* message;
    } cases[] = {{&not_exec, "entry is not executable"},
                 {&init_fails, "module initializer failed"},
                 {&init_data, "module init is not executable"}};
    for (const auto& c : cases) {
        const std::string path = WriteBootFile(dir, "start.bin", *c.boot);
        SCOPED_TRACE(c.message);
        EXPECT_EXIT(
            {
                boot_file file;
                Load(file, path);
                runtime_link(file, true);
                boot_protect(file);
                boot_start_modules(file);
                std::exit(0);
            },
            testing::ExitedWithCode(1), std::string("ERROR: ") + c.message);
    }
}

TEST(LoaderStart, MainInitializerRunsUnlessTheEntryCallsIt) {
    TempDir dir;
    BootImage entry_calls = StandardBoot(2);
    // call rel32 at entry + 9 whose target is 0x20.
    const int32_t disp = int32_t(0x20 - (kEntry + 9 + 5));
    entry_calls.image[kEntry + 9] = 0xE8;
    std::memcpy(&entry_calls.image[kEntry + 10], &disp, 4);
    const std::string runs = WriteBootFile(dir, "a.bin", StandardBoot(2));
    const std::string skipped = WriteBootFile(dir, "b.bin", entry_calls);
    auto run = [](const std::string& path) {
        dup2(2, 1); // the lines go to standard output
        boot_file file;
        Load(file, path);
        runtime_link(file, false);
        boot_protect(file);
        boot_run_main_initializer(file);
        std::exit(0);
    };
    EXPECT_EXIT(run(runs), testing::ExitedWithCode(0),
                "Running main executable initializer at offset 0x20\nMain executable initializer "
                "finished");
    EXPECT_EXIT(run(skipped), testing::ExitedWithCode(0),
                "Main executable initializer at offset 0x20: the entry runs it");
}

TEST(LoaderTls, ModuleBlocksArePerThread) {
    static const uint8_t init[4] = {1, 2, 3, 4};
    runtime_set_module_tls(3, init, 4, 64);
    const uint64_t index[2] = {3, 2};
    // Fresh threads, so that a repeated run starts from new blocks too.
    uint8_t* mine = nullptr;
    bool same = false;
    std::thread([&] {
        mine = static_cast<uint8_t*>(guest_tls_get_addr(index));
        EXPECT_EQ(*mine, 3);
        *mine = 9;
        same = guest_tls_get_addr(index) == mine;
        uint8_t* other = nullptr;
        std::thread([&] { other = static_cast<uint8_t*>(guest_tls_get_addr(index)); }).join();
        EXPECT_NE(other, mine);
        EXPECT_EQ(*other, 3);
    }).join();
    EXPECT_TRUE(same);

    const uint64_t past_end[2] = {3, 64};
    const uint64_t unused[2] = {5, 0};
    EXPECT_EXIT(guest_tls_get_addr(past_end), testing::ExitedWithCode(21),
                "STOP: unsupported TLS module/offset");
    EXPECT_EXIT(guest_tls_get_addr(unused), testing::ExitedWithCode(21),
                "STOP: unsupported TLS module/offset");
    EXPECT_EXIT(guest_tls_get_addr(nullptr), testing::ExitedWithCode(21), "");
    EXPECT_EXIT(runtime_set_module_tls(1, init, 4, 4), testing::ExitedWithCode(21),
                "STOP: unsupported TLS module id");
}
