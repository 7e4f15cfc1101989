// --sweep without pipes: its parsing, the readings of curves made up as
// tables, the error rate of "within the noise of the best" by simulation, and
// its record as JSON and in compare.

#include "model/units.h"
#include "analysis/comparison.h"
#include "analysis/run_analysis.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "measure/sweeps.h"
#include "model/record.h"
#include "model/record_json.h"
#include "views/json.h"
#include "views/run_view.h"
#include "views/sweep_view.h"

#include "parse_words.h"
#include "support.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

TEST(Sweep, WhatACommandLineAsks)
{
    const long long k = 1024;
    const struct {
        std::string value;
        sweep_parameter what;
        std::vector<long long> values;
    } cases[] = {
        {"pipe-size=4k,16k,64k,256k,1m", sweep_parameter::pipe_size, {4 * k, 16 * k, 64 * k, 256 * k, 1024 * k}},
        {"pipe-size=4k..64k", sweep_parameter::pipe_size, {4 * k, 8 * k, 16 * k, 32 * k, 64 * k}},
        {"pipe-size=4K,1M", sweep_parameter::pipe_size, {4 * k, 1024 * k}},
        {"pipe-size=5000", sweep_parameter::pipe_size, {5000}},
        {"pipe-size=4k..4k", sweep_parameter::pipe_size, {4 * k}},
        {"pipe-size=4k..16k,1m", sweep_parameter::pipe_size, {4 * k, 8 * k, 16 * k, 1024 * k}},
        {"pipe-size=2147483647", sweep_parameter::pipe_size, {2147483647}},
        {"pairs=1,2,4,8", sweep_parameter::pairs, {1, 2, 4, 8}},
        {"pairs=1..8", sweep_parameter::pairs, {1, 2, 4, 8}},
        {"pairs=1..4:1", sweep_parameter::pairs, {1, 2, 3, 4}},
        {"pairs=2..8:3", sweep_parameter::pairs, {2, 5, 8}},
        {"pipe-size=4k..16k:4k", sweep_parameter::pipe_size, {4 * k, 8 * k, 12 * k, 16 * k}},
        {"pairs=3", sweep_parameter::pairs, {3}},
    };
    for (const auto& c : cases) {
        const parsed p = parse_words({"--sweep", c.value});
        ASSERT_EQ(p.error, "") << c.value;
        ASSERT_EQ(p.opt.run.sweeps.size(), 1u);
        EXPECT_EQ(p.opt.run.sweeps[0].what, c.what) << c.value;
        EXPECT_EQ(p.opt.run.sweeps[0].values, c.values) << c.value;
    }
    const parsed both = parse_words({"--sweep", "pipe-size=64k,1m", "--sweep=pairs=1,2"});
    ASSERT_EQ(both.error, "");
    EXPECT_EQ(both.opt.run.sweeps.size(), 2u);
    EXPECT_EQ(most_pairs(both.opt.run.pairs, both.opt.run.sweeps), 2);
}

// A parameter's name is the one it is saved under and read back by: a row
// added to the sweeps' table without its name would be saved as another.
TEST(Sweep, EachParameterIsSavedAndReadUnderItsOwnName)
{
    for (const sweep_parameter_info& p : sweep_parameters()) {
        EXPECT_STRNE(sweep_parameter_key(p.axis.what), "");
        EXPECT_STREQ(p.axis.name, sweep_parameter_key(p.axis.what));
        run_record r;
        r.kind = record_kind::sweep;
        r.contenders.push_back({.label = "point"});
        r.sweep_points.push_back({0, p.axis.what, p.least});
        const read_result back = parse_record(record_text(record_document(r)));
        ASSERT_EQ(back.error, "") << p.axis.name;
        ASSERT_EQ(back.record.sweep_points.size(), 1u) << p.axis.name;
        EXPECT_EQ(back.record.sweep_points[0].what, p.axis.what) << p.axis.name;
        EXPECT_NE(usage_text().find(p.example), std::string::npos) << p.axis.name << ": not in --help";
    }
}

