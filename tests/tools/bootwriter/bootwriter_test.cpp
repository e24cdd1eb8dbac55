// tarvex-bootwriter as a user runs it, in a folder of fixtures: every start
// that cannot make a boot file ends with one line naming the path and the
// reason and a non-zero status, and leaves the folder as it was (no output,
// no temporary, a file already at the output's name unchanged, a named pipe
// or a device there still one).
#include <elf.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::vector<char> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void WriteBytes(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// The guest with its first loadable segment changed by edit.
template <typename Edit>
void WriteEditedGuest(const std::string& path, Edit edit) {
    std::vector<char> elf = ReadBytes(BOOTWRITER_GUEST);
    Elf64_Ehdr header;
    std::memcpy(&header, elf.data(), sizeof(header));
    for (int i = 0; i < header.e_phnum; ++i) {
        char* at = elf.data() + header.e_phoff + i * sizeof(Elf64_Phdr);
        Elf64_Phdr segment;
        std::memcpy(&segment, at, sizeof(segment));
        if (segment.p_type == PT_LOAD) {
            edit(segment);
            std::memcpy(at, &segment, sizeof(segment));
            break;
        }
    }
    WriteBytes(path, elf);
}

class BootWriterProgram : public ::testing::Test {
protected:
    void SetUp() override {
        fs::copy_file(BOOTWRITER_GUEST, work_ / "guest.so");
        fs::create_directory(work_ / "folder");
        MakeSpecials();
        ASSERT_TRUE(fs::is_fifo(work_ / "fifo"));
        std::ofstream(work_ / "notelf.txt") << "hello\n";
        // A DEL byte is a control byte: no name holds one.
        const char del = 0x7f;
        std::ofstream(work_ / "del-library.txt") << "lib" << del << "c exit\n";
        std::ofstream(work_ / "del-function.txt") << "libc ex" << del << "it\n";
        std::ofstream(work_ / "existing.bin") << "a file the user keeps\n";
        std::ofstream(work_ / "zeros.txt") << "magic ZRPROBE5\nzeros 0xffffffffffffffff\n";
        WriteEditedGuest(work_ / "overfull.so", [](Elf64_Phdr& s) { s.p_filesz = s.p_memsz + 1; });
        WriteEditedGuest(work_ / "huge.so", [](Elf64_Phdr& s) { s.p_memsz = 1ull << 60; });
        // Each below the limit, together above it.
        WriteEditedGuest(work_ / "sum.so", [](Elf64_Phdr& s) {
            s.p_vaddr = 300ull << 20;
            s.p_memsz = 300ull << 20;
        });
        // Random bytes, of which a few lines read as two names by chance.
        std::vector<char> noise(64 * 1024);
        uint64_t state = 1;
        for (char& byte : noise) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            byte = static_cast<char>(state >> 56);
        }
        WriteBytes(work_ / "noise.bin", noise);
        fs::create_symlink("target.bin", work_ / "link.bin");
        fs::create_symlink("fifo", work_ / "fifolink");
        fixtures_ = Listing();
    }

    // A named pipe, and a device node with /dev/null's numbers (as root
    // only), where they are missing.
    void MakeSpecials() {
        if (!fs::exists(fs::symlink_status(work_ / "fifo"))) {
            mkfifo((work_ / "fifo").c_str(), 0600);
        }
        if (!fs::exists(fs::symlink_status(work_ / "null")) &&
            ::mknod((work_ / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
            no_device_ =
                std::string{"making a device node needs root ("} + std::strerror(errno) + ")";
        }
    }

    // Each name with its kind: a named pipe replaced by a file shows.
    std::map<std::string, fs::file_type> Listing() const {
        std::map<std::string, fs::file_type> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(work_.path())) {
            names[entry.path().filename().string()] = entry.symlink_status().type();
        }
        return names;
    }

    TestSupport::ProgramRun Run(std::vector<std::string> args) {
        args.insert(args.begin(), BOOTWRITER_PATH);
        return TestSupport::RunProgram(args, outputs_.path().string(),
                                       TestSupport::Streams::Separate, work_.path().string());
    }

    TestSupport::TempDir work_; // the fixtures; the program runs here
    TestSupport::TempDir outputs_;
    std::map<std::string, fs::file_type> fixtures_;
    std::string no_device_; // why there is no device node, when there is none
};

