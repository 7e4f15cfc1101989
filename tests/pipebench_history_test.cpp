// The history of saved runs from records made here: series per figure and
// machine, what changed where the level moved, bad input, and the gate; then
// the command on saved files, and its views.

#include "analysis/history.h"
#include "support.h"
#include "model/units.h"
#include "views/history_view.h"
#include "views/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> OUTPUTS{"--json", "--svg", "--html"};

// A night's run of the pair: its throughput, a few rounds about level.
run_record night(int day, double level, const std::string& kernel = "6.18.44", const std::string& processor = "AMD EPYC")
{
    run_record r;
    r.machine = {processor, 15, kernel, 1048576, -1, ""};
    r.version = "1.0.0";
    char date[32];
    std::snprintf(date, sizeof date, "2026-%02d-%02dT03:00:00Z", 1 + day / 28, 1 + day % 28);
    r.date = date;
    r.command_line = {"pipebench", "--rounds", "5", "--json", "/var/runs/" + r.date + ".json"};
    r.placement = "writer on processor 0, reader on processor 1";
    r.rounds = 5;
    r.contenders.push_back({"pipefill | pipedrain", "the pipe", "", "", false, false});
    // A little of the day in every round, so that no two nights are one run.
    const double wobble = (1 + 0.01 * ((day * 7) % 5 - 2) / 2) * (1 + 0.0001 * day);
    for (const double f : {0.99, 1.0, 1.01, 1.0, 0.995}) {
        r.add(0, quantity::throughput, role::whole, level * wobble * f);
        r.add(0, quantity::wall_time, role::whole, 3.3 / (level * wobble * f));
    }
    return r;
}

std::vector<saved_run> nights(int count, double level, int first_day = 0)
{
    std::vector<saved_run> runs;
    for (int d = first_day; d < first_day + count; ++d)
        runs.push_back({"night-" + std::to_string(d) + ".json", night(d, level)});
    return runs;
}

const history_series* series_of(const history_report& h, const std::string& figure, const std::string& machine = "")
{
    for (const history_series& s : h.series)
        if (s.figure == figure && (machine.empty() || s.machine == machine))
            return &s;
    return nullptr;
}

const std::string THROUGHPUT = "pipefill | pipedrain: throughput";

TEST(History, AChangeOfKernelNamedWhereTheLevelMoved)
{
    std::vector<saved_run> runs = nights(10, 4.0);
    for (int d = 10; d < 20; ++d) {
        run_record r = night(d, 3.6, "7.3.0");
        // The output files of each night differ: not a change of the run.
        runs.push_back({"night-" + std::to_string(d) + ".json", r});
    }
    const history_report h = read_history(runs, OUTPUTS, "2027-01-01T00:00:00Z");
    const history_series* s = series_of(h, THROUGHPUT);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->reading.changes.size(), 1u);
    EXPECT_EQ(s->reading.changes[0].at, 10u);
    EXPECT_NEAR(s->reading.changes[0].ratio, 0.9, 0.005);
    ASSERT_TRUE(s->reading.changes[0].ci);
    EXPECT_LT(s->reading.changes[0].ci->low, 0.9);
    EXPECT_GT(s->reading.changes[0].ci->high, 0.9);
    ASSERT_EQ(s->causes.size(), 1u);
    EXPECT_EQ(s->causes[0], std::vector<std::string>{"kernel 6.18.44 -> 7.3.0"});
    EXPECT_EQ(s->events.size(), 1u) << "the output files named each night are no event";
    EXPECT_TRUE(h.cautions.empty()) << h.cautions.front();
    EXPECT_EQ(h.answer, static_cast<std::size_t>(s - h.series.data()));
}

TEST(History, AnotherMachineBeginsAnotherSeries)
{
    std::vector<saved_run> runs = nights(8, 4.0);
    for (int d = 8; d < 16; ++d)
        runs.push_back({"other-" + std::to_string(d) + ".json", night(d, 2.0, "6.18.44", "Intel Xeon")});
    const history_report h = read_history(runs, OUTPUTS, "2027-01-01T00:00:00Z");
    const history_series* a = series_of(h, THROUGHPUT, "AMD EPYC, 15 processors");
    const history_series* b = series_of(h, THROUGHPUT, "Intel Xeon, 15 processors");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->runs.size(), 8u);
    EXPECT_EQ(b->runs.size(), 8u);
    EXPECT_TRUE(a->reading.changes.empty());
    EXPECT_TRUE(b->reading.changes.empty()) << "new hardware is not a change of the run";
    // The answer is of the latest run's machine.
    EXPECT_EQ(h.answer, static_cast<std::size_t>(b - h.series.data()));
}

