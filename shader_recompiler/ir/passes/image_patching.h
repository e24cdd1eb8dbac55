#pragma once
// Resource patching, image half: the steps below the two entry points that
// resource_patching.h declares, exposed for their tests.

#include "shader_recompiler/ir/passes/resource_patching.h"
#include "video_core/amdgpu/resource.h"

namespace Shader::Optimization {

// Decodes the raw address words of an ImageSampleRaw into a typed sample,
// gather, gradient or multisample read, and applies the result conversions.
void PatchImageSampleArgs(IR::Inst& inst, Info& info, const ImageResource& image_res,
                          const AmdGpu::Image& image, const Profile& profile);

// A cube is bound as a 2D array: GCN's face coordinates (1..2) and its
// slice * 8 + face layer become 2D array coordinates and layer.
IR::Value FixCubeCoords(IR::IREmitter& ir, const AmdGpu::Image& image, const IR::F32& x,
                        const IR::F32& y, const IR::F32& face);

// The image type a binding is accessed as: multisampling folded away when it
// is off, arrays accessed without DA as their single-layer type.
u32 EffectiveImageType(const AmdGpu::Image& image, bool is_array);

} // namespace Shader::Optimization
