// launch, the harness's starter, on real processes: its report line, the bytes it
// says the program read, and the end of everything the program started.

#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The numbers among lines: the processes a script started.
std::vector<pid_t> pids_in(const std::vector<std::string>& lines)
{
    std::vector<pid_t> pids;
    for (const std::string& line : lines)
        if (line != "ready")
            pids.push_back(static_cast<pid_t>(std::stol(line)));
    return pids;
}

struct report {
    long long user_us;
    long long system_us;
    long long peak_kib;
    long long rchar;
    long long wchar;
    long long elapsed_us;
};

// launch's line, if it is one: six whole numbers, one space between each, and a
// line feed; the fourth and fifth may be -1.
std::optional<report> parse(const std::string& line)
{
    long long n[6];
    const char* at = line.data();
    const char* const end = line.data() + line.size();
    for (int i = 0; i < 6; ++i) {
        const auto [after, error] = std::from_chars(at, end, n[i]);
        if (error != std::errc{} || after == end || *after != (i < 5 ? ' ' : '\n')
            || (n[i] < 0 && (i < 3 || i == 5 || n[i] != -1)))
            return std::nullopt;
        at = after + 1;
    }
    if (at != end)
        return std::nullopt;
    return report{n[0], n[1], n[2], n[3], n[4], n[5]};
}

// What a program reads before main: execve and the loader reading headers, the
// same on every run; a sanitized program's runtime also reads /proc/self/maps,
// whose length changes from run to run with the addresses in it.
#ifdef __SANITIZE_ADDRESS__
constexpr long long START_MAX = 1 << 20;
constexpr long long START_SPREAD = 4096;
#else
constexpr long long START_MAX = 65536;
constexpr long long START_SPREAD = 0;
#endif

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
    // The same program with the same libraries: what it reads before main is
    // small and the same each time; the rest is the input, byte for byte.
    EXPECT_GT(a->rchar, 0);
    EXPECT_LT(a->rchar, START_MAX);
    EXPECT_LE(std::llabs(b->rchar - a->rchar - 1000000), START_SPREAD) << b->rchar << " - " << a->rchar;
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

// A program that leaves behind, each holding its standard output: a child, a child
// in a session of its own, an orphaned grandchild in another, an orphan with a
// child and an orphaned grandchild of its own, and a loop that keeps starting
// more. It prints five of their numbers and "ready", in no set order. Bounded,
// the loop and the sleeps, so that a launcher that fails leaves a few processes
// for a while, not a machine full of them.
constexpr std::size_t LEFT = 5;
const char* const LEAVER = R"(
sleep 100 & echo $!
setsid sleep 100 & echo $!
(setsid sleep 100 & echo $!) &
(sh -c 'sleep 100 & echo $!; (sleep 100 & echo $!) & wait' &) &
(i=0; while [ $i -lt 200 ]; do sleep 100 & sleep 0.01; i=$((i + 1)); done) &
sleep 0.2
echo ready
)";

// Whatever a failed run left, as far as it is known, is killed when the test ends
// however it ends; those that came to this process are reaped.
struct kill_left {
    std::vector<pid_t> pids;
    kill_left() = default;
    kill_left(const kill_left&) = delete;
    kill_left& operator=(const kill_left&) = delete;
    ~kill_left()
    {
        for (const pid_t p : pids)
            if (alive(p))
                kill(p, SIGKILL);
        for (const pid_t p : pids)
            waitpid(p, nullptr, WNOHANG);
    }
};

TEST(Launch, NothingTheProgramStartedOutlivesIt)
{
    pipe_ends out;
    pipe_ends line;
    const pid_t pid = spawn({LAUNCH, "-", "3", "/bin/sh", "-c", LEAVER}, {CLOSED, out.write, STDERR_FILENO, line.write});
    out.close_write();
    line.close_write();
    const std::optional<std::vector<std::string>> lines = read_lines(out.read, LEFT + 1, 30s);
    ASSERT_TRUE(lines);
    const std::vector<pid_t> left = pids_in(*lines);
    kill_left failed;
    failed.pids = left;
    ASSERT_EQ(left.size(), LEFT);
    // The program has ended: the end of its output is the end of all that held it.
    const std::optional<std::string> rest = read_until_end(out.read, 10s);
    const int status = wait_exit(pid, 10s);
    EXPECT_TRUE(rest) << "something the program started still holds its output";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (const pid_t p : left)
        EXPECT_FALSE(alive(p)) << p;
    // Reported once everything had ended.
    const std::optional<std::string> reported = read_until_end(line.read, 1s);
    ASSERT_TRUE(reported);
    EXPECT_TRUE(parse(*reported)) << *reported;
}

// A program that starts the same tree and stays until it is killed.
const std::string STAYER = std::string(LEAVER) + "wait\n";

// launch's tree ends soon after stop(), and launch exits 128 + SIGTERM with no
// report. launch runs under the /bin/sh -c parent script given, or straight under
// this process if it is empty.
void expect_the_tree_ends(const std::string& parent, const std::function<void(pid_t starter, pid_t launch)>& stop)
{
    // launch, once its parent is gone, comes here, to be waited for.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct subreaper_off {
        ~subreaper_off() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } const off;
    pipe_ends out;
    pipe_ends line;
    std::vector<std::string> argv{LAUNCH, "-", "3", "/bin/sh", "-c", "echo $PPID; " + STAYER};
    if (!parent.empty())
        argv.insert(argv.begin(), {"/bin/sh", "-c", parent, "sh"});
    const pid_t starter = spawn(argv, {CLOSED, out.write, STDERR_FILENO, line.write});
    out.close_write();
    line.close_write();
    // launch's number first, then what its program left.
    const std::optional<std::vector<std::string>> lines = read_lines(out.read, 1 + LEFT + 1, 30s);
    ASSERT_TRUE(lines);
    const std::vector<pid_t> pids = pids_in(*lines);
    kill_left failed;
    failed.pids = pids;
    ASSERT_EQ(pids.size(), 1 + LEFT);
    const pid_t launch = pids.front();

    const auto stopped = std::chrono::steady_clock::now();
    stop(starter, launch);
    const std::optional<std::string> rest = read_until_end(out.read, 2s);
    EXPECT_TRUE(rest) << "the tree outlived launch's parent by 2 s";
    const int status = wait_exit(launch, 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    for (const pid_t p : pids)
        EXPECT_FALSE(alive(p)) << p;
    EXPECT_EQ(read_until_end(line.read, 1s), "");
    if (starter != launch)
        wait_exit(starter, 10s);
}

TEST(Launch, TheTreeEndsWithTheLaunchersParent)
{
    // The parent starts launch and waits; it is killed with no chance to pass
    // anything on.
    expect_the_tree_ends("\"$@\" & wait", [](pid_t starter, pid_t) { kill(starter, SIGKILL); });
}

TEST(Launch, TheTreeEndsWhenLaunchIsTerminated)
{
    expect_the_tree_ends("", [](pid_t, pid_t launch) { kill(launch, SIGTERM); });
}

} // namespace
