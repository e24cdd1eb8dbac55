// Differential execution: each row is one IR opcode wrapped in loads and
// stores. The IR evaluator runs it over 8 lanes with inputs in vector
// registers; the emitted module runs on lavapipe with the same inputs in a
// buffer; the stored words must agree bit for bit, or within the precision
// Vulkan's precision rules allow for that operation (named in the row).

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ir_eval.h"
#include "spirv_test_util.h"
#include "tests/support/vulkan/spirv_check.h"
#include "tests/support/vulkan/harness_suite.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

using IR::Opcode;
using IR::Type;
using IR::Value;

// Serves both as the evaluator's lane count and as the workgroup size of the emitted module, so
// invocation n stands for lane n. The Lane and LaneMask domains are derived from it, and the fixed
// lane numbers in the wave rows (5 and 6) must stay below it.
constexpr u32 DIFF_LANES = 8;
// Stride in words between two lanes in both buffers. The shader side (Io::Address) and the host
// side index with the same formula, so word 3 of lane 2 sits at 2 * 16 + 3 = 35 in either view.
constexpr u32 MAX_WORDS = 16;
// Inputs fill the registers from 0 and number at most MAX_WORDS, so results stored from 128 on
// never overwrite them. The failure message depends on this, since it reads the inputs back after
// the run.
constexpr u32 OUT_BASE = 128; // IrEval output registers

// Tells Draw how to make one 32-bit word. Wider arguments draw each of their words separately from
// the same domain. Bits comes first, so it is also what a value-initialized entry means.
enum class Domain {
    Bits,        // specials and random words
    Float,       // float specials (NaN, infinities, zeros, denormals) and random values
    FloatNoNaN,  // where the instruction leaves NaN undefined
    Finite,      // moderate finite values
    Positive,    // > 0
    Revolutions, // [-1, 1]
    Shift32,     // 0..31
    Shift64,     // 0..63
    NonZero,     // divisors
    Exponent,    // -20..20
    Lane,        // 0..7
    LaneMask,    // masks of the lanes a small subgroup has
    Offset16,    // bit-field offsets and counts that stay within 32 bits

    Bool, // 0 or 1
};

// ExactDouble: bit for bit, except that any NaN matches any NaN; which input
// NaN's payload an operation keeps is left to the implementation.
enum class Compare { Exact, ExactDouble, Float };

struct DiffRow {
    Opcode op;
    // Indexed by argument position, not by input word; InputDomains does the widening. Entries
    // left out are Bits.
    std::array<Domain, 6> domains{};
    Compare compare = Compare::Exact;
    // The two bounds are alternatives: a result passes when it meets either. With both at zero,
    // only values that compare equal after denormals are flushed pass.
    double ulps = 0;        // allowed error in ULP of the expected value
    double abs_error = 0;   // or an absolute bound
    // Shown in the failure trace only; it has no effect on the comparison.
    const char* bound = ""; // where the bound comes from
    // A set entry turns that argument into a constant in both programs. It then takes no input
    // word, and the domain at the same position is ignored.
    std::array<std::optional<u32>, 6> immediates{};
};

