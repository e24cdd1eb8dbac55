// Stand-in for the image half of resource patching until it is built: an
// image instruction reaching the pass stops the translation with a clear
// message instead of keeping descriptor dwords the back end cannot bind.
// The image half's own file replaces this one.

#include "common/assert.h"
#include "shader_recompiler/ir/passes/resource_patching.h"

namespace Shader::Optimization {

void BindImageResource(Descriptors&, const ResourceDiscovery& entry, const Profile&) {
    UNREACHABLE_MSG("Image resource patching is not built: cannot bind {}",
                    entry.inst->GetOpcode());
}

void PatchImageArgs(IR::Inst& inst, Info&, const Profile&) {
    UNREACHABLE_MSG("Image resource patching is not built: cannot patch {}", inst.GetOpcode());
}

} // namespace Shader::Optimization
