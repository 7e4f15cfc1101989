#include "cli/compare_command.h"

#include "analysis/comparison.h"
#include "cli/outputs.h"
#include "cli/status.h"
#include "model/input_file.h"
#include "model/units.h"
#include "views/compare_view.h"
#include "views/json.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

// A saved run is a few hundred KiB: what is far larger (a device, a stream
// without end) is not one, and is not read to its end.
constexpr std::size_t MOST_INPUT = 64 << 20;

std::string read_file(const std::string& path, std::string& error)
{
    std::optional<std::string> text = read_input(path, MOST_INPUT, error);
    if (!text && error.rfind("larger than ", 0) == 0)
        error += ": not a saved run";
    return text ? std::move(*text) : "";
}

// Two files of one run: one file under two names (a link, /dev/stdin), or a
// copy, which has every value the run measured, however it was copied and
// whatever else (its date) was changed. Two runs of their own never give the
// same drain times to the millisecond in every round; two that measured
// nothing are told apart by their moment.
bool one_run(const std::string& a_file, const run_record& a, const std::string& b_file, const run_record& b)
{
    std::error_code ec;
    if (std::filesystem::equivalent(a_file, b_file, ec) && !ec)
        return true;
    return measured_alike(a, b);
}

// The same run on both sides compares a run with itself.
std::vector<std::string> same_on_both_sides(const run_side& base, const std::vector<run_side>& others)
{
    std::vector<std::string> said;
    for (const run_side& side : others)
        for (std::size_t k = 0; k < side.files.size(); ++k)
            for (std::size_t j = 0; j < base.files.size(); ++j) {
                const std::string& b = base.files[j];
                const std::string& o = side.files[k];
                if (one_run(b, base.runs[j], o, side.runs[k])) {
                    said.push_back("the same run stands on both sides: " + (b == o ? b : b + " and " + o));
                    break;
                }
            }
    return said;
}

// The saved runs read, a side each: what each file left out kept with it
// (in the order read), and the runs given twice on one side, counted once.
struct sides_read {
    run_side base;
    std::vector<run_side> others;
    std::vector<std::vector<std::string>> left_out;
    // A run given twice on one side is one run: counted twice, it would halve
    // the drift between runs that the interval must hold.
    std::vector<std::string> repeats;
};

// Each file read into side, or the first that cannot be, said: false.
bool read_side(const std::vector<std::string>& files, run_side& side, sides_read& read_so_far)
{
    for (const std::string& file : files) {
        std::string error;
        const std::string text = read_file(file, error);
        if (error.empty()) {
            read_result read = parse_record(text);
            error = read.error;
            if (error.empty()) {
                const auto again = std::find_if(side.runs.begin(), side.runs.end(), [&](const run_record& r) {
                    const std::size_t k = static_cast<std::size_t>(&r - side.runs.data());
                    return one_run(side.files[k], r, file, read.record);
                });
                if (again != side.runs.end()) {
                    const std::string& first = side.files[static_cast<std::size_t>(again - side.runs.begin())];
                    read_so_far.repeats.push_back(
                        (file == first ? file + " is given twice" : file + " is the run of " + first + " again")
                        + " on one side: counted once");
                    continue;
                }
            }
            side.files.push_back(file);
            side.runs.push_back(std::move(read.record));
            read_so_far.left_out.emplace_back();
            for (const std::string& why : read.left_out)
                read_so_far.left_out.back().push_back(why + " in " + file);
        }
        if (!error.empty()) {
            std::fprintf(stderr, "pipebench: compare: %s: %s\n", file.c_str(), error.c_str());
            return false;
        }
    }
    return true;
}

// compare A B C: A against each; compare A... -- B...: the runs as two sides.
std::optional<sides_read> read_sides(const compare_options& opt)
{
    sides_read read;
    const bool split = !opt.other_files.empty();
    if (!read_side(split ? opt.files : std::vector<std::string>{opt.files.front()}, read.base, read))
        return std::nullopt;
    if (split) {
        read.others.emplace_back();
        if (!read_side(opt.other_files, read.others.back(), read))
            return std::nullopt;
    } else {
        for (std::size_t i = 1; i < opt.files.size(); ++i) {
            read.others.emplace_back();
            if (!read_side({opt.files[i]}, read.others.back(), read))
                return std::nullopt;
        }
    }
    return read;
}

// The comparison of the sides, with what reading them said.
comparison_report compare_sides(sides_read& read)
{
    comparison_report report = compare_records(read.base, read.others);
    for (std::string& s : read.repeats)
        report.cautions.push_back(std::move(s));
    for (std::string& s : same_on_both_sides(read.base, read.others))
        report.cautions.push_back(std::move(s));
    // What a baseline run lacks touches every side; what another lacks, only its own.
    const std::size_t base_files = read.base.files.size();
    std::size_t next = base_files;
    for (std::size_t i = 0; i < report.others.size(); ++i) {
        std::vector<std::string>& notes = report.others[i].notes;
        for (std::size_t b = 0; b < base_files; ++b)
            notes.insert(notes.end(), read.left_out[b].begin(), read.left_out[b].end());
        for (std::size_t k = 0; k < read.others[i].files.size(); ++k, ++next)
            notes.insert(notes.end(), read.left_out[next].begin(), read.left_out[next].end());
    }
    return report;
}

// The gate's verdict as the status: a line on standard error for each figure
// it fails, and 3; else 0.
int gate_status(const gate_options& opt, const gate_verdict& gate)
{
    if (gate.slower.empty() && gate.missing.empty() && !(opt.fail_if_unjudged && !gate.unjudged.empty()))
        return 0;
    const std::string percent = plain_number(opt.fail_if_slower_percent);
    for (const std::string& s : gate.slower)
        std::fprintf(stderr, "pipebench: compare: slower than the baseline by more than %s%%: %s\n", percent.c_str(),
            s.c_str());
    for (const std::string& s : gate.missing)
        std::fprintf(stderr, "pipebench: compare: in the baseline, missing from the runs compared: %s\n", s.c_str());
    if (opt.fail_if_unjudged)
        for (const std::string& s : gate.unjudged)
            std::fprintf(stderr, "pipebench: compare: the gate could not judge: %s\n", s.c_str());
    return GATE_FAILED;
}

} // namespace

int compare_runs(const options& opt)
{
    std::optional<sides_read> read = read_sides(opt.compare);
    if (!read)
        return 1;
    const comparison_report report = compare_sides(*read);
    std::optional<gate_verdict> gate;
    if (opt.gate.fail_if_slower_percent > 0)
        gate = judge_gate(report, opt.gate.fail_if_slower_percent, opt.gate.only);
    // A pattern mistyped would pass every gate.
    if (gate && !opt.gate.only.empty() && gate->judged == 0)
        return usage_error("compare: --only " + opt.gate.only + ": no time or throughput of the runs compared holds it");
    document doc = compare_document(report);
    if (gate)
        doc.blocks.push_back(gate_block(*gate, opt.gate.fail_if_slower_percent, opt.gate.only));
    if (const int written = write_views_whole(opt, compare_source(report, std::move(doc))); written != 0)
        return written;
    return gate ? gate_status(opt.gate, *gate) : 0;
}
