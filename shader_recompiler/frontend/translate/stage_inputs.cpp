// The initial registers of the vertex, tessellation and geometry stages, and
// the call of a vertex stage's fetch subroutine.

#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/io_file.h"
#include "common/path_util.h"
#include "port/guest_read.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/reinterpret.h"

namespace Shader::Gcn {

namespace {

using IR::Attribute;

// Cannot collide with a real result, because UdRegFromShOffset returns registers below
// NumUserDataRegs.
constexpr u8 NoUdReg = 0xFF;

constexpr IR::VectorReg InputVgpr(u32 n) {
    return static_cast<IR::VectorReg>(n);
}
constexpr u32 NumUserDataRegs = 16;

// The first SH user-data register offset of each hardware stage, as indirect
// draw packets name it.
constexpr std::array<u16, 6> IndirectSgprOffsets{0, 0x4C, 0, 0xCC, 0, 0x14C};

// Turns a draw packet's register offset into a user-data SGPR number, or NoUdReg when the offset
// is zero. For a stage with index 1, offset 0x4E gives 0x4E - 0x4C = 2. An offset below the
// stage's first register wraps to a huge unsigned number, so the single range check catches both
// ends.
u8 UdRegFromShOffset(u16 sh_offset, HwStage stage) {
    if (sh_offset == 0) {
        return NoUdReg;
    }
    const auto index = static_cast<u32>(stage);
    ASSERT(index < IndirectSgprOffsets.size());
    const u32 reg = u32{sh_offset} - IndirectSgprOffsets[index];
    ASSERT_MSG(reg < NumUserDataRegs, "Out of bounds indirect SGPR copy");
    return static_cast<u8>(reg);
}

// Vertex indices a geometry shader receives in place of ring offsets: the
// VGPRs of vertices 1, 2, ... for each input primitive type.
struct GsInputVgprs {
    // Primitive types that share one layout; a row for a single type repeats it.
    std::array<u32, 2> types;
    std::array<u32, 5> vgprs; // vertex k + 1 goes to vgprs[k]; 0 ends the list
};
// VGPRs 0 and 2 are absent from the lists because EmitGeometryPrologue fills them itself, with
// vertex 0 and the primitive ID. In the first row, vertices 1 to 5 go to VGPRs 1, 3, 4, 5 and 6.
constexpr std::array GsInputs{
    GsInputVgprs{{12, 13}, {1, 3, 4, 5, 6}}, GsInputVgprs{{10, 11}, {1, 3, 4, 0, 0}},
    GsInputVgprs{{4, 6}, {1, 3, 0, 0, 0}},   GsInputVgprs{{17, 17}, {1, 3, 0, 0, 0}},
    GsInputVgprs{{2, 3}, {1, 0, 0, 0, 0}},
};

// The destination selects after the data format's own component order.
std::array<u32, 4> FetchSwizzle(const AmdGpu::Buffer& sharp) {
    // Selects 0 and 1 mean the constants zero and one, and 4 to 7 mean components X to W.
    // EmitFetch uses these numbers directly as shuffle indices, so any remapping here must keep to
    // them.
    std::array<u32, 4> sel{sharp.dst_sel_x, sharp.dst_sel_y, sharp.dst_sel_z, sharp.dst_sel_w};
    using AmdGpu::DataFormat;
    switch (sharp.GetDataFmt()) {
    case DataFormat::Format8:
    case DataFormat::Format16:
    case DataFormat::Format32:
        for (u32& s : sel) {
            // A one-component format has data only in X, so a select of W is redirected to X.
            s = s == 7 ? 4 : s;
        }
        break;
    case DataFormat::Format11_11_10:
        // Exchanges the first and third selects: {4, 5, 6, 1} becomes {6, 5, 4, 1}.
        std::swap(sel[0], sel[2]);
        break;
    case DataFormat::Format10_10_10_2:
        // Reverses all four selects: {4, 5, 6, 7} becomes {7, 6, 5, 4}.
        sel = {sel[3], sel[2], sel[1], sel[0]};
        break;
    default:
        break;
    }
    return sel;
}

// Writes the fetch subroutine's guest code to a file named after the shader's program hash, if
// shader dumping is on. A failure to create the folder is not reported here; it shows up as a file
// that does not open.
void DumpFetchCode(u64 pgm_hash, u64 code, u32 size) {
    if (!EmulatorSettingsImpl::IsDumpShaders()) {
        return;
    }
    const auto folder = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const Common::FS::IOFile file(
        folder / fmt::format("vs_{:#018x}.fetch.bin", pgm_hash), Common::FS::FileAccessMode::Create,
        Common::FS::FileType::BinaryFile, Common::FS::FileShareFlag::ShareReadOnly);
    if (!file.IsOpen()) {
        return; // a diagnostic only: translation goes on without it
    }
    std::vector<u8> bytes(size);
    PortGuest::Read(bytes.data(), code, bytes.size());
    file.WriteSpan(std::span<const u8>(bytes));
}

} // namespace

// Replaces the call of the fetch subroutine with direct attribute reads, so none of its
// instructions are translated one by one. It also fills fetch_data, which DrawIndex and
// EmitVertexPrologue consult; the prologue sees the subroutine's offset registers only once this
// has run.
void Translator::EmitFetch(const GcnInst& inst) {
    const u32 sgpr = inst.src[0].code;
    info.has_fetch_shader = 1;
    info.fetch_shader_sgpr_base = sgpr;
    ASSERT(ParseFetchShader(info, fetch_data));
    DumpFetchCode(info.pgm_hash, GetFetchShaderCode(info, sgpr), fetch_data.size);
    for (std::size_t k = 0; k < fetch_data.attributes.size(); ++k) {
        const VertexAttribute& attribute = fetch_data.attributes[k];
        // The position in the attribute list picks the input, so attribute 2 reads Param0 + 2. The
        // host's vertex input has to follow the same order.
        const auto param = static_cast<Attribute>(static_cast<u32>(Attribute::Param0) + k);
        const AmdGpu::Buffer sharp = attribute.GetSharp(info);
        const IR::Value raw =
            ir.CompositeConstruct(ir.GetAttribute(param, 0), ir.GetAttribute(param, 1),
                                  ir.GetAttribute(param, 2), ir.GetAttribute(param, 3));
        // The stored format names the conversion: the host reads uscaled and
        // sscaled data as integers (the effective format) and we convert here.
        const IR::Value value = IR::ApplyReadNumberConversionVec4(
            ir, raw, AmdGpu::MapNumberConversion(sharp.GetRawNumberFmt(), sharp.GetDataFmt()));
        const auto sel = FetchSwizzle(sharp);
        // In the shuffle, indices 0 to 3 pick from this vector and 4 to 7 from the fetched value.
        // Its first two entries are therefore what selects 0 and 1 yield: {4, 5, 0, 1} gives X, Y,
        // 0.0, 1.0.
        const IR::Value constants =
            ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f), ir.Imm32(0.0f), ir.Imm32(0.0f));
        const IR::Value swizzled =
            ir.CompositeShuffle(constants, value, sel[0], sel[1], sel[2], sel[3]);
        // Only the components the subroutine loads are written; VGPRs beyond them keep their
        // contents.
        for (u32 i = 0; i < attribute.num_elements; ++i) {
            ir.SetVectorReg(static_cast<IR::VectorReg>(attribute.dest_vgpr + i),
                            IR::F32{ir.CompositeExtract(swizzled, i)});
        }
    }
}

