#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <string>
#include <vector>

// Running programs on chosen descriptors, for the tests and the harness.

inline constexpr int CLOSED = -1;

// Throws std::system_error for errno, saying what failed: how a set-up that
// the kernel refused fails here.
[[noreturn]] void fail(const std::string& what);

// A fresh pipe, both ends close-on-exec: fds[0] to read, fds[1] to write.
// Throws std::system_error if the kernel refuses one.
void open_pipe(int fds[2]);

// The status a shell gives a child by its wait status: its exit code, or 128 +
// the signal that ended it. Inline, for the helpers that link nothing.
inline int exit_status(int wait_status)
{
    return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
}

// A signal as the messages name it: "SIGKILL", or "signal 70" for one without a name.
std::string signal_name(int sig);

// A pipe whose two ends close themselves; both are close-on-exec.
struct pipe_ends {
    pipe_ends();
    ~pipe_ends();
    pipe_ends(const pipe_ends&) = delete;
    pipe_ends& operator=(const pipe_ends&) = delete;
    void close_read();
    void close_write();
    int read = -1;
    int write = -1;
};

// How a child is started. Detached: in a session and process group of its own
// (so that the whole group can be stopped, and it never reads the terminal), and
// killed if the process that started it dies. Grouped: the same, but in this
// session, in the process group given (0: a new one, led by the child), so that
// the sides of one pipeline share a session as in a shell pipeline, and the
// scheduler's per-session groups do not come between them.
enum class spawn_mode { attached, detached, grouped };

// Start argv[0] with fds[i] as descriptor i (CLOSED: not open) and nothing else
// open; no signal blocked, SIGPIPE, SIGINT, SIGTERM and SIGHUP at their default,
// so the program must deal with them itself.
pid_t spawn(const std::vector<std::string>& argv, std::vector<int> fds, spawn_mode mode = spawn_mode::attached,
    pid_t group = 0);

// Everything up to the end of fd, of which the first most bytes are kept: a
// program that floods its output is read to its end but not held whole.
std::string read_all(int fd, std::size_t most = static_cast<std::size_t>(-1));

// The full path of a program on PATH, or "" if there is none.
std::string find_program(const std::string& name);

// Both ends of a TCP connection over loopback, close-on-exec. Throws
// std::system_error if one cannot be made.
struct tcp_connection {
    int client;
    int server;
};
tcp_connection connect_over_loopback();
