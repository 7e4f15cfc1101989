// link_fill: the block stream onto the connection on standard output in the
// largest pieces the kernel takes, without copying it through this process:
// the blocks' pages go into a pipe of our own at pipe-max-size with vmsplice,
// and from there to the connection with splice, a pipe's worth a call. What a
// link carries memory to memory, beside what pipefill's 32 KiB writes make of
// it: a link's ceiling, a yardstick only.

#include "block_stream.h"
#include "splicing.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

alignas(4096) unsigned char blocks[256][BLOCK_SIZE];

constexpr std::size_t MOST_PER_CALL = 64;

int fail(const char* what)
{
    return helper_failed("link_fill", what, errno);
}

} // namespace

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    for (unsigned v = 0; v < 256; ++v)
        std::memset(blocks[v], static_cast<int>(v), BLOCK_SIZE);
    int through[2];
    const long size = large_pipe(through);
    if (size <= 0)
        return fail("pipe");
    const std::size_t per_call = std::min<std::size_t>(MOST_PER_CALL, static_cast<std::size_t>(size) / BLOCK_SIZE);

    std::uint32_t k = 0;
    std::size_t done_of_k = 0;
    while (k < BLOCK_COUNT) {
        iovec calls[MOST_PER_CALL];
        std::size_t count = 0;
        for (std::uint32_t j = k; j < BLOCK_COUNT && count < std::max<std::size_t>(per_call, 1); ++j, ++count) {
            const std::size_t skip = count == 0 ? done_of_k : 0;
            calls[count] = {blocks[fill_byte(j)] + skip, BLOCK_SIZE - skip};
        }
        ssize_t in = vmsplice(through[1], calls, count, 0);
        if (in < 0 && errno == EINTR)
            continue;
        if (in <= 0)
            return fail("vmsplice");
        // All that went into the pipe goes on to the connection before more comes.
        if (!splice_whole(through[0], STDOUT_FILENO, static_cast<std::size_t>(in), SPLICE_F_MOVE | SPLICE_F_MORE))
            return fail("splice");
        const std::size_t moved = done_of_k + static_cast<std::size_t>(in);
        k += static_cast<std::uint32_t>(moved / BLOCK_SIZE);
        done_of_k = moved % BLOCK_SIZE;
    }
    return 0;
}
