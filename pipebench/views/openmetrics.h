#pragma once

#include "analysis/run_analysis.h"
#include "model/record.h"

#include <string>

// A run's or a matrix's figures in the Prometheus text exposition format, for
// a node exporter's textfile collector: a gauge family for the median and one
// for each end of its 95% interval, a sample a figure, labelled with the
// figure, its unit, its contender, the host (a matrix's cells their two) and
// the name of the file it was written to.

std::string openmetrics_text(const run_record& record, const analysis& a);

// A label's value as the format quotes it: backslash, double quote and
// newline escaped.
std::string label_value(const std::string& text);
