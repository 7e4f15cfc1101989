// The change points of a series of runs, judged the way they will be used:
// simulated series with a fixed seed, 2,000 a case, through the real detector,
// and the share that went wrong asserted and printed.

#include "analysis/change_points.h"

#include "draws.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int SERIES = 2000;

// How a run's level strays from the machine's: normal, log-normal, or normal
// with one run in twenty far off (a busy night: 6 to 12 noise widths slower).
enum class noise_kind { normal, log_normal, far_runs };
const char* name_of(noise_kind k)
{
    return k == noise_kind::normal ? "normal" : k == noise_kind::log_normal ? "log-normal" : "a far run in twenty";
}

// A series of n runs' throughputs at a level of 1 with steps: from each step's
// run on, the level is multiplied by its factor.
struct step {
    std::size_t at;
    double factor;
};
std::vector<double> series(draws& d, std::size_t n, double noise, noise_kind kind, const std::vector<step>& steps)
{
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        double level = 1;
        for (const step& s : steps)
            if (i >= s.at)
                level *= s.factor;
        const double z = d.normal();
        double value = kind == noise_kind::log_normal ? level * std::exp(noise * z) : level * (1 + noise * z);
        if (kind == noise_kind::far_runs && d.uniform() < 1.0 / 20)
            value = level * (1 - noise * (6 + 6 * d.uniform()));
        v[i] = value;
    }
    return v;
}

bool found_near(const change_reading& r, std::size_t at, std::size_t within)
{
    for (const change_point& c : r.changes)
        if (c.at + within >= at && c.at <= at + within)
            return true;
    return false;
}

void report(const std::string& key, double share)
{
    ::testing::Test::RecordProperty(key, std::to_string(share));
    std::printf("  %s: %.4f\n", key.c_str(), share);
}

constexpr noise_kind KINDS[] = {noise_kind::normal, noise_kind::log_normal, noise_kind::far_runs};

TEST(ChangePoints, NoneInSeriesThatStayedAtOneLevel)
{
    for (const noise_kind kind : KINDS) {
        draws d(0xC0FFEEu + static_cast<unsigned>(kind));
        int false_ones = 0;
        for (int i = 0; i < SERIES; ++i) {
            const std::size_t n = d.between(10, 200);
            const double noise = 0.01 + 0.04 * d.uniform();
            false_ones += !find_change_points(series(d, n, noise, kind, {})).changes.empty();
        }
        const double share = static_cast<double>(false_ones) / SERIES;
        report(std::string("false change points, ") + name_of(kind), share);
        EXPECT_LE(share, 0.05) << name_of(kind);
    }
}

// The same at each length: a bound met only on average over 10 to 200 runs
// could fail every short series.
TEST(ChangePoints, NoneInSeriesThatStayedAtOneLevelAtEachLength)
{
    for (const noise_kind kind : KINDS) {
        for (const std::size_t n : {std::size_t{10}, std::size_t{15}, std::size_t{20}, std::size_t{30}, std::size_t{50}, std::size_t{100}, std::size_t{200}}) {
            draws d(0xFACEu + static_cast<unsigned>(kind) * 1000 + n);
            int false_ones = 0;
            for (int i = 0; i < SERIES; ++i) {
                const double noise = 0.01 + 0.04 * d.uniform();
                false_ones += !find_change_points(series(d, n, noise, kind, {})).changes.empty();
            }
            const double share = static_cast<double>(false_ones) / SERIES;
            report("false change points, " + std::string(name_of(kind)) + ", " + std::to_string(n) + " runs", share);
            EXPECT_LE(share, 0.05) << name_of(kind) << ", " << n << " runs";
        }
    }
}

