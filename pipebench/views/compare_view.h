#pragma once

#include "analysis/comparison.h"
#include "views/rows.h"

#include <string>

// The views of a comparison of saved runs.

document compare_document(const comparison_report& report);
std::string compare_json(const comparison_report& report);
std::string compare_svg(const comparison_report& report);

// The gate's verdict as a block of the document, headed by what it judged.
block gate_block(const gate_verdict& gate, double percent, const std::string& only);
