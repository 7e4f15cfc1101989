// One cell between hosts, both sides as real processes on loopback: the port
// line, the drain's report or the checker's verdict, a peer of the wrong
// address refused, and the ends that stop a side: no connection, standard
// input closed (the ssh channel gone), a signal, a sender killed mid-stream.

#include "block_stream.h"
#include "check_words.h"
#include "hosts/hostlink.h"
#include "report_line.h"
#include "support.h"
#include "write_all.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

int exit_code(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// The secret both sides of a test's cell are given, as the matrix gives its own.
const std::string SECRET = "0123456789abcdef0123456789abcdef";

// hostlink_cell with a pipe on each standard descriptor, given the cell's
// secret as a matrix gives it: the first line of standard input, which then
// stays open, as an ssh channel does, until close_input.
class cell {
public:
    explicit cell(std::vector<std::string> args, const std::string& secret = SECRET + "\n")
    {
        args.insert(args.begin(), HOSTLINK_CELL);
        pid_ = spawn(args, {in_.read, out_.write, err_.write}, spawn_mode::detached);
        in_.close_read();
        out_.close_write();
        err_.close_write();
        // A child that refuses its words ends before it reads its secret:
        // its status and message are the test's, not a broken pipe here.
        signal(SIGPIPE, SIG_IGN);
        if (!secret.empty())
            if (const int error = write_all(in_.write, secret.data(), secret.size()); error != 0 && error != EPIPE)
                throw std::system_error(error, std::generic_category(), "write");
    }
    ~cell()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait_exit(pid_, 10s);
        }
    }
    cell(const cell&) = delete;
    cell& operator=(const cell&) = delete;

    pid_t pid() const { return pid_; }
    int out() const { return out_.read; }
    int err() const { return err_.read; }
    void close_input() { in_.close_write(); }

    // The port a receiving side prints first, or 0.
    int port()
    {
        const auto lines = read_lines(out_.read, 1, 10s);
        return lines ? std::atoi(lines->front().c_str()) : 0;
    }

    // The one child it runs, once it runs, or -1.
    pid_t child() const
    {
        const std::string path = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children";
        for (int tries = 0; tries < 1000; ++tries) {
            std::ifstream children(path);
            pid_t pid = -1;
            if (children >> pid)
                return pid;
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

    // Its exit code, or -1 if it has not ended by the timeout.
    int finish(std::chrono::seconds timeout = 60s)
    {
        const int status = wait_exit(pid_, timeout);
        pid_ = -1;
        return status < 0 ? -1 : exit_code(status);
    }

private:
    pipe_ends in_;
    pipe_ends out_;
    pipe_ends err_;
    pid_t pid_ = -1;
};

sockaddr_in loopback(const char* address, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// A connection to 127.0.0.1:port from address (another loopback address).
int connect_from(const char* address, int port)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in here = loopback(address, 0);
    const sockaddr_in there = loopback("127.0.0.1", port);
    if (bind(s, reinterpret_cast<const sockaddr*>(&here), sizeof here) != 0
        || connect(s, reinterpret_cast<const sockaddr*>(&there), sizeof there) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Whether the peer of s has closed or reset the connection by the timeout;
// what comes before the end is read and dropped.
bool sees_end(int s, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{s, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buf[65536];
        const ssize_t n = read(s, buf, sizeof buf);
        if (n <= 0)
            return true;
    }
}

// Whether a process has ended: gone, or a zombie that its new parent has yet
// to reap.
bool ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return !alive(pid);
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

std::string text_of(const std::optional<std::string>& said)
{
    return said ? *said : "(still held open)";
}

TEST(Hostlink, AddressesAreParsedStrictly)
{
    const struct {
        const char* text;
        const char* address; // nullptr: refused
        int port;
    } cases[] = {
        {"127.0.0.1:80", "127.0.0.1", 80},
        {"192.0.2.11:65535", "192.0.2.11", 65535},
        {"[::1]:1", "::1", 1},
        {"[2001:db8::5]:22", "2001:db8::5", 22},
        {"[::ffff:192.0.2.1]:22", "192.0.2.1", 22},
        {"", nullptr, 0},
        {"127.0.0.1", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
        {":80", nullptr, 0},
        {"127.0.0.1:0", nullptr, 0},
        {"127.0.0.1:080", nullptr, 0},
        {"127.0.0.1:65536", nullptr, 0},
        {"127.0.0.1:123456", nullptr, 0},
        {"127.0.0.1:+80", nullptr, 0},
        {"127.0.0.1: 80", nullptr, 0},
        {"127.0.0.1:80 ", nullptr, 0},
        {"127.0.0.1:8x", nullptr, 0},
        {" 127.0.0.1:80", nullptr, 0},
        {"127.1:80", nullptr, 0},
        {"localhost:80", nullptr, 0},
        {"::1:80", nullptr, 0},
        {"[::1]80", nullptr, 0},
        {"[::1]:", nullptr, 0},
        {"[127.0.0.1]:80", nullptr, 0},
        {"[fe80::1%lo]:22", nullptr, 0},
        {"[::1]:22:22", nullptr, 0},
    };
    for (const auto& c : cases) {
        std::string error;
        const std::optional<endpoint> e = parse_endpoint(c.text, error);
        if (!c.address) {
            EXPECT_FALSE(e) << c.text;
            EXPECT_NE(error, "") << c.text;
            continue;
        }
        ASSERT_TRUE(e) << c.text << ": " << error;
        EXPECT_EQ(address_text(*e), c.address) << c.text;
        const auto port = e->address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&e->address)->sin_port
                                                          : reinterpret_cast<const sockaddr_in6*>(&e->address)->sin6_port;
        EXPECT_EQ(ntohs(port), c.port) << c.text;
    }
}

// Both sides whole: the drain's one report line, or the checker's verdict, on
// the receiving side's standard output after the port; nothing on either's
// standard error.
TEST(Hostlink, ACellMovesTheWholeStream)
{
    const struct {
        const char* name;
        const char* on;
        const char* to; // before the port
        bool check;
    } cases[] = {
        {"IPv4, drained", "127.0.0.1", "127.0.0.1:", false},
        {"IPv4, checked", "127.0.0.1", "127.0.0.1:", true},
        {"IPv6, drained", "::1", "[::1]:", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"receive", c.on, c.on, "30"};
        if (c.check)
            args.push_back("check");
        cell receive(args);
        const int port = receive.port();
        ASSERT_GT(port, 0);
        cell send({"send", c.to + std::to_string(port)});
        EXPECT_EQ(send.finish(), 0);
        EXPECT_EQ(receive.finish(), 0);
        const std::string out = text_of(read_until_end(receive.out(), 10s));
        if (c.check)
            EXPECT_EQ(out, std::string(VERDICT_EXACT) + "\n");
        else
            EXPECT_TRUE(parse_report(out)) << out;
        EXPECT_EQ(text_of(read_until_end(receive.err(), 10s)), "");
        EXPECT_EQ(text_of(read_until_end(send.out(), 10s)), "");
        EXPECT_EQ(text_of(read_until_end(send.err(), 10s)), "");
    }
}

// The connections a receiver refuses: one from another address, and those
// from the sender's own address without the secret (anyone on the sender's
// host connects from it). Only the connection that gives the cell's secret
// first is the cell's, and its stream alone is drained; what another sends,
// the whole stream's length of zeros included, is refused and said, and the
// wait goes on for the cell's own sender. One cell a row, so that the stream
// runs once for all its strangers; only the silent ones are left to the
// receiver's wait, the one cut short ends its side.
TEST(Hostlink, OnlyTheSenderWithTheSecretIsTimed)
{
    struct stranger {
        const char* name;
        const char* from;
        std::string first; // what it sends first
        bool ends;         // then shuts its side
    };
    const std::string no_secret
        = "pipebench: receive: refused a connection from 127.0.0.1: not the cell's own sender (no secret)\n";
    const struct {
        const char* name;
        std::vector<stranger> strangers;
        std::string said_first; // on the receiver's standard output, before the drain's report
        std::string err;
    } cases[] = {
        {"another address", {{"from 127.0.0.2", "127.0.0.2", "", false}}, "",
            "pipebench: receive: refused a connection from 127.0.0.2: waiting for 127.0.0.1\n"},
        // The first three refusals each on a line of their own, then their count.
        {"the sender's address",
            {{"nothing", "127.0.0.1", "", false},
                {"a wrong secret", "127.0.0.1", "fedcba9876543210fedcba9876543210\n", false},
                {"the secret cut short", "127.0.0.1", SECRET.substr(0, 16), true},
                {"zeros", "127.0.0.1", std::string(65536, '\0'), false}},
            std::string(TCP_LINE_PREFIX) + "receiver refused=4\n",
            no_secret + no_secret + no_secret + "pipebench: receive: refused 4 connections from 127.0.0.1 that gave no secret\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cell receive({"receive", "127.0.0.1", "127.0.0.1", "30"});
        const int port = receive.port();
        ASSERT_GT(port, 0);
        std::vector<int> strangers;
        for (const stranger& k : c.strangers) {
            SCOPED_TRACE(k.name);
            const int fd = connect_from(k.from, port);
            if (fd < 0)
                GTEST_SKIP() << "cannot connect from " << k.from;
            strangers.push_back(fd);
            if (!k.first.empty())
                write_or_throw(fd, k.first.data(), k.first.size());
            if (k.ends)
                shutdown(fd, SHUT_WR);
        }
        for (std::size_t i = 0; i < strangers.size(); ++i) {
            SCOPED_TRACE(c.strangers[i].name);
            // A stranger that says too little is waited for a few seconds, then dropped.
            EXPECT_TRUE(sees_end(strangers[i], 20s));
            close(strangers[i]);
        }

        cell send({"send", "127.0.0.1:" + std::to_string(port)});
        EXPECT_EQ(send.finish(), 0);
        EXPECT_EQ(receive.finish(), 0);
        const std::string out = text_of(read_until_end(receive.out(), 10s));
        EXPECT_EQ(out.rfind(c.said_first, 0), 0u) << out;
        EXPECT_TRUE(parse_report(out.substr(out.rfind(c.said_first, 0) == 0 ? c.said_first.size() : 0))) << out;
        EXPECT_EQ(text_of(read_until_end(receive.err(), 10s)), c.err);
    }
}

// The connections a flood left in TIME_WAIT on a receiver's one port keep the
// next receiver off it no longer than they kept the first from its sender.
TEST(Hostlink, AFloodsClosedConnectionsLeaveThePortFree)
{
    int port = 0;
    {
        cell receive({"receive", "127.0.0.1", "127.0.0.1", "30"});
        port = receive.port();
        ASSERT_GT(port, 0);
        // Dropped by the receiver, which closes first: TIME_WAIT is on its port.
        const int stranger = connect_from("127.0.0.1", port);
        ASSERT_GE(stranger, 0);
        EXPECT_TRUE(sees_end(stranger, 20s));
        close(stranger);
        cell send({"send", "127.0.0.1:" + std::to_string(port)});
        EXPECT_EQ(send.finish(), 0);
        EXPECT_EQ(receive.finish(), 0);
    }
    setenv("HOSTLINK_CELL_PORT", std::to_string(port).c_str(), 1);
    cell again({"receive", "127.0.0.1", "127.0.0.1", "30"});
    unsetenv("HOSTLINK_CELL_PORT");
    EXPECT_EQ(again.port(), port) << text_of(read_until_end(again.err(), 10s));
}

// Each side takes its secret from standard input, and nothing else will do.
TEST(Hostlink, ASideWithoutTheSecretEnds)
{
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string given;
        bool close_input;
        std::string message;
    } cases[] = {
        {"receive, input closed", {"receive", "127.0.0.1", "127.0.0.1", "30"}, "", true,
            "pipebench: receive: standard input ended before the cell's secret came\n"},
        {"receive, not hex", {"receive", "127.0.0.1", "127.0.0.1", "30"}, std::string(32, 'x') + "\n", false,
            "pipebench: receive: not a cell's secret on standard input\n"},
        {"receive, too long", {"receive", "127.0.0.1", "127.0.0.1", "30"}, SECRET + "00\n", false,
            "pipebench: receive: not a cell's secret on standard input\n"},
        {"receive, none in time", {"receive", "127.0.0.1", "127.0.0.1", "1"}, "", false,
            "pipebench: receive: no secret for the cell on standard input within 1 s\n"},
        {"send, input closed", {"send", "127.0.0.1:9"}, "", true,
            "pipebench: send: standard input ended before the cell's secret came\n"},
        {"send, too short", {"send", "127.0.0.1:9"}, "0123\n", false,
            "pipebench: send: not a cell's secret on standard input\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cell side(c.args, c.given);
        if (c.close_input)
            side.close_input();
        EXPECT_EQ(side.finish(30s), 1);
        EXPECT_EQ(text_of(read_until_end(side.out(), 10s)), "");
        EXPECT_EQ(text_of(read_until_end(side.err(), 10s)), c.message);
    }
}

// Before any connection: the deadline, standard input closed, a signal.
TEST(Hostlink, WaitingForAConnectionEnds)
{
    const struct {
        const char* name;
        const char* timeout;
        int signal; // 0: standard input closed, -1: nothing
        int status;
        const char* message;
    } cases[] = {
        {"timeout", "1", -1, 1, "pipebench: receive: no connection from 127.0.0.1 within 1 s\n"},
        {"standard input closed", "60", 0, 1, "pipebench: receive: standard input ended before a connection came\n"},
        {"SIGTERM", "60", SIGTERM, 128 + SIGTERM, "pipebench: receive: interrupted by SIGTERM\n"},
        {"SIGHUP", "60", SIGHUP, 128 + SIGHUP, "pipebench: receive: interrupted by SIGHUP\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cell receive({"receive", "127.0.0.1", "127.0.0.1", c.timeout});
        ASSERT_GT(receive.port(), 0);
        if (c.signal == 0)
            receive.close_input();
        else if (c.signal > 0)
            kill(receive.pid(), c.signal);
        EXPECT_EQ(receive.finish(30s), c.status);
        EXPECT_EQ(text_of(read_until_end(receive.out(), 10s)), "");
        EXPECT_EQ(text_of(read_until_end(receive.err(), 10s)), c.message);
    }
}

TEST(Hostlink, SendingToNoListenerFails)
{
    // A port just freed: nothing listens on it.
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback("127.0.0.1", 0);
    socklen_t size = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), size);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
    close(s);
    const std::string to = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    cell send({"send", to});
    EXPECT_EQ(send.finish(30s), 1);
    EXPECT_EQ(text_of(read_until_end(send.err(), 10s)), "pipebench: send: cannot connect to " + to + ": Connection refused\n");

    cell wrong({"send", "127.0.0.1"});
    EXPECT_EQ(wrong.finish(30s), 1);
    EXPECT_EQ(text_of(read_until_end(wrong.err(), 10s)),
        "pipebench: send: not ADDRESS:PORT (an IPv6 address in brackets): 127.0.0.1\n");
}

// Mid-stream, on either side: the controlling side gone (standard input
// closed) or a signal ends the child at once, and nothing is left: not the
// child, not a listener, not a descriptor of the connection.
TEST(Hostlink, MidStreamTheChildEndsWithItsSide)
{
    const struct {
        const char* name;
        bool receiving;
        int signal; // 0: standard input closed
        int status;
        const char* message;
    } cases[] = {
        {"receive, input closed", true, 0, 1, "pipebench: receive: standard input ended: stopped pipedrain\n"},
        {"receive, SIGTERM", true, SIGTERM, 128 + SIGTERM, "pipebench: receive: interrupted by SIGTERM: stopped pipedrain\n"},
        {"receive, SIGINT", true, SIGINT, 128 + SIGINT, "pipebench: receive: interrupted by SIGINT: stopped pipedrain\n"},
        {"send, input closed", false, 0, 1, "pipebench: send: standard input ended: stopped pipefill\n"},
        {"send, SIGHUP", false, SIGHUP, 128 + SIGHUP, "pipebench: send: interrupted by SIGHUP: stopped pipefill\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int peer = -1;
        int port = 0;
        std::unique_ptr<cell> side;
        if (c.receiving) {
            // The test is the sender: the secret and a few bytes, then nothing, the connection open.
            side = std::make_unique<cell>(std::vector<std::string>{"receive", "127.0.0.1", "127.0.0.1", "30"});
            port = side->port();
            ASSERT_GT(port, 0);
            peer = connect_from("127.0.0.1", port);
            ASSERT_GE(peer, 0);
            const std::string some = SECRET + "\n" + std::string(1000, '\0');
            write_or_throw(peer, some.data(), some.size());
        } else {
            // The test is the receiver, and reads nothing: pipefill waits on a full connection.
            const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = loopback("127.0.0.1", 0);
            socklen_t size = sizeof a;
            ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), size), 0);
            ASSERT_EQ(listen(listener, 1), 0);
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size);
            side = std::make_unique<cell>(std::vector<std::string>{"send", "127.0.0.1:" + std::to_string(ntohs(a.sin_port))});
            peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            close(listener);
            ASSERT_GE(peer, 0);
        }
        const pid_t child = side->child();
        ASSERT_GT(child, 0);
        if (c.receiving) {
            // The listener went with the connection it accepted.
            const int again = connect_from("127.0.0.1", port);
            EXPECT_LT(again, 0);
            if (again >= 0)
                close(again);
        }
        if (c.signal == 0)
            side->close_input();
        else
            kill(side->pid(), c.signal);
        EXPECT_EQ(side->finish(30s), c.status);
        EXPECT_TRUE(ended(child)) << child;
        EXPECT_TRUE(sees_end(peer, 10s));
        close(peer);
        EXPECT_EQ(text_of(read_until_end(side->err(), 10s)), c.message);
        EXPECT_EQ(text_of(read_until_end(side->out(), 10s)), "");
    }
}

