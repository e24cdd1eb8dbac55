// Registration: every entry under its NID and library, the answers of the
// entries that only log, and the entries with computed answers.
#include <sys/mman.h>

#include <map>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/gnm_driver.h"
#include "common/log.h"
#include "gpu/shim/symbols.h"
#include "runtime/loader/nid.h"

namespace {

using namespace Libraries::GnmDriver;

// Checks the driver's symbol registration against a table of expected entries, then calls
// registered functions through the addresses found by NID. Each test that needs symbols registers
// them first, because lookups go to a table shared by the process. In a row, an empty second
// library means the entry has one library, and an empty family means its answer is not checked
// here; both are tested by their first character, so neither may be null. Further tests cover
// computed answers, a buffer check and the log text.
struct Row {
    const char* name;
    const char* nid;
    const char* library;
    const char* also;
    const char* family;
};

constexpr Row Rows[] = {
#include "gnm_entry_table.inc"
};

// What one registration added to the shared table.
std::vector<Core::Loader::Symbol> Registered() {
    // The shared table keeps what earlier calls added, so the old size marks where this
    // registration's symbols begin. This relies on new symbols being appended.
    const std::size_t before = Core::Loader::Symbols().size();
    Core::Loader::SymbolsResolver resolver;
    RegisterSymbols(&resolver);
    const auto& all = Core::Loader::Symbols();
    return {all.begin() + std::ptrdiff_t(before), all.end()};
}

// The 16 hex digits an unnamed entry's NID encodes.
std::string HexOfNid(const std::string& nid) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
    // The 66 bits do not fit in 64, so they gather in a 128-bit integer and the final shift drops
    // the low two. For example, Bj0G has the indices 1, 35, 52 and 6, whose 24 bits read 063D06,
    // the first digits of Func_063D065A2D6359C3. A character outside the alphabet would make find
    // return npos and spoil the result.
    unsigned __int128 bits = 0;
    for (const char c : nid) {
        bits = (bits << 6) | alphabet.find(c);
    }
    // 11 characters carry 66 bits: the 64 and two of padding.
    return fmt::format("{:016X}", u64(bits >> 2));
}

TEST(GnmRegistration, EveryEntryUnderItsNidAndLibrary) {
    const auto added = Registered();
    ASSERT_EQ(added.size(), 254u);
    std::set<std::string> nids;
    std::set<u64> entries;
    std::map<std::string, int> per_library;
    for (const auto& s : added) {
        nids.insert(s.nid);
        entries.insert(s.address);
        ++per_library[s.library];
        EXPECT_EQ(s.module, "libSceGnmDriver");
        EXPECT_NE(s.address, 0u);
    }
    // 254 symbols share 251 NIDs and 251 addresses: three are second listings of an entry under
    // another library, and they add no function of their own.
    EXPECT_EQ(nids.size(), 251u);
    EXPECT_EQ(entries.size(), 251u);
    const std::map<std::string, int> expected{{"libSceGnmDriver", 238},
                                              {"libSceGnmDriverResourceRegistration", 8},
                                              {"libSceGnmDebugReset", 2},
                                              {"libSceGnmDriverCompat", 2},
                                              {"libSceGnmWaitFreeSubmit", 2},
                                              {"libSceGnmDebugModuleReset", 1},
                                              {"libSceGnmGetGpuCoreClockFrequency", 1}};
    EXPECT_EQ(per_library, expected);

    // A multimap, because an entry listed in two libraries has two symbols with one NID.
    std::multimap<std::string, std::string> libraries_of;
    for (const auto& s : added) {
        libraries_of.emplace(s.nid, s.library);
    }
    for (const Row& row : std::span{Rows}) {
        const auto [first, last] = libraries_of.equal_range(row.nid);
        std::set<std::string> libs;
        for (auto it = first; it != last; ++it) {
            libs.insert(it->second);
        }
        std::set<std::string> want{row.library};
        if (*row.also != '\0') {
            want.insert(row.also);
        }
        EXPECT_EQ(libs, want) << row.name;
        // An unnamed entry carries its NID's hex digits after the five characters of the prefix; a
        // named one must hash to its NID instead.
        if (std::string_view{row.name}.starts_with("Func_")) {
            EXPECT_EQ(std::string{row.name + 5}, HexOfNid(row.nid)) << row.name;
        } else {
            // Room for the 11 characters of a NID and the terminator that the string comparison
            // needs.
            char nid[12];
            runtime_nid(row.name, nid);
            EXPECT_STREQ(nid, row.nid) << row.name;
        }
    }
    EXPECT_EQ(std::size(Rows), 251u);
}

