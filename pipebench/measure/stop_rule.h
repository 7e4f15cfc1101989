#pragma once

#include "measure/plan.h"
#include "model/record.h"

#include <optional>
#include <string>
#include <vector>

// When the counted rounds end: after a fixed number, or under --rounds auto
// once what it watches is known within the precision, or once the time has
// passed. It sees the rounds in the order they ran.

struct stop_rule {
    bool automatic = false;
    int rounds = 6; // fixed: how many
    double precision_percent = 3;
    double max_time_s = 300;

    // Why the counted rounds end before round counted + 1, elapsed_s into the
    // run; nothing while they go on. failed: the contenders left out.
    std::optional<std::string> ended_by(const plan& p, const run_record& record, const std::vector<bool>& failed,
        int counted, double elapsed_s) const;
};

// What --rounds auto watches: the first comparison's per-round ratios (the pair
// against the dd pair, when that runs), else the first figure's values.
std::vector<double> auto_target(const run_record& record);
