#pragma once

#include <cstddef>
#include <optional>
#include <string>

// How many digits a figure carries: the one rule for every view. A unit has the
// most decimals its measurement can hold (pipedrain's clock counts milliseconds,
// peak resident size is whole KiB); the noise of the rounds takes away the
// digits it swamps.

// The most decimals unit may carry.
int unit_decimals(const std::string& unit);

// The decimals that a value of unit known to within +-uncertainty carries;
// negative where the noise reaches the whole digits (-2: to the hundreds) of
// a magnitude (the value's median) of three digits or more, so that two stay.
int decimals(const std::string& unit, double uncertainty, double magnitude = 0);

// The decimals of an interval, raised where a bound would print as 1 although
// the interval lies wholly on one side of 1: a verdict rests on that bound.
int decimals_apart_from_one(const std::string& unit, int decimals, double low, double high);

// value with that many decimals; rounded to 10^-decimals when negative.
std::string fixed(double value, int decimals);

// A number as a person writes it, no more digits than it has: 0.1, 5, 1800.
std::string plain_number(double value);

// "64 KiB", "1 MiB", "5000 bytes".
std::string size_words(long long bytes);
