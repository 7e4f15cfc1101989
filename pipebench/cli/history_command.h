#pragma once

#include "analysis/history.h"
#include "cli/options.h"

#include <string>
#include <vector>

// pipebench history: read the saved runs of directories and files, find the
// change points of each series, print, and judge the gate: the exit status.
int show_history(const options& opt);

// The saved runs of the paths (a directory: its *.json files, in the order of
// their names), each read through the one reader of records; what could not be
// read, a line each ("FILE: why").
struct read_runs {
    std::vector<saved_run> runs;
    std::vector<std::string> left_out;
    std::vector<std::string> unfinished; // saves staged in a store and never put in place
};
read_runs read_saved_runs(const std::vector<std::string>& paths);
