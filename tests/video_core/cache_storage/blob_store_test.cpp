/*
 * Exercises the blob store from the outside: blobs go in through Save or are put on disk directly,
 * and come back through the store's loads and walks or from the files themselves. Save only queues
 * a blob for the store's writer thread, so a test calls Flush or Close before it looks at the
 * written files. BlockedWriter stalls that thread to keep the queue filled for the tests that need
 * it. Messages are checked by capturing stderr or stdout around the calls that print them. The
 * case with a file size limit runs in a child process, so the limit cannot reach the other tests.
 */
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "gpu/shim/tarvexgpu.h"
#include "host/thread_name.h"
#include "store_fixture.h"
#include "tests/support/child_run.h"
#include "video_core/cache_storage/cache_folder.h"
#include "video_core/cache_storage/storage.h"

namespace {

using Storage::BlobType;
using Storage::DataBase;
using StoreTest::Content;
using StoreTest::ReadFile;
using StoreTest::TempFolder;
using StoreTest::WriteBlob;
using StoreTest::WriteFile;

constexpr u32 kFlushLimitMs = 60'000;

// EXPECT_EQ is a macro and would split a bare braced list at its commas; the parentheses of this
// call keep the list in one argument.
std::vector<u8> Bytes(std::initializer_list<u8> values) {
    return values;
}

TEST(BlobStoreTest, ClosedStoreRefusesAndFlushesAtOnce) {
    DataBase store;
    std::vector<u8> bytes{1, 2, 3};
    EXPECT_FALSE(store.Save(BlobType::PipelineKey, "g_1", std::move(bytes)));
    EXPECT_EQ(bytes.size(), 3u); // left with the caller
    EXPECT_TRUE(store.Flush(0));
    std::vector<u8> out{9};
    store.Load(BlobType::PipelineKey, "g_1", out);
    // A closed store leaves the output as it was, while an open one empties it when the blob is
    // missing.
    EXPECT_EQ(out, Bytes({9}));
    EXPECT_FALSE(store.Exists(BlobType::PipelineKey, "g_1"));
}

TEST(BlobStoreTest, SaveLoadAndTheLastWriteWins) {
    TempFolder temp;
    DataBase store;
    store.OpenAt(temp.path / "CUSA00001");
    ASSERT_TRUE(store.IsOpened());
    EXPECT_TRUE(store.Save(BlobType::PipelineKey, "g_0x1", Bytes({1, 1, 1})));
    // Both saves succeed whether or not the first has reached the disk; after the flush only the
    // second content may remain.
    EXPECT_TRUE(store.Save(BlobType::PipelineKey, "g_0x1", Bytes({2, 2})));
    EXPECT_TRUE(store.Save(BlobType::ShaderSpirv, "w", std::vector<u32>{0x07230203, 5}));
    EXPECT_TRUE(store.Save(BlobType::ShaderMeta, "empty", std::vector<u8>{}));
    ASSERT_TRUE(store.Flush(kFlushLimitMs));

    std::vector<u8> out;
    store.Load(BlobType::PipelineKey, "g_0x1", out);
    EXPECT_EQ(out, Bytes({2, 2}));
    EXPECT_TRUE(store.Exists(BlobType::PipelineKey, "g_0x1"));
    // The kind picks the file extension, so a name saved as a pipeline key is not found as a
    // shader meta.
    EXPECT_FALSE(store.Exists(BlobType::ShaderMeta, "g_0x1"));
    EXPECT_TRUE(std::filesystem::exists(temp.path / "CUSA00001" / "g_0x1.key"));

    // Words are stored little-endian, then the footer.
    EXPECT_EQ(Content(temp.path / "CUSA00001" / "w.spv"), Bytes({3, 2, 0x23, 7, 5, 0, 0, 0}));
    EXPECT_EQ(ReadFile(temp.path / "CUSA00001" / "w.spv").size(), 8 + Storage::BlobFooterBytes);
    std::vector<u32> words{1};
    store.Load(BlobType::ShaderSpirv, "w", words);
    EXPECT_EQ(words, (std::vector<u32>{0x07230203, 5}));

    // A word blob of 10 bytes loads as empty; as bytes it loads whole.
    WriteBlob(temp.path / "CUSA00001" / "odd.spv", std::vector<u8>(10, 4));
    // 10 is not a multiple of 4, so the content is no whole number of words. The footer is valid,
    // hence the bytes can still be read below.
    store.Load(BlobType::ShaderSpirv, "odd", words);
    EXPECT_TRUE(words.empty());
    store.Load(BlobType::ShaderSpirv, "odd", out);
    EXPECT_EQ(out.size(), 10u);

    // Missing names load empty.
    out = {1};
    store.Load(BlobType::PipelineKey, "g_0x2", out);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(store.Exists(BlobType::PipelineKey, "g_0x2"));
    store.Close();
    EXPECT_FALSE(store.IsOpened());
}

TEST(BlobStoreTest, LoadIfPresentReadsOnceAndIsQuietAboutMissingBlobs) {
    TempFolder temp;
    DataBase store;
    std::vector<u8> out{9};
    store.LoadIfPresent(BlobType::PipelineKey, "g_0x1", out);
    EXPECT_EQ(out, Bytes({9})); // closed: left alone
    store.OpenAt(temp.path / "store");
    WriteBlob(temp.path / "store" / "g_0x1.key", Bytes({1, 2, 3}));
    WriteBlob(temp.path / "store" / "w.spv", Bytes({3, 2, 0x23, 7}));
    WriteBlob(temp.path / "store" / "odd.spv", Bytes({1, 2, 3}));
    store.LoadIfPresent(BlobType::PipelineKey, "g_0x1", out);
    EXPECT_EQ(out, Bytes({1, 2, 3}));
    std::vector<u32> words;
    store.LoadIfPresent(BlobType::ShaderSpirv, "w", words);
    EXPECT_EQ(words, std::vector<u32>{0x07230203});
    store.LoadIfPresent(BlobType::ShaderSpirv, "odd", words);
    EXPECT_TRUE(words.empty());
    store.LoadIfPresent(BlobType::PipelineKey, "../outside", out);
    EXPECT_TRUE(out.empty());

    // A missing blob loads empty without a message; Load reports it.
    testing::internal::CaptureStderr();
    out = {1};
    store.LoadIfPresent(BlobType::PipelineKey, "g_0x2", out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    store.Load(BlobType::PipelineKey, "g_0x2", out);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to open"), std::string::npos);
}

TEST(BlobStoreTest, NamesThatLeaveTheFolderAreRefused) {
    TempFolder temp;
    DataBase store;
    store.OpenAt(temp.path / "store");
    // This is the file that ../outside plus the .key extension would reach from the store's
    // folder. Its one byte must survive the attempt to save a 7 there.
    WriteFile(temp.path / "outside.key", Bytes({1}));
    for (const char* name : {"../outside", "a/b", "..", ".", ""}) {
        EXPECT_FALSE(store.Save(BlobType::PipelineKey, name, Bytes({7}))) << name;
        EXPECT_FALSE(store.Exists(BlobType::PipelineKey, name)) << name;
        std::vector<u8> out{5};
        store.Load(BlobType::PipelineKey, name, out);
        EXPECT_TRUE(out.empty()) << name;
    }
    ASSERT_TRUE(store.Flush(kFlushLimitMs));
    EXPECT_EQ(ReadFile(temp.path / "outside.key"), Bytes({1}));
}

TEST(BlobStoreTest, CountClearAndWalk) {
    TempFolder temp;
    const auto folder = temp.path / "store";
    DataBase store;
    store.OpenAt(folder);
    // Two files count as pipeline keys and two as shader metas. The temporary g_1.key.tmp ends in
    // .tmp, so it is not a key, yet Clear deletes it with the rest: seven files in all.
    for (const char* file : {"g_1.key", "c_2.key", "g_1.key.tmp", "x.meta", "profile.bin",
                             "hot_pipelines.txt", "empty.meta"}) {
        WriteBlob(folder / file, std::string_view{file} == "empty.meta" ? Bytes({}) : Bytes({1}));
    }
    // Holds a .key file in a subfolder: the count, the walk and Clear stay in the store's own
    // folder, so it is neither counted nor removed.
    std::filesystem::create_directory(folder / "pipeline-binaries");
    WriteFile(folder / "pipeline-binaries" / "kept.key", Bytes({1}));

    EXPECT_EQ(store.CountBlobs(BlobType::PipelineKey), 2u);
    EXPECT_EQ(store.CountBlobs(BlobType::ShaderMeta), 2u);

    std::vector<std::size_t> sizes;
    store.ForEachBlob(BlobType::ShaderMeta,
                      [&](std::vector<u8>&& bytes) { sizes.push_back(bytes.size()); });
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{0, 1})); // empty blobs too

