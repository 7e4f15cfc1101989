#include "analysis/change_points.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <cstdint>

namespace {

double median_of(std::vector<double> v)
{
    const std::size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
    const double upper = v[mid];
    if (v.size() % 2)
        return upper;
    return (upper + *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid))) / 2;
}

// The noise of one run, from the differences of successive runs: their median
// absolute size scaled to a standard deviation, else (half of them or more
// equal) their mean absolute size; 0 when every run is alike.
double noise_of(const double* x, std::size_t m)
{
    std::vector<double> d(m - 1);
    for (std::size_t i = 0; i + 1 < m; ++i)
        d[i] = std::fabs(x[i + 1] - x[i]);
    const double mad = median_of(d);
    if (mad > 0)
        return 1.4826 * mad / std::sqrt(2.0);
    double sum = 0;
    for (const double v : d)
        sum += v;
    return sum / static_cast<double>(d.size()) * std::sqrt(M_PI) / 2;
}


// A far run counts as the median of the runs on its nearer side, where it
// lies more than CHANGE_CLIP_NOISE noise widths from the median of the
// CHANGE_FAR_REACH runs before it and from that of those after it, and not
// between the two: a run at a step lies near one side, a run alone off the
// rest near neither, and a run on a slope from one level to the next between
// them.
std::vector<double> without_far_runs(const std::vector<double>& x, double noise)
{
    std::vector<double> held = x;
    const std::size_t n = x.size();
    const auto median_over = [&](std::size_t from, std::size_t to) {
        return median_of(std::vector<double>(
            x.begin() + static_cast<std::ptrdiff_t>(from), x.begin() + static_cast<std::ptrdiff_t>(to)));
    };
    for (std::size_t i = 0; i < n; ++i) {
        double nearest = INFINITY, level = x[i];
        std::optional<double> before, after;
        if (i > 0) {
            before = median_over(i < CHANGE_FAR_REACH ? 0 : i - CHANGE_FAR_REACH, i);
            nearest = std::fabs(x[i] - *before);
            level = *before;
        }
        if (i + 1 < n) {
            after = median_over(i + 1, std::min(n, i + 1 + CHANGE_FAR_REACH));
            if (std::fabs(x[i] - *after) < nearest) {
                nearest = std::fabs(x[i] - *after);
                level = *after;
            }
        }
        // Between the two sides' levels it is on the way from one to the other.
        const bool between = before && after && x[i] >= std::min(*before, *after) && x[i] <= std::max(*before, *after);
        if (nearest > CHANGE_CLIP_NOISE * noise && !between)
            held[i] = level;
    }
    return held;
}

// The segmentation of least cost: the squared distances of the runs from
// their segments' means in noise widths, and the penalty a change. Exact, by
// dynamic programming over where the last segment begins, with the starts
// that can no longer win pruned (Killick, Fearnhead and Eckley's rule).
std::vector<std::size_t> least_cost_starts(const std::vector<double>& x, double noise, double penalty)
{
    const std::size_t n = x.size();
    std::vector<double> sum(n + 1, 0), squares(n + 1, 0);
    const double shift = x[0];
    for (std::size_t i = 0; i < n; ++i) {
        const double v = (x[i] - shift) / noise;
        sum[i + 1] = sum[i] + v;
        squares[i + 1] = squares[i] + v * v;
    }
    const auto cost = [&](std::size_t s, std::size_t t) {
        const double k = static_cast<double>(t - s);
        const double d = sum[t] - sum[s];
        return std::max(0.0, squares[t] - squares[s] - d * d / k);
    };
    std::vector<double> best(n + 1, INFINITY);
    std::vector<std::size_t> last(n + 1, 0);
    best[0] = -penalty;
    std::vector<std::size_t> starts{0};
    for (std::size_t t = CHANGE_MIN_RUNS; t <= n; ++t) {
        // A start becomes possible once a segment before it is long enough.
        if (t >= 2 * CHANGE_MIN_RUNS)
            starts.push_back(t - CHANGE_MIN_RUNS);
        for (const std::size_t s : starts) {
            if (t - s < CHANGE_MIN_RUNS || best[s] == INFINITY)
                continue;
            const double c = best[s] + cost(s, t) + penalty;
            if (c < best[t]) {
                best[t] = c;
                last[t] = s;
            }
        }
        std::vector<std::size_t> kept;
        for (const std::size_t s : starts)
            if (t - s < CHANGE_MIN_RUNS || best[s] + cost(s, t) <= best[t])
                kept.push_back(s);
        starts.swap(kept);
    }
    std::vector<std::size_t> found;
    for (std::size_t t = n; t > 0; t = last[t])
        if (last[t] > 0)
            found.push_back(last[t]);
    std::reverse(found.begin(), found.end());
    return found;
}

// Each segment's level, and each change as the ratio of its two sides.
void measure_segments(change_reading& reading, const std::vector<double>& values, const std::vector<double>& logs)
{
    reading.segments.clear();
    std::size_t first = 0;
    for (std::size_t i = 0; i <= reading.changes.size(); ++i) {
        const std::size_t end = i < reading.changes.size() ? reading.changes[i].at : values.size();
        if (end == first)
            continue;
        double sum = 0;
        for (std::size_t k = first; k < end; ++k)
            sum += logs[k];
        reading.segments.push_back({first, end - 1, std::exp(sum / static_cast<double>(end - first))});
        first = end;
    }
    for (std::size_t i = 0; i < reading.changes.size(); ++i) {
        const level_segment& before = reading.segments[i];
        const level_segment& after = reading.segments[i + 1];
        const auto part = [&](const level_segment& s) {
            return std::vector<double>(values.begin() + static_cast<std::ptrdiff_t>(s.first),
                values.begin() + static_cast<std::ptrdiff_t>(s.last + 1));
        };
        const level_change c = ratio_of_segments(part(before), part(after));
        reading.changes[i].ratio = c.ratio;
        reading.changes[i].ci = c.ci;
    }
}

