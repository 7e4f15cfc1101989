#pragma once

#include "measure/plan.h"

// The plan of a run: every contender asked for, where each side runs, what
// each round records and which contenders are compared.

// Check the setup (processors, tools, space) and make the plan. It asks no
// host anything: --remote's host is probed after, by probe_remote.
plan_result make_plan(const plan_request& opt, const helpers& programs, const carrier_places& places);

// Ask --remote's host over ssh whether it has the package: its version into
// the plan, the log-in it took into the contenders whose reader logs in there;
// a failure if it cannot be used. Nothing is asked without --remote.
std::optional<problem> probe_remote(plan& p, const plan_request& opt);
