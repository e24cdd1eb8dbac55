/*
 * Serves a guest program's file calls from host files. A guest path goes through a table of prefix
 * mounts to become a host path, and an open file or directory then takes a slot in a fixed table
 * whose index is the guest's descriptor. Core functions return a non-negative result or a negative
 * host error number, and thin guest entries turn that into an sce code or into errno and -1. One
 * mutex guards the mount table, the descriptor table and the open count, while the other counters
 * are atomic. Mounts must be in place before a path below them can be resolved.
 */
#include "runtime/services/file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/regular_file.h"
#include "host/stop.h"
#include "runtime/compat.h"
#include "runtime/kernel/errno.h"
#include "common/guest_abi.h"
#include "runtime/switches.h"
#include "runtime/text.h"
#include "runtime/kernel/thread.h"

namespace {

// A new prefix is refused once this many are mounted. runtime_file_configure takes up to five of
// them itself.
constexpr int kMaxMounts = 16;
constexpr int kMaxFiles = 1024;
// Descriptors 0 to 2 have no slot of their own use: lookup_file hands them to the host unchanged.
constexpr int kFirstFd = 3;
constexpr int kLastFd = 1022; // 1023 is accepted as a number but never handed out
constexpr std::size_t kPathSize = 1024;
// Larger read and write requests are cut to this size and so return a short count. The caller has
// to ask again for the rest.
constexpr uint64_t kMaxTransfer = 0x7FFFF000;

struct mount_entry {
    char prefix[kMountPrefixLength + 1];
    char host[kMountHostLength + 1];
};

// A snapshot of one directory. The names lie back to back in one block, each with its terminator,
// and offsets[i] says where name i starts: ".", ".." and "ab" give 0, 2 and 5. Offsets are used
// because the block may move when it grows, which would leave pointers stale.
struct dir_listing {
    char* names;
    uint64_t count;
    uint64_t* offsets;
    uint8_t* types;
};

// A slot in use holds either a host descriptor or a listing, and owns it until runtime_file_close
// releases it. The path is kept because a directory has no host descriptor, so runtime_file_fstat
// must look it up again.
struct file_entry {
    int32_t in_use;
    int32_t host;         // -1 for a directory
    dir_listing* listing; // null for a file
    uint64_t position;    // directory entry index
    char path[512];       // as the game gave it
};

// Not recursive, so a function that holds it must not call another that takes it. That is why
// runtime_file_configure calls its helpers without holding it.
std::mutex lock;
// The order of entries carries no meaning, since translate picks the longest matching prefix.
mount_entry mounts[kMaxMounts];
int mount_count = 0;
char user_root[512] = "user";
file_entry files[kMaxFiles];

std::size_t opened = 0; // under lock
std::atomic<std::size_t> reads{0};
std::atomic<uint64_t> bytes_read{0};
std::atomic<std::size_t> writes{0};
std::atomic<std::size_t> not_found{0};
std::atomic<int> mod_lines{0};

// constinit rules out run-time initialisation, so both flags are ready whatever order static
// constructors run in.
constinit Switches::Flag audio_trace_switch{"TARVEX_AUDIO_TRACE", Switches::Rule::BeginsWithOne};
constinit Switches::Flag fallback_trace_switch{"TARVEX_FILE_FALLBACK_TRACE",
                                               Switches::Rule::BeginsWithOne};
bool audio_trace() {
    return audio_trace_switch.On();
}

// The application folder is read-only to the game.
bool read_only(const char* path) {
    // Answering false here lets the caller go on to translate, which reports ENOENT instead of a
    // read-only error.
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    // translate puts a relative path under /app0, so it is as read-only as one that names that
    // root.
    if (path[0] != '/') {
        return true;
    }
    for (const char* root : {"/app0", "/hostapp"}) {
        const std::size_t n = std::strlen(root);
        // The root must end at a component boundary: "/app0" and "/app0/x" match, "/app01/x" does
        // not.
        if (std::strncmp(path, root, n) == 0 && (path[n] == '\0' || path[n] == '/')) {
            return true;
        }
    }
    return false;
}

bool has_dotdot(const char* p) {
    for (const char* s = p; *s != '\0'; ++s) {
        // Only a whole component counts: "/a/../b" is caught, while "/a/..b" and "/a..b" are not.
        // Testing s == p first keeps s[-1] from reading before the string.
        if ((s == p || s[-1] == '/') && s[0] == '.' && s[1] == '.' &&
            (s[2] == '/' || s[2] == '\0')) {
            return true;
        }
    }
    return false;
}

// Returns 0 or a positive errno, so the core functions negate it before passing it on. With
// "/data" mounted on "user/data", the path "/data/save/a.bin" becomes "user/data/save/a.bin". The
// file itself need not exist, and out is meaningful only when the result is 0.
int translate(const char* path, char* out, std::size_t size) {
    if (path == nullptr || path[0] == '\0') {
        return ENOENT;
    }
    char absolute[kPathSize];
    const int n = path[0] == '/' ? std::snprintf(absolute, sizeof absolute, "%s", path)
                                 : std::snprintf(absolute, sizeof absolute, "/app0/%s", path);
    // A cut path would name another file.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof absolute) {
        return ENAMETOOLONG;
    }
    // The host would resolve ".." itself and could walk out of the mounted folder, so such a path
    // is refused before any mount is chosen.
    if (has_dotdot(absolute)) {
        return EACCES;
    }
    std::unique_lock guard(lock);
    int best = -1;
    std::size_t best_len = 0;
    for (int i = 0; i < mount_count; ++i) {
        const std::size_t len = std::strlen(mounts[i].prefix);
        // The longest prefix that ends at a component boundary wins, so a mount on "/data/mods"
        // takes precedence over one on "/data". The test for best < 0 also lets a prefix of length
        // zero be chosen when nothing else has matched.
        if (std::strncmp(absolute, mounts[i].prefix, len) == 0 &&
            (absolute[len] == '/' || absolute[len] == '\0') && (best < 0 || len > best_len)) {
            best = i;
            best_len = len;
        }
    }
    if (best < 0) {
        // Nothing more is read from the table, so the lock is dropped before the slower print. On
        // the other path it stays held, because mounts[best] is still needed.
        guard.unlock();
        std::fprintf(stderr, "Runtime: no mount for guest path %s\n", path);
        return ENOENT;
    }
    // The remainder is either empty or starts with '/', so no separator is added. A result that
    // does not fit is an error, since a cut one would name another file.
    const int w = std::snprintf(out, size, "%s%s", mounts[best].host, absolute + best_len);
    if (w < 0 || static_cast<std::size_t>(w) >= size) {
        return ENAMETOOLONG;
    }
    return 0;
}

