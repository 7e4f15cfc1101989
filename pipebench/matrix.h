#pragma once

#include "analysis.h"
#include "options.h"
#include "plan.h"
#include "record.h"
#include "stats.h"

#include <optional>
#include <string>
#include <vector>

// A matrix: every ordered pair of hosts, the stream from pipefill on one
// straight to pipedrain on the other over a connection of their own. The
// hosts are asked first, all at once (preflight); each cell is a contender of
// the rounds, run one at a time; what the cells say against each other
// (asymmetry, blame) is a pure function of the record.

// ssh as asked, never prompting and giving up on a host that does not answer,
// unless the command sets those itself. Host keys are checked as ssh checks them.
std::string matrix_ssh(const std::string& asked);

// How long a host may take to answer the preflight.
inline constexpr double PREFLIGHT_TIMEOUT_S = 30;

// Each host's machine, version, address and clock, asked over ssh at once.
std::vector<host_info> preflight(const std::vector<std::string>& hosts, const std::string& ssh);

// What the preflight's script printed, read into host (tested without ssh).
// exit_status is ssh's: 127 a program is missing there, 255 no connection.
// answered_at_s: when the answer ended, by this machine's clock.
void read_preflight(host_info& host, int exit_status, const std::string& out, const std::string& err,
    double answered_at_s);

// Every ordered pair of the hosts as a cell; those of reachable hosts as
// contenders, compared each way.
plan matrix_plan(const std::vector<host_info>& hosts, const std::string& ssh, std::vector<matrix_cell>& cells);

// A host the matrix could not use, a line each: "matrix: HOST: unreachable: WHY".
std::vector<std::string> matrix_failure_lines(const run_record& record);

// A cell as a view shows it.
struct cell_summary {
    std::size_t from = 0;
    std::size_t to = 0;
    cell_state state = cell_state::ok;
    std::string why;
    const figure_summary* throughput = nullptr; // measured cells
};

struct matrix_summary {
    std::vector<cell_summary> cells;
    std::vector<std::string> asymmetry; // "a -> c took 3.1x the time of c -> a (95% CI ...)"
    std::vector<std::string> blame;     // "c: slow as receiver: 0.25 GB/s against 2.1 GB/s"
};

// The cells' states, throughputs, and what they say against each other.
matrix_summary summarise_matrix(const run_record& record, const analysis& a);

// "ok", "failed", "timeout", "unreachable", "not installed", "not exact".
const char* cell_state_word(cell_state s);
const char* host_state_word(host_state s);

// "a -> b", a cell's label.
std::string cell_label(const std::string& from, const std::string& to);

// The hosts, slowest first, that the cells name as slow to send or to receive.
// A host is slow as sender where each of its cells is below each other
// sender's cell to the same receiver by their whole intervals, two such pairs
// at least (cells not measured left out); as receiver likewise. Needs three
// hosts.
struct blame_finding {
    std::size_t host;
    bool as_sender;
    double median;  // the median of its cells' medians
    double against; // the median of the cells it was held to
    double uncertainty; // the widest half interval among them: the digits they carry
    double against_uncertainty;
};
struct cell_estimate {
    double median = 0;
    std::optional<interval> ci;
};
// estimates[from][to]; none where the cell was not measured (and on the diagonal).
std::vector<blame_finding> find_blame(const std::vector<std::vector<std::optional<cell_estimate>>>& estimates);
