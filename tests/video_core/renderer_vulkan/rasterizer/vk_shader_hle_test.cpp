// The copy-shader replacement: its grouping, list reading and choice of the
// copy program as plain decisions, and on lavapipe (validation on, any
// message fails) the copies of a guest list in guest memory against a plain
// C++ model of the guest shader, with and without the copy program.
#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/memory/memory.h"
#include "shader_recompiler/info.h"
#include "tests/video_core/renderer_vulkan/rasterizer/rasterizer_guest_fixture.h"
#include "video_core/amdgpu/regs_shader.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_shader_hle.h"

namespace {

using Vulkan::CopyGroup;

vk::BufferCopy Copy(u64 src, u64 dst, u64 size) {
    return {src, dst, size};
}

std::vector<std::pair<std::size_t, std::size_t>> Groups(std::span<const vk::BufferCopy> copies,
                                                        u64 distance) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (const CopyGroup& group : Vulkan::GroupCopies(copies, distance)) {
        out.emplace_back(group.first, group.count);
    }
    return out;
}

TEST(CopyShaderHle, CopiesGroupWhileBothSpansStayWithinTheMergeDistance) {
    constexpr u64 MiB = 1 << 20;
    struct Case {
        const char* name;
        std::vector<vk::BufferCopy> copies;
        u64 distance;
        std::vector<std::pair<std::size_t, std::size_t>> groups;
    };
    const std::vector<Case> cases{
        {"none", {}, 65536, {}},
        {"1 MiB apart, default", {Copy(0, 0, 16), Copy(MiB, MiB, 16)}, 65536, {{0, 1}, {1, 1}}},
        {"1 MiB apart, 2048 KiB", {Copy(0, 0, 16), Copy(MiB, MiB, 16)}, 2048 * 1024, {{0, 2}}},
        {"distance 0: each alone",
         {Copy(0, 0, 4), Copy(4, 4, 4), Copy(8, 8, 4)},
         0,
         {{0, 1}, {1, 1}, {2, 1}}},
        {"sources close, destinations far",
         {Copy(0, 0, 16), Copy(16, 2 * MiB, 16)},
         65536,
         {{0, 1}, {1, 1}}},
        {"a larger copy than the distance stays one group",
         {Copy(0, 0, 3 * MiB), Copy(3 * MiB, 3 * MiB, 4)},
         65536,
         {{0, 1}, {1, 1}}},
        {"exactly the distance", {Copy(0, 0, 32), Copy(32, 32, 32)}, 64, {{0, 2}}},
        {"one byte over", {Copy(0, 0, 32), Copy(32, 32, 33)}, 64, {{0, 1}, {1, 1}}},
        {"a later far copy starts the next group",
         {Copy(0, 0, 8), Copy(8, 8, 8), Copy(MiB, 0, 8), Copy(MiB + 8, 8, 8)},
         65536,
         {{0, 2}, {2, 2}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Groups(c.copies, c.distance), c.groups) << c.name;
    }
}

TEST(CopyShaderHle, TheMergeSwitchIsDecimalKibibytes) {
    EXPECT_EQ(Vulkan::ParseMergeDistance(nullptr), 65536u);
    EXPECT_EQ(Vulkan::ParseMergeDistance("2048"), 2048u * 1024);
    EXPECT_EQ(Vulkan::ParseMergeDistance("0"), 0u);
    EXPECT_EQ(Vulkan::ParseMergeDistance("abc"), 65536u);
    EXPECT_EQ(Vulkan::ParseMergeDistance("-5"), 65536u);
    EXPECT_EQ(Vulkan::ParseMergeDistance("12k"), 65536u);
    EXPECT_EQ(Vulkan::ParseMergeDistance(""), 65536u);
}

TEST(CopyShaderHle, EightAlignedCopiesTakeTheCopyProgram) {
    std::vector<vk::BufferCopy> aligned;
    for (u64 i = 0; i < 8; ++i) {
        aligned.push_back(Copy(i * 64, 4096 + i * 64, 64));
    }
    const std::span<const vk::BufferCopy> eight{aligned};
    EXPECT_FALSE(Vulkan::UseMultiCopy(eight.first(7), 0));
    EXPECT_TRUE(Vulkan::UseMultiCopy(eight, 0));
    EXPECT_FALSE(Vulkan::UseMultiCopy(eight, Vulkan::NoMultiCopyBit));
    for (const auto& [field, value] : {std::pair{0, 2}, {1, 6}, {2, 6}}) {
        std::vector<vk::BufferCopy> odd = aligned;
        (field == 0 ? odd[3].srcOffset : field == 1 ? odd[3].dstOffset : odd[3].size) = value;
        EXPECT_FALSE(Vulkan::UseMultiCopy(odd, 0)) << field;
    }
}

TEST(CopyShaderHle, TheListIsReadOnlyFromTheReadableBytes) {
    // Two whole entries and the first 8 bytes of a third.
    const std::array<u32, 9> words{10, 20, 0, 30, 40, 4, 50, 60, 7};
    std::vector<vk::BufferCopy> copies;
    const std::span<const u8> bytes{reinterpret_cast<const u8*>(words.data()), 32};
    Vulkan::ReadCopyList(bytes, 3, 16, copies);
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0], Copy(20 * 16, 10 * 16, 16));
    EXPECT_EQ(copies[1], Copy(40 * 16, 30 * 16, 5 * 16));
    Vulkan::ReadCopyList(bytes, 1, 16, copies);
    EXPECT_EQ(copies.size(), 1u);
    Vulkan::ReadCopyList({}, 100, 16, copies);
    EXPECT_TRUE(copies.empty());
    // The largest stored count does not wrap.
    const std::array<u32, 3> big{0, 0, ~0u};
    Vulkan::ReadCopyList({reinterpret_cast<const u8*>(big.data()), 12}, 1, 4, copies);
    EXPECT_EQ(copies[0].size, (u64{1} << 32) * 4);
}

