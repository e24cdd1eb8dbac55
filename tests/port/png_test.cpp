/*
 * Checks the PNG decoder against pictures made on the spot by the ffmpeg tool, so the expected
 * size and colour are known exactly. The fixture owns one temporary folder for the whole suite;
 * each test writes its picture there, reads it back as bytes and hands them to the decoder. One
 * test covers a good picture through both the memory and the file entry point, the other covers
 * input that must be refused.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "port/port_png.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

class PortPngTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/tarvex_png_XXXXXX";
        dir = mkdtemp(pattern);
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }

    // Encodes a solid 0x102030 picture of width x height with the ffmpeg
    // tool (no shell involved). The colour source only makes even sizes, so
    // the picture is cropped after conversion to RGB.
    static fs::path MakePng(const std::string& name, int width, int height) {
        // For 4097 x 1 this asks for a 4098x2 source and crops 4097:1 from its top left corner.
        const std::string source =
            "color=c=0x102030:s=" + std::to_string(width + 1) + "x" + std::to_string(height + 1) +
            ",format=rgb24,crop=" + std::to_string(width) + ":" + std::to_string(height) + ":0:0";
        const fs::path out = dir / name;
        std::vector<std::string> args = {
            "ffmpeg", "-hide_banner", "-loglevel", "error", "-y",       "-f",    "lavfi",
            "-i",     source,         "-frames:v", "1",     "-pix_fmt", "rgb24", out.string()};
        // These pointers lead into the strings of args, so args must stay alive and unchanged
        // until the spawn; the list must end in a null pointer.
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_t pid;
        if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) {
            return {};
        }
        int status = 0;
        // Waiting also ensures that ffmpeg has finished writing before a test reads the file.
        waitpid(pid, &status, 0);
        return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? out : fs::path{};
    }

    static std::vector<u8> Bytes(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Shared by the suite's tests, so each picture needs its own file name.
    static inline fs::path dir;
};

TEST_F(PortPngTest, DecodesAPictureMadeWithFfmpeg) {
    const fs::path png = MakePng("small.png", 3, 2);
    ASSERT_FALSE(png.empty()) << "ffmpeg could not make the test picture";
    const std::vector<u8> bytes = Bytes(png);
    PortPng::Image image;
    ASSERT_TRUE(PortPng::DecodeRgba(bytes.data(), bytes.size(), image));
    EXPECT_EQ(image.width, 3u);
    EXPECT_EQ(image.height, 2u);
    ASSERT_EQ(image.pixels.size(), 3u * 2u * 4u);
    // Four bytes per pixel; the source is rgb24 without alpha, so the decoder must fill in 0xFF.
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        EXPECT_EQ(image.pixels[i + 0], 0x10);
        EXPECT_EQ(image.pixels[i + 1], 0x20);
        EXPECT_EQ(image.pixels[i + 2], 0x30);
        EXPECT_EQ(image.pixels[i + 3], 0xFF);
    }
    PortPng::Image loaded;
    EXPECT_TRUE(PortPng::LoadRgba(png.c_str(), loaded));
    EXPECT_EQ(loaded.pixels, image.pixels);
}

TEST_F(PortPngTest, RefusesOversizedAndBrokenInput) {
    const fs::path wide = MakePng("wide.png", 4097, 1);
    ASSERT_FALSE(wide.empty());
    const std::vector<u8> bytes = Bytes(wide);

    PortPng::Image image;
    // Stale contents show that a failed decode clears the image rather than leaving it untouched.
    image.width = 5;
    image.pixels.assign(8, 1);
    EXPECT_FALSE(PortPng::DecodeRgba(bytes.data(), bytes.size(), image));
    EXPECT_EQ(image.width, 0u);
    EXPECT_EQ(image.height, 0u);
    EXPECT_TRUE(image.pixels.empty());

    const std::vector<u8> too_large((64u << 20) + 1, 0);
    // Departs from the PNG signature at the fifth byte and is shorter than its eight bytes.
    const u8 garbage[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
    EXPECT_FALSE(PortPng::DecodeRgba(too_large.data(), too_large.size(), image));
    EXPECT_FALSE(PortPng::DecodeRgba(garbage, 0, image));
    EXPECT_FALSE(PortPng::DecodeRgba(nullptr, 10, image));
    EXPECT_FALSE(PortPng::DecodeRgba(garbage, sizeof(garbage), image));
    EXPECT_TRUE(image.pixels.empty());
    EXPECT_FALSE(PortPng::LoadRgba((dir / "missing.png").c_str(), image));
    EXPECT_FALSE(PortPng::LoadRgba(nullptr, image));
}

} // namespace
