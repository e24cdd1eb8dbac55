// The 29 synthetic FSR 4.1.1 passes (fsr411_pass.comp, one per pass) and a
// writer of replay asset trees made of them in a fresh temporary folder.
#pragma once

#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// clang-format off
#include "fsr411_spd_spv.h"
#include "fsr411_prepass_spv.h"
#include "fsr411_pass0_post_spv.h"
#include "fsr411_pass1_spv.h"
#include "fsr411_pass1_post_spv.h"
#include "fsr411_pass2_spv.h"
#include "fsr411_pass2_post_spv.h"
#include "fsr411_pass3_spv.h"
#include "fsr411_pass3_post_spv.h"
#include "fsr411_pass4_spv.h"
#include "fsr411_pass4_post_spv.h"
#include "fsr411_pass5_spv.h"
#include "fsr411_pass5_post_spv.h"
#include "fsr411_pass6_spv.h"
#include "fsr411_pass6_post_spv.h"
#include "fsr411_pass7_spv.h"
#include "fsr411_pass7_post_spv.h"
#include "fsr411_pass8_spv.h"
#include "fsr411_pass8_post_spv.h"
#include "fsr411_pass9_spv.h"
#include "fsr411_pass9_post_spv.h"
#include "fsr411_pass10_spv.h"
#include "fsr411_pass10_post_spv.h"
#include "fsr411_pass11_spv.h"
#include "fsr411_pass11_post_spv.h"
#include "fsr411_pass12_spv.h"
#include "fsr411_pass12_post_spv.h"
#include "fsr411_postpass_spv.h"
#include "fsr411_rcas_spv.h"
// clang-format on

namespace Fsr411Testing {

// The spans are views of the arrays in the included headers and own nothing. The position of a
// pass here is its index: WriteVariant pairs entry i with kNames[i], and the tests index this
// array with PassIndex, so the order must change in all those places together.
inline std::array<std::span<const std::uint32_t>, 29> SyntheticPasses() {
    return {kFsr411Pass0,  kFsr411Pass1,  kFsr411Pass2,  kFsr411Pass3,  kFsr411Pass4,
            kFsr411Pass5,  kFsr411Pass6,  kFsr411Pass7,  kFsr411Pass8,  kFsr411Pass9,
            kFsr411Pass10, kFsr411Pass11, kFsr411Pass12, kFsr411Pass13, kFsr411Pass14,
            kFsr411Pass15, kFsr411Pass16, kFsr411Pass17, kFsr411Pass18, kFsr411Pass19,
            kFsr411Pass20, kFsr411Pass21, kFsr411Pass22, kFsr411Pass23, kFsr411Pass24,
            kFsr411Pass25, kFsr411Pass26, kFsr411Pass27, kFsr411Pass28};
}

// The local size (x, y) each pass was compiled with: postpass, prepass and
// rcas cover the output with their grids; the rest use 8 x 4, "_post" 64 x 1.
inline std::array<std::uint32_t, 2> LocalSize(std::string_view pass) {
    if (pass == "postpass") {
        return {32, 32};
    }
    if (pass == "prepass" || pass == "rcas") {
        return {16, 16};
    }
    // The suffix decides, so "pass3_post" gives 64 x 1 and "pass3" gives 8 x 4. The values must
    // match the compiled modules, because the replay test multiplies them by the grid to get the
    // expected invocation count.
    return pass.ends_with("_post") ? std::array<std::uint32_t, 2>{64, 1}
                                   : std::array<std::uint32_t, 2>{8, 4};
}

// The 29 passes need 29 * 64 = 1856 texels, which fit the 48 x 40 = 1920 texels of the replay
// test's counter image.
inline constexpr std::size_t kCounterTexels = 64; // per pass, in the counter image

// Word i of the synthetic initializer.
inline std::uint32_t InitializerWord(std::uint32_t i) {
    // The word depends on its index, so a reader can tell which word it got: word 0 is 1 and word
    // 32767 is 98302.
    return i * 3 + 1;
}

// Creates the variant folder on the first write. Truncating lets a shorter file fully replace a
// longer one, which the asset failure test relies on when it swaps a good file for a broken one
// and back.
inline void WriteFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A view without a copy, so the words must outlive the result. The size is in bytes, four for each
// word.
inline std::span<const std::uint8_t> Bytes(std::span<const std::uint32_t> words) {
    return {reinterpret_cast<const std::uint8_t*>(words.data()), words.size_bytes()};
}

// A temporary asset folder, removed with the object.
class Tree {
public:
    Tree() {
        std::string pattern = (std::filesystem::temp_directory_path() / "fsr411-XXXXXX").string();
        // mkdtemp replaces the X characters inside the buffer it is given, so pattern must be a
        // writable string and holds the real folder name afterwards. When it fails, root stays
        // empty.
        root = mkdtemp(pattern.data()) != nullptr ? pattern : std::string{};
    }
    ~Tree() {
        // The error_code overload reports a failed removal through ec instead of throwing out of
        // the destructor.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    // A copy would name the same folder, and the first of the two to be destroyed would delete it
    // under the other.
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    std::string Folder() const { return root.string(); }
    std::filesystem::path File(const std::string& variant, const std::string& name) const {
        return root / variant / name;
    }

    // All 29 passes and a 131,072-byte initializer.
    void WriteVariant(const std::string& variant) const {
        const auto passes = SyntheticPasses();
        // Must list the names in the order of SyntheticPasses, since the loop below joins the two
        // by index. For example, entry 27 is "postpass" in both.
        static constexpr const char* kNames[29] = {
            "spd",         "prepass", "pass0_post",  "pass1",    "pass1_post",  "pass2",
            "pass2_post",  "pass3",   "pass3_post",  "pass4",    "pass4_post",  "pass5",
            "pass5_post",  "pass6",   "pass6_post",  "pass7",    "pass7_post",  "pass8",
            "pass8_post",  "pass9",   "pass9_post",  "pass10",   "pass10_post", "pass11",
            "pass11_post", "pass12",  "pass12_post", "postpass", "rcas"};
        for (std::size_t i = 0; i < passes.size(); ++i) {
            WriteFile(File(variant, std::string(kNames[i]) + ".spv"), Bytes(passes[i]));
        }
        // 131,072 bytes are 32,768 words, so the last index is 32767, the word the replay test
        // expects to find in the counters.
        std::vector<std::uint32_t> init(131'072 / 4);
        for (std::uint32_t i = 0; i < init.size(); ++i) {
            init[i] = InitializerWord(i);
        }
        WriteFile(File(variant, "initializer.bin"), Bytes(init));
    }

private:
    std::filesystem::path root;
};

} // namespace Fsr411Testing
