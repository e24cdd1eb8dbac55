// The log's upscaler checks: the contexts, passes and frame generation
// lines the program's output must show for a run's settings.

#include "tools/framecheck/framecheck.h"

#include <regex>
#include <string_view>

#include "demo/scene.h"
#include "demo/triangle.h"

#include "tools/framecheck/geometry.h"

namespace FrameCheck {

namespace {

bool HasLine(const std::string& log, const std::string& start) {
    const std::size_t at = log.find(start);
    return at != std::string::npos && (at == 0 || log[at - 1] == '\n');
}

} // namespace

namespace {

std::string Size(std::uint32_t w, std::uint32_t h) {
    return std::to_string(w) + "x" + std::to_string(h);
}

// The pass that upscales with this mode here: FSR 4, FSR 4.1.1 and DLSS
// need what this machine lacks (model assets, the bridge library) and fall
// back to FSR 3.1.
std::string PassFor(const RunSettings& settings, const std::string& log) {
    if (settings.upscaler == 4) {
        return "TAA";
    }
    if ((settings.upscaler == 2 || settings.upscaler == 3) &&
        HasLine(log, "Upscaler: FSR 4 inputs ")) {
        return "FSR 4";
    }
    return "FSR 3.1";
}

// An upscaler context's line: its render and output sizes.
const std::regex& ContextLine() {
    static const std::regex line{
        R"((?:^|\n)(?:Upscaler: FSR 3 context|TAA: context|Upscaler: FSR 4 inputs) (\d+x\d+) -> (\d+x\d+))"};
    return line;
}

// The upscaler's contexts as the program made them, one at a time (a new
// one replaces the one before and gives its memory back): the last must be
// the settings' (render -> output), and so must every other, but for one
// made at the game's own size in the frame drawn before the settings come
// into force (before the first "Output resolution:" line), e.g. by the
// reactive mask's first snapshot.
std::string ContextProblem(const std::string& log, const std::string& render,
                           const std::string& output) {
    static constexpr std::string_view kInForce = "Output resolution: ";
    const std::size_t in_force =
        log.starts_with(kInForce) ? 0 : log.find("\n" + std::string{kInForce});
    const std::string game = Size(DEMO_TRIANGLE_WIDTH, DEMO_TRIANGLE_HEIGHT);
    const std::string wanted = render + " -> " + output;
    std::string last;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), ContextLine());
         it != std::sregex_iterator(); ++it) {
        last = (*it)[1].str() + " -> " + (*it)[2].str();
        const bool before_settings = std::size_t(it->position(0)) < in_force;
        if (last != wanted && !(before_settings && last == game + " -> " + game)) {
            return "the upscaler's context is " + last + ", the settings give " + wanted;
        }
    }
    if (last.empty()) {
        return "no line \"Upscaler: FSR 3 context " + wanted + "\"";
    }
    return last == wanted ? ""
                          : "the upscaler's context " + last +
                                ", made before the settings came into force, was never replaced "
                                "by theirs, " +
                                wanted;
}

std::string UpscalerProblem(const std::string& log, const RunSettings& settings, int first_dump) {
    std::smatch match;
    if (settings.upscaler == 0) {
        return std::regex_search(log, match, ContextLine())
                   ? "an upscaler's context with the upscaler off: \"" + match[0].str() + "\""
                   : "";
    }
    const auto [rw, rh] = RenderSize(settings);
    const std::string render = Size(rw, rh);
    const std::string output = Size(settings.output_width, settings.output_height);
    if (std::string problem = ContextProblem(log, render, output); !problem.empty()) {
        return problem;
    }
    // Scene proxies of another size than the game's own, smaller than the
    // output.
    const std::string game = Size(DEMO_TRIANGLE_WIDTH, DEMO_TRIANGLE_HEIGHT);
    if (render != output && render != game && !HasLine(log, "Scene resolution: raster " + render)) {
        return "no line \"Scene resolution: raster " + render + "...\"";
    }
    // Each upscaled frame by the settings' pass and sizes, and no other
    // frame (the one drawn before the settings come into force is not).
    const std::string pass = PassFor(settings, log);
    const std::vector<int> upscaled = UpscaledFrames();
    for (int frame = 0; frame < DemoFrames(); ++frame) {
        const std::string start =
            "Frame dump " + std::to_string(first_dump + frame) + ": upscaled by ";
        if (std::ranges::find(upscaled, frame) == upscaled.end()) {
            if (HasLine(log, start)) {
                return "a line \"" + start + "...\" for the demo's frame " + std::to_string(frame) +
                       ", which is not upscaled";
            }
            continue;
        }
        const std::string line = start + pass + " " + render + " -> " + output + "\n";
        if (!HasLine(log, line)) {
            return "no line \"" + line.substr(0, line.size() - 1) + "\" (the demo's frame " +
                   std::to_string(frame) + ")";
        }
    }
    return "";
}

