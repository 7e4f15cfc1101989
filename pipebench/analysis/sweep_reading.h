#pragma once

#include "analysis/stats.h"
#include "model/quantities.h"
#include "model/record.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// What the points of a --sweep say together, read from the record alone so
// that a saved run reads the same: where a pipe's throughput stops growing with
// its size, and how pairs at once share the machine.

// What a reading needs of its parameter.
struct sweep_axis {
    sweep_parameter what;
    const char* name;                     // --sweep NAME=..., and in JSON
    const char* axis;                     // across a chart and over a table's column: "pipe size"
    bool sizes;                           // values are bytes: written 64 KiB, drawn on a log scale
    std::string (*words)(long long value); // a point as a person reads it: "64 KiB", "4 pairs"
    quantity level;                       // the figure a point's level is: throughput, total throughput
    const char* heading;                  // over its table: "the pair through a pipe of each size"
};

// How a curve is read: each point against the best and where it flattens
// (peak), or each point's share against one (scaling).
enum class sweep_shape { peak, scaling };

// Each point is set against the best (peak) at this confidence, so that all
// the comparisons of one sweep together claim a difference that is not there
// at most 5% of the time: the 5% shared among every pair of points, since
// which point is the best is itself read from the noise.
double point_confidence(std::size_t points);

struct sweep_row {
    std::size_t contender = NO_CONTENDER;
    long long value = 0;
    std::string mark;              // "refused: F_SETPIPE_SZ ...", "failed", or ""
    std::optional<summary> level;  // the axis's level figure
    std::optional<summary> each;   // scaling: throughput of each pair
    // peak: the per-round ratio to the best point, its interval at
    // point_confidence; scaling: each pair's throughput against one pair's, at 95%.
    std::optional<summary> against;
    bool lower = false; // peak: below the best, with its whole interval
    int decimals = 0;   // of level
    int each_decimals = 0;
};

struct sweep_reading {
    sweep_axis axis{};
    sweep_shape shape = sweep_shape::peak;
    std::vector<sweep_row> rows; // by value
    // peak: the row of the highest median, which the others are held to;
    // best_told when every other is below it with its whole interval (else a
    // point within its noise may read above 1x it, and it is only the highest).
    std::optional<std::size_t> best;
    bool best_told = false;
    std::optional<std::size_t> flattens_at; // peak: from this row on, none below the best
    double confidence = 0.95;               // of the rows' against
    std::string baseline;                   // scaling: what one is, "the point of 1 pair"
    std::optional<std::size_t> baseline_row; // scaling: the row of 1, when it is the baseline
    std::vector<std::string> lines;         // what the curve says, for a person
};

// The readings of the two shapes: a pure function of the record.
sweep_reading read_sizes(const run_record& record, const sweep_axis& axis);
sweep_reading read_pairs(const run_record& record, const sweep_axis& axis);

// "the best", or "the highest" where some point is within its noise.
std::string top_words(const sweep_reading& reading);

// "99.5%"
std::string percent_words(double confidence);

// The decimals of a ratio's median and interval.
int ratio_decimals(const summary& s);
