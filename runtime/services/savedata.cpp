/*
 * Keeps the guest's saves as host folders and gives the guest access by mounting them under
 * /savedata0 to /savedata15. A save is a pair of sibling folders, one for the game's data and one
 * ending in .sce_sys for param.bin and the icon; the data folder alone decides whether the save
 * exists. Calls must follow save_initialize, and those that name a mount point find their folder
 * through the slot table that mount fills and save_umount clears. Save data memory is a separate
 * single file that memory_setup must prepare before memory_get and memory_set can use it.
 */
#include "runtime/record.h"
#include "runtime/services/savedata.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/guest_abi.h"
#include "common/whole_file.h"
#include "host/regular_file.h"
#include "runtime/compat.h"
#include "runtime/services/file.h"

namespace {

constexpr int kSlots = 16;

constexpr int32_t kBadArgument = runtime_error(0x809F0000);
constexpr int32_t kNotInitialized = runtime_error(0x809F0001);
constexpr int32_t kNotMounted = runtime_error(0x809F0004);
constexpr int32_t kExists = runtime_error(0x809F0007);
constexpr int32_t kNotFound = runtime_error(0x809F0008);
constexpr int32_t kHostFailed = runtime_error(0x809F000B);
constexpr int32_t kNoSlot = runtime_error(0x809F000C);
constexpr int32_t kBusy = runtime_error(0x809F000D);
constexpr int32_t kBadUser = runtime_error(0x809F0011);
constexpr int32_t kNoMemory = runtime_error(0x809F0012);

// The memory file's offsets and sizes must fit a signed 32-bit count.
constexpr uint64_t kMemoryLimit = 0x8000'0000ull;

// Bits of the mount mode. Without either create bit the save must exist already; kModeCreate
// demands that it does not, and kModeCreateOrOpen takes both cases.
constexpr uint32_t kModeReadOnly = 1;
constexpr uint32_t kModeCreate = 4;
constexpr uint32_t kModeCreateOrOpen = 0x20;

// One mounted save. Both arrays are larger than the matching save_paths fields, so mount can copy
// into them with strcpy.
struct slot {
    int32_t in_use;
    char data[700];
    char system[700];
};

std::mutex lock;
char title_id[16] = "UNKNOWN";
bool initialized = false;
slot slots[kSlots];
char memory_path[720];
// 0 means memory_setup has not succeeded yet, which is why a setup of size 0 is refused.
uint64_t memory_size = 0;
std::size_t mounts_done = 0;
std::size_t memory_writes = 0;

// Folder names that stay inside their parent: 1..max characters, no
// separator, no "..", no leading dot.
bool valid_name(const char* name, std::size_t max) {
    if (name == nullptr) {
        return false;
    }
    // Looks at one byte past the limit at most, so an overlong or unterminated name is refused
    // without being read to its end.
    const std::size_t n = strnlen(name, max + 1);
    if (n == 0 || n > max || name[0] == '.') {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        // Reading name[i + 1] stays inside the string: n is at most max here, so name[n] is the
        // terminator. "a.b" passes, "a..b" does not.
        if (name[i] == '/' || name[i] == '\\' || (name[i] == '.' && name[i + 1] == '.')) {
            return false;
        }
    }
    return true;
}

// 31 characters and a terminator fill the 32-byte name fields of hit and of the search result.
bool valid_dir_name(const char* name) {
    return valid_name(name, 31);
}

// The title a call names (or the configured one); null when it is unfit
// for a host path.
const char* pick_title(const char* requested) {
    if (requested == nullptr || requested[0] == '\0') {
        return title_id;
    }
    return valid_name(requested, 15) ? requested : nullptr;
}

// False when the path does not fit: a cut path would name some other folder.
bool base_folder(char* out, std::size_t size, int32_t user, const char* title) {
    const int n =
        std::snprintf(out, size, "%s/savedata/%d/%s", runtime_file_user_dir(), user, title);
    return n >= 0 && static_cast<std::size_t>(n) < size;
}

// Each size leaves room for the longest name added to the one before: a base of 599 characters, a
// slash, 31 characters and .sce_sys come to 639, below 680.
struct save_paths {
    char base[600];
    char data[640];
    char system[680];
};

bool build_paths(save_paths& p, int32_t user, const char* title, const char* name) {
    if (!base_folder(p.base, sizeof p.base, user, title)) {
        return false;
    }
    const int a = std::snprintf(p.data, sizeof p.data, "%s/%s", p.base, name);
    const int b = std::snprintf(p.system, sizeof p.system, "%s/%s.sce_sys", p.base, name);
    return a >= 0 && static_cast<std::size_t>(a) < sizeof p.data && b >= 0 &&
           static_cast<std::size_t>(b) < sizeof p.system;
}

bool is_directory(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// 0, or the error number of the first folder on the way that could not be
// made: a read-only folder above is named as such, not as a missing one.
int make_dirs(const char* path) {
    char buffer[1024];
    const std::size_t n = std::strlen(path);
    if (n >= sizeof buffer) {
        return ENAMETOOLONG;
    }
    std::memcpy(buffer, path, n + 1);
    // Starts at 1 so that the leading slash of an absolute path does not yield an empty folder
    // name.
    for (std::size_t i = 1; i < n; ++i) {
        if (buffer[i] == '/') {
            buffer[i] = '\0';
            // An existing entry is accepted here without a look at its type; if it is a plain
            // file, making the next folder below it fails.
            const int error = ::mkdir(buffer, 0777) == 0 || errno == EEXIST ? 0 : errno;
            buffer[i] = '/';
            if (error != 0) {
                return error;
            }
        }
    }
    if (::mkdir(buffer, 0777) == 0) {
        return 0;
    }
    // Kept before is_directory runs, because its stat call can overwrite errno. At the last step
    // an existing entry counts as success only if it is a folder.
    const int error = errno;
    return error == EEXIST && is_directory(buffer) ? 0 : error;
}

// Clears the record first, so a save without param.bin reads as empty details and not as leftover
// memory. Returns 0 only when a full record was read; callers that just want the details may
// ignore the result.
int read_param(const char* system, runtime_save_param* out) {
    std::memset(out, 0, sizeof *out);
    char path[720];
    std::snprintf(path, sizeof path, "%s/param.bin", system);
    // A named pipe here would hold the game's thread until something wrote.
    const Host::OpenedFile opened = Host::OpenRegularFile(path);
    const int h = opened.fd;
    if (h < 0) {
        // A missing file is an ordinary case and stays quiet; anything else is reported.
        if (opened.kind != nullptr || opened.error != ENOENT) {
            std::printf("Runtime: save data: cannot read %s (%s); its details read as empty\n",
                        path, opened.kind != nullptr ? opened.kind : std::strerror(opened.error));
        }
        return -1;
    }
    std::size_t done = 0;
    while (done < sizeof *out) {
        // One read may deliver less than asked for, so the loop goes on until the record is full
        // or the file ends or fails.
        const ssize_t n = ::read(h, reinterpret_cast<char*>(out) + done, sizeof *out - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    struct stat st;
    if (::fstat(h, &st) == 0) {
        // The file's own modification time replaces the one stored in the record.
        out->mtime = st.st_mtime;
    }
    ::close(h);
    return done == sizeof *out ? 0 : -1;
}

// Writes a whole file under a temporary name, synced, and moves it into
// place, syncing the folder after: 0, or the error number with the old file
// (if any) unchanged. A power cut leaves the old file or the new one.
int write_file(const char* path, const void* data, std::size_t size) {
    return Common::FS::WriteFileWhole(path, {static_cast<const uint8_t*>(data), size},
                                      Common::FS::Durability::Synced);
}

// Stamps the current time into a copy, so the caller's record is not changed. Returns 0 or an
// error number.
int write_param(const char* folder, const runtime_save_param& record) {
    runtime_save_param copy = record;
    copy.mtime = static_cast<int64_t>(std::time(nullptr));
    char path[720];
    const int n = std::snprintf(path, sizeof path, "%s/param.bin", folder);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) {
        return ENAMETOOLONG;
    }
    return write_file(path, &copy, sizeof copy);
}

// A save exists once its data folder does; param.bin is whole before that.
bool param_present(const char* system) {
    char path[720];
    std::snprintf(path, sizeof path, "%s/param.bin", system);
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Creates a save so that it is whole or absent: the system folder and a
// whole param.bin first, the data folder (which makes the save exist) last;
// a failed step removes what this call made and says what failed.
bool create_save(const char* name, const save_paths& p) {
    const char* failed = p.base;
    int error = make_dirs(p.base);
    // Noted before the folder is made, so that cleanup removes a system folder only if it was not
    // there at the start. One left by an earlier attempt is kept.
    const bool made_system = error == 0 && !is_directory(p.system);
    if (error == 0) {
        failed = p.system;
        error = make_dirs(p.system);
    }
    // Declared outside the step that fills it because failed may point into it until the message
    // is printed.
    char param[720];
    if (error == 0) {
        std::snprintf(param, sizeof param, "%s/param.bin", p.system);
        failed = param;
        error = write_param(p.system, runtime_save_param{});
    }
    if (error == 0) {
        failed = p.data;
        // A plain mkdir and not make_dirs: an entry already at this path must count as a failure,
        // not as a save made here.
        error = ::mkdir(p.data, 0777) == 0 ? 0 : errno;
    }
    if (error == 0) {
        return true;
    }
    if (made_system) {
        compat_remove_tree(p.system);
    }
    std::printf("Runtime: save data '%s' cannot be made at %s: %s\n", name, failed,
                Common::FS::ErrorText(error));
    return false;
}

// A data folder without a whole param.bin is what a creation that stopped
// half way left: when the game put nothing in it, it is taken away and the
// save is absent; otherwise it is not mounted as an existing save. True
// when the save can be taken as absent.
bool settle_incomplete(const char* name, const save_paths& p) {
    // rmdir refuses a folder that has anything in it, so the test for emptiness and the removal
    // are one step and no game file can be lost.
    if (::rmdir(p.data) == 0) {
        std::printf("Runtime: save data '%s' at %s was never finished (param.bin missing or "
                    "empty); taken as absent\n",
                    name, p.data);
        return true;
    }
    std::printf("Runtime: save data '%s' at %s has no param.bin (missing or empty); not "
                "mounted as existing\n",
                name, p.data);
    return false;
}

// The slot a mount point names, or -1. Caller holds the lock.
int slot_of(const char* mount_point) {
    if (mount_point == nullptr || std::strncmp(mount_point, "/savedata", 9) != 0) {
        return -1;
    }
    // Leading zeros and anything after the digits are ignored, so "/savedata03" and "/savedata3/x"
    // both name slot 3.
    const int n = std::atoi(mount_point + 9);
    return n >= 0 && n < kSlots && slots[n].in_use ? n : -1;
}

// Shared by both mount entries. Settles whether the save exists, picks a free slot, creates the
// save if allowed, and registers the folder with the file layer. The slot is filled last, so a
// failure on the way leaves it free.
int32_t mount(int32_t user, const char* title, const char* name, uint32_t mode, void* result) {
    if (!initialized) {
        return kNotInitialized;
    }
    if (user < 0) {
        return kBadUser;
    }
    if (name == nullptr || result == nullptr || !valid_dir_name(name)) {
        return kBadArgument;
    }
    title = pick_title(title);
    save_paths p;
    if (title == nullptr || !build_paths(p, user, title, name)) {
        return kBadArgument;
    }
    bool exists = is_directory(p.data);
    if (exists && !param_present(p.system)) {
        // A mounted save may have an empty data folder, which settle_incomplete would remove, so
        // the slots are searched first. The guard ends with this block; the mutex is not recursive
        // and is taken again below.
        std::lock_guard guard(lock);
        for (const slot& s : slots) {
            if (s.in_use && std::strcmp(s.data, p.data) == 0) {
                return kBusy;
            }
        }
        if (!settle_incomplete(name, p)) {
            return kHostFailed;
        }
        exists = false;
    }
    // For an existing save, mode 4 stops here with kExists, while 0x20 or 0 goes on to mount it.
    // For an absent one, 4 and 0x20 go on to create it and 0 gives kNotFound.
    if (exists && (mode & kModeCreate)) {
        return kExists;
    }
    if (!exists && !(mode & (kModeCreate | kModeCreateOrOpen))) {
        return kNotFound;
    }
    char prefix[24];
    {
        std::lock_guard guard(lock);
        int free_slot = -1;
        // Goes through the whole table even after finding a free slot, since the same save may be
        // mounted in a later one.
        for (int i = 0; i < kSlots; ++i) {
            if (slots[i].in_use && std::strcmp(slots[i].data, p.data) == 0) {
                return kBusy;
            }
            if (!slots[i].in_use && free_slot < 0) {
                free_slot = i;
            }
        }
        // Tested before create_save, so a full table does not leave a new save behind.
        if (free_slot < 0) {
            return kNoSlot;
        }
        if (!exists && !create_save(name, p)) {
            return kHostFailed;
        }
        // At most "/savedata15", 11 characters, so in the result it ends well before the field at
        // offset 28.
        std::snprintf(prefix, sizeof prefix, "/savedata%d", free_slot);
        // Without its mount the game could not reach the save at all.
        if (runtime_file_mount(prefix, p.data) != 0) {
            return kNoSlot;
        }
        slot& s = slots[free_slot];
        s.in_use = 1;
        std::strcpy(s.data, p.data);
        std::strcpy(s.system, p.system);
        std::memset(result, 0, 64);
        std::memcpy(result, prefix, std::strlen(prefix));
        // 1 tells the game that this mount created the save, 0 that it was there before.
        record_put<uint32_t>(result, 28, exists ? 0 : 1);
        ++mounts_done;
    }
    std::printf("Runtime: save data '%s' mounted at %s (%s%s)\n", name, prefix,
                exists ? "existing" : "created", (mode & kModeReadOnly) ? ", read-only" : "");
    return 0;
}

GUEST_ABI int32_t save_initialize(const void*) {
    initialized = true;
    return 0;
}

// Clears only the flag. Slots and the memory file stay as they are, and a later save_initialize
// makes them usable again.
GUEST_ABI int32_t save_terminate() {
    if (!initialized) {
        return kNotInitialized;
    }
    initialized = false;
    return 0;
}

GUEST_ABI int32_t save_mount(const void* request, void* result) {
    if (request == nullptr) {
        return kBadArgument;
    }
    return mount(record_field<int32_t>(request, 0), record_field<const char*>(request, 8),
                 record_field<const char*>(request, 16), record_field<uint32_t>(request, 40),
                 result);
}

// This request has no title field, so name and mode sit at other offsets than in save_mount, and
// the null makes pick_title use the configured title.
GUEST_ABI int32_t save_mount2(const void* request, void* result) {
    if (request == nullptr) {
        return kBadArgument;
    }
    return mount(record_field<int32_t>(request, 0), nullptr, record_field<const char*>(request, 8),
                 record_field<uint32_t>(request, 24), result);
}

GUEST_ABI int32_t save_umount(const char* mount_point) {
    if (!initialized) {
        return kNotInitialized;
    }
    std::lock_guard guard(lock);
    const int n = slot_of(mount_point);
    if (n < 0) {
        return kNotFound;
    }
    // The slot's own prefix, however the game spelled the number.
    char prefix[24];
    std::snprintf(prefix, sizeof prefix, "/savedata%d", n);
    runtime_file_unmount(prefix);
    slots[n] = slot{};
    return 0;
}

// Changes one part of param.bin by reading the record, replacing the part that type selects, and
// writing the whole record back. The lock is held throughout, so two calls cannot undo each
// other's change.
GUEST_ABI int32_t save_set_param(const char* mount_point, uint32_t type, const void* buffer,
                                 uint64_t size) {
    if (!initialized) {
        return kNotInitialized;
    }
    if (buffer == nullptr) {
        return kBadArgument;
    }
    std::lock_guard guard(lock);
    const int n = slot_of(mount_point);
    if (n < 0) {
        return kNotMounted;
    }
    runtime_save_param record;
    read_param(slots[n].system, &record);
    // Clears max + 1 bytes, so dst must be that large and the text always ends in a terminator.
    // Copying stops at the first of the text's own end, size and max: 200 bytes without a
    // terminator give a title of 127 characters.
    const auto set_text = [&](char* dst, std::size_t max) {
        const std::size_t limit = std::min<uint64_t>(size, max);
        const std::size_t len = strnlen(static_cast<const char*>(buffer), limit);
        std::memset(dst, 0, max + 1);
        std::memcpy(dst, buffer, len);
    };
    switch (type) {
    // Replaces the whole record, including its time, which write_param then stamps anew.
    case 0:
        if (size < sizeof record) {
            return kBadArgument;
        }
        std::memcpy(&record, buffer, sizeof record);
        break;
    case 1:
        set_text(record.title, 127);
        break;
    case 2:
        set_text(record.subtitle, 127);
        break;
    case 3:
        set_text(record.detail, 1023);
        break;
    case 4:
        if (size < 4) {
            return kBadArgument;
        }
        std::memcpy(&record.user_value, buffer, 4);
        break;
    default:
        return kBadArgument;
    }
    return write_param(slots[n].system, record) == 0 ? 0 : kHostFailed;
}

// The icon record holds the image's address at offset 0 and its byte count at offset 16. The bytes
// are stored as given, and a failed write keeps the previous icon.
GUEST_ABI int32_t save_icon(const char* mount_point, const void* icon) {
    if (!initialized) {
        return kNotInitialized;
    }
    if (icon == nullptr || record_field<const void*>(icon, 0) == nullptr) {
        return kBadArgument;
    }
    std::lock_guard guard(lock);
    const int n = slot_of(mount_point);
    if (n < 0) {
        return kNotMounted;
    }
    char path[720];
    std::snprintf(path, sizeof path, "%s/icon0.png", slots[n].system);
    return write_file(path, record_field<const void*>(icon, 0), record_field<uint64_t>(icon, 16)) ==
                   0
               ? 0
               : kHostFailed;
}

GUEST_ABI int32_t save_delete(const void* request) {
    if (!initialized) {
        return kNotInitialized;
    }
    if (request == nullptr) {
        return kBadArgument;
    }
    const char* name = record_field<const char*>(request, 16);
    const char* title = pick_title(record_field<const char*>(request, 8));
    save_paths p;
    // The name is tested first, so a null or unfit one never reaches build_paths.
    if (!valid_dir_name(name) || title == nullptr ||
        !build_paths(p, record_field<int32_t>(request, 0), title, name)) {
        return kBadArgument;
    }
    struct stat st;
    if (::stat(p.data, &st) != 0) {
        return kNotFound;
    }
    {
        // Held over the removal as well, so no mount can claim the save between the search of the
        // slots and the end of the deletion.
        std::lock_guard guard(lock);
        // A mounted save is still in the game's hands.
        for (const slot& s : slots) {
            if (s.in_use && std::strcmp(s.data, p.data) == 0) {
                return kBusy;
            }
        }
        // The data folder goes first: once it is gone the save no longer exists, even if the
        // system folder is still there.
        compat_remove_tree(p.data);
        compat_remove_tree(p.system);
    }
    std::printf("Runtime: save data '%s' deleted\n", name);
    return 0;
}

// Whole-name match: '%' any run, '_' one character.
bool like(const char* name, const char* pattern) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name != '\0') {
        // Tested before the plain comparison, so a '%' in the pattern acts as a wildcard even
        // where the name itself has a '%'.
        if (*pattern == '%') {
            star = pattern++;
            resume = name;
        } else if (*pattern != '\0' && (*pattern == '_' || *pattern == *name)) {
            ++pattern;
            ++name;
        } else if (star != nullptr) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    // A '%' also matches nothing, so those left at the end of the pattern do not spoil the match:
    // "SAVE%" fits "SAVE".
    while (*pattern == '%') {
        ++pattern;
    }
    return *pattern == '\0';
}

// The name is padded with zeros to its full size, so it can be compared and copied as 32 raw
// bytes.
struct hit {
    char name[32];
    runtime_save_param param;
};

// Lists the saves of one title, sorted, into arrays the game supplies. A title folder that cannot
// be opened counts as having no saves, and the call still succeeds.
GUEST_ABI int32_t save_search(const void* condition, void* result) {
    if (!initialized) {
        return kNotInitialized;
    }
    if (condition == nullptr || result == nullptr) {
        return kBadArgument;
    }
    const char* title = pick_title(record_field<const char*>(condition, 8));
    char base[600];
    if (title == nullptr ||
        !base_folder(base, sizeof base, record_field<int32_t>(condition, 0), title)) {
        return kBadArgument;
    }
    const char* pattern = record_field<const char*>(condition, 16);
    const uint32_t key = record_field<uint32_t>(condition, 24);
    const uint32_t direction = record_field<uint32_t>(condition, 28);
    std::vector<hit> hits;
    hits.reserve(16);
    if (DIR* dir = ::opendir(base)) {
        while (const dirent* d = ::readdir(dir)) {
            const std::size_t n = std::strlen(d->d_name);
            // Drops names too long for a hit, hidden entries, the system folders beside the saves,
            // and names the pattern does not fit. The length test of 9 keeps n - 8 from going
            // below zero.
            if (n >= 32 || d->d_name[0] == '.' ||
                (n >= 9 && std::strcmp(d->d_name + n - 8, ".sce_sys") == 0) ||
                (pattern != nullptr && pattern[0] != '\0' && !like(d->d_name, pattern))) {
                continue;
            }
            hit h{};
            std::memcpy(h.name, d->d_name, n);
            char system[680];
            std::snprintf(system, sizeof system, "%s/%.31s.sce_sys", base, d->d_name);
            // The result is not needed: a save whose details cannot be read is still listed, with
            // the record read_param cleared.
            read_param(system, &h.param);
            hits.push_back(h);
        }
        ::closedir(dir);
    }
    const auto before = [key](const hit& a, const hit& b) {
        switch (key) {
        case 1:
            return a.param.user_value < b.param.user_value;
        case 3:
            return a.param.mtime < b.param.mtime;
        default:
            return std::memcmp(a.name, b.name, sizeof a.name) < 0;
        }
    };
    // Descending order swaps the arguments. Negating before would call equal entries smaller than
    // each other, which std::sort does not allow.
    if (direction != 0) {
        std::sort(hits.begin(), hits.end(),
                  [&](const hit& a, const hit& b) { return before(b, a); });
    } else {
        std::sort(hits.begin(), hits.end(), before);
    }
    const auto count = static_cast<uint32_t>(hits.size());
    // The game gives the room in its arrays at offset 16 and gets back both the number found and
    // the number stored: 5 saves with room for 3 give 5 and 3.
    const uint32_t set = std::min(count, record_field<uint32_t>(result, 16));
    record_put<uint32_t>(result, 0, count);
    record_put<uint32_t>(result, 20, set);
    auto* names = record_field<char*>(result, 8);
    auto* params = record_field<uint8_t*>(result, 24);
    auto* infos = record_field<uint8_t*>(result, 32);
    // Each of the three arrays is optional and is skipped when its pointer is null.
    for (uint32_t i = 0; i < set; ++i) {
        if (names != nullptr) {
            std::memcpy(names + 32 * i, hits[i].name, 32);
        }
        if (params != nullptr) {
            std::memcpy(params + sizeof(runtime_save_param) * i, &hits[i].param,
                        sizeof(runtime_save_param));
        }
        if (infos != nullptr) {
            // The same two fixed numbers go out for each save; nothing is measured on disk.
            uint8_t info[48] = {};
            record_put<uint64_t>(info, 0, 0x8000);
            record_put<uint64_t>(info, 8, 0x4000);
            std::memcpy(infos + 48 * i, info, sizeof info);
        }
    }
    return 0;
}

GUEST_ABI int32_t memory_setup(int32_t user, uint64_t size, const runtime_save_param* param) {
    if (!initialized) {
        return kNotInitialized;
    }
    if (size == 0 || size >= kMemoryLimit) {
        return kBadArgument;
    }
    char base[600];
    char folder[620];
    if (!base_folder(base, sizeof base, user, title_id)) {
        return kBadArgument;
    }
    // Beside the title's folder and not inside it, for example UNKNOWN.memory next to UNKNOWN, so
    // save_search does not list it as a save.
    std::snprintf(folder, sizeof folder, "%s.memory", base);
    if (const int error = make_dirs(folder); error != 0) {
        std::printf("Runtime: save data memory cannot be made at %s: %s\n", folder,
                    std::strerror(error));
        return kHostFailed;
    }
    {
        std::lock_guard guard(lock);
        char path[sizeof memory_path];
        std::snprintf(path, sizeof path, "%s/memory.dat", folder);
        const int h = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (h < 0) {
            return kHostFailed;
        }
        struct stat st;
        bool ok = ::fstat(h, &st) == 0;
        // The file only ever grows. A larger one keeps its length and content, and bytes added
        // here read as zero.
        if (ok && static_cast<uint64_t>(st.st_size) < size) {
            ok = ::ftruncate(h, static_cast<off_t>(size)) == 0;
        }
        ::close(h);
        if (!ok) {
            return kHostFailed;
        }
        // Set only once the file is open and large enough, so a failure before this point leaves
        // an earlier setup in force. The size is the one requested, which bounds memory_io even if
        // the file is longer.
        std::memcpy(memory_path, path, sizeof memory_path);
        memory_size = size;
        if (param != nullptr && write_param(folder, *param) != 0) {
            return kHostFailed;
        }
    }
    std::printf("Runtime: save data memory ready (%llu bytes)\n",
                static_cast<unsigned long long>(size));
    return 0;
}

// Reads or writes one range of the memory file, all of it or failing. The lock is held during the
// transfer, so a read does not see half of another call's write.
int32_t memory_io(void* buffer, uint64_t size, int64_t offset, bool write) {
    if (!initialized) {
        return kNotInitialized;
    }
    if (buffer == nullptr || offset < 0) {
        return kBadArgument;
    }
    std::lock_guard guard(lock);
    if (memory_size == 0) {
        return kNoMemory;
    }
    const auto start = static_cast<uint64_t>(offset);
    // Comparing with memory_size - size avoids a sum that could overflow; the first test keeps
    // that difference from wrapping. With 100 bytes set up and a size of 40, the last start
    // allowed is 60.
    if (size > memory_size || start > memory_size - size) {
        return kBadArgument;
    }
    const int h = ::open(memory_path, O_RDWR | O_CLOEXEC);
    if (h < 0) {
        return kHostFailed;
    }
    uint64_t done = 0;
    // A transfer may be cut short, so it continues from where it stopped until everything is moved
    // or a call makes no progress.
    while (done < size) {
        const auto at = static_cast<int64_t>(start + done);
        const int64_t n =
            write ? compat_pwrite(h, static_cast<const char*>(buffer) + done, size - done, at)
                  : compat_pread(h, static_cast<char*>(buffer) + done, size - done, at);
        if (n <= 0) {
            break;
        }
        done += static_cast<uint64_t>(n);
    }
    ::close(h);
    if (done != size) {
        return kHostFailed;
    }
    if (write) {
        ++memory_writes;
    }
    return 0;
}

GUEST_ABI int32_t memory_get(int32_t user, void* buffer, uint64_t size, int64_t offset) {
    return memory_io(buffer, size, offset, false);
}

// Dropping const is sound because memory_io only reads from the buffer when write is true.
GUEST_ABI int32_t memory_set(int32_t user, const void* buffer, uint64_t size, int64_t offset) {
    return memory_io(const_cast<void*>(buffer), size, offset, true);
}

} // namespace

// The three initialize names share one entry, which ignores its argument and may be called
// repeatedly.
const runtime_export runtime_savedata_exports[] = {
    {"sceSaveDataInitialize", runtime_export_fn(save_initialize)},
    {"sceSaveDataInitialize2", runtime_export_fn(save_initialize)},
    {"sceSaveDataInitialize3", runtime_export_fn(save_initialize)},
    {"sceSaveDataTerminate", runtime_export_fn(save_terminate)},
    {"sceSaveDataMount", runtime_export_fn(save_mount)},
    {"sceSaveDataMount2", runtime_export_fn(save_mount2)},
    {"sceSaveDataUmount", runtime_export_fn(save_umount)},
    {"sceSaveDataSetParam", runtime_export_fn(save_set_param)},
    {"sceSaveDataSaveIcon", runtime_export_fn(save_icon)},
    {"sceSaveDataDelete", runtime_export_fn(save_delete)},
    {"sceSaveDataDirNameSearch", runtime_export_fn(save_search)},
    {"sceSaveDataSetupSaveDataMemory", runtime_export_fn(memory_setup)},
    {"sceSaveDataGetSaveDataMemory", runtime_export_fn(memory_get)},
    {"sceSaveDataSetSaveDataMemory", runtime_export_fn(memory_set)},
};
const std::size_t runtime_savedata_export_count = std::size(runtime_savedata_exports);

void runtime_savedata_configure(const char* title) {
    if (title == nullptr || title[0] == '\0') {
        return;
    }
    char cut[16];
    // A long title is cut to 15 characters, unlike in pick_title, which refuses it. Working on a
    // copy keeps the old title in place when the new one is refused.
    std::snprintf(cut, sizeof cut, "%s", title);
    // The title becomes a host folder name.
    if (!valid_name(cut, 15)) {
        std::fprintf(stderr, "Runtime: save data title refused: %s\n", cut);
        return;
    }
    std::lock_guard guard(lock);
    std::memcpy(title_id, cut, sizeof title_id);
}

// Returns the state to that before initialization, except that the configured title stays. Files
// on the host are not touched.
void runtime_savedata_reset() {
    std::lock_guard guard(lock);
    initialized = false;
    for (slot& s : slots) {
        s = slot{};
    }
    memory_path[0] = '\0';
    memory_size = 0;
    mounts_done = 0;
    memory_writes = 0;
}

// Reads a save's details under the configured title, with no need for initialization or a mount.
// If the name or path is refused, out is left as it was; if the read fails, the result is -1 as
// well.
int runtime_savedata_param(int32_t user_id, const char* dir_name, runtime_save_param* out) {
    save_paths p;
    if (out == nullptr || !valid_dir_name(dir_name) ||
        !build_paths(p, user_id, title_id, dir_name)) {
        return -1;
    }
    return read_param(p.system, out);
}

// Only builds the path and does not look whether an icon exists there. A buffer too small for the
// whole path gives -1.
int runtime_savedata_icon(int32_t user_id, const char* dir_name, char* out, std::size_t size) {
    save_paths p;
    if (out == nullptr || !valid_dir_name(dir_name) ||
        !build_paths(p, user_id, title_id, dir_name)) {
        return -1;
    }
    const int n = std::snprintf(out, size, "%s/icon0.png", p.system);
    return n >= 0 && static_cast<std::size_t>(n) < size ? 0 : -1;
}

void* runtime_savedata_resolve(const char* import_name) {
    return runtime_lookup(runtime_savedata_exports, runtime_savedata_export_count, import_name);
}

// Counts only what succeeded: mounts that filled a slot, and memory writes that stored their full
// size.
void runtime_savedata_report() {
    std::printf("Runtime: save data mounts=%zu, memory writes=%zu\n", mounts_done, memory_writes);
}
