// The fault suites link no runtime modules, so no module has a report, and
// the sampler's default report goes to the default user folder.
#include "runtime/loader/resolver.h"
#include "runtime/services/file.h"

runtime_report_fn runtime_module_report(runtime_report_slot) {
    return nullptr;
}

const char* runtime_file_user_dir() {
    return "user";
}
