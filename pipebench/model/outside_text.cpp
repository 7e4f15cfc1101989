/*
 * Turns untrusted bytes into one bounded printable line, and parses or tests such text without
 * changing it. Each function works on its argument alone and keeps no state.
 */
#include "model/outside_text.h"

#include <algorithm>
#include <charconv>
#include <system_error>

std::string excerpt(const std::string& text, std::size_t most)
{
    std::string shown;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The CR of a CRLF is dropped, so the pair gives one "; " and not two.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        // A line end that closes the text adds nothing.
        if (c == '\n' || c == '\r')
            shown += i + 1 < text.size() ? "; " : "";
        else
            shown += c == '\t' || (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    if (shown.size() <= most)
        return shown;
    return shown.substr(0, most) + "... (" + std::to_string(text.size()) + " bytes in all)";
}

std::optional<long long> parse_whole(const std::string& text, long long low, long long high, std::string& error)
{
    long long value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, failure] = std::from_chars(text.data(), end, value);
    // from_chars must use up the whole text, so "12x" fails here. Digits too big for long long are
    // still all consumed, and go on to the range message.
    if (text.empty() || stop != end || (failure != std::errc{} && failure != std::errc::result_out_of_range)) {
        error = "not a whole number: " + text;
        return std::nullopt;
    }
    // On overflow value is left at 0, which may lie within the range, so the failure code is
    // tested as well.
    if (failure == std::errc::result_out_of_range || value < low || value > high) {
        error = "out of range (" + std::to_string(low) + " to " + std::to_string(high) + "): " + text;
        return std::nullopt;
    }
    return value;
}

bool printable(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}
