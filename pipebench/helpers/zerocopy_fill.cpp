// zerocopy_fill: the block stream into the pipe on standard output without copying
// it: the blocks' pages are handed to the pipe with vmsplice, as many blocks a call
// as a pipe at the largest size takes. A yardstick only.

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

// 1 MiB a call: a pipe enlarged to pipe-max-size takes it whole.
constexpr std::size_t BLOCKS_PER_CALL = 32;

} // namespace

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    for (unsigned v = 0; v < 256; ++v)
        std::memset(blocks[v], static_cast<int>(v), BLOCK_SIZE);

    std::uint32_t k = 0;
    std::size_t done_of_k = 0; // bytes of block k already in the pipe
    while (k < BLOCK_COUNT) {
        iovec calls[BLOCKS_PER_CALL];
        std::size_t count = 0;
        for (std::uint32_t j = k; j < BLOCK_COUNT && count < BLOCKS_PER_CALL; ++j, ++count) {
            const std::size_t skip = count == 0 ? done_of_k : 0;
            calls[count] = {blocks[fill_byte(j)] + skip, BLOCK_SIZE - skip};
        }
        const ssize_t n = vmsplice(STDOUT_FILENO, calls, count, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::fprintf(stderr, "zerocopy_fill: vmsplice: %s\n", std::strerror(n < 0 ? errno : EIO));
            return 1;
        }
        const std::size_t moved = done_of_k + static_cast<std::size_t>(n);
        k += static_cast<std::uint32_t>(moved / BLOCK_SIZE);
        done_of_k = moved % BLOCK_SIZE;
    }
    return 0;
}
