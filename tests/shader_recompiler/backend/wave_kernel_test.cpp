// EXEC and lane semantics of whole programs: GCN kernels assembled with
// llvm-mc run through the recompiler on lavapipe (8-lane subgroups) and
// through the IR evaluator, both against plain references written from the
// GCN3 ISA. Full and partial (40 of 64 lanes) workgroups, lanes past the
// host subgroup, EXEC set by moves and logic, lane reads and writes with
// SGPR lane numbers, and EXEC read as a mask.

#include <bit>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ir_eval.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vulkan/harness_suite.h"
#include "tests/support/vulkan/spirv_check.h"
#include "tools/shaderprobe/probe.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

using u64 = std::uint64_t;

// User data: s[0:3] the output V# (raw, base 0, 4 KiB), s[4:5] mask m,
// s[6:7] mask m2, s8 a lane number L. Output word k of lane l
// is at byte 256 k + 4 l.
constexpr u32 OUT_BYTES = 4096;
constexpr u32 WORDS = 6;

// EXEC narrowed by moves, logic and a compare, then restored; stores under
// the restored EXEC and under m2.
constexpr const char* EXEC_WRITES = R"(v_lshlrev_b32 v9, 2, v0
s_mov_b64 s[12:13], exec
v_mov_b32 v1, 1
s_mov_b64 exec, 1
v_mov_b32 v1, 2
s_mov_b64 exec, s[4:5]
v_add_i32 v1, vcc, 4, v1
s_and_b64 exec, exec, s[6:7]
v_add_i32 v1, vcc, 8, v1
s_xor_b64 exec, exec, s[4:5]
v_add_i32 v1, vcc, 16, v1
s_mov_b64 exec, s[4:5]
v_cmp_gt_u32_e64 exec, s8, v0
v_add_i32 v1, vcc, 32, v1
s_mov_b64 exec, s[12:13]
buffer_store_dword v1, v9, s[0:3], 0 offen
s_mov_b64 exec, s[6:7]
buffer_store_dword v1, v9, s[0:3], 0 offen offset:256
s_endpgm
)";

// The launch EXEC and a narrowed one read as masks.
constexpr const char* EXEC_READS = R"(v_lshlrev_b32 v9, 2, v0
s_bcnt1_i32_b64 s12, exec
s_not_b64 s[14:15], exec
s_ff1_i32_b64 s13, s[14:15]
s_ff1_i32_b64 s16, exec
s_mov_b64 s[18:19], exec
v_mov_b32 v1, s12
v_mov_b32 v2, s13
v_mov_b32 v3, s16
v_mov_b32 v4, s18
v_mov_b32 v5, s19
buffer_store_dword v1, v9, s[0:3], 0 offen
buffer_store_dword v2, v9, s[0:3], 0 offen offset:256
buffer_store_dword v3, v9, s[0:3], 0 offen offset:512
buffer_store_dword v4, v9, s[0:3], 0 offen offset:768
buffer_store_dword v5, v9, s[0:3], 0 offen offset:1024
s_mov_b64 exec, s[4:5]
s_bcnt1_i32_b64 s20, exec
s_mov_b64 exec, s[18:19]
v_mov_b32 v6, s20
buffer_store_dword v6, v9, s[0:3], 0 offen offset:1280
s_endpgm
)";

// Lane reads and writes, lane numbers from an SGPR and constants.
constexpr const char* LANES = R"(v_lshlrev_b32 v9, 2, v0
v_lshlrev_b32 v1, 4, v0
v_add_i32 v1, vcc, 3, v1
v_readfirstlane_b32 s12, v1
v_readlane_b32 s13, v1, s8
v_readlane_b32 s14, v1, 13
v_mov_b32 v2, 7
v_writelane_b32 v2, -7, s8
s_add_u32 m0, s8, 2
v_writelane_b32 v2, 64, m0
v_writelane_b32 v2, s12, 5
v_readlane_b32 s15, v2, s8
v_mov_b32 v3, s12
v_mov_b32 v4, s13
v_mov_b32 v5, s14
v_mov_b32 v6, s15
buffer_store_dword v2, v9, s[0:3], 0 offen
buffer_store_dword v3, v9, s[0:3], 0 offen offset:256
buffer_store_dword v4, v9, s[0:3], 0 offen offset:512
buffer_store_dword v5, v9, s[0:3], 0 offen offset:768
buffer_store_dword v6, v9, s[0:3], 0 offen offset:1024
s_endpgm
)";

