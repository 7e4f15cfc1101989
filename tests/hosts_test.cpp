// Test hosts (test_hosts, hosts.sh) end to end: three hosts reached over ssh
// with the programs on their PATH, a cell between two of them with each side
// over ssh as a matrix runs it, the end of a side when its ssh is killed, a
// host limited, stopped and bare; and nothing of them left afterwards.

#include "report_line.h"
#include "support.h"
#include "test_hosts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct outcome {
    int status; // the exit code, 128 + a signal, or -1 for not ended by the timeout
    std::string out;
    std::string err;
};

int exit_code(int status)
{
    return status < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

outcome run(const std::vector<std::string>& argv, std::chrono::seconds timeout = 60s)
{
    pipe_ends out;
    pipe_ends err;
    const pid_t pid = spawn(argv, {CLOSED, out.write, err.write}, spawn_mode::detached);
    out.close_write();
    err.close_write();
    const std::optional<std::string> said = read_until_end(out.read, timeout);
    const std::optional<std::string> complained = read_until_end(err.read, 10s);
    return {exit_code(wait_exit(pid, 10s)), said.value_or(""), complained.value_or("")};
}

// The processes in a namespace running program.
std::vector<pid_t> running_in(const std::string& ns, const std::string& program)
{
    const std::string wanted = fs::canonical(program).string();
    std::vector<pid_t> found;
    std::istringstream pids(run({"/usr/sbin/ip", "netns", "pids", ns}).out);
    for (pid_t pid = 0; pids >> pid;) {
        std::error_code error;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string() == wanted)
            found.push_back(pid);
    }
    return found;
}

// A side of a cell over ssh, its standard input held open as the ssh channel
// that the host's side watches.
struct remote_side {
    // Given the cell's secret first, as a matrix gives it.
    explicit remote_side(const std::vector<std::string>& argv)
        : pid(spawn(argv, {in.read, out.write, err.write}, spawn_mode::detached))
    {
        in.close_read();
        out.close_write();
        err.close_write();
        const std::string secret = "00112233445566778899aabbccddeeff\n";
        write_or_throw(in.write, secret.data(), secret.size());
    }
    ~remote_side()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            wait_exit(pid, 10s);
        }
    }
    int finish()
    {
        const int status = exit_code(wait_exit(pid, 120s));
        pid = -1;
        return status;
    }
    pipe_ends in;
    pipe_ends out;
    pipe_ends err;
    pid_t pid;
};

int port_of(remote_side& side)
{
    const auto lines = read_lines(side.out.read, 1, 30s);
    return lines ? std::atoi(lines->front().c_str()) : 0;
}

