// The round loop driven by a fake runner: scripted times, failures and check
// answers instead of processes, so that every path of the rounds runs in
// milliseconds.

#include "analysis/run_analysis.h"
#include "analysis/run_gate.h"
#include "views/json.h"
#include "views/rows.h"
#include "views/run_view.h"
#include "cli/commands.h"
#include "model/units.h"
#include "analysis/stats.h"
#include "block_stream.h"
#include "check_words.h"
#include "measure/planner.h"
#include "measure/rounds.h"
#include "measure/sweeps.h"
#include "report_line.h"
#include "support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {


// A pipeline that drained in seconds, as the real runner would return it.
pipeline_result drained(double seconds)
{
    pipeline_result r;
    char line[REPORT_MAX];
    const auto ms = static_cast<std::uint32_t>(seconds * 1000 + 0.5);
    r.out.assign(line, format_report(line, 0, ms));
    r.wall_s = seconds + 0.01;
    r.reader_bytes = static_cast<long long>(STREAM_SIZE);
    r.writer = {0.1, seconds / 2, 1000, 0};
    r.reader = {0.01, seconds / 2, 1500, 0};
    return r;
}

pipeline_result checked(const std::string& verdict)
{
    pipeline_result r;
    r.out = verdict + "\n";
    r.wall_s = 1;
    r.writer.status = r.reader.status = 0;
    return r;
}

// Runs nothing: answers each call from the script, and keeps a clock that
// each pipeline's wall time moves on.
class fake_runner : public runner {
public:
    // The answer for the n-th measured round (1-based) of a contender; the
    // default drains in the contender's time from times, or 1 s.
    std::function<pipeline_result(const contender&, int n)> measured;
    std::function<pipeline_result(const contender&)> check = [](const contender&) { return checked(VERDICT_EXACT); };
    std::map<std::string, double> times;
    std::vector<std::string> calls;
    std::vector<std::string> placed; // each call's label@writer's processor,reader's
    std::vector<double> timeouts;
    double clock = 0;

    std::vector<pipeline_result> run(const contender& c, stage s, double timeout_s) override
    {
        timeouts.push_back(timeout_s);
        calls.push_back((s == stage::check ? "check " : "") + c.id.label);
        placed.push_back(c.id.label + "@" + c.writers.front().cpu + "," + c.readers.front().cpu);
        std::vector<pipeline_result> results;
        const int n = ++rounds_[c.id.label];
        for (std::size_t copy = 0; copy < c.writers.size(); ++copy) {
            if (s == stage::check)
                results.push_back(check(c));
            else if (measured)
                results.push_back(measured(c, n));
            else
                results.push_back(drained(times.count(c.id.label) ? times[c.id.label] : 1.0));
            clock += results.back().wall_s;
        }
        return results;
    }

    int stop_signal() const override { return calls.size() >= stop_after ? stop_with : 0; }
    std::size_t stop_after = static_cast<std::size_t>(-1);
    int stop_with = 0;

private:
    std::map<std::string, int> rounds_;
};

options with(std::vector<std::string> args)
{
    std::vector<const char*> argv{"pipebench"};
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    const parsed p = parse_options(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(p.error, "");
    return p.opt;
}

// What the plan is made from.
run_options run_part(std::vector<std::string> args)
{
    return with(std::move(args)).run;
}

struct outcome {
    plan p;
    run_record record;
};

outcome measure_with(fake_runner& fake, const options& opt, long pipe_max_size = 1048576)
{
    const helpers programs{"pipefill", "pipedrain", "launch", "blockcheck", "zerocopy_fill", "zerocopy_drain", "link_fill", "link_drain"};
    const carrier_places places{"/nonexistent/scratch", "/nonexistent", pipe_max_size, "launch"};
    plan_result planned = make_plan(opt.run, programs, places);
    EXPECT_FALSE(planned.error) << planned.error->message;
    outcome o{std::move(planned.p), {}};
    measure(o.p, fake, opt.rounds, o.record, [](const progress_step&) {},
        [&fake] { return fake.clock; });
    return o;
}

std::vector<std::string> measured_calls(const fake_runner& fake)
{
    std::vector<std::string> m;
    for (const std::string& c : fake.calls)
        if (c.rfind("check ", 0) != 0)
            m.push_back(c);
    return m;
}

const std::vector<std::string> THREE{"--no-peers", "--carrier", "fifo", "--carrier", "unix", "--quiet"};

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Rounds, EachRoundStartsAtTheNextContender)
{
    fake_runner fake;
    const outcome o = measure_with(fake, with(plus(THREE, {"--rounds", "3", "--no-check", "--warmup", "0"})));
    const std::string pair = "pipefill | pipedrain";
    EXPECT_EQ(measured_calls(fake), (std::vector<std::string>{pair, "FIFO", "UNIX stream socket", "FIFO",
                                        "UNIX stream socket", pair, "UNIX stream socket", pair, "FIFO"}));
    EXPECT_EQ(o.record.rounds, 3);
    EXPECT_EQ(o.record.ended_by, "3 rounds, as asked");
}

TEST(Rounds, CheckAndWarmUpAreNotCounted)
{
    const struct {
        std::vector<std::string> args;
        std::size_t checks;
        std::size_t measured; // rounds of each contender, counted or not
    } cases[] = {
        {{"--rounds", "4"}, 3, 4},                           // the check is the one warm-up
        {{"--rounds", "4", "--warmup", "3"}, 3, 6},          // the check and two more
        {{"--rounds", "4", "--no-check"}, 0, 5},             // a plain warm-up round instead
        {{"--rounds", "4", "--no-check", "--warmup", "0"}, 0, 4},
    };
    for (const auto& c : cases) {
        fake_runner fake;
        const outcome o = measure_with(fake, with(plus(THREE, c.args)));
        EXPECT_EQ(fake.calls.size() - measured_calls(fake).size(), c.checks) << c.args.back();
        EXPECT_EQ(measured_calls(fake).size(), 3 * c.measured) << c.args.back();
        EXPECT_EQ(o.record.checks.size(), c.checks);
        for (const figure& f : o.record.figures)
            EXPECT_EQ(f.values.size(), 4u) << f.name;
        for (const comparison_series& s : o.record.comparisons)
            EXPECT_EQ(s.values.size(), 4u) << s.subject_name;
    }
}

TEST(Rounds, AContenderThatFailsIsMarkedAndTheOthersGoOn)
{
    fake_runner fake;
    fake.measured = [](const contender& c, int n) {
        pipeline_result r = drained(1.0);
        if (c.id.label == "FIFO" && n == 3) {
            r.reader.status = 1;
            r.errors = "pipedrain: read error: Input/output error";
        }
        return r;
    };
    const outcome o = measure_with(fake, with(plus(THREE, {"--rounds", "5", "--no-check", "--warmup", "0"})));
    ASSERT_EQ(o.record.failures.size(), 1u);
    EXPECT_EQ(o.record.failures[0].message,
        "FIFO: round 3 of 5: the reader exited 1: pipedrain: read error: Input/output error");
    EXPECT_TRUE(o.record.failed(1));
    EXPECT_FALSE(failure_lines(o.record).empty());
    EXPECT_EQ(o.record.find(1, quantity::drain_time)->values.size(), 2u);
    EXPECT_EQ(o.record.find(2, quantity::drain_time)->values.size(), 5u);
    EXPECT_EQ(o.record.find(0, quantity::drain_time)->values.size(), 5u);
    // Its ratio to the pipe only from the rounds it ran.
    for (const comparison_series& s : o.record.comparisons)
        EXPECT_EQ(s.values.size(), s.subject == 1 ? 2u : 5u) << s.subject_name;
    EXPECT_EQ(measured_calls(fake).size(), 5u * 3 - 2);
}

