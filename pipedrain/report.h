#pragma once

#include <cstddef>
#include <cstdint>

// The longest report line is 68 bytes.
inline constexpr std::size_t REPORT_MAX = 80;

// The report line for two clock readings, as standard output carries it: a text
// stream, in which every line feed goes out as carriage return and line feed.
std::size_t format_report(char (&line)[REPORT_MAX], std::uint32_t start, std::uint32_t finish);
