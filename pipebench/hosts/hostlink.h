#pragma once

#include "hosts/addresses.h"
#include "hosts/cell_protocol.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

// One cell of a matrix of hosts, as each host runs it: the stream goes from
// pipefill on the sending host to the drain on the receiving one over one TCP
// connection between them. Both sides run over ssh with no terminal, so the one
// sign that the controlling side has gone is that standard input (the ssh
// channel) ends: each keeps its child only while standard input stays open.
// Each returns the exit status; a failure is a line on standard error.

// Both sides take the cell's secret (hosts/cell_protocol.h) as the first line of
// standard input, never on a command line: the sender gives it first on the
// connection, and the receiver takes no connection that does not.

// pipebench receive: take the secret, listen on an ephemeral port of on, print
// the port as a line on standard output, accept one connection from from that
// gives the secret within a few seconds (any other is closed and noted, and the
// wait goes on until the timeout), wait for the stream's first byte, then run
// the drain (or the checker) with the connection as its standard input and our
// standard output and error as its own. The drain's status is ours, and 1 when
// the connection carried other than the whole stream.
struct receive_request {
    std::string on;   // a numeric IPv4 or IPv6 address of this host
    std::string from; // the numeric address of the only peer accepted
    bool check = false;
    double accept_timeout_s = 60;
    // The ports to listen on, the first free one taken; 0: any.
    std::uint16_t port_low = 0;
    std::uint16_t port_high = 0;
    bool tcp_info = false; // a line of what TCP said after the drain's report
    std::string pipedrain;
    std::string blockcheck;
};
int receive_stream(const receive_request& request);

// With tcp_info, after the stream each side puts one more line on standard
// output: what TCP said of the connection, after TCP_LINE_PREFIX
// (hosts/cell_protocol.h).

// pipebench send: take the secret, connect to ADDR:PORT (from the address
// given, which the receiver takes connections from) ([ADDR]:PORT for
// IPv6), give the secret, and run pipefill with the connection as its standard
// output; pipefill's status is ours. With tcp_info the connection stays open
// here too until pipefill ends, for its TCP line.
struct send_request {
    std::string to;
    std::string from; // a numeric address of this host to connect from; "": the kernel's choice
    bool tcp_info = false; // a line of what TCP said on standard output, once pipefill ends
    double connect_timeout_s = 10;
    double secret_timeout_s = 60;
    std::string pipefill;
};
int send_stream(const send_request& request);