void fallback_trace(const char* host, const char* alt, bool found) {
    if (fallback_trace_switch.On()) {
        std::printf("File fallback: %s -> %s (%s)\n", host, alt, found ? "found" : "missing");
    }
}

// Some builds ask for shader packs under a folder that ships under another name.
bool hash_folder_swap(const char* host, char* alt, std::size_t size) {
    static const char* const markers[] = {
        "/ps4/gpu/2690af50a36aa2b1/", "/ps4/GPU/2690af50a36aa2b1/",
        "\\ps4\\gpu\\2690af50a36aa2b1\\", "\\ps4\\GPU\\2690af50a36aa2b1\\"};
    for (const char* marker : markers) {
        const char* at = std::strstr(host, marker);
        if (at == nullptr) {
            continue;
        }
        // Every marker begins with its own separator, which is reused so that the new path keeps
        // the slash style of the old one.
        const char s = marker[0];
        // The text before the marker and the text after it are kept, and only the folder part
        // between them is replaced.
        const int n =
            std::snprintf(alt, size, "%.*s%cps4%cprimary%c3861c21fc34b7612%c%s",
                          static_cast<int>(at - host), host, s, s, s, s, at + std::strlen(marker));
        if (n < 0 || static_cast<std::size_t>(n) >= size) {
            return false;
        }
        struct stat st;
        // Only a regular file counts as found. The first marker present in the path decides the
        // result, and later ones are not tried.
        const bool found = ::stat(alt, &st) == 0 && S_ISREG(st.st_mode);
        fallback_trace(host, alt, found);
        return found;
    }
    return false;
}

// Retries a path with the other spelling of the gpu folder, which matters on a host file system
// that tells case apart. Unlike hash_folder_swap it accepts whatever stat finds, a directory
// included.
bool case_swap(const char* host, char* alt, std::size_t size) {
    static const char* const pairs[2][2] = {{"/ps4/gpu/", "/ps4/GPU/"}, {"/ps4/GPU/", "/ps4/gpu/"}};
    for (const auto& pair : pairs) {
        const char* at = std::strstr(host, pair[0]);
        if (at == nullptr) {
            continue;
        }
        const int n = std::snprintf(alt, size, "%.*s%s%s", static_cast<int>(at - host), host,
                                    pair[1], at + std::strlen(pair[0]));
        struct stat st;
        // The length is tested before stat, so a cut path is never looked up.
        if (n >= 0 && static_cast<std::size_t>(n) < size && ::stat(alt, &st) == 0) {
            return true;
        }
    }
    return false;
}

// The case swap runs only if the folder swap found nothing. Use alt only when this returns true,
// as a failed try may leave text in it.
bool missing_asset_fallback(const char* host, char* alt, std::size_t size) {
    return hash_folder_swap(host, alt, size) || case_swap(host, alt, size);
}

[[noreturn]] void out_of_memory() {
    Host::Stop({Host::ExitCode::Failure}, "Out of memory listing directory\n");
}

// Accepts null, which is what a slot for a regular file holds.
void free_listing(dir_listing* l) {
    if (l != nullptr) {
        std::free(l->names);
        std::free(l->offsets);
        std::free(l->types);
        std::free(l);
    }
}

// The result is never null, since running out of memory ends the process. A null p works as a
// first allocation, so the zeroed fields of a new listing can be passed straight in.
void* grow(void* p, std::size_t bytes) {
    void* q = std::realloc(p, bytes);
    if (q == nullptr) {
        out_of_memory();
    }
    return q;
}

// Reads the whole directory at once, so positions handed to the guest stay valid even if the
// folder changes later. Returns null only when the directory cannot be opened. The caller owns the
// result and releases it with free_listing.
dir_listing* build_listing(const char* host) {
    DIR* dir = ::opendir(host);
    if (dir == nullptr) {
        return nullptr;
    }
    // The zeroed record matters: grow needs null pointers for its first allocations, and count
    // must start at 0.
    auto* l = static_cast<dir_listing*>(std::calloc(1, sizeof(dir_listing)));
    if (l == nullptr) {
        out_of_memory();
    }
    uint64_t capacity = 0;
    std::size_t used = 0;
    std::size_t block = 0;
    while (const dirent* d = ::readdir(dir)) {
        // Both per-entry arrays share one capacity and grow together: 64, then 128, then 256.
        if (l->count == capacity) {
            capacity = capacity == 0 ? 64 : capacity * 2;
            l->offsets = static_cast<uint64_t*>(grow(l->offsets, capacity * sizeof(uint64_t)));
            l->types = static_cast<uint8_t*>(grow(l->types, capacity));
        }
        const std::size_t len = std::strlen(d->d_name) + 1;
        // The block grows to twice what is needed now. If "." comes first it needs 2 bytes and
        // gets 4; ".." then needs 5 in total, so the block becomes 10.
        if (used + len > block) {
            block = (used + len) * 2;
            l->names = static_cast<char*>(grow(l->names, block));
        }
        std::memcpy(l->names + used, d->d_name, len);
        char full[1101];
        uint8_t type = 0;
        struct stat st;
        const int n = std::snprintf(full, sizeof full, "%s/%s", host, d->d_name);
        // stat follows symbolic links, so a link to a folder is listed as a folder. An entry that
        // cannot be examined, or whose path does not fit, stays in the listing with type 0.
        if (n >= 0 && static_cast<std::size_t>(n) < sizeof full && ::stat(full, &st) == 0) {
            // 4 and 8 are the usual dirent values DT_DIR and DT_REG; other kinds are reported as
            // 0, unknown.
            type = S_ISDIR(st.st_mode) ? 4 : S_ISREG(st.st_mode) ? 8 : 0;
        }
        l->offsets[l->count] = used;
        l->types[l->count] = type;
        ++l->count;
        used += len;
    }
    ::closedir(dir);
    return l;
}