// A compare's mask in VCC read whole and in halves, and lane numbering.
constexpr const char* VCC_MASK = R"(v_lshlrev_b32 v9, 2, v0
v_cmp_lt_u32 vcc, s8, v0
s_bcnt1_i32_b64 s12, vcc
v_mov_b32 v1, s12
v_mov_b32 v2, vcc_lo
v_mov_b32 v3, vcc_hi
v_mbcnt_lo_u32_b32 v4, -1, 0
v_mbcnt_hi_u32_b32 v4, -1, v4
v_cndmask_b32 v5, 0, 1, vcc
buffer_store_dword v1, v9, s[0:3], 0 offen
buffer_store_dword v2, v9, s[0:3], 0 offen offset:256
buffer_store_dword v3, v9, s[0:3], 0 offen offset:512
buffer_store_dword v4, v9, s[0:3], 0 offen offset:768
buffer_store_dword v5, v9, s[0:3], 0 offen offset:1024
s_endpgm
)";

struct Inputs {
    u32 lanes; // launched: EXEC starts with these lanes set
    u64 m, m2;
    u32 l;
};

using Words = std::array<std::array<u32, 64>, WORDS>; // [k][lane]

bool Bit(u64 mask, u32 lane) {
    return (mask >> lane) & 1;
}
u64 Launch(const Inputs& in) {
    return in.lanes == 64 ? ~u64{0} : (u64{1} << in.lanes) - 1;
}

// The references: what each launched lane leaves in its words (others 0).
void ExecWritesReference(const Inputs& in, Words& out) {
    for (u32 l = 0; l < in.lanes; ++l) {
        u32 v = l == 0 ? 2 : 1;
        v += Bit(in.m, l) ? 4 : 0;
        v += Bit(in.m & in.m2, l) ? 8 : 0;
        v += Bit(in.m & ~in.m2, l) ? 16 : 0;
        v += Bit(in.m, l) && l < in.l ? 32 : 0; // a compare into EXEC under m
        out[0][l] = v;
        out[1][l] = Bit(in.m2, l) ? v : 0;
    }
}

void ExecReadsReference(const Inputs& in, Words& out) {
    const u64 exec = Launch(in);
    const u64 complement = ~exec;
    for (u32 l = 0; l < in.lanes; ++l) {
        out[0][l] = u32(std::popcount(exec));
        out[1][l] = complement == 0 ? ~0u : u32(std::countr_zero(complement));
        out[2][l] = 0;
        out[3][l] = u32(exec);
        out[4][l] = u32(exec >> 32);
        // m lies within the launched lanes: lanes that do not exist have
        // no bit to give.
        out[5][l] = u32(std::popcount(in.m));
    }
}

void LanesReference(const Inputs& in, Words& out) {
    const auto v1 = [](u32 lane) { return lane * 16 + 3; };
    std::array<u32, 64> v2;
    v2.fill(7);
    v2[in.l & 63] = u32(-7);
    v2[(in.l + 2) & 63] = 64;
    v2[5] = v1(0);
    for (u32 l = 0; l < in.lanes; ++l) {
        out[0][l] = v2[l];
        out[1][l] = v1(0);
        out[2][l] = v1(in.l & 63);
        out[3][l] = v1(13);
        out[4][l] = v2[in.l & 63];
    }
}

