// pipebench: run pipefill | pipedrain, its peers and a zero-copy yardstick through
// carriers, and say with honest statistics what differs.
//
// The run: parse the command line (cli), make the plan and measure it in
// rotated rounds into the run record (measure), summarise the record
// (analysis) and print it (views). A matrix asks its hosts and plans its
// cells (hosts) and then measures and prints them the same way; compare reads
// saved records back. The layers and what each holds: README's Layout.

#include "cli/commands.h"
#include "cli/outputs.h"
#include "cli/status.h"
#include "measure/interruption.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>

namespace {

// A closed standard descriptor would be taken by the first file the run opens,
// and the table written into that file. Hold each with /dev/null, read-only, so
// that writing to it still fails.
void hold_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDONLY) < 0)
            std::_Exit(1);
}

} // namespace

int main(int argc, char** argv)
{
    hold_standard_descriptors();
    // A reader of our output that goes away, or a file past its size limit, is a
    // write error, after the clean-up.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    const parsed p = parse_options(argc, argv);
    if (!p.error.empty())
        return usage_error(p.error);
    if (const std::string clash = outputs_clash(p.opt); !clash.empty())
        return usage_error(clash);
    // Before the rounds, so that what they measure is not lost at the end.
    if (errors(unwritable_outputs(p.opt)))
        return 1;
    try {
        return command_of(p.opt.what).run(p.opt, argc, argv);
    } catch (const std::exception& e) {
        if (const int sig = scratch::caught_signal())
            return 128 + sig;
        return error(e.what());
    }
}
