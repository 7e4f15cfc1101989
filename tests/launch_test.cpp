// launch, the harness's starter, on real processes: its report line and the bytes
// it says the program read.

#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// What fd carries until its end, or nullopt if the end has not come by timeout:
// the end comes only once every process that holds the write end has gone.
std::optional<std::string> read_until_end(int fd, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string data;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd ready{fd, POLLIN, 0};
        const int n = poll(&ready, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        char buf[4096];
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got == 0)
            return data;
        if (got > 0)
            data.append(buf, static_cast<std::size_t>(got));
        else if (errno != EINTR)
            return std::nullopt;
    }
}

struct report {
    long long user_us;
    long long system_us;
    long peak_kib;
    long long rchar;
    long long wchar;
};

// launch's line, if it is one: five numbers and a line feed.
std::optional<report> parse(const std::string& line)
{
    if (!std::regex_match(line, std::regex(R"((\d+) (\d+) (\d+) (-1|\d+) (-1|\d+)\n)")))
        return std::nullopt;
    report r{};
    if (std::sscanf(line.c_str(), "%lld %lld %ld %lld %lld", &r.user_us, &r.system_us, &r.peak_kib, &r.rchar, &r.wchar) != 5)
        return std::nullopt;
    return r;
}

struct drained {
    int status;
    std::string out;    // pipedrain's own report
    std::string launch; // launch's line
};

// pipedrain under launch, fed bytes zeros through a pipe.
drained drain_under_launch(std::size_t bytes)
{
    pipe_ends in;
    pipe_ends out;
    pipe_ends line;
    const pid_t pid = spawn({LAUNCH, "-", "3", PIPEDRAIN}, {in.read, out.write, STDERR_FILENO, line.write});
    in.close_read();
    out.close_write();
    line.close_write();
    std::thread feeder([&] {
        const std::string zeros(bytes, '\0');
        write_or_throw(in.write, zeros.data(), zeros.size());
        in.close_write();
    });
    const std::optional<std::string> said = read_until_end(out.read, 60s);
    feeder.join();
    const std::optional<std::string> reported = read_until_end(line.read, 10s);
    return {wait_exit(pid, 60s), said.value_or(""), reported.value_or("")};
}

TEST(Launch, ReportsWhatTheProgramCostAndTheBytesItReadAndWrote)
{
    const drained none = drain_under_launch(0);
    const drained some = drain_under_launch(1000000);
    for (const drained* d : {&none, &some}) {
        ASSERT_TRUE(WIFEXITED(d->status)) << d->status;
        EXPECT_EQ(WEXITSTATUS(d->status), 0);
    }
    const std::optional<report> a = parse(none.launch);
    const std::optional<report> b = parse(some.launch);
    ASSERT_TRUE(a) << none.launch;
    ASSERT_TRUE(b) << some.launch;
    // The same program with the same libraries: what the loader reads is the same,
    // and small; the rest is the input, byte for byte.
    EXPECT_GT(a->rchar, 0);
    EXPECT_LT(a->rchar, 65536);
    EXPECT_EQ(b->rchar - a->rchar, 1000000);
    // pipedrain writes nothing but its report line.
    EXPECT_EQ(a->wchar, static_cast<long long>(none.out.size())) << none.out;
    EXPECT_EQ(b->wchar, static_cast<long long>(some.out.size())) << some.out;
    EXPECT_GT(b->peak_kib, 0);
}

TEST(Launch, ExitsAsTheProgramDid)
{
    pipe_ends line;
    const pid_t pid = spawn({LAUNCH, "-", "3", "/bin/sh", "-c", "kill -9 $$"}, {CLOSED, CLOSED, STDERR_FILENO, line.write});
    line.close_write();
    const std::optional<std::string> reported = read_until_end(line.read, 60s);
    const int status = wait_exit(pid, 60s);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGKILL);
    ASSERT_TRUE(reported);
    EXPECT_TRUE(parse(*reported)) << *reported;
}

TEST(Launch, ADashForTheReportMeansNoReport)
{
    // Descriptor 3 open: nothing may be written to it.
    pipe_ends line;
    const pid_t pid = spawn({LAUNCH, "-", "-", "/bin/sh", "-c", "exit 3"}, {CLOSED, CLOSED, STDERR_FILENO, line.write});
    line.close_write();
    const std::optional<std::string> reported = read_until_end(line.read, 60s);
    int status = wait_exit(pid, 60s);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(reported, "");

    // Descriptor 3 not open: nothing is asked of it.
    pipe_ends err;
    const pid_t bare = spawn({LAUNCH, "-", "-", "/bin/sh", "-c", "exit 4"}, {CLOSED, CLOSED, err.write});
    err.close_write();
    status = wait_exit(bare, 60s);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
    EXPECT_EQ(read_until_end(err.read, 10s), "");
}

} // namespace
