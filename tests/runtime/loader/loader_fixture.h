#pragma once
// Boot files for the loader's tests: a small valid image whose entry calls
// one import with the argument 7, and a temporary folder to write into.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/support/temp_dir.h"
#include "tools/bootwriter/bootwriter.h"

namespace loader_test {

constexpr uint64_t kEntry = 0x100;
constexpr uint64_t kSlot = 0x2000;      // the import slot (read-write page)
constexpr uint64_t kProcParam = 0x1000; // read-only page

// Image: 0x000 code (rx) with a return at 0x20, "return 0" at 0x30 and the
// entry at 0x100: sub rsp, 8; mov edi, 7; call [rip -> slot]; ud2. 0x1000
// read-only data, 0x2000 the writable slot page.
constexpr uint64_t kCallEnd = 15; // entry offset of the call's return address
inline BootWriter::BootImage StandardBoot(int version = 5,
                                          const std::string& import = "uMei1W9uyNo#libc") {
    BootWriter::BootImage b;
    b.magic = "ZRPROBE" + std::to_string(version);
    b.image_size = 0x3000;
    b.entry_offset = kEntry;
    b.capabilities = 1;
    b.image.assign(b.image_size, 0);
    b.image[0x20] = 0xC3;
    b.image[0x30] = 0x31, b.image[0x31] = 0xC0, b.image[0x32] = 0xC3;
    const int32_t disp = int32_t(kSlot - (kEntry + kCallEnd));
    // clang-format off
    const uint8_t code[] = {0x48, 0x83, 0xEC, 0x08, 0xBF, 7, 0, 0, 0, 0xFF, 0x15, uint8_t(disp),
                            uint8_t(disp >> 8), uint8_t(disp >> 16), uint8_t(disp >> 24), 0x0F,
                            0x0B};
    // clang-format on
    std::copy(std::begin(code), std::end(code), b.image.begin() + kEntry);
    b.segments = {{0, 0x1000, 5}, {0x1000, 0x1000, 4}, {0x2000, 0x1000, 6}};
    b.imports = {import};
    b.relocations = {{kSlot, 1, 0, 0}};
    if (version >= 3) {
        BootWriter::Module m;
        m.base = 0;
        m.size = b.image_size;
        m.init_offset = 0x30;
        b.modules = {m};
        b.procparam_offset = kProcParam;
    }
    return b;
}

using TestSupport::TempDir;

// Writes boot into the folder as name and returns its path.
inline std::string WriteBootFile(const TempDir& dir, const std::string& name,
                                 const BootWriter::BootImage& boot) {
    const std::string path = dir.File(name);
    std::string error;
    if (!BootWriter::WriteFile(boot, path, &error)) {
        std::abort();
    }
    return path;
}

} // namespace loader_test
