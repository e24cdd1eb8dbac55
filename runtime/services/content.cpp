/*
 * Answers the guest's system module and application content calls from state kept on the host. A
 * run starts with runtime_content_configure, then module_load takes a reference on the content
 * module, then content_init searches /app0 and an optional extra folder for add-ons; the query and
 * mount handlers stop the run when called earlier. The add-on table links the rest: records for
 * the guest are copied from it, and an add-on's index in it becomes the number in its mount point.
 * Guest imports reach the handlers through runtime_content_resolve. The state is plain globals
 * without a lock.
 */
#include "runtime/services/content.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>

#include "host/stop.h"
#include "runtime/services/file.h"
#include "common/guest_abi.h"
#include "runtime/switches.h"
#include "runtime/text.h"

namespace {

constexpr uint32_t kContentModule = 0xB4;
constexpr int kMaxAddons = 16;

constexpr int32_t kModuleInvalid = static_cast<int32_t>(0x805A1000);
constexpr int32_t kModuleNotLoaded = static_cast<int32_t>(0x805A1001);
constexpr int32_t kBadArgument = static_cast<int32_t>(0x80D90002);
constexpr int32_t kInitialized = static_cast<int32_t>(0x80D90003);
constexpr int32_t kMountFailed = static_cast<int32_t>(0x80D90005);
constexpr int32_t kAddonNotFound = static_cast<int32_t>(0x80D90007);

// An add-on found on the host. The label is the content id from its 21st character on, cut to 16
// characters, and folder is the host path that addcont_mount mounts.
struct addon {
    char label[17];
    char title[64];
    char folder[512];
};

// Copied byte for byte into guest memory: 17 label bytes and 3 reserved bytes put status at offset
// 20.
struct addon_record {
    char label[17];
    uint8_t reserved[3];
    uint32_t status;
};
// addon_list steps through the guest's array by this size, so another size would misplace each
// record after the first.
static_assert(sizeof(addon_record) == 24);

uint32_t parameters[5];
bool configured = false;
uint32_t module_refs[65536];
// Mirrors module_refs[kContentModule]; module_load and module_unload must update both, because the
// late-profile check and the report read this one.
uint32_t refs = 0;
bool initialized = false;
uint32_t queries = 0;
uint32_t lists = 0;
// Only slots below addon_count are valid. The slot at addon_count is scratch space for find_addons
// and may hold a rejected candidate.
addon addons[kMaxAddons];
int addon_count = 0;

constinit Switches::Text addon_dir_switch{"TARVEX_ADDON_DIR"};

// The text goes through "%s" so that a percent sign in it is not read as a format.
[[noreturn]] void stop(const char* line) {
    Host::Stop({Host::ExitCode::Limit}, "%s", line);
}

// Checks the profile before the reference count, so a run without a profile gets the message that
// names the missing option.
void require_loaded() {
    if (!configured) {
        stop("STOP: AppContent needs --content-profile\n");
    }
    if (module_refs[kContentModule] == 0) {
        stop("STOP: AppContent called before module load\n");
    }
}

void require_initialized() {
    require_loaded();
    if (!initialized) {
        stop("STOP: AppContent query before initialization\n");
    }
}

// Copies the bytes because fields in a param.sfo image need not be aligned. The value comes out in
// host byte order.
uint32_t read_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint16_t read_u16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Adds each subfolder whose param.sfo has category "ac" and a long enough content id. A folder
// that cannot be opened adds nothing, and the search ends quietly once the table is full.
void find_addons(const char* folder) {
    DIR* dir = ::opendir(folder);
    if (dir == nullptr) {
        return;
    }
    // The strings from sfo_string point into this buffer, so they are copied into the slot before
    // the next fread overwrites them.
    static uint8_t sfo[16384];
    while (addon_count < kMaxAddons) {
        const dirent* d = ::readdir(dir);
        if (d == nullptr) {
            break;
        }
        if (d->d_name[0] == '.') {
            continue;
        }
        char path[1025];
        const int n =
            std::snprintf(path, sizeof path, "%s/%s/sce_sys/param.sfo", folder, d->d_name);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) {
            continue;
        }
        std::FILE* f = std::fopen(path, "rb");
        if (f == nullptr) {
            continue;
        }
        const std::size_t size = std::fread(sfo, 1, sizeof sfo, f);
        std::fclose(f);
        const char* category = sfo_string(sfo, size, "CATEGORY");
        const char* content_id = sfo_string(sfo, size, "CONTENT_ID");
        const char* title = sfo_string(sfo, size, "TITLE");
        // The label starts at offset 20, so 21 characters are the least that leave it non-empty.
        if (category == nullptr || std::strcmp(category, "ac") != 0 || content_id == nullptr ||
            std::strlen(content_id) < 21) {
            continue;
        }
        addon& a = addons[addon_count];
        runtime_copy_text(a.label, sizeof a.label, content_id + 20);
        runtime_copy_text(a.title, sizeof a.title, title != nullptr ? title : "");
        const int w = std::snprintf(a.folder, sizeof a.folder, "%s/%s", folder, d->d_name);
        if (w < 0 || static_cast<std::size_t>(w) >= sizeof a.folder) {
            continue; // a cut folder would mount the wrong place
        }
        // The first add-on with a label wins, so /app0 takes precedence over the extra folder.
        // This also keeps a second content_init, after an unload and reload, from listing the same
        // add-ons twice.
        bool duplicate = false;
        for (int i = 0; i < addon_count; ++i) {
            duplicate |= std::strcmp(addons[i].label, a.label) == 0;
        }
        if (!duplicate) {
            ++addon_count;
        }
    }
    ::closedir(dir);
}

