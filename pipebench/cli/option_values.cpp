/*
 * Turns the text of one option value into a number, a processor list or an address, and refuses
 * text that has anything left over after it. Except in the processor list, which hands its message
 * back through a parameter, the returned string is the message and an empty one means success.
 * Both number parsers write their target only after every test has passed, so a refused value
 * leaves the earlier setting in place.
 */
#include "cli/option_values.h"

#include "hosts/hostlink.h"
#include "model/outside_text.h"
#include "model/units.h"

#include <charconv>
#include <cmath>

namespace option_values {

namespace {

std::optional<double> parse_decimal(const std::string& text, double low, double high, std::string& error)
{
    double value = 0;
    const char* end = text.data() + text.size();
    // 1e9 is a number too, if out of range; one past a double's range is as well.
    const auto [stop, failure] = std::from_chars(text.data(), end, value, std::chars_format::general);
    // On overflow from_chars reports the error and leaves value at 0, so this must be caught
    // before value is looked at. Requiring stop == end keeps the messages apart: 1e999 is out of
    // range, 1e999x is not a number.
    if (failure == std::errc::result_out_of_range && stop == end) {
        error = "out of range (" + plain_number(low) + " to " + plain_number(high) + "): " + text;
        return std::nullopt;
    }
    // from_chars also accepts inf and nan, which isfinite turns away here.
    if (text.empty() || stop != end || failure != std::errc{} || !std::isfinite(value)) {
        error = "not a number: " + text;
        return std::nullopt;
    }
    if (value < low || value > high) {
        error = "out of range (" + plain_number(low) + " to " + plain_number(high) + "): " + text;
        return std::nullopt;
    }
    return value;
}

} // namespace

std::string whole(const std::string& text, long long low, long long high, int& into)
{
    std::string error;
    if (const auto n = parse_whole(text, low, high, error))
        into = static_cast<int>(*n);
    return error;
}

std::string decimal(const std::string& text, double low, double high, double& into)
{
    std::string error;
    if (const auto d = parse_decimal(text, low, high, error))
        into = *d;
    return error;
}

std::string non_empty(const std::string& text, std::string& into)
{
    into = text;
    return text.empty() ? "empty" : "";
}

std::optional<std::vector<unsigned>> parse_cpus(const std::string& text, std::string& error)
{
    std::vector<unsigned> cpus;
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = text.find(',', from);
        const std::string one = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (!parse_whole(one, 0, 1 << 20, error)) {
            error = "not a processor number: " + text;
            return std::nullopt;
        }
        cpus.push_back(static_cast<unsigned>(std::stoul(one)));
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    // Counted after the loop, so 1,2,x is reported for its x and 1,2,3 for its length.
    if (cpus.size() > 2) {
        error = "one or two processors, A or A,B: " + text;
        return std::nullopt;
    }
    return cpus;
}

std::string numeric_address(const std::string& text, std::string& into)
{
    if (!parse_address(text))
        return "not a numeric address: " + text;
    into = text;
    return "";
}

} // namespace option_values
