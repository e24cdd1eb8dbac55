/*
 * Looks up instruction format rows by encoding and opcode number. PlaceOf turns the encoding into
 * a first row and a row count, and both public functions build on that pair, so they agree on
 * which encodings have a table.
 */
#include "shader_recompiler/frontend/format.h"

#include "common/assert.h"

namespace Shader::Gcn {

namespace {

struct TablePlace {
    u32 first;
    u32 rows;
};

// Where the encoding's table lies in the flat array; rows 0 for a value
// outside the seventeen.
TablePlace PlaceOf(InstEncoding encoding) {
    switch (encoding) {
#define GCN_PLACE(enc)                                                                             \
    case InstEncoding::enc:                                                                        \
        return {FormatFirst::enc, FormatRows::enc};
        GCN_PLACE(SOP2)
        GCN_PLACE(SOPK)
        GCN_PLACE(SOP1)
        GCN_PLACE(SOPC)
        GCN_PLACE(SOPP)
        GCN_PLACE(SMRD)
        GCN_PLACE(VOP2)
        GCN_PLACE(VOP1)
        GCN_PLACE(VOPC)
        GCN_PLACE(VOP3)
        GCN_PLACE(VOP3P)
        GCN_PLACE(VINTRP)
        GCN_PLACE(DS)
        GCN_PLACE(MUBUF)
        GCN_PLACE(MTBUF)
        GCN_PLACE(MIMG)
        GCN_PLACE(EXP)
#undef GCN_PLACE
    default:
        return {0, 0};
    }
}

} // namespace

InstFormat InstructionFormat(InstEncoding encoding, u32 index) {
    const TablePlace place = PlaceOf(encoding);
    if (place.rows == 0) {
        UNREACHABLE();
    }
    // The bound is the encoding's own row count, since a larger index would land in the next
    // table. SOPK index 3 reads flat row 45 + 3 = 48; SOPK index 22 gives the zero row.
    return index < place.rows ? InstructionFormats[place.first + index] : InstFormat{};
}

u32 InstructionFormatRows(InstEncoding encoding) {
    return PlaceOf(encoding).rows;
}

} // namespace Shader::Gcn
