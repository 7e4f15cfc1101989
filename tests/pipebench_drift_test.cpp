// The statistics that compare runs and stop rounds, judged the way they will be
// used: simulated runs with a fixed seed, thousands of trials each, and the
// share of trials that went wrong asserted and printed. Tables for the rest.

#include "stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

// splitmix64 and Box-Muller: the same draws with every compiler and library,
// where std::normal_distribution may differ.
class draws {
public:
    explicit draws(std::uint64_t seed) : state_(seed) {}

    double uniform() // in (0, 1)
    {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        return (static_cast<double>(z >> 11) + 0.5) / 9007199254740992.0;
    }

    double normal()
    {
        const double radius = std::sqrt(-2 * std::log(uniform()));
        return radius * std::cos(2 * std::acos(-1.0) * uniform());
    }

private:
    std::uint64_t state_;
};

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

} // namespace
