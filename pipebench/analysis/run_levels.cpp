#include "analysis/run_levels.h"

#include <algorithm>
#include <cmath>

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
