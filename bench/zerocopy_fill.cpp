// zerocopy_fill: the block stream into the pipe on standard output without copying
// it: each block's pages are handed to the pipe with vmsplice. A yardstick only.

#include "block_stream.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// One block of every fill byte, never written again once the pipe holds its pages.
alignas(4096) unsigned char blocks[256][BLOCK_SIZE];

} // namespace

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    for (unsigned v = 0; v < 256; ++v)
        std::memset(blocks[v], static_cast<int>(v), BLOCK_SIZE);

    for (std::uint32_t k = 0; k < BLOCK_COUNT; ++k) {
        iovec block{blocks[fill_byte(k)], BLOCK_SIZE};
        while (block.iov_len > 0) {
            const ssize_t n = vmsplice(STDOUT_FILENO, &block, 1, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                std::fprintf(stderr, "zerocopy_fill: vmsplice: %s\n", std::strerror(n < 0 ? errno : EIO));
                return 1;
            }
            block.iov_base = static_cast<unsigned char*>(block.iov_base) + n;
            block.iov_len -= static_cast<std::size_t>(n);
        }
    }
    return 0;
}
