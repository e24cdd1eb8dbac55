#pragma once
// Save data: saves are host folders under the user folder, mounted into the
// guest file system as /savedataN.
#include <cstddef>
#include <cstdint>

#include "runtime/loader/resolver.h"

// param.bin, and the guest's parameter record (1328 bytes, little-endian).
struct runtime_save_param {
    char title[128];
    char subtitle[128];
    char detail[1024];
    uint32_t user_value;
    uint8_t reserved1[4];
    int64_t mtime; // seconds since 1970
    uint8_t reserved2[32];
};
static_assert(sizeof(runtime_save_param) == 1328);

// The save-data title from param.sfo (INSTALL_DIR_SAVEDATA or TITLE_ID). A
// title that cannot be a folder name is refused and the old one kept.
void runtime_savedata_configure(const char* title);
// 0, or -1 for a bad directory name or a missing or short param.bin.
int runtime_savedata_param(int32_t user_id, const char* dir_name, runtime_save_param* out);
// The icon path of a save, whether or not the file exists; -1 for a bad
// name or a path that does not fit.
int runtime_savedata_icon(int32_t user_id, const char* dir_name, char* out, std::size_t size);

void* runtime_savedata_resolve(const char* import_name);
void runtime_savedata_report();
// Back to the state at process start (uninitialised, no slots in use, no
// memory file, counters 0); the title stays. For tests that run repeatedly.
void runtime_savedata_reset();

// The guest entries by console function name (also used by tests).
extern const runtime_export runtime_savedata_exports[];
extern const std::size_t runtime_savedata_export_count;
