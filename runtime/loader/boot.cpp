/*
 * Loads a boot file into one memory block and starts the program inside it. The steps share a
 * boot_file and build on each other: open, read the header, read and check the tables, map the
 * image, protect it, start the linked modules, then run the main initializer where the entry does
 * not. Header, tables and image are read strictly in sequence from one descriptor, so the order of
 * the reads is the file format. Mapping also publishes the image and module data in the loader
 * namespace, and the thread-local storage handler at the end serves guest code from what the start
 * step registered there. A check that fails ends the boot instead of returning an error.
 */
#include "runtime/loader/boot.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include "host/regular_file.h"
#include "host/stop.h"
#include "host/system.h"
#include "host/vm.h"
#include "runtime/loader/runtime.h"
#include "runtime/kernel/thread.h"

namespace {

// These limits are checked before any table is allocated, so a damaged count cannot ask for huge
// vectors, and they keep the sum of the table sizes from wrapping.
constexpr uint64_t kMaxSegments = 64;
constexpr uint64_t kMaxRelocations = 1000000;
constexpr uint64_t kMaxImports = 100000;
constexpr uint64_t kMaxTlsSize = 1 << 20;
// Room for the diagnostic stubs, placed behind the image and the rewrite stubs in the same block.
constexpr uint64_t kDiagArea = 65536;

// Reads exactly size bytes; false on a short read or an error. The bytes
// read count either way, so that a cut file is named with its length.
bool ReadExact(boot_file& file, void* buffer, uint64_t size) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t n = read(file.fd, p, size);
        // A read may return less than was asked for: with 60 of 100 bytes delivered, the next
        // round asks for 40 at p + 60. A signal that arrives before any data is no error, so the
        // call is repeated.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<uint64_t>(n);
        file.position += static_cast<uint64_t>(n);
    }
    return true;
}

constexpr const char* kWhereBootFilesComeFrom =
    "; a boot file is made by tarvex-bootwriter (docs/boot-files.md)";

// A file that is not a boot file, or not a whole one, is the first error a
// user may meet: it names the file, why, and where boot files come from.
[[noreturn]] void FailBootFile(const boot_file& file, const std::string& what) {
    fail((file.path + " " + what + kWhereBootFilesComeFrom).c_str());
}

[[noreturn]] void FailCutShort(const boot_file& file, uint64_t size) {
    const std::string end = "boot file cut short: it ends at byte " + std::to_string(size);
    // whole_size stays 0 until the header has been read in full, so 0 means that the file ended
    // inside it and no expected length can be named.
    FailBootFile(file, file.whole_size != 0
                           ? "is a " + end + " of " + std::to_string(file.whole_size)
                           : "is a " + end + ", inside its header");
}

[[noreturn]] void FailCutShort(const boot_file& file) {
    FailCutShort(file, file.position);
}

// A file of another length than its header makes it is found before anything
// is read further or made: cut short, or with bytes after the image (a file
// appended to, or a header whose image_size is too small).
void CheckWholeSize(const boot_file& file) {
    struct stat info {};
    // Without a known length there is nothing to compare. Later reads still notice a short file,
    // and boot_map_image looks for bytes after the image.
    if (file.whole_size == 0 || fstat(file.fd, &info) != 0) {
        return;
    }
    const auto size = static_cast<uint64_t>(info.st_size);
    if (size < file.whole_size) {
        FailCutShort(file, size);
    }
    if (size > file.whole_size) {
        // Everything in front of the image: a whole size of 5000 with an image of 4096 leaves 904
        // bytes of header and tables.
        const uint64_t tables = file.whole_size - file.image_size;
        FailBootFile(file,
                     "is " + std::to_string(size) + " bytes long, " +
                         std::to_string(size - file.whole_size) + " more than the " +
                         std::to_string(file.whole_size) + " its header makes it (" +
                         std::to_string(tables) + " bytes of header and tables, then an image of " +
                         std::to_string(file.image_size) + " bytes as its image_size field says)");
    }
}

