// A SPIR-V module builder over the official SPIR-V headers.
//
// Instructions are emitted through member functions named after the SPIR-V
// opcode (OpIAdd, OpTypeFloat, ...). Types and constants are deduplicated, so
// asking twice for the same type or value gives the same id. Labels and
// functions can be referred to before they are placed (OpLabel allocates,
// AddLabel places). Phis whose incoming values are not known yet are emitted
// with DeferredOpPhi and completed by PatchDeferredPhi. Assemble writes the
// sections in the logical layout SPIR-V prescribes,
// whatever the order in which they were built.
//
// Misuse that would silently produce a broken module (an instruction outside a
// function, a nested function, an unpatched deferred phi, no memory model)
// throws std::logic_error.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <spirv/unified1/spirv.hpp11>

namespace Sirit {

// A result id. 0 means "no id".
struct Id {
    std::uint32_t value = 0;

    constexpr Id() = default;
    constexpr explicit Id(std::uint32_t v) : value{v} {}

    constexpr bool IsValid() const { return value != 0; }
    friend constexpr bool operator==(Id, Id) = default;
    friend constexpr auto operator<=>(Id, Id) = default;
};

// Types the variadic convenience overloads accept as ids or as literals.
template <typename T>
concept IdArg = std::same_as<std::remove_cvref_t<T>, Id>;
template <typename T>
concept LiteralArg =
    std::integral<std::remove_cvref_t<T>> || std::is_enum_v<std::remove_cvref_t<T>>;

class Module {
public:
    // version: the header's version word, e.g. 0x10600 for SPIR-V 1.6.
    // resume_tag: when not 0 and the last module made on this thread saved
    // a resume point under this tag and version, the module starts as that
    // point instead of empty (see Resumed).
    explicit Module(std::uint32_t version = spv::Version, std::uint64_t resume_tag = 0);
    virtual ~Module();

    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // The builder's state; its buffers are reused by the next module made
    // on the same thread.
    struct Impl;

    // The module's words. Throws if a deferred phi is still unpatched, a
    // function is still open or no memory model was set.
    std::vector<std::uint32_t> Assemble() const;

    std::uint32_t Version() const;
    // One more than the largest id handed out so far.
    std::uint32_t Bound() const;

    // Becomes a copy of other as it stands: its version, ids, sets and every
    // section. Modules that begin alike copy the common beginning. A resume
    // point is not copied.
    void CopyFrom(const Module& other);

    // Marks the module as it stands, before any function, as where the next
    // module made on this thread with the same tag (not 0) and version
    // starts: its buffers are handed over and cut back to the mark instead
    // of being emptied and filled again.
    void SaveResumePoint(std::uint64_t tag);
    // True when the constructor started the module at a resume point.
    bool Resumed() const;

    // --- Module-level declarations -----------------------------------------

    // Capabilities and extensions are sets: adding one twice has no effect.
    void AddCapability(spv::Capability capability);
    void AddExtension(std::string_view name);
    void SetMemoryModel(spv::AddressingModel addressing, spv::MemoryModel memory);
    void AddEntryPoint(spv::ExecutionModel model, Id entry_point, std::string_view name,
                       std::span<const Id> interfaces);
    void AddExecutionMode(Id entry_point, spv::ExecutionMode mode,
                          std::span<const std::uint32_t> literals = {});

    // Imports an extended instruction set once; later calls return the same id.
    // Importing one of the AMD sets also declares its extension.
    Id OpExtInstImport(std::string_view name);
    Id OpExtInst(Id result_type, Id set, std::uint32_t instruction, std::span<const Id> operands);

    // --- Debug information and annotations ---------------------------------

    Id OpString(std::string_view text);
    // Gives an OpString made earlier a new text; throws when there is none.
    void SetStringText(Id string, std::string_view text);
    Id Name(Id target, std::string_view name);
    Id MemberName(Id type, std::uint32_t member, std::string_view name);
    Id Decorate(Id target, spv::Decoration decoration,
                std::span<const std::uint32_t> literals = {});
    Id MemberDecorate(Id type, std::uint32_t member, spv::Decoration decoration,
                      std::span<const std::uint32_t> literals = {});

