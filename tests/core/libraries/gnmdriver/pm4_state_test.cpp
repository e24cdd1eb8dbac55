// Markers, waits, vertex grouping, default state and the init sequences.
#include <algorithm>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/pm4_builders.h"
#include "core/libraries/gnmdriver/pm4_init_sequences.h"
#include "tests/core/libraries/gnmdriver/pm4_test_support.h"

namespace {

using namespace Libraries::GnmDriver;
using namespace Pm4Test;

// Compares the small state builders, the default state blocks and the init sequence tables with
// known words. The first part runs a table of calls through a guarded buffer and checks result,
// contents and packet ends. The later part decodes the sequences into register writes and compares
// them with lists that are built up from one base list, so each variant is described by its
// differences. The label source is shared global state, so the test that sets it in this process
// resets it afterwards. Both modes here carry SDK version 0.
constexpr ConsoleMode BaseMode{false, 0};
constexpr ConsoleMode NeoMode{true, 0};

// One builder call. Unlike the default state blocks below, these builders report 0 for success and
// -1 for refusal.
struct StateCase {
    std::string name;
    // Apart from cases that test the size rule itself, this is the exact packet size; these
    // builders refuse a larger buffer as well as a smaller one, as PushMarkerSize7 and
    // VgtControlSize4 show.
    u32 reserved;
    std::function<s32(u32*, u32)> call;
    std::vector<u32> expected{}; // empty: refused with -1, nothing written
};

// The expected lists are complete up to the reserved size, so a word the builder leaves alone has
// to be written out as K.
std::vector<StateCase> StateCases() {
    // Names are packed with the first character in the lowest byte, so "abc" becomes 0x00636261. A
    // flip label is 8 bytes wide: index 3 on base 0x1000 gives 0x1018, with the upper half of the
    // address in the next word. In the semaphore cases 0x1'2345'6780 splits the same way, and the
    // last argument decides between 0xE0100001 and 0xE0000001. For the vertex grouping, size 255
    // with the first flag set gives 0x100FF, while size 256 or a flag of 2 is refused.
    return {
        {"PushMarkerThreeCharacters",
         6,
         [](u32* b, u32 s) { return sceGnmInsertPushMarker(b, s, "abc"); },
         {0xC0041000, 0x68750001, 0x00636261, 0, 0, 0}},
        {"PushMarkerSize5", 5, [](u32* b, u32 s) { return sceGnmInsertPushMarker(b, s, "abc"); }},
        {"PushMarkerSize7", 7, [](u32* b, u32 s) { return sceGnmInsertPushMarker(b, s, "abc"); }},
        {"PushMarkerNullName", 6,
         [](u32* b, u32 s) { return sceGnmInsertPushMarker(b, s, nullptr); }},
        {"PushMarkerEmptyName",
         6,
         [](u32* b, u32 s) { return sceGnmInsertPushMarker(b, s, ""); },
         {0xC0041000, 0x68750001, 0, 0, 0, 0}},
        // L = 9: n = 4 + 2 x 2 = 8.
        {"SetMarker",
         10,
         [](u32* b, u32 s) { return sceGnmInsertSetMarker(b, s, "frame 123"); },
         {0xC0081000, 0x68750003, 0x6D617266, 0x32312065, 0x00000033, 0, 0, 0, 0, 0}},
        // The 8 bytes after the name's zero keep their contents; the colour
        // sits unaligned at byte 17.
        {"PushColorMarkerEmptyName",
         9,
         [](u32* b, u32 s) { return sceGnmInsertPushColorMarker(b, s, "", 0x11223344); },
         {0xC0071000, 0x6875000E, 0xDEADBE00, K, 0x223344EF, 0x00000011, 0, 0, 0}},
        {"PushColorMarkerSize8", 8,
         [](u32* b, u32 s) { return sceGnmInsertPushColorMarker(b, s, "", 1); }},
        {"PopMarker",
         6,
         [](u32* b, u32 s) { return sceGnmInsertPopMarker(b, s); },
         {0xC0041000, 0x68750002, 0, 0, 0, 0}},
        {"PopMarkerSize7", 7, [](u32* b, u32 s) { return sceGnmInsertPopMarker(b, s); }},
        {"DingDongMarker",
         4,
         [](u32* b, u32 s) { return sceGnmInsertDingDongMarker(b, s); },
         {0xC0021000, 0, 0, 0}},
        {"WaitOnRegister",
         14,
         [](u32* b, u32 s) { return sceGnmComputeWaitOnAddress(b, s, 0x1234, 0xFF, 3, 7); },
         {0xC0021000, 0, K, K, 0xC0053C00, 3, 0x1234, 0, 7, 0xFF, 10, 0xC0011000, 0, K}},
        {"WaitOnMemory",
         14,
         [](u32* b, u32 s) {
             // The low two address bits are dropped, so the address words are 0 and 1. Of 0xB the
             // low three bits remain and 0x10 is added, which gives 0x13; the register case above
             // keeps a plain 3.
             return sceGnmComputeWaitOnAddress(b, s, 0x1'0000'0002, 0xF0, 0xB, 9);
         },
         {0xC0021000, 0, K, K, 0xC0053C00, 0x13, 0, 1, 9, 0xF0, 10, 0xC0011000, 0, K}},
        {"WaitOnAddressSize13", 13,
         [](u32* b, u32 s) { return sceGnmComputeWaitOnAddress(b, s, 0x1234, 0xFF, 3, 7); }},
        {"WaitSemaphoreSignal",
         10,
         [](u32* b, u32 s) { return sceGnmComputeWaitSemaphore(b, s, 0x1'2345'6780, 1); },
         {0xC0021000, 0, K, K, 0xC0013900, 0x23456780, 0xE0100001, 0xC0011000, 0, K}},
        {"WaitSemaphore",
         10,
         [](u32* b, u32 s) { return sceGnmComputeWaitSemaphore(b, s, 0x1'2345'6780, 0); },
         {0xC0021000, 0, K, K, 0xC0013900, 0x23456780, 0xE0000001, 0xC0011000, 0, K}},
        {"WaitFlipDone",
         7,
         [](u32* b, u32 s) { return State::WaitFlipDone(b, s, 0x10'0000'1000, 3); },
         {0xC0053C00, 0x13, 0x00001018, 0x10, 0, 0xFFFFFFFF, 10}},
        {"WaitFlipDoneSize8", 8,
         [](u32* b, u32 s) { return State::WaitFlipDone(b, s, 0x10'0000'1000, 3); }},
        {"VgtControl",
         3,
         [](u32* b, u32 s) { return sceGnmSetVgtControl(b, s, 255, 1, 0); },
         {0xC0016900, 0x2AA, 0x100FF}},
        {"VgtControlGroup256", 3,
         [](u32* b, u32 s) { return sceGnmSetVgtControl(b, s, 256, 1, 0); }},
        {"VgtControlPartial2", 3, [](u32* b, u32 s) { return sceGnmSetVgtControl(b, s, 1, 2, 0); }},
        {"VgtControlSwitch2", 3, [](u32* b, u32 s) { return sceGnmSetVgtControl(b, s, 1, 0, 2); }},
        {"VgtControlSize4", 4, [](u32* b, u32 s) { return sceGnmSetVgtControl(b, s, 1, 0, 0); }},
        {"VgtControlNeo",
         3,
         [](u32* b, u32 s) { return State::SetVgtControl(NeoMode, b, s, 255, 1, 0); },
         {0xC0017900, 0x40000258, 0x6D00FF}},
        {"VgtControlNeoSwitch",
         3,
         [](u32* b, u32 s) { return State::SetVgtControl(NeoMode, b, s, 5, 1, 1); },
         {0xC0017900, 0x40000258, 0x750005}},
        {"ResetVgtControl",
         3,
         [](u32* b, u32 s) { return sceGnmResetVgtControl(b, s); },
         {0xC0016900, 0x2AA, 0xFF}},
        {"ResetVgtControlNeo",
         3,
         [](u32* b, u32 s) { return State::ResetVgtControl(NeoMode, b, s); },
         {0xC0017900, 0x40000258, 0x006D007F}},
    };
}

// An empty expected list stands for a refusal, so a case that should succeed must list its words.
TEST(Pm4Golden, MarkersWaitsAndVertexGrouping) {
    Buffer buf;
    for (const StateCase& c : StateCases()) {
        SCOPED_TRACE(c.name);
        const s32 result = buf.Run(c.reserved, c.call);
        if (c.expected.empty()) {
            EXPECT_EQ(result, -1);
            EXPECT_TRUE(buf.Untouched());
            continue;
        }
        EXPECT_EQ(result, 0);
        // No padding here, so the list must match the reserved size word for word.
        EXPECT_EQ(buf.Reserved(), c.expected);
        EXPECT_TRUE(buf.GuardIntact());
        // The packets have to fill the reservation exactly, or whatever reads the buffer next
        // would start in the middle of a packet.
        EXPECT_TRUE(EndsExactlyAt(buf.words, c.reserved));
    }
}

TEST(Pm4Golden, MarkersWaitsAndVertexGroupingRefuseNullBuffer) {
    for (const StateCase& c : StateCases()) {
        SCOPED_TRACE(c.name);
        // Passes the case's own size, since a fixed one would be refused for its size by builders
        // that want an exact match.
        EXPECT_EQ(c.call(nullptr, c.reserved), -1);
    }
}

// The size rule of name markers, over many name lengths: the packet always
// holds the name and its zero and ends at the reserved size.
TEST(Pm4Golden, MarkerSizesFollowTheNameLength) {
    Buffer buf;
    for (u32 len = 0; len < 200; ++len) {
        SCOPED_TRACE(len);
        const std::string name(len, 'x');
        // For nine characters this is 17 / 4 + 2 * (21 / 8) = 4 + 4 = 8. It is also the count in
        // the header, so the whole packet takes n + 2 dwords.
        const u32 n = (len + 8) / 4 + 2 * ((len + 12) / 8);
        // The same rule applied to a name four bytes longer, which makes room for the colour. An
        // empty name gives 3 + 2 * 2 = 7 and a packet of 9.
        const u32 nc = (len + 12) / 4 + 2 * ((len + 16) / 8);
        ASSERT_EQ(buf.Run(n + 2, [&](u32* b,
                                     u32 s) { return sceGnmInsertPushMarker(b, s, name.c_str()); }),
                  0);
        EXPECT_TRUE(buf.GuardIntact());
        EXPECT_TRUE(EndsExactlyAt(buf.words, n + 2));
        // The text starts after the header and the marker word. Building the string from a plain
        // pointer stops at the first zero, so this also proves that the terminator was written.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.words.data() + 2)), name);
        ASSERT_EQ(buf.Run(nc + 2,
                          [&](u32* b, u32 s) {
                              return sceGnmInsertPushColorMarker(b, s, name.c_str(), 0xABCDEF01);
                          }),
                  0);
        EXPECT_TRUE(buf.GuardIntact());
        EXPECT_TRUE(EndsExactlyAt(buf.words, nc + 2));
        u32 colour;
        // Eight bytes of header and marker word, the name, its zero and eight skipped bytes put
        // the colour at len + 17. That is rarely a multiple of four, hence the memcpy.
        std::memcpy(&colour, reinterpret_cast<const u8*>(buf.words.data()) + len + 17, 4);
        EXPECT_EQ(colour, 0xABCDEF01u);
    }
}

// The label source stands in for video output.
s32 LabelOk(s32 handle, uintptr_t* label) {
    *label = 0x20'0000'0000 + 0x100 * static_cast<u32>(handle);
    // A positive result counts as success, so the builder must not insist on zero.
    return 16;
}
// Leaves the label unset, so a caller that ignored the result would read a value nobody wrote.
s32 LabelFails(s32, uintptr_t*) {
    return -1;
}

TEST(Pm4Golden, WaitFlipDoneAsksVideoOutputForTheLabels) {
    SetBufferLabelSource(LabelOk);
    Buffer buf;
    // Handle 2 gives the base 0x20'0000'0200, and index 1 adds 8, hence the words 0x208 and 0x20.
    ASSERT_EQ(buf.Run(7, [](u32* b, u32 s) { return sceGnmInsertWaitFlipDone(b, s, 2, 1); }), 0);
    EXPECT_EQ(buf.Reserved(), (std::vector<u32>{0xC0053C00, 0x13, 0x208, 0x20, 0, 0xFFFFFFFF, 10}));
    // The source is global, so it is taken back before other tests run.
    SetBufferLabelSource(nullptr);
}

TEST(Pm4Golden, WaitFlipDoneWithoutLabelsEndsTheProcess) {
    // This style runs the test binary afresh for the child instead of carrying on from a fork,
    // which matters once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<u32> buf(7);
    // The statement runs in the child process, so the failing label source set there does not
    // reach the tests that follow. Both the exit code and the message on standard error have to
    // match.
    EXPECT_EXIT(
        {
            SetBufferLabelSource(LabelFails);
            sceGnmInsertWaitFlipDone(buf.data(), 7, 1, 0);
        },
        ::testing::ExitedWithCode(23), "sceVideoOutGetBufferLabelAddress call failed");
}

// Default state -----------------------------------------------------------

TEST(Pm4Golden, DispatchDefaultHardwareState) {
    Buffer buf;
    // The default state builders return the number of dwords written, so success is 256 here.
    ASSERT_EQ(
        buf.Run(256, [](u32* b, u32 s) { return sceGnmDispatchInitDefaultHardwareState(b, s); }),
        256);
    // Three writes of 3 dwords and one packet of 7 make 16. The NOP at index 16 has a count of
    // 0xEE, so it covers 240 and ends at 256.
    EXPECT_EQ(
        std::vector<u32>(buf.words.begin(), buf.words.begin() + 18),
        (std::vector<u32>{0xC0017602, 0x216, 0xFFFFFFFF, 0xC0017602, 0x217, 0xFFFFFFFF, 0xC0017602,
                          0x215, 0x170, 0xC0055800, 0x28000000, 0, 0, 0, 0, 10, 0xC0EE1000, 0}));
    EXPECT_TRUE(EndsExactlyAt(buf.words, 256));
    ASSERT_EQ(
        buf.Run(256, [](u32* b,
                        u32 s) { return State::DispatchInitDefaultHardwareState(NeoMode, b, s); }),
        256);
    // Neo mode adds two register writes after the first two, which moves the NOP from index 16 to
    // 22 and shortens it by 6 dwords to 234.
    EXPECT_EQ(buf.words[7], 0x219u);
    EXPECT_EQ(buf.words[10], 0x21Au);
    EXPECT_EQ(buf.words[22], 0xC0E81000u);
    EXPECT_TRUE(EndsExactlyAt(buf.words, 256));
    // As the result is a dword count, a refusal is reported as 0 and not as -1.
    EXPECT_EQ(
        buf.Run(255, [](u32* b, u32 s) { return sceGnmDispatchInitDefaultHardwareState(b, s); }),
        0);
    EXPECT_TRUE(buf.Untouched());
    EXPECT_EQ(sceGnmDispatchInitDefaultHardwareState(nullptr, 256), 0);
}

TEST(Pm4Golden, DrawDefaultHardwareStates) {
    // Twelve dwords that open each block. They already hold the pair 0xC0001200, 0 that the
    // sequences start with, so the comparison below skips the first two words of the sequence.
    const std::vector<u32> clear_state = {0xC0012800, 0x80000000, 0x80000000, 0xC0001200,
                                          0x00000000, 0xC0055800, 0x2EC47FC0, 0xFFFFFFFF,
                                          0,          0,          0,          0x0000000A};
    const struct {
        ConsoleMode mode;
        u32 which;
        std::span<const u32> sequence;
        // Follows from the length: InitSequence has 117 words, so 12 + 115 = 127 are used before
        // the NOP. The remaining 129 give a count of 127, or 0x7F.
        u32 nop_header;
    } cases[] = {
        {BaseMode, 0, InitSequence, 0xC07F1000},
        {BaseMode, 175, InitSequence175, 0xC07F1000},
        {BaseMode, 200, InitSequence200, 0xC07C1000},
        {NeoMode, 200, InitSequence200Neo, 0xC06F1000},
        {BaseMode, 350, InitSequence350, 0xC0761000},
        {NeoMode, 350, InitSequence350Neo, 0xC06C1000},
    };
    Buffer buf;
    for (const auto& c : cases) {
        // Adds 1000 in Neo mode so that the trace tells the two modes of one version apart: 1350
        // is the Neo form of 350.
        SCOPED_TRACE(c.which + (c.mode.neo ? 1000 : 0));
        // Reserves more than the block needs: a larger buffer is accepted, but the result stays
        // 256 and the word after the block must be untouched.
        ASSERT_EQ(buf.Run(300,
                          [&](u32* b, u32 s) {
                              return State::DrawInitDefaultHardwareState(c.mode, c.which, b, s);
                          }),
                  256);
        const u32 m = static_cast<u32>(c.sequence.size()) - 2;
        EXPECT_EQ(std::vector<u32>(buf.words.begin(), buf.words.begin() + 12), clear_state);
        EXPECT_TRUE(std::equal(c.sequence.begin() + 2, c.sequence.end(), buf.words.begin() + 12));
        EXPECT_EQ(buf.words[12 + m], c.nop_header);
        EXPECT_EQ(buf.words[13 + m], 0u);
        // The NOP's body is left as it was after its first word, so the reader must skip it by its
        // count.
        EXPECT_EQ(buf.words[14 + m], K);
        EXPECT_TRUE(EndsExactlyAt(buf.words, 256));
        EXPECT_EQ(buf.words[256], K);
    }
    // The exported entries are checked for their size rule; the contents were compared through the
    // State function above.
    const std::function<s32(u32*, u32)> entries[] = {
        sceGnmDrawInitDefaultHardwareState, sceGnmDrawInitDefaultHardwareState175,
        sceGnmDrawInitDefaultHardwareState200, sceGnmDrawInitDefaultHardwareState350};
    for (const auto& entry : entries) {
        EXPECT_EQ(buf.Run(255, entry), 0);
        EXPECT_TRUE(buf.Untouched());
        EXPECT_EQ(buf.Run(256, entry), 256);
        EXPECT_TRUE(EndsExactlyAt(buf.words, 256));
        EXPECT_EQ(entry(nullptr, 256), 0);
    }
}

TEST(Pm4Golden, DefaultContextStates) {
    Buffer buf;
    // The size must be exactly 32. One dword more is refused too, unlike with the hardware state
    // blocks above.
    EXPECT_EQ(buf.Run(33, [](u32* b, u32 s) { return sceGnmDrawInitToDefaultContextState(b, s); }),
              0);
    EXPECT_TRUE(buf.Untouched());
    ASSERT_EQ(buf.Run(32, [](u32* b, u32 s) { return sceGnmDrawInitToDefaultContextState(b, s); }),
              32);
    const auto packets = Walk(buf.Reserved());
    // Stops here if the words do not parse, because the lines below dereference the result.
    ASSERT_TRUE(packets);
    ASSERT_EQ(packets->size(), 6u);
    EXPECT_EQ(packets->back().opcode, 0x10u);
    // The five packets before the NOP take 13 dwords, so it has to cover 19 to fill the block.
    EXPECT_EQ(packets->back().words, 19u);

    const struct {
        ConsoleMode mode;
        u32 size;
        bool form400;
        // The number of dwords really written, up to and including the first body word of the
        // closing NOP. The words behind it keep the fill pattern.
        u32 length;
    } cases[] = {{BaseMode, 32, false, 15},
                 {NeoMode, 32, false, 19},
                 {BaseMode, 256, true, 98},
                 {NeoMode, 256, true, 102}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const auto call = [&](u32* b, u32 s) {
            return c.form400 ? State::DrawInitToDefaultContextState400(c.mode, b, s)
                             : State::DrawInitToDefaultContextState(c.mode, b, s);
        };
        ASSERT_EQ(buf.Run(c.size, call), static_cast<s32>(c.size));
        EXPECT_TRUE(EndsExactlyAt(buf.words, c.size));
        EXPECT_EQ(buf.words[c.length], K);
        // Together with the line before, this pins the end of the written part from both sides.
        EXPECT_NE(buf.words[c.length - 1], K);
        EXPECT_EQ(buf.Run(c.size - 1, call), 0);
        EXPECT_TRUE(buf.Untouched());
    }
}

TEST(Pm4Golden, InternalContextCommandFollowsTheSdkVersion) {
    // The last version below the limit, paired with the first one at it.
    const ConsoleMode old_sdk{false, 0x3FFFFFF};
    const ConsoleMode new_sdk{false, 0x4000000};
    // A caller reserves what InternalSize reports and then calls InternalCommand, so the two must
    // switch at the same version. The old version therefore refuses a buffer of 256.
    EXPECT_EQ(State::InternalSize(old_sdk), 32u);
    EXPECT_EQ(State::InternalSize(new_sdk), 256u);
    Buffer buf;
    EXPECT_EQ(buf.Run(32, [&](u32* b, u32 s) { return State::InternalCommand(old_sdk, b, s); }),
              32);
    EXPECT_EQ(buf.Run(256, [&](u32* b, u32 s) { return State::InternalCommand(old_sdk, b, s); }),
              0);
    EXPECT_EQ(buf.Run(256, [&](u32* b, u32 s) { return State::InternalCommand(new_sdk, b, s); }),
              256);
    EXPECT_EQ(buf.words[3], 0xC0001200u);
    // The entries use the recorded SDK version (none here).
    EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalSize(), 32u);
}

