// Trophies: which of the game's trophies the player has unlocked, the
// platinum award when all others are, and a notice for each unlock. The
// bitmap is saved with a checksum to a temporary file that then replaces
// trophies.dat in one move, so a crash leaves the old or the new file, never
// a torn one; a damaged file is kept aside and what can be read of it kept.
#include "common/big_endian.h"
#include "runtime/services/trophy.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include "common/whole_file.h"
#include "host/regular_file.h"
#include "gpu/shim/tarvexgpu.h"
#include "runtime/services/file.h"
#include "common/guest_abi.h"
#include "runtime/services/services.h"
#include "runtime/services/services_internal.h"
#include "runtime/switches.h"
#include "runtime/text.h"

namespace {

constexpr int32_t kBadArgument = runtime_error(0x80551604);
constexpr int32_t kBadTrophyId = runtime_error(0x8055160A);

constexpr int kTrophies = 128;
constexpr std::size_t kBitmapBytes = kTrophies / 8;
constexpr std::size_t kNameBytes = 64;
constexpr std::size_t kDetailBytes = 160;
constexpr std::size_t kPathBytes = 512;
constexpr std::size_t kLineBytes = 512;

constexpr uint8_t kMagic[4] = {0xDC, 0xA2, 0x4D, 0x00};
constexpr std::size_t kHeaderBytes = 96;
constexpr std::size_t kEntryName = 32;
constexpr std::size_t kEntryWithRange = 48;
constexpr uint32_t kMinEntry = 48;
constexpr uint32_t kMaxEntry = 256;
constexpr std::size_t kFirstRead = 4u << 20;
constexpr std::size_t kMostRead = 32u << 20;

constinit Switches::Text preview_switch{"TARVEX_TROPHY_PREVIEW"};

// Everything below is guarded by services_lock().
struct trophy_state {
    bool ready = false;
    uint8_t flags[kBitmapBytes] = {};
    uint8_t ids[kTrophies] = {};
    std::size_t id_count = 0;
    char names[kTrophies][kNameBytes] = {};
    char details[kTrophies][kDetailBytes] = {};
    std::vector<uint8_t> package;
    runtime_trophy_pack pack{};
    bool has_pack = false;
    char flags_path[kPathBytes] = {};
};

trophy_state* state = new trophy_state; // kept for the process
std::atomic<bool> preview_shown{false};
std::atomic<runtime_trophy_save_hook> save_hook{nullptr};

void stage(runtime_trophy_save_stage s) {
    if (runtime_trophy_save_hook hook = save_hook.load()) {
        hook(s);
    }
}

bool unlocked(int id) {
    return (state->flags[id / 8] >> (id % 8) & 1) != 0;
}

void set_unlocked(int id) {
    state->flags[id / 8] |= static_cast<uint8_t>(1u << (id % 8));
}

// "TROPnnn.PNG" and a NUL: the three-digit id, else -1.
int picture_id(const uint8_t* name) {
    if (std::memcmp(name, "TROP", 4) != 0 || std::memcmp(name + 7, ".PNG", 5) != 0) {
        return -1;
    }
    int id = 0;
    for (int i = 4; i < 7; ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return -1;
        }
        id = id * 10 + (name[i] - '0');
    }
    return id;
}

// Entry i's start when its first `need` bytes lie inside the file.
bool entry_at(const runtime_trophy_pack& pack, uint32_t i, std::size_t need, std::size_t* at) {
    const uint64_t start = kHeaderBytes + uint64_t{i} * pack.entry_size;
    if (start > pack.size || pack.size - start < need) {
        return false;
    }
    *at = static_cast<std::size_t>(start);
    return true;
}

