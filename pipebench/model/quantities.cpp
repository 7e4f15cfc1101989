/*
 * Computes each measured quantity from one round's results and looks quantities up by enum, JSON
 * key or printed name. One table row ties a quantity to its names, unit, direction and the
 * function that derives its value, so the lookups and the computations can't drift apart. The
 * functions share one signature to fit the table, and those that describe the whole pipeline
 * ignore the role. Apart from the two throughputs over several copies, they read the first copy
 * only.
 */
#include "model/quantities.h"

#include "block_stream.h"

#include <algorithm>
#include <iterator>

namespace {

constexpr double STREAM_GB = static_cast<double>(STREAM_SIZE) / 1e9;

const pipeline_result& first(const round_results& r)
{
    // The round must hold at least one result: front() of an empty vector is undefined.
    return r.results.front();
}

const cost& side_of(const round_results& r, role who)
{
    // role::whole falls to the writer's side here, so a caller that wants the reader must say so.
    return who == role::reader ? first(r).reader : first(r).writer;
}

// pipedrain's clock counts milliseconds: a drain under one is one.
double drain_s(const drain_report& report)
{
    // The floor also keeps the rates finite: a report of 0 s would otherwise divide by zero.
    return std::max(report.total_s, 0.001);
}

// The first reader's drain, or the wall time where the reader prints no report.
double time_s(const round_results& r)
{
    return r.reports.empty() ? first(r).wall_s : drain_s(r.reports.front());
}

double drain_time(const round_results& r, role)
{
    return time_s(r);
}

double wall_time(const round_results& r, role)
{
    return first(r).wall_s;
}

double write_time(const round_results& r, role)
{
    return first(r).write_s;
}

double throughput(const round_results& r, role)
{
    return STREAM_GB / time_s(r);
}

double write_throughput(const round_results& r, role)
{
    return STREAM_GB / first(r).write_s;
}

// Every copy's stream over the slowest copy's wall time.
double total_throughput(const round_results& r, role)
{
    double slowest = 0;
    for (const pipeline_result& p : r.results)
        slowest = std::max(slowest, p.wall_s);
    // The copies run at once, so the last to end sets the time: 4 copies with the slowest at 2 s
    // give 4 * STREAM_GB / 2, twice STREAM_GB a second.
    return static_cast<double>(r.results.size()) * STREAM_GB / slowest;
}

// The middle of each copy's own drain rate.
double each_throughput(const round_results& r, role)
{
    std::vector<double> each;
    for (const drain_report& report : r.reports)
        each.push_back(STREAM_GB / drain_s(report));
    // Without reports there is no middle to take, and n / 2 - 1 below would wrap round.
    if (each.empty())
        return 0;
    std::sort(each.begin(), each.end());
    const std::size_t n = each.size();
    // Rates 1, 2, 4 give 2; rates 1, 2, 4, 8 give (2 + 4) / 2 = 3.
    return n % 2 ? each[n / 2] : (each[n / 2 - 1] + each[n / 2]) / 2;
}

double cpu_per_gb(const round_results& r, role who)
{
    const cost& c = side_of(r, who);
    return (c.user_s + c.system_s) / STREAM_GB;
}

double user_cpu(const round_results& r, role who)
{
    // A share of the pipeline's wall time, not of the side's own life: 0.5 s of user time in 2 s
    // of wall time is 25. A side with several busy threads can pass 100.
    return 100 * side_of(r, who).user_s / first(r).wall_s;
}

double peak_resident(const round_results& r, role who)
{
    return side_of(r, who).peak_kib;
}

double start_reading(const round_results& r, role)
{
    return r.reports.empty() ? 0 : static_cast<double>(r.reports.front().start_ms);
}

double nothing(const round_results&, role)
{
    return 0;
}

// The row for unknown must stay last: info falls back to the last row. A new quantity needs its
// row here, or it will be described as unknown.
constexpr quantity_info kQuantities[] = {
    {quantity::drain_time, "drain_time", "drain time", "s", false, true, drain_time},
    {quantity::wall_time, "wall_time", "wall time", "s", false, true, wall_time},
    {quantity::write_time, "write_time", "write time", "s", false, true, write_time},
    {quantity::throughput, "throughput", "throughput", "GB/s", true, false, throughput},
    {quantity::write_throughput, "write_throughput", "write throughput", "GB/s", true, false, write_throughput},
    {quantity::total_throughput, "total_throughput", "total throughput", "GB/s", true, false, total_throughput},
    {quantity::each_throughput, "each_throughput", "throughput of each pair", "GB/s", true, false, each_throughput},
    {quantity::cpu_per_gb, "cpu_per_gb", "CPU per GB", "s/GB", false, false, cpu_per_gb},
    {quantity::user_cpu, "user_cpu", "user CPU, sampled", "%", false, false, user_cpu},
    {quantity::peak_resident, "peak_resident", "peak resident", "KiB", false, false, peak_resident},
    {quantity::start_reading, "start_reading", "start reading", "ms", false, false, start_reading},
    {quantity::unknown, "unknown", "", "", false, false, nothing},
};

} // namespace

const quantity_info& info(quantity q)
{
    for (const quantity_info& i : kQuantities)
        if (i.what == q)
            return i;
    return kQuantities[std::size(kQuantities) - 1];
}

quantity quantity_from_key(std::string_view key)
{
    for (const quantity_info& i : kQuantities)
        if (key == i.key)
            return i.what;
    return quantity::unknown;
}

speed speed_of(quantity q, std::string_view unit)
{
    // unknown's row has no unit of its own, so the one the record gave decides: "s" is a time,
    // "GB/s" a rate, anything else no speed.
    if (q == quantity::unknown)
        return unit == "s" ? speed::time : unit == "GB/s" ? speed::rate : speed::none;
    const quantity_info& i = info(q);
    // Both flags are false for CPU per GB and for start reading, so they give none although their
    // units hold seconds.
    return i.is_time ? speed::time : i.more_is_better ? speed::rate : speed::none;
}

quantity quantity_from_figure_name(std::string_view figure_name)
{
    const std::size_t colon = figure_name.find(": ");
    if (colon == std::string_view::npos)
        return quantity::unknown;
    std::string_view rest = figure_name.substr(colon + 2);
    // "dd pair: writer CPU per GB": the side comes before the quantity.
    for (const std::string_view side : {"writer ", "reader "})
        if (rest.substr(0, side.size()) == side)
            rest.remove_prefix(side.size());
    // The rest must equal the name in full, so "total throughput" is not taken for "throughput".
    // From "dd pair: writer CPU per GB", "CPU per GB" is left to match.
    for (const quantity_info& i : kQuantities)
        if (i.what != quantity::unknown && rest == i.name)
            return i.what;
    return quantity::unknown;
}