// Init sequences -----------------------------------------------------------

using W = RegWrite;

// InitSequence's register writes, in order, as its table lists them.
std::vector<W> BaseInitWrites() {
    // The kinds are S for shader, C for context and U for user configuration registers. Order
    // counts, because the lists are compared as a whole with the decoded sequences.
    std::vector<W> w = {{'S', 0x216, 0xFFFFFFFF}, {'S', 0x217, 0xFFFFFFFF}, {'S', 0x215, 0}};
    const std::vector<W> ctx = {
        {'C', 0x2F9, 0x2D},       {'C', 0x282, 0x8},        {'C', 0x280, 0x00080008},
        {'C', 0x281, 0xFFFF0000}, {'C', 0x204, 0},          {'C', 0x206, 0x43F},
        {'C', 0x083, 0xFFFF},     {'C', 0x317, 0x10},       {'C', 0x2FA, 0x3F800000},
        {'C', 0x2FC, 0x3F800000}, {'C', 0x2FB, 0x3F800000}, {'C', 0x2FD, 0x3F800000},
        {'C', 0x202, 0x00CC0010}, {'C', 0x30E, 0xFFFFFFFF}, {'C', 0x30F, 0xFFFFFFFF}};
    w.insert(w.end(), ctx.begin(), ctx.end());
    const std::vector<W> rest = {
        {'S', 0x007, 0x1FF}, {'S', 0x046, 0x1FF}, {'S', 0x087, 0x1FF},
        {'S', 0x0C7, 0x1FF}, {'S', 0x107, 0},     {'S', 0x147, 0x1FF},
        {'C', 0x1B1, 2},     {'C', 0x101, 0},     {'C', 0x100, 0xFFFFFFFF},
        {'C', 0x103, 0},     {'C', 0x284, 0},     {'C', 0x290, 0},
        {'C', 0x2AE, 0},     {'C', 0x292, 0},     {'C', 0x293, 0x06000000},
        {'C', 0x2F8, 0},     {'C', 0x2DE, 0x1E9}, {'C', 0x295, 0x100},
        {'C', 0x296, 0x100}, {'C', 0x297, 0x4},   {'U', 0x200, 0xE0000000}};
    w.insert(w.end(), rest.begin(), rest.end());
    return w;
}