TEST(History, ACommandLineThatChangedIsNamed)
{
    std::vector<saved_run> runs = nights(8, 4.0);
    for (int d = 8; d < 16; ++d) {
        run_record r = night(d, 3.0);
        r.command_line = {"pipebench", "--rounds", "5", "--pipe-size", "65536", "--json=/var/runs/x.json"};
        runs.push_back({"night-" + std::to_string(d) + ".json", r});
    }
    const history_report h = read_history(runs, OUTPUTS, "2027-01-01T00:00:00Z");
    const history_series* s = series_of(h, THROUGHPUT);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->causes.size(), 1u);
    ASSERT_EQ(s->causes[0].size(), 1u);
    EXPECT_EQ(s->causes[0][0], "command line: added --pipe-size 65536");
}

// Runs given out of order, twice, from the future and at once with another.
TEST(History, BadInputIsSaidAndCountsOnce)
{
    std::vector<saved_run> runs = nights(8, 4.0);
    std::swap(runs[1], runs[6]);
    saved_run copy = runs[3];
    copy.file = "copied.json";
    copy.record.date = "2026-06-01T00:00:00Z"; // a copy whose date was changed is still the run
    runs.push_back(copy);
    saved_run early = {"early.json", night(20, 4.0)};
    early.record.date = "2030-01-01T00:00:00Z";
    runs.push_back(early);
    saved_run beside = {"beside.json", night(21, 4.0)};
    beside.record.date = "2026-01-01T03:00:01Z"; // a second after night-0 began
    runs.push_back(beside);
    const history_report h = read_history(runs, OUTPUTS, "2027-01-01T00:00:00Z");
    ASSERT_EQ(h.runs.size(), 10u);
    for (std::size_t i = 1; i < h.runs.size(); ++i)
        EXPECT_LE(h.runs[i - 1].record.date, h.runs[i].record.date);
    std::string said;
    for (const std::string& c : h.cautions)
        said += c + "\n";
    EXPECT_NE(said.find("copied.json is the run of night-3.json again: counted once"), std::string::npos) << said;
    EXPECT_NE(said.find("early.json: dated 2030-01-01T00:00:00Z, after now"), std::string::npos) << said;
    EXPECT_NE(said.find("night-0.json and beside.json ran on one machine at once"), std::string::npos) << said;
    EXPECT_EQ(h.cautions.size(), 3u) << said;
}

TEST(History, TooFewRunsToTellSaysSo)
{
    const history_report h = read_history(nights(4, 4.0), OUTPUTS, "2027-01-01T00:00:00Z");
    const history_series* s = series_of(h, THROUGHPUT);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->reading.too_short);
    const history_gate g = judge_history(h, 5, "throughput");
    ASSERT_EQ(g.rows.size(), 1u);
    EXPECT_EQ(g.rows[0].verdict, gate_call::unjudged);
}

// The gate on the latest level against the one before: slower beyond the
// margin with its whole interval, inconclusive across it, within under it.
TEST(History, TheGateOnTheLatestLevel)
{
    const struct {
        double after;
        double percent;
        gate_call expected;
    } cases[] = {
        {3.0, 10, gate_call::slower},        // 1.33x the time
        {3.6, 11, gate_call::inconclusive},  // 1.11x: the margin inside its interval
        {3.6, 20, gate_call::within},
        {4.8, 5, gate_call::within},         // faster
    };
    for (const auto& c : cases) {
        std::vector<saved_run> runs = nights(10, 4.0);
        for (saved_run& r : nights(10, c.after, 10))
            runs.push_back(r);
        const history_report h = read_history(runs, OUTPUTS, "2027-01-01T00:00:00Z");
        const history_gate g = judge_history(h, c.percent, "throughput");
        ASSERT_EQ(g.rows.size(), 1u) << c.after;
        EXPECT_EQ(g.rows[0].verdict, c.expected) << c.after << " at " << c.percent << "%: "
                                                 << g.rows[0].time_ratio << " " << g.rows[0].ci->low << "-"
                                                 << g.rows[0].ci->high;
        EXPECT_TRUE(g.rows[0].changed);
        EXPECT_EQ(g.slower, c.expected == gate_call::slower ? 1u : 0u);
    }
    // No change: one level, within; --only picks the series by name.
    const history_report steady = read_history(nights(12, 4.0), OUTPUTS, "2027-01-01T00:00:00Z");
    EXPECT_EQ(judge_history(steady, 5, "").rows.size(), 2u) << "the throughput and the wall time";
    const history_gate g = judge_history(steady, 5, "throughput");
    ASSERT_EQ(g.rows.size(), 1u);
    EXPECT_EQ(g.rows[0].verdict, gate_call::within);
    EXPECT_FALSE(g.rows[0].changed);
    EXPECT_TRUE(judge_history(steady, 5, "no such figure").rows.empty());
}

