#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "video_core/amdgpu/regs_shader.h"

namespace {

using AmdGpu::SearchBinaryInfo;
using AmdGpu::ShaderBinaryTrailer;

constexpr u32 AnnouncedPosition = 2 * 100 + 2; // from the program's prologue
constexpr u32 ProgramBytes = 20;
constexpr u64 ProgramHash = 0x0123456789ABCDEFull;

std::vector<u32> AssembledProgram() {
    std::ifstream file(TRAILER_PROGRAM_BIN, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

void WriteTrailer(std::vector<u32>& buffer, std::size_t position, u64 hash) {
    ShaderBinaryTrailer trailer{};
    std::memcpy(trailer.signature, ShaderBinaryTrailer::Signature, sizeof(trailer.signature));
    trailer.length_word = ProgramBytes << 8;
    trailer.hash_lo = u32(hash);
    trailer.hash_hi = u32(hash >> 32);
    std::memcpy(buffer.data() + position, &trailer, sizeof(trailer));
}

// The assembled program, a decoy record at dword 8 and the real one where the
// prologue says; the buffer ends right after the real record.
std::vector<u32> ProgramWithTrailers() {
    std::vector<u32> buffer = AssembledProgram();
    buffer.resize(AnnouncedPosition + sizeof(ShaderBinaryTrailer) / 4);
    WriteTrailer(buffer, 8, 0xDEC0);
    WriteTrailer(buffer, AnnouncedPosition, ProgramHash);
    return buffer;
}

TEST(ShaderTrailerTest, AssembledPrologueIsThePositionMarker) {
    const auto program = AssembledProgram();
    ASSERT_EQ(program.size() * 4, ProgramBytes);
    EXPECT_EQ(program[0], 0xBEEB03FFu);
    EXPECT_EQ(program[1], 100u);
}

TEST(ShaderTrailerTest, FastPathFindsTheAnnouncedRecord) {
    const auto buffer = ProgramWithTrailers();
    const ShaderBinaryTrailer* trailer = SearchBinaryInfo(buffer.data(), buffer.size());
    ASSERT_EQ(reinterpret_cast<const u32*>(trailer), buffer.data() + AnnouncedPosition);
    EXPECT_EQ(trailer->Length(), ProgramBytes / 4);
    EXPECT_EQ(trailer->Hash(), ProgramHash);
    // The unbounded form over the search window finds the same record.
    std::vector<u32> window(AmdGpu::ShaderSearchWindowDwords);
    std::copy(buffer.begin(), buffer.end(), window.begin());
    EXPECT_EQ(SearchBinaryInfo(window.data())->Hash(), ProgramHash);
}

// Announced positions that lack the signature or lie outside the buffer fall
// back to the linear scan, which finds the first record; nothing is read
// outside the buffer (checked by the sanitizer build).
TEST(ShaderTrailerTest, BadAnnouncedPositionsFallBackToTheScan) {
    const u32 literals[] = {0,   1,          99,         101,        102,
                            104, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
    for (const u32 literal : literals) {
        auto buffer = ProgramWithTrailers();
        buffer[1] = literal;
        const ShaderBinaryTrailer* trailer = SearchBinaryInfo(buffer.data(), buffer.size());
        EXPECT_EQ(trailer->Hash(), 0xDEC0u) << literal;
    }
}

TEST(ShaderTrailerTest, ScanWithoutThePrologue) {
    auto buffer = ProgramWithTrailers();
    buffer[0] = 0xBF800000; // s_nop 0
    EXPECT_EQ(SearchBinaryInfo(buffer.data(), buffer.size())->Hash(), 0xDEC0u);
    // A record that starts in the buffer but does not fit is not taken.
    std::vector<u32> cut(buffer.begin(), buffer.begin() + 12);
    EXPECT_DEATH(SearchBinaryInfo(cut.data(), cut.size()), "Shader binary info not found.");
}

TEST(ShaderTrailerTest, MissingTrailerStops) {
    auto buffer = AssembledProgram();
    buffer.resize(64);
    for (const u32 literal : {100u, 0xFFFFFFFFu}) {
        buffer[1] = literal;
        EXPECT_EXIT(SearchBinaryInfo(buffer.data(), buffer.size()), testing::ExitedWithCode(23),
                    "Unreachable code!\nShader binary info not found.");
    }
    // Tiny buffers: nothing to read.
    EXPECT_DEATH(SearchBinaryInfo(buffer.data(), 1), "not found");
    EXPECT_DEATH(SearchBinaryInfo(buffer.data(), 0), "not found");
}

// The scan stops at byte offset 0xFFFC: a record beyond it is not found.
TEST(ShaderTrailerTest, ScanWindowEndsAt0xFFFC) {
    std::vector<u32> buffer(0x4000 + 16);
    WriteTrailer(buffer, 0x3FFF, 1);
    EXPECT_EQ(SearchBinaryInfo(buffer.data(), buffer.size())->Hash(), 1u);
    std::vector<u32> beyond(0x4000 + 16);
    WriteTrailer(beyond, 0x4000, 1);
    EXPECT_DEATH(SearchBinaryInfo(beyond.data(), beyond.size()), "not found");
}

// An announced record in a page that cannot be read is never touched: the
// scan over the (readable) window finds the first record instead.
TEST(ShaderTrailerTest, AnnouncedRecordInAnUnreadablePage) {
    constexpr std::size_t readable_bytes = 0x20000;
    void* pages = mmap(nullptr, readable_bytes + 0x1000, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<u8*>(pages) + readable_bytes, 0x1000, PROT_NONE), 0);
    std::vector<u32> buffer = AssembledProgram();
    buffer[1] = (readable_bytes / 4 - 2) / 2; // the record would start on the guard page
    buffer.resize(16);
    WriteTrailer(buffer, 8, 0xDEC0);
    std::memcpy(pages, buffer.data(), buffer.size() * 4);
    EXPECT_EQ(SearchBinaryInfo(static_cast<const u32*>(pages))->Hash(), 0xDEC0u);
    munmap(pages, readable_bytes + 0x1000);
}

constexpr std::size_t HostPage = 0x1000;

// Two host pages; the second cannot be read: no access, or not mapped.
struct GuardedPages {
    explicit GuardedPages(bool unmapped) {
        void* pages =
            mmap(nullptr, 2 * HostPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) {
            return;
        }
        base = static_cast<u8*>(pages);
        const bool guarded = unmapped ? munmap(base + HostPage, HostPage) == 0
                                      : mprotect(base + HostPage, HostPage, PROT_NONE) == 0;
        if (!guarded) {
            munmap(base, 2 * HostPage);
            base = nullptr;
        }
    }
    ~GuardedPages() {
        if (base != nullptr) {
            munmap(base, 2 * HostPage);
        }
    }
    u64 Address() const { return reinterpret_cast<std::uintptr_t>(base); }
    u8* base = nullptr;
};

// A program without a trailer whose scan runs into a page that cannot be
// read: the scan stops there with nothing found, never touching that page
// (a touch is a host fault). A record in the last bytes before it is found.
// The program starts at the page's start or late in it, where its announced
// record would lie on the unreadable page.
TEST(ShaderTrailerTest, ScanStopsAtAnUnreadablePage) {
    for (const bool unmapped : {false, true}) {
        for (const std::size_t offset : {std::size_t{0}, HostPage - 64}) {
            SCOPED_TRACE(testing::Message()
                         << (unmapped ? "unmapped" : "no access") << ", program at " << offset);
            const GuardedPages pages{unmapped};
            ASSERT_NE(pages.base, nullptr);
            const std::vector<u32> prologue = AssembledProgram();
            std::memcpy(pages.base + offset, prologue.data(), prologue.size() * 4);
            const auto* program = reinterpret_cast<const u32*>(pages.base + offset);
            EXPECT_EQ(AmdGpu::FindBinaryInfo(program), nullptr);

            std::vector<u32> record(sizeof(ShaderBinaryTrailer) / 4);
            WriteTrailer(record, 0, ProgramHash);
            std::memcpy(pages.base + HostPage - sizeof(ShaderBinaryTrailer), record.data(),
                        sizeof(ShaderBinaryTrailer));
            const ShaderBinaryTrailer* found = AmdGpu::FindBinaryInfo(program);
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->Hash(), ProgramHash);
        }
    }
}

// The host probe reads the whole range, not only its first bytes: a range
// that ends on a page that cannot be read is refused, also where that page
// starts well past its first 256 bytes.
TEST(ShaderTrailerTest, HostProbeRefusesARangeEndingOnAnUnreadablePage) {
    const struct {
        u64 offset;
        u64 size;
        bool readable;
    } cases[] = {
        {0, HostPage, true},      {HostPage - 0x100, 0x100, true}, {0, HostPage + 4, false},
        {0x800, HostPage, false}, {HostPage - 4, 8, false},        {HostPage, 4, false},
    };
    for (const bool unmapped : {false, true}) {
        const GuardedPages pages{unmapped};
        ASSERT_NE(pages.base, nullptr);
        for (const auto& c : cases) {
            EXPECT_EQ(AmdGpu::HostReadable(pages.Address() + c.offset, c.size), c.readable)
                << (unmapped ? "unmapped" : "no access") << ", " << c.size << " bytes at "
                << c.offset;
        }
    }
}

// Stands in for guest memory: only the bytes of one buffer are readable.
struct ReadableBuffer : testing::Test {
    static inline const std::vector<u32>* readable = nullptr;
    static bool Check(u64 address, u64 size) {
        const auto begin = reinterpret_cast<std::uintptr_t>(readable->data());
        const auto end = begin + readable->size() * 4;
        return address >= begin && address <= end && size <= end - address;
    }
    void TearDown() override {
        AmdGpu::SetGuestReadableCheck(nullptr);
        readable = nullptr;
    }
};

// A program longer than the scan window whose prologue announces its trailer
// past the window: found through the readable check, never read elsewhere.
TEST_F(ReadableBuffer, AnnouncedRecordBeyondTheWindow) {
    constexpr u32 literal = 0x9000; // dword 0x12002, byte offset 0x48008
    auto buffer = AssembledProgram();
    buffer[1] = literal;
    buffer.resize(2 * literal + 2 + sizeof(ShaderBinaryTrailer) / 4);
    WriteTrailer(buffer, 2 * literal + 2, ProgramHash);
    readable = &buffer;

    // The default host probe finds the bytes readable.
    EXPECT_EQ(SearchBinaryInfo(buffer.data())->Hash(), ProgramHash);
    AmdGpu::SetGuestReadableCheck(&Check);
    const ShaderBinaryTrailer* trailer = SearchBinaryInfo(buffer.data());
    ASSERT_EQ(reinterpret_cast<const u32*>(trailer), buffer.data() + 2 * literal + 2);
    EXPECT_EQ(trailer->Hash(), ProgramHash);

    // One dword short: the record is not readable whole, so the scan runs
    // (over a window the buffer covers) and finds nothing.
    buffer.pop_back();
    EXPECT_DEATH(SearchBinaryInfo(buffer.data()), "Shader binary info not found.");
    // Far positions, up to the largest literal, are refused by the check.
    buffer[1] = 0xFFFFFFFF;
    WriteTrailer(buffer, 8, 0xDEC0);
    EXPECT_EQ(SearchBinaryInfo(buffer.data())->Hash(), 0xDEC0u);
}

} // namespace
