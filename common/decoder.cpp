/*
 * Wraps Zydis for 64-bit code: the constructor prepares a decoder and a formatter, and the
 * structures filled by decodeInstruction are what disassembleInst turns into text.
 */
#include "common/decoder.h"

namespace Common {

DecoderImpl::DecoderImpl() {
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL);
}

ZyanStatus DecoderImpl::decodeInstruction(ZydisDecodedInstruction& instruction,
                                          ZydisDecodedOperand* operands, void* code, u64 length) {
    // A full decode writes hidden operands too, so operands needs room for ZYDIS_MAX_OPERAND_COUNT
    // entries.
    return ZydisDecoderDecodeFull(&decoder, code, length, &instruction, operands);
}

std::string DecoderImpl::disassembleInst(ZydisDecodedInstruction& instruction,
                                         ZydisDecodedOperand* operands, u64 address) {
    char buffer[256] = {};
    const ZyanStatus status = ZydisFormatterFormatInstruction(
        &formatter, &instruction, operands, instruction.operand_count_visible, buffer,
        sizeof(buffer), address, nullptr);
    return ZYAN_SUCCESS(status) ? std::string{buffer} : std::string{};
}

} // namespace Common
