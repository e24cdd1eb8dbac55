// The demo's game-shaped frame (a five-target G-buffer scene pass with
// depth, the lighting pass, the UI pass and the display pass) through the
// whole program, as scripts/run-demo.sh runs it, at output 2560x1440:
// scaled (preset 1: the scene at 1706x960, then FSR 3.1) against native
// (preset 0, the default: the scene at 2560x1440), the other settings at
// their defaults. The scene is drawn with the demo's heavy lighting shader
// (guest argument "heavy", demo/ps_gbuffer_heavy.s) and with its light
// one. Each round runs the four, one after the other; a run's figure is
// the median flip-to-flip time after its first 10 frames, and the GPU
// profiler (TARVEX_GPU_PROFILE=1) gives each pass's share of those frames.
// The figures are medians over the rounds. Needs a display of the output's
// size (xvfb-run -a -s "-screen 0 2560x1440x24").
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_timing.h"

extern char** environ;

namespace {

using Bench::Median;

constexpr int Rounds = 3;
constexpr int EarlyFrames = 10;
constexpr int MeasuredFrames = 6;
constexpr const char* Output = "2560x1440";
// The labels of the passes the aims compare (the profiler's own texts).
constexpr const char* Fsr3Label = "upscaler RunScaled (FSR)";
constexpr const char* Fsr1Label = "presenter FSR 1 (EASU, RCAS)";

struct Mode {
    const char* name;
    bool heavy;
    int preset;
};

// Per label, its milliseconds and marks summed over the reported frames.
struct Profile {
    std::map<std::string, double> ms;
    double frames = 0;

    double PerFrame(const std::string& label) const {
        const auto it = ms.find(label);
        return it == ms.end() || frames == 0 ? 0.0 : it->second / frames;
    }
};

struct Run {
    double frame_ms = 0; // median after the early frames
    Profile profile;
};

std::string Text(const std::filesystem::path& path) {
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, {}};
}

// FNV-1a over a program's 32-bit words, as the demo names its programs and
// run-demo.sh gives the UI draw's and the upscale point's.
std::string ProgramHash(const std::filesystem::path& path) {
    const std::string bytes = Text(path);
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        std::uint32_t word = 0;
        std::memcpy(&word, bytes.data() + i, 4);
        hash = (hash ^ word) * 16777619u;
    }
    char text[16];
    std::snprintf(text, sizeof(text), "%08x", hash);
    return text;
}

// The scene pass's labels: the passes with five colour targets bound (a
// draw with more slots, the rest unbound ("-"), opens a pass of its own).
bool ScenePass(const std::string& label) {
    const std::size_t open = label.find('[');
    const std::size_t close = label.find(']');
    if (label.rfind("pass ", 0) != 0 || open == std::string::npos || close == std::string::npos) {
        return false;
    }
    const std::string targets = label.substr(open + 1, close - open - 1);
    const auto entries = std::count(targets.begin(), targets.end(), ' ');
    const auto unbound = std::count(targets.begin(), targets.end(), '-');
    return entries - unbound == 5;
}

std::string Ms(double ms) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f ms", ms);
    return text;
}

double ScenePassMs(const Profile& profile) {
    double ms = 0;
    for (const auto& [label, total] : profile.ms) {
        if (ScenePass(label)) {
            ms += total;
        }
    }
    return profile.frames == 0 ? 0.0 : ms / profile.frames;
}

// Reads the program's output: the demo's flip times and the profiler's
// reports printed after the early frames.
struct OutputReader {
    std::vector<unsigned long long> flips_us;
    Profile profile;
    bool passed = false;
    double report_frames = 0; // of the report being read

    void Line(const std::string& line) {
        int frame = 0;
        unsigned long long us = 0;
        if (std::sscanf(line.c_str(), "demo: frame %d flipped at %llu", &frame, &us) == 2) {
            flips_us.push_back(us);
            return;
        }
        passed |= line.rfind("demo: all checks passed", 0) == 0;
        double per_frame = 0;
        unsigned long long frames = 0;
        if (std::sscanf(line.c_str(), "GPU profile: %lf ms/frame over %llu frames", &per_frame,
                        &frames) == 2) {
            // A report covers the frames read back since the last one:
            // the reports printed after the early frames count (the first
            // of them may reach back into the last early frames).
            report_frames = flips_us.size() > EarlyFrames ? double(frames) : 0.0;
            profile.frames += report_frames;
            return;
        }
        double ms = 0, marks = 0;
        int name_at = 0;
        if (report_frames > 0 &&
            std::sscanf(line.c_str(), " %lf ms/frame %lf/frame %n", &ms, &marks, &name_at) == 2 &&
            name_at > 0) {
            profile.ms[line.substr(std::size_t(name_at))] += ms * report_frames;
        }
    }
};

