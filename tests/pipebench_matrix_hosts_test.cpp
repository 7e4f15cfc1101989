// pipebench matrix on real hosts: network namespaces on a bridge, each with
// an sshd of the test's own (test_hosts). A host whose link is rate-limited,
// hosts that cannot be reached or lack the programs, cells whose sender never
// comes or dies mid-stream, a stranger at a receiver's port; and afterwards
// nothing of ours running on any host.

#include "matrix_hosts_support.h"

#include "analysis/at_once_reading.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

using namespace matrix_hosts;

// The cells a -> b and b -> a were measured.
void expect_measured_both_ways(const json& doc, const std::string& a, const std::string& b)
{
    for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, a}})
        EXPECT_EQ(cell(doc, from, to)["state"], "ok") << from << " -> " << to << ": " << cell(doc, from, to).dump();
}

TEST(MatrixHosts, ASlowHostsRowAndColumnAreSlowAndItAloneIsBlamed)
{
    test_hosts hosts(3);
    REQUIRE_TEST_HOSTS(hosts);
    const std::string dir = hosts.dir();
    // 4 gbit/s is 0.5 GB/s, about half what a free link carries here: a cell
    // of it takes about 7 s. Where processors are few or busy (two, with
    // other tests beside), a free link carries less: then half of what one
    // carried in a first pass, so that the slow host stays the slow one.
    const free_rates free = free_rates_between(hosts, 0, 1);
    ASSERT_EQ(free.failure, "");
    const double limit = std::min(0.5, free.slower() / 2); // GB/s
    ASSERT_EQ(hosts.limit(2, std::to_string(static_cast<long>(limit * 8000)) + "mbit"), "");
    // The fewest rounds that give intervals, no more.

    const outcome m = matrix(hosts, hosts.ssh_command(),
        {"--no-check", "--no-link-ceiling", "--warmup", "0", "--rounds", "6", "--json", dir + "/slow.json", "--svg", dir + "/slow.svg"});
    ASSERT_EQ(m.status, 0) << m.out << m.err;
    const json doc = json::parse(slurp(dir + "/slow.json"));
    ASSERT_EQ(doc["hosts"].size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const json& h = doc["hosts"][static_cast<std::size_t>(i)];
        EXPECT_EQ(h["state"], "ok");
        EXPECT_EQ(h["version"], doc["version"].get<std::string>().insert(0, "pipebench "));
        // Each host's machine by the name it gives itself.
        EXPECT_EQ(h["machine"]["name"], hosts.namespace_name(i));
    }
    const std::string a = hosts.address(0), b = hosts.address(1), c = hosts.address(2);
    const double fast = std::min(cell(doc, a, b)["median"].get<double>(), cell(doc, b, a)["median"].get<double>());
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{a, c}, {b, c}, {c, a}, {c, b}}) {
        const json& slow = cell(doc, from, to);
        ASSERT_EQ(slow["state"], "ok") << from << " -> " << to;
        // The bucket holds it under its rate, and well under the free links.
        EXPECT_LT(slow["median"].get<double>(), limit * 1.05) << from << " -> " << to;
        EXPECT_LT(slow["ci_high"].get<double>(), cell(doc, a, b)["ci_low"].get<double>());
        EXPECT_LT(slow["median"].get<double>(), 0.8 * fast);
    }
    // The blame names the slow host, each way, and no other.
    EXPECT_NE(m.out.find(c + ": slow as sender"), std::string::npos) << m.out;
    EXPECT_NE(m.out.find(c + ": slow as receiver"), std::string::npos) << m.out;
    EXPECT_EQ(m.out.find(a + ": slow as"), std::string::npos) << m.out;
    EXPECT_EQ(m.out.find(b + ": slow as"), std::string::npos) << m.out;

    // Its bytes checked on the hosts: AStreamInjectedFromTheSendersHostIsNotTheCell;
    // two matrices compared cell by cell: Compare.TwoMatricesMeetCellByCell.
    EXPECT_EQ(run({"xmllint", "--noout", dir + "/slow.svg"}, std::chrono::seconds(30)).status, 0);
    EXPECT_EQ(run({"rsvg-convert", "-o", dir + "/slow.png", dir + "/slow.svg"}, std::chrono::seconds(30)).status, 0);
    const std::string svg = slurp(dir + "/slow.svg");
    EXPECT_NE(svg.find(c + ": slow as receiver"), std::string::npos);
    EXPECT_EQ(leftovers(hosts), "");
}