TEST_F(BootWriterProgram, WrongStartsAreOneLineAndWriteNothing) {
    const std::string names = BOOTWRITER_NAMES;
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string line; // the whole of standard error
        bool line_is_prefix = false;
        bool needs_device = false;
    } const rows[] = {
        {{"elf", "folder", "out.bin"}, 1, "ERROR: cannot read ELF file folder (Is a directory)\n"},
        {{"elf", "missing.so", "out.bin"},
         1,
         "ERROR: cannot read ELF file missing.so (No such file or directory)\n"},
        {{"elf", "notelf.txt", "out.bin"}, 1, "ERROR: notelf.txt: not an ELF file\n"},
        {{"elf", "overfull.so", "out.bin"},
         1,
         "ERROR: overfull.so: a loadable segment holds more file bytes than its memory size\n"},
        {{"elf", "huge.so", "out.bin"},
         1,
         "ERROR: huge.so: its image would be larger than a boot file holds (512 MiB)\n"},
        {{"elf", "sum.so", "out.bin"},
         1,
         "ERROR: sum.so: its image would be larger than a boot file holds (512 MiB)\n"},
        {{"elf", "guest.so", "out.bin", "--names", "missing.txt"},
         1,
         "ERROR: cannot read names file missing.txt (No such file or directory)\n"},
        {{"elf", "guest.so", "out.bin", "--names", names, "--names", "folder"},
         1,
         "ERROR: cannot read names file folder (Is a directory)\n"},
        {{"elf", "guest.so", "out.bin", "--names", "noise.bin"},
         1,
         "ERROR: noise.bin: no \"library function_name\" line, not a names file\n"},
        {{"elf", "guest.so", "out.bin", "--names", "notelf.txt"},
         1,
         "ERROR: notelf.txt: no \"library function_name\" line, not a names file\n"},
        {{"elf", "guest.so", "out.bin", "--names", "del-library.txt"},
         1,
         "ERROR: del-library.txt: no \"library function_name\" line, not a names file\n"},
        {{"elf", "guest.so", "out.bin", "--names", "del-function.txt"},
         1,
         "ERROR: del-function.txt: no \"library function_name\" line, not a names file\n"},
        {{"elf", "guest.so", "out.bin", "--library"},
         2,
         "ERROR: --library needs a value: --library function=library\n"},
        {{"elf", "guest.so", "out.bin", "--names"},
         2,
         "ERROR: --names needs a value: --names FILE\n"},
        {{"elf", "guest.so", "out.bin", "--library", "exit"},
         2,
         "ERROR: --library exit is not function=library\n"},
        {{"elf", "guest.so", "out.bin", "--library", "=libc"},
         2,
         "ERROR: --library =libc is not function=library\n"},
        {{"elf", "guest.so", "out.bin", "--bogus"}, 2, "ERROR: unknown option --bogus\n"},
        // An option before the form: where it goes.
        {{"--library", "write=libkernel", "elf", "guest.so", "out.bin"},
         2,
         "ERROR: --library is an option of elf and follows it: tarvex-bootwriter elf IN.so "
         "OUT.bin --library F=LIB\n"},
        {{"--names", names, "elf", "guest.so", "out.bin"},
         2,
         "ERROR: --names is an option of elf and follows it: tarvex-bootwriter elf IN.so OUT.bin "
         "--names FILE\n"},
        {{"elf", "guest.so", "nowhere/out.bin"},
         1,
         "ERROR: cannot write nowhere/out.bin (No such file or directory)\n"},
        {{"elf", "guest.so", "folder"}, 1, "ERROR: cannot write folder (Is a directory)\n"},
        // What is no regular file at the output stays, also behind a link.
        {{"elf", "guest.so", "fifo"}, 1, "ERROR: cannot write fifo (not a regular file)\n"},
        {{"elf", "guest.so", "fifolink"}, 1, "ERROR: cannot write fifolink (not a regular file)\n"},
        {{"elf", "guest.so", "null"},
         1,
         "ERROR: cannot write null (not a regular file)\n",
         false,
         true},
        // A failed start leaves a file at the output's name as it was.
        {{"elf", "guest.so", "existing.bin", "--names", "missing.txt"},
         1,
         "ERROR: cannot read names file missing.txt (No such file or directory)\n"},
        {{"fields", "folder", "out.bin"},
         1,
         "ERROR: cannot read fields spec folder (Is a directory)\n"},
        {{"fields", "missing.txt", "out.bin"},
         1,
         "ERROR: cannot read fields spec missing.txt (No such file or directory)\n"},
        // More than memory holds: the last net's line, never an abort.
        {{"fields", "zeros.txt", "out.bin"}, 1, "ERROR: tarvex-bootwriter stopped: ", true},
        // A FIFO is never opened for reading: no wait for a writer.
        {{"elf", "fifo", "out.bin"}, 1, "ERROR: cannot read ELF file fifo (not a regular file)\n"},
    };
    const std::vector<char> kept = ReadBytes(work_ / "existing.bin");
    for (const Row& row : rows) {
        std::string shown;
        for (const std::string& a : row.args) {
            shown += " " + a;
        }
        if (row.needs_device && !no_device_.empty()) {
            std::printf("Skipped%s: %s\n", shown.c_str(), no_device_.c_str());
            continue;
        }
        const TestSupport::ProgramRun run = Run(row.args);
        EXPECT_EQ(run.status, row.status) << shown << "\n" << run.err;
        if (row.line_is_prefix) {
            EXPECT_EQ(run.err.rfind(row.line, 0), 0u) << shown << "\n" << run.err;
            EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << shown << "\n" << run.err;
        } else {
            EXPECT_EQ(run.err, row.line) << shown;
        }
        EXPECT_EQ(run.out, "") << shown;
        EXPECT_EQ(Listing(), fixtures_) << shown;
        EXPECT_EQ(ReadBytes(work_ / "existing.bin"), kept) << shown;
        // Each row on its own: what a faulty writer left or replaced goes.
        for (const auto& [name, kind] : Listing()) {
            const auto fixture = fixtures_.find(name);
            if (fixture == fixtures_.end() || fixture->second != kind) {
                fs::remove_all(work_ / name);
            }
        }
        MakeSpecials();
        WriteBytes(work_ / "existing.bin", kept);
    }
}

