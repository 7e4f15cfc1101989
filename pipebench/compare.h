#pragma once

#include "options.h"
#include "record.h"
#include "rows.h"
#include "stats.h"

#include <optional>
#include <string>
#include <vector>

// pipebench compare: saved runs side by side, the first the baseline. Each
// figure that two runs share becomes a row with the ratio of their medians and
// a bootstrap interval of it; what differs between the runs comes first.

struct compared_row {
    std::string name;
    std::string unit;
    quantity what = quantity::unknown;
    summary base;
    summary other;
    double ratio = 0; // median of other / median of base
    std::optional<interval> ci;
    verdict v = verdict::too_few_rounds;
};

struct compared_run {
    std::string file;
    std::vector<compared_row> rows;
    std::vector<std::string> notes; // rows left out, and why
};

struct run_difference {
    std::string what;
    std::vector<std::string> values; // one per run, the baseline first
};

struct comparison_report {
    std::vector<std::string> files;
    std::vector<run_record> runs;
    std::vector<run_difference> differences;
    std::vector<std::string> alike;
    std::vector<compared_run> others;
};

// A pure function of the records: files name them, the baseline first.
comparison_report compare_records(const std::vector<std::string>& files, const std::vector<run_record>& runs);

document compare_document(const comparison_report& report);
std::string compare_json(const comparison_report& report);
std::string compare_svg(const comparison_report& report);

// Read the files, compare, print: the exit status.
int compare_runs(const options& opt);
