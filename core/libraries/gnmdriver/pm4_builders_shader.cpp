// Shader-stage builders: bind a program and its registers from the register
// record the game passes. Each accepts any size of at least its packet size
// and writes exactly its packet size.
#include <atomic>

#include "common/log.h"
#include "core/libraries/gnmdriver/pm4_builders.h"
#include "core/libraries/gnmdriver/pm4_builtin_programs.h"
#include "core/libraries/gnmdriver/pm4_packets.h"
#include "video_core/amdgpu/liverpool.h"

namespace Libraries::GnmDriver {
namespace {

// Turns the register records a game passes for its shader stages into register-write packets. An
// export picks the stage and variant, Accept checks the call against that stage's StageRules, and
// the stage's writer sends record words to fixed registers through Pm4Writer. Set and Update
// exports share a writer and differ in the hint flag, which affects context registers but not
// shader registers. The built-in shaders bypass Accept and feed stored records to the same
// writers. The geometry ring sizes go straight into the command processor's registers through a
// shared atomic pointer instead of a packet.
constexpr const char* LogClass = "Lib.GnmDriver";

// What each stage checks, and the messages its refusals log.
struct StageRules {
    // Least size accepted and, through FillTo, the number of dwords written; anything beyond it in
    // a larger buffer stays untouched.
    u32 packet_size;
    const char* null_message; // null: a null record is accepted
    u32 allowed_modifier;     // 0: the stage takes no modifier
    // May be null where allowed_modifier is 0, because those stages pass modifier 0 to Accept and
    // so never reach this message.
    const char* modifier_message;
    const char* address_message;
};

constexpr const char* NullArgument = "Null pointer passed as argument";
constexpr const char* BadModifier = "Invalid modifier mask";
constexpr const char* BadAddress = "Invalid shader address";
// Bits 6 to 9 plus bits 24 and 25; CsModifierBits is the lower group alone.
constexpr u32 VsModifierBits = 0x030003C0;
constexpr u32 CsModifierBits = 0x000003C0;

// A register write is a header, an offset and its values, so the compute writes take 4 + 4 + 5 =
// 13 dwords and filler supplies the other 12.
constexpr StageRules Compute{25, "Null pointer in shader registers.", CsModifierBits,
                             "Invalid modifier mask.", "Invalid shader address."};
constexpr StageRules Vertex{29, NullArgument, VsModifierBits, BadModifier, BadAddress};
// The one stage that accepts a null record, which unbinds the pixel shader instead of failing.
constexpr StageRules Pixel{40, nullptr, 0, nullptr, "Invalid shader address."};
constexpr StageRules Export{20, NullArgument, VsModifierBits, BadModifier, BadAddress};
constexpr StageRules Geometry{29, NullArgument, 0, nullptr, BadAddress};
constexpr StageRules Hull{30, NullArgument, 0, nullptr, BadAddress};
constexpr StageRules Local{23, NullArgument, VsModifierBits, BadModifier, BadAddress};

// The checks in their order; false (after the logged refusal) means -1.
bool Accept(const StageRules& rules, const u32* cmdbuf, u32 size, const u32* regs, u32 modifier) {
    // Refused without a log line, unlike the checks that follow.
    if (cmdbuf == nullptr || size < rules.packet_size) {
        return false;
    }
    if (regs == nullptr && rules.null_message != nullptr) {
        LOG_ERROR(LogClass, "{}", rules.null_message);
        return false;
    }
    // Where allowed_modifier is 0 the complement is all ones, so any non-zero modifier would fail.
    if ((modifier & ~rules.allowed_modifier) != 0) {
        LOG_ERROR(LogClass, "{}", rules.modifier_message);
        return false;
    }
    // Word 1 is the upper half of the program address. Program writes 0 in its place, so a record
    // with another value could not be bound as given. The null test is needed because a null pixel
    // record gets this far.
    if (regs != nullptr && regs[1] != 0) {
        LOG_ERROR(LogClass, "{}", rules.address_message);
        return false;
    }
    return true;
}

// Resource word 1 with the modifier's fields put in place.
u32 Modified(u32 word, u32 modifier, u32 cleared) {
    // Modifier 0 keeps the record's word whole instead of clearing the fields. Otherwise word
    // 0x00AC0240 with modifier 0x80 and cleared 0x3C0 gives 0x00AC0080.
    return modifier == 0 ? word : ((word & ~cleared) | modifier);
}

// A local shader clears the upper fields only when the modifier sets them.
u32 LocalCleared(u32 modifier) {
    // Modifier 0x80 clears 0x3C0, so the record's bits 24 and 25 survive; 0x01000080 clears
    // 0x030003C0 and replaces them.
    return (modifier & ~CsModifierBits) != 0 ? VsModifierBits : CsModifierBits;
}

// The program address: the record's word 0 with an upper word of 0.
void Program(Pm4Writer& w, u32 reg, const u32* r) {
    // Fills two consecutive registers, reg and reg + 1.
    w.Sh(reg, {r[0], 0});
}

// Reads up to r[6], so the record must hold seven words. Accept rules out null but cannot see the
// length.
s32 WriteCompute(u32* cmdbuf, const u32* r, u32 modifier) {
    Pm4Writer w{cmdbuf};
    Program(w, 0x20C, r);
    w.Sh(0x212, {Modified(r[2], modifier, CsModifierBits), r[3]});
    w.Sh(0x207, {r[4], r[5], r[6]});
    w.FillTo(Compute.packet_size);
    return 0;
}

s32 WriteVertex(u32* cmdbuf, const u32* r, u32 modifier, bool hint) {
    Pm4Writer w{cmdbuf};
    Program(w, 0x48, r);
    w.Sh(0x4A, {Modified(r[2], modifier, VsModifierBits), r[3]});
    // The context words leave in the order 6, 4, 5, and each register number belongs to its own
    // word, so the two must be moved together.
    w.CtxOrHint(hint, 0x207, {r[6]});
    w.CtxOrHint(hint, 0x1B1, {r[4]});
    w.CtxOrHint(hint, 0x1C3, {r[5]});
    w.FillTo(Vertex.packet_size);
    return 0;
}

// Needs a record of twelve words. With hint false the writes take four pairs of 4 dwords and four
// singles of 3, 28 in all, and filler brings that to 40.
s32 WritePixel(u32* cmdbuf, const u32* r, bool hint) {
    Pm4Writer w{cmdbuf};
    Program(w, 0x08, r);
    w.Sh(0x0A, {r[2], r[3]});
    w.CtxOrHint(hint, 0x1C4, {r[4], r[5]});
    w.CtxOrHint(hint, 0x1B3, {r[6], r[7]});
    w.CtxOrHint(hint, 0x1B6, {r[8]});
    w.CtxOrHint(hint, 0x1B8, {r[9]});
    w.CtxOrHint(hint, 0x203, {r[10]});
    w.CtxOrHint(hint, 0x08F, {r[11]});
    w.FillTo(Pixel.packet_size);
    return 0;
}

// No record: no pixel program and depth-shader control 0; the 350 forms
// also enable all colour channels, with a real register write.
s32 WriteNoPixelShader(u32* cmdbuf, bool hint, bool form350) {
    Pm4Writer w{cmdbuf};
    w.Sh(0x08, {0, 0});
    w.CtxOrHint(hint, 0x203, {0});
    if (form350) {
        w.Ctx(0x08F, {0xF});
    }
    // The writes take 7 dwords, or 10 in the 350 form; the filler brings both to the size
    // WritePixel produces.
    w.FillTo(Pixel.packet_size);
    return 0;
}

// form350 matters just when regs is null; with a record both forms write the same packets.
s32 PixelShader(u32* cmdbuf, u32 size, const u32* regs, bool hint, bool form350) {
    if (!Accept(Pixel, cmdbuf, size, regs, 0)) {
        return Pm4Fail;
    }
    return regs == nullptr ? WriteNoPixelShader(cmdbuf, hint, form350)
                           : WritePixel(cmdbuf, regs, hint);
}

s32 VertexShader(u32* cmdbuf, u32 size, const u32* regs, u32 modifier, bool hint) {
    if (!Accept(Vertex, cmdbuf, size, regs, modifier)) {
        return Pm4Fail;
    }
    return WriteVertex(cmdbuf, regs, modifier, hint);
}

// Takes no hint flag, since compute writes no context registers.
s32 ComputeShader(u32* cmdbuf, u32 size, const u32* regs, u32 modifier) {
    if (!Accept(Compute, cmdbuf, size, regs, modifier)) {
        return Pm4Fail;
    }
    return WriteCompute(cmdbuf, regs, modifier);
}

s32 GeometryShader(u32* cmdbuf, u32 size, const u32* r, bool hint) {
    if (!Accept(Geometry, cmdbuf, size, r, 0)) {
        return Pm4Fail;
    }
    Pm4Writer w{cmdbuf};
    Program(w, 0x88, r);
    w.Sh(0x8A, {r[2], r[3]});
    // These targets are scattered and not in record order. A swapped pair would still make a
    // well-formed packet, so nothing here would report the slip.
    w.CtxOrHint(hint, 0x2E5, {r[4]});
    w.CtxOrHint(hint, 0x29B, {r[5]});
    w.CtxOrHint(hint, 0x2E4, {r[6]});
    w.FillTo(Geometry.packet_size);
    return 0;
}

s32 HullShader(u32* cmdbuf, u32 size, const u32* r, u32 ls_hs_config, bool hint) {
    if (!Accept(Hull, cmdbuf, size, r, 0)) {
        return Pm4Fail;
    }
    Pm4Writer w{cmdbuf};
    Program(w, 0x108, r);
    w.Sh(0x10A, {r[2], r[3]});
    // r[5] and r[6] land in the neighbouring registers 0x286 and 0x287.
    w.CtxOrHint(hint, 0x286, {r[5], r[6]});
    w.CtxOrHint(hint, 0x2DB, {r[4]});
    // This value comes from the caller instead of the record, and Accept does not see it.
    w.CtxOrHint(hint, 0x2D6, {ls_hs_config});
    w.FillTo(Hull.packet_size);
    return 0;
}

// Null until SetGsRingTarget is called. The pointer is borrowed, so the target must outlive any
// later use by sceGnmSetGsRingSizes.
std::atomic<AmdGpu::Liverpool*> gs_ring_target{nullptr};

// From 4 MiB to 8 MiB in steps of 1 MiB, which leaves five legal sizes.
constexpr u32 GsRingMin = 0x400000;
constexpr u32 GsRingMax = 0x800000;
constexpr u32 GsRingGranule = 0x100000;
// An index into the register array that SetGsRingSizes writes from the host, not a packet offset.
constexpr u32 EsGsRingSizeReg = 0xC240;
constexpr u32 GsVsRingSizeReg = 0xC241;

bool GsRingSizeValid(u32 size) {
    // 0x500000 passes; 0x480000 is in range but not a multiple of the granule, and 0 fails the
    // lower bound.
    return size >= GsRingMin && size <= GsRingMax && size % GsRingGranule == 0;
}

} // namespace

// Passing modifier 0 binds the record's resource word unchanged.
s32 GUEST_ABI sceGnmSetCsShader(u32* cmdbuf, u32 size, const u32* cs_regs) {
    LOG_TRACE(LogClass, "called");
    return ComputeShader(cmdbuf, size, cs_regs, 0);
}

s32 GUEST_ABI sceGnmSetCsShaderWithModifier(u32* cmdbuf, u32 size, const u32* cs_regs,
                                            u32 modifier) {
    LOG_TRACE(LogClass, "called");
    return ComputeShader(cmdbuf, size, cs_regs, modifier);
}

s32 GUEST_ABI sceGnmSetVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 modifier) {
    LOG_TRACE(LogClass, "called");
    return VertexShader(cmdbuf, size, vs_regs, modifier, false);
}

