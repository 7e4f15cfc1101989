// The statistics that compare runs and stop rounds, judged the way they will be
// used: simulated runs with a fixed seed, thousands of trials each, and the
// share of trials that went wrong asserted and printed. Tables for the rest.

#include "analysis/stats.h"
#include "measure/stop_rule.h"

#include "draws.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

// A fraction as whole percent, for the name of a share.
std::string percent(double fraction)
{
    return std::to_string(std::lround(100 * fraction));
}

// A share, printed and kept with the test's result so that it can be read.
void report(const std::string& key, double share)
{
    ::testing::Test::RecordProperty(key, std::to_string(share));
    std::printf("  %s: %.4f\n", key.c_str(), share);
}

TEST(Drift, QuantilesOfTheNormalAndOfStudentsT)
{
    const struct {
        double p;
        double df; // 0: the normal
        double quantile;
    } cases[] = {
        {0.975, 0, 1.959964}, {0.8, 0, 0.841621}, {0.001, 0, -3.090232}, {0.5, 0, 0},
        {0.975, 1, 12.706205}, {0.975, 2, 4.302653}, {0.975, 4, 2.776445}, {0.975, 10, 2.228139},
        {0.975, 30, 2.042272}, {0.8, 5, 0.919544}, {0.995, 3, 5.840909}, {0.001, 3, -10.214532},
        {0.975, 1e7, 1.959964},
    };
    for (const auto& c : cases) {
        const double q = c.df > 0 ? student_t_quantile(c.p, c.df) : normal_quantile(c.p);
        EXPECT_NEAR(q, c.quantile, 1e-5) << "p = " << c.p << ", df = " << c.df;
    }
    // Welch's degrees of freedom are seldom whole: between its neighbours.
    EXPECT_LT(student_t_quantile(0.975, 2.5), student_t_quantile(0.975, 2));
    EXPECT_GT(student_t_quantile(0.975, 2.5), student_t_quantile(0.975, 3));
}

TEST(Drift, WiderIntervalsOfTheMedianNeedMoreRounds)
{
    // n, the ranks of a 99% interval, and the exact chance the 95% one holds the median.
    const struct {
        std::size_t n;
        std::optional<std::pair<std::size_t, std::size_t>> ranks99;
        double coverage95;
    } cases[] = {
        {6, std::nullopt, 0.96875}, {7, std::nullopt, 0.984375},
        {8, std::pair<std::size_t, std::size_t>{0, 7}, 0.9921875},
        {20, std::pair<std::size_t, std::size_t>{3, 16}, 0.958611},
        {67, std::pair<std::size_t, std::size_t>{22, 44}, 0.950200},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(median_ranks(c.n, 0.99), c.ranks99) << "n = " << c.n;
        EXPECT_NEAR(median_ranks_coverage(c.n), c.coverage95, 1e-6) << "n = " << c.n;
    }
    EXPECT_EQ(median_ranks_coverage(5), 0);
    EXPECT_EQ(median_ranks(20), median_ranks(20, 0.95));
}

// Runs of a figure as a machine gives them: each run's level off by a factor
// with run_drift as its standard deviation, each round off that level by a
// factor with noise as its. Eight to twelve rounds a run, as runs differ.
std::vector<std::vector<double>> runs_of(draws& d, std::size_t runs, double level, double run_drift, double noise)
{
    std::vector<std::vector<double>> out;
    for (std::size_t r = 0; r < runs; ++r) {
        const double run_level = level * (1 + run_drift * d.normal());
        std::vector<double> rounds(8 + static_cast<std::size_t>(d.uniform() * 5));
        for (double& v : rounds)
            v = run_level * (1 + noise * d.normal());
        out.push_back(rounds);
    }
    return out;
}

const int TRIALS = 4000;

