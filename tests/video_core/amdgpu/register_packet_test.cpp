/*
 * Replays GPU command packets into a register file and checks the result against hand-written
 * cases, a second replay and ReferenceFile, a plain model of the same rules. A packet is a header
 * word and its body; applying one can change registers, mark 32-register blocks dirty and extend a
 * running hash. Random packets come from fixed seeds, so a failure can be repeated. RandomPacket
 * feeds the direct replay and also RandomStream, which adjusts the packets for a run through the
 * graphics queue.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/amdgpu/liverpool.h"

namespace {

using AmdGpu::Liverpool;
using AmdGpu::PM4Header;
using AmdGpu::PM4ItOpcode;
using AmdGpu::RegDirty;
using AmdGpu::Regs;

// The count field holds the body length minus one in 14 bits. A body of two words has count 1, so
// opcode 0x69 gives 0xC0016900; an empty body passes 0 - 1, which the mask turns into 0x3FFF.
u32 PacketType3(u32 opcode, u32 count) {
    return 3u << 30 | (count & 0x3FFF) << 16 | (opcode & 0xFF) << 8;
}

// A packet of exactly its own length on the heap, so that a read past it is
// caught by the sanitizer build.
std::unique_ptr<u32[]> Packet(u32 opcode, std::initializer_list<u32> body) {
    auto words = std::make_unique<u32[]>(body.size() + 1);
    words[0] = PacketType3(opcode, u32(body.size()) - 1);
    std::copy(body.begin(), body.end(), words.get() + 1);
    return words;
}

// Reference form of the packet hash: each word is mixed in with a multiplication modulo 2^64 and a
// shift that folds the high bits down, so the order of words matters. A count of zero returns the
// incoming hash unchanged, and passing the last result back in continues the chain.
u64 ReferenceHash(u64 hash, const u32* words, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        hash = (hash ^ words[i]) * 0x9E3779B97F4A7C15ull;
        hash ^= hash >> 29;
    }
    return hash;
}

// Lists the dirty blocks in ascending order, so the expected lists in the table must be sorted
// too. The full flag is not reflected here and needs its own check.
std::vector<u32> DirtyBlocks(const RegDirty& dirty) {
    std::vector<u32> blocks;
    for (u32 b = 0; b < AmdGpu::NumRegBlocks; ++b) {
        if (dirty.IsBlockDirty(b)) {
            blocks.push_back(b);
        }
    }
    return blocks;
}

// Outcome of one packet on a fresh file. The file lives on the heap because its 0xD000 words take
// about 208 KiB. It has to start zeroed, since any nonzero register is reported as a change.
struct Applied {
    std::unique_ptr<Regs> regs = std::make_unique<Regs>();
    RegDirty dirty;
    u64 hash = 0;
    std::vector<std::pair<u32, u32>> changes; // (register, value) that differ from zero
};

Applied Apply(const u32* packet) {
    Applied a;
    Liverpool::ApplyGraphicsRegisterPacket(*a.regs, reinterpret_cast<const PM4Header*>(packet),
                                           a.hash, &a.dirty);
    // Finds changes by scanning for nonzero registers, in ascending order. A packet that writes
    // zero would leave no entry here, though its block could still be dirty.
    for (u32 i = 0; i < AmdGpu::NumRegs; ++i) {
        if (a.regs->reg_array[i] != 0) {
            a.changes.emplace_back(i, a.regs->reg_array[i]);
        }
    }
    return a;
}

// One row of the table. The body excludes the header, which the test builds, and changes must be
// sorted by register to match the scan in Apply. The hashed flag is separate from the changes
// because some packets alter no register and still enter the hash.
struct PacketCase {
    const char* name;
    u32 opcode;
    std::vector<u32> body;
    std::vector<std::pair<u32, u32>> changes;
    std::vector<u32> dirty_blocks;
    bool hashed;
};

TEST(RegisterPacketTest, Table) {
    // Register numbers are a base plus the offset in the first body word. For "context values"
    // that is 0xA000 + 0x1FF = 0xA1FF and then 0xA200, which fall on either side of a block
    // border: 0xA1FF / 32 = 0x50F and 0xA200 / 32 = 0x510. In "config cut at the end", 0x2000 +
    // 0xAFFF = 0xCFFF is the last register, so one of the eight values lands and the rest are
    // dropped.
    const std::vector<PacketCase> cases = {
        {"context count 0", 0x69, {0x10}, {}, {}, true},
        {"context values", 0x69, {0x1FF, 1, 2}, {{0xA1FF, 1}, {0xA200, 2}}, {0x50F, 0x510}, true},
        {"sh compute window", 0x76, {0x210, 5, 6}, {}, {}, true},
        {"sh below compute window", 0x76, {0x1FF, 5}, {{0x2DFF, 5}}, {0x16F}, true},
        {"uconfig at the end", 0x79, {0xFFE, 7, 8}, {{0xCFFE, 7}, {0xCFFF, 8}}, {0x67F}, true},
        {"config cut at the end",
         0x68,
         {0xAFFF, 1, 2, 3, 4, 5, 6, 7, 8},
         {{0xCFFF, 1}},
         {0x67F},
         true},
        {"context past its bound", 0x69, {0x3000, 9}, {}, {}, true},
        {"sh past its bound", 0x76, {0xA400, 9}, {}, {}, true},
        {"index base", 0x26, {0x1000, 0xABCD}, {{0xA1F9, 0xCD}, {0xA1FA, 0x1000}}, {0x50F}, true},
        {"draw index 2",
         0x27,
         {11, 22, 0x133, 44, 55},
         {{0xA1F9, 0x33}, {0xA1FA, 22}, {0xA1FC, 55}, {0xA29E, 11}, {0xC24C, 44}},
         {0x50F, 0x514, 0x612},
         true},
        {"index type", 0x2A, {2}, {{0xA29F, 2}}, {0x514}, true},
        {"draw index auto", 0x2D, {3, 4}, {{0xA1FC, 4}, {0xC24C, 3}}, {0x50F, 0x612}, true},
        {"num instances", 0x2F, {6}, {{0xC24D, 6}}, {0x612}, true},
        {"draw index offset 2",
         0x35,
         {1, 2, 3, 4},
         {{0xA1FC, 4}, {0xA29E, 1}, {0xC24C, 3}},
         {0x50F, 0x514, 0x612},
         true},
        {"index buffer size", 0x13, {64}, {}, {}, true},
        {"streamout flush", 0x46, {0x1F}, {{0xC03F, 1}}, {0x601}, true},
        {"other event", 0x46, {0x1E}, {}, {}, false},
        {"draw index 2 cut short", 0x27, {11, 22}, {}, {}, true},
        {"not a register packet", 0x37, {1, 2, 3}, {}, {}, false},
    };
    for (const auto& c : cases) {
        auto packet = std::make_unique<u32[]>(c.body.size() + 1);
        packet[0] = PacketType3(c.opcode, u32(c.body.size()) - 1);
        std::copy(c.body.begin(), c.body.end(), packet.get() + 1);
        const Applied a = Apply(packet.get());
        EXPECT_EQ(a.changes, c.changes) << c.name;
        EXPECT_EQ(DirtyBlocks(a.dirty), c.dirty_blocks) << c.name;
        EXPECT_FALSE(a.dirty.full) << c.name;
        // The hash covers the header as well as the body, hence the extra word. An unhashed packet
        // must leave the starting value 0 in place.
        const u64 expected = c.hashed ? ReferenceHash(0, packet.get(), c.body.size() + 1) : 0;
        EXPECT_EQ(a.hash, expected) << c.name;
    }
}

TEST(RegisterPacketTest, ClearStateResetsTheFileAndMarksFull) {
    Regs regs;
    // Filling the file with ones exposes any register that the reset fails to touch.
    std::memset(&regs, 0xFF, sizeof(regs));
    Regs defaults;
    defaults.SetDefaults();
    RegDirty dirty;
    // The block bits start fully set to show that the clear empties them. After it, the full flag
    // stands for the whole file and the bits can record just the later writes.
    dirty.block_bits.fill(~0ull);
    // A nonzero starting hash shows that the clear extends the running hash and does not restart
    // it.
    u64 hash = 5;
    const auto packet = Packet(0x12, {0});
    Liverpool::ApplyGraphicsRegisterPacket(regs, reinterpret_cast<const PM4Header*>(packet.get()),
                                           hash, &dirty);
    EXPECT_EQ(regs.reg_array, defaults.reg_array);
    EXPECT_TRUE(dirty.full);
    EXPECT_TRUE(DirtyBlocks(dirty).empty());
    EXPECT_EQ(hash, ReferenceHash(5, packet.get(), 2));
}

TEST(RegisterPacketTest, LowByteOfDmaBaseHiKeepsTheOtherBytes) {
    Regs regs{};
    // With 0xAB in the second body word, 0x12345678 must become 0x123456AB. The dirty pointer is
    // null in this call, so tracking has to be optional.
    regs.reg_array[0xA1F9] = 0x12345678;
    u64 hash = 0;
    const auto packet = Packet(0x26, {0, 0xAB});
    Liverpool::ApplyGraphicsRegisterPacket(regs, reinterpret_cast<const PM4Header*>(packet.get()),
                                           hash, nullptr);
    EXPECT_EQ(regs.reg_array[0xA1F9], 0x123456ABu);
}

TEST(RegisterPacketTest, Framing) {
    // A count of 0x3FFF makes a one-word packet; a register packet of one word
    // carries no offset and changes nothing.
    EXPECT_EQ(PM4Header{PacketType3(0x69, 0x3FFF)}.type3.NumWords(), 1u);
    // The length is ((count + 1) & 0x3FFF) + 1 words: count 0 gives 2, 0x3FFE gives 0x4000 as the
    // longest packet, and 0x3FFF wraps round to 1.
    EXPECT_EQ(PM4Header{PacketType3(0x69, 0)}.type3.NumWords(), 2u);
    EXPECT_EQ(PM4Header{PacketType3(0x10, 0x3FFE)}.type3.NumWords(), 0x4000u);
    EXPECT_EQ(PM4Header{0x80000000}.Type(), 2u);
    for (const u32 opcode : {0x68u, 0x69u, 0x76u, 0x79u, 0x27u, 0x46u}) {
        auto packet = std::make_unique<u32[]>(1);
        packet[0] = PacketType3(opcode, 0x3FFF);
        const Applied a = Apply(packet.get());
        EXPECT_TRUE(a.changes.empty()) << opcode;
        EXPECT_TRUE(DirtyBlocks(a.dirty).empty()) << opcode;
    }

    const std::vector<u32> words = {1, 2, 3};
    // NextPacket returns what remains after skipping the given number of words. Skipping exactly
    // three of three gives an empty span, while a larger skip gives an empty span and an error in
    // the log.
    EXPECT_EQ(AmdGpu::NextPacket(words, 2).size(), 1u);
    EXPECT_EQ(AmdGpu::NextPacket(words, 3).size(), 0u);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(AmdGpu::NextPacket(words, 4).empty());
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find("GPU [Lib.GnmDriver] <Error> liverpool.cpp:"),
        std::string::npos);
    testing::internal::CaptureStderr();
    AmdGpu::NextPacket(words, 9);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "NextPacket: : packet length exceeds remaining submission size. Packet dword "
                  "count=9, remaining submission dwords=3\n"),
              std::string::npos);
}

TEST(RegisterPacketTest, SetBaseAddress) {
    // The address takes its low half from the second body word and 16 more bits from the third:
    // 0xFFFF1234 contributes 0x1234 and its upper half is dropped. The first word must be 1, as
    // the failing packet with 2 shows.
    const auto packet = Packet(0x11, {1, 0x89ABCDEF, 0xFFFF1234});
    const auto* set_base = reinterpret_cast<const AmdGpu::PM4CmdSetBase*>(packet.get());
    EXPECT_EQ(set_base->Address(), 0x123489ABCDEFull);
    const auto bad = Packet(0x11, {2, 0, 0});
    EXPECT_EXIT(reinterpret_cast<const AmdGpu::PM4CmdSetBase*>(bad.get())->Address(),
                testing::ExitedWithCode(23), "Assertion Failed!");
}

// An independent model of the register packets over a plain array: every
// value that lands inside the file is written, with the documented bounds.
struct ReferenceFile {
    std::vector<u32> regs = std::vector<u32>(AmdGpu::NumRegs);
    std::vector<bool> dirty = std::vector<bool>(AmdGpu::NumRegBlocks);
    bool full = false;
    u64 hash = 0;

    // There is no range check here, so callers must keep reg below NumRegs. A write marks its
    // block even when the value stays the same.
    void Set(u32 reg, u32 value) {
        regs[reg] = value;
        dirty[reg / 32] = true;
    }

    // Knows the opcodes that RandomPacket can produce. Others that the table test lists as hashed,
    // such as 0x26 or 0x2D, would fall into the default branch and go unhashed, so a new opcode
    // there needs a case here. The length comes from the caller and is not read from the header.
    void Apply(const u32* w, std::size_t words) {
        const u32 opcode = (w[0] >> 8) & 0xFF;
        const std::size_t body = words - 1;
        bool hashed = true;
        // Shared by the four SET packets. The offset is the low 16 bits of the first body word; a
        // body without a value or an offset above the bound writes nothing, and a run reaching
        // register 0xD000 is cut there. The packet is still hashed in each of these cases.
        const auto set_regs = [&](u32 base, u32 bound) {
            if (body < 2 || (w[1] & 0xFFFF) > bound) {
                return;
            }
            for (std::size_t i = 2; i < words && base + (w[1] & 0xFFFF) + (i - 2) < 0xD000; ++i) {
                Set(base + (w[1] & 0xFFFF) + u32(i - 2), w[i]);
            }
        };
        switch (opcode) {
        case 0x12:
            regs.assign(AmdGpu::NumRegs, 0);
            {
                Regs defaults;
                defaults.SetDefaults();
                std::copy(defaults.reg_array.begin(), defaults.reg_array.end(), regs.begin());
            }
            dirty.assign(AmdGpu::NumRegBlocks, false);
            full = true;
            break;
        case 0x27:
            if (body >= 5) {
                Set(0xA29E, w[1]);
                Set(0xA1FA, w[2]);
                Set(0xA1F9, (regs[0xA1F9] & ~0xFFu) | (w[3] & 0xFF));
                Set(0xC24C, w[4]);
                Set(0xA1FC, w[5]);
            }
            break;
        case 0x2F:
            if (body >= 1) {
                Set(0xC24D, w[1]);
            }
            break;
        case 0x46:
            // The low six bits select the event, and 0x1F is the one that counts. The body length
            // is tested first so that a one-word packet is not read past its header.
            hashed = body >= 1 && (w[1] & 0x3F) == 0x1F;
            if (hashed) {
                Set(0xC03F, regs[0xC03F] | 1);
            }
            break;
        case 0x68:
            set_regs(0x2000, 0xAFFF);
            break;
        case 0x69:
            set_regs(0xA000, 0x2FFF);
            break;
        case 0x76:
            // Offsets 0x200 to 0x250 are left out of the graphics file, whatever the length of the
            // run. The decision rests on the first offset, and the packet is hashed either way.
            if (!(body >= 1 && (w[1] & 0xFFFF) >= 0x200 && (w[1] & 0xFFFF) <= 0x250)) {
                set_regs(0x2C00, 0xA3FF);
            }
            break;
        case 0x79:
            set_regs(0xC000, 0xFFF);
            break;
        default:
            hashed = false;
        }
        if (hashed) {
            hash = ReferenceHash(hash, w, words);
        }
    }
};

// Builds a packet of matching header and length. Of 100 rolls, 3 give an empty body, 3 a long one
// of 200 to 499 words, and the rest 1 to 12 words, so the length rules are exercised without
// making the stream huge.
std::vector<u32> RandomPacket(std::mt19937& rng) {
    static constexpr u32 opcodes[] = {0x68, 0x69, 0x76, 0x79, 0x27, 0x2F, 0x46, 0x12, 0x37, 0x10};
    const u32 opcode = opcodes[rng() % std::size(opcodes)];
    const u32 roll = rng() % 100;
    std::size_t body;
    if (roll < 3) {
        body = 0; // count 0x3FFF
    } else if (roll < 6) {
        body = 200 + rng() % 300;
    } else {
        body = 1 + rng() % 12;
    }
    std::vector<u32> words(body + 1);
    words[0] = PacketType3(opcode, u32(body) - 1);
    for (std::size_t i = 1; i < words.size(); ++i) {
        words[i] = rng();
    }
    if (body >= 1) {
        // Offsets near the interesting edges as often as anywhere.
        static constexpr u32 edges[] = {0x0,    0x1FF,  0x200,  0x250,  0x251,  0xFF0,
                                        0xFFF,  0x1000, 0x2FF0, 0x2FFF, 0x3000, 0xA3F8,
                                        0xA3FF, 0xA400, 0xAFF8, 0xAFFF, 0xB000, 0xFFFF};
        // The edges sit on both sides of the limits in ReferenceFile: 0x1FF and 0x200, 0x250 and
        // 0x251, 0x2FFF and 0x3000, 0xA3FF and 0xA400, 0xAFFF and 0xB000. The upper half of the
        // word stays random to show that it is ignored.
        const u32 offset = rng() % 2 ? edges[rng() % std::size(edges)] : rng() & 0xFFFF;
        words[1] = (words[1] & 0xFFFF0000) | offset;
        // A random word has 0x1F in its low six bits about once in 64 tries, so half of the event
        // packets are forced to it.
        if (opcode == 0x46 && rng() % 2) {
            words[1] = (words[1] & ~0x3Fu) | 0x1F;
        }
    }
    return words;
}

TEST(RegisterPacketTest, SeededReplayMatchesOnTwoFilesAndTheReference) {
    std::mt19937 rng(20240531);
    auto a = std::make_unique<Regs>();
    auto b = std::make_unique<Regs>();
    *a = {};
    *b = {};
    RegDirty dirty_a;
    RegDirty dirty_b;
    u64 hash_a = 0;
    u64 hash_b = 0;
    ReferenceFile reference;
    // State is kept from one packet to the next, so read-modify-write packets such as 0x27 and
    // 0x46 meet values left by earlier ones.
    for (int i = 0; i < 10000; ++i) {
        const std::vector<u32> packet = RandomPacket(rng);
        // Each replay reads from its own exact-size copy.
        auto copy = std::make_unique<u32[]>(packet.size());
        std::copy(packet.begin(), packet.end(), copy.get());
        const auto* header = reinterpret_cast<const PM4Header*>(copy.get());
        Liverpool::ApplyGraphicsRegisterPacket(*a, header, hash_a, &dirty_a);
        Liverpool::ApplyGraphicsRegisterPacket(*b, header, hash_b, &dirty_b);
        reference.Apply(copy.get(), packet.size());
        // Checking the hash after each packet stops at the first one that diverges; the much
        // larger register files are compared once, after the loop.
        ASSERT_EQ(hash_a, reference.hash) << "packet " << i;
    }
    EXPECT_EQ(a->reg_array, b->reg_array);
    EXPECT_EQ(dirty_a, dirty_b);
    EXPECT_EQ(hash_a, hash_b);
    EXPECT_TRUE(std::equal(reference.regs.begin(), reference.regs.end(), a->reg_array.begin()));
    EXPECT_EQ(dirty_a.full, reference.full);
    for (u32 block = 0; block < AmdGpu::NumRegBlocks; ++block) {
        ASSERT_EQ(dirty_a.IsBlockDirty(block), bool(reference.dirty[block])) << block;
    }
}

// A random stream the graphics queue walks without a renderer: the register
// packets in runs, broken by fillers, draws, clears, NOPs and packets too
// short for their action. Actions that read hints or memory are kept out of
// reach (SET_CONTEXT_REG offsets away from the target setups, events other
// than the occlusion dump, NOPs without markers, compute blocks that fit).
std::vector<u32> RandomStream(std::mt19937& rng, ReferenceFile& reference) {
    std::vector<u32> stream;
    for (int i = 0; i < 2000; ++i) {
        if (rng() % 8 == 0) {
            stream.push_back(2u << 30); // one-word filler
            continue;
        }
        std::vector<u32> packet = RandomPacket(rng);
        const u32 opcode = (packet[0] >> 8) & 0xFF;
        const u32 offset = packet.size() > 1 ? packet[1] & 0xFFFF : 0;
        if (opcode == 0x37) {
            continue; // WRITE_DATA writes memory
        }
        // Flipping bit 12 moves the start elsewhere in the context range, for example from 0x318
        // to 0x1318, which is still within the 0x2FFF bound, so the packet keeps writing
        // registers. An empty body has offset 0 and is never indexed.
        if (opcode == 0x69 && (offset == 0x10 || (offset >= 0x318 && offset < 0x390))) {
            packet[1] ^= 0x1000;
        }
        // The block has room for 80 values from 0x200. Offset 0x24F with one value gives 79 + 1 =
        // 80 and fits; 0x250 with one gives 81, so it moves to 0x1250 and becomes an ordinary
        // register write.
        if (opcode == 0x76 && offset >= 0x200 && offset <= 0x250 &&
            offset - 0x200 + packet.size() - 2 > 80) {
            packet[1] ^= 0x1000; // a compute block run past its end stops the queue
        }
        if (opcode == 0x46 && packet.size() > 1 && (packet[1] & 0x3F) != 0x1F) {
            packet[1] = (packet[1] & ~0x3Fu) | 0x10;
        }
        if (opcode == 0x10 && packet.size() > 1) {
            packet[1] = 0;
        }
        // The reference must see the packet after the edits above, or it would model words that
        // the queue never receives.
        reference.Apply(packet.data(), packet.size());
        stream.insert(stream.end(), packet.begin(), packet.end());
    }
    return stream;
}

TEST(RegisterPacketTest, GraphicsQueueStreamsMatchTheReference) {
    std::mt19937 rng(20261214);
    auto lp = std::make_unique<Liverpool>();
    ReferenceFile reference;
    // The queue and the reference both carry registers, dirty bits and hash from round to round,
    // so later rounds start from a used state.
    for (int round = 0; round < 5; ++round) {
        const std::vector<u32> stream = RandomStream(rng, reference);
        Liverpool::Task task = lp->ProcessGraphics(stream, {}, -1);
        // Step returns true once the task has finished. The stream is declared before the task and
        // outlives it within the round.
        while (!task.Step()) {
        }
        ASSERT_EQ(lp->reg_hash, reference.hash) << "round " << round;
        ASSERT_TRUE(
            std::equal(reference.regs.begin(), reference.regs.end(), lp->regs.reg_array.begin()))
            << "round " << round;
        ASSERT_EQ(lp->reg_dirty.full, reference.full);
        for (u32 block = 0; block < AmdGpu::NumRegBlocks; ++block) {
            ASSERT_EQ(lp->reg_dirty.IsBlockDirty(block), bool(reference.dirty[block])) << block;
        }
    }
}

TEST(RegisterPacketTest, FastHashEqualsWordByWord) {
    std::mt19937 rng(7);
    // Lengths 0 to 39 include the empty input, which must return the seed, and the leftover tails
    // of a loop that takes several words at a time.
    for (std::size_t length = 0; length < 40; ++length) {
        std::vector<u32> words(length);
        for (auto& w : words) {
            w = rng();
        }
        const u64 seed = (u64(rng()) << 32) | rng();
        EXPECT_EQ(AmdGpu::HashPacketWords(seed, words.data(), length),
                  ReferenceHash(seed, words.data(), length))
            << length;
    }
}

} // namespace
