/*
 * Produces debug text and usage figures for buffer bindings. The free functions parse a watch
 * address, compute an HTILE word and report written bindings that overlap the watched window, with
 * a stack walk after the line. BufferStats gathers totals per address region and reuse distances
 * per page; NoteCall decides when Report turns them into text and then starts a new interval.
 * HtileReports takes a mutex and the watch counter is atomic, but BufferStats has no lock, so its
 * calls must not overlap.
 */
#include "video_core/buffer_cache/buffer_diagnostics.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "host/fault.h"

// Supplied by the linker: its address, not its value, marks the start of the program image.
extern "C" char __executable_start;

namespace VideoCore {
namespace {

// Plain region keys have at most 36 bits after the shift by 28, so bit 40 keeps both kinds of key
// apart in one map.
constexpr u64 HotKeyFlag = u64{1} << 40;
constexpr u64 HotPageBits = 16;
constexpr double Mega = 1e6;

void Append(std::string& out, const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    const int used = std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (used > 0) {
        out.append(line, std::min<std::size_t>(static_cast<std::size_t>(used), sizeof(line) - 1));
    }
}

// Distances 1-4 have a bucket each, then 5-8, 9-16 and 17 or more.
std::size_t BucketOf(u64 distance) {
    // A distance of 0 would wrap to a huge index; NoteHotPages skips pages last seen in the same
    // frame, so it never passes 0.
    if (distance <= 4) {
        return distance - 1;
    }
    if (distance <= 8) {
        return 4;
    }
    return distance <= 16 ? 5 : 6;
}

} // namespace

void PrintBacktrace(const char* what) {
    constexpr int MaxFrames = 24;
    u64 frames[MaxFrames];
    int count = 0;
    u64 frame = reinterpret_cast<u64>(__builtin_frame_address(0));
    bool skipped = false;
    while (count < MaxFrames && frame != 0 && (frame & 7) == 0) {
        u64 link[2]; // saved frame pointer, return address
        if (!Host::ReadChecked(link, frame, sizeof(link))) {
            break;
        }
        // The first return address only points into the function that called PrintBacktrace, so it
        // is left out.
        if (skipped) {
            frames[count++] = link[1];
        }
        skipped = true;
        // The stack grows downwards, so a caller's frame must lie higher; this also keeps a
        // damaged chain from looping.
        if (link[0] <= frame) {
            break;
        }
        frame = link[0];
    }
    const u64 image = reinterpret_cast<u64>(&__executable_start);
    std::printf("Backtrace (%s):", what);
    for (int i = 0; i < count; ++i) {
        // Drops return addresses outside the 256 MiB that start at the image base.
        if (frames[i] >= image && frames[i] - image <= 0xfffffff) {
            std::printf(" +%#llx", static_cast<unsigned long long>(frames[i] - image));
        }
    }
    std::printf("\n");
    std::fflush(stdout);
}

u64 WriteWatchFrom(const char* value) {
    if (value == nullptr) {
        return 0;
    }
    // Rounds down to 64 KiB: "12345678" gives 0x12340000, and values below 0x10000 become 0, which
    // turns the watch off.
    return std::strtoull(value, nullptr, 16) & ~u64{0xFFFF};
}

u32 HtileWord(bool stencil, u32 clear_mask) {
    const u32 word = stencil ? 0xFFFFF3FFu : 0xFFFC000Fu;
    // Bit 0 of the mask turns 0xFFFFF3FF into 0xFFFFF3F0 with stencil, and 0xFFFC000F into
    // 0xFFFC0000 without.
    return (clear_mask & 1) != 0 ? word & 0xFFFFF3F0u : word;
}

bool ReportWatchedWrite(u64 watch, u64 address, u64 size, std::atomic<u32>& reports) {
    constexpr u64 Window = 0x10000;
    if (watch == 0 || size == 0 || address >= watch + Window || address + size <= watch) {
        return false;
    }
    u32 made = reports.load(std::memory_order_relaxed);
    do {
        // A failed exchange reloads made, so threads racing for the last report can't exceed the
        // limit together.
        if (made >= 4) {
            return false;
        }
    } while (!reports.compare_exchange_weak(made, made + 1, std::memory_order_relaxed));
    std::printf("GPU write watch: %#llx has a written binding %#llx, %u bytes\n",
                static_cast<unsigned long long>(watch), static_cast<unsigned long long>(address),
                static_cast<unsigned>(size));
    PrintBacktrace("GPU write watch");
    return true;
}

bool HtileReports::Note(u64 address, u32 size, u32 word) {
    std::scoped_lock lock{mutex};
    if (reported.size() >= MaxReported || !reported.try_emplace(address, word).second) {
        return false;
    }
    std::printf("HTILE read: %#llx, %u bytes, word %#010x\n",
                static_cast<unsigned long long>(address), size, word);
    std::fflush(stdout);
    return true;
}

u64 BufferStats::RegionKey(u64 address) {
    // For example, 0x1041234567 gets the key 0x10412 plus the flag, which RegionBase turns back
    // into 0x1041200000.
    if ((address >> 28) == HotWindow) {
        return HotKeyFlag | (address >> 20);
    }
    return address >> 28;
}

u64 BufferStats::RegionBase(u64 key) {
    if ((key & HotKeyFlag) != 0) {
        return (key & (HotKeyFlag - 1)) << 20;
    }
    return key << 28;
}

std::string BufferStats::NoteCall(s64 now_ns) {
    // If the 4096th call comes before 5 s have passed, the next chance is another 4096 calls
    // later.
    if (++calls % ReportEveryCalls != 0 || now_ns - last_report < ReportIntervalNs) {
        return {};
    }
    std::string text = Report(static_cast<double>(now_ns - last_report) / 1e9);
    // page_frames is kept, so a reuse distance can span two reports.
    histogram = {};
    regions.clear();
    last_report = now_ns;
    return text;
}

void BufferStats::NoteHotPages(u64 address, u64 size, u64 gpu_frame) {
    if ((address >> 28) != HotWindow) {
        return;
    }
    const u64 first = address >> HotPageBits;
    // Uses the last byte rather than the end, so a binding that stops on a 64 KiB boundary leaves
    // the next page alone; size 0 counts as one page.
    const u64 last = (address + (size == 0 ? 0 : size - 1)) >> HotPageBits;
    for (u64 page = first; page <= last; ++page) {
        const auto [it, fresh] = page_frames.try_emplace(page, gpu_frame);
        if (fresh || it->second == gpu_frame) {
            continue;
        }
        const u64 distance =
            gpu_frame > it->second ? gpu_frame - it->second : it->second - gpu_frame;
        ++histogram[BucketOf(distance)];
        it->second = gpu_frame;
    }
}

void BufferStats::NoteStream(u64 address, u64 size) {
    Region& region = regions[RegionKey(address)];
    ++region.stream_copies;
    region.stream_bytes += size;
}

void BufferStats::NoteArena(u64 address, u64 size, u64 reuploaded) {
    Region& region = regions[RegionKey(address)];
    ++region.arena_bindings;
    region.arena_bytes += size;
    region.reuploaded_bytes += reuploaded;
}

std::string BufferStats::Report(double seconds) const {
    const double per = seconds > 0.0 ? 1.0 / seconds : 1.0;
    std::string out;
    Append(out,
           "Buffer stats (%.1f s, per second): region, stream copies/bytes, arena bindings, "
           "re-uploaded bytes\n",
           seconds);
    Append(out,
           "  hot window reuse distance in frames (1,2,3,4,5-8,9-16,17+): %llu %llu %llu %llu "
           "%llu %llu %llu\n",
           static_cast<unsigned long long>(histogram[0]),
           static_cast<unsigned long long>(histogram[1]),
           static_cast<unsigned long long>(histogram[2]),
           static_cast<unsigned long long>(histogram[3]),
           static_cast<unsigned long long>(histogram[4]),
           static_cast<unsigned long long>(histogram[5]),
           static_cast<unsigned long long>(histogram[6]));
    for (const auto& [key, region] : regions) {
        const double busy =
            static_cast<double>(region.stream_bytes + region.reuploaded_bytes) * per;
        // The hot window can add up to 256 regions, so those under 1 MB/s are left out: 10 MB
        // copied over 5 s is 2 MB/s and stays.
        if ((key & HotKeyFlag) != 0 && busy < Mega) {
            continue;
        }
        Append(out,
               "  %#012llx: %8.0f copies %8.2f MB, %8.0f arena %8.2f MB bound, %8.2f MB uploads\n",
               static_cast<unsigned long long>(RegionBase(key)),
               static_cast<double>(region.stream_copies) * per,
               static_cast<double>(region.stream_bytes) * per / Mega,
               static_cast<double>(region.arena_bindings) * per,
               static_cast<double>(region.arena_bytes) * per / Mega,
               static_cast<double>(region.reuploaded_bytes) * per / Mega);
    }
    return out;
}

} // namespace VideoCore