TEST(Drift, AlikeRunsAreCalledDifferentAtMostOneTimeInTwenty)
{
    // The same figure on both sides: an interval that excludes 1 is a false
    // "faster" or "slower". Each run's level moves by 2% or 5%, the rounds by
    // 2% or 10%; one run a side (the drift assumed) and three (measured).
    for (const std::size_t runs : {1u, 3u})
        for (const double run_drift : {0.02, 0.05})
            for (const double noise : {0.02, 0.10}) {
                draws d(0xD1F7 + runs);
                int wrong = 0;
                for (int t = 0; t < TRIALS; ++t) {
                    const auto base = runs_of(d, runs, 1, run_drift, noise);
                    const auto other = runs_of(d, runs, 1, run_drift, noise);
                    const auto r = ratio_of_levels(base, other);
                    ASSERT_TRUE(r);
                    ASSERT_EQ(r->drift, runs == 1 ? drift_source::assumed : drift_source::measured);
                    wrong += r->ci.low > 1 || r->ci.high < 1;
                }
                const double share = static_cast<double>(wrong) / TRIALS;
                const std::string key = "alike_" + std::to_string(runs) + "_runs_drift_" + percent(run_drift)
                    + "_noise_" + percent(noise);
                report(key, share);
                EXPECT_LE(share, 0.05) << key;
            }
}

TEST(Drift, ATenPercentChangeIsFoundWithThreeRunsASide)
{
    draws d(0xC4A6E);
    int found = 0;
    for (int t = 0; t < TRIALS; ++t) {
        const auto r = ratio_of_levels(runs_of(d, 3, 1, 0.02, 0.02), runs_of(d, 3, 1.1, 0.02, 0.02));
        ASSERT_TRUE(r);
        found += r->ci.low > 1;
    }
    const double share = static_cast<double>(found) / TRIALS;
    report("found_10_percent_3_runs_drift_2_noise_2", share);
    EXPECT_GE(share, 0.80);
}

TEST(Drift, TheRatioOfLevelsSaysWhatItRestsOn)
{
    const std::vector<double> run{1.02, 0.98, 1.01, 0.99, 1.03, 0.97, 1.00, 1.02, 0.98, 1.01};
    const auto times = [&](double f) {
        std::vector<double> out;
        for (const double v : run)
            out.push_back(v * f);
        return out;
    };

    // One run a side: the 5% drift is assumed, and said to be.
    const auto one = ratio_of_levels({run}, {times(1.02)});
    ASSERT_TRUE(one);
    EXPECT_NEAR(one->ratio, 1.02, 1e-12);
    EXPECT_EQ(one->drift, drift_source::assumed);
    EXPECT_EQ(one->assumed_drift, ASSUMED_RUN_DRIFT);
    EXPECT_EQ(one->degrees_of_freedom, ASSUMED_DRIFT_DEGREES_OF_FREEDOM);
    EXPECT_EQ(one->base_runs, 1u);
    EXPECT_EQ(one->other_runs, 1u);
    // Wider than the drift alone allows: exp(t 5% sqrt 2) each way.
    const double drift_only = std::exp(student_t_quantile(0.975, 10) * 0.05 * std::sqrt(2.0));
    EXPECT_LT(one->ci.low, 1.02 / drift_only);
    EXPECT_GT(one->ci.high, 1.02 * drift_only);
    // Its 2% is within the interval: 105 runs a side would tell it.
    EXPECT_EQ(runs_a_side_to_tell(1.02, one->run_spread), 105u);

    // Three runs a side, each level a little off: measured, and a doubling is told.
    const std::vector<std::vector<double>> base{times(1.0), times(1.01), times(0.99)};
    const std::vector<std::vector<double>> doubled{times(2.0), times(2.03), times(1.98)};
    const auto two = ratio_of_levels(base, doubled);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->drift, drift_source::measured);
    EXPECT_EQ(two->assumed_drift, 0);
    EXPECT_GT(two->ci.low, 1.9);
    EXPECT_LT(two->ci.high, 2.1);

    const auto same = ratio_of_levels(base, base);
    ASSERT_TRUE(same);
    EXPECT_DOUBLE_EQ(same->ratio, 1);
    EXPECT_LE(same->ci.low, 1);
    EXPECT_GE(same->ci.high, 1);

    // Measured drift needs no interval within a run: three rounds a run will do.
    EXPECT_TRUE(ratio_of_levels({{1, 2, 3}, {2, 3, 4}}, {{1, 2, 3}, {2, 2, 2}}));
    // Assumed drift needs each median's own uncertainty, so six rounds.
    EXPECT_FALSE(ratio_of_levels({{1, 2, 3, 4, 5}}, {run}));
    EXPECT_FALSE(ratio_of_levels({}, {run}));
    EXPECT_FALSE(ratio_of_levels({run, {}}, {run, run}));
    EXPECT_FALSE(ratio_of_levels({run, {0, 0, 0}}, {run, run}));
}