// The words a Domain yields.
u32 Draw(Domain domain, std::mt19937& rng) {
    const auto f = [](float v) { return std::bit_cast<u32>(v); };
    std::uniform_int_distribution<u32> any;
    std::uniform_real_distribution<float> finite(-1000.0f, 1000.0f);
    // Drawn for every domain, even those that do not use it. The number of draws per word matters
    // because one generator feeds the whole table: an extra draw here would change the inputs of
    // all later rows.
    const u32 pick = any(rng);
    switch (domain) {
    case Domain::Bits: {
        static constexpr u32 SPECIALS[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100, 31, 32};
        // About a third of the words are specials. Dividing by 3 before indexing keeps the index
        // from depending on the test: pick = 12 passes it, and 12 / 3 % 8 = 4 selects 0xFFFFFFFF.
        return pick % 3 == 0 ? SPECIALS[pick / 3 % std::size(SPECIALS)] : any(rng);
    }
    case Domain::Float:
    case Domain::FloatNoNaN: {
        static constexpr float SPECIALS[] = {0.0f,
                                             -0.0f,
                                             1.0f,
                                             -1.0f,
                                             0.5f,
                                             std::numeric_limits<float>::infinity(),
                                             -std::numeric_limits<float>::infinity(),
                                             std::numeric_limits<float>::max(),
                                             std::numeric_limits<float>::min(),
                                             3.75f,
                                             -2.5f,
                                             std::numeric_limits<float>::quiet_NaN()};
        // Dropping the last entry is what excludes NaN, so quiet_NaN must remain at the end of
        // SPECIALS. FloatNoNaN then chooses among 11 values instead of 12.
        const size_t n = std::size(SPECIALS) - (domain == Domain::FloatNoNaN ? 1 : 0);
        return pick % 3 == 0 ? f(SPECIALS[pick / 3 % n]) : f(finite(rng));
    }
    case Domain::Finite:
        return f(finite(rng));
    case Domain::Positive:
        return f(std::uniform_real_distribution<float>(0.001f, 1000.0f)(rng));
    case Domain::Revolutions:
        // Half a revolution to either side corresponds to [-pi, pi], the interval for which the
        // sine and cosine rows state their absolute bound.
        return f(std::uniform_real_distribution<float>(-0.5f, 0.5f)(rng));
    case Domain::Shift32:
        return pick % 32;
    case Domain::Shift64:
        return pick % 64;
    case Domain::NonZero: {
        // The shift of 0 to 23 bits varies the magnitude, so that small divisors turn up as well
        // as large ones. Without it nearly all divisors would be huge and most quotients tiny.
        const u32 v = any(rng) >> (pick % 24);
        // Division by zero is undefined in SPIR-V, and 0xFFFFFFFF is -1 when read as signed, where
        // dividing the smallest integer overflows. Both are replaced by an ordinary divisor.
        return v == 0 || v == 0xFFFFFFFF ? 7 : v;
    }
    case Domain::Exponent:
        // The subtraction is done in signed arithmetic and the result stored as two's complement:
        // a remainder of 5 gives -15, stored as 0xFFFFFFF1.
        return u32(s32(pick % 41) - 20);
    case Domain::Lane:
        return pick % DIFF_LANES;
    case Domain::LaneMask:
        // Keeps only the low DIFF_LANES bits, 0 to 255, so a mask never names a lane that does not
        // exist.
        return pick % (1u << DIFF_LANES);
    case Domain::Offset16:
        // Offset and count are drawn independently, and 16 is the largest value of each, so their
        // sum cannot exceed 32. SPIR-V leaves bit-field results undefined beyond the width of the
        // operand.
        return pick % 17;
    case Domain::Bool:
        return pick & 1;
    }
    // Every enumerator returns inside the switch; this line only covers values outside the enum.
    return 0;
}

// Builds the row's program for one side: inputs and outputs differ, the
// instruction under test is the same.
class Io {
public:
    // Only the GPU program needs the lane number, to find its slice of the shared buffers; the
    // evaluator gives each lane its own registers. Reading it here places it ahead of every
    // address computed from it.
    Io(ProgramBuilder& b_, bool gpu_) : b{b_}, gpu{gpu_} {
        if (gpu) {
            lane = b.Op(Opcode::LaneId);
        }
    }

    // Hands out input words in call order. Both programs make the same sequence of calls, which is
    // why word k means the same thing in a register and in the buffer.
    Value In() {
        const u32 k = inputs++;
        if (!gpu) {
            return b.Op(Opcode::GetVectorRegister, {Value{IR::VectorReg(k)}});
        }
        return b.Op(Opcode::LoadBufferU32, {Value{0u}, Address(k)});
    }
    // Counterpart of In for results: word k goes to register OUT_BASE + k or to slot k of the lane
    // in buffer 1. The value must already be a U32, so callers convert first.
    void Out(const Value& value) {
        const u32 k = outputs++;
        if (!gpu) {
            b.Op(Opcode::SetVectorRegister, {Value{IR::VectorReg(OUT_BASE + k)}, value});
            return;
        }
        b.Op(Opcode::StoreBufferU32, {Value{1u}, Address(k), value});
    }

