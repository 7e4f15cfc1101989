#include "analysis/stats.h"

#include <algorithm>
#include <cmath>

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

namespace {

// The largest k for which the k-th smallest to the k-th largest of n values
// hold the median with at least the given confidence, and the chance that they
// miss it, 2 P(X < k) with X ~ Binomial(n, 1/2). k is 0 when no pair does.
std::pair<std::size_t, double> binomial_rank(std::size_t n, double confidence)
{
    const double nd = static_cast<double>(n);
    double below = 0; // P(X <= j - 1) before step j
    std::size_t k = 0;
    double miss = 1;
    for (std::size_t j = 0; j < n / 2; ++j) {
        const double jd = static_cast<double>(j);
        below += std::exp(std::lgamma(nd + 1) - std::lgamma(jd + 1) - std::lgamma(nd - jd + 1) - nd * std::log(2.0));
        if (2 * below > 1 - confidence)
            break;
        k = j + 1;
        miss = 2 * below;
    }
    return {k, miss};
}

} // namespace

std::optional<std::pair<std::size_t, std::size_t>> median_ranks(std::size_t n, double confidence)
{
    if (n < MIN_ROUNDS_FOR_INTERVAL)
        return std::nullopt;
    // The interval from the k-th smallest to the k-th largest misses the median
    // with probability 2 P(X < k), X ~ Binomial(n, 1/2); take the largest k for
    // which that is at most 1 - confidence.
    const std::size_t k = binomial_rank(n, confidence).first;
    if (k == 0)
        return std::nullopt;
    return std::make_pair(k - 1, n - k);
}

double median_ranks_coverage(std::size_t n, double confidence)
{
    if (!median_ranks(n, confidence))
        return 0;
    return 1 - binomial_rank(n, confidence).second;
}

std::optional<interval> median_interval(std::vector<double> values, double confidence)
{
    const auto ranks = median_ranks(values.size(), confidence);
    if (!ranks)
        return std::nullopt;
    std::sort(values.begin(), values.end());
    return interval{values[ranks->first], values[ranks->second]};
}

namespace {

// The regularized incomplete beta function I_x(a, b), by its continued fraction
// (Lentz's method), turned around where that converges slowly.
double incomplete_beta(double a, double b, double x)
{
    if (x <= 0)
        return 0;
    if (x >= 1)
        return 1;
    if (x > (a + 1) / (a + b + 2))
        return 1 - incomplete_beta(b, a, 1 - x);
    const double front
        = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x)) / a;
    const double tiny = 1e-300;
    double c = 1;
    double d = 1 - (a + b) * x / (a + 1);
    d = 1 / (std::fabs(d) < tiny ? tiny : d);
    double f = d;
    for (int m = 1; m <= 300; ++m) {
        const double md = m;
        // The even step, then the odd one, of the fraction's terms.
        for (const double term : {md * (b - md) * x / ((a + 2 * md - 1) * (a + 2 * md)),
                 -(a + md) * (a + b + md) * x / ((a + 2 * md) * (a + 2 * md + 1))}) {
            d = 1 + term * d;
            d = 1 / (std::fabs(d) < tiny ? tiny : d);
            c = 1 + term / c;
            c = std::fabs(c) < tiny ? tiny : c;
            f *= c * d;
        }
        if (std::fabs(c * d - 1) < 1e-15)
            break;
    }
    return front * f;
}

double student_t_cdf(double t, double df)
{
    const double tail = 0.5 * incomplete_beta(df / 2, 0.5, df / (df + t * t));
    return t > 0 ? 1 - tail : tail;
}

