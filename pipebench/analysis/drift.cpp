#include "analysis/drift.h"

#include "analysis/intervals.h"

#include <algorithm>
#include <cmath>

namespace {

// How far a round may lie from its level, in standard deviations, before it is
// called far: 3, as in the median absolute deviation's usual rule.
constexpr double FAR = 3;
// The median absolute deviation and the mean absolute deviation, each scaled
// to the standard deviation of a normal sample.
constexpr double MAD_TO_SD = 1.4826;
constexpr double MEAN_DEVIATION_TO_SD = 1.2533;
// How far apart two levels must be, in standard deviations of a round, to be
// told as a shift: more than a far round's 3, since the search tries every
// span and keeps the one that stands out most. Clean runs of 9 rounds then
// show a shift fewer than 1 time in 200, of 30 rounds almost never.
constexpr double SHIFT_DEVIATIONS = 4;

// The clock's step as the values show it: the least gap between two that differ.
double clock_step(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    double step = 0;
    for (std::size_t i = 1; i < values.size(); ++i) {
        const double gap = values[i] - values[i - 1];
        if (gap > 0 && (step == 0 || gap < step))
            step = gap;
    }
    return step;
}

// The rounds far from their level, given each round's deviation from it.
std::vector<std::size_t> far_rounds(const std::vector<double>& deviations, double step)
{
    std::vector<std::size_t> flagged;
    std::vector<double> sizes;
    for (const double d : deviations)
        sizes.push_back(std::fabs(d));
    const double scale = MAD_TO_SD * median(sizes);
    if (scale > 0) {
        for (std::size_t i = 0; i < sizes.size(); ++i)
            if (sizes[i] > FAR * scale)
                flagged.push_back(i);
        return flagged;
    }
    double total = 0;
    for (const double d : sizes)
        total += d;
    const double others_n = static_cast<double>(sizes.size() - 1);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const double others = total - sizes[i];
        if (others <= 0)
            continue;
        const double yardstick = std::max(MEAN_DEVIATION_TO_SD * others / others_n, step);
        if (sizes[i] > FAR * yardstick)
            flagged.push_back(i);
    }
    return flagged;
}

} // namespace

std::vector<std::size_t> outliers(const std::vector<double>& values)
{
    if (values.size() < 3)
        return {};
    const double mid = median(values);
    std::vector<double> deviations;
    for (const double v : values)
        deviations.push_back(v - mid);
    return far_rounds(deviations, clock_step(values));
}

namespace {

bool in_span(std::size_t i, const level_shift& shift)
{
    return i >= shift.first && i <= shift.last;
}

// Each round's deviation from the median of its side of the shift.
std::vector<double> deviations_from_levels(
    const std::vector<double>& values, const level_shift& shift, double& span_level, double& rest_level)
{
    std::vector<double> span;
    std::vector<double> rest;
    for (std::size_t i = 0; i < values.size(); ++i)
        (in_span(i, shift) ? span : rest).push_back(values[i]);
    span_level = median(span);
    rest_level = median(rest);
    std::vector<double> deviations;
    for (std::size_t i = 0; i < values.size(); ++i)
        deviations.push_back(values[i] - (in_span(i, shift) ? span_level : rest_level));
    return deviations;
}

// The standard deviation of a round from the differences of successive rounds,
// which a shifted level changes in one or two places only: their mean size
// times sqrt(pi) / 2, each size first held to 3 times the median size so that
// a level's step (or a far round) counts little. The mean, not the median,
// since a run has few rounds to spare. Never less than the clock's step.
double noise_from_successive(const std::vector<double>& values, double step)
{
    std::vector<double> sizes;
    for (std::size_t i = 1; i < values.size(); ++i)
        sizes.push_back(std::fabs(values[i] - values[i - 1]));
    const double cap = 3 * median(sizes);
    double total = 0;
    for (const double d : sizes)
        total += cap > 0 ? std::min(d, cap) : d;
    return std::max(std::sqrt(std::acos(-1.0)) / 2 * total / static_cast<double>(sizes.size()), step);
}

// Each value as the median of it and its neighbours: a single far round is
// gone, while a level that holds for two rounds or more stays as it was.
std::vector<double> smoothed(const std::vector<double>& values)
{
    const std::size_t n = values.size();
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t from = i == 0 ? 0 : i + 1 == n ? n - 3 : i - 1;
        const double a = values[from];
        const double b = values[from + 1];
        const double c = values[from + 2];
        out[i] = std::max(std::min(a, b), std::min(std::max(a, b), c));
    }
    return out;
}

} // namespace

