#pragma once
// Writes boot files ("ZRPROBE1" to "ZRPROBE5") field by field, including
// malformed ones, and turns a freestanding x86-64 ELF shared object into a
// version-5 boot file.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace BootWriter {

struct Module {
    uint64_t base = 0, size = 0, init_offset = 0;
    uint64_t tls_offset = 0, tls_memory_size = 0, tls_file_size = 0;
    uint64_t tls_module_id = 0; // written for version 5 only
};
struct Binding {
    uint64_t import_index = 0, offset = 0, kind = 1;
};
struct Segment {
    uint64_t offset = 0, size = 0, flags = 0; // bit 0 x, bit 1 w, bit 2 r
};
struct Relocation {
    uint64_t offset = 0, kind = 0, target = 0, addend = 0;
};
struct Tls {
    uint64_t offset = 0, file_size = 0, memory_size = 0, alignment = 0;
};

struct BootImage {
    std::string magic = "ZRPROBE5"; // the version is its last character
    uint64_t image_size = 0;
    uint64_t entry_offset = 0;
    uint64_t capabilities = 1;
    uint64_t procparam_offset = 0;
    Tls tls;
    std::vector<Module> modules;
    std::vector<Binding> bindings;
    std::vector<Segment> segments;
    // Import names; a text of 128 characters or more is written without a
    // terminator (cut to 128 bytes).
    std::vector<std::string> imports;
    std::vector<Relocation> relocations;
    // The leading image bytes; the rest of image_size (or image_bytes) is
    // zero, written as a hole in the file.
    std::vector<uint8_t> image;
    // Header counts, when they should differ from the lists.
    std::optional<uint64_t> segment_count, relocation_count, import_count, module_count,
        binding_count;
    // Image bytes present in the file (default image_size).
    std::optional<uint64_t> image_bytes;
    std::vector<uint8_t> trailing; // bytes after the image

    int Version() const;
};

// "NID#library" of a function name.
std::string ImportName(const std::string& function, const std::string& library);

// Everything before the image, field by field; field_ends (optional)
// receives the file offset after each field.
std::vector<uint8_t> Header(const BootImage& boot, std::vector<uint64_t>* field_ends = nullptr);

// Writes the file (the image's zero tail as a hole) under a hidden name
// beside path and renames it into place once whole: a failed write leaves
// path as it was. A link at path is written through; anything else there
// that is no regular file (a folder, a device, a named pipe) is refused. False
// with "cannot write PATH (reason)".
bool WriteFile(const BootImage& boot, const std::string& path, std::string* error);

// The same for raw bytes followed by hole zero bytes left as a hole.
bool WriteBytes(const std::string& path, std::span<const uint8_t> bytes, uint64_t hole,
                std::string* error);

// The whole of a regular file. False with the reason: the system's ("No such
// file or directory", "Is a directory", "Permission denied" ...) or "not a
// regular file" (a FIFO or a device is never read, so it cannot hang or
// read forever).
bool ReadInputFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* reason);

struct ElfOptions {
    // Function name -> library of the import ("libc" when missing).
    std::map<std::string, std::string> libraries;
    std::string default_library = "libc";
};

// An ET_DYN x86-64 object becomes a version-5 boot file. The image starts
// with one page of the writer's own: image offset 0x20 holds a jump to the
// object's "image_init" (or a return), 0x30 the default module initialiser
// (returns 0; "module_start" replaces it), 0x40 an empty process parameter
// record. The object follows at offset 0x1000 + its own addresses; its
// "_start" is the entry. An image the loader would refuse as too large is
// refused here.
bool FromElf(const std::vector<uint8_t>& elf, const ElfOptions& options, BootImage* out,
             std::string* error);

// "library function_name" lines (import-name table format) -> map, the
// first row of a name winning; lines of other kinds (comments, text with
// control bytes) are passed over, and a file with a NUL byte is no text. False
// with "cannot read names file PATH (reason)", or "PATH: no ... line, not a
// names file" when no line is one.
bool ReadLibraryMap(const std::string& path, std::map<std::string, std::string>* out,
                    std::string* error);

} // namespace BootWriter