    // --- Types (deduplicated) ------------------------------------------------

    Id OpTypeVoid();
    Id OpTypeBool();
    Id OpTypeInt(int width, bool is_signed);
    Id OpTypeFloat(int width);
    Id OpTypeVector(Id component_type, int component_count);
    Id OpTypeMatrix(Id column_type, int column_count);
    Id OpTypeImage(Id sampled_type, spv::Dim dim, int depth, bool arrayed, bool ms, int sampled,
                   spv::ImageFormat format,
                   std::optional<spv::AccessQualifier> access = std::nullopt);
    Id OpTypeSampler();
    Id OpTypeSampledImage(Id image_type);
    Id OpTypeArray(Id element_type, Id length);
    Id OpTypeRuntimeArray(Id element_type);
    Id OpTypeStruct(std::span<const Id> members);
    Id OpTypePointer(spv::StorageClass storage_class, Id type);
    Id OpTypeFunction(Id return_type, std::span<const Id> parameters = {});

    // --- Constants (deduplicated) ---------------------------------------------

    Id OpConstantTrue(Id type);
    Id OpConstantFalse(Id type);
    // The value is converted to the constant's type: integers are truncated
    // to the type's width (sign-extended in the word for signed types below
    // 32 bits), floating-point values are rounded to the type's width; an
    // integer value given for a float type is taken as a number, not as bits.
    template <typename T>
    requires std::is_arithmetic_v<T> Id OpConstant(Id type, T value) {
        if constexpr (std::is_floating_point_v<T>) {
            return ConstantFromFloat(type, static_cast<double>(value));
        } else if constexpr (std::is_signed_v<T>) {
            return ConstantFromInteger(
                type, static_cast<std::uint64_t>(static_cast<std::int64_t>(value)), true);
        } else {
            return ConstantFromInteger(type, static_cast<std::uint64_t>(value), false);
        }
    }
    Id OpConstantComposite(Id type, std::span<const Id> constituents);
    Id OpConstantNull(Id type);

    // Short names for the constants.
    Id ConstantTrue(Id type) { return OpConstantTrue(type); }
    Id ConstantFalse(Id type) { return OpConstantFalse(type); }
    template <typename T>
    requires std::is_arithmetic_v<T> Id Constant(Id type, T value) {
        return OpConstant(type, value);
    }
    Id ConstantComposite(Id type, std::span<const Id> constituents) {
        return OpConstantComposite(type, constituents);
    }
    Id ConstantNull(Id type) { return OpConstantNull(type); }

    // --- Variables --------------------------------------------------------------

    // pointer_type is the OpTypePointer of the variable.
    Id AddGlobalVariable(Id pointer_type, spv::StorageClass storage_class,
                         std::optional<Id> initializer = std::nullopt);
    // A Function-storage variable of the open function, placed at the head of
    // its first block whenever it is requested.
    Id AddLocalVariable(Id pointer_type,
                        spv::StorageClass storage_class = spv::StorageClass::Function,
                        std::optional<Id> initializer = std::nullopt);
    // Function storage goes to AddLocalVariable, anything else to AddGlobalVariable.
    Id OpVariable(Id pointer_type, spv::StorageClass storage_class,
                  std::optional<Id> initializer = std::nullopt);

    // --- Functions, blocks and control flow -------------------------------

    Id OpFunction(Id result_type, spv::FunctionControlMask control, Id function_type);
    Id OpFunctionParameter(Id type);
    void OpFunctionEnd();
    Id OpFunctionCall(Id result_type, Id function, std::span<const Id> arguments = {});

