#pragma once

#include <vector>

// What --sweep varies: the options, the plan and the record name it by this
// type; its table (names, parsing, points, readings) is measure/sweeps.h.
enum class sweep_parameter { pipe_size, pairs };

// Each parameter's name: --sweep NAME=..., and its key in a record. A
// parameter left out of this table has no name and cannot be saved.
struct sweep_parameter_name {
    sweep_parameter what;
    const char* key;
};
inline constexpr sweep_parameter_name kSweepParameterNames[] = {
    {sweep_parameter::pipe_size, "pipe-size"},
    {sweep_parameter::pairs, "pairs"},
};

constexpr const char* sweep_parameter_key(sweep_parameter p)
{
    for (const sweep_parameter_name& n : kSweepParameterNames)
        if (n.what == p)
            return n.key;
    return "";
}

// --sweep pipe-size=4k,64k: the parameter and its values, increasing.
struct sweep_request {
    sweep_parameter what = sweep_parameter::pipe_size;
    std::vector<long long> values; // pipe-size: bytes; pairs: pairs at once
};
