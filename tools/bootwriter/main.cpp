// tarvex-bootwriter: makes boot files for tests and the demo (kUsage below).
// A fields spec has one field per line: "magic TEXT", "u64 N" (decimal or
// 0x hex), "name TEXT" (a 128-byte import-name field), "hex BYTES",
// "zeros N", "hole N" (N zero bytes left as a hole in the file).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/bootwriter/bootwriter.h"

// Exit statuses: 0 written (or the usage asked for); 1 an input that cannot
// be read or used, or an output that cannot be written; 2 a command line or a
// fields spec line that is not understood. Each failure is one "ERROR: " line
// (a usage for a missing argument) and leaves the output as it was.

namespace {

constexpr const char* kUsage =
    "usage: tarvex-bootwriter elf IN.so OUT.bin [--names FILE]...\n"
    "                             [--library F=LIB]...\n"
    "       tarvex-bootwriter fields SPEC.txt OUT.bin\n"
    "  elf     makes a version-5 boot file of an x86-64 ELF shared object, its\n"
    "          _start the entry; each function it imports is named with a library:\n"
    "    --names FILE      \"library function_name\" lines, as in\n"
    "                      runtime/loader/import_names.txt; a name's first line\n"
    "                      wins\n"
    "    --library F=LIB   the library of function F, over any names file\n"
    "    (a function named in neither is libc's)\n"
    "  fields  writes a boot file field by field, one field per line of SPEC.txt:\n"
    "          magic TEXT, u64 N, name TEXT (a 128-byte field), hex BYTES, zeros N,\n"
    "          hole N (N zero bytes left as a hole; last); for malformed files\n"
    "  -h, --help  this text\n"
    "OUT.bin is renamed into place once whole; a link there is written through,\n"
    "and anything else there that is no regular file is refused.\n"
    "See docs/boot-files.md.\n";

int Fail(int status, const std::string& line) {
    std::fprintf(stderr, "ERROR: %s\n", line.c_str());
    return status;
}

int Elf(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s elf in.so out.bin [--names file] [--library f=lib]...\n",
                     argv[0]);
        return 2;
    }
    std::vector<std::string> names_files;
    BootWriter::ElfOptions options;
    for (int i = 4; i < argc; ++i) {
        const std::string option = argv[i];
        if (option != "--names" && option != "--library") {
            return Fail(2, "unknown option " + option);
        }
        if (i + 1 == argc) {
            return Fail(2, option + " needs a value: " + option +
                               (option == "--names" ? " FILE" : " function=library"));
        }
        const std::string value = argv[++i];
        if (option == "--names") {
            names_files.push_back(value);
            continue;
        }
        const auto eq = value.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
            return Fail(2, "--library " + value + " is not function=library");
        }
        options.libraries[value.substr(0, eq)] = value.substr(eq + 1);
    }
    // --library rows were set first and win over a names file's.
    std::string error;
    for (const std::string& path : names_files) {
        if (!BootWriter::ReadLibraryMap(path, &options.libraries, &error)) {
            return Fail(1, error);
        }
    }
    std::vector<uint8_t> elf;
    std::string reason;
    if (!BootWriter::ReadInputFile(argv[2], &elf, &reason)) {
        return Fail(1, std::string("cannot read ELF file ") + argv[2] + " (" + reason + ")");
    }
    BootWriter::BootImage boot;
    if (!BootWriter::FromElf(elf, options, &boot, &error)) {
        return Fail(1, std::string(argv[2]) + ": " + error);
    }
    if (!BootWriter::WriteFile(boot, argv[3], &error)) {
        return Fail(1, error);
    }
    return 0;
}

int Fields(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s fields spec.txt out.bin\n", argv[0]);
        return 2;
    }
    std::vector<uint8_t> spec;
    std::string reason;
    if (!BootWriter::ReadInputFile(argv[2], &spec, &reason)) {
        return Fail(1, std::string("cannot read fields spec ") + argv[2] + " (" + reason + ")");
    }
    std::istringstream in(std::string(spec.begin(), spec.end()));
    std::string data;
    uint64_t hole = 0;
    std::string line;
    int number = 0;
    auto where = [&] { return std::string(argv[2]) + ":" + std::to_string(number) + ": "; };
    while (std::getline(in, line)) {
        ++number;
        std::istringstream fields(line);
        std::string kind, value;
        if (!(fields >> kind) || kind[0] == '#') {
            continue;
        }
        std::getline(fields >> std::ws, value);
        if (hole != 0 && kind != "hole") {
            return Fail(2, where() + "a hole must come last");
        }
        if (kind == "magic") {
            data += value;
        } else if (kind == "u64") {
            const uint64_t v = std::strtoull(value.c_str(), nullptr, 0);
            for (int i = 0; i < 8; ++i) {
                data.push_back(char(v >> (8 * i)));
            }
        } else if (kind == "name") {
            std::string field(128, '\0');
            field.replace(0, std::min<std::size_t>(value.size(), 128), value, 0, 128);
            data += field;
        } else if (kind == "hex") {
            for (std::size_t i = 0; i + 1 < value.size(); i += 2) {
                data.push_back(char(std::strtoul(value.substr(i, 2).c_str(), nullptr, 16)));
            }
        } else if (kind == "zeros") {
            data.append(std::strtoull(value.c_str(), nullptr, 0), '\0');
        } else if (kind == "hole") {
            hole += std::strtoull(value.c_str(), nullptr, 0);
        } else {
            return Fail(2, where() + "unknown field kind " + kind);
        }
    }
    std::string error;
    if (!BootWriter::WriteBytes(
            argv[3], {reinterpret_cast<const uint8_t*>(data.data()), data.size()}, hole, &error)) {
        return Fail(1, error);
    }
    return 0;
}

int Main(int argc, char** argv) {
    const std::string_view command = argc >= 2 ? argv[1] : "";
    if (command == "elf") {
        return Elf(argc, argv);
    }
    if (command == "fields") {
        return Fields(argc, argv);
    }
    if (command == "--help" || command == "-h") {
        std::fputs(kUsage, stdout);
        if (std::fflush(stdout) != 0) {
            return Fail(1, std::string{"cannot write the usage ("} + std::strerror(errno) + ")");
        }
        return 0;
    }
    if (command == "--names" || command == "--library") {
        return Fail(2, std::string(command) +
                           " is an option of elf and follows it: tarvex-bootwriter elf IN.so "
                           "OUT.bin " +
                           std::string(command) + (command == "--names" ? " FILE" : " F=LIB"));
    }
    std::fputs(kUsage, stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // The last net: what is not foreseen above (memory running out) is one
    // line too, with nothing written.
    try {
        return Main(argc, argv);
    } catch (const std::exception& e) {
        return Fail(1, std::string("tarvex-bootwriter stopped: ") + e.what());
    }
}
