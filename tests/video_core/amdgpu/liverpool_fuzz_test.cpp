// Random and mutated command streams through the graphics queue program,
// built with AddressSanitizer: no crash and no access outside the arena.
// A stream that reaches one of the program's stops counts as refused; the
// stop is turned into an exception here so that the run can go on.

#include <cstdlib>
#include <memory>
#include <random>

#include "video_core/amdgpu/liverpool_fences.h"

#include "tests/video_core/amdgpu/liverpool_fixture.h"

namespace {

// Only the critical lines of the stops reach the log during the run.
const bool quiet_log = [] { return setenv("TARVEX_GPU_LOG", "critical", 0) == 0; }();

struct StreamStopped {};
thread_local bool catch_stops = false;

} // namespace

// The linker sends calls of the two stop functions here (--wrap on their
// mangled names); outside the fuzz loop they stop as before.
extern "C" {
[[noreturn]] void __real__Z16assert_fail_implv();
[[noreturn]] void __real__Z16unreachable_implv();

[[noreturn]] void __wrap__Z16assert_fail_implv() {
    if (catch_stops) {
        throw StreamStopped{};
    }
    __real__Z16assert_fail_implv();
}

[[noreturn]] void __wrap__Z16unreachable_implv() {
    if (catch_stops) {
        throw StreamStopped{};
    }
    __real__Z16unreachable_implv();
}
}

namespace AmdGpu::Testing {
namespace {

// The opcodes the graphics queue acts on; other type-3 opcodes stop it.
constexpr u8 GraphicsOpcodes[] = {0x10, 0x11, 0x12, 0x13, 0x15, 0x16, 0x20, 0x22, 0x24, 0x25, 0x26,
                                  0x27, 0x28, 0x2A, 0x2C, 0x2D, 0x2F, 0x34, 0x35, 0x37, 0x38, 0x39,
                                  0x3C, 0x3F, 0x40, 0x42, 0x46, 0x47, 0x48, 0x50, 0x58, 0x59, 0x68,
                                  0x69, 0x76, 0x79, 0x85, 0x86, 0x8E, 0x9C, 0x9D};

// The opcodes of the compute rings and of the constant engine.
constexpr u8 ComputeOpcodes[] = {0x10, 0x15, 0x16, 0x37, 0x39, 0x3C, 0x3F,
                                 0x46, 0x49, 0x50, 0x58, 0x59, 0x76, 0x78};
constexpr u8 ConstantOpcodes[] = {0x10, 0x33, 0x81, 0x83, 0x84, 0x88};

class StreamFuzzer {
public:
    explicit StreamFuzzer(u64 seed, std::span<const u8> opcodes = GraphicsOpcodes)
        : rng{seed}, opcodes{opcodes} {}

    u32 Word() { return u32(rng()); }
    u32 Below(u32 n) { return u32(rng() % n); }

    // An address field: inside the arena, just past it, unmapped, or noise.
    u64 Address() {
        switch (Below(4)) {
        case 0:
            return GuestArena::Base + (Below(GuestArena::Size) & ~3u);
        case 1:
            return GuestArena::Base + GuestArena::Size - Below(64);
        case 2:
            return 0x30'0000'0000ull + Below(1 << 20);
        default:
            return rng();
        }
    }

    // Well-formed headers with random bodies; address-like words in the
    // places packets keep addresses.
    std::vector<u32> ValidHeaders() {
        std::vector<u32> words;
        const u32 packets = 1 + Below(12);
        for (u32 i = 0; i < packets; ++i) {
            const u8 op = opcodes[Below(u32(opcodes.size()))];
            const u32 body = Below(10);
            words.push_back(Pm4::Header(op, body == 0 ? 0x4000 : body));
            for (u32 b = 0; b < body; ++b) {
                words.push_back(Word());
            }
            if (body >= 3) {
                const u64 address = Address();
                words[words.size() - body + 1] = u32(address);
                words[words.size() - body + 2] = u32(address >> 32);
            }
            if (Below(8) == 0) {
                words.push_back(2u << 30); // filler
            }
        }
        return words;
    }

    // Any words at all, though most command headers among them name an
    // opcode the queue knows, so that walks go on past the first one.
    std::vector<u32> RandomWords() {
        std::vector<u32> words(1 + Below(48));
        for (u32& w : words) {
            w = Word();
            if (Below(2)) {
                w |= 3u << 30;
            }
            if (w >> 30 == 3 && Below(16)) {
                const u32 op = opcodes[Below(u32(opcodes.size()))];
                w = (w & ~0xFF00u) | op << 8;
            }
        }
        return words;
    }

    // A valid stream with bit flips, overwritten words and a cut end.
    std::vector<u32> Mutated() {
        std::vector<u32> words = ValidHeaders();
        const u32 edits = 1 + Below(4);
        for (u32 e = 0; e < edits; ++e) {
            u32& w = words[Below(u32(words.size()))];
            w = Below(2) ? w ^ (1u << Below(32)) : Word();
        }
        if (Below(2)) {
            words.resize(1 + Below(u32(words.size())));
        }
        return words;
    }

