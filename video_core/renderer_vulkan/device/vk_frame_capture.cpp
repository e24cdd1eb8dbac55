/*
 * Records the passes and dispatches between two passes that draw to a display buffer, and writes
 * them as one text file. Sampled and Buffer just queue what they are given; the next recorded Draw
 * or Dispatch moves the queue into the latest entry, so they must be called before the draw they
 * describe. BeginPass opens entries and also starts and ends recording, which is state 2. On the
 * flip path, OnFlip turns a request or a trigger file into state 1. Entries and queues have no
 * lock, while the display buffers and the result text have a mutex each.
 */
#include "video_core/renderer_vulkan/device/vk_frame_capture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/port_stats.h"
#include "common/path_util.h"
#include "common/whole_file.h"
#include "video_core/renderer_vulkan/device/vk_format_name.h"
#include "video_core/texture_cache/image_info.h"

namespace Vulkan::FrameCapture {

namespace {

constexpr u32 ListSize = 16;
constexpr std::size_t MaxPendingSampled = 64;
constexpr std::size_t MaxSampled = 32;
constexpr std::size_t MaxShaders = 8;
constexpr u32 MaxBufferDumps = 4;

std::mutex display_mutex;
std::vector<u64> display_buffers; // every address, under display_mutex
// The first addresses, each stored before the count that publishes it.
std::array<std::atomic<u64>, ListSize> display_list{};
std::atomic<u32> display_count{0};
// Set once more addresses than the list holds are registered: only then can
// a miss in the list be a hit in display_buffers.
std::atomic<bool> display_overflow{false};

struct Target {
    u64 address = 0;
    u32 format = 0;
    u32 width = 0;
    u32 height = 0;
    u64 image_number = 0;
    bool operator==(const Target&) const = default;
};

struct Use {
    Target target;
    bool written = false;
    bool operator==(const Use&) const = default;
};

enum class Kind : u8 { Pass = 0, Compute = 1 };

// One block of the output file: a render pass with its draws, or a run of consecutive dispatches
// of one shader. frame and sequence belong to its first draw or dispatch and mean something only
// if has_position is set; colors, depth and indices stay empty for compute.
struct Entry {
    Kind kind = Kind::Pass;
    bool has_position = false;
    u64 frame = 0;
    u64 sequence = 0;
    std::vector<Target> colors;
    Target depth;
    u32 count = 0;
    u64 indices = 0;
    std::vector<u64> shaders;
    std::vector<Use> sampled;
    std::string label;
    std::string note;
    std::vector<std::string> buffer_dumps;
};

// Recording state: the rasterizer's recording path only, one call at a time.
std::vector<Entry> entries;
std::vector<Use> pending_sampled;
std::vector<std::string> pending_buffers;
// TARVEX_DIAG_SAMPLED's two lists: the images in sequence, and the same
// for the once-each test.
std::vector<u64> diag_sampled;
std::unordered_set<u64> diag_sampled_seen;
bool pass_open = false;
u64 last_frame = 0;
u32 sequence = 0;
std::atomic<u64> last_presented{0}; // written on the flip path

std::atomic<bool> requested{false};
std::once_flag trigger_once;
std::string trigger;

std::mutex result_mutex;
std::string result;

void SetResult(std::string text) {
    std::printf("Frame capture: %s\n", text.c_str());
    std::fflush(stdout);
    std::scoped_lock lock{result_mutex};
    result = std::move(text);
}

// A null info gives an empty Target, whose address 0 is what Describe prints as a dash.
Target TargetOf(const VideoCore::ImageInfo* info, u64 image_number) {
    if (info == nullptr) {
        return {};
    }
    return {info->guest_address, static_cast<u32>(info->pixel_format), info->width, info->height,
            image_number};
}

std::string Describe(const Target& target) {
    if (target.address == 0) {
        return "-";
    }
    const std::string format = FormatName(static_cast<vk::Format>(target.format));
    if (target.image_number != 0) {
        return fmt::format("img#{} {:#x} {} {}x{}", target.image_number, target.address, format,
                           target.width, target.height);
    }
    return fmt::format("{:#x} {} {}x{}", target.address, format, target.width, target.height);
}

// The caller must hold display_mutex, as AddDisplayBuffer, IsDisplayBuffer and BeginPass do.
bool Listed(u64 address) {
    return std::ranges::find(display_buffers, address) != display_buffers.end();
}

void ClearLists() {
    entries.clear();
    pending_sampled.clear();
    pending_buffers.clear();
}

// Shaders are kept in order of first use without repeats, so pairs are not preserved: draws with A
// and P, then A and Q, give A P Q.
void AddShader(Entry& entry, u64 hash) {
    if (entry.shaders.size() < MaxShaders &&
        std::ranges::find(entry.shaders, hash) == entry.shaders.end()) {
        entry.shaders.push_back(hash);
    }
}

// What the entry's latest draw or dispatch used: the images queued since
// the one before, and its buffers while the entry has had four or fewer.
void TakePending(Entry& entry) {
    for (const Use& use : pending_sampled) {
        if (entry.sampled.size() < MaxSampled &&
            std::ranges::find(entry.sampled, use) == entry.sampled.end()) {
            entry.sampled.push_back(use);
        }
    }
    pending_sampled.clear();
    // Draw and Dispatch raise count before calling TakePending, so the buffers of draws 1 to 4 are
    // kept and those of draw 5 onward are dropped.
    if (entry.count <= MaxBufferDumps) {
        for (std::string& text : pending_buffers) {
            entry.buffer_dumps.push_back(std::move(text));
        }
    }
    pending_buffers.clear();
}

std::filesystem::path Folder() {
    const char* dir = std::getenv("TARVEX_CAPTURE_DIR");
    if (dir != nullptr && dir[0] != '\0') {
        return dir;
    }
    return Common::FS::GpuUserFolder() / "captures";
}

std::filesystem::path FileName() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
    // The counter keeps two captures in the same second apart, with names ending in _1 and _2 for
    // example.
    return fmt::format("frame_{}_{}.txt", stamp, ++sequence);
}

void WriteEntry(std::FILE* file, u32 number, const Entry& entry) {
    char position[48] = "";
    if (entry.has_position) {
        std::snprintf(position, sizeof(position), " (frame %llu seq %llu)",
                      static_cast<unsigned long long>(entry.frame),
                      static_cast<unsigned long long>(entry.sequence));
    }
    if (entry.kind == Kind::Pass) {
        std::fprintf(file, "\n#%u%s PASS draws %u (indices %llu), vs/ps", number, position,
                     entry.count, static_cast<unsigned long long>(entry.indices));
    } else {
        std::fprintf(file, "\n#%u%s COMPUTE dispatches %u, cs", number, position, entry.count);
    }
    for (const u64 hash : entry.shaders) {
        std::fprintf(file, " %016llx", static_cast<unsigned long long>(hash));
    }
    std::fprintf(file, "\n");
    // Empty slots are printed too, as a dash, so the number after "color" stays the attachment's
    // slot.
    for (std::size_t i = 0; i < entry.colors.size(); ++i) {
        std::fprintf(file, "  color%zu %s\n", i, Describe(entry.colors[i]).c_str());
    }
    if (entry.kind == Kind::Pass) {
        std::fprintf(file, "  depth  %s\n", Describe(entry.depth).c_str());
    }
    if (!entry.label.empty()) {
        std::fprintf(file, "  %s\n", entry.label.c_str());
    }
    for (const Use& use : entry.sampled) {
        std::fprintf(file, "  %s %s\n", use.written ? "writes " : "samples",
                     Describe(use.target).c_str());
    }
    if (!entry.note.empty()) {
        std::fprintf(file, "  note: %s\n", entry.note.c_str());
    }
    for (const std::string& dump : entry.buffer_dumps) {
        std::fprintf(file, "%s\n", dump.c_str());
    }
}

void Write() {
    const std::filesystem::path folder = Folder();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    const std::filesystem::path path = folder / FileName();
    const auto failed = [&path] {
        std::printf("Frame capture: cannot write %s\n", path.c_str());
        SetResult("Capture failed: cannot write " + path.string());
    };
    // Written under another name and renamed once whole: a tool watching the
    // folder never reads half a capture.
    Common::FS::WholeFileWriter whole{path, Common::FS::Durability::Unsynced};
    std::FILE* file = nullptr;
    if (whole.Error() == 0) {
        file = file_opener != nullptr ? file_opener(whole.TemporaryPath().c_str())
                                      : whole.OpenStream();
    }
    if (file == nullptr) {
        failed();
        return;
    }
    std::fprintf(file, "presented buffer %#llx, flip %llu\n",
                 static_cast<unsigned long long>(last_presented.load()),
                 static_cast<unsigned long long>(PortStats::flips.load()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        WriteEntry(file, static_cast<u32>(i), entries[i]);
    }
    // A full disk or a file-size limit fails a write or the last flush: a
    // cut-off file is no capture.
    const bool write_failed = std::ferror(file) != 0;
    // fclose is evaluated first, so the stream is closed on either outcome and its last flush is
    // checked; ferror had to be read earlier, since the stream is gone afterwards. Commit runs
    // only if both passed, so a cut-off file is not committed.
    if (std::fclose(file) != 0 || write_failed || whole.Commit() != 0) {
        failed();
        return;
    }
    std::printf("Frame capture: %zu passes written to %s\n", entries.size(), path.c_str());
    SetResult(fmt::format("Frame captured ({} passes): {}", entries.size(), path.string()));
}

void Arm() {
    std::printf("Frame capture: armed\n");
    std::fflush(stdout);
    state = 1;
}

} // namespace

// A new address goes into display_buffers, and into the lock-free list while that has room: the
// 17th distinct address just sets display_overflow. The mutex admits one writer at a time, so
// count can be read relaxed; the release store pairs with the acquire in IsDisplayBuffer, which
// then sees the address in that slot.
void AddDisplayBuffer(u64 address) {
    std::scoped_lock lock{display_mutex};
    if (Listed(address)) {
        return;
    }
    display_buffers.push_back(address);
    const u32 count = display_count.load(std::memory_order_relaxed);
    if (count < ListSize) {
        display_list[count].store(address, std::memory_order_relaxed);
        display_count.store(count + 1, std::memory_order_release);
    } else {
        display_overflow.store(true, std::memory_order_release);
    }
}

// Answers from the published list without a lock where it can. With 16 addresses registered a miss
// is final; with 17 a miss takes the mutex and searches the whole vector.
bool IsDisplayBuffer(u64 address) {
    const u32 count = display_count.load(std::memory_order_acquire);
    for (u32 i = 0; i < count; ++i) {
        if (display_list[i].load(std::memory_order_relaxed) == address) {
            return true;
        }
    }
    if (count < ListSize || !display_overflow.load(std::memory_order_acquire)) {
        return false;
    }
    std::scoped_lock lock{display_mutex};
    return Listed(address);
}

void OnFlip(u64 address) {
    last_presented.store(address);
    flips.fetch_add(1);
    std::call_once(trigger_once, [] {
        const char* value = std::getenv("TARVEX_CAPTURE_TRIGGER");
        trigger = value != nullptr ? value : "";
    });
    // A request made while state is not 0 stays in `requested` and is taken by a flip after state
    // returns to 0.
    if (state.load() != 0) {
        return;
    }
    // exchange clears the flag as it reads it, so several requests before one flip arm once. The
    // early return leaves a trigger file in place for a later flip.
    if (requested.exchange(false)) {
        Arm();
        return;
    }
    std::error_code error;
    // symlink_status looks at the link itself, so a dangling link also triggers; removing the path
    // keeps a later idle flip from arming again.
    if (!trigger.empty() &&
        std::filesystem::symlink_status(trigger, error).type() !=
            std::filesystem::file_type::not_found &&
        !error) {
        std::filesystem::remove(trigger, error);
        Arm();
    }
}

// The text is set before the flag: the other way round, a quick capture could have its result
// overwritten by this message.
void Request() {
    SetResult("Capturing the next frame...");
    requested.store(true);
}

std::string LastResult() {
    std::scoped_lock lock{result_mutex};
    return result;
}

// Restarts the draw and dispatch counters when the flip count has moved since the last call. Two
// flips between polls cause one reset, and a poll without a new flip changes nothing.
void Poll() {
    const u64 now = flips.load(std::memory_order_relaxed);
    if (now != last_frame) {
        last_frame = now;
        draw_seq = 0;
        dispatch_seq = 0;
    }
}

void BeginPass(const std::array<const VideoCore::ImageInfo*, 8>& colors,
               const std::array<u64, 8>& color_ids, u32 color_count,
               const VideoCore::ImageInfo* depth, u64 depth_id, std::string label) {
    // The sink is served first because label is moved into the entry further down, and it hears of
    // the pass whatever state is.
    if (pass_sink != nullptr) {
        pass_sink->BeginPass(colors, color_ids, color_count, depth, depth_id, label);
    }
    const u32 count = std::min<u32>(color_count, 8);
    std::vector<Target> targets;
    bool displayed = false;
    {
        std::scoped_lock lock{display_mutex};
        for (u32 i = 0; i < count; ++i) {
            targets.push_back(TargetOf(colors[i], color_ids[i]));
            displayed |= colors[i] != nullptr && Listed(colors[i]->guest_address);
        }
    }
    // True when the pass resumes the latest entry with the same colour targets. A resumed display
    // pass must not count as a new one, or a pass split in two would end the capture at its second
    // half.
    const bool continuation = pass_open && !entries.empty() && entries.back().kind == Kind::Pass &&
                              entries.back().colors == targets;
    if (!continuation && count == 1 && displayed) {
        // Here the recorded span is complete. Write reads the entries, so it runs before
        // ClearLists; the pass that ends the span is not in the file.
        if (state == 2) {
            Write();
            ClearLists();
            state = 0;
            return;
        }
        ClearLists();
        diag_sampled.clear();
        diag_sampled_seen.clear();
        pass_open = false;
        state = 2;
    }
    if (state != 2) {
        pending_sampled.clear();
        pending_buffers.clear();
        return;
    }
    const Target depth_target = TargetOf(depth, depth_id);
    if (continuation && entries.back().depth == depth_target) {
        return;
    }
    Entry entry;
    entry.colors = std::move(targets);
    entry.depth = depth_target;
    entry.label = std::move(label);
    entries.push_back(std::move(entry));
    pass_open = true;
}

void Draw(u64 frame, u64 sequence_number, u64 vs_hash, u64 ps_hash, u32 index_count,
          u32 instances) {
    if (state != 2 || entries.empty() || entries.back().kind != Kind::Pass) {
        return;
    }
    Entry& entry = entries.back();
    if (!entry.has_position) {
        entry.has_position = true;
        entry.frame = frame;
        entry.sequence = sequence_number;
    }
    ++entry.count;
    // An instance count of 0 is taken as one: 6 indices with 100 instances add 600, with 0
    // instances 6.
    entry.indices += u64(index_count) * std::max(1u, instances);
    AddShader(entry, vs_hash);
    AddShader(entry, ps_hash);
    TakePending(entry);
}

void Dispatch(u64 frame, u64 sequence_number, u64 cs_hash, u32 groups_x, u32 groups_y,
              u32 groups_z) {
    if (state != 2) {
        pending_sampled.clear();
        pending_buffers.clear();
        return;
    }
    // A compute entry is made with one shader, so front() exists. Consecutive dispatches of the
    // same shader merge: three in a row give count 3, with the note still showing the first one's
    // group counts.
    if (!entries.empty() && entries.back().kind == Kind::Compute &&
        entries.back().shaders.front() == cs_hash) {
        ++entries.back().count;
    } else {
        Entry entry;
        entry.kind = Kind::Compute;
        entry.has_position = true;
        entry.frame = frame;
        entry.sequence = sequence_number;
        entry.count = 1;
        entry.shaders = {cs_hash};
        entry.note = fmt::format("groups {}x{}x{}", groups_x, groups_y, groups_z);
        entries.push_back(std::move(entry));
    }
    TakePending(entries.back());
    pass_open = false;
}

void Sampled(const VideoCore::ImageInfo& info, u64 image_number, bool written) {
    if (pending_sampled.size() < MaxPendingSampled) {
        pending_sampled.push_back({TargetOf(&info, image_number), written});
    }
}

// Works in any state: insert reports whether the number is new, so the vector keeps first-seen
// order without repeats. BeginPass empties both containers when a display pass starts a recording.
void DiagSampled(u64 image_number) {
    if (diag_sampled_seen.insert(image_number).second) {
        diag_sampled.push_back(image_number);
    }
}

std::vector<u64> DiagSampledImages() {
    return diag_sampled;
}

void Buffer(u64 stage_hash, u32 slot, u64 address, const void* data, u64 size) {
    if (data == nullptr) {
        return;
    }
    std::string text = fmt::format("  buffer stage {:016x} slot {} at {:#x} size {}:", stage_hash,
                                   slot, address, size);
    // Whole floats only: a size of 10 gives 2 values and the last 2 bytes are left out. The
    // heading still gives the full size, even if MaxBufferBytes cuts the values short.
    const u64 values = std::min(size, MaxBufferBytes) / sizeof(float);
    const auto* bytes = static_cast<const u8*>(data);
    for (u64 i = 0; i < values; ++i) {
        if (i % 8 == 0) {
            text += fmt::format("\n    [{:3}]", i);
        }
        float value;
        std::memcpy(&value, bytes + i * sizeof(float), sizeof(float));
        text += fmt::format(" {:12.6g}", value);
    }
    pending_buffers.push_back(std::move(text));
}

// Adds no separator, so the text has to bring its own, and it must not be null. With no entry
// recorded the text is dropped.
void Note(const char* text) {
    if (!entries.empty()) {
        entries.back().note += text;
    }
}

void LogSkipStall(u64 frame, u64 draw, u64 image_number, u64 vs_hash, u64 ps_hash, bool stalled) {
    std::printf("frame %llu draw %llu img#%llu vs/ps %016llx %016llx %s\n",
                static_cast<unsigned long long>(frame), static_cast<unsigned long long>(draw),
                static_cast<unsigned long long>(image_number),
                static_cast<unsigned long long>(vs_hash), static_cast<unsigned long long>(ps_hash),
                stalled ? "STALLED" : "SKIPPED");
    // Flushed at once so the line is out even if the process hangs right after.
    std::fflush(stdout);
}

} // namespace Vulkan::FrameCapture
