// The harness's pure parts: statistics, digits, options, the record and its
// views, and compare. Tables of cases, no pipes.

#include "views/compare_view.h"
#include "views/svg.h"
#include "analysis/comparison.h"
#include "analysis/run_analysis.h"
#include "analysis/stats.h"
#include "cli/commands.h"
#include "cli/manual.h"
#include "cli/options.h"
#include "measure/carriers.h"
#include "model/record.h"
#include "model/outside_text.h"
#include "model/units.h"
#include "views/json.h"
#include "views/run_view.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <cmath>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

std::vector<double> scaled(const std::vector<double>& values, double factor)
{
    std::vector<double> out;
    for (const double v : values)
        out.push_back(v * factor);
    return out;
}

// Ten rounds of a drain time with a little noise, as a run records them.
const std::vector<double> TEN_TIMES{1.02, 0.98, 1.01, 0.99, 1.03, 0.97, 1.00, 1.02, 0.98, 1.01};

run_record record_with(const std::vector<double>& pair_times, const std::vector<double>& dd_ratio)
{
    run_record r;
    r.machine = {"Some CPU", 8, "6.1.0", 1048576};
    r.version = "1.0.0";
    r.date = "2026-12-22T00:00:00Z";
    r.command_line = {"pipebench"};
    r.placement = "writer on processor 0, reader on processor 1";
    r.warmup = 1;
    r.rounds = static_cast<int>(pair_times.size());
    r.ended_by = "10 rounds, as asked";
    r.contenders = {{"pipefill | pipedrain", "the pipe", "pipefill", "pipedrain", false},
        {"dd pair", "the dd pair", "", "", false}, {"FIFO", "the FIFO", "", "", false}};
    for (const double t : pair_times) {
        r.add(0, quantity::drain_time, role::whole, t);
        r.add(0, quantity::throughput, role::whole, 3.3554432 / t);
    }
    for (const double q : dd_ratio)
        r.add_ratio(0, 1, quantity::wall_time, q);
    r.checks.push_back({0, "pipefill | pipedrain", "ok, exact", true});
    return r;
}