std::optional<Run> RunDemo(const Mode& mode, int frames) {
    char pattern[] = "/tmp/tarvex-scaled-frame-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return std::nullopt;
    }
    const std::filesystem::path folder = pattern;
    const std::filesystem::path demo = DEMO_DIR;
    {
        std::ofstream settings{folder / "settings.ini"};
        settings << "output_res=" << Output << "\npreset=" << mode.preset << "\n";
    }
    // As run-demo.sh: pipelines built before their first draw, the demo's
    // UI program and upscale point named, a fresh user folder; no frame
    // dumps or read-backs, which are the script's checks, not the frame.
    std::vector<std::string> own = {"TARVEX_CONFIG=" + (folder / "settings.ini").string(),
                                    "TARVEX_GPU_USER_DIR=" + (folder / "gpu").string(),
                                    "TARVEX_GPU_PROFILE=1",
                                    "TARVEX_ASYNC_SHADERS=0",
                                    "TARVEX_UI_TRIGGER_VS=" + ProgramHash(demo / "vs_ui.bin"),
                                    "TARVEX_UPSCALE_BEFORE_CS=" +
                                        ProgramHash(demo / "cs_upscale_point.bin")};
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "TARVEX_", 7) != 0) {
            env.push_back(*e);
        }
    }
    for (std::string& e : own) {
        env.push_back(e.data());
    }
    env.push_back(nullptr);
    std::vector<std::string> args = {TARVEX_PROBE_PATH, (demo / "demo.bin").string(),
                                     "--timeout",       "0",
                                     "--app0",          (demo / "app0").string(),
                                     "--user",          (folder / "user").string(),
                                     "--guest-arg",     "videoout",
                                     "--guest-arg",     "frame-times",
                                     "--guest-arg",     "frames=" + std::to_string(frames)};
    if (mode.heavy) {
        args.insert(args.end(), {"--guest-arg", "heavy"});
    }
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
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        std::fprintf(stderr, "tarvex-probe did not start: %s\n", std::strerror(spawned));
        return std::nullopt;
    }
    OutputReader reader;
    std::string pending;
    char chunk[4096];
    for (ssize_t n; (n = read(pipe_fds[0], chunk, sizeof(chunk))) > 0;) {
        pending.append(chunk, std::size_t(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            reader.Line(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::filesystem::remove_all(folder);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !reader.passed) {
        std::fprintf(stderr, "%s: tarvex-probe ended with status %d%s\n", mode.name,
                     WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                     reader.passed ? "" : " without the demo's passing verdict");
        return std::nullopt;
    }
    if (reader.flips_us.size() != std::size_t(frames)) {
        std::fprintf(stderr, "%s: the demo reported %zu frames of %d\n", mode.name,
                     reader.flips_us.size(), frames);
        return std::nullopt;
    }
    std::vector<double> ms;
    for (std::size_t i = EarlyFrames; i < reader.flips_us.size(); ++i) {
        ms.push_back(double(reader.flips_us[i] - reader.flips_us[i - 1]) / 1000.0);
    }
    return Run{Median(ms), reader.profile};
}

std::string LoadAverage() {
    std::string text = Text("/proc/loadavg");
    return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

// The profile of all rounds of a mode: its costliest labels, their share
// of the frame.
void PrintProfile(const Mode& mode, const Profile& profile, double frame_ms) {
    std::vector<std::pair<double, std::string>> rows;
    for (const auto& [label, total] : profile.ms) {
        rows.emplace_back(total / profile.frames, label);
    }
    std::sort(rows.rbegin(), rows.rend());
    std::printf("%s: frame %.1f ms; the profile over %.0f frames:\n", mode.name, frame_ms,
                profile.frames);
    for (std::size_t i = 0; i < std::min<std::size_t>(rows.size(), 12); ++i) {
        std::printf("  %8.1f ms %5.1f%%  %s\n", rows[i].first, 100.0 * rows[i].first / frame_ms,
                    rows[i].second.c_str());
    }
}

} // namespace

int main() {
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr,
                     "scaled_frame_bench needs a display of %s: run it under xvfb-run -a "
                     "-s \"-screen 0 %sx24\"\n",
                     Output, Output);
        return 1;
    }
    const std::vector<Mode> modes = {{"heavy scene, scaled (preset 1)", true, 1},
                                     {"heavy scene, native (preset 0)", true, 0},
                                     {"light scene, scaled (preset 1)", false, 1},
                                     {"light scene, native (preset 0)", false, 0}};
    const int frames = EarlyFrames + MeasuredFrames;
    std::printf("load average at the start: %s\n", LoadAverage().c_str());
    std::fflush(stdout);
    std::vector<std::vector<double>> frame_ms(modes.size());
    std::vector<Profile> profiles(modes.size());
    std::vector<std::vector<double>> scene_over_fsr(modes.size());
    for (int round = 0; round < Rounds; ++round) {
        for (std::size_t m = 0; m < modes.size(); ++m) {
            // Interleaved: each round starts with the other mode of a pair.
            const std::size_t i = round % 2 == 0 ? m : m ^ 1;
            const std::optional<Run> run = RunDemo(modes[i], frames);
            if (!run) {
                return 1;
            }
            frame_ms[i].push_back(run->frame_ms);
            const double fsr = run->profile.PerFrame(Fsr3Label);
            const double scene = ScenePassMs(run->profile);
            scene_over_fsr[i].push_back(fsr > 0 ? scene / fsr : 0.0);
            for (const auto& [label, total] : run->profile.ms) {
                profiles[i].ms[label] += total;
            }
            profiles[i].frames += run->profile.frames;
            // The profiler reports on a timer: a fast run can end before its
            // first report after the early frames, and then has no shares.
            const std::string shares =
                run->profile.frames == 0 ? std::string("no profiler report after the early frames")
                                         : "scene pass " + Ms(scene) + ", FSR 3.1 " + Ms(fsr);
            std::printf("round %d, %s: frame %.1f ms, %s (load %s)\n", round + 1, modes[i].name,
                        run->frame_ms, shares.c_str(), LoadAverage().c_str());
            std::fflush(stdout);
        }
    }
    std::vector<double> medians;
    for (std::size_t m = 0; m < modes.size(); ++m) {
        medians.push_back(Median(frame_ms[m]));
        PrintProfile(modes[m], profiles[m], medians.back());
    }
    std::printf("load average at the end: %s\n", LoadAverage().c_str());
    std::printf("output %s, frames %d-%d of each run, medians of %d interleaved rounds\n", Output,
                EarlyFrames + 1, frames, Rounds);
    std::printf("heavy scene, native: the scene pass %.1f ms, FSR 3.1 %.1f ms: ratio %.2f (aim: "
                "at least 4)\n",
                ScenePassMs(profiles[1]), profiles[1].PerFrame(Fsr3Label),
                Median(scene_over_fsr[1]));
    std::printf("light scene: scaled frame %.1f ms, native frame %.1f ms: ratio %.2f (no aim)\n",
                medians[2], medians[3], medians[2] / medians[3]);
    // The presenter's sharpening costs both modes the same at the same
    // output: the frames without it show what the scene's size saves.
    const double fsr1_scaled = profiles[0].PerFrame(Fsr1Label);
    const double fsr1_native = profiles[1].PerFrame(Fsr1Label);
    std::printf("heavy scene less the presenter's FSR 1 pass (%.1f, %.1f ms): scaled %.1f ms, "
                "native %.1f ms: ratio %.2f (no aim)\n",
                fsr1_scaled, fsr1_native, medians[0] - fsr1_scaled, medians[1] - fsr1_native,
                (medians[0] - fsr1_scaled) / (medians[1] - fsr1_native));
    std::printf("heavy scene: scaled frame %.1f ms, native frame %.1f ms: ratio %.2f (aim: at "
                "most 0.7)\n",
                medians[0], medians[1], medians[0] / medians[1]);
    return 0;
}
