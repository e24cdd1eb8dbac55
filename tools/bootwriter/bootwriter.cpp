/*
 * Turns an x86-64 ELF shared object into a boot image, serialises such images and writes them to
 * disk. FromElf fills a BootImage from the ELF's segments, symbols and relocations; WriteFile lays
 * it out as the bytes from Header, the image and any trailing bytes. ReadLibraryMap reads a table
 * from function name to library, the same kind of lookup FromElf uses to name its imports.
 * Failures come back as false with a message in the caller's string.
 */
#include "tools/bootwriter/bootwriter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <filesystem>
#include <initializer_list>
#include <new>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "common/whole_file.h"
#include "host/regular_file.h"
#include "runtime/loader/loader.h"
#include "runtime/loader/nid.h"

namespace BootWriter {

namespace {

// Page size for rounding, and also the distance by which FromElf moves the ELF's contents up to
// make room for a page of its own at offset 0.
constexpr uint64_t kPage = 0x1000;

// Appends header fields to out and, when ends is given, records the offset just past each one. It
// keeps a reference to out, so out must outlive it.
class FieldWriter {
public:
    FieldWriter(std::vector<uint8_t>& out, std::vector<uint64_t>* ends) : out_(out), ends_(ends) {}
    void U64(uint64_t v) {
        // Low byte first whatever the host's byte order: 0x1234 becomes 34 12 and six zero bytes.
        for (int i = 0; i < 8; ++i) {
            out_.push_back(uint8_t(v >> (8 * i)));
        }
        End();
    }
    void Bytes(const void* data, std::size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        out_.insert(out_.end(), p, p + size);
        End();
    }

private:
    void End() {
        if (ends_) {
            ends_->push_back(out_.size());
        }
    }
    std::vector<uint8_t>& out_;
    std::vector<uint64_t>* ends_;
};

// head's parts, then zeros up to size as a hole, then tail, renamed into
// place once whole; what is no regular file at path (a device, a named pipe,
// a folder) is refused by the writer and stays. Boot files are made again
// from their sources, so the file is not synced.
bool WriteWhole(const std::string& path, std::initializer_list<std::span<const uint8_t>> head,
                uint64_t size, std::span<const uint8_t> tail, std::string* error) {
    std::error_code link_error;
    // A link at path stays; its target is written.
    const std::filesystem::path target = Common::FS::FollowLinks(path, link_error);
    int failure = link_error.value();
    if (failure == 0) {
        Common::FS::WholeFileWriter writer{target, Common::FS::Durability::Unsynced};
        if (std::FILE* stream = writer.OpenStream()) {
            // A short write may leave errno at 0; the fallback to EIO below then still makes it a
            // failure.
            errno = 0; // a failed step below sets it
            bool ok = true;
            for (std::span<const uint8_t> part : head) {
                ok = ok && std::fwrite(part.data(), 1, part.size(), stream) == part.size();
            }
            // The flush has to come before ftruncate, or buffered head bytes would reach the file
            // after its size was set. Extending makes the hole, and the seek puts the tail behind
            // it: 100 head bytes, size 4096 and 10 tail bytes make a file of 4106. size must not
            // be below the head's length, or the head would be cut.
            ok = ok && std::fflush(stream) == 0 &&
                 ftruncate(fileno(stream), static_cast<off_t>(size)) == 0 &&
                 std::fseek(stream, 0, SEEK_END) == 0 &&
                 std::fwrite(tail.data(), 1, tail.size(), stream) == tail.size();
            failure = ok ? 0 : (errno != 0 ? errno : EIO);
            // Closing writes out the tail's buffered bytes, so its result counts as well, but it
            // does not replace an earlier error. It must happen before Commit.
            if (std::fclose(stream) != 0 && failure == 0) {
                failure = errno;
            }
        }
        // Commit is reached just when nothing has failed. If OpenStream gave no stream, failure is
        // still 0 here and Commit's result decides.
        failure = failure != 0 ? failure : writer.Commit();
        if (failure == 0) {
            return true;
        }
    }
    if (error) {
        *error = "cannot write " + path + " (" + Common::FS::ErrorText(failure) + ")";
    }
    return false;
}

// A library's or a function's name: no control bytes (which text has none
// of, and random bytes many).
bool IsNameText(std::string_view text) {
    // The unsigned char parameter keeps bytes from 0x80 up positive, so UTF-8 names pass.
    return std::ranges::none_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

} // namespace

// The version is the last digit of the eight-character magic, so "ZRPROBE5" gives 5. A magic of
// another length gives 0, and Header then writes just the fields common to the versions.
int BootImage::Version() const {
    return magic.size() == 8 ? magic[7] - '0' : 0;
}

// Joins the function's id and the library as "id#library". The id is read as a NUL-terminated
// string, so it has at most 11 characters.
std::string ImportName(const std::string& function, const std::string& library) {
    char nid[12];
    runtime_nid(function.c_str(), nid);
    return std::string(nid) + "#" + library;
}

// Writes the counts first and the tables after them, with the fields between depending on the
// version. A count set in the BootImage replaces the real one in the header, but the tables still
// hold the real entries, so the two can be made to differ.
std::vector<uint8_t> Header(const BootImage& b, std::vector<uint64_t>* field_ends) {
    std::vector<uint8_t> out;
    FieldWriter w(out, field_ends);
    w.Bytes(b.magic.data(), b.magic.size());
    const int version = b.Version();
    w.U64(b.image_size);
    w.U64(b.entry_offset);
    w.U64(b.segment_count.value_or(b.segments.size()));
    w.U64(b.relocation_count.value_or(b.relocations.size()));
    w.U64(b.import_count.value_or(b.imports.size()));
    if (version >= 2) {
        w.U64(b.capabilities);
    }
    // Computed once because its place varies: versions 3 and 4 write it after their single module,
    // version 5 after the list of modules.
    const uint64_t bindings = b.binding_count.value_or(b.bindings.size());
    auto module = [&](const Module& m, bool with_id) {
        w.U64(m.base);
        w.U64(m.size);
        w.U64(m.init_offset);
        w.U64(m.tls_offset);
        w.U64(m.tls_memory_size);
        w.U64(m.tls_file_size);
        if (with_id) {
            w.U64(m.tls_module_id);
        }
    };
    auto tls = [&] {
        w.U64(b.tls.offset);
        w.U64(b.tls.file_size);
        w.U64(b.tls.memory_size);
        w.U64(b.tls.alignment);
    };
    // These versions have room for exactly one module and no module id; with an empty list a
    // default Module fills the place.
    if (version == 3 || version == 4) {
        module(b.modules.empty() ? Module{} : b.modules[0], false);
        w.U64(bindings);
        w.U64(b.procparam_offset);
        if (version == 4) {
            tls();
        }
    } else if (version == 5) {
        w.U64(b.procparam_offset);
        tls();
        w.U64(b.module_count.value_or(b.modules.size()));
        for (const Module& m : b.modules) {
            module(m, true);
        }
        w.U64(bindings);
    }
    for (const Binding& x : b.bindings) {
        w.U64(x.import_index);
        w.U64(x.offset);
        w.U64(x.kind);
    }
    for (const Segment& s : b.segments) {
        w.U64(s.offset);
        w.U64(s.size);
        w.U64(s.flags);
    }
    for (const std::string& name : b.imports) {
        // Names have a fixed field of 128 bytes. Shorter ones are padded with zeros; longer ones
        // are cut there.
        char field[128] = {};
        std::memcpy(field, name.data(), name.size() < 128 ? name.size() : 128);
        w.Bytes(field, sizeof(field));
    }
    for (const Relocation& r : b.relocations) {
        w.U64(r.offset);
        w.U64(r.kind);
        w.U64(r.target);
        w.U64(r.addend);
    }
    return out;
}

bool WriteFile(const BootImage& b, const std::string& path, std::string* error) {
    const std::vector<uint8_t> header = Header(b);
    const uint64_t image_bytes = b.image_bytes.value_or(b.image_size);
    // The image bytes that really exist, limited to image_bytes; the remainder becomes a hole.
    // With an image of 0x3000 bytes and image_bytes 0x5000, 0x3000 are written and 0x2000 are left
    // as zeros before the trailing bytes.
    const uint64_t leading = b.image.size() < image_bytes ? b.image.size() : image_bytes;
    return WriteWhole(path, {header, std::span(b.image).first(leading)},
                      header.size() + image_bytes, b.trailing, error);
}

// Writes bytes as they are, followed by hole zero bytes that are not stored one by one.
bool WriteBytes(const std::string& path, std::span<const uint8_t> bytes, uint64_t hole,
                std::string* error) {
    return WriteWhole(path, {bytes}, bytes.size() + hole, {}, error);
}

// Reads a whole regular file into bytes. On failure it sets reason, which must not be null, and
// bytes may already have been resized.
bool ReadInputFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* reason) {
    // Opening a FIFO never waits for a writer.
    const Host::OpenedFile file = Host::OpenRegularFile(path.c_str());
    const int fd = file.fd;
    const bool regular = file.kind == nullptr;
    struct stat info {};
    // An error from opening comes first; fstat is called just when there is a descriptor.
    int failure = fd < 0 ? file.error : (fstat(fd, &info) != 0 ? errno : 0);
    if (failure == 0 && regular) {
        try {
            bytes->assign(static_cast<std::size_t>(info.st_size), 0);
        } catch (const std::bad_alloc&) {
            failure = ENOMEM;
        }
    }
    std::size_t done = 0;
    // read may return less than asked for, so the loop goes on from done. The limit is the size
    // fstat gave, so bytes appended meanwhile are not read.
    while (failure == 0 && regular && done < bytes->size()) {
        const ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            failure = errno;
        }
        if (n <= 0) {
            break; // a file cut while it is read ends where it ends
        }
        done += static_cast<std::size_t>(n);
    }
    if (fd >= 0) {
        close(fd);
    }
    if (failure != 0 || !regular) {
        *reason = failure != 0 ? std::strerror(failure) : "not a regular file";
        return false;
    }
    bytes->resize(done);
    return true;
}

