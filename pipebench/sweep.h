#pragma once

#include "plan.h"
#include "record.h"
#include "rows.h"
#include "stats.h"
#include "sweep_parameter.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// --sweep: one parameter of the pair's pipeline set to each of a list of
// values. Each value is a point, a contender of the run like any other: the
// same rotated rounds, checks and intervals. What the points say together is
// read from the record alone, so that a saved run reads the same: where a
// pipe's throughput stops growing with its size, and how pairs at once share
// the machine.

// The table of parameters: the one source of their names, the parsing and the
// help.
struct sweep_parameter_info {
    sweep_parameter what;
    const char* name;   // --sweep NAME=..., and in JSON
    const char* axis;   // across a chart and over a table's column: "pipe size"
    long long least;
    long long most;
    bool sizes;         // values are bytes, written with k and m
};
const sweep_parameter_info& parameter_info(sweep_parameter p);
std::optional<sweep_parameter> parameter_named(std::string_view name);

// "pipe-size=4k,16k,64k", "pipe-size=4k..1m" (doubling from the first to the
// last), "pairs=1,2,4" or "pairs=1..8": the values, increasing, or a message.
std::optional<sweep_request> parse_sweep(const std::string& text, std::string& error);

// The size a pipe is given when asked for bytes: a power of two, at least a page.
long long granted_pipe_size(long long bytes, long long page);

// "64 KiB", "1 MiB", "5000 bytes".
std::string size_words(long long bytes);

// A point's value as a person reads it: "64 KiB", "4 pairs".
std::string point_words(sweep_parameter p, long long value);

// Each sweep's points as contenders of the plan, after the others: a pipe of
// each size, or that many pairs at once placed as --pairs places them. A
// problem where two sizes asked come out as one pipe.
std::optional<problem> add_sweeps(
    plan& p, const options& opt, const helpers& programs, const carrier_places& places, const placing& where);

// The most pairs any contender runs at once.
int most_pairs(const options& opt);

// The reading of a sweep from a record: a pure function of it.

// Each point is set against the best (sizes) at this confidence, so that all
// the comparisons of one sweep together claim a difference that is not there
// at most 5% of the time: the 5% shared among every pair of points, since
// which point is the best is itself read from the noise.
double point_confidence(std::size_t points);

struct sweep_row {
    std::size_t contender = NO_CONTENDER;
    long long value = 0;
    std::string mark;              // "refused: F_SETPIPE_SZ ...", "failed", or ""
    std::optional<summary> level;  // sizes: throughput; pairs: total throughput
    std::optional<summary> each;   // pairs: throughput of each pair
    // sizes: the per-round ratio to the best point, its interval at
    // point_confidence; pairs: each pair's throughput against one pair's, at 95%.
    std::optional<summary> against;
    bool lower = false; // sizes: below the best, with its whole interval
    int decimals = 0;   // of level
    int each_decimals = 0;
};

struct sweep_reading {
    sweep_parameter what = sweep_parameter::pipe_size;
    std::vector<sweep_row> rows; // by value
    std::optional<std::size_t> best;        // sizes: the row of the highest median
    std::optional<std::size_t> flattens_at; // sizes: from this row on, none below the best
    double confidence = 0.95;               // of the rows' against
    std::string baseline;                   // pairs: what one pair is, "the point of 1 pair"
    std::optional<std::size_t> baseline_row; // pairs: the row of 1 pair, when it is the baseline
    std::vector<std::string> lines;         // what the curve says, for a person
};

std::vector<sweep_reading> read_sweeps(const run_record& record);

// Views of the readings: blocks for the run's document, the name of a row's
// ratio in its CSV, a chart each for its SVG (from y, width wide,
// SWEEP_CHART_HEIGHT high), and JSON for other readers.
std::vector<block> sweep_blocks(const std::vector<sweep_reading>& readings);
std::string against_name(const run_record& record, const sweep_reading& reading, const sweep_row& row);
inline constexpr int SWEEP_CHART_HEIGHT = 380;
std::string sweep_chart(const run_record& record, const sweep_reading& reading, int y, int width);
nlohmann::ordered_json sweeps_json(const std::vector<sweep_reading>& readings);

// The point of a figure, for compare: two runs' figures of points match by
// parameter and value, whatever the points were called.
const sweep_point* point_of_figure(const run_record& record, const figure& f);
