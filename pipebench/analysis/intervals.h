#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

// Intervals of a median over a fixed number of rounds (the binomial one), and
// the quantiles they and the comparisons across runs take. Pure functions of
// the values, no I/O and no clocks, no assumption on the distribution.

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
// freedom (df need not be whole: Welch's is not). NaN unless 0 < p < 1 and df > 0.
double normal_quantile(double p);
double student_t_quantile(double p, double df);
