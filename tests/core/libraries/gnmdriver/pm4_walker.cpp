/*
 * Splits a dword stream into type-3 packets and picks the register writes out of the result. Walk
 * steps from header to header and returns the full list or nothing. RegisterWrites builds on that
 * list, so a stream that fails to decode gives no writes at all, not even those ahead of the bad
 * packet.
 */
#include "tests/core/libraries/gnmdriver/pm4_walker.h"

namespace Pm4Test {

std::optional<std::vector<Packet>> Walk(std::span<const u32> stream, std::string* why) {
    std::vector<Packet> packets;
    std::size_t at = 0;
    while (at < stream.size()) {
        const u32 header = stream[at];
        if ((header >> 30) != 3) {
            if (why) {
                *why = "header at " + std::to_string(at) + " is not type 3";
            }
            return std::nullopt;
        }
        // The count field is the body length minus one: 0xC0017600 has count 1 and spans 3 dwords.
        // The minimum is 2, so the loop always moves on.
        const u32 words = ((header >> 16) & 0x3FFF) + 2;
        if (words > stream.size() - at) {
            if (why) {
                *why = "packet at " + std::to_string(at) + " of " + std::to_string(words) +
                       " dwords runs past " + std::to_string(stream.size());
            }
            return std::nullopt;
        }
        packets.push_back({static_cast<u32>(at), words, (header >> 8) & 0xFF, (header & 2) != 0,
                           (header & 1) != 0});
        at += words;
    }
    return packets;
}

std::vector<RegWrite> RegisterWrites(std::span<const u32> stream) {
    std::vector<RegWrite> writes;
    const auto packets = Walk(stream);
    if (!packets) {
        return writes;
    }
    for (const Packet& p : *packets) {
        const char kind = p.opcode == 0x76   ? 'S'
                          : p.opcode == 0x69 ? 'C'
                          : p.opcode == 0x79 ? 'U'
                                             : 0;
        if (kind == 0) {
            continue;
        }
        const u32 reg = stream[p.offset + 1];
        // One packet sets consecutive registers: with 4 words and first register 0x10, the values
        // go to 0x10 and 0x11.
        for (u32 i = 2; i < p.words; ++i) {
            writes.push_back({kind, reg + (i - 2), stream[p.offset + i]});
        }
    }
    return writes;
}

} // namespace Pm4Test