// Reads the whole file through the guest file system (at most 32 MiB).
bool read_package(const char* guest_path, std::vector<uint8_t>& out) {
    const int fd = runtime_file_open(guest_path, 0, 0);
    if (fd < 0) {
        return false;
    }
    std::size_t held = 0;
    try {
        out.resize(kFirstRead);
        while (held < kMostRead) {
            if (held == out.size()) {
                out.resize(out.size() * 2);
            }
            const int64_t n = runtime_file_read(fd, out.data() + held, out.size() - held);
            if (n <= 0) {
                break;
            }
            held += static_cast<std::size_t>(n);
        }
    } catch (const std::bad_alloc&) {
        // Keep what was read.
    }
    runtime_file_close(fd);
    out.resize(held);
    out.shrink_to_fit();
    return true;
}

// "folder/name", false when it does not fit.
bool join_path(char* out, std::size_t size, const char* folder, const char* name) {
    const int n = std::snprintf(out, size, "%s/%s", folder, name);
    return n >= 0 && static_cast<std::size_t>(n) < size;
}

// trophies.dat: the 16-byte bitmap, "TRB1", 4 zero bytes, then XXH3-64 of
// the 24 bytes before it. A file of exactly 16 bytes was written before the
// checksum and is read as the bitmap.
constexpr uint8_t kFlagsMagic[4] = {'T', 'R', 'B', '1'};
constexpr std::size_t kFlagsFileBytes = 32;
constexpr std::size_t kFlagsChecked = 24;
// A damaged file may be longer than the format; this much is looked at.
constexpr std::size_t kFlagsMostRead = 4096;

void seal_flags(const uint8_t bitmap[kBitmapBytes], uint8_t out[kFlagsFileBytes]) {
    std::memset(out, 0, kFlagsFileBytes);
    std::memcpy(out, bitmap, kBitmapBytes);
    std::memcpy(out + kBitmapBytes, kFlagsMagic, sizeof kFlagsMagic);
    const uint64_t sum = XXH3_64bits(out, kFlagsChecked);
    std::memcpy(out + kFlagsChecked, &sum, sizeof sum);
}

bool flags_sound(const uint8_t* file) {
    uint8_t expected[kFlagsFileBytes];
    seal_flags(file, expected);
    return std::memcmp(file, expected, kFlagsFileBytes) == 0;
}

int count_unlocked(const uint8_t* bitmap) {
    int set = 0;
    for (std::size_t i = 0; i < kBitmapBytes; ++i) {
        set += std::popcount(bitmap[i]);
    }
    return set;
}

void save();

// A kept file that is there but cannot be read is named once, with the
// reason; one that is simply absent is not (it is made when needed).
void say_unreadable(const char* path, const Host::OpenedFile& opened, const char* outcome) {
    std::error_code ignored;
    if (opened.kind != nullptr) {
        std::printf("Runtime: trophies: cannot read %s (%s); %s, and it is left as it is\n", path,
                    opened.kind, outcome);
    } else if (opened.error == ENOENT && std::filesystem::is_symlink(path, ignored)) {
        std::printf("Runtime: trophies: %s links to %s, which does not exist; %s\n", path,
                    Common::FS::FollowLinks(path, ignored).c_str(), outcome);
    } else if (opened.error != ENOENT) {
        std::printf("Runtime: trophies: cannot read %s (%s); %s\n", path,
                    std::strerror(opened.error), outcome);
    }
}

// A damaged unlock file is moved aside (numbered copies, none replaced) and
// the bits that can be read from it are kept and saved again at once.
void keep_damaged(const char* why, const uint8_t* bytes, std::size_t kept_bytes) {
    if (kept_bytes != 0) {
        std::memcpy(state->flags, bytes, kept_bytes);
    }
    // A link stays where the user put it; the file it names is what moves.
    std::error_code error;
    const std::filesystem::path damaged = Common::FS::FollowLinks(state->flags_path, error);
    const std::filesystem::path aside =
        error ? std::filesystem::path{} : Common::FS::MoveAside(damaged, error);
    const int kept = count_unlocked(state->flags);
    if (kept_bytes == 0) {
        std::printf("Runtime: trophies: %s is damaged (%s); nothing unlocked from it, ",
                    state->flags_path, why);
    } else {
        std::printf("Runtime: trophies: %s is damaged (%s); the %d unlocks it holds are kept, ",
                    state->flags_path, why, kept);
    }
    if (error) {
        std::printf("and it cannot be kept aside: %s\n", error.message().c_str());
    } else {
        std::printf("a copy kept as %s\n", aside.c_str());
    }
    if (kept > 0) {
        save();
    }
}

