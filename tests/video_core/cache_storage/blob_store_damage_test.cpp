// Blob files damaged as a crash, a full disk or a stray tool would leave
// them, for every kind of blob: each is refused with one line that names the
// file, moved out of the way, and replaced by the next save of its name.
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "store_fixture.h"
#include "video_core/cache_storage/storage.h"

namespace blob_store_damage {

namespace fs = std::filesystem;
using Storage::BlobType;
using Storage::DataBase;
using StoreTest::Content;
using StoreTest::ReadFile;
using StoreTest::TempFolder;
using StoreTest::WriteFile;

constexpr u32 kFlushLimitMs = 60'000;
// A multiple of 4, so that the same pattern can be loaded as SPIR-V words: 400 bytes are 100
// words. It also leaves room for the 32 bytes ZeroedHeader clears and the 64 bytes RandomMiddle
// rewrites.
constexpr std::size_t kBlobBytes = 400;

struct Kind {
    BlobType type;
    const char* name;
    const char* other; // a second blob of the kind
    const char* file;
};

constexpr Kind kKinds[] = {
    {BlobType::ShaderMeta, "0x00000000000000a1", "0x00000000000000a2", "0x00000000000000a1.meta"},
    {BlobType::ShaderSpirv, "0x00000000000000a1_0", "0x00000000000000a1_1",
     "0x00000000000000a1_0.spv"},
    {BlobType::PipelineKey, "g_0x00000000000000a1", "c_0x00000000000000a2",
     "g_0x00000000000000a1.key"},
    {BlobType::ShaderProfile, "profile", "other", "profile.bin"},
};

struct Damage {
    const char* what;
    void (*apply)(const fs::path& file, const fs::path& other);
    bool folder; // moved aside rather than removed
};

void Half(const fs::path& file, const fs::path&) {
    fs::resize_file(file, fs::file_size(file) / 2);
}
// A file with no bytes at all differs from a blob saved with no content, which still carries a
// footer and is handed out as an empty one.
void Empty(const fs::path& file, const fs::path&) {
    fs::resize_file(file, 0);
}
void RandomMiddle(const fs::path& file, const fs::path&) {
    std::vector<u8> bytes = ReadFile(file);
    std::mt19937 rng{134};
    for (std::size_t i = 0; i < 64; ++i) {
        // The window runs from 32 bytes before the middle to 31 after it, so the file must hold at
        // least 64 bytes. The file's size stays the same, which leaves only the bytes themselves
        // to give the damage away.
        bytes[bytes.size() / 2 - 32 + i] = static_cast<u8>(rng());
    }
    WriteFile(file, bytes);
}
void ZeroedHeader(const fs::path& file, const fs::path&) {
    std::vector<u8> bytes = ReadFile(file);
    // Pattern(1) begins 1, 8, 15, so clearing the first 32 bytes does change the content, while
    // the length and the footer stay as they were.
    std::fill_n(bytes.begin(), 32, u8{0});
    WriteFile(file, bytes);
}
// The copy is whole, and its footer matches its content. It can be refused only because the footer
// is also made from the file name, which here belongs to the other blob.
void AnotherFile(const fs::path& file, const fs::path& other) {
    fs::copy_file(other, file, fs::copy_options::overwrite_existing);
}
void OlderBuild(const fs::path& file, const fs::path&) {
    WriteFile(file, Content(file)); // the content without its footer
}
void FolderInPlace(const fs::path& file, const fs::path&) {
    // The file has to go first, since a folder cannot be created over it. The byte put inside lets
    // the test see that the folder's content survives the move.
    fs::remove(file);
    fs::create_directory(file);
    WriteFile(file / "inside", {1});
}

constexpr Damage kDamages[] = {
    {"half", Half, false},
    {"empty", Empty, false},
    {"64 random bytes in the middle", RandomMiddle, false},
    {"zeroed header", ZeroedHeader, false},
    {"another blob's file", AnotherFile, false},
    {"written by an older build", OlderBuild, false},
    {"folder in place", FolderInPlace, true},
};

std::vector<u8> Pattern(u8 seed) {
    std::vector<u8> bytes(kBlobBytes);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The sum wraps at 256: with seed 1, byte 37 is 1 + 259 = 260, stored as 4. Two different
        // seeds differ at every position, so one blob cannot be mistaken for another.
        bytes[i] = static_cast<u8>(seed + i * 7);
    }
    return bytes;
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Loads as the pipeline code does: words for SPIR-V, bytes for the rest.
std::vector<u8> LoadAsCaller(DataBase& store, const Kind& kind, std::string_view name) {
    if (kind.type != BlobType::ShaderSpirv) {
        std::vector<u8> bytes;
        store.LoadIfPresent(kind.type, name, bytes);
        return bytes;
    }
    std::vector<u32> words;
    store.LoadIfPresent(kind.type, name, words);
    const auto* first = reinterpret_cast<const u8*>(words.data());
    // Comparable with Pattern on a little-endian host, as the store keeps words little-endian on
    // disk. A refused blob leaves words empty, which gives an empty range.
    return {first, first + words.size() * sizeof(u32)};
}

TEST(BlobStoreDamageTest, EveryDamageOfEveryKindIsRefusedOnceAndReplaced) {
    for (const Kind& kind : kKinds) {
        for (const Damage& damage : kDamages) {
            SCOPED_TRACE(std::string{kind.file} + ": " + damage.what);
            TempFolder temp;
            DataBase store;
            store.OpenAt(temp.path);
            const fs::path file = temp.path / kind.file;
            ASSERT_TRUE(store.Save(kind.type, kind.name, Pattern(1)));
            ASSERT_TRUE(store.Save(kind.type, kind.other, Pattern(2)));
            // Save only queues the blob. The flush makes sure that both files are on disk before
            // one of them is damaged.
            ASSERT_TRUE(store.Flush(kFlushLimitMs));
            fs::path other = file;
            for (const auto& entry : fs::directory_iterator{temp.path}) {
                if (entry.path() != file) {
                    other = entry.path();
                }
            }
            damage.apply(file, other);

            testing::internal::CaptureStderr();
            std::size_t visited = 0;
            // The walk is the first to meet the damaged file; LoadAsCaller and Exists then ask for
            // the same name. All three together must log a single refusal.
            store.ForEachBlob(kind.type, [&](std::vector<u8>&& bytes) {
                EXPECT_EQ(bytes, Pattern(2));
                ++visited;
            });
            EXPECT_EQ(visited, 1u) << "only the sound blob is handed out";
            EXPECT_TRUE(LoadAsCaller(store, kind, kind.name).empty());
            EXPECT_FALSE(store.Exists(kind.type, kind.name));
            ASSERT_TRUE(store.Flush(kFlushLimitMs));
            const std::string log = testing::internal::GetCapturedStderr();
            EXPECT_EQ(Count(log, "Shader cache: " + file.string() + " refused ("), 1u) << log;
            if (damage.folder) {
                EXPECT_EQ(ReadFile(fs::path{file.string() + ".bad"} / "inside"),
                          std::vector<u8>{1});
                EXPECT_NE(log.find("moved aside to " + file.string() + ".bad"), std::string::npos)
                    << log;
            }
            EXPECT_FALSE(fs::exists(file)) << "out of the way";

            ASSERT_TRUE(store.Save(kind.type, kind.name, Pattern(3)));
            ASSERT_TRUE(store.Flush(kFlushLimitMs));
            EXPECT_TRUE(store.Exists(kind.type, kind.name));
            EXPECT_EQ(LoadAsCaller(store, kind, kind.name), Pattern(3));
        }
    }
}

// The writes of a child whose files may not grow past 1000 bytes (a full
// disk), or who may not write in the folder (read-only): each blob is
// dropped, the old one kept, and the failure said once. Returns the child's
// log.
std::string WriteFailingBlobs(const fs::path& folder, bool read_only) {
    const fs::path log = folder.parent_path() / "child.log";
    const pid_t child = fork();
    if (child == 0) {
        // Opened before the ids are dropped: the descriptor stays writable afterwards, whoever
        // owns the file. The size limit set below applies to this log too.
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ::dup2(fd, STDERR_FILENO);
        if (read_only) {
            // The owner of the folder could write in it all the same.
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
                // setgid comes first, since it would fail once root is given up. The status 77
                // tells the parent to skip the case.
                _exit(77);
            }
        } else {
            // By default SIGXFSZ would kill the child at the first write past the limit; with the
            // signal ignored, the write fails with an error the store can report.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{1000, 1000};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        DataBase store;
        store.OpenAt(folder);
        for (const char* name : {"g_1", "g_2", "g_3"}) {
            store.Save(BlobType::PipelineKey, name, std::vector<u8>(5000, 7));
        }
        // Flush is true once the queue is drained, even though each write failed. _exit skips the
        // exit handlers and stdio buffers copied from the parent.
        _exit(store.Flush(kFlushLimitMs) ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        return "skipped";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::vector<u8> text = ReadFile(log);
    return {text.begin(), text.end()};
}

TEST(BlobStoreDamageTest, FailedWritesOnAFullDiskOrReadOnlyFolderAreSaidOnce) {
    for (const bool read_only : {false, true}) {
        SCOPED_TRACE(read_only ? "read-only folder" : "full disk");
        TempFolder temp;
        const fs::path folder = temp.path / "store";
        fs::create_directory(folder);
        // g_1 already has a blob, which must outlive the failed save; g_2 has none, so no file may
        // appear for it. The blob is written before the folder loses its write permission.
        StoreTest::WriteBlob(folder / "g_1.key", {1, 2});
        if (read_only) {
            // The child may run under another user id, which needs to pass through the parent
            // folder to reach the store.
            fs::permissions(temp.path, fs::perms{0755});
            fs::permissions(folder, fs::perms{0555});
        }
        const std::string log = WriteFailingBlobs(folder, read_only);
        fs::permissions(folder, fs::perms{0755});
        if (log == "skipped") {
            continue;
        }
        EXPECT_EQ(Count(log, "Shader cache: cannot write "), 1u) << log;
        EXPECT_NE(log.find(read_only ? "Permission denied" : "File too large"), std::string::npos)
            << log;
        EXPECT_EQ(Content(folder / "g_1.key"), (std::vector<u8>{1, 2}));
        EXPECT_FALSE(fs::exists(folder / "g_2.key"));
        EXPECT_FALSE(fs::exists(folder / "g_1.key.tmp"));
    }
}

} // namespace blob_store_damage

namespace blob_store_damage {

// A blob whose footer holds but whose content its reader cannot use: said
// once, removed, unless a newer blob of the name was saved since.
TEST(BlobStoreDamageTest, ABlobItsReaderRefusesIsRemovedButANewerOneKept) {
    TempFolder temp;
    DataBase store;
    store.OpenAt(temp.path);
    // One store serves both rounds, so the refusal logged in the first must not silence the
    // second: the saves in between make the name reportable again.
    for (const bool saved_again : {false, true}) {
        SCOPED_TRACE(saved_again ? "saved again" : "left alone");
        ASSERT_TRUE(store.Save(BlobType::ShaderSpirv, "0x1_0", Pattern(1)));
        ASSERT_TRUE(store.Flush(kFlushLimitMs));
        std::vector<u8> bytes;
        store.Load(BlobType::ShaderSpirv, "0x1_0", bytes);
        ASSERT_EQ(bytes, Pattern(1));
        if (saved_again) {
            ASSERT_TRUE(store.Save(BlobType::ShaderSpirv, "0x1_0", Pattern(2)));
            ASSERT_TRUE(store.Flush(kFlushLimitMs));
        }
        testing::internal::CaptureStderr();
        // The bytes tell Refuse which blob is meant. In the second round the file holds Pattern(2)
        // by now and not these bytes, so it stays.
        store.Refuse(BlobType::ShaderSpirv, "0x1_0", bytes, "not what its meta names");
        store.Refuse(BlobType::ShaderSpirv, "0x1_0", bytes, "not what its meta names");
        ASSERT_TRUE(store.Flush(kFlushLimitMs));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(Count(log, "0x1_0.spv refused (not what its meta names)"), 1u) << log;
        EXPECT_EQ(fs::exists(temp.path / "0x1_0.spv"), saved_again);
        // The next save of the name is found again.
        ASSERT_TRUE(store.Save(BlobType::ShaderSpirv, "0x1_0", Pattern(3)));
        ASSERT_TRUE(store.Flush(kFlushLimitMs));
        EXPECT_TRUE(store.Exists(BlobType::ShaderSpirv, "0x1_0"));
        fs::remove(temp.path / "0x1_0.spv");
    }
}

} // namespace blob_store_damage