TEST(Drift, RunsASideThatWouldTellADifference)
{
    const struct {
        double ratio;
        double run_spread;
        std::optional<std::size_t> runs;
    } cases[] = {
        {1.10, 0.05, 6}, // (t + t) 5% sqrt(2 / n) first within log 1.1 at n = 6
        {0.90, 0.05, 5}, // log 0.9 is a little further from 0
        {1.10, 0.00, 2}, // no drift at all: still two, to see that there is none
        {1.00, 0.05, std::nullopt},
        {1.001, 0.05, std::nullopt}, // beyond MAX_RUNS_TO_TELL
        {0.0, 0.05, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runs_a_side_to_tell(c.ratio, c.run_spread), c.runs) << c.ratio << " at " << c.run_spread;
}

// One trial of --rounds auto: a round's value from round(i), rounds added until
// the stop rule says why it ends (or the cap); then the interval the run
// reports and the level it should hold, level(n) after n rounds.
struct auto_trial {
    std::size_t rounds = 0;
    bool stopped = false; // by precision, not by the cap
    bool held = false;
};

template <typename Round, typename Level>
auto_trial run_auto(double precision, Round round, Level level, std::size_t cap = 400)
{
    plan p;
    p.contenders.resize(1);
    p.contenders[0].figures = {{quantity::drain_time}};
    run_record record;
    record.contenders = {named_contender("pipe")};
    const std::vector<bool> failed(1, false);
    const stop_rule rule{true, 0, precision, 1e9};
    auto_trial t;
    for (std::size_t i = 0;; ++i) {
        const auto why = rule.ended_by(p, record, failed, static_cast<int>(i), 0);
        if (why || i == cap) {
            t.stopped = why.has_value();
            t.rounds = i;
            break;
        }
        record.add(0, quantity::drain_time, role::whole, round(i));
    }
    const std::vector<double>& values = record.figures.front().values;
    const summary s = summarize(values, rounds_kind::until_precise);
    const double truth = level(values.size());
    t.held = s.ci && s.ci->low <= truth && s.ci->high >= truth;
    return t;
}

// The median of a mixture of normals, one a round: mean levels[i], deviation
// noise * levels[i]: the level of those rounds as the machine was during them.
double mixture_median(const std::vector<double>& levels, std::size_t n, double noise)
{
    const auto below = [&](double q) {
        double share = 0;
        for (std::size_t i = 0; i < n; ++i)
            share += 0.5 * std::erfc(-(q - levels[i]) / (noise * levels[i]) / std::sqrt(2.0));
        return share / static_cast<double>(n);
    };
    double lo = *std::min_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(n)) * (1 - 8 * noise);
    double hi = *std::max_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(n)) * (1 + 8 * noise);
    for (int step = 0; step < 60; ++step)
        (below((lo + hi) / 2) < 0.5 ? lo : hi) = (lo + hi) / 2;
    return (lo + hi) / 2;
}

const int AUTO_TRIALS = 2000;

// The fewest rounds whose fixed-n 95% interval is, on average, as narrow as
// precision at this noise: what a user who knew the noise would have asked for.
std::size_t fixed_rounds_for(double precision, double noise, std::uint64_t seed)
{
    for (std::size_t n = MIN_ROUNDS_FOR_INTERVAL;; ++n) {
        draws d(seed);
        double width = 0;
        for (int t = 0; t < 400; ++t) {
            std::vector<double> values(n);
            for (double& v : values)
                v = 1 + noise * d.normal();
            const auto ci = median_interval(values);
            width += (ci->high - ci->low) / 2 / median(values) * 100;
        }
        if (width / 400 <= precision)
            return n;
    }
}