    // A fresh label id, not placed yet: branches may target it before AddLabel.
    Id OpLabel();
    // Places a label (starts a block) and returns it. Derived classes may
    // override it to learn about every label placed (AddLabel() goes through
    // it too; bring it into scope with `using Sirit::Module::AddLabel;`).
    virtual Id AddLabel(Id label);
    Id AddLabel() { return AddLabel(OpLabel()); }

    void OpBranch(Id target);
    void OpBranchConditional(Id condition, Id true_label, Id false_label,
                             std::uint32_t true_weight = 0, std::uint32_t false_weight = 0);
    void OpSelectionMerge(Id merge_block, spv::SelectionControlMask control);
    void OpLoopMerge(Id merge_block, Id continue_target, spv::LoopControlMask control,
                     std::span<const std::uint32_t> literals = {});
    void OpReturn();
    void OpReturnValue(Id value);
    void OpUnreachable();
    void OpKill();
    void OpTerminateInvocation();
    void OpDemoteToHelperInvocation();
    void OpDemoteToHelperInvocationEXT() { OpDemoteToHelperInvocation(); }

    // operands: value, parent block, value, parent block, ...
    Id OpPhi(Id result_type, std::span<const Id> operands);
    // A phi with its parent blocks known and its values left open.
    Id DeferredOpPhi(Id result_type, std::span<const Id> blocks);
    // Completes every deferred phi not yet patched, phis in emission order and
    // each phi's operands first to last. The callback receives the operand's
    // index and the block recorded for it and returns {value, parent block}.
    using PhiPatcher = std::function<std::pair<Id, Id>(std::size_t index, Id block)>;
    void PatchDeferredPhi(const PhiPatcher& patcher);

    // --- Memory -----------------------------------------------------------------

    Id OpLoad(Id result_type, Id pointer,
              std::optional<spv::MemoryAccessMask> access = std::nullopt,
              std::span<const std::uint32_t> access_operands = {});
    void OpStore(Id pointer, Id object, std::optional<spv::MemoryAccessMask> access = std::nullopt,
                 std::span<const std::uint32_t> access_operands = {});
    Id OpAccessChain(Id result_type, Id base, std::span<const Id> indexes);
    Id OpInBoundsAccessChain(Id result_type, Id base, std::span<const Id> indexes);
    Id OpImageTexelPointer(Id result_type, Id image, Id coordinate, Id sample);
    Id OpCopyObject(Id result_type, Id operand);
    Id OpUndef(Id result_type);

    // --- Composites ---------------------------------------------------------------

