#pragma once

#include "analysis/run_analysis.h"
#include "analysis/stats.h"
#include "model/record.h"

#include <optional>
#include <string>
#include <vector>

// What the cells of a matrix say against each other (each way, blame): a pure
// function of the record and its analysis.

// A host the matrix could not use, a line each: "matrix: HOST: unreachable: WHY".
std::vector<std::string> matrix_failure_lines(const run_record& record);

// A cell as a view shows it.
struct cell_summary {
    std::size_t from = 0;
    std::size_t to = 0;
    cell_state state = cell_state::ok;
    std::string why;
    const figure_summary* throughput = nullptr; // measured cells
    // The link's ceiling over the same path, and the cell's share of it: the
    // ceiling's time over the cell's, round by round (none where not measured).
    const figure_summary* link_ceiling = nullptr;
    std::optional<summary> share;
    int share_decimals = 0; // of the share as a percentage
};

// At or above this share of its ceiling the link limits a cell; below it, the pair.
inline constexpr double LINK_LIMITS_SHARE = 0.9;

// "a -> b: 45% of the link's ceiling, 1.65 GB/s (95% CI 43-47%): the pair, not
// the link, limits it", or "...: the link limits it"; "" where not measured.
std::string link_limit_line(const run_record& record, const cell_summary& c);

struct matrix_summary {
    std::vector<cell_summary> cells;
    std::vector<std::string> asymmetry; // "a -> c took 3.1x the time of c -> a (95% CI ...)"
    std::vector<std::string> blame;     // "c: slow as receiver: 0.25 GB/s against 2.1 GB/s"
    std::vector<std::string> limits;    // link_limit_line of each cell with a ceiling
};

// The cells' states, throughputs, and what they say against each other.
matrix_summary summarise_matrix(const run_record& record, const analysis& a);

// The hosts, slowest first, that the cells name as slow to send or to receive.
// A host is slow as sender where, in every round, each of its cells is below
// the median of the other senders' cells to the same receiver in that round,
// two receivers at least, each cell with its interval (the rounds one needs);
// cells not measured left out; as receiver likewise. Needs three hosts. Round
// by round, a machine busier in some rounds slows both sides alike; the
// median, a round of one other cell disturbed moves it little (a whole
// interval's test fell to one such round among the dozens it compares).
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
    std::vector<double> rounds; // its value in each counted round
};
// estimates[from][to]; none where the cell was not measured (and on the diagonal).
std::vector<blame_finding> find_blame(const std::vector<std::vector<std::optional<cell_estimate>>>& estimates);
