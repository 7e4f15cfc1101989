#pragma once

#include "analysis.h"
#include "record.h"
#include "rows.h"

#include <string>

// The views of a run: they only lay out what the record holds and the analysis
// says, with the digits that units.h allows. The table, Markdown and CSV render
// run_document; JSON (record.h) and SVG are their own writers.

document run_document(const run_record& record, const analysis& a);
std::string svg_view(const run_record& record, const analysis& a);

// The lines a person reads first: the machine and the run.
std::string machine_line(const run_record& record);
std::string run_line(const run_record& record);

// What is wrong with a contender: "failed", "not exact", or "".
std::string mark_of(const run_record& record, std::size_t contender);

// Text made safe inside XML.
std::string xml_escape(const std::string& text);

// A round scale for a chart: ticks of 1, 2 or 5 times a power of ten up to
// at least top.
struct chart_scale {
    double tick;
    double max;
};
chart_scale scale_for(double top);