// A host with nothing installed: pipebench install, from an install of this
// build as a person's would be, copies it there and says what it did, and the
// cells to and from that host then work.
TEST(MatrixHosts, InstallGetsAHostWithNothingInstalledToAWorkingCell)
{
    test_hosts hosts(2);
    REQUIRE_TEST_HOSTS(hosts);
    ASSERT_EQ(hosts.bare(1), "");
    const std::string dir = hosts.dir();
    const std::string here = dir + "/here";
    const outcome installed_here = run({"cmake", "--install", BUILD_DIR, "--prefix", here}, std::chrono::seconds(120));
    ASSERT_EQ(installed_here.status, 0) << installed_here.err;
    const std::string b = hosts.address(1);
    const std::string there = dir + "/h1/bare";

    const outcome before = matrix(hosts, hosts.ssh_command(), {"--no-check", "--rounds", "1", "--warmup", "0"});
    EXPECT_NE(before.err.find(b + ": not installed"), std::string::npos) << before.err;

    const outcome installed = run({here + "/bin/pipebench", "install", "--ssh", hosts.ssh_command(), "--prefix", there, b},
        std::chrono::seconds(120));
    EXPECT_EQ(installed.status, 0) << installed.out << installed.err;
    EXPECT_EQ(installed.out, b + ": copied 9 files (pipefill, pipedrain, pipebench and its helpers) to " + there + "; "
            + there + "/bin/pipebench answers pipebench " + PIPEBENCH_VERSION_TEXT + ", and ssh's PATH there finds it\n")
        << installed.err;

    const outcome m = matrix(hosts, hosts.ssh_command(), {"--no-check", "--rounds", "1", "--warmup", "0", "--json", dir + "/m.json"});
    EXPECT_EQ(m.status, 0) << m.out << m.err;
    const json doc = json::parse(slurp(dir + "/m.json"));
    const std::string a = hosts.address(0);
    expect_measured_both_ways(doc, a, b);

    // Where ssh's PATH does not reach, it says so and fails.
    const outcome elsewhere = run({here + "/bin/pipebench", "install", "--ssh", hosts.ssh_command(), "--prefix",
                                      dir + "/h1/elsewhere", b},
        std::chrono::seconds(120));
    EXPECT_EQ(elsewhere.status, 1);
    EXPECT_NE(elsewhere.err.find("but ssh's PATH there finds " + there + "/bin/pipebench: put " + dir
                  + "/h1/elsewhere/bin first on it"),
        std::string::npos)
        << elsewhere.err;
    EXPECT_EQ(leftovers(hosts), "");
}

// README's "Host to host, step by step", followed once on hosts that have
// keys but whose host keys this machine does not know yet, and nothing
// installed: install says how to make a key known in the file that the given
// ssh configuration reads, that makes it work, and the grid follows.
TEST(MatrixHosts, TheStepsFromKeysToAGrid)
{
    test_hosts hosts(2);
    REQUIRE_TEST_HOSTS(hosts);
    ASSERT_EQ(hosts.bare(0), "");
    ASSERT_EQ(hosts.bare(1), "");
    const std::string dir = hosts.dir();
    // The hosts' configuration, but with a known-hosts file of its own, empty.
    const std::string known = dir + "/steps_known_hosts";
    std::ofstream(known).close();
    std::istringstream lines(slurp(dir + "/ssh_config"));
    std::ofstream config(dir + "/steps_config");
    for (std::string line; std::getline(lines, line);)
        config << (line.find("UserKnownHostsFile") != std::string::npos ? "    UserKnownHostsFile " + known : line)
               << "\n";
    config.close();
    const std::string ssh = "ssh -F " + dir + "/steps_config";
    const std::string here = dir + "/here";
    const outcome installed_here = run({"cmake", "--install", BUILD_DIR, "--prefix", here}, std::chrono::seconds(120));
    ASSERT_EQ(installed_here.status, 0) << installed_here.err;
    const std::string a = hosts.address(0), b = hosts.address(1);

    // The host keys are not known yet: install fails, naming the file to add them to.
    const auto install = [&] {
        return run({here + "/bin/pipebench", "install", "--ssh", ssh, "--prefix", dir + "/h0/bare", a},
            std::chrono::seconds(120));
    };
    const outcome unknown = install();
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("Host key verification failed.: this machine does not know " + a
                  + "'s host key: check its fingerprint and add it to " + known + " (ssh-keyscan " + a + " >> "
                  + known + ", or ssh " + a + " once and answer yes)"),
        std::string::npos)
        << unknown.err;
    // The matrix says the same of both.
    const outcome grid_unknown = matrix(hosts, ssh, {"--no-check", "--rounds", "1", "--warmup", "0"});
    EXPECT_EQ(grid_unknown.status, 1);
    EXPECT_NE(grid_unknown.err.find("ssh-keyscan " + b + " >> " + known), std::string::npos) << grid_unknown.err;

    // As the hint says, then install to each host, on the PATH its sshd gives.
    const outcome scanned = run({"/bin/sh", "-c", "ssh-keyscan -t ed25519 \"$1\" \"$2\" >> \"$3\"", "sh", a, b, known},
        std::chrono::seconds(60));
    ASSERT_EQ(scanned.status, 0) << scanned.err;
    const outcome first = install();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find(", and ssh's PATH there finds it"), std::string::npos) << first.out << first.err;
    const outcome second = run({here + "/bin/pipebench", "install", "--ssh", ssh, "--prefix", dir + "/h1/bare", b},
        std::chrono::seconds(120));
    EXPECT_EQ(second.status, 0) << second.err;

    const outcome grid = matrix(hosts, ssh, {"--no-check", "--rounds", "1", "--warmup", "0", "--json", dir + "/steps.json"});
    EXPECT_EQ(grid.status, 0) << grid.out << grid.err;
    const json doc = json::parse(slurp(dir + "/steps.json"));
    expect_measured_both_ways(doc, a, b);
    EXPECT_EQ(leftovers(hosts), "");
}

