// tarvex-framecheck DUMP_DIR [LOG]: checks the newest "output" dump in the
// folder against the demo's triangle and textured rectangle and, given the
// program's output LOG, that this frame went through the FSR pass (EASU and
// RCAS); exit 0 when all hold, 1 when not, 2 on wrong use.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/framecheck/framecheck.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: tarvex-framecheck DUMP_DIR [LOG]\n");
        return 2;
    }
    const auto dump = FrameCheck::NewestOutputDump(argv[1]);
    if (!dump) {
        std::printf("framecheck: FAILED: no output dump in %s\n", argv[1]);
        return 1;
    }
    const FrameCheck::Triangle triangle = FrameCheck::DemoTriangle();
    const FrameCheck::Verdict verdict = FrameCheck::CheckDump(triangle, *dump);
    if (!verdict.passed) {
        std::printf("framecheck: FAILED: %s: %s\n", dump->filename().c_str(),
                    verdict.reason.c_str());
        return 1;
    }
    const auto name = FrameCheck::ParseOutputName(dump->filename().string());
    const int tolerance = FrameCheck::Tolerance(triangle, *name);
    const FrameCheck::TexturedRectangle rectangle = FrameCheck::DemoRectangle();
    const auto picture = FrameCheck::ReadPicture(*dump);
    const FrameCheck::Verdict blocks =
        picture
            ? FrameCheck::CheckTexturedRectangle(
                  *picture,
                  FrameCheck::ToFrame(triangle, rectangle.target, picture->width, picture->height),
                  rectangle, tolerance)
            : FrameCheck::Verdict{false, "the dump could not be read again"};
    if (!blocks.passed) {
        std::printf("framecheck: FAILED: %s: textured rectangle: %s\n", dump->filename().c_str(),
                    blocks.reason.c_str());
        return 1;
    }
    if (argc == 3) {
        std::ifstream in(argv[2], std::ios::binary);
        const std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (!FrameCheck::SharpenedInLog(log, *name)) {
            std::printf("framecheck: FAILED: %s: the log does not say that FSR (EASU and RCAS) "
                        "ran on frame dump %d at %ux%u\n",
                        dump->filename().c_str(), name->index, name->width, name->height);
            return 1;
        }
        std::printf("framecheck: PASSED: %s went through FSR (EASU and RCAS) and matches the "
                    "triangle within %d at %u points (%u near its edges) and the texture's %zu "
                    "blocks at %u points\n",
                    dump->filename().c_str(), tolerance, verdict.points, verdict.near_edges,
                    rectangle.texels.size(), blocks.points);
        return 0;
    }
    std::printf("framecheck: PASSED: %s matches the triangle within %d at %u points (%u near its "
                "edges) and the texture's %zu blocks at %u points\n",
                dump->filename().c_str(), tolerance, verdict.points, verdict.near_edges,
                rectangle.texels.size(), blocks.points);
    return 0;
}
