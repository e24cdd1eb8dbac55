// Buffer-format lowering evaluated against bytes: each typed access becomes
// raw access whose result, after unpacking, conversion and swizzle, matches
// the value the format's definition gives for those bytes.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ir_eval.h"
#include "ir_test_util.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/instruction_flags.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::IR::Test {
namespace {

// Selector values 4 to 7 pick a component of the element, while 0 and 1 stand for the constants
// zero and one.
constexpr u32 X = 4, Y = 5, Z = 6, W = 7;
using Selects = std::array<u32, 4>;
constexpr Selects XYZW{X, Y, Z, W};

// Describes one access. With inst_dfmt left at 0 the V#'s own format applies; otherwise the
// instruction's format takes over.
struct Format {
    u32 dfmt = 0;
    u32 nfmt = 0;
    Selects sel = XYZW;
    u32 inst_dfmt = 0; // an MTBUF access's own format
    u32 inst_nfmt = 0;
};

// The selectors take three bits each from bit 0, nfmt starts at bit 12 and dfmt at bit 15. For
// dfmt 10, nfmt 0 and XYZW the selectors give 0xFAC and the format 0x50000, together 0x50FAC.
std::array<u32, 4> VSharp(const Format& f) {
    const u32 dword3 =
        f.sel[0] | f.sel[1] << 3 | f.sel[2] << 6 | f.sel[3] << 9 | f.nfmt << 12 | f.dfmt << 15;
    return {0, 0, 0x100, dword3};
}

u32 Bits(f32 value) {
    return std::bit_cast<u32>(value);
}

class FormatLowering : public IrFixture {
protected:
    FormatLowering() : block{NewBlock()}, ir{*block} {
        program.blocks.push_back(block);
        program.info = &info;
    }

    // Binding 0 holds the V# inline.
    void Bind(const Format& f) {
        BufferResource desc{};
        desc.sharp_source = SharpSource::PerDword;
        desc.inline_dwords = VSharp(f);
        // The accesses below use binding 0, so info.buffers must be empty when this runs; the
        // table tests clear it before each case.
        info.buffers.push_back(desc);
    }
    static BufferInstInfo Flags(const Format& f) {
        BufferInstInfo flags{};
        flags.typed = 1;
        flags.inst_dfmt = f.inst_dfmt;
        flags.inst_nfmt = f.inst_nfmt;
        return flags;
    }

    // The four components a format load at address returns.
    std::array<u32, 4> Load(const Format& f, u32 address, const std::vector<u8>& bytes) {
        Bind(f);
        const Value loaded = ir.LoadBufferFormat(ir.Imm32(0u), ir.Imm32(address), Flags(f));
        // The extracts are emitted before lowering so that the pass has real users to redirect.
        // Their values are read after evaluation.
        std::array<Value, 4> users;
        for (u32 i = 0; i < 4; ++i) {
            users[i] = ir.CompositeExtract(loaded, i);
        }
        Optimization::LowerBufferFormatToRaw(program);
        EXPECT_EQ(std::ranges::count(Opcodes(*block), Opcode::LoadBufferFormatF32), 0);
        IrEval eval;
        eval.Memory().Map(IrEval::BindingAddress(0), bytes);
        eval.Run(*block);
        std::array<u32, 4> out;
        for (u32 i = 0; i < 4; ++i) {
            out[i] = eval.U32(users[i]);
        }
        return out;
    }

