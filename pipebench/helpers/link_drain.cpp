// link_drain: drain the connection on standard input into /dev/null through a
// pipe of our own at pipe-max-size with splice, a pipe's worth a call, so that
// no byte is copied to this process, and print the report line as pipedrain
// does. A link's ceiling, a yardstick only.

#include "clock.h"
#include "splicing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

const ms_clock drain_clock;

int fail(const char* what, int error = errno)
{
    return helper_failed("link_drain", what, error);
}

} // namespace

int main()
{
    // It stands in for pipedrain, and fails as it does: a report nobody reads is a
    // write error, not a death by signal.
    std::signal(SIGPIPE, SIG_IGN);

    const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink < 0)
        return fail("open");
    int through[2];
    const long size = large_pipe(through);
    if (size <= 0)
        return fail("pipe");
    const std::uint32_t start = drain_clock.reading();
    for (;;) {
        const ssize_t in = splice(STDIN_FILENO, nullptr, through[1], nullptr, static_cast<std::size_t>(size), SPLICE_F_MOVE);
        if (in < 0 && errno == EINTR)
            continue;
        if (in < 0)
            return fail("splice");
        if (in == 0)
            break;
        if (!splice_whole(through[0], sink, static_cast<std::size_t>(in), SPLICE_F_MOVE))
            return fail("splice");
    }
    const std::uint32_t finish = drain_clock.reading();
    const int error = write_report(start, finish);
    return error ? fail("write error", error) : 0;
}