    Id OpCompositeConstruct(Id result_type, std::span<const Id> constituents);
    Id OpCompositeExtract(Id result_type, Id composite, std::span<const std::uint32_t> indexes);
    Id OpCompositeInsert(Id result_type, Id object, Id composite,
                         std::span<const std::uint32_t> indexes);
    Id OpVectorShuffle(Id result_type, Id vector_1, Id vector_2,
                       std::span<const std::uint32_t> components);
    Id OpVectorExtractDynamic(Id result_type, Id vector, Id index);
    Id OpVectorInsertDynamic(Id result_type, Id vector, Id component, Id index);

// One-operand instructions: (result type, operand).
// clang-format off
#define SIRIT_UNARY_OPS(X)                                                                     \
    X(SNegate) X(FNegate) X(Not) X(BitReverse) X(BitCount) X(LogicalNot) X(IsNan) X(IsInf)      \
    X(Any) X(All) X(ConvertFToU) X(ConvertFToS) X(ConvertSToF) X(ConvertUToF) X(UConvert)       \
    X(SConvert) X(FConvert) X(QuantizeToF16) X(ConvertPtrToU) X(ConvertUToPtr) X(Bitcast)       \
    X(Transpose) X(DPdx) X(DPdy) X(Fwidth)

// Two-operand instructions: (result type, operand 1, operand 2).
#define SIRIT_BINARY_OPS(X)                                                                    \
    X(IAdd) X(ISub) X(IMul) X(UDiv) X(SDiv) X(UMod) X(SMod) X(SRem) X(FAdd) X(FSub) X(FMul)      \
    X(FDiv) X(FMod) X(FRem) X(VectorTimesScalar) X(MatrixTimesScalar) X(VectorTimesMatrix)      \
    X(MatrixTimesVector) X(MatrixTimesMatrix) X(Dot) X(IAddCarry) X(ISubBorrow)                \
    X(UMulExtended) X(SMulExtended) X(ShiftRightLogical) X(ShiftRightArithmetic)               \
    X(ShiftLeftLogical) X(BitwiseOr) X(BitwiseXor) X(BitwiseAnd) X(LogicalEqual)               \
    X(LogicalNotEqual) X(LogicalOr) X(LogicalAnd) X(IEqual) X(INotEqual) X(UGreaterThan)       \
    X(SGreaterThan) X(UGreaterThanEqual) X(SGreaterThanEqual) X(ULessThan) X(SLessThan)        \
    X(ULessThanEqual) X(SLessThanEqual) X(FOrdEqual) X(FUnordEqual) X(FOrdNotEqual)            \
    X(FUnordNotEqual) X(FOrdLessThan) X(FUnordLessThan) X(FOrdGreaterThan)                     \
    X(FUnordGreaterThan) X(FOrdLessThanEqual) X(FUnordLessThanEqual) X(FOrdGreaterThanEqual)   \
    X(FUnordGreaterThanEqual)

#define SIRIT_DECLARE_UNARY(name) Id Op##name(Id result_type, Id operand);
#define SIRIT_DECLARE_BINARY(name) Id Op##name(Id result_type, Id operand_1, Id operand_2);
    SIRIT_UNARY_OPS(SIRIT_DECLARE_UNARY)
    SIRIT_BINARY_OPS(SIRIT_DECLARE_BINARY)
#undef SIRIT_DECLARE_UNARY
#undef SIRIT_DECLARE_BINARY

    Id OpSelect(Id result_type, Id condition, Id true_value, Id false_value);
    Id OpBitFieldInsert(Id result_type, Id base, Id insert, Id offset, Id count);
    Id OpBitFieldSExtract(Id result_type, Id base, Id offset, Id count);
    Id OpBitFieldUExtract(Id result_type, Id base, Id offset, Id count);

    // --- GLSL.std.450 (imported on first use) --------------------------------

#define SIRIT_GLSL_UNARY_OPS(X)                                                                \
    X(Round) X(RoundEven) X(Trunc) X(FAbs) X(SAbs) X(FSign) X(SSign) X(Floor) X(Ceil) X(Fract)  \
    X(Radians) X(Degrees) X(Sin) X(Cos) X(Tan) X(Asin) X(Acos) X(Atan) X(Sinh) X(Cosh) X(Tanh)  \
    X(Asinh) X(Acosh) X(Atanh) X(Exp) X(Log) X(Exp2) X(Log2) X(Sqrt) X(InverseSqrt)            \
    X(Determinant) X(MatrixInverse) X(ModfStruct) X(FrexpStruct) X(PackSnorm4x8)               \
    X(PackUnorm4x8) X(PackSnorm2x16) X(PackUnorm2x16) X(PackHalf2x16) X(PackDouble2x32)        \
    X(UnpackSnorm2x16) X(UnpackUnorm2x16) X(UnpackHalf2x16) X(UnpackSnorm4x8)                  \
    X(UnpackUnorm4x8) X(UnpackDouble2x32) X(Length) X(Normalize) X(FindILsb) X(FindSMsb)        \
    X(FindUMsb) X(InterpolateAtCentroid)

#define SIRIT_GLSL_BINARY_OPS(X)                                                               \
    X(Atan2) X(Pow) X(FMin) X(UMin) X(SMin) X(FMax) X(UMax) X(SMax) X(Step) X(Ldexp)            \
    X(Distance) X(Cross) X(Reflect) X(InterpolateAtSample) X(InterpolateAtOffset) X(NMin)       \
    X(NMax)

#define SIRIT_GLSL_TERNARY_OPS(X)                                                              \
    X(FClamp) X(UClamp) X(SClamp) X(FMix) X(SmoothStep) X(Fma) X(FaceForward) X(Refract)        \
    X(NClamp)

// SPV_AMD_shader_trinary_minmax: (result type, x, y, z).
#define SIRIT_AMD_TRINARY_OPS(X)                                                               \
    X(FMin3AMD) X(UMin3AMD) X(SMin3AMD) X(FMax3AMD) X(UMax3AMD) X(SMax3AMD) X(FMid3AMD)         \
    X(UMid3AMD) X(SMid3AMD)

// clang-format on
#define SIRIT_DECLARE_UNARY(name) Id Op##name(Id result_type, Id operand);
#define SIRIT_DECLARE_BINARY(name) Id Op##name(Id result_type, Id operand_1, Id operand_2);
#define SIRIT_DECLARE_TERNARY(name)                                                                \
    Id Op##name(Id result_type, Id operand_1, Id operand_2, Id operand_3);
    SIRIT_GLSL_UNARY_OPS(SIRIT_DECLARE_UNARY)
    SIRIT_GLSL_BINARY_OPS(SIRIT_DECLARE_BINARY)
    SIRIT_GLSL_TERNARY_OPS(SIRIT_DECLARE_TERNARY)
    SIRIT_AMD_TRINARY_OPS(SIRIT_DECLARE_TERNARY)
#undef SIRIT_DECLARE_UNARY
#undef SIRIT_DECLARE_BINARY
#undef SIRIT_DECLARE_TERNARY

