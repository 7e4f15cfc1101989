#pragma once

#include <vector>

// What --sweep varies: the options, the plan and the record name it by this
// type; its table (names, parsing, points, readings) is measure/sweeps.h.
enum class sweep_parameter { pipe_size, pairs };

// --sweep pipe-size=4k,64k: the parameter and its values, increasing.
struct sweep_request {
    sweep_parameter what = sweep_parameter::pipe_size;
    std::vector<long long> values; // pipe-size: bytes; pairs: pairs at once
};
