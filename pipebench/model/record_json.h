#pragma once

#include "model/record.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// The record as JSON and back: every fact of a run_record, one key each, so
// that a record read back is the record that was written. What is worked out
// from the facts (summaries, readings, a gate's rows) is not a fact: the views
// set it beside them, and reading passes over it.

// The form of the JSON this version writes. Format 1 (a record's kind guessed
// from its hosts, failures bare messages, one version under three keys) still reads.
inline constexpr int RECORD_FORMAT = 2;
inline constexpr int OLDEST_RECORD_FORMAT = 1;

// A record read back from JSON text; what was wrong with it, if anything.
struct read_result {
    run_record record;
    std::string error;
    std::vector<std::string> left_out; // figures it could not read, and why
};
read_result parse_record(const std::string& json_text);

// The record's facts, in the order they are written: the views add their
// summaries to this document (each figure's, comparison's, cell's own object,
// at the same index as in the record) before it is dumped.
nlohmann::ordered_json record_document(const run_record& record);

// The document as the file holds it: two spaces an indent, a newline at the end.
std::string record_text(const nlohmann::ordered_json& document);

