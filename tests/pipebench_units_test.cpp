// How many digits a figure carries, and the other rules of how numbers look:
// tables of cases.

#include "model/outside_text.h"
#include "model/units.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

TEST(Units, DigitsFollowTheNoise)
{
    const struct {
        std::string unit;
        double uncertainty;
        int decimals;
    } cases[] = {
        {"s", 0, 3},        // one round, or no spread: all the clock gives
        {"s", 0.0004, 3},   // below the millisecond clock
        {"s", 0.004, 3},
        {"s", 0.04, 2},
        {"s", 0.1, 1},
        {"s", 0.4, 1},
        {"s", 3, 0},
        {"s", 400, 0},      // no magnitude given: never past the units
        {"KiB", 9, 0},
        {"ratio", 50, 0},
        {"ms", 0.2, 0},     // the report counts whole milliseconds
        {"GB/s", 0.0001, 2},
        {"GB/s", 0.3, 1},
        {"KiB", 0.5, 0},
        {"%", 0.01, 1},
        {"ratio", 0.0001, 3},
        {"ratio", 0.02, 2},
        {"s", NAN, 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decimals(c.unit, c.uncertainty), c.decimals) << c.unit << " +-" << c.uncertainty;

    // Past the units only for a value of three digits or more, keeping two.
    const struct {
        double uncertainty;
        double magnitude;
        int decimals;
    } whole[] = {
        {50, 1204, -1},  // 1204 (1108-1208) reads 1200 (1110-1210)
        {400, 1234, -2}, // 1200
        {4000, 1234, -2}, // two digits stay: 1200, not 0
        {19, 3, 0},      // 3 ms beside a far round of 40: 3, not 0
        {10, 12.34, 0},  // 12 GB/s, not 10
        {0.02, 1204, 2}, // the noise, not the magnitude, where it is finer
    };
    for (const auto& c : whole)
        EXPECT_EQ(decimals("KiB", c.uncertainty, c.magnitude), std::min(c.decimals, 0)) << c.magnitude;
}

TEST(Units, WholeDigitsTheNoiseReachesAreRounded)
{
    EXPECT_EQ(fixed(1204, -1), "1200");
    EXPECT_EQ(fixed(1108, -1), "1110");
    EXPECT_EQ(fixed(1652, -2), "1700");
    EXPECT_EQ(fixed(-4, -1), "0"); // no "-0"
    EXPECT_EQ(fixed(1204, 0), "1204");
}

TEST(Units, ABoundThatDecidesAVerdictIsNotShownAsOne)
{
    const struct {
        double low;
        double high;
        int decimals; // from the noise
        int shown;
    } cases[] = {
        {1.03, 2.2, 1, 2},    // "1.0-2.2" would hide that it excludes 1
        {1.0004, 1.6, 1, 3},  // no further than the unit allows
        {0.4, 0.97, 1, 2},
        {0.4, 0.9, 1, 1},     // "0.4-0.9" already says it
        {0.95, 1.2, 1, 1},    // holds 1: nothing to set apart
        {1.3, 1.8, 0, 1},     // "1-2" rounds its low bound to 1
    };
    for (const auto& c : cases)
        EXPECT_EQ(decimals_apart_from_one("ratio", c.decimals, c.low, c.high), c.shown) << c.low << "-" << c.high;
}

TEST(Units, AnExcerptIsOneSafeBoundedLine)
{
    const struct {
        std::string text;
        std::size_t most;
        std::string shown;
    } cases[] = {
        {"ok, exact\r\n", 300, "ok, exact"},
        {"line one\nline two\n", 300, "line one; line two"},
        {"\033[31mred\033[0m\tand \xc3\xa9", 300, "?[31mred?[0m\tand ??"},
        {std::string(1000, 'x'), 10, "xxxxxxxxxx... (1000 bytes in all)"},
        {"", 300, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(excerpt(c.text, c.most), c.shown) << c.text.substr(0, 20);
}

TEST(Units, FixedHasNoNegativeZero)
{
    const struct {
        double value;
        int decimals;
        std::string text;
    } cases[] = {
        {1.2345, 2, "1.23"}, {1.2355, 0, "1"}, {-0.0004, 3, "0.000"}, {-0.2, 0, "0"}, {-1.5, 1, "-1.5"}, {27.9, 0, "28"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fixed(c.value, c.decimals), c.text);
}

} // namespace
