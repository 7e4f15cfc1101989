#pragma once

#include "measure/plan.h"

// The plan of a run: every contender asked for, where each side runs, what
// each round records and which contenders are compared.

// Check the setup (processors, tools, space, the remote host) and make the plan.
plan_result make_plan(const plan_request& opt, const helpers& programs, const carrier_places& places);

// The known-hosts file that ssh (the user's command) reads for host, as
// `ssh -G` says without connecting; DEFAULT_KNOWN_HOSTS where it cannot tell.
std::string known_hosts_for(const std::string& ssh, const std::string& host);

