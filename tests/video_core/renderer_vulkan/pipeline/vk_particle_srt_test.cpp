// The particle resource-table fix on synthetic records, the stage key and
// the shader names. The switch precedence runs as separate ctest entries
// (PARTICLE_SRT_EXPECT names the answer each expects).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "video_core/renderer_vulkan/pipeline/vk_face_depth.h"
#include "video_core/renderer_vulkan/pipeline/vk_particle_srt.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_programs.h"

namespace {

using Shader::HwStage;

// A record of the first group's layout: 35 images, the 32 of the two tables
// starting at image 0, one sampler, ten buffers outside the tables.
Shader::Info ParticleInfo(u32 live) {
    Shader::Info info;
    info.pgm_hash = 2357872663ull;
    info.sw_stage = Shader::SwStage::Vertex;
    info.flat_buffer.assign(748, 0xABCD);
    // Word 649 carries the count of live entries, which decides where the unused slots of both
    // tables begin.
    info.flat_buffer[649] = live;
    for (u32 k = 0; k < 16; ++k) {
        // Each pass adds slot k of both tables, so even image indices belong to the table at word
        // 64 and odd ones to the table at word 192. Sixteen slots of eight words cover words 64 to
        // 191 and 192 to 319.
        for (const u32 start : {64u + 8 * k, 192u + 8 * k}) {
            Shader::ImageResource image{};
            image.flat_mask = 0xFF;
            for (u32 j = 0; j < 8; ++j) {
                image.flat_offsets[j] = u16(start + j);
            }
            info.images.push_back(image);
        }
    }
    for (u32 i = 0; i < 3; ++i) {
        info.images.push_back(Shader::ImageResource{});
    }
    info.samplers.push_back(Shader::SamplerResource{});
    for (u32 i = 0; i < 10; ++i) {
        Shader::BufferResource buffer{};
        // Offsets 16 to 25, and the zeros, stay below word 64, so no buffer points into a table.
        buffer.flat_offsets = {u16(16 + i), 0, 0, 0};
        info.buffers.push_back(buffer);
    }
    return info;
}

TEST(ParticleSrt, Table) {
    struct Row {
        const char* name;
        u32 live;
        u32 extra_dwords;
        bool applied;
        u32 cleared_slots;
        u32 cleared_words;
    };
    // Slots are cleared in both tables: with 3 live, 2 * (16 - 3) = 26 slots go, or 26 * 8 = 208
    // words. A count of 16 is still taken and clears nothing, 17 refuses the record, and so does a
    // flat buffer of 749 words instead of 748.
    for (const Row& row : {Row{"live 16", 16, 0, true, 0, 0}, Row{"live 3", 3, 0, true, 26, 208},
                           Row{"live 0", 0, 0, true, 32, 256}, Row{"live 17", 17, 0, false, 0, 0},
                           Row{"one dword longer", 3, 1, false, 0, 0}}) {
        Shader::Info info = ParticleInfo(row.live);
        info.flat_buffer.resize(info.flat_buffer.size() + row.extra_dwords, 0xABCD);
        const std::vector<u32> before = info.flat_buffer;
        const WyParticleSrt::Result result = WyParticleSrt::Normalize(info);
        EXPECT_EQ(result.applied, row.applied) << row.name;
        EXPECT_EQ(result.cleared_slots, row.cleared_slots) << row.name;
        EXPECT_EQ(result.cleared_words, row.cleared_words) << row.name;
        // A refused record comes back unchanged and reports no live count, even in the row that
        // carries 17.
        if (!row.applied) {
            EXPECT_EQ(info.flat_buffer, before) << row.name;
            EXPECT_EQ(result.live, 0u) << row.name;
            continue;
        }
        EXPECT_EQ(result.live, row.live);
        // This looks at the last word of the last live entry in the second table, 192 + 24 - 1 =
        // 215 for three. With none live the index would be 191, which belongs to the cleared first
        // table.
        if (row.live > 0) {
            EXPECT_EQ(info.flat_buffer[192 + 8 * row.live - 1], 0xABCDu) << "live entries stay";
        }
        for (u32 i = 8 * row.live; i < 128; ++i) {
            EXPECT_EQ(info.flat_buffer[64 + i], 0u) << row.name << " " << i;
            EXPECT_EQ(info.flat_buffer[192 + i], 0u) << row.name << " " << i;
        }
    }
}

TEST(ParticleSrt, OtherShapesAreLeftAlone) {
    Shader::Info other_hash = ParticleInfo(3);
    other_hash.pgm_hash = 1;
    EXPECT_FALSE(WyParticleSrt::Normalize(other_hash).applied);
    Shader::Info written = ParticleInfo(3);
    // Image 5 is slot 2 of the second table; a single written image there is enough to refuse the
    // record.
    written.images[5].is_written = 1;
    EXPECT_FALSE(WyParticleSrt::Normalize(written).applied);
    Shader::Info buffer_in_table = ParticleInfo(3);
    // Word 100 lies in slot 4 of the first table (words 96 to 103), which would be cleared with 3
    // live, so a buffer that refers to it blocks the fix.
    buffer_in_table.buffers[2].flat_offsets[3] = 100;
    EXPECT_FALSE(WyParticleSrt::Normalize(buffer_in_table).applied);
    Shader::Info nine_buffers = ParticleInfo(3);
    // The number of buffers is not part of the match: one fewer than the usual ten still gets the
    // fix.
    nine_buffers.buffers.count = 9;
    EXPECT_TRUE(WyParticleSrt::Normalize(nine_buffers).applied);
}

TEST(ParticleSrt, SwitchPrecedence) {
    const char* expect = std::getenv("PARTICLE_SRT_EXPECT");
    // With the variable unset the fix is expected to be on; a value other than "on" expects it
    // off.
    EXPECT_EQ(WyParticleSrt::Enabled(), expect == nullptr || std::strcmp(expect, "on") == 0);
}

TEST(StageKey, Table) {
    EXPECT_EQ(Vulkan::StageKey(0, 0), 0x9E3779B9u);
    const u64 h = 0x418001F4;
    // The hash has to be 64 bits wide here, since h << 12 is 0x418001F4000 and would lose its top
    // digits in 32 bits.
    EXPECT_EQ(Vulkan::StageKey(h, 0), h ^ (0x9E3779B9ull + (h << 12) + (h >> 4)));
    EXPECT_NE(Vulkan::StageKey(h, 1), Vulkan::StageKey(h, 0));
}

TEST(ShaderName, Table) {
    using Vulkan::ShaderPrograms;
    EXPECT_EQ(ShaderPrograms::GetShaderName(HwStage::vs, 0x418001F4, 0), "vs_0x00000000418001f4_0");
    EXPECT_EQ(ShaderPrograms::GetShaderName(HwStage::fs, 0xABCDEF0123456789ull, 2),
              "fs_0xabcdef0123456789_2");
    // Without a third argument the name ends after the sixteen hex digits, with no index behind
    // it.
    EXPECT_EQ(ShaderPrograms::GetShaderName(HwStage::cs, 0x12), "cs_0x0000000000000012");
    EXPECT_TRUE(ShaderPrograms::IsFaceShader(0x0A54A188));
    EXPECT_FALSE(ShaderPrograms::IsFaceShader(0x0A54A189));
}

// The face vertex registry keeps at most 32 modules of the primary face
// program; the variant module is not built yet.
TEST(FaceDepth, RegistryLimitAndNoVariantYet) {
    if (!WyFaceDepth::Enabled()) {
        GTEST_SKIP() << "the face depth fix is off in this environment";
    }
    const std::vector<u32> words{0x07230203, 1, 2, 3, 4};
    const auto module = [](u64 i) {
        // The handles are invented non-null numbers that differ by i, so the registry can tell
        // modules apart without a device.
        return vk::ShaderModule{reinterpret_cast<VkShaderModule>(0x1000 + i)};
    };
    // Indices 0 to 32 make 33 registrations: module 31 takes the last of the 32 places and module
    // 32 finds none.
    for (u64 i = 0; i < 33; ++i) {
        WyFaceDepth::Register(module(i), words, 0x0E4FEE1C);
    }
    EXPECT_EQ(WyFaceDepth::Registered(module(31)), words);
    EXPECT_FALSE(WyFaceDepth::Registered(module(32)).has_value()) << "past the limit";
    WyFaceDepth::Register(module(40), words, 0x12345678);
    EXPECT_FALSE(WyFaceDepth::Registered(module(40)).has_value()) << "not a face program";
    EXPECT_FALSE(WyFaceDepth::Create(module(0), vk::Device{}, 0x02108015));
}

} // namespace
