// A matrix without hosts: its options, what a host's preflight answer says,
// its plan, and its rounds through a scripted runner, down to the grid, the
// blame and the JSON; the blame's error rates by simulation.

#include "analysis/matrix_reading.h"
#include "check_words.h"
#include "cli/options.h"
#include "hosts/install.h"
#include "analysis/at_once_reading.h"
#include "hosts/cell_watch.h"
#include "hosts/inventory.h"
#include "hosts/matrix_plan.h"
#include "hosts/preflight.h"
#include "measure/rounds.h"
#include "model/units.h"
#include "report_line.h"
#include "views/json.h"
#include "views/matrix_view.h"
#include "views/rows.h"

#include "parse_words.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

// Only parse_words is called, so this needs no host and no ssh. The same option is tried under
// several commands: --timeout is taken by receive and by a bare run, and refused by matrix, which
// has --cell-timeout instead.
TEST(MatrixOptions, EachCommandTakesItsOwn)
{
    // An empty error means the words are accepted. Otherwise the message must match to the letter,
    // so rewording one in the parser means changing its row here.
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"matrix", "a", "b", "c", "--rounds", "3", "--ssh", "ssh -F cfg", "--json", "m.json", "--cell-timeout", "90"}, ""},
        {{"matrix", "user@a", "b", "--rounds", "auto", "--csv"}, ""},
        {{"matrix", "a"}, "matrix: needs two hosts at least"},
        {{"matrix", "a", "b", "a"}, "matrix: a is named twice"},
        {{"matrix", "a", "-b"}, "unknown option: -b"},
        {{"matrix", "a", "b", "--cell-timeout", "0"}, "--cell-timeout: out of range (1 to 86400): 0"},
        {{"matrix", "a", "b", "--carrier", "fifo"}, "--carrier: not an option of matrix"},
        {{"matrix", "a", "b", "--timeout", "9"}, "--timeout: not an option of matrix"},
        {{"receive", "--on", "192.0.2.2", "--from", "192.0.2.1", "--check", "--timeout", "5"}, ""},
        {{"receive", "--on", "::1", "--from", "::1"}, ""},
        {{"receive", "--on", "host.example", "--from", "192.0.2.1"}, "--on: not a numeric address: host.example"},
        {{"receive", "--on", "192.0.2.2"}, "receive: needs --on ADDR and --peer ADDR"},
        {{"receive", "--on", "192.0.2.2", "--from", "1.2.3.4;reboot"}, "--from: not a numeric address: 1.2.3.4;reboot"},
        {{"send", "192.0.2.2:4000"}, ""},
        {{"send"}, "send: needs ADDR:PORT"},
        {{"send", "192.0.2.2:1", "192.0.2.3:1"}, "unexpected argument: 192.0.2.3:1"},
        {{"send", "192.0.2.2:1", "--rounds", "2"}, "--rounds: not an option of send"},
        {{"--timeout", "9", "--check"}, ""},
        {{"--on", "::1"}, "--on: not an option of a run"},
    };
    // Only the error is compared in this loop; which field an option lands in is checked further
    // down. The first and last words are printed on failure, so a row's args must not be empty.
    for (const auto& c : cases)
        EXPECT_EQ(parse_words(c.args).error, c.error) << c.args.front() << " " << c.args.back();

    // receive's own names, and the old ones a matrix of another version sends.
    for (const auto& words : {std::vector<std::string>{"receive", "--on", "::1", "--peer", "::2", "--accept-timeout", "5", "--checker"},
             std::vector<std::string>{"receive", "--on", "::1", "--from", "::2", "--timeout", "5", "--check"}}) {
        // Both spellings must fill the same three fields of opt.cell, so a new name cannot drift
        // away from its old one. words[3] is --peer in one list and --from in the other, which
        // tells the two apart when an expectation fails.
        const parsed p = parse_words(words);
        EXPECT_EQ(p.error, "") << words[3];
        EXPECT_EQ(p.opt.cell.accept_from, "::2") << words[3];
        EXPECT_EQ(p.opt.cell.accept_timeout_s, 5) << words[3];
        EXPECT_TRUE(p.opt.cell.run_checker) << words[3];
    }
    // Each old name in receive's help under its one meaning, none twice.
    const std::string usage = usage_text();
    // The text runs from receive's heading to the end, and the loop below cuts it at the first
    // blank line. Without the heading, find gives npos and substr throws, so the test fails rather
    // than searching the wrong section. "--check " keeps its trailing space because --checker
    // would match without it.
    const std::string receive_takes = usage.substr(usage.find("receive takes:"));
    for (const char* old : {"--from", "--check ", "--timeout"})
        EXPECT_EQ(receive_takes.substr(0, receive_takes.find("\n\n")).find(old), std::string::npos) << old;
    // A bare run's --timeout and a matrix's --cell-timeout are two names for one field,
    // rounds.timeout_s, so the code that runs rounds has one limit to look at whichever command
    // was given.
    EXPECT_EQ(parse_words({"--timeout", "9"}).opt.rounds.timeout_s, 9);
    EXPECT_EQ(parse_words({"matrix", "a", "b", "--cell-timeout", "90"}).opt.rounds.timeout_s, 90);
    EXPECT_EQ(parse_words({"matrix", "a", "b", "c"}).opt.hosts.names, (std::vector<std::string>{"a", "b", "c"}));
}

// matrix_ssh appends a default only where the command does not already set that option. It must
// recognise the option in either letter case and with -o joined to it: "-o batchmode=no" and
// "-oConnectTimeout=3" each hold back one default and leave the other.
TEST(MatrixOptions, SshNeverPromptsUnlessAskedOtherwise)
{
    EXPECT_EQ(matrix_ssh("ssh"), "ssh -o BatchMode=yes -o ConnectTimeout=10");
    EXPECT_EQ(matrix_ssh("ssh -o batchmode=no"), "ssh -o batchmode=no -o ConnectTimeout=10");
    EXPECT_EQ(matrix_ssh("ssh -oConnectTimeout=3"), "ssh -oConnectTimeout=3 -o BatchMode=yes");
    // A host key policy is not among what is added: with a configuration file given, that choice
    // stays with ssh and its files.
    EXPECT_EQ(matrix_ssh("ssh -F cfg").find("StrictHostKeyChecking"), std::string::npos);
}

