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

// When --rounds auto stops, the interval it reports must hold the median at
// whatever round that is. A fixed-n interval does not: stopping the first time
// it is narrow enough picks the rounds that were narrow by luck (they held the
// median 91-93% of the time). A confidence sequence does: at every round it
// holds the median with 95% at once, so a run may stop on it whenever it likes.
// It is made as the fixed-n interval is, from the signs of the rounds against a
// candidate median: a candidate is kept while a test martingale on those signs
// (the likelihood ratio of a Beta(SEQUENCE_PRIOR, SEQUENCE_PRIOR) mixture of
// Bernoulli rates against one half) stays below 1/(1 - confidence), which by
// Ville's inequality it passes with chance at most 1 - confidence, ever. The
// kept candidates are order statistics between two ranks; what each round
// keeps is intersected with what the rounds before it kept, unless the rounds
// follow each other (serial_dependence): a level that moved is no one median
// to intersect about. No assumption on the distribution; the rounds
// independent given the machine's state.
// A prior of 2 makes it about as wide at 20-50 rounds as a fixed-n interval
// of 1.6-2.0 times fewer rounds; wider priors suit hundreds of rounds.
inline constexpr double SEQUENCE_PRIOR = 2;

// The 0-based ranks of the kept candidates among n values; none when the
// sequence has no finite end yet (fewer than MIN_ROUNDS_TO_STOP values at 95%).
inline constexpr std::size_t MIN_ROUNDS_TO_STOP = 9;
std::optional<std::pair<std::size_t, std::size_t>> median_sequence_ranks(std::size_t n, double confidence = 0.95);

// The confidence sequence's interval after the values, taken in the order the
// rounds ran; none before it has an end.
std::optional<interval> median_sequence_interval(const std::vector<double>& values, double confidence = 0.95);

// Rounds that follow each other: the lag-one correlation of the rounds' ranks,
// which a level that wanders or switches makes positive and rounds drawn
// independently leave near 0 (within about 1/sqrt(n)). found when it is beyond
// what independent rounds give 1 time in 100, at MIN_ROUNDS_FOR_SERIAL or more.
struct serial_drift {
    double correlation = 0;
    double halves_ratio = 0; // the second half's median over the first's
    bool found = false;
};
inline constexpr std::size_t MIN_ROUNDS_FOR_SERIAL = 12;
serial_drift serial_dependence(const std::vector<double>& values);

// A steady rise or fall through the run: the rank correlation of the rounds
// with their order (Spearman's), which a level that climbs round by round makes
// large where the rounds' lag-one correlation and a split into two levels see
// little of it. found when beyond what independent rounds give 1 time in 200
// (either way), at MIN_ROUNDS_FOR_SERIAL or more. ratio: the level at the last
// round over the level at the first, from the median of the slopes of the
// logs between every two rounds (Theil and Sen's), which a far round cannot
// tilt; 0 where a value is not positive.
struct steady_trend {
    double correlation = 0;
    double ratio = 0;
    bool found = false;
};
steady_trend rank_trend(const std::vector<double>& values);

// How far a series moved over the rounds first to last (0-based): the median of
// those rounds over the median of the others, as a log; 0 where it cannot say.
double moved_over(const std::vector<double>& values, std::size_t first, std::size_t last);

struct summary {
    std::size_t n = 0;
    double median = 0;
    double min = 0;
    double max = 0;
    std::optional<interval> ci;
    std::vector<std::size_t> outliers; // far from their own level, when the level shifted
    std::optional<level_shift> drift;
    serial_drift serial;
    steady_trend trend;
    bool sequential = false; // the interval is the confidence sequence's
};

// Which interval a summary gives: a fixed number of rounds takes the fixed-n
// one; rounds that ended when they were precise enough, the sequence's.
enum class rounds_kind { fixed, until_precise };

summary summarize(const std::vector<double>& values, rounds_kind kind = rounds_kind::fixed);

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
