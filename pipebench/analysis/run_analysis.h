#pragma once

#include "model/record.h"
#include "analysis/stats.h"

#include <string>
#include <vector>

// What the rounds of a run say: a summary of every figure and comparison, the
// verdicts, and the notes on noise. A pure function of the record.

struct figure_summary {
    const figure* fig;
    summary s;
    int decimals; // what its noise supports
};

struct comparison_summary {
    const comparison_series* series;
    summary s;
    verdict v;
    int decimals;
};

struct analysis {
    std::vector<figure_summary> figures;
    std::vector<comparison_summary> comparisons;
    std::vector<std::string> noise;       // a line for each figure it touches
    std::vector<std::string> noise_brief; // the same in a few lines
    std::string intervals; // what the intervals hold, and what they do not
};

// Above this half width of a 95% interval, in percent of the median, a figure is
// called noisy.
inline constexpr double NOISY_PERCENT = 5;

analysis analyse(const run_record& record);

// An interval as every view and sentence prints it, "0.97-1.04", each bound
// with decimals, after multiplying by scale (100: a share in percent).
std::string interval_text(const interval& ci, int decimals, double scale = 1);

// The contender's check that did not end exact (not exact, timed out or
// failed), else nullptr: a figure of its is not what the stream was.
const carrier_check* inexact_check(const run_record& record, std::size_t contender);

// Which interval the record's rounds give: the confidence sequence where
// --rounds auto chose when they ended.
inline rounds_kind rounds_kind_of(const run_record& record)
{
    return record.rounds_auto ? rounds_kind::until_precise : rounds_kind::fixed;
}

// And which a comparison's per-round ratios give.
inline rounds_kind ratio_kind_of(const run_record& record)
{
    return record.rounds_auto ? rounds_kind::ratio_until_precise : rounds_kind::fixed;
}

// A comparison of times as the headline says it, after "against B: ". Told
// apart: "faster, 0.90x its time (95% CI 0.85-0.98)". Not told apart: "not told
// apart at this noise: 0.97x, 0.73-1.25". Told, but with the interval's near
// end close to 1 (nearer than a quarter of its width, in logs), where a run
// at another time would often read no difference: the verdict, then that it
// is near the edge. Either of the last two then says what would settle it.
std::string headline_comparison(const run_record& record, const comparison_summary& c);

// "A took 0.88x the time of B (95% CI 0.86-0.90): faster"
std::string comparison_line(const comparison_summary& c);

