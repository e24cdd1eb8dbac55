// The first frames of a one-draw guest (bench/first_frames/guest.c) through
// the whole program on the machine's Vulkan device: start to the first flip,
// the worst of the first 10 frames beside the median of frames 11-60, and
// the peak resident memory beside the program that only opens the Vulkan
// device (--vulkan-only: the driver's own floor) and beside the same guest
// with the GPU side off (--cpu-only). Each round runs the three, one after
// the other, each from a fresh user folder and with no settings file (object
// motion and frame generation at their defaults); the figures are medians
// over the rounds. Needs a display (xvfb-run -a).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_timing.h"

// POSIX leaves it to the program to declare this; RunProbe copies the child's environment from it.
extern char** environ;

namespace {

using Bench::Median;

constexpr int Rounds = 5;
// Must equal the guest's FRAMES, since RunProbe refuses a GPU run that reports any other number of
// frames.
constexpr int Frames = 60;
// Must stay below Frames, or no frames are left for the steady median.
constexpr int EarlyFrames = 10;

// What one run yields. The flip figures are filled from the guest's frame lines, which only the
// GPU mode prints; the other two modes leave them zero or empty and are read for memory and
// faults.
struct Run {
    double first_flip_ms = 0; // spawn to the line of frame 0
    std::vector<double> frame_ms;
    int late = 0; // flips that did not come within the guest's 5 s
    double peak_rss_mib = 0;
    long minor_faults = 0;
};

struct FrameLine {
    int index = -1;
    unsigned long long submit_us = 0;
    unsigned long long flip_us = 0;
    bool late = false;
};

// An on-time line converts three numbers and a late one also the word after them, so three is
// enough: "first_frames: frame 3 submit 1000 flip 17667 late" converts four and leaves "late" in
// rest. Lines such as "first_frames: done" convert nothing and give nullopt.
std::optional<FrameLine> ParseFrame(const std::string& line) {
    FrameLine f;
    char rest[32] = {};
    if (std::sscanf(line.c_str(), "first_frames: frame %d submit %llu flip %llu%31s", &f.index,
                    &f.submit_us, &f.flip_us, rest) < 3) {
        return std::nullopt;
    }
    f.late = std::strcmp(rest, "late") == 0;
    return f;
}

// Frame i lasts from the previous flip (from its own submission for the
// first) to its flip event.
std::vector<double> FrameTimes(const std::vector<FrameLine>& lines) {
    std::vector<double> ms;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // With a first submission at 1000 us and flips at 21000 and 38000 us, the frames last 20
        // ms and 17 ms. The subtraction is unsigned, so the times must not run backwards. A late
        // frame ends where the guest gave up waiting.
        const unsigned long long from = i == 0 ? lines[0].submit_us : lines[i - 1].flip_us;
        ms.push_back(double(lines[i].flip_us - from) / 1000.0);
    }
    return ms;
}

enum class Mode { Gpu, CpuOnly, VulkanOnly };

// The leading space lets the text follow "tarvex-probe" directly in the error message.
const char* ModeName(Mode mode) {
    return mode == Mode::Gpu ? "" : mode == Mode::CpuOnly ? " --cpu-only" : " --vulkan-only";
}

// Runs the probe once to its end and gathers its figures. Any failure, from the folder to an
// incomplete guest run, gives nullopt, and main then stops without a summary.
std::optional<Run> RunProbe(const std::string& boot, Mode mode) {
    // mkdtemp writes the folder's name over the X's, so this has to be a writable array and not a
    // string literal pointer.
    char pattern[] = "/tmp/tarvex-first-frames-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return std::nullopt;
    }
    const std::filesystem::path folder = pattern;
    // A fresh user folder (no pipelines stored by an earlier run) and no
    // settings file.
    const std::string user_env = "TARVEX_GPU_USER_DIR=" + (folder / "gpu").string();
    const std::string config_env = "TARVEX_CONFIG=" + (folder / "none.ini").string();
    // The caller's own TARVEX_ variables are dropped, so that none of them reaches the probe
    // beside the two set here. The vector holds bare pointers: both strings must live until the
    // spawn.
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "TARVEX_", 7) != 0) {
            env.push_back(*e);
        }
    }
    env.push_back(const_cast<char*>(user_env.c_str()));
    env.push_back(const_cast<char*>(config_env.c_str()));
    env.push_back(nullptr);
    const std::string user = (folder / "user").string();
    std::vector<std::string> args = {TARVEX_PROBE_PATH, boot, "--timeout", "0", "--user", user};
    // The whole argument list is replaced here, since this mode gets no guest, user folder or
    // timeout.
    if (mode == Mode::VulkanOnly) {
        args = {TARVEX_PROBE_PATH, "--vulkan-only"};
    } else if (mode == Mode::CpuOnly) {
        args.push_back("--cpu-only");
    } else {
        args.insert(args.end(), {"--guest-arg", "gpu"});
    }
    // These point into the strings of args, so they are taken only once args has its final
    // contents.
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        std::perror("pipe");
        return std::nullopt;
    }
    // The child writes its standard output to the pipe and its error output to /dev/null.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Taken before the spawn, so that the time to the first flip includes the start of the
    // process.
    const double start = Bench::Now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go before the loop below, or read would never see
    // the end of the output.
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        // posix_spawn returns the error number itself, so the message comes from that and not from
        // errno.
        std::fprintf(stderr, "tarvex-probe did not start: %s\n", std::strerror(spawned));
        return std::nullopt;
    }

    Run run;
    std::vector<FrameLine> lines;
    bool done = false;
    std::string pending;
    char chunk[4096];
    // A chunk may end inside a line or hold several. Whole lines are cut off the front of pending,
    // and the rest waits for the next chunk. All lines of one chunk share the arrival time now.
    for (ssize_t n; (n = read(pipe_fds[0], chunk, sizeof(chunk))) > 0;) {
        const double now = Bench::Now();
        pending.append(chunk, std::size_t(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            done |= line == "first_frames: done";
            if (const auto frame = ParseFrame(line)) {
                if (lines.empty()) {
                    // Host time at which the line arrived, because the guest's own process times
                    // cannot be set against start.
                    run.first_flip_ms = (now - start) * 1000.0;
                }
                run.late += frame->late ? 1 : 0;
                lines.push_back(*frame);
            } else if (line.rfind("first_frames: FAIL", 0) == 0) {
                std::fprintf(stderr, "%s\n", line.c_str());
            }
        }
    }
    close(pipe_fds[0]);
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child, where RUSAGE_CHILDREN would mix in the runs before
    // it. The pipe was read to its end first, so the child cannot be stuck on a full one.
    wait4(pid, &status, 0, &usage);
    std::filesystem::remove_all(folder);
    // Only a guest says it is done.
    done |= mode == Mode::VulkanOnly;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !done) {
        std::fprintf(stderr, "tarvex-probe%s ended with status %d%s\n", ModeName(mode),
                     WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                     done ? "" : " before the guest finished");
        return std::nullopt;
    }
    // main splits the frame times at EarlyFrames without a check of its own, and relies on the
    // full count.
    if (mode == Mode::Gpu && lines.size() != Frames) {
        std::fprintf(stderr, "the guest reported %zu frames of %d\n", lines.size(), Frames);
        return std::nullopt;
    }
    run.frame_ms = FrameTimes(lines);
    // Linux gives ru_maxrss in KiB: 204800 becomes 200 MiB.
    run.peak_rss_mib = double(usage.ru_maxrss) / 1024.0;
    run.minor_faults = usage.ru_minflt;
    return run;
}

