// The harness's owner of children on real processes: a child owned by a scope
// that fails, and one that will not end when asked.

#include "measure/children.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Whether pid is gone or only a zombie for someone else to reap, within two seconds.
bool ended_soon(pid_t pid)
{
    for (int i = 0; i < 200; ++i) {
        char path[64];
        char state = '?';
        std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
        FILE* stat = std::fopen(path, "r");
        if (!stat)
            return true;
        const bool read = std::fscanf(stat, "%*d (%*[^)]) %c", &state) == 1;
        std::fclose(stat);
        if (read && state == 'Z')
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Up to the first line end of fd: the rest stays open, as the shell does.
std::string first_line(int fd)
{
    std::string line;
    char c = 0;
    while (read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

TEST(OwnedChild, AnExceptionEndsAndReapsItAndItsGroup)
{
    pipe_ends out;
    pid_t shell = -1;
    pid_t below = -1;
    try {
        // The shell leaves a sleep in its group and waits for it.
        owned_child c({"/bin/sh", "-c", "sleep 60 >/dev/null & echo $!; wait"}, {CLOSED, out.write, STDERR_FILENO});
        out.close_write();
        shell = c.pid();
        below = static_cast<pid_t>(std::stol(first_line(out.read)));
        throw std::runtime_error("the owner failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_GT(below, 0);
    errno = 0;
    EXPECT_EQ(waitpid(shell, nullptr, WNOHANG), -1) << "the child was left for its owner's owner to reap";
    EXPECT_EQ(errno, ECHILD);
    const bool ended = ended_soon(below);
    EXPECT_TRUE(ended) << "what the child started in its group outlived it";
    if (!ended)
        kill(below, SIGKILL);
}

TEST(OwnedChild, OneThatIgnoresTermIsKilledAfterItsGrace)
{
    // An ignored signal stays ignored across exec: the sleeps ignore it too.
    owned_child c({"/bin/sh", "-c", "trap '' TERM; while :; do sleep 0.05; done"}, {CLOSED, CLOSED, STDERR_FILENO});
    EXPECT_FALSE(c.wait_for(50ms));
    const auto asked = std::chrono::steady_clock::now();
    const int status = c.stop(200ms);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 200ms);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(OwnedChild, OneThatEndsIsSeenToWithinItsWait)
{
    owned_child c({"/bin/sh", "-c", "exit 3"}, {CLOSED, CLOSED, STDERR_FILENO});
    EXPECT_TRUE(c.wait_for(10s));
    EXPECT_EQ(exit_status(c.reap()), 3);
}

} // namespace
