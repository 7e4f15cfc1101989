/*
 * Formats two clock readings as a text line, expanding its line feed to CR LF.
 */
#include "report.h"

#include <cstdio>

std::size_t format_report(char (&line)[REPORT_MAX], std::uint32_t start, std::uint32_t finish)
{
    // Unsigned subtraction survives one wrap: start 4294967290 and finish 10 give 16 ms, printed
    // 0.016000.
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