TEST(Sweep, MistakesSayWhatIsWrong)
{
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--sweep", "pipe-size"}, "--sweep: not NAME=LIST (pipe-size=4k,64k,1m or pairs=1..8): pipe-size"},
        {{"--sweep", "colour=4k"}, "--sweep: unknown parameter (pipe-size, pairs): colour"},
        {{"--sweep", "pipe-size="}, "--sweep: no values after pipe-size="},
        {{"--sweep", "pipe-size=4k,,16k"}, "--sweep: an empty value in 4k,,16k"},
        {{"--sweep", "pipe-size=4q"}, "--sweep: not a size (bytes, or with k or m): 4q"},
        {{"--sweep", "pipe-size=-4k"}, "--sweep: not a size (bytes, or with k or m): -4k"},
        {{"--sweep", "pipe-size=k"}, "--sweep: not a size (bytes, or with k or m): k"},
        {{"--sweep", "pipe-size=0"}, "--sweep: not a size of at least one byte: 0"},
        {{"--sweep", "pipe-size=2048m"}, "--sweep: beyond what a pipe's size can be set to (2147483647 bytes, an int): 2048m"},
        {{"--sweep", "pipe-size=2147483648"}, "--sweep: beyond what a pipe's size can be set to (2147483647 bytes, an int): 2147483648"},
        {{"--sweep", "pipe-size=99999999999999999999"}, "--sweep: not a size (bytes, or with k or m): 99999999999999999999"},
        {{"--sweep", "pipe-size=1m..4k"}, "--sweep: a reversed range: 1m..4k"},
        {{"--sweep", "pipe-size=4k..24k"}, "--sweep: a range doubles from its first value (A..B:S steps by S), and 24k is not 4k doubled: 4k..24k"},
        {{"--sweep", "pipe-size=4k..1m..2m"}, "--sweep: not a size (bytes, or with k or m): 1m..2m"},
        {{"--sweep", "pipe-size=4k,64k,4k"}, "--sweep: repeated: 4k"},
        {{"--sweep", "pipe-size=64k,65536"}, "--sweep: repeated: 65536 (as 64k)"},
        {{"--sweep", "pipe-size=4k..16k,8k"}, "--sweep: repeated: 8k (as 8 KiB)"},
        {{"--sweep", "pipe-size=64k,16k"}, "--sweep: not in increasing order: 16k after 64k"},
        {{"--sweep", "pairs=0"}, "--sweep: out of range (1 to 256): 0"},
        {{"--sweep", "pairs=1..300"}, "--sweep: out of range (1 to 256): 300"},
        {{"--sweep", "pairs=2k"}, "--sweep: not a whole number: 2k"},
        {{"--sweep", "pairs=8..1"}, "--sweep: a reversed range: 8..1"},
        {{"--sweep", "pairs=1..6"}, "--sweep: a range doubles from its first value (A..B:S steps by S), and 6 is not 1 doubled: 1..6"},
        {{"--sweep", "pairs=1..8:3"}, "--sweep: a range steps by 3 from its first value, and does not reach 8: 1..8:3"},
        {{"--sweep", "pairs=1..4:0"}, "--sweep: out of range (1 to 256): 0"},
        {{"--sweep", "pipe-size=4k..16k:0"}, "--sweep: not a size of at least one byte: 0"},
        {{"--sweep", "pairs=1..4:1,3"}, "--sweep: repeated: 3"},
        {{"--sweep", "pairs=1", "--sweep", "pairs=2"}, "--sweep: pairs: swept already: pairs=2"},
        {{"--sweep"}, "--sweep: needs a value"},
        {{"compare", "a.json", "b.json", "--sweep", "pairs=1"}, "--sweep: not an option of compare"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_words(c.args).error, c.error) << c.args.back();
}