// Compares text only. With the root "user", "user/data/a" is below it, while "user2/a" and "user"
// itself are not.
bool below_user_folder(const char* host) {
    const std::size_t n = std::strlen(user_root);
    return std::strncmp(host, user_root, n) == 0 && host[n] == '/';
}

// A game's file below the user folder is a regular file: a named pipe or a
// device there would hold the guest's thread for ever, so it is named and
// refused. A folder the user mounts is theirs to fill (a pipe there is
// waited on as they chose).
int open_regular(const char* path, const char* host, int host_flags) {
    if (!below_user_folder(host)) {
        const int h = ::open(host, host_flags, 0666);
        // One int carries both outcomes: a descriptor is never negative, so a negative value is an
        // error number.
        return h >= 0 ? h : -errno;
    }
    const Host::OpenedFile opened = Host::OpenRegularFile(host, host_flags, 0666);
    // A non-null kind describes what was found in place of a regular file. The guest just sees
    // EACCES, and the reason goes to the log.
    if (opened.kind != nullptr) {
        std::printf("Runtime: open(%s) -> refused: %s is %s\n", path, host, opened.kind);
        return -EACCES;
    }
    return opened.fd >= 0 ? opened.fd : -opened.error;
}

// Guest flags are mapped one by one, since their bit values need not match the host's. Bits not
// tested here are dropped, and the directory flag is dealt with by runtime_file_open instead.
int host_open_flags(int flags) {
    // Keeps guest files from being inherited by a program the host process might start.
    int f = O_CLOEXEC;
    // The low two bits are the access mode. Both 2 and 3 end up as read-write.
    switch (flags & 3) {
    case 0:
        f |= O_RDONLY;
        break;
    case 1:
        f |= O_WRONLY;
        break;
    default:
        f |= O_RDWR;
        break;
    }
    if (flags & kGuestOpenAppend) {
        f |= O_APPEND;
    }
    if (flags & kGuestOpenCreate) {
        f |= O_CREAT;
    }
    if (flags & kGuestOpenTruncate) {
        f |= O_TRUNC;
    }
    if (flags & kGuestOpenExclusive) {
        f |= O_EXCL;
    }
    return f;
}

// An absolute, lexically normalised form of a path (like a host full-path
// call: the path need not exist). False when it does not fit.
bool full_path(const char* path, char* out, std::size_t size) {
    char joined[kPathSize * 2];
    if (path[0] == '/') {
        runtime_copy_text(joined, sizeof joined, path);
    } else {
        char cwd[kPathSize];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            return false;
        }
        std::snprintf(joined, sizeof joined, "%s/%s", cwd, path);
    }
    // o is the length of the result so far, which never ends in a slash inside the loop. For
    // "/a/./b/../c" it passes through "/a", "/a/b", "/a" and "/a/c".
    std::size_t o = 0;
    const char* s = joined;
    while (*s != '\0') {
        while (*s == '/') {
            ++s;
        }
        const char* e = s;
        while (*e != '\0' && *e != '/') {
            ++e;
        }
        const std::size_t n = static_cast<std::size_t>(e - s);
        // Empty components and "." add nothing to the result.
        if (n == 0 || (n == 1 && s[0] == '.')) {
        } else if (n == 2 && s[0] == '.' && s[1] == '.') {
            // Drops the last name and then the slash before it: "/a/b" shrinks to "/a/" and then
            // to "/a". At the root there is nothing to drop, so "/.." stays at the root.
            while (o > 0 && out[o - 1] != '/') {
                --o;
            }
            if (o > 0) {
                --o;
            }
        } else {
            // Room is needed for the slash, the name and the final terminator. With a size of 260,
            // the length after adding a name can be 259 at most.
            if (o + 1 + n >= size) {
                return false;
            }
            out[o++] = '/';
            std::memcpy(out + o, s, n);
            o += n;
        }
        s = e;
    }
    // When every component was dropped the result would be empty, so the root is written instead.
    if (o == 0) {
        out[o++] = '/';
    }
    out[o] = '\0';
    return true;
}

// Reports an open that lands in the mods folder. Both paths are normalised first, so a relative
// folder or a stray "./" does not spoil the comparison. A path too long for the buffers is simply
// not traced.
void mods_trace(const char* guest_path, const char* host_path) {
    // Read afresh on every open, so the trace can be switched on while running.
    const char* on = Switches::ReadNow("TARVEX_MOD_TRACE");
    const char* dir = Switches::ReadNow("TARVEX_MODS_DIR");
    if (on == nullptr || on[0] != '1' || dir == nullptr) {
        return;
    }
    char host_full[260];
    char mods_full[260];
    if (!full_path(host_path, host_full, sizeof host_full) ||
        !full_path(dir, mods_full, sizeof mods_full)) {
        return;
    }
    const std::size_t n = std::strlen(mods_full);
    if (std::strncmp(host_full, mods_full, n) == 0 &&
        (host_full[n] == '/' || host_full[n] == '\\')) {
        // fetch_add returns the old value, so calls that see 0 to 31 print and later ones stay
        // silent. The limit holds for the whole run, not for each file.
        if (mod_lines.fetch_add(1, std::memory_order_relaxed) < 32) {
            std::printf("Mods: open %s -> %s\n", guest_path, host_full);
        }
    }
}

// record must not be null, and callers check that first. The data is built in a zeroed local and
// then copied, so fields not set here read as 0 and the guest pointer needs no particular
// alignment.
void fill_stat(const struct stat& st, runtime_guest_stat* record) {
    runtime_guest_stat r{};
    r.dev = static_cast<uint32_t>(st.st_dev);
    r.ino = static_cast<uint32_t>(st.st_ino);
    // The guest sees fixed permissions rather than the host's, and anything that is not a
    // directory is shown as a regular file.
    r.mode = S_ISDIR(st.st_mode) ? 040755 : 0100644;
    r.nlink = static_cast<uint16_t>(st.st_nlink);
    r.atime_sec = st.st_atime;
    r.mtime_sec = st.st_mtime;
    r.ctime_sec = st.st_ctime;
    r.size = st.st_size;
    // Counts 512-byte units, rounded up from the size: 1 and 512 bytes give 1, and 513 gives 2.
    // The space really used on the host plays no part.
    r.blocks = (st.st_size + 511) / 512;
    r.blksize = 4096;
    // POSIX stat has no creation time, so the host's change time is used.
    r.birth_sec = st.st_ctime;
    std::memcpy(record, &r, sizeof r);
}

