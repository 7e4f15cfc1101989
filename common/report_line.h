#pragma once

// pipedrain's report line, written and read in one place, so that what the drains
// print and what the harness and the tests read of it cannot drift apart.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>

// The longest report line is 68 bytes.
inline constexpr std::size_t REPORT_MAX = 80;

// The report line for two clock readings, as standard output carries it: a text
// stream, in which every line feed goes out as carriage return and line feed.
inline std::size_t format_report(char (&line)[REPORT_MAX], std::uint32_t start, std::uint32_t finish)
{
    const auto elapsed_ms = static_cast<std::uint32_t>(finish - start);
    char text[REPORT_MAX];
    const int n = std::snprintf(text, sizeof text, "start %lu, finish %lu, total time %f sec\n",
        static_cast<unsigned long>(start), static_cast<unsigned long>(finish),
        static_cast<double>(elapsed_ms) / 1000.0);

    std::size_t length = 0;
    for (int i = 0; i < n; ++i) {
        if (text[i] == '\n')
            line[length++] = '\r';
        line[length++] = text[i];
    }
    return length;
}

// What a report line says: the two clock readings in milliseconds, and the total
// time in seconds.
struct drain_report {
    std::uint32_t start_ms;
    std::uint32_t finish_ms;
    double total_s;
};

// The report in line, if line is one that format_report writes, ending in carriage
// return and line feed, in a line feed alone (a reader that took the carriage return
// off) or in nothing (one that took the whole line end off); nullopt for anything
// else: a missing or extra field, bytes after it, or a total that is not the two
// readings' difference.
inline std::optional<drain_report> parse_report(std::string_view line)
{
    if (line.ends_with("\r\n"))
        line.remove_suffix(2);
    else if (line.ends_with('\n'))
        line.remove_suffix(1);

    // The two readings, from wherever they stand; the text around them is checked
    // below, against the line that format_report writes for them.
    const char* const end = line.data() + line.size();
    const auto reading_after = [&](std::string_view words, const char* from, std::uint32_t& ms) -> const char* {
        const std::string_view rest(from, static_cast<std::size_t>(end - from));
        if (!rest.starts_with(words))
            return nullptr;
        const auto [after, error] = std::from_chars(from + words.size(), end, ms);
        return error == std::errc{} ? after : nullptr;
    };
    drain_report report{};
    const char* const after_start = reading_after("start ", line.data(), report.start_ms);
    if (!after_start || !reading_after(", finish ", after_start, report.finish_ms))
        return std::nullopt;

    // Leading zeros, signs, a total of other digits or a line too long all differ
    // from what format_report writes; its line end is already off line.
    char expected[REPORT_MAX];
    const std::size_t length = format_report(expected, report.start_ms, report.finish_ms);
    if (line != std::string_view(expected, length - 2))
        return std::nullopt;

    constexpr std::string_view total_words = ", total time ";
    const char* const total = line.data() + line.find(total_words) + total_words.size();
    if (std::from_chars(total, end, report.total_s).ec != std::errc{})
        return std::nullopt;
    return report;
}
