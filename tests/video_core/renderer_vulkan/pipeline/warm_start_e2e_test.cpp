// End to end: tarvex-probe runs the demo guest with the GPU side twice on one
// fresh user folder (validation on), from two working folders. The first start finds no store and
// translates the demo's shaders, storing them; the second finds the store,
// warms its pipelines up and translates no shader at all, and the demo's
// compute and draw checks still pass.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"

namespace {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct ShaderSources {
    unsigned long long translated = 0;
    unsigned long long loaded = 0;
    bool found = false;
};

// The pipeline cache's closing line.
ShaderSources ReadShaderSources(const std::string& out) {
    ShaderSources s;
    const std::size_t at = out.find("\nShader cache: ");
    s.found = at != std::string::npos &&
              std::sscanf(out.c_str() + at,
                          "\nShader cache: %llu programs translated, %llu modules loaded from "
                          "stored SPIR-V",
                          &s.translated, &s.loaded) == 2;
    return s;
}

// Each start from an empty working folder of its own, the user folder
// elsewhere, TARVEX_GPU_USER_DIR and TARVEX_CONFIG unset, as a user starts
// it: everything the program keeps goes under the user folder, the settings
// file is read from there, and the working folders stay empty.
TEST(WarmStartDemo, EverythingKeptIsInTheUserFolderAndASecondStartElsewhereTranslatesNoShader) {
    ASSERT_TRUE(TestSupport::EnsureDisplay());
    TestSupport::TempDir dir;
    const std::string user = dir / "user";
    unsetenv("TARVEX_GPU_USER_DIR");
    unsetenv("TARVEX_CONFIG");
    // The user's settings file: a comment, so every setting keeps its default.
    std::filesystem::create_directory(user);
    const std::string settings = user + "/tarvex.ini";
    std::FILE* file = std::fopen(settings.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("# my settings\n", file);
    std::fclose(file);
    setenv("TARVEX_VK_VALIDATION", "1", 1);
    std::vector<TestSupport::ProgramRun> runs;
    for (const char* name : {"first", "second"}) {
        const std::filesystem::path working = dir.path() / name;
        std::filesystem::create_directory(working);
        runs.push_back(TestSupport::RunProgram(
            {TARVEX_PROBE, TARVEX_DEMO, "--timeout", "0", "--app0", TARVEX_APP0, "--user", user,
             "--guest-arg", "videoout"},
            dir.path().string(), TestSupport::Streams::Merged, working.string()));
        std::string made;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(working)) {
            made += entry.path().string() + "\n";
        }
        EXPECT_EQ(made, "") << runs.back().out;
    }
    unsetenv("TARVEX_VK_VALIDATION");
    for (const TestSupport::ProgramRun& r : runs) {
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(Has(r.out, "Settings: " + settings + "\n")) << r.out;
        EXPECT_TRUE(Has(r.out, "demo: ok   gnm: the compute shader wrote gid * 3 + 7 into every "
                               "word\n"))
            << r.out;
        EXPECT_TRUE(Has(r.out, "demo: all checks passed; exit(0)\n")) << r.out;
        EXPECT_FALSE(Has(r.out, "demo: FAIL")) << r.out;
        EXPECT_FALSE(Has(r.out, "Validation ")) << r.out;
    }
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path{user} / "cache"));
    // First start: nothing stored, so the blocking warm-up finds nothing and
    // the compute, vertex and pixel programs are translated.
    EXPECT_TRUE(Has(runs[0].out, "Pipeline warm-up: 0 of 0 pipelines in ")) << runs[0].out;
    const ShaderSources first = ReadShaderSources(runs[0].out);
    ASSERT_TRUE(first.found) << runs[0].out;
    EXPECT_GE(first.translated, 3u);
    EXPECT_EQ(first.loaded, 0u);
    // Second start, from another working folder: the store's profile
    // matches, the background warm-up runs, and every module comes from
    // stored SPIR-V.
    EXPECT_TRUE(Has(runs[1].out, "Pipeline warm-up: loading in the background")) << runs[1].out;
    const ShaderSources second = ReadShaderSources(runs[1].out);
    ASSERT_TRUE(second.found) << runs[1].out;
    EXPECT_EQ(second.translated, 0u) << runs[1].out;
    EXPECT_GE(second.loaded, 3u) << runs[1].out;
}

// The shader store's regular files (blobs and their companions).
std::size_t StoreFiles(const std::filesystem::path& cache) {
    std::size_t n = 0;
    for (const auto& game : std::filesystem::directory_iterator(cache)) {
        if (!game.is_directory() || game.path().filename().string().starts_with("driver-")) {
            continue;
        }
        for (const auto& entry : std::filesystem::directory_iterator(game.path())) {
            n += entry.is_regular_file() ? 1 : 0;
        }
    }
    return n;
}

// A stored SPIR-V file cut in half after two starts: the next start refuses
// it once, naming the file, and translates that program again into the same
// files; the start after that translates nothing; the store's file count is
// back to what it was after each.
TEST(WarmStartDemo, AHalfSpirvFileIsReplacedAndTheStoreKeepsItsSize) {
    ASSERT_TRUE(TestSupport::EnsureDisplay());
    TestSupport::TempDir dir;
    const std::string user = dir / "user";
    setenv("TARVEX_GPU_USER_DIR", user.c_str(), 1);
    const auto start = [&] {
        return TestSupport::RunProgram({TARVEX_PROBE, TARVEX_DEMO, "--timeout", "0", "--app0",
                                        TARVEX_APP0, "--user", user, "--guest-arg", "videoout"},
                                       dir.path().string(), TestSupport::Streams::Merged);
    };
    const std::filesystem::path cache = std::filesystem::path{user} / "cache";
    std::vector<TestSupport::ProgramRun> runs;
    runs.push_back(start());
    runs.push_back(start());
    const std::size_t stored = StoreFiles(cache);
    std::filesystem::path cut;
    for (const auto& game : std::filesystem::recursive_directory_iterator(cache)) {
        if (game.path().extension() == ".spv") {
            cut = game.path();
        }
    }
    ASSERT_FALSE(cut.empty());
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) / 2);
    for (int again = 0; again < 2; ++again) {
        runs.push_back(start());
        EXPECT_EQ(StoreFiles(cache), stored) << runs.back().out;
    }
    unsetenv("TARVEX_GPU_USER_DIR");
    for (const TestSupport::ProgramRun& r : runs) {
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(Has(r.out, "demo: all checks passed; exit(0)\n")) << r.out;
    }
    EXPECT_TRUE(Has(runs[2].out, "Shader cache: " + cut.string() + " refused (")) << runs[2].out;
    const ShaderSources repaired = ReadShaderSources(runs[2].out);
    ASSERT_TRUE(repaired.found) << runs[2].out;
    EXPECT_EQ(repaired.translated, 1u) << runs[2].out;
    const ShaderSources warm = ReadShaderSources(runs[3].out);
    ASSERT_TRUE(warm.found) << runs[3].out;
    EXPECT_EQ(warm.translated, 0u) << runs[3].out;
    EXPECT_FALSE(Has(runs[3].out, "Shader cache: " + user)) << runs[3].out;
}

} // namespace
