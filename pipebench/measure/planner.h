#pragma once

#include "measure/plan.h"

// The plan of a run: every contender asked for, where each side runs, what
// each round records and which contenders are compared.

// Check the setup (processors, tools, space, the remote host) and make the plan.
plan_result make_plan(const plan_request& opt, const helpers& programs, const carrier_places& places);

