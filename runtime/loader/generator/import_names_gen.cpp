// Build-time generator of the NID-to-name table: reads lines of
// "library function_name [NID]" and writes a C++ source with one
// {"NID#library", "function_name"} row per line, in file order.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/loader/nid.h"

namespace {

bool IsNidText(const std::string& s) {
    if (s.size() != 11) {
        return false;
    }
    for (char c : s) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s import_names.txt out.cpp\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::fprintf(stderr, "%s: cannot open\n", argv[1]);
        return 1;
    }
    std::ostringstream rows;
    std::string line;
    int number = 0;
    int count = 0;
    static const std::string kStub = "tarvex_stub_";
    while (std::getline(in, line)) {
        ++number;
        std::istringstream fields(line);
        std::string library, name, nid, extra;
        if (!(fields >> library) || library[0] == '#') {
            continue;
        }
        fields >> name >> nid >> extra;
        if (name.empty() || !extra.empty()) {
            std::fprintf(stderr, "%s:%d: expected \"library function_name [NID]\"\n", argv[1],
                         number);
            return 1;
        }
        // Placeholder names carry their NID; an explicit third field names a
        // NID that is not the hash of the name.
        if (nid.empty() && name.compare(0, kStub.size(), kStub) == 0) {
            nid = name.substr(kStub.size());
        }
        if (nid.empty()) {
            char text[12];
            runtime_nid(name.c_str(), text);
            nid = text;
        }
        if (!IsNidText(nid)) {
            std::fprintf(stderr, "%s:%d: bad NID \"%s\"\n", argv[1], number, nid.c_str());
            return 1;
        }
        rows << "    {\"" << nid << '#' << library << "\", \"" << name << "\"},\n";
        ++count;
    }
    std::ofstream out(argv[2]);
    out << "// Generated from import_names.txt; do not edit.\n"
        << "#include \"runtime/loader/import_names.h\"\n\n"
        << "const runtime_import_row import_names[] = {\n"
        << rows.str() << "};\n"
        << "const std::size_t import_names_count = " << count << ";\n";
    return out ? 0 : 1;
}