std::optional<level_shift> find_level_shift(const std::vector<double>& values)
{
    const std::size_t n = values.size();
    if (n < 2 * MIN_SHIFT_ROUNDS || n > MAX_ROUNDS_FOR_SHIFT)
        return std::nullopt;
    // The split is searched for on the smoothed rounds, less their median, so
    // that a far round cannot draw it to itself.
    const std::vector<double> smooth = smoothed(values);
    const double mid = median(smooth);
    std::vector<double> sum(n + 1, 0);
    std::vector<double> squares(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const double d = smooth[i] - mid;
        sum[i + 1] = sum[i] + d;
        squares[i + 1] = squares[i] + d * d;
    }
    const auto scatter = [](double s, double q, double count) { return q - s * s / count; };
    // Every span that does not start at the first round: one that does is the
    // rest of a span that runs to the last.
    std::optional<level_shift> best;
    double least = 0;
    const double nd = static_cast<double>(n);
    for (std::size_t first = 1; first + MIN_SHIFT_ROUNDS <= n; ++first)
        for (std::size_t last = first + MIN_SHIFT_ROUNDS - 1; last < n; ++last) {
            const std::size_t count = last - first + 1;
            if (n - count < MIN_SHIFT_ROUNDS)
                break;
            const double s = sum[last + 1] - sum[first];
            const double q = squares[last + 1] - squares[first];
            const double cd = static_cast<double>(count);
            const double cost = scatter(s, q, cd) + scatter(sum[n] - s, squares[n] - q, nd - cd);
            if (!best || cost < least) {
                best = level_shift{first, last, 0};
                least = cost;
            }
        }
    if (!best)
        return std::nullopt;

    // Kept when the two levels, on the rounds as they were, lie more than
    // SHIFT_DEVIATIONS standard deviations of a round apart, and no round of
    // the span sits with the rest: each is nearer its own level, or else far
    // from the rest's level too (a far round within the span).
    double span_level = 0;
    double rest_level = 0;
    deviations_from_levels(values, *best, span_level, rest_level);
    const double noise = noise_from_successive(values, clock_step(values));
    if (!(std::fabs(span_level - rest_level) > SHIFT_DEVIATIONS * noise))
        return std::nullopt;
    for (std::size_t i = best->first; i <= best->last; ++i) {
        const double from_rest = std::fabs(values[i] - rest_level);
        if (std::fabs(values[i] - span_level) >= from_rest && from_rest <= FAR * noise)
            return std::nullopt;
    }
    best->ratio = rest_level != 0 ? span_level / rest_level : 0;
    return best;
}

std::vector<std::size_t> outliers(const std::vector<double>& values, const level_shift& shift)
{
    if (values.size() < 3 || shift.last >= values.size() || shift.first > shift.last)
        return outliers(values);
    double span_level = 0;
    double rest_level = 0;
    return far_rounds(deviations_from_levels(values, shift, span_level, rest_level), clock_step(values));
}

namespace {

// Each value's rank among them, 0-based, ties sharing their mean rank.
std::vector<double> ranks_of(const std::vector<double>& values)
{
    const std::size_t n = values.size();
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
    std::vector<double> rank(n);
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i;
        while (j + 1 < n && values[order[j + 1]] == values[order[i]])
            ++j;
        for (std::size_t k = i; k <= j; ++k)
            rank[order[k]] = static_cast<double>(i + j) / 2;
        i = j + 1;
    }
    return rank;
}

