#pragma once

#include "options.h"
#include "plan.h"
#include "record.h"
#include "runner.h"

#include <functional>
#include <string>
#include <vector>

// The rounds: the check (unless --no-check), the warm-up and the counted rounds,
// each contender once a round in an order rotated from round to round, so that
// a drift of the machine falls on all of them alike. Everything measured goes
// into the run record; a contender that fails is marked and left out from then
// on, and the others go on.

// What the rounds tell the person waiting: round, contender, seconds left
// (negative: unknown).
using progress_fn = std::function<void(const std::string& round, const std::string& contender, double left_s)>;

// Seconds from some fixed start: the steady clock, or a fake one in the tests.
using clock_fn = std::function<double()>;
double steady_seconds();

// A pipeline's deadline before any has been timed, and the least one after.
inline constexpr double CHECK_TIMEOUT_S = 600;
inline constexpr double MIN_TIMEOUT_S = 60;

void measure(const plan& p, runner& run, const options& opt, run_record& record, const progress_fn& progress,
    const clock_fn& now = steady_seconds);

// What --rounds auto watches: the first comparison's per-round ratios (the pair
// against the dd pair, when that runs), else the first figure's values.
std::vector<double> auto_target(const run_record& record);

// "SIGINT" for SIGINT.
std::string signal_name(int sig);

// "ok, exact" from a checker's answer, or what was wrong.
std::string check_verdict(const pipeline_result& r);