TEST(Drift, RoundsAutoStopsWithIntervalsThatHoldTheMedianWheneverItStops)
{
    const struct {
        const char* name;
        double noise;
        double precision;
    } cases[] = {{"quiet", 0.02, 3}, {"quiet_precise", 0.02, 2}, {"noisy", 0.05, 3}, {"noisy_precise", 0.05, 2}};
    for (const auto& c : cases) {
        draws d(0xA070 + static_cast<std::uint64_t>(1000 * c.noise + c.precision));
        int held = 0;
        int capped = 0;
        double rounds = 0;
        for (int t = 0; t < AUTO_TRIALS; ++t) {
            const auto trial = run_auto(
                c.precision, [&](std::size_t) { return 1 + c.noise * d.normal(); }, [](std::size_t) { return 1.0; });
            held += trial.held;
            capped += !trial.stopped;
            rounds += static_cast<double>(trial.rounds);
        }
        const std::string key = std::string("auto_") + c.name;
        const double coverage = static_cast<double>(held) / AUTO_TRIALS;
        const double mean_rounds = rounds / AUTO_TRIALS;
        const std::size_t fixed = fixed_rounds_for(c.precision, c.noise, 0xF1 + static_cast<std::uint64_t>(c.precision));
        report(key + "_coverage", coverage);
        report(key + "_mean_rounds", mean_rounds);
        report(key + "_fixed_rounds_as_narrow", static_cast<double>(fixed));
        EXPECT_GE(coverage, 0.95) << key;
        EXPECT_EQ(capped, 0) << key;
        EXPECT_LE(mean_rounds, 2.0 * static_cast<double>(fixed)) << key;
    }
}

// The far rounds of a busy machine: one round in twenty half as slow again.
// The sequence, made from the signs of the rounds against a candidate, gives
// them no more weight than any other round: it still holds the median of the
// rounds' distribution.
TEST(Drift, RoundsAutoHoldsTheMedianWithAFarRoundInTwenty)
{
    const double noise = 0.03;
    const double far_share = 0.05;
    // The median of 0.95 N(1, noise) + 0.05 N(1.5, 1.5 noise), by bisection.
    const auto below = [&](double q) {
        return (1 - far_share) * 0.5 * std::erfc(-(q - 1) / noise / std::sqrt(2.0))
            + far_share * 0.5 * std::erfc(-(q - 1.5) / (1.5 * noise) / std::sqrt(2.0));
    };
    double lo = 0.9;
    double hi = 1.1;
    for (int step = 0; step < 60; ++step)
        (below((lo + hi) / 2) < 0.5 ? lo : hi) = (lo + hi) / 2;
    const double truth = (lo + hi) / 2;
    draws d(0xFA12);
    int held = 0;
    double rounds = 0;
    for (int t = 0; t < AUTO_TRIALS; ++t) {
        const auto trial = run_auto(
            3,
            [&](std::size_t) {
                const double slow = d.uniform() < far_share ? 1.5 : 1.0;
                return slow * (1 + noise * d.normal());
            },
            [&](std::size_t) { return truth; });
        held += trial.held;
        rounds += static_cast<double>(trial.rounds);
    }
    report("auto_far_rounds_coverage", static_cast<double>(held) / AUTO_TRIALS);
    report("auto_far_rounds_mean_rounds", rounds / AUTO_TRIALS);
    EXPECT_GE(static_cast<double>(held) / AUTO_TRIALS, 0.95);
}