// Finds the first match. If the register is not in the list the result is w.size(), which is no
// valid index, so Set and InsertAfter need a register that is present.
std::size_t IndexOf(const std::vector<W>& w, char kind, u32 reg) {
    return std::find_if(w.begin(), w.end(),
                        [&](const W& x) { return x.kind == kind && x.reg == reg; }) -
           w.begin();
}
void Set(std::vector<W>& w, char kind, u32 reg, u32 value) {
    w[IndexOf(w, kind, reg)].value = value;
}
// Keeps the added writes in their given order, directly behind the named register.
void InsertAfter(std::vector<W>& w, char kind, u32 reg, std::vector<W> add) {
    w.insert(w.begin() + IndexOf(w, kind, reg) + 1, add.begin(), add.end());
}

TEST(Pm4Golden, InitSequencesSetTheListedRegisters) {
    auto base = BaseInitWrites();
    // Each list starts as a copy of the closest earlier one: 175 from the base, 200 from 175, 350
    // from 200, and the Neo form of 350 from the Neo form of 200. A copy has to be taken after its
    // source is finished, or later changes would be missing from it.
    auto s175 = base;
    Set(s175, 'C', 0x293, 0x06020000);
    auto s200 = s175;
    // Runs parallel to regs below: the entry at the same position is the new value for that
    // register.
    const u32 limits[] = {0x001701FF, 0x001701FD, 0x001701FF, 0x001701FD, 0x17, 0x001701FD};
    const u32 regs[] = {0x007, 0x046, 0x087, 0x0C7, 0x107, 0x147};
    for (int i = 0; i < 6; ++i) {
        Set(s200, 'S', regs[i], limits[i]);
    }
    InsertAfter(s200, 'S', 0x147, {{'S', 0x047, 0x1C}});
    auto s200neo = s200;
    InsertAfter(s200neo, 'S', 0x217, {{'S', 0x219, 0xFFFFFFFF}, {'S', 0x21A, 0xFFFFFFFF}});
    InsertAfter(s200neo, 'C', 0x2DE, {{'C', 0x0EB, 0xFF00FF00}, {'C', 0x0EC, 0x0000FF00}});
    // The same register and value that ResetVgtControl writes in Neo mode. The plain 350 list gets
    // 0x2AA = 0xFF in its place.
    s200neo.push_back({'U', 0x40000258, 0x006D007F});
    auto s350 = s200;
    InsertAfter(s350, 'C', 0x2AE, {{'C', 0x102, 0}});
    s350.push_back({'C', 0x2AA, 0xFF});
    // Copied from the 200 Neo list, so it does not pick up the 0x2AA write that was added to s350.
    auto s350neo = s200neo;
    InsertAfter(s350neo, 'C', 0x2AE, {{'C', 0x102, 0}});

    const struct {
        const char* name;
        std::span<const u32> seq;
        // The sizes follow from the lists. The plain 200 sequence has one 3-dword write more than
        // 175, so 117 becomes 120. Neo adds three such writes and one 4-dword packet for 0x0EB and
        // 0x0EC, which makes 133.
        std::size_t size;
        // Refers to the local lists above, which outlive this table.
        const std::vector<W>& writes;
    } cases[] = {{"InitSequence", InitSequence, 117, base},
                 {"InitSequence175", InitSequence175, 117, s175},
                 {"InitSequence200", InitSequence200, 120, s200},
                 {"InitSequence200Neo", InitSequence200Neo, 133, s200neo},
                 {"InitSequence350", InitSequence350, 126, s350},
                 {"InitSequence350Neo", InitSequence350Neo, 136, s350neo}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.seq.size(), c.size);
        EXPECT_TRUE(EndsExactlyAt({c.seq.begin(), c.seq.end()}, c.seq.size()));
        EXPECT_EQ(RegisterWrites(c.seq), c.writes);
        // DrawInitDefaultHardwareState leaves out these two words because its opening block
        // already holds them, so each sequence must start with them.
        EXPECT_EQ(c.seq[0], 0xC0001200u);
        EXPECT_EQ(c.seq[1], 0u);
    }
    // Fixed places of the plain sequence's table.
    EXPECT_EQ(InitSequence[56], 0xC0002F00u);
    EXPECT_EQ(InitSequence[57], 1u);
    // A packet of 5 dwords for the three registers 0x295 to 0x297. It ends at index 113, and the
    // last write fills 114 to 116.
    EXPECT_EQ(InitSequence[109], 0xC0036900u);
    EXPECT_EQ(InitSequence[114], 0xC0017900u);
    EXPECT_EQ(std::find(InitSequence200Neo.begin(), InitSequence200Neo.end(), 0xC0026900u) -
                  InitSequence200Neo.begin(),
              118);
}

