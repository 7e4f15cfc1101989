#include "model/units.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

int unit_decimals(const std::string& unit)
{
    static const std::map<std::string, int> most{
        {"s", 3}, {"ms", 0}, {"GB/s", 2}, {"KiB", 0}, {"%", 1}, {"ratio", 3}, {"s/GB", 3}};
    const auto found = most.find(unit);
    return found == most.end() ? 3 : found->second;
}

int decimals(const std::string& unit, double uncertainty, double magnitude)
{
    const int most = unit_decimals(unit);
    if (!(uncertainty > 0) || !std::isfinite(uncertainty))
        return most;
    // The last digit shown is the first that the noise reaches; past the
    // decimal point too (-1: to the tens), so that 1204 with noise of 50
    // reads 1200, but never so far that the value keeps fewer than two
    // digits (3 ms beside a far round of 40 is not "0").
    const int noise = static_cast<int>(std::ceil(-std::log10(uncertainty) - 1e-9));
    const int two_digits = magnitude != 0 && std::isfinite(magnitude)
        ? std::min(0, 1 - static_cast<int>(std::floor(std::log10(std::fabs(magnitude)))))
        : 0;
    return std::clamp(noise, two_digits, most);
}

std::string fixed(double value, int decimals)
{
    if (decimals < 0) {
        const double step = std::pow(10.0, -decimals);
        value = std::round(value / step) * step;
        decimals = 0;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    // No "-0.0": a rounded zero has no sign.
    if (text[0] == '-' && std::strtod(text, nullptr) == 0)
        return text + 1;
    return text;
}

std::string plain_number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

int decimals_apart_from_one(const std::string& unit, int decimals, double low, double high)
{
    const int most = unit_decimals(unit);
    const auto shown = [&](double bound) { return std::strtod(fixed(bound, decimals).c_str(), nullptr); };
    while (decimals < most && ((low > 1 && shown(low) <= 1) || (high < 1 && shown(high) >= 1)))
        ++decimals;
    return decimals;
}

std::string size_words(long long bytes)
{
    if (bytes >= 1 << 20 && bytes % (1 << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0)
        return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}
