// Loader timings: start to the game's entry for a 256 MiB image beside a
// plain read of the same file into fresh memory, and the linking of 100,000
// relocations beside a plain pass that writes the same slots.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench/bench_timing.h"
#include "runtime/loader/boot.h"
#include "runtime/loader/runtime.h"
#include "tools/bootwriter/bootwriter.h"

// Generates two boot images in a temporary directory and times a start and a link against plain
// equivalents. The 256 MiB image is run by a child process and also read directly; the small one
// with 100,000 relocations is opened and mapped once in this process. That setup has to go header,
// runtime start, tables, mapping before anything is linked. Each round then relinks the same
// mapping and overwrites its slots with the plain pass. A failed child run ends the program with
// status 1.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 7;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

using Bench::Median;

// Entry at 0x100: sub rsp, 8; xor edi, edi; call [rip -> 0x2000] (exit).
BootWriter::BootImage ExitImage(uint64_t image_size, std::size_t relocations) {
    BootWriter::BootImage b;
    b.magic = "ZRPROBE2";
    b.image_size = image_size;
    b.entry_offset = 0x100;
    // Fills the whole image with one-byte x86 nops, so the file carries its full size in data.
    b.image.assign(image_size, 0x90);
    b.image[0x20] = 0xC3;
    // The call's displacement counts from the end of the instruction: 0x100 + 4 + 2 + 6 = 0x10C,
    // and 0x2000 - 0x10C = 0x1EF4, stored low byte first.
    const int32_t disp = 0x2000 - (0x100 + 4 + 2 + 6);
    // clang-format off
    const uint8_t code[] = {0x48, 0x83, 0xEC, 0x08, 0x31, 0xFF, 0xFF, 0x15, uint8_t(disp),
                            uint8_t(disp >> 8), uint8_t(disp >> 16), uint8_t(disp >> 24)};
    // clang-format on
    std::copy(std::begin(code), std::end(code), b.image.begin() + 0x100);
    // Rounds up to whole 4 KiB pages: 100,000 slots are 800,000 bytes (0xC3500) and become
    // 0xC4000, while a single slot takes 0x1000.
    const uint64_t slots = (relocations * 8 + 0xFFF) & ~uint64_t(0xFFF);
    b.segments = {{0, 0x1000, 5}, {0x2000, slots, 6}};
    b.imports = {BootWriter::ImportName("exit", "libc")};
    for (std::size_t i = 0; i < relocations; ++i) {
        // Slots lie 8 bytes apart from 0x2000. The entry code calls through the first, so at least
        // one relocation is needed.
        b.relocations.push_back({0x2000 + 8 * i, 1, 0, 0});
    }
    return b;
}

// Milliseconds of one whole probe run, or nullopt when it did not start or
// did not exit with status 0 (a failed run is no timing of a start).
std::optional<double> TimeProbe(const std::string& probe, const std::string& boot) {
    // posix_spawn wants non-const pointers but does not write to the strings, hence the casts. The
    // list must end in a null pointer.
    std::vector<char*> argv = {const_cast<char*>(probe.c_str()), const_cast<char*>(boot.c_str()),
                               const_cast<char*>("--cpu-only"),  const_cast<char*>("--timeout"),
                               const_cast<char*>("0"),           nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Discards the child's standard output to keep it out of the figures; its standard error still
    // shows.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid;
    int status = -1;
    // posix_spawn returns the error number itself, so that result goes to strerror and not errno.
    // The wait is skipped on failure because pid would hold no child.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    if (spawned == 0) {
        waitpid(pid, &status, 0);
    }
    const auto end = Clock::now();
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::fprintf(stderr, "tarvex-probe did not start: %s\n", std::strerror(spawned));
        return std::nullopt;
    }
    if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "tarvex-probe ended by signal %d\n", WTERMSIG(status));
        return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "tarvex-probe exited with status %d\n", WEXITSTATUS(status));
        return std::nullopt;
    }
    return Ms(end - start);
}

