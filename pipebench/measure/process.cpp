/*
 * Starts programs on exactly the descriptors they are handed, and makes the pipes and loopback
 * connections that feed them. Pipes and sockets made here are close-on-exec, so a child gets one
 * only where spawn puts it. A refused pipe, socket or fork goes through fail, which throws from
 * errno; past the fork the child can only exit with 127, which the parent learns by waiting.
 */
#include "measure/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace {

void close_fd(int& fd)
{
    if (fd >= 0)
        close(fd);
    // With -1 stored, a second close does nothing, so the destructor of pipe_ends may follow
    // close_read or close_write.
    fd = -1;
}

} // namespace

void fail(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

void open_pipe(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC) != 0)
        fail("pipe2");
}

pipe_ends::pipe_ends()
{
    int fds[2];
    open_pipe(fds);
    read = fds[0];
    write = fds[1];
}

pipe_ends::~pipe_ends()
{
    close_read();
    close_write();
}

void pipe_ends::close_read() { close_fd(read); }
void pipe_ends::close_write() { close_fd(write); }

pid_t spawn(const std::vector<std::string>& argv, std::vector<int> fds, spawn_mode mode, pid_t group)
{
    // Built before the fork, since allocating is not async-signal-safe in the child; the pointers
    // borrow from argv.
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid > 0) {
        // Also here, so that the group exists before the next child joins it.
        if (mode == spawn_mode::grouped)
            setpgid(pid, group);
        return pid;
    }

    // Only async-signal-safe calls from here on.
    if (mode != spawn_mode::attached) {
        if (mode == spawn_mode::detached)
            setsid();
        else
            setpgid(0, group);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal will come; a changed parent
        // pid shows that case.
        if (getppid() != parent)
            _exit(127);
    }
    // Move every descriptor out of the way first, so that none is overwritten before it is placed.
    const int count = static_cast<int>(fds.size());
    // With fds {5, 0}, placing 5 at 0 straight away would destroy the 0 still due at 1; copies
    // numbered from count up cannot collide with a target.
    for (int& fd : fds)
        if (fd >= 0)
            fd = fcntl(fd, F_DUPFD, count);
    for (int i = 0; i < count; ++i) {
        if (fds[static_cast<std::size_t>(i)] >= 0)
            dup2(fds[static_cast<std::size_t>(i)], i);
        else
            close(i);
    }
    // Drops the moved copies and whatever else was inherited. dup2 left the placed ones without
    // close-on-exec, so they survive execv.
    close_range(static_cast<unsigned>(count), ~0U, 0);
    for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP})
        signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(args[0], args.data());
    _exit(127);
}

std::string read_all(int fd, std::size_t most)
{
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // data never outgrows most, so the subtraction cannot wrap: with most 4096 and 4000 held,
        // a read of 500 adds 96 and later reads add nothing.
        if (n > 0)
            data.append(buf, std::min(static_cast<std::size_t>(n), most - data.size()));
        else if (n == 0)
            return data;
        else if (errno != EINTR)
            fail("read");
    }
}

std::string find_program(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t from = 0; from <= dirs.size();) {
        std::size_t to = dirs.find(':', from);
        if (to == std::string::npos)
            to = dirs.size();
        const std::string candidate = dirs.substr(from, to - from) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        from = to + 1;
    }
    return "";
}

tcp_connection connect_over_loopback()
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    auto* any = reinterpret_cast<sockaddr*>(&address);
    // Binding to port 0 lets the kernel choose one, and getsockname writes it into address for the
    // connect below.
    if (listener < 0 || bind(listener, any, size) != 0 || listen(listener, 1) != 0
        || getsockname(listener, any, &size) != 0)
        fail("listen on loopback");
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || connect(client, any, size) != 0)
        fail("connect over loopback");
    // The kernel completes the handshake in the listen backlog, so connect returns before accept
    // and one thread can make both ends.
    const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    if (server < 0)
        fail("accept");
    return {client, server};
}

std::string signal_name(int sig)
{
    const char* abbrev = sigabbrev_np(sig);
    return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}