// Same checks, record and size as sceGnmSetVsShader, with the three context registers written in
// hint form.
s32 GUEST_ABI sceGnmUpdateVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 modifier) {
    LOG_TRACE(LogClass, "called");
    return VertexShader(cmdbuf, size, vs_regs, modifier, true);
}

s32 GUEST_ABI sceGnmSetPsShader(u32* cmdbuf, u32 size, const u32* ps_regs) {
    LOG_TRACE(LogClass, "called");
    return PixelShader(cmdbuf, size, ps_regs, false, false);
}

// Differs from sceGnmSetPsShader when ps_regs is null: register 0x08F is then set as well.
s32 GUEST_ABI sceGnmSetPsShader350(u32* cmdbuf, u32 size, const u32* ps_regs) {
    LOG_TRACE(LogClass, "called");
    return PixelShader(cmdbuf, size, ps_regs, false, true);
}

s32 GUEST_ABI sceGnmUpdatePsShader(u32* cmdbuf, u32 size, const u32* ps_regs) {
    LOG_TRACE(LogClass, "called");
    return PixelShader(cmdbuf, size, ps_regs, true, false);
}

s32 GUEST_ABI sceGnmUpdatePsShader350(u32* cmdbuf, u32 size, const u32* ps_regs) {
    LOG_TRACE(LogClass, "called");
    return PixelShader(cmdbuf, size, ps_regs, true, true);
}