void load_flags(const char* folder) {
    std::memset(state->flags, 0, sizeof state->flags);
    if (!join_path(state->flags_path, sizeof state->flags_path, folder, "trophies.dat")) {
        std::printf("Runtime: trophies: folder path too long: %s\n", folder);
        state->flags_path[0] = '\0';
        return;
    }
    // Through the reader of regular files: a named pipe here would hold the
    // game's thread until something writes to it. A longer file reads as its
    // first kFlagsMostRead bytes, enough to tell it is no unlock file.
    std::vector<uint8_t> bytes;
    const Host::OpenedFile opened = Host::ReadRegularFile(state->flags_path, bytes, kFlagsMostRead);
    if (opened.error == EISDIR) {
        keep_damaged("a folder is in its place", nullptr, 0);
        return;
    }
    if (opened.kind != nullptr || (bytes.empty() && opened.error != 0)) {
        say_unreadable(state->flags_path, opened, "nothing unlocked from it");
        return;
    }
    const std::size_t n = bytes.size();
    if (n == kBitmapBytes || (n == kFlagsFileBytes && flags_sound(bytes.data()))) {
        std::memcpy(state->flags, bytes.data(), kBitmapBytes);
        return;
    }
    char why[64];
    if (n == 0) {
        keep_damaged("empty", bytes.data(), 0);
    } else if (n < kFlagsFileBytes) {
        // Cut short: what is left of the bitmap is as it was written.
        std::snprintf(why, sizeof why, "cut to %zu bytes", n);
        keep_damaged(why, bytes.data(), std::min(n, kBitmapBytes));
    } else {
        keep_damaged(n == kFlagsFileBytes ? "its checksum does not match" : "not an unlock file",
                     bytes.data(), 0);
    }
}

// Reads up to a line feed, counting bytes rather than looking for the end of
// a C string (a NUL byte inside a line must not hide its line feed); a
// longer line is cut and the rest skipped.
bool next_line(std::FILE* f, char (&line)[kLineBytes], bool* cut) {
    std::size_t n = 0;
    int c = EOF;
    while (n < kLineBytes - 1 && (c = std::fgetc(f)) != EOF) {
        line[n++] = static_cast<char>(c);
        if (c == '\n') {
            break;
        }
    }
    if (n == 0) {
        return false;
    }
    line[n] = '\0';
    *cut = false;
    if (c != '\n' && c != EOF) {
        while ((c = std::fgetc(f)) != EOF && c != '\n') {
            *cut = true;
        }
    }
    return true;
}

void load_names(const char* folder) {
    char path[kPathBytes];
    if (!join_path(path, sizeof path, folder, "trophy_names.txt")) {
        return;
    }
    const Host::OpenedFile opened = Host::OpenRegularFile(path);
    std::FILE* f = opened.fd >= 0 ? ::fdopen(opened.fd, "rb") : nullptr;
    if (f == nullptr) {
        if (opened.fd >= 0) {
            ::close(opened.fd);
        }
        say_unreadable(path, opened, "the notices show the trophies' numbers");
        return;
    }
    unsigned texts = 0;
    unsigned number = 0;
    char line[kLineBytes];
    bool cut = false;
    while (next_line(f, line, &cut)) {
        ++number;
        if (cut) {
            std::printf("Runtime: trophies: line %u of %s is longer than %zu bytes; the rest "
                        "is ignored\n",
                        number, path, kLineBytes - 1);
        }
        int id = 0;
        char name[kNameBytes];
        char detail[kDetailBytes];
        if (runtime_trophy_names_line(line, &id, name, detail)) {
            std::memcpy(state->names[id], name, kNameBytes);
            std::memcpy(state->details[id], detail, kDetailBytes);
            ++texts;
        }
    }
    std::fclose(f);
    std::printf("Runtime: trophies: %u texts read from %s\n", texts, path);
}

