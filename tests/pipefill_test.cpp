#include "block_stream.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

namespace {

struct outcome {
    int status;
    std::string err;
};

// Run pipefill (or argv) with stdout as given and collect its status and standard error.
outcome run_pipefill(int out, const std::vector<std::string>& argv = {PIPEFILL})
{
    pipe_ends err;
    const pid_t pid = spawn(argv, {CLOSED, out, err.write});
    err.close_write();
    const int status = wait_exit(pid, std::chrono::seconds(60));
    return {status, read_all(err.read)};
}

TEST(Pipefill, WholeStreamThroughAPipeIsExact)
{
    pipe_ends stream;
    pipe_ends err;
    // Arguments are ignored.
    const pid_t pid = spawn({PIPEFILL, "--help", "-x"}, {CLOSED, stream.write, err.write});
    stream.close_write();
    err.close_write();

    const stream_check seen = check_block_stream(stream.read);
    EXPECT_EQ(seen.length, STREAM_SIZE);
    EXPECT_EQ(seen.first_bad, STREAM_SIZE);
    EXPECT_EQ(read_all(err.read), "");
    const int status = wait_exit(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Pipefill, WholeStreamIntoARegularFileIsExact)
{
    const int file = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    const outcome run = run_pipefill(file);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    EXPECT_EQ(run.err, "");

    ASSERT_EQ(lseek(file, 0, SEEK_SET), 0);
    const stream_check seen = check_block_stream(file);
    close(file);
    EXPECT_EQ(seen.length, STREAM_SIZE);
    EXPECT_EQ(seen.first_bad, STREAM_SIZE);
}

// Each block leaves in one write of the whole block, and nothing else happens in the loop.
TEST(Pipefill, KernelSeesOneWritePerBlock)
{
    const std::string strace = find_program("strace");
    ASSERT_NE(strace, "") << "strace is needed on PATH";
    const std::string dir = make_temp_dir();
    const std::string trace = dir + "/trace";
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pipe_ends err;
    const pid_t pid = spawn({strace, "-qq", "-E", NO_LEAK_CHECK, "-s", "0", "-e", "signal=none", "-o", trace, PIPEFILL},
        {CLOSED, null, err.write});
    close(null);
    err.close_write();
    EXPECT_EQ(read_all(err.read), "");
    const int status = wait_exit(pid, std::chrono::seconds(240));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const std::regex block_write(R"(write\(1, ""\.\.\., 32768\) += 32768)");
    const std::vector<std::string> lines = read_lines(trace);
    std::size_t first = 0;
    while (first < lines.size() && lines[first].rfind("write(", 0) != 0)
        ++first;
    std::size_t writes = 0;
    std::size_t i = first;
    for (; i < lines.size() && std::regex_match(lines[i], block_write); ++i)
        ++writes;
    EXPECT_EQ(writes, BLOCK_COUNT);
    // Standard output closed, so that a failure it still holds is seen, then the end.
    ASSERT_LT(i + 1, lines.size());
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(R"(close\(1\) += 0)"))) << lines[i];
    ++i;
    EXPECT_EQ(lines[i].rfind("exit_group(0)", 0), 0u) << lines[i];
    EXPECT_EQ(lines.size(), i + 1) << "system calls after exit_group";
    for (std::size_t j = 0; j < first; ++j)
        EXPECT_EQ(lines[j].find("write"), std::string::npos) << lines[j];
    std::filesystem::remove_all(dir);
}

