#pragma once
// Host memory services: the reservation of a fixed address range, one shared
// memory pool with views of it mapped into the reservation, inaccessible
// placeholders that keep unmapped parts reserved, page protection, fixed
// low mappings and the host's own list of mappings.
//
// Access bits used throughout: 1 read, 2 write, 4 execute. Write implies read.
// Functions that can fail return 0 or the host error number.
#include <cstdint>

namespace Host {

enum : unsigned { kRead = 1, kWrite = 2, kExecute = 4 };

// Reserves [start, start + size) inaccessible, without committing memory,
// exactly there. EEXIST when any part of it is already in use.
int ReserveFixed(uint64_t start, uint64_t size);

// Puts an inaccessible placeholder over [start, start + size), replacing
// whatever view was there, so the range stays reserved.
int Placeholder(uint64_t start, uint64_t size);

// One host mapping as the process's map lists it.
struct MapEntry {
    uint64_t start;
    uint64_t end;
    bool executable;
    bool file_backed;
    char name[256]; // path or "[heap]"-style label, may be empty
};

// Calls fn for every host mapping that overlaps [first, last), in address
// order. False when the map cannot be read.
bool ForEachMapping(uint64_t first, uint64_t last, void (*fn)(const MapEntry&, void*), void* ctx);

// A shared memory pool of size bytes, zero-filled and committed page by page
// as it is touched. Writes its descriptor to fd.
int PoolCreate(uint64_t size, int* fd);

// Maps the whole pool read-write at an address the host chooses; null on
// failure (error in *error).
void* PoolMapAll(int fd, uint64_t size, int* error);

// Maps [offset, offset + size) of the pool at exactly `at`, replacing what
// is there (a placeholder or another view).
int MapView(uint64_t at, int fd, uint64_t offset, uint64_t size, unsigned access);

// Makes [offset, offset + size) of the pool read as zeros in every view and
// gives its pages back to the host. Falls back to clearing through backing.
void PoolZero(int fd, uint8_t* backing, uint64_t offset, uint64_t size);

int Protect(uint64_t at, uint64_t size, unsigned access);

// Private committed memory at exactly `at`, never replacing a mapping; null
// when any part of the range is in use.
void* MapFixedNoReplace(uint64_t at, uint64_t size, unsigned access);

// A full memory barrier on every running thread of the process, so that a
// thread that publishes a flag and then reads other threads' plain stores
// needs no barrier on the other side. False when the host cannot do it (the
// caller then has readers fence themselves). The first call registers.
bool ProcessBarrierAvailable();
void ProcessBarrier();

} // namespace Host
