#pragma once
// Trophies: the unlock bitmap in trophies.dat, names from trophy_names.txt,
// ids and pictures from the game's trophy00.trp. The guest entries are rows
// of the services table (services.h).
#include <cstddef>
#include <cstdint>

// The game's trophy package (big-endian): magic DC A2 4D 00, entry count
// at 16, entry size at 20, entries from 96. Each entry: a 32-byte name,
// data offset (u64) at 32, data size (u64) at 40.
struct runtime_trophy_pack {
    const uint8_t* data;
    std::size_t size;
    uint32_t entries;
    uint32_t entry_size;
};

enum class runtime_trophy_pack_status { ok, bad_header, bad_entry_size };

runtime_trophy_pack_status runtime_trophy_pack_open(const uint8_t* data, std::size_t size,
                                                    runtime_trophy_pack* out);
// The trophy ids of the picture entries ("TROPnnn.PNG", id below 128) in
// package order, at most 128; only entries whose name lies in the file.
std::size_t runtime_trophy_pack_ids(const runtime_trophy_pack& pack, uint8_t ids[128]);
// The picture of a trophy: true with a range that lies inside the file.
bool runtime_trophy_pack_picture(const runtime_trophy_pack& pack, int id, const uint8_t** data,
                                 std::size_t* size);

// One line of trophy_names.txt: true with the id, name and detail when the
// line gives a text (name cut to 63 characters, detail to 159).
bool runtime_trophy_names_line(const char* line, int* id, char name[64], char detail[160]);

// Points in saving the bitmap where a test may stop the process.
enum class runtime_trophy_save_stage { created, written, before_replace };
using runtime_trophy_save_hook = void (*)(runtime_trophy_save_stage stage);
// Tests only: called at each stage of every save (null: none).
void runtime_trophy_set_save_hook(runtime_trophy_save_hook hook);