// The vertex or instance index, less the draw's base when the fetch
// subroutine does not add it from its own register.
IR::U32 Translator::DrawIndex(Attribute id, Attribute base, u8 offset_sgpr, u8 ud_reg,
                              const char* mismatch) {
    const IR::U32 index = ir.GetAttributeU32(id);
    // True when the subroutine itself adds the base from an SGPR. The index must then keep the
    // base out of this subtraction, or the two steps would not match.
    const bool fetch_adds = fetch_data.size != 0 && offset_sgpr != NoOffsetSgpr;
    if (runtime_info.sw.vs_info.subtract_draw_bases && !fetch_adds) {
        return IR::U32{ir.ISub(index, ir.GetAttributeU32(base))};
    }
    // When the draw supplies the base in a user-data register, it must be the register the fetch
    // subroutine adds from. NoUdReg means the draw names none, so there is nothing to compare.
    ASSERT_MSG(ud_reg == NoUdReg || ud_reg == offset_sgpr, "{}", mismatch);
    return index;
}

void Translator::EmitVertexPrologue() {
    const VertexRuntimeInfo& vs = runtime_info.sw.vs_info;
    const u8 bv = UdRegFromShOffset(vs.base_vertex_sh_offset, info.hw_stage);
    const u8 bi = UdRegFromShOffset(vs.start_instance_sh_offset, info.hw_stage);
    // EmitPrologue has already copied the user data, so this write replaces the copied value with
    // the draw's actual base vertex. The base instance below works the same way.
    if (bv != NoUdReg) {
        ir.SetScalarReg(static_cast<IR::ScalarReg>(bv), ir.GetAttributeU32(Attribute::BaseVertex));
    }
    if (bi != NoUdReg) {
        ir.SetScalarReg(static_cast<IR::ScalarReg>(bi),
                        ir.GetAttributeU32(Attribute::BaseInstance));
    }
    const IR::U32 vertex =
        DrawIndex(Attribute::VertexId, Attribute::BaseVertex, fetch_data.vertex_offset_sgpr, bv,
                  "Fetch shader in indirect draw uses wrong base vertex");
    const IR::U32 instance =
        DrawIndex(Attribute::InstanceId, Attribute::BaseInstance, fetch_data.instance_offset_sgpr,
                  bi, "Fetch shader in indirect draw uses wrong base instance");
    ir.SetVectorReg(InputVgpr(0), vertex);
    // The number of input VGPRs after VGPR 0, so 2 means that VGPRs 0 to 2 are expected.
    const u32 count = runtime_info.vgpr_comp_cnt();
    // Instance index divided by the step rate: instance 7 at rate 2 gives 3. A rate of zero yields
    // zero instead of a division by zero.
    const auto stepped = [&](u32 rate) {
        return rate != 0 ? ir.IDiv(instance, ir.Imm32(rate)) : ir.Imm32(0u);
    };
    // In the ls stage VGPR 1 is zero and VGPR 2 is not written; the step rates apply to the other
    // stages only. The undivided instance index goes to VGPR 3 in both cases.
    if (info.hw_stage == HwStage::ls) {
        if (count >= 1) {
            ir.SetVectorReg(InputVgpr(1), ir.Imm32(0u));
        }
    } else {
        if (count >= 1) {
            ir.SetVectorReg(InputVgpr(1), stepped(vs.step_rate_0));
        }
        if (count >= 2) {
            ir.SetVectorReg(InputVgpr(2), stepped(vs.step_rate_1));
        }
    }
    if (count == 3) {
        ir.SetVectorReg(InputVgpr(3), instance);
    }
}