// The mean sequence of a per-round log ratio, judged as it is used: at any
// round of 60 it must hold the level, for rounds normal, heavy-tailed
// (Student's t, 3 degrees of freedom) and with a far round in twenty; and it
// must need fewer rounds than the median's where the rounds are normal.
TEST(Drift, TheMeanSequenceHoldsTheLevelAtAnyRoundAndIsNarrowerForNormalRounds)
{
    constexpr int SEQUENCE_TRIALS = 2000;
    constexpr std::size_t ROUNDS = 60;
    const double noise = 0.05;
    const struct {
        const char* name;
        std::function<double(draws&)> log_ratio; // about a level of 0
    } cases[] = {
        {"normal", [&](draws& d) { return noise * d.normal(); }},
        {"student_t3",
            [&](draws& d) {
                double chi = 0;
                for (int k = 0; k < 3; ++k)
                    chi += d.normal() * d.normal();
                return noise * d.normal() / std::sqrt(chi / 3);
            }},
        {"far_round_in_twenty",
            [&](draws& d) { return noise * d.normal() + (d.uniform() < 0.05 ? (d.uniform() < 0.5 ? -8 : 8) * noise : 0); }},
        // All far rounds on one side: the level of the usual rounds, their
        // median, is what it holds (their mean is pulled 0.4 deviations off).
        {"far_rounds_one_side", [&](draws& d) { return noise * d.normal() + (d.uniform() < 0.05 ? 8 * noise : 0); }},
    };
    for (const auto& c : cases) {
        draws d(0x3EA5 + std::string(c.name).size());
        int held = 0;
        for (int t = 0; t < SEQUENCE_TRIALS; ++t) {
            std::vector<double> values;
            bool all = true;
            for (std::size_t r = 0; r < ROUNDS && all; ++r) {
                values.push_back(std::exp(c.log_ratio(d)));
                if (const auto ci = mean_sequence_interval(values))
                    all = ci->low <= 1 && ci->high >= 1;
            }
            held += all;
        }
        const double coverage = static_cast<double>(held) / SEQUENCE_TRIALS;
        report(std::string("mean_sequence_") + c.name + "_coverage", coverage);
        EXPECT_GE(coverage, 0.95) << c.name;
    }

    // Rounds, not widths: the median's sequence has no end before 9, the
    // mean's has from 5; at 12 and 20 normal rounds it is narrower on average.
    EXPECT_FALSE(mean_sequence_half_width(4, 1));
    EXPECT_TRUE(mean_sequence_half_width(5, 1));
    EXPECT_FALSE(mean_sequence_half_width(MIN_RATIO_ROUNDS_TO_STOP - 1, 1, RATIO_PART_CONFIDENCE));
    EXPECT_TRUE(mean_sequence_half_width(MIN_RATIO_ROUNDS_TO_STOP, 1, RATIO_PART_CONFIDENCE));
    draws d(0x3EA6);
    for (const std::size_t n : {std::size_t{12}, std::size_t{20}}) {
        double mean_width = 0;
        double median_width = 0;
        for (int t = 0; t < SEQUENCE_TRIALS; ++t) {
            std::vector<double> values;
            for (std::size_t r = 0; r < n; ++r)
                values.push_back(std::exp(noise * d.normal()));
            const auto by_mean = mean_sequence_interval(values);
            const auto by_median = median_sequence_interval(values);
            ASSERT_TRUE(by_mean && by_median);
            mean_width += std::log(by_mean->high / by_mean->low);
            median_width += std::log(by_median->high / by_median->low);
        }
        report("mean_sequence_width_over_median_sequence_at_" + std::to_string(n), mean_width / median_width);
        EXPECT_LT(mean_width, 0.9 * median_width) << n;
    }
}

