// Declarations made once per shader: types, constants, built-ins, push
// constants, shared memory, buffer views and the module's helper functions.

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv_per_vertex.h"
#include "shader_recompiler/backend/spirv/motion_vectors.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {

// DMA shaders turn guest addresses into host pointers in get_bda_pointer and load through them, so
// the constructor must pick the physical addressing model for them.
bool NeedsDeviceAddresses(const Info& info) {
    return info.uses_dma;
}

// A vertex stage capturing object motion reads the per-draw record and the
// position buffer through addresses in the push block.
bool MotionAddresses(const Info& info, const RuntimeInfo& runtime_info) {
    // The answer changes the shape of the push block, which belongs to the shared common start, so
    // CommonStartTag carries it as a bit. It doesn't depend on whether capture is active at this
    // moment; captures_motion holds that separately.
    return info.hw_stage == HwStage::vs && runtime_info.hw.vs_info.object_motion != 0;
}

// What the common start depends on, as the builder's resume tag (never 0).
u64 CommonStartTag(const Profile& profile, const RuntimeInfo& runtime_info, const Info& info) {
    // The version sits in bits 8 and up, the flags in bits 1 to 3, and bit 0 is set so the tag
    // can't be 0. Version 0x10600 with only fp16 gives 0x1060003. Any new condition that
    // DefineArithmeticTypes or DefinePushDataBlock tests needs its own bit here, or a shader would
    // be handed a start declared for a different shape.
    const auto bit = [](bool set, u32 at) { return set ? u64{1} << at : 0; };
    return u64{profile.supported_spirv} << 8 | bit(info.uses_fp16, 1) | bit(info.uses_fp64, 2) |
           bit(MotionAddresses(info, runtime_info), 3) | 1;
}

// Byte offsets of the push block; each offset word packs four slots.
constexpr u32 OFFSETS_BASE = 16;
// Between OFFSETS_BASE and this offset there are 56 bytes, room for 14 offset words or 56 one-byte
// slots. Raising NUM_OFFSET_SLOTS past that would make the offset words overlap this member.
constexpr u32 MOTION_PARAM_OFFSET = 72;
constexpr u32 SCENE_SIZE_OFFSET = 76;

// Gives fixed debug names to the special buffers. Guest buffers return an empty view, which
// DefineBuffer takes as the request for a numbered name.
std::string_view BufferName(BufferKind kind) {
    switch (kind) {
    case BufferKind::Flatbuf:
        return "srt_flatbuf";
    case BufferKind::BdaPagetable:
        return "bda_pagetable";
    case BufferKind::FaultBuffer:
        return "fault_buffer";
    case BufferKind::GdsBuffer:
        return "gds_buffer";
    case BufferKind::SharedMemory:
        return "ssbo_shmem";
    case BufferKind::ClipPlanes:
        return "clip_planes";
    case BufferKind::Guest:
        break;
    }
    // Reached for Guest, and for a value outside the enum.
    return {};
}

// "<prefix><number><suffix>" built on the stack: names are made for every
// shader, most of them from a handful of fixed shapes.
class NumberedName {
public:
    // The buffer holds 64 characters in total. A suffix that no longer fits after the number trips
    // the assert in Append.
    NumberedName(std::string_view prefix, u64 number, std::string_view suffix = {}) {
        Append(prefix);
        size =
            std::to_chars(text.data() + size, text.data() + text.size(), number).ptr - text.data();
        Append(suffix);
    }
    // The view points into this object, so it may only be used while the object lives. Passing a
    // temporary straight to Name works because the temporary lasts until the end of the full call
    // expression.
    operator std::string_view() const { return {text.data(), size}; }

private:
    void Append(std::string_view part) {
        ASSERT(size + part.size() <= text.size());
        std::copy(part.begin(), part.end(), text.data() + size);
        size += part.size();
    }
    // Left uninitialised on purpose of cost: only the first size characters are ever exposed.
    std::array<char, 64> text;
    std::size_t size = 0;
};

} // namespace

// The base class is built before any member, so its arguments use the constructor's parameters and
// not info or profile. The calls in the body are ordered too: the common start has to claim id 1,
// inputs and outputs use the types it declares, and DefineFunctions comes last because its helpers
// read the buffer views and their recorded indices.
EmitContext::EmitContext(const Profile& profile_, const RuntimeInfo& runtime_info_,
                         const Info& info_, Bindings& bindings_)
    : Sirit::Module(profile_.supported_spirv, CommonStartTag(profile_, runtime_info_, info_)),
      info{info_}, runtime_info{runtime_info_}, profile{profile_}, hw_stage{info_.hw_stage},
      l_stage{info_.sw_stage}, bindings{bindings_} {
    // The address is sampled once and the answer kept, because it can change while the shader is
    // being translated. The memory model below and the motion outputs in DefineOutputs must agree
    // on it. HasMotionAddresses fixes the push block's layout on its own, so this value needn't be
    // part of the common start's tag.
    captures_motion = l_stage == SwStage::Vertex && HasMotionAddresses() &&
                      MotionVectors::positions_address.load(std::memory_order_relaxed) != 0;
    // Two characters for the prefix and sixteen for the hash: a 64-bit value never needs more than
    // sixteen hexadecimal digits, so to_chars can't run out of room. Leading zeros aren't written.
    std::array<char, 2 + 16> hash_text{'0', 'x'};
    const auto hash_end =
        std::to_chars(hash_text.data() + 2, hash_text.data() + hash_text.size(), info.pgm_hash, 16);
    DefineCommonStart(std::string_view(hash_text.data(), hash_end.ptr));
    // Pointers made from plain integers are only legal under PhysicalStorageBuffer64, so both
    // users of raw addresses, DMA and motion capture, select it. Everything else stays with
    // logical addressing.
    SetMemoryModel(NeedsDeviceAddresses(info) || CapturesMotion()
                       ? spv::AddressingModel::PhysicalStorageBuffer64
                       : spv::AddressingModel::Logical,
                   spv::MemoryModel::GLSL450);
    DefineInputs();
    DefineOutputs();
    DefineSharedMemory();
    DefineBuffers();
    DefineImages();
    DefineFunctions();
}

EmitContext::~EmitContext() = default;

// A common start, kept under the tag of everything it depends on.
struct EmitContext::CommonStart {
    // An entry is found again by this value alone, so equal tags must mean identical declarations.
    u64 tag;
    Sirit::Module module;
    // The ids are only meaningful together with the module above: a copied or resumed module keeps
    // the same numbering, so the stored ids can be taken over unchanged.
    CommonIds ids;
    boost::container::small_vector<Id, 16> interfaces;
};

// Either reuses the declarations that are the same for every shader of one shape, or makes them
// and keeps a copy. On reuse there are two routes: the builder has already resumed at the saved
// point, or the kept module is copied in and a new resume point is set. Both end with the ids, the
// interface list and this shader's own hash text restored.
void EmitContext::DefineCommonStart(std::string_view hash_text) {
    // A few shapes per thread: one per profile and float-width mix in use.
    constexpr std::size_t KEPT_STARTS = 8;
    // Being thread-local, the list and its counter need no lock, and each thread builds its own
    // starts.
    thread_local std::vector<std::unique_ptr<CommonStart>> starts;
    thread_local std::size_t next_replaced = 0;
    const u64 tag = CommonStartTag(profile, runtime_info, info);
    for (const auto& start : starts) {
        if (start->tag != tag) {
            continue;
        }
        // The builder resumed where the last module of this thread, of the
        // same start, saved its point; else the start is copied.
        if (!Resumed()) {
            CopyFrom(start->module);
            SaveResumePoint(tag);
        }
        // Assigns only the CommonIds part of the context. The interface list has to follow it,
        // since the push block's variable was registered while the start was first built.
        static_cast<CommonIds&>(*this) = start->ids;
        interfaces = start->interfaces;
        // The string is the one thing in the start that differs between shaders of one shape.
        // Without this the module would carry the hash of the shader that first built the start.
        SetStringText(Id{1}, hash_text);
        return;
    }
    if (Resumed()) {
        // The resume point is saved for the tag that was just found or is being stored, so the
        // list should hold an entry for it. Continuing without its ids would leave every common
        // type unset.
        UNREACHABLE_MSG("Resumed a common start no longer kept");
    }
    // The shader's hash is the module's first id; a copy rewrites its text.
    if (OpString(hash_text) != Id{1}) {
        UNREACHABLE_MSG("Common start on a module that is not new");
    }
    AddCapability(spv::Capability::Shader);
    DefineArithmeticTypes();
    DefinePushDataBlock();
    auto start = std::make_unique<CommonStart>();
    start->tag = tag;
    // The snapshot is taken before the shader's own inputs, outputs and resources are declared.
    // Anything added to the module above this point becomes part of every later shader with the
    // same tag.
    start->module.CopyFrom(*this);
    start->ids = *this;
    start->interfaces = interfaces;
    SaveResumePoint(tag);
    if (starts.size() < KEPT_STARTS) {
        starts.push_back(std::move(start));
    } else {
        // Once eight starts are kept, the slots are overwritten in turn: the ninth shape replaces
        // slot 0, the tenth slot 1. A shape that was replaced is simply built again when it next
        // appears.
        starts[next_replaced++ % KEPT_STARTS] = std::move(start);
    }
}

// Remembers the block being filled, which a phi needs as the parent of a value. Opening a block
// through the base class directly would leave last_label pointing at an earlier one.
Id EmitContext::AddLabel(Id label) {
    last_label = Sirit::Module::AddLabel(label);
    return last_label;
}

// Instruction results use the id stored on the instruction when it was emitted, so the instruction
// must have been translated before its users ask for it. Immediates become constants of the
// matching type. A void value gives an invalid id.
Id EmitContext::Def(const IR::Value& value) {
    if (!value.IsImmediate()) {
        return Id{value.Inst()->Definition()};
    }
    switch (value.Type()) {
    case IR::Type::Void:
        return Id{};
    case IR::Type::U1:
        return value.U1() ? true_value : false_value;
    case IR::Type::U32:
        return ConstU32(value.U32());
    case IR::Type::U64:
        return Constant(U64, value.U64());
    case IR::Type::F32:
        return Constant(F32[1], value.F32());
    case IR::Type::F64:
        // F64[1] is declared only when the shader is marked as using fp64. A lone 64-bit float
        // immediate may still turn up, so its type is then requested here.
        return Constant(F64[1].IsValid() ? F64[1] : OpTypeFloat(64), value.F64());
    case IR::Type::StringLiteral:
        return OpString(value.StringLiteral());
    default:
        UNREACHABLE_MSG("Immediate type {}", value.Type());
    }
}

