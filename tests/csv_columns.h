#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>

// Every row of CSV text has the header's number of fields: commas inside
// quotes are the field's own.
inline void expect_every_row_has_every_column(const std::string& csv)
{
    std::istringstream rows(csv);
    std::size_t columns = 0;
    for (std::string row; std::getline(rows, row);) {
        std::size_t fields = 1;
        bool quoted = false;
        for (const char c : row) {
            quoted = c == '"' ? !quoted : quoted;
            fields += c == ',' && !quoted;
        }
        if (columns == 0)
            columns = fields;
        EXPECT_EQ(fields, columns) << row;
    }
    EXPECT_GT(columns, 1u) << csv;
}
