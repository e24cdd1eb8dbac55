#pragma once
// Frame generation's frames on the screen: each generated frame presented
// after the real frame before it and before its own real frame, and, where
// the real frames come steadily, about halfway between them in time. The
// program says when each dumped picture was presented ("Frame dump <i>:
// frame presented at <us> us", "... generated frame presented at ...").

#include <map>
#include <string>
#include <vector>

#include "tools/framecheck/framecheck.h"

namespace FrameCheck {

struct PresentTimes {
    // Dump index -> presentation time in microseconds.
    std::map<int, long long> real;
    std::map<int, long long> generated;
    // Dump index -> when the present of a real frame with a generated one
    // began, the time its pacing wait counts from ("Frame dump <i>: paced
    // from <us> us").
    std::map<int, long long> paced;
};
PresentTimes ParsePresentTimes(const std::string& log);

struct PacingAims {
    // After a gap of this much the presenter learns the rate afresh and
    // shows the real frame at once.
    double pause_ms = 250.0;
    // Real frames further apart than this are not counted as paced: a
    // margin under the pause for the time a present takes before its time
    // is logged.
    double steady_ms = 240.0;
    // Where a generated frame may lie between the real frames before and
    // after it, as a share of their distance: the presenter waits half of
    // the shortest recent interval, which puts it at a half or somewhat
    // later when the intervals vary.
    double earliest = 0.2;
    double latest = 0.8;
    // How long the real frame must be presented after its present began,
    // as a share of half the shortest interval since the last pause (the
    // presenter's estimate is never below it): without the wait the real
    // frame follows as soon as the generated one's present returns.
    double least_hold = 0.9;
};

// Every generated frame of generated_dumps (their dump indices) presented
// between its real frames; among those whose real frame before had a
// generated frame too and lies within steady_ms of its own, the median
// share within [earliest, latest] and the median hold at least least_hold
// (checked when there are three or more). A real frame's present starts
// when its pacing says, else when its generated frame's is logged, or its
// own when it has none.
Verdict CheckPacing(const PresentTimes& times, const std::vector<int>& generated_dumps,
                    const PacingAims& aims = {});

} // namespace FrameCheck