    // An argument of the given IR type made from input words.
    Value Arg(Type type) {
        switch (type) {
        case Type::U32:
            return In();
        case Type::F32:
            return b.Op(Opcode::BitCastF32U32, {In()});
        case Type::U1:
            // A U1 cannot be loaded directly, so it is made by comparing a word with zero; any
            // nonzero word counts as true.
            return b.Op(Opcode::INotEqual32, {In(), Value{0u}});
        case Type::U64:
            // The first word taken becomes the low half and the second the high half.
            return b.Op(Opcode::PackUint2x32, {Pair()});
        case Type::F64:
            return b.Op(Opcode::PackDouble2x32, {Pair()});
        case Type::U16:
            return b.Op(Opcode::ConvertU16U32, {In()});
        case Type::U8:
            return b.Op(Opcode::ConvertU8U32, {In()});
        case Type::U32x2:
            return Pair();
        case Type::U32x3:
            // The elements of a braced list are evaluated left to right, so the first component
            // takes the lowest word. Moving these calls into ordinary function arguments would
            // lose that guarantee, and the two programs could then disagree on the order.
            return b.Op(Opcode::CompositeConstructU32x3, {In(), In(), In()});
        case Type::U32x4:
            return b.Op(Opcode::CompositeConstructU32x4, {In(), In(), In(), In()});
        case Type::F32x2:
            return b.Op(Opcode::CompositeConstructF32x2, {Arg(Type::F32), Arg(Type::F32)});
        case Type::F32x3:
            return b.Op(Opcode::CompositeConstructF32x3,
                        {Arg(Type::F32), Arg(Type::F32), Arg(Type::F32)});
        case Type::F32x4:
            return b.Op(Opcode::CompositeConstructF32x4,
                        {Arg(Type::F32), Arg(Type::F32), Arg(Type::F32), Arg(Type::F32)});
        default:
            // An argument type without a case marks the test as failed but does not stop it here;
            // the zero only gives the caller something to go on with. A new type also needs its
            // width in InputDomains.
            ADD_FAILURE() << "argument type " << IR::NameOf(type);
            return Value{0u};
        }
    }

    // Stores a result of the given IR type as words.
    void Result(Type type, const Value& value) {
        // Splits a vector into one output word per component, in component order. Float components
        // are reinterpreted rather than converted, so their exact bits reach the comparison.
        const auto extract = [&](Opcode op, u32 n, bool is_float) {
            for (u32 i = 0; i < n; ++i) {
                const Value c = b.Op(op, {value, Value{i}});
                Out(is_float ? b.Op(Opcode::BitCastU32F32, {c}) : c);
            }
        };
        switch (type) {
        case Type::U32:
            return Out(value);
        case Type::F32:
            return Out(b.Op(Opcode::BitCastU32F32, {value}));
        case Type::U1:
            // Booleans have no defined memory layout in SPIR-V, so the result is written as 1 or
            // 0.
            return Out(b.Op(Opcode::SelectU32, {value, Value{1u}, Value{0u}}));
        case Type::U64:
            return ResultPair(b.Op(Opcode::UnpackUint2x32, {value}));
        case Type::U16:
            return Out(b.Op(Opcode::ConvertU32U16, {value}));
        case Type::U8:
            return Out(b.Op(Opcode::ConvertU32U8, {value}));
        case Type::F64:
            // Written low word first, the order in which DoublesAgree puts the value together
            // again.
            return ResultPair(b.Op(Opcode::UnpackDouble2x32, {value}));
        case Type::U32x2:
            return extract(Opcode::CompositeExtractU32x2, 2, false);
        case Type::U32x3:
            return extract(Opcode::CompositeExtractU32x3, 3, false);
        case Type::U32x4:
            return extract(Opcode::CompositeExtractU32x4, 4, false);
        case Type::F32x2:
            return extract(Opcode::CompositeExtractF32x2, 2, true);
        case Type::F32x3:
            return extract(Opcode::CompositeExtractF32x3, 3, true);
        case Type::F32x4:
            return extract(Opcode::CompositeExtractF32x4, 4, true);
        default:
            ADD_FAILURE() << "result type " << IR::NameOf(type);
        }
    }

    // Build returns these counts once the program is complete. The test uses them as the number of
    // words to fill and to compare per lane.
    u32 inputs = 0;
    u32 outputs = 0;

private:
    Value Pair() { return b.Op(Opcode::CompositeConstructU32x2, {In(), In()}); }
    void ResultPair(const Value& pair) {
        for (u32 i = 0; i < 2; ++i) {
            Out(b.Op(Opcode::CompositeExtractU32x2, {pair, Value{i}}));
        }
    }
    Value Address(u32 k) {
        // An index in words, not bytes, matching how the test indexes the mapped buffers as u32.
        // Valid in the GPU program only, because lane is not set otherwise.
        return b.Op(Opcode::IAdd32, {b.Op(Opcode::IMul32, {lane, Value{MAX_WORDS}}), Value{k}});
    }

    ProgramBuilder& b;
    bool gpu;
    Value lane;
};