TEST(Rounds, ACarrierThatCannotBeSetUpFailsAloneWithItsReason)
{
    fake_runner fake;
    const std::string refused = "F_SETPIPE_SZ 1048576: Operation not permitted";
    const auto cannot = [&](const contender& c, pipeline_result r) {
        if (c.id.label == "pipe at pipe-max-size") {
            r = {};
            r.setup_failure = refused;
        }
        return r;
    };
    fake.check = [&](const contender& c) { return cannot(c, checked(VERDICT_EXACT)); };
    fake.measured = [&](const contender& c, int) { return cannot(c, drained(1.0)); };
    const outcome o = measure_with(
        fake, with({"--no-peers", "--carrier", "pipe-1m", "--carrier", "fifo", "--rounds", "6", "--quiet"}));
    ASSERT_EQ(o.record.checks.size(), 3u);
    EXPECT_EQ(o.record.checks[1].verdict, "cannot set up the carrier: " + refused);
    EXPECT_FALSE(o.record.checks[1].exact());
    // Not measured after a check that failed; measured, it fails that round.
    EXPECT_TRUE(o.record.failures.empty());
    EXPECT_EQ(o.record.find(1, quantity::drain_time), nullptr);
    EXPECT_EQ(o.record.find(2, quantity::drain_time)->values.size(), 6u);
    EXPECT_EQ(failure_lines(o.record),
        std::vector<std::string>{"pipe at pipe-max-size: check: cannot set up the carrier: " + refused});
    EXPECT_EQ(o.record.checks[1].outcome, check_outcome::failed);

    fake_runner unchecked;
    unchecked.measured = fake.measured;
    const outcome u = measure_with(unchecked,
        with({"--no-peers", "--carrier", "pipe-1m", "--carrier", "fifo", "--rounds", "6", "--no-check", "--quiet"}));
    ASSERT_EQ(u.record.failures.size(), 1u);
    EXPECT_EQ(u.record.failures[0].message, "pipe at pipe-max-size: warm-up 1: cannot set up the carrier: " + refused);
    EXPECT_EQ(u.record.find(2, quantity::drain_time)->values.size(), 6u);
}

TEST(Rounds, RatiosPairTheRoundsOfOneRound)
{
    fake_runner fake;
    fake.measured = [](const contender& c, int n) { return drained(c.id.label == "FIFO" ? 0.5 * n : 1.0 * n); };
    const outcome o = measure_with(fake, with(plus(THREE, {"--rounds", "6"})));
    ASSERT_EQ(o.record.comparisons.size(), 2u);
    const comparison_series& fifo = o.record.comparisons[0];
    EXPECT_EQ(fifo.subject_name, "FIFO");
    EXPECT_EQ(fifo.baseline_name, "the pipe");
    // Each round's FIFO against that round's pipe, whatever the drift.
    for (const double ratio : fifo.values)
        EXPECT_DOUBLE_EQ(ratio, 0.5);
    EXPECT_EQ(failure_lines(o.record), std::vector<std::string>{});
}

TEST(Rounds, AutoEndsByPrecisionOrByTime)
{
    {
        fake_runner fake; // every round the same: the first interval is tight
        const outcome o = measure_with(fake, with(plus(THREE, {"--rounds", "auto", "--no-check", "--warmup", "0"})));
        // Judged on a quarter of the rounds, which must give an interval of their own.
        // A ratio's interval has an end from MIN_RATIO_ROUNDS_TO_STOP rounds.
        EXPECT_EQ(o.record.rounds, static_cast<int>(MIN_RATIO_ROUNDS_TO_STOP));
        EXPECT_EQ(o.record.ended_by, "precision: +-0.0% after " + std::to_string(MIN_RATIO_ROUNDS_TO_STOP) + " rounds");
    }
    {
        fake_runner fake; // 3 s a round of the fake clock, and a 10 s budget
        const outcome o = measure_with(
            fake, with(plus(THREE, {"--rounds", "auto", "--max-time", "10", "--no-check", "--warmup", "0"})));
        EXPECT_EQ(o.record.rounds, 4);
        EXPECT_EQ(o.record.ended_by.rfind("time: 10 s passed after 4 rounds", 0), 0u) << o.record.ended_by;
    }
}

TEST(Rounds, AbbaRunsEachRoundTwiceMirroredSoADriftThroughItCancels)
{
    // Each pipeline takes a little longer than the one before: a drift
    // straight through the run, the same cost for every contender.
    const auto drifting = [](fake_runner& fake) {
        fake.measured = [&fake](const contender&, int) { return drained(1.0 + 0.01 * fake.clock); };
    };
    fake_runner plain;
    drifting(plain);
    const outcome rotated = measure_with(plain, with(plus(THREE, {"--rounds", "6", "--no-check", "--warmup", "0"})));
    fake_runner mirrored;
    drifting(mirrored);
    const outcome abba
        = measure_with(mirrored, with(plus(THREE, {"--rounds", "6", "--no-check", "--warmup", "0", "--abba"})));
    const std::vector<std::string> calls = measured_calls(mirrored);
    ASSERT_GE(calls.size(), 6u);
    const std::vector<std::string> first_round{calls.begin(), calls.begin() + 6};
    EXPECT_EQ(first_round, (std::vector<std::string>{"pipefill | pipedrain", "FIFO", "UNIX stream socket", "UNIX stream socket", "FIFO", "pipefill | pipedrain"}));
    EXPECT_EQ(abba.record.rounds, 6);
    double worst_rotated = 0;
    double worst_abba = 0;
    for (std::size_t k = 0; k < 6; ++k) {
        worst_rotated = std::max(worst_rotated, std::fabs(std::log(rotated.record.comparisons[0].values[k])));
        worst_abba = std::max(worst_abba, std::fabs(std::log(abba.record.comparisons[0].values[k])));
    }
    // Rotated, a contender's round is off by the drift between its turn and
    // the baseline's; mirrored, both are centred on the middle of the round.
    EXPECT_GT(worst_rotated, 0.009);
    EXPECT_LT(worst_abba, 0.001);
}

TEST(Rounds, TheDuetRunsTwoAtOnceEachOnItsProcessorAndExchangesThem)
{
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::vector<std::string> cpus;
    for (std::size_t i = 0; i < CPU_SETSIZE && cpus.size() < 2; ++i)
        if (CPU_ISSET(i, &set))
            cpus.push_back(std::to_string(i));
    if (cpus.size() < 2)
        GTEST_SKIP() << "one processor allowed";
    const std::string a = cpus[0] + "," + cpus[0];
    const std::string b = cpus[1] + "," + cpus[1];
    fake_runner fake;
    // A disturbance that takes turns with the processors: what runs on the
    // second is 20% slower, whichever contender it is.
    fake.measured = [&](const contender& c, int) {
        return drained((c.id.label == "FIFO" ? 1.1 : 1.0) * (c.writers.front().cpu == cpus[1] ? 1.2 : 1.0));
    };
    const outcome o = measure_with(fake,
        with({"--no-peers", "--carrier", "fifo", "--quiet", "--rounds", "6", "--no-check", "--warmup", "0", "--duet",
            "--cpus", cpus[0] + "," + cpus[1]}));
    EXPECT_EQ(o.p.slots, (std::vector<std::vector<std::size_t>>{{0, 1}}));
    ASSERT_GE(fake.placed.size(), 4u);
    const std::vector<std::string> first_round{fake.placed.begin(), fake.placed.begin() + 4};
    EXPECT_EQ(first_round, (std::vector<std::string>{"pipefill | pipedrain@" + a, "FIFO@" + b, "pipefill | pipedrain@" + b, "FIFO@" + a}));
    // Each half off by the processor's 20%, each way; their geometric mean is the FIFO's own 1.1.
    ASSERT_EQ(o.record.comparisons.size(), 1u);
    for (const double ratio : o.record.comparisons[0].values)
        EXPECT_NEAR(ratio, 1.1, 1e-3);

    const helpers programs{"pipefill", "pipedrain", "launch", "blockcheck", "zerocopy_fill", "zerocopy_drain", "link_fill", "link_drain"};
    const carrier_places places{"/nonexistent/scratch", "/nonexistent", 1048576, "launch"};
    const plan_result unplaced = make_plan(with({"--duet", "--no-pin"}).run, programs, places);
    ASSERT_TRUE(unplaced.error);
    EXPECT_EQ(unplaced.error->message.rfind("--duet: takes --cpus", 0), 0u) << unplaced.error->message;
}

