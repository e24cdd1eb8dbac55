// tarvex-bootwriter: makes boot files for tests and the demo.
//   tarvex-bootwriter elf in.so out.bin [--names import_names.txt]
//                     [--library function=library]...
//   tarvex-bootwriter fields spec.txt out.bin
// A fields spec has one field per line: "magic TEXT", "u64 N" (decimal or
// 0x hex), "name TEXT" (a 128-byte import-name field), "hex BYTES",
// "zeros N", "hole N" (N zero bytes left as a hole in the file).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

#include "tools/bootwriter/bootwriter.h"

namespace {

int Elf(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s elf in.so out.bin [--names file] [--library f=lib]...\n",
                     argv[0]);
        return 2;
    }
    BootWriter::ElfOptions options;
    for (int i = 4; i < argc; ++i) {
        if (std::strcmp(argv[i], "--names") == 0 && i + 1 < argc) {
            for (const auto& [name, library] : BootWriter::ReadLibraryMap(argv[++i])) {
                options.libraries.emplace(name, library);
            }
        } else if (std::strcmp(argv[i], "--library") == 0 && i + 1 < argc) {
            const std::string value = argv[++i];
            const auto eq = value.find('=');
            if (eq == std::string::npos) {
                std::fprintf(stderr, "bad --library %s\n", value.c_str());
                return 2;
            }
            options.libraries[value.substr(0, eq)] = value.substr(eq + 1);
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    std::ifstream in(argv[2], std::ios::binary);
    const std::vector<uint8_t> elf((std::istreambuf_iterator<char>(in)), {});
    BootWriter::BootImage boot;
    std::string error;
    if (!BootWriter::FromElf(elf, options, &boot, &error) ||
        !BootWriter::WriteFile(boot, argv[3], &error)) {
        std::fprintf(stderr, "%s: %s\n", argv[2], error.c_str());
        return 1;
    }
    return 0;
}

int Fields(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s fields spec.txt out.bin\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[2]);
    std::string data;
    uint64_t hole = 0;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::istringstream fields(line);
        std::string kind, value;
        if (!(fields >> kind) || kind[0] == '#') {
            continue;
        }
        std::getline(fields >> std::ws, value);
        if (hole != 0 && kind != "hole") {
            std::fprintf(stderr, "%s:%d: a hole must come last\n", argv[2], number);
            return 2;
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
            std::fprintf(stderr, "%s:%d: unknown field kind %s\n", argv[2], number, kind.c_str());
            return 2;
        }
    }
    const int fd = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool ok = fd >= 0 && write(fd, data.data(), data.size()) == ssize_t(data.size()) &&
                    ftruncate(fd, off_t(data.size() + hole)) == 0;
    if (fd >= 0) {
        close(fd);
    }
    if (!ok) {
        std::fprintf(stderr, "cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "elf") == 0) {
        return Elf(argc, argv);
    }
    if (argc >= 2 && std::strcmp(argv[1], "fields") == 0) {
        return Fields(argc, argv);
    }
    std::fprintf(stderr, "usage: %s elf ... | fields ...\n",
                 argc > 0 ? argv[0] : "tarvex-bootwriter");
    return 2;
}
