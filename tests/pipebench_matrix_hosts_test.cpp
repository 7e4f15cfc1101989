// pipebench matrix on real hosts: network namespaces on a bridge, each with
// an sshd of the test's own (test_hosts). A host whose link is rate-limited,
// hosts that cannot be reached or lack the programs, cells whose sender never
// comes or dies mid-stream, a stranger at a receiver's port; and afterwards
// nothing of ours running on any host.

#include "support.h"
#include "test_hosts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Each test process its own machine lock, so that matrices run side by side
// and never wait for a run by hand; removed when the process ends.
struct own_lock {
    std::string path = (fs::temp_directory_path() / ("lock-of-test-" + std::to_string(getpid()))).string();
    own_lock() { setenv("PIPEBENCH_LOCK", path.c_str(), 1); }
    ~own_lock() { unlink(path.c_str()); }
} const test_lock;

struct outcome {
    int status; // exit code, or -1 if it did not end by the timeout
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// argv with its output in files, stopped after timeout.
outcome run(const std::vector<std::string>& argv, std::chrono::seconds timeout)
{
    const std::string dir = make_temp_dir();
    const std::string out = dir + "/out";
    const std::string err = dir + "/err";
    std::vector<std::string> shell{"/bin/sh", "-c", "exec \"$@\" >'" + out + "' 2>'" + err + "'", "sh"};
    shell.insert(shell.end(), argv.begin(), argv.end());
    const int status = wait_exit(spawn(shell, {CLOSED, 1, 2}), timeout);
    outcome o{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
    fs::remove_all(dir);
    return o;
}

outcome matrix(const test_hosts& hosts, const std::string& ssh, std::vector<std::string> args,
    std::chrono::seconds timeout = std::chrono::seconds(500))
{
    std::vector<std::string> argv{PIPEBENCH, "matrix", "--ssh", ssh, "--quiet"};
    for (int i = 0; i < hosts.count(); ++i)
        argv.push_back(hosts.address(i));
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, timeout);
}

// What runs in host i's namespace other than its sshd: nothing of a cell may.
std::string leftovers(const test_hosts& hosts)
{
    std::string found;
    for (int i = 0; i < hosts.count(); ++i) {
        const outcome pids = run({"ip", "netns", "pids", hosts.namespace_name(i)}, std::chrono::seconds(20));
        std::istringstream lines(pids.out);
        for (std::string pid; std::getline(lines, pid);) {
            // A zombie has ended; this machine's init may be slow to reap it.
            const std::string stat = slurp("/proc/" + pid + "/stat");
            const std::size_t paren = stat.rfind(')');
            if (paren == std::string::npos || stat.substr(paren + 2, 1) == "Z")
                continue;
            std::string comm = slurp("/proc/" + pid + "/comm");
            while (!comm.empty() && comm.back() == '\n')
                comm.pop_back();
            if (comm != "sshd" && !comm.empty())
                found += "host " + std::to_string(i) + ": " + pid + " " + comm + "; ";
        }
    }
    return found;
}

// The processes of this machine that run ssh to address.
std::string local_ssh_to(const std::string& address)
{
    std::string found;
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        const std::string pid = proc.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string words = slurp(proc.path().string() + "/cmdline");
        for (char& c : words)
            c = c == '\0' ? ' ' : c;
        if (words.rfind("ssh ", 0) == 0 && words.find(" " + address + " ") != std::string::npos)
            found += pid + ": " + words + "; ";
    }
    return found;
}