    // The bytes after a format store of value at address.
    std::vector<u8> Store(const Format& f, u32 address, const std::array<u32, 4>& value,
                          std::vector<u8> bytes) {
        Bind(f);
        std::array<Value, 4> parts;
        for (u32 i = 0; i < 4; ++i) {
            // The values travel as raw bits through a cast, so integer inputs such as 0x12 reach
            // the store unchanged even though it takes floats.
            parts[i] = ir.BitCast<F32, U32>(ir.Imm32(value[i]));
        }
        ir.StoreBufferFormat(ir.Imm32(0u), ir.Imm32(address), ir.CompositeConstruct(parts),
                             Flags(f));
        Optimization::LowerBufferFormatToRaw(program);
        EXPECT_EQ(std::ranges::count(Opcodes(*block), Opcode::StoreBufferFormatF32), 0);
        IrEval eval;
        eval.Memory().Map(IrEval::BindingAddress(0), bytes);
        eval.Run(*block);
        // Reads the memory back over the same vector, so untouched bytes keep their initial fill.
        EXPECT_TRUE(eval.Memory().Read(IrEval::BindingAddress(0), bytes));
        return bytes;
    }

    // The block is declared before the emitter because members are initialised in this order and
    // the emitter is built on the block.
    Block* block;
    IREmitter ir;
    Program program;
    Info info;
};

struct LoadCase {
    const char* name;
    Format format;
    u32 address; // in the format's unit
    std::vector<u8> bytes;
    std::array<u32, 4> expected;
};

// 11_11_10 of (1.0, 2.0, 0.5): 11-bit floats at bits 0 and 11, a 10-bit
// float at bit 22 (5-bit exponent, bias 15).
constexpr u32 SMALL_FLOATS = 0x3C0 | 0x400 << 11 | 0x1C0 << 22;

// Lays dwords out in little-endian order: 0xFF803300 becomes the bytes 00 33 80 FF, so component x
// is 0 and y is 0x33, which is 51 / 255 or 0.2.
std::vector<u8> Le(std::initializer_list<u32> dwords) {
    std::vector<u8> bytes;
    for (const u32 d : dwords) {
        for (u32 i = 0; i < 4; ++i) {
            bytes.push_back(u8(d >> (8 * i)));
        }
    }
    return bytes;
}

TEST_F(FormatLowering, Loads) {
    // Addresses count elements of up to one dword: address 1 is byte 2 for 8_8, but byte 4 for
    // both 8_8_8_8 and 32_32_32. With an instruction format the V#'s selectors are ignored too, so
    // the WWWW case returns 0x9C in x and w and zero between them.
    const LoadCase cases[] = {
        {"8_8_8_8 unorm",
         {.dfmt = 10, .nfmt = 0},
         1,
         Le({0, 0xFF803300}),
         {0, Bits(0.2f), Bits(128.0f / 255.0f), Bits(1.0f)}},
        {"8_8_8_8 unorm as zyxw",
         {.dfmt = 10, .nfmt = 0, .sel = {Z, Y, X, W}},
         0,
         Le({0xFF803300}),
         {Bits(128.0f / 255.0f), Bits(0.2f), 0, Bits(1.0f)}},
        {"32 unorm read as uint bits",
         {.dfmt = 4, .nfmt = 0},
         0,
         Le({0x80000000}),
         {Bits(0.5f), 0, 0, Bits(0.5f)}}, // one component: W reads X
        {"instruction format 8 uint over the V#'s",
         {.dfmt = 10, .nfmt = 0, .sel = {W, W, W, W}, .inst_dfmt = 1, .inst_nfmt = 4},
         5,
         Le({0, 0x9C00}),
         {0x9C, 0, 0, 0x9C}},
        {"11_11_10 float, x and z trade places",
         {.dfmt = 7, .nfmt = 7},
         0,
         Le({SMALL_FLOATS}),
         {Bits(0.5f), Bits(2.0f), Bits(1.0f), 0}},
        {"16_16_16_16 uint, constant selects",
         {.dfmt = 12, .nfmt = 4, .sel = {W, 0, 1, X}},
         0,
         Le({0x00020001, 0x00040003}),
         {4, 0, Bits(1.0f), 1}},
        {"32_32_32 float", {.dfmt = 13, .nfmt = 7}, 1, Le({0, 1, 2, 3}), {1, 2, 3, 0}},
        {"8_8 uscaled",
         {.dfmt = 3, .nfmt = 2},
         1,
         Le({0x07050000}),
         {Bits(5.0f), Bits(7.0f), 0, 0}},
        {"null V#", {.dfmt = 0}, 0, Le({0x12345678}), {0, 0, 0, 0}},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty block, so the evaluator runs only this access and the
        // opcode count covers nothing older.
        block = NewBlock();
        ir = IREmitter{*block};
        program.blocks = {block};
        info.buffers = {};
        const std::array<u32, 4> got = Load(c.format, c.address, c.bytes);
        for (u32 i = 0; i < 4; ++i) {
            EXPECT_FLOAT_EQ(std::bit_cast<f32>(got[i]), std::bit_cast<f32>(c.expected[i]))
                << "component " << i;
            // Small integers seen as floats are neighbouring denormals, so the tolerant comparison
            // above would accept 0 where 1 is expected. This check tells zero from nonzero.
            EXPECT_EQ(got[i] == 0, c.expected[i] == 0) << "component " << i;
        }
    }
}

struct StoreCase {
    const char* name;
    Format format;
    u32 address;
    std::array<u32, 4> value;
    std::vector<u8> expected; // the first bytes after the store, others stay 0xAA
};

TEST_F(FormatLowering, Stores) {
    // Stores apply the selectors in reverse. Through ZYXW, memory component x comes from the third
    // input, 0.5, which is 127.5 and rounds to 128, while z comes from the first input, 0.
    // Components the format lacks are dropped, so 8_8 writes two of the four values.
    const StoreCase cases[] = {
        {"8_8 writes 16 bits",
         {.dfmt = 3, .nfmt = 4},
         1,
         {0x12, 0x34, 0x56, 0x78},
         {0xAA, 0xAA, 0x12, 0x34}},
        {"8_8_8_8 unorm through zyxw",
         {.dfmt = 10, .nfmt = 0, .sel = {Z, Y, X, W}},
         0,
         {Bits(0.0f), Bits(0.2f), Bits(0.5f), Bits(1.0f)},
         {128, 51, 0, 255}},
        {"32_32 float",
         {.dfmt = 11, .nfmt = 7},
         1,
         {1, 2, 3, 4},
         {0xAA, 0xAA, 0xAA, 0xAA, 1, 0, 0, 0, 2, 0, 0, 0}},
        {"instruction format 8 uint",
         {.dfmt = 10, .inst_dfmt = 1, .inst_nfmt = 4},
         2,
         {0x5A, 1, 2, 3},
         {0xAA, 0xAA, 0x5A, 0xAA}},
        {"null V# stores nothing", {.dfmt = 0}, 0, {1, 2, 3, 4}, {0xAA, 0xAA, 0xAA, 0xAA}},
    };
    for (const StoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        block = NewBlock();
        ir = IREmitter{*block};
        program.blocks = {block};
        info.buffers = {};
        const std::vector<u8> bytes =
            Store(c.format, c.address, c.value, std::vector<u8>(16, 0xAA));
        std::vector<u8> expected = c.expected;
        // Padding with the fill byte makes the comparison cover all 16 bytes, so a store that
        // writes too far fails the test.
        expected.resize(16, 0xAA);
        EXPECT_EQ(bytes, expected);
    }
}

// Each death test runs its statement in a child process, so the buffer bound by the first one does
// not reach the second, which again binds at index 0.
TEST_F(FormatLowering, Faults) {
    EXPECT_EXIT(Load({.dfmt = 15, .nfmt = 7}, 0, Le({0})), ::testing::ExitedWithCode(23),
                "Unsupported buffer data format: 15");
    EXPECT_EXIT(Load({.dfmt = 4, .nfmt = 1}, 0, Le({0})), ::testing::ExitedWithCode(23),
                "Assertion Failed!");
}

} // namespace
} // namespace Shader::IR::Test
