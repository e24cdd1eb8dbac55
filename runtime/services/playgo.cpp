// PlayGo, mouse, disc map, video recording and screenshots: a game run from
// a complete local copy needs them answered, and they have nothing to do.
// PlayGo reports every chunk as installed locally.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "runtime/services/file.h"
#include "common/guest_abi.h"
#include "runtime/services/services_internal.h"

namespace {

constexpr int32_t kBadHandle = runtime_error(0x80B20009);
constexpr int32_t kNullArgument = runtime_error(0x80B2000A);
constexpr int32_t kZeroCount = runtime_error(0x80B2000B);
constexpr int32_t kBadChunk = runtime_error(0x80B2000C);
constexpr int32_t kMouseNoRoom = runtime_error(0x80DF0001);
constexpr int32_t kDiscMapAnswer = runtime_error(0x81100004);

// Written for every chunk id that passes the range check, so a caller sees each valid chunk as
// local.
constexpr uint8_t kLocusLocal = 3;
constexpr uint32_t kInstallSpeed = 2;
// Size in bytes of the one record that mouse_read clears.
constexpr std::size_t kMouseRecord = 40;

// The game's own calls write these few words; no lock.
int32_t playgo_chunks = -1;
// Zero means closed. There is a single handle value, 1, so opening twice gives the same handle and
// one close ends both.
int32_t playgo_handle = 0;

// Falls back to one chunk when the file can't be opened or is shorter than 12 bytes, so a game
// without it still has chunk 0 to ask about.
int32_t chunk_count_from_file() {
    const int fd = runtime_file_open("/app0/sce_sys/playgo-chunk.dat", 0, 0);
    if (fd < 0) {
        return 1;
    }
    uint8_t head[12];
    const int64_t n = runtime_file_read(fd, head, sizeof head);
    runtime_file_close(fd);
    // The 16-bit count sits at offset 10 and ends exactly at byte 12. Only a full read may be
    // parsed, because head is not initialized.
    return n == static_cast<int64_t>(sizeof head) ? record_field<uint16_t>(head, 10) : 1;
}

// Each call reads the file again and replaces the count; an open handle stays open.
GUEST_ABI int32_t playgo_init(const void*) {
    playgo_chunks = chunk_count_from_file();
    std::printf("Runtime: PlayGo initialized; %d chunks, all installed locally\n", playgo_chunks);
    return 0;
}

GUEST_ABI int32_t playgo_open(int32_t* handle, const void*) {
    if (handle == nullptr) {
        return kNullArgument;
    }
    playgo_handle = 1;
    *handle = 1;
    return 0;
}

// The zero test is needed because playgo_handle is 0 while closed; equality alone would accept a
// handle of 0 then.
bool handle_ok(int32_t handle) {
    return handle != 0 && handle == playgo_handle;
}

// Works in two steps for the caller: null ids asks for the total, then a second call fetches the
// ids. With 5 chunks and a capacity of 3, ids gets 0, 1, 2 and count gets 3, not 5.
GUEST_ABI int32_t playgo_chunk_ids(int32_t handle, uint16_t* ids, uint32_t capacity,
                                   uint32_t* count) {
    if (!handle_ok(handle)) {
        return kBadHandle;
    }
    if (count == nullptr) {
        return kNullArgument;
    }
    // Capacity matters only when there is an array to fill; a size query may pass 0.
    if (ids != nullptr && capacity == 0) {
        return kZeroCount;
    }
    const auto chunks = static_cast<uint32_t>(playgo_chunks);
    if (ids == nullptr) {
        *count = chunks;
        return 0;
    }
    const uint32_t n = chunks < capacity ? chunks : capacity;
    for (uint32_t i = 0; i < n; ++i) {
        ids[i] = static_cast<uint16_t>(i);
    }
    *count = n;
    return 0;
}

// The checks shared by the per-chunk queries; the locus (when given) gets
// 3 for each valid id before the first bad one.
int32_t walk_chunks(int32_t handle, const uint16_t* ids, uint32_t count, const void* out,
                    uint8_t* locus) {
    if (!handle_ok(handle)) {
        return kBadHandle;
    }
    if (ids == nullptr || out == nullptr) {
        return kNullArgument;
    }
    if (count == 0) {
        return kZeroCount;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // Ids run from 0 to playgo_chunks - 1. With 5 chunks, the ids 0, 4, 5 get two locus bytes
        // written, then kBadChunk with the third byte untouched.
        if (static_cast<int32_t>(ids[i]) >= playgo_chunks) {
            return kBadChunk;
        }
        if (locus != nullptr) {
            locus[i] = kLocusLocal;
        }
    }
    return 0;
}

GUEST_ABI int32_t playgo_locus(int32_t handle, const uint16_t* ids, uint32_t count,
                               uint8_t* locus) {
    // Passed twice: once for the null check, once as the array to fill.
    return walk_chunks(handle, ids, count, locus, locus);
}

// Writes two equal 64-bit words for the whole request, however many ids it names, and nothing on
// an error.
GUEST_ABI int32_t playgo_progress(int32_t handle, const uint16_t* ids, uint32_t count,
                                  uint64_t* progress) {
    const int32_t e = walk_chunks(handle, ids, count, progress, nullptr);
    if (e == 0) {
        progress[0] = 1;
        progress[1] = 1;
    }
    return e;
}

// One value covers the whole list of ids; it is written only after all of them pass.
GUEST_ABI int32_t playgo_eta(int32_t handle, const uint16_t* ids, uint32_t count, uint64_t* time) {
    const int32_t e = walk_chunks(handle, ids, count, time, nullptr);
    if (e == 0) {
        *time = 0;
    }
    return e;
}

// Also answers scePlayGoPrefetch. The list's contents are not read, only its pointer and count.
GUEST_ABI int32_t playgo_todo(int32_t handle, const void* list, uint32_t count) {
    if (!handle_ok(handle)) {
        return kBadHandle;
    }
    if (list == nullptr) {
        return kNullArgument;
    }
    return count == 0 ? kZeroCount : 0;
}

// The requested speed is dropped, so playgo_get_speed keeps answering kInstallSpeed.
GUEST_ABI int32_t playgo_speed(int32_t handle, int32_t) {
    return handle_ok(handle) ? 0 : kBadHandle;
}

GUEST_ABI int32_t playgo_get_speed(int32_t handle, uint32_t* speed) {
    if (!handle_ok(handle)) {
        return kBadHandle;
    }
    if (speed == nullptr) {
        return kNullArgument;
    }
    *speed = kInstallSpeed;
    return 0;
}

GUEST_ABI int32_t playgo_close(int32_t handle) {
    if (!handle_ok(handle)) {
        return kBadHandle;
    }
    playgo_handle = 0;
    return 0;
}

// Unlike playgo_close it takes no handle, so it succeeds even when nothing is open. The chunk
// count is kept.
GUEST_ABI int32_t playgo_terminate() {
    playgo_handle = 0;
    return 0;
}

GUEST_ABI int32_t mouse_open() {
    return services_new_id();
}

// Delivers a single all-zero record whatever the count: for a count of 8, only the first 40 bytes
// are written and 1 is returned. The handle is ignored.
GUEST_ABI int32_t mouse_read(int32_t, void* records, int32_t count) {
    if (records == nullptr || count <= 0) {
        return kMouseNoRoom;
    }
    std::memset(records, 0, kMouseRecord);
    return 1;
}

GUEST_ABI int32_t zero() {
    return 0;
}

GUEST_ABI int32_t discmap_answer() {
    return kDiscMapAnswer;
}

// Several names may share one function when the same answer fits, as with zero and discmap_answer.
const runtime_export kRows[] = {
    {"scePlayGoInitialize", runtime_export_fn(playgo_init)},
    {"scePlayGoOpen", runtime_export_fn(playgo_open)},
    {"scePlayGoGetChunkId", runtime_export_fn(playgo_chunk_ids)},
    {"scePlayGoGetLocus", runtime_export_fn(playgo_locus)},
    {"scePlayGoSetInstallSpeed", runtime_export_fn(playgo_speed)},
    {"scePlayGoGetInstallSpeed", runtime_export_fn(playgo_get_speed)},
    {"scePlayGoGetProgress", runtime_export_fn(playgo_progress)},
    {"scePlayGoSetToDoList", runtime_export_fn(playgo_todo)},
    {"scePlayGoClose", runtime_export_fn(playgo_close)},
    {"scePlayGoTerminate", runtime_export_fn(playgo_terminate)},
    {"scePlayGoGetEta", runtime_export_fn(playgo_eta)},
    {"scePlayGoPrefetch", runtime_export_fn(playgo_todo)},
    {"sceMouseOpen", runtime_export_fn(mouse_open)},
    {"sceMouseRead", runtime_export_fn(mouse_read)},
    {"sceMouseClose", runtime_export_fn(zero)},
    {"sceDiscMapIsRequestOnHDD", runtime_export_fn(discmap_answer)},
    {"sceDiscMap_8A828CAEE7EDD5E9", runtime_export_fn(discmap_answer)},
    {"sceVideoRecordingSetInfo", runtime_export_fn(zero)},
    {"sceScreenShotDisable", runtime_export_fn(zero)},
    {"sceScreenShotEnable", runtime_export_fn(zero)},
};

} // namespace

const services_family services_playgo_family{kRows, std::size(kRows)};

// Returns both words to their values at program start, so the count is unset until playgo_init
// runs again.
void services_playgo_reset() {
    playgo_chunks = -1;
    playgo_handle = 0;
}
