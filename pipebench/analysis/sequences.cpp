#include "analysis/sequences.h"

#include "analysis/drift.h"

#include <algorithm>
#include <cmath>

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
    // Asked for every prefix of every series each round: the counts at 95%
    // and at a ratio's 97.5% are kept once worked out, for as many rounds as a
    // run is likely to count.
    static std::vector<std::size_t> at_95;
    static std::vector<std::size_t> at_ratio;
    std::vector<std::size_t>* kept = confidence == 0.95 ? &at_95 : confidence == RATIO_PART_CONFIDENCE ? &at_ratio : nullptr;
    std::size_t a = 0;
    if (kept && n < 100000) {
        while (kept->size() <= n)
            kept->push_back(least_kept_count(kept->size(), confidence));
        a = (*kept)[n];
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

// K of the kept means after t rounds, |mean - m| <= sqrt(K V / (t (t - K)))
// with V the sum of squares about the mean: where the martingale reaches its
// limit; none while t <= K (every m kept).
std::optional<double> kept_share(std::size_t t, double confidence)
{
    if (t < 2)
        return std::nullopt;
    const double n = static_cast<double>(t);
    const double c = MEAN_SEQUENCE_PRIOR;
    // (Q / (Q - S^2 / (c + t)))^(t / 2) < limit sqrt((c + t) / c), as B.
    const double log_b = (2 * -std::log(1 - confidence) + std::log((c + n) / c)) / n;
    const double k = (c + n) * -std::expm1(-log_b);
    if (!(n > k))
        return std::nullopt;
    return k;
}

} // namespace

std::optional<double> mean_sequence_half_width(std::size_t t, double sd, double confidence)
{
    const auto k = kept_share(t, confidence);
    if (!k)
        return std::nullopt;
    const double n = static_cast<double>(t);
    return std::sqrt(*k * sd * sd * (n - 1) / (n * (n - *k)));
}

std::optional<interval> mean_sequence_interval(const std::vector<double>& values, double confidence)
{
    std::optional<interval> kept;
    std::optional<interval> last;
    double sum = 0;
    double squares = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!(values[i] > 0))
            return std::nullopt;
        const double x = std::log(values[i]);
        sum += x;
        squares += x * x;
        const std::size_t t = i + 1;
        const auto k = kept_share(t, confidence);
        if (!k)
            continue;
        const double n = static_cast<double>(t);
        const double mean = sum / n;
        const double about = std::max(0.0, squares - n * mean * mean);
        const double half = std::sqrt(*k * about / (n * (n - *k)));
        last = interval{mean - half, mean + half};
        kept = kept ? interval{std::max(kept->low, last->low), std::min(kept->high, last->high)} : *last;
    }
    if (!kept)
        return std::nullopt;
    // As the median's: a level that moved is no one mean to intersect about.
    const double mid = std::log(median(values));
    if (kept->low > kept->high || serial_dependence(values).found)
        kept = last;
    return interval{std::exp(std::min(kept->low, mid)), std::exp(std::max(kept->high, mid))};
}

std::optional<interval> ratio_sequence_interval(const std::vector<double>& values)
{
    const auto by_mean = mean_sequence_interval(values, RATIO_PART_CONFIDENCE);
    const auto by_median = median_sequence_interval(values, RATIO_PART_CONFIDENCE);
    if (!by_mean || !by_median)
        return by_mean ? by_mean : by_median;
    const interval both{std::max(by_mean->low, by_median->low), std::min(by_mean->high, by_median->high)};
    if (both.low <= both.high)
        return both;
    return interval{std::min(by_mean->low, by_median->low), std::max(by_mean->high, by_median->high)};
}