TEST(MatrixHosts, HostsAndCellsThatFailAreMarkedAndTheRestIsMeasured)
{
    test_hosts hosts(5);
    REQUIRE_TEST_HOSTS(hosts);
    ASSERT_EQ(hosts.stop(3), "");
    ASSERT_EQ(hosts.bare(4), "");
    const std::string a = hosts.address(0), b = hosts.address(1), c = hosts.address(2);
    // a's sender never comes for c: c's receiver waits until the cell's
    // deadline. b's pipefill is killed partway: b -> a and b -> c carry a
    // short stream (its send, in the background, takes the channel as its
    // input, where the secret comes). A stranger (this machine) knocks at
    // every receiver first.
    const std::string ssh = wrapped_ssh(hosts, "faulty-ssh",
        "if [[ $command == 'pipebench send " + c + ":'* && $host == " + a + " ]]; then exec sleep 600; fi\n"
        "if [[ $command == 'pipebench send '* ]]; then\n"
        "  to=${command#pipebench send }; to=${to%% *}; exec 3<>/dev/tcp/${to%:*}/${to##*:}; sleep 0.2; exec 3>&-\n"
        "fi\n"
        "if [[ $command == 'pipebench send '* && $host == " + b + " ]]; then\n"
        "  command=\"exec 3<&0; pipebench send $to <&3 & s=\\$!; sleep 1; pkill -KILL -P \\$s -x pipefill; wait \\$s\"\n"
        "fi");
    const std::string dir = hosts.dir();
    const outcome m = matrix(hosts, ssh, {"--no-check", "--no-link-ceiling", "--rounds", "1", "--cell-timeout", "15", "--json", dir + "/m.json"});
    EXPECT_EQ(m.status, 1) << m.out << m.err;
    const json doc = json::parse(slurp(dir + "/m.json"));
    EXPECT_EQ(doc["hosts"][3]["state"], "unreachable");
    EXPECT_EQ(doc["hosts"][4]["state"], "not installed");
    EXPECT_EQ(cell(doc, a, c)["state"], "timeout");
    EXPECT_EQ(cell(doc, b, a)["state"], "failed");
    EXPECT_EQ(cell(doc, b, c)["state"], "failed");
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{a, b}, {c, a}, {c, b}})
        EXPECT_EQ(cell(doc, from, to)["state"], "ok") << from << " -> " << to << ": " << cell(doc, from, to).dump();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cell(doc, hosts.address(i), hosts.address(3))["state"], "unreachable");
        EXPECT_EQ(cell(doc, hosts.address(4), hosts.address(i))["state"], "not installed");
    }
    EXPECT_NE(m.err.find("matrix: " + hosts.address(3) + ": unreachable"), std::string::npos) << m.err;
    EXPECT_NE(m.out.find("timeout"), std::string::npos) << m.out;
    EXPECT_EQ(leftovers(hosts), "");
}