// Only a range test that keeps the index inside files. Callers must still check in_use, which is
// also what turns down 1023.
bool fd_in_table(int fd) {
    return fd >= kFirstFd && fd < kMaxFiles;
}

// The host descriptor behind a guest file descriptor, or a negative error.
int lookup_file(int fd) {
    if (fd >= 0 && fd < kFirstFd) {
        return fd;
    }
    if (!fd_in_table(fd)) {
        return -EBADF;
    }
    std::lock_guard guard(lock);
    const file_entry& e = files[fd];
    // Directories are rejected here, so reading, writing, syncing or truncating one gives EBADF.
    // The lock ends with this function, so a slow host call does not hold up other descriptors.
    if (!e.in_use || e.listing != nullptr) {
        return -EBADF;
    }
    return e.host;
}

// Faults a guest page that the GPU side protects here, on the guest's own
// thread, instead of inside the host call. An atomic no-op write, so that a
// concurrent guest store to the same byte is never lost.
void pretouch(void* buffer, uint64_t size) {
    // Without this test, size - 1 below would wrap round to a huge range.
    if (size == 0) {
        return;
    }
    uintptr_t a = reinterpret_cast<uintptr_t>(buffer);
    const uintptr_t last = a + (size - 1);
    for (;;) {
        __asm__ volatile("lock orb $0, (%0)" : : "r"(a) : "memory", "cc");
        // Moves to the start of the next page, so each page is touched once. From 0x1ff0 with 0x20
        // bytes, last is 0x200f: 0x1ff0 and 0x2000 are touched, and 0x3000 ends the loop.
        const uintptr_t next = (a & ~uintptr_t{4095}) + 4096;
        // At the top of the address space next wraps to 0, which would otherwise compare as below
        // last and keep the loop going.
        if (next == 0 || next > last) {
            break;
        }
        a = next;
    }
}

// The path is resolved before record is checked, so a bad path with a null record reports the path
// error.
int stat_path(const char* path, runtime_guest_stat* record) {
    char host[kPathSize];
    if (const int err = translate(path, host, sizeof host)) {
        return -err;
    }
    if (record == nullptr) {
        return -EFAULT;
    }
    struct stat st;
    if (::stat(host, &st) != 0) {
        // Saved because the fallback makes stat calls of its own. If it finds nothing, the guest
        // gets the error for the path it asked for.
        const int err = errno;
        char alt[kPathSize];
        if (!missing_asset_fallback(host, alt, sizeof alt) || ::stat(alt, &st) != 0) {
            return -err;
        }
    }
    fill_stat(st, record);
    return 0;
}

// For host calls that return 0 or -1. Nothing may run between the call and this function, or errno
// could belong to something else.
int host_call(int result) {
    return result == 0 ? 0 : -errno;
}

int rename_path(const char* from, const char* to) {
    // Both ends are tested, because a rename also removes the source.
    if (read_only(from) || read_only(to)) {
        return -EROFS;
    }
    char a[kPathSize];
    char b[kPathSize];
    if (const int err = translate(from, a, sizeof a)) {
        return -err;
    }
    if (const int err = translate(to, b, sizeof b)) {
        return -err;
    }
    return host_call(::rename(a, b));
}

int truncate_path(const char* path, int64_t length) {
    if (read_only(path)) {
        return -EROFS;
    }
    char host[kPathSize];
    if (const int err = translate(path, host, sizeof host)) {
        return -err;
    }
    const int h = ::open(host, O_RDWR | O_CLOEXEC);
    if (h < 0) {
        return -errno;
    }
    // The result is taken before close, which may change errno.
    const int r = host_call(::ftruncate(h, length));
    ::close(h);
    return r;
}

int ftruncate_fd(int fd, int64_t length) {
    const int h = lookup_file(fd);
    // A negative h is already an error in core form and is passed on as it is.
    return h < 0 ? h : host_call(::ftruncate(h, length));
}

int fsync_fd(int fd) {
    const int h = lookup_file(fd);
    return h < 0 ? h : host_call(::fsync(h));
}

int mkdir_path(const char* path) {
    if (read_only(path)) {
        return -EROFS;
    }
    char host[kPathSize];
    if (const int err = translate(path, host, sizeof host)) {
        return -err;
    }
    // The guest's mode does not reach this point. The folder gets 0777 less the host's umask.
    return host_call(::mkdir(host, 0777));
}

int rmdir_path(const char* path) {
    if (read_only(path)) {
        return -EROFS;
    }
    char host[kPathSize];
    if (const int err = translate(path, host, sizeof host)) {
        return -err;
    }
    return host_call(::rmdir(host));
}

int unlink_path(const char* path) {
    if (read_only(path)) {
        return -EROFS;
    }
    char host[kPathSize];
    if (const int err = translate(path, host, sizeof host)) {
        return -err;
    }
    return host_call(::unlink(host));
}

int access_path(const char* path, int mode) {
    char host[kPathSize];
    if (const int err = translate(path, host, sizeof host)) {
        return -err;
    }
    // The execute bit is ignored. Mode 5 (read and execute) checks reading only, and mode 1 leaves
    // 0, which becomes a plain test that the path exists.
    const int m = mode & (R_OK | W_OK);
    return host_call(::access(host, m == 0 ? F_OK : m));
}

// The two result forms over a core result (negative host error number).
int64_t sce(int64_t r) {
    return r >= 0 ? r : static_cast<int64_t>(runtime_sce_error(static_cast<int>(-r)));
}
// The errno cell is written only on failure, so a successful call leaves the guest's earlier value
// alone.
int64_t posix(int64_t r) {
    if (r >= 0) {
        return r;
    }
    *runtime_errno() = runtime_guest_errno(static_cast<int>(-r));
    return -1;
}

