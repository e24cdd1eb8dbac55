// SPIR-V emission: a 500-instruction compute program (integer and float
// chains over buffer loads, stored at the end) goes through EmitSPIRV. The
// limit is the module builder alone writing the same instruction shapes
// directly (types, constants, loads, arithmetic, stores). Rounds of the two
// alternate; medians are compared. The aim is emission under 100 us.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/ir/pools.h"
#include "sirit/sirit.h"

using namespace Shader;
using namespace Shader::Backend::SPIRV;
using IR::Opcode;
using IR::Value;
using Clock = std::chrono::steady_clock;

namespace {

// Both the IR program and Direct size their loops from this value, so a change keeps the two sides
// in step. The report also divides time and bytes by it.
constexpr int INSTRUCTIONS = 500;
constexpr int ROUNDS = 31;

// Owns everything one emission needs. The blocks and instructions live in pools while program only
// points at them, and Emit makes program point at info, so the object must stay in place while it
// is used.
struct Shader500 {
    Pools pools;
    IR::Program program;
    Info info;
    RuntimeInfo runtime;

    Shader500() {
        IR::Block* block = pools.block_pool.Create(pools.inst_pool);
        program.blocks.push_back(block);
        // Inserting before block->end() appends, so instructions keep the order of the calls. The
        // returned Value refers to the new instruction, which lets a later call take it as an
        // operand.
        const auto op = [&](Opcode code, std::initializer_list<Value> args) {
            return Value{&*block->PrependNewInst(block->end(), code, args)};
        };
        op(Opcode::Prologue, {});
        Value u = op(Opcode::LoadBufferU32, {Value{0u}, Value{0u}});
        Value f = op(Opcode::LoadBufferF32, {Value{0u}, Value{1u}});
        // Counts the prologue and the two loads already added. The loop adds pairs while count + 2
        // stays below 500, so it runs 248 times and stops at 499; the two stores follow.
        int count = 3;
        constexpr Opcode INT_OPS[] = {Opcode::IAdd32, Opcode::BitwiseXor32, Opcode::IMul32,
                                      Opcode::ShiftLeftLogical32};
        constexpr Opcode FLOAT_OPS[] = {Opcode::FPAdd32, Opcode::FPMul32, Opcode::FPMax32,
                                        Opcode::FPSub32};
        for (int i = 0; count + 2 < INSTRUCTIONS; ++i, count += 2) {
            // Each result feeds the next step, so the whole chain leads to the final store. The
            // mask keeps the operand in 0 to 31, which is also a valid shift amount for a 32-bit
            // value: i = 3 gives 22, i = 5 gives 36 & 31 = 4.
            u = op(INT_OPS[i % 4], {u, Value{u32(i * 7 + 1) & 31}});
            f = op(FLOAT_OPS[i % 4], {f, Value{float(i) * 0.5f}});
        }
        op(Opcode::StoreBufferU32, {Value{1u}, Value{0u}, u});
        op(Opcode::StoreBufferF32, {Value{1u}, Value{1u}, f});
        // The syntax list carries the control flow: run the one block, then return. The node is
        // copied into the list, so it can be changed and pushed again.
        IR::AbstractSyntaxNode node{};
        node.type = IR::AbstractSyntaxNode::Type::Block;
        node.data.block = block;
        program.syntax_list.push_back(node);
        node.type = IR::AbstractSyntaxNode::Type::Return;
        program.syntax_list.push_back(node);
        info.sw_stage = SwStage::Compute;
        info.hw_stage = HwStage::cs;
        // Descriptors captured inline: element size 1 in dword 3.
        for (int i = 0; i < 2; ++i) {
            // Buffer 0 is only loaded from and buffer 1 only stored to, hence is_written is set
            // for the second alone.
            info.buffers.push_back({.sharp_source = SharpSource::PerDword,
                                    .inline_dwords = {0, 0, 0, 1u << 19},
                                    .used_types = u32(IR::Type::U32 | IR::Type::F32),
                                    .is_written = u8(i == 1)});
        }
        runtime.hw.cs_info.workgroup_size = {64, 1, 1};
        runtime.stage_word = 0; // flush denormals: warned once, not per module
    }

