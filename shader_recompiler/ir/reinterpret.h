#pragma once
// Arithmetic that turns a value as the host reads it into the value a guest
// shader expects, and back, for formats the host cannot express directly.

#include "shader_recompiler/ir/ir_emitter.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::IR {

F32 ApplyGammaToLinear(IREmitter& ir, const F32& x);
F32 ApplyReadNumberConversion(IREmitter& ir, const F32& value, AmdGpu::NumberConversion conversion);
F32 ApplyWriteNumberConversion(IREmitter& ir, const F32& value,
                               AmdGpu::NumberConversion conversion);
Value ApplyReadNumberConversionVec4(IREmitter& ir, const Value& value,
                                    AmdGpu::NumberConversion conversion);
Value ApplyWriteNumberConversionVec4(IREmitter& ir, const Value& value,
                                     AmdGpu::NumberConversion conversion);
// Decodes components 0 to 2 from sRGB; component 3 stays.
Value ApplyForceDegamma(IREmitter& ir, const Value& value);

} // namespace Shader::IR
