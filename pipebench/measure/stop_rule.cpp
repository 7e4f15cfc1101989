#include "measure/stop_rule.h"

#include "analysis/run_gate.h"
#include "analysis/stats.h"
#include "model/units.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// Where one watched series stands: its interval's half width in percent of the
// median, and whether it is done (under a gate, wholly on one side of the
// margin; else within the precision).
struct standing {
    std::optional<double> half_width;
    double median = 0;
    bool done = false;
    bool zero = false; // an interval about a median of 0: no precision is relative to it
};

standing stand(const watched_series& w, double precision_percent)
{
    standing s;
    // Only the median and the interval: this is asked every round.
    s.median = median(*w.values);
    const auto ci = w.ratio ? ratio_sequence_interval(*w.values) : median_sequence_interval(*w.values);
    // Enough rounds for an interval, about a median of 0 (a ratio's mean
    // sequence has none there: a log of 0).
    s.zero = s.median == 0 && (ci || w.values->size() >= MIN_ROUNDS_TO_STOP);
    if (!ci || s.zero)
        return s;
    s.half_width = 100 * (ci->high - ci->low) / 2 / std::fabs(s.median);
    // Under a gate a row is done once the gate can judge it: an interval
    // narrow enough but across the margin would leave it inconclusive.
    s.done = w.gate_margin > 0 ? ci->low > w.gate_margin || ci->high < w.gate_margin
                               : *s.half_width <= precision_percent;
    return s;
}

// The rounds a series would need to be done, if later rounds fell as its
// rounds so far do: the first count whose sequence ranks (as shares of the
// rounds) land on quantiles of the rounds so far that are within the
// precision, or under a gate on one side of the margin. Counted a round at a
// time up to beyond (the count past which the run gives up anyway), so that
// the projection is not up to twice the need, as doubling made it; then in
// steps of a twentieth, to say about how many. Quantiles and not a spread: a
// few far rounds widen an interval of few rounds, but the ranks of more
// rounds leave them outside. Infinite where no count up to a hundred times
// beyond (or a million) does: no time allows that.
double rounds_needed(const watched_series& w, int counted, double precision_percent, double beyond)
{
    std::vector<double> sorted = *w.values;
    std::sort(sorted.begin(), sorted.end());
    const bool by_mean = w.ratio && !sorted.empty() && sorted.front() > 0;
    const double mid = median(sorted);
    const auto quantile = [&](double share) {
        const double at = share * static_cast<double>(sorted.size() - 1);
        const auto below = static_cast<std::size_t>(std::floor(at));
        const std::size_t above = std::min(below + 1, sorted.size() - 1);
        return sorted[below] + (at - static_cast<double>(below)) * (sorted[above] - sorted[below]);
    };
    // A ratio's mean sequence: its half width at n rounds of the deviation so far.
    double mean_log = 0;
    double deviation = 0;
    if (by_mean) {
        for (const double v : sorted)
            mean_log += std::log(v) / static_cast<double>(sorted.size());
        for (const double v : sorted)
            deviation += std::pow(std::log(v) - mean_log, 2) / static_cast<double>(std::max<std::size_t>(sorted.size() - 1, 1));
        deviation = std::sqrt(deviation);
    }
    const auto enough_by_mean = [&](std::size_t n) {
        const auto half = mean_sequence_half_width(n, deviation, RATIO_PART_CONFIDENCE);
        if (!half)
            return false;
        const double low = std::exp(mean_log - *half);
        const double high = std::exp(mean_log + *half);
        return w.gate_margin > 0 ? low > w.gate_margin || high < w.gate_margin
                                 : 100 * (high - low) / 2 / std::exp(mean_log) <= precision_percent;
    };
    // A ratio's interval is the narrower part's, near enough: either may do it.
    const auto enough = [&](std::size_t n) {
        if (by_mean && enough_by_mean(n))
            return true;
        const auto ranks = median_sequence_ranks(n, w.ratio ? RATIO_PART_CONFIDENCE : 0.95);
        if (!ranks)
            return false;
        const double last = static_cast<double>(n - 1);
        const double low = quantile(static_cast<double>(ranks->first) / last);
        const double high = quantile(static_cast<double>(ranks->second) / last);
        return w.gate_margin > 0 ? low > w.gate_margin || high < w.gate_margin
                                 : mid != 0 && 100 * (high - low) / 2 / std::fabs(mid) <= precision_percent;
    };
    std::size_t n = static_cast<std::size_t>(std::max(counted, 1));
    for (; static_cast<double>(n) <= beyond && n <= 1000000; ++n)
        if (enough(n))
            return static_cast<double>(n);
    for (; static_cast<double>(n) <= 100 * beyond && n <= 1000000; n += std::max<std::size_t>(1, n / 20))
        if (enough(n))
            return static_cast<double>(n);
    return HUGE_VAL;
}

} // namespace

