// The shader probe: its options, the two input forms, and compute runs of
// the built program whose buffers are checked against plain arithmetic.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corpus.h"
#include "tests/support/temp_dir.h"
#include "tools/shaderprobe/probe.h"

namespace ShaderProbe {
namespace {

// v1 = buffer0[lane] + 5 into buffer1[lane], with V#s at s[0:3] and s[4:7].
constexpr const char* ADD_FIVE = R"(buffer_load_dword v1, v0, s[0:3], 0 idxen
s_waitcnt vmcnt(0)
v_add_i32 v1, vcc, 5, v1
buffer_store_dword v1, v0, s[4:7], 0 idxen
s_endpgm
)";
// Base 0, stride 4, 64 records, 32-bit uint format, selects X Y Z W.
constexpr const char* TWO_SHARPS = "0,0x40000,64,0x27FAC,0,0x40000,64,0x27FAC";

// The stream is a temporary that closes at the end of its statement, so the bytes are on disk
// before the path is returned. That lets a call stand directly inside an argument list, where the
// tool or LoadCode opens the file afterwards. Binary mode keeps the machine code unchanged.
std::string Write(const TestSupport::TempDir& dir, const std::string& name,
                  const std::string& bytes) {
    const std::string path = dir / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// A file that cannot be opened reads as an empty string, so callers that need content check the
// size or the text afterwards.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Lays the words out in host byte order, four bytes apiece: eight words become the 32 bytes of two
// V#s.
std::string Words(std::initializer_list<u32> words) {
    std::string bytes(words.size() * 4, '\0');
    std::memcpy(bytes.data(), std::data(words), bytes.size());
    return bytes;
}

struct OptionCase {
    std::vector<std::string> args;
    const char* error; // nullptr when the options are good
};

TEST(ShaderProbeOptions, Table) {
    // The seventeen values 0 to 16 are one more than --user-data takes. A lone "--vgprs" has no
    // value after it and gets the same message as a malformed one. The --memory rows take
    // 0x1000000000 but refuse 0x1000 and 0xFC00000000, so an address has to lie in a bounded
    // window as well as parse.
    const OptionCase cases[] = {
        {{"a.bin"}, nullptr},
        {{"--stage", "ps", "a.s"}, nullptr},
        {{"--user-data", "1,0x10", "--workgroup", "8,2,1", "--run", "a.bin"}, nullptr},
        {{"--run", "--buffer", "0=size:64", "--out", "0=o.bin", "a.bin"}, nullptr},
        {{}, "no input file"},
        {{"a.bin", "b.bin"}, "unexpected argument b.bin"},
        {{"--stage", "xs", "a.bin"}, "bad value for --stage"},
        {{"--user-data", "1,,2", "a.bin"}, "bad value for --user-data"},
        {{"--user-data", "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16", "a.bin"},
         "bad value for --user-data"},
        {{"--workgroup", "8,0,1", "a.bin"}, "bad value for --workgroup"},
        {{"--dispatch", "2,2", "a.bin"}, "bad value for --dispatch"},
        {{"--buffer", "0=size:0", "a.bin"}, "bad value for --buffer"},
        {{"--out", "x=o.bin", "a.bin"}, "bad value for --out"},
        {{"--vgprs"}, "bad value for --vgprs"},
        {{"--tgid", "1,0,2", "a.bin"}, "bad value for --tgid"},
        {{"--subgroup", "48", "a.bin"}, "bad value for --subgroup"},
        {{"--lds", "1024", "--tgid", "1,1,0", "--subgroup", "8", "--ls-stride", "32", "a.bin"},
         nullptr},
        {{"--run", "--stage", "vs", "a.bin"}, "--run needs --stage cs"},
        {{"--memory", "0x1000000000=t.bin", "a.bin"}, nullptr},
        {{"--memory", "0x1000=t.bin", "a.bin"}, "bad value for --memory"},
        {{"--memory", "0xFC00000000=t.bin", "a.bin"}, "bad value for --memory"},
        {{"--memory", "0x1000000000=", "a.bin"}, "bad value for --memory"},
        {{"--memory", "x=t.bin", "a.bin"}, "bad value for --memory"},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::string error;
        const auto options = ParseOptions(c.args, error);
        // Result and message must agree: good options leave the error string empty, and refused
        // ones return nothing and set exactly the text of the row.
        EXPECT_EQ(options.has_value(), c.error == nullptr);
        EXPECT_EQ(error, c.error ? c.error : "");
    }
    // The table checks acceptance alone; this second parse checks what is stored. Decimal and hex
    // mix in one list, so "1,0x10" becomes 1 and 16, and the .asm ending marks the input as
    // assembly without a further option.
    std::string error;
    const auto options = ParseOptions({"--user-data", "1,0x10", "--buffer", "2=in", "--out",
                                       "2=out", "--dispatch", "3,1,2", "k.asm"},
                                      error);
    ASSERT_TRUE(options);
    EXPECT_TRUE(options->assembly);
    EXPECT_EQ(options->user_data, (std::vector<u32>{1, 16}));
    EXPECT_EQ(options->dispatch, (std::array<u32, 3>{3, 1, 2}));
    // --buffer 2=in and --out 2=out name the same index, so they have to meet in one entry that
    // holds both file names.
    ASSERT_EQ(options->buffers.size(), 1u);
    EXPECT_EQ(options->buffers[0].in_file, "in");
    EXPECT_EQ(options->buffers[0].out_file, "out");
}

// The text and the machine code it assembles to give the same module.
TEST(ShaderProbeTranslate, TextAndBinaryAgree) {
    TestSupport::TempDir dir;
    std::string error;
    auto text = ParseOptions({"--user-data", TWO_SHARPS, Write(dir, "add.s", ADD_FIVE)}, error);
    ASSERT_TRUE(text) << error;
    const auto code = LoadCode(*text, error);
    ASSERT_TRUE(code) << error;
    ASSERT_EQ(code->size(), 7u);          // 2 + 1 + 1 + 2 + 1 dwords
    EXPECT_EQ(code->back(), 0xBF810000u); // s_endpgm
    // The assembled dwords go to disk exactly as they lie in memory, 28 bytes for 7 dwords, so the
    // second LoadCode takes the raw route and must come back to the same vector.
    std::string bytes(code->size() * 4, '\0');
    std::memcpy(bytes.data(), code->data(), bytes.size());
    auto binary = ParseOptions({"--user-data", TWO_SHARPS, Write(dir, "add.bin", bytes)}, error);
    ASSERT_TRUE(binary);
    EXPECT_EQ(LoadCode(*binary, error), code);

    const auto translation = std::make_unique<Translation>();
    // Translate fills the Translation that Emit then works on, so the order is fixed. After both,
    // an empty verdict is the good result, and the error string belongs to Translate alone.
    ASSERT_TRUE(Translate(*text, *code, *translation, error)) << error;
    Emit(*translation);
    EXPECT_EQ(translation->verdict, "");
    EXPECT_NE(translation->ir.find("IAdd32"), std::string::npos) << translation->ir;
    EXPECT_NE(translation->disassembly.find("OpEntryPoint GLCompute"), std::string::npos);
    // The load goes through s[0:3] and the store through s[4:7]. Their V#s hold equal values here,
    // yet they must still count as two buffers, since the runs below bind input and output
    // separately.
    EXPECT_EQ(translation->info.buffers.size(), 2u);
}

// Branches to labels come out resolved: every corpus shader assembles to the
// words the corpus build made with llvm-mc and llvm-objcopy.
TEST(ShaderProbeTranslate, AssemblyMatchesTheCorpusBuild) {
    for (const std::string& name : Corpus::SourceFiles()) {
        SCOPED_TRACE(name);
        std::string error;
        const auto options = ParseOptions({std::string(CORPUS_SHADERS) + "/" + name + ".s"}, error);
        ASSERT_TRUE(options) << error;
        EXPECT_EQ(LoadCode(*options, error), Corpus::LoadCode(name)) << error;
    }
}

TEST(ShaderProbeTranslate, BadCodeFiles) {
    TestSupport::TempDir dir;
    // The options parse in all four cases, so the failure has to come from LoadCode. Three bytes
    // are not a multiple of four; an empty file is, which is why it needs a message of its own.
    // The last case names an assembler that does not exist. The messages are fragments, because
    // the full text may also carry a path.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{dir / "missing.bin"}, "cannot read "},
        {{Write(dir, "odd.bin", "abc")}, "the code is not a whole number of dwords"},
        {{Write(dir, "empty.bin", "")}, "no code in "},
        {{"--llvm-mc", dir / "no-assembler", Write(dir, "a.s", ADD_FIVE)}, " failed"},
    };
    for (const auto& [args, message] : cases) {
        std::string error;
        const auto options = ParseOptions(args, error);
        ASSERT_TRUE(options) << error;
        EXPECT_FALSE(LoadCode(*options, error));
        EXPECT_NE(error.find(message), std::string::npos) << error;
    }
}

// A status of -1 stands for a run that did not exit normally, so it can never equal an expected
// exit code.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// The command goes through the shell with args pasted in unquoted, so paths and values must not
// hold spaces or shell characters. Both output files are overwritten by the next call in the same
// directory, which is why their contents are copied into the result here.
ToolRun RunTool(const TestSupport::TempDir& dir, const std::string& args) {
    const std::string command = std::string(SHADERPROBE_PATH) + " " + args + " >" +
                                (dir / "stdout") + " 2>" + (dir / "stderr");
    const int raw = std::system(command.c_str());
    // std::system returns a packed wait status, not the exit code, so the code has to be taken out
    // with WEXITSTATUS, and only once WIFEXITED holds.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Read(dir / "stdout"), Read(dir / "stderr")};
}

// Two workgroups of eight lanes add five to each input word.
TEST(ShaderProbeRun, ComputeBuffersWrittenBack) {
    TestSupport::TempDir dir;
    std::vector<u32> input(16);
    std::string bytes(64, '\0');
    for (u32 i = 0; i < 16; ++i) {
        // Each word depends on its index, so a lane that read or wrote the wrong slot would show:
        // word 3 is 3007 and must come back as 3012.
        input[i] = 1000 * i + 7;
    }
    std::memcpy(bytes.data(), input.data(), 64);
    // One workgroup of 8,1,1 runs eight lanes in all, while both buffers have room for sixteen
    // words. Buffer 0 is filled from the file; buffer 1 has just a size, and its untouched half is
    // expected to read as zero.
    const std::string args = fmt::format(
        "{} --user-data {} --workgroup 8,1,1 --dispatch 1,1,1 --run --buffer 0={} "
        "--buffer 1=size:64 --out 1={}",
        Write(dir, "add.s", ADD_FIVE), TWO_SHARPS, Write(dir, "in.bin", bytes), dir / "out.bin");
    const ToolRun run = RunTool(dir, args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("== validator: valid"), std::string::npos);
    EXPECT_NE(run.out.find("buffer 1: 64 bytes written to"), std::string::npos) << run.out;
    const std::string out = Read(dir / "out.bin");
    ASSERT_EQ(out.size(), 64u);
    std::vector<u32> result(16);
    std::memcpy(result.data(), out.data(), 64);
    for (u32 i = 0; i < 16; ++i) {
        // Lanes past the eight of the one workgroup leave their words alone.
        EXPECT_EQ(result[i], i < 8 ? input[i] + 5 : 0u) << i;
    }
}

// Descriptors in a table behind a pointer in another table behind the
// user-data pair s[0:1]: both tables placed with --memory.
constexpr const char* NESTED_TABLES = R"(s_load_dwordx2 s[4:5], s[0:1], 0x2
s_waitcnt lgkmcnt(0)
s_load_dwordx4 s[8:11], s[4:5], 0x0
s_load_dwordx4 s[12:15], s[4:5], 0x4
s_waitcnt lgkmcnt(0)
buffer_load_dword v1, v0, s[12:15], 0 idxen
s_waitcnt vmcnt(0)
v_add_i32 v1, vcc, 5, v1
buffer_store_dword v1, v0, s[8:11], 0 idxen
s_endpgm
)";
using u64 = std::uint64_t;
// The address does not fit in 32 bits, so it travels as two user-data dwords, low 0x0 and high
// 0x10. The inner table starts 0x1000 bytes further on, which keeps the two placements on separate
// 4 KiB pages.
constexpr u64 OUTER_TABLE = 0x10'0000'0000ull;
constexpr u64 INNER_TABLE = 0x10'0000'1000ull;