// Reads the whole file into fresh memory (not yet touched, as the loader's
// image block is).
double TimePlainRead(const std::string& path, uint64_t size) {
    const auto start = Clock::now();
    // One MiB beyond the image leaves room for the rest of the file. In a buffer too small, the
    // loop would stop early on a zero-length request and look finished.
    const std::size_t capacity = size + (1 << 20);
    // Mapped anew on each call, so the cost of first touching the pages is part of the time.
    auto* buffer = static_cast<char*>(
        mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    const int fd = open(path.c_str(), O_RDONLY);
    uint64_t total = 0;
    ssize_t n;
    // A read may return less than asked, so the loop goes on until end of file (0) or an error
    // (-1).
    while ((n = read(fd, buffer + total, capacity - total)) > 0) {
        total += static_cast<uint64_t>(n);
    }
    close(fd);
    const double ms = Ms(Clock::now() - start);
    munmap(buffer, capacity);
    return ms;
}

// The floor for linking: every relocation's slot written with one value.
double TimePlainPass(const boot_file& file) {
    const auto start = Clock::now();
    const uint64_t value = reinterpret_cast<uint64_t>(file.block);
    for (const boot_relocation& r : file.relocations) {
        std::memcpy(file.block + r.offset, &value, 8);
    }
    // Makes the compiler treat memory as read here, so the stores above cannot be dropped.
    asm volatile("" ::: "memory");
    return Ms(Clock::now() - start);
}

// The file must already be mapped and the runtime started. Linking repeatedly is fine for timing,
// as nothing in this process runs the linked image.
double TimeLink(const boot_file& file) {
    const auto start = Clock::now();
    runtime_link(file, false);
    return Ms(Clock::now() - start);
}

} // namespace

int main() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/tarvex-loader-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = pattern;
    const std::string big = dir + "/image-256.bin";
    const std::string links = dir + "/links.bin";
    std::string error;
    constexpr uint64_t kBig = 256ull << 20;
    if (!BootWriter::WriteFile(ExitImage(kBig, 1), big, &error) ||
        !BootWriter::WriteFile(ExitImage(0x100000, 100000), links, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    boot_file file;
    boot_open(file, links.c_str());
    boot_read_header(file);
    runtime_start(file.capabilities);
    boot_read_tables(file);
    boot_map_image(file, 0);

    std::vector<double> entry, plain, link, pass;
    for (int i = 0; i < kRounds; ++i) {
        const std::optional<double> run = TimeProbe(TARVEX_PROBE_PATH, big);
        // One failed run gives up the whole benchmark instead of skipping a sample, so a printed
        // median rests on all rounds.
        if (!run) {
            std::filesystem::remove_all(dir);
            std::fprintf(stderr, "loader_bench: a probe run failed; no start-to-entry figure\n");
            return 1;
        }
        entry.push_back(*run);
        plain.push_back(TimePlainRead(big, kBig));
        link.push_back(TimeLink(file));
        pass.push_back(TimePlainPass(file));
    }
    std::filesystem::remove_all(dir);

    const double entry_ms = Median(entry), plain_ms = Median(plain);
    const double link_ms = Median(link), pass_ms = Median(pass);
    std::printf("256 MiB image, start to game entry and exit (whole process): %.1f ms; plain read "
                "of the file into fresh memory: %.1f ms (medians of %d interleaved rounds)\n",
                entry_ms, plain_ms, kRounds);
    std::printf("Linking %zu relocations: %.3f ms (aim: at most 1 ms); plain pass writing the "
                "same slots: %.3f ms\n",
                file.relocations.size(), link_ms, pass_ms);
    std::printf("Ratio start-to-entry / plain read: %.2f (aim: at most 0.60)\n",
                entry_ms / plain_ms);
    // The link time is already in milliseconds, so its ratio to the 1 ms aim is the same number.
    std::printf("Ratio linking / 1 ms aim: %.2f (aim: at most 1.00); linking / plain pass: %.1f\n",
                link_ms, link_ms / pass_ms);
    return 0;
}
