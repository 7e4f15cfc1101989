#pragma once

#include "analysis/run_analysis.h"
#include "analysis/stats.h"
#include "model/record.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The regression gate on a run: each contender held to the baseline by the
// per-round ratio of their times, both measured in the same round, so that a
// drift of the machine falls on both. A pure function of the record.

enum class gate_call {
    slower,       // slower by more than the margin, with its whole interval
    inconclusive, // its interval holds the margin: slower by more than it, or not
    within,       // not slower by more than the margin, with its whole interval
    unjudged,     // no interval: too few rounds
};

struct gate_row {
    std::size_t contender = NO_CONTENDER;
    std::string name; // the contender's label
    gate_call verdict = gate_call::unjudged;
    double ratio = 0; // its time over the baseline's, the median of the rounds
    std::optional<interval> ci;
};

struct run_gate {
    std::vector<gate_row> rows;
    std::size_t unjudged = 0;
    // The smallest slowdown, in percent, that every judged row's interval
    // would have shown beyond the margin: what the gate could catch.
    std::optional<double> catches_percent;
};

// Whether the record's gate judges this comparison: one with the baseline,
// whose subject the user named (not one the run put beside them, as the pair
// beside --via filters) and whose label holds gate_only (when given).
bool gate_judges(const run_record& record, const comparison_series& c);

// The gate the record asks for (gate_percent, gate_only) over its
// comparisons with its baseline; no rows without one.
run_gate judge_run(const run_record& record, const analysis& a);

// "slower", "inconclusive", "within", "not judged".
const char* gate_word(gate_call c);

// The smallest slowdown in percent that an interval of a time ratio, about
// its median, would show beyond margin_percent.
double slowdown_caught(double median, const interval& ci, double margin_percent);