s32 GUEST_ABI sceGnmSetEsShader(u32* cmdbuf, u32 size, const u32* r, u32 modifier) {
    LOG_TRACE(LogClass, "called");
    if (!Accept(Export, cmdbuf, size, r, modifier)) {
        return Pm4Fail;
    }
    Pm4Writer w{cmdbuf};
    Program(w, 0xC8, r);
    w.Sh(0xCA, {Modified(r[2], modifier, VsModifierBits), r[3]});
    // The writes take 8 dwords and the filler 12. No context register is involved, so this stage
    // needs no hint flag.
    w.FillTo(Export.packet_size);
    return 0;
}

s32 GUEST_ABI sceGnmSetGsShader(u32* cmdbuf, u32 size, const u32* gs_regs) {
    LOG_TRACE(LogClass, "called");
    return GeometryShader(cmdbuf, size, gs_regs, false);
}

s32 GUEST_ABI sceGnmUpdateGsShader(u32* cmdbuf, u32 size, const u32* gs_regs) {
    LOG_TRACE(LogClass, "called");
    return GeometryShader(cmdbuf, size, gs_regs, true);
}

s32 GUEST_ABI sceGnmSetHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 ls_hs_config) {
    LOG_TRACE(LogClass, "called");
    return HullShader(cmdbuf, size, hs_regs, ls_hs_config, false);
}