// The limits are 0x2000000 and 0x4000000, each belonging to the newer sequence. Comparing the data
// pointers proves that the table itself is returned and not a copy.
TEST(Pm4Golden, SubmissionPicksTheSequenceBySdkVersion) {
    EXPECT_EQ(SubmitInitSequence(0x1FFFFFF, false).data(), InitSequence.data());
    EXPECT_EQ(SubmitInitSequence(0x2000000, false).data(), InitSequence200.data());
    EXPECT_EQ(SubmitInitSequence(0x3FFFFFF, true).data(), InitSequence200Neo.data());
    EXPECT_EQ(SubmitInitSequence(0x4000000, false).data(), InitSequence350.data());
    EXPECT_EQ(SubmitInitSequence(0x4000000, true).data(), InitSequence350Neo.data());
}

// A context sequence in the block it fills (its NOP runs to the block's end).
std::vector<u32> InBlock(std::span<const u32> seq, u32 block) {
    // The stored sequence stops after the start of its closing NOP, whose count reaches to the end
    // of the block. The added words give the decoder the full length that the count promises.
    std::vector<u32> words(seq.begin(), seq.end());
    words.resize(block, K);
    return words;
}

TEST(Pm4Golden, ContextSequencesSetTheListedRegisters) {
    const auto ctx = RegisterWrites(InBlock(CtxInitSequence, 32));
    EXPECT_EQ(ctx, (std::vector<W>{{'C', 0x102, 0}, {'C', 0x202, 0x00CC0010}}));
    EXPECT_EQ(std::vector<u32>(CtxInitSequence.begin(), CtxInitSequence.begin() + 7),
              (std::vector<u32>{0xC0012800, 0x80000000, 0x80000000, 0xC0001200, 0, 0xC0002F00, 1}));
    // Each closing header must fit its index: 13 + 19 and 17 + 15 end at 32, while 96 + 160 and
    // 100 + 156 end at 256.
    EXPECT_EQ(CtxInitSequence[13], 0xC0111000u);
    EXPECT_EQ(CtxInitSequenceNeo[17], 0xC00D1000u);
    EXPECT_EQ(CtxInitSequence400[96], 0xC09E1000u);
    EXPECT_EQ(CtxInitSequence400Neo[100], 0xC09A1000u);

    auto w400 = BaseInitWrites();
    w400.erase(w400.begin(), w400.begin() + 3); // no shader writes
    // With the first three gone, the 15 context writes lead the list and the second group of six
    // shader writes sits at 15 to 20. The two erasures depend on this order.
    w400.erase(w400.begin() + 15, w400.begin() + 21);
    Set(w400, 'C', 0x293, 0x06020000);
    InsertAfter(w400, 'C', 0x2AE, {{'C', 0x102, 0}});
    // Works because the write to 0x200 is still the last entry; it has to go before anything is
    // appended.
    w400.pop_back(); // no UC 0x200
    // Copied before 0x2AA is added, since the Neo sequence sets 0x40000258 instead.
    auto w400neo = w400;
    w400.push_back({'C', 0x2AA, 0xFF});
    InsertAfter(w400neo, 'C', 0x2DE, {{'C', 0x0EB, 0xFF00FF00}, {'C', 0x0EC, 0x0000FF00}});
    w400neo.push_back({'U', 0x40000258, 0x006D007F});
    EXPECT_EQ(RegisterWrites(InBlock(CtxInitSequence400, 256)), w400);
    EXPECT_EQ(RegisterWrites(InBlock(CtxInitSequence400Neo, 256)), w400neo);
}

} // namespace
