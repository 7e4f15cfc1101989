// What comparing saved runs says, from records made in code: the drift
// between runs a side, the gate, and runs side by side. Pure, no program run.

#include "analysis/comparison.h"
#include "views/compare_view.h"
#include "views/rows.h"

#include "run_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <string>
#include <vector>

namespace {

run_side one_run(const std::string& file, const run_record& r)
{
    return {{file}, {r}};
}

// Runs of one setup whose level drifts from run to run by the factors given.
run_side drifting(const std::string& name, const std::vector<double>& levels)
{
    run_side side;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        side.files.push_back(name + std::to_string(i + 1) + ".json");
        side.runs.push_back(record_with(scaled(TEN_TIMES, levels[i]), scaled(TEN_TIMES, 0.9)));
    }
    return side;
}

// Several runs a side: the interval counts the drift between them; one run a
// side: the drift is assumed, and the output says so; a ratio measured within
// each round rests on neither.
TEST(Comparison, RunsASideCountTheDriftBetweenThem)
{
    const struct {
        std::string name;
        run_side base;
        run_side other;
        verdict time;
        compared_row::rests_on basis;
        bool assumed_line;
    } cases[] = {
        {"three a side, drift, no change", drifting("a", {1.0, 1.06, 0.95}), drifting("b", {1.04, 0.97, 1.01}),
            verdict::no_difference, compared_row::rests_on::runs, false},
        {"three a side, 20% slower", drifting("a", {1.0, 1.02, 0.99}), drifting("b", {1.2, 1.21, 1.19}), verdict::more,
            compared_row::rests_on::runs, false},
        {"one a side, 4% apart", drifting("a", {1.0}), drifting("b", {1.04}), verdict::no_difference,
            compared_row::rests_on::assumed_drift, true},
        {"one a side, doubled", drifting("a", {1.0}), drifting("b", {2.0}), verdict::more,
            compared_row::rests_on::assumed_drift, true},
    };
    for (const auto& c : cases) {
        const comparison_report r = compare_records(c.base, {c.other});
        ASSERT_EQ(r.others.size(), 1u);
        const compared_row& time = r.others[0].rows[0];
        EXPECT_EQ(time.name, "pipefill | pipedrain: drain time") << c.name;
        EXPECT_EQ(time.v, c.time) << c.name;
        EXPECT_EQ(time.basis, c.basis) << c.name;
        // One run a side tells no level, whatever its interval: neither a
        // difference nor none.
        EXPECT_EQ(compared_verdict(time) == "not told by one run a side",
            c.basis == compared_row::rests_on::assumed_drift) << c.name;
        // The columns show what the ratio is of.
        EXPECT_NEAR(time.other.median / time.base.median, time.ratio, 1e-9) << c.name;
        const compared_row& ratio = r.others[0].rows.back();
        EXPECT_EQ(ratio.unit, "ratio") << c.name;
        EXPECT_EQ(ratio.basis, compared_row::rests_on::each_round) << c.name;
        EXPECT_EQ(ratio.note, "measured within each round") << c.name;
        const std::string text = render_text(compare_document(r), {1 << 20, true});
        EXPECT_EQ(text.find(assumed_drift_line()) != std::string::npos, c.assumed_line) << c.name << "\n" << text;
    }
    // A difference too small for one run a side says how many runs would tell it.
    const comparison_report small = compare_records(drifting("a", {1.0}), {drifting("b", {1.04})});
    EXPECT_NE(small.others[0].rows[0].note.find(" runs a side would tell a 4% difference"), std::string::npos)
        << small.others[0].rows[0].note;
}

