#include "cli/history_command.h"

#include "analysis/comparison.h"
#include "cli/outputs.h"
#include "cli/staging.h"
#include "cli/status.h"
#include "measure/machine.h"
#include "model/input_file.h"
#include "model/outside_text.h"
#include "model/store.h"
#include "model/units.h"
#include "views/history_view.h"
#include "views/json.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace {

// A saved run is a few hundred KiB: what is far larger is not one.
constexpr std::size_t MOST_INPUT = 64 << 20;

// The one place a record is read from its file: its text, then the record.
std::optional<run_record> read_saved_run(const std::string& path, std::string& error)
{
    const std::optional<std::string> text = read_input(path, MOST_INPUT, error);
    if (!text)
        return std::nullopt;
    read_result read = parse_record(*text);
    if (!read.error.empty()) {
        error = read.error;
        return std::nullopt;
    }
    return std::move(read.record);
}

// The options whose value is where an output went: a run's command line
// that differs only there is the same run's.
std::vector<std::string> output_option_names()
{
    std::vector<std::string> names{"--save", "--openmetrics"};
    for (const view_form& f : view_forms())
        if (f.to_file)
            names.emplace_back(f.option);
    return names;
}

// Under --fail-if-unjudged, a series too short to judge fails the gate, and
// so does a gate that judged nothing.
bool unjudged_fails(const history_gate& gate, bool fail_if_unjudged)
{
    if (!fail_if_unjudged)
        return false;
    return gate.rows.empty() || std::any_of(gate.rows.begin(), gate.rows.end(),
        [](const history_gate_row& row) { return row.verdict == gate_call::unjudged; });
}

// A record of history written into a store it reads (history DIR --json
// DIR/h.json) is no run: every history of DIR after would say so and fail.
std::string output_in_a_store(const options& opt)
{
    for (const view_file& f : opt.out.view_files) {
        if (f.path.size() < 5 || f.path.compare(f.path.size() - 5, 5, ".json") != 0)
            continue;
        for (const std::string& path : opt.compare.files) {
            std::error_code ec;
            if (std::filesystem::is_directory(path, ec) && std::filesystem::equivalent(dir_of(f.path), path, ec))
                return "history: " + f.path + ": in the store it reads (" + path
                    + "), where the next history would take it for a run that is not one";
        }
    }
    return "";
}

} // namespace

read_runs read_saved_runs(const std::vector<std::string>& paths)
{
    read_runs result;
    const auto read_one = [&](const std::string& file) {
        std::string error;
        std::optional<run_record> record = read_saved_run(file, error);
        if (record)
            result.runs.push_back({file, std::move(*record)});
        else
            result.left_out.push_back(file + ": " + error);
    };
    for (const std::string& path : paths) {
        std::error_code ec;
        if (!std::filesystem::is_directory(path, ec)) {
            read_one(path);
            continue;
        }
        // As a store is read everywhere: not the dot files, saves still being written.
        store_listing store = list_store(path);
        if (!store.error.empty())
            result.left_out.push_back(store.error);
        result.left_out.insert(result.left_out.end(), store.not_records.begin(), store.not_records.end());
        result.unfinished.insert(result.unfinished.end(), store.unfinished.begin(), store.unfinished.end());
        for (const std::string& f : store.files)
            read_one(f);
    }
    return result;
}

int show_history(const options& opt)
{
    if (const std::string clash = output_in_a_store(opt); !clash.empty())
        return usage_error(clash);
    read_runs read = read_saved_runs(opt.compare.files);
    // A file's name and what is wrong in it come from the store: shown without their control bytes.
    for (std::string& why : read.left_out)
        why = excerpt(why, std::string::npos);
    for (const std::string& why : read.left_out)
        std::fprintf(stderr, "pipebench: history: %s: left out\n", why.c_str());
    history_report report = read_history(std::move(read.runs), output_option_names(), utc_now());
    report.cautions.insert(report.cautions.end(), read.unfinished.begin(), read.unfinished.end());
    std::optional<history_gate> gate;
    if (opt.gate.fail_if_slower_percent > 0) {
        gate = judge_history(report, opt.gate.fail_if_slower_percent, opt.gate.only);
        // A pattern mistyped would pass every gate.
        if (!opt.gate.only.empty() && gate->rows.empty() && !report.series.empty())
            return usage_error("history: --only " + opt.gate.only + ": no time, throughput or time ratio of the runs holds it");
    }
    document doc = history_document(report);
    if (!read.left_out.empty()) {
        std::vector<std::string> lines;
        for (const std::string& why : read.left_out)
            lines.push_back(why);
        doc.blocks.insert(doc.blocks.begin() + 1, block{block::kind::list, "left out, not a saved run:", lines, {}});
    }
    if (gate)
        doc.blocks.push_back(history_gate_block(report, *gate, opt.gate.fail_if_slower_percent, opt.gate.only));
    if (const int written = write_views_whole(opt, history_source(report, std::move(doc))); written != 0)
        return written;
    if (gate && gate->slower > 0) {
        const std::string percent = plain_number(opt.gate.fail_if_slower_percent);
        for (const history_gate_row& row : gate->rows)
            if (row.verdict == gate_call::slower)
                std::fprintf(stderr, "pipebench: history: slower than the level before by more than %s%%: %s on %s\n",
                    percent.c_str(), excerpt(report.series[row.series].figure, std::string::npos).c_str(),
                    excerpt(report.series[row.series].machine, std::string::npos).c_str());
        return GATE_FAILED;
    }
    if (gate && unjudged_fails(*gate, opt.gate.fail_if_unjudged)) {
        std::fprintf(stderr, "pipebench: history: the gate could not judge every series (--fail-if-unjudged)\n");
        return GATE_FAILED;
    }
    // An empty or mistyped store would pass every gate.
    if (report.runs.empty()) {
        std::fprintf(stderr, "pipebench: history: no saved run read\n");
        return 1;
    }
    return read.left_out.empty() ? 0 : 1;
}