// The night the pipe got slower is one run: too few for a segment of its own,
// and held to its level as a far run; the gate must not call it within.
TEST(History, TheLatestRunOffItsLevelIsNotWithin)
{
    for (const double latest : {0.70, 1.30}) {
        std::vector<saved_run> runs = nights(20, 1.40);
        runs.push_back({"night-20.json", night(20, latest)});
        const history_report h = read_history(runs, OUTPUTS, "2027-01-01T00:00:00Z");
        const history_gate g = judge_history(h, 5, "throughput");
        ASSERT_EQ(g.rows.size(), 1u);
        EXPECT_EQ(g.rows[0].verdict, gate_call::inconclusive) << latest;
        ASSERT_TRUE(g.rows[0].latest_off) << latest;
        EXPECT_NEAR(*g.rows[0].latest_off, 1.40 / latest, 0.1);
        const block b = history_gate_block(h, g, 5, "throughput");
        ASSERT_EQ(b.lines.size(), 1u);
        EXPECT_NE(b.lines[0].find("inconclusive"), std::string::npos) << b.lines[0];
        EXPECT_NE(b.lines[0].find("the latest run is off its level: " + fixed(*g.rows[0].latest_off, 2) + "x"), std::string::npos)
            << b.lines[0];
    }
    // A latest run within the margin of its level leaves the verdict alone.
    std::vector<saved_run> runs = nights(20, 1.40);
    runs.push_back({"night-20.json", night(20, 1.38)});
    const history_gate g = judge_history(read_history(runs, OUTPUTS, "2027-01-01T00:00:00Z"), 5, "throughput");
    ASSERT_EQ(g.rows.size(), 1u);
    EXPECT_EQ(g.rows[0].verdict, gate_call::within);
    EXPECT_FALSE(g.rows[0].latest_off);
}

// A run with no date, or one that is not a date, is placed where the caution says.
TEST(History, ARunWithoutADateIsPlacedWhereSaid)
{
    std::vector<saved_run> runs = nights(3, 4.0);
    runs.push_back({"z-undated.json", night(5, 4.0)});
    runs.back().record.date = "";
    const history_report h = read_history(runs, OUTPUTS, "2027-01-01T00:00:00Z");
    ASSERT_EQ(h.runs.size(), 4u);
    EXPECT_EQ(h.runs.front().file, "z-undated.json");
    bool said = false;
    for (const std::string& c : h.cautions)
        said = said || c == "z-undated.json: its date is missing: placed first";
    EXPECT_TRUE(said);
}

// A matrix's saved runs: a series per cell, each on its two machines.
TEST(History, AMatrixGivesASeriesPerCell)
{
    std::vector<saved_run> runs;
    for (int d = 0; d < 8; ++d) {
        run_record r;
        r.machine = {"AMD EPYC", 15, "6.18.44", 1048576, -1, ""};
        r.date = night(d, 1).date;
        r.rounds = 3;
        host_info a, b;
        a.name = "alpha";
        a.machine = {"AMD EPYC", 15, "6.18.44", 1048576, -1, ""};
        b.name = "beta";
        b.machine = {"Intel Xeon", 8, "6.18.44", 1048576, -1, ""};
        r.hosts = {a, b};
        r.contenders = {{"alpha -> beta", "", "", "", false, false}, {"beta -> alpha", "", "", "", false, false}};
        r.cells = {{0, 1, 0, NO_CONTENDER}, {1, 0, 1, NO_CONTENDER}};
        for (const double f : {1.0, 1.01, 0.99}) {
            r.contenders[0].label = "alpha -> beta";
            r.add(0, quantity::throughput, role::whole, 1.1 * f * (1 + 0.001 * d));
            r.add(1, quantity::throughput, role::whole, 0.9 * f * (1 + 0.001 * d));
        }
        runs.push_back({"matrix-" + std::to_string(d) + ".json", r});
    }
    const history_report h = read_history(runs, OUTPUTS, "2027-01-01T00:00:00Z");
    ASSERT_EQ(h.series.size(), 2u);
    EXPECT_EQ(h.series[0].figure, "alpha -> beta: throughput");
    EXPECT_EQ(h.series[0].machine, "alpha (AMD EPYC, 15 processors) -> beta (Intel Xeon, 8 processors)");
    EXPECT_EQ(h.series[1].figure, "beta -> alpha: throughput");
    EXPECT_EQ(h.series[0].runs.size(), 8u);
}