// A change whose 95% interval holds no change is not one: its two segments
// become one, which moves the ratios of the changes either side of it, so
// again until every change kept is sure. The least sure goes first.
void drop_changes_that_hold_none(
    change_reading& reading, const std::vector<double>& values, const std::vector<double>& logs, double least_step)
{
    for (;;) {
        std::size_t weakest = reading.changes.size();
        // A change smaller than the least step, the smallest first: the
        // series' own bias between runs may move it that far.
        double smallest = std::log(least_step);
        for (std::size_t i = 0; i < reading.changes.size(); ++i)
            if (std::fabs(std::log(reading.changes[i].ratio)) < smallest) {
                smallest = std::fabs(std::log(reading.changes[i].ratio));
                weakest = i;
            }
        double least = INFINITY;
        const bool too_small = weakest != reading.changes.size();
        for (std::size_t i = 0; i < reading.changes.size() && !too_small; ++i) {
            const change_point& c = reading.changes[i];
            if (!c.ci || c.ci->low > 1 || c.ci->high < 1)
                continue;
            // How far its interval reaches past no change, in halves of its width.
            const double half = (std::log(c.ci->high) - std::log(c.ci->low)) / 2;
            const double sureness = half > 0 ? std::fabs(std::log(c.ratio)) / half : 0;
            if (sureness < least) {
                least = sureness;
                weakest = i;
            }
        }
        if (weakest == reading.changes.size())
            return;
        reading.changes.erase(reading.changes.begin() + static_cast<std::ptrdiff_t>(weakest));
        measure_segments(reading, values, logs);
    }
}

} // namespace

double change_penalty(std::size_t runs)
{
    // A short series errs more often than the log of its runs says: more to
    // it below CHANGE_SHORT_UNTIL runs, none beyond, where a change is found
    // often enough already.
    const double n = static_cast<double>(runs);
    const double fading = std::clamp((static_cast<double>(CHANGE_SHORT_UNTIL) - n) / 15, 0.0, 1.0);
    return CHANGE_PENALTY * std::log(n) + CHANGE_PENALTY_SHORT / n * fading;
}

level_change ratio_of_segments(const std::vector<double>& a, const std::vector<double>& b)
{
    level_change change;
    if (a.size() < 2 || b.size() < 2)
        return change;
    const auto moments = [](const std::vector<double>& v, double& mean, double& var) {
        mean = 0;
        for (const double x : v)
            mean += std::log(x);
        mean /= static_cast<double>(v.size());
        var = 0;
        for (const double x : v)
            var += (std::log(x) - mean) * (std::log(x) - mean);
        var /= static_cast<double>(v.size() - 1);
    };
    for (const double x : a)
        if (!(x > 0))
            return change;
    for (const double x : b)
        if (!(x > 0))
            return change;
    double mean_a, var_a, mean_b, var_b;
    moments(a, mean_a, var_a);
    moments(b, mean_b, var_b);
    const double na = static_cast<double>(a.size());
    const double nb = static_cast<double>(b.size());
    const double se2 = var_a / na + var_b / nb;
    change.ratio = std::exp(mean_b - mean_a);
    if (!(se2 > 0)) {
        change.ci = interval{change.ratio, change.ratio};
        return change;
    }
    const double df = se2 * se2
        / ((var_a / na) * (var_a / na) / (na - 1) + (var_b / nb) * (var_b / nb) / (nb - 1));
    const double half = student_t_quantile(0.975, df) * std::sqrt(se2);
    change.ci = interval{std::exp(mean_b - mean_a - half), std::exp(mean_b - mean_a + half)};
    return change;
}

change_reading find_change_points(const std::vector<double>& values, double least_step)
{
    change_reading reading;
    if (values.size() < MIN_RUNS_TO_TELL) {
        reading.too_short = true;
        if (!values.empty())
            reading.segments.push_back({0, values.size() - 1, 0});
    }
    std::vector<double> logs(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!(values[i] > 0) || !std::isfinite(values[i])) {
            reading.unreadable = true;
            return reading;
        }
        logs[i] = std::log(values[i]);
    }
    // The levels and ratios count a far run between two others as its level:
    // one far run would widen an interval until it held no change. A first
    // or last run has one side only to be judged by, which may hold a step.
    std::vector<double> held_logs = logs;
    if (!reading.too_short) {
        const double noise = noise_of(logs.data(), logs.size());
        if (noise > 0) {
            held_logs = without_far_runs(logs, noise);
            for (const std::size_t at : least_cost_starts(held_logs, noise, change_penalty(logs.size())))
                reading.changes.push_back({at, 1, std::nullopt});
        }
    }
    std::vector<double> held(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        if (i == 0 || i + 1 == values.size() || held_logs[i] == logs[i]) {
            held_logs[i] = logs[i];
            held[i] = values[i];
        } else {
            held[i] = std::exp(held_logs[i]);
        }
    measure_segments(reading, held, held_logs);
    drop_changes_that_hold_none(reading, held, held_logs, least_step);
    return reading;
}