void load_package() {
    std::vector<uint8_t> bytes;
    if (!read_package("/app0/sce_sys/trophy/trophy00.trp", bytes)) {
        std::printf("Runtime: %s\n", "trophies: trophy00.trp not found, trophy count unknown");
        return;
    }
    runtime_trophy_pack pack{};
    switch (runtime_trophy_pack_open(bytes.data(), bytes.size(), &pack)) {
    case runtime_trophy_pack_status::bad_header:
        std::printf("Runtime: %s\n", "trophies: unexpected trophy00.trp header");
        return;
    case runtime_trophy_pack_status::bad_entry_size:
        std::printf("Runtime: %s\n", "trophies: unexpected trophy00.trp entry size");
        return;
    case runtime_trophy_pack_status::ok:
        break;
    }
    state->package = std::move(bytes);
    pack.data = state->package.data();
    state->pack = pack;
    state->has_pack = true;
    state->id_count = runtime_trophy_pack_ids(pack, state->ids);
}

void load_once() {
    if (state->ready) {
        return;
    }
    state->ready = true;
    char folder[kPathBytes];
    runtime_trophy_folder(folder, sizeof folder);
    load_flags(folder);
    load_names(folder);
    load_package();
    const int set = count_unlocked(state->flags);
    std::printf("Runtime: trophies: %u in trophy00.trp, %u already unlocked\n",
                static_cast<unsigned>(state->id_count), static_cast<unsigned>(set));
}

// The bitmap goes to a temporary file that then replaces the file in one
// move, synced before the move and its folder after.
void save() {
    if (state->flags_path[0] == '\0') {
        std::printf("Runtime: trophies: cannot write trophies.dat: the trophy folder's path is "
                    "too long\n");
        return;
    }
    Common::FS::WholeFileWriter writer{state->flags_path};
    if (writer.Error() == 0) {
        stage(runtime_trophy_save_stage::created);
        uint8_t file[kFlagsFileBytes];
        seal_flags(state->flags, file);
        if (writer.Write(file)) {
            stage(runtime_trophy_save_stage::written);
            stage(runtime_trophy_save_stage::before_replace);
        }
    }
    if (const int error = writer.Commit(); error != 0) {
        std::printf("Runtime: trophies: cannot write %s: %s\n", state->flags_path,
                    Common::FS::ErrorText(error));
    }
}

// Shows the notice of one trophy (the texts and picture are read under the
// lock, the bridge is called without it).
void notify(int id) {
    char name[kNameBytes];
    char detail[kDetailBytes];
    const uint8_t* picture = nullptr;
    std::size_t picture_size = 0;
    {
        std::lock_guard guard(services_lock());
        if (state->names[id][0] != '\0') {
            std::memcpy(name, state->names[id], kNameBytes);
        } else {
            std::snprintf(name, sizeof name, "Trophy ID %d", id);
        }
        std::memcpy(detail, state->details[id], kDetailBytes);
        if (state->has_pack &&
            !runtime_trophy_pack_picture(state->pack, id, &picture, &picture_size)) {
            picture = nullptr;
            picture_size = 0;
        }
    }
    tarvexgpu_trophy_unlocked(id, name, detail, picture, picture_size);
}

// Under the lock, after `id` was set: true when the platinum trophy is
// earned now (the package lists it and every other listed trophy is set).
bool platinum_earned() {
    if (unlocked(0) || state->id_count == 0) {
        return false;
    }
    bool listed = false;
    for (std::size_t i = 0; i < state->id_count; ++i) {
        const int id = state->ids[i];
        if (id == 0) {
            listed = true;
        } else if (!unlocked(id)) {
            return false;
        }
    }
    return listed;
}

void announce(int id) {
    std::printf("Runtime: trophy %d unlocked\n", id);
    notify(id);
}

GUEST_ABI int32_t trophy_new(int32_t* out) {
    if (out == nullptr) {
        return kBadArgument;
    }
    *out = services_new_id();
    return 0;
}