// Builds the row's instruction; returns the number of input and output words.
std::pair<u32, u32> Build(ProgramBuilder& b, const DiffRow& row, bool gpu) {
    Io io{b, gpu};
    if (gpu) {
        b.Op(Opcode::Prologue);
    }
    std::vector<Value> args;
    for (size_t i = 0; i < IR::NumArgsOf(row.op); ++i) {
        if (row.immediates[i]) {
            // Becomes a literal operand in the instruction, for opcodes whose index or lane has to
            // be a constant.
            args.push_back(Value{*row.immediates[i]});
        } else {
            args.push_back(io.Arg(IR::ArgTypeOf(row.op, i)));
        }
    }
    // Inserting before end() appends the instruction after the loads that produce its arguments.
    // The iterator is dereferenced and its address taken because a Value refers to an instruction
    // by pointer.
    const Value result{&*b.entry->PrependNewInst(b.entry->end(), args, row.op)};
    io.Result(IR::TypeOf(row.op), result);
    return {io.inputs, io.outputs};
}

// Result type width of the input words, by position, for drawing inputs.
std::vector<Domain> InputDomains(const DiffRow& row) {
    std::vector<Domain> domains;
    for (size_t i = 0; i < IR::NumArgsOf(row.op); ++i) {
        if (row.immediates[i]) {
            // Build takes no input word for an immediate, so counting one here would shift the
            // domains of all later arguments.
            continue;
        }
        // The widths must agree with what Io::Arg consumes for the same type; types not listed
        // take one word.
        u32 words = 1;
        switch (IR::ArgTypeOf(row.op, i)) {
        case Type::U64:
        case Type::F64:
        case Type::U32x2:
        case Type::F32x2:
            words = 2;
            break;
        case Type::U32x3:
        case Type::F32x3:
            words = 3;
            break;
        case Type::U32x4:
        case Type::F32x4:
            words = 4;
            break;
        default:
            break;
        }
        for (u32 w = 0; w < words; ++w) {
            // Repeats the argument's domain for each of its words. Arguments of types U1, U64, U64
            // with domains Bool, Bits, Bits give five entries: Bool, then Bits four times.
            domains.push_back(row.domains[i]);
        }
    }
    return domains;
}

// Takes pointers to the low word of each pair. Apart from NaN the words themselves are compared,
// so +0 and -0 count as different here, unlike in FloatsAgree.
bool DoublesAgree(const u32* expected, const u32* actual) {
    const auto value = [](const u32* w) {
        return std::bit_cast<double>(u64{w[0]} | u64{w[1]} << 32);
    };
    if (std::isnan(value(expected)) && std::isnan(value(actual))) {
        return true;
    }
    return expected[0] == actual[0] && expected[1] == actual[1];
}

// Checks run from special to general: NaN, equality after flushing, infinities, then the error
// bounds. Each step relies on the earlier ones having removed its awkward cases.
bool FloatsAgree(u32 expected, u32 actual, const DiffRow& row) {
    const float e = std::bit_cast<float>(expected);
    const float a = std::bit_cast<float>(actual);
    // NaN matches NaN whatever the payload, but never a number. This comes first because every
    // later comparison involving a NaN would be false.
    if (std::isnan(e) || std::isnan(a)) {
        return std::isnan(e) && std::isnan(a);
    }
    // Denormal results may be flushed (no denormal mode is requested).
    const auto flush = [](float v) { return std::fpclassify(v) == FP_SUBNORMAL ? 0.0f : v; };
    // Both sides are flushed, so it does not matter which of them kept the denormal: an expected
    // 1e-40 agrees with an actual 0.
    const float fe = flush(e);
    const float fa = flush(a);
    // Also accepts zeros of opposite sign and infinities of the same sign, which leaves the next
    // check with genuine mismatches only.
    if (fe == fa) {
        return true;
    }
    // An infinity that did not compare equal is wrong whatever the tolerance, and the spacing
    // computed below has no meaning for it.
    if (std::isinf(fe) || std::isinf(fa)) {
        return false;
    }
    // The distance from the expected magnitude to the next float above it. At 1.0 this is 2^-23,
    // so a row with 3 ULP accepts a difference of about 3.6e-7.
    const double ulp = std::max(double(std::numeric_limits<float>::denorm_min()),
                                double(std::nextafter(std::fabs(fe), INFINITY) - std::fabs(fe)));
    const double diff = std::fabs(double(fe) - double(fa));
    // The absolute bound matters where the expected value is close to zero and an ULP becomes
    // tiny, such as sine near 0, log2 near 1 or a multiply-add that cancels.
    return diff <= row.abs_error || diff <= row.ulps * ulp;
}

