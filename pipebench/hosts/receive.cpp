// pipebench receive, the receiving side of a cell (hosts/hostlink.h).
#include "hosts/hostlink.h"
#include "hosts/side_kit.h"

#include "block_stream.h"
#include "model/units.h"
#include "write_all.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdio>

using namespace cell_side;

namespace {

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

steady::time_point after(double seconds)
{
    return steady::now() + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
}

// Listening on r.on, at the first free port of the range or any the kernel
// gives; the port said as a line on standard output.
std::optional<ending> listen_on(const receive_request& r, const endpoint& on, owned_fd& listener)
{
    endpoint bound = on;
    auto* any = reinterpret_cast<sockaddr*>(&bound.address);
    for (unsigned port = r.port_low;; ++port) {
        bound = on;
        if (bound.address.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&bound.address)->sin_port = htons(static_cast<std::uint16_t>(port));
        else
            reinterpret_cast<sockaddr_in6*>(&bound.address)->sin6_port = htons(static_cast<std::uint16_t>(port));
        listener = owned_fd(socket(on.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (listener.get() < 0)
            return ending{1, errno_text("cannot listen on " + r.on)};
        // The connections a last pass closed (a flood's, refused) wait out
        // TIME_WAIT on this port; they must not keep the next pass off it. A
        // port another socket listens on is still refused.
        const int reuse = 1;
        if (setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0)
            return ending{1, errno_text("cannot listen on " + r.on)};
        if (bind(listener.get(), any, bound.size) == 0)
            break;
        if (errno != EADDRINUSE || port == 0 || port >= r.port_high)
            return ending{1, errno_text("cannot listen on " + r.on
                + (r.port_low ? " at a port from " + std::to_string(r.port_low) + " to " + std::to_string(r.port_high) : ""))};
    }
    if (listen(listener.get(), 8) != 0 || getsockname(listener.get(), any, &bound.size) != 0)
        return ending{1, errno_text("cannot listen on " + r.on)};
    const std::uint16_t port = bound.address.ss_family == AF_INET
        ? ntohs(reinterpret_cast<const sockaddr_in*>(&bound.address)->sin_port)
        : ntohs(reinterpret_cast<const sockaddr_in6*>(&bound.address)->sin6_port);
    const std::string line = std::to_string(port) + "\n";
    if (const int error = write_all(STDOUT_FILENO, line.data(), line.size()))
        return ending{1, errno_text("write error", error)};
    return std::nullopt;
}

// Anyone on the sender's host can connect from its address: the cell's own
// sender proves itself with the secret first, before any clock runs. Every
// connection waiting is read at once, so that none that keeps silent holds
// the sender off; each has PROOF_S to give the secret and is dropped at the
// first byte that is not of it.
class doorway {
public:
    doorway(const receive_request& r, const endpoint& from, const std::string& secret)
        : r_(r), wanted_(address_text(from)), expected_(secret + "\n"), deadline_(after(r.accept_timeout_s))
    {
    }

    // The cell's connection, proven, or why none came.
    std::optional<ending> wait_for_sender(watch& w, int listener, owned_fd& connection)
    {
        std::vector<pollfd> fds;
        while (connection.get() < 0) {
            fds.assign(1, {listener, POLLIN, 0});
            auto next = deadline_;
            for (const pending& p : waiting_) {
                fds.push_back({p.fd.get(), POLLIN, 0});
                next = std::min(next, p.until);
            }
            const woke why = w.wait_any(fds, next);
            if (why == woke::input_ended)
                return ending{1, "standard input ended before a connection came"};
            if (why == woke::signalled)
                return interrupted(w);
            const auto now = steady::now();
            if (why == woke::timed_out && now >= deadline_)
                return ending{1, refused_ ? "no connection from " + r_.from + " gave the cell's secret within "
                        + plain_number(r_.accept_timeout_s) + " s (refused " + std::to_string(refused_) + ")"
                                          : "no connection from " + r_.from + " within " + plain_number(r_.accept_timeout_s) + " s"};
            read_proofs(fds, now, connection);
            if (connection.get() >= 0)
                break;
            drop_refused();
            if (!(fds[0].revents & POLLIN))
                continue;
            if (auto trouble = accept_all(listener))
                return trouble;
        }
        // Those still waiting are refused too: closed, never the stream.
        refused_ += static_cast<int>(
            std::count_if(waiting_.begin(), waiting_.end(), [](const pending& p) { return p.fd.get() >= 0; }));
        waiting_.clear();
        return std::nullopt;
    }

    // What was refused, on standard error; a flood from the sender's own
    // address is said in the cell too, before the drain's report.
    std::optional<ending> tell_refused() const
    {
        if (refused_ > 3)
            std::fprintf(stderr, "pipebench: receive: refused %d connections from %s that gave no secret\n", refused_,
                wanted_.c_str());
        if (refused_other_ > 3)
            std::fprintf(stderr, "pipebench: receive: refused %d connections from addresses other than %s\n",
                refused_other_, wanted_.c_str());
        if (refused_ > 0) {
            const std::string flood = std::string(TCP_LINE_PREFIX) + "receiver refused=" + std::to_string(refused_) + "\n";
            if (const int error = write_all(STDOUT_FILENO, flood.data(), flood.size()))
                return ending{1, errno_text("write error", error)};
        }
        return std::nullopt;
    }

private:
    struct pending {
        owned_fd fd;
        std::string proof;
        steady::time_point until;
    };

    // Each waiting connection's bytes; one that proves itself is the stream.
    void read_proofs(const std::vector<pollfd>& fds, steady::time_point now, owned_fd& connection)
    {
        for (std::size_t k = 0; k < waiting_.size() && connection.get() < 0; ++k) {
            pending& p = waiting_[k];
            bool drop = now >= p.until;
            if (!drop && fds[k + 1].revents) {
                char chunk[CELL_SECRET_DIGITS + 1];
                const ssize_t n = read(p.fd.get(), chunk, expected_.size() - p.proof.size());
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    drop = true;
                } else {
                    p.proof.append(chunk, static_cast<std::size_t>(n));
                    if (p.proof.size() == expected_.size() && same_secret(p.proof, expected_))
                        connection = std::move(p.fd);
                    else
                        drop = p.proof.size() == expected_.size() || expected_.compare(0, p.proof.size(), p.proof) != 0;
                }
            }
            if (drop)
                p.fd.reset();
        }
    }

    void drop_refused()
    {
        waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(), [&](const pending& p) {
            if (p.fd.get() >= 0)
                return false;
            if (refused_++ < 3)
                std::fprintf(stderr, "pipebench: receive: refused a connection from %s: not the cell's own sender (no secret)\n",
                    wanted_.c_str());
            return true;
        }), waiting_.end());
    }