TEST_F(BootWriterProgram, WritesTheBootFileWhole) {
    // Through a link: the link stays and its target is the boot file.
    for (const char* output : {"out.bin", "link.bin"}) {
        const TestSupport::ProgramRun run =
            Run({"elf", "guest.so", output, "--names", BOOTWRITER_NAMES, "--library", "exit=libc"});
        EXPECT_EQ(run.status, 0) << output << "\n" << run.err;
        EXPECT_EQ(run.err, "") << output;
        const std::vector<char> boot = ReadBytes(work_ / output);
        EXPECT_EQ(std::string(boot.begin(), boot.begin() + std::min<std::size_t>(boot.size(), 8)),
                  "ZRPROBE5")
            << output;
    }
    EXPECT_TRUE(fs::is_symlink(work_ / "link.bin"));
    std::map<std::string, fs::file_type> expected = fixtures_;
    expected["out.bin"] = fs::file_type::regular;
    expected["target.bin"] = fs::file_type::regular;
    EXPECT_EQ(Listing(), expected); // no temporary left beside them
}

// --help and -h print the usage on standard output; a start with no command
// gives the same usage on standard error, status 2.
TEST_F(BootWriterProgram, HelpSaysWhatEachFormDoesAndTakes) {
    const TestSupport::ProgramRun help = Run({"--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(help.out.starts_with("usage: tarvex-bootwriter elf IN.so OUT.bin")) << help.out;
    for (const char* said : {"--names FILE", "--library F=LIB", "fields SPEC.txt OUT.bin",
                             "magic TEXT", "hole N", "-h, --help", "docs/boot-files.md"}) {
        EXPECT_NE(help.out.find(said), std::string::npos) << said;
    }
    const TestSupport::ProgramRun shorter = Run({"-h"});
    EXPECT_EQ(shorter.status, 0);
    EXPECT_EQ(shorter.out, help.out);
    const TestSupport::ProgramRun none = Run({});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, help.out);
    EXPECT_EQ(Listing(), fixtures_);
    // The usage into an output that cannot take it (a full disk) is a
    // failure, said.
    const TestSupport::ProgramRun full =
        TestSupport::RunProgram({"/bin/sh", "-c", "exec \"$0\" --help >/dev/full", BOOTWRITER_PATH},
                                outputs_.path().string());
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "ERROR: cannot write the usage (No space left on device)\n");
}

// A --library row wins over a names file's row of the same function, on
// either side of it; the guest's one import is exit, which the names file
// puts in libc.
TEST_F(BootWriterProgram, LibraryOptionsWinOverNamesFiles) {
    const std::vector<std::vector<std::string>> orders{
        {"--names", BOOTWRITER_NAMES, "--library", "exit=libkernel"},
        {"--library", "exit=libkernel", "--names", BOOTWRITER_NAMES},
    };
    for (const std::vector<std::string>& order : orders) {
        std::vector<std::string> args{"elf", "guest.so", "out.bin"};
        args.insert(args.end(), order.begin(), order.end());
        const TestSupport::ProgramRun run = Run(args);
        ASSERT_EQ(run.status, 0) << order[0] << "\n" << run.err;
        const std::vector<char> boot = ReadBytes(work_ / "out.bin");
        const std::string text(boot.begin(), boot.end());
        EXPECT_NE(text.find(std::string{"#libkernel"} + '\0'), std::string::npos) << order[0];
        EXPECT_EQ(text.find(std::string{"#libc"} + '\0'), std::string::npos) << order[0];
    }
}

} // namespace