// A host's answer as the preflight's script prints it, with some lines replaced.
std::string answer(const std::map<std::string, std::string>& instead = {})
{
    // A std::map keeps the lines sorted by key, so the text comes out as address, autogroup, clock
    // and so on, not in the order written here. Tests built on this therefore rely on the reader
    // finding values by key, not by position.
    std::map<std::string, std::string> lines{{"version", "pipebench 1.0.0"}, {"address", "192.0.2.12"},
        {"name", "b.example"}, {"processors", "4"}, {"kernel", "6.1.0-18-amd64"}, {"pipe_max_size", "1048576"},
        {"processor", "Some CPU @ 2GHz"}, {"autogroup", "1"}, {"network_stack", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4 net:[4026531840]"}, {"clock", "1000.250"}};
    for (const auto& [key, value] : instead)
        lines[key] = value;
    // "(none)" leaves the line out, while an empty value keeps it as "KEY=". The two are told
    // apart by the reader: kernel as "(none)" gives "no kernel", kernel as "" gives "not a
    // release: ". A value with a newline in it becomes two lines, which is how the cases below
    // slip in an extra one.
    std::string text;
    for (const auto& [key, value] : lines)
        if (value != "(none)")
            text += key + "=" + value + "\n";
    return text;
}

TEST(MatrixPreflight, WhatAHostAnswered)
{
    // Each row is what ssh left behind: its exit status, its output and its errors, then the state
    // and the exact reason they must lead to. Status 255 is ssh's own failure and 127 the remote
    // shell's for a command it did not find; a status of 0 still has every line of the answer
    // checked.
    const struct {
        int status;
        std::string out, err;
        host_state state;
        std::string why;
    } cases[] = {
        {0, answer(), "", host_state::ok, ""},
        {127, "", "", host_state::not_installed, "pipefill, pipedrain and pipebench must be on its PATH"},
        {255, "", "ssh: connect to host b port 22: Connection refused\n", host_state::unreachable,
            "no connection: ssh: connect to host b port 22: Connection refused"},
        // A host key this machine does not know: how to make it known.
        {255, "", "Host key verification failed.\n", host_state::unreachable,
            "no connection: Host key verification failed.: this machine does not know b's host key: check its"
            " fingerprint and add it to ~/.ssh/known_hosts (ssh-keyscan b >> ~/.ssh/known_hosts, or ssh b once and answer"
            " yes), or let ssh take a new host's key itself: --ssh 'ssh -o StrictHostKeyChecking=accept-new'"},
        {1, "", "", host_state::unreachable, "ssh exited 1"},
        // No SSH_CONNECTION there: no address the others could reach it at.
        {0, answer({{"address", ""}}), "", host_state::unreachable,
            "cannot tell the address it is reached at (no SSH_CONNECTION there): "},
        // An address line that is not an address never reaches a command line.
        {0, answer({{"address", "1.2.3.4; reboot"}}), "", host_state::unreachable,
            "cannot tell the address it is reached at (no SSH_CONNECTION there): 1.2.3.4; reboot"},
        // A --version of two lines shifts nothing: its second line is no answer.
        {0, answer({{"version", "pipebench 1.0.0\n203.0.113.13"}}), "", host_state::bad_answer,
            "its answer does not read: a line that is not KEY=VALUE: 203.0.113.13"},
        {0, answer({{"version", "pipebench 1.0.0\naddress=203.0.113.14"}}), "", host_state::bad_answer,
            "its answer does not read: address said twice"},
        {0, answer({{"version", "sleep 1000"}}), "", host_state::bad_answer,
            "its answer does not read: version: not pipebench's: sleep 1000"},
        {0, answer({{"processors", "x"}}), "", host_state::bad_answer,
            "its answer does not read: processors: not a whole number: x"},
        {0, answer({{"processors", "0"}}), "", host_state::bad_answer,
            "its answer does not read: processors: out of range (1 to 1048576): 0"},
        {0, answer({{"pipe_max_size", ""}}), "", host_state::bad_answer,
            "its answer does not read: pipe_max_size: not a whole number: "},
        {0, answer({{"kernel", ""}}), "", host_state::bad_answer, "its answer does not read: kernel: not a release: "},
        {0, answer({{"autogroup", "on"}}), "", host_state::bad_answer, "its answer does not read: autogroup: not 0 or 1: on"},
        {0, answer({{"clock", "1e308"}}), "", host_state::bad_answer,
            "its answer does not read: clock: not a time within 10 years of this machine's: 1e308"},
        {0, answer({{"clock", "soon"}}), "", host_state::bad_answer,
            "its answer does not read: clock: not a time within 10 years of this machine's: soon"},
        {0, answer({{"network_stack", "../../x"}}), "", host_state::bad_answer,
            "its answer does not read: network_stack: not a boot id and a network namespace: ../../x"},
        {0, answer({{"network_stack", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4 net:[]"}}), "", host_state::bad_answer,
            "its answer does not read: network_stack: not a boot id and a network namespace: "
            "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4 net:[]"},
        {0, answer({{"kernel", "(none)"}}), "", host_state::bad_answer, "its answer does not read: no kernel"},
        {0, answer({{"name", "(none)"}}), "", host_state::bad_answer, "its answer does not read: no name"},
        {0, answer() + "colour=blue\n", "", host_state::bad_answer, "its answer does not read: an answer not asked for: colour"},
    };
    // A fresh host_info for each row keeps one row's state and reason out of the next. The name is
    // set first because the hint about an unknown host key is written with it. The last argument,
    // 1000.05, stands for this machine's clock, so no row depends on the real time.
    for (const auto& c : cases) {
        host_info h;
        h.name = "b";
        read_preflight(h, c.status, c.out, c.err, 1000.05);
        EXPECT_EQ(h.state, c.state) << c.status << " " << c.out;
        EXPECT_EQ(h.why, c.why);
    }
    host_info h;
    read_preflight(h, 0, answer(), "", 1000.05);
    EXPECT_EQ(h.address, "192.0.2.12");
    EXPECT_EQ(h.version, "pipebench 1.0.0");
    EXPECT_EQ(h.machine.name, "b.example");
    EXPECT_EQ(h.machine.processors, 4);
    EXPECT_EQ(h.machine.kernel, "6.1.0-18-amd64");
    EXPECT_EQ(h.machine.pipe_max_size, 1048576);
    EXPECT_EQ(h.machine.processor, "Some CPU @ 2GHz");
    EXPECT_EQ(h.machine.autogroup, 1);
    EXPECT_EQ(h.network_stack, "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4 net:[4026531840]");
    // The host's clock said 1000.250 and this machine's 1000.05, so the offset is the host's time
    // minus ours: 0.2 s, positive when the host is ahead. The small tolerance is for binary
    // fractions.
    EXPECT_NEAR(h.clock_offset_s, 0.2, 1e-6);
    // A kernel without the scheduler's groups says nothing of them.
    read_preflight(h, 0, answer({{"processor", ""}, {"autogroup", ""}}), "", 1000.05);
    // h still held the full answer read above, so these checks also show that empty values replace
    // the old ones. If they were merely skipped, "Some CPU @ 2GHz" and 1 would remain from the
    // first reading.
    EXPECT_EQ(h.state, host_state::ok);
    EXPECT_EQ(h.machine.processor, "unknown processor");
    EXPECT_EQ(h.machine.autogroup, -1);
    // A host's name is its own to say, but reaches a terminal only as shown text.
    const struct {
        std::string said, kept;
    } names[] = {
        {"", ""},
        {"h\x1b[31mred", "h?[31mred"},
        {std::string(100, 'n'), std::string(64, 'n') + "... (100 bytes in all)"},
    };
    // The escape byte becomes a question mark and the rest of the sequence stays as plain text. A
    // long name is cut at 64 bytes with its full length told: 100 bytes keep 64. Neither is an
    // error, and nor is an empty name, unlike a name line that is missing.
    for (const auto& n : names) {
        read_preflight(h, 0, answer({{"name", n.said}}), "", 1000.05);
        EXPECT_EQ(h.state, host_state::ok);
        EXPECT_EQ(h.machine.name, n.kept);
    }
}

// A host named twice would be measured against itself, and its cells would compete for one
// machine. Two signs are looked for, a shared address and a shared network stack, since either can
// be there without the other.
TEST(MatrixPreflight, OneHostUnderTwoNamesIsFound)
{
    // Fills just what the comparison reads: the name for the message, the address and the stack's
    // identity.
    const auto answered = [](const std::string& name, const std::string& address, const std::string& id) {
        host_info h;
        h.name = name;
        h.address = address;
        h.network_stack = id;
        return h;
    };
    const std::string one = "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4 net:[4026531840]";
    const std::string other = "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4 net:[4026532001]";
    // Namespaces of one machine: one kernel, stacks of their own.
    EXPECT_EQ(one_host_twice({answered("x", "192.0.2.11", one), answered("y", "192.0.2.12", other)}), std::nullopt);
    // The pair need not be neighbours: y stands between the two. They share both address and
    // stack, and the message names the address, so that sign takes precedence over the stack.
    EXPECT_EQ(one_host_twice({answered("x", "192.0.2.11", one), answered("y", "192.0.2.12", other),
                  answered("root@x", "192.0.2.11", one)}),
        "x and root@x are one host: both answer at 192.0.2.11");
    // The addresses differ, one IPv4 and one IPv6, so comparing addresses would miss this pair.
    // The boot id with the namespace number gives it away.
    EXPECT_EQ(one_host_twice({answered("x", "192.0.2.11", one), answered("x6", "2001:db8::11", one)}),
        "x and x6 are one host: both answer from one network stack (" + one + ")");
    // The same address and stack as x, but not reachable: such a host runs no cell, so it is no
    // duplicate and must not stop the matrix.
    host_info down = answered("z", "192.0.2.11", one);
    down.state = host_state::unreachable;
    EXPECT_EQ(one_host_twice({answered("x", "192.0.2.11", one), down}), std::nullopt);
}

// A host as the preflight would leave it, built without ssh. Its version is this build's own, so a
// test that wants another sets it afterwards. Any state but ok gets the same reason, "no
// connection", even not_installed, so tests judge these hosts by state.
host_info host(const std::string& name, const std::string& address, host_state state = host_state::ok)
{
    host_info h;
    h.name = name;
    h.address = address;
    h.state = state;
    h.version = std::string("pipebench ") + PIPEBENCH_VERSION_TEXT;
    if (state != host_state::ok)
        h.why = "no connection";
    return h;
}

TEST(MatrixPlan, EveryOrderedPairIsACellAndOnlyReachableOnesRun)
{
    const std::vector<host_info> hosts{host("a", "192.0.2.11"), host("b", "2001:db8::12"),
        host("c", "", host_state::unreachable), host("d", "192.0.2.14")};
    std::vector<matrix_cell> cells;
    const plan p = matrix_plan(hosts, "ssh -F cfg", cells);
    // Four hosts give 4 x 3 = 12 ordered pairs, with the unreachable c still among them, so the
    // grid has a place for each. The order is by sender and then receiver: index 0 is a -> b and
    // index 3 is b -> a, which the lookups below rely on.
    ASSERT_EQ(cells.size(), 12u);
    EXPECT_EQ(p.contenders.size(), 6u + 6u); // among a, b and d, and each one's link ceiling
    // Of the nine comparisons, six hold a cell to its own ceiling, as the loop below confirms.
    // That leaves three, as many as there are unordered pairs among a, b and d.
    EXPECT_EQ(p.comparisons.size(), 3u + 6u);
    for (const matrix_cell& c : cells) {
        EXPECT_EQ(c.contender == NO_CONTENDER, c.from == 2 || c.to == 2);
        EXPECT_EQ(c.link_ceiling == NO_CONTENDER, c.contender == NO_CONTENDER);
        // NO_CONTENDER marks a cell with c, index 2, at either end. It is no index into the
        // contenders, so the lookups below must not be reached with it.
        if (c.contender == NO_CONTENDER)
            continue;
        // The ceiling: the same path, memory to memory, unchecked, the cell held to it.
        const contender& ceiling = p.contenders.at(c.link_ceiling);
        // The last word of each command is the line run on the remote host, which is why the
        // options are looked for in back(). Both ends must get --link-ceiling; the port 9 given to
        // sender is arbitrary here.
        EXPECT_EQ(ceiling.id.label, p.contenders.at(c.contender).id.label + ", link ceiling");
        EXPECT_TRUE(ceiling.id.yardstick);
        EXPECT_TRUE(ceiling.checkers.empty());
        EXPECT_NE(link_of(ceiling)->receiver.back().find(" --link-ceiling --tcp-info"), std::string::npos);
        EXPECT_NE(link_of(ceiling)->sender(9).back().find(" --link-ceiling --tcp-info"), std::string::npos);
        EXPECT_TRUE(std::any_of(p.comparisons.begin(), p.comparisons.end(),
            [&](const comparison_plan& k) { return k.subject == c.contender && k.baseline == c.link_ceiling; }));
    }
    const contender& ab = p.contenders.at(cells.at(0).contender);
    ASSERT_TRUE(link_of(ab));
    EXPECT_EQ(ab.id.label, "a -> b");
    // The receiver is started on b and the sender on a. The local shell splits the ssh command as
    // its user wrote it, while "$@" passes the host and the remote line on as whole words. The
    // "sh" before them is only $0, which puts the host at index 4.
    const host_link& link = *link_of(ab);
    EXPECT_EQ(link.receiver, (std::vector<std::string>{"/bin/sh", "-c", "exec ssh -F cfg \"$@\"", "sh", "b",
                                 "pipebench receive --on 2001:db8::12 --from 192.0.2.11 --tcp-info"}));
    EXPECT_EQ(link.checker.back(), "pipebench receive --on 2001:db8::12 --from 192.0.2.11 --check");
    // The sender's command is made for a given port. An IPv6 address takes brackets here, to part
    // it from the port, but stands bare after --on and --from.
    EXPECT_EQ(link.sender(4242).back(), "pipebench send [2001:db8::12]:4242 --from 192.0.2.11 --tcp-info");
    EXPECT_EQ(link.sender(4242).at(4), "a");
    const contender& ba = p.contenders.at(cells.at(3).contender);
    EXPECT_EQ(link_of(ba)->sender(7).back(), "pipebench send 192.0.2.11:7 --from 2001:db8::12 --tcp-info");
}

// A receiver is started with the names every build of receive takes, whatever
// version its host reports: builds before --peer and --checker report this one.
TEST(MatrixPlan, AReceiverIsGivenTheNamesEveryBuildTakes)
{
    std::vector<host_info> hosts{host("a", "192.0.2.11"), host("b", "192.0.2.12")};
    // Only b reports another version. With the two cells below, one receiver runs on that host and
    // the other on a host of this build, and both must be started with the same words.
    hosts[1].version = "pipebench 0.9.0";
    std::vector<matrix_cell> cells;
    const plan p = matrix_plan(hosts, "ssh", cells);
    // With two hosts, cell 0 is a -> b and cell 1 is b -> a. The expected addresses simply swap.
    for (const std::size_t cell : {std::size_t{0}, std::size_t{1}}) {
        const host_link& link = *link_of(p.contenders.at(cells.at(cell).contender));
        const std::string to = cell == 0 ? "192.0.2.12" : "192.0.2.11", from = cell == 0 ? "192.0.2.11" : "192.0.2.12";
        EXPECT_EQ(link.receiver.back(), "pipebench receive --on " + to + " --from " + from + " --tcp-info");
        EXPECT_EQ(link.checker.back(), "pipebench receive --on " + to + " --from " + from + " --check");
    }
}

// Without the ceilings (--no-link-ceiling) a round is the cells' slots alone.
TEST(MatrixPlan, WithoutLinkCeilingsTheSlotsHoldOnlyCells)
{
    const std::vector<host_info> hosts{
        host("a", "192.0.2.11"), host("b", "192.0.2.12"), host("c", "192.0.2.13"), host("d", "192.0.2.14")};
    // A run_record in place of a list of cells asks for the schedule too: slots, cells at once and
    // cells alone. The 0 sets no limit on cells at once, the empty string gives no port range, and
    // false leaves the ceilings out.
    run_record with, without;
    const plan all = matrix_plan(hosts, "ssh", with);
    const plan cells_only = matrix_plan(hosts, "ssh", without, 0, "", false);
    // Four hosts make 12 cells and so 12 ceilings. Cells measured alone are in both plans and
    // cancel out, so the difference is exactly the ceilings.
    EXPECT_EQ(all.contenders.size(), cells_only.contenders.size() + 12u);
    ASSERT_FALSE(cells_only.slots.empty());
    EXPECT_GT(all.slots.size(), cells_only.slots.size()); // a slot of ceilings after each slot of cells
    for (const matrix_cell& c : without.cells)
        EXPECT_EQ(c.link_ceiling, NO_CONTENDER);
    for (const contender& c : cells_only.contenders)
        EXPECT_EQ(c.id.label.find(", link ceiling"), std::string::npos) << c.id.label;
}

// Answers each cell from a table of drain times, with a little noise, and
// whatever a test scripts for a cell instead.
class cells_runner : public runner {
public:
    std::map<std::string, double> seconds; // by label; 1.5 s if not given
    // Asked before the table of times. The number n counts the runs of that label from 1 across
    // all stages, so where a check comes first, the check is 1 and the first measured round is 2.
    // Returning nullopt leaves the run to the table.
    std::function<std::optional<pipeline_result>(const std::string& label, runner::stage, int n)> instead;
    std::vector<std::string> calls;
    // A fixed seed makes the noise the same in every run of a test. The scripted answers in some
    // tests draw from this generator too, so an added draw shifts all later ones.
    std::mt19937 random{7};

    std::vector<pipeline_result> run(const contender& c, stage s, double timeout_s) override
    {
        // The call is recorded and counted before anything is scripted, so calls holds runs that
        // were made to hang or fail as well. Tests use it to prove that a broken cell was not run
        // again.
        calls.push_back(c.id.label);
        const int n = ++runs_[c.id.label];
        if (instead)
            if (auto r = instead(c.id.label, s, n))
                return {*r};
        pipeline_result r;
        r.writer.status = r.reader.status = 0;
        // A check answers with a verdict, not a time: unless scripted otherwise, every cell's
        // bytes arrive exact.
        if (s == stage::check) {
            r.out = std::string(VERDICT_EXACT) + "\n";
            return {r};
        }
        // count comes first because operator[] alone would insert a time of 0 for a cell that has
        // none, and that cell would then look infinitely fast.
        const double base = seconds.count(c.id.label) ? seconds[c.id.label] : 1.5;
        const double t = base * std::normal_distribution<double>(1, 0.01)(random);
        char line[REPORT_MAX];
        r.out.assign(line, format_report(line, 0, static_cast<std::uint32_t>(t * 1000)));
        // The wall time is a little longer than the time reported, as starting up would make it,
        // but is held to the limit, so an unscripted run does not seem to overrun.
        r.wall_s = std::min(t + 0.2, timeout_s);
        return {r};
    }

private:
    std::map<std::string, int> runs_;
};

// The three stages of one run: what was planned, what was measured and what was made of it. The
// views need the record and the analysis together.
struct matrix_outcome {
    plan p;
    run_record record;
    analysis a;
};

// Goes the way the command goes: words are parsed, the plan fills the record's cells, measure
// fills in its figures, and analyse reads them. The order matters, as each step works on what the
// one before put in the record. This plan runs one cell at a time.
matrix_outcome run_cells(cells_runner& fake, const std::vector<host_info>& hosts, std::vector<std::string> args = {})
{
    std::vector<std::string> all{"matrix"};
    for (const host_info& h : hosts)
        all.push_back(h.name);
    all.insert(all.end(), args.begin(), args.end());
    const parsed parsed_options = parse_words(all);
    EXPECT_EQ(parsed_options.error, "");
    matrix_outcome o;
    o.record.hosts = hosts;
    o.p = matrix_plan(hosts, "ssh", o.record.cells);
    // A clock that moves 2 s each time it is read, so time limits are met after a set number of
    // readings and the tests never wait. A --max-time of 80000 allows 40000 readings.
    double clock = 0;
    measure(o.p, fake, parsed_options.opt.rounds, o.record, [](const progress_step&) {},
        [&clock] { return clock += 2; });
    o.a = analyse(o.record);
    return o;
}

// Looks a cell up by the positions of its hosts in the list given to the plan. The reference
// points into the summary, so the summary must outlive it.
const cell_summary& cell_of(const matrix_summary& m, std::size_t from, std::size_t to)
{
    for (const cell_summary& c : m.cells)
        if (c.from == from && c.to == to)
            return c;
    // A missing cell throws, which fails that test at once instead of handing back some other
    // cell.
    throw std::runtime_error("no such cell");
}

TEST(MatrixRounds, ASlowHostIsBlamedAndABrokenCellDoesNotStopTheOthers)
{
    const std::vector<host_info> hosts{host("a", "192.0.2.11"), host("b", "192.0.2.12"), host("c", "192.0.2.13"),
        host("d", "", host_state::not_installed), host("e", "192.0.2.15")};
    cells_runner fake;
    // c's link is slow both ways; a -> b hangs in its first counted round.
    for (const char* slow : {"a -> c", "b -> c", "e -> c", "c -> a", "c -> b", "c -> e"})
        fake.seconds[slow] = 6;
    // Run 1 of a -> b is its check, which passes, and run 2 is its first measured round. Setting
    // timed_out_after_s is what makes a result a timeout.
    fake.instead = [](const std::string& label, runner::stage s, int n) -> std::optional<pipeline_result> {
        if (label != "a -> b" || s != runner::stage::measure || n != 2)
            return std::nullopt;
        pipeline_result r;
        r.timed_out_after_s = 60;
        return r;
    };
    const matrix_outcome o = run_cells(fake, hosts, {"--rounds", "8"});
    const matrix_summary m = summarise_matrix(o.record, o.a);

    EXPECT_EQ(cell_of(m, 0, 1).state, cell_state::timeout);
    // The failure belongs to one direction only: a -> b timed out, and b -> a between the same two
    // hosts is still measured to the end.
    EXPECT_EQ(cell_of(m, 1, 0).state, cell_state::ok);
    EXPECT_EQ(cell_of(m, 0, 3).state, cell_state::not_installed);
    EXPECT_EQ(cell_of(m, 3, 2).state, cell_state::not_installed);
    EXPECT_EQ(o.record.rounds, 8);
    // The check is the warm-up round; one cell at a time, every live cell once a round.
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "b -> a"), 1 + 8);
    // One check and the round that hung: after a timeout the cell is left out of the seven rounds
    // that follow, so it costs its time limit once.
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "a -> b"), 1 + 1);

    // Slowest first; these two are as slow as each other, their order the noise's.
    std::vector<std::string> blame = m.blame;
    std::sort(blame.begin(), blame.end());
    // The figures follow from the times: 3355443200 bytes, the length named in the check cases
    // further down, take 1.5 s at 2.24 GB/s and 6 s at 0.56 GB/s. Both lines name c; its partners
    // a, b and e are slow only in their cells with it and must not be blamed.
    EXPECT_EQ(blame, (std::vector<std::string>{"c: slow as receiver: 0.56 GB/s against 2.24 GB/s",
                         "c: slow as sender: 0.56 GB/s against 2.24 GB/s"}));
    // c is equally slow both ways, so no pair is lopsided. The timed out a -> b has no figure to
    // hold against b -> a.
    EXPECT_TRUE(m.asymmetry.empty());
    EXPECT_FALSE(matrix_failure_lines(o.record).empty());
    EXPECT_FALSE(failure_lines(o.record).empty());

    const std::string grid = render_text(matrix_document(o.record, o.a), {1 << 20, true});
    EXPECT_NE(grid.find("timeout"), std::string::npos) << grid;
    EXPECT_NE(grid.find("not installed"), std::string::npos) << grid;
    EXPECT_NE(grid.find("c: slow as receiver"), std::string::npos) << grid;

    // CSV: a row per ordered pair, measured or not.
    const std::string csv = render_csv(matrix_document(o.record, o.a));
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1 + 20) << csv;
    EXPECT_EQ(csv.substr(0, csv.find('\n')), "from,to,state,median,ci_low,ci_high,unit,rounds,link_ceiling,share_of_link,why");

    const nlohmann::json doc = nlohmann::json::parse(record_json(o.record, o.a));
    ASSERT_EQ(doc["hosts"].size(), 5u);
    EXPECT_EQ(doc["hosts"][3]["state"], "not installed");
    ASSERT_EQ(doc["cells"].size(), 20u);
    EXPECT_EQ(doc["cells"][0]["from"], "a");
    EXPECT_EQ(doc["cells"][0]["state"], "timeout");
    // A cell without a result has no median at all, so a reader of the JSON cannot take a 0 for a
    // measured speed.
    EXPECT_FALSE(doc["cells"][0].contains("median"));
    // Cells are listed sender by sender: with five hosts, a's four cells take 0 to 3, and index 4
    // is the first of b's.
    EXPECT_EQ(doc["cells"][4]["from"], "b");
    EXPECT_EQ(doc["cells"][4]["state"], "ok"); // b -> a
    EXPECT_GT(doc["cells"][4]["ci_high"].get<double>(), doc["cells"][4]["ci_low"].get<double>());
    EXPECT_EQ(doc["cells"][4]["unit"], "GB/s");
}

