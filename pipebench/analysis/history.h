#pragma once

#include "analysis/change_points.h"
#include "analysis/run_gate.h"
#include "model/record.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The history of saved runs: one series per figure (a matrix's cells each
// their own) per machine, and one per comparison a run measured within its
// rounds (a contender's time over its baseline's, both at the same moments of
// the machine), the runs in the order of their own dates, the change points of
// each and what changed in the records there. A pure function of the records.

// A saved run as read: its file and its record.
struct saved_run {
    std::string file;
    run_record record;
};

// What moved between two runs of a series that is not what they measured:
// "kernel 6.18.44 -> 7.3.0", "command line: --via 'filter 10' -> --via 'filter 11'".
struct series_event {
    std::size_t at = 0; // the run (0-based in the series) where it is first seen
    std::string what;
};

struct history_series {
    std::string figure;  // the figure's name: "pipefill | pipedrain: throughput", "filter against ref: time ratio"
    std::string unit;
    quantity what = quantity::unknown;
    role who = role::whole;
    // Each run's median ratio of a contender's time to its baseline's, round
    // by round, with the run's own interval: more is slower.
    bool ratio = false;
    std::string machine; // "AMD EPYC, 15 processors", a matrix cell's from and to
    std::vector<std::size_t> runs;  // the history's runs, in date order
    std::vector<double> medians;    // each run's median
    std::vector<std::optional<interval>> cis; // each run's own 95% interval
    change_reading reading;
    std::vector<series_event> events;
    std::vector<std::vector<std::string>> causes; // per change point: the events at its run, else a run off it
    // A ratio to the run's own baseline, as a run's gate judges: not a
    // contender against a yardstick or a peer, whose own change it would be.
    bool held_to_baseline = false;
};

struct history_report {
    std::vector<saved_run> runs; // in the order of their dates, each run once
    std::vector<history_series> series;
    std::vector<std::string> cautions; // runs given twice, dates in the future, runs of one machine at once
    std::size_t answer = static_cast<std::size_t>(-1); // the series the answer is of; none: -1
};

// Options whose value names where an output goes: not a change of the run.
// now: the moment (UTC, ISO 8601) after which a date is in the future.
history_report read_history(std::vector<saved_run> runs, const std::vector<std::string>& output_options,
    const std::string& now);

// A ratio series' unit, and its name: "filter against ref: time ratio".
inline constexpr const char* RATIO_UNIT = "x";
// The least step of a ratio series told as a change. With nothing changed,
// the ratio of a filter to itself, both at once on one processor of a busy
// machine, read 0.995-1.004 over twenty runs here, and once its level moved by
// 0.3%; the ratio of two filters that do different work moved by 1.2% within
// ten runs alike while other work streamed through the memory, and a run of
// both at another moment read a step up to 1.5% from the runs'. A ratio's
// level moves that much with the machine: a change is more.
inline constexpr double RATIO_LEAST_STEP = 1.02;
std::string ratio_series_name(const comparison_series& c);

// "AMD EPYC, 15 processors": the series' machine as the record tells it.
std::string machine_of(const run_record& record);

// Seconds since the epoch of an ISO 8601 UTC date ("2026-12-20T03:00:00Z"); none if not one.
std::optional<long long> epoch_of(const std::string& date);

// The latest level of a series against the one before it, as a time ratio
// (a throughput's inverted), judged against the margin as a run's gate is.
struct history_gate_row {
    std::size_t series = 0;
    gate_call verdict = gate_call::unjudged;
    bool changed = false; // a change point to judge: else there is one level, not slower
    double time_ratio = 1;
    std::optional<interval> ci;
    // The latest run's time over its level's where it lies slower than the
    // margin allows: a step too new for a segment of its own, so not within.
    std::optional<double> latest_off;
};
struct history_gate {
    std::vector<history_gate_row> rows;
    std::size_t slower = 0;
};
// The series judged: throughputs and times of a whole pipeline, and the time
// ratios, whose name holds only (when given).
bool gate_judges(const history_series& s, const std::string& only);
history_gate judge_history(const history_report& report, double percent, const std::string& only);