// A night's run of a filter against a fixed reference, both in each round:
// its time over the reference's round by round about ratio, the run's own
// level (the reference's throughput) at level, which moves night to night as
// a busy machine does.
run_record duet_night(int day, double ratio, double level, long long spin)
{
    run_record r = night(day, level);
    r.command_line = {"pipebench", "--name", "ref", "--via", "spin 0", "--name", "filter", "--via",
        "spin " + std::to_string(spin), "--baseline", "ref", "--duet", "--cpus", "3", "--save", "/var/runs"};
    r.contenders.push_back({"ref", "ref", "", "", false, false});
    r.contenders.push_back({"filter", "filter", "", "", false, false});
    r.contenders[0].beside = true; // the pair, beside the filters under --baseline
    r.baseline_contender = 1;
    for (const double f : {0.99, 1.0, 1.01, 1.0, 0.995, 1.005}) {
        r.add(1, quantity::throughput, role::whole, level * f);
        r.add(2, quantity::throughput, role::whole, level * f / (ratio * (1 + (f - 1) / 10)));
        r.add_ratio(2, 1, quantity::drain_time, ratio * (1 + (f - 1) / 10) * (1 + 0.001 * ((day * 3) % 5 - 2)));
        r.add_ratio(0, 1, quantity::drain_time, 0.25 * f * (day % 3 + 1)); // the pair's: nobody's question
    }
    r.comparisons[0].subject_name = "filter";
    r.comparisons[0].baseline_name = "ref";
    r.comparisons[1].subject_name = "pipefill | pipedrain";
    r.comparisons[1].baseline_name = "ref";
    return r;
}

const std::string RATIO = "filter against ref: time ratio";

// A contender held to another than the run's baseline (a yardstick, a peer)
// that moves is that one's change, not the contender's: its ratio is a series
// to read, and no gate judges it, as a run's gate does not.
TEST(History, OnlyARatioToTheRunsOwnBaselineIsGated)
{
    std::vector<saved_run> runs;
    for (int d = 0; d < 20; ++d) {
        run_record r = duet_night(d, 1.0, 2.0, 0);
        // The filter against the pair, beside: the pair got 10% faster.
        r.add_ratio(2, 0, quantity::drain_time, d < 10 ? 1.0 : 1.10);
        r.comparisons.back().subject_name = "filter";
        r.comparisons.back().baseline_name = "the pair";
        runs.push_back({"night-" + std::to_string(d) + ".json", r});
    }
    const history_report h = read_history(runs, OUTPUTS, "2027-01-01T00:00:00Z");
    const history_series* peer = series_of(h, "filter against the pair: time ratio");
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->reading.changes.size(), 1u) << "the change is read";
    const history_gate g = judge_history(h, 5, "filter against");
    EXPECT_EQ(g.slower, 0u);
    for (const history_gate_row& row : g.rows)
        EXPECT_EQ(h.series[row.series].figure, RATIO) << "judged against another than the baseline";
}

// A step of a ratio smaller than its least is not told: a margin finer than
// that cannot be passed, only left undecided.
TEST(History, AMarginFinerThanARatiosLeastStepIsNeverPassed)
{
    std::vector<saved_run> runs;
    for (int d = 0; d < 20; ++d)
        runs.push_back({"night-" + std::to_string(d) + ".json", duet_night(d, d < 10 ? 1.0 : 1.008, 2.0, 0)});
    const history_report h = read_history(runs, OUTPUTS, "2027-01-01T00:00:00Z");
    for (const auto& [percent, verdict] : {std::pair{0.5, gate_call::inconclusive}, {5.0, gate_call::within}}) {
        const history_gate g = judge_history(h, percent, "against ref");
        ASSERT_EQ(g.rows.size(), 1u);
        EXPECT_EQ(g.rows[0].verdict, verdict) << percent;
    }
}