// Fills out with function name to library, although a line names the library first. Entries
// already in out are kept. error must not be null.
bool ReadLibraryMap(const std::string& path, std::map<std::string, std::string>* out,
                    std::string* error) {
    std::vector<uint8_t> bytes;
    std::string reason;
    if (!ReadInputFile(path, &bytes, &reason)) {
        *error = "cannot read names file " + path + " (" + reason + ")";
        return false;
    }
    // A NUL is never in text: such a file has no names, whatever of it reads
    // as two words by chance.
    std::istringstream in(std::ranges::find(bytes, 0) == bytes.end()
                              ? std::string(bytes.begin(), bytes.end())
                              : std::string{});
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string library, name;
        // Words after the second are ignored, and a line whose first word starts with '#' is
        // skipped. A successful extraction is never empty, so library[0] exists.
        if (fields >> library >> name && library[0] != '#' && IsNameText(library) &&
            IsNameText(name)) {
            out->emplace(name, library); // the first row wins
            any = true;
        }
    }
    if (!any) {
        *error = path + ": no \"library function_name\" line, not a names file";
    }
    return any;
}

// Works in passes: check and record the segments, copy them, collect the symbols, fill the
// writer's page, then convert the relocations. out is assigned at the very end, so a failure
// leaves it as it was.
bool FromElf(const std::vector<uint8_t>& elf, const ElfOptions& options, BootImage* out,
             std::string* error) {
    auto bad = [&](const std::string& why) {
        if (error) {
            *error = why;
        }
        return false;
    };
    // Compares with what is left after offset instead of adding. For offset 10 and a size of 2^64
    // - 5 the sum would wrap to 5 and seem to fit.
    auto in_file = [&](uint64_t offset, uint64_t size) {
        return offset <= elf.size() && size <= elf.size() - offset;
    };
    if (!in_file(0, sizeof(Elf64_Ehdr))) {
        return bad("not an ELF file");
    }
    Elf64_Ehdr eh;
    std::memcpy(&eh, elf.data(), sizeof(eh));
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_machine != EM_X86_64 || eh.e_type != ET_DYN) {
        return bad("not an x86-64 ELF shared object");
    }
    // Checks both header tables whole, which is what lets ph and sh read any index below e_phnum
    // and e_shnum without a check of their own.
    if (!in_file(eh.e_phoff, uint64_t(eh.e_phnum) * sizeof(Elf64_Phdr)) ||
        !in_file(eh.e_shoff, uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr))) {
        return bad("truncated ELF headers");
    }
    auto ph = [&](int i) {
        Elf64_Phdr p;
        // Copied out because a byte vector promises no alignment for the ELF structures.
        std::memcpy(&p, elf.data() + eh.e_phoff + i * sizeof(Elf64_Phdr), sizeof(p));
        return p;
    };
    auto sh = [&](int i) {
        Elf64_Shdr s;
        std::memcpy(&s, elf.data() + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof(s));
        return s;
    };

    BootImage b;
    b.magic = "ZRPROBE5";
    b.capabilities = 1;
    uint64_t end = kPage;
    b.segments.push_back({0, kPage, 5}); // the writer's own page: read + execute
    for (int i = 0; i < eh.e_phnum; ++i) {
        const Elf64_Phdr p = ph(i);
        if (p.p_type != PT_LOAD) {
            continue;
        }
        // Each bound on its own first, so that no sum below can wrap.
        if (p.p_vaddr > loader::kMaxImageSize || p.p_memsz > loader::kMaxImageSize ||
            p.p_vaddr + p.p_memsz + kPage > loader::kMaxImageSize) {
            return bad("its image would be larger than a boot file holds (" +
                       std::to_string(loader::kMaxImageSize >> 20) + " MiB)");
        }
        if (p.p_filesz > p.p_memsz) {
            return bad("a loadable segment holds more file bytes than its memory size");
        }
        // The segment starts on a page boundary and its size includes the bytes before p_vaddr.
        // For p_vaddr 0x1234 and p_memsz 0x100 it is recorded at 0x2000 with size 0x334.
        const uint64_t start = p.p_vaddr & ~(kPage - 1);
        const uint64_t stop = p.p_vaddr + p.p_memsz;
        const uint64_t flags = ((p.p_flags & PF_X) ? 1 : 0) | ((p.p_flags & PF_W) ? 2 : 0) |
                               ((p.p_flags & PF_R) ? 4 : 0);
        b.segments.push_back({start + kPage, stop - start, flags});
        end = std::max(end, stop + kPage);
        if (!in_file(p.p_offset, p.p_filesz)) {
            return bad("truncated segment");
        }
    }
    b.image_size = (end + kPage - 1) & ~(kPage - 1);
    // The zeros stay wherever a segment has more memory than file bytes, which is how
    // zero-initialised data gets its value. The copy below stays inside because p_filesz is at
    // most p_memsz and image_size covers each segment's end.
    b.image.assign(b.image_size, 0);
    for (int i = 0; i < eh.e_phnum; ++i) {
        const Elf64_Phdr p = ph(i);
        if (p.p_type == PT_LOAD) {
            std::memcpy(b.image.data() + kPage + p.p_vaddr, elf.data() + p.p_offset, p.p_filesz);
        }
    }

    // Symbols: the dynamic table (relocations name it) and the full table.
    struct Sym {
        std::string name;
        uint64_t value;
        bool defined;
        int type;
    };
    std::vector<Sym> dynsyms;
    // The first definition of a name wins across both tables. Values are stored without the page
    // shift; symbol adds it.
    std::map<std::string, uint64_t> defined;
    for (int i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr s = sh(i);
        if (s.sh_type != SHT_DYNSYM && s.sh_type != SHT_SYMTAB) {
            continue;
        }
        if (s.sh_link >= eh.e_shnum || !in_file(s.sh_offset, s.sh_size)) {
            return bad("bad symbol table");
        }
        const Elf64_Shdr strtab = sh(s.sh_link);
        if (!in_file(strtab.sh_offset, strtab.sh_size)) {
            return bad("bad string table");
        }
        for (uint64_t k = 0; k < s.sh_size / sizeof(Elf64_Sym); ++k) {
            Elf64_Sym sym;
            std::memcpy(&sym, elf.data() + s.sh_offset + k * sizeof(sym), sizeof(sym));
            std::string name;
            // A name offset past the string table leaves the name empty, and strnlen stops at the
            // table's end if the terminator is absent.
            if (sym.st_name < strtab.sh_size) {
                const char* text =
                    reinterpret_cast<const char*>(elf.data() + strtab.sh_offset + sym.st_name);
                name.assign(text, strnlen(text, strtab.sh_size - sym.st_name));
            }
            const bool is_defined = sym.st_shndx != SHN_UNDEF;
            if (s.sh_type == SHT_DYNSYM) {
                // Nameless entries are kept too, since relocations refer to a symbol by its
                // position in the table.
                dynsyms.push_back({name, sym.st_value, is_defined, ELF64_ST_TYPE(sym.st_info)});
            }
            if (is_defined && !name.empty()) {
                defined.emplace(name, sym.st_value);
            }
        }
    }
    auto symbol = [&](const char* name) -> std::optional<uint64_t> {
        auto it = defined.find(name);
        if (it == defined.end()) {
            return std::nullopt;
        }
        return it->second + kPage;
    };
    const auto start = symbol("_start");
    if (!start) {
        return bad("no _start symbol");
    }
    b.entry_offset = *start;

    // The writer's page: 0x20 initialiser, 0x30 module initialiser.
    uint8_t* page = b.image.data();
    if (const auto init = symbol("image_init")) {
        // A rel32 jump counts from the end of its 5-byte instruction, here 0x25. For a target at
        // 0x1100 the distance is 0x10DB, stored as DB 10 00 00.
        const int64_t rel = int64_t(*init) - int64_t(0x20 + 5);
        page[0x20] = 0xE9; // jmp rel32
        const int32_t rel32 = static_cast<int32_t>(rel);
        std::memcpy(page + 0x21, &rel32, 4);
    } else {
        page[0x20] = 0xC3; // ret
    }
    page[0x30] = 0x31; // xor eax, eax
    page[0x31] = 0xC0;
    page[0x32] = 0xC3; // ret
    // Lies in the writer's page, where the image is still zero.
    b.procparam_offset = 0x40;
    Module m;
    m.base = 0;
    m.size = b.image_size;
    // Without a module_start symbol, the stub at 0x30 that returns 0 is used.
    m.init_offset = symbol("module_start").value_or(0x30);
    b.modules.push_back(m);

    // Maps a symbol to its place in b.imports, so that several relocations against one symbol
    // share an import.
    std::map<std::string, uint64_t> import_index;
    for (int i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr s = sh(i);
        if (s.sh_type != SHT_RELA) {
            continue;
        }
        if (!in_file(s.sh_offset, s.sh_size)) {
            return bad("bad relocation table");
        }
        for (uint64_t k = 0; k < s.sh_size / sizeof(Elf64_Rela); ++k) {
            Elf64_Rela r;
            std::memcpy(&r, elf.data() + s.sh_offset + k * sizeof(r), sizeof(r));
            const uint32_t type = ELF64_R_TYPE(r.r_info);
            const uint32_t index = ELF64_R_SYM(r.r_info);
            Relocation out_r;
            out_r.offset = r.r_offset + kPage;
            if (type == R_X86_64_RELATIVE) {
                out_r.kind = 0;
                // A relative relocation's addend is an address in the ELF, so it moves up by a
                // page like the contents.
                out_r.target = uint64_t(r.r_addend) + kPage;
            } else if (type == R_X86_64_GLOB_DAT || type == R_X86_64_JUMP_SLOT ||
                       type == R_X86_64_64) {
                if (index >= dynsyms.size()) {
                    return bad("relocation names no symbol");
                }
                const Sym& sym = dynsyms[index];
                // A symbol the ELF defines itself needs no import: its address is known now and
                // becomes an image offset with kind 0, as for a relative relocation.
                if (sym.defined) {
                    out_r.kind = 0;
                    out_r.target = sym.value + uint64_t(r.r_addend) + kPage;
                } else {
                    // Data imports get kind 2 and may carry an addend; anything else is treated as
                    // a function, kind 1, where a nonzero addend is refused. For both, target is
                    // an index into the imports and not an offset.
                    out_r.kind = sym.type == STT_OBJECT ? 2 : 1;
                    out_r.addend = uint64_t(r.r_addend);
                    if (out_r.kind == 1 && out_r.addend != 0) {
                        return bad("function import with an addend: " + sym.name);
                    }
                    auto it = import_index.find(sym.name);
                    if (it == import_index.end()) {
                        // A symbol that the library map does not list goes to the default library.
                        auto lib = options.libraries.find(sym.name);
                        b.imports.push_back(ImportName(sym.name, lib != options.libraries.end()
                                                                     ? lib->second
                                                                     : options.default_library));
                        it = import_index.emplace(sym.name, b.imports.size() - 1).first;
                    }
                    out_r.target = it->second;
                }
            } else if (type == R_X86_64_NONE) {
                continue;
            } else {
                return bad("unsupported relocation type " + std::to_string(type));
            }
            b.relocations.push_back(out_r);
        }
    }
    *out = std::move(b);
    return true;
}

} // namespace BootWriter