    int visits = 0;
    int asked = 0;
    // The stop callback says no the first time and yes from then on. One blob at most may be
    // visited, even though the folder holds two.
    store.ForEachBlob(
        BlobType::PipelineKey, [&](std::vector<u8>&&) { ++visits; }, [&] { return asked++ > 0; });
    EXPECT_LE(visits, 1);

    // The listing's count, as CountBlobs gives it, comes once, before the
    // first blob is read.
    std::vector<std::string> events;
    store.ForEachBlob(
        BlobType::PipelineKey, [&](std::vector<u8>&&) { events.push_back("visit"); }, {},
        [&](std::size_t count) { events.push_back("listed " + std::to_string(count)); });
    EXPECT_EQ(events, (std::vector<std::string>{"listed 2", "visit", "visit"}));

    testing::internal::CaptureStderr();
    store.Clear();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Pipeline cache cleared (7 files): it is rebuilt for this build"),
              std::string::npos)
        << log;
    EXPECT_EQ(store.CountBlobs(BlobType::PipelineKey), 0u);
    EXPECT_TRUE(std::filesystem::exists(folder / "pipeline-binaries" / "kept.key"));
}

TEST(BlobStoreTest, BlobsAboveTheLimitAreNotRead) {
    TempFolder temp;
    const auto folder = temp.path / "store";
    DataBase store;
    store.OpenAt(folder);
    // Both files get a footer that fits their content, so size alone decides: the limit counts the
    // whole file, footer included, and one byte more is refused.
    for (const auto& [name, size] :
         {std::pair{"big", Storage::MaxBlobBytes + 1}, std::pair{"limit", Storage::MaxBlobBytes}}) {
        // Sparse: the size is what the disk reports, not what it holds. The
        // one at the limit ends with the footer of its zero content.
        const std::string file = std::string{name} + ".key";
        const int fd = ::open((folder / file).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const std::size_t content = size - Storage::BlobFooterBytes;
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(content)), 0);
        // The footer is made from the file name with its extension as well as from the content.
        // ftruncate fills the file with zero bytes, which is what the vector holds.
        const auto footer = Storage::BlobFooter(file, std::vector<u8>(content));
        ASSERT_EQ(::pwrite(fd, footer.data(), footer.size(), static_cast<off_t>(content)),
                  static_cast<ssize_t>(footer.size()));
        ::close(fd);
    }
    ASSERT_EQ(::mkfifo((folder / "pipe.key").c_str(), 0644), 0);

    testing::internal::CaptureStderr();
    std::vector<u8> out{1};
    store.Load(BlobType::PipelineKey, "big", out);
    EXPECT_TRUE(out.empty());
    std::vector<u32> words{1};
    store.Load(BlobType::PipelineKey, "big", words);
    EXPECT_TRUE(words.empty());
    store.Load(BlobType::PipelineKey, "pipe", out); // a FIFO does not stall the reader
    EXPECT_TRUE(out.empty());
    store.Load(BlobType::PipelineKey, "limit", out);
    EXPECT_EQ(out.size(), Storage::MaxBlobBytes - Storage::BlobFooterBytes);

    std::vector<std::size_t> visited;
    store.ForEachBlob(BlobType::PipelineKey,
                      [&](std::vector<u8>&& bytes) { visited.push_back(bytes.size()); });
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(visited, std::vector<std::size_t>{Storage::MaxBlobBytes - Storage::BlobFooterBytes});
    EXPECT_NE(log.find("above the 64 MiB limit"), std::string::npos) << log;
}

