// pipedrain: read standard input to its end in blocks and report how long it took.

#include "block_stream.h"
#include "clock.h"
#include "report_line.h"
#include "write_all.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// Page-aligned, so that the kernel copies into it at full speed.
alignas(4096) unsigned char block[BLOCK_SIZE];

// Its zero is taken during start-up, just before main.
const ms_clock drain_clock;

struct block_read {
    std::size_t count;
    int error;
};

// Fill the block from fd: short only at the end of the input or on a failed read.
block_read read_block(int fd)
{
    std::size_t got = 0;
    while (got < BLOCK_SIZE) {
        const ssize_t n = read(fd, block + got, BLOCK_SIZE - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno == EAGAIN) {
            // Left non-blocking by whoever started us: wait as a blocking read would.
            // A hangup needs no care: the read after it gets 0 bytes or the error.
            pollfd readable{fd, POLLIN, 0};
            if (poll(&readable, 1, -1) < 0 && errno != EINTR)
                return {got, errno};
        } else if (errno != EINTR) {
            return {got, errno};
        }
    }
    return {got, 0};
}

bool is_character_device(int fd)
{
    struct stat st{};
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

void warn(const char* what, int error)
{
    std::fprintf(stderr, "pipedrain: %s: %s\n", what, std::strerror(error));
}

} // namespace

int main()
{
    // A report into a pipe without reader, or past a file-size limit, must come back
    // as a failed write (EPIPE, EFBIG), not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    const std::uint32_t start = drain_clock.reading();
    block_read last;
    do
        last = read_block(STDIN_FILENO);
    while (last.count == BLOCK_SIZE);
    const std::uint32_t finish = drain_clock.reading();

    char line[REPORT_MAX];
    const std::size_t length = format_report(line, start, finish);

    // As a line-buffered stream would: a terminal shows the line as soon as it is
    // complete, a pipe or a file gets it as the program ends.
    const bool at_once = is_character_device(STDOUT_FILENO);
    int write_error = at_once ? write_all(STDOUT_FILENO, line, length) : 0;
    if (last.error)
        warn("read error", last.error);
    if (!at_once)
        write_error = write_all(STDOUT_FILENO, line, length);
    if (!write_error)
        write_error = close_written(STDOUT_FILENO);
    if (write_error)
        warn("write error", write_error);
    return last.error || write_error ? 1 : 0;
}