// A step of 3 noise widths (slower) in series of n runs, somewhere in the
// middle half: found, and at its run give or take one.
TEST(ChangePoints, FindsAStepOfThreeNoiseWidthsAtItsRun)
{
    for (const noise_kind kind : KINDS) {
        for (const std::size_t low : {std::size_t{10}, std::size_t{20}}) {
            draws d(0xBEEFu + static_cast<unsigned>(kind) + low);
            int found = 0, placed = 0;
            for (int i = 0; i < SERIES; ++i) {
                const std::size_t n = low == 10 ? 10 : d.between(20, 200);
                const double noise = 0.01 + 0.04 * d.uniform();
                const std::size_t at = d.between(n / 4, 3 * n / 4);
                const change_reading r = find_change_points(series(d, n, noise, kind, {{at, 1 - 3 * noise}}));
                found += !r.changes.empty();
                placed += found_near(r, at, 1);
            }
            const std::string where = std::string(name_of(kind)) + (low == 10 ? ", 10 runs" : ", 20 to 200 runs");
            report("a step of 3 noise widths found, " + where, static_cast<double>(found) / SERIES);
            report("  at its run, give or take one, " + where, static_cast<double>(placed) / SERIES);
            if (low == 20) {
                EXPECT_GE(static_cast<double>(found) / SERIES, 0.95) << where;
                EXPECT_GE(static_cast<double>(placed) / SERIES, 0.90) << where;
            }
        }
    }
}

// Two such steps eight runs apart, both slower or the second undoing the
// first: both found, each within two runs of its own.
TEST(ChangePoints, FindsTwoStepsEightRunsApart)
{
    for (const noise_kind kind : KINDS) {
        for (const bool back : {false, true}) {
            draws d(0xF00Du + static_cast<unsigned>(kind) + back);
            int both = 0;
            for (int i = 0; i < SERIES; ++i) {
                const std::size_t n = d.between(20, 200);
                const double noise = 0.01 + 0.04 * d.uniform();
                const std::size_t at = d.between(n / 4, 3 * n / 4 - 8);
                const double down = 1 - 3 * noise;
                const change_reading r
                    = find_change_points(series(d, n, noise, kind, {{at, down}, {at + 8, back ? 1 / down : down}}));
                both += found_near(r, at, 2) && found_near(r, at + 8, 2);
            }
            const std::string where = std::string(name_of(kind)) + (back ? ", the second undoing the first" : ", both slower");
            report("two steps eight runs apart both found, " + where, static_cast<double>(both) / SERIES);
            EXPECT_GE(static_cast<double>(both) / SERIES, 0.90) << where;
        }
    }
}

// What it finds of a step of one noise width: measured, not asserted.
TEST(ChangePoints, AStepOfOneNoiseWidth)
{
    for (const noise_kind kind : KINDS) {
        draws d(0xABBAu + static_cast<unsigned>(kind));
        int found = 0, placed = 0;
        for (int i = 0; i < SERIES; ++i) {
            const std::size_t n = d.between(20, 200);
            const double noise = 0.01 + 0.04 * d.uniform();
            const std::size_t at = d.between(n / 4, 3 * n / 4);
            const change_reading r = find_change_points(series(d, n, noise, kind, {{at, 1 - noise}}));
            found += !r.changes.empty();
            placed += found_near(r, at, 1);
        }
        report(std::string("a step of 1 noise width found, ") + name_of(kind), static_cast<double>(found) / SERIES);
        report(std::string("  at its run, give or take one, ") + name_of(kind), static_cast<double>(placed) / SERIES);
    }
}

// A level that creeps slower run after run may be told as steps, each
// slower, never as one faster, and each level lies among its own runs.
TEST(ChangePoints, ASlopeIsNeverToldAsAFasterStep)
{
    int faster = 0, off = 0, series_read = 0;
    for (const double slope : {0.003, 0.004, 0.005}) {
        for (const double noise : {0.001, 0.002}) {
            draws d(0x51u + static_cast<unsigned>(slope * 1e4 + noise * 1e5));
            for (int i = 0; i < 200; ++i) {
                std::vector<double> v;
                for (int k = 0; k < 30; ++k)
                    v.push_back((k < 10 ? 1 : std::pow(1 + slope, k - 9)) * (1 + noise * d.normal()));
                const change_reading r = find_change_points(v);
                ++series_read;
                for (const change_point& c : r.changes)
                    faster += c.ratio < 1 && c.ci && c.ci->high < 1;
                for (const level_segment& s : r.segments) {
                    const auto [low, high] = std::minmax_element(v.begin() + static_cast<std::ptrdiff_t>(s.first),
                        v.begin() + static_cast<std::ptrdiff_t>(s.last) + 1);
                    off += s.level < *low || s.level > *high;
                }
            }
        }
    }
    report("a slope told as a faster step", static_cast<double>(faster) / series_read);
    EXPECT_EQ(faster, 0);
    EXPECT_EQ(off, 0);
}