TEST(ShaderProbeRun, NestedResourceTablesFromPlacedMemory) {
    TestSupport::TempDir dir;
    // The shader loads the pointer from dword offset 2, hence the two zero words ahead of it. Low
    // half first gives 0x1000, then 0x10.
    const std::string outer =
        Write(dir, "outer.bin", Words({0, 0, u32(INNER_TABLE), u32(INNER_TABLE >> 32)}));
    // Output V# first, then the input's: base 0, stride 4, 64 records.
    const std::string inner =
        Write(dir, "inner.bin", Words({0, 0x40000, 64, 0x27FAC, 0, 0x40000, 64, 0x27FAC}));
    std::string input(256, '\0');
    for (u32 i = 0; i < 64; ++i) {
        // The shader's own addition must wrap too: lane 2 holds 0xFFFFFFFE, and adding five gives
        // 3.
        const u32 word = i * 7 + 0xFFFFFFF0u; // wraps past 2^32 from lane 3 on
        std::memcpy(input.data() + 4 * i, &word, 4);
    }
    const std::string code = Write(dir, "nested.s", NESTED_TABLES);
    // These options place the outer table and ask for no run. The first command adds the inner
    // table and the buffers to them; the second uses them as they are.
    const std::string common =
        fmt::format("{} --no-spirv --user-data {:#x},{:#x} --memory {:#x}={}", code,
                    u32(OUTER_TABLE), u32(OUTER_TABLE >> 32), OUTER_TABLE, outer);
    // Buffer 0 is the input although its V# comes second in the table: the shader loads through it
    // before it stores through the other one.
    const ToolRun run = RunTool(
        dir, fmt::format("{} --memory {:#x}={} --run --buffer 0={} --buffer 1=size:256 --out 1={}",
                         common, INNER_TABLE, inner, Write(dir, "in.bin", input), dir / "out.bin"));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string out = Read(dir / "out.bin");
    ASSERT_EQ(out.size(), 256u);
    for (u32 i = 0; i < 64; ++i) {
        u32 word = 0;
        std::memcpy(&word, out.data() + 4 * i, 4);
        EXPECT_EQ(word, i * 7 + 0xFFFFFFF0u + 5) << i;
    }

    // The inner table left unplaced: the walker's read of it faults inside
    // the table window, the fault reaches the walker's handler and the
    // table reads as empty, so the program still translates.
    const ToolRun unreadable = RunTool(dir, common);
    EXPECT_EQ(unreadable.status, 0) << unreadable.out << unreadable.err;
    EXPECT_NE(unreadable.out.find("== validator: valid"), std::string::npos) << unreadable.out;
}