TEST(Sweep, APipeIsGivenAPowerOfTwoBytesAtLeastAPage)
{
    const struct {
        long long asked;
        long long given;
    } cases[] = {{1, 4096}, {4096, 4096}, {4097, 8192}, {5000, 8192}, {65536, 65536}, {1000000, 1048576},
        {2147483647, 2147483648}};
    for (const auto& c : cases)
        EXPECT_EQ(granted_pipe_size(c.asked, 4096), c.given) << c.asked;
    EXPECT_EQ(size_words(65536), "64 KiB");
    EXPECT_EQ(size_words(1048576), "1 MiB");
    EXPECT_EQ(size_words(5000), "5000 bytes");
    EXPECT_EQ(parameter_info(sweep_parameter::pairs).axis.words(1), "1 pair");
}


// A run with the pair and a point for each value: each round's throughput of
// a point is its level times that round's noise (factor(round, point)).
run_record swept(sweep_parameter what, const std::vector<long long>& values, const std::vector<double>& levels,
    int rounds, const std::function<double(int, std::size_t)>& factor = [](int, std::size_t) { return 1.0; })
{
    run_record r;
    r.machine = {"Some CPU", 16, "6.1.0", 1048576, -1, "box"};
    r.version = "1.0.0";
    r.placement = "writer on processor 0, reader on processor 1";
    r.rounds = rounds;
    r.contenders = {{"pipefill | pipedrain", "the pipe", "pipefill", "pipedrain", false}};
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string label = what == sweep_parameter::pipe_size ? "pipe of " + size_words(values[i])
                                                                     : parameter_info(what).axis.words(values[i]);
        r.contenders.push_back({.label = label, .baseline_name = "the " + label});
        r.sweep_points.push_back({i + 1, what, values[i]});
    }
    r.kind = record_kind::sweep;
    for (int round = 0; round < rounds; ++round) {
        r.add(0, quantity::throughput, role::whole, 2.0 * factor(round, values.size()));
        for (std::size_t i = 0; i < values.size(); ++i) {
            const double v = levels[i] * factor(round, i);
            if (what == sweep_parameter::pipe_size) {
                r.add(i + 1, quantity::drain_time, role::whole, STREAM_GB / v);
                r.add(i + 1, quantity::throughput, role::whole, v);
            } else {
                r.add(i + 1, quantity::total_throughput, role::whole, v * static_cast<double>(values[i]));
                r.add(i + 1, quantity::each_throughput, role::whole, v);
            }
        }
    }
    return r;
}

const std::vector<long long> SIZES{4096, 16384, 65536, 262144, 1048576};

// A little noise a round, about 1%, a phase of its own for each point: enough
// for intervals, never enough to hide a step of 10%.
double wobble(int round, std::size_t point)
{
    return 1 + 0.01 * std::sin(1.7 * round + 0.9 * static_cast<double>(point));
}

