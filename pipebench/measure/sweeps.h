#pragma once

#include "analysis/sweep_reading.h"
#include "measure/plan.h"
#include "model/record.h"
#include "model/sweep_parameter.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// --sweep: one parameter of the pair's pipeline set to each of a list of
// values. Each value is a point, a contender of the run like any other: the
// same rotated rounds, checks and intervals. The table of parameters is the
// one source of their names, their parsing, the contenders their points are,
// how their curves are read and the manual's SWEEPS.

// Where a point's contender runs and with what.
struct point_setting {
    const helpers& programs;
    const carrier_places& places;
    const placing& where;
};

struct sweep_parameter_info {
    sweep_axis axis;
    long long least;
    long long most;
    // One value of NAME=LIST, or a message.
    std::optional<long long> (*parse_value)(const std::string& text, const sweep_parameter_info& p, std::string& error);
    // The request's points as contenders of the plan, or a problem with the request.
    std::optional<problem> (*add_points)(plan& p, const sweep_request& s, const point_setting& setting);
    sweep_reading (*read)(const run_record& record, const sweep_axis& axis);
    int (*pairs_at)(long long value); // pairs at once a point runs
    // Its entry in pipebench(1), as roff: what its values are beyond a range
    // of whole numbers (nullptr: no more), and how its curve is read.
    const char* takes = nullptr;
    const char* reading = nullptr;
    const char* example = ""; // in --help: "pairs=1,2,4 (or 1..4, doubling)"
};
const sweep_parameter_info& parameter_info(sweep_parameter p);
std::span<const sweep_parameter_info> sweep_parameters(); // the table, in its order
std::optional<sweep_parameter> parameter_named(std::string_view name);

// "pipe-size=4k,16k,64k", "pipe-size=4k..1m" (doubling from the first to the
// last), "pairs=1,2,4" or "pairs=1..8": the values, increasing, or a message.
std::optional<sweep_request> parse_sweep(const std::string& text, std::string& error);

// The size a pipe is given when asked for bytes: a power of two, at least a page.
long long granted_pipe_size(long long bytes, long long page);

// Each sweep's points as contenders of the plan, after the others.
std::optional<problem> add_sweeps(plan& p, const std::vector<sweep_request>& sweeps, const point_setting& setting);

// The most pairs any contender runs at once: pairs, or a point's.
int most_pairs(int pairs, const std::vector<sweep_request>& sweeps);

// Each parameter's reading of a record, in the table's order.
std::vector<sweep_reading> read_sweeps(const run_record& record);