// Guest entries.
GUEST_ABI int64_t kernel_open(const char* path, int flags, int mode) {
    return sce(runtime_file_open(path, flags, mode));
}
GUEST_ABI int64_t posix_open(const char* path, int flags, int mode) {
    return posix(runtime_file_open(path, flags, mode));
}
GUEST_ABI int64_t kernel_close(int fd) {
    return sce(runtime_file_close(fd));
}
GUEST_ABI int64_t posix_close(int fd) {
    return posix(runtime_file_close(fd));
}
GUEST_ABI int64_t kernel_read(int fd, void* buffer, uint64_t size) {
    return sce(runtime_file_read(fd, buffer, size));
}
GUEST_ABI int64_t posix_read(int fd, void* buffer, uint64_t size) {
    return posix(runtime_file_read(fd, buffer, size));
}
GUEST_ABI int64_t kernel_pread(int fd, void* buffer, uint64_t size, int64_t offset) {
    return sce(runtime_file_pread(fd, buffer, size, offset));
}
GUEST_ABI int64_t posix_pread(int fd, void* buffer, uint64_t size, int64_t offset) {
    return posix(runtime_file_pread(fd, buffer, size, offset));
}
GUEST_ABI int64_t kernel_write(int fd, const void* buffer, uint64_t size) {
    return sce(runtime_file_write(fd, buffer, size));
}
GUEST_ABI int64_t posix_write(int fd, const void* buffer, uint64_t size) {
    return posix(runtime_file_write(fd, buffer, size));
}
// Shared by both pwrite entries. The size is passed on without the kMaxTransfer cut, and these
// writes are not added to the writes counter.
int64_t pwrite_core(int fd, const void* buffer, uint64_t size, int64_t offset) {
    const int h = lookup_file(fd);
    if (h < 0) {
        return h;
    }
    const int64_t n = compat_pwrite(h, buffer, size, offset);
    return n < 0 ? -errno : n;
}
GUEST_ABI int64_t kernel_pwrite(int fd, const void* buffer, uint64_t size, int64_t offset) {
    return sce(pwrite_core(fd, buffer, size, offset));
}
GUEST_ABI int64_t posix_pwrite(int fd, const void* buffer, uint64_t size, int64_t offset) {
    return posix(pwrite_core(fd, buffer, size, offset));
}
GUEST_ABI int64_t kernel_lseek(int fd, int64_t offset, int whence) {
    return sce(runtime_file_lseek(fd, offset, whence));
}
GUEST_ABI int64_t posix_lseek(int fd, int64_t offset, int whence) {
    return posix(runtime_file_lseek(fd, offset, whence));
}
GUEST_ABI int64_t kernel_fstat(int fd, runtime_guest_stat* record) {
    return sce(runtime_file_fstat(fd, record));
}
GUEST_ABI int64_t posix_fstat(int fd, runtime_guest_stat* record) {
    return posix(runtime_file_fstat(fd, record));
}
GUEST_ABI int64_t kernel_stat(const char* path, runtime_guest_stat* record) {
    return sce(runtime_file_stat(path, record));
}
GUEST_ABI int64_t posix_stat(const char* path, runtime_guest_stat* record) {
    return posix(runtime_file_stat(path, record));
}
GUEST_ABI int64_t kernel_getdirentries(int fd, char* buffer, int size, int64_t* base) {
    return sce(runtime_file_getdents(fd, buffer, size, base));
}
GUEST_ABI int64_t posix_getdirentries(int fd, char* buffer, int size, int64_t* base) {
    return posix(runtime_file_getdents(fd, buffer, size, base));
}
GUEST_ABI int64_t kernel_rename(const char* from, const char* to) {
    return sce(rename_path(from, to));
}
GUEST_ABI int64_t posix_rename(const char* from, const char* to) {
    return posix(rename_path(from, to));
}
GUEST_ABI int64_t kernel_ftruncate(int fd, int64_t length) {
    return sce(ftruncate_fd(fd, length));
}
GUEST_ABI int64_t posix_ftruncate(int fd, int64_t length) {
    return posix(ftruncate_fd(fd, length));
}
GUEST_ABI int64_t kernel_truncate(const char* path, int64_t length) {
    return sce(truncate_path(path, length));
}
GUEST_ABI int64_t posix_truncate(const char* path, int64_t length) {
    return posix(truncate_path(path, length));
}
GUEST_ABI int64_t kernel_fsync(int fd) {
    return sce(fsync_fd(fd));
}
GUEST_ABI int64_t posix_fsync(int fd) {
    return posix(fsync_fd(fd));
}
GUEST_ABI int64_t posix_access(const char* path, int mode) {
    return posix(access_path(path, mode));
}
// The record is thrown away; just the result matters. Since it goes through stat_path, a file
// reached by a missing-asset fallback counts as reachable.
GUEST_ABI int64_t kernel_check_reachability(const char* path) {
    runtime_guest_stat record;
    return sce(runtime_file_stat(path, &record));
}
GUEST_ABI int64_t kernel_mkdir(const char* path, int mode) {
    return sce(mkdir_path(path));
}
GUEST_ABI int64_t posix_mkdir(const char* path, int mode) {
    return posix(mkdir_path(path));
}
GUEST_ABI int64_t kernel_rmdir(const char* path) {
    return sce(rmdir_path(path));
}
GUEST_ABI int64_t posix_rmdir(const char* path) {
    return posix(rmdir_path(path));
}
GUEST_ABI int64_t kernel_unlink(const char* path) {
    return sce(unlink_path(path));
}
GUEST_ABI int64_t posix_unlink(const char* path) {
    return posix(unlink_path(path));
}

} // namespace

