#pragma once
// Guest file system over the mount table: guest paths are translated into
// host paths and the game's file calls run on the host's files. Host-side
// results are counts or positions, or a negative host error number.
#include <cstddef>
#include <cstdint>

#include "runtime/loader/resolver.h"

// The guest's stat record (120 bytes, little-endian).
struct runtime_guest_stat {
    uint32_t dev;
    uint32_t ino;
    uint16_t mode;
    uint16_t nlink;
    uint32_t uid;
    uint32_t gid;
    uint32_t rdev;
    int64_t atime_sec;
    int64_t atime_nsec;
    int64_t mtime_sec;
    int64_t mtime_nsec;
    int64_t ctime_sec;
    int64_t ctime_nsec;
    int64_t size;
    int64_t blocks;
    uint32_t blksize;
    uint32_t flags;
    uint32_t gen;
    int32_t spare;
    int64_t birth_sec;
    int64_t birth_nsec;
};
static_assert(sizeof(runtime_guest_stat) == 120);

// Guest open flags interpreted here (the access mode is the low two bits).
inline constexpr int kGuestOpenAppend = 0x8;
inline constexpr int kGuestOpenCreate = 0x200;
inline constexpr int kGuestOpenTruncate = 0x400;
inline constexpr int kGuestOpenExclusive = 0x800;
inline constexpr int kGuestOpenDirectory = 0x20000;

// The longest guest prefix and host folder a mount takes.
inline constexpr std::size_t kMountPrefixLength = 63;
inline constexpr std::size_t kMountHostLength = 511;

// Mounts /app0 and /hostapp on the application folder, creates the user
// folder and mounts its temp0, download0 and data folders.
void runtime_file_configure(const char* application_folder, const char* user_folder);
// Names the user folder (trophies, save data) without the application
// folder's mounts; runtime_file_configure does this too.
void runtime_file_set_user_dir(const char* user_folder);
// 0, or -1 when the table is full or a text is too long. An existing prefix
// gets the new host folder.
int runtime_file_mount(const char* guest_prefix, const char* host_folder);
// Removes the mount with exactly this prefix, if any.
void runtime_file_unmount(const char* guest_prefix);
const char* runtime_file_user_dir();

// Guest path -> host path: 0 or ENOENT, EACCES, ENAMETOOLONG.
int runtime_file_translate(const char* guest_path, char* out, std::size_t out_size);
int runtime_file_host_path(const char* guest_path, char* out, std::size_t out_size);

int runtime_file_open(const char* path, int flags, int mode);
int runtime_file_close(int fd);
int64_t runtime_file_read(int fd, void* buffer, uint64_t size);
int64_t runtime_file_pread(int fd, void* buffer, uint64_t size, int64_t offset);
int64_t runtime_file_write(int fd, const void* buffer, uint64_t size);
int64_t runtime_file_lseek(int fd, int64_t offset, int whence);
int runtime_file_stat(const char* path, runtime_guest_stat* record);
int runtime_file_fstat(int fd, runtime_guest_stat* record);
int64_t runtime_file_getdents(int fd, char* buffer, int64_t size, int64_t* base);

void* runtime_file_resolve(const char* import_name);
void runtime_file_report();

// The guest entries by console function name (also used by tests).
extern const runtime_export runtime_file_exports[];
extern const std::size_t runtime_file_export_count;
