// launcher [ARGUMENTS...]: starts Tarvex.exe from the launcher's own folder,
// with that folder as working directory, as `Tarvex.exe --play ARGUMENTS...`
// (the arguments passed on as they came, no shell), waits for it and exits
// with its exit code; 1 when it cannot be started (missing: "not found";
// there but not runnable: the reason) or the launcher's own path cannot be
// read.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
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

// "not found" only when nothing is there; a front end that is there but
// cannot be run (not executable, a folder, a missing interpreter) is named
// with the system's reason.
std::string WhyNotStarted(const std::filesystem::path& front_end, int error) {
    std::error_code status_error;
    const std::filesystem::file_status status =
        std::filesystem::symlink_status(front_end, status_error);
    if (!std::filesystem::exists(status)) {
        return NOT_FOUND;
    }
    if (std::filesystem::is_directory(std::filesystem::status(front_end, status_error))) {
        error = EISDIR;
    }
    return "Tarvex.exe next to this file cannot be started: " + front_end.string() + " (" +
           std::strerror(error) + ").";
}

// Standard error always; a message box as well when someone can see it.
void ReportNotStarted(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    if (HasDisplay()) {
        SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Tarvex", text.c_str(), nullptr);
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::optional<std::string> self = Host::OwnExecutablePath();
    if (!self) {
        return 1;
    }
    const std::filesystem::path folder = std::filesystem::path(*self).parent_path();
    const std::filesystem::path front_end = folder / FRONT_END;
    std::vector<std::string> command{front_end.string(), "--play"};
    command.insert(command.end(), argv + 1, argv + argc);
    int error = 0;
    const int status = Host::RunAndWait(command, folder.string(), &error);
    if (status < 0) {
        ReportNotStarted(WhyNotStarted(front_end, error));
        return 1;
    }
    return status;
}
