#pragma once
// TEMPORARY stand-in until the contracts branch lands.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
struct drain_report {
    std::uint32_t start_ms;
    std::uint32_t finish_ms;
    double total_s;
};
inline std::optional<drain_report> parse_report(std::string_view line)
{
    const std::string text(line);
    unsigned long start = 0, finish = 0;
    double total = 0;
    if (std::sscanf(text.c_str(), "start %lu, finish %lu, total time %lf sec", &start, &finish, &total) != 3)
        return std::nullopt;
    return drain_report{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(finish), total};
}
// TEMPORARY
#include <cstddef>
inline constexpr std::size_t REPORT_MAX = 80;
inline std::size_t format_report(char (&line)[REPORT_MAX], std::uint32_t start, std::uint32_t finish)
{
    return static_cast<std::size_t>(std::snprintf(line, REPORT_MAX, "start %lu, finish %lu, total time %f sec\r\n",
        static_cast<unsigned long>(start), static_cast<unsigned long>(finish), (finish - start) / 1000.0));
}
