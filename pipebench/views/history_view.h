#pragma once

#include "analysis/history.h"
#include "views/rows.h"

#include <string>

// The views of the history of saved runs: the answer (the pair's level on
// this machine since its last change and that change, or, where the runs were
// told their baseline, the first contender's time ratio to it), a line a
// series, the change points with what changed there, a row a run in CSV, the
// JSON, and a trend chart a series. The text a store brought is shown with its
// control bytes as '?' in all but the JSON, which escapes them.

document history_document(const history_report& report);
std::string history_json(const history_report& report);
std::string history_svg(const history_report& report);

// The gate's verdicts as a block of the document.
block history_gate_block(const history_report& report, const history_gate& gate, double percent, const std::string& only);

// "0.91x (95% CI 0.89-0.93)", or the ratio alone with no interval.
std::string change_text(const change_point& c);