// Another user on the sending host connects from its address before the
// cell's sender, with the whole stream's length of zeros: the receiver takes
// only the connection that gives the cell's secret, so the check finds the
// stream exact and the round times the real one.
TEST(MatrixHosts, AStreamInjectedFromTheSendersHostIsNotTheCell)
{
    test_hosts hosts(2);
    REQUIRE_TEST_HOSTS(hosts);
    const std::string a = hosts.address(0), b = hosts.address(1);
    const std::string ssh = wrapped_ssh(hosts, "injecting-ssh",
        "if [[ $command == 'pipebench send '* && $host == " + a + " ]]; then\n"
        "  to=${command#pipebench send }; to=${to%% *}\n"
        "  " + hosts.ssh_command() + " " + a + " \"head -c 3355443200 /dev/zero >/dev/tcp/${to%:*}/${to##*:}\" &\n"
        "  sleep 0.5\n"
        "fi");
    const std::string dir = hosts.dir();
    const outcome m = matrix(hosts, ssh, {"--rounds", "1", "--json", dir + "/m.json"}, std::chrono::seconds(300));
    EXPECT_EQ(m.status, 0) << m.out << m.err;
    const json doc = json::parse(slurp(dir + "/m.json"));
    for (const json& check : doc["checks"])
        EXPECT_EQ(check["outcome"], "ok, exact") << check.dump();
    expect_measured_both_ways(doc, a, b);
    // The connection each host's cells shared is gone with the matrix.
    EXPECT_EQ(local_ssh_to_any(hosts), "");
    EXPECT_EQ(settled_leftovers(hosts, 100), "");
}

// Sixteen silent connections from the sender's own address, each opened again
// as the receiver drops it (until the receiver stops listening), and the cell's
// own sender three seconds late: the receiver reads them all at once, takes the
// sender, and the cell is measured with the flood noted. Taken one at a time,
// five seconds each, the sender would wait past the receiver's minute. The
// hosts come from an inventory, whose names for them are what the matrix calls
// them, while ssh goes to their addresses.
TEST(MatrixHosts, SilentConnectionsFromTheSendersAddressDoNotHoldTheCellOff)
{
    test_hosts hosts(2);
    REQUIRE_TEST_HOSTS(hosts);
    const std::string a = hosts.address(0), b = hosts.address(1);
    const std::string ssh = wrapped_ssh(hosts, "flooding-ssh",
        "if [[ $command == 'pipebench send '* && $host == " + a + " ]]; then\n"
        "  to=${command#pipebench send }; to=${to%% *}\n"
        "  " + hosts.ssh_command() + " " + a + " 'for i in $(seq 16); do"
        " (while ((SECONDS < 90)); do exec 3<>/dev/tcp/'\"${to%:*}/${to##*:}\"' || break; read -t 8 -u 3 _; exec 3<&-; done) &"
        " done; wait' </dev/null >/dev/null 2>&1 &\n"
        "  sleep 3\n"
        "fi");
    const std::string dir = hosts.dir();
    std::ofstream(dir + "/inventory") << "[lab]\nalpha ansible_host=" << a << "\nbravo ansible_host='" << b << "'\n";
    const outcome m = matrix_over(hosts, {}, ssh, {"--hosts", dir + "/inventory", "--rounds", "1", "--json", dir + "/m.json"},
        std::chrono::seconds(300));
    EXPECT_EQ(m.status, 0) << m.out << m.err;
    const json doc = json::parse(slurp(dir + "/m.json"));
    expect_measured_both_ways(doc, "alpha", "bravo");
    bool noted = false;
    for (const json& note : doc["notes"])
        noted = noted
            || (note.get<std::string>().find("alpha -> bravo: its receiver refused ") == 0
                && note.get<std::string>().find(" that gave no secret") != std::string::npos);
    EXPECT_TRUE(noted) << doc["notes"].dump() << "\n" << m.out;
    EXPECT_EQ(settled_leftovers(hosts, 200), "");
}

