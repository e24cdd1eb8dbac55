// The GPU timestamp profiler: creation by switch, the slot ring, the read
// back and the report.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_timestamp_profiler.h"

namespace Vulkan {

// A second call changes nothing, since an existing instance_ptr ends it early.
void GpuProfiler::Init(const Instance& instance, Scheduler& scheduler) {
    const char* value = std::getenv("TARVEX_GPU_PROFILE");
    if (value == nullptr || value[0] != '1' || instance_ptr != nullptr) {
        return;
    }
    // Never destroyed: it is reached through instance_ptr until the end.
    instance_ptr = new TimestampProfiler(instance, scheduler);
}

// Each slot owns SlotQueries consecutive queries of one pool: query q of slot s is number s *
// SlotQueries + q.
TimestampProfiler::TimestampProfiler(const Instance& instance, Scheduler& scheduler_, Clock clock_)
    : GpuProfiler{&scheduler_}, device{instance.GetDevice()}, clock{std::move(clock_)} {
    totals.max_load_factor(1.0f);
    label_names.max_load_factor(1.0f);
    last_print = clock();
    const vk::QueryPoolCreateInfo info{{}, vk::QueryType::eTimestamp, Slots * SlotQueries};
    Check<"create timestamp query pool">(device.createQueryPool(&info, nullptr, &query_pool));
    // Queries must be reset before their first write; this host reset needs no command buffer.
    device.resetQueryPool(query_pool, 0, Slots * SlotQueries);
    timestamp_period = instance.GetProperties().limits.timestampPeriod;
    for (std::vector<u64>& list : labels) {
        list.reserve(SlotQueries);
    }
    std::printf("GPU profile: on (timestamp period %.2f ns)\n", double(timestamp_period));
    std::fflush(stdout);
}

TimestampProfiler::~TimestampProfiler() {
    device.destroyQueryPool(query_pool);
}

// At eAllCommands the stamp waits for the earlier commands to finish, so the gap between two
// stamps covers the work recorded between them.
void TimestampProfiler::RecordTimestamp(u32 query) {
    scheduler->Record([pool = query_pool, query](vk::CommandBuffer cmd) {
        cmd.writeTimestamp2(vk::PipelineStageFlagBits2::eAllCommands, pool, query);
    });
}

void TimestampProfiler::WriteTimestamp(u64 label) {
    // The last query of a slot stays free for the end marker.
    if (counts[slot] >= SlotQueries - 1) {
        // A full slot drops the label and leaves current_label alone, so later work counts to the
        // last label taken.
        return;
    }
    scheduler->EndRendering();
    // Count and label list grow together: label i runs from stamp i to stamp i + 1.
    const u32 index = counts[slot]++;
    labels[slot].push_back(label);
    current_label = label;
    RecordTimestamp(slot * SlotQueries + index);
}

// Adds the end marker that bounds the last label: two labels make counts 3, three stamps around
// two intervals. The tick kept here is what BeginFrame waits for before the slot is used again. An
// empty slot gets no marker and never becomes pending.
void TimestampProfiler::CloseSlot() {
    const u32 count = counts[slot];
    if (count == 0 || count >= SlotQueries) {
        return;
    }
    scheduler->EndRendering();
    RecordTimestamp(slot * SlotQueries + count);
    counts[slot] = count + 1;
    pending[slot] = true;
    end_ticks[slot] = scheduler->CurrentTick();
}

void TimestampProfiler::BeginFrame() {
    // Results are read with a wait, which never ends for commands not yet
    // submitted: the slot about to be reused is submitted and done first.
    // Any timestamp its submission marks still lands in the current slot.
    const u32 next = (slot + 1) % Slots;
    if (pending[next]) {
        scheduler->Wait(end_ticks[next]);
    }
    CloseSlot();
    slot = next;
    // Only now are the old results read; the reset after it would destroy them.
    if (pending[slot]) {
        Collect(slot);
    }
    if (counts[slot] != 0) {
        device.resetQueryPool(query_pool, slot * SlotQueries, counts[slot]);
    }
    counts[slot] = 0;
    labels[slot].clear();
    pending[slot] = false;
    Print();
}

// With n = 3, the first label gets stamps[1] - stamps[0] and the second stamps[2] - stamps[1]. A
// failed read leaves the frame out of both the totals and the frame count, so the averages still
// agree.
void TimestampProfiler::Collect(u32 index) {
    const u32 n = counts[index];
    std::vector<u64> stamps(n);
    const vk::Result result = device.getQueryPoolResults(
        query_pool, index * SlotQueries, n, n * sizeof(u64), stamps.data(), sizeof(u64),
        vk::QueryResultFlagBits::e64 | vk::QueryResultFlagBits::eWait);
    if (result != vk::Result::eSuccess) {
        return;
    }
    const std::vector<u64>& list = labels[index];
    for (u32 i = 0; i + 1 < n; ++i) {
        Total& total = totals[list[i]];
        // Ticks times nanoseconds per tick, divided down to milliseconds: 50,000 ticks of 10 ns
        // are 0.5 ms.
        total.ms += double(timestamp_period) * double(stamps[i + 1] - stamps[i]) / 1'000'000.0;
        ++total.count;
    }
    ++frames;
}

// Averages over the frames collected since the last report, then starts again from zero. The sum
// takes in labels beyond the printed ones. label_names is kept, because Mark names a label only
// once.
void TimestampProfiler::Print() {
    const auto now = clock();
    if (now - last_print < ReportEvery || frames == 0) {
        return;
    }
    last_print = now;
    std::vector<std::pair<u64, Total>> sorted{totals.begin(), totals.end()};
    std::ranges::sort(sorted,
                      [](const auto& a, const auto& b) { return a.second.ms > b.second.ms; });
    double sum = 0.0;
    for (const auto& entry : sorted) {
        sum += entry.second.ms;
    }
    const double per_frame = double(frames);
    std::printf("GPU profile: %.2f ms/frame over %llu frames, %zu labels\n", sum / per_frame,
                static_cast<unsigned long long>(frames), sorted.size());
    for (std::size_t i = 0; i < std::min(ReportedLabels, sorted.size()); ++i) {
        const auto& [label, total] = sorted[i];
        std::printf("  %6.3f ms/frame %5.1f/frame  %s\n", total.ms / per_frame,
                    double(total.count) / per_frame, label_names[label].c_str());
    }
    std::fflush(stdout);
    totals.clear();
    frames = 0;
}

} // namespace Vulkan
