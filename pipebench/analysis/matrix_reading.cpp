/*
 * Turns a matrix run's record and its analysis into what a reader is told: a state for each cell,
 * its share of its link's ceiling, directions that differ, and hosts that are slow to send or
 * receive. summarise_matrix drives it. One pass gives each recorded cell a state and puts the
 * measured ones in a from-by-to grid; later passes invert time ratios into shares, compare pairs
 * of cells, and hand the grid to find_blame. The summary keeps pointers to figures inside the
 * analysis, which in turn point into the record, so both must outlive it unchanged.
 */
#include "analysis/matrix_reading.h"

#include "model/units.h"

#include <algorithm>

namespace {

// The first whole-pipeline figure of that contender and quantity, or null, which callers read as
// not measured. The pointer is into a.figures, so that vector must not grow or move while it is
// held.
const figure_summary* summary_of(const analysis& a, std::size_t contender, quantity q)
{
    for (const figure_summary& f : a.figures)
        if (f.fig->contender == contender && f.fig->what == q && f.fig->who == role::whole)
            return &f;
    return nullptr;
}

// Holds one way only: low's whole interval must lie strictly below high's, so a caller that wants
// either order asks twice. A cell without an interval is never apart from another.
bool apart(const cell_estimate& low, const cell_estimate& high)
{
    return low.ci && high.ci && low.ci->high < high.ci->low;
}

double half_width(const cell_estimate& c)
{
    return c.ci ? (c.ci->high - c.ci->low) / 2 : 0;
}

double median_of(std::vector<double> values)
{
    return values.empty() ? 0 : median(std::move(values));
}

} // namespace

std::vector<std::string> matrix_failure_lines(const run_record& record)
{
    std::vector<std::string> lines;
    for (const host_info& h : record.hosts)
        if (h.state != host_state::ok)
            lines.push_back("matrix: " + h.name + ": " + host_state_word(h.state) + ": " + h.why);
    return lines;
}

// Each host is tried twice, as sender along its row of the grid and as receiver down its column.
// With hosts a, b, c, judging c as receiver holds a -> c to a -> b, then b -> c to b -> a. If c's
// cells are lower in every round of both, held reaches 2 and c is blamed.
std::vector<blame_finding> find_blame(const std::vector<std::vector<std::optional<cell_estimate>>>& estimates)
{
    std::vector<blame_finding> found;
    const std::size_t n = estimates.size();
    if (n < 3)
        return found;
    const auto cell = [&](std::size_t from, std::size_t to) -> const std::optional<cell_estimate>& {
        return estimates[from][to];
    };
    for (std::size_t h = 0; h < n; ++h) {
        for (const bool as_sender : {true, false}) {
            // h's cell with each peer against the other hosts' cells with that
            // peer, round by round: below their median in every round.
            bool slow = true;
            int held = 0;
            std::vector<double> ours, theirs;
            double ours_spread = 0;
            double theirs_spread = 0;
            // The first peer that fails the test ends the loop, since one cell that keeps up is
            // enough to clear the host in this direction.
            for (std::size_t peer = 0; peer < n && slow; ++peer) {
                // The diagonal is never measured: h against itself is skipped too.
                const auto& mine = as_sender ? cell(h, peer) : cell(peer, h);
                if (!mine)
                    continue;
                std::vector<const cell_estimate*> others;
                for (std::size_t other = 0; other < n; ++other) {
                    if (other == h || other == peer)
                        continue;
                    const auto& against = as_sender ? cell(other, peer) : cell(peer, other);
                    // Rounds are matched by index below, so a cell with another number of rounds
                    // cannot be compared and is left out.
                    if (against && against->rounds.size() == mine->rounds.size())
                        others.push_back(&*against);
                }
                if (others.empty())
                    continue;
                // A cell with peers to compare but no interval of its own clears the host, unlike
                // an unmeasured cell, which is passed over.
                slow = mine->ci && !mine->rounds.empty();
                for (std::size_t r = 0; r < mine->rounds.size() && slow; ++r) {
                    std::vector<double> that_round;
                    for (const cell_estimate* o : others)
                        that_round.push_back(o->rounds[r]);
                    // Strict, so a single round equal to the others' median is enough to clear the
                    // host.
                    slow = mine->rounds[r] < median_of(that_round);
                }
                ++held;
                for (const cell_estimate* o : others) {
                    theirs.push_back(o->median);
                    theirs_spread = std::max(theirs_spread, half_width(*o));
                }
                ours.push_back(mine->median);
                ours_spread = std::max(ours_spread, half_width(*mine));
            }
            if (slow && held >= 2)
                found.push_back({h, as_sender, median_of(ours), median_of(theirs), ours_spread, theirs_spread});
        }
    }
    // Ordered by the fraction of the others' level reached: 0.25 against 2.1 (about 0.12) comes
    // before 1.0 against 2.0 (0.5).
    std::sort(found.begin(), found.end(),
        [](const blame_finding& x, const blame_finding& y) { return x.median / x.against < y.median / y.against; });
    return found;
}

