#pragma once
// Writes trophy packages for tests: big-endian header (magic DC A2 4D 00,
// entry count at 16, entry size at 20), entries from 96, data after them.
#include <cstdint>
#include <string>
#include <vector>

namespace trophy_test {

struct PackEntry {
    std::string name;
    std::vector<uint8_t> data;
};

inline void PutBe(std::vector<uint8_t>& out, std::size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out[at + i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
    }
}

// A small picture per trophy: the PNG signature and the id.
inline std::vector<uint8_t> Picture(int id) {
    return {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, static_cast<uint8_t>(id), 0x42};
}

inline std::string PictureName(int id) {
    char name[16];
    std::snprintf(name, sizeof name, "TROP%03d.PNG", id);
    return name;
}

inline std::vector<uint8_t> WritePack(const std::vector<PackEntry>& entries,
                                      uint32_t entry_size = 64) {
    const std::size_t table = 96 + entries.size() * entry_size;
    std::size_t total = table;
    for (const PackEntry& e : entries) {
        total += e.data.size();
    }
    std::vector<uint8_t> out(total, 0);
    const uint8_t magic[4] = {0xDC, 0xA2, 0x4D, 0x00};
    std::copy(magic, magic + 4, out.begin());
    PutBe(out, 16, entries.size(), 4);
    PutBe(out, 20, entry_size, 4);
    std::size_t data_at = table;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t at = 96 + i * entry_size;
        std::copy(entries[i].name.begin(), entries[i].name.end(), out.begin() + at);
        PutBe(out, at + 32, data_at, 8);
        PutBe(out, at + 40, entries[i].data.size(), 8);
        std::copy(entries[i].data.begin(), entries[i].data.end(), out.begin() + data_at);
        data_at += entries[i].data.size();
    }
    return out;
}

// Pictures for the trophies first..last, with a non-picture entry first.
inline std::vector<uint8_t> PackOf(int first, int last) {
    std::vector<PackEntry> entries{{"TROPCONF.SFM", {'<', 'x', '>'}}};
    for (int id = first; id <= last; ++id) {
        entries.push_back({PictureName(id), Picture(id)});
    }
    return WritePack(entries);
}

} // namespace trophy_test