TEST(Drift, RoundsAutoHoldsTheLevelOfItsOwnRoundsWhenTheMachineDrifts)
{
    // Two ways the machine moves under a run: a level that wanders (a random
    // walk, 0.5% a round), and one that switches between two states 6% apart,
    // staying about ten rounds in each, as two processors do here. The level an
    // interval of a run can hold is that of the machine during its rounds.
    const struct {
        const char* name;
        double walk;     // deviation of the log level's step, a round
        double switch_p; // chance a round switches state
        double apart;    // the second state's level over the first's
    } cases[] = {{"random_walk", 0.005, 0, 1}, {"two_states", 0, 0.1, 1.06}};
    const double noise = 0.02;
    for (const auto& c : cases) {
        draws d(0xD41F7 + static_cast<std::uint64_t>(100 * c.apart));
        int held = 0;
        int stopped = 0;
        for (int t = 0; t < AUTO_TRIALS; ++t) {
            std::vector<double> levels;
            double log_level = 0;
            bool second = d.uniform() < 0.5;
            const auto trial = run_auto(
                3,
                [&](std::size_t) {
                    log_level += c.walk * d.normal();
                    if (d.uniform() < c.switch_p)
                        second = !second;
                    levels.push_back(std::exp(log_level) * (second ? c.apart : 1));
                    return levels.back() * (1 + noise * d.normal());
                },
                [&](std::size_t n) { return mixture_median(levels, n, noise); });
            held += trial.held;
            stopped += trial.stopped;
        }
        const std::string key = std::string("auto_drift_") + c.name;
        const double coverage = static_cast<double>(held) / AUTO_TRIALS;
        report(key + "_coverage", coverage);
        report(key + "_stopped_by_precision", static_cast<double>(stopped) / AUTO_TRIALS);
        EXPECT_GE(coverage, 0.95) << key;
    }
}

TEST(Drift, TheSequenceHasAnEndFromNineRoundsAndIsWiderThanAFixedInterval)
{
    for (std::size_t n = 0; n < MIN_ROUNDS_TO_STOP; ++n)
        EXPECT_FALSE(median_sequence_ranks(n)) << n;
    EXPECT_EQ(median_sequence_ranks(MIN_ROUNDS_TO_STOP), std::make_pair(std::size_t{0}, MIN_ROUNDS_TO_STOP - 1));
    // Valid at every round at once, it must be wider than the interval of one
    // fixed n, but not by much: within a third of the rounds' ranks at 100.
    for (const std::size_t n : {std::size_t{9}, std::size_t{12}, std::size_t{24}, std::size_t{50}, std::size_t{100}, std::size_t{400}}) {
        const auto fixed = median_ranks(n);
        const auto sequence = median_sequence_ranks(n);
        ASSERT_TRUE(fixed && sequence) << n;
        EXPECT_LE(sequence->first, fixed->first) << n;
        EXPECT_GE(sequence->second, fixed->second) << n;
        EXPECT_EQ(sequence->first + sequence->second, n - 1) << n; // symmetric
    }
    EXPECT_GE(median_sequence_ranks(100)->first, 20u);

    // Identical rounds stop as soon as there is an interval; a wide first
    // stretch keeps the run going though later rounds are quiet.
    EXPECT_TRUE(median_sequence_interval(std::vector<double>(MIN_ROUNDS_TO_STOP, 1.0)));
    std::vector<double> values(24, 1.0);
    for (std::size_t i = 0; i < values.size(); i += 2)
        values[i] = 1.2;
    const auto ci = median_sequence_interval(values);
    ASSERT_TRUE(ci);
    EXPECT_EQ(ci->low, 1.0);
    EXPECT_EQ(ci->high, 1.2);
}

// A level that moved during the run: the intervals before and after the move
// overlap only at their edges, and were they intersected the run would read
// as precise for that alone (one here read +-1.0% so).
TEST(Drift, AMovedLevelIsNotTakenForPrecision)
{
    std::vector<double> values;
    for (int i = 0; i < 30; ++i)
        values.push_back(2.6 + 0.01 * (i % 5));
    for (int i = 0; i < 35; ++i)
        values.push_back(1.5 + 0.01 * (i % 5));
    const auto ci = median_sequence_interval(values);
    ASSERT_TRUE(ci);
    EXPECT_LE(ci->low, 1.54);
    EXPECT_GE(ci->high, 2.6);

    // A move too small to be found as rounds that follow each other still
    // leaves no interval that misses the rounds' own median.
    const std::vector<double> moved{15, 32, 37, 27, 36, 10, 33, 25, 30, 85, 59, 49, 57, 51, 68, 50, 71, 80};
    ASSERT_FALSE(serial_dependence(moved).found);
    const auto held = median_sequence_interval(moved);
    ASSERT_TRUE(held);
    EXPECT_LE(held->low, median(moved));
    EXPECT_GE(held->high, median(moved));
}