TEST(Rounds, PairsAtOnceRunTogether)
{
    fake_runner fake;
    int call = 0;
    fake.measured = [&call](const contender& c, int) { return drained(c.writers.size() > 1 ? 1.0 + (call++ % 2) : 1.0); };
    const outcome o = measure_with(
        fake, with({"--no-peers", "--carrier", "pipe", "--pairs", "2", "--rounds", "6", "--no-check", "--quiet"}));
    ASSERT_EQ(o.p.contenders.size(), 2u);
    EXPECT_EQ(o.p.contenders[1].id.label, "2 pairs at once");
    EXPECT_EQ(o.p.contenders[1].writers.size(), 2u);
    const figure* total = o.record.find(1, quantity::total_throughput);
    const figure* each = o.record.find(1, quantity::each_throughput);
    ASSERT_TRUE(total && each);
    EXPECT_EQ(total->name, "2 pairs at once: total throughput");
    // The slower of the two sets the total; each pair is the median of the two.
    EXPECT_NEAR(total->values[0], 2 * STREAM_GB / 2.01, 1e-9);
    EXPECT_NEAR(each->values[0], (STREAM_GB / 1.0 + STREAM_GB / 2.0) / 2, 1e-9);
}

TEST(Rounds, ThePeersAreComparedWithThePair)
{
    fake_runner fake;
    fake.times = {{"dd pair", 2.0}, {"zero-copy pair, default pipe", 0.5},
        {"zero-copy pair, pipe at pipe-max-size, 1 block a vmsplice", 0.3},
        {"zero-copy pair, pipe at pipe-max-size, 32 blocks a vmsplice", 0.25}};
    const outcome o = measure_with(fake, with({"--carrier", "pipe", "--rounds", "6", "--quiet"}));
    std::vector<std::string> lines;
    for (const comparison_series& s : o.record.comparisons)
        lines.push_back(s.subject_name + " / " + s.baseline_name);
    std::vector<std::string> expected;
    if (o.p.contenders[1].id.label == "dd pair")
        expected.push_back("pipefill | pipedrain / the dd pair");
    expected.push_back("pipefill | pipedrain / the zero-copy pair, default pipe");
    expected.push_back("pipefill | pipedrain / the zero-copy pair, pipe at pipe-max-size, 1 block a vmsplice");
    expected.push_back("pipefill | pipedrain / the zero-copy pair, pipe at pipe-max-size, 32 blocks a vmsplice");
    EXPECT_EQ(lines, expected);
    // The dd pair is timed by its wall time and writes zeros: never checked.
    if (expected.size() == 3) {
        EXPECT_NEAR(o.record.comparisons[0].values[0], 1.01 / 2.01, 1e-9);
        EXPECT_EQ(o.record.find("dd pair: writer CPU per GB")->values.size(), 6u);
        EXPECT_EQ(o.record.checks.size(), 4u);
    }
    EXPECT_DOUBLE_EQ(o.record.comparisons.back().values[0], 4);
    EXPECT_TRUE(o.record.contenders.back().yardstick);
    EXPECT_NE(o.record.find("pipefill: CPU per GB"), nullptr);
    EXPECT_NE(o.record.find("pipedrain: peak resident"), nullptr);
}

// The zero-copy ceiling is the faster batching in the placement measured, and
// the answer names it; each batching's writer is told its blocks a call.
TEST(Rounds, TheZeroCopyCeilingIsTheFasterBatchingAndSaysWhich)
{
    const std::string one = "zero-copy pair, pipe at pipe-max-size, 1 block a vmsplice";
    const std::string many = "zero-copy pair, pipe at pipe-max-size, 32 blocks a vmsplice";
    const struct {
        double one_s, many_s;
        std::string ceiling;
    } cases[] = {{0.2, 0.3, one}, {0.3, 0.2, many}};
    for (const auto& c : cases) {
        fake_runner fake;
        fake.times = {{"pipefill | pipedrain", 1.0}, {"zero-copy pair, default pipe", 0.5}, {one, c.one_s}, {many, c.many_s}};
        const outcome o = measure_with(fake, with({"--carrier", "pipe", "--rounds", "6", "--quiet"}));
        for (const contender& k : o.p.contenders) {
            if (k.id.label != one && k.id.label != many)
                continue;
            EXPECT_EQ(k.writers.at(0).argv, (std::vector<std::string>{"zerocopy_fill", k.id.label == one ? "1" : "32"}));
        }
        const std::vector<std::string> head = run_headline(o.record, analyse(o.record));
        ASSERT_FALSE(head.empty());
        EXPECT_EQ(head.back().rfind("against the zero-copy ceiling, ", 0), 0u) << head.back();
        EXPECT_NE(head.back().find(" GB/s (" + c.ceiling + "): "), std::string::npos) << head.back();
    }
}

TEST(Rounds, ARepeatedCommandIsAContenderOfItsOwn)
{
    fake_runner fake;
    const outcome o = measure_with(
        fake, with({"--no-peers", "--carrier", "pipe", "--via", "cat", "--via", "cat", "--rounds", "6", "--quiet"}));
    ASSERT_EQ(o.record.contenders.size(), 3u);
    EXPECT_EQ(o.record.contenders[2].label, "via 'cat' #2");
    EXPECT_EQ(o.record.find("via 'cat': drain time")->values.size(), 6u);
    EXPECT_EQ(o.record.find("via 'cat' #2: drain time")->values.size(), 6u);
    EXPECT_EQ(o.record.comparisons.size(), 2u);
    for (const comparison_series& s : o.record.comparisons)
        EXPECT_EQ(s.values.size(), 6u);
}

TEST(Rounds, ANamedCommandIsCalledByItsName)
{
    fake_runner fake;
    const outcome o = measure_with(fake, with({"--no-peers", "--carrier", "pipe", "--name", "gzip", "--via",
                                             "gzip -1 | gzip -d", "--via", "cat", "--rounds", "6", "--quiet"}));
    ASSERT_EQ(o.record.contenders.size(), 3u);
    EXPECT_EQ(o.record.contenders[1].label, "gzip");
    EXPECT_EQ(o.record.contenders[2].label, "via 'cat'");
    EXPECT_NE(o.record.find("gzip: drain time"), nullptr);
    EXPECT_EQ(o.record.comparisons[0].subject_name, "gzip");
}

TEST(Rounds, EveryContenderFailed)
{
    fake_runner fake;
    fake.measured = [](const contender&, int) {
        pipeline_result r = drained(1.0);
        r.out = "garbage";
        return r;
    };
    const outcome o = measure_with(fake, with(plus(THREE, {"--rounds", "6", "--no-check"})));
    EXPECT_EQ(o.record.ended_by, "every contender failed");
    EXPECT_EQ(o.record.failures.size(), 3u);
    EXPECT_EQ(o.record.failures[0].message, "pipefill | pipedrain: warm-up 1: no report line from the reader: garbage");
    EXPECT_FALSE(failure_lines(o.record).empty());
}