TEST(Stats, MedianRanksAreTheBinomialInterval)
{
    // n, then the 0-based ranks of the lower and upper ends; no interval below 6.
    const struct {
        std::size_t n;
        std::optional<std::pair<std::size_t, std::size_t>> ranks;
    } cases[] = {
        {1, std::nullopt}, {5, std::nullopt}, {6, std::pair<std::size_t, std::size_t>{0, 5}},
        {9, std::pair<std::size_t, std::size_t>{1, 7}}, {10, std::pair<std::size_t, std::size_t>{1, 8}},
        {15, std::pair<std::size_t, std::size_t>{3, 11}}, {20, std::pair<std::size_t, std::size_t>{5, 14}},
        {50, std::pair<std::size_t, std::size_t>{17, 32}}, {100, std::pair<std::size_t, std::size_t>{39, 60}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(median_ranks(c.n), c.ranks) << "n = " << c.n;
}

TEST(Stats, SummaryOfRounds)
{
    const summary s = summarize({5, 1, 4, 2, 3, 6, 8, 7, 10, 9});
    EXPECT_EQ(s.n, 10u);
    EXPECT_DOUBLE_EQ(s.median, 5.5);
    EXPECT_DOUBLE_EQ(s.min, 1);
    EXPECT_DOUBLE_EQ(s.max, 10);
    ASSERT_TRUE(s.ci);
    EXPECT_DOUBLE_EQ(s.ci->low, 2);
    EXPECT_DOUBLE_EQ(s.ci->high, 9);
    EXPECT_TRUE(s.outliers.empty());

    EXPECT_FALSE(summarize({1, 2, 3, 4, 5}).ci);
    EXPECT_EQ(summarize({}).n, 0u);
}

TEST(Stats, OutliersAreFlaggedNotDropped)
{
    const struct {
        std::vector<double> values;
        std::vector<std::size_t> flagged;
    } cases[] = {
        {{1.0, 1.01, 0.99, 1.02, 0.98, 1.0, 2.5}, {6}},
        {{0.2, 1.0, 1.01, 0.99, 1.02, 0.98, 1.0}, {0}},
        {TEN_TIMES, {}},
        // Most rounds alike: no spread to measure against, so nothing is called far.
        {{1, 1, 1, 1, 1, 9}, {}},
        {{1, 50}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outliers(c.values), c.flagged);
        EXPECT_EQ(summarize(c.values).n, c.values.size());
    }
}

TEST(Stats, VerdictsFromTheInterval)
{
    const struct {
        std::optional<interval> ci;
        verdict v;
        std::string time_words;
        std::string quantity_words;
    } cases[] = {
        {interval{0.80, 0.90}, verdict::less, "faster", "lower"},
        {interval{1.10, 1.20}, verdict::more, "slower", "higher"},
        {interval{0.95, 1.05}, verdict::no_difference, "no difference at this noise", "no difference at this noise"},
        {interval{1.00, 1.05}, verdict::no_difference, "no difference at this noise", "no difference at this noise"},
        {std::nullopt, verdict::too_few_rounds, "too few rounds for an interval", "too few rounds for an interval"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(judge(c.ci), c.v);
        EXPECT_EQ(verdict_words(c.v), c.time_words);
        EXPECT_EQ(verdict_for_unit(c.v, "s"), c.time_words);
        EXPECT_EQ(verdict_for_unit(c.v, "GB/s"), c.quantity_words);
    }
}

TEST(Stats, BootstrapRatioOfMedians)
{
    const auto same = bootstrap_ratio_of_medians(TEN_TIMES, TEN_TIMES);
    ASSERT_TRUE(same);
    EXPECT_LE(same->low, 1);
    EXPECT_GE(same->high, 1);

    const auto doubled = bootstrap_ratio_of_medians(TEN_TIMES, scaled(TEN_TIMES, 2));
    ASSERT_TRUE(doubled);
    EXPECT_GT(doubled->low, 1.9);
    EXPECT_LT(doubled->high, 2.1);
    EXPECT_LE(doubled->low, 2);
    EXPECT_GE(doubled->high, 2);

    // The same samples, the same interval: a saved comparison can be made again.
    const auto again = bootstrap_ratio_of_medians(TEN_TIMES, scaled(TEN_TIMES, 2));
    EXPECT_EQ(again->low, doubled->low);
    EXPECT_EQ(again->high, doubled->high);

    EXPECT_FALSE(bootstrap_ratio_of_medians({1, 2, 3, 4, 5}, TEN_TIMES));
    EXPECT_FALSE(bootstrap_ratio_of_medians(TEN_TIMES, {1}));
}

TEST(Units, DigitsFollowTheNoise)
{
    const struct {
        std::string unit;
        double uncertainty;
        int decimals;
    } cases[] = {
        {"s", 0, 3},        // one round, or no spread: all the clock gives
        {"s", 0.0004, 3},   // below the millisecond clock
        {"s", 0.004, 3},
        {"s", 0.04, 2},
        {"s", 0.1, 1},
        {"s", 0.4, 1},
        {"s", 3, 0},
        {"s", 400, 0},      // no magnitude given: never past the units
        {"KiB", 9, 0},
        {"ratio", 50, 0},
        {"ms", 0.2, 0},     // the report counts whole milliseconds
        {"GB/s", 0.0001, 2},
        {"GB/s", 0.3, 1},
        {"KiB", 0.5, 0},
        {"%", 0.01, 1},
        {"ratio", 0.0001, 3},
        {"ratio", 0.02, 2},
        {"s", NAN, 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decimals(c.unit, c.uncertainty), c.decimals) << c.unit << " +-" << c.uncertainty;

    // Past the units only for a value of three digits or more, keeping two.
    const struct {
        double uncertainty;
        double magnitude;
        int decimals;
    } whole[] = {
        {50, 1204, -1},  // 1204 (1108-1208) reads 1200 (1110-1210)
        {400, 1234, -2}, // 1200
        {4000, 1234, -2}, // two digits stay: 1200, not 0
        {19, 3, 0},      // 3 ms beside a far round of 40: 3, not 0
        {10, 12.34, 0},  // 12 GB/s, not 10
        {0.02, 1204, 2}, // the noise, not the magnitude, where it is finer
    };
    for (const auto& c : whole)
        EXPECT_EQ(decimals("KiB", c.uncertainty, c.magnitude), std::min(c.decimals, 0)) << c.magnitude;
}

TEST(Units, WholeDigitsTheNoiseReachesAreRounded)
{
    EXPECT_EQ(fixed(1204, -1), "1200");
    EXPECT_EQ(fixed(1108, -1), "1110");
    EXPECT_EQ(fixed(1652, -2), "1700");
    EXPECT_EQ(fixed(-4, -1), "0"); // no "-0"
    EXPECT_EQ(fixed(1204, 0), "1204");
}

TEST(Units, ABoundThatDecidesAVerdictIsNotShownAsOne)
{
    const struct {
        double low;
        double high;
        int decimals; // from the noise
        int shown;
    } cases[] = {
        {1.03, 2.2, 1, 2},    // "1.0-2.2" would hide that it excludes 1
        {1.0004, 1.6, 1, 3},  // no further than the unit allows
        {0.4, 0.97, 1, 2},
        {0.4, 0.9, 1, 1},     // "0.4-0.9" already says it
        {0.95, 1.2, 1, 1},    // holds 1: nothing to set apart
        {1.3, 1.8, 0, 1},     // "1-2" rounds its low bound to 1
    };
    for (const auto& c : cases)
        EXPECT_EQ(decimals_apart_from_one("ratio", c.decimals, c.low, c.high), c.shown) << c.low << "-" << c.high;
}

TEST(Units, AnExcerptIsOneSafeBoundedLine)
{
    const struct {
        std::string text;
        std::size_t most;
        std::string shown;
    } cases[] = {
        {"ok, exact\r\n", 300, "ok, exact"},
        {"line one\nline two\n", 300, "line one; line two"},
        {"\033[31mred\033[0m\tand \xc3\xa9", 300, "?[31mred?[0m\tand ??"},
        {std::string(1000, 'x'), 10, "xxxxxxxxxx... (1000 bytes in all)"},
        {"", 300, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(excerpt(c.text, c.most), c.shown) << c.text.substr(0, 20);
}

TEST(Units, FixedHasNoNegativeZero)
{
    const struct {
        double value;
        int decimals;
        std::string text;
    } cases[] = {
        {1.2345, 2, "1.23"}, {1.2355, 0, "1"}, {-0.0004, 3, "0.000"}, {-0.2, 0, "0"}, {-1.5, 1, "-1.5"}, {27.9, 0, "28"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fixed(c.value, c.decimals), c.text);
}

parsed parse(const std::vector<const char*>& args)
{
    std::vector<const char*> argv(args.size() + 1, "pipebench");
    std::copy(args.begin(), args.end(), argv.begin() + 1);
    return parse_options(static_cast<int>(argv.size()), argv.data());
}

TEST(Options, MistakesNameTheOptionAndTheValue)
{
    const struct {
        std::vector<const char*> args;
        std::string error;
    } cases[] = {
        {{"--rounds", "5abc"}, "--rounds: not a whole number: 5abc"},
        {{"--rounds", ""}, "--rounds: not a whole number: "},
        {{"--rounds", "0"}, "--rounds: out of range (1 to 100000): 0"},
        {{"--rounds", "-3"}, "--rounds: out of range (1 to 100000): -3"},
        {{"--rounds", "99999999999999999999999"}, "--rounds: out of range (1 to 100000): 99999999999999999999999"},
        {{"--rounds"}, "--rounds: needs a value"},
        {{"--warmup", "x"}, "--warmup: not a whole number: x"},
        {{"--precision", "0"}, "--precision: out of range (0.1 to 100): 0"},
        {{"--precision", "0.01"}, "--precision: out of range (0.1 to 100): 0.01"},
        {{"--precision", "nan"}, "--precision: not a number: nan"},
        {{"--precision", "inf"}, "--precision: not a number: inf"},
        {{"--max-time", "1e9"}, "--max-time: out of range (1 to 86400): 1e9"},
        {{"--max-time", "1e-300"}, "--max-time: out of range (1 to 86400): 1e-300"},
        {{"--max-time", "1e999"}, "--max-time: out of range (1 to 86400): 1e999"},
        {{"--lock-timeout", "1e-999"}, "--lock-timeout: out of range (0 to 604800): 1e-999"},
        {{"--max-time", "1e"}, "--max-time: not a number: 1e"},
        {{"--carrier", "carrier-pigeon"}, "--carrier: unknown carrier (pipe, pipe-1m, fifo, unix, tcp, file): carrier-pigeon"},
        {{"--cpus", "1,x"}, "--cpus: not a processor number: 1,x"},
        {{"--cpus", "1,2,3"}, "--cpus: one or two processors, A or A,B: 1,2,3"},
        {{"--remote", "-oProxyCommand=x"}, "--remote: not a host name: -oProxyCommand=x"},
        {{"--frobnicate"}, "unknown option: --frobnicate"},
        {{"compare", "a.json"}, "compare: needs a baseline and at least one other run"},
        {{"--help=yes"}, "--help: takes no value"},
        // A value left out does not swallow the next option.
        {{"--json", "--no-peers"}, "--json: needs a value"},
        {{"--via", "cat", "--name", "x"}, "--name x: names the --via after it, and none follows"},
        {{"--via", "--rounds", "3"}, "--via: needs a value"},
        // A value that begins with -- is taken only as NAME=VALUE.
        {{"--via", "--help-not"}, "--via: needs a value (one that begins with -- is given as --via=--help-not)"},
        // An option with one value is given once; the repeatable ones add.
        {{"--rounds", "3", "--rounds", "4"}, "--rounds: given twice"},
        {{"--json", "a.json", "--json=b.json"}, "--json: given twice"},
        {{"receive", "--on", "192.0.2.1", "--on", "192.0.2.2", "--from", "192.0.2.3"}, "--on: given twice"},
        {{"--carrier", "fifo", "--carrier", "tcp", "--via", "cat", "--via", "cat", "--name", "a", "--via", "tr a b",
             "--sweep", "pairs=1,2", "--sweep", "pipe-size=4k"},
            ""},
        // Each command takes only its own options.
        {{"compare", "a.json", "b.json", "--rounds", "3"}, "--rounds: not an option of compare"},
        {{"compare", "a.json", "b.json", "--no-peers"}, "--no-peers: not an option of compare"},
        {{"check", "--json", "x.json"}, "--json: not an option of check"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse(c.args).error, c.error) << c.args.front();
}

TEST(Options, WhatAGoodCommandLineSets)
{
    const parsed p = parse({"--rounds=auto", "--precision", "2.5", "--max-time", "60", "--carrier", "fifo", "--carrier",
        "tcp", "--via", "cat", "--cpus", "2,3", "--json", "run.json", "--markdown", "--no-check", "--warmup", "0"});
    ASSERT_EQ(p.error, "");
    EXPECT_TRUE(p.opt.rounds_auto);
    EXPECT_DOUBLE_EQ(p.opt.precision_percent, 2.5);
    EXPECT_DOUBLE_EQ(p.opt.max_time_s, 60);
    EXPECT_EQ(p.opt.carriers, (std::vector<std::string>{"fifo", "tcp"}));
    EXPECT_EQ(p.opt.vias, std::vector<std::string>{"cat"});
    EXPECT_EQ(p.opt.cpus, (std::vector<unsigned>{2, 3}));
    ASSERT_EQ(p.opt.view_files.size(), 1u);
    EXPECT_STREQ(p.opt.view_files[0].form->option, "--json");
    EXPECT_EQ(p.opt.view_files[0].path, "run.json");
    EXPECT_STREQ(p.opt.form->option, "--markdown");
    EXPECT_FALSE(p.opt.check);
    EXPECT_EQ(p.opt.warmup, 0);

    const parsed sides = parse({"compare", "a1.json", "a2.json", "--", "b1.json", "b2.json", "b3.json"});
    ASSERT_EQ(sides.error, "");
    EXPECT_EQ(sides.opt.files, (std::vector<std::string>{"a1.json", "a2.json"}));
    EXPECT_EQ(sides.opt.other_files, (std::vector<std::string>{"b1.json", "b2.json", "b3.json"}));
    EXPECT_EQ(parse({"compare", "a.json", "--"}).error, "compare: needs runs on both sides of --");

    const parsed compare = parse({"compare", "old.json", "new.json", "--svg", "c.svg"});
    ASSERT_EQ(compare.error, "");
    EXPECT_EQ(compare.opt.what, command::compare);
    EXPECT_EQ(compare.opt.files, (std::vector<std::string>{"old.json", "new.json"}));

    // Checking is the default; scripts that ask for it still run.
    EXPECT_TRUE(parse({"--check"}).opt.check);
    EXPECT_FALSE(parse({"--check", "--no-check"}).opt.check);
}

// The carriers' table is the one source: the usage text and the manual page
// the build made list what it holds, in its order, with its words.
TEST(Options, TheCarriersTableIsWhatTheHelpAndTheManualPageList)
{
    std::ifstream in(MANUAL_PAGE);
    std::stringstream text;
    text << in.rdbuf();
    const std::string page = text.str();
    const std::size_t from = page.find(".SH CARRIERS\n");
    ASSERT_NE(from, std::string::npos);
    const std::string section = page.substr(from, page.find("\n.SH ", from + 1) + 1 - from);
    std::string listed;
    for (const carrier_kind& k : carrier_kinds())
        listed += ".TP\n.B " + roff_text(k.name) + "\n" + roff_text(k.help) + "\n";
    EXPECT_EQ(section, ".SH CARRIERS\n" + listed);

    const std::string usage = usage_text();
    for (const carrier_kind& k : carrier_kinds())
        EXPECT_NE(usage.find("  " + std::string(k.name) + " "), std::string::npos) << k.name;
    EXPECT_EQ(parse({"--carrier", "x"}).error, "--carrier: unknown carrier (" + carrier_names() + "): x");

    // Every quantity a figure can carry is in the manual page's JSON section.
    const std::string json = page.substr(page.find(".SH JSON"));
    for (int q = 0; q < static_cast<int>(quantity::unknown); ++q)
        EXPECT_NE(json.find(std::string(".BR ") + info(static_cast<quantity>(q)).key + " "), std::string::npos)
            << info(static_cast<quantity>(q)).key;
}

TEST(Analysis, ComparisonLineCarriesTheDigitsOfItsInterval)
{
    const run_record r = record_with(TEN_TIMES, {0.90, 0.91, 0.89, 0.90, 0.92, 0.88, 0.90, 0.91, 0.89, 0.90});
    const analysis a = analyse(r);
    ASSERT_EQ(a.comparisons.size(), 1u);
    EXPECT_EQ(comparison_line(a.comparisons[0]),
        "pipefill | pipedrain took 0.90x the time of the dd pair (95% CI 0.89-0.91): faster");
    EXPECT_TRUE(a.noise.empty());

    const run_record barely = record_with(TEN_TIMES, {1.02, 1.04, 1.2, 1.25, 1.3, 1.35, 1.4, 1.5, 1.6, 2.2});
    const std::string slower = comparison_line(analyse(barely).comparisons[0]);
    EXPECT_NE(slower.find("(95% CI 1.04-1.60): slower"), std::string::npos) << slower;

    const run_record few = record_with({1.0, 1.1}, {0.9, 1.2});
    const analysis b = analyse(few);
    EXPECT_EQ(comparison_line(b.comparisons[0]),
        "pipefill | pipedrain took 1.1x the time of the dd pair: too few rounds for an interval");
    ASSERT_FALSE(b.noise.empty());
    EXPECT_EQ(b.noise[0], "fewer than 6 counted rounds give no 95% interval: use --rounds 6 or more, or --rounds auto");
}

// Who drifted, simulated: the pair and the FIFO in the same rounds, 3% noise
// a round, 20 rounds. A FIFO that alone rises 10% through the run is said to
// have changed itself; both rising together, the machine; rounds drawn
// independently, nothing.
TEST(Analysis, ADriftIsBlamedOnTheMachineOnlyWhenTheContendersMovedTogether)
{
    std::mt19937_64 random(20261225);
    std::normal_distribution<double> noise(0, 0.03);
    const int trials = 2000;
    const struct {
        const char* name;
        double pipe_rise;
        double fifo_rise;
        const char* said; // in the FIFO's line
        double least;     // share of runs that say it
    } cases[] = {
        {"the FIFO alone rises", 0, 0.10, "FIFO itself changed during the run", 0.80},
        {"both rise together", 0.10, 0.10, "the machine changed during the run", 0.75},
        {"independent rounds", 0, 0, "changed during the run", 0},
    };
    for (const auto& c : cases) {
        int said = 0;
        int machine_blamed = 0;
        for (int t = 0; t < trials; ++t) {
            run_record r = record_with({}, {});
            for (std::size_t i = 0; i < 20; ++i) {
                const double along = static_cast<double>(i) / 19;
                const double pipe = (1 + c.pipe_rise * along) * std::exp(noise(random));
                const double fifo = 1.1 * (1 + c.fifo_rise * along) * std::exp(noise(random));
                r.add(0, quantity::drain_time, role::whole, pipe);
                r.add(2, quantity::drain_time, role::whole, fifo);
                r.add_ratio(2, 0, quantity::drain_time, fifo / pipe);
            }
            bool this_said = false;
            for (const std::string& line : analyse(r).noise) {
                if (line.rfind("FIFO: ", 0) == 0 && line.find(c.said) != std::string::npos)
                    this_said = true;
                machine_blamed += line.rfind("FIFO", 0) == 0 && line.find("the machine changed") != std::string::npos;
            }
            said += this_said;
        }
        const double share = static_cast<double>(said) / trials;
        std::printf("  %s: said \"%s\" in %.4f of runs; the machine blamed in %.4f\n", c.name, c.said, share,
            static_cast<double>(machine_blamed) / trials);
        if (c.least > 0) {
            EXPECT_GE(share, c.least) << c.name;
        } else {
            EXPECT_LE(share, 0.01) << c.name;
        }
        // The pipe's own noise sometimes rises with the FIFO by half as much.
        if (c.pipe_rise == 0) {
            EXPECT_LE(static_cast<double>(machine_blamed) / trials, 0.03) << c.name;
        }
    }
}

// The headline's words on the pair against the dd pair: a verdict only where
// the interval is clear of 1, and near its edge what would settle it.
TEST(Analysis, TheHeadlineSaysWhenThePairIsNotToldFromTheDdPair)
{
    const struct {
        std::vector<double> ratios;
        bool rounds_auto;
        std::string ended_by;
        std::string said;
    } cases[] = {
        {{0.90, 0.91, 0.89, 0.90, 0.92, 0.88, 0.90, 0.91, 0.89, 0.90}, false, "10 rounds, as asked",
            "faster, 0.90x its time (95% CI 0.89-0.91)"},
        {{0.80, 1.20, 0.95, 1.05, 0.90, 1.10, 0.97, 1.03, 0.85, 1.15}, false, "10 rounds, as asked",
            "not told apart at this noise: 1.0x, 0.8-1.1; --rounds auto would settle it"},
        {{1.02, 1.04, 1.2, 1.25, 1.3, 1.35, 1.4, 1.5, 1.6, 2.2}, false, "10 rounds, as asked",
            "slower, 1.33x its time (95% CI 1.04-1.60), near the edge: a run at another time may read no difference;"
            " --rounds auto would settle it"},
        {{1.02, 1.04, 1.2, 1.25, 1.3, 1.35, 1.4, 1.5, 1.6, 2.2}, true, "time: 300 s passed after 10 rounds",
            "slower, 1.33x its time (95% CI 1.02-1.60), near the edge: a run at another time may read no difference;"
            " more --max-time or a quieter machine would settle it"},
    };
    for (const auto& c : cases) {
        run_record r = record_with(TEN_TIMES, c.ratios);
        r.rounds_auto = c.rounds_auto;
        r.ended_by = c.ended_by;
        const analysis a = analyse(r);
        ASSERT_EQ(a.comparisons.size(), 1u);
        EXPECT_EQ(headline_comparison(r, a.comparisons[0]), c.said);
    }
}

TEST(Analysis, NoiseIsToldOncePerContenderWithItsCure)
{
    const std::vector<double> noisy{1.0, 1.3, 0.8, 1.2, 0.9, 1.25, 0.85, 1.1, 0.95, 1.15};
    run_record r = record_with(noisy, {});
    for (const double t : noisy) // a second time of the same contender: not told again
        r.add(0, quantity::wall_time, role::whole, t + 0.01);
    const analysis a = analyse(r);
    ASSERT_EQ(a.noise.size(), 2u);
    EXPECT_EQ(a.noise[0].rfind("pipefill | pipedrain: drain time: the 95% interval of the median is +-", 0), 0u);
    EXPECT_EQ(a.noise[1].rfind("to narrow the intervals: try both sides on one processor (--cpus A)", 0), 0u);

    // The advice names only what the run did not already do.
    const struct {
        int processors_used;
        bool rounds_auto;
        std::string ended_by;
        std::string advice;
    } placements[] = {
        {2, false, "10 rounds, as asked",
            "try both sides on one processor (--cpus A), add rounds (--rounds auto) or use a quieter machine"},
        {0, false, "10 rounds, as asked", "pin the sides (--cpus A,B), add rounds (--rounds auto) or use a quieter machine"},
        {1, false, "10 rounds, as asked", "add rounds (--rounds auto) or use a quieter machine"},
        {1, true, "time: 300 s passed after 10 rounds, at +-8.0%", "allow more time (--max-time) or use a quieter machine"},
        {1, true, "precision: +-2.0% after 10 rounds", "use a quieter machine"},
    };
    for (const auto& p : placements) {
        r.processors_used = p.processors_used;
        r.rounds_auto = p.rounds_auto;
        r.ended_by = p.ended_by;
        EXPECT_EQ(analyse(r).noise.back(), "to narrow the intervals: " + p.advice);
    }

    // A level that moved partway through is drift, told once, not many far rounds.
    std::vector<double> shifted = TEN_TIMES;
    for (std::size_t i = 4; i < shifted.size(); ++i)
        shifted[i] *= 1.2;
    const analysis moved = analyse(record_with(shifted, {}));
    const std::string drifted = "pipefill | pipedrain: drain time: rounds 5-10 drifted to 1.21x the level of the"
                                " others (kept): the machine or pipefill | pipedrain changed during the run (no other"
                                " contender ran beside it to tell which)";
    EXPECT_EQ(std::count(moved.noise.begin(), moved.noise.end(), drifted), 1) << moved.noise[0];
    for (const std::string& line : moved.noise)
        EXPECT_EQ(line.find("far from the others"), std::string::npos) << line;

    std::vector<double> one_far = TEN_TIMES;
    one_far[3] = 3;
    const analysis far = analyse(record_with(one_far, {}));
    ASSERT_EQ(far.noise.size(), 1u);
    EXPECT_EQ(far.noise[0],
        "pipefill | pipedrain: drain time: round 4 far from the others (over 3 deviations of the rounds' spread), kept");
    EXPECT_EQ(far.figures[0].s.n, 10u);
}

TEST(Views, JsonIsWhatCompareReadsBack)
{
    const run_record r = record_with(TEN_TIMES, scaled(TEN_TIMES, 0.9));
    const std::string text = record_json(r, analyse(r));
    const read_result back = parse_record(text);
    ASSERT_EQ(back.error, "");
    EXPECT_EQ(back.record.machine.processor, "Some CPU");
    EXPECT_EQ(back.record.machine.pipe_max_size, 1048576);
    EXPECT_EQ(back.record.placement, r.placement);
    EXPECT_EQ(back.record.rounds, 10);
    ASSERT_EQ(back.record.figures.size(), r.figures.size());
    for (std::size_t i = 0; i < r.figures.size(); ++i) {
        EXPECT_EQ(back.record.figures[i].name, r.figures[i].name);
        EXPECT_EQ(back.record.figures[i].values, r.figures[i].values);
    }
    ASSERT_EQ(back.record.comparisons.size(), 1u);
    EXPECT_EQ(back.record.comparisons[0].values, r.comparisons[0].values);

    const nlohmann::json j = nlohmann::json::parse(text);
    EXPECT_EQ(j["program"], "pipebench");
    const auto& drain = j["figures"][0];
    EXPECT_EQ(drain["name"], "pipefill | pipedrain: drain time");
    EXPECT_EQ(drain["values"].size(), 10u);
    EXPECT_DOUBLE_EQ(drain["ci_low"].get<double>(), 0.98);
    EXPECT_DOUBLE_EQ(drain["ci_high"].get<double>(), 1.02);
    EXPECT_EQ(j["comparisons"][0]["verdict"], "faster");
    EXPECT_EQ(j["checks"][0]["exact"], true);
}

TEST(Views, RecordsThatAreNotRuns)
{
    const struct {
        std::string text;
        std::string error_start;
    } cases[] = {
        {"", "not JSON: line 1, column 1: syntax error while parsing value - unexpected end of input"},
        {"{\n  \"program\": \"pipebench\",\n  \"figures\": [1,, 2]", "not JSON: line 3, column 17: syntax error"},
        {"{\"program\": \"pipebench\", \"figures\": [{\"name\": \"t\", \"values\": [1, -2]}]}",
            "t: a value that is negative or not finite"},
        {"{\"program\": \"pipebench\", \"figures\": [{\"name\": \"t\", \"values\": [1e999]}]}",
            "not JSON: number overflow"},
        {"{\"program\": \"something else\", \"figures\": []}", "not a pipebench run"},
        {"{\"program\": \"pipebench\"}", "not a pipebench run"},
        {"[1, 2, 3]", "not a pipebench run"},
        // A later format, and values no run gives: refused, not shown as figures.
        {"{\"program\": \"pipebench\", \"format\": 2, \"figures\": []}", "format 2: this version reads format 1"},
        {"{\"program\": \"pipebench\", \"format\": \"1\", \"figures\": []}", "format \"1\": this version reads format 1"},
        {"{\"program\": \"pipebench\", \"contenders\": [{\"label\": \"a\"}], \"figures\": [{\"name\": \"a: drain time\","
         " \"contender\": 9999, \"values\": [1]}]}",
            "a: drain time: contender 9999, but the run has 1"},
        {"{\"program\": \"pipebench\", \"figures\": [{\"name\": \"a: drain time\", \"unit\": \"s\", \"values\": [1, 0]}]}",
            "a: drain time: a time or throughput of 0"},
        {"{\"program\": \"pipebench\", \"figures\": [{\"name\": \"a: throughput\", \"quantity\": \"throughput\","
         " \"values\": [0]}]}",
            "a: throughput: a time or throughput of 0"},
        {"{\"program\": \"pipebench\", \"figures\": [{\"name\": \"t\", \"values\": [1e308]}]}",
            "t: a value beyond any a run gives: 1e+308"},
        {"{\"program\": \"pipebench\", \"figures\": [{\"name\": \"t\", \"values\": [1, 1e-300]}]}",
            "t: a value below any a run gives but 0: 1e-300"},
        {"{\"program\": \"pipebench\", \"contenders\": [{\"label\": \"a\"}], \"figures\": [{\"name\": \"a: drain time\","
         " \"contender\": 0.5, \"values\": [1]}]}",
            "a: drain time: contender 0.5: not a whole number"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_record(c.text).error.rfind(c.error_start, 0), 0u) << c.text << ": " << parse_record(c.text).error;
}

TEST(Views, FiguresThatCannotBeReadAreLeftOutAndSaid)
{
    const read_result r = parse_record(R"({"program": "pipebench", "future_field": {"a": 1}, "figures": [
        {"name": "kept", "unit": "s", "values": [1, 2], "new_member": true},
        {"unit": "s", "values": [1]},
        {"name": "bad values", "unit": "s", "values": [1, "x"]},
        {"name": "no values", "unit": "s"},
        7]})");
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.record.figures.size(), 1u);
    EXPECT_EQ(r.record.figures[0].name, "kept");
    EXPECT_EQ(r.left_out, (std::vector<std::string>{"figure 2: no name", "bad values: no values that are numbers",
                              "no values: no values that are numbers", "figure 5: no name"}));
}

TEST(Views, CsvHasAColumnForEveryPartOfAFigure)
{
    run_record r = record_with(TEN_TIMES, {});
    r.checks.push_back({2, "FIFO", "differs at offset 32768", false});
    const std::string csv = render_csv(run_document(r, analyse(r)));
    EXPECT_EQ(csv.substr(0, csv.find('\n')), "figure,unit,median,ci_low,ci_high,min,max,rounds,placement,mark");
    EXPECT_NE(csv.find("\n\"pipefill | pipedrain: drain time\",s,1.00,0.98,1.02,0.97,1.03,10,"
                       "\"writer on processor 0, reader on processor 1\",\n"),
        std::string::npos)
        << csv;
    EXPECT_NE(csv.find("\"check FIFO\",,,,,,,,,\"differs at offset 32768\"\n"), std::string::npos) << csv;
}

TEST(Views, XmlEscape)
{
    EXPECT_EQ(xml_escape("via 'tr a b' <x> & \"y\""), "via &apos;tr a b&apos; &lt;x&gt; &amp; &quot;y&quot;");
}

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
TEST(Compare, RunsASideCountTheDriftBetweenThem)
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
TEST(Compare, TheGateFailsOnlyWhatItCanStandBehind)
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

TEST(Compare, RunsSideBySide)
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
