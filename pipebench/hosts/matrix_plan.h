#pragma once

#include "hosts/cell_protocol.h"
#include "measure/plan.h"
#include "model/record.h"

#include <string>
#include <vector>

// A matrix: every ordered pair of hosts, the stream from pipefill on one
// straight to pipedrain on the other over a connection of their own. Each cell
// is a contender of the rounds; cells that share no host run at once, a slot
// at a time (a round-robin schedule: n/2 cells a slot for n hosts, every
// ordered pair once a round).

// What a cell's link ceiling adds to the cell's label: "a -> b, link ceiling".
inline constexpr const char* LINK_CEILING_SUFFIX = ", link ceiling";

// The slots of a round over hosts 0 to n-1, each a list of ordered pairs
// (from, to) of which no two share a host, every ordered pair in exactly one
// slot; at most at_once pairs a slot (0: n/2).
std::vector<std::vector<std::pair<std::size_t, std::size_t>>> round_robin(std::size_t n, int at_once);

// How many cells are measured alone as well, beside their slot: none where no
// slot holds two cells.
std::size_t alone_count(std::size_t slots, std::size_t most_at_once);

// Every ordered pair of the hosts as a cell (into record.cells); those of
// reachable hosts as contenders, compared each way, in slots of at most
// at_once cells (0: as many as share no host), and a few measured alone too
// (record.alone_cells), held to their measure at once; and each cell's link
// ceiling (record.cells' link_ceiling), the cell held to it, unless
// link_ceilings is false.
// ports: "LO-HI" for the receivers, or "" for any.
plan matrix_plan(const std::vector<host_info>& hosts, const std::string& ssh, run_record& record, int at_once = 0,
    const std::string& ports = "", bool link_ceilings = true);

// The same, its cells into cells alone.
plan matrix_plan(const std::vector<host_info>& hosts, const std::string& ssh, std::vector<matrix_cell>& cells);
