// System dialogs and the on-screen keyboard, with the bridge's choice list
// and text entry played by a scripted stand-in.
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "runtime/services/file.h"
#include "runtime/services/savedata.h"
#include "runtime/text.h"
#include "tests/runtime/services/fs_test_util.h"
#include "tests/runtime/services/services_test_util.h"

namespace {

namespace fs = std::filesystem;
using services_test::E;
using services_test::Guest;
using testing::HasSubstr;

// What the stand-in bridge saw and what it answers.
struct Script {
    // Whether the bridge can show anything. When false, both open functions return 0.
    bool window = true;
    std::string title;
    std::vector<std::string> labels;
    std::vector<std::string> pictures; // "" for none
    // An answer of 0 or more is the index of the chosen entry, -1 means still undecided and -2
    // cancelled.
    std::deque<int> choices;           // answers of choice_poll (then -1)
    std::string text_initial;
    std::string text_title;
    // State and typed text: 0 means still typing, 1 accepted, 2 cancelled.
    std::deque<std::pair<int, std::string>> texts; // answers of text_poll (then 0)
};
// Global because the bridge is a set of plain function pointers, which cannot carry a pointer to
// the fixture.
Script script;

// The four functions are matched by position: open the list, poll the choice, open text entry,
// poll the text. The object must outlive its registration, which a namespace constant does.
const runtime_dialog_bridge kFake{[](const char* title, const char* const* labels,
                                     const char* const* paths, int count, int initial) {
                                      EXPECT_EQ(initial, 0);
                                      script.title = title;
                                      // Copies the strings, as the pointers belong to the caller
                                      // and the tests look at them after the open call has
                                      // returned.
                                      script.labels.assign(labels, labels + count);
                                      script.pictures.clear();
                                      for (int i = 0; i < count; ++i) {
                                          script.pictures.emplace_back(
                                              paths[i] != nullptr ? paths[i] : "");
                                      }
                                      // The request is recorded even when the window is refused,
                                      // so a test can still inspect what would have been shown.
                                      return script.window ? 1 : 0;
                                  },
                                  [] {
                                      if (script.choices.empty()) {
                                          return -1;
                                      }
                                      const int answer = script.choices.front();
                                      script.choices.pop_front();
                                      return answer;
                                  },
                                  [](const char* initial, const char* title) {
                                      script.text_initial = initial;
                                      script.text_title = title;
                                      return script.window ? 1 : 0;
                                  },
                                  [](char* out, std::size_t capacity) {
                                      if (script.texts.empty()) {
                                          return 0;
                                      }
                                      // The binding holds a copy, which is needed because
                                      // pop_front destroys the queued element before its text is
                                      // used.
                                      auto [state, text] = script.texts.front();
                                      script.texts.pop_front();
                                      // The text is handed over for a cancelled entry as well, so
                                      // it is up to the runtime to ignore it in that state.
                                      runtime_copy_text(out, capacity, text.c_str());
                                      return state;
                                  }};

// Gives every test a blank script, the scripted bridge and a temporary user folder. The script has
// to be cleared by hand since the global outlives the fixture.
class Dialogs : public services_test::Fresh {
protected:
    void SetUp() override {
        Fresh::SetUp();
        script = {};
        runtime_dialogs_set_bridge(&kFake);
        runtime_file_configure(dir_.File("app").c_str(), dir_.File("user").c_str());
    }
    void TearDown() override {
        // Detached before the base class tears down, so later tests do not reach this bridge by
        // accident.
        runtime_dialogs_set_bridge(nullptr);
        Fresh::TearDown();
    }
    // A save with its parameter record, as save data writes it.
    void WriteSave(const char* name, const char* title, const char* subtitle) {
        // Zeroed, so the stored record has no modification time. A positive mtime in a dialog
        // result therefore cannot have been copied from it.
        runtime_save_param p{};
        runtime_copy_text(p.title, sizeof p.title, title);
        runtime_copy_text(p.subtitle, sizeof p.subtitle, subtitle);
        const std::string folder = dir_.File("user/savedata/1/UNKNOWN/") + name + ".sce_sys";
        fs::create_directories(folder);
        // The stream is a temporary and closes at the end of the statement, so the record is
        // complete on disk before a dialog reads it.
        std::ofstream(folder + "/param.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(&p), sizeof p);
    }
    fs_test::TempDir dir_;
};

using NoArgs = int32_t (*)();
using OneArg = int32_t (*)(void*);

int32_t Call(const char* name) {
    return Guest<NoArgs>(name)();
}
// Passing nullptr selects this overload, which is how the tests hand a null record to a handler.
int32_t Call(const char* name, void* arg) {
    return Guest<OneArg>(name)(arg);
}

std::vector<uint8_t> Record(std::size_t size) {
    return std::vector<uint8_t>(size, 0);
}

// Stores a value at a byte offset of a guest record. T sets the number of bytes written, so
// callers name it explicitly: a bare 2 would be an int and a bare nullptr would not be a pointer
// to the right type. The offset is not checked against the record size.
template <typename T>
void Put(std::vector<uint8_t>& r, std::size_t at, T v) {
    std::memcpy(r.data() + at, &v, sizeof v);
}

template <typename T>
T Get(const void* r, std::size_t at) {
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(r) + at, sizeof v);
    return v;
}

// Steps through the status values 0 (not initialised), 1 (initialised), 2 (running) and 3
// (finished). Calls that do not fit the current status return an error and leave it as it was.
TEST_F(Dialogs, MessageDialogStates) {
    auto request = Record(64);
    EXPECT_EQ(Call("sceMsgDialogOpen", request.data()), E(0x80B80003));
    EXPECT_EQ(Call("sceMsgDialogTerminate"), E(0x80B80003));
    EXPECT_EQ(Call("sceMsgDialogInitialize"), 0);
    EXPECT_EQ(Call("sceMsgDialogInitialize"), E(0x80B80004));
    EXPECT_EQ(Call("sceMsgDialogGetStatus"), 1);
    EXPECT_EQ(Call("sceMsgDialogClose"), E(0x80B8000B));
    EXPECT_EQ(Call("sceMsgDialogOpen", nullptr), E(0x80B8000D));
    // Progress bar: running until closed, then button 0.
    Put<uint32_t>(request, 56, 2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Call("sceMsgDialogOpen", request.data()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: MsgDialog progress bar opened (runs until closed)\n");
    EXPECT_EQ(Call("sceMsgDialogUpdateStatus"), 2);
    // Preset to 9 so that the zeros expected after closing prove both fields were written.
    uint32_t result[2] = {9, 9};
    // There is no result while the dialog runs; the same call succeeds once it is closed.
    EXPECT_EQ(Call("sceMsgDialogGetResult", result), E(0x80B80005));
    using Progress = int32_t (*)(int32_t, uint32_t);
    // The first argument must be 0 here; 1 is refused even though a progress bar is open.
    EXPECT_EQ(Guest<Progress>("sceMsgDialogProgressBarSetValue")(1, 50), E(0x80B8000A));
    EXPECT_EQ(Guest<Progress>("sceMsgDialogProgressBarSetValue")(0, 50), 0);
    EXPECT_EQ(Call("sceMsgDialogClose"), 0);
    EXPECT_EQ(Call("sceMsgDialogGetStatus"), 3);
    EXPECT_EQ(Call("sceMsgDialogGetResult", nullptr), E(0x80B8000D));
    EXPECT_EQ(Call("sceMsgDialogGetResult", result), 0);
    EXPECT_EQ(result[0], 0u);
    EXPECT_EQ(result[1], 0u);
    // Any other mode finishes at once with button 1.
    Put<uint32_t>(request, 56, 1);
    testing::internal::CaptureStdout();
    // A finished dialog can be opened again without terminating or initialising it first.
    EXPECT_EQ(Call("sceMsgDialogOpen", request.data()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: MsgDialog opened; completed immediately (no dialog UI yet)\n");
    EXPECT_EQ(Call("sceMsgDialogGetResult", result), 0);
    EXPECT_EQ(result[1], 1u);
    EXPECT_EQ(Call("sceMsgDialogTerminate"), 0);
    EXPECT_EQ(Call("sceMsgDialogGetStatus"), 0);
}

// The two dialogs share one state. It is initialised and opened under the commerce name, and the
// result is then read under the profile name. Unlike the message dialog, the open call accepts a
// null request.
TEST_F(Dialogs, ProfileAndStoreFinishAtOpen) {
    EXPECT_EQ(Call("sceNpProfileDialogOpen", nullptr), E(0x80B80003));
    EXPECT_EQ(Call("sceNpCommerceDialogInitialize"), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Call("sceNpCommerceDialogOpen", nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: NpCommerceDialog opened; completed immediately (no dialog UI yet)\n");
    EXPECT_EQ(Call("sceNpCommerceDialogUpdateStatus"), 3);
    uint32_t result = 9;
    EXPECT_EQ(Call("sceNpProfileDialogGetResult", &result), 0);
    EXPECT_EQ(result, 0u);
}

// The save-data dialog's open request and items.
struct SaveRequest {
    // The request keeps its mode at 52, type at 56, the items pointer at 72 and a caller value at
    // 112. It stores addresses of this object's own members, so an object must stay alive and
    // uncopied while its request is in use.
    std::vector<uint8_t> request = Record(128);
    std::vector<uint8_t> items = Record(40);
    std::vector<char> names;
    int new_item_marker = 0;

    SaveRequest(uint32_t mode, uint32_t type, std::vector<std::string> list, bool new_item) {
        // Names lie in fixed slots of 32 bytes. A shorter name is ended by the zero fill; one of
        // 32 characters or more would fill its slot without a terminator.
        names.assign(list.size() * 32, '\0');
        for (std::size_t i = 0; i < list.size(); ++i) {
            std::memcpy(names.data() + i * 32, list[i].data(),
                        std::min<std::size_t>(32, list[i].size()));
        }
        Put<uint32_t>(request, 52, mode);
        Put<uint32_t>(request, 56, type);
        Put<void*>(request, 72, items.data());
        // An arbitrary value that the dialog must hand back at offset 32 of the result.
        Put<uint64_t>(request, 112, 0xABCDEF);
        Put<const char*>(items, 16, names.data());
        Put<uint32_t>(items, 24, static_cast<uint32_t>(list.size()));
        // The pointer being set is what asks for the "New save" entry; the marker behind it stays
        // 0.
        Put<void*>(items, 32, new_item ? &new_item_marker : nullptr);
    }
};

// Result record with mode, result and button at 0, 4 and 8, and pointers to the caller's name and
// parameter buffers at 16 and 24. Like the request, it points into itself.
struct SaveResult {
    std::vector<uint8_t> record = Record(40);
    char name[32];
    runtime_save_param param{};
    SaveResult() {
        // Leaves the name without a terminator, so comparing it as a string works only if the
        // dialog wrote one.
        std::memset(name, 'x', sizeof name);
        Put<char*>(record, 16, name);
        Put<runtime_save_param*>(record, 24, &param);
    }
    uint32_t mode() const { return Get<uint32_t>(record.data(), 0); }
    uint32_t result() const { return Get<uint32_t>(record.data(), 4); }
    uint32_t button() const { return Get<uint32_t>(record.data(), 8); }
};

// Formats a file's modification time as local time down to the minute, the form used in the last
// line of a save's label. Taking it from the file keeps the expected text right in any time zone.
std::string LocalMinute(const std::string& file) {
    struct stat st {};
    EXPECT_EQ(stat(file.c_str(), &st), 0);
    const time_t s = st.st_mtime;
    std::tm local{};
    localtime_r(&s, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

// Opens the same list three times and answers with a save, the new entry and a cancel. Each open
// follows a finished dialog, so one initialisation is enough.
TEST_F(Dialogs, SaveList) {
    WriteSave("SAVE01", "First", "Chapter 1");
    WriteSave("SAVE02", "", "");
    ASSERT_EQ(Call("sceSaveDataDialogInitialize"), 0);
    // Mode 1 is the list and type 2 gives the title "Load game". The empty name is skipped, so
    // three saves plus the new entry make the four shown.
    SaveRequest open(1, 2, {"SAVE01", "", "SAVE02", "MISSING"}, true);
    testing::internal::CaptureStdout();
    ASSERT_EQ(Call("sceSaveDataDialogOpen", open.request.data()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: SaveDataDialog list (Load game): 4 entries shown\n");
    EXPECT_EQ(script.title, "Load game");
    const std::string when =
        LocalMinute(dir_.File("user/savedata/1/UNKNOWN/SAVE01.sce_sys/param.bin"));
    // A label is made of title, subtitle and time. SAVE02 has an empty title and falls back to its
    // name; MISSING has no parameter record and so gets no time either.
    EXPECT_EQ(script.labels, (std::vector<std::string>{"New save", "First\nChapter 1\n" + when,
                                                       "SAVE02\n" + when, "MISSING"}));
    EXPECT_EQ(script.pictures[0], "");
    // The icon was not written by this test, so the path is passed on without checking that the
    // file exists.
    EXPECT_EQ(script.pictures[2], dir_.File("user/savedata/1/UNKNOWN/SAVE02.sce_sys/icon0.png"));
    // Still open while the user looks; then entry 2 (the second save).
    SaveResult result;
    // The script has no choices yet, the poll answers -1, and the dialog goes on running.
    EXPECT_EQ(Call("sceSaveDataDialogUpdateStatus"), 2);
    EXPECT_EQ(Call("sceSaveDataDialogGetResult", result.record.data()), E(0x80B80005));
    // Index 2 counts the new entry as 0 and SAVE01 as 1. The skipped empty name takes no index, so
    // this picks SAVE02, the third name in the request.
    script.choices = {2};
    testing::internal::CaptureStdout();
    // Reading the status polls the bridge just as the update call does, so either one can finish
    // the dialog.
    EXPECT_EQ(Call("sceSaveDataDialogGetStatus"), 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: SaveDataDialog list: chose SAVE02\n");
    ASSERT_EQ(Call("sceSaveDataDialogGetResult", result.record.data()), 0);
    EXPECT_EQ(result.mode(), 1u);
    EXPECT_EQ(result.result(), 0u);
    EXPECT_EQ(result.button(), 1u);
    EXPECT_EQ(Get<uint64_t>(result.record.data(), 32), 0xABCDEFu);
    EXPECT_STREQ(result.name, "SAVE02");
    // The text ends at byte 6, so this shows the fill reached the last byte of the 32-byte buffer
    // as well.
    EXPECT_EQ(result.name[31], '\0');
    EXPECT_GT(result.param.mtime, 0);

    // Entry 0: a new save, no name.
    SaveResult fresh;
    ASSERT_EQ(Call("sceSaveDataDialogOpen", open.request.data()), 0);
    script.choices = {0};
    testing::internal::CaptureStdout();
    EXPECT_EQ(Call("sceSaveDataDialogUpdateStatus"), 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: SaveDataDialog list: new save\n");
    ASSERT_EQ(Call("sceSaveDataDialogGetResult", fresh.record.data()), 0);
    EXPECT_STREQ(fresh.name, "");
    EXPECT_EQ(fresh.param.mtime, 0);

    // Cancelled.
    SaveResult cancelled;
    ASSERT_EQ(Call("sceSaveDataDialogOpen", open.request.data()), 0);
    // A cancel comes back as result 1 with button 0, where a choice gives result 0 with button 1.
    script.choices = {-2};
    testing::internal::CaptureStdout();
    EXPECT_EQ(Call("sceSaveDataDialogUpdateStatus"), 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: SaveDataDialog list: cancelled\n");
    ASSERT_EQ(Call("sceSaveDataDialogGetResult", cancelled.record.data()), 0);
    EXPECT_EQ(cancelled.result(), 1u);
    EXPECT_EQ(cancelled.button(), 0u);
    EXPECT_STREQ(cancelled.name, "");
}

TEST_F(Dialogs, SaveListWithoutSavesOrWindow) {
    ASSERT_EQ(Call("sceSaveDataDialogInitialize"), 0);
    // With no names and no new entry there is nothing to pick, so the dialog ends as cancelled at
    // the open call, though the script would allow a window.
    SaveRequest none(1, 1, {}, false);
    testing::internal::CaptureStdout();
    ASSERT_EQ(Call("sceSaveDataDialogOpen", none.request.data()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: SaveDataDialog list (Save game): no saves, cancelled\n");
    SaveResult result;
    ASSERT_EQ(Call("sceSaveDataDialogGetResult", result.record.data()), 0);
    EXPECT_EQ(result.result(), 1u);
    EXPECT_EQ(result.button(), 0u);

    // Forty names: 32 are held.
    std::vector<std::string> forty;
    for (int i = 0; i < 40; ++i) {
        forty.push_back("S" + std::to_string(i));
    }
    SaveRequest many(1, 3, forty, false);
    script.window = false;
    testing::internal::CaptureStdout();
    ASSERT_EQ(Call("sceSaveDataDialogOpen", many.request.data()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: SaveDataDialog list (Delete save): no overlay to show the list, "
              "cancelled\n");
    // The bridge received the shortened list before refusing the window: S0 to S31 of the forty
    // names.
    EXPECT_EQ(script.labels.size(), 32u);
    EXPECT_EQ(Call("sceSaveDataDialogGetStatus"), 3);
    // Progress bar mode runs until closed.
    SaveRequest bar(5, 1, {}, false);
    ASSERT_EQ(Call("sceSaveDataDialogOpen", bar.request.data()), 0);
    EXPECT_EQ(Call("sceSaveDataDialogGetStatus"), 2);
    EXPECT_EQ(Call("sceSaveDataDialogClose"), 0);
    EXPECT_EQ(Call("sceSaveDataDialogGetStatus"), 3);
    EXPECT_EQ(Call("sceSaveDataDialogIsReadyToDisplay"), 1);
}

// The text-entry dialog's open request over a guest UTF-16 buffer.
struct ImeRequest {
    // The request holds the maximum length at 36, the text buffer at 40 and the title at 72. The
    // length counts UTF-16 units without the terminator, so the buffer has one more. The 0xEEEE
    // fill makes a missing terminator visible. The initial text must not be longer than max_units.
    std::vector<uint8_t> request = Record(80);
    std::vector<uint16_t> buffer;
    explicit ImeRequest(uint32_t max_units, const std::u16string& initial = u"",
                        const char16_t* title = nullptr)
        : buffer(max_units + 1, 0xEEEE) {
        std::copy(initial.begin(), initial.end(), buffer.begin());
        buffer[initial.size()] = 0;
        Put<uint32_t>(request, 36, max_units);
        Put<uint16_t*>(request, 40, buffer.data());
        Put<const char16_t*>(request, 72, title);
    }
    // Reads up to the first zero unit, so the buffer must be terminated.
    std::u16string Text() const {
        return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()));
    }
};

int32_t ImeOpen(ImeRequest& r) {
    return Guest<int32_t (*)(const void*, const void*)>("sceImeDialogInit")(r.request.data(),
                                                                            nullptr);
}

// With the switch set, the text replaces the caller's initial text during the open call and the
// bridge is left out.
TEST_F(Dialogs, TextEntryFromTheSwitch) {
    SetEnv("TARVEX_IME_TEXT", "abc");
    ImeRequest r(16, u"old");
    testing::internal::CaptureStdout();
    EXPECT_EQ(ImeOpen(r), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: ImeDialog text: abc\n");
    EXPECT_EQ(r.Text(), u"abc");
    EXPECT_EQ(r.buffer[3], 0);
    // The text dialog has its own numbering: 1 is running and 2 is finished, where the other
    // dialogs use 2 and 3.
    EXPECT_EQ(Call("sceImeDialogGetStatus"), 2);
    uint32_t end = 9;
    EXPECT_EQ(Call("sceImeDialogGetResult", &end), 0);
    EXPECT_EQ(end, 0u);
    EXPECT_TRUE(script.text_initial.empty()); // never shown
}

// Runs several text entries in a row: accepted, accepted with a character that does not fit,
// cancelled, and without a window. The dialog is ended between them, since opening one while
// another runs returns 0x80BC0003.
TEST_F(Dialogs, TextEntryThroughTheBridge) {
    ImeRequest r(4, u"", u"Your name");
    EXPECT_EQ(Call("sceImeDialogGetResult", nullptr), E(0x80BC0101));
    EXPECT_EQ(ImeOpen(r), 0);
    // An empty initial text is replaced by a default name before it reaches the bridge.
    EXPECT_EQ(script.text_initial, "Hunter");
    EXPECT_EQ(script.text_title, "Your name");
    EXPECT_EQ(ImeOpen(r), E(0x80BC0003));
    EXPECT_EQ(Call("sceImeDialogGetStatus"), 1);
    script.texts = {{1, "0123456789"}};
    EXPECT_EQ(Call("sceImeDialogGetStatus"), 2);
    // Ten characters are cut to the maximum of 4, with the terminator in the fifth and last unit
    // of the buffer.
    EXPECT_EQ(r.Text(), u"0123");
    EXPECT_EQ(r.buffer[4], 0);
    EXPECT_EQ(Call("sceImeDialogTerm"), 0);
    EXPECT_EQ(Call("sceImeDialogGetStatus"), 0);

    // A character beyond U+FFFF with one unit of room left is dropped.
    ImeRequest emoji(3, u"ab");
    EXPECT_EQ(ImeOpen(emoji), 0);
    EXPECT_EQ(script.text_initial, "ab");
    // The title shown when the request has a null title pointer.
    EXPECT_EQ(script.text_title, "Text");
    script.texts = {{1, "ab\xF0\x9F\x98\x80"}};
    EXPECT_EQ(Call("sceImeDialogGetStatus"), 2);
    EXPECT_EQ(emoji.Text(), u"ab");
    // Aborting also releases the dialog: the next open succeeds without a terminate call.
    Call("sceImeDialogAbort");

    // Cancelled: the buffer keeps its text.
    ImeRequest cancel(8, u"keep");
    EXPECT_EQ(ImeOpen(cancel), 0);
    script.texts = {{2, "typed"}};
    // Finished is 2 for a cancel too. The difference shows in the result, which is 1 here and 0
    // for accepted text.
    EXPECT_EQ(Call("sceImeDialogGetStatus"), 2);
    uint32_t end = 9;
    EXPECT_EQ(Call("sceImeDialogGetResult", &end), 0);
    EXPECT_EQ(end, 1u);
    EXPECT_EQ(cancel.Text(), u"keep");
    Call("sceImeDialogTerm");

    // Without a window: accepted with the initial text.
    script.window = false;
    ImeRequest headless(8, u"given");
    EXPECT_EQ(ImeOpen(headless), 0);
    // No poll answer is queued, so the dialog must have finished when the bridge refused the
    // window.
    EXPECT_EQ(Call("sceImeDialogGetStatus"), 2);
    EXPECT_EQ(headless.Text(), u"given");
    Call("sceImeDialogTerm");

    // A maximum length of 0 leaves no room for text and is refused with the same code as a null
    // request.
    ImeRequest bad(0);
    EXPECT_EQ(ImeOpen(bad), E(0x80BC0004));
    EXPECT_EQ(Guest<int32_t (*)(const void*, const void*)>("sceImeDialogInit")(nullptr, nullptr),
              E(0x80BC0004));
}

TEST(TextConversion, Utf16ToUtf8) {
    struct Case {
        std::u16string in;
        std::size_t room;
        std::string out;
    };
    // In the short buffer, a is written with 6 bytes free and b with 5. The 4 then left are too
    // few for the longest sequence of four bytes plus the terminator, so the conversion stops even
    // though c would fit.
    const Case cases[] = {
        {u"A\u00e9\u20ac", 64, "A\xC3\xA9\xE2\x82\xAC"},
        {u"\U0001F600", 64, "\xF0\x9F\x98\x80"},
        {std::u16string(1, char16_t(0xD800)) + u"x", 64, "\xED\xA0\x80x"}, // lone surrogate
        {u"abcdef", 6, "ab"}, // stops with fewer than 5 bytes of room
        {u"ab\0cd", 64, "ab"},
    };
    for (const Case& c : cases) {
        // Filled with 'x' so that the output reads as the expected string only if the converter
        // ends it with a zero. The returned count leaves that zero out.
        std::vector<char> out(c.room, 'x');
        const std::size_t n = runtime_utf16_to_utf8(reinterpret_cast<const uint16_t*>(c.in.data()),
                                                    c.in.size(), out.data(), out.size());
        EXPECT_EQ(std::string(out.data()), c.out);
        EXPECT_EQ(n, c.out.size());
    }
    char out[8] = "x";
    // Null input yields length 0 and must still overwrite the old "x" with an empty string.
    EXPECT_EQ(runtime_utf16_to_utf8(nullptr, 4, out, sizeof out), 0u);
    EXPECT_STREQ(out, "");
}

TEST(TextConversion, Utf8ToUtf16) {
    struct Case {
        std::string in;
        std::size_t max;
        std::u16string out;
    };
    // The lead byte C3 carries the bits 00011. As A is no continuation byte, those bits come out
    // as U+0003 and A is decoded by itself. ED A0 80 decodes to U+D800 and F7 BF BF BF to
    // 0x1FFFFF; neither is a valid character, so each becomes one U+FFFD.
    const Case cases[] = {
        {"A\xC3\xA9\xE2\x82\xAC", 8, u"A\u00e9\u20ac"},
        {"\xF0\x9F\x98\x80!", 8, u"\U0001F600!"},
        {"\xC3"
         "A",
         8, u"\u0003A"},                    // cut short: bits so far, then the next
        {"\xED\xA0\x80", 8, u"\ufffd"},     // an encoded surrogate
        {"\xF7\xBF\xBF\xBF", 8, u"\ufffd"}, // beyond U+10FFFF
        {"abcdef", 3, u"abc"},
    };
    for (const Case& c : cases) {
        // One unit more than max, because the limit leaves out the terminator. The count compared
        // below is in UTF-16 units, so the emoji adds two.
        std::vector<uint16_t> out(c.max + 1, 0xEEEE);
        const std::size_t n = runtime_utf8_to_utf16(c.in.c_str(), out.data(), c.max);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out.data())), c.out) << c.in;
        EXPECT_EQ(n, c.out.size());
    }
}

// Checks the keyboard calls before opening, while open and after closing. The same resource query
// returns 0x80BC0002 while closed and 0x80BC0004 while open.
TEST_F(Dialogs, Keyboard) {
    using Open = int32_t (*)(int32_t, const void*);
    using Resource = int32_t (*)(int32_t, void*);
    const auto open = Guest<Open>("sceImeKeyboardOpen");
    const auto resource = Guest<Resource>("sceImeKeyboardGetResourceId");
    auto request = Record(24);
    EXPECT_EQ(open(1, nullptr), E(0x80BC0031));
    // The request is present, but its pointer at offset 16 is still null, which has an error code
    // of its own.
    EXPECT_EQ(open(1, request.data()), E(0x80BC0022));
    EXPECT_EQ(Call("sceImeUpdate"), E(0x80BC0002));
    uint8_t record[24];
    std::memset(record, 0xEE, sizeof record);
    // Although the call fails, it fills the record: the id that was asked for, then 20 zero bytes
    // in place of the 0xEE fill.
    EXPECT_EQ(resource(7, record), E(0x80BC0002));
    EXPECT_EQ(Get<uint32_t>(record, 0), 7u);
    EXPECT_EQ(std::vector<uint8_t>(record + 4, record + 24), std::vector<uint8_t>(20, 0));
    // Opening needs a non-null pointer at offset 16; the record from above serves for that.
    Put<void*>(request, 16, record);
    EXPECT_EQ(open(1, request.data()), 0);
    EXPECT_EQ(Call("sceImeUpdate"), 0);
    EXPECT_EQ(resource(1, record), E(0x80BC0004));
    EXPECT_EQ(resource(1, nullptr), E(0x80BC0031));
    EXPECT_EQ(Call("sceImeKeyboardClose"), 0);
    EXPECT_EQ(Call("sceImeUpdate"), E(0x80BC0002));
}

} // namespace
