#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Statistics over the rounds of a run: pure functions of the values, no I/O and
// no clocks. Intervals make no assumption about the distribution.

struct interval {
    double low;
    double high;
};

// Fewer rounds than this give no 95% interval of a median.
inline constexpr std::size_t MIN_ROUNDS_FOR_INTERVAL = 6;

double median(std::vector<double> values);

// The 0-based ranks (in sorted order) of the narrowest symmetric pair of order
// statistics that holds the median with at least the given confidence (95%
// unless told): the binomial interval. None for fewer than
// MIN_ROUNDS_FOR_INTERVAL values, or too few for that confidence.
std::optional<std::pair<std::size_t, std::size_t>> median_ranks(std::size_t n, double confidence = 0.95);

// The chance that the interval median_ranks(n) gives holds the median: at least
// the confidence asked, and more, since ranks are whole. 0 with no interval.
double median_ranks_coverage(std::size_t n, double confidence = 0.95);

std::optional<interval> median_interval(std::vector<double> values, double confidence = 0.95);

// The p-quantile of the standard normal and of Student's t with df degrees of
// freedom (df need not be whole: Welch's is not). For 0 < p < 1 and df > 0.
double normal_quantile(double p);
double student_t_quantile(double p, double df);

// The rounds (0-based) whose value lies more than 3 scaled median absolute
// deviations from the median. They are flagged, never dropped.
std::vector<std::size_t> outliers(const std::vector<double>& values);

struct summary {
    std::size_t n = 0;
    double median = 0;
    double min = 0;
    double max = 0;
    std::optional<interval> ci;
    std::vector<std::size_t> outliers;
};

summary summarize(const std::vector<double>& values);

// What a ratio of times (or of anything where less is better) says.
enum class verdict { less, more, no_difference, too_few_rounds };
verdict judge(const summary& ratio);
verdict judge(const std::optional<interval>& ratio_ci);

// For a time: "faster", "slower", "no difference at this noise", "too few rounds
// for an interval"; for a quantity where more is better, "higher" and "lower".
std::string verdict_words(verdict v, bool more_is_better = false);

// Half the width of what is known about the median: half the interval, else half
// the range, else 0 for a single value.
double uncertainty(const summary& s);

// The interval's half width relative to the median, in percent; none without one.
std::optional<double> relative_half_width(const summary& s);

// A 95% percentile-bootstrap interval of median(b) / median(a) for two
// independent samples. Deterministic: the same samples give the same interval.
std::optional<interval> bootstrap_ratio_of_medians(const std::vector<double>& a, const std::vector<double>& b,
    std::uint64_t seed = 0x9E3779B97F4A7C15ULL, int resamples = 10000);

