/*
 * Holds the steps that the sending and receiving sides of a cell share. A side first calls
 * ready_to_run, which checks its program and takes the secret from standard input through the
 * watch. Once its connection is made and the child started, supervise waits on the same watch and
 * turns the child's end, the end of input or a signal into an ending. tcp_line reads the kernel's
 * counters from the connection, which must still be open then, and told turns the ending into the
 * status returned.
 */
#include "hosts/side_kit.h"

#include "measure/process.h"
#include "model/units.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

namespace cell_side {

std::string errno_text(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

std::string base_name(const std::string& path)
{
    // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is kept;
    // "/usr/bin/pipefill" has its last slash at 8 and is cut from 9.
    return path.substr(path.rfind('/') + 1);
}

ending supervise(watch& w, child& c, const std::string& name)
{
    // With no deadline the wait cannot time out; that case is listed only to complete the switch.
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
    // The message stays empty even when the status is not 0: drain puts the checker's verdict
    // there only if nothing else was said.
    return {exit_status(status), ""};
}

namespace {

std::optional<std::string> cannot_run(const std::string& program)
{
    if (access(program.c_str(), X_OK) != 0)
        return errno_text("cannot run " + (program.empty() ? std::string("''") : program));
    return std::nullopt;
}

} // namespace

std::optional<ending> ready_to_run(watch& w, const std::string& program, std::string& secret, double within_s)
{
    if (const auto why = cannot_run(program))
        return ending{1, *why};
    if (!w.ok())
        return ending{1, errno_text("signalfd")};
    const auto deadline = steady::now() + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(within_s));
    // One byte more than a secret may be kept, so an overlong line still fails the size check
    // below instead of being cut to a length that passes.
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

std::string tcp_line(int connection, const char* side, long long before_rtt_us)
{
    // Zeroed first, since a kernel with a shorter tcp_info fills only the fields it knows.
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(connection, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return "";
    int buffer = 0;
    socklen_t buffer_size = sizeof buffer;
    getsockopt(connection, SOL_SOCKET, std::string(side) == "sender" ? SO_SNDBUF : SO_RCVBUF, &buffer, &buffer_size);
    char congestion[32] = "";
    // The last byte is held back so that the name always ends in a null.
    socklen_t congestion_size = sizeof congestion - 1;
    if (getsockopt(connection, IPPROTO_TCP, TCP_CONGESTION, congestion, &congestion_size) != 0)
        congestion[0] = '\0';
    std::string line = std::string(TCP_LINE_PREFIX) + side;
    const auto put = [&](const char* key, long long value) { line += " " + std::string(key) + "=" + std::to_string(value); };
    // A negative value means the round trip is not known, and the word is left out; 0 is still
    // written.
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

ending interrupted(const watch& w)
{
    return {128 + w.signal(), "interrupted by " + signal_name(w.signal())};
}

int told(const char* side, const ending& end)
{
    if (!end.message.empty())
        std::fprintf(stderr, "pipebench: %s: %s\n", side, end.message.c_str());
    return end.status;
}

} // namespace cell_side