// The add-on whose label equals the first 16 bytes of wanted, or -1.
int find_label(const char* wanted) {
    char label[17];
    std::memcpy(label, wanted, 16);
    label[16] = '\0';
    for (int i = 0; i < addon_count; ++i) {
        if (std::strcmp(addons[i].label, label) == 0) {
            return i;
        }
    }
    return -1;
}

// Builds the record locally and copies it out, so the reserved bytes are zero and out needs no
// alignment.
void fill_record(const addon& a, void* out) {
    addon_record r{};
    std::memcpy(r.label, a.label, sizeof r.label);
    r.status = 4;
    std::memcpy(out, &r, sizeof r);
}

// Only the low 16 bits select the counter: 0x800000B4 and 0xB4 both count for the content module.
GUEST_ABI int32_t module_load(uint32_t id) {
    if (id == 0) {
        return kModuleInvalid;
    }
    const uint32_t index = id & 0xFFFF;
    if (index == kContentModule && !configured) {
        stop("STOP: AppContent needs --content-profile\n");
    }
    // Wrapping to 0 would make a loaded module look unloaded, so the run stops instead.
    if (module_refs[index] == 0xFFFFFFFFu) {
        stop("STOP: module reference overflow\n");
    }
    ++module_refs[index];
    if (index == kContentModule) {
        refs = module_refs[index];
        std::printf("Runtime: AppContent host provider loaded; references=%u\n", refs);
    } else {
        std::printf("Runtime: system module 0x%x loaded (host implementation)\n", index);
    }
    return 0;
}

GUEST_ABI int32_t module_loaded(uint32_t id) {
    if (id == 0) {
        return kModuleInvalid;
    }
    return module_refs[id & 0xFFFF] != 0 ? 0 : kModuleNotLoaded;
}

GUEST_ABI int32_t module_unload(uint32_t id) {
    if (id == 0) {
        return kModuleInvalid;
    }
    const uint32_t index = id & 0xFFFF;
    if (module_refs[index] == 0) {
        return kModuleNotLoaded;
    }
    --module_refs[index];
    if (index == kContentModule) {
        refs = module_refs[index];
        // Dropping the last reference ends the initialization, so content_init must run again
        // after a reload. The add-on table stays.
        if (refs == 0) {
            initialized = false;
        }
    }
    return 0;
}