// Maps import names to entries. Names with a leading underscore share the entry of the plain name.
const runtime_export runtime_file_exports[] = {
    {"sceKernelOpen", runtime_export_fn(kernel_open)},
    {"open", runtime_export_fn(posix_open)},
    {"_open", runtime_export_fn(posix_open)},
    {"sceKernelClose", runtime_export_fn(kernel_close)},
    {"close", runtime_export_fn(posix_close)},
    {"_close", runtime_export_fn(posix_close)},
    {"sceKernelRead", runtime_export_fn(kernel_read)},
    {"read", runtime_export_fn(posix_read)},
    {"_read", runtime_export_fn(posix_read)},
    {"sceKernelPread", runtime_export_fn(kernel_pread)},
    {"pread", runtime_export_fn(posix_pread)},
    {"sceKernelWrite", runtime_export_fn(kernel_write)},
    {"write", runtime_export_fn(posix_write)},
    {"_write", runtime_export_fn(posix_write)},
    {"sceKernelPwrite", runtime_export_fn(kernel_pwrite)},
    {"pwrite", runtime_export_fn(posix_pwrite)},
    {"sceKernelLseek", runtime_export_fn(kernel_lseek)},
    {"lseek", runtime_export_fn(posix_lseek)},
    {"sceKernelFstat", runtime_export_fn(kernel_fstat)},
    {"fstat", runtime_export_fn(posix_fstat)},
    {"sceKernelStat", runtime_export_fn(kernel_stat)},
    {"stat", runtime_export_fn(posix_stat)},
    {"sceKernelGetdirentries", runtime_export_fn(kernel_getdirentries)},
    {"getdirentries", runtime_export_fn(posix_getdirentries)},
    {"sceKernelRename", runtime_export_fn(kernel_rename)},
    {"rename", runtime_export_fn(posix_rename)},
    {"sceKernelFtruncate", runtime_export_fn(kernel_ftruncate)},
    {"ftruncate", runtime_export_fn(posix_ftruncate)},
    {"sceKernelTruncate", runtime_export_fn(kernel_truncate)},
    {"truncate", runtime_export_fn(posix_truncate)},
    {"sceKernelFsync", runtime_export_fn(kernel_fsync)},
    {"fsync", runtime_export_fn(posix_fsync)},
    {"access", runtime_export_fn(posix_access)},
    {"sceKernelCheckReachability", runtime_export_fn(kernel_check_reachability)},
    {"sceKernelMkdir", runtime_export_fn(kernel_mkdir)},
    {"mkdir", runtime_export_fn(posix_mkdir)},
    {"sceKernelRmdir", runtime_export_fn(kernel_rmdir)},
    {"rmdir", runtime_export_fn(posix_rmdir)},
    {"sceKernelUnlink", runtime_export_fn(kernel_unlink)},
    {"unlink", runtime_export_fn(posix_unlink)},
};
const std::size_t runtime_file_export_count = std::size(runtime_file_exports);
// Adding or removing a row means changing this number too, which catches a row lost by accident.
static_assert(std::size(runtime_file_exports) == 40);

// Changes the stored root only. Folders already mounted keep the host path they were given.
void runtime_file_set_user_dir(const char* user_folder) {
    std::lock_guard guard(lock);
    runtime_copy_text(user_root, sizeof user_root, user_folder);
}

void runtime_file_configure(const char* application_folder, const char* user_folder) {
    // Must come first, because the loop below builds its host folders from user_root.
    runtime_file_set_user_dir(user_folder);
    // Both guest roots lead to the same host folder, and read_only names the same two.
    runtime_file_mount("/app0", application_folder);
    runtime_file_mount("/hostapp", application_folder);
    ::mkdir(user_folder, 0777);
    for (const char* name : {"temp0", "download0", "data"}) {
        char host[1024];
        char prefix[64];
        std::snprintf(host, sizeof host, "%s/%s", user_root, name);
        std::snprintf(prefix, sizeof prefix, "/%s", name);
        // What sits in a folder's place is the user's: named, and the game
        // goes without that folder.
        const int error = ::mkdir(host, 0777) == 0 ? 0 : errno;
        struct stat there {};
        // A failed mkdir is no problem if a directory is already there, as on every run after the
        // first. The folder is given up only when something else, or nothing, is at that path.
        if (error != 0 && (::stat(host, &there) != 0 || !S_ISDIR(there.st_mode))) {
            std::printf("Runtime: cannot make the folder %s (%s); the game has no %s this run\n",
                        host, error == EEXIST ? "a file is in its place" : std::strerror(error),
                        prefix);
            // Without a mount, translate gives ENOENT for paths under this prefix unless another
            // mount covers them.
            continue;
        }
        runtime_file_mount(prefix, host);
    }
}

// Returns 0 or -1. A prefix already in the table gets the new host folder, even when the table is
// full. Give the prefix without a trailing slash: translate wants a slash or the end right after
// it, so "/data/" would not match "/data/a".
int runtime_file_mount(const char* guest_prefix, const char* host_folder) {
    if (guest_prefix == nullptr || host_folder == nullptr) {
        return -1;
    }
    std::lock_guard guard(lock);
    for (int i = 0; i < mount_count; ++i) {
        if (std::strcmp(mounts[i].prefix, guest_prefix) == 0) {
            runtime_copy_text(mounts[i].host, sizeof mounts[i].host, host_folder);
            return 0;
        }
    }
    // Text too long for its field is refused rather than cut; >= leaves room for the terminator.
    if (mount_count == kMaxMounts || std::strlen(guest_prefix) >= sizeof mounts[0].prefix ||
        std::strlen(host_folder) >= sizeof mounts[0].host) {
        return -1;
    }
    runtime_copy_text(mounts[mount_count].prefix, sizeof mounts[0].prefix, guest_prefix);
    runtime_copy_text(mounts[mount_count].host, sizeof mounts[0].host, host_folder);
    ++mount_count;
    return 0;
}

void runtime_file_unmount(const char* guest_prefix) {
    if (guest_prefix == nullptr) {
        return;
    }
    std::lock_guard guard(lock);
    for (int i = 0; i < mount_count; ++i) {
        if (std::strcmp(mounts[i].prefix, guest_prefix) == 0) {
            // The last entry fills the gap, which is allowed because order carries no meaning. An
            // unknown prefix changes nothing.
            mounts[i] = mounts[mount_count - 1];
            --mount_count;
            return;
        }
    }
}

// Points at the live buffer, so a later runtime_file_set_user_dir changes the text the caller is
// holding.
const char* runtime_file_user_dir() {
    return user_root;
}

// The result is a positive errno or 0, unlike the negative errors of the open, read and stat
// functions.
int runtime_file_translate(const char* guest_path, char* out, std::size_t out_size) {
    return translate(guest_path, out, out_size);
}