// The x at which an increasing cdf reaches p: Newton's steps on its density,
// kept inside a bracket that halves whenever a step would leave it.
template <typename Cdf, typename Density>
double invert(Cdf cdf, Density density, double p)
{
    double low = -1;
    double high = 1;
    while (cdf(low) > p)
        low *= 2;
    while (cdf(high) < p)
        high *= 2;
    double x = 0;
    for (int i = 0; i < 200; ++i) {
        const double gap = cdf(x) - p;
        if (gap == 0)
            break;
        (gap < 0 ? low : high) = x;
        const double newton = x - gap / density(x);
        const double next_x = newton > low && newton < high ? newton : (low + high) / 2;
        const bool settled = std::fabs(next_x - x) <= 1e-13 * std::max(1.0, std::fabs(x));
        x = next_x;
        if (settled)
            break;
    }
    return x;
}

} // namespace

double normal_quantile(double p)
{
    if (!(p > 0 && p < 1))
        return std::nan("");
    return invert([](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); },
        [](double x) { return std::exp(-x * x / 2) / std::sqrt(2 * std::acos(-1.0)); }, p);
}

double student_t_quantile(double p, double df)
{
    if (!(p > 0 && p < 1) || !(df > 0))
        return std::nan("");
    // Beyond a million degrees of freedom t and the normal agree to many digits.
    if (df > 1e6)
        return normal_quantile(p);
    const double scale = std::lgamma((df + 1) / 2) - std::lgamma(df / 2) - std::log(df * std::acos(-1.0)) / 2;
    return invert([df](double t) { return student_t_cdf(t, df); },
        [df, scale](double t) { return std::exp(scale - (df + 1) / 2 * std::log1p(t * t / df)); }, p);
}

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

summary summarize(const std::vector<double>& values, rounds_kind kind)
{
    summary s;
    s.n = values.size();
    if (values.empty())
        return s;
    s.median = median(values);
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    s.min = *lo;
    s.max = *hi;
    s.sequential = kind == rounds_kind::until_precise;
    s.ci = s.sequential ? median_sequence_interval(values) : median_interval(values);
    s.serial = serial_dependence(values);
    s.trend = rank_trend(values);
    s.drift = find_level_shift(values);
    s.outliers = s.drift ? outliers(values, *s.drift) : outliers(values);
    return s;
}

verdict judge(const summary& ratio)
{
    return judge(ratio.ci);
}

verdict judge(const std::optional<interval>& ratio_ci)
{
    if (!ratio_ci)
        return verdict::too_few_rounds;
    if (ratio_ci->high < 1)
        return verdict::less;
    if (ratio_ci->low > 1)
        return verdict::more;
    return verdict::no_difference;
}

std::string verdict_words(verdict v, bool more_is_better)
{
    switch (v) {
    case verdict::less:
        return more_is_better ? "lower" : "faster";
    case verdict::more:
        return more_is_better ? "higher" : "slower";
    case verdict::no_difference:
        return "no difference at this noise";
    case verdict::too_few_rounds:
        break;
    }
    return "too few rounds for an interval";
}

double uncertainty(const summary& s)
{
    if (s.ci)
        return (s.ci->high - s.ci->low) / 2;
    return (s.max - s.min) / 2;
}

std::optional<double> relative_half_width(const summary& s)
{
    if (!s.ci || s.median == 0)
        return std::nullopt;
    return 100 * (s.ci->high - s.ci->low) / 2 / std::fabs(s.median);
}

namespace {

// log of the test martingale after n signs, s of them below the candidate:
// the Beta(r, r) mixture of Bernoulli likelihoods over that of one half.
double log_sign_martingale(std::size_t n, std::size_t s)
{
    const double r = SEQUENCE_PRIOR;
    const double below = static_cast<double>(s);
    const double above = static_cast<double>(n - s);
    const auto log_beta = [](double a, double b) { return std::lgamma(a) + std::lgamma(b) - std::lgamma(a + b); };
    return log_beta(r + below, r + above) - log_beta(r, r) + static_cast<double>(n) * std::log(2.0);
}

} // namespace