// An ssh for the run that changes what it runs on one host, written as a
// script: its words are ssh's options, the host and the command.
std::string wrapped_ssh(const test_hosts& hosts, const std::string& name, const std::string& body)
{
    const std::string path = hosts.dir() + "/" + name;
    std::ofstream(path) << "#!/bin/bash\n"
                        << "# The host and the remote command are the last two words.\n"
                        << "host=${@: -2:1}; command=${@: -1}; options=(\"${@:1:$#-2}\")\n"
                        << body << "\n"
                        << "exec " << hosts.ssh_command() << " \"${options[@]}\" \"$host\" \"$command\"\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

const json& cell(const json& doc, const std::string& from, const std::string& to)
{
    for (const json& c : doc["cells"])
        if (c["from"] == from && c["to"] == to)
            return c;
    throw std::runtime_error("no cell " + from + " -> " + to);
}

TEST(MatrixHosts, ASlowHostsRowAndColumnAreSlowAndItAloneIsBlamed)
{
    test_hosts hosts(3);
    if (!hosts.unavailable().empty())
        GTEST_SKIP() << hosts.unavailable();
    ASSERT_EQ(hosts.failure(), "");
    const std::string dir = hosts.dir();
    // 4 gbit/s is 0.5 GB/s, about half what a free link carries here: a cell
    // of it takes about 7 s. The fewest rounds that give intervals, no more.
    ASSERT_EQ(hosts.limit(2, "4gbit"), "");

    const outcome m = matrix(hosts, hosts.ssh_command(),
        {"--no-check", "--warmup", "0", "--rounds", "6", "--json", dir + "/slow.json", "--svg", dir + "/slow.svg"});
    ASSERT_EQ(m.status, 0) << m.out << m.err;
    const json doc = json::parse(slurp(dir + "/slow.json"));
    ASSERT_EQ(doc["hosts"].size(), 3u);
    for (const json& h : doc["hosts"]) {
        EXPECT_EQ(h["state"], "ok");
        EXPECT_EQ(h["version"], doc["versions"]["pipebench"].get<std::string>().insert(0, "pipebench "));
    }
    const std::string a = hosts.address(0), b = hosts.address(1), c = hosts.address(2);
    const double fast = std::min(cell(doc, a, b)["median"].get<double>(), cell(doc, b, a)["median"].get<double>());
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{a, c}, {b, c}, {c, a}, {c, b}}) {
        const json& slow = cell(doc, from, to);
        ASSERT_EQ(slow["state"], "ok") << from << " -> " << to;
        // The bucket holds it under its rate, and well under the free links.
        EXPECT_LT(slow["median"].get<double>(), 0.5 * 1.05) << from << " -> " << to;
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
    if (!hosts.unavailable().empty())
        GTEST_SKIP() << hosts.unavailable();
    ASSERT_EQ(hosts.failure(), "");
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
    EXPECT_EQ(installed.out, b + ": copied 7 files (pipefill, pipedrain, pipebench and its helpers) to " + there + "; "
            + there + "/bin/pipebench answers pipebench " + PIPEBENCH_VERSION_TEXT + ", and ssh's PATH there finds it\n")
        << installed.err;

    const outcome m = matrix(hosts, hosts.ssh_command(), {"--no-check", "--rounds", "1", "--warmup", "0", "--json", dir + "/m.json"});
    EXPECT_EQ(m.status, 0) << m.out << m.err;
    const json doc = json::parse(slurp(dir + "/m.json"));
    const std::string a = hosts.address(0);
    EXPECT_EQ(cell(doc, a, b)["state"], "ok") << cell(doc, a, b).dump();
    EXPECT_EQ(cell(doc, b, a)["state"], "ok") << cell(doc, b, a).dump();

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

TEST(MatrixHosts, HostsAndCellsThatFailAreMarkedAndTheRestIsMeasured)
{
    test_hosts hosts(5);
    if (!hosts.unavailable().empty())
        GTEST_SKIP() << hosts.unavailable();
    ASSERT_EQ(hosts.failure(), "");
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
        "  to=${command#pipebench send }; exec 3<>/dev/tcp/${to%:*}/${to##*:}; sleep 0.2; exec 3>&-\n"
        "fi\n"
        "if [[ $command == 'pipebench send '* && $host == " + b + " ]]; then\n"
        "  command=\"exec 3<&0; pipebench send $to <&3 & s=\\$!; sleep 1; pkill -KILL -P \\$s -x pipefill; wait \\$s\"\n"
        "fi");
    const std::string dir = hosts.dir();
    const outcome m = matrix(hosts, ssh, {"--no-check", "--rounds", "1", "--cell-timeout", "15", "--json", dir + "/m.json"});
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
    if (!hosts.unavailable().empty())
        GTEST_SKIP() << hosts.unavailable();
    ASSERT_EQ(hosts.failure(), "");
    const std::string a = hosts.address(0), b = hosts.address(1);
    const std::string ssh = wrapped_ssh(hosts, "injecting-ssh",
        "if [[ $command == 'pipebench send '* && $host == " + a + " ]]; then\n"
        "  to=${command#pipebench send }\n"
        "  " + hosts.ssh_command() + " " + a + " \"head -c 3355443200 /dev/zero >/dev/tcp/${to%:*}/${to##*:}\" &\n"
        "  sleep 0.5\n"
        "fi");
    const std::string dir = hosts.dir();
    const outcome m = matrix(hosts, ssh, {"--rounds", "1", "--json", dir + "/m.json"}, std::chrono::seconds(300));
    EXPECT_EQ(m.status, 0) << m.out << m.err;
    const json doc = json::parse(slurp(dir + "/m.json"));
    for (const json& check : doc["checks"])
        EXPECT_EQ(check["outcome"], "ok, exact") << check.dump();
    EXPECT_EQ(cell(doc, a, b)["state"], "ok") << cell(doc, a, b).dump();
    EXPECT_EQ(cell(doc, b, a)["state"], "ok");
    // The connection each host's cells shared is gone with the matrix.
    EXPECT_EQ(local_ssh_to(a) + local_ssh_to(b), "");
    std::string left = leftovers(hosts);
    for (int tries = 0; tries < 100 && !left.empty(); ++tries) {
        usleep(100 * 1000);
        left = leftovers(hosts);
    }
    EXPECT_EQ(left, "");
}