// Registers the variable in the interfaces list as well as declaring it. From SPIR-V 1.4 the entry
// point has to list every global variable it uses, not only inputs and outputs, which is why the
// push block goes through here too.
Id EmitContext::DefineVariable(Id type, std::optional<spv::BuiltIn> builtin,
                               spv::StorageClass storage, std::optional<Id> initializer) {
    const Id pointer = OpTypePointer(storage, type);
    const Id var = AddGlobalVariable(pointer, storage, initializer);
    if (builtin) {
        Decorate(var, spv::Decoration::BuiltIn, *builtin);
    }
    interfaces.push_back(var);
    return var;
}

Id EmitContext::DefineInput(Id type, std::optional<u32> location,
                            std::optional<spv::BuiltIn> builtin) {
    const Id var = DefineVariable(type, builtin, spv::StorageClass::Input);
    if (location) {
        Decorate(var, spv::Decoration::Location, *location);
    }
    return var;
}

// Runs inside the common start, so it may depend only on what CommonStartTag encodes. In the
// vector tables the index is the component count: F32[1] is the scalar and F32[4] the
// four-component vector, while index 0 stays unset. F16 and F64 entries are valid only if the
// shader uses those widths, because declaring them needs a device capability.
void EmitContext::DefineArithmeticTypes() {
    void_id = Name(OpTypeVoid(), "void_id");
    bool_id = Name(OpTypeBool(), "bool_id");
    U8 = Name(OpTypeInt(8, false), "u8_id");
    S8 = Name(OpTypeInt(8, true), "i8_id");
    U16 = Name(OpTypeInt(16, false), "u16_id");
    S16 = Name(OpTypeInt(16, true), "i16_id");
    if (info.uses_fp16) {
        F16[1] = Name(OpTypeFloat(16), "f16_id");
    }
    if (info.uses_fp64) {
        F64[1] = Name(OpTypeFloat(64), "f64_id");
    }
    F32[1] = Name(OpTypeFloat(32), "f32_id");
    S32[1] = Name(OpTypeInt(32, true), "i32_id");
    U32[1] = Name(OpTypeInt(32, false), "u32_id");
    U64 = Name(OpTypeInt(64, false), "u64_id");
    // Lets code that indexes U1 by component count treat the scalar like the vectors.
    U1[1] = bool_id;
    for (int n = 2; n <= 4; ++n) {
        if (info.uses_fp16) {
            F16[n] = Name(OpTypeVector(F16[1], n), NumberedName("f16vec", n, "_id"));
        }
        if (info.uses_fp64) {
            F64[n] = Name(OpTypeVector(F64[1], n), NumberedName("f64vec", n, "_id"));
        }
        F32[n] = Name(OpTypeVector(F32[1], n), NumberedName("f32vec", n, "_id"));
        S32[n] = Name(OpTypeVector(S32[1], n), NumberedName("i32vec", n, "_id"));
        U32[n] = Name(OpTypeVector(U32[1], n), NumberedName("u32vec", n, "_id"));
        U1[n] = Name(OpTypeVector(bool_id, n), NumberedName("bvec", n, "_id"));
    }

    true_value = ConstantTrue(bool_id);
    false_value = ConstantFalse(bool_id);
    u8_one_value = Constant(U8, 1U);
    u8_zero_value = Constant(U8, 0U);
    u16_zero_value = Constant(U16, 0U);
    u32_one_value = Constant(U32[1], 1U);
    u32_zero_value = Constant(U32[1], 0U);
    f32_one_value = Constant(F32[1], 1.0f);
    f32_zero_value = Constant(F32[1], 0.0f);
    u64_one_value = Constant(U64, 1ULL);
    u64_zero_value = Constant(U64, 0ULL);
    pi_x2 = Constant(F32[1], 6.2831855f);

    input_f32 = Name(OpTypePointer(spv::StorageClass::Input, F32[1]), "input_f32");
    input_u32 = Name(OpTypePointer(spv::StorageClass::Input, U32[1]), "input_u32");
    input_s32 = Name(OpTypePointer(spv::StorageClass::Input, S32[1]), "input_s32");
    output_f32 = Name(OpTypePointer(spv::StorageClass::Output, F32[1]), "output_f32");
    output_u32 = Name(OpTypePointer(spv::StorageClass::Output, U32[1]), "output_u32");
    output_s32 = Name(OpTypePointer(spv::StorageClass::Output, S32[1]), "output_s32");

    // Extended multiplies and add-with-carry style instructions return a structure of two equal
    // members, and the frexp structure instruction returns the fraction with a signed exponent.
    // The result types must have exactly these members.
    full_result_i32x2 = Name(OpTypeStruct(S32[1], S32[1]), "full_result_i32x2");
    full_result_u32x2 = Name(OpTypeStruct(U32[1], U32[1]), "full_result_u32x2");
    frexp_result_f32 = Name(OpTypeStruct(F32[1], S32[1]), "frexp_result_f32");
    if (info.uses_fp64) {
        frexp_result_f64 = Name(OpTypeStruct(F64[1], S32[1]), "frexp_result_f64");
    }
}

bool EmitContext::HasMotionAddresses() const {
    return MotionAddresses(info, runtime_info);
}

// The layout is a contract with whoever fills the push constants: four floats at bytes 0 to 15,
// the buffer offsets from byte 16, then the two words at 72 and 76, and the optional addresses at
// 80 and 88. Member numbers shift with the count of offset vectors, so they're computed and not
// written as constants.
void EmitContext::DefinePushDataBlock() {
    // Members: xoffset, yoffset, xscale, yscale, the offset words, then
    // motion_param and scene_size at their fixed offsets.
    std::vector<Id> members{F32[1], F32[1], F32[1], F32[1]};
    // Each slot is one byte, so four share a word, and the words are grouped into vectors of four
    // with a shorter one at the end. With 56 slots that is 14 words: three full vectors and one of
    // two components.
    constexpr u32 OFFSET_WORDS = NUM_OFFSET_SLOTS / 4;
    for (u32 i = 0; i < OFFSET_WORDS / 4; ++i) {
        members.push_back(U32[4]);
    }
    if (OFFSET_WORDS % 4 != 0) {
        members.push_back(U32[OFFSET_WORDS % 4]);
    }
    // Counted before the trailing members are added. The four is the number of leading floats.
    const u32 offset_members = u32(members.size()) - 4;
    members.push_back(U32[1]);
    members.push_back(U32[1]);
    if (HasMotionAddresses()) {
        // Added under the same condition as their decorations below; a member of a block without
        // an Offset would make the module invalid. Bytes 80 and 88 keep the 8-byte alignment that
        // 64-bit members need.
        members.push_back(U64);
        members.push_back(U64);
    }
    push_data_type = OpTypeStruct(members);
    Name(push_data_type, "AuxData");
    Decorate(push_data_type, spv::Decoration::Block);
    constexpr std::array<std::string_view, 4> names{"xoffset", "yoffset", "xscale", "yscale"};
    for (u32 i = 0; i < 4; ++i) {
        MemberName(push_data_type, i, names[i]);
        MemberDecorate(push_data_type, i, spv::Decoration::Offset, i * 4);
    }
    for (u32 i = 0; i < offset_members; ++i) {
        MemberName(push_data_type, 4 + i, NumberedName("buf_offsets", i));
        MemberDecorate(push_data_type, 4 + i, spv::Decoration::Offset, OFFSETS_BASE + i * 16);
    }
    const u32 motion = 4 + offset_members;
    MemberName(push_data_type, motion, "motion_param");
    MemberDecorate(push_data_type, motion, spv::Decoration::Offset, MOTION_PARAM_OFFSET);
    // Stored because its position depends on how many offset vectors precede it, so emitters can't
    // hard-code the index.
    scene_size_member = motion + 1;
    MemberName(push_data_type, motion + 1, "scene_size");
    MemberDecorate(push_data_type, motion + 1, spv::Decoration::Offset, SCENE_SIZE_OFFSET);
    if (HasMotionAddresses()) {
        MemberName(push_data_type, motion + 2, "motion_params_address");
        MemberDecorate(push_data_type, motion + 2, spv::Decoration::Offset, 80U);
        MemberName(push_data_type, motion + 3, "motion_positions_address");
        MemberDecorate(push_data_type, motion + 3, spv::Decoration::Offset, 88U);
    }
    // A push constant variable takes neither location nor binding; going through DefineVariable
    // also puts it in the interface list that the common start saves.
    push_data_block = DefineVariable(push_data_type, std::nullopt, spv::StorageClass::PushConstant);
    Name(push_data_block, "push_data");
}

// Declares only the built-ins the shader reads, so an id left unset means the attribute wasn't
// marked as read. The vertex and instance index are the exception in the vertex stage: they're
// declared unconditionally.
void EmitContext::DefineInputs() {
    if (info.uses_lane_id) {
        subgroup_local_invocation_id =
            DefineInput(U32[1], std::nullopt, spv::BuiltIn::SubgroupLocalInvocationId);
        if (hw_stage == HwStage::fs) {
            // Integer fragment inputs can't be interpolated and must be marked Flat; the same
            // holds for the mask below and for the layer and sample index.
            Decorate(subgroup_local_invocation_id, spv::Decoration::Flat);
        }
    }
    if (info.Reads(IR::Attribute::SubgroupLtMask)) {
        subgroup_lt_mask = DefineInput(U32[4], std::nullopt, spv::BuiltIn::SubgroupLtMask);
        if (hw_stage == HwStage::fs) {
            Decorate(subgroup_lt_mask, spv::Decoration::Flat);
        }
    }
    switch (l_stage) {
    case SwStage::Compute:
        // The linear index is computed from the group's position and the dispatch size, so reading
        // WorkgroupIndex pulls in both built-ins. DefineWorkgroupIndex later takes a valid
        // num_workgroups as the sign that it has work to do.
        if (info.Reads(IR::Attribute::WorkgroupId) || info.Reads(IR::Attribute::WorkgroupIndex)) {
            workgroup_id = DefineInput(U32[3], std::nullopt, spv::BuiltIn::WorkgroupId);
        }
        if (info.Reads(IR::Attribute::WorkgroupIndex)) {
            num_workgroups = DefineInput(U32[3], std::nullopt, spv::BuiltIn::NumWorkgroups);
        }
        if (info.Reads(IR::Attribute::LocalInvocationId)) {
            local_invocation_id =
                DefineInput(U32[3], std::nullopt, spv::BuiltIn::LocalInvocationId);
        }
        if (info.Reads(IR::Attribute::LocalInvocationIndex)) {
            local_invocation_index =
                DefineInput(U32[1], std::nullopt, spv::BuiltIn::LocalInvocationIndex);
        }
        break;
    case SwStage::Fragment:
        DefineFragmentInputs();
        break;
    case SwStage::Vertex:
        vertex_index = DefineInput(U32[1], std::nullopt, spv::BuiltIn::VertexIndex);
        instance_index = DefineInput(U32[1], std::nullopt, spv::BuiltIn::InstanceIndex);
        if (info.Reads(IR::Attribute::BaseVertex)) {
            base_vertex = DefineInput(U32[1], std::nullopt, spv::BuiltIn::BaseVertex);
        }
        if (info.Reads(IR::Attribute::BaseInstance)) {
            base_instance = DefineInput(U32[1], std::nullopt, spv::BuiltIn::BaseInstance);
        }
        DefineVertexAttributes();
        break;
    case SwStage::TessellationControl:
        DefineTessControlInputs();
        break;
    case SwStage::TessellationEval:
        DefineTessEvalInputs();
        break;
    case SwStage::Geometry:
        DefineGeometryInputs();
        break;
    default:
        break;
    }
}

