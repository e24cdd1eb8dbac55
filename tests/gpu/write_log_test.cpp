// The guest write log: records, the pattern ring, and the dump's sections.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <vector>

#include "gpu/shim/write_log.h"
#include "host/fault.h"

namespace {

// Death tests run in fresh processes: each one starts from clean process-wide
// state (handlers, cached switches) and sets up only what it needs. Set once
// the flags are parsed. Mode 1 is the default of the whole binary, whoever
// runs it; the mode is read on first use.
class FreshChildren : public testing::Environment {
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        setenv("TARVEX_WRITE_LOG", "1", 0); // the binary's mode, also when run by hand
    }
};
[[maybe_unused]] testing::Environment* const kFreshChildren =
    testing::AddGlobalTestEnvironment(new FreshChildren);

using PortWriteLog::Source;

// Every test reads the log from empty, also when the binary repeats.
class WriteLog : public testing::Test {
protected:
    void SetUp() override { PortWriteLog::Clear(); }
};

// A fault record with chosen registers (rax first).
struct FakeFault {
    Host::BlankContext context;
    Host::FaultRecord record;
    explicit FakeFault(uint64_t rax, uint64_t rbx = 0) {
        record.context = &context;
        record.Set(Host::Reg::Rax, rax);
        record.Set(Host::Reg::Rbx, rbx);
    }
};

std::string Dump(uint64_t rax, uint64_t rbx = 0) {
    FakeFault fault(rax, rbx);
    testing::internal::CaptureStderr();
    tarvexgpu_dump_guest_writes(&fault.record);
    return testing::internal::GetCapturedStderr();
}

std::vector<std::string> LinesOf(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        std::string line = text.substr(at, end - at);
        if (line.rfind(prefix, 0) == 0) {
            out.push_back(line.substr(
                0, line.find(" first") == std::string::npos ? line.size() : line.find(", ")));
        }
        at = end + 1;
    }
    return out;
}

void Write(uint64_t address, std::vector<uint8_t> bytes, Source source = Source::WriteData) {
    PortWriteLog::Note(address, bytes.data(), bytes.size(), source);
}

std::vector<uint8_t> Words(std::initializer_list<uint64_t> words) {
    std::vector<uint8_t> bytes(words.size() * 8);
    std::memcpy(bytes.data(), words.begin(), bytes.size());
    return bytes;
}

TEST_F(WriteLog, PatternHitsOnlyForWholeAlignedWords) {
    ASSERT_TRUE(PortWriteLog::Enabled());
    const uint64_t P = 0x0000005300000000ull;
    // A 4-byte fence can never hold a whole word.
    Write(0x7000, {0x00, 0x00, 0x00, 0x00}, Source::Fence);
    // 16 bytes at ...4: only the word at +4 is compared (it holds P).
    std::vector<uint8_t> odd(16, 0);
    std::memcpy(odd.data() + 4, &P, 8);
    Write(0x7104, odd);
    // 16 bytes at ...4 with P at +0 (straddling): no hit.
    std::vector<uint8_t> straddle(16, 0);
    std::memcpy(straddle.data(), &P, 8);
    Write(0x7204, straddle);
    // Aligned, P in the second word.
    Write(0x7300, Words({1, P}));
    // 72 bytes full of P: logged, but too long to scan.
    std::vector<uint8_t> big(72);
    for (int i = 0; i < 9; ++i) {
        std::memcpy(big.data() + 8 * i, &P, 8);
    }
    Write(0x7400, big);
    // 64 bytes is still scanned: eight hits.
    Write(0x7800, std::vector<uint8_t>(big.begin(), big.begin() + 64), Source::Backing);

    const std::vector<std::string> expected = {
        "Write log: pattern WriteData 0x7108 +16", "Write log: pattern WriteData 0x7308 +16",
        "Write log: pattern backing 0x7800 +64",   "Write log: pattern backing 0x7808 +64",
        "Write log: pattern backing 0x7810 +64",   "Write log: pattern backing 0x7818 +64",
        "Write log: pattern backing 0x7820 +64",   "Write log: pattern backing 0x7828 +64",
        "Write log: pattern backing 0x7830 +64",   "Write log: pattern backing 0x7838 +64",
    };
    std::vector<std::string> pattern = LinesOf(Dump(0x10), "Write log: pattern ");
    for (std::string& line : pattern) {
        line = line.substr(0, line.find(" first"));
    }
    EXPECT_EQ(pattern, expected);
}

