#include "hosts/hostlink.h"

#include "block_stream.h"
#include "measure/process.h"
#include "model/units.h"
#include "write_all.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

// What one side came to: its status, and the line that says why ("" for none).
struct ending {
    int status;
    std::string message;
};

std::string errno_text(const std::string& what, int error = errno)
{
    return what + ": " + std::strerror(error);
}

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

// The cell's secret as this side was given it on standard input, or why not.
std::optional<ending> take_secret(watch& w, std::string& secret, double within_s)
{
    const auto deadline = steady::now() + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(within_s));
    switch (w.first_line_of_input(secret, CELL_SECRET_DIGITS + 1, deadline)) {
    case woke::timed_out:
        return ending{1, "no secret for the cell on standard input within " + plain_number(within_s) + " s"};
    case woke::input_ended:
        return ending{1, "standard input ended before the cell's secret came"};
    case woke::signalled:
        return ending{128 + w.signal(), "interrupted by " + signal_name(w.signal())};
    case woke::ready:
        break;
    }
    if (secret.size() != CELL_SECRET_DIGITS || secret.find_first_not_of("0123456789abcdef") != std::string::npos)
        return ending{1, "not a cell's secret on standard input"};
    return std::nullopt;
}

// Whether two secrets are alike, taking as long whichever byte differs.
bool same_secret(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

// How long a connection from the right address has to give the secret (the
// sender writes it as soon as it is connected), and how many may wait at once:
// beyond that, the one that has waited longest gives way.
constexpr double PROOF_S = 5;
constexpr std::size_t MOST_WAITING = 256;

// A child in a process group of its own that cannot outlive us: killed if we
// die (spawn's detached mode), killed and reaped if this goes first.
class child {
public:
    child(const std::vector<std::string>& argv, std::vector<int> fds) : pid_(spawn(argv, std::move(fds), spawn_mode::detached))
    {
        done_ = owned_fd(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
        if (done_.get() < 0) {
            const int error = errno;
            signal_all(SIGKILL);
            reap();
            throw std::system_error(error, std::generic_category(), "pidfd_open");
        }
    }
    ~child()
    {
        if (pid_ > 0) {
            signal_all(SIGKILL);
            reap();
        }
    }
    child(const child&) = delete;
    child& operator=(const child&) = delete;

    // Readable once the child has ended.
    int ended() const { return done_.get(); }

    // Its wait status; it is gone after.
    int reap()
    {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

    // SIGTERM, then SIGKILL if it has not ended within grace.
    int stop(std::chrono::milliseconds grace)
    {
        signal_all(SIGTERM);
        const auto deadline = steady::now() + grace;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
            if (left <= 0)
                break;
            pollfd done{done_.get(), POLLIN, 0};
            const int n = poll(&done, 1, static_cast<int>(left));
            if (n > 0)
                break;
            if (n < 0 && errno != EINTR)
                break;
        }
        signal_all(SIGKILL);
        return reap();
    }

private:
    // The group, or the child alone before it has made its group.
    void signal_all(int sig) const
    {
        if (kill(-pid_, sig) != 0)
            kill(pid_, sig);
    }

    pid_t pid_;
    owned_fd done_;
};

std::string base_name(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

// Until the child ends, standard input ends or a signal comes; the last two
// stop it.
ending supervise(watch& w, child& c, const std::string& name)
{
    switch (w.wait(c.ended(), POLLIN, std::nullopt)) {
    case woke::input_ended:
        c.stop(std::chrono::seconds(2));
        return {1, "standard input ended: stopped " + name};
    case woke::signalled:
        c.stop(std::chrono::seconds(2));
        return {128 + w.signal(), "interrupted by " + signal_name(w.signal()) + ": stopped " + name};
    case woke::timed_out:
    case woke::ready:
        break;
    }
    const int status = c.reap();
    if (WIFSIGNALED(status))
        return {exit_status(status), name + " was killed by " + signal_name(WTERMSIG(status))};
    return {exit_status(status), ""};
}

// The state of a connection whose peer has closed its end (TCP_CLOSE_WAIT),
// which the kernel's headers for programs leave out beside its tcp_info.
constexpr std::uint8_t PEER_CLOSED = 8;

// Whether the connection brought the whole stream after the proof bytes
// before it, all of it read: "" or what it carried. The peer's FIN takes one
// sequence number, counted with the bytes.
std::string stream_carried(int connection, std::uint64_t proof)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    int unread = 0;
    if (getsockopt(connection, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || ioctl(connection, SIOCINQ, &unread) != 0)
        return errno_text("cannot count the bytes of the connection");
    const bool ended = info.tcpi_state == PEER_CLOSED;
    const std::uint64_t bytes = info.tcpi_bytes_received - (ended ? 1 : 0) - proof;
    if (ended && bytes == STREAM_SIZE && unread == 0)
        return "";
    std::string text = "the connection carried " + std::to_string(bytes) + " bytes, not " + std::to_string(STREAM_SIZE);
    if (!ended)
        text += ", and did not end";
    if (unread > 0)
        text += ", " + std::to_string(unread) + " of them not read";
    return text;
}

// What TCP said of the connection, as one line of KEY=VALUE words after a
// side's name: its round trip, retransmits, window, socket buffers and
// congestion control, and (the sender's) how long the window or the send
// buffer held it back. before_rtt_us: the round trip its handshake took.
std::string tcp_line(int connection, const char* side, long long before_rtt_us = -1)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(connection, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return "";
    int buffer = 0;
    socklen_t buffer_size = sizeof buffer;
    getsockopt(connection, SOL_SOCKET, std::string(side) == "sender" ? SO_SNDBUF : SO_RCVBUF, &buffer, &buffer_size);
    char congestion[32] = "";
    socklen_t congestion_size = sizeof congestion - 1;
    if (getsockopt(connection, IPPROTO_TCP, TCP_CONGESTION, congestion, &congestion_size) != 0)
        congestion[0] = '\0';
    std::string line = std::string(TCP_LINE_PREFIX) + side;
    const auto put = [&](const char* key, long long value) { line += " " + std::string(key) + "=" + std::to_string(value); };
    if (before_rtt_us >= 0)
        put("rtt_before_us", before_rtt_us);
    put("rtt_us", info.tcpi_rtt);
    put("rtt_var_us", info.tcpi_rttvar);
    put("rcv_rtt_us", info.tcpi_rcv_rtt);
    put("retransmits", info.tcpi_total_retrans);
    put("segments_out", info.tcpi_data_segs_out);
    put("cwnd", info.tcpi_snd_cwnd);
    put("mss", info.tcpi_snd_mss);
    put("buffer", buffer);
    put("rcv_space", info.tcpi_rcv_space);
    put("busy_us", static_cast<long long>(info.tcpi_busy_time));
    put("rwnd_limited_us", static_cast<long long>(info.tcpi_rwnd_limited));
    put("sndbuf_limited_us", static_cast<long long>(info.tcpi_sndbuf_limited));
    return line + " cc=" + (congestion[0] ? congestion : "-") + "\n";
}

std::optional<std::string> cannot_run(const std::string& program)
{
    if (access(program.c_str(), X_OK) != 0)
        return errno_text("cannot run " + (program.empty() ? std::string("''") : program));
    return std::nullopt;
}

ending interrupted(const watch& w)
{
    return {128 + w.signal(), "interrupted by " + signal_name(w.signal())};
}

ending receive(const receive_request& r)
{
    const std::optional<endpoint> on = parse_address(r.on);
    if (!on)
        return {1, "not a numeric address to listen on: " + r.on};
    const std::optional<endpoint> from = parse_address(r.from);
    if (!from)
        return {1, "not a numeric address to accept: " + r.from};
    const std::string& program = r.check ? r.blockcheck : r.pipedrain;
    if (const auto why = cannot_run(program))
        return {1, *why};
    watch w;
    if (!w.ok())
        return {1, errno_text("signalfd")};
    std::string secret;
    if (auto trouble = take_secret(w, secret, r.accept_timeout_s))
        return *trouble;

    owned_fd listener;
    endpoint bound = *on;
    auto* any = reinterpret_cast<sockaddr*>(&bound.address);
    // The first port of the range that is free, or any the kernel gives.
    for (unsigned port = r.port_low;; ++port) {
        bound = *on;
        if (bound.address.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&bound.address)->sin_port = htons(static_cast<std::uint16_t>(port));
        else
            reinterpret_cast<sockaddr_in6*>(&bound.address)->sin6_port = htons(static_cast<std::uint16_t>(port));
        listener = owned_fd(socket(on->address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (listener.get() < 0)
            return {1, errno_text("cannot listen on " + r.on)};
        // The connections a last pass closed (a flood's, refused) wait out
        // TIME_WAIT on this port; they must not keep the next pass off it. A
        // port another socket listens on is still refused.
        const int reuse = 1;
        if (setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0)
            return {1, errno_text("cannot listen on " + r.on)};
        if (bind(listener.get(), any, bound.size) == 0)
            break;
        if (errno != EADDRINUSE || port == 0 || port >= r.port_high)
            return {1, errno_text("cannot listen on " + r.on
                + (r.port_low ? " at a port from " + std::to_string(r.port_low) + " to " + std::to_string(r.port_high) : ""))};
    }
    if (listen(listener.get(), 8) != 0 || getsockname(listener.get(), any, &bound.size) != 0)
        return {1, errno_text("cannot listen on " + r.on)};
    const std::uint16_t port = bound.address.ss_family == AF_INET
        ? ntohs(reinterpret_cast<const sockaddr_in*>(&bound.address)->sin_port)
        : ntohs(reinterpret_cast<const sockaddr_in6*>(&bound.address)->sin6_port);
    const std::string line = std::to_string(port) + "\n";
    if (const int error = write_all(STDOUT_FILENO, line.data(), line.size()))
        return {1, errno_text("write error", error)};

    const std::string wanted = address_text(*from);
    const auto deadline = steady::now() + std::chrono::duration_cast<steady::duration>(
        std::chrono::duration<double>(r.accept_timeout_s));
    // Anyone on the sender's host can connect from its address: the cell's own
    // sender proves itself with the secret first, before any clock runs. Every
    // connection waiting is read at once, so that none that keeps silent holds
    // the sender off; each has PROOF_S to give the secret and is dropped at the
    // first byte that is not of it.
    struct pending {
        owned_fd fd;
        std::string proof;
        steady::time_point until;
    };
    std::vector<pending> waiting;
    int refused = 0;       // from the sender's address, without the secret
    int refused_other = 0; // from another address
    const std::string expected = secret + "\n";
    owned_fd connection;
    std::vector<pollfd> fds;
    while (connection.get() < 0) {
        fds.assign(1, {listener.get(), POLLIN, 0});
        auto next = deadline;
        for (const pending& p : waiting) {
            fds.push_back({p.fd.get(), POLLIN, 0});
            next = std::min(next, p.until);
        }
        const woke why = w.wait_any(fds, next);
        if (why == woke::input_ended)
            return {1, "standard input ended before a connection came"};
        if (why == woke::signalled)
            return interrupted(w);
        const auto now = steady::now();
        if (why == woke::timed_out && now >= deadline)
            return {1, refused ? "no connection from " + r.from + " gave the cell's secret within "
                    + plain_number(r.accept_timeout_s) + " s (refused " + std::to_string(refused) + ")"
                               : "no connection from " + r.from + " within " + plain_number(r.accept_timeout_s) + " s"};
        // Each waiting connection's bytes; one that proves itself is the stream.
        for (std::size_t k = 0; k < waiting.size() && connection.get() < 0; ++k) {
            pending& p = waiting[k];
            bool drop = now >= p.until;
            if (!drop && fds[k + 1].revents) {
                char chunk[CELL_SECRET_DIGITS + 1];
                const ssize_t n = read(p.fd.get(), chunk, expected.size() - p.proof.size());
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    drop = true;
                } else {
                    p.proof.append(chunk, static_cast<std::size_t>(n));
                    if (p.proof.size() == expected.size() && same_secret(p.proof, expected))
                        connection = std::move(p.fd);
                    else
                        drop = p.proof.size() == expected.size() || expected.compare(0, p.proof.size(), p.proof) != 0;
                }
            }
            if (drop)
                p.fd.reset();
        }
        if (connection.get() >= 0)
            break;
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(), [&](const pending& p) {
            if (p.fd.get() >= 0)
                return false;
            if (refused++ < 3)
                std::fprintf(stderr, "pipebench: receive: refused a connection from %s: not the cell's own sender (no secret)\n",
                    wanted.c_str());
            return true;
        }), waiting.end());
        if (!(fds[0].revents & POLLIN))
            continue;
        // Every connection the listener holds, taken now.
        for (;;) {
            endpoint peer;
            peer.size = sizeof peer.address;
            owned_fd accepted(accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer.address), &peer.size, SOCK_CLOEXEC));
            if (accepted.get() < 0) {
                // None left, one that went away before it was taken, or a signal.
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
                if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                    continue;
                // Out of descriptors: the oldest waiting gives way.
                if ((errno == EMFILE || errno == ENFILE) && !waiting.empty()) {
                    waiting.erase(waiting.begin());
                    ++refused;
                    continue;
                }
                return {1, errno_text("accept")};
            }
            const std::string seen = address_text(peer);
            if (seen != wanted) {
                if (refused_other++ < 3)
                    std::fprintf(stderr, "pipebench: receive: refused a connection from %s: waiting for %s\n",
                        seen.c_str(), wanted.c_str());
                continue;
            }
            if (waiting.size() == MOST_WAITING) {
                waiting.erase(waiting.begin());
                ++refused;
            }
            waiting.push_back({std::move(accepted), "",
                std::min(deadline, steady::now() + std::chrono::duration_cast<steady::duration>(
                                                       std::chrono::duration<double>(PROOF_S)))});
        }
    }
    // Those still waiting are refused too: closed, never the stream.
    refused += static_cast<int>(std::count_if(waiting.begin(), waiting.end(), [](const pending& p) { return p.fd.get() >= 0; }));
    waiting.clear();
    if (refused > 3)
        std::fprintf(stderr, "pipebench: receive: refused %d connections from %s that gave no secret\n", refused,
            wanted.c_str());
    if (refused_other > 3)
        std::fprintf(stderr, "pipebench: receive: refused %d connections from addresses other than %s\n", refused_other,
            wanted.c_str());
    // A flood from the sender's own address is said in the cell, before the drain's report.
    if (refused > 0) {
        const std::string flood = std::string(TCP_LINE_PREFIX) + "receiver refused=" + std::to_string(refused) + "\n";
        if (const int error = write_all(STDOUT_FILENO, flood.data(), flood.size()))
            return {1, errno_text("write error", error)};
    }
    listener.reset();
    // The drain starts once the stream's first byte waits, so that only the
    // stream is timed.
    switch (w.wait(connection.get(), POLLIN, std::nullopt)) {
    case woke::input_ended:
        return {1, "standard input ended before the stream came"};
    case woke::signalled:
        return interrupted(w);
    case woke::timed_out:
    case woke::ready:
        break;
    }

    const std::string name = base_name(program);
    if (!r.check) {
        child c({program}, {connection.get(), STDOUT_FILENO, STDERR_FILENO});
        ending end = supervise(w, c, name);
        if (end.status == 0)
            if (std::string short_of = stream_carried(connection.get(), CELL_SECRET_DIGITS + 1); !short_of.empty())
                end = {1, short_of};
        if (end.status == 0 && r.tcp_info) {
            const std::string tcp = tcp_line(connection.get(), "receiver");
            write_all(STDOUT_FILENO, tcp.data(), tcp.size());
        }
        return end;
    }
    // The checker's verdict goes on standard output for the matrix, and one
    // that is not exact on standard error too, for a person reading it.
    pipe_ends verdict;
    child c({program}, {connection.get(), verdict.write, STDERR_FILENO});
    verdict.close_write();
    ending end = supervise(w, c, name);
    std::string said = read_all(verdict.read);
    if (const int error = write_all(STDOUT_FILENO, said.data(), said.size()))
        return {1, errno_text("write error", error)};
    while (!said.empty() && said.back() == '\n')
        said.pop_back();
    if (end.status != 0 && end.message.empty() && !said.empty())
        end.message = "not exact: " + said;
    return end;
}