TEST(GnmRegistration, OnlyLoggingEntriesAnswerTheirFamilyValue) {
    Registered();
    // An empty optional marks a family whose entries return nothing, so they are called as void
    // functions and no result is read. A family missing from this map makes the lookup below
    // throw, which fails the test.
    const std::map<std::string, std::optional<s32>> answers{{"S1", s32(0x8EEE00FF)},
                                                            {"S2", 0},
                                                            {"S3", 0},
                                                            {"S4", s32(0x80D13FFF)},
                                                            {"S5", s32(0x80000000)},
                                                            {"S6", s32(0x80D1500F)},
                                                            {"S7", std::nullopt},
                                                            {"S8", std::nullopt},
                                                            {"S9", s32(0x80D15001)},
                                                            {"S10", -1},
                                                            {"S11", 0x800000}};
    std::map<std::string, int> members;
    for (const Row& row : std::span{Rows}) {
        if (*row.family == '\0') {
            continue;
        }
        ++members[row.family];
        const u64 address = Core::Loader::FindSymbol(row.nid);
        // Stops the test before a missing entry would be called through address zero.
        ASSERT_NE(address, 0u) << row.name;
        const auto& answer = answers.at(row.family);
        if (answer) {
            EXPECT_EQ(reinterpret_cast<s32 (*)()>(address)(), *answer) << row.name;
        } else {
            reinterpret_cast<void (*)()>(address)();
        }
    }
    // The counts add up to 179, so the other 72 of the 251 rows have no family. They also catch a
    // row that moves between two families with the same answer, such as S2 and S3.
    const std::map<std::string, int> expected{{"S1", 78}, {"S2", 55}, {"S3", 19}, {"S4", 9},
                                              {"S5", 7},  {"S6", 4},  {"S7", 3},  {"S8", 1},
                                              {"S9", 1},  {"S10", 1}, {"S11", 1}};
    EXPECT_EQ(members, expected);
}

TEST(GnmRegistration, ComputedAnswers) {
    EXPECT_EQ(sceGnmGetGpuCoreClockFrequency(), 800000000u);
    EXPECT_EQ(sceGnmGetTheTessellationFactorRingBufferBaseAddress(), 0x7F0000000ull);
    // Bits 2 and 3 of the mask are clear, and the gap comes back where it was: the mask is
    // returned unchanged.
    EXPECT_EQ(sceGnmLogicalCuMaskToPhysicalCuMask(5, 0x3F3), 0x3F3);
}

TEST(GnmRegistration, MipStatsReportChecksItsBuffer) {
    // The report buffer must lie below 2^40, where host heaps do not.
    constexpr std::size_t Size = 0x2000;
    // MAP_FIXED_NOREPLACE makes the call fail if something is already mapped there, where plain
    // MAP_FIXED would silently replace it.
    void* low = mmap(reinterpret_cast<void*>(0x6F00000000ull), Size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_NE(low, MAP_FAILED);
    const std::span<u8> buffer{static_cast<u8*>(low), 0x1840};
    // Bad addresses and bad sizes have separate codes. The first three cases are null, four bytes
    // off alignment, and exactly 2^40, the first address out of range; the next two give a good
    // address with a refused size.
    const struct {
        uintptr_t address;
        u32 size;
        s32 result;
    } cases[] = {
        {0, 0x1040, s32(0x80000001)},
        {reinterpret_cast<uintptr_t>(buffer.data()) + 4, 0x1040, s32(0x80000001)},
        {0x10000000000ull, 0x1040, s32(0x80000001)},
        {reinterpret_cast<uintptr_t>(buffer.data()), 0x1000, s32(0x80000002)},
        {reinterpret_cast<uintptr_t>(buffer.data()), 0x1080, s32(0x80000002)},
        {reinterpret_cast<uintptr_t>(buffer.data()), 0x1840, 0},
    };
    for (const auto& c : cases) {
        // Refilled for each case, so a changed first byte can only come from the call under test.
        std::fill(buffer.begin(), buffer.end(), u8{0xAA});
        EXPECT_EQ(sceGnmSetupMipStatsReport(reinterpret_cast<void*>(c.address), c.size, 1, 2, 0),
                  c.result)
            << std::hex << c.address << " " << c.size;
        if (c.result == 0) {
            EXPECT_EQ(buffer[0], 0x40);
            EXPECT_EQ(buffer[1], 0);
            // The last byte of the 0x1840 reported; 0xAA here would mean the clearing stopped
            // short.
            EXPECT_EQ(buffer[0x183F], 0);
        } else {
            EXPECT_EQ(buffer[0], 0xAA);
        }
    }
    munmap(low, Size);
}

} // namespace

namespace {

// Run with TARVEX_GPU_LOG=trace (its own ctest entry): each logging entry's
// line names the entry itself, at its family's level.
TEST(GnmStubLog, LinesNameTheEntryAtTheFamilyLevel) {
    // At a higher threshold the trace lines expected below would not be written at all.
    if (!Common::Log::ShouldLog(spdlog::level::trace)) {
        GTEST_SKIP() << "needs TARVEX_GPU_LOG=trace";
    }
    Registered();
    // The level with the source file and the message are matched as separate pieces, which leaves
    // the text between them free to change. The newline in a piece pins the end of the message.
    const struct {
        const char* nid;
        const char* line;
    } cases[] = {
        {"Bj0GWi1jWcM", "[Lib.GnmDriver] <Error> gnm_register.cpp"},
        {"Bj0GWi1jWcM", "Func_063D065A2D6359C3: (STUBBED) called\n"},
        {"X6yCBYPP7HA", "[Lib.GnmDriver] <Trace> gnm_register.cpp"},
        {"X6yCBYPP7HA", "sceGnmSqttInit: called\n"},
        {"iBt3Oe00Kvc", "sceGnmFlushGarlic: (STUBBED) called\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        reinterpret_cast<void (*)()>(Core::Loader::FindSymbol(c.nid))();
        const std::string text = testing::internal::GetCapturedStderr();
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
}

} // namespace