// Declares per-vertex attributes as an array of outer elements, each an array of four-float
// vectors starting at location 0. The byte stride is rounded up to whole vectors: a stride of 40
// gives (40 + 15) / 16 = 3. A stride of 0 would ask for an array of length zero, which SPIR-V
// forbids, so callers test for it first.
Id EmitContext::DefineAttrArray(u32 stride, u32 outer, spv::StorageClass storage,
                                std::string_view name) {
    const Id vectors = OpTypeArray(F32[4], Constant(U32[1], (stride + 15) / 16));
    const Id type = OpTypeArray(vectors, Constant(U32[1], outer));
    const Id var = DefineVariable(type, std::nullopt, storage);
    Decorate(var, spv::Decoration::Location, 0U);
    Name(var, name);
    return var;
}

// One vector per used patch constant, after the control-point vectors.
void EmitContext::DefinePatches(spv::StorageClass storage, u32 first_location,
                                std::string_view name) {
    // Unused patch constants are skipped but still keep their place: slot 5 is always at
    // first_location + 5. Control and evaluation stage can therefore use different subsets and
    // still meet, provided both derive first_location from the same stride.
    for (u32 i = 0; i < patches.size(); ++i) {
        if (((info.uses_patches >> i) & 1) == 0) {
            continue;
        }
        patches[i] = DefineVariable(F32[4], std::nullopt, storage);
        Decorate(patches[i], spv::Decoration::Location, first_location + i);
        Decorate(patches[i], spv::Decoration::Patch);
        Name(patches[i], fmt::format("{}{}", name, i));
    }
}

void EmitContext::DefineTessControlInputs() {
    invocation_id = DefineInput(U32[1], std::nullopt, spv::BuiltIn::InvocationId);
    patch_vertices = DefineInput(U32[1], std::nullopt, spv::BuiltIn::PatchVertices);
    primitive_id = DefineInput(U32[1], std::nullopt, spv::BuiltIn::PrimitiveId);
    const u32 stride = runtime_info.sw.tc_info.input_cp_stride;
    if (stride != 0) {
        // The array has room for 32 vertices whatever the actual patch size is; the PatchVertices
        // built-in declared above gives the real count.
        input_attr_array = DefineAttrArray(stride, 32, spv::StorageClass::Input, "in_attrs");
    }
}

void EmitContext::DefineTessEvalInputs() {
    tess_coord = DefineInput(F32[3], std::nullopt, spv::BuiltIn::TessCoord);
    primitive_id = DefineInput(U32[1], std::nullopt, spv::BuiltIn::PrimitiveId);
    const u32 stride = runtime_info.sw.te_info.output_cp_stride;
    if (stride != 0) {
        input_attr_array = DefineAttrArray(stride, 32, spv::StorageClass::Input, "in_attrs");
    }
    // The patch constants follow the control-point vectors, with the same rounding as
    // DefineAttrArray. A stride of 48 takes locations 0 to 2 and puts patch constant 0 at location
    // 3; a stride of 0 starts them at location 0.
    DefinePatches(spv::StorageClass::Input, (stride + 15) / 16, "patch_in");
}

namespace {

// Vertices per input primitive of a geometry stage.
u32 GeometryInputVertices(u32 primitive) {
    // The count becomes the length of the gl_in and attribute arrays, which has to equal the
    // vertex count of the input primitive declared for the stage. An unlisted primitive stops
    // translation, since no length would be right.
    switch (primitive) {
    case 1: // points
        return 1;
    case 2: // line list
    case 3: // line strip
        return 2;
    case 4:  // triangle list
    case 6:  // triangle strip
    case 17: // rectangle list
        return 3;
    case 10: // line list with adjacency
        return 4;
    case 12: // triangle list with adjacency
        return 6;
    default:
        UNREACHABLE_MSG("Geometry input primitive {} has no vertex count", primitive);
    }
}

} // namespace

void EmitContext::DefineGeometryInputs() {
    const auto& gs = runtime_info.hw.gs_info;
    primitive_id = DefineInput(U32[1], std::nullopt, spv::BuiltIn::PrimitiveId);
    if (info.Reads(IR::Attribute::InvocationId)) {
        invocation_id = DefineInput(U32[1], std::nullopt, spv::BuiltIn::InvocationId);
    }
    const u32 vertices = GeometryInputVertices(gs.input_primitive);
    // Clip distances are declared as an array of one element; the block needs some fixed length
    // here.
    const Id one_float = OpTypeArray(F32[1], u32_one_value);
    gl_per_vertex = OpTypeStruct(F32[4], F32[1], one_float);
    Name(gl_per_vertex, "gl_PerVertex");
    MemberName(gl_per_vertex, 0, "gl_Position");
    MemberName(gl_per_vertex, 1, "gl_PointSize");
    MemberName(gl_per_vertex, 2, "gl_ClipDistance");
    MemberDecorate(gl_per_vertex, 0, spv::Decoration::BuiltIn, spv::BuiltIn::Position);
    MemberDecorate(gl_per_vertex, 1, spv::Decoration::BuiltIn, spv::BuiltIn::PointSize);
    MemberDecorate(gl_per_vertex, 2, spv::Decoration::BuiltIn, spv::BuiltIn::ClipDistance);
    // All members carry built-in decorations, so the block takes no location and the attributes
    // below can start at location 0.
    Decorate(gl_per_vertex, spv::Decoration::Block);
    gl_in = DefineInput(OpTypeArray(gl_per_vertex, Constant(U32[1], vertices)), std::nullopt,
                        std::nullopt);
    Name(gl_in, "gl_in");
    const u32 item_size = gs.ring_item_size;
    // The item is divided into groups of four, and the first group isn't declared as an attribute:
    // a size of 20 gives 20 / 4 - 1 = 4 inputs. The test for sizes below 8 also keeps the unsigned
    // subtraction from wrapping when the size is under 4. The upper bound is the size of the input
    // table.
    const u32 count = item_size < 8 ? 0 : std::min<u32>(item_size / 4 - 1, input_params.size());
    const Id array = OpTypeArray(F32[4], Constant(U32[1], vertices));
    for (u32 i = 0; i < count; ++i) {
        InterfaceAttribute& attr = input_params[i];
        attr.id = DefineInput(array, i, std::nullopt);
        Name(attr.id, NumberedName("gs_in_attr", i));
        attr.pointer_type = input_f32;
        attr.component_type = F32[1];
        // Marks the input as an array over vertices, so an access needs the vertex index before
        // the component.
        attr.per_vertex = true;
    }
}

// One input per attribute of the fetch subroutine, at its list index, typed
// by the number format of its descriptor.
void EmitContext::DefineVertexAttributes() {
    Gcn::FetchShaderData fetch;
    if (!Gcn::ParseFetchShader(info, fetch)) {
        return;
    }
    ASSERT(fetch.attributes.size() <= input_params.size());
    for (u32 i = 0; i < fetch.attributes.size(); ++i) {
        const Gcn::VertexAttribute& attribute = fetch.attributes[i];
        const AmdGpu::NumberFormat format = attribute.GetSharp(info).GetNumberFmt();
        InterfaceAttribute& attr = input_params[i];
        attr.is_integer =
            format == AmdGpu::NumberFormat::Uint || format == AmdGpu::NumberFormat::Sint;
        attr.component_type = format == AmdGpu::NumberFormat::Uint   ? U32[1]
                              : format == AmdGpu::NumberFormat::Sint ? S32[1]
                                                                     : F32[1];
        attr.pointer_type = format == AmdGpu::NumberFormat::Uint   ? input_u32
                            : format == AmdGpu::NumberFormat::Sint ? input_s32
                                                                   : input_f32;
        // Declared with four components whatever the format has; for components the format lacks,
        // the host supplies 0, 0 and 1 for the last.
        attr.id = DefineInput(OpTypeVector(attr.component_type, 4), i, std::nullopt);
        // An index register other than the vertex index means per-instance data.
        const bool per_instance = attribute.index_vgpr != 0;
        Name(attr.id, NumberedName(per_instance ? "vs_instance_attr" : "vs_in_attr", i));
    }
}

namespace {

// Bit 6 overrides bit 5: a control of 0x25 is skipped, while 0x65 is declared as parameter 5.
bool IsSkippedInput(u16 control) {
    return (control & 0x20) != 0 && (control & 0x40) == 0;
}

constexpr u32 FS_CLIP_PLANES = 1U << 18;
constexpr u32 FS_OBJECT_MOTION = 1U << 20;
constexpr u32 MODE_SMOOTH = 1, MODE_PER_VERTEX = 3, MODE_FLAT = 4;
constexpr u32 SAMPLING_CENTROID = 5;

// Barycentric attributes in the order a shader without a source for them is
// reported.
constexpr std::array BARYCENTRICS{
    IR::Attribute::BaryCoordSmooth,        IR::Attribute::BaryCoordSmoothCentroid,
    IR::Attribute::BaryCoordSmoothSample,  IR::Attribute::BaryCoordPullModel,
    IR::Attribute::BaryCoordNoPersp,       IR::Attribute::BaryCoordNoPerspCentroid,
    IR::Attribute::BaryCoordNoPerspSample,
};

// Once per program, for the first few dozen programs of the process.
void ReportMissingBarycentrics(u64 pgm_hash, IR::Attribute attr) {
    static std::mutex mutex;
    static std::set<u64> reported;
    const std::scoped_lock lock{mutex};
    if (reported.size() >= 64 || !reported.insert(pgm_hash).second) {
        return;
    }
    std::printf("Shader %016llx reads %s itself; this GPU has no barycentrics\n",
                static_cast<unsigned long long>(pgm_hash), IR::NameOf(attr).c_str());
    std::fflush(stdout);
}

} // namespace

void EmitContext::DefineFragmentInputs() {
    DefineFragmentBuiltins();
    DefineBarycentrics();
    DefineFragmentAttributes();
}