namespace {

// The least count below a candidate that keeps it after n signs.
std::size_t least_kept_count(std::size_t n, double confidence)
{
    // Counts from a to n - a keep it; the martingale is symmetric and falls
    // towards n / 2: the least count below the limit is found by halving.
    const double limit = -std::log(1 - confidence);
    std::size_t low = 0;       // the martingale is at or above the limit below low
    std::size_t high = n / 2 + 1; // and below it from high on (n / 2 + 1: nowhere)
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (log_sign_martingale(n, mid) >= limit)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

} // namespace

std::optional<std::pair<std::size_t, std::size_t>> median_sequence_ranks(std::size_t n, double confidence)
{
    // Asked for every prefix of every series each round: the 95% counts are
    // kept once worked out, for as many rounds as a run is likely to count.
    static std::vector<std::size_t> at_95;
    std::size_t a = 0;
    if (confidence == 0.95 && n < 100000) {
        while (at_95.size() <= n)
            at_95.push_back(least_kept_count(at_95.size(), 0.95));
        a = at_95[n];
    } else {
        a = least_kept_count(n, confidence);
    }
    if (a == 0 || a > n / 2)
        return std::nullopt;
    return std::make_pair(a - 1, n - a);
}

std::optional<interval> median_sequence_interval(const std::vector<double>& values, double confidence)
{
    // Each prefix's interval, and the intersection of them all, which holds a
    // median that stayed put as well as each does.
    std::vector<double> sorted;
    sorted.reserve(values.size());
    std::optional<interval> kept;
    std::optional<interval> last;
    for (const double v : values) {
        sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), v), v);
        const auto ranks = median_sequence_ranks(sorted.size(), confidence);
        if (!ranks)
            continue;
        last = interval{sorted[ranks->first], sorted[ranks->second]};
        kept = kept ? interval{std::max(kept->low, last->low), std::min(kept->high, last->high)} : *last;
    }
    // A level that moved during the run leaves the intervals of before and
    // after overlapping only at their edges: their intersection would be
    // narrow for that alone (a run here read +-1.0% so, its drain time having
    // gone from 2.6 to 1.5 s). Rounds that follow each other take the latest
    // interval alone.
    // And an intersection that no longer holds the rounds' median would have
    // the interval say one thing and the median another.
    const double mid = median(values);
    if (kept && (kept->low > mid || kept->high < mid || serial_dependence(values).found))
        return last;
    return kept;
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

} // namespace

serial_drift serial_dependence(const std::vector<double>& values)
{
    serial_drift d;
    const std::size_t n = values.size();
    if (n < 2)
        return d;
    // Ranks, so that one far round weighs no more than any other.
    const std::vector<double> rank = ranks_of(values);
    const double mean = static_cast<double>(n - 1) / 2;
    double lagged = 0;
    double spread = 0;
    for (std::size_t i = 0; i < n; ++i) {
        spread += (rank[i] - mean) * (rank[i] - mean);
        if (i + 1 < n)
            lagged += (rank[i] - mean) * (rank[i + 1] - mean);
    }
    if (spread == 0)
        return d;
    const double nd = static_cast<double>(n);
    d.correlation = lagged / spread;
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
    const std::vector<double> rank = ranks_of(values);
    const double mean = static_cast<double>(n - 1) / 2;
    double across = 0;
    double spread = 0;
    double order_spread = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double at = static_cast<double>(i) - mean;
        across += at * (rank[i] - mean);
        spread += (rank[i] - mean) * (rank[i] - mean);
        order_spread += at * at;
    }
    if (spread == 0)
        return t;
    t.correlation = across / std::sqrt(spread * order_spread);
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