// Holds the writer inside the open of a blob's temporary file: a FIFO in its
// place blocks the open until a reader comes.
class BlockedWriter {
public:
    // The FIFO must exist before the Save, or the writer could create a regular temporary and
    // never block. Its name is the blob's file name, block.key, plus .tmp.
    BlockedWriter(DataBase& store, const std::filesystem::path& folder)
        : fifo{folder / "block.key.tmp"} {
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
        EXPECT_TRUE(store.Save(BlobType::PipelineKey, "block", Bytes({1, 2, 3})));
    }
    // Frees the writer even when a test stops early. The object is declared after the store, so
    // this runs before a local store is destroyed, and its writer is no longer stuck by then.
    ~BlockedWriter() { Release(); }
    void Release() {
        // A second call does nothing. O_NONBLOCK lets this open return at once with or without a
        // writer, and having a reader lets the writer's own open go on. The descriptor stays open,
        // so the writer's bytes do not fail for want of a reader.
        if (reader < 0) {
            reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        }
    }
    // Closes the read end without reading from it, so it belongs after the flush. reader keeps its
    // old number, which makes the destructor's Release do nothing.
    void Drain() {
        if (reader >= 0) {
            ::close(reader);
        }
    }

private:
    std::filesystem::path fifo;
    int reader = -1;
};

