#pragma once
// Per-call-site statistics of scheduler waits (TARVEX_PERF_DIAG=1): how long
// callers spent submitting before a wait and how long they blocked. The
// table is printed, worst site first, and emptied at each report.

#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace Vulkan {

class WaitDiagnostics {
public:
    static constexpr std::size_t NumEntries = 64;

    struct Entry {
        std::string_view site_file;
        u32 site_line = 0;
        u32 wait_count = 0;
        u64 submit_ns = 0;
        u64 wait_ns = 0;
        u64 max_wait_ns = 0;
    };

    static bool Enabled();
    static WaitDiagnostics& Get();
    // Prints the table to standard output and empties it (when enabled).
    static void Report();

    // The file text must outlive the table (a source location's does).
    void Add(std::string_view file, u32 line, u64 submit_ns, u64 wait_ns);
    // The report's lines, worst site first; empties the table.
    std::vector<std::string> TakeReport();

private:
    std::mutex mutex;
    std::array<Entry, NumEntries> entries{};
};

} // namespace Vulkan