    std::mt19937_64 rng;
    std::span<const u8> opcodes;
};

TEST(LiverpoolFuzzTest, RandomStreamsStayInsideGuestMemory) {
    GuestArena arena;
    ASSERT_TRUE(arena.ok) << "guest arena address taken";
    auto lp = std::make_unique<Liverpool>();
    lp->guest_memory_check = GuestArena::Contains;
    RecordingRasterizer raster;
    InterruptCounter irqs;
    SetFenceRangeCheck(GuestArena::Contains);

    StreamFuzzer fuzz{0x5EED};
    constexpr u32 Streams = 100'000;
    constexpr u64 StreamOffset = 0x80000;
    u32 finished = 0, stopped = 0, held = 0;
    catch_stops = true;
    for (u32 i = 0; i < Streams; ++i) {
        lp->rasterizer = i % 2 ? &raster : nullptr;
        const u32 kind = i % 3;
        std::vector<u32> words = kind == 0   ? fuzz.ValidHeaders()
                                 : kind == 1 ? fuzz.RandomWords()
                                             : fuzz.Mutated();
        // The stream ends at the arena's last word half of the time, so that
        // any read past it lands on the guard page.
        const u64 offset =
            i % 2 ? GuestArena::Size - words.size() * 4 : StreamOffset + fuzz.Below(256) * 4;
        std::memcpy(GuestArena::At(offset), words.data(), words.size() * 4);
        try {
            if (RunGraphics(*lp, {GuestArena::At(offset), words.size()}, 8)) {
                ++finished;
            } else {
                ++held;
            }
        } catch (const StreamStopped&) {
            ++stopped;
        }
        raster.calls.clear();
        raster.in_order_masks.clear();
        lp->nested_depth = 0;
    }
    catch_stops = false;
    SetFenceRangeCheck(nullptr);
    std::printf("fuzz: %u streams: %u finished, %u held in a wait, %u stopped\n", Streams, finished,
                held, stopped);
    EXPECT_EQ(finished + held + stopped, Streams);
    EXPECT_GT(finished, Streams / 2);
}

// Compute rings (split across two spans) and constant-engine programs:
// packets with offsets and counts past the split buffer, the compute
// registers or the constant RAM are refused without a write outside them.
TEST(LiverpoolFuzzTest, ComputeAndConstantStreamsStayInBounds) {
    GuestArena arena;
    ASSERT_TRUE(arena.ok) << "guest arena address taken";
    auto lp = std::make_unique<Liverpool>();
    lp->guest_memory_check = GuestArena::Contains;
    SetFenceRangeCheck(GuestArena::Contains);
    RecordingRasterizer raster;
    InterruptCounter irqs;
    const u32 vqid = lp->MapAscQueue(GuestArena::Base, GuestArena::Base + 0x100, 0x4000, 2);

    StreamFuzzer compute{0xC0DE, ComputeOpcodes};
    StreamFuzzer constant{0xCE, ConstantOpcodes};
    constexpr u32 Streams = 40'000;
    u32 stopped = 0;
    catch_stops = true;
    for (u32 i = 0; i < Streams; ++i) {
        lp->rasterizer = i % 2 ? &raster : nullptr;
        StreamFuzzer& fuzz = i % 2 ? compute : constant;
        const u32 kind = i % 3;
        std::vector<u32> words = kind == 0   ? fuzz.ValidHeaders()
                                 : kind == 1 ? fuzz.RandomWords()
                                             : fuzz.Mutated();
        const u64 offset = GuestArena::Size - words.size() * 4;
        std::memcpy(GuestArena::At(offset), words.data(), words.size() * 4);
        const std::span<const u32> span{GuestArena::At(offset), words.size()};
        try {
            if (i % 2) {
                const std::size_t cut = fuzz.Below(u32(span.size()) + 1);
                for (const auto part : {span.first(cut), span.subspan(cut)}) {
                    Liverpool::Task task = lp->ProcessCompute<false>(part, vqid - 1);
                    for (u32 step = 0; step < 8 && !task.Step(); ++step) {
                    }
                }
            } else {
                Liverpool::Task task = lp->ProcessCeUpdate(span);
                for (u32 step = 0; step < 8 && !task.Step(); ++step) {
                }
            }
        } catch (const StreamStopped&) {
            ++stopped;
        }
        raster.calls.clear();
        raster.log.clear();
        lp->nested_compute_depth = 0;
        lp->nested_ce_depth = 0;
    }
    catch_stops = false;
    SetFenceRangeCheck(nullptr);
    std::printf("fuzz: %u compute and constant-engine streams, %u stopped\n", Streams, stopped);
    EXPECT_LT(stopped, Streams);
}

} // namespace
} // namespace AmdGpu::Testing