// Each value's rank less the mean rank, and their sum of squares.
struct centred_ranks {
    std::vector<double> at;
    double spread = 0;
};

centred_ranks centred_ranks_of(const std::vector<double>& values)
{
    centred_ranks c{ranks_of(values), 0};
    const double mean = static_cast<double>(values.size() - 1) / 2;
    for (double& r : c.at) {
        r -= mean;
        c.spread += r * r;
    }
    return c;
}

} // namespace

serial_drift serial_dependence(const std::vector<double>& values)
{
    serial_drift d;
    const std::size_t n = values.size();
    if (n < 2)
        return d;
    // Ranks, so that one far round weighs no more than any other.
    const centred_ranks rank = centred_ranks_of(values);
    if (rank.spread == 0)
        return d;
    double lagged = 0;
    for (std::size_t i = 0; i + 1 < n; ++i)
        lagged += rank.at[i] * rank.at[i + 1];
    const double nd = static_cast<double>(n);
    d.correlation = lagged / rank.spread;
    const auto half = static_cast<std::ptrdiff_t>(n / 2);
    const double first = median(std::vector<double>(values.begin(), values.begin() + half));
    d.halves_ratio = first == 0 ? 0 : median(std::vector<double>(values.begin() + half, values.end())) / first;
    // Independent rounds: about normal, mean -1/n, deviation 1/sqrt(n); the
    // one-sided 1% point of the normal is 2.326.
    d.found = n >= MIN_ROUNDS_FOR_SERIAL && d.correlation + 1 / nd > 2.326 / std::sqrt(nd);
    return d;
}

steady_trend rank_trend(const std::vector<double>& values)
{
    steady_trend t;
    const std::size_t n = values.size();
    if (n < 3)
        return t;
    const centred_ranks rank = centred_ranks_of(values);
    if (rank.spread == 0)
        return t;
    const double mean = static_cast<double>(n - 1) / 2;
    double across = 0;
    double order_spread = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double at = static_cast<double>(i) - mean;
        across += at * rank.at[i];
        order_spread += at * at;
    }
    t.correlation = across / std::sqrt(rank.spread * order_spread);
    const double nd = static_cast<double>(n);
    // Spearman's correlation of independent rounds, taken as Student's t on
    // n - 2 degrees of freedom: close at 12 rounds and more. Beyond what they
    // give 1 time in 200, so that with the level shift and the lag-one test
    // beside it independent rounds are said to drift at most 1 time in 100.
    const double r = std::min(std::fabs(t.correlation), 0.999999);
    const double stat = r * std::sqrt((nd - 2) / (1 - r * r));
    t.found = n >= MIN_ROUNDS_FOR_SERIAL && stat > student_t_quantile(0.9975, nd - 2);
    if (std::all_of(values.begin(), values.end(), [](double v) { return v > 0; }) && n <= MAX_ROUNDS_FOR_SHIFT) {
        std::vector<double> slopes;
        slopes.reserve(n * (n - 1) / 2);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j)
                slopes.push_back((std::log(values[j]) - std::log(values[i])) / static_cast<double>(j - i));
        t.ratio = std::exp(median(std::move(slopes)) * (nd - 1));
    }
    return t;
}

double moved_over(const std::vector<double>& values, std::size_t first, std::size_t last)
{
    if (first > last || last >= values.size() || last - first + 1 == values.size())
        return 0;
    const auto from = values.begin() + static_cast<std::ptrdiff_t>(first);
    const auto to = values.begin() + static_cast<std::ptrdiff_t>(last) + 1;
    std::vector<double> rest(values.begin(), from);
    rest.insert(rest.end(), to, values.end());
    const double inside = median(std::vector<double>(from, to));
    const double outside = median(std::move(rest));
    return inside > 0 && outside > 0 ? std::log(inside / outside) : 0;
}