std::vector<watched_series> watched(const plan& p, const run_record& record, const std::vector<bool>& failed)
{
    std::vector<watched_series> series;
    if (p.each_contender_precise) {
        for (std::size_t i = 0; i < p.contenders.size(); ++i)
            if (!failed[i] && !p.contenders[i].figures.empty())
                if (const figure* f = record.find(i, p.contenders[i].figures.front().what))
                    series.push_back({f->name, &f->values, 0});
        return series;
    }
    for (const comparison_series& c : record.comparisons) {
        if (c.subject < failed.size() && failed[c.subject])
            continue;
        if (gate_judges(record, c))
            series.push_back({c.subject_name + " / " + c.baseline_name, &c.values, 1 + record.gate_percent / 100, true});
        else if (record.gate_percent <= 0 && p.baseline_asked && c.baseline == p.baseline)
            series.push_back({c.subject_name + " / " + c.baseline_name, &c.values, 0, true});
    }
    if (!series.empty())
        return series;
    if (!record.comparisons.empty())
        return {{record.comparisons.front().subject_name + " / " + record.comparisons.front().baseline_name,
            &record.comparisons.front().values, 0, true}};
    if (!record.figures.empty())
        return {{record.figures.front().name, &record.figures.front().values, 0}};
    return {};
}

std::optional<std::string> stop_rule::ended_by(
    const plan& p, const run_record& record, const std::vector<bool>& failed, int counted, double elapsed_s) const
{
    if (!automatic) {
        if (counted < rounds)
            return std::nullopt;
        return std::to_string(rounds) + (rounds == 1 ? " round" : " rounds") + ", as asked";
    }
    const std::vector<watched_series> targets = watched(p, record, failed);
    double widest = 0;
    bool known = !targets.empty();
    bool done = known;
    bool gated = false;
    int undecided = 0; // gated rows not yet on one side of the margin
    std::string zero; // a series whose median is 0

    std::vector<std::pair<const watched_series*, double>> undone; // with its half width
    for (const watched_series& w : targets) {
        const standing s = stand(w, precision_percent);
        known = known && s.half_width;
        if (s.zero && zero.empty())
            zero = w.name;
        widest = std::max(widest, s.half_width.value_or(0));
        done = done && s.done;
        undecided += w.gate_margin > 0 && !s.done;
        gated = gated || w.gate_margin > 0;
        if (s.half_width && !s.done)
            undone.push_back({&w, *s.half_width});
    }
    const std::string after = " after " + std::to_string(counted) + (counted == 1 ? " round" : " rounds");
    if (known && done)
        return (gated ? "gate decided: each row it judges lies wholly on one side of the " + plain_number(record.gate_percent)
                          + "% margin (widest +-" + fixed(widest, 1) + "%)"
                      : "precision: +-" + fixed(widest, 1) + "%")
            + after;
    if (counted == 0)
        return std::nullopt;
    // Plain that the time cannot do it: say so now rather than at --max-time.
    const double per_round = elapsed_s / counted;
    double needed = 0; // the most rounds any undone series would need
    const watched_series* slowest = nullptr;
    double slowest_width = 0;
    if (known && per_round > 0 && counted >= MIN_ROUNDS_TO_GIVE_UP && elapsed_s >= SHARE_OF_TIME_TO_GIVE_UP * max_time_s) {
        const double beyond = TIMES_PAST_THE_TIME * max_time_s / per_round;
        for (const auto& [w, width] : undone) {
            const double n = rounds_needed(*w, counted, precision_percent, beyond);
            if (n >= needed) {
                needed = n;
                slowest = w;
                slowest_width = width;
            }
        }
    }
    if (slowest && needed * per_round > TIMES_PAST_THE_TIME * max_time_s) {
        const std::string goal = slowest->gate_margin > 0
            ? "the gate's verdict on " + slowest->name + " (its interval across the " + plain_number(record.gate_percent)
                + "% margin)"
            : "+-" + fixed(precision_percent, 1) + "%";
        const double seconds = needed * per_round;
        const std::string cost = std::isfinite(needed)
            ? "about " + std::to_string(static_cast<long>(std::ceil(needed))) + " rounds ("
                + (seconds < 120 ? fixed(seconds, 0) + " s)" : fixed(seconds / 60, 0) + " min)")
            : "more rounds than any time allows";
        std::string why = "out of reach: " + goal + " would take " + cost + " at the noise so far, past --max-time "
            + fixed(max_time_s, 0) + " s; " + slowest->name + " is at +-" + fixed(slowest_width, 1) + "%" + after;
        const serial_drift drift = serial_dependence(*slowest->values);
        if (drift.found)
            why += "; its rounds drift (each close to the one before), so more rounds narrow it slowly";
        return why;
    }
    if (elapsed_s < max_time_s)
        return std::nullopt;
    const std::string reached = known ? "+-" + fixed(widest, 1) + "%"
        : !zero.empty()
        ? zero + " has a median of 0, which no precision is relative to"
        : "too few rounds for an interval; it has one from " + std::to_string(MIN_ROUNDS_TO_STOP) + " rounds";
    // Under a gate what was not reached is a verdict, whatever the width.
    const std::string goal = gated ? "the gate's verdict on each row it judges, " + std::to_string(undecided)
            + " still across the " + plain_number(record.gate_percent) + "% margin"
                                   : "+-" + fixed(precision_percent, 1) + "%";
    return "time: " + fixed(max_time_s, 0) + " s passed" + after + "; " + goal + " not reached (" + reached + ")";
}