// A host whose pipebench never answers is given up on at the preflight's
// limit: its ssh here and all it started there end with it, and the matrix
// goes on to say so. One host under two names is a mistake before any cell.
TEST(MatrixHosts, APreflightThatHangsLeavesNothingAndOneHostTwiceIsRefused)
{
    test_hosts hosts(2);
    REQUIRE_TEST_HOSTS(hosts);
    const std::string a = hosts.address(0), b = hosts.address(1);
    const std::string ssh = wrapped_ssh(hosts, "hanging-ssh",
        "if [[ $host == " + b + " ]]; then command=${command//'pipebench --version'/'sleep 1000'}; fi");
    const outcome m = matrix(hosts, ssh, {"--rounds", "1"}, std::chrono::seconds(120));
    EXPECT_EQ(m.status, 1) << m.out << m.err;
    EXPECT_NE(m.err.find("pipebench: matrix: " + b + ": unreachable: no answer within 30 s\n"), std::string::npos) << m.err;
    EXPECT_EQ(local_ssh_to(b), "");
    // The host ends what the preflight started once the channel has gone.
    EXPECT_EQ(settled_leftovers(hosts, 50), "");

    const outcome twice = run({PIPEBENCH, "matrix", "--ssh", hosts.ssh_command(), "--quiet", a, "root@" + a, b},
        std::chrono::seconds(120));
    EXPECT_EQ(twice.status, 2) << twice.out << twice.err;
    EXPECT_EQ(twice.err.rfind("pipebench: matrix: " + a + " and root@" + a + " are one host: both answer at " + a + "\n", 0),
        0u)
        << twice.err;
    EXPECT_EQ(twice.out, "");
    EXPECT_EQ(leftovers(hosts), "");
}

TEST(MatrixHosts, CtrlCEndsEveryProcessOfTheRunOnEveryHost)
{
    test_hosts hosts(2);
    REQUIRE_TEST_HOSTS(hosts);
    const pid_t run = spawn(matrix_argv(hosts, every_host(hosts), hosts.ssh_command(), {"--rounds", "50"}), {CLOSED, CLOSED, CLOSED});
    // Until a cell runs: a receive side on one host, a send side on the other.
    ASSERT_TRUE(cell_sides_ran(hosts, 1)) << "no cell started";
    kill(run, SIGINT);
    const int status = wait_exit(run, std::chrono::seconds(60));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
    // Nothing of ssh here: no session, no shared connection.
    EXPECT_EQ(local_ssh_to_any(hosts), "");
    // The hosts end their side once its ssh has gone: give them a moment.
    EXPECT_EQ(settled_leftovers(hosts, 50), "");
    for (const char* dir : {"/tmp", "/dev/shm"})
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_NE(e.path().filename().string().rfind("pipebench-" + std::to_string(run) + "-", 0), 0u) << e.path();
}

// Cells at once (four hosts, two a slot) ended by Ctrl+C, by SIGTERM, or
// going on past a host whose network vanishes mid-cell: afterwards no ssh of
// ours runs here, no shared connection, and nothing of a cell on the hosts
// that can still be reached.
TEST(MatrixHosts, SignalsAndAVanishedHostLeaveNoSshOfCellsAtOnce)
{
    const struct {
        const char* name;
        int sig; // 0: host 3's network goes instead
    } cases[] = {{"Ctrl+C", SIGINT}, {"SIGTERM", SIGTERM}, {"a host vanishes", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_hosts hosts(4);
        REQUIRE_TEST_HOSTS(hosts);
        const pid_t run = spawn(matrix_argv(hosts, every_host(hosts), hosts.ssh_command(),
                                    {"--no-link-ceiling", "--rounds", c.sig ? "50" : "1", "--cell-timeout", "10", "--json",
                                        hosts.dir() + "/m.json"}),
            {CLOSED, CLOSED, CLOSED});
        // Until cells run at once: two drains or checkers at a time.
        ASSERT_TRUE(cell_sides_ran(hosts, 2)) << "no two cells at once";
        if (c.sig) {
            kill(run, c.sig);
        } else {
            const outcome down = run_down(hosts, 3);
            ASSERT_EQ(down.status, 0) << down.err;
        }
        const int status = wait_exit(run, std::chrono::seconds(300));
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.sig ? 128 + c.sig : 1);
        EXPECT_EQ(local_ssh_to_any(hosts), "");
        if (!c.sig) {
            // The cells of the vanished host timed out or failed, the others were measured.
            const json doc = json::parse(slurp(hosts.dir() + "/m.json"));
            EXPECT_EQ(cell(doc, hosts.address(0), hosts.address(1))["state"], "ok");
            EXPECT_NE(cell(doc, hosts.address(0), hosts.address(3))["state"], "ok");
        }
        // The hosts still reached end their side once its ssh has gone.
        EXPECT_EQ(settled_leftovers(hosts, 50, c.sig ? -1 : 3), "");
    }
}

