// launcher [ARGUMENTS...]: starts Tarvex.exe from the launcher's own folder,
// with that folder as working directory, as `Tarvex.exe --play ARGUMENTS...`
// (the arguments passed on as they came, no shell), waits for it and exits
// with its exit code; 1 when it cannot be started or the launcher's own path
// cannot be read.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <SDL.h>

#include "host/process.h"

namespace {

constexpr const char* FRONT_END = "Tarvex.exe";
constexpr const char* NOT_FOUND = "Tarvex.exe was not found next to this file.";

bool HasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') {
            return true;
        }
    }
    return false;
}

// Standard error always; a message box as well when someone can see it.
void ReportNotFound() {
    std::fprintf(stderr, "%s\n", NOT_FOUND);
    if (HasDisplay()) {
        SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Tarvex", NOT_FOUND, nullptr);
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::optional<std::string> self = Host::OwnExecutablePath();
    if (!self) {
        return 1;
    }
    const std::filesystem::path folder = std::filesystem::path(*self).parent_path();
    std::vector<std::string> command{(folder / FRONT_END).string(), "--play"};
    command.insert(command.end(), argv + 1, argv + argc);
    int error = 0;
    const int status = Host::RunAndWait(command, folder.string(), &error);
    if (status < 0) {
        ReportNotFound();
        return 1;
    }
    return status;
}
