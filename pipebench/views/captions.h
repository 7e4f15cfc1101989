#pragma once

#include "model/record.h"
#include "views/rows.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// The lines a person reads first, in every view: the machine and the run.

std::string machine_line(const run_record& record);
std::string run_line(const run_record& record);

// What is wrong with a contender: "failed", "not exact", or "".
std::string mark_of(const run_record& record, std::size_t contender);

struct analysis;

// A document's last blocks: each list under its heading where it holds any,
// then the noise (in brief unless verbose) and what the intervals hold.
void end_with_lists(
    document& doc, const std::vector<std::pair<std::string, std::vector<std::string>>>& lists, const analysis& a);