TEST(BlobStoreTest, FlushTimesOutWhileWritesAreQueued) {
    TempFolder temp;
    DataBase store;
    store.OpenAt(temp.path);
    BlockedWriter blocked{store, temp.path};
    EXPECT_TRUE(store.Save(BlobType::PipelineKey, "after", Bytes({4})));
    // With a limit of 0 Flush does not wait; with 20 it waits that many milliseconds. A timeout
    // drops nothing: after.key is still written once the FIFO is released.
    EXPECT_FALSE(store.Flush(0));
    EXPECT_FALSE(store.Flush(20));
    blocked.Release();
    EXPECT_TRUE(store.Flush(kFlushLimitMs));
    blocked.Drain();
    EXPECT_EQ(Content(temp.path / "after.key"), Bytes({4}));
}

TEST(BlobStoreTest, CloseReturnsAfterQueuedWritesAreOnDisk) {
    TempFolder temp;
    DataBase store;
    store.OpenAt(temp.path);
    constexpr int kBlobs = 300;
    for (int i = 0; i < kBlobs; ++i) {
        // Blob i is 1000 + i bytes long, each byte the low 8 bits of i. The last one, 299, has
        // 1299 bytes of value 43.
        ASSERT_TRUE(store.Save(BlobType::ShaderMeta, "m" + std::to_string(i),
                               std::vector<u8>(1000 + i, static_cast<u8>(i))));
    }
    testing::internal::CaptureStderr();
    // No Flush comes before it: Close itself has to wait until the whole queue is written. The
    // count below is taken on the closed store and still finds the files.
    store.Close();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(store.CountBlobs(BlobType::ShaderMeta), static_cast<std::size_t>(kBlobs));
    EXPECT_EQ(Content(temp.path / "m299.meta"), std::vector<u8>(1299, static_cast<u8>(299)));

    // It opens again with a new writer.
    store.OpenAt(temp.path);
    EXPECT_TRUE(store.Save(BlobType::ShaderMeta, "m0", Bytes({1})));
    store.Close();
    EXPECT_EQ(Content(temp.path / "m0.meta"), Bytes({1}));
}

// A folder in the way of the temporary or of the blob itself is moved aside
// once (never over an earlier copy), said, and the blob written.
TEST(BlobStoreTest, FoldersInTheWayAreMovedAsideAndTheBlobWritten) {
    TempFolder temp;
    DataBase store;
    store.OpenAt(temp.path);
    // The two obstacles differ: old has a folder in place of its temporary, dir has one in place
    // of the blob itself.
    WriteBlob(temp.path / "old.key", Bytes({1, 2}));
    std::filesystem::create_directory(temp.path / "old.key.tmp");
    std::filesystem::create_directory(temp.path / "dir.key");
    WriteFile(temp.path / "dir.key" / "inside", Bytes({3}));
    // With dir.key.bad already taken, the folder in the way must go to dir.key.bad.2, while this
    // one stays empty.
    std::filesystem::create_directory(temp.path / "dir.key.bad");
    EXPECT_FALSE(store.Exists(BlobType::PipelineKey, "dir")) << "a folder is no blob";
    testing::internal::CaptureStderr();
    EXPECT_TRUE(store.Save(BlobType::PipelineKey, "old", Bytes({9, 9, 9})));
    EXPECT_TRUE(store.Save(BlobType::PipelineKey, "dir", Bytes({9, 9})));
    ASSERT_TRUE(store.Flush(kFlushLimitMs));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Content(temp.path / "old.key"), Bytes({9, 9, 9}));
    EXPECT_EQ(Content(temp.path / "dir.key"), Bytes({9, 9}));
    EXPECT_TRUE(std::filesystem::is_directory(temp.path / "old.key.tmp.bad"));
    EXPECT_EQ(ReadFile(temp.path / "dir.key.bad.2" / "inside"), Bytes({3}));
    EXPECT_TRUE(std::filesystem::is_empty(temp.path / "dir.key.bad"));
    EXPECT_FALSE(std::filesystem::exists(temp.path / "dir.key.tmp"));
    EXPECT_NE(log.find("a folder sat where " + (temp.path / "dir.key").string() +
                       " belongs; moved aside to " + (temp.path / "dir.key.bad.2").string()),
              std::string::npos)
        << log;
}