uint64_t read64(boot_file& file) {
    uint8_t bytes[8];
    if (!ReadExact(file, bytes, sizeof(bytes))) {
        FailCutShort(file);
    }
    uint64_t v = 0;
    // The last byte is the highest, so the loop runs downwards: the bytes 10 01 followed by six
    // zeros give 0x110, that is 272.
    for (int i = 7; i >= 0; --i) {
        v = v << 8 | bytes[i];
    }
    return v;
}

// A linked-module record's first six fields (the id follows only in v5).
void read_module(boot_file& file, loader_module& m) {
    // The order of these reads is the order of the fields in the file and must not change.
    m.base = read64(file);
    m.size = read64(file);
    m.init_offset = read64(file);
    m.tls_offset = read64(file);
    m.tls_memory_size = read64(file);
    m.tls_file_size = read64(file);
}

void read_tls(boot_file& file) {
    file.tls.offset = read64(file);
    file.tls.file_size = read64(file);
    file.tls.memory_size = read64(file);
    file.tls.alignment = read64(file);
}

// Reads count records of fields 64-bit values each (little-endian host).
template <typename Record>
void ReadRecords(boot_file& file, std::vector<Record>& out, uint64_t count) {
    // The records are read straight into the vector, so the struct layout is the file format: a
    // field added to a record changes what is read. Callers must have bounded count before this,
    // since resize allocates for it at once.
    static_assert(sizeof(Record) % 8 == 0);
    out.resize(count);
    if (count != 0 && !ReadExact(file, out.data(), count * sizeof(Record))) {
        FailCutShort(file);
    }
}

uint64_t PageRound(uint64_t size) {
    const uint64_t page = Host::PageSize();
    // Works because a page size is a power of two. With 4096-byte pages 5000 becomes 8192, 4096
    // stays as it is and 0 stays 0.
    return (size + page - 1) & ~(page - 1);
}

bool InSegment(const boot_segment& s, uint64_t offset, uint64_t size) {
    // Written with subtractions so that a huge offset cannot wrap past the end; the first two
    // tests keep both differences from going below zero. For a segment at 0x1000 of 0x100 bytes, 8
    // bytes at 0x10F8 fit (0xF8 <= 0xF8) and at 0x10F9 they do not.
    return s.size >= size && offset >= s.offset && offset - s.offset <= s.size - size;
}

bool InExecutableSegment(const boot_file& file, uint64_t offset) {
    for (const boot_segment& s : file.segments) {
        // Bit 0 of the flags means execute, as in protect().
        if ((s.flags & 1) && s.size != 0 && InSegment(s, offset, 1)) {
            return true;
        }
    }
    return false;
}

} // namespace

