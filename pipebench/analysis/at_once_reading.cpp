/*
 * Compares each cell's time when run among others with its time alone, and warns when the two
 * differ enough to matter. read_at_once finds the comparison already made for each pair in the
 * analysis, words it with what TCP said of both runs, and counts the cells that were clearly
 * slower or faster. The extreme on each side, with its TCP words, goes into one warning at the
 * end.
 */
#include "analysis/at_once_reading.h"

#include "model/units.h"

#include <algorithm>

namespace {

// What TCP said of a contender's connection: "1766 segments sent again a pass,
// window 10 segments"; "" where the record holds nothing of it.
std::string tcp_words(const run_record& record, std::size_t contender)
{
    const auto t = std::find_if(record.tcp.begin(), record.tcp.end(), [&](const cell_tcp& c) { return c.contender == contender; });
    if (t == record.tcp.end())
        return "";
    std::string words;
    // A negative number means the record has no value for that item, so it is left out; 0 is a
    // real reading and is shown.
    if (t->retransmits >= 0)
        words = fixed(t->retransmits, 0) + " segments sent again a pass";
    if (t->cwnd >= 0)
        words += (words.empty() ? "" : ", ") + std::string("window ") + fixed(t->cwnd, 0) + " segments";
    // window_limited is a fraction: 0.25 is shown as 25%.
    if (t->window_limited >= 0)
        words += (words.empty() ? "" : ", ") + fixed(100 * t->window_limited, 0) + "% of its time held by the receiver's window";
    return words;
}

// Both sides' TCP, "alone: ...; at once: ...", or "" where neither was told.
std::string tcp_both(const run_record& record, const alone_cell& pair)
{
    const std::string alone = tcp_words(record, pair.alone);
    const std::string together = tcp_words(record, pair.at_once);
    if (alone.empty() && together.empty())
        return "";
    // One side alone is still worth showing, with "not said" for the other.
    return "TCP alone: " + (alone.empty() ? "not said" : alone) + "; at once: " + (together.empty() ? "not said" : together);
}

} // namespace

at_once_reading read_at_once(const run_record& record, const analysis& a)
{
    at_once_reading reading;
    int slower = 0;
    int faster = 0;
    double worst = 1;
    double best = 1;
    std::string worst_tcp;
    std::string best_tcp;
    for (const alone_cell& pair : record.alone_cells) {
        // The run at once is the subject and the run alone the baseline, so a ratio above 1 means
        // slower at once.
        const auto c = std::find_if(a.comparisons.begin(), a.comparisons.end(), [&](const comparison_summary& s) {
            return s.series->subject == pair.at_once && s.series->baseline == pair.alone;
        });
        // A pair without a comparison, or with an index past the contenders, adds no line and so
        // is not in the "of N cells" count either.
        if (c == a.comparisons.end() || pair.at_once >= record.contenders.size())
            continue;
        std::string line = record.contenders[pair.at_once].label + " at once took " + fixed(c->s.median, c->decimals)
            + "x its time alone";
        if (c->s.ci)
            line += " (95% CI " + fixed(c->s.ci->low, c->decimals) + "-" + fixed(c->s.ci->high, c->decimals) + ")";
        line += ": " + verdict_words(c->v);
        const std::string tcp = tcp_both(record, pair);
        reading.cells.push_back(line + (tcp.empty() ? "" : "; " + tcp));
        // Either way by enough to matter: slower at once is a cost the cells
        // share; faster at once is a cell that alone is not what it is beside
        // others (its own losses, a queue it fills alone), as much a difference.
        if (c->v == verdict::more && c->s.median >= 1 + AT_ONCE_MARGIN) {
            ++slower;
            // worst starts at 1, so the first cell counted always replaces it; on a tie the later
            // cell's TCP words are kept.
            if (c->s.median >= worst) {
                worst = c->s.median;
                worst_tcp = tcp;
            }
        } else if (c->v == verdict::less && c->s.median <= 1 - AT_ONCE_MARGIN) {
            ++faster;
            if (c->s.median <= best) {
                best = c->s.median;
                best_tcp = tcp;
            }
        }
    }
    // The cell lines are returned even when there is nothing to warn about.
    if (record.cells_at_once <= 1 || (slower == 0 && faster == 0))
        return reading;
    const std::string of = " of " + std::to_string(reading.cells.size()) + " cells measured alone too were ";
    const std::string margin = " at once by " + fixed(100 * AT_ONCE_MARGIN, 0) + "% or more";
    std::string warning;
    if (slower > 0) {
        // Suggests half as many cells at once: 8 gives "--at-once 4, or --at-once 1". For 2 or 3
        // the half is 1, and only "--at-once 1" is offered.
        const int cap = std::max(1, record.cells_at_once / 2);
        warning = std::to_string(slower) + of + "slower" + margin + " (up to " + fixed(worst, 2)
            + "x" + (worst_tcp.empty() ? "" : "; " + worst_tcp)
            + "): the cells at once meet on something they share (a switch, an uplink); the grid is of cells "
              "at once, up to " + std::to_string(record.cells_at_once) + " a slot; try "
            + (cap > 1 ? "--at-once " + std::to_string(cap) + ", or " : std::string())
            + "--at-once 1 for each cell alone";
    }
    if (faster > 0)
        warning += (warning.empty() ? "" : "; ") + std::to_string(faster) + of + "faster" + margin + " (down to "
            + fixed(best, 2) + "x" + (best_tcp.empty() ? "" : "; " + best_tcp)
            + "): alone they are not what they are at once (compare what TCP said); the grid is of cells at once, up to "
            + std::to_string(record.cells_at_once) + " a slot; --at-once 1 measures each cell alone";
    reading.warning = warning;
    return reading;
}