TEST(ShaderProbeRun, UsageListsEveryExitStatus) {
    const std::string usage = USAGE;
    for (const char* status : {"0 valid", "1 the validator", "2 bad options", "3 the run",
                               "23 the recompiler stopped"}) {
        EXPECT_NE(usage.find(status), std::string::npos) << status;
    }
    EXPECT_NE(usage.find("--memory ADDR=FILE"), std::string::npos);
}

TEST(ShaderProbeRun, FailuresHaveTheirExitStatus) {
    TestSupport::TempDir dir;
    const std::string code = Write(dir, "add.s", ADD_FIVE);
    const std::string stops = Write(dir, "sleep.s", "s_sleep 1\ns_endpgm\n");
    // Status 2 covers options and memory placement, 3 covers the buffers of a run: buffer 0 not
    // given, an input file that does not exist, and an index 7 the shader does not have. In the
    // last case 0x1000000010 falls into the page already placed at 0x1000000000. The shader file
    // serves there as any readable file would.
    const std::pair<std::string, int> cases[] = {
        {"--stage", 2},
        // The recompiler's own stop.
        {stops, 23},
        {code + " --user-data " + TWO_SHARPS + " --run --buffer 1=size:64", 3},
        {code + " --user-data " + TWO_SHARPS +
             " --run --buffer 0=size:4 --buffer 1=" + (dir / "none.bin"),
         3},
        {code + " --user-data " + TWO_SHARPS + " --run --buffer 7=size:4", 3},
        {code + " --memory 0x1000000000=" + (dir / "none.bin"), 2},
        // Memory already in use (the same page twice) is never overwritten.
        {code + " --memory 0x1000000000=" + code + " --memory 0x1000000010=" + code, 2},
    };
    for (const auto& [args, status] : cases) {
        SCOPED_TRACE(args);
        const ToolRun run = RunTool(dir, args);
        EXPECT_EQ(run.status, status) << run.out << run.err;
        // A failing status alone is not enough; the tool must also say something on stderr.
        EXPECT_FALSE(run.err.empty());
    }
}

} // namespace
} // namespace ShaderProbe
