#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Statistics over the rounds of a run: pure functions of the values, no I/O and
// no clocks. Intervals of a run's median make no assumption about the
// distribution; those across runs take the logs of run medians as normal.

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

// The rounds (0-based) whose value lies more than 3 scaled median absolute
// deviations from the median. They are flagged, never dropped. When half the
// rounds or more tie on the median (a millisecond clock does that) the median
// absolute deviation is 0 and would call nothing or everything far; then a
// round's yardstick is the mean absolute deviation of the other rounds (the
// far round would swell its own), scaled to a standard deviation and never
// less than one step of the clock, the least gap between two values. A round
// whose others all tie has no spread to be measured against: not far.
std::vector<std::size_t> outliers(const std::vector<double>& values);

// Drift within a run: consecutive rounds, first to last (0-based), whose level
// sits off the other rounds', as when the machine got busier (or quieter)
// partway through. One finding, not a list of far rounds. ratio is the
// median of those rounds over the median of the others (0 when that is 0).
struct level_shift {
    std::size_t first = 0;
    std::size_t last = 0;
    double ratio = 0;
};

// Fewer rounds than this off the rest, consecutive, are far rounds, each named;
// and the rest must have as many for a level to be seen apart from them.
inline constexpr std::size_t MIN_SHIFT_ROUNDS = 3;
// The search tries every span, a number of tries that grows as the square of
// the rounds: beyond this many rounds it is not made.
inline constexpr std::size_t MAX_ROUNDS_FOR_SHIFT = 2000;

// The span of rounds whose level moved, if one did. The split into a span and
// the rest is the one that leaves the least squared deviation from the two
// levels, found on the rounds each replaced by the median of it and its
// neighbours (so that one far round cannot draw the split to itself). It is
// kept when the two medians lie more than 4 standard deviations of a round
// apart, that deviation judged from the differences of successive rounds
// (which a shift changes in one or two places only), and no round of the span
// sits with the rest. When the level moved once and stayed, the span is from
// the move to the last round.
std::optional<level_shift> find_level_shift(const std::vector<double>& values);

// The rounds far from their own level: outliers once the shift is taken out,
// so that neither the shifted rounds nor the others are called far for it.
std::vector<std::size_t> outliers(const std::vector<double>& values, const level_shift& shift);

struct summary {
    std::size_t n = 0;
    double median = 0;
    double min = 0;
    double max = 0;
    std::optional<interval> ci;
    std::vector<std::size_t> outliers; // far from their own level, when the level shifted
    std::optional<level_shift> drift;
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

// When --rounds auto may stop: the values so far are of one figure, a value a
// round, in the order the rounds ran. A narrow interval is as often off the
// median as a wide one, so stopping the first time the 95% interval is within
// the precision picks the narrow ones and misses more: they held the median
// only 91-93% of the time. Asking for a 99% interval, or for the condition to
// hold some rounds running, still leaves about 95.2% at 5% noise and 2%
// precision, since the luck stays in the rounds judged. So the judging is kept
// apart from most of what is reported: the precision is judged from the first
// quarter of the rounds, its 95% interval's half width narrowed by sqrt(4)
// for four times the rounds, and three quarters of the rounds reported were
// drawn after it. All the rounds' own 95% interval must be within the
// precision too, as the run reports it. Simulated, the reported interval then
// holds the median 95.6-97.8% of the time at 2-5% noise a round and 2-3%
// precision, for about 1.5 times the rounds at 5% noise, never fewer than 24.
inline constexpr std::size_t PRECISION_JUDGED_ON = 4; // the first 1/4 of the rounds
// The fewest rounds a run can stop by precision after: a quarter of them must
// give an interval of their own.
inline constexpr std::size_t MIN_ROUNDS_TO_STOP = PRECISION_JUDGED_ON * MIN_ROUNDS_FOR_INTERVAL;
bool precise_enough(const std::vector<double>& values, double precision_percent);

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

// What a level ratio rests on, in words for a note: the assumed drift when it
// was assumed, and when the interval holds 1, how many runs a side would let
// a difference the size of the one seen tell. Empty when there is nothing to add.
std::string level_ratio_note(const level_ratio& r);
