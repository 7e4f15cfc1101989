#pragma once

#include "hosts/cell_protocol.h"
#include "measure/children.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

// What the two sides of a cell (hosts/hostlink.h: receive and send) are made
// of: descriptors that close themselves, a wait that also watches standard
// input and the signals, the side's program (measure/children.h), the secret
// taken from standard input and the line of what TCP said.
namespace cell_side {

using steady = std::chrono::steady_clock;

// What one side came to: its status, and the line that says why ("" for none).
struct ending {
    int status;
    std::string message;
};

// "what: reason" for an errno.
std::string errno_text(const std::string& what, int error = errno);

// A descriptor that closes itself.
class owned_fd {
public:
    explicit owned_fd(int fd = -1) : fd_(fd) {}
    ~owned_fd() { reset(); }
    owned_fd(owned_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    owned_fd& operator=(owned_fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

enum class woke { ready, timed_out, input_ended, signalled };

// While one lives, SIGINT, SIGTERM and SIGHUP (those not ignored, so that nohup
// still holds) arrive on a descriptor instead of ending the process, and waits
// watch standard input: the ssh channel, whose end is the controlling side's.
class watch {
public:
    watch()
    {
        sigemptyset(&caught_);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction now{};
            if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN)
                sigaddset(&caught_, sig);
        }
        sigprocmask(SIG_BLOCK, &caught_, &old_);
        signals_ = owned_fd(signalfd(-1, &caught_, SFD_CLOEXEC | SFD_NONBLOCK));
    }
    ~watch()
    {
        signals_.reset();
        sigprocmask(SIG_SETMASK, &old_, nullptr);
    }
    watch(const watch&) = delete;
    watch& operator=(const watch&) = delete;

    bool ok() const { return signals_.get() >= 0; }
    int signal() const { return signal_; }

    // Until fd is ready for events (fd -1: never), the deadline passes,
    // standard input ends or a signal comes.
    woke wait(int fd, short events, std::optional<steady::time_point> deadline)
    {
        std::vector<pollfd> one{{fd, events, 0}};
        return wait_any(one, deadline);
    }

    // The same for several: ready once any of fds has revents set.
    woke wait_any(std::vector<pollfd>& fds, std::optional<steady::time_point> deadline)
    {
        std::vector<pollfd> all(fds.size() + 2);
        for (;;) {
            int timeout = -1;
            if (deadline) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - steady::now()).count();
                if (left <= 0)
                    return woke::timed_out;
                timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
            }
            all[0] = {signals_.get(), POLLIN, 0};
            all[1] = {STDIN_FILENO, POLLIN, 0};
            std::copy(fds.begin(), fds.end(), all.begin() + 2);
            if (poll(all.data(), all.size(), timeout) < 0) {
                if (errno == EINTR)
                    continue;
                throw std::system_error(errno, std::generic_category(), "poll");
            }
            if (took_signal(all[0]))
                return woke::signalled;
            if (all[1].revents & POLLIN) {
                // Whatever comes on it is not ours to read: only its end counts.
                char discard[4096];
                const ssize_t n = read(STDIN_FILENO, discard, sizeof discard);
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                    return woke::input_ended;
            } else if (all[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                return woke::input_ended;
            }
            std::copy(all.begin() + 2, all.end(), fds.begin());
            if (std::any_of(fds.begin(), fds.end(), [](const pollfd& p) { return p.revents != 0; }))
                return woke::ready;
        }
    }

    // The first line of standard input, up to most bytes before its line end,
    // by the deadline: ready with it in line; the rest of the input is not read.
    woke first_line_of_input(std::string& line, std::size_t most, steady::time_point deadline)
    {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
            if (left <= 0)
                return woke::timed_out;
            pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
            if (poll(fds, 2, static_cast<int>(std::min<long long>(left, INT_MAX))) < 0) {
                if (errno == EINTR)
                    continue;
                throw std::system_error(errno, std::generic_category(), "poll");
            }
            if (took_signal(fds[0]))
                return woke::signalled;
            if (!(fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            // A byte at a time: what follows the line is the watch's, not ours.
            char c = 0;
            const ssize_t n = read(STDIN_FILENO, &c, 1);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                return woke::input_ended;
            if (c == '\n')
                return woke::ready;
            if (line.size() == most)
                return woke::ready; // too long: the caller finds it is no secret
            line += c;
        }
    }

private:
    // A signal that came on the signal descriptor, kept in signal_.
    bool took_signal(const pollfd& signals)
    {
        if (!(signals.revents & POLLIN))
            return false;
        signalfd_siginfo info{};
        if (read(signals_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info))
            return false;
        signal_ = static_cast<int>(info.ssi_signo);
        return true;
    }

    sigset_t caught_{};
    sigset_t old_{};
    owned_fd signals_;
    int signal_ = 0;
};

// The side's program, owned by the side: in a process group of its own,
// killed if the side dies, killed and reaped if the side's scope goes first.
using child = owned_child;

// Until the child ends, standard input ends or a signal comes; the last two
// stop it. name: the program's, in the messages.
ending supervise(watch& w, child& c, const std::string& name);

// The ending a signal that came on w gives.
ending interrupted(const watch& w);

// The last part of a path.
std::string base_name(const std::string& path);

// A side ready to run program: program runnable here, the watch set up and
// the cell's secret taken from standard input within within_s; else why not.
std::optional<ending> ready_to_run(watch& w, const std::string& program, std::string& secret, double within_s);

// What TCP said of the connection, as one line of KEY=VALUE words after
// TCP_LINE_PREFIX and a side's name: its round trip, retransmits, window,
// socket buffers and congestion control, and (the sender's) how long the
// window or the send buffer held it back. before_rtt_us: the round trip its
// handshake took. "" where the kernel says nothing.
std::string tcp_line(int connection, const char* side, long long before_rtt_us = -1);

// The side's status, its message on standard error first as "pipebench: SIDE: ...".
int told(const char* side, const ending& end);

// body's ending told, or what it threw as a failure.
template <class Request>
int run_side(const char* side, ending (*body)(const Request&), const Request& request)
{
    try {
        return told(side, body(request));
    } catch (const std::exception& e) {
        return told(side, {1, e.what()});
    }
}

} // namespace cell_side
