// Image opcodes: their emitters and image declarations are a later step;
// until then a shader that uses one stops with the opcode's name.

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

#define IMAGE_STUB(name)                                                                           \
    void Emit##name(EmitContext&) {                                                                \
        UNREACHABLE_MSG("{} is not emitted by this back end yet", #name);                          \
    }
IMAGE_STUB(ImageHandle)
IMAGE_STUB(ImageSampleRaw)
IMAGE_STUB(ImageSampleImplicitLod)
IMAGE_STUB(ImageSampleExplicitLod)
IMAGE_STUB(ImageSampleDrefImplicitLod)
IMAGE_STUB(ImageSampleDrefExplicitLod)
IMAGE_STUB(ImageGather)
IMAGE_STUB(ImageGatherDref)
IMAGE_STUB(ImageQueryDimensions)
IMAGE_STUB(ImageQueryLod)
IMAGE_STUB(ImageGradient)
IMAGE_STUB(ImageRead)
IMAGE_STUB(ImageWrite)
IMAGE_STUB(CubeFaceIndex)
IMAGE_STUB(CubeFaceCoordS)
IMAGE_STUB(CubeFaceCoordT)
IMAGE_STUB(CubeFaceMajorAxis)
#undef IMAGE_STUB

// The translator rewrites these before emission.
void EmitImageAtomicInc32(EmitContext&) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}
void EmitImageAtomicDec32(EmitContext&) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}

} // namespace Shader::Backend::SPIRV
