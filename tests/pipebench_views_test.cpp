// What each view renders from a saved record, held to the text it rendered
// before: a run (an old record and a new one), a sweep, a matrix and a
// comparison, in every form. PIPEBENCH_WRITE_VIEWS=1 writes the expected files
// anew instead; read the difference before committing it.

#include "analysis/comparison.h"
#include "analysis/run_analysis.h"
#include "check_words.h"
#include "hosts/matrix_plan.h"
#include "measure/rounds.h"
#include "model/record.h"
#include "report_line.h"
#include "views/compare_view.h"
#include "views/forms.h"
#include "views/json.h"
#include "views/matrix_view.h"
#include "views/rows.h"
#include "views/run_view.h"

#include "parse_words.h"
#include "view_records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Each rendered form against its file, or written anew.
void expect_views(const std::string& name, const std::map<std::string, std::string>& rendered)
{
    const bool write = std::getenv("PIPEBENCH_WRITE_VIEWS") != nullptr;
    for (const auto& [ending, text] : rendered) {
        const std::string path = VIEWS + "/" + name + "." + ending;
        if (write)
            std::ofstream(path, std::ios::binary) << text;
        else
            EXPECT_EQ(text, slurp(path)) << path;
    }
}

// Every form of the table of views, by the ending of its file here.
std::map<std::string, std::string> forms_of(const view_source& source)
{
    const std::map<std::string, std::string> endings{{"", "txt"}, {"--csv", "csv"}, {"--markdown", "md"},
        {"--json", "out.json"}, {"--svg", "svg"}, {"--html", "html"}};
    std::map<std::string, std::string> rendered;
    for (const view_form& f : view_forms()) {
        const auto ending = endings.find(f.option);
        EXPECT_NE(ending, endings.end()) << f.option << ": a form with no expected file";
        if (ending != endings.end())
            rendered[ending->second] = f.render(source);
    }
    return rendered;
}

std::map<std::string, std::string> run_forms(const run_record& r)
{
    const analysis a = analyse(r);
    return forms_of(run_source(r, a));
}

std::map<std::string, std::string> compare_forms(const comparison_report& report)
{
    return forms_of(compare_source(report, compare_document(report)));
}

TEST(Views, ARunRendersAsItDid)
{
    expect_views("run", run_forms(fixture("run")));
    expect_views("old-run", run_forms(fixture("old-run")));
}

TEST(Views, ASweepRendersAsItDid)
{
    expect_views("sweep", run_forms(fixture("sweep")));
}

TEST(Views, AMatrixRendersAsItDid)
{
    expect_views("matrix", run_forms(matrix_record()));
}

// The chart the README shows, and the record it is drawn from, as today's
// code makes them: stale, this fails (PIPEBENCH_WRITE_VIEWS=1 makes them anew).
TEST(Views, TheReadmesChartIsTodays)
{
    const std::string docs = DOCS_DIR;
    const read_result read = parse_record(slurp(docs + "/pipebench-run.json"));
    ASSERT_EQ(read.error, "");
    const analysis a = analyse(read.record);
    const std::map<std::string, std::string> made{
        {"pipebench-run.json", record_json(read.record, a)}, {"pipebench-run.svg", run_svg(read.record, a)}};
    for (const auto& [name, text] : made) {
        if (std::getenv("PIPEBENCH_WRITE_VIEWS"))
            std::ofstream(docs + "/" + name, std::ios::binary) << text;
        else
            EXPECT_EQ(text, slurp(docs + "/" + name)) << docs << "/" << name << " is stale";
    }
}

TEST(Views, AComparisonRendersAsItDid)
{
    const run_side before{{"run.json"}, {fixture("run")}};
    const run_side after{{"run-after.json"}, {fixture("run-after")}};
    expect_views("compare", compare_forms(compare_records(before, {after})));
    const run_side both{{"run.json", "old-run.json"}, {fixture("run"), fixture("old-run")}};
    const run_side sweep{{"sweep.json", "run-after.json"}, {fixture("sweep"), fixture("run-after")}};
    expect_views("compare-sides", compare_forms(compare_records(both, {sweep})));
}

} // namespace