void EmitContext::DefineFragmentBuiltins() {
    using IR::Attribute;
    const u32 flags = runtime_info.hw.fs_info.flags;
    // FragCoord is needed not only when the shader reads it: object motion uses it, and so does
    // the pull model when it has to be derived without the AMD built-in.
    if ((flags & FS_OBJECT_MOTION) != 0 || info.Reads(Attribute::FragCoord) ||
        (info.Reads(Attribute::BaryCoordPullModel) && !profile.support_explicit_vertex_parameter)) {
        frag_coord = DefineInput(F32[4], std::nullopt, spv::BuiltIn::FragCoord);
    }
    if (info.Reads(Attribute::IsFrontFace)) {
        front_facing = DefineInput(bool_id, std::nullopt, spv::BuiltIn::FrontFacing);
    }
    if (info.Reads(Attribute::RenderTargetIndex)) {
        input_layer = DefineInput(U32[1], std::nullopt, spv::BuiltIn::Layer);
        Decorate(input_layer, spv::Decoration::Flat);
    }
    // The KHR weights are interpolated at the sample by its index.
    const bool khr_sample = !profile.support_explicit_vertex_parameter &&
                            profile.support_fragment_shader_barycentric &&
                            (info.Reads(Attribute::BaryCoordSmoothSample) ||
                             info.Reads(Attribute::BaryCoordNoPerspSample));
    if (info.Reads(Attribute::SampleIndex) || khr_sample) {
        sample_index = DefineInput(U32[1], std::nullopt, spv::BuiltIn::SampleId);
        Decorate(sample_index, spv::Decoration::Flat);
    }
    if (info.Reads(Attribute::IsHelperInvocation)) {
        helper_invocation = DefineInput(bool_id, std::nullopt, spv::BuiltIn::HelperInvocation);
    }
    if (info.Reads(Attribute::SampleMask)) {
        // SPIR-V defines the sample mask as an array of 32-bit words, so even a single word needs
        // the array type.
        input_sample_mask =
            DefineInput(OpTypeArray(U32[1], u32_one_value), std::nullopt, spv::BuiltIn::SampleMask);
    }
}

// Picks one source for the barycentric weights, in order of preference: the AMD built-ins, the KHR
// built-ins, then weights passed on by an added geometry stage. With none of these the first
// attribute read is reported. The emitters have to test the same profile flags in the same order,
// because only the ids of the chosen source are set.
void EmitContext::DefineBarycentrics() {
    using IR::Attribute;
    const auto reads = [&](Attribute attr) { return info.Reads(attr); };
    const auto builtin = [&](Id type, spv::BuiltIn which) {
        return DefineInput(type, std::nullopt, which);
    };
    if (profile.support_explicit_vertex_parameter) {
        const auto amd = [&](Attribute attr, Id type, spv::BuiltIn which) {
            return reads(attr) ? builtin(type, which) : Id{};
        };
        // The AMD extension has one built-in for each interpolation mode and sampling position, so
        // each attribute maps directly to its own input. The pull model has three components, the
        // others two.
        bary.smooth_amd = amd(Attribute::BaryCoordSmooth, F32[2], spv::BuiltIn::BaryCoordSmoothAMD);
        bary.smooth_centroid_amd = amd(Attribute::BaryCoordSmoothCentroid, F32[2],
                                       spv::BuiltIn::BaryCoordSmoothCentroidAMD);
        bary.smooth_sample_amd =
            amd(Attribute::BaryCoordSmoothSample, F32[2], spv::BuiltIn::BaryCoordSmoothSampleAMD);
        bary.pull_model_amd =
            amd(Attribute::BaryCoordPullModel, F32[3], spv::BuiltIn::BaryCoordPullModelAMD);
        bary.no_persp_amd =
            amd(Attribute::BaryCoordNoPersp, F32[2], spv::BuiltIn::BaryCoordNoPerspAMD);
        bary.no_persp_centroid_amd = amd(Attribute::BaryCoordNoPerspCentroid, F32[2],
                                         spv::BuiltIn::BaryCoordNoPerspCentroidAMD);
        bary.no_persp_sample_amd =
            amd(Attribute::BaryCoordNoPerspSample, F32[2], spv::BuiltIn::BaryCoordNoPerspSampleAMD);
        return;
    }
    if (profile.support_fragment_shader_barycentric) {
        if (reads(Attribute::BaryCoordSmooth) || reads(Attribute::BaryCoordSmoothCentroid) ||
            reads(Attribute::BaryCoordSmoothSample) || reads(Attribute::BaryCoordPullModel)) {
            // One KHR input serves every perspective-correct attribute, and another every linear
            // one. Centroid and sample positions come from how the input is evaluated, not from
            // separate built-ins.
            bary.coord_khr = builtin(F32[3], spv::BuiltIn::BaryCoordKHR);
        }
        if (reads(Attribute::BaryCoordNoPersp) || reads(Attribute::BaryCoordNoPerspCentroid) ||
            reads(Attribute::BaryCoordNoPerspSample)) {
            bary.no_persp_khr = builtin(F32[3], spv::BuiltIn::BaryCoordNoPerspKHR);
        }
        return;
    }
    if (CanPerVertexInterp(profile, runtime_info)) {
        if (reads(Attribute::BaryCoordSmooth)) {
            // The weights take the first location after the packed attributes.
            // DefineFragmentAttributes computes its map from the same arguments, which keeps the
            // two from overlapping.
            const PerVertexLocationMap map = ComputePerVertexLocations(profile, info, runtime_info);
            bary.coord_gs = DefineInput(F32[2], map.next_location, std::nullopt);
            Name(bary.coord_gs, "bary_coord_gs");
        }
        return;
    }
    const auto first = std::find_if(BARYCENTRICS.begin(), BARYCENTRICS.end(), reads);
    if (first != BARYCENTRICS.end()) {
        ReportMissingBarycentrics(info.pgm_hash, *first);
    }
}

// Entry i of the input table is interpolant i, whatever location it takes:
// the packed location of the per-vertex fallback, else its parameter index
// (after the clip-distance input when there is one). Interpolants that read
// the same parameter share its one variable, declared with the qualifier of
// the first of them that is read.
void EmitContext::DefineFragmentAttributes() {
    const auto& fs = runtime_info.hw.fs_info;
    const bool fallback = CanPerVertexInterp(profile, runtime_info);
    const PerVertexLocationMap map = ComputePerVertexLocations(profile, info, runtime_info);
    const bool clip_input = (fs.flags & FS_CLIP_PLANES) != 0;
    const u32 count = std::min<u32>(fs.num_inputs, 32);
    // With clip planes the last input in the count is the clip-distance one, so it's taken out of
    // the ordinary attributes and handled at the end.
    const u32 attributes = clip_input && count > 0 ? count - 1 : count;
    const auto location_of = [&](u32 i) {
        // The clip distances occupy location 0, which pushes every parameter up by one: parameter
        // 3 is at location 3 without them and at 4 with them. This matches the vertex stage, where
        // DefineParamOutputs starts at 1 when the distances are emulated.
        return fallback ? map.locations[i] : (fs.inputs[i] & 0x1F) + (clip_input ? 1 : 0);
    };
    // Without the fallback a location can reach 0x1F + 1 = 32, so 32 entries wouldn't be enough.
    std::array<std::optional<u32>, 64> declaring{};
    for (u32 i = 0; i < attributes; ++i) {
        if (IsSkippedInput(fs.inputs[i])) {
            continue;
        }
        std::optional<u32>& owner = declaring[location_of(i)];
        // An interpolant of kind 0 gives way to the first later one with another kind. If
        // interpolants 0 and 2 both read parameter 4 and their kinds are 0 and 1, interpolant 2
        // becomes the owner and its qualifier is used. Once the owner has a nonzero kind, later
        // sharers don't replace it.
        if (!owner ||
            (info.fs_interpolation[*owner].kind == 0 && info.fs_interpolation[i].kind != 0)) {
            owner = i;
        }
    }
    for (u32 i = 0; i < attributes; ++i) {
        if (!IsSkippedInput(fs.inputs[i]) && declaring[location_of(i)] == i) {
            DefineFragmentAttribute(i, location_of(i));
        }
    }
    for (u32 i = 0; i < attributes; ++i) {
        if (!IsSkippedInput(fs.inputs[i]) && declaring[location_of(i)] != i) {
            // Copies the whole entry, so the sharer gets the owner's id, types and per-vertex
            // flag. The owner must already be declared at this point, which is why this can't be
            // merged into the loop above.
            input_params[i] = input_params[*declaring[location_of(i)]];
        }
    }
    if (clip_input && count > 0) {
        InterfaceAttribute& attr = input_params[count - 1];
        attr.id = DefineInput(F32[4], 0U, std::nullopt);
        Name(attr.id, "cldist_attr0");
        attr.pointer_type = input_f32;
        attr.component_type = F32[1];
    }
}

// Called once per location, for its owner. Per-vertex inputs have two forms: without the AMD
// extension they're arrays of the three vertex values, and with it a plain vector whose vertex
// values are fetched by instruction in DefineAmdPerVertexAttribs.
void EmitContext::DefineFragmentAttribute(u32 i, u32 location) {
    const InputInterpolation qualifier = info.fs_interpolation[i];
    InterfaceAttribute& attr = input_params[i];
    attr.pointer_type = input_f32;
    attr.component_type = F32[1];
    attr.per_vertex = qualifier.kind == MODE_PER_VERTEX;
    if (attr.per_vertex && !profile.support_explicit_vertex_parameter) {
        attr.id = DefineInput(OpTypeArray(F32[4], Constant(U32[1], 3U)), location, {});
        Name(attr.id, NumberedName("fs_in_attr", i, "_p"));
        // PerVertexKHR makes the hardware supply the array's three elements from the three
        // vertices. Without that extension the array is an ordinary input that an earlier stage
        // has to fill, and Flat stops its values from being interpolated.
        Decorate(attr.id, profile.support_fragment_shader_barycentric
                              ? spv::Decoration::PerVertexKHR
                              : spv::Decoration::Flat);
    } else {
        attr.id = DefineInput(F32[4], location, std::nullopt);
        Name(attr.id, NumberedName("fs_in_attr", i));
        if (qualifier.kind == MODE_PER_VERTEX) {
            Decorate(attr.id, spv::Decoration::ExplicitInterpAMD);
        } else if (qualifier.kind == MODE_FLAT) {
            Decorate(attr.id, spv::Decoration::Flat);
        } else if (qualifier.kind != MODE_SMOOTH) {
            Decorate(attr.id, spv::Decoration::NoPerspective);
        }
    }
    if (qualifier.sampling != 0) {
        const bool centroid = qualifier.sampling == SAMPLING_CENTROID;
        Decorate(attr.id, centroid ? spv::Decoration::Centroid : spv::Decoration::Sample);
        if (!centroid) {
            // Interpolating at each sample makes the shader run per sample, and SPIR-V requires
            // this capability for the Sample decoration.
            AddCapability(spv::Capability::SampleRateShading);
        }
    }
}