void show_preview() {
    const char* value = preview_switch.CString();
    if (value == nullptr || value[0] == '\0' || preview_shown.exchange(true)) {
        return;
    }
    char* end = nullptr;
    const long id = std::strtol(value, &end, 10);
    if (end != value && id >= 0 && id < kTrophies) {
        notify(static_cast<int>(id));
    }
}

GUEST_ABI int32_t trophy_register(int32_t, int32_t, uint64_t) {
    {
        std::lock_guard guard(services_lock());
        load_once();
    }
    show_preview();
    return 0;
}

GUEST_ABI int32_t trophy_unlock(int32_t, int32_t, int32_t id, int32_t* platinum) {
    if (platinum != nullptr) {
        *platinum = -1;
    }
    if (id < 0 || id >= kTrophies) {
        return kBadTrophyId;
    }
    bool platinum_now = false;
    {
        std::lock_guard guard(services_lock());
        load_once();
        if (unlocked(id)) {
            return 0;
        }
        set_unlocked(id);
        save();
        if (id != 0 && platinum_earned()) {
            set_unlocked(0);
            save();
            platinum_now = true;
        }
    }
    announce(id);
    if (platinum_now) {
        if (platinum != nullptr) {
            *platinum = 0;
        }
        std::printf("Runtime: trophy 0 (platinum) unlocked\n");
        notify(0);
    }
    return 0;
}

// A record whose first u64 is its own size has the rest zeroed.
void zero_record(void* record) {
    if (record == nullptr) {
        return;
    }
    const uint64_t size = record_field<uint64_t>(record, 0);
    if (size >= 9 && size <= 4095) {
        std::memset(static_cast<uint8_t*>(record) + 8, 0, size - 8);
    }
}

GUEST_ABI int32_t trophy_game_info(int32_t, int32_t, void* details, void* data) {
    zero_record(details);
    zero_record(data);
    return 0;
}

GUEST_ABI int32_t trophy_info(int32_t, int32_t, int32_t, void* details, void* data) {
    zero_record(details);
    zero_record(data);
    return 0;
}

GUEST_ABI int32_t trophy_unlock_state(int32_t context, int32_t handle, uint8_t* bitmap,
                                      uint32_t* count) {
    if (bitmap == nullptr || count == nullptr || context <= 0 || handle <= 0) {
        return kBadArgument;
    }
    std::lock_guard guard(services_lock());
    load_once();
    std::memcpy(bitmap, state->flags, kBitmapBytes);
    *count = static_cast<uint32_t>(state->id_count);
    return 0;
}

GUEST_ABI int32_t trophy_release(int32_t id) {
    return id > 0 ? 0 : kBadArgument;
}

const runtime_export kRows[] = {
    {"sceNpTrophyCreateContext", runtime_export_fn(trophy_new)},
    {"sceNpTrophyCreateHandle", runtime_export_fn(trophy_new)},
    {"sceNpTrophyRegisterContext", runtime_export_fn(trophy_register)},
    {"sceNpTrophyUnlockTrophy", runtime_export_fn(trophy_unlock)},
    {"sceNpTrophyGetGameInfo", runtime_export_fn(trophy_game_info)},
    {"sceNpTrophyGetTrophyInfo", runtime_export_fn(trophy_info)},
    {"sceNpTrophyGetTrophyUnlockState", runtime_export_fn(trophy_unlock_state)},
    {"sceNpTrophyAbortHandle", runtime_export_fn(trophy_release)},
    {"sceNpTrophyDestroyHandle", runtime_export_fn(trophy_release)},
    {"sceNpTrophyDestroyContext", runtime_export_fn(trophy_release)},
};

// Spaces and, at the end, line breaks.
const char* skip_spaces(const char* p) {
    while (*p == ' ') {
        ++p;
    }
    return p;
}

void trim_end(char* text, const char* chars) {
    std::size_t n = std::strlen(text);
    while (n > 0 && std::strchr(chars, text[n - 1]) != nullptr) {
        text[--n] = '\0';
    }
}

} // namespace

