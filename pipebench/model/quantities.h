#pragma once

#include "model/pipeline_result.h"

#include "report_line.h"

#include <string_view>
#include <vector>

// What a figure measures: the one table of quantities, their names, units,
// which way is better and how one round's results give the value. A view or a
// chart picks figures by quantity, never by the text of their names.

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

// Whose figure it is: the pipeline as a whole, or one of its sides.
enum class role { whole, writer, reader };

// One round of a contender that went well: a result per copy of its pipeline
// run at once, and each reader's report where its reader prints one.
struct round_results {
    const std::vector<pipeline_result>& results;
    const std::vector<drain_report>& reports;
};

struct quantity_info {
    quantity what;
    const char* key;  // in JSON
    const char* name; // in a figure's name: "FIFO: drain time"
    const char* unit;
    bool more_is_better;
    bool is_time; // a duration of the stream: its ratios read faster or slower
    double (*of)(const round_results& round, role who);
};

const quantity_info& info(quantity q);

// How a figure's ratio reads as speed: a time of the stream is slower when
// it grows, a throughput faster; CPU, memory and ratios are not speed. A
// figure whose record did not say its quantity goes by its unit.
enum class speed { none, time, rate };
speed speed_of(quantity q, std::string_view unit);

// The quantity a JSON key names, or unknown.
quantity quantity_from_key(std::string_view key);

// The quantity whose name ends a figure's name ("FIFO: drain time"), or
// unknown: for records written before figures carried their quantity.
quantity quantity_from_figure_name(std::string_view figure_name);