// Emits instructions, not declarations, so it must be called while a function body is open, and
// early enough that the values dominate their uses. Outside the fragment stage or without the AMD
// extension it does nothing.
void EmitContext::DefineAmdPerVertexAttribs() {
    if (l_stage != SwStage::Fragment || !profile.support_explicit_vertex_parameter) {
        return;
    }
    for (InterfaceAttribute& attr : input_params) {
        if (!attr.per_vertex || !attr.id.IsValid()) {
            continue;
        }
        for (u32 v = 0; v < 3; ++v) {
            attr.vertex[v] = OpInterpolateAtVertexAMD(F32[4], attr.id, Constant(U32[1], v));
        }
        // Tells later accesses that the three vertex values are already in attr.vertex and need
        // not be fetched again.
        attr.is_loaded = true;
    }
}

// Position always; the other built-ins when the shader writes them, the
// distance arrays starting at zero.
void EmitContext::DefineVertexBlock() {
    using IR::Attribute;
    const auto builtin = [&](Id type, spv::BuiltIn which, std::optional<Id> init = std::nullopt) {
        return DefineVariable(type, which, spv::StorageClass::Output, init);
    };
    output_position = builtin(F32[4], spv::BuiltIn::Position);
    const Id distances = OpTypeArray(F32[1], Constant(U32[1], 8U));
    const std::array<Id, 8> zeros{f32_zero_value, f32_zero_value, f32_zero_value, f32_zero_value,
                                  f32_zero_value, f32_zero_value, f32_zero_value, f32_zero_value};
    // A distance below zero clips the vertex, and an element that is never written would be
    // undefined. Starting at zero means that planes the shader leaves alone clip nothing.
    const Id zero_distances = ConstantComposite(distances, zeros);
    // Relies on clip_distance_emulated, so DefineOutputs has to set that flag before calling this.
    // In the emulated case DefineOutputs itself sets clip_distance to an ordinary output.
    if (info.Writes(Attribute::ClipDistance) && !clip_distance_emulated) {
        clip_distance = builtin(distances, spv::BuiltIn::ClipDistance, zero_distances);
    }
    if (info.Writes(Attribute::CullDistance)) {
        cull_distance = builtin(distances, spv::BuiltIn::CullDistance, zero_distances);
    }
    // The guest's points default to one pixel when its program gives no
    // size; the host requires the size written for point lists.
    const bool point_list = l_stage == SwStage::Vertex && hw_stage == HwStage::vs &&
                            runtime_info.hw.vs_info.point_list != 0;
    if (info.Writes(Attribute::PointSize)) {
        point_size = builtin(F32[1], spv::BuiltIn::PointSize);
    } else if (point_list) {
        // The initialiser alone supplies the size of 1.0; no store is needed in the shader body.
        point_size = builtin(F32[1], spv::BuiltIn::PointSize, f32_one_value);
    }
    if (info.Writes(Attribute::RenderTargetIndex)) {
        output_layer = builtin(U32[1], spv::BuiltIn::Layer);
    }
    if (info.Writes(Attribute::ViewportIndex)) {
        output_viewport_index = builtin(U32[1], spv::BuiltIn::ViewportIndex);
    }
}

void EmitContext::DefineOutputs() {
    switch (l_stage) {
    case SwStage::Vertex:
        // Some drivers get clip distances wrong: they travel as a parameter
        // ahead of the others and the fragment stage discards by them.
        clip_distance_emulated = hw_stage == HwStage::vs && profile.nvidia_driver &&
                                 info.Writes(IR::Attribute::ClipDistance);
        // Must follow the assignment above, which decides whether the clip-distance built-in is
        // declared at all.
        DefineVertexBlock();
        if (hw_stage == HwStage::ls) {
            // Feeds tessellation: the control stage reads these by vertex.
            if (const u32 stride = runtime_info.hw.ls_info.value; stride != 0) {
                // One set of vectors and no outer array: this stage writes a single vertex, while
                // the control stage sees the same data as an array over vertices in its in_attrs
                // input. Both round the stride up to whole vectors and start at location 0.
                const Id vectors = OpTypeArray(F32[4], Constant(U32[1], (stride + 15) / 16));
                output_attr_array =
                    DefineVariable(vectors, std::nullopt, spv::StorageClass::Output);
                Decorate(output_attr_array, spv::Decoration::Location, 0U);
                Name(output_attr_array, "out_attrs");
            }
            // Leaves before the parameter outputs are declared, since those would claim the same
            // locations as out_attrs.
            break;
        }
        // Emulated clip distances take location 0, so the parameters start at 1. Outside the vs
        // hardware stage the mask has all bits set and nothing is filtered out.
        DefineParamOutputs(clip_distance_emulated ? 1 : 0,
                           hw_stage == HwStage::vs ? HopParams(runtime_info) : ~0U);
        if (CapturesMotion()) {
            const auto motion_output = [&](u32 location, std::string_view name) {
                const Id var = DefineVariable(F32[4], std::nullopt, spv::StorageClass::Output);
                Decorate(var, spv::Decoration::Location, location);
                Name(var, name);
                return var;
            };
            const u32 location = MotionOutputLocation(info, runtime_info);
            // The current and previous position take two consecutive locations, chosen so that
            // they don't collide with the parameters declared above.
            motion_cur = motion_output(location, "motion_cur");
            motion_prev = motion_output(location + 1, "motion_prev");
        }
        if (clip_distance_emulated) {
            // A plain vector at location 0, which DefineFragmentAttributes picks up under the same
            // name when the fragment stage has its clip-plane flag set. The vector has four
            // components, so it carries at most four distances.
            clip_distance = DefineVariable(F32[4], std::nullopt, spv::StorageClass::Output);
            Decorate(clip_distance, spv::Decoration::Location, 0U);
            Name(clip_distance, "cldist_attr0");
        }
        break;
    case SwStage::TessellationEval:
    case SwStage::Geometry:
        DefineVertexBlock();
        DefineParamOutputs(0);
        break;
    case SwStage::TessellationControl:
        DefineTessControlOutputs();
        break;
    case SwStage::Fragment:
        DefineFragmentOutputs();
        break;
    default:
        break;
    }
}

void EmitContext::DefineParamOutputs(u32 first_location, u32 hop_params) {
    for (u32 i = 0; i < 32; ++i) {
        // A parameter is declared only if the shader writes it and the mask keeps it. For a
        // parameter dropped by the mask the table entry stays unset, so a store to it has to check
        // the id.
        if (!info.Writes(IR::Attribute::Param0 + int(i)) || ((hop_params >> i) & 1) == 0) {
            continue;
        }
        InterfaceAttribute& attr = output_params[i];
        attr.id = DefineVariable(F32[4], std::nullopt, spv::StorageClass::Output);
        // The location comes from the mask as well as from the parameter number, so the consuming
        // stage must be set up with the same mask.
        Decorate(attr.id, spv::Decoration::Location, first_location + HopLocation(hop_params, i));
        Name(attr.id, NumberedName("out_attr", i));
        attr.pointer_type = output_f32;
        attr.component_type = F32[1];
    }
}

// A pass-through hull (no output base, equal strides, one configured output
// point) keeps the input patch size.
void EmitContext::DefineTessControlOutputs() {
    const auto& tcs = runtime_info.sw.tc_info;
    const auto factors = [&](u32 count, spv::BuiltIn which) {
        // SPIR-V fixes the lengths at four outer and two inner levels, whatever the patch type
        // uses. Both are per patch, hence the Patch decoration.
        const Id var = DefineVariable(OpTypeArray(F32[1], Constant(U32[1], count)), which,
                                      spv::StorageClass::Output);
        Decorate(var, spv::Decoration::Patch);
        return var;
    };
    if (info.stores_tess_level_outer) {
        tess_level_outer = factors(4, spv::BuiltIn::TessLevelOuter);
    }
    if (info.stores_tess_level_inner) {
        tess_level_inner = factors(2, spv::BuiltIn::TessLevelInner);
    }
    const u32 stride = tcs.output_cp_stride;
    if (stride != 0) {
        const bool pass_through = tcs.output_cp_base == 0 &&
                                  tcs.input_cp_stride == tcs.output_cp_stride &&
                                  tcs.output_cp_count == 1;
        // For a pass-through hull with equal strides, base 0, an output count of 1 and an input
        // count of 3, the array gets three points and not one.
        const u32 points = pass_through ? tcs.input_cp_count : tcs.output_cp_count;
        output_attr_array =
            DefineAttrArray(stride, std::max(points, 1U), spv::StorageClass::Output, "out_attrs");
    }
    // Done even with a stride of 0, in which case the patch constants start at location 0, just as
    // in DefineTessEvalInputs.
    DefinePatches(spv::StorageClass::Output, (stride + 15) / 16, "patch_out");
}

// Colour targets typed by their number format; with dual-source blending
// both targets share location 0 and differ by index.
void EmitContext::DefineFragmentOutputs() {
    using IR::Attribute;
    const auto output = [&](Id type, std::optional<spv::BuiltIn> builtin) {
        return DefineVariable(type, builtin, spv::StorageClass::Output);
    };
    if (info.Writes(Attribute::Depth)) {
        frag_depth = output(F32[1], spv::BuiltIn::FragDepth);
    }
    if (info.Writes(Attribute::SampleMask)) {
        output_sample_mask = output(OpTypeArray(U32[1], u32_one_value), spv::BuiltIn::SampleMask);
    }
    // Without the extension the built-in isn't available, so frag_stencil_ref stays unset and the
    // shader's stencil write has no target.
    if (info.Writes(Attribute::StencilRef) && profile.support_stencil_export) {
        frag_stencil_ref = output(S32[1], spv::BuiltIn::FragStencilRefEXT);
    }
    const bool dual_source = (runtime_info.hw.fs_info.flags & (1U << 17)) != 0;
    u32 targets = 0;
    for (u32 k = 0; k < 8; ++k) {
        if (!info.Writes(Attribute(u64(Attribute::RenderTarget0) + k))) {
            continue;
        }
        ++targets;
        const AmdGpu::NumberFormat format =
            AmdGpu::NumberFormat(runtime_info.hw.fs_info.color_number_format(k));
        // Entries 0 to 31 of the output table belong to the parameters, so colour target k is
        // stored at 32 + k.
        InterfaceAttribute& attr = output_params[32 + k];
        // The output's type must match the class of the attachment's format: writing a float
        // vector to an integer target gives undefined values.
        attr.is_integer =
            format == AmdGpu::NumberFormat::Uint || format == AmdGpu::NumberFormat::Sint;
        attr.component_type = format == AmdGpu::NumberFormat::Uint   ? U32[1]
                              : format == AmdGpu::NumberFormat::Sint ? S32[1]
                                                                     : F32[1];
        attr.pointer_type = format == AmdGpu::NumberFormat::Uint   ? output_u32
                            : format == AmdGpu::NumberFormat::Sint ? output_s32
                                                                   : output_f32;
        attr.id = output(OpTypeVector(attr.component_type, 4), std::nullopt);
        if (dual_source) {
            Decorate(attr.id, spv::Decoration::Location, 0U);
            // Host blending takes its second source from index 1 of location 0, so target 0
            // becomes the first source and target 1 the second.
            Decorate(attr.id, spv::Decoration::Index, k);
        } else {
            Decorate(attr.id, spv::Decoration::Location, k);
        }
        Name(attr.id, NumberedName("frag_color", k));
    }
    ASSERT_MSG(!dual_source || targets <= 2,
               "Dual source blending enabled, there must be at most two MRT exports");
    // Object motion is written to the last colour slot, and is given up if the shader uses that
    // slot itself. Emitters can test motion_vector for validity to know which case applies.
    if ((runtime_info.hw.fs_info.flags & FS_OBJECT_MOTION) != 0 &&
        !info.Writes(Attribute::RenderTarget0 + 7)) {
        motion_vector = output(F32[4], std::nullopt);
        Decorate(motion_vector, spv::Decoration::Location, 7U);
        Name(motion_vector, "motion_vector");
        motion_cur_input = DefineInput(F32[4], MOTION_LOCATION, std::nullopt);
        motion_prev_input = DefineInput(F32[4], MOTION_LOCATION + 1, std::nullopt);
    }
}

