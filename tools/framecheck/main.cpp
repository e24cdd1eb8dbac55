// tarvex-framecheck DUMP_DIR: checks the newest "output" dump in the folder
// against the demo's triangle; exit 0 when it matches, 1 when not, 2 on
// wrong use.
#include <cstdio>

#include "tools/framecheck/framecheck.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tarvex-framecheck DUMP_DIR\n");
        return 2;
    }
    const auto dump = FrameCheck::NewestOutputDump(argv[1]);
    if (!dump) {
        std::printf("framecheck: FAILED: no output dump in %s\n", argv[1]);
        return 1;
    }
    const FrameCheck::Verdict verdict = FrameCheck::CheckDump(FrameCheck::DemoTriangle(), *dump);
    if (!verdict.passed) {
        std::printf("framecheck: FAILED: %s: %s\n", dump->filename().c_str(),
                    verdict.reason.c_str());
        return 1;
    }
    std::printf("framecheck: PASSED: %s matches the triangle at %u points (%u near its edges)\n",
                dump->filename().c_str(), verdict.points, verdict.near_edges);
    return 0;
}
