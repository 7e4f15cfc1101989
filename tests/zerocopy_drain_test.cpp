// The zero-copy drain on real pipes: its report, and how it fails.

#include "report_line.h"
#include "support.h"
#include "write_all.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace {

struct drain_run {
    int status;
    std::string err;
};

// Run argv on a pipe that carries some bytes and ends, with out as standard output.
drain_run run_on_pipe(const std::vector<std::string>& argv, int out)
{
    pipe_ends stream;
    pipe_ends err;
    const pid_t pid = spawn(argv, {stream.read, out, err.write});
    stream.close_read();
    err.close_write();
    // A drain that fails before it reads leaves the bytes unread: no matter here.
    const auto before = std::signal(SIGPIPE, SIG_IGN);
    const std::string data(1 << 20, 'z');
    write_all(stream.write, data.data(), data.size());
    std::signal(SIGPIPE, before);
    stream.close_write();
    drain_run run{};
    run.status = wait_exit(pid, std::chrono::seconds(60));
    run.err = read_all(err.read);
    return run;
}

TEST(ZerocopyDrain, DrainsThePipeAndReports)
{
    pipe_ends out;
    const drain_run run = run_on_pipe({ZEROCOPY_DRAIN}, out.write);
    out.close_write();
    const std::string line = read_all(out.read);
    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(parse_report(line).has_value()) << line;
    EXPECT_TRUE(line.ends_with("\r\n")) << line;
}

enum class fault { no_sink, reader_gone, close_fails };

struct failure_case {
    const char* name;
    fault what;
    const char* message;
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class ZerocopyDrainFailure : public testing::TestWithParam<failure_case> {};

// Each failure is one message and status 1, never a death by signal nor a splice
// into a descriptor that was never opened.
TEST_P(ZerocopyDrainFailure, SaysWhatFailedAndExitsOne)
{
    const failure_case& c = GetParam();
    std::vector<std::string> argv{ZEROCOPY_DRAIN};
    pipe_ends out;
    int null = -1;
    switch (c.what) {
    case fault::no_sink:
        argv = failing_calls("open,openat", "ENOENT", argv, "/dev/null");
        break;
    case fault::reader_gone:
        out.close_read();
        break;
    case fault::close_fails:
        null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(null, 0);
        argv = failing_calls("close", "EIO", argv, "/dev/null");
        break;
    }
    ASSERT_FALSE(argv.empty()) << "strace is needed on PATH";
    const drain_run run = run_on_pipe(argv, null >= 0 ? null : out.write);
    if (null >= 0)
        close(null);

    ASSERT_NE(run.status, -1) << "zerocopy_drain did not end";
    ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << WTERMSIG(run.status);
    EXPECT_EQ(WEXITSTATUS(run.status), 1);
    EXPECT_EQ(run.err, std::string("zerocopy_drain: ") + c.message + "\n");
}

INSTANTIATE_TEST_SUITE_P(Setups, ZerocopyDrainFailure,
    testing::Values(failure_case{"no_sink", fault::no_sink, "/dev/null: No such file or directory"},
        failure_case{"reader_gone", fault::reader_gone, "write error: Broken pipe"},
        failure_case{"close_fails", fault::close_fails, "write error: Input/output error"}),
    [](const auto& test) { return std::string(test.param.name); });

} // namespace