using D = Domain;
// Placeholder in WithImm lists for an argument that stays a run-time input: {N, 5u} loads argument
// 0 and fixes argument 1 to 5.
constexpr std::nullopt_t N = std::nullopt;

DiffRow Exact(Opcode op, std::array<Domain, 6> domains = {}) {
    return DiffRow{.op = op, .domains = domains};
}
DiffRow ExactDouble(Opcode op, std::array<Domain, 6> domains) {
    return DiffRow{.op = op, .domains = domains, .compare = Compare::ExactDouble};
}
DiffRow Float(Opcode op, std::array<Domain, 6> domains, double ulps, const char* bound,
              double abs_error = 0) {
    return DiffRow{.op = op,
                   .domains = domains,
                   .compare = Compare::Float,
                   .ulps = ulps,
                   .abs_error = abs_error,
                   .bound = bound};
}
// Works on its own copy of the row, so it can wrap the result of either Exact or Float without
// losing the comparison settings.
DiffRow WithImm(DiffRow row, std::array<std::optional<u32>, 6> immediates) {
    row.immediates = immediates;
    return row;
}

// Built once on first use. The order of the rows is significant, because the test draws inputs for
// them one after another from a single generator; inserting or moving a row changes the inputs of
// those behind it.
const std::vector<DiffRow>& Rows() {
    static const std::vector<DiffRow> rows{
        // Floating point: exact where IEEE rounding is required.
        Float(Opcode::FPAdd32, {D::Float, D::Float}, 0, "correctly rounded"),
        Float(Opcode::FPSub32, {D::Float, D::Float}, 0, "correctly rounded"),
        Float(Opcode::FPMul32, {D::Float, D::Float}, 0, "correctly rounded"),
        Float(Opcode::FPDiv32, {D::Finite, D::Positive}, 3, "2.5 ULP for OpFDiv"),
        Float(Opcode::FPFma32, {D::Finite, D::Finite, D::Finite}, 2,
              "inherited from OpFMul and OpFAdd", 1e-3),
        Float(Opcode::FPAbs32, {D::Float}, 0, "exact"),
        Float(Opcode::FPNeg32, {D::Float}, 0, "exact"),
        Float(Opcode::FPMax32, {D::FloatNoNaN, D::FloatNoNaN}, 0, "exact"),
        Float(Opcode::FPMin32, {D::FloatNoNaN, D::FloatNoNaN}, 0, "exact"),
        Float(Opcode::FPMinTri32, {D::Float, D::Float, D::Float}, 0, "exact"),
        Float(Opcode::FPMaxTri32, {D::Float, D::Float, D::Float}, 0, "exact"),
        Float(Opcode::FPMedTri32, {D::Float, D::Float, D::Float}, 0, "exact"),
        Float(Opcode::FPRecip32, {D::Positive}, 3, "2.5 ULP for OpFDiv"),
        Float(Opcode::FPRecipSqrt32, {D::Positive}, 2, "2 ULP for InverseSqrt"),
        Float(Opcode::FPSqrt, {D::Positive}, 3, "inherited from 1/InverseSqrt"),
        Float(Opcode::FPSin, {D::Revolutions}, 0, "absolute 2^-11 in [-pi, pi]", 1.0 / 2048),
        Float(Opcode::FPCos, {D::Revolutions}, 0, "absolute 2^-11 in [-pi, pi]", 1.0 / 2048),
        Float(Opcode::FPExp2, {D::Revolutions}, 3, "3 + 2|x| ULP"),
        Float(Opcode::FPLog2, {D::Positive}, 3, "3 ULP, absolute 2^-21 near 1", 1.0 / (1 << 21)),
        Float(Opcode::FPLdexp, {D::Finite, D::Exponent}, 0, "exact"),
        Float(Opcode::FPSaturate32, {D::Float}, 0, "exact"),
        Float(Opcode::FPClamp32, {D::FloatNoNaN, D::FloatNoNaN, D::FloatNoNaN}, 0, "exact"),
        Float(Opcode::FPRoundEven32, {D::Float}, 0, "exact"),
        Float(Opcode::FPFloor32, {D::Float}, 0, "exact"),
        Float(Opcode::FPCeil32, {D::Float}, 0, "exact"),
        Float(Opcode::FPTrunc32, {D::Float}, 0, "exact"),
        Float(Opcode::FPFract32, {D::Finite}, 1, "inherited from x - floor(x)"),
        Exact(Opcode::FPOrdEqual32, {D::Float, D::Float}),
        Exact(Opcode::FPUnordNotEqual32, {D::Float, D::Float}),
        Exact(Opcode::FPOrdLessThan32, {D::Float, D::Float}),
        Exact(Opcode::FPUnordGreaterThanEqual32, {D::Float, D::Float}),
        Exact(Opcode::FPIsNan32, {D::Float}),
        Exact(Opcode::FPIsInf32, {D::Float}),
        ExactDouble(Opcode::FPAdd64, {D::Bits, D::Bits, D::Bits, D::Bits}),
        ExactDouble(Opcode::FPMul64, {D::Bits, D::Bits, D::Bits, D::Bits}),
        // Integer.
        Exact(Opcode::IAdd32, {D::Bits, D::Bits}),
        Exact(Opcode::ISub32, {D::Bits, D::Bits}),
        Exact(Opcode::IMul32, {D::Bits, D::Bits}),
        Exact(Opcode::IAdd64, {D::Bits, D::Bits}),
        Exact(Opcode::IMul64, {D::Bits, D::Bits}),
        Exact(Opcode::SMulHi, {D::Bits, D::Bits}),
        Exact(Opcode::UMulHi, {D::Bits, D::Bits}),
        Exact(Opcode::UDiv32, {D::Bits, D::NonZero}),
        Exact(Opcode::UMod32, {D::Bits, D::NonZero}),
        Exact(Opcode::INeg32, {D::Bits}),
        Exact(Opcode::IAbs32, {D::Bits}),
        Exact(Opcode::ShiftLeftLogical32, {D::Bits, D::Shift32}),
        Exact(Opcode::ShiftRightLogical32, {D::Bits, D::Shift32}),
        Exact(Opcode::ShiftRightArithmetic32, {D::Bits, D::Shift32}),
        Exact(Opcode::ShiftLeftLogical64, {D::Bits, D::Shift64}),
        Exact(Opcode::ShiftRightArithmetic64, {D::Bits, D::Shift64}),
        Exact(Opcode::BitwiseAnd32, {D::Bits, D::Bits}),
        Exact(Opcode::BitwiseOr64, {D::Bits, D::Bits}),
        Exact(Opcode::BitwiseXor32, {D::Bits, D::Bits}),
        Exact(Opcode::BitwiseNot32, {D::Bits}),
        Exact(Opcode::BitFieldInsert32, {D::Bits, D::Bits, D::Offset16, D::Offset16}),
        Exact(Opcode::BitFieldUExtract, {D::Bits, D::Offset16, D::Offset16}),
        Exact(Opcode::BitFieldSExtract, {D::Bits, D::Offset16, D::Offset16}),
        Exact(Opcode::BitReverse32, {D::Bits}),
        Exact(Opcode::BitCount32, {D::Bits}),
        Exact(Opcode::BitCount64, {D::Bits}),
        Exact(Opcode::FindSMsb32, {D::Bits}),
        Exact(Opcode::FindUMsb32, {D::Bits}),
        Exact(Opcode::FindUMsb64, {D::Bits}),
        Exact(Opcode::FindILsb32, {D::Bits}),
        Exact(Opcode::FindILsb64, {D::Bits}),
        Exact(Opcode::SMin32, {D::Bits, D::Bits}),
        Exact(Opcode::UMax32, {D::Bits, D::Bits}),
        Exact(Opcode::SMedTri32, {D::Bits, D::Bits, D::Bits}),
        Exact(Opcode::UMinTri32, {D::Bits, D::Bits, D::Bits}),
        Exact(Opcode::SLessThan32, {D::Bits, D::Bits}),
        Exact(Opcode::ULessThan64, {D::Bits, D::Bits}),
        Exact(Opcode::IEqual32, {D::Bits, D::Bits}),
        Exact(Opcode::SGreaterThanEqual64, {D::Bits, D::Bits}),
        // Logical and select.
        Exact(Opcode::LogicalOr, {D::Bool, D::Bool}),
        Exact(Opcode::LogicalXor, {D::Bool, D::Bool}),
        Exact(Opcode::LogicalNot, {D::Bool}),
        Exact(Opcode::SelectU32, {D::Bool, D::Bits, D::Bits}),
        Exact(Opcode::SelectU64, {D::Bool, D::Bits, D::Bits}),
        // Conversions.
        Exact(Opcode::ConvertU32F32, {D::Positive}),
        Exact(Opcode::ConvertS32F32, {D::Finite}),
        Float(Opcode::ConvertF32U32, {D::Bits}, 0, "correctly rounded"),
        Float(Opcode::ConvertF32S32, {D::Bits}, 0, "correctly rounded"),
        Exact(Opcode::ConvertU16U32, {D::Bits}),
        Exact(Opcode::ConvertS32S16, {D::Bits}),
        Exact(Opcode::ConvertS32S8, {D::Bits}),
        Exact(Opcode::ConvertU64U32, {D::Bits}),
        Exact(Opcode::ConvertF64F32, {D::Float}),
        // Packing.
        Exact(Opcode::PackUint2x16, {D::Bits}),
        Exact(Opcode::UnpackSint2x16, {D::Bits}),
        Exact(Opcode::PackUint4x8, {D::Bits}),
        Exact(Opcode::UnpackSint4x8, {D::Bits}),
        Exact(Opcode::PackHalf2x16, {D::Finite}),
        Float(Opcode::UnpackHalf2x16, {D::Bits}, 0, "exact"),
        Exact(Opcode::PackUnorm2x16, {D::Float}),
        Exact(Opcode::PackSnorm4x8, {D::Float}),
        Float(Opcode::UnpackUnorm4x8, {D::Bits}, 1, "division by 255"),
        Exact(Opcode::PackUnorm2_10_10_10, {D::Float}),
        Exact(Opcode::PackSnorm2_10_10_10, {D::Float}),
        Float(Opcode::UnpackSnorm2_10_10_10, {D::Bits}, 3, "2.5 ULP for OpFDiv"),
        Exact(Opcode::PackSint2_10_10_10, {D::Bits}),
        Exact(Opcode::UnpackUint2_10_10_10, {D::Bits}),
        Exact(Opcode::PackUfloat10_11_11, {D::Float}),
        Float(Opcode::UnpackUfloat10_11_11, {D::Bits}, 0, "exact"),
        // Composites.
        WithImm(Exact(Opcode::CompositeExtractU32x4, {D::Bits}), {N, 2u}),
        WithImm(Exact(Opcode::CompositeInsertU32x3, {D::Bits, D::Bits}), {N, N, 1u}),
        WithImm(Exact(Opcode::CompositeShuffleU32x4, {D::Bits, D::Bits}), {N, N, 7u, 0u, 5u, 2u}),
        WithImm(Float(Opcode::CompositeShuffleF32x2, {D::Float, D::Float}, 0, "exact"),
                {N, N, 3u, 0u}),
        // Wave operations.
        Exact(Opcode::ReadFirstLane, {D::Bits, D::Bool}),
        WithImm(Exact(Opcode::ReadLane, {D::Bits}), {N, 5u}),
        Exact(Opcode::Shuffle, {D::Bits, D::Lane}),
        WithImm(Exact(Opcode::ShuffleXor, {D::Bits}), {N, 3u}),
        WithImm(Exact(Opcode::QuadBroadcast, {D::Bits}), {N, 2u}),
        WithImm(Exact(Opcode::WriteLane, {D::Bits, D::Bits}), {N, N, 6u}),
        Exact(Opcode::Ballot, {D::Bool}),
        Exact(Opcode::InverseBallot, {D::LaneMask}),
        Exact(Opcode::BallotFindLsb, {D::LaneMask}),
        Exact(Opcode::GroupAny, {D::Bool}),
        // Rows added last leave the inputs the rows above draw unchanged.
        ExactDouble(Opcode::ConvertF64U32, {D::Bits}),
        ExactDouble(Opcode::ConvertF64S32, {D::Bits}),
    };
    return rows;
}