// The level of each run moves by half or more from night to night, as on a
// busy machine; the ratio within each run steps once, where the filter's spin
// went up: the ratio series finds it, the throughput series do not make it up.
TEST(History, TheRatioWithinEachRunIsASeriesOfItsOwn)
{
    std::vector<saved_run> runs;
    for (int d = 0; d < 20; ++d) {
        const double level = 2.0 * (1 + 0.5 * ((d * 5) % 3));
        runs.push_back({"night-" + std::to_string(d) + ".json",
            duet_night(d, d < 10 ? 1.0 : 1.10, level, d < 10 ? 0 : 40000)});
    }
    const history_report h = read_history(runs, OUTPUTS, "2027-01-01T00:00:00Z");
    const history_series* s = series_of(h, RATIO, "AMD EPYC, 15 processors");
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->ratio);
    EXPECT_EQ(s->unit, "x");
    EXPECT_EQ(s->runs.size(), 20u);
    ASSERT_TRUE(s->cis[0]) << "each run's own interval of its ratio";
    EXPECT_LE(s->cis[0]->low, s->medians[0]);
    EXPECT_GE(s->cis[0]->high, s->medians[0]);
    ASSERT_EQ(s->reading.changes.size(), 1u);
    EXPECT_EQ(s->reading.changes[0].at, 10u);
    EXPECT_NEAR(s->reading.changes[0].ratio, 1.10, 0.005);
    ASSERT_EQ(s->causes[0].size(), 1u);
    EXPECT_EQ(s->causes[0][0], "command line: 'spin 0' -> 'spin 40000'");
    EXPECT_EQ(series_of(h, "pipefill | pipedrain against ref: time ratio"), nullptr)
        << "the pair beside the filters is held to nothing";
    ASSERT_NE(series_of(h, "filter: throughput"), nullptr) << "the figures keep their series";
    EXPECT_EQ(h.answer, static_cast<std::size_t>(s - h.series.data())) << "the answer: the ratio to the baseline named";

    // The gate: a ratio that grew is slower.
    const history_gate g = judge_history(h, 5, "against ref");
    ASSERT_EQ(g.rows.size(), 1u);
    EXPECT_EQ(g.rows[0].verdict, gate_call::slower);
    EXPECT_NEAR(g.rows[0].time_ratio, 1.10, 0.005);
    EXPECT_EQ(g.slower, 1u);
    EXPECT_EQ(judge_history(h, 20, "against ref").rows[0].verdict, gate_call::within);

    // The same step the other way is faster: within.
    for (int d = 0; d < 20; ++d)
        runs[static_cast<std::size_t>(d)].record = duet_night(d, d < 10 ? 1.10 : 1.0, 2.0, d < 10 ? 40000 : 0);
    const history_report faster = read_history(runs, OUTPUTS, "2027-01-01T00:00:00Z");
    const history_gate f = judge_history(faster, 5, "against ref");
    ASSERT_EQ(f.rows.size(), 1u);
    EXPECT_EQ(f.rows[0].verdict, gate_call::within);

    // Every view carries the ratio series.
    const document doc = history_document(h);
    const std::string text = render_text(doc, {10000, false});
    EXPECT_EQ(text.rfind(RATIO + " on AMD EPYC, 15 processors: 1.10", 0), 0u) << text;
    EXPECT_NE(text.find("; 1.10x (95% CI 1.1"), std::string::npos) << text;
    EXPECT_NE(render_markdown(doc).find(RATIO), std::string::npos);
    EXPECT_NE(render_csv(doc).find("\"" + RATIO + "\",\"AMD EPYC, 15 processors\",2026-01-11T03:00:00Z,night-10.json,x,1.09"),
        std::string::npos) << render_csv(doc);
    const nlohmann::json j = nlohmann::json::parse(history_json(h));
    bool in_json = false;
    for (const auto& js : j["series"])
        if (js["figure"] == RATIO) {
            in_json = js["ratio"] == true && js["changes"].size() == 1 && js["changes"][0]["at"] == 10;
        }
    EXPECT_TRUE(in_json) << j.dump(2);
    const std::string svg = history_svg(h);
    EXPECT_NE(svg.find(RATIO), std::string::npos);
    EXPECT_NE(svg.find("1: 2026-01-11, 1.10x"), std::string::npos) << svg;
}