TEST(Sweep, ThePipeSizeCurveIsRead)
{
    const struct {
        std::string name;
        std::vector<double> levels;
        int rounds;
        std::optional<long long> flattens_at;
        std::vector<std::string> lines;
    } cases[] = {
        {"flattens at 256 KiB", {1.0, 2.0, 3.0, 4.0, 4.01}, 12, 262144,
            {"from 256 KiB on, no difference at this noise (the highest: 256 KiB at 4.01 GB/s, not told apart from 1 MiB)",
                "slower than the highest: 4 KiB 0.249x (99.5% CI 0.245-0.255), 16 KiB 0.501x (99.5% CI 0.492-0.508),"
                " 64 KiB 0.751x (99.5% CI 0.744-0.756)"}},
        {"never flattens", {1.0, 2.0, 3.0, 4.0, 5.0}, 12, 1048576,
            {"still rising at 1 MiB, the largest size swept: it does not flatten within the sizes swept (the best: 1 MiB"
             " at 4.99 GB/s)",
                "slower than the best: 4 KiB 0.201x (99.5% CI 0.196-0.204), 16 KiB 0.401x (99.5% CI 0.392-0.408), 64 KiB"
                " 0.601x (99.5% CI 0.591-0.609), 256 KiB 0.801x (99.5% CI 0.793-0.807)"}},
        {"flat from the first", {4.0, 4.01, 3.99, 4.0, 4.02}, 12, 4096,
            {"from 4 KiB on, no difference at this noise: every size swept is within the noise of the highest (the"
             " highest: 16 KiB at 4.02 GB/s, not told apart from 4 KiB, 64 KiB, 256 KiB, 1 MiB)"}},
        {"peaks and falls", {1.0, 4.0, 4.0, 4.0, 3.0}, 12, std::nullopt,
            {"it peaks at 16 KiB and falls after it, to 1 MiB: no flattening within the sizes swept (the highest: 16 KiB"
             " at 4.01 GB/s, not told apart from 64 KiB, 256 KiB)",
                "slower than the highest: 4 KiB 0.250x (99.5% CI 0.248-0.252), 1 MiB 0.75x (99.5% CI 0.74-0.76)"}},
        {"too few rounds", {1.0, 2.0, 3.0, 4.0, 4.0}, 8, std::nullopt,
            {"8 counted rounds are too few to tell where the throughput flattens across 5 sizes (the highest: 256 KiB at"
             " 4.01 GB/s): it takes 9 rounds or more"}},
    };
    for (const auto& c : cases) {
        const run_record r = swept(sweep_parameter::pipe_size, SIZES, c.levels, c.rounds, wobble);
        const std::vector<sweep_reading> readings = read_sweeps(r);
        ASSERT_EQ(readings.size(), 1u) << c.name;
        const sweep_reading& s = readings[0];
        EXPECT_EQ(s.lines, c.lines) << c.name;
        EXPECT_EQ(s.flattens_at ? std::optional<long long>(s.rows[*s.flattens_at].value) : std::nullopt, c.flattens_at)
            << c.name;
        ASSERT_EQ(s.rows.size(), SIZES.size());
        EXPECT_DOUBLE_EQ(s.confidence, 1 - 0.05 / 10) << "5 sizes: 10 pairs share the 5%";
    }
}

// Under --rounds auto the points' intervals are the sequence's, which need
// more rounds: a reading that has too few says how many the sequence needs.
TEST(Sweep, TooFewRoundsUnderAutoCountTheSequencesRounds)
{
    run_record r = swept(sweep_parameter::pipe_size, {4096, 16384, 65536}, {1.0, 2.0, 2.0}, 9, wobble);
    r.rounds_auto = true;
    const sweep_reading s = read_sweeps(r).at(0);
    ASSERT_FALSE(s.lines.empty());
    EXPECT_NE(s.lines[0].find("9 counted rounds are too few"), std::string::npos) << s.lines[0];
    EXPECT_NE(s.lines[0].find("it takes 11 rounds or more"), std::string::npos) << s.lines[0];
}

// The chart marks where the curve flattens, also when that size is the best,
// and not where it is flat throughout or still rising.
TEST(Sweep, TheChartMarksWhereTheCurveFlattens)
{
    const struct {
        std::vector<double> levels;
        std::string line; // "" for none
    } cases[] = {
        {{1.0, 2.0, 3.0, 4.0, 4.01}, "within the noise of the highest from 256 KiB on"},
        {{1.0, 2.0, 4.0, 3.98, 3.97}, "within the noise of the highest from 64 KiB on"},
        {{4.0, 4.01, 3.99, 4.0, 4.02}, ""},
        {{1.0, 2.0, 3.0, 4.0, 5.0}, ""},
    };
    for (const auto& c : cases) {
        const run_record r = swept(sweep_parameter::pipe_size, SIZES, c.levels, 12, wobble);
        const std::string svg = run_svg(r, analyse(r));
        EXPECT_EQ(svg.find("within the noise of the highest from") != std::string::npos, !c.line.empty()) << c.levels[2];
        if (!c.line.empty()) {
            EXPECT_NE(svg.find(c.line), std::string::npos) << c.line;
        }
        EXPECT_NE(svg.find("pipe-size sweep: throughput, GB/s, by pipe size (log scale); band: 95% interval"),
            std::string::npos);
    }
}