TEST(Rounds, APipelineThatHangsIsStoppedAtItsDeadline)
{
    const struct {
        std::vector<std::string> args;
        std::vector<double> deadlines; // of the first calls: the checks, then the rounds
    } cases[] = {
        // A fixed bound until a pipeline is timed, then ten times the slowest
        // so far, at least 60 s.
        {{}, {600, 60, 60, 70.1}},
        {{"--timeout", "5"}, {5, 5, 5, 5}},
        {{"--no-check", "--warmup", "0"}, {600, 70.1, 70.1, 70.1}},
    };
    for (const auto& c : cases) {
        fake_runner fake;
        fake.times = {{"pipefill | pipedrain", 7.0}};
        fake.measured = [](const contender& k, int n) {
            pipeline_result r = drained(7.0);
            if (k.id.label == "FIFO" && n == 2) {
                r = {};
                r.timed_out_after_s = 60;
            }
            return r;
        };
        const outcome o = measure_with(fake, with(plus({"--no-peers", "--carrier", "fifo", "--rounds", "6", "--quiet"}, c.args)));
        ASSERT_GE(fake.timeouts.size(), 4u);
        EXPECT_EQ(std::vector<double>(fake.timeouts.begin(), fake.timeouts.begin() + 4), c.deadlines) << c.args.size();
        ASSERT_EQ(o.record.failures.size(), 1u);
        EXPECT_NE(o.record.failures[0].message.find(": timed out after 60 s"), std::string::npos)
            << o.record.failures[0].message;
        EXPECT_EQ(o.record.find(0, quantity::drain_time)->values.size(), 6u);
    }
}

// Ctrl+C: the rounds stop at once, the round cut short is not counted, and
// what was measured before it is kept.
TEST(Rounds, ASignalEndsTheRoundsAndKeepsWhatWasMeasured)
{
    fake_runner fake;
    fake.stop_after = 3 + 3 * 2 + 1; // the checks, two rounds, one pipeline of the third
    fake.stop_with = SIGINT;
    const outcome o = measure_with(fake, with(plus(THREE, {"--rounds", "6"})));
    EXPECT_EQ(o.record.rounds, 2);
    EXPECT_EQ(o.record.ended_by, "interrupted by SIGINT");
    for (const figure& f : o.record.figures)
        EXPECT_EQ(f.values.size(), 2u) << f.name;
    EXPECT_EQ(fake.calls.size(), fake.stop_after);
    EXPECT_TRUE(o.record.failures.empty());
}

TEST(Rounds, AShortBudgetStillCountsARound)
{
    fake_runner fake; // 3 s a round against 1 s: time may end the run, not before it counts
    const outcome o = measure_with(
        fake, with(plus(THREE, {"--rounds", "auto", "--max-time", "1", "--no-check", "--warmup", "1"})));
    EXPECT_EQ(o.record.rounds, 1);
    EXPECT_EQ(o.record.ended_by,
        "time: 1 s passed after 1 round; +-3.0% not reached (too few rounds for an interval; it has one from 9 rounds)");
    EXPECT_EQ(failure_lines(o.record), std::vector<std::string>{});
}

// Every way a run fails ends with a line that names it.
TEST(Rounds, EveryFailureIsALineOfItsOwn)
{
    const struct {
        std::string name;
        std::function<pipeline_result(const contender&)> check;
        std::function<pipeline_result(const contender&, int)> measured;
        std::vector<std::string> lines;
    } cases[] = {
        {"all well", nullptr, nullptr, {}},
        {"a carrier that cut the stream",
            [](const contender& c) {
                return checked(c.id.label == "FIFO" ? "wrong length: 0 bytes, not 3355443200" : VERDICT_EXACT);
            },
            nullptr, {"FIFO: not exact: wrong length: 0 bytes, not 3355443200"}},
        {"a reader that failed",
            nullptr,
            [](const contender& c, int) {
                pipeline_result r = drained(1.0);
                if (c.id.label == "UNIX stream socket")
                    r.reader.status = -1;
                return r;
            },
            {"UNIX stream socket: round 1 of 6: the reader reported nothing"}},
        {"nothing counted",
            nullptr,
            [](const contender&, int) {
                pipeline_result r = drained(1.0);
                r.writer.status = 1;
                return r;
            },
            {"pipefill | pipedrain: round 1 of 6: the writer exited 1", "FIFO: round 1 of 6: the writer exited 1",
                "UNIX stream socket: round 1 of 6: the writer exited 1",
                "no round was counted (every contender failed)"}},
    };
    for (const auto& c : cases) {
        fake_runner fake;
        if (c.check)
            fake.check = c.check;
        fake.measured = c.measured;
        const outcome o = measure_with(fake, with(plus(THREE, {"--rounds", "6"})));
        EXPECT_EQ(failure_lines(o.record), c.lines) << c.name;
    }
}

// A carrier that passes the check and cuts the stream later is failed in the
// round it does so, not measured as fast; a reader whose reads are not the
// stream (a splice) is not held to them.
TEST(Rounds, EveryCountedRoundMovesTheWholeStream)
{
    fake_runner fake;
    fake.measured = [](const contender& c, int n) {
        pipeline_result r = drained(c.id.label == "via 'cut'" && n >= 3 ? 0.001 : 1.0);
        if (c.id.label == "via 'cut'" && n >= 3)
            r.reader_bytes = 1000;
        if (c.id.yardstick)
            r.reader_bytes = 0;
        return r;
    };
    const outcome o = measure_with(fake, with({"--carrier", "pipe", "--via", "cut", "--rounds", "6", "--quiet"}));
    ASSERT_EQ(o.record.failures.size(), 1u) << o.record.failures[0].message;
    EXPECT_EQ(o.record.failures[0].message, "via 'cut': round 2 of 6: the reader read 1000 bytes, not 3355443200");
    EXPECT_EQ(o.record.find("via 'cut': drain time")->values.size(), 1u);
    EXPECT_EQ(o.record.find("zero-copy pair, default pipe: drain time")->values.size(), 6u);
    EXPECT_FALSE(failure_lines(o.record).empty());
}

// A drain's report that the harness's own clock contradicts fails the round,
// named; one that only spent long starting, or waited for a late first byte, or
// logged in to two hosts first, is believed.
TEST(Rounds, AReportTheHarnessesClockContradictsIsAFailedRound)
{
    const struct {
        double report_s, wall_s, reader_life_s, login_s;
        std::string failure; // "" the round counts
    } cases[] = {
        {0.001, 1.9, 1.85, 0, "pipefill | pipedrain: round 1 of 1: its report says 0.001 s of a 1.9 s pipeline, whose reader ran 1.9 s"},
        {0.001, 1.9, -1, 0, "pipefill | pipedrain: round 1 of 1: its report says 0.001 s of a 1.9 s pipeline, whose reader ran 1.9 s"},
        {3.0, 1.9, 1.85, 0, "pipefill | pipedrain: round 1 of 1: its report says 3.000 s of a 1.9 s pipeline"},
        {0.5, 30, 29, 0, "pipefill | pipedrain: round 1 of 1: its report says 0.500 s of a 30 s pipeline, whose reader ran 29 s"},
        {1.01, 1.0, 1.0, 0, ""},   // a tick of a coarse clock
        {1.0, 20, 1.1, 0, ""},     // the first byte came late: the reader started then
        {0.1, 1.2, 1.05, 0, ""},   // a second of starting
        {0.38, 1.9, 1.85, 0, "pipefill | pipedrain: round 1 of 1: its report says 0.380 s of a 1.9 s pipeline, whose reader ran 1.9 s"},
        {0.9, 1.9, 1.85, 0, ""},   // a second of starting, and the rest its drain
        {1.0, 8, 7.9, 2.5, ""},    // two log-ins before the drain
    };
    for (const auto& c : cases) {
        fake_runner fake;
        fake.measured = [&c](const contender&, int) {
            pipeline_result r = drained(c.report_s);
            r.wall_s = c.wall_s;
            r.reader.elapsed_s = c.reader_life_s;
            r.login_s = c.login_s;
            return r;
        };
        const outcome o = measure_with(fake,
            with({"--carrier", "pipe", "--no-peers", "--no-check", "--rounds", "1", "--warmup", "0", "--quiet"}));
        if (c.failure.empty()) {
            EXPECT_TRUE(o.record.failures.empty()) << c.report_s << " of " << c.wall_s << ": " << o.record.failures[0].message;
            EXPECT_EQ(o.record.rounds, 1) << c.report_s << " of " << c.wall_s;
        } else {
            ASSERT_EQ(o.record.failures.size(), 1u) << c.report_s << " of " << c.wall_s;
            EXPECT_EQ(o.record.failures[0].message, c.failure);
            EXPECT_FALSE(failure_lines(o.record).empty());
        }
    }
}

