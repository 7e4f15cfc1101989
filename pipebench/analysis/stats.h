#pragma once

#include "analysis/drift.h"
#include "analysis/intervals.h"
#include "analysis/run_levels.h"
#include "analysis/sequences.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// Statistics over the rounds of a run: a summary of a series (its median, its
// interval, its far rounds and drift) and what a ratio's interval says. The
// parts: intervals.h (a median's interval, quantiles), sequences.h (intervals
// that hold wherever the rounds stop), drift.h (far rounds, shifts, trends)
// and run_levels.h (comparing runs, not rounds).

struct summary {
    std::size_t n = 0;
    double median = 0;
    double min = 0;
    double max = 0;
    std::optional<interval> ci;
    std::vector<std::size_t> outliers; // far from their own level, when the level shifted
    std::optional<level_shift> drift;
    serial_drift serial;
    steady_trend trend;
    bool sequential = false; // the interval is the confidence sequence's
};

// Which interval a summary gives: a fixed number of rounds takes the fixed-n
// one; rounds that ended when they were precise enough, the sequence's.
// A ratio of two contenders' times in the same rounds, ended when precise,
// takes ratio_sequence_interval: what disturbs both cancels in it, and where
// the ratios are near normal it needs fewer rounds (from 6; the median's 9).
enum class rounds_kind { fixed, until_precise, ratio_until_precise };

summary summarize(const std::vector<double>& values, rounds_kind kind = rounds_kind::fixed);

// What a ratio of times (or of anything where less is better) says.
enum class verdict { less, more, no_difference, too_few_rounds };
verdict judge(const summary& ratio);
verdict judge(const std::optional<interval>& ratio_ci);

// For a time: "faster", "slower", "no difference at this noise", "too few rounds
// for an interval"; for a quantity where more is better, "higher" and "lower".
std::string verdict_words(verdict v, bool of_a_time = true);

// Half the width of what is known about the median: half the interval, else half
// the range, else 0 for a single value.
double uncertainty(const summary& s);

// The interval's half width relative to the median, in percent; none without one.
std::optional<double> relative_half_width(const summary& s);
