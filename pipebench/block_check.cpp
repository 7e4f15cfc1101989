/*
 * Checks a byte stream against the rule that each block is filled with a byte derived from its
 * block number. check_block_stream reads to the end of the stream and hands each chunk with its
 * stream offset to first_bad_byte, so chunks need not line up with blocks.
 */
#include "block_check.h"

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
        // Stops at the end of the data or of the current block, whichever is nearer, so one fill
        // byte covers the run even when from lies inside a block.
        const std::size_t run = std::min(size - i, BLOCK_SIZE - offset % BLOCK_SIZE);
        std::memset(expected, fill_byte(static_cast<std::uint32_t>(offset / BLOCK_SIZE)), run);
        if (std::memcmp(data + i, expected, run) != 0) {
            std::size_t j = 0;
            // Needs no bound, as memcmp has just found a difference within the run.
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
    stream_check seen{0, UINT64_MAX};
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::system_error(errno, std::generic_category(), "read");
        if (n == 0)
            break;
        const auto size = static_cast<std::size_t>(n);
        // After the first bad byte the comparing stops but the reading goes on, since length must
        // cover the whole stream. UINT64_MAX means none found yet.
        if (seen.first_bad == UINT64_MAX) {
            const std::uint64_t bad = first_bad_byte(buf, size, from + seen.length);
            if (bad != from + seen.length + size)
                seen.first_bad = bad;
        }
        seen.length += size;
    }
    if (seen.first_bad == UINT64_MAX)
        seen.first_bad = from + seen.length;
    return seen;
}
