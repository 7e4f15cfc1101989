#pragma once

#include "analysis.h"
#include "record.h"

#include <cstddef>
#include <string>

// The views of a run: they only lay out what the record holds and the analysis
// says, with the digits that units.h allows.

std::string table_view(const run_record& record, const analysis& a);
std::string csv_view(const run_record& record, const analysis& a);
std::string markdown_view(const run_record& record, const analysis& a);
std::string json_view(const run_record& record, const analysis& a);
std::string svg_view(const run_record& record, const analysis& a);

// The lines a person reads first: the machine and the run.
std::string machine_line(const run_record& record);
std::string run_line(const run_record& record);

// text widened with spaces to width, on the left when right-aligned.
std::string pad(const std::string& text, std::size_t width, bool right = false);

// Text made safe inside a Markdown table cell.
std::string markdown_cell(const std::string& text);

// Text made safe inside XML.
std::string xml_escape(const std::string& text);
