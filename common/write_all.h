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
    // poll said the descriptor hung up, failed or is not open, with no room to come.
    bool hung_up = false;
    while (size > 0) {
        const ssize_t n = write(fd, rest, size);
        if (n > 0) {
            rest += n;
            size -= static_cast<std::size_t>(n);
            hung_up = false;
        } else if (n == 0) {
            return ENOSPC;
        } else if (errno == EAGAIN) {
            // A descriptor left non-blocking by whoever opened it: wait as a blocking
            // write would, then go on. After a hangup the write is tried once more, so
            // that it can say why (EPIPE, EBADF); refused again, no room will ever come
            // (a terminal's master whose other side has gone).
            if (hung_up)
                return EIO;
            pollfd writable{fd, POLLOUT, 0};
            const int ready = poll(&writable, 1, -1);
            if (ready < 0 && errno != EINTR)
                return errno;
            hung_up = ready > 0 && (writable.revents & POLLOUT) == 0;
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// Close fd once every write to it has gone well: 0, or the errno. A file system that
// writes back later (NFS, FUSE) reports a failed write here and only here.
inline int close_written(int fd)
{
    return close(fd) == 0 ? 0 : errno;
}
