/*
 * Edits the mapped image in place in three separate ways: byte patches from a file, redirected
 * thread-control-block loads, and a list of field-of-view values handed to the GPU side. Each
 * works on image offsets checked against or taken from the boot segments, and adds loader::image
 * to reach memory, so the image must be mapped first. The first two write directly without
 * changing page protection and therefore need writable pages; the third changes protection itself.
 * Problems in a patch file end the process, while a bad field-of-view site is only reported.
 */
#include "runtime/loader/patches.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/stop.h"
#include "host/switch_rules.h"
#include "gpu/shim/tarvexgpu.h"
#include "runtime/loader/boot.h"
#include "runtime/loader/loader.h"
#include "runtime/loader/runtime.h"
#include "runtime/switches.h"
#include "runtime/kernel/thread.h"

namespace {

constexpr uint64_t kMaxPatchLength = 4096;

// [offset, offset + size) inside one segment, without wrapping.
bool InsideSegment(const boot_segment* segments, std::size_t count, uint64_t offset, uint64_t size,
                   bool need_nonempty) {
    for (std::size_t i = 0; i < count; ++i) {
        const boot_segment& s = segments[i];
        if (need_nonempty && s.size == 0) {
            continue;
        }
        // Compares by subtraction, so a huge offset or size cannot wrap past the check. In a
        // segment at 0x1000 of size 0x100, offset 0x10F8 leaves 8 bytes: size 8 fits, 9 does not.
        if (offset >= s.offset && offset - s.offset <= s.size &&
            size <= s.size - (offset - s.offset)) {
            if (!need_nonempty || offset - s.offset < s.size) {
                return true;
            }
        }
    }
    return false;
}

bool Read(std::FILE* file, void* out, std::size_t size) {
    return std::fread(out, 1, size, file) == size;
}

[[noreturn]] void StopCutShort(const char* path, uint64_t entry) {
    Host::Stop({Host::ExitCode::Failure}, "ERROR: patch file %s is cut short in entry %llu\n", path,
               static_cast<unsigned long long>(entry));
}

[[noreturn]] void StopBadEntry(const char* path, uint64_t entry, const char* why) {
    Host::Stop({Host::ExitCode::Failure}, "ERROR: bad patch entry %llu in %s (%s)\n",
               static_cast<unsigned long long>(entry), path, why);
}

} // namespace

void apply_patches(const char* path, const boot_segment* segments, std::size_t segment_count,
                   const boot_relocation* relocations, std::size_t relocation_count) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        Host::Stop({Host::ExitCode::Failure}, "ERROR: cannot open patch file %s (%s)\n", path,
                   std::strerror(errno));
    }
    char magic[8];
    if (!Read(file, magic, 8) || std::memcmp(magic, "ZRPATCH2", 8) != 0) {
        Host::Stop({Host::ExitCode::Failure},
                   "ERROR: invalid patch file %s (it does not begin with \"ZRPATCH2\")\n", path);
    }
    uint64_t base = 0, count = 0;
    // base is the image address the file's pointers were written for; each one is rebased from it
    // to the real mapping.
    if (!Read(file, &base, 8) || !Read(file, &count, 8)) {
        Host::Stop({Host::ExitCode::Failure}, "ERROR: patch file %s is cut short in its header\n",
                   path);
    }
    // Relocation slots by offset, for the overlap test of each entry.
    std::vector<std::size_t> order(relocation_count);
    // Indices are sorted instead of the relocations, which belong to the caller and are const.
    for (std::size_t i = 0; i < relocation_count; ++i) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return relocations[a].offset < relocations[b].offset;
    });
    uint8_t* image = loader::image;
    uint64_t writes = 0, bytes = 0, rebased = 0;
    std::vector<uint8_t> content;
    std::vector<std::size_t> slots;
    for (uint64_t e = 0; e < count; ++e) {
        uint64_t offset = 0, length = 0;
        if (!Read(file, &offset, 8) || !Read(file, &length, 8)) {
            StopCutShort(path, e);
        }
        // Tested before the resize, so a corrupt length cannot cause a huge allocation.
        if (length < 1 || length > kMaxPatchLength ||
            !InsideSegment(segments, segment_count, offset, length, false)) {
            StopBadEntry(path, e, "its bytes are not 1 to 4096 inside one segment of the image");
        }
        content.resize(length);
        if (!Read(file, content.data(), length)) {
            StopCutShort(path, e);
        }
        // Slots overlapping [offset, offset + length): those starting below
        // offset + length and ending above offset.
        slots.clear();
        // A slot is 8 bytes wide, so one starting up to 7 bytes before the patch still reaches
        // into it. For offset 0x100 the search starts at 0xF9; a slot at 0xF8 ends just before the
        // patch. Near zero the start is clamped so that it does not wrap.
        auto it =
            std::lower_bound(order.begin(), order.end(), offset >= 7 ? offset - 7 : 0,
                             [&](std::size_t i, uint64_t v) { return relocations[i].offset < v; });
        for (; it != order.end() && relocations[*it].offset < offset + length; ++it) {
            const boot_relocation& r = relocations[*it];
            if (r.offset + 8 <= offset) {
                continue;
            }
            // A patch must cover a slot whole, and the slot must be of kind 0; half a pointer
            // could not be rebased. A 16-byte patch at 0x100 may hold slots at 0x100 and 0x108,
            // but one at 0x109 would end at 0x111 and is refused.
            if (r.offset < offset || r.offset + 8 > offset + length || r.kind != 0) {
                StopBadEntry(path, e, "patch overlaps a relocation");
            }
            uint64_t value;
            std::memcpy(&value, content.data() + (r.offset - offset), 8);
            // The first test keeps value - base from wrapping. The target must then be a byte
            // inside a nonempty segment.
            if (value < base || !InsideSegment(segments, segment_count, value - base, 1, true)) {
                StopBadEntry(path, e, "patch writes a pointer outside the image");
            }
            slots.push_back(*it);
        }
        // Every check on this entry has passed by now. Entries are applied in file order, so where
        // two overlap, the later one wins.
        std::memcpy(image + offset, content.data(), length);
        for (std::size_t i : slots) {
            uint64_t value;
            std::memcpy(&value, image + relocations[i].offset, 8);
            // Moves the pointer from the file's base to the mapping: with base 0x400000 and the
            // image at 0x900000000, 0x401234 becomes 0x900001234.
            value += reinterpret_cast<uint64_t>(image) - base;
            std::memcpy(image + relocations[i].offset, &value, 8);
            ++rebased;
        }
        ++writes;
        bytes += length;
    }
    // The entry count and the file's length must agree, so leftover bytes are an error too.
    if (std::fgetc(file) != EOF) {
        Host::Stop({Host::ExitCode::Failure}, "ERROR: trailing data in patch file %s\n", path);
    }
    std::fclose(file);
    std::printf("Patches: %llu writes, %llu bytes applied, %llu pointers rebased\n",
                static_cast<unsigned long long>(writes), static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(rebased));
}

