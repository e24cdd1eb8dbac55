// tarvex-framecheck DUMP_DIR [LOG]: checks the newest "output" dump in the
// folder against the demo's triangle and textured rectangles and, given the
// program's output LOG, that this frame went through the FSR pass (EASU and
// RCAS).
// tarvex-framecheck --window SCREEN [SECONDS]: checks that the X server's
// screen (an XWD file) whose whole area is the program's window shows the
// frame letterboxed; with SECONDS, reads it again until it does or they
// pass. Exit 0 when the checks hold, 1 when not, 2 on wrong use.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/framecheck/framecheck.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: tarvex-framecheck DUMP_DIR [LOG]\n"
                         "       tarvex-framecheck --window SCREEN [SECONDS]\n");
    return 2;
}

std::string ReadText(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int CheckWindow(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        return Usage();
    }
    char* end = nullptr;
    const double seconds = argc == 4 ? std::strtod(argv[3], &end) : 0.0;
    if (argc == 4 && (end == argv[3] || *end != '\0' || seconds < 0.0)) {
        return Usage();
    }
    const FrameCheck::Triangle triangle = FrameCheck::DemoTriangle();
    const std::vector<FrameCheck::TexturedRectangle> rectangles = FrameCheck::DemoRectangles();
    const FrameCheck::Verdict verdict =
        FrameCheck::WaitForWindow(triangle, rectangles, argv[2], seconds);
    if (!verdict.passed) {
        std::printf("framecheck: FAILED: the window does not show the frame: %s\n",
                    verdict.reason.c_str());
        return 1;
    }
    std::printf("framecheck: PASSED: the window shows the frame letterboxed, the triangle and "
                "the textures' blocks within %d at %u points\n",
                FrameCheck::Tolerance(triangle, {0, triangle.width, triangle.height, false}),
                verdict.points);
    return 0;
}

// The generated frame dumped beside a real one (shown before it) holds the
// object halfway between that frame's place and the one before, and the
// real frame's HUD.
bool CheckGeneratedFrames(const std::vector<std::filesystem::path>& dumps,
                          const FrameCheck::Triangle& triangle, int& checked) {
    for (std::size_t frame = 1; frame < dumps.size(); ++frame) {
        const auto generated = FrameCheck::GeneratedBeside(dumps[frame]);
        if (!generated) {
            continue;
        }
        const auto picture = FrameCheck::ReadPicture(*generated);
        const auto real = FrameCheck::ReadPicture(dumps[frame]);
        const FrameCheck::Verdict verdict =
            picture && real ? FrameCheck::CheckGenerated(triangle, *picture, *real, int(frame))
                            : FrameCheck::Verdict{false, "the dump could not be read", 0, 0};
        if (!verdict.passed) {
            std::printf("framecheck: FAILED: %s (before frame %zu): %s\n",
                        generated->filename().c_str(), frame, verdict.reason.c_str());
            return false;
        }
        ++checked;
    }
    if (checked != 0) {
        std::printf("framecheck: %d generated frames hold the object halfway and the real "
                    "frame's HUD\n",
                    checked);
    }
    return true;
}

// The demo's last frames are the newest dumps of the newest size: the
// moving object at its place in each.
bool CheckObjectInEveryFrame(const char* dir, const FrameCheck::Triangle& triangle,
                             int& generated) {
    const int frames = FrameCheck::DemoFrames();
    const auto dumps = FrameCheck::NewestOutputDumps(dir, std::size_t(frames));
    if (dumps.size() != std::size_t(frames)) {
        std::printf("framecheck: FAILED: %zu output dumps of the newest size, the demo draws %d "
                    "frames\n",
                    dumps.size(), frames);
        return false;
    }
    unsigned points = 0;
    for (int frame = 0; frame < frames; ++frame) {
        const auto picture = FrameCheck::ReadPicture(dumps[std::size_t(frame)]);
        const FrameCheck::Verdict verdict =
            picture ? FrameCheck::CheckObject(triangle, *picture, FrameCheck::DemoObject(frame))
                    : FrameCheck::Verdict{false, "the dump could not be read", 0, 0};
        if (!verdict.passed) {
            std::printf("framecheck: FAILED: %s (frame %d): %s\n",
                        dumps[std::size_t(frame)].filename().c_str(), frame,
                        verdict.reason.c_str());
            return false;
        }
        points += verdict.points;
    }
    std::printf("framecheck: the moving object is at its place in each of the %d frames "
                "(%u pixels)\n",
                frames, points);
    return CheckGeneratedFrames(dumps, triangle, generated);
}

