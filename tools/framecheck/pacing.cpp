#include "tools/framecheck/pacing.h"

#include <algorithm>
#include <cstdio>
#include <regex>

namespace FrameCheck {

PresentTimes ParsePresentTimes(const std::string& log) {
    static const std::regex line{
        R"((?:^|\n)Frame dump (\d+): (frame|generated frame) presented at (\d+) us)"};
    PresentTimes times;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
        auto& into = (*it)[2] == "frame" ? times.real : times.generated;
        into[std::stoi((*it)[1])] = std::stoll((*it)[3]);
    }
    return times;
}

Verdict CheckPacing(const PresentTimes& times, const std::vector<int>& generated_dumps,
                    const PacingAims& aims) {
    Verdict verdict;
    std::vector<double> shares;
    double widest_ms = 0.0;
    char text[256];
    for (const int index : generated_dumps) {
        const auto generated = times.generated.find(index);
        const auto real = times.real.find(index);
        const auto before = times.real.find(index - 1);
        if (generated == times.generated.end() || real == times.real.end() ||
            before == times.real.end()) {
            std::snprintf(text, sizeof(text),
                          "no presentation time for generated frame %d, its real frame or the "
                          "real frame before",
                          index);
            verdict.reason = text;
            return verdict;
        }
        const long long g = generated->second, r = real->second, b = before->second;
        if (!(b < g && g < r)) {
            std::snprintf(text, sizeof(text),
                          "generated frame %d presented at %lld us, not between its real frames "
                          "at %lld and %lld us",
                          index, g, b, r);
            verdict.reason = text;
            return verdict;
        }
        ++verdict.points;
        const double apart_ms = double(r - b) / 1000.0;
        widest_ms = std::max(widest_ms, apart_ms);
        // Steady: the real frame before was paced the same way.
        if (times.generated.contains(index - 1) && apart_ms <= aims.steady_ms) {
            shares.push_back(double(g - b) / double(r - b));
        }
    }
    if (shares.size() < 3) {
        std::snprintf(text, sizeof(text),
                      "%u generated frames presented between their real frames (pacing not "
                      "seen: %zu in a row under %.0f ms, the real frames up to %.0f ms apart)",
                      verdict.points, shares.size(), aims.steady_ms, widest_ms);
        verdict.reason = text;
        verdict.passed = true;
        return verdict;
    }
    std::ranges::sort(shares);
    const double median = shares[shares.size() / 2];
    verdict.worst = float(median);
    std::snprintf(text, sizeof(text),
                  "%u generated frames presented between their real frames; %zu in a row "
                  "under %.0f ms lie at %.2f to %.2f of the way, median %.2f (aim %.2f to %.2f)",
                  verdict.points, shares.size(), aims.steady_ms, shares.front(), shares.back(),
                  median, aims.earliest, aims.latest);
    verdict.reason = text;
    verdict.passed = median >= aims.earliest && median <= aims.latest;
    return verdict;
}

} // namespace FrameCheck