// A sender killed outright mid-stream: its pipefill goes with it, and the
// receiving side, which saw the connection end early, fails.
TEST(Hostlink, ASenderKilledMidStreamFailsTheReceiver)
{
    const std::string dir = make_temp_dir();
    // The stream's first MiB, a line to say so, then nothing until it is killed.
    const std::string partial = dir + "/partial-fill";
    std::ofstream(partial) << "#!/bin/sh\n" << PIPEFILL << " 2>/dev/null | head -c 1048576\necho sent >&2\nexec sleep 60\n";
    fs::permissions(partial, fs::perms::owner_all);

    const std::string carried = "1048576 bytes, not " + std::to_string(STREAM_SIZE);
    const struct {
        const char* name;
        bool check;
        std::string out; // "": a report line
        std::string err;
    } cases[] = {
        {"drained", false, "", "pipebench: receive: the connection carried " + carried + "\n"},
        {"checked", true, VERDICT_WRONG_LENGTH + carried + "\n",
            "pipebench: receive: not exact: " + std::string(VERDICT_WRONG_LENGTH) + carried + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"receive", "127.0.0.1", "127.0.0.1", "30"};
        if (c.check)
            args.push_back("check");
        cell receive(args);
        const int port = receive.port();
        ASSERT_GT(port, 0);
        cell send({"send", "127.0.0.1:" + std::to_string(port), partial});
        const auto sent = read_lines(send.err(), 1, 30s);
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->front(), "sent");
        const pid_t fill = send.child();
        kill(send.pid(), SIGKILL);
        EXPECT_EQ(send.finish(), 128 + SIGKILL);
        EXPECT_EQ(receive.finish(), 1);
        EXPECT_TRUE(ended(fill)) << fill;
        const std::string out = text_of(read_until_end(receive.out(), 10s));
        if (c.out.empty())
            EXPECT_TRUE(parse_report(out)) << out;
        else
            EXPECT_EQ(out, c.out);
        EXPECT_EQ(text_of(read_until_end(receive.err(), 10s)), c.err);
    }
    fs::remove_all(dir);
}

} // namespace
