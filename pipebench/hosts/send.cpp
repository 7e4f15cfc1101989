// pipebench send, the sending side of a cell (hosts/hostlink.h).
#include "hosts/hostlink.h"
#include "hosts/side_kit.h"

#include "model/units.h"
#include "write_all.h"

#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace cell_side;

namespace {

// A connection to s.to from s.from, within s.connect_timeout_s; blocking once
// made, as pipefill is made for.
std::optional<ending> connect_to(watch& w, const send_request& s, const endpoint& to, owned_fd& connection)
{
    connection = owned_fd(socket(to.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (connection.get() < 0)
        return ending{1, errno_text("socket")};
    if (!s.from.empty()) {
        std::optional<endpoint> from = parse_address(s.from);
        if (!from || from->address.ss_family != to.address.ss_family)
            return ending{1, "not a numeric address of the same kind as " + s.to + " to connect from: " + s.from};
        if (bind(connection.get(), reinterpret_cast<const sockaddr*>(&from->address), from->size) != 0)
            return ending{1, errno_text("cannot connect from " + s.from)};
    }
    const auto* address = reinterpret_cast<const sockaddr*>(&to.address);
    int result = 0;
    while ((result = connect(connection.get(), address, to.size)) != 0 && errno == EINTR) {
    }
    if (result != 0 && errno != EINPROGRESS)
        return ending{1, errno_text("cannot connect to " + s.to)};
    if (result != 0) {
        const auto deadline = steady::now() + std::chrono::duration_cast<steady::duration>(
            std::chrono::duration<double>(s.connect_timeout_s));
        switch (w.wait(connection.get(), POLLOUT, deadline)) {
        case woke::timed_out:
            return ending{1, "cannot connect to " + s.to + ": no answer within " + plain_number(s.connect_timeout_s) + " s"};
        case woke::input_ended:
            return ending{1, "standard input ended before the connection was made"};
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
            return ending{1, errno_text("cannot connect to " + s.to, failure)};
    }
    // pipefill waits on a descriptor left non-blocking, but a blocking one is what it is made for.
    const int flags = fcntl(connection.get(), F_GETFL);
    if (flags < 0 || fcntl(connection.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return ending{1, errno_text("fcntl")};
    return std::nullopt;
}

ending send(const send_request& s)
{
    std::string error;
    const std::optional<endpoint> to = parse_endpoint(s.to, error);
    if (!to)
        return {1, error};
    watch w;
    std::string secret;
    if (auto trouble = ready_to_run(w, s.pipefill, secret, s.secret_timeout_s))
        return *trouble;
    owned_fd connection;
    if (auto trouble = connect_to(w, s, *to, connection))
        return *trouble;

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

} // namespace

int send_stream(const send_request& request)
{
    return run_side("send", send, request);
}