TEST(Drift, RoundsThatFollowEachOtherAreFoundAndIndependentOnesSeldom)
{
    draws d(0x5E41A1);
    int false_found = 0;
    int walk_found = 0;
    for (int t = 0; t < TRIALS; ++t) {
        std::vector<double> independent(30);
        std::vector<double> walk(30);
        double level = 1;
        for (std::size_t i = 0; i < 30; ++i) {
            independent[i] = 1 + 0.02 * d.normal();
            level *= std::exp(0.01 * d.normal());
            walk[i] = level * (1 + 0.01 * d.normal());
        }
        false_found += serial_dependence(independent).found;
        walk_found += serial_dependence(walk).found;
    }
    report("serial_false_share", static_cast<double>(false_found) / TRIALS);
    report("serial_found_share", static_cast<double>(walk_found) / TRIALS);
    EXPECT_LE(false_found, TRIALS / 50);
    EXPECT_GE(walk_found, TRIALS * 8 / 10);

    // A trend's halves are told apart; ties and short runs find nothing.
    std::vector<double> trend(20);
    for (std::size_t i = 0; i < trend.size(); ++i)
        trend[i] = 1 + 0.01 * static_cast<double>(i);
    const serial_drift rising = serial_dependence(trend);
    EXPECT_TRUE(rising.found);
    EXPECT_NEAR(rising.halves_ratio, 1.145 / 1.045, 1e-9);
    EXPECT_FALSE(serial_dependence(std::vector<double>(20, 1.0)).found);
    EXPECT_FALSE(serial_dependence(std::vector<double>(trend.begin(), trend.begin() + 11)).found);
}

