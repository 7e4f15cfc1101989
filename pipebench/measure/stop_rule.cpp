#include "measure/stop_rule.h"

#include "analysis/stats.h"
#include "model/units.h"

#include <algorithm>

namespace {

// The values auto must know: the first comparison's, or in a matrix each
// cell's that still runs.
std::vector<std::vector<double>> watched(const plan& p, const run_record& record, const std::vector<bool>& failed)
{
    if (!p.each_contender_precise)
        return {auto_target(record)};
    std::vector<std::vector<double>> targets;
    for (std::size_t i = 0; i < p.contenders.size(); ++i)
        if (!failed[i] && !p.contenders[i].figures.empty())
            if (const figure* f = record.find(i, p.contenders[i].figures.front().what))
                targets.push_back(f->values);
    return targets;
}

} // namespace

std::optional<std::string> stop_rule::ended_by(
    const plan& p, const run_record& record, const std::vector<bool>& failed, int counted, double elapsed_s) const
{
    if (!automatic) {
        if (counted < rounds)
            return std::nullopt;
        return std::to_string(rounds) + (rounds == 1 ? " round" : " rounds") + ", as asked";
    }
    // The widest of what is watched.
    const std::vector<std::vector<double>> targets = watched(p, record, failed);
    double widest = 0;
    bool known = !targets.empty();
    bool precise = known;
    for (const std::vector<double>& values : targets) {
        const auto w = relative_half_width(summarize(values));
        known = known && w;
        widest = std::max(widest, w.value_or(0));
        precise = precise && w && precise_enough(values, precision_percent);
    }
    const std::string after = " after " + std::to_string(counted) + " rounds";
    if (known && precise)
        return "precision: +-" + fixed(widest, 1) + "%" + after;
    // Time ends a run only once it has counted something.
    if (counted == 0 || elapsed_s < max_time_s)
        return std::nullopt;
    const std::string reached = known ? "+-" + fixed(widest, 1) + "%" : "too few rounds for an interval";
    return "time: " + fixed(max_time_s, 0) + " s passed" + after + "; +-" + fixed(precision_percent, 1)
        + "% not reached ("
        + (static_cast<std::size_t>(counted) < MIN_ROUNDS_TO_STOP
                ? reached + "; it is judged after " + std::to_string(MIN_ROUNDS_TO_STOP) + " rounds"
                : known && widest <= precision_percent
                ? reached + " over all the rounds, but not yet over their first quarter"
                : reached)
        + ")";
}

std::vector<double> auto_target(const run_record& record)
{
    if (!record.comparisons.empty())
        return record.comparisons.front().values;
    if (!record.figures.empty())
        return record.figures.front().values;
    return {};
}