// A signal in the first round: the cells checked exact were not measured, and
// have not failed.
TEST(MatrixRounds, ASignalBeforeAnyRoundLeavesCellsNotMeasuredNotFailed)
{
    // Adds a signal to the scripted runner: measure asks stop_signal whether to end, and here the
    // answer changes partway through the run.
    struct signalled_runner : cells_runner {
        int sig = 0;
        int stop_signal() const override { return sig; }
    } fake;
    // The checks go through untouched, and the first measured run raises the signal and then still
    // returns its normal time. The signal thus falls inside round 1, which is therefore not
    // counted.
    fake.instead = [&fake](const std::string&, runner::stage s, int) -> std::optional<pipeline_result> {
        if (s == runner::stage::measure)
            fake.sig = SIGTERM;
        return std::nullopt;
    };
    const std::vector<host_info> hosts{host("a", "192.0.2.11"), host("b", "192.0.2.12"),
        host("d", "", host_state::not_installed)};
    const matrix_outcome o = run_cells(fake, hosts, {"--rounds", "3"});
    const matrix_summary m = summarise_matrix(o.record, o.a);
    // One cell did return a time, but a round that is cut short counts for nothing, so the record
    // has 0 rounds. The unreachable host's cells keep their own reason and are not relabelled as
    // interrupted.
    EXPECT_EQ(o.record.rounds, 0);
    EXPECT_EQ(cell_of(m, 0, 1).state, cell_state::not_measured);
    EXPECT_EQ(cell_of(m, 0, 1).why, "interrupted by SIGTERM before a round was counted");
    EXPECT_EQ(cell_of(m, 1, 0).state, cell_state::not_measured);
    EXPECT_EQ(cell_of(m, 0, 2).state, cell_state::not_installed);
    const std::string grid = render_text(matrix_document(o.record, o.a));
    EXPECT_EQ(grid.find("no round counted"), std::string::npos) << grid;
}

