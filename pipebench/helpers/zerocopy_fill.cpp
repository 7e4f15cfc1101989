// zerocopy_fill [BLOCKS]: the block stream into the pipe on standard output without
// copying it: the blocks' pages are handed to the pipe with vmsplice, BLOCKS a call
// (32 unless told, 1 MiB, what a pipe at pipe-max-size takes whole). Which is faster
// depends on where the reader runs: one block a call wakes a reader on another
// processor sooner, many a call switches less on one. A yardstick only.

#include "block_stream.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One block of every fill byte, never written again once the pipe holds its pages.
alignas(4096) unsigned char blocks[256][BLOCK_SIZE];

constexpr std::size_t MOST_PER_CALL = 64;

} // namespace

int main(int argc, char** argv)
{
    std::size_t per_call = 32;
    if (argc >= 2) {
        char* end = argv[1];
        const unsigned long asked = argv[1][0] >= '0' && argv[1][0] <= '9' ? std::strtoul(argv[1], &end, 10) : 0;
        if (argc > 2 || end == argv[1] || *end != '\0' || asked < 1 || asked > MOST_PER_CALL) {
            std::fprintf(stderr, "usage: zerocopy_fill [BLOCKS a call, 1-%zu]\n", MOST_PER_CALL);
            return 2;
        }
        per_call = asked;
    }
    std::signal(SIGPIPE, SIG_IGN);
    for (unsigned v = 0; v < 256; ++v)
        std::memset(blocks[v], static_cast<int>(v), BLOCK_SIZE);

    std::uint32_t k = 0;
    std::size_t done_of_k = 0; // bytes of block k already in the pipe
    while (k < BLOCK_COUNT) {
        iovec calls[MOST_PER_CALL];
        std::size_t count = 0;
        for (std::uint32_t j = k; j < BLOCK_COUNT && count < per_call; ++j, ++count) {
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
