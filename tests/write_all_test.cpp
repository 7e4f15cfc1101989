#include "support.h"
#include "write_all.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Bytes that differ from one position to the next, so that a lost or repeated piece shows.
std::string pattern(std::size_t size)
{
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(i * 7 % 251);
    return data;
}

// Read the pipe to its end in small pieces with pauses, so that the writer meets a full pipe.
std::string read_slowly(int fd)
{
    std::string got;
    char piece[1000];
    for (;;) {
        const ssize_t n = read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return got;
        got.append(piece, static_cast<std::size_t>(n));
        if (got.size() % 50000 < sizeof piece)
            std::this_thread::sleep_for(2ms);
    }
}

// A one-page pipe left non-blocking refuses the bytes (EAGAIN) or takes part of them
// while its reader pauses: every byte must still arrive, once and in order.
TEST(WriteAll, WaitsOnANonBlockingPipe)
{
    pipe_ends pipe;
    ASSERT_EQ(fcntl(pipe.write, F_SETPIPE_SZ, 4096), 4096);
    ASSERT_EQ(fcntl(pipe.write, F_SETFL, O_NONBLOCK), 0);
    const std::string data = pattern(1 << 20);
    std::string got;
    std::thread reader([&] { got = read_slowly(pipe.read); });
    EXPECT_EQ(write_all(pipe.write, data.data(), data.size()), 0);
    pipe.close_write();
    reader.join();
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes, or not the same";
}

extern "C" void ignore_signal(int) {}

void write_while_interrupted(bool blocking)
{
    struct sigaction interrupt{};
    interrupt.sa_handler = ignore_signal; // no SA_RESTART: the write returns early
    struct sigaction before{};
    ASSERT_EQ(sigaction(SIGUSR1, &interrupt, &before), 0);

    pipe_ends pipe;
    ASSERT_EQ(fcntl(pipe.write, F_SETPIPE_SZ, 4096), 4096);
    if (!blocking) {
        ASSERT_EQ(fcntl(pipe.write, F_SETFL, O_NONBLOCK), 0);
    }
    const std::string data = pattern(1 << 20);
    std::string got;
    std::thread reader([&] { got = read_slowly(pipe.read); });
    const pthread_t writer = pthread_self();
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        while (!done) {
            pthread_kill(writer, SIGUSR1);
            std::this_thread::sleep_for(1ms);
        }
    });
    const int error = write_all(pipe.write, data.data(), data.size());
    done = true;
    interrupter.join();
    pipe.close_write();
    reader.join();
    sigaction(SIGUSR1, &before, nullptr);

    EXPECT_EQ(error, 0);
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes, or not the same";
}

// Signals that interrupt a blocking write into a full pipe cut it short (or make it
// fail with EINTR before any byte went), and on a non-blocking one they interrupt
// the wait in poll: the rest must still follow.
TEST(WriteAll, GoesOnAfterInterruptedAndShortWrites)
{
    for (const bool blocking : {true, false}) {
        SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
        write_while_interrupted(blocking);
    }
}

struct failure_case {
    const char* name;
    int error;
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class WriteAllFailure : public testing::TestWithParam<failure_case> {};

// A failed write is the errno of the failure, given back at once.
TEST_P(WriteAllFailure, ReturnsTheErrno)
{
    const failure_case& c = GetParam();
    const std::string data = pattern(100000);
    const std::string name = c.name;
    int fd = -1;
    pipe_ends gone;
    const auto before = std::signal(SIGPIPE, SIG_IGN);
    if (name == "full_device") {
        fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
    } else if (name == "reader_gone") {
        gone.close_read();
        fd = gone.write;
    } else if (name == "terminal_hung_up") {
        // Poll says hangup at once, and the master mostly refuses all past its buffer.
        int slave = -1;
        ASSERT_EQ(openpty(&fd, &slave, nullptr, nullptr, nullptr), 0);
        close(slave);
        ASSERT_EQ(fcntl(fd, F_SETFL, O_NONBLOCK), 0);
    } else if (name == "read_only") {
        fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
    }
    const int error = write_all(fd, data.data(), data.size());
    // A hung-up terminal may still take every byte while the kernel ends its
    // other side (more often on a busy machine); what must not happen is a
    // write loop that never ends, which the test's timeout would catch.
    if (name != "terminal_hung_up" || error != 0) {
        EXPECT_EQ(error, c.error);
    }
    if (name != "reader_gone" && name != "closed")
        close(fd);
    std::signal(SIGPIPE, before);
}

INSTANTIATE_TEST_SUITE_P(Setups, WriteAllFailure,
    testing::Values(failure_case{"full_device", ENOSPC}, failure_case{"reader_gone", EPIPE},
        failure_case{"closed", EBADF}, failure_case{"read_only", EBADF}, failure_case{"terminal_hung_up", EIO}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(WriteAll, NothingToWriteIsNoWrite)
{
    // Not even a descriptor is needed for no bytes.
    EXPECT_EQ(write_all(-1, "", 0), 0);
}

} // namespace