// The gate fails only where the whole interval is beyond the margin.
TEST(Comparison, TheGateFailsOnlyWhatItCanStandBehind)
{
    const auto names = [](const std::vector<std::string>& lines) {
        std::vector<std::string> n;
        for (const std::string& l : lines)
            n.push_back(l.substr(0, l.find(" ", l.find(": ") + 2)));
        return n;
    };
    const struct {
        std::string name;
        run_side base;
        run_side other;
        std::string only;
        std::vector<std::string> slower;
        std::vector<std::string> inconclusive;
    } cases[] = {
        {"10% slower, three a side, tight", drifting("a", {1.0, 1.01, 0.99}), drifting("b", {1.1, 1.11, 1.09}), "",
            {"pipefill | pipedrain: drain", "pipefill | pipedrain: throughput"}, {}},
        {"10% slower, one a side", drifting("a", {1.0}), drifting("b", {1.1}), "", {}, {}},
        {"faster", drifting("a", {1.0, 1.01, 0.99}), drifting("b", {0.8, 0.81, 0.79}), "", {}, {}},
        {"only the throughput", drifting("a", {1.0, 1.01, 0.99}), drifting("b", {1.1, 1.11, 1.09}), "throughput",
            {"pipefill | pipedrain: throughput"}, {}},
        {"drift, no change", drifting("a", {1.0, 1.06, 0.95}), drifting("b", {1.04, 0.97, 1.01}), "", {}, {}},
    };
    for (const auto& c : cases) {
        const gate_verdict g = judge_gate(compare_records(c.base, {c.other}), 5, c.only);
        EXPECT_EQ(names(g.slower), c.slower) << c.name;
        EXPECT_EQ(names(g.inconclusive), c.inconclusive) << c.name;
    }
    // A contender gone from the new runs fails the gate.
    run_side gone = drifting("b", {1.0, 1.01, 0.99});
    for (run_record& r : gone.runs)
        r.figures.erase(r.figures.begin() + 1); // its throughput
    const gate_verdict lost = judge_gate(compare_records(drifting("a", {1.0, 1.01, 0.99}), {gone}), 5, "");
    EXPECT_EQ(lost.missing, std::vector<std::string>{"pipefill | pipedrain: throughput"});
    EXPECT_TRUE(judge_gate(compare_records(drifting("a", {1.0, 1.01, 0.99}), {gone}), 5, "drain time").missing.empty());

    // One run a side cannot tell a difference from the drift: not judged, and said.
    const gate_verdict single = judge_gate(compare_records(drifting("a", {1.0}), {drifting("b", {2.0})}), 5, "");
    EXPECT_TRUE(single.slower.empty());
    ASSERT_EQ(single.unjudged.size(), 2u);
    EXPECT_NE(single.unjudged[0].find(": one run a side cannot tell it from the drift between runs"), std::string::npos);

    const gate_verdict tight = judge_gate(compare_records(drifting("a", {1.0, 1.01, 0.99}), {drifting("b", {1.1, 1.11, 1.09})}), 5, "");
    EXPECT_TRUE(std::regex_match(tight.slower[1], std::regex(R"(pipefill \| pipedrain: throughput 0\.9[0-9]*x \(95% CI 0\.[0-9]+-0\.9[0-9]*\))")))
        << tight.slower[1];
}

TEST(Comparison, RunsSideBySide)
{
    const run_record base = record_with(TEN_TIMES, {});
    run_record slower = record_with(scaled(TEN_TIMES, 2), {});
    slower.machine.kernel = "6.12.0";
    const run_record single = record_with({1.0}, {});

    const comparison_report report
        = compare_records(one_run("old.json", base), {one_run("new.json", slower), one_run("one.json", single)});
    ASSERT_EQ(report.differences.size(), 2u);
    EXPECT_EQ(report.differences[0].what, "kernel");
    EXPECT_EQ(report.differences[0].values, (std::vector<std::string>{"6.1.0", "6.12.0", "6.1.0"}));
    EXPECT_EQ(report.differences[1].what, "counted rounds");

    ASSERT_EQ(report.others.size(), 2u);
    const compared_row& time = report.others[0].rows[0];
    EXPECT_EQ(time.name, "pipefill | pipedrain: drain time");
    EXPECT_DOUBLE_EQ(time.ratio, 2);
    EXPECT_EQ(time.v, verdict::more);
    const compared_row& throughput = report.others[0].rows[1];
    EXPECT_NEAR(throughput.ratio, 0.5, 1e-9);
    EXPECT_EQ(throughput.v, verdict::less);
    EXPECT_EQ(report.others[1].rows[0].v, verdict::too_few_rounds);

    const std::string table = render_text(compare_document(report), {1 << 20, true});
    EXPECT_NE(table.find("kernel"), std::string::npos) << table;
    EXPECT_NE(table.find("not told by one run a side"), std::string::npos) << table;

    // Each median carries the digits of its own run's noise, not the other's.
    const run_record noisy = record_with({1.0, 1.3, 0.8, 1.2, 0.9, 1.25, 0.85, 1.1, 0.95, 1.15}, {});
    const std::string mixed
        = render_text(compare_document(compare_records(one_run("quiet.json", base), {one_run("noisy.json", noisy)})), {1 << 20, true});
    EXPECT_TRUE(std::regex_search(mixed, std::regex(R"(drain time +s +1\.00 +1\.[0-9] +1\.)"))) << mixed;

    const comparison_report alike = compare_records(one_run("a.json", base), {one_run("b.json", base)});
    EXPECT_TRUE(alike.differences.empty());
    EXPECT_EQ(alike.others[0].rows[0].v, verdict::no_difference);
    EXPECT_TRUE(nlohmann::json::accept(compare_json(alike)));
}

} // namespace