TEST(MatrixRounds, ALinkSlowerOneWayIsToldWithItsRatio)
{
    const std::vector<host_info> hosts{host("a", "192.0.2.11"), host("b", "192.0.2.12")};
    cells_runner fake;
    // 3 s against the 1.5 s that b -> a takes by default, a ratio of 2. The digits after 2.0
    // depend on the seeded noise, so only the start of the line is matched.
    fake.seconds["a -> b"] = 3;
    const matrix_outcome o = run_cells(fake, hosts, {"--rounds", "8"});
    const matrix_summary m = summarise_matrix(o.record, o.a);
    ASSERT_EQ(m.asymmetry.size(), 1u);
    EXPECT_EQ(m.asymmetry[0].rfind("a -> b took 2.0", 0), 0u) << m.asymmetry[0];
    // Two hosts cannot tell which end is to blame.
    EXPECT_TRUE(m.blame.empty());
}

TEST(MatrixRounds, ACellThatCarriesOtherBytesIsNotMeasured)
{
    const std::vector<host_info> hosts{host("a", "192.0.2.11"), host("b", "192.0.2.12")};
    cells_runner fake;
    fake.instead = [](const std::string& label, runner::stage s, int) -> std::optional<pipeline_result> {
        if (label != "b -> a" || s != runner::stage::check)
            return std::nullopt;
        pipeline_result r;
        // Both ends exit with 0, and only the verdict says that the bytes differ, so a cell must
        // be judged by the verdict's text and not by the exit status alone.
        r.writer.status = r.reader.status = 0;
        r.out = std::string(VERDICT_DIFFERS_AT) + "12\n";
        return r;
    };
    const matrix_outcome o = run_cells(fake, hosts, {"--rounds", "6"});
    const matrix_summary m = summarise_matrix(o.record, o.a);
    EXPECT_EQ(cell_of(m, 1, 0).state, cell_state::not_exact);
    EXPECT_EQ(cell_of(m, 0, 1).state, cell_state::ok);
    // The check was its only run: a cell that fails it takes part in no round, while a -> b
    // carries on.
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "b -> a"), 1);
}

// Each state of a cell means one thing, whatever its check went through.
TEST(MatrixRounds, ACheckThatCouldNotRunIsNotCalledNotExact)
{
    // The rows part three outcomes. A verdict on the bytes means not exact, a run past its limit
    // is a timeout even with status 0, and any other text or none at all is a failure of the check
    // itself, told as "check: ". Status 1 appears under two of the states, so it cannot decide by
    // itself.
    const struct {
        std::string checked; // what b -> a's check said
        double timed_out_after_s;
        int status;
        cell_state state;
        std::string failure;
    } cases[] = {
        {"differs at offset 32768", 0, 1, cell_state::not_exact, "b -> a: not exact: differs at offset 32768"},
        {"wrong length: 12 bytes, not 3355443200", 0, 1, cell_state::not_exact,
            "b -> a: not exact: wrong length: 12 bytes, not 3355443200"},
        {"", 10, 0, cell_state::timeout, "b -> a: check: timed out after 10 s"},
        {"pipebench: receive: cannot listen on 192.0.2.12: Cannot assign requested address", 0, 1, cell_state::failed,
            "b -> a: check: pipebench: receive: cannot listen on 192.0.2.12: Cannot assign requested address"},
        {"", 0, 1, cell_state::failed, "b -> a: check: no answer from the checker"},
    };
    for (const auto& c : cases) {
        const std::vector<host_info> hosts{host("a", "192.0.2.11"), host("b", "192.0.2.12")};
        cells_runner fake;
        fake.instead = [&c](const std::string& label, runner::stage s, int) -> std::optional<pipeline_result> {
            if (label != "b -> a" || s != runner::stage::check)
                return std::nullopt;
            pipeline_result r;
            // The writer succeeds in each row, so what is judged is the receiving side alone.
            r.writer.status = 0;
            r.reader.status = c.status;
            r.out = c.checked.empty() ? "" : c.checked + "\n";
            r.timed_out_after_s = c.timed_out_after_s;
            return r;
        };
        const matrix_outcome o = run_cells(fake, hosts, {"--rounds", "6"});
        const matrix_summary m = summarise_matrix(o.record, o.a);
        EXPECT_EQ(cell_of(m, 1, 0).state, c.state) << c.checked;
        EXPECT_EQ(cell_of(m, 0, 1).state, cell_state::ok);
        // Exactly one line, and for b -> a: the good cell adds none and the failure is not told
        // twice.
        EXPECT_EQ(failure_lines(o.record), std::vector<std::string>{c.failure});
        const nlohmann::json doc = nlohmann::json::parse(record_json(o.record, o.a));
        EXPECT_EQ(doc["cells"][1]["state"], cell_state_word(c.state));
    }
}

