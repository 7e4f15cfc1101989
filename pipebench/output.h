#pragma once

#include "analysis.h"
#include "options.h"
#include "record.h"

#include <string>

// Where the views go: standard output in the chosen form, the --json and --svg
// files, and the progress on standard error.

// Write all of text to standard output: "" or "write error: ...".
std::string write_out(const std::string& text);

// Write text to the file at path, made or emptied: "" or what failed.
std::string write_file(const std::string& path, const std::string& text);

// The --json and --svg files, if asked for, then out on standard output: "" or
// the first that failed.
std::string write_views(const options& opt, const std::string& json, const std::string& svg, const std::string& out);

// The chosen view on standard output and the asked-for files: "" or what failed.
std::string print_views(const options& opt, const run_record& record, const analysis& a);

// On a terminal one line that updates in place; elsewhere a line per round.
class progress_line {
public:
    explicit progress_line(bool quiet);
    void show(const std::string& round, const std::string& contender, double left_s);
    void clear();

private:
    bool quiet_;
    bool terminal_;
    bool shown_ = false;
    std::string last_round_;
};