// A line of frame generation's other than the warning that its setting or
// switch had a value it does not take (and so runs without it).
std::string FrameGenerationLine(const std::string& log) {
    static const std::regex line{R"((?:^|\n)(FG: [^\n]*))"};
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
        if (!(*it)[1].str().starts_with("FG: invalid")) {
            return (*it)[1].str();
        }
    }
    return "";
}

std::string FrameGenerationProblem(const std::string& log, const RunSettings& settings) {
    if (!settings.frame_generation) {
        const std::string line = FrameGenerationLine(log);
        return line.empty() ? "" : "the line \"" + line + "\" with frame generation off";
    }
    if (FrameGenerationRuns(settings)) {
        const auto [rw, rh] = RenderSize(settings);
        const std::string line = "FG: FSR 3.1 frame generation " + Size(rw, rh) + " -> " +
                                 Size(settings.output_width, settings.output_height);
        return HasLine(log, line) ? "" : "no line \"" + line + "\"";
    }
    // Without an upscaled frame to capture there is nothing to interpolate:
    // no context. The menu's status says why once a second of frames has
    // passed, which a short run may not reach; where it is said, it says so.
    if (HasLine(log, "FG: FSR 3.1 frame generation ")) {
        return "frame generation's context where it cannot run";
    }
    // With the upscaler on, only the game's own output size keeps it off.
    const std::string reason = settings.upscaler == 0 ? "no upscaler" : "output at the game's size";
    static const std::regex status{R"((?:^|\n)(FG: status [^\n]*))"};
    for (auto it = std::sregex_iterator(log.begin(), log.end(), status);
         it != std::sregex_iterator(); ++it) {
        if ((*it)[1] != "FG: status FSR FG 2x, inactive (" + reason + ")") {
            return "the line \"" + (*it)[1].str() + "\" where frame generation has " + reason;
        }
    }
    return "";
}

} // namespace

std::string LayerProblem(const std::string& log, const RunSettings& settings, int first_dump) {
    if (!HasLine(log, "Camera motion: scene render size ")) {
        return "no line \"Camera motion: scene render size ...\"";
    }
    if (std::string problem = UpscalerProblem(log, settings, first_dump); !problem.empty()) {
        return problem;
    }
    if (settings.object_motion && HasLine(log, "Object motion: on (") &&
        !HasLine(log, "Object motion: first draw with motion ")) {
        return "no line \"Object motion: first draw with motion ...\"";
    }
    return FrameGenerationProblem(log, settings);
}

std::string PassesRun(const RunSettings& settings, const std::string& log) {
    static constexpr std::string_view kSharpening =
        "the presenter's sharpening (FSR EASU and RCAS)";
    if (settings.upscaler == 0) {
        return std::string{kSharpening};
    }
    return PassFor(settings, log) + ", then " + std::string{kSharpening};
}

bool SharpenedInLog(const std::string& log, const DumpName& name) {
    const std::string line = "Frame dump " + std::to_string(name.index) +
                             ": FSR EASU and RCAS ran at " + std::to_string(name.width) + "x" +
                             std::to_string(name.height) + "\n";
    const std::size_t at = log.find(line);
    return at != std::string::npos && (at == 0 || log[at - 1] == '\n');
}

} // namespace FrameCheck
