/*
 * Builds param.sfo and param.bin images in memory and writes them to disk. Text and Integer just
 * queue entries in entries_; Bytes computes the whole layout and fills one buffer from a sorted
 * copy, so entries may be added in any order and Bytes may be called again after more. Write sends
 * that image through WriteFile.
 */
#include "tests/support/sfo/sfo_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace TestSfo {
namespace {
void put16(std::vector<uint8_t>& b, std::size_t at, uint16_t v) {
    std::memcpy(b.data() + at, &v, 2);
}
void put32(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}
// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
std::size_t align4(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}
} // namespace

SfoWriter& SfoWriter::Text(const std::string& key, const std::string& value, uint32_t max_length) {
    std::vector<uint8_t> data(value.begin(), value.end());
    // The terminating zero counts as data, so "abc" is stored with length 4.
    data.push_back(0);
    const auto len = static_cast<uint32_t>(data.size());
    // A max_length below the data size is raised to it, so the copy in Bytes stays inside the
    // entry's slot.
    entries_.push_back({key, 0x0204, std::move(data), std::max(max_length, len)});
    return *this;
}

SfoWriter& SfoWriter::Integer(const std::string& key, uint32_t value) {
    std::vector<uint8_t> data(4);
    std::memcpy(data.data(), &value, 4);
    entries_.push_back({key, 0x0404, std::move(data), 4});
    return *this;
}

std::vector<uint8_t> SfoWriter::Bytes() const {
    std::vector<Entry> sorted = entries_;
    std::sort(sorted.begin(), sorted.end(),
              [](const Entry& a, const Entry& b) { return a.key < b.key; });
    // The header takes 20 bytes and each index record 16: two entries put the key table at 52, and
    // keys "A" and "BC" (5 bytes) end at 57, so the data begins at 60.
    const std::size_t key_table = 20 + 16 * sorted.size();
    std::size_t keys = 0;
    for (const Entry& e : sorted) {
        keys += e.key.size() + 1;
    }
    const std::size_t data_table = align4(key_table + keys);
    std::size_t data = 0;
    for (const Entry& e : sorted) {
        data += align4(e.max_length);
    }
    std::vector<uint8_t> b(data_table + data, 0);
    put32(b, 0, 0x46535000u);
    put32(b, 4, 0x0101);
    put32(b, 8, static_cast<uint32_t>(key_table));
    put32(b, 12, static_cast<uint32_t>(data_table));
    put32(b, 16, static_cast<uint32_t>(sorted.size()));
    std::size_t key_at = 0;
    std::size_t data_at = 0;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const Entry& e = sorted[i];
        const std::size_t at = 20 + 16 * i;
        // Key and data offsets count from the start of their own tables, not of the file.
        put16(b, at, static_cast<uint16_t>(key_at));
        put16(b, at + 2, e.format);
        put32(b, at + 4, static_cast<uint32_t>(e.data.size()));
        put32(b, at + 8, e.max_length);
        put32(b, at + 12, static_cast<uint32_t>(data_at));
        std::memcpy(b.data() + key_table + key_at, e.key.c_str(), e.key.size() + 1);
        std::memcpy(b.data() + data_table + data_at, e.data.data(), e.data.size());
        key_at += e.key.size() + 1;
        data_at += align4(e.max_length);
    }
    return b;
}

bool SfoWriter::Write(const std::string& path) const {
    return WriteFile(path, Bytes());
}

std::vector<uint8_t> ParamBin(const std::string& title, const std::string& subtitle,
                              const std::string& detail, uint32_t user_value, int64_t mtime) {
    std::vector<uint8_t> b(1328, 0);
    // At most 127 bytes are copied, so the zero fill leaves a terminator.
    std::memcpy(b.data(), title.data(), std::min<std::size_t>(title.size(), 127));
    std::memcpy(b.data() + 128, subtitle.data(), std::min<std::size_t>(subtitle.size(), 127));
    std::memcpy(b.data() + 256, detail.data(), std::min<std::size_t>(detail.size(), 1023));
    std::memcpy(b.data() + 1280, &user_value, 4);
    std::memcpy(b.data() + 1288, &mtime, 8);
    return b;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose runs even after a short write, and its own failure counts, because buffered bytes may
    // be written out only then.
    return std::fclose(f) == 0 && ok;
}

} // namespace TestSfo
