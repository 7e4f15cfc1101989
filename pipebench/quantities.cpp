/*
 * Maps quantities to their names and units through a single table, and maps JSON keys and figure
 * names back to quantities. The lookups scan the table in order, and whatever they don't recognise
 * becomes unknown, so callers need no separate error path.
 */
#include "quantities.h"

#include <iterator>

namespace {

constexpr quantity_info kQuantities[] = {
    {quantity::drain_time, "drain_time", "drain time", "s", false, true},
    {quantity::wall_time, "wall_time", "wall time", "s", false, true},
    {quantity::write_time, "write_time", "write time", "s", false, true},
    {quantity::throughput, "throughput", "throughput", "GB/s", true, false},
    {quantity::write_throughput, "write_throughput", "write throughput", "GB/s", true, false},
    {quantity::total_throughput, "total_throughput", "total throughput", "GB/s", true, false},
    {quantity::each_throughput, "each_throughput", "throughput of each pair", "GB/s", true, false},
    {quantity::cpu_per_gb, "cpu_per_gb", "CPU per GB", "s/GB", false, false},
    {quantity::user_cpu, "user_cpu", "user CPU, sampled", "%", false, false},
    {quantity::peak_resident, "peak_resident", "peak resident", "KiB", false, false},
    {quantity::start_reading, "start_reading", "start reading", "ms", false, false},
    {quantity::unknown, "unknown", "", "", false, false},
};

} // namespace

const quantity_info& info(quantity q)
{
    for (const quantity_info& i : kQuantities)
        if (i.what == q)
            return i;
    // The fallback is the last row, so the unknown entry must stay at the end of the table.
    return kQuantities[std::size(kQuantities) - 1];
}

quantity quantity_from_key(std::string_view key)
{
    for (const quantity_info& i : kQuantities)
        if (key == i.key)
            return i.what;
    return quantity::unknown;
}

quantity quantity_from_figure_name(std::string_view figure_name)
{
    // Splits at the first ": ", so a label that itself contains one leaves a remainder that
    // matches no quantity.
    const std::size_t colon = figure_name.find(": ");
    if (colon == std::string_view::npos)
        return quantity::unknown;
    std::string_view rest = figure_name.substr(colon + 2);
    // "dd pair: writer CPU per GB": the side comes before the quantity.
    for (const std::string_view side : {"writer ", "reader "})
        if (rest.substr(0, side.size()) == side)
            rest.remove_prefix(side.size());
    // The whole remainder must equal a name: "write throughput" can't be taken for "throughput".
    // The unknown row is no candidate.
    for (const quantity_info& i : kQuantities)
        if (i.what != quantity::unknown && rest == i.name)
            return i.what;
    return quantity::unknown;
}