// The contender of a matrix's JSON by its label, as the cell "from -> to".
std::string contender_label(const json& doc, std::size_t contender)
{
    return doc["contenders"].at(contender)["label"].get<std::string>();
}

// The one cell measured alone too is the cell label, and the grid's warning
// of it opens so, with TCP's figures of each side (the segments it sent again,
// its window), and is in the text view too.
void expect_alone_cell_told(const json& doc, const outcome& m, const std::string& label, const std::string& opening)
{
    ASSERT_EQ(doc["alone_cells"].size(), 1u) << doc["alone_cells"].dump();
    ASSERT_EQ(contender_label(doc, doc["alone_cells"][0]["contender"].get<std::size_t>()), label)
        << "the cell measured alone is no longer one beside another over the held link";
    ASSERT_TRUE(doc["at_once_warning"].is_string()) << m.out;
    const std::string warning = doc["at_once_warning"];
    EXPECT_EQ(warning.rfind(opening, 0), 0u) << warning;
    const std::size_t alone_tcp = warning.find("TCP alone: "), at_once_tcp = warning.find("; at once: ");
    ASSERT_NE(alone_tcp, std::string::npos) << warning;
    ASSERT_NE(at_once_tcp, std::string::npos) << warning;
    for (const std::size_t side : {alone_tcp, at_once_tcp}) {
        EXPECT_NE(warning.find(" segments sent again a pass", side), std::string::npos) << warning;
        EXPECT_NE(warning.find(", window ", side), std::string::npos) << warning;
    }
    EXPECT_NE(m.out.find("at once: " + warning.substr(0, 40)), std::string::npos) << m.out;
}

// Hosts 2 and 3 behind one link held to about what one cell carries: cells at
// once that both cross it (3 -> 0 beside 2 -> 1, the slot whose second cell
// the matrix also measures alone) each get half of it, and the grid says they
// are slower at once, with what TCP said alone and at once. Where a cell
// alone would take all of the link, two at once take twice as long: held a
// quarter above one cell's rate, which keeps the shared slots short, they
// still read some 1.5x.
TEST(MatrixHosts, CellsAtOnceThatShareAHeldLinkAreSaidToBeSlowerThanAlone)
{
    test_hosts hosts(4, {}, {2, 3});
    REQUIRE_TEST_HOSTS(hosts);
    const std::string dir = hosts.dir();
    // One cell's rate over the link, each way, before it is held.
    const free_rates free = free_rates_between(hosts, 1, 2);
    ASSERT_EQ(free.failure, "");
    const double one_cell = free.slower(); // GB/s
    ASSERT_EQ(hosts.share(std::to_string(static_cast<long>(1.25 * one_cell * 8000)) + "mbit"), "");

    const outcome m = matrix(hosts, hosts.ssh_command(),
        {"--no-check", "--no-link-ceiling", "--warmup", "0", "--rounds", "6", "--json", dir + "/shared.json"});
    ASSERT_EQ(m.status, 0) << m.out << m.err;
    const json doc = json::parse(slurp(dir + "/shared.json"));
    ASSERT_NO_FATAL_FAILURE(expect_alone_cell_told(doc, m, hosts.address(2) + " -> " + hosts.address(1),
        "1 of 1 cells measured alone too were slower at once by 5% or more (up to "));
    const json& alone = doc["alone_cells"][0];
    EXPECT_GT(alone["ci_low"].get<double>(), 1 + AT_ONCE_MARGIN) << alone.dump() << "\n" << m.out;
    const std::string warning = doc["at_once_warning"];
    EXPECT_EQ(warning.find("faster"), std::string::npos) << warning;
    std::printf("one cell %.3f GB/s; at once against alone %.2fx (95%% CI %.2f-%.2f)\n", one_cell,
        alone["ratio"].get<double>(), alone["ci_low"].get<double>(), alone["ci_high"].get<double>());
    EXPECT_EQ(leftovers(hosts), "");
}

