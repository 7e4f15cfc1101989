// link_fill: the block stream onto the connection on standard output in the
// largest pieces the kernel takes, without copying it through this process:
// the blocks' pages go into a pipe of our own at pipe-max-size with vmsplice,
// and from there to the connection with splice, a pipe's worth a call. What a
// link carries memory to memory, beside what pipefill's 32 KiB writes make of
// it: a link's ceiling, a yardstick only.

#include "block_stream.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>

namespace {

alignas(4096) unsigned char blocks[256][BLOCK_SIZE];

constexpr std::size_t MOST_PER_CALL = 64;

int fail(const char* what)
{
    std::fprintf(stderr, "link_fill: %s: %s\n", what, std::strerror(errno));
    return 1;
}

} // namespace

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    for (unsigned v = 0; v < 256; ++v)
        std::memset(blocks[v], static_cast<int>(v), BLOCK_SIZE);
    int through[2];
    if (pipe2(through, O_CLOEXEC) != 0)
        return fail("pipe");
    long most = 0;
    std::ifstream("/proc/sys/fs/pipe-max-size") >> most;
    long size = most > 0 ? fcntl(through[1], F_SETPIPE_SZ, most) : -1;
    if (size <= 0)
        size = fcntl(through[1], F_GETPIPE_SZ);
    if (size <= 0)
        return fail("F_GETPIPE_SZ");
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
        for (ssize_t left = in; left > 0;) {
            const ssize_t out = splice(through[0], nullptr, STDOUT_FILENO, nullptr, static_cast<std::size_t>(left),
                SPLICE_F_MOVE | SPLICE_F_MORE);
            if (out < 0 && errno == EINTR)
                continue;
            if (out <= 0)
                return fail("splice");
            left -= out;
        }
        const std::size_t moved = done_of_k + static_cast<std::size_t>(in);
        k += static_cast<std::uint32_t>(moved / BLOCK_SIZE);
        done_of_k = moved % BLOCK_SIZE;
    }
    return 0;
}