TEST(CopyShaderHle, TheTableIsInDwordsFromTheAlignedStarts) {
    std::vector<u32> table;
    Vulkan::MultiCopyTable({{Copy(0x108, 0x220, 16), Copy(0x200, 0x300, 4)}}, 0x100, 0x200, table);
    EXPECT_EQ(table, (std::vector<u32>{2, 8, 4, 0, 64, 64, 1, 0}));
}

// ---- On lavapipe ----

constexpr u64 Guest = 0x10'9800'0000ull;
constexpr u64 ListAt = Guest + 0x1000;
constexpr u64 SourceAt = Guest + 0x10000;
constexpr u64 DestinationAt = Guest + 0x60000;
constexpr u64 AreaBytes = 0x40000;

using RasterizerTesting::At;

struct Entry {
    u32 destination;
    u32 source;
    u32 count_minus_one;
};

std::array<u32, 4> Sharp(u64 address, u32 stride, u32 records) {
    constexpr u32 RawSelect = 4 | 5 << 3 | 6 << 6 | 7 << 9;
    return {u32(address), (u32(address >> 32) & 0xFFFF) | stride << 16, records,
            RawSelect | 4u << 12 | 4u << 15};
}

Shader::BufferResource Inline(const std::array<u32, 4>& words) {
    Shader::BufferResource resource{};
    resource.sharp_source = Shader::SharpSource::PerDword;
    resource.inline_dwords = words;
    resource.buffer_kind = Shader::BufferKind::Guest;
    return resource;
}

class CopyShaderHleGpu : public RasterizerTesting::RasterizerGuestTest {
protected:
    CopyShaderHleGpu() : RasterizerGuestTest(Guest, "copy shader test") {}

    void SetUp() override {
        RasterizerGuestTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        std::mt19937 rng{7};
        u8* source = At<u8>(SourceAt);
        for (u64 i = 0; i < AreaBytes; ++i) {
            source[i] = u8(rng());
        }
        std::memset(At<u8>(DestinationAt), 0xEE, AreaBytes);
        runtime_disabled_optimizations = 0;
    }
    void TearDown() override {
        runtime_disabled_optimizations = 0;
        RasterizerGuestTest::TearDown();
    }

