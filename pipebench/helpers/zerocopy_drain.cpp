// zerocopy_drain: drain the pipe on standard input into /dev/null with splice, so
// that no byte is copied, and print the report line as pipedrain does. A yardstick only.

#include "clock.h"
#include "report_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const ms_clock drain_clock;

} // namespace

int main()
{
    const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const std::uint32_t start = drain_clock.reading();
    ssize_t n;
    do
        n = splice(STDIN_FILENO, nullptr, sink, nullptr, 1 << 20, SPLICE_F_MOVE);
    while (n > 0 || (n < 0 && errno == EINTR));
    const std::uint32_t finish = drain_clock.reading();
    if (n < 0) {
        std::fprintf(stderr, "zerocopy_drain: splice: %s\n", std::strerror(errno));
        return 1;
    }
    char line[REPORT_MAX];
    const std::size_t length = format_report(line, start, finish);
    return write(STDOUT_FILENO, line, length) == static_cast<ssize_t>(length) ? 0 : 1;
}
