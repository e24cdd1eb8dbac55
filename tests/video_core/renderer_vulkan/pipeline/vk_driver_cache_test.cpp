// The ".vkc" driver pipeline cache file: its checks, its switches and a fuzz
// of the reader, without a device.
#include <cstdlib>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <xxhash.h>

#include "tests/support/temp_dir.h"
#include "video_core/renderer_vulkan/pipeline/vk_driver_cache.h"

namespace {

// The checks read the info-level lines; set before anything reads it (ctest
// sets the same), so a run by hand checks the same.
const bool environment_set = [] {
    // The last argument of 0 keeps a value that is already in the environment. The call runs while
    // the program's statics are set up, ahead of main and so of the tests.
    setenv("TARVEX_GPU_LOG", "info", 0);
    return true;
}();

using namespace Vulkan;
using DriverCache::Verdict;

// The numbers are chosen to show up in the file name: a vendor of five hex digits, a device that
// needs leading zeros, and UUID bytes that count up from a0 to af.
DriverCache::DeviceIdentity Device() {
    DriverCache::DeviceIdentity id;
    id.vendor_id = 0x10005;
    id.device_id = 0x0042;
    for (u8 i = 0; i < id.uuid.size(); ++i) {
        id.uuid[i] = static_cast<u8>(0xA0 + i);
    }
    return id;
}

// Overwrites bytes in place, in the host's byte order. It never grows the vector, so the caller
// must make sure that offset plus the size of T fits. The copy also avoids a misaligned write.
template <typename T>
void Put(std::vector<u8>& out, std::size_t offset, T value) {
    std::memcpy(out.data() + offset, &value, sizeof(T));
}

// A driver payload: the Vulkan pipeline cache header and extra bytes.
std::vector<u8> Payload(const DriverCache::DeviceIdentity& id, std::size_t extra = 0) {
    // The header takes 32 bytes: its own length at 0, the version at 4, the vendor at 8, the
    // device at 12 and the UUID from 16. In a wrapped file each of these stands 24 bytes further
    // on.
    std::vector<u8> payload(32 + extra, 0x77);
    Put<u32>(payload, 0, 32);
    Put<u32>(payload, 4, 1);
    Put<u32>(payload, 8, id.vendor_id);
    Put<u32>(payload, 12, id.device_id);
    std::memcpy(payload.data() + 16, id.uuid.data(), id.uuid.size());
    return payload;
}

// Writes a fresh hash over a changed file. The hash sits at offset 16 and covers the bytes from 24
// to the end, so the file's own magic, version and size fields are outside it. A file shorter than
// 24 bytes has no complete hash field and is left alone.
void Restamp(std::vector<u8>& file) {
    if (file.size() >= 24) {
        Put<u64>(file, 16, XXH3_64bits(file.data() + 24, file.size() - 24));
    }
}

// The stream is a temporary, so the file is closed when this statement ends and can be read at
// once. Opening it also empties what an earlier row left there.
void WriteFile(const std::filesystem::path& path, const std::vector<u8>& bytes) {
    std::ofstream{path, std::ios::binary}.write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

TEST(DriverCacheFileName, FormedFromTheDevice) {
    EXPECT_EQ(DriverCache::FileName(Device()),
              "vk_pipeline_cache_10005_0042_a0a1a2a3a4a5a6a7a8a9aaabacadaeaf.vkc");
}

// Each damaged row breaks one thing and leaves the others intact, so a wrong verdict points to the
// check that failed.
TEST(DriverCacheCheck, Table) {
    const DriverCache::DeviceIdentity id = Device();
    DriverCache::DeviceIdentity other = id;
    // Changed before wrapping, so the hash is right and only the identity differs.
    other.uuid[3] ^= 1;
    struct Row {
        const char* name;
        std::vector<u8> file;
        Verdict verdict;
    };
    // 24 bytes of file header and 32 of payload header make 56, the smallest complete file. One
    // byte less is Ignored and not Damaged.
    std::vector<u8> short_file = DriverCache::Wrap(Payload(id));
    short_file.pop_back();
    std::vector<u8> size_off = DriverCache::Wrap(Payload(id, 8));
    // The field claims 39 bytes while 40 follow. It lies outside the hashed range, so the hash
    // still matches and only the size check can fail.
    Put<u64>(size_off, 8, 32 + 8 - 1);
    std::vector<u8> bad_magic = DriverCache::Wrap(Payload(id));
    bad_magic[0] ^= 1;
    std::vector<u8> bad_hash = DriverCache::Wrap(Payload(id));
    // Byte 40 is the first byte of the UUID. The hash is not renewed, and the row expects Damaged
    // and not OtherDevice, so the hash has to be judged before the identity.
    bad_hash[40] ^= 1;
    std::vector<u8> version2 = DriverCache::Wrap(Payload(id));
    Put<u32>(version2, 4, 2);
    std::vector<u8> vulkan_version2 = Payload(id);
    // Set before wrapping, so the hash covers it. A payload header of another version counts as
    // one from another device, unlike version 2 of the file's own header, which is Damaged.
    Put<u32>(vulkan_version2, 4, 2);
    const Row rows[] = {
        {"55 bytes", short_file, Verdict::Ignored},
        {"56 bytes of another device", DriverCache::Wrap(Payload(other)), Verdict::OtherDevice},
        {"payload size one less", size_off, Verdict::Damaged},
        {"magic", bad_magic, Verdict::Damaged},
        {"hash", bad_hash, Verdict::Damaged},
        {"version 2", version2, Verdict::Damaged},
        {"Vulkan header version 2", DriverCache::Wrap(vulkan_version2), Verdict::OtherDevice},
        {"good", DriverCache::Wrap(Payload(id, 100)), Verdict::Loaded},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(DriverCache::Check(row.file, id).verdict, row.verdict) << row.name;
    }
    // What comes out must be the payload alone, without the 24 bytes in front. Its 35 bytes are
    // not a multiple of four, so rounding the length would show.
    EXPECT_EQ(DriverCache::Check(DriverCache::Wrap(Payload(id, 3)), id).payload, Payload(id, 3));
}

TEST(DriverCacheRead, MessagesAndTheSizeLimit) {
    TestSupport::TempDir dir;
    const auto path = dir.path() / "cache.vkc";
    const DriverCache::DeviceIdentity id = Device();
    struct Row {
        const char* name;
        std::vector<u8> file;
        u64 limit;
        Verdict verdict;
        const char* message;
    };
    // The limit applies to the payload and not to the file: these 100 bytes make a file of 124,
    // which loads at a limit of 100 and is refused at 99. A limit of 0 means none.
    const std::vector<u8> good = DriverCache::Wrap(Payload(id, 68)); // 100-byte payload
    std::vector<u8> damaged = good;
    // Byte 30 is inside the payload, so the stored hash no longer fits.
    damaged[30] ^= 1;
    const Row rows[] = {
        {"within the limit", good, 100, Verdict::Loaded,
         "Driver pipeline cache loaded (100 bytes)"},
        {"no limit", good, 0, Verdict::Loaded, "Driver pipeline cache loaded (100 bytes)"},
        {"over the limit", good, 99, Verdict::Damaged,
         "Driver pipeline cache ignored (damaged file)"},
        {"damaged", damaged, 0, Verdict::Damaged, "Driver pipeline cache ignored (damaged file)"},
        // Cut short: named with its size, and written again by the next save.
        {"short", std::vector<u8>(55, 0), 0, Verdict::Ignored,
         "Driver pipeline cache ignored (damaged file): "},
        {"cut to 7 bytes", std::vector<u8>(7, 1), 0, Verdict::Ignored,
         " is 7 bytes long, shorter than its headers' 56; it is written again"},
    };
    for (const Row& row : rows) {
        WriteFile(path, row.file);
        testing::internal::CaptureStderr();
        const auto result = DriverCache::Read(path, id, row.limit);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result.verdict, row.verdict) << row.name;
        // Only a part of the output is compared, since the messages can also name the path, which
        // differs from run to run.
        if (row.message != nullptr) {
            EXPECT_NE(err.find(row.message), std::string::npos) << row.name << ": " << err;
        } else {
            EXPECT_EQ(err, "") << row.name;
        }
    }
    std::filesystem::remove(path);
    // The file was removed just above, which also frees the name for the pipe made next; mkfifo
    // fails on a path that exists.
    EXPECT_EQ(DriverCache::Read(path, id, 0).verdict, Verdict::Missing);
    // A named pipe there is named and left, never waited on.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    testing::internal::CaptureStderr();
    // Opening a pipe for reading normally blocks until a writer comes, and none ever does here, so
    // a reader that did not look at the file type first would hang the test.
    EXPECT_EQ(DriverCache::Read(path, id, 0).verdict, Verdict::Ignored);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(path.string() + " is a named pipe, not a regular file; it is left as it is"),
              std::string::npos)
        << err;
    EXPECT_TRUE(std::filesystem::is_fifo(path));
}