    // GLSL Frexp and Modf write one result through a pointer.
    Id OpFrexp(Id result_type, Id x, Id exponent_pointer);
    Id OpModf(Id result_type, Id x, Id whole_pointer);

    // SPV_AMD_gcn_shader.
    Id OpCubeFaceIndexAMD(Id result_type, Id coordinate);
    Id OpCubeFaceCoordAMD(Id result_type, Id coordinate);
    Id OpTimeAMD(Id result_type);
    // SPV_AMD_shader_explicit_vertex_parameter.
    Id OpInterpolateAtVertexAMD(Id result_type, Id interpolant, Id vertex_index);
    // NonSemantic.DebugPrintf; the result is void.
    Id OpDebugPrintf(Id format, std::span<const Id> arguments = {});

    // --- Images --------------------------------------------------------------------

    // Image operands: the mask and its operand ids in ascending bit order.
    Id OpSampledImage(Id result_type, Id image, Id sampler);
    Id OpImage(Id result_type, Id sampled_image);
    Id OpImageSampleImplicitLod(Id result_type, Id sampled_image, Id coordinate,
                                std::optional<spv::ImageOperandsMask> mask = std::nullopt,
                                std::span<const Id> operands = {});
    Id OpImageSampleExplicitLod(Id result_type, Id sampled_image, Id coordinate,
                                spv::ImageOperandsMask mask, std::span<const Id> operands);
    Id OpImageSampleDrefImplicitLod(Id result_type, Id sampled_image, Id coordinate, Id dref,
                                    std::optional<spv::ImageOperandsMask> mask = std::nullopt,
                                    std::span<const Id> operands = {});
    Id OpImageSampleDrefExplicitLod(Id result_type, Id sampled_image, Id coordinate, Id dref,
                                    spv::ImageOperandsMask mask, std::span<const Id> operands);
    Id OpImageFetch(Id result_type, Id image, Id coordinate,
                    std::optional<spv::ImageOperandsMask> mask = std::nullopt,
                    std::span<const Id> operands = {});
    Id OpImageGather(Id result_type, Id sampled_image, Id coordinate, Id component,
                     std::optional<spv::ImageOperandsMask> mask = std::nullopt,
                     std::span<const Id> operands = {});
    Id OpImageDrefGather(Id result_type, Id sampled_image, Id coordinate, Id dref,
                         std::optional<spv::ImageOperandsMask> mask = std::nullopt,
                         std::span<const Id> operands = {});
    Id OpImageRead(Id result_type, Id image, Id coordinate,
                   std::optional<spv::ImageOperandsMask> mask = std::nullopt,
                   std::span<const Id> operands = {});
    void OpImageWrite(Id image, Id coordinate, Id texel,
                      std::optional<spv::ImageOperandsMask> mask = std::nullopt,
                      std::span<const Id> operands = {});
    Id OpImageQuerySizeLod(Id result_type, Id image, Id level_of_detail);
    Id OpImageQuerySize(Id result_type, Id image);
    Id OpImageQueryLod(Id result_type, Id sampled_image, Id coordinate);
    Id OpImageQueryLevels(Id result_type, Id image);
    Id OpImageQuerySamples(Id result_type, Id image);