// A named pipe at a blob's name is the user's: the blob is dropped with the
// reason and the pipe stays (a rename would replace it).
TEST(BlobStoreTest, ANamedPipeAtTheBlobsNameStays) {
    TempFolder temp;
    DataBase store;
    store.OpenAt(temp.path);
    ASSERT_EQ(::mkfifo((temp.path / "pipe.key").c_str(), 0600), 0);
    testing::internal::CaptureStderr();
    // True only says that the blob was queued. The writer finds the pipe later, and the reason
    // shows up in the log alone.
    EXPECT_TRUE(store.Save(BlobType::PipelineKey, "pipe", Bytes({9, 9})));
    ASSERT_TRUE(store.Flush(kFlushLimitMs));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::filesystem::is_fifo(temp.path / "pipe.key"));
    EXPECT_FALSE(std::filesystem::exists(temp.path / "pipe.key.tmp"));
    EXPECT_NE(
        log.find("cannot write " + (temp.path / "pipe.key").string() + ": not a regular file"),
        std::string::npos)
        << log;
}

TEST(BlobStoreTest, ShortWriteKeepsTheOldBlob) {
    TempFolder temp;
    WriteFile(temp.path / "old.key", Bytes({1, 2}));
    // In a child whose files may not grow past 1000 bytes.
    const TestSupport::ChildRun run = TestSupport::InChild([&temp] {
        if (!TestSupport::LimitFileSize(1000)) {
            return 2;
        }
        DataBase store;
        store.OpenAt(temp.path);
        // 5000 bytes cannot fit under the limit, 500 and a footer can: the failed blob must not
        // keep the writer from the next one. Flush still returns true, as it tells of a drained
        // queue and not of success.
        store.Save(BlobType::PipelineKey, "old", std::vector<u8>(5000, 7));
        store.Save(BlobType::PipelineKey, "small", std::vector<u8>(500, 7));
        return store.Flush(kFlushLimitMs) ? 0 : 1;
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(ReadFile(temp.path / "old.key"), Bytes({1, 2}));
    EXPECT_FALSE(std::filesystem::exists(temp.path / "old.key.tmp"));
    EXPECT_EQ(Content(temp.path / "small.key").size(), 500u);
}

TEST(BlobStoreTest, WriterThreadIsNamed) {
    TempFolder temp;
    DataBase store;
    store.OpenAt(temp.path);
    // Once a write went through, the writer has named itself.
    ASSERT_TRUE(store.Save(BlobType::ShaderMeta, "m", Bytes({1})));
    ASSERT_TRUE(store.Flush(kFlushLimitMs));
    // The Linux kernel keeps at most 15 characters of a thread's name, fewer than this one has, so
    // comm is compared with the kernel's form and not with the full name.
    const std::string wanted = Host::KernelThreadName("Corvane:PipelineCacheIO");
    bool found = false;
    for (const auto& task : std::filesystem::directory_iterator{"/proc/self/task"}) {
        std::string comm;
        std::getline(std::ifstream{task.path() / "comm"}, comm);
        found = found || comm == wanted;
    }
    EXPECT_TRUE(found) << wanted;
}

TEST(BlobStoreTest, OpenFormsTheFolderFromTheSerialAndRegistersTheExitFlush) {
    TempFolder temp;
    Common::FS::SetUserPath(Common::FS::PathType::CacheDir, temp.path);
    // The serial becomes the folder's name. This one would climb out of the cache folder, so
    // UNKNOWN is used in its place.
    Common::Singleton<Common::ElfInfo>::Instance()->Fill("../../evil", "Title", 0, 0);
    DataBase* store = DataBase::Instance();
    store->Open();
    ASSERT_TRUE(store->IsOpened());
    EXPECT_EQ(store->Folder(), temp.path / "UNKNOWN");
    EXPECT_TRUE(std::filesystem::is_directory(temp.path / "UNKNOWN"));

    // The bridge's exit flush now reports the store's real queue.
    BlockedWriter blocked{*store, store->Folder()};
    testing::internal::CaptureStdout();
    // Released before the flush, which would otherwise wait on the stuck writer.
    blocked.Release();
    tarvexgpu_flush_cache();
    const std::string report = testing::internal::GetCapturedStdout();
    EXPECT_EQ(report.rfind("Shader cache: queue drained at exit in ", 0), 0u) << report;
    blocked.Drain();
    testing::internal::CaptureStderr();
    // The instance outlives this test, so it is closed before temp goes away.
    store->Close();
    testing::internal::GetCapturedStderr();
}

} // namespace
