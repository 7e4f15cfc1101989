#pragma once

// A run's record made in code, for the pure tests of statistics, views and
// compare: the pair's drain time round by round, and its ratio to the dd pair.

#include "model/record.h"

#include <algorithm>
#include <vector>

inline std::vector<double> scaled(const std::vector<double>& values, double factor)
{
    std::vector<double> out;
    for (const double v : values)
        out.push_back(v * factor);
    return out;
}

// Ten rounds of a drain time with a little noise, as a run records them.
inline const std::vector<double> TEN_TIMES{1.02, 0.98, 1.01, 0.99, 1.03, 0.97, 1.00, 1.02, 0.98, 1.01};

inline run_record record_with(const std::vector<double>& pair_times, const std::vector<double>& dd_ratio)
{
    run_record r;
    r.machine = {"Some CPU", 8, "6.1.0", 1048576, -1, "box"};
    r.version = "1.0.0";
    r.date = "2026-12-22T00:00:00Z";
    r.command_line = {"pipebench"};
    r.placement = "writer on processor 0, reader on processor 1";
    r.warmup = 1;
    r.rounds = static_cast<int>(pair_times.size());
    r.ended_by = "10 rounds, as asked";
    r.contenders = {{.label = "pipefill | pipedrain", .baseline_name = "the pipe", .writer_name = "pipefill",
                        .reader_name = "pipedrain"},
        {.label = "dd pair", .baseline_name = "the dd pair"}, {.label = "FIFO", .baseline_name = "the FIFO"}};
    for (const double t : pair_times) {
        r.add(0, quantity::drain_time, role::whole, t);
        r.add(0, quantity::throughput, role::whole, 3.3554432 / t);
    }
    for (const double q : dd_ratio)
        r.add_ratio(0, 1, quantity::wall_time, q);
    r.checks.push_back({0, "pipefill | pipedrain", "ok, exact", check_outcome::exact});
    return r;
}

// The record as if its run had ended after its first n rounds.
inline run_record first_rounds(run_record r, std::size_t n)
{
    for (figure& f : r.figures)
        f.values.resize(std::min(f.values.size(), n));
    for (comparison_series& c : r.comparisons)
        c.values.resize(std::min(c.values.size(), n));
    r.rounds = static_cast<int>(n);
    return r;
}
