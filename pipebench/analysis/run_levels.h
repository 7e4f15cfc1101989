#pragma once

#include "analysis/intervals.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// A 95% percentile-bootstrap interval of median(b) / median(a) for two
// independent samples. Deterministic: the same samples give the same interval.
std::optional<interval> bootstrap_ratio_of_medians(const std::vector<double>& a, const std::vector<double>& b,
    std::uint64_t seed = 0x9E3779B97F4A7C15ULL, int resamples = 10000);

// Comparing runs, not rounds. A run's level moves from run to run (on this
// machine by about 5%, sometimes more) while its rounds agree closely, so
// rounds resampled within one run a side understate how far two runs can
// differ with nothing changed. The unit here is the run: its median.

// The assumed run-to-run drift, as the standard deviation of the logarithm of a
// run's level (5%, as measured on this machine), for when one run a side
// cannot show it.
inline constexpr double ASSUMED_RUN_DRIFT = 0.05;

// How much that assumption is trusted: as much as a drift measured from 11
// runs, so the interval takes Student's t with 10 degrees of freedom rather
// than the normal. Drift here sometimes runs larger than its usual 5%.
inline constexpr double ASSUMED_DRIFT_DEGREES_OF_FREEDOM = 10;

enum class drift_source {
    measured, // from the spread of the run medians, two or more runs a side
    assumed,  // ASSUMED_RUN_DRIFT (or the one given): one run on a side
};

struct level_ratio {
    double ratio = 0;  // other / base: the ratio of the geometric means of the run medians
    interval ci{};     // its 95% interval
    std::size_t base_runs = 0;
    std::size_t other_runs = 0;
    drift_source drift = drift_source::assumed;
    double assumed_drift = 0;       // the drift it rests on when assumed; 0 when measured
    double run_spread = 0;          // standard deviation of the log of one run's median: drift and noise
    double degrees_of_freedom = 0;  // of the t quantile the interval took
};

// The ratio of a figure's level in other_runs to base_runs, each run its rounds'
// values, with a 95% interval that counts both the noise within runs and the
// drift between them. Two or more runs a side: a random-effects interval on the
// log run medians (Welch). One run on either side: the assumed drift, in
// quadrature with each median's own uncertainty. None without runs, or with a
// run that has no rounds or a median that is not positive, or (drift assumed) a
// run of fewer than MIN_ROUNDS_FOR_INTERVAL rounds.
std::optional<level_ratio> ratio_of_levels(const std::vector<std::vector<double>>& base_runs,
    const std::vector<std::vector<double>>& other_runs, double assumed_drift = ASSUMED_RUN_DRIFT);

// How many runs a side would tell a level ratio this far from 1 (4 times in 5,
// at 95%) when one run's log level has run_spread as its standard deviation.
// At least 2, since one run a side cannot see the drift; none for a ratio of 1
// or one that would need more than MAX_RUNS_TO_TELL.
inline constexpr std::size_t MAX_RUNS_TO_TELL = 1000;
std::optional<std::size_t> runs_a_side_to_tell(double ratio, double run_spread);
