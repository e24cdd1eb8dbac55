// Buffer descriptors read back from a record's flat buffer, with their
// rewrites applied, and the per-thread snapshots that stand in for it.

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"

namespace Shader {
namespace {

std::array<u32, 4> Dwords(const AmdGpu::Buffer& buffer) {
    std::array<u32, 4> d;
    std::memcpy(d.data(), &buffer, sizeof(d));
    return d;
}

constexpr std::array<u32, 4> NULL_BUFFER{1, 0, 0, 0};

BufferResource FlatAt(u16 offset, SharpPatchKind patch = SharpPatchKind::None) {
    BufferResource res;
    res.sharp_source = SharpSource::FlatRange;
    res.flat_offsets = {offset, 0, 0, 0};
    res.patch = patch;
    return res;
}

struct Descriptors : ::testing::Test {
    Descriptors() {
        info.flat_buffer.assign(32, 0);
        info.pgm_base = 0x100;
    }
    ~Descriptors() override { Info::num_ud_snapshots = 0; }
    void Put(u32 at, std::array<u32, 4> d) {
        std::copy(d.begin(), d.end(), info.flat_buffer.begin() + at);
    }
    Info info;
};

TEST_F(Descriptors, BufferGetSharp) {
    struct Case {
        const char* name;
        std::array<u32, 4> stored;
        BufferResource res;
        std::array<u32, 4> expected;
    };
    BufferResource per_dword;
    per_dword.sharp_source = SharpSource::PerDword;
    per_dword.flat_mask = 0b0101;
    per_dword.flat_offsets = {16, 0, 18, 0};
    per_dword.inline_dwords = {0, 0xAA, 0, 0xBB};
    BufferResource stride = FlatAt(16, SharpPatchKind::StridePatch);
    stride.patch_or_mask = 0x00100000;
    BufferResource clear = FlatAt(16, SharpPatchKind::ClearStrideAndPatchRecords);
    clear.patch_shift = 36; // taken modulo 32
    BufferResource missing;
    missing.sharp_source = SharpSource::Missing;
    const Case cases[] = {
        {"buffer type kept",
         {0x1000, 0x10, 8, 0x3FFFFFFF},
         FlatAt(16),
         {0x1000, 0x10, 8, 0x3FFFFFFF}},
        {"other type is null", {0x1000, 0x10, 8, 0x40000000}, FlatAt(16), NULL_BUFFER},
        {"missing is null", {0x1000, 0x10, 8, 0}, missing, NULL_BUFFER},
        {"past the flat buffer is null", {0x1000, 0x10, 8, 0}, FlatAt(30), NULL_BUFFER},
        {"per dword", {0x1000, 0x10, 8, 0}, per_dword, {0x1000, 0xAA, 8, 0xBB}},
        {"stride patch", {0x1000, 0x00040010, 8, 0}, stride, {0x1000, 0x00140010, 8, 0}},
        {"inline cbuf carry",
         {0xFFFFFF00, 0x12345600, 8, 0},
         FlatAt(16, SharpPatchKind::InlineCbuf),
         {0, 0x12345601, 8, 0}},
        {"clear stride", {0x1000, 0x3FFF0010, 3, 0}, clear, {0x1000, 0x00000010, 48, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Put(16, c.stored);
        EXPECT_EQ(Dwords(c.res.GetSharp(info)), c.expected);
    }
}

// A snapshot replaces the flat buffer and program base on its own thread only.
TEST_F(Descriptors, Snapshots) {
    Put(16, {0x1000, 0, 0, 0});
    const std::vector<u32> other = [] {
        std::vector<u32> v(32, 0);
        v[16] = 0x2000;
        return v;
    }();
    const BufferResource res = FlatAt(16);
    Info unrelated;
    Info::ud_snapshots[0] = {&unrelated, {}, {}, 0};
    Info::ud_snapshots[1] = {&info, {}, other, 0};
    Info::num_ud_snapshots = 2;
    EXPECT_EQ(Dwords(res.GetSharp(info))[0], 0x2000u);
    u32 seen = 0;
    std::thread([&] { seen = Dwords(res.GetSharp(info))[0]; }).join();
    EXPECT_EQ(seen, 0x1000u);
    Info::num_ud_snapshots = 0;
    EXPECT_EQ(Dwords(res.GetSharp(info))[0], 0x1000u);
}

} // namespace
} // namespace Shader
