#pragma once
// The pipeline cache's blob store: one flat folder, one file per blob, named
// by the caller and typed by its kind (which fixes the extension). Writes
// are queued to one writer thread that writes a temporary file and renames
// it into place, so a blob under its final name is always complete; reads
// run on the caller's thread. Each file ends with a footer that checks its
// content: a file that fails it, or a folder in its place, is refused, said
// once and moved out of the way, so that the caller's rebuilt blob replaces
// it.
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/types.h"
#include "common/unique_function.h"

namespace Storage {

enum class BlobType : u32 {
    ShaderMeta = 0,    // "meta"
    ShaderSpirv = 1,   // "spv"
    PipelineKey = 2,   // "key": pipeline records
    ShaderProfile = 3, // "bin": the capability profile
};

std::string_view GetBlobFileExtension(BlobType type);

// Larger files are not read: the size comes from the disk.
inline constexpr u64 MaxBlobBytes = 64ull << 20;

// The footer every blob file ends with: u64 XXH3-64 of the content, seeded
// with XXH3-64 of the file name (a blob copied under another name fails
// it), u32 content size, then "TXB1".
inline constexpr std::size_t BlobFooterBytes = 16;
std::array<u8, BlobFooterBytes> BlobFooter(std::string_view file_name, std::span<const u8> content);
// Null when file (content and footer) is a sound blob of that file name;
// otherwise why it is not.
const char* BlobFault(std::string_view file_name, std::span<const u8> file);

class DataBase {
public:
    // The process-wide store, closed until opened.
    static DataBase* Instance();

    DataBase() = default;
    ~DataBase();

    DataBase(const DataBase&) = delete;
    DataBase& operator=(const DataBase&) = delete;

    // Opens the store folder of the running game (see GameCacheFolder).
    void Open();
    // Opens the store in folder (created with its parents when missing).
    void OpenAt(const std::filesystem::path& folder);
    // Finishes every queued write, then closes.
    void Close();
    // Waits up to limit_ms for the queue to drain; true when it did (and at
    // once when the store is closed).
    bool Flush(u32 limit_ms);

    // False when the store is closed or the name is not a plain file name
    // (the data then stays with the caller).
    bool Save(BlobType type, std::string_view name, std::vector<u8>&& bytes);
    bool Save(BlobType type, std::string_view name, std::vector<u32>&& words);
    // Leave out alone when closed; otherwise out holds the whole blob's
    // content or is empty (missing, unreadable, above MaxBlobBytes, refused
    // by its footer, or for words a size that is not a multiple of 4).
    void Load(BlobType type, std::string_view name, std::vector<u8>& out);
    void Load(BlobType type, std::string_view name, std::vector<u32>& out);
    // Load for a blob that may be missing: one open, and a missing file is
    // no error (nothing is logged).
    void LoadIfPresent(BlobType type, std::string_view name, std::vector<u8>& out);
    void LoadIfPresent(BlobType type, std::string_view name, std::vector<u32>& out);
    // For a blob whose content (as loaded) its reader found unusable: said
    // once (with the file and why) and removed, so that the next save
    // replaces it.
    void Refuse(BlobType type, std::string_view name, std::span<const u8> content,
                std::string_view why);
    // Whether the blob was refused in this session (and not saved since).
    bool Refused(BlobType type, std::string_view name) const;
    // Anything but a folder at the blob's name that has not been refused.
    bool Exists(BlobType type, std::string_view name) const;

    // Blobs of the kind in the folder (not its sub-folders); 0 when the
    // folder cannot be read.
    std::size_t CountBlobs(BlobType type) const;
    // Lists the blobs of the kind, tells listed (when set) how many there
    // are, then reads each whole and hands its content to visit (refused
    // files are not handed out); stop, when set, is asked before each blob
    // is read. Throws the file system's error when the folder cannot be
    // opened.
    void ForEachBlob(BlobType type, const std::function<void(std::vector<u8>&&)>& visit,
                     const std::function<bool()>& stop = {},
                     const std::function<void(std::size_t)>& listed = {});
    // Removes every regular file of the folder (sub-folders stay).
    void Clear();

    // Load and ForEachBlob may run on several threads at once.
    bool ConcurrentReads() const { return true; }
    void FinishPreload() {}

    bool IsOpened() const { return opened.load(); }
    const std::filesystem::path& Folder() const { return folder; }

private:
    template <typename T>
    void LoadPresent(BlobType type, std::string_view name, std::vector<T>& out);
    template <typename T>
    void LoadVector(const std::string& path, std::vector<T>& out, bool missing_is_error = true);
    template <typename T>
    bool WriteVector(BlobType type, std::string&& path, std::vector<T>&& data);
    void WriteBlob(const std::string& final_path, std::span<const std::byte> data);
    // Says once that the file at path is refused and why, and queues moving
    // it out of the way; footer is that of the refused file when it passed
    // its own check (its reader refused it).
    void Refuse(const std::string& path, std::string_view why,
                const std::array<u8, BlobFooterBytes>& footer = {});
    // On the writer: a folder at path is moved aside; a file that still
    // fails its footer, or still ends with the refused footer, is removed (a
    // blob saved since is kept).
    void SetAside(const std::string& path, const std::array<u8, BlobFooterBytes>& footer = {});
    void Queue(Common::UniqueFunction<void>&& work);
    void ProcessIO(std::stop_token stop);
    // The folder joined with the name, and that with the kind's extension.
    std::string JoinedPath(std::string_view name) const;
    std::string BlobPath(BlobType type, std::string_view name) const;

    // Pending writes, each owning its data; the writer is their only
    // consumer.
    std::mutex m_request;
    std::deque<Common::UniqueFunction<void>> req_queue;
    bool io_busy = false;
    std::condition_variable idle_cv;
    std::condition_variable_any request_cv;

    // Files refused in this session: Exists answers false for them until a
    // blob of that name is saved again.
    mutable std::mutex refused_mutex;
    std::unordered_set<std::string> refused;
    std::atomic<bool> any_refused{false};
    // A failed write is said once per session.
    std::atomic<bool> write_failure_said{false};

    std::mutex open_mutex;
    std::jthread io_thread;
    std::filesystem::path folder;
    std::atomic<bool> opened{false};
};

} // namespace Storage