// Declares one view of the workgroup memory for each access width in use. With a single width the
// variable is a bare array. With several, each is a decorated block over the same bytes, so its
// access chains need a leading member index of 0 that the bare array doesn't have.
void EmitContext::DefineSharedMemory() {
    const IR::Type shared_types{info.shared_types};
    if (!IR::True(shared_types)) {
        return;
    }
    ASSERT(hw_stage == HwStage::cs);
    const u32 bits = u32(info.shared_types);
    // Clearing the lowest set bit leaves something only if two or more widths are set. This relies
    // on the types being separate bits.
    shared_aliased = (bits & (bits - 1)) != 0;
    // Several widths alias one another only through explicit layouts.
    ASSERT_MSG(!shared_aliased || profile.support_explicit_workgroup_layout,
               "Shared memory of several widths needs explicit workgroup layouts");
    const u32 size = info.extra_shared_memory_size + runtime_info.hw.cs_info.shared_memory_size;
    const auto define = [&](IR::Type type, Id element, u32 element_size, std::string_view name) {
        if (!IR::True(shared_types & type)) {
            return SharedView{};
        }
        // Rounds up so that a size that isn't a multiple of the element still fits: 10 bytes as
        // dwords gives (10 + 3) / 4 = 3 elements. At least one is declared, because an empty array
        // is illegal.
        const u32 count = std::max<u32>(1, (size + element_size - 1) / element_size);
        const Id array = OpTypeArray(element, Constant(U32[1], count));
        SharedView view;
        view.element_pointer = OpTypePointer(spv::StorageClass::Workgroup, element);
        Id pointee = array;
        if (shared_aliased) {
            // Explicit layout needs stride, offset and block decorations on the types, while a
            // workgroup variable without it must not have them. That's why they depend on
            // shared_aliased.
            Decorate(array, spv::Decoration::ArrayStride, element_size);
            pointee = OpTypeStruct(array);
            Decorate(pointee, spv::Decoration::Block);
            MemberDecorate(pointee, 0, spv::Decoration::Offset, 0U);
        }
        view.pointer_type = OpTypePointer(spv::StorageClass::Workgroup, pointee);
        view.var = AddGlobalVariable(view.pointer_type, spv::StorageClass::Workgroup);
        if (shared_aliased) {
            // Tells the compiler that stores through one view may change what another reads.
            // Without it, accesses of different widths could be reordered against each other.
            Decorate(view.var, spv::Decoration::Aliased);
        }
        Name(view.var, name);
        interfaces.push_back(view.var);
        return view;
    };
    shared_u16 = define(IR::Type::U16, U16, 2, "shared_mem_u16");
    shared_u32 = define(IR::Type::U32, U32[1], 4, "shared_mem_u32");
    shared_u64 = define(IR::Type::U64, U64, 8, "shared_mem_u64");
}

// Declares one typed view of a storage buffer at the current binding, and leaves the binding
// counter alone: DefineBuffers advances it once all views of a buffer exist, so they share one
// descriptor. The shift is the base-2 logarithm of the element size, so 3 means a stride of 8
// bytes, and it must agree with element_type.
EmitContext::View EmitContext::DefineBuffer(bool is_written, bool coherent, u32 shift,
                                            BufferKind kind, Id element_type) {
    const Id array = OpTypeRuntimeArray(element_type);
    const Id block = OpTypeStruct(array);
    // Asking for the same type again returns the same id, so a second buffer with equal elements
    // meets types that are decorated already. Repeating the decorations would make the module
    // invalid, so arrays done once are remembered, and the block that wraps them goes along.
    if (std::ranges::find(decorated_arrays, array) == decorated_arrays.end()) {
        decorated_arrays.push_back(array);
        Decorate(array, spv::Decoration::ArrayStride, 1U << shift);
        Decorate(block, spv::Decoration::Block);
        MemberName(block, 0, "data");
        MemberDecorate(block, 0, spv::Decoration::Offset, 0U);
    }
    const Id pointer = OpTypePointer(spv::StorageClass::StorageBuffer, block);
    View view;
    view.pointer_type = OpTypePointer(spv::StorageClass::StorageBuffer, element_type);
    view.var = AddGlobalVariable(pointer, spv::StorageClass::StorageBuffer);
    Decorate(view.var, spv::Decoration::Binding, bindings.unified);
    Decorate(view.var, spv::Decoration::DescriptorSet, 0U);
    if (!is_written) {
        // Lets the host compiler treat the contents as read-only through this view. Coherence
        // matters only where the shader writes, so it isn't declared on read-only views.
        Decorate(view.var, spv::Decoration::NonWritable);
    } else if (coherent) {
        Decorate(view.var, spv::Decoration::Coherent);
    }
    const std::string_view name = BufferName(kind);
    if (name.empty()) {
        Name(view.var, NumberedName("ssbo_", bindings.buffer));
    } else {
        Name(view.var, name);
    }
    interfaces.push_back(view.var);
    return view;
}

// Adds exactly one definition per entry of info.buffers, in the same order, so an index into one
// list is valid for the other. The counters in bindings belong to the caller and go on from where
// they stand.
void EmitContext::DefineBuffers() {
    for (const BufferResource& buffer : info.buffers) {
        const AmdGpu::Buffer sharp = buffer.GetSharp(info);
        // Checked before the slot is taken, because a slot past the end would have no byte in the
        // push block.
        ASSERT_MSG(bindings.buffer < NUM_OFFSET_SLOTS,
                   "Pipeline needs more than {} buffer offset slots", NUM_OFFSET_SLOTS);
        if (buffer.buffer_kind == BufferKind::Flatbuf) {
            // Recorded before the definition is appended, so the current size is the index it will
            // get. EmitFlatbufferLoad and DefineGetBdaPointer find their buffers through these
            // indices.
            flatbuf_index = u32(buffers.size());
        } else if (buffer.buffer_kind == BufferKind::BdaPagetable) {
            bda_pagetable_index = u32(buffers.size());
        } else if (buffer.buffer_kind == BufferKind::FaultBuffer) {
            fault_buffer_index = u32(buffers.size());
        }
        BufferDefinition& def = buffers.emplace_back();
        def.offset_slot = bindings.buffer++;
        def.kind = buffer.buffer_kind;
        def.word_aligned = sharp.element_size == 0;
        const bool coherent = buffer.buffer_kind == BufferKind::SharedMemory || sharp.mtype == 3;
        const auto uses = [&](IR::Type type) {
            return IR::True(IR::Type(buffer.used_types) & type);
        };
        const auto view = [&](u32 shift, Id type) {
            return DefineBuffer(buffer.is_written, coherent, shift, buffer.buffer_kind, type);
        };
        if (uses(IR::Type::U64)) {
            def.u64_view = view(3, U64);
        }
        if (uses(IR::Type::U32)) {
            def.u32_view = view(2, U32[1]);
        }
        if (uses(IR::Type::F32)) {
            def.f32_view = view(2, F32[1]);
        }
        // The halfword view is also made when the descriptor's element size is 0, even if no
        // 16-bit use was recorded; DefineBufferProperties computes a halfword offset under the
        // same condition.
        if (uses(IR::Type::U16) || sharp.element_size == 0) {
            def.u16_view = view(1, U16);
        }
        if (uses(IR::Type::U8)) {
            def.u8_view = view(0, U8);
        }
        // One step for all the views made above. Advancing inside DefineBuffer would split the
        // views of one buffer over several descriptors.
        ++bindings.unified;
    }
}

// Emits loads, so it has to run inside an open function body, before the first buffer access. It
// extracts each buffer's byte offset from the push block and turns it into element offsets for the
// widths in use. For buffers that are skipped the offset ids stay unset, and accesses must then
// add nothing.
void EmitContext::DefineBufferProperties() {
    for (size_t i = 0; i < buffers.size(); ++i) {
        BufferDefinition& def = buffers[i];
        const BufferResource& buffer = info.buffers[i];
        if (def.kind != BufferKind::Guest) {
            continue;
        }
        // Only buffers marked word_aligned, or devices with a coarse binding alignment, can be
        // left with a remainder between the bound address and the real one.
        if (!def.word_aligned && !profile.large_storage_buffer_alignment) {
            continue;
        }
        const u32 slot = def.offset_slot;
        const Id pointer_type = OpTypePointer(spv::StorageClass::PushConstant, U32[1]);
        // Finds the slot's byte: the member is slot / 16 + 4, past the four floats, the component
        // (slot / 4) % 4, and the bit position 8 * (slot % 4). Slot 23 is member 5, component 1,
        // bits 24 to 31. That is byte 32 + 4 + 3 = 39 of the block, which equals OFFSETS_BASE +
        // 23.
        const Id pointer =
            OpAccessChain(pointer_type, push_data_block, Constant(U32[1], slot / 16 + 4),
                          Constant(U32[1], (slot / 4) % 4));
        const Id word = OpLoad(U32[1], pointer);
        def.offset = OpBitFieldUExtract(U32[1], word, Constant(U32[1], 8 * (slot % 4)),
                                        Constant(U32[1], 8U));
        Name(def.offset, NumberedName("buf", slot, "_off"));
        const auto uses = [&](IR::Type type) {
            return IR::True(IR::Type(buffer.used_types) & type);
        };
        if (def.word_aligned || uses(IR::Type::U16)) {
            // Offsets are converted from bytes to elements because each view is indexed by its own
            // element: 16 bytes are 8 halfwords, 4 dwords or 2 qwords. The shifts drop any
            // remainder, so the byte offset has to be a multiple of the width accessed.
            def.offset_words = OpShiftRightLogical(U32[1], def.offset, u32_one_value);
            Name(def.offset_words, NumberedName("buf", slot, "_word_off"));
        }
        if (uses(IR::Type::U32) || uses(IR::Type::F32)) {
            def.offset_dwords = OpShiftRightLogical(U32[1], def.offset, Constant(U32[1], 2U));
            Name(def.offset_dwords, NumberedName("buf", slot, "_dword_off"));
        }
        if (uses(IR::Type::U64)) {
            def.offset_qwords = OpShiftRightLogical(U32[1], def.offset, Constant(U32[1], 3U));
            Name(def.offset_qwords, NumberedName("buf", slot, "_qword_off"));
        }
    }
}