TEST(ChangePoints, TheSameAnswerEveryTime)
{
    draws d(7);
    const std::vector<double> v = series(d, 60, 0.03, noise_kind::far_runs, {{30, 0.9}});
    const change_reading a = find_change_points(v);
    const change_reading b = find_change_points(v);
    ASSERT_EQ(a.changes.size(), 1u);
    ASSERT_EQ(b.changes.size(), 1u);
    EXPECT_EQ(a.changes[0].at, b.changes[0].at);
    EXPECT_EQ(a.changes[0].ratio, b.changes[0].ratio);
}

TEST(ChangePoints, ASeriesTooShortOrUnreadableSaysSo)
{
    const change_reading few = find_change_points({1, 1, 2, 2, 2});
    EXPECT_TRUE(few.too_short);
    EXPECT_TRUE(few.changes.empty());
    EXPECT_FALSE(find_change_points({1, 1.01, 0.99, 1, 2, 2.01, 1.99, 2}).too_short);
    EXPECT_TRUE(find_change_points({1, 1, 0, 1, 1, 1, 1}).unreadable);
}

// The ratio's interval holds the step, and the levels are the segments'.
TEST(ChangePoints, EachChangeWithItsRatioAndInterval)
{
    draws d(11);
    const std::vector<double> v = series(d, 40, 0.02, noise_kind::normal, {{20, 0.8}});
    const change_reading r = find_change_points(v);
    ASSERT_EQ(r.changes.size(), 1u);
    EXPECT_EQ(r.changes[0].at, 20u);
    ASSERT_TRUE(r.changes[0].ci);
    EXPECT_LT(r.changes[0].ci->low, 0.8);
    EXPECT_GT(r.changes[0].ci->high, 0.8);
    ASSERT_EQ(r.segments.size(), 2u);
    EXPECT_EQ(r.segments[0].last, 19u);
    EXPECT_NEAR(r.segments[1].level / r.segments[0].level, r.changes[0].ratio, 1e-12);
    // Equal runs on each side: a sure change, no division by a spread of 0.
    const change_reading sure = find_change_points({2, 2, 2, 2, 1, 1, 1, 1});
    ASSERT_EQ(sure.changes.size(), 1u);
    EXPECT_EQ(sure.changes[0].at, 4u);
    EXPECT_EQ(sure.changes[0].ratio, 0.5);
}

// A change point whose interval holds no change is not kept: one after a
// real step would hide it from a gate that reads the latest change. Eight
// runs at 1.40 then eight at 1.30 (7% slower, 1% noise), and four and four.
TEST(ChangePoints, NoneKeptWhoseIntervalHoldsNoChange)
{
    for (const std::size_t side : {std::size_t{8}, std::size_t{4}}) {
        draws d(0xABCDu + side);
        int last_is_the_step = 0;
        for (int i = 0; i < SERIES; ++i) {
            std::vector<double> v = series(d, 2 * side, 0.01, noise_kind::normal, {{side, 1.30 / 1.40}});
            for (double& x : v)
                x *= 1.40;
            const change_reading r = find_change_points(v);
            for (const change_point& c : r.changes) {
                ASSERT_TRUE(c.ci);
                EXPECT_FALSE(c.ci->low <= 1 && c.ci->high >= 1)
                    << side << " a side, series " << i << ": at run " << c.at << ", " << c.ratio << " ("
                    << c.ci->low << "-" << c.ci->high << ")";
            }
            for (std::size_t k = 1; k < r.segments.size(); ++k)
                EXPECT_NEAR(r.segments[k].level / r.segments[k - 1].level, r.changes[k - 1].ratio, 1e-12);
            last_is_the_step += !r.changes.empty() && r.changes.back().ratio < 0.96;
        }
        const double share = static_cast<double>(last_is_the_step) / SERIES;
        report("the latest change kept is the step of 7%, " + std::to_string(side) + " runs a side", share);
        EXPECT_GE(share, 0.95) << side;
    }
}

} // namespace
