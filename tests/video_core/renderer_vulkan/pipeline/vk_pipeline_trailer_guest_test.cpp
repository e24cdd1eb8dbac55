// The program lookup's trailer search with the memory manager's readable
// check installed, over real guest memory behind a real rasterizer: a
// record announced inside a mapping is read from there; one announced past
// the mapping's end, or crossing it, is refused and the scan finds the first
// record instead, exactly as the host probe decides. Programs outside guest
// memory are still probed by the host.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/shim/memory_manager.h"
#include "tests/video_core/renderer_vulkan/rasterizer/rasterizer_guest_fixture.h"
#include "video_core/amdgpu/regs_shader.h"

namespace {

using AmdGpu::ShaderBinaryTrailer;
using RasterizerTesting::At;

constexpr u64 GuestBase = 0x10'A800'0000ull;
constexpr u64 MappingEnd = GuestBase + (1ull << 20); // the fixture maps 1 MiB
constexpr u32 PrologueMarker = 0xBEEB03FF;           // s_mov_b32 vcc_hi, <literal>
constexpr u64 ScannedHash = 0x5CA2;
constexpr u64 AnnouncedHash = 0xA220;

// A record with `hash` at `at`; only its signature when `signature_only`.
void WriteRecord(u8* at, u64 hash, bool signature_only = false) {
    ShaderBinaryTrailer record{};
    std::memcpy(record.signature, ShaderBinaryTrailer::Signature, sizeof(record.signature));
    record.hash_lo = u32(hash);
    record.hash_hi = u32(hash >> 32);
    std::memcpy(at, &record, signature_only ? sizeof(record.signature) : sizeof(record));
}

// A program at `program` whose prologue announces a record `offset` bytes
// on (a multiple of 8, at least 8), with a record the scan finds at dword 8.
void WriteProgram(u8* program, u64 offset) {
    const u32 words[] = {PrologueMarker, u32((offset / 4 - 2) / 2)};
    std::memcpy(program, words, sizeof(words));
    WriteRecord(program + 32, ScannedHash);
}

class TrailerInGuestMemory : public RasterizerTesting::RasterizerGuestTest {
protected:
    TrailerInGuestMemory() : RasterizerGuestTest(GuestBase, "trailer guest test") {}
    void TearDown() override {
        AmdGpu::SetGuestReadableCheck(nullptr);
        RasterizerGuestTest::TearDown();
    }

    // The record found with the memory manager's check and with the host
    // probe alone; both must agree.
    static const ShaderBinaryTrailer* Found(const u8* program) {
        AmdGpu::SetGuestReadableCheck(Core::IsReadableGuestRange);
        const auto* checked = AmdGpu::FindBinaryInfo(reinterpret_cast<const u32*>(program));
        AmdGpu::SetGuestReadableCheck(nullptr);
        const auto* probed = AmdGpu::FindBinaryInfo(reinterpret_cast<const u32*>(program));
        EXPECT_EQ(checked, probed);
        AmdGpu::SetGuestReadableCheck(Core::IsReadableGuestRange);
        return checked;
    }
};

TEST_F(TrailerInGuestMemory, AnnouncedRecordIsReadOnlyWhollyInsideTheMapping) {
    constexpr u64 Window = 0x10000;
    const struct {
        const char* name;
        u64 program;
        u64 record;
        bool signature_only; // the rest would lie past the mapping
        bool announced_found;
    } cases[] = {
        {"mapped, past the scan window", GuestBase + 0x1000, GuestBase + 0x1000 + 4 * Window + 8,
         false, true},
        {"unmapped, past the mapping's end", GuestBase + 0xF0000, MappingEnd + 0x10000, false,
         false},
        {"crossing the mapping's end", GuestBase + 0xE0000, MappingEnd - 8, true, false},
        {"last record of the mapping", GuestBase + 0xD0000, MappingEnd - 24, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        u8* program = At<u8>(c.program);
        WriteProgram(program, c.record - c.program);
        if (c.record < MappingEnd) {
            WriteRecord(At<u8>(c.record), AnnouncedHash, c.signature_only);
        }
        const ShaderBinaryTrailer* found = Found(program);
        ASSERT_NE(found, nullptr);
        if (c.announced_found) {
            EXPECT_EQ(reinterpret_cast<u64>(found), c.record);
            EXPECT_EQ(found->Hash(), AnnouncedHash);
        } else {
            EXPECT_EQ(found, reinterpret_cast<const ShaderBinaryTrailer*>(program + 32));
            EXPECT_EQ(found->Hash(), ScannedHash);
        }
    }
}

// Outside guest mappings (the game's image, host memory) the host decides,
// as before: a record past the scan window in readable memory is found.
TEST_F(TrailerInGuestMemory, ProgramOutsideGuestMemoryIsProbed) {
    constexpr u64 Offset = 0x48008;
    std::vector<u8> host(Offset + sizeof(ShaderBinaryTrailer));
    WriteProgram(host.data(), Offset);
    WriteRecord(host.data() + Offset, AnnouncedHash);
    const ShaderBinaryTrailer* found = Found(host.data());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Hash(), AnnouncedHash);
}

} // namespace