namespace {

struct ImageShape {
    spv::Dim dim;
    bool arrayed;
    bool ms;
};

// 1D views are declared as 2D; array types used without an array index
// drop the array.
ImageShape ShapeOf(AmdGpu::ImageType type, bool is_array) {
    using AmdGpu::ImageType;
    switch (type) {
    case ImageType::Color1D:
    case ImageType::Color2D:
        return {spv::Dim::Dim2D, false, false};
    case ImageType::Color3D:
        return {spv::Dim::Dim3D, false, false};
    case ImageType::Cube:
        // Cubes are declared as arrays of 2D layers whatever is_array says, so the face has to be
        // part of the layer index.
        return {spv::Dim::Dim2D, true, false};
    case ImageType::Color1DArray:
    case ImageType::Color2DArray:
        return {spv::Dim::Dim2D, is_array, false};
    case ImageType::Color2DMsaa:
        return {spv::Dim::Dim2D, false, true};
    case ImageType::Color2DMsaaArray:
        if (!is_array) {
            return {spv::Dim::Dim2D, false, true};
        }
        break;
    default:
        break;
    }
    // Reached for types the switch doesn't list and for multisampled arrays used as arrays.
    UNREACHABLE_MSG("Invalid texture type {}", u32(type));
}

// Storage formats of images used by atomics (the 32-bit single-channel
// formats; others stay Unknown).
spv::ImageFormat AtomicFormat(const AmdGpu::Image& sharp) {
    if (sharp.GetDataFmt() != AmdGpu::DataFormat::Format32) {
        return spv::ImageFormat::Unknown;
    }
    switch (sharp.GetRawNumberFmt()) {
    case AmdGpu::NumberFormat::Unorm:
    case AmdGpu::NumberFormat::Uscaled:
    case AmdGpu::NumberFormat::Uint:
        return spv::ImageFormat::R32ui;
    case AmdGpu::NumberFormat::Sscaled:
    case AmdGpu::NumberFormat::Sint:
    case AmdGpu::NumberFormat::SnormNz:
        return spv::ImageFormat::R32i;
    case AmdGpu::NumberFormat::Float:
        return spv::ImageFormat::R32f;
    default:
        return spv::ImageFormat::Unknown;
    }
}

} // namespace

// Declares one definition per entry of info.images, in order, and then the samplers. Both go on
// counting in the binding numbers that DefineBuffers left, so the host's descriptor layout must
// number buffers, images and samplers in this sequence.
void EmitContext::DefineImages() {
    bool any_atomic = false;
    for (size_t i = 0; i < info.images.size(); ++i) {
        const ImageResource& image = info.images[i];
        const AmdGpu::Image sharp = image.GetSharp(info);
        const AmdGpu::NumberFormat format = sharp.GetNumberFmt();
        TextureDefinition& def = images.emplace_back();
        def.is_integer =
            format == AmdGpu::NumberFormat::Uint || format == AmdGpu::NumberFormat::Sint;
        def.component_type = format == AmdGpu::NumberFormat::Uint   ? U32[1]
                             : format == AmdGpu::NumberFormat::Sint ? S32[1]
                                                                    : F32[1];
        def.is_storage = image.is_written;
        const AmdGpu::ImageType type = sharp.GetType();
        const ImageShape shape = ShapeOf(type, image.is_array);
        def.view_type = type;
        // Keeps the recorded view type in step with ShapeOf, which drops the array for the same
        // types. The host view has to be created with the type the shader declares.
        if (!image.is_array) {
            if (type == AmdGpu::ImageType::Color1DArray) {
                def.view_type = AmdGpu::ImageType::Color1D;
            } else if (type == AmdGpu::ImageType::Color2DArray) {
                def.view_type = AmdGpu::ImageType::Color2D;
            } else if (type == AmdGpu::ImageType::Color2DMsaaArray) {
                def.view_type = AmdGpu::ImageType::Color2DMsaa;
            }
        }
        const spv::ImageFormat storage_format =
            image.is_atomic ? AtomicFormat(sharp) : spv::ImageFormat::Unknown;
        // The 0 says the image isn't a depth image. The last number tells how it's used: 2 for
        // storage access without a sampler, 1 for sampling.
        def.image_type = OpTypeImage(def.component_type, shape.dim, 0, shape.arrayed, shape.ms,
                                     image.is_written ? 2 : 1, storage_format);
        def.mip_mode = image.mip_mode;
        def.binding_count = image.NumBindings(info);
        const Id pointee = def.binding_count > 1
                               ? OpTypeArray(def.image_type, Constant(U32[1], def.binding_count))
                               : def.image_type;
        const Id pointer = OpTypePointer(spv::StorageClass::UniformConstant, pointee);
        def.var = AddGlobalVariable(pointer, spv::StorageClass::UniformConstant);
        Decorate(def.var, spv::Decoration::Binding, bindings.unified);
        // An image with several bindings is declared as one array at the first number, and the
        // counter steps over as many numbers as the array has elements. With the counter at 6 and
        // four bindings, the next resource gets 10.
        bindings.unified += def.binding_count;
        Decorate(def.var, spv::Decoration::DescriptorSet, 0U);
        Name(def.var, fmt::format("{}_img{}", NameOf(hw_stage), i));
        interfaces.push_back(def.var);
        any_atomic |= image.is_atomic;
    }
    if (any_atomic) {
        // Atomics work through a pointer to a single texel, so these types are needed only if some
        // image is used that way.
        image_u32_pointer = OpTypePointer(spv::StorageClass::Image, U32[1]);
        image_f32_pointer = OpTypePointer(spv::StorageClass::Image, F32[1]);
    }
    if (info.samplers.size() == 0) {
        return;
    }
    sampler_type = OpTypeSampler();
    sampler_pointer_type = OpTypePointer(spv::StorageClass::UniformConstant, sampler_type);
    for (u32 i = 0; i < info.samplers.size(); ++i) {
        const Id var = AddGlobalVariable(sampler_pointer_type, spv::StorageClass::UniformConstant);
        Decorate(var, spv::Decoration::Binding, bindings.unified++);
        Decorate(var, spv::Decoration::DescriptorSet, 0U);
        Name(var, fmt::format("{}_samp{}", NameOf(hw_stage), i));
        samplers.push_back(var);
        interfaces.push_back(var);
    }
}

// Computes x + y * count.x + z * count.x * count.y. For group (1, 2, 1) of a (4, 3, 2) dispatch
// that is 1 + 8 + 12 = 21. It loads built-ins, so it must be called in an open function body, and
// it does nothing unless the shader reads WorkgroupIndex.
void EmitContext::DefineWorkgroupIndex() {
    if (!num_workgroups.IsValid()) {
        return;
    }
    const Id id = OpLoad(U32[3], workgroup_id);
    const Id count = OpLoad(U32[3], num_workgroups);
    const auto comp = [&](Id vector, u32 i) { return OpCompositeExtract(U32[1], vector, i); };
    const Id row = OpIMul(U32[1], comp(id, 1), comp(count, 0));
    const Id plane = OpIMul(U32[1], comp(id, 2), OpIMul(U32[1], comp(count, 0), comp(count, 1)));
    workgroup_index = OpIAdd(U32[1], OpIAdd(U32[1], comp(id, 0), row), plane);
    Name(workgroup_index, "workgroup_index");
}

// The index counts dwords, not bytes. The flat buffer must be in the shader's list with U32 among
// its used types, or the asserts fire. No new block is opened here, which DefineReadConst depends
// on for its phi.
Id EmitContext::EmitFlatbufferLoad(Id index) {
    ASSERT(flatbuf_index.has_value());
    const View& view = buffers[*flatbuf_index].u32_view;
    ASSERT(view.var.IsValid());
    return OpLoad(U32[1], OpAccessChain(view.pointer_type, view.var, u32_zero_value, index));
}

void EmitContext::DefineFunctions() {
    if (info.uses_dma) {
        physical_u32_pointer = OpTypePointer(spv::StorageClass::PhysicalStorageBuffer, U32[1]);
        // Has to come before the read-const helpers, because they call it by this id.
        get_bda_pointer = DefineGetBdaPointer();
        if ((info.readconst_types & 1) != 0) {
            LOG_DEBUG("Render.Recompiler", "Shader {:#x} uses immediate ReadConst", info.pgm_hash);
            read_const = DefineReadConst(false);
        }
        if ((info.readconst_types & 2) != 0) {
            LOG_DEBUG("Render.Recompiler", "Shader {:#x} uses dynamic ReadConst", info.pgm_hash);
            read_const_dynamic = DefineReadConst(true);
        }
    }
    if (info.uses_pack_10_11_11) {
        // The argument is the mantissa width; with five exponent bits and no sign, 6 makes the
        // 11-bit format and 5 the 10-bit one.
        f32_to_uf11 = DefineFloat32ToUfloatM5(6, "f32_to_uf11");
        f32_to_uf10 = DefineFloat32ToUfloatM5(5, "f32_to_uf10");
    }
    if (info.uses_unpack_10_11_11) {
        uf11_to_f32 = DefineUfloatM5ToFloat32(6, "uf11_to_f32");
        uf10_to_f32 = DefineUfloatM5ToFloat32(5, "uf10_to_f32");
    }
}

