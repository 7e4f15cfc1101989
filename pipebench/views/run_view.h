#pragma once

#include "analysis/run_analysis.h"
#include "analysis/run_gate.h"
#include "model/record.h"
#include "views/rows.h"

#include <string>
#include <vector>

// The views of a run: they only lay out what the record holds and the analysis
// says, with the digits that model/units.h allows.

// The answer first, in two or three lines: the baseline's throughput, how it
// stands against the pair people use instead, and how much of the zero-copy
// ceiling it reaches. None when the baseline has no throughput.
std::vector<std::string> run_headline(const run_record& record, const analysis& a);

document run_document(const run_record& record, const analysis& a);

// A contender's line of the gate: "FIFO took 1.12x the time of the pipe (95% CI 1.10-1.14)".
std::string gate_line(const run_record& record, const analysis& a, const gate_row& row);
std::string run_svg(const run_record& record, const analysis& a);
