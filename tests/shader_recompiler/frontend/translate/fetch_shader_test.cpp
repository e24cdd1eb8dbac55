// Fetch subroutines assembled by llvm-mc and placed in mapped memory with a
// guard page behind it; the parse is checked against the fields the
// assembler was given.

#include <sys/mman.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/path_util.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/specialization.h"
#include "translate_test_util.h"

namespace {

using namespace Shader::Gcn;
using ::testing::ExitedWithCode;
using TranslateTest::Assemble;
using TranslateTest::Join;

// Code at offset 0, the descriptor table at 0x800; the page after the arena
// is inaccessible.
class Arena {
public:
    static constexpr std::size_t Size = 4096;
    Arena() {
        void* p =
            mmap(nullptr, Size * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base = static_cast<u8*>(p);
        mprotect(base + Size, Size, PROT_NONE);
    }
    ~Arena() { munmap(base, Size * 2); }
    u64 Address(u32 offset) const { return reinterpret_cast<u64>(base) + offset; }
    void Write(u32 offset, const std::vector<u32>& words) {
        std::memcpy(base + offset, words.data(), words.size() * 4);
    }
    u64 Guard() const { return Address(Size); }

private:
    u8* base = nullptr;
};

constexpr u32 TableOffset = 0x800;
const std::vector<u32> Descriptor{0x1000'0000u, 0x0010'0000u, 64u, 0x0007'7FACu};

struct FetchFixture : ::testing::Test {
    Arena arena;
    std::vector<u32> user_data = std::vector<u32>(16, 0);
    Shader::Info info{Shader::SwStage::Vertex, Shader::HwStage::vs, 0xABCD, 0x4000, user_data};

    // The fetch code's address in s[0:1], the descriptor table's in s[2:3].
    void SetUp() override {
        SetAddress(0, arena.Address(0));
        SetAddress(2, arena.Address(TableOffset));
        info.has_fetch_shader = 1;
        info.fetch_shader_sgpr_base = 0;
        arena.Write(TableOffset + 16, Descriptor);
    }
    void SetAddress(u32 sgpr, u64 address) {
        user_data[sgpr] = static_cast<u32>(address);
        user_data[sgpr + 1] = static_cast<u32>(address >> 32);
    }
    void Load(const std::vector<std::string>& lines) { arena.Write(0, Join(Assemble(lines))); }
    FetchShaderData Parse() {
        FetchShaderData data;
        EXPECT_TRUE(ParseFetchShader(info, data));
        return data;
    }
};

const std::vector<std::string> Example{
    "s_load_dwordx4 s[8:11], s[2:3], 0x4",
    "buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen",
    "s_waitcnt 0",
    "s_setpc_b64 s[0:1]",
};

std::array<u32, 4> Words(const AmdGpu::Buffer& sharp) {
    std::array<u32, 4> words;
    std::memcpy(words.data(), &sharp, sizeof(sharp));
    return words;
}

TEST_F(FetchFixture, ParsesTheExampleAndReadsItsDescriptor) {
    Load(Example);
    const FetchShaderData data = Parse();
    EXPECT_EQ(data.size, 20u);
    ASSERT_EQ(data.attributes.size(), 1u);
    EXPECT_EQ(data.attributes[0], (VertexAttribute{4, 4, 2, 4, 0, 0, 0, 0}));
    EXPECT_EQ(data.vertex_offset_sgpr, NoOffsetSgpr);
    EXPECT_EQ(data.instance_offset_sgpr, NoOffsetSgpr);
    EXPECT_EQ(Words(data.attributes[0].GetSharp(info)),
              (std::array<u32, 4>{Descriptor[0], Descriptor[1], Descriptor[2], Descriptor[3]}));
}

TEST_F(FetchFixture, OffsetRegistersFormatsAndIgnoredMoves) {
    Load({
        "v_add_i32 v0, vcc, s6, v0",
        "v_add_i32 v3, vcc, s7, v3",
        "v_mov_b32 v9, 1.0",
        "s_load_dwordx4 s[12:15], s[2:3], 0x4",
        "tbuffer_load_format_xy v[4:5], v3, s[12:15], 0 "
        "format:[BUF_DATA_FORMAT_32_32_32_32,BUF_NUM_FORMAT_FLOAT] idxen offset:8",
        "s_setpc_b64 s[0:1]",
    });
    const FetchShaderData data = Parse();
    EXPECT_EQ(data.size, 28u);
    EXPECT_EQ(data.vertex_offset_sgpr, 6);
    EXPECT_EQ(data.instance_offset_sgpr, 7);
    ASSERT_EQ(data.attributes.size(), 1u);
    EXPECT_EQ(data.attributes[0], (VertexAttribute{4, 2, 2, 4, 3, 8, 14, 7}));
    // Base moved by the load's offset; dword 3 bits 18:12 hold DFMT and NFMT.
    const auto words = Words(data.attributes[0].GetSharp(info));
    EXPECT_EQ(words[0], Descriptor[0] + 8);
    EXPECT_EQ(words[3], (Descriptor[3] & ~(0x7Fu << 12)) | (14u << 15) | (7u << 12));
}

TEST_F(FetchFixture, DescriptorInUserDataAndShortUserData) {
    std::copy(Descriptor.begin(), Descriptor.end(), user_data.begin() + 8);
    const VertexAttribute in_user_data{0, 4, DescriptorInUserData, 8, 0, 0, 0, 0};
    EXPECT_EQ(Words(in_user_data.GetSharp(info))[2], Descriptor[2]);
    const VertexAttribute past_end{0, 4, DescriptorInUserData, 13, 0, 0, 0, 0};
    EXPECT_EQ(Words(past_end.GetSharp(info)), (std::array<u32, 4>{}));
    const VertexAttribute pointer_past_end{0, 4, 15, 0, 0, 0, 0, 0};
    EXPECT_EQ(Words(pointer_past_end.GetSharp(info)), (std::array<u32, 4>{}));
}

TEST_F(FetchFixture, UnreadableTableGivesZeroDescriptor) {
    SetAddress(2, arena.Guard());
    const VertexAttribute attribute{0, 4, 2, 0, 0, 0, 0, 0};
    EXPECT_EQ(Words(attribute.GetSharp(info)), (std::array<u32, 4>{}));
}

TEST_F(FetchFixture, RewrittenCodeIsParsedAgain) {
    Load(Example);
    EXPECT_EQ(Parse().attributes[0].dest_vgpr, 4);
    Load({
        "s_load_dwordx4 s[8:11], s[2:3], 0x4",
        "buffer_load_format_xyz v[8:10], v0, s[8:11], 0 idxen",
        "s_waitcnt 0",
        "s_setpc_b64 s[0:1]",
    });
    const FetchShaderData again = Parse();
    EXPECT_EQ(again.attributes[0], (VertexAttribute{8, 3, 2, 4, 0, 0, 0, 0}));
    EXPECT_EQ(Parse(), again);
}

TEST_F(FetchFixture, NoFetchSubroutine) {
    info.has_fetch_shader = 0;
    FetchShaderData data;
    EXPECT_FALSE(ParseFetchShader(info, data));
}

TEST_F(FetchFixture, SnapshotInstalledOnAnotherThread) {
    Load(Example);
    FetchShaderSnapshot snapshot;
    snapshot.Capture(info);
    ASSERT_TRUE(snapshot.data.has_value());
    ASSERT_EQ(snapshot.sharps.size(), 1u);

    // The game moves on: other code and another descriptor.
    Load({"s_setpc_b64 s[0:1]"});
    arena.Write(TableOffset + 16, {1, 2, 3, 4});

    FetchShaderData seen;
    bool parsed = false;
    std::array<u32, 4> sharp{};
    std::thread worker([&] {
        ScopedFetchShaderSnapshot scope(snapshot);
        Shader::Info fresh{Shader::SwStage::Vertex, Shader::HwStage::vs, 0xABCD, 0x4000, user_data};
        parsed = ParseFetchShader(fresh, seen);
        sharp =
            Words(seen.attributes.empty() ? AmdGpu::Buffer{} : seen.attributes[0].GetSharp(fresh));
    });
    worker.join();
    EXPECT_TRUE(parsed);
    EXPECT_EQ(seen, *snapshot.data);
    EXPECT_EQ(sharp,
              (std::array<u32, 4>{Descriptor[0], Descriptor[1], Descriptor[2], Descriptor[3]}));
    // Without the snapshot this thread sees the new code.
    EXPECT_TRUE(Parse().attributes.empty());
}

TEST_F(FetchFixture, SnapshotWithoutFetchReadsNothing) {
    info.has_fetch_shader = 0;
    FetchShaderSnapshot snapshot;
    snapshot.Capture(info);
    EXPECT_FALSE(snapshot.data.has_value());
    info.has_fetch_shader = 1;
    SetAddress(0, arena.Guard()); // would stop the process if it were read
    ScopedFetchShaderSnapshot scope(snapshot);
    FetchShaderData data;
    EXPECT_FALSE(ParseFetchShader(info, data));
}

TEST_F(FetchFixture, SharpsUnchangedComparesTheWholeBase) {
    Load(Example);
    const FetchShaderData data = Parse();
    std::vector<AmdGpu::Buffer> sharps{data.attributes[0].GetSharp(info)};
    EXPECT_TRUE(data.SharpsUnchanged(info, sharps));
    sharps[0].base_address ^= u64{1} << 40;
    EXPECT_FALSE(data.SharpsUnchanged(info, sharps));
    EXPECT_TRUE(FetchShaderData{}.SharpsUnchanged(info, {}));
}

// While a draw is recorded the thread's user-data snapshot of the record
// stands in for its own user data: code address and descriptor table both
// come from the snapshot.
struct UserDataSnapshot {
    UserDataSnapshot(const Shader::Info& info, std::span<const u32> user_data) {
        Shader::Info::ud_snapshots[0] = {&info, user_data, {}, 0};
        Shader::Info::num_ud_snapshots = 1;
    }
    ~UserDataSnapshot() {
        Shader::Info::ud_snapshots[0] = {};
        Shader::Info::num_ud_snapshots = 0;
    }
};

TEST_F(FetchFixture, ReadsTheThreadsUserDataSnapshot) {
    Load(Example);
    arena.Write(0x400, Join(Assemble({
                           "s_load_dwordx4 s[8:11], s[2:3], 0x0",
                           "buffer_load_format_xy v[4:5], v0, s[8:11], 0 idxen",
                           "s_setpc_b64 s[0:1]",
                       })));
    arena.Write(TableOffset + 0x100, {5, 6, 7, 8});
    std::vector<u32> captured = user_data;
    const auto put = [&](u32 sgpr, u64 address) {
        captured[sgpr] = static_cast<u32>(address);
        captured[sgpr + 1] = static_cast<u32>(address >> 32);
    };
    put(0, arena.Address(0x400));
    put(2, arena.Address(TableOffset + 0x100));
    // The record's own user data would make these reads fail.
    SetAddress(0, arena.Guard());
    SetAddress(2, arena.Guard());

    FetchShaderData data;
    {
        UserDataSnapshot scope(info, captured);
        EXPECT_EQ(GetFetchShaderCode(info, 0), arena.Address(0x400));
        data = Parse();
        ASSERT_EQ(data.attributes.size(), 1u);
        EXPECT_EQ(data.attributes[0], (VertexAttribute{4, 2, 2, 0, 0, 0, 0, 0}));
        EXPECT_EQ(Words(data.attributes[0].GetSharp(info)), (std::array<u32, 4>{5, 6, 7, 8}));
        // Another record is not affected by this one's snapshot.
        const Shader::Info other = info;
        EXPECT_EQ(GetFetchShaderCode(other, 0), arena.Guard());
    }
    EXPECT_EQ(GetFetchShaderCode(info, 0), arena.Guard());
    EXPECT_EQ(Words(data.attributes[0].GetSharp(info)), (std::array<u32, 4>{}));
}

// With shader dumps switched on, the call of the fetch subroutine writes its
// code, exactly `size` bytes, next to the other dumps. The switch is read once
// per process, so each setting runs in a fresh child (a forked one would
// inherit what earlier tests in this process already read).
TEST_F(FetchFixture, DumpsTheFetchCodeOnlyWhenSwitchedOn) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Load(Example);
    const auto code = Join(Assemble(Example));
    const auto file = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps" /
                      "vs_0x00000000fe7c4d00.fetch.bin";
    std::filesystem::remove(file);
    const auto translate = [&](const char* value) {
        setenv("TARVEX_DUMP_SHADERS", value, 1);
        info.pgm_hash = 0xFE7C4D00;
        Shader::RuntimeInfo runtime_info;
        runtime_info.sw_stage = Shader::SwStage::Vertex;
        runtime_info.hw_stage = Shader::HwStage::vs;
        Shader::Profile profile;
        Shader::Pools pools;
        Translator translator{info, runtime_info, profile};
        const auto insts = TranslateTest::Decode(Join(Assemble({"s_swappc_b64 s[0:1], s[0:1]"})));
        translator.Translate(pools.block_pool.Create(pools.inst_pool), 0,
                             Shader::IR::Condition::True, insts);
    };
    const auto dumped = [&] {
        std::ifstream in(file, std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
        return bytes.size() == code.size() * 4 &&
               std::memcmp(bytes.data(), code.data(), bytes.size()) == 0;
    };
    EXPECT_EXIT(
        {
            translate("0");
            std::exit(std::filesystem::exists(file) ? 1 : 0);
        },
        ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            translate("1");
            std::exit(dumped() ? 0 : 1);
        },
        ExitedWithCode(0), "");
    std::filesystem::remove(file);
    GTEST_FLAG_SET(death_test_style, style);
}

// Code that is not a fetch subroutine, or that cannot be read, stops the
// process with the assertion exit code instead of reading past the mapping.
TEST_F(FetchFixture, RefusesWhatIsNotAFetchSubroutine) {
    struct Case {
        std::vector<std::string> lines;
        const char* message;
    };
    const std::vector<Case> cases{
        {{"s_mov_b32 s4, s0"}, "Assertion Failed"},
        {{"s_load_dwordx2 s[8:9], s[2:3], 0x4"}, "Assertion Failed"},
        {{"v_add_i32 v1, vcc, s6, v1"}, "Unreachable code!"},
        {{"buffer_store_format_x v4, v0, s[8:11], 0 idxen"}, "Assertion Failed"},
        {{"ds_read_b32 v0, v1"}, "Unexpected instruction encoding in fetch shader"},
    };
    for (const Case& c : cases) {
        Load(c.lines);
        FetchShaderData data;
        EXPECT_EXIT(ParseFetchShader(info, data), ExitedWithCode(23), c.message) << c.lines[0];
    }
    // The last word of the arena starts an 8-byte load whose second half is
    // behind the guard: zeros are read, then the zero word stops the walk.
    const auto load = Join(Assemble({"buffer_load_format_x v4, v0, s[8:11], 0 idxen"}));
    arena.Write(Arena::Size - 4, {load[0]});
    SetAddress(0, arena.Address(Arena::Size - 4));
    FetchShaderData data;
    EXPECT_EXIT(ParseFetchShader(info, data), ExitedWithCode(23), "Assertion Failed");
    SetAddress(0, arena.Guard());
    EXPECT_EXIT(ParseFetchShader(info, data), ExitedWithCode(23), "Assertion Failed");
}

} // namespace

namespace Shader::Gcn {
namespace {

// Word 3 of a V#: selects x, y, z, w, number format and data format.
constexpr u32 Word3(u32 x, u32 y, u32 z, u32 w, u32 nfmt, u32 dfmt) {
    return x | y << 3 | z << 6 | w << 9 | nfmt << 12 | dfmt << 15;
}

// The stage's vertex-attribute specializations over a parsed fetch shader:
// the load's index register chooses the instance divisor (v0 per vertex, v1
// and v2 the two step rates, others 1), never its immediate offset; the
// number format gives the class and the data format remaps the selects; an
// empty V# gives a zero entry.
TEST_F(FetchFixture, VertexAttributeSpecializations) {
    constexpr u32 Float = 7, Uint = 4, Sint = 5;
    constexpr u32 Fmt8888 = 10, Fmt32 = 4, Fmt32x4 = 14, Fmt1010102 = 8;
    const u32 identity = Word3(4, 5, 6, 7, Float, Fmt32x4);
    const u32 bgra_uint = Word3(6, 5, 4, 7, Uint, Fmt8888);
    const u32 alpha_sint = Word3(7, 0, 0, 1, Sint, Fmt32);
    const u32 packed = Word3(4, 5, 6, 7, Float, Fmt1010102);
    // Five V#s at dwords 4, 8, 12, 16 and 20 of the table; the fourth is empty.
    arena.Write(TableOffset + 16, {0x1000, 16u << 16, 64, identity});
    arena.Write(TableOffset + 32, {0x2000, 4u << 16, 64, bgra_uint});
    arena.Write(TableOffset + 48, {0x3000, 4u << 16, 64, alpha_sint});
    arena.Write(TableOffset + 64, {0x4000, 4u << 16, 0, identity});
    arena.Write(TableOffset + 80, {0x5000, 4u << 16, 64, packed});
    Load({
        "s_load_dwordx4 s[8:11], s[2:3], 0x4",
        "s_load_dwordx4 s[12:15], s[2:3], 0x8",
        "s_load_dwordx4 s[16:19], s[2:3], 0xc",
        "s_load_dwordx4 s[20:23], s[2:3], 0x10",
        "s_load_dwordx4 s[24:27], s[2:3], 0x14",
        "buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen offset:1",
        "buffer_load_format_xyzw v[8:11], v1, s[12:15], 0 idxen",
        "buffer_load_format_x v12, v2, s[16:19], 0 idxen offset:2",
        "buffer_load_format_xyzw v[13:16], v3, s[20:23], 0 idxen",
        "buffer_load_format_xyz v[17:19], v3, s[24:27], 0 idxen",
        "s_waitcnt 0",
        "s_setpc_b64 s[0:1]",
    });
    RuntimeInfo runtime{};
    runtime.sw_stage = SwStage::Vertex;
    runtime.hw_stage = HwStage::vs;
    runtime.sw.vs_info.step_rate_0 = 3;
    runtime.sw.vs_info.step_rate_1 = 7;
    const StageSpecialization spec{info, runtime, Profile{}, {}};
    using S = AmdGpu::CompSwizzle;
    const auto attrib = [](u32 divisor, u8 num_class, S x, S y, S z, S w) {
        return VsAttribSpecialization{divisor, num_class, {x, y, z, w}, {}};
    };
    const std::vector<VsAttribSpecialization> expected{
        attrib(0, 0, S::Red, S::Green, S::Blue, S::Alpha),
        attrib(3, 2, S::Blue, S::Green, S::Red, S::Alpha),
        attrib(7, 1, S::Red, S::Zero, S::Zero, S::One), // one-channel alpha reads red
        VsAttribSpecialization{},
        attrib(1, 0, S::Alpha, S::Blue, S::Green, S::Red), // 10_10_10_2 reversed
    };
    ASSERT_EQ(spec.vs_attribs.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(spec.vs_attribs[i], expected[i]) << "attribute " << i;
    }
    // A second draw with other step rates is another permutation.
    runtime.sw.vs_info.step_rate_0 = 4;
    EXPECT_FALSE(StageSpecialization(info, runtime, Profile{}, {}) == spec);
}

} // namespace
} // namespace Shader::Gcn