TEST(TestHosts, ThreeHostsCarryACellAndLeaveNothing)
{
    std::string dir;
    std::vector<std::string> namespaces;
    {
        test_hosts hosts(3, {HOSTLINK_CELL});
        if (!hosts.unavailable().empty())
            GTEST_SKIP() << hosts.unavailable();
        ASSERT_EQ(hosts.failure(), "");
        dir = hosts.dir();
        for (int i = 0; i < hosts.count(); ++i) {
            namespaces.push_back(hosts.namespace_name(i));
            const outcome version = run(hosts.ssh(i, "pipebench --version"));
            EXPECT_EQ(version.status, 0) << hosts.address(i) << ": " << version.err;
            EXPECT_EQ(version.out.rfind("pipebench ", 0), 0u) << version.out;
        }

        // Host 0 to host 1: the stream between the two, this machine only starting them.
        remote_side receive(hosts.ssh(1, "hostlink_cell receive " + hosts.address(1) + " " + hosts.address(0) + " 30"));
        const int port = port_of(receive);
        ASSERT_GT(port, 0) << read_until_end(receive.err.read, 10s).value_or("");
        remote_side send(hosts.ssh(0, "hostlink_cell send " + hosts.address(1) + ":" + std::to_string(port)));
        EXPECT_EQ(send.finish(), 0) << read_until_end(send.err.read, 10s).value_or("");
        EXPECT_EQ(receive.finish(), 0) << read_until_end(receive.err.read, 10s).value_or("");
        const std::string report = read_until_end(receive.out.read, 10s).value_or("");
        EXPECT_TRUE(parse_report(report)) << report;

        // The controlling side gone mid-stream: with receive's ssh killed, the
        // drain on host 2 ends too. This machine sends a little and holds on.
        remote_side held(hosts.ssh(2, "hostlink_cell receive " + hosts.address(2) + " " + hosts.bridge_address() + " 30"));
        const int held_port = port_of(held);
        ASSERT_GT(held_port, 0);
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in there{};
        there.sin_family = AF_INET;
        there.sin_port = htons(static_cast<std::uint16_t>(held_port));
        inet_pton(AF_INET, hosts.address(2).c_str(), &there.sin_addr);
        ASSERT_EQ(connect(s, reinterpret_cast<const sockaddr*>(&there), sizeof there), 0);
        // This machine is the cell's sender here: the secret, then a little of a stream.
        const std::string some = "00112233445566778899aabbccddeeff\n" + std::string(1000, '\0');
        write_or_throw(s, some.data(), some.size());
        for (int tries = 0; tries < 500 && running_in(namespaces[2], PIPEDRAIN).empty(); ++tries)
            std::this_thread::sleep_for(20ms);
        ASSERT_FALSE(running_in(namespaces[2], PIPEDRAIN).empty());
        kill(held.pid, SIGKILL);
        held.finish();
        for (int tries = 0; tries < 500 && !running_in(namespaces[2], PIPEDRAIN).empty(); ++tries)
            std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(running_in(namespaces[2], PIPEDRAIN).empty());
        close(s);
    }

    const std::string left = run({"/usr/sbin/ip", "netns", "list"}).out;
    for (const std::string& ns : namespaces)
        EXPECT_EQ(left.find(ns), std::string::npos) << left;
    for (const fs::path& proc : process_dirs()) {
        std::ifstream cmdline(proc / "cmdline");
        std::string words;
        std::getline(cmdline, words, '\n');
        EXPECT_EQ(words.find(dir), std::string::npos) << proc << ": " << words;
    }
    EXPECT_FALSE(fs::exists(dir));
}

TEST(TestHosts, AHostCanBeLimitedStoppedAndBare)
{
    test_hosts hosts(2);
    if (!hosts.unavailable().empty())
        GTEST_SKIP() << hosts.unavailable();
    ASSERT_EQ(hosts.failure(), "");
    const std::string ns = hosts.namespace_name(0);
    // The bridge's side of host 0's link: pbTAGv0 beside namespace pbTAGh0.
    const std::string outer = ns.substr(0, ns.size() - 2) + "v0";
    // Inside the namespace and on the bridge's side.
    const auto qdiscs = [&] {
        return std::vector<std::string>{
            run({"/usr/sbin/ip", "netns", "exec", ns, "tc", "qdisc", "show", "dev", "eth0"}).out,
            run({"/usr/sbin/tc", "qdisc", "show", "dev", outer}).out};
    };

    ASSERT_EQ(hosts.limit(0, "2gbit"), "");
    for (const std::string& shown : qdiscs())
        EXPECT_NE(shown.find("tbf 8"), std::string::npos) << shown;
    for (const std::string& shown : qdiscs())
        EXPECT_NE(shown.find(" rate 2Gbit "), std::string::npos) << shown;
    ASSERT_EQ(hosts.limit(0, "off"), "");
    for (const std::string& shown : qdiscs())
        EXPECT_EQ(shown.find("tbf"), std::string::npos) << shown;
    EXPECT_NE(hosts.limit(0, "fast"), "");
    EXPECT_NE(hosts.limit(5, "1gbit"), "");

    ASSERT_EQ(hosts.bare(1), "");
    EXPECT_EQ(run(hosts.ssh(1, "pipebench --version")).status, 127);
    EXPECT_EQ(run(hosts.ssh(1, "echo here")).out, "here\n");

    ASSERT_EQ(hosts.stop(0), "");
    const outcome stopped = run(hosts.ssh(0, "echo here"));
    EXPECT_EQ(stopped.status, 255) << stopped.out << stopped.err;
    EXPECT_EQ(run(hosts.ssh(1, "echo here")).out, "here\n");
}

} // namespace