const services_family services_trophy_family{kRows, std::size(kRows)};

runtime_trophy_pack_status runtime_trophy_pack_open(const uint8_t* data, std::size_t size,
                                                    runtime_trophy_pack* out) {
    if (data == nullptr || size < kHeaderBytes || std::memcmp(data, kMagic, 4) != 0) {
        return runtime_trophy_pack_status::bad_header;
    }
    const uint32_t entry_size = Common::ReadBe32(data + 20);
    if (entry_size < kMinEntry || entry_size > kMaxEntry) {
        return runtime_trophy_pack_status::bad_entry_size;
    }
    *out = {data, size, Common::ReadBe32(data + 16), entry_size};
    return runtime_trophy_pack_status::ok;
}

std::size_t runtime_trophy_pack_ids(const runtime_trophy_pack& pack, uint8_t ids[128]) {
    std::size_t n = 0;
    std::size_t at = 0;
    for (uint32_t i = 0; i < pack.entries && n < kTrophies && entry_at(pack, i, kEntryName, &at);
         ++i) {
        const int id = picture_id(pack.data + at);
        if (id >= 0 && id < kTrophies) {
            ids[n++] = static_cast<uint8_t>(id);
        }
    }
    return n;
}

bool runtime_trophy_pack_picture(const runtime_trophy_pack& pack, int id, const uint8_t** data,
                                 std::size_t* size) {
    char want[kEntryName] = {};
    std::snprintf(want, sizeof want, "TROP%03d.PNG", id);
    std::size_t at = 0;
    for (uint32_t i = 0; i < pack.entries && entry_at(pack, i, kEntryWithRange, &at); ++i) {
        if (std::memcmp(pack.data + at, want, kEntryName) != 0) {
            continue;
        }
        const uint64_t offset = Common::ReadBe64(pack.data + at + 32);
        const uint64_t length = Common::ReadBe64(pack.data + at + 40);
        if (offset > pack.size || length < 1 || length > pack.size - offset) {
            return false;
        }
        *data = pack.data + offset;
        *size = static_cast<std::size_t>(length);
        return true;
    }
    return false;
}

bool runtime_trophy_names_line(const char* line, int* id, char name[64], char detail[160]) {
    if (std::strncmp(line, "\xEF\xBB\xBF", 3) == 0) {
        line += 3;
    }
    const char* equals = std::strchr(line, '=');
    if (line[0] == '#' || equals == nullptr) {
        return false;
    }
    const char* digits = skip_spaces(line);
    char* end = nullptr;
    const long number = std::strtol(digits, &end, 10);
    if (end == digits || end > equals || number < 0 || number >= kTrophies) {
        return false;
    }
    char text[kLineBytes];
    runtime_copy_text(text, sizeof text, skip_spaces(equals + 1));
    trim_end(text, "\r\n ");
    char* bar = std::strchr(text, '|');
    const char* rest = "";
    if (bar != nullptr) {
        *bar = '\0';
        trim_end(text, " ");
        char* after = const_cast<char*>(skip_spaces(bar + 1));
        trim_end(after, " ");
        rest = after;
    }
    if (text[0] == '\0') {
        return false;
    }
    *id = static_cast<int>(number);
    runtime_copy_text(name, kNameBytes, text);
    runtime_copy_text(detail, kDetailBytes, rest);
    return true;
}

void runtime_trophy_folder(char* out, std::size_t size) {
    const char* env = Switches::ReadNow("TARVEX_USER_DIR");
    const char* user = runtime_file_user_dir();
    const char* folder = env != nullptr && env[0] != '\0'     ? env
                         : user != nullptr && user[0] != '\0' ? user
                                                              : "user";
    runtime_copy_text(out, size, folder);
}

void runtime_trophy_set_save_hook(runtime_trophy_save_hook hook) {
    save_hook.store(hook);
}

void services_trophy_reset() {
    std::lock_guard guard(services_lock());
    state->~trophy_state();
    new (state) trophy_state;
    preview_shown.store(false);
}