int runtime_file_host_path(const char* guest_path, char* out, std::size_t out_size) {
    return translate(guest_path, out, out_size);
}

// Returns a descriptor from 3 to 1022 or a negative error. A directory is read into a listing and
// a file gets a host descriptor, and only then is a slot taken. The guest's mode is not used; new
// files are created with 0666 less the umask.
int runtime_file_open(const char* path, int flags, int mode) {
    constexpr int kWriting =
        3 | kGuestOpenAppend | kGuestOpenCreate | kGuestOpenTruncate | kGuestOpenExclusive;
    // The 3 in the mask covers the access bits, so under a read-only root only a plain read-only
    // open gets through. Creating is refused even when the file already exists.
    if (read_only(path) && (flags & kWriting) != 0) {
        return -EROFS;
    }
    char host[kPathSize];
    if (const int err = translate(path, host, sizeof host)) {
        return -err;
    }
    int h = -1;
    dir_listing* listing = nullptr;
    struct stat st;
    const bool exists = ::stat(host, &st) == 0;
    // Kept at once, because later calls may overwrite errno.
    const int stat_error = exists ? 0 : errno;
    if (exists && S_ISDIR(st.st_mode)) {
        // A directory can be opened for reading only.
        if ((flags & 3) != 0) {
            return -EISDIR;
        }
        listing = build_listing(host);
        if (listing == nullptr) {
            return -EACCES;
        }
    } else if (flags & kGuestOpenDirectory) {
        // The guest insisted on a directory: a missing path gives ENOENT, and anything else that
        // is not a directory gives ENOTDIR.
        if (!exists && stat_error == ENOENT) {
            not_found.fetch_add(1, std::memory_order_relaxed);
            std::printf("Runtime: open(%s) -> not found\n", path);
            return -ENOENT;
        }
        return -ENOTDIR;
    } else {
        const int host_flags = host_open_flags(flags);
        h = open_regular(path, host, host_flags);
        int err = h < 0 ? -h : 0;
        // The fallback is tried only for a missing file. Other errors, such as a refused pipe, go
        // straight back to the guest.
        if (err == ENOENT) {
            char alt[kPathSize];
            if (missing_asset_fallback(host, alt, sizeof alt)) {
                h = open_regular(path, alt, host_flags);
                err = h < 0 ? -h : 0;
                if (h >= 0) {
                    std::printf("Runtime: fallback asset open(%s) -> %s\n", path, alt);
                }
            }
        }
        if (h < 0) {
            if (err == ENOENT) {
                not_found.fetch_add(1, std::memory_order_relaxed);
                std::printf("Runtime: open(%s) -> not found\n", path);
            }
            return -err;
        }
    }
    // Used by the audio trace alone; it stays 0 for a directory.
    long long host_size = 0;
    if (h >= 0) {
        struct stat hs;
        if (::fstat(h, &hs) == 0) {
            host_size = hs.st_size;
        }
    }
    int fd = -1;
    {
        // The host file is already open here, so the lock covers just the slot search and not slow
        // host calls. The lowest free number wins, so the first open gives 3.
        std::lock_guard guard(lock);
        for (int i = kFirstFd; i <= kLastFd; ++i) {
            if (!files[i].in_use) {
                fd = i;
                break;
            }
        }
        if (fd >= 0) {
            file_entry& e = files[fd];
            e.in_use = 1;
            e.host = h;
            e.listing = listing;
            e.position = 0;
            runtime_copy_text(e.path, sizeof e.path, path);
            ++opened;
        }
    }
    // The table is full and no slot took ownership, so the host descriptor or the listing has to
    // be released here.
    if (fd < 0) {
        if (h >= 0) {
            ::close(h);
        }
        free_listing(listing);
        return -EMFILE;
    }
    // path cannot be null at this point, since translate has already turned that down.
    if (audio_trace() && std::strstr(path, "sound/") != nullptr) {
        std::printf("Audio trace: open(%s) -> fd %d, %lld bytes\n", path, fd, host_size);
    }
    mods_trace(path, host);
    return fd;
}

int runtime_file_close(int fd) {
    // Numbers below 3, negative ones included, report success and close nothing, so the guest
    // cannot shut the host's standard streams.
    if (fd < kFirstFd) {
        return 0;
    }
    if (fd >= kMaxFiles) {
        return -EBADF;
    }
    std::lock_guard guard(lock);
    file_entry& e = files[fd];
    if (!e.in_use) {
        return -EBADF;
    }
    if (e.host != -1) {
        ::close(e.host);
    }
    free_listing(e.listing);
    // Clears in_use and makes the number available again. It happens under the same lock as the
    // release, so runtime_file_open cannot pick a half-cleared slot.
    e = file_entry{};
    return 0;
}

int64_t runtime_file_read(int fd, void* buffer, uint64_t size) {
    const int h = lookup_file(fd);
    if (h < 0) {
        return h;
    }
    // Must come before the host call, which would meet a protected page inside the kernel instead
    // of on a guest instruction.
    pretouch(buffer, size);
    const uint64_t wait = runtime_wait_begin();
    const ssize_t n = ::read(h, buffer, size > kMaxTransfer ? kMaxTransfer : size);
    runtime_wait_end("file read", wait, "bytes", static_cast<long long>(size)); // keeps errno
    if (n < 0) {
        // Saved before the trace prints, as printf may change errno.
        const int err = errno;
        if (audio_trace()) {
            std::printf("Audio trace: read(fd %d, %llu) failed, errno %d\n", fd,
                        static_cast<unsigned long long>(size), err);
        }
        return -err;
    }
    // Successful calls are counted, including one that returns 0 at the end of the file.
    reads.fetch_add(1, std::memory_order_relaxed);
    bytes_read.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    return n;
}

int64_t runtime_file_pread(int fd, void* buffer, uint64_t size, int64_t offset) {
    const int h = lookup_file(fd);
    if (h < 0) {
        return h;
    }
    pretouch(buffer, size);
    const uint64_t wait = runtime_wait_begin();
    // The size goes on without the kMaxTransfer cut that runtime_file_read applies.
    const int64_t n = compat_pread(h, buffer, size, offset);
    runtime_wait_end("file pread", wait, "bytes", static_cast<long long>(size)); // keeps errno
    if (n < 0) {
        const int err = errno;
        if (audio_trace()) {
            std::printf("Audio trace: pread(fd %d, %llu @%lld) failed, errno %d\n", fd,
                        static_cast<unsigned long long>(size), static_cast<long long>(offset), err);
        }
        return -err;
    }
    reads.fetch_add(1, std::memory_order_relaxed);
    bytes_read.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    return n;
}