void VccMaskReference(const Inputs& in, Words& out) {
    u64 vcc = 0;
    for (u32 l = 0; l < in.lanes; ++l) {
        vcc |= u64(in.l < l) << l;
    }
    for (u32 l = 0; l < in.lanes; ++l) {
        out[0][l] = u32(std::popcount(vcc));
        out[1][l] = u32(vcc);
        out[2][l] = u32(vcc >> 32);
        out[3][l] = l;
        out[4][l] = Bit(vcc, l);
    }
}

struct Kernel {
    const char* name;
    const char* text;
    void (*reference)(const Inputs&, Words&);
};
constexpr Kernel KERNELS[] = {
    {"exec_writes", EXEC_WRITES, ExecWritesReference},
    {"exec_reads", EXEC_READS, ExecReadsReference},
    {"lanes", LANES, LanesReference},
    {"vcc_mask", VCC_MASK, VccMaskReference},
};

// Masks with lanes past 8 and past 32; for the partial launch within its
// 40 lanes.
constexpr Inputs INPUTS[] = {
    {64, 0xA5C3'0000'F00F'1E2Dull, 0x0FF0'FF00'00FF'3C3Cull, 45},
    {40, 0x00A5'F00F'1E2Dull, 0x0033'0FF0'FF00ull, 37},
};

struct Built {
    std::unique_ptr<ShaderProbe::Translation> t = std::make_unique<ShaderProbe::Translation>();
    u32 output = ~0u; // binding of the guest output buffer
};

// The kernel through the whole recompiler for the device's subgroup size.
Built Build(const Kernel& kernel, const Inputs& in, u32 subgroup) {
    TestSupport::TempDir dir;
    const std::string path = dir / (std::string(kernel.name) + ".s");
    std::ofstream(path) << kernel.text;
    const std::string user_data = fmt::format("0,0,{},0x27FAC,{},{},{},{},{}", OUT_BYTES, u32(in.m),
                                              u32(in.m >> 32), u32(in.m2), u32(in.m2 >> 32), in.l);
    std::string error;
    const auto options = ShaderProbe::ParseOptions({"--user-data", user_data, "--vgprs", "10",
                                                    "--workgroup", fmt::format("{},1,1", in.lanes),
                                                    "--subgroup", std::to_string(subgroup), path},
                                                   error);
    EXPECT_TRUE(options) << error;
    const auto code = ShaderProbe::LoadCode(*options, error);
    EXPECT_TRUE(code) << error;
    Built built;
    EXPECT_TRUE(ShaderProbe::Translate(*options, *code, *built.t, error)) << error;
    ShaderProbe::Emit(*built.t);
    for (u32 i = 0; i < built.t->info.buffers.size(); ++i) {
        if (built.t->info.buffers[i].buffer_kind == BufferKind::Guest) {
            built.output = i;
        }
    }
    return built;
}

// The bytes each binding starts with: the flattened user data, or the
// zeroed output.
std::vector<std::vector<u8>> Bindings(const ShaderProbe::Translation& t) {
    std::vector<std::vector<u8>> bytes;
    for (const BufferResource& resource : t.info.buffers) {
        if (resource.buffer_kind == BufferKind::Flatbuf) {
            const auto& words = t.info.flat_buffer;
            auto& out = bytes.emplace_back(std::max<std::size_t>(words.size() * 4, 4));
            std::memcpy(out.data(), words.data(), words.size() * 4);
        } else {
            EXPECT_EQ(resource.buffer_kind, BufferKind::Guest);
            bytes.emplace_back(OUT_BYTES);
        }
    }
    return bytes;
}

Words ToWords(std::span<const u8> bytes) {
    Words words;
    for (u32 k = 0; k < WORDS; ++k) {
        std::memcpy(words[k].data(), bytes.data() + 256 * k, 256);
    }
    return words;
}

void ExpectWords(const Words& actual, const Words& expected, std::string_view where) {
    for (u32 k = 0; k < WORDS; ++k) {
        for (u32 l = 0; l < 64; ++l) {
            EXPECT_EQ(actual[k][l], expected[k][l]) << where << " word " << k << " lane " << l;
        }
    }
}