GUEST_ABI int32_t content_init(const void* init_record, void* boot_record) {
    require_loaded();
    if (init_record == nullptr || boot_record == nullptr) {
        return kBadArgument;
    }
    if (initialized) {
        return kInitialized;
    }
    const auto* bytes = static_cast<const uint8_t*>(init_record);
    // Only an init record whose first 32 bytes are all zero is accepted.
    for (int i = 0; i < 32; ++i) {
        if (bytes[i] != 0) {
            return kBadArgument;
        }
    }
    std::memset(boot_record, 0, 40);
    initialized = true;
    char app0[512];
    // A failed /app0 lookup is no error; the table then holds only what the extra folder gives.
    if (runtime_file_host_path("/app0", app0, sizeof app0) == 0) {
        find_addons(app0);
    }
    const char* extra = addon_dir_switch.CString();
    if (extra != nullptr && extra[0] != '\0') {
        find_addons(extra);
    }
    std::printf("Runtime: AppContent initialized; offline base-game profile, %u add-on(s)",
                static_cast<unsigned>(addon_count));
    for (int i = 0; i < addon_count; ++i) {
        std::printf("%s %s (%s)", i == 0 ? ":" : ",", addons[i].label, addons[i].title);
    }
    std::printf("\n");
    return 0;
}

GUEST_ABI int32_t param_int(uint32_t id, int32_t* value) {
    require_initialized();
    if (id >= 5 || value == nullptr) {
        return kBadArgument;
    }
    *value = static_cast<int32_t>(parameters[id]);
    ++queries;
    std::printf("Runtime: AppContent parameter %u = %d\n", id, *value);
    return 0;
}

GUEST_ABI int32_t addon_list(const void* service_label, void* list, uint32_t capacity,
                             uint32_t* hits) {
    require_initialized();
    ++lists;
    // Without room for records this is a count query, and hits becomes mandatory. Otherwise hits
    // gets the number written: with 3 add-ons and capacity 2, two records and hits = 2.
    if (capacity == 0 || list == nullptr) {
        if (hits == nullptr) {
            return kBadArgument;
        }
        *hits = static_cast<uint32_t>(addon_count);
        return 0;
    }
    const uint32_t n = static_cast<uint32_t>(addon_count) < capacity
                           ? static_cast<uint32_t>(addon_count)
                           : capacity;
    for (uint32_t i = 0; i < n; ++i) {
        fill_record(addons[i], static_cast<uint8_t*>(list) + i * sizeof(addon_record));
    }
    if (hits != nullptr) {
        *hits = n;
    }
    return 0;
}

GUEST_ABI int32_t addon_info(const void* service_label, const char* wanted, void* record) {
    require_initialized();
    if (wanted == nullptr || record == nullptr) {
        return kBadArgument;
    }
    const int i = find_label(wanted);
    if (i < 0) {
        return kAddonNotFound;
    }
    fill_record(addons[i], record);
    return 0;
}

GUEST_ABI int32_t addcont_mount(const void* service_label, const char* wanted, char* mount_point) {
    require_initialized();
    if (wanted == nullptr || mount_point == nullptr) {
        return kBadArgument;
    }
    const int i = find_label(wanted);
    if (i < 0) {
        return kMountFailed;
    }
    // The index makes the prefix, so mounting the same add-on again yields the same path. The
    // longest is "/addcont15", 10 characters, which leaves a terminator within the guest's 16
    // bytes.
    char prefix[24];
    std::snprintf(prefix, sizeof prefix, "/addcont%d", i);
    if (runtime_file_mount(prefix, addons[i].folder) != 0) {
        return kMountFailed;
    }
    std::memset(mount_point, 0, 16);
    std::memcpy(mount_point, prefix, std::strlen(prefix));
    std::printf("Runtime: AppContent add-on %s mounted at %s\n", addons[i].label, prefix);
    return 0;
}

GUEST_ABI int32_t addcont_unmount(const char* mount_point) {
    if (mount_point != nullptr && mount_point[0] != '\0') {
        // The guest's field is 16 bytes and may lack a terminator, so one is added here.
        char prefix[17];
        std::memcpy(prefix, mount_point, 16);
        prefix[16] = '\0';
        runtime_file_unmount(prefix);
    }
    return 0;
}

struct content_entry {
    const char* import_name;
    const char* plain_name;
    void* handler;
};