// The largest of v[from] up to but not including v[to]; to must not exceed the size. An empty
// range gives 0.
double Worst(const std::vector<double>& v, std::size_t from, std::size_t to) {
    double worst = 0;
    for (std::size_t i = from; i < to; ++i) {
        worst = std::max(worst, v[i]);
    }
    return worst;
}

} // namespace

int main() {
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "first_frames_bench needs a display: run it under xvfb-run -a\n");
        return 1;
    }
    const std::string boot = FIRST_FRAMES_GUEST;
    std::vector<double> first_flip, worst_early, steady, rss, rss_cpu, rss_vulkan, faults,
        faults_cpu;
    int late = 0;
    for (int round = 0; round < Rounds; ++round) {
        const std::optional<Run> gpu = RunProbe(boot, Mode::Gpu);
        const std::optional<Run> cpu = RunProbe(boot, Mode::CpuOnly);
        const std::optional<Run> vulkan = RunProbe(boot, Mode::VulkanOnly);
        if (!gpu || !cpu || !vulkan) {
            return 1;
        }
        const std::vector<double>& ms = gpu->frame_ms;
        // Frames 11-60, 50 values.
        const std::vector<double> later(ms.begin() + EarlyFrames, ms.end());
        first_flip.push_back(gpu->first_flip_ms);
        worst_early.push_back(Worst(ms, 0, EarlyFrames));
        steady.push_back(Median(later));
        rss.push_back(gpu->peak_rss_mib);
        rss_cpu.push_back(cpu->peak_rss_mib);
        rss_vulkan.push_back(vulkan->peak_rss_mib);
        faults.push_back(double(gpu->minor_faults));
        faults_cpu.push_back(double(cpu->minor_faults));
        // A sum over the rounds, unlike the other figures, so that a single late flip still shows.
        late += gpu->late;
        std::printf("round %d: first flip %.0f ms, worst early frame %.1f ms, steady %.1f ms, "
                    "peak RSS %.0f MiB (--vulkan-only %.0f MiB, --cpu-only %.0f MiB), minor "
                    "faults %ld (%ld)\n",
                    round + 1, gpu->first_flip_ms, worst_early.back(), steady.back(),
                    gpu->peak_rss_mib, vulkan->peak_rss_mib, cpu->peak_rss_mib, gpu->minor_faults,
                    cpu->minor_faults);
    }
    const double early = Median(worst_early);
    const double median = Median(steady);
    const double peak = Median(rss);
    const double peak_cpu = Median(rss_cpu);
    const double peak_vulkan = Median(rss_vulkan);
    std::printf("one draw a frame into a 256x256 linear target, %d frames; medians of %d rounds; "
                "flips later than 5 s: %d\n",
                Frames, Rounds, late);
    std::printf("minor page faults %.0f, with --cpu-only %.0f\n", Median(faults),
                Median(faults_cpu));
    std::printf("start to first flip: %.0f ms\n", Median(first_flip));
    // The ratio is taken between the two medians, not as a median of each round's ratio: 30 ms
    // against 10 ms gives 3.00. The aims are only printed; missing one does not change the exit
    // status.
    std::printf("worst of frames 1-%d %.1f ms, median of frames %d-%d %.1f ms: ratio %.2f "
                "(aim: at most 3)\n",
                EarlyFrames, early, EarlyFrames + 1, Frames, median, early / median);
    std::printf("peak RSS %.0f MiB, --vulkan-only alone %.0f MiB: ratio %.2f (aim: at most 2)\n",
                peak, peak_vulkan, peak / peak_vulkan);
    std::printf("peak RSS with --cpu-only %.0f MiB: ratio %.2f\n", peak_cpu, peak / peak_cpu);
    return 0;
}