class SpirvDiff : public TestSupport::HarnessSuite {};

TEST_F(SpirvDiff, EvaluatorAndLavapipeAgree) {
    // Keeps the table from shrinking unnoticed, which would otherwise still pass.
    ASSERT_GE(Rows().size(), 60u);
    // The fixed seed repeats the same inputs on every run with the same standard library, so a
    // reported mismatch can be reproduced.
    std::mt19937 rng{20261214};
    constexpr int ROUNDS = 4;
    for (const DiffRow& row : Rows()) {
        SCOPED_TRACE(fmt::format("{} ({})", IR::NameOf(row.op), row.bound));
        ProgramBuilder eval_program;
        // The counts from the evaluator build hold for the GPU build too, since Io takes and
        // stores words in the same order for both.
        const auto [n_in, n_out] = Build(eval_program, row, false);
        ProgramBuilder gpu_program;
        Build(gpu_program, row, true);
        // Checked before any buffer is touched: a row needing more words would run into the slots
        // of the next lane.
        ASSERT_LE(n_in, MAX_WORDS);
        ASSERT_LE(n_out, MAX_WORDS);

        Info info = ComputeInfo();
        // Buffer 0 is the one In loads from and buffer 1 the one Out stores to. Their order here
        // has to match those handles and the bindings given to the dispatch below.
        for (int i = 0; i < 2; ++i) {
            info.buffers.push_back(TestBuffer(Type::U32, i == 1));
        }
        CollectFlags(gpu_program.SingleBlock(), info);
        // Every GPU program reads the lane number to compute its addresses, whichever opcode is
        // under test.
        info.uses_lane_id = true;
        RuntimeInfo runtime;
        // Puts all lanes into a single workgroup, so that the wave operations have the other lanes
        // to work with.
        runtime.hw.cs_info.workgroup_size = {DIFF_LANES, 1, 1};
        Bindings bindings;
        const std::vector<u32> words =
            EmitWithInfo(TestProfile(), runtime, gpu_program.program, info, bindings);
        // An invalid module must not reach the driver. Like the other ASSERT checks this leaves
        // the whole test, so the remaining rows do not run.
        ASSERT_EQ(TestSupport::ValidateSpirv(words), "") << TestSupport::DisassembleSpirv(words);

        const std::vector<Domain> domains = InputDomains(row);
        // Io::Arg and InputDomains work out the word count separately; this catches a type handled
        // differently by the two before the domains are indexed.
        ASSERT_EQ(domains.size(), n_in);
        auto& input = harness->CreateBuffer(DIFF_LANES * MAX_WORDS * 4);
        auto& output = harness->CreateBuffer(DIFF_LANES * MAX_WORDS * 4);
        for (int round = 0; round < ROUNDS; ++round) {
            // A new evaluator for each round, so no register contents carry over from the previous
            // one. The emitted module and the buffers are reused.
            IR::Test::IrEval eval{DIFF_LANES};
            for (u32 lane = 0; lane < DIFF_LANES; ++lane) {
                for (u32 k = 0; k < n_in; ++k) {
                    const u32 word = Draw(domains[k], rng);
                    // The same word goes to the register and to the buffer slot. Drawing twice
                    // would give the two sides different inputs.
                    eval.Registers(lane).vgpr[k] = word;
                    input.As<u32>()[lane * MAX_WORDS + k] = word;
                }
            }
            eval.Run(*eval_program.entry);
            const TestSupport::VkTestBinding binds[] = {{.binding = 0, .buffer = &input},
                                                        {.binding = 1, .buffer = &output}};
            const std::array<std::byte, 80> push{};
            harness->Dispatch(words, binds, push, 1);
            for (u32 lane = 0; lane < DIFF_LANES; ++lane) {
                for (u32 k = 0; k < n_out; ++k) {
                    const u32 expected = eval.Registers(lane).vgpr[OUT_BASE + k];
                    const u32 actual = output.As<u32>()[lane * MAX_WORDS + k];
                    const u32* lane_out = &output.As<u32>()[lane * MAX_WORDS];
                    const u32* lane_eval = &eval.Registers(lane).vgpr[OUT_BASE];
                    bool agree = expected == actual;
                    if (row.compare == Compare::ExactDouble) {
                        // Rounds k down to the start of its pair, so that both halves are judged
                        // as one double: words 2 and 3 both compare the pair starting at 2. A
                        // wrong double is therefore reported once for each word.
                        agree = DoublesAgree(lane_eval + (k & ~1u), lane_out + (k & ~1u));
                    } else if (row.compare == Compare::Float) {
                        agree = FloatsAgree(expected, actual, row);
                    }
                    if (!agree) {
                        std::string inputs;
                        for (u32 i = 0; i < n_in; ++i) {
                            // The registers still hold the drawn inputs, as the evaluated program
                            // writes only from OUT_BASE upwards.
                            inputs += fmt::format(" {:#010x}", eval.Registers(lane).vgpr[i]);
                        }
                        // Does not end the test, so one run lists every mismatching word across
                        // lanes, rounds and rows.
                        ADD_FAILURE() << fmt::format(
                            "lane {} word {}: evaluator {:#010x}, lavapipe {:#010x}; inputs{}",
                            lane, k, expected, actual, inputs);
                    }
                }
            }
        }
    }
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test
