// System dialogs and the on-screen keyboard. Most dialogs finish at once
// with a fixed answer; the save list and the text entry are shown through
// the bridge and finish when the user answers. Without a window both still
// finish: the list as cancelled, the text as accepted with its default.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

#include "gpu/shim/tarvexgpu.h"
#include "common/guest_abi.h"
#include "runtime/services/savedata.h"
#include "runtime/services/services.h"
#include "runtime/services/services_internal.h"
#include "runtime/switches.h"
#include "runtime/text.h"

namespace {

constexpr int32_t kNotInitialized = runtime_error(0x80B80003);
constexpr int32_t kInitializedTwice = runtime_error(0x80B80004);
constexpr int32_t kNotFinished = runtime_error(0x80B80005);
constexpr int32_t kBadTarget = runtime_error(0x80B8000A);
constexpr int32_t kNotRunning = runtime_error(0x80B8000B);
constexpr int32_t kNullArgument = runtime_error(0x80B8000D);
constexpr int32_t kImeActive = runtime_error(0x80BC0003);
constexpr int32_t kImeBadRequest = runtime_error(0x80BC0004);
constexpr int32_t kImeNotFinished = runtime_error(0x80BC0101);
constexpr int32_t kKeyboardNullRequest = runtime_error(0x80BC0031);
constexpr int32_t kKeyboardNullField = runtime_error(0x80BC0022);
constexpr int32_t kKeyboardClosed = runtime_error(0x80BC0002);
// Same value as kImeBadRequest, but here it is what keyboard_resource answers while the keyboard
// is open.
constexpr int32_t kKeyboardOpen = runtime_error(0x80BC0004);

// The values are returned to the guest unchanged by the status calls, so their numbers are part of
// the interface.
enum status : uint32_t { kNone = 0, kInitialized = 1, kRunning = 2, kFinished = 3 };

constexpr uint32_t kMsgProgressBar = 2;
constexpr uint32_t kSaveList = 1;
constexpr uint32_t kSaveProgressBar = 5;
constexpr int kSaveNames = 32;
constexpr std::size_t kNameField = 32;
// One row more than the names, for the "New save" row that show_list may put first.
constexpr int kEntries = kSaveNames + 1;
constexpr std::size_t kLabelBytes = 200;
constexpr std::size_t kIconBytes = 720;
constexpr std::size_t kImeTextBytes = 512;
constexpr std::size_t kImeTitleUnits = 128;
constexpr std::size_t kImeTitleBytes = 256;

constexpr const char* kImmediate = "Runtime: %s opened; completed immediately (no dialog UI yet)\n";
constexpr const char* kProgress = "Runtime: %s progress bar opened (runs until closed)\n";

constinit Switches::Text ime_text_switch{"TARVEX_IME_TEXT"};
constinit Switches::Text user_name_switch{"TARVEX_USER_NAME"};

// State shared by the four dialog kinds. The button is meaningful once status is kFinished: 1
// after an accepted or immediate answer, 0 after a cancelled list or a closed progress bar.
struct dialog {
    bool initialized;
    uint32_t status;
    uint32_t button;
};

enum dialog_kind { kMsg, kSave, kProfile, kCommerce, kDialogs };

// What the save dialog remembers between open and result. A result of 0 means accepted and 1
// cancelled. While choice_pending is set, save_status polls the bridge; afterwards names[0] is the
// chosen save, or empty for a new one.
struct save_state {
    uint32_t mode;
    uint32_t result;
    uint64_t user_data;
    char names[kSaveNames][kNameField];
    uint32_t name_count;
    uint32_t new_item;
    uint32_t choice_pending;
};

// The buffer belongs to the guest and must stay valid until the entry completes or ime_term
// forgets it. Of active and finished at most one is set; ime_complete moves from the first to the
// second.
struct ime_state {
    int32_t active;
    int32_t finished;
    int32_t end_status;
    uint16_t* buffer;
    uint32_t max_units;
};

// The game opens, polls and closes a dialog from one thread, and the
// user's answer arrives through that thread's polls: no lock.
dialog dialogs[kDialogs];
save_state save_dialog;
// Label text and icons live in static storage, one row per entry, since they are too large for a
// guest thread's stack to be a good place: 33 rows of 920 bytes together.
char save_labels[kEntries][kLabelBytes];
char save_icons[kEntries][kIconBytes];
ime_state ime;
bool ime_keyboard_open = false;

int bridge_text_poll(char* out, std::size_t capacity) {
    return tarvexgpu_text_input_poll(out, capacity);
}

constexpr runtime_dialog_bridge kRealBridge{tarvexgpu_choice_begin, tarvexgpu_choice_poll,
                                            tarvexgpu_text_input_begin, bridge_text_poll};
// Holds a pointer, not a copy, so a replacement table must outlive its use. Being atomic lets it
// be swapped while another thread loads it.
std::atomic<const runtime_dialog_bridge*> bridge{&kRealBridge};

const runtime_dialog_bridge& ui() {
    return *bridge.load();
}

// A second initialization without a terminate in between is refused and leaves the dialog as it
// was.
int32_t dialog_init(dialog_kind k) {
    if (dialogs[k].initialized) {
        return kInitializedTwice;
    }
    dialogs[k] = {true, kInitialized, 0};
    return 0;
}

int32_t dialog_term(dialog_kind k) {
    if (!dialogs[k].initialized) {
        return kNotInitialized;
    }
    dialogs[k] = {false, kNone, 0};
    return 0;
}

void finish(dialog_kind k, uint32_t button) {
    dialogs[k].status = kFinished;
    dialogs[k].button = button;
}

// Clears the button, so a progress bar that is closed later reports 0 and not the answer of an
// earlier dialog.
void run(dialog_kind k) {
    dialogs[k].status = kRunning;
    dialogs[k].button = 0;
}

// Only a running dialog can be closed; one that finished at open answers kNotRunning.
int32_t dialog_close(dialog_kind k) {
    if (dialogs[k].status != kRunning) {
        return kNotRunning;
    }
    dialogs[k].status = kFinished;
    return 0;
}

// Checks state and target but stores nothing, because the progress is not drawn. Target 0 is the
// only one accepted.
int32_t dialog_progress(dialog_kind k, int32_t target) {
    if (dialogs[k].status != kRunning) {
        return kNotRunning;
    }
    return target != 0 ? kBadTarget : 0;
}

// Immediate dialogs (profile, store) finish at open.
int32_t dialog_open_immediate(dialog_kind k, const char* what) {
    if (!dialogs[k].initialized) {
        return kNotInitialized;
    }
    std::printf(kImmediate, what);
    dialogs[k].status = kFinished;
    return 0;
}

// Message dialog.
GUEST_ABI int32_t msg_init() {
    return dialog_init(kMsg);
}
GUEST_ABI int32_t msg_term() {
    return dialog_term(kMsg);
}
GUEST_ABI int32_t msg_status() {
    return static_cast<int32_t>(dialogs[kMsg].status);
}
GUEST_ABI int32_t msg_close() {
    return dialog_close(kMsg);
}
GUEST_ABI int32_t msg_progress(int32_t target, uint32_t) {
    return dialog_progress(kMsg, target);
}
GUEST_ABI int32_t msg_progress_msg(int32_t target, const char*) {
    return dialog_progress(kMsg, target);
}

// A progress bar has to stay running until msg_close, as the guest updates it meanwhile. Other
// modes finish here with button 1, so a guest waiting for an answer is not held up.
GUEST_ABI int32_t msg_open(const void* request) {
    if (request == nullptr) {
        return kNullArgument;
    }
    if (!dialogs[kMsg].initialized) {
        return kNotInitialized;
    }
    if (record_field<uint32_t>(request, 56) == kMsgProgressBar) {
        std::printf(kProgress, "MsgDialog");
        run(kMsg);
    } else {
        std::printf(kImmediate, "MsgDialog");
        finish(kMsg, 1);
    }
    return 0;
}

// Writes result 0 at offset 0 and the button at offset 4. The state is checked before the pointer,
// so an unfinished dialog gives kNotFinished even for a null result.
GUEST_ABI int32_t msg_result(void* result) {
    if (dialogs[kMsg].status != kFinished) {
        return kNotFinished;
    }
    if (result == nullptr) {
        return kNullArgument;
    }
    record_put<uint32_t>(result, 0, 0);
    record_put<uint32_t>(result, 4, dialogs[kMsg].button);
    return 0;
}

// Profile and store dialogs.
GUEST_ABI int32_t profile_init() {
    return dialog_init(kProfile);
}
GUEST_ABI int32_t profile_term() {
    return dialog_term(kProfile);
}
GUEST_ABI int32_t profile_status() {
    return static_cast<int32_t>(dialogs[kProfile].status);
}
GUEST_ABI int32_t profile_open(const void*) {
    return dialog_open_immediate(kProfile, "NpProfileDialog");
}
// Writes a result of 0 whatever the dialog's state, and accepts a null record.
GUEST_ABI int32_t profile_result(void* result) {
    if (result != nullptr) {
        record_put<uint32_t>(result, 0, 0);
    }
    return 0;
}
GUEST_ABI int32_t commerce_init() {
    return dialog_init(kCommerce);
}
GUEST_ABI int32_t commerce_term() {
    return dialog_term(kCommerce);
}
GUEST_ABI int32_t commerce_status() {
    return static_cast<int32_t>(dialogs[kCommerce].status);
}
GUEST_ABI int32_t commerce_open(const void*) {
    return dialog_open_immediate(kCommerce, "NpCommerceDialog");
}

// Save-data dialog.
GUEST_ABI int32_t save_init() {
    return dialog_init(kSave);
}
GUEST_ABI int32_t save_term() {
    return dialog_term(kSave);
}
GUEST_ABI int32_t save_close() {
    return dialog_close(kSave);
}
GUEST_ABI int32_t save_progress(int32_t target, uint32_t) {
    return dialog_progress(kSave, target);
}
GUEST_ABI int32_t save_ready() {
    return 1;
}

// Display types other than 1 and 2 get the delete title.
const char* list_title(uint32_t display_type) {
    return display_type == 1 ? "Save game" : display_type == 2 ? "Load game" : "Delete save";
}

// Collects the guest's save names, packed in 32-byte fields. Empty fields are passed over and take
// no slot: 40 fields with 10 empty ones leave 30 names. Names beyond 32 are dropped.
void take_items(const void* items) {
    const auto* names = record_field<const char*>(items, 16);
    const uint32_t count = record_field<uint32_t>(items, 24);
    for (uint32_t i = 0; names != nullptr && i < count && save_dialog.name_count < kSaveNames;
         ++i) {
        const char* name = names + std::size_t{i} * kNameField;
        if (name[0] != '\0') {
            // A guest field may fill all 32 bytes without a terminator, so it is cut to 31 and
            // ended here before it is handled as a string.
            char cut[kNameField];
            std::memcpy(cut, name, kNameField - 1);
            cut[kNameField - 1] = '\0';
            runtime_copy_text(save_dialog.names[save_dialog.name_count++], kNameField, cut);
        }
    }
    save_dialog.new_item = record_field<const void*>(items, 32) != nullptr ? 1 : 0;
}

// Makes the row text from the save's title, subtitle and date, or from the bare directory name
// when its parameters cannot be read.
void save_label(char* out, const char* name) {
    runtime_save_param param{};
    if (runtime_savedata_param(1, name, &param) != 0) {
        runtime_copy_text(out, kLabelBytes, name);
        return;
    }
    // The fields are printed as strings below, so each needs a terminator inside its array.
    param.title[sizeof param.title - 1] = '\0';
    param.subtitle[sizeof param.subtitle - 1] = '\0';
    char when[32] = "";
    const time_t mtime = static_cast<time_t>(param.mtime);
    std::tm local{};
    if (localtime_r(&mtime, &local) != nullptr) {
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
    }
    // The precisions bound the row: 60 + 1 + 60 + 1 + 16 for the date is 138 characters, well
    // inside the 200 of a label. An empty subtitle also drops its line break, so no blank line
    // appears.
    std::snprintf(out, kLabelBytes, "%.60s\n%.60s%s%s", param.title[0] ? param.title : name,
                  param.subtitle, param.subtitle[0] ? "\n" : "", when);
}

// Shows the list; the user's answer arrives through save_status.
void show_list(const char* title) {
    const char* labels[kEntries];
    const char* icons[kEntries];
    int count = 0;
    if (save_dialog.new_item != 0) {
        runtime_copy_text(save_labels[count], kLabelBytes, "New save");
        labels[count] = save_labels[count];
        icons[count++] = nullptr;
    }
    // The row number runs ahead of the name index by one when "New save" is present; answer_choice
    // undoes that shift.
    for (uint32_t i = 0; i < save_dialog.name_count; ++i, ++count) {
        save_label(save_labels[count], save_dialog.names[i]);
        labels[count] = save_labels[count];
        const bool icon =
            runtime_savedata_icon(1, save_dialog.names[i], save_icons[count], kIconBytes) == 0;
        // A missing icon is passed as null, and the row is still shown.
        icons[count] = icon ? save_icons[count] : nullptr;
    }
    // Nonzero means the list is on screen. The dialog then stays running until save_status
    // receives an answer.
    if (ui().choice_begin(title, labels, icons, count, 0) != 0) {
        std::printf("Runtime: SaveDataDialog list (%s): %d entries shown\n", title, count);
        save_dialog.choice_pending = 1;
        dialogs[kSave].status = kRunning;
        return;
    }
    // The bridge shows lists only through the overlay, which may not exist
    // even while the window is open.
    std::printf("Runtime: SaveDataDialog list (%s): %s\n", title,
                "no overlay to show the list, cancelled");
    save_dialog.result = 1;
    finish(kSave, 0);
}

GUEST_ABI int32_t save_open(const void* request) {
    if (request == nullptr) {
        return kNullArgument;
    }
    if (!dialogs[kSave].initialized) {
        return kNotInitialized;
    }
    // Clears the names, result and pending choice of an earlier dialog. The zero result counts as
    // accepted unless a later step sets 1.
    save_dialog = {};
    save_dialog.mode = record_field<uint32_t>(request, 52);
    save_dialog.user_data = record_field<uint64_t>(request, 112);
    const auto* items = record_field<const void*>(request, 72);
    // Names are taken in each mode, not just for lists, because save_result reports names[0] for
    // an immediate dialog too.
    if (items != nullptr) {
        take_items(items);
    }
    if (save_dialog.mode != kSaveList) {
        const bool bar = save_dialog.mode == kSaveProgressBar;
        std::printf(bar ? kProgress : kImmediate, "SaveDataDialog");
        bar ? run(kSave) : finish(kSave, 1);
        return 0;
    }
    const char* title = list_title(record_field<uint32_t>(request, 56));
    // An empty list would give the user nothing to pick, so it ends as cancelled without reaching
    // the bridge.
    if (items == nullptr || (save_dialog.new_item == 0 && save_dialog.name_count == 0)) {
        std::printf("Runtime: SaveDataDialog list (%s): %s\n", title, "no saves, cancelled");
        save_dialog.result = 1;
        finish(kSave, 0);
        return 0;
    }
    show_list(title);
    return 0;
}

// Turns the row picked into the saved answer. With a "New save" row, answer 2 gives index 1, so
// names[1] moves to names[0]; answer 0 gives index -1 and leaves names[0] empty.
void answer_choice(int answer) {
    save_dialog.choice_pending = 0;
    if (answer < 0) {
        save_dialog.result = 1;
        finish(kSave, 0);
        std::printf("Runtime: SaveDataDialog list: %s%s\n", "cancelled", "");
        return;
    }
    const int index = answer - static_cast<int>(save_dialog.new_item);
    if (index >= 0 && index < static_cast<int>(save_dialog.name_count)) {
        // memmove, since picking the first save copies slot 0 onto itself, which memcpy does not
        // allow.
        std::memmove(save_dialog.names[0], save_dialog.names[index], kNameField);
    } else {
        save_dialog.names[0][0] = '\0';
    }
    // Keeps just the chosen entry. When "New save" was the only row, the count stays 0.
    if (index >= 0 || save_dialog.name_count != 0) {
        save_dialog.name_count = 1;
    }
    finish(kSave, 1);
    const char* chosen = save_dialog.names[0];
    std::printf("Runtime: SaveDataDialog list: %s%s\n", chosen[0] ? "chose " : "",
                chosen[0] ? chosen : "new save");
}

// Serves both the update and the get call of the guest, so either one fetches the user's answer.
// An answer of -1 means none yet; other negative values cancel.
GUEST_ABI int32_t save_status() {
    if (save_dialog.choice_pending != 0) {
        const int answer = ui().choice_poll();
        if (answer != -1) {
            answer_choice(answer);
        }
    }
    return static_cast<int32_t>(dialogs[kSave].status);
}

// The record is input as well as output: the guest places pointers for the name and the parameters
// at offsets 16 and 24. They are read from it here, so it must not be cleared first.
GUEST_ABI int32_t save_result(void* result) {
    if (dialogs[kSave].status != kFinished) {
        return kNotFinished;
    }
    if (result == nullptr) {
        return kNullArgument;
    }
    record_put<uint32_t>(result, 0, save_dialog.mode);
    record_put<uint32_t>(result, 4, save_dialog.result);
    record_put<uint32_t>(result, 8, dialogs[kSave].button);
    record_put<uint64_t>(result, 32, save_dialog.user_data);
    // A cancelled dialog reports an empty name even though names from the request may still be
    // stored.
    const bool chosen = save_dialog.result == 0 && save_dialog.name_count != 0;
    const char* name = chosen ? save_dialog.names[0] : "";
    if (auto* field = record_field<char*>(result, 16)) {
        std::memset(field, 0, kNameField);
        runtime_copy_text(field, kNameField, name);
    }
    auto* param = record_field<runtime_save_param*>(result, 24);
    // An empty name stands for a new save, which has no parameters to read, so the guest's block
    // is left alone.
    if (param != nullptr && name[0] != '\0') {
        runtime_savedata_param(1, name, param);
    }
    return 0;
}

// Text entry.
void ime_complete(bool cancelled, const char* text) {
    if (!cancelled && ime.buffer != nullptr && ime.max_units != 0) {
        runtime_utf8_to_utf16(text, ime.buffer, ime.max_units);
    }
    ime.end_status = cancelled ? 1 : 0;
    ime.active = 0;
    ime.finished = 1;
    if (cancelled) {
        std::printf("Runtime: ImeDialog %s%s%s\n", "cancelled", "", "");
    } else {
        std::printf("Runtime: ImeDialog %s%s%s\n", "text: ", text, "");
    }
}

GUEST_ABI int32_t ime_init(const void* request, const void*) {
    if (request == nullptr) {
        return kImeBadRequest;
    }
    const uint32_t max_units = record_field<uint32_t>(request, 36);
    auto* buffer = record_field<uint16_t*>(request, 40);
    if (buffer == nullptr || max_units == 0) {
        return kImeBadRequest;
    }
    if (ime.active != 0) {
        return kImeActive;
    }
    // Marked active before anything can complete it, as ime_complete below clears the flag again.
    ime = {1, 0, 0, buffer, max_units};
    char initial[kImeTextBytes];
    char title[kImeTitleBytes];
    runtime_utf16_to_utf8(buffer, max_units, initial, sizeof initial);
    runtime_utf16_to_utf8(record_field<const uint16_t*>(request, 72), kImeTitleUnits, title,
                          sizeof title);
    // A preset answers at once, ahead of the guest's initial text and without using the bridge.
    if (const char* preset = ime_text_switch.CString()) {
        ime_complete(false, preset);
        return 0;
    }
    if (initial[0] == '\0') {
        const char* user = user_name_switch.CString();
        runtime_copy_text(initial, sizeof initial, user != nullptr && user[0] ? user : "Hunter");
    }
    // Nonzero means the entry is shown and ime_status will collect the text. Otherwise the initial
    // text is accepted, so the guest does not wait for an entry that never appears.
    if (ui().text_begin(initial, title[0] ? title : "Text") != 0) {
        std::printf("Runtime: ImeDialog opened: shown on screen; keyboard Enter or Cross "
                    "accepts, Esc or Circle cancels\n");
    } else {
        ime_complete(false, initial);
    }
    return 0;
}

// A poll of 0 means still typing, 1 accepted, and other values cancelled. The guest gets 1 while
// active, 2 when finished and 0 when there is no entry.
GUEST_ABI int32_t ime_status() {
    if (ime.active != 0) {
        char text[kImeTextBytes] = "";
        const int answer = ui().text_poll(text, sizeof text);
        if (answer != 0) {
            ime_complete(answer != 1, text);
        }
    }
    return ime.active != 0 ? 1 : ime.finished != 0 ? 2 : 0;
}

GUEST_ABI int32_t ime_result(void* result) {
    if (ime.finished == 0) {
        return kImeNotFinished;
    }
    if (result != nullptr) {
        record_put<uint32_t>(result, 0, static_cast<uint32_t>(ime.end_status));
    }
    return 0;
}

// Also serves as the abort call. Clearing the state drops the guest's buffer pointer, so a later
// status poll writes nothing into it.
GUEST_ABI int32_t ime_term() {
    ime = {};
    return 0;
}

// On-screen keyboard.
GUEST_ABI int32_t keyboard_open(int32_t, const void* request) {
    if (request == nullptr) {
        return kKeyboardNullRequest;
    }
    if (record_field<const void*>(request, 16) == nullptr) {
        return kKeyboardNullField;
    }
    ime_keyboard_open = true;
    return 0;
}

GUEST_ABI int32_t keyboard_update() {
    return ime_keyboard_open ? 0 : kKeyboardClosed;
}

// Fills the 24-byte record whether or not the keyboard is open. The return value is then a code
// for open or closed and not 0.
GUEST_ABI int32_t keyboard_resource(int32_t user, void* record) {
    if (record == nullptr) {
        return kKeyboardNullRequest;
    }
    std::memset(record, 0, 24);
    record_put<int32_t>(record, 0, user);
    return ime_keyboard_open ? kKeyboardOpen : kKeyboardClosed;
}

GUEST_ABI int32_t keyboard_close() {
    ime_keyboard_open = false;
    return 0;
}

// Update and get status share a handler, so guests that call just one of them still see progress.
const runtime_export kRows[] = {
    {"sceMsgDialogInitialize", runtime_export_fn(msg_init)},
    {"sceMsgDialogOpen", runtime_export_fn(msg_open)},
    {"sceMsgDialogUpdateStatus", runtime_export_fn(msg_status)},
    {"sceMsgDialogGetStatus", runtime_export_fn(msg_status)},
    {"sceMsgDialogTerminate", runtime_export_fn(msg_term)},
    {"sceMsgDialogClose", runtime_export_fn(msg_close)},
    {"sceMsgDialogProgressBarSetValue", runtime_export_fn(msg_progress)},
    {"sceMsgDialogProgressBarSetMsg", runtime_export_fn(msg_progress_msg)},
    {"sceMsgDialogGetResult", runtime_export_fn(msg_result)},
    {"sceSaveDataDialogInitialize", runtime_export_fn(save_init)},
    {"sceSaveDataDialogOpen", runtime_export_fn(save_open)},
    {"sceSaveDataDialogUpdateStatus", runtime_export_fn(save_status)},
    {"sceSaveDataDialogGetStatus", runtime_export_fn(save_status)},
    {"sceSaveDataDialogTerminate", runtime_export_fn(save_term)},
    {"sceSaveDataDialogClose", runtime_export_fn(save_close)},
    {"sceSaveDataDialogProgressBarSetValue", runtime_export_fn(save_progress)},
    {"sceSaveDataDialogGetResult", runtime_export_fn(save_result)},
    {"sceSaveDataDialogIsReadyToDisplay", runtime_export_fn(save_ready)},
    {"sceNpProfileDialogInitialize", runtime_export_fn(profile_init)},
    {"sceNpProfileDialogOpen", runtime_export_fn(profile_open)},
    {"sceNpProfileDialogUpdateStatus", runtime_export_fn(profile_status)},
    {"sceNpProfileDialogTerminate", runtime_export_fn(profile_term)},
    {"sceNpProfileDialogGetResult", runtime_export_fn(profile_result)},
    {"sceNpCommerceDialogInitialize", runtime_export_fn(commerce_init)},
    {"sceNpCommerceDialogOpen", runtime_export_fn(commerce_open)},
    {"sceNpCommerceDialogUpdateStatus", runtime_export_fn(commerce_status)},
    {"sceNpCommerceDialogTerminate", runtime_export_fn(commerce_term)},
    {"sceImeDialogInit", runtime_export_fn(ime_init)},
    {"sceImeDialogGetStatus", runtime_export_fn(ime_status)},
    {"sceImeDialogGetResult", runtime_export_fn(ime_result)},
    {"sceImeDialogTerm", runtime_export_fn(ime_term)},
    {"sceImeDialogAbort", runtime_export_fn(ime_term)},
    {"sceImeUpdate", runtime_export_fn(keyboard_update)},
    {"sceImeKeyboardOpen", runtime_export_fn(keyboard_open)},
    {"sceImeKeyboardGetResourceId", runtime_export_fn(keyboard_resource)},
    {"sceImeKeyboardClose", runtime_export_fn(keyboard_close)},
};

// One UTF-8 sequence as the bytes of a code point.
std::size_t encode_utf8(uint32_t c, char* out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | c >> 6);
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | c >> 12);
        out[1] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | c >> 18);
    out[1] = static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out[2] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

