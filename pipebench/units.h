#pragma once

#include <string>

// How many digits a figure carries: the one rule for every view. A unit has the
// most decimals its measurement can hold (pipedrain's clock counts milliseconds,
// peak resident size is whole KiB); the noise of the rounds takes away the
// digits it swamps.

// The most decimals unit may carry.
int unit_decimals(const std::string& unit);

// The decimals that a value of unit known to within +-uncertainty carries.
int decimals(const std::string& unit, double uncertainty);

// value with that many decimals.
std::string fixed(double value, int decimals);
