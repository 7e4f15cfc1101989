// hostlink_cell: one side of a cell between hosts, on its own, for the tests to
// run as a real process (and over ssh in a test host):
//   hostlink_cell receive ON FROM TIMEOUT [check]
// (on the port HOSTLINK_CELL_PORT names, if set)
//   hostlink_cell send TO [PROGRAM]
// with the programs of the build tree; PROGRAM stands in for pipefill.

#include "hosts/hostlink.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    // As pipebench does: a reader of our output that goes away is a write error.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "receive" && (argc == 5 || (argc == 6 && std::string(argv[5]) == "check"))) {
        receive_request r;
        r.on = argv[2];
        r.from = argv[3];
        r.accept_timeout_s = std::atof(argv[4]);
        r.check = argc == 6;
        r.pipedrain = PIPEDRAIN;
        r.blockcheck = BLOCKCHECK;
        if (const char* port = std::getenv("HOSTLINK_CELL_PORT")) {
            r.port_low = static_cast<std::uint16_t>(std::atoi(port));
            r.port_high = r.port_low;
        }
        return receive_stream(r);
    }
    if (what == "send" && (argc == 3 || argc == 4)) {
        send_request s;
        s.to = argv[2];
        s.pipefill = argc == 4 ? argv[3] : PIPEFILL;
        return send_stream(s);
    }
    std::fprintf(stderr, "usage: hostlink_cell receive ON FROM TIMEOUT [check] | send TO [PROGRAM]\n");
    return 2;
}
