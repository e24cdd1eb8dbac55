#pragma once
// Resource patching: the descriptors found by resource discovery become
// bindings of the information record, and every resource instruction names
// its binding by number instead of carrying descriptor dwords.
//
// The pass walks the discovery list twice: the first walk creates the
// bindings, the second rewrites addresses and operands for them. Buffers are
// handled in resource_patching_pass.cpp; the image half is the seam below.

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/resource_discovery.h"

namespace Shader::Optimization {

void ResourcePatchingPass(Info& info, const ResourceList& resources, const Profile& profile);

// The binding lists of one record. Add returns the index of an equal record,
// with the new record's access merged into it, or appends the record.
class Descriptors {
public:
    explicit Descriptors(Info& info_) : info{info_} {}

    u32 Add(const BufferResource& desc);

    Info& info;
};

// The flat-buffer dword a descriptor dword is read from, or 0xFFFF when the
// read was not flattened.
u16 SharpLocationFromSource(const IR::Inst& inst);

// Second walk for one buffer instruction: the address becomes an element
// index (or byte address) into the binding in argument 0.
void PatchBufferArgs(IR::Inst& inst, const Info& info);
IR::U32 CalculateBufferAddress(IR::IREmitter& ir, const IR::Inst& inst, const Info& info,
                               const AmdGpu::Buffer& buffer, u32 stride);
// A 64-bit addressed load through a base-less V# read straight from guest
// memory; true when the load was replaced.
bool PatchInlineBufferLoad(IR::Inst& inst, const BufferResource& desc,
                           const AmdGpu::Buffer& buffer);

// ---- Image half -----------------------------------------------------------
// Implemented beside the image translation. First walk: binds the image (and
// sampler) of one discovery entry and sets argument 0 of its instruction.
void BindImageResource(Descriptors& descriptors, const ResourceDiscovery& entry,
                       const Profile& profile);
// Second walk: rewrites one image instruction's operands for its binding.
void PatchImageArgs(IR::Inst& inst, Info& info, const Profile& profile);

} // namespace Shader::Optimization

namespace Shader::IR {

// Component 0..2 (index, voffset, soffset) of a buffer instruction's address.
U32 GetBufferAddressComponent(const Inst& inst, u32 component);

} // namespace Shader::IR