    // --- Atomics and barriers (scopes and semantics are constant ids) ------------

    Id OpAtomicLoad(Id result_type, Id pointer, Id scope, Id semantics);
    void OpAtomicStore(Id pointer, Id scope, Id semantics, Id value);
    Id OpAtomicCompareExchange(Id result_type, Id pointer, Id scope, Id equal_semantics,
                               Id unequal_semantics, Id value, Id comparator);
    Id OpAtomicIIncrement(Id result_type, Id pointer, Id scope, Id semantics);
    Id OpAtomicIDecrement(Id result_type, Id pointer, Id scope, Id semantics);

// (result type, pointer, scope, semantics, value).
// clang-format off
#define SIRIT_ATOMIC_OPS(X)                                                                    \
    X(AtomicExchange, OpAtomicExchange) X(AtomicIAdd, OpAtomicIAdd) X(AtomicISub, OpAtomicISub) \
    X(AtomicSMin, OpAtomicSMin) X(AtomicUMin, OpAtomicUMin) X(AtomicSMax, OpAtomicSMax)         \
    X(AtomicUMax, OpAtomicUMax) X(AtomicAnd, OpAtomicAnd) X(AtomicOr, OpAtomicOr)               \
    X(AtomicXor, OpAtomicXor) X(AtomicFMin, OpAtomicFMinEXT) X(AtomicFMax, OpAtomicFMaxEXT)    \
    X(AtomicFAdd, OpAtomicFAddEXT)
#define SIRIT_DECLARE_ATOMIC(name, opcode) \
    Id Op##name(Id result_type, Id pointer, Id scope, Id semantics, Id value);
    SIRIT_ATOMIC_OPS(SIRIT_DECLARE_ATOMIC)
#undef SIRIT_DECLARE_ATOMIC

    // clang-format on
    void OpControlBarrier(Id execution_scope, Id memory_scope, Id semantics);
    void OpMemoryBarrier(Id memory_scope, Id semantics);

    // --- Subgroup operations (scope is a constant id) ------------------------

    Id OpGroupNonUniformElect(Id result_type, Id scope);
    Id OpGroupNonUniformAll(Id result_type, Id scope, Id predicate);
    Id OpGroupNonUniformAny(Id result_type, Id scope, Id predicate);
    Id OpGroupNonUniformAllEqual(Id result_type, Id scope, Id value);
    Id OpGroupNonUniformBroadcast(Id result_type, Id scope, Id value, Id id);
    Id OpGroupNonUniformBroadcastFirst(Id result_type, Id scope, Id value);
    Id OpGroupNonUniformBallot(Id result_type, Id scope, Id predicate);
    Id OpGroupNonUniformInverseBallot(Id result_type, Id scope, Id value);
    Id OpGroupNonUniformBallotBitExtract(Id result_type, Id scope, Id value, Id index);
    Id OpGroupNonUniformBallotBitCount(Id result_type, Id scope, spv::GroupOperation operation,
                                       Id value);
    Id OpGroupNonUniformBallotFindLSB(Id result_type, Id scope, Id value);
    Id OpGroupNonUniformBallotFindMSB(Id result_type, Id scope, Id value);
    Id OpGroupNonUniformShuffle(Id result_type, Id scope, Id value, Id id);
    Id OpGroupNonUniformShuffleXor(Id result_type, Id scope, Id value, Id mask);
    Id OpGroupNonUniformShuffleUp(Id result_type, Id scope, Id value, Id delta);
    Id OpGroupNonUniformShuffleDown(Id result_type, Id scope, Id value, Id delta);
    Id OpGroupNonUniformQuadBroadcast(Id result_type, Id scope, Id value, Id index);
    Id OpGroupNonUniformQuadSwap(Id result_type, Id scope, Id value, Id direction);

