#include "analysis/intervals.h"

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