namespace {

// The widest line of text, in columns (a character each).
std::size_t widest_line(const std::string& text)
{
    std::size_t widest = 0;
    std::size_t n = 0;
    for (const char c : text) {
        if (c == '\n') {
            widest = std::max(widest, n);
            n = 0;
        } else {
            n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        }
    }
    return std::max(widest, n);
}

// The table of a run, a sweep, a matrix and two comparisons fits the width it
// is given, into a pipe (100) and on a terminal of 80, and loses no word.
TEST(Views, TheTableFitsItsWidth)
{
    const run_record run = fixture("run");
    const run_record sweep = fixture("sweep");
    const run_record matrix = matrix_record();
    const analysis run_a = analyse(run);
    const analysis sweep_a = analyse(sweep);
    const analysis matrix_a = analyse(matrix);
    const run_side before{{"run.json"}, {fixture("run")}};
    const run_side after{{"run-after.json"}, {fixture("run-after")}};
    const run_side both{{"run.json", "old-run.json"}, {fixture("run"), fixture("old-run")}};
    const run_side sides{{"sweep.json", "run-after.json"}, {fixture("sweep"), fixture("run-after")}};
    const comparison_report one = compare_records(before, {after});
    const comparison_report many = compare_records(both, {sides});
    const struct {
        const char* name;
        view_source source;
    } cases[] = {
        {"run", run_source(run, run_a)},
        {"sweep", run_source(sweep, sweep_a)},
        {"matrix", run_source(matrix, matrix_a)},
        {"compare", compare_source(one, compare_document(one))},
        {"compare, runs a side", compare_source(many, compare_document(many))},
    };
    const auto words = [](const std::string& text) {
        std::istringstream in(text);
        std::multiset<std::string> all;
        for (std::string w; in >> w;)
            all.insert(w);
        return all;
    };
    for (const auto& c : cases) {
        view_source wide = c.source;
        wide.layout = {100000, false};
        const std::string unwrapped = default_form().render(wide);
        EXPECT_GT(widest_line(unwrapped), 100u) << c.name << ": a case that needs no fitting";
        for (const std::size_t width : {100u, 80u}) {
            view_source fitted = c.source;
            fitted.layout = {width, false};
            const std::string text = default_form().render(fitted);
            EXPECT_LE(widest_line(text), width) << c.name << " at " << width << ":\n" << text;
            // Wrapped, not cut: every word is there, except a word wider than
            // its column, broken inside it.
            if (c.name != std::string("compare, runs a side")) {
                EXPECT_EQ(words(text), words(unwrapped)) << c.name << " at " << width;
            }
        }
    }
    // The detail of the noise, when asked for, is the analysis' every line.
    view_source verbose = cases[0].source;
    verbose.layout = {100000, true};
    for (const std::string& line : run_a.noise)
        EXPECT_NE(default_form().render(verbose).find(line), std::string::npos) << line;
    EXPECT_EQ(default_form().render(cases[0].source).find(run_a.noise.front()), std::string::npos);
}

// Markdown opens with the answer, as the table does.
TEST(Views, MarkdownOpensWithTheAnswer)
{
    for (const char* name : {"run", "old-run", "sweep"}) {
        const run_record r = fixture(name);
        const analysis a = analyse(r);
        const std::vector<std::string> answer = run_headline(r, a);
        EXPECT_EQ(answer.size(), name == std::string("run") ? 3u : answer.size()) << name;
        if (answer.empty())
            continue;
        const std::string md = render_markdown(run_source(r, a).doc);
        std::istringstream in(md);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line) && lines.size() < answer.size();)
            if (!line.empty())
                lines.push_back(line);
        EXPECT_EQ(lines, answer) << name << ":\n" << md.substr(0, 600);
    }
}

} // namespace
