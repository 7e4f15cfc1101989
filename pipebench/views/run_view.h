#pragma once

#include "analysis/run_analysis.h"
#include "model/record.h"
#include "views/rows.h"

#include <string>

// The views of a run: they only lay out what the record holds and the analysis
// says, with the digits that model/units.h allows.

document run_document(const run_record& record, const analysis& a);
std::string run_svg(const run_record& record, const analysis& a);
