#pragma once

#include "analysis.h"
#include "record.h"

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

// Text made safe inside XML.
std::string xml_escape(const std::string& text);