s32 GUEST_ABI sceGnmUpdateHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 ls_hs_config) {
    LOG_TRACE(LogClass, "called");
    return HullShader(cmdbuf, size, hs_regs, ls_hs_config, true);
}

s32 GUEST_ABI sceGnmSetLsShader(u32* cmdbuf, u32 size, const u32* r, u32 modifier) {
    LOG_TRACE(LogClass, "called");
    if (!Accept(Local, cmdbuf, size, r, modifier)) {
        return Pm4Fail;
    }
    Pm4Writer w{cmdbuf};
    Program(w, 0x148, r);
    // Register 0x14B is written here alone and again as the second of the pair below, with r[3]
    // both times. Both writes count towards the size: 4 + 3 + 4 dwords plus 12 of filler make 23.
    w.Sh(0x14B, {r[3]});
    w.Sh(0x14A, {Modified(r[2], modifier, LocalCleared(modifier)), r[3]});
    w.FillTo(Local.packet_size);
    return 0;
}

// The built-in binders also refuse a null or short buffer, which the
// sibling builders do too (a guest mistake must not corrupt host memory).
s32 GUEST_ABI sceGnmSetEmbeddedVsShader(u32* cmdbuf, u32 size, u32 shader_id, u32 /*modifier*/) {
    LOG_TRACE(LogClass, "called");
    // The id is tested before the buffer, so an unknown id with a null buffer reports
    // ErrorUnknownEmbeddedShader. The modifier argument is ignored.
    if (shader_id != 0) {
        LOG_ERROR(LogClass, "Unknown shader id {}", shader_id);
        return ErrorUnknownEmbeddedShader;
    }
    if (cmdbuf == nullptr || size < Vertex.packet_size) {
        return Pm4Fail;
    }
    return WriteVertex(cmdbuf, Builtin::GetRecords().vertex.data(), 0, false);
}

s32 GUEST_ABI sceGnmSetEmbeddedPsShader(u32* cmdbuf, u32 size, u32 shader_id, u32 /*modifier*/) {
    LOG_TRACE(LogClass, "called");
    // This bound also protects the index into the pixel records below.
    if (shader_id > 1) {
        LOG_ERROR(LogClass, "Unknown shader id {}", shader_id);
        return ErrorUnknownEmbeddedShader;
    }
    if (cmdbuf == nullptr || size < Pixel.packet_size) {
        return Pm4Fail;
    }
    return WritePixel(cmdbuf, Builtin::GetRecords().pixel[shader_id].data(), false);
}

void SetGsRingTarget(AmdGpu::Liverpool* liverpool) {
    // Pairs with the acquire load in sceGnmSetGsRingSizes: a thread that sees the pointer also
    // sees the setup done before this store. Storing null detaches the target.
    gs_ring_target.store(liverpool, std::memory_order_release);
}

s32 SetGsRingSizes(AmdGpu::Liverpool* liverpool, u32 esgs_ring_size, u32 gsvs_ring_size) {
    // Both sizes are checked before either register is touched, so a refusal cannot leave just one
    // of them changed.
    if (!GsRingSizeValid(esgs_ring_size) || !GsRingSizeValid(gsvs_ring_size)) {
        return ErrorBadGsRingSize;
    }
    // Without a target, valid sizes still return 0 and nothing is stored.
    if (liverpool != nullptr) {
        // The command processor reads its register file on its own thread.
        auto& regs = liverpool->regs.reg_array;
        // The registers hold units of 256 bytes: 0x400000 becomes 0x4000. Relaxed stores keep each
        // value whole but set no order between the two, so a reader may briefly see one new size
        // and one old.
        std::atomic_ref<u32>{regs[EsGsRingSizeReg]}.store(esgs_ring_size / 256,
                                                          std::memory_order_relaxed);
        std::atomic_ref<u32>{regs[GsVsRingSizeReg]}.store(gsvs_ring_size / 256,
                                                          std::memory_order_relaxed);
    }
    return 0;
}

s32 GUEST_ABI sceGnmSetGsRingSizes(u32 esgs_ring_size, u32 gsvs_ring_size) {
    LOG_TRACE(LogClass, "esgs_ring_size = {:#x}, gsvs_ring_size = {:#x}", esgs_ring_size,
              gsvs_ring_size);
    return SetGsRingSizes(gs_ring_target.load(std::memory_order_acquire), esgs_ring_size,
                          gsvs_ring_size);
}

} // namespace Libraries::GnmDriver
