#pragma once

#include "measure/plan.h"
#include "model/record.h"

#include <optional>
#include <string>
#include <vector>

// When the counted rounds end: after a fixed number, or under --rounds auto
// once what it watches is known within the precision (or, where a gate judges
// it, known to be on one side of the gate's margin), or once it is plain that
// the time cannot give that, or once the time has passed. It sees the rounds
// in the order they ran; the intervals it judges are confidence sequences,
// which hold at whatever round the run stops.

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

// A series --rounds auto watches, in round order, and the gate's margin on it
// (a time ratio; 0 where no gate judges it).
struct watched_series {
    std::string name;
    const std::vector<double>* values = nullptr;
    double gate_margin = 0;
    bool ratio = false; // a comparison's per-round ratios: the mean sequence of their logs
};

// What --rounds auto watches: in a matrix every cell that still runs; under a
// gate the comparisons it judges; with --baseline every comparison with it;
// else the first comparison (the pair against the dd pair, when that runs),
// or the first figure.
std::vector<watched_series> watched(const plan& p, const run_record& record, const std::vector<bool>& failed);

// Before a run may stop early for want of time, it must have counted this many
// rounds and spent this share of --max-time: a few rounds tell little of how
// the noise goes on.
// And the rounds it would need must take more than this many times
// --max-time: a projection from few rounds is often too dark, and giving up
// at twice cost a simulated gate a quarter of its finds.
inline constexpr int MIN_ROUNDS_TO_GIVE_UP = 12;
inline constexpr double SHARE_OF_TIME_TO_GIVE_UP = 0.5;
inline constexpr double TIMES_PAST_THE_TIME = 4;