// Where the reader's bytes cannot be counted, the run says its rounds are not
// checked for the whole stream, once.
TEST(Rounds, UncountedBytesAreSaid)
{
    fake_runner fake;
    fake.measured = [](const contender&, int) {
        pipeline_result r = drained(1.0);
        r.reader_bytes = -1;
        return r;
    };
    const outcome o = measure_with(fake, with(plus(THREE, {"--rounds", "6"})));
    EXPECT_EQ(std::count_if(o.record.notes.begin(), o.record.notes.end(),
                  [](const std::string& n) { return n.find("cannot be counted here") != std::string::npos; }),
        1);
    EXPECT_EQ(failure_lines(o.record), std::vector<std::string>{});
}

TEST(Rounds, AChecksVerdictIsKeptAsTheCheckerSaidIt)
{
    fake_runner fake;
    fake.check = [](const contender& c) {
        return checked(c.id.label == "FIFO" ? "differs at offset 32768" : VERDICT_EXACT);
    };
    const outcome o = measure_with(fake, with(plus(THREE, {"--rounds", "6"})));
    ASSERT_EQ(o.record.checks.size(), 3u);
    EXPECT_EQ(o.record.checks[1].verdict, "differs at offset 32768");
    EXPECT_FALSE(o.record.exact(1));
    EXPECT_TRUE(o.record.exact(2));
    EXPECT_FALSE(failure_lines(o.record).empty());
}

// A sweep's points are contenders of the run: checked, in the rotated
// rounds, each with its value in the record; a size the kernel refuses fails
// its point alone, with the reason.
TEST(Rounds, ASweepsPointsRunInTheRoundsAndARefusedSizeFailsAlone)
{
    fake_runner fake;
    const std::string refused = "F_SETPIPE_SZ 2097152: Operation not permitted";
    const auto cannot = [&](const contender& c, pipeline_result r) {
        if (c.id.label == "pipe of 2 MiB") {
            r = {};
            r.setup_failure = refused;
        }
        return r;
    };
    fake.check = [&](const contender& c) { return cannot(c, checked(VERDICT_EXACT)); };
    fake.measured = [&](const contender& c, int) { return cannot(c, drained(1.0)); };
    const outcome o = measure_with(fake, with({"--no-peers", "--carrier", "pipe", "--sweep", "pipe-size=64k,1m,2m",
                                             "--sweep", "pairs=1,2", "--rounds", "6", "--quiet"}));
    std::vector<std::string> labels;
    for (const contender_info& c : o.record.contenders)
        labels.push_back(c.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"pipefill | pipedrain", "pipe of 64 KiB", "pipe of 1 MiB", "pipe of 2 MiB",
                          "1 pair", "2 pairs"}));
    ASSERT_EQ(o.record.sweep_points.size(), 5u);
    EXPECT_EQ(o.record.sweep_points[1].contender, 2u);
    EXPECT_EQ(o.record.sweep_points[1].value, 1048576);
    EXPECT_EQ(o.record.sweep_points[4].what, sweep_parameter::pairs);
    EXPECT_EQ(o.p.contenders[5].writers.size(), 2u);
    EXPECT_EQ(o.record.find(1, quantity::throughput)->values.size(), 6u);
    EXPECT_EQ(o.record.find(3, quantity::throughput), nullptr);
    EXPECT_EQ(o.record.find(5, quantity::each_throughput)->values.size(), 6u);
    EXPECT_EQ(failure_lines(o.record),
        std::vector<std::string>{"pipe of 2 MiB: check: cannot set up the carrier: " + refused});
    const std::vector<sweep_reading> readings = read_sweeps(o.record);
    ASSERT_EQ(readings.size(), 2u);
    EXPECT_EQ(readings[0].rows[2].mark, "refused: " + refused);
    EXPECT_EQ(readings[0].lines.front(),
        "from 64 KiB on, no difference at this noise: every size swept is within the noise of the highest (the highest:"
        " 64 KiB at 3.36 GB/s, not told apart from 1 MiB)");
    EXPECT_TRUE(readings[1].rows[1].against);
}

// Pairs at once for a sweep are placed as --pairs places them: processors of
// their own while there are enough, and said where not.
TEST(Rounds, ASweepOfPairsTakesProcessorsOfItsOwnWhereThereAreEnough)
{
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    const std::size_t allowed = static_cast<std::size_t>(CPU_COUNT(&mask));
    fake_runner fake;
    // More pairs than the processors allowed can give each their own, and two at least.
    const std::size_t pairs = std::max<std::size_t>(2, allowed / 2 + 1);
    const std::string most = std::to_string(pairs);
    const outcome o = measure_with(
        fake, with({"--no-peers", "--carrier", "pipe", "--sweep", "pairs=1," + most, "--rounds", "1", "--quiet"}));
    ASSERT_EQ(o.p.contenders.size(), 3u);
    EXPECT_NE(std::find(o.p.notes.begin(), o.p.notes.end(),
                  most + " pairs: the pairs share the placement above (" + std::to_string(allowed)
                      + " processors allowed, " + std::to_string(2 * pairs) + " needed for one each)"),
        o.p.notes.end())
        << o.p.notes.front();
    if (allowed >= 2) {
        EXPECT_EQ(o.p.notes.front().rfind("1 pair: each pair on processors of its own, ", 0), 0u) << o.p.notes.front();
    }
    const contender& many = o.p.contenders[2];
    for (std::size_t i = 0; i < many.writers.size(); ++i)
        EXPECT_EQ(many.writers[i].cpu, o.p.contenders[0].writers[0].cpu);
}