// The ratio of a filter to itself moves a few tenths of a percent between
// runs, as the moment of the machine favours one side: not a change, though
// the runs' medians are closer than that. A throughput that moves as little is.
TEST(History, ARatioStepBelowItsLeastIsNoChange)
{
    std::vector<saved_run> runs;
    for (int d = 0; d < 20; ++d) {
        run_record r = duet_night(d, d < 8 ? 0.997 : 1.003, 2.0, 0);
        runs.push_back({"night-" + std::to_string(d) + ".json", r});
    }
    const history_report h = read_history(runs, OUTPUTS, "2027-01-01T00:00:00Z");
    const history_series* s = series_of(h, RATIO);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->reading.changes.empty()) << s->reading.changes[0].ratio;
    EXPECT_EQ(find_change_points(s->medians).changes.size(), 1u) << "as a figure, the step is told";
    for (saved_run& run : runs)
        run.record = duet_night(static_cast<int>(&run - runs.data()), 1.0, &run - runs.data() < 8 ? 2.0 : 2.012, 0);
    const history_report t = read_history(runs, OUTPUTS, "2027-01-01T00:00:00Z");
    const history_series* f = series_of(t, "filter: throughput");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->reading.changes.size(), 1u) << "a figure has no least step";
}

// A record written elsewhere, whose machine name, kernel and file name hold
// escape sequences: none of their control bytes reaches a terminal or a page.
TEST(History, ControlBytesFromTheStoreAreNotShown)
{
    std::vector<saved_run> runs;
    for (int d = 0; d < 8; ++d) {
        run_record r = night(d, d < 4 ? 4.0 : 3.0, d < 4 ? "6.18.44" : "7.3.0\x1b[2J");
        r.machine.name = "box\x1b]0;owned\x07";
        runs.push_back({"night-" + std::to_string(d) + "\x1b[31m.json", r});
    }
    runs.push_back(runs[2]); // a run twice: a caution naming both files
    const history_report h = read_history(runs, OUTPUTS, "2027-01-01T00:00:00Z");
    ASSERT_FALSE(h.cautions.empty());
    const document doc = history_document(h);
    const history_gate g = judge_history(h, 5, "");
    document gated = doc;
    gated.blocks.push_back(history_gate_block(h, g, 5, ""));
    for (const std::string& shown : {render_text(gated, {10000, true}), render_markdown(gated, true), render_csv(gated),
             history_svg(h)}) {
        EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
        EXPECT_EQ(shown.find('\x07'), std::string::npos) << shown;
        EXPECT_NE(shown.find("0;owned?"), std::string::npos) << shown;
    }
    const std::string text = render_text(gated, {10000, true});
    EXPECT_NE(text.find("kernel 6.18.44 -> 7.3.0?[2J"), std::string::npos) << text;
    EXPECT_NE(text.find("night-2?[31m.json"), std::string::npos) << text;
    // The JSON keeps the text as it was, escaped as JSON escapes it.
    const std::string json = history_json(h);
    EXPECT_EQ(json.find('\x1b'), std::string::npos);
    EXPECT_NE(json.find("box\\u001b]0;owned\\u0007"), std::string::npos) << json;
}

struct outcome {
    int status;
    std::string out;
    std::string err;
};

outcome history(const std::vector<std::string>& args)
{
    const std::string dir = make_temp_dir();
    std::vector<std::string> argv{"/bin/sh", "-c", "COLUMNS=10000 exec \"$@\" >'" + dir + "/out' 2>'" + dir + "/err'",
        "sh", PIPEBENCH, "history"};
    argv.insert(argv.end(), args.begin(), args.end());
    const int status = wait_exit(spawn(argv, {CLOSED, 1, 2}), std::chrono::seconds(60));
    outcome o{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(dir + "/out"), slurp(dir + "/err")};
    std::filesystem::remove_all(dir);
    return o;
}