    // --- Geometry stage and miscellany -----------------------------------------

    void OpEmitVertex();
    void OpEndPrimitive();
    void OpEmitStreamVertex(Id stream);
    void OpEndStreamPrimitive(Id stream);
    Id OpReadClockKHR(Id result_type, Id scope);
    Id OpIsHelperInvocationEXT(Id result_type);

    // --- Variadic conveniences: the same instructions with ids or literals
    //     listed in the call instead of a span. -----------------------------

    template <LiteralArg... Ts>
    requires(sizeof...(Ts) > 0) void AddExecutionMode(Id entry_point, spv::ExecutionMode mode,
                                                      Ts... literals) {
        const auto words = LiteralWords(literals...);
        AddExecutionMode(entry_point, mode, std::span<const std::uint32_t>(words));
    }
    template <IdArg... Ts>
    void AddEntryPoint(spv::ExecutionModel model, Id entry_point, std::string_view name,
                       Ts... interfaces) {
        const std::array<Id, sizeof...(Ts)> ids{interfaces...};
        AddEntryPoint(model, entry_point, name, std::span<const Id>(ids));
    }
    template <LiteralArg... Ts>
    requires(sizeof...(Ts) > 0) Id Decorate(Id target, spv::Decoration decoration, Ts... literals) {
        const auto words = LiteralWords(literals...);
        return Decorate(target, decoration, std::span<const std::uint32_t>(words));
    }
    template <LiteralArg... Ts>
    requires(sizeof...(Ts) > 0) Id
        MemberDecorate(Id type, std::uint32_t member, spv::Decoration decoration, Ts... literals) {
        const auto words = LiteralWords(literals...);
        return MemberDecorate(type, member, decoration, std::span<const std::uint32_t>(words));
    }
    template <IdArg... Ts>
    requires(sizeof...(Ts) > 0) Id OpTypeStruct(Ts... members) {
        const std::array<Id, sizeof...(Ts)> ids{members...};
        return OpTypeStruct(std::span<const Id>(ids));
    }
    template <IdArg... Ts>
    requires(sizeof...(Ts) > 0) Id OpTypeFunction(Id return_type, Ts... parameters) {
        const std::array<Id, sizeof...(Ts)> ids{parameters...};
        return OpTypeFunction(return_type, std::span<const Id>(ids));
    }
    template <IdArg... Ts>
    requires(sizeof...(Ts) > 0) Id OpConstantComposite(Id type, Ts... constituents) {
        const std::array<Id, sizeof...(Ts)> ids{constituents...};
        return OpConstantComposite(type, std::span<const Id>(ids));
    }
    template <IdArg... Ts>
    requires(sizeof...(Ts) > 0) Id ConstantComposite(Id type, Ts... constituents) {
        return OpConstantComposite(type, constituents...);
    }
    template <IdArg... Ts>
    requires(sizeof...(Ts) > 0) Id OpFunctionCall(Id result_type, Id function, Ts... arguments) {
        const std::array<Id, sizeof...(Ts)> ids{arguments...};
        return OpFunctionCall(result_type, function, std::span<const Id>(ids));
    }
    template <IdArg... Ts>
    requires(sizeof...(Ts) > 0) Id OpPhi(Id result_type, Ts... operands) {
        const std::array<Id, sizeof...(Ts)> ids{operands...};
        return OpPhi(result_type, std::span<const Id>(ids));
    }
    template <IdArg... Ts>
    requires(sizeof...(Ts) > 0) Id OpAccessChain(Id result_type, Id base, Ts... indexes) {
        const std::array<Id, sizeof...(Ts)> ids{indexes...};
        return OpAccessChain(result_type, base, std::span<const Id>(ids));
    }
    template <IdArg... Ts>
    requires(sizeof...(Ts) > 0) Id OpInBoundsAccessChain(Id result_type, Id base, Ts... indexes) {
        const std::array<Id, sizeof...(Ts)> ids{indexes...};
        return OpInBoundsAccessChain(result_type, base, std::span<const Id>(ids));
    }
    template <IdArg... Ts>
    requires(sizeof...(Ts) > 0) Id OpCompositeConstruct(Id result_type, Ts... constituents) {
        const std::array<Id, sizeof...(Ts)> ids{constituents...};
        return OpCompositeConstruct(result_type, std::span<const Id>(ids));
    }
    template <LiteralArg... Ts>
    requires(sizeof...(Ts) > 0) Id OpCompositeExtract(Id result_type, Id composite, Ts... indexes) {
        const auto words = LiteralWords(indexes...);
        return OpCompositeExtract(result_type, composite, std::span<const std::uint32_t>(words));
    }
    template <LiteralArg... Ts>
    requires(sizeof...(Ts) > 0) Id
        OpCompositeInsert(Id result_type, Id object, Id composite, Ts... indexes) {
        const auto words = LiteralWords(indexes...);
        return OpCompositeInsert(result_type, object, composite,
                                 std::span<const std::uint32_t>(words));
    }
    template <LiteralArg... Ts>
    requires(sizeof...(Ts) > 0) Id
        OpVectorShuffle(Id result_type, Id vector_1, Id vector_2, Ts... components) {
        const auto words = LiteralWords(components...);
        return OpVectorShuffle(result_type, vector_1, vector_2,
                               std::span<const std::uint32_t>(words));
    }
    template <IdArg... Ts>
    requires(sizeof...(Ts) > 0) Id OpDebugPrintf(Id format, Ts... arguments) {
        const std::array<Id, sizeof...(Ts)> ids{arguments...};
        return OpDebugPrintf(format, std::span<const Id>(ids));
    }
#define SIRIT_VARIADIC_IMAGE_OP(name, ...)                                                         \
    template <IdArg... Ts>                                                                         \
    requires(sizeof...(Ts) > 0) Id name(Id result_type, Id image, Id coordinate,                   \
                                        spv::ImageOperandsMask mask, Ts... operands) {             \
        const std::array<Id, sizeof...(Ts)> ids{operands...};                                      \
        return name(result_type, image, coordinate, mask, std::span<const Id>(ids));               \
    }
    SIRIT_VARIADIC_IMAGE_OP(OpImageSampleImplicitLod)
    SIRIT_VARIADIC_IMAGE_OP(OpImageSampleExplicitLod)
    SIRIT_VARIADIC_IMAGE_OP(OpImageFetch)
    SIRIT_VARIADIC_IMAGE_OP(OpImageRead)
#undef SIRIT_VARIADIC_IMAGE_OP

private:
    template <LiteralArg... Ts>
    static std::array<std::uint32_t, sizeof...(Ts)> LiteralWords(Ts... literals) {
        return {static_cast<std::uint32_t>(literals)...};
    }

    Id ConstantFromInteger(Id type, std::uint64_t value, bool is_signed);
    Id ConstantFromFloat(Id type, double value);

    std::unique_ptr<Impl> impl;
};

} // namespace Sirit

template <>
struct std::hash<Sirit::Id> {
    std::size_t operator()(Sirit::Id id) const noexcept {
        return std::hash<std::uint32_t>{}(id.value);
    }
};