TEST(MatrixRounds, AutoRoundsWaitForEveryCell)
{
    const std::vector<host_info> hosts{host("a", "192.0.2.11"), host("b", "192.0.2.12")};
    cells_runner fake;
    // b -> a is noisy: the run goes on for it, not only for the first cell.
    fake.instead = [&fake](const std::string& label, runner::stage s, int) -> std::optional<pipeline_result> {
        // Only the measured rounds of b -> a are scripted, at 8% noise. Its check and all of a ->
        // b come from the runner's own 1% noise.
        if (label != "b -> a" || s != runner::stage::measure)
            return std::nullopt;
        pipeline_result r;
        r.writer.status = r.reader.status = 0;
        const double t = 1.5 * std::normal_distribution<double>(1, 0.08)(fake.random);
        char line[REPORT_MAX];
        r.out.assign(line, format_report(line, 0, static_cast<std::uint32_t>(t * 1000)));
        r.wall_s = t;
        return r;
    };
    // Precision 3 asks for an interval within 3% either side of the median. The time limit is wide
    // enough on the stepping clock that the run should end by precision, which is checked below.
    const matrix_outcome o = run_cells(fake, hosts, {"--rounds", "auto", "--precision", "3", "--max-time", "80000"});
    const figure* ab = o.record.find(0, quantity::throughput);
    const figure* ba = o.record.find(1, quantity::throughput);
    ASSERT_TRUE(ab && ba);
    // Recomputes the half width, in percent, from the raw values. It dereferences an optional, so
    // it needs enough rounds for an interval to exist, which a run ended by precision has.
    const auto width = [](const figure* f) { return *relative_half_width(summarize(f->values)); };
    EXPECT_LE(width(ba), 3.0) << o.record.ended_by;
    EXPECT_LE(width(ab), 3.0);
    // Narrow intervals alone would not show why the run stopped. This rules out that --max-time
    // ended it and the widths happened to fit.
    EXPECT_EQ(o.record.ended_by.rfind("precision: ", 0), 0u) << o.record.ended_by;
    // a -> b alone, at 1% noise, would have stopped at the fewest rounds judged.
    EXPECT_GT(o.record.rounds, 2 * static_cast<int>(MIN_ROUNDS_TO_STOP));
}

// Cells of n hosts, each a median over rounds of noisy values; slow_host's
// cells both ways at factor of the others' throughput; a share of the cells'
// rounds disturbed, 15% slower (another job on a host, a burst on the link).
std::vector<std::vector<std::optional<cell_estimate>>> simulated_cells(
    std::mt19937& random, std::size_t n, int rounds, double noise, int slow_host, double factor, double disturbed = 0)
{
    std::bernoulli_distribution disturb(disturbed);
    // The diagonal stays empty, since a host has no cell with itself, and find_blame must cope
    // with those gaps.
    std::vector<std::vector<std::optional<cell_estimate>>> cells(n, std::vector<std::optional<cell_estimate>>(n));
    std::normal_distribution<double> jitter(1, noise);
    // A machine that gets busier partway through slows every cell of those rounds alike.
    std::vector<double> drift(static_cast<std::size_t>(rounds));
    // One factor per round, shared by all cells, while jitter is drawn for each cell and round.
    // Drift moves whole rounds together, so it cancels when cells are compared within a round, and
    // widens each cell's own interval when they are not.
    for (double& d : drift)
        d = std::normal_distribution<double>(1, noise)(random);
    for (std::size_t from = 0; from < n; ++from) {
        for (std::size_t to = 0; to < n; ++to) {
            if (from == to)
                continue;
            const bool slow = static_cast<int>(from) == slow_host || static_cast<int>(to) == slow_host;
            std::vector<double> values;
            // Starts from 2.0 GB/s: a slow cell at factor 0.6 has 1.2 in a quiet round, and 1.2 x
            // 0.85 = 1.02 in a disturbed one. A disturbance strikes one cell's round, not the
            // whole round.
            for (int r = 0; r < rounds; ++r)
                values.push_back(2.0 * (slow ? factor : 1) * drift[static_cast<std::size_t>(r)] * jitter(random)
                    * (disturb(random) ? 0.85 : 1));
            const summary s = summarize(values);
            // The values go along in round order next to the median and interval, so cells can be
            // compared round by round.
            cells[from][to] = cell_estimate{s.median, s.ci, values};
        }
    }
    return cells;
}

TEST(MatrixBlame, RarelyBlamesAHostThatIsNotSlowAndFindsOneThatIs)
{
    // One seeded generator serves all the cases, so adding or moving a case changes the draws of
    // those after it. The standard distributions may also draw differently in another library,
    // which is why the limits below are bounds and not exact counts.
    std::mt19937 random(20261222);
    const int trials = 2000;
    const struct {
        std::size_t hosts;
        double noise;
        int rounds;
        double factor;    // the slow host's throughput against the others'
        double disturbed; // share of the cells' rounds 15% slower
        int least_found;  // of trials
    } cases[] = {
        {3, 0.02, 6, 0.6, 0, 1980},
        {4, 0.02, 6, 0.6, 0, 1980},
        {3, 0.08, 8, 0.6, 0, 1700},
        {4, 0.08, 8, 0.6, 0, 1400},
        {3, 0.08, 16, 0.6, 0, 1980},
        {4, 0.08, 16, 0.6, 0, 1980},
        // Links that hold their rate, a round in twenty disturbed: eight hosts,
        // one 12.5% slower (some fourteen disturbed rounds among the cells it
        // is held to, as sender or receiver: each cell against the others' whole
        // intervals found it in none of 2,000 trials, and with 2% noise and
        // 20% slower in 106). With three hosts each of its cells has one to be
        // held to, and a disturbed round of that one hides it about half the time.
        {8, 0.005, 6, 0.875, 0.05, 1900},
        {3, 0.005, 6, 0.875, 0.05, 1000},
        {8, 0.02, 6, 0.8, 0.05, 1900},
    };
    for (const auto& c : cases) {
        int false_blames = 0;
        int found = 0;
        int wrong_host = 0;
        for (int t = 0; t < trials; ++t) {
            // A slow host of -1 matches no index, so all hosts are equal here and any finding at
            // all is a false one. It counts once a trial, however many hosts were blamed.
            false_blames += find_blame(simulated_cells(random, c.hosts, c.rounds, c.noise, -1, 1, c.disturbed)).empty() ? 0 : 1;
            const auto slow = find_blame(simulated_cells(random, c.hosts, c.rounds, c.noise, 1, c.factor, c.disturbed));
            // A trial counts as found only if host 1 is blamed exactly twice, as sender and as
            // receiver; one direction alone is not enough.
            found += std::count_if(slow.begin(), slow.end(), [](const blame_finding& b) { return b.host == 1; }) == 2;
            // Counted apart from found: a trial that blames host 1 both ways and another host as
            // well adds to both.
            wrong_host += std::any_of(slow.begin(), slow.end(), [](const blame_finding& b) { return b.host != 1; });
        }
        const std::string where = std::to_string(c.hosts) + " hosts, noise " + std::to_string(c.noise) + ", "
            + std::to_string(c.rounds) + " rounds: " + std::to_string(false_blames) + " false, "
            + std::to_string(wrong_host) + " wrong host, " + std::to_string(found) + " found";
        // 2000 / 200 allows 10 trials, or 0.5%, for false blame and for a wrong host alike.
        // Missing a slow host is given far more room in the noisier cases, since sending someone
        // after a healthy host is the worse mistake.
        EXPECT_LE(false_blames, trials / 200) << where;
        EXPECT_LE(wrong_host, trials / 200) << where;
        EXPECT_GE(found, c.least_found) << where;
        // Printed when the test passes too, so a change to the blame shows how near its rates come
        // to the limits.
        std::printf("%s\n", where.c_str());
    }
}

// What pipebench install makes of a host's answer: what it did, or what
// failed and what to do.
TEST(Install, AHostsAnswerSaysWhatWasDone)
{
    // Seven files, which is where the 7 in the expected text comes from.
    const installed_files files{"/opt/here", {"bin/pipefill", "bin/pipedrain", "bin/pipebench", "libexec/pipefill/launch",
                                                  "libexec/pipefill/blockcheck", "libexec/pipefill/zerocopy_fill",
                                                  "libexec/pipefill/zerocopy_drain"}};
    const std::string ours = std::string("pipebench ") + PIPEBENCH_VERSION_TEXT;
    const std::string copied = "copied 7 files (pipefill, pipedrain, pipebench and its helpers) to /usr/local; "
                               "/usr/local/bin/pipebench answers ";
    const std::string on_path = " (SetEnv PATH=/usr/local/bin:/usr/local/bin:/usr/bin:/bin in its sshd_config, or the"
                                " same at the top of ~/.bashrc there: pipebench(1), install), or install to a prefix on it"
                                " (--prefix /usr/local, as root)";
    // The output is two lines: what the newly copied pipebench answers to being asked its version,
    // and which pipebench ssh's PATH finds. An empty second line means none. Success needs status
    // 0, this build's version and the path of the copy; each later row breaks one of these.
    const struct {
        int status;
        std::string out;
        std::string err;
        bool ok;
        std::string said;
    } cases[] = {
        {0, ours + "\n/usr/local/bin/pipebench\n", "", true, copied + ours + ", and ssh's PATH there finds it"},
        {0, ours + "\n\n", "", false,
            copied + ours + "; but ssh's PATH there finds no pipebench: put /usr/local/bin first on it" + on_path},
        {0, ours + "\n/usr/bin/pipebench\n", "", false,
            copied + ours + "; but ssh's PATH there finds /usr/bin/pipebench: put /usr/local/bin first on it" + on_path},
        {0, "pipebench 0.9.0\n/usr/local/bin/pipebench\n", "", false, copied + "pipebench 0.9.0, not " + ours},
        {255, "", "ssh: connect to host h port 22: No route to host", false,
            "no connection: ssh: connect to host h port 22: No route to host"},
        // A host key not known: how to make it known, in the file ssh reads for the host.
        {255, "", "Host key verification failed.", false,
            "no connection: Host key verification failed.: this machine does not know h's host key: check its"
            " fingerprint and add it to /k/hosts (ssh-keyscan h >> /k/hosts, or ssh h once and answer yes), or let"
            " ssh take a new host's key itself: --ssh 'ssh -o StrictHostKeyChecking=accept-new'"},
        {2, "", "mkdir: cannot create directory '/usr/local': Permission denied", false,
            "copying to /usr/local failed (status 2): mkdir: cannot create directory '/usr/local': Permission denied"},
    };
    // Nothing is copied here: read_install only judges a status and two texts. The known-hosts
    // path is passed in, so the hint names /k/hosts instead of a default.
    for (const auto& c : cases) {
        const install_outcome o = read_install("h", "/usr/local", files, c.status, c.out, c.err, "/k/hosts");
        EXPECT_EQ(o.ok, c.ok) << c.out;
        EXPECT_EQ(o.said, c.said);
    }
    // Inside single quotes a shell has no escape, so the quote is closed, a backslashed one is
    // added, and the quoting is opened again.
    EXPECT_EQ(shell_word("it's here"), "'it'\\''s here'");
    // A prefix with a space must reach tar as one word, or the files would be unpacked elsewhere.
    EXPECT_NE(install_script("/opt/a b").find("tar -C '/opt/a b' -xf -"), std::string::npos);
}