struct failure_case {
    const char* name;
    const char* message;
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class PipefillFailure : public testing::TestWithParam<failure_case> {};

// The first failed write ends the run at once, and a failure the close of standard
// output reports counts as one: one message, status 1.
TEST_P(PipefillFailure, StopsAtTheFirstFailedWrite)
{
    const std::string name = GetParam().name;
    outcome run{};
    if (name == "reader_gone_early") {
        pipe_ends stream;
        pipe_ends err;
        const pid_t pid = spawn({PIPEFILL}, {CLOSED, stream.write, err.write});
        stream.close_write();
        err.close_write();
        char some[100000];
        std::size_t got = 0;
        while (got < sizeof some) {
            const ssize_t n = read(stream.read, some + got, sizeof some - got);
            ASSERT_GT(n, 0);
            got += static_cast<std::size_t>(n);
        }
        stream.close_read();
        run.status = wait_exit(pid, std::chrono::seconds(30));
        run.err = read_all(err.read);
    } else if (name == "stdout_closed") {
        run = run_pipefill(CLOSED);
    } else if (name == "file_size_limit") {
        const int file = open(std::filesystem::temp_directory_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        // SIGXFSZ is at its default in the shell, so a program that kept it would die by it.
        run = run_pipefill(file, {"/bin/sh", "-c", "ulimit -f 1000 && exec \"$0\"", PIPEFILL});
        close(file);
    } else if (name == "terminal_hung_up") {
        // A terminal's master left non-blocking, its other side gone: poll says
        // hangup at once, and the master refuses every byte past its buffer.
        int master = -1;
        int slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        close(slave);
        ASSERT_EQ(fcntl(master, F_SETFL, O_NONBLOCK), 0);
        run = run_pipefill(master);
        close(master);
    } else if (name == "poll_fails") {
        // A non-blocking pipe that fills up, so that the write waits in poll.
        pipe_ends stream;
        ASSERT_EQ(fcntl(stream.write, F_SETFL, O_NONBLOCK), 0);
        const std::vector<std::string> argv = failing_calls("poll,ppoll", "ENOMEM", {PIPEFILL});
        ASSERT_FALSE(argv.empty()) << "strace is needed on PATH";
        run = run_pipefill(stream.write, argv);
    } else if (name == "close_fails") {
        // What a file system that writes back late says as the last descriptor closes.
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(null, 0);
        const std::vector<std::string> argv = failing_calls("close", "EIO", {PIPEFILL}, "/dev/null");
        ASSERT_FALSE(argv.empty()) << "strace is needed on PATH";
        run = run_pipefill(null, argv);
        close(null);
    } else {
        const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        run = run_pipefill(full);
        close(full);
    }
    ASSERT_NE(run.status, -1) << "pipefill did not end";
    ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << WTERMSIG(run.status);
    EXPECT_EQ(WEXITSTATUS(run.status), 1);
    EXPECT_EQ(run.err, std::string("pipefill: write error: ") + GetParam().message + "\n");
}

INSTANTIATE_TEST_SUITE_P(Setups, PipefillFailure,
    testing::Values(failure_case{"reader_gone_early", "Broken pipe"},
        failure_case{"stdout_closed", "Bad file descriptor"},
        failure_case{"dev_full", "No space left on device"},
        failure_case{"file_size_limit", "File too large"},
        failure_case{"terminal_hung_up", "Input/output error"},
        failure_case{"poll_fails", "Cannot allocate memory"},
        failure_case{"close_fails", "Input/output error"}),
    [](const auto& test) { return std::string(test.param.name); });

// A one-page pipe left non-blocking takes a block in pieces, and refuses it
// (EAGAIN) while the reader pauses: the stream must still arrive exact.
TEST(Pipefill, NonBlockingSmallPipeWithSlowReaderYieldsTheExactStream)
{
    pipe_ends stream;
    ASSERT_EQ(fcntl(stream.write, F_SETPIPE_SZ, 4096), 4096);
    ASSERT_EQ(fcntl(stream.write, F_SETFL, O_NONBLOCK), 0);
    pipe_ends err;
    const pid_t pid = spawn({PIPEFILL}, {CLOSED, stream.write, err.write});
    stream.close_write();
    err.close_write();

    // Slow at first: small reads with pauses, so that writes are refused.
    std::vector<unsigned char> head(200 * 1000);
    for (std::size_t got = 0; got < head.size();) {
        const ssize_t n = read(stream.read, head.data() + got, std::min<std::size_t>(1000, head.size() - got));
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
        if (got % 20000 < 1000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(first_bad_byte(head.data(), head.size(), 0), head.size());

    // The rest through a roomier pipe, which only makes the run shorter.
    fcntl(stream.read, F_SETPIPE_SZ, 1 << 20);

    const stream_check rest = check_block_stream(stream.read, head.size());
    EXPECT_EQ(head.size() + rest.length, STREAM_SIZE);
    EXPECT_EQ(rest.first_bad, STREAM_SIZE);
    EXPECT_EQ(read_all(err.read), "");
    const int status = wait_exit(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
