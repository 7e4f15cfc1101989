#pragma once

// What the zero-copy helpers share: a pipe of their own as large as the kernel
// allows, moving a count of bytes whole with splice, and a drain's report.
// Inline: each helper is one small program.

#include "report_line.h"
#include "write_all.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>

// "program: what: reason" on standard error; the exit status 1.
inline int helper_failed(const char* program, const char* what, int error)
{
    std::fprintf(stderr, "%s: %s: %s\n", program, what, std::strerror(error));
    return 1;
}

// through, a fresh close-on-exec pipe at pipe-max-size where the kernel lets
// us have it: its size, or -1 with errno set.
inline long large_pipe(int (&through)[2])
{
    if (pipe2(through, O_CLOEXEC) != 0)
        return -1;
    long most = 0;
    std::ifstream("/proc/sys/fs/pipe-max-size") >> most;
    long size = most > 0 ? fcntl(through[1], F_SETPIPE_SZ, most) : -1;
    if (size <= 0)
        size = fcntl(through[1], F_GETPIPE_SZ);
    return size;
}

// All of count bytes from the pipe from to to, retrying EINTR and continuing
// short moves: false with errno set where splice fails or moves nothing.
inline bool splice_whole(int from, int to, std::size_t count, unsigned flags)
{
    while (count > 0) {
        const ssize_t moved = splice(from, nullptr, to, nullptr, count, flags);
        if (moved < 0 && errno == EINTR)
            continue;
        if (moved <= 0)
            return false;
        count -= static_cast<std::size_t>(moved);
    }
    return true;
}

// The drain's report line for two clock readings on standard output, closed
// after, as pipedrain writes it: 0, or the first error's errno.
inline int write_report(std::uint32_t start, std::uint32_t finish)
{
    char line[REPORT_MAX];
    const std::size_t length = format_report(line, start, finish);
    const int error = write_all(STDOUT_FILENO, line, length);
    return error ? error : close_written(STDOUT_FILENO);
}
