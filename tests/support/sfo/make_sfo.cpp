// Writes a param.sfo at build time: make_sfo out.sfo KEY=text... KEY#=number...
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/sfo/sfo_writer.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "Usage: %s out.sfo [KEY=text | KEY#=number]...\n", argv[0]);
        return 1;
    }
    TestSfo::SfoWriter sfo;
    for (int i = 2; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        // An entry needs a nonempty key, so "=x" is refused as well as a word without '='. The
        // first '=' splits, so later ones stay in the value.
        if (eq == nullptr || eq == argv[i]) {
            std::fprintf(stderr, "Bad entry: %s\n", argv[i]);
            return 1;
        }
        std::string key(argv[i], static_cast<std::size_t>(eq - argv[i]));
        if (key.back() == '#') {
            key.pop_back();
            // Base 0 accepts decimal, 0x hexadecimal and leading-0 octal: N#=0x10 stores 16 under
            // the key N.
            sfo.Integer(key, static_cast<uint32_t>(std::strtoul(eq + 1, nullptr, 0)));
        } else {
            sfo.Text(key, eq + 1);
        }
    }
    if (!sfo.Write(argv[1])) {
        std::fprintf(stderr, "Cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