// Two sizes asked that the kernel would give as one pipe are one point twice.
TEST(Rounds, TwoSizesThatAreOnePipeAreAMistake)
{
    const helpers programs{"pipefill", "pipedrain", "launch", "blockcheck", "zerocopy_fill", "zerocopy_drain", "link_fill", "link_drain"};
    const carrier_places places{"/nonexistent/scratch", "/nonexistent", 1048576, "launch"};
    const plan_result planned = make_plan(run_part({"--no-peers", "--sweep", "pipe-size=1k,2k"}), programs, places);
    ASSERT_TRUE(planned.error);
    EXPECT_EQ(planned.error->what, problem::kind::usage);
    EXPECT_EQ(planned.error->message, "--sweep pipe-size: 1 KiB and 2 KiB are both a pipe of "
            + size_words(granted_pipe_size(1024, sysconf(_SC_PAGESIZE))) + " here");
    const plan_result rounded = make_plan(run_part({"--no-peers", "--sweep", "pipe-size=5000"}), programs, places);
    ASSERT_FALSE(rounded.error);
    EXPECT_EQ(rounded.p.sweep_points.at(0).value, granted_pipe_size(5000, sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(rounded.p.notes.back(), "pipe-size 5000 bytes: the kernel gives a pipe a power of two bytes, at least a"
        " page: it runs as " + size_words(granted_pipe_size(5000, sysconf(_SC_PAGESIZE))));
}

} // namespace

namespace {

// The parts of the round loop on their own: the deadline a pipeline gets, and
// when the stop rule ends the counted rounds.
TEST(RoundParts, TheDeadlineFollowsTheSlowestPipelineThatEnded)
{
    pipeline_result hung;
    hung.wall_s = 500;
    hung.timed_out_after_s = 500;
    const struct {
        double asked;
        std::vector<double> walls; // of pipelines that ended well
        bool then_hung;
        double deadline;
    } cases[] = {
        {0, {}, false, CHECK_TIMEOUT_S},
        {0, {2}, false, MIN_TIMEOUT_S},
        {0, {2, 9, 3}, false, 90},
        {0, {9}, true, 90}, // a pipeline stopped at its deadline does not raise it
        {5, {}, false, 5},
        {5, {30}, false, 5},
    };
    for (const auto& c : cases) {
        deadline_policy d(c.asked);
        for (const double w : c.walls)
            d.saw({drained(w - 0.01)});
        if (c.then_hung)
            d.saw({hung});
        EXPECT_DOUBLE_EQ(d.next_s(), c.deadline) << c.asked << " " << c.walls.size();
    }
}

TEST(RoundParts, TheStopRuleEndsFixedRoundsAsAskedAndAutoOnlyOnWhatItWatches)
{
    const helpers programs{"pipefill", "pipedrain", "launch", "blockcheck", "zerocopy_fill", "zerocopy_drain", "link_fill", "link_drain"};
    const carrier_places places{"/nonexistent/scratch", "/nonexistent", 1048576, "launch"};
    const plan p = make_plan(run_part({"--no-peers", "--carrier", "fifo", "--carrier", "unix"}), programs, places).p;
    run_record record;
    record.contenders = contender_infos(p);
    const std::vector<bool> none_failed(p.contenders.size(), false);

    const stop_rule fixed{false, 3, 3, 300};
    EXPECT_EQ(fixed.ended_by(p, record, none_failed, 2, 1e6), std::nullopt);
    EXPECT_EQ(fixed.ended_by(p, record, none_failed, 3, 0), "3 rounds, as asked");
    EXPECT_EQ((stop_rule{false, 1, 3, 300}.ended_by(p, record, none_failed, 1, 0)), "1 round, as asked");

    // Auto watches the first comparison: steady ratios end it, whatever the
    // other contenders do; noisy ones go on until the time.
    for (std::size_t r = 0; r < MIN_ROUNDS_TO_STOP; ++r) {
        record.add_ratio(1, 0, quantity::drain_time, 1.0);
        record.add_ratio(2, 0, quantity::drain_time, r % 2 ? 0.5 : 2.0);
    }
    const stop_rule automatic{true, 6, 3, 100};
    const int counted = static_cast<int>(MIN_ROUNDS_TO_STOP);
    EXPECT_EQ(automatic.ended_by(p, record, none_failed, counted, 1),
        "precision: +-0.0% after " + std::to_string(counted) + " rounds");
    std::swap(record.comparisons[0], record.comparisons[1]);
    EXPECT_EQ(automatic.ended_by(p, record, none_failed, counted, 99), std::nullopt);
    EXPECT_EQ(automatic.ended_by(p, record, none_failed, counted, 100).value_or("").rfind("time: 100 s passed after ", 0), 0u);
    // Time never ends a run that has counted nothing.
    EXPECT_EQ(automatic.ended_by(p, run_record{}, none_failed, 0, 1e6), std::nullopt);
}

TEST(RoundParts, AutoWatchesTheBaselinesComparisonsAndEndsWhenTheGateIsDecided)
{
    const helpers programs{"pipefill", "pipedrain", "launch", "blockcheck", "zerocopy_fill", "zerocopy_drain", "link_fill", "link_drain"};
    const carrier_places places{"/nonexistent/scratch", "/nonexistent", 1048576, "launch"};
    const plan p = make_plan(run_part({"--no-peers", "--carrier", "fifo", "--carrier", "unix", "--baseline", "FIFO"}),
        programs, places).p;
    ASSERT_TRUE(p.baseline_asked);
    const std::vector<bool> none_failed(p.contenders.size(), false);
    const auto steady = [](std::size_t, double level) { return level; };
    const auto noisy = [](std::size_t r, double level) { return level * (r % 2 ? 0.5 : 2.0); };
    const auto close = [](std::size_t r, double level) { return level * (r % 2 ? 0.99 : 1.01); };
    using series = std::function<double(std::size_t, double)>;
    const struct {
        const char* name;
        series pipe;       // the pipe / the FIFO, each round
        double pipe_level;
        series unix_socket; // the UNIX stream socket / the FIFO
        double gate;       // --fail-if-slower; 0: none
        std::string only;
        double precision;
        std::string ends; // how ended_by's answer begins; "": it goes on
    } cases[] = {
        {"both steady", steady, 1.0, steady, 0, "", 3, "precision: +-0.0% after 12 rounds"},
        {"one noisy: every comparison with the baseline counts", steady, 1.0, noisy, 0, "", 3, ""},
        {"a gate decided on both", close, 1.2, close, 5, "", 0.5, "gate decided: each row it judges lies wholly on one side of the 5% margin"},
        {"a gate undecided on one", close, 1.2, noisy, 5, "", 0.5, ""},
        {"a gate that judges only the pipe", close, 1.2, noisy, 5, "pipe", 0.5, "gate decided: each row it judges"},
        {"at the margin, undecided", close, 1.05, close, 5, "", 0.5, ""},
        {"precise but across the margin: the gate cannot judge it yet", close, 1.05, close, 5, "", 3, ""},
    };
    for (const auto& c : cases) {
        run_record record;
        record.contenders = contender_infos(p);
        record.baseline_contender = p.baseline;
        record.gate_percent = c.gate;
        record.gate_only = c.only;
        for (std::size_t r = 0; r < 12; ++r) {
            record.add_ratio(0, 1, quantity::drain_time, c.pipe(r, c.pipe_level));
            record.add_ratio(2, 1, quantity::drain_time, c.unix_socket(r, 1.0));
        }
        const stop_rule rule{true, 6, c.precision, 1000};
        const std::string ended = rule.ended_by(p, record, none_failed, 12, 1).value_or("");
        EXPECT_EQ(ended.substr(0, c.ends.size()), c.ends) << c.name << ": " << ended;
        EXPECT_EQ(ended.empty(), c.ends.empty()) << c.name << ": " << ended;
    }

    // Out of time under a gate: what was not reached is a verdict, not a width.
    run_record at_margin;
    at_margin.contenders = contender_infos(p);
    at_margin.baseline_contender = p.baseline;
    at_margin.gate_percent = 5;
    for (std::size_t r = 0; r < 11; ++r) { // too few rounds to give up on it
        at_margin.add_ratio(0, 1, quantity::drain_time, close(r, 1.05));
        at_margin.add_ratio(2, 1, quantity::drain_time, close(r, 1.0));
    }
    const std::string out_of_time = stop_rule{true, 6, 3, 10}.ended_by(p, at_margin, none_failed, 11, 10).value_or("");
    EXPECT_EQ(out_of_time.rfind(
                  "time: 10 s passed after 11 rounds; the gate's verdict on each row it judges, 1 still across the 5%"
                  " margin not reached",
                  0),
        0u)
        << out_of_time;
}

// The gate under --rounds auto, simulated through the stop rule and the gate:
// how often it fails a contender that is not slower, how often it finds one
// 10% slower, and that it never calls a row within whose interval reaches the
// margin, at 6% noise a round and a 5% margin, with a budget of 60 rounds (and
// of 30, where more rows end undecided).
TEST(RoundParts, TheGateUnderAutoSeldomFailsASameContenderAndFindsATenPercentSlowdown)
{
    const helpers programs{"pipefill", "pipedrain", "launch", "blockcheck", "zerocopy_fill", "zerocopy_drain", "link_fill", "link_drain"};
    const carrier_places places{"/nonexistent/scratch", "/nonexistent", 1048576, "launch"};
    const plan p = make_plan(run_part({"--no-peers", "--carrier", "fifo", "--baseline", "pipefill | pipedrain"}), programs,
        places).p;
    const std::vector<bool> none_failed(p.contenders.size(), false);
    std::mt19937_64 random(20261224);
    std::normal_distribution<double> noise(0, 0.06);
    const int trials = 2000;
    const struct {
        double truth;
        double budget; // rounds, at a round a second
    } cases[] = {{1.0, 60}, {1.03, 60}, {1.05, 60}, {1.07, 30}, {1.07, 60}, {1.10, 60}};
    for (const auto& c : cases) {
        int failed = 0;
        int within = 0;
        int within_across = 0; // called within with an interval that reaches the margin
        double rounds = 0;
        std::map<std::string, int> ended;
        for (int t = 0; t < trials; ++t) {
            run_record record;
            record.contenders = contender_infos(p);
            record.baseline_contender = p.baseline;
            record.gate_percent = 5;
            record.rounds_auto = true;
            const stop_rule rule{true, 6, 3, c.budget};
            int counted = 0;
            std::optional<std::string> why;
            while (!(why = rule.ended_by(p, record, none_failed, counted, counted))) {
                record.add_ratio(1, 0, quantity::drain_time, c.truth * std::exp(noise(random)));
                ++counted;
            }
            ended[why->substr(0, 12)]++;
            const run_gate g = judge_run(record, analyse(record));
            ASSERT_EQ(g.rows.size(), 1u);
            failed += g.rows[0].verdict == gate_call::slower;
            if (g.rows[0].verdict == gate_call::within) {
                ++within;
                within_across += !g.rows[0].ci || g.rows[0].ci->high >= 1.05;
            }
            rounds += counted;
        }
        const double share = static_cast<double>(failed) / trials;
        for (const auto& [how, count] : ended)
            std::printf("  ended by %s: %d\n", how.c_str(), count);
        std::printf("  truth %.2f, %.0f rounds at most: the gate failed %.4f of runs, within %.4f, after %.1f rounds"
                    " on average\n",
            c.truth, c.budget, share, static_cast<double>(within) / trials, rounds / trials);
        EXPECT_EQ(within_across, 0) << c.truth;
        // Slower by exactly the margin is not slower by more than it: the
        // gate must fail it no more often than a same contender's false alarms.
        if (c.truth <= 1.05) {
            EXPECT_LE(share, 0.05) << c.truth;
        }
        if (c.truth >= 1.10) {
            EXPECT_GE(share, 0.95);
        }
    }
}

TEST(RoundParts, AutoGivesUpEarlyWhenThePrecisionIsPlainlyOutOfTime)
{
    const helpers programs{"pipefill", "pipedrain", "launch", "blockcheck", "zerocopy_fill", "zerocopy_drain", "link_fill", "link_drain"};
    const carrier_places places{"/nonexistent/scratch", "/nonexistent", 1048576, "launch"};
    const plan p = make_plan(run_part({"--no-peers", "--carrier", "fifo"}), programs, places).p;
    const std::vector<bool> none_failed(p.contenders.size(), false);
    run_record record;
    record.contenders = contender_infos(p);
    for (int r = 0; r < MIN_ROUNDS_TO_GIVE_UP; ++r)
        record.add_ratio(1, 0, quantity::drain_time, r % 2 ? 0.5 : 2.0);
    const stop_rule rule{true, 6, 3, 100};
    // Too soon in rounds or in time: it goes on.
    EXPECT_EQ(rule.ended_by(p, record, none_failed, MIN_ROUNDS_TO_GIVE_UP - 1, 50), std::nullopt);
    EXPECT_EQ(rule.ended_by(p, record, none_failed, MIN_ROUNDS_TO_GIVE_UP, 40), std::nullopt);
    const std::string ended = rule.ended_by(p, record, none_failed, MIN_ROUNDS_TO_GIVE_UP, 50).value_or("");
    EXPECT_EQ(ended.rfind("out of reach: +-3.0% would take ", 0), 0u) << ended;
    EXPECT_NE(ended.find("past --max-time 100 s; FIFO / the pipe is at +-"), std::string::npos) << ended;

    // A median of 0 is not "too few rounds": it is a median no precision is
    // relative to.
    run_record zeros;
    zeros.contenders = contender_infos(p);
    for (int r = 0; r < 9; ++r)
        zeros.add_ratio(1, 0, quantity::drain_time, 0);
    EXPECT_EQ(rule.ended_by(p, zeros, none_failed, 9, 100),
        "time: 100 s passed after 9 rounds; +-3.0% not reached (FIFO / the pipe has a median of 0, which no precision"
        " is relative to)");

    // A few far rounds widen an interval of few rounds, but more rounds leave
    // them outside its ranks: no giving up on them.
    run_record bursts;
    bursts.contenders = contender_infos(p);
    for (int r = 0; r < MIN_ROUNDS_TO_GIVE_UP; ++r)
        bursts.add_ratio(1, 0, quantity::drain_time, r == 3 ? 0.5 : r == 5 ? 1.7 : r == 8 ? 0.6 : 1 + 0.002 * (r % 3));
    EXPECT_EQ(rule.ended_by(p, bursts, none_failed, MIN_ROUNDS_TO_GIVE_UP, 50), std::nullopt);

    // Noise that the time can still beat: no giving up.
    run_record quiet;
    quiet.contenders = contender_infos(p);
    for (int r = 0; r < MIN_ROUNDS_TO_GIVE_UP; ++r)
        quiet.add_ratio(1, 0, quantity::drain_time, 1 + 0.02 * ((r * 7) % 5 - 2));
    EXPECT_EQ(rule.ended_by(p, quiet, none_failed, MIN_ROUNDS_TO_GIVE_UP, 50), std::nullopt);
}

} // namespace

namespace {

// --baseline and --pair: every other contender held to the one named, round by
// round; another build of the pair measured as the pair; the gate on a run.
TEST(RunGate, TheBaselineIsTheContenderNamedAndEveryOtherIsHeldToIt)
{
    const helpers programs{"pipefill", "pipedrain", "launch", "blockcheck", "zerocopy_fill", "zerocopy_drain", "link_fill", "link_drain"};
    const carrier_places places{"/nonexistent/scratch", "/nonexistent", 1048576, "launch"};
    const plan p = make_plan(run_part({"--no-peers", "--carrier", "fifo", "--carrier", "unix", "--baseline", "FIFO"}),
        programs, places).p;
    ASSERT_EQ(p.contenders.size(), 3u);
    EXPECT_EQ(p.baseline, 1u);
    ASSERT_EQ(p.comparisons.size(), 2u);
    for (const comparison_plan& c : p.comparisons) {
        EXPECT_EQ(c.baseline, 1u);
        EXPECT_EQ(c.basis, quantity::drain_time);
    }
    // The dd pair has no drain time: held to the baseline by wall time.
    const plan with_dd = make_plan(run_part({"--carrier", "pipe", "--baseline", "pipefill | pipedrain"}), programs, places).p;
    for (const comparison_plan& c : with_dd.comparisons)
        EXPECT_EQ(c.basis, with_dd.contenders[c.subject].id.label == "dd pair" ? quantity::wall_time : quantity::drain_time)
            << with_dd.contenders[c.subject].id.label;
    // Two filters held to the first: the pair through the pipe only stands
    // beside them, and the gate judges the filter named, not the pair.
    const plan filters = make_plan(run_part({"--no-peers", "--carrier", "pipe", "--name", "old", "--via", "cat", "--name",
                                       "new", "--via", "cat", "--baseline", "old"}),
        programs, places).p;
    ASSERT_EQ(filters.contenders.size(), 3u);
    EXPECT_TRUE(filters.contenders[0].id.beside);
    EXPECT_FALSE(filters.contenders[2].id.beside);
    run_record gated;
    gated.contenders = contender_infos(filters);
    gated.baseline_contender = filters.baseline;
    gated.gate_percent = 5;
    for (int r = 0; r < 10; ++r) {
        gated.add_ratio(0, 1, quantity::drain_time, 0.5 + 0.001 * r);
        gated.add_ratio(2, 1, quantity::drain_time, 1.2 + 0.001 * r);
    }
    const run_gate judged = judge_run(gated, analyse(gated));
    ASSERT_EQ(judged.rows.size(), 1u);
    EXPECT_EQ(judged.rows[0].name, "new");
    // Held to the pair, the filter is judged as any other.
    const plan to_pair = make_plan(
        run_part({"--no-peers", "--carrier", "pipe", "--name", "old", "--via", "cat", "--baseline", "pipefill | pipedrain"}),
        programs, places).p;
    EXPECT_FALSE(to_pair.contenders[1].id.beside);
    const plan_result unknown = make_plan(run_part({"--no-peers", "--carrier", "fifo", "--baseline", "FIFOO"}), programs, places);
    ASSERT_TRUE(unknown.error);
    EXPECT_EQ(unknown.error->message, "--baseline FIFOO: no contender is called so (pipefill | pipedrain, FIFO)");
    EXPECT_EQ(unknown.error->what, problem::kind::usage);
}

TEST(RunGate, AnotherBuildOfThePairIsFoundInItsFolder)
{
    const std::string dir = "/tmp/pipebench-pair-test-" + std::to_string(getpid());
    const helpers programs{"pipefill", "pipedrain", "launch", "blockcheck", "zerocopy_fill", "zerocopy_drain", "link_fill", "link_drain"};
    const carrier_places places{"/nonexistent/scratch", "/nonexistent", 1048576, "launch"};
    const plan_result none = make_plan(run_part({"--no-peers", "--carrier", "pipe", "--pair", "old=" + dir}), programs, places);
    ASSERT_TRUE(none.error);
    EXPECT_EQ(none.error->message, "--pair old=" + dir + ": no pipefill there (" + dir + "/pipefill/pipefill, " + dir
            + "/bin/pipefill or " + dir + "/pipefill)");
    // A build tree: DIR/pipefill/pipefill and DIR/pipedrain/pipedrain.
    for (const char* program : {"pipefill", "pipedrain"}) {
        ASSERT_EQ(system(("mkdir -p " + dir + "/" + program + " && cp /bin/true " + dir + "/" + program + "/" + program).c_str()), 0);
    }
    const plan p = make_plan(run_part({"--no-peers", "--carrier", "pipe", "--pair", "old=" + dir, "--baseline", "old"}),
        programs, places).p;
    ASSERT_EQ(p.contenders.size(), 2u);
    EXPECT_EQ(p.contenders[1].id.label, "old");
    EXPECT_EQ(p.contenders[1].writers.at(0).argv.at(0), dir + "/pipefill/pipefill");
    EXPECT_EQ(p.contenders[1].readers.at(0).argv.at(0), dir + "/pipedrain/pipedrain");
    EXPECT_EQ(p.contenders[1].figures.size(), p.contenders[0].figures.size());
    EXPECT_FALSE(p.contenders[1].checkers.empty());
    EXPECT_EQ(p.baseline, 1u);
    const plan_result twice = make_plan(run_part({"--no-peers", "--carrier", "pipe", "--pair", "FIFO=" + dir, "--carrier",
                                            "fifo"}),
        programs, places);
    ASSERT_TRUE(twice.error);
    EXPECT_EQ(twice.error->message, "--pair FIFO=" + dir + ": FIFO names another contender");
    ASSERT_EQ(system(("rm -r " + dir).c_str()), 0);
}

TEST(RunGate, ASlowerContenderFailsAndWhatAPassIsWorthIsSaid)
{
    fake_runner fake;
    fake.times = {{"pipefill | pipedrain", 1.0}, {"FIFO", 1.2}, {"UNIX stream socket", 1.02}};
    const outcome o = measure_with(fake,
        with({"--no-peers", "--carrier", "fifo", "--carrier", "unix", "--rounds", "8", "--baseline", "pipefill | pipedrain",
            "--fail-if-slower", "5%"}));
    run_record r = o.record;
    r.gate_percent = 5;
    const analysis a = analyse(r);
    const run_gate g = judge_run(r, a);
    ASSERT_EQ(g.rows.size(), 2u);
    EXPECT_EQ(g.rows[0].name, "FIFO");
    EXPECT_EQ(g.rows[0].verdict, gate_call::slower);
    EXPECT_EQ(g.rows[1].verdict, gate_call::within);
    EXPECT_EQ(g.unjudged, 0u);
    ASSERT_TRUE(g.catches_percent);
    EXPECT_NEAR(*g.catches_percent, 5, 0.5);
    const std::string text = render_text(run_document(r, a), {1 << 20, true});
    EXPECT_NE(text.find("gate (--fail-if-slower 5%, against pipefill | pipedrain):\n"
                        "  slower by more than 5%: FIFO took 1.2"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("  judged FIFO, UNIX stream socket; these intervals catch a slowdown of 5% or more\n"), std::string::npos)
        << text;
    const nlohmann::json doc = nlohmann::json::parse(record_json(r, a));
    EXPECT_EQ(doc["gate"]["rows"][0]["verdict"], "slower");
    EXPECT_EQ(doc["gate"]["rows"][1]["verdict"], "within");
    EXPECT_EQ(parse_record(doc.dump()).record.gate_percent, 5);

    // Too few rounds for an interval: not judged, and said so.
    fake_runner few;
    const outcome o3 = measure_with(few, with({"--no-peers", "--carrier", "fifo", "--rounds", "3"}));
    run_record r3 = o3.record;
    r3.gate_percent = 5;
    r3.gate_only = "FIF";
    const analysis a3 = analyse(r3);
    const run_gate g3 = judge_run(r3, a3);
    ASSERT_EQ(g3.rows.size(), 1u);
    EXPECT_EQ(g3.rows[0].verdict, gate_call::unjudged);
    EXPECT_EQ(g3.unjudged, 1u);
    EXPECT_FALSE(g3.catches_percent);
    const std::string said = render_text(run_document(r3, a3), {1 << 20, true});
    EXPECT_NE(said.find("  could not judge 1\n"), std::string::npos) << said;
    r3.gate_only = "nothing of the kind";
    EXPECT_TRUE(judge_run(r3, a3).rows.empty());
}

} // namespace