// A host whose pipebench never answers is given up on at the preflight's
// limit: its ssh here and all it started there end with it, and the matrix
// goes on to say so. One host under two names is a mistake before any cell.
TEST(MatrixHosts, APreflightThatHangsLeavesNothingAndOneHostTwiceIsRefused)
{
    test_hosts hosts(2);
    if (!hosts.unavailable().empty())
        GTEST_SKIP() << hosts.unavailable();
    ASSERT_EQ(hosts.failure(), "");
    const std::string a = hosts.address(0), b = hosts.address(1);
    const std::string ssh = wrapped_ssh(hosts, "hanging-ssh",
        "if [[ $host == " + b + " ]]; then command=${command//'pipebench --version'/'sleep 1000'}; fi");
    const outcome m = matrix(hosts, ssh, {"--rounds", "1"}, std::chrono::seconds(120));
    EXPECT_EQ(m.status, 1) << m.out << m.err;
    EXPECT_NE(m.err.find("pipebench: matrix: " + b + ": unreachable: no answer within 30 s\n"), std::string::npos) << m.err;
    EXPECT_EQ(local_ssh_to(b), "");
    // The host ends what the preflight started once the channel has gone.
    std::string left = leftovers(hosts);
    for (int tries = 0; tries < 50 && !left.empty(); ++tries) {
        usleep(100 * 1000);
        left = leftovers(hosts);
    }
    EXPECT_EQ(left, "");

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
    if (!hosts.unavailable().empty())
        GTEST_SKIP() << hosts.unavailable();
    ASSERT_EQ(hosts.failure(), "");
    std::vector<std::string> argv{PIPEBENCH, "matrix", "--ssh", hosts.ssh_command(), "--quiet", "--rounds", "50",
        hosts.address(0), hosts.address(1)};
    const pid_t run = spawn(argv, {CLOSED, CLOSED, CLOSED});
    // Until a cell runs: a receive side on one host, a send side on the other.
    bool running = false;
    for (int tries = 0; tries < 300 && !running; ++tries) {
        usleep(100 * 1000);
        running = leftovers(hosts).find("pipedrain") != std::string::npos
            || leftovers(hosts).find("blockcheck") != std::string::npos;
    }
    ASSERT_TRUE(running) << "no cell started";
    kill(run, SIGINT);
    const int status = wait_exit(run, std::chrono::seconds(60));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
    // Nothing of ssh here: no session, no shared connection.
    EXPECT_EQ(local_ssh_to(hosts.address(0)) + local_ssh_to(hosts.address(1)), "");
    // The hosts end their side once its ssh has gone: give them a moment.
    std::string left = leftovers(hosts);
    for (int tries = 0; tries < 50 && !left.empty(); ++tries) {
        usleep(100 * 1000);
        left = leftovers(hosts);
    }
    EXPECT_EQ(left, "");
    for (const char* dir : {"/tmp", "/dev/shm"})
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_NE(e.path().filename().string().rfind("pipebench-" + std::to_string(run) + "-", 0), 0u) << e.path();
}

} // namespace