int CheckDumps(int argc, char** argv) {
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
    const auto picture = FrameCheck::ReadPicture(*dump);
    if (!picture) {
        std::printf("framecheck: FAILED: %s: the dump could not be read again\n",
                    dump->filename().c_str());
        return 1;
    }
    // The scene's textured rectangle and the UI draw's.
    FrameCheck::Verdict blocks{true, {}, 0, 0};
    std::size_t texels = 0;
    for (const FrameCheck::TexturedRectangle& rectangle : FrameCheck::DemoRectangles()) {
        const FrameCheck::Verdict one = FrameCheck::CheckTexturedRectangle(
            *picture,
            FrameCheck::ToFrame(triangle, rectangle.target, picture->width, picture->height),
            rectangle, tolerance);
        if (!one.passed) {
            std::printf("framecheck: FAILED: %s: textured rectangle at (%.0f, %.0f): %s\n",
                        dump->filename().c_str(), rectangle.target.x0, rectangle.target.y0,
                        one.reason.c_str());
            return 1;
        }
        blocks.points += one.points;
        texels += rectangle.texels.size();
    }
    // The UI is drawn at the frame's own size: sharp up to the sharpening's
    // reach (and a pixel of rounding) from each block's edges.
    const FrameCheck::TexturedRectangle ui = FrameCheck::DemoUi();
    const FrameCheck::Verdict sharp = FrameCheck::CheckSharpTexturedRectangle(
        *picture, FrameCheck::ToFrame(triangle, ui.target, picture->width, picture->height), ui,
        tolerance, 4.0f);
    if (!sharp.passed) {
        std::printf("framecheck: FAILED: %s: the UI is not sharp at %ux%u: %s\n",
                    dump->filename().c_str(), picture->width, picture->height,
                    sharp.reason.c_str());
        return 1;
    }
    int generated = 0;
    if (!CheckObjectInEveryFrame(argv[1], triangle, generated)) {
        return 1;
    }
    if (argc == 3) {
        const std::string log = ReadText(argv[2]);
        if (!FrameCheck::SharpenedInLog(log, *name)) {
            std::printf("framecheck: FAILED: %s: the log does not say that FSR (EASU and RCAS) "
                        "ran on frame dump %d at %ux%u\n",
                        dump->filename().c_str(), name->index, name->width, name->height);
            return 1;
        }
        if (log.find("\nFG: FSR 3.1 frame generation ") != std::string::npos && generated == 0) {
            std::printf("framecheck: FAILED: frame generation ran, but no generated frame was "
                        "dumped beside the demo's frames\n");
            return 1;
        }
        const std::vector<std::string> missing = FrameCheck::MissingLayerLines(log);
        if (!missing.empty()) {
            std::printf("framecheck: FAILED: the log does not show every layer ran; no line "
                        "\"%s...\"\n",
                        missing.front().c_str());
            return 1;
        }
        std::printf("framecheck: PASSED: %s went through FSR (EASU and RCAS) and matches the "
                    "triangle within %d at %u points (%u near its edges) and the textures' %zu "
                    "blocks at %u points, the UI sharp at %ux%u; the log shows camera motion, "
                    "the upscaler's context%s\n",
                    dump->filename().c_str(), tolerance, verdict.points, verdict.near_edges, texels,
                    blocks.points, picture->width, picture->height,
                    log.find("Object motion: first draw with motion") != std::string::npos
                        ? " and object motion"
                        : " (object motion off)");
        return 0;
    }
    std::printf("framecheck: PASSED: %s matches the triangle within %d at %u points (%u near its "
                "edges) and the textures' %zu blocks at %u points, the UI sharp at %ux%u\n",
                dump->filename().c_str(), tolerance, verdict.points, verdict.near_edges, texels,
                blocks.points, picture->width, picture->height);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--window") == 0) {
        return CheckWindow(argc, argv);
    }
    if (argc != 2 && argc != 3) {
        return Usage();
    }
    return CheckDumps(argc, argv);
}