// The next code point of lenient UTF-8: a byte that is not a continuation
// ends the character early. What cannot be a code point (a surrogate, or
// beyond U+10FFFF) becomes U+FFFD.
uint32_t decode_utf8(const unsigned char*& p) {
    const unsigned char lead = *p++;
    if (lead < 0x80) {
        return lead;
    }
    int more = lead >= 0xC0 && lead <= 0xDF ? 1 : lead >= 0xE0 && lead <= 0xEF ? 2 : 3;
    uint32_t c = lead >= 0xC0 && lead <= 0xDF   ? lead & 0x1Fu
                 : lead >= 0xE0 && lead <= 0xEF ? lead & 0x0Fu
                                                : lead & 0x07u;
    // A zero byte is not a continuation, so a cut sequence at the end of the text cannot carry p
    // past the terminator.
    for (; more > 0 && *p >= 0x80 && *p <= 0xBF; --more) {
        c = c << 6 | (*p++ & 0x3Fu);
    }
    return (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF ? 0xFFFD : c;
}

} // namespace

const services_family services_dialog_family{kRows, std::size(kRows)};

// Stops at a zero unit, after units, or when space runs short, and returns the bytes written
// without the terminator. A null source gives an empty string.
std::size_t runtime_utf16_to_utf8(const uint16_t* source, std::size_t units, char* out,
                                  std::size_t size) {
    if (out == nullptr || size == 0) {
        return 0;
    }
    std::size_t n = 0;
    // Five bytes are the longest sequence plus the terminator, so no character is cut in half. The
    // price is unused space: a size of 8 holds four ASCII characters.
    for (std::size_t i = 0; source != nullptr && i < units && source[i] != 0 && size - n >= 5;
         ++i) {
        uint32_t c = source[i];
        // Joins a surrogate pair only when its second half lies within units. D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && source[i + 1] >= 0xDC00 &&
            source[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (source[++i] - 0xDC00u);
        }
        n += encode_utf8(c, out + n);
    }
    out[n] = '\0';
    return n;
}