    // Every connection the listener holds, taken now.
    std::optional<ending> accept_all(int listener)
    {
        for (;;) {
            endpoint peer;
            peer.size = sizeof peer.address;
            owned_fd accepted(accept4(listener, reinterpret_cast<sockaddr*>(&peer.address), &peer.size, SOCK_CLOEXEC));
            if (accepted.get() < 0) {
                // None left, one that went away before it was taken, or a signal.
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return std::nullopt;
                if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                    continue;
                // Out of descriptors: the oldest waiting gives way.
                if ((errno == EMFILE || errno == ENFILE) && !waiting_.empty()) {
                    waiting_.erase(waiting_.begin());
                    ++refused_;
                    continue;
                }
                return ending{1, errno_text("accept")};
            }
            const std::string seen = address_text(peer);
            if (seen != wanted_) {
                if (refused_other_++ < 3)
                    std::fprintf(stderr, "pipebench: receive: refused a connection from %s: waiting for %s\n",
                        seen.c_str(), wanted_.c_str());
                continue;
            }
            if (waiting_.size() == MOST_WAITING) {
                waiting_.erase(waiting_.begin());
                ++refused_;
            }
            waiting_.push_back({std::move(accepted), "", std::min(deadline_, after(PROOF_S))});
        }
    }

    const receive_request& r_;
    std::string wanted_;
    std::string expected_;
    steady::time_point deadline_;
    std::vector<pending> waiting_;
    int refused_ = 0;       // from the sender's address, without the secret
    int refused_other_ = 0; // from another address
};

// The drain, or the checker, with the connection as its standard input.
ending drain(watch& w, const receive_request& r, const std::string& program, int connection)
{
    const std::string name = base_name(program);
    if (!r.check) {
        child c({program}, {connection, STDOUT_FILENO, STDERR_FILENO});
        ending end = supervise(w, c, name);
        if (end.status == 0)
            if (std::string short_of = stream_carried(connection, CELL_SECRET_DIGITS + 1); !short_of.empty())
                end = {1, short_of};
        if (end.status == 0 && r.tcp_info) {
            const std::string tcp = tcp_line(connection, "receiver");
            write_all(STDOUT_FILENO, tcp.data(), tcp.size());
        }
        return end;
    }
    // The checker's verdict goes on standard output for the matrix, and one
    // that is not exact on standard error too, for a person reading it.
    pipe_ends verdict;
    child c({program}, {connection, verdict.write, STDERR_FILENO});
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

ending receive(const receive_request& r)
{
    const std::optional<endpoint> on = parse_address(r.on);
    if (!on)
        return {1, "not a numeric address to listen on: " + r.on};
    const std::optional<endpoint> from = parse_address(r.from);
    if (!from)
        return {1, "not a numeric address to accept: " + r.from};
    const std::string& program = r.check ? r.blockcheck : r.pipedrain;
    watch w;
    std::string secret;
    if (auto trouble = ready_to_run(w, program, secret, r.accept_timeout_s))
        return *trouble;
    owned_fd listener;
    if (auto trouble = listen_on(r, *on, listener))
        return *trouble;
    doorway door(r, *from, secret);
    owned_fd connection;
    if (auto trouble = door.wait_for_sender(w, listener.get(), connection))
        return *trouble;
    if (auto trouble = door.tell_refused())
        return *trouble;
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
    return drain(w, r, program, connection.get());
}

} // namespace

int receive_stream(const receive_request& request)
{
    return run_side("receive", receive, request);
}
