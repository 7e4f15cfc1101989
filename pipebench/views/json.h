#pragma once

#include "analysis/run_analysis.h"
#include "model/record.h"

#include <string>
#include <vector>

// The record as JSON, written and read back: --json writes it, compare reads
// it. The summaries and readings stand beside the values for other readers;
// reading takes the values alone.

// The form of the JSON this version writes and reads.
inline constexpr int RECORD_FORMAT = 1;

// A record read back from JSON text; what was wrong with it, if anything.
struct read_result {
    run_record record;
    std::string error;
    std::vector<std::string> left_out; // figures it could not read, and why
};
read_result parse_record(const std::string& json_text);

// The record as JSON: what parse_record reads back, with the summaries beside
// the values.
std::string record_json(const run_record& record, const analysis& a);