// Null text counts as empty. The terminator is not part of max_units, so out needs room for
// max_units + 1 units; the return value leaves it out too.
std::size_t runtime_utf8_to_utf16(const char* text, uint16_t* out, std::size_t max_units) {
    const auto* p = reinterpret_cast<const unsigned char*>(text != nullptr ? text : "");
    std::size_t n = 0;
    while (*p != 0 && n < max_units) {
        const uint32_t c = decode_utf8(p);
        if (c < 0x10000) {
            out[n++] = static_cast<uint16_t>(c);
            continue;
        }
        // A pair is written whole or not at all, so the text cannot end in half a character.
        if (max_units - n < 2) {
            break;
        }
        // For U+1F600 the offset is 0xF600: its upper bits give 0xD800 + 0x3D = D83D, its low ten
        // bits 0xDC00 + 0x200 = DE00.
        out[n++] = static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10));
        out[n++] = static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
    out[n] = 0;
    return n;
}

// Null restores the real bridge, so ui() has a table to dereference.
void runtime_dialogs_set_bridge(const runtime_dialog_bridge* b) {
    bridge.store(b != nullptr ? b : &kRealBridge);
}

// Leaves the bridge as it is; a test that replaced it has to restore it with
// runtime_dialogs_set_bridge.
void services_dialogs_reset() {
    for (dialog& d : dialogs) {
        d = {};
    }
    save_dialog = {};
    ime = {};
    ime_keyboard_open = false;
}