// The system SGPRs follow the user data without gaps. With six user-data registers and off-chip
// LDS, its base is in s6 and the tess factor base in s7; without off-chip LDS, the factor base
// moves down to s6.
void Translator::EmitTessControlPrologue(u32& next_sgpr) {
    ir.SetVectorReg(InputVgpr(0), ir.GetAttributeU32(Attribute::PrimitiveId));
    ir.SetVectorReg(InputVgpr(1), ir.GetAttributeU32(Attribute::PackedHullInvocationInfo));
    if (runtime_info.sw.tc_info.offchip_lds_enable) {
        ir.SetScalarReg(static_cast<IR::ScalarReg>(next_sgpr++),
                        ir.GetAttributeU32(Attribute::OffChipLdsBase));
    }
    ir.SetScalarReg(static_cast<IR::ScalarReg>(next_sgpr++),
                    ir.GetAttributeU32(Attribute::TessFactorsBufferBase));
}

void Translator::EmitTessEvalPrologue() {
    ir.SetVectorReg(InputVgpr(0), ir.GetAttribute(Attribute::TessellationEvaluationPointU));
    ir.SetVectorReg(InputVgpr(1), ir.GetAttribute(Attribute::TessellationEvaluationPointV));
    // The patch's primitive ID belongs in VGPR 3, so VGPR 2 is filled with zero to keep its place.
    ir.SetVectorReg(InputVgpr(2), ir.Imm32(0u));
    ir.SetVectorReg(InputVgpr(3), ir.GetAttributeU32(Attribute::PrimitiveId));
}

// Inputs hold plain vertex numbers, so code that reads a vertex through these VGPRs sees 0, 1, 2
// and so on. A primitive type with no row gets only VGPRs 0 and 2.
void Translator::EmitGeometryPrologue() {
    const u32 type = runtime_info.hw.gs_info.input_primitive;
    for (const GsInputVgprs& row : GsInputs) {
        if (type != row.types[0] && type != row.types[1]) {
            continue;
        }
        // Highest vertex first, as the hardware table lists them.
        for (u32 k = row.vgprs.size(); k-- > 0;) {
            // Zero marks an unused slot, which is unambiguous because VGPR 0 is never listed. For
            // the row {1, 3, 4, 0, 0}, VGPR 4 gets 3, VGPR 3 gets 2 and VGPR 1 gets 1.
            if (row.vgprs[k] != 0) {
                ir.SetVectorReg(static_cast<IR::VectorReg>(row.vgprs[k]), ir.Imm32(k + 1));
            }
        }
        break;
    }
    ir.SetVectorReg(InputVgpr(0), ir.Imm32(0u));
    ir.SetVectorReg(InputVgpr(2), ir.GetAttributeU32(Attribute::PrimitiveId));
}

} // namespace Shader::Gcn
