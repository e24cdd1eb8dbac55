// Leak-checked test binaries on lavapipe read the lavapipe suppression
// list themselves, so they pass when run by hand as under ctest: the shared
// device, its layer state and SDL's D-Bus buffer live until the process
// ends. The list stays in its one file (TARVEX_LSAN_LAVAPIPE_SUPP).
#include <fstream>
#include <iterator>
#include <string>

extern "C" const char* __lsan_default_suppressions() {
    static const std::string text = [] {
        std::ifstream in(TARVEX_LSAN_LAVAPIPE_SUPP);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    return text.c_str();
}
