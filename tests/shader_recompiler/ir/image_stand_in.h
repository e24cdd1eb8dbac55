#pragma once
// IrEval has no image model: tests of image translation and patching swap
// each image instruction for fixed values it can run, keeping the operands
// the instruction had so that they can still be evaluated.

#include <bit>
#include <string_view>
#include <vector>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::IR::Test {

// What a stood-in instruction returns: components 100..103 as floats,
// 200..203 as integers, 300 for a scalar.
inline constexpr f32 STAND_IN_F32 = 100.0f;
inline constexpr u32 STAND_IN_U32 = 200;
inline constexpr u32 STAND_IN_SCALAR = 300;

struct ImageCapture {
    Opcode op{};
    u32 flags = 0;
    std::vector<Value> args;
    std::vector<Value> handle_args; // the ImageHandle's, when argument 0 was one
};

inline bool IsImageOpcode(Opcode op) {
    const std::string_view name = NameOf(op);
    return name.starts_with("Image") && op != Opcode::ImageHandle;
}

inline Value StandInResult(IREmitter& ir, Type type) {
    switch (type) {
    case Type::F32x4:
        return ir.CompositeConstruct(ir.Imm32(STAND_IN_F32), ir.Imm32(STAND_IN_F32 + 1),
                                     ir.Imm32(STAND_IN_F32 + 2), ir.Imm32(STAND_IN_F32 + 3));
    case Type::U32x4:
        return ir.CompositeConstruct(ir.Imm32(STAND_IN_U32), ir.Imm32(STAND_IN_U32 + 1),
                                     ir.Imm32(STAND_IN_U32 + 2), ir.Imm32(STAND_IN_U32 + 3));
    case Type::U32:
        return ir.Imm32(STAND_IN_SCALAR);
    case Type::F32:
        return ir.Imm32(static_cast<f32>(STAND_IN_SCALAR));
    default:
        return {};
    }
}

// Replaces every image instruction of the block, in order.
inline std::vector<ImageCapture> StandInImages(Block& block) {
    std::vector<ImageCapture> captures;
    for (auto it = block.begin(); it != block.end(); ++it) {
        Inst& inst = *it;
        if (!IsImageOpcode(inst.GetOpcode())) {
            continue;
        }
        ImageCapture capture{inst.GetOpcode(), static_cast<u32>(inst.RawFlags()), {}, {}};
        for (size_t i = 0; i < inst.NumArgs(); ++i) {
            capture.args.push_back(inst.Arg(i));
        }
        const Value handle = capture.args.empty() ? Value{} : capture.args[0];
        if (!handle.IsImmediate() && handle.Inst()->GetOpcode() == Opcode::ImageHandle) {
            Inst* producer = handle.Inst();
            capture.handle_args = {producer->Arg(0), producer->Arg(1)};
        }
        IREmitter ir{block, it};
        const Value result = StandInResult(ir, inst.Type());
        if (inst.HasUses() && !result.IsEmpty()) {
            inst.ReplaceUsesWith(result);
        } else {
            inst.Invalidate();
        }
        captures.push_back(std::move(capture));
    }
    // Handles of instructions rewritten earlier have no users left either.
    for (Inst& inst : block) {
        if (inst.GetOpcode() == Opcode::ImageHandle && !inst.HasUses()) {
            inst.Invalidate();
        }
    }
    return captures;
}

inline u32 FloatBits(f32 value) {
    return std::bit_cast<u32>(value);
}

} // namespace Shader::IR::Test
