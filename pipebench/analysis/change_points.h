#pragma once

#include "analysis/stats.h"

#include <cstddef>
#include <optional>
#include <vector>

// Where the level of a series of runs moved: the runs' medians in the order
// of their dates, cut into segments of one level each. A pure function of the
// values, the same answer every time.
//
// The search finds the segmentation of least cost, exactly: each run's
// squared distance from its segment's mean, in noise widths, and a penalty of
// CHANGE_PENALTY times the log of the runs for each change, so that a change
// is kept only where it explains more than noise of that many runs would by
// chance (in at most 1 series in 20 with none at each length from 10 runs, by
// simulation), and more below CHANGE_SHORT_UNTIL runs, where the log alone lets
// more through. The values are the
// logs of the medians, so that a step is a ratio whatever the level. The noise
// is judged from the differences of successive runs (which a step changes in
// one place only). A run more than CHANGE_CLIP_NOISE noise widths from the
// median of it and its two neighbours each side is a far run and counts as
// that median, so that one far run cannot make a change of its own; a
// segment holds at least CHANGE_MIN_RUNS runs. A change whose 95% interval
// holds no change, or that moved less than the least step asked, is dropped,
// its two segments made one, until none is left.

inline constexpr double CHANGE_PENALTY = 3;
inline constexpr double CHANGE_PENALTY_SHORT = 40;
inline constexpr std::size_t CHANGE_SHORT_UNTIL = 45;
inline constexpr double CHANGE_CLIP_NOISE = 3;
inline constexpr std::size_t CHANGE_MIN_RUNS = 2;
inline constexpr std::size_t CHANGE_FAR_REACH = 6;

// Fewer runs than this cannot tell a change from noise: two sides of
// CHANGE_MIN_RUNS and the noise between them.
inline constexpr std::size_t MIN_RUNS_TO_TELL = 6;

// One place where the level moved: the first run (0-based) of the new level,
// and the new level over the one before, both the geometric means of their
// segments' runs, with a 95% interval (Welch's, on the logs).
struct change_point {
    std::size_t at = 0;
    double ratio = 1;
    std::optional<interval> ci;
};

// A segment of one level: runs first to last (0-based), and its level.
struct level_segment {
    std::size_t first = 0;
    std::size_t last = 0;
    double level = 0; // the geometric mean of its runs' values
};

struct change_reading {
    bool too_short = false; // fewer than MIN_RUNS_TO_TELL runs: nothing can be told
    bool unreadable = false; // a value that is not positive: no logs to read
    std::vector<change_point> changes; // in the order of the runs
    std::vector<level_segment> segments;
};

// least_step: a change of a smaller ratio either way is dropped too, as one
// whose interval holds no change is (1: none is).
change_reading find_change_points(const std::vector<double>& values, double least_step = 1);

// The penalty of a change in a series of this many runs, in squared noise widths.
double change_penalty(std::size_t runs);

// The ratio of the geometric means of b over a, with Welch's 95% interval on
// the logs; none with fewer than two values a side or a value not positive.
struct level_change {
    double ratio = 1;
    std::optional<interval> ci;
};
level_change ratio_of_segments(const std::vector<double>& a, const std::vector<double>& b);