// The known-hosts file a hint names is the one ssh -G says it reads: the first
// UserKnownHostsFile, none where the configuration turns it off.
TEST(MatrixPreflight, TheKnownHostsFileIsTheFirstOneSshReads)
{
    // The texts are in the form ssh -G prints, with keywords in lower case. The global file is
    // passed over even where it comes first. "none", no such line and no output all give an empty
    // name, so a caller has one case to handle.
    const struct {
        std::string config;
        std::string file;
    } cases[] = {
        {"user root\nuserknownhostsfile /root/.ssh/known_hosts /root/.ssh/known_hosts2\nport 22\n", "/root/.ssh/known_hosts"},
        {"globalknownhostsfile /etc/ssh/ssh_known_hosts\nuserknownhostsfile /tmp/t/known_hosts\n", "/tmp/t/known_hosts"},
        {"userknownhostsfile none\n", ""},
        {"user root\n", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(known_hosts_in(c.config), c.file) << c.config;
}

TEST(MatrixSchedule, EveryOrderedPairOnceARoundAndNoHostTwiceInASlot)
{
    // Runs through even and odd numbers of hosts, since with an odd number one host must sit out
    // each slot. A cap of 0 is no cap, 1 is one cell at a time, and 3 binds only from eight hosts
    // on: six and seven can fill three cells at most anyway.
    for (std::size_t n = 2; n <= 17; ++n) {
        for (const int cap : {0, 1, 3}) {
            const auto slots = round_robin(n, cap);
            // Collects the pairs over all slots. No repeats and a final size of n(n - 1) together
            // prove that each ordered pair comes exactly once.
            std::set<std::pair<std::size_t, std::size_t>> seen;
            std::size_t fullest = 0;
            for (const auto& slot : slots) {
                std::set<std::size_t> hosts;
                for (const auto& [from, to] : slot) {
                    EXPECT_NE(from, to);
                    EXPECT_TRUE(hosts.insert(from).second && hosts.insert(to).second) << n << " hosts: one twice in a slot";
                    EXPECT_TRUE(seen.insert({from, to}).second) << n << " hosts: " << from << " -> " << to << " twice";
                }
                fullest = std::max(fullest, slot.size());
            }
            EXPECT_EQ(seen.size(), n * (n - 1)) << n << " hosts, at once " << cap;
            EXPECT_EQ(fullest, cap == 0 ? n / 2 : std::min<std::size_t>(n / 2, static_cast<std::size_t>(cap)));
            // Uncapped: the fewest slots there can be, 2(n-1) for n even and 2n for n odd.
            if (cap == 0) {
                // This is the cells divided by what a slot can hold. Eight hosts: 56 cells, 4 a
                // slot, 14 slots, which is 2 x 7. Five hosts: 20 cells, 2 a slot, 10 slots, which
                // is 2 x 5.
                EXPECT_EQ(slots.size(), n % 2 ? 2 * n : 2 * (n - 1)) << n << " hosts";
            }
        }
    }
}

TEST(MatrixPlan, CellsThatShareNoHostRunAtOnceAndAFewAloneToo)
{
    std::vector<host_info> hosts;
    for (int i = 0; i < 8; ++i)
        hosts.push_back(host("h" + std::to_string(i), "192.0.2." + std::to_string(11 + i)));
    run_record record;
    // Uncapped, so eight hosts fill slots of four cells and the 56 cells need 14 slots. The port
    // range must turn up in the receivers' commands.
    const plan p = matrix_plan(hosts, "ssh", record, 0, "5201-5299");
    EXPECT_EQ(record.cells.size(), 56u);
    EXPECT_EQ(record.cells_at_once, 4);
    // One alone for every six slots.
    ASSERT_EQ(record.alone_cells.size(), 2u);
    // 56 cells, two of them once more alone, and a ceiling for each of the 56. The two alone get
    // no ceiling of their own.
    EXPECT_EQ(p.contenders.size(), 56u + 2u + 56u);
    // Each slot of cells followed by a slot of their ceilings, at once as they were.
    EXPECT_EQ(p.slots.size(), 14u + 2u + 14u);
    // Looks only at slots of cells. Those that start with a yardstick are ceilings, and a slot of
    // one is a cell alone; neither is followed by ceilings of its own. The bound leaves room for
    // reading slot s + 1.
    for (std::size_t s = 0; s + 1 < p.slots.size(); ++s) {
        if (p.contenders[p.slots[s][0]].id.yardstick || p.slots[s].size() < 2)
            continue;
        // The k-th ceiling must belong to the k-th cell. Then each ceiling is measured beside the
        // same neighbours as its cell, and the share of the link compares like with like.
        ASSERT_EQ(p.slots[s + 1].size(), p.slots[s].size());
        for (std::size_t k = 0; k < p.slots[s].size(); ++k)
            EXPECT_EQ(p.contenders[p.slots[s + 1][k]].id.label, p.contenders[p.slots[s][k]].id.label + ", link ceiling");
    }
    for (const alone_cell& a : record.alone_cells) {
        EXPECT_EQ(p.contenders[a.alone].id.label, p.contenders[a.at_once].id.label + " alone");
        // The bytes are already checked for the same cell at once, so the copy alone has no
        // checker. It is the baseline of the comparison, so a ratio above 1 means slower at once.
        EXPECT_TRUE(p.contenders[a.alone].checkers.empty());
        EXPECT_TRUE(std::any_of(p.comparisons.begin(), p.comparisons.end(),
            [&](const comparison_plan& c) { return c.subject == a.at_once && c.baseline == a.alone; }));
        EXPECT_TRUE(std::find(p.slots.begin(), p.slots.end(), std::vector<std::size_t>{a.alone}) != p.slots.end());
    }
    // Contender 0 is h0 -> h1, and the hosts' addresses start at 11.
    EXPECT_EQ(link_of(p.contenders[0])->receiver.back(),
        "pipebench receive --on 192.0.2.12 --from 192.0.2.11 --ports 5201-5299 --tcp-info");

    // --at-once 1: each cell alone, none twice.
    run_record serial;
    // With one cell at a time an empty list of slots is the whole schedule, and there is nothing
    // to compare with a cell alone, so just the cells and their ceilings remain.
    const plan one = matrix_plan(hosts, "ssh", serial, 1);
    EXPECT_TRUE(one.slots.empty());
    EXPECT_EQ(serial.cells_at_once, 1);
    EXPECT_TRUE(serial.alone_cells.empty());
    EXPECT_EQ(one.contenders.size(), 56u + 56u);
}

// Records which contenders each call ran together.
class at_once_runner : public cells_runner {
public:
    std::vector<std::vector<std::string>> together;
    // Notes the labels and then leaves the work to the base class, which comes back to run() for
    // each contender. calls therefore still counts each cell, whether it ran beside others or not.
    std::vector<std::vector<pipeline_result>> run_at_once(
        const std::vector<const contender*>& cs, stage s, double timeout_s) override
    {
        together.emplace_back();
        for (const contender* c : cs)
            together.back().push_back(c->id.label);
        return runner::run_at_once(cs, s, timeout_s);
    }
};

// Four hosts a to d, two cells a slot, eight rounds by a fake runner in which
// the cell measured alone too (probe) takes at_once_s beside another and
// alone_s alone, at 1% noise; the other cells the fake's own. Not analysed:
// the test adds what TCP said first where it needs to.
struct at_once_matrix {
    // The runner's script keeps a pointer to this object, so it must stay where it is once run has
    // been called.
    at_once_runner fake;
    matrix_outcome o;
    std::string probe;

    // Returns void because ASSERT needs it. A failed ASSERT leaves only this function, so callers
    // must ask HasFatalFailure before using what it filled in.
    void run(double at_once_s, double alone_s)
    {
        std::vector<host_info> hosts;
        for (const char* name : {"a", "b", "c", "d"})
            hosts.push_back(host(name, std::string("192.0.2.1") + name[0]));
        o.record.hosts = hosts;
        o.p = matrix_plan(hosts, "ssh", o.record, 0);
        // Four hosts have 12 cells in six slots of two, and one cell alone for every six slots
        // makes one.
        ASSERT_EQ(o.record.alone_cells.size(), 1u);
        // The plan chooses which cell is measured alone, so its label is read from the plan and
        // not written here.
        probe = o.p.contenders[o.record.alone_cells[0].at_once].id.label;
        fake.instead = [this, at_once_s, alone_s](
                           const std::string& label, runner::stage s, int) -> std::optional<pipeline_result> {
            // The probe's check and all other cells, ceilings included, fall through to the
            // runner's own answers.
            if (s != runner::stage::measure || (label != probe && label != probe + " alone"))
                return std::nullopt;
            pipeline_result r;
            r.writer.status = r.reader.status = 0;
            const double t = (label == probe ? at_once_s : alone_s) * std::normal_distribution<double>(1, 0.01)(fake.random);
            char line[REPORT_MAX];
            r.out.assign(line, format_report(line, 0, static_cast<std::uint32_t>(t * 1000)));
            r.wall_s = t;
            return r;
        };
        const parsed opt = parse_words({"matrix", "a", "b", "c", "d", "--rounds", "8"});
        ASSERT_EQ(opt.error, "");
        double clock = 0;
        measure(o.p, fake, opt.opt.rounds, o.record, [](const progress_step&) {}, [&clock] { return clock += 2; });
    }
};

TEST(MatrixRounds, SlotsRunAtOnceAndTheCellsAloneAreHeldToThem)
{
    // The cell measured alone too is slower beside another.
    at_once_matrix m;
    // 2.0 / 1.5 = 1.33, well past the 5% from which a difference is reported, and far outside the
    // 1% noise.
    m.run(2.0, 1.5);
    ASSERT_FALSE(HasFatalFailure());
    at_once_runner& fake = m.fake;
    matrix_outcome& o = m.o;
    const std::string& probe = m.probe;
    o.a = analyse(o.record);
    // The check (the ceilings are not checked) and each round: six slots of two
    // cells that share no host, each followed by their ceilings.
    EXPECT_EQ(fake.together.size(), 6u * (1 + 2 * 8));
    // The entries are all pairs: a cell measured alone does not come through run_at_once, so it
    // adds none to the count of 6 x 17 = 102.
    for (const auto& slot : fake.together) {
        ASSERT_EQ(slot.size(), 2u);
        std::set<std::string> ends;
        for (const std::string& label : slot) {
            const std::size_t arrow = label.find(" -> ");
            EXPECT_TRUE(ends.insert(label.substr(0, arrow)).second && ends.insert(label.substr(arrow + 4)).second)
                << slot[0] << " beside " << slot[1];
        }
    }
    // Every cell each round, and the one alone too.
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), probe + " alone"), 8);
    const at_once_reading reading = read_at_once(o.record, o.a);
    ASSERT_EQ(reading.cells.size(), 1u);
    // 2.0 s at once against 1.5 s alone.
    EXPECT_EQ(reading.cells[0].rfind(probe + " at once took 1.3", 0), 0u) << reading.cells[0];
    EXPECT_NE(reading.cells[0].find("x its time alone (95% CI 1.3"), std::string::npos) << reading.cells[0];
    // ": slower" is eight characters, and here it ends the line. No TCP figures were put in the
    // record, so nothing follows the verdict; the next test covers the line with them.
    EXPECT_EQ(reading.cells[0].substr(reading.cells[0].size() - 8), ": slower") << reading.cells[0];
    ASSERT_TRUE(reading.warning);
    EXPECT_NE(reading.warning->find("a slot; try --at-once 1 for each cell alone"), std::string::npos) << *reading.warning;
    const std::string grid = render_text(matrix_document(o.record, o.a), {1 << 20, true});
    EXPECT_NE(grid.find("at once: 1 of 1 cells measured alone too were slower at once by 5% or more"), std::string::npos)
        << grid;
    const nlohmann::json doc = nlohmann::json::parse(record_json(o.record, o.a));
    EXPECT_EQ(doc["cells_at_once"], 2);
    ASSERT_EQ(doc["alone_cells"].size(), 1u);
    // The ratio is about 1.33, so even the low end of its interval must be clear of 1.2.
    EXPECT_GT(doc["alone_cells"][0]["ci_low"].get<double>(), 1.2);
    // Read back, it says the same.
    const read_result back = parse_record(record_json(o.record, o.a));
    ASSERT_EQ(back.error, "");
    EXPECT_EQ(back.record.alone_cells.size(), 1u);
    EXPECT_EQ(back.record.cells_at_once, 2);
}