void write(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// Ten nights of the pair, then ten on a kernel 10% slower, each saved as a run saves it.
std::string saved_nights()
{
    const std::string dir = make_temp_dir();
    for (int d = 0; d < 20; ++d) {
        const run_record r = night(d, d < 10 ? 4.0 : 3.6, d < 10 ? "6.18.44" : "7.3.0");
        write(dir + "/" + r.date + ".json", record_json(r, analyse(r)));
    }
    return dir;
}

// A history's JSON written into the store it reads would be read by every
// history after as a file that is no run, and fail it: refused, nothing written.
TEST(HistoryCommand, ARecordOfHistoryIsNotWrittenIntoTheStoreItReads)
{
    const std::string dir = saved_nights();
    const outcome o = history({dir, "--json", dir + "/history.json"});
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(o.err.find(dir + "/history.json: in the store it reads"), std::string::npos) << o.err;
    EXPECT_FALSE(std::filesystem::exists(dir + "/history.json"));
    EXPECT_EQ(history({dir, "--svg", dir + "/history.svg"}).status, 0) << "only a *.json is read as a run";
    std::filesystem::remove_all(dir);
}

TEST(HistoryCommand, OpensWithTheAnswerAndItsCause)
{
    const std::string dir = saved_nights();
    const outcome o = history({dir});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.rfind("pipefill | pipedrain: throughput on AMD EPYC, 15 processors: 3.6", 0), 0u) << o.out;
    EXPECT_NE(o.out.find("0.90x (95% CI 0."), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("since 2026-01-11: kernel 6.18.44 -> 7.3.0"), std::string::npos) << o.out;
    // The gate: 10% slower is beyond 5%, and within 30%.
    const outcome slower = history({dir, "--fail-if-slower", "5%", "--only", "throughput"});
    EXPECT_EQ(slower.status, 3) << slower.out << slower.err;
    EXPECT_NE(slower.err.find("slower than the level before by more than 5%: pipefill | pipedrain: throughput"),
        std::string::npos) << slower.err;
    EXPECT_EQ(history({dir, "--fail-if-slower", "30%"}).status, 0);
    EXPECT_EQ(history({dir, "--fail-if-slower", "5%", "--only", "no such figure"}).status, 2);
    EXPECT_EQ(history({dir, "--only", "throughput"}).status, 2) << "--only without the gate";
    EXPECT_EQ(history({}).status, 2);
    std::filesystem::remove_all(dir);
}

// A store that holds no run, or too few to judge, must not pass a nightly gate.
TEST(HistoryCommand, NothingToJudgeIsNoPass)
{
    const std::string empty = make_temp_dir();
    for (const std::vector<std::string>& args :
        {std::vector<std::string>{empty}, {empty, "--fail-if-slower", "5"}, {empty + "/mistyped", "--fail-if-slower", "5"}}) {
        const outcome o = history(args);
        EXPECT_EQ(o.status, 1) << args[0] << " " << o.out << o.err;
        EXPECT_NE(o.err.find("pipebench: history: "), std::string::npos) << o.err;
    }
    for (int d = 0; d < 4; ++d) {
        const run_record r = night(d, 4.0);
        write(empty + "/" + r.date + ".json", record_json(r, analyse(r)));
    }
    write(empty + "/.a-save-being-written.json", "{\"pipeb");
    EXPECT_EQ(history({empty, "--fail-if-slower", "5"}).status, 0) << "too few runs: unjudged, not a failure; a dot file not read";
    const outcome unjudged = history({empty, "--fail-if-slower", "5", "--fail-if-unjudged"});
    EXPECT_EQ(unjudged.status, 3) << unjudged.out << unjudged.err;
    EXPECT_NE(unjudged.err.find("could not judge"), std::string::npos) << unjudged.err;
    std::filesystem::remove_all(empty);
}