// A size the kernel refuses is marked with its reason and left out of the
// reading; the others are read as if it had not been asked.
TEST(Sweep, ARefusedSizeIsMarkedAndTheOthersAreRead)
{
    run_record r = swept(sweep_parameter::pipe_size, SIZES, {1.0, 2.0, 4.0, 4.0, 4.0}, 12, wobble);
    const std::size_t refused = 5; // the 1 MiB pipe
    r.figures.erase(std::remove_if(r.figures.begin(), r.figures.end(),
                        [&](const figure& f) { return f.contender == refused; }),
        r.figures.end());
    r.checks.push_back({refused, "pipe of 1 MiB", "cannot set up the carrier: F_SETPIPE_SZ 1048576: Operation not permitted",
        check_outcome::not_exact});
    const sweep_reading s = read_sweeps(r).at(0);
    EXPECT_EQ(s.rows.back().mark, "refused: F_SETPIPE_SZ 1048576: Operation not permitted");
    EXPECT_FALSE(s.rows.back().level);
    ASSERT_TRUE(s.flattens_at);
    EXPECT_EQ(s.rows[*s.flattens_at].value, 65536);
    EXPECT_DOUBLE_EQ(s.confidence, 1 - 0.05 / 6) << "4 sizes read";
    EXPECT_EQ(s.lines.back(), "not read: 1 MiB (refused: F_SETPIPE_SZ 1048576: Operation not permitted)");
    // The table shows it with its mark, and what a person reads first.
    const std::string text = render_text(run_document(r, analyse(r)), {1 << 20, true});
    EXPECT_NE(text.find("  1 MiB  "), std::string::npos) << text;
    EXPECT_NE(text.find("refused: F_SETPIPE_SZ 1048576: Operation not permitted"), std::string::npos) << text;
    EXPECT_NE(text.find("from 64 KiB on, no difference at this noise"), std::string::npos) << text;
}

TEST(Sweep, PairsAreSetAgainstOnePair)
{
    // Each pair at 2, 1.8, 1.5 and 1.0 GB/s as pairs are added.
    const run_record r = swept(sweep_parameter::pairs, {1, 2, 4, 8}, {2.0, 1.8, 1.5, 1.0}, 10, wobble);
    const sweep_reading s = read_sweeps(r).at(0);
    ASSERT_EQ(s.rows.size(), 4u);
    EXPECT_EQ(s.baseline, "the point of 1 pair");
    EXPECT_FALSE(s.rows[0].against) << "one pair against itself";
    ASSERT_TRUE(s.rows[3].against && s.rows[3].against->ci);
    EXPECT_NEAR(s.rows[3].against->median, 0.5, 0.01);
    EXPECT_NEAR(s.rows[2].level->median, 6.0, 0.1);
    ASSERT_EQ(s.lines.size(), 2u);
    EXPECT_EQ(s.lines[0], "at 8 pairs: 7.99 GB/s in all, 3.99x (95% CI 3.93-4.06) one pair's throughput; each pair's"
                          " own drain rate at 0.499x (95% CI 0.491-0.508) of one pair's (the point of 1 pair)");
    // What each column is, since in all and each measure different spans.
    EXPECT_EQ(s.lines[1].rfind("in all: every pair's stream over the wall time of the slowest pair", 0), 0u);

    // Without a point of one pair, the pair through a pipe is the one pair.
    const run_record without = swept(sweep_parameter::pairs, {2, 4}, {1.0, 0.5}, 10, wobble);
    const sweep_reading w = read_sweeps(without).at(0);
    EXPECT_EQ(w.baseline, "the pair through a pipe (pipefill | pipedrain)");
    ASSERT_TRUE(w.rows[1].against);
    EXPECT_NEAR(w.rows[1].against->median, 0.25, 0.01);
}

