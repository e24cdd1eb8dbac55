// launcher: a copy of the built program in a folder of its own, beside a
// fixture Tarvex.exe that records its arguments and working directory, or
// one that cannot be started.
#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The launcher itself with the loader its ELF header names replaced by one
// that is not there.
void WriteProgramWithoutItsLoader(const std::string& path, const std::string& loader) {
    std::ifstream in(LAUNCHER_PATH, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_type == PT_INTERP) {
            ASSERT_LT(loader.size(), segment.p_filesz);
            std::string field(segment.p_filesz, '\0');
            field.replace(0, loader.size(), loader);
            bytes.replace(segment.p_offset, field.size(), field);
        }
    }
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, fs::perms::owner_all);
}

class LauncherProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // Without a display the launcher reports on standard error only; a
        // message box would wait for a click.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        // A copy: /proc/self/exe names a link's target, not the link.
        fs::copy_file(LAUNCHER_PATH, launcher_);
        fs::permissions(launcher_, fs::perms::owner_all);
    }

    // A front end that writes its arguments, NUL-separated, and its working
    // directory beside itself, then ends with the given shell command.
    void WriteFrontEnd(const std::string& ending, fs::perms perms = fs::perms::owner_all) {
        std::ofstream(front_end_) << "#!/bin/sh\n"
                                     "here=$(dirname \"$0\")\n"
                                     "printf '%s\\0' \"$@\" > \"$here/args\"\n"
                                     "pwd -P > \"$here/cwd\"\n"
                                  << ending << "\n";
        fs::permissions(front_end_, perms);
    }

    TestSupport::ProgramRun Run(std::vector<std::string> args) {
        args.insert(args.begin(), launcher_);
        return TestSupport::RunProgram(args, outputs_.path().string());
    }

    TestSupport::TempDir folder_; // the launcher's folder
    TestSupport::TempDir outputs_;
    const std::string launcher_ = folder_ / "launcher";
    const std::string front_end_ = folder_ / "Tarvex.exe";
};

TEST_F(LauncherProgram, PassesArgumentsUnchangedInItsFolderAndReturnsTheExitCode) {
    WriteFrontEnd("exit 3");
    const std::vector<std::vector<std::string>> cases{
        {},
        {"game", "two words", "\"quoted\"", "it's", "a;b", "", "$(touch injected)", "*", "x\ny"},
    };
    for (const std::vector<std::string>& args : cases) {
        const TestSupport::ProgramRun run = Run(args);
        EXPECT_EQ(run.status, 3) << run.err;
        EXPECT_EQ(run.err, "");
        std::string expected = std::string("--play") + '\0';
        for (const std::string& a : args) {
            expected += a + '\0';
        }
        EXPECT_EQ(TestSupport::ReadTextFile(folder_ / "args"), expected);
        EXPECT_EQ(TestSupport::ReadTextFile(folder_ / "cwd"),
                  fs::canonical(folder_.path()).string() + "\n");
    }
    EXPECT_FALSE(fs::exists(folder_ / "injected"));
    EXPECT_FALSE(fs::exists(outputs_ / "injected"));
}

TEST_F(LauncherProgram, EndStatusTable) {
    struct EndCase {
        const char* ending;
        int status;
    } const cases[] = {
        {"exit 0", 0},
        {"exit 255", 255},
        // A front end ended by a signal must not read as success.
        {"kill -TERM $$", 128 + 15},
    };
    for (const EndCase& c : cases) {
        WriteFrontEnd(c.ending);
        EXPECT_EQ(Run({}).status, c.status) << c.ending;
    }
}

TEST_F(LauncherProgram, FrontEndThatCannotStartExitsOneWithTheReason) {
    // "Not found" only when nothing is there, with what the launcher does
    // and the path it looked for; otherwise the path and why.
    const std::string path = (fs::canonical(folder_.path()) / "Tarvex.exe").string();
    const std::string not_found =
        "launcher: starts Tarvex.exe from its own folder with these arguments; " + path +
        " was not found.\n";
    const std::string cannot = "Tarvex.exe next to this file cannot be started: " + path + " (";
    const auto script = [&](const std::string& text, fs::perms perms) {
        std::ofstream(front_end_) << text;
        fs::permissions(front_end_, perms);
    };
    struct StartCase {
        const char* name;
        std::function<void()> make;
        std::string err;
    } const cases[] = {
        {"missing", [] {}, not_found},
        {"not executable",
         [&] { WriteFrontEnd("exit 3", fs::perms::owner_read | fs::perms::owner_write); },
         cannot + "Permission denied).\n"},
        {"a folder", [&] { fs::create_directory(front_end_); }, cannot + "Is a directory).\n"},
        {"a missing interpreter",
         [&] { script("#!/nonexistent/sh\nexit 3\n", fs::perms::owner_all); },
         cannot + "its interpreter #!/nonexistent/sh was not found).\n"},
        {"a missing interpreter after blanks",
         [&] { script("#! \t/nonexistent/sh -e\nexit 3\n", fs::perms::owner_all); },
         cannot + "its interpreter #!/nonexistent/sh was not found).\n"},
        {"a missing loader",
         [&] { WriteProgramWithoutItsLoader(front_end_, "/nonexistent/ld.so"); },
         cannot + "its loader /nonexistent/ld.so was not found).\n"},
        {"no program at all", [&] { script("exit 3\n", fs::perms::owner_all); },
         cannot + "Exec format error).\n"},
    };
    for (const StartCase& c : cases) {
        fs::remove_all(front_end_);
        c.make();
        // --help is the front end's too: the launcher says the same to it.
        for (const char* argument : {"--anything", "--help"}) {
            const TestSupport::ProgramRun run = Run({argument});
            EXPECT_EQ(run.status, 1) << c.name << " " << argument;
            EXPECT_EQ(run.err, c.err) << c.name << " " << argument;
            EXPECT_EQ(run.out, "") << c.name << " " << argument;
            EXPECT_FALSE(fs::exists(folder_ / "args")) << c.name;
        }
    }
}

} // namespace
