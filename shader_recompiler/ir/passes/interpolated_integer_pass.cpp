// Interpolation can leave a parameter that the guest meant as an integer
// just below it; truncating it then gives the integer below. Values about to
// be truncated, floored or converted to integers are nudged up by 2^-16.

#include <atomic>
#include <bit>
#include <cstdio>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;

constexpr u32 NUDGE_BITS = 0x3F800080; // 1 + 2^-16
constexpr u32 MAX_REPORTED_SHADERS = 32;

bool Truncates(Opcode op) {
    return op == Opcode::FPFloor32 || op == Opcode::FPTrunc32 || op == Opcode::ConvertS32F32 ||
           op == Opcode::ConvertU32F32;
}

bool IsInterpolatedParameter(const IR::Value& value) {
    if (value.IsImmediate()) {
        return false;
    }
    const IR::Inst& producer = *value.Inst();
    if (producer.GetOpcode() != Opcode::GetAttribute) {
        return false;
    }
    const auto attribute = static_cast<u32>(producer.Arg(0).AttributeValue());
    return attribute >= static_cast<u32>(IR::Attribute::Param0) &&
           attribute <= static_cast<u32>(IR::Attribute::Param31);
}

} // namespace

void InterpolatedIntegerPass(IR::Program& program) {
    u32 truncations = 0;
    for (IR::Block* block : program.blocks) {
        for (IR::Inst& inst : *block) {
            if (!Truncates(inst.GetOpcode()) || !IsInterpolatedParameter(inst.Arg(0))) {
                continue;
            }
            IR::IREmitter ir{inst};
            const IR::F32 nudged{
                ir.FPMul(IR::F32{inst.Arg(0)}, ir.Imm32(std::bit_cast<f32>(NUDGE_BITS)))};
            inst.SetArg(0, nudged);
            ++truncations;
        }
    }
    if (truncations == 0) {
        return;
    }
    static std::atomic<u32> logged{0};
    if (logged.fetch_add(1) < MAX_REPORTED_SHADERS) {
        std::printf("Shader: interpolated integer fix, %u truncations in %016llx\n", truncations,
                    static_cast<unsigned long long>(program.info ? program.info->pgm_hash : 0));
    }
}

} // namespace Shader::Optimization
