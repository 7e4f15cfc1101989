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
#include "views/json.h"
#include "views/matrix_view.h"
#include "views/rows.h"
#include "views/run_view.h"

#include "parse_words.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string VIEWS = VIEWS_DIR;

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

run_record fixture(const std::string& name)
{
    const read_result r = parse_record(slurp(VIEWS + "/" + name + ".json"));
    EXPECT_EQ(r.error, "") << name;
    return r.record;
}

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

std::map<std::string, std::string> run_forms(const run_record& r)
{
    const analysis a = analyse(r);
    const bool matrix = !r.hosts.empty();
    const document doc = matrix ? matrix_document(r, a) : run_document(r, a);
    return {{"txt", render_text(doc)}, {"md", render_markdown(doc)}, {"csv", render_csv(doc)},
        {"out.json", record_json(r, a)}, {"svg", matrix ? matrix_svg(r, a) : run_svg(r, a)}};
}

// A matrix of four hosts, one unreachable and one slow to receive, through
// a runner that answers each cell from a table with a little noise.
class cells_runner : public runner {
public:
    std::mt19937 random{5};
    std::vector<pipeline_result> run(const contender& c, stage s, double) override
    {
        pipeline_result r;
        r.writer.status = r.reader.status = 0;
        if (s == stage::check) {
            r.out = std::string(VERDICT_EXACT) + "\n";
            return {r};
        }
        const double base = c.id.label.find("-> charlie") != std::string::npos ? 5.0 : 1.5;
        const double t = base * std::normal_distribution<double>(1, 0.02)(random);
        char line[REPORT_MAX];
        r.out.assign(line, format_report(line, 0, static_cast<std::uint32_t>(t * 1000)));
        r.wall_s = t + 0.2;
        return {r};
    }
};

run_record matrix_record()
{
    const auto host = [](const std::string& name, const std::string& address, host_state state) {
        host_info h;
        h.name = name;
        h.address = address;
        h.state = state;
        h.version = "pipebench 1.0.0";
        h.machine = {"AMD EPYC 7B13 64-Core Processor", 4, "6.1.0-18-amd64", 1048576, -1};
        h.clock_offset_s = 0.012;
        if (state != host_state::ok)
            h.why = "no connection: ssh: connect to host delta port 22: No route to host";
        return h;
    };
    run_record r;
    r.hosts = {host("alpha", "192.0.2.11", host_state::ok), host("bravo", "192.0.2.12", host_state::ok),
        host("charlie", "192.0.2.13", host_state::ok), host("delta", "", host_state::unreachable)};
    r.machine = {"AMD EPYC 7B13 64-Core Processor", 15, "7.3.0-fixture-kernel-with-a-long-name", 1048576, 1};
    r.version = "1.0.0";
    r.date = "2026-12-24T09:00:00Z";
    r.command_line = {"pipebench", "matrix", "alpha", "bravo", "charlie", "delta", "--rounds", "8"};
    const parsed options = parse_words({"matrix", "alpha", "bravo", "charlie", "delta", "--rounds", "8"});
    const plan p = matrix_plan(r.hosts, "ssh", r.cells);
    r.placement = p.placement;
    r.processors_used = p.processors_used;
    cells_runner fake;
    double clock = 0;
    measure(p, fake, options.opt, r, [](const std::string&, const std::string&, double) {}, [&clock] { return clock += 2; });
    return r;
}

std::map<std::string, std::string> compare_forms(const comparison_report& report)
{
    const document doc = compare_document(report);
    return {{"txt", render_text(doc)}, {"md", render_markdown(doc)}, {"csv", render_csv(doc)},
        {"out.json", compare_json(report)}, {"svg", compare_svg(report)}};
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
