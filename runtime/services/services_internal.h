#pragma once
// What the services module's families (user, system and network answers,
// dialogs, trophies, PlayGo and the other fixed answers) share: one mutex,
// one id counter, and the little-endian record accessors.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "runtime/record.h"
#include "runtime/loader/resolver.h"

// Guards the id counter, the login event and the trophy data.
std::mutex& services_lock();
// The next id of the shared counter (1, 2, ...).
int32_t services_new_id();

// A family's rows of the services table.
struct services_family {
    const runtime_export* rows;
    std::size_t count;
};

extern const services_family services_user_family;
extern const services_family services_dialog_family;
extern const services_family services_trophy_family;
extern const services_family services_playgo_family;

// The families' state back to process start (tests only).
void services_dialogs_reset();
void services_trophy_reset();
void services_playgo_reset();
