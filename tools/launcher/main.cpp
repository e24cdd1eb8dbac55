// launcher [ARGUMENTS...]: starts Tarvex.exe from the launcher's own folder,
// with that folder as working directory, as `Tarvex.exe --play ARGUMENTS...`
// (the arguments passed on as they came, --help too, no shell), waits for it
// and exits with its exit code; 1 when it cannot be started (missing: what
// the launcher does and the path it looked for; there but not runnable: the
// reason) or the launcher's own path cannot be read.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <elf.h>
#include <SDL.h>

#include "host/process.h"

namespace {

constexpr const char* FRONT_END = "Tarvex.exe";

// The first bytes of a program file, enough for its "#!" line or its ELF
// headers.
std::string FileStart(const std::filesystem::path& path) {
    constexpr std::size_t kMostBytes = 64 * 1024;
    std::ifstream in{path, std::ios::binary};
    std::string bytes(kMostBytes, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

// The interpreter a "#!" line names: up to the first blank or line end.
std::string ScriptInterpreter(std::string_view start) {
    std::string_view line = start.substr(2, start.find('\n') - 2);
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    return std::string{line.substr(0, line.find_first_of(" \t\r"))};
}

// The loader a 64-bit ELF program names in its PT_INTERP header.
std::string ElfLoader(std::string_view start) {
    Elf64_Ehdr header{};
    if (start.size() < sizeof header || start[EI_CLASS] != ELFCLASS64) {
        return {};
    }
    std::memcpy(&header, start.data(), sizeof header);
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        const std::size_t at = header.e_phoff + i * sizeof(Elf64_Phdr);
        Elf64_Phdr segment{};
        if (at > start.size() || start.size() - at < sizeof segment) {
            return {};
        }
        std::memcpy(&segment, start.data() + at, sizeof segment);
        if (segment.p_type == PT_INTERP && segment.p_offset < start.size()) {
            const std::string_view text = start.substr(segment.p_offset, segment.p_filesz);
            return std::string{text.substr(0, text.find('\0'))};
        }
    }
    return {};
}

// Where each kind of program file names the program that starts it.
struct StarterKind {
    std::string_view magic;
    std::string_view label; // before the path: "interpreter #!", "loader "
    std::string (*read)(std::string_view start);
};
constexpr std::array kStarters{
    StarterKind{"#!", "interpreter #!", ScriptInterpreter},
    StarterKind{ELFMAG, "loader ", ElfLoader},
};

// A file that is there and yet "not found" by the system: the program that
// runs it (a script's interpreter, an ELF program's loader) is missing.
std::string WhyMissingStarter(const std::filesystem::path& front_end) {
    const std::string start = FileStart(front_end);
    for (const StarterKind& kind : kStarters) {
        if (!start.starts_with(kind.magic)) {
            continue;
        }
        const std::string starter = kind.read(start);
        std::error_code error;
        // A relative path is taken from the working directory, the folder.
        if (!starter.empty() &&
            !std::filesystem::exists(front_end.parent_path() / starter, error)) {
            return "its " + std::string{kind.label} + starter + " was not found";
        }
    }
    return "the file is there; its interpreter or loader was not found";
}

bool HasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') {
            return true;
        }
    }
    return false;
}

// "not found", with what the launcher does and where it looked, only when
// nothing is there; a front end that is there but cannot be run is named with
// the system's reason (not executable, a folder), or for the system's "no
// such file" with the interpreter or loader it lacks.
std::string WhyNotStarted(const std::filesystem::path& front_end, int error) {
    std::error_code status_error;
    const std::filesystem::file_status status =
        std::filesystem::symlink_status(front_end, status_error);
    if (!std::filesystem::exists(status)) {
        return "launcher: starts Tarvex.exe from its own folder with these arguments; " +
               front_end.string() + " was not found.";
    }
    const std::filesystem::file_status target = std::filesystem::status(front_end, status_error);
    std::string why = std::strerror(error);
    if (std::filesystem::is_directory(target)) {
        why = std::strerror(EISDIR);
    } else if (error == ENOENT && std::filesystem::is_regular_file(target)) {
        why = WhyMissingStarter(front_end);
    }
    return "Tarvex.exe next to this file cannot be started: " + front_end.string() + " (" + why +
           ").";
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