// "From S on, no difference at this noise" says the sizes below S are slower
// than the best: a claim of a difference, which must be false at most 5% of
// the time when the curve is flat. The best is read from the same noise, so
// every pair of sizes shares the 5% (shared only among the comparisons with
// the best, 5 sizes over 20 rounds made the claim 7.5% of the time; 95% each, 21%). Each round's noise is 5% a point, and the
// machine's level moves 20% from round to round for all points alike, which
// the per-round ratios take out.
TEST(Sweep, AFlatCurveIsSeldomCalledSlowerAnywhere)
{
    std::mt19937_64 random(20261222);
    std::normal_distribution<double> noise(0, 0.05);
    std::normal_distribution<double> level(0, 0.20);
    const struct {
        std::size_t sizes;
        int rounds;
    } cases[] = {{2, 6}, {3, 8}, {5, 10}, {5, 20}, {8, 16}};
    for (const auto& c : cases) {
        const std::vector<long long> values(SIZES.begin(), SIZES.begin() + static_cast<long>(std::min<std::size_t>(c.sizes, 5)));
        std::vector<long long> all = values;
        while (all.size() < c.sizes)
            all.push_back(all.back() * 2);
        int false_claims = 0;
        long above_top = 0;
        int called_best = 0;
        const int trials = 2000;
        for (int t = 0; t < trials; ++t) {
            std::vector<double> round_level(static_cast<std::size_t>(c.rounds));
            for (double& l : round_level)
                l = std::exp(level(random));
            std::vector<std::vector<double>> draws(static_cast<std::size_t>(c.rounds), std::vector<double>(c.sizes + 1));
            for (auto& round : draws)
                for (double& d : round)
                    d = std::exp(noise(random));
            const run_record r = swept(sweep_parameter::pipe_size, all, std::vector<double>(c.sizes, 3.0), c.rounds,
                [&](int round, std::size_t point) {
                    return round_level[static_cast<std::size_t>(round)] * draws[static_cast<std::size_t>(round)][point];
                });
            const sweep_reading s = read_sweeps(r).at(0);
            ASSERT_TRUE(s.best) << c.sizes;
            const bool claimed = std::any_of(s.rows.begin(), s.rows.end(), [](const sweep_row& row) { return row.lower; });
            false_claims += claimed;
            // Where a point reads above 1x the highest median, that one is not
            // called the best, only the highest, with such points named beside it.
            const long above = std::count_if(s.rows.begin(), s.rows.end(),
                [](const sweep_row& row) { return row.against && row.against->median > 1; });
            above_top += above;
            EXPECT_FALSE(s.best_told && above > 0);
            called_best += s.best_told;
        }
        EXPECT_LE(called_best, false_claims);
        EXPECT_LE(false_claims, trials * 5 / 100) << c.sizes << " sizes, " << c.rounds << " rounds";
        std::printf("  %zu sizes, %d rounds: rows above the top %ld of %d\n", c.sizes, c.rounds, above_top,
            trials * static_cast<int>(c.sizes - 1));
    }
}

// And a real step is found: below 64 KiB the pipe is 20% slower, at 5% noise.
TEST(Sweep, AStepOfTwentyPercentIsFound)
{
    std::mt19937_64 random(7);
    std::normal_distribution<double> noise(0, 0.05);
    int found = 0;
    int wrong = 0;
    const int trials = 1000;
    for (int t = 0; t < trials; ++t) {
        std::vector<std::vector<double>> draws(16, std::vector<double>(6));
        for (auto& round : draws)
            for (double& d : round)
                d = std::exp(noise(random));
        const run_record r = swept(sweep_parameter::pipe_size, SIZES, {2.4, 2.4, 3.0, 3.0, 3.0}, 16,
            [&](int round, std::size_t point) { return draws[static_cast<std::size_t>(round)][point]; });
        const sweep_reading s = read_sweeps(r).at(0);
        const std::optional<long long> at = s.flattens_at ? std::optional<long long>(s.rows[*s.flattens_at].value) : std::nullopt;
        found += at == 65536;
        wrong += at && *at > 65536;
    }
    EXPECT_GE(found, trials * 90 / 100);
    EXPECT_LE(wrong, trials * 5 / 100);
}

