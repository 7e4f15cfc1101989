#pragma once

#include <optional>
#include <string>
#include <string_view>

// What a figure measures: the one table of quantities, their names, units and
// which way is better. A view or a chart picks figures by quantity, never by
// the text of their names.

enum class quantity {
    drain_time,
    wall_time,
    write_time,
    throughput,
    write_throughput,
    total_throughput,
    each_throughput,
    cpu_per_gb,
    user_cpu,
    peak_resident,
    start_reading,
    unknown, // a figure read back from a record that does not say
};

struct quantity_info {
    quantity what;
    const char* key;  // in JSON
    const char* name; // in a figure's name: "FIFO: drain time"
    const char* unit;
    bool more_is_better;
    bool is_time; // a duration of the stream: its ratios read faster or slower
};

const quantity_info& info(quantity q);

// The quantity a JSON key names, or unknown.
quantity quantity_from_key(std::string_view key);

// The quantity whose name ends a figure's name ("FIFO: drain time"), or
// unknown: for records written before figures carried their quantity.
quantity quantity_from_figure_name(std::string_view figure_name);
