// Rewrite-site emulation: exact results and flags, table validation, and the
// rewritten copy of an assembled image behaving exactly like the original.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/fault.h"
#include "runtime/kernel/fault.h"
#include "runtime/loader/isa.h"
#include "runtime/loader/sha256.h"
#include "runtime/switches.h"

namespace {

// Bit positions in the x86 flags register: carry is bit 0, zero bit 6, sign bit 7 and overflow bit
// 11.
constexpr uint64_t kCF = 0x1, kZF = 0x40, kSF = 0x80, kOF = 0x800;

// Builds a register-only record. Value-initialisation leaves offset, form, flags and disp at 0,
// but 0 is also a register number (rax), so base and index must be set to ISA_REG_NONE or the
// record would name a memory operand.
isa_site Site(uint8_t kind, uint8_t width, uint8_t dst, uint8_t src1, uint8_t src2 = ISA_REG_NONE) {
    isa_site s{};
    s.kind = kind;
    s.width = width;
    s.dst = dst;
    s.src1 = src1;
    s.src2 = src2;
    s.base = ISA_REG_NONE;
    s.index = ISA_REG_NONE;
    return s;
}

// One isa_emulate call on registers 0 (rax, the destination), 1 (rcx) and 2 (rdx). The flags
// fields leave out the bits of 0x202, which the loop adds on both sides.
struct EmulateCase {
    const char* name;
    isa_site site;
    uint64_t rax_before, rcx, rdx;
    uint64_t flags_before;
    uint64_t rax_after;
    uint64_t flags_after;
};

// Runs one record at a time on a hand-made register frame. In the bextr rows rdx holds the start
// in bits 0-7 and the length in bits 8-15: 0x3C04 is start 4, length 60, so a 32-bit source of all
// ones gives 0x0FFFFFFF. 0x0A46 starts at bit 70, past the operand, so the result is 0 with ZF
// set.
TEST(IsaEmulate, ResultsAndFlags) {
    const uint64_t junk = 0xDEADBEEFCAFEF00Dull;
    const EmulateCase cases[] = {
        // 32-bit results clear the upper half; 16-bit ones keep the upper 48 bits.
        {"andn32", Site(5, 32, 0, 1, 2), junk, 0xF0F0F0F0, 0xFFFF00FF, 0, 0x0F0F000F, 0},
        {"lzcnt16", Site(3, 16, 0, 1), junk, 0x00F0, 0, 0, (junk & ~0xFFFFull) | 8, 0},
        {"lzcnt32 of 0", Site(3, 32, 0, 1), junk, 0, 0, kZF, 32, kCF},
        {"lzcnt64", Site(3, 64, 0, 1), 0, 1, 0, 0, 63, 0},
        {"tzcnt of 8", Site(4, 32, 0, 1), junk, 8, 0, kCF | kZF, 3, 0},
        {"tzcnt16 of 0", Site(4, 16, 0, 1), 0, 0, 0, 0, 16, kCF},
        {"bextr start 70", Site(6, 64, 0, 1, 2), junk, ~0ull, 0x0A46, kCF | kOF, 0, kZF},
        {"bextr 4/60 w32", Site(6, 32, 0, 1, 2), junk, 0xFFFFFFFFFFull, 0x3C04, 0, 0x0FFFFFFF, 0},
        {"bextr length 0", Site(6, 64, 0, 1, 2), junk, ~0ull, 0x0004, 0, 0, kZF},
        {"blsi", Site(7, 64, 0, 1), 0, 0x50, 0, 0, 0x10, kCF},
        {"blsmsk of 0", Site(8, 32, 0, 1), junk, 0, 0, kZF, 0xFFFFFFFF, kCF | kSF},
        {"blsr of 1", Site(9, 64, 0, 1), junk, 1, 0, kCF | kSF, 0, kZF},
        {"movbe16 keeps flags", Site(1, 16, 0, 1), 0x1111111111111111ull, 0xABCD, 0, 0x8D5,
         0x111111111111CDABull, 0x8D5},
        {"movbe64", Site(1, 64, 0, 1), 0, 0x0102030405060708ull, 0, 0, 0x0807060504030201ull, 0},
        {"f16c does nothing", Site(10, 0, 0, 1), 7, 9, 0, kCF, 7, kCF},
    };
    for (const auto& c : cases) {
        uint64_t frame[17] = {};
        // Slot 0 of the frame holds the flags and slot 1 + n holds register n, 17 slots in all.
        // 0x202 is the always-set bit 1 plus the interrupt flag; both must come back unchanged.
        frame[0] = c.flags_before | 0x202;
        frame[1] = c.rax_before;
        frame[2] = c.rcx;
        frame[3] = c.rdx;
        isa_emulate(&c.site, frame);
        EXPECT_EQ(frame[1], c.rax_after) << c.name;
        EXPECT_EQ(frame[0], c.flags_after | 0x202) << c.name;
        EXPECT_EQ(frame[2], c.rcx) << c.name;
    }
}

// Checks how an operand address is formed. For the store it is rsi + rbx*4 + 4 = memory + 4 + 4,
// so the write lands on memory + 8, where the known value was put.
TEST(IsaEmulate, MemoryOperands) {
    uint8_t memory[32] = {};
    const uint64_t value = 0x8877665544332211ull;
    std::memcpy(memory + 8, &value, 8);
    // movbe store of 32 bits to [rsi + rbx*4 + 4] with rbx = 1.
    isa_site store = Site(2, 32, ISA_REG_NONE, 1);
    store.base = 6;
    store.index = 3;
    store.scale = 4;
    store.disp = 4;
    uint64_t frame[17] = {};
    // Slot 1 + register number again: rcx is the value to store, rbx the index and rsi the base.
    frame[1 + 1] = 0xAABBCCDD;
    frame[1 + 3] = 1;
    frame[1 + 6] = reinterpret_cast<uint64_t>(memory);
    isa_emulate(&store, frame);
    uint32_t stored;
    std::memcpy(&stored, memory + 8, 4);
    // The swapped store leaves the bytes AA BB CC DD in memory, which a little-endian load reads
    // back as 0xDDCCBBAA.
    EXPECT_EQ(stored, 0xDDCCBBAAu);
    EXPECT_EQ(memory[12], 0x55); // only 32 bits written

    // Instruction-pointer-relative operand: image base + the record's offset.
    isa_site rip = Site(3, 64, 0, ISA_REG_NONE);
    // With flags set to 1 the address is the image base plus disp, and no register takes part.
    rip.flags = 1;
    rip.disp = 16;
    const uint64_t one = 1;
    std::memcpy(memory + 16, &one, 8);
    // The base has to be set before the emulation. Here memory plays the image, so disp 16 reads
    // the value 1 written just above, and lzcnt of a 64-bit 1 is 63.
    isa_emulate_set_image(memory);
    isa_emulate(&rip, frame);
    EXPECT_EQ(frame[1], 63u);
}

// Covers the classes of half-precision input. 0x7C01 is a signalling NaN: its payload moves up 13
// bits to 0x2000 and the quiet bit is set, giving 0x7FC02000. 0x0001 is the smallest subnormal,
// 2^-24, which is a normal single with exponent field 127 - 24 = 103, hence 0x33800000.
TEST(IsaEmulate, HalfToSingle) {
    const std::pair<uint16_t, uint32_t> cases[] = {
        {0x7C01, 0x7FC02000}, {0x0001, 0x33800000}, {0x3C00, 0x3F800000}, {0xFC00, 0xFF800000},
        {0x8000, 0x80000000}, {0x7BFF, 0x477FE000}, {0x03FF, 0x387FC000}, {0x0000, 0x00000000},
    };
    for (const auto& [half, single] : cases) {
        EXPECT_EQ(isa_half_to_float(half), single) << std::hex << half;
    }
    uint32_t out[4];
    // The four halves are packed with element 0 in the lowest 16 bits, so 0xFC00 comes out first
    // and 0x0001 last.
    isa_vcvtph2ps(0x00013C007C01FC00ull, out);
    EXPECT_EQ(out[0], 0xFF800000u);
    EXPECT_EQ(out[1], 0x7FC02000u);
    EXPECT_EQ(out[2], 0x3F800000u);
    EXPECT_EQ(out[3], 0x33800000u);
}

// --- table files ----------------------------------------------------------

std::string TempPath(const char* name) {
    // The process id keeps test processes that run at the same time from writing to each other's
    // file. Callers remove the file themselves.
    return testing::TempDir() + "/" + name + std::to_string(getpid());
}

// Writes a table file: a 64-byte header with the magic at 0, image size at 8, digest at 16 and
// site count at 48, then the raw records. count_field is separate from records.size(), and extra
// appends zero bytes, so that a caller can write a file that contradicts itself. A null digest
// stays all zero.
void WriteTable(const std::string& path, uint64_t image_size, const uint8_t digest[32],
                const std::vector<isa_site>& records, uint32_t count_field, size_t extra = 0) {
    std::vector<uint8_t> file(64, 0);
    std::memcpy(file.data(), "ZRISA1\0\0", 8);
    std::memcpy(file.data() + 8, &image_size, 8);
    if (digest) {
        std::memcpy(file.data() + 16, digest, 32);
    }
    std::memcpy(file.data() + 48, &count_field, 4);
    const auto* raw = reinterpret_cast<const uint8_t*>(records.data());
    file.insert(file.end(), raw, raw + records.size() * sizeof(isa_site));
    file.resize(file.size() + extra);
    // The stream is a temporary, so the file is flushed and closed by the end of this statement
    // and can be loaded as soon as the function returns.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), file.size());
}

// A 32-bit lzcnt of rcx into rax that the loader accepts in a 4096-byte image if the offset leaves
// room for 5 bytes, the size of a jump with a 32-bit displacement.
isa_site ValidRecord(uint64_t offset) {
    isa_site r = Site(3, 32, 0, 1);
    r.offset = offset;
    r.length = 5;
    r.form = ISA_FORM_JUMP;
    return r;
}

// Each malformed table must give a null pointer and exactly one message. Two records at the same
// offset count as unsorted, and the number in "invalid table record" starts from 0. The 1048577
// case (2^20 + 1) carries no records, so its message also shows that the limit is tested before
// the file size.
TEST(IsaTable, Refusals) {
    const std::string path = TempPath("isa_table");
    struct Case {
        const char* message;
        std::vector<isa_site> records;
        uint32_t count;
        size_t extra;
    };
    isa_site bad_form1 = ValidRecord(64);
    // The record keeps length 5 and has no following code, so it breaks both conditions of this
    // form.
    bad_form1.form = ISA_FORM_RELOCATED; // needs length 4 and following code
    isa_site beyond = ValidRecord(4094); // 4094 + 5 passes the image end
    const Case cases[] = {
        {"table records are not sorted", {ValidRecord(16), ValidRecord(16)}, 2, 0},
        {"table size does not match its site count", {ValidRecord(16)}, 1, 1},
        {"table has too many sites", {}, 1048577, 0},
        {"invalid table record 1", {ValidRecord(16), bad_form1}, 2, 0},
        {"invalid table record 0", {beyond}, 1, 0},
    };
    for (const auto& c : cases) {
        // No digest is needed here: loading fails before any image is compared.
        WriteTable(path, 4096, nullptr, c.records, c.count, c.extra);
        testing::internal::CaptureStderr();
        EXPECT_EQ(isa_table_load(path.c_str()), nullptr) << c.message;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("ISA: ") + c.message + "\n");
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(isa_table_load((path + ".missing").c_str()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ISA: cannot open rewrite table " + path + ".missing\n");
    // Shorter than the header, or another magic.
    for (const std::string& bytes : {std::string("ZRISA1\0\0", 8), std::string(64, 'Z')}) {
        // The 8-byte string has the right magic but stops before the rest of the header; the
        // 64-byte one has the header's size but not its magic. The explicit length 8 keeps the two
        // zero bytes that a plain C string would lose.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        testing::internal::CaptureStderr();
        EXPECT_EQ(isa_table_load(path.c_str()), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "ISA: not a ZRISA1 table: " + path + "\n");
    }

    // A valid table matches only the image it names.
    std::vector<uint8_t> image(4096, 0x90);
    uint8_t digest[32];
    sha256(image.data(), image.size(), digest);
    WriteTable(path, image.size(), digest, {ValidRecord(16)}, 1);
    isa_table* table = isa_table_load(path.c_str());
    ASSERT_NE(table, nullptr);
    // isa_table_matches returns 0 for a match, so a nonzero result is the refusal.
    EXPECT_EQ(isa_table_matches(table, image.data(), image.size()), 0);
    // A single flipped bit, far from the only site at 16..20, must be enough: the digest covers
    // the whole image, not just the sites.
    image[100] ^= 1;
    EXPECT_NE(isa_table_matches(table, image.data(), image.size()), 0);
    EXPECT_NE(isa_table_matches(table, image.data(), image.size() - 1), 0);
    std::remove(path.c_str());
}

// Compares the first and last digest byte for two standard messages. "abc" fits in one 64-byte
// block; a million bytes are exactly 15625 blocks, so the padding needs a block of its own.
TEST(IsaTable, Sha256KnownAnswers) {
    uint8_t digest[32];
    sha256("abc", 3, digest);
    EXPECT_EQ(digest[0], 0xba);
    EXPECT_EQ(digest[31], 0xad);
    std::string million(1000000, 'a');
    sha256(million.data(), million.size(), digest);
    EXPECT_EQ(digest[0], 0xcd);
    EXPECT_EQ(digest[31], 0xd0);
}

// One start-up decision: the switch's value, the missing sets and whether a table matches go in;
// the return code, the mode and the text on standard output come out. Code 0 goes on and 20 stops.
struct DecideCase {
    const char* value; // null: unset
    uint32_t missing;
    bool table;
    int code;
    uint32_t mode;
    const char* output;
};

// An explicit list forces those sets even on a CPU that lacks nothing, 1 forces all of them, and
// an unset switch rewrites just what is missing. An unknown name or a list without names stops,
// and so does 0 when a set is missing.
TEST(IsaDecision, EnvironmentAndMissingSets) {
    const DecideCase cases[] = {
        {"bmi1+lzcnt", 0, false, 0, ISA_SET_BMI1 | ISA_SET_LZCNT,
         "ISA: rewrite of BMI1, LZCNT forced (TARVEX_ISA_REWRITE)\n"},
        {"sse4", 0, false, 20, 0,
         "STOP: TARVEX_ISA_REWRITE=sse4: expected 0, 1 or a list of MOVBE, F16C, BMI1, LZCNT\n"},
        {" , ", 0, false, 20, 0,
         "STOP: TARVEX_ISA_REWRITE= , : expected 0, 1 or a list of MOVBE, F16C, BMI1, LZCNT\n"},
        {"0", ISA_SET_LZCNT, true, 20, 0,
         "STOP: this CPU lacks LZCNT and the rewrite is disabled (ISA_REWRITE=0)\n"},
        {nullptr, ISA_SET_LZCNT, false, 20, ISA_SET_LZCNT,
         "STOP: this CPU lacks LZCNT and no rewrite table matches the image\n"},
        {nullptr, ISA_SET_LZCNT, true, 0, ISA_SET_LZCNT, ""},
        {"1", 0, false, 0, ISA_SET_ALL, ""},
        {nullptr, 0, false, 0, 0, ""},
    };
    for (const auto& c : cases) {
        c.value ? setenv("TARVEX_ISA_REWRITE", c.value, 1) : unsetenv("TARVEX_ISA_REWRITE");
        // The reset follows every change to the environment and comes before the decision, so that
        // no value read for an earlier case is used.
        Switches::ResetForTests();
        cpu_missing_sets = c.missing;
        char text[128];
        // Keeps the feature words in step with cpu_missing_sets: clearing bit 5 of the third word
        // makes LZCNT absent, and text then names it. LZCNT is the only set missing in these
        // cases.
        const cpu_words words{~0u, ~0u, c.missing & ISA_SET_LZCNT ? ~(1u << 5) : ~0u};
        cpu_missing_rewritable(words, text, sizeof(text));
        uint32_t mode = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(isa_rewrite_decide(c.table, &mode, text, sizeof(text)), c.code)
            << (c.value ? c.value : "(unset)");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
        // The mode is compared only when the run goes on; after a stop the table's mode column is
        // not checked.
        if (c.code == 0) {
            EXPECT_EQ(mode, c.mode);
        }
    }
    // The environment, the switches and cpu_missing_sets are shared by the whole process, so they
    // are put back for the tests that follow.
    unsetenv("TARVEX_ISA_REWRITE");
    Switches::ResetForTests();
    cpu_missing_sets = 0;
}

// --- the rewritten copy of an assembled image -------------------------------

struct alignas(16) State {
    // Indexed by register number, as in the records: 1 is rcx, 2 rdx, 3 rbx and 6 rsi.
    uint64_t regs[16];
    uint64_t flags;
    // Fills bytes 136 to 143 so that xmm1 starts at 144, a multiple of 16.
    uint64_t pad;
    uint8_t xmm1[16];
    uint8_t xmm2[16];
    uint8_t unused[16];
    uint8_t mem[64];
    uint8_t ymm3[32];
};
// The assembled cases receive nothing but a State pointer, so these offsets are a contract with
// machine code that the compiler cannot check by itself. Moving a field means changing both sides.
static_assert(offsetof(State, flags) == 128 && offsetof(State, xmm1) == 144 &&
              offsetof(State, mem) == 192 && offsetof(State, ymm3) == 256);

// Describes one assembled case. n ties the row to the symbols case_n, site_n, site_n_end and, for
// the relocated form, follow_n_end; the other fields are copied into the site's record. When rip
// is set, disp is ignored and the offset of data0 is used.
struct CaseSpec {
    int n;
    uint8_t kind, width, form, dst, src1, src2, shape, base, index, scale, rip;
    int64_t disp;
};

constexpr uint8_t N = ISA_REG_NONE;
// The counts checked further down come from these rows: 22 sites, one of form 1 (case 8) and three
// of form 2 (cases 17 to 19). Adding or changing a row means updating those counts and the hit
// totals.
const CaseSpec kCases[] = {
    {1, 1, 32, 0, 0, N, N, 2, 6, N, 0, 0, 8},  {2, 1, 64, 0, 0, N, N, 2, N, N, 0, 1, 0},
    {3, 1, 16, 0, 0, N, N, 2, 6, N, 0, 0, 8},  {4, 2, 64, 0, N, 1, N, 0, 6, N, 0, 0, 16},
    {5, 3, 32, 0, 9, 1, N, 0, N, N, 0, 0, 0},  {6, 3, 16, 0, 0, 1, N, 0, N, N, 0, 0, 0},
    {7, 3, 64, 0, 0, 1, N, 0, N, N, 0, 0, 0},  {8, 4, 32, 1, 0, 1, N, 0, N, N, 0, 0, 0},
    {9, 5, 64, 0, 0, 3, N, 2, 6, N, 0, 0, 8},  {10, 5, 32, 0, 0, 3, 1, 0, N, N, 0, 0, 0},
    {11, 6, 64, 0, 0, 1, 2, 0, N, N, 0, 0, 0}, {12, 6, 32, 0, 10, 11, 12, 0, N, N, 0, 0, 0},
    {13, 6, 64, 0, 3, N, 2, 2, 6, N, 0, 0, 8}, {14, 7, 64, 0, 0, 1, N, 0, N, N, 0, 0, 0},
    {15, 8, 32, 0, 0, 1, N, 0, N, N, 0, 0, 0}, {16, 9, 64, 0, 2, N, N, 2, 6, N, 0, 0, 8},
    {17, 3, 32, 2, 0, 1, N, 0, N, N, 0, 0, 0}, {18, 1, 32, 2, 0, N, N, 2, 6, N, 0, 0, 0},
    {19, 10, 0, 2, 1, 2, N, 0, N, N, 0, 0, 0}, {20, 1, 64, 0, 12, N, N, 2, 6, 3, 8, 0, 8},
    {21, 4, 64, 0, 8, N, N, 2, 6, N, 0, 0, 8}, {22, 3, 64, 0, 0, 1, N, 0, N, N, 0, 0, 0},
};

// A file that cannot be opened gives an empty vector, which the caller has to check for.
std::vector<uint8_t> ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads lines of the form "address type name" with the address in hexadecimal. A line with fewer
// than three fields is passed over, and a name that occurs twice keeps its last address.
std::map<std::string, uint64_t> ReadSymbols(const char* path) {
    std::map<std::string, uint64_t> symbols;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name) {
            symbols[name] = std::stoull(address, nullptr, 16);
        }
    }
    return symbols;
}

// Hands the trap's register context to isa_breakpoint, which emulates the site found there. A zero
// result means the trap belongs to no site, and returning from it would run on from an unknown
// state, so the process stops.
void OnTrap(int, siginfo_t*, void* context) {
    Host::FaultRecord fault;
    fault.context = context;
    if (!isa_breakpoint(fault)) {
        std::abort();
    }
}

// The emulator runs as ordinary C code; this stand-in wipes every vector
// register first, as the C library's vector routines may.
GUEST_ABI void ClobberingEmulate(const isa_site* site, uint64_t* frame) {
    // The clobber list tells the compiler that these registers change, so it keeps nothing of its
    // own in them across the instruction.
    asm volatile("vzeroall" ::
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
                       "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
    isa_emulate(site, frame);
}

// Runs each case twice from the same starting state, in an untouched copy of the image and in a
// rewritten one, and compares the registers, flags and memory left behind. The real CPU supplies
// the expected results, so it has to have the instructions itself.
TEST(IsaRewriteE2E, RewrittenCopyMatchesNativeRun) {
    if (!__builtin_cpu_supports("avx")) {
        GTEST_SKIP() << "the cases keep data in ymm registers";
    }
    const std::vector<uint8_t> code = ReadFile(ISA_CASES_BIN);
    auto symbols = ReadSymbols(ISA_CASES_SYMS);
    ASSERT_FALSE(code.empty());
    ASSERT_TRUE(symbols.count("data0"));

    std::vector<isa_site> records;
    for (const auto& c : kCases) {
        const std::string n = std::to_string(c.n);
        isa_site r{};
        r.offset = symbols.at("site_" + n);
        // The length comes from the labels around the instruction, so it follows whatever encoding
        // the assembler chose.
        r.length = static_cast<uint8_t>(symbols.at("site_" + n + "_end") - r.offset);
        r.kind = c.kind;
        r.width = c.width;
        r.form = c.form;
        r.dst = c.dst;
        r.src1 = c.src1;
        r.src2 = c.src2;
        r.shape = c.shape;
        r.base = c.base;
        r.index = c.index;
        r.scale = c.scale;
        r.flags = c.rip;
        // For an instruction-pointer-relative operand the record holds the target's offset in the
        // image, not the displacement in the instruction.
        r.disp = c.rip ? static_cast<int64_t>(symbols.at("data0")) : c.disp;
        std::memcpy(r.bytes, code.data() + r.offset, r.length);
        // A 4-byte site is one byte too short for a 5-byte jump, so this form also needs the code
        // that follows it, which starts where the site ends.
        if (c.form == ISA_FORM_RELOCATED) {
            const uint64_t follow = symbols.at("site_" + n + "_end");
            r.follow_length = static_cast<uint8_t>(symbols.at("follow_" + n + "_end") - follow);
            std::memcpy(r.follow, code.data() + follow, r.follow_length);
        }
        records.push_back(r);
    }
    // The loader refuses records that are not in ascending order of offset, and the order of
    // kCases promises nothing about it. From here on an index into the table is not a case number.
    std::sort(records.begin(), records.end(),
              [](const isa_site& a, const isa_site& b) { return a.offset < b.offset; });

    uint8_t digest[32];
    sha256(code.data(), code.size(), digest);
    const std::string path = TempPath("isa_e2e");
    WriteTable(path, code.size(), digest, records, static_cast<uint32_t>(records.size()));
    isa_table* table = isa_table_load(path.c_str());
    // Removed before the check, so that a failed load leaves no file behind.
    std::remove(path.c_str());
    ASSERT_NE(table, nullptr);

    const size_t page = 4096;
    // Rounds up to whole pages, so 5000 bytes of code take 8192. The stub area starts right after
    // that in the same mapping, which keeps it within reach of a relative jump from any site.
    const size_t image_span = (code.size() + page - 1) / page * page;
    const size_t span = image_span + isa_stub_area_size(table);
    // Each call makes a separate copy that can be both written and executed: the rewriter patches
    // the code in place, and the cases then run from it.
    auto map = [&]() {
        void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE | PROT_EXEC,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        std::memcpy(p, code.data(), code.size());
        return static_cast<uint8_t*>(p);
    };
    uint8_t* native = map();
    uint8_t* rewritten = map();
    // Has to come before the rewrite, which changes the bytes the digest was taken over.
    ASSERT_EQ(isa_table_matches(table, rewritten, code.size()), 0);

    isa_rewrite_result result{};
    isa_rewrite_apply(&result, table, rewritten, rewritten + image_span, ISA_SET_ALL);
    EXPECT_EQ(result.cannot_emulate, 0u);
    EXPECT_EQ(result.skipped, 0u);
    // Relocated and int3 sites count as rewritten too, so this is all 22.
    EXPECT_EQ(result.rewritten, std::size(kCases));
    EXPECT_EQ(result.relocated, 1u);
    EXPECT_EQ(result.int3, 3u);
    // The breakpoint handler and the report hook are passed no table, so this must be set before
    // the first case runs.
    isa_active_table = table;

    struct sigaction action {
    }, previous{};
    action.sa_sigaction = OnTrap;
    // Without SA_SIGINFO the handler would not be given the context it needs to change the
    // registers.
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGTRAP, &action, &previous);

    // The fixed seed gives the same states on every run, so a failing case and variant can be
    // repeated.
    std::mt19937_64 random(12345);
    // Controls for bextr, start in the low byte and length in the next: 0x0C04 is start 4, length
    // 12; 0x0046 starts past the operand; 0xFF00 asks for 255 bits; 0x4000 takes all 64.
    const uint64_t controls[] = {0x0C04, 0x3C04, 0x0046, 0x0000, 0xFF00, 0x2010, 0x4000};
    // Two rounds through the seven controls: variants 0 to 6 with random sources, 7 to 13 with
    // zero ones.
    for (int variant = 0; variant < 14; ++variant) {
        State base{};
        for (auto& reg : base.regs) {
            reg = random();
        }
        for (auto& byte : base.mem) {
            byte = static_cast<uint8_t>(random());
        }
        for (auto& byte : base.ymm3) {
            // Setting bit 0 makes every byte nonzero, so a wiped ymm3 cannot pass for a preserved
            // one.
            byte = static_cast<uint8_t>(random() | 1);
        }
        const uint16_t halves[] = {0x7C01, 0x0001, 0x3C00, 0xFC00};
        std::memcpy(base.xmm2, halves, 8);
        // Case 20 reads 8 bytes at rsi + rbx*8 + 8. With rbx at most 3 the read ends at byte 40,
        // inside the 64 bytes of mem.
        base.regs[3] = variant % 4; // rbx: a small index
        // bextr uses only the low 16 bits of its control; random bits above them show that the
        // emulator ignores them as well.
        base.regs[2] = controls[variant % 7] | (random() & ~0xFFFFull);
        // 0x8D5 is the six status flags CF, PF, AF, ZF, SF and OF. The direction and trap flags
        // stay clear.
        base.flags = 0x202 | (random() & 0x8D5);
        if (variant >= 7) { // zero sources
            base.regs[1] = 0;
            base.regs[11] = 0;
            std::memset(base.mem, 0, sizeof(base.mem));
        }
        for (const auto& c : kCases) {
            // Both runs start from equal copies, but each one's rsi must point to its own mem, or
            // the store in case 4 would write to the other run's data.
            State a = base, b = base;
            a.regs[6] = reinterpret_cast<uint64_t>(a.mem);
            b.regs[6] = reinterpret_cast<uint64_t>(b.mem);
            const uint64_t entry = symbols.at("case_" + std::to_string(c.n));
            reinterpret_cast<void (*)(State*)>(native + entry)(&a);
            // The stubs call through this pointer. It is swapped for this one run only and put
            // back straight after.
            isa_stub_emulate = ClobberingEmulate;
            reinterpret_cast<void (*)(State*)>(rewritten + entry)(&b);
            isa_stub_emulate = isa_emulate;
            // Flags an instruction leaves undefined may differ between the CPU and the emulator,
            // so only the defined ones are compared. A result of 0 stands for an instruction that
            // changes no flags, and then all six must match.
            const uint64_t defined = isa_defined_flags(c.kind);
            const uint64_t mask = defined ? defined : 0x8D5;
            for (int r = 0; r < 16; ++r) {
                if (r == 6) {
                    continue; // the state's own memory pointer
                }
                EXPECT_EQ(a.regs[r], b.regs[r])
                    << "case " << c.n << " variant " << variant << " register " << r;
            }
            EXPECT_EQ(a.flags & mask, b.flags & mask) << "case " << c.n << " variant " << variant;
            EXPECT_EQ(0, std::memcmp(a.mem, b.mem, sizeof(a.mem))) << "case " << c.n;
            EXPECT_EQ(0, std::memcmp(a.xmm1, b.xmm1, 16)) << "case " << c.n;
            // Compared with the starting value, not with the native run: the stub has to bring
            // back all 32 bytes after ClobberingEmulate has zeroed the register.
            EXPECT_EQ(0, std::memcmp(base.ymm3, b.ymm3, 32))
                << "case " << c.n << " variant " << variant;
        }
    }
    sigaction(SIGTRAP, &previous, nullptr);

    // Every site ran once per variant, through its stub or its breakpoint.
    for (uint32_t i = 0; i < table->count; ++i) {
        EXPECT_EQ(table->hits[i], 14u) << "site " << i;
    }
    testing::internal::CaptureStdout();
    isa_report_hook();
    const std::string report = testing::internal::GetCapturedStdout();
    EXPECT_NE(report.find("ISA: most executed sites:\n  0x"), std::string::npos);
    // Each total is the number of sites times 14 variants. movbe has five loads and one store,
    // counted together: 6 * 14 = 84.
    EXPECT_NE(report.find("ISA: hits by instruction: movbe 84, lzcnt 70, tzcnt 28, andn 28, "
                          "bextr 42, blsi 14, blsmsk 14, blsr 14, vcvtph2ps 14\n"),
              std::string::npos)
        << report;
    // Maps an address in the stub area back to its site: byte 300 belongs to the stub of site 1.
    // An address in the image itself gives -1.
    EXPECT_EQ(
        isa_rewrite_site_of_stub(table, reinterpret_cast<uint64_t>(rewritten + image_span + 300)),
        1);
    EXPECT_EQ(isa_rewrite_site_of_stub(table, reinterpret_cast<uint64_t>(rewritten)), -1);
    isa_active_table = nullptr;
}

// The same instruction works through a breakpoint in the test above (case 19), but a jump to a
// stub is refused, and the refusal must come before anything is written.
TEST(IsaRewrite, F16cThroughAStubCannotBeEmulated) {
    std::vector<uint8_t> image(64, 0x90);
    isa_site r = Site(10, 0, 1, 2);
    r.offset = 8;
    r.length = 5;
    r.form = ISA_FORM_JUMP;
    // The recorded bytes equal the image's, so changed bytes cannot be the reason for the refusal.
    std::memcpy(r.bytes, image.data() + 8, 5);
    isa_table table{};
    table.records = &r;
    uint64_t hits = 0;
    table.hits = &hits;
    table.count = 1;
    table.image_size = image.size();
    std::vector<uint8_t> stubs(256);
    isa_rewrite_result result{};
    isa_rewrite_apply(&result, &table, image.data(), stubs.data(), ISA_SET_F16C);
    EXPECT_EQ(result.cannot_emulate, 1u);
    EXPECT_EQ(image[8], 0x90); // nothing rewritten
    // Without F16C in the mode the same table rewrites normally (nothing to do).
    isa_rewrite_apply(&result, &table, image.data(), stubs.data(), ISA_SET_LZCNT);
    // result still held 1 from the first call, so this also shows that each call starts its counts
    // afresh.
    EXPECT_EQ(result.cannot_emulate, 0u);
}

// One record applied to a 64-byte image, with the counts, message and image bytes expected
// afterwards.
struct ApplyCase {
    const char* name;
    uint8_t kind;
    uint8_t form;
    bool change_site;   // the image bytes differ from the record's
    bool change_follow; // form 1: the following code differs
    uint32_t mode;
    uint32_t cannot_emulate, rewritten, int3, skipped;
    const char* line; // on standard error
};

// A changed site is skipped and left as it is. If only the following code changed, the site itself
// can still be replaced, so it falls back to a breakpoint and counts both as rewritten and as
// int3.
TEST(IsaRewrite, SitesThatCannotBeRewrittenAsRecorded) {
    const ApplyCase cases[] = {
        // A form-3 site refuses the table only when its set is rewritten.
        {"form 3 lzcnt, LZCNT missing", 3, ISA_FORM_NONE, false, false, ISA_SET_LZCNT, 1, 0, 0, 0,
         ""},
        {"form 3 vcvtph2ps, LZCNT missing", 10, ISA_FORM_NONE, false, false, ISA_SET_LZCNT, 0, 0, 0,
         0, ""},
        {"bytes changed", 3, ISA_FORM_JUMP, true, false, ISA_SET_LZCNT, 0, 0, 0, 1,
         "ISA: site 0x10 lzcnt skipped: bytes changed\n"},
        {"following code changed", 4, ISA_FORM_RELOCATED, false, true, ISA_SET_BMI1, 0, 1, 1, 0,
         "ISA: site 0x10 tzcnt: next instruction changed, int3 fallback\n"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> image(64, 0x90);
        isa_site r = Site(c.kind, 32, 0, 1);
        r.offset = 16;
        r.form = c.form;
        r.length = c.form == ISA_FORM_RELOCATED ? 4 : 5;
        std::memcpy(r.bytes, image.data() + 16, r.length);
        if (c.form == ISA_FORM_RELOCATED) {
            r.follow_length = 3;
            std::memcpy(r.follow, image.data() + 20, 3);
        }
        if (c.change_site) {
            // Byte 17 lies inside the site, which starts at 16. The change comes after the record
            // took its copy, so the two disagree.
            image[17] = 0x55;
        }
        if (c.change_follow) {
            // Byte 21 lies in the following code at 20 to 22, past the 4-byte site, so the site's
            // own bytes still match.
            image[21] = 0x55;
        }
        // Taken after the deliberate changes, so that any later difference is the rewriter's
        // doing.
        const std::vector<uint8_t> before = image;
        isa_table table{};
        uint64_t hits = 0;
        table.records = &r;
        table.hits = &hits;
        table.count = 1;
        table.image_size = image.size();
        std::vector<uint8_t> stubs(256, 0);
        isa_rewrite_result result{};
        testing::internal::CaptureStderr();
        isa_rewrite_apply(&result, &table, image.data(), stubs.data(), c.mode);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.name;
        EXPECT_EQ(result.cannot_emulate, c.cannot_emulate) << c.name;
        EXPECT_EQ(result.rewritten, c.rewritten) << c.name;
        EXPECT_EQ(result.int3, c.int3) << c.name;
        EXPECT_EQ(result.skipped, c.skipped) << c.name;
        if (c.int3) {
            // 0xCC is the one-byte int3 instruction. It is put back below so that the comparison
            // of the whole image covers the other 63 bytes.
            EXPECT_EQ(image[16], 0xCC) << c.name;
            EXPECT_EQ(r.form, ISA_FORM_INT3) << c.name; // for good
            image[16] = before[16];
        }
        EXPECT_EQ(image, before) << c.name; // nothing else written
    }
}

// cpu_missing_fatal returns how many sets are missing, cpu_missing_rewritable a mask of them; both
// write the names into text.
TEST(IsaCpu, MissingSetsAreNamedInTheirFixedSequence) {
    char text[128];
    const cpu_words none{0, 0, 0};
    EXPECT_EQ(cpu_missing_fatal(none, text, sizeof(text)), 3);
    EXPECT_STREQ(text, "SSE4.2, POPCNT, AVX");
    // Bit 23 of the first word is POPCNT, so it alone drops out of the list.
    EXPECT_EQ(cpu_missing_fatal({1u << 23, 0, 0}, text, sizeof(text)), 2);
    EXPECT_STREQ(text, "SSE4.2, AVX");
    EXPECT_EQ(cpu_missing_rewritable(none, text, sizeof(text)),
              uint32_t{ISA_SET_MOVBE | ISA_SET_F16C | ISA_SET_BMI1 | ISA_SET_LZCNT});
    EXPECT_STREQ(text, "MOVBE, F16C, BMI1, LZCNT");
    // Only BMI1 (leaf 7 EBX bit 3) present; the text is cut at the capacity.
    EXPECT_EQ(cpu_missing_rewritable({0, 1u << 3, 0}, text, 12),
              uint32_t{ISA_SET_MOVBE | ISA_SET_F16C | ISA_SET_LZCNT});
    // Capacity 12 leaves room for 11 characters and the terminator, exactly "MOVBE, F16C". The
    // mask returned above still includes LZCNT, so the cut affects only the text.
    EXPECT_STREQ(text, "MOVBE, F16C");
}

// The missing sets and the text start out with stale values, so the test shows that cpu_supported
// clears both and does not merely return early with 1.
TEST(IsaCpu, CheckSwitchedOffCountsAsComplete) {
    setenv("TARVEX_CPU_CHECK", "0", 1);
    Switches::ResetForTests();
    cpu_missing_sets = ISA_SET_ALL;
    char text[128] = "stale";
    EXPECT_EQ(cpu_supported(text, sizeof(text)), 1);
    EXPECT_EQ(cpu_missing_sets, 0u);
    EXPECT_STREQ(text, "");
    unsetenv("TARVEX_CPU_CHECK");
    Switches::ResetForTests();
}

} // namespace

namespace {

// A table of 12 lzcnt/movbe sites with chosen hit counts.
struct ReportTable {
    isa_site records[12]{};
    uint64_t hits[12] = {5, 0, 7, 7, 1, 2, 3, 4, 9, 6, 8, 1};
    isa_table table{};
    ReportTable() {
        // Offsets run from 0x10 to 0xc0. The first site is a movbe store (kind 2), the next five
        // are lzcnt and the last six movbe loads (kind 1).
        for (int i = 0; i < 12; ++i) {
            records[i].offset = 0x10 * (i + 1);
            records[i].kind = i == 0 ? 2 : (i < 6 ? 3 : 1);
        }
        // The table points into this same object, so a copied ReportTable would still refer to the
        // arrays of the one it was copied from.
        table.records = records;
        table.hits = hits;
        table.count = 12;
    }
};

// Equal counts are ordered by offset: 0x30 comes before 0x40 at 7 hits, and 0x50 takes the tenth
// place ahead of 0xc0 at 1 hit. The totals still cover all 12 sites, so movbe's 36 includes the
// hit at 0xc0.
TEST(IsaReport, TopTenByHitsThenOffsetAndTotalsByInstruction) {
    ReportTable t;
    char* text = nullptr;
    size_t size = 0;
    std::FILE* stream = open_memstream(&text, &size);
    isa_rewrite_report(&t.table, stream);
    // text is complete and may be read only once the stream is closed; the buffer then belongs to
    // the caller, who frees it.
    std::fclose(stream);
    EXPECT_STREQ(text, "ISA: most executed sites:\n"
                       "  0x90 movbe 9\n  0xb0 movbe 8\n  0x30 lzcnt 7\n  0x40 lzcnt 7\n"
                       "  0xa0 movbe 6\n  0x10 movbe 5\n  0x80 movbe 4\n  0x70 movbe 3\n"
                       "  0x60 lzcnt 2\n  0x50 lzcnt 1\n"
                       "ISA: hits by instruction: movbe 36, lzcnt 17\n");
    std::free(text);
}

// Writes to a read-only page with the fault handler installed and a table active. The volatile
// store cannot be optimised away, and abort is reached only if it did not fault, which then fails
// the test by its different exit.
[[noreturn]] void FaultWithTableLoaded() {
    static ReportTable t;
    isa_active_table = &t.table;
    runtime_fault_install();
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
    std::abort();
}

// The function runs in a child process, so the handler and the active table never reach the other
// tests. The pattern names only the first site and the totals, and lets any lines stand between
// them.
TEST(IsaReportDeathTest, PrintedOnStandardErrorInTheFatalReport) {
    EXPECT_EXIT(FaultWithTableLoaded(), testing::ExitedWithCode(3),
                "ISA: most executed sites:\n  0x90 movbe 9\n(.|\n)*ISA: hits by instruction: movbe "
                "36, lzcnt 17\n");
}

} // namespace