// The other way, by a real run: host 2's own link held below one cell's rate
// whenever host 2 sends with no other cell's receiver running (alone), and
// free whenever it sends beside another (an ssh for the run that looks before
// each sender: the hosts are this machine's namespaces, their receivers its
// processes). So the cell 2 -> 1, measured alone too, is faster at once, as a
// cell is that alone meets what it would not beside another (a queue of its
// own to fill, processors of its own to outrun its receiver); the grid says
// so, with what TCP said on each side (here its window alone, which the
// bucket holds).
TEST(MatrixHosts, ACellFasterAtOnceThanAloneIsSaidByARealRun)
{
    test_hosts hosts(4);
    REQUIRE_TEST_HOSTS(hosts);
    const std::string dir = hosts.dir();
    const free_rates free = free_rates_between(hosts, 1, 2);
    ASSERT_EQ(free.failure, "");
    const double one_cell = free.back; // GB/s, 2 -> 1
    // Six tenths of it, in a bucket as hosts.sh makes one.
    const long bytes = static_cast<long>(0.6 * one_cell * 1e9);
    const long burst = std::max(bytes / 1000, 65536L);
    const std::string bucket = "tbf rate " + std::to_string(bytes * 8 / 1000000) + "mbit burst " + std::to_string(burst)
        + " limit " + std::to_string(4 * burst);
    const std::string ns = hosts.namespace_name(2);
    // Only these hosts' receivers: other tests' hosts may be this machine's too.
    std::string addresses;
    for (int i = 0; i < hosts.count(); ++i)
        addresses += (i ? "|" : "") + std::regex_replace(hosts.address(i), std::regex("\\."), "\\.");
    const std::string ssh = wrapped_ssh(hosts, "alone-held-ssh",
        "if [[ $command == 'pipebench send '* ]]; then\n"
        "  sleep 0.3\n"
        "  receivers=$(pgrep -ax pipebench | grep -oE -- ' receive --on (" + addresses + ") ' | sort -u | wc -l)\n"
        "  if [[ $host == " + hosts.address(2) + " && $receivers == 1 ]]; then\n"
        "    ip netns exec " + ns + " tc qdisc replace dev eth0 root " + bucket + "\n"
        "  else\n"
        "    ip netns exec " + ns + " tc qdisc del dev eth0 root 2>/dev/null\n"
        "  fi\n"
        "fi");

    const outcome m = matrix(hosts, ssh,
        {"--no-check", "--no-link-ceiling", "--warmup", "0", "--rounds", "6", "--json", dir + "/held.json"});
    ASSERT_EQ(m.status, 0) << m.out << m.err;
    const json doc = json::parse(slurp(dir + "/held.json"));
    ASSERT_NO_FATAL_FAILURE(expect_alone_cell_told(doc, m, hosts.address(2) + " -> " + hosts.address(1),
        "1 of 1 cells measured alone too were faster at once by 5% or more (down to "));
    const json& alone = doc["alone_cells"][0];
    EXPECT_LT(alone["ci_high"].get<double>(), 1 - AT_ONCE_MARGIN) << alone.dump() << "\n" << m.out;
    const std::string warning = doc["at_once_warning"];
    EXPECT_NE(warning.find("): alone they are not what they are at once (compare what TCP said)"), std::string::npos)
        << warning;
    std::printf("one cell %.3f GB/s, alone held to %s; at once against alone %.2fx (95%% CI %.2f-%.2f)\n%s\n", one_cell,
        bucket.c_str(), alone["ratio"].get<double>(), alone["ci_low"].get<double>(), alone["ci_high"].get<double>(),
        warning.c_str());
    EXPECT_EQ(leftovers(hosts), "");
}

// iperf3 from one host to another, host i's namespace to host j's address: its
// throughput in GB/s (what it received), or -1 and why in said.
double iperf3_gb_s(const test_hosts& hosts, int i, int j, std::string& said)
{
    const std::string port = "5299";
    // Its output to /dev/null: iperf3 ends at once where it cannot write it.
    const pid_t server = spawn({"/bin/sh", "-c", "exec ip netns exec \"$0\" iperf3 -s -1 -B \"$1\" -p \"$2\" >/dev/null 2>&1",
                                   hosts.namespace_name(j), hosts.address(j), port},
        {CLOSED, 1, 2});
    outcome client;
    for (int tries = 0; tries < 20; ++tries) {
        usleep(200 * 1000);
        client = run({"ip", "netns", "exec", hosts.namespace_name(i), "iperf3", "-c", hosts.address(j), "-p", port, "-n",
                         "3355443200", "-J"},
            std::chrono::seconds(120));
        if (client.status == 0 && client.out.find("\"error\"") == std::string::npos)
            break;
    }
    kill(server, SIGTERM);
    wait_exit(server, std::chrono::seconds(10));
    if (client.status != 0) {
        said = client.out + client.err;
        return -1;
    }
    const json doc = json::parse(client.out, nullptr, false);
    if (doc.is_discarded() || !doc.contains("end") || !doc["end"].contains("sum_received")
        || !doc["end"]["sum_received"]["bits_per_second"].is_number()) {
        said = client.out + client.err;
        return -1;
    }
    return doc["end"]["sum_received"]["bits_per_second"].get<double>() / 8e9;
}

