/*
 * Checks that a descriptor delivers the expected block stream, where the bytes of a block are all
 * one fill byte derived from the block's number. check_block_stream reads and counts, and
 * first_bad_byte compares each chunk by its stream offset. Both use static buffers, so only one
 * check may run at a time in a process.
 */
#include "measure/block_check.h"

#include "block_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

std::uint64_t first_bad_byte(const unsigned char* data, std::size_t size, std::uint64_t from)
{
    static unsigned char expected[BLOCK_SIZE];
    for (std::size_t i = 0; i < size;) {
        const std::uint64_t offset = from + i;
        // A run stops at its block's end, so one fill byte is right for all of it.
        const std::size_t run = std::min(size - i, BLOCK_SIZE - offset % BLOCK_SIZE);
        std::memset(expected, fill_byte(static_cast<std::uint32_t>(offset / BLOCK_SIZE)), run);
        if (std::memcmp(data + i, expected, run) != 0) {
            std::size_t j = 0;
            // Needs no bound: memcmp has just found a difference within the run.
            while (data[i + j] == expected[j])
                ++j;
            return offset + j;
        }
        i += run;
    }
    return from + size;
}

stream_check check_block_stream(int fd, std::uint64_t from)
{
    // Large reads, so that the check keeps up with any carrier.
    alignas(4096) static unsigned char buf[1 << 20];
    stream_check seen{0, UINT64_MAX, false};
    for (;;) {
        const std::uint64_t at = from + seen.length;
        if (at > STREAM_SIZE)
            break;
        // Never more than one byte past the stream's end: that byte is enough to
        // tell a stream that is too long, and the carrier keeps the rest.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, STREAM_SIZE - at + 1));
        const ssize_t n = read(fd, buf, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::system_error(errno, std::generic_category(), "read");
        if (n == 0)
            break;
        const auto size = static_cast<std::size_t>(n);
        // At exactly STREAM_SIZE one byte is asked for and this is 0, so a surplus byte is counted
        // but not compared.
        const auto in_stream = static_cast<std::size_t>(std::min<std::uint64_t>(size, STREAM_SIZE - at));
        seen.length += size;
        const std::uint64_t bad = first_bad_byte(buf, in_stream, at);
        if (bad != at + in_stream) {
            seen.first_bad = bad;
            break;
        }
    }
    if (seen.first_bad == UINT64_MAX)
        seen.first_bad = from + seen.length;
    seen.too_long = from + seen.length > STREAM_SIZE;
    return seen;
}
