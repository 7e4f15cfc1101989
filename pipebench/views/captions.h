#pragma once

#include "model/record.h"

#include <cstddef>
#include <string>

// The lines a person reads first, in every view: the machine and the run.

std::string machine_line(const run_record& record);
std::string run_line(const run_record& record);

// What is wrong with a contender: "failed", "not exact", or "".
std::string mark_of(const run_record& record, std::size_t contender);