int64_t runtime_file_write(int fd, const void* buffer, uint64_t size) {
    const int h = lookup_file(fd);
    if (h < 0) {
        return h;
    }
    // A request of 0x80000000 bytes is cut to 0x7FFFF000, so at least 0x1000 bytes are left for
    // the caller to send again.
    const ssize_t n = ::write(h, buffer, size > kMaxTransfer ? kMaxTransfer : size);
    if (n < 0) {
        return -errno;
    }
    writes.fetch_add(1, std::memory_order_relaxed);
    return n;
}

int64_t runtime_file_lseek(int fd, int64_t offset, int whence) {
    // Unlike read and write, seeking on descriptors 0 to 2 gives EBADF.
    if (!fd_in_table(fd)) {
        return -EBADF;
    }
    int h;
    {
        std::lock_guard guard(lock);
        file_entry& e = files[fd];
        if (!e.in_use) {
            return -EBADF;
        }
        if (whence < 0 || whence > 2) {
            return -EINVAL;
        }
        // A directory's position is an entry index, not a byte offset, and can only be set
        // outright. An index past the end is accepted, and the next runtime_file_getdents then
        // returns 0.
        if (e.listing != nullptr) {
            if (whence != 0 || offset < 0) {
                return -EINVAL;
            }
            e.position = static_cast<uint64_t>(offset);
            return offset;
        }
        h = e.host;
    }
    const off_t r = ::lseek(h, offset, whence);
    return r < 0 ? -errno : r;
}

int runtime_file_stat(const char* path, runtime_guest_stat* record) {
    return stat_path(path, record);
}

int runtime_file_fstat(int fd, runtime_guest_stat* record) {
    struct stat st;
    if (fd >= 0 && fd < kFirstFd) {
        if (::fstat(fd, &st) != 0) {
            return -errno;
        }
        if (record == nullptr) {
            return -EFAULT;
        }
        fill_stat(st, record);
        return 0;
    }
    if (!fd_in_table(fd)) {
        return -EBADF;
    }
    int h;
    char path[512];
    {
        std::lock_guard guard(lock);
        const file_entry& e = files[fd];
        if (!e.in_use || (e.host == -1 && e.listing == nullptr)) {
            return -EBADF;
        }
        // What is needed is copied out under the lock, so the host calls below run without it.
        h = e.host;
        runtime_copy_text(path, sizeof path, e.path);
    }
    if (record == nullptr) {
        return -EFAULT;
    }
    // A directory has no host descriptor, so its path is resolved and examined afresh. If it has
    // since been removed or unmounted, the guest gets EBADF.
    if (h == -1) {
        char host[kPathSize];
        if (translate(path, host, sizeof host) != 0 || ::stat(host, &st) != 0) {
            return -EBADF;
        }
    } else if (::fstat(h, &st) != 0) {
        return -errno;
    }
    fill_stat(st, record);
    return 0;
}

int64_t runtime_file_getdents(int fd, char* buffer, int64_t size, int64_t* base) {
    // Held for the whole call, because the listing would be freed by a close on another thread and
    // the position moves as records are written.
    std::lock_guard guard(lock);
    if (!fd_in_table(fd) || !files[fd].in_use) {
        return -EBADF;
    }
    file_entry& e = files[fd];
    if (e.listing == nullptr) {
        return -EINVAL;
    }
    if (buffer == nullptr) {
        return -EFAULT;
    }
    // The longest record takes 264 bytes, so this minimum means at least one always fits. A result
    // of 0 therefore means the end of the directory and not a small buffer.
    if (size < 512) {
        return -EINVAL;
    }
    // Reports the entry index before this call moves it, which runtime_file_lseek accepts to come
    // back to the same place.
    if (base != nullptr) {
        *base = static_cast<int64_t>(e.position);
    }
    const dir_listing& l = *e.listing;
    int64_t filled = 0;
    while (e.position < l.count) {
        const char* name = l.names + l.offsets[e.position];
        std::size_t n = std::strlen(name);
        // The length is stored in a single byte, so 255 is the most it can say.
        if (n > 255) {
            n = 255;
        }
        // Eight bytes of header, the name and at least one zero byte, rounded up to a multiple of
        // 8. A name of 1 or 7 characters takes 16 bytes, and one of 8 takes 24.
        const auto reclen = static_cast<uint16_t>((n + 16) & ~std::size_t{7});
        // The position has not moved, so an entry that does not fit is the first one in the next
        // call.
        if (reclen > size - filled) {
            break;
        }
        char* r = buffer + filled;
        // Supplies the name's terminator and the padding, so no old bytes are left in the guest's
        // record.
        std::memset(r, 0, reclen);
        // The file number is the index plus one, so it is never 0. It is not the ino that
        // fill_stat reports.
        const auto number = static_cast<uint32_t>(e.position + 1);
        std::memcpy(r, &number, 4);
        std::memcpy(r + 4, &reclen, 2);
        r[6] = static_cast<char>(l.types[e.position]);
        r[7] = static_cast<char>(n);
        std::memcpy(r + 8, name, n);
        filled += reclen;
        ++e.position;
    }
    return filled;
}

void* runtime_file_resolve(const char* import_name) {
    return runtime_lookup(runtime_file_exports, runtime_file_export_count, import_name);
}

void runtime_file_report() {
    std::size_t count;
    {
        std::lock_guard guard(lock);
        // Copied under the lock so that printing runs without it. The atomic counters are read one
        // by one, so the figures may differ slightly in time while other threads are busy.
        count = opened;
    }
    std::printf("Runtime: files opened=%zu, reads=%zu (%llu bytes), writes=%zu, not found=%zu\n",
                count, reads.load(), static_cast<unsigned long long>(bytes_read.load()),
                writes.load(), not_found.load());
}