    size_t Emit() {
        // Bindings and profile are made anew on each call, so no round starts from binding state
        // left by the one before.
        Backend::Bindings bindings;
        Profile profile;
        profile.support_fp32_signed_zero_nan_preserve = true;
        program.info = &info;
        return EmitSPIRV(profile, runtime, program, bindings).size();
    }
};

// The same shapes written straight through the builder.
size_t Direct() {
    Sirit::Module m{0x10600};
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    m.AddCapability(spv::Capability::Shader);
    const Sirit::Id void_id = m.OpTypeVoid();
    const Sirit::Id u32_id = m.OpTypeInt(32, false);
    const Sirit::Id f32_id = m.OpTypeFloat(32);
    // The storage buffer is a struct holding one runtime array. Its 4-byte stride, zero offset and
    // Block decoration give the explicit layout Vulkan requires.
    const Sirit::Id array = m.OpTypeRuntimeArray(u32_id);
    m.Decorate(array, spv::Decoration::ArrayStride, 4U);
    const Sirit::Id block = m.OpTypeStruct(array);
    m.Decorate(block, spv::Decoration::Block);
    m.MemberDecorate(block, 0, spv::Decoration::Offset, 0U);
    // Two pointer types are needed: one to the whole block for the variable, one to a single u32
    // for the access chains.
    const Sirit::Id ptr = m.OpTypePointer(spv::StorageClass::StorageBuffer, block);
    const Sirit::Id elem = m.OpTypePointer(spv::StorageClass::StorageBuffer, u32_id);
    const Sirit::Id var = m.AddGlobalVariable(ptr, spv::StorageClass::StorageBuffer);
    m.Decorate(var, spv::Decoration::Binding, 0U);
    m.Decorate(var, spv::Decoration::DescriptorSet, 0U);
    const Sirit::Id main =
        m.OpFunction(void_id, spv::FunctionControlMask::MaskNone, m.OpTypeFunction(void_id));
    m.AddLabel();
    // Serves as both the member index and the element index, so all the loads and stores address
    // the first dword.
    const Sirit::Id zero = m.Constant(u32_id, 0U);
    Sirit::Id u = m.OpLoad(u32_id, m.OpAccessChain(elem, var, zero, zero));
    // The array holds u32, so the float is loaded as an integer and bitcast, and cast back before
    // its store.
    Sirit::Id f = m.OpBitcast(f32_id, m.OpLoad(u32_id, m.OpAccessChain(elem, var, zero, zero)));
    // The bound repeats the count of Shader500: 3 + 2 * i + 2 < 500 holds for i up to 247, again
    // 248 pairs.
    for (int i = 0; 3 + 2 * i + 2 < INSTRUCTIONS; ++i) {
        u = m.OpIAdd(u32_id, u, m.Constant(u32_id, u32(i * 7 + 1) & 31));
        f = m.OpFAdd(f32_id, f, m.Constant(f32_id, float(i) * 0.5f));
        // Forbids fusing this operation with others, and costs one decoration per float step.
        m.Decorate(f, spv::Decoration::NoContraction);
    }
    m.OpStore(m.OpAccessChain(elem, var, zero, zero), u);
    m.OpStore(m.OpAccessChain(elem, var, zero, zero), m.OpBitcast(u32_id, f));
    m.OpReturn();
    m.OpFunctionEnd();
    // From SPIR-V 1.4 on, the interface must list the global variables the entry point uses,
    // storage buffers included, so var is passed here.
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", var);
    m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, 64U, 1U, 1U);
    return m.Assemble().size();
}

// f returns only a word count, so freeing the module and its words falls inside the measured time.
// The count leaves through words.
template <typename F>
double Micros(F&& f, size_t& words) {
    const auto start = Clock::now();
    words = f();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's samples in order. With 31 rounds it picks v[15],
// the true middle; v must not be empty.
double Median(std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
}

} // namespace

int main() {
    Shader500 shader;
    std::vector<double> emit, direct;
    size_t emit_words = 0, direct_words = 0;
    // Running both sides in each round spreads a slow spell of the machine over both sets of
    // samples.
    for (int round = 0; round < ROUNDS; ++round) {
        emit.push_back(Micros([&] { return shader.Emit(); }, emit_words));
        direct.push_back(Micros(Direct, direct_words));
    }
    const double e = Median(emit);
    const double d = Median(direct);
    std::printf("EmitSPIRV, %d IR instructions: %.1f us (%.3f us per instruction), %zu words "
                "(%.1f bytes per instruction)\n",
                INSTRUCTIONS, e, e / INSTRUCTIONS, emit_words,
                4.0 * double(emit_words) / INSTRUCTIONS);
    std::printf("builder alone, same shapes: %.1f us, %zu words\n", d, direct_words);
    std::printf("ratio to the builder alone: %.2f\n", e / d);
    std::printf("ratio to the 100 us aim: %.2f\n", e / 100.0);
    return 0;
}