// Each handler's signature must match what the guest calls, since the cast to void* removes type
// checking.
const content_entry entries[] = {
    {"g8cM39EUZ6o#libSceSysmodule", "sceSysmoduleLoadModule", reinterpret_cast<void*>(module_load)},
    {"fMP5NHUOaMk#libSceSysmodule", "sceSysmoduleIsModuleLoaded",
     reinterpret_cast<void*>(module_loaded)},
    {"eR2bZFAAU0Q#libSceSysmodule", "sceSysmoduleUnloadModule",
     reinterpret_cast<void*>(module_unload)},
    {"R9lA82OraNs#libSceAppContent", "sceAppContentInitialize",
     reinterpret_cast<void*>(content_init)},
    {"99b82IKXpH4#libSceAppContent", "sceAppContentAppParamGetInt",
     reinterpret_cast<void*>(param_int)},
    {"xnd8BJzAxmk#libSceAppContent", "sceAppContentGetAddcontInfoList",
     reinterpret_cast<void*>(addon_list)},
    {"m47juOmH0VE#libSceAppContent", nullptr, reinterpret_cast<void*>(addon_info)},
    {"VANhIWcqYak#libSceAppContent", "sceAppContentAddcontMount",
     reinterpret_cast<void*>(addcont_mount)},
    {"3rHWaV-1KC4#libSceAppContent", "sceAppContentAddcontUnmount",
     reinterpret_cast<void*>(addcont_unmount)},
};

} // namespace

// Walks the 16-byte index entries after the 20-byte header. Each gives a key offset, a format, a
// length and a data offset, the two offsets being relative to their tables.
const char* sfo_string(const void* buffer, std::size_t size, const char* key) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    if (p == nullptr || size < 20 || read_u32(p) != 0x46535000u) {
        return nullptr;
    }
    // Every offset is outside input: sums are taken in 64 bits so that no
    // crafted value can wrap past the bounds checks.
    const uint64_t key_table = read_u32(p + 8);
    const uint64_t data_table = read_u32(p + 12);
    const uint64_t count = read_u32(p + 16);
    if (count == 0) {
        return nullptr;
    }
    for (uint64_t i = 0; i < count && 20 + 16 * (i + 1) <= size; ++i) {
        const uint8_t* e = p + 20 + 16 * i;
        const uint64_t key_at = key_table + read_u16(e);
        const uint16_t format = read_u16(e + 2);
        const uint64_t length = read_u32(e + 4);
        const uint64_t data_at = data_table + read_u32(e + 12);
        // For example, data at 100 with length 30 in a 128-byte image ends at 130, so the entry is
        // skipped. Formats other than 0x0204 are skipped too.
        if (key_at >= size || data_at + length > size || format != 0x0204) {
            continue;
        }
        const auto* k = reinterpret_cast<const char*>(p + key_at);
        // A terminator must exist before the end of the image, or strcmp could read past it.
        const void* nul = std::memchr(k, '\0', size - key_at);
        if (nul == nullptr || std::strcmp(k, key) != 0) {
            continue;
        }
        const auto* value = reinterpret_cast<const char*>(p + data_at);
        // A matching key whose text has no terminator within its length gives null; later entries
        // are not tried.
        return std::memchr(value, '\0', length) != nullptr ? value : nullptr;
    }
    return nullptr;
}

void runtime_content_reset() {
    std::memset(parameters, 0, sizeof parameters);
    configured = false;
    std::memset(module_refs, 0, sizeof module_refs);
    refs = 0;
    initialized = false;
    queries = 0;
    lists = 0;
    for (addon& a : addons) {
        a = addon{};
    }
    addon_count = 0;
}

// The profile must be set before the guest loads the module, so parameters cannot change under a
// running query.
void runtime_content_configure(const uint32_t profile[5]) {
    if (refs != 0 || initialized) {
        Host::Stop({Host::ExitCode::Failure}, "ERROR: invalid or late content profile\n");
    }
    std::memcpy(parameters, profile, sizeof parameters);
    configured = true;
}

// Accepts either the encoded import name or the plain one; an entry without a plain name matches
// only by the first.
void* runtime_content_resolve(const char* import_name) {
    if (import_name == nullptr) {
        return nullptr;
    }
    for (const content_entry& e : entries) {
        if (std::strcmp(import_name, e.import_name) == 0 ||
            (e.plain_name != nullptr && std::strcmp(import_name, e.plain_name) == 0)) {
            return e.handler;
        }
    }
    return nullptr;
}

void runtime_content_report() {
    std::printf("Runtime: AppContent references=%u, initialized=%u, parameter queries=%u, "
                "list queries=%u\n",
                refs, initialized ? 1u : 0u, queries, lists);
}