TEST(Sweep, TheRecordKeepsEachPointsParameterAndValue)
{
    const run_record r = swept(sweep_parameter::pipe_size, {65536, 1048576}, {2.0, 3.0}, 6, wobble);
    const std::string text = record_json(r, analyse(r));
    const nlohmann::json doc = nlohmann::json::parse(text);
    EXPECT_EQ(doc["contenders"][2]["sweep_parameter"], "pipe-size");
    EXPECT_EQ(doc["contenders"][2]["sweep_value"], 1048576);
    EXPECT_FALSE(doc["contenders"][0].contains("sweep_parameter"));
    EXPECT_EQ(doc["sweeps"][0]["parameter"], "pipe-size");
    EXPECT_EQ(doc["sweeps"][0]["points"][1]["value"], 1048576);
    EXPECT_EQ(doc["sweeps"][0]["best"], 1048576);
    const read_result back = parse_record(text);
    ASSERT_EQ(back.error, "");
    ASSERT_EQ(back.record.sweep_points.size(), 2u);
    EXPECT_EQ(back.record.sweep_points[1].contender, 2u);
    EXPECT_EQ(back.record.sweep_points[1].what, sweep_parameter::pipe_size);
    EXPECT_EQ(back.record.sweep_points[1].value, 1048576);
    EXPECT_EQ(read_sweeps(back.record).at(0).lines, read_sweeps(r).at(0).lines);

    // A record from before sweeps, or with a parameter this version does not know, has no points.
    nlohmann::json old = doc;
    old["contenders"][2]["sweep_parameter"] = "colour";
    old["contenders"][1].erase("sweep_value");
    EXPECT_TRUE(parse_record(old.dump()).record.sweep_points.empty());
    EXPECT_EQ(parse_record(old.dump()).error, "");

    // CSV has a point's parameter and value in columns of their own.
    const std::string csv = render_csv(run_document(r, analyse(r)));
    EXPECT_EQ(csv.rfind("figure,unit,sweep_parameter,sweep_value,median,", 0), 0u) << csv;
    EXPECT_NE(csv.find("\n\"pipe of 1 MiB: throughput\",GB/s,pipe-size,1048576,"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\n\"pipefill | pipedrain: throughput\",GB/s,,,"), std::string::npos) << csv;
    const std::string markdown = render_markdown(run_document(r, analyse(r)));
    EXPECT_NE(markdown.find("| pipe size | GB/s | 95% CI |"), std::string::npos) << markdown;
    EXPECT_NE(markdown.find("| 1 MiB |"), std::string::npos) << markdown;
}

// compare matches the points of two runs by parameter and value, not by what
// they were called.
TEST(Sweep, CompareMatchesPointsByTheirValue)
{
    const run_record base = swept(sweep_parameter::pipe_size, {65536, 1048576}, {2.0, 3.0}, 6, wobble);
    run_record other = swept(sweep_parameter::pipe_size, {4096, 65536, 1048576}, {1.0, 2.2, 3.3}, 6, wobble);
    for (std::size_t i = 1; i < other.contenders.size(); ++i)
        for (figure& f : other.figures)
            if (f.contender == i)
                f.name = "point " + std::to_string(i) + ": " + info(f.what).name;
    const comparison_report report = compare_records({{"a.json"}, {base}}, {{{"b.json"}, {other}}});
    const compared_side& side = report.others.at(0);
    const auto row = std::find_if(side.rows.begin(), side.rows.end(),
        [](const compared_row& x) { return x.name == "pipe of 1 MiB: throughput"; });
    ASSERT_NE(row, side.rows.end());
    EXPECT_NEAR(row->ratio, 1.1, 0.01);
    // The size only the other run swept is said to be missing from the baseline.
    EXPECT_NE(std::find(side.notes.begin(), side.notes.end(), "point 1: throughput: not in the baseline a.json"),
        side.notes.end());
}

} // namespace
