/*
 * Accumulates submit and wait times per call site in one process-wide table and prints them as
 * text. Add folds a measurement into its site's entry; Report takes the whole table, sorted and
 * formatted, and writes it out. One mutex guards the entries, so threads can add waits while a
 * report is being taken.
 */
#include "video_core/renderer_vulkan/device/vk_wait_diagnostics.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "host/switch_rules.h"

namespace Vulkan {
namespace {

constexpr std::string_view OverflowSite = "other wait sites";

std::string_view BaseName(std::string_view path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

double Millis(u64 ns) {
    return static_cast<double>(ns) / 1000000.0;
}

} // namespace

bool WaitDiagnostics::Enabled() {
    static const bool enabled =
        Host::SwitchOn(std::getenv("TARVEX_PERF_DIAG"), Host::SwitchRule::BeginsWithOne);
    return enabled;
}

WaitDiagnostics& WaitDiagnostics::Get() {
    static WaitDiagnostics table;
    return table;
}

void WaitDiagnostics::Add(std::string_view file, u32 line, u64 submit_ns, u64 wait_ns) {
    std::scoped_lock lock{mutex};
    const auto last = entries.end() - 1;
    auto it = std::find_if(entries.begin(), last, [&](const Entry& e) {
        // Slots fill from the front and are emptied together, so reaching an unused one proves
        // that the site has no entry further on.
        return e.wait_count == 0 || (e.site_line == line && e.site_file == file);
    });
    if (it == last) {
        it->site_file = OverflowSite;
    } else {
        it->site_file = file;
        it->site_line = line;
    }
    it->wait_count += 1;
    it->submit_ns += submit_ns;
    it->wait_ns += wait_ns;
    it->max_wait_ns = std::max(it->max_wait_ns, wait_ns);
}

std::vector<std::string> WaitDiagnostics::TakeReport() {
    std::array<Entry, NumEntries> copy;
    {
        // Copying and clearing under one lock keeps a concurrent Add from being lost or reported
        // twice; sorting and formatting then run without blocking callers.
        std::scoped_lock lock{mutex};
        copy = entries;
        entries = {};
    }
    std::stable_sort(copy.begin(), copy.end(), [](const Entry& a, const Entry& b) {
        return a.submit_ns + a.wait_ns > b.submit_ns + b.wait_ns;
    });
    std::vector<std::string> lines;
    for (const Entry& e : copy) {
        if (e.wait_count == 0) {
            continue;
        }
        lines.push_back(fmt::format("Wait profile: {}:{}; {} calls, CPU submit {:.3f} ms, "
                                    "semaphore wait {:.3f} ms, max wait {:.3f} ms\n",
                                    BaseName(e.site_file), e.site_line, e.wait_count,
                                    Millis(e.submit_ns), Millis(e.wait_ns), Millis(e.max_wait_ns)));
    }
    return lines;
}

void WaitDiagnostics::Report() {
    if (!Enabled()) {
        return;
    }
    for (const std::string& line : Get().TakeReport()) {
        std::fputs(line.c_str(), stdout);
    }
}

} // namespace Vulkan
