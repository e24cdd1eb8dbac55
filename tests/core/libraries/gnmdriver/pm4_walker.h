#pragma once
// A plain reader of type-3 packet streams, written from the packet format:
// it splits a command buffer into packets and lists register writes, so that
// tests can check where each builder's output ends and what it sets.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"

namespace Pm4Test {

struct Packet {
    u32 offset; // dword index of the header
    u32 words;  // header included
    u32 opcode;
    bool compute;
    bool predicate;
};

// The packets of stream, or nullopt (with the reason in *why) when a header
// is not type 3 or a packet runs past the end. A stream that decodes ends
// exactly at stream.size().
std::optional<std::vector<Packet>> Walk(std::span<const u32> stream, std::string* why = nullptr);

// One register value set by a SetShReg (kind 'S'), SetContextReg ('C') or
// SetUconfigReg ('U') packet; other packets are skipped.
struct RegWrite {
    char kind;
    u32 reg;
    u32 value;
    bool operator==(const RegWrite&) const = default;
};
std::vector<RegWrite> RegisterWrites(std::span<const u32> stream);

} // namespace Pm4Test
