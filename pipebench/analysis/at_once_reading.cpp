#include "analysis/at_once_reading.h"

#include "model/units.h"

#include <algorithm>

at_once_reading read_at_once(const run_record& record, const analysis& a)
{
    at_once_reading reading;
    int slower = 0;
    double worst = 1;
    for (const alone_cell& pair : record.alone_cells) {
        const auto c = std::find_if(a.comparisons.begin(), a.comparisons.end(), [&](const comparison_summary& s) {
            return s.series->subject == pair.at_once && s.series->baseline == pair.alone;
        });
        if (c == a.comparisons.end() || pair.at_once >= record.contenders.size())
            continue;
        std::string line = record.contenders[pair.at_once].label + " at once took " + fixed(c->s.median, c->decimals)
            + "x its time alone";
        if (c->s.ci)
            line += " (95% CI " + fixed(c->s.ci->low, c->decimals) + "-" + fixed(c->s.ci->high, c->decimals) + ")";
        reading.cells.push_back(line + ": " + verdict_words(c->v));
        // Faster at once is drift or noise, not a cost: only slower counts,
        // and by enough to matter.
        if (c->v == verdict::more && c->s.median >= 1 + AT_ONCE_MARGIN) {
            ++slower;
            worst = std::max(worst, c->s.median);
        }
    }
    if (slower > 0 && record.cells_at_once > 1) {
        const int cap = std::max(1, record.cells_at_once / 2);
        reading.warning = std::to_string(slower) + " of " + std::to_string(reading.cells.size())
            + " cells measured alone too were slower at once by " + fixed(100 * AT_ONCE_MARGIN, 0)
            + "% or more (up to " + fixed(worst, 2)
            + "x): the cells at once meet on something they share (a switch, an uplink); the grid is of cells "
              "at once, up to " + std::to_string(record.cells_at_once) + " a slot; try --at-once "
            + std::to_string(cap) + ", or --at-once 1 for each cell alone";
    }
    return reading;
}
