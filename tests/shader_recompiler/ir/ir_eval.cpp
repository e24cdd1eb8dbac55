#include "ir_eval.h"

#include <bit>
#include <cmath>
#include <functional>
#include <span>

#include <gtest/gtest.h>

namespace Shader::IR::Test {

namespace {

using Args = std::span<const LaneValue>;
using Ref = std::function<LaneValue(Args)>;

f32 F(const LaneValue& v, int i = 0) {
    return std::bit_cast<f32>(v.words[i]);
}
s32 S(const LaneValue& v) {
    return s32(v.words[0]);
}
LaneValue W(u32 w) {
    return LaneValue{{w, 0, 0, 0}};
}
LaneValue Fv(f32 f) {
    return W(std::bit_cast<u32>(f));
}
LaneValue Bool(bool b) {
    return W(b ? 1 : 0);
}

// Float to integer as the GCN conversions do: NaN gives 0, out-of-range
// values saturate.
u32 ToU32(f32 f) {
    if (std::isnan(f) || f <= 0.0f) {
        return 0;
    }
    return f >= 4294967296.0f ? 0xFFFFFFFFu : u32(f);
}
s32 ToS32(f32 f) {
    if (std::isnan(f)) {
        return 0;
    }
    if (f >= 2147483648.0f) {
        return 0x7FFFFFFF;
    }
    return f <= -2147483648.0f ? s32(0x80000000u) : s32(f);
}

const std::unordered_map<Opcode, Ref>& References() {
    static const std::unordered_map<Opcode, Ref> table{
        {Opcode::BitCastU32F32, [](Args a) { return a[0]; }},
        {Opcode::BitCastF32U32, [](Args a) { return a[0]; }},
        {Opcode::IAdd32, [](Args a) { return W(a[0].words[0] + a[1].words[0]); }},
        {Opcode::ISub32, [](Args a) { return W(a[0].words[0] - a[1].words[0]); }},
        {Opcode::IMul32, [](Args a) { return W(a[0].words[0] * a[1].words[0]); }},
        {Opcode::BitwiseAnd32, [](Args a) { return W(a[0].words[0] & a[1].words[0]); }},
        {Opcode::BitwiseOr32, [](Args a) { return W(a[0].words[0] | a[1].words[0]); }},
        {Opcode::BitwiseXor32, [](Args a) { return W(a[0].words[0] ^ a[1].words[0]); }},
        {Opcode::ConvertF32S32, [](Args a) { return Fv(f32(S(a[0]))); }},
        {Opcode::ConvertF32U32, [](Args a) { return Fv(f32(a[0].words[0])); }},
        {Opcode::ConvertS32F32, [](Args a) { return W(u32(ToS32(F(a[0])))); }},
        {Opcode::ConvertU32F32, [](Args a) { return W(ToU32(F(a[0]))); }},
        {Opcode::FPAdd32, [](Args a) { return Fv(F(a[0]) + F(a[1])); }},
        {Opcode::FPSub32, [](Args a) { return Fv(F(a[0]) - F(a[1])); }},
        {Opcode::FPMul32, [](Args a) { return Fv(F(a[0]) * F(a[1])); }},
        {Opcode::FPDiv32, [](Args a) { return Fv(F(a[0]) / F(a[1])); }},
        {Opcode::FPPow, [](Args a) { return Fv(std::pow(F(a[0]), F(a[1]))); }},
        {Opcode::FPClamp32,
         [](Args a) { return Fv(std::fmin(std::fmax(F(a[0]), F(a[1])), F(a[2]))); }},
        {Opcode::FPOrdGreaterThan32, [](Args a) { return Bool(F(a[0]) > F(a[1])); }},
        {Opcode::SelectF32, [](Args a) { return a[0].words[0] ? a[1] : a[2]; }},
        {Opcode::SelectU32, [](Args a) { return a[0].words[0] ? a[1] : a[2]; }},
        {Opcode::CompositeExtractF32x4, [](Args a) { return W(a[0].words[a[1].words[0]]); }},
        {Opcode::CompositeConstructF32x4,
         [](Args a) {
             return LaneValue{{a[0].words[0], a[1].words[0], a[2].words[0], a[3].words[0]}};
         }},
    };
    return table;
}

LaneValue Immediate(const Value& value) {
    switch (value.Type()) {
    case Type::U1:
        return Bool(value.U1());
    case Type::U32:
        return W(value.U32());
    case Type::F32:
        return Fv(value.F32());
    case Type::U64: {
        const u64 v = value.U64();
        return LaneValue{{u32(v), u32(v >> 32), 0, 0}};
    }
    default:
        ADD_FAILURE() << "no lane value for an immediate of type " << NameOf(value.Type());
        return {};
    }
}

} // namespace

void IrEval::Run(const Block& block) {
    for (const Inst& inst : block) {
        const auto it = References().find(inst.GetOpcode());
        if (it == References().end()) {
            ADD_FAILURE() << "no reference for " << NameOf(inst.GetOpcode());
            return;
        }
        std::vector<LaneValue> lanes(lane_count);
        std::vector<LaneValue> args(inst.NumArgs());
        for (u32 lane = 0; lane < lane_count; ++lane) {
            for (size_t i = 0; i < args.size(); ++i) {
                args[i] = Get(inst.Arg(i), lane);
            }
            lanes[lane] = it->second(args);
        }
        results[&inst] = std::move(lanes);
    }
}

LaneValue IrEval::Get(const Value& value, u32 lane) const {
    if (!value.IsImmediate()) {
        const auto it = results.find(value.Inst());
        if (it == results.end()) {
            ADD_FAILURE() << "value used before it was computed";
            return {};
        }
        return it->second[lane];
    }
    return Immediate(value);
}

f32 IrEval::F32(const Value& value, u32 lane) const {
    return std::bit_cast<f32>(Get(value, lane).words[0]);
}

} // namespace Shader::IR::Test
