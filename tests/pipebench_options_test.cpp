// The command line as the option table parses it: mistakes named with their
// value, what a good one sets, and the tables the help and the manual list.

#include "cli/commands.h"
#include "cli/manual.h"
#include "cli/options.h"
#include "measure/carriers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Turns argument lists into the argc and argv that parse_options takes and compares what comes
// back: the error text, or the options that were set. The tests go through parse, which puts the
// program's name in slot 0 and copies the arguments in from slot 1, so two arguments make an argc
// of 3. The array has no null pointer at its end; the count alone bounds it. The last test also
// checks the built manual page and the usage text against the tables in code.
parsed parse(const std::vector<const char*>& args)
{
    std::vector<const char*> argv(args.size() + 1, "pipebench");
    std::copy(args.begin(), args.end(), argv.begin() + 1);
    return parse_options(static_cast<int>(argv.size()), argv.data());
}

// The number cases separate text that is no number from a number that cannot be held. 1e999
// overflows a double and 1e-999 underflows towards zero, yet both must be reported as out of
// range, even though 0 itself lies within the lock timeout's range. The message repeats the value
// as typed, not as converted.
TEST(Options, MistakesNameTheOptionAndTheValue)
{
    const struct {
        std::vector<const char*> args;
        // The whole message, compared exactly, so rewording an error means changing its case here.
        // Empty means the command line must be accepted.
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
    // EXPECT lets the loop go on after a mismatch, so one run shows every failing case. Only the
    // first argument is printed; the two messages tell apart the cases that share it.
    for (const auto& c : cases)
        EXPECT_EQ(parse(c.args).error, c.error) << c.args.front();
}

TEST(Options, WhatAGoodCommandLineSets)
{
    // Mixes --name=value with --name value on one line. A warmup of 0 is accepted, where --rounds
    // refuses 0.
    const parsed p = parse({"--rounds=auto", "--precision", "2.5", "--max-time", "60", "--carrier", "fifo", "--carrier",
        "tcp", "--via", "cat", "--cpus", "2,3", "--json", "run.json", "--markdown", "--no-check", "--warmup", "0"});
    ASSERT_EQ(p.error, "");
    EXPECT_TRUE(p.opt.rounds.rounds_auto);
    EXPECT_DOUBLE_EQ(p.opt.rounds.precision_percent, 2.5);
    EXPECT_DOUBLE_EQ(p.opt.rounds.max_time_s, 60);
    // Exactly the two given, in their order: no default carrier may remain beside them.
    EXPECT_EQ(p.opt.run.carriers, (std::vector<std::string>{"fifo", "tcp"}));
    EXPECT_EQ(p.opt.run.vias, std::vector<std::string>{"cat"});
    EXPECT_EQ(p.opt.run.cpus, (std::vector<unsigned>{2, 3}));
    // An ASSERT, because the lines below index the first entry. --json takes a path and lands
    // here; --markdown takes none and sets out.form instead, so the count stays at 1.
    ASSERT_EQ(p.opt.out.view_files.size(), 1u);
    EXPECT_STREQ(p.opt.out.view_files[0].form->option, "--json");
    EXPECT_EQ(p.opt.out.view_files[0].path, "run.json");
    EXPECT_STREQ(p.opt.out.form->option, "--markdown");
    EXPECT_FALSE(p.opt.rounds.check);
    EXPECT_EQ(p.opt.rounds.warmup, 0);

    // Files before the bare -- go to files, those after it to other_files, here two and three.
    const parsed sides = parse({"compare", "a1.json", "a2.json", "--", "b1.json", "b2.json", "b3.json"});
    ASSERT_EQ(sides.error, "");
    EXPECT_EQ(sides.opt.compare.files, (std::vector<std::string>{"a1.json", "a2.json"}));
    EXPECT_EQ(sides.opt.compare.other_files, (std::vector<std::string>{"b1.json", "b2.json", "b3.json"}));
    EXPECT_EQ(parse({"compare", "a.json", "--"}).error, "compare: needs runs on both sides of --");

    // Without a -- both runs stay in files, oldest argument first, and c.svg is taken as the value
    // of --svg, not as a third run.
    const parsed compare = parse({"compare", "old.json", "new.json", "--svg", "c.svg"});
    ASSERT_EQ(compare.error, "");
    EXPECT_EQ(compare.opt.what, command::compare);
    EXPECT_EQ(compare.opt.compare.files, (std::vector<std::string>{"old.json", "new.json"}));

    // Checking is the default; scripts that ask for it still run.
    EXPECT_TRUE(parse({"--check"}).opt.rounds.check);
    // The later --no-check wins, and the pair is no error.
    EXPECT_FALSE(parse({"--check", "--no-check"}).opt.rounds.check);
}

// The carriers' table is the one source: the usage text and the manual page
// the build made list what it holds, in its order, with its words.
TEST(Options, TheCarriersTableIsWhatTheHelpAndTheManualPageList)
{
    // If the page cannot be opened, the text stays empty and the ASSERT on the heading below stops
    // the test.
    std::ifstream in(MANUAL_PAGE);
    std::stringstream text;
    text << in.rdbuf();
    const std::string page = text.str();
    const std::size_t from = page.find(".SH CARRIERS\n");
    ASSERT_NE(from, std::string::npos);
    // Cuts from the heading up to and including the newline before the next one: with from at 100
    // and that newline at 180, the length is 81. If no heading follows, npos + 1 wraps to 0 and
    // the length becomes huge, which substr clips to the end of the page.
    const std::string section = page.substr(from, page.find("\n.SH ", from + 1) + 1 - from);
    std::string listed;
    for (const carrier_kind& k : carrier_kinds())
        listed += ".TP\n.B " + roff_text(k.name) + "\n" + roff_text(k.help) + "\n";
    // Comparing the whole section catches a carrier that is missing, extra or out of order, as
    // well as changed help text.
    EXPECT_EQ(section, ".SH CARRIERS\n" + listed);

    const std::string usage = usage_text();
    // The spaces around the name matter: without the one after it, pipe would be found inside
    // pipe-1m.
    for (const carrier_kind& k : carrier_kinds())
        EXPECT_NE(usage.find("  " + std::string(k.name) + " "), std::string::npos) << k.name;
    // The list is built from the table here but spelled out in the mistakes test, so a new carrier
    // means editing that case too.
    EXPECT_EQ(parse({"--carrier", "x"}).error, "--carrier: unknown carrier (" + carrier_names() + "): x");

    // Every quantity a figure can carry is in the manual page's JSON section.
    const std::string json = page.substr(page.find(".SH JSON"));
    // Relies on the quantities counting up from 0 with unknown last; one declared after unknown
    // would not be checked.
    for (int q = 0; q < static_cast<int>(quantity::unknown); ++q)
        EXPECT_NE(json.find(std::string(".BR ") + info(static_cast<quantity>(q)).key + " "), std::string::npos)
            << info(static_cast<quantity>(q)).key;
}

} // namespace