ending send(const send_request& s)
{
    std::string error;
    const std::optional<endpoint> to = parse_endpoint(s.to, error);
    if (!to)
        return {1, error};
    if (const auto why = cannot_run(s.pipefill))
        return {1, *why};
    watch w;
    if (!w.ok())
        return {1, errno_text("signalfd")};
    std::string secret;
    if (auto trouble = take_secret(w, secret, s.secret_timeout_s))
        return *trouble;

    owned_fd connection(socket(to->address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (connection.get() < 0)
        return {1, errno_text("socket")};
    if (!s.from.empty()) {
        std::optional<endpoint> from = parse_address(s.from);
        if (!from || from->address.ss_family != to->address.ss_family)
            return {1, "not a numeric address of the same kind as " + s.to + " to connect from: " + s.from};
        if (bind(connection.get(), reinterpret_cast<const sockaddr*>(&from->address), from->size) != 0)
            return {1, errno_text("cannot connect from " + s.from)};
    }
    const auto* address = reinterpret_cast<const sockaddr*>(&to->address);
    int result = 0;
    while ((result = connect(connection.get(), address, to->size)) != 0 && errno == EINTR) {
    }
    if (result != 0 && errno != EINPROGRESS)
        return {1, errno_text("cannot connect to " + s.to)};
    if (result != 0) {
        const auto deadline = steady::now() + std::chrono::duration_cast<steady::duration>(
            std::chrono::duration<double>(s.connect_timeout_s));
        switch (w.wait(connection.get(), POLLOUT, deadline)) {
        case woke::timed_out:
            return {1, "cannot connect to " + s.to + ": no answer within " + plain_number(s.connect_timeout_s) + " s"};
        case woke::input_ended:
            return {1, "standard input ended before the connection was made"};
        case woke::signalled:
            return interrupted(w);
        case woke::ready:
            break;
        }
        int failure = 0;
        socklen_t size = sizeof failure;
        if (getsockopt(connection.get(), SOL_SOCKET, SO_ERROR, &failure, &size) != 0)
            failure = errno;
        if (failure != 0)
            return {1, errno_text("cannot connect to " + s.to, failure)};
    }
    // pipefill waits on a descriptor left non-blocking, but a blocking one is what it is made for.
    const int flags = fcntl(connection.get(), F_GETFL);
    if (flags < 0 || fcntl(connection.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return {1, errno_text("fcntl")};

    // The round trip of the handshake, before any of the stream.
    long long before_rtt_us = -1;
    {
        tcp_info info{};
        socklen_t size = sizeof info;
        if (getsockopt(connection.get(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0)
            before_rtt_us = info.tcpi_rtt;
    }
    // The secret first, then the stream alone.
    const std::string proof = secret + "\n";
    if (const int failed = write_all(connection.get(), proof.data(), proof.size()))
        return {1, errno_text("cannot give the cell's secret to " + s.to, failed)};

    const owned_fd nothing(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (nothing.get() < 0)
        return {1, errno_text("open /dev/null")};
    child c({s.pipefill}, {nothing.get(), connection.get(), STDERR_FILENO});
    if (!s.tcp_info) {
        // pipefill's end must be the connection's: ours closes now.
        connection.reset();
        return supervise(w, c, base_name(s.pipefill));
    }
    // What TCP says of the connection is asked the moment pipefill ends, and
    // the connection closed right after, so that its end reaches the drain
    // hardly later than pipefill's own close would.
    ending end = supervise(w, c, base_name(s.pipefill));
    const std::string tcp = end.status == 0 ? tcp_line(connection.get(), "sender", before_rtt_us) : "";
    connection.reset();
    if (!tcp.empty())
        write_all(STDOUT_FILENO, tcp.data(), tcp.size());
    return end;
}

int told(const char* side, const ending& end)
{
    if (!end.message.empty())
        std::fprintf(stderr, "pipebench: %s: %s\n", side, end.message.c_str());
    return end.status;
}

template <class Request>
int run_side(const char* side, ending (*body)(const Request&), const Request& request)
{
    try {
        return told(side, body(request));
    } catch (const std::exception& e) {
        return told(side, {1, e.what()});
    }
}

} // namespace

int receive_stream(const receive_request& request)
{
    return run_side("receive", receive, request);
}

int send_stream(const send_request& request)
{
    return run_side("send", send, request);
}
