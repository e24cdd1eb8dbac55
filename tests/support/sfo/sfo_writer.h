#pragma once
// Writers of the game's parameter files for tests and the demo build:
// param.sfo (key/value table) and a save's param.bin.
#include <cstdint>
#include <string>
#include <vector>

namespace TestSfo {

class SfoWriter {
public:
    // A UTF-8 text entry; max_length 0 means the text's own size.
    SfoWriter& Text(const std::string& key, const std::string& value, uint32_t max_length = 0);
    SfoWriter& Integer(const std::string& key, uint32_t value);
    // The file image, entries sorted by key as in real files.
    std::vector<uint8_t> Bytes() const;
    bool Write(const std::string& path) const;

private:
    struct Entry {
        std::string key;
        uint16_t format;
        std::vector<uint8_t> data;
        uint32_t max_length;
    };
    std::vector<Entry> entries_;
};

// A 1328-byte param.bin record.
std::vector<uint8_t> ParamBin(const std::string& title, const std::string& subtitle,
                              const std::string& detail, uint32_t user_value, int64_t mtime);

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

} // namespace TestSfo