// Each cell's link ceiling is what the link carries memory to memory: on a
// link with no rate limit as much as iperf3 gets over it (measured before and
// after the matrix), and where a token bucket holds the link below the pair's
// rate, the cell is at its ceiling and the note says the link limits it.
TEST(MatrixHosts, TheLinkCeilingIsWhatIperf3GetsAndSaysWhenTheLinkLimitsACell)
{
    if (run({"iperf3", "--version"}, std::chrono::seconds(10)).status != 0)
        GTEST_SKIP() << "no iperf3 here (scripts/install-deps installs it)";
    test_hosts hosts(2);
    REQUIRE_TEST_HOSTS(hosts);
    const std::string dir = hosts.dir();
    const std::string a = hosts.address(0), b = hosts.address(1);

    std::vector<double> iperf;
    std::string said;
    iperf.push_back(iperf3_gb_s(hosts, 0, 1, said));
    ASSERT_GT(iperf.back(), 0) << said;
    const outcome free = matrix(hosts, hosts.ssh_command(), {"--no-check", "--warmup", "0", "--rounds", "3", "--json", dir + "/free.json"});
    ASSERT_EQ(free.status, 0) << free.out << free.err;
    iperf.push_back(iperf3_gb_s(hosts, 0, 1, said));
    ASSERT_GT(iperf.back(), 0) << said;
    const json doc = json::parse(slurp(dir + "/free.json"));
    const json& ab = cell(doc, a, b);
    ASSERT_TRUE(ab.contains("link_ceiling")) << ab.dump();
    // A ceiling is the fastest the link went: each side's best, since other
    // work on a busy machine only ever slows a pass, of iperf3's or ours.
    double ceiling_best = 0;
    for (const json& f : doc["figures"])
        if (f["contender"] == ab["link_ceiling_contender"] && f["quantity"] == "throughput")
            for (const json& v : f["values"])
                ceiling_best = std::max(ceiling_best, v.get<double>());
    EXPECT_GE(ceiling_best, 0.9 * std::max(iperf[0], iperf[1]))
        << "iperf3 " << iperf[0] << " and " << iperf[1] << " GB/s\n" << free.out;
    EXPECT_NE(free.out.find("link or pair:"), std::string::npos) << free.out;
    std::printf("link ceiling %.3f GB/s; iperf3 %.3f and %.3f GB/s; the cell %.3f GB/s\n", ab["link_ceiling"].get<double>(),
        iperf[0], iperf[1], ab["median"].get<double>());

    // 3 gbit/s is 0.375 GB/s, below what the pair makes of a free link here.
    ASSERT_EQ(hosts.limit(1, "3gbit"), "");
    const outcome held = matrix(hosts, hosts.ssh_command(), {"--no-check", "--warmup", "0", "--rounds", "2", "--json", dir + "/held.json"});
    ASSERT_EQ(held.status, 0) << held.out << held.err;
    const json limited = json::parse(slurp(dir + "/held.json"));
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{a, b}, {b, a}}) {
        const json& c = cell(limited, from, to);
        ASSERT_TRUE(c.contains("share_of_link")) << c.dump();
        EXPECT_GE(c["share_of_link"].get<double>(), 0.9) << from << " -> " << to << "\n" << held.out;
        EXPECT_EQ(c["limited_by"], "link");
        EXPECT_NE(held.out.find(from + " -> " + to + ": "), std::string::npos);
    }
    EXPECT_NE(held.out.find(": the link limits it"), std::string::npos) << held.out;
    EXPECT_EQ(held.out.find("the pair, not the link, limits it"), std::string::npos) << held.out;
    EXPECT_EQ(leftovers(hosts), "");
}

} // namespace
