// pipefill: write the block stream to standard output as fast as it is taken.

#include "block_stream.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// Page-aligned, so that the kernel copies out of it at full speed.
alignas(4096) unsigned char block[BLOCK_SIZE];

// Write all of buf: 0, or the errno of the first failure.
int write_all(int fd, const unsigned char* buf, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, buf, size);
        if (n > 0) {
            buf += n;
            size -= static_cast<std::size_t>(n);
        } else if (n == 0) {
            return ENOSPC;
        } else if (errno == EAGAIN) {
            // Left non-blocking by whoever started us: wait as a blocking write would.
            pollfd writable{fd, POLLOUT, 0};
            poll(&writable, 1, -1);
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

} // namespace

int main()
{
    // A reader that has gone away, or a file-size limit, must come back as a failed
    // write (EPIPE, EFBIG), not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    for (std::uint32_t k = 0; k < BLOCK_COUNT; ++k) {
        std::memset(block, fill_byte(k), sizeof block);
        if (const int error = write_all(STDOUT_FILENO, block, sizeof block)) {
            std::fprintf(stderr, "pipefill: write error: %s\n", std::strerror(error));
            return 1;
        }
    }
    return 0;
}