TEST_F(WriteLog, DumpSections) {
    // Memory around rax: the page before it is unreadable and is skipped.
    auto* pages = static_cast<uint8_t*>(
        mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    mprotect(pages, 4096, PROT_NONE);
    uint64_t* words = reinterpret_cast<uint64_t*>(pages + 4096);
    for (int i = 0; i < 12; ++i) {
        words[i] = 0x100 + i;
    }
    const uint64_t R = reinterpret_cast<uint64_t>(words);
    const uint64_t V = 0x50000000; // rbx, for "near"

    Write(R - 56, Words({0}));                              // ends at R - 48: outside
    Write(R - 52, Words({0}));                              // overlaps R - 48
    Write(R + 95, {1});                                     // last byte of the block
    Write(R + 96, {1});                                     // just after it
    Write(0x9000, Words({0x53}), Source::EosDecoded);       // low half 0x53
    Write(0x9100, Words({0x5300001234ull}));                // high half 0x53
    Write(0x9200, Words({0x530}));                          // neither
    Write(0x9300, {0x53, 0, 0, 0}, static_cast<Source>(9)); // zero-extended first, unknown origin
    Write(V + 4095, {1});                                   // near
    Write(V + 4096, {1});                                   // not near
    Write(V - 4096 - 8, Words({0}));                        // ends 4096 before: not near
    Write(V - 4095 - 8, Words({0}));                        // near

    const std::string out = Dump(R, V);
    EXPECT_EQ(out.rfind("Write log: rax=", 0), 0u) << out;
    for (const char* reg :
         {"rbx=0x50000000", "rcx=0", "rdx=0", "rsi=0", "rdi=0", "r14=0", "r15=0"}) {
        EXPECT_NE(out.find(std::string("Write log: ") + reg + "\n"), std::string::npos) << reg;
    }
    const std::vector<std::string> memory = LinesOf(out, "Write log: [");
    ASSERT_EQ(memory.size(), 12u) << out;
    char first_line[64];
    std::snprintf(first_line, sizeof(first_line), "Write log: [%#llx] = 0x100",
                  static_cast<unsigned long long>(R));
    EXPECT_EQ(memory[0], first_line);

    auto hex = [](uint64_t v) {
        char t[32];
        std::snprintf(t, sizeof(t), "%#llx", static_cast<unsigned long long>(v));
        return std::string(t);
    };
    const std::vector<std::string> in_block = LinesOf(out, "Write log: in block ");
    const std::vector<std::string> expected_block = {
        "Write log: in block WriteData " + hex(R + 95) + " +1 first 0x1 tid",
        "Write log: in block WriteData " + hex(R - 52) + " +8 first 0 tid",
    };
    ASSERT_EQ(in_block.size(), 2u) << out;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(in_block[i].rfind(expected_block[i], 0), 0u) << in_block[i];
    }
    const std::vector<std::string> value = LinesOf(out, "Write log: value 0x53 ");
    ASSERT_EQ(value.size(), 3u) << out; // newest first
    EXPECT_EQ(value[0].rfind("Write log: value 0x53 ? 0x9300 +4 first 0x53 tid", 0), 0u);
    EXPECT_EQ(value[1].rfind("Write log: value 0x53 WriteData 0x9100 +8 first 0x5300001234", 0),
              0u);
    EXPECT_EQ(value[2].rfind("Write log: value 0x53 EOS (decoded) 0x9000 +8 first 0x53", 0), 0u);
    const std::vector<std::string> near = LinesOf(out, "Write log: near ");
    // Near rbx: two of the four; near rax: the four writes around the block.
    ASSERT_EQ(near.size(), 6u) << out;
    EXPECT_NE(near[0].find(hex(V - 4095 - 8)), std::string::npos);
    EXPECT_NE(near[1].find(hex(V + 4095)), std::string::npos);
    EXPECT_NE(near[5].find(hex(R - 56)), std::string::npos);
    EXPECT_NE(out.find(" s before the fault\n"), std::string::npos);
    munmap(pages, 8192);
}

TEST_F(WriteLog, RingKeepsTheNewestAndCountsAll) {
    EXPECT_EXIT(
        {
            const uint64_t R = 0x40000000;
            const uint64_t v = 1;
            for (int i = 0; i < 5; ++i) {
                PortWriteLog::Record(R, &v, 8, Source::WriteData); // oldest: overwritten
            }
            for (uint64_t i = 0; i < (1u << 20); ++i) {
                PortWriteLog::Record(0x80000000 + 8 * i, &v, 8, Source::Backing);
            }
            const std::string out = Dump(R);
            std::fputs(out.c_str(), stderr);
            _exit(out.find("in block") == std::string::npos ? 0 : 1);
        },
        testing::ExitedWithCode(0), "Write log: 1048581 writes logged\n$");
}

TEST_F(WriteLog, ModesGateNotesAndDump) {
    EXPECT_EXIT(
        {
            setenv("TARVEX_WRITE_LOG", "2", 1);
            const uint64_t v = 0x53;
            PortWriteLog::Note(0x1000, &v, 8, Source::Fence);
            PortWriteLog::NoteIntent(0x2000, &v, 8, Source::EopDecoded);
            std::fputs(Dump(0).c_str(), stderr);
            _exit(PortWriteLog::Enabled() ? 1 : 0);
        },
        testing::ExitedWithCode(0),
        "Write log: value 0x53 EOP \\(decoded\\) 0x2000 [^\n]*\nWrite log: 1 writes logged");
    EXPECT_EXIT(
        {
            unsetenv("TARVEX_WRITE_LOG");
            const uint64_t v = 0x53;
            PortWriteLog::Record(0x1000, &v, 8, Source::Fence);
            testing::internal::CaptureStderr();
            FakeFault fault(0x1000);
            tarvexgpu_dump_guest_writes(&fault.record);
            _exit(testing::internal::GetCapturedStderr().empty() && PortWriteLog::Mode() == 0 ? 0
                                                                                              : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