// A file that is not a record, one cut short and a copy: the first two named
// and left out (status 1, once the rest is shown), the copy counted once.
TEST(HistoryCommand, BadInputIsNamedAndLeftOut)
{
    const std::string dir = saved_nights();
    write(dir + "/notes.json", "these are not the runs you are looking for\n");
    const std::string whole = slurp(dir + "/2026-01-02T03:00:00Z.json");
    write(dir + "/cut.json", whole.substr(0, whole.size() / 2));
    write(dir + "/copy.json", whole);
    const outcome o = history({dir});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find(dir + "/notes.json: "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(dir + "/cut.json: "), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("copy.json"), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("copy.json is the run of"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("counted once"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("left out, not a saved run:"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("0.90x (95% CI"), std::string::npos) << "the rest is read: " << o.out;
    EXPECT_NE(o.out.find("20 runs read"), std::string::npos) << o.out;
    std::filesystem::remove_all(dir);
}

// A file of the store named with an escape sequence, and a record whose
// machine name holds one: what the command writes carries neither.
TEST(HistoryCommand, ControlBytesOfAStoreReachNoTerminal)
{
    const std::string dir = saved_nights();
    write(dir + "/bad\x1b]0;owned\x07.json", "not a run\n");
    run_record r = night(25, 3.6, "7.3.0");
    r.machine.name = "box\x1b[2J";
    write(dir + "/other.json", record_json(r, analyse(r)));
    const outcome o = history({dir, "--fail-if-slower", "5%", "--only", "throughput"});
    EXPECT_EQ(o.status, 3) << o.err;
    for (const std::string& said : {o.out, o.err}) {
        EXPECT_EQ(said.find('\x1b'), std::string::npos) << said;
        EXPECT_EQ(said.find('\x07'), std::string::npos) << said;
    }
    EXPECT_NE(o.err.find("bad?]0;owned?.json"), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("box?[2J"), std::string::npos) << o.out;
    std::filesystem::remove_all(dir);
}

TEST(HistoryCommand, EveryForm)
{
    const std::string dir = saved_nights();
    const std::string out = make_temp_dir();
    const outcome o = history({dir, "--markdown", "--json", out + "/h.json", "--svg", out + "/h.svg", "--html",
        out + "/h.html"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.rfind("pipefill | pipedrain: throughput on AMD EPYC", 0), 0u) << o.out;

    const nlohmann::json j = nlohmann::json::parse(slurp(out + "/h.json"));
    EXPECT_EQ(j["program"], "pipebench history");
    EXPECT_EQ(j["runs"].size(), 20u);
    bool found = false;
    for (const auto& s : j["series"])
        if (s["figure"] == THROUGHPUT) {
            found = true;
            ASSERT_EQ(s["changes"].size(), 1u);
            EXPECT_EQ(s["changes"][0]["at"], 10);
            EXPECT_EQ(s["changes"][0]["changed"][0], "kernel 6.18.44 -> 7.3.0");
            EXPECT_EQ(s["segments"].size(), 2u);
        }
    EXPECT_TRUE(found);

    // CSV: a row a run a series, with its segment.
    const outcome csv = history({dir, "--csv"});
    ASSERT_EQ(csv.status, 0);
    EXPECT_EQ(csv.out.rfind("series,machine,date,file,unit,median,ci_low,ci_high,segment,segment_level\n", 0), 0u)
        << csv.out;
    EXPECT_NE(csv.out.find("\"pipefill | pipedrain: throughput\",\"AMD EPYC, 15 processors\",2026-01-11T03:00:00Z,"),
        std::string::npos) << csv.out;
    std::size_t rows = 0;
    for (const char c : csv.out)
        rows += c == '\n';
    EXPECT_EQ(rows, 1 + 20 * 2u) << "the throughput and the wall time, each a row a run";

    const std::string svg = slurp(out + "/h.svg");
    EXPECT_NE(svg.find("class=\"change\""), std::string::npos);
    EXPECT_NE(svg.find("1: 2026-01-11, 0.90x"), std::string::npos) << svg;
    std::size_t points = 0;
    for (std::size_t at = svg.find("class=\"run\""); at != std::string::npos; at = svg.find("class=\"run\"", at + 1))
        ++points;
    EXPECT_EQ(points, 20u) << "the throughput's runs, as a run's chart draws throughputs";
    const std::string html = slurp(out + "/h.html");
    const std::size_t answer = html.find("pipefill | pipedrain: throughput on AMD EPYC");
    EXPECT_NE(answer, std::string::npos);
    EXPECT_LT(answer, html.find("<svg"));
    EXPECT_LT(html.find("<svg"), html.find("each series:"));
    if (const std::string missing = missing_tools({"xmllint", "rsvg-convert"}); !missing.empty()) {
        std::filesystem::remove_all(dir);
        std::filesystem::remove_all(out);
        GTEST_SKIP() << missing;
    }
    EXPECT_EQ(std::system(("xmllint --noout '" + out + "/h.svg'").c_str()), 0);
    EXPECT_EQ(std::system(("rsvg-convert -o '" + out + "/h.png' '" + out + "/h.svg'").c_str()), 0);
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(out);
}

} // namespace
