#pragma once
// Small IR programs for back-end tests: one block ending in a return, the
// information flags the translator would set, and emission with checks.

#include <initializer_list>
#include <vector>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Backend::SPIRV::Test {

class ProgramBuilder {
public:
    ProgramBuilder();

    IR::Block* NewBlock();
    // Appends an instruction to the block and returns its value.
    IR::Value Op(IR::Block* block, IR::Opcode op, std::initializer_list<IR::Value> args = {},
                 u32 flags = 0);
    IR::Value Op(IR::Opcode op, std::initializer_list<IR::Value> args = {}, u32 flags = 0) {
        return Op(entry, op, args, flags);
    }
    // The entry block followed by a return: the syntax list of one block.
    IR::Program& SingleBlock();

    Pools pools; // first: the blocks below live in it
    IR::Program program;
    IR::Block* entry;
};

// Flags the information collection would set for these instructions.
void CollectFlags(const IR::Program& program, Info& info);

// An empty compute stage.
Info ComputeInfo();

// Resources whose descriptors were captured at translation, as the
// translator records constant ones.
void SetSharp(BufferResource& resource, const AmdGpu::Buffer& sharp);
void SetSharp(ImageResource& resource, const AmdGpu::Image& sharp);
BufferResource TestBuffer(IR::Type used_types, bool is_written, u32 element_size = 1,
                          BufferKind kind = BufferKind::Guest);

// Emits the program with this information record attached.
std::vector<u32> EmitWithInfo(const Profile& profile, const RuntimeInfo& runtime,
                              IR::Program& program, Info info, Bindings& bindings);

// Lavapipe-like device profile.
Profile TestProfile();

} // namespace Shader::Backend::SPIRV::Test
