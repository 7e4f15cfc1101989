#pragma once

#include <cstddef>
#include <optional>
#include <vector>

// Drift within a run: far rounds, a level that moved, rounds that follow each
// other, a steady rise or fall. Found from the rounds in the order they ran;
// pure functions of the values.

// The rounds (0-based) whose value lies more than 3 scaled median absolute
// deviations from the median. They are flagged, never dropped. When half the
// rounds or more tie on the median (a millisecond clock does that) the median
// absolute deviation is 0 and would call nothing or everything far; then a
// round's yardstick is the mean absolute deviation of the other rounds (the
// far round would swell its own), scaled to a standard deviation and never
// less than one step of the clock, the least gap between two values. A round
// whose others all tie has no spread to be measured against: not far.
std::vector<std::size_t> outliers(const std::vector<double>& values);

// Drift within a run: consecutive rounds, first to last (0-based), whose level
// sits off the other rounds', as when the machine got busier (or quieter)
// partway through. One finding, not a list of far rounds. ratio is the
// median of those rounds over the median of the others (0 when that is 0).
struct level_shift {
    std::size_t first = 0;
    std::size_t last = 0;
    double ratio = 0;
};

// Fewer rounds than this off the rest, consecutive, are far rounds, each named;
// and the rest must have as many for a level to be seen apart from them.
inline constexpr std::size_t MIN_SHIFT_ROUNDS = 3;
// The search tries every span, a number of tries that grows as the square of
// the rounds: beyond this many rounds it is not made.
inline constexpr std::size_t MAX_ROUNDS_FOR_SHIFT = 2000;

// The span of rounds whose level moved, if one did. The split into a span and
// the rest is the one that leaves the least squared deviation from the two
// levels, found on the rounds each replaced by the median of it and its
// neighbours (so that one far round cannot draw the split to itself). It is
// kept when the two medians lie more than 4 standard deviations of a round
// apart, that deviation judged from the differences of successive rounds
// (which a shift changes in one or two places only), and no round of the span
// sits with the rest. When the level moved once and stayed, the span is from
// the move to the last round.
std::optional<level_shift> find_level_shift(const std::vector<double>& values);

// The rounds far from their own level: outliers once the shift is taken out,
// so that neither the shifted rounds nor the others are called far for it.
std::vector<std::size_t> outliers(const std::vector<double>& values, const level_shift& shift);

// Rounds that follow each other: the lag-one correlation of the rounds' ranks,
// which a level that wanders or switches makes positive and rounds drawn
// independently leave near 0 (within about 1/sqrt(n)). found when it is beyond
// what independent rounds give 1 time in 100, at MIN_ROUNDS_FOR_SERIAL or more.
struct serial_drift {
    double correlation = 0;
    double halves_ratio = 0; // the second half's median over the first's
    bool found = false;
};
inline constexpr std::size_t MIN_ROUNDS_FOR_SERIAL = 12;
serial_drift serial_dependence(const std::vector<double>& values);

// A steady rise or fall through the run: the rank correlation of the rounds
// with their order (Spearman's), which a level that climbs round by round makes
// large where the rounds' lag-one correlation and a split into two levels see
// little of it. found when beyond what independent rounds give 1 time in 200
// (either way), at MIN_ROUNDS_FOR_SERIAL or more. ratio: the level at the last
// round over the level at the first, from the median of the slopes of the
// logs between every two rounds (Theil and Sen's), which a far round cannot
// tilt; 0 where a value is not positive.
struct steady_trend {
    double correlation = 0;
    double ratio = 0;
    bool found = false;
};
steady_trend rank_trend(const std::vector<double>& values);

// How far a series moved over the rounds first to last (0-based): the median of
// those rounds over the median of the others, as a log; 0 where it cannot say.
double moved_over(const std::vector<double>& values, std::size_t first, std::size_t last);