// The host address of a guest address through the page table; a page
// without an entry is recorded in the fault buffer and gives 0.
Id EmitContext::DefineGetBdaPointer() {
    ASSERT_MSG(bda_pagetable_index && fault_buffer_index,
               "Device addresses without the page table and fault buffer");
    const View& table = buffers[*bda_pagetable_index].u64_view;
    const View& faults = buffers[*fault_buffer_index].u32_view;
    ASSERT(table.var.IsValid() && faults.var.IsValid());
    const Id func_type = OpTypeFunction(U64, U64);
    const Id func = OpFunction(U64, spv::FunctionControlMask::MaskNone, func_type);
    const Id address = OpFunctionParameter(U64);
    AddLabel();
    const u32 page_bits = profile.buffer_page_bits;
    // The page number is narrowed to 32 bits, as it indexes the page table and the fault bitmap.
    // With 12 page bits, address 0x12345 is page 0x12 with 0x345 left over.
    const Id page =
        OpUConvert(U32[1], OpShiftRightLogical(U64, address, Constant(U32[1], page_bits)));
    const Id entry =
        OpLoad(U64, OpAccessChain(table.pointer_type, table.var, u32_zero_value, page));
    // An entry of 0 stands for an unmapped page, so 0 can't be used as a real host address.
    const Id missing = OpIEqual(bool_id, entry, u64_zero_value);
    const Id fault_label = OpLabel();
    const Id merge_label = OpLabel();
    OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
    OpBranchConditional(missing, fault_label, merge_label);
    AddLabel(fault_label);
    // The fault buffer holds one bit per page, 32 to a dword: page 70 is bit 6 of dword 2. The bit
    // is combined with what's there, so that other pages' faults in the same dword are kept.
    const Id word_pointer = OpAccessChain(faults.pointer_type, faults.var, u32_zero_value,
                                          OpShiftRightLogical(U32[1], page, Constant(U32[1], 5U)));
    const Id bit = OpShiftLeftLogical(U32[1], u32_one_value,
                                      OpBitwiseAnd(U32[1], page, Constant(U32[1], 31U)));
    OpStore(word_pointer, OpBitwiseOr(U32[1], OpLoad(U32[1], word_pointer), bit));
    OpBranch(merge_label);
    AddLabel(merge_label);
    const Id in_page = OpBitwiseAnd(U64, address, Constant(U64, (u64{1} << page_bits) - 1));
    // Adds the position within the page to the entry, which therefore has to be the host address
    // of the page's first byte. The sum is also formed for a missing page, but the select replaces
    // it with 0, and callers test for that.
    OpReturnValue(OpSelect(U64, missing, u64_zero_value, OpIAdd(U64, entry, in_page)));
    OpFunctionEnd();
    Name(func, "get_bda_pointer");
    return func;
}

// A dword of guest memory; where the page is not mapped, the flat-buffer
// copy of the constant (or 0 for the dynamic form).
Id EmitContext::DefineReadConst(bool dynamic) {
    std::vector<Id> params{U32[2], U32[1]};
    if (!dynamic) {
        params.push_back(U32[1]);
    }
    const Id func_type = OpTypeFunction(U32[1], params);
    const Id func = OpFunction(U32[1], spv::FunctionControlMask::MaskNone, func_type);
    const Id base = OpFunctionParameter(U32[2]);
    const Id dword_offset = OpFunctionParameter(U32[1]);
    const Id flat_index = dynamic ? Id{} : OpFunctionParameter(U32[1]);
    AddLabel();
    const Id base_address = OpBitcast(U64, base);
    const Id byte_offset =
        OpUConvert(U64, OpShiftLeftLogical(U32[1], dword_offset, Constant(U32[1], 2U)));
    // The offset is widened without sign after it's scaled to bytes, so it can only move the
    // address upwards from the base.
    const Id address = OpIAdd(U64, base_address, byte_offset);
    const Id pointer = OpFunctionCall(U64, get_bda_pointer, address);
    const Id mapped = OpINotEqual(bool_id, pointer, u64_zero_value);
    const Id load_label = OpLabel();
    const Id fallback_label = OpLabel();
    const Id merge_label = OpLabel();
    OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
    OpBranchConditional(mapped, load_label, fallback_label);
    AddLabel(load_label);
    // Loads through physical pointers must state their alignment; four bytes is all that a dword
    // address promises.
    const std::array<u32, 1> alignment{4};
    const Id loaded = OpLoad(U32[1], OpConvertUToPtr(physical_u32_pointer, pointer),
                             spv::MemoryAccessMask::Aligned, alignment);
    OpBranch(merge_label);
    AddLabel(fallback_label);
    const Id fallback = dynamic ? u32_zero_value : EmitFlatbufferLoad(flat_index);
    OpBranch(merge_label);
    AddLabel(merge_label);
    // Each value is paired with the block that branches to the merge. If code added above opened
    // another block in one of the arms, the label listed here would no longer be the predecessor
    // and the phi would be invalid.
    const std::array<Id, 4> operands{loaded, load_label, fallback, fallback_label};
    OpReturnValue(OpPhi(U32[1], operands));
    OpFunctionEnd();
    Name(func, dynamic ? "read_const_dynamic" : "read_const");
    return func;
}

// Unsigned float with 5 exponent bits and M mantissa bits. Negative values
// and -0 give 0; finite values of 2^16 and above give the largest finite
// value rather than wrapping the exponent field (rounding up from below
// 2^16 still reaches infinity).
Id EmitContext::DefineFloat32ToUfloatM5(u32 mantissa_bits, std::string_view name) {
    const u32 m_bits = mantissa_bits;
    const Id func_type = OpTypeFunction(U32[1], F32[1]);
    const Id func = OpFunction(U32[1], spv::FunctionControlMask::MaskNone, func_type);
    const Id x = OpFunctionParameter(F32[1]);
    AddLabel();
    const auto u32c = [&](u32 v) { return Constant(U32[1], v); };
    const auto s32c = [&](s32 v) { return Constant(S32[1], v); };
    const Id bits = OpBitcast(U32[1], x);
    const Id biased = OpBitFieldUExtract(U32[1], bits, u32c(23), u32c(8));
    // The exponent of x as a power of two, from the float's biased field: 1.5 gives 127 - 127 = 0.
    // Zero gives -127 and infinity or NaN 128; both are sorted out by the selects below.
    const Id e = OpISub(S32[1], OpBitcast(S32[1], biased), s32c(127));
    const Id mantissa_mask = u32c((1U << m_bits) - 1);

    // Denormal: m = RoundEven(x * 2^(M + 14)); a carry into the exponent is
    // the smallest normal.
    const Id scale = Constant(F32[1], float(1U << (m_bits + 14)));
    const Id dm = OpConvertFToU(U32[1], OpRoundEven(F32[1], OpFMul(F32[1], x, scale)));
    const Id dm_carry =
        OpINotEqual(bool_id, OpShiftRightLogical(U32[1], dm, u32c(m_bits)), u32_zero_value);
    const Id denormal = OpSelect(U32[1], dm_carry, u32c(1U << m_bits), dm);

    // Normal: m = RoundEven(ldexp(x, M - e)); rounding into 2 << M bumps e.
    const Id shift = OpISub(S32[1], s32c(s32(m_bits)), e);
    const Id nm = OpConvertFToU(U32[1], OpRoundEven(F32[1], OpLdexp(F32[1], x, shift)));
    // Rounding can reach the next power of two: 1.9999 becomes 128 with M = 6. Halving it to 64
    // and raising the exponent gives 2.0 with an empty mantissa.
    const Id carry = OpUGreaterThanEqual(bool_id, nm, u32c(2U << m_bits));
    const Id m = OpSelect(U32[1], carry, OpShiftRightLogical(U32[1], nm, u32_one_value), nm);
    const Id e2 = OpSelect(S32[1], carry, OpIAdd(S32[1], e, s32c(1)), e);
    const Id biased_e = OpBitcast(U32[1], OpIAdd(S32[1], e2, s32c(15)));
    const Id normal = OpBitFieldInsert(U32[1], OpBitwiseAnd(U32[1], m, mantissa_mask), biased_e,
                                       u32c(m_bits), u32c(5));
    // Tested on the exponent before rounding, so 65536 is clamped while 65535, which still has
    // exponent 15, rounds up to exponent field 31 and becomes infinity.
    const Id overflow = OpSGreaterThan(bool_id, e, s32c(15));
    // Exponent field 30 with a full mantissa: 0x7BF or 65024 for M = 6, and 0x3DF or 64512 for M =
    // 5.
    const Id largest = u32c((30U << m_bits) | ((1U << m_bits) - 1));
    const Id finite = OpSelect(U32[1], overflow, largest, normal);

    // Exponents of -15 and below lie under 2^-14, the smallest normal value of the format.
    const Id is_denormal = OpSLessThanEqual(bool_id, e, s32c(-15));
    Id result = OpSelect(U32[1], is_denormal, denormal, finite);
    // Infinity and NaN have exponent 128 and were clamped to the largest finite value above, so
    // these selects must come after that one to restore them.
    result = OpSelect(U32[1], OpIsInf(bool_id, x), u32c(31U << m_bits), result);
    result = OpSelect(U32[1], OpIsNan(bool_id, x), u32c((31U << m_bits) | 1), result);
    const Id negative =
        OpINotEqual(bool_id, OpShiftRightLogical(U32[1], bits, u32c(31)), u32_zero_value);
    const Id zero = OpLogicalOr(bool_id, OpIEqual(bool_id, bits, u32_zero_value), negative);
    // Applied last so that the sign wins over everything before it: negative infinity and a NaN
    // with its sign bit set also become 0.
    result = OpSelect(U32[1], zero, u32_zero_value, result);
    OpReturnValue(result);
    OpFunctionEnd();
    Name(func, name);
    return func;
}

// The inverse of DefineFloat32ToUfloatM5, again with all cases computed and one selected. For M =
// 6, 0x3E0 has exponent 15 and mantissa 32, giving (1 + 32 / 64) * 2^0 = 1.5.
Id EmitContext::DefineUfloatM5ToFloat32(u32 mantissa_bits, std::string_view name) {
    const u32 m_bits = mantissa_bits;
    const Id func_type = OpTypeFunction(F32[1], U32[1]);
    const Id func = OpFunction(F32[1], spv::FunctionControlMask::MaskNone, func_type);
    const Id v = OpFunctionParameter(U32[1]);
    AddLabel();
    const auto u32c = [&](u32 value) { return Constant(U32[1], value); };
    // Bits above the format's own are ignored by this extract and the mask below, so a caller may
    // pass a shifted packed word without clearing them.
    const Id exponent = OpBitFieldUExtract(U32[1], v, u32c(m_bits), u32c(5));
    const Id m = OpBitwiseAnd(U32[1], v, u32c((1U << m_bits) - 1));
    const Id mf = OpConvertUToF(F32[1], m);
    // Denormals have no implied one, so the mantissa is scaled directly: 16 with M = 6 gives 16 /
    // 2^20 = 2^-16. A zero mantissa gives 0 by the same path.
    const Id denormal = OpFMul(F32[1], mf, Constant(F32[1], 1.0f / float(1U << (m_bits + 14))));
    // Puts the mantissa under an all-ones float exponent, so mantissa 0 becomes infinity and any
    // other a NaN.
    const Id special = OpBitcast(F32[1], OpBitwiseOr(U32[1], m, u32c(0x7F800000)));
    const Id fraction = OpFAdd(F32[1], f32_one_value,
                               OpFMul(F32[1], mf, Constant(F32[1], 1.0f / float(1U << m_bits))));
    const Id power = OpISub(S32[1], OpBitcast(S32[1], exponent), Constant(S32[1], 15));
    const Id normal = OpLdexp(F32[1], fraction, power);
    Id result = OpSelect(F32[1], OpIEqual(bool_id, exponent, u32c(31)), special, normal);
    // Exponent 0 and exponent 31 can't occur together, so the order of these two selects doesn't
    // matter.
    result = OpSelect(F32[1], OpIEqual(bool_id, exponent, u32_zero_value), denormal, result);
    OpReturnValue(result);
    OpFunctionEnd();
    Name(func, name);
    return func;
}

} // namespace Shader::Backend::SPIRV