TEST(Drift, AFarRoundIsFlaggedWhenHalfTheRoundsTie)
{
    // Drain times on a millisecond clock: most rounds on the same tick, so the
    // median absolute deviation is 0.
    const struct {
        std::vector<double> values;
        std::vector<std::size_t> flagged;
    } cases[] = {
        {{0.812, 0.812, 0.813, 0.812, 0.811, 0.812, 0.812, 0.813, 0.812, 1.5}, {9}},
        {{0.812, 0.812, 0.812, 0.812, 0.812, 0.812, 0.813, 0.811, 1.5, 1.6}, {8, 9}},
        {{1.2, 0.812, 0.812, 0.813, 0.812, 0.812, 0.811, 0.812}, {0}},
        // Four steps of the clock off rounds within one step: far; two steps: not.
        {{1, 1, 1, 1, 1, 1, 1.001, 0.999, 1.001, 1.004}, {9}},
        {{1, 1, 1, 1, 1, 1, 1.001, 0.999, 1.001, 1.002}, {}},
        // Every other round on one tick: nothing to measure a round against.
        {{1, 1, 1, 1, 1, 9}, {}},
        {{2, 2, 2}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outliers(c.values), c.flagged) << ::testing::PrintToString(c.values);
}

TEST(Drift, ALevelShiftIsOneDriftNotManyOutliers)
{
    // Rounds 4-9 of 9 all 20% slower: the machine got busier partway through.
    const std::vector<double> busier{1.00, 1.01, 0.99, 1.20, 1.21, 1.19, 1.20, 1.22, 1.18};
    // Taken as one level, the three quiet rounds would each be called far.
    EXPECT_EQ(outliers(busier), (std::vector<std::size_t>{0, 1, 2}));
    const auto shift = find_level_shift(busier);
    ASSERT_TRUE(shift);
    EXPECT_EQ(shift->first, 3u);
    EXPECT_EQ(shift->last, 8u);
    EXPECT_NEAR(shift->ratio, 1.2, 1e-12);
    const summary s = summarize(busier);
    ASSERT_TRUE(s.drift);
    EXPECT_EQ(s.drift->first, 3u);
    EXPECT_EQ(s.drift->last, 8u);
    EXPECT_TRUE(s.outliers.empty());

    using from_to = std::pair<std::size_t, std::size_t>;
    struct test_case {
        std::vector<double> values;
        std::optional<from_to> span;
        std::vector<std::size_t> outliers; // of summarize: about their own level
    };
    const test_case cases[] = {
        // A busy spell in the middle, rounds 5-8 of 12, and the level comes back.
        {{1.00, 1.01, 0.99, 1.00, 1.15, 1.16, 1.14, 1.15, 1.01, 0.99, 1.00, 1.01}, from_to{4, 7}, {}},
        // Quieter from round 7: the span is the move to the end.
        {{1.00, 1.01, 0.99, 1.00, 1.02, 0.98, 0.80, 0.81, 0.79, 0.80}, from_to{6, 9}, {}},
        // A shift and, apart from it, one far round within a level: both told.
        {{1.00, 1.50, 0.99, 1.01, 1.00, 1.20, 1.21, 1.19, 1.20, 1.22}, from_to{5, 9}, {1}},
        // On a millisecond clock, the level moved by 100 ticks.
        {{0.812, 0.812, 0.813, 0.812, 0.912, 0.912, 0.911, 0.912, 0.912}, from_to{4, 8}, {}},
        // One far round is an outlier, not drift.
        {{1.02, 0.98, 1.01, 3.0, 1.03, 0.97, 1.00, 1.02, 0.98, 1.01}, std::nullopt, {3}},
        // Two far rounds together are two outliers: too few to call a level.
        {{1.02, 0.98, 1.01, 1.5, 1.5, 0.97, 1.00, 1.02, 0.98, 1.01}, std::nullopt, {3, 4}},
        // A clean run flags nothing.
        {{1.02, 0.98, 1.01, 0.99, 1.03, 0.97, 1.00, 1.02, 0.98, 1.01}, std::nullopt, {}},
        {{1.0, 1.3, 0.8, 1.2, 0.9, 1.25, 0.85, 1.1, 0.95, 1.15}, std::nullopt, {}},
        // One tick apart is the clock, not a level.
        {{0.812, 0.812, 0.812, 0.812, 0.813, 0.813, 0.813, 0.813}, std::nullopt, {}},
        {{1, 1, 1, 1, 1}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        const auto found = find_level_shift(c.values);
        EXPECT_EQ(found ? std::optional(std::make_pair(found->first, found->last)) : std::nullopt, c.span)
            << ::testing::PrintToString(c.values);
        const summary sum = summarize(c.values);
        EXPECT_EQ(sum.drift.has_value(), c.span.has_value());
        EXPECT_EQ(sum.outliers, c.outliers) << ::testing::PrintToString(c.values);
    }
}

TEST(Drift, CleanRunsSeldomShowALevelShiftAndRealOnesAreFound)
{
    // Rounds with 2% or 10% noise and no shift; then rounds with 2% noise whose
    // level is a fifth higher from round 4 of 9, or round 21 of 30.
    for (const std::size_t n : {9u, 30u})
        for (const double noise : {0.02, 0.10}) {
            draws d(0x5417 + n);
            int false_drift = 0;
            int found = 0;
            for (int t = 0; t < TRIALS; ++t) {
                std::vector<double> clean(n);
                std::vector<double> shifted(n);
                const std::size_t from = n == 9 ? 3 : 20;
                for (std::size_t i = 0; i < n; ++i) {
                    clean[i] = 1 + noise * d.normal();
                    shifted[i] = (i >= from ? 1.2 : 1.0) * (1 + 0.02 * d.normal());
                }
                false_drift += find_level_shift(clean).has_value();
                const auto shift = find_level_shift(shifted);
                found += shift && shift->first == from && shift->last == n - 1;
            }
            const std::string key = std::to_string(n) + "_rounds_noise_" + percent(noise);
            const double false_share = static_cast<double>(false_drift) / TRIALS;
            report("false_drift_" + key, false_share);
            EXPECT_LE(false_share, 0.01) << key;
            if (noise == 0.02) {
                const double found_share = static_cast<double>(found) / TRIALS;
                report("found_shift_exactly_" + std::to_string(n) + "_rounds", found_share);
                EXPECT_GE(found_share, 0.95);
            }
        }
}

} // namespace