// Either way a cell at once differs from its measure alone is said, with what
// TCP said of each: slower beside another (a link they share), or faster (alone
// it lost more segments, as a queue it fills alone drops them).
TEST(MatrixRounds, ACellFasterAtOnceThanAloneIsSaidWithWhatTcpSaidOfEach)
{
    // The first row is 2.0 / 1.5 = 1.33 and the second 1.0 / 1.6 = 0.625, hence "up to 1.3" and
    // "down to 0.6". Only the first digits are given, as the rest is the noise's.
    const struct {
        double at_once_s, alone_s;
        std::string verdict, words;
    } cases[] = {
        {2.0, 1.5, ": slower", "1 of 1 cells measured alone too were slower at once by 5% or more (up to 1.3"},
        {1.0, 1.6, ": faster", "1 of 1 cells measured alone too were faster at once by 5% or more (down to 0.6"},
    };
    for (const auto& c : cases) {
        at_once_matrix m;
        m.run(c.at_once_s, c.alone_s);
        ASSERT_FALSE(HasFatalFailure());
        matrix_outcome& o = m.o;
        cell_tcp alone;
        alone.contender = o.record.alone_cells[0].alone;
        // The slower way of running gets the more losses in each row: 950 at once against 3 alone,
        // or 1766 alone against 102 at once. The two sides' numbers all differ, so swapped sides
        // would show in the text.
        alone.retransmits = c.at_once_s < c.alone_s ? 1766 : 3;
        alone.cwnd = 40;
        cell_tcp together = alone;
        together.contender = o.record.alone_cells[0].at_once;
        together.retransmits = c.at_once_s < c.alone_s ? 102 : 950;
        together.cwnd = 310;
        // Must come after the run and before the reading: each entry is tied to its measurement by
        // the contender's index alone.
        o.record.tcp = {alone, together};
        o.a = analyse(o.record);
        const at_once_reading reading = read_at_once(o.record, o.a);
        ASSERT_EQ(reading.cells.size(), 1u);
        EXPECT_NE(reading.cells[0].find(c.verdict + "; TCP alone: "), std::string::npos) << reading.cells[0];
        ASSERT_TRUE(reading.warning);
        EXPECT_EQ(reading.warning->rfind(c.words, 0), 0u) << *reading.warning;
        // The same words are expected whichever way the verdict went, with the figures alone first
        // and those at once second.
        const std::string tcp = "TCP alone: " + fixed(alone.retransmits, 0) + " segments sent again a pass, window 40 segments; at once: "
            + fixed(together.retransmits, 0) + " segments sent again a pass, window 310 segments";
        EXPECT_NE(reading.warning->find(tcp), std::string::npos) << *reading.warning;
        const std::string grid = render_text(matrix_document(o.record, o.a));
        EXPECT_NE(grid.find("at once: " + c.words), std::string::npos) << grid;
    }
}

TEST(MatrixHostsFile, AListAnSshConfigAndAnInventoryNameTheirHosts)
{
    // One function takes all three formats and tells them apart by their content. A host named
    // twice is kept once, in its first place. In an ssh_config, patterns such as "*" and "web?"
    // and negated names are no hosts.
    const struct {
        std::string text;
        std::vector<std::string> hosts;
        std::string error; // "": read
    } cases[] = {
        {"# the rack\nalpha\n  bravo   # the new one\n\nroot@charlie\nalpha\ndelta=192.0.2.4\n",
            {"alpha", "bravo", "root@charlie", "delta=192.0.2.4"}, ""},
        {"Host *\n    User root\nHost alpha bravo\n    HostName 192.0.2.1\nhost charlie !delta web?\n", {"alpha", "bravo", "charlie"}, ""},
        {"[web]\nalpha ansible_host=192.0.2.1 ansible_user=admin\nbravo\n[db]\ncharlie ansible_port=22\n",
            {"admin@192.0.2.1", "bravo", "charlie"}, ""},
        {"# nothing\n\n", {}, ""},
        // As Ansible reads an inventory: quoted values, ; comments, and the
        // sections that name variables and groups, not hosts.
        {"; all of them\n[web]\nalpha ansible_host=\"192.0.2.1\" ansible_user='ad min' # the old one\n"
         "[web:vars]\nntp_server=ntp.example\n[all:children]\nweb\n[db]\nbravo\n",
            {"ad min@192.0.2.1", "bravo"}, ""},
        // What cannot be taken as Ansible takes it is refused, not dropped.
        {"alpha bravo\n", {}, "line 1: 'bravo' after the host: one host a line, then only KEY=VALUE"},
        {"[db]\ncharlie ansible_port=2222\n", {},
            "line 2: ansible_port=2222 is not taken here: give the port in an ssh_config (--hosts reads its Host names, --ssh 'ssh -F FILE')"},
        {"web[01:20].example\n", {}, "line 1: web[01:20].example: a range of hosts is not read here: list each host"},
        {"alpha ansible_user=\"admin\n", {}, "line 1: a quote left open"},
        {"[web:other]\nalpha\n", {}, "line 1: not [group], [group:vars] or [group:children]: [web:other]"},
    };
    // Each text gets its own error string, so an old message cannot pass for a new one. Any error
    // comes with an empty list: a file that is half understood yields no hosts at all.
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(hosts_in(c.text, error), c.hosts) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
    // An inventory's names for its hosts are kept, for the views to call them by.
    std::string error;
    // Keyed by what ssh connects to, with the inventory's name as the value. bravo has no entry
    // because its name is already its destination.
    std::map<std::string, std::string> labels;
    hosts_in("[web]\nalpha ansible_host=192.0.2.1 ansible_user=admin\nbravo\ncharlie ansible_host=192.0.2.3\n", error, &labels);
    EXPECT_EQ(labels, (std::map<std::string, std::string>{{"admin@192.0.2.1", "alpha"}, {"192.0.2.3", "charlie"}}));
    // The part before "=" is for ssh and the part after it is the address the stream uses. The
    // colons of an IPv6 address need no brackets, and without "=" the stream address is empty.
    EXPECT_EQ(split_host("user@a=2001:db8::1").destination, "user@a");
    EXPECT_EQ(split_host("user@a=2001:db8::1").stream_address, "2001:db8::1");
    EXPECT_EQ(split_host("a").stream_address, "");
}

