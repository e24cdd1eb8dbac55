// Application content: system-module counts, the content profile, add-on
// discovery from fixture-written param.sfo files, and the param.sfo text
// lookup against crafted files. The module keeps process-wide state, so the
// tests run in the order written.
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/services/content.h"
#include "runtime/services/file.h"
#include "runtime/switches.h"
#include "tests/runtime/services/fs_test_util.h"
#include "tests/support/sfo/sfo_writer.h"

namespace {

using fs_test::Import;
using fs_test::TempDir;
using TestSfo::SfoWriter;

using Module = int32_t (*)(uint32_t);
using Init = int32_t (*)(const void*, void*);
using Param = int32_t (*)(uint32_t, int32_t*);
using List = int32_t (*)(const void*, void*, uint32_t, uint32_t*);
using Info = int32_t (*)(const void*, const char*, void*);
using Mount = int32_t (*)(const void*, const char*, char*);
using Unmount = int32_t (*)(const char*);

// Looks a guest function up by name and returns it as a callable of type F. A name holding '#' is
// taken as a finished import string. Any other name goes through Import, with the library picked
// by its first 12 characters, the length of "sceSysmodule". The cast is unchecked, so F has to
// match the handler's real signature.
template <typename F>
F Handler(const char* name) {
    // Plain names are imported as the game would: NID and library.
    const std::string import =
        std::strchr(name, '#') != nullptr
            ? std::string(name)
            : Import(name, std::strncmp(name, "sceSysmodule", 12) == 0 ? "libSceSysmodule"
                                                                       : "libSceAppContent");
    void* f = runtime_content_resolve(import.c_str());
    EXPECT_NE(f, nullptr) << name;
    return reinterpret_cast<F>(f);
}

// Resolved at the call: the module's tables are set up by static initialisers.
int32_t load(uint32_t id) {
    return Handler<Module>("sceSysmoduleLoadModule")(id);
}
int32_t loaded(uint32_t id) {
    return Handler<Module>("fMP5NHUOaMk#libSceSysmodule")(id);
}
int32_t unload(uint32_t id) {
    return Handler<Module>("sceSysmoduleUnloadModule")(id);
}
int32_t init(const void* record, void* boot) {
    return Handler<Init>("sceAppContentInitialize")(record, boot);
}
int32_t param(uint32_t id, int32_t* value) {
    return Handler<Param>("sceAppContentAppParamGetInt")(id, value);
}
int32_t list(const void* label, void* out, uint32_t capacity, uint32_t* hits) {
    return Handler<List>("sceAppContentGetAddcontInfoList")(label, out, capacity, hits);
}
int32_t info(const void* label, const char* wanted, void* out) {
    return Handler<Info>("m47juOmH0VE#libSceAppContent")(label, wanted, out);
}
int32_t mount(const void* label, const char* wanted, char* point) {
    return Handler<Mount>("sceAppContentAddcontMount")(label, wanted, point);
}
int32_t unmount(const char* point) {
    return Handler<Unmount>("3rHWaV-1KC4#libSceAppContent")(point);
}

// Module id whose load goes to the AppContent provider, with its own messages and a required
// profile. The id 0x80 used further down takes the plain counting path instead.
constexpr uint32_t kContent = 0xB4;
// The add-on label is what follows this prefix in a content id, so it starts at offset 20. An id
// of exactly 20 characters therefore has an empty label.
constexpr const char* kIdPrefix = "TV0000-TRVX00000_00-"; // 20 characters

// Guest layout of one list entry, 24 bytes long. The label holds 16 characters plus a terminator,
// and the three pad bytes bring status to offset 20. The module fills these records directly, so
// the field sizes must not change.
struct AddonRecord {
    char label[17];
    uint8_t pad[3];
    uint32_t status;
};

// Builds one add-on folder holding sce_sys/param.sfo. With an empty title the TITLE key is left
// out altogether, which makes the fixture cover a missing key rather than an empty value.
void WriteAddon(const std::string& folder, const std::string& category,
                const std::string& content_id, const std::string& title) {
    std::filesystem::create_directories(folder + "/sce_sys");
    SfoWriter sfo;
    sfo.Text("CATEGORY", category).Text("CONTENT_ID", content_id);
    if (!title.empty()) {
        sfo.Text("TITLE", title);
    }
    // A fatal assertion needs a function returning void and leaves just this helper. The caller
    // carries on after a failed write.
    ASSERT_TRUE(sfo.Write(folder + "/sce_sys/param.sfo"));
}

// Overwrites a field in host byte order through memcpy, so the offset need not be aligned. Nothing
// checks the bounds: at + 4 must lie within the vector.
void Patch32(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}
void Patch16(std::vector<uint8_t>& b, std::size_t at, uint16_t v) {
    std::memcpy(b.data() + at, &v, 2);
}
uint32_t Read32(const std::vector<uint8_t>& b, std::size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Runs the lookup of TITLE over one good image and over damaged copies of it. The header takes 20
// bytes, with the key table offset at 8, the data table offset at 12 and the entry count at 16.
// Index entries follow at 16 bytes apiece, hence 20 and 36. Within an entry the key offset is at
// 0, the format at 2, the value length at 4 and the data offset at 12.
TEST(AppContent, SfoTextLookupStaysInsideTheFile) {
    const std::vector<uint8_t> good =
        SfoWriter().Text("CATEGORY", "ac").Text("TITLE", "Tt").Bytes();
    // Entries are sorted by key: CATEGORY at 20, TITLE at 36.
    const std::size_t title = 36;
    const uint32_t data_table = Read32(good, 12);
    // Absolute position of the TITLE value: table start plus the entry's own offset. The wrapping
    // case needs it to build a sum that lands here again.
    const uint32_t title_data = data_table + Read32(good, title + 12);
    const uint32_t key_table = Read32(good, 8);
    struct Case {
        const char* what;
        std::size_t size; // 0: whole image
        // A plain function pointer, so the edits cannot capture anything. The positions they need
        // come in as arguments: first the TITLE value, then the key table.
        void (*edit)(std::vector<uint8_t>&, uint32_t, uint32_t);
        bool found;
    };
    // The value "Tt" takes three bytes with its terminator, so a length of 2 cuts the terminator
    // off and the lookup has to refuse it. The huge entry count still succeeds because TITLE is
    // the second entry and is reached long before the false count matters.
    const Case cases[] = {
        {"intact", 0, [](std::vector<uint8_t>&, uint32_t, uint32_t) {}, true},
        {"shorter than a header", 19, [](std::vector<uint8_t>&, uint32_t, uint32_t) {}, false},
        {"bad magic", 0, [](std::vector<uint8_t>& b, uint32_t, uint32_t) { b[1] = 'X'; }, false},
        {"no entries", 0, [](std::vector<uint8_t>& b, uint32_t, uint32_t) { Patch32(b, 16, 0); },
         false},
        {"huge entry count", 0,
         [](std::vector<uint8_t>& b, uint32_t, uint32_t) { Patch32(b, 16, 0xFFFFFFFF); }, true},
        {"value without terminator", 0,
         [](std::vector<uint8_t>& b, uint32_t, uint32_t) { Patch32(b, 36 + 4, 2); }, false},
        {"value past the end", 0,
         [](std::vector<uint8_t>& b, uint32_t, uint32_t) { Patch32(b, 36 + 4, 0x1000); }, false},
        {"other format", 0,
         [](std::vector<uint8_t>& b, uint32_t, uint32_t) { Patch16(b, 36 + 2, 0x0404); }, false},
        // Offsets whose 32-bit sum wraps back onto the real value.
        {"data offset wraps", 0,
         [](std::vector<uint8_t>& b, uint32_t data, uint32_t) {
             // 0xFFFFFFF0 plus (data + 0x10) is 2^32 + data, which in 32 bits is the true position
             // again. A lookup that adds in 32 bits would find "Tt" and fail this case.
             Patch32(b, 12, 0xFFFFFFF0u);
             Patch32(b, 20 + 12, 0); // CATEGORY now lies outside
             Patch32(b, 36 + 12, data + 0x10u);
         },
         false},
        {"key offset wraps", 0,
         [](std::vector<uint8_t>& b, uint32_t, uint32_t keys) {
             const uint16_t title_key = static_cast<uint16_t>(keys + 9); // after "CATEGORY\0"
             // The same trick for keys: the table starts at 0xFFFFF000 and TITLE's key offset
             // grows by 0x1000, so the 32-bit sum is title_key. The shift must be small enough for
             // the sum to fit the 16-bit key offset field.
             Patch32(b, 8, 0u - 0x1000u);
             Patch16(b, 20, 0);
             Patch16(b, 36, static_cast<uint16_t>(0x1000 + title_key));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy per case keeps one edit from leaking into the next, and leaves good intact
        // for the two lookups after the loop.
        std::vector<uint8_t> b = good;
        c.edit(b, title_data, key_table);
        // A nonzero size shortens what the lookup is told, not the buffer itself. 19 is one byte
        // less than the header.
        const std::size_t size = c.size != 0 ? c.size : b.size();
        const char* v = sfo_string(b.data(), size, "TITLE");
        if (c.found) {
            ASSERT_NE(v, nullptr);
            EXPECT_STREQ(v, "Tt");
        } else {
            EXPECT_EQ(v, nullptr);
        }
    }
    EXPECT_EQ(sfo_string(good.data(), good.size(), "MISSING"), nullptr);
    EXPECT_STREQ(sfo_string(good.data(), good.size(), "CATEGORY"), "ac");
}

// The encoded import and the one Import derives from the plain name must give the same handler.
// The same code under another library gives null, so a match depends on both halves of the string.
TEST(AppContent, RegisteredInTheResolverChain) {
    ASSERT_EQ(runtime_module_resolver(RESOLVER_CONTENT), &runtime_content_resolve);
    EXPECT_EQ(runtime_content_resolve("g8cM39EUZ6o#libSceSysmodule"),
              runtime_content_resolve(Import("sceSysmoduleLoadModule", "libSceSysmodule").c_str()));
    EXPECT_EQ(runtime_content_resolve("g8cM39EUZ6o#libSceOther"), nullptr);
    EXPECT_EQ(runtime_module_report(REPORT_CONTENT), &runtime_content_report);
}

// The exit is checked in a child process, so the failed load leaves no trace in this one. The
// reset comes first to make sure no profile is set.
TEST(AppContent, ContentModuleNeedsAProfile) {
    runtime_content_reset();
    EXPECT_EXIT(load(kContent), testing::ExitedWithCode(21),
                "^STOP: AppContent needs --content-profile\n$");
}

// Ordinary modules need no profile. Id 0 is refused with 0x805A1000 by all three calls, while
// 0x805A1001 reports a module whose count is zero.
TEST(AppContent, OtherSystemModulesCount) {
    EXPECT_EQ(load(0), static_cast<int32_t>(0x805A1000));
    EXPECT_EQ(loaded(0), static_cast<int32_t>(0x805A1000));
    EXPECT_EQ(unload(0), static_cast<int32_t>(0x805A1000));
    testing::internal::CaptureStdout();
    // 0x10080 & 0xFFFF is 0x80, which is why the message and the following calls use 0x80.
    EXPECT_EQ(load(0x10080), 0); // the low 16 bits index the counts
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: system module 0x80 loaded (host implementation)\n");
    EXPECT_EQ(loaded(0x80), 0);
    EXPECT_EQ(unload(0x80), 0);
    EXPECT_EQ(loaded(0x80), static_cast<int32_t>(0x805A1001));
    EXPECT_EQ(unload(0x80), static_cast<int32_t>(0x805A1001));
}

// The tests of this suite form one sequence over shared module state: the first loads and
// initialises, the second mounts an add-on from that table, the third unloads and starts again.
// They depend on running together and in this order.
class AppContentFlow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Drops what the earlier tests left behind, so that the first load below can report
        // references=1.
        runtime_content_reset();
        dir = new TempDir();
        const std::string app = *dir / "app";
        const std::string id = kIdPrefix;
        // Of these folders three count as add-ons: ADDONLABEL000001, SECOND and THIRD. The others
        // each break one rule: repeated label, empty label, wrong category, or a folder name
        // starting with a dot.
        WriteAddon(app + "/addA", "ac", id + "ADDONLABEL000001", "First");
        WriteAddon(app + "/addB", "ac", id + "ADDONLABEL000001", "Copy"); // same label
        WriteAddon(app + "/addC", "ac", id.substr(0, 19) + "X", "Short"); // 20 characters
        WriteAddon(app + "/addD", "gd", id + "GAMEDATA", "NotAnAddon");
        WriteAddon(app + "/.hidden", "ac", id + "HIDDEN", "Hidden");
        WriteAddon(app + "/addE", "ac", id + "SECOND", "");
        WriteAddon(app + "/addF", "ac", id + "THIRD", "Third");
        // A crafted file whose offsets wrap in 32 bits is not an add-on.
        std::vector<uint8_t> bad =
            SfoWriter().Text("CATEGORY", "ac").Text("CONTENT_ID", id + "WRAPPED").Bytes();
        const uint32_t data_table = Read32(bad, 12);
        Patch32(bad, 12, 0xFFFFFFF0u);
        // Walks both index entries, at 20 and 36. Every new offset is data_table + old + 0x10,
        // which added to 0xFFFFFFF0 wraps back to the old position. Reading with 32-bit sums would
        // thus yield a complete add-on named WRAPPED and spoil the expected count of three.
        for (std::size_t entry = 20; entry < 20 + 2 * 16; entry += 16) {
            Patch32(bad, entry + 12, data_table + Read32(bad, entry + 12) + 0x10u);
        }
        std::filesystem::create_directories(app + "/addG/sce_sys");
        ASSERT_TRUE(TestSfo::WriteFile(app + "/addG/sce_sys/param.sfo", bad));
        // Must come before initialisation, since the add-ons written above are discovered in the
        // app folder given here.
        runtime_file_configure(app.c_str(), (*dir / "user").c_str());
    }
    static void TearDownTestSuite() { delete dir; }
    // Static because a new fixture object is made for every test, while the folder has to last for
    // the whole suite.
    static inline TempDir* dir;
};

// Fetches up to capacity records and returns their labels. Here hits must be the number of records
// filled, because the loop indexes by it; with no buffer and capacity 0 it is the total instead.
// Using a set leaves the discovery order open. Every call also adds to the list query count that
// the last test checks.
std::set<std::string> Labels(uint32_t capacity) {
    std::vector<AddonRecord> records(capacity);
    uint32_t hits = 0;
    EXPECT_EQ(list(nullptr, records.data(), capacity, &hits), 0);
    std::set<std::string> labels;
    for (uint32_t i = 0; i < hits; ++i) {
        EXPECT_EQ(records[i].status, 4u);
        labels.insert(records[i].label);
    }
    return labels;
}

// Takes the provider through its states: configured, loaded, initialised. Queries made too early
// stop the process, whereas bad arguments return an error code.
TEST_F(AppContentFlow, ProfileParametersAndAddons) {
    const uint32_t profile[5] = {1, static_cast<uint32_t>(-5), 0x7FFFFFFF, 0, 42};
    runtime_content_configure(profile);
    testing::internal::CaptureStdout();
    ASSERT_EQ(load(kContent), 0);
    ASSERT_EQ(load(kContent), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: AppContent host provider loaded; references=1\n"
              "Runtime: AppContent host provider loaded; references=2\n");
    // Once the module is loaded a profile is refused, even an identical one. This too happens in a
    // child process, so the two references counted above remain.
    EXPECT_EXIT(runtime_content_configure(profile), testing::ExitedWithCode(1),
                "^ERROR: invalid or late content profile\n$");
    int32_t value = 0;
    EXPECT_EXIT(param(0, &value), testing::ExitedWithCode(21),
                "^STOP: AppContent query before initialization\n$");

    uint8_t init_record[32] = {};
    uint8_t boot[40];
    std::memset(boot, 0xFF, sizeof boot);
    // Setting the last of the 32 bytes shows that the check for nonzero input reaches the end of
    // the record.
    init_record[31] = 1;
    EXPECT_EQ(init(init_record, boot), static_cast<int32_t>(0x80D90002));
    init_record[31] = 0;
    EXPECT_EQ(init(nullptr, boot), static_cast<int32_t>(0x80D90002));
    testing::internal::CaptureStdout();
    // Succeeds after two rejected calls, so a refused initialisation must leave the module
    // uninitialised. The 0xFF fill lets the later comparison prove that all 40 boot bytes were
    // cleared.
    ASSERT_EQ(init(init_record, boot), 0);
    const std::string line = testing::internal::GetCapturedStdout();
    // rfind with position 0 tests for a prefix. The add-ons after it are searched for one by one,
    // so their order is not fixed by this test.
    EXPECT_EQ(
        line.rfind("Runtime: AppContent initialized; offline base-game profile, 3 add-on(s): ", 0),
        0u)
        << line;
    // addA and addB share this label; the title "First" shows that addA was kept.
    EXPECT_NE(line.find("ADDONLABEL000001 (First)"), std::string::npos) << line;
    EXPECT_NE(line.find("SECOND ()"), std::string::npos) << line;
    EXPECT_EQ(std::vector<uint8_t>(boot, boot + 40), std::vector<uint8_t>(40, 0));
    EXPECT_EQ(init(init_record, boot), static_cast<int32_t>(0x80D90003));

    const int32_t expected[5] = {1, -5, 0x7FFFFFFF, 0, 42};
    for (uint32_t id = 0; id < 5; ++id) {
        EXPECT_EQ(param(id, &value), 0);
        EXPECT_EQ(value, expected[id]) << id;
    }
    // The profile has five values, so id 5 is the first one out of range. A null output pointer
    // gives the same error.
    EXPECT_EQ(param(5, &value), static_cast<int32_t>(0x80D90002));
    EXPECT_EQ(param(0, nullptr), static_cast<int32_t>(0x80D90002));

    uint32_t hits = 0;
    // A null buffer with capacity 0 asks for the total alone.
    EXPECT_EQ(list(nullptr, nullptr, 0, &hits), 0);
    EXPECT_EQ(hits, 3u);
    EXPECT_EQ(list(nullptr, nullptr, 4, nullptr), static_cast<int32_t>(0x80D90002));
    EXPECT_EQ(Labels(1).size(), 1u);
    EXPECT_EQ(Labels(8), (std::set<std::string>{"ADDONLABEL000001", "SECOND", "THIRD"}));

    AddonRecord record{};
    EXPECT_EQ(info(nullptr, "SECOND", &record), 0);
    EXPECT_STREQ(record.label, "SECOND");
    EXPECT_EQ(record.status, 4u);
    // Only the first 16 bytes of the wanted label count.
    EXPECT_EQ(info(nullptr, "ADDONLABEL000001-and-more", &record), 0);
    EXPECT_EQ(info(nullptr, "NOPE", &record), static_cast<int32_t>(0x80D90007));
    EXPECT_EQ(info(nullptr, nullptr, &record), static_cast<int32_t>(0x80D90002));
}

TEST_F(AppContentFlow, AddonMountsIntoTheGuestFileSystem) {
    AddonRecord records[3];
    uint32_t hits = 0;
    ASSERT_EQ(list(nullptr, records, 3, &hits), 0);
    ASSERT_EQ(hits, 3u);
    char point[16];
    // Filled with a nonzero byte so that the loop below can tell cleared bytes from untouched
    // ones. "/addcont2" has 9 characters, so bytes 9 to 15 must become zero.
    std::memset(point, 0x55, sizeof point);
    testing::internal::CaptureStdout();
    // The number in the mount point is the record's index in the list: this is the first mount,
    // yet it gets 2.
    ASSERT_EQ(mount(nullptr, records[2].label, point), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: AppContent add-on " +
                                                          std::string(records[2].label) +
                                                          " mounted at /addcont2\n");
    EXPECT_STREQ(point, "/addcont2");
    for (std::size_t i = std::strlen(point); i < sizeof point; ++i) {
        EXPECT_EQ(point[i], 0);
    }
    char host[1024];
    ASSERT_EQ(runtime_file_translate("/addcont2/sce_sys/param.sfo", host, sizeof host), 0);
    EXPECT_TRUE(std::filesystem::exists(host)) << host;
    // An unknown label gives 0x80D90005 here but 0x80D90007 from the info query.
    EXPECT_EQ(mount(nullptr, "NOPE", point), static_cast<int32_t>(0x80D90005));
    EXPECT_EQ(mount(nullptr, nullptr, point), static_cast<int32_t>(0x80D90002));

    // An empty or null mount point is accepted and changes nothing, as the successful translation
    // after it shows.
    EXPECT_EQ(unmount(""), 0);
    EXPECT_EQ(unmount(nullptr), 0);
    EXPECT_EQ(runtime_file_translate("/addcont2/x", host, sizeof host), 0);
    // Relies on the two rejected mounts having left point alone. Had they emptied it, this call
    // would still return 0 and the add-on would stay mounted.
    EXPECT_EQ(unmount(point), 0);
    // Keeps any message about the failed lookup out of the test output; its text is not checked.
    testing::internal::CaptureStderr();
    EXPECT_EQ(runtime_file_translate("/addcont2/x", host, sizeof host), ENOENT);
    testing::internal::GetCapturedStderr();
}

TEST_F(AppContentFlow, UnloadClearsInitialisationAndTheTableStopsAtSixteen) {
    // Two unloads balance the two loads of the first test, and the third finds the count at zero.
    EXPECT_EQ(unload(kContent), 0);
    EXPECT_EQ(unload(kContent), 0);
    EXPECT_EQ(unload(kContent), static_cast<int32_t>(0x805A1001));
    // The load check comes before the argument check, so the null pointer does not lead to
    // 0x80D90002 here.
    EXPECT_EXIT(param(0, nullptr), testing::ExitedWithCode(21),
                "^STOP: AppContent called before module load\n$");

    // A second folder with 17 more add-ons: the table fills at 16.
    const std::string extra = *dir / "extra";
    for (int i = 0; i < 17; ++i) {
        WriteAddon(extra + "/x" + std::to_string(i), "ac",
                   kIdPrefix + ("EXTRA" + std::to_string(i)), "");
    }
    ::setenv("TARVEX_ADDON_DIR", extra.c_str(), 1);
    // The switches are reset after the environment changes, here to pick up the extra folder and
    // later to forget it again.
    Switches::ResetForTests();
    // Works without configuring again, so the profile outlives the unload.
    ASSERT_EQ(load(kContent), 0);
    uint8_t init_record[32] = {};
    uint8_t boot[40];
    testing::internal::CaptureStdout();
    ASSERT_EQ(init(init_record, boot), 0);
    testing::internal::GetCapturedStdout();
    ::unsetenv("TARVEX_ADDON_DIR");
    Switches::ResetForTests();
    uint32_t hits = 0;
    EXPECT_EQ(list(nullptr, nullptr, 0, &hits), 0);
    EXPECT_EQ(hits, 16u);
    const std::set<std::string> labels = Labels(32);
    EXPECT_EQ(labels.size(), 16u);
    // The 17 extra add-ons could fill the table by themselves. SECOND being present shows that the
    // app folder is scanned before the extra one.
    EXPECT_EQ(labels.count("SECOND"), 1u);

    testing::internal::CaptureStdout();
    // Counters run on across the unload. The 5 parameter queries are the five successful reads of
    // the first test; the two rejected ones do not count. The 7 list queries are the list calls of
    // all three tests, including the one refused for its null hit pointer.
    runtime_content_report();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: AppContent references=1, initialized=1, parameter queries=5, "
              "list queries=7\n");
}

} // namespace
