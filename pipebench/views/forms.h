#pragma once

#include "analysis/comparison.h"
#include "analysis/history.h"
#include "analysis/run_analysis.h"
#include "model/record.h"
#include "views/rows.h"

#include <functional>
#include <span>
#include <string>

// The one table of output forms: each is its option and its writer, and every
// form renders every document. The options, the checks of the output files
// before a run, and what a run, a matrix and compare write all come from it.
// What differs between documents is made once, in the source: its document of
// blocks, its title and its chart, so that a form is its writer and its row.

// What a view renders: a run (a sweep is part of one, a matrix is one with
// hosts), or a comparison of saved runs, with the document the plain forms lay
// out and the chart the drawn ones show.
struct view_source {
    const run_record* record = nullptr;
    const analysis* a = nullptr;
    const comparison_report* comparison = nullptr;
    document doc{};
    text_layout layout{}; // the table's width, and whether noise is told in full
    std::string title{};  // "pipebench: a run"
    std::function<std::string()> chart{}; // its SVG, drawn when a form asks for it
    const history_report* history = nullptr;
};

view_source run_source(const run_record& record, const analysis& a);
view_source compare_source(const comparison_report& report, document doc);
view_source history_source(const history_report& report, document doc);

struct view_form {
    const char* option;  // "--csv", "--json"; "" for the default
    bool to_file;        // written to the FILE its option names; else on standard output instead of the table
    const char* help;
    std::string (*render)(const view_source& source);
    const char* manual = nullptr; // its option's entry in pipebench(1), as roff
    bool runs_only = false; // a run's and a matrix's, not compare's: the figures of one machine's run
    // A level others keep as it stands (Prometheus serves the file till the
    // next): a run cut short leaves the last whole run's in place.
    bool whole_runs_only = false;
};

std::span<const view_form> view_forms();

// The table on standard output, when no other form is asked for it.
const view_form& default_form();
