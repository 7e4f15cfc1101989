#pragma once

#include "analysis/run_analysis.h"
#include "model/record.h"

#include <optional>
#include <string>
#include <vector>

// What the cells a matrix measured both at once and alone say: whether cells
// at once cost each other (a switch or uplink they share), from the per-round
// ratios the record holds. A pure function of the record and its analysis.

// How much slower or faster at once than alone a cell must be for the grid to say so.
inline constexpr double AT_ONCE_MARGIN = 0.05;

struct at_once_reading {
    // A line for each cell measured alone too: "a -> b at once took 1.31x its
    // time alone (95% CI 1.20-1.44): slower", with what TCP said on each side.
    std::vector<std::string> cells;
    // Where some are slower or faster at once, by AT_ONCE_MARGIN at least: the
    // line to show beside the grid, with TCP's figures of the cell furthest off
    // on each side, naming the cap to try.
    std::optional<std::string> warning;
};

at_once_reading read_at_once(const run_record& record, const analysis& a);