    // The copy shader's record with the list, source and destination V#s.
    Shader::Info CopyInfo(u32 entries, u32 stride, u32 list_stride = 12, u64 list_at = ListAt,
                          u32 destination_stride = 0) {
        Shader::Info info{
            Shader::SwStage::Compute, Shader::HwStage::cs, Vulkan::CopyShaderHash, 0, {}};
        info.buffers.push_back(Inline(Sharp(list_at, list_stride, entries)));
        const auto records = [](u32 element) { return u32(AreaBytes / std::max(element, 1u)); };
        info.buffers.push_back(Inline(Sharp(SourceAt, stride, records(stride))));
        const u32 to = destination_stride != 0 ? destination_stride : stride;
        info.buffers.push_back(Inline(Sharp(DestinationAt, to, records(to))));
        return info;
    }

    static void WriteList(const std::vector<Entry>& entries) {
        std::memcpy(At<void>(ListAt), entries.data(), entries.size() * sizeof(Entry));
    }

    // What the guest shader writes: the list applied in order over the
    // destination's bytes.
    static std::vector<u8> Model(const std::vector<Entry>& entries, u32 stride, std::size_t count) {
        std::vector<u8> out(At<u8>(DestinationAt), At<u8>(DestinationAt) + AreaBytes);
        for (std::size_t i = 0; i < count; ++i) {
            const Entry& e = entries[i];
            const u64 size = (u64(e.count_minus_one) + 1) * stride;
            std::memcpy(out.data() + u64(e.destination) * stride,
                        At<u8>(SourceAt) + u64(e.source) * stride, size);
        }
        return out;
    }

    bool Run(const Shader::Info& info, u32 groups) {
        AmdGpu::ComputeProgram program{};
        program.dim_x = groups;
        const bool done = Vulkan::ExecuteShaderHLE(info, liverpool->regs, program, *rasterizer);
        // The fence brings GPU-written ranges back to guest memory.
        rasterizer->OnFence();
        rasterizer->Finish();
        return done;
    }

    std::vector<u8> Destination() {
        return {At<u8>(DestinationAt), At<u8>(DestinationAt) + AreaBytes};
    }
};

// Copies of whole 16-byte elements spread over 256 KiB, in 7, 8 and 40
// entries: the destination equals the model, with buffer copies below 8
// copies per group and the copy program from 8 on.
TEST_F(CopyShaderHleGpu, DestinationBytesEqualTheGuestShadersModel) {
    constexpr u32 Stride = 16;
    struct Case {
        u32 entries;
        u64 dispatches;
    };
    for (const Case& c : {Case{7, 0}, Case{8, 1}, Case{40, 1}}) {
        std::vector<Entry> list;
        for (u32 i = 0; i < c.entries; ++i) {
            list.push_back({i * 37 % 4000, (i * 53 + 11) % 4000, i % 5});
        }
        WriteList(list);
        const std::vector<u8> expected = Model(list, Stride, list.size());
        const u64 before = Vulkan::MultiCopyDispatches();
        ASSERT_TRUE(Run(CopyInfo(u32(list.size()), Stride), u32(list.size())));
        EXPECT_EQ(Vulkan::MultiCopyDispatches() - before, c.dispatches) << c.entries;
        EXPECT_TRUE(Destination() == expected) << c.entries << " entries";
    }
}

// Eight copies with one of 6 bytes (stride 2) go by buffer copies; with
// bit 43 set no group takes the copy program; both still copy correctly.
TEST_F(CopyShaderHleGpu, UnalignedGroupsAndTheSwitchBitUseBufferCopies) {
    std::vector<Entry> list;
    for (u32 i = 0; i < 8; ++i) {
        list.push_back({i * 64, i * 96, i == 5 ? 2u : 1u});
    }
    WriteList(list);
    const std::vector<u8> expected = Model(list, 2, list.size());
    u64 before = Vulkan::MultiCopyDispatches();
    ASSERT_TRUE(Run(CopyInfo(8, 2), 8));
    EXPECT_EQ(Vulkan::MultiCopyDispatches(), before);
    EXPECT_TRUE(Destination() == expected);

    for (Entry& e : list) {
        e.count_minus_one = 3;
    }
    WriteList(list);
    const std::vector<u8> again = Model(list, 2, list.size());
    runtime_disabled_optimizations = Vulkan::NoMultiCopyBit;
    before = Vulkan::MultiCopyDispatches();
    ASSERT_TRUE(Run(CopyInfo(8, 2), 8));
    EXPECT_EQ(Vulkan::MultiCopyDispatches(), before);
    EXPECT_TRUE(Destination() == again);
}

