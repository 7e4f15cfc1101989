#pragma once

#include "measure/plan.h"
#include "model/record.h"

#include <string>
#include <vector>

// A matrix: every ordered pair of hosts, the stream from pipefill on one
// straight to pipedrain on the other over a connection of their own. Each cell
// is a contender of the rounds, run one at a time.

// Every ordered pair of the hosts as a cell; those of reachable hosts as
// contenders, compared each way.
plan matrix_plan(const std::vector<host_info>& hosts, const std::string& ssh, std::vector<matrix_cell>& cells);
