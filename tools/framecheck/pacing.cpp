/*
 * Judges from a run's log whether generated frames reached the screen between their real frames
 * and, where frames came steadily, near the middle. ParsePresentTimes sorts the logged times into
 * three maps keyed by dump index, and CheckPacing looks up each listed dump there together with
 * the real frame before it. A missing or misordered time ends the check with a failure; otherwise
 * steady frames add a share and a hold, whose medians decide. Times are in microseconds but the
 * aims' limits in milliseconds, hence the factors of 1000.
 */
#include "tools/framecheck/pacing.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <regex>

namespace FrameCheck {

PresentTimes ParsePresentTimes(const std::string& log) {
    // The newline is matched at the front and left unread at the end, so the next line can still
    // match. The fixed text after the colon keeps a generated frame's line from passing as a real
    // one's.
    static const std::regex line{
        R"((?:^|\n)Frame dump (\d+): (frame presented at|generated frame presented at|paced from) (\d+) us)"};
    PresentTimes times;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
        auto& into = (*it)[2] == "frame presented at" ? times.real
                     : (*it)[2] == "paced from"       ? times.paced
                                                      : times.generated;
        // A later line for the same index overwrites the earlier time.
        into[std::stoi((*it)[1])] = std::stoll((*it)[3]);
    }
    return times;
}

namespace {

// When the present of real frame index began (logged at real).
long long PresentStart(const PresentTimes& times, int index, long long real) {
    for (const auto* earlier : {&times.paced, &times.generated}) {
        if (const auto it = earlier->find(index); it != earlier->end()) {
            return it->second;
        }
    }
    return real;
}

// The shortest interval between the starts of real frames' presents since
// the last pause, at each real frame (absent after a pause).
std::map<int, long long> ShortestSincePause(const PresentTimes& times, double pause_ms) {
    std::map<int, long long> shortest;
    long long least = 0;
    for (auto it = times.real.begin(); it != times.real.end(); ++it) {
        const auto before = it == times.real.begin() ? times.real.end() : std::prev(it);
        // A gap in the indices counts as no interval: from real frame 4 to 6 the distance would
        // span two steps, so 6 starts over.
        const long long since = before == times.real.end() || before->first != it->first - 1
                                    ? 0
                                    : PresentStart(times, it->first, it->second) -
                                          PresentStart(times, before->first, before->second);
        // With a 250 ms pause, consecutive starts at 0, 16000, 36000, 336000 and 356000 give 16000
        // twice, no entry, then 20000. Zero in least means no interval yet.
        if (since <= 0 || double(since) > pause_ms * 1000.0) {
            least = 0;
            continue;
        }
        least = least == 0 ? since : std::min(least, since);
        shortest[it->first] = least;
    }
    return shortest;
}

// The generated frames whose real frame came after the last one shown.
std::string UnshownNote(const std::vector<int>& unshown) {
    if (unshown.empty()) {
        return "";
    }
    std::string note = "; not shown before the run ended: generated frame";
    note += unshown.size() == 1 ? "" : "s";
    for (const int index : unshown) {
        note += " " + std::to_string(index);
    }
    return note + " and the real frame after it";
}

// Needs at least one value; of an even count it takes the upper of the middle two.
double Median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

} // namespace

Verdict CheckPacing(const PresentTimes& times, const std::vector<int>& generated_dumps,
                    const PacingAims& aims) {
    Verdict verdict;
    const std::map<int, long long> shortest = ShortestSincePause(times, aims.pause_ms);
    std::vector<double> shares;
    std::vector<double> holds;
    double widest_ms = 0.0;
    char text[512];
    // Flips still queued when the game exits are dropped with the video
    // output: the newest real frames may never reach the screen.
    const int last_presented = times.real.empty() ? -1 : times.real.rbegin()->first;
    std::vector<int> unshown;
    for (const int index : generated_dumps) {
        const auto generated = times.generated.find(index);
        const auto real = times.real.find(index);
        const auto before = times.real.find(index - 1);
        // Only a dump newer than the last real frame is excused: with 40 the last, a missing 41 is
        // noted, a missing 39 fails below.
        if (real == times.real.end() && index > last_presented) {
            unshown.push_back(index);
            continue;
        }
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
        // Strict on both sides, so equal times fail; past this r - b is above zero and can divide.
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
        // Steady: the real frame before was paced the same way, and the
        // presents began within steady_ms of each other.
        const auto least = shortest.find(index);
        const long long start = PresentStart(times, index, r);
        if (times.generated.contains(index - 1) && apart_ms <= aims.steady_ms &&
            double(start - PresentStart(times, index - 1, b)) <= aims.steady_ms * 1000.0 &&
            least != shortest.end()) {
            // Real frames at 100000 and 116000 with the generated one at 108000 give a share of
            // 0.5. If the present began at 107000 and the shortest interval is 18000, the hold is
            // 9000 / 9000 = 1.
            shares.push_back(double(g - b) / double(r - b));
            holds.push_back(double(r - start) / (double(least->second) / 2.0));
        }
    }
    if (verdict.points == 0 && !unshown.empty()) {
        verdict.reason = "no generated frame presented" + UnshownNote(unshown);
        return verdict;
    }
    const std::string tail = UnshownNote(unshown);
    // With fewer than three steady frames the order checked above is enough to pass; past this,
    // both lists have the values Median needs.
    if (shares.size() < 3) {
        std::snprintf(text, sizeof(text),
                      "%u generated frames presented between their real frames (pacing not "
                      "seen: %zu in a row under %.0f ms, the real frames up to %.0f ms apart)",
                      verdict.points, shares.size(), aims.steady_ms, widest_ms);
        verdict.reason = text + tail;
        verdict.passed = true;
        return verdict;
    }
    const auto [least_share, most_share] = std::ranges::minmax(shares);
    const double median = Median(shares);
    const double hold = Median(holds);
    // The median share, not the extreme one; the hold shows only in the text.
    verdict.worst = float(median);
    std::snprintf(text, sizeof(text),
                  "%u generated frames presented between their real frames; %zu in a row "
                  "under %.0f ms lie at %.2f to %.2f of the way, median %.2f (aim %.2f to %.2f); "
                  "each real frame is presented %.2f (median) of half the shortest interval "
                  "since the last pause after its present began (aim at least %.2f)",
                  verdict.points, shares.size(), aims.steady_ms, least_share, most_share, median,
                  aims.earliest, aims.latest, hold, aims.least_hold);
    verdict.reason = text + tail;
    verdict.passed = median >= aims.earliest && median <= aims.latest && hold >= aims.least_hold;
    return verdict;
}

} // namespace FrameCheck