// Other shaders are not touched; DIM_X 0 copies nothing but is handled;
// strides the replacement does not know leave the dispatch to the guest
// shader.
TEST_F(CopyShaderHleGpu, OnlyTheKnownShapeIsReplaced) {
    WriteList({{0, 0, 0}});
    const std::vector<u8> untouched = Destination();
    Shader::Info other = CopyInfo(1, 4);
    other.pgm_hash = 0x12345678;
    EXPECT_FALSE(Run(other, 1));
    EXPECT_TRUE(Run(CopyInfo(0, 4), 0));
    EXPECT_FALSE(Run(CopyInfo(1, 4, 16), 1));
    EXPECT_FALSE(Run(CopyInfo(1, 4, 12, ListAt, 8), 1));
    EXPECT_FALSE(Run(CopyInfo(1, 0), 1));
    EXPECT_TRUE(Destination() == untouched);
}

// A list that runs past the end of mapped memory is read only up to it; a
// copy whose ranges leave mapped memory is skipped, the others are made.
TEST_F(CopyShaderHleGpu, ListsAndCopiesOutsideMappedMemoryAreCut) {
    constexpr u32 Stride = 4;
    // Two entries fit before the end of the guest window, the other 998
    // dwords of DIM_X lie past it.
    const u64 tail = Guest + GuestSize - 2 * sizeof(Entry);
    const std::vector<Entry> list{{1, 2, 3}, {100, 200, 7}};
    std::memcpy(At<void>(tail), list.data(), 2 * sizeof(Entry));
    const std::vector<u8> expected = Model(list, Stride, 2);
    ASSERT_TRUE(Run(CopyInfo(1000, Stride, 12, tail), 1000));
    EXPECT_TRUE(Destination() == expected);

    // A source index far beyond the guest window: skipped; its neighbour
    // in the list still lands.
    const std::vector<Entry> wild{{0, 0x7FFFFFFF, 0}, {10, 20, 0}};
    WriteList(wild);
    std::vector<u8> model = Destination();
    std::memcpy(model.data() + 10 * Stride, At<u8>(SourceAt) + 20 * Stride, Stride);
    ASSERT_TRUE(Run(CopyInfo(2, Stride), 2));
    EXPECT_TRUE(Destination() == model);
}

// Random lists, some reaching past mapped memory: every call returns, and
// every copy that lies inside the source and destination areas lands.
TEST_F(CopyShaderHleGpu, RandomListsCopyWhatIsMapped) {
    constexpr u32 Stride = 4;
    std::mt19937 rng{99};
    u32 checked = 0;
    for (u32 round = 0; round < 20; ++round) {
        const u32 count = rng() % 64;
        std::vector<Entry> list;
        std::vector<u8> model = Destination();
        for (u32 i = 0; i < count; ++i) {
            Entry e{u32(rng() % (AreaBytes / Stride)), u32(rng() % (AreaBytes / Stride)),
                    u32(rng() % 16)};
            if (rng() % 8 == 0) {
                e.source = rng();
            }
            const u64 size = (u64(e.count_minus_one) + 1) * Stride;
            const bool inside = (u64(e.source) * Stride + size <= AreaBytes) &&
                                (u64(e.destination) * Stride + size <= AreaBytes);
            if (!inside) {
                e.source = rng() | 0x80000000u;
            } else {
                std::memcpy(model.data() + u64(e.destination) * Stride,
                            At<u8>(SourceAt) + u64(e.source) * Stride, size);
            }
            list.push_back(e);
        }
        WriteList(list);
        // Overlapping destinations make the order matter; only check rounds
        // whose destinations are disjoint.
        std::vector<std::pair<u64, u64>> ranges;
        for (const Entry& e : list) {
            ranges.emplace_back(u64(e.destination) * Stride,
                                (u64(e.destination) + e.count_minus_one + 1) * Stride);
        }
        std::ranges::sort(ranges);
        bool disjoint = true;
        for (std::size_t i = 1; i < ranges.size(); ++i) {
            disjoint &= ranges[i].first >= ranges[i - 1].second;
        }
        ASSERT_TRUE(Run(CopyInfo(count, Stride), count));
        if (disjoint) {
            EXPECT_TRUE(Destination() == model) << "round " << round;
            ++checked;
        }
    }
    EXPECT_GE(checked, 10u);
}

} // namespace