TEST(DriverCacheSwitches, Tables) {
    EXPECT_TRUE(DriverCache::ParseEnabled(nullptr));
    // The comparison is exact: "OFF" and "false" leave the cache on, while "0" and "off" turn it
    // off.
    EXPECT_TRUE(DriverCache::ParseEnabled("OFF"));
    EXPECT_TRUE(DriverCache::ParseEnabled("false"));
    EXPECT_FALSE(DriverCache::ParseEnabled("0"));
    EXPECT_FALSE(DriverCache::ParseEnabled("off"));

    // Numbers outside the range move to its nearer end, so 5 becomes 10 and 100000 becomes 3600.
    // Text that is not a number as a whole gives the default, so "120s" is 60 and not 120.
    const std::pair<const char*, u32> seconds[] = {{nullptr, 60},    {"", 60},    {"5", 10},
                                                   {"100000", 3600}, {"abc", 60}, {"120s", 60}};
    testing::internal::CaptureStdout();
    for (const auto& [text, value] : seconds) {
        EXPECT_EQ(DriverCache::ParseSaveSeconds(text), value) << (text ? text : "null");
    }
    // Each value not taken as given is named with the one used.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Settings: TARVEX_DRIVER_CACHE_SAVE_S=5 is out of range 10..3600; using 10\n"
              "Settings: TARVEX_DRIVER_CACHE_SAVE_S=100000 is out of range 10..3600; using 3600\n"
              "Settings: TARVEX_DRIVER_CACHE_SAVE_S=abc is not a number; using the default 60\n"
              "Settings: TARVEX_DRIVER_CACHE_SAVE_S=120s is not a number; using the default 60\n");
    constexpr u64 MiB = 1 << 20;
    // The text is in MiB and the result in bytes, so "1" gives 1048576. "0" means no limit, and
    // "-3" ends up there too without a message.
    const std::pair<const char*, u64> limits[] = {
        {nullptr, 1024 * MiB}, {"", 1024 * MiB}, {"0", 0}, {"1", MiB}, {"-3", 0},
        {"abc", 1024 * MiB}};
    testing::internal::CaptureStdout();
    for (const auto& [text, value] : limits) {
        EXPECT_EQ(DriverCache::ParseLimitBytes(text), value) << (text ? text : "null");
    }
    // The cap is 2^40 MiB, which is 2^60 bytes, so the conversion to bytes still fits in 64 bits.
    EXPECT_EQ(DriverCache::ParseLimitBytes("2000000000000"), (u64{1} << 40) * MiB);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Settings: TARVEX_DRIVER_CACHE_MAX_MB=abc is not a number; using the default 1024\n"
              "Settings: TARVEX_DRIVER_CACHE_MAX_MB=2000000000000 is more than "
              "1099511627776; using 1099511627776\n");
}

