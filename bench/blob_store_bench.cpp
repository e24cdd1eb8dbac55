// The blob store against plain POSIX calls doing the same work: 10,000
// blobs of 1 to 64 KiB saved (until Flush returns) and read back with
// ForEachBlob, beside writing each to a temporary name, renaming it, and
// reading them back with readdir, open, fstat and read. Each round runs
// both paths in emptied folders, in alternating order; the figures are
// medians over the rounds, and each ratio is the median of the rounds'
// ratios (robust against load that drifts while the benchmark runs). Both
// paths are handed the same freshly made buffers.
//
// The folder is the first argument, else /dev/shm, else $TMPDIR or /tmp.
// A memory file system shows the store's own cost; on a disk file system
// shared with other work the kernel's time for the same files swings
// several-fold from round to round, on either path. The ratios are the
// last lines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "video_core/cache_storage/storage.h"

namespace {

using Clock = std::chrono::steady_clock;
using Storage::BlobType;

constexpr int kBlobs = 10'000;
constexpr int kRounds = 9;

struct Blob {
    std::string name;
    std::vector<u8> bytes;
};

struct Times {
    double save_s;
    double read_s;
    u64 bytes_read;
};

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::vector<Blob> MakeBlobs() {
    std::mt19937_64 rng{49};
    std::vector<Blob> blobs(kBlobs);
    for (int i = 0; i < kBlobs; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "g_%#018llx", static_cast<unsigned long long>(rng()));
        blobs[i].name = name;
        blobs[i].bytes.resize(1024 + rng() % (63 * 1024 + 1));
        for (u8& b : blobs[i].bytes) {
            b = static_cast<u8>(rng());
        }
    }
    return blobs;
}

// The buffers a round hands over: fresh copies, as the pipeline code hands
// over each record it has just encoded. Each path frees a buffer once it
// is written.
std::vector<std::vector<u8>> FreshBuffers(const std::vector<Blob>& blobs) {
    std::vector<std::vector<u8>> buffers;
    buffers.reserve(blobs.size());
    for (const Blob& blob : blobs) {
        buffers.push_back(blob.bytes);
    }
    return buffers;
}

// Empties the folder (it stays, as the store's folder does).
void FreshFolder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    for (const auto& entry : std::filesystem::directory_iterator{folder}) {
        std::filesystem::remove_all(entry.path());
    }
}

// The store stays open for the whole run, as in the program: one writer
// thread serves every round.
Times StoreRound(Storage::DataBase& store, const std::vector<Blob>& blobs) {
    FreshFolder(store.Folder());
    std::vector<std::vector<u8>> buffers = FreshBuffers(blobs);
    const auto save_start = Clock::now();
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        store.Save(BlobType::PipelineKey, blobs[i].name, std::move(buffers[i]));
    }
    while (!store.Flush(60'000)) {
    }
    const double save_s = Seconds(save_start);

    u64 bytes_read = 0;
    const auto read_start = Clock::now();
    store.ForEachBlob(BlobType::PipelineKey,
                      [&](std::vector<u8>&& bytes) { bytes_read += bytes.size() + bytes[0]; });
    const double read_s = Seconds(read_start);
    return {save_s, read_s, bytes_read};
}

bool WriteAll(int fd, const u8* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

Times PlainRound(const std::filesystem::path& folder, const std::vector<Blob>& blobs) {
    FreshFolder(folder);
    const std::string base = folder.string() + "/";
    std::vector<std::vector<u8>> buffers = FreshBuffers(blobs);
    const auto save_start = Clock::now();
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        const std::vector<u8> data = std::move(buffers[i]);
        const std::string final_name = base + blobs[i].name + ".key";
        const std::string temporary = final_name + ".tmp";
        const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const bool ok = fd >= 0 && WriteAll(fd, data.data(), data.size());
        if (fd >= 0) {
            close(fd);
        }
        if (ok) {
            rename(temporary.c_str(), final_name.c_str());
        }
    }
    const double save_s = Seconds(save_start);

    u64 bytes_read = 0;
    const auto read_start = Clock::now();
    DIR* dir = opendir(folder.c_str());
    while (const dirent* entry = readdir(dir)) {
        const char* dot = std::strrchr(entry->d_name, '.');
        if (dot == nullptr || std::strcmp(dot, ".key") != 0) {
            continue;
        }
        const int fd = open((base + entry->d_name).c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0) {
            continue;
        }
        std::vector<u8> bytes(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        close(fd);
        bytes_read += bytes.size() + bytes[0];
    }
    closedir(dir);
    const double read_s = Seconds(read_start);
    return {save_s, read_s, bytes_read};
}

} // namespace

int main(int argc, char** argv) {
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path base{tmp != nullptr && *tmp ? tmp : "/tmp"};
    std::error_code error;
    if (argc > 1) {
        base = argv[1];
    } else if (std::filesystem::is_directory("/dev/shm", error)) {
        base = "/dev/shm";
    }
    const std::filesystem::path root = base / ("blob_store_bench." + std::to_string(getpid()));
    const std::vector<Blob> blobs = MakeBlobs();
    u64 total = 0;
    for (const Blob& blob : blobs) {
        total += blob.bytes.size();
    }

    Storage::DataBase store;
    store.OpenAt(root / "store");
    if (!store.IsOpened()) {
        std::fprintf(stderr, "cannot open the store in %s\n", root.c_str());
        return 1;
    }
    std::vector<double> store_save, store_read, plain_save, plain_read, save_ratio, read_ratio;
    u64 store_sum = 0, plain_sum = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Alternate which path goes first.
        for (int turn = 0; turn < 2; ++turn) {
            if ((round + turn) % 2 == 0) {
                const Times t = StoreRound(store, blobs);
                store_save.push_back(t.save_s);
                store_read.push_back(t.read_s);
                store_sum = t.bytes_read;
            } else {
                const Times t = PlainRound(root / "plain", blobs);
                plain_save.push_back(t.save_s);
                plain_read.push_back(t.read_s);
                plain_sum = t.bytes_read;
            }
        }
        save_ratio.push_back(store_save.back() / plain_save.back());
        read_ratio.push_back(store_read.back() / plain_read.back());
    }
    store.Close();
    std::filesystem::remove_all(root);
    if (store_sum != plain_sum) {
        std::fprintf(stderr, "the two paths read different data\n");
        return 1;
    }

    const double mib = static_cast<double>(total) / (1 << 20);
    std::printf("%d blobs of 1-64 KiB (%.0f MiB) in %s, median of %d interleaved rounds\n", kBlobs,
                mib, root.parent_path().c_str(), kRounds);
    std::printf("save until flushed: store %7.1f ms (%6.0f MiB/s), write+rename %7.1f ms\n",
                Median(store_save) * 1e3, mib / Median(store_save), Median(plain_save) * 1e3);
    std::printf("read all:           store %7.1f ms (%6.0f MiB/s), readdir+read  %7.1f ms\n",
                Median(store_read) * 1e3, mib / Median(store_read), Median(plain_read) * 1e3);
    std::printf("ratio save store/plain: %.2f (aim <= 1.2)\n", Median(save_ratio));
    std::printf("ratio read store/plain: %.2f (aim <= 1.2)\n", Median(read_ratio));
    return 0;
}
