#pragma once

#include "analysis/run_analysis.h"
#include "model/record.h"
#include "views/rows.h"

#include <string>

// The views of a matrix: a grid with the senders in rows and the receivers in
// columns, each cell's median throughput and 95% interval or what kept it from
// being measured; CSV has a row per cell. The SVG is a heat map of the same.

document matrix_document(const run_record& record, const analysis& a);
std::string matrix_svg(const run_record& record, const analysis& a);

// "b: Intel..., 4 processors, Linux 6.1, pipe-max-size 1024 KiB; pipebench 1.0"
std::string host_line(const host_info& h);
