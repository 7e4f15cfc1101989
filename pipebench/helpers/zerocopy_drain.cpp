// zerocopy_drain: drain the pipe on standard input into /dev/null with splice, so
// that no byte is copied, and print the report line as pipedrain does. A yardstick only.

#include "clock.h"
#include "splicing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

const ms_clock drain_clock;

int fail(const char* what, int error)
{
    return helper_failed("zerocopy_drain", what, error);
}

} // namespace

int main()
{
    // It stands in for pipedrain, and fails as it does: a report nobody reads is a
    // write error, not a death by signal.
    std::signal(SIGPIPE, SIG_IGN);

    const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink < 0)
        return fail("/dev/null", errno);
    const std::uint32_t start = drain_clock.reading();
    ssize_t n;
    do
        n = splice(STDIN_FILENO, nullptr, sink, nullptr, 1 << 20, SPLICE_F_MOVE);
    while (n > 0 || (n < 0 && errno == EINTR));
    const std::uint32_t finish = drain_clock.reading();
    if (n < 0)
        return fail("splice", errno);

    const int error = write_report(start, finish);
    return error ? fail("write error", error) : 0;
}
