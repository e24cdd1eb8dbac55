#pragma once
// Decoding and printing of x86-64 instructions.
#include <string>

#include <Zydis/Zydis.h>

#include "common/types.h"

namespace Common {

class DecoderImpl {
public:
    DecoderImpl();

    // Full decode of the instruction at code, reading at most length bytes.
    ZyanStatus decodeInstruction(ZydisDecodedInstruction& instruction,
                                 ZydisDecodedOperand* operands, void* code, u64 length);

    // Intel-syntax text of a decoded instruction placed at address (for
    // relative targets). Empty when formatting fails.
    std::string disassembleInst(ZydisDecodedInstruction& instruction, ZydisDecodedOperand* operands,
                                u64 address);

private:
    ZydisDecoder decoder;
    ZydisFormatter formatter;
};

} // namespace Common
