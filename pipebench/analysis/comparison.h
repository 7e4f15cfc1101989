#pragma once

#include "analysis/stats.h"
#include "model/record.h"

#include <optional>
#include <utility>
#include <string>
#include <vector>

// Saved runs side by side. The baseline is one run or
// several of one setup, and so is each side set against it. Each figure the
// sides share becomes a row with the ratio of their levels and an interval
// that counts the drift between runs as well as the noise within them (with
// one run a side the drift is assumed, and said to be); what differs between
// the runs comes first.

// One side of a comparison: one run, or several runs of the same setup.
struct run_side {
    std::vector<std::string> files;
    std::vector<run_record> runs;
    std::string name() const; // "a.json", or "a.json + b.json"
};

struct compared_row {
    std::string name;
    std::string unit;
    quantity what = quantity::unknown;
    // Every round of the side, pooled; where the ratio is of levels, the
    // median is the side's level (the geometric mean of its run medians).
    summary base;
    summary other;
    double ratio = 0; // of other's level to base's
    std::optional<interval> ci;
    verdict v = verdict::too_few_rounds;
    enum class rests_on { runs, assumed_drift, each_round } basis = rests_on::runs;
    std::string note; // "3 runs a side would tell a 4% difference", "measured within each round"
};

struct compared_side {
    std::string name;
    std::size_t runs_a_side = 1; // the fewer of the two sides
    std::size_t runs = 1;        // of this side
    std::vector<compared_row> rows;
    std::vector<std::string> notes; // rows left out, and why
    std::vector<figure> missing;    // of the baseline's figures, those this side lacks
    std::vector<std::pair<figure, std::string>> uncompared; // both have, and why no row: the gate cannot judge them
};

struct run_difference {
    std::string what;
    std::vector<std::string> values; // one per run, the baseline's first
};

struct comparison_report {
    std::vector<std::string> files; // every run, the baseline's first
    std::vector<run_record> runs;
    std::vector<run_difference> differences;
    std::vector<std::string> alike;
    std::string baseline;
    std::vector<compared_side> others;
    std::vector<std::string> cautions; // said first: what makes the comparison weaker than it looks
};

// A pure function of the records.
comparison_report compare_records(const run_side& base, const std::vector<run_side>& others);

// What each verdict on a figure rests on when a side has one run.
std::string assumed_drift_line();

// The verdict a row prints: with one run a side no level is told, a
// difference or none, since the drift between runs cannot be seen (on two
// processors here a run's level moved by a factor of two with nothing changed).
std::string compared_verdict(const compared_row& row);

// "0.81x (95% CI 0.78-0.84)", with the digits the interval supports.
int ratio_decimals(const compared_row& row);
std::string ratio_text(const compared_row& row);

// The regression gate over a report: each time or throughput row of each side
// slower than the baseline by more than percent with its whole interval fails;
// one slower whose interval reaches inside the margin is inconclusive; one with
// no interval cannot be judged. Rows whose name lacks only (if given) are not
// judged.
struct gate_verdict {
    std::vector<std::string> slower;       // "pipefill | pipedrain: throughput 0.81x (95% CI 0.78-0.84)"
    std::vector<std::string> inconclusive;
    std::vector<std::string> unjudged;     // and why
    std::vector<std::string> missing;      // in the baseline, not on the other side: its contender failed
    std::size_t judged = 0;                // the figures it looked at: none, and only matched nothing
    // The smallest slowdown, in percent, that every judged row's interval would
    // have shown beyond the margin: what a pass is worth.
    std::optional<double> catches_percent;
};
gate_verdict judge_gate(const comparison_report& report, double percent, const std::string& only);

// The exit status that says a gate failed.
inline constexpr int GATE_FAILED = 3;