// Looks for the one encoding that loads gs:[0] into rax with a 32-bit displacement, and replaces
// that displacement with the runtime's own slot offset. Other registers or encodings are not
// matched.
uint64_t patch_tcb_loads(const boot_segment* segments, std::size_t segment_count) {
    static constexpr uint8_t kLoad[9] = {0x65, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0};
    const uint32_t slot = static_cast<uint32_t>(runtime_thread_tcb_offset());
    uint64_t count = 0;
    for (std::size_t i = 0; i < segment_count; ++i) {
        const boot_segment& s = segments[i];
        if (!(s.flags & 1) || s.size < sizeof(kLoad)) {
            continue;
        }
        uint8_t* p = loader::image + s.offset;
        uint8_t* const end = p + s.size;
        // The whole pattern must fit before the segment's end, so the comparison never reads past
        // it.
        while (p + sizeof(kLoad) <= end) {
            if (std::memcmp(p, kLoad, sizeof(kLoad)) == 0) {
                // The displacement is the last four of the nine bytes; the opcode bytes stay as
                // they are.
                std::memcpy(p + 5, &slot, 4);
                ++count;
                p += sizeof(kLoad);
            } else {
                ++p;
            }
        }
    }
    return count;
}

void set_fov_sites(const boot_segment* segments, std::size_t segment_count) {
    constexpr int kMaxSites = 16;
    double* addresses[kMaxSites];
    int kept = 0;
    static constinit Switches::Text fov_sites{"TARVEX_FOV_SITES"};
    const char* text = fov_sites.CString();
    // Blanks between sites, and after the last: every white space strtoull
    // itself would pass over, line ends too (a value read from a file ends
    // with one).
    const auto skip_blanks = [](const char* at) {
        while (at != nullptr && std::isspace(static_cast<unsigned char>(*at))) {
            ++at;
        }
        return at;
    };
    // Blanks are skipped inside the condition, so trailing white space ends the loop instead of
    // being parsed as a site.
    while (kept < kMaxSites && text && *(text = skip_blanks(text))) {
        char* end = nullptr;
        // Base 0 accepts both 0x-prefixed and decimal offsets; a leading 0 means octal.
        const unsigned long long offset = std::strtoull(text, &end, 0);
        // The minus sign needs its own test because strtoull accepts it and returns the negated
        // value.
        if (end == text || *text == '-') {
            std::printf("Settings: TARVEX_FOV_SITES stops at \"%s\", which is no offset; the "
                        "sites before it are used\n",
                        Host::Shown(text).c_str());
            // Null also suppresses the message about too many sites below.
            text = nullptr;
            break;
        }
        const int before = kept;
        text = end;
        for (std::size_t i = 0; i < segment_count; ++i) {
            const boot_segment& s = segments[i];
            // Overflowing text gives 2^64 - 1, which is not a multiple of 8 and so is skipped
            // here.
            if (offset % 8 != 0 || offset < s.offset || offset - s.offset > s.size ||
                s.size - (offset - s.offset) < 8) {
                continue;
            }
            const uint64_t page = loader::page_size;
            uint8_t* address = loader::image + offset;
            // The mask needs a power-of-two page size. Because of the 8-byte alignment the value
            // does not straddle two pages, so one page is enough.
            auto* page_start =
                reinterpret_cast<uint8_t*>(reinterpret_cast<uint64_t>(address) & ~(page - 1));
            protect(page_start, page, (s.flags & 1) ? 3 : 2);
            addresses[kept++] = reinterpret_cast<double*>(address);
            break;
        }
        // A rejected site uses up none of the 16 places.
        if (kept == before) {
            std::printf("Settings: TARVEX_FOV_SITES site 0x%llx is not 8 bytes, 8-aligned, inside "
                        "a segment; skipped\n",
                        offset);
        }
    }
    // Reached with text left only when all places are filled; trailing blanks do not count as
    // another site.
    if (text && *skip_blanks(text)) {
        std::printf("Settings: TARVEX_FOV_SITES has more than %d sites; the first %d are used\n",
                    kMaxSites, kMaxSites);
    }
    std::printf("FOV: %d sites\n", kept);
    if (kept > 0) {
        tarvexgpu_set_fov_sites(addresses, kept);
    }
}