namespace {

// splitmix64: small, fast, and the same sequence on every machine.
std::uint64_t next(std::uint64_t& state)
{
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// The median of a resample, drawn into scratch and selected there in place:
// a resample is thrown away once its median is known, so a full sort (and the
// copy median() takes) would be work for nothing, repeated ten thousand times.
double resampled_median(const std::vector<double>& sample, std::uint64_t& state, std::vector<double>& scratch)
{
    scratch.resize(sample.size());
    for (double& v : scratch)
        v = sample[next(state) % sample.size()];
    const std::size_t n = scratch.size();
    const auto upper = scratch.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(scratch.begin(), upper, scratch.end());
    if (n % 2)
        return *upper;
    // nth_element leaves the lower half below upper: its largest is the other middle.
    return (*std::max_element(scratch.begin(), upper) + *upper) / 2;
}

} // namespace

std::optional<interval> bootstrap_ratio_of_medians(const std::vector<double>& a, const std::vector<double>& b,
    std::uint64_t seed, int resamples)
{
    if (a.size() < MIN_ROUNDS_FOR_INTERVAL || b.size() < MIN_ROUNDS_FOR_INTERVAL || resamples < 40)
        return std::nullopt;
    std::uint64_t state = seed;
    std::vector<double> ratios;
    std::vector<double> scratch;
    ratios.reserve(static_cast<std::size_t>(resamples));
    for (int i = 0; i < resamples; ++i) {
        const double base = resampled_median(a, state, scratch);
        const double other = resampled_median(b, state, scratch);
        ratios.push_back(other / base);
    }
    // Only two ranks are wanted: select each rather than sort them all. Memory
    // stays one ratio a resample and one resample's scratch, whatever the rounds.
    const auto at = [&](double q) {
        const auto k = ratios.begin() + std::lround(q * static_cast<double>(ratios.size() - 1));
        std::nth_element(ratios.begin(), k, ratios.end());
        return *k;
    };
    const double low = at(0.025);
    const double high = at(0.975);
    return interval{low, high};
}

namespace {

double mean(const std::vector<double>& v)
{
    double sum = 0;
    for (const double x : v)
        sum += x;
    return sum / static_cast<double>(v.size());
}

// The unbiased sample variance; 0 for fewer than two values.
double variance(const std::vector<double>& v)
{
    if (v.size() < 2)
        return 0;
    const double m = mean(v);
    double sum = 0;
    for (const double x : v)
        sum += (x - m) * (x - m);
    return sum / static_cast<double>(v.size() - 1);
}

// The standard error of the log of a run's median, from its own rounds: the
// binomial interval of the median, taken in logs, is 2 z wide for the normal
// quantile z of its exact coverage. None below MIN_ROUNDS_FOR_INTERVAL rounds.
std::optional<double> log_median_error(const std::vector<double>& run)
{
    const auto ci = median_interval(run);
    if (!ci || ci->low <= 0)
        return std::nullopt;
    const double z = normal_quantile((1 + median_ranks_coverage(run.size())) / 2);
    return (std::log(ci->high) - std::log(ci->low)) / (2 * z);
}

} // namespace

std::optional<level_ratio> ratio_of_levels(const std::vector<std::vector<double>>& base_runs,
    const std::vector<std::vector<double>>& other_runs, double assumed_drift)
{
    if (base_runs.empty() || other_runs.empty())
        return std::nullopt;
    // Levels compare as ratios, so they are taken in logs: a run's log median.
    const auto log_medians = [](const std::vector<std::vector<double>>& runs) -> std::optional<std::vector<double>> {
        std::vector<double> logs;
        for (const auto& run : runs) {
            if (run.empty())
                return std::nullopt;
            const double m = median(run);
            if (!(m > 0) || !std::isfinite(m))
                return std::nullopt;
            logs.push_back(std::log(m));
        }
        return logs;
    };
    const auto base = log_medians(base_runs);
    const auto other = log_medians(other_runs);
    if (!base || !other)
        return std::nullopt;

    level_ratio r;
    r.base_runs = base->size();
    r.other_runs = other->size();
    const double difference = mean(*other) - mean(*base);
    const double nb = static_cast<double>(r.base_runs);
    const double no = static_cast<double>(r.other_runs);
    double error = 0;
    if (r.base_runs >= 2 && r.other_runs >= 2) {
        // The spread of the run medians holds the drift and each median's own
        // noise together, so it is all the interval needs. Welch's variance and
        // degrees of freedom, since two kernels or machines need not drift alike.
        r.drift = drift_source::measured;
        const double vb = variance(*base) / nb;
        const double vo = variance(*other) / no;
        error = std::sqrt(vb + vo);
        const double pooled_df = nb + no - 2;
        r.degrees_of_freedom
            = vb + vo > 0 ? (vb + vo) * (vb + vo) / (vb * vb / (nb - 1) + vo * vo / (no - 1)) : pooled_df;
        r.run_spread = std::sqrt(((nb - 1) * variance(*base) + (no - 1) * variance(*other)) / pooled_df);
    } else {
        // One run on a side shows nothing of the drift: assume it, and add in
        // quadrature each median's uncertainty from its own rounds.
        r.drift = drift_source::assumed;
        r.assumed_drift = assumed_drift;
        r.degrees_of_freedom = ASSUMED_DRIFT_DEGREES_OF_FREEDOM;
        double spread = 0;
        const auto side_variance = [&](const std::vector<std::vector<double>>& runs) -> std::optional<double> {
            double sum = 0;
            for (const auto& run : runs) {
                const auto within = log_median_error(run);
                if (!within)
                    return std::nullopt;
                sum += assumed_drift * assumed_drift + *within * *within;
                spread += assumed_drift * assumed_drift + *within * *within;
            }
            const double n = static_cast<double>(runs.size());
            return sum / (n * n);
        };
        const auto vb = side_variance(base_runs);
        const auto vo = side_variance(other_runs);
        if (!vb || !vo)
            return std::nullopt;
        error = std::sqrt(*vb + *vo);
        r.run_spread = std::sqrt(spread / (nb + no));
    }
    const double t = student_t_quantile(0.975, r.degrees_of_freedom);
    r.ratio = std::exp(difference);
    r.ci = interval{std::exp(difference - t * error), std::exp(difference + t * error)};
    return r;
}

std::optional<std::size_t> runs_a_side_to_tell(double ratio, double run_spread)
{
    if (!(ratio > 0) || !std::isfinite(ratio) || ratio == 1 || !(run_spread >= 0))
        return std::nullopt;
    const double distance = std::fabs(std::log(ratio));
    // With n runs a side the difference of mean log medians has standard error
    // run_spread sqrt(2 / n) on 2n - 2 degrees of freedom; it is told four
    // times in five when the distance is the 95% half width and 0.84 more
    // standard errors (the usual sample-size rule, in t).
    for (std::size_t n = 2; n <= MAX_RUNS_TO_TELL; ++n) {
        const double nd = static_cast<double>(n);
        const double df = 2 * nd - 2;
        const double needed
            = (student_t_quantile(0.975, df) + student_t_quantile(0.8, df)) * run_spread * std::sqrt(2 / nd);
        if (needed <= distance)
            return n;
    }
    return std::nullopt;
}

std::string level_ratio_note(const level_ratio& r)
{
    std::string note;
    if (r.drift == drift_source::assumed)
        note = "rests on an assumed drift of " + std::to_string(std::lround(100 * r.assumed_drift))
            + "% between runs, which a single run cannot show";
    // The difference seen, in whole percent as the note shows it: one that
    // rounds to 0% is none to tell.
    const long shown = std::lround(100 * std::fabs(r.ratio - 1));
    if (r.ci.low <= 1 && r.ci.high >= 1 && shown >= 1) {
        const double told = 1 + (r.ratio > 1 ? 1 : -1) * static_cast<double>(shown) / 100;
        if (const auto n = runs_a_side_to_tell(told, r.run_spread))
            note += (note.empty() ? "" : "; ") + std::to_string(*n) + " runs a side would let a "
                + std::to_string(shown) + "% difference tell";
    }
    return note;
}
