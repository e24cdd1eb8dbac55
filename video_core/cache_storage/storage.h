#pragma once
// The pipeline cache's blob store: one flat folder, one file per blob, named
// by the caller and typed by its kind (which fixes the extension). Writes
// are queued to one writer thread that writes a temporary file and renames
// it into place, so a blob under its final name is always complete; reads
// run on the caller's thread. The content is raw: no header or checksum.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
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
    // Leave out alone when closed; otherwise out holds the whole blob or is
    // empty (missing, unreadable, above MaxBlobBytes, or for words a size
    // that is not a multiple of 4).
    void Load(BlobType type, std::string_view name, std::vector<u8>& out) const;
    void Load(BlobType type, std::string_view name, std::vector<u32>& out) const;
    // Load for a blob that may be missing: one open, and a missing file is
    // no error (nothing is logged).
    void LoadIfPresent(BlobType type, std::string_view name, std::vector<u8>& out) const;
    void LoadIfPresent(BlobType type, std::string_view name, std::vector<u32>& out) const;
    bool Exists(BlobType type, std::string_view name) const;

    // Blobs of the kind in the folder (not its sub-folders); 0 when the
    // folder cannot be read.
    std::size_t CountBlobs(BlobType type) const;
    // Lists the blobs of the kind, tells listed (when set) how many there
    // are, then reads each whole and hands it to visit; stop, when set, is
    // asked before each blob is read. Throws the file system's error when
    // the folder cannot be opened.
    void ForEachBlob(BlobType type, const std::function<void(std::vector<u8>&&)>& visit,
                     const std::function<bool()>& stop = {},
                     const std::function<void(std::size_t)>& listed = {}) const;
    // Removes every regular file of the folder (sub-folders stay).
    void Clear();

    // Load and ForEachBlob may run on several threads at once.
    bool ConcurrentReads() const { return true; }
    void FinishPreload() {}

    bool IsOpened() const { return opened.load(); }
    const std::filesystem::path& Folder() const { return folder; }

private:
    template <typename T>
    void LoadPresent(BlobType type, std::string_view name, std::vector<T>& out) const;
    template <typename T>
    bool WriteVector(BlobType type, std::string&& path, std::vector<T>&& data);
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

    std::mutex open_mutex;
    std::jthread io_thread;
    std::filesystem::path folder;
    std::atomic<bool> opened{false};
};

} // namespace Storage
