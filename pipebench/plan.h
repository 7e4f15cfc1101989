#pragma once

#include "carriers.h"
#include "options.h"
#include "record.h"
#include "run.h"

#include <functional>
#include <string>
#include <vector>

// The plan: every contender of this run (the pair, its peers, each carrier, each
// --via, each remote direction, the pairs at once), where each side runs, and
// the rounds that measure them in rotated order into the run record.

struct contender {
    enum class kind { pair, dd, zero_copy, carrier, remote, pairs } what;
    std::string label;
    carrier through;
    std::vector<side> writers; // one per copy run at once
    std::vector<side> readers;
    std::vector<side> checkers; // empty: its stream is not the block stream
    bool has_report = true;     // the reader prints pipedrain's report line
};

struct plan {
    std::vector<contender> contenders; // the first is the pair through a pipe
    std::string placement;
    std::string remote_version;
    std::vector<std::string> notes;
};

struct plan_result {
    plan p;
    std::string error;
};

// Check the setup (processors, tools, space, the remote host) and make the plan.
plan_result make_plan(const options& opt, const helpers& programs, const carrier_places& places);

// What the rounds tell the person waiting: round, contender, seconds left
// (negative: unknown).
using progress_fn = std::function<void(const std::string& round, const std::string& contender, double left_s)>;

// The check (unless --no-check), the warm-up and the counted rounds, into record.
void measure(const plan& p, const runner& run, const options& opt, run_record& record, const progress_fn& progress);

// What --rounds auto watches: the first comparison's per-round ratios (the pair
// against the dd pair, when that runs), else the first figure's values.
std::vector<double> auto_target(const run_record& record);

// "ok, exact" from a checker's answer, or what was wrong.
std::string check_verdict(const pipeline_result& r);