// Mutated files with the checksum re-stamped, so that the parser runs: a
// payload comes out only when every field checks out.
TEST(DriverCacheCheck, FuzzedFilesLoadOnlyWhenEveryCheckHolds) {
    const DriverCache::DeviceIdentity id = Device();
    // 80 bytes in all: 24 of file header, 32 of payload header and 24 of filler.
    const std::vector<u8> good = DriverCache::Wrap(Payload(id, 24));
    // A fixed seed makes each run produce the same files, so a failure can be repeated.
    std::mt19937 rng{0x52};
    int loaded = 0;
    for (int round = 0; round < 10000; ++round) {
        std::vector<u8> file = good;
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 4) {
            case 0:
                // An earlier edit may have cut the file to nothing, and a remainder by zero is
                // undefined.
                if (!file.empty()) {
                    file[rng() % file.size()] ^= static_cast<u8>(1u << (rng() % 8));
                }
                break;
            case 1:
                // The new length can be anything from zero up to the present one.
                file.resize(rng() % (file.size() + 1));
                break;
            case 2:
                file.push_back(static_cast<u8>(rng()));
                break;
            default:
                if (file.size() >= 16) {
                    // Makes the size field agree with the present length, so that cut or extended
                    // files get past the size check and reach the later ones. Between 16 and 23
                    // bytes there is no payload to measure, and the field gets a random number.
                    Put<u64>(file, 8, file.size() >= 24 ? file.size() - 24 : rng());
                }
                break;
            }
        }
        // Done after the last edit; otherwise nearly every changed payload would fail at the hash
        // and the checks behind it would hardly run.
        Restamp(file);
        // A vector that was cut keeps its old storage, with stale bytes behind its end, so the
        // check is given a separate allocation.
        const std::unique_ptr<u8[]> exact{new u8[file.size() + 1]};
        std::memcpy(exact.get(), file.data(), file.size());
        const auto result = DriverCache::Check({exact.get(), file.size()}, id);
        if (result.verdict != Verdict::Loaded) {
            // A rejected file must not hand out even a part of its payload.
            EXPECT_TRUE(result.payload.empty());
            continue;
        }
        ++loaded;
        ASSERT_GE(file.size(), 56u);
        // The fields are read again here at their fixed offsets, independently of the checking
        // code, so a check that was dropped there would show up as a loaded file with a wrong
        // field.
        u32 magic, version, vk_version, vendor, device;
        u64 size;
        std::memcpy(&magic, file.data(), 4);
        std::memcpy(&version, file.data() + 4, 4);
        std::memcpy(&size, file.data() + 8, 8);
        // Offsets from 24 on belong to the payload header: 28 is its version, 32 the vendor, 36
        // the device and 40 the UUID.
        std::memcpy(&vk_version, file.data() + 28, 4);
        std::memcpy(&vendor, file.data() + 32, 4);
        std::memcpy(&device, file.data() + 36, 4);
        EXPECT_EQ(magic, DriverCache::Magic);
        EXPECT_EQ(version, 1u);
        EXPECT_EQ(size + 24, file.size());
        EXPECT_EQ(vk_version, 1u);
        EXPECT_EQ(vendor, id.vendor_id);
        EXPECT_EQ(device, id.device_id);
        EXPECT_EQ(std::memcmp(file.data() + 40, id.uuid.data(), 16), 0);
        EXPECT_EQ(result.payload, std::vector<u8>(file.begin() + 24, file.end()));
    }
    // If no file loaded, or if each one did, the loop would have exercised only one side of the
    // reader.
    EXPECT_GT(loaded, 0);
    EXPECT_LT(loaded, 10000);
}

} // namespace
