#pragma once
// The PM4 command-stream format: packet headers, type-3 opcodes and the
// views of the register packets.

#include "common/assert.h"
#include "common/types.h"

namespace AmdGpu {

enum class PM4ItOpcode : u32 {
    Nop = 0x10,
    SetBase = 0x11,
    ClearState = 0x12,
    IndexBufferSize = 0x13,
    DispatchDirect = 0x15,
    DispatchIndirect = 0x16,
    AtomicGds = 0x1D,
    Atomic = 0x1E,
    OcclusionQuery = 0x1F,
    SetPredication = 0x20,
    RegRmw = 0x21,
    CondExec = 0x22,
    PredExec = 0x23,
    DrawIndirect = 0x24,
    DrawIndexIndirect = 0x25,
    IndexBase = 0x26,
    DrawIndex2 = 0x27,
    ContextControl = 0x28,
    IndexType = 0x2A,
    DrawIndirectMulti = 0x2C,
    DrawIndexAuto = 0x2D,
    NumInstances = 0x2F,
    DrawIndexMultiAuto = 0x30,
    IndirectBufferConst = 0x33,
    StrmoutBufferUpdate = 0x34,
    DrawIndexOffset2 = 0x35,
    WriteData = 0x37,
    DrawIndexIndirectMulti = 0x38,
    MemSemaphore = 0x39,
    WaitRegMem = 0x3C,
    IndirectBuffer = 0x3F,
    CopyData = 0x40,
    CommandProcessorDma = 0x41,
    PfpSyncMe = 0x42,
    SurfaceSync = 0x43,
    CondWrite = 0x45,
    EventWrite = 0x46,
    EventWriteEop = 0x47,
    EventWriteEos = 0x48,
    ReleaseMem = 0x49,
    PreambleCntl = 0x4A,
    DmaData = 0x50,
    ContextRegRmw = 0x51,
    AcquireMem = 0x58,
    Rewind = 0x59,
    LoadShReg = 0x5F,
    LoadConfigReg = 0x60,
    LoadContextReg = 0x61,
    SetConfigReg = 0x68,
    SetContextReg = 0x69,
    SetContextRegIndirect = 0x73,
    SetShReg = 0x76,
    SetShRegOffset = 0x77,
    SetQueueReg = 0x78,
    SetUconfigReg = 0x79,
    // The constant engine and its counters.
    WriteConstRam = 0x81,
    DumpConstRam = 0x83,
    IncrementCeCounter = 0x84,
    IncrementDeCounter = 0x85,
    WaitOnCeCounter = 0x86,
    WaitOnDeCounterDiff = 0x88,
};

struct PM4Type3Header {
    u32 : 8;
    u32 opcode : 8;
    u32 count : 14;
    u32 type : 2;

    PM4ItOpcode Opcode() const { return static_cast<PM4ItOpcode>(opcode); }
    // Words after the header; a count of 0x3FFF gives none.
    u32 BodyWords() const { return (count + 1) & 0x3FFF; }
    // Words of the packet, header included.
    u32 NumWords() const { return BodyWords() + 1; }
};
static_assert(sizeof(PM4Type3Header) == 4);

union PM4Header {
    u32 raw;
    PM4Type3Header type3;

    // 3 command packet, 2 one-word filler, 0 and 1 not accepted.
    u32 Type() const { return raw >> 30; }
};
static_assert(sizeof(PM4Header) == 4);

// SET_CONFIG_REG, SET_SH_REG, SET_CONTEXT_REG, SET_UCONFIG_REG.
struct PM4CmdSetData {
    PM4Type3Header header;
    u32 reg_offset : 16;
    u32 : 16;

    // The values that follow the offset (header.BodyWords() - 1 of them).
    const u32* Data() const { return reinterpret_cast<const u32*>(this) + 2; }
};

struct PM4CmdSetBase {
    PM4Type3Header header;
    u32 base_index : 4;
    u32 : 28;
    u32 address_lo;
    u32 address_hi;

    // Valid only for base indices with bits 1-3 clear.
    template <typename T = u64>
    T Address() const {
        ASSERT((base_index & 0xE) == 0);
        return T(u64(address_lo) | u64(address_hi & 0xFFFF) << 32);
    }
};

} // namespace AmdGpu
