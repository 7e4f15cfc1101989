#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

// Write all of data to fd: 0, or the errno of the first failure. A write that takes
// part of the bytes is continued with the rest; a write that takes none would never
// finish, so it counts as a full device (ENOSPC).
inline int write_all(int fd, const void* data, std::size_t size)
{
    auto rest = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, rest, size);
        if (n > 0) {
            rest += n;
            size -= static_cast<std::size_t>(n);
        } else if (n == 0) {
            return ENOSPC;
        } else if (errno == EAGAIN) {
            // A descriptor left non-blocking by whoever opened it: wait as a blocking
            // write would, then go on.
            pollfd writable{fd, POLLOUT, 0};
            poll(&writable, 1, -1);
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}
