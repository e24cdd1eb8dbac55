#pragma once
// The system services the game asks before it draws: user, system, network
// and online answers of an offline console, the system dialogs, trophies,
// PlayGo and the other fixed answers. One table of guest function names.
#include <cstddef>
#include <cstdint>

#include "runtime/loader/resolver.h"

void* runtime_services_resolve(const char* import_name);

// Every row of the table, family by family (tests walk it).
std::size_t runtime_services_row_count();
const runtime_export& runtime_services_row(std::size_t index);

// Back to the state at process start: id counter 1, login event not yet
// delivered, no dialog, trophies not loaded, PlayGo uninitialised.
void runtime_services_reset();

// The trophy folder: TARVEX_USER_DIR when set and not empty, else the
// runtime's user folder, else "user"; worked out afresh at every call.
void runtime_trophy_folder(char* out, std::size_t size);

// UTF-16 -> UTF-8 (bytes written, output NUL-terminated) and UTF-8 into a
// guest UTF-16 buffer of max_units (units written, NUL after them).
std::size_t runtime_utf16_to_utf8(const uint16_t* source, std::size_t units, char* out,
                                  std::size_t size);
std::size_t runtime_utf8_to_utf16(const char* text, uint16_t* out, std::size_t max_units);

// The bridge services the dialogs use (the text entry and the choice
// list); tests put stand-ins here. Null restores the bridge's own.
struct runtime_dialog_bridge {
    int (*choice_begin)(const char* title, const char* const* labels,
                        const char* const* picture_paths, int count, int initial_index);
    int (*choice_poll)();
    int (*text_begin)(const char* initial_text, const char* title);
    int (*text_poll)(char* destination, std::size_t capacity);
};
void runtime_dialogs_set_bridge(const runtime_dialog_bridge* bridge);
