// The module resolvers and reports, each at its fixed place. A module named
// here that is not built fails the link.
#include "runtime/loader/resolver.h"

#include <cstring>
#include <iterator>

#include "runtime/media/ajm.h"
#include "runtime/services/audioout.h"
#include "runtime/services/content.h"
#include "runtime/services/file.h"
#include "runtime/kernel/kernel.h"
#include "runtime/memory/memory.h"
#include "runtime/services/pad.h"
#include "runtime/services/rtc.h"
#include "runtime/services/savedata.h"
#include "runtime/services/services.h"
#include "runtime/kernel/sync.h"
#include "runtime/loader/task_idle.h"
#include "runtime/kernel/thread.h"
#include "runtime/media/videodec.h"

namespace {

// The slot is there for the compile-time order check; lookups use the row's position and never
// read it.
struct resolver_row {
    runtime_resolver_slot slot;
    runtime_resolver_fn fn;
};

struct report_row {
    runtime_report_slot slot;
    runtime_report_fn fn;
};

// Indexed directly by slot, so a new resolver needs its row at the position of its enum value, not
// simply at the end.
constexpr resolver_row kResolvers[] = {
    {RESOLVER_MUTEX, runtime_mutex_resolve},       {RESOLVER_THREAD, runtime_thread_resolve},
    {RESOLVER_CONTENT, runtime_content_resolve},   {RESOLVER_TIME, runtime_time_resolve},
    {RESOLVER_SEMA, runtime_sema_resolve},         {RESOLVER_RWLOCK, runtime_rwlock_resolve},
    {RESOLVER_MEMORY, runtime_memory_resolve},     {RESOLVER_KERNEL, runtime_kernel_resolve},
    {RESOLVER_SERVICES, runtime_services_resolve}, {RESOLVER_AJM, runtime_ajm_resolve},
    {RESOLVER_VIDEODEC, runtime_videodec_resolve}, {RESOLVER_AUDIOOUT, runtime_audio_resolve},
    {RESOLVER_PAD, runtime_pad_resolve},           {RESOLVER_RTC, runtime_rtc_resolve},
    {RESOLVER_SAVEDATA, runtime_savedata_resolve}, {RESOLVER_FILE, runtime_file_resolve},
};

// Follows the same rule as the resolver table, with the report slots as positions.
constexpr report_row kReports[] = {
    {REPORT_THREAD, runtime_thread_report},   {REPORT_MUTEX, runtime_mutex_report},
    {REPORT_RWLOCK, runtime_rwlock_report},   {REPORT_SEMA, runtime_sema_report},
    {REPORT_CONTENT, runtime_content_report}, {REPORT_MEMORY, runtime_memory_report},
    {REPORT_AJM, runtime_ajm_report},         {REPORT_AUDIOOUT, runtime_audio_report},
    {REPORT_PAD, runtime_pad_report},         {REPORT_SAVEDATA, runtime_savedata_report},
    {REPORT_FILE, runtime_file_report},       {REPORT_TASK_IDLE, runtime_task_idle_report},
};

// Every slot has exactly one row, and the rows stand in slot order. (The
// functions themselves are not compared here: with the sanitizers on, a
// function's address is no constant.)
template <typename Row, std::size_t N>
constexpr bool InSlotOrder(const Row (&rows)[N], std::size_t count) {
    // The count is compared first, so a slot added without a row is caught even when the existing
    // rows are in order.
    if (N != count) {
        return false;
    }
    for (std::size_t i = 0; i < N; ++i) {
        // Position i must hold slot i. Two swapped rows fail here, and so does a duplicate, since
        // one slot value cannot equal two positions.
        if (static_cast<std::size_t>(rows[i].slot) != i) {
            return false;
        }
    }
    return true;
}
// These checks stop the build when a table and its enum disagree; otherwise a lookup could return
// another module's function.
static_assert(InSlotOrder(kResolvers, RESOLVER_COUNT));
static_assert(InSlotOrder(kReports, REPORT_COUNT));

} // namespace

// The range is tested before indexing, so a value outside the enum, including RESOLVER_COUNT
// itself, gives null.
runtime_resolver_fn runtime_module_resolver(runtime_resolver_slot slot) {
    return slot >= 0 && slot < RESOLVER_COUNT ? kResolvers[slot].fn : nullptr;
}

// Same bounds rule as for resolvers: REPORT_COUNT and beyond give null, so callers can loop over
// slots without reading past the table.
runtime_report_fn runtime_module_report(runtime_report_slot slot) {
    return slot >= 0 && slot < REPORT_COUNT ? kReports[slot].fn : nullptr;
}

// Linear search by exact, case-sensitive name. The first match wins if a name occurs twice, and an
// empty table or a null import name gives null. Each table row needs a valid terminated name, as
// the rows are not checked for null.
void* runtime_find_import(const runtime_export* table, std::size_t count, const char* import_name) {
    if (import_name == nullptr) {
        return nullptr;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp(table[i].name, import_name) == 0) {
            return table[i].function;
        }
    }
    return nullptr;
}
