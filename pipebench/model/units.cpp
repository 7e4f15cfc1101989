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

std::string excerpt(const std::string& text, std::size_t most)
{
    std::string shown;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        if (c == '\n' || c == '\r')
            shown += i + 1 < text.size() ? "; " : "";
        else
            shown += c == '\t' || (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    if (shown.size() <= most)
        return shown;
    return shown.substr(0, most) + "... (" + std::to_string(text.size()) + " bytes in all)";
}

std::string size_words(long long bytes)
{
    if (bytes >= 1 << 20 && bytes % (1 << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0)
        return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}
std::optional<long long> parse_whole(const std::string& text, long long low, long long high, std::string& error)
{
    long long value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, failure] = std::from_chars(text.data(), end, value);
    if (text.empty() || stop != end || (failure != std::errc{} && failure != std::errc::result_out_of_range)) {
        error = "not a whole number: " + text;
        return std::nullopt;
    }
    if (failure == std::errc::result_out_of_range || value < low || value > high) {
        error = "out of range (" + std::to_string(low) + " to " + std::to_string(high) + "): " + text;
        return std::nullopt;
    }
    return value;
}

