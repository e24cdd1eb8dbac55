#pragma once
// What the hull and domain transforms share: the region a marked
// shared-memory access points into and control-point attribute addressing.

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::Optimization::Tess {

// Region kinds a shared-memory access is marked with.
enum RegionKind : u32 {
    InputControlPoints = 0,
    OutputControlPoints = 1,
    PatchConstants = 2,
};

// Tessellation constants by dword index.
enum ConstantIndex : u32 {
    InputCpStride = 0,
    OutputCpStride = 1,
    OutputCpTerm = 2,
    OutputCpBase = 3,
    PatchConstBase = 5,
    LastConstant = 8,
};

// A hull that hands each input control point through unchanged.
bool IsPassThroughHull(const RuntimeInfo& runtime_info);

u32 GetAttributeRegionKind(const IR::Inst* access, const Info& info,
                           const RuntimeInfo& runtime_info);

// The attribute dword at a byte address of control points stride bytes apart,
// each of 16-byte attributes.
IR::F32 ReadTessControlPointAttribute(IR::U32 address, u32 stride, IR::IREmitter& ir, u32 dword,
                                      bool output);

// The address with addends that are multiples of the stride dropped, for
// taking it modulo the stride.
IR::U32 TryOptimizeAddressModulo(IR::U32 address, u32 stride, IR::IREmitter& ir);

// (attribute, component) of the byte address within one control point.
std::pair<IR::U32, IR::U32> AttributeOfAddress(IR::IREmitter& ir, const IR::U32& address,
                                               u32 stride);

// Generic patch component n.
IR::Patch GenericPatch(u32 component);

// The stored 32-bit value as a float, reusing the float it was cast from.
IR::F32 AsFloat(IR::IREmitter& ir, const IR::Value& value);

} // namespace Shader::Optimization::Tess
