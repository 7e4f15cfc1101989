// link_drain: drain the connection on standard input into /dev/null through a
// pipe of our own at pipe-max-size with splice, a pipe's worth a call, so that
// no byte is copied to this process, and print the report line as pipedrain
// does. A link's ceiling, a yardstick only.

#include "clock.h"
#include "report_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

const ms_clock drain_clock;

int fail(const char* what)
{
    std::fprintf(stderr, "link_drain: %s: %s\n", what, std::strerror(errno));
    return 1;
}

} // namespace

int main()
{
    const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int through[2];
    if (sink < 0 || pipe2(through, O_CLOEXEC) != 0)
        return fail("open");
    long most = 0;
    std::ifstream("/proc/sys/fs/pipe-max-size") >> most;
    long size = most > 0 ? fcntl(through[1], F_SETPIPE_SZ, most) : -1;
    if (size <= 0)
        size = fcntl(through[1], F_GETPIPE_SZ);
    const std::uint32_t start = drain_clock.reading();
    for (;;) {
        const ssize_t in = splice(STDIN_FILENO, nullptr, through[1], nullptr, static_cast<std::size_t>(size), SPLICE_F_MOVE);
        if (in < 0 && errno == EINTR)
            continue;
        if (in < 0)
            return fail("splice");
        if (in == 0)
            break;
        for (ssize_t left = in; left > 0;) {
            const ssize_t out = splice(through[0], nullptr, sink, nullptr, static_cast<std::size_t>(left), SPLICE_F_MOVE);
            if (out < 0 && errno == EINTR)
                continue;
            if (out <= 0)
                return fail("splice");
            left -= out;
        }
    }
    const std::uint32_t finish = drain_clock.reading();
    char line[REPORT_MAX];
    const std::size_t length = format_report(line, start, finish);
    return write(STDOUT_FILENO, line, length) == static_cast<ssize_t>(length) ? 0 : 1;
}
