// The fault suites link no runtime modules, so no module has a report.
#include "runtime/loader/resolver.h"

runtime_report_fn runtime_module_report(runtime_report_slot) {
    return nullptr;
}
