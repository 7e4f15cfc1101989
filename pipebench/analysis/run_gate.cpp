#include "analysis/run_gate.h"

#include <algorithm>

const char* gate_word(gate_call c)
{
    switch (c) {
    case gate_call::slower: return "slower";
    case gate_call::inconclusive: return "inconclusive";
    case gate_call::within: return "within";
    case gate_call::unjudged: return "not judged";
    }
    return "not judged";
}

double slowdown_caught(double median, const interval& ci, double margin_percent)
{
    // Shifted to a true ratio of 1 + s, the interval's low end is about
    // (1 + s) ci.low / median; it must pass 1 + margin.
    if (!(ci.low > 0))
        return 0;
    return 100 * ((1 + margin_percent / 100) * median / ci.low - 1);
}

bool gate_judges(const run_record& record, const comparison_series& c)
{
    if (record.gate_percent <= 0 || c.baseline != record.baseline_contender || c.subject >= record.contenders.size()
        || record.contenders[c.subject].beside)
        return false;
    const std::string& name = record.contenders[c.subject].label;
    return record.gate_only.empty() || name.find(record.gate_only) != std::string::npos;
}

run_gate judge_run(const run_record& record, const analysis& a)
{
    run_gate g;
    if (record.gate_percent <= 0)
        return g;
    const double margin = 1 + record.gate_percent / 100;
    for (const comparison_summary& c : a.comparisons) {
        if (!gate_judges(record, *c.series))
            continue;
        const std::string& name = record.contenders[c.series->subject].label;
        gate_row row{c.series->subject, name, gate_call::unjudged, c.s.median, c.s.ci};
        if (!c.s.ci) {
            ++g.unjudged;
        } else {
            // Within only with the whole interval under the margin: a row
            // whose median is under it but whose interval reaches past it is
            // as undecided as one the other way round.
            row.verdict = c.s.ci->low > margin ? gate_call::slower
                : c.s.ci->high < margin        ? gate_call::within
                                               : gate_call::inconclusive;
            const double caught = slowdown_caught(c.s.median, *c.s.ci, record.gate_percent);
            g.catches_percent = std::max(g.catches_percent.value_or(0), caught);
        }
        g.rows.push_back(std::move(row));
    }
    return g;
}