TEST(MatrixOptions, AtOnceHostsFilePortsAndStreamAddresses)
{
    const std::string file = testing::TempDir() + "/pipebench-hosts-file";
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before parse_words opens the file.
        std::ofstream(file) << "# two\nalpha\nbravo=192.0.2.2\n";
    }
    // The hosts file is read while the words are parsed, so its errors come out like any other bad
    // option. The file's two hosts alone meet the minimum of two. /dev/zero never ends, so that
    // row passes only because reading stops at the size limit.
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"matrix", "a", "b", "--at-once", "2", "--ports", "5201-5210"}, ""},
        {{"matrix", "--hosts", file}, ""},
        {{"matrix", "--hosts", file, "charlie"}, ""},
        {{"matrix", "--hosts", file + ".none"}, "--hosts: cannot read " + file + ".none: No such file or directory"},
        {{"matrix", "--hosts", testing::TempDir()}, "--hosts: cannot read " + testing::TempDir() + ": is a directory"},
        {{"matrix", "--hosts", "/dev/zero"}, "--hosts: cannot read /dev/zero: larger than 4 MiB"},
        {{"matrix", "a", "b", "--at-once", "0"}, "--at-once: out of range (1 to 10000): 0"},
        {{"matrix", "a", "b", "--ports", "10-9"}, "--ports: not a range of ports LO-HI (1 to 65535, LO at most HI): 10-9"},
        {{"matrix", "a", "b", "--ports", "0-9"}, "--ports: not a range of ports LO-HI (1 to 65535, LO at most HI): 0-9"},
        {{"matrix", "a=192.0.2.1", "b=2001:db8::2"}, ""},
        {{"matrix", "a=host.example", "b"}, "matrix: not HOST=ADDR with a numeric address: a=host.example"},
        {{"matrix", "=192.0.2.1", "b"}, "matrix: not a host name: =192.0.2.1"},
        {{"matrix", "@x", "b"}, "matrix: not USER@HOST (no user): @x"},
        {{"matrix", "root@", "b"}, "matrix: not USER@HOST (no host): root@"},
        {{"install", "@x"}, "install: not USER@HOST (no user): @x"},
        {{"install", "root@", "b"}, "install: not USER@HOST (no host): root@"},
        {{"matrix", "a=0.0.0.0", "b"}, "matrix: HOST=ADDR with the unspecified address, which no host listens on alone: a=0.0.0.0"},
        {{"matrix", "a=::", "b"}, "matrix: HOST=ADDR with the unspecified address, which no host listens on alone: a=::"},
        {{"matrix", "a=255.255.255.255", "b"}, "matrix: HOST=ADDR with the broadcast address, which no host listens on alone: a=255.255.255.255"},
        {{"matrix", "a=224.0.0.1", "b"}, "matrix: HOST=ADDR with a multicast address, which no host listens on alone: a=224.0.0.1"},
        {{"receive", "--on", "::1", "--from", "::1", "--ports", "6000-6001"}, ""},
        {{"send", "192.0.2.2:1", "--ports", "1-2"}, "--ports: not an option of send"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_words(c.args).error, c.error) << c.args.back();
    // The file's hosts come first, then those named on the command line, and HOST=ADDR is kept as
    // written.
    EXPECT_EQ(parse_words({"matrix", "--hosts", file, "charlie"}).opt.hosts.names,
        (std::vector<std::string>{"alpha", "bravo=192.0.2.2", "charlie"}));
    EXPECT_EQ(parse_words({"matrix", "a", "b", "--at-once", "2"}).opt.matrix.at_once, 2);
    // Only after the last parse, as each --hosts row reads the file anew.
    std::remove(file.c_str());
}

TEST(MatrixBudget, ARoundsTimeIsSaidAndAnAutoThatCannotReachAnIntervalSaysSo)
{
    round_rule fixed_rounds;
    // Six more rounds of 68 s are 408 s, or 6.8 min, told as 7. The default rule has its check in
    // the round already timed, so that one does not count towards the six.
    const budget six = budget_of(68, 17, fixed_rounds, 70);
    EXPECT_EQ(six.line, "a round takes about 68 s (17 slots); 6 more take about 7 min");
    EXPECT_EQ(six.warning, "");
    EXPECT_TRUE(six.long_run);
    // With neither check nor warm-up, the round just timed is itself a counted one. Of two rounds
    // one is left, and with one round nothing is, so the second half of the line goes away.
    round_rule one;
    one.check = false;
    one.warmup = 0;
    one.rounds = 2;
    EXPECT_EQ(budget_of(300, 33, one, 300).line, "a round takes about 5 min (33 slots); 1 more takes about 5 min");
    // 300 s still to go is not called long, while the 408 s above are.
    EXPECT_FALSE(budget_of(300, 33, one, 300).long_run);
    one.rounds = 1;
    EXPECT_EQ(budget_of(300, 33, one, 300).line, "a round takes about 5 min (33 slots)");
    round_rule automatic;
    automatic.rounds_auto = true;
    automatic.max_time_s = 300;
    // 100 s of the 300 are spent, and the 200 left hold two rounds of 100 s. That is too few for
    // an interval, so the run would end without one; the warning says so before the time is used
    // up.
    const budget tight = budget_of(100, 30, automatic, 100);
    EXPECT_EQ(tight.line, "a round takes about 100 s (30 slots); --max-time 300 fits about 2 rounds");
    EXPECT_EQ(tight.warning.rfind("--rounds auto: --max-time 300 fits about 2 rounds of 100 s, fewer than the "
                  + std::to_string(MIN_ROUNDS_TO_STOP) + " an interval needs: give --max-time ", 0),
        0u)
        << tight.warning;
    EXPECT_FALSE(tight.long_run); // --max-time's 200 s left
    automatic.max_time_s = 86400;
    // With a day allowed, hundreds of such rounds fit, so the warning goes, but the run may now
    // last long.
    EXPECT_EQ(budget_of(100, 30, automatic, 100).warning, "");
    EXPECT_TRUE(budget_of(100, 30, automatic, 100).long_run);
}

TEST(MatrixTcp, EachSidesLineIsReadAndTheWindowOrLossesAreNoted)
{
    // Each key is prefixed with the side that said it, since both sides may report the same one,
    // as cc here. A line without the prefix is some other output and is ignored.
    const auto words = tcp_words(std::string(TCP_LINE_PREFIX) + "sender rtt_us=40500 retransmits=3 cc=bbr\n"
        + TCP_LINE_PREFIX + "receiver buffer=6291456 cc=bbr\nnot ours=1\n");
    EXPECT_EQ(words.at("sender.rtt_us"), "40500");
    EXPECT_EQ(words.at("receiver.buffer"), "6291456");
    EXPECT_EQ(words.count("not"), 0u);

    // Built by hand to hold just what the notes read: the labels, a throughput for each cell and
    // what TCP said. The contender field joins a TCP entry to its label and speed.
    run_record record;
    record.contenders = {{.label = "a -> b", .baseline_name = "a -> b"}, {.label = "a -> c", .baseline_name = "a -> c"}};
    record.add(0, quantity::throughput, role::whole, 0.15);
    record.add(1, quantity::throughput, role::whole, 0.6);
    cell_tcp window;
    window.contender = 0;
    window.rtt_ms = 40;
    window.rtt_before_ms = 40.1;
    window.window_limited = 0.8;
    // A short round trip and no time spent waiting on a window, so the losses are the only thing
    // left to note for this cell.
    cell_tcp lossy;
    lossy.contender = 1;
    lossy.rtt_ms = 0.05;
    lossy.retransmits = 11000;
    lossy.segments = 2300000;
    lossy.window_limited = 0;
    lossy.congestion = "reno";
    record.tcp = {window, lossy};
    const std::vector<std::string> notes = tcp_notes(record);
    ASSERT_EQ(notes.size(), 2u);
    // The bytes in flight are the speed times the round trip: 0.15 GB/s x 40 ms = 6.0 MB. The 80%
    // is window_limited, 0.8.
    EXPECT_EQ(notes[0], "a -> b: the window, not the link, set the pace: the sender waited on the receiver's window or"
                        " its send buffer 80% of its time; round trip 40.0 ms (40.1 ms before the stream), 6.0 MB in"
                        " flight at 0.15 GB/s: larger socket buffers (net.ipv4.tcp_rmem, net.ipv4.tcp_wmem) would let"
                        " it go faster");
    // 11000 / 2300000 = 0.478%, shown as 0.48%. The congestion control's name is taken from the
    // entry, and the advice on buffers is left out because they did not hold this cell back.
    EXPECT_EQ(notes[1], "a -> c: the link lost segments: 11000 of 2300000 sent again a pass (0.48%), and reno halves"
                        " its window at each loss");
}

} // namespace