// Gives the index of the first segment that holds the whole range, or -1. A range running from one
// segment into its neighbour counts as not contained, even when the two touch.
int boot_segment_containing(const boot_file& file, uint64_t offset, uint64_t size) {
    for (std::size_t i = 0; i < file.segments.size(); ++i) {
        const boot_segment& s = file.segments[i];
        // An empty range asks for the byte at offset.
        if (InSegment(s, offset, size == 0 ? 1 : size)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int open_regular_file(const char* path, std::string& why) {
    const Host::OpenedFile file = Host::OpenRegularFile(path);
    // why is written only on failure; the system's error text is used when no kind of file was
    // named.
    if (file.fd < 0) {
        why = file.kind != nullptr ? file.kind : std::strerror(file.error);
    }
    return file.fd;
}

void boot_open(boot_file& file, const char* path) {
    file.path = path;
    std::string why;
    file.fd = open_regular_file(path, why);
    if (file.fd < 0) {
        // The first error a user may meet: which file, why, and where boot
        // files come from.
        const std::string message = std::string{"cannot open boot file "} + path + " (" + why +
                                    ")" + kWhereBootFilesComeFrom;
        fail(message.c_str());
    }
}

void boot_read_header(boot_file& file) {
    char magic[8] = {};
    // A short read is not fatal yet: an empty file, a foreign file and a cut boot file each get
    // their own message below.
    const bool whole_magic = ReadExact(file, magic, sizeof(magic));
    if (file.position == 0) {
        FailBootFile(file, "is empty, not a boot file");
    }
    // The signature's own bytes decide; a file ending inside a right one is
    // a cut boot file.
    const std::string_view signature{"ZRPROBE"};
    // Only the bytes really read are compared. A 3-byte file "ZRP" matches the start of the
    // signature and is reported as cut short, while "ABC" is reported as no boot file.
    const std::string_view start{magic, std::min<std::size_t>(file.position, signature.size())};
    if (!signature.starts_with(start) || (whole_magic && (magic[7] < '1' || magic[7] > '5'))) {
        FailBootFile(file, "is not a boot file (it does not begin with a boot file's signature)");
    }
    if (!whole_magic) {
        FailCutShort(file);
    }
    file.version = magic[7] - '0';
    file.image_size = read64(file);
    file.entry_offset = read64(file);
    file.segment_count = read64(file);
    file.relocation_count = read64(file);
    file.import_count = read64(file);
    // Version 1 has no such field and counts as having no capabilities. Only bit 0 is known, so a
    // value above 1 is refused.
    file.capabilities = file.version >= 2 ? read64(file) : 0;
    if (file.capabilities > 1) {
        fail("unknown runtime capabilities");
    }
    // Has to come before the version-specific part, because the counts checked here go into the
    // size computed at the end.
    if (file.image_size < 1 || file.image_size > loader::kMaxImageSize ||
        file.entry_offset >= file.image_size || file.segment_count < 1 ||
        file.segment_count > kMaxSegments || file.relocation_count > kMaxRelocations ||
        file.import_count > kMaxImports) {
        fail("boot file limits exceeded");
    }
    // These versions describe exactly one module. Version 3 carries no main TLS fields, so
    // file.tls keeps the values it had.
    if (file.version == 3 || file.version == 4) {
        read_module(file, file.modules[0]);
        file.modules[0].tls_module_id = 2; // fixed in these versions
        file.module_count = 1;
        file.binding_count = read64(file);
        file.procparam_offset = read64(file);
        if (file.version == 4) {
            read_tls(file);
        }
    } else if (file.version == 5) {
        file.procparam_offset = read64(file);
        read_tls(file);
        file.module_count = read64(file);
        // Checked before the loop, which writes into a fixed array of modules.
        if (file.module_count < 1 || file.module_count > loader::kMaxModules) {
            fail("invalid module count");
        }
        for (uint64_t i = 0; i < file.module_count; ++i) {
            read_module(file, file.modules[i]);
            file.modules[i].tls_module_id = read64(file);
        }
        file.binding_count = read64(file);
    }
    // What the header promises, for the message of a file cut later on. The
    // counts are bounded above (the bindings by the imports, checked before
    // they are read), so the sum cannot wrap.
    if (file.binding_count <= file.import_count) {
        // position is the header's length here: 48 bytes in version 1, 56 in version 2, 120 in
        // version 3, 152 in version 4 and 168 in version 5 with one module, plus 56 for each
        // further module.
        file.whole_size = file.position + file.binding_count * sizeof(boot_binding) +
                          file.segment_count * sizeof(boot_segment) +
                          file.import_count * loader::kImportNameSize +
                          file.relocation_count * sizeof(boot_relocation) + file.image_size;
        CheckWholeSize(file);
    }
}

void boot_read_tables(boot_file& file) {
    const uint64_t size = file.image_size;
    if (file.version >= 3) {
        const boot_tls& t = file.tls;
        // offset is compared before it is subtracted, so the difference cannot wrap. The last test
        // lets only powers of two through: 16 & 15 is 0, but 24 & 23 is 16 and is refused; 0
        // passes as well. Only the initialised part has to lie inside the image.
        if (t.file_size > t.memory_size || t.memory_size > kMaxTlsSize || t.offset > size ||
            t.file_size > size - t.offset || t.alignment > 4096 ||
            (t.alignment & (t.alignment - 1)) != 0) {
            fail("invalid eboot TLS metadata");
        }
    }
    for (uint64_t i = 0; i < file.module_count; ++i) {
        const loader_module& m = file.modules[i];
        bool ok = m.base < size && m.size >= 1 && m.size <= size - m.base &&
                  m.init_offset >= m.base && m.init_offset - m.base < m.size;
        // Id 0 marks a module without TLS, whose other TLS fields are not looked at. Other ids
        // must be 2 to 7, the range that runtime_set_module_tls takes. Here the whole memory size
        // must fit in the image, not just the initialised part.
        if (ok && m.tls_module_id != 0) {
            ok = m.tls_offset < size && m.tls_memory_size <= size - m.tls_offset &&
                 m.tls_memory_size <= kMaxTlsSize && m.tls_module_id <= 7 && m.tls_module_id != 1 &&
                 m.tls_file_size <= m.tls_memory_size;
        }
        if (!ok) {
            fail("invalid linked module metadata");
        }
    }

    if (file.binding_count > file.import_count) {
        fail("invalid binding count");
    }
    ReadRecords(file, file.bindings, file.binding_count);
    // Both tables are indexed by import number; kind 0 means that no module provides the import.
    file.bound_offset.assign(file.import_count, 0);
    file.bound_kind.assign(file.import_count, 0);
    for (const boot_binding& b : file.bindings) {
        bool in_module = false;
        for (uint64_t i = 0; i < file.module_count; ++i) {
            const loader_module& m = file.modules[i];
            in_module |= b.offset >= m.base && b.offset - m.base < m.size;
        }
        // A binding must point into some module and name an import that has no binding yet. The
        // index test stands before the bound_kind lookup because it guards that access.
        if (!in_module || b.import_index >= file.import_count || (b.kind != 1 && b.kind != 2) ||
            file.bound_kind[b.import_index] != 0) {
            fail("invalid native binding");
        }
        file.bound_offset[b.import_index] = b.offset;
        file.bound_kind[b.import_index] = static_cast<uint8_t>(b.kind);
    }

    ReadRecords(file, file.segments, file.segment_count);
    const uint64_t page = Host::PageSize();
    for (const boot_segment& s : file.segments) {
        // Offsets must be page-aligned because boot_protect sets access by whole pages. Flags
        // below 8 leave three bits: 1 execute, 2 write and 4 read.
        if (s.offset > size || s.size > size - s.offset || s.offset % page != 0 || s.flags >= 8) {
            fail("bad segment");
        }
    }

    file.names.resize(file.import_count * loader::kImportNameSize);
    if (!file.names.empty() && !ReadExact(file, file.names.data(), file.names.size())) {
        FailCutShort(file);
    }
    // Names are fixed-width fields. Each must hold a zero byte, so that it can be used as a C
    // string without running into the next one.
    for (uint64_t i = 0; i < file.import_count; ++i) {
        if (std::memchr(&file.names[i * loader::kImportNameSize], 0, loader::kImportNameSize) ==
            nullptr) {
            fail("unterminated import name");
        }
    }

    ReadRecords(file, file.relocations, file.relocation_count);
    for (const boot_relocation& r : file.relocations) {
        // The 8 bytes at the offset must lie within one segment, which is why the segments are
        // read first. Kind 0 uses no import, so its target is not checked. Only kind 2 may carry
        // an addend, and it must be below the page size: an addend of 8 passes with kind 2 and
        // fails with kind 1.
        const bool ok = boot_segment_containing(file, r.offset, 8) >= 0 && r.kind <= 2 &&
                        (r.kind == 0 || r.target < file.import_count) &&
                        (r.kind == 2 || r.addend == 0) && r.addend < page;
        if (!ok) {
            fail("bad relocation");
        }
    }

    if (file.module_count >= 1) {
        for (uint64_t i = 0; i < file.module_count; ++i) {
            const loader_module& m = file.modules[i];
            // A size of 0 asks for the single byte at the offset, so an initializer must start
            // inside a segment.
            if (boot_segment_containing(file, m.init_offset, 0) < 0 ||
                (m.tls_module_id != 0 &&
                 boot_segment_containing(file, m.tls_offset, m.tls_memory_size) < 0)) {
                fail("unmapped module metadata");
            }
        }
        if (boot_segment_containing(file, file.procparam_offset, 64) < 0) {
            fail("unmapped procparam");
        }
    }
    // Bindings come before the segments in the file, so only now can their targets be checked
    // against them. Kind 1 is a function and must be executable; kind 2 only has to be mapped.
    for (uint64_t i = 0; i < file.import_count; ++i) {
        if (file.bound_kind[i] == 0) {
            continue;
        }
        if (boot_segment_containing(file, file.bound_offset[i], 0) < 0) {
            fail("unmapped native export");
        }
        if (file.bound_kind[i] == 1 && !InExecutableSegment(file, file.bound_offset[i])) {
            fail("native function is not executable");
        }
    }
}

void boot_map_image(boot_file& file, uint64_t rewrite_stub_size) {
    // The block holds the image, the rewrite stubs and the diagnostic area in that order. With
    // 4096-byte pages, an image of 5000 and stubs of 100 bytes take 8192 + 4096 + 65536 = 77824
    // bytes, and the diagnostic stubs start at 12288.
    file.image_rounded = PageRound(file.image_size);
    file.rewrite_stub_size = PageRound(rewrite_stub_size);
    uint64_t total = 0;
    if (__builtin_add_overflow(file.image_rounded, file.rewrite_stub_size, &total) ||
        __builtin_add_overflow(total, kDiagArea, &total)) {
        fail("VirtualAlloc failed");
    }
    file.block_size = PageRound(total);
    file.block = allocate_image(file.block_size);
    // One read straight into the image's final place.
    if (!ReadExact(file, file.block, file.image_size)) {
        FailCutShort(file);
    }
    uint8_t extra;
    ssize_t n;
    // Asks for one byte more than the image; a result of 0 is the end of the file.
    do {
        n = read(file.fd, &extra, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 0) {
        // The length was checked with the header: a file that grew since.
        FailBootFile(file, "has bytes after its image of " + std::to_string(file.image_size) +
                               " bytes (its image_size field)");
    }
    close(file.fd);
    file.fd = -1;

    loader::import_count = file.import_count;
    // Points into the vector's own storage, so file must outlive the loader's use of the names and
    // file.names must not be resized after this.
    loader::names = reinterpret_cast<const char(*)[loader::kImportNameSize]>(file.names.data());
    loader::module_count = file.module_count;
    // Copies the full array, entries beyond module_count included, so both arrays must have the
    // same size.
    std::memcpy(loader::modules, file.modules, sizeof(loader::modules));
    loader::image = file.block;
    loader::image_size = file.image_size;
    loader::page_size = Host::PageSize();
    loader::g_diag_stubs = file.block + file.image_rounded + file.rewrite_stub_size;
}

bool boot_native_linking(const boot_file& file, bool strict_imports) {
    // Native linking needs a file with module data and capability bit 0; strict_imports overrules
    // both.
    return !strict_imports && file.version >= 3 && (file.capabilities & 1) != 0;
}

void protect(void* address, std::size_t size, uint64_t flags) {
    unsigned access = Host::VmNone;
    // Execute and write access both bring read access with them: flags 1 and 5 give read and
    // execute, 2 and 6 read and write, 3 and 7 all three, 4 read alone and 0 nothing.
    if (flags & 1) {
        access = (flags & 2) ? (Host::VmRead | Host::VmWrite | Host::VmExecute)
                             : (Host::VmRead | Host::VmExecute);
    } else if (flags & 2) {
        access = Host::VmRead | Host::VmWrite;
    } else if (flags & 4) {
        access = Host::VmRead;
    }
    if (size != 0 && !Host::VmProtect(address, size, access)) {
        fail("VirtualProtect failed");
    }
    // Instructions were written here as data, so the processor must not go on using stale cached
    // code.
    Host::FlushInstructionCache(address, size);
}

void boot_protect(const boot_file& file) {
    // Covers the rewrite stubs and the diagnostic area. They become read and execute only, so they
    // must be fully written before this call.
    protect(file.block + file.image_rounded, file.block_size - file.image_rounded, 1);
    void* stubs = nullptr;
    std::size_t stubs_size = 0;
    runtime_trap_stubs(&stubs, &stubs_size);
    if (stubs != nullptr) {
        protect(stubs, stubs_size, 1);
    }
    // The whole image is closed first and each segment opened after it, so pages in no segment
    // fault on access. In the opposite order this call would lock the segments again.
    protect(file.block, file.image_rounded, 0);
    for (const boot_segment& s : file.segments) {
        protect(file.block + s.offset, PageRound(s.size), s.flags);
    }
    if (!InExecutableSegment(file, file.entry_offset)) {
        fail("entry is not executable");
    }
}

void boot_start_modules(const boot_file& file) {
    uint8_t* image = file.block;
    // A loop of its own, so that the TLS of all modules is registered before the first initializer
    // runs; an initializer may reach the TLS of another module.
    for (uint64_t i = 0; i < file.module_count; ++i) {
        const loader_module& m = file.modules[i];
        if (!InExecutableSegment(file, m.init_offset)) {
            fail("module init is not executable");
        }
        if (m.tls_module_id != 0) {
            runtime_set_module_tls(m.tls_module_id, image + m.tls_offset, m.tls_file_size,
                                   m.tls_memory_size);
        }
    }
    // Must come before the main thread is attached, since the static TLS description has to be set
    // before guest threads run.
    runtime_set_main_tls(image + file.tls.offset, file.tls.file_size, file.tls.memory_size,
                         file.tls.alignment);
    runtime_thread_attach_main();
    runtime_orbis_fpu();
    // Reads the register back, so the line shows what is in force on this thread. 0x9fc0 is 0x8000
    // for flush-to-zero, 0x40 for denormals-are-zero and 0x1f80 for the masked exceptions.
    std::printf("Runtime: guest FPU state MXCSR %#x (PS4: 0x9fc0, flush-to-zero and "
                "denormals-are-zero)\n",
                __builtin_ia32_stmxcsr());
    runtime_set_procparam(reinterpret_cast<uint64_t>(image + file.procparam_offset));
    using init_fn = GUEST_ABI int (*)(uint64_t, uint64_t);
    for (uint64_t i = 0; i < file.module_count; ++i) {
        const loader_module& m = file.modules[i];
        std::printf("Starting linked module %llu at image offset 0x%llx; native bindings=%llu\n",
                    static_cast<unsigned long long>(i),
                    static_cast<unsigned long long>(m.init_offset),
                    static_cast<unsigned long long>(file.binding_count));
        // Modules start in the order in which the file lists them, so that order must suit their
        // dependencies. A nonzero result ends the boot before later modules run.
        const int result = reinterpret_cast<init_fn>(image + m.init_offset)(0, 0);
        std::printf("Module %llu initializer returned %d\n", static_cast<unsigned long long>(i),
                    result);
        if (result != 0) {
            fail("module initializer failed");
        }
    }
}

// Looks for a call to offset 0x20 near the entry point. If the entry code makes that call itself,
// running the initializer here would run it twice.
void boot_run_main_initializer(const boot_file& file) {
    constexpr uint64_t kInit = 0x20;
    // The scan reads up to 68 bytes from the entry; only bytes that are
    // readable after protection are looked at.
    auto readable = [&](uint64_t offset) {
        // Past the image lie the stubs, which boot_protect made readable up to the end of the
        // block.
        if (offset >= file.image_rounded) {
            return offset < file.block_size;
        }
        for (const boot_segment& s : file.segments) {
            if ((s.flags & 5) != 0 && offset >= s.offset && offset - s.offset < PageRound(s.size)) {
                return true;
            }
        }
        return false;
    };
    const uint64_t entry = file.entry_offset;
    for (uint64_t p = 0; p < 64; ++p) {
        // 0xE8 is the x86 near call with a 4-byte displacement. Testing the first and last of its
        // 5 bytes is enough, as access changes only at page borders. Instructions are not decoded,
        // so an 0xE8 inside another one is ruled out only by its target.
        if (!readable(entry + p) || !readable(entry + p + 4) || file.block[entry + p] != 0xE8) {
            continue;
        }
        int32_t displacement;
        std::memcpy(&displacement, file.block + entry + p + 1, 4);
        // The displacement counts from the end of the 5-byte call and is signed, so it is widened
        // with its sign before the unsigned sum. With the entry at 0x100 and p = 4 the next
        // instruction is at 0x109, and a displacement of -0xE9 leads to 0x20.
        if (entry + p + 5 + static_cast<uint64_t>(static_cast<int64_t>(displacement)) == kInit) {
            std::printf("Main executable initializer at offset 0x%llx: the entry runs it\n",
                        static_cast<unsigned long long>(kInit));
            return;
        }
    }
    // An image with no segment at 0x20 has no initializer to run and is passed over silently.
    if (boot_segment_containing(file, kInit, 0) >= 0) {
        std::printf("Running main executable initializer at offset 0x%llx\n",
                    static_cast<unsigned long long>(kInit));
        reinterpret_cast<GUEST_ABI void (*)()>(file.block + kInit)();
        std::printf("Main executable initializer finished\n");
    }
}

// Process parameters and module TLS.

void runtime_set_procparam(uint64_t address) {
    loader::process_param = address;
}

void runtime_set_module_tls(uint64_t id, const void* init_image, uint64_t init_size,
                            uint64_t memory_size) {
    // The id indexes the loader's table and, in guest_tls_get_addr, a per-thread array of 8, so it
    // must stay below 8.
    if (id < 2 || id > 7) {
        Host::Stop({Host::ExitCode::Limit}, "STOP: unsupported TLS module id\n");
    }
    loader::tls_modules[id] = {init_image, init_size, memory_size};
}

void runtime_set_libc_tls(const void* init_image, uint64_t init_size, uint64_t memory_size) {
    // Uses the slot that versions 3 and 4 give their single module, so whichever registration
    // comes last wins.
    loader::tls_modules[2] = {init_image, init_size, memory_size};
}

// index holds a module id and an offset. Each thread gets its own block for a module on first
// access, and later calls only add the offset, so a module must be registered before any thread
// touches its TLS: existing blocks do not follow a change.
GUEST_ABI void* guest_tls_get_addr(const uint64_t* index) {
    static thread_local uint8_t* blocks[8];
    const uint64_t id = index != nullptr ? index[0] : 0;
    // A null init_image marks a module that was never registered. The offset must lie below the
    // memory size: with 0x40 bytes, 0x3F is served and 0x40 stops the program.
    if (index == nullptr || id < 2 || id > 7 || loader::tls_modules[id].init_image == nullptr ||
        index[1] >= loader::tls_modules[id].memory_size) {
        Host::Stop({Host::ExitCode::Limit}, "STOP: unsupported TLS module/offset\n");
    }
    const loader_tls_module& slot = loader::tls_modules[id];
    if (blocks[id] == nullptr) {
        // calloc supplies the zeros that the image does not store: with 0x10 initialised bytes of
        // 0x40, the remaining 0x30 stay zero. init_size must not exceed memory_size, which
        // boot_read_tables checks for linked modules.
        auto* block = static_cast<uint8_t*>(std::calloc(1, slot.memory_size));
        if (block == nullptr) {
            Host::Stop({Host::ExitCode::Failure}, "Cannot allocate module TLS\n");
        }
        std::memcpy(block, slot.init_image, slot.init_size);
        blocks[id] = block;
    }
    return blocks[id] + index[1];
}
