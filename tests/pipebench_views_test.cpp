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
