#pragma once
// Diagnostics of buffer bindings: the write-watch window, the HTILE fill
// word, and per-region statistics of stream-ring and arena bindings with the
// reuse distance of the hot window's pages.
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/types.h"

namespace VideoCore {

// "TARVEX_GPU_WRITE_WATCH" (hexadecimal) as the start of its 64 KiB window;
// 0 when unset or not a number.
u64 WriteWatchFrom(const char* value);

// The word an HTILE surface reads as when no depth data was ever written
// through a buffer: stencil or not, and bit 0 of its clear mask.
u32 HtileWord(bool stencil, u32 clear_mask);

// Prints the watch line and a backtrace when [address, address + size)
// overlaps the 64 KiB window at watch and fewer than 4 reports were made;
// true when it printed.
bool ReportWatchedWrite(u64 watch, u64 address, u64 size, std::atomic<u32>& reports);

// The first HTILE read of each address prints a line, until 64 addresses
// are known.
class HtileReports {
public:
    static constexpr std::size_t MaxReported = 64;
    // True (after the line) when the address was new.
    bool Note(u64 address, u32 size, u32 word);

private:
    std::mutex mutex;
    std::unordered_map<u64, u32> reported;
};

// Prints "Backtrace (what):" and the caller's return addresses inside the
// program image as offsets from its base, then flushes standard output.
void PrintBacktrace(const char* what);

class BufferStats {
public:
    static constexpr u64 ReportEveryCalls = 4096;
    static constexpr s64 ReportIntervalNs = 5'000'000'000;
    static constexpr u64 HotWindow = 0x104;

    struct Region {
        u64 stream_copies = 0;
        u64 stream_bytes = 0;
        u64 arena_bindings = 0;
        u64 arena_bytes = 0;
        u64 reuploaded_bytes = 0;
    };

    explicit BufferStats(s64 now_ns) : last_report{now_ns} {}

    // 256 MiB regions, 1 MiB ones inside the hot window.
    static u64 RegionKey(u64 address);
    static u64 RegionBase(u64 key);

    // One ObtainBuffer call: the report text when it is due (every 4096th
    // call, at least 5 s after the last), else empty. A report clears the
    // histogram and the regions.
    std::string NoteCall(s64 now_ns);
    // Pages of the hot window bound again in a later GPU frame count by
    // their distance in frames.
    void NoteHotPages(u64 address, u64 size, u64 gpu_frame);
    void NoteStream(u64 address, u64 size);
    void NoteArena(u64 address, u64 size, u64 reuploaded);

    std::string Report(double seconds) const;
    const std::array<u64, 7>& Histogram() const { return histogram; }
    const std::map<u64, Region>& Regions() const { return regions; }

private:
    std::map<u64, Region> regions;
    std::unordered_map<u64, u64> page_frames;
    std::array<u64, 7> histogram{};
    s64 last_report;
    u64 calls = 0;
};

} // namespace VideoCore
