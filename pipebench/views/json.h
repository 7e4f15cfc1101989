#pragma once

#include "analysis/run_analysis.h"
#include "model/record.h"
#include "model/record_json.h"

#include <string>

// The record as JSON for --json: its facts as model/record_json.h writes and
// reads them, with the summaries and readings beside them for other readers.

std::string record_json(const run_record& record, const analysis& a);