std::string link_limit_line(const run_record& record, const cell_summary& c)
{
    if (!c.link_ceiling || !c.share || c.from >= record.hosts.size() || c.to >= record.hosts.size())
        return "";
    const summary& s = *c.share;
    const int d = c.share_decimals;
    std::string line = cell_label(record.hosts[c.from].name, record.hosts[c.to].name) + ": "
        + fixed(100 * s.median, d) + "% of the link's ceiling, " + fixed(c.link_ceiling->s.median, c.link_ceiling->decimals)
        + " " + c.link_ceiling->fig->unit;
    if (s.ci)
        line += " (95% CI " + fixed(100 * s.ci->low, d) + "-" + fixed(100 * s.ci->high, d) + "%)";
    // Judged on the unrounded median, not on the percentage as printed.
    return line + (s.median >= LINK_LIMITS_SHARE ? ": the link limits it" : ": the pair, not the link, limits it");
}

matrix_summary summarise_matrix(const run_record& record, const analysis& a)
{
    matrix_summary m;
    const std::size_t n = record.hosts.size();
    std::vector<std::vector<std::optional<cell_estimate>>> estimates(
        n, std::vector<std::optional<cell_estimate>>(n));
    // The branches are in order of precedence: a host that was down, then a check that was not
    // exact, then a failure, and only then the throughput. A cell caught by an earlier branch
    // keeps a null throughput even if rounds were counted, which also keeps it out of the shares,
    // the asymmetry and the blame.
    for (const matrix_cell& c : record.cells) {
        cell_summary s;
        s.from = c.from;
        s.to = c.to;
        if (c.contender == NO_CONTENDER) {
            // The sender is named when both hosts are down. If the sender is ok, the receiver is
            // taken as the one at fault without a look at its state.
            const host_info& down = record.hosts.at(c.from).state != host_state::ok ? record.hosts.at(c.from)
                                                                                     : record.hosts.at(c.to);
            s.state = down.state == host_state::not_installed ? cell_state::not_installed
                : down.state == host_state::bad_answer          ? cell_state::bad_answer
                                                                : cell_state::unreachable;
            s.why = down.name + ": " + down.why;
        } else if (const auto check = std::find_if(record.checks.begin(), record.checks.end(),
                       [&](const carrier_check& k) { return k.contender == c.contender && !k.exact(); });
            check != record.checks.end()) {
            s.state = check->outcome == check_outcome::timed_out ? cell_state::timeout
                : check->outcome == check_outcome::failed        ? cell_state::failed
                                                                 : cell_state::not_exact;
            s.why = check->verdict;
        } else if (const auto failure = std::find_if(record.failures.begin(), record.failures.end(),
                       [&](const contender_failure& f) { return f.contender == c.contender; });
            failure != record.failures.end()) {
            s.state = failure->timed_out ? cell_state::timeout : cell_state::failed;
            s.why = failure->message; // names the cell already
        } else {
            s.throughput = summary_of(a, c.contender, quantity::throughput);
            if (!s.throughput && record.ended_by.rfind("interrupted by ", 0) == 0) {
                // A cell that did all it was asked before the signal has not failed.
                s.state = cell_state::not_measured;
                s.why = record.ended_by + " before a round was counted";
            } else if (!s.throughput) {
                s.state = cell_state::failed;
                s.why = "no round counted";
            } else if (c.from < n && c.to < n) {
                // Only cells that reach this point enter the grid; the rest stay empty, which
                // find_blame takes as not measured.
                estimates[c.from][c.to] = cell_estimate{s.throughput->s.median, s.throughput->s.ci,
                    s.throughput->fig->values};
            }
        }
        // Pushed for every cell whatever its state, so m.cells[k] stays the summary of
        // record.cells[k]; the next loop pairs them by that index.
        m.cells.push_back(s);
    }
    // Each cell's share of its link's ceiling: the cell's time against the
    // ceiling's in each round, inverted, with that ratio's interval.
    for (std::size_t k = 0; k < record.cells.size() && k < m.cells.size(); ++k) {
        cell_summary& s = m.cells[k];
        const std::size_t ceiling = record.cells[k].link_ceiling;
        if (!s.throughput || ceiling == NO_CONTENDER)
            continue;
        s.link_ceiling = summary_of(a, ceiling, quantity::throughput);
        for (const comparison_summary& c : a.comparisons) {
            // The comparison must have the cell as subject and the ceiling as baseline, since the
            // inversion below assumes that direction. A median of zero or less has no usable
            // inverse.
            if (c.series->subject != record.cells[k].contender || c.series->baseline != ceiling || c.s.median <= 0)
                continue;
            // Inverting swaps the interval's ends: a time ratio of 2.22 (2.13-2.33) becomes a
            // share of 0.45 (0.43-0.47). Only the median and interval are replaced; the other
            // copied fields still describe the time ratio.
            summary share = c.s;
            share.median = 1 / c.s.median;
            share.ci.reset();
            if (c.s.ci && c.s.ci->low > 0)
                share.ci = interval{1 / c.s.ci->high, 1 / c.s.ci->low};
            s.share = share;
            // A percentage shows two digits fewer after the point than the ratio: 3 decimals of a
            // ratio leave 1, and 2 or fewer leave none.
            s.share_decimals = std::max(0, c.decimals - 2);
        }
        if (s.link_ceiling && s.share)
            m.limits.push_back(link_limit_line(record, s));
    }
    // A link each way, told apart only where the two cells' intervals are.
    for (const comparison_summary& c : a.comparisons) {
        // Finds the measured cell a contender ran for. Comparisons with a side that is no such
        // cell are skipped; which cells are paired is the record's choice, and their directions
        // are not checked here.
        const auto at = [&](std::size_t contender) -> const cell_summary* {
            for (const cell_summary& s : m.cells)
                if (s.throughput && s.throughput->fig->contender == contender)
                    return &s;
            return nullptr;
        };
        const cell_summary* one = at(c.series->subject);
        const cell_summary* other = at(c.series->baseline);
        if (!one || !other)
            continue;
        const cell_estimate x{one->throughput->s.median, one->throughput->s.ci, {}};
        const cell_estimate y{other->throughput->s.median, other->throughput->s.ci, {}};
        if (apart(x, y) || apart(y, x))
            m.asymmetry.push_back(comparison_line(c));
    }
    const std::string unit = info(quantity::throughput).unit;
    for (const blame_finding& b : find_blame(estimates)) {
        // Each value is rounded by its own side's widest half interval, so the two numbers in a
        // line can carry different decimals.
        const auto shown = [&](double value, double uncertainty) {
            return fixed(value, decimals(unit, uncertainty)) + " " + unit;
        };
        m.blame.push_back(record.hosts[b.host].name + ": slow as " + (b.as_sender ? "sender" : "receiver") + ": "
            + shown(b.median, b.uncertainty) + " against " + shown(b.against, b.against_uncertainty));
    }
    return m;
}
