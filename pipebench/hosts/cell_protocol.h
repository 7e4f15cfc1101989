#pragma once

#include "measure/carriers.h"
#include "measure/plan.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// What the controlling side and a cell's two hosts say to each other. This
// machine starts both ends over ssh, the receiver first, for the sender needs
// the port it listens on: the receiver's first line on standard output is that
// port, in decimal (hosts/addresses.h's parse_port). Both keep their standard
// input open for as long as they run: its end tells the hosts to stop.

// Each end is given, as the first line of its standard input, the cell's
// secret: CELL_SECRET_DIGITS hex digits made afresh for each pass, which the
// sender gives first on its connection and the receiver asks of it, so that no
// other process on the sending host can have its stream timed as the cell.
inline constexpr std::size_t CELL_SECRET_DIGITS = 32;

// A fresh secret from the kernel's random source. Throws std::system_error if
// it cannot be had.
std::string cell_secret();

// Each side of a cell ends with a line of what TCP said of its connection
// ("pipebench-tcp: sender rtt_us=... cc=cubic"): not the drain's report.
inline constexpr const char* TCP_LINE_PREFIX = "pipebench-tcp: ";

// How the two ends of one cell are started: the carrier of its contender.
struct host_link : stream_elsewhere {
    std::vector<std::string> receiver; // prints its port, then pipedrain's report; fails on a short stream
    std::vector<std::string> checker;  // the same with the checker's verdict
    std::function<std::vector<std::string>(unsigned port)> sender;
};

// The contender's link between two hosts, or nullptr for a local pipeline.
const host_link* link_of(const contender& c);