// One workgroup in the evaluator in lock step, with the device's subgroups.
std::optional<Words> Evaluate(const ShaderProbe::Translation& t, const Inputs& in, u32 subgroup,
                              u32 output) {
    IR::Test::IrEval eval{in.lanes};
    eval.SetSubgroupSize(subgroup);
    // The record's user data views the options' words; its flat buffer
    // holds a copy of them.
    std::copy_n(t.info.flat_buffer.begin(), 16, eval.UserData().begin());
    auto memory = Bindings(t);
    for (u32 i = 0; i < memory.size(); ++i) {
        eval.Memory().Map(IR::Test::IrEval::BindingAddress(i), memory[i]);
    }
    for (u32 lane = 0; lane < in.lanes; ++lane) {
        auto& attributes = eval.Registers(lane).attributes;
        attributes[{u32(IR::Attribute::LocalInvocationId), 0}] = lane;
        attributes[{u32(IR::Attribute::LocalInvocationIndex), 0}] = lane;
        // The host's lanes below this one within its subgroup.
        const u64 below = (u64{1} << (lane % subgroup)) - 1;
        attributes[{u32(IR::Attribute::SubgroupLtMask), 0}] = u32(below);
        attributes[{u32(IR::Attribute::SubgroupLtMask), 1}] = u32(below >> 32);
    }
    eval.RunStructured(t.program);
    if (::testing::Test::HasFatalFailure()) {
        return std::nullopt;
    }
    std::vector<u8> out(OUT_BYTES);
    EXPECT_TRUE(eval.Memory().Read(IR::Test::IrEval::BindingAddress(output), out));
    return ToWords(out);
}

u32 DeviceSubgroupSize(const TestSupport::VulkanHarness& harness) {
    VkPhysicalDeviceSubgroupProperties subgroup{};
    subgroup.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES;
    VkPhysicalDeviceProperties2 properties{};
    properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    properties.pNext = &subgroup;
    vkGetPhysicalDeviceProperties2(harness.PhysicalDevice(), &properties);
    return subgroup.subgroupSize;
}

class WaveKernels : public TestSupport::HarnessSuite {};

TEST_F(WaveKernels, MatchTheIsaOnTheDeviceAndInTheEvaluator) {
    const u32 device_subgroup = DeviceSubgroupSize(*harness);
    for (const Kernel& kernel : KERNELS) {
        for (const Inputs& in : INPUTS) {
            SCOPED_TRACE(fmt::format("{}, {} lanes", kernel.name, in.lanes));
            Words expected{};
            kernel.reference(in, expected);

            Built built = Build(kernel, in, device_subgroup);
            ASSERT_EQ(built.t->verdict, "") << built.t->ir;
            ASSERT_NE(built.output, ~0u);
            const auto initial = Bindings(*built.t);
            std::vector<TestSupport::VkTestBinding> binds;
            for (u32 i = 0; i < initial.size(); ++i) {
                auto& buffer = harness->CreateBuffer(initial[i].size());
                std::ranges::copy(initial[i], buffer.As<u8>().begin());
                binds.push_back({.binding = i, .buffer = &buffer});
            }
            const PushData push{};
            harness->Dispatch(built.t->spirv, binds, std::as_bytes(std::span{&push, 1}), 1);
            ExpectWords(ToWords(binds[built.output].buffer->As<u8>()), expected, "lavapipe");

            // The evaluator over the same program, and over the program made
            // for subgroups of 8, 16, 32 and 64 lanes.
            for (const u32 subgroup : {device_subgroup, 8u, 16u, 32u, 64u}) {
                SCOPED_TRACE(fmt::format("evaluated with subgroups of {}", subgroup));
                const Built other =
                    subgroup == device_subgroup ? Built{} : Build(kernel, in, subgroup);
                const auto& t = subgroup == device_subgroup ? *built.t : *other.t;
                const u32 output = subgroup == device_subgroup ? built.output : other.output;
                const auto words = Evaluate(t, in, subgroup, output);
                ASSERT_TRUE(words);
                ExpectWords(*words, expected, "evaluator");
            }
        }
    }
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test
