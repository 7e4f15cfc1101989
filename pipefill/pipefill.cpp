// pipefill: write the block stream to standard output as fast as it is taken.

#include "block_stream.h"
#include "write_all.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// Page-aligned, so that the kernel copies out of it at full speed.
alignas(4096) unsigned char block[BLOCK_SIZE];

} // namespace

int main()
{
    // A reader that has gone away, or a file-size limit, must come back as a failed
    // write (EPIPE, EFBIG), not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    int error = 0;
    for (std::uint32_t k = 0; k < BLOCK_COUNT && !error; ++k) {
        std::memset(block, fill_byte(k), sizeof block);
        error = write_all(STDOUT_FILENO, block, sizeof block);
    }
    if (!error)
        error = close_written(STDOUT_FILENO);
    if (error) {
        std::fprintf(stderr, "pipefill: write error: %s\n", std::strerror(error));
        return 1;
    }
    return 0;
}
