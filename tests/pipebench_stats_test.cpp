// The statistics of the rounds and a run's analysis: tables of cases and
// simulations, no pipes.

#include "analysis/comparison.h"
#include "analysis/run_analysis.h"
#include "analysis/stats.h"
#include "model/record.h"
#include "model/outside_text.h"
#include "model/units.h"
#include "views/run_view.h"

#include "run_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// Checks the statistics behind a run's report, from raw rounds to the sentences a reader sees. The
// first tests feed literal samples to the plain functions: ranks of the median's interval,
// summaries, outliers, verdicts and a bootstrapped ratio. The later ones build a run_record,
// through record_with or round by round with add and add_ratio, pass it to analyse and compare its
// comparisons and noise lines with expected text. Wording, rounding and the place of some lines in
// the list are therefore part of what is tested. The drift simulation draws from one seeded random
// stream, so the order of its draws matters too.
TEST(Stats, MedianRanksAreTheBinomialInterval)
{
    // n, then the 0-based ranks of the lower and upper ends; no interval below 6.
    const struct {
        std::size_t n;
        // The ranks mirror each other and add up to n - 1. With lower rank l the interval misses
        // the median with chance 2 * P(X <= l), X being the heads in n fair tosses. For n = 10, l
        // = 1 gives 2 * 11/1024, about 2.1%, while l = 2 would give 2 * 56/1024, about 10.9%, over
        // the 5% allowed. For n = 5 even l = 0 misses 2/32, or 6.25%, hence no interval.
        std::optional<std::pair<std::size_t, std::size_t>> ranks;
    } cases[] = {
        {1, std::nullopt}, {5, std::nullopt}, {6, std::pair<std::size_t, std::size_t>{0, 5}},
        {9, std::pair<std::size_t, std::size_t>{1, 7}}, {10, std::pair<std::size_t, std::size_t>{1, 8}},
        {15, std::pair<std::size_t, std::size_t>{3, 11}}, {20, std::pair<std::size_t, std::size_t>{5, 14}},
        {50, std::pair<std::size_t, std::size_t>{17, 32}}, {100, std::pair<std::size_t, std::size_t>{39, 60}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(median_ranks(c.n), c.ranks) << "n = " << c.n;
}

TEST(Stats, SummaryOfRounds)
{
    // The input is out of order on purpose, as ranks only mean something once the values are
    // sorted. Ten values have ranks 1 and 8, which here hold 2 and 9, and the median is the mean
    // of 5 and 6.
    const summary s = summarize({5, 1, 4, 2, 3, 6, 8, 7, 10, 9});
    EXPECT_EQ(s.n, 10u);
    EXPECT_DOUBLE_EQ(s.median, 5.5);
    EXPECT_DOUBLE_EQ(s.min, 1);
    EXPECT_DOUBLE_EQ(s.max, 10);
    ASSERT_TRUE(s.ci);
    EXPECT_DOUBLE_EQ(s.ci->low, 2);
    EXPECT_DOUBLE_EQ(s.ci->high, 9);
    EXPECT_TRUE(s.outliers.empty());

    EXPECT_FALSE(summarize({1, 2, 3, 4, 5}).ci);
    // An empty sample must give a summary with a count of zero rather than fail.
    EXPECT_EQ(summarize({}).n, 0u);
}

TEST(Stats, OutliersAreFlaggedNotDropped)
{
    const struct {
        std::vector<double> values;
        // Positions in the input as given, not in sorted order; the noise lines turn them into
        // round numbers.
        std::vector<std::size_t> flagged;
    } cases[] = {
        {{1.0, 1.01, 0.99, 1.02, 0.98, 1.0, 2.5}, {6}},
        {{0.2, 1.0, 1.01, 0.99, 1.02, 0.98, 1.0}, {0}},
        {TEN_TIMES, {}},
        // Most rounds alike: no spread to measure against, so nothing is called far.
        {{1, 1, 1, 1, 1, 9}, {}},
        {{1, 50}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outliers(c.values), c.flagged);
        // A flagged value still counts in the summary, so flagging must not shrink n.
        EXPECT_EQ(summarize(c.values).n, c.values.size());
    }
}

TEST(Stats, VerdictsFromTheInterval)
{
    // The intervals are of a ratio, so 1 means no change. An interval that merely touches 1, such
    // as 1.00 to 1.05, is still no difference; a verdict needs both ends strictly on one side.
    const struct {
        std::optional<interval> ci;
        verdict v;
        std::string time_words;
        std::string quantity_words;
    } cases[] = {
        {interval{0.80, 0.90}, verdict::less, "faster", "lower"},
        {interval{1.10, 1.20}, verdict::more, "slower", "higher"},
        {interval{0.95, 1.05}, verdict::no_difference, "no difference at this noise", "no difference at this noise"},
        {interval{1.00, 1.05}, verdict::no_difference, "no difference at this noise", "no difference at this noise"},
        {std::nullopt, verdict::too_few_rounds, "too few rounds for an interval", "too few rounds for an interval"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(judge(c.ci), c.v);
        EXPECT_EQ(verdict_words(c.v), c.time_words);
        // Passing false selects the words for a plain quantity, where less is "lower" instead of
        // "faster".
        EXPECT_EQ(verdict_words(c.v, false), c.quantity_words);
    }
}

// Which way a figure's ratio reads: by its quantity, and by its unit only
// where an old record did not say the quantity.
TEST(Stats, ATimeIsSlowerWhenMoreAThroughputFasterTheRestNeither)
{
    // The rows with a known quantity show that s/GB is no time although it starts with "s". The
    // last row holds the same for an unknown quantity, so the unit has to match as a whole and not
    // by its first letter.
    const struct {
        quantity what;
        const char* unit;
        speed sense;
    } cases[] = {
        {quantity::drain_time, "s", speed::time},
        {quantity::wall_time, "s", speed::time},
        {quantity::throughput, "GB/s", speed::rate},
        {quantity::each_throughput, "GB/s", speed::rate},
        {quantity::cpu_per_gb, "s/GB", speed::none},
        {quantity::peak_resident, "KiB", speed::none},
        {quantity::start_reading, "ms", speed::none},
        {quantity::unknown, "s", speed::time},
        {quantity::unknown, "GB/s", speed::rate},
        {quantity::unknown, "ratio", speed::none},
        {quantity::unknown, "s/GB", speed::none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(speed_of(c.what, c.unit), c.sense) << info(c.what).key << " " << c.unit;
}

TEST(Stats, BootstrapRatioOfMedians)
{
    // Identical samples have a true ratio of 1, which the interval has to contain.
    const auto same = bootstrap_ratio_of_medians(TEN_TIMES, TEN_TIMES);
    ASSERT_TRUE(same);
    EXPECT_LE(same->low, 1);
    EXPECT_GE(same->high, 1);

    // The ratio is the second sample's median over the first's, so doubling the second must give
    // an interval around 2, not 0.5.
    const auto doubled = bootstrap_ratio_of_medians(TEN_TIMES, scaled(TEN_TIMES, 2));
    ASSERT_TRUE(doubled);
    EXPECT_GT(doubled->low, 1.9);
    EXPECT_LT(doubled->high, 2.1);
    EXPECT_LE(doubled->low, 2);
    EXPECT_GE(doubled->high, 2);

    // The same samples, the same interval: a saved comparison can be made again.
    const auto again = bootstrap_ratio_of_medians(TEN_TIMES, scaled(TEN_TIMES, 2));
    // Compared exactly, not within a tolerance: the resampling has to repeat the same draws on
    // every call.
    EXPECT_EQ(again->low, doubled->low);
    EXPECT_EQ(again->high, doubled->high);

    // Too few values on either side alone is enough to give no interval.
    EXPECT_FALSE(bootstrap_ratio_of_medians({1, 2, 3, 4, 5}, TEN_TIMES));
    EXPECT_FALSE(bootstrap_ratio_of_medians(TEN_TIMES, {1}));
}

TEST(Analysis, ComparisonLineCarriesTheDigitsOfItsInterval)
{
    // The ten ratios sort to 0.88, 0.89, 0.89, 0.90 four times, 0.91, 0.91, 0.92. Ranks 1 and 8
    // give 0.89 and 0.91, both below 1, so the line ends in "faster".
    const run_record r = record_with(TEN_TIMES, {0.90, 0.91, 0.89, 0.90, 0.92, 0.88, 0.90, 0.91, 0.89, 0.90});
    const analysis a = analyse(r);
    ASSERT_EQ(a.comparisons.size(), 1u);
    EXPECT_EQ(comparison_line(a.comparisons[0]),
        "pipefill | pipedrain took 0.90x the time of the dd pair (95% CI 0.89-0.91): faster");
    EXPECT_TRUE(a.noise.empty());

    // Ranks 1 and 8 leave out the extremes 1.02 and 2.2, giving 1.04 to 1.60. The low end is close
    // to 1 but clear of it, so the verdict is still "slower".
    const run_record barely = record_with(TEN_TIMES, {1.02, 1.04, 1.2, 1.25, 1.3, 1.35, 1.4, 1.5, 1.6, 2.2});
    const std::string slower = comparison_line(analyse(barely).comparisons[0]);
    EXPECT_NE(slower.find("(95% CI 1.04-1.60): slower"), std::string::npos) << slower;

    // Two ratios have a median of 1.05 but no interval to set the digits, so the line shows 1.1x
    // with one decimal.
    const run_record few = record_with({1.0, 1.1}, {0.9, 1.2});
    const analysis b = analyse(few);
    EXPECT_EQ(comparison_line(b.comparisons[0]),
        "pipefill | pipedrain took 1.1x the time of the dd pair: too few rounds for an interval");
    ASSERT_FALSE(b.noise.empty());
    EXPECT_EQ(b.noise[0], "fewer than 6 counted rounds give no 95% interval: use --rounds 6 or more, or --rounds auto");
}

// Who drifted, simulated: the pair and the FIFO in the same rounds, 3% noise
// a round, 20 rounds. A FIFO that alone rises 10% through the run is said to
// have changed itself; both rising together, the machine; rounds drawn
// independently, nothing.
TEST(Analysis, ADriftIsBlamedOnTheMachineOnlyWhenTheContendersMovedTogether)
{
    // The fixed seed makes a run repeatable with one standard library; another may turn the same
    // engine output into different normal values. The cases draw from the stream one after
    // another, so changing the trials or the order of cases changes the draws of later ones.
    std::mt19937_64 random(20261225);
    std::normal_distribution<double> noise(0, 0.03);
    const int trials = 2000;
    const struct {
        const char* name;
        double pipe_rise;
        double fifo_rise;
        // The last case looks for words that both drift messages contain, so either kind of false
        // alarm counts.
        const char* said; // in the FIFO's line
        // Zero turns the check round: the share then has an upper bound of 0.01 instead of a lower
        // one.
        double least;     // share of runs that say it
    } cases[] = {
        {"the FIFO alone rises", 0, 0.10, "FIFO itself changed during the run", 0.80},
        {"both rise together", 0.10, 0.10, "the machine changed during the run", 0.75},
        {"independent rounds", 0, 0, "changed during the run", 0},
    };
    for (const auto& c : cases) {
        int said = 0;
        int machine_blamed = 0;
        for (int t = 0; t < trials; ++t) {
            run_record r = record_with({}, {});
            for (std::size_t i = 0; i < 20; ++i) {
                // Runs from 0 in the first round to 1 in the last, so a rise of 0.10 takes the
                // FIFO from 1.1 to 1.21 before noise.
                const double along = static_cast<double>(i) / 19;
                const double pipe = (1 + c.pipe_rise * along) * std::exp(noise(random));
                const double fifo = 1.1 * (1 + c.fifo_rise * along) * std::exp(noise(random));
                r.add(0, quantity::drain_time, role::whole, pipe);
                r.add(2, quantity::drain_time, role::whole, fifo);
                // A drift common to both cancels in this ratio, while one of the FIFO alone stays
                // in it.
                r.add_ratio(2, 0, quantity::drain_time, fifo / pipe);
            }
            bool this_said = false;
            for (const std::string& line : analyse(r).noise) {
                // rfind with position 0 tests whether the line starts with the prefix.
                if (line.rfind("FIFO: ", 0) == 0 && line.find(c.said) != std::string::npos)
                    this_said = true;
                // Adds one per matching line, whereas this_said counts a run once however many
                // lines match.
                machine_blamed += line.rfind("FIFO", 0) == 0 && line.find("the machine changed") != std::string::npos;
            }
            said += this_said;
        }
        const double share = static_cast<double>(said) / trials;
        std::printf("  %s: said \"%s\" in %.4f of runs; the machine blamed in %.4f\n", c.name, c.said, share,
            static_cast<double>(machine_blamed) / trials);
        if (c.least > 0) {
            EXPECT_GE(share, c.least) << c.name;
        } else {
            EXPECT_LE(share, 0.01) << c.name;
        }
        // The pipe's own noise sometimes rises with the FIFO by half as much.
        if (c.pipe_rise == 0) {
            // Over 2000 trials this allows at most 60 such lines.
            EXPECT_LE(static_cast<double>(machine_blamed) / trials, 0.03) << c.name;
        }
    }
}

// The headline's words on the pair against the dd pair: a verdict only where
// the interval is clear of 1, and near its edge what would settle it.
TEST(Analysis, TheHeadlineSaysWhenThePairIsNotToldFromTheDdPair)
{
    const struct {
        // In the second case ranks 1 and 8 are 0.85 and 1.15. They print as 0.8 and 1.1 because
        // both doubles lie just under the halfway point. The last two cases share their ratios,
        // yet with automatic rounds the interval is 1.01 to 1.59; its low end is below the
        // smallest ratio, 1.02, so it is not simply two ranked rounds.
        std::vector<double> ratios;
        bool rounds_auto;
        std::string ended_by;
        std::string said;
    } cases[] = {
        {{0.90, 0.91, 0.89, 0.90, 0.92, 0.88, 0.90, 0.91, 0.89, 0.90}, false, "10 rounds, as asked",
            "faster, 0.90x its time (95% CI 0.89-0.91)"},
        {{0.80, 1.20, 0.95, 1.05, 0.90, 1.10, 0.97, 1.03, 0.85, 1.15}, false, "10 rounds, as asked",
            "not told apart at this noise: 1.0x, 0.8-1.1; --rounds auto would settle it"},
        {{1.02, 1.04, 1.2, 1.25, 1.3, 1.35, 1.4, 1.5, 1.6, 2.2}, false, "10 rounds, as asked",
            "slower, 1.33x its time (95% CI 1.04-1.60), near the edge: a run at another time may read no difference;"
            " --rounds auto would settle it"},
        {{1.02, 1.04, 1.2, 1.25, 1.3, 1.35, 1.4, 1.5, 1.6, 2.2}, true, "time: 300 s passed after 10 rounds",
            "slower, 1.33x its time (95% CI 1.01-1.59), near the edge: a run at another time may read no difference;"
            " more --max-time or a quieter machine would settle it"},
    };
    for (const auto& c : cases) {
        run_record r = record_with(TEN_TIMES, c.ratios);
        // Set before analyse and headline_comparison read the record, since both the interval and
        // the suggested remedy differ with how the rounds were chosen and ended.
        r.rounds_auto = c.rounds_auto;
        r.ended_by = c.ended_by;
        const analysis a = analyse(r);
        ASSERT_EQ(a.comparisons.size(), 1u);
        EXPECT_EQ(headline_comparison(r, a.comparisons[0]), c.said);
    }
}

TEST(Analysis, NoiseIsToldOncePerContenderWithItsCure)
{
    const std::vector<double> noisy{1.0, 1.3, 0.8, 1.2, 0.9, 1.25, 0.85, 1.1, 0.95, 1.15};
    run_record r = record_with(noisy, {});
    for (const double t : noisy) // a second time of the same contender: not told again
        r.add(0, quantity::wall_time, role::whole, t + 0.01);
    const analysis a = analyse(r);
    // One line for the contender and one of advice; telling the equally noisy wall time as well
    // would make three.
    ASSERT_EQ(a.noise.size(), 2u);
    EXPECT_EQ(a.noise[0].rfind("pipefill | pipedrain: drain time: the 95% interval of the median is +-", 0), 0u);
    EXPECT_EQ(a.noise[1].rfind("to narrow the intervals: try both sides on one processor (--cpus A)", 0), 0u);

    // The advice names only what the run did not already do.
    const struct {
        // With 2 the advice is to try one processor, with 0 to pin the sides, and with 1 nothing
        // is said of placement.
        int processors_used;
        bool rounds_auto;
        // With automatic rounds the start of this text decides the advice: a run ended by time is
        // told to allow more, one that reached its precision is not.
        std::string ended_by;
        std::string advice;
    } placements[] = {
        {2, false, "10 rounds, as asked",
            "try both sides on one processor (--cpus A), add rounds (--rounds auto) or use a quieter machine"},
        {0, false, "10 rounds, as asked", "pin the sides (--cpus A,B), add rounds (--rounds auto) or use a quieter machine"},
        {1, false, "10 rounds, as asked", "add rounds (--rounds auto) or use a quieter machine"},
        {1, true, "time: 300 s passed after 10 rounds, at +-8.0%", "allow more time (--max-time) or use a quieter machine"},
        {1, true, "precision: +-2.0% after 10 rounds", "use a quieter machine"},
    };
    for (const auto& p : placements) {
        r.processors_used = p.processors_used;
        r.rounds_auto = p.rounds_auto;
        r.ended_by = p.ended_by;
        // The advice has to stay the last noise line, after the findings it answers.
        EXPECT_EQ(analyse(r).noise.back(), "to narrow the intervals: " + p.advice);
    }

    // A level that moved partway through is drift, told once, not many far rounds.
    std::vector<double> shifted = TEN_TIMES;
    // Index 4 is round 5, as the messages count from 1. The text says 1.21x rather than 1.2x
    // because it compares the levels of two groups of rounds that were not quite equal before
    // scaling.
    for (std::size_t i = 4; i < shifted.size(); ++i)
        shifted[i] *= 1.2;
    const analysis moved = analyse(record_with(shifted, {}));
    const std::string drifted = "pipefill | pipedrain: drain time: rounds 5-10 drifted to 1.21x the level of the"
                                " others (kept): the machine or pipefill | pipedrain changed during the run (no other"
                                " contender ran beside it to tell which)";
    EXPECT_EQ(std::count(moved.noise.begin(), moved.noise.end(), drifted), 1) << moved.noise[0];
    for (const std::string& line : moved.noise)
        EXPECT_EQ(line.find("far from the others"), std::string::npos) << line;

    std::vector<double> one_far = TEN_TIMES;
    one_far[3] = 3;
    const analysis far = analyse(record_with(one_far, {}));
    // No advice line is expected: for ten rounds the interval ends at the second and ninth sorted
    // values, so one far round does not widen it much.
    ASSERT_EQ(far.noise.size(), 1u);
    EXPECT_EQ(far.noise[0],
        "pipefill | pipedrain: drain time: round 4 far from the others (over 3 deviations of the rounds' spread), kept");
    EXPECT_EQ(far.figures[0].s.n, 10u);
}

} // namespace
